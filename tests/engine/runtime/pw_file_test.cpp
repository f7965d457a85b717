/*
 * Runs the file layer against real files in temporary directories. pw_open normalises a path,
 * applies the mode bits and hands out a descriptor, which the read, write, seek and sizing calls
 * then share until pw_close; other calls work on paths alone. Success is 0, while failures come
 * back as plain errno values, as the engine's own ERR_ codes or as -1, depending on the function.
 * Existence and name checks are the other way round: 1 means yes. The override table is shared by
 * the whole process, so the test that fills it also clears it.
 */
#include "engine/runtime/pw_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_test_util.h"

using pwtest::TempDir;

namespace {

std::string slurp(const std::string& path) {
    auto v = pwtest::read_file(path);
    return std::string(v.begin(), v.end());
}

// 99 and 4242 are values that opening the test's path for real would not produce, so seeing both
// proves the slot was used and its results passed on unchanged.
int32_t fake_open(const char*, int32_t, int32_t* fd) {
    *fd = 99;
    return 4242;
}

int32_t exists_always(const char*) { return 1; }

}  // namespace

TEST(PwFile, OpenNormalisesSlashesAndBackslashes) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
    // The escapes stand for three backslashes between sub and f.txt; runs of either separator
    // shrink to one slash, so the path names sub/f.txt.
    std::string messy = dir.path() + "//sub\\\\\\f.txt";
    int32_t fd = -1;
    ASSERT_EQ(0, pw_open(messy.c_str(), 1, &fd));
    EXPECT_GT(fd, 0);
    uint32_t n = 0;
    ASSERT_EQ(0, pw_write(fd, "abc", 3, &n));
    EXPECT_EQ(3u, n);
    pw_close(fd);
    EXPECT_EQ("abc", slurp(dir.file("sub/f.txt")));

    char out[PW_MAX_PATH];
    ASSERT_EQ(0, pw_normalize_path("a//b\\\\c/\\d", out, sizeof(out)));
    EXPECT_STREQ("a/b/c/d", out);
    ASSERT_EQ(0, pw_normalize_dir_path("x\\y", out, sizeof(out)));
    EXPECT_STREQ("x/y/", out);
    // An empty directory is refused; adding the slash to it would turn it into the root.
    EXPECT_EQ(ERR_PW_DIR_PATH, pw_normalize_dir_path("", out, sizeof(out)));
}

TEST(PwFile, OpenRefusesBadArgumentsAndHonoursModes) {
    TempDir dir;
    int32_t fd = -1;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_open(nullptr, 1, &fd));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_open("", 1, &fd));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_open(dir.file("a").c_str(), 1, nullptr));
    // PW_MAX_PATH characters leave no room for the terminator. The same path gives three answers:
    // an argument error from pw_open, a length error from pw_delete_file, and plain "not there"
    // from pw_file_exists, which can only say yes or no.
    std::string longest(PW_MAX_PATH, 'a');
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_open(longest.c_str(), 1, &fd));
    // Other operations refuse a path that does not fit once normalised.
    EXPECT_EQ(ERR_PW_PATH_TOO_LONG, pw_delete_file(longest.c_str()));
    EXPECT_EQ(0, pw_file_exists(longest.c_str()));

    std::string path = dir.file("m");
    EXPECT_EQ(ENOENT, pw_open(path.c_str(), 0, &fd));  // no create bit
    ASSERT_EQ(0, pw_open(path.c_str(), 1, &fd));
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);  // the engine's files are its user's alone
    pw_close(fd);
    // A downloaded file is made like any file the user saves.
    const mode_t old_mask = ::umask(022);
    ASSERT_EQ(0, pw_open(dir.file("download").c_str(), 1 | PW_OPEN_SHARED, &fd));
    ::umask(old_mask);
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    pw_close(fd);

    uint32_t n = 0;
    char buf[4];
    ASSERT_EQ(0, pw_open(path.c_str(), 2, &fd));  // read only
    EXPECT_EQ(EBADF, pw_write_nosync(fd, "x", 1, &n));
    pw_close(fd);
    ASSERT_EQ(0, pw_open(path.c_str(), 4, &fd));  // write only
    EXPECT_EQ(EBADF, pw_read(fd, buf, sizeof(buf), &n));
    EXPECT_EQ(0, pw_write_nosync(fd, "xy", 2, &n));
    pw_close(fd);
    EXPECT_EQ("xy", slurp(path));
}

