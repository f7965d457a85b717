// Engine host: the hooks through which kernel and p2p modules reach the
// engine that owns them (the task list, the play readers, the reporter, the
// data folder) without naming the manager or the services. The engine's start
// installs its table (oz_engine_start) and its stop clears it; a module calls
// the engine_host_ function of a hook, which runs the installed hook on the
// caller's thread, at the same point as before, or answers the neutral result
// the caller already copes with when no table is installed: no task found,
// no reader, nothing reported, no data folder.
//
// The table is read with acquire and installed with release; it is a
// constant record that outlives the engine, so a call racing with the stop
// still runs a valid hook.
#pragma once

#include <cstdint>

#include "engine/kernel/task_report_record.h"

struct CONNECT_MANAGER;
struct DOWNLOAD_TASK;
struct RANGE;
struct RANGE_DATA_BUFFER;
struct LIST;

// What a play hook answers when no play reader is there (the VOD module's
// VOD_ERR_NO_READER).
constexpr int32_t ENGINE_HOST_NO_VOD_READER = 18545;

struct ENGINE_HOST {
    // ---- tasks ----
    // Wakes the caller of a creation that waited for its task's first step.
    int32_t (*finish_pending_create_task)(void);
    // 1 when a task of the list matches, 0 when none does.
    int32_t (*has_p2sp_task_with_url)(const char* url);
    int32_t (*has_p2sp_task_with_cid)(const uint8_t cid[20]);
    int32_t (*has_bt_task_with_info_hash)(const uint8_t info_hash[20]);
    int32_t (*has_task_with_content_id)(const uint8_t gcid[20]);
    // The connect manager of the task (and its file index) that downloads
    // the content, null when none.
    CONNECT_MANAGER* (*get_task_by_content_id)(const uint8_t gcid[20], int32_t* file_index);
    // The task status tick (run from a posted function on the engine thread).
    void (*status_tick)(void);
    // An engine HTTP request with a priority ended.
    int32_t (*on_http_request_end)(void);
    // The answer of a file-information query started through the engine API.
    int32_t (*on_file_info_query_result)(void* query, int32_t status, int32_t not_found, uint64_t size,
                                         const uint8_t* cid, const uint8_t* gcid, uint32_t figure_a, uint32_t reserved1,
                                         uint32_t reserved2, uint32_t reserved3, uint32_t reserved4,
                                         const char* extension, uint32_t figure_b);
    // The engine's data folder, null when none is set.
    const char* (*system_path)(void);

    // ---- play (VOD) ----
    uint32_t (*vod_get_busy_count)(void);
    int32_t (*vod_on_data_received)(DOWNLOAD_TASK* task, const RANGE_DATA_BUFFER* data);
    int32_t (*vod_read_cached_range)(DOWNLOAD_TASK* task, const RANGE* range, LIST* out);
    int32_t (*vod_discard_range)(DOWNLOAD_TASK* task, const RANGE* range);

    // ---- task reports (the reporter's commands) ----
    int32_t (*report_p2sp_task_3009)(const REPORTER_P2SP_TASK* task);
    int32_t (*report_p2sp_task_3011)(const REPORTER_P2SP_TASK* task);
    int32_t (*report_p2sp_task_2005)(const REPORTER_P2SP_TASK* task);
    int32_t (*report_p2sp_task_2101)(const REPORTER_P2SP_TASK* task);
    int32_t (*report_p2sp_task_2107)(const REPORTER_P2SP_TASK* task);
    int32_t (*report_p2sp_task_5101)(const REPORTER_P2SP_TASK* task, const uint32_t* play_stat);
    int32_t (*report_bt_task_4003)(const REPORTER_BT_TASK* task, uint32_t file_index);
    int32_t (*report_bt_task_4007)(const REPORTER_BT_TASK* task, uint32_t file_index);
    int32_t (*report_bt_task_2105)(const REPORTER_BT_TASK* task, uint32_t file_index);
    int32_t (*report_bt_task_2109)(const REPORTER_BT_TASK* task, uint32_t file_index);
    int32_t (*report_bt_task_4011)(const REPORTER_BT_TASK* task);
    int32_t (*report_bt_task_2103)(const REPORTER_BT_TASK* task);
    int32_t (*report_bt_task_5103)(const REPORTER_BT_TASK* task);
    int32_t (*report_bt_file_5105)(const REPORTER_BT_TASK* task, uint32_t file_index, const uint32_t* play_stat,
                                   uint32_t flag);
    int32_t (*report_emule_task_5003)(const REPORTER_EMULE_TASK* task);
    int32_t (*report_emule_task_5005)(const REPORTER_EMULE_TASK* task);
    int32_t (*report_emule_task_5107)(const REPORTER_EMULE_TASK* task, const uint32_t* play_stat, uint32_t reason);
};

