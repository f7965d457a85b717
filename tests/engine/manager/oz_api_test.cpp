/*
 * Drives the engine's C interface from test threads against a real engine thread and, for
 * transfers, an nginx server on 127.0.0.1. A typical test applies the loopback settings, starts
 * the engine, makes calls that are carried out on the engine thread and compares the answered
 * codes; the fixture stops an engine that is still running afterwards. Task table tests put
 * FakeTask records in through the engine's test hooks, write status fields straight into them and
 * publish the change with refresh_tables. Calls that could block for ever go through within, which
 * ends the process instead of hanging. The engine, its settings and its hooks belong to the whole
 * process, so these tests cannot run side by side in one process.
 */
#include "engine/manager/oz_api.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/test_util.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/lan_scan.h"
#include "engine/kernel/mini_http.h"
#include "engine/manager/oz_engine.h"
#include "engine/manager/oz_engine_test_hooks.h"
#include "engine/manager/ozr_engine.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/critical_error.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

using namespace std::chrono_literals;

// Counts the entries of a directory except "." and "..". When it reads /proc/self/fd, the
// descriptor that opendir itself holds is counted too; as this adds the same one to each such
// count, two counts can still be compared. A directory that cannot be opened gives 0, just like an
// empty one.
size_t count_entries(const char* dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    ::closedir(d);
    return n;
}

// nginx's worker may run as another user: the served tree must be readable.
void open_to_all(const std::string& dir) {
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir + "/www").c_str(), 0755);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failure of
// lstat for another reason, such as a parent directory that may not be searched, also reads as
// "does not exist".
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The settings come before oz_init so that the engine starts with them in place. A failed ASSERT
// here leaves only this helper: the test is marked as failed, but its body goes on after the call.
void start_engine() {
    enginetest::loopback_settings();
    ASSERT_EQ(0, oz_init(nullptr));
    ASSERT_EQ(1, oz_is_running());
}

// A task of a kind the engine does not know, made by the test: the engine
// reads its head and asks no module about it.
struct FakeTask {
    DOWNLOAD_TASK head{};
    FakeTask() { head.type = 7; }
};

// The engine gets the address of the head inside the FakeTask, not a copy: tests later change
// head.status and the engine acts on it. The FakeTask must therefore stay at its address until the
// engine has taken it off its list.
DOWNLOAD_TASK* as_task(FakeTask* fake) { return &fake->head; }

// Puts the task on the engine's list from the engine thread and answers the back end's result; the
// new id arrives through task_id. The call record lives on this stack frame, so this relies on
// oz_sync_call not returning while the back end still uses it.
int32_t add_fake(FakeTask* fake, uint32_t* id) {
    OZ_TEST_CREATE_CALL call{};
    call.task = as_task(fake);
    call.task_id = id;
    return oz_sync_call(oz_engine_test_create_back_end, &call, &call.head, &call.head.result);
}

// Publishes the current state of the tasks on the engine thread. Tests that write into a
// FakeTask's head call this before oz_get_task_info, which answers from the published table and
// not from the task itself. The operation has no arguments, so the bare call head serves as the
// whole record.
int32_t refresh_tables() {
    OZ_CALL_HEAD head{};
    return oz_sync_call(oz_engine_test_refresh_back_end, &head, &head, &head.result);
}

// Runs fn and fails when it takes longer than a generous bound (a call that
// waits for ever would hang the test instead).
template <typename Fn>
int32_t within(Fn fn, std::chrono::milliseconds bound = 5000ms) {
    // The async policy is required: with a deferred launch fn would not run until get, and
    // wait_for would report "deferred" at once instead of measuring the time.
    auto fut = std::async(std::launch::async, fn);
    if (fut.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return";
        // Returning is no way out here: the destructor of a future made by std::async waits for fn
        // to finish, so the test would hang on the very call that did not return. Ending the
        // process is what keeps the bound.
        std::abort();
    }
    return fut.get();
}

const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Every posted operation with well-formed arguments, by name.
std::vector<std::pair<const char*, std::function<int32_t()>>> posted_operations() {
    // The operations run after this function has returned, on the thread of within or on the
    // engine thread, so whatever they point to is static. They share this storage and therefore
    // have to run one after another, as both users of the list do.
    static uint32_t ids[4];
    static uint32_t count;
    static uint32_t task_id;
    static char name[64];
    static uint32_t name_len;
    static uint8_t cid[20];
    static OZ_OSTREL_SPEED_INFO speed;
    static const uint32_t selected[1] = {0};
    static void* handle;
    static int32_t percent;
    static uint64_t position;
    static uint32_t bit_rate;
    static uint32_t stat[16];
    static char host[256];
    static char origin_stat[1024];
    static uint32_t request_id;
    static OZ_HTTP_REQUEST request;
    // A static is initialised only once, so the record is reset by assignment each time the list
    // is built. The same is done below for the scan and the query.
    request = OZ_HTTP_REQUEST{};
    request.url = "http://127.0.0.1/";
    request.url_len = 17;
    request.callback = [](OZ_HTTP_EVENT*) -> int32_t { return 0; };
    request.priority = -1;
    static LAN_SCAN_REQUEST scan;
    scan = LAN_SCAN_REQUEST{};
    static OZ_FILE_INFO_QUERY query;
    query = OZ_FILE_INFO_QUERY{};
    query.url = "http://127.0.0.1/a.bin";
    query.callback = [](const OZ_FILE_INFO_RESULT*) {};
    return {
        {"get_all_task_ids",
         [] {
             // count is both capacity and answer: the call may write the number of tasks over it.
             // It is set again before each use so that an earlier answer does not become the next
             // capacity. name_len below is also passed by pointer and set again for the same
             // reason.
             count = 4;
             return oz_get_all_task_ids(&count, ids);
         }},
        {"create_new_task_by_url",
         [] {
             return oz_create_new_task_by_url("http://127.0.0.1/a", 18, nullptr, 0, nullptr, 0, "/tmp", 4, "a", 1,
                                              &task_id);
         }},
        {"create_continue_task_by_url",
         [] {
             return oz_create_continue_task_by_url("http://127.0.0.1/a", 18, nullptr, 0, nullptr, 0, "/tmp", 4, "a", 1,
                                                   &task_id);
         }},
        {"create_new_task_by_cid", [] { return oz_create_new_task_by_cid(kCid, 10, "a", 1, "/tmp", 4, &task_id); }},
        {"create_continue_task_by_cid",
         [] { return oz_create_continue_task_by_cid(kCid, "a", 1, "/tmp", 4, &task_id); }},
        {"create_task_by_tcid", [] { return oz_create_task_by_tcid(kCid, 10, kCid, "a", 1, "/tmp", 4, &task_id); }},
        {"create_bt_task", [] { return oz_create_bt_task("/tmp/a.torrent", 14, "/tmp", 4, selected, 1, 0, &task_id); }},
        {"create_emule_task",
         [] {
             return oz_create_emule_task("ed2k://|file|a|1|00000000000000000000000000000000|/", 49, "/tmp", 4, "a", 1,
                                         &task_id);
         }},
        {"start_task", [] { return oz_start_task(1); }},
        {"stop_task", [] { return oz_stop_task(1); }},
        {"delete_task", [] { return oz_delete_task(1); }},
        {"get_task_file_name",
         [] {
             name_len = sizeof(name);
             return oz_get_task_file_name(1, name, &name_len);
         }},
        {"get_task_tcid", [] { return oz_get_task_tcid(1, cid); }},
        {"add_task_resource", [] { return oz_add_task_resource(1, &speed); }},
        {"get_task_ostrel_speed_info", [] { return oz_get_task_ostrel_speed_info(1, -1, &speed); }},
        {"vod_set_no_disk", [] { return oz_vod_set_no_disk(1); }},
        {"vod_set_checked_read", [] { return oz_vod_set_checked_read(1); }},
        {"set_default_encoding_mode", [] { return oz_set_default_encoding_mode(1); }},
        {"set_max_tasks", [] { return oz_set_max_tasks(3); }},
        {"set_limit_speed", [] { return oz_set_limit_speed(100, 100); }},
        {"set_max_task_connection", [] { return oz_set_max_task_connection(10); }},
        {"set_system_path", [] { return oz_set_system_path("/tmp"); }},
        {"set_ui_version", [] { return oz_set_ui_version("1.0", 1, 2); }},
        {"set_version_changed", [] { return oz_set_version_changed(0); }},
        {"report_user_action", [] { return oz_report_user_action(1, 1, nullptr, 0); }},
        {"query_file_info", [] { return oz_query_file_info(&query, &handle); }},
        {"vod_read_file", [] { return oz_vod_read_file(1, 0, 10, name, 10); }},
        {"vod_stop_task", [] { return oz_vod_stop_task(1, 0); }},
        {"vod_get_buffer_percent", [] { return oz_vod_get_buffer_percent(1, &percent); }},
        {"vod_get_download_position", [] { return oz_vod_get_download_position(1, &position); }},
        {"vod_get_bit_rate", [] { return oz_vod_get_bit_rate(1, 0, &bit_rate); }},
        {"vod_set_report_info", [] { return oz_vod_set_report_info(1, stat); }},
        {"vod_get_origin_host", [] { return oz_vod_get_origin_host(1, host); }},
        {"vod_get_origin_stat", [] { return oz_vod_get_origin_stat(1, origin_stat); }},
        {"http_get", [] { return oz_http_get(&request, &request_id); }},
        {"http_post", [] { return oz_http_post(&request, &request_id); }},
        {"http_cancel", [] { return oz_http_cancel(1); }},
        {"start_lan_server_scan", [] { return oz_start_lan_server_scan(&scan); }},
        {"stop_lan_server_scan", [] { return oz_stop_lan_server_scan(); }},
    };
}

