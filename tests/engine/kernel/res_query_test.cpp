/*
 * Tests the resource query module end to end: queries are issued on the engine thread, sent over
 * local sockets to a fake hub, and checked from both sides, by the JSON log of what the hub
 * decoded and by the text lines the callbacks recorded. The fixture has to create the hub before
 * the engine starts, because the hub's port goes into the settings, and module init and uninit run
 * on the engine thread while the engine is up. Test bodies run on another thread, so they reach
 * channel state through on() and wait for log entries or answers before judging them. The peer
 * search test at the end needs neither engine nor hub, as it installs tables of recording
 * functions and compares the calls they note.
 */
#include "engine/kernel/res_query.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/hub_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket_test_util.h"

namespace {

using namespace hubtest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Each name becomes part of two settings keys, for example res_query_setting.shub_addr and
// res_query_setting.shub_port.
const char* kHubNames[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};

// The answers one user received (engine thread), for the test thread.
class Answers {
  public:
    // Runs inside the query callbacks, so the lock is what lets the test thread read the list
    // while answers still arrive.
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(what);
        cv_.notify_all();
    }
    // Returns true once at least n answers are in, counting those that came before the call, and
    // false on timeout. More than n also passes, so a test that needs an exact set compares all()
    // afterwards.
    bool wait(size_t n, std::chrono::milliseconds timeout = 15000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return list_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can search it while later answers are
    // added.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

    // The recorders below turn a callback's chosen arguments into one line that a test can compare
    // as text. Here "shub 0 1 0" means result 0, not_found 1 and size 0. The user pointer given
    // with the query must be an Answers that is still alive.
    static int32_t shub(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t*, const uint8_t*,
                        uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t, const char*, uint32_t) {
        static_cast<Answers*>(user)->add("shub " + std::to_string(result) + " " + std::to_string(not_found) + " " +
                                         std::to_string(size));
        return 0;
    }
    static int32_t phub(void* user, int32_t result, uint8_t, uint32_t) {
        static_cast<Answers*>(user)->add("phub " + std::to_string(result));
        return 0;
    }
    static int32_t tracker(void* user, int32_t result, uint8_t, uint32_t, uint32_t value_e) {
        static_cast<Answers*>(user)->add("tracker " + std::to_string(result) + " " + std::to_string(value_e));
        return 0;
    }
    static int32_t bt(void* user, int32_t result, uint8_t, uint32_t, uint64_t size, const uint8_t*, const uint8_t*,
                      uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) {
        static_cast<Answers*>(user)->add("bt " + std::to_string(result) + " " + std::to_string(size));
        return 0;
    }
    // The error comes first and the user second here, unlike the recorders above. A null address
    // is written as "-", so a call with end set and no address reads "cdn 0 1 -:0".
    static int32_t cdn(int32_t error, void* user, uint32_t, uint32_t end, const char* address, uint16_t port) {
        static_cast<Answers*>(user)->add("cdn " + std::to_string(error) + " " + std::to_string(end) + " " +
                                         (address != nullptr ? address : "-") + ":" + std::to_string(port));
        return 0;
    }
    static int32_t emule(int32_t result, const char*, uint32_t len, void* user) {
        static_cast<Answers*>(user)->add("emule " + std::to_string(result) + " " + std::to_string(len));
        return 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> list_;
};

// A running engine with the resource query module, its hubs pointed at the
// fake hub.
class ResQuery : public socktest::SocketEngineTest {
  protected:
    // Reads hub_->port(), so the fake hub must already exist when this runs. Without the fake hub
    // nothing is set and the built-in values stay in force.
    void preset() override {
        if (!point_at_fake_) return;
        for (const char* name : kHubNames) {
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), hub_->port());
        }
        // The built-in count is 3. With 0, a command that times out is not sent again, which the
        // cancel test relies on when it takes the second logged request to be the next user's.
        settings_set_int("res_query_setting.cmd_retry_times", 0);
    }
    void SetUp() override {
        if (point_at_fake_) {
            hub_ = std::make_unique<FakeHub>();
            ASSERT_NE(0, hub_->port());
        }
        // The order matters: the hub first, as its port is needed for the settings, then the
        // engine, then the module on the engine thread.
        socktest::SocketEngineTest::SetUp();
        on([&] { ASSERT_EQ(0, res_query_module_init()); });
    }
    void TearDown() override {
        on([&] { res_query_module_uninit(); });
        // Cancelled socket operations drop their commands when they end.
        for (int i = 0; i < 200 && busy(); ++i) std::this_thread::sleep_for(10ms);
        socktest::SocketEngineTest::TearDown();
    }
    // True while some channel still has a command in progress or an open socket. Queued commands
    // are not looked at.
    bool busy() {
        bool any = false;
        on([&] {
            // These are the hub types that have a channel. Type 6 yields a null pointer, so it
            // must not be added to this list.
            for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
                const RES_QUERY_CHANNEL* ch = res_query_get_channel(t);
                any = any || ch->current != nullptr || ch->sock >= 0;
            }
        });
        return any;
    }
    // Callers capture locals by reference and read them on the next line, so this depends on
    // on_engine returning only after fn has run.
    void on(const std::function<void()>& fn) { socktest::on_engine(fn); }
    // Unlike busy(), this looks at the queue and ignores the socket, so a channel that keeps its
    // connection open with nothing to send counts as idle.
    bool idle(uint32_t hub_type) {
        bool out = false;
        on([&] {
            const RES_QUERY_CHANNEL* ch = res_query_get_channel(hub_type);
            out = ch->current == nullptr && list_size(&ch->queue) == 0;
        });
        return out;
    }
    // Polls the hub's log for up to about five seconds (500 times 10 ms). It needs hub_, so it
    // can't be used in a fixture that clears point_at_fake_.
    bool wait_requests(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (hub_->log().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Throws if entry i is not logged yet, so wait_requests(i + 1) should have succeeded first.
    json request(size_t i) { return json::parse(hub_->log().at(i)); }

    // Read in SetUp, so a derived fixture has to change it in its constructor. When false, hub_
    // stays null.
    bool point_at_fake_ = true;
    std::unique_ptr<FakeHub> hub_;
};

class ResQueryNoSettings : public ResQuery {
  protected:
    ResQueryNoSettings() { point_at_fake_ = false; }
};

// The three ids are filled from different values, so a query that puts one into another's field
// fails the comparison.
const Bytes kCid = filled(20, 0x10), kGcid = filled(20, 0x40), kHash = filled(20, 0x70);

TEST_F(ResQueryNoSettings, HubTableHoldsTheBuiltInValues) {
    RES_QUERY_HUB_TABLE table{};
    // The table is copied on the engine thread and the copy is checked here, which keeps the loop
    // below off shared state.
    on([&] { table = *res_query_get_hub_table(); });
    // Indexed by position in the hub table, so a new hub needs its port added here at the same
    // position.
    const uint32_t ports[] = {3076, 3076, 80, 3076, 3076, 80, 3076};
    for (uint32_t i = 0; i < RES_QUERY_HUB_COUNT; ++i) {
        EXPECT_EQ(ports[i], table.hubs[i].port) << i;
        // The .invalid top-level domain is reserved and never resolves, so the built-in hosts
        // can't reach a real server.
        EXPECT_NE(nullptr, std::strstr(table.hubs[i].host, ".invalid")) << table.hubs[i].host;
    }
    EXPECT_EQ(3u, table.cmd_retry_times);
    // Each channel has its hub type and no connection.
    on([&] {
        for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
            ASSERT_NE(nullptr, res_query_get_channel(t));
            EXPECT_EQ(t, res_query_get_channel(t)->hub_type);
            EXPECT_EQ(-1, res_query_get_channel(t)->sock);
        }
        EXPECT_EQ(nullptr, res_query_get_channel(6));
    });
}

