// The secure store: items by account name in a file only the user can read,
// kept across reloads, never logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/device_facts.h"
#include "platform/log.h"
#include "platform/secure_store.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A failed stat gives 07777, which the 0777 mask on the other branch can never produce, so a
// missing file fails a comparison with 0600 or 0700 instead of passing by accident.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

// Matches the callback type that log_set_sink takes. The user pointer is the fixture's lines_, and
// module and message are copied into one owned string, so nothing depends on how long the logger
// keeps them.
void collect(int32_t, const char* module, const char* message, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(module) + " " + message);
}

// Captures everything logged at debug level during a test and searches it at the end. A secret
// takes part in this check only if it contains the marker s3cr3t, so new tests should build theirs
// around it.
class SecureStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_set_level(LOG_LEVEL_DEBUG);
        log_set_sink(collect, &lines_);
    }
    // The sink is detached before lines_ is searched, so nothing can be appended during the loop
    // or after the fixture is gone.
    void TearDown() override {
        log_set_sink(nullptr, nullptr);
        log_set_level(LOG_LEVEL_OFF);
        for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
    test_util::TempDir dir_{"secure_test"};
    std::string path() const { return dir_.file("Library/Keychains/secure_store.json"); }
    std::vector<std::string> lines_;
};

TEST_F(SecureStoreTest, ItemsSurviveAReloadInAFileOnlyTheUserCanRead) {
    {
        // The inner scope destroys this store before the file is examined, so the values read
        // further down can only come from disk.
        SecureStore s(path());
        EXPECT_FALSE(s.hasItem("autoLoginPassword"));
        ASSERT_TRUE(s.setItem("autoLoginPassword", bytes("s3cr3t-密码")));
        ASSERT_TRUE(s.setItem("privatePassWord", bytes("(1,2,3,4)")));
        // A second set under the same name replaces the first value; the reload expects s3cr3t2.
        ASSERT_TRUE(s.setItem("privatePassWord", bytes("s3cr3t2")));
    }
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(dir_.file("Library/Keychains")), 0700u);
    SecureStore s(path());
    EXPECT_EQ(s.copyItem("autoLoginPassword"), bytes("s3cr3t-密码"));
    EXPECT_EQ(s.copyItem("privatePassWord"), bytes("s3cr3t2"));
    EXPECT_FALSE(s.copyItem("missing").has_value());
    EXPECT_TRUE(s.deleteItem("privatePassWord"));
    EXPECT_TRUE(s.deleteItem("privatePassWord")) << "already gone";
    // A fresh store reads the file again, which shows that the deletion reached the disk and left
    // the other item in place.
    EXPECT_FALSE(SecureStore(path()).hasItem("privatePassWord"));
    EXPECT_TRUE(SecureStore(path()).hasItem("autoLoginPassword"));
    EXPECT_EQ(test_util::read_text(path()).find("s3cr3t"), std::string::npos) << "not kept as plain text";
}

TEST_F(SecureStoreTest, AnEmptySecretIsStillAnItem) {
    SecureStore s(path());
    ASSERT_TRUE(s.setItem("k", {}));
    // copyItem returns an optional. An empty optional never equals a vector, so this fails if an
    // empty secret is confused with a missing one.
    EXPECT_EQ(SecureStore(path()).copyItem("k"), std::vector<uint8_t>());
}

TEST_F(SecureStoreTest, AStoreThatCannotBeReadIsSetAsideWithItsMode) {
    // The first text is broken JSON. The others parse but have the wrong shape: a number for an
    // item, an item text that is refused, an array as root, and no items key.
    const char* cases[] = {"{", "{\"items\": {\"a\": 5}}", "{\"items\": {\"a\": \"%%%\"}}", "[]", "{\"other\": 1}"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::filesystem::create_directories(dir_.file("Library/Keychains"));
        ASSERT_TRUE(test_util::write_file(path(), std::string(text)));
        ::chmod(path().c_str(), 0600);
        SecureStore s(path());
        EXPECT_FALSE(s.hasItem("a"));
        // Each round reuses the same .bad path, so the copy set aside must replace the one left by
        // the round before.
        EXPECT_EQ(test_util::read_text(path() + ".bad"), text);
        EXPECT_EQ(mode_of(path() + ".bad"), 0600u);
        ASSERT_TRUE(s.setItem("a", bytes("s3cr3t")));
        EXPECT_TRUE(SecureStore(path()).hasItem("a"));
    }
}

TEST_F(SecureStoreTest, AStoreOthersCouldReadIsTightened) {
    {
        SecureStore s(path());
        ASSERT_TRUE(s.setItem("a", bytes("s3cr3t")));
    }
    ::chmod(path().c_str(), 0644);
    // Nothing is written through this store, so opening and reading it must be enough to bring
    // 0644 back to 0600.
    SecureStore s(path());
    EXPECT_TRUE(s.hasItem("a"));
    EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(SecureStoreTest, TheDefaultStoreLivesUnderTheHomeFolder) {
    device_facts_set_home_path(dir_.path().c_str());
    // Drops any default store made earlier, so the next call builds one from the home path just
    // set. The reset at the end does the same for later tests, which must not inherit a store in
    // this temporary folder.
    SecureStore::resetDefaultStore();
    EXPECT_EQ(SecureStore::defaultStore()->path(), path());
    SecureStore::resetDefaultStore();
    device_facts_reset();
}

}  // namespace