class OzApi : public ::testing::Test {
  protected:
    // Tasks made by the tests outlive the test bodies: the engine's stop in
    // TearDown deletes them.
    FakeTask fakes_[40];

    // Runs after a failed ASSERT as well, so a test may leave with the engine up. The order
    // matters for fakes_: gtest destroys the fixture only after TearDown, so the engine has let go
    // of the fake tasks before their memory goes away. Tests that stop the engine themselves skip
    // the call.
    void TearDown() override {
        if (oz_is_running()) oz_uninit();
    }
};

// ---- start and stop ----

TEST_F(OzApi, StartAndStopWithRunningTasksLeaveNoThreadNorDescriptor) {
    test_util::TempDir tmp("oz_loop");
    const std::string dir = tmp.path();
    ASSERT_EQ(0, ::mkdir((dir + "/www").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/dl").c_str(), 0755));
    ASSERT_TRUE(test_util::write_file(dir + "/www/file.bin", std::string(4 << 20, 'z')));
    // Slow enough that every task is still downloading when the engine stops.
    open_to_all(dir);
    ::chmod((dir + "/www/file.bin").c_str(), 0644);
    // The rate limit holds for one request: 4 MiB at 64 KiB a second takes 64 seconds, while a run
    // stops the engine about 60 ms after its tasks have started. A smaller file or a higher rate
    // could let tasks finish and turn this into a test of idle stops.
    httptest::Nginx nginx(dir, "limit_rate 64k;");
    ASSERT_TRUE(nginx.ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/file.bin";
    const std::string dl = dir + "/dl";
    // One full life of the engine: start, two downloads, stop in mid-transfer. The run number goes
    // into the names, as in f3_0.bin and f3_1.bin, so a run does not meet the partial files that
    // earlier runs left in the shared download folder, and its URLs differ too.
    auto run = [&](int i) {
        enginetest::loopback_settings();
        ASSERT_EQ(0, oz_init(nullptr));
        for (int t = 0; t < 2; ++t) {
            const std::string name = "f" + std::to_string(i) + "_" + std::to_string(t) + ".bin";
            const std::string task_url = url + "?" + name;  // a task per URL
            uint32_t id = 0;
            ASSERT_EQ(0, oz_create_new_task_by_url(task_url.c_str(), static_cast<uint32_t>(task_url.size()), nullptr, 0,
                                                   nullptr, 0, dl.c_str(), static_cast<uint32_t>(dl.size()),
                                                   name.c_str(), static_cast<uint32_t>(name.size()), &id));
            ASSERT_EQ(0, oz_start_task(id));
        }
        // The tasks get as far as receiving data, and the connections that
        // their deletion cancels are answered before the loop ends: socket
        // operations still under way when the engine thread leaves are
        // dropped without their handlers (their records would leak).
        std::this_thread::sleep_for(60ms);
        ASSERT_EQ(0, within([] { return oz_uninit(); }, 60000ms)) << "run " << i;
        ASSERT_EQ(0, oz_is_running());
    };
    // A first run sets up what lives for the whole process (pools, the
    // allocator's lock, the TLS library); every later run gives back all it took.
    run(0);
    // The baseline is taken after the first run and with nginx already up, so whatever the test
    // itself holds open is part of it. Anything added to the test between here and the final
    // counts must not keep a thread or a descriptor.
    const size_t threads = count_entries("/proc/self/task");
    const size_t fds = count_entries("/proc/self/fd");
    for (int i = 1; i <= 100; ++i) {
        run(i);
        // An ASSERT inside run leaves only the lambda, so the loop has to look for the failure
        // itself; otherwise the remaining runs would go on with an engine in an unknown state.
        if (HasFatalFailure()) return;
    }
    // A thread that was told to end (a detached helper, a worker of the last
    // run) may still be on its way out: wait for the counts to come back,
    // with a deadline for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (count_entries("/proc/self/task") > threads || count_entries("/proc/self/fd") > fds)) {
        std::this_thread::sleep_for(20ms);
    }
    // The comparison is "at most", not "equal": the baseline itself may have caught a thread of
    // the first run on its way out, which makes later counts lower. A leak repeated over a hundred
    // runs shows as a count above the baseline.
    EXPECT_LE(count_entries("/proc/self/task"), threads);
    EXPECT_LE(count_entries("/proc/self/fd"), fds);
}

// The owner of the tasks learns of an ending from the engine thread at once,
// and the published table already shows it then: it need not wait for its
// next poll of the table.
std::atomic<int> g_end_calls{0};
// Stays 0 if the table had no entry for the task when the hook ran, which the final comparison
// with 3 would show.
std::atomic<uint32_t> g_status_at_end{0};
// A plain integer although the hook reads it on the engine thread: the create call fills it before
// oz_start_task hands the task over, and a task cannot end before it was started. Writing to it
// after the start would be a data race.
uint32_t g_watched_task = 0;

TEST_F(OzApi, AnEndedTaskIsAnnouncedWhenThePublishedTableShowsIt) {
    test_util::TempDir tmp("oz_end");
    const std::string dir = tmp.path();
    ASSERT_EQ(0, ::mkdir((dir + "/www").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/dl").c_str(), 0755));
    ASSERT_TRUE(test_util::write_file(dir + "/www/file.bin", std::string(1 << 20, 'e')));
    open_to_all(dir);
    ::chmod((dir + "/www/file.bin").c_str(), 0644);
    httptest::Nginx nginx(dir, "");
    ASSERT_TRUE(nginx.ready());
    start_engine();
    g_end_calls = 0;
    g_status_at_end = 0;
    // The hook has no argument, so it finds the task through the globals. It stores the status
    // before it raises the counter; the test waits on the counter, so once it sees a call, the
    // status of that call is visible as well. Swapping the two would let the test read a stale 0.
    oz_set_task_end_hook([] {
        OZ_TASK_STATUS st{};
        if (oz_read_task_status(g_watched_task, &st) == 0) g_status_at_end = st.status;
        ++g_end_calls;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/file.bin";
    const std::string dl = dir + "/dl";
    ASSERT_EQ(0, oz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                           dl.c_str(), static_cast<uint32_t>(dl.size()), "f.bin", 5, &g_watched_task));
    ASSERT_EQ(0, oz_start_task(g_watched_task));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (g_end_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The hook is taken out before the first ASSERT that follows, so a failure there cannot leave
    // it installed for the tests that run later in the same process.
    oz_set_task_end_hook(nullptr);
    ASSERT_GE(g_end_calls.load(), 1);
    EXPECT_EQ(3u, g_status_at_end.load());  // success
    EXPECT_TRUE(exists(dl + "/f.bin"));
}

TEST_F(OzApi, SecondInitAnswersAlreadyRunningAndUninitWithoutEngineAnswersMinusOne) {
    EXPECT_EQ(OZ_ERR_NOT_RUNNING, oz_uninit());
    start_engine();
    // A refused start changes nothing and is not counted: afterwards a single oz_uninit ends the
    // engine, and the next one already finds none running.
    EXPECT_EQ(OZ_ERR_ALREADY_RUNNING, oz_init(nullptr));
    EXPECT_EQ(1, oz_is_running());
    EXPECT_EQ(0, oz_uninit());
    EXPECT_EQ(OZ_ERR_NOT_RUNNING, oz_uninit());
}

// Kernel and p2p modules reach the engine through its host table only while
// the engine runs.
TEST_F(OzApi, TheEngineStartInstallsItsHostTableAndItsStopClearsIt) {
    // Empties the table first, so the comparison after the start proves that this start installed
    // it and not something that ran earlier in the process.
    engine_host_clear();
    start_engine();
    EXPECT_EQ(oz_engine_host(), engine_host());
    EXPECT_EQ(0, oz_uninit());
    EXPECT_EQ(nullptr, engine_host());
}

TEST_F(OzApi, StartParameterGoesToTheSettings) {
    enginetest::loopback_settings();
    OZ_START_PARAM param{};
    std::snprintf(param.proxy_host, sizeof(param.proxy_host), "proxy.test.invalid");
    std::snprintf(param.proxy_user, sizeof(param.proxy_user), "user");
    param.proxy_port = 3128;
    param.proxy_type = 2;
    ASSERT_EQ(0, oz_init(&param));
    // The results start out empty or 0, so a key that oz_init did not write shows up as a mismatch
    // and not as a chance hit. The values asked for are chosen to differ from these starting
    // values.
    char host[SETTINGS_TEXT_SIZE] = "";
    int32_t port = 0;
    int32_t type = 0;
    settings_get_str("proxy.host", host);
    settings_get_int("proxy.port", &port);
    settings_get_int("proxy.type", &type);
    EXPECT_STREQ("proxy.test.invalid", host);
    EXPECT_EQ(3128, port);
    EXPECT_EQ(2, type);
}

// ---- calls that must not wait ----

TEST_F(OzApi, EveryCallBeforeStartAndAfterStopAnswersAtOnce) {
    // Round 0 calls an engine that this test has not started, round 1 one that has run and been
    // stopped. Both states must give the same answer: a call after the stop must not queue itself
    // for a thread that is gone and then wait for it.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            start_engine();
            ASSERT_EQ(0, oz_uninit());
        }
        // The operations carry well-formed arguments, so a different code here would mean that the
        // check for a running engine was missed or came too late. The calls after this loop are
        // not in the list and are tested directly.
        for (auto& [name, op] : posted_operations()) {
            EXPECT_EQ(OZ_ERR_NOT_RUNNING, within(op)) << name << " round " << round;
        }
        OZ_TASK_STATUS status{};
        EXPECT_EQ(OZ_ERR_NOT_RUNNING, oz_get_task_info(1, &status));
        BT_SUB_FILE_INFO info{};
        EXPECT_EQ(OZ_ERR_NOT_RUNNING, oz_get_bt_file_info(1, 0, &info));
        EXPECT_EQ(0, oz_get_run_status());
        EXPECT_EQ(0, oz_is_running());
    }
}

TEST_F(OzApi, SynchronousCallOnTheEngineThreadIsRefusedAtOnce) {
    start_engine();
    struct Ctx {
        std::vector<std::pair<const char*, std::function<int32_t()>>> ops;
        std::vector<int32_t> results;
        std::promise<void> done;
    } ctx{posted_operations(), {}, {}};
    auto fut = ctx.done.get_future();
    // Runs the whole list on the engine thread. A synchronous call from there would wait for work
    // that only the same thread can do, so it must be refused instead of queued; if one did wait,
    // the 10 second limit below reports it. set_value comes after the last result is stored, so
    // the test thread can read the results without a lock.
    ASSERT_EQ(0, asyn_post_function(
                     [](void* arg) {
                         auto* c = static_cast<Ctx*>(arg);
                         for (auto& op : c->ops) c->results.push_back(op.second());
                         c->done.set_value();
                     },
                     &ctx));
    ASSERT_EQ(std::future_status::ready, fut.wait_for(10s));
    for (size_t i = 0; i < ctx.ops.size(); ++i) {
        // The asynchronous operation only queues itself.
        const bool async = std::strcmp(ctx.ops[i].first, "set_limit_speed") == 0;
        const int32_t want = async ? 0 : OZ_ERR_CALL_ON_ENGINE_THREAD;
        EXPECT_EQ(want, ctx.results[i]) << ctx.ops[i].first;
    }
    // The engine still serves other threads.
    uint32_t ids[1];
    uint32_t count = 1;
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
}

TEST_F(OzApi, CallersRacingTheStopAllReturn) {
    for (int round = 0; round < 10; ++round) {
        start_engine();
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        std::atomic<int> answered{0};
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&] {
                while (!stop.load()) {
                    uint32_t ids[2];
                    uint32_t count = 2;
                    const int32_t ret = oz_get_all_task_ids(&count, ids);
                    // Both answers are right in a race: an empty list while the engine still
                    // serves, "not running" once the stop has won. The point of the test is that
                    // no third code appears and that no caller is left waiting for an answer the
                    // engine thread no longer gives.
                    EXPECT_TRUE(ret == OZ_ERR_NO_TASKS || ret == OZ_ERR_NOT_RUNNING) << ret;
                    // Counted before the check that ends the thread, so a caller that came only
                    // after the stop still counts. The final check for more than 0 would otherwise
                    // depend on how the threads are scheduled within the 2 ms.
                    ++answered;
                    if (ret == OZ_ERR_NOT_RUNNING) return;
                }
            });
        }
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(0, within([] { return oz_uninit(); }));
        stop = true;
        // The callers are joined before the next round starts a new engine, so that a slow thread
        // of one round never reaches the engine of the next, and because they use the locals of
        // this round by reference.
        for (auto& t : callers) t.join();
        EXPECT_GT(answered.load(), 0);
    }
}

TEST_F(OzApi, CriticalErrorIsAnsweredBeforeArguments) {
    start_engine();
    oz_set_critical_error(1728);
    // Id 0 and the limit 0 are bad arguments in themselves (ArgumentErrors expects OZ_ERR_NO_TASK
    // and OZ_ERR_BAD_ARGUMENT for them). Getting 1728 instead proves that the critical error is
    // looked at first.
    EXPECT_EQ(1728, oz_start_task(0));
    EXPECT_EQ(1728, oz_set_max_tasks(0));
    OZ_TASK_STATUS status{};
    EXPECT_EQ(1728, oz_get_task_info(1, &status));
    // Used by the stop: no critical-error check.
    uint32_t ids[1];
    uint32_t count = 1;
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_delete_task(0));
    // This value is not answered as it stands: the call returns -1, although its argument 3 is
    // acceptable.
    oz_set_critical_error(0x0FFFFFFF);
    EXPECT_EQ(-1, oz_set_max_tasks(3));
    // Put back to 0 so that calls made after this test do not answer with the leftover code.
    oz_set_critical_error(0);
}

