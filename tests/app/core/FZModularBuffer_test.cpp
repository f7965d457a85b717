// The buffer bridge against the loopback file server: fetches into the
// buffer folder, the index and its user default, the cookie header, refusals,
// cancel, size and clearing.
#include "core/FZModularBuffer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config_fake_support.h"
#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"

namespace {

using config_test::ConfigFakeTest;

class FZModularBufferTest : public ConfigFakeTest {
  protected:
    void SetUp() override {
        folder = env.root() + "/Library/Caches/nimberaHD/buffer";
        // The path goes into the shared FZAppData before a test makes its first request, because
        // that is where the bridge finds its folder.
        qe_globalClassObject<FZAppData>()->strBufferPath = folder;
        observe({kFZNotificationRspDownloadToBuffer, kFZNotificationRspClearBuffer});
    }
    // Packs the four arguments by position: address, key, file name, cookie text. The bridge
    // refuses an array of only three, so an unused cookie is still passed as an empty string.
    static Value args(const std::string& url, const std::string& key, const std::string& name,
                      const std::string& cookie) {
        return Value(ValueArray{Value(url), Value(key), Value(name), Value(cookie)});
    }
    // Reads the stored copy of the index. FZBufferData holds the one in memory, and the tests
    // check the two separately because a change has to reach both.
    ValueDictionary savedIndex() const {
        return NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZBufferDictionaryKey);
    }

    std::shared_ptr<FZModularBuffer> buffer = std::make_shared<FZModularBuffer>();
    std::string folder;
};

// The saved name is the key plus the extension of the given name: CID1 and a.mp4 give CID1.mp4,
// and the "a" is dropped. The index stores that bare name, while strBufferFilePath holds the full
// path.
TEST_F(FZModularBufferTest, FetchOf200LandsUnderTheKeyAndIsIndexed) {
    const std::string base = startFake({{"/f", {{"status", 200}, {"body", "movie bytes"}}}});
    ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/f", "CID1", "a.mp4", "Cookie: x")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationRspDownloadToBuffer));
    EXPECT_EQ(named(kFZNotificationRspDownloadToBuffer)[0].error(), nullptr);

    EXPECT_EQ(test_util::read_text(folder + "/CID1.mp4"), "movie bytes");
    // The .download name belongs to the transfer only; by the time the notice arrives the file
    // must have its final name.
    EXPECT_FALSE(test_util::file_exists(folder + "/CID1.mp4.download"));
    auto data = qe_globalClassObject<FZBufferData>();
    EXPECT_EQ(data->dicBufferFilePath.at("CID1").stringValue(), "CID1.mp4");
    EXPECT_EQ(data->strBufferFilePath, folder + "/CID1.mp4");
    EXPECT_NE(data->uFileType, 0);
    EXPECT_EQ(savedIndex().at("CID1").stringValue(), "CID1.mp4");
}

// "Cookie: x" loses the seven characters of "Cookie:" and keeps " x", which behind the separator
// blank arrives as two blanks and x. "sid=1" has no such prefix and goes out whole, and an empty
// text sends no cookie header.
TEST_F(FZModularBufferTest, CookieTextLosesOnlyItsSevenCharacterPrefix) {
    const std::string base = startFake({{"/f", {{"status", 200}, {"body", "x"}}}});
    struct Case {
        std::string cookie;
        nlohmann::json raw;  // after "Cookie:" on the wire: the separator blank, then the value
    };
    const std::vector<Case> cases = {{"Cookie: x", "  x"}, {"sid=1", " sid=1"}, {"", nullptr}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].cookie);
        ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/f", "K" + std::to_string(i), "a.txt", cases[i].cookie)),
                  nullptr);
        // Notices and requests add up over the rounds, so round i waits for i + 1 of them and then
        // looks at entry i.
        ASSERT_TRUE(waitFor(kFZNotificationRspDownloadToBuffer, i + 1));
        ASSERT_EQ(requests().size(), i + 1);
        EXPECT_EQ(requests()[i]["cookie_raw"], cases[i].raw);
    }
}