// Every hub query, as the fake hub's own decoder read it, and its answer.
TEST_F(ResQuery, EachQueryCarriesItsFieldsAndIsAnswered) {
    // The replies are keyed by request kind. All seven queries are issued in one engine call, so
    // they are in place together before any answer is handled.
    hub_->set_config(json({{"replies",
                            {{"shub", {{"result", 0}}},
                             {"phub", {{"gcid", test_util::hex(kGcid)}}},
                             {"tracker", {{"value_e", 4242}}},
                             {"bt_hub", {{"file_size", 8192}, {"cid", test_util::hex(kCid)}}},
                             {"cdn", {{"entries", json::array({json::array({"127.0.0.1", 8080})})}}}}}})
                         .dump());
    Answers a;
    const std::string url = "http://origin.invalid/dir/file.bin";
    // A failed ASSERT inside the lambda returns from the lambda only. The test body goes on, and
    // the wait below then fails for lack of answers.
    on([&] {
        // The fifth argument tells what the sixth points to: with 1 it is the 20-byte GCID, with
        // 0, as in the next call, it is URL text.
        ASSERT_EQ(0, res_query_shub_by_cid(&a, Answers::shub, kCid.data(), 5000, 1, kGcid.data(), 1, 20, 20, 3, 0));
        ASSERT_EQ(0, res_query_shub_by_cid(&a, Answers::shub, kCid.data(), 0, 0, "http://127.0.0.1", 0, 1, 20, 0, 0));
        ASSERT_EQ(0, res_query_shub_by_url(&a, Answers::shub, url.c_str(), "http://ref.invalid/", 1, 20, 20, 2));
        ASSERT_EQ(0, res_query_phub(&a, Answers::phub, kCid.data(), kGcid.data(), 999, 20, 4));
        ASSERT_EQ(0, res_query_tracker(&a, Answers::tracker, 77, kGcid.data(), 999, 20, 20, 0x0100007F, 4321));
        ASSERT_EQ(0, res_query_bt_hub(&a, Answers::bt, kHash.data(), 5, 1, 3));
        ASSERT_EQ(0, res_query_cdn_manager(1, kGcid.data(), 0, 0, Answers::cdn, &a));
    });
    // Seven queries give eight answers, because the CDN manager query calls back twice: once for
    // its one entry and once more to mark the end.
    ASSERT_TRUE(a.wait(8));
    const auto answers = a.all();
    // Different hubs may answer in any order, so each line is searched for rather than compared by
    // position. The three shub answers are not told apart here.
    for (const char* want :
         {"shub 0 1 0", "phub 0", "tracker 0 4242", "bt 0 8192", "cdn 0 0 127.0.0.1:8080", "cdn 0 1 -:0"}) {
        EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), want)) << want;
    }
    ASSERT_TRUE(wait_requests(7));
    std::vector<json> shub, other;
    // Requests to different hubs can interleave in the log, but the shub ones share one channel
    // and keep their call order. Split off by kind, shub[0] to shub[2] match the three calls
    // above.
    for (size_t i = 0; i < 7; ++i) (request(i).value("kind", "") == "shub" ? shub : other).push_back(request(i));
    ASSERT_EQ(3u, shub.size());
    // By content id with the GCID: flags CID | GCID; the texts are the placeholder.
    EXPECT_EQ(1 | 4, shub[0]["flags"]);
    EXPECT_EQ(test_util::hex(kGcid), shub[0]["gcid"]);
    EXPECT_EQ(test_util::hex(kCid), shub[0]["cid"]);
    EXPECT_EQ(5000, shub[0]["file_size"]);
    EXPECT_EQ("http://127.0.0.1", shub[0]["second_url"]);
    EXPECT_EQ("http://127.0.0.1", shub[0]["referrer"]);
    EXPECT_EQ(3, shub[0]["query_count"]);
    // A file-information query by content id.
    EXPECT_EQ(1 | 2, shub[1]["flags"]);
    EXPECT_EQ("http://127.0.0.1", shub[1]["url"]);
    EXPECT_EQ(1, shub[1]["wanted"]);
    // By URL: no CID, the URL both texts.
    EXPECT_EQ(0, shub[2]["flags"]);
    EXPECT_EQ("", shub[2]["cid"]);
    EXPECT_EQ(url, shub[2]["url"]);
    EXPECT_EQ(url, shub[2]["second_url"]);
    EXPECT_EQ("http://ref.invalid/", shub[2]["referrer"]);
    EXPECT_EQ(20, shub[2]["bonus"]);
    for (const json& r : other) {
        const std::string kind = r.value("kind", "");
        if (kind == "phub") {
            EXPECT_EQ(test_util::hex(kCid), r["cid"]);
            EXPECT_EQ(4, r["value"]);
            EXPECT_EQ(20, r["wanted"]);
        } else if (kind == "tracker") {
            EXPECT_EQ(77, r["context"]);
            EXPECT_EQ("127.0.0.1", r["address"]);
            EXPECT_EQ(4321, r["port"]);
            EXPECT_EQ(20, r["value"]);
        } else if (kind == "bt_hub") {
            EXPECT_EQ(test_util::hex(kHash), r["info_hash"]);
            EXPECT_EQ(5, r["value"]);
            EXPECT_EQ(3, r["file_index"]);
            EXPECT_EQ(1, r["flag"]);
        } else {
            EXPECT_EQ("cdn", kind);
            std::string gcid = r.value("gcid", "");
            // The CDN query may write its hex digits in upper case, so both sides are compared in
            // lower case. The cast to unsigned char is needed because tolower is undefined for
            // negative values.
            for (char& c : gcid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(test_util::hex(kGcid), gcid);
        }
    }
}

