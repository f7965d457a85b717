/*
 * Runs the engine's peer rendezvous against a child process that plays both the net server and the
 * super node. The child prints a line for what it receives, a reader thread collects those lines,
 * and the tests count or wait for them by prefix. The child must be running before the engine's
 * settings are written, because its ports are known only from its first line. Test bodies start
 * once a login and a keep-alive have been logged. Derived fixtures change the child's mode, the
 * keep-alive time or the notice port, and one test feeds the message parser directly without an
 * engine.
 */
#include "engine/kernel/ptl_rendezvous.h"
#include "engine/kernel/ptl_rendezvous_test_hooks.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/peer_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"

namespace {

using namespace peertest;
using namespace std::chrono_literals;

// The fake net server and super node (tests/fakes/peer_rendezvous_fake.py)
// as a child process; its log lines are collected.
class FakeRendezvous {
  public:
    // Blocks until the child has printed its ports. If the child cannot start or prints something
    // else, both ports stay 0, which the fixture's SetUp turns into a test failure.
    explicit FakeRendezvous(const std::string& mode, uint16_t notice_port = 0) {
        // For both pipes, [0] is the read end and [1] the write end: out carries the child's
        // output to the test, in is the child's standard input.
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::close(out[0]);
            ::close(out[1]);
            ::close(in[0]);
            ::close(in[1]);
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/peer_rendezvous_fake.py";
            const std::string np = std::to_string(notice_port);
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--mode", mode.c_str(), "--lifetime", "120",
                    "--notice-port", np.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // Nothing is written to this end here; it is held open until the destructor closes it.
        stdin_ = in[1];
        out_ = ::fdopen(out[0], "r");
        // Read before the reader thread exists, so the two never use the stream at the same time.
        // fscanf leaves the rest of the READY line behind, and the reader stores it as a line that
        // matches none of the prefixes.
        unsigned net = 0, sn = 0;
        if (out_ != nullptr && std::fscanf(out_, "READY %u %u", &net, &sn) == 2) {
            net_port_ = static_cast<uint16_t>(net);
            sn_port_ = static_cast<uint16_t>(sn);
        }
        reader_ = std::thread([this] {
            // A log line of more than 255 characters would be stored in pieces, with the prefix
            // only on the first.
            char line[256];
            // Ends when the pipe reports end of file, which happens once the child is gone and its
            // write end is closed.
            while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(line);
                cv_.notify_all();
            }
        });
    }
    // The order matters. Killing the child closes its end of the pipe, which ends the reader's
    // loop, so the join cannot come first; the stream is closed last because the reader uses it
    // until then. waitpid keeps the dead child from staying behind as a zombie.
    ~FakeRendezvous() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (out_ != nullptr) std::fclose(out_);
    }
    uint16_t net_port() const { return net_port_; }
    uint16_t sn_port() const { return sn_port_; }
    // Lines that start with prefix ("RX sn 2 ").
    size_t count(const std::string& prefix) {
        // The reader thread may be appending at this moment, and a growing vector moves its
        // elements.
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // n is a total since the start, not a number of new lines: lines logged before the call count
    // too, so waiting for 2 logins includes the one SetUp saw. Returns false when the timeout
    // passes first.
    bool wait(const std::string& prefix, size_t n = 1, std::chrono::milliseconds timeout = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            size_t k = 0;
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) ++k;
            return k >= n;
        });
    }

    // A line with prefix that ends (before its newline) with suffix.
    bool has_suffix(const std::string& prefix, const std::string& suffix) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy of each line, so that trimming the newline does not change the log the
        // other methods search.
        for (auto l : lines_) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
                l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    }

  private:
    // The -1 values let the destructor skip the steps for a child or pipe that never came to be.
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    uint16_t net_port_ = 0, sn_port_ = 0;
    // Started in the constructor's body, when the mutex, condition variable and vector declared
    // below already exist, and joined in the destructor before they are destroyed.
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class RendezvousTest : public PeerEngineTest {
  protected:
    // Read from more_settings and not from a constructor, so the overrides in derived fixtures
    // take effect.
    virtual const char* mode() { return "normal"; }
    // Runs within PeerEngineTest::SetUp, since SetUp below uses fake_ straight after it. The child
    // is started first because the port setting needs the number it prints.
    void more_settings() override {
        ptl_rdv_test_set_keepalive_ms(keepalive_ms());
        fake_ = std::make_unique<FakeRendezvous>(mode(), notice_port());
        settings_set_str("p2p_setting.net_server_addr", "127.0.0.1");
        settings_set_int("p2p_setting.net_server_port", fake_->net_port());
        settings_set_int("p2p_setting.peersn_req_timeout", 500);
    }
    uint32_t network_type() override { return PW_NET_TYPE_WIFI; }
    void SetUp() override {
        PeerEngineTest::SetUp();
        ASSERT_NE(0, fake_->net_port());
        // Logged in and registered: the first keep-alive reached the super node.
        ASSERT_TRUE(fake_->wait("RX net 1 "));
        ASSERT_TRUE(fake_->wait("RX sn 2 "));
    }
    virtual uint32_t keepalive_ms() { return 0; }
    virtual uint16_t notice_port() { return 0; }
    // The engine goes down while its servers are still there, and the child is ended last. The
    // keep-alive hook is not tied to this fixture object, so it is put back for the next test.
    void TearDown() override {
        PeerEngineTest::TearDown();
        ptl_rdv_test_set_keepalive_ms(0);
        fake_.reset();
    }

    // Opens a connection of the chosen capability to the peer "target" and
    // checks that it connects and carries a command to the accepting side.
    void connect_through(uint8_t capability, uint32_t expected_type, const std::string& target) {
        Endpoint* s = server();
        Endpoint* c = client();
        // An ASSERT inside the lambda leaves only the lambda; the helper goes on after it.
        on([&] { ASSERT_EQ(0, ptl_connect(c->conn, capability, target.c_str(), loopback_ip(), 0, 0)); });
        // Checked before waiting for the connection: the path is already chosen when ptl_connect
        // returns.
        EXPECT_EQ(expected_type, c->conn->connect_type);
        ASSERT_TRUE(c->wait("connected", 1, 30000ms));
        ASSERT_EQ(0, c->last("connected").error);
        const Bytes hello = peer_command(100, hubtest::filled(40, 5));
        on([&] { EXPECT_EQ(0, c->send_bytes(hello)); });
        ASSERT_TRUE(s->wait("accepted", 1, 30000ms));
        EXPECT_EQ(hello, s->first_command);
        // The command went from client to server, and this stream of 300000 goes the other way, so
        // both directions are tried. The sink is started before the source, so the receiver is
        // ready when data comes.
        on([&] {
            EXPECT_EQ(0, c->start_sink(3, 300000));
            EXPECT_EQ(0, s->start_source(3, 300000));
        });
        ASSERT_TRUE(c->wait("stream_done", 1, 30000ms));
        EXPECT_TRUE(c->sink_ok);
        // Kept for the calling test, because the accepting side's type differs from the one the
        // caller passed in.
        server_type_ = s->conn->connect_type;
    }

    std::unique_ptr<FakeRendezvous> fake_;
    uint32_t server_type_ = 0;
};

