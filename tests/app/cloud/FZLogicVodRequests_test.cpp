// Two requests of the cloud-play module's open side against the loopback
// cloud-play fake: the small screenshot of a list row (through the thumbnail
// bridge, which the fake also answers) and the try-vod request whose reply
// nobody reads.
#include <gtest/gtest.h>

#include "cloud/FZLogicVod.h"
#include "core/FZErrorDomains.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "core/FZVodScreenshotCache.h"
#include "vod_test_support.h"

namespace {

using vod_test::VodTest;

// One spelling serves as the key in the fake's screenshot table, as the id of row 3 and as the key
// of the cache lookup, so a reply can be traced from the fake to the row it fills.
constexpr const char* kGcid = "00112233445566778899AABBCCDDEEFF00112233";

class FZLogicVodRequestsTest : public VodTest {
  protected:
    void SetUp() override {
        VodTest::SetUp();
        observe(
            {kFZNotificationRspVodGetScreenShot, kFZNotificationRspVodOpenVideo, kFZNotificationRspGetVodTransWait});
        // The support core is shared between tests, so the manager has to be set before a request
        // is made and taken out again in TearDown.
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
    }
    void TearDown() override {
        // The screenshot test points the bridge at the loopback fake's address, which lasts no
        // longer than the fake does. Putting a fixed address back keeps it from reaching a later
        // test.
        FZModularThumbnail::setServerAddress("http://vod.nimbera.invalid");
        FZSupportCore::shareSupportCore()->setModularManager(nullptr);
        VodTest::TearDown();
    }
    static std::shared_ptr<FZVodCellData> record(const std::string& gcid, bool isBt = false,
                                                 const std::string& shot = "") {
        auto r = std::make_shared<FZVodCellData>();
        r->strGcid = gcid;
        r->bIsBt = isBt;
        if (!shot.empty()) r->setStrSmallShotUrl(shot);
        return r;
    }
    // Reads the fake's record anew at each call, so its size can be polled inside waitUntil.
    // Arrival order is kept, which is what lets the tests pick a request by its position.
    std::vector<nlohmann::json> routed(const std::string& route) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : requests())
            if (r["route"] == route) out.push_back(r);
        return out;
    }

    std::shared_ptr<FZModularManager> manager;
};

TEST_F(FZLogicVodRequestsTest, ScreenshotOfARowOnlyWhenItHasAGcidAndNoShot) {
    startFake({{"screenshots", {{kGcid, "http://shots.invalid/a.jpg"}}}});
    network(1);
    FZModularThumbnail::setServerAddress(base);
    // Row 0 has no gcid, row 1 is a BitTorrent record, row 2 already has a shot, and row 3 is the
    // one row that qualifies. With four rows, 4 is the first position past the end.
    data()->marVodList = {record(""), record("A0112233445566778899AABBCCDDEEFF00112233", true),
                          record("B0112233445566778899AABBCCDDEEFF00112233", false, "http://shots.invalid/b.jpg"),
                          record(kGcid)};
    data()->marSubFileList = {record("C0112233445566778899AABBCCDDEEFF00112233")};
    for (uint32_t row : {0u, 1u, 2u}) vod->reqGetScreenShot(row, false);
    vod->reqGetScreenShot(3, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot));
    EXPECT_EQ(named(kFZNotificationRspVodGetScreenShot)[0].error(), nullptr) << "the bridge's notice";
    // Four calls were made, yet one request went out. The count is read after row 3's reply, so a
    // request sent for rows 0 to 2 would show here.
    ASSERT_EQ(routed("/req_screenshot").size(), 1u);
    EXPECT_EQ(routed("/req_screenshot")[0]["params"].value("req_list", ""), kGcid);
    EXPECT_EQ(FZVodScreenshotCacheLookup(kGcid), "http://shots.invalid/a.jpg");
    // The address lands in two places, the cache under the gcid and the row itself.
    EXPECT_EQ(data()->marVodList[3]->strSmallShotUrl(), "http://shots.invalid/a.jpg");

    // A row of the sub-file list is looked up there.
    seen.clear();
    // Position 0 of the main list has no gcid and sends nothing, so a second request can come only
    // from the sub-file list's own row 0.
    vod->reqGetScreenShot(0, true);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot));
    EXPECT_EQ(routed("/req_screenshot").size(), 2u);

    // Rows that are not there.
    for (const auto& [row, isBt] : std::vector<std::pair<uint32_t, bool>>{{4, false}, {1, true}}) {
        // Each pair is one past the end of its list: 4 for the four main rows, 1 for the single
        // sub-file. Clearing the notices each round makes the count of one exact, and it is
        // checked without waiting because the refusal is posted during the call.
        seen.clear();
        vod->reqGetScreenShot(row, isBt);
        ASSERT_EQ(named(kFZNotificationRspVodGetScreenShot).size(), 1u);
        std::shared_ptr<NSError> error = named(kFZNotificationRspVodGetScreenShot)[0].error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), FZLogicErrorDomain);
        EXPECT_EQ(error->code(), -3);
        EXPECT_EQ(error->localizedDescription(), "没有找到该文件。");
    }
    env.runUntilIdle();
    EXPECT_EQ(routed("/req_screenshot").size(), 2u);
}