// ---- arguments ----

TEST_F(OzApi, ArgumentErrors) {
    start_engine();
    uint32_t id = 0;
    uint32_t ids[2];
    uint32_t zero = 0;
    uint32_t two = 2;
    const std::string long_url = "http://127.0.0.1/" + std::string(1010, 'a');  // 1027 characters
    const std::string dir511(511, 'd');
    const std::string dir512(512, 'd');
    const std::string name503(503, 'n');
    const std::string name504(504, 'n');
    const uint32_t sel[1] = {0};
    char buf[8];
    uint32_t buf_len = 0;
    OZ_TASK_STATUS status{};
    BT_SUB_FILE_INFO bt_info{};
    OZ_OSTREL_SPEED_INFO speed{};
    void* handle = nullptr;
    // One row of the table: the label printed on failure, the expected code and the call. The
    // calls capture the locals above by reference, so these must stay alive until the loop at the
    // end has run.
    struct Case {
        const char* what;
        int32_t want;
        std::function<int32_t()> call;
    };
    const char* u = "http://127.0.0.1/f";
    // A row normally spoils one argument and keeps the others good, so the code tells which check
    // answered. Stated lengths are judged as well: "abc" with length 2 and "/a.t" with length 3
    // are refused as mismatches, and some rows state a length far beyond the text, counting on the
    // refusal to come before the text is read. The speed info and file info calls answer the
    // runtime's ERR_INVALID_ARGUMENT, the others OZ_ERR_ codes.
    const Case cases[] = {
        {"ids null count", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_all_task_ids(nullptr, ids); }},
        {"ids zero capacity", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_all_task_ids(&zero, ids); }},
        {"ids null array", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_all_task_ids(&two, nullptr); }},
        {"url null", OZ_ERR_BAD_URL,
         [&] { return oz_create_new_task_by_url(nullptr, 5, nullptr, 0, nullptr, 0, "/tmp", 4, "", 0, &id); }},
        {"url empty", OZ_ERR_BAD_URL,
         [&] { return oz_create_new_task_by_url(u, 0, nullptr, 0, nullptr, 0, "/tmp", 4, "", 0, &id); }},
        {"url 1024", OZ_ERR_BAD_URL,
         [&] {
             // The text has 1027 characters but the call states 1024; it is the stated length that
             // is judged here.
             return oz_create_new_task_by_url(long_url.c_str(), 1024, nullptr, 0, nullptr, 0, "/tmp", 4, "", 0, &id);
         }},
        {"referrer 1024", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_new_task_by_url(u, 18, u, 1024, nullptr, 0, "/tmp", 4, "", 0, &id); }},
        {"directory null", OZ_ERR_BAD_DIRECTORY,
         [&] { return oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, nullptr, 4, "", 0, &id); }},
        {"directory 512", OZ_ERR_BAD_DIRECTORY,
         [&] { return oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, dir512.c_str(), 512, "", 0, &id); }},
        {"name 504", OZ_ERR_BAD_FILE_NAME,
         [&] {
             // 504 is the first refused name length: LengthLimitsOfNamesAndDirectories shows that
             // 503 passes the same check.
             return oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, "/tmp", 4, name504.c_str(), 504, &id);
         }},
        {"name length mismatch", OZ_ERR_BAD_FILE_NAME,
         [&] { return oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, "/tmp", 4, "abc", 2, &id); }},
        {"url task id null", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, "/tmp", 4, "", 0, nullptr); }},
        {"continue name empty", OZ_ERR_BAD_FILE_NAME,
         [&] { return oz_create_continue_task_by_url(u, 18, nullptr, 0, nullptr, 0, "/tmp", 4, "", 0, &id); }},
        {"cid null", OZ_ERR_NO_CID, [&] { return oz_create_new_task_by_cid(nullptr, 1, "a", 1, "/tmp", 4, &id); }},
        {"cid dir empty", OZ_ERR_BAD_DIRECTORY, [&] { return oz_create_new_task_by_cid(kCid, 1, "a", 1, "", 0, &id); }},
        {"cid name 504", OZ_ERR_BAD_FILE_NAME,
         [&] { return oz_create_continue_task_by_cid(kCid, name504.c_str(), 504, "/tmp", 4, &id); }},
        {"cid id null", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_new_task_by_cid(kCid, 1, "a", 1, "/tmp", 4, nullptr); }},
        {"tcid size 0", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_task_by_tcid(kCid, 0, kCid, "a", 1, "/tmp", 4, &id); }},
        {"tcid gcid null", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_task_by_tcid(kCid, 1, nullptr, "a", 1, "/tmp", 4, &id); }},
        {"bt path empty", OZ_ERR_BAD_ARGUMENT, [&] { return oz_create_bt_task("", 0, "/tmp", 4, sel, 1, 0, &id); }},
        {"bt path length", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_bt_task("/a.t", 3, "/tmp", 4, sel, 1, 0, &id); }},
        {"bt no selection", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_bt_task("/a.t", 4, "/tmp", 4, sel, 0, 0, &id); }},
        {"bt directory 511 without slash", OZ_ERR_BAD_DIRECTORY,
         [&] { return oz_create_bt_task("/a.t", 4, dir511.c_str(), 511, sel, 1, 0, &id); }},
        {"emule link null", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_emule_task(nullptr, 0, "/tmp", 4, "", 0, &id); }},
        {"emule link 2049", OZ_ERR_BAD_ARGUMENT,
         [&] { return oz_create_emule_task("ed2k://", 2049, "/tmp", 4, "", 0, &id); }},
        {"emule name mismatch", OZ_ERR_BAD_FILE_NAME,
         [&] { return oz_create_emule_task("ed2k://", 7, "/tmp", 4, "ab", 1, &id); }},
        {"start id 0", OZ_ERR_NO_TASK, [] { return oz_start_task(0); }},
        {"stop id 0", OZ_ERR_NO_TASK, [] { return oz_stop_task(0); }},
        {"delete id 0", OZ_ERR_NO_TASK, [] { return oz_delete_task(0); }},
        {"info id 0", OZ_ERR_NO_TASK, [&] { return oz_get_task_info(0, &status); }},
        {"info null", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_task_info(1, nullptr); }},
        {"file name zero length", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_task_file_name(1, buf, &buf_len); }},
        {"tcid null", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_task_tcid(1, nullptr); }},
        {"bt info index -1", OZ_ERR_BAD_ARGUMENT, [&] { return oz_get_bt_file_info(1, -1, &bt_info); }},
        {"bt info id 0", OZ_ERR_NO_TASK, [&] { return oz_get_bt_file_info(0, 0, &bt_info); }},
        {"resource null", OZ_ERR_BAD_ARGUMENT, [&] { return oz_add_task_resource(1, nullptr); }},
        {"encoding 6", OZ_ERR_BAD_ENCODING_MODE, [] { return oz_set_default_encoding_mode(6); }},
        {"max tasks 0", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_max_tasks(0); }},
        {"max tasks 17", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_max_tasks(17); }},
        {"limit speed 0", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_limit_speed(0, -1); }},
        {"connections 2001", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_max_task_connection(2001); }},
        {"system path null", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_system_path(nullptr); }},
        {"ui version null", OZ_ERR_BAD_ARGUMENT, [] { return oz_set_ui_version(nullptr, 1, 1); }},
        {"ostrel id 0", ERR_INVALID_ARGUMENT, [&] { return oz_get_task_ostrel_speed_info(0, -1, &speed); }},
        {"ostrel out null", ERR_INVALID_ARGUMENT, [&] { return oz_get_task_ostrel_speed_info(1, -1, nullptr); }},
        {"query null", ERR_INVALID_ARGUMENT, [&] { return oz_query_file_info(nullptr, &handle); }},
        {"path hook", OZ_ERR_PATH_HOOK, [] { return oz_system_path_hook(); }},
    };
    // EXPECT lets the remaining rows run after a mismatch, and c.what names the row that failed.
    // The engine is running here, so a row that wrongly passed its check could wait on it; within
    // bounds that.
    for (const auto& c : cases) EXPECT_EQ(c.want, within(c.call)) << c.what;
}

