// The tracker client: its announce text, the reading of replies (peer lists
// bounded, malformed ones refused), its one-at-a-time queue, and an announce
// to opentracker on 127.0.0.1 that lists an aria2c seeder's port.
#include "engine/p2p/bt_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_pipe.h"
#include "engine/p2p/bt_tracker_test_hooks.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/socket_test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

// What the tracker client reported (engine thread), for the test thread.
struct Seen {
    // Guards both vectors: the callbacks fill them on the engine thread while the test thread
    // waits on and reads them.
    std::mutex mutex;
    std::condition_variable cv;
    // Each entry is the task followed by its peer: the address in network order, the port in host
    // order.
    std::vector<std::pair<void*, std::pair<uint32_t, uint16_t>>> peers;
    std::vector<std::pair<void*, int32_t>> results;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        peers.clear();
        results.clear();
    }
    // Waits until n results have gathered since the last clear(), not for n new ones: after
    // wait_results(1), wait_results(2) waits for one more. False means that the limit passed
    // first.
    bool wait_results(size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return results.size() >= n; });
    }
};
// Global because the callbacks are plain functions that receive no pointer to the fixture. It
// outlives each test, so SetUp empties it.
Seen g_seen;

// Wakes nobody: waiters look at the results alone, and the tests read the peers after the
// announce's result has come in.
void on_peer(void* task, uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.peers.push_back({task, {ip, port}});
}

void on_result(void* task, int32_t code) {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.results.push_back({task, code});
    g_seen.cv.notify_all();
}

// A bencoded string, its length in bytes first: text("abc") gives "3:abc".
std::string text(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string compact(uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t p[6] = {
            10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x1A, static_cast<uint8_t>(0xE1 + i % 8)};
        out.append(reinterpret_cast<const char*>(p), 6);
    }
    return out;
}

// Runs the tracker client on a live engine thread. The modules beneath it come up in before_start
// and go down in reverse order in after_stop, while the client itself is started and stopped on
// the engine thread around each test. What it reports lands in g_seen.
class BtTracker : public enginetest::EngineTest {
  protected:
    BtTracker() {
        engine_init_ = [](void*) { return socket_module_init(); };
        // A request cut off by the tracker's time limit may still have its
        // receive's cancellation on the way: the stop waits for it, as the
        // engine's own stop does.
        engine_uninit_ = [](void*) {
            // Has to come before the socket module goes down, as a cancellation still on its way
            // belongs to a socket operation.
            asyn_drain(5000);
            return socket_module_uninit();
        };
    }
    void before_start() override {
        kerneltest::start_file_modules();
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        ASSERT_EQ(0, http_pipe_module_init());
    }
    // The base SetUp goes first because on_engine needs the engine thread running. g_seen is
    // emptied before the peer callback is set, so nothing from an earlier test is counted.
    void SetUp() override {
        enginetest::EngineTest::SetUp();
        g_seen.clear();
        on_engine([] {
            ASSERT_EQ(0, bt_tracker_init());
            bt_tracker_set_peer_callback(on_peer);
        });
    }
    // The client is stopped while the engine still runs, and its callback is taken away after
    // that. Once the base TearDown has run there is no engine thread left to do this on.
    void TearDown() override {
        on_engine([] {
            bt_tracker_uninit();
            bt_tracker_set_peer_callback(nullptr);
        });
        enginetest::EngineTest::TearDown();
    }
    // The reverse of before_start: a module goes down before the ones started ahead of it.
    void after_stop() override {
        http_pipe_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }

    // Reads reply as one delivered buffer; the status and the peers.
    uint32_t parse(const std::string& reply, std::vector<std::pair<uint32_t, uint16_t>>* peers) {
        // A new zeroed request for each reply, so a status left by the previous one can't pass for
        // this one's.
        BT_TRACKER_REQ req{};
        std::strcpy(req.announce_url, "http://127.0.0.1:1/announce");
        std::vector<char> buffer(reply.begin(), reply.end());
        // The call below states a capacity of 16384 bytes, so the buffer must really have them.
        // The max keeps a longer reply whole, where a plain resize would cut it. The reply's own
        // length is passed separately, so the zero padding is not part of the text.
        buffer.resize(std::max<size_t>(reply.size(), 16384));
        g_seen.clear();
        on_engine([&] { bt_tracker_parse_reply(&req, buffer.data(), static_cast<uint32_t>(reply.size()), 16384); });
        peers->clear();
        // on_engine returns after the lambda has run, so the peers of this reply are all in g_seen
        // by now. The task is dropped: callers compare addresses and ports.
        for (const auto& p : g_seen.peers) peers->push_back(p.second);
        return req.status;
    }
};

