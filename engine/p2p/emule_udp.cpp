// The eMule module's UDP socket.
#include "engine/p2p/emule_udp.h"

#include <arpa/inet.h>

#include <cstdint>

#include "engine/p2p/emule_nat.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_server.h"
#include "engine/p2p/emule_setting.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

namespace {

// Keeps one datagram socket in g_udp and moves packets between it and the other parts of the
// module. Receiving is a chain: emule_udp_receive takes a pool buffer and starts one read,
// on_received dispatches the datagram by its first byte, gives the buffer back and starts the next
// read, so emule_udp_receive has to be called once after the open. Started operations complete in
// on_sent or on_received, and while a close is waiting, the completion that finds nothing pending
// closes the socket.
constexpr const char* kLog = "emule_udp";

struct UdpState {
    int32_t sock = -1;
    uint16_t port = 0;
    bool closing = false;
};

UdpState g_udp;

void close_now() {
    if (g_udp.sock >= 0) socket_close(g_udp.sock);
    g_udp.sock = -1;
    g_udp.port = 0;
    g_udp.closing = false;
}

// A completion with -2 and nothing pending any more ends a close.
bool finish_close(int32_t code, uint32_t pending) {
    // A cancellation counts even without the closing flag. With the flag any code does, since an
    // operation may still complete normally before the cancel reaches it. True tells on_received
    // not to start another read.
    if (code != MSG_CODE_CANCELLED && !g_udp.closing) return false;
    if (pending == 0) close_now();
    return true;
}

int32_t on_sent(int32_t code, uint32_t pending, char* buffer, uint32_t, void* user) {
    if (user != nullptr) pw_free(buffer);  // user: the owned flag
    finish_close(code, pending);
    return 0;
}

void dispatch(char* buffer, uint32_t bytes, const PW_SOCKADDR* from, bool* kept) {
    const uint32_t ip = from->ip;
    const uint16_t port = ntohs(from->port);
    switch (static_cast<uint8_t>(buffer[0])) {
        case 0xC5:
            emule_pipe_on_reask_answer(buffer + 1, bytes - 1, ip, port);
            break;
        // A result of 1 means that nat_on_udp took over the pool buffer, so on_received must not
        // free it.
        case 0xF1:
            *kept = nat_on_udp(buffer, bytes, ip, port) == 1;
            break;
        case 0xE3:
            emule_server_on_udp_answer(buffer + 1, bytes - 1, ip, port);
            break;
        default:
            break;
    }
}

int32_t on_received(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, PW_SOCKADDR* from, void*) {
    bool kept = false;
    if (code == 0 && bytes > 0 && from != nullptr && !g_udp.closing) dispatch(buffer, bytes, from, &kept);
    if (!kept) emule_pool_free(EMULE_POOL_UDP_BUFFER, buffer);
    if (finish_close(code, pending)) return 0;
    if (code != 0) LOG_DEBUG(kLog, "receive failed (%d)", code);
    emule_udp_receive();
    return 0;
}

}  // namespace

int32_t emule_udp_open(void) {
    if (g_udp.sock >= 0) return 0;
    int32_t rc = socket_create(&g_udp.sock, SOCKET_TYPE_DATAGRAM);
    if (rc != 0) {
        g_udp.sock = -1;
        return rc;
    }
    PW_SOCKADDR addr{AF_INET, htons(emule_setting_udp_port()), htonl(INADDR_ANY)};
    rc = socket_bind(g_udp.sock, &addr);
    if (rc != 0) {
        LOG_WARN(kLog, "bind failed (%d)", rc);
        close_now();
        return rc;
    }
    // The bind may have settled on another port, so the port is read back from addr and not taken
    // from the setting.
    g_udp.port = ntohs(addr.port);
    g_udp.closing = false;
    return 0;
}

int32_t emule_udp_close(void) {
    if (g_udp.sock < 0 || g_udp.closing) return 0;
    uint32_t pending = 0;
    socket_pending_count(g_udp.sock, DEVICE_TYPE_UDP, &pending);
    // With operations under way the last completion closes it (the engine's
    // stop delivers the cancellations before the socket layer goes).
    if (pending == 0) {
        close_now();
        return 0;
    }
    // The flag goes up before the cancel, so a completion that arrives during it already counts
    // towards the close and starts no new read.
    g_udp.closing = true;
    return socket_cancel(g_udp.sock, DEVICE_TYPE_UDP);
}

// An owned buffer is given up on every path: a refused or failed send frees it below, a started
// one in on_sent, which gets the pointer as its user argument. The caller must not touch it
// afterwards.
int32_t emule_udp_send(char* buffer, uint32_t length, uint32_t ip, uint16_t port, int32_t owned) {
    int32_t rc = ERR_INVALID_ARGUMENT;
    if (buffer != nullptr && length > 0 && g_udp.sock >= 0 && !g_udp.closing) {
        PW_SOCKADDR to{AF_INET, htons(port), ip};
        rc = socket_sendto(g_udp.sock, buffer, length, &to, on_sent, owned ? buffer : nullptr);
    }
    if (rc != 0 && owned && buffer != nullptr) pw_free(buffer);
    return rc;
}

int32_t emule_udp_send_to_host(char* buffer, uint32_t length, const char* host, uint16_t port, int32_t owned) {
    int32_t rc = ERR_INVALID_ARGUMENT;
    // The port is passed on as given, without the htons that emule_udp_send applies for its
    // PW_SOCKADDR.
    if (buffer != nullptr && length > 0 && host != nullptr && g_udp.sock >= 0 && !g_udp.closing)
        rc = socket_sendto_by_name(g_udp.sock, buffer, length, host, port, on_sent, owned ? buffer : nullptr);
    if (rc != 0 && owned && buffer != nullptr) pw_free(buffer);
    return rc;
}

int32_t emule_udp_receive(void) {
    if (g_udp.sock < 0 || g_udp.closing) return ERR_INVALID_ARGUMENT;
    void* buffer = nullptr;
    int32_t rc = emule_pool_alloc(EMULE_POOL_UDP_BUFFER, &buffer);
    if (rc != 0) return rc;
    rc = socket_recvfrom(g_udp.sock, static_cast<char*>(buffer), EMULE_UDP_BUFFER_SIZE, on_received, nullptr);
    if (rc != 0) {
        emule_pool_free(EMULE_POOL_UDP_BUFFER, buffer);
        LOG_WARN(kLog, "receive not started (%d)", rc);
    }
    return rc;
}

uint16_t emule_udp_get_port(void) { return g_udp.port; }
int32_t emule_udp_is_open(void) { return g_udp.sock >= 0 ? 1 : 0; }
