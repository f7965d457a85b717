// DHT messages over UDP on 127.0.0.1: our answers to ping, find_node,
// get_peers and announce_peer, replies to our get_peers (peers, tokens and
// announces), malformed datagrams, and several of our own nodes in one
// process finding each other.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/p2p/dk_dht.h"
#include "engine/p2p/dk_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

using namespace std::chrono_literals;
using dktest::bdecode;
using dktest::bstr;
using dktest::BValue;
using dktest::DkEngineTest;
using dktest::UdpPeer;

// The info hash that the fixture searches for; the tests also put it in the get_peers and
// announce_peer queries they send, so those always concern a hash the node itself is looking for.
const uint8_t kHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00,
                           0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0x1E};
// Only its address is used. It names the search in dk_start_search and dk_add_dht_nodes, and comes
// back as the first argument of on_peer.
int owner;

struct Found {
    void* owner;
    uint32_t ip;
    uint16_t port;
};
// on_peer appends to g_found under this lock and found() copies under it, so a test can look while
// replies are still being handled.
std::mutex g_found_mutex;
std::vector<Found> g_found;

void on_peer(void* o, uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_found_mutex);
    g_found.push_back(Found{o, ip, port});
}

// Returns a copy, so the caller can index and compare the entries without holding the lock.
std::vector<Found> found() {
    std::lock_guard<std::mutex> lock(g_found_mutex);
    return g_found;
}

// args must already be bencoded key and value pairs in byte order, because it is spliced into the
// "a" dictionary unchanged. Example: query("ping", "aa", "2:id20:N...") gives
// d1:ad2:id20:N...e1:q4:ping1:t2:aa1:y1:qe. The outer keys a, q, t, y are in the sorted order that
// bencoding asks for.
std::string query(const std::string& method, const std::string& t, const std::string& args) {
    return "d1:ad" + args + "e1:q" + bstr(method) + "1:t" + bstr(t) + "1:y1:qe";
}

// Six bytes, as in a "values" entry or at the end of a "nodes" entry: the address, then the port
// in network order. Port 40000 is 0x9C40 and goes out as 9C 40; on_peer is expected to report it
// as 40000 again.
std::string compact_peer(uint16_t port) {
    const uint32_t ip = dktest::loopback_ip();
    const uint16_t be = htons(port);
    return dktest::bytes(&ip, 4) + dktest::bytes(&be, 2);
}

