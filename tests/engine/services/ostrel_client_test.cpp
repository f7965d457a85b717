// The offline-space client through the public offline-space operations,
// over the whole download manager and the engine's HTTP client, against the
// python fake of the binary command server on 127.0.0.1 (which unseals what
// we send with its own AES): sign-in, task lists of 1, 100 and 537 tasks
// with the follow-up pages answered in shuffled order, a dropped page,
// malformed and refused replies, an expired session, a server that is down
// (suite E2E: it waits for the connect time-out),
// delete, a BitTorrent commit of a torrent file, cancel, logout, and the
// list read back from its cache after a restart without network.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_client.h"
#include "ozr_api.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// What the callbacks saw (they run on the download manager's thread).
struct Seen {
    std::mutex mu;
    std::vector<OZR_OSTREL_LOGIN_RESULT> logins;
    std::vector<OZR_OSTREL_LIST_RESULT> lists;
    std::vector<OZR_OSTREL_ACTION_RESULT> actions;
    std::vector<OZR_OSTREL_CREATE_RESULT> creates;
    std::vector<OZR_OSTREL_OVERDUE_RESULT> overdues;
    std::vector<OZR_OSTREL_FLUX_RESULT> fluxes;

    template <typename T>
    size_t count(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mu);
        return v.size();
    }
    template <typename T>
    T last(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mu);
        return v.back();
    }
};
Seen* g_seen = nullptr;

void on_login(const OZR_OSTREL_LOGIN_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->logins.push_back(*r);
}
void on_list(const OZR_OSTREL_LIST_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->lists.push_back(*r);
}
void on_action(const OZR_OSTREL_ACTION_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->actions.push_back(*r);
}
void on_overdue(const OZR_OSTREL_OVERDUE_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->overdues.push_back(*r);
}
void on_flux(const OZR_OSTREL_FLUX_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->fluxes.push_back(*r);
}
void on_create(const OZR_OSTREL_CREATE_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->creates.push_back(*r);
}

const std::string kJump = "JUMPKEY\x01\x02";
constexpr uint64_t kUser = 4242;

class FakeServer {
  public:
    FakeServer(const std::string& dir, const json& config) : config_(dir + "/fake.json"), log_(dir + "/fake.log") {
        set(config);
        const std::string port_file = dir + "/fake.port";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that aborts
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), config_.c_str(), log_.c_str(), port_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty()) port_ = std::stoi(text);
            if (port_ == 0) std::this_thread::sleep_for(25ms);
        }
    }
    ~FakeServer() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    void set(const json& config) { test_util::write_file(config_, config.dump()); }
    int port() const { return port_; }
    std::vector<json> requests() const {
        std::vector<json> out;
        const std::string text = test_util::read_text(log_);
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            out.push_back(json::parse(text.substr(at, end - at)));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

  private:
    std::string config_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

json users(int tasks) {
    return {{"users",
             {{std::to_string(kUser),
               {{"jump_key", kJump}, {"tasks", tasks}, {"total_space", 5000000}, {"available_space", 3000000}}}}}};
}

class OstrelClient : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"ostrel_client_test"};
    std::string data;
    Seen seen;

    void SetUp() override {
        g_seen = &seen;
        data = tmp.path() + "/data";
        ::mkdir(data.c_str(), 0755);
    }
    void TearDown() override {
        ozr_uninit();
        g_seen = nullptr;
    }

    void start(int port, bool network = true) {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        ASSERT_EQ(0, ozr_run_sync([port] {
                      ozr_settings_set_str("ostrel.service_host", "127.0.0.1");
                      ozr_settings_set_str("ostrel.cdn_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.cdn_port", port);
                      return ozr_settings_set_int("ostrel.service_port", port);
                  }));
        if (!network) return;
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(wait_for([] { return pw_get_network_type() != 0; }));
    }

    OZR_OSTREL_LOGIN_PARAM login_param() {
        OZR_OSTREL_LOGIN_PARAM p{};
        p.user_id = kUser;
        p.new_user_number = "N1";
        p.user_name = "alice";
        p.vip_level = 3;
        p.session_id = "SESSION";
        p.jump_key = reinterpret_cast<const uint8_t*>(kJump.data());
        p.jump_key_len = static_cast<uint32_t>(kJump.size());
        p.callback = on_login;
        return p;
    }
    void login(int32_t expect = 0) {
        const size_t before = seen.count(seen.logins);
        OZR_OSTREL_LOGIN_PARAM p = login_param();
        uint32_t action = 0;
        ASSERT_EQ(0, ozr_ostrel_login(&p, &action));
        ASSERT_TRUE(wait_for([&] { return seen.count(seen.logins) > before; }));
        EXPECT_EQ(expect, seen.last(seen.logins).result);
    }
    // Refreshes and waits until n callbacks came.
    uint32_t refresh(size_t callbacks, std::chrono::milliseconds limit = 15000ms) {
        const size_t before = seen.count(seen.lists);
        OZR_OSTREL_LIST_PARAM p{0, 0, 0, 1500, this, on_list};
        uint32_t action = 0;
        EXPECT_EQ(0, ozr_ostrel_refresh_task_list(&p, &action));
        EXPECT_TRUE(wait_for([&] { return seen.count(seen.lists) >= before + callbacks; }, limit));
        return action;
    }
    std::vector<uint64_t> task_ids() {
        uint32_t n = 0;
        EXPECT_EQ(0, ozr_ostrel_get_task_ids(0, nullptr, &n));
        std::vector<uint64_t> ids(n);
        if (n != 0) {
            EXPECT_EQ(0, ozr_ostrel_get_task_ids(0, ids.data(), &n));
        }
        ids.resize(n);
        return ids;
    }
    std::string cache_path() const { return data + "/" + std::to_string(kUser) + ".ott"; }
};

