// Test hooks of the tracker client: the announce text and the reading of a
// reply, without a pipe.
#pragma once

#include <cstdint>

#include "engine/p2p/bt_tracker.h"

// The announce GET of a request into out (out_size bytes, at least 1025);
// *len its length. 0, or -1 when the URL does not parse or the text would be
// longer than 1024 bytes.
int32_t bt_tracker_build_announce(const BT_TRACKER_REQ* req, char* out, uint32_t out_size, uint32_t* len);
// Reads one reply buffer for the request: its peers go to the peer handler
// and req->status becomes 1 (parsed) or 2 (failed).
void bt_tracker_parse_reply(BT_TRACKER_REQ* req, char* data, uint32_t data_len, uint32_t capacity);
// The current request, null when none; the number queued.
const BT_TRACKER_REQ* bt_tracker_current(void);
uint32_t bt_tracker_queued(void);
// 1 while the 1000 ms timer runs.
int32_t bt_tracker_timer_running(void);
// The time limit of an announce, in ticks (BT_TRACKER_MAX_TICKS by default).
void bt_tracker_set_max_ticks(uint32_t ticks);
