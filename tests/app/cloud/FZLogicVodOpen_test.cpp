// The cloud-play module's open side: play addresses from the engine (a fake
// engine behind the seam), the transcoding wait and the play position from
// the loopback cloud-play fake, the offline task's ids, cancels, and the
// subtitle cache.
#include <gtest/gtest.h>

#include <cstring>

#include "app/fakes/fake_ozr.h"
#include "cloud/FZLogicVod.h"
#include "core/FZArchive.h"
#include "core/FZErrorDomains.h"
#include "core/FZOstrelData.h"
#include "vod_test_support.h"

namespace {

using vod_test::VodTest;

// Key under which the fake engine counts, refuses and remembers the play-address calls.
constexpr const char* kPlayUrl = "ozr_ostrel_get_play_url";
constexpr const char* kGcid = "00112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kCid = "C0112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kCookie = "Cookie: userid=42";
// The ".qm on the public network" row depends on this: its decoded link begins with this prefix,
// and the link that does not is sent to the transcoding request instead.
constexpr const char* kPrefix = "http://pubnet.nimbera.invalid:8080";

struct Addresses {
    std::string normal, high, mobile1, mobile2;
};

// Fills the four quality slots by position: 0 normal, 1 high, 2 mobile 1, 3 mobile 2. The struct
// starts zeroed and strncpy stops one byte short, so a long address is cut and still ends in a
// zero.
OZR_OSTREL_PLAY_URL_RESULT playResult(int32_t code, const Addresses& a = {}) {
    OZR_OSTREL_PLAY_URL_RESULT r{};
    r.result = code;
    const std::string* texts[] = {&a.normal, &a.high, &a.mobile1, &a.mobile2};
    for (int i = 0; i < 4; ++i) std::strncpy(r.quality[i].url, texts[i]->c_str(), sizeof r.quality[i].url - 1);
    return r;
}

// Nests the reply as body.resp, the shape the cloud-play fake serves. A delay holds the reply
// back, which the cancel test uses to keep a request running.
nlohmann::json tryVodReply(const nlohmann::json& resp, double delay = 0) {
    return {{"body", {{"resp", resp}}}, {"delay", delay}};
}

class FZLogicVodOpenTest : public VodTest {
  protected:
    void SetUp() override {
        VodTest::SetUp();
        observe({kFZNotificationRspVodOpenVideo, kFZNotificationRspGetVodTransWait, kFZNotificationRspQueryPlayPos,
                 kFZNotificationRspAddVodFile, kFZNotificationRspVodGetSubTitle});
        engine = std::make_unique<FakeOzr>();
        engine->ostrelCookie = kCookie;
        FZVodInterface::setVizzelUrlPrefix(kPrefix);
        // Taken last, once the engine is in place, so tests can compare the handle count at their
        // end with it and see handles that did not come back.
        handlesBefore = FZOzrHandleCount();
    }
    void TearDown() override {
        // An open leaves a delayed perform on the shared main loop. Dropping it first keeps it
        // from firing in a later test; the fake engine goes last, after the base teardown.
        RunLoop::main().cancelPerforms(vod.get());
        VodTest::TearDown();
        engine.reset();
    }

