// The offline space's open side against the fake engine and the loopback
// cloud-play fake: cloud play of a task and of a sub-file (what FZPlayData
// gets, the position asked at once and the addresses 0.4 seconds later on
// the virtual clock, a cancel in between), the cookie put into the shared
// store, cache opens refused before any download, the screenshot request and
// the engine-side cancel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/fakes/fake_ozr.h"
#include "cloud/FZLogicVod.h"
#include "cloud/FZVodInterface.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "core/FZPlayData.h"
#include "core/FZUserData.h"
#include "core/FZVodScreenshotCache.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "offline_test_support.h"
#include "platform/ns_http_cookie_storage.h"
#include "platform/reachability.h"
#include "qe_framework/QEHttpManager.h"

namespace {

using offline_test::OfflineTest;

// The engine call that asks for the play addresses. The tests use this one name both to count the
// calls and to fetch the last request, so it must match the fake's spelling exactly.
constexpr const char* kPlayUrl = "ozr_ostrel_get_play_url";
// Both ids have 40 hexadecimal digits, the length a cache key must have. They differ in the first
// digit, so a cid passed where a gcid belongs shows up in a comparison.
constexpr const char* kGcid = "00112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kCid = "C0112233445566778899AABBCCDDEEFF00112233";
// The leading dot makes the cookie apply to the domain and its subdomains, so rows with an address
// on dl.nimbera.test fall under it.
constexpr const char* kDomain = ".nimbera.test";

// Builds a list row whose values follow from its id: id 7 gives size 1007, an address ending in
// /f/7 and the cookie sid=S7. Rows with different ids therefore can't be mistaken for one another
// in the checks. Flags such as bIsBt keep their defaults until a test sets them.
std::shared_ptr<FZOstrelCellData> row(uint64_t id, const std::string& name, const std::string& link,
                                      const std::string& cid = kCid, const std::string& gcid = kGcid) {
    auto r = std::make_shared<FZOstrelCellData>();
    r->ullTaskId = id;
    r->strTaskName = name;
    r->iFileType = QECommonKits_FZ::getFileTypeFromName(name);
    r->strOriginURL = link;
    r->strCidHex = cid;
    r->strGcidHex = gcid;
    r->ullTaskSize = 1000 + id;
    r->strURL = "http://dl.nimbera.test/f/" + std::to_string(id);
    r->strCookie = "Cookie: sid=S" + std::to_string(id);
    return r;
}

// The null check must stay an ASSERT because the lines after it dereference the error. It leaves
// only this helper: the calling test is marked as failed but runs on.
void expectError(const std::shared_ptr<NSError>& error, const char* domain, int64_t code, const char* text) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), domain);
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->localizedDescription(), text);
}