TEST(PwFile, PositionalReadWriteSeekAndSize) {
    TempDir dir;
    int32_t fd = -1;
    ASSERT_EQ(0, pw_open(dir.file("p").c_str(), 1, &fd));
    uint32_t n = 0;
    // Writing the tail first puts bytes 6 to 10 behind a gap that the second write fills: 6 + 5 =
    // 11 bytes in all.
    ASSERT_EQ(0, pw_pwrite(fd, "world", 5, 6, &n));
    ASSERT_EQ(0, pw_pwrite(fd, "hello ", 6, 0, &n));
    uint64_t size = 0;
    ASSERT_EQ(0, pw_file_size(fd, &size));
    EXPECT_EQ(11u, size);
    char buf[16] = {};
    ASSERT_EQ(0, pw_pread(fd, buf, 5, 6, &n));
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("world", buf);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_pread(fd, nullptr, 5, 0, &n));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_pwrite(fd, nullptr, 5, 0, &n));
    EXPECT_EQ(0, pw_pread(fd, nullptr, 0, 0, &n));
    ASSERT_EQ(0, pw_lseek(fd, 2, SEEK_SET));
    ASSERT_EQ(0, pw_read(fd, buf, 3, &n));
    EXPECT_EQ(0, memcmp(buf, "llo", 3));
    EXPECT_EQ(EINVAL, pw_lseek(fd, -100, SEEK_SET));
    ASSERT_EQ(0, pw_ftruncate(fd, 4));
    ASSERT_EQ(0, pw_file_size(fd, &size));
    EXPECT_EQ(4u, size);
    pw_close(fd);
    ASSERT_EQ(0, pw_truncate(dir.file("p").c_str(), 2));
    EXPECT_EQ("he", slurp(dir.file("p")));
}

TEST(PwFile, WholeTransfersReportShortReadsAtTheEnd) {
    TempDir dir;
    int32_t fd = -1;
    ASSERT_EQ(0, pw_open(dir.file("w").c_str(), 1, &fd));
    ASSERT_EQ(0, pw_pwrite_full(fd, "0123456789", 10, 0));
    char buf[16] = {};
    uint32_t done = 99;
    ASSERT_EQ(0, pw_pread_full(fd, buf, 4, 3, &done));
    EXPECT_EQ(4u, done);
    EXPECT_EQ(0, memcmp(buf, "3456", 4));
    // Only bytes 6 to 9 exist, so 4 of the 8 arrive. The count and the buffer are valid even
    // though the call reports an error.
    EXPECT_EQ(ERR_PW_SHORT_IO, pw_pread_full(fd, buf, 8, 6, &done));
    EXPECT_EQ(4u, done);
    EXPECT_EQ(0, memcmp(buf, "6789", 4));
    EXPECT_EQ(ERR_PW_SHORT_IO, pw_pread_full(fd, buf, 1, 10));
    pw_close(fd);
}

TEST(PwFile, NoFollowRefusesLinksAndNonRegularFiles) {
    TempDir dir;
    const std::string target = dir.file("outside");
    {
        // The target has to exist, so that ELOOP is due to the link itself and not to a missing
        // file.
        int32_t fd = -1;
        ASSERT_EQ(0, pw_open(target.c_str(), 1, &fd));
        pw_close(fd);
    }
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    int32_t fd = -1;
    EXPECT_EQ(ELOOP, pw_open(dir.file("link").c_str(), 1 | PW_OPEN_NOFOLLOW, &fd));
    EXPECT_EQ(ERR_PW_NOT_REGULAR, pw_open(dir.file("fifo").c_str(), PW_OPEN_NOFOLLOW, &fd));
    // Opened read only because the system refuses a directory for writing with EISDIR, which would
    // hide the file-type check.
    EXPECT_EQ(ERR_PW_NOT_REGULAR, pw_open(dir.path().c_str(), 2 | PW_OPEN_NOFOLLOW, &fd));
    ASSERT_EQ(0, pw_open(dir.file("new").c_str(), 1 | PW_OPEN_NOFOLLOW, &fd));
    uint32_t n = 0;
    EXPECT_EQ(0, pw_write(fd, "x", 1, &n));
    pw_close(fd);
    EXPECT_EQ("x", slurp(dir.file("new")));
}

