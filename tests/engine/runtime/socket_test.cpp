// Socket layer against real counterparts on 127.0.0.1.
#include "engine/runtime/socket.h"
#include "engine/runtime/socket_test_hooks.h"
#include "engine/runtime/speed_limit_test_hooks.h"

#include <errno.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "platform/device_facts.h"
#include "engine/runtime/socket_test_util.h"

namespace {

using namespace socktest;

class Socket : public SocketEngineTest {};

// Test bytes that show up lost or shifted data. Byte i is (i * 131 + seed * 7) mod 256, for
// example 262 + 7 = 269, stored as 13, for i = 2 and seed = 1. As 131 is odd, the sequence repeats
// only every 256 bytes, and different seeds below 256 start at different values.
std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return v;
}

TEST_F(Socket, EchoSendAndExactReceive) {
    // Declared before the server, so it is destroyed after it; the echo service keeps a pointer to
    // this flag.
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    const int32_t s = make_socket();
    ASSERT_EQ(0, connect_to(s, server.port()));

    auto out = pattern(100000, 1);
    std::vector<char> in(out.size());
    Events sent, got;
    // Start values that differ from the expected 0, so a lambda that did not run would be noticed.
    // They are read right after on_engine returns, which relies on it finishing the lambda first.
    int32_t r1 = -100, r2 = -100;
    on_engine([&] {
        r1 = socket_send(s, out.data(), static_cast<uint32_t>(out.size()), Events::on_io, &sent);
        // Posted together with the send, so the receive is already waiting when the echo arrives.
        // It ends once, with all 100000 bytes, however many segments they come in.
        r2 = socket_recv(s, in.data(), static_cast<uint32_t>(in.size()), Events::on_io, &got);
    });
    ASSERT_EQ(0, r1);
    ASSERT_EQ(0, r2);
    ASSERT_TRUE(sent.wait_for(1));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(0, sent.events()[0].code);
    EXPECT_EQ(out.size(), sent.events()[0].bytes);
    const Event e = got.events()[0];
    EXPECT_EQ(0, e.code);
    // The echo cannot be complete before the whole send has gone out, so the receive ends last and
    // reports nothing left pending.
    EXPECT_EQ(0u, e.pending);
    EXPECT_EQ(in.data(), e.buffer);
    EXPECT_EQ(out.size(), e.bytes);
    EXPECT_EQ(out, in);
    close_socket(s);
    stop.store(true);
}

TEST_F(Socket, ConnectRefusedGivesSystemCode) {
    const int32_t s = make_socket();
    // The system's own errno value reaches the callback unchanged; it is not mapped to one of the
    // ERR_ codes.
    EXPECT_EQ(ECONNREFUSED, connect_to(s, closed_port()));
    close_socket(s);
}

TEST_F(Socket, ConnectToFullBacklogTimesOut) {
    uint16_t port = 0;
    // With a backlog of 0 the accept queue is full after very few connections. Linux then ignores
    // further connection attempts instead of refusing them, which is what makes the tested connect
    // hang until its timeout.
    const int listener = listen_loopback(&port, 0);  // never accepts
    ASSERT_GE(listener, 0);
    // Fill the accept queue with plain connections.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that no longer fit in the queue would otherwise block
        // the test itself. Their results do not matter.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    // Gives the fillers time to occupy the queue before the tested connect starts.
    pw_sleep_ms(100);

    const int32_t s = make_socket();
    Events ev;
    PW_SOCKADDR to = loopback(port);
    int32_t ret = -100;
    const auto t0 = std::chrono::steady_clock::now();
    on_engine([&] { ret = socket_connect_timeout(s, &to, 300, Events::on_connect, &ev); });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(ev.wait_for(1, 5000ms));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(MSG_CODE_TIMEOUT, ev.events()[0].code);
    // The timeout is 300 ms; the lower bound of 250 ms leaves room for timer granularity while
    // still catching a connect that fails at once.
    EXPECT_GE(waited, 250ms);
    // The timed-out connect must have left the socket's count before the socket is closed.
    EXPECT_EQ(0u, pending(s));
    close_socket(s);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(Socket, PeerCloseEndsReceivesWith2249) {
    Server server([](int fd) { write_full(fd, "abc", 3); });  // then closes
    const int32_t s = make_socket();
    ASSERT_EQ(0, connect_to(s, server.port()));
    char buf[10] = {};
    Events exact;
    on_engine([&] { EXPECT_EQ(0, socket_recv(s, buf, sizeof buf, Events::on_io, &exact)); });
    ASSERT_TRUE(exact.wait_for(1));
    // An exact receive cut short by the peer fails, but still reports what came in: 3 of 10 bytes,
    // and those 3 are valid in the buffer.
    EXPECT_EQ(ERR_PEER_CLOSED, exact.events()[0].code);
    EXPECT_EQ(3u, exact.events()[0].bytes);
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));

    Events some, empty;
    // Both requests start after the stream has ended. The one that wants data fails with 0 bytes,
    // while the one that asks for nothing is already satisfied and succeeds.
    on_engine([&] {
        EXPECT_EQ(0, socket_recv_some(s, buf, sizeof buf, Events::on_io, &some));
        EXPECT_EQ(0, socket_recv(s, buf, 0, Events::on_io, &empty));  // length 0: no peer-closed code
    });
    ASSERT_TRUE(some.wait_for(1));
    ASSERT_TRUE(empty.wait_for(1));
    EXPECT_EQ(ERR_PEER_CLOSED, some.events()[0].code);
    EXPECT_EQ(0u, some.events()[0].bytes);
    EXPECT_EQ(0, empty.events()[0].code);
    close_socket(s);
}