TEST_F(ResQuery, RefusalsQueueNothing) {
    Answers a;
    // A text of 1024 characters is already refused by the query by URL, both as the URL and as the
    // referrer. The query by content id is tried with 1025.
    const std::string url1024(1024, 'a'), url1025(1025, 'a');
    on([&] {
        EXPECT_EQ(-1, res_query_shub_by_url(&a, Answers::shub, url1024.c_str(), "", 1, 20, 20, 0));
        EXPECT_EQ(-1, res_query_shub_by_url(&a, Answers::shub, "http://a.invalid/", url1024.c_str(), 1, 20, 20, 0));
        EXPECT_EQ(-1, res_query_shub_by_cid(&a, Answers::shub, kCid.data(), 0, 0, url1025.c_str(), 1, 20, 20, 0, 0));
        EXPECT_EQ(RES_QUERY_ERR_NO_ARGUMENT, res_query_cdn_manager(1, nullptr, 0, 0, Answers::cdn, &a));
        EXPECT_EQ(RES_QUERY_ERR_NO_ARGUMENT, res_query_cdn_manager(1, kGcid.data(), 0, 0, nullptr, &a));
        EXPECT_EQ(RES_QUERY_ERR_NO_ARGUMENT, res_query_bt_hub(&a, nullptr, kHash.data(), 0, 0, 0));
        EXPECT_EQ(RES_QUERY_ERR_NO_ARGUMENT, res_query_bt_hub(&a, Answers::bt, nullptr, 0, 0, 0));
        // An eMule hub command for another hub: refused, the bytes stay the caller's.
        void* mem = nullptr;
        // The buffer comes from pw_malloc because an accepted command passes to the module. After
        // a refusal the pointer is unchanged and the caller still has to free it.
        ASSERT_EQ(0, pw_malloc(32, &mem));
        char* bytes = static_cast<char*>(mem);
        EXPECT_EQ(-1, res_query_emule_hub_send(4, 1, &bytes, 32, Answers::emule, &a));
        EXPECT_EQ(mem, bytes);
        pw_free(bytes);
        // Hub types without queries: nothing to cancel, nothing changes.
        EXPECT_EQ(0, res_query_cancel(&a, 10));
        EXPECT_EQ(0, res_query_cancel(&a, RES_QUERY_HUB_BT_TRACKER));
    });
    for (uint32_t t : {0u, 4u, 9u}) EXPECT_TRUE(idle(t)) << t;
    // Gives a request that was queued by mistake time to reach the hub, as the log would otherwise
    // be empty simply because it was read too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(hub_->log().empty());
    EXPECT_TRUE(a.all().empty());
}

