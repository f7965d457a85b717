// The GCID of a local task: the local logic asks through the thumbnail
// bridge, whose query carries a handle of the lookup; the real engine asks
// the loopback hub fake, and the answer lands in "localGcidToTaskid" on the
// main thread. The fake engine answers for a bridge that is gone and refuses
// a query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/fakes/fake_ozr.h"
#include "common/test_util.h"
#include "core/FZLocalData.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "engine/kernel/hub_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/settings.h"
#include "offline_test_support.h"

namespace {

using offline_test::OfflineTest;

constexpr const char* kCid = "00112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kGcid = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

ValueDictionary storedGcids() {
    return NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZLocalGcidToTaskidKey);
}

class GcidEngineTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
    }
    void TearDown() override {
        ozr_uninit();
        OfflineTest::TearDown();
    }
    void startEngine(uint16_t hubPort) {
        enginetest::loopback_store();
        settings_set_str("res_query_setting.shub_addr", "127.0.0.1");
        settings_set_int("res_query_setting.shub_port", hubPort);
        const std::string data = dir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(waitUntil([] { return ozr_get_network_state() == 2; }));
    }
    // Waits until the engine answered every lookup and the answers ran.
    bool lookupsDone() {
        const bool done = waitUntil([] { return FZModularThumbnail::pendingGcidLookupCount() == 0; });
        env.runUntilIdle();
        return done;
    }

    test_util::TempDir dir{"gcid_lookup_test"};
    std::shared_ptr<FZModularManager> manager;
};

TEST_F(GcidEngineTest, AnswersOfTheHubAreStoredUnderTheTaskId) {
    hubtest::FakeHub hub(R"({"replies": {"shub": {"result": 1, "file_size": 4096, "cid": ")" + std::string(kCid) +
                         R"(", "gcid": ")" + std::string(kGcid) + R"("}}})");
    ASSERT_NE(0, hub.port());
    startEngine(hub.port());

    local->getGcidByCid(kCid, 4096, 42);
    ASSERT_TRUE(lookupsDone());
    EXPECT_EQ(storedGcids().at("42").stringValue(), kGcid);
    ASSERT_FALSE(hub.log().empty());
    EXPECT_NE(hub.log()[0].find("shub"), std::string::npos);

    // the hub does not know the file: nothing stored, the entry above stays
    hub.set_config(R"({"replies": {"shub": {"result": 0}}})");
    local->getGcidByCid("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 4096, 43);
    ASSERT_TRUE(lookupsDone());
    EXPECT_EQ(storedGcids().count("43"), 0u);
    EXPECT_EQ(storedGcids().size(), 1u);

    // no content id, no size or no task id: nothing is asked
    const size_t asked = hub.log().size();
    local->getGcidByCid("", 4096, 44);
    local->getGcidByCid(kCid, 0, 44);
    local->getGcidByCid(kCid, 4096, 0);
    EXPECT_EQ(FZModularThumbnail::pendingGcidLookupCount(), 0u);
    EXPECT_EQ(hub.log().size(), asked);
}

TEST_F(OfflineTest, AnswerForABridgeThatIsGoneIsDroppedAndARefusedQueryNeverAnswers) {
    FakeOzr engine;
    auto bridge = std::make_shared<FZModularThumbnail>();
    int called = 0;
    bridge->reqGetGcidByCid(kCid, 10, [&](int, const std::string&) { ++called; });
    EXPECT_EQ(FZModularThumbnail::pendingGcidLookupCount(), 1u);
    EXPECT_NE(engine.fileInfoHandle, 0u) << "a handle, not a pointer";
    bridge.reset();
    OZ_FILE_INFO_RESULT answer{};
    ASSERT_TRUE(engine.fireFileInfo(answer));
    env.runUntilIdle();
    EXPECT_EQ(called, 0);
    EXPECT_EQ(FZModularThumbnail::pendingGcidLookupCount(), 0u);

    // an answer whose handle is unknown (answered already) is dropped
    bridge = std::make_shared<FZModularThumbnail>();
    std::string got;
    bridge->reqGetGcidByCid(kCid, 10, [&](int status, const std::string& gcid) {
        ++called;
        got = std::to_string(status) + ":" + gcid;
    });
    answer.result = OZ_FILE_INFO_FAILED;
    ASSERT_TRUE(engine.fireFileInfo(answer));
    ASSERT_TRUE(engine.fireFileInfo(answer));
    EXPECT_EQ(called, 0) << "the block runs on the main thread";
    env.runUntilIdle();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(got, "255:");

    engine.setStatus("ozr_query_file_info", 1726);
    bridge->reqGetGcidByCid(kCid, 10, [&](int, const std::string&) { ++called; });
    EXPECT_EQ(FZModularThumbnail::pendingGcidLookupCount(), 0u);
    env.runUntilIdle();
    EXPECT_EQ(called, 1);
}

}  // namespace