std::vector<uint64_t> expected_ids(int n) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(1000 + i);
    return ids;
}

TEST_F(OstrelClient, SignInAndListOfOneTask) {
    FakeServer fake(tmp.path(), users(1));
    ASSERT_NE(0, fake.port());
    start(fake.port());
    login();
    const OZR_OSTREL_LOGIN_RESULT l = seen.last(seen.logins);
    EXPECT_EQ(5000000u, l.total_space);
    EXPECT_EQ(3000000u, l.available_space);
    EXPECT_EQ(1u, l.count_a);
    EXPECT_EQ(9, l.flags[0]);
    EXPECT_EQ(7, l.flags[1]);
    EXPECT_NE(0u, l.action_id);

    refresh(1);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(1u, seen.count(seen.lists));  // a short list calls back once
    const OZR_OSTREL_LIST_RESULT r = seen.last(seen.lists);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(1u, r.total_tasks);
    EXPECT_EQ(1u, r.tasks_received);
    EXPECT_EQ(this, r.user_data);
    ASSERT_EQ(expected_ids(1), task_ids());
    OZR_OSTREL_TASK_INFO info{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1001, &info));
    EXPECT_STREQ("task-0001.mp4", info.name);
    EXPECT_STREQ("mp4", info.file_type);
    EXPECT_EQ(8u, info.state);
    EXPECT_EQ(3u, info.days_left);
    EXPECT_EQ(1000u, info.size);
    EXPECT_STREQ("http://files.example.invalid/file1.mp4", info.origin_url);

    struct stat st {};
    ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const char* cookie = ozr_ostrel_get_cookie();
    ASSERT_NE(nullptr, cookie);
    EXPECT_STREQ("Cookie: userid=4242", cookie);

    // what the server read: the user head and the envelope of each command
    const std::vector<json> reqs = fake.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(16, reqs[0]["cmd"]);
    EXPECT_EQ(0x10000000, reqs[0]["client_flag"]);
    EXPECT_EQ(35, reqs[1]["cmd"]);
    EXPECT_EQ(0x7000000, reqs[1]["client_flag"]);
    EXPECT_EQ(100, reqs[1]["count"]);
    for (const json& q : reqs) {
        EXPECT_EQ(14, q["version"]);
        EXPECT_EQ(kUser, q["user_id"].get<uint64_t>());
        EXPECT_EQ(3, q["vip"]);
        EXPECT_EQ(kJump, q["jump_key"].get<std::string>());
    }
    EXPECT_EQ(reqs[0]["seq"].get<uint32_t>() + 1, reqs[1]["seq"].get<uint32_t>());
}

