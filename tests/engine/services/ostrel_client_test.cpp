// The offline-space client through the public offline-space operations,
// over the whole download manager and the engine's HTTP client, against the
// python fake of the binary command server on 127.0.0.1 (which unseals what
// we send with its own AES): sign-in, task lists of 1, 100 and 537 tasks
// with the follow-up pages answered in shuffled order, a dropped page,
// malformed and refused replies, an expired session, a server that is down
// (suite E2E: it waits for the connect time-out),
// delete, a BitTorrent commit of a torrent file, cancel, logout, and the
// list read back from its cache after a restart without network; commits of
// every link kind and re-creations as the fake decoded them, reply files
// written aside and kept only whole, commands that a server redirects off
// their host, and task-list pages that arrive twice or never.
#include <fcntl.h>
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
#include "engine/services/ostrel_xml_fake.h"
#include "engine/kernel/http_errcode.h"
#include "engine/kernel/mini_http.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_client.h"
#include "engine/services/ostrel_command.h"
#include "engine/services/ostrel_list.h"
#include "ozr_api.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Polls the condition every 20 ms on the calling thread, by default for up to 15 s. The steady
// clock keeps a change of the wall clock from shortening or stretching the wait. The condition is
// run again and again, so it must be cheap, free of side effects and do its own locking when it
// reads what the callbacks wrote.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: a condition that came true during the final 20 ms sleep
    // still counts, and a limit of zero still tests it once.
    return cond();
}

// What the callbacks saw (they run on the download manager's thread).
struct Seen {
    // Guards the vectors below. The callbacks append on the manager's thread while the test thread
    // counts and reads, and an append may move a vector's storage.
    std::mutex mu;
    std::vector<OZR_OSTREL_LOGIN_RESULT> logins;
    std::vector<OZR_OSTREL_LIST_RESULT> lists;
    std::vector<OZR_OSTREL_ACTION_RESULT> actions;
    std::vector<OZR_OSTREL_CREATE_RESULT> creates;
    std::vector<OZR_OSTREL_OVERDUE_RESULT> overdues;
    std::vector<OZR_OSTREL_FLUX_RESULT> fluxes;

    // The vector passed in must be a member of this same object, as in seen.count(seen.lists): the
    // mutex taken is this object's, and the reference is formed without touching the contents
    // before the lock is held.
    template <typename T>
    size_t count(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mu);
        return v.size();
    }
    // Returns a copy, because a reference would outlive the lock and could dangle after the next
    // push_back. The vector must not be empty, as back() is undefined then; the callers first wait
    // until a count has grown.
    template <typename T>
    T last(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mu);
        return v.back();
    }
};
// Plain function callbacks have no fixture to write to, so they go through this pointer. SetUp
// points it at the fixture's Seen before the engine starts, and TearDown clears it after the
// engine has stopped. The callbacks use it without a null test, so that order has to stay.
Seen* g_seen = nullptr;

// Copies the result structure under the lock, so the test thread can look at it after this
// callback has returned and the engine's own structure may be gone. The other five callbacks work
// in the same way, one vector each.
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

// Ends in two control bytes, so a path that treated the key as printable text would show. It is
// passed with its length, 9 bytes here: seven letters, then 1 and 2. The sign-in test compares it
// with what the fake read from each command.
const std::string kJump = "JUMPKEY\x01\x02";
// One id ties several checks together: it is the key of the user in the fake's configuration, the
// cookie text "userid=4242" and the name of the cache file, 4242.ott.
constexpr uint64_t kUser = 4242;

// Runs the python command server as a child process. The two sides talk through files in one
// directory: the configuration goes in, and the port and a log of the decoded commands come out. A
// test can therefore change the server's behaviour and look at its traffic while the server keeps
// running. The object owns the process and ends it on destruction.
class FakeServer {
  public:
    // The configuration is written before the fork, so the script finds it as soon as it starts.
    FakeServer(const std::string& dir, const json& config) : config_(dir + "/fake.json"), log_(dir + "/fake.log") {
        set(config);
        const std::string port_file = dir + "/fake.port";
        // If the fork fails, pid_ is -1: the child branch is skipped, the port stays 0 and stop()
        // has nothing to kill. Tests that assert a non-zero port end there.
        pid_ = ::fork();
        // In the child, either the script replaces the process or it leaves at once with status
        // 127. Without that exit a failed exec would go on running a second copy of the test,
        // destructors included.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that aborts
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), config_.c_str(), log_.c_str(), port_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 400 times 25 ms, 10 s in all, for the script to publish its port. A missing
        // text or an empty one means "not yet". When the time runs out the port remains 0, which
        // is how a server that did not start is recognised.
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty()) port_ = std::stoi(text);
            if (port_ == 0) std::this_thread::sleep_for(25ms);
        }
    }
    ~FakeServer() { stop(); }
    // May be called more than once: pid_ becomes -1, so the destructor does nothing after a test
    // has stopped the server itself. Waiting for the child matters beyond reaping it, since
    // SIGKILL takes effect asynchronously; once waitpid has returned the process is gone and no
    // longer listens.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Replaces the whole configuration and merges nothing. A later set(users(2)) thus also removes
    // delays and forced replies set earlier, which the tests use to bring the server back to
    // normal behaviour.
    void set(const json& config) { test_util::write_file(config_, config.dump()); }
    int port() const { return port_; }
    // The sealed reply the server gives a task-list page, as bytes.
    std::string page(uint64_t user, uint32_t offset, uint32_t count, const std::string& out) const {
        const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py";
        // Starts at a failing value, so the check after the call passes only if the command's
        // status was really stored and is 0.
        int st = -1;
        test_util::capture("/usr/bin/python3 " + script + " page " + config_ + " " + std::to_string(user) + " " +
                               std::to_string(offset) + " " + std::to_string(count) + " " + out,
                           &st);
        EXPECT_EQ(0, st);
        return test_util::read_text(out);
    }
    // Parses the log anew on each call and returns a snapshot. Tests take back() as the latest
    // command, and compare the size before and after a refused call to show that nothing was sent.
    std::vector<json> requests() const { return ostreltest::json_lines(log_); }

  private:
    std::string config_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Builds the configuration of one user with the given number of tasks. The space figures are fixed
// because the sign-in and restart tests expect them back. The nested braces matter to the JSON
// library: a list of two-element lists that begin with a string becomes an object, so removing a
// pair can turn an object into an array.
json users(int tasks) {
    return {{"users",
             {{std::to_string(kUser),
               {{"jump_key", kJump}, {"tasks", tasks}, {"total_space", 5000000}, {"available_space", 3000000}}}}}};
}

