// NAT traversal on 127.0.0.1 against a python fake rendezvous server with a
// second endpoint behind it: registration, the peer's address asked for and
// punched, and bytes moved both ways over the reliable UDP stream, also when
// the endpoint drops and holds back segments; a refused peer, a punch with
// another connection id, server answers from another port. Then the stream
// alone, opened by the test hooks with a UDP socket of the test as its peer:
// which datagrams reach it, the back-off cap, fast retransmit, RTT samples
// and duplicate segments.
#include "engine/p2p/emule_nat.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p/dk_test_util.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_nat_test_hooks.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_test_util.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/mem_allocator.h"

namespace {

using namespace emuletest;

const uint8_t kPeerHash[16] = {0xA0, 1, 2, 3, 4, 14, 6, 7, 8, 9, 10, 11, 12, 13, 111, 15};

std::string peer_hash_hex() {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : kPeerHash) s += std::string(1, d[b >> 4]) + d[b & 15];
    return s;
}

std::string pattern_text(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

class EmuleNat : public EmuleEngineTest {
  protected:
    void start(const std::vector<std::string>& modes, size_t echo_bytes, const char* host = "127.0.0.1") {
        std::vector<std::string> argv = {"/usr/bin/python3", fake("nat_rendezvous_fake.py"), log_path(),
                                         peer_hash_hex(), std::to_string(echo_bytes)};
        argv.insert(argv.end(), modes.begin(), modes.end());
        fake_ = std::make_unique<ChildServer>(argv);
        ASSERT_NE(0, fake_->port());
        run([&] {
            settings_set_str("emule.nat_server", host);
            settings_set_int("emule.nat_server_port", fake_->port());
            settings_set_int("emule.udp_socket_port", test_util::free_port());
            ASSERT_EQ(0, emule_udp_open());
            ASSERT_EQ(0, emule_self_init());
            ASSERT_EQ(0, emule_udp_receive());
            ASSERT_EQ(0, nat_registry_init());
            ASSERT_EQ(0, nat_server_init());
            ASSERT_EQ(0, emule_conn_create(&conn_, EMULE_CONN_NAT, nullptr, ConnRecorder::callbacks(), &rec_));
        });
    }
    void TearDown() override {
        run([&] {
            if (conn_ != nullptr) emule_conn_free(conn_);
            nat_server_uninit();
            emule_udp_close();
            emule_self_uninit();
        });
        // The cancelled receive comes back and the socket closes.
        for (int i = 0; i < 200; ++i) {
            int32_t open = 1;
            run([&] { open = emule_udp_is_open(); });
            if (open == 0) break;
            std::this_thread::sleep_for(10ms);
        }
        EmuleEngineTest::TearDown();
    }
    std::string log_path() const { return dir_.file("nat.log"); }
    // Until the server answered a register, at most 5 s.
    bool wait_registered() {
        int32_t registered = 0;
        for (int i = 0; i < 500 && registered == 0; ++i) {
            run([&] { registered = nat_server_is_registered(); });
            if (registered == 0) std::this_thread::sleep_for(10ms);
        }
        return registered == 1;
    }
    // 60,000 bytes out and back: two user sends (one segment exactly, then
    // the rest) and one receive of the echo.
    void exchange(const std::string& mode) {
        const std::string text = pattern_text(60000);
        start({mode}, text.size());
        run([&] { ASSERT_EQ(0, emule_conn_connect(conn_, 0, 0, kPeerHash)); });
        ASSERT_TRUE(rec_.wait_for("connected", 10s)) << rec_.kinds();
        ASSERT_EQ(0, rec_.events()[0].status) << rec_.kinds();
        std::string got(text.size(), '\0');
        run([&] {
            ASSERT_EQ(0, emule_conn_send(conn_, copy(text.substr(0, 1286)), 1286));
            ASSERT_EQ(0, emule_conn_send(conn_, copy(text.substr(1286)), static_cast<uint32_t>(text.size() - 1286)));
            ASSERT_EQ(0, emule_conn_recv(conn_, got.data(), static_cast<uint32_t>(got.size()), 1));
        });
        ASSERT_TRUE(rec_.wait_for("data", 20s)) << rec_.kinds() << "\n" << test_util::read_text(log_path());
        EXPECT_EQ(text, got);
        size_t sent = 0;
        for (const ConnEvent& e : rec_.events()) {
            if (e.kind != "sent") continue;
            EXPECT_EQ(0, e.status);
            ++sent;
        }
        EXPECT_EQ(2u, sent);
        run([&] { EXPECT_EQ(1, nat_server_is_registered()); });
    }

    std::unique_ptr<ChildServer> fake_;
    ConnRecorder rec_;
    EMULE_CONNECTION* conn_ = nullptr;
};

TEST_F(EmuleNat, BytesCrossTheStreamBothWays) { exchange("plain"); }

TEST_F(EmuleNat, BytesCrossTheStreamOverALinkThatDropsAndHoldsBackSegments) {
    exchange("lossy");
    EXPECT_NE(std::string::npos, test_util::read_text(log_path()).find("dropped"));
}

TEST_F(EmuleNat, APeerTheServerDoesNotKnowFailsTheConnect) {
    start({"unknown"}, 1);
    run([&] { ASSERT_EQ(0, emule_conn_connect(conn_, 0, 0, kPeerHash)); });
    ASSERT_TRUE(rec_.wait_for("error", 10s)) << rec_.kinds();
    EXPECT_EQ("connected:-1 error:-1", rec_.kinds());
}

TEST_F(EmuleNat, ARegisterAnswerWithoutAPortSendsLaterRegistersToPortZero) {
    start({"noport"}, 1);
    ASSERT_TRUE(wait_registered());
    run([&] { EXPECT_EQ(0, nat_server_port()); });
}

TEST_F(EmuleNat, AServerNamedByAHostNameIsLookedUpAndRegistersUs) {
    start({"plain"}, 1, "localhost");
    ASSERT_TRUE(wait_registered()) << test_util::read_text(log_path());
    run([&] { EXPECT_EQ(fake_->port(), nat_server_port()); });
}

// A NAT-traversal packet: protocol, length (opcode and payload), opcode, payload.
std::string nat_packet(uint8_t op, const std::string& payload) {
    std::string p(6, '\0');
    p[0] = static_cast<char>(NAT_PROTOCOL);
    le_put_u32(p.data() + 1, static_cast<uint32_t>(payload.size() + 1));
    p[5] = static_cast<char>(op);
    return p + payload;
}

std::string u32le(uint32_t v) {
    std::string s(4, '\0');
    le_put_u32(s.data(), v);
    return s;
}

std::string peer_hash() { return std::string(reinterpret_cast<const char*>(kPeerHash), 16); }

// The datagram as the engine's socket would hand it over (a receive buffer
// of the pool, which the stream may keep).
void feed(const std::string& datagram, uint32_t ip, uint16_t port) {
    ASSERT_LE(datagram.size(), EMULE_UDP_BUFFER_SIZE);
    void* mem = nullptr;
    ASSERT_EQ(0, emule_pool_alloc(EMULE_POOL_UDP_BUFFER, &mem));
    std::memcpy(mem, datagram.data(), datagram.size());
    if (nat_on_udp(static_cast<char*>(mem), static_cast<uint32_t>(datagram.size()), ip, port) == 0)
        emule_pool_free(EMULE_POOL_UDP_BUFFER, mem);
}

TEST_F(EmuleNat, ServerAnswersFromAnotherPortAreDropped) {
    // The server never answers a request: every answer below is the test's.
    start({"silent"}, 1);
    ASSERT_TRUE(wait_registered());
    run([&] { ASSERT_EQ(0, emule_conn_connect(conn_, 0, 0, kPeerHash)); });
    const uint16_t server_port = fake_->port();
    uint16_t own_port = 0;
    run([&] { own_port = emule_udp_get_port(); });
    dktest::UdpPeer other;  // another local port
    dktest::UdpPeer bait;   // where a false peer address points
    // 127.0.0.1 and the bait's port, both in network order.
    std::string address("\x7F\x00\x00\x01", 4);
    address += static_cast<char>(bait.port() >> 8);
    address += static_cast<char>(bait.port() & 0xFF);
    struct Case {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"register answer", nat_packet(NAT_OP_REGISTER, std::string("\x39\x30", 2))},
        {"peer address", nat_packet(NAT_OP_ASK_PEER, address + peer_hash() + u32le(0))},
        {"peer unknown", nat_packet(NAT_OP_UNKNOWN_PEER, std::string(1, '\0') + peer_hash())},
    };
    for (const Case& c : cases) other.send(own_port, c.datagram);
    std::string punch;
    EXPECT_FALSE(bait.recv(&punch, nullptr, 500)) << "a false peer address was punched";
    run([&] {
        EXPECT_EQ(server_port, nat_server_port());
        auto* s = static_cast<NAT_STREAM*>(conn_->transport);
        ASSERT_NE(nullptr, s->rendezvous);
        EXPECT_EQ(NAT_RDV_ASKING, s->rendezvous->state);
        EXPECT_EQ(0u, s->peer_ip);
    });
    EXPECT_EQ("", rec_.kinds());
    // The same datagrams from the server's address are taken.
    run([&] { feed(cases[1].datagram, htonl(INADDR_LOOPBACK), server_port); });
    ASSERT_TRUE(bait.recv(&punch, nullptr, 3000));
    EXPECT_EQ(NAT_OP_PUNCH, static_cast<uint8_t>(punch[5]));
    run([&] { feed(cases[2].datagram, htonl(INADDR_LOOPBACK), server_port); });
    ASSERT_TRUE(rec_.wait_for("error", 5s)) << rec_.kinds();
    EXPECT_EQ("connected:-1 error:-1", rec_.kinds());
    run([&] {
        feed(cases[0].datagram, htonl(INADDR_LOOPBACK), server_port);
        EXPECT_EQ(0x3039, nat_server_port());
    });
}

