/*
 * Reads the rest of a BitTorrent handshake from a connection whose first bytes the caller has
 * already read, then offers the connection to a task. bt_incoming_on_stream keeps the peer's
 * address and those bytes in an INCOMING and starts one socket read; on_handshake ends it by
 * handing the socket over or by calling refuse, and the record is freed either way. g_reading
 * lists the records whose read is under way: it gives the limit on waiting handshakes, the reading
 * count and the set that bt_incoming_stop cancels. A nonzero return from bt_incoming_on_stream
 * leaves the socket open with its caller.
 */
#include "engine/p2p/bt_incoming.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/kernel/ptl.h"
#include "engine/p2p/bt_peer_wire.h"
#include "engine/p2p/bt_task.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "bt_incoming";

// One connection while its handshake is read.
struct INCOMING {
    int32_t sock;
    uint32_t ip;    // network order
    uint16_t port;  // host order
    char handshake[BT_HANDSHAKE_LEN];
};

BT_INCOMING_STATS g_stats{};
// The connections whose handshake is being read.
std::vector<INCOMING*> g_reading;

void refuse(INCOMING* in, int32_t code) {
    ++g_stats.refused;
    LOG_DEBUG(kLog, "incoming peer refused (%d)", code);
    socket_close(in->sock);
    pw_free(in);
}

int32_t on_handshake(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
    auto* in = static_cast<INCOMING*>(user);
    // The record leaves the list before either outcome, because both free it and bt_incoming_stop
    // must not meet a stale pointer.
    g_reading.erase(std::remove(g_reading.begin(), g_reading.end(), in), g_reading.end());
    if (code != 0 || bytes == 0) {
        refuse(in, code != 0 ? code : ERR_GENERIC);
        return 0;
    }
    const int32_t ret = bt_task_accept_peer(in->sock, in->ip, in->port, in->handshake);
    if (ret != 0) {
        refuse(in, ret);
        return 0;
    }
    ++g_stats.taken;
    pw_free(in);
    return 0;
}

}  // namespace

int32_t bt_incoming_on_stream(int32_t sock, const char* head, uint32_t length) {
    // A complete head is rejected too, since the read below must have at least one byte left to
    // ask for.
    if (sock < 0 || head == nullptr || length == 0 || length >= BT_HANDSHAKE_LEN) return ERR_INVALID_ARGUMENT;
    struct sockaddr_in peer {};
    if (pw_getpeername(sock, &peer) != 0 || peer.sin_family != AF_INET) return ERR_INVALID_ARGUMENT;
    // as many waiting as the listening socket lets wait for a first command
    if (g_reading.size() >= PTL_MAX_ACCEPTS) {
        ++g_stats.refused;
        return ERR_GENERIC;
    }
    void* mem = nullptr;
    if (pw_malloc(sizeof(INCOMING), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* in = static_cast<INCOMING*>(mem);
    std::memset(in, 0, sizeof *in);
    in->sock = sock;
    in->ip = peer.sin_addr.s_addr;
    in->port = ntohs(peer.sin_port);
    std::memcpy(in->handshake, head, length);
    g_reading.push_back(in);
    const int32_t ret = socket_recv(sock, in->handshake + length, BT_HANDSHAKE_LEN - length, on_handshake, in);
    if (ret != 0) {
        g_reading.erase(std::remove(g_reading.begin(), g_reading.end(), in), g_reading.end());
        pw_free(in);
        return ret;
    }
    return 0;
}

void bt_incoming_stop(void) {
    // each cancelled read comes back to on_handshake, which closes and frees
    const std::vector<INCOMING*> reading = g_reading;
    // Walking a copy keeps this loop valid even if a cancel runs on_handshake at once, which
    // erases from g_reading.
    for (INCOMING* in : reading) socket_cancel(in->sock, DEVICE_TYPE_TCP);
}

BT_INCOMING_STATS bt_incoming_stats(void) {
    BT_INCOMING_STATS s = g_stats;
    s.reading = static_cast<uint32_t>(g_reading.size());
    return s;
}