// Gives each test its own data directory and result store, and wraps the usual sequence: start()
// brings the engine up against a port, login() signs in, refresh() loads the list, and task_ids()
// reads what the store holds. A FakeServer is a local of the test body, so it is already gone when
// TearDown stops the engine; the engine has to cope with a vanished server on the way out.
class OstrelClient : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"ostrel_client_test"};
    std::string data;
    Seen seen;

    // The result pointer is set before anything can call back, and the data directory has to exist
    // because start() hands its path to the engine.
    void SetUp() override {
        g_seen = &seen;
        data = tmp.path() + "/data";
        ::mkdir(data.c_str(), 0755);
    }
    // The engine stops first, while g_seen still points at live storage; clearing the pointer
    // earlier would let a late callback dereference null. Some tests have stopped the engine
    // themselves by now, so the result of this call is not looked at.
    void TearDown() override {
        ozr_uninit();
        g_seen = nullptr;
    }

    // Brings the engine up on the test's data directory. It can be called again after ozr_uninit,
    // which is how the restart tests see what was kept on disk. With network false it returns
    // before the network is opened; the port is then merely stored, and those tests pass 1. The
    // function is void because the ASSERT macros return from the function they stand in.
    void start(int port, bool network = true) {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        // The settings are written on the manager's thread and before the network opens, so the
        // first command already goes to the local server.
        ASSERT_EQ(0, ozr_run_sync([port] {
                      ozr_settings_set_str("ostrel.service_host", "127.0.0.1");
                      ozr_settings_set_str("ostrel.cdn_host", "127.0.0.1");
                      // Both services share one port, so commands for the second host land in the
                      // same fake and the same log; the take-off flux test relies on that.
                      ozr_settings_set_int("ostrel.cdn_port", port);
                      return ozr_settings_set_int("ostrel.service_port", port);
                  }));
        if (!network) return;
        ASSERT_EQ(0, ozr_open_network(0));
        // Opening the network returns before the network is up, hence the poll. The same holds for
        // the network type two lines on: it is polled until it is non-zero, so that a test does
        // not send its first command while the type is still unset.
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(wait_for([] { return pw_get_network_type() != 0; }));
    }

    // The texts are literals and the key is a namespace constant, so the pointers in the returned
    // structure stay valid after this function ends. No user data is set; the login callback finds
    // its store through g_seen.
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
    // Expects the call itself to be accepted in every case; the parameter is the result the
    // callback reports. login(-1) therefore means "accepted, then failed with -1", and a refusal
    // by the call would fail the first assertion.
    void login(int32_t expect = 0) {
        // Taken before the call, because the callback runs on another thread and can arrive before
        // the call returns. Comparing with the earlier count also lets one test sign in several
        // times.
        const size_t before = seen.count(seen.logins);
        OZR_OSTREL_LOGIN_PARAM p = login_param();
        uint32_t action = 0;
        ASSERT_EQ(0, ozr_ostrel_login(&p, &action));
        ASSERT_TRUE(wait_for([&] { return seen.count(seen.logins) > before; }));
        EXPECT_EQ(expect, seen.last(seen.logins).result);
    }
    // Refreshes and waits until n callbacks came.
    uint32_t refresh(size_t callbacks, std::chrono::milliseconds limit = 15000ms) {
        // Waits for at least the given number of new callbacks, so a surplus one goes unnoticed
        // here. Tests for which the exact number matters sleep a little afterwards and compare the
        // count themselves. The checks are EXPECT because the function returns the action id and
        // ASSERT needs a void function.
        const size_t before = seen.count(seen.lists);
        // Asks for up to 1500 tasks from offset 0. That is the caller's wish, not the size of a
        // page: the first command carries a count of 100, as the sign-in test checks.
        OZR_OSTREL_LIST_PARAM p{0, 0, 0, 1500, this, on_list};
        uint32_t action = 0;
        EXPECT_EQ(0, ozr_ostrel_refresh_task_list(&p, &action));
        EXPECT_TRUE(wait_for([&] { return seen.count(seen.lists) >= before + callbacks; }, limit));
        return action;
    }
    // Asks twice: first without a buffer to learn the number, then with one of that size. This
    // reads the client's own store and shows what a refresh left there, whatever its callback
    // said.
    std::vector<uint64_t> task_ids() {
        uint32_t n = 0;
        EXPECT_EQ(0, ozr_ostrel_get_task_ids(0, nullptr, &n));
        std::vector<uint64_t> ids(n);
        // An empty vector may give a null data pointer, which would turn the second call into
        // another question for the size, so it is skipped.
        if (n != 0) {
            EXPECT_EQ(0, ozr_ostrel_get_task_ids(0, ids.data(), &n));
        }
        // The second call writes the number again. If the list became shorter between the two
        // calls, this cuts the unused zeros off the end.
        ids.resize(n);
        return ids;
    }
    std::string cache_path() const { return data + "/" + std::to_string(kUser) + ".ott"; }
};

// The fake numbers its tasks upward from 1001, so three tasks give 1001, 1002, 1003. Comparing
// whole vectors checks the order as well as the contents.
std::vector<uint64_t> expected_ids(int n) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(1000 + i);
    return ids;
}

// Follows one sign-in and one short refresh from both ends: first what the callbacks, the store
// and the disk show, then what the server decoded.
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
    // The absence of a callback cannot be waited for, so the test leaves time for an unwanted
    // second one before it counts.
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
    // The mask drops the file-type bits and leaves the permissions: the cached list may be read
    // and written by its owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const char* cookie = ozr_ostrel_get_cookie();
    ASSERT_NE(nullptr, cookie);
    EXPECT_STREQ("Cookie: userid=4242", cookie);

    // what the server read: the user head and the envelope of each command
    const std::vector<json> reqs = fake.requests();
    // One sign-in and one page. A second list command would mean that a follow-up page was asked
    // for although the first page had already delivered the whole list.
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
    // The commands of a session take consecutive sequence numbers; a gap would mean that a number
    // was used up by something that did not reach the server.
    EXPECT_EQ(reqs[0]["seq"].get<uint32_t>() + 1, reqs[1]["seq"].get<uint32_t>());
}

// Checks that a long list is reported in two steps, the first page and then the whole, and that
// its order does not depend on which page is answered first. Each case runs a complete engine life
// with its own server.
TEST_F(OstrelClient, PagedListsComeTogetherInServerOrder) {
    struct Case {
        int tasks;
        size_t callbacks;
        // The offsets the server must have seen, in ascending order, with 0 for the first page.
        std::vector<int> offsets;
        json delays;
    };
    // With 537 tasks, 437 remain after the first page and the offsets step by 100; with 1000
    // tasks, 900 remain and they step by 200. Both lists so need five follow-up pages. The delays
    // let later offsets overtake earlier ones: in the second case 200 is answered first and 300
    // last.
    const std::vector<Case> cases = {
        {100, 1, {0}, json::object()},
        // the follow-up pages answered in shuffled order
        {537, 2, {0, 100, 200, 300, 400, 500}, {{"100", 450}, {"200", 0}, {"300", 600}, {"400", 150}, {"500", 300}}},
        {1000, 2, {0, 100, 300, 500, 700, 900}, {{"100", 300}, {"300", 0}, {"500", 450}, {"700", 150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tasks);
        // A fresh directory for the server gives each case an empty log, so the offsets collected
        // below belong to this case alone. The engine's data directory is shared by the cases.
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
        // The results of earlier cases are still in the vector, so the exact count is taken
        // relative to the start of this one.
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
        // Follow-up pages are under way together and may be logged in varying order; what matters
        // is which were asked for, not when.
        std::sort(offsets.begin(), offsets.end());
        EXPECT_EQ(c.offsets, offsets);
        // the whole list is in the cache
        struct stat st {};
        ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
        // The file is a head and one fixed-size entry per task, so its exact size shows that the
        // late pages were saved too, and none twice.
        EXPECT_EQ(OSTREL_CACHE_HEAD_SIZE + static_cast<uint64_t>(c.tasks) * OSTREL_CACHE_ENTRY_SIZE,
                  static_cast<uint64_t>(st.st_size));
        // The engine has to stop before the next case can start it with another port. The cache
        // file is then removed, or the next sign-in would find the list of this case.
        ozr_uninit();
        ::unlink(cache_path().c_str());
    }
}

// With 250 tasks the pages start at 0, 100 and 200, and the last is dropped. The first page is
// reported as a success, the missing one ends the refresh with a single error, and the incomplete
// list is not written to the cache.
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
    // The command number is tested first because a sign-in entry need not have an offset, and
    // reading a missing key of a constant JSON object is undefined. The && binds tighter than the
    // ?:, so the whole condition selects 1 or 0.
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

// Loads three tasks, then makes the server offer five in replies that must fail. Had a part of a
// failing reply been taken over, the ids would no longer be those of the three tasks.
TEST_F(OstrelClient, BadRepliesGiveTheirStatusAndLeaveTheStore) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    ASSERT_EQ(expected_ids(3), task_ids());
    struct Case {
        const char* name;
        json behaviour;
        // The value 503 also serves as a mark: for it the test accepts any non-zero result, while
        // the others must match exactly.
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
        // Forced behaviour is keyed by the command number as text. Only the list command is
        // changed here; sign-in goes on working.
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
    // Four tasks instead of three, so the store has to change visibly before the compressed reply
    // counts as read.
    config["commands"] = {{"35", {{"action", "compress"}}}};
    fake.set(config);
    refresh(1);
    EXPECT_EQ(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(4), task_ids());
}

// Walks through the same failures without and with a cache. Without one, the sign-in reports the
// error; once a refresh has saved the list, a failing sign-in reports 0 and the saved tasks
// appear. The order of the steps is the point of the test.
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
    // The configuration is still the one with the bad length that gave -1 above. Only the cache
    // file has been added since, so it alone accounts for the different result.
    login(0);
    EXPECT_EQ(expected_ids(2), task_ids());
}

// Waits for the HTTP client's connect time-out.
class OstrelClientE2E : public OstrelClient {};

// Here no reply comes at all, whereas the test above gets bad ones. The sign-in must succeed from
// the cache with a count of 2, and the failed refresh must leave that list in place.
TEST_F(OstrelClientE2E, ServerDownGivesTheCachedList) {
    FakeServer fake(tmp.path(), users(2));
    start(fake.port());
    login();
    refresh(1);
    // Once this returns the process has been reaped, so the following sign-in cannot still reach
    // it.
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
        // The server lives in this block only, and the engine is stopped inside it. What the
        // second start knows can therefore come from the data directory alone.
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
    // This id marks a result given without sending a command, here straight from the cache. The
    // space figures checked next come from there as well, since no server is running.
    EXPECT_EQ(OSTREL_ACTION_AT_ONCE, l.action_id);
    EXPECT_EQ(5000000u, l.total_space);
    EXPECT_EQ(expected_ids(3), task_ids());
    int32_t exists = 0;
    ASSERT_EQ(0, ozr_ostrel_has_task_list_cache(kUser, &exists));
    EXPECT_EQ(1, exists);
    // For a user without a cache the call still succeeds; the answer is in the output value, which
    // goes from 1 to 0 here.
    ASSERT_EQ(0, ozr_ostrel_has_task_list_cache(kUser + 1, &exists));
    EXPECT_EQ(0, exists);
    refresh(1);
    const OZR_OSTREL_LIST_RESULT r = seen.last(seen.lists);
    EXPECT_EQ(OSTREL_ACTION_AT_ONCE, r.action_id);
    // The refresh reports the missing network and still gives the number of cached tasks, so an
    // error result does not mean that the list is empty.
    EXPECT_EQ(OSTREL_ERR_NO_NETWORK, r.result);
    EXPECT_EQ(3u, r.total_tasks);
    OZR_OSTREL_TASK_INFO info{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1002, &info));
    EXPECT_STREQ("task-0002.mp4", info.name);
    // a damaged cache is not trusted
    ASSERT_EQ(0, ozr_uninit());
    std::vector<uint8_t> bytes = test_util::read_file(cache_path());
    // Cutting 100 bytes off the end breaks the match between the file's size and its contents. The
    // sign-in then has nothing to fall back on, reports the missing network, leaves the list empty
    // and removes the file.
    bytes.resize(bytes.size() - 100);
    test_util::write_file(cache_path(), bytes);
    start(1, false);
    login(OSTREL_ERR_NO_NETWORK);
    EXPECT_TRUE(task_ids().empty());
    EXPECT_FALSE(test_util::file_exists(cache_path()));
}

