// The public task API over the whole download manager (start-up, network,
// scheduler, handlers, task table and store) and the engine, downloading
// from nginx on 127.0.0.1.
#include "ozr_api.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/runtime/settings.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/kernel/lan_scan.h"
#include "engine/kernel/lan_servers.h"
#include "engine/manager/download_manager.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/manager/oz_api.h"

namespace {

using namespace std::chrono_literals;

// Polls every 20 ms against the steady clock, so a change of the system time can't stretch or cut
// the wait. The condition is tried once more after the deadline, which lets a change during the
// last sleep still count. The limit is checked between calls, so a condition that blocks can run
// past it.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Feeds the file to sha1sum on standard input and keeps the first 40 characters, the hex digest
// without the file name column. The path goes into the shell command between single quotes, so it
// must not contain one. Returns an empty string if the pipe can't be opened or yields no output.
std::string sha1_of(const std::string& path) {
    std::string out;
    FILE* f = ::popen(("sha1sum < '" + path + "' | cut -c1-40").c_str(), "r");
    if (f == nullptr) return out;
    // Room for the 40 digits, the newline that cut adds and the terminator, 42 bytes in all.
    char buf[64] = {};
    if (std::fgets(buf, sizeof(buf), f) != nullptr) out = buf;
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The same size and seed give the same bytes on each call, since the standard fixes the output of
// mt19937. The restart test relies on this to make a mirror with identical content from seed 21.
// The function returns void because ASSERT_TRUE can't be used in one that returns a value.
void write_random(const std::string& path, size_t size, uint32_t seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    ASSERT_TRUE(test_util::write_file(path, data));
}

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// missing.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Turns a failed query into 99, a value the tests never expect as a state, so an unknown id can't
// be mistaken for state 0. The states the tests work with are 0 waiting, 1 running, 2 paused, 3
// finished and 4 failed.
uint32_t state_of(uint32_t id) {
    OZR_TASK_INFO info;
    if (ozr_get_task_info(id, &info) != 0) return 99;
    return info.state;
}

// Files under /slow/ come at 256 KiB/s, so a task of 2 MiB runs for seconds.
std::unique_ptr<httptest::Nginx> start_nginx(const std::string& dir) {
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/www/slow").c_str(), 0755);
    ::mkdir((dir + "/www/fast").c_str(), 0755);
    // nginx applies limit_rate to each request on its own: one connection needs 2048 / 256 = 8
    // seconds for 2 MiB, while two that share the file need about 4. Tests that must catch a task
    // while it is running depend on this delay.
    return std::make_unique<httptest::Nginx>(dir, "    location /slow/ { limit_rate 256k; }");
}

// Gives each test its own directories, web server and running manager. TearDown stops the manager
// before the members are destroyed, and nginx, declared after tmp, goes before the directory that
// it serves from.
class OzrApi : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"ozr_api_test"};
    // data is the directory handed to ozr_init, dl receives the downloads and www is the tree
    // nginx serves.
    std::string data, dl, www;
    std::unique_ptr<httptest::Nginx> nginx;