TEST(PwFile, EnlargeSizesTheFileInOneStepAndKeepsItsData) {
    TempDir dir;
    int32_t fd = -1;
    ASSERT_EQ(0, pw_open(dir.file("big").c_str(), 1, &fd));
    uint32_t n = 0;
    ASSERT_EQ(0, pw_pwrite_nosync(fd, "head", 4, 0, &n));
    uint64_t current = 4;
    ASSERT_EQ(0, pw_file_enlarge(fd, 2500000, &current));
    EXPECT_EQ(2500000u, current);
    uint64_t size = 0;
    ASSERT_EQ(0, pw_file_size(fd, &size));
    EXPECT_EQ(2500000u, size);
    // Allocated, not a hole: a full disk shows at the sizing, not mid-way.
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd, &st));
    // st_blocks counts 512-byte units whatever the file system's block size, so 4875 of them
    // satisfy the bound of 2,495,904 bytes. A sparse file would show next to none.
    EXPECT_GE(uint64_t(st.st_blocks) * 512, 2500000u - 4096);
    char head[4] = {};
    ASSERT_EQ(0, pw_pread_full(fd, head, 4, 0));
    EXPECT_EQ(0, std::memcmp(head, "head", 4));
    ASSERT_EQ(0, pw_file_enlarge(fd, 1000, &current));  // never shrinks
    EXPECT_EQ(2500000u, current);
    ASSERT_EQ(0, pw_file_sync(fd));
    pw_close(fd);
}

