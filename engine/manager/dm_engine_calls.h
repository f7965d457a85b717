// The engine operations the download manager calls, by their names: the
// engine API's download-manager wrappers (ozr_engine_...) and the few plain
// oz_ reads. Their definitions are the engine API's; this header only names
// what the scheduler, the start-up and the handlers use of it.
#pragma once

#include <cstdint>

// The status of one engine task as the engine publishes it once a second.
struct OZ_TASK_STATUS {
    uint32_t task_id;
    uint32_t speed;
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t other_speed;
    uint32_t progress;
    uint32_t server_pipes;
    uint32_t server_connecting;
    uint32_t peer_pipes;
    uint32_t peer_connecting;
    uint64_t file_size;
    uint32_t status;  // 0 idle, 1 running, 2 finishing, 3 success, 4 failed, 5 stopped
    uint32_t failure_code;
    uint32_t start_time;
    uint32_t status_time;
    uint32_t flags;
    uint64_t received;
    uint64_t written;
};

// ---- engine life ----
int32_t ozr_engine_init(const void* start_param);
int32_t ozr_engine_uninit(void);
int32_t ozr_engine_system_path_hook(void);
int32_t oz_is_running(void);
int32_t oz_get_run_status(void);
int32_t oz_set_system_path(const char* path);
int32_t oz_set_ui_version(const char* version, int32_t product_id, int32_t partner_id);
int32_t oz_set_version_changed(int32_t flag);

// ---- task creation ----
int32_t ozr_engine_create_new_task_by_url(const char* url, uint32_t url_length, const char* referrer,
                                          uint32_t referrer_length, const char* cookie, uint32_t cookie_length,
                                          const char* directory, uint32_t directory_length, const char* file_name,
                                          uint32_t file_name_length, uint32_t* task_id);
int32_t ozr_engine_create_continue_task_by_url(const char* url, uint32_t url_length, const char* referrer,
                                               uint32_t referrer_length, const char* cookie, uint32_t cookie_length,
                                               const char* directory, uint32_t directory_length, const char* file_name,
                                               uint32_t file_name_length, uint32_t* task_id);
int32_t ozr_engine_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name,
                                          uint32_t file_name_length, const char* directory, uint32_t directory_length,
                                          uint32_t* task_id);
int32_t ozr_engine_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_length,
                                               const char* directory, uint32_t directory_length, uint32_t* task_id);
int32_t ozr_engine_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid,
                                       const char* file_name, uint32_t file_name_length, const char* directory,
                                       uint32_t directory_length, uint32_t* task_id);
int32_t ozr_engine_create_bt_task(const char* torrent_path, uint32_t path_length, const char* directory,
                                  uint32_t directory_length, const uint32_t* indexes, uint32_t index_count,
                                  uint32_t encoding_mode, uint32_t* task_id);
int32_t ozr_engine_create_emule_task(const char* link, uint32_t link_length, const char* directory,
                                     uint32_t directory_length, const char* file_name, uint32_t file_name_length,
                                     uint32_t* task_id);

// ---- task operations ----
int32_t ozr_engine_start_task(uint32_t task_id);
int32_t ozr_engine_stop_task(uint32_t task_id);
int32_t ozr_engine_delete_task(uint32_t task_id);
int32_t ozr_engine_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out);
int32_t ozr_engine_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
int32_t ozr_engine_get_task_tcid(uint32_t task_id, uint8_t* cid);
int32_t ozr_engine_vod_set_no_disk(uint32_t task_id);

// ---- settings ----
int32_t ozr_engine_set_default_encoding_mode(uint32_t mode);
int32_t ozr_engine_set_max_tasks(uint32_t n);
int32_t ozr_engine_set_limit_speed(int32_t download_kb, int32_t upload_kb);
int32_t ozr_engine_set_max_task_connection(uint32_t n);
int32_t ozr_engine_set_vod_buffer_time(uint32_t seconds);
int32_t ozr_engine_set_vod_buffer_size(uint32_t bytes);

// ---- HTTP (the engine HTTP client's request and event records) ----
struct OZ_HTTP_REPLY_HEADER {
    uint32_t status;
    char last_modified[64];
    char cookie[1024];
    char content_encoding[32];
    uint64_t length;
};

struct OZ_HTTP_EVENT {
    uint32_t request_id;
    void* user_data;
    uint32_t kind;  // 0 reply head, 1 body piece wanted, 2 piece done, 3 buffer wanted, 4 body data, 5 finished
    OZ_HTTP_REPLY_HEADER* reply_header;
    char** piece_out;
    uint32_t* piece_len_out;
    char* piece;
    uint32_t piece_sent;
    char** buffer_out;
    uint32_t* buffer_len;
    char* buffer;
    uint32_t data_len;
    int32_t result;
};

typedef int32_t (*OZ_HTTP_CALLBACK)(OZ_HTTP_EVENT* event);

struct OZ_HTTP_REQUEST {
    const char* url;
    uint32_t url_len;
    const char* referrer;
    uint32_t referrer_len;
    const char* cookie;
    uint32_t cookie_len;
    uint32_t caller_words[4];
    uint64_t content_length;
    uint32_t gzip_body;
    uint32_t accept_gzip;
    const char* body;
    uint32_t body_len;
    char* recv_buf;
    uint32_t recv_buf_len;
    OZ_HTTP_CALLBACK callback;
    void* user_data;
    uint32_t timeout_s;
    int32_t priority;
};

int32_t ozr_engine_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id);
int32_t ozr_engine_http_cancel(uint32_t request_id);
