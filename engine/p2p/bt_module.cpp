// BitTorrent module: start and stop, peer id checks.
#include "engine/p2p/bt_module.h"

#include <cstring>

#include "engine/kernel/ptl.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/bt_accelerate.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_incoming.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/p2p/bt_tracker.h"

// Starts the BitTorrent parts as a chain in which a step runs only while ret is still 0, so the
// first failure skips the rest, runs the whole stop sequence and is the code returned. Stopping
// goes through the modules in the reverse of their starting order. The peer id checks stand apart
// and compare a fixed prefix.
int32_t bt_module_init() {
    int32_t ret = bt_task_module_init();
    if (ret == 0) ret = bt_accelerate_module_init();
    if (ret == 0) ret = torrent_module_init();
    if (ret == 0) ret = res_query_set_bt_tracker_callback(bt_task_on_peer_found);
    if (ret == 0) ret = res_query_set_dht_callback(bt_task_on_peer_found);
    if (ret == 0) ret = bt_data_manager_module_init();
    if (ret == 0) ret = bt_pipe_module_init();
    // Peers that connect to the listening port reach the tasks.
    if (ret == 0) ret = ptl_set_bt_stream_handler(bt_incoming_on_stream);
    if (ret != 0) bt_module_uninit();
    return ret;
}

int32_t bt_module_uninit() {
    // Cleared first, so that no new incoming stream is handed over while the modules below go
    // down.
    ptl_set_bt_stream_handler(nullptr);
    bt_incoming_stop();
    bt_pipe_module_uninit();
    bt_data_manager_module_uninit();
    torrent_module_uninit();
    bt_accelerate_module_uninit();
    bt_task_module_uninit();
    return 0;
}

int32_t bt_peer_id_is_bc(const uint8_t peer_id[20]) {
    return peer_id != nullptr && (std::memcmp(peer_id, "-BC", 3) == 0 || std::memcmp(peer_id, "exbc", 4) == 0) ? 1 : 0;
}

int32_t bt_peer_id_is_ut(const uint8_t peer_id[20]) {
    return peer_id != nullptr && std::memcmp(peer_id, "-UT", 3) == 0 ? 1 : 0;
}
