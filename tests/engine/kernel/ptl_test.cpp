/*
 * Drives the peer transport from both ends inside one process, from the choice of connect type
 * through connect, command exchange, bulk stream and close. Calls into the transport are mostly
 * wrapped in on(), and results captured by reference are read right after it returns. What
 * completes later is recorded by an Endpoint under a name such as "connected" or "cmd", so a test
 * starts an operation, waits for that name and then checks the recorded error. Own address,
 * network type and settings live outside the endpoints: a test that changes them either puts them
 * back or uses a fixture that sets them up front. For the HTTP-wrapped case a relay stands between
 * client and listener and turns requests back into a plain byte stream.
 */
#include "engine/kernel/ptl.h"

#include <arpa/inet.h>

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

class PtlTest : public PeerEngineTest {};

// The result of the parse is not checked: ip starts at 0, so the literals passed in must be valid
// dotted addresses.
uint32_t ip_of(const char* text) {
    uint32_t ip = 0;
    pw_parse_ip(text, &ip);
    return ip;
}

// ---- connect types ----

TEST_F(PtlTest, ChoosesTheConnectTypeFromCapabilityAddressAndNetwork) {
    constexpr uint8_t NAT = 1, B2 = 4, B4 = 16, UDT = 64;
    struct Case {
        const char* own;
        uint32_t network;
        uint8_t cap;
        uint32_t type;
    } cases[] = {
        {"127.0.0.1", PW_NET_TYPE_NONE, B2, 1},
        {"127.0.0.1", PW_NET_TYPE_NONE, B2 | NAT | UDT, 1},
        {"127.0.0.1", PW_NET_TYPE_NONE, B4, 3},
        {"127.0.0.1", PW_NET_TYPE_NONE, NAT | UDT, 9},
        {"127.0.0.1", PW_NET_TYPE_NONE, NAT, 11},
        {"127.0.0.1", PW_NET_TYPE_NONE, UDT, 5},
        {"127.0.0.1", PW_NET_TYPE_NONE, 0, 3},
        {"192.168.1.20", PW_NET_TYPE_NONE, NAT | UDT, 7},
        {"192.168.1.20", PW_NET_TYPE_NONE, NAT, 0},
        {"192.168.1.20", PW_NET_TYPE_NONE, UDT, 3},
        {"10.1.2.3", PW_NET_TYPE_NONE, 0, 3},
        // On the carrier proxy no reliable UDP: types 4 to 9 become 0.
        {"127.0.0.1", PW_NET_TYPE_WAP_PROXY, UDT, 0},
        {"127.0.0.1", PW_NET_TYPE_WAP_PROXY, NAT | UDT, 0},
        {"127.0.0.1", PW_NET_TYPE_WAP_PROXY, NAT, 11},
        {"192.168.1.20", PW_NET_TYPE_WAP_PROXY, NAT | UDT, 0},
        {"127.0.0.1", PW_NET_TYPE_WAP_PROXY, B4, 3},
    };
    for (const Case& c : cases) {
        pw_set_local_ip(ip_of(c.own));
        pw_set_network_type(c.network);
        // 99 is no type in the table, so a call that left the variable alone would fail the
        // comparison.
        uint32_t type = 99;
        on([&] { type = ptl_choose_connect_type(c.cap); });
        EXPECT_EQ(c.type, type) << c.own << " network " << c.network << " capability " << int(c.cap);
    }
    // The loop leaves the last row's network and address in force; both go back to the plain
    // loopback setup so that nothing run afterwards inherits them.
    pw_set_network_type(PW_NET_TYPE_NONE);
    pw_set_local_ip(loopback_ip());
}