// Each test drives the offline module with a fake engine in place and reads the outcome from three
// places: the notices seen, the engine's recorded calls and the log of the cloud-play fake. The
// service addresses, the cookie domain and the modular manager are set outside the fixture object,
// so TearDown has to put back what could reach the next test.
class OstrelOpenFakeTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        observe({kFZNotificationRspVodOpenVideo, kFZNotificationRspOpenOstrelTask, kFZNotificationRspVodGetScreenShot});
        engine = std::make_unique<FakeOzr>();
        std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
        user->strSessionid = "SESSION42";
        user->strJunmkey = "JUMP7";
        user->ullUserId = 42;
        FZLogicOstrel::setCookieDomain(kDomain);
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        qe_globalClassObject<FZAppData>()->strBufferPath = env.root() + "/Library/Caches/nimberaHD/buffer";
        // Taken last, so handles already open after the set-up aren't counted. Tests compare
        // against this baseline instead of against zero.
        handlesBefore = FZOzrHandleCount();
    }
    void TearDown() override {
        // An address request waiting out its 0.4 seconds is still queued on the main loop with
        // vodLogic as its target. It has to be dropped before the base class tears down, or it
        // could fire in a later test.
        if (centre->vodLogic) RunLoop::main().cancelPerforms(centre->vodLogic.get());
        // These settings outlive the fixture. Names under .invalid are reserved and never resolve,
        // so a later test that doesn't start the fake can't reach a port this one used.
        FZLogicOstrel::setCookieDomain(".nimbera.invalid");
        FZVodInterface::setServiceAddress("http://vod.nimbera.invalid");
        FZModularThumbnail::setServerAddress("http://vod.nimbera.invalid");
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        Reachability::setStatusForTesting(std::nullopt);
        OfflineTest::TearDown();
        // The engine goes after the base class teardown, so calls made while the modules shut down
        // still land in the fake.
        engine.reset();
    }
    // The loopback cloud-play fake; the cloud-play client and the thumbnail
    // bridge are pointed at it.
    void startFake(const nlohmann::json& config = nlohmann::json::object()) {
        // The configuration has to be on disk before the child starts, since the child is given
        // only its path. A failed ASSERT here leaves startFake, not the test that called it.
        ASSERT_TRUE(test_util::write_file(dir.file("config.json"), config.dump()));
        fake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/vod_fake.py",
                                     dir.file("config.json"), dir.file("requests.log")},
            true);
        // The child reports the port it listens on as a line of text. atoi gives 0 for text that
        // doesn't start with a number, and the next check turns that into a failure.
        const int port = std::atoi(fake->line().c_str());
        ASSERT_GT(port, 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        FZVodInterface::setServiceAddress(base);
        FZModularThumbnail::setServerAddress(base);
    }
    // Reads the whole log again on every call, so it can be polled while the child is still
    // writing.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir.file("requests.log"));
        size_t start = 0;
        // Only text closed by a newline is parsed. With "{..}\n{.." in the log, the first object
        // is returned and the unfinished one is left for the next call; parsing it now would
        // throw.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }
    // Keeps the order of the log, so back() is the latest request on that route.
    std::vector<nlohmann::json> routed(const std::string& route) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : requests())
            if (r["route"] == route) out.push_back(r);
        return out;
    }
    static std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }
    // Writes each cookie as name=value@domain, then path, # and version, in the store's own order:
    // "sid=abc@.nimbera.test/#0" has the path / and version 0. Comparing whole lists therefore
    // checks the order as well as the content.
    static std::vector<std::string> cookieTexts() {
        std::vector<std::string> out;
        for (const auto& c : NSHTTPCookieStorage::sharedHTTPCookieStorage().cookies())
            out.push_back(c->name() + "=" + c->value() + "@" + c->domain() + c->path() + "#" + c->version());
        return out;
    }

    // Declared first and so destroyed last: the child process, which uses files in this directory,
    // is gone before the directory is removed.
    test_util::TempDir dir{"ostrel_open_fake"};
    std::unique_ptr<test_util::ChildProcess> fake;
    std::unique_ptr<FakeOzr> engine;
    std::shared_ptr<FZModularManager> manager;
    size_t handlesBefore = 0;
};

// ---- cloud play ----

