// The public task API over the whole download manager (start-up, network,
// scheduler, handlers, task table and store) with a scripted engine.
#include "ozr_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/manager/ozr_errcode.h"
#include "engine_double.h"

namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 8000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

uint32_t state_of(uint32_t id) {
    OZR_TASK_INFO info;
    if (ozr_get_task_info(id, &info) != 0) return 99;
    return info.state;
}

class OzrApi : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"ozr_api_test"};
    std::string data, dl;

    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.path() + "/data";
        dl = tmp.path() + "/dl";
        ::mkdir(data.c_str(), 0755);
        ::mkdir(dl.c_str(), 0755);
        engine_double::reset();
        start();
    }
    void TearDown() override { ozr_uninit(); }

    void start() {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        // the by-state listing waits for the task list to load
        uint32_t n = 0;
        const int32_t rc = ozr_get_task_id_by_state(0, nullptr, &n);
        ASSERT_TRUE(rc == 0 || rc == OZR_ERR_BUFFER_TOO_SMALL) << rc;
        ASSERT_EQ(0, ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())));
    }

    void open_network() {
        const int32_t rc = ozr_open_network(-1);  // -1: a task's creation opened it already
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
    }

    uint32_t create_url(const std::string& name, bool paused = false, uint64_t size = 0) {
        const std::string url = "http://127.0.0.1:9/files/" + name;
        OZR_CREATE_TASK_PARAM p{};
        p.kind = OZR_TASK_CREATE_BY_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.create_paused = paused ? 1 : 0;
        p.file_size = size;
        uint32_t id = 0;
        EXPECT_EQ(0, ozr_create_task(&p, &id)) << name;
        return id;
    }
};

TEST(OzrApiStopped, EveryOperationAnswersNotStarted) {
    OZR_TASK_INFO info;
    OZR_RUNNING_TASK_INFO run;
    uint32_t id = 0, n = 0;
    OZR_CREATE_TASK_PARAM p{};
    EXPECT_EQ(-1, ozr_uninit());
    EXPECT_EQ(-1, ozr_start_task(1));
    EXPECT_EQ(-1, ozr_pause_task(1));
    EXPECT_EQ(-1, ozr_delete_task(1, 0));
    EXPECT_EQ(-1, ozr_get_task_info(1, &info));
    EXPECT_EQ(-1, ozr_get_running_task_info(1, &run));
    EXPECT_EQ(-1, ozr_get_all_task_ids(nullptr, &n));
    EXPECT_EQ(-1, ozr_open_network(-1));
    EXPECT_EQ(-1, ozr_set_net_type(0x80000));
    EXPECT_EQ(-1, ozr_create_task(&p, &id));
    EXPECT_EQ(nullptr, ozr_get_peer_id());
    EXPECT_EQ(nullptr, ozr_get_task_cid(1));
    EXPECT_EQ(0u, ozr_get_max_running_tasks());
    EXPECT_EQ(0u, ozr_get_all_tasks_file_size());
    EXPECT_EQ(0, ozr_get_network_state());
}

TEST(OzrApiStopped, InitRefusesBadDirectoriesAndASecondStart) {
    test_util::TempDir tmp{"ozr_api_init"};
    const std::string long_dir(512, 'a');
    EXPECT_EQ(1624, ozr_init(long_dir.c_str(), 512));
    const std::string missing = tmp.path() + "/missing";
    EXPECT_EQ(OZR_ERR_INVALID_PATH, ozr_init(missing.c_str(), static_cast<uint32_t>(missing.size())));
    ASSERT_EQ(0, ozr_init(tmp.path().c_str(), static_cast<uint32_t>(tmp.path().size())));
    EXPECT_EQ(3672, ozr_init(tmp.path().c_str(), static_cast<uint32_t>(tmp.path().size())));
    EXPECT_EQ(1624, ozr_set_max_running_tasks(0));
    EXPECT_EQ(1624, ozr_set_max_running_tasks(17));
    EXPECT_EQ(1624, ozr_report_post("x", 35));
    const char* peer = ozr_get_peer_id();
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(16u, std::strlen(peer));
    EXPECT_EQ(0, ozr_uninit());
    EXPECT_EQ(-1, ozr_uninit());
}

