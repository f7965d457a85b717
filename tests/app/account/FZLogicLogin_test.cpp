// The login logic against the fake engine (callbacks from its own thread)
// and the account-service fake: the three stages of a login with one
// "rspLogin:" per attempt, failures, a second login while one runs, the
// offline-space figures, the session events, the partner address, the
// stored credentials and the sign-out.
#include "account/FZLogicLogin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicPrivPassword.h"
#include "account_test_support.h"
#include "core/FZAppData.h"
#include "core/FZCaddraData.h"
#include "core/FZDeviceData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelData.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/QECommonKits_FZ.h"

namespace {

using account_test::AccountTest;

const char* const kPassword = "Pw-s3cret!";

// Plays both far ends of a login. The engine fake answers calls at once, but its events come when
// a test fires them, so each test decides how far a login gets: reqLogin, then the member event,
// then the offline-space result.
class FZLogicLoginTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        // The session here must equal the one in the member record below, because the storage
        // query is checked against it. The password is handed over so that the fake can tell if it
        // turns up in a request.
        startAccountFake(
            {{"session", "S-42"},
             {"secrets", {kPassword}},
             {"replies", {{"/userInfo/getUserStorage", {{"body", R"({"rtn":0,"data":{"_cookie":"V9"}})"}}}}}});
        login = centre->loginLogic;
        observe({kFZNotificationRspLogin, kFZNotificationLoginStateChange, kFZNotificationLogoutSuccess,
                 kFZNotificationOstrelSpaceChanged, kFZNotificationGetUserPictureSuccess});
        OZR_MEMBER_INFO& info = engine.memberInfo;
        info._is_vip = 1;
        info._userid = 42;
        std::strcpy(info._username, "alice");
        std::strcpy(info._nickname, "Al");
        std::strcpy(info._session_id, "S-42");
        // The lengths are set by hand and must match the strings: 4 for "S-42" and 2 for "JK".
        // Change them together.
        info._session_id_len = 4;
        std::strcpy(info._jumpkey, "JK");
        info._jumpkey_len = 2;
        info._vip_rank = 3;
        std::strcpy(info._expire_date, "20271231");
        // Sixteen characters, the length that a login leaves alone. A shorter id would be replaced
        // by the user id during sign-in.
        qe_globalClassObject<FZDeviceData>()->strPeerId = "0123456789ABCDEF";
    }
    // The engine's member event, from its thread, then the hop to main.
    void memberEvent(int32_t event, int32_t code) {
        // A fatal assertion in a helper leaves just the helper, so the calling test goes on after
        // a failure here. Running the loop until idle lets the handler finish before the caller
        // checks anything.
        ASSERT_TRUE(engine.fireMemberEvent(event, code));
        RunLoop::main().runUntilIdle();
    }
    // Gives the engine's answer on the offline space. The login logic stores used space as total
    // minus available, so 30 of 100 becomes 70 used.
    void ostrelResult(int32_t result, uint64_t available, uint64_t total) {
        OZR_OSTREL_LOGIN_RESULT r{};
        r.result = result;
        r.available_space = available;
        r.total_space = total;
        ASSERT_TRUE(engine.fireOstrelLogin(r));
        RunLoop::main().runUntilIdle();
    }
    // A whole own-account login that the engine accepts.
    void signIn(const std::string& name = "alice") {
        // The argument is an array in fixed order, name then password. The three steps must stay
        // in this order, since the offline login starts only after the member event has been
        // handled.
        login->reqLogin(Value(ValueArray{Value(name), Value(kPassword)}));
        memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
        ostrelResult(0, 30, 100);
    }
    static std::shared_ptr<FZUserData> user() { return qe_globalClassObject<FZUserData>(); }
    // Returns nullopt when the store holds no item, which keeps "nothing stored" apart from a
    // stored empty password.
    std::optional<std::string> storedPassword() const {
        auto bytes = SecureStore::defaultStore()->copyItem(FZAutoLoginPasswordKey);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    std::shared_ptr<FZLogicLogin> login;
};