TEST_F(ResQuery, CancelDropsTheUsersQueries) {
    // The first command holds the connection; the others wait behind it.
    hub_->set_config(json({{"default", {{"action", "silence"}}}}).dump());
    Answers a, b;
    on([&] {
        // All three go to one channel: /1 becomes the current command while /2 and /3 queue behind
        // it, so the cancel meets one command in flight and one still waiting.
        ASSERT_EQ(0, res_query_shub_by_url(&a, Answers::shub, "http://a.invalid/1", "", 1, 20, 20, 0));
        ASSERT_EQ(0, res_query_shub_by_url(&b, Answers::shub, "http://a.invalid/2", "", 1, 20, 20, 0));
        ASSERT_EQ(0, res_query_shub_by_url(&a, Answers::shub, "http://a.invalid/3", "", 1, 20, 20, 0));
        EXPECT_EQ(0, res_query_cancel(&a, RES_QUERY_HUB_SHUB));
        // User a has no query at this hub, and for a hub with a channel that is reported as -1.
        EXPECT_EQ(-1, res_query_cancel(&a, RES_QUERY_HUB_PHUB));
        const RES_QUERY_CHANNEL* ch = res_query_get_channel(RES_QUERY_HUB_SHUB);
        EXPECT_EQ(1u, list_size(&ch->queue));  // only b's
        // The command in flight is not torn down. Only its user is cleared, so it keeps its place
        // on the connection and ends without calling anyone.
        EXPECT_EQ(nullptr, ch->current->user);
    });
    ASSERT_TRUE(wait_requests(1));
    // The status timer's tick ends the silent command after 50 seconds; a's
    // gets no call, and b's goes next.
    on([&] {
        // Moving the send time back 51 seconds passes the 50-second limit without waiting for it.
        // The wait before this makes sure the command was really sent, so that its send time is no
        // longer about to be set.
        res_query_get_channel(RES_QUERY_HUB_SHUB)->send_time -= 51;
        res_query_timer_tick();
    });
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ("http://a.invalid/2", request(1).value("url", ""));
    on([&] {
        res_query_get_channel(RES_QUERY_HUB_SHUB)->send_time -= 51;
        res_query_timer_tick();
    });
    ASSERT_TRUE(b.wait(1));
    // With no retries left, the timeout reaches b as result -1, with not_found and size both 0.
    EXPECT_EQ((std::vector<std::string>{"shub -1 0 0"}), b.all());
    EXPECT_TRUE(a.all().empty());
}

