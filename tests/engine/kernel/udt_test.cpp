#include "engine/kernel/udt.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/peer_test_util.h"
#include "engine/runtime/pw_thread.h"

namespace {

using namespace peertest;
using namespace std::chrono_literals;

constexpr uint32_t kWindow = 327680;

// ---- pure parts: hash, readers, estimator, congestion window ----

TEST(UdtHash, IsTheElfHashOfAtMostSixteenCharacters) {
    // Values from an independent implementation (Python).
    EXPECT_EQ(0x41u, udt_peer_hash("A"));
    EXPECT_EQ(0x0b2dd676u, udt_peer_hash("0123456789ABCDEF"));
    EXPECT_EQ(0x0b2dd676u, udt_peer_hash("0123456789ABCDEFXYZ"));
    EXPECT_EQ(0x0c1d9496u, udt_peer_hash("00163E5A1B2C003V"));
    EXPECT_EQ(0u, udt_peer_hash(""));
    EXPECT_EQ(elf_hash("FAKEPEER0000001A"), udt_peer_hash("FAKEPEER0000001A"));
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST(UdtReaders, AcceptWellFormedPacketsAndRefuseEveryOddLength) {
    auto ok_connect = udt_connect_pkt(1, 5, 6, 0xABCD, 100, 200, kWindow);
    UDT_CONNECT_PKT c{};
    ASSERT_EQ(0, udt_parse_connect(reinterpret_cast<const char*>(ok_connect.data()), 33, &c));
    EXPECT_EQ(1u, c.flag);
    EXPECT_EQ(5, c.sender_id);
    EXPECT_EQ(6, c.receiver_id);
    EXPECT_EQ(0xABCDu, c.sender_hash);
    EXPECT_EQ(100u, c.seq);
    EXPECT_EQ(200u, c.ack);
    EXPECT_EQ(kWindow, c.window);
    EXPECT_EQ(0, udt_parse_connect(reinterpret_cast<const char*>(ok_connect.data()), 29, &c));  // no tail
    EXPECT_EQ(-1, udt_parse_connect(reinterpret_cast<const char*>(ok_connect.data()), 28, &c));

    const Bytes payload = hubtest::filled(100, 1);
    auto ok_data = udt_data_pkt(1, 2, 3, 1000, 2000, kWindow, 7, payload);
    UDT_DATA_PKT d{};
    ASSERT_EQ(0, udt_parse_data(reinterpret_cast<const char*>(ok_data.data()), 133, &d));
    EXPECT_EQ(100u, d.payload_len);
    EXPECT_EQ(7u, d.pkt_no);
    EXPECT_EQ(0, std::memcmp(d.payload, payload.data(), 100));

    auto ok_ack = udt_ack_pkt(1, 2, 3, kWindow, 10, 20, 30, 4, 9, {0xFF, 0x80});
    UDT_ACK_PKT a{};
    ASSERT_EQ(0, udt_parse_ack(reinterpret_cast<const char*>(ok_ack.data()), 39, &a));
    EXPECT_EQ(9u, a.bitmap_bits);
    EXPECT_EQ(4u, a.bitmap_first);
    EXPECT_EQ(20u, a.ack);

    struct Case {
        const char* what;
        Bytes bytes;
    } bad[] = {
        {"data: length field one more",
         [] {
             auto b = udt_data_pkt(1, 2, 3, 1, 2, 3, 4, Bytes(10, 1));
             b[25] = 11;
             return b;
         }()},
        {"data: no payload", udt_data_pkt(1, 2, 3, 1, 2, 3, 4, {})},
        {"data: 1408 payload bytes", udt_data_pkt(1, 2, 3, 1, 2, 3, 4, Bytes(1408, 1))},
        {"data: version 49",
         [] {
             auto b = udt_data_pkt(1, 2, 3, 1, 2, 3, 4, Bytes(10, 1));
             b[0] = 49;
             return b;
         }()},
        {"ack: 9 bits in one byte", udt_ack_pkt(1, 2, 3, 4, 5, 6, 7, 8, 9, {0xFF})},
        {"ack: no bits but a byte", udt_ack_pkt(1, 2, 3, 4, 5, 6, 7, 8, 0, {0x00})},
        {"ack: bits near 2^32", udt_ack_pkt(1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFFu, {0x00})},
        {"ack: 36 bytes", prefix(udt_ack_pkt(1, 2, 3, 4, 5, 6, 7, 8, 0), 36)},
        {"reset: 12 bytes", prefix(udt_ctrl_pkt(7, 1, 2, 3), 12)},
    };
    for (const Case& k : bad) {
        const char* p = reinterpret_cast<const char*>(k.bytes.data());
        const auto n = static_cast<uint32_t>(k.bytes.size());
        UDT_CTRL_PKT ctrl{};
        EXPECT_EQ(-1, udt_parse_data(p, n, &d)) << k.what;
        EXPECT_EQ(-1, udt_parse_ack(p, n, &a)) << k.what;
        EXPECT_EQ(-1, udt_parse_ctrl(p, n, &ctrl)) << k.what;
        EXPECT_EQ(-1, udt_parse_connect(p, n, &c)) << k.what;
    }
}

TEST(UdtEstimator, FirstSampleSetsTheTimeOutAndLaterOnesSmoothIt) {
    UDT_RTT r{0, 3000, 3000, 0, 2, 0, 0, 0};
    udt_test_rtt_sample(&r, 10);
    EXPECT_EQ(30, r.rto);  // at least 30
    EXPECT_EQ(10, r.rttvar);
    EXPECT_EQ(0, r.srtt);
    EXPECT_EQ(1u, r.has_sample);

    UDT_RTT zero{0, 3000, 3000, 0, 2, 0, 0, 0};
    udt_test_rtt_sample(&zero, 0);  // counts as 1 ms
    EXPECT_EQ(30, zero.rto);
    EXPECT_EQ(1, zero.rttvar);

    UDT_RTT s{0, 3000, 3000, 0, 2, 0, 0, 0};
    udt_test_rtt_sample(&s, 100);
    udt_test_rtt_sample(&s, 100);
    EXPECT_EQ(12, s.srtt);     // 0 + 100 / 8
    EXPECT_EQ(100, s.rttvar);  // 100 + (100 - 100) / 4
    EXPECT_EQ(412, s.rto);
    for (int i = 0; i < 50; ++i) udt_test_rtt_sample(&s, 4000000000u);
    EXPECT_EQ(15000, s.rto);
}

TEST(UdtEstimator, TheBackOffDoublesFromTheEleventhTimeOutAndStaysCapped) {
    UDT_RTT r{0, 3000, 15000, 0, 2, 1, 0, 0};
    for (int i = 0; i < 10; ++i) udt_test_timeout_event(&r);
    EXPECT_EQ(2u, r.backoff);
    udt_test_timeout_event(&r);
    EXPECT_EQ(4u, r.backoff);
    for (int i = 0; i < 100000; ++i) udt_test_timeout_event(&r);
    EXPECT_EQ(1024u, r.backoff);
    // The retransmission time-out stays far inside 32 bits.
    EXPECT_LT(static_cast<uint64_t>(r.rto) * r.backoff, 1ull << 32);
}

TEST(UdtCongestion, GrowsByAPacketBelowTheThresholdThenByAFractionAndStopsAtTheMaximum) {
    UDT_CC cc{1407, 1407, 4 * 1407, 16 * 1407, 1407, 6 * 1407};
    udt_test_cc_grow(&cc);
    EXPECT_EQ(2u * 1407, cc.cwnd);
    cc.cwnd = 4 * 1407;
    udt_test_cc_grow(&cc);
    EXPECT_EQ(4u * 1407 + 1407 / 4, cc.cwnd);
    for (int i = 0; i < 1000; ++i) udt_test_cc_grow(&cc);
    EXPECT_EQ(6u * 1407, cc.cwnd);
}

// ---- against a fake peer on the wire ----

const std::string kFakeId = "FAKEPEER0000001A";

uint32_t ip_of_text(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

UDT_TEST_STATS stats() {
    UDT_TEST_STATS s{};
    on([&] { s = udt_test_stats(); });
    return s;
}

class FakePeer {
  public:
    explicit FakePeer(uint16_t engine_port) : engine_port_(engine_port) { fd_ = udp_socket(&port_); }
    ~FakePeer() { ::close(fd_); }
    uint16_t port() const { return port_; }
    void send(const Bytes& b) { udp_send(fd_, engine_port_, b.data(), b.size()); }
    // The next datagram of that command (others are skipped), or empty.
    Bytes expect(uint8_t command, int timeout_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
            Bytes b = udp_recv(fd_, std::max(left, 1));
            if (b.empty()) continue;
            if (cmd_of(b) == command) return b;
            seen_.push_back(b);
        }
        return {};
    }
    // Every datagram within ms.
    std::vector<Bytes> drain(int ms) {
        std::vector<Bytes> out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Bytes b = udp_recv(fd_, 5);
            if (!b.empty()) out.push_back(b);
        }
        return out;
    }

  private:
    uint16_t engine_port_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Bytes> seen_;
};

class UdtTest : public PeerEngineTest {
  protected:
    // The engine opens toward the fake, which answers as a passive side (own
    // id 0) would.
    struct Link {
        Endpoint* e = nullptr;
        uint16_t local_id = 0;
        uint32_t engine_isn = 0;
        uint32_t fake_seq = 0x7FFFFF00u;  // crosses 2^31 soon: modular comparisons
        uint32_t fake_hash = elf_hash(kFakeId);
        uint32_t own_hash = 0;
        uint32_t next_rx = 0;   // next sequence number the engine expects
        uint32_t next_pkt = 1;  // next packet number the fake sends
    };