TEST_F(FZLogicLoginTest, SignsInInThreeStagesWithOneReply) {
    login->reqLogin(Value(ValueArray{Value("alice"), Value(kPassword)}));
    // The callback is registered before the login call, so an event that the engine fires right
    // after accepting the login finds a receiver.
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"ozr_member_set_callback", "ozr_member_login(alice)"}));
    memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
    EXPECT_TRUE(named(kFZNotificationRspLogin).empty()) << "not before the offline space answered";
    ASSERT_EQ(engine.callCount("ozr_ostrel_login"), 1u);
    // The second stage takes its values from the engine's member record, not from what the user
    // typed: id 42, session "S-42", jump key "JK" and rank 3, which is passed as the level.
    EXPECT_EQ(engine.ostrelLogin.userId, 42u);
    EXPECT_TRUE(engine.ostrelLogin.hasUserName);
    EXPECT_FALSE(engine.ostrelLogin.hasNewUserNumber);
    EXPECT_EQ(engine.ostrelLogin.userName, "alice");
    EXPECT_EQ(engine.ostrelLogin.sessionId, "S-42");
    EXPECT_EQ(engine.ostrelLogin.jumpKey, "JK");
    EXPECT_EQ(engine.ostrelLogin.vipLevel, 3u);

    // This answer ends the third stage. Only now may the reply go out, and its nil parameter
    // stands for success.
    ostrelResult(0, 30, 100);
    const auto replies = named(kFZNotificationRspLogin);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].parameter.isNil());
    EXPECT_EQ(named(kFZNotificationOstrelSpaceChanged).size(), 1u);
    EXPECT_EQ(user()->enumLoginState, 1);
    EXPECT_EQ(user()->ullUserId, 42u);
    EXPECT_EQ(user()->strNickname, "Al");
    EXPECT_EQ(user()->strSessionid, "S-42");
    EXPECT_EQ(user()->strVipExpireDate, "20271231");
    EXPECT_TRUE(user()->bVip);
    EXPECT_EQ(user()->usVipRank, 3);
    EXPECT_EQ(qe_globalClassObject<FZOstrelData>()->ullOstrelTotalSpace, 100u);
    EXPECT_EQ(qe_globalClassObject<FZOstrelData>()->ullOstrelUsedSpace, 70u);

    // credentials: the name in the defaults, the password only in the secure store
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The name is kept in base64, which is an encoding and hides nothing. The password must not be
    // in the defaults in any form, so its key has to be absent.
    EXPECT_EQ(defaults->stringForKey(FZAutoLoginUsernameKey), QECommonKits_FZ::base64Encode({'a', 'l', 'i', 'c', 'e'}));
    EXPECT_TRUE(defaults->objectForKey(FZAutoLoginPasswordKey).isNil());
    EXPECT_EQ(storedPassword(), kPassword);
    EXPECT_EQ(defaults->stringForKey(FZLastUserIdForReportKey), "42");
    // Writes the defaults to disk first, as the next check reads the file itself and would
    // otherwise search old content.
    defaults->synchronize();
    EXPECT_EQ(test_util::read_text(defaults->path()).find(kPassword), std::string::npos);

    // statistics: login, speed-up, 3G protection, task number, name filter
    EXPECT_EQ(report->numbers(), (std::vector<int64_t>{4, 37, 38, 46, 45}));
    // The login event carries the login type, which is 0 for an own account.
    EXPECT_EQ(report->events[0].promoter, 0);

    // the storage query went out with the member's session and filled the drive id
    ASSERT_TRUE(waitForRequests(1));
    // The request reaching the fake does not mean that its reply has been handled, so a second
    // wait is needed for the "V9" of the canned body to arrive in the user data.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return user()->strVumboId == "V9"; }, 60));
    const nlohmann::json r = accountRequests()[0];
    EXPECT_EQ(r["path"], "/userInfo/getUserStorage");
    EXPECT_EQ(r["query"]["userid"], "42");
    EXPECT_TRUE(r["cookie_ok"].get<bool>());
    EXPECT_FALSE(r["secret_in_line"].get<bool>());
}

