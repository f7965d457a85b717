// The privacy password's storage: its fixed text form, the secure-store
// item, the statistics of every operation, and the move of an earlier
// version's clear user default.
#include "account/FZLogicPrivPassword.h"

#include <gtest/gtest.h>

#include "account_test_support.h"

namespace {

using account_test::AccountTest;

class FZLogicPrivPasswordTest : public AccountTest {
  protected:
    // Reads the secure store directly, without going through the logic under test. A missing item
    // gives nullopt, so it cannot be mistaken for a stored empty text.
    std::optional<std::string> item() const {
        auto bytes = SecureStore::defaultStore()->copyItem(FZPrivatePassWordKey);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    // Returns the promoter of every reported event in the order of the operations, and fails the
    // test if an event other than 36 turns up.
    std::vector<int> promoters() const {
        std::vector<int> out;
        for (const auto& e : report->events) {
            EXPECT_EQ(e.event, 36);
            out.push_back(e.promoter);
        }
        return out;
    }
};

TEST_F(FZLogicPrivPasswordTest, TextFormIsThePlatformsArrayDescription) {
    EXPECT_EQ(FZLogicPrivPassword::textFormOfDigits({1, 2, 3, 4}), "(\n    1,\n    2,\n    3,\n    4\n)");
    EXPECT_EQ(FZLogicPrivPassword::textFormOfDigits({0, 0, 0, 0}), "(\n    0,\n    0,\n    0,\n    0\n)");
}

TEST_F(FZLogicPrivPasswordTest, SaveCheckClearWithStatistics) {
    FZLogicPrivPassword logic;
    const std::string right = FZLogicPrivPassword::textFormOfDigits({1, 2, 3, 4});
    const std::string wrong = FZLogicPrivPassword::textFormOfDigits({4, 3, 2, 1});
    EXPECT_FALSE(logic.existPassWord());
    EXPECT_FALSE(logic.checkPassWord(right)) << "nothing stored";
    logic.savePassWord(right);
    EXPECT_TRUE(logic.existPassWord());
    EXPECT_EQ(item(), right);
    EXPECT_TRUE(logic.checkPassWord(right));
    EXPECT_FALSE(logic.checkPassWord(wrong));
    logic.savePassWord(wrong);
    EXPECT_TRUE(logic.checkPassWord(wrong)) << "replaced";
    logic.clearPassWord();
    EXPECT_FALSE(logic.existPassWord());
    logic.clearPassWord();  // nothing stored: no harm
    // In order: the check with nothing stored gives 4, the save 1, the right password 3, the wrong
    // one 4, the second save 1, its check 3, and the two clears 2 each. A clear counts even when
    // nothing is stored, while existPassWord adds no event.
    EXPECT_EQ(promoters(), (std::vector<int>{4, 1, 3, 4, 1, 3, 2, 2}));
    auto defaults = NSUserDefaults::standardUserDefaults();
    EXPECT_TRUE(defaults->objectForKey(FZPrivatePassWordKey).isNil());
    // Written out first, so that the file read next reflects the current defaults.
    defaults->synchronize();
    EXPECT_EQ(test_util::read_text(defaults->path()).find("    1,"), std::string::npos);
}

TEST_F(FZLogicPrivPasswordTest, LegacyDefaultMovesIntoTheSecureStoreOnce) {
    const std::string legacy = FZLogicPrivPassword::textFormOfDigits({5, 6, 7, 8});
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The old clear copy lies under the same key that item() reads from the secure store.
    defaults->setObject(Value(legacy), FZPrivatePassWordKey);
    FZLogicPrivPassword logic;
    EXPECT_TRUE(logic.existPassWord());
    EXPECT_TRUE(defaults->objectForKey(FZPrivatePassWordKey).isNil());
    EXPECT_EQ(item(), legacy);
    EXPECT_TRUE(logic.checkPassWord(FZLogicPrivPassword::textFormOfDigits({5, 6, 7, 8})));

    // a store that already holds a password keeps it; the clear copy still goes
    defaults->setObject(Value(FZLogicPrivPassword::textFormOfDigits({9, 9, 9, 9})), FZPrivatePassWordKey);
    // This default was planted after logic was built and had already moved one, so the clean-up
    // has to work on a later call too, not just once per object.
    EXPECT_TRUE(logic.existPassWord());
    EXPECT_EQ(item(), legacy);
    EXPECT_TRUE(defaults->objectForKey(FZPrivatePassWordKey).isNil());
}

}  // namespace