    // One record in marVodList at the row.
    static void setRecord(const std::string& gcid, const std::string& cid, const std::string& name,
                          const std::string& link, uint32_t row = 0) {
        auto r = std::make_shared<FZVodCellData>();
        r->strGcid = gcid;
        r->strCid = cid;
        r->strFileName = name;
        r->strOrignUrl = link;
        r->ullFileSize = 1234;
        // The hash is derived from the row, so row 0 gets 5000, and the position query can be
        // checked against it.
        r->ullUrlHash = 5000 + row;
        auto& list = data()->marVodList;
        // Grows the list when the row is missing, so a second call for the same row replaces its
        // record and does not add another.
        if (list.size() <= row) list.resize(row + 1);
        list[row] = r;
    }
    // Opens the row and, 0.4 seconds later on the virtual clock, sees its
    // engine request.
    void openAndWaitForEngine(uint32_t row = 0) {
        // Counted before the open, since the count runs on through the whole test and an earlier
        // request would otherwise end the wait at once.
        const size_t before = engine->callCount(kPlayUrl);
        vod->reqOpenVodVideo(row, false, 0);
        RunLoop::main().advance(0.4);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return engine->callCount(kPlayUrl) > before; }));
    }
    // Answers the last engine request and runs until the open has posted n
    // replies in all.
    void answer(const OZR_OSTREL_PLAY_URL_RESULT& r) { ASSERT_TRUE(engine->fireOstrelPlayUrl(r)); }
    // n counts from 1 over all replies of the test, so callers pass a running number. Null means
    // either success or no reply at all; the missing reply has then already been recorded as a
    // failure by the EXPECT, which is used because ASSERT needs a void function.
    std::shared_ptr<NSError> openReply(size_t n) {
        EXPECT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, n));
        const auto seen = named(kFZNotificationRspVodOpenVideo);
        return seen.size() >= n ? seen[n - 1].error() : nullptr;
    }
    // The last request of the route (null when none came).
    nlohmann::json lastRequest(const std::string& route) const {
        nlohmann::json found;
        for (const auto& r : requests())
            if (r["route"] == route) found = r;
        return found;
    }
    // Counts since the fake started, so a test with several opens compares against a count taken
    // before the open.
    size_t routeCount(const std::string& route) const {
        size_t n = 0;
        for (const auto& r : requests())
            if (r["route"] == route) ++n;
        return n;
    }

    std::unique_ptr<FakeOzr> engine;
    size_t handlesBefore = 0;
};

void expectError(const std::shared_ptr<NSError>& error, const char* domain, int64_t code, const char* text) {
    // Guards the dereferences below; on null it ends this helper and the caller goes on.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), domain);
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->localizedDescription(), text);
}

// ---- play addresses ----