TEST_F(FZLogicLoginTest, FailuresEndTheAttemptWithOneReply) {
    struct Case {
        const char* what;
        const char* refuse;  // an entry point that answers status, or nullptr
        int32_t status;
        int32_t failEvent;  // a member event 1 with this code, when no entry point refuses
        int64_t code;
        bool engineLoginCalled;
    };
    // The rows fail at successive points. A refused callback stops the attempt before the login
    // call, and a refused login returns its status directly. In the last row the engine accepts
    // the login and reports success, but reading the member record gives -106, and the attempt
    // still ends as a failure.
    const Case cases[] = {
        {"engine reports failure", nullptr, 0, -103, -103, true},
        {"callback refused", "ozr_member_set_callback", -1, 0, -1, false},
        {"login refused", "ozr_member_login", 1624, 0, 1624, true},
        {"member record unreadable", "ozr_member_get_info", -106, 0, -106, true},
    };
    for (const Case& c : cases) {
        // Notifications and user fields outlive a row. Without this reset the count of one reply
        // would include earlier rows.
        seen.clear();
        user()->strUsername.clear();
        user()->strPassword.clear();
        // The engine's call log grows over the whole test, so each row compares the count with its
        // own starting point.
        const size_t loginsBefore = engine.callCount("ozr_member_login");
        if (c.refuse != nullptr) engine.setStatus(c.refuse, c.status);
        login->reqLogin(Value(ValueArray{Value("alice"), Value(kPassword)}));
        if (c.failEvent != 0) memberEvent(OZR_LOGIN_FAILED_EVENT, c.failEvent);
        // The row is picked by its text. Renaming it in the table without changing this line would
        // leave the attempt waiting, with no reply.
        if (std::string(c.what) == "member record unreadable") memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
        // The refused rows fire no event and so have not run the loop yet. This handles whatever
        // they queued on the main thread.
        RunLoop::main().runUntilIdle();
        const auto replies = named(kFZNotificationRspLogin);
        ASSERT_EQ(replies.size(), 1u) << c.what;
        ASSERT_NE(replies[0].error(), nullptr) << c.what;
        EXPECT_EQ(replies[0].error()->domain(), FZOzrErrorDomain) << c.what;
        EXPECT_EQ(replies[0].error()->code(), c.code) << c.what;
        EXPECT_EQ(replies[0].error()->localizedDescription(), fz_login_error_text(static_cast<int32_t>(c.code)));
        EXPECT_EQ(engine.callCount("ozr_member_login") - loginsBefore, c.engineLoginCalled ? 1u : 0u) << c.what;
        EXPECT_EQ(user()->enumLoginState, 0) << c.what;
        EXPECT_TRUE(user()->strUsername.empty()) << c.what;
        EXPECT_TRUE(user()->strPassword.empty()) << c.what;
        EXPECT_FALSE(storedPassword().has_value()) << c.what;
        EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey(FZAutoLoginUsernameKey).isNil());
        // A status stays set until it is changed. Left at -1, the callback refusal would also stop
        // the next row before its login call, and 1624 would never be seen.
        if (c.refuse != nullptr) engine.setStatus(c.refuse, 0);
    }
}

TEST_F(FZLogicLoginTest, ArgumentsMissingPostMinusOneWithoutTheEngine) {
    // Nil, too few entries, an empty name and an empty password are treated alike. No loop is run
    // after the call, so the reply has to be posted before reqLogin returns.
    const Value cases[] = {Value(), Value(ValueArray{Value("alice")}), Value(ValueArray{Value(""), Value("p")}),
                           Value(ValueArray{Value("alice"), Value("")})};
    for (const Value& args : cases) {
        seen.clear();
        login->reqLogin(args);
        const auto replies = named(kFZNotificationRspLogin);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].error()->domain(), FZLogicErrorDomain);
        EXPECT_EQ(replies[0].error()->code(), -1);
        EXPECT_EQ(replies[0].error()->localizedDescription(), "参数太少");
    }
    // Not even the callback may be registered for such arguments.
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(FZLogicLoginTest, SecondLoginWhileOneRunsIsRefusedOnceAndTheFirstCompletes) {
    login->reqLogin(Value(ValueArray{Value("alice"), Value(kPassword)}));
    // Set after the first login was accepted, so that it hits the second call alone.
    engine.setStatus("ozr_member_login", -106);
    login->reqLogin(Value(ValueArray{Value("bob"), Value("other")}));
    auto replies = named(kFZNotificationRspLogin);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error()->code(), -106);
    // A failed attempt normally clears the name and password. Here that would wipe the data of the
    // login still under way, so the refusal has to leave them.
    EXPECT_EQ(user()->strUsername, "alice") << "the running login keeps its member";

    memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
    ostrelResult(0, 30, 100);
    replies = named(kFZNotificationRspLogin);
    // The list is not cleared in between: entry 0 is bob's refusal and entry 1 is alice's success.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[1].parameter.isNil());
    EXPECT_EQ(storedPassword(), kPassword);
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->stringForKey(FZAutoLoginUsernameKey),
              QECommonKits_FZ::base64Encode({'a', 'l', 'i', 'c', 'e'}));
    // a stray event after the end changes nothing
    memberEvent(OZR_LOGIN_FAILED_EVENT, -103);
    EXPECT_EQ(named(kFZNotificationRspLogin).size(), 2u);
    EXPECT_EQ(user()->enumLoginState, 1);
}