// Installs the table (null clears it). The table must outlive every call.
void engine_host_install(const ENGINE_HOST* host);
void engine_host_clear(void);
// The installed table, null when none.
const ENGINE_HOST* engine_host(void);

// ---- the calls: the installed hook, or the neutral result ----
int32_t engine_host_finish_pending_create_task(void);                                              // 0
int32_t engine_host_has_p2sp_task_with_url(const char* url);                                       // 0
int32_t engine_host_has_p2sp_task_with_cid(const uint8_t cid[20]);                                 // 0
int32_t engine_host_has_bt_task_with_info_hash(const uint8_t info_hash[20]);                       // 0
int32_t engine_host_has_task_with_content_id(const uint8_t gcid[20]);                              // 0
CONNECT_MANAGER* engine_host_get_task_by_content_id(const uint8_t gcid[20], int32_t* file_index);  // null
void engine_host_status_tick(void);
int32_t engine_host_on_http_request_end(void);  // 0
int32_t engine_host_on_file_info_query_result(void* query, int32_t status, int32_t not_found, uint64_t size,
                                              const uint8_t* cid, const uint8_t* gcid, uint32_t figure_a,
                                              uint32_t reserved1, uint32_t reserved2, uint32_t reserved3,
                                              uint32_t reserved4, const char* extension, uint32_t figure_b);  // 0
const char* engine_host_system_path(void);                                                                    // null

uint32_t engine_host_vod_get_busy_count(void);  // 0
// ENGINE_HOST_NO_VOD_READER
int32_t engine_host_vod_on_data_received(DOWNLOAD_TASK* task, const RANGE_DATA_BUFFER* data);
int32_t engine_host_vod_read_cached_range(DOWNLOAD_TASK* task, const RANGE* range, LIST* out);
int32_t engine_host_vod_discard_range(DOWNLOAD_TASK* task, const RANGE* range);

// 0: nothing reported.
int32_t engine_host_report_p2sp_task_3009(const REPORTER_P2SP_TASK* task);
int32_t engine_host_report_p2sp_task_3011(const REPORTER_P2SP_TASK* task);
int32_t engine_host_report_p2sp_task_2005(const REPORTER_P2SP_TASK* task);
int32_t engine_host_report_p2sp_task_2101(const REPORTER_P2SP_TASK* task);
int32_t engine_host_report_p2sp_task_2107(const REPORTER_P2SP_TASK* task);
int32_t engine_host_report_p2sp_task_5101(const REPORTER_P2SP_TASK* task, const uint32_t* play_stat);
int32_t engine_host_report_bt_task_4003(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t engine_host_report_bt_task_4007(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t engine_host_report_bt_task_2105(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t engine_host_report_bt_task_2109(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t engine_host_report_bt_task_4011(const REPORTER_BT_TASK* task);
int32_t engine_host_report_bt_task_2103(const REPORTER_BT_TASK* task);
int32_t engine_host_report_bt_task_5103(const REPORTER_BT_TASK* task);
int32_t engine_host_report_bt_file_5105(const REPORTER_BT_TASK* task, uint32_t file_index, const uint32_t* play_stat,
                                        uint32_t flag);
int32_t engine_host_report_emule_task_5003(const REPORTER_EMULE_TASK* task);
int32_t engine_host_report_emule_task_5005(const REPORTER_EMULE_TASK* task);
int32_t engine_host_report_emule_task_5107(const REPORTER_EMULE_TASK* task, const uint32_t* play_stat, uint32_t reason);