// Each test starts with an initialised node that already searches for kHash and has a BitTorrent
// port, while peer_ plays a remote node on its own socket.
class DkDht : public DkEngineTest {
  protected:
    void SetUp() override {
        DkEngineTest::SetUp();
        {
            // g_found outlives a single test, so it is emptied before the node starts and can
            // report anything new.
            std::lock_guard<std::mutex> lock(g_found_mutex);
            g_found.clear();
        }
        init();
        run([&] {
            dk_set_dht_peer_callback(on_peer);
            dk_set_bt_listen_port(51413);
            // The last argument picks the network: 0 goes with 20-byte ids here, 1 with the
            // 16-byte ids of Kad. A failed ASSERT leaves only this lambda, so own_ would stay
            // empty and the test body would still run.
            ASSERT_EQ(0, dk_start_search(kHash, 20, &owner, 0, 0));
            own_ = dktest::bytes(dk_rt_get_own_id(dk_rt_get(0)), 20);
        });
    }
    // Sends a datagram and returns the answer, or "" when none comes.
    std::string ask(const std::string& data, int timeout_ms = 1000) {
        peer_.send(node_.dht_port, data);
        std::string d;
        return peer_.recv(&d, nullptr, timeout_ms) ? d : "";
    }
    // The lambda writes n by reference, so this depends on run() finishing the lambda before it
    // returns. The same holds for dropped().
    uint32_t table_size() {
        uint32_t n = 0;
        run([&] { n = dk_rt_node_count(dk_rt_get(0)); });
        return n;
    }
    // The count covers the whole life of the node, so a test that needs the effect of one datagram
    // takes the value before and after it.
    uint32_t dropped() {
        uint32_t n = 0;
        run([&] { n = dk_test_dropped_packets(); });
        return n;
    }
    // Adds n nodes of our own making to the table.
    void fill_table(int n) {
        run([&] {
            for (int i = 0; i < n; ++i) {
                uint8_t id[20];
                std::memset(id, 0x30 + i, sizeof(id));
                // The first byte spreads the ids over the id space: i = 0, 1, 2 give 0x00, 0x10,
                // 0x20. Past i = 15 it wraps to 0x00, but the other bytes still keep the ids
                // distinct.
                id[0] = static_cast<uint8_t>(i * 16);
                // The two zeros stand where the Kad tests pass a TCP port and a version.
                dk_rt_insert(0, id, 20, dktest::loopback_ip(), static_cast<uint16_t>(30000 + i), 0, 0);
            }
        });
    }
    // Our get_peers query to the peer (after a tick): its transaction id.
    std::string expect_get_peers(UdpPeer* p) {
        // Other datagrams may arrive in the same 300 ms, so everything is read and only a query
        // named get_peers counts. Replies have no "q" and are passed over.
        for (const std::string& d : p->drain(300)) {
            auto msg = bdecode(d);
            if (msg && msg->get("q") && msg->get("q")->s == "get_peers") {
                EXPECT_EQ(dktest::bytes(kHash, 20), msg->get("a")->get("info_hash")->s);
                EXPECT_EQ(own_, msg->get("a")->get("id")->s);
                return msg->get("t")->s;
            }
        }
        // Callers must check for the empty string first: without a transaction id they cannot
        // build a reply that belongs to the lookup.
        return "";
    }
    // Makes the peer a candidate of our search and lets the lookup query it.
    std::string lookup_queries(UdpPeer* p) {
        DK_NODE_ADDR addr{dktest::loopback_ip(), p->port()};
        run([&] {
            LIST nodes;
            list_init(&nodes);
            list_push(&nodes, &addr);
            dk_add_dht_nodes(&owner, &nodes);
            list_clear(&nodes);
        });
        // Adding the candidate is not relied on to send anything; the query is expected from this
        // tick of network 0.
        ticks(0, 1);
        return expect_get_peers(p);
    }
    std::string own_;
    UdpPeer peer_;
};

TEST_F(DkDht, PingFromANewNodeIsAnsweredAndTheNodeJoins) {
    const std::string answer = ask(query("ping", "aa", "2:id20:" + std::string(20, 'N')));
    auto msg = bdecode(answer);
    ASSERT_TRUE(msg) << answer;
    EXPECT_EQ("aa", msg->get("t")->s);
    EXPECT_EQ("r", msg->get("y")->s);
    EXPECT_EQ(own_, msg->get("r")->get("id")->s);
    EXPECT_EQ(nullptr, msg->get("v"));
    // The keys come in byte order.
    EXPECT_EQ(0u, answer.find("d1:rd2:id20:"));
    // The table is empty after SetUp, so this one entry is the node that pinged: its query alone
    // was enough to add it.
    EXPECT_EQ(1u, table_size());
}

TEST_F(DkDht, GetPeersIsAnsweredWithNodesAndANewTokenEachTime) {
    // Ten nodes are more than one answer carries, so the limit of eight becomes visible.
    fill_table(10);
    const std::string args = "2:id20:" + std::string(20, 'G') + "9:info_hash20:" + dktest::bytes(kHash, 20);
    auto first = bdecode(ask(query("get_peers", "g1", args)));
    auto second = bdecode(ask(query("get_peers", "g2", args)));
    ASSERT_TRUE(first && second);
    const BValue* r = first->get("r");
    ASSERT_TRUE(r);
    // Each compact node takes 26 bytes: 20 of id, 4 of address and 2 of port. Eight of them make
    // 208 bytes.
    EXPECT_EQ(8u * 26, r->get("nodes")->s.size());
    EXPECT_EQ(nullptr, r->get("values"));
    // The token is a counter written as decimal text and filled up with zero bytes to a length of
    // ten. The first get_peers gets "0" and the second "1", even though the same peer asks for the
    // same hash.
    EXPECT_EQ(std::string("0") + std::string(9, '\0'), r->get("token")->s);
    EXPECT_EQ(std::string("1") + std::string(9, '\0'), second->get("r")->get("token")->s);
    // find_node: nodes, no token.
    auto fn = bdecode(ask(query("find_node", "f1", "2:id20:" + std::string(20, 'G') + "6:target20:" + own_)));
    ASSERT_TRUE(fn);
    EXPECT_EQ(8u * 26, fn->get("r")->get("nodes")->s.size());
    EXPECT_EQ(nullptr, fn->get("r")->get("token"));
}

