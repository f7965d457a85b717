// The eMule module's UDP socket on 127.0.0.1: binding (and moving on when
// the port is taken), sending, and closing with a receive pending.
#include "engine/p2p/emule_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/p2p/dk_test_util.h"
#include "engine/p2p/emule_pool.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;

// 1 when 0.0.0.0:port can be bound with a plain socket now.
bool port_free(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

class EmuleUdp : public enginetest::EngineTest {
  protected:
    EmuleUdp() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) {
            emule_udp_close();
            emule_pools_destroy();
            return socket_module_uninit();
        };
    }
    void before_start() override { ASSERT_EQ(0, settings_init()); }
    void after_stop() override { settings_uninit(); }
    void run(const std::function<void()>& fn) { enginetest::on_engine(fn, 20s); }
};

TEST_F(EmuleUdp, BindsTheSettingOrMovesOnWhenItIsTaken) {
    const uint16_t wanted = dktest::free_udp_port();
    // Hold the wanted port on all addresses.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    settings_set_int("emule.udp_socket_port", wanted);
    int32_t rc = -100;
    uint16_t bound = 0;
    run([&] {
        ASSERT_EQ(0, emule_pools_create());
        rc = emule_udp_open();
        bound = emule_udp_get_port();
    });
    ASSERT_EQ(0, rc);
    EXPECT_NE(wanted, bound);
    EXPECT_NE(0, bound);
    EXPECT_FALSE(port_free(bound));  // ours now
    run([&] { emule_udp_close(); });
    EXPECT_EQ(0, emule_udp_is_open());
    EXPECT_TRUE(port_free(bound));
    ::close(holder);

    // The port itself when it is free.
    run([&] {
        rc = emule_udp_open();
        bound = emule_udp_get_port();
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(wanted, bound);
    run([&] { emule_udp_close(); });
}

TEST_F(EmuleUdp, SendsAndClosesWithAReceivePending) {
    settings_set_int("emule.udp_socket_port", dktest::free_udp_port());
    dktest::UdpPeer peer;
    int32_t rc = -100;
    run([&] {
        ASSERT_EQ(0, emule_pools_create());
        rc = emule_udp_open();
        if (rc == 0) rc = emule_udp_receive();
    });
    ASSERT_EQ(0, rc);
    run([&] {
        void* mem = nullptr;
        ASSERT_EQ(0, pw_malloc(5, &mem));
        std::memcpy(mem, "\xE3hello", 5);
        rc = emule_udp_send(static_cast<char*>(mem), 5, dktest::loopback_ip(), peer.port(), 1);
    });
    ASSERT_EQ(0, rc);
    std::string got;
    uint16_t from = 0;
    ASSERT_TRUE(peer.recv(&got, &from));
    EXPECT_EQ(std::string("\xE3hell", 5), got);
    // Datagrams of every kind are taken and dropped without harm.
    for (const char* d : {"\xC5\x91\x01\x00", "\xF1\x00", "\xE3\x9B", "\x00", "\xC5"})
        peer.send(from, std::string(d, std::strlen(d) == 0 ? 1 : std::strlen(d)));
    std::this_thread::sleep_for(100ms);
    run([&] { emule_udp_close(); });
    // The cancelled receive comes back, then the socket is closed.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        run([&] { closed = emule_udp_is_open() == 0; });
        if (!closed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed);
    // Sends on a closed socket fail and free an owned buffer.
    run([&] {
        void* mem = nullptr;
        ASSERT_EQ(0, pw_malloc(4, &mem));
        EXPECT_NE(0, emule_udp_send(static_cast<char*>(mem), 4, dktest::loopback_ip(), peer.port(), 1));
    });
}

}  // namespace
