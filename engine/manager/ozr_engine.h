// The download manager's wrappers of the engine API: ozr_engine_ + the
// operation's name without oz_, each forwarding to the operation.
//
// The operations that need a live engine (task creation, links and service
// calls) start it first through the download manager when it does not run
// and answer the start's error; the others forward at once. They run on the
// task-manager thread.
#pragma once

#include <cstdint>

#include "engine/manager/oz_api.h"

// Forward declarations are enough, because the functions below take these types only by pointer; a
// caller that fills one in needs its full definition from elsewhere.
struct OZ_HTTP_REQUEST;
struct LAN_SCAN_REQUEST;

// param: an OZ_START_PARAM or null.
int32_t ozr_engine_init(const void* param);
// Does not start the engine; a later guarded call, such as a task creation, will start it again if
// it is found stopped.
int32_t ozr_engine_uninit(void);
const char* ozr_engine_get_version(void);
int32_t ozr_engine_system_path_hook(void);
// Each string is paired with its own length, in the order url, referrer, cookie, directory, file
// name. Read *task_id only after a 0 result, as a failed start returns before it is written.
int32_t ozr_engine_create_new_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                          uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                          const char* directory, uint32_t directory_len, const char* file_name,
                                          uint32_t file_name_len, uint32_t* task_id);
// Same parameters and start rule as the new-task call.
int32_t ozr_engine_create_continue_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                               uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                               const char* directory, uint32_t directory_len, const char* file_name,
                                               uint32_t file_name_len, uint32_t* task_id);
// file_size comes right after cid here, while the continue call by cid has no size at all.
int32_t ozr_engine_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name,
                                          uint32_t file_name_len, const char* directory, uint32_t directory_len,
                                          uint32_t* task_id);
int32_t ozr_engine_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_len,
                                               const char* directory, uint32_t directory_len, uint32_t* task_id);
// The two hashes are both plain byte pointers, so the compiler does not catch them being swapped.
int32_t ozr_engine_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid,
                                       const char* file_name, uint32_t file_name_len, const char* directory,
                                       uint32_t directory_len, uint32_t* task_id);
// selected points to selected_count entries; the wrapper passes both on without looking at them.
int32_t ozr_engine_create_bt_task(const char* torrent_path, uint32_t path_len, const char* directory,
                                  uint32_t directory_len, const uint32_t* selected, uint32_t selected_count,
                                  uint32_t encoding_mode, uint32_t* task_id);
int32_t ozr_engine_create_emule_task(const char* link, uint32_t link_len, const char* directory, uint32_t directory_len,
                                     const char* file_name, uint32_t file_name_len, uint32_t* task_id);
// May start the engine, so a start error can come back for a well-formed link.
int32_t ozr_engine_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* out);
// Starts the engine when needed, and takes an unsigned length, unlike the public
// ozr_report_user_action with its signed, checked one.
int32_t ozr_engine_report_user_action(int32_t source, int32_t kind, const void* data, uint32_t length);
// Leaves *handle untouched when the engine cannot be started.
int32_t ozr_engine_query_file_info(const OZ_FILE_INFO_QUERY* param, void** handle);
int32_t ozr_engine_vod_set_no_disk(uint32_t task_id);
int32_t ozr_engine_vod_set_checked_read(uint32_t task_id);
// Starting, stopping and deleting a task do not bring up a stopped engine; only the creating calls
// do that among the task operations.
int32_t ozr_engine_start_task(uint32_t task_id);
int32_t ozr_engine_stop_task(uint32_t task_id);
int32_t ozr_engine_delete_task(uint32_t task_id);
int32_t ozr_engine_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out);
int32_t ozr_engine_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
int32_t ozr_engine_get_task_tcid(uint32_t task_id, uint8_t* cid);
// file_index is signed here but unsigned in the bit-rate query, so take care when passing one
// variable to both.
int32_t ozr_engine_get_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out);
int32_t ozr_engine_remove_task_files(const char* directory, const char* file_name);
int32_t ozr_engine_set_default_encoding_mode(uint32_t mode);
// A count above OZ_MAX_TASKS is sent on as 0, not lowered to the maximum.
int32_t ozr_engine_set_max_tasks(uint32_t n);
int32_t ozr_engine_set_limit_speed(int32_t download_kbps, int32_t upload_kbps);
// Values up to 2000 are passed on as given; anything larger is sent as 0.
int32_t ozr_engine_set_max_task_connection(uint32_t n);
int32_t ozr_engine_set_vod_buffer_time(uint32_t seconds);
int32_t ozr_engine_set_vod_buffer_size(uint32_t bytes);
// The length comes before the buffer, and both it and the offset are 64-bit.
int32_t ozr_engine_vod_read_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms);
int32_t ozr_engine_vod_get_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t ozr_engine_vod_get_download_position(uint32_t task_id, uint64_t* position);
int32_t ozr_engine_vod_get_bit_rate(uint32_t task_id, uint32_t file_index, uint32_t* bit_rate);
// Both HTTP calls start the engine when needed and write *request_id only if that start succeeds;
// the id is what the cancel call takes.
int32_t ozr_engine_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id);
int32_t ozr_engine_http_post(const OZ_HTTP_REQUEST* request, uint32_t* request_id);
int32_t ozr_engine_http_cancel(uint32_t request_id);
// Starts the engine when needed, while its counterpart below never does.
int32_t ozr_engine_start_lan_server_scan(const LAN_SCAN_REQUEST* request);
// 0 when the engine does not run.
int32_t ozr_engine_stop_lan_server_scan(void);
