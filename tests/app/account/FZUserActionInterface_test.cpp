// The account service client against its loopback fake: the storage query's
// request (cookie, query) and every outcome of its parser, the direct
// login's request (credentials only in the form body) and parser, the
// logout's request, and arguments that send nothing.
#include "account/FZUserActionInterface.h"

#include <gtest/gtest.h>

#include "account/FZLogicLogin.h"
#include "account_test_support.h"
#include "core/FZErrorDomains.h"
#include "core/FZUserData.h"
#include "qe_framework/QEHttpManager.h"

namespace {

using account_test::AccountTest;

// Records the client's replies instead of finishing a login.
class RecordingLogin : public FZLogicLogin {
  public:
    // One answer as the client delivered it; "which" tells the two reply methods apart, so that an
    // answer to the wrong one is noticed.
    struct Reply {
        std::string which;
        std::shared_ptr<NSError> error;
        Value userData;
    };
    // Neither override calls the base class, so no further login step follows a reply and the
    // tests see the client alone.
    void responseCaddraLogin(const std::shared_ptr<NSError>& error, const Value& userData) override {
        replies.push_back({"login", error, userData});
    }
    void responseCaddraGetUserStorage(const std::shared_ptr<NSError>& error, const Value& userData) override {
        replies.push_back({"storage", error, userData});
    }
    std::vector<Reply> replies;
};

class FZUserActionInterfaceTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        login = std::make_shared<RecordingLogin>();
        // The client's answers reach the login logic held by the centre, so the recorder must be
        // in place before the first request.
        centre->setLoginLogic(login);
        client = FZUserActionInterface::defaultUserActionInterface();
        auto user = qe_globalClassObject<FZUserData>();
        // The slash is there on purpose: the session must reach the service unchanged both in the
        // cookie and in the logout's query.
        user->strSessionid = "sess-42/x";
        user->ullUserId = 42;
    }
    // Waits for the total number of replies since SetUp, so a loop over cases has to raise n with
    // each request.
    bool waitForReplies(size_t n) {
        return RunLoop::main().runUntil([&] { return login->replies.size() >= n; }, 60);
    }
    std::shared_ptr<RecordingLogin> login;
    std::shared_ptr<FZUserActionInterface> client;
};

