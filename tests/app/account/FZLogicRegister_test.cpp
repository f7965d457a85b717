// The registration logic and its client against the registration service's
// loopback fake: the picture (file replaced whole, cookie of the latest
// picture, only its name=value pairs sent back), the form of the
// registration (the fake checks the double digest with hashlib and that the
// password appears in no request), the result table, the nickname rule and
// the arguments that send nothing.
#include "core/FZLogicRegister.h"

#include <gtest/gtest.h>

#include "core/FZErrorDomains.h"
#include "core/FZRegistInterface.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "register_test_support.h"

namespace {

using account_test::AccountTest;
using account_test::RegisterFake;

class FZLogicRegisterTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        // Both answers arrive as notifications; named() and waitFor() below depend on them being
        // observed before the first request.
        observe({kFZNotificationRspGetValidateCode, kFZNotificationRspRegister});
    }
    // Counts all notifications of that name since the test began, not new ones. A second request
    // of the same kind therefore has to wait for 2, a third for 3.
    bool waitFor(const std::string& name, size_t n) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, 60);
    }
    std::shared_ptr<FZLogicRegister> logic() { return centre->registerLogic; }
    // Builds the five values reqRegister expects, in its fixed order: type, user name, password,
    // nickname, picture code. The leading 3 arrives in the form as "type".
    static Value args(const std::string& user, const std::string& password, const std::string& nickname,
                      const std::string& code) {
        return Value(ValueArray{Value(3), Value(user), Value(password), Value(nickname), Value(code)});
    }
    // A member of the derived class, so it is built after the AccountTest part and destroyed
    // before it.
    RegisterFake fake{dir};
};

TEST_F(FZLogicRegisterTest, PictureThenRegistrationSendsTheLatestCookiePairsAndTheDoubleDigest) {
    // The fake is told the password so that it can check the digest and look for the clear text in
    // each request.
    fake.start({{"password", "s3cret-Pw"}, {"result", 0}});
    auto user = qe_globalClassObject<FZUserData>();
    logic()->reqGetValidateCode(Value());
    ASSERT_TRUE(waitFor(kFZNotificationRspGetValidateCode, 1));
    EXPECT_EQ(named(kFZNotificationRspGetValidateCode)[0].error(), nullptr);
    EXPECT_EQ(user->strImagePath, FZRegistInterface::imagePath());
    const std::vector<uint8_t> first = test_util::read_file(user->strImagePath);
    // Also guards the next line, which reads bytes 1 to 3 and needs them to exist.
    ASSERT_GT(first.size(), 8u);
    // A PNG file starts with one non-text byte followed by the letters P, N, G, hence the offset
    // of 1.
    EXPECT_EQ(std::string(first.begin() + 1, first.begin() + 4), "PNG");
    // Attributes such as Path stay in the stored cookie; they are dropped only when the
    // registration is sent, which cookie_ok checks further down.
    EXPECT_NE(user->strCookie.find("vcode=1; Path=/"), std::string::npos) << "the whole header is kept";

    // A second picture replaces the file and the cookie.
    logic()->reqGetValidateCode(Value());
    ASSERT_TRUE(waitFor(kFZNotificationRspGetValidateCode, 2));
    // The path stays the same, so the comparison with the first picture's bytes is what shows that
    // the file was rewritten.
    EXPECT_NE(test_util::read_file(user->strImagePath), first);
    EXPECT_NE(user->strCookie.find("vcode=2"), std::string::npos);

    logic()->reqRegister(args("alice123", "s3cret-Pw", "", "ab3de"));
    // Checked before the loop runs again: the credentials are stored by the call itself, not when
    // the answer comes in.
    EXPECT_EQ(user->strUsername, "alice123");
    EXPECT_EQ(user->strPassword, "s3cret-Pw");
    ASSERT_TRUE(waitFor(kFZNotificationRspRegister, 1));
    EXPECT_EQ(named(kFZNotificationRspRegister)[0].error(), nullptr);
    EXPECT_EQ(user->strUserNewNo, "88002");
    EXPECT_EQ(user->strUsername, "alice123") << "kept for the automatic login";

    const auto requests = fake.requests();
    // Two pictures and one registration, so the registration is at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/image");
    EXPECT_EQ(requests[0]["query"]["t"], "MDA");
    const auto& reg = requests[2];
    EXPECT_EQ(reg["method"], "POST");
    EXPECT_EQ(reg["path"], "/register");
    EXPECT_TRUE(reg["cookie_ok"].get<bool>()) << reg["cookie"];
    EXPECT_TRUE(reg["psw_ok"].get<bool>()) << reg["form"];
    EXPECT_EQ(reg["content_type"], "application/x-www-form-urlencoded");
    for (const auto& r : requests) EXPECT_FALSE(r["password_seen"].get<bool>()) << r;
    // The nickname was passed empty and so equals the user name, which at 8 characters is too
    // short to be cut. "psw" is copied from the request itself, so this comparison cannot fail on
    // it; psw_ok above and the length check below cover that field.
    const nlohmann::json form = {{"m", "new"},
                                 {"type", "3"},
                                 {"account", "alice123"},
                                 {"psw", reg["form"]["psw"]},
                                 {"psw2", "5"},
                                 {"nickname", "alice123"},
                                 {"verifycode", "ab3de"},
                                 {"verifytype", "MDA"},
                                 {"f", "1002"}};
    EXPECT_EQ(reg["form"], form);
    EXPECT_EQ(reg["form"]["psw"].get<std::string>().size(), 32u);
    EXPECT_EQ(report->numbers(), (std::vector<int64_t>{3}));
}

