// Routing tables and lookups: key hash, bucket splits, replacement, aging
// pings, the node cache and own id, nearest nodes, lookup candidates and
// thresholds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/p2p/dk_test_util.h"
#include "engine/runtime/crc16.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"

namespace {

using dktest::DkEngineTest;

// ELF hash over the key bytes, then over the two trailing numbers. The expected values are fixed
// constants, so any change to byte order or sign handling shows up here.
TEST(DkKeyHash, MatchesTheElfHashOverBytesAndSignedTail) {
    // Values from an independent python3 implementation.
    uint8_t seq[16];
    for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);
    uint8_t ab[20];
    // Every byte here is above 0x7F, so reading the key as signed instead of unsigned chars can
    // change the hash. The bytes of seq, 0 to 15, cannot show that difference.
    std::memset(ab, 0xAB, sizeof(ab));
    EXPECT_EQ(dk_key_hash(seq, 16, 16, 16), 183413328u);
    EXPECT_EQ(dk_key_hash(seq, 16, 1024, 1024), 99265348u);
    EXPECT_EQ(dk_key_hash(ab, 20, 0x0100007F, 0xC8D5), 13767064u);
    // A null key with length 0 must be accepted. The tail is then all 0xFF bytes, where sign
    // extension matters.
    EXPECT_EQ(dk_key_hash(nullptr, 0, 0xFFFFFFFF, 0xFFFF), 1118495u);
}

// Fixture for one routing table. make_table has to run first: it sets own_ and index_, on which
// id_at, add, count and ping_queue depend.
class DkRt : public DkEngineTest {
  protected:
    void make_table(uint32_t index = DK_INDEX_DHT) {
        init();
        // -100 differs from the results the tests expect, so a call that did not run cannot pass
        // for a success.
        int32_t rc = -100;
        run([&] { rc = dk_rt_create(index); });
        ASSERT_EQ(0, rc);
        // The id is copied out rather than kept as a pointer, so tests can still compare it after
        // dk_rt_destroy. All 20 bytes are copied, but id_at uses the first len() of them.
        run([&] { std::memcpy(own_, dk_rt_get_own_id(dk_rt_get(index)), 20); });
        index_ = index;
    }
    uint32_t len() const { return index_ == DK_INDEX_DHT ? 20 : 16; }
    // The id at the given distance (a bit string "0110..." then fill bytes) from the own id.
    std::vector<uint8_t> id_at(const std::string& bits, uint8_t fill = 0) const {
        std::vector<uint8_t> dist(len(), fill);
        for (size_t i = 0; i < bits.size(); ++i) {
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
            if (bits[i] == '1') {
                dist[i / 8] |= mask;
            } else {
                // A '0' has to clear the bit, because the fill byte may have set it.
                dist[i / 8] &= static_cast<uint8_t>(~mask);
            }
        }
        // Distance is XOR, which is its own inverse: own id XOR distance gives the id that lies at
        // that distance.
        for (uint32_t i = 0; i < len(); ++i) dist[i] ^= own_[i];
        return dist;
    }
    // Returns the table's own verdict: 0 when the node was taken, -1 when its bucket is full and
    // cannot split, or an argument error.
    int32_t add(const std::vector<uint8_t>& id, uint16_t port) {
        int32_t rc = -100;
        run([&] { rc = dk_rt_insert(index_, id.data(), len(), dktest::loopback_ip(), port, 0, 2); });
        return rc;
    }
    uint32_t count() {
        uint32_t n = 0;
        run([&] { n = dk_rt_node_count(dk_rt_get(index_)); });
        return n;
    }
    uint32_t ping_queue() {
        uint32_t n = 0;
        run([&] { n = list_size(&dk_rt_get(index_)->ping_queue.contacts); });
        return n;
    }
    uint8_t own_[20] = {0};
    uint32_t index_ = 0;
};