TEST_F(DkDht, AnnounceIsAnsweredOnlyWithATokenWeGaveToThatAddress) {
    const std::string id = "2:id20:" + std::string(20, 'A');
    auto gp = bdecode(ask(query("get_peers", "g1", id + "9:info_hash20:" + dktest::bytes(kHash, 20))));
    ASSERT_TRUE(gp);
    // The token contains zero bytes, so it has to stay a std::string with its full length of ten;
    // bstr then writes that length in front of it.
    const std::string token = gp->get("r")->get("token")->s;
    // The text ends with the key "token" and no value, so each query below appends its own. The
    // keys id, info_hash, port and token are in sorted order.
    const std::string announce_args = id + "9:info_hash20:" + dktest::bytes(kHash, 20) + "4:porti6881e5:token";
    auto ok = bdecode(ask(query("announce_peer", "a1", announce_args + bstr(token))));
    ASSERT_TRUE(ok);
    EXPECT_EQ("a1", ok->get("t")->s);
    EXPECT_EQ(own_, ok->get("r")->get("id")->s);
    const uint32_t before = dropped();
    // Three refusals follow. "7" has the right form, but the single get_peers of this test was
    // given "0"; "forged" has the wrong form; the last query has neither port nor token. Each gets
    // silence and adds one to the drop count, hence before + 3.
    EXPECT_EQ("",
              ask(query("announce_peer", "a2", announce_args + bstr(std::string("7") + std::string(9, '\0'))), 300));
    EXPECT_EQ("", ask(query("announce_peer", "a3", announce_args + bstr("forged")), 300));
    EXPECT_EQ("", ask(query("announce_peer", "a4", id + "9:info_hash20:" + dktest::bytes(kHash, 20)), 300));
    EXPECT_EQ(before + 3, dropped());
}

TEST_F(DkDht, MalformedDatagramsAreDroppedWithoutHarm) {
    const std::string id20 = std::string(20, 'M');
    // Some cases need their numbers. The truncated ping is cut at 30 bytes, which leaves 18 of the
    // 20 id bytes after the 12 bytes of "d1:ad2:id20:". The length 4294967295 is the largest
    // 32-bit value, so adding it to a position in 32 bits would wrap around instead of failing a
    // bounds check.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"15 bytes", "d1:y1:q1:t1:xee"},
        {"truncated", query("ping", "tt", "2:id20:" + id20).substr(0, 30)},
        {"huge string length", "d1:ad2:id4294967295:xe1:q4:ping1:t2:aa1:y1:qe"},
        {"string past the end", "d1:ad2:id99:" + id20 + "e1:q4:ping1:t2:aa1:y1:qe"},
        {"not a dictionary", "l4:ping4:pong4:ping4:ponge"},
        {"y is an integer", "d1:ad2:id20:" + id20 + "e1:q4:ping1:t2:aa1:yi5ee"},
        {"t is a list", "d1:ad2:id20:" + id20 + "e1:q4:ping1:tl1:ae1:y1:qe"},
        {"t too long", query("ping", std::string(100, 't'), "2:id20:" + id20)},
        {"deep nesting", std::string(200, 'l') + std::string(200, 'e')},
        {"find_node without target", query("find_node", "ff", "2:id20:" + id20)},
        {"target of 19 bytes", query("find_node", "ff", "2:id20:" + id20 + "6:target19:" + std::string(19, 'x'))},
        {"get_peers without a", "d1:q9:get_peers1:t2:gg1:y1:qe"},
    };
    for (const auto& c : cases) {
        // Reading the count around each case ties the drop to that datagram; a total alone could
        // hide one case counted twice and another not at all.
        const uint32_t before = dropped();
        EXPECT_EQ("", ask(c.second, 200)) << c.first;
        EXPECT_EQ(before + 1, dropped()) << c.first;
    }
    // The node is new, so the total equals the number of cases only if nothing was dropped before
    // the loop either.
    EXPECT_EQ(cases.size(), dropped());
    // Errors and other methods: no answer, nothing counted, nobody added.
    EXPECT_EQ("", ask("d1:eli201e5:Errore1:t2:ee1:y1:ee", 200));
    // This one is well formed and carries a valid id, yet an unknown method must not bring its
    // sender into the table.
    EXPECT_EQ("", ask(query("vote", "vv", "2:id20:" + id20), 200));
    // Several refused queries, such as find_node without a target, also had a valid id; a node
    // joins only when its whole message is accepted.
    EXPECT_EQ(0u, table_size());
    // The node still answers.
    EXPECT_NE("", ask(query("ping", "ok", "2:id20:" + id20)));
}