    Link open_active(FakePeer& fake) {
        Link l;
        l.e = client();
        on([&] {
            EXPECT_EQ(
                0, ptl_connect_with_type(l.e->conn, PTL_CONNECT_UDT, kFakeId.c_str(), loopback_ip(), 0, fake.port()));
            l.own_hash = udt_test_own_hash();
        });
        Bytes connect = fake.expect(6);
        EXPECT_EQ(33u, connect.size());
        EXPECT_EQ(59u, rd32(connect, 0));
        EXPECT_EQ(0u, rd32(connect, 5));  // flag: connect
        l.local_id = rd16(connect, 9);
        EXPECT_NE(0, l.local_id);
        EXPECT_EQ(0, rd16(connect, 11));
        EXPECT_EQ(l.own_hash, rd32(connect, 13));
        l.engine_isn = rd32(connect, 17);
        EXPECT_EQ(0u, rd32(connect, 21));
        EXPECT_EQ(kWindow, rd32(connect, 25));
        fake.send(udt_connect_pkt(1, 0, l.local_id, l.fake_hash, l.fake_seq, l.engine_isn + 1, kWindow));
        Bytes ack = fake.expect(17);
        EXPECT_EQ(37u, ack.size());
        EXPECT_EQ(l.fake_seq + 1, rd32(ack, 21));  // acknowledges our initial sequence
        EXPECT_EQ(l.engine_isn + 1, rd32(ack, 17));
        EXPECT_TRUE(l.e->wait("connected"));
        EXPECT_EQ(0, l.e->last("connected").error);
        l.next_rx = l.fake_seq + 1;
        return l;
    }

    Bytes data_to_engine(Link& l, const Bytes& payload) {
        Bytes b = udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx, l.engine_isn + 1, kWindow, l.next_pkt++, payload);
        l.next_rx += static_cast<uint32_t>(payload.size());
        return b;
    }

    UDT_CONN* udt_of(Endpoint* e) { return static_cast<UDT_CONN*>(e->conn->device); }
};