TEST_F(Socket, CancelEndsWaitingReceiveWithMinusTwo) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));  // silent until spoken to
    const int32_t s = make_socket();
    ASSERT_EQ(0, connect_to(s, server.port()));
    char buf[16];
    Events ev;
    on_engine([&] { EXPECT_EQ(0, socket_recv_some(s, buf, sizeof buf, Events::on_io, &ev)); });
    // Even a single byte would complete this receive, so it stays pending only because the server
    // keeps silent.
    EXPECT_EQ(1u, pending(s));
    // The cancel call itself returns 0; the receive's end is reported through its own callback,
    // with the cancel code.
    on_engine([&] { EXPECT_EQ(0, socket_cancel(s, DEVICE_TYPE_TCP)); });
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, ev.events()[0].code);
    // The cancelled request is already off the count when its callback reports.
    EXPECT_EQ(0u, ev.events()[0].pending);
    close_socket(s);
    stop.store(true);
}

TEST_F(Socket, CancelReachesSendWaitingInLimiter) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    const int32_t s = make_socket();
    ASSERT_EQ(0, connect_to(s, server.port()));
    char data[5000] = {};
    Events ev;
    // Holds the limiter's ticks, sets a low upload limit and leaves no allowance, so nothing can
    // pay for the 5000 bytes and the send stays in the limiter. All of it happens in one engine
    // call, before any allowance can return.
    on_engine([&] {
        speed_limit_test_hold_ticks(1);
        speed_limit_set(-1, 1);  // 1 KB/s upload
        speed_limit_test_set_allowance(SPEED_LIMIT_NONE, 0);
        EXPECT_EQ(0, socket_send(s, data, sizeof data, Events::on_io, &ev));
    });
    EXPECT_EQ(1u, pending(s));
    // The release follows the cancel, so the limiter lets go of a send that is already cancelled.
    // The 0 bytes reported below show that no part of the 5000 was sent.
    on_engine([&] {
        EXPECT_EQ(0, socket_cancel(s, DEVICE_TYPE_TCP));
        speed_limit_release_send();
    });
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, ev.events()[0].code);
    EXPECT_EQ(0u, ev.events()[0].bytes);
    EXPECT_EQ(0u, ev.events()[0].pending);
    close_socket(s);
    stop.store(true);
}

TEST_F(Socket, ManySocketsAtOnce) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    constexpr int kSockets = 64;
    constexpr size_t kBytes = 20000;
    // The engine holds raw pointers to these buffers and Events until the callbacks have run. Each
    // Conn is therefore allocated on its own: growing the vector moves the unique_ptrs but not the
    // objects.
    struct Conn {
        int32_t s = -1;
        std::vector<char> out, in;
        Events connected, sent, got;
    };
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kSockets; ++i) {
        auto c = std::make_unique<Conn>();
        c->s = make_socket();
        // The socket's index is the seed, so bytes delivered to the wrong socket fail the
        // comparison of out and in.
        c->out = pattern(kBytes, static_cast<unsigned>(i));
        c->in.assign(kBytes, 0);
        conns.push_back(std::move(c));
    }
    PW_SOCKADDR to = loopback(server.port());
    // Starts all 64 connects in one engine call, so they are under way together rather than one
    // after another.
    on_engine([&] {
        for (auto& c : conns) EXPECT_EQ(0, socket_connect(c->s, &to, Events::on_connect, &c->connected));
    });
    for (auto& c : conns) {
        ASSERT_TRUE(c->connected.wait_for(1));
        ASSERT_EQ(0, c->connected.events()[0].code);
    }
    on_engine([&] {
        for (auto& c : conns) {
            EXPECT_EQ(0, socket_send(c->s, c->out.data(), kBytes, Events::on_io, &c->sent));
            EXPECT_EQ(0, socket_recv(c->s, c->in.data(), kBytes, Events::on_io, &c->got));
        }
    });
    for (auto& c : conns) {
        ASSERT_TRUE(c->got.wait_for(1));
        EXPECT_EQ(0, c->got.events()[0].code);
        EXPECT_EQ(c->out, c->in);
    }
    for (auto& c : conns) close_socket(c->s);
    stop.store(true);
}

TEST_F(Socket, AcceptGivesConnectedSocket) {
    const int32_t listener = make_socket();
    // Port 0 lets the system choose a free port, which is read back below.
    PW_SOCKADDR addr = loopback(0);
    on_engine([&] {
        EXPECT_EQ(0, socket_bind(listener, &addr));
        EXPECT_EQ(0, socket_listen(listener, 8));
    });
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The engine's socket number is passed straight to a system call: it is the file descriptor
    // itself.
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len));
    Events accepted;
    // The accept is posted first and has to wait; the client connects only afterwards.
    on_engine([&] { EXPECT_EQ(0, socket_accept(listener, Events::on_accept, &accepted)); });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_TRUE(accepted.wait_for(1));
    // The accepted socket arrives in the event and belongs to the test, which closes it separately
    // from the listener.
    const int32_t s = accepted.events()[0].new_socket;
    EXPECT_EQ(0, accepted.events()[0].code);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(write_full(client, "hello", 5));
    char buf[5];
    Events got;
    on_engine([&] { EXPECT_EQ(0, socket_recv(s, buf, 5, Events::on_io, &got)); });
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(0, got.events()[0].code);
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
    ::close(client);
    close_socket(s);
    close_socket(listener);
}