TEST_F(EmuleNat, APunchWithAnotherConnectionIdOpensNothing) {
    start({"badid"}, 1);
    run([&] { ASSERT_EQ(0, emule_conn_connect(conn_, 0, 0, kPeerHash)); });
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ("", rec_.kinds());
    EXPECT_NE(std::string::npos, test_util::read_text(log_path()).find("punch"));
    // A second stream to the same peer is refused while the first exists.
    run([&] {
        EMULE_CONNECTION* other = nullptr;
        ASSERT_EQ(0, emule_conn_create(&other, EMULE_CONN_NAT, nullptr, ConnRecorder::callbacks(), &rec_));
        EXPECT_NE(0, emule_conn_connect(other, 0, 0, kPeerHash));
        emule_conn_free(other);
        emule_conn_close(conn_);
    });
    ASSERT_TRUE(rec_.wait_for("closed", 5s)) << rec_.kinds();
}

// ---- the stream alone ----

constexpr uint32_t kConnId = 0x5EED0101;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// What the stream sent to its peer: data (0xEA), acknowledgement (0xEB) or
// keep-alive (0xE2).
struct Sent {
    uint8_t op = 0;
    uint32_t id = 0;
    uint32_t seq = 0;
    uint32_t window = 0;  // of an acknowledgement
    std::string data;     // of a data segment
};