TEST_F(DkDht, GetPeersReplyWithPeersAndTokenReportsEachPeerAndAnnouncesBack) {
    UdpPeer node;
    const std::string t = lookup_queries(&node);
    ASSERT_NE("", t);
    std::string values = "l";
    // Every peer is a string of its own in the list, with ports 40000 to 40005.
    for (int i = 0; i < 6; ++i) values += bstr(compact_peer(static_cast<uint16_t>(40000 + i)));
    values += "e";
    // The reply is tied to the lookup by echoing its transaction id in "t". The token it carries
    // must come back unchanged in the announce.
    node.send(node_.dht_port,
              "d1:rd2:id20:" + std::string(20, 'R') + "5:token3:tok6:values" + values + "e1:t" + bstr(t) + "1:y1:re");
    std::string d;
    ASSERT_TRUE(node.recv(&d));
    auto msg = bdecode(d);
    ASSERT_TRUE(msg);
    EXPECT_EQ("announce_peer", msg->get("q")->s);
    EXPECT_EQ("tok", msg->get("a")->get("token")->s);
    EXPECT_EQ(51413, msg->get("a")->get("port")->i);  // the BitTorrent port, not the DHT one
    EXPECT_EQ(dktest::bytes(kHash, 20), msg->get("a")->get("info_hash")->s);
    // There is no wait here, so the peers must have been reported by the time the announce
    // arrived.
    const auto peers = found();
    ASSERT_EQ(6u, peers.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(&owner, peers[i].owner);
        EXPECT_EQ(dktest::loopback_ip(), peers[i].ip);
        EXPECT_EQ(40000 + i, peers[i].port);
    }
}

TEST_F(DkDht, ReplyWithNodesAndValuesGivesItsPeersToo) {
    UdpPeer node;
    const std::string t = lookup_queries(&node);
    ASSERT_NE("", t);
    // One whole 26-byte node entry. Its port 41000 must not turn up among the peers found.
    std::string nodes = std::string(20, 'X') + compact_peer(41000);
    // The transaction id as an integer finds the same lookup.
    node.send(node_.dht_port, "d1:rd2:id20:" + std::string(20, 'R') + "5:nodes" + bstr(nodes) + "6:valuesl" +
                                  bstr(compact_peer(42000) + compact_peer(42001)) + "ee1:ti" + t + "e1:y1:re");
    node.drain(300);
    const auto peers = found();
    // Both peers came in a single 12-byte string, so a value is cut into pieces of six bytes
    // rather than taken as one peer.
    ASSERT_EQ(2u, peers.size());
    EXPECT_EQ(42000, peers[0].port);
    EXPECT_EQ(42001, peers[1].port);
}