// Capability 1 is NAT alone, which the table above maps to type 0 for this address. The refusal
// comes straight back as -1 and the connection keeps kind NONE, so there is no "connected" event
// to wait for.
TEST_F(PtlTest, NatPeerWithoutReliableUdpIsUnreachableFromAPrivateAddress) {
    pw_set_local_ip(ip_of("192.168.1.20"));
    Endpoint* c = client();
    int32_t ret = 0;
    on([&] { ret = ptl_connect(c->conn, 1, "0123456789ABCDEF", loopback_ip(), tcp_port_, udp_port_); });
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(0u, c->conn->connect_type);
    EXPECT_EQ(PTL_KIND_NONE, c->conn->kind);
    pw_set_local_ip(loopback_ip());
}

TEST_F(PtlTest, SendBuffersLeaveRoomForTheReliableUdpHeaderExceptOnTcp) {
    Endpoint* c = client();
    on([&] {
        char* buf = nullptr;
        // len is both input and output: it goes in as the payload size wanted and comes back as
        // the size granted, here 100 + 33 = 133. That is why it is set to 100 again before the
        // second call.
        uint32_t len = 100;
        // An ASSERT inside a lambda returns from the lambda only, not from the test, so statements
        // after on() still run when it fails.
        ASSERT_EQ(0, ptl_alloc_send_buffer(&buf, &len, c->conn));  // kind 0: room kept
        EXPECT_EQ(133u, len);
        ptl_free_send_buffer(buf);
        // The kind is set by hand because the allocator looks at the connection's kind, not at
        // whether a socket is open. It goes back to NONE afterwards, since no TCP connection was
        // ever made here.
        c->conn->kind = PTL_KIND_TCP;
        len = 100;
        ASSERT_EQ(0, ptl_alloc_send_buffer(&buf, &len, c->conn));
        EXPECT_EQ(100u, len);
        ptl_free_send_buffer(buf);
        c->conn->kind = PTL_KIND_NONE;
    });
}

// ---- two endpoints of the transport over each carrier ----

// The client sends a command, the server answers with a command and then a
// stream of known bytes; the client closes and the server's read fails.
void talk(PeerEngineTest* t, Endpoint* client, Endpoint* server, uint64_t stream_bytes, int32_t close_error) {
    const Bytes hello = peer_command(100, hubtest::filled(40, 7));
    on([&] { EXPECT_EQ(0, client->send_bytes(hello)); });
    // The acceptance is reported together with the first command, so the client has to send before
    // the server can be waited for.
    ASSERT_TRUE(server->wait("accepted"));
    EXPECT_EQ(hello, server->first_command);
    EXPECT_TRUE(client->wait("sent"));

    // On the wire this is 5009 bytes: a 9-byte head (version, length, command byte) and 5000 bytes
    // of body. The client reads it as the engine would, first the fixed head and then the tail.
    const Bytes reply = peer_command(101, hubtest::filled(5000, 3));
    on([&] {
        EXPECT_EQ(0, server->send_bytes(reply));
        EXPECT_EQ(0, client->read_cmd(9));
    });
    ASSERT_TRUE(client->wait("cmd"));
    EXPECT_EQ(0, client->last("cmd").error);
    // The head must be compared before the tail is requested, because the tail is read into the
    // start of the same buffer and overwrites it.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9), Bytes(client->rbuf.begin(), client->rbuf.begin() + 9));
    on([&] { EXPECT_EQ(0, ptl_recv_tail(client->conn, client->rbuf.data(), 5000)); });
    ASSERT_TRUE(client->wait("tail"));
    EXPECT_EQ(Bytes(reply.begin() + 9, reply.end()), Bytes(client->rbuf.begin(), client->rbuf.begin() + 5000));

    // The sink is started ahead of the source, so the client is already reading when the first
    // stream bytes are sent.
    on([&] {
        EXPECT_EQ(0, client->start_sink(77, stream_bytes));
        EXPECT_EQ(0, server->start_source(77, stream_bytes));
    });
    // The client's event is waited for first because it proves that all the bytes arrived; sink_ok
    // then tells whether their content matched. The limit is a minute to leave time for megabytes
    // over the slower carrier.
    ASSERT_TRUE(client->wait("stream_done", 1, 60000ms));
    EXPECT_TRUE(client->sink_ok);
    EXPECT_TRUE(server->wait("source_done"));

    // The client goes; the server's next read fails.
    on([&] { EXPECT_EQ(0, server->read_cmd(9)); });
    t->close_endpoint(client);
    // The read was posted before the close, so it is the pending read that must end with the
    // carrier's error rather than hang.
    ASSERT_TRUE(server->wait("cmd", 1, 30000ms));
    EXPECT_EQ(close_error, server->last("cmd").error);
}

