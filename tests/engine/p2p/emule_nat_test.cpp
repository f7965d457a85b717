// NAT traversal on 127.0.0.1 against a python fake rendezvous server with a
// second endpoint behind it: registration, the peer's address asked for and
// punched, and bytes moved both ways over the reliable UDP stream, also when
// the endpoint drops and holds back segments; a refused peer, a punch with
// another connection id.
#include "engine/p2p/emule_nat.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_test_util.h"
#include "engine/p2p/emule_udp.h"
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
    void start(const std::vector<std::string>& modes, size_t echo_bytes) {
        std::vector<std::string> argv = {"/usr/bin/python3", fake("nat_rendezvous_fake.py"), log_path(),
                                         peer_hash_hex(), std::to_string(echo_bytes)};
        argv.insert(argv.end(), modes.begin(), modes.end());
        fake_ = std::make_unique<ChildServer>(argv);
        ASSERT_NE(0, fake_->port());
        run([&] {
            settings_set_str("emule.nat_server", "127.0.0.1");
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
    int32_t registered = 0;
    for (int i = 0; i < 200 && registered == 0; ++i) {
        run([&] { registered = nat_server_is_registered(); });
        if (registered == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(1, registered);
    run([&] { EXPECT_EQ(0, nat_server_port()); });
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
