#include "engine/runtime/urgent_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/pw_test_util.h"

namespace {

std::string urgent_path() {
    char buf[1024];
    pw_get_urgent_file_path(buf, sizeof(buf));
    return buf;
}

std::vector<std::string> lines_of(const std::string& path) {
    auto v = pwtest::read_file(path);
    std::istringstream in(std::string(v.begin(), v.end()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(UrgentFile, FolderOfThePath) {
    struct Case {
        const char* path;
        const char* expect;
    } const cases[] = {
        {"/var/log/nimbera/log.cfg", "/var/log/nimbera/de_urgent_file.txt"},
        {"/var/log/nimbera/", "/var/log/nimbera/de_urgent_file.txt"},
        {"log.cfg", "./de_urgent_file.txt"},
        {"a/b", "a/de_urgent_file.txt"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, pw_set_urgent_file_dir(c.path));
        EXPECT_EQ(c.expect, urgent_path()) << c.path;
    }
    // A path of more than 511 characters is cut to 511 first: here the only
    // "/" left is the first one.
    std::string long_path = "/" + std::string(600, 'd') + "/x";
    ASSERT_EQ(0, pw_set_urgent_file_dir(long_path.c_str()));
    EXPECT_EQ("/de_urgent_file.txt", urgent_path());
}

TEST(UrgentFile, PrintStraceAppendsTheCallStack) {
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_set_urgent_file_dir(dir.file("engine.cfg").c_str()));
    ASSERT_EQ(0, print_strace());
    ASSERT_EQ(0, print_strace());
    auto lines = lines_of(dir.file("de_urgent_file.txt"));
    const std::string start = "***************print_strace start ********************";
    const std::string end = "***************print_strace end!********************";
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(start, lines[0]);
    size_t i = 1;
    while (i < lines.size() && lines[i] != end) ++i;
    ASSERT_LT(i, lines.size());
    const size_t frames = i - 1;
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, 20u);
    EXPECT_EQ("", lines[i + 1]);
    EXPECT_EQ(start, lines[i + 2]) << "the second stack is appended";
    EXPECT_EQ(end, lines[lines.size() - 2]);
    EXPECT_EQ("", lines.back());
}

TEST(UrgentFile, OpenErrorIsReturned) {
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_set_urgent_file_dir(dir.file("missing/engine.cfg").c_str()));
    EXPECT_EQ(ENOENT, print_strace());
}
