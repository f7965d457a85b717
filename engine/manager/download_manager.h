// The download manager's life on its own thread: the start-up handler and
// its continuation, the one-second periodic timer, the settings handlers,
// the engine started on demand, the network state machine that opens and
// closes the network and restarts the engine, and the peer id.
//
// Everything runs on the task-manager thread, except ozr_get_system_path,
// dm_is_loading and dm_network_state, which any thread may read.
#pragma once

#include <cstdint>

#include "engine/manager/ozr_types.h"
#include "ozr_status.h"

constexpr uint32_t DM_PATH_MAX = 511;
constexpr int32_t DM_ERR_DISK_FULL = 28;             // no space and no reserve file to free
constexpr int32_t DM_ERR_RESTART_TOO_SOON = 102415;  // an engine restart within 1,000 ms
constexpr int32_t DM_ERR_PENDING = 102417;           // the start-up or open message is pending
constexpr int32_t DM_NET_CLOSED = 0;
constexpr int32_t DM_NET_OPENING = 1;
constexpr int32_t DM_NET_OPEN = 2;
constexpr int32_t DM_NET_REFUSED = 3;  // the opening was refused with 1727
constexpr int32_t DM_ERR_NETWORK_LOST = 1726;
constexpr int32_t DM_ERR_NETWORK_REFUSED = 1727;
static_assert(DM_ERR_RESTART_TOO_SOON == OZR_ERR_RESTART_TOO_SOON && DM_ERR_PENDING == OZR_ERR_PENDING);
static_assert(DM_ERR_NETWORK_LOST == OZ_ERR_NETWORK_CLOSED && DM_ERR_NETWORK_REFUSED == OZR_ERR_NETWORK_REFUSED);
constexpr const char* DM_RESERVE_FILE = "ozr_disk_cache_file.dat";
constexpr uint64_t DM_RESERVE_BYTES = 1048576;

// The data directory given to ozr_init ("" while none).
const char* ozr_get_system_path(void);

// ---- thread callbacks and the stop handler ----
// Init callback of the task-manager thread; arg: the data directory text.
int32_t dm_startup(void* arg);
// The stop handler (run synchronously by ozr_uninit).
int32_t dm_stop(void);
// Uninit callback of the task-manager thread.
int32_t dm_uninit(void* arg);

// ---- task list loading ----
int32_t dm_is_loading(void);
// Waits until the task list is loaded: 0, or OZR_ERR_BUSY after timeout_ms.
int32_t dm_wait_loaded(uint32_t timeout_ms);

// ---- network ----
int32_t ozr_is_network_ok(int32_t open_if_needed);
int32_t dm_network_state(void);
int32_t dm_open_network(int32_t iap_id);
int32_t dm_set_network_callback(OZR_NETWORK_NOTIFY_FN fn);
int32_t dm_set_net_type(uint32_t type);
// Closes the network: the engine's tasks and the engine stop, the platform
// network is reset; with pause_waiting every waiting task is paused.
int32_t dm_close_network(int32_t pause_waiting);

// ---- engine ----
// 1 when the engine the download manager started still runs (a dead engine
// thread is restarted first).
int32_t em_is_oz_running(void);
// Starts the engine when the network is open (else only remembers that it
// must start); 0 or the engine's error.
int32_t dm_start_engine(void);
// 1 when the engine runs, starting it on demand.
int32_t dm_engine_ready(void);

// ---- settings handlers ----
int32_t dm_set_download_path(const char* path);
int32_t dm_set_encoding_mode(int32_t mode);
int32_t dm_set_max_running(uint32_t n);
uint32_t dm_get_max_running(void);
int32_t dm_set_speed_limit(int32_t download_kb);
int32_t dm_set_auto_start(int32_t flag);
int32_t dm_set_ui_version(const char* version, int32_t product_id, int32_t partner_id);
int32_t dm_set_task_notify(OZR_TASK_NOTIFY_FN fn);
// Cloud-play buffer: seconds and KB (0 leaves a value); pushed to a running engine.
int32_t dm_set_vod_buffer(int32_t seconds, int32_t kb);
// The peer id (16 characters) into out (17 bytes); 1925 when none can be made.
int32_t dm_get_peer_id(char* out);
// The member business type of a product id (0 when it has none).
int32_t dm_business_type(int32_t product_id);
