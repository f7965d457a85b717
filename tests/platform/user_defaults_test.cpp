// User defaults on a temporary store: typed reads, presence, round trips,
// documents that cannot be read, concurrent writers and a writer killed in the
// middle of its saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/device_facts.h"
#include "platform/ns_object.h"
#include "platform/user_defaults.h"

namespace {

using test_util::TempDir;

class UserDefaultsTest : public ::testing::Test {
  protected:
    TempDir dir_{"defaults_test"};
    std::string path() const { return dir_.file("Library/Preferences/nimbera.json"); }
};

TEST_F(UserDefaultsTest, AbsentKeysReadAsNothingAndPresenceIsDistinctFromValue) {
    NSUserDefaults d(path());
    EXPECT_TRUE(d.objectForKey("k").isNil());
    EXPECT_EQ(d.integerForKey("k"), 0);
    EXPECT_FALSE(d.boolForKey("k"));
    EXPECT_EQ(d.stringForKey("k"), "");
    EXPECT_TRUE(d.arrayForKey("k").empty());
    EXPECT_FALSE(test_util::file_exists(path())) << "reading writes nothing";
    // boolForKey answers false for an absent key and for a stored NO alike; only objectForKey
    // tells the two apart.
    ASSERT_TRUE(d.setBool(false, "k"));
    EXPECT_FALSE(d.objectForKey("k").isNil()) << "a stored NO is present";
    EXPECT_FALSE(d.boolForKey("k"));
}

TEST_F(UserDefaultsTest, EveryKindOfValueSurvivesAReloadWithItsType) {
    // These keys look like the document's own markers, such as the $data that wraps bytes. They
    // must come back as ordinary keys, including one that already starts with two dollar signs.
    const ValueDictionary nested{{"$data", Value("not data")}, {"$$x", Value(1)}, {"plain", Value(ValueArray{})}};
    struct Row {
        const char* key;
        Value value;
        Value::Type type;
    };
    // Picked for what a JSON round trip tends to lose: UINT64_MAX does not fit a signed integer,
    // 3.0 could return as the integer 3, and empty data could return as nil or as text.
    const Row rows[] = {
        {"bool", Value(true), Value::Type::Bool},
        {"int", Value(-42), Value::Type::Int},
        {"big", Value(UINT64_MAX), Value::Type::UInt},
        {"double", Value(0.1), Value::Type::Double},
        {"whole double", Value(3.0), Value::Type::Double},
        {"text", Value("登录 \"quoted\"\n"), Value::Type::String},
        {"data", Value(std::vector<uint8_t>{0, 255, 10, 13}), Value::Type::Data},
        {"empty data", Value(std::vector<uint8_t>{}), Value::Type::Data},
        {"array", Value(ValueArray{Value(1), Value("x"), Value(std::vector<uint8_t>{1})}), Value::Type::Array},
        {"dollar keys", Value(nested), Value::Type::Dictionary},
    };
    {
        NSUserDefaults d(path());
        for (const auto& r : rows) ASSERT_TRUE(d.setObject(r.value, r.key)) << r.key;
    }
    NSUserDefaults again(path());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        const Value v = again.objectForKey(r.key);
        // Equality alone would not notice a changed kind, since Value(1) == Value(1.0) holds; the
        // type needs its own check.
        EXPECT_EQ(v.type(), r.type);
        EXPECT_EQ(v, r.value);
    }
    EXPECT_EQ(again.dictionaryForKey("dollar keys"), nested);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(again.dataForKey("data"), (std::vector<uint8_t>{0, 255, 10, 13}));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
    NSUserDefaults d(path());
    d.setObject(Value("12"), "text12");
    d.setObject(Value("YES"), "textYES");
    d.setInteger(7, "seven");
    d.setDouble(2.5, "half");
    EXPECT_EQ(d.integerForKey("text12"), 12);
    EXPECT_TRUE(d.boolForKey("textYES"));
    EXPECT_TRUE(d.boolForKey("seven"));
    EXPECT_EQ(d.stringForKey("seven"), "7");
    // The fraction is dropped, not rounded: 2.5 reads as 2.
    EXPECT_EQ(d.integerForKey("half"), 2);
    EXPECT_DOUBLE_EQ(d.doubleForKey("text12"), 12.0);
    EXPECT_TRUE(d.dictionaryForKey("seven").empty());
}