TEST_F(Socket, ArgumentErrors) {
    const int32_t s = make_socket();
    char buf[4];
    PW_SOCKADDR to = loopback(1);
    on_engine([&] {
        // Pairs each call's return value with a label, so a failure in the loop names the call.
        struct Case {
            const char* what;
            int32_t ret;
        };
        // The calls are made while the array is being initialised. Each refusal must come back as
        // the return value, without a request being queued; the pending count of 0 at the end
        // confirms that.
        const Case cases[] = {
            {"send null callback", socket_send(s, buf, 4, nullptr, nullptr)},
            {"send null buffer", socket_send(s, nullptr, 4, Events::on_io, nullptr)},
            {"send zero length", socket_send(s, buf, 0, Events::on_io, nullptr)},
            {"recv null callback", socket_recv(s, buf, 4, nullptr, nullptr)},
            {"recv_some null buffer", socket_recv_some(s, nullptr, 4, Events::on_io, nullptr)},
            {"sendto zero length", socket_sendto(s, buf, 0, &to, Events::on_io, nullptr)},
            {"recvfrom zero length", socket_recvfrom(s, buf, 0, Events::on_recvfrom, nullptr)},
            {"connect_by_name short host", socket_connect_by_name(s, "ab", 80, Events::on_connect, nullptr)},
            {"sendto_by_name short host", socket_sendto_by_name(s, buf, 4, "x", 80, Events::on_io, nullptr)},
            {"create bad type", socket_create(nullptr, SOCKET_TYPE_STREAM)},
            {"cancel bad type", socket_cancel(s, DEVICE_TYPE_FILE)},
        };
        for (const Case& c : cases) EXPECT_EQ(ERR_SOCKET_BAD_ARGUMENT, c.ret) << c.what;
        // A failed create overwrites the caller's variable with -1, so the earlier 5 cannot be
        // mistaken for a socket.
        int32_t other = 5;
        EXPECT_EQ(ERR_SOCKET_BAD_ARGUMENT, socket_create(&other, 7));
        EXPECT_EQ(-1, other);
    });
    EXPECT_EQ(0u, pending(s));
    close_socket(s);
}

TEST_F(Socket, ConnectByDottedNamePostsNoLookup) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    const int32_t s = make_socket();
    Events ev;
    on_engine([&] { EXPECT_EQ(0, socket_connect_by_name(s, "127.0.0.1", server.port(), Events::on_connect, &ev)); });
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(0, ev.events()[0].code);
    // 99 cannot pass for the expected 0 if the hook does not write the value. The check also
    // relies on the counter starting at 0 for each test.
    uint32_t lookups = 99;
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    EXPECT_EQ(0u, lookups);
    close_socket(s);
    stop.store(true);
}