TEST_F(FZLogicLoginTest, OfflineSpaceOutcomes) {
    struct Case {
        const char* what;
        int32_t loginStatus;  // of ozr_ostrel_login
        int32_t result;
        uint64_t available, total;
        uint64_t totalAfter, usedAfter;
        size_t spaceNotices;
    };
    // Total 5 and used 7 are set before each login, so these numbers afterwards mean "not
    // touched". With 150 available of 100, the unsigned subtraction would wrap to a huge value, so
    // the total is taken, used stays 7 and the notice is still posted. A non-zero result or a
    // failed call changes neither figure and posts no notice.
    const Case cases[] = {
        {"normal", 0, 0, 30, 100, 100, 70, 1},
        {"available above total", 0, 0, 150, 100, 100, 7, 1},
        {"result not 0", 0, 9, 30, 100, 5, 7, 0},
        {"login call fails", 5, 0, 0, 0, 5, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        // Ends the session left by the previous row. It posts a notification of its own, hence the
        // second clearing.
        login->reqLogout();
        seen.clear();
        auto ostrel = qe_globalClassObject<FZOstrelData>();
        // Must follow the logout, which sets both figures to zero.
        ostrel->ullOstrelTotalSpace = 5;
        ostrel->ullOstrelUsedSpace = 7;
        engine.setStatus("ozr_ostrel_login", c.loginStatus);
        login->reqLogin(Value(ValueArray{Value("alice"), Value(kPassword)}));
        memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
        // After a failed call there is no result to wait for, so the login has to complete without
        // one.
        if (c.loginStatus == 0) ostrelResult(c.result, c.available, c.total);
        const auto replies = named(kFZNotificationRspLogin);
        ASSERT_EQ(replies.size(), 1u);
        // Trouble with the offline space does not fail the login: the member is signed in and the
        // reply reports success in every row.
        EXPECT_TRUE(replies[0].parameter.isNil());
        EXPECT_EQ(user()->enumLoginState, 1);
        EXPECT_EQ(ostrel->ullOstrelTotalSpace, c.totalAfter);
        EXPECT_EQ(ostrel->ullOstrelUsedSpace, c.usedAfter);
        EXPECT_EQ(named(kFZNotificationOstrelSpaceChanged).size(), c.spaceNotices);
    }
}

TEST_F(FZLogicLoginTest, SessionEventsAndPicture) {
    signIn();
    struct Case {
        int32_t event;
        int64_t code;
        const char* description;
        int state;
    };
    // The error code is the new login state, 2 or 3, and not the -107 that comes with the event.
    // The description is the event's name.
    const Case cases[] = {{OZR_KICK_OUT_EVENT, 2, "OZR_KICK_OUT_EVENT", 2},
                          {OZR_NEED_RELOGIN_EVENT, 3, "OZR_NEED_RELOGIN_EVENT", 3}};
    for (const Case& c : cases) {
        seen.clear();
        // The previous row leaves the state at 2, so each row starts from signed in again.
        user()->enumLoginState = 1;
        memberEvent(c.event, -107);
        const auto changes = named(kFZNotificationLoginStateChange);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].error()->domain(), FZOzrErrorDomain);
        EXPECT_EQ(changes[0].error()->code(), c.code);
        EXPECT_EQ(changes[0].error()->localizedDescription(), c.description);
        EXPECT_EQ(user()->enumLoginState, c.state);
        EXPECT_TRUE(named(kFZNotificationRspLogin).empty());
    }
    seen.clear();
    // The event alone is not enough. Without a picture path nothing is posted, and the same event
    // succeeds once the engine has one.
    memberEvent(OZR_USER_PICTURE_EVENT, 0);
    EXPECT_TRUE(named(kFZNotificationGetUserPictureSuccess).empty()) << "no path yet";
    engine.picturePath = "/tmp/face.jpg";
    memberEvent(OZR_USER_PICTURE_EVENT, 0);
    EXPECT_EQ(named(kFZNotificationGetUserPictureSuccess).size(), 1u);
    EXPECT_EQ(user()->strUserFacePath, "/tmp/face.jpg");
}