TEST_F(ResQuery, EmuleHubCommandTakesTheBytes) {
    Answers a;
    // A plain command of the eMule module, enciphered here as the module does.
    B body;
    body.u32(0).u16(0).u16(7001).raw(std::string(20, 'x'));
    // The 9 is the sequence number the hub must report back below, and 7001 is the command number
    // in the body.
    const Bytes plain = packet(54, 9, body);
    on([&] {
        char head[RES_QUERY_HTTP_HEAD_MAX];
        // Goes in as the room in head and comes back as the length of the header written.
        int32_t head_len = sizeof head;
        // The HTTP header is built before the body is enciphered, so the final length has to be
        // worked out ahead. The first 12 bytes of the packet stay outside the cipher and are left
        // out of the length given to res_query_cipher_len.
        const uint32_t content = RES_QUERY_HEADER_LEN + res_query_cipher_len(static_cast<uint32_t>(plain.size()) - 12);
        ASSERT_EQ(0, res_query_build_http_header(head, &head_len, content, RES_QUERY_HUB_EMULE_HUB));
        void* mem = nullptr;
        // Enciphering happens in place and can lengthen the command, so 16 spare bytes follow it.
        // n goes in as the plain length and comes back as the enciphered one.
        ASSERT_EQ(0, pw_malloc(static_cast<uint32_t>(head_len) + plain.size() + 16, &mem));
        char* bytes = static_cast<char*>(mem);
        std::memcpy(bytes, head, static_cast<size_t>(head_len));
        std::memcpy(bytes + head_len, plain.data(), plain.size());
        uint32_t n = static_cast<uint32_t>(plain.size());
        ASSERT_EQ(0, res_query_encrypt_cmd(bytes + head_len, &n));
        ASSERT_EQ(0, res_query_emule_hub_send(RES_QUERY_HUB_EMULE_HUB, 2, &bytes, static_cast<uint32_t>(head_len) + n,
                                              Answers::emule, &a));
        // An accepted command takes the buffer and clears the caller's pointer, so there is
        // nothing to free here, in contrast to the refused call in the test above.
        EXPECT_EQ(nullptr, bytes);
        EXPECT_EQ(2u, res_query_get_channel(RES_QUERY_HUB_EMULE_HUB)->current->extra);
    });
    ASSERT_TRUE(wait_requests(1));
    // The fake read what we sent with its own decipher.
    EXPECT_EQ(9, request(0)["seq"]);
    // The hub can name the command number only after deciphering the body, so even this error text
    // shows that the cipher and the lengths agree.
    EXPECT_EQ("unknown command 7001", request(0).value("error", ""));
}

}  // namespace