TEST_F(FZUserActionInterfaceTest, StorageRepliesTable) {
    // One body of the service and its outcome. vumboIdAfter is the stored id expected afterwards,
    // and a null description is not compared.
    struct Case {
        const char* what;
        const char* body;
        const char* domain;  // nullptr: success
        int64_t code;
        const char* description;
        const char* vumboIdAfter;
    };
    // Only a full reply with rtn 0 changes the id; every failure leaves "before". A non-zero rtn
    // becomes the error code itself, even though the reply carries a cookie, and a missing field
    // gives -2 and is named in the text. A JSON array is valid JSON without fields, so it ends as
    // a missing rtn and not as a parser error.
    const Case cases[] = {
        {"drive id", R"({"rtn":0,"data":{"_cookie":"drive-7"}})", nullptr, 0, "", "drive-7"},
        {"service failure", R"({"rtn":5,"data":{"_cookie":"drive-9"}})", FZInterfaceErrorDomain, 5, "rtn != 0",
         "before"},
        {"no data", R"({"rtn":0})", FZInterfaceErrorDomain, -2, "未找到协议当中的字段  data ", "before"},
        {"no rtn", R"({"data":{"_cookie":"d"}})", FZInterfaceErrorDomain, -2, "未找到协议当中的字段  rtn ", "before"},
        {"no cookie", R"({"rtn":0,"data":{}})", FZInterfaceErrorDomain, -2, "未找到协议当中的字段  _cookie ", "before"},
        {"not JSON", "<html>busy</html>", "NSCocoaErrorDomain", 3840, nullptr, "before"},
        {"JSON array", "[1,2]", FZInterfaceErrorDomain, -2, "未找到协议当中的字段  rtn ", "before"},
    };
    startAccountFake({{"session", "sess-42/x"}});
    size_t n = 0;
    for (const Case& c : cases) {
        // The fake is started once; a new configuration before each request changes what it
        // answers.
        writeAccountConfig({{"session", "sess-42/x"}, {"replies", {{"/userInfo/getUserStorage", {{"body", c.body}}}}}});
        // Reset for each case, so that the id stored by the first, successful one cannot hide a
        // wrong write in a later one.
        qe_globalClassObject<FZUserData>()->strVumboId = "before";
        // The first value is the user id, sent as text in the query; the second never goes to the
        // service and comes back with the reply.
        ASSERT_EQ(client->requestGetUserStorage(Value(ValueArray{Value(uint64_t{42}), Value(c.what)})), 0);
        ASSERT_TRUE(waitForReplies(++n)) << c.what;
        const RecordingLogin::Reply& r = login->replies.back();
        EXPECT_EQ(r.which, "storage") << c.what;
        EXPECT_EQ(r.userData.stringValue(), c.what) << "the request's user data comes back";
        if (c.domain == nullptr) {
            EXPECT_EQ(r.error, nullptr) << c.what;
        } else {
            ASSERT_NE(r.error, nullptr) << c.what;
            EXPECT_EQ(r.error->domain(), c.domain) << c.what;
            EXPECT_EQ(r.error->code(), c.code) << c.what;
            if (c.description != nullptr) {
                EXPECT_EQ(r.error->localizedDescription(), c.description) << c.what;
            }
        }
        EXPECT_EQ(qe_globalClassObject<FZUserData>()->strVumboId, c.vumboIdAfter) << c.what;
    }
    const std::vector<nlohmann::json> requests = accountRequests();
    // One request per case: a reply that cannot be used is not followed by a second try.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const nlohmann::json& r : requests) {
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["path"], "/userInfo/getUserStorage");
        EXPECT_EQ(r["query"], (nlohmann::json{{"userid", "42"}, {"onlyjson", "true"}}));
        EXPECT_TRUE(r["cookie_ok"].get<bool>()) << r["cookie"];
    }
}

TEST_F(FZUserActionInterfaceTest, WrongArgumentsSendNothing) {
    startAccountFake({{"session", "sess-42/x"}});
    // The storage query takes exactly two values, so one, none and three are all refused. The
    // login needs its user data as a third value.
    EXPECT_EQ(client->requestGetUserStorage(Value(ValueArray{Value(uint64_t{42})})), -1);
    EXPECT_EQ(client->requestGetUserStorage(Value()), -1);
    EXPECT_EQ(client->requestGetUserStorage(Value(ValueArray{Value(1), Value(2), Value(3)})), -1);
    EXPECT_EQ(client->requestLogin(Value(ValueArray{Value("alice"), Value("pw")})), -1);
    // The refusals must not leave a message waiting in the manager either, and this is checked
    // before the loop gets a chance to send one.
    EXPECT_EQ(QEHttpManager::sharedManager()->messageCount(), 0u);
    // a good request afterwards is the only one the service sees
    ASSERT_EQ(client->requestGetUserStorage(Value(ValueArray{Value(uint64_t{42}), Value()})), 0);
    ASSERT_TRUE(waitForReplies(1));
    EXPECT_EQ(accountRequests().size(), 1u);
}