TEST_F(OstrelOpenFakeTest, CloudPlayOfATaskAndOfASubFile) {
    startFake();
    // The sub-file case expects this link with "/3" added, and expects the percent-encoded part to
    // come through unchanged.
    const std::string btLink = "magnet:?xt=urn:btih:ABCDEF&dn=%E4%B8%AD";
    auto task = row(7, "movie.mkv", "http://example.invalid/movie%20a.mkv");
    auto bt = row(8, "folder", btLink, "", "");
    bt->uTaskType = 5;
    auto sub0 = row(80, "one.mp4", "");
    // The sub-file has ids of its own and its folder has empty ones, so taking them from the wrong
    // row would fail the checks.
    auto sub1 =
        row(81, "two.mp4", "", "D0112233445566778899AABBCCDDEEFF00112233", "E0112233445566778899AABBCCDDEEFF00112233");
    sub1->bIsBt = true;
    // The file's index inside the torrent, 3, differs on purpose from its row in the list, 1.
    // uBtIndex and the "/3" of the address must come from here and not from the row.
    sub1->uFileIndex = 3;
    data()->marOstrelList = {task, bt};
    data()->marSubFileList = {sub0, sub1};
    // What a reset keeps.
    play()->strCookie = "Cookie: kept";
    play()->strInfoHash = "IH";
    play()->uVodTaskId = 9;
    // An address left from an earlier play. It must be gone after the open, or the old video could
    // be played under the new name.
    play()->strHighUrl = "http://stale";

    struct Case {
        const char* what;
        int64_t row;
        bool isBt;
        // The row of the owning folder in the task list. The whole-task case passes 99, far past
        // the two tasks, to show that it is ignored unless isBt is set.
        uint32_t folder;
        std::shared_ptr<FZOstrelCellData> item;
        // hashedLink is kept apart from orignUrl because the two differ for a sub-file: the
        // address ends in "/3", but the hash is taken over the folder's link alone. All files of
        // one folder thus share a hash.
        std::string orignUrl, btName, btOrigin, hashedLink;
        uint32_t index;
    };
    const std::vector<Case> cases = {
        {"whole task", 0, false, 99, task, task->strOriginURL, "", "", task->strOriginURL, 0},
        {"sub-file", 1, true, 1, sub1, btLink + "/3", "folder", btLink, btLink, 3},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // The counters run on across both cases, so each round compares with the values from
        // before its own open.
        const size_t refreshes = engine->callCount("ozr_member_refresh_user_info");
        const size_t events = report->events.size();
        ostrel->reqOpenVodVideo(c.row, c.isBt, c.folder);
        std::shared_ptr<FZPlayData> p = play();
        EXPECT_EQ(p->bIsBt, c.isBt);
        EXPECT_EQ(p->uBtIndex, c.index);
        EXPECT_EQ(p->strCid, c.item->strCidHex);
        EXPECT_EQ(p->strGcid, c.item->strGcidHex);
        EXPECT_EQ(p->iPlayType, 0);
        EXPECT_EQ(p->strBtTaskName, c.btName);
        EXPECT_EQ(p->strBtOriginUrl, c.btOrigin);
        EXPECT_EQ(p->strOrignUrl, c.orignUrl);
        EXPECT_EQ(p->ullUrlHash, static_cast<uint64_t>(QECommonKits_FZ::urlHashFromString(c.hashedLink)));
        // Shows that the hash depends on its text: a function returning a constant would pass the
        // check above but fail here.
        EXPECT_NE(p->ullUrlHash, static_cast<uint64_t>(QECommonKits_FZ::urlHashFromString(c.orignUrl + "x")));
        EXPECT_EQ(p->strVideoName, c.item->strTaskName);
        EXPECT_EQ(p->ullFileSize, c.item->ullTaskSize);
        EXPECT_EQ(p->strHighUrl, "") << "cleared";
        EXPECT_EQ(p->strCookie, "Cookie: kept");
        EXPECT_EQ(p->strInfoHash, "IH");
        EXPECT_EQ(p->uVodTaskId, 9u);
        // Statistics: the row, the flag, the event, then the task id.
        ASSERT_GT(report->events.size(), events);
        EXPECT_EQ(report->events[events].event, 16) << "the open's own event first";
        auto stats = qe_globalClassObject<FZReportData>();
        EXPECT_EQ(stats->iActionFileIndex, c.row);
        EXPECT_EQ(stats->bInBT, c.isBt ? 1 : 0);
        EXPECT_EQ(stats->ullOstrelTaskId, c.item->ullTaskId);
        EXPECT_EQ(engine->callCount("ozr_member_refresh_user_info"), refreshes + 1);

        // The position at once, the addresses 0.4 seconds later.
        ASSERT_TRUE(waitUntil([&] { return routed("/req_last_play_pos").size() == n; }));
        // The position is asked with the link's hash, an underscore and 1 for a sub-file or 0 for
        // a task. That digit is the flag, not the file index, which is 3 here.
        EXPECT_EQ(routed("/req_last_play_pos").back()["params"].value("query_list", ""),
                  std::to_string(p->ullUrlHash) + "_" + (c.isBt ? "1" : "0"));
        // Only the earlier rounds' address requests are counted so far; this round's is still
        // waiting.
        EXPECT_EQ(engine->callCount(kPlayUrl), n - 1);
        // The steps of 0.39 and 0.01 put a check on either side of the 0.4 second mark, so a delay
        // that is too short fails as surely as one that is too long.
        env.advance(0.39);
        EXPECT_EQ(engine->callCount(kPlayUrl), n - 1);
        env.advance(0.01);
        EXPECT_EQ(engine->callCount(kPlayUrl), n);
        auto request = engine->lastOstrelRequest(kPlayUrl);
        ASSERT_TRUE(request);
        // The size identifies the row that was asked about: 1007 for the task and 1081 for the
        // sub-file.
        EXPECT_EQ(request->size, c.item->ullTaskSize);
    }
    EXPECT_TRUE(named(kFZNotificationRspVodOpenVideo).empty()) << "the answer is the cloud-play module's";
}