TEST_F(UdtTest, AnActiveOpenCarriesItsIdsAndAnEightThousandByteSendBecomesSixPackets) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    const Bytes payload = hubtest::filled(8000, 11);
    on([&] { EXPECT_EQ(0, l.e->send_bytes(payload)); });
    // Fewer than 8 packets queued and in flight: the send completes at once.
    ASSERT_TRUE(l.e->wait("sent"));
    EXPECT_EQ(8033u, l.e->last("sent").bytes);
    Bytes got;
    std::vector<size_t> sizes;
    uint32_t expect_seq = l.engine_isn + 1;
    for (int i = 0; i < 6; ++i) {
        Bytes d = fake.expect(18);
        ASSERT_FALSE(d.empty()) << "packet " << i;
        sizes.push_back(d.size());
        EXPECT_EQ(l.local_id, rd16(d, 5));
        EXPECT_EQ(0, rd16(d, 7));
        EXPECT_EQ(l.own_hash, rd32(d, 9));
        EXPECT_EQ(expect_seq, rd32(d, 13));
        EXPECT_EQ(l.fake_seq + 1, rd32(d, 17));
        EXPECT_EQ(static_cast<uint32_t>(i + 1), rd32(d, 29));
        EXPECT_EQ(d.size() - 33, rd32(d, 25));
        got.insert(got.end(), d.begin() + 33, d.end());
        expect_seq += rd32(d, 25);
        fake.send(udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, l.fake_seq + 1, expect_seq, 0, 0, 0));
    }
    EXPECT_EQ((std::vector<size_t>{1440, 1440, 1440, 1440, 1440, 998}), sizes);
    EXPECT_EQ(payload, got);
}

TEST_F(UdtTest, DataBeyondTheWindowIsNotStoredAndTheAcknowledgementRepeatsTheExpectedSequence) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, l.e->read_cmd(10)); });
    const uint32_t far = l.next_rx + kWindow - 5;  // ends 5 bytes past the window
    fake.send(udt_data_pkt(0, l.local_id, l.fake_hash, far, l.engine_isn + 1, kWindow, 9, Bytes(10, 0xEE)));
    Bytes ack = fake.expect(17);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(l.next_rx, rd32(ack, 21));
    EXPECT_EQ(0u, rd32(ack, 33));  // nothing stored: no bitmap
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0u, l.e->count("cmd"));
    const Bytes good = hubtest::filled(10, 40);
    fake.send(data_to_engine(l, good));
    ASSERT_TRUE(l.e->wait("cmd"));
    EXPECT_EQ(good, Bytes(l.e->rbuf.begin(), l.e->rbuf.begin() + 10));
}

TEST_F(UdtTest, OutOfOrderDataIsHeldAcknowledgedSelectivelyAndDeliveredInOrder) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, ptl_recv_data(l.e->conn, l.e->rbuf.data(), 300)); });
    const Bytes a = hubtest::filled(100, 1), b = hubtest::filled(100, 101), c = hubtest::filled(100, 201);
    const Bytes pa = data_to_engine(l, a), pb = data_to_engine(l, b), pc = data_to_engine(l, c);
    fake.send(pc);  // packet 3 first
    Bytes ack = fake.expect(17);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(l.fake_seq + 1, rd32(ack, 21));
    EXPECT_EQ(1u, rd32(ack, 29));  // bitmap from packet 1
    EXPECT_EQ(3u, rd32(ack, 33));  // packets 1 to 3
    ASSERT_EQ(38u, ack.size());
    EXPECT_EQ(0x20, ack[37]);  // only packet 3 held
    fake.send(pb);
    ack = fake.expect(17);
    ASSERT_EQ(38u, ack.size());
    EXPECT_EQ(0x60, ack[37]);
    const uint32_t dropped = stats().dropped_data;
    fake.send(pc);  // a duplicate
    EXPECT_FALSE(fake.expect(17).empty());
    EXPECT_EQ(dropped + 1, stats().dropped_data);
    EXPECT_EQ(0u, l.e->count("data"));
    fake.send(pa);
    ASSERT_TRUE(l.e->wait("data"));
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(all, Bytes(l.e->rbuf.begin(), l.e->rbuf.begin() + 300));
}

// Packet numbers come from the far side: the bitmap of an acknowledgement
// stops at what one datagram carries however far they jump.
TEST_F(UdtTest, TheSelectiveBitmapFitsOneDatagramWhateverThePacketNumbers) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    fake.send(udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx + 1000, l.engine_isn + 1, kWindow, 2000000000u,
                           Bytes(10, 1)));
    Bytes ack = fake.expect(17);
    ASSERT_EQ(1440u, ack.size());
    EXPECT_EQ(1u, rd32(ack, 29));
    EXPECT_EQ((1440u - 37u) * 8, rd32(ack, 33));
}

// A sender that cuts the stream differently on a resend: stored packets that
// overlap what was delivered are dropped, never read.
TEST_F(UdtTest, OverlappingPacketsNeverMixIntoTheStream) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, ptl_recv_data(l.e->conn, l.e->rbuf.data(), 200)); });
    const uint32_t s0 = l.next_rx;
    const Bytes first = hubtest::filled(100, 1), second = hubtest::filled(100, 101);
    fake.send(udt_data_pkt(0, l.local_id, l.fake_hash, s0 + 50, l.engine_isn + 1, kWindow, 2, Bytes(100, 0xEE)));
    EXPECT_FALSE(fake.expect(17).empty());
    fake.send(udt_data_pkt(0, l.local_id, l.fake_hash, s0, l.engine_isn + 1, kWindow, 1, first));
    fake.send(udt_data_pkt(0, l.local_id, l.fake_hash, s0 + 100, l.engine_isn + 1, kWindow, 3, second));
    ASSERT_TRUE(l.e->wait("data"));
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(both, Bytes(l.e->rbuf.begin(), l.e->rbuf.begin() + 200));
}

