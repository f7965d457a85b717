/*
 * Checks the network-open state machine and the choice of a WAP proxy address, using real loopback
 * sockets. The tests share process-wide state: the callback record, the network state and type,
 * the cached proxy and the device facts, which the fixture resets around each test. The proxy
 * tests set the facts and the network type before they ask for the proxy, because the first answer
 * is cached.
 */
#include "engine/runtime/pw_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/socket_test_util.h"
#include "platform/device_facts.h"

namespace {

// result starts at -1, so the 0 expected later can only have been stored by the callback.
struct Call {
    int count = 0;
    uint32_t ap = 0;
    int32_t result = -1;
    uint32_t type = 0;
} g_call;

void on_open(uint32_t ap, int32_t result, uint32_t type) {
    ++g_call.count;
    g_call.ap = ap;
    g_call.result = result;
    g_call.type = type;
}

// A listening TCP socket on 127.0.0.1 with a port the system picks.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd, 4);
        // bind was given port 0, so the real port is known only once getsockname has overwritten
        // the address.
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

using socktest::closed_port;

// The result stays in network byte order, which is how pw_get_wap_proxy returns its address; the
// port it returns is in host order, like Listener::port.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class PwNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        pw_network_reset();
        pw_clear_wap_proxy();
        device_facts_reset();
        g_call = Call{};
    }
    void TearDown() override {
        pw_network_reset();
        pw_clear_wap_proxy();
        device_facts_reset();
    }
};

}  // namespace

TEST_F(PwNetwork, OpenRunsTheCallbackOnceFromOpening) {
    EXPECT_EQ(PW_NET_STATE_CLOSED, pw_network_get_state());
    EXPECT_EQ(0, pw_network_open());  // not opening: nothing happens
    EXPECT_EQ(0, g_call.count);
    ASSERT_EQ(0, pw_network_init(7, on_open));
    EXPECT_EQ(PW_NET_STATE_OPENING, pw_network_get_state());
    EXPECT_EQ(0, pw_network_is_open());
    pw_set_network_type(PW_NET_TYPE_WIFI);
    ASSERT_EQ(0, pw_network_open());
    EXPECT_EQ(1, g_call.count);
    EXPECT_EQ(7u, g_call.ap);
    EXPECT_EQ(0, g_call.result);
    EXPECT_EQ(PW_NET_TYPE_WIFI, g_call.type);
    EXPECT_EQ(PW_NET_STATE_OPEN, pw_network_get_state());
    EXPECT_EQ(1, pw_network_is_open());
    // The state is already open, so this call must not run the callback again.
    pw_network_open();
    EXPECT_EQ(1, g_call.count);
    // A second init keeps the state but stores the new access point id.
    pw_network_init(9, nullptr);
    EXPECT_EQ(PW_NET_STATE_OPEN, pw_network_get_state());
    pw_network_reset();
    EXPECT_EQ(PW_NET_STATE_CLOSED, pw_network_get_state());
    EXPECT_EQ(0u, pw_get_network_type());
    EXPECT_EQ(0, pw_network_is_open());
}

TEST_F(PwNetwork, WapProxyTakesTheProbeAddressWhenItAnswers) {
    Listener listener;
    device_facts_set_wap_proxy_probe("127.0.0.1");
    device_facts_set_wap_proxy_other("127.0.0.3");
    device_facts_set_wap_proxy_port(listener.port);
    pw_set_network_type(PW_NET_TYPE_CELLULAR | PW_NET_TYPE_WAP_PROXY);
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(0, pw_get_wap_proxy(&addr, &port));
    EXPECT_EQ(ip("127.0.0.1"), addr);
    EXPECT_EQ(listener.port, port);

    // Cached: a change of settings does not matter until the cache is cleared.
    device_facts_set_wap_proxy_probe("127.0.0.4");
    ASSERT_EQ(0, pw_get_wap_proxy(&addr, &port));
    EXPECT_EQ(ip("127.0.0.1"), addr);

    // A connection through the proxy reaches the listener.
    int32_t s = -1;
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_STREAM, 0, &s));
    int32_t rc = pw_connect_wap_proxy(s);
    EXPECT_TRUE(rc == 0 || rc == PW_WOULD_BLOCK) << rc;
    // The listener never calls accept: the kernel completes the handshake for its backlog, which
    // is enough to make the socket writable. A refused connection also ends the poll, so the
    // socket error is read next to tell the two apart.
    pollfd p{s, POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(0, pw_get_socket_error(s));
    pw_close_socket(s);
}

TEST_F(PwNetwork, WapProxyFallsBackWhenTheProbeFails) {
    device_facts_set_wap_proxy_probe("127.0.0.1");
    device_facts_set_wap_proxy_other("127.0.0.3");
    device_facts_set_wap_proxy_port(closed_port());
    pw_set_network_type(PW_NET_TYPE_CELLULAR | PW_NET_TYPE_WAP_PROXY);
    uint32_t addr = 0;
    uint16_t port = 0;
    // This test starts no listener on either address, so the 0 returned here does not show that
    // the proxy can be reached.
    ASSERT_EQ(0, pw_get_wap_proxy(&addr, &port));
    EXPECT_EQ(ip("127.0.0.3"), addr);
}

TEST_F(PwNetwork, WapOnlyNetworkTypeSkipsTheProbe) {
    Listener listener;
    device_facts_set_wap_proxy_probe("127.0.0.1");
    device_facts_set_wap_proxy_other("127.0.0.3");
    device_facts_set_wap_proxy_port(listener.port);
    pw_set_network_type(0x10004);
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(0, pw_get_wap_proxy(&addr, &port));
    EXPECT_EQ(ip("127.0.0.3"), addr);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_get_wap_proxy(nullptr, &port));
}