// Real time (ticks of a second) and real processes: a suite of its own.
class BtTrackerE2E : public BtTracker {};

// Status and peer count are checked together because neither tells the whole: a reply can be
// parsed and still give no peers, which differs from a failed one.
TEST_F(BtTracker, RepliesAreReadWithinBounds) {
    struct Case {
        const char* what;
        std::string reply;
        uint32_t status;
        size_t peers;
    };
    const std::string dict_list =
        "d5:peersl"
        "d2:ip8:10.0.0.14:porti6881ee"  // a peer
        "d2:ip9:not an ip4:porti6881ee"
        "d2:ip8:10.0.0.24:porti70000ee"  // no port
        "d4:porti1ee"                    // no address
        "i5e"                            // not a dictionary
        "d2:ipi7e4:porti1ee"             // address not a text
        "d2:ip8:10.0.0.34:porti80ee"
        "ee";
    const std::string nul_ip = std::string("d5:peersld2:ip9:10.0.0.1") + '\0' + "4:porti1eeee";
    // In the compact form the whole text stands or falls together: 13 bytes are two peers and one
    // byte over, and neither peer is reported. A failure reason wins even with a good peer beside
    // it. "Cut short" promises 12 bytes and brings 3. Five peers above the bound are left out
    // while the reply still counts as parsed.
    const Case cases[] = {
        {"compact, two peers", "d8:intervali1800e5:peers" + text(compact(2)) + "e", BT_TRACKER_PARSED, 2},
        {"compact of 13 bytes", "d5:peers" + text(compact(2) + "x") + "e", BT_TRACKER_FAILED, 0},
        {"failure reason", "d14:failure reason6:denied5:peers" + text(compact(1)) + "e", BT_TRACKER_FAILED, 0},
        {"no peers key", "d8:intervali1800ee", BT_TRACKER_FAILED, 0},
        {"peers of another type", "d5:peersi3ee", BT_TRACKER_PARSED, 0},
        {"dictionary list", dict_list, BT_TRACKER_PARSED, 2},
        {"address with a NUL", nul_ip, BT_TRACKER_PARSED, 0},
        {"not a dictionary", "l5:peerse", BT_TRACKER_FAILED, 0},
        {"cut short", "d5:peers12:abc", BT_TRACKER_FAILED, 0},
        {"length past the reply", "d5:peers999:abcdefe", BT_TRACKER_FAILED, 0},
        {"not bencode", "<html>busy</html>", BT_TRACKER_FAILED, 0},
        {"more peers than the bound", "d5:peers" + text(compact(BT_TRACKER_MAX_PEERS + 5)) + "e", BT_TRACKER_PARSED,
         BT_TRACKER_MAX_PEERS},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, uint16_t>> peers;
        EXPECT_EQ(c.status, parse(c.reply, &peers)) << c.what;
        EXPECT_EQ(c.peers, peers.size()) << c.what;
    }
    // Addresses and ports as they are given: network order, host order.
    std::vector<std::pair<uint32_t, uint16_t>> peers;
    ASSERT_EQ(BT_TRACKER_PARSED, parse(dict_list, &peers));
    ASSERT_EQ(2u, peers.size());
    EXPECT_EQ(inet_addr("10.0.0.1"), peers[0].first);
    EXPECT_EQ(6881, peers[0].second);
    EXPECT_EQ(inet_addr("10.0.0.3"), peers[1].first);
    EXPECT_EQ(80, peers[1].second);
    // The port bytes 0x1A 0xE1 must come out as 0x1AE1, which is 6881; swapped they would give
    // 0xE11A.
    ASSERT_EQ(BT_TRACKER_PARSED, parse("d5:peers" + text(compact(1)) + "e", &peers));
    EXPECT_EQ(inet_addr("10.0.0.0"), peers[0].first);
    EXPECT_EQ(0x1AE1, peers[0].second);
}