TEST_F(FZUserActionInterfaceTest, DirectLoginSendsCredentialsOnlyInTheBody) {
    // Space, &, =, / and % all have a meaning in a form or an address. If one went out unescaped,
    // the service would read a different password or extra fields.
    const std::string password = "pa ss&=/%word";
    startAccountFake({{"secrets", {password}}});
    struct Case {
        const char* what;
        const char* body;
        int64_t code;  // 0: success
        const char* description;
    };
    // A refused login still has rtn 0; the reason is in blogresult, which becomes the code. The
    // user id 12345678901 does not fit in 32 bits, and isvip 65539 is 65536 + 3, so 16 bits keep
    // 3. A missing blogresult is named in the text, a missing isvip is not.
    const Case cases[] = {
        {"member",
         R"({"rtn":0,"data":{"blogresult":0,"usrname":"alice","nickname":"Al","sessionid":"S1",)"
         R"("jumpkey":"J1","userid":12345678901,"isvip":65539}})",
         0, ""},
        {"login refused", R"({"rtn":0,"data":{"blogresult":7}})", 7, "blogresult != 0"},
        {"no isvip",
         R"({"rtn":0,"data":{"blogresult":0,"usrname":"bob","nickname":"B","sessionid":"S2",)"
         R"("jumpkey":"J2","userid":9}})",
         -2, "未找到协议当中的字段"},
        {"no blogresult", R"({"rtn":0,"data":{}})", -2, "未找到协议当中的字段  blogresult "},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        // The password is listed again with each reply, so that the fake can look for it in every
        // request line.
        writeAccountConfig({{"secrets", {password}}, {"replies", {{"/userInfo/sec2login", {{"body", c.body}}}}}});
        ASSERT_EQ(client->requestLogin(Value(ValueArray{Value("alice"), Value(password), Value(c.what)})), 0);
        ASSERT_TRUE(waitForReplies(++n)) << c.what;
        const RecordingLogin::Reply& r = login->replies.back();
        EXPECT_EQ(r.which, "login");
        EXPECT_EQ(r.userData.stringValue(), c.what);
        if (c.code == 0) {
            EXPECT_EQ(r.error, nullptr);
            auto user = qe_globalClassObject<FZUserData>();
            EXPECT_EQ(user->strUsername, "alice");
            EXPECT_EQ(user->strNickname, "Al");
            EXPECT_EQ(user->strSessionid, "S1");
            EXPECT_EQ(user->strJunmkey, "J1");
            EXPECT_EQ(user->ullUserId, 12345678901ull);
            EXPECT_EQ(user->usUserRank, 3) << "cut to 16 bits";
            EXPECT_TRUE(user->bVip);
        } else {
            ASSERT_NE(r.error, nullptr) << c.what;
            EXPECT_EQ(r.error->domain(), FZInterfaceErrorDomain);
            EXPECT_EQ(r.error->code(), c.code) << c.what;
            EXPECT_EQ(r.error->localizedDescription(), c.description) << c.what;
            // Relies on the member case having run first and stored S1. The reply without isvip
            // carries session S2, so S1 here shows that the session is not taken over from an
            // incomplete reply.
            EXPECT_EQ(qe_globalClassObject<FZUserData>()->strSessionid, "S1") << "user data unchanged: " << c.what;
        }
    }
    for (const nlohmann::json& r : accountRequests()) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/userInfo/sec2login");
        EXPECT_TRUE(r["query"].empty()) << r["query"];
        // The fake's decoded form must equal this exactly: the password comes back with its
        // special characters, and no further field is sent.
        EXPECT_EQ(r["form"],
                  (nlohmann::json{{"u", "alice"}, {"p", password}, {"needBetaAuth", "0"}, {"onlyjson", "true"}}));
        EXPECT_FALSE(r["secret_in_line"].get<bool>());
    }
}

TEST_F(FZUserActionInterfaceTest, LogoutSendsTheSessionAndItsReplyIsNeverParsed) {
    // A body that would give a parser error for the other requests, so any attempt to read it
    // would show up as a recorded reply.
    startAccountFake({{"session", "sess-42/x"}, {"replies", {{"/userInfo/logout", {{"body", "not json"}}}}}});
    EXPECT_EQ(client->requestLogout(), 0);
    ASSERT_TRUE(waitForRequests(1));
    // The order matters: first the request has to leave the manager, then the loop runs until idle
    // so that a late callback could still arrive. Only then does an empty reply list mean
    // anything.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return QEHttpManager::sharedManager()->messageCount() == 0; }, 60));
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(login->replies.empty());
    const nlohmann::json r = accountRequests()[0];
    EXPECT_EQ(r["path"], "/userInfo/logout");
    // The session goes out twice, in the query and in the cookie, and both must carry the value
    // from SetUp.
    EXPECT_EQ(r["query"], (nlohmann::json{{"sessionid", "sess-42/x"}, {"onlyjson", "true"}}));
    EXPECT_TRUE(r["cookie_ok"].get<bool>()) << r["cookie"];
}

}  // namespace