    // The data directory has to exist before start(), because ozr_init refuses a missing one. If
    // an assertion fails here, googletest skips the test body but still calls TearDown.
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.path() + "/data";
        dl = tmp.path() + "/dl";
        www = tmp.path() + "/www";
        ::mkdir(data.c_str(), 0755);
        ::mkdir(dl.c_str(), 0755);
        nginx = start_nginx(tmp.path());
        ASSERT_TRUE(nginx->ready());
        start();
    }
    // The result is ignored because ozr_uninit answers -1 when the manager is not running, as
    // happens when SetUp stops before start().
    void TearDown() override { ozr_uninit(); }

    // Also used by the restart test to bring the manager up again over the same data directory, so
    // nothing here may assume an empty task list.
    void start() {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        // the engine listens on loopback only, on ports the system picks
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
        // the by-state listing waits for the task list to load
        uint32_t n = 0;
        // Called for its waiting, not for its ids: with no buffer, either status shows that the
        // list was read, so the steps after it see the stored tasks.
        const int32_t rc = ozr_get_task_id_by_state(0, nullptr, &n);
        ASSERT_TRUE(rc == 0 || rc == OZR_ERR_BUFFER_TOO_SMALL) << rc;
        ASSERT_EQ(0, ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())));
    }

    // Waits until the task runs (or has finished). A task that fails instead,
    // "not built" (2058) included, fails the test: every creation is built.
    ::testing::AssertionResult runs(uint32_t id) {
        // Zeroed so that the failure message prints defined values even if no query ever succeeds.
        OZR_TASK_INFO info{};
        wait_for([&] {
            return ozr_get_task_info(id, &info) == 0 && (info.state == 1 || info.state == 3 || info.state == 4);
        });
        // The result of wait_for is not needed, since info holds what the last query read. State 4
        // ends the wait early and lands in the failure below, as does a task still waiting when
        // the time is up.
        if (info.state == 1 || info.state == 3) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "task " << id << " is in state " << info.state << " with failure " << info.failure_code;
    }

    // Opening finishes in the background, so a return of 0 is not enough; the helper waits until
    // the network state reads 2.
    void open_network() {
        const int32_t rc = ozr_open_network(-1);  // -1: a task's creation opened it already
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
    }

    std::string url_of(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + path;
    }

    // A task for www/<path>; the file name is the path's last part.
    uint32_t create_url(const std::string& path, bool paused = false, uint64_t size = 0) {
        // p.url points into this string, so it has to stay alive and unchanged until
        // ozr_create_task has returned.
        const std::string url = url_of(path);
        OZR_CREATE_TASK_PARAM p{};
        p.kind = OZR_TASK_CREATE_BY_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.create_paused = paused ? 1 : 0;
        p.file_size = size;
        uint32_t id = 0;
        // EXPECT_EQ, because a fatal assertion can't be used in a function that returns a value.
        // If the creation leaves id untouched, the caller gets 0, which the API treats as an
        // invalid id.
        EXPECT_EQ(0, ozr_create_task(&p, &id)) << path;
        return id;
    }
};

// Uses plain TEST, so no fixture has started the manager. The way to say "not started" depends on
// the return type: -1 for a status, nullptr for a string, 0 for a count, a size or the network
// state.
TEST(OzrApiStopped, EveryOperationAnswersNotStarted) {
    OZR_TASK_INFO info;
    OZR_RUNNING_TASK_INFO run;
    uint32_t id = 0, n = 0;
    // Left empty: ozr_create_task must answer -1 for the stopped manager rather than complain
    // about the missing URL.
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
    // A length of 512 is itself refused, with the same 1624 that the calls below give for
    // arguments out of range.
    const std::string long_dir(512, 'a');
    EXPECT_EQ(1624, ozr_init(long_dir.c_str(), 512));
    const std::string missing = tmp.path() + "/missing";
    EXPECT_EQ(OZR_ERR_INVALID_PATH, ozr_init(missing.c_str(), static_cast<uint32_t>(missing.size())));
    // Succeeds after two refusals, which shows that a failed start leaves nothing behind that
    // blocks the next one.
    ASSERT_EQ(0, ozr_init(tmp.path().c_str(), static_cast<uint32_t>(tmp.path().size())));
    // A second start is refused but must leave the first one running; the peer id and the
    // successful ozr_uninit below depend on it.
    EXPECT_EQ(3672, ozr_init(tmp.path().c_str(), static_cast<uint32_t>(tmp.path().size())));
    // 0 and 17 are the values just outside the range 1 to 16.
    EXPECT_EQ(1624, ozr_set_max_running_tasks(0));
    EXPECT_EQ(1624, ozr_set_max_running_tasks(17));
    EXPECT_EQ(1624, ozr_report_post("x", 35));
    const char* peer = ozr_get_peer_id();
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(16u, std::strlen(peer));
    EXPECT_EQ(0, ozr_uninit());
    EXPECT_EQ(-1, ozr_uninit());
}