TEST_F(FZLogicLoginTest, PeerIdOfSixteenIsKeptAShorterOneBecomesTheUserId) {
    const struct {
        const char* peer;
        // Ten characters and none at all both give "42", the signed-in user's id as text.
        const char* after;
    } cases[] = {{"0123456789ABCDEF", "0123456789ABCDEF"}, {"0123456789", "42"}, {"", "42"}};
    for (const auto& c : cases) {
        login->reqLogout();
        qe_globalClassObject<FZDeviceData>()->strPeerId = c.peer;
        signIn();
        EXPECT_EQ(qe_globalClassObject<FZDeviceData>()->strPeerId, c.after) << c.peer;
    }
}

TEST_F(FZLogicLoginTest, PartnerAddressTable) {
    // The table keeps a pointer into this string, so it must be declared before the rows and stay
    // unchanged. At 128 characters it is the longest session accepted; one row adds a single
    // character to be refused.
    const std::string sid128(128, 's');
    struct Case {
        const char* what;
        std::string address;
        bool accepted;
        const char* session;
        uint64_t userId;
        const char* name;
    };
    // The query is split at "&" and "=" before percent-decoding. So "a%26session_id%3DQ" remains
    // one value of "next", while "%2B" becomes a plus sign in the accepted session. Keys match
    // whole, so "my_session_id" does not count. The user id must be all digits, above 0 and below
    // 2^64; 18446744073709551616 is the first number too large. A missing name is allowed and
    // gives an empty one.
    const Case cases[] = {
        {"good", "http://portal/cb?session_id=AB%2BC&userid=42&username=%E5%B0%8F%20li", true, "AB+C", 42, "小 li"},
        {"keys in any order", "x?username=bo&userid=7&session_id=Q", true, "Q", 7, "bo"},
        {"longest session", "x?session_id=" + sid128 + "&userid=5", true, sid128.c_str(), 5, ""},
        {"userid missing", "x?session_id=Q&username=bo", false, "", 0, ""},
        {"session id only inside another value", "x?next=a%26session_id%3DQ&ref=session_id=Q&userid=7", false, "", 0,
         ""},
        {"key as a suffix", "x?my_session_id=Q&xuserid=7&userid=7", false, "", 0, ""},
        {"session too long", "x?session_id=" + sid128 + "s&userid=5", false, "", 0, ""},
        {"session with NUL", "x?session_id=a%00b&userid=5", false, "", 0, ""},
        {"user id not decimal", "x?session_id=Q&userid=42abc", false, "", 0, ""},
        {"user id negative", "x?session_id=Q&userid=-1", false, "", 0, ""},
        {"user id zero", "x?session_id=Q&userid=0", false, "", 0, ""},
        {"user id beyond 64 bits", "x?session_id=Q&userid=18446744073709551616", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = FZLogicLogin::parsePartnerAddress(c.address);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.what;
        // Refused addresses give no fields to compare, so the last three columns of those rows are
        // unused.
        if (!parsed) continue;
        EXPECT_EQ(parsed->sessionId, c.session) << c.what;
        EXPECT_EQ(parsed->userId, c.userId) << c.what;
        EXPECT_EQ(parsed->userName, c.name) << c.what;
    }
}

TEST_F(FZLogicLoginTest, PartnerLoginSignsInWithTheDecodedNameAndStoresNoCredentials) {
    // a refused address: -1, nothing of the engine
    login->setILoginType(2);
    // The address has no userid, so parsing fails before the engine is involved.
    login->requestSessionLogin("http://portal.invalid/cb?session_id=Q&username=bo");
    auto replies = named(kFZNotificationRspLogin);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error()->domain(), FZOzrErrorDomain);
    EXPECT_EQ(replies[0].error()->code(), -1);
    EXPECT_EQ(replies[0].error()->localizedDescription(), "");
    EXPECT_TRUE(engine.calls().empty());
    // The attempt is reported although it was refused.
    EXPECT_EQ(report->events.back().event, 4);
    EXPECT_EQ(report->events.back().promoter, 2) << "the login type";

    // a password login, then sign-out, then a partner login
    signIn();
    // Makes sure there were credentials to remove. Logout clears them, so finding none at the end
    // shows that the partner login did not write new ones.
    ASSERT_TRUE(storedPassword().has_value());
    login->reqLogout();
    seen.clear();
    login->requestSessionLogin("http://portal.invalid/cb?session_id=S-42&userid=42&username=%E5%B0%8F%E6%98%8E");
    EXPECT_EQ(engine.calls().back(), "ozr_member_session_login(S-42,42)");
    memberEvent(OZR_LOGIN_SUCCESS_EVENT, 0);
    ostrelResult(0, 1, 2);
    replies = named(kFZNotificationRspLogin);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].parameter.isNil());
    // The name comes from the address. The engine's record still says "alice" and must not replace
    // it.
    EXPECT_EQ(user()->strUsername, "小明");
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey(FZAutoLoginUsernameKey).isNil());
}

