// NAT traversal on 127.0.0.1 against a python fake rendezvous server with a
// second endpoint behind it: registration, the peer's address asked for and
// punched, and bytes moved both ways over the reliable UDP stream, also when
// the endpoint drops and holds back segments; a refused peer, a punch with
// another connection id, server answers from another port.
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
    if (probe != 0) GTEST_SKIP() << "no network namespace with netem here (unshare, ip, tc and sch_netem needed)";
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
    if (std::getenv("NIMBERA_NETEM_INNER") == nullptr) GTEST_SKIP() << "runs inside EmuleNatNetemE2E's namespace";
    exchange("plain");
}

}  // namespace