TEST_F(FZModularBufferTest, NonOkAnswerLeavesNoFileAndTheIndexAsItWas) {
    const std::string base = startFake(
        {{"/good", {{"status", 200}, {"body", "old"}}}, {"/missing", {{"status", 404}, {"body", "not here"}}}});
    ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/good", "CID", "a.pdf", "")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationRspDownloadToBuffer, 1));
    // A copy taken after the good fetch, to compare with the stored index once the failed one is
    // over.
    const ValueDictionary before = savedIndex();

    // Uses the same key and extension as the good fetch, so both aim at CID.pdf and a wrongly
    // saved error page would overwrite it.
    ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/missing", "CID", "a.pdf", "")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationRspDownloadToBuffer, 2));
    // Here the request itself was accepted and returned nullptr. The failure comes later, in the
    // second notice.
    auto err = named(kFZNotificationRspDownloadToBuffer)[1].error();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain(), FZLogicErrorDomain);
    EXPECT_EQ(err->code(), -15);
    EXPECT_EQ(err->localizedDescription(), "获取失败");
    // the earlier good file stays, the error page never becomes the file
    EXPECT_EQ(test_util::read_text(folder + "/CID.pdf"), "old");
    EXPECT_FALSE(test_util::file_exists(folder + "/CID.pdf.download"));
    EXPECT_EQ(savedIndex(), before);

    // a later good fetch replaces the file
    setReplies({{"/good", {{"status", 200}, {"body", "new"}}}});
    // The key already has a file from the first fetch, so the finished download must be able to
    // take the place of an existing one.
    ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/good", "CID", "a.pdf", "")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationRspDownloadToBuffer, 3));
    EXPECT_EQ(test_util::read_text(folder + "/CID.pdf"), "new");
}

TEST_F(FZModularBufferTest, RefusalsAndTheirCodes) {
    struct Case {
        Value args;
        int64_t code;
        std::string description;
    };
    // The refusals come back from the call itself before a transfer starts, so nothing needs to
    // listen at this address.
    const std::string url = "http://127.0.0.1:9/f";
    // The key becomes part of a file name, so separators, "..", an embedded NUL and a length of
    // 201 are refused. The NUL case passes the length 3 explicitly, since a plain literal would
    // end at "a". Only the missing address has a code of its own, -4.
    const std::vector<Case> cases = {
        {Value(ValueArray{Value(url), Value("K"), Value("a.mp4")}), -1, "参数太少"},
        {Value(), -1, "参数太少"},
        {args("", "K", "a.mp4", ""), -4, "下载地址不存在"},
        {args(url, "", "a.mp4", ""), -1, "参数太少"},
        {args(url, "K", "", ""), -1, "参数太少"},
        {args(url, "../x", "a.mp4", ""), -1, "参数太少"},
        {args(url, "..", "a.mp4", ""), -1, "参数太少"},
        {args(url, "a/b", "a.mp4", ""), -1, "参数太少"},
        {args(url, std::string("a\0b", 3), "a.mp4", ""), -1, "参数太少"},
        {args(url, std::string(201, 'k'), "a.mp4", ""), -1, "参数太少"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description + " " + std::to_string(c.code));
        auto err = buffer->reqDownloadToBuffer(c.args);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->domain(), FZLogicErrorDomain);
        EXPECT_EQ(err->code(), c.code);
        EXPECT_EQ(err->localizedDescription(), c.description);
    }
    EXPECT_EQ(QEHttpManager::sharedManager()->downloadCount(), 0u);
    // nothing was written outside the folder
    EXPECT_FALSE(test_util::file_exists(env.root() + "/Library/Caches/nimberaHD/x.mp4.download"));
}

// Sixteen characters are still accepted and seventeen are not. An extension that breaks a rule is
// dropped whole and not shortened, and the case of the letters is kept, as PDF shows.
TEST_F(FZModularBufferTest, ExtensionIsKeptOnlyWhenItIsShortLettersAndDigits) {
    struct Case {
        std::string name, ext;
    };
    const std::vector<Case> cases = {{"a.mp4", "mp4"},
                                     {"report.PDF", "PDF"},
                                     {"noext", ""},
                                     {"a.", ""},
                                     {"a.m/p4", ""},
                                     {"a.mp 4", ""},
                                     {"a.0123456789abcdef", "0123456789abcdef"},
                                     {"a.0123456789abcdefg", ""}};
    for (const Case& c : cases) EXPECT_EQ(FZSafeExtensionOfName(c.name), c.ext) << c.name;
}