TEST_F(FZLogicLoginTest, LogoutClearsEveryListFigureAndSecret) {
    signIn();
    // Waits for the storage reply, so that the drive id really holds something when logout has to
    // clear it.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return user()->strVumboId == "V9"; }, 60));
    auto caddra = qe_globalClassObject<FZCaddraData>();
    auto local = qe_globalClassObject<FZLocalData>();
    auto ostrel = qe_globalClassObject<FZOstrelData>();
    auto vod = qe_globalClassObject<FZVodData>();
    // Null entries are enough, because only the emptiness of the lists is checked afterwards.
    caddra->marCaddraList.push_back(nullptr);
    caddra->marFailedList.push_back(nullptr);
    caddra->ullCloudTotalSpace = caddra->ullCloudUsedSpace = 9;
    local->marTaskList.push_back(nullptr);
    local->marRunningTaskIndexList.push_back(0);
    ostrel->marOstrelList.push_back(nullptr);
    ostrel->marSubFileList.push_back(nullptr);
    ostrel->marNormalOstrelList.push_back(nullptr);
    ostrel->marOverdueOstrelList.push_back(nullptr);
    vod->marVodList.push_back(nullptr);
    vod->marSubFileList.push_back(nullptr);
    vod->mdicRowsForSection["0"] = Value(1);
    vod->mdicVodListIndexForIndexPath["0"] = Value(1);
    centre->privPasswordLogic->savePassWord(FZLogicPrivPassword::textFormOfDigits({1, 2, 3, 4}));
    // Set to 0 so that the 1 expected at the end must come from the logout.
    qe_globalClassObject<FZAppData>()->setEnumAppServeSelect(0);
    user()->strCookie = "c";
    user()->strImagePath = "i";
    seen.clear();
    // Marks where the logout's calls begin in a log that already holds the sign-in.
    const size_t callsBefore = engine.calls().size();

    EXPECT_EQ(login->reqLogout(), nullptr);

    const std::vector<std::string> calls = engine.calls();
    // The offline space is signed out before the member.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              (std::vector<std::string>{"ozr_ostrel_logout", "ozr_member_logout"}));
    EXPECT_TRUE(caddra->marCaddraList.empty());
    EXPECT_TRUE(caddra->marFailedList.empty());
    EXPECT_TRUE(local->marTaskList.empty());
    EXPECT_TRUE(local->marRunningTaskIndexList.empty());
    EXPECT_TRUE(ostrel->marOstrelList.empty());
    EXPECT_TRUE(ostrel->marSubFileList.empty());
    EXPECT_TRUE(ostrel->marNormalOstrelList.empty());
    EXPECT_TRUE(ostrel->marOverdueOstrelList.empty());
    EXPECT_TRUE(vod->marVodList.empty());
    EXPECT_TRUE(vod->marSubFileList.empty());
    EXPECT_TRUE(vod->mdicRowsForSection.empty());
    EXPECT_TRUE(vod->mdicVodListIndexForIndexPath.empty());
    EXPECT_EQ(caddra->ullCloudTotalSpace + caddra->ullCloudUsedSpace, 0u);
    EXPECT_EQ(ostrel->ullOstrelTotalSpace + ostrel->ullOstrelUsedSpace, 0u);
    auto u = user();
    EXPECT_EQ(u->ullUserId, 0u);
    EXPECT_EQ(u->enumLoginState, 0);
    for (const std::string* s :
         {&u->strUsername, &u->strPassword, &u->strNickname, &u->strMilitaryname, &u->strVipExpireDate,
          &u->strSessionid, &u->strJunmkey, &u->strUserFacePath, &u->strImagePath, &u->strCookie, &u->strVumboId})
        EXPECT_TRUE(s->empty()) << *s;
    EXPECT_FALSE(u->bVip || u->bNewUser || u->bPlatinumVip || u->bYearVip);
    EXPECT_EQ(u->usUserRank + u->usVipRank, 0);
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey(FZAutoLoginUsernameKey).isNil());
    EXPECT_FALSE(SecureStore::defaultStore()->hasItem(FZPrivatePassWordKey));
    EXPECT_FALSE(centre->privPasswordLogic->existPassWord());
    EXPECT_EQ(named(kFZNotificationLogoutSuccess).size(), 1u);
    // Logout clears many lists and figures, yet observers hear of it once. In particular, zeroing
    // the space figures posts no space notice.
    EXPECT_EQ(seen.size(), 1u) << "nothing else is posted";
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->enumAppServeSelect(), 1);
}