TEST_F(UdtTest, TheThirdDuplicateAcknowledgementRetransmitsTheHeadPacketOnce) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, l.e->send_bytes(Bytes(30000, 5))); });
    Bytes p1 = fake.expect(18);
    ASSERT_FALSE(p1.empty());
    const uint32_t head = rd32(p1, 13) + rd32(p1, 25);
    // "highest" 0 matches no packet: no round-trip sample, the time-out stays
    // at seconds and cannot be what retransmits.
    auto ack_up_to = [&](uint32_t a) {
        fake.send(udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, l.fake_seq + 1, a, 0, 0, 0));
    };
    ack_up_to(head);  // packet 1; the window grows to two packets
    Bytes p2 = fake.expect(18), p3 = fake.expect(18);
    ASSERT_EQ(head, rd32(p2, 13));
    ASSERT_FALSE(p3.empty());
    ack_up_to(head);
    ack_up_to(head);
    std::vector<Bytes> before = fake.drain(200);
    for (const Bytes& d : before) {
        if (cmd_of(d) == 18) {
            EXPECT_NE(head, rd32(d, 13)) << "retransmitted before the third duplicate";
        }
    }
    ack_up_to(head);  // the third
    ack_up_to(head);
    ack_up_to(head);
    int again = 0;
    for (const Bytes& d : fake.drain(500))
        if (cmd_of(d) == 18 && rd32(d, 13) == head) {
            ++again;
            EXPECT_EQ(2u, rd32(d, 29));  // same packet number
        }
    EXPECT_EQ(1, again);
    EXPECT_LE(1u, stats().retransmits);
}

// The holes a selective acknowledgement reports are sent again at once, not
// after the time-out (still at its first 3 seconds here: no round-trip
// sample is given); what it reports held is not sent again.
TEST_F(UdtTest, HolesTheSelectiveAcknowledgementReportsAreSentAgainWithoutWaitingForTheTimeOut) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, l.e->send_bytes(Bytes(30000, 7))); });
    std::vector<Bytes> sent;  // by packet number - 1
    auto take = [&](size_t n) {
        while (sent.size() < n) {
            Bytes d = fake.expect(18);
            if (d.empty()) return false;
            EXPECT_EQ(sent.size() + 1, rd32(d, 29));
            sent.push_back(d);
        }
        return true;
    };
    auto end_of = [&](size_t i) { return rd32(sent[i], 13) + rd32(sent[i], 25); };
    auto ack = [&](uint32_t cumulative, uint32_t first, uint32_t bits, const Bytes& bitmap) {
        fake.send(udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, l.fake_seq + 1, cumulative, 0, first, bits, bitmap));
    };
    // Slow start: one packet, then two, then four (packets 4 to 7).
    ASSERT_TRUE(take(1));
    ack(end_of(0), 0, 0, {});
    ASSERT_TRUE(take(3));
    ack(end_of(2), 0, 0, {});
    ASSERT_TRUE(take(7));
    const UDT_TEST_STATS before = stats();
    // Packet 4 missing, 5 to 7 held: bits 1 to 3 from packet 4.
    ack(end_of(2), 4, 4, {0x70});
    std::map<uint32_t, int> again;  // packet number -> times sent again
    for (const Bytes& d : fake.drain(600))
        if (cmd_of(d) == 18 && rd32(d, 29) <= 7) ++again[rd32(d, 29)];
    EXPECT_EQ(1, again[4]) << "the hole";
    EXPECT_EQ(0u, again.count(5) + again.count(6) + again.count(7)) << "held packets sent again";
    const UDT_TEST_STATS after = stats();
    EXPECT_EQ(before.hole_retransmits + 1, after.hole_retransmits);
    EXPECT_EQ(before.timeouts, after.timeouts);
    // The far side now has it all: the stream goes on.
    ack(end_of(6), 0, 0, {});
    EXPECT_FALSE(fake.expect(18).empty());
}

TEST_F(UdtTest, AResetReachesThePendingReadOrTheOpen) {
    {
        FakePeer fake(udp_port_);
        Link l = open_active(fake);
        on([&] { EXPECT_EQ(0, ptl_recv_tail(l.e->conn, l.e->rbuf.data(), 10)); });
        fake.send(udt_ctrl_pkt(7, 0, l.local_id, l.fake_hash));
        ASSERT_TRUE(l.e->wait("tail"));
        EXPECT_EQ(UDT_ERR_RESET, l.e->last("tail").error);
        on([&] { EXPECT_EQ(UDT_STATE_CLOSED, udt_of(l.e)->state); });
    }
    {
        FakePeer fake(udp_port_);
        Endpoint* e = client();
        on([&] {
            EXPECT_EQ(0,
                      ptl_connect_with_type(e->conn, PTL_CONNECT_UDT, kFakeId.c_str(), loopback_ip(), 0, fake.port()));
        });
        Bytes connect = fake.expect(6);
        ASSERT_FALSE(connect.empty());
        fake.send(udt_ctrl_pkt(7, 0, rd16(connect, 9), elf_hash(kFakeId)));
        ASSERT_TRUE(e->wait("connected"));
        EXPECT_EQ(PTL_ERR_PATH_FAILED, e->last("connected").error);  // the transport's rule
    }
}

TEST_F(UdtTest, KeepAlivesStampTheConnectionAndSilenceIsReportedOnce) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    uint32_t stamp = 0;
    on([&] { udt_of(l.e)->last_recv = pw_now_ms() - 100000; });
    fake.send(udt_ctrl_pkt(8, 0, l.local_id, l.fake_hash));
    for (int i = 0; i < 100; ++i) {
        on([&] { stamp = pw_now_ms() - udt_of(l.e)->last_recv; });
        if (stamp < 50000) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(stamp, 50000u);
    // Nothing heard for 180 seconds: the command handler hears of it, once.
    on([&] { udt_of(l.e)->last_recv = pw_now_ms() - UDT_DEAD_MS - 10; });
    ASSERT_TRUE(l.e->wait("cmd", 1, 2000ms));
    EXPECT_EQ(UDT_ERR_SILENT, l.e->last("cmd").error);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, l.e->count("cmd"));
    // It kept its keep-alives going meanwhile.
    on([&] { udt_of(l.e)->last_send = pw_now_ms() - UDT_KEEPALIVE_MS; });
    EXPECT_FALSE(fake.expect(8, 1000).empty());
}