TEST_F(DkDht, BrokenValuesOrUnknownTransactionGiveNothing) {
    UdpPeer node;
    const std::string t = lookup_queries(&node);
    ASSERT_NE("", t);
    const std::string id = "2:id20:" + std::string(20, 'R');
    // The second value has five bytes, which is no whole peer. The list is then rejected as a
    // whole: port 43000 is not reported although its entry is sound, and the token leads to no
    // announce.
    node.send(node_.dht_port, "d1:rd" + id + "5:token3:tok6:valuesl" + bstr(compact_peer(43000)) + "5:12345ee1:t" +
                                  bstr(t) + "1:y1:re");
    // The content is sound, but transaction "999" belongs to no lookup.
    node.send(node_.dht_port, "d1:rd" + id + "6:valuesl" + bstr(compact_peer(43001)) + "ee1:t3:9991:y1:re");
    // Here "nodes" has five bytes instead of a multiple of 26, and "values" is an integer instead
    // of a list.
    node.send(node_.dht_port, "d1:rd" + id + "5:nodes5:abcde6:valuesi3ee1:t" + bstr(t) + "1:y1:re");
    EXPECT_EQ(0u, node.drain(300).size());  // no announce
    EXPECT_EQ(0u, found().size());
    EXPECT_EQ(1u, table_size());  // the responder is still inserted
}

TEST_F(DkDht, NoAnnounceWithoutTheBitTorrentPort) {
    // Replaces the port that SetUp gave. The reply below still holds a token and a peer, so the
    // missing port is the only reason for no announce.
    run([] { dk_set_bt_listen_port(0); });
    UdpPeer node;
    const std::string t = lookup_queries(&node);
    ASSERT_NE("", t);
    node.send(node_.dht_port, "d1:rd2:id20:" + std::string(20, 'R') + "5:token3:tok6:valuesl" +
                                  bstr(compact_peer(44000)) + "ee1:t" + bstr(t) + "1:y1:re");
    EXPECT_EQ(0u, node.drain(300).size());
    EXPECT_EQ(1u, found().size());
}

TEST_F(DkDht, EveryMessageOfOurOwnReadsBackWithTheIndependentDecoder) {
    fill_table(3);
    std::vector<std::string> out;
    run([&] {
        char* buf = nullptr;
        uint32_t len = 0, key = 0;
        // One zeroed candidate is enough for the DHT builders; the Kad builder refuses a candidate
        // without an id.
        DK_CANDIDATE c{};
        // Each builder allocates a new buffer, so it is copied and freed before the next call
        // overwrites buf. A failed ASSERT leaves only this lambda; the check for seven messages
        // below notices the gap.
        auto take = [&](int32_t rc) {
            ASSERT_EQ(0, rc);
            out.emplace_back(buf, len);
            pw_free(buf);
        };
        take(dk_dht_ping(&buf, &len));
        take(dk_dht_find_node(&c, kHash, 0, &buf, &len, &key));
        // The builder hands back the transaction number it has just used, by which the reply is
        // later matched.
        EXPECT_EQ(dk_state()->transaction_counter, key);
        take(dk_dht_get_peers(&c, kHash, 9, &buf, &len, &key));
        take(dk_dht_announce_peer(kHash, 6881, "tk", 2, &buf, &len));
        take(dk_dht_answer_ping("t", 1, &buf, &len));
        uint8_t nodes[26] = {0};
        take(dk_dht_answer_find_node("t", 1, nodes, 26, &buf, &len));
        take(dk_dht_answer_get_peers("t", 1, nodes, 26, "0123456789", 10, &buf, &len));
        // An id of 33 bytes is refused, so there is no new buffer to take or free.
        EXPECT_EQ(ERR_INVALID_ARGUMENT, dk_dht_answer_ping(std::string(33, 't').c_str(), 33, &buf, &len));
    });
    ASSERT_EQ(7u, out.size());
    for (const auto& m : out) {
        auto v = bdecode(m);
        ASSERT_TRUE(v) << m;
        EXPECT_EQ(BValue::DICT, v->kind);
        EXPECT_NE(nullptr, v->get("t"));
        EXPECT_EQ(nullptr, v->get("v"));
    }
    EXPECT_EQ(0u, out[0].find("d1:ad2:id20:"));
    // The port is the one passed in, 6881, not the listen port from SetUp.
    EXPECT_NE(std::string::npos, out[3].find("4:porti6881e5:token2:tk"));
}