// Most of these calls parse text and need no network. The order matters for the ed2k part: the
// refusal has to be seen before open_network(), the successful parse after it.
TEST_F(OzrApi, LinksAndNamesInTheCallersThread) {
    ASSERT_EQ(0, ozr_set_ui_version("1.0", 1, 0));  // the product chooses the file types
    EXPECT_EQ(0, ozr_is_url_downloadable("http://a"));
    EXPECT_EQ(1, ozr_is_url_downloadable("http://example.invalid/movie.mp4"));
    // Here -1 is the answer for a link without a file, not a sign that the manager is stopped.
    EXPECT_EQ(-1, ozr_get_url_site_type("ftp://x"));
    EXPECT_EQ(1, ozr_get_url_site_type("ftp://example.invalid/a.mp4"));
    const char* link = "http://example.invalid/files/movie.mkv";
    char name[16];
    // len goes in as the buffer size, terminator included: "movie.mkv" has 9 characters and needs
    // 10 bytes, so 16 are enough and 9 are not.
    uint32_t len = sizeof(name);
    EXPECT_EQ(0, ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), name, &len, nullptr));
    EXPECT_STREQ("movie.mkv", name);
    len = 9;  // exactly the name's length: one byte short
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL,
              ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), name, &len, nullptr));
    // After the refusal len reads 9, the length of the name without its terminator, so a caller
    // who allocates again must add one.
    EXPECT_EQ(9u, len);
    // Starts at 1 so that the 0 expected below proves the call wrote to it. The name and its
    // length may be null when just the size is asked for.
    uint64_t size = 1;
    EXPECT_EQ(OZR_ERR_NO_FILE_SIZE,
              ozr_parse_link_name(link, static_cast<uint32_t>(std::strlen(link)), nullptr, nullptr, &size));
    EXPECT_EQ(0u, size);
    OZR_MAGNET_LINK_INFO magnet;
    EXPECT_EQ(0, ozr_parse_magnet_link("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=clip.mkv&xl=77",
                                       &magnet));
    EXPECT_STREQ("clip.mkv", magnet.name);
    EXPECT_EQ(77u, magnet.file_size);
    // The hash is stored as bytes, not as text: the first two hex digits, "01", become 0x01.
    EXPECT_EQ(0x01, magnet.info_hash[0]);
    // an ed2k link is read by the engine, which needs the network
    const char* ed2k = "ed2k://|file|song.mp3|4096|0123456789ABCDEF0123456789ABCDEF|/";
    OZR_ED2K_LINK_INFO e{};
    EXPECT_EQ(1726, ozr_parse_ed2k_link(ed2k, &e));
    open_network();
    ASSERT_TRUE(wait_for([&] { return ozr_parse_ed2k_link(ed2k, &e) == 0; }));
    EXPECT_STREQ("song.mp3", e.name);
    EXPECT_EQ(4096u, e.file_size);
    // an engine that ended under the download manager is started again by
    // the next call that needs it
    ASSERT_EQ(0, oz_uninit());
    ASSERT_EQ(0, oz_is_running());
    EXPECT_EQ(0, ozr_parse_ed2k_link(ed2k, &e));
    EXPECT_EQ(1, oz_is_running());
    EXPECT_EQ(1624, ozr_detect_resource(
                        "http://x", 0, [](const void*) {}, 0));
    EXPECT_EQ(1624, ozr_detect_resource("http://example.invalid/page", 0, nullptr, 0));
    EXPECT_EQ(102439, ozr_detect_resource(
                          "https://example.invalid/page", 0, [](const void*) {}, 0));
    uint32_t count = 0;
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    EXPECT_EQ(1624, ozr_get_detect_result("http://x", &count, &list));
    // A well-formed address gets a different status from the malformed one above, and list is
    // still null afterwards, so the caller has nothing to release.
    EXPECT_EQ(102439, ozr_get_detect_result("http://example.invalid/page", &count, &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(1624, ozr_release_detect_result(nullptr, nullptr));
}

TEST_F(OzrApi, TasksStartInQueueOrderUpToTheMaximumPauseAndGiveWayE2E) {
    // Seeds 10, 11 and 12 give the three files different content; each is 2 << 20 = 2097152 bytes.
    for (int i = 0; i < 3; ++i) write_random(www + "/slow/s" + std::to_string(i) + ".bin", 2u << 20, 10 + i);
    // Set before the tasks are created, so that at no moment can all three run.
    ASSERT_EQ(0, ozr_set_max_running_tasks(2));
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(create_url("slow/s" + std::to_string(i) + ".bin"));
    uint32_t again = 0;
    OZR_CREATE_TASK_PARAM p{};
    const std::string url = url_of("slow/s0.bin");
    p.kind = 0;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    // A second creation for the same URL makes no new task: it is refused, and the id of the
    // existing one is handed back through the output parameter.
    EXPECT_EQ(OZR_ERR_TASK_EXISTS, ozr_create_task(&p, &again));
    EXPECT_EQ(ids[0], again);
    open_network();
    ASSERT_TRUE(runs(ids[0]));
    ASSERT_TRUE(wait_for([&] { return state_of(ids[0]) == 1 && state_of(ids[1]) == 1; }));
    // Both places are taken, so the third task must still wait. This holds as long as neither slow
    // download has finished.
    EXPECT_EQ(0u, state_of(ids[2]));
    OZR_RUNNING_TASK_INFO run{};
    // The running-task query answers "invalid id" for a task that exists but is not running, so
    // this status alone doesn't mean the task is gone.
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_running_task_info(ids[2], &run));
    ASSERT_TRUE(wait_for([&] { return ozr_get_running_task_info(ids[0], &run) == 0 && run.downloaded_size > 0; }));
    EXPECT_EQ(1u, run.state);
    EXPECT_EQ(2u << 20, run.file_size);

    // a pause answers at once; the next pass stops the task and the third starts
    EXPECT_EQ(0, ozr_pause_task(ids[0]));
    ASSERT_TRUE(wait_for([&] { return state_of(ids[0]) == 2; }));
    ASSERT_TRUE(wait_for([&] { return state_of(ids[2]) == 1; }));
    EXPECT_EQ(OZR_ERR_WRONG_TASK_STATE, ozr_pause_task(ids[0]));
    EXPECT_TRUE(exists(dl + "/s0.bin.vx"));

    // a lower maximum puts the task last in the queue back to waiting
    ASSERT_EQ(0, ozr_set_max_running_tasks(1));
    // ids[2] was created last and gives way, while ids[1], ahead of it in the queue, keeps the
    // single place.
    ASSERT_TRUE(wait_for([&] { return state_of(ids[2]) == 0; }));
    EXPECT_EQ(1u, state_of(ids[1]));
    EXPECT_EQ(1u, ozr_get_max_running_tasks());

    // deleting a running task with its files leaves nothing behind
    ASSERT_EQ(0, ozr_delete_task(ids[1], 1));
    // Checked without waiting: the partial file and its .cfg companion must be gone by the time
    // ozr_delete_task returns.
    EXPECT_FALSE(exists(dl + "/s1.bin.vx"));
    EXPECT_FALSE(exists(dl + "/s1.bin.vx.cfg"));
    ASSERT_TRUE(wait_for([&] { return state_of(ids[2]) == 1; }));
    // deleting a paused one without its files keeps them
    ASSERT_EQ(0, ozr_delete_task(ids[0], 0));
    EXPECT_TRUE(exists(dl + "/s0.bin.vx"));
    uint32_t n = 0;
    // Without a buffer the call serves as a count query: it reports the buffer as too small and
    // stores the number of tasks in n. Only ids[2] is left.
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL, ozr_get_all_task_ids(nullptr, &n));
    EXPECT_EQ(1u, n);
}