// IPv6 addresses connect over IPv6: a literal in brackets (as a URL holds
// it), a bare one, and an address record of family AF_INET6; none is
// looked up, and the bytes sent arrive at a listener on ::1.
TEST_F(Socket, Ipv6AddressesConnectOverIpv6) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    // The port is left at 0, so a failure here is taken to mean that the address is absent rather
    // than that a port is busy, and the test is skipped.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(listener);
        GTEST_SKIP() << "this machine has no IPv6 loopback address ::1 (ip -6 addr show lo)";
    }
    ASSERT_EQ(0, ::listen(listener, 8));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    const uint16_t port = ntohs(a.sin6_port);
    // The first two spellings go through connect by name and the third through connect by address,
    // each on a new socket against the same listener.
    for (const char* how : {"[::1]", "::1", "record"}) {
        SCOPED_TRACE(how);
        const int32_t s = make_socket();
        Events ev;
        on_engine([&] {
            if (std::strcmp(how, "record") == 0) {
                // The port is in network byte order. The IPv4 field stays 0, as the 16 address
                // bytes go into ip6 on the next line.
                PW_SOCKADDR to{AF_INET6, htons(port), 0};
                std::memcpy(to.ip6, &in6addr_loopback, 16);
                EXPECT_EQ(0, socket_connect(s, &to, Events::on_connect, &ev));
            } else {
                EXPECT_EQ(0, socket_connect_by_name(s, how, port, Events::on_connect, &ev));
            }
        });
        ASSERT_TRUE(ev.wait_for(1));
        EXPECT_EQ(0, ev.events()[0].code);
        // Waits with a limit before accept4, which would otherwise block for good if no connection
        // came in.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 20000));
        sockaddr_in6 peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(AF_INET6, peer.sin6_family);
        char hello[] = "hello over IPv6";
        Events sent;
        // sizeof counts the terminating zero, so it travels too and the received copy can be
        // compared as a string.
        on_engine([&] { EXPECT_EQ(0, socket_send(s, hello, sizeof hello, Events::on_io, &sent)); });
        ASSERT_TRUE(sent.wait_for(1));
        EXPECT_EQ(0, sent.events()[0].code);
        char got[sizeof hello] = {};
        size_t have = 0;
        // TCP may hand over the text in pieces, so read until it is complete. On a timeout, error
        // or close the loop ends early, and the zeroed rest of got makes the comparison fail
        // cleanly.
        while (have < sizeof got) {
            pollfd r{fd, POLLIN, 0};
            if (::poll(&r, 1, 20000) != 1) break;
            const ssize_t n = ::recv(fd, got + have, sizeof got - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        EXPECT_STREQ(hello, got);
        ::close(fd);
        close_socket(s);
    }
    // One count covers all three rounds.
    uint32_t lookups = 99;
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    EXPECT_EQ(0u, lookups);
    ::close(listener);
}

TEST_F(Socket, NameCacheServesConnectsAndKeepsAddresses) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    on_engine([&] {
        // A missing name, a missing address and text that is no address are refused with -1 and
        // must leave no entry behind.
        EXPECT_EQ(-1, socket_dns_cache_add(nullptr, "127.0.0.1", 0));
        EXPECT_EQ(-1, socket_dns_cache_add("peer.test.invalid", nullptr, 0));
        EXPECT_EQ(-1, socket_dns_cache_add("peer.test.invalid", "not an address", 0));
        EXPECT_EQ(0, socket_dns_cache_add("peer.test.invalid", "127.0.0.1", 1));
    });
    // Names under .invalid are reserved and never resolve, so this connect can succeed only
    // through the cached address.
    const int32_t s = make_socket();
    Events ev;
    on_engine(
        [&] { EXPECT_EQ(0, socket_connect_by_name(s, "peer.test.invalid", server.port(), Events::on_connect, &ev)); });
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(0, ev.events()[0].code);
    on_engine([&] {
        EXPECT_EQ(0u, socket_test_lookups_posted());
        // Appending up to 32 addresses; replace overwrites the first one.
        for (int i = 2; i <= 40; ++i) {
            char ip[32];
            std::snprintf(ip, sizeof ip, "10.0.0.%d", i);
            EXPECT_EQ(0, socket_dns_cache_add("peer.test.invalid", ip, 0));
        }
        uint32_t addrs[SOCKET_DNS_CACHE_MAX_ADDRESSES] = {};
        uint32_t count = 0;
        ASSERT_EQ(0, socket_test_dns_cache_get("peer.test.invalid", addrs, &count));
        EXPECT_EQ(32u, count);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), addrs[0]);
        EXPECT_EQ(inet_addr("10.0.0.32"), addrs[31]);
        EXPECT_EQ(0, socket_dns_cache_add("peer.test.invalid", "10.9.9.9", 1));
        ASSERT_EQ(0, socket_test_dns_cache_get("peer.test.invalid", addrs, &count));
        EXPECT_EQ(32u, count);
        EXPECT_EQ(inet_addr("10.9.9.9"), addrs[0]);
    });
    close_socket(s);
    stop.store(true);
}

class SocketKnownHost : public SocketEngineTest {
  protected:
    // The setting's number counts from 1 and the table's index from 0: known_host_5 is entry 4 in
    // the hooks below.
    void preset() override { settings_set_str("socket.known_host_5", "localhost"); }
};

TEST_F(SocketKnownHost, LookedUpHostServedForOneHourThenLookedUpAgain) {
    std::atomic<bool> stop{false};
    Server server(echo_service(&stop));
    // Opens a new socket for each round, so what carries over from one connect to the next is the
    // known-host table and not the connection.
    auto connect_localhost = [&] {
        const int32_t s = make_socket();
        Events ev;
        on_engine(
            [&] { EXPECT_EQ(0, socket_connect_by_name(s, "localhost", server.port(), Events::on_connect, &ev)); });
        EXPECT_TRUE(ev.wait_for(1));
        // EXPECT lets the lambda go on after a failed wait; at(0) then throws instead of reading
        // an absent event.
        EXPECT_EQ(0, ev.events().at(0).code);
        close_socket(s);
    };
    uint32_t lookups = 0, address = 0, learned = 0;
    const char* host = nullptr;
    connect_localhost();
    on_engine([&] {
        lookups = socket_test_lookups_posted();
        socket_test_known_host(4, &host, &address, &learned);
    });
    // The first connect had to look the name up, and the table kept the address it found.
    EXPECT_EQ(1u, lookups);
    EXPECT_STREQ("localhost", host);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);

    connect_localhost();  // from the known-host table
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    EXPECT_EQ(1u, lookups);

    uint32_t now = 0;
    pw_time(&now);
    // Moves the time of learning to one second beyond the allowed age, so the entry is expired
    // without the test waiting for an hour.
    on_engine([&] { socket_test_set_known_host_time(4, now - SOCKET_KNOWN_HOST_TTL_S - 1); });
    connect_localhost();  // learned over an hour ago: looked up again
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    // The second connect added no look-up and the expired third one did, hence 2 and not 3.
    EXPECT_EQ(2u, lookups);
    stop.store(true);
}