TEST_F(OzApi, LengthLimitsOfNamesAndDirectories) {
    start_engine();
    uint32_t id = 0;
    const std::string name503(503, 'n');
    // 1 + 509 + 1 = 511 bytes, ending in a slash. ArgumentErrors refuses 511 bytes without a
    // closing slash for a torrent task, so the slash is part of what makes this length acceptable
    // there.
    const std::string dir511 = "/" + std::string(509, 'd') + "/";
    const uint32_t sel[1] = {0};
    const char* u = "http://127.0.0.1/f";
    // Accepted by the checks: the P2SP task is what answers.
    EXPECT_NE(OZ_ERR_BAD_FILE_NAME,
              oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, "/tmp", 4, name503.c_str(), 503, &id));
    // These checks only exclude the one code that the length check would give. The folder need not
    // exist and the call may fail for another reason, so testing for 0 would be wrong here.
    EXPECT_NE(OZ_ERR_BAD_DIRECTORY,
              oz_create_new_task_by_url(u, 18, nullptr, 0, nullptr, 0, dir511.c_str(), 511, "", 0, &id));
    // A torrent task checks that its folder exists: one of 511 bytes is made.
    std::string deep = "/tmp/oz_api_dir_limit_" + std::to_string(::getpid());
    // Kept because deep grows below: removing this first folder takes the whole chain with it.
    const std::string top = deep;
    while (deep.size() < 510) deep += "/" + std::string(std::min<size_t>(200, 509 - deep.size()), 'd');
    deep += "/";
    ASSERT_EQ(511u, deep.size());
    ASSERT_EQ(0, std::system(("mkdir -p '" + deep + "'").c_str()));
    EXPECT_NE(OZ_ERR_BAD_DIRECTORY, oz_create_bt_task("/a.t", 4, deep.c_str(), 511, sel, 1, 0, &id));
    std::system(("rm -rf '" + top + "'").c_str());
}