TEST_F(DkRt, BucketsSplitToDepthFiveAnywhereAndDeeperOnlyAlongTheOwnId) {
    make_table();
    // Eight nodes far from the own id (distance prefix 10110) fill a depth-5
    // bucket that cannot split: a ninth is refused.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0, add(id_at("10110", static_cast<uint8_t>(i + 1)), 7000 + i)) << i;
    // Fill 0x77 gives first distance byte 0xB7, which still starts with 10110, so this node
    // belongs to the same full bucket.
    EXPECT_EQ(-1, add(id_at("10110", 0x77), 7100));
    // The same prefix at depth 4 splits further: a node at 10111 still fits.
    EXPECT_EQ(0, add(id_at("10111", 0x11), 7101));
    // Along the own id buckets keep splitting: one node at each depth from 6 to 40.
    // (The last byte tells them apart: ids equal from the second byte on are one node.)
    for (int d = 6; d <= 40; ++d) {
        auto id = id_at(std::string(d, '0') + "1", 0x00);
        // At depths 6 and 7 the distance differs in the first byte alone (0x02 and 0x01), so
        // without this the second node would replace the first. The prefix is at most 41 bits
        // long, so byte 19 is free to use.
        id[19] ^= static_cast<uint8_t>(d);
        EXPECT_EQ(0, add(id, 7200 + d)) << d;
    }
    // And a full bucket near the own id still takes nodes by splitting.
    for (int i = 0; i < 12; ++i) {
        std::string bits = std::string(60, '0') + "1";
        // The four bits of i follow lowest first, so i = 5 appends 1010. All twelve ids share 61
        // leading bits and exceed the eight that a bucket holds, so they fit only if splitting
        // goes on past those bits.
        for (int b = 0; b < 4; ++b) bits += ((i >> b) & 1) ? "1" : "0";
        EXPECT_EQ(0, add(id_at(bits, 0), 7300 + i)) << i;
    }
    // The total of 56 also shows that no accepted node pushed out an earlier one.
    EXPECT_EQ(8u + 1 + 35 + 12, count());
}

TEST_F(DkRt, KadBucketsHoldTwentyContacts) {
    make_table(DK_INDEX_KAD);
    // Kad ids are 16 bytes, which id_at and add take from len(). The fills 1 to 20 keep the ids
    // apart under one shared prefix.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(0, add(id_at("11001", static_cast<uint8_t>(i + 1)), 7000 + i)) << i;
    // The twenty-first contact under the prefix is refused, and the count below shows that it
    // displaced nobody.
    EXPECT_EQ(-1, add(id_at("11001", 0x77), 7100));
    EXPECT_EQ(20u, count());
}

TEST_F(DkRt, SameIdReplacesTheOldRecordAtTheTail) {
    make_table();
    auto a = id_at("1", 0x01), b = id_at("1", 0x02);
    ASSERT_EQ(0, add(a, 7001));
    ASSERT_EQ(0, add(b, 7002));
    // a2 keeps the top bit of a, so it falls on the same side of the table and meets the old
    // record there.
    auto a2 = a;
    a2[0] ^= 0x01;  // the first byte is not compared
    ASSERT_EQ(0, add(a2, 7003));
    EXPECT_EQ(2u, count());
    std::vector<uint16_t> ports;
    run([&] {
        LIST l;
        list_init(&l);
        // On input n is the number of nodes wanted. Asking for more than the two present returns
        // both.
        uint32_t n = 10;
        dk_rt_get_nearest(dk_rt_get(0), own_, &l, &n);
        // The list is circular around a sentinel inside l, so the walk ends on returning to it.
        // Ports are copied out because l lives only inside this lambda.
        for (LIST_NODE* p = l.sentinel.next; p != &l.sentinel; p = p->next)
            ports.push_back(static_cast<DK_NODE*>(p->data)->port);
        list_clear(&l);
    });
    // The order is that of the bucket, not of distance: a2 begins with distance byte 0x80 and is
    // nearer to the own id than b with 0x82, yet b comes first because the replacement went to the
    // tail.
    EXPECT_EQ((std::vector<uint16_t>{7002, 7003}), ports);
}