// Globals, because the callbacks are lambdas without captures and have no other way to reach the
// test. They outlive a single test, so each test resets those it waits on.
std::atomic<uint32_t> g_notified_id{0};
std::atomic<uint32_t> g_notified_state{99};
// Not atomic: the callback writes it before it stores g_notified_id, and the test reads it after
// seeing that id.
std::string g_notified_dir;
std::atomic<int32_t> g_net_result{99};
std::atomic<int> g_net_calls{0};

TEST_F(OzrApi, ADownloadCompletesWithTheServersBytesE2E) {
    write_random(www + "/fast/whole.bin", 3u << 20, 7);
    ASSERT_EQ(0, ozr_set_task_notify_callback([](uint32_t task_id, const OZR_TASK_INFO* info) {
                  if (info->state != 3) return;
                  // Bounded by the size of the array, so the copy stays inside it even if no
                  // terminator is found.
                  g_notified_dir.assign(info->directory, strnlen(info->directory, sizeof(info->directory)));
                  g_notified_state = info->state;
                  // Must stay the last store. The test waits for this id and then reads the state
                  // and the directory, which are complete by then because the atomic store
                  // publishes the writes before it.
                  g_notified_id = task_id;
              }));
    // 0 is never a valid task id, so the wait below can't succeed on a leftover value.
    g_notified_id = 0;
    const uint32_t id = create_url("fast/whole.bin");
    open_network();
    ASSERT_TRUE(runs(id));
    ASSERT_TRUE(wait_for([&] { return state_of(id) == 3; }, 30000ms));
    EXPECT_EQ(sha1_of(www + "/fast/whole.bin"), sha1_of(dl + "/whole.bin"));
    // The .vx name belongs to the unfinished download; once the task has finished, the file
    // carries its plain name.
    EXPECT_FALSE(exists(dl + "/whole.bin.vx"));
    OZR_TASK_INFO info;
    ASSERT_EQ(0, ozr_get_task_info(id, &info));
    EXPECT_EQ(3u << 20, info.file_size);
    EXPECT_EQ(3u << 20, info.downloaded_size);
    EXPECT_STREQ("whole.bin", info.file_name);
    EXPECT_EQ(OZR_ERR_WRONG_TASK_STATE, ozr_start_task(id));
    // the application hears of the finished task, its directory ending in "/"
    ASSERT_TRUE(wait_for([&] { return g_notified_id == id; }));
    EXPECT_EQ(3u, g_notified_state.load());
    EXPECT_EQ(dl + "/", g_notified_dir);
}