Sent parse_sent(const std::string& d) {
    Sent s;
    if (d.size() < 6) return s;
    s.op = static_cast<uint8_t>(d[5]);
    if (d.size() >= 14) {
        s.id = le_get_u32(d.data() + 6);
        s.seq = le_get_u32(d.data() + 10);
    }
    if (s.op == NAT_OP_ACK && d.size() >= 18) s.window = le_get_u32(d.data() + 14);
    if (s.op == NAT_OP_DATA) s.data = d.substr(14);
    return s;
}

std::string data_segment(uint32_t id, uint32_t seq, const std::string& bytes) {
    return nat_packet(NAT_OP_DATA, u32le(id) + u32le(seq) + bytes);
}

std::string ack_segment(uint32_t id, uint32_t seq, uint32_t window) {
    return nat_packet(NAT_OP_ACK, u32le(id) + u32le(seq) + u32le(window));
}

// The sender's and receiver's figures a datagram could move.
struct Figures {
    size_t in_flight;
    uint32_t in_flight_bytes, peer_window, cwnd, ssthresh, dup_acks, rto, backoff, srtt, rttvar;
    size_t held;
    uint32_t next_seq, held_bytes, filled;
    bool operator==(const Figures&) const = default;
};

Figures figures(const NAT_STREAM* s) {
    const RUDP_SENDER* t = s->sender;
    const RUDP_RECEIVER* r = s->receiver;
    return {list_size(const_cast<LIST*>(&t->in_flight)),
            t->in_flight_bytes,
            t->peer_window,
            t->cwnd,
            t->ssthresh,
            t->dup_acks,
            t->rto,
            t->backoff,
            t->srtt,
            t->rttvar,
            set_size(const_cast<SET*>(&r->held)),
            r->next_seq,
            r->held_bytes,
            r->filled};
}