// The task leaves the local list only after the server has agreed. The first half shows the
// removal from the middle of three, the second that a refusal with status 500 keeps the remaining
// two.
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
    // The log's last entry is the delete, as no other command follows it before this point.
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

// Sends one commit by link and compares the parameters, the decoded command and the new list
// entry. It then tries calls that must be refused locally, and at last one that the server itself
// declines.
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
    // A new task goes to the front of the local list, before the tasks loaded by the refresh.
    EXPECT_EQ(r.task_id, ids[0]);
    OZR_OSTREL_TASK_INFO t{};
    ASSERT_EQ(0, ozr_ostrel_get_task_info(ids[0], &t));
    EXPECT_EQ(link, std::string(t.origin_url));
    EXPECT_EQ(2u, t.state);
    EXPECT_EQ(5u, t.days_left);

    // refused before anything is sent
    const size_t sent = fake.requests().size();
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_task(&p, &action));  // the list holds it
    // Starts from the accepted parameters and spoils them step by step, so each refusal has one
    // cause. The link is changed first, since the old one would be refused as a known task before
    // the empty name came to be checked.
    OZR_OSTREL_CREATE_PARAM bad = p;
    std::snprintf(bad.link, sizeof bad.link, "http://files.example.invalid/other.mp4");
    bad.name[0] = '\0';
    EXPECT_EQ(1624, ozr_ostrel_create_task(&bad, &action));
    std::snprintf(bad.link, sizeof bad.link, "ed2k://file");
    std::snprintf(bad.name, sizeof bad.name, "x");
    EXPECT_EQ(OSTREL_ERR_BAD_LINK, ozr_ostrel_create_task(&bad, &action));
    bad.link[0] = '\0';
    EXPECT_EQ(1624, ozr_ostrel_create_task(&bad, &action));  // no content id
    // With no link the task is named by its content id. A filled one passes the check that gave
    // 1624 just before, and the next check then misses the second id, which is still zero from the
    // initialisation of p.
    std::memset(bad.cid, 0xAB, sizeof bad.cid);
    EXPECT_EQ(OSTREL_ERR_NO_GCID, ozr_ostrel_create_task(&bad, &action));
    EXPECT_EQ(sent, fake.requests().size());

    // the server says it holds the task already
    json config = users(1);
    config["commands"] = {{"12", {{"action", "same"}}}};
    fake.set(config);
    // A link the local list does not hold gets past the local check, so the call is accepted and
    // the server's answer arrives through the callback. The same error code is used for both ways,
    // and no entry is added.
    std::snprintf(p.link, sizeof p.link, "http://files.example.invalid/third.mp4");
    ASSERT_EQ(0, ozr_ostrel_create_task(&p, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == 2; }));
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, seen.last(seen.creates).result);
    EXPECT_EQ(2u, task_ids().size());
}

// Calls the client's internal functions directly instead of the public operations. They work on
// state that belongs to the manager's thread, so the whole block runs there; the public calls
// after it run on the test's thread.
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
                  // One byte longer than a key may be, so that sizeof key is just over the limit
                  // while a length of 3 is accepted.
                  uint8_t key[OSTREL_JUMP_KEY_MAX + 1] = {1, 2, 3};
                  uint32_t len = 0;
                  EXPECT_EQ(-1, ostrel_get_jump_key(key, &len));  // none stored
                  EXPECT_EQ(0, ostrel_set_jump_key(key, 3));
                  // A rejected key must not clear or overwrite the stored one, which is why the
                  // length read back is still 3.
                  EXPECT_EQ(-1, ostrel_set_jump_key(key, sizeof key));  // too long: the old key stays
                  EXPECT_EQ(0, ostrel_get_jump_key(key, &len));
                  EXPECT_EQ(3u, len);
                  const uint32_t seq = ostrel_next_sequence();
                  EXPECT_EQ(seq + 1, ostrel_next_sequence());
                  // Longer than the client's text field: the name is cut to OSTREL_TEXT_MAX
                  // characters, and signing the user in still succeeds.
                  const std::string long_name(200, 'n');
                  EXPECT_EQ(0, ostrel_set_user(77, "N", long_name.c_str(), 2, "S"));
                  EXPECT_EQ(1, ostrel_is_logged_in());
                  EXPECT_EQ(OSTREL_TEXT_MAX, std::strlen(ostrel_client()->user_name));
                  EXPECT_STREQ("Cookie: userid=77", ostrel_client()->cookie);
                  char name[1024];
                  EXPECT_EQ(0, ostrel_reply_file_name(name, sizeof name));
                  EXPECT_NE(nullptr, std::strstr(name, "/ostrel_list_xml_file/"));
                  // Any address that was not added to the pending requests will do; this one
                  // belongs to a local buffer. An unknown request gives an error here, while
                  // cancelling an unknown action id in the next line gives 0.
                  EXPECT_EQ(OSTREL_ERR_NOT_PENDING, ostrel_pending_remove(reinterpret_cast<OSTREL_REQUEST*>(name)));
                  EXPECT_EQ(0, ostrel_cancel_action(99));
                  // Signing out clears more than the user: the jump key and the space figures are
                  // gone too, so a later user cannot inherit them.
                  EXPECT_EQ(0, ostrel_logout());
                  EXPECT_EQ(0, ostrel_is_logged_in());
                  EXPECT_EQ(-1, ostrel_get_jump_key(key, &len));
                  EXPECT_EQ(OSTREL_ERR_NO_SPACE_INFO, ostrel_get_space(&total, &available));
                  return 0;
              }));
    // a command without a user, and one without a jump key
    uint32_t action = 0;
    // With nobody signed in, task id 5 gives -1 but task id 0 gives 1624, so the arguments are
    // checked before the state of the session.
    EXPECT_EQ(-1, ozr_ostrel_delete_tasks(5, nullptr, on_action, &action));
    EXPECT_EQ(1624, ozr_ostrel_delete_tasks(0, nullptr, on_action, &action));
    EXPECT_EQ(1624, ozr_ostrel_login(nullptr, &action));
    // nothing runs once the download manager stopped
    ASSERT_EQ(0, ozr_uninit());
    // After the stop these calls answer at once, with -1 or a null pointer, and do not wait for a
    // thread that no longer runs.
    EXPECT_EQ(-1, ozr_ostrel_logout());
    EXPECT_EQ(-1, ozr_ostrel_cancel_action(1));
    EXPECT_EQ(nullptr, ozr_ostrel_get_cookie());
}

