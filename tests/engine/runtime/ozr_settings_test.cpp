/*
 * Exercises a key=value settings store that is held in memory and saved to ozr.cfg in the data
 * directory. Init loads the file; after that a change, including a first read that stores its
 * default, rewrites it through a temporary file unless the calling thread has deferred rewrites.
 * Reads are answered from memory, so the tests look at the file itself for what was saved and
 * restart the store to see what loads back. The fixture supplies a temporary directory through a
 * path source, set before init and cleared only after uninit, since uninit can fail without it.
 */
#include "engine/runtime/ozr_settings.h"

#include "common/test_util.h"
#include "engine/runtime/errcode.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The path source is a plain function without arguments, so the directory it returns has to live
// at namespace scope.
std::string g_dir;
const char* test_dir() { return g_dir.c_str(); }

using Lines = std::vector<std::pair<std::string, std::string>>;

// Independent reader of the file: every "\n"-terminated line split at its
// first "=" (no trimming), in file order.
bool read_lines(const std::string& path, Lines* out, std::string* raw = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Handed out before the lines are checked, so a caller can report the size of a damaged file
    // even when the result is false.
    if (raw != nullptr) *raw = text;
    out->clear();
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = text.substr(pos, nl - pos);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        out->emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return pos == text.size();  // the last line is complete
}

class OzrSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_dir = test_util::make_temp_dir("ozr_settings_test");
        ASSERT_FALSE(g_dir.empty());
        ozr_settings_set_path_source(test_dir);
    }
    // The store is closed while the directory can still be found; only then are the path source
    // and the directory removed.
    void TearDown() override {
        ozr_settings_uninit();
        ozr_settings_set_path_source(nullptr);
        test_util::remove_dir(g_dir);
    }
    std::string cfg() const { return g_dir + "/ozr.cfg"; }
    void write_cfg(const std::string& content) { std::ofstream(cfg(), std::ios::binary) << content; }
    std::string read_cfg() {
        std::ifstream in(cfg(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The buffer works both ways: the default goes in and the stored value comes out. An absent
    // key is created with that default, so get can change the file. 256 bytes hold the longest
    // value, 255 characters, and the terminator.
    std::string get(const char* key, const char* dflt = "") {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", dflt);
        EXPECT_EQ(ozr_settings_get_str(key, buf), 0) << key;
        return buf;
    }
    // Drops the copy in memory and loads the file again, so what follows sees only what was saved.
    void restart() {
        ASSERT_EQ(ozr_settings_uninit(), 0);
        ASSERT_EQ(ozr_settings_init(), 0);
    }
};

TEST_F(OzrSettingsTest, FirstReadCreatesTheFileWithTheDefault) {
    ASSERT_FALSE(std::filesystem::exists(cfg()));
    ASSERT_EQ(ozr_settings_init(), 0);
    ASSERT_TRUE(std::filesystem::exists(cfg()));
    EXPECT_EQ(std::filesystem::file_size(cfg()), 0u);
    int32_t n = 3;
    ASSERT_EQ(ozr_settings_get_int("system.max_running_tasks", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(read_cfg(), "system.max_running_tasks=3\n");
    n = 9;  // a second read gives the stored value, not the default
    ASSERT_EQ(ozr_settings_get_int("system.max_running_tasks", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(std::filesystem::exists(g_dir + "/ozr.cfg.tmp"));
}

// Lines are split at the first equals sign, so x=y=z gives y=z, and blanks, tabs and carriage
// returns around both parts are cut. Lines without an equals sign are dropped.
TEST_F(OzrSettingsTest, LoadingSplitsAndTrimsLines) {
    write_cfg("a = b \r\nno equals sign\n\nx=y=z\n\t key with blanks\t=\tv\t\nc=d");
    ASSERT_EQ(ozr_settings_init(), 0);
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("x"), "y=z");
    EXPECT_EQ(get("key with blanks"), "v");
    EXPECT_EQ(get("c", "default"), "default");  // text after the last line end is not read
    // Reading c added it to the store and rewrote the whole file from memory, which is why the
    // dropped line and the extra blanks are gone.
    EXPECT_EQ(read_cfg(), "a=b\nx=y=z\nkey with blanks=v\nc=default\n");
}

TEST_F(OzrSettingsTest, ValuesAreCutTo255Characters) {
    ASSERT_EQ(ozr_settings_init(), 0);
    const std::string long_value(300, 'v');
    ASSERT_EQ(ozr_settings_set_str("long", long_value.c_str()), 0);
    EXPECT_EQ(get("long"), std::string(255, 'v'));
    // a key longer than 255 characters is one key with its cut
    const std::string long_key(400, 'k');
    ASSERT_EQ(ozr_settings_set_str(long_key.c_str(), "1"), 0);
    ASSERT_EQ(ozr_settings_set_str(long_key.c_str(), "2"), 0);
    EXPECT_EQ(get(long_key.c_str()), "2");
    restart();
    EXPECT_EQ(get("long"), std::string(255, 'v'));
    EXPECT_EQ(get(std::string(255, 'k').c_str()), "2");
    Lines lines;
    ASSERT_TRUE(read_lines(cfg(), &lines));
    // One line for long and one for the cut key; a third would mean that the cut key was not
    // recognised as already present.
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(OzrSettingsTest, SetKeepsBlanksUntilRestart) {
    ASSERT_EQ(ozr_settings_init(), 0);
    ASSERT_EQ(ozr_settings_set_str("  k  ", "  first  "), 0);  // a new key: both trimmed
    EXPECT_EQ(read_cfg(), "k=first\n");
    ASSERT_EQ(ozr_settings_set_str("k", " x "), 0);  // present: stored as given
    EXPECT_EQ(get("k"), " x ");
    EXPECT_EQ(read_cfg(), "k= x \n");
    restart();
    EXPECT_EQ(get("k"), "x");
}

// Both reading and setting act on the first match; the later line keeps its old value and its
// place in the order.
TEST_F(OzrSettingsTest, DuplicateKeysAreKept) {
    write_cfg("k=1\nother=o\nk=2\n");
    ASSERT_EQ(ozr_settings_init(), 0);
    EXPECT_EQ(get("k"), "1");
    ASSERT_EQ(ozr_settings_set_int("k", 3), 0);
    EXPECT_EQ(read_cfg(), "k=3\nother=o\nk=2\n");
}

TEST_F(OzrSettingsTest, NumbersAndFlags) {
    write_cfg("seven=7\nword=abc\nneg= -12x\nhuge=99999999999\n");
    ASSERT_EQ(ozr_settings_init(), 0);
    int32_t v = 0;
    ASSERT_EQ(ozr_settings_get_bool("seven", &v), 0);
    EXPECT_EQ(v, 1);
    // Set to 1 so that the 0 below must come from the stored text, which does not start with a
    // number.
    v = 1;
    ASSERT_EQ(ozr_settings_get_bool("word", &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(ozr_settings_get_int("neg", &v), 0);
    EXPECT_EQ(v, -12);
    ASSERT_EQ(ozr_settings_get_int("huge", &v), 0);
    EXPECT_EQ(v, INT32_MAX);
    // A new flag's default is reduced to 0 or 1: 5 comes back as 1.
    v = 5;
    ASSERT_EQ(ozr_settings_get_bool("new.flag", &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(ozr_settings_set_bool("new.flag", 0), 0);
    ASSERT_EQ(ozr_settings_set_int("new.int", -5), 0);
    // Number reads leave the stored text alone: huge keeps all its digits and neg its trailing x,
    // although INT32_MAX and -12 were returned for them.
    EXPECT_EQ(read_cfg(), "seven=7\nword=abc\nneg=-12x\nhuge=99999999999\nnew.flag=0\nnew.int=-5\n");
}

TEST_F(OzrSettingsTest, MissingArgumentsAndMissingStore) {
    char buf[256] = "x";
    int32_t v = 0;
    EXPECT_EQ(ozr_settings_get_str("k", buf), -1);  // not initialised
    ASSERT_EQ(ozr_settings_init(), 0);
    EXPECT_EQ(ozr_settings_get_str(nullptr, buf), ERR_SETTINGS_NULL_KEY);
    EXPECT_EQ(ozr_settings_get_str("k", nullptr), ERR_SETTINGS_NULL_VALUE);
    EXPECT_EQ(ozr_settings_get_int("k", nullptr), ERR_SETTINGS_NULL_VALUE);
    EXPECT_EQ(ozr_settings_get_bool(nullptr, &v), ERR_SETTINGS_NULL_KEY);
    EXPECT_EQ(ozr_settings_set_str("k", nullptr), ERR_SETTINGS_NULL_VALUE);
    EXPECT_EQ(ozr_settings_set_int(nullptr, 1), ERR_SETTINGS_NULL_KEY);
    // None of the refused calls may leave a key behind.
    EXPECT_EQ(read_cfg(), "");
}

TEST_F(OzrSettingsTest, DataDirectoryMustBeSetAndFit) {
    ozr_settings_set_path_source(nullptr);
    ASSERT_EQ(ozr_settings_init(), 0);  // the load fails, the store works
    EXPECT_EQ(ozr_settings_set_str("k", "v"), OZR_ERR_INVALID_PATH);
    EXPECT_EQ(get("k"), "v");  // kept in memory
    // uninit reports the path error too, but the store is closed all the same, as the init that
    // succeeds below shows.
    ASSERT_EQ(ozr_settings_uninit(), OZR_ERR_INVALID_PATH);

    // Static, because the lambda below is passed as a plain function and cannot capture.
    static std::string long_dir;
    long_dir = g_dir + "/" + std::string(1100, 'd');
    ozr_settings_set_path_source([] { return long_dir.c_str(); });
    ASSERT_EQ(ozr_settings_init(), 0);
    EXPECT_EQ(ozr_settings_set_str("k", "v"), OZR_ERR_INVALID_PATH);
    ASSERT_EQ(ozr_settings_uninit(), OZR_ERR_INVALID_PATH);
    EXPECT_TRUE(std::filesystem::is_empty(g_dir));
}

TEST_F(OzrSettingsTest, FailedRewriteKeepsTheOldFile) {
    write_cfg("k=old\n");
    ASSERT_EQ(ozr_settings_init(), 0);
    // A directory where the temporary file goes makes every rewrite fail.
    std::filesystem::create_directory(g_dir + "/ozr.cfg.tmp");
    EXPECT_NE(ozr_settings_set_str("k", "new"), 0);
    EXPECT_NE(ozr_settings_set_str("added", "1"), 0);
    EXPECT_EQ(read_cfg(), "k=old\n");
    EXPECT_EQ(get("k"), "new");
    std::filesystem::remove(g_dir + "/ozr.cfg.tmp");
    // A failed rewrite reports an error but does not undo the change in memory, so the first
    // rewrite that works saves both changes.
    ASSERT_EQ(ozr_settings_set_str("k", "newer"), 0);
    EXPECT_EQ(read_cfg(), "k=newer\nadded=1\n");
}

// Each damaged input must load without an error, give the listed keys and leave a store that can
// write again. Over-long keys and values are cut to 255 characters and the rest of the line is
// skipped, so the ok line after them still loads. A zero byte ends a key or value, so the first
// line of that case loads as n. Carriage returns alone do not separate lines: all the text after
// the first equals sign becomes one value.
TEST_F(OzrSettingsTest, DamagedFilesLoadWhatTheyCan) {
    std::mt19937 rng(4242);
    std::string binary;
    for (int i = 0; i < 20000; i++) binary += char(rng() & 0xFF);
    const std::string huge_key(5000, 'K');
    const std::string huge_value(70000, 'V');
    struct Case {
        const char* what;
        std::string content;
        std::map<std::string, std::string> expect;  // keys that must load, and their values
    } cases[] = {
        {"random bytes", binary, {}},
        {"only newlines", std::string(3000, '\n'), {}},
        {"no line end at all", std::string(5000, 'x') + "=1", {}},
        {"line far over 512 bytes",
         huge_key + "=" + huge_value + "\nok=1\n",
         {{std::string(255, 'K'), std::string(255, 'V')}, {"ok", "1"}}},
        {"equals sign after 1024 bytes",
         std::string(2000, 'a') + "=b\nok=2\n",
         {{std::string(255, 'a'), "b"}, {"ok", "2"}}},
        {"NUL bytes", std::string("n\0ul=1\nk=v\0w\nok=3\n", 18), {{"n", "1"}, {"k", "v"}, {"ok", "3"}}},
        {"empty key and value", "=\n=v\nok=4\n", {{"", ""}, {"ok", "4"}}},
        {"CR only line ends", "a=1\rb=2\rok=5\n", {{"a", "1\rb=2\rok=5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_cfg(c.content);
        ASSERT_EQ(ozr_settings_init(), 0);
        // A key that did not load comes back as "absent", which makes the comparison fail.
        for (const auto& [key, value] : c.expect) EXPECT_EQ(get(key.c_str(), "absent"), value) << key;
        // the store stays usable and the next rewrite gives a clean file
        ASSERT_EQ(ozr_settings_set_str("after.damage", "yes"), 0);
        Lines lines;
        EXPECT_TRUE(read_lines(cfg(), &lines));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"after.damage", "yes"}));
        ASSERT_EQ(ozr_settings_uninit(), 0);
        std::filesystem::remove(cfg());
    }
}

TEST_F(OzrSettingsTest, ThreadsSettingAtOnceLoseNothing) {
    ASSERT_EQ(ozr_settings_init(), 0);
    constexpr int kThreads = 4, kKeys = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kKeys; i++) {
                const std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i);
                ozr_settings_set_int(key.c_str(), t * 1000 + i);
                int32_t v = -1;
                ozr_settings_get_int("shared", &v);
            }
        });
    }
    for (auto& th : threads) th.join();
    Lines lines;
    ASSERT_TRUE(read_lines(cfg(), &lines));
    std::map<std::string, std::string> m(lines.begin(), lines.end());
    // 4 threads with 12 keys each, and shared once: 49 lines. All four threads ask for shared, and
    // only one of them may add it.
    EXPECT_EQ(lines.size(), size_t(kThreads * kKeys + 1));
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < kKeys; i++) {
            EXPECT_EQ(m["t" + std::to_string(t) + ".k" + std::to_string(i)], std::to_string(t * 1000 + i));
        }
    }
}

// Between begin and end the owning thread's calls change the store only; the
// outermost end writes the file once, the same file the calls one by one
// would have left.
TEST_F(OzrSettingsTest, DeferredRewritesLandOnceAtTheEnd) {
    write_cfg("kept=1\nreset=5\n");
    ASSERT_EQ(ozr_settings_init(), 0);
    const auto mtime_before = std::filesystem::last_write_time(cfg());
    ASSERT_EQ(ozr_settings_defer_begin(), 0);
    ASSERT_EQ(ozr_settings_defer_begin(), 0);  // nested
    EXPECT_EQ(ozr_settings_set_int("reset", 0), 0);
    // The caller gets its default back as given, with blanks, while the stored copy is trimmed;
    // the file later shows fresh=d.
    EXPECT_EQ(get("fresh", " d "), " d ");
    int32_t flag = 1;
    EXPECT_EQ(ozr_settings_get_bool("flag", &flag), 0);
    EXPECT_EQ(read_cfg(), "kept=1\nreset=5\n");
    ASSERT_EQ(ozr_settings_defer_end(), 0);  // inner end: still deferred
    EXPECT_EQ(read_cfg(), "kept=1\nreset=5\n");
    // An equal time shows that the file was not even rewritten with the same text.
    EXPECT_EQ(std::filesystem::last_write_time(cfg()), mtime_before);
    ASSERT_EQ(ozr_settings_defer_end(), 0);
    EXPECT_EQ(read_cfg(), "kept=1\nreset=0\nfresh=d\nflag=1\n");
    EXPECT_NE(ozr_settings_defer_end(), 0);  // not begun
    // Nothing changed: end writes nothing; afterwards every call writes at once.
    ASSERT_EQ(ozr_settings_defer_begin(), 0);
    EXPECT_EQ(get("kept"), "1");
    ASSERT_EQ(ozr_settings_defer_end(), 0);
    ASSERT_EQ(ozr_settings_set_str("after", "x"), 0);
    EXPECT_EQ(read_cfg(), "kept=1\nreset=0\nfresh=d\nflag=1\nafter=x\n");
    restart();
    EXPECT_EQ(get("reset"), "0");
}

// Another thread's call during a deferral writes at once, with every change
// made so far; a failed rewrite at the end is reported and tried again by the
// next one.
TEST_F(OzrSettingsTest, DeferralKeepsOtherThreadsDurableAndFailuresReported) {
    ASSERT_EQ(ozr_settings_init(), 0);
    ASSERT_EQ(ozr_settings_defer_begin(), 0);
    ASSERT_EQ(ozr_settings_set_str("mine", "1"), 0);
    int32_t other_begin = 0, other_set = -1;
    std::thread([&] {
        other_begin = ozr_settings_defer_begin();  // the deferral belongs to one thread
        other_set = ozr_settings_set_str("theirs", "2");
    }).join();
    EXPECT_NE(other_begin, 0);
    EXPECT_EQ(other_set, 0);
    // The other thread's write saves the whole store, so mine=1 is in the file although its owner
    // is still deferring.
    EXPECT_EQ(read_cfg(), "mine=1\ntheirs=2\n");
    ASSERT_EQ(ozr_settings_set_str("mine", "3"), 0);
    std::filesystem::create_directory(g_dir + "/ozr.cfg.tmp");  // every rewrite fails
    EXPECT_NE(ozr_settings_defer_end(), 0);
    EXPECT_EQ(read_cfg(), "mine=1\ntheirs=2\n");
    std::filesystem::remove(g_dir + "/ozr.cfg.tmp");
    ASSERT_EQ(ozr_settings_defer_begin(), 0);
    ASSERT_EQ(ozr_settings_defer_end(), 0);  // still owed: written now
    EXPECT_EQ(read_cfg(), "mine=3\ntheirs=2\n");
}

// A process that dies at any moment of a rewrite leaves the file holding
// either the settings before or the settings after that rewrite.
TEST_F(OzrSettingsTest, KilledWriterLeavesOldOrNewSettings) {
    // Both values have the same length, so a complete file has one size, 8838 bytes, whichever is
    // stored: 10 lines of 213 bytes, 30 of 215 and the toggle line of 258. Another size in the
    // failure message below points to a partial write.
    const std::string value_a(250, 'A');
    const std::string value_b(250, 'B');
    ASSERT_EQ(ozr_settings_init(), 0);
    Lines fixed;
    for (int i = 0; i < 40; i++) {
        const std::string key = "fixed.key" + std::to_string(i);
        const std::string value = std::to_string(i) + std::string(200, char('a' + i % 26));
        ASSERT_EQ(ozr_settings_set_str(key.c_str(), value.c_str()), 0);
        fixed.emplace_back(key, value);
    }
    ASSERT_EQ(ozr_settings_set_str("toggle", value_a.c_str()), 0);
    ASSERT_EQ(ozr_settings_uninit(), 0);  // the child builds its own store

    std::mt19937 rng(777);
    int saw_a = 0, saw_b = 0;
    for (int kill_no = 0; kill_no < 50; kill_no++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            alarm(30);  // never outlives a broken parent
            // _exit ends the child without running the test program's exit handlers. Status 1, 2
            // and 3 tell a failed init, set and write apart.
            if (ozr_settings_init() != 0) _exit(1);
            for (uint64_t n = 0;; n++) {
                if (ozr_settings_set_str("toggle", (n % 2 ? value_a : value_b).c_str()) != 0) _exit(2);
                // The byte goes out after the first complete rewrite, so the parent kills a child
                // that is already in its endless writing loop.
                if (n == 0 && write(ready[1], "r", 1) != 1) _exit(3);
            }
        }
        // With the parent's own copy left open, the read below would never see the end of the pipe
        // if the child died before sending its byte.
        close(ready[1]);
        char c = 0;
        const bool started = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        // Waits 0 to 3999 microseconds, so the kills land at varying moments of a rewrite.
        usleep(rng() % 4000);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Checked only after waitpid, so that a failure here leaves no child behind and can show
        // the exit status.
        ASSERT_TRUE(started) << "writer failed to start, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        Lines lines;
        std::string raw;
        ASSERT_TRUE(read_lines(cfg(), &lines, &raw))
            << "kill " << kill_no << ": damaged file of " << raw.size() << " bytes";
        ASSERT_EQ(lines.size(), fixed.size() + 1) << "kill " << kill_no;
        // The settings that were not being changed must come through complete and in order as
        // well.
        for (size_t i = 0; i < fixed.size(); i++) ASSERT_EQ(lines[i], fixed[i]) << "kill " << kill_no;
        ASSERT_EQ(lines.back().first, "toggle");
        ASSERT_TRUE(lines.back().second == value_a || lines.back().second == value_b) << "kill " << kill_no;
        (lines.back().second == value_a ? saw_a : saw_b)++;
    }
    // our own loader reads the survivor too
    ASSERT_EQ(ozr_settings_init(), 0);
    const std::string toggle = get("toggle");
    EXPECT_TRUE(toggle == value_a || toggle == value_b);
    EXPECT_EQ(get("fixed.key7"), fixed[7].second);
    EXPECT_GT(saw_a + saw_b, 0);
}

}  // namespace