TEST_F(OstrelClient, PagedListsComeTogetherInServerOrder) {
    struct Case {
        int tasks;
        size_t callbacks;
        std::vector<int> offsets;
        json delays;
    };
    const std::vector<Case> cases = {
        {100, 1, {0}, json::object()},
        // the follow-up pages answered in shuffled order
        {537, 2, {0, 100, 200, 300, 400, 500}, {{"100", 450}, {"200", 0}, {"300", 600}, {"400", 150}, {"500", 300}}},
        {1000, 2, {0, 100, 300, 500, 700, 900}, {{"100", 300}, {"300", 0}, {"500", 450}, {"700", 150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tasks);
        test_util::TempDir dir{"ostrel_paging"};
        json config = users(c.tasks);
        config["page_delay_ms"] = c.delays;
        FakeServer fake(dir.path(), config);
        ASSERT_NE(0, fake.port());
        start(fake.port());
        login();
        const size_t before = seen.count(seen.lists);
        refresh(c.callbacks);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(before + c.callbacks, seen.count(seen.lists));
        const OZR_OSTREL_LIST_RESULT r = seen.last(seen.lists);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(static_cast<uint32_t>(c.tasks), r.total_tasks);
        EXPECT_EQ(static_cast<uint32_t>(c.tasks), r.tasks_received);
        EXPECT_EQ(expected_ids(c.tasks), task_ids());
        std::vector<int> offsets;
        for (const json& q : fake.requests()) {
            if (q["cmd"] == 35) offsets.push_back(q["offset"].get<int>());
        }
        std::sort(offsets.begin(), offsets.end());
        EXPECT_EQ(c.offsets, offsets);
        // the whole list is in the cache
        struct stat st {};
        ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
        EXPECT_EQ(OSTREL_CACHE_HEAD_SIZE + static_cast<uint64_t>(c.tasks) * OSTREL_CACHE_ENTRY_SIZE,
                  static_cast<uint64_t>(st.st_size));
        ozr_uninit();
        ::unlink(cache_path().c_str());
    }
}

TEST_F(OstrelClient, DroppedPageEndsTheRefreshWithAnError) {
    json config = users(250);
    config["drop_offsets"] = {200};
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    login();
    refresh(2);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(2u, seen.count(seen.lists));  // the first page, then the failure once
    EXPECT_EQ(0, seen.lists[0].result);
    EXPECT_NE(0, seen.last(seen.lists).result);
    EXPECT_FALSE(test_util::file_exists(cache_path()));
    int page200 = 0;
    for (const json& q : fake.requests()) page200 += q["cmd"] == 35 && q["offset"] == 200 ? 1 : 0;
    // a page whose connection failed (-1, 250) is sent once more; other
    // end codes fail it at once
    const int32_t end = seen.last(seen.lists).result;
    EXPECT_EQ(end == -1 || end == 250 ? 2 : 1, page200) << end;
    // the refresh is over: a new one is accepted and completes
    fake.set(users(250));
    refresh(2);
    EXPECT_EQ(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(250), task_ids());
}

TEST_F(OstrelClient, BadRepliesGiveTheirStatusAndLeaveTheStore) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    ASSERT_EQ(expected_ids(3), task_ids());
    struct Case {
        const char* name;
        json behaviour;
        int32_t list_result;
    };
    const std::vector<Case> cases = {
        {"bad length", {{"action", "bad_length"}}, -1},
        {"not sealed", {{"action", "garbage"}}, -1},
        {"refused", {{"action", "status"}, {"status", 503}}, 503},
        {"expired session", {{"action", "result"}, {"result", 28}}, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json config = users(5);
        config["commands"] = {{"35", c.behaviour}};
        fake.set(config);
        refresh(1);
        const OZR_OSTREL_LIST_RESULT r = seen.last(seen.lists);
        if (c.list_result == 503) {
            EXPECT_NE(0, r.result);  // the HTTP layer's end code or the status
        } else {
            EXPECT_EQ(c.list_result, r.result);
        }
        EXPECT_EQ(expected_ids(3), task_ids());  // nothing of it reached the store
    }
    // a compressed reply is inflated first
    json config = users(4);
    config["commands"] = {{"35", {{"action", "compress"}}}};
    fake.set(config);
    refresh(1);
    EXPECT_EQ(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(4), task_ids());
}

TEST_F(OstrelClient, SignInFailuresFallBackToTheCache) {
    json config = users(2);
    config["commands"] = {{"16", {{"action", "result"}, {"result", 28}}}};
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    login(OSTREL_ERR_REPLY_28_10);  // an expired session without a cache
    config["commands"] = {{"16", {{"action", "bad_length"}}}};
    fake.set(config);
    login(-1);
    fake.set(users(2));
    login();
    refresh(1);
    ASSERT_TRUE(test_util::file_exists(cache_path()));
    // with a cache the failed sign-in still gives the list
    fake.set(config);
    login(0);
    EXPECT_EQ(expected_ids(2), task_ids());
}

// Waits for the HTTP client's connect time-out.
class OstrelClientE2E : public OstrelClient {};

TEST_F(OstrelClientE2E, ServerDownGivesTheCachedList) {
    FakeServer fake(tmp.path(), users(2));
    start(fake.port());
    login();
    refresh(1);
    fake.stop();
    login(0);
    EXPECT_EQ(2u, seen.last(seen.logins).count_a);
    EXPECT_EQ(expected_ids(2), task_ids());
    // a refresh fails at its first page (sent twice) and keeps the cached list
    refresh(1, 40000ms);
    EXPECT_NE(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(2), task_ids());
}

TEST_F(OstrelClient, ListCacheAcrossRestartWithoutNetwork) {
    {
        FakeServer fake(tmp.path(), users(3));
        start(fake.port());
        login();
        refresh(1);
        ASSERT_EQ(expected_ids(3), task_ids());
        ASSERT_EQ(0, ozr_uninit());
    }
    start(1, false);
    login(0);
    const OZR_OSTREL_LOGIN_RESULT l = seen.last(seen.logins);
    EXPECT_EQ(OSTREL_ACTION_AT_ONCE, l.action_id);
    EXPECT_EQ(5000000u, l.total_space);
    EXPECT_EQ(expected_ids(3), task_ids());
    int32_t exists = 0;
    ASSERT_EQ(0, ozr_ostrel_has_task_list_cache(kUser, &exists));
    EXPECT_EQ(1, exists);
    ASSERT_EQ(0, ozr_ostrel_has_task_list_cache(kUser + 1, &exists));
    EXPECT_EQ(0, exists);
    refresh(1);
    const OZR_OSTREL_LIST_RESULT r = seen.last(seen.lists);
    EXPECT_EQ(OSTREL_ACTION_AT_ONCE, r.action_id);
    EXPECT_EQ(OSTREL_ERR_NO_NETWORK, r.result);
    EXPECT_EQ(3u, r.total_tasks);
    OZR_OSTREL_TASK_INFO info{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1002, &info));
    EXPECT_STREQ("task-0002.mp4", info.name);
    // a damaged cache is not trusted
    ASSERT_EQ(0, ozr_uninit());
    std::vector<uint8_t> bytes = test_util::read_file(cache_path());
    bytes.resize(bytes.size() - 100);
    test_util::write_file(cache_path(), bytes);
    start(1, false);
    login(OSTREL_ERR_NO_NETWORK);
    EXPECT_TRUE(task_ids().empty());
    EXPECT_FALSE(test_util::file_exists(cache_path()));
}

TEST_F(OstrelClient, DeleteRemovesTheTask) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_delete_tasks(1002, this, on_action, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == 1; }));
    EXPECT_EQ(0, seen.actions[0].result);
    EXPECT_EQ(action, seen.actions[0].action_id);
    EXPECT_EQ((std::vector<uint64_t>{1001, 1003}), task_ids());
    const json q = fake.requests().back();
    EXPECT_EQ(10, q["cmd"]);
    EXPECT_EQ(2, q["kind"]);
    EXPECT_EQ(1002u, q["task_id"].get<uint64_t>());
    // a refused delete leaves the task
    json config = users(3);
    config["commands"] = {{"10", {{"action", "status"}, {"status", 500}}}};
    fake.set(config);
    ASSERT_EQ(0, ozr_ostrel_delete_overdue_tasks(1001, this, on_action, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == 2; }));
    EXPECT_NE(0, seen.last(seen.actions).result);
    EXPECT_EQ((std::vector<uint64_t>{1001, 1003}), task_ids());
}