// Runs four further commands on one loaded list and checks that their answers reach the stored
// task records, not just the callbacks. The order matters, because later steps use tasks the
// earlier ones left in the list.
TEST_F(OstrelClient, ExpiredListDelayBatchQueryAndTakeOffFlux) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    uint32_t action = 0;
    OZR_OSTREL_OVERDUE_PARAM op{1, 0, 30, this, on_overdue};
    ASSERT_EQ(0, ozr_ostrel_refresh_overdue_task_list(&op, &action));
    // The first request is still waiting for its answer, so a second one is refused by the call
    // and produces no callback of its own.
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
    // The new number of days is read from the store as well, since the callback could report it
    // without the record having changed.
    ASSERT_EQ(0, ozr_ostrel_get_task_info(1002, &t));
    EXPECT_EQ(9u, t.days_left);
    EXPECT_EQ(OSTREL_ERR_INVALID_TASK_ID, ozr_ostrel_delay_task(5555, this, on_action, &action));

    const uint64_t ids[] = {1001, 1003};
    ASSERT_EQ(0, ozr_ostrel_batch_query_task_info(ids, 2, this, on_action, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == 2; }));
    EXPECT_EQ(0, seen.last(seen.actions).result);
    // The queried record takes over name, type, state, progress and days from the reply; before
    // this the task was called task-0001.mp4.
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
    // The sub-file index is checked before sending. The entry read next is therefore still that of
    // the accepted call.
    EXPECT_EQ(-1, ozr_ostrel_take_off_flux(1001, 7, this, on_flux, &action));  // no such sub-file
    const json q = fake.requests().back();
    // A missing key gives the default here instead of an error, so an unexpected log entry ends
    // the test with a readable message.
    ASSERT_EQ(9, q.value("cmd", 0));
    EXPECT_EQ(kUser, q.value("user_id", uint64_t{0}));
    // The call took a task id and a sub-file index but no size, so the client has added the size
    // from what it knows of the task.
    EXPECT_EQ(2000u, q.value("size", uint64_t{0}));
}

// An independent digest to compare the client's hashes with. The output has the 20 bytes of a
// SHA-1, and the length is passed explicitly, so the input may be binary.
std::vector<uint8_t> sha1(const std::string& data) {
    std::vector<uint8_t> out(20);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

// Builds a small torrent by hand, so both hashes can be computed here from known bytes, and
// follows it through the commit, the decoded command and the new list entry.
TEST_F(OstrelClient, CommitOfATorrentFile) {
    FakeServer fake(tmp.path(), users(1));
    start(fake.port());
    login();
    refresh(1);
    // Two files of 6000 and 100 bytes. Together they fit into one piece of 16384 bytes, so the
    // pieces field holds a single 20-byte hash, filled with the letter P.
    const std::string info =
        "d5:filesld6:lengthi6000e4:pathl5:a.bineed6:lengthi100e4:pathl5:b.txteee"
        "4:name3:dir12:piece lengthi16384e6:pieces20:" +
        std::string(20, 'P') + "e";
    // The info dictionary is kept as a string of its own because the info hash is the SHA-1 of
    // exactly these bytes, from its opening d to its closing e. The second hash covers the whole
    // file.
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
    // The conversion to unsigned char is needed because toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(upper, q["info_hash"].get<std::string>());
    // A match means the server received the torrent file byte for byte, beyond what the info hash
    // covers.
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
    // The new record's link is built from the info hash in upper case.
    EXPECT_EQ("bt://" + upper, std::string(t.origin_url));
    // the same torrent again is known already
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_bt_task(&p, &action));
}

// Covers the calls around a refresh: before sign-in, while one is running, after it was cancelled
// and after logout.
TEST_F(OstrelClient, CancelLogoutAndArguments) {
    json config = users(2);
    // Holds back the first page for 1.5 s. During that time the refresh is surely under way, which
    // the busy checks and the cancel below depend on.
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
    // While the first page is awaited the ids cannot be read either; a caller gets the busy code
    // instead of a list about to be replaced.
    EXPECT_EQ(OSTREL_ERR_BUSY, ozr_ostrel_get_task_ids(0, nullptr, &n));
    ASSERT_EQ(0, ozr_ostrel_cancel_action(action));
    // the cancelled refresh never calls back; the next one runs at once
    fake.set(users(2));
    // The new configuration has no delay, so this refresh ends quickly. That it is accepted at all
    // shows that the cancel released the busy state.
    refresh(1);
    // Longer than the 1.5 s delay, so the late answer to the cancelled refresh would have arrived
    // by now. One callback in total means it was ignored.
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(1u, seen.count(seen.lists));
    EXPECT_EQ(expected_ids(2), task_ids());
    ASSERT_EQ(0, ozr_ostrel_logout());
    EXPECT_EQ(-1, ozr_ostrel_get_task_ids(0, nullptr, &n));
    // Signing out twice is no error, whereas reading the ids without a user is.
    EXPECT_EQ(0, ozr_ostrel_logout());
    EXPECT_EQ(nullptr, ozr_ostrel_get_cookie());
}

// ---------------------------------------------------------------- commits of every link kind