// The connecting side reports REVERSE and the accepting side REVERSED. The fake must have seen
// exactly one message 0 at the net server and at least one message 130 at the super node.
TEST_F(RendezvousTest, ReverseTcpThroughTheSuperNode) {
    connect_through(1, PTL_CONNECT_TCP_REVERSE, "TARGETPEER000001");
    EXPECT_EQ(PTL_CONNECT_TCP_REVERSED, server_type_);
    EXPECT_EQ(1u, fake_->count("RX net 0 "));
    EXPECT_GE(fake_->count("RX sn 130 "), 1u);
}

TEST_F(RendezvousTest, ReverseReliableUdpThroughTheSuperNode) {
    connect_through(65, PTL_CONNECT_UDT_REVERSE, own_peer_id());
    EXPECT_EQ(PTL_CONNECT_UDT_REVERSED, server_type_);
    EXPECT_GE(fake_->count("RX sn 134 "), 1u);
}

TEST_F(RendezvousTest, HolePunchFromAPrivateAddress) {
    // The capability is 65 as in the test before; the private local address is what turns the
    // reverse connection into a hole punch.
    uint32_t priv = 0;
    pw_parse_ip("192.168.1.20", &priv);
    pw_set_local_ip(priv);
    connect_through(65, PTL_CONNECT_UDT_PUNCH, own_peer_id());
    EXPECT_EQ(PTL_CONNECT_UDT_ACCEPTED_NAT, server_type_);
    EXPECT_GE(fake_->count("RX sn 3 "), 1u);
    // The address is set for the whole process and not for one connection, so it is restored for
    // the tests that follow.
    pw_set_local_ip(loopback_ip());
}

