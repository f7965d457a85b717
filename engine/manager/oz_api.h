// Engine API: the oz_ operations through which other threads drive the
// download engine, and the poster that runs their back ends on the engine
// thread (synchronous: posted and waited for; asynchronous: posted).
//
// Every operation may be called from any thread. A synchronous operation
// called on the engine thread itself is refused at once
// (OZ_ERR_CALL_ON_ENGINE_THREAD) instead of waiting for itself; one called
// before the engine starts or after it stopped answers -1 at once.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"
#include "engine/kernel/engine_call.h"
#include "engine/p2p/bt_module.h"
#include "engine/runtime/pw_thread.h"
#include "ozr_api.h"  // OZR_ED2K_LINK_INFO

// ---- records handed through the API ----

// The status of one engine task, as published once a second.
struct OZ_TASK_STATUS {
    uint32_t task_id;
    uint32_t speed;
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t other_speed;
    uint32_t progress;
    uint32_t server_pipes;  // CDN pipes included
    uint32_t server_pipes_connecting;
    uint32_t peer_pipes;
    uint32_t peer_pipes_connecting;
    uint64_t file_size;
    uint32_t status;  // 0 idle, 1 running, 2 finishing, 3 success, 4 failed, 5 stopped
    uint32_t failure_code;
    uint32_t start_time;
    uint32_t status_time;
    uint32_t flags;
    uint64_t received_size;
    uint64_t written_size;
};

// Optional start parameter of oz_init: the proxy settings.
struct OZ_START_PARAM {
    char proxy_host[128];
    char proxy_user[64];
    char proxy_password[64];
    uint32_t proxy_port;
    uint32_t proxy_type;
};

// OZ_FILE_INFO_RESULT, OZ_FILE_INFO_CALLBACK and OZ_FILE_INFO_QUERY are public (ozr_api.h).

// ---- call records (built on the caller's stack, zeroed first) ----
// The head, the buffer sizes and the BitTorrent and eMule creation records are
// in kernel/engine_call.h.

// oz_create_new_task_by_url, oz_create_continue_task_by_url.
struct OZ_CREATE_URL_CALL {
    OZ_CALL_HEAD head;
    char url[OZ_URL_BUF];  // as given, escapes kept (no control characters)
    uint32_t url_len;
    char referrer[OZ_URL_BUF];
    uint32_t referrer_len;
    const char* cookie;
    uint32_t cookie_len;
    const char* directory;
    uint32_t directory_len;
    const char* file_name;
    uint32_t file_name_len;
    uint32_t* task_id;
};

// oz_create_new_task_by_cid, oz_create_continue_task_by_cid, oz_create_task_by_tcid.
struct OZ_CREATE_CID_CALL {
    OZ_CALL_HEAD head;
    const uint8_t* cid;
    uint64_t file_size;
    const uint8_t* gcid;  // oz_create_task_by_tcid only
    const char* file_name;
    uint32_t file_name_len;
    const char* directory;
    uint32_t directory_len;
    uint32_t* task_id;
};

// Operations naming one task and nothing else.
struct OZ_TASK_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
};

struct OZ_TASK_IDS_CALL {
    OZ_CALL_HEAD head;
    uint32_t* count;  // in: capacity; out: number of tasks
    uint32_t* ids;
};

struct OZ_FILE_NAME_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    char* buffer;
    uint32_t* length;
};

struct OZ_TCID_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    uint8_t* cid;
};

struct OZ_ADD_RES_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    const void* resource;  // download_task_add_res_info's record
};

// Operations with one or two numbers.
struct OZ_VALUE_CALL {
    OZ_CALL_HEAD head;
    int32_t value;
    int32_t value2;
};

struct OZ_TEXT_CALL {
    OZ_CALL_HEAD head;
    const char* text;
    int32_t value;
    int32_t value2;
};

struct OZ_USER_ACTION_CALL {
    OZ_CALL_HEAD head;
    int32_t source;
    int32_t kind;
    const void* data;
    uint32_t length;
};