std::string base64(const std::string& text) {
    // Four characters for each started group of three bytes, and one more for the terminating zero
    // that the encoder writes. The 44 bytes encoded in the next test give (44 + 2) / 3 = 15
    // groups, so 61 bytes are reserved and the 60 returned, which leave out the zero, are kept.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// The default selection of a link-form BitTorrent commit: 0, 1, ... n - 1.
void expect_default_selection(const json& q) {
    // The server must have read a gapless run starting at 0. A link does not tell how many files
    // there are, so the length is only bounded, from 1 to 1500.
    const std::vector<int> select = q["select"].get<std::vector<int>>();
    ASSERT_FALSE(select.empty());
    EXPECT_LE(select.size(), 1500u);
    for (size_t i = 0; i < select.size(); ++i) ASSERT_EQ(static_cast<int>(i), select[i]);
}

// Checks the normal form each kind of link takes on its way to the server and in the new task's
// record. At the end the same links are offered again to show that they are recognised by that
// form.
TEST_F(OstrelClient, CommitOfEachLinkKind) {
    FakeServer fake(tmp.path(), users(1));
    start(fake.port());
    login();
    refresh(1);
    const std::string hash32 = "0123456789ABCDEF0123456789ABCDEF";
    // Lower case on purpose: the hash must reach the server, and the record's link, in upper case.
    const std::string magnet_hex = "89abcdef0123456789abcdef0123456789abcdef";
    const std::string bt_hex = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
    const std::string wrapped = "http://files.example.invalid/wrapped.zip";
    // The first fields are the call's input and the rest is what must come out. An empty origin
    // means that the new task's record is not compared.
    struct Case {
        const char* what;
        bool bt;           // by ozr_ostrel_create_bt_task
        std::string link;  // as the caller gives it
        std::string name;  // as the caller gives it
        uint64_t size;
        // what the server must have read
        int cmd;
        int kind;          // commit by link: link kind of the link sent
        std::string sent;  // commit by link: the link text sent
        std::string name_sent;
        std::string hash;  // ed2k: the file hash; BitTorrent: the info hash
        uint64_t link_size;
        std::string origin;  // of the new task
        uint32_t type;
    };
    // In the first case the %7C escapes become bars and, as no name was given, the name comes from
    // the link. In the second the part after the hash is dropped, and the caller's given.iso wins
    // over disc.iso. The kelvash link is sent as it is. The magnet takes its name from dn, and the
    // last case takes it from the caller.
    const std::vector<Case> cases = {
        {"ed2k link with escaped bars", false, "ed2k://%7Cfile%7Cmovie.avi%7C12345%7C" + hash32 + "%7C/", "", 12345, 12,
         3, "ed2k://|file|movie.avi|12345|" + hash32 + "|/", "movie.avi", hash32, 12345,
         "ed2k://|file|movie.avi|12345|" + hash32 + "|/", 4},
        {"ed2k link with a tail", false, "ed2k://|file|disc.iso|4096|" + hash32 + "|h=ABCDEFGH", "given.iso", 4096, 12,
         3, "ed2k://|file|disc.iso|4096|" + hash32 + "|/", "given.iso", hash32, 4096,
         "ed2k://|file|disc.iso|4096|" + hash32 + "|/", 4},
        {"kelvash link", false, "kelvash://" + base64("AA" + wrapped + "ZZ") + "/", "wrapped.zip", 77, 12, 2,
         "kelvash://" + base64("AA" + wrapped + "ZZ") + "/", "wrapped.zip", "", 0, "", 0},
        {"magnet link", true, "magnet:?xt=urn:btih:" + magnet_hex + "&dn=clip.mkv", "", 0, 13, 0, "", "clip.mkv",
         upper(magnet_hex), 0, "bt://" + upper(magnet_hex), 5},
        {"bt link", true, "bt://" + bt_hex, "named", 0, 13, 0, "", "named", bt_hex, 0, "bt://" + bt_hex, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = seen.count(seen.creates);
        uint32_t action = 0;
        if (c.bt) {
            OZR_OSTREL_BT_CREATE_PARAM p{};
            p.link = c.link.c_str();
            // A link form without a name is passed as a null pointer, so the magnet case also
            // covers an absent name.
            p.name = c.name.empty() ? nullptr : c.name.c_str();
            p.flag = 1;
            p.user_data = this;
            p.callback = on_create;
            ASSERT_EQ(0, ozr_ostrel_create_bt_task(&p, &action));
        } else {
            OZR_OSTREL_CREATE_PARAM p{};
            std::snprintf(p.link, sizeof p.link, "%s", c.link.c_str());
            std::snprintf(p.name, sizeof p.name, "%s", c.name.c_str());
            p.size = c.size;
            p.flag = 1;
            p.user_data = this;
            p.callback = on_create;
            ASSERT_EQ(0, ozr_ostrel_create_task(&p, &action));
        }
        ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == before + 1; }));
        const OZR_OSTREL_CREATE_RESULT r = seen.last(seen.creates);
        ASSERT_EQ(0, r.result);
        EXPECT_EQ(action, r.action_id);
        EXPECT_EQ(this, r.user_data);

        const json q = fake.requests().back();
        // Ends the test on the wrong command, because the fields read below exist for one kind of
        // command or the other.
        ASSERT_EQ(c.cmd, q.value("cmd", 0));
        EXPECT_EQ(0x7000000, q["client_flag"]);
        EXPECT_EQ(1, q["commit_flag"]);
        EXPECT_EQ(c.name_sent, q["name"].get<std::string>());
        if (c.cmd == 12) {
            EXPECT_TRUE(q["block_ok"].get<bool>());
            EXPECT_EQ(c.kind, q["link_kind"]);
            EXPECT_EQ(c.sent, q["link"].get<std::string>());
            EXPECT_EQ(c.size, q["size"].get<uint64_t>());
            // A commit by link leaves both content ids empty.
            EXPECT_EQ("", q["cid"].get<std::string>());
            EXPECT_EQ("", q["gcid"].get<std::string>());
            if (c.kind == 3) {
                ASSERT_TRUE(q["ed2k"].is_object()) << q.dump();
                EXPECT_EQ(c.hash, q["ed2k"]["hash"].get<std::string>());
                // The size is found twice in an ed2k commit, once from the caller and once inside
                // the link; this checks the one parsed from the link.
                EXPECT_EQ(c.link_size, q["ed2k"]["size"].get<uint64_t>());
            }
            if (c.kind == 2) {
                // The fake decoded the link and took off the AA and ZZ around the address, so the
                // encoded form arrived undamaged.
                EXPECT_EQ(wrapped, q["kelvash_url"].get<std::string>());
            }
        } else {
            EXPECT_EQ("link", q["form"]);
            EXPECT_EQ(c.hash, q["info_hash"].get<std::string>());
            expect_default_selection(q);
        }
        // the new task leads the list
        const std::vector<uint64_t> ids = task_ids();
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(r.task_id, ids[0]);
        if (!c.origin.empty()) {
            OZR_OSTREL_TASK_INFO t{};
            ASSERT_EQ(0, ozr_ostrel_get_task_info(ids[0], &t));
            EXPECT_EQ(c.origin, std::string(t.origin_url));
            EXPECT_EQ(c.type, t.type);
        }
    }
    // Held already: the same ed2k link and the same magnet are refused before sending.
    const size_t sent = fake.requests().size();
    OZR_OSTREL_CREATE_PARAM again{};
    // Offers the normal form, although the task was created from the escaped one. The refusal
    // shows that links are compared after normalisation.
    std::snprintf(again.link, sizeof again.link, "%s", cases[0].sent.c_str());
    std::snprintf(again.name, sizeof again.name, "x");
    again.callback = on_create;
    uint32_t action = 0;
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_task(&again, &action));
    OZR_OSTREL_BT_CREATE_PARAM magnet{};
    magnet.link = cases[3].link.c_str();
    magnet.callback = on_create;
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS, ozr_ostrel_create_bt_task(&magnet, &action));
    // Without a hash the magnet names no torrent; the test asks only for some error here, but for
    // a definite one in the case of the malformed bt link.
    magnet.link = "magnet:?dn=no-hash";
    EXPECT_NE(0, ozr_ostrel_create_bt_task(&magnet, &action));
    magnet.link = "bt://not-forty-hex-digits";
    EXPECT_EQ(OSTREL_ERR_BAD_LINK, ozr_ostrel_create_bt_task(&magnet, &action));
    // None of the four refused calls reached the server.
    EXPECT_EQ(sent, fake.requests().size());
}

