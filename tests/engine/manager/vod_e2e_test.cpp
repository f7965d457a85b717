// Play while downloading, end to end: a P2SP task fetches a file from nginx
// throttled with limit_rate, and reads of the middle of the file through the
// video-on-demand engine get the right bytes long before the whole file
// could have arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/p2sp_task_test_hooks.h"
#include "engine/kernel/res_query.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/manager/oz_engine.h"
#include "engine/manager/vod.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

const char* kHubNames[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};
constexpr uint64_t kSize = 16ull << 20;
constexpr uint64_t kRate = 1 << 20;  // nginx limit_rate: the whole file takes 16 seconds

class VodE2E : public enginetest::EngineTest {
  protected:
    VodE2E() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    void before_start() override {
        kerneltest::start_file_modules();
        // every hub on a closed port: the origin alone serves the file
        const int hub_port = test_util::free_port();
        for (const char* name : kHubNames) {
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), hub_port);
        }
        settings_set_int("res_query_setting.cmd_retry_times", 0);
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        ASSERT_EQ(0, p2sp_task_module_init());
    }
    void after_stop() override {
        p2sp_task_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }
    void SetUp() override {
        // the engine's hooks, as its start installs them: the task hands its
        // data to the play readers through them
        engine_host_install(oz_engine_host());
        enginetest::EngineTest::SetUp();
        on_engine([] {
            ASSERT_EQ(0, res_query_module_init());
            ASSERT_EQ(0, http_pipe_module_init());
            ASSERT_EQ(0, vod_module_init());
        });
    }
    void TearDown() override {
        if (task_ != nullptr) {
            on_engine([&] {
                vod_on_task_stop(&task_->head);
                p2sp_task_stop(task_);
                EXPECT_EQ(OZ_ERR_RELEASE_PENDING, p2sp_task_delete(task_));
            });
            EXPECT_TRUE(kerneltest::wait_engine([] { return p2sp_task_test_live_count() == 0; }, 30s));
        }
        on_engine([] {
            vod_module_uninit();
            http_pipe_module_uninit();
            res_query_module_uninit();
        });
        std::this_thread::sleep_for(100ms);
        enginetest::EngineTest::TearDown();
        engine_host_clear();
    }

    // A task reads the middle of a throttled file, with or without a file of its own.
    void play_middle(bool no_disk);

    P2SP_TASK* task_ = nullptr;
};

struct Read {
    std::vector<char> buffer;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    int32_t result = 0;

    static void done(void* call, int32_t result) {
        auto* self = static_cast<Read*>(call);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->result = result;
        self->ended = true;
        self->cv.notify_all();
    }
    // One read as the engine API makes it: 50 ms at most.
    int32_t once(DOWNLOAD_TASK* task, uint64_t offset, uint64_t length) {
        buffer.assign(length, '\0');
        ended = false;
        int32_t started = 0;
        on_engine([&] { started = vod_read_file(task, 0, offset, length, buffer.data(), 50, this, &Read::done); });
        if (started != VOD_READ_PENDING) return started;
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ended; }));
        return result;
    }
};

void VodE2E::play_middle(bool no_disk) {
    std::vector<uint8_t> content(kSize);
    std::mt19937_64 rng(21);
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        const uint64_t x = rng();
        std::memcpy(&content[i], &x, 8);
    }
    const std::string server = dir_.path() + "/origin";
    std::filesystem::create_directories(server + "/www");
    ASSERT_TRUE(test_util::write_file(server + "/www/movie.bin", content));
    httptest::Nginx nginx(server, "limit_rate " + std::to_string(kRate) + ";");
    ASSERT_TRUE(nginx.ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin";
    const std::string folder = dir_.path() + "/download/";
    std::filesystem::create_directories(folder);
    const std::string name = "movie.bin";
    P2SP_TASK_CREATE_PARAM p{};
    p.path = folder.c_str();
    p.path_len = static_cast<uint32_t>(folder.size());
    p.name = name.c_str();
    p.name_len = static_cast<uint32_t>(name.size());
    p.url = url.c_str();
    p.url_len = static_cast<uint32_t>(url.size());
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_create_new_by_url(&p, &task_));
        if (no_disk) {
            ASSERT_EQ(0, data_manager_set_no_disk_vod(&task_->data_manager));
        }
        ASSERT_EQ(0, p2sp_task_start(task_));
    });
    ASSERT_NE(nullptr, task_);

    // the player reads the middle of the file, again and again as its reads
    // time out, while the engine ticks the task
    const uint64_t offset = kSize / 2 + 12345, length = 256 * 1024;
    Read read;
    const auto t0 = std::chrono::steady_clock::now();
    int32_t ret = -1;
    auto last_tick = t0;
    while (ret != 0 && std::chrono::steady_clock::now() - t0 < 60s) {
        ret = read.once(&task_->head, offset, length);
        if (ret != 0 && ret != VOD_ERR_TIMEOUT && ret != VOD_ERR_NOT_SUPPORTED && ret != VOD_ERR_EMPTY_READ) {
            ADD_FAILURE() << "read: " << ret;
            break;
        }
        if (std::chrono::steady_clock::now() - last_tick > 100ms) {
            last_tick = std::chrono::steady_clock::now();
            on_engine([&] {
                p2sp_task_update_status(task_);
                data_manager_periodic_check(&task_->data_manager);
            });
        }
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(0, ret);
    EXPECT_EQ(0, std::memcmp(read.buffer.data(), content.data() + offset, length)) << "wrong bytes";
    // the whole file needs kSize / kRate = 16 seconds; the middle comes far sooner
    EXPECT_LT(took, std::chrono::seconds(kSize / kRate / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    uint64_t received = 0;
    on_engine([&] { received = task_->head.received_size; });
    EXPECT_LT(received, kSize / 2) << "the read did not come first";
    if (no_disk) {
        // nothing went to a file
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(0u, entry.is_regular_file() ? entry.file_size() : 0u) << entry.path();
        }
    }
}

TEST_F(VodE2E, TheMiddleOfAThrottledDownloadComesFirst) { play_middle(false); }

// The data stay in VOD memory only; the block checks take them from there.
TEST_F(VodE2E, TheMiddleOfAThrottledPlayOnlyDownloadComesFirst) { play_middle(true); }

}  // namespace
