// The engine's view of its kernel tasks: what the task table and the back
// ends do with a task, chosen by its kind (P2SP, BitTorrent, eMule), and the
// engine-wide modules the start and the status timer drive. Engine thread.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"
#include "engine/manager/oz_api.h"

struct CONNECT_MANAGER;

constexpr uint32_t OZ_TASK_KIND_P2SP = 0;
constexpr uint32_t OZ_TASK_KIND_BT = 1;
constexpr uint32_t OZ_TASK_KIND_EMULE = 2;

// ---- engine-wide modules ----
// The protocol modules in start order; on a failure those done are undone. 0 or the failure.
int32_t oz_engine_protocol_modules_init(void);
// In the stop order (the BitTorrent module before the eMule module).
int32_t oz_engine_protocol_modules_uninit(void);
int32_t oz_engine_vod_modules_init(void);
int32_t oz_engine_vod_modules_uninit(void);
int32_t oz_engine_forget_sockets(void);
// The resource queries' retries and time-outs (every status-timer tick).
int32_t oz_engine_query_timer_tick(void);
int32_t oz_engine_http_cancel_all(void);
// The file-information query's hub requests; query: the engine's query record.
int32_t oz_engine_query_by_url(void* query, const char* url, const char* referrer);
int32_t oz_engine_query_by_cid(void* query, const uint8_t cid[20], uint64_t file_size);
int32_t oz_engine_query_ed2k(void* query, const char* link);

// ---- task head ----
uint32_t oz_task_type(const DOWNLOAD_TASK* task);
uint32_t oz_task_status(const DOWNLOAD_TASK* task);
uint32_t oz_task_id(const DOWNLOAD_TASK* task);
void oz_task_set_id(DOWNLOAD_TASK* task, uint32_t id);
// The published status record of the task.
void oz_task_read_status(const DOWNLOAD_TASK* task, OZ_TASK_STATUS* out);

// ---- creation (record: the API call record; *task may be handed out with
// an error when the task's release completes later) ----
int32_t oz_task_create_new_by_url(void* record, DOWNLOAD_TASK** task);
int32_t oz_task_create_continue_by_url(void* record, DOWNLOAD_TASK** task);
int32_t oz_task_create_new_by_cid(void* record, DOWNLOAD_TASK** task);
int32_t oz_task_create_continue_by_cid(void* record, DOWNLOAD_TASK** task);
int32_t oz_task_create_by_tcid(void* record, DOWNLOAD_TASK** task);
// *deferred: the creator's failure completes after an asynchronous release.
int32_t oz_task_create_bt(void* record, DOWNLOAD_TASK** task, bool* deferred);
int32_t oz_task_create_emule(void* record, DOWNLOAD_TASK** task);
// A created task that could not join the list is released by its kind.
void oz_task_discard(DOWNLOAD_TASK* task);

// ---- by kind (4096 for another kind) ----
int32_t oz_task_start(DOWNLOAD_TASK* task);
int32_t oz_task_stop(DOWNLOAD_TASK* task);
// Cloud play lets the task go (before its stop).
void oz_task_vod_stop(DOWNLOAD_TASK* task);
// The kind's release; 4120 when it completes asynchronously.
int32_t oz_task_release(DOWNLOAD_TASK* task);
// Once a second while running or finishing: the status update, then the data side's timer.
int32_t oz_task_update(DOWNLOAD_TASK* task);
int32_t oz_task_on_timer(DOWNLOAD_TASK* task);
int32_t oz_task_get_ostrel_speed_info(DOWNLOAD_TASK* task, int32_t file_index, OZ_OSTREL_SPEED_INFO* out);
int32_t oz_task_register_bt_sub_files(DOWNLOAD_TASK* task, uint32_t slot);
int32_t oz_task_get_file_name(DOWNLOAD_TASK* task, char* buffer, uint32_t* length);
int32_t oz_task_get_cid(DOWNLOAD_TASK* task, uint8_t* cid);
int32_t oz_task_add_res_info(DOWNLOAD_TASK* task, const void* resource);
int32_t oz_task_p2sp_url_equals(DOWNLOAD_TASK* task, const char* url);
int32_t oz_task_p2sp_cid_equals(DOWNLOAD_TASK* task, const uint8_t cid[20]);
int32_t oz_task_bt_same_info_hash(DOWNLOAD_TASK* task, const uint8_t info_hash[20]);
int32_t oz_task_has_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20]);
CONNECT_MANAGER* oz_task_find_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20], int32_t* file_index);
// A P2SP task that knew its content when it was created (not continued by
// URL, nor continued by cid without a content id).
bool oz_task_p2sp_content_known(DOWNLOAD_TASK* task);
int32_t oz_task_p2sp_set_vod(DOWNLOAD_TASK* task, uint32_t no_disk);
// Pauses (hold 1) or resumes (hold 0) a running P2SP task for cloud play; 0,
// or the failure that ends the walk.
int32_t oz_task_hold(DOWNLOAD_TASK* task, int32_t hold);