TEST_F(OzrApi, OpeningTheNetworkTwiceOpensItOnceAndTellsTheApplication) {
    g_net_calls = 0;
    g_net_result = 99;
    ASSERT_EQ(0, ozr_set_network_notify_callback([](uint32_t, int32_t result, uint32_t) {
                  g_net_result = result;
                  ++g_net_calls;
              }));
    EXPECT_EQ(0, ozr_get_network_state());
    EXPECT_EQ(0, ozr_open_network(-1));
    const int32_t second = ozr_open_network(-1);
    EXPECT_TRUE(second == 0 || second == -1) << second;  // pending: only remembered; open: refused
    ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
    // Waited for separately, since the callback may arrive a little after the state already reads
    // 2.
    ASSERT_TRUE(wait_for([] { return g_net_calls.load() >= 1; }));
    // Leaves time for a wrong second notification to arrive; without the pause the count of 1
    // would prove little.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, g_net_calls.load());
    EXPECT_EQ(0, g_net_result.load());
    EXPECT_EQ(-1, ozr_open_network(-1));  // already open
}

// Guards the two vectors below, which the scan handlers fill on another thread while the test
// polls them.
std::mutex g_lan_mutex;
std::vector<std::string> g_lan_found;
std::vector<int32_t> g_lan_done;
std::atomic<int> g_lan_off_thread{0};
pthread_t g_manager_thread{};

// Counts calls from the wrong thread instead of asserting in the handler, and the test checks the
// count at the end. pthread_equal is used because pthread_t is opaque and can't portably be
// compared with ==.
void note_thread() {
    if (!pthread_equal(pthread_self(), g_manager_thread)) ++g_lan_off_thread;
}