TEST_F(UdtTest, AnOpenGivesUpAfterItsLastConnect) {
    FakePeer fake(udp_port_);
    Endpoint* e = client();
    on([&] {
        EXPECT_EQ(0, ptl_connect_with_type(e->conn, PTL_CONNECT_UDT, kFakeId.c_str(), loopback_ip(), 0, fake.port()));
        udt_of(e)->tries = UDT_CONNECT_SENDS - 1;  // the next retry is the last
    });
    EXPECT_FALSE(fake.expect(6).empty());
    ASSERT_TRUE(e->wait("connected", 1, 6000ms));
    EXPECT_EQ(PTL_ERR_PATH_FAILED, e->last("connected").error);
    on([&] { EXPECT_EQ(UDT_STATE_CLOSED, udt_of(e)->state); });
}

TEST_F(UdtTest, PacketsFromAnotherAddressOrForStreamZeroNeverReachAStream) {
    FakePeer fake(udp_port_);
    FakePeer stranger(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, l.e->read_cmd(5)); });
    const UDT_TEST_STATS before = stats();
    // Right ids, hash and sequence, wrong sender address.
    stranger.send(
        udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx, l.engine_isn + 1, kWindow, 1, {'E', 'V', 'I', 'L', '!'}));
    stranger.send(udt_ctrl_pkt(7, 0, l.local_id, l.fake_hash));
    // Stream id 0 on both sides, from the right address.
    fake.send(udt_data_pkt(0, 0, l.fake_hash, l.next_rx, l.engine_isn + 1, kWindow, 1, {'Z', 'E', 'R', 'O', '!'}));
    fake.send(udt_connect_pkt(0, 0, 0, l.fake_hash, 5, 0, kWindow));
    UDT_TEST_STATS after{};
    for (int i = 0; i < 200; ++i) {
        after = stats();
        if (after.dropped_foreign >= before.dropped_foreign + 2 &&
            after.dropped_stream_zero >= before.dropped_stream_zero + 1)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(before.dropped_foreign + 2, after.dropped_foreign);
    EXPECT_EQ(before.dropped_stream_zero + 1, after.dropped_stream_zero);
    uint32_t accepted = 0;
    on([&] { accepted = ptl_test_stats().accepted_udt; });
    EXPECT_EQ(0u, accepted);  // the connect with two ids 0 opened nothing
    EXPECT_EQ(0u, l.e->count("cmd"));
    on([&] { EXPECT_EQ(UDT_STATE_ESTABLISHED, udt_of(l.e)->state); });
    fake.send(data_to_engine(l, {'G', 'O', 'O', 'D', '!'}));
    ASSERT_TRUE(l.e->wait("cmd"));
    EXPECT_EQ("GOOD!", std::string(l.e->rbuf.data(), 5));
}

TEST_F(UdtTest, MalformedDatagramsAreDroppedAndTheStreamGoesOn) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    on([&] { EXPECT_EQ(0, l.e->read_cmd(4)); });
    const std::vector<Bytes> bad = {
        [&] {
            Bytes b = udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx, 0, kWindow, 1, Bytes(10, 1));
            b[25] = 9;  // payload length disagrees
            return b;
        }(),
        udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx, 0, kWindow, 1, {}),
        udt_data_pkt(0, l.local_id, l.fake_hash, l.next_rx, 0, kWindow, 1, Bytes(1408, 1)),
        udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, 0, 0, 0, 1, 17, {0xFF, 0xFF}),
        udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, 0, 0, 0, 1, 0xFFFFFFF0u, {0xFF}),
        prefix(udt_connect_pkt(1, 0, l.local_id, l.fake_hash, 0, 0, 0), 20),
        prefix(udt_ctrl_pkt(7, 0, l.local_id, l.fake_hash), 9),
        prefix(udt_ctrl_pkt(8, 0, l.local_id, l.fake_hash), 12),
    };
    const UDT_TEST_STATS before = stats();
    for (const Bytes& b : bad) fake.send(b);
    // A window and acknowledgement far out of range: refused too.
    fake.send(udt_ack_pkt(0, l.local_id, l.fake_hash, kWindow, 0, l.engine_isn + 100000, 0, 0, 0));
    UDT_TEST_STATS after{};
    for (int i = 0; i < 200; ++i) {
        after = stats();
        if (after.dropped_malformed >= before.dropped_malformed + 7 && after.acks_rejected > before.acks_rejected)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(before.dropped_malformed + 7, after.dropped_malformed);  // the short connect is the transport's
    EXPECT_EQ(before.acks_rejected + 1, after.acks_rejected);
    EXPECT_EQ(0u, l.e->count("cmd"));
    fake.send(data_to_engine(l, {'O', 'K', '!', '!'}));
    ASSERT_TRUE(l.e->wait("cmd"));
    EXPECT_EQ("OK!!", std::string(l.e->rbuf.data(), 4));
}