// The in-flight segment with this number, or null.
RUDP_SEGMENT* in_flight(NAT_STREAM* s, uint32_t seq) {
    LIST* l = &s->sender->in_flight;
    for (LIST_NODE* n = l->sentinel.next; n != &l->sentinel; n = n->next)
        if (static_cast<RUDP_SEGMENT*>(n->data)->seq == seq) return static_cast<RUDP_SEGMENT*>(n->data);
    return nullptr;
}

// The stream is opened at once by the test hooks with the UDP socket peer_
// as its peer; its timers are held and its clock stopped, so retransmissions
// happen only at the test's ticks, by the test's clock.
class EmuleNatStream : public EmuleNat {
  protected:
    void open() {
        run([&] {
            settings_set_int("emule.udp_socket_port", test_util::free_port());
            ASSERT_EQ(0, emule_udp_open());
            ASSERT_EQ(0, emule_self_init());
            ASSERT_EQ(0, emule_udp_receive());
            ASSERT_EQ(0, nat_registry_init());
            nat_test_hold_ticks(1);
            nat_test_freeze_clock(1);
            ASSERT_EQ(0, emule_conn_create(&conn_, EMULE_CONN_NAT, nullptr, ConnRecorder::callbacks(), &rec_));
            s_ = static_cast<NAT_STREAM*>(conn_->transport);
            ASSERT_EQ(0, nat_test_open_stream(s_, kPeerHash, kConnId, kLoopback, peer_.port()));
        });
    }
    void TearDown() override {
        EmuleNat::TearDown();
        // The engine has stopped: nothing reads these now.
        nat_test_hold_ticks(0);
        nat_test_freeze_clock(0);
    }
    // What reached the peer until nothing came for quiet_ms.
    std::vector<Sent> sent(int quiet_ms = 200) {
        std::vector<Sent> out;
        for (const std::string& d : peer_.drain(quiet_ms)) out.push_back(parse_sent(d));
        return out;
    }
    // Hands the stream length bytes to send (one user send).
    void send(size_t length) {
        run([&] { ASSERT_EQ(0, emule_conn_send(conn_, copy(pattern_text(length)), static_cast<uint32_t>(length))); });
    }
    size_t events(const std::string& kind) {
        size_t n = 0;
        for (const ConnEvent& e : rec_.events()) n += e.kind == kind ? 1 : 0;
        return n;
    }
    bool wait_events(const std::string& kind, size_t n) {
        for (int i = 0; i < 300 && events(kind) < n; ++i) std::this_thread::sleep_for(10ms);
        return events(kind) >= n;
    }

    dktest::UdpPeer peer_;
    NAT_STREAM* s_ = nullptr;
};

TEST_F(EmuleNatStream, DataAndAcksWithIdZeroOrFromAnotherAddressReachNoStream) {
    open();
    send(100);  // segment 1 in flight
    ASSERT_EQ(1u, sent().size());
    std::string got(10, '\0');
    run([&] { ASSERT_EQ(0, emule_conn_recv(conn_, got.data(), 10, 1)); });
    dktest::UdpPeer other;  // another local port
    // Another address, only ever handed to the stream, never sent to.
    const uint32_t other_ip = htonl(0x7F000002);
    struct Case {
        const char* what;
        std::string datagram;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"data with id 0", data_segment(0, 1, "forged-one"), kLoopback, peer_.port()},
        {"data from another port", data_segment(kConnId, 1, "forged-two"), kLoopback, other.port()},
        {"data from another address", data_segment(kConnId, 1, "forged-3rd"), other_ip, peer_.port()},
        {"ack with id 0", ack_segment(0, 1, 100000), kLoopback, peer_.port()},
        {"ack from another port", ack_segment(kConnId, 1, 100000), kLoopback, other.port()},
        {"ack from another address", ack_segment(kConnId, 1, 100000), other_ip, peer_.port()},
    };
    for (const Case& c : cases) {
        run([&] {
            const Figures before = figures(s_);
            feed(c.datagram, c.ip, c.port);
            EXPECT_TRUE(before == figures(s_)) << c.what;
        });
    }
    // Through the socket too: the right id from another local port.
    uint16_t own_port = 0;
    run([&] { own_port = emule_udp_get_port(); });
    other.send(own_port, data_segment(kConnId, 1, "forged-udp"));
    other.send(own_port, ack_segment(kConnId, 1, 100000));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sent().empty()) << "a forged datagram was acknowledged";
    EXPECT_EQ(0u, events("data"));
    run([&] {
        EXPECT_EQ(1u, list_size(&s_->sender->in_flight));
        EXPECT_EQ(8192u, s_->sender->peer_window);
    });
    // From the peer itself both are taken.
    peer_.send(own_port, data_segment(kConnId, 1, "from-peer!"));
    peer_.send(own_port, ack_segment(kConnId, 1, 100000));
    ASSERT_TRUE(wait_events("data", 1)) << rec_.kinds();
    EXPECT_EQ("from-peer!", got);
    const std::vector<Sent> acks = sent();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(NAT_OP_ACK, acks[0].op);
    EXPECT_EQ(1u, acks[0].seq);
    run([&] {
        EXPECT_EQ(0u, list_size(&s_->sender->in_flight));
        EXPECT_EQ(100000u, s_->sender->peer_window);
    });
}

