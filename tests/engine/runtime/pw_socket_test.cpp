/*
 * Drives the socket wrappers over loopback: a TCP exchange from bind to close, a UDP datagram and
 * the refusals of pw_socket. The wrappers return 0, PW_WOULD_BLOCK or an error code, and pass
 * descriptors and byte counts back through pointers. Reads and accepts do not block, so the steps
 * that need something from the other end call wait_for first.
 */
#include "engine/runtime/pw_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_file.h"

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// poll also returns 1 for an error or a hang-up, so true means only that something happened within
// 5 seconds; callers check the outcome themselves.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 5000) == 1;
}

int32_t refusing_hook(int32_t, int32_t) { return 77; }

}  // namespace

TEST(PwSocket, TcpConnectAcceptSendRecv) {
    int32_t server = -1;
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_STREAM, 0, &server));
    EXPECT_GT(server, 0);
    sockaddr_in addr = loopback(0);
    ASSERT_EQ(0, pw_bind(server, &addr));
    ASSERT_EQ(0, pw_listen(server, 4));
    // bind was asked for port 0; this replaces it with the chosen port, in network order, ready
    // for the client to connect to.
    ASSERT_EQ(0, pw_getsockname(server, &addr));
    ASSERT_NE(0, addr.sin_port);

    int32_t accepted = -1;
    EXPECT_EQ(PW_WOULD_BLOCK, pw_accept(server, &accepted, nullptr));

    int32_t client = -1;
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_STREAM, 0, &client));
    int32_t rc = pw_connect(client, &addr);
    ASSERT_TRUE(rc == 0 || rc == PW_WOULD_BLOCK) << rc;
    ASSERT_TRUE(wait_for(client, POLLOUT));
    EXPECT_EQ(0, pw_get_socket_error(client));

    ASSERT_TRUE(wait_for(server, POLLIN));
    sockaddr_in peer{};
    ASSERT_EQ(0, pw_accept(server, &accepted, &peer));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);

    char buf[16] = {};
    uint32_t n = 0;
    EXPECT_EQ(PW_WOULD_BLOCK, pw_recv(accepted, buf, sizeof(buf), &n));
    ASSERT_EQ(0, pw_send(client, "ping", 4, &n));
    EXPECT_EQ(4u, n);
    ASSERT_TRUE(wait_for(accepted, POLLIN));
    ASSERT_EQ(0, pw_recv(accepted, buf, sizeof(buf), &n));
    EXPECT_EQ(4u, n);
    EXPECT_EQ(0, memcmp(buf, "ping", 4));
    sockaddr_in name{};
    ASSERT_EQ(0, pw_getpeername(client, &name));
    EXPECT_EQ(addr.sin_port, name.sin_port);

    pw_close_socket(client);
    // The peer's close reads as zero bytes.
    ASSERT_TRUE(wait_for(accepted, POLLIN));
    // End of stream is 0 with no bytes, unlike PW_WOULD_BLOCK for a connection that is merely
    // idle. n still held 4, so the zero is written by this call.
    EXPECT_EQ(0, pw_recv(accepted, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, n);
    pw_close_socket(accepted);
    pw_close_socket(server);
}

TEST(PwSocket, UdpSendtoRecvfrom) {
    int32_t a = -1, b = -1;
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_DGRAM, 0, &a));
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_DGRAM, 0, &b));
    sockaddr_in addr = loopback(0);
    ASSERT_EQ(0, pw_bind(b, &addr));
    ASSERT_EQ(0, pw_getsockname(b, &addr));
    char buf[32];
    uint32_t n = 0;
    EXPECT_EQ(PW_WOULD_BLOCK, pw_recvfrom(b, buf, sizeof(buf), nullptr, &n));
    // Socket a was never bound; the system gives it a source port on this first send.
    ASSERT_EQ(0, pw_sendto(a, "datagram", 8, &addr, &n));
    ASSERT_TRUE(wait_for(b, POLLIN));
    sockaddr_in from{};
    ASSERT_EQ(0, pw_recvfrom(b, buf, sizeof(buf), &from, &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
    pw_close_socket(a);
    pw_close_socket(b);
}

TEST(PwSocket, HookRefusalClosesTheSocket) {
    pw_clear_overrides();
    ASSERT_EQ(0, pw_set_override(PW_SLOT_SOCKET_HOOK, reinterpret_cast<PW_OVERRIDE_FUNC>(&refusing_hook)));
    int32_t s = 5;
    // The hook's own code comes back unchanged, and the 5 in s is replaced by -1, so the caller
    // holds no descriptor it might use.
    EXPECT_EQ(77, pw_socket(AF_INET, SOCK_STREAM, 0, &s));
    EXPECT_EQ(-1, s);
    pw_clear_overrides();
    EXPECT_EQ(EAFNOSUPPORT, pw_socket(12345, SOCK_STREAM, 0, &s));
    EXPECT_EQ(-1, s);
}