TEST_F(FZLogicLoginTest, SavedCredentialsAndThePortalAddress) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setObject(Value("bGVnYWN5"), FZAutoLoginPasswordKey);  // an earlier version's copy
    // Saving must remove the password entry from the defaults, not overwrite it; the new password
    // goes to the secure store alone.
    login->saveUserInfoToDefaultSystem(std::string("bob"), std::string("pw"));
    EXPECT_EQ(defaults->stringForKey(FZAutoLoginUsernameKey), "Ym9i");
    EXPECT_TRUE(defaults->objectForKey(FZAutoLoginPasswordKey).isNil());
    EXPECT_EQ(storedPassword(), "pw");
    // Without a password the name is not kept either: both are removed together, even though a
    // name was passed.
    login->saveUserInfoToDefaultSystem(std::string("bob"), std::nullopt);
    EXPECT_TRUE(defaults->objectForKey(FZAutoLoginUsernameKey).isNil());
    EXPECT_FALSE(storedPassword().has_value());

    // the storage query the client refuses to start, and the unused pre-action
    const auto refused = login->reqGetUserInfo(Value(ValueArray{}));
    // The refusal is the return value, so the caller learns of it at once.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->domain(), FZInterfaceErrorDomain);
    EXPECT_EQ(refused->code(), -1);
    EXPECT_EQ(refused->localizedDescription(), "requestGetUserStorage failed!");
    login->preActionAfterLogin();
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);

    FZLogicLogin::setPortalAddress("http://127.0.0.1:9");
    qe_globalClassObject<FZAppData>()->strAppVersion = "2.1.0";
    // The address joins the portal, the app version as "v" and the device's peer id as "p". The
    // peer id is still the one from SetUp because no login has run.
    EXPECT_EQ(login->getallianceLoginUrl(), "http://127.0.0.1:9/client_login.html?t=12&v=2.1.0&p=0123456789ABCDEF&m=1");
    // The portal address is static and outlasts this test, so it is put back for the tests that
    // follow.
    FZLogicLogin::setPortalAddress("http://portal.nimbera.invalid");
}

}  // namespace