TEST_F(BtTracker, AnnounceText) {
    BT_TRACKER_REQ req{};
    // Gives 0, 13, 26, 39 and so on up to 247, so each value fits a byte. The first four are the
    // %00%0D%1A%27 looked for below, which also fixes upper-case hex digits and an escaped zero
    // byte.
    for (int i = 0; i < 20; ++i) req.info_hash[i] = static_cast<uint8_t>(i * 13);
    char out[BT_TRACKER_MAX_ANNOUNCE + 1];
    uint32_t len = 0;
    std::strcpy(req.announce_url, "http://tracker.invalid:6969/announce");
    on_engine([&] { ASSERT_EQ(0, bt_tracker_build_announce(&req, out, sizeof out, &len)); });
    // Built from the reported length, so a wrong len shows up in the searches below.
    const std::string a(out, len);
    // Finding the text at position 0 means that the announce begins with it. The request line
    // holds the path, without scheme, host or port.
    EXPECT_EQ(0u, a.find("GET /announce?info_hash=%00%0D%1A%27"));
    char id[20];
    ASSERT_EQ(0, bt_get_peer_id(id, 20));
    // An escaped byte takes up to three characters, so 20 bytes need at most 60, and one more for
    // a terminator. escaped_len goes in as the room and comes back as the length used.
    char escaped[61] = {};
    int32_t escaped_len = 60;
    ASSERT_EQ(0, bt_url_escape(reinterpret_cast<const uint8_t*>(id), 20, escaped, &escaped_len));
    // The expected id is asked for again here, so bt_get_peer_id has to give the same id on each
    // call within a run.
    EXPECT_NE(std::string::npos, a.find("&peer_id=" + std::string(escaped, escaped_len) + "&ip="));
    for (const char* part : {"&uploaded=0&downloaded=0&left=289742100&numwant=200&key=", "&compact=1&event=started",
                             " HTTP/1.0\r\nHost: tracker.invalid\r\nUser-Agent: Bittorrent\r\n",
                             "Accept-Encoding: gzip\r\nConnection: closed\r\n\r\n"}) {
        EXPECT_NE(std::string::npos, a.find(part)) << part;
    }
    // A URL with a query of its own keeps it.
    std::strcpy(req.announce_url, "http://tracker.invalid/announce.php?passkey=abc");
    on_engine([&] { ASSERT_EQ(0, bt_tracker_build_announce(&req, out, sizeof out, &len)); });
    // As the URL already has its "?", info_hash is joined with "&".
    EXPECT_EQ(0u, std::string(out, len).find("GET /announce.php?passkey=abc&info_hash="));
    // A text above 1024 bytes is refused.
    const std::string long_url = "http://tracker.invalid/" + std::string(700, 'p');
    std::strcpy(req.announce_url, long_url.c_str());
    on_engine([&] { EXPECT_EQ(-1, bt_tracker_build_announce(&req, out, sizeof out, &len)); });
}