TEST_F(Socket, ProxyNetworkConnectsThroughTheCarrierProxy) {
    uint16_t port = 0;
    const int proxy = listen_loopback(&port);
    ASSERT_GE(proxy, 0);
    // Makes the test's own listener the carrier proxy. These facts are in place before the network
    // type is switched and before any socket connects.
    device_facts_set_wap_proxy_other("127.0.0.1");
    device_facts_set_wap_proxy_port(port);
    pw_clear_wap_proxy();
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY);
    const int32_t a = make_socket();
    const int32_t b = make_socket();
    Events by_name, by_address;
    PW_SOCKADDR somewhere{AF_INET, htons(80), inet_addr("192.0.2.1")};
    on_engine([&] {
        EXPECT_EQ(0, socket_connect_by_name(a, "video.nimbera.invalid", 80, Events::on_connect, &by_name));
        EXPECT_EQ(0, socket_connect(b, &somewhere, Events::on_connect, &by_address));
    });
    ASSERT_TRUE(by_name.wait_for(1));
    ASSERT_TRUE(by_address.wait_for(1));
    EXPECT_EQ(0, by_name.events()[0].code);
    EXPECT_EQ(0, by_address.events()[0].code);
    uint32_t lookups = 99;
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    // The host name is not looked up on this side, since the connection goes to the proxy's
    // address.
    EXPECT_EQ(0u, lookups);
    // Both connections reached the proxy's listener.
    for (int i = 0; i < 2; ++i) {
        // The engine's sockets were connected through the listen backlog, so both connections are
        // waiting here and can be taken one after the other.
        ASSERT_TRUE(readable(proxy, 2000));
        const int fd = ::accept(proxy, nullptr, nullptr);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    // Network type, proxy and device facts are state shared by the whole process, so they are put
    // back for the tests that follow.
    pw_set_network_type(PW_NET_TYPE_NONE);
    pw_clear_wap_proxy();
    device_facts_reset();
    close_socket(a);
    close_socket(b);
    ::close(proxy);
}

TEST_F(Socket, CancelReachesPendingLookup) {
    const int32_t s = make_socket();
    Events ev;
    uint32_t count = 0;
    // Starting, counting and cancelling share one engine call, which gives the look-up's
    // completion no turn in between.
    on_engine([&] {
        EXPECT_EQ(0, socket_connect_by_name(s, "localhost", 9, Events::on_connect, &ev));
        EXPECT_EQ(0, socket_pending_count(s, DEVICE_TYPE_TCP, &count));
        EXPECT_EQ(0, socket_cancel(s, DEVICE_TYPE_TCP));
    });
    EXPECT_EQ(1u, count);  // the look-up
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, ev.events()[0].code);
    // The look-up had been counted as a request of the socket although no connection was begun;
    // after the cancel nothing may be left of it.
    EXPECT_EQ(0u, ev.events()[0].pending);
    EXPECT_EQ(0u, pending(s));
    close_socket(s);
}

TEST_F(Socket, KnownHostDefaultsArePlaceholders) {
    on_engine([&] {
        for (uint32_t i = 0; i < SOCKET_KNOWN_HOST_COUNT; ++i) {
            const char* host = nullptr;
            ASSERT_EQ(0, socket_test_known_host(i, &host, nullptr, nullptr));
            const std::string h = host;
            // The suffix ".invalid" is 8 characters long. As that domain is reserved, a default
            // entry cannot lead to a real host.
            EXPECT_EQ(".invalid", h.substr(h.size() - 8)) << h;
        }
    });
}

TEST_F(Socket, DatagramsByAddressAndByName) {
    const int32_t a = make_socket(SOCKET_TYPE_DATAGRAM);
    const int32_t b = make_socket(SOCKET_TYPE_DATAGRAM);
    PW_SOCKADDR addr_a = loopback(0), addr_b = loopback(0);
    on_engine([&] {
        EXPECT_EQ(0, socket_bind(a, &addr_a));
        EXPECT_EQ(0, socket_bind(b, &addr_b));
    });
    sockaddr_in sa{}, sb{};
    socklen_t len = sizeof sa;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    // getsockname overwrites len with the size it used, so it is set again before the second call.
    len = sizeof sb;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len);
    PW_SOCKADDR to_b = loopback(ntohs(sb.sin_port));

    char out1[] = "first datagram";
    char out2[] = "second, by name";
    char in[64] = {};
    Events sent, got;
    // The receive is posted before the send, so it is already waiting when the datagram arrives.
    on_engine([&] {
        EXPECT_EQ(0, socket_recvfrom(b, in, sizeof in, Events::on_recvfrom, &got));
        EXPECT_EQ(0, socket_sendto(a, out1, sizeof out1, &to_b, Events::on_io, &sent));
    });
    ASSERT_TRUE(got.wait_for(1));
    ASSERT_TRUE(sent.wait_for(1));
    EXPECT_EQ(0, sent.events()[0].code);
    EXPECT_EQ(sizeof out1, sent.events()[0].bytes);
    EXPECT_EQ(0, got.events()[0].code);
    EXPECT_EQ(sizeof out1, got.events()[0].bytes);
    EXPECT_STREQ(out1, in);
    // The sender's port is compared with sin_port without conversion: the event holds it in
    // network byte order, like the address below.
    EXPECT_EQ(sa.sin_port, got.events()[0].from.port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), got.events()[0].from.ip);

    // The name variant takes the port in host byte order, hence ntohs. Unlike a dotted address,
    // localhost has to be looked up.
    on_engine([&] {
        EXPECT_EQ(0, socket_recvfrom(b, in, sizeof in, Events::on_recvfrom, &got));
        EXPECT_EQ(0,
                  socket_sendto_by_name(a, out2, sizeof out2, "localhost", ntohs(sb.sin_port), Events::on_io, &sent));
    });
    // The same Events objects collect both rounds, so the second round waits for two events and
    // reads index 1.
    ASSERT_TRUE(got.wait_for(2));
    ASSERT_TRUE(sent.wait_for(2));
    EXPECT_EQ(0, sent.events()[1].code);
    EXPECT_EQ(0, got.events()[1].code);
    EXPECT_STREQ(out2, in);
    uint32_t lookups = 0;
    on_engine([&] { lookups = socket_test_lookups_posted(); });
    // Only the send by name needed a look-up; the one by address added none.
    EXPECT_EQ(1u, lookups);

    // A datagram receive that nobody answers ends with -2 on cancel.
    Events cancelled;
    on_engine([&] { EXPECT_EQ(0, socket_recvfrom(b, in, sizeof in, Events::on_recvfrom, &cancelled)); });
    // The device type must match the kind of socket: UDP here, where the stream tests pass TCP.
    on_engine([&] { EXPECT_EQ(0, socket_cancel(b, DEVICE_TYPE_UDP)); });
    ASSERT_TRUE(cancelled.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, cancelled.events()[0].code);
    close_socket(a);
    close_socket(b);
}