TEST_F(OstrelOpenFakeTest, CloudPlayWithoutIdsAsksNoAddressesAndMissingRowsAreRefused) {
    startFake();
    // The first row lacks both ids. The second has a valid cid but the text "<null>" as gcid,
    // which has to count as missing although it isn't empty.
    data()->marOstrelList = {row(1, "a.mp4", "http://example.invalid/a.mp4", "", ""),
                             row(2, "b.mp4", "http://example.invalid/b.mp4", kCid, "<null>")};
    data()->marSubFileList = {row(3, "c.mp4", "")};
    for (int64_t r : {0, 1}) ostrel->reqOpenVodVideo(r, false, 0);
    ASSERT_TRUE(waitUntil([&] { return routed("/req_last_play_pos").size() == 2; }));
    // Goes well past the 0.4 seconds, so a request that was merely delayed would have been made by
    // now.
    env.advance(1.0);
    EXPECT_EQ(engine->callCount(kPlayUrl), 0u);

    struct Case {
        const char* what;
        int64_t row;
        bool isBt;
        uint32_t folder;
    };
    // The last two rows check each index separately: first the sub-file row is out of range while
    // its folder exists, then the sub-file exists but folder 5 doesn't.
    const std::vector<Case> missing = {
        {"past the tasks", 2, false, 0},
        {"negative", -1, false, 0},
        {"past the sub-files", 1, true, 0},
        {"sub-file without its task", 0, true, 5},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.what);
        // Clearing the seen notices lets each case expect exactly one. No loop runs between the
        // call and the check, so the refusal must be posted before reqOpenVodVideo returns.
        seen.clear();
        ostrel->reqOpenVodVideo(c.row, c.isBt, c.folder);
        ASSERT_EQ(named(kFZNotificationRspVodOpenVideo).size(), 1u);
        expectError(named(kFZNotificationRspVodOpenVideo)[0].error(), FZLogicErrorDomain, -3, "没有找到该文件。");
    }
    env.runUntilIdle();
    EXPECT_EQ(routed("/req_last_play_pos").size(), 2u) << "nothing asked for a missing row";
}

TEST_F(OstrelOpenFakeTest, ACancelDuringTheDelayDropsTheAddressRequestAndTheNextOpenAsksAgain) {
    startFake();
    data()->marOstrelList = {row(1, "a.mp4", "http://example.invalid/a.mp4")};
    ostrel->reqOpenVodVideo(0, false, 0);
    // Halfway through the delay: the open is under way, but the addresses haven't been asked for
    // yet.
    env.advance(0.2);
    centre->vodLogic->cancelActon();
    env.advance(1.0);
    EXPECT_EQ(engine->callCount(kPlayUrl), 0u) << "no engine request after the cancel";
    EXPECT_TRUE(named(kFZNotificationRspVodOpenVideo).empty());

    ostrel->reqOpenVodVideo(0, false, 0);
    EXPECT_FALSE(centre->vodLogic->bUICanceled) << "a new open clears the cancel";
    env.advance(0.4);
    // Exactly one: the new open makes its own request and the cancelled one doesn't come back with
    // it.
    EXPECT_EQ(engine->callCount(kPlayUrl), 1u);
    // Its addresses come back and the open is answered once.
    OZR_OSTREL_PLAY_URL_RESULT r{};
    // The result starts out zeroed and at most size - 1 bytes are copied, so the address stays
    // terminated. Only the first quality is filled, and it is expected in strNormalUrl.
    std::strncpy(r.quality[0].url, "http://n", sizeof r.quality[0].url - 1);
    // Has to be set before the answer is fired, because the play data is expected to carry this
    // cookie once the open is answered.
    engine->ostrelCookie = "Cookie: vod=1";
    ASSERT_TRUE(engine->fireOstrelPlayUrl(r));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo));
    EXPECT_EQ(named(kFZNotificationRspVodOpenVideo)[0].error(), nullptr);
    EXPECT_EQ(play()->strNormalUrl, "http://n");
    EXPECT_EQ(play()->strCookie, "Cookie: vod=1") << "the engine's offline cookie";
    // Runs whatever is still queued, so that a second answer or a handle released late would show
    // in the two checks below.
    env.runUntilIdle();
    EXPECT_EQ(named(kFZNotificationRspVodOpenVideo).size(), 1u);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

