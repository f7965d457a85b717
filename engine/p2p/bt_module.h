// BitTorrent module, as the engine start and stop sequence calls it, and the
// BitTorrent tasks (bt_task.h) that the engine API and the kernel drive.
// Engine thread.
#pragma once

#include <cstdint>

#include "engine/p2p/bt_task.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/p2p/torrent.h"

// Pools, the torrent reader, the peer callbacks of trackers and the DHT, the
// data side. On a failure everything made so far is released again.
int32_t bt_module_init();
int32_t bt_module_uninit();

// 1 when the id begins "-BC" or "exbc".
int32_t bt_peer_id_is_bc(const uint8_t peer_id[20]);
// 1 when the id begins "-UT".
int32_t bt_peer_id_is_ut(const uint8_t peer_id[20]);