// The scan of a given range through the public call: each server once, the
// end once, both on the task-manager thread; a second start while it runs
// (one server takes two seconds to answer), and a request without handlers,
// are refused.
TEST_F(OzrApi, ALanScanReportsItsServersAndItsEndOnTheTaskManagerThread) {
    // Records the thread id from inside the task-manager thread. This has to be complete before
    // the scan starts, as note_thread() compares each handler call with it.
    ASSERT_EQ(0, ozr_run_sync([] {
                  g_manager_thread = pthread_self();
                  return 0;
              }));
    const int port = test_util::free_port();
    ASSERT_GT(port, 0);
    lantest::LanServers servers(tmp.path(), static_cast<uint16_t>(port), {2, 5}, {4}, {3});
    ASSERT_TRUE(servers.ready());
    {
        std::lock_guard<std::mutex> lock(g_lan_mutex);
        g_lan_found.clear();
        g_lan_done.clear();
    }
    LAN_SCAN_REQUEST request{};
    request.first_ip = (127u << 24) | 1u;
    request.last_ip = (127u << 24) | 6u;
    request.first_port = request.last_port = static_cast<uint32_t>(port);
    // The range and port are already filled in, so the missing handlers are what gets the request
    // refused.
    EXPECT_EQ(LAN_SCAN_ERR_NO_HANDLER, ozr_start_lan_server_scan(&request));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_start_lan_server_scan(nullptr));
    request.server_handler = [](const LAN_SERVER* server) {
        note_thread();
        std::lock_guard<std::mutex> lock(g_lan_mutex);
        g_lan_found.push_back(server->ip_text);
    };
    request.done_handler = [](int32_t result) {
        note_thread();
        std::lock_guard<std::mutex> lock(g_lan_mutex);
        g_lan_done.push_back(result);
    };
    // Refused without a network. The timer's report sweep opens the network
    // on its own a second or so after the start, so on a slow machine the
    // scan may find it open already; then that scan is the one watched.
    const int32_t first = ozr_start_lan_server_scan(&request);
    if (first != 0) {
        EXPECT_EQ(DM_ERR_NETWORK_LOST, first);
        ASSERT_NO_FATAL_FAILURE(open_network());
        ASSERT_EQ(0, ozr_start_lan_server_scan(&request));
    }
    EXPECT_EQ(LAN_SCAN_ERR_BUSY, ozr_start_lan_server_scan(&request));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lock(g_lan_mutex);
        return !g_lan_done.empty();
    }));
    std::this_thread::sleep_for(200ms);  // nothing more may come
    {
        std::lock_guard<std::mutex> lock(g_lan_mutex);
        std::vector<std::string> found = g_lan_found;
        // Sorted because servers may answer in any order. A server reported twice would still
        // show, as the vector would then hold more than two entries.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.2", "127.0.0.5"}));
        EXPECT_EQ(g_lan_done, std::vector<int32_t>{0});
    }
    EXPECT_EQ(0, g_lan_off_thread.load());
    // Stopping is accepted when no scan is running any more, and again when repeated.
    EXPECT_EQ(0, ozr_stop_lan_server_scan());
    EXPECT_EQ(0, ozr_stop_lan_server_scan());
}