// ---- the cookie ----

TEST_F(OstrelOpenFakeTest, CookieTable) {
    struct Case {
        const char* what;
        std::string url, text;
        std::vector<std::string> after;  // the store's cookies afterwards
    };
    // Same domain as the new cookie but another name: it must survive every row, so setting one
    // cookie may not clear the domain.
    const std::string kept = "keep=1@.nimbera.test/#0";
    // Same name but another domain: it must survive too, so replacing may not go by the name
    // alone.
    const std::string other = "sid=X@.else.test/#0";
    // A cookie is stored only if the host is nimbera.test or ends in .nimbera.test, whatever its
    // case or port. The "Cookie: " prefix is optional. The value stops at a second equals sign, so
    // "sid=a=b" stores a. An empty name, a missing equals sign or a line break stores nothing.
    const std::vector<Case> cases = {
        {"prefixed", "http://dl.nimbera.test/f", "Cookie: sid=abc", {kept, other, "sid=abc@.nimbera.test/#0"}},
        {"bare", "http://DL.Nimbera.Test:8080/f", "sid=abc", {kept, other, "sid=abc@.nimbera.test/#0"}},
        {"the domain itself", "http://nimbera.test/", "sid=abc", {kept, other, "sid=abc@.nimbera.test/#0"}},
        {"no =", "http://dl.nimbera.test/f", "Cookie: sidabc", {kept, other}},
        {"a second =", "http://dl.nimbera.test/f", "Cookie: sid=a=b", {kept, other, "sid=a@.nimbera.test/#0"}},
        {"empty name", "http://dl.nimbera.test/f", "=abc", {kept, other}},
        {"host outside the domain", "http://evil.example/f", "sid=abc", {kept, other}},
        {"host that only ends like it", "http://xnimbera.test/f", "sid=abc", {kept, other}},
        {"domain inside the host", "http://nimbera.test.evil.example/f", "sid=abc", {kept, other}},
        {"no address", "", "sid=abc", {kept, other}},
        {"CR LF", "http://dl.nimbera.test/f", "Cookie: sid=abc\r\nX-Other: 1", {kept, other}},
        {"LF", "http://dl.nimbera.test/f", "sid=abc\nx", {kept, other}},
        {"empty", "http://dl.nimbera.test/f", "", {kept, other}},
    };
    NSHTTPCookieStorage& store = NSHTTPCookieStorage::sharedHTTPCookieStorage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The store is shared, so without this a sid stored by one row would still be there when
        // the next row expects none.
        store.removeAllCookies();
        store.setCookie(NSHTTPCookie::cookieWithProperties({{NSHTTPCookieName, Value("keep")},
                                                            {NSHTTPCookieValue, Value("1")},
                                                            {NSHTTPCookieDomain, Value(kDomain)}}));
        store.setCookie(NSHTTPCookie::cookieWithProperties({{NSHTTPCookieName, Value("sid")},
                                                            {NSHTTPCookieValue, Value("X")},
                                                            {NSHTTPCookieDomain, Value(".else.test")}}));
        ostrel->setCookieToSystem(c.url, c.text);
        EXPECT_EQ(cookieTexts(), c.after);
    }
    // A cookie of the same name in the domain is replaced, the others stay.
    store.removeAllCookies();
    ostrel->setCookieToSystem("http://dl.nimbera.test/f", "Cookie: sid=1");
    ostrel->setCookieToSystem("http://dl.nimbera.test/f", "Cookie: other=2");
    ostrel->setCookieToSystem("http://a.dl.nimbera.test/g", "Cookie: sid=3");
    // The third call comes from another host, yet it replaces sid=1, because cookies are stored
    // for the whole domain. The new value takes the old one's place in the order, ahead of
    // other=2.
    EXPECT_EQ(cookieTexts(), (std::vector<std::string>{"sid=3@.nimbera.test/#0", "other=2@.nimbera.test/#0"}));
    EXPECT_EQ(store.cookieHeaderForURL("http://dl.nimbera.test/x"), "sid=3; other=2");
}

// ---- cache opens refused before any download ----