TEST_F(FZLogicVodOpenTest, PlayAddressResults) {
    struct Row {
        const char* what;
        int32_t code;
        Addresses addresses;
        std::string name, link;
        // nullopt: the transcoding request follows (its wait ends the open).
        std::optional<int64_t> error;
        // Expected play data, compared only in rows whose error is 0. Any other error value is the
        // engine's own code, which must reach the reply unchanged.
        std::string normal, high, cookie;
    };
    const std::string qmLink = "http%3A%2F%2Fpubnet.nimbera.invalid%3A8080%2Fdir%2FA%20b.QM";
    // Blank means empty after trimming: with " \t" as normal and a real high address, normal is
    // kept as it is, but with "" and "\r\n" the first mobile address that is set takes its place.
    // Codes 1 and 2 lead to the transcoding request, unless the file name ends in .qm (upper case
    // counts) and the decoded link is on the public network; that link then becomes the high
    // address, without a cookie.
    const std::vector<Row> rows = {
        {"normal and high",
         0,
         {"http://n", "http://h", "http://m1", ""},
         "a.mp4",
         "l",
         0,
         "http://n",
         "http://h",
         kCookie},
        {"normal empty beside high",
         0,
         {" \t", "http://h", "http://m1", ""},
         "a.mp4",
         "l",
         0,
         " \t",
         "http://h",
         kCookie},
        {"mobile 1", 0, {"", "\r\n", "http://m1", "http://m2"}, "a.mp4", "l", 0, "http://m1", "\r\n", kCookie},
        {"only mobile 2", 0, {"", "", "", "http://m2"}, "a.mp4", "l", 0, "http://m2", "", kCookie},
        {"no address", 0, {}, "a.mp4", "l", std::nullopt, "", "", ""},
        {".qm on the public network",
         1,
         {},
         "Movie.QM",
         qmLink,
         0,
         "",
         "http://pubnet.nimbera.invalid:8080/dir/A b.QM",
         ""},
        {".qm elsewhere", 2, {}, "Movie.qm", "http%3A%2F%2Felse.invalid%2Fa.qm", std::nullopt, "", "", ""},
        {"not a .qm", 1, {}, "Movie.mp4", qmLink, std::nullopt, "", "", ""},
        {"another code", 7, {}, "a.mp4", "l", 7, "", "", ""},
    };
    // One reply serves the whole table: status 1 with a wait of 100 ends the open with error 2, so
    // a row that reached the transcoding request can be told from the others.
    startFake({{"replies", {{"/req_try_vod", tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", 100}})}}}});
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        setRecord(kGcid, kCid, row.name, row.link);
        // Both counts are taken before the open, because the requests of earlier rows are still in
        // the list.
        const size_t tryVods = routeCount("/req_try_vod");
        const size_t adds = routeCount("/req_add_record");
        openAndWaitForEngine();
        answer(playResult(row.code, row.addresses));
        const std::shared_ptr<NSError> error = openReply(++n);
        std::shared_ptr<FZPlayData> p = play();
        if (!row.error) {
            expectError(error, FZOzrErrorDomain, 2, "转码未完成");
            EXPECT_EQ(routeCount("/req_try_vod"), tryVods + 1);
            EXPECT_EQ(p->iTransWaitTime, 100);
            continue;
        }
        // Neither a usable address nor an engine error may ask for transcoding.
        EXPECT_EQ(routeCount("/req_try_vod"), tryVods);
        if (*row.error != 0) {
            expectError(error, FZOzrErrorDomain, *row.error, "获取点播地址失败");
            continue;
        }
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(p->strNormalUrl, row.normal);
        EXPECT_EQ(p->strHighUrl, row.high);
        EXPECT_EQ(p->strCookie, row.cookie);
        // The history record follows.
        EXPECT_TRUE(waitUntil([&] { return routeCount("/req_add_record") == adds + 1; }));
    }
    // Four rows with addresses and the .qm row succeed, which makes 5. The rows that failed must
    // have added no record.
    EXPECT_EQ(routeCount("/req_add_record"), 5u);

    // The engine refuses the request.
    engine->setStatus(kPlayUrl, 9);
    // No answer() follows: the refused call itself ends the open, and its status 9 becomes the
    // error code.
    vod->reqOpenVodVideo(0, false, 0);
    RunLoop::main().advance(0.4);
    expectError(openReply(++n), FZOzrErrorDomain, 9, "获取点播地址失败");
    // Lets pending work finish before the handles are counted.
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore) << "every handle given to the engine came back";
}

// Follows one open through its two parallel paths: the position request goes out at once, the
// engine request after 0.4 seconds, and the play data must hold the results of both.
TEST_F(FZLogicVodOpenTest, PositionAtOnceAddressesLaterOfflineIdsAndTheRequestSent) {
    startFake(
        {{"replies",
          {{"/req_last_play_pos",
            {{"body", {{"resp", {{"ret", 0}, {"res_list", {{{"is_bt_play", 0}, {"last_play_pos", 321}}}}}}}}}}}}});
    // No ids in the record; the offline task of the link has them.
    setRecord("", "", "v.mp4", "http%3A%2F%2Fexample.invalid%2F%E4%B8%AD.mp4");
    // The task keeps its link decoded while the record's is percent-encoded (%E4%B8%AD is 中), so
    // they match only if the record's link is decoded first. The size 777 differs from the
    // record's 1234 to show which one is used.
    auto task = std::make_shared<FZOstrelCellData>();
    task->strOriginURL = "http://example.invalid/中.mp4";
    task->strGcidHex = kGcid;
    task->strCidHex = kCid;
    task->ullTaskSize = 777;
    qe_globalClassObject<FZOstrelData>()->marOstrelList = {task};

    vod->reqOpenVodVideo(0, false, 0);
    // Stops just short of the delay and then steps onto it, which pins both sides of the 0.4
    // seconds.
    RunLoop::main().advance(0.39);
    EXPECT_EQ(engine->callCount(kPlayUrl), 0u);
    RunLoop::main().advance(0.01);
    EXPECT_EQ(engine->callCount(kPlayUrl), 1u) << "0.4 seconds after the open";
    EXPECT_EQ(play()->strGcid, kGcid);
    EXPECT_EQ(play()->ullFileSize, 777u);
    // Ids found in the offline task make the transcoding request needless.
    EXPECT_EQ(routeCount("/req_try_vod"), 0u);
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryPlayPos));
    EXPECT_EQ(requests().front()["route"], "/req_last_play_pos") << "the position is asked first, at once";
    // The part before the underscore is the record's ullUrlHash, 5000 for row 0.
    EXPECT_EQ(requests().front()["params"].value("query_list", ""), "5000_0");
    auto request = engine->lastOstrelRequest(kPlayUrl);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, 777u);

    answer(playResult(0, {"http://n", "", "", ""}));
    EXPECT_EQ(openReply(1), nullptr);
    // The position came before the addresses and must survive their arrival.
    EXPECT_EQ(play()->iVideoStartTime, 321);
    EXPECT_EQ(play()->iPlayType, 0);
    EXPECT_EQ(report->events.front(), FZReportEventVodOpen);

    // Without an offline task the transcoding state is asked at once.
    qe_globalClassObject<FZOstrelData>()->marOstrelList.clear();
    vod->reqOpenVodVideo(0, false, 0);
    ASSERT_TRUE(waitUntil([&] { return routeCount("/req_try_vod") == 1; }));
    EXPECT_EQ(engine->callCount(kPlayUrl), 1u);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenVideo, 2));

    // A row that is not there.
    vod->reqOpenVodVideo(5, false, 0);
    // Read without running the loop: the error for a missing row is posted within the call itself.
    expectError(named(kFZNotificationRspVodOpenVideo).back().error(), FZLogicErrorDomain, -3, "没有找到该文件。");
}