TEST_F(PtlTest, TcpEndpointsConnectExchangeAndClose) {
    Endpoint* s = server();
    Endpoint* c = client();
    // Capability 16 selects type 3 in the table above, plain TCP, even though a UDP port is
    // offered as well.
    on([&] { EXPECT_EQ(0, ptl_connect(c->conn, 16, "0123456789ABCDEF", loopback_ip(), tcp_port_, udp_port_)); });
    ASSERT_TRUE(c->wait("connected"));
    EXPECT_EQ(0, c->last("connected").error);
    EXPECT_EQ(PTL_CONNECT_TCP, c->conn->connect_type);
    EXPECT_EQ(PTL_KIND_TCP, c->conn->kind);
    talk(this, c, s, 4 << 20, ERR_PEER_CLOSED);
    // Checked only after the exchange, since the server side has a connection to look at only once
    // it has accepted one.
    EXPECT_EQ(PTL_CONNECT_TCP_ACCEPTED, s->conn->connect_type);
}

TEST_F(PtlTest, ReliableUdpEndpointsConnectExchangeAndClose) {
    Endpoint* s = server();
    Endpoint* c = client();
    // Both endpoints live in this process, so the peer being called is the process itself and its
    // own id is passed instead of the fixed string the TCP tests use.
    const std::string me = own_peer_id();
    on([&] { EXPECT_EQ(0, ptl_connect(c->conn, 64, me.c_str(), loopback_ip(), tcp_port_, udp_port_)); });
    ASSERT_TRUE(c->wait("connected"));
    EXPECT_EQ(0, c->last("connected").error);
    EXPECT_EQ(PTL_CONNECT_UDT, c->conn->connect_type);
    EXPECT_EQ(PTL_KIND_UDT, c->conn->kind);
    // The far side's stream ends with the reset the close sends.
    talk(this, c, s, 2 << 20, UDT_ERR_RESET);
    EXPECT_EQ(PTL_CONNECT_UDT_ACCEPTED, s->conn->connect_type);
    EXPECT_EQ(PTL_KIND_UDT, s->conn->kind);
}

TEST_F(PtlTest, TcpConnectToAClosedPortReports17608) {
    Endpoint* c = client();
    on([&] {
        // The connect call itself succeeds with 0, because the refusal by the closed port is known
        // only later and arrives as the error of the "connected" event. Giving the type directly
        // bypasses the choice by capability.
        EXPECT_EQ(0, ptl_connect_with_type(c->conn, PTL_CONNECT_TCP, "0123456789ABCDEF", loopback_ip(),
                                           socktest::closed_port(), 0));
    });
    ASSERT_TRUE(c->wait("connected"));
    EXPECT_EQ(PTL_ERR_TCP_CONNECT, c->last("connected").error);
}