TEST_F(OzrApi, LinksAndNamesInTheCallersThread) {
    EXPECT_EQ(0, ozr_is_url_downloadable("http://a"));
    EXPECT_EQ(1, ozr_is_url_downloadable("http://example.invalid/movie.mp4"));
    EXPECT_EQ(-1, ozr_get_url_site_type("ftp://x"));
    EXPECT_EQ(1, ozr_get_url_site_type("ftp://example.invalid/a.mp4"));
    const char* link = "http://example.invalid/files/movie.mkv";
    char name[16];
    uint32_t len = sizeof(name);
    EXPECT_EQ(0, ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), name, &len, nullptr));
    EXPECT_STREQ("movie.mkv", name);
    len = 9;  // exactly the name's length: one byte short
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL,
              ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), name, &len, nullptr));
    EXPECT_EQ(9u, len);
    uint64_t size = 1;
    EXPECT_EQ(OZR_ERR_NO_FILE_SIZE,
              ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), nullptr, nullptr, &size));
    EXPECT_EQ(0u, size);
    uint32_t job = 0;
    EXPECT_EQ(1624, ozr_detect_resource("http://x", 0, nullptr, &job));
    EXPECT_EQ(-1, ozr_detect_resource(
                      "http://example.invalid/page", 0, [](const void*) {}, &job));
    EXPECT_EQ(1624, ozr_release_detect_result(nullptr, nullptr));
}

