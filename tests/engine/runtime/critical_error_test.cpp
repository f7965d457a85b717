/*
 * Checks that the critical error code is stored and read back, and that setting a non-zero code
 * also writes a backtrace to the urgent file. The code outlives a single test, so each test sets
 * it back to 0.
 */
#include "engine/runtime/critical_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/test_util.h"
#include "engine/runtime/urgent_file.h"

namespace {

TEST(CriticalError, StoreReadAndStartHook) {
    EXPECT_EQ(0, oz_get_critical_error());
    EXPECT_EQ(0, oz_set_critical_error(6146));
    EXPECT_EQ(6146, oz_get_critical_error());
    EXPECT_EQ(0, oz_set_critical_error(0));
    EXPECT_EQ(0, oz_get_critical_error());
    EXPECT_EQ(17, engine_start_hook(17));
}

TEST(CriticalError, NonZeroCodeWritesBacktraceIntoUrgentFile) {
    test_util::TempDir dir("crit_err");
    ASSERT_FALSE(dir.path().empty());
    const std::string log_path = dir.file("log.conf");
    // The urgent file goes into the directory of the path given here, so this must come before the
    // first non-zero code.
    ASSERT_EQ(0, pw_set_urgent_file_dir(log_path.c_str()));
    const std::string urgent = dir.file("de_urgent_file.txt");

    EXPECT_EQ(0, oz_set_critical_error(0));  // zero: nothing written
    // This absence check has to precede the non-zero code, which creates the file.
    EXPECT_NE(0, access(urgent.c_str(), F_OK));
    EXPECT_EQ(0, oz_set_critical_error(3172));
    std::ifstream in(urgent);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(std::string::npos, ss.str().find("print_strace start"));
    EXPECT_NE(std::string::npos, ss.str().find("print_strace end!"));
    EXPECT_EQ(3172, oz_get_critical_error());
    oz_set_critical_error(0);
}

}  // namespace