TEST_F(PtlTest, CloseWithAPendingReadIsDeferredUntilTheReadIsCancelled) {
    Endpoint* s = server();
    Endpoint* c = client();
    on([&] { ptl_connect(c->conn, 16, "0123456789ABCDEF", loopback_ip(), tcp_port_, 0); });
    ASSERT_TRUE(c->wait("connected"));
    int32_t ret = -100;
    // Read and close share one on() call, so the close follows directly on the read. The server
    // sends nothing, which keeps the read pending and forces the deferred path.
    on([&] {
        ASSERT_EQ(0, c->read_cmd(9));
        ret = ptl_close(c->conn);
    });
    EXPECT_EQ(PTL_ERR_CLOSE_DEFERRED, ret);
    ASSERT_TRUE(c->wait("closed"));
    EXPECT_EQ(0u, c->count("cmd"));  // the cancelled read reaches no handler
    // After "closed" the connection has let go of its device and may be destroyed. Clearing the
    // pointer keeps the endpoint from referring to the destroyed connection later on.
    on([&] {
        EXPECT_EQ(nullptr, c->conn->device);
        ptl_conn_destroy(c->conn);
        c->conn = nullptr;
    });
    (void)s;
}

// ---- HTTP-wrapped TCP ----

// Unwraps the HTTP requests of a wrapped peer connection toward the
// engine's listener and wraps what comes back in replies, as a peer's HTTP
// front would: every request gets one reply; a GET waits a little for data.
class HttpUnwrapRelay {
  public:
    // server_ is the last member, so the mutex, the line list and the port exist before its
    // callback can run, and it is destroyed before them. Moving it up would let serve() touch
    // members that are not yet built or already gone.
    explicit HttpUnwrapRelay(uint16_t upstream_port)
        : upstream_port_(upstream_port), server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    // Returns a copy made under the lock, since a serving thread may still be adding lines while
    // the test looks at them.
    std::vector<std::string> request_lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    // Handles one client connection with two threads. The reader collects upstream bytes in
    // pending, while this thread parses requests, forwards their bodies upstream and empties
    // pending into the replies. m guards pending and up_closed; mutex_ guards only the recorded
    // request lines.
    void serve(int client) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(upstream_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(up);
            return;
        }
        std::mutex m;
        std::condition_variable cv;
        std::string pending;  // bytes from upstream not yet in a reply
        bool up_closed = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[65536];
            while (!done.load()) {
                // The short poll lets the thread notice done about every 50 ms even when upstream
                // stays silent.
                if (!socktest::readable(up, 50)) continue;
                ssize_t n = ::recv(up, buf, sizeof buf, 0);
                // The lock is taken after recv, so a slow read never holds up the thread that is
                // building a reply.
                std::lock_guard<std::mutex> lock(m);
                if (n <= 0) {
                    // Wakes a GET that is waiting for data, which would otherwise sit out its full
                    // two seconds after upstream has closed.
                    up_closed = true;
                    cv.notify_all();
                    return;
                }
                pending.append(buf, static_cast<size_t>(n));
                cv.notify_all();
            }
        });
        std::string in;
        while (!server_.stopping().load()) {
            // One request head.
            size_t end;
            // A head may arrive in pieces or together with its body, so bytes gather in the buffer
            // until the blank line shows up. Whatever follows the blank line stays there as the
            // start of the body.
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                if (!socktest::readable(client, 50)) {
                    if (server_.stopping().load()) goto out;
                    continue;
                }
                char buf[65536];
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) goto out;
                in.append(buf, static_cast<size_t>(n));
            }
            {
                const std::string head = in.substr(0, end + 4);
                in.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(head.substr(0, head.find("\r\n")));
                }
                size_t length = 0;
                const size_t at = head.find("Content-Length: ");
                // 16 is the length of "Content-Length: " including the space, so the number is
                // parsed from the character after it. Without the header the length stays 0 and
                // nothing is forwarded.
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
                while (in.size() < length) {
                    char buf[65536];
                    if (!socktest::readable(client, 50)) continue;
                    ssize_t n = ::recv(client, buf, sizeof buf, 0);
                    if (n <= 0) goto out;
                    in.append(buf, static_cast<size_t>(n));
                }
                if (length > 0 && !socktest::write_full(up, in.data(), length)) goto out;
                // Only this request's body is dropped; bytes of a following request that came in
                // the same read remain for the next round.
                in.erase(0, length);
                std::string body;
                {
                    std::unique_lock<std::mutex> lock(m);
                    // rfind with position 0 tests for a prefix. Only a GET waits for data; another
                    // request takes whatever is pending at once, so its reply may be empty or may
                    // carry stream bytes too.
                    if (head.rfind("GET ", 0) == 0)
                        cv.wait_for(lock, 2s, [&] { return !pending.empty() || up_closed; });
                    // Caps one reply at 60000 bytes and leaves the rest in order for later
                    // requests: 150000 pending bytes go out as 60000, 60000 and 30000 over three
                    // replies.
                    const size_t take = std::min<size_t>(pending.size(), 60000);
                    body = pending.substr(0, take);
                    pending.erase(0, take);
                }
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                if (!socktest::write_full(client, reply.data(), reply.size())) goto out;
            }
        }
    out:
        // Exits from the loops after the reader has started come through here, because destroying
        // a thread that was not joined terminates the program. The flag and the shutdown end the
        // reader, and the join comes before the close so that the reader never polls a closed
        // descriptor or uses the locals after they are gone.
        done.store(true);
        ::shutdown(up, SHUT_RDWR);
        reader.join();
        ::close(up);
    }

    uint16_t upstream_port_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    socktest::Server server_;
};