TEST_F(DkRt, NearestNodesComeFromTheTargetSideFirst) {
    make_table();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, add(id_at("0", static_cast<uint8_t>(i + 1)), 7000 + i));
    // These fills give first distance bytes 0xC1 to 0xC8. The target at 0xD5 shares their top bit,
    // so this is its side of the table.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, add(id_at("1", static_cast<uint8_t>(i + 0x41)), 7100 + i));
    std::vector<uint16_t> ports;
    uint32_t left = 0;
    const auto target = id_at("1", 0x55);
    run([&] {
        LIST l;
        list_init(&l);
        // In and out value: the number wanted goes in, and what could not be filled comes back.
        // Ten exceeds the eight on the target's side, so two must come from the other.
        left = 10;
        dk_rt_get_nearest(dk_rt_get(0), target.data(), &l, &left);
        for (LIST_NODE* p = l.sentinel.next; p != &l.sentinel; p = p->next)
            ports.push_back(static_cast<DK_NODE*>(p->data)->port);
        list_clear(&l);
    });
    ASSERT_EQ(10u, ports.size());
    EXPECT_EQ(0u, left);
    // Just the side is checked for the first eight, since order within a bucket is not by
    // distance.
    for (int i = 0; i < 8; ++i) EXPECT_GE(ports[i], 7100) << i;
    EXPECT_LT(ports[8], 7100);
}

class DkRtAging : public DkRt {
  protected:
    // One aging turn per tick, a ping interval of 0 seconds.
    void preset(dktest::NodeSettings* s) override {
        s->tick_ms = 10;
        // With a cycle of 1 each dk_rt_on_tick call is a full aging turn, so the test can count
        // turns by counting calls.
        settings_set_int("dk_setting._ping_tick_cycle", 1);
    }
};

TEST_F(DkRtAging, NodeMissingFourPingsIsDroppedOnItsNextTurn) {
    make_table();
    ASSERT_EQ(0, add(id_at("1", 1), 7001));
    ASSERT_EQ(0, add(id_at("1", 2), 7002));
    // Only the table's own ping queue sees the pings: there is no endpoint.
    uint32_t before = ping_queue();
    // An unanswered node stays first in line, so all four turns go to port 7001 and port 7002
    // waits.
    for (int i = 0; i < 4; ++i) run([&] { dk_rt_on_tick(dk_rt_get(0)); });
    EXPECT_EQ(2u, count());
    EXPECT_EQ(before + 4, ping_queue());  // the oldest node, pinged on each turn
    // The fifth turn does two things: it finds four misses on the oldest node and drops it, then
    // pings the next one in the same turn. That is why the queue grows by one here too.
    run([&] { dk_rt_on_tick(dk_rt_get(0)); });
    EXPECT_EQ(1u, count());               // four pings unanswered: dropped
    EXPECT_EQ(before + 5, ping_queue());  // and the next node pinged
}