// A restart takes only a task id, so the client has to rebuild the whole commit from the type and
// the origin link in the stored record. The tasks come from the expired list, which is configured
// here with one record for each path through that decision.
TEST_F(OstrelClient, RestartRecreatesFromTheTaskRecord) {
    const std::string gcid = "00112233445566778899AABBCCDDEEFF00112233";
    const std::string cid = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
    // This link carries what a commit by content id needs: both ids and, in hexadecimal, the size.
    // 1e240 is 123456, the figure expected below.
    const std::string cid_origin = "http://dl.ostrel.nimbera.invalid:8080/0/" + gcid + "/" + cid +
                                   "/1e240/200000/0/4afb9/0/0/5e812e6/0/by-cid.mkv";
    const std::string ed2k = "ed2k://|file|old.avi|2048|0123456789ABCDEF0123456789ABCDEF|/";
    const std::string bt_hex = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
    json config = users(1);
    config["expired"] = json::array({
        {{"id", 1900}, {"type", 1}, {"name", "plain.mp4"}, {"origin", "http://files.example.invalid/plain.mp4"}},
        {{"id", 1901}, {"type", 4}, {"name", "old.avi"}, {"origin", ed2k}},
        {{"id", 1902}, {"type", 5}, {"name", "seeded"}, {"origin", "bt://" + bt_hex}},
        {{"id", 1903}, {"type", 1}, {"name", "by-cid.mkv"}, {"origin", cid_origin}},
        {{"id", 1904}, {"type", 3}, {"name", "kind three"}, {"origin", "http://files.example.invalid/3"}},
        {{"id", 1905}, {"type", 0}, {"name", "nowhere"}, {"origin", ""}},
        {{"id", 1906}, {"type", 5}, {"name", "no origin"}, {"origin", ""}},
    });
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    login();
    refresh(1);
    uint32_t action = 0;
    OZR_OSTREL_OVERDUE_PARAM op{1, 0, 30, this, on_overdue};
    ASSERT_EQ(0, ozr_ostrel_refresh_overdue_task_list(&op, &action));
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.overdues) == 1; }));
    ASSERT_EQ(0, seen.overdues[0].result);

    struct Case {
        const char* what;
        uint64_t task_id;
        // A non-zero value is returned by the call itself, and then neither a command nor a
        // callback may follow.
        int32_t rc;  // of the call; 0: sent
        int cmd;
        std::string link;  // commit by link: the link sent
        int kind;
        std::string name;
    };
    // An ordinary link and an ed2k link become command 12 with that link, a bt link becomes
    // command 13, and a link that holds content ids becomes command 12 without a link. The
    // remaining records give an error: a type that cannot be recreated, two empty origins and an
    // id the list does not hold.
    const std::vector<Case> cases = {
        {"http task", 1900, 0, 12, "http://files.example.invalid/plain.mp4", 0, "plain.mp4"},
        {"ed2k task", 1901, 0, 12, ed2k, 3, "old.avi"},
        {"BitTorrent task", 1902, 0, 13, "", 0, "seeded"},
        {"task by content id", 1903, 0, 12, "", 0, "by-cid.mkv"},
        {"task of kind 3", 1904, OSTREL_ERR_NOT_BT_TASK, 0, "", 0, ""},
        {"task without a link", 1905, OSTREL_ERR_BAD_LINK, 0, "", 0, ""},
        {"BitTorrent task without a link", 1906, OSTREL_ERR_BAD_LINK, 0, "", 0, ""},
        {"task not in the list", 5555, OSTREL_ERR_INVALID_TASK_ID, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = seen.count(seen.creates);
        const size_t sent = fake.requests().size();
        ASSERT_EQ(c.rc, ozr_ostrel_restart_task(c.task_id, this, on_create, &action));
        if (c.rc != 0) {
            // Leaves time for a command or a callback that should not come, before both counts are
            // compared.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(sent, fake.requests().size());
            EXPECT_EQ(before, seen.count(seen.creates));
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return seen.count(seen.creates) == before + 1; }));
        const OZR_OSTREL_CREATE_RESULT r = seen.last(seen.creates);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(action, r.action_id);
        EXPECT_EQ(this, r.user_data);
        const json q = fake.requests().back();
        ASSERT_EQ(c.cmd, q.value("cmd", 0));
        EXPECT_EQ(1, q["commit_flag"]);
        EXPECT_EQ(c.name, q["name"].get<std::string>());
        if (c.cmd == 13) {
            EXPECT_EQ("link", q["form"]);
            EXPECT_EQ(bt_hex, q["info_hash"].get<std::string>());
            expect_default_selection(q);
        } else if (!c.link.empty()) {
            EXPECT_EQ(c.link, q["link"].get<std::string>());
            EXPECT_EQ(c.kind, q["link_kind"]);
            EXPECT_EQ("", q["cid"].get<std::string>());
        } else {
            // by content id: the address of the public download network, with
            // the ids and the size of the task's own link
            ASSERT_TRUE(q["address"].is_object()) << q.dump();
            // The ids and the size are checked twice, inside the address that was sent and in the
            // command's own fields, and the two places have to agree.
            EXPECT_EQ(gcid, q["address"]["gcid"].get<std::string>());
            EXPECT_EQ(cid, q["address"]["cid"].get<std::string>());
            EXPECT_EQ(123456u, q["address"]["size"].get<uint64_t>());
            EXPECT_EQ("by-cid.mkv", q["address"]["name"].get<std::string>());
            EXPECT_TRUE(q["address"]["check_ok"].get<bool>());
            EXPECT_EQ(cid, q["cid"].get<std::string>());
            EXPECT_EQ(gcid, q["gcid"].get<std::string>());
            EXPECT_EQ(123456u, q["size"].get<uint64_t>());
        }
    }
    // Task 1900 was restarted successfully above, so in the next two calls the missing callback or
    // the missing place for the action id is the sole reason for the refusal.
    EXPECT_EQ(1624, ozr_ostrel_restart_task(0, this, on_create, &action));
    EXPECT_EQ(1624, ozr_ostrel_restart_task(1900, this, nullptr, &action));
    EXPECT_EQ(1624, ozr_ostrel_restart_task(1900, this, on_create, nullptr));
}

// ---------------------------------------------------------------- reply files

std::string reply_folder(const std::string& data) { return data + "/ostrel_list_xml_file"; }

// Lists hidden names too, so a leftover temporary file cannot be missed. A folder that does not
// exist gives no output and so counts as empty.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> out;
    const std::string listing = test_util::capture("ls -A " + folder + " 2>/dev/null");
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        out.push_back(listing.substr(at, end - at));
        // A last line without a newline ends the loop by moving to the end of the text; adding 1
        // to npos would wrap round to 0 and start again.
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return out;
}

// Plays the HTTP client's part without a network: it hands the events of one reply to the client's
// handlers and looks at the disk after each. A reply grows in a ".tmp" file and gets its final
// name only at the end, so a file with the final name is a whole reply.
TEST_F(OstrelClient, ReplyFilesAreWrittenAsideAndKeptOnlyWhole) {
    start(1, false);
    struct Case {
        const char* what;
        bool get;
        uint64_t announced;  // the head's body length (0: none)
        uint32_t sent;       // bytes of body that came
        int32_t end;         // the HTTP client's end code
        bool kept;           // a reply file is there after the end
        int32_t result;      // the request's result
    };
    // Completeness is judged by the announced length, not by the end code alone: 20000 of 40000
    // bytes are discarded even when the transfer ended with 0. The POST request then still has
    // result 0, while the GET reports a short reply. When no length was announced, a clean end is
    // enough for the file to be kept.
    const std::vector<Case> cases = {
        {"whole reply", false, 40000, 40000, 0, true, 0},
        {"whole reply without a length", true, 0, 20000, 0, true, 0},
        {"short reply", false, 900, 900, 0, true, 0},
        {"cut, the connection failed", false, 40000, 20000, 250, false, 250},
        {"cut, ended without error", false, 40000, 20000, 0, false, 0},
        {"cut GET", true, 40000, 20000, 0, false, OSTREL_ERR_SHORT_REPLY},
        {"refused before any byte", false, 0, 0, HTTP_ERR_OFF_HOST_REDIRECT, false, HTTP_ERR_OFF_HOST_REDIRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, ozr_run_sync([&]() -> int32_t {
                      // The manager's thread is held here, so the pick-up cannot take the request.
                      OSTREL_REQUEST* r = ostrel_request_alloc(c.get ? OSTREL_REQ_PAGE_DETECT : OSTREL_REQ_TASK_LIST);
                      EXPECT_NE(nullptr, r);
                      if (r == nullptr) return -1;
                      EXPECT_EQ(0, ostrel_pending_add(r));
                      // Copied into strings of their own, because the paths are still checked
                      // after the request has been handed to ostrel_request_done.
                      const std::string path = r->reply_path;
                      const std::string partial = path + ".tmp";
                      // The event is taken by value, so the request can be added to it without
                      // changing the caller's. That pointer is how a handler finds the request an
                      // event belongs to.
                      auto deliver = [&](OZ_HTTP_EVENT ev) {
                          ev.user_data = r;
                          return c.get ? ostrel_http_get_event(&ev) : ostrel_http_post_event(&ev);
                      };
                      OZ_HTTP_REPLY_HEADER head{};
                      head.status = 200;
                      head.length = c.announced;
                      OZ_HTTP_EVENT ev{};
                      ev.kind = OZ_HTTP_EVENT_HEAD;
                      ev.reply_header = &head;
                      EXPECT_EQ(0, deliver(ev));
                      std::string body;
                      // A running alphabet. Since 7000 is not a multiple of 26, neighbouring
                      // pieces start with different letters, and a lost or swapped piece shows in
                      // the final comparison.
                      for (uint32_t i = 0; i < c.sent; ++i) body += static_cast<char>('a' + i % 26);
                      uint32_t done = 0;
                      // The limit of 100 pieces ends the loop if the handler should offer no room.
                      // With the full 7000 bytes each time, 20000 arrive as 7000, 7000 and 6000.
                      // With nothing to send the loop is skipped and no file is expected.
                      for (int piece = 0; done < c.sent && piece < 100; ++piece) {
                          char* buf = nullptr;
                          uint32_t len = 7000;
                          OZ_HTTP_EVENT want{};
                          want.kind = OZ_HTTP_EVENT_BUFFER_WANTED;
                          want.buffer_out = &buf;
                          want.buffer_len = &len;
                          EXPECT_EQ(0, deliver(want));
                          // The handler may have lowered the length, so the piece is the smallest
                          // of the offered room, the 7000 asked for and what is left.
                          const uint32_t n = std::min({len, 7000u, c.sent - done});
                          std::memcpy(buf, body.data() + done, n);
                          OZ_HTTP_EVENT data{};
                          data.kind = OZ_HTTP_EVENT_DATA;
                          data.buffer = buf;
                          data.data_len = n;
                          EXPECT_EQ(0, deliver(data));
                          done += n;
                          // while the reply comes, only the ".tmp" file is there
                          EXPECT_FALSE(test_util::file_exists(path));
                          struct stat st {};
                          // lstat looks at the name itself and would not follow a link, so the
                          // permissions are those of the entry in the folder.
                          EXPECT_EQ(0, ::lstat(partial.c_str(), &st));
                          EXPECT_EQ(0600u, st.st_mode & 0777);
                      }
                      OZ_HTTP_EVENT end{};
                      end.kind = OZ_HTTP_EVENT_FINISHED;
                      end.result = c.end;
                      EXPECT_EQ(0, deliver(end));
                      // Whatever the outcome, the temporary name is gone after the end: the file
                      // was renamed or removed.
                      EXPECT_FALSE(test_util::file_exists(partial));
                      EXPECT_EQ(c.kept, test_util::file_exists(path));
                      if (c.kept) {
                          struct stat st {};
                          EXPECT_EQ(0, ::lstat(path.c_str(), &st));
                          EXPECT_TRUE(S_ISREG(st.st_mode));
                          EXPECT_EQ(0600u, st.st_mode & 0777);
                          EXPECT_EQ(body, test_util::read_text(path));
                      }
                      EXPECT_EQ(c.result, r->result);
                      EXPECT_EQ(c.sent, r->received);
                      // The request leaves the pending list before it is finished with. Finishing
                      // it also removes the kept reply file, since the file is needed only until
                      // the reply has been read.
                      EXPECT_EQ(0, ostrel_pending_remove(r));
                      ostrel_request_done(r);
                      EXPECT_FALSE(test_util::file_exists(path));
                      return 0;
                  }));
    }
    EXPECT_TRUE(folder_entries(reply_folder(data)).empty());
}