class PtlWrappedTest : public PeerEngineTest {
  protected:
    // Switches on the HTTP wrapping through the fixture's settings hook, so the connect call in
    // the test looks like any other TCP connect.
    void more_settings() override { settings_set_int("p2p.http_encap_state", 2); }
};

TEST_F(PtlWrappedTest, HttpWrappedTcpEndpointsExchangeCommandsAndAStream) {
    HttpUnwrapRelay front(tcp_port_);
    Endpoint* s = server();
    Endpoint* c = client();
    // The client is given the relay's port instead of the listener's, so its bytes can reach the
    // server only after being unwrapped.
    on([&] { EXPECT_EQ(0, ptl_connect(c->conn, 16, "0123456789ABCDEF", loopback_ip(), front.port(), 0)); });
    ASSERT_TRUE(c->wait("connected"));
    ASSERT_EQ(0, c->last("connected").error);

    const Bytes hello = peer_command(100, hubtest::filled(40, 9));
    on([&] { EXPECT_EQ(0, c->send_bytes(hello)); });
    ASSERT_TRUE(s->wait("accepted"));
    EXPECT_EQ(hello, s->first_command);

    on([&] {
        EXPECT_EQ(0, c->start_sink(5, 1 << 20));
        EXPECT_EQ(0, s->start_source(5, 1 << 20));
    });
    ASSERT_TRUE(c->wait("stream_done", 1, 60000ms));
    EXPECT_TRUE(c->sink_ok);

    const auto lines = front.request_lines();
    ASSERT_FALSE(lines.empty());
    // The client speaks first, so the command it sends makes the first request a POST. The stream
    // flows the other way and has to be fetched, which is why a GET must appear as well.
    EXPECT_EQ("POST /p2p/index.html HTTP/1.1", lines.front());
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "GET /p2p/index.html HTTP/1.1"));
}

// ---- incoming connections ----