TEST_F(OzrApi, UnknownAndDeletedIdsAnswerTheInvalidIdStatus) {
    write_random(www + "/slow/d.bin", 2u << 20, 3);
    const uint32_t id = create_url("slow/d.bin");
    open_network();
    runs(id);  // running, or failed where the engine cannot download yet
    ASSERT_EQ(0, ozr_delete_task(id, 1));
    OZR_TASK_INFO info;
    OZR_RUNNING_TASK_INFO run;
    OZR_SERVER_RESOURCE_PARAM res{};
    res.url = "http://127.0.0.1:9/x";
    res.url_length = 20;
    // Three kinds of bad id: one that was valid until its deletion, one never handed out, and
    // zero.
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
    // passes after the deletion run on without the task
    std::this_thread::sleep_for(1200ms);
    uint32_t n = 0;
    // Even with no tasks left a call without a buffer answers "too small", so the count in n has
    // to be read, not the status.
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL, ozr_get_all_task_ids(nullptr, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(OzrApi, StartingAPausedTaskWhoseFileIsCompleteMakesItSuccessful) {
    // Created paused so that neither task touches the server before its files are put in place;
    // the size of 10 matches the ten characters written below.
    const uint32_t done = create_url("fast/done.bin", true, 10);
    const uint32_t half = create_url("fast/half.bin", true, 10);
    // a finished file: renamed to its name, no download file beside it
    ASSERT_TRUE(test_util::write_file(dl + "/done.bin", std::string("0123456789")));
    // a file of the same kind that is still downloading
    ASSERT_TRUE(test_util::write_file(dl + "/half.bin.vx", std::string("0123456789")));
    OZR_TASK_INFO info;
    ASSERT_EQ(0, ozr_get_task_info(done, &info));
    EXPECT_EQ(2u, info.state);
    EXPECT_EQ(0, ozr_start_task(done));
    // Read straight after the start, with no wait and no network opened by the test: the finished
    // file is recognised within ozr_start_task itself.
    EXPECT_EQ(3u, state_of(done));
    EXPECT_EQ(0, ozr_start_task(half));
    const uint32_t s = state_of(half);
    EXPECT_TRUE(s == 0 || s == 1 || s == 4) << s;  // waiting, or on its way to the server
}

TEST_F(OzrApi, MovingTasksToANewDownloadFolderTakesTheirFilesAlong) {
    const uint32_t a = create_url("fast/a.bin", true);
    const uint32_t b = create_url("fast/b.bin", true);
    ASSERT_TRUE(test_util::write_file(dl + "/a.bin", std::string("done")));
    ASSERT_TRUE(test_util::write_file(dl + "/b.bin.vx", std::string("part")));
    ASSERT_TRUE(test_util::write_file(dl + "/b.bin.vx.cfg", std::string("state")));
    const std::string dl2 = tmp.path() + "/dl2";
    ::mkdir(dl2.c_str(), 0755);
    // a file of that name already waits in the new folder: b stays where it is
    ASSERT_TRUE(test_util::write_file(dl2 + "/b.bin.vx.cfg", std::string("other")));
    // Answers 0 even though one task can't move; whether a task went along shows in its own
    // directory.
    ASSERT_EQ(0, ozr_set_download_path(dl2.c_str(), static_cast<uint32_t>(dl2.size())));
    ASSERT_EQ(0, ozr_set_vod_cache_path(data.c_str(), static_cast<uint32_t>(data.size())));
    OZR_TASK_INFO info;
    ASSERT_EQ(0, ozr_get_task_info(a, &info));
    EXPECT_EQ(dl2 + "/", std::string(info.directory));
    EXPECT_TRUE(exists(dl2 + "/a.bin"));
    EXPECT_FALSE(exists(dl + "/a.bin"));
    ASSERT_EQ(0, ozr_get_task_info(b, &info));
    EXPECT_EQ(dl + "/", std::string(info.directory));
    // The clash is on the .cfg name alone, yet the .vx file stays as well: the two move together
    // or not at all, since a partial download is of no use apart from its state.
    EXPECT_TRUE(exists(dl + "/b.bin.vx"));
    EXPECT_TRUE(exists(dl + "/b.bin.vx.cfg"));
    EXPECT_FALSE(exists(dl2 + "/b.bin.vx"));
    const std::vector<uint8_t> other = test_util::read_file(dl2 + "/b.bin.vx.cfg");
    EXPECT_EQ("other", std::string(other.begin(), other.end()));
}

TEST_F(OzrApi, ACreationWhileTheListLoadsGetsAFreshIdAndFindsStoredTasks) {
    std::vector<uint32_t> ids;
    // Sixty stored tasks give the loader enough work that the creation after the restart has a
    // chance to overlap with it.
    for (int i = 0; i < 60; ++i) ids.push_back(create_url("fast/l" + std::to_string(i) + ".bin", true));
    ASSERT_EQ(0, ozr_uninit());
    // Calls ozr_init directly, because start() would wait for the list to load and so remove the
    // overlap under test.
    ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
    // at once, while the loader may still read the store
    const uint32_t id = create_url("fast/new.bin", true);
    // The new id must lie above every stored one, or it could collide with a task that has not
    // been loaded yet.
    EXPECT_GT(id, ids.back());
    uint32_t again = 0;
    OZR_CREATE_TASK_PARAM p{};
    const std::string url = url_of("fast/l7.bin");
    p.kind = 0;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    EXPECT_EQ(OZR_ERR_TASK_EXISTS, ozr_create_task(&p, &again));
    EXPECT_EQ(ids[7], again);
    EXPECT_EQ(2u, state_of(id));
    uint32_t n = 0;
    EXPECT_EQ(OZR_ERR_BUFFER_TOO_SMALL, ozr_get_all_task_ids(nullptr, &n));
    // 60 stored tasks plus the new one; the refused duplicate adds none.
    EXPECT_EQ(61u, n);
}

TEST_F(OzrApi, ARestartPicksTheTasksUpFromTheStoreAndCompletesThemE2E) {
    write_random(www + "/slow/r1.bin", 2u << 20, 21);
    write_random(www + "/slow/mirror-r1.bin", 2u << 20, 21);  // a mirror of it, added as a server resource
    const uint32_t a = create_url("slow/r1.bin");
    // No file of this name is put on the server. The task is never started and serves to show that
    // a paused task survives the restart unchanged.
    const uint32_t b = create_url("slow/r2.bin", true);
    ASSERT_EQ(0, ozr_set_task_ostrel_mode(a, 7));
    OZR_SERVER_RESOURCE_PARAM res{};
    const std::string mirror = url_of("slow/mirror-r1.bin");
    res.url = mirror.c_str();
    res.url_length = static_cast<uint32_t>(mirror.size());
    res.cookie = "k=v";
    res.cookie_length = 3;
    EXPECT_EQ(0, ozr_add_task_server_resource(a, &res));
    open_network();
    ASSERT_TRUE(runs(a));
    OZR_RUNNING_TASK_INFO run{};
    // Waits for 256 KiB, about a second's worth on one slow connection, so that the restart
    // interrupts a download with real progress and most of the file still to come.
    ASSERT_TRUE(
        wait_for([&] { return ozr_get_running_task_info(a, &run) == 0 && run.downloaded_size >= (256u << 10); }));
    ASSERT_EQ(0, ozr_uninit());
    EXPECT_TRUE(exists(dl + "/r1.bin.vx"));

    start();
    // without auto start the task comes back paused; the paused one stays paused
    EXPECT_EQ(2u, state_of(a));
    EXPECT_EQ(2u, state_of(b));
    EXPECT_EQ(7u, ozr_get_task_ostrel_mode(a));
    OZR_TASK_KEY key{};
    key.kind = 0;
    const std::string r2 = url_of("slow/r2.bin");
    key.url = r2.c_str();
    key.url_length = static_cast<uint32_t>(r2.size());
    uint32_t found = 0;
    // Looks the task up by its URL among the reloaded tasks and must return the id it had before
    // the restart.
    EXPECT_EQ(0, ozr_get_task_id_by_url(&key, &found));
    EXPECT_EQ(b, found);
    const std::string none = url_of("slow/none.bin");
    key.url = none.c_str();
    key.url_length = static_cast<uint32_t>(none.size());
    EXPECT_EQ(OZR_ERR_NOT_FOUND, ozr_get_task_id_by_url(&key, &found));
    ASSERT_EQ(0, ozr_start_task(a));
    // Needed again, as the earlier ozr_uninit ended the network along with the manager.
    open_network();
    ASSERT_TRUE(wait_for([&] { return state_of(a) == 3; }, 30000ms));
    // Equal digests show that the bytes from before the restart and those fetched afterwards, from
    // either source, fit together into the original file.
    EXPECT_EQ(sha1_of(www + "/slow/r1.bin"), sha1_of(dl + "/r1.bin"));
    EXPECT_EQ(2u, state_of(b));
}

}  // namespace