TEST_F(OstrelClient, CommitByLinkAndItsPreChecks) {
    FakeServer fake(tmp.path(), users(1));
    start(fake.port());
    login();
    refresh(1);
    const std::string link = "http://files.example.invalid/new.mp4";
    OZR_OSTREL_CREATE_PARAM p{};
    std::snprintf(p.link, sizeof p.link, "%s", link.c_str());
    std::snprintf(p.name, sizeof p.name, "new.mp4");
    p.size = 4321;
    p.flag = 1;
    p.user_data = this;
    p.callback = on_create;
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_create_task(&p, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == 1; }));
    const OZR_OSTREL_CREATE_RESULT r = seen.last(seen.creates);
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(action, r.action_id);
    EXPECT_EQ(this, r.user_data);
    EXPECT_EQ(1u, r.type);
    const json q = fake.requests().back();
    EXPECT_EQ(12, q["cmd"]);
    EXPECT_EQ(0x7000000, q["client_flag"]);
    EXPECT_TRUE(q["block_ok"].get<bool>());
    EXPECT_EQ(link, q["link"].get<std::string>());
    EXPECT_EQ("new.mp4", q["name"].get<std::string>());
    EXPECT_EQ("", q["cid"].get<std::string>());
    EXPECT_EQ(4321u, q["size"].get<uint64_t>());
    const std::vector<uint64_t> ids = task_ids();
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(r.task_id, ids[0]);
    OZR_OSTREL_TASK_INFO t{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(ids[0], &t));
    EXPECT_EQ(link, std::string(t.origin_url));
    EXPECT_EQ(2u, t.state);
    EXPECT_EQ(5u, t.days_left);

    // refused before anything is sent
    const size_t sent = fake.requests().size();
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_task(&p, &action));  // the list holds it
    OZR_OSTREL_CREATE_PARAM bad = p;
    std::snprintf(bad.link, sizeof bad.link, "http://files.example.invalid/other.mp4");
    bad.name[0] = '\0';
    EXPECT_EQ(1624, ozr_ostrel_create_task(&bad, &action));
    std::snprintf(bad.link, sizeof bad.link, "ed2k://file");
    std::snprintf(bad.name, sizeof bad.name, "x");
    EXPECT_EQ(OSTREL_ERR_BAD_LINK, ozr_ostrel_create_task(&bad, &action));
    bad.link[0] = '\0';
    EXPECT_EQ(1624, ozr_ostrel_create_task(&bad, &action));  // no content id
    std::memset(bad.cid, 0xAB, sizeof bad.cid);
    EXPECT_EQ(OSTREL_ERR_NO_GCID, ozr_ostrel_create_task(&bad, &action));
    EXPECT_EQ(sent, fake.requests().size());

    // the server says it holds the task already
    json config = users(1);
    config["commands"] = {{"12", {{"action", "same"}}}};
    fake.set(config);
    std::snprintf(p.link, sizeof p.link, "http://files.example.invalid/third.mp4");
    ASSERT_EQ(0, ozr_ostrel_create_task(&p, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == 2; }));
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, seen.last(seen.creates).result);
    EXPECT_EQ(2u, task_ids().size());
}