TEST_F(FZLogicVodRequestsTest, TryVodNoResponseNamesTheVideoOrItsTask) {
    startFake();
    struct Case {
        const char* what;
        bool isBt;
        std::string url, name;
    };
    const std::vector<Case> cases = {
        {"a whole video", false, "http://example.invalid/a b.mp4", "a b.mp4"},
        {"a sub-file", true, "magnet:?xt=urn:btih:ABC/4", "the task"},
    };
    // Number of requests matched so far, which is also the position of the next one in routed().
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<FZPlayData> p = play();
        // The play data is shared, so without the reset the second case would start with fields
        // left by the first.
        p->resetProperties();
        p->bIsBt = c.isBt;
        p->uBtIndex = 4;
        p->strOrignUrl = "http://example.invalid/a b.mp4";
        p->strVideoName = "a b.mp4";
        p->strBtOriginUrl = "magnet:?xt=urn:btih:ABC";
        p->strBtTaskName = "the task";
        // Spoils the plain link for the sub-file case. The expected "magnet:?xt=urn:btih:ABC/4"
        // can then come only from strBtOriginUrl plus "/" and uBtIndex.
        if (c.isBt) p->strOrignUrl = "ignored";
        vod->reqTryVodNoResponse();
        // No notice tells of this request, so the test polls what the fake has received.
        ASSERT_TRUE(waitUntil([&] { return routed("/req_get_method_vod").size() == n + 1; }));
        const nlohmann::json sent = routed("/req_get_method_vod")[n++];
        EXPECT_EQ(sent["params"].value("url", ""), c.url);
        EXPECT_EQ(sent["params"].value("video_name", ""), c.name);
        EXPECT_EQ(sent["params"].value("userid", ""), "123456789012");
        EXPECT_EQ(sent["params"].value("vip", ""), "1");
        EXPECT_EQ(sent["params"].value("sessionid", ""), "SESSION42");
        EXPECT_EQ(sent["cookie"], "sessionid=SESSION42; jumpkey=JUMP7; userid=123456789012");
    }
    // Its reply is read by nobody.
    env.runUntilIdle();
    EXPECT_TRUE(named(kFZNotificationRspVodOpenVideo).empty());
    EXPECT_TRUE(named(kFZNotificationRspGetVodTransWait).empty());

    // Without a usable session nothing goes out: the next request that does
    // is the one after it.
    qe_globalClassObject<FZUserData>()->strSessionid = "S\r\nX";
    vod->reqTryVodNoResponse();
    qe_globalClassObject<FZUserData>()->strSessionid = "AFTER";
    vod->reqTryVodNoResponse();
    // The loop sent two requests, so the third must carry "AFTER". Waiting for at least three,
    // running until idle and then asking for exactly three also catches a late extra one.
    ASSERT_TRUE(waitUntil([&] { return routed("/req_get_method_vod").size() >= 3; }));
    env.runUntilIdle();
    ASSERT_EQ(routed("/req_get_method_vod").size(), 3u);
    EXPECT_EQ(routed("/req_get_method_vod")[2]["params"].value("sessionid", ""), "AFTER");
}

}  // namespace