// ---- the task table ----

TEST_F(OzApi, EmptyTaskList) {
    start_engine();
    // Filled with 7 so that clearing is visible: the call zeroes the caller's array even when it
    // answers that there are no tasks.
    uint32_t ids[3] = {7, 7, 7};
    uint32_t count = 3;
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
    EXPECT_EQ(0u, ids[0] | ids[1] | ids[2]);
    // An empty list has its own code here, OZ_ERR_NO_TASKS, while an unknown id in a list that has
    // tasks gives OZ_ERR_NO_TASK, as with id 99 in the deletion test. The status and speed calls
    // below make no such difference and answer OZ_ERR_NO_TASK.
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_start_task(1));
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_stop_task(1));
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_delete_task(1));
    OZ_TASK_STATUS status{};
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_get_task_info(1, &status));
    OZ_OSTREL_SPEED_INFO speed{};
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_get_task_ostrel_speed_info(1, -1, &speed));
}

TEST_F(OzApi, CreatorsOfKindsNotBuiltLeaveNoTask) {
    start_engine();
    uint32_t id = 0;
    const uint32_t sel[1] = {0};
    EXPECT_NE(0, oz_create_bt_task("/a.t", 4, "/tmp", 4, sel, 1, 0, &id));                       // no such torrent
    EXPECT_EQ(20482, oz_create_emule_task("ed2k://|file|a|1|x|/", 20, "/tmp", 4, "a", 1, &id));  // a bad link
    // A failed creation leaves the caller's id untouched at 0, which is no task's id: calls with
    // id 0 are refused as OZ_ERR_NO_TASK.
    EXPECT_EQ(0u, id);
    uint32_t ids[1];
    uint32_t count = 1;
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
}

TEST_F(OzApi, TaskLimitIsOneAboveTheAskedNumber) {
    start_engine();
    ASSERT_EQ(0, oz_set_max_tasks(3));
    FakeTask* tasks = fakes_;
    uint32_t ids[5] = {};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, add_fake(&tasks[i], &ids[i])) << i;
    // With 3 asked for, tasks one to four are accepted and the fifth is the first to be refused.
    // Ids are given from 1 upwards in the order of creation.
    EXPECT_EQ(OZ_ERR_TOO_MANY_TASKS, add_fake(&tasks[4], &ids[4]));
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(4u, ids[3]);
    uint32_t got[4];
    uint32_t count = 2;
    // Too small an array is not filled in part and reported as success: the call fails and writes
    // the needed size, here 4 over the stated 2, so that a caller can try again with enough room.
    EXPECT_EQ(OZ_ERR_IDS_TOO_SMALL, oz_get_all_task_ids(&count, got));
    EXPECT_EQ(4u, count);
    count = 4;
    ASSERT_EQ(0, oz_get_all_task_ids(&count, got));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), std::vector<uint32_t>(got, got + 4));
    // The stop deletes them (kinds the engine does not know are still taken off the list).
    EXPECT_EQ(0, oz_uninit());
}

TEST_F(OzApi, TopTaskLimitHidesNoTaskFromTheStatusTable) {
    start_engine();
    // 16 is the highest number accepted (17 is an argument error), and one more task than asked
    // for fits, so 17 is the most the list can hold. The published status table needs as many
    // places, or the last task would be invisible.
    ASSERT_EQ(0, oz_set_max_tasks(16));
    FakeTask* tasks = fakes_;
    uint32_t ids[18] = {};
    for (int i = 0; i < 17; ++i) ASSERT_EQ(0, add_fake(&tasks[i], &ids[i])) << i;
    EXPECT_EQ(OZ_ERR_TOO_MANY_TASKS, add_fake(&tasks[17], &ids[17]));
    // Marks the last task, the one most easily lost, with values of its own. They are written into
    // the task from the test thread and reach the table through the refresh below, so the write
    // has to come before it.
    tasks[16].head.status = 4;
    tasks[16].head.failure_code = 130;
    ASSERT_EQ(0, refresh_tables());
    for (int i = 0; i < 17; ++i) {
        OZ_TASK_STATUS status{};
        ASSERT_EQ(0, oz_get_task_info(ids[i], &status)) << "task " << ids[i];
        EXPECT_EQ(ids[i], status.task_id);
    }
    OZ_TASK_STATUS last{};
    ASSERT_EQ(0, oz_get_task_info(ids[16], &last));
    EXPECT_EQ(4u, last.status);
    EXPECT_EQ(130u, last.failure_code);
    tasks[16].head.status = 5;  // stopped: the engine's stop deletes it
}