TEST_F(OstrelClient, ClientStateOnTheManagersThread) {
    start(1, false);
    EXPECT_EQ(0, ozr_run_sync([] {
                  EXPECT_EQ(0, ostrel_is_logged_in());
                  uint64_t total = 0, available = 0;
                  EXPECT_EQ(OSTREL_ERR_NO_SPACE_INFO, ostrel_get_space(&total, &available));
                  EXPECT_EQ(0, ostrel_set_space_info(3, 4, 100, 60));
                  EXPECT_EQ(0, ostrel_get_space(&total, &available));
                  EXPECT_EQ(100u, total);
                  EXPECT_EQ(60u, available);
                  uint8_t key[OSTREL_JUMP_KEY_MAX + 1] = {1, 2, 3};
                  uint32_t len = 0;
                  EXPECT_EQ(-1, ostrel_get_jump_key(key, &len));  // none stored
                  EXPECT_EQ(0, ostrel_set_jump_key(key, 3));
                  EXPECT_EQ(-1, ostrel_set_jump_key(key, sizeof key));  // too long: the old key stays
                  EXPECT_EQ(0, ostrel_get_jump_key(key, &len));
                  EXPECT_EQ(3u, len);
                  const uint32_t seq = ostrel_next_sequence();
                  EXPECT_EQ(seq + 1, ostrel_next_sequence());
                  const std::string long_name(200, 'n');
                  EXPECT_EQ(0, ostrel_set_user(77, "N", long_name.c_str(), 2, "S"));
                  EXPECT_EQ(1, ostrel_is_logged_in());
                  EXPECT_EQ(OSTREL_TEXT_MAX, std::strlen(ostrel_client()->user_name));
                  EXPECT_STREQ("Cookie: userid=77", ostrel_client()->cookie);
                  char name[1024];
                  EXPECT_EQ(0, ostrel_reply_file_name(name, sizeof name));
                  EXPECT_NE(nullptr, std::strstr(name, "/ostrel_list_xml_file/"));
                  EXPECT_EQ(OSTREL_ERR_NOT_PENDING, ostrel_pending_remove(reinterpret_cast<OSTREL_REQUEST*>(name)));
                  EXPECT_EQ(0, ostrel_cancel_action(99));
                  EXPECT_EQ(0, ostrel_logout());
                  EXPECT_EQ(0, ostrel_is_logged_in());
                  EXPECT_EQ(-1, ostrel_get_jump_key(key, &len));
                  EXPECT_EQ(OSTREL_ERR_NO_SPACE_INFO, ostrel_get_space(&total, &available));
                  return 0;
              }));
    // a command without a user, and one without a jump key
    uint32_t action = 0;
    EXPECT_EQ(-1, ozr_ostrel_delete_tasks(5, nullptr, on_action, &action));
    EXPECT_EQ(1624, ozr_ostrel_delete_tasks(0, nullptr, on_action, &action));
    EXPECT_EQ(1624, ozr_ostrel_login(nullptr, &action));
    // nothing runs once the download manager stopped
    ASSERT_EQ(0, ozr_uninit());
    EXPECT_EQ(-1, ozr_ostrel_logout());
    EXPECT_EQ(-1, ozr_ostrel_cancel_action(1));
    EXPECT_EQ(nullptr, ozr_ostrel_get_cookie());
}