TEST_F(Socket, BindTriesPortsInStepsOf256) {
    // Find a base port whose 16 steps are all free, held by plain UDP sockets.
    for (uint16_t base = 20011; base < 24000; base += 97) {
        // Holds the 16 ports base, base + 256 and so on up to base + 3840, for example 20011 to
        // 23851. The highest base tried stays below 24000, so the last port is below 27840 and
        // fits in 16 bits.
        std::vector<int> held;
        bool all = true;
        for (int i = 0; i < 16 && all; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(base + 256 * i));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                ::close(fd);
                all = false;
            } else {
                held.push_back(fd);
            }
        }
        // One port of the run was taken by someone else: release the ones already held and try the
        // next base.
        if (!all) {
            for (int fd : held) ::close(fd);
            continue;
        }
        const int32_t s = make_socket(SOCKET_TYPE_DATAGRAM);
        // All 16 taken: the last error, the address at the 16th port.
        PW_SOCKADDR addr = loopback(base);
        int32_t ret = -100;
        on_engine([&] { ret = socket_bind(s, &addr); });
        EXPECT_EQ(EADDRINUSE, ret);
        // bind writes the port of its latest attempt back into the caller's address, here 15 steps
        // above the base.
        EXPECT_EQ(base + 15 * 256, ntohs(addr.port));
        // Free the third port: the bind lands there.
        ::close(held[2]);
        // Marks the slot as closed, so the clean-up loop does not close a descriptor number that
        // may since have been given to another socket.
        held[2] = -1;
        // The failed bind left the address at the 16th port; without this reset the next attempt
        // would start from there.
        addr = loopback(base);
        on_engine([&] { ret = socket_bind(s, &addr); });
        EXPECT_EQ(0, ret);
        // The first two ports are still held, so the third attempt succeeds at base + 512.
        EXPECT_EQ(base + 2 * 256, ntohs(addr.port));
        for (int fd : held)
            if (fd >= 0) ::close(fd);
        close_socket(s);
        // One usable base is enough. The skip below is reached only if every base had a port in
        // use.
        return;
    }
    GTEST_SKIP() << "no free run of ports";
}

// ---- HTTP wrapping ----

struct Request {
    // Holds the request line and header fields, including the blank line that ends them.
    std::string head;
    std::string body;
};

// Reads one request (head and Content-Length body); false at the end.
bool read_request(int fd, std::string* pending, Request* out, std::atomic<bool>* stop) {
    // pending carries bytes over between calls, as one read may contain the end of one request and
    // the start of the next. It is searched before anything is read.
    for (;;) {
        const size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            out->head = pending->substr(0, end + 4);
            size_t length = 0;
            const size_t at = out->head.find("Content-Length: ");
            // The field name with its colon and space is 16 characters long, and stoul stops at
            // the line end. Without the field the length stays 0, as for a GET.
            if (at != std::string::npos) length = std::stoul(out->head.substr(at + 16));
            // Waits for end + 4 + length bytes: the head, its 4-byte blank-line mark and the whole
            // body.
            while (pending->size() < end + 4 + length) {
                char buf[4096];
                if (!readable(fd, 5000)) return false;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return false;
                pending->append(buf, static_cast<size_t>(n));
            }
            out->body = pending->substr(end + 4, length);
            // Removes just this request, leaving bytes of a following one for the next call.
            pending->erase(0, end + 4 + length);
            return true;
        }
        // Ends on the stop flag, after 5 seconds of silence, or when the client has closed.
        if (stop->load() || !readable(fd, 5000)) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending->append(buf, static_cast<size_t>(n));
    }
}

// Writes text in pieces of at most step bytes with short pauses (several TCP segments).
void write_split(int fd, const std::string& text, size_t step) {
    // Turns off Nagle's algorithm, which could otherwise join the small writes into one segment.
    // The pause after each write serves the same end.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The last piece may be shorter than step. step must be above 0, or the loop would not
    // advance.
    for (size_t at = 0; at < text.size(); at += step) {
        write_full(fd, text.data() + at, std::min(step, text.size() - at));
        std::this_thread::sleep_for(5ms);
    }
}

