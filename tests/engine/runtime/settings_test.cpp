/*
 * Exercises the key/value settings store through its C calls; numbers and flags share one store
 * with text. Each fixture test starts the runtime on a configuration file in a temporary
 * directory, then the store, and shuts them down in reverse order. Getters take the default in the
 * same variable that receives the result, and a missing key is stored as it is read, so the order
 * of reads within a test matters. The last test runs without the fixture to check the
 * uninitialised state.
 */
#include "engine/runtime/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_test_util.h"

namespace {

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, pw_init(dir_.file("engine.cfg").c_str()));
        ASSERT_EQ(0, settings_init());
    }
    void TearDown() override {
        settings_uninit();
        pw_uninit();
    }
    // Destroyed only after TearDown, so the directory object outlives the store.
    pwtest::TempDir dir_;
};

std::string get_str(const char* key, const char* def) {
    char v[SETTINGS_TEXT_SIZE];
    // A default longer than the buffer is cut here, so v is terminated on the way in.
    snprintf(v, sizeof(v), "%s", def);
    EXPECT_EQ(0, settings_get_str(key, v));
    return v;
}

}  // namespace

TEST_F(Settings, ReadOfAMissingKeyStoresTheDefault) {
    int32_t n = 5;
    ASSERT_EQ(0, settings_get_int("connect_manager.max_pipe_num", &n));
    EXPECT_EQ(5, n);
    // The first read stored 5, so the new default 7 is ignored.
    n = 7;
    ASSERT_EQ(0, settings_get_int("connect_manager.max_pipe_num", &n));
    EXPECT_EQ(5, n);
    EXPECT_EQ("5", get_str("connect_manager.max_pipe_num", "x"));
    // The first reader gets its own default back with the blanks; only the stored copy loses them.
    EXPECT_EQ("  padded default", get_str("a.b", "  padded default"));
    EXPECT_EQ("padded default", get_str("a.b", "other")) << "stored trimmed";
}