TEST_F(OstrelOpenFakeTest, CacheOpenRefusalsBeforeAnyDownload) {
    struct Case {
        const char* what;
        std::string key, name;
        int64_t code;
        const char* text;
    };
    // Key and extension together form the name of the cache file, so both are limited: the key to
    // exactly 40 hexadecimal digits, the extension to 10 letters or digits. In "a.b/../../x" the
    // text after the last dot is "/x", which fails on its slash.
    const std::vector<Case> cases = {
        {"key with a path", "../x", "a.pdf", -1, "参数太少"},
        {"key of 39", std::string(kCid).substr(1), "a.pdf", -1, "参数太少"},
        {"key not hexadecimal", std::string(39, 'A') + "G", "a.pdf", -1, "参数太少"},
        {"empty key", "", "a.pdf", -1, "参数太少"},
        {"extension of 11", kCid, "a.abcdefghijk", -1, "参数太少"},
        {"extension with a slash", kCid, "a.b/../../x", -1, "参数太少"},
        {"extension with a dash", kCid, "a.m-p4", -1, "参数太少"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data()->marOstrelList = {row(1, c.name, "l", c.key)};
        ostrel->reqOpenOstrelTask(0, false);
        // Checked with no loop run in between, so each refusal has to be posted during the call
        // itself.
        ASSERT_EQ(named(kFZNotificationRspOpenOstrelTask).size(), ++n);
        expectError(named(kFZNotificationRspOpenOstrelTask).back().error(), FZLogicErrorDomain, c.code, c.text);
    }
    // A missing row.
    ostrel->reqOpenOstrelTask(3, false);
    // The sub-file list is empty here, so even row 0 is missing. Both calls must post, hence n +
    // 2.
    ostrel->reqOpenOstrelTask(0, true);
    ASSERT_EQ(named(kFZNotificationRspOpenOstrelTask).size(), n + 2);
    expectError(named(kFZNotificationRspOpenOstrelTask).back().error(), FZLogicErrorDomain, -3, "没有找到该文件。");
    // Counted over all the refusals above: the key, the name and the row are checked before the
    // limit is touched, so there is nothing to release on these paths.
    EXPECT_EQ(engine->callCount("ozr_set_download_limit_speed"), 0u) << "no hold taken";
    EXPECT_TRUE(NSHTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty()) << "no cookie set";
    EXPECT_EQ(QEHttpManager::sharedManager()->downloadCount(), 0u);
    EXPECT_FALSE(ostrel->isOpeningThroughCache());

    // Names that do make a cache file.
    for (const char* name : {"a.pdf", "noextension", "a.ABCDEFGHIJ", "archive.tar.gz"})
        EXPECT_TRUE(FZLogicOstrel::hasCacheExtension(name)) << name;
    // Lower-case digits are accepted as well; the bad key in the table fails because G lies just
    // past F.
    EXPECT_TRUE(FZLogicOstrel::isCacheKey("00112233445566778899aabbccddeeff00112233"));
}

TEST_F(OstrelOpenFakeTest, ARefusalOfTheBridgeReleasesTheHoldAtOnce) {
    // No cookie text: the bridge gets three elements and refuses.
    auto item = row(1, "a.pdf", "l");
    item->strCookie.clear();
    // The list holds the same object as item, so the changes made to it further down reach the
    // module without filling the list again.
    data()->marOstrelList = {item};
    ostrel->reqOpenOstrelTask(0, false);
    ASSERT_EQ(named(kFZNotificationRspOpenOstrelTask).size(), 1u);
    expectError(named(kFZNotificationRspOpenOstrelTask)[0].error(), FZLogicErrorDomain, -1, "参数太少");
    // Unlike the refusals in the test before, this one comes after the hold was taken, so the
    // limit has to be given back on the way out.
    EXPECT_EQ(engine->downloadLimit, -1);
    std::vector<std::string> limits;
    for (const std::string& call : engine->calls())
        if (call.rfind("ozr_set_download_limit_speed", 0) == 0) limits.push_back(call);
    // The order counts as much as the values: the hold is taken once and released once, with no
    // further calls that could leave the engine slowed.
    EXPECT_EQ(limits,
              (std::vector<std::string>{"ozr_set_download_limit_speed(10)", "ozr_set_download_limit_speed(-1)"}));
    EXPECT_FALSE(ostrel->isOpeningThroughCache());
    // A later notice of the bridge is not this module's any more.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer, Value(),
                                                  manager->bufferModular.get());
    EXPECT_EQ(named(kFZNotificationRspOpenOstrelTask).size(), 1u);

    // No address: the list ends before it and the bridge refuses it.
    item->strCookie = "Cookie: sid=1";
    item->strURL.clear();
    ostrel->reqOpenOstrelTask(0, false);
    ASSERT_EQ(named(kFZNotificationRspOpenOstrelTask).size(), 2u);
    EXPECT_EQ(named(kFZNotificationRspOpenOstrelTask)[1].error()->code(), -1) << "the list ends at the missing address";
    EXPECT_EQ(engine->downloadLimit, -1);
}