// The tracker client and the DHT and Kad node are reached through the tables
// the p2p floor hands in: each call goes to its entry with the right network
// index, and without tables a query fails while a cancel or a callback set
// does nothing.
namespace peer_search {

// The table entries are plain function pointers and their lambdas can't capture, so the calls are
// recorded in a global. The test clears it before each part.
std::vector<std::string> g_calls;
void peer_cb(void*, uint32_t, uint16_t) {}
void result_cb(void*, int32_t) {}
void kad_cb(void*, const uint8_t*, ED2K_TAG_LIST*) {}

// Entries are matched to fields by position, so their order must follow the struct. In each body
// the comma operator records the call and then yields 0 as the return value.
const RES_QUERY_TRACKER_OPS kTracker{
    [] { return g_calls.push_back("tracker init"), 0; },
    [] { return g_calls.push_back("tracker uninit"), 0; },
    [](void*, BT_TRACKER_RESULT_CB, const char* url, const uint8_t*) {
        return g_calls.push_back(std::string("tracker query ") + url), 0;
    },
    [](void*) { return g_calls.push_back("tracker cancel"), 0; },
    [](BT_TRACKER_PEER_CB) { return g_calls.push_back("tracker callback"), 0; },
};

// DHT and Kad share this one table. The search and stop entries tell them apart by the last
// argument, the network index: 0 for DHT and 1 for Kad.
const RES_QUERY_DHT_OPS kDht{
    [] { return g_calls.push_back("dht init"), 0; },
    [] { return g_calls.push_back("dht uninit"), 0; },
    [](const uint8_t*, uint32_t len, void*, uint64_t size, uint32_t index) {
        return g_calls.push_back("search " + std::to_string(len) + " " + std::to_string(size) + " " +
                                 std::to_string(index)),
               0;
    },
    [](void*, uint32_t index) { return g_calls.push_back("stop " + std::to_string(index)), 0; },
    [](void*, LIST*) { return g_calls.push_back("dht nodes"), 0; },
    [](uint32_t, uint16_t port, uint32_t) { return g_calls.push_back("kad node " + std::to_string(port)), 0; },
    [](DK_DHT_PEER_CALLBACK) { return g_calls.push_back("dht callback"), 0; },
    [](DK_KAD_SOURCE_CALLBACK) { return g_calls.push_back("kad callback"), 0; },
};

}  // namespace peer_search

TEST(ResQueryPeerSearch, CallsGoToTheInstalledTables) {
    using namespace peer_search;
    const uint8_t hash[20] = {1};
    int owner = 0;
    g_calls.clear();
    // Installing alone calls nothing, since the expected list starts with the tracker query and
    // holds no init entry.
    res_query_install_peer_search(&kTracker, &kDht);
    EXPECT_EQ(0, res_query_bt_tracker(&owner, result_cb, "http://127.0.0.1:1/announce", hash));
    // A DHT search passes the 20-byte hash with size 0 and index 0, recorded as "search 20 0 0".
    // The Kad search after it passes 16 bytes, its file size and index 1, giving "search 16 777
    // 1".
    EXPECT_EQ(0, res_query_dht_get_peers(&owner, hash));
    EXPECT_EQ(0, res_query_kad_find_sources(&owner, hash, 777));
    EXPECT_EQ(0, res_query_dht_add_node(&owner, nullptr));
    EXPECT_EQ(0, res_query_kad_add_node(0x0100007F, 4672, 8));
    EXPECT_EQ(0, res_query_set_bt_tracker_callback(peer_cb));
    EXPECT_EQ(0, res_query_set_dht_callback(peer_cb));
    EXPECT_EQ(0, res_query_set_kad_callback(kad_cb));
    EXPECT_EQ(0, res_query_cancel(&owner, RES_QUERY_HUB_BT_TRACKER));
    EXPECT_EQ(0, res_query_cancel(&owner, RES_QUERY_HUB_DHT));
    EXPECT_EQ(0, res_query_cancel(&owner, RES_QUERY_HUB_KAD));
    EXPECT_EQ((std::vector<std::string>{"tracker query http://127.0.0.1:1/announce", "search 20 0 0", "search 16 777 1",
                                        "dht nodes", "kad node 4672", "tracker callback", "dht callback",
                                        "kad callback", "tracker cancel", "stop 0", "stop 1"}),
              g_calls);

    g_calls.clear();
    // Takes the tables out again, which also leaves none installed for tests that run later in the
    // same process.
    res_query_install_peer_search(nullptr, nullptr);
    EXPECT_EQ(ERR_GENERIC, res_query_bt_tracker(&owner, result_cb, "http://127.0.0.1:1/announce", hash));
    EXPECT_EQ(ERR_GENERIC, res_query_dht_get_peers(&owner, hash));
    EXPECT_EQ(ERR_GENERIC, res_query_kad_find_sources(&owner, hash, 777));
    EXPECT_EQ(ERR_GENERIC, res_query_kad_add_node(0x0100007F, 4672, 8));
    EXPECT_EQ(0, res_query_set_dht_callback(peer_cb));
    EXPECT_EQ(0, res_query_cancel(&owner, RES_QUERY_HUB_DHT));
    EXPECT_TRUE(g_calls.empty());
}