TEST_F(Settings, NumbersAndFlags) {
    ASSERT_EQ(0, settings_set_str("x.text", "not a number"));
    int32_t n = 3;
    ASSERT_EQ(0, settings_get_int("x.text", &n));
    // Text that holds no number reads as 0, not as the default 3.
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, settings_set_int("x.neg", -42));
    ASSERT_EQ(0, settings_get_int("x.neg", &n));
    EXPECT_EQ(-42, n);
    // 2 counts as true and reads back as exactly 1.
    ASSERT_EQ(0, settings_set_str("x.flag", "2"));
    int32_t flag = 0;
    ASSERT_EQ(0, settings_get_bool("x.flag", &flag));
    EXPECT_EQ(1, flag);
    ASSERT_EQ(0, settings_set_bool("x.flag", 0));
    flag = 1;
    ASSERT_EQ(0, settings_get_bool("x.flag", &flag));
    EXPECT_EQ(0, flag);
    // A default of 9 is normalised too: the caller gets 1 and the store holds "1".
    flag = 9;
    ASSERT_EQ(0, settings_get_bool("x.new_flag", &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ("1", get_str("x.new_flag", ""));
    // Too large for int32_t, so the read stops at 2147483647 instead of wrapping.
    ASSERT_EQ(0, settings_set_str("x.big", "99999999999"));
    ASSERT_EQ(0, settings_get_int("x.big", &n));
    EXPECT_EQ(INT32_MAX, n);
}

TEST_F(Settings, TrimmingOfKeysAndValues) {
    ASSERT_EQ(0, settings_set_str("  sys.key \t", "v1"));
    EXPECT_EQ("v1", get_str("sys.key", "default"));
    // A lookup with the blanks is not trimmed: it adds a second entry.
    EXPECT_EQ(" \tsecond", get_str("  sys.key \t", " \tsecond"));
    EXPECT_EQ("v1", get_str("sys.key", "default"));
    // New key: value trimmed; existing key: value kept as given.
    ASSERT_EQ(0, settings_set_str("sys.v", "  new  "));
    EXPECT_EQ("new", get_str("sys.v", ""));
    ASSERT_EQ(0, settings_set_str("sys.v", "  replaced  "));
    EXPECT_EQ("  replaced  ", get_str("sys.v", ""));
}

TEST_F(Settings, MalformedAndOversizedInput) {
    char v[SETTINGS_TEXT_SIZE] = "x";
    int32_t n = 0;
    EXPECT_EQ(ERR_SETTINGS_NULL_KEY, settings_get_str(nullptr, v));
    EXPECT_EQ(ERR_SETTINGS_NULL_VALUE, settings_get_str("k", nullptr));
    EXPECT_EQ(ERR_SETTINGS_NULL_KEY, settings_get_int(nullptr, &n));
    EXPECT_EQ(ERR_SETTINGS_NULL_VALUE, settings_get_int("k", nullptr));
    EXPECT_EQ(ERR_SETTINGS_NULL_VALUE, settings_get_bool("k", nullptr));
    EXPECT_EQ(ERR_SETTINGS_NULL_KEY, settings_set_str(nullptr, "v"));
    EXPECT_EQ(ERR_SETTINGS_NULL_VALUE, settings_set_str("k", nullptr));
    EXPECT_EQ("x", get_str("k", "x")) << "nothing stored by the refused calls";

    // Keys of 256 characters or more are cut to 255: such keys are one key.
    std::string key_a = std::string(255, 'k') + "A";
    // Both keys begin with 255 k's and differ only after them, so the second finds the value of
    // the first.
    std::string key_b = std::string(255, 'k') + "B" + std::string(300, 'z');
    ASSERT_EQ(0, settings_set_str(key_a.c_str(), "first"));
    EXPECT_EQ("first", get_str(key_b.c_str(), "second"));
    // Values are cut to 255 characters.
    std::string long_value(1000, 'v');
    ASSERT_EQ(0, settings_set_str("long.value", long_value.c_str()));
    EXPECT_EQ(std::string(255, 'v'), get_str("long.value", ""));
    // The second write meets an existing key, which must be cut just as the new key was.
    ASSERT_EQ(0, settings_set_str("long.value", long_value.c_str()));
    EXPECT_EQ(std::string(255, 'v'), get_str("long.value", ""));

    // Only return codes are checked: setting trims a key and reading does not, so " " is written
    // and read under different names.
    const char* odd_keys[] = {"", " ", "...", "a..b", "\xff\xfe binary \x01", "\t\r\n"};
    for (const char* k : odd_keys) {
        ASSERT_EQ(0, settings_set_str(k, "odd"));
        char out[SETTINGS_TEXT_SIZE] = "";
        ASSERT_EQ(0, settings_get_str(k, out));
    }
}

TEST_F(Settings, ThreadsShareTheStore) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::string key = "thread" + std::to_string(t) + ".k" + std::to_string(i % 20);
                settings_set_int(key.c_str(), i);
                int32_t n = -1;
                settings_get_int(key.c_str(), &n);
                int32_t shared = t;
                // The threads race to create this key, each offering its own default.
                settings_get_int("shared.key", &shared);
            }
        });
    }
    for (auto& th : threads) th.join();
    int32_t n = -1;
    ASSERT_EQ(0, settings_get_int("thread2.k19", &n));
    // 199 % 20 is 19, so 199 was the last value thread 2 wrote to k19.
    EXPECT_EQ(199, n);
}

TEST(SettingsStore, RefusesUseBeforeInit) {
    char v[SETTINGS_TEXT_SIZE] = "d";
    // Puts the store in the uninitialised state whatever ran earlier in the process; the repeated
    // call below still returns 0.
    settings_uninit();
    EXPECT_EQ(-1, settings_get_str("k", v));
    EXPECT_EQ(-1, settings_set_str("k", "v"));
    EXPECT_EQ(0, settings_uninit());
}