// Runs engine sockets in HTTP wrapping against a scripted peer. A test calls start_peer first,
// then connect_wrapped, and afterwards compares the recorded requests with the expected text.
class SocketWrap : public SocketEngineTest {
  protected:
    // Fake peer: answers each request with the next reply of the script.
    void start_peer(std::vector<std::string> replies) {
        // Stored before the server starts, because its handler walks through the list without
        // taking the lock.
        replies_ = std::move(replies);
        server_ = std::make_unique<Server>([this](int fd) {
            std::string pending;
            for (const std::string& reply : replies_) {
                Request req;
                if (!read_request(fd, &pending, &req, &stop_)) return;
                {
                    // The handler adds requests while the test may be copying them. A request is
                    // recorded before its reply goes out, so a test that has received a reply will
                    // find the request in the list.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(req);
                }
                // Pieces of 7 bytes cut through the status line, the field names and the blank
                // line, so the engine has to assemble the head from many reads.
                write_split(fd, reply, 7);
            }
            // Returning would end the connection, so the handler stays until it is told to stop,
            // or until the client sends more or closes.
            while (!stop_.load() && readable(fd, 50) == false) {
            }
        });
    }
    void TearDown() override {
        // The flag goes up first so the handler leaves its loops, and the server goes while the
        // members the handler uses still exist. Only then does the base fixture shut down.
        stop_.store(true);
        server_.reset();
        SocketEngineTest::TearDown();
    }
    std::vector<Request> requests() {
        // Returns a copy made under the lock, so the caller can examine it while the peer keeps
        // running.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Needs a running peer, since it takes the port from server_. The plain TCP connect is the
    // same as for an unwrapped socket; the wrapping is chosen when the socket is created.
    int32_t connect_wrapped() {
        int32_t s = -1;
        on_engine([&] { EXPECT_EQ(0, socket_create_encap(&s, SOCKET_TYPE_STREAM)); });
        EXPECT_EQ(0, connect_to(s, server_->port()));
        return s;
    }
    std::string host_field() { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }

    std::atomic<bool> stop_{false};
    std::vector<std::string> replies_;
    std::unique_ptr<Server> server_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

TEST_F(SocketWrap, PostThenReplySplitIntoSegments) {
    // The tab and space before 11 check that blanks ahead of the length are skipped.
    start_peer({"HTTP/1.1 200 OK\r\nServer: fake\r\nContent-Length:\t 11\r\n\r\nhello world"});
    const int32_t s = connect_wrapped();
    char payload[] = "peer payload";
    char in[11] = {};
    Events sent, got;
    on_engine([&] { EXPECT_EQ(0, socket_send(s, payload, 12, Events::on_io, &sent)); });
    ASSERT_TRUE(sent.wait_for(1));
    EXPECT_EQ(0, sent.events()[0].code);
    // The caller sees only its own 12 bytes, not the HTTP head sent in front of them.
    EXPECT_EQ(12u, sent.events()[0].bytes);
    on_engine([&] { EXPECT_EQ(0, socket_recv(s, in, sizeof in, Events::on_io, &got)); });
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(0, got.events()[0].code);
    // The reply's head is removed as well: the 11 bytes are exactly the body.
    EXPECT_EQ(11u, got.events()[0].bytes);
    EXPECT_EQ(0, std::memcmp(in, "hello world", 11));

    const auto reqs = requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST /p2p/index.html HTTP/1.1\r\n" + host_field() +
                  "Content-Length: 12\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
              reqs[0].head);
    EXPECT_EQ("peer payload", reqs[0].body);
    close_socket(s);
}

TEST_F(SocketWrap, ReceiveWithoutRequestSendsGetAndEmptyReplyGetsAnother) {
    // The first reply has an empty body and gives the waiting receive nothing to deliver, so the
    // socket must send another GET on its own before the second reply's 10 bytes can come.
    start_peer(
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"});
    const int32_t s = connect_wrapped();
    char in[4] = {};
    Events got;
    // Reads in small pieces: the body is delivered in order across receives.
    std::string body;
    for (int i = 0; i < 3; ++i) {
        on_engine([&] { EXPECT_EQ(0, socket_recv_some(s, in, sizeof in, Events::on_io, &got)); });
        ASSERT_TRUE(got.wait_for(static_cast<size_t>(i + 1)));
        const Event e = got.events()[static_cast<size_t>(i)];
        ASSERT_EQ(0, e.code);
        body.append(in, e.bytes);
        if (body.size() == 10) break;
    }
    // A receive may return fewer than 4 bytes, so three rounds need not be enough for 10. This
    // loop fetches the rest.
    while (body.size() < 10) {
        // The count taken before posting is the index of the event that this receive will add.
        const size_t n = got.size();
        on_engine([&] { EXPECT_EQ(0, socket_recv_some(s, in, sizeof in, Events::on_io, &got)); });
        ASSERT_TRUE(got.wait_for(n + 1));
        ASSERT_EQ(0, got.events()[n].code);
        body.append(in, got.events()[n].bytes);
    }
    EXPECT_EQ("0123456789", body);
    const auto reqs = requests();
    // One GET came from the receive without a request and one from the empty reply. They are
    // identical and, having no body, carry no Content-Length.
    ASSERT_EQ(2u, reqs.size());
    const std::string get = "GET /p2p/index.html HTTP/1.1\r\n" + host_field() +
                            "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
    EXPECT_EQ(get, reqs[0].head);
    EXPECT_EQ(get, reqs[1].head);
    close_socket(s);
}

TEST_F(SocketWrap, MalformedReplyHeadsFail) {
    // Three heads that must be refused: one without Content-Length, one with an eight-digit
    // length, and one of 157 bytes that never reaches its blank line.
    for (const std::string& reply : {std::string("HTTP/1.1 200 OK\r\nX: y\r\n\r\nbody"),
                                     std::string("HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n"),
                                     "HTTP/1.1 200 OK\r\n" + std::string(140, 'x')}) {
        // Ends the previous round's peer; on the first round there is none and reset does nothing.
        // The flag must be lowered again before the next start, or the new peer would give up at
        // once.
        stop_.store(true);
        server_.reset();
        stop_.store(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.clear();
        }
        start_peer({reply});
        const int32_t s = connect_wrapped();
        char in[16];
        Events got;
        // No request was sent before, so this receive triggers the GET that the peer answers with
        // the bad head.
        on_engine([&] { EXPECT_EQ(0, socket_recv(s, in, sizeof in, Events::on_io, &got)); });
        ASSERT_TRUE(got.wait_for(1));
        EXPECT_EQ(ERR_SOCKET_WRAP_BAD_REPLY, got.events()[0].code) << reply;
        // Nothing else is left pending on the socket.
        for (int i = 0; i < 100 && pending(s) != 0; ++i) pw_sleep_ms(10);
        EXPECT_EQ(0u, pending(s));
        close_socket(s);
    }
}

}  // namespace

namespace {

using namespace socktest;

// Long runs against nginx (label e2e).
class SocketE2E : public SocketEngineTest {};

// A download that keeps itself going: each completed receive posts the next one from its own
// callback. The test thread reads the counters and sets stop while callbacks run, which is why
// those fields are atomic. The object must outlive the last callback, as the engine holds its
// address.
struct Reader {
    int32_t s = -1;
    // Each request asks for the limiter's current window, so the buffer has the size of the
    // unlimited one.
    std::vector<char> buf = std::vector<char>(SPEED_LIMIT_WINDOW_UNLIMITED);
    std::atomic<uint64_t> total{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<int32_t> last_code{0};

    static int32_t on_recv(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
        auto* r = static_cast<Reader*>(user);
        r->total.fetch_add(bytes);
        // If posting the next receive fails, its return code replaces the 0 and is recorded below
        // as the reason for the end.
        if (code == 0 && !r->stop.load()) {
            // Whole windows: the limiter charges a request its length.
            code = socket_recv(r->s, r->buf.data(), speed_limit_get_window(), on_recv, r);
            if (code == 0) return 0;
        }
        // Stored before done, so whoever sees done as true also reads the final code.
        r->last_code.store(code);
        r->done.store(true);
        return 0;
    }
};

TEST_F(SocketE2E, DownloadLimitOf100KBpsHoldsAgainstNginx) {
    // At 102400 bytes per second these 8388608 bytes last about 82 seconds, so the file cannot run
    // out during the 20 seconds measured. Random content keeps it from being compressible.
    ASSERT_EQ(0, pwtest::run("mkdir -p '" + dir_.path() + "/www' && head -c 8388608 /dev/urandom > '" + dir_.path() +
                             "/www/big.bin'"));
    Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ready());

