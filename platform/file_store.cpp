/*
 * Reads small files under a size limit and replaces them whole. A write goes from
 * fs_write_atomically, which makes the folder, through fs_replace_file_bytes to fs_replace_file,
 * which fills a temporary beside the target, flushes it and renames it over the target. The order
 * of fill, fsync, rename and folder sync is what keeps a half-written file from appearing under
 * the real name. The int functions return 0 or an error number, while the bool ones log or drop
 * the cause.
 */
#include "file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/log.h"

namespace {

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The parent of "/a" is "/", and that of a bare name such as "a" is "", which callers take as the
// current folder.
std::string fs_parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool fs_make_folders(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    if (is_folder(path)) return true;
    const std::string parent = fs_parent(path);
    // Recursion ends at an existing folder, at a bare name, or at "/", which is its own parent.
    if (!parent.empty() && parent != path && !fs_make_folders(parent, mode)) return false;
    // EEXIST is let through because another process may have made the folder since the check; the
    // final is_folder then rejects a plain file of that name.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        LOG_ERROR("files", "cannot make folder %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return is_folder(path);
}

// Only ENOENT counts as Missing; a folder, a device or an unreadable file is Failed. The content
// of out is whole only on Ok, as a failure midway leaves the part read so far.
FsRead fs_read_file(const std::string& path, size_t max_bytes, std::string* out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FsRead::Missing : FsRead::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FsRead::Failed;
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return FsRead::TooLarge;
    }
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return FsRead::Failed;
        }
        if (n == 0) break;
        // Checked again for each block because the file can grow after fstat gave its size.
        if (out->size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            return FsRead::TooLarge;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return FsRead::Ok;
}

int fs_write_fully(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // A write may take only a part: if 4096 of 10000 bytes go out, the next turn starts at
        // offset 4096 with 5904 left.
        const ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write of nothing sets no errno, so EIO stands in and ends a loop that might not
        // advance.
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fs_sync_folder_of(const char* path) {
    const std::string parent = fs_parent(path);
    const std::string folder = parent.empty() ? std::string(".") : parent;
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a folder and answer EINVAL or EROFS; that counts as done.
    return err == EINVAL || err == EROFS ? 0 : err;
}

int fs_replace_file(const char* path, mode_t mode, FsTempName temp, FsFillFn fill, void* context) {
    if (path == nullptr || path[0] == '\0' || fill == nullptr) return EINVAL;
    std::string tmp = std::string(path) + (temp == FsTempName::Unique ? ".tmp.XXXXXX" : ".tmp");
    int fd;
    if (temp == FsTempName::Unique) {
        fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        // mkostemp creates the file with mode 0600, so the wanted mode is set here, unaffected by
        // the umask. The fixed-name branch passes the mode to open, where the umask applies.
        if (fd >= 0 && ::fchmod(fd, mode) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return err;
        }
    } else {
        ::unlink(tmp.c_str());  // a temporary left by a process that died
        do {
            // O_EXCL makes the open fail if the name has come back since the unlink, so an
            // existing file or link is never written through.
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        const int err = errno;
        LOG_ERROR("files", "cannot make a temporary beside %s: %s", path, std::strerror(err));
        return err;
    }
    // The callback writes the content and returns 0 or an error number; it must leave fd open,
    // since it is flushed and closed here.
    int rc = fill(fd, context);
    if (rc == 0) {
        int s;
        do {
            s = ::fsync(fd);
        } while (s != 0 && errno == EINTR);
        if (s != 0) rc = errno;
    }
    // A close error counts only when nothing failed earlier, so the first cause is the one
    // returned.
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::rename(tmp.c_str(), path) != 0) rc = errno;
    if (rc != 0) {
        LOG_ERROR("files", "cannot write %s (%d)", path, rc);
        ::unlink(tmp.c_str());
        return rc;
    }
    // The rename has already happened, so a failed folder flush is logged but the call still
    // succeeds.
    const int synced = fs_sync_folder_of(path);
    if (synced != 0) LOG_WARN("files", "cannot flush the folder of %s: %s", path, std::strerror(synced));
    return 0;
}

namespace {

struct Bytes {
    const void* data;
    size_t length;
};

int fill_bytes(int fd, void* context) {
    const auto* b = static_cast<const Bytes*>(context);
    return fs_write_fully(fd, b->data, b->length);
}

}  // namespace

int fs_replace_file_bytes(const char* path, mode_t mode, FsTempName temp, const void* data, size_t length) {
    Bytes b{data, length};
    return fs_replace_file(path, mode, temp, fill_bytes, &b);
}

bool fs_write_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string folder = fs_parent(path);
    if (!folder.empty() && !fs_make_folders(folder, 0700)) return false;
    return fs_replace_file_bytes(path.c_str(), mode, FsTempName::Unique, bytes.data(), bytes.size()) == 0;
}

bool fs_set_aside(const std::string& path) {
    const std::string bad = path + ".bad";
    if (::rename(path.c_str(), bad.c_str()) != 0) {
        LOG_ERROR("files", "cannot set %s aside: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    LOG_WARN("files", "%s could not be used and is kept as %s", path.c_str(), bad.c_str());
    return true;
}

// Must not run during a write to the same path, whose live temporary would match too.
void fs_remove_stale_temporaries(const std::string& path) {
    const std::string folder = fs_parent(path).empty() ? std::string(".") : fs_parent(path);
    const std::string prefix = base_name(path) + ".tmp.";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // For "a.txt" the prefix "a.txt.tmp." has 10 characters, so only names of 16 match; the
        // fixed "a.txt.tmp" does not.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) ::unlink((folder + "/" + name).c_str());
}