TEST_F(OzApi, DeletionOfARunningTaskIsRefusedAndTheStoppedOneLeavesTheTable) {
    start_engine();
    FakeTask& a = fakes_[0];
    FakeTask& b = fakes_[1];
    uint32_t ida = 0;
    uint32_t idb = 0;
    ASSERT_EQ(0, add_fake(&a, &ida));
    ASSERT_EQ(0, add_fake(&b, &idb));
    // Unknown kinds cannot be started.
    EXPECT_EQ(OZ_ERR_BAD_TASK_KIND, oz_start_task(ida));
    // Writing status 1 makes the engine treat the task as running without any transfer: starting
    // it again and deleting it are both refused. The second task keeps its initial status and so
    // gives the opposite refusal, that it was never started.
    a.head.status = 1;
    EXPECT_EQ(OZ_ERR_TASK_NOT_IDLE, oz_start_task(ida));
    EXPECT_EQ(OZ_ERR_TASK_BUSY, oz_delete_task(ida));
    EXPECT_EQ(OZ_ERR_TASK_NOT_STARTED, oz_stop_task(idb));
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_delete_task(99));
    ASSERT_EQ(0, refresh_tables());
    OZ_TASK_STATUS status{};
    ASSERT_EQ(0, oz_get_task_info(idb, &status));
    EXPECT_EQ(OZ_ERR_BAD_TASK_KIND, oz_delete_task(idb));  // released by kind: unknown, but gone
    // There is no refresh_tables between the deletion and this read: the deletion itself takes the
    // entry out of the published table, so a reader does not see a task whose owner may already
    // have freed it.
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_get_task_info(idb, &status));
    uint32_t ids[2];
    uint32_t count = 2;
    ASSERT_EQ(0, oz_get_all_task_ids(&count, ids));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(ida, ids[0]);
    a.head.status = 5;  // stopped: the engine stop may delete it
}

TEST_F(OzApi, StatusTableReadWhileTasksChange) {
    start_engine();
    ASSERT_EQ(0, oz_set_max_tasks(16));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (uint32_t id = 1; id <= 40; ++id) {
                    OZ_TASK_STATUS status{};
                    const int32_t ret = oz_get_task_info(id, &status);
                    if (ret == 0) {
                        // The id is stored in the entry, so comparing it with the id asked for
                        // reveals an entry that was read while it was being replaced by another
                        // task. A reader must get either a matching entry or OZ_ERR_NO_TASK.
                        EXPECT_EQ(id, status.task_id);
                    } else {
                        EXPECT_EQ(OZ_ERR_NO_TASK, ret);
                    }
                    ++reads;
                }
            }
        });
    }
    // Two records take turns: an even round adds the first, the odd round after it adds the second
    // and then deletes both, so a record is off the engine's list before it is added again. The
    // last part of the loop condition keeps the loop from ending between the two, which would
    // leave a task behind.
    FakeTask* tasks = fakes_;
    // Until the readers have read a good deal while tasks come and go (bounded).
    for (int round = 0; round < 20000 && (round < 40 || reads.load() < 3000 || round % 2 == 1); ++round) {
        uint32_t id = 0;
        ASSERT_EQ(0, add_fake(&tasks[round % 2], &id));
        ASSERT_EQ(0, refresh_tables());
        if (round % 2 == 1) {
            // Ids are handed out one after the other, so id - 1 is the task that the even round
            // before this one added.
            EXPECT_EQ(OZ_ERR_BAD_TASK_KIND, oz_delete_task(id - 1));
            EXPECT_EQ(OZ_ERR_BAD_TASK_KIND, oz_delete_task(id));
        }
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0u);
}

// ---- links, queries, files ----

TEST_F(OzApi, FileInfoQueriesOfThePublicNetworkAreRefusedWithoutCallback) {
    start_engine();
    // Static so that a callback without captures can reach it. It must still be 0 at the end: a
    // refused query answers through its return code alone and does not also report a result.
    static std::atomic<int> called{0};
    OZ_FILE_INFO_QUERY query{};
    query.callback = [](const OZ_FILE_INFO_RESULT*) { ++called; };
    void* handle = nullptr;
    // "kelvash://" + Base64 of "AA" + "magnet:?xt=1" + "ZZ".
    const char* links[] = {"magnet:?xt=urn:btih:0123", "kelvash://QUFtYWduZXQ6P3h0PTFaWg=="};
    for (const char* link : links) {
        query.url = link;
        EXPECT_EQ(ERR_INVALID_ARGUMENT, oz_query_file_info(&query, &handle)) << link;
    }
    query.url = nullptr;  // by cid: all zero
    EXPECT_EQ(ERR_INVALID_ARGUMENT, oz_query_file_info(&query, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(0, called.load());
}

TEST_F(OzApi, ParseEd2kLink) {
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF";
    OZR_ED2K_LINK_INFO info{};
    // The parser turns "%20" in the name into a space and the 32 hexadecimal digits of the hash
    // into 16 bytes, so "01" is byte 0 and the last "EF" is byte 15.
    ASSERT_EQ(0, ozr_engine_parse_ed2k_link(("ed2k://|file|My%20Movie.avi|734003200|" + hash + "|/").c_str(), &info));
    EXPECT_STREQ("My Movie.avi", info.name);
    EXPECT_EQ(734003200u, info.file_size);
    EXPECT_EQ(0x01, info.file_hash[0]);
    EXPECT_EQ(0xEF, info.file_hash[15]);
    EXPECT_EQ(-1, oz_parse_ed2k_link(("ed2k://|file|a|0|" + hash + "|/").c_str(), &info));  // size 0
    // A missing link is an argument error with its own code, whereas a link that is present but
    // not acceptable, such as the one of size 0 above, gives -1.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, oz_parse_ed2k_link(nullptr, &info));
    // A long name keeps 255 bytes and no broken character.
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xC3\xA9";  // 200 bytes
    // The name is now 200 + 100 = 300 bytes. Its first 255 bytes are the hundred two-byte
    // characters and 55 of the "x", so at this length the end falls between one-byte characters.
    name += std::string(100, 'x');
    ASSERT_EQ(0, oz_parse_ed2k_link(("ed2k://|file|" + name + "|10|" + hash + "|/").c_str(), &info));
    EXPECT_EQ(255u, std::strlen(info.name));
}

// The removal may still be going on when oz_remove_task_files returns, so the tests poll: up to
// 500 pauses of 2 ms, about a second. The final check looks at the file again instead of trusting
// the loop, which also ends when its time is up.
bool wait_gone(const std::string& path) {
    for (int i = 0; i < 500 && exists(path); ++i) std::this_thread::sleep_for(2ms);
    return !exists(path);
}

TEST_F(OzApi, RemoveTaskFiles) {
    test_util::TempDir tmp("oz_remove");
    const std::string dir = tmp.path();
    ASSERT_TRUE(test_util::write_file(dir + "/done.bin", std::string("x")));
    ASSERT_TRUE(test_util::write_file(dir + "/done.bin.vx", std::string("x")));
    // With the finished file present, the call removes that file and keeps the ".vx" beside it.
    // Absence is easy to wait for but survival is not, hence the short sleep before the last
    // check: it gives a wrong removal the time to show.
    ASSERT_EQ(0, oz_remove_task_files(dir.c_str(), "done.bin"));
    EXPECT_TRUE(wait_gone(dir + "/done.bin"));
    // A finished file: only the file itself goes.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(exists(dir + "/done.bin.vx"));

    ASSERT_TRUE(test_util::write_file(dir + "/part.bin.vx", std::string("x")));
    ASSERT_TRUE(test_util::write_file(dir + "/part.bin.vx.cfg", std::string("x")));
    // Here only the ".vx" and ".vx.cfg" files of an unfinished download exist, and both have to go
    // although "part.bin" itself is not there. The folder is given with a closing slash this time;
    // both spellings are accepted.
    ASSERT_EQ(0, oz_remove_task_files((dir + "/").c_str(), "part.bin"));
    EXPECT_TRUE(wait_gone(dir + "/part.bin.vx"));
    EXPECT_TRUE(wait_gone(dir + "/part.bin.vx.cfg"));

    // Refusals come back as an answer at once: a folder that does not exist, names that would lead
    // out of the folder ("../a", ".."), an empty name and one of 504 characters, the length at
    // which task creation refuses names too.
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_remove_task_files((dir + "/missing").c_str(), "a"));
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_remove_task_files(dir.c_str(), "../a"));
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_remove_task_files(dir.c_str(), ".."));
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_remove_task_files(dir.c_str(), ""));
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_remove_task_files(dir.c_str(), std::string(504, 'n').c_str()));
}