TEST_F(DkRt, PingQueueHoldsAtMost151Contacts) {
    make_table();
    int32_t rc = 0;
    run([&] {
        // The ports differ, so duplicates cannot explain the smaller queue. OR-ing the results
        // shows that contacts past the limit are dropped without an error.
        for (int i = 0; i < 300; ++i) rc |= dk_add_contact(0, dktest::loopback_ip(), 10000 + i, 0, 1);
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(151u, ping_queue());
}

TEST_F(DkRt, AddressesNoNodeCanHaveAreNotQueued) {
    make_table();
    run([&] {
        dk_add_contact(0, 0, 6881, 0, 1);
        dk_add_contact(0, htonl(0xFFFFFFFF), 6881, 0, 1);
        dk_add_contact(0, htonl(0xE0000001), 6881, 0, 1);
        dk_add_contact(0, dktest::loopback_ip(), 0, 0, 1);
    });
    EXPECT_EQ(0u, ping_queue());
    // A direct insert reports the bad port to its caller, whereas the calls above are judged by
    // the queue alone.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, add(id_at("1", 3), 0));
}

TEST_F(DkRt, AddContactWithoutTableIsRefused) {
    // init alone creates no table, which is the state this test needs.
    init();
    int32_t rc = 0;
    run([&] { rc = dk_add_contact(1, dktest::loopback_ip(), 4672, 8, 1); });
    EXPECT_EQ(DK_ERR_NO_TABLE, rc);
    run([&] { rc = dk_add_kad_node(dktest::loopback_ip(), 4672, 8); });
    EXPECT_EQ(DK_ERR_NO_TABLE, rc);
}

TEST_F(DkRt, NewOwnIdHasMarkerSaltedDigestAndCrcAndComesBackFromTheCache) {
    make_table();
    const std::string path = dir_.file("dht.cfg");
    EXPECT_EQ(std::string("NMB"), dktest::bytes(own_, 3));
    // The checksum covers the first 18 bytes and fills the last two, low byte first.
    uint16_t crc = crc16_compute(own_, 18);
    uint32_t local = 0;
    run([&] { local = pw_get_local_ip(); });
    // A private local address inverts the checksum: 0x1234 becomes 0xEDCB, stored as CB ED. The
    // test repeats that choice so it passes on either kind of network.
    if (is_private_ip(local)) crc = static_cast<uint16_t>(~crc);
    EXPECT_EQ(crc & 0xFF, own_[18]);
    EXPECT_EQ(crc >> 8, own_[19]);
    // The hardware address does not appear in the id.
    uint8_t mac[6];
    uint32_t mac_len = 6;
    if (pw_get_mac_address(mac, &mac_len) == 0) {
        char hex[13] = {0};
        hex_encode(mac, 6, hex, 12);
        // Searches for the first three address bytes as hex text. The check is skipped on machines
        // where the address cannot be read.
        EXPECT_EQ(std::string::npos, dktest::bytes(own_, 20).find(std::string(hex, 6)));
    }
    // Destroying the table is what writes the cache, so the file is read only after this.
    run([&] { dk_rt_destroy(0); });
    const auto file = test_util::read_file(path);
    // 20 id bytes plus a 4-byte count; a table without nodes adds no entries.
    ASSERT_EQ(24u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), own_, 20));
    // A second start reads the same id back, even when the salt changed.
    run([&] { std::snprintf(dk_state()->settings.node_id_salt, 8, "other"); });
    uint8_t again[20];
    run([&] {
        dk_rt_create(0);
        std::memcpy(again, dk_rt_get_own_id(dk_rt_get(0)), 20);
    });
    EXPECT_EQ(0, std::memcmp(again, own_, 20));
}

TEST_F(DkRt, SaltIsKeptInThePersistentSettings) {
    // The path source has to be set before ozr_settings_init, which uses the persistent store.
    ozr_settings_set_path_source(dktest::data_dir);
    ASSERT_EQ(0, ozr_settings_init());
    settings_set_str("dk_setting._node_id_salt", "");
    settings_set_str("dk_setting._dht_cfg_path", "");  // no cache: the id comes from the salt
    std::string first, second;
    // Drives dk_init and dk_uninit directly instead of make_table, because two complete starts are
    // compared.
    run([&] {
        dk_init();
        dk_rt_create(0);
        first = dktest::bytes(dk_rt_get_own_id(dk_rt_get(0)), 20);
        dk_uninit();
    });
    char stored[256] = {0};
    ASSERT_EQ(0, ozr_settings_get_str("dk_setting._node_id_salt", stored));
    EXPECT_EQ(32u, std::strlen(stored));
    settings_uninit();  // a restart: the in-memory store begins empty
    ASSERT_EQ(0, settings_init());
    // The restart emptied the store, so the cache path has to be set again. The salt is
    // deliberately not set: it has to come from the persistent settings.
    settings_set_str("dk_setting._dht_cfg_path", "");
    run([&] {
        dk_init();
        dk_rt_create(0);
        second = dktest::bytes(dk_rt_get_own_id(dk_rt_get(0)), 20);
    });
    EXPECT_EQ(first, second);
    ozr_settings_uninit();
    // The path source outlives the fixture, so it is reset for the tests that follow.
    ozr_settings_set_path_source(nullptr);
}