TEST_F(OstrelClient, ExpiredListDelayBatchQueryAndTakeOffFlux) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    uint32_t action = 0;
    OZR_OSTREL_OVERDUE_PARAM op{1, 0, 30, this, on_overdue};
    ASSERT_EQ(0, ozr_ostrel_refresh_overdue_task_list(&op, &action));
    EXPECT_EQ(OSTREL_ERR_BUSY, ozr_ostrel_refresh_overdue_task_list(&op, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.overdues) == 1; }));
    EXPECT_EQ(0, seen.overdues[0].result);
    EXPECT_EQ(2u, seen.overdues[0].expired_count);
    // the expired tasks join the kept ones
    EXPECT_EQ((std::vector<uint64_t>{1001, 1002, 1003, 1900, 1901}), task_ids());
    OZR_OSTREL_TASK_INFO t{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1900, &t));
    EXPECT_EQ(32u, t.state);
    EXPECT_STREQ("avi", t.file_type);

    ASSERT_EQ(0, ozr_ostrel_delay_task(1002, this, on_action, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == 1; }));
    EXPECT_EQ(0, seen.actions[0].result);
    EXPECT_EQ(9u, seen.actions[0].days_left);
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1002, &t));
    EXPECT_EQ(9u, t.days_left);
    EXPECT_EQ(OSTREL_ERR_INVALID_TASK_ID, ozr_ostrel_delay_task(5555, this, on_action, &action));

    const uint64_t ids[] = {1001, 1003};
    ASSERT_EQ(0, ozr_ostrel_batch_query_task_info(ids, 2, this, on_action, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == 2; }));
    EXPECT_EQ(0, seen.last(seen.actions).result);
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1001, &t));
    EXPECT_STREQ("renamed-1001.mkv", t.name);
    EXPECT_EQ(5u, t.type);
    EXPECT_EQ(2u, t.state);
    EXPECT_EQ(4200u, t.progress);
    EXPECT_EQ(2u, t.days_left);

    ASSERT_EQ(0, ozr_ostrel_take_off_flux(1002, 0, this, on_flux, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.fluxes) == 1; }));
    const OZR_OSTREL_FLUX_RESULT f = seen.last(seen.fluxes);
    EXPECT_EQ(0, f.result);
    EXPECT_EQ(111u, f.figures[0]);
    EXPECT_EQ(222u, f.figures[1]);
    EXPECT_EQ(1002u, f.task_id);
    EXPECT_EQ(-1, ozr_ostrel_take_off_flux(1001, 7, this, on_flux, &action));  // no such sub-file
    const json q = fake.requests().back();
    ASSERT_EQ(9, q.value("cmd", 0));
    EXPECT_EQ(kUser, q.value("user_id", uint64_t{0}));
    EXPECT_EQ(2000u, q.value("size", uint64_t{0}));
}