TEST_F(FZModularBufferTest, CancelStopsTheFetchWithoutANotice) {
    const std::string base = startFake({{"/slow", {{"status", 200}, {"body", "late"}, {"delay", 30}}}});
    EXPECT_NE(buffer->reqCancelDownload(), nullptr);  // nothing running yet
    ASSERT_EQ(buffer->reqDownloadToBuffer(args(base + "/slow", "S", "s.mp4", "")), nullptr);
    // Waits until the server has the request, so the cancel meets a transfer that is under way and
    // not one still waiting to start.
    ASSERT_TRUE(waitUntil([&] { return !requests().empty(); }));
    EXPECT_EQ(buffer->reqCancelDownload(), nullptr);
    // The first cancel has forgotten the transfer, so a second one finds nothing to stop and is
    // refused.
    auto again = buffer->reqCancelDownload();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), -7);
    EXPECT_EQ(again->localizedDescription(), "取消缓存失败");
    // Runs whatever is still queued, so a late callback would have its chance to post before the
    // check for no notice.
    env.runUntilIdle();
    EXPECT_TRUE(named(kFZNotificationRspDownloadToBuffer).empty());
    EXPECT_FALSE(test_util::file_exists(folder + "/S.mp4"));
}

// The bridge has started no request here, so token 1 cannot be one of its own. Both callbacks
// still return true, but they post nothing, index nothing and leave the file where it is.
TEST_F(FZModularBufferTest, CallbacksOfOtherRequestsAreIgnored) {
    auto response = std::make_shared<QEHttpResponse>(200, QEHttpHeaderFields());
    response->token = 1;
    response->userData = Value("K");
    ASSERT_TRUE(test_util::write_file(dir.file("other.download"), std::string("x")));
    EXPECT_TRUE(buffer->fileDidDownload(response, dir.file("other.download")));
    auto request = std::make_shared<QEHttpRequest>("http://127.0.0.1:9/");
    request->setToken(1);
    EXPECT_TRUE(buffer->fileDownloadDidFail(request, NSError::errorWithDomain("d", 1)));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.empty());
    EXPECT_TRUE(test_util::file_exists(dir.file("other.download")));
}

// The two files hold 1000 + 24 = 1024 bytes. Reaching that sum needs the file in the subfolder as
// well, so the count has to go down into folders.
TEST_F(FZModularBufferTest, SizeAndClearing) {
    std::filesystem::create_directories(folder + "/sub");
    ASSERT_TRUE(test_util::write_file(folder + "/A.mp4", std::string(1000, 'a')));
    ASSERT_TRUE(test_util::write_file(folder + "/sub/B", std::string(24, 'b')));
    qe_globalClassObject<FZBufferData>()->dicBufferFilePath["A"] = Value("A.mp4");
    EXPECT_EQ(buffer->reqGetUsedBufferSize(), nullptr);
    EXPECT_GE(qe_globalClassObject<FZBufferData>()->ullUsedBufferSize, 1024u);

    buffer->reqClearBuffer();
    // Clearing reports its result through a notice and not a return value, so the folder and the
    // index are checked only after it has arrived.
    ASSERT_TRUE(waitFor(kFZNotificationRspClearBuffer, 1));
    EXPECT_EQ(named(kFZNotificationRspClearBuffer)[0].error(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.empty());
    EXPECT_TRUE(savedIndex().empty());
    EXPECT_EQ(buffer->reqGetUsedBufferSize(), nullptr);
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->ullUsedBufferSize, 0u);

    // a missing folder cannot be removed: -6, and the index stays
    std::filesystem::remove_all(folder);
    // Put in by hand after the folder is gone: the index must be emptied only if the removal
    // worked, so this entry has to survive.
    qe_globalClassObject<FZBufferData>()->dicBufferFilePath["B"] = Value("B.mp4");
    buffer->reqClearBuffer();
    ASSERT_TRUE(waitFor(kFZNotificationRspClearBuffer, 2));
    auto err = named(kFZNotificationRspClearBuffer)[1].error();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), -6);
    EXPECT_EQ(err->localizedDescription(), "清除缓存出错！");
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.size(), 1u);
}

}  // namespace