TEST_F(DkRt, CacheOf300NodesIsReadBackPastTrailingBytes) {
    // Written by hand: own id, count, entries (ip, port), then old bytes.
    std::string file(20, 'Q');
    const uint32_t n = 300;
    // The count and the entries are raw memory copies. With 6 bytes per entry the useful part is
    // 20 + 4 + 300 * 6 = 1824 bytes.
    file += dktest::bytes(&n, 4);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ip = dktest::loopback_ip();
        const uint16_t port = static_cast<uint16_t>(20000 + i);
        file += dktest::bytes(&ip, 4) + dktest::bytes(&port, 2);
    }
    // These 100 bytes would make 16 more entries, so a reader that ran to the end of the file
    // instead of trusting the count would report 316.
    file += std::string(100, '\xEE');
    ASSERT_TRUE(test_util::write_file(dir_.file("dht.cfg"), file));
    make_table();
    EXPECT_EQ(std::string(20, 'Q'), dktest::bytes(own_, 20));
    uint32_t loaded = 0;
    run([&] { loaded = dk_rt_get(0)->loaded_entries; });
    // loaded_entries counts what was read from the file, not what the ping queue could take.
    EXPECT_EQ(300u, loaded);
    EXPECT_EQ(151u, ping_queue());  // the queue keeps its bound
}

TEST_F(DkRt, BrokenCacheGivesANewIdAndAnEmptyTable) {
    // Five bytes cannot hold even the 20-byte id, so the file is ignored and an id is made as on a
    // first start.
    ASSERT_TRUE(test_util::write_file(dir_.file("dht.cfg"), std::string("short")));
    make_table();
    EXPECT_EQ(std::string("NMB"), dktest::bytes(own_, 3));
    EXPECT_EQ(0u, count());
}

TEST_F(DkRt, CacheIsNotUsedWithoutADataFolder) {
    // Must come before make_table, since creating the table already looks for the cache.
    dk_set_path_source(nullptr);
    make_table();
    run([&] { dk_rt_destroy(0); });
    EXPECT_FALSE(test_util::file_exists(dir_.file("dht.cfg")));
}

// ---------------------------------------------------------------- lookups

class DkLookup : public DkRt {
  protected:
    void SetUp() override {
        DkRt::SetUp();
        // Has to precede id_at, which computes the target from own_.
        make_table();
        run([&] {
            dk_lookup_alloc(&l_);
            target_ = id_at("1", 0);
            dk_lookup_init(0, l_, target_.data(), 20, DK_KIND_NODE);
        });
    }
    void TearDown() override {
        // Released in reverse order of SetUp, while the base fixture can still run engine calls.
        run([&] { dk_lookup_free(l_); });
        DkRt::TearDown();
    }
    // An id at the given distance from the target.
    std::vector<uint8_t> from_target(const std::vector<uint8_t>& dist) {
        std::vector<uint8_t> id(20);
        for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>(target_[i] ^ dist[i]);
        return id;
    }
    DK_LOOKUP* l_ = nullptr;
    std::vector<uint8_t> target_;
};

TEST_F(DkLookup, StopsAfterThirteenTicksWithoutCandidates) {
    uint32_t state = 9;
    // Twelve idle ticks are still tolerated; the lookup ends when the count goes past that, on the
    // thirteenth.
    for (int i = 0; i < 12; ++i) run([&] { dk_lookup_tick(l_); });
    run([&] { state = dk_lookup_get_state(l_); });
    EXPECT_NE(DK_LOOKUP_FINISHED, state);
    run([&] {
        dk_lookup_tick(l_);
        state = dk_lookup_get_state(l_);
    });
    EXPECT_EQ(DK_LOOKUP_FINISHED, state);
}