TEST_F(OzrApi, TasksStartInQueueOrderUpToTheMaximumAndSucceedOnlyOnTheEnginesWord) {
    ASSERT_EQ(0, ozr_set_max_running_tasks(3));
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(create_url("f" + std::to_string(i) + ".bin"));
    uint32_t again = 0;
    OZR_CREATE_TASK_PARAM p{};
    const std::string url = "http://127.0.0.1:9/files/f0.bin";
    p.kind = 0;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    EXPECT_EQ(OZR_ERR_TASK_EXISTS, ozr_create_task(&p, &again));
    EXPECT_EQ(ids[0], again);
    open_network();
    ASSERT_TRUE(wait_for([] { return engine_double::live_count() == 3; }));
    const auto made = engine_double::tasks();
    ASSERT_EQ(3u, made.size());
    EXPECT_EQ("f0.bin", made[0].name);
    EXPECT_EQ("f1.bin", made[1].name);
    EXPECT_EQ("f2.bin", made[2].name);
    EXPECT_EQ(dl, made[0].dir);
    EXPECT_EQ(1u, state_of(ids[0]));
    OZR_RUNNING_TASK_INFO run{};
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_running_task_info(ids[4], &run));

    // every byte received but not yet checked: still running, and the
    // listing does not call it successful from its sizes
    ASSERT_TRUE(engine_double::set_status("f0.bin", 1, 1000, 1000));
    ASSERT_TRUE(wait_for([&] { return ozr_get_running_task_info(ids[0], &run) == 0 && run.downloaded_size == 1000; }));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(1u, state_of(ids[0]));
    EXPECT_EQ(3u, engine_double::live_count());

    // the engine's word: complete and checked
    ASSERT_TRUE(engine_double::set_status("f0.bin", 3, 1000, 1000));
    ASSERT_TRUE(wait_for([&] { return state_of(ids[0]) == 3; }));
    ASSERT_TRUE(wait_for([] { return engine_double::tasks().size() == 4; }));
    EXPECT_EQ("f3.bin", engine_double::tasks()[3].name);
    EXPECT_EQ(0u, state_of(ids[4]));
    uint32_t done[4];
    uint32_t n = 4;
    EXPECT_EQ(0, ozr_get_task_id_by_state(3, done, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(ids[0], done[0]);
}

TEST_F(OzrApi, PauseAnswersAtOnceAndTheNextPassStopsTheEngineTask) {
    const uint32_t id = create_url("p.bin");
    open_network();
    ASSERT_TRUE(wait_for([&] { return state_of(id) == 1; }));
    EXPECT_EQ(0, ozr_pause_task(id));
    ASSERT_TRUE(wait_for([&] { return state_of(id) == 2; }));
    ASSERT_TRUE(wait_for([] { return engine_double::live_count() == 0; }));
    EXPECT_EQ(OZR_ERR_WRONG_TASK_STATE, ozr_pause_task(id));
    // started again: waiting, then running with a new engine task
    EXPECT_EQ(0, ozr_start_task(id));
    ASSERT_TRUE(wait_for([&] { return state_of(id) == 1 && engine_double::live_count() == 1; }));
    EXPECT_EQ(OZR_ERR_WRONG_TASK_STATE, ozr_start_task(id));
}

TEST_F(OzrApi, UnknownAndDeletedIdsAnswerTheInvalidIdStatus) {
    const uint32_t id = create_url("d.bin");
    open_network();
    ASSERT_TRUE(wait_for([&] { return state_of(id) == 1; }));
    ASSERT_EQ(0, ozr_delete_task(id, 1));
    EXPECT_EQ(0u, engine_double::live_count());  // the engine task went before the files
    OZR_TASK_INFO info;
    OZR_RUNNING_TASK_INFO run;
    OZR_SERVER_RESOURCE_PARAM res{};
    res.url = "http://127.0.0.1:9/x";
    res.url_length = 20;
    for (uint32_t bad : {id, 777u, 0u}) {
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_start_task(bad));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_start_task_now(bad));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_pause_task(bad));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_delete_task(bad, 1));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_task_info(bad, &info));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_running_task_info(bad, &run));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_add_task_server_resource(bad, &res));
        EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_set_task_ostrel_mode(bad, 1));
        EXPECT_EQ(nullptr, ozr_get_task_cid(bad));
        EXPECT_EQ(0u, ozr_get_task_ostrel_mode(bad));
    }
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_task_info(0xA0000005u, &info));
    // a pass after the deletion runs on without the task
    std::this_thread::sleep_for(1200ms);
    uint32_t n = 0;
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL, ozr_get_all_task_ids(nullptr, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(OzrApi, LoweringTheMaximumPutsTheLastRunningTasksBackToWaiting) {
    ASSERT_EQ(0, ozr_set_max_running_tasks(3));
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(create_url("m" + std::to_string(i) + ".bin"));
    open_network();
    ASSERT_TRUE(wait_for([] { return engine_double::live_count() == 3; }));
    ASSERT_EQ(0, ozr_set_max_running_tasks(1));
    ASSERT_TRUE(wait_for([] { return engine_double::live_count() == 1; }));
    EXPECT_EQ(1u, state_of(ids[0]));
    EXPECT_EQ(0u, state_of(ids[1]));
    EXPECT_EQ(0u, state_of(ids[2]));
    EXPECT_EQ(1u, ozr_get_max_running_tasks());
}

TEST_F(OzrApi, StartingAPausedTaskWhoseFileIsCompleteMakesItSuccessful) {
    const uint32_t done = create_url("done.bin", true, 10);
    const uint32_t half = create_url("half.bin", true, 10);
    // a finished file: renamed to its name, no download file beside it
    ASSERT_TRUE(test_util::write_file(dl + "/done.bin", std::string("0123456789")));
    // a file of the same kind that is still downloading
    ASSERT_TRUE(test_util::write_file(dl + "/half.bin.vx", std::string("0123456789")));
    OZR_TASK_INFO info;
    ASSERT_EQ(0, ozr_get_task_info(done, &info));
    EXPECT_EQ(2u, info.state);
    EXPECT_EQ(0, ozr_start_task(done));
    EXPECT_EQ(3u, state_of(done));
    EXPECT_EQ(0, ozr_start_task(half));
    EXPECT_EQ(0u, state_of(half));
    EXPECT_EQ(0u, engine_double::live_count());
}

TEST_F(OzrApi, MovingTasksToANewDownloadFolderTakesTheirFilesAlong) {
    const uint32_t a = create_url("a.bin", true);
    const uint32_t b = create_url("b.bin", true);
    ASSERT_TRUE(test_util::write_file(dl + "/a.bin", std::string("done")));
    ASSERT_TRUE(test_util::write_file(dl + "/b.bin.vx", std::string("part")));
    ASSERT_TRUE(test_util::write_file(dl + "/b.bin.vx.cfg", std::string("state")));
    const std::string dl2 = tmp.path() + "/dl2";
    ::mkdir(dl2.c_str(), 0755);
    // a file of that name already waits in the new folder: b stays where it is
    ASSERT_TRUE(test_util::write_file(dl2 + "/b.bin.vx.cfg", std::string("other")));
    ASSERT_EQ(0, ozr_set_download_path(dl2.c_str(), static_cast<uint32_t>(dl2.size())));
    ASSERT_EQ(0, ozr_set_vod_cache_path(data.c_str(), static_cast<uint32_t>(data.size())));
    OZR_TASK_INFO info;
    ASSERT_EQ(0, ozr_get_task_info(a, &info));
    EXPECT_EQ(dl2 + "/", std::string(info.directory));
    EXPECT_TRUE(exists(dl2 + "/a.bin"));
    EXPECT_FALSE(exists(dl + "/a.bin"));
    ASSERT_EQ(0, ozr_get_task_info(b, &info));
    EXPECT_EQ(dl + "/", std::string(info.directory));
    EXPECT_TRUE(exists(dl + "/b.bin.vx"));
    EXPECT_TRUE(exists(dl + "/b.bin.vx.cfg"));
    EXPECT_FALSE(exists(dl2 + "/b.bin.vx"));
    const std::vector<uint8_t> other = test_util::read_file(dl2 + "/b.bin.vx.cfg");
    EXPECT_EQ("other", std::string(other.begin(), other.end()));
}

TEST_F(OzrApi, TasksSurviveARestartOfTheDownloadManager) {
    ASSERT_EQ(0, ozr_set_task_auto_start(1));
    const uint32_t a = create_url("r1.bin");
    open_network();
    ASSERT_TRUE(wait_for([&] { return state_of(a) == 1; }));
    const uint32_t b = create_url("r2.bin", true);
    ASSERT_EQ(0, ozr_set_task_ostrel_mode(a, 7));
    OZR_SERVER_RESOURCE_PARAM res{};
    res.url = "http://127.0.0.1:9/mirror/r1.bin";
    res.url_length = static_cast<uint32_t>(std::strlen(res.url));
    res.cookie = "k=v";
    res.cookie_length = 3;
    EXPECT_EQ(0, ozr_add_task_server_resource(a, &res));
    ASSERT_EQ(0, ozr_uninit());
    start();
    // auto start: the task that ran comes back waiting; the paused one stays paused
    EXPECT_EQ(0u, state_of(a));
    EXPECT_EQ(2u, state_of(b));
    EXPECT_EQ(7u, ozr_get_task_ostrel_mode(a));
    OZR_TASK_KEY key{};
    key.kind = 0;
    key.url = "http://127.0.0.1:9/files/r2.bin";
    key.url_length = static_cast<uint32_t>(std::strlen(key.url));
    uint32_t found = 0;
    EXPECT_EQ(0, ozr_get_task_id_by_url(&key, &found));
    EXPECT_EQ(b, found);
    key.url = "http://127.0.0.1:9/files/none.bin";
    key.url_length = static_cast<uint32_t>(std::strlen(key.url));
    EXPECT_EQ(OZR_ERR_NOT_FOUND, ozr_get_task_id_by_url(&key, &found));
    open_network();
    ASSERT_TRUE(wait_for([&] { return state_of(a) == 1; }));
    EXPECT_EQ(2u, state_of(b));
}

}  // namespace