TEST_F(PtlTest, IncomingConnectionsWithABadFirstCommandAreDropped) {
    Endpoint* s = server();
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"version 41", peer_command(100, {1, 2, 3}, 41)},
        {"version 256", peer_command(100, {1, 2, 3}, 256)},
        {"length 0", B().u32(62).u32(0).u8(100).b},
        {"command over 256 bytes", B().u32(62).u32(249).u8(100).raw(Bytes(248, 0)).b},
    };
    for (const Case& c : cases) {
        uint32_t before = 0;
        // The counter is read anew for each case, so the check for exactly one more refusal
        // concerns this connection alone.
        on([&] { before = ptl_test_stats().accepts_malformed; });
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(tcp_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << c.what;
        socktest::write_full(fd, c.bytes.data(), c.bytes.size());
        // The transport closes the connection: end of stream within the time.
        ASSERT_TRUE(socktest::readable(fd, 5000)) << c.what;
        char b;
        // Accepts both 0 for an orderly end and -1 for a reset, as either one shows that the
        // connection was dropped.
        EXPECT_LE(::recv(fd, &b, 1, 0), 0) << c.what;
        ::close(fd);
        uint32_t after = 0;
        on([&] { after = ptl_test_stats().accepts_malformed; });
        EXPECT_EQ(before + 1, after) << c.what;
    }
    EXPECT_EQ(0u, s->count("accepted"));

    // A first command that arrives in pieces is read whole (version 42 is the
    // lowest taken).
    const Bytes good = peer_command(100, hubtest::filled(200, 1), 42);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(tcp_port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    // The command is 209 bytes, sent as 5, 20 and 184. The first cut falls inside the length field
    // and the second inside the body, and the pauses make it likely that the pieces arrive
    // separately.
    socktest::write_full(fd, good.data(), 5);
    std::this_thread::sleep_for(50ms);
    socktest::write_full(fd, good.data() + 5, 20);
    std::this_thread::sleep_for(50ms);
    socktest::write_full(fd, good.data() + 25, good.size() - 25);
    ASSERT_TRUE(s->wait("accepted"));
    EXPECT_EQ(good, s->first_command);
    ::close(fd);
}

// ---- datagrams ----

TEST_F(PtlTest, DatagramsAreRoutedByCommandAndOddOnesRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t code;
    } cases[] = {
        {"version 49", B().u32(49).u8(18).raw(Bytes(40, 0)).b, PTL_ERR_DGRAM_VERSION},
        {"unknown command", B().u32(59).u8(200).raw(Bytes(8, 0)).b, PTL_ERR_DGRAM_COMMAND},
        {"command 9 ignored", B().u32(59).u8(9).b, 0},
        {"command 111 ignored", B().u32(59).u8(111).b, 0},
        {"four bytes", B().u32(59).b, -1},
        {"short reliable-UDP data", B().u32(59).u8(18).u32(1).b, -1},
    };
    for (const Case& c : cases) {
        int32_t code = -100;
        on([&] {
            // Each call gets its own copy, which dies with the lambda, so the dispatcher must not
            // hold on to it. kept starts at 1 so that the expected 0 has to be written by the
            // call.
            Bytes copy = c.bytes;
            int32_t kept = 1;
            code = ptl_dispatch_datagram(reinterpret_cast<char*>(copy.data()), static_cast<uint32_t>(copy.size()),
                                         loopback_ip(), 4000, &kept);
            EXPECT_EQ(0, kept) << c.what;
        });
        EXPECT_EQ(c.code, code) << c.what;
    }
    // The same through the socket: counted, nothing else happens.
    uint16_t port = 0;
    int fd = udp_socket(&port);
    uint32_t before = 0;
    on([&] { before = ptl_test_stats().datagrams; });
    for (const Case& c : cases) udp_send(fd, udp_port_, c.bytes.data(), c.bytes.size());
    PTL_TEST_STATS s{};
    // Datagrams arrive in their own time, so the counter is polled for about two seconds. The loop
    // stops at five or more, and the exact comparison after it catches one counted too many.
    for (int i = 0; i < 200; ++i) {
        on([&] { s = ptl_test_stats(); });
        if (s.datagrams >= before + 5) break;  // four bytes are not dispatched
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(before + 5, s.datagrams);
    ::close(fd);
}

// The pool holds 192 buffers, of which 191 can be taken here. After step i of the first loop 190 -
// i are free, so i = 180 leaves 10 and the flag stays clear, while i = 181 leaves 9 and sets it.
// On the way back i + 1 are free, so it clears at i = 9.
TEST_F(PtlTest, TheUdpBufferPoolIsBoundedAndFlagsLowBuffers) {
    std::vector<char*> taken;
    on([&] {
        const PTL_TEST_STATS s = ptl_test_stats();
        EXPECT_EQ(191, s.free_buffers);  // one waits in the outstanding receive
        EXPECT_EQ(0u, s.low_buffers);
        for (int i = 0; i < 191; ++i) {
            char* b = nullptr;
            ASSERT_EQ(0, ptl_udp_buffer_alloc(&b));
            taken.push_back(b);
            EXPECT_EQ(i >= 181 ? 1 : 0, ptl_udp_buffers_low()) << i;  // below 10 free
        }
        char* none = nullptr;
        EXPECT_EQ(-1, ptl_udp_buffer_alloc(&none));  // the 193rd
        EXPECT_EQ(nullptr, none);
        for (size_t i = 0; i < taken.size(); ++i) {
            ptl_udp_buffer_free(taken[i]);
            EXPECT_EQ(i < 9 ? 1 : 0, ptl_udp_buffers_low()) << i;  // clear again at 10 free
        }
        EXPECT_EQ(191, ptl_test_stats().free_buffers);
    });
}

// ---- settings and networks ----

TEST_F(PtlTest, ABindAddressThatIsNoAddressStopsTheStart) {
    int32_t ret = -100;
    // The module is already running from the fixture, so it has to be shut down before a start
    // with the bad address can be tried.
    on([&] {
        ptl_module_uninit();
        settings_set_str("ptl_setting.bind_addr", "all-of-them");
    });
    // The shutdown does not close the sockets at once, and a new start has to wait until they are
    // gone.
    for (int i = 0; i < 200; ++i) {
        bool closed = false;
        on([&] { closed = ptl_test_sockets_closed() != 0; });
        if (closed) break;
        std::this_thread::sleep_for(10ms);
    }
    on([&] { ret = ptl_module_init(); });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ret);
    // A failed start must not block a later one: with a valid address the same call succeeds, and
    // the module is running again for the fixture's teardown. The two settings read back
    // afterwards show the values in force when nothing else was set.
    on([&] {
        settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
        EXPECT_EQ(0, ptl_module_init());
        int32_t port = -1;
        settings_get_int("ptl_setting.ping_server_port", &port);
        EXPECT_EQ(8000, port);
        int32_t buffers = -1;
        settings_get_int("ptl_setting.max_udp_buffer_num", &buffers);
        EXPECT_EQ(192, buffers);
    });
}

