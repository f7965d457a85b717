// The crash-safe replace that every store uses: what a failed fill leaves, the
// temporary never followed through a symbolic link, the mode, and a writer
// killed at random moments of a replace loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/file_replace.h"

namespace {

using test_util::TempDir;

// Generation n of the file: its number, then bytes that all depend on it, so
// that any mix of two generations or a cut one is seen.
std::string generation(uint64_t n) {
    const size_t size = 96 * 1024 + (n % 7) * 4099;
    std::string s(size, '\0');
    std::memcpy(s.data(), &n, sizeof n);
    for (size_t i = sizeof n; i < size; ++i) s[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
    return s;
}

// The generation the text is, or -1.
int64_t generation_of(const std::string& text) {
    uint64_t n = 0;
    if (text.size() < sizeof n) return -1;
    std::memcpy(&n, text.data(), sizeof n);
    return text == generation(n) ? static_cast<int64_t>(n) : -1;
}

int replace(const std::string& path, const std::string& bytes, FsTempName temp) {
    return fs_replace_file_bytes(path.c_str(), 0600, temp, bytes.data(), bytes.size());
}

bool has_temporary(const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
    }
    return false;
}

TEST(FileReplace, ReplacesWholeAndAFailedFillLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        FsTempName temp;
    };
    for (const Case& c : {Case{"fixed", FsTempName::Fixed}, Case{"unique", FsTempName::Unique}}) {
        TempDir dir("file_replace");
        const std::string path = dir.file("store");
        ASSERT_EQ(0, replace(path, "old", c.temp)) << c.name;
        EXPECT_EQ("old", test_util::read_text(path)) << c.name;
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << c.name;

        const auto failing = [](int fd, void*) -> int { return ::write(fd, "half", 4) == 4 ? ENOSPC : EIO; };
        EXPECT_EQ(ENOSPC, fs_replace_file(path.c_str(), 0600, c.temp, failing, nullptr)) << c.name;
        EXPECT_EQ("old", test_util::read_text(path)) << c.name;
        EXPECT_FALSE(has_temporary(dir.path())) << c.name;

        ASSERT_EQ(0, replace(path, "new", c.temp)) << c.name;
        EXPECT_EQ("new", test_util::read_text(path)) << c.name;
        EXPECT_FALSE(has_temporary(dir.path())) << c.name;
    }
}

TEST(FileReplace, AFixedTemporaryIsNeverWrittenThroughALinkAndALeftOneIsReplaced) {
    TempDir dir("file_replace");
    const std::string path = dir.file("store");
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(test_util::write_file(victim, std::string("keep")));
    ASSERT_EQ(0, ::symlink(victim.c_str(), (path + ".tmp").c_str()));
    ASSERT_EQ(0, replace(path, "content", FsTempName::Fixed));
    EXPECT_EQ("content", test_util::read_text(path));
    EXPECT_EQ("keep", test_util::read_text(victim));
    EXPECT_FALSE(test_util::file_exists(path + ".tmp"));

    // A temporary left by a killed writer goes away with the next replace.
    ASSERT_TRUE(test_util::write_file(path + ".tmp", std::string("stale")));
    ASSERT_EQ(0, replace(path, "again", FsTempName::Fixed));
    EXPECT_EQ("again", test_util::read_text(path));
    EXPECT_FALSE(test_util::file_exists(path + ".tmp"));
}

TEST(FileReplace, AWrongPathOrAFolderInTheWayFailsWithItsErrorAndChangesNothing) {
    TempDir dir("file_replace");
    const std::string path = dir.file("store");
    ASSERT_EQ(0, replace(path, "old", FsTempName::Fixed));
    EXPECT_EQ(EINVAL, fs_replace_file(nullptr, 0600, FsTempName::Fixed, nullptr, nullptr));
    EXPECT_EQ(ENOENT, replace(dir.file("missing/store"), "x", FsTempName::Fixed));
    std::filesystem::create_directory(path + ".tmp");
    EXPECT_NE(0, replace(path, "new", FsTempName::Fixed));
    EXPECT_EQ("old", test_util::read_text(path));
}

// A child replaces the file in a bounded loop and is killed at a random
// moment; the file is then always one whole generation, never older than
// the one the child had finished when it told the parent it had started.
TEST(FileReplace, AWriterKilledAtRandomMomentsLeavesTheOldOrTheNewWholeContent) {
    struct Case {
        const char* name;
        FsTempName temp;
    };
    for (const Case& c : {Case{"fixed", FsTempName::Fixed}, Case{"unique", FsTempName::Unique}}) {
        TempDir dir("file_replace_kill");
        const std::string path = dir.file("store");
        ASSERT_EQ(0, replace(path, generation(0), c.temp));
        std::mt19937 rng(20261217);
        std::uniform_int_distribution<int> delay_us(0, 30000);
        int64_t last = 0;
        for (int round = 0; round < 25; ++round) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const uint64_t base = static_cast<uint64_t>(round + 1) * 1000000;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(ready[0]);
                const auto start = std::chrono::steady_clock::now();
                for (uint64_t i = 0; i < 200000; ++i) {
                    if (replace(path, generation(base + i), c.temp) != 0) ::_exit(2);
                    if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(3);
                    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
                }
                ::_exit(0);
            }
            ::close(ready[1]);
            char ch = 0;
            ASSERT_EQ(::read(ready[0], &ch, 1), 1) << c.name << " round " << round;
            ::close(ready[0]);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": the writer ended before it was killed";

            const int64_t n = generation_of(test_util::read_text(path));
            ASSERT_GE(n, static_cast<int64_t>(base)) << c.name << " round " << round << ": not one whole generation";
            EXPECT_GT(n, last);
            last = n;
        }
    }
}

}  // namespace