struct OZ_OSTREL_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    int32_t file_index;
    OZ_OSTREL_SPEED_INFO* out;
};

struct OZ_QUERY_FILE_INFO_CALL {
    OZ_CALL_HEAD head;
    const OZ_FILE_INFO_QUERY* param;
    void** handle;
};

// The play operations (oz_vod_...): one record for all, each uses its fields.
struct OZ_VOD_CALL {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    uint32_t file_index;
    uint64_t offset;
    uint64_t length;
    char* buffer;
    uint32_t timeout_ms;
    uint32_t flag;
    int32_t percent;       // out
    uint64_t position;     // out
    uint32_t bit_rate;     // out
    const uint32_t* stat;  // the player's statistics record
};

struct LAN_SCAN_REQUEST;
struct OZ_HTTP_REQUEST;
struct OZ_HTTP_REPLY_HEADER;

struct OZ_HTTP_CALL {
    OZ_CALL_HEAD head;
    const OZ_HTTP_REQUEST* request;
    uint32_t* request_id;
    uint32_t post;  // 1: oz_http_post
};

struct OZ_LAN_SCAN_CALL {
    OZ_CALL_HEAD head;
    const LAN_SCAN_REQUEST* request;
};

// ---- the poster ----
// Runs back_end(record) on the engine thread and waits until it posts the
// record's semaphore; returns *result. -1 when the engine does not run (also
// for a caller still waiting when the engine stops); OZ_ERR_CALL_ON_ENGINE_THREAD
// on the engine thread.
int32_t oz_sync_call(OZ_BACK_END back_end, void* record, OZ_CALL_HEAD* head, int32_t* result);
// Queues back_end on a copy of the record's size bytes (the arguments travel
// with the posted call); the back end's result is not reported. 0 once queued.
int32_t oz_async_call(OZ_BACK_END back_end, const void* record, uint32_t size);

// The engine API semaphore, made and destroyed by the engine's start and stop
// (engine thread). Its destruction first answers a call whose back end has
// not run, and waits until that caller has left its wait.
int32_t oz_api_sem_create(void);
int32_t oz_api_sem_destroy(void);
// After the engine thread has ended: answers (-1) a call whose back end never ran.
int32_t oz_api_answer_stranded_call(void);

// ---- life ----
int32_t oz_init(const OZ_START_PARAM* param);
int32_t oz_uninit(void);
int32_t oz_is_running(void);
int32_t oz_get_run_status(void);
const char* oz_get_version(void);
// Called on the engine thread, right after the published status table shows
// a task that ran as ended (succeeded or failed), so that its owner need not
// wait for its next poll. Null removes it. The hook must not block.
typedef void (*OZ_TASK_END_HOOK)(void);
void oz_set_task_end_hook(OZ_TASK_END_HOOK hook);

// ---- tasks ----
int32_t oz_get_all_task_ids(uint32_t* count, uint32_t* ids);
int32_t oz_create_new_task_by_url(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                                  const char* cookie, uint32_t cookie_len, const char* directory,
                                  uint32_t directory_len, const char* file_name, uint32_t file_name_len,
                                  uint32_t* task_id);
int32_t oz_create_continue_task_by_url(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                                       const char* cookie, uint32_t cookie_len, const char* directory,
                                       uint32_t directory_len, const char* file_name, uint32_t file_name_len,
                                       uint32_t* task_id);
int32_t oz_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name, uint32_t file_name_len,
                                  const char* directory, uint32_t directory_len, uint32_t* task_id);
int32_t oz_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_len,
                                       const char* directory, uint32_t directory_len, uint32_t* task_id);
int32_t oz_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid, const char* file_name,
                               uint32_t file_name_len, const char* directory, uint32_t directory_len,
                               uint32_t* task_id);
int32_t oz_create_bt_task(const char* torrent_path, uint32_t path_len, const char* directory, uint32_t directory_len,
                          const uint32_t* selected, uint32_t selected_count, uint32_t encoding_mode, uint32_t* task_id);