TEST_F(RendezvousTest, QueriesAreAnsweredOnceEachAndThenFromTheCache) {
    // Atomic because the test thread polls these fields while the handler may be running on
    // another thread.
    struct Got {
        std::atomic<int> calls{0};
        std::atomic<int32_t> code{99};
        std::atomic<uint16_t> port{0};
    } a, b, cached;
    // calls is raised last, so a test that sees calls at 1 can rely on code and port being set
    // already.
    auto handler = [](int32_t code, uint32_t, uint16_t port, void* user) {
        auto* g = static_cast<Got*>(user);
        g->code = code;
        g->port = port;
        ++g->calls;
    };
    // Both queries for the same peer are made before an answer is waited for. Each must still get
    // its own single callback.
    on([&] {
        ASSERT_EQ(0, ptl_query_sn("SOMEPEER00000001", handler, &a));
        ASSERT_EQ(0, ptl_query_sn("SOMEPEER00000001", handler, &b));
    });
    // Polls for up to 5 seconds, 500 rounds of 10 ms, and stops early once both handlers have run.
    for (int i = 0; i < 500 && (a.calls < 1 || b.calls < 1); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(1, a.calls.load());
    EXPECT_EQ(1, b.calls.load());
    EXPECT_EQ(0, a.code.load());
    EXPECT_EQ(fake_->sn_port(), a.port.load());
    // Taken before the third query; an unchanged count afterwards shows that the answer came
    // without asking the net server again.
    const size_t sent = fake_->count("RX net 0 ");
    // A cached answer comes later, through an engine message.
    on([&] {
        ASSERT_EQ(0, ptl_query_sn("SOMEPEER00000001", handler, &cached));
        // Still 0 here, so the callback does not run inside ptl_query_sn even when the answer is
        // known, and a caller can finish its own work first.
        EXPECT_EQ(0, cached.calls.load());
    });
    for (int i = 0; i < 500 && cached.calls < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0, cached.code.load());
    EXPECT_EQ(sent, fake_->count("RX net 0 "));
}

TEST_F(RendezvousTest, DatagramsFromUnexpectedSendersAreIgnored) {
    // A reverse-TCP notice from anyone but the own super node must not make
    // the device connect anywhere.
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one and getsockname below reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(lst, 4));
    socklen_t len = sizeof sa;
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint16_t victim = ntohs(sa.sin_port);
    uint16_t mine = 0;
    int fd = udp_socket(&mine);
    B notice;
    // Has the same layout as the "tcp notice" case the parser accepts further down, so it can only
    // be refused for its sender and not for its form.
    notice.u32(59).u8(131).u32(7).u32(htonl(INADDR_LOOPBACK)).u16(victim);
    udp_send(fd, udp_port_, notice.b.data(), notice.b.size());
    // A login answer naming another super node, not from the net server.
    B login;
    // Names the test's own socket as super node. Had the engine believed it, its keep-alives would
    // arrive at fd, which is why fd is read afterwards.
    login.u32(59).u8(254).u8(1).u16(0).u32(1).u32(16).raw(Bytes(16, 'E')).u32(htonl(INADDR_LOOPBACK)).u16(mine);
    udp_send(fd, udp_port_, login.b.data(), login.b.size());
    // Waits out the full time when all is well, since a connection that never comes can only be
    // shown by waiting.
    EXPECT_FALSE(socktest::readable(lst, 1500)) << "the device connected on a stranger's notice";
    // The registered super node is still the fake's: its keep-alives go on.
    EXPECT_TRUE(udp_recv(fd, 300).empty());
    ::close(fd);
    ::close(lst);
}

