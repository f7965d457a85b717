/*
 * Sends resource queries through the socket layer to a fake hub on the local machine and checks
 * the callbacks, the resource sinks and the hub's request log. A test sets the hub's behaviour
 * with config, then builds and sends a command on the engine thread through on. The reply reaches
 * a static function of Calls on that thread, which stores it as an Event under a mutex, while the
 * test thread blocks in wait. The Calls object travels as the command's user pointer, so it has to
 * outlive the command. Channel fields are touched on the engine thread only. HubTransportNoHub
 * runs the same fixture against a port where nothing listens.
 */
#include "engine/kernel/hub_query_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/kernel/hub_test_util.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket_test_util.h"
#include "platform/device_facts.h"

namespace {

using namespace hubtest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// One callback or sink call.
struct Event {
    std::string kind;  // shub, phub, tracker, bt, cdn, emule, server, peer
    int32_t result = 0;
    uint64_t size = 0;
    // The callback's numeric arguments, in the order its recorder lists them, which is not always
    // the parameter order. For shub that is not_found, b, a, d, c.
    std::vector<uint64_t> v;
    std::string text;
    Bytes cid, gcid, data;
};

// A null pointer gives an empty result whatever n is, so empty() on a recorded hash tells that the
// callback got null. A pointer that is not null must have n readable bytes behind it.
Bytes bytes_of(const uint8_t* p, size_t n) { return p == nullptr ? Bytes() : Bytes(p, p + n); }

// Collects the calls of one user (engine thread) for the test thread.
class Calls {
  public:
    // Runs on the engine thread while the test thread may sit in wait, hence the lock around the
    // push and the wake-up.
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Waits until an event of that kind arrived (n of them).
    bool wait(const std::string& kind, size_t n = 1, std::chrono::milliseconds timeout = 15000ms) {
        // The predicate is checked before the first sleep, so an event that came before the call
        // counts too. Returns false when the timeout passes with fewer than n events.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_locked(kind) >= n; });
    }
    // Returns copies, so a test can look at them after the lock is released while the engine
    // thread goes on adding events.
    std::vector<Event> of(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Counts events of every kind, sinks included, so a size of 0 shows that nothing at all was
    // reported to this user.
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

    // The recorders are static so that they fit plain function pointers; the user pointer leads
    // back to the Calls object. Here hash_len counts bytes, not hashes: 80 hex digits of block
    // hashes arrive as 40.
    static int32_t shub(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t* cid,
                        const uint8_t* gcid, uint32_t b, const uint8_t* hashes, uint32_t hash_len, uint32_t a,
                        uint8_t d, const char* ext, uint32_t c) {
        Event e{"shub",
                result,
                size,
                {not_found, b, a, d, c},
                ext != nullptr ? ext : "(null)",
                bytes_of(cid, 20),
                bytes_of(gcid, 20),
                bytes_of(hashes, hash_len)};
        static_cast<Calls*>(user)->add(e);
        return 0;
    }
    static int32_t phub(void* user, int32_t result, uint8_t result_byte, uint32_t interval) {
        static_cast<Calls*>(user)->add(Event{"phub", result, 0, {result_byte, interval}, "", {}, {}, {}});
        return 0;
    }
    static int32_t tracker(void* user, int32_t result, uint8_t result_byte, uint32_t interval, uint32_t e) {
        static_cast<Calls*>(user)->add(Event{"tracker", result, 0, {result_byte, interval, e}, "", {}, {}, {}});
        return 0;
    }
    // j is the byte length of hashes. It goes into v as the last value and also sets how much is
    // copied into data.
    static int32_t bt(void* user, int32_t result, uint8_t result_byte, uint32_t f, uint64_t size, const uint8_t* cid,
                      const uint8_t* gcid, uint32_t h, const uint8_t* hashes, uint32_t j, uint32_t g, uint32_t i) {
        static_cast<Calls*>(user)->add(Event{"bt",
                                             result,
                                             size,
                                             {result_byte, f, h, g, i, j},
                                             "",
                                             bytes_of(cid, 20),
                                             bytes_of(gcid, 20),
                                             bytes_of(hashes, j)});
        return 0;
    }
    // Unlike the hub callbacks above, this one takes the error first and the user second. It is
    // called once per address and once more with end set, so a test has to wait for entries plus
    // one.
    static int32_t cdn(int32_t error, void* user, uint32_t failure, uint32_t end, const char* address, uint16_t port) {
        static_cast<Calls*>(user)->add(
            Event{"cdn", error, 0, {failure, end, port}, address != nullptr ? address : "(null)", {}, {}, {}});
        return 0;
    }
    static int32_t emule(int32_t result, const char* packet, uint32_t len, void* user) {
        static_cast<Calls*>(user)->add(
            Event{"emule", result, 0, {len}, "", {}, {}, bytes_of(reinterpret_cast<const uint8_t*>(packet), len)});
        return 0;
    }
    // The measured strlen is stored beside the given url_len, so a test can see that the URL is
    // terminated exactly where its length says. Both strings must be non-null, since they are
    // joined into text; a resource without a referrer is expected to give an empty one.
    static int32_t server(void* user, const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                          uint32_t zero, uint8_t kind) {
        static_cast<Calls*>(user)->add(Event{"server",
                                             0,
                                             0,
                                             {url_len, referrer_len, zero, kind, strlen(url)},
                                             std::string(url) + "|" + referrer,
                                             {},
                                             {},
                                             {}});
        return 0;
    }
    // peer_id must be a terminated string, while gcid may be null and is then recorded as empty,
    // as happens for tracker peers.
    static int32_t peer(void* user, const char* peer_id, const uint8_t* gcid, uint64_t size, uint8_t cap, uint32_t ip,
                        uint16_t tcp, uint16_t udp, uint8_t peer_byte, uint32_t source_kind) {
        static_cast<Calls*>(user)->add(
            Event{"peer", 0, size, {cap, ip, tcp, udp, peer_byte, source_kind}, peer_id, {}, bytes_of(gcid, 20), {}});
        return 0;
    }

  private:
    // The caller must hold mutex_, which is not recursive. wait meets this because a condition
    // variable runs its predicate with the lock held.
    size_t count_locked(const std::string& kind) const {
        size_t n = 0;
        for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Each of these helpers sets the one member that fits its command, so the choice must match the
// command type given to res_query_send. The partner CDN channel takes cb_phub, because it is sent
// the phub command.
RES_QUERY_CALLBACK cb_shub() {
    RES_QUERY_CALLBACK c;
    c.shub = Calls::shub;
    return c;
}
RES_QUERY_CALLBACK cb_phub() {
    RES_QUERY_CALLBACK c;
    c.phub = Calls::phub;
    return c;
}
RES_QUERY_CALLBACK cb_tracker() {
    RES_QUERY_CALLBACK c;
    c.tracker = Calls::tracker;
    return c;
}
RES_QUERY_CALLBACK cb_bt() {
    RES_QUERY_CALLBACK c;
    c.bt_hub = Calls::bt;
    return c;
}
RES_QUERY_CALLBACK cb_cdn() {
    RES_QUERY_CALLBACK c;
    c.cdn = Calls::cdn;
    return c;
}
RES_QUERY_CALLBACK cb_emule() {
    RES_QUERY_CALLBACK c;
    c.emule_hub = Calls::emule;
    return c;
}

// Each name becomes part of two settings keys, for example res_query_setting.shub_addr and
// res_query_setting.shub_port.
const char* kHubNames[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};
// ch_[i] is the channel for kHubTypes[i]. The type is not an index: type 9 sits at index 5 and
// type 5 at index 6, so look channels up with channel().
const uint32_t kHubTypes[] = {0, 1, 2, 3, 4, 9, 5};

// A running engine with the socket layer, the hub table pointed at the fake
// hub (or at a port where nothing listens) and one channel per hub.
class HubTransport : public socktest::SocketEngineTest {
  protected:
    // Reads hub_, so the fake hub has to be running before this is called. All hubs share one
    // address and port.
    void preset() override {
        port_ = hub_ != nullptr ? hub_->port() : socktest::closed_port();
        for (const char* name : kHubNames) {
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), port_);
        }
        // With no retries a failure reaches the callback straight away instead of after a 5-second
        // pause. Tests about retrying raise the number with set_retries.
        settings_set_int("res_query_setting.cmd_retry_times", 0);
    }
    void SetUp() override {
        if (start_hub_) {
            // Has to come before the base class's SetUp, since the settings need the port the hub
            // listens on.
            hub_ = std::make_unique<FakeHub>();
            ASSERT_NE(0, hub_->port());
        }
        socktest::SocketEngineTest::SetUp();
        on([&] {
            // The settings are loaded into the hub table before a channel is set up or a command
            // is built, because the builders read that table.
            res_query_load_settings();
            res_query_set_res_sinks(Calls::server, Calls::peer);
            for (uint32_t i = 0; i < 7; ++i) res_query_channel_init(&ch_[i], kHubTypes[i]);
        });
    }
    void TearDown() override {
        // The order matters: the channels are closed first, then their running operations get up
        // to 2 seconds (200 rounds of 10 ms) to end, and only then are the sinks and the engine
        // taken away.
        on([&] {
            for (auto& c : ch_) res_query_channel_uninit(&c);
        });
        // Cancelled operations drop their commands when they end.
        for (int i = 0; i < 200 && busy(); ++i) std::this_thread::sleep_for(10ms);
        on([&] { res_query_set_res_sinks(nullptr, nullptr); });
        // The network type outlives a single test, and the carrier proxy dispatch test leaves it
        // on the proxy, so it is put back here.
        pw_set_network_type(PW_NET_TYPE_NONE);
        socktest::SocketEngineTest::TearDown();
    }

    // True while a channel has a current command or an open socket. A command that waits in the
    // queue behind the retry pause does not count. The fields are read on the engine thread
    // because that thread changes them.
    bool busy() {
        bool any = false;
        on([&] {
            for (auto& c : ch_) any = any || c.current != nullptr || c.sock >= 0;
        });
        return any;
    }

    // Callers pass lambdas that capture locals by reference and use the results on the next line,
    // so this must not return before fn has finished.
    void on(const std::function<void()>& fn) { socktest::on_engine(fn); }

    // Returns null for a type that is not in kHubTypes.
    RES_QUERY_CHANNEL* channel(uint32_t hub_type) {
        for (uint32_t i = 0; i < 7; ++i)
            if (kHubTypes[i] == hub_type) return &ch_[i];
        return nullptr;
    }

    // Needs a running fake hub, so tests built on HubTransportNoHub cannot call it.
    void config(const json& j) { hub_->set_config(j.dump()); }

    void set_retries(int32_t n) {
        on([&] {
            settings_set_int("res_query_setting.cmd_retry_times", n);
            // Changing the setting is not enough: the transport works with the loaded values, so
            // they are read again.
            res_query_load_settings();
        });
    }

    // Queues a shub query by URL for user; the builder's and send's result.
    int32_t send_shub(Calls* user, const std::string& url = "http://origin.invalid/file.bin") {
        // The value -100 stays if the lambda does not run, so a test that expects 0 fails then
        // too.
        int32_t ret = -100;
        on([&] {
            RES_QUERY_SHUB_REQ r{};
            r.url = url.data();
            r.url_len = static_cast<uint32_t>(url.size());
            r.second_url = url.data();
            r.second_url_len = static_cast<uint32_t>(url.size());
            r.wanted_res_num = 20;
            r.bonus_res_num = 20;
            char* buf = nullptr;
            uint32_t len = 0;
            ret = res_query_build_shub_query(res_query_get_hub_table(), &buf, &len, &r);
            // The built buffer goes straight to the channel and is not freed here. r.seq is handed
            // over as well, because a reply with another sequence number is refused.
            if (ret == 0)
                ret = res_query_send(channel(RES_QUERY_HUB_SHUB), RES_QUERY_CMD_SHUB_QUERY, buf, len, cb_shub(), user,
                                     r.seq, 0);
        });
        return ret;
    }
    int32_t send_bt(Calls* user) {
        int32_t ret = -100;
        on([&] {
            RES_QUERY_BT_HUB_REQ r{};
            std::memset(r.info_hash, 0x70, 20);
            r.file_index = 2;
            char* buf = nullptr;
            uint32_t len = 0;
            ret = res_query_build_bt_hub_query(res_query_get_hub_table(), &buf, &len, &r);
            if (ret == 0)
                ret = res_query_send(channel(RES_QUERY_HUB_BT_HUB), RES_QUERY_CMD_BT_HUB_QUERY, buf, len, cb_bt(), user,
                                     r.seq, 0);
        });
        return ret;
    }
    int32_t send_cdn(Calls* user) {
        int32_t ret = -100;
        on([&] {
            RES_QUERY_CDN_MANAGER_REQ r{};
            std::memset(r.gcid, 0xAB, 20);
            char* buf = nullptr;
            uint32_t len = 0;
            ret = res_query_build_cdn_manager_query(res_query_get_hub_table(), &buf, &len, &r);
            if (ret == 0)
                ret = res_query_send(channel(RES_QUERY_HUB_CDN_MANAGER), RES_QUERY_CMD_CDN_MANAGER, buf, len, cb_cdn(),
                                     user, r.seq, 0);
        });
        return ret;
    }
    // Moves the current command's send time back by seconds and runs the check.
    void age_and_check(uint32_t hub_type, uint32_t seconds) {
        // Makes a command look older without waiting. Calls add up: 49 and then 2 give 51 seconds,
        // plus the real time since sending. Call it after wait_requests, so that the command has
        // been sent and its send time is set.
        on([&] {
            RES_QUERY_CHANNEL* ch = channel(hub_type);
            ch->send_time -= seconds;
            res_query_check_timeout(ch);
        });
    }
    // Waits until the fake hub logged n requests.
    bool wait_requests(size_t n) {
        // Gives up after 500 rounds of 10 ms, about 5 seconds, and returns false.
        for (int i = 0; i < 500; ++i) {
            if (hub_->log().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Throws when fewer than i + 1 requests are logged, so wait for a reply or for wait_requests
    // first.
    json request(size_t i) { return json::parse(hub_->log().at(i)); }

    // Has to be changed in a constructor, because SetUp already acts on it.
    bool start_hub_ = true;
    std::unique_ptr<FakeHub> hub_;
    uint16_t port_ = 0;
    RES_QUERY_CHANNEL ch_[7] = {};
};

// Both are 40 hex digits, which is 20 bytes, the length the recorders copy.
const std::string kCid(40, 'c'), kGcid = "00112233445566778899aabbccddeeff00112233";

json shub_found() {
    return {{"result", 1},
            {"file_size", 5000000},
            {"cid", std::string("11", 2) + std::string(38, '1')},
            {"gcid", kGcid},
            {"resources",
             {{{"url", "http://127.0.0.1:1/mirror1.bin"}, {"referrer", "http://ref.invalid/"}, {"kind", 1}},
              {{"url", std::string("http://bad\0.invalid/", 20)}, {"kind", 2}},
              {{"url", "http://127.0.0.1:2/mirror2.bin"}, {"kind", 3}}}},
            {"value_a", 262144},
            {"value_b", 77},
            {"value_c", 88},
            {"value_d", 9},
            {"block_hashes", std::string(80, 'e')},
            {"ext", ".bin"}};
}

// ---- replies through the fake hub ----

TEST_F(HubTransport, ShubQueryGetsServersAndFileInformation) {
    config({{"replies", {{"shub", shub_found()}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub"));
    const Event e = calls.of("shub").at(0);
    EXPECT_EQ(0, e.result);
    EXPECT_EQ(5000000u, e.size);
    EXPECT_EQ((std::vector<uint64_t>{0, 77, 262144, 9, 88}), e.v);  // not found, B, A, D, C
    EXPECT_EQ(".bin", e.text);
    EXPECT_EQ(from_hex(std::string(40, '1')), e.cid);
    EXPECT_EQ(from_hex(kGcid), e.gcid);
    EXPECT_EQ(from_hex(std::string(80, 'e')), e.data);
    // The resource whose URL holds a NUL is not handed on.
    const auto servers = calls.of("server");
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ("http://127.0.0.1:1/mirror1.bin|http://ref.invalid/", servers[0].text);
    // The order is URL length, referrer length, zero, kind, measured URL length. The two 30s
    // agree, so the URL is terminated at its stated length.
    EXPECT_EQ((std::vector<uint64_t>{30, 19, 0, 1, 30}), servers[0].v);
    EXPECT_EQ("http://127.0.0.1:2/mirror2.bin|", servers[1].text);
    EXPECT_EQ(3u, servers[1].v[3]);
    // What we sent, as the fake hub's own decoder read it.
    const json req = request(0);
    EXPECT_EQ("shub", req.value("kind", ""));
    EXPECT_EQ("http://origin.invalid/file.bin", req.value("url", ""));
    // A packet starts with 12 bytes in the clear, so the HTTP body is 12 longer than the
    // enciphered part. The packet's own length field counts the enciphered part alone.
    EXPECT_EQ(req["content_length"].get<uint32_t>(), 12 + req["enciphered_length"].get<uint32_t>());
    EXPECT_EQ(req["enciphered_length"], req["length_field"]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port_), req.value("host", ""));
    // The queue ran empty: the connection is closed.
    on([&] { EXPECT_EQ(-1, channel(RES_QUERY_HUB_SHUB)->sock); });
}

TEST_F(HubTransport, ShubNotFound) {
    config({{"replies", {{"shub", {{"result", 0}}}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub"));
    const Event e = calls.of("shub").at(0);
    // A reply that says "not found" is a successful query: the result stays 0 and the not_found
    // argument, v[0], is 1. Only the missing hashes and sink calls tell it apart from a hit
    // otherwise.
    EXPECT_EQ(0, e.result);
    EXPECT_EQ(1u, e.v[0]);
    EXPECT_TRUE(e.gcid.empty());
    EXPECT_TRUE(calls.of("server").empty());
}

TEST_F(HubTransport, PeerHubsTrackerBitTorrentHubAndCdnManager) {
    // The second peer leaves out udp_port and peer_byte, so the sinks also see a record with
    // defaults.
    const json peers = {{{"peer_id", "AAAAAAAAAAAA003V"},
                         {"ip", "10.0.0.5"},
                         {"tcp_port", 1080},
                         {"udp_port", 3027},
                         {"peer_byte", 4},
                         {"capability", 0x8041}},
                        {{"peer_id", "BBBBBBBBBBBB003V"}, {"ip", "10.0.0.6"}, {"tcp_port", 1081}, {"capability", 1}}};
    config({{"replies",
             {{"phub", {{"cid", kCid}, {"gcid", kGcid}, {"file_size", 999}, {"peers", peers}}},
              {"tracker", {{"peers", peers}, {"value_e", 4242}}},
              {"bt_hub",
               {{"file_size", 8192},
                {"cid", kCid},
                {"gcid", kGcid},
                {"value_g", 16384},
                {"value_h", 5},
                {"value_i", 6},
                {"block_hashes", std::string(40, 'a')}}},
              {"cdn",
               {{"entries", json::array({json::array({"127.0.0.1", 8080}), json::array({"127.0.0.2", 8081})})},
                {"after_script", json::array({json::array({"10.9.9.9", 1})})}}}}}});
    Calls phub, partner, tracker, bt, cdn;
    const Bytes gcid = from_hex(kGcid);
    on([&] {
        // Both channels get the same command and the same callback type. What differs is the
        // source kind that the peer sink reports: 1 for the phub, 3 for the partner CDN.
        for (auto [type, user] :
             {std::pair{RES_QUERY_HUB_PHUB, &phub}, std::pair{RES_QUERY_HUB_PARTNER_CDN, &partner}}) {
            RES_QUERY_PHUB_REQ r{};
            std::memcpy(r.gcid, gcid.data(), 20);
            r.file_size = 999;
            r.wanted_peer_num = 20;
            r.value = 4;
            char* buf = nullptr;
            uint32_t len = 0;
            // A failed ASSERT inside the lambda leaves only the lambda, not the test. The waits
            // below then fail, since the commands after it were not sent.
            ASSERT_EQ(0, res_query_build_phub_query(res_query_get_hub_table(), &buf, &len, &r));
            ASSERT_EQ(0, res_query_send(channel(type), RES_QUERY_CMD_PHUB_QUERY, buf, len, cb_phub(), user, r.seq, 0));
        }
        RES_QUERY_TRACKER_REQ t{};
        std::memcpy(t.gcid, gcid.data(), 20);
        t.tcp_port = 1080;
        t.udp_port = 3027;
        char* buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, res_query_build_tracker_query(res_query_get_hub_table(), &buf, &len, &t));
        ASSERT_EQ(0, res_query_send(channel(RES_QUERY_HUB_TRACKER), RES_QUERY_CMD_TRACKER_QUERY, buf, len, cb_tracker(),
                                    &tracker, t.seq, 0));
    });
    ASSERT_EQ(0, send_bt(&bt));
    ASSERT_EQ(0, send_cdn(&cdn));

    ASSERT_TRUE(phub.wait("phub"));
    // The values are the result byte and the interval. The configured reply names no interval, and
    // 600 is what arrives then.
    EXPECT_EQ((std::vector<uint64_t>{0, 600}), phub.of("phub")[0].v);
    const auto pp = phub.of("peer");
    ASSERT_EQ(2u, pp.size());
    EXPECT_EQ("AAAAAAAAAAAA003V", pp[0].text);
    EXPECT_EQ(999u, pp[0].size);
    EXPECT_EQ(gcid, pp[0].gcid);
    // The sink's capability is one byte, so 0x8041 arrives as 0x41. The address is compared in
    // network byte order, as inet_addr returns it.
    EXPECT_EQ((std::vector<uint64_t>{0x41, inet_addr("10.0.0.5"), 1080, 3027, 4, 1}), pp[0].v);
    ASSERT_TRUE(partner.wait("phub"));
    ASSERT_EQ(2u, partner.of("peer").size());
    EXPECT_EQ(3u, partner.of("peer")[0].v[5]);  // source kind: partner CDN

    ASSERT_TRUE(tracker.wait("tracker"));
    EXPECT_EQ((std::vector<uint64_t>{0, 600, 4242}), tracker.of("tracker")[0].v);
    const auto tp = tracker.of("peer");
    ASSERT_EQ(2u, tp.size());
    // A tracker reply has no file size or GCID for its peers, so the sink gets the unknown size
    // and a null GCID.
    EXPECT_EQ(RES_QUERY_SIZE_UNKNOWN, tp[1].size);
    EXPECT_TRUE(tp[1].gcid.empty());
    EXPECT_EQ(0u, tp[1].v[5]);

    ASSERT_TRUE(bt.wait("bt"));
    const Event b = bt.of("bt")[0];
    EXPECT_EQ(0, b.result);
    EXPECT_EQ(8192u, b.size);
    // The order is result byte, f, h, g, i, j. The last value is 20 because 40 hex digits of block
    // hashes make 20 bytes.
    EXPECT_EQ((std::vector<uint64_t>{1, 1, 5, 16384, 6, 20}), b.v);
    EXPECT_EQ(from_hex(kCid), b.cid);

    // Two addresses and one closing call make three. The closing call has end set to 1 and port 0,
    // as c[2] shows.
    ASSERT_TRUE(cdn.wait("cdn", 3));
    const auto c = cdn.of("cdn");
    ASSERT_EQ(3u, c.size());  // the entry after "</script>" is not reported
    EXPECT_EQ("127.0.0.1", c[0].text);
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 8080}), c[0].v);
    EXPECT_EQ("127.0.0.2", c[1].text);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 0}), c[2].v);

    // The fake hub decoded each command with its own reader.
    ASSERT_TRUE(wait_requests(5));
    std::vector<std::string> kinds;
    for (size_t i = 0; i < 5; ++i) {
        const json r = request(i);
        EXPECT_FALSE(r.contains("error")) << r.dump();
        kinds.push_back(r.value("kind", ""));
        if (r.value("kind", "") == "cdn") {
            // The CDN manager query carries the GCID as upper-case hex text: 20 bytes of 0xAB
            // become "AB" 20 times, 40 characters.
            std::string hex;
            for (int k = 0; k < 20; ++k) hex += "AB";
            EXPECT_EQ(hex, r.value("gcid", ""));
        }
        if (r.value("kind", "") == "tracker") {
            EXPECT_EQ(3027, r.value("udp_port", 0));
        }
    }
    // The five requests travel on five separate channels, so their order in the log is not fixed.
    // The partner CDN request is logged as a second "phub".
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ((std::vector<std::string>{"bt_hub", "cdn", "phub", "phub", "tracker"}), kinds);
}

TEST_F(HubTransport, QueuedCommandsGoOneAfterTheOtherOnOneConnection) {
    config({{"replies", {{"shub", shub_found()}}}});
    // Each command has its own user, so every reply can be traced to its command. The hub's log
    // then shows that the queue is served in the order of sending.
    Calls a, b, c;
    ASSERT_EQ(0, send_shub(&a, "http://origin.invalid/a"));
    ASSERT_EQ(0, send_shub(&b, "http://origin.invalid/b"));
    ASSERT_EQ(0, send_shub(&c, "http://origin.invalid/c"));
    ASSERT_TRUE(a.wait("shub"));
    ASSERT_TRUE(b.wait("shub"));
    ASSERT_TRUE(c.wait("shub"));
    EXPECT_EQ(0, c.of("shub")[0].result);
    ASSERT_TRUE(wait_requests(3));
    EXPECT_EQ("http://origin.invalid/a", request(0).value("url", ""));
    EXPECT_EQ("http://origin.invalid/b", request(1).value("url", ""));
    EXPECT_EQ("http://origin.invalid/c", request(2).value("url", ""));
}

TEST_F(HubTransport, RepliesSplitOverManyReceivesAreGathered) {
    // The head in pieces, then the body in pieces (completed by exact reads).
    config({{"replies", {{"shub", shub_found()}}},
            {"default", {{"action", "reply"}, {"chunks", {5, 20, 40, 40, 3, 50, 100}}, {"chunk_delay_ms", 20}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub"));
    EXPECT_EQ(0, calls.of("shub")[0].result);
    EXPECT_EQ(2u, calls.of("server").size());
}

TEST_F(HubTransport, LargeReplyGrowsTheBuffer) {
    json spec = shub_found();
    json resources = json::array();
    // Each URL has 227 to 229 characters, so the 200 URLs take about 45,700 bytes and the hashes
    // below add 40,000. The reply outgrows a small first buffer but stays under the 1 MiB limit.
    for (int i = 0; i < 200; ++i)
        resources.push_back({{"url", "http://127.0.0.1:3/mirror/" + std::to_string(i) + std::string(200, 'x')}});
    spec["resources"] = resources;
    spec["block_hashes"] = std::string(2 * 20 * 2000, 'f');
    config({{"replies", {{"shub", spec}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub"));
    EXPECT_EQ(0, calls.of("shub")[0].result);
    EXPECT_EQ(200u, calls.of("server").size());
    EXPECT_EQ(40000u, calls.of("shub")[0].data.size());
}

// ---- bad replies: each ends its command with the failure values ----

struct BadReply {
    const char* name;
    // Goes in as the fake hub's "default" entry, which says how it answers a request that no
    // script entry covers.
    json behaviour;
    int32_t result;  // what the shub callback receives
};

TEST_F(HubTransport, BadRepliesEndTheCommandWithAFailure) {
    // A phub reply (code 60) to a shub query, in plain form.
    B wrong;
    // The sequence of 0 in these packets does no harm: the fake hub puts in the request's
    // sequence, so the reply is refused for its content and not for its number.
    wrong.u8(60).u8(1);
    const std::string wrong_hex = test_util::hex(packet(65, 0, wrong));
    // A shub reply whose CID length is 19.
    B bad_cid;
    // The length field and the 19 bytes after it agree, so the length itself is the only thing the
    // parser can object to.
    bad_cid.u32(0).u16(0).u16(2002).u8(1).u64(1).u32(19).raw(filled(19, 0));
    const std::string bad_cid_hex = test_util::hex(packet(54, 0, bad_cid));
    // The oversized head has no blank line, so the end of the head is not found before the buffer
    // is full. The announced size of 2 MiB is twice the limit, though that many bytes are not
    // needed to refuse it.
    const BadReply cases[] = {
        {"another sequence", {{"action", "reply"}, {"seq_delta", 1}}, -1},
        {"padding byte 0", {{"action", "reply"}, {"bad_padding", true}}, -1},
        {"announced above 1 MiB", {{"action", "reply"}, {"announce", 2 * 1048576}}, -1},
        {"cid length 19", {{"action", "packet"}, {"hex", bad_cid_hex}}, -1},
        {"reply of another command", {{"action", "packet"}, {"hex", wrong_hex}}, -1},
        {"head that fills the buffer",
         {{"action", "http"}, {"text", "HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'x')}},
         -1},
        {"connection closed at once", {{"action", "close"}}, -1},
    };
    for (const auto& c : cases) {
        // The shub reply stays valid in every round, so the behaviour from the table alone causes
        // the failure.
        config({{"replies", {{"shub", shub_found()}}}, {"default", c.behaviour}});
        Calls calls;
        ASSERT_EQ(0, send_shub(&calls)) << c.name;
        ASSERT_TRUE(calls.wait("shub")) << c.name;
        const Event e = calls.of("shub")[0];
        EXPECT_EQ(c.result, e.result) << c.name;
        EXPECT_EQ(0u, e.size) << c.name;
        EXPECT_TRUE(e.gcid.empty()) << c.name;
        EXPECT_TRUE(calls.of("server").empty()) << c.name;
        // The channel is free for the next command.
        for (int i = 0; i < 100 && busy(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(busy()) << c.name;
    }
}

TEST_F(HubTransport, BitTorrentHubFailuresAndExtraBytes) {
    config({{"replies", {{"bt_hub", {{"file_size", 1}, {"cid", kCid}}}}},
            {"default", {{"action", "reply"}, {"seq_delta", 5}}}});
    Calls failed;
    ASSERT_EQ(0, send_bt(&failed));
    ASSERT_TRUE(failed.wait("bt"));
    // This hub reports its failures with error codes of its own where the shub callback gets -1: a
    // wrong sequence ends as "too large", a closed connection as "given up".
    EXPECT_EQ(RES_QUERY_ERR_TOO_LARGE, failed.of("bt")[0].result);

    config({{"replies", {{"bt_hub", {{"file_size", 1}, {"cid", kCid}}}}}, {"default", {{"action", "close"}}}});
    Calls given_up;
    ASSERT_EQ(0, send_bt(&given_up));
    ASSERT_TRUE(given_up.wait("bt"));
    EXPECT_EQ(RES_QUERY_ERR_GIVEN_UP, given_up.of("bt")[0].result);

    // More bytes than the envelope announces: the packet is taken, the rest
    // goes with the connection.
    config({{"replies", {{"bt_hub", {{"file_size", 3}, {"cid", kCid}}}}},
            {"default", {{"action", "reply"}, {"extra", 7}}}});
    Calls extra;
    ASSERT_EQ(0, send_bt(&extra));
    ASSERT_TRUE(extra.wait("bt"));
    EXPECT_EQ(0, extra.of("bt")[0].result);
    EXPECT_EQ(3u, extra.of("bt")[0].size);
}

TEST_F(HubTransport, ExtraBytesOnTheShubChannelWaitForTheTimeOut) {
    config({{"replies", {{"shub", shub_found()}}}, {"default", {{"action", "reply"}, {"extra", 4}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(wait_requests(1));
    // The reply has been sent, yet the 4 extra bytes keep the command open. The BitTorrent hub
    // channel accepts a packet in the same situation.
    EXPECT_FALSE(calls.wait("shub", 1, 300ms));
    age_and_check(RES_QUERY_HUB_SHUB, 49);  // 49 s: not yet
    EXPECT_FALSE(calls.wait("shub", 1, 100ms));
    age_and_check(RES_QUERY_HUB_SHUB, 2);  // 51 s
    // 49 and 2 seconds bring the age to 51, past the limit that 49 had not reached. Retries are
    // off, so the time-out goes straight to the callback.
    ASSERT_TRUE(calls.wait("shub"));
    EXPECT_EQ(-1, calls.of("shub")[0].result);
}

TEST_F(HubTransport, TimedOutCommandIsRetriedAfterThePauseOrCancelled) {
    set_retries(1);
    config({{"default", {{"action", "silence"}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    // The request must have reached the hub before its send time is moved, otherwise there is no
    // running command to age.
    ASSERT_TRUE(wait_requests(1));
    age_and_check(RES_QUERY_HUB_SHUB, 51);
    // Failed by the time-out: back in the queue behind the 5-second pause.
    bool pausing = false;
    for (int i = 0; i < 200 && !pausing; ++i) {
        on([&] {
            RES_QUERY_CHANNEL* ch = channel(RES_QUERY_HUB_SHUB);
            // All four have to hold in one look on the engine thread: no current command, a
            // running timer, the command back in the queue, and the socket closed. Checked apart,
            // they could come from different moments.
            pausing = ch->current == nullptr && ch->retry_timer != 0 && list_size(&ch->queue) == 1 && ch->sock == -1;
        });
        if (!pausing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pausing);
    // A retry is still left, so the failure is kept from the user for now.
    EXPECT_EQ(0u, calls.size());
    // Cancelling the user empties the queue and stops the pause.
    int32_t found = -100, again = -100;
    on([&] {
        // Cancelling returns 0 when it found a command of that user and -1 when there was none, so
        // the second call shows that the first one removed it. The user gets no callback.
        found = res_query_channel_cancel(channel(RES_QUERY_HUB_SHUB), &calls);
        again = res_query_channel_cancel(channel(RES_QUERY_HUB_SHUB), &calls);
        EXPECT_EQ(0u, channel(RES_QUERY_HUB_SHUB)->retry_timer);
        EXPECT_EQ(0u, list_size(&channel(RES_QUERY_HUB_SHUB)->queue));
    });
    EXPECT_EQ(0, found);
    EXPECT_EQ(-1, again);
    EXPECT_EQ(0u, calls.size());
}

TEST_F(HubTransport, CancelledCommandIsNotRetriedAndTheQueueGoesOn) {
    set_retries(3);
    // A script entry serves one request: the first is met with silence, and later ones get the
    // normal reply.
    config({{"replies", {{"shub", shub_found()}}}, {"script", {{{"action", "silence"}}}}});
    Calls cancelled, next;
    ASSERT_EQ(0, send_shub(&cancelled, "http://origin.invalid/cancelled"));
    ASSERT_EQ(0, send_shub(&next, "http://origin.invalid/next"));
    ASSERT_TRUE(wait_requests(1));
    // The command is already on the wire, so cancelling marks it but does not end its connection.
    // As the hub stays silent, the time-out below has to do that.
    on([&] { EXPECT_EQ(0, res_query_channel_cancel(channel(RES_QUERY_HUB_SHUB), &cancelled)); });
    // Its connection then fails: freed without a retry, and the next command runs.
    age_and_check(RES_QUERY_HUB_SHUB, 51);
    ASSERT_TRUE(next.wait("shub"));
    EXPECT_EQ(0, next.of("shub")[0].result);
    EXPECT_EQ(0u, cancelled.size());
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ("http://origin.invalid/next", request(1).value("url", ""));
    // Exactly two requests arrived, so the cancelled command was not sent again although three
    // retries were allowed.
    EXPECT_EQ(2u, hub_->log().size());
}

TEST_F(HubTransport, EmuleHubCommandGetsTheDecipheredPacket) {
    B body;
    body.u8(0xE3).u32(0xAABBCCDD);
    const Bytes plain = packet(65, 0, body);
    config({{"default", {{"action", "packet"}, {"hex", test_util::hex(plain)}}}});
    Calls calls;
    on([&] {
        // An eMule hub command as the eMule module builds it: head and envelope.
        B cmd;
        cmd.u8(0x99).u32(1);
        Bytes pkt = packet(65, 77, cmd);
        // Enciphering happens in place and makes the packet longer, so 16 spare bytes are added.
        // plen goes in as the plain length and comes back as the enciphered one.
        pkt.resize(pkt.size() + 16);
        uint32_t plen = static_cast<uint32_t>(pkt.size() - 16);
        ASSERT_EQ(0, res_query_encrypt_cmd(reinterpret_cast<char*>(pkt.data()), &plen));
        char head[1024];
        // Holds the buffer's capacity on the way in and the header's length on the way out.
        int32_t hlen = sizeof head;
        ASSERT_EQ(0, res_query_build_http_header(head, &hlen, plen, RES_QUERY_HUB_EMULE_HUB));
        void* mem = nullptr;
        // The command is sent after this lambda has returned, so head and packet are joined in
        // allocated memory and not on the stack.
        ASSERT_EQ(0, pw_malloc(static_cast<size_t>(hlen) + plen, &mem));
        std::memcpy(mem, head, static_cast<size_t>(hlen));
        std::memcpy(static_cast<char*>(mem) + hlen, pkt.data(), plen);
        ASSERT_EQ(0, res_query_send(channel(RES_QUERY_HUB_EMULE_HUB), RES_QUERY_CMD_EMULE_HUB, static_cast<char*>(mem),
                                    static_cast<uint32_t>(hlen) + plen, cb_emule(), &calls, 77, 3));
    });
    ASSERT_TRUE(calls.wait("emule"));
    const Event e = calls.of("emule")[0];
    EXPECT_EQ(0, e.result);
    // The fake hub answered with the request's sequence; the header keeps the
    // enciphered length as received.
    Bytes want = plain;
    // Bytes 4 and 8 are the low bytes of the little-endian sequence and length. The 5-byte body
    // was enciphered to 16 bytes, and the header still says 16, while the data itself is back to
    // its plain size without padding.
    want[4] = 77;
    want[8] = 16;
    EXPECT_EQ(want, e.data);
}

TEST_F(HubTransport, CarrierGatewayPageSendsTheCommandAgain) {
    // The carrier proxy is the fake hub itself; its first answer is the
    // gateway's page.
    const std::string probe = device_facts_wap_proxy_probe(), other = device_facts_wap_proxy_other();
    const uint16_t proxy_port = device_facts_wap_proxy_port();
    device_facts_set_wap_proxy_probe("");
    device_facts_set_wap_proxy_other("127.0.0.1");
    device_facts_set_wap_proxy_port(hub_->port());
    pw_clear_wap_proxy();
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY);
    config({{"replies", {{"shub", shub_found()}}},
            {"script",
             {{{"action", "http"},
               {"text", "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\n\r\n"}}}}});
    Calls calls;
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub"));
    EXPECT_EQ(0, calls.of("shub")[0].result);
    // Two requests were made although retries are set to 0, so sending again after a gateway page
    // does not use up a retry.
    ASSERT_EQ(2u, hub_->log().size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("shub", request(i).value("kind", "")) << i;
        // The connection goes to the proxy, so the hub's real address travels in this header. It
        // has to be there in the repeated request as well.
        EXPECT_EQ("127.0.0.1:" + std::to_string(port_), request(i).value("x_online_host", "")) << i;
    }
    pw_set_network_type(PW_NET_TYPE_NONE);
    pw_clear_wap_proxy();
    device_facts_set_wap_proxy_probe(probe.c_str());
    device_facts_set_wap_proxy_other(other.c_str());
    device_facts_set_wap_proxy_port(proxy_port);
}

// ---- without a hub ----

class HubTransportNoHub : public HubTransport {
  protected:
    // The test framework builds the fixture before it calls SetUp, so this takes effect in time.
    // hub_ stays null, which rules out config, request and wait_requests in these tests.
    HubTransportNoHub() { start_hub_ = false; }
};

TEST_F(HubTransportNoHub, RefusedConnectionIsGivenUpWithEachHubsValues) {
    Calls shub, cdn, bt;
    ASSERT_EQ(0, send_shub(&shub));
    ASSERT_EQ(0, send_cdn(&cdn));
    ASSERT_EQ(0, send_bt(&bt));
    ASSERT_TRUE(shub.wait("shub"));
    ASSERT_TRUE(cdn.wait("cdn"));
    ASSERT_TRUE(bt.wait("bt"));
    EXPECT_EQ(-1, shub.of("shub")[0].result);
    const Event c = cdn.of("cdn")[0];
    EXPECT_EQ(RES_QUERY_ERR_GIVEN_UP, c.result);
    // The values are failure, end and port. A single call reports the failure (255) and also
    // closes the list (1), so no separate closing call follows.
    EXPECT_EQ((std::vector<uint64_t>{255, 1, 0}), c.v);
    EXPECT_EQ(RES_QUERY_ERR_GIVEN_UP, bt.of("bt")[0].result);
}

TEST_F(HubTransportNoHub, HostThatCannotBeAskedIsRefusedAtOnce) {
    on([&] {
        settings_set_str("res_query_setting.shub_addr", "");
        // The hub table is read again, so the changed address is in place before send_shub builds
        // its command.
        res_query_load_settings();
    });
    Calls calls;
    // The failure comes back as the return value alone. Nothing is left in the queue and no
    // callback follows, so a caller has to act on the result.
    EXPECT_NE(0, send_shub(&calls));
    on([&] {
        RES_QUERY_CHANNEL* ch = channel(RES_QUERY_HUB_SHUB);
        EXPECT_EQ(nullptr, ch->current);
        EXPECT_EQ(0u, list_size(&ch->queue));
        EXPECT_EQ(-1, ch->sock);
    });
    EXPECT_EQ(0u, calls.size());
}

TEST_F(HubTransportNoHub, UninitFreesQueuedCommandsAndThePause) {
    set_retries(3);
    Calls a, b;
    ASSERT_EQ(0, send_shub(&a));
    ASSERT_EQ(0, send_shub(&b));
    bool pausing = false;
    // The wait ends when the first command has been refused and put back behind the pause.
    for (int i = 0; i < 500 && !pausing; ++i) {
        on([&] { pausing = channel(RES_QUERY_HUB_SHUB)->retry_timer != 0; });
        if (!pausing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pausing);
    on([&] {
        RES_QUERY_CHANNEL* ch = channel(RES_QUERY_HUB_SHUB);
        // Both commands are queued: the refused one, waiting for its retry, and the second, which
        // has not had its turn.
        EXPECT_EQ(2u, list_size(&ch->queue));
        // The commands are freed without telling their users. TearDown calls this again for the
        // same channel, so it must stand a second call.
        EXPECT_EQ(0, res_query_channel_uninit(ch));
        EXPECT_EQ(0u, list_size(&ch->queue));
        EXPECT_EQ(0u, ch->retry_timer);
    });
    // Leaves time for a late callback, so that the count of 0 below means something.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0u, a.size() + b.size());
}

// ---- dispatch on the carrier proxy ----

TEST_F(HubTransportNoHub, CarrierProxyPassesOnlyPeersThatTakeProxiedConnections) {
    B body;
    body.u8(60).u8(0).u32(0).u64(5).u32(20).raw(filled(20, 1)).u8(0).u32(3);
    // Only 0x8000 passes on the carrier proxy. 0x8001 differs from it in bit 0 alone, and 0x0040
    // lacks bit 15.
    const uint32_t caps[] = {0x8000, 0x8001, 0x0040};
    for (uint32_t i = 0; i < 3; ++i) {
        B rec;
        rec.text(std::string(15, 'P') + std::to_string(i)).u32(0).raw("\1\2\3\4", 4).u16(10 + i).u16(0).u8(0).u8(0);
        body.record(rec.u32(caps[i]));
    }
    body.u32(0).u16(0);
    // The sequence 9 must match the one in the command below, or the reply would be refused before
    // its peers are read.
    const Bytes enveloped = from_hex(fake_hub_batch("encrypt", {packet(65, 9, body)})[0]);
    for (bool wap : {false, true}) {
        pw_set_network_type(wap ? PW_NET_TYPE_WAP_PROXY : PW_NET_TYPE_WIFI);
        Calls calls;
        on([&] {
            RES_QUERY_CHANNEL* ch = channel(RES_QUERY_HUB_PHUB);
            // The command lives on the stack and is set as current by hand, without a socket. It
            // has to be taken off the channel before the lambda returns, or the channel would keep
            // a dangling pointer that busy() and TearDown run into.
            RES_QUERY_CMD cmd{nullptr, 0, cb_phub(), &calls, RES_QUERY_CMD_PHUB_QUERY, 0, 9, 0};
            ch->current = &cmd;
            // Dispatch takes a writable buffer, so each round works on its own copy and the
            // enveloped packet stays intact for the second round.
            Bytes copy = enveloped;
            EXPECT_EQ(0, res_query_dispatch(reinterpret_cast<char*>(copy.data()), copy.size(), ch));
            ch->current = nullptr;
        });
        EXPECT_EQ(1u, calls.of("phub").size());
        // The reply itself is reported once in both rounds. The filter affects the peer sink
        // alone: all three peers without the proxy, one with it.
        EXPECT_EQ(wap ? 1u : 3u, calls.of("peer").size()) << wap;
        if (wap) {
            EXPECT_EQ("PPPPPPPPPPPPPPP0", calls.of("peer")[0].text);
        }
    }
}

// ---- real-time retries ----

class HubTransportE2E : public HubTransport {};

TEST_F(HubTransportE2E, RetriedAfterThePauseThenAnswered) {
    set_retries(3);
    config({{"replies", {{"shub", shub_found()}}}, {"script", {{{"action", "close"}}}}});
    Calls calls;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, send_shub(&calls));
    ASSERT_TRUE(calls.wait("shub", 1, 20000ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, calls.of("shub")[0].result);
    // The pause is 5 seconds; 100 ms of slack allow for timer rounding. The hub closes the first
    // connection through its script and answers the second request.
    EXPECT_GE(took, 4900ms);
    EXPECT_EQ(2u, hub_->log().size());
}

class HubTransportNoHubE2E : public HubTransportNoHub {};

TEST_F(HubTransportNoHubE2E, RefusedEveryTimeIsTriedFourTimesFiveSecondsApart) {
    set_retries(3);
    Calls calls;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, send_shub(&calls));
    // The default wait of 15 seconds would run out just as the last attempt is made, so this one
    // is longer.
    ASSERT_TRUE(calls.wait("shub", 1, 30000ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(-1, calls.of("shub")[0].result);
    // Three retries make four attempts with three pauses of 5 seconds between them, 15 seconds
    // less 100 ms of slack. The upper bound would catch a fifth and sixth pause, and the user
    // hears of the failure once, at the end.
    EXPECT_GE(took, 14900ms);
    EXPECT_LT(took, 25000ms);
    EXPECT_EQ(1u, calls.size());
}

}  // namespace
