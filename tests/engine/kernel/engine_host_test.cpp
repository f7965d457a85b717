#include "engine/kernel/engine_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/manager/oz_engine.h"

namespace {

// A table whose hooks record that they ran and answer something a neutral
// result cannot be mistaken for.
int g_calls = 0;
const uint8_t kId[20] = {7};

int32_t one(void) {
    ++g_calls;
    return 1;
}
int32_t one_url(const char*) { return one(); }
int32_t one_id(const uint8_t*) { return one(); }
CONNECT_MANAGER* some_cm(const uint8_t*, int32_t* index) {
    ++g_calls;
    *index = 3;
    return reinterpret_cast<CONNECT_MANAGER*>(0x1000);
}
void tick(void) { ++g_calls; }
const char* path(void) {
    ++g_calls;
    return "/data";
}
uint32_t busy(void) {
    ++g_calls;
    return 2;
}
int32_t vod_data(DOWNLOAD_TASK*, const RANGE_DATA_BUFFER*) { return one(); }
int32_t report_p2sp(const REPORTER_P2SP_TASK*) { return one(); }
int32_t report_bt(const REPORTER_BT_TASK*, uint32_t) { return one(); }

class EngineHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls = 0;
        engine_host_clear();
    }
    void TearDown() override { engine_host_clear(); }
};

TEST_F(EngineHostTest, WithoutTableEveryCallAnswersItsNeutralResult) {
    ASSERT_EQ(nullptr, engine_host());
    int32_t index = -1;
    EXPECT_EQ(0, engine_host_finish_pending_create_task());
    EXPECT_EQ(0, engine_host_has_p2sp_task_with_url("http://127.0.0.1/a"));
    EXPECT_EQ(0, engine_host_has_p2sp_task_with_cid(kId));
    EXPECT_EQ(0, engine_host_has_bt_task_with_info_hash(kId));
    EXPECT_EQ(0, engine_host_has_task_with_content_id(kId));
    EXPECT_EQ(nullptr, engine_host_get_task_by_content_id(kId, &index));
    engine_host_status_tick();
    EXPECT_EQ(0, engine_host_on_http_request_end());
    EXPECT_EQ(0, engine_host_on_file_info_query_result(nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(nullptr, engine_host_system_path());
    EXPECT_EQ(0u, engine_host_vod_get_busy_count());
    EXPECT_EQ(ENGINE_HOST_NO_VOD_READER, engine_host_vod_on_data_received(nullptr, nullptr));
    EXPECT_EQ(ENGINE_HOST_NO_VOD_READER, engine_host_vod_read_cached_range(nullptr, nullptr, nullptr));
    EXPECT_EQ(ENGINE_HOST_NO_VOD_READER, engine_host_vod_discard_range(nullptr, nullptr));
    REPORTER_P2SP_TASK p2sp{};
    REPORTER_BT_TASK bt{};
    REPORTER_EMULE_TASK emule{};
    EXPECT_EQ(0, engine_host_report_p2sp_task_3009(&p2sp));
    EXPECT_EQ(0, engine_host_report_p2sp_task_5101(&p2sp, nullptr));
    EXPECT_EQ(0, engine_host_report_bt_task_4003(&bt, 0));
    EXPECT_EQ(0, engine_host_report_bt_file_5105(&bt, 0, nullptr, 0));
    EXPECT_EQ(0, engine_host_report_emule_task_5107(&emule, nullptr, 1));
    EXPECT_EQ(-1, index);
}

TEST_F(EngineHostTest, InstalledHooksRunAndMissingOnesStayNeutral) {
    ENGINE_HOST host{};
    host.finish_pending_create_task = one;
    host.has_p2sp_task_with_url = one_url;
    host.has_task_with_content_id = one_id;
    host.get_task_by_content_id = some_cm;
    host.status_tick = tick;
    host.system_path = path;
    host.vod_get_busy_count = busy;
    host.vod_on_data_received = vod_data;
    host.report_p2sp_task_2101 = report_p2sp;
    host.report_bt_task_2109 = report_bt;
    engine_host_install(&host);
    ASSERT_EQ(&host, engine_host());

    int32_t index = -1;
    EXPECT_EQ(1, engine_host_finish_pending_create_task());
    EXPECT_EQ(1, engine_host_has_p2sp_task_with_url("http://127.0.0.1/a"));
    EXPECT_EQ(1, engine_host_has_task_with_content_id(kId));
    EXPECT_EQ(reinterpret_cast<CONNECT_MANAGER*>(0x1000), engine_host_get_task_by_content_id(kId, &index));
    EXPECT_EQ(3, index);
    engine_host_status_tick();
    EXPECT_STREQ("/data", engine_host_system_path());
    EXPECT_EQ(2u, engine_host_vod_get_busy_count());
    EXPECT_EQ(1, engine_host_vod_on_data_received(nullptr, nullptr));
    REPORTER_P2SP_TASK p2sp{};
    REPORTER_BT_TASK bt{};
    EXPECT_EQ(1, engine_host_report_p2sp_task_2101(&p2sp));
    EXPECT_EQ(1, engine_host_report_bt_task_2109(&bt, 0));
    EXPECT_EQ(10, g_calls);

    // hooks the table leaves out answer as if no table were installed
    EXPECT_EQ(0, engine_host_has_bt_task_with_info_hash(kId));
    EXPECT_EQ(ENGINE_HOST_NO_VOD_READER, engine_host_vod_discard_range(nullptr, nullptr));
    EXPECT_EQ(0, engine_host_report_p2sp_task_3009(&p2sp));
    EXPECT_EQ(10, g_calls);

    engine_host_clear();
    EXPECT_EQ(0, engine_host_finish_pending_create_task());
    EXPECT_EQ(10, g_calls);
}

// The engine's own table fills every hook: a hook left out would make a
// kernel or p2p module behave as if it ran without an engine.
TEST_F(EngineHostTest, TheEngineTableFillsEveryHook) {
    const ENGINE_HOST* host = oz_engine_host();
    ASSERT_NE(nullptr, host);
    static_assert(sizeof(ENGINE_HOST) % sizeof(void (*)()) == 0);
    void (*hooks[sizeof(ENGINE_HOST) / sizeof(void (*)())])();
    std::memcpy(hooks, host, sizeof(ENGINE_HOST));
    for (size_t i = 0; i < sizeof(hooks) / sizeof(hooks[0]); ++i) EXPECT_NE(nullptr, hooks[i]) << "hook " << i;
}

}  // namespace