    Reader reader;
    reader.s = make_socket();
    // The limit is set before the connection exists, so no part of the download runs without it.
    on_engine([] { speed_limit_set(100, -1); });
    ASSERT_EQ(0, connect_to(reader.s, nginx.port()));
    std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    Events sent;
    on_engine([&] {
        EXPECT_EQ(49152u, speed_limit_get_window());
        EXPECT_EQ(0,
                  socket_send(reader.s, request.data(), static_cast<uint32_t>(request.size()), Events::on_io, &sent));
        EXPECT_EQ(0, socket_recv(reader.s, reader.buf.data(), speed_limit_get_window(), Reader::on_recv, &reader));
    });
    ASSERT_TRUE(sent.wait_for(1));
    // Waits up to 2 seconds for the first window, which keeps connection set-up and the start of
    // the transfer out of the measurement.
    for (int i = 0; i < 200 && reader.total.load() == 0; ++i) pw_sleep_ms(10);
    ASSERT_GT(reader.total.load(), 0u);

    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t b0 = reader.total.load();
    std::this_thread::sleep_for(20s);
    const uint64_t b1 = reader.total.load();
    // Divides by the time that really passed, since the sleep may last longer than 20 seconds.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(b1 - b0) / seconds;
    std::printf("limited download: %.0f bytes/s over %.1f s (limit 102400)\n", rate, seconds);
    // The download must still be running; had it ended early, the message shows the code it ended
    // with.
    EXPECT_FALSE(reader.done.load()) << reader.last_code.load();
    // Accepts 87040 to 117760 bytes per second. The counter moves in steps of 49152 bytes, about
    // 2.4 percent of the 2048000 expected in 20 seconds, so one window more or less stays well
    // inside the margin.
    EXPECT_NEAR(102400.0, rate, 102400.0 * 0.15);

    // Set before the cancel, so a receive that completes normally at this moment does not post
    // another one.
    reader.stop.store(true);
    on_engine([&] { socket_cancel(reader.s, DEVICE_TYPE_TCP); });
    // The reader lives on this stack frame, so the test gives the last callback up to 5 seconds to
    // finish with it.
    for (int i = 0; i < 500 && !reader.done.load(); ++i) pw_sleep_ms(10);
    EXPECT_TRUE(reader.done.load());
    for (int i = 0; i < 100 && pending(reader.s) != 0; ++i) pw_sleep_ms(10);
    close_socket(reader.s);
}

}  // namespace
