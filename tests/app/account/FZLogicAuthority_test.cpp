// Member rights: the offline-space answers from the membership flags and
// the used space, and the per-user speed-up choice set after a login.
#include "account/FZLogicAuthority.h"

#include <gtest/gtest.h>

#include "account_test_support.h"
#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/FZUserData.h"

namespace {

using account_test::AccountTest;

class FZLogicAuthorityTest : public AccountTest {};

TEST_F(FZLogicAuthorityTest, OfflineSpaceAnswers) {
    struct Case {
        bool vip;
        uint64_t userId, used;
        bool mayCreate, mayUse;
    };
    // The free limit is inclusive: a non-member with exactly 8 GiB used may still create, and one
    // byte more refuses creation but not use. User id 0 refuses use even with nothing stored. The
    // last row shows that membership overrides both rules, with no user id and the largest
    // possible used space.
    const Case cases[] = {
        {false, 42, FZOstrelFreeSpaceLimit, true, true},
        {false, 42, FZOstrelFreeSpaceLimit + 1, false, true},
        {false, 0, 0, true, false},
        {true, 0, UINT64_MAX, true, true},
    };
    FZLogicAuthority rights;
    // One rights object serves every row while the shared data objects change under it, so its
    // answers must follow their current values.
    for (const Case& c : cases) {
        auto user = qe_globalClassObject<FZUserData>();
        user->bVip = c.vip;
        user->ullUserId = c.userId;
        qe_globalClassObject<FZOstrelData>()->ullOstrelUsedSpace = c.used;
        EXPECT_EQ(rights.ostrelRenewalAndCreatLimit(), c.mayCreate) << c.vip << " " << c.used;
        EXPECT_EQ(rights.ostrelAuthority(), c.mayUse) << c.vip << " " << c.userId;
        EXPECT_FALSE(rights.ostrelVodPlayLimit());
        EXPECT_FALSE(rights.ostrelSpeedUpLimit());
    }
    EXPECT_EQ(FZOstrelFreeSpaceLimit, 8ull * 1024 * 1024 * 1024);
}

TEST_F(FZLogicAuthorityTest, SpeedUpChoicePerUserWithOneEventEach) {
    FZLogicAuthority rights;
    auto app = qe_globalClassObject<FZAppData>();
    auto user = qe_globalClassObject<FZUserData>();
    // no dictionary yet: on
    user->ullUserId = 42;
    // Starts from off, so the true below can come only from the call.
    app->bOstrelSpeedUp = false;
    rights.setLoginResponseOstrelSpeedUpAuthority();
    EXPECT_TRUE(app->bOstrelSpeedUp);

    // The keys are user ids in decimal text. User 99 has no entry and so gets the default, on.
    NSUserDefaults::standardUserDefaults()->setObject(Value(ValueDictionary{{"42", Value(false)}, {"7", Value(true)}}),
                                                      FZOstrelSpeedUpKey);
    const struct {
        uint64_t user;
        bool speedUp;
        int choice;
    } cases[] = {{42, false, 1}, {7, true, 0}, {99, true, 0}};
    for (const auto& c : cases) {
        user->ullUserId = c.user;
        rights.setLoginResponseOstrelSpeedUpAuthority();
        EXPECT_EQ(app->bOstrelSpeedUp, c.speedUp) << c.user;
        // The reported choice is inverted: 1 for off, 0 for on.
        EXPECT_EQ(report->events.back().choice, c.choice) << c.user;
        EXPECT_EQ(report->events.back().result, -1);
    }
    // One event from the call before the dictionary existed and three from the rows.
    EXPECT_EQ(report->numbers(), (std::vector<int64_t>{37, 37, 37, 37}));
}

}  // namespace
