// DHT and Kad module: managers made by the first search and torn down after
// their idle ticks, search states, the UDP endpoint's queue limit and
// receiving, all over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/p2p/dk_dht.h"
#include "engine/p2p/dk_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

using dktest::DkEngineTest;
using namespace std::chrono_literals;
using dktest::UdpPeer;

const uint8_t kHashA[20] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                            0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
// The remaining bytes are zero. Tests pass it as a 20-byte DHT key and also as a 16-byte Kad key.
const uint8_t kHashB[20] = {0xB1};
// Owners are identified by address alone; the values of these ints are not used.
int owner_a, owner_b, owner_c;

// Fixture with a local UDP socket in the role of the root node, so the pings sent at start-up can
// be received and checked.
class DkModule : public DkEngineTest {
  protected:
    void preset(dktest::NodeSettings* s) override {
        // router_ is a member and is constructed before any fixture method runs, so its port is
        // already known here.
        s->root_nodes = "127.0.0.1:" + std::to_string(router_.port()) + ";";
    }
    // Returns the raw result, since many tests expect a refusal. Index 0 is the DHT and takes
    // 20-byte keys; index 1 is Kad with 16-byte keys.
    int32_t start(const uint8_t* key, uint32_t len, void* owner, uint32_t index = 0) {
        int32_t rc = -100;
        run([&] { rc = dk_start_search(key, len, owner, 0, index); });
        return rc;
    }
    bool has_manager(uint32_t index = 0) {
        bool yes = false;
        run([&] { yes = dk_test_manager(index) != nullptr; });
        return yes;
    }
    // Needs an existing table, so call it only while a manager is running.
    std::string own_id() {
        std::string id;
        run([&] { id = dktest::bytes(dk_rt_get_own_id(dk_rt_get(0)), 20); });
        return id;
    }
    UdpPeer router_;
};

TEST_F(DkModule, FirstSearchMakesTheManagerWhichPingsTheRoutersAndCachedNodes) {
    UdpPeer cached;
    std::string file(20, 'C');
    const uint32_t n = 1;
    const uint32_t ip = dktest::loopback_ip();
    const uint16_t port = cached.port();
    file += dktest::bytes(&n, 4) + dktest::bytes(&ip, 4) + dktest::bytes(&port, 2);
    // Written before the first search, because making the manager is what reads the cache.
    ASSERT_TRUE(test_util::write_file(dir_.file("dht.cfg"), file));
    init();
    // init alone starts nothing; the manager appears with the first search.
    EXPECT_FALSE(has_manager());
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    ASSERT_TRUE(has_manager());
    uint16_t bound = 0;
    run([&] { bound = dk_test_manager(0)->socket->local_port; });
    EXPECT_EQ(node_.dht_port, bound);
    EXPECT_EQ(std::string(20, 'C'), own_id());
    // The router comes from the settings and the other peer from the cache file. Both must get a
    // ping from the bound port that carries the cached id.
    for (UdpPeer* p : {&router_, &cached}) {
        std::string d;
        uint16_t from = 0;
        ASSERT_TRUE(p->recv(&d, &from));
        EXPECT_EQ(node_.dht_port, from);
        auto msg = dktest::bdecode(d);
        ASSERT_TRUE(msg);
        EXPECT_EQ("q", msg->get("y")->s);
        EXPECT_EQ("ping", msg->get("q")->s);
        EXPECT_EQ(std::string(20, 'C'), msg->get("a")->get("id")->s);
        EXPECT_EQ(nullptr, msg->get("v"));
    }
    EXPECT_EQ(DK_ERR_ALREADY_SEARCHING, start(kHashA, 20, &owner_b));  // same info hash
    EXPECT_EQ(DK_ERR_ALREADY_SEARCHING, start(kHashB, 20, &owner_a));  // same owner
    EXPECT_EQ(DK_ERR_ALREADY_SEARCHING, start(kHashB, 16, &owner_c));  // key of another length
    // Index 2 names neither network and gives the plain error.
    EXPECT_EQ(-1, start(kHashB, 20, &owner_c, 2));
    // The refused calls left nothing behind: this key and this owner are both still free.
    EXPECT_EQ(0, start(kHashB, 20, &owner_c));
}