TEST_F(OzApi, HttpResponseFields) {
    OZ_HTTP_REPLY_HEADER reply{};
    reply.status = 206;
    // Larger than 32 bits can hold (the limit is 4294967295), so a length cut to 32 bits on its
    // way to text would be noticed below.
    reply.length = 1234567890123ull;
    std::snprintf(reply.cookie, sizeof(reply.cookie), "Cookie: a=1");
    EXPECT_STREQ("206", oz_http_get_response_field(&reply, 0));
    EXPECT_EQ(nullptr, oz_http_get_response_field(&reply, 1));  // empty
    EXPECT_STREQ("Cookie: a=1", oz_http_get_response_field(&reply, 2));
    EXPECT_EQ(nullptr, oz_http_get_response_field(&reply, 3));
    EXPECT_STREQ("1234567890123", oz_http_get_response_field(&reply, 4));
    EXPECT_EQ(nullptr, oz_http_get_response_field(&reply, 5));
    EXPECT_EQ(nullptr, oz_http_get_response_field(nullptr, 0));
}

// Events of one engine HTTP request, gathered on the engine thread.
struct HttpEvents {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> kinds;
    std::string body;
    // 1 stands for "not finished yet" and is what wait_finished waits to see replaced. A request
    // that really ended with 1 would look as if it never ended.
    int32_t result = 1;
    char buffer[256];

    // Kind 3 asks for room and gets the fixed buffer, kind 4 reports data_len bytes to be appended
    // to the body, and kind 5 carries the final result. The buffer is lent again for later pieces,
    // so the data is copied out during the event. The object is reached through user_data and must
    // outlive the request.
    static int32_t on_event(OZ_HTTP_EVENT* ev) {
        auto* self = static_cast<HttpEvents*>(ev->user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->kinds.push_back(ev->kind);
        if (ev->kind == 3) {
            *ev->buffer_out = self->buffer;
            *ev->buffer_len = sizeof(self->buffer);
        } else if (ev->kind == 4) {
            self->body.append(ev->buffer, ev->data_len);
        } else if (ev->kind == 5) {
            self->result = ev->result;
            // Notified while the lock is held: the waiting thread cannot return from its wait, and
            // so cannot destroy this object, before notify_all is done.
            self->cv.notify_all();
        }
        return 0;
    }
    bool wait_finished() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers an end that was reported before the wait began, when the
        // notification is already past. After 10 seconds without an end the answer is false.
        return cv.wait_for(lock, 10s, [&] { return result != 1; });
    }
};

TEST_F(OzApi, PriorityHttpRequestsRunAndEnd) {
    test_util::TempDir tmp("oz_http");
    const std::string dir = tmp.path();
    ASSERT_EQ(0, ::mkdir((dir + "/www").c_str(), 0755));
    ASSERT_TRUE(test_util::write_file(dir + "/www/hello.txt", std::string("hello engine")));
    open_to_all(dir);
    ::chmod((dir + "/www/hello.txt").c_str(), 0644);
    httptest::Nginx nginx(dir);
    ASSERT_TRUE(nginx.ready());
    start_engine();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/hello.txt";
    // The same request must give the same body with either priority. The events object lives for
    // one turn only, which is why an ASSERT waits for the end of the request before the next turn.
    for (int32_t priority : {-1, 0}) {
        HttpEvents events;
        OZ_HTTP_REQUEST request{};
        request.url = url.c_str();
        request.url_len = static_cast<uint32_t>(url.size());
        request.callback = HttpEvents::on_event;
        request.user_data = &events;
        request.priority = priority;
        uint32_t id = 0;
        ASSERT_EQ(0, oz_http_get(&request, &id)) << priority;
        EXPECT_NE(0u, id);
        ASSERT_TRUE(events.wait_finished()) << priority;
        EXPECT_EQ(0, events.result);
        EXPECT_EQ("hello engine", events.body);
    }
    // A priority request still running when the engine stops ends with it.
    HttpEvents pending;
    OZ_HTTP_REQUEST request{};
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_util::free_port()) + "/x";
    request.url = closed.c_str();
    request.url_len = static_cast<uint32_t>(closed.size());
    request.callback = HttpEvents::on_event;
    request.user_data = &pending;
    request.priority = 1;
    uint32_t id = 0;
    ASSERT_EQ(0, oz_http_get(&request, &id));
    // Cancelling does not silence a request: its final event must still come, whatever the result
    // in it. The wait after this line is also what lets the events object go out of scope without
    // the engine still pointing at it.
    EXPECT_EQ(0, oz_http_cancel(id));
    EXPECT_TRUE(pending.wait_finished());
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_http_cancel(0));
}

