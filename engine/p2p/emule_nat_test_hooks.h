// Hooks of the NAT-traversal stream for tests only (engine thread).
#pragma once

#include <cstdint>

#include "engine/p2p/emule_nat.h"

// Opens a created stream at once, as if the rendezvous had ended with the
// peer's punch: it joins the registry under peer_hash with this connection
// id and peer address (ip in network order, port in host order), with a
// fresh sender and receiver. 0, or the failure.
int32_t nat_test_open_stream(NAT_STREAM* stream, const uint8_t peer_hash[16], uint32_t conn_id, uint32_t ip,
                             uint16_t port);
// 1: the streams' 30 ms timers do nothing; nat_test_tick runs one tick.
void nat_test_hold_ticks(int32_t hold);
// One keep-alive and retransmission tick of the stream.
void nat_test_tick(NAT_STREAM* stream);
// 1 stops the streams' millisecond clock (send times, RTT samples and
// time-outs) at its reading; 0 lets it run again.
void nat_test_freeze_clock(int32_t freeze);
// Moves the stopped clock forward.
void nat_test_advance_clock(uint32_t ms);
