// Incoming BitTorrent connections: the peer transport's listening socket
// hands over a connection that begins a BitTorrent handshake; its handshake
// is read whole (within the socket's receive time-out) and the started task
// of its info hash takes the peer (bt_task_accept_peer). A connection for
// an unknown torrent, a malformed handshake, or one that stops short is
// closed. Engine thread.
#pragma once

#include <cstdint>

// The peer transport's handler (ptl_set_bt_stream_handler): sock with the
// first length bytes already read (at most the handshake's). 0: taken.
int32_t bt_incoming_on_stream(int32_t sock, const char* head, uint32_t length);
// The module's stop: the handshakes still being read are cancelled; each
// connection is closed and its record freed when its cancellation comes
// back (the engine's stop drains them).
void bt_incoming_stop(void);

// Counters of the handshakes read (for tests): taken by a task, refused;
// and the number being read now.
struct BT_INCOMING_STATS {
    uint32_t taken;
    uint32_t refused;
    uint32_t reading;
};
BT_INCOMING_STATS bt_incoming_stats(void);