TEST_F(DkModule, IdleManagerIsTornDownAfterSixtyOneTicksSavingItsCache) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    // Taken while the manager is alive, because the table goes away with it.
    const std::string id = own_id();
    run([&] { EXPECT_EQ(0, dk_stop_search(&owner_a, 0)); });
    run([&] { EXPECT_EQ(0, dk_stop_search(&owner_a, 0)); });  // none: still 0
    // The idle count starts once no search is left. Sixty ticks are still tolerated and the next
    // one tears the manager down, which is also when the cache is written.
    ticks(0, 60);
    EXPECT_TRUE(has_manager());
    EXPECT_FALSE(test_util::file_exists(dir_.file("dht.cfg")));
    ticks(0, 1);
    EXPECT_FALSE(has_manager());
    const auto file = test_util::read_file(dir_.file("dht.cfg"));
    // At least the id and the count; nodes learned in the meantime would add entries.
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(id, dktest::bytes(file.data(), 20));
    // A later search makes a new manager, which reads the id back.
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    EXPECT_EQ(id, own_id());
}

class DkModuleShortCycle : public DkModule {
  protected:
    void preset(dktest::NodeSettings* s) override {
        // The base preset is kept so that the root node still points at router_.
        DkModule::preset(s);
        settings_set_int("dk_setting._find_node_idle_count", 2);
        settings_set_int("dk_setting._res_query_interval", 4);
    }
};

TEST_F(DkModuleShortCycle, FinishedSearchIsStoppedAndRunAgainAfterItsInterval) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    // Looks the search up afresh on each call and copies both values out inside run, so no pointer
    // into engine state is held between ticks.
    auto state = [&] {
        uint32_t s = 9, count = 9;
        run([&] {
            DK_SEARCH* search = dk_test_search(&owner_a, 0);
            s = search->state;
            count = search->tick_count;
        });
        return std::make_pair(s, count);
    };
    EXPECT_EQ(DK_SEARCH_RUNNING, state().first);
    ticks(0, 3);  // no candidates: the lookup ends after more than 2 idle ticks
    // The third tick ends the lookup and already counts as the first tick of the waiting time.
    EXPECT_EQ(std::make_pair(DK_SEARCH_FINISHED, 1u), state());
    ticks(0, 3);
    EXPECT_EQ(std::make_pair(DK_SEARCH_FINISHED, 4u), state());
    ticks(0, 1);
    // The interval is 4, and the restart comes when the count would pass it: three more ticks
    // reach 4, and the next one resets it to 0 and runs the search again.
    EXPECT_EQ(std::make_pair(DK_SEARCH_RUNNING, 0u), state());
}

TEST_F(DkModule, SendQueueRefusesPastFiftyOneDatagrams) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    // Lets the start-up pings leave first, so that most of the queue is free for the sink.
    router_.drain(200);
    UdpPeer sink;
    int accepted = 0, to_sink = 0, refused_rc = 0;
    run([&] {
        DK_SOCKET* sock = dk_get_socket(0);
        // Whatever is still queued takes up room, so it is counted into the total. Filling the
        // queue in one run call keeps sends from disturbing the exact number.
        const uint32_t queued = list_size(&sock->send_queue);
        for (uint32_t i = queued; i < 60; ++i) {
            char* buf = nullptr;
            uint32_t len = 0;
            dk_dht_ping(&buf, &len);
            const int32_t rc = dk_socket_queue_packet(sock, dktest::loopback_ip(), sink.port(), buf, len, nullptr, 0);
            if (rc == 0) {
                ++to_sink;
            } else {
                refused_rc = rc;
                // A queued buffer belongs to the socket; after a refusal it is still the caller's
                // and has to be freed here.
                pw_free(buf);
            }
        }
        accepted = to_sink + static_cast<int>(queued);
    });
    EXPECT_EQ(51, accepted);
    EXPECT_EQ(-1, refused_rc);
    EXPECT_EQ(static_cast<size_t>(to_sink), sink.drain(300).size());  // every queued one goes out
}

TEST_F(DkModule, KeyPendingForAnotherLookupIsRefused) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    UdpPeer sink;
    int32_t first = -100, same = -100, other = -100;
    // Plain ints serve as lookups because just their addresses are compared here.
    int lookup_a = 0, lookup_b = 0;
    run([&] {
        DK_SOCKET* sock = dk_get_socket(0);
        auto send = [&](void* lookup) {
            char* buf = nullptr;
            uint32_t len = 0;
            dk_dht_ping(&buf, &len);
            const int32_t rc = dk_socket_queue_packet(sock, dktest::loopback_ip(), sink.port(), buf, len, lookup, 77);
            if (rc != 0) pw_free(buf);
            return rc;
        };
        first = send(&lookup_a);
        // The same lookup may queue the same key again; only a different lookup is refused while
        // the key is pending.
        same = send(&lookup_a);
        other = send(&lookup_b);
        EXPECT_EQ(&lookup_a, dk_socket_find_pending(sock, 77));
        // Removal goes by lookup, not by key, and clears both entries made above. It also keeps
        // the addresses of these local ints from staying in the socket after the test.
        dk_socket_remove_pending(sock, &lookup_a);
        EXPECT_EQ(nullptr, dk_socket_find_pending(sock, 77));
    });
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, same);
    EXPECT_EQ(DK_ERR_KEY_PENDING, other);
}