TEST_F(UserDefaultsTest, NilRemovesAndObjectsAreRefused) {
    NSUserDefaults d(path());
    d.setInteger(1, "k");
    // Setting nil is a removal and counts as success, unlike the refused values below, which
    // return false.
    EXPECT_TRUE(d.setObject(Value(), "k"));
    EXPECT_TRUE(d.objectForKey("k").isNil());
    auto object = std::make_shared<NSObject>();
    EXPECT_FALSE(d.setObject(Value(object), "obj"));
    // The refusal has to look inside containers: the array itself could be stored, but its element
    // is a non-retained object.
    EXPECT_FALSE(d.setObject(Value(ValueArray{Value::weak(object)}), "weak"));
    // JSON has no way to write infinity.
    EXPECT_FALSE(d.setDouble(std::numeric_limits<double>::infinity(), "inf"));
    EXPECT_TRUE(d.objectForKey("obj").isNil());
    EXPECT_TRUE(d.synchronize());
    // The reload proves that neither the removed key nor a refused value left a trace in the file.
    NSUserDefaults again(path());
    EXPECT_TRUE(again.dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, DocumentsThatCannotBeReadAreSetAsideAndTheStoreStartsEmpty) {
    // Balanced brackets, so only the depth is wrong. A reader that recursed without a limit could
    // exhaust the stack here instead of reporting a failure.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Covers broken syntax, a root that is not a dictionary, bytes that do not decode, an object
    // and an unknown marker where plain values belong, excessive depth, invalid UTF-8 and an empty
    // file.
    const std::string cases[] = {
        "{not json",
        "[1, 2]",
        "{\"k\": {\"$data\": \"@@@\"}}",
        "{\"k\": {\"$class\": \"X\", \"$fields\": {}}}",
        "{\"k\": {\"$odd\": 1}}",
        "{\"k\": " + deep + "}",
        std::string("\xff\xfe{}", 4),
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        std::filesystem::create_directories(dir_.file("Library/Preferences"));
        ASSERT_TRUE(test_util::write_file(path(), text));
        // Clears the copy from the round before, so the check on .bad below can only be met by
        // this round's load.
        std::filesystem::remove(path() + ".bad");
        NSUserDefaults d(path());
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        // The document is moved, not copied: the original path stays free until the next save.
        EXPECT_FALSE(test_util::file_exists(path()));
        EXPECT_EQ(test_util::read_text(path() + ".bad"), text) << "kept as it was";
        ASSERT_TRUE(d.setInteger(5, "after"));
        // No synchronize call comes between, so the setter itself must have written the file
        // before returning.
        EXPECT_EQ(NSUserDefaults(path()).integerForKey("after"), 5);
    }
}

TEST_F(UserDefaultsTest, TemporariesOfAKilledWriteAreRemovedAtLoad) {
    std::filesystem::create_directories(dir_.file("Library/Preferences"));
    // The temporary name is the document's path, then .tmp. and a suffix. The kill test below
    // searches for the same infix.
    const std::string stale = path() + ".tmp.AbC123";
    ASSERT_TRUE(test_util::write_file(stale, std::string("{\"half\":")));
    NSUserDefaults d(path());
    EXPECT_FALSE(test_util::file_exists(stale));
}

TEST_F(UserDefaultsTest, ConcurrentWritersAllLand) {
    NSUserDefaults d(path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run; d is shared by
        // reference, which holds because every thread is joined before d goes away.
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 25; ++i) d.setInteger(i, "t" + std::to_string(t) + "." + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    NSUserDefaults again(path());
    // 8 threads times 25 distinct keys make 200. Had two writers saved from the same older state,
    // one key would be lost and the count would fall short.
    EXPECT_EQ(again.dictionaryRepresentation().size(), 200u);
    EXPECT_EQ(again.integerForKey("t7.24"), 24);
}

TEST_F(UserDefaultsTest, StandardDefaultsLiveUnderTheHomeFolder) {
    device_facts_set_home_path(dir_.path().c_str());
    NSUserDefaults::resetStandardUserDefaults();
    auto d = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(d->path(), path());
    // Compares the handles, so repeated calls must return the same instance, not just equal
    // contents.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults(), d);
    d->setInteger(3, "x");
    // Forgets the shared instance, so the 3 expected next has to be read back from the file.
    NSUserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->integerForKey("x"), 3);
    NSUserDefaults::resetStandardUserDefaults();
    device_facts_reset();
}

// A record whose parts check each other: any whole document has a consistent one.
ValueDictionary record(int64_t n) {
    // Length and letter both follow from n, so neighbouring records differ in size and content.
    // For n = 2 the payload is 1000 + 15838 = 16838 times 'c', and check is 16838 * 31 + 2 =
    // 521980.
    const std::string payload(1000 + static_cast<size_t>((n * 7919) % 60000), static_cast<char>('a' + n % 26));
    return ValueDictionary{
        {"n", Value(n)}, {"payload", Value(payload)}, {"check", Value(static_cast<int64_t>(payload.size()) * 31 + n)}};
}

// Rebuilds the record from the n found in the value and compares the whole, so a cut payload or
// parts of two different saves cannot pass.
bool consistent(const Value& v) {
    const int64_t n = v.objectForKey("n").integerValue();
    const Value expected(record(n));
    return v == expected;
}

// Each round forks a child that saves in a loop, waits for its first save, kills it after a short
// random delay and loads what is left. The document carries over between rounds, so later children
// start from a file that survived a kill.
TEST_F(UserDefaultsTest, AKillDuringASaveLoopLeavesTheOldOrTheNewWholeDocument) {
    // The fixed seed repeats the delays, though not the exact point at which a kill lands.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> delay_ms(1, 40);
    // Below the first possible n, which is 0 in round 0, so the strict comparison holds there too.
    int64_t last_seen = -1;
    int killed_mid_write = 0;
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on every path, so it never runs the fixture's
        // destructors, which would remove the directory the parent is still using, nor the rest of
        // the test program.
        if (pid == 0) {
            ::close(ready[0]);
            NSUserDefaults d(path());
            const auto start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < 1000000; ++i) {
                // Numbers rise across rounds: round 3 starts at 3000000, and i stays below
                // 1000000, so round 2 cannot reach that.
                d.setObject(Value(record(round * 1000000 + i)), "record");
                d.setInteger(round, "round");
                // Sent once, after the first record and round number are saved, so the parent
                // never kills a child that has stored nothing.
                if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(3);
                // Bounds the child's life if the parent gives up early and never kills it.
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        // The parent has closed its own write end, so a child that dies before signalling makes
        // this read return 0 instead of blocking forever.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Once the child is reaped it can write no more, so the directory stays still for the
        // checks below.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was still saving when killed";

        // Must run before the store is opened, because loading removes these leftovers.
        for (const auto& e : std::filesystem::directory_iterator(dir_.file("Library/Preferences"))) {
            if (e.path().filename().string().find(".tmp.") != std::string::npos) ++killed_mid_write;
        }
        NSUserDefaults loaded(path());
        // A .bad file would mean the loader met a document it could not read, which is just what
        // an atomic save must prevent.
        EXPECT_FALSE(test_util::file_exists(path() + ".bad")) << "round " << round;
        const Value rec = loaded.objectForKey("record");
        ASSERT_FALSE(rec.isNil()) << "round " << round;
        EXPECT_TRUE(consistent(rec)) << "round " << round;
        const int64_t n = rec.objectForKey("n").integerValue();
        EXPECT_GT(n, last_seen) << "each round saved at least its first record";
        last_seen = n;
        const int64_t saved_round = loaded.integerForKey("round");
        EXPECT_TRUE(saved_round == round || (saved_round == round - 1 && n == round * 1000000))
            << "round " << round << " saw " << saved_round;
    }
    // Reported, not asserted: timing decides how many kills land while a temporary file exists,
    // and zero is a valid outcome.
    RecordProperty("killed_mid_write", killed_mid_write);
}

}  // namespace