int32_t oz_create_emule_task(const char* link, uint32_t link_len, const char* directory, uint32_t directory_len,
                             const char* file_name, uint32_t file_name_len, uint32_t* task_id);
int32_t oz_start_task(uint32_t task_id);
int32_t oz_stop_task(uint32_t task_id);
int32_t oz_delete_task(uint32_t task_id);
int32_t oz_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out);
int32_t oz_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
int32_t oz_get_task_tcid(uint32_t task_id, uint8_t* cid);
int32_t oz_get_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out);
int32_t oz_add_task_resource(uint32_t task_id, const void* resource);
int32_t oz_get_task_ostrel_speed_info(uint32_t task_id, int32_t file_index, OZ_OSTREL_SPEED_INFO* out);
int32_t oz_vod_set_no_disk(uint32_t task_id);
int32_t oz_vod_set_checked_read(uint32_t task_id);

// ---- settings ----
int32_t oz_set_default_encoding_mode(uint32_t mode);
int32_t oz_set_max_tasks(int32_t n);
int32_t oz_set_limit_speed(int32_t download_kbps, int32_t upload_kbps);
int32_t oz_set_max_task_connection(int32_t n);
int32_t oz_set_system_path(const char* path);
int32_t oz_system_path_hook(void);

// ---- reporter ----
int32_t oz_set_ui_version(const char* version, int32_t product_id, int32_t partner_id);
int32_t oz_set_version_changed(int32_t changed);
int32_t oz_report_user_action(int32_t source, int32_t kind, const void* data, uint32_t length);

// ---- files and links ----
int32_t oz_query_file_info(const OZ_FILE_INFO_QUERY* param, void** handle);
int32_t oz_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* out);
// Deletes directory/name, or when that fails the same path with ".vx" and
// ".vx.cfg" appended, on a detached thread. 0 once the thread exists.
int32_t oz_remove_task_files(const char* directory, const char* file_name);
// The removal of one path (and its ".vx" / ".vx.cfg" companions) on a new
// detached thread.
int32_t oz_remove_files_async(const char* path);

// ---- cloud play ----
// Reads length bytes at offset of the task's file into buffer; the back end
// may keep the caller until data arrive or the time-out (at most 50 ms).
int32_t oz_vod_read_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms);
int32_t oz_vod_stop_task(uint32_t task_id, uint32_t flag);
int32_t oz_set_vod_buffer_time(uint32_t seconds);
int32_t oz_set_vod_buffer_size(uint32_t bytes);
int32_t oz_vod_get_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t oz_vod_get_download_position(uint32_t task_id, uint64_t* position);
int32_t oz_vod_get_bit_rate(uint32_t task_id, uint32_t file_index, uint32_t* bit_rate);
int32_t oz_vod_set_report_info(uint32_t task_id, const uint32_t* record);
int32_t oz_vod_get_origin_host(uint32_t task_id, char* buffer);
int32_t oz_vod_get_origin_stat(uint32_t task_id, char* buffer);

// ---- engine HTTP client ----
int32_t oz_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id);
int32_t oz_http_post(const OZ_HTTP_REQUEST* request, uint32_t* request_id);
int32_t oz_http_cancel(uint32_t request_id);
// Kind 0: the status code, 1 to 3: the reply's first, second and third header
// texts, 4: the body length; null for another kind or an empty text. The
// numbers are written into a buffer that the next call overwrites.
const char* oz_http_get_response_field(const OZ_HTTP_REPLY_HEADER* response, uint32_t kind);

// ---- LAN server scan ----
int32_t oz_start_lan_server_scan(const LAN_SCAN_REQUEST* request);
int32_t oz_stop_lan_server_scan(void);

// Stops and deletes every task, then waits for the engine thread's queue and
// cancels its HTTP requests (the start of oz_uninit).
int32_t oz_stop_all_tasks(void);