TEST_F(DkModule, EmptyDatagramIsDroppedAndReceivingGoesOn) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    UdpPeer peer;
    // Sent first, so the answer to the second datagram proves that the receive loop survived this
    // one.
    peer.send(node_.dht_port, "");
    // A bencoded ping query with a 20-byte id and transaction id "xy", which the reply has to
    // repeat.
    std::string ping = "d1:ad2:id20:" + std::string(20, 'P') + "e1:q4:ping1:t2:xy1:y1:qe";
    peer.send(node_.dht_port, ping);
    std::string d;
    ASSERT_TRUE(peer.recv(&d));
    auto msg = dktest::bdecode(d);
    ASSERT_TRUE(msg);
    EXPECT_EQ("xy", msg->get("t")->s);
    uint32_t dropped = 0;
    // Read after the reply has arrived, when both datagrams have been handled.
    run([&] { dropped = dk_test_dropped_packets(); });
    EXPECT_EQ(1u, dropped);
}

TEST_F(DkModule, UninitTearsDownRunningManagersWithPendingWork) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    ASSERT_EQ(0, start(kHashB, 16, &owner_b, 1));
    // Uninit follows the starts without any ticks of the test's own, so both managers still have
    // searches running and have to be torn down with them.
    run([&] {
        EXPECT_EQ(0, dk_uninit());
        EXPECT_EQ(nullptr, dk_test_manager(0));
        EXPECT_EQ(nullptr, dk_test_manager(1));
        EXPECT_EQ(-1, dk_start_search(kHashA, 20, &owner_a, 0, 0));  // not initialised
    });
    // Teardown through uninit saves the caches just as idle teardown does, one file for each
    // network.
    EXPECT_TRUE(test_util::file_exists(dir_.file("dht.cfg")));
    EXPECT_TRUE(test_util::file_exists(dir_.file("kad.cfg")));
}

TEST_F(DkModule, TorrentNodesArePingedAndBecomeCandidates) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    router_.drain(200);
    UdpPeer node;
    DK_NODE_ADDR addr{dktest::loopback_ip(), node.port()};
    // The port is above 65535 and fits no UDP address. The entry must be passed over without
    // failing the whole list.
    DK_NODE_ADDR bad{dktest::loopback_ip(), 70000};
    run([&] {
        LIST nodes;
        list_init(&nodes);
        list_push(&nodes, &addr);
        list_push(&nodes, &bad);
        EXPECT_EQ(0, dk_add_dht_nodes(&owner_a, &nodes));
        EXPECT_EQ(0, dk_add_dht_nodes(&owner_b, &nodes));  // no search: nothing
        list_clear(&nodes);
    });
    // The ping comes from the added contact, but get_peers needs a tick of the lookup to go out to
    // its new candidate.
    ticks(0, 1);
    bool ping = false, get_peers = false;
    // The order of the two queries does not matter, so the loop collects everything and sets a
    // flag for each kind.
    for (const std::string& d : node.drain(300)) {
        auto msg = dktest::bdecode(d);
        ASSERT_TRUE(msg);
        if (msg->get("q")->s == "ping") ping = true;
        if (msg->get("q")->s == "get_peers") {
            get_peers = true;
            EXPECT_EQ(dktest::bytes(kHashA, 20), msg->get("a")->get("info_hash")->s);
        }
    }
    EXPECT_TRUE(ping);
    EXPECT_TRUE(get_peers);
}

}  // namespace

namespace {

// Uses the real timer instead of ticks(): one tick each 20 ms and a limit of 5 idle ticks, so
// teardown takes a fraction of a second.
class DkModuleTimer : public DkModule {
  protected:
    void preset(dktest::NodeSettings* s) override {
        DkModule::preset(s);
        s->tick_ms = 20;
        settings_set_int("dk_setting._manager_idle_count", 5);
    }
};

TEST_F(DkModuleTimer, TheTimerTearsTheIdleManagerDown) {
    init();
    ASSERT_EQ(0, start(kHashA, 20, &owner_a));
    // About ten timer ticks, twice the idle limit, so a manager that ignored its running search
    // would be gone by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(has_manager());  // a search keeps it
    run([&] { dk_stop_search(&owner_a, 0); });
    bool gone = false;
    // Polls rather than sleeping for a fixed time, so a slow machine gets its 2 seconds and a fast
    // one ends early.
    for (int i = 0; i < 100 && !gone; ++i) {  // at most 2 seconds
        std::this_thread::sleep_for(20ms);
        gone = !has_manager();
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(test_util::file_exists(dir_.file("dht.cfg")));
}

}  // namespace