TEST_F(UdtTest, APassiveOpenAnswersRepeatsAndHandsTheFirstCommandToTheAcceptHandler) {
    FakePeer fake(udp_port_);
    FakePeer stranger(udp_port_);
    Endpoint* s = server();
    const uint32_t hf = elf_hash(kFakeId), seq = 0xFFFFFF00u;
    fake.send(udt_connect_pkt(0, 77, 0, hf, seq, 0, kWindow));
    Bytes answer = fake.expect(6);
    ASSERT_EQ(33u, answer.size());
    EXPECT_EQ(1u, rd32(answer, 5));
    EXPECT_EQ(0, rd16(answer, 9));  // our id for the far side: the receiver id it gave
    EXPECT_EQ(77, rd16(answer, 11));
    EXPECT_EQ(seq + 1, rd32(answer, 21));
    const uint32_t isn = rd32(answer, 17);
    fake.send(udt_connect_pkt(0, 77, 0, hf, seq, 0, kWindow));  // repeated: answered again
    Bytes again = fake.expect(6);
    ASSERT_EQ(33u, again.size());
    EXPECT_EQ(isn, rd32(again, 17));
    // An acknowledgement of another sequence does not establish.
    fake.send(udt_ack_pkt(77, 0, hf, kWindow, seq + 1, isn + 7, seq, 0, 0));
    std::this_thread::sleep_for(50ms);
    fake.send(udt_ack_pkt(77, 0, hf, kWindow, seq + 1, isn + 1, seq, 0, 0));
    const Bytes hello = peer_command(100, hubtest::filled(30, 2));
    // The same from a stranger is dropped.
    stranger.send(udt_data_pkt(77, 0, hf, seq + 1, isn + 1, kWindow, 1, peer_command(100, {6, 6, 6})));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0u, s->count("accepted"));
    fake.send(udt_data_pkt(77, 0, hf, seq + 1, isn + 1, kWindow, 1, hello));
    ASSERT_TRUE(s->wait("accepted"));
    EXPECT_EQ(hello, s->first_command);
    EXPECT_EQ(PTL_CONNECT_UDT_ACCEPTED, s->conn->connect_type);
    // The connection answers on its own: data to the fake.
    on([&] { EXPECT_EQ(0, s->send_bytes({1, 2, 3})); });
    Bytes d = fake.expect(18);
    ASSERT_EQ(36u, d.size());
    EXPECT_EQ(0, rd16(d, 5));
    EXPECT_EQ(77, rd16(d, 7));
    EXPECT_EQ(isn + 1, rd32(d, 13));
    EXPECT_EQ(seq + 1 + hello.size(), rd32(d, 17));
}