TEST_F(OzApi, VodReadOfADownloadingTaskGivesTheFileBytes) {
    test_util::TempDir tmp("oz_vod");
    const std::string dir = tmp.path();
    ASSERT_EQ(0, ::mkdir((dir + "/www").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/dl").c_str(), 0755));
    std::string content(2 << 20, '\0');
    // The pattern makes a read from the wrong place visible. A plain counter would repeat every
    // 256 bytes; here byte 0 is 0, while byte 256 is (256 * 131) >> 7 = 262, stored as 6.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    ASSERT_TRUE(test_util::write_file(dir + "/www/movie.bin", content));
    open_to_all(dir);
    ::chmod((dir + "/www/movie.bin").c_str(), 0644);
    httptest::Nginx nginx(dir);
    ASSERT_TRUE(nginx.ready());
    enginetest::loopback_settings();
    ASSERT_EQ(0, oz_init(nullptr));
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin";
    const std::string dl = dir + "/dl";
    uint32_t id = 0;
    ASSERT_EQ(0, oz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                           dl.c_str(), static_cast<uint32_t>(dl.size()), "movie.bin", 9, &id));
    ASSERT_EQ(0, oz_start_task(id));
    char buf[4096];
    // In the middle of the 2097152-byte file and not a multiple of 4096, so the read does not
    // start on a block boundary and needs data from well inside the download.
    const uint64_t offset = 1000000;
    int32_t ret = -1;
    // The wanted range may not have arrived yet, in which case the read fails and is tried again
    // after a pause. Only the code of the last try counts.
    for (int i = 0; i < 400 && ret != 0; ++i) {
        ret = oz_vod_read_file(id, offset, sizeof(buf), buf, 50);
        if (ret != 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(0, ret);
    EXPECT_EQ(0, std::memcmp(buf, content.data() + offset, sizeof(buf)));
    // A read past the end is refused.
    EXPECT_NE(0, oz_vod_read_file(id, content.size() + 10, 10, buf, 10));
    EXPECT_EQ(OZ_ERR_BAD_ARGUMENT, oz_vod_read_file(id, 0, 0, buf, 10));
    EXPECT_EQ(OZ_ERR_NO_TASK, oz_vod_read_file(id + 1, 0, 10, buf, 10));
    EXPECT_EQ(0, oz_vod_stop_task(id, 0));
    // The engine's status table shows the task.
    OZ_TASK_STATUS status{};
    // The published table is brought up to date from time to time and not by this call, and the
    // size is 0 until the task has learned it. The loop therefore waits for both the entry and its
    // size, for 300 pauses of 10 ms at most.
    for (int i = 0; i < 300 && (oz_get_task_info(id, &status) != 0 || status.file_size == 0); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(id, status.task_id);
    EXPECT_EQ(content.size(), status.file_size);
}

TEST_F(OzApi, CreationThatFailsAfterSetUpAnswersOnceTheTaskIsReleased) {
    test_util::TempDir tmp("oz_create");
    const std::string dl = tmp.path();
    // A download to continue whose state file is garbage: the task is set up,
    // then its data side refuses the state file and closes in the background.
    ASSERT_TRUE(test_util::write_file(dl + "/old.bin.vx", std::string(1000, 'x')));
    ASSERT_TRUE(test_util::write_file(dl + "/old.bin.vx.cfg", std::string("not a state file")));
    start_engine();
    const std::string url = "http://127.0.0.1:1/old.bin";
    uint32_t id = 0;
    // The creator has to wait until the half-made task is fully closed, so this call is the one
    // that could hang; within bounds it.
    const int32_t ret = within([&] {
        return oz_create_continue_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                              dl.c_str(), static_cast<uint32_t>(dl.size()), "old.bin", 7, &id);
    });
    EXPECT_NE(0, ret);
    EXPECT_EQ(0u, id);
    // Nothing is pending any more: the next creation and the task list answer.
    uint32_t ids[1];
    uint32_t count = 1;
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
    const std::string url2 = "http://127.0.0.1:1/new.bin";
    // Nothing needs to answer at this address: creating a task does not depend on the server, and
    // this one is never started.
    EXPECT_EQ(0, oz_create_new_task_by_url(url2.c_str(), static_cast<uint32_t>(url2.size()), nullptr, 0, nullptr, 0,
                                           dl.c_str(), static_cast<uint32_t>(dl.size()), "new.bin", 7, &id));
    // The first task that was really made gets id 1, so the failed creation before it used up no
    // id.
    EXPECT_EQ(1u, id);
    // An idle task: stopping it is refused, deleting it waits for its release.
    EXPECT_EQ(OZ_ERR_TASK_NOT_STARTED, oz_stop_task(id));
    EXPECT_EQ(0, within([&] { return oz_delete_task(id); }));
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
}

// Asks on the engine thread whether the timer that publishes task states is running: 1 if it is, 0
// if not.
int32_t status_timer_running() {
    OZ_CALL_HEAD head{};
    return oz_sync_call(oz_engine_test_status_timer_back_end, &head, &head, &head.result);
}

TEST_F(OzApi, StatusTimerRunsFromTheFirstStartToTheLastDeletion) {
    test_util::TempDir tmp("oz_timer");
    const std::string dl = tmp.path();
    start_engine();
    EXPECT_EQ(0, status_timer_running());
    // The second round shows that the timer, once it has ended with the last task, starts again
    // for new tasks.
    for (int round = 0; round < 2; ++round) {
        uint32_t ids[2] = {};
        for (int t = 0; t < 2; ++t) {
            const std::string url = "http://127.0.0.1:1/f" + std::to_string(round) + std::to_string(t);
            const std::string name = "f" + std::to_string(round) + std::to_string(t);
            ASSERT_EQ(0, oz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr,
                                                   0, dl.c_str(), static_cast<uint32_t>(dl.size()), name.c_str(),
                                                   static_cast<uint32_t>(name.size()), &ids[t]));
        }
        // Creating tasks is not enough to set the timer going; the first start does that.
        EXPECT_EQ(0, status_timer_running());
        ASSERT_EQ(0, oz_start_task(ids[0]));
        EXPECT_EQ(1, status_timer_running());
        EXPECT_EQ(OZ_ERR_TASK_BUSY, oz_delete_task(ids[0]));  // running
        EXPECT_EQ(0, oz_stop_task(ids[0]));
        EXPECT_EQ(0, oz_delete_task(ids[0]));
        // The task that is left was never started, yet it keeps the timer running: what counts for
        // the end is that the list is empty, not that nothing is being downloaded.
        EXPECT_EQ(1, status_timer_running());  // a task is left
        EXPECT_EQ(0, oz_delete_task(ids[1]));
        EXPECT_EQ(0, status_timer_running());
    }
}

TEST_F(OzApi, FileInfoQueryTexts) {
    struct Case {
        const char* text;
        int32_t want;
        uint32_t kind;
        const char* out;
    };
    // A row gives the text, the expected code and, on success, the kind and the text to be used
    // for the query. A plain URL passes unchanged, and a wrapped one gives the URL inside it. An
    // ed2k link whose first separator is escaped has its "%7c" and "%7C" turned into "|", while
    // one that begins with a real "|" keeps a "%7c" in its name.
    const Case cases[] = {
        {"http://127.0.0.1/a.mp4", 0, OZ_QUERY_BY_URL, "http://127.0.0.1/a.mp4"},
        {"kelvash://QUFodHRwOi8vMTI3LjAuMC4xL2EubXA0Wlo=", 0, OZ_QUERY_BY_URL, "http://127.0.0.1/a.mp4"},
        {"ed2k://%7cfile%7Ca.avi%7c10%7c/", 0, OZ_QUERY_BY_ED2K, "ed2k://|file|a.avi|10|/"},
        {"ed2k://|file|a%7cb|1|/", 0, OZ_QUERY_BY_ED2K, "ed2k://|file|a%7cb|1|/"},  // only "ed2k://%7" links
        {"magnet:?xt=urn:btih:00", ERR_INVALID_ARGUMENT, 0, nullptr},
        {"http://dl.public.nimbera.invalid/a", ERR_INVALID_ARGUMENT, 0, nullptr},
        {"kelvash://!!!!", ERR_INVALID_ARGUMENT, 0, nullptr},
        {"kelvash://QUI=", ERR_INVALID_ARGUMENT, 0, nullptr},  // too short to hold a URL
    };
    for (const auto& c : cases) {
        char out[1024] = "";
        // 99 is no expected kind, so a success that forgot to set the kind would be noticed.
        uint32_t kind = 99;
        EXPECT_EQ(c.want, oz_prepare_query_text(c.text, out, sizeof(out), &kind)) << c.text;
        // The outputs are compared only on success; after a refusal nothing is promised here about
        // what they hold.
        if (c.want == 0) {
            EXPECT_EQ(c.kind, kind) << c.text;
            EXPECT_STREQ(c.out, out) << c.text;
        }
    }
    // 17 + 1100 = 1117 characters do not fit in the 1024 bytes of out. The text must be refused,
    // since a shortened URL would ask about a different file.
    const std::string long_text = "http://127.0.0.1/" + std::string(1100, 'a');
    char out[1024];
    uint32_t kind = 0;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, oz_prepare_query_text(long_text.c_str(), out, sizeof(out), &kind));
}

}  // namespace