// The same rule as above, over the network: a reply that breaks off must neither change the list
// nor leave a file behind.
TEST_F(OstrelClient, CutRepliesFailAndLeaveNoReplyFile) {
    FakeServer fake(tmp.path(), users(250));
    start(fake.port());
    login();
    refresh(2);
    ASSERT_EQ(0, seen.last(seen.lists).result);
    const std::vector<uint64_t> ids = task_ids();
    struct Case {
        const char* what;
        const char* cmd;
    };
    const std::vector<Case> cases = {{"task list", "35"}, {"delete", "10"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = users(250);
        config["commands"] = {{c.cmd, {{"action", "cut"}}}};
        fake.set(config);
        if (std::string(c.cmd) == "35") {
            // One callback is enough, because the first page is already cut and no follow-up pages
            // are asked for.
            refresh(1);
            EXPECT_NE(0, seen.last(seen.lists).result);
        } else {
            const size_t before = seen.count(seen.actions);
            uint32_t action = 0;
            ASSERT_EQ(0, ozr_ostrel_delete_tasks(1002, this, on_action, &action));
            ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == before + 1; }));
            EXPECT_NE(0, seen.last(seen.actions).result);
        }
        EXPECT_EQ(ids, task_ids());  // nothing of a cut reply reached the store
        // The callback may come before the request has cleaned up its file, so the folder is given
        // up to 2 s to become empty.
        ASSERT_TRUE(wait_for([&] { return folder_entries(reply_folder(data)).empty(); }, 2000ms))
            << folder_entries(reply_folder(data)).front();
    }
}

// Hands finished requests straight to the reply handlers, with a reply file that does not match
// the number of bytes received. Then a real refresh meets the same condition.
TEST_F(OstrelClient, ReplyFileThatIsMissingOrShortGivesItsStatus) {
    FakeServer fake(tmp.path(), users(3));
    start(fake.port());
    login();
    refresh(1);
    ASSERT_EQ(expected_ids(3), task_ids());
    // A long reply comes back from its reply file; handed to the handler
    // without one, or with a file shorter than what came.
    struct Case {
        const char* what;
        int file_bytes;  // -1: no file
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"missing", -1, OSTREL_ERR_REPLY_FILE_MISSING},
        {"short", 100, OSTREL_ERR_REPLY_FILE_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t lists = seen.count(seen.lists);
        const size_t overdues = seen.count(seen.overdues);
        ASSERT_EQ(0, ozr_run_sync([&]() -> int32_t {
                      // Two handlers read reply files, one for the task list and one for the other
                      // commands, and both must report the same status.
                      for (uint32_t type : {OSTREL_REQ_TASK_LIST, OSTREL_REQ_EXPIRED_LIST}) {
                          OSTREL_REQUEST* r = ostrel_request_alloc(type);
                          if (r == nullptr) return -1;
                          if (c.file_bytes >= 0) test_util::write_file(r->reply_path, std::string(c.file_bytes, 'x'));
                          r->state = OSTREL_REQ_DONE;
                          r->http_status = 200;
                          r->http_id = 321;
                          // A long reply, so the handler has to go to the file: a missing one and
                          // one of 100 bytes cannot supply these 20000 bytes.
                          r->received = 20000;
                          r->cmd.kind = 1;
                          r->cmd.user_data = this;
                          // Both callbacks are filled in for both types, which keeps the set-up
                          // common: the list handler reports through the list parameters, the
                          // other through this field.
                          r->cmd.callback = reinterpret_cast<void*>(&on_overdue);
                          r->cmd.list = OZR_OSTREL_LIST_PARAM{0, 0, 0, 100, this, on_list};
                          if (type == OSTREL_REQ_TASK_LIST) {
                              ostrel_on_task_list_reply(r);
                          } else {
                              ostrel_on_command_reply(r);
                          }
                      }
                      return 0;
                  }));
        // No waiting is needed, because the handlers ran inside the synchronous call and had
        // called back before it returned.
        ASSERT_EQ(lists + 1, seen.count(seen.lists));
        EXPECT_EQ(c.result, seen.last(seen.lists).result);
        ASSERT_EQ(overdues + 1, seen.count(seen.overdues));
        EXPECT_EQ(c.result, seen.last(seen.overdues).result);
        EXPECT_EQ(expected_ids(3), task_ids());
    }
    // Over the network: a reply file that cannot be made (the folder is gone
    // and a file of its name is in its place) loses a long reply, while a
    // short one still reads from the receive buffer.
    const std::string folder = reply_folder(data);
    // A plain file in place of the folder keeps reply files from being created below it, whatever
    // the user's rights are.
    ASSERT_EQ(0, test_util::run_status("rm -rf " + folder));
    ASSERT_TRUE(test_util::write_file(folder, "not a folder"));
    // With 150 tasks the first page holds 100, which makes its reply a long one.
    fake.set(users(150));
    refresh(1);
    EXPECT_EQ(OSTREL_ERR_REPLY_FILE_MISSING, seen.last(seen.lists).result);
    login();
}

// ---------------------------------------------------------------- hosts