// Stored data keeps its UDP buffers: with every buffer taken the receive
// stops, and it starts again as soon as one comes back.
TEST_F(UdtTest, StoredDataHoldsUdpBuffersAndTheReceiveRestartsWhenOneReturns) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    std::vector<char*> taken;
    on([&] {
        char* b = nullptr;
        while (ptl_udp_buffer_alloc(&b) == 0) taken.push_back(b);
        EXPECT_EQ(0, ptl_test_stats().free_buffers);
    });
    auto datagrams = [&] {
        uint32_t n = 0;
        on([&] { n = ptl_test_stats().datagrams; });
        return n;
    };
    const uint32_t before = datagrams();
    const Bytes one = hubtest::filled(50, 1), two = hubtest::filled(50, 51);
    fake.send(data_to_engine(l, one));  // kept by the connection: nobody reads yet
    for (int i = 0; i < 200 && datagrams() < before + 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(before + 1, datagrams());
    fake.send(data_to_engine(l, two));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(before + 1, datagrams());  // no buffer for a receive
    on([&] {
        ptl_udp_buffer_free(taken.back());
        taken.pop_back();
    });
    for (int i = 0; i < 200 && datagrams() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(before + 2, datagrams());
    on([&] { EXPECT_EQ(0, ptl_recv_data(l.e->conn, l.e->rbuf.data(), 100)); });
    ASSERT_TRUE(l.e->wait("data"));
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    EXPECT_EQ(both, Bytes(l.e->rbuf.begin(), l.e->rbuf.begin() + 100));
    on([&] {
        for (char* b : taken) ptl_udp_buffer_free(b);
        EXPECT_EQ(191, ptl_test_stats().free_buffers);
    });
}

// A connect that names one of our connection ids answers a reverse request
// when our address is public (none is pending: dropped); from a private
// address it is a new incoming connection of type 6.
TEST_F(UdtTest, AConnectNamingAnOwnIdIsANewConnectionOnlyFromAPrivateAddress) {
    FakePeer fake(udp_port_);
    Endpoint* s = server();
    const uint32_t hf = elf_hash(kFakeId);
    fake.send(udt_connect_pkt(0, 88, 5, hf, 1000, 0, kWindow));
    EXPECT_TRUE(fake.expect(6, 200).empty());
    pw_set_local_ip(ip_of_text("192.168.1.20"));
    fake.send(udt_connect_pkt(0, 88, 5, hf, 1000, 0, kWindow));
    Bytes answer = fake.expect(6);
    ASSERT_EQ(33u, answer.size());
    EXPECT_EQ(5, rd16(answer, 9));
    EXPECT_EQ(88, rd16(answer, 11));
    fake.send(udt_ack_pkt(88, 5, hf, kWindow, 1001, rd32(answer, 17) + 1, 1000, 0, 0));
    fake.send(udt_data_pkt(88, 5, hf, 1001, rd32(answer, 17) + 1, kWindow, 1, peer_command(100, {4, 2})));
    ASSERT_TRUE(s->wait("accepted"));
    EXPECT_EQ(PTL_CONNECT_UDT_ACCEPTED_NAT, s->conn->connect_type);
    pw_set_local_ip(loopback_ip());
}

TEST_F(UdtTest, ARepeatedConnectAnswerIsAcknowledgedAgain) {
    FakePeer fake(udp_port_);
    Link l = open_active(fake);
    // The far side missed our acknowledgement and answers again.
    fake.send(udt_connect_pkt(1, 0, l.local_id, l.fake_hash, l.fake_seq, l.engine_isn + 1, kWindow));
    Bytes ack = fake.expect(17);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(l.fake_seq + 1, rd32(ack, 21));
}

// ---- two endpoints of our own through an impaired link ----

class UdtRelayTest : public PeerEngineTest {
  protected:
    // Opens a client toward relay side A; the engine's passive side answers
    // through side B. Both are ours.
    std::pair<Endpoint*, Endpoint*> open_through(UdpRelay& relay) {
        Endpoint* s = server();
        Endpoint* c = client();
        const std::string me = own_peer_id();
        on([&] {
            EXPECT_EQ(0, ptl_connect_with_type(c->conn, PTL_CONNECT_UDT, me.c_str(), loopback_ip(), 0, relay.port_a()));
        });
        EXPECT_TRUE(c->wait("connected", 1, 30000ms));
        EXPECT_EQ(0, c->last("connected").error);
        const Bytes hello = peer_command(100, hubtest::filled(64, 3));
        on([&] { EXPECT_EQ(0, c->send_bytes(hello)); });
        EXPECT_TRUE(s->wait("accepted", 1, 30000ms));
        EXPECT_EQ(hello, s->first_command);
        return {c, s};
    }

    void transfer_both_ways(UdpRelay& relay, uint64_t down, uint64_t up, std::chrono::milliseconds limit) {
        auto [c, s] = open_through(relay);
        if (s->conn == nullptr) return;
        on([&] {
            EXPECT_EQ(0, c->start_sink(31, down));
            EXPECT_EQ(0, s->start_source(31, down));
            if (up > 0) {
                EXPECT_EQ(0, s->start_sink(32, up));
                EXPECT_EQ(0, c->start_source(32, up));
            }
        });
        EXPECT_TRUE(c->wait("stream_done", 1, limit)) << "received " << c->sink_got << " of " << down;
        EXPECT_TRUE(c->sink_ok);
        if (up > 0) {
            EXPECT_TRUE(s->wait("stream_done", 1, limit)) << "received " << s->sink_got << " of " << up;
            EXPECT_TRUE(s->sink_ok);
        }
    }
};

TEST_F(UdtRelayTest, StreamsBothWaysArriveIntactThroughLossReorderingAndDuplication) {
    UdpRelay relay(udp_port_, Impairment{30, 20, 50, 1}, 1234);
    transfer_both_ways(relay, 3 << 20, 1 << 20, 60000ms);
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(stats().retransmits, 0u);
}

TEST_F(UdtRelayTest, ACloseWhoseResetIsLostLeavesTheFarSideToItsSilenceCheck) {
    UdpRelay relay(udp_port_, Impairment{}, 99);
    auto [c, s] = open_through(relay);
    ASSERT_NE(nullptr, s->conn);
    // Everything is lost from now on: the reset of the close never arrives,
    // and the far side only learns of it by its silence.
    relay.set(Impairment{1000, 0, 0, 0});
    on([&] { EXPECT_EQ(0, s->read_cmd(9)); });
    close_endpoint(c);
    on([&] { static_cast<UDT_CONN*>(s->conn->device)->last_recv = pw_now_ms() - UDT_DEAD_MS; });
    ASSERT_TRUE(s->wait("cmd", 1, 3000ms));
    EXPECT_EQ(UDT_ERR_SILENT, s->last("cmd").error);
}

// The reader stops for a while: the stored data takes every UDP buffer and
// the sender is held back; once it reads again the stream resumes and ends
// intact.
TEST_F(UdtRelayTest, AReaderThatPausesHoldsTheSenderBackAndThenResumes) {
    UdpRelay relay(udp_port_, Impairment{}, 5);
    auto [c, s] = open_through(relay);
    ASSERT_NE(nullptr, s->conn);
    const uint64_t total = 3 << 20;
    on([&] { EXPECT_EQ(0, s->start_source(61, total)); });
    std::this_thread::sleep_for(1500ms);
    PTL_TEST_STATS held{};
    on([&] { held = ptl_test_stats(); });
    EXPECT_EQ(1u, held.low_buffers);  // the unread data holds the buffers
    on([&] { EXPECT_EQ(0, c->start_sink(61, total)); });
    ASSERT_TRUE(c->wait("stream_done", 1, 60000ms)) << "received " << c->sink_got;
    EXPECT_TRUE(c->sink_ok);
}

// With more UDP buffers than the window holds, unread data closes the
// window with nothing left in flight: the far side hears that it reopened
// from the reads themselves.
class UdtWideBufferTest : public UdtRelayTest {
  protected:
    void more_settings() override { settings_set_int("ptl_setting.max_udp_buffer_num", 400); }
};

TEST_F(UdtWideBufferTest, AWindowClosedByUnreadDataReopensWhenTheOwnerReads) {
    UdpRelay relay(udp_port_, Impairment{}, 6);
    auto [c, s] = open_through(relay);
    ASSERT_NE(nullptr, s->conn);
    const uint64_t total = 2 << 20;
    on([&] { EXPECT_EQ(0, s->start_source(62, total)); });
    uint32_t window = kWindow;
    for (int i = 0; i < 300 && window >= UDT_MAX_PAYLOAD; ++i) {
        std::this_thread::sleep_for(10ms);
        on([&] { window = static_cast<UDT_CONN*>(c->conn->device)->recv_window; });
    }
    ASSERT_LT(window, UDT_MAX_PAYLOAD);  // closed
    std::this_thread::sleep_for(300ms);  // everything sent is acknowledged
    on([&] { EXPECT_EQ(0u, static_cast<UDT_CONN*>(s->conn->device)->inflight.size); });
    on([&] { EXPECT_EQ(0, c->start_sink(62, total)); });
    ASSERT_TRUE(c->wait("stream_done", 1, 30000ms)) << "received " << c->sink_got;
    EXPECT_TRUE(c->sink_ok);
}

// Without loss the congestion window opens from one packet toward the
// receiver's window, and no further than it: the receiver's window is what
// holds the sender back then.
TEST_F(UdtRelayTest, TheSendWindowGrowsToTheReceiversWindow) {
    UdpRelay relay(udp_port_, Impairment{}, 7);
    auto [c, s] = open_through(relay);
    ASSERT_NE(nullptr, s->conn);
    on([&] {
        EXPECT_EQ(0, c->start_sink(71, 4 << 20));
        EXPECT_EQ(0, s->start_source(71, 4 << 20));
    });
    ASSERT_TRUE(c->wait("stream_done", 1, 60000ms)) << "received " << c->sink_got;
    EXPECT_TRUE(c->sink_ok);
    on([&] {
        const auto* u = static_cast<UDT_CONN*>(s->conn->device);
        EXPECT_GT(u->cc->cwnd, 64 * UDT_MAX_PAYLOAD);                           // the old cap of the first open was 320
        EXPECT_LE(u->cc->cwnd, UDT_INITIAL_RECV_WINDOW + 2 * UDT_MAX_PAYLOAD);  // the largest window advertised
    });
}

// 5% of the datagrams lost each way, 20 ms of delay: the stream arrives
// intact; most holes are mended from the selective acknowledgements rather
// than by time-outs, and losses without a queue on the path leave the
// window open.
TEST_F(UdtRelayTest, ATransferThroughALossyDelayedLinkArrivesIntactMendingHolesFromTheAcknowledgements) {
    UdpRelay relay(udp_port_, Impairment{50, 0, 0, 20}, 77);
    const UDT_TEST_STATS before = stats();
    transfer_both_ways(relay, 2 << 20, 0, 120000ms);
    const UDT_TEST_STATS after = stats();
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(after.hole_retransmits - before.hole_retransmits, 4 * (after.timeouts - before.timeouts));
    EXPECT_GT(after.losses_kept - before.losses_kept, 0u);
}

class UdtRelayE2E : public UdtRelayTest {};

// 16 MB through 5% loss each way with 5 ms of delay; every byte checked.
// (The rate over lossy links is what bench_udt measures.)
TEST_F(UdtRelayE2E, SixteenMegabytesThroughALossyDelayedLink) {
    UdpRelay relay(udp_port_, Impairment{50, 0, 0, 5}, 4242);
    transfer_both_ways(relay, 16000000, 0, 540000ms);
}

// 8 MB through the kernel: a network namespace of its own whose
// loopback loses 5% and delays 20 ms (netem), made by the test. The outer
// test runs this binary in the namespace for the inner one, which is
// skipped anywhere else.
TEST(UdtNetemE2E, EightMegabytesThroughANetemLoopback) {
    const int probe = std::system(
        "unshare -n sh -c 'ip link set lo up && tc qdisc add dev lo root netem loss 5% delay 20ms' >/dev/null 2>&1");
    if (probe != 0) {
        // the reason on standard error too: ctest's output of the run shows it
        const char* why = "no network namespace with netem here (unshare, ip, tc and sch_netem needed)";
        std::fprintf(stderr, "skipped: %s\n", why);
        GTEST_SKIP() << why;
    }
    const std::string cmd =
        "NIMBERA_NETEM_INNER=1 unshare -n sh -c 'ip link set lo up && tc qdisc add dev lo root netem loss 5% delay "
        "20ms && exec /proc/" +
        std::to_string(::getpid()) + "/exe --gtest_filter=UdtNetemInnerE2E.*' 2>&1";
    int status = -1;
    const std::string out = test_util::capture(cmd, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

class UdtNetemInnerE2E : public UdtRelayTest {};

TEST_F(UdtNetemInnerE2E, Transfer) {
    if (std::getenv("NIMBERA_NETEM_INNER") == nullptr) {
        std::fprintf(stderr, "skipped: runs inside UdtNetemE2E's namespace\n");
        GTEST_SKIP() << "runs inside UdtNetemE2E's namespace";
    }
    Endpoint* s = server();
    Endpoint* c = client();
    const std::string me = own_peer_id();
    on([&] { EXPECT_EQ(0, ptl_connect_with_type(c->conn, PTL_CONNECT_UDT, me.c_str(), loopback_ip(), 0, udp_port_)); });
    ASSERT_TRUE(c->wait("connected", 1, 60000ms));
    ASSERT_EQ(0, c->last("connected").error);
    on([&] { EXPECT_EQ(0, c->send_bytes(peer_command(100, {1}))); });
    ASSERT_TRUE(s->wait("accepted", 1, 60000ms));
    on([&] {
        EXPECT_EQ(0, c->start_sink(8, 8000000));
        EXPECT_EQ(0, s->start_source(8, 8000000));
    });
    EXPECT_TRUE(c->wait("stream_done", 1, 540000ms)) << "received " << c->sink_got;
    EXPECT_TRUE(c->sink_ok);
}

// An incoming reliable-UDP connection that opens and then says nothing is
// closed after 20 seconds, as a silent TCP one is by its receive time-out.
TEST_F(UdtRelayE2E, AnIncomingConnectionWithoutAFirstCommandIsClosed) {
    FakePeer fake(udp_port_);
    const uint32_t hf = elf_hash(kFakeId);
    fake.send(udt_connect_pkt(0, 91, 0, hf, 500, 0, kWindow));
    Bytes answer = fake.expect(6);
    ASSERT_EQ(33u, answer.size());
    fake.send(udt_ack_pkt(91, 0, hf, kWindow, 501, rd32(answer, 17) + 1, 500, 0, 0));
    PTL_TEST_STATS s{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        on([&] { s = ptl_test_stats(); });
        if (s.accepts_timed_out > 0) break;
        // Keep-alives do not count as a command.
        fake.send(udt_ctrl_pkt(8, 91, 0, hf));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(1u, s.accepts_timed_out);
    EXPECT_EQ(0u, s.accepts_waiting);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
    EXPECT_FALSE(fake.expect(7, 2000).empty());  // our side's reset
}

TEST_F(UdtRelayE2E, AnOpenSendsElevenConnectsFourSecondsApartThenFails) {
    FakePeer fake(udp_port_);
    Endpoint* e = client();
    on([&] {
        EXPECT_EQ(0, ptl_connect_with_type(e->conn, PTL_CONNECT_UDT, kFakeId.c_str(), loopback_ip(), 0, fake.port()));
    });
    ASSERT_TRUE(e->wait("connected", 1, 50000ms));
    EXPECT_EQ(PTL_ERR_PATH_FAILED, e->last("connected").error);
    // Every connect still waits in the fake's socket.
    int connects = 0;
    for (const Bytes& d : fake.drain(200))
        if (cmd_of(d) == 6) ++connects;
    EXPECT_EQ(11, connects);
}

}  // namespace