TEST(RendezvousReaders, MessagesShorterThanTheirFieldsOrWithBadIdLengthsAreRefused) {
    const Bytes id = B().u32(16).raw(Bytes(16, 'P')).b;
    // The length field and the bytes agree on 17, so this id is refused for its length and not
    // because data is missing.
    const Bytes bad_id = B().u32(17).raw(Bytes(17, 'P')).b;
    // ret is 0 for an accepted message and -1 for a refused one. Each message starts with a 32-bit
    // version and a type byte. The two punch answers without a third port differ only in the
    // version: 58 is accepted and 59 refused, so that field is required at 59 but not at 58.
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t ret;
    } cases[] = {
        {"punch", B().u32(59).u8(5).raw(id).u16(0).u16(9).b, 0},
        {"punch cut", B().u32(59).u8(5).raw(id).u16(0).b, -1},
        {"punch id 17", B().u32(59).u8(5).raw(bad_id).u16(0).u16(9).b, -1},
        {"tcp notice", B().u32(59).u8(131).u32(1).u32(0x0100007f).u16(80).b, 0},
        {"tcp notice cut", B().u32(59).u8(131).u32(1).u32(0x0100007f).b, -1},
        {"udt notice without id", B().u32(59).u8(135).u32(1).u32(0x0100007f).u16(80).b, -1},
        {"punch answer offline", B().u32(59).u8(252).raw(id).raw(id).u8(0).b, 0},
        {"punch answer online cut", B().u32(59).u8(252).raw(id).raw(id).u8(1).u32(1).b, -1},
        {"punch answer v58 without third port",
         B().u32(58).u8(252).raw(id).raw(id).u8(1).u32(1).u16(2).u16(3).u32(0).u16(4).b, 0},
        {"punch answer v59 without third port",
         B().u32(59).u8(252).raw(id).raw(id).u8(1).u32(1).u16(2).u16(3).u32(0).u16(4).b, -1},
        {"login answer without super node", B().u32(59).u8(254).u8(1).u16(0).u32(0).b, 0},
        {"login answer cut", B().u32(59).u8(254).u8(1).u16(0).u32(1).raw(id).b, -1},
        {"query answer v50", B().u32(50).u8(255).u8(1).u32(0).raw(id).u32(1).u16(2).b, 0},
        {"query answer v52 cut", B().u32(52).u8(255).u8(1).u32(0).raw(id).u32(1).u16(2).raw(id).b, -1},
        {"unknown", B().u32(59).u8(77).b, -1},
        {"head only", B().u32(59).b, -1},
    };
    for (const Case& c : cases) {
        PTL_RDV_MSG m;
        EXPECT_EQ(c.ret, ptl_rdv_parse(reinterpret_cast<const char*>(c.bytes.data()),
                                       static_cast<uint32_t>(c.bytes.size()), &m))
            << c.what;
    }
}

class RedirectingRendezvousTest : public RendezvousTest {
  protected:
    const char* mode() override { return "redirect"; }
};

// The private address forces the hole punch, whose answer then points to a different host. The
// attempt has to end in an error, and nothing may be sent to the named address.
TEST_F(RedirectingRendezvousTest, APunchAnswerNamingAnotherAddressIsRefused) {
    uint32_t priv = 0;
    pw_parse_ip("192.168.1.20", &priv);
    pw_set_local_ip(priv);
    // Where the redirect points: nothing may arrive there.
    int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The same port number as the engine's, on another loopback address.
    sa.sin_port = htons(udp_port_);
    pw_parse_ip("127.0.0.2", &sa.sin_addr.s_addr);
    const bool bound = ::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    Endpoint* c = client();
    on([&] { ASSERT_EQ(0, ptl_connect(c->conn, 65, own_peer_id().c_str(), loopback_ip(), 0, 0)); });
    // The "connected" event also reports failures; its error field tells which it was.
    ASSERT_TRUE(c->wait("connected", 1, 15000ms));
    EXPECT_EQ(PTL_ERR_PATH_FAILED, c->last("connected").error);
    if (bound) {
        EXPECT_TRUE(udp_recv(other, 500).empty());
    }
    ::close(other);
    pw_set_local_ip(loopback_ip());
}

class OfflineRendezvousTest : public RendezvousTest {
  protected:
    const char* mode() override { return "offline"; }
};

// The failure carries the same code as a refused redirect, so a caller cannot tell the two apart
// by the error alone.
TEST_F(OfflineRendezvousTest, AnOfflineTargetFailsThePunch) {
    uint32_t priv = 0;
    pw_parse_ip("192.168.1.20", &priv);
    pw_set_local_ip(priv);
    Endpoint* c = client();
    on([&] { ASSERT_EQ(0, ptl_connect(c->conn, 65, "TARGETPEER000001", loopback_ip(), 0, 0)); });
    ASSERT_TRUE(c->wait("connected", 1, 15000ms));
    EXPECT_EQ(PTL_ERR_PATH_FAILED, c->last("connected").error);
    pw_set_local_ip(loopback_ip());
}