TEST_F(FZLogicRegisterTest, ServiceResultsBecomeErrorsOfTheTextTableAndClearTheCredentials) {
    // One reply of the service and the error it must become. A null text means that the
    // description is not compared.
    struct Case {
        nlohmann::json config;
        const char* domain;
        int64_t code;
        const char* text;
    };
    // The service's own number becomes the error code. 77 has no text of its own and gets the
    // general one, and the text for 4008 differs from that for 4006 only by a trailing space. The
    // last two cases replace the whole body: a missing "result" gives -1 and names the field,
    // while a body that is not JSON passes on the parser's error, 3840, in its own domain.
    const Case cases[] = {
        {{{"result", 4006}}, FZLogicDomain, 4006, "验证码错误"},
        {{{"result", 1001}}, FZLogicDomain, 1001, "帐号已被注册"},
        {{{"result", 4008}}, FZLogicDomain, 4008, "验证码错误 "},
        {{{"result", 77}}, FZLogicDomain, 77, "操作失败"},
        {{{"body", "{\"usernewno\": 5}"}}, FZLogicDomain, -1, "未找到协议当中的字段  result "},
        {{{"body", "not json"}}, "NSCocoaErrorDomain", 3840, nullptr},
    };
    fake.start(nlohmann::json::object());
    // Notifications pile up across the cases, so the awaited count grows by one each time and
    // back() is the current answer.
    size_t n = 0;
    for (const Case& c : cases) {
        nlohmann::json config = c.config;
        config["password"] = "pw123456";
        fake.configure(config);
        logic()->reqRegister(args("bob1234", "pw123456", "bobby", "12345"));
        ASSERT_TRUE(waitFor(kFZNotificationRspRegister, ++n)) << config;
        auto error = named(kFZNotificationRspRegister).back().error();
        ASSERT_NE(error, nullptr) << config;
        EXPECT_EQ(error->domain(), c.domain) << config;
        EXPECT_EQ(error->code(), c.code) << config;
        if (c.text) {
            EXPECT_EQ(fzDescription(error).value_or(""), c.text) << config;
        }
        auto user = qe_globalClassObject<FZUserData>();
        // reqRegister stores both values when called, so empty ones here mean that the failed
        // answer cleared them. After a success the user name stays, as the test above expects.
        EXPECT_EQ(user->strUsername, "") << config;
        EXPECT_EQ(user->strPassword, "") << config;
    }
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r["form"]["nickname"], "bobby");
        EXPECT_FALSE(r["password_seen"].get<bool>());
    }
}

TEST_F(FZLogicRegisterTest, EmptyNicknameIsTheUserNamesFirstFifteenCharacters) {
    fake.start({{"password", "pw123456"}});
    // 17 letters, a to q. The first 15 end at o, and that is the nickname sent; the account itself
    // goes out uncut.
    logic()->reqRegister(args("abcdefghijklmnopq", "pw123456", "", "12345"));
    ASSERT_TRUE(waitFor(kFZNotificationRspRegister, 1));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["form"]["nickname"], "abcdefghijklmno");
    EXPECT_EQ(requests[0]["form"]["account"], "abcdefghijklmnopq");
}

TEST_F(FZLogicRegisterTest, TooFewArgumentsAndAFailedPictureSendNothingAndAnswerErrors) {
    // Four values, one short of the five that args() builds.
    logic()->reqRegister(Value(ValueArray{Value(3), Value("a"), Value("b"), Value("c")}));
    // No loop has run since the call, so the refusal is posted before reqRegister returns.
    ASSERT_EQ(named(kFZNotificationRspRegister).size(), 1u);
    auto error = named(kFZNotificationRspRegister)[0].error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), FZLogicErrorDomain);
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(fzDescription(error).value_or(""), "参数太少");
    EXPECT_TRUE(report->numbers().empty());
    // Called directly, the client refuses bad arguments with -1 and posts nothing itself: an empty
    // type for the picture, and too few values for the registration.
    EXPECT_EQ(FZRegistInterface::defaultRegistInterface()->requestGetAuthcode(""), -1);
    EXPECT_EQ(FZRegistInterface::defaultRegistInterface()->requestRegist(Value(ValueArray{Value(1)})), -1);

    // No server: the picture fails with the transport's error.
    FZRegistInterface::setImageServerAddress("http://127.0.0.1:1");
    logic()->reqGetValidateCode(Value());
    ASSERT_TRUE(waitFor(kFZNotificationRspGetValidateCode, 1));
    EXPECT_NE(named(kFZNotificationRspGetValidateCode)[0].error(), nullptr);
    // Names under .invalid are reserved never to resolve, so a later test that forgets to set its
    // own server cannot reach a real one.
    FZRegistInterface::setImageServerAddress("http://verify.nimbera.invalid");
}

TEST(FZRegistInterfaceCookie, OnlyNameValuePairsOfEachHeader) {
    // In the second case the comma inside the Expires date must not split the header, while the
    // one after HttpOnly starts the next cookie. Each cookie keeps its first pair, and the pairs
    // are joined with "; ". Text without "=" yields nothing, but an empty value, as in "x=", is
    // kept.
    const std::pair<const char*, const char*> cases[] = {
        {"a=1", "a=1"},
        {"vcode=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, vkey=k1; Domain=x; Path=/",
         "vcode=1; vkey=k1"},
        {"s=abc; Max-Age=60; Secure; SameSite=Lax", "s=abc"},
        {"", ""},
        {"garbage", ""},
        {"x=; path=/", "x="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(FZRegistInterface::cookiePairs(in), out) << in;
}

}  // namespace