TEST_F(DkLookup, SeenNodesAreAddedOnceAndBadAddressesNever) {
    uint32_t n = 0;
    run([&] {
        const auto id = target_;
        // All six calls pass the same id, so what tells nodes apart is address and port: 7000
        // counts once although added twice, and 7001 is a second candidate.
        dk_lookup_add_candidate(l_, dktest::loopback_ip(), 7000, 0, id.data(), 20);
        dk_lookup_add_candidate(l_, dktest::loopback_ip(), 7000, 0, id.data(), 20);
        dk_lookup_add_candidate(l_, dktest::loopback_ip(), 7001, 0, id.data(), 20);
        dk_lookup_add_candidate(l_, 0, 7002, 0, id.data(), 20);
        dk_lookup_add_candidate(l_, dktest::loopback_ip(), 0, 0, id.data(), 20);
        dk_lookup_add_candidate(l_, htonl(0xE0000001), 7003, 0, id.data(), 20);
        n = list_size(&l_->candidates);
    });
    EXPECT_EQ(2u, n);
    run([&] {
        // An answer takes the node off the candidates and raises answered, which later decides
        // whether the distance filter applies.
        dk_lookup_on_answer(l_, dktest::loopback_ip(), 7000);
        n = list_size(&l_->candidates);
    });
    EXPECT_EQ(1u, n);
    run([&] { n = l_->answered; });
    EXPECT_EQ(1u, n);
}

TEST_F(DkLookup, EightiethCloserNodeNarrowsTheThreshold) {
    std::vector<uint8_t> first(20, 0);
    first[0] = 0xC0;
    std::vector<uint8_t> dist40;
    run([&] {
        auto id = from_target(first);
        // The first node considered sets the threshold to its own distance, against which the next
        // ones are counted as closer.
        dk_lookup_consider_node(l_, dktest::loopback_ip(), 9000, 0, id.data(), 20);
        for (int i = 1; i <= 80; ++i) {
            std::vector<uint8_t> d(20, 0);
            d[0] = 0x40;
            // The second byte falls from 199 to 120, so each node is also closer than the one
            // before it. The fortieth has 160, which makes its distance the expected threshold.
            d[1] = static_cast<uint8_t>(200 - i);  // each one closer than the first
            if (i == 40) dist40 = d;
            auto cid = from_target(d);
            dk_lookup_consider_node(l_, dktest::loopback_ip(), static_cast<uint16_t>(9000 + i), 0, cid.data(), 20);
            // Checked inside the loop because the next node triggers the change: 79 closer nodes
            // must leave the threshold alone.
            if (i == 79) {
                EXPECT_EQ(0, std::memcmp(l_->threshold, first.data(), 20));
            }
        }
    });
    uint8_t threshold[20];
    uint32_t closer = 0;
    run([&] {
        std::memcpy(threshold, l_->threshold, 20);
        closer = l_->closer_count;
    });
    EXPECT_EQ(80u, closer);
    EXPECT_EQ(0, std::memcmp(threshold, dist40.data(), 20));
    // Past the filter limit of answers, farther nodes are passed over.
    uint32_t before = 0, after = 0;
    run([&] {
        // Set by hand instead of sending 17 real answers. Port 9999 was not used before, so the
        // refusal comes from distance and not from the node being already seen.
        l_->answered = 17;
        before = list_size(&l_->candidates);
        std::vector<uint8_t> far(20, 0xFF);
        auto id = from_target(far);
        dk_lookup_consider_node(l_, dktest::loopback_ip(), 9999, 0, id.data(), 20);
        after = list_size(&l_->candidates);
    });
    EXPECT_EQ(before, after);
}

TEST_F(DkLookup, NoNewCandidatesAfter600SeenNodes) {
    uint32_t n = 0;
    run([&] {
        for (int i = 0; i < 700; ++i) {
            std::vector<uint8_t> d(20, 0);
            d[0] = 0x01;
            // The index is spread over two bytes, so i = 300 gives 0x01 0x2C and all 700 ids and
            // ports are distinct.
            d[18] = static_cast<uint8_t>(i >> 8);
            d[19] = static_cast<uint8_t>(i);
            auto id = from_target(d);
            dk_lookup_consider_node(l_, dktest::loopback_ip(), static_cast<uint16_t>(10000 + i), 0, id.data(), 20);
        }
        n = set_size(&l_->seen);
    });
    // A node is taken while the set holds at most 600, so the 601st still enters and the remaining
    // 99 do not.
    EXPECT_EQ(601u, n);
}

}  // namespace