TEST_F(EmuleNatStream, TheRetransmissionBackOffStopsAtItsCap) {
    open();
    send(100);
    ASSERT_EQ(1u, sent().size());
    // The shifted time-out for a starting RTO once the back-off is at its cap.
    struct Case {
        uint32_t rto;
        uint32_t timeout;
    } cases[] = {
        {25, 25u << NAT_MAX_BACKOFF},
        {1721, NAT_MAX_RTO_MS},
        {NAT_MAX_RTO_MS - 1, NAT_MAX_RTO_MS},
        {0xFFFFFFFFu, NAT_MAX_RTO_MS},
    };
    for (const Case& c : cases) {
        run([&] {
            RUDP_SENDER* t = s_->sender;
            RUDP_SEGMENT* seg = in_flight(s_, 1);
            ASSERT_NE(nullptr, seg);
            t->rto = c.rto;
            t->backoff = 0;
            // Forty losses in a row: every tick past the cap sends again.
            for (uint32_t i = 1; i <= 40; ++i) {
                const uint32_t count = seg->send_count;
                nat_test_advance_clock(NAT_MAX_RTO_MS);
                nat_test_tick(s_);
                ASSERT_EQ(count + 1, seg->send_count) << c.rto << " loss " << i;
                ASSERT_EQ(i < NAT_MAX_BACKOFF ? i : NAT_MAX_BACKOFF, t->backoff) << c.rto << " loss " << i;
            }
            EXPECT_EQ(c.rto, t->rto);
            // Just before the capped time-out nothing goes; at it the segment does.
            const uint32_t count = seg->send_count;
            nat_test_advance_clock(c.timeout - 1);
            nat_test_tick(s_);
            EXPECT_EQ(count, seg->send_count) << c.rto;
            nat_test_advance_clock(1);
            nat_test_tick(s_);
            EXPECT_EQ(count + 1, seg->send_count) << c.rto;
            EXPECT_EQ(NAT_MAX_BACKOFF, t->backoff);
            EXPECT_GE(t->cwnd, 1300u);
        });
        // Each of those sends reached the peer as segment 1.
        const std::vector<Sent> out = sent();
        EXPECT_EQ(41u, out.size()) << c.rto;
        for (const Sent& d : out) EXPECT_EQ(1u, d.seq);
    }
}