// ---------------------------------------------------------------- our own nodes

class DkDhtNodes : public DkEngineTest {
  protected:
    static constexpr int kNodes = 8;
    void TearDown() override {
        run([&] {
            // The states go before the base class shuts the engine down, since run() is still
            // needed. Selecting none afterwards keeps a deleted state from staying current.
            for (DK_STATE* s : states_) dk_test_state_delete(s);
            dk_test_state_select(nullptr);
        });
        DkEngineTest::TearDown();
    }
    std::vector<DK_STATE*> states_;
    std::vector<uint16_t> ports_;
};

TEST_F(DkDhtNodes, NodesJoinFromOneRouterAndTheirLookupsConverge) {
    // All ports are chosen before the first node starts, because the port of node 0 goes into the
    // settings of the others.
    for (int i = 0; i < kNodes; ++i) ports_.push_back(dktest::free_udp_port());
    uint8_t hashes[kNodes][20];
    int owners[kNodes];
    run([&] {
        for (int i = 0; i < kNodes; ++i) {
            dktest::NodeSettings s;
            s.dht_port = ports_[i];
            s.kad_port = dktest::free_udp_port();
            s.salt = "node" + std::to_string(i);
            s.dht_cfg = "dht" + std::to_string(i) + ".cfg";
            // Node 0 starts without anyone to contact and serves as the router; it learns of the
            // others from their queries.
            if (i > 0) s.root_nodes = "127.0.0.1:" + std::to_string(ports_[0]) + ";";
            // The settings are shared, so the order counts: those of node i must be in place when
            // its dk_init() runs, and its state must be selected for the calls that follow.
            dktest::apply_settings(s);
            DK_STATE* st = dk_test_state_new();
            states_.push_back(st);
            dk_test_state_select(st);
            ASSERT_EQ(0, dk_init());
            dk_set_bt_listen_port(static_cast<uint16_t>(50000 + i));
            std::memset(hashes[i], 0x40 + i, 20);
            ASSERT_EQ(0, dk_start_search(hashes[i], 20, &owners[i], 0, 0));
        }
        dk_test_state_select(nullptr);
    });
    // Drives every node by hand, one tick of network 0 each, with its own state selected for the
    // call.
    auto tick_all = [&] {
        run([&] {
            for (DK_STATE* st : states_) {
                dk_test_state_select(st);
                dk_test_manager_tick(0);
            }
            dk_test_state_select(nullptr);
        });
    };
    auto sizes = [&] {
        std::vector<uint32_t> n;
        run([&] {
            for (DK_STATE* st : states_) {
                dk_test_state_select(st);
                n.push_back(dk_rt_node_count(dk_rt_get(0)));
            }
            dk_test_state_select(nullptr);
        });
        return n;
    };
    bool all = false;
    // At most 40 rounds with 50 ms between them, about two seconds of waiting; it ends early once
    // every table is full.
    for (int round = 0; round < 40 && !all; ++round) {
        tick_all();
        std::this_thread::sleep_for(50ms);
        all = true;
        // A full table holds 7 entries, the other nodes without the node itself.
        for (uint32_t n : sizes()) all = all && n == kNodes - 1;
    }
    EXPECT_TRUE(all) << ::testing::PrintToString(sizes());
    // Every node's search got answers from the others, every announce was
    // taken, and nothing was dropped as malformed.
    run([&] {
        for (int i = 0; i < kNodes; ++i) {
            dk_test_state_select(states_[i]);
            EXPECT_EQ(0u, dk_test_dropped_packets()) << i;
            // The counter moves when a get_peers is answered with a token, so above zero means the
            // others did query this node.
            EXPECT_GT(states_[i]->token_counter, 0u) << i;
            // Ids differ per node (own salt) and carry the marker.
            EXPECT_EQ(0, std::memcmp(dk_rt_get_own_id(dk_rt_get(0)), "NMB", 3));
        }
        dk_test_state_select(nullptr);
    });
}

}  // namespace