class PtlCarrierProxyTest : public PeerEngineTest {
  protected:
    // The network type comes from a fixture hook rather than from the test body, so it already
    // applies when the transport starts and decides which sockets to open.
    uint32_t network_type() override { return PW_NET_TYPE_WAP_PROXY; }
};

TEST_F(PtlCarrierProxyTest, NoUdpSocketAndNoReliableUdp) {
    EXPECT_EQ(0, udp_port_);
    EXPECT_EQ(0, tcp_port_);
    Endpoint* c = client();
    int32_t ret = 0;
    // A type given directly is refused just like one chosen by capability, so the carrier rule
    // cannot be bypassed by naming reliable UDP.
    on([&] { ret = ptl_connect_with_type(c->conn, PTL_CONNECT_UDT, "0123456789ABCDEF", loopback_ip(), 0, 3027); });
    EXPECT_EQ(-1, ret);
    on([&] { ret = ptl_connect(c->conn, 64, "0123456789ABCDEF", loopback_ip(), 0, 3027); });
    EXPECT_EQ(-1, ret);  // type 5 became 0
    on([&] {
        void* datagram = nullptr;
        // The datagram comes from pw_malloc because the send takes ownership of it even when it
        // fails; freeing it here as well would be a double free.
        ASSERT_EQ(0, pw_malloc(10, &datagram));
        EXPECT_EQ(-1, ptl_udp_send(static_cast<char*>(datagram), 10, loopback_ip(), 3027));  // freed
    });
}

}  // namespace