// ---- transcoding wait ----

TEST_F(FZLogicVodOpenTest, TranscodingWaitReplies) {
    struct Row {
        const char* what;
        nlohmann::json reply;
        int64_t code;
        const char* text;
        int wait;
        bool over24;
        // Whether the wait notification carries an error, apart from the open's own reply, which
        // has one in each of these rows.
        bool replyError = false;
    };
    // The limit is 24 * 60 * 60 = 86400 and counts as over: 86400 gives true, 86399 false. A
    // negative wait is turned into 86401, one past the limit, so it is over as well. A reply of
    // status 0 without ids succeeds as a request, yet the open fails because there is no gcid to
    // ask the engine with.
    const std::vector<Row> rows = {
        {"a day", tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", 86400}}), 2, "转码未完成", 86400, true},
        {"a second less", tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", 86399}}), 2, "转码未完成", 86399,
         false},
        {"negative", tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", -3}}), 2, "转码未完成", 86401, true},
        {"failed", tryVodReply({{"ret", 5}}), 33, "获取点播地址失败", 0, false, true},
        {"no ids", tryVodReply({{"ret", 0}, {"status", 0}}), 33, "gcid为空", 0, false},
    };
    startFake();
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        setConfig({{"replies", {{"/req_try_vod", row.reply}}}});
        // Empty ids send the open straight to the transcoding request, so the clock need not be
        // advanced and the engine is not called.
        setRecord("", "", "v.mp4", "http%3A%2F%2Fexample.invalid%2Fv.mp4");
        vod->reqOpenVodVideo(0, false, 0);
        expectError(openReply(++n), FZOzrErrorDomain, row.code, row.text);
        EXPECT_EQ(play()->iTransWaitTime, row.wait);
        EXPECT_EQ(play()->bTransWaitOver24Hours, row.over24);
        // One wait notification for each open, already posted when the open's reply is seen. The
        // ASSERT also keeps back() from an empty list.
        ASSERT_EQ(named(kFZNotificationRspGetVodTransWait).size(), n);
        EXPECT_EQ(named(kFZNotificationRspGetVodTransWait).back().error() != nullptr, row.replyError);
    }
    EXPECT_EQ(engine->callCount(kPlayUrl), 0u);
    const nlohmann::json tryVod = lastRequest("/req_try_vod");
    ASSERT_TRUE(tryVod.is_object());
    // The link is sent still encoded, as the record holds it.
    EXPECT_EQ(tryVod["params"].value("url", ""), "http%3A%2F%2Fexample.invalid%2Fv.mp4");
}

// Guards against a loop: engine, transcoding, engine again, then the end. Status 0 with ids means
// there is nothing to wait for, so the second engine request needs no clock step; when it fails
// too, transcoding must not be asked again.
TEST_F(FZLogicVodOpenTest, NoWaitAsksTheAddressesOnceMoreAndThenEnds) {
    startFake({{"replies",
                {{"/req_try_vod",
                  tryVodReply({{"ret", 0}, {"status", 0}, {"src_info", {{"gcid", kGcid}, {"cid", kCid}}}})}}}});
    setRecord(kGcid, kCid, "v.mp4", "http%3A%2F%2Fexample.invalid%2Fv.mp4");
    openAndWaitForEngine();
    answer(playResult(1));
    // No wait: the addresses are asked again at once.
    ASSERT_TRUE(waitUntil([&] { return engine->callCount(kPlayUrl) == 2; }));
    answer(playResult(2));
    expectError(openReply(1), FZOzrErrorDomain, 2, "转码未完成");
    EXPECT_EQ(play()->iTransWaitTime, 0);
    EXPECT_FALSE(play()->bTransWaitOver24Hours);
    // Gives a third engine request or a second transcoding request the chance to show up before
    // the counts are checked.
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(routeCount("/req_try_vod"), 1u);
    EXPECT_EQ(engine->callCount(kPlayUrl), 2u);
}

// ---- cancel ----

TEST_F(FZLogicVodOpenTest, CancelledOpensPostNothingAndTheNextOpenPostsOnce) {
    // Two replies for one route, served in order: the first is slow with wait 5, the second
    // immediate with wait 100, so the wait tells whose reply was used.
    startFake({{"replies",
                {{"/req_try_vod",
                  {tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", 5}}, 1.0),
                   tryVodReply({{"ret", 0}, {"status", 1}, {"trans_wait", 100}})}}}}});

    // During the 0.4 seconds: no engine request.
    setRecord(kGcid, kCid, "v.mp4", "l");
    vod->reqOpenVodVideo(0, false, 0);
    vod->cancelActon();
    EXPECT_TRUE(vod->bUICanceled);
    // Well past the 0.4 seconds, so a perform that survived the cancel would have reached the
    // engine.
    RunLoop::main().advance(1.0);
    EXPECT_EQ(engine->callCount(kPlayUrl), 0u);
    openAndWaitForEngine();
    EXPECT_FALSE(vod->bUICanceled);
    answer(playResult(0, {"http://n2"}));
    EXPECT_EQ(openReply(1), nullptr);
    ASSERT_TRUE(waitUntil([&] { return routeCount("/req_add_record") == 1; }));
    EXPECT_EQ(engine->callCount(kPlayUrl), 1u) << "the cancelled open sent nothing";

    // While the engine request runs: its result is dropped, even after a
    // new open started.
    openAndWaitForEngine();
    // Kept before the next open, after which the last request is a different one.
    const auto stale = engine->lastOstrelRequest(kPlayUrl);
    vod->cancelActon();
    openAndWaitForEngine();
    // The older request's late result.
    OZR_OSTREL_PLAY_URL_RESULT old = playResult(0, {"http://old"});
    {
        std::lock_guard<std::mutex> lock(engine->ostrelRequestMutex_);
        // answer() goes to the last request in the list, so putting the cancelled one back at the
        // end directs the old result to it.
        engine->ostrelRequests.push_back(*stale);
    }
    answer(old);
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(named(kFZNotificationRspVodOpenVideo).size(), 1u);
    {
        std::lock_guard<std::mutex> lock(engine->ostrelRequestMutex_);
        // Takes the cancelled request off again, so the next answer() reaches the open that is
        // still running.
        engine->ostrelRequests.erase(engine->ostrelRequests.end() - 1);
    }
    answer(playResult(0, {"http://new"}));
    EXPECT_EQ(openReply(2), nullptr);
    EXPECT_EQ(play()->strNormalUrl, "http://new");

    // While the transcoding request runs: its reply (slow, wait 5) is
    // dropped; the next open's (wait 100) is the one posted.
    setRecord("", "", "v.mp4", "l");
    vod->reqOpenVodVideo(0, false, 0);
    // The first request must have reached the fake before the cancel, or the next open could be
    // given the slow reply meant for this one.
    ASSERT_TRUE(waitUntil([&] { return routeCount("/req_try_vod") == 1; }));
    vod->cancelActon();
    vod->reqOpenVodVideo(0, false, 0);
    expectError(openReply(3), FZOzrErrorDomain, 2, "转码未完成");
    EXPECT_EQ(play()->iTransWaitTime, 100);
    // The slow reply comes and changes nothing.
    // (Its absence is what is checked: the loop runs past its arrival.)
    RunLoop::main().runUntil([] { return false; }, 2.0);
    EXPECT_EQ(named(kFZNotificationRspVodOpenVideo).size(), 3u);
    EXPECT_EQ(named(kFZNotificationRspGetVodTransWait).size(), 1u);
    EXPECT_EQ(play()->iTransWaitTime, 100);
    RunLoop::main().runUntilIdle();
    // Cancelled requests must give back their handles too.
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

// ---- subtitles ----

TEST_F(FZLogicVodOpenTest, SubtitlesFromTheCacheWhenTheRequestFailsAndTheCacheKeepsTwoHundred) {
    startFake(
        {{"replies",
          {{"/subtitle/list",
            {{"body", {{"ret", 0}, {"sublist", {{{"sname", "中文"}, {"scid", "S1"}, {"surl", "http://s"}}}}}}}}}}});
    std::shared_ptr<FZPlayData> p = play();
    p->resetProperties();

    // No ids: no request, nothing posted.
    vod->reqGetSubTitle();
    p->strGcid = kGcid;
    // A gcid without a cid is not enough to send the request.
    vod->reqGetSubTitle();
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(named(kFZNotificationRspVodGetSubTitle).empty());

    p->strCid = kCid;
    vod->reqGetSubTitle();
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetSubTitle, 1));
    EXPECT_EQ(named(kFZNotificationRspVodGetSubTitle)[0].error(), nullptr);
    ASSERT_EQ(p->marSubTitles.size(), 1u);

    // The request fails: the cached list answers.
    setConfig({{"replies", {{"/subtitle/list", {{"body", {{"ret", 9}}}}}}}});
    // Emptied so that the one subtitle found afterwards can only have come from the cache.
    p->marSubTitles.clear();
    vod->reqGetSubTitle();
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetSubTitle, 2));
    EXPECT_EQ(named(kFZNotificationRspVodGetSubTitle)[1].error(), nullptr);
    ASSERT_EQ(p->marSubTitles.size(), 1u);
    EXPECT_EQ(p->marSubTitles[0]->strSubTitleName, "中文");
    // A video not in the cache gets the error.
    p->strGcid = "FF112233445566778899AABBCCDDEEFF00112233";
    p->marSubTitles.clear();
    vod->reqGetSubTitle();
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetSubTitle, 3));
    EXPECT_NE(named(kFZNotificationRspVodGetSubTitle)[2].error(), nullptr);
    EXPECT_TRUE(p->marSubTitles.empty());

    // Storing a 201st video drops the one stored first.
    for (int i = 1; i <= 200; ++i) {
        char gcid[41];
        // Pads the number to 40 digits, the length of a gcid, plus the closing zero: 1 becomes 39
        // zeros and a 1.
        std::snprintf(gcid, sizeof gcid, "%040d", i);
        p->strGcid = gcid;
        // Calls the reply handler directly with no error, which stores the current gcid without a
        // request. With kGcid stored earlier, these 200 make 201.
        vod->responseGetSubTitle(nullptr);
    }
    const ValueDictionary cache = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZPlayDataSubTitlesCacheKey);
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_EQ(cache.count(kGcid), 0u) << "the oldest went";
    EXPECT_EQ(cache.count(std::string(39, '0') + "1"), 1u);
    // Storing one again makes it the newest.
    p->strGcid = std::string(39, '0') + "1";
    vod->responseGetSubTitle(nullptr);
    p->strGcid = kGcid;
    vod->responseGetSubTitle(nullptr);
    const ValueDictionary after = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZPlayDataSubTitlesCacheKey);
    EXPECT_EQ(after.size(), 200u);
    EXPECT_EQ(after.count(std::string(39, '0') + "1"), 1u);
    EXPECT_EQ(after.count(std::string(39, '0') + "2"), 0u);
}

}  // namespace