class NoSuperNodeRendezvousTest : public RendezvousTest {
  protected:
    const char* mode() override { return "no_sn"; }
};

// SetUp still waits for a keep-alive at the super node, so the engine has one of its own in this
// mode; it is the peer asked about that has none. The query call itself returns 0, and the error
// comes through the callback.
TEST_F(NoSuperNodeRendezvousTest, AQueryWithoutSuperNodeAnswers18008) {
    // 99 means "not answered yet" and is what the polling loop below watches.
    std::atomic<int32_t> code{99};
    on([&] {
        ASSERT_EQ(0,
                  ptl_query_sn(
                      "SOMEPEER00000001",
                      [](int32_t c, uint32_t, uint16_t, void* user) { *static_cast<std::atomic<int32_t>*>(user) = c; },
                      &code));
    });
    for (int i = 0; i < 500 && code == 99; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(PTL_ERR_NO_SUPER_NODE, code.load());
}

class PunchTargetTest : public RendezvousTest {
  protected:
    void more_settings() override {
        // Has to come before the base version, which starts the child with notice_port(); the
        // other way round the child would be given port 0.
        requester_fd_ = udp_socket(&requester_port_);
        RendezvousTest::more_settings();
    }
    uint16_t notice_port() override { return requester_port_; }
    void TearDown() override {
        // The engine is stopped before the socket it may be sending to is closed.
        RendezvousTest::TearDown();
        if (requester_fd_ >= 0) ::close(requester_fd_);
    }
    int requester_fd_ = -1;
    uint16_t requester_port_ = 0;
};

TEST_F(PunchTargetTest, APunchNoticeListingAPortTwiceAndPortZeroGetsOnePunchPerDistinctPort) {
    uint32_t priv = 0;
    pw_parse_ip("192.168.1.20", &priv);
    pw_set_local_ip(priv);
    // Our own punch request makes the fake super node send us a notice that
    // names the test's socket as the requester, at ports {p, p, 0}.
    Endpoint* c = client();
    on([&] { ASSERT_EQ(0, ptl_connect(c->conn, 65, "TARGETPEER000001", loopback_ip(), 0, 0)); });
    // Collects for the whole 2.5 seconds and does not stop at the first punch, because a second
    // one to the repeated port might come later. Datagrams of other types are left out.
    std::vector<Bytes> punches;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        Bytes d = udp_recv(requester_fd_, 100);
        if (!d.empty() && cmd_of(d) == 5) punches.push_back(d);
    }
    ASSERT_EQ(1u, punches.size());
    const Bytes& p = punches[0];
    // 4 bytes of version, 1 of type, 4 of id length, 16 of id and two 16-bit numbers make 29. The
    // offsets below follow from that: the length at 5, the id from 9 to 25, the first number at
    // 25.
    ASSERT_EQ(29u, p.size());
    EXPECT_EQ(59u, rd32(p, 0));
    EXPECT_EQ(16u, rd32(p, 5));
    EXPECT_EQ(own_peer_id(), std::string(p.begin() + 9, p.begin() + 25));
    EXPECT_EQ(0u, rd16(p, 25));
    pw_set_local_ip(loopback_ip());
}

class MuteSuperNodeTest : public RendezvousTest {
  protected:
    const char* mode() override { return "mute_sn"; }
    // At 100 ms a tick, the five ticks this test needs fit well within its 5 second waits.
    uint32_t keepalive_ms() override { return 100; }
};

TEST_F(MuteSuperNodeTest, FourMissedKeepAlivesLogInAgainNamingTheSuperNode) {
    // The first keep-alive, then four more unanswered: the fifth tick logs in
    // again with the previous super node (49 bytes), and the new
    // registration keeps the new super node alive.
    ASSERT_TRUE(fake_->wait("RX net 1 ", 2, 5000ms));
    // has_suffix searches the whole log, so each check finds its login wherever it stands. The
    // leading space keeps a longer number such as 129 from matching. The second login is 20 bytes
    // longer, the size of a 16-character id with its 4-byte length.
    EXPECT_TRUE(fake_->has_suffix("RX net 1 ", " 29"));  // the first login
    EXPECT_TRUE(fake_->has_suffix("RX net 1 ", " 49"));  // naming the previous super node
    // Five keep-alives before the new login, then the new registration's.
    EXPECT_TRUE(fake_->wait("RX sn 2 ", 6, 5000ms));
}

}  // namespace