TEST_F(EmuleNatStream, ThreeAcksOfLaterSegmentsResendTheOldestOnce) {
    open();
    run([&] { s_->sender->cwnd = 20000; });  // five segments go at once
    send(5 * NAT_SEGMENT_DATA);
    const std::vector<Sent> first = sent();
    ASSERT_EQ(5u, first.size());
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(i + 1, first[i].seq);
    // Acknowledgements of 2, 3, 4 and 5 while 1 is missing: the third
    // resends 1, the fourth nothing.
    struct Step {
        uint32_t ack;
        std::vector<uint32_t> resent;
        uint32_t dup_acks;
    } steps[] = {{2, {}, 1}, {3, {}, 2}, {4, {1}, 3}, {5, {}, 4}};
    for (const Step& st : steps) {
        run([&] { feed(ack_segment(kConnId, st.ack, 24576), kLoopback, peer_.port()); });
        std::vector<uint32_t> resent;
        for (const Sent& d : sent()) resent.push_back(d.seq);
        EXPECT_EQ(st.resent, resent) << "after the ack of " << st.ack;
        run([&] {
            EXPECT_EQ(st.dup_acks, s_->sender->dup_acks) << st.ack;
            if (st.ack == 4) {
                EXPECT_EQ(s_->sender->cwnd / 2, s_->sender->ssthresh);
            }
        });
    }
    run([&] {
        RUDP_SEGMENT* seg = in_flight(s_, 1);
        ASSERT_NE(nullptr, seg);
        EXPECT_EQ(2u, seg->send_count);
        // The oldest acknowledged at last: the window falls to the threshold.
        const uint32_t ssthresh = s_->sender->ssthresh;
        feed(ack_segment(kConnId, 1, 24576), kLoopback, peer_.port());
        EXPECT_EQ(0u, s_->sender->dup_acks);
        EXPECT_EQ(ssthresh, s_->sender->cwnd);
        EXPECT_EQ(0u, list_size(&s_->sender->in_flight));
    });
    EXPECT_TRUE(sent().empty());
}

TEST_F(EmuleNatStream, AnAckOfASegmentSentTwiceLeavesTheRttFiguresAlone) {
    open();
    struct Case {
        const char* what;
        uint32_t seq;
        bool resend;  // lost once and sent again at a tick
    } cases[] = {{"sent once", 1, false}, {"sent twice", 2, true}};
    for (const Case& c : cases) {
        send(100);
        run([&] {
            RUDP_SENDER* t = s_->sender;
            RUDP_SEGMENT* seg = in_flight(s_, c.seq);
            ASSERT_NE(nullptr, seg) << c.what;
            if (c.resend) {
                nat_test_advance_clock(NAT_MAX_RTO_MS);
                nat_test_tick(s_);
                ASSERT_EQ(2u, seg->send_count) << c.what;
            }
            nat_test_advance_clock(200);
            const uint32_t srtt = t->srtt, rttvar = t->rttvar, rto = t->rto, backoff = t->backoff;
            feed(ack_segment(kConnId, c.seq, 24576), kLoopback, peer_.port());
            ASSERT_EQ(nullptr, in_flight(s_, c.seq)) << c.what;
            if (c.resend) {
                EXPECT_EQ(srtt, t->srtt) << c.what;
                EXPECT_EQ(rttvar, t->rttvar) << c.what;
                EXPECT_EQ(rto, t->rto) << c.what;
                EXPECT_EQ(backoff, t->backoff) << c.what;
            } else {
                // One clean sample of 200 ms from the first figures (0 and 3).
                EXPECT_EQ(25u, t->srtt) << c.what;
                EXPECT_EQ((3u * 3u + 200u) / 4u, t->rttvar) << c.what;
                EXPECT_EQ(25u + 4u * ((3u * 3u + 200u) / 4u), t->rto) << c.what;
            }
        });
    }
}

TEST_F(EmuleNatStream, ADuplicateDataSegmentIsAcknowledgedAgainAndDeliveredOnce) {
    open();
    auto bytes = [](uint32_t seq) { return "segment " + std::to_string(seq) + std::string(20, '.'); };
    const uint32_t len = static_cast<uint32_t>(bytes(1).size());
    struct Case {
        const char* what;
        std::vector<uint32_t> order;    // segments as they arrive
        std::vector<uint32_t> windows;  // of the acknowledgement each one gets
        uint32_t first, second;         // what one receive of two segments holds
    } cases[] = {
        {"again after its delivery", {1, 1, 2}, {24576 - len, 24576, 24576 - len}, 1, 2},
        {"again while held", {4, 4, 3}, {24576 - len, 24576 - len, 24576 - 2 * len}, 3, 4},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        std::string got(2 * len, '\0');
        run([&] { ASSERT_EQ(0, emule_conn_recv(conn_, got.data(), 2 * len, 1)); });
        for (uint32_t seq : c.order)
            run([&] { feed(data_segment(kConnId, seq, bytes(seq)), kLoopback, peer_.port()); });
        ASSERT_TRUE(wait_events("data", ++delivered)) << c.what << " " << rec_.kinds();
        EXPECT_EQ(bytes(c.first) + bytes(c.second), got) << c.what;
        const std::vector<Sent> acks = sent();
        ASSERT_EQ(c.order.size(), acks.size()) << c.what;
        for (size_t i = 0; i < acks.size(); ++i) {
            EXPECT_EQ(NAT_OP_ACK, acks[i].op) << c.what << " " << i;
            EXPECT_EQ(c.order[i], acks[i].seq) << c.what << " " << i;
            EXPECT_EQ(c.windows[i], acks[i].window) << c.what << " " << i;
        }
        run([&] {
            EXPECT_EQ(0u, set_size(&s_->receiver->held)) << c.what;
            EXPECT_EQ(0u, s_->receiver->held_bytes) << c.what;
            EXPECT_EQ(c.second + 1, s_->receiver->next_seq) << c.what;
        });
    }
    // Nothing more came: each receive was completed once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(2u, events("data"));
}

}  // namespace