TEST_F(BtTracker, QueueRunsOneAtATime) {
    const uint8_t hash[20] = {};
    // Tasks are told apart by address: the test uses these two variables as marks and never reads
    // their values.
    int task_a = 0, task_b = 0;
    const std::string url1024 = "http://127.0.0.1/" + std::string(1024 - 17, 'a');
    const std::string url1023 = url1024.substr(0, 1023);
    // No tracker listens on the closed port: each announce fails.
    const std::string url = "http://127.0.0.1:" + std::to_string(test_util::free_port()) + "/announce";
    on_engine([&] {
        // A query without a result handler is refused, as is one with too long a URL. Neither may
        // leave the timer running, which the check after them shows.
        EXPECT_EQ(-1, bt_tracker_query(&task_a, nullptr, url.c_str(), hash));
        EXPECT_EQ(-1, bt_tracker_query(&task_a, on_result, url1024.c_str(), hash));
        EXPECT_EQ(0, bt_tracker_timer_running());
        ASSERT_EQ(0, bt_tracker_query(&task_a, on_result, url.c_str(), hash));
        ASSERT_EQ(0, bt_tracker_query(&task_b, on_result, url.c_str(), hash));
        EXPECT_EQ(1, bt_tracker_timer_running());
        EXPECT_EQ(1, res_query_bt_tracker_is_querying(&task_a));
        EXPECT_EQ(nullptr, bt_tracker_current());  // the first starts on the next tick
    });
    // The first tick starts a's announce; cancelling it starts nothing by itself.
    ASSERT_TRUE(kerneltest::wait_engine([&] { return bt_tracker_current() != nullptr; }, 5s));
    on_engine([&] {
        EXPECT_EQ(&task_a, bt_tracker_current()->task);
        EXPECT_EQ(0, bt_tracker_cancel(&task_a));
        // The cancel takes effect within the call: a is gone at once, while b stays queued and the
        // timer keeps running to start it on a later tick.
        EXPECT_EQ(nullptr, bt_tracker_current());
        EXPECT_EQ(0, res_query_bt_tracker_is_querying(&task_a));
        EXPECT_EQ(1u, bt_tracker_queued());
        EXPECT_EQ(1, bt_tracker_timer_running());
    });
    // b's announce runs and fails on the closed port: its handler hears -1 once.
    ASSERT_TRUE(g_seen.wait_results(1));
    // Longer than one tick of a second, so a second report for b or a late one for the cancelled a
    // would arrive before the count is checked.
    std::this_thread::sleep_for(1500ms);
    {
        // The lock ends with this block, before the next on_engine: a callback waiting for it
        // would hold up the engine thread that on_engine waits for.
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        ASSERT_EQ(1u, g_seen.results.size());
        EXPECT_EQ(&task_b, g_seen.results[0].first);
        EXPECT_NE(0, g_seen.results[0].second);
    }
    on_engine([&] {
        EXPECT_EQ(0, res_query_bt_tracker_is_querying(&task_b));
        EXPECT_EQ(0, bt_tracker_timer_running());  // nothing left
        // A URL of 1023 characters is taken (it fails later, as its host has no tracker).
        EXPECT_EQ(0, bt_tracker_query(&task_a, on_result, url1023.c_str(), hash));
        // Query and cancel run in one engine call, so no tick comes between them. This covers
        // cancelling an entry that has not started, and the timer must stop once the queue is
        // empty.
        EXPECT_EQ(0, bt_tracker_cancel(&task_a));
        EXPECT_EQ(0, bt_tracker_timer_running());
    });
}