// rename(2) replaces an existing target without a word; here the call must fail and leave both
// files as they were.
TEST(PwFile, RenameNeverReplacesAnExistingFile) {
    TempDir dir;
    pwtest::write_file(dir.file("a"), std::string("A"));
    pwtest::write_file(dir.file("b"), std::string("B"));
    EXPECT_EQ(-1, pw_rename(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_EQ("A", slurp(dir.file("a")));
    EXPECT_EQ("B", slurp(dir.file("b")));
    ASSERT_EQ(0, pw_rename(dir.file("a").c_str(), dir.file("c").c_str()));
    EXPECT_EQ(0, pw_file_exists(dir.file("a").c_str()));
    EXPECT_EQ("A", slurp(dir.file("c")));
}

TEST(PwFile, ExistenceDirectoriesAndTrees) {
    TempDir dir;
    std::string deep = dir.file("x/y/z");
    EXPECT_EQ(0, pw_dir_exists(deep.c_str()));
    ASSERT_EQ(0, pw_mkdir(deep.c_str()));  // missing parents first
    EXPECT_EQ(1, pw_dir_exists(deep.c_str()));
    EXPECT_EQ(0, pw_mkdir(deep.c_str()));  // an existing one is fine
    ASSERT_EQ(0, pw_make_dirs(dir.file("m/n").c_str()));
    EXPECT_EQ(0, pw_make_dirs(dir.file("m/n").c_str()));
    pwtest::write_file(dir.file("x/y/z/f"), std::string("f"));
    EXPECT_EQ(1, pw_file_exists(dir.file("x/y/z/f").c_str()));
    EXPECT_EQ(0, pw_dir_exists(dir.file("x/y/z/f").c_str()));
    ASSERT_EQ(0, symlink("nowhere", dir.file("dangling").c_str()));
    // Existence is asked of the directory entry itself; following the link to "nowhere" would give
    // 0.
    EXPECT_EQ(1, pw_file_exists(dir.file("dangling").c_str()));  // a link counts
    EXPECT_NE(0, pw_rmdir(dir.file("x/y/z").c_str()));           // not empty
    EXPECT_EQ(0, pw_rmdir(dir.file("m/n").c_str()));
    EXPECT_EQ(0, pw_remove_dir_tree(dir.file("x").c_str()));
    EXPECT_EQ(0, pw_file_exists(dir.file("x").c_str()));
    EXPECT_EQ(ERR_PW_DIR_PATH, pw_mkdir(""));
    EXPECT_EQ(-1, pw_delete_path(dir.file("missing").c_str()));
    pwtest::write_file(dir.file("m/g"), std::string("g"));
    EXPECT_EQ(0, pw_delete_path(dir.file("m/g").c_str()));
    // m is empty by now: m/n went with pw_rmdir and m/g with the call above, so this says nothing
    // about a filled directory.
    EXPECT_EQ(0, pw_delete_path(dir.file("m").c_str()));
    EXPECT_EQ(0, pw_file_exists(dir.file("m").c_str()));
    EXPECT_EQ(ENOENT, pw_delete_file(dir.file("gone").c_str()));
}

TEST(PwFile, CopyKeepsContentAndPermissions) {
    TempDir dir;
    auto data = pwtest::random_bytes(5000);
    pwtest::write_file(dir.file("src"), data);
    // 0640 is neither the 0600 nor the 0644 that pw_open gave new files above, so the mode must
    // come from the source.
    ASSERT_EQ(0, chmod(dir.file("src").c_str(), 0640));
    ASSERT_EQ(0, pw_copy_file(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(data, pwtest::read_file(dir.file("dst")));
    struct stat st {};
    ASSERT_EQ(0, stat(dir.file("dst").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // The same file under another spelling. Copying onto itself has to be refused, because
    // truncating the destination would destroy the source.
    EXPECT_EQ(-1, pw_copy_file(dir.file("src").c_str(), (dir.path() + "//src").c_str()));
    EXPECT_EQ(-1, pw_copy_file(dir.file("none").c_str(), dir.file("dst2").c_str()));
}

TEST(PwFile, StatAndFreeSpace) {
    TempDir dir;
    pwtest::write_file(dir.file("s"), std::string(1234, 'q'));
    uint64_t size = 0;
    int64_t mtime = 0;
    ASSERT_EQ(0, pw_stat(dir.file("s").c_str(), &size, &mtime));
    EXPECT_EQ(1234u, size);
    EXPECT_LE(std::abs(static_cast<long>(time(nullptr) - mtime)), 60);
    EXPECT_EQ(-1, pw_stat(dir.file("none").c_str(), &size, &mtime));
    uint64_t kib = 0;
    ASSERT_EQ(0, pw_get_free_space(dir.path().c_str(), &kib));
    EXPECT_GT(kib, 0u);
    EXPECT_EQ(ERR_PW_DISK_FULL, pw_check_disk_space(dir.path().c_str(), kib + 1));
}

// 10,240 KiB must stay free beyond the need: 20000 - 9760 leaves exactly that, 9761 one too few.
// With the FAT flag a need of 4,194,303 KiB, one below 4 GiB, is already too big. The UINT64_MAX
// rows guard against adding the reserve to the need, which would wrap round to 10,239 and look
// affordable.
TEST(PwFile, DiskSpaceVerdicts) {
    struct Case {
        uint64_t free_kib, need_kib;
        int32_t fat, expect;
    } const cases[] = {
        {10239, 0, 0, ERR_PW_DISK_FULL},
        {10240, 0, 0, 0},
        {20000, 9760, 0, 0},
        {20000, 9761, 0, ERR_PW_DISK_FULL},
        {1u << 30, 4194302, 1, 0},
        {1u << 30, 4194303, 1, ERR_PW_FAT_FILE_TOO_BIG},
        {1u << 30, 4194303, 0, 0},
        {0, UINT64_MAX, 0, ERR_PW_DISK_FULL},
        {UINT64_MAX, UINT64_MAX, 0, ERR_PW_DISK_FULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, pw_disk_space_verdict(c.free_kib, c.need_kib, c.fat))
            << c.free_kib << " " << c.need_kib << " " << c.fat;
    }
}

TEST(PwFile, DirectoryWritableTest) {
    TempDir dir;
    EXPECT_EQ(0, pw_test_dir_writable(dir.path().c_str()));
    EXPECT_EQ(0, pw_file_exists(dir.file("ozr_test_0").c_str()));
    EXPECT_EQ(-1, pw_test_dir_writable(""));
    EXPECT_EQ(ENOENT, pw_test_dir_writable(dir.file("none").c_str()));
}

// One name is judged, not a path, so both separators are refused along with : < > | " * ? and tab,
// CR and LF. Spaces, dots and bytes above 0x7F pass.
TEST(PwFile, ValidFileNames) {
    struct Case {
        const char* name;
        int32_t expect;
    } const cases[] = {
        {nullptr, 0}, {"", 0},     {"a:b", 0},  {"a b", 1},  {"movie.mkv", 1},    {"a<b", 0},
        {"a>b", 0},   {"a/b", 0},  {"a\\b", 0}, {"a|b", 0},  {"a\"b", 0},         {"a*b", 0},
        {"a?b", 0},   {"a\tb", 0}, {"a\rb", 0}, {"a\nb", 0}, {"\xe4\xb8\xad", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, pw_is_valid_file_name(c.name)) << (c.name ? c.name : "(null)");
    }
}

TEST(PwFile, BufferedWrite) {
    TempDir dir;
    int32_t fd = -1;
    ASSERT_EQ(0, pw_open(dir.file("bw").c_str(), 1, &fd));
    uint8_t buffer[8];
    uint32_t used = 0;
    std::string expect;
    // The lengths are 3, 5, 1, 16, 2 and 7 for an 8-byte buffer: the first two fill it exactly and
    // the fourth is twice its size, so exact fit, carry-over and oversized input are all met.
    const char* pieces[] = {"abc", "defgh", "i", "0123456789ABCDEF", "xy", "zzzzzzz"};
    for (const char* p : pieces) {
        ASSERT_EQ(0, pw_buffered_write(fd, buffer, sizeof(buffer), &used, p, static_cast<uint32_t>(strlen(p))));
        ASSERT_LE(used, sizeof(buffer));
        expect += p;
    }
    uint32_t n = 0;
    // Up to 8 bytes may still sit in the buffer; pw_buffered_write leaves the last flush to the
    // caller.
    ASSERT_EQ(0, pw_write(fd, buffer, used, &n));
    pw_close(fd);
    EXPECT_EQ(expect, slurp(dir.file("bw")));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_buffered_write(fd, nullptr, 8, &used, "a", 1));
}

TEST(PwFile, OverrideSlots) {
    pw_clear_overrides();
    EXPECT_EQ(ERR_PW_OVERRIDE_SLOT, pw_set_override(25, reinterpret_cast<PW_OVERRIDE_FUNC>(&fake_open)));
    EXPECT_EQ(ERR_PW_OVERRIDE_NULL, pw_set_override(0, nullptr));
    ASSERT_EQ(0, pw_set_override(PW_SLOT_OPEN, reinterpret_cast<PW_OVERRIDE_FUNC>(&fake_open)));
    int32_t fd = -1;
    EXPECT_EQ(4242, pw_open("/nonexistent/x", 1, &fd));
    EXPECT_EQ(99, fd);
    // Argument checks listed before the slot still come first.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_open(nullptr, 1, &fd));
    ASSERT_EQ(0, pw_set_override(PW_SLOT_EXISTS, reinterpret_cast<PW_OVERRIDE_FUNC>(&exists_always)));
    EXPECT_EQ(1, pw_file_exists("/nonexistent/y"));
    // One slot serves both questions: PW_SLOT_EXISTS also answers for directories.
    EXPECT_EQ(1, pw_dir_exists("/nonexistent/y"));
    pw_clear_overrides();
    EXPECT_EQ(0, pw_file_exists("/nonexistent/y"));
    EXPECT_EQ(nullptr, pw_get_override(PW_SLOT_OPEN));
}

TEST(PwFile, AnonymousMapping) {
    void* p = nullptr;
    ASSERT_EQ(0, pw_mmap(1 << 20, &p));
    ASSERT_NE(nullptr, p);
    // Touching all of the 1 MiB shows that the pages are really writable; pw_munmap is given the
    // same length again.
    memset(p, 0x5A, 1 << 20);
    EXPECT_EQ(0, pw_munmap(p, 1 << 20));
}