// ---- screenshot and the engine-side cancel ----

TEST_F(OstrelOpenFakeTest, ScreenshotOnlyForAVideoTaskWithAGcidAndNoShot) {
    startFake({{"screenshots", {{kGcid, "http://shots.invalid/a.jpg"}}}});
    Reachability::setStatusForTesting(1);
    FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    // The five rows have different gcids, apart from the one that is empty, so the logged request
    // tells which row was asked about.
    auto video = row(1, "a.mp4", "l");
    auto text = row(2, "a.txt", "l", kCid, "A0112233445566778899AABBCCDDEEFF00112233");
    auto noGcid = row(3, "b.mp4", "l", kCid, "");
    auto shot = row(4, "c.mp4", "l", kCid, "B0112233445566778899AABBCCDDEEFF00112233");
    shot->setStrSmallShotUrl("http://shots.invalid/c.jpg");
    auto sub = row(5, "d.mp4", "l", kCid, "C0112233445566778899AABBCCDDEEFF00112233");
    sub->bIsBt = true;
    // The video that qualifies stands last and is asked last. A request wrongly made for another
    // row would already have been issued by the time its answer is awaited.
    data()->marOstrelList = {text, noGcid, shot, video};
    data()->marSubFileList = {sub};
    for (uint32_t r : {0u, 1u, 2u}) ostrel->reqGetScreenShot(r, false);
    // This sub-file is a video with a gcid and no shot, so only its being a sub-file keeps it from
    // being asked.
    ostrel->reqGetScreenShot(0, true);
    ostrel->reqGetScreenShot(3, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot));
    EXPECT_EQ(named(kFZNotificationRspVodGetScreenShot)[0].error(), nullptr) << "the bridge's notice";
    const auto asked = routed("/req_screenshot");
    // One request in the log for five calls: the four rows that don't qualify were dropped without
    // asking the server.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"].value("req_list", ""), kGcid);
    // The address is also found by gcid in the screenshot cache once the notice has arrived.
    EXPECT_EQ(FZVodScreenshotCacheLookup(kGcid), "http://shots.invalid/a.jpg");

    seen.clear();
    ostrel->reqGetScreenShot(9, false);
    ASSERT_EQ(named(kFZNotificationRspVodGetScreenShot).size(), 1u);
    expectError(named(kFZNotificationRspVodGetScreenShot)[0].error(), FZLogicErrorDomain, -3, "没有找到该文件。");
}

TEST_F(OstrelOpenFakeTest, CancelActionDropsThePendingRequestAndItsHandle) {
    data()->marOstrelList = {row(1, "folder", "l")};
    // Used here just to get a request pending: the fake engine isn't told to answer, so the action
    // id and the handle stay in place until the cancel.
    ostrel->reqOpenBT(0);
    ASSERT_NE(ostrel->uOstrelActionId, 0u);
    // Copied before the cancel, which sets the member back to 0; the engine must still be told the
    // old id.
    const uint32_t action = ostrel->uOstrelActionId;
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore + 1);
    ostrel->cancelAction();
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);
    EXPECT_EQ(engine->callCount("ozr_ostrel_cancel_action"), 1u);
    EXPECT_EQ(engine->calls().back(), "ozr_ostrel_cancel_action(" + std::to_string(action) + ")");
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore) << "the request's handle is released";
    // With nothing pending the engine is told 0 and nothing else changes.
    ostrel->cancelAction();
    EXPECT_EQ(engine->calls().back(), "ozr_ostrel_cancel_action(0)");
}

}  // namespace