TEST_F(BtTrackerE2E, SilentTrackerEndsByTheTimeLimit) {
    // A listening socket that is never served: the announce goes out and
    // nothing comes back.
    uint16_t port = 0;
    // The system completes connections to a listening socket without an accept, so the announce
    // connects and then waits for a reply. A closed port would fail at once and never reach the
    // time limit.
    const int fd = socktest::listen_loopback(&port);
    ASSERT_GE(fd, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
    const uint8_t hash[20] = {};
    int task = 0, next = 0;
    on_engine([&] {
        // Two ticks of a second keep each announce well inside the 10 second waits below.
        bt_tracker_set_max_ticks(2);
        ASSERT_EQ(0, bt_tracker_query(&task, on_result, url.c_str(), hash));
        ASSERT_EQ(0, bt_tracker_query(&next, on_result, url.c_str(), hash));
    });
    // The first ends with -1, and the queue goes on with the next.
    ASSERT_TRUE(g_seen.wait_results(1, 10s));
    on_engine([&] {
        // Unlike after a cancel, the next announce must already be current soon after the first
        // one's handler was called.
        ASSERT_NE(nullptr, bt_tracker_current());
        EXPECT_EQ(&next, bt_tracker_current()->task);
    });
    // The socket stays open until both have ended. Closing it earlier would break the second
    // connection, and its -1 would no longer come from the time limit.
    ASSERT_TRUE(g_seen.wait_results(2, 10s));
    ::close(fd);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    // Compares the order too: results arrive in the order of the queue, one for each task.
    EXPECT_EQ((std::vector<std::pair<void*, int32_t>>{{&task, -1}, {&next, -1}}), g_seen.results);
}

// ---- against opentracker and aria2c ----

pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& cwd = "") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        FILE* f = std::fopen(log.c_str(), "w");
        if (f != nullptr) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        std::vector<char*> args;
        // The pointers lead into argv's strings, which live until execv replaces the process. The
        // null pointer after them marks the end of the list.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void reap(pid_t pid) {
    // A failed fork must not get through: kill with -1 signals every process it may reach, and
    // with 0 the caller's own group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // The wait collects the killed child, so no zombie remains and the process has ended when reap
    // returns.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(BtTrackerE2E, OpentrackerListsAnAria2Seeder) {
    const std::string dir = dir_.path();
    const std::string seed = dir + "/seed";
    std::filesystem::create_directories(seed);
    ASSERT_TRUE(test_util::write_file(seed + "/shared.bin", kerneltest::pattern(300000)));
    // The ports are chosen before anything starts, because the announce URL written into the
    // torrent names the tracker's port.
    const int tracker_port = test_util::free_port();
    const int seed_port = test_util::free_port();
    ASSERT_GT(tracker_port, 0);
    ASSERT_GT(seed_port, 0);
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    ASSERT_EQ(0, test_util::run_status("mktorrent -a '" + announce + "' -o '" + dir + "/shared.torrent' '" + seed +
                                       "/shared.bin' >/dev/null 2>&1"));
    // The hash comes from libtorrent, a reader independent of the engine, so a mistake in the
    // engine's own torrent code could not hide here.
    const std::string hash_hex = kerneltest::run_output(
        "/usr/bin/python3 -c 'import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())' '" + dir +
        "/shared.torrent'");
    // Twenty bytes as hex digits. An error text or an empty output stops the test here, before
    // stoul would throw on it.
    ASSERT_EQ(40u, hash_hex.size()) << hash_hex;
    uint8_t hash[20];
    // Two digits make one byte: "1a" becomes 26.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoul(hash_hex.substr(2 * i, 2), nullptr, 16));
    // Debian's opentracker serves only the hashes of its list. Run as root it
    // changes its root to its folder and becomes "nobody": the list is named
    // from the folder and readable by all.
    const std::string folder = dir + "/tracker";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test_util::write_file(folder + "/whitelist", hash_hex + "\n"));
    for (const std::string& p : {dir, folder, folder + "/whitelist"}) {
        // The bits are added, so the owner keeps its own. The folders need the execute bit as
        // well, as without it another user can't reach what lies inside them.
        std::filesystem::permissions(p,
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
    }
    const pid_t tracker = spawn({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker_port), "-P",
                                 std::to_string(tracker_port), "-d", folder, "-w", "whitelist"},
                                dir + "/opentracker.log", folder);
    // The payload already lies in the folder, so the integrity check finds it complete and aria2c
    // seeds it. With DHT, local discovery and peer exchange off, the tracker is the one place
    // where it makes itself known.
    const pid_t seeder = spawn({"/usr/bin/aria2c", "--dir=" + seed, "--check-integrity=true", "--seed-ratio=0.0",
                                "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                                "--enable-peer-exchange=false", "--listen-port=" + std::to_string(seed_port),
                                "--bt-tracker-interval=1", "--no-conf=true", "--quiet=true", dir + "/shared.torrent"},
                               dir + "/aria2.log");
    // The seeder announces itself; ask until the tracker lists its port.
    int task = 0;
    bool listed = false;
    // The seeder may register after the first queries, so an empty or incomplete list is no
    // failure until all 20 attempts are used.
    for (int attempt = 0; attempt < 20 && !listed; ++attempt) {
        // Makes results[0] and the peers below belong to this attempt.
        g_seen.clear();
        on_engine([&] { ASSERT_EQ(0, bt_tracker_query(&task, on_result, announce.c_str(), hash)); });
        ASSERT_TRUE(g_seen.wait_results(1, 20s)) << attempt;
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        EXPECT_EQ(0, g_seen.results[0].second) << test_util::read_text(dir + "/opentracker.log");
        for (const auto& p : g_seen.peers) {
            EXPECT_EQ(&task, p.first);
            // Another peer on this machine would have the same address, so the port must match
            // too. Once true, listed stays true for the rest of the list.
            listed = listed || (p.second.first == inet_addr("127.0.0.1") && p.second.second == seed_port);
        }
        if (!listed) std::this_thread::sleep_for(500ms);
    }
    // Both processes are ended before the final check, whatever its outcome.
    reap(seeder);
    reap(tracker);
    EXPECT_TRUE(listed) << test_util::read_text(dir + "/aria2.log");
}

}  // namespace