std::vector<uint8_t> sha1(const std::string& data) {
    std::vector<uint8_t> out(20);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

TEST_F(OstrelClient, CommitOfATorrentFile) {
    FakeServer fake(tmp.path(), users(1));
    start(fake.port());
    login();
    refresh(1);
    const std::string info =
        "d5:filesld6:lengthi6000e4:pathl5:a.bineed6:lengthi100e4:pathl5:b.txteee"
        "4:name3:dir12:piece lengthi16384e6:pieces20:" +
        std::string(20, 'P') + "e";
    const std::string torrent = "d8:announce22:http://t.invalid/annou4:info" + info + "e";
    const std::string path = tmp.path() + "/a.torrent";
    ASSERT_TRUE(test_util::write_file(path, torrent));
    OZR_OSTREL_BT_CREATE_PARAM p{};
    p.torrent_path = path.c_str();
    p.flag = 1;
    p.callback = on_create;
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_create_bt_task(&p, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == 1; }));
    const OZR_OSTREL_CREATE_RESULT r = seen.last(seen.creates);
    ASSERT_EQ(0, r.result);
    const json q = fake.requests().back();
    EXPECT_EQ(13, q["cmd"]);
    const std::string hash = test_util::hex(sha1(info));
    std::string upper = hash;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(upper, q["info_hash"].get<std::string>());
    EXPECT_EQ(test_util::hex(sha1(torrent)), q["torrent_sha1"].get<std::string>());
    EXPECT_EQ(std::vector<int>{0}, q["select"].get<std::vector<int>>());  // only the file above 5,120 bytes
    EXPECT_EQ("dir", q["name"].get<std::string>());
    // the new task is first in the list
    const std::vector<uint64_t> ids = task_ids();
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(r.task_id, ids[0]);
    OZR_OSTREL_TASK_INFO t{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(ids[0], &t));
    EXPECT_EQ(5u, t.type);
    EXPECT_EQ(2u, t.state);  // one sub-file downloading
    EXPECT_EQ(7500u, t.progress);
    EXPECT_EQ(2u, t.sub_file_count);
    EXPECT_EQ(1u, t.finished_sub_files);
    EXPECT_EQ("bt://" + upper, std::string(t.origin_url));
    // the same torrent again is known already
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_bt_task(&p, &action));
}

TEST_F(OstrelClient, CancelLogoutAndArguments) {
    json config = users(2);
    config["page_delay_ms"] = {{"0", 1500}};
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    // nobody signed in
    uint32_t n = 0;
    EXPECT_EQ(-1, ozr_ostrel_get_task_ids(0, nullptr, &n));
    OZR_OSTREL_LIST_PARAM lp{0, 0, 0, 1500, nullptr, on_list};
    uint32_t action = 0;
    EXPECT_EQ(-1, ozr_ostrel_refresh_task_list(&lp, &action));
    EXPECT_EQ(1624, ozr_ostrel_refresh_task_list(nullptr, &action));
    EXPECT_EQ(nullptr, ozr_ostrel_get_cookie());
    login();
    EXPECT_EQ(0, ozr_ostrel_cancel_action(123456));  // not pending: no error
    ASSERT_EQ(0, ozr_ostrel_refresh_task_list(&lp, &action));
    EXPECT_EQ(OSTREL_ERR_BUSY, ozr_ostrel_refresh_task_list(&lp, &action));
    EXPECT_EQ(OSTREL_ERR_BUSY, ozr_ostrel_get_task_ids(0, nullptr, &n));
    ASSERT_EQ(0, ozr_ostrel_cancel_action(action));
    // the cancelled refresh never calls back; the next one runs at once
    fake.set(users(2));
    refresh(1);
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(1u, seen.count(seen.lists));
    EXPECT_EQ(expected_ids(2), task_ids());
    ASSERT_EQ(0, ozr_ostrel_logout());
    EXPECT_EQ(-1, ozr_ostrel_get_task_ids(0, nullptr, &n));
    EXPECT_EQ(0, ozr_ostrel_logout());
    EXPECT_EQ(nullptr, ozr_ostrel_get_cookie());
}

}  // namespace