TEST_F(OstrelClient, CommandsAreNotRedirectedOffTheirHost) {
    FakeServer fake(tmp.path(), users(3));
    ASSERT_NE(0, fake.port());
    test_util::TempDir other_dir{"ostrel_other_host"};
    // another port of the same host, and another host on the same port
    ostreltest::FakeHttp other_port(other_dir.path(), "a", "127.0.0.1", 0);
    ostreltest::FakeHttp other_host(other_dir.path(), "b", "127.0.0.2", fake.port());
    ASSERT_NE(0, other_port.port());
    ASSERT_EQ(fake.port(), other_host.port());
    start(fake.port());
    login();
    refresh(1);
    struct Case {
        const char* what;
        const char* cmd;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"task list to another port", "35", "http://127.0.0.1:" + std::to_string(other_port.port()) + "/"},
        {"task list to another host", "35", "http://127.0.0.2:" + std::to_string(fake.port()) + "/"},
        {"delete to another host", "10", "http://127.0.0.2:" + std::to_string(fake.port()) + "/x"},
        {"take-off flux to another port", "9", "http://127.0.0.1:" + std::to_string(other_port.port()) + "/cdn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = users(3);
        config["commands"] = {{c.cmd, {{"action", "redirect"}, {"location", c.location}}}};
        fake.set(config);
        const std::string cmd = c.cmd;
        uint32_t action = 0;
        int32_t result = 0;
        if (cmd == "35") {
            refresh(1);
            result = seen.last(seen.lists).result;
        } else if (cmd == "10") {
            const size_t before = seen.count(seen.actions);
            ASSERT_EQ(0, ozr_ostrel_delete_tasks(1002, this, on_action, &action));
            ASSERT_TRUE(wait_for([&] { return seen.count(seen.actions) == before + 1; }));
            result = seen.last(seen.actions).result;
        } else {
            const size_t before = seen.count(seen.fluxes);
            ASSERT_EQ(0, ozr_ostrel_take_off_flux(1003, 0, this, on_flux, &action));
            ASSERT_TRUE(wait_for([&] { return seen.count(seen.fluxes) == before + 1; }));
            result = seen.last(seen.fluxes).result;
        }
        // The list, delete and flux commands take different paths to their callbacks, yet must end
        // with the same code.
        EXPECT_EQ(HTTP_ERR_OFF_HOST_REDIRECT, result);
        EXPECT_EQ(expected_ids(3), task_ids());
    }
    // Leaves time for a connection made after the callback, so that the two empty logs mean
    // something.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0u, other_port.requests().size());
    EXPECT_EQ(0u, other_host.requests().size());
}

// ---------------------------------------------------------------- pages twice or never

TEST_F(OstrelClient, PageThatArrivesTwiceGivesOneList) {
    // The follow-up pages (100 and 200) are slow, so that copies of them
    // reach the handler first: page 200 twice, then page 100; the real pages
    // come after the list is complete.
    json config = users(300);
    config["page_delay_ms"] = {{"100", 1500}, {"200", 1500}};
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    login();
    // Fetched before the refresh starts: running the script takes time, and the copies have to be
    // delivered within the 1.5 s in which the real pages are held back.
    const std::string page100 = fake.page(kUser, 100, 100, tmp.path() + "/page100");
    const std::string page200 = fake.page(kUser, 200, 100, tmp.path() + "/page200");
    ASSERT_GT(page100.size(), OSTREL_BUFFER_SIZE);  // read back from its reply file
    refresh(1);
    ASSERT_EQ(1u, seen.count(seen.lists));
    ASSERT_EQ(0, seen.lists[0].result);
    EXPECT_EQ(300u, seen.lists[0].total_tasks);
    // Builds a request as it looks after a follow-up page has come in and passes it to the handler
    // on the manager's thread.
    auto deliver = [&](uint32_t offset, const std::string& bytes) {
        return ozr_run_sync([&]() -> int32_t {
            OSTREL_CLIENT* c = ostrel_client();
            OSTREL_REQUEST* r = ostrel_request_alloc(OSTREL_REQ_TASK_LIST);
            if (c == nullptr || r == nullptr) return -1;
            test_util::write_file(r->reply_path, bytes);
            r->received = static_cast<uint32_t>(bytes.size());
            // A short reply is read from the receive buffer and a long one from the file, so the
            // bytes are put where the handler will look for that size.
            if (bytes.size() < OSTREL_BUFFER_SIZE) std::memcpy(r->recv_buf, bytes.data(), bytes.size());
            r->state = OSTREL_REQ_DONE;
            r->http_status = 200;
            r->http_id = 5000 + offset;
            r->retry = 1;
            r->cmd.list = OZR_OSTREL_LIST_PARAM{0, 0, offset, 100, this, on_list};
            r->cmd.user_data = this;
            // Ties the copy to the refresh now running; the value is read from the client on its
            // own thread, so it is current when the handler sees it.
            r->cmd.generation = c->refresh_generation;
            ostrel_on_task_list_reply(r);
            return 0;
        });
    };
    ASSERT_EQ(0, deliver(200, page200));
    ASSERT_EQ(0, deliver(200, page200));  // held already: dropped
    // Page 200 cannot be added while page 100 is missing, so the only callback so far is that of
    // the first page.
    EXPECT_EQ(1u, seen.count(seen.lists));
    ASSERT_EQ(0, deliver(100, page100));  // takes the held page with it
    ASSERT_EQ(2u, seen.count(seen.lists));
    const OZR_OSTREL_LIST_RESULT done = seen.last(seen.lists);
    EXPECT_EQ(0, done.result);
    EXPECT_EQ(300u, done.total_tasks);
    EXPECT_EQ(300u, done.tasks_received);
    EXPECT_EQ(expected_ids(300), task_ids());
    ASSERT_EQ(0, deliver(100, page100));  // read already: dropped
    // the real pages come later and change nothing
    ASSERT_TRUE(wait_for(
        [&] {
            int pages = 0;
            // Counts the follow-up commands the server has logged. Testing the command number
            // first again avoids reading an offset that is not there.
            for (const json& q : fake.requests()) pages += q["cmd"] == 35 && q["offset"] != 0 ? 1 : 0;
            return pages == 2;
        },
        5000ms));
    // Longer than the 1.5 s delay counted from the moment the server logged the commands, so the
    // real pages have been answered by now.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(2u, seen.count(seen.lists));
    EXPECT_EQ(expected_ids(300), task_ids());
    struct stat st {};
    ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
    // Exactly 300 entries: the duplicates and the late originals were not appended to the file
    // either.
    EXPECT_EQ(OSTREL_CACHE_HEAD_SIZE + 300ull * OSTREL_CACHE_ENTRY_SIZE, static_cast<uint64_t>(st.st_size));
    // and the next refresh runs as usual
    fake.set(users(300));
    refresh(2);
    EXPECT_EQ(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(300), task_ids());
}

// The page is asked twice (its first try ends with -1), each try waiting at
// most 10 s for a reply head; the whole refresh ends well within 30 s.
TEST_F(OstrelClientE2E, PageThatNeverAnswersEndsTheRefreshInTime) {
    json config = users(250);
    config["hold_offsets"] = {200};
    FakeServer fake(tmp.path(), config);
    start(fake.port());
    login();
    const auto started = std::chrono::steady_clock::now();
    // Returns after the first page, which is answered normally; the second callback is awaited
    // separately with a longer limit.
    refresh(1);
    ASSERT_EQ(0, seen.lists[0].result);
    ASSERT_TRUE(wait_for([&] { return seen.count(seen.lists) == 2; }, 28000ms));
    const auto took = std::chrono::steady_clock::now() - started;
    // Two tries of at most 10 s make about 20 s, which leaves 5 s for the rest. The wait above
    // allows 28 s, so a slow end is reported by this check as a duration and not as a missing
    // callback.
    EXPECT_LT(took, 25000ms);
    EXPECT_NE(0, seen.last(seen.lists).result);
    EXPECT_FALSE(test_util::file_exists(cache_path()));
    int page200 = 0;
    for (const json& q : fake.requests()) page200 += q["cmd"] == 35 && q["offset"] == 200 ? 1 : 0;
    EXPECT_EQ(2, page200);
    // the refresh is over: the next one completes
    fake.set(users(250));
    refresh(2);
    EXPECT_EQ(0, seen.last(seen.lists).result);
    EXPECT_EQ(expected_ids(250), task_ids());
}

}  // namespace
