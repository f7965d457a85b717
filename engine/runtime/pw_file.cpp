/*
 * Wraps POSIX file, directory, disk-space and mapping calls behind functions that answer 0 or an
 * error code. An operation that has an override slot looks there first and hands the whole call to
 * the host's function if one is set; otherwise path arguments are normalised into a local buffer
 * and the system call follows. The slot table is the state the functions share; it is atomic, so
 * overrides can be set while other threads run. The whole-transfer helpers loop over the
 * single-transfer functions, so they pass through the same slots. Flushing varies by function: the
 * nosync variants leave it to a later pw_file_sync.
 */
#include "engine/runtime/pw_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "platform/file_replace.h"

namespace {

// Null in a slot means the built-in code runs. The slot is loaded again on each call, so a change
// takes effect from the next call and does not disturb one already under way.
std::array<std::atomic<PW_OVERRIDE_FUNC>, PW_OVERRIDE_SLOTS> g_slots{};

// F must be the exact function type that belongs to slot n, because the stored pointer has lost
// its type and calling it through another one is undefined behaviour.
template <typename F>
F slot(uint32_t n) {
    // The acquire load pairs with the release store in pw_set_override, so whatever the host
    // prepared before installing its function is visible to the thread that calls it.
    return reinterpret_cast<F>(g_slots[n].load(std::memory_order_acquire));
}

constexpr uint32_t kCopyBlock = 1024;
// Compared with the f_type of statfs to recognise a FAT volume in pw_check_disk_space.
constexpr long kMsdosSuperMagic = 0x4d44;

// Path buffer holding a normalised path.
struct PathBuf {
    char text[PW_MAX_PATH];
};

int32_t norm_file(const char* path, PathBuf* out) { return pw_normalize_path(path, out->text, sizeof(out->text)); }

int32_t norm_dir(const char* path, PathBuf* out) { return pw_normalize_dir_path(path, out->text, sizeof(out->text)); }

// fsync or fdatasync, again after a signal; 0 on file systems that cannot.
int32_t sync_with(int (*sync)(int), int32_t fd) {
    int rc;
    do {
        rc = sync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

int32_t sync_fd(int32_t fd) { return sync_with(::fsync, fd); }

// One write, repeated only when a signal stopped it before any byte went out. A short write still
// returns 0, so callers must compare n with length.
int32_t write_once(int32_t fd, const void* data, uint32_t length, uint32_t* n) {
    if (n == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    *n = 0;
    ssize_t rc;
    do {
        rc = ::write(fd, data, length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

// Creates one directory (parents must exist); an existing one is fine.
// The engine's folders are its user's alone (0700).
int32_t mkdir_one(const char* path) {
    if (::mkdir(path, 0700) == 0) return 0;
    // Saved at once, because the stat below overwrites errno and the caller needs the reason mkdir
    // failed.
    int err = errno;
    struct stat st {};
    // stat follows links, so a symbolic link to a directory counts as an existing directory, while
    // a plain file of that name gives EEXIST.
    if (err == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

// Creates the directory of a normalised path (with trailing "/") and every
// missing parent.
int32_t mkdir_parents(char* dir) {
    // Cuts the string at one separator after another and restores each, so dir must be writable.
    // "/a/b/" creates "/a" and then "/a/b"; the trailing "/" is what brings the last component in.
    // Starting at index 1 skips the root.
    size_t len = std::strlen(dir);
    for (size_t i = 1; i < len; ++i) {
        if (dir[i] != '/') continue;
        dir[i] = '\0';
        int32_t rc = mkdir_one(dir);
        dir[i] = '/';
        if (rc != 0) return rc;
    }
    return 0;
}

// Callback of nftw. A nonzero result stops the walk and becomes nftw's own result, which is how
// the errno of the first failed removal reaches remove_tree.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    return rc == 0 ? 0 : errno;
}

int32_t remove_tree(const char* path) {
    // FTW_DEPTH visits contents before their directory (reported as FTW_DP), so rmdir finds it
    // empty. FTW_PHYS keeps the walk from following links: a link is unlinked and its target
    // stays. At most 16 directories are held open at a time.
    int rc = ::nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    // -1 is a failure of nftw itself; error numbers from the callback are positive, so the two
    // cannot be confused.
    if (rc == -1) return errno != 0 ? errno : EIO;
    return rc;
}

}  // namespace

// ---- override table ----

int32_t pw_set_override(uint32_t slot_number, PW_OVERRIDE_FUNC function) {
    if (slot_number >= PW_OVERRIDE_SLOTS) return ERR_PW_OVERRIDE_SLOT;
    // Null is refused here, so a single slot cannot be emptied; pw_clear_overrides empties them
    // all together.
    if (function == nullptr) return ERR_PW_OVERRIDE_NULL;
    g_slots[slot_number].store(function, std::memory_order_release);
    // The raw allocator keeps its own pointers for these two operations, so they must be updated
    // along with the table. Otherwise pw_mmap and pw_raw_malloc would use different allocators.
    if (slot_number == PW_SLOT_ALLOC) {
        pw_raw_set_malloc_override(reinterpret_cast<PW_RAW_MALLOC_FN>(function));
    } else if (slot_number == PW_SLOT_FREE) {
        pw_raw_set_free_override(reinterpret_cast<PW_RAW_FREE_FN>(function));
    }
    return 0;
}

PW_OVERRIDE_FUNC pw_get_override(uint32_t slot_number) {
    if (slot_number >= PW_OVERRIDE_SLOTS) return nullptr;
    return g_slots[slot_number].load(std::memory_order_acquire);
}

void pw_clear_overrides() {
    for (auto& s : g_slots) s.store(nullptr, std::memory_order_release);
    pw_raw_set_malloc_override(nullptr);
    pw_raw_set_free_override(nullptr);
}

// ---- paths ----

int32_t pw_normalize_path(const char* path, char* out, uint32_t out_size) {
    if (path == nullptr || out == nullptr || out_size == 0) return ERR_INVALID_ARGUMENT;
    uint32_t n = 0;
    bool prev_sep = false;
    for (const char* p = path; *p != '\0'; ++p) {
        bool sep = (*p == '/' || *p == '\\');
        if (sep && prev_sep) continue;
        prev_sep = sep;
        // Keeps one byte for the terminator: with out_size 4, three characters fit and the fourth
        // is refused. The output is emptied so that no cut-off path can be used by mistake.
        if (n + 1 >= out_size) {
            out[0] = '\0';
            return ERR_PW_PATH_TOO_LONG;
        }
        out[n++] = sep ? '/' : *p;
    }
    out[n] = '\0';
    return 0;
}

int32_t pw_normalize_dir_path(const char* path, char* out, uint32_t out_size) {
    // The empty path is refused here because the code below reads out[n - 1].
    if (path == nullptr || path[0] == '\0') return ERR_PW_DIR_PATH;
    if (pw_normalize_path(path, out, out_size) != 0) return ERR_PW_DIR_PATH;
    size_t n = std::strlen(out);
    if (out[n - 1] != '/') {
        // Room is needed for the "/" and the terminator. "ab" fits 3 bytes as a file path, but as
        // a directory it needs 4.
        if (n + 2 > out_size) {
            out[0] = '\0';
            return ERR_PW_DIR_PATH;
        }
        out[n] = '/';
        out[n + 1] = '\0';
    }
    return 0;
}

// ---- files ----

int32_t pw_open(const char* path, int32_t mode, int32_t* fd) {
    // The length is measured before normalisation, so a path of 2,048 characters or more is
    // refused even if its doubled separators would have shrunk it. These checks also protect an
    // override from null arguments.
    if (path == nullptr || path[0] == '\0' || fd == nullptr || std::strlen(path) >= PW_MAX_PATH) {
        return ERR_INVALID_ARGUMENT;
    }
    if (auto f = slot<PW_OPEN_FUNC>(PW_SLOT_OPEN)) return f(path, mode, fd);
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    int flags = O_RDWR;
    // The whole low byte is compared, so the create bit takes part: mode 4 is write only, while
    // mode 5 falls through to read/write.
    if ((mode & 0xFF) == 4) {
        flags = O_WRONLY;
    } else if ((mode & 0xFF) == 2) {
        flags = O_RDONLY;
    }
    if (mode & 1) flags |= O_CREAT;
    if (mode & PW_OPEN_NOFOLLOW) flags |= O_NOFOLLOW | O_NONBLOCK;  // no blocking open of a FIFO
    // Keeps the descriptor from passing to a program started with exec.
    flags |= O_CLOEXEC;
    // A file the engine creates (its store, state files) is its user's alone
    // (0600); a download is made like any file the user saves.
    const mode_t perms = (mode & PW_OPEN_SHARED) != 0 ? 0644 : 0600;
    int f;
    do {
        f = ::open(p.text, flags, perms);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return errno;
    if (f == 0) {
        // Descriptor 0 stays taken so that no file is ever given it.
        do {
            // The system hands out the lowest free descriptor. With 0 still open, this second open
            // gets a higher one; closing 0 first would just return it again.
            f = ::open(p.text, flags, perms);
        } while (f < 0 && errno == EINTR);
        if (f < 0) return errno;
        if (f == 0) return ERR_PW_OPEN_ZERO;
    }
    // The type is checked on the open descriptor, so the answer concerns the very file that was
    // opened. Once it is known to be regular, the non-blocking flag has served its purpose and is
    // taken off.
    if (mode & PW_OPEN_NOFOLLOW) {
        struct stat st {};
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f);
            return ERR_PW_NOT_REGULAR;
        }
        ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
    }
    *fd = f;
    return 0;
}

int32_t pw_close(int32_t fd) {
    if (auto f = slot<PW_CLOSE_FUNC>(PW_SLOT_CLOSE)) return f(fd);
    ::close(fd);  // never retried: the descriptor is released even when interrupted
    return 0;
}

// Returns 0 with n at 0 at the end of the file; fewer bytes than asked for is not an error either.
int32_t pw_read(int32_t fd, void* buffer, uint32_t size, uint32_t* n) {
    if (auto f = slot<PW_READ_FUNC>(PW_SLOT_READ)) return f(fd, buffer, size, n);
    if (n == nullptr || (buffer == nullptr && size > 0)) return ERR_INVALID_ARGUMENT;
    *n = 0;
    ssize_t rc;
    do {
        rc = ::read(fd, buffer, size);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

// The flush runs even after a failed write, but the write's error takes precedence. An override
// replaces both steps, so flushing is then the host's concern.
int32_t pw_write(int32_t fd, const void* data, uint32_t length, uint32_t* n) {
    if (auto f = slot<PW_WRITE_FUNC>(PW_SLOT_WRITE)) return f(fd, data, length, n);
    int32_t rc = write_once(fd, data, length, n);
    int32_t sync_rc = sync_fd(fd);
    return rc != 0 ? rc : sync_rc;
}

int32_t pw_write_nosync(int32_t fd, const void* data, uint32_t length, uint32_t* n) {
    if (auto f = slot<PW_WRITE_FUNC>(PW_SLOT_WRITE)) return f(fd, data, length, n);
    return write_once(fd, data, length, n);
}

int32_t pw_pread(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n) {
    if (n == nullptr || (buffer == nullptr && size > 0)) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_PREAD_FUNC>(PW_SLOT_PREAD)) return f(fd, buffer, size, offset, n);
    *n = 0;
    ssize_t rc;
    do {
        rc = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

static int32_t pwrite_once(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n, bool flush) {
    if (n == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    // The flush flag is not passed on, so an override cannot tell pw_pwrite from pw_pwrite_nosync,
    // and no flush follows it here.
    if (auto f = slot<PW_PWRITE_FUNC>(PW_SLOT_PWRITE)) return f(fd, data, length, offset, n);
    *n = 0;
    ssize_t rc;
    do {
        rc = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    } while (rc < 0 && errno == EINTR);
    // Taken before the flush, which may change errno.
    int32_t err = rc < 0 ? errno : 0;
    if (rc >= 0) *n = static_cast<uint32_t>(rc);
    if (!flush) return err;
    int32_t sync_rc = sync_fd(fd);
    return err != 0 ? err : sync_rc;
}

int32_t pw_pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
    return pwrite_once(fd, data, length, offset, n, true);
}

int32_t pw_pwrite_nosync(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
    return pwrite_once(fd, data, length, offset, n, false);
}

int32_t pw_file_sync(int32_t fd) {
    if (auto f = slot<PW_FILE_SYNC_FUNC>(PW_SLOT_FILE_SYNC)) return f(fd);
    return sync_with(::fdatasync, fd);
}

// A size of 0 returns 0 without touching the descriptor. Reading 100 bytes at offset 50 of a
// 120-byte file transfers 70, then meets a read of 0 bytes and returns ERR_PW_SHORT_IO with done
// at 70.
int32_t pw_pread_full(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
    uint32_t total = 0;
    int32_t rc = 0;
    while (total < size) {
        uint32_t n = 0;
        rc = pw_pread(fd, static_cast<char*>(buffer) + total, size - total, offset + total, &n);
        if (rc != 0) break;
        if (n == 0) {
            rc = ERR_PW_SHORT_IO;
            break;
        }
        total += n;
    }
    if (done != nullptr) *done = total;
    return rc;
}

int32_t pw_pwrite_full(int32_t fd, const void* data, uint32_t size, uint64_t offset, uint32_t* done) {
    uint32_t total = 0;
    int32_t rc = 0;
    while (total < size) {
        uint32_t n = 0;
        // Each partial write is flushed separately, as pw_pwrite does so.
        rc = pw_pwrite(fd, static_cast<const char*>(data) + total, size - total, offset + total, &n);
        if (rc != 0) break;
        if (n == 0) {
            rc = ERR_PW_SHORT_IO;
            break;
        }
        total += n;
    }
    if (done != nullptr) *done = total;
    return rc;
}

int32_t pw_write_full(int32_t fd, const void* data, uint32_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        uint32_t n = 0;
        const int32_t rc = pw_write_nosync(fd, p, size, &n);
        if (rc != 0) return rc;
        if (n == 0) return ERR_PW_SHORT_IO;
        p += n;
        size -= n;
    }
    return 0;
}

int32_t pw_read_whole(int32_t fd, uint64_t limit, std::vector<uint8_t>* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    out->clear();
    uint64_t size = 0;
    int32_t rc = pw_file_size(fd, &size);
    if (rc != 0) return rc;
    // The second bound protects the casts to 32 bits below, whatever limit the caller gives.
    if (size > limit || size > UINT32_MAX) return ERR_PW_TOO_LARGE;
    out->resize(static_cast<size_t>(size));
    uint32_t done = 0;
    rc = pw_pread_full(fd, out->data(), static_cast<uint32_t>(size), 0, &done);
    // A file that shrank meanwhile gives what it holds.
    if (rc == ERR_PW_SHORT_IO) rc = 0;
    // Cuts the buffer to the bytes really read, so after a read error it holds the part before the
    // failure and no zero filler.
    out->resize(done);
    return rc;
}

int32_t pw_lseek(int32_t fd, int64_t offset, int32_t whence) {
    if (auto f = slot<PW_LSEEK_FUNC>(PW_SLOT_LSEEK)) return f(fd, offset, whence);
    if (::lseek(fd, static_cast<off_t>(offset), whence) < 0) return errno;
    return 0;
}

int32_t pw_file_size(int32_t fd, uint64_t* size) {
    if (auto f = slot<PW_FILE_SIZE_FUNC>(PW_SLOT_FILE_SIZE)) return f(fd, size);
    if (size == nullptr) return ERR_INVALID_ARGUMENT;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int32_t pw_file_enlarge(int32_t fd, uint64_t target, uint64_t* current) {
    if (auto f = slot<PW_ENLARGE_FUNC>(PW_SLOT_FILE_ENLARGE)) return f(fd, target, current);
    if (current == nullptr) return ERR_INVALID_ARGUMENT;
    // Never shrinks a file: a target at or below the caller's current size succeeds with nothing
    // done.
    if (*current >= target) return 0;
    // One allocation of the whole rest; a file system without allocation
    // (ENOTSUP, EINVAL) gets the length alone, the blocks coming with the writes.
    int rc;
    do {
        // Covers just the missing part: from 4,096 to 10,000 it allocates 5,904 bytes at offset
        // 4,096. With mode 0 the file length grows as well. The caller's current value changes
        // only after success.
        rc = ::fallocate(fd, 0, static_cast<off_t>(*current), static_cast<off_t>(target - *current));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) return err;
        const int32_t trc = pw_ftruncate(fd, target);
        if (trc != 0) return trc;
    }
    *current = target;
    return 0;
}

int32_t pw_ftruncate(int32_t fd, uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int32_t pw_truncate(const char* path, uint64_t length) {
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    return ::truncate(p.text, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int32_t pw_replace_file(const char* path, PW_REPLACE_FILL_FN fill, void* context) {
    if (path == nullptr || fill == nullptr) return ERR_INVALID_ARGUMENT;
    return fs_replace_file(path, 0600, FsTempName::Fixed, fill, context);
}

int32_t pw_replace_file_bytes(const char* path, const void* data, uint32_t length) {
    if (path == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    return fs_replace_file_bytes(path, 0600, FsTempName::Fixed, data, length);
}

int32_t pw_rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_RENAME_FUNC>(PW_SLOT_RENAME)) return f(from, to);
    PathBuf a, b;
    int32_t rc = norm_file(from, &a);
    if (rc == 0) rc = norm_file(to, &b);
    if (rc != 0) return rc;
    // The system's rename would silently replace an existing target, so an existing name is
    // refused here.
    if (pw_file_exists(b.text)) return ERR_GENERIC;
    return ::rename(a.text, b.text) == 0 ? 0 : errno;
}

int32_t pw_file_exists(const char* path) {
    if (path == nullptr) return 0;
    if (auto f = slot<PW_PATH_FUNC>(PW_SLOT_EXISTS)) return f(path);
    PathBuf p;
    if (norm_file(path, &p) != 0) return 0;
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone still exists. pw_dir_exists
    // uses stat instead and judges what the link points to.
    return ::lstat(p.text, &st) == 0 ? 1 : 0;
}

int32_t pw_dir_exists(const char* path) {
    if (path == nullptr) return 0;
    // The same slot as in pw_file_exists, so an override is not told whether a file or a directory
    // is meant.
    if (auto f = slot<PW_PATH_FUNC>(PW_SLOT_EXISTS)) return f(path);
    PathBuf p;
    if (norm_file(path, &p) != 0) return 0;
    struct stat st {};
    return (::stat(p.text, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int32_t pw_copy_file(const char* from, const char* to) {
    PathBuf a, b;
    if (norm_file(from, &a) != 0 || norm_file(to, &b) != 0) return ERR_GENERIC;
    // Opening the target truncates it, so copying a file onto itself would destroy the contents
    // before they were read.
    if (std::strcmp(a.text, b.text) == 0) return ERR_GENERIC;
    int in;
    do {
        in = ::open(a.text, O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) return ERR_GENERIC;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return ERR_GENERIC;
    }
    int out;
    do {
        // The umask trims the mode given here, and an existing target keeps its old one; the
        // fchmod that follows sets the source's bits exactly. A 0666 source under umask 022 starts
        // as 0644 and ends as 0666.
        out = ::open(b.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        int32_t err = errno;
        ::close(in);
        return err;
    }
    ::fchmod(out, st.st_mode & 07777);
    int32_t result = 0;
    uint8_t block[kCopyBlock];
    for (;;) {
        uint32_t got = 0;
        int32_t rc = pw_read(in, block, sizeof(block), &got);
        if (rc != 0) {
            result = -1;
            break;
        }
        if (got == 0) break;
        uint32_t put = 0;
        rc = write_once(out, block, got, &put);
        // A short write counts as failure. The result is then -1, and the bytes already copied
        // stay in the target.
        if (rc != 0 || put != got) {
            result = -1;
            break;
        }
    }
    ::close(in);
    // Flushes only a complete copy; a failed flush becomes the result.
    if (result == 0) result = sync_fd(out);
    ::close(out);
    return result;
}

int32_t pw_delete_file(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_PATH_FUNC>(PW_SLOT_DELETE_FILE)) return f(path);
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    return ::unlink(p.text) == 0 ? 0 : errno;
}

int32_t pw_delete_path(const char* path) {
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    struct stat st {};
    // lstat makes a link to a directory count as a link, so it is unlinked and the directory
    // behind it is left alone.
    if (::lstat(p.text, &st) != 0) return ERR_GENERIC;
    if (S_ISDIR(st.st_mode)) return remove_tree(p.text);
    return ::unlink(p.text) == 0 ? 0 : errno;
}

int32_t pw_mkdir(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_PATH_FUNC>(PW_SLOT_MKDIR)) return f(path);
    PathBuf p;
    int32_t rc = norm_dir(path, &p);
    if (rc != 0) return rc;
    return mkdir_parents(p.text);
}

// Unlike pw_mkdir, does not consult the mkdir slot, though the existence test may still reach an
// override through pw_dir_exists.
int32_t pw_make_dirs(const char* path) {
    PathBuf p;
    int32_t rc = norm_dir(path, &p);
    if (rc != 0) return rc;
    if (pw_dir_exists(p.text)) return 0;
    return mkdir_parents(p.text);
}

int32_t pw_rmdir(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_PATH_FUNC>(PW_SLOT_RMDIR)) return f(path);
    PathBuf p;
    int32_t rc = norm_dir(path, &p);
    if (rc != 0) return rc;
    return ::rmdir(p.text) == 0 ? 0 : errno;
}

int32_t pw_remove_dir_tree(const char* path) {
    PathBuf p;
    int32_t rc = norm_dir(path, &p);
    if (rc != 0) return rc;
    return remove_tree(p.text);
}

int32_t pw_stat(const char* path, uint64_t* size, int64_t* mtime) {
    if (path == nullptr || size == nullptr || mtime == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_STAT_FUNC>(PW_SLOT_STAT)) return f(path, size, mtime);
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    struct stat st {};
    if (::stat(p.text, &st) != 0) return ERR_GENERIC;
    *size = static_cast<uint64_t>(st.st_size);
    *mtime = static_cast<int64_t>(st.st_mtime);
    return 0;
}

int32_t pw_get_free_space(const char* path, uint64_t* kib) {
    if (kib == nullptr) return ERR_INVALID_ARGUMENT;
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    struct statvfs vfs {};
    if (::statvfs(p.text, &vfs) != 0) return errno;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
    // taken in 128 bits because it could overflow 64; the KiB figure is capped at UINT64_MAX.
    unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    unsigned __int128 k = bytes / 1024;
    *kib = k > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(k);
    return 0;
}

// Sizes are in KiB, and 10,240 KiB (10 MiB) must remain free. With 10,340 free, a need of 100
// passes and 101 is ERR_PW_DISK_FULL. Testing free_kib < 10240 first keeps the unsigned
// subtraction from wrapping. The FAT limit lies 2 KiB below 4 GiB and is judged first.
int32_t pw_disk_space_verdict(uint64_t free_kib, uint64_t need_kib, int32_t is_fat) {
    if (need_kib > 4194302 && is_fat) return ERR_PW_FAT_FILE_TOO_BIG;
    if (free_kib < 10240 || free_kib - 10240 < need_kib) return ERR_PW_DISK_FULL;
    return 0;
}

int32_t pw_check_disk_space(const char* path, uint64_t need_kib) {
    PathBuf p;
    int32_t rc = norm_file(path, &p);
    if (rc != 0) return rc;
    struct statfs fs {};
    // The path must already exist, since statfs fails on a missing one.
    if (::statfs(p.text, &fs) != 0) return errno;
    uint64_t free_kib = 0;
    rc = pw_get_free_space(p.text, &free_kib);
    if (rc != 0) return rc;
    return pw_disk_space_verdict(free_kib, need_kib, static_cast<long>(fs.f_type) == kMsdosSuperMagic ? 1 : 0);
}

int32_t pw_test_dir_writable(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return ERR_GENERIC;
    PathBuf d;
    int32_t rc = norm_dir(dir, &d);
    if (rc != 0) return rc;
    // The extra 32 bytes hold the 10-character "ozr_test_0", so snprintf never cuts the name and
    // the length check below sees its true size.
    char name[PW_MAX_PATH + 32];
    std::snprintf(name, sizeof(name), "%sozr_test_%u", d.text, 0u);
    if (std::strlen(name) >= PW_MAX_PATH) return ERR_PW_PATH_TOO_LONG;
    int32_t fd = -1;
    rc = pw_open(name, 1, &fd);
    if (rc != 0) return rc;
    pw_close(fd);
    // Deleting is part of the test: a folder that allows creation but not removal gives the
    // deletion's error.
    return pw_delete_file(name);
}

int32_t pw_is_valid_file_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    return std::strpbrk(name, "<>/\\|:\"*?\t\r\n") == nullptr ? 1 : 0;
}

// Gathers small writes in the caller's buffer. With capacity 100 and 80 used, 30 more bytes do not
// fit: the 80 are written out and the 30 become the new contents. A block of 150 is written
// directly after the flush, which preserves the order. The caller must write out what remains at
// the end.
int32_t pw_buffered_write(int32_t fd, uint8_t* buffer, uint32_t capacity, uint32_t* used, const void* data,
                          uint32_t length) {
    if (buffer == nullptr || used == nullptr || (data == nullptr && length > 0) || *used > capacity) {
        return ERR_INVALID_ARGUMENT;
    }
    if (length > capacity - *used) {
        if (*used > 0) {
            uint32_t n = 0;
            int32_t rc = pw_write_nosync(fd, buffer, *used, &n);
            if (rc != 0) return rc;
            if (n != *used) return EIO;
            *used = 0;
        }
        if (length > capacity) {
            uint32_t n = 0;
            int32_t rc = pw_write_nosync(fd, data, length, &n);
            if (rc != 0) return rc;
            return n == length ? 0 : EIO;
        }
    }
    if (length > 0) std::memcpy(buffer + *used, data, length);
    *used += length;
    return 0;
}

// ---- memory ----

int32_t pw_mmap(size_t length, void** address) {
    if (address == nullptr) return ERR_INVALID_ARGUMENT;
    if (auto f = slot<PW_ALLOC_FUNC>(PW_SLOT_ALLOC)) return f(length, address);
    // The memory starts zeroed. A length of 0 is refused by mmap and so also ends as
    // ERR_OUT_OF_MEMORY.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        *address = nullptr;
        return ERR_OUT_OF_MEMORY;
    }
    *address = p;
    return 0;
}

int32_t pw_munmap(void* address, size_t length) {
    // The override receives no length, so the host must know the size itself. Memory must be
    // released under the same kind of allocator that supplied it; changing the slots in between
    // would mix the two.
    if (auto f = slot<PW_FREE_FUNC>(PW_SLOT_FREE)) return f(address);
    if (address == nullptr) return 0;
    return ::munmap(address, length) == 0 ? 0 : errno;
}