namespace {

// The data segments the endpoint received, in arrival order: {seq, len, time}.
struct Seg {
    uint32_t seq;
    uint32_t len;
    double t;
};
std::vector<Seg> segments(const std::string& log) {
    std::vector<Seg> out;
    for (size_t at = log.find("\"seg\": "); at != std::string::npos; at = log.find("\"seg\": ", at + 1)) {
        Seg s{};
        std::sscanf(log.c_str() + at, "\"seg\": %u, \"len\": %u, \"t\": %lf", &s.seq, &s.len, &s.t);
        out.push_back(s);
    }
    return out;
}

TEST_F(EmuleNat, SendsAreCutAt1286BytesAndTheFirstWindowLetsOneSegmentGo) {
    start({"slowack"}, 1286 + 1287 + 10000);
    run([&] { ASSERT_EQ(0, emule_conn_connect(conn_, 0, 0, kPeerHash)); });
    ASSERT_TRUE(rec_.wait_for("connected", 10s)) << rec_.kinds();
    const std::string text = pattern_text(1286 + 1287 + 10000);
    run([&] {
        ASSERT_EQ(0, emule_conn_send(conn_, copy(text.substr(0, 1286)), 1286));
        ASSERT_EQ(0, emule_conn_send(conn_, copy(text.substr(1286, 1287)), 1287));
        ASSERT_EQ(0, emule_conn_send(conn_, copy(text.substr(2573)), 10000));
    });
    for (int i = 0; i < 300; ++i) {
        size_t sent = 0;
        for (const ConnEvent& e : rec_.events()) sent += e.kind == "sent" ? 1 : 0;
        if (sent == 3) break;
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<Seg> segs = segments(test_util::read_text(log_path()));
    ASSERT_GE(segs.size(), 4u);
    EXPECT_EQ(1u, segs[0].seq);
    EXPECT_EQ(1286u, segs[0].len);  // one segment
    EXPECT_EQ(1286u, segs[1].len);  // 1,287 bytes: 1,286 and 1
    EXPECT_EQ(1u, segs[2].len);
    // The first window (512 bytes) let only the first segment go: the
    // second left after the first one's late acknowledgement.
    EXPECT_GE(segs[1].t - segs[0].t, 0.25);
}

}  // namespace

namespace {

// The stream through the kernel: a network namespace of its own whose
// loopback loses 5% and delays 20 ms (netem), made by the test. The outer
// test runs this binary in the namespace for the inner one, which is
// skipped anywhere else.
TEST(EmuleNatNetemE2E, BytesCrossTheStreamThroughANetemLoopback) {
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
        std::to_string(::getpid()) + "/exe --gtest_filter=EmuleNatNetemInnerE2E.*' 2>&1";
    int status = -1;
    const std::string out = test_util::capture(cmd, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

class EmuleNatNetemInnerE2E : public EmuleNat {};

TEST_F(EmuleNatNetemInnerE2E, Exchange) {
    if (std::getenv("NIMBERA_NETEM_INNER") == nullptr) {
        std::fprintf(stderr, "skipped: runs inside EmuleNatNetemE2E's namespace\n");
        GTEST_SKIP() << "runs inside EmuleNatNetemE2E's namespace";
    }
    exchange("plain");
}

}  // namespace
