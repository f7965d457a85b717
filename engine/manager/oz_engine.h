// Engine start and stop, the engine task table and the back ends of the
// engine API.
//
// Everything runs on the engine thread, except the three readers of the
// published tables (oz_read_task_status, oz_read_bt_file_info,
// oz_read_speed_info), which run in the API caller's thread under the
// tables' flag locks.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"
#include "engine/manager/oz_api.h"
#include "engine/runtime/asyn.h"

struct CONNECT_MANAGER;
struct ENGINE_HOST;

// ---- start and stop (the engine thread's init and uninit callbacks) ----
// arg: an OZ_START_PARAM or null. 0, or the first failure (every step done
// before it is undone).
// The engine's host table (kernel/engine_host.h): oz_engine_start installs
// it and oz_engine_stop clears it; a test that runs kernel or p2p pieces
// without the engine installs it the same way (engine_host_install).
const ENGINE_HOST* oz_engine_host(void);

int32_t oz_engine_start(void* arg);
// 4109 while tasks remain (nothing is uninitialised), -1 without the record.
int32_t oz_engine_stop(void* arg);
// After the engine thread has ended: every module forgets the sockets the
// socket layer dropped.
int32_t oz_reset_network_modules(void);
// 1 when the engine record exists.
int32_t oz_engine_exists(void);
// 1 on the engine thread (between its start and its stop).
int32_t oz_on_engine_thread(void);

// ---- services for other engine modules ----
// The pending creation or deletion completes: its caller gets its result.
int32_t oz_finish_pending_create_task(void);
int32_t oz_has_p2sp_task_with_url(const char* url);
int32_t oz_has_p2sp_task_with_cid(const uint8_t cid[20]);
int32_t oz_has_bt_task_with_info_hash(const uint8_t info_hash[20]);
int32_t oz_has_task_with_content_id(const uint8_t gcid[20]);
CONNECT_MANAGER* oz_get_task_by_content_id(const uint8_t gcid[20], int32_t* file_index);
// The task with this id, or null (4113 empty list, 4107 no such task).
int32_t oz_find_task(uint32_t task_id, DOWNLOAD_TASK** task);
int32_t oz_on_http_request_end(void);
int32_t oz_hold_other_downloads(DOWNLOAD_TASK* task, int32_t hold);

// The once-a-second status timer of the engine's tasks; also run at once
// when a task's data side has news. Nothing without the engine record.
int32_t oz_on_status_timer(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                           uint32_t msg_id);

// ---- readers (caller's thread) ----
int32_t oz_read_task_status(uint32_t task_id, OZ_TASK_STATUS* out);
int32_t oz_read_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out);
int32_t oz_read_speed_info(uint32_t task_id, OZ_OSTREL_SPEED_INFO* out);

// ---- back ends (engine thread; record: the operation's call record) ----
void oz_create_new_task_by_url_back_end(void* record);
void oz_create_continue_task_by_url_back_end(void* record);
void oz_create_new_task_by_cid_back_end(void* record);
void oz_create_continue_task_by_cid_back_end(void* record);
void oz_create_task_by_tcid_back_end(void* record);
void oz_create_bt_task_back_end(void* record);
void oz_create_emule_task_back_end(void* record);
void oz_start_task_back_end(void* record);
void oz_stop_task_back_end(void* record);
void oz_delete_task_back_end(void* record);
void oz_get_all_task_ids_back_end(void* record);
void oz_vod_set_no_disk_back_end(void* record);
void oz_vod_set_checked_read_back_end(void* record);
void oz_get_task_file_name_back_end(void* record);
void oz_get_task_tcid_back_end(void* record);
void oz_add_task_resource_back_end(void* record);
void oz_set_default_encoding_mode_back_end(void* record);
void oz_set_max_tasks_back_end(void* record);
void oz_set_limit_speed_back_end(void* record);
void oz_set_max_task_connection_back_end(void* record);
void oz_set_system_path_back_end(void* record);
void oz_get_task_ostrel_speed_info_back_end(void* record);
void oz_query_file_info_back_end(void* record);
void oz_set_ui_version_back_end(void* record);
void oz_set_version_changed_back_end(void* record);
void oz_report_user_action_back_end(void* record);
// The barrier of oz_stop_all_tasks: only checks that the engine record exists.
void oz_barrier_back_end(void* record);
void oz_http_cancel_all_back_end(void* record);
void oz_http_request_back_end(void* record);
void oz_http_cancel_back_end(void* record);
void oz_start_lan_server_scan_back_end(void* record);
void oz_stop_lan_server_scan_back_end(void* record);
// Cloud play (OZ_VOD_CALL).
void oz_vod_read_file_back_end(void* record);
void oz_vod_stop_task_back_end(void* record);
void oz_set_vod_buffer_time_back_end(void* record);
void oz_set_vod_buffer_size_back_end(void* record);
void oz_vod_get_buffer_percent_back_end(void* record);
void oz_vod_get_download_position_back_end(void* record);
void oz_vod_get_bit_rate_back_end(void* record);
void oz_vod_set_report_info_back_end(void* record);
void oz_vod_get_origin_host_back_end(void* record);
void oz_vod_get_origin_stat_back_end(void* record);

// The answer of a file-information query (the source hub's or the eMule
// hub's): the caller's callback gets it and the query record is freed.
int32_t oz_on_file_info_query_result(void* query, int32_t status, int32_t not_found, uint64_t size, const uint8_t* cid,
                                     const uint8_t* gcid, uint32_t figure_a, uint32_t reserved1, uint32_t reserved2,
                                     uint32_t reserved3, uint32_t reserved4, const char* extension, uint32_t figure_b);

// The text of a file-information query made ready for its hub: a
// "kelvash://" link decoded, an ed2k link's escaped bars restored. out: 1024
// bytes; *kind: OZ_QUERY_BY_URL or OZ_QUERY_BY_ED2K. 1624 for a magnet link,
// a link of the maker's public download network, an undecodable or too long
// text; else the URL parser's error.
constexpr uint32_t OZ_QUERY_BY_URL = 0;
constexpr uint32_t OZ_QUERY_BY_ED2K = 1;
int32_t oz_prepare_query_text(const char* text, char* out, uint32_t out_size, uint32_t* kind);
