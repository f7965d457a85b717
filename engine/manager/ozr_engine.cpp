// Download-manager wrappers of the engine API.
#include "engine/manager/ozr_engine.h"

#include "engine/manager/download_manager.h"

namespace {

// The operations that need a live engine start it first when it does not
// run; the start's error is the call's answer (0x0FFFFFFF as -1).
int32_t need_engine() {
    // Zero means ready here, and the wrappers treat any nonzero result as a failure, so a running
    // engine passes straight through without a second start.
    if (em_is_oz_running()) return 0;
    const int32_t rc = dm_start_engine();
    // Without this mapping the wrappers would hand out 268435455, a positive number, because they
    // return any nonzero code as it stands. Other results of dm_start_engine pass unchanged: 0
    // lets the operation go on, while a start that answers 5 makes the wrapper answer 5.
    if (rc == 0x0FFFFFFF) return OZ_ERR_NOT_RUNNING;
    return rc;
}

}  // namespace

// The cast checks nothing, so the caller must really pass an OZ_START_PARAM; a null pointer stays
// null and reaches oz_init as such. No need_engine here, since that would start the engine before
// these parameters were applied.
int32_t ozr_engine_init(const void* param) { return oz_init(static_cast<const OZ_START_PARAM*>(param)); }
// Forwards without need_engine, so shutting down never starts an engine first.
int32_t ozr_engine_uninit(void) { return oz_uninit(); }
const char* ozr_engine_get_version(void) { return oz_get_version(); }
int32_t ozr_engine_system_path_hook(void) { return oz_system_path_hook(); }
int32_t ozr_engine_create_new_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                          uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                          const char* directory, uint32_t directory_len, const char* file_name,
                                          uint32_t file_name_len, uint32_t* task_id) {
    // rc lives only inside the if: a nonzero start result leaves at once, before the operation is
    // called, and *task_id is then left as the caller had it. The other guarded wrappers follow
    // the same pattern with their own out-parameters.
    if (int32_t rc = need_engine()) return rc;
    return oz_create_new_task_by_url(url, url_len, referrer, referrer_len, cookie, cookie_len, directory, directory_len,
                                     file_name, file_name_len, task_id);
}
int32_t ozr_engine_create_continue_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                               uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                               const char* directory, uint32_t directory_len, const char* file_name,
                                               uint32_t file_name_len, uint32_t* task_id) {
    // The arguments match those of the new-task call one for one, so only the operation called at
    // the end separates a continued task from a new one.
    if (int32_t rc = need_engine()) return rc;
    return oz_create_continue_task_by_url(url, url_len, referrer, referrer_len, cookie, cookie_len, directory,
                                          directory_len, file_name, file_name_len, task_id);
}
int32_t ozr_engine_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name,
                                          uint32_t file_name_len, const char* directory, uint32_t directory_len,
                                          uint32_t* task_id) {
    if (int32_t rc = need_engine()) return rc;
    return oz_create_new_task_by_cid(cid, file_size, file_name, file_name_len, directory, directory_len, task_id);
}
// Takes no file size, unlike the new-task call by cid, so a caller switching between the two must
// drop or add that argument.
int32_t ozr_engine_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_len,
                                               const char* directory, uint32_t directory_len, uint32_t* task_id) {
    if (int32_t rc = need_engine()) return rc;
    return oz_create_continue_task_by_cid(cid, file_name, file_name_len, directory, directory_len, task_id);
}
// cid and gcid have the same pointer type, so swapping them would still compile; keep the order
// cid, size, gcid in both the signature and the call.
int32_t ozr_engine_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid,
                                       const char* file_name, uint32_t file_name_len, const char* directory,
                                       uint32_t directory_len, uint32_t* task_id) {
    if (int32_t rc = need_engine()) return rc;
    return oz_create_task_by_tcid(cid, file_size, gcid, file_name, file_name_len, directory, directory_len, task_id);
}
int32_t ozr_engine_create_bt_task(const char* torrent_path, uint32_t path_len, const char* directory,
                                  uint32_t directory_len, const uint32_t* selected, uint32_t selected_count,
                                  uint32_t encoding_mode, uint32_t* task_id) {
    if (int32_t rc = need_engine()) return rc;
    // selected and selected_count must travel together, as the count is the only thing here that
    // tells how many indices the array holds.
    return oz_create_bt_task(torrent_path, path_len, directory, directory_len, selected, selected_count, encoding_mode,
                             task_id);
}
int32_t ozr_engine_create_emule_task(const char* link, uint32_t link_len, const char* directory, uint32_t directory_len,
                                     const char* file_name, uint32_t file_name_len, uint32_t* task_id) {
    if (int32_t rc = need_engine()) return rc;
    return oz_create_emule_task(link, link_len, directory, directory_len, file_name, file_name_len, task_id);
}
int32_t ozr_engine_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* out) {
    // Even parsing a link goes through the start, so a nonzero answer can be a start error rather
    // than a verdict on the link; out is untouched in that case.
    if (int32_t rc = need_engine()) return rc;
    return oz_parse_ed2k_link(link, out);
}
int32_t ozr_engine_report_user_action(int32_t source, int32_t kind, const void* data, uint32_t length) {
    // This route may start the engine, whereas ozr_report_user_action posts to the reporter
    // through ozr_sync_call and starts nothing. The length is already unsigned and is passed on
    // without a check against data.
    if (int32_t rc = need_engine()) return rc;
    return oz_report_user_action(source, kind, data, length);
}
int32_t ozr_engine_query_file_info(const OZ_FILE_INFO_QUERY* param, void** handle) {
    if (int32_t rc = need_engine()) return rc;
    return oz_query_file_info(param, handle);
}
// From here through the bit-rate query nothing calls need_engine: with the engine stopped, the
// answer is whatever the operation itself returns.
int32_t ozr_engine_vod_set_no_disk(uint32_t task_id) { return oz_vod_set_no_disk(task_id); }
int32_t ozr_engine_vod_set_checked_read(uint32_t task_id) { return oz_vod_set_checked_read(task_id); }
int32_t ozr_engine_start_task(uint32_t task_id) { return oz_start_task(task_id); }
int32_t ozr_engine_stop_task(uint32_t task_id) { return oz_stop_task(task_id); }
int32_t ozr_engine_delete_task(uint32_t task_id) { return oz_delete_task(task_id); }
int32_t ozr_engine_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out) { return oz_get_task_info(task_id, out); }
// length is a pointer handed on as it is; the wrapper neither reads nor changes the value behind
// it.
int32_t ozr_engine_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length) {
    return oz_get_task_file_name(task_id, buffer, length);
}
int32_t ozr_engine_get_task_tcid(uint32_t task_id, uint8_t* cid) { return oz_get_task_tcid(task_id, cid); }
int32_t ozr_engine_get_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out) {
    return oz_get_bt_file_info(task_id, file_index, out);
}
int32_t ozr_engine_remove_task_files(const char* directory, const char* file_name) {
    return oz_remove_task_files(directory, file_name);
}
int32_t ozr_engine_set_default_encoding_mode(uint32_t mode) { return oz_set_default_encoding_mode(mode); }
int32_t ozr_engine_set_max_tasks(uint32_t n) {
    // The comparison comes before the narrowing cast, so a count too large for int32_t cannot turn
    // negative on the way. A value over the limit is not clamped: OZ_MAX_TASKS itself is passed
    // on, OZ_MAX_TASKS + 1 becomes 0, and the caller gets the operation's answer for 0.
    return oz_set_max_tasks(n > OZ_MAX_TASKS ? 0 : static_cast<int32_t>(n));
}
int32_t ozr_engine_set_limit_speed(int32_t download_kbps, int32_t upload_kbps) {
    // Both limits stay signed and unchecked, so a negative value reaches the operation unchanged.
    return oz_set_limit_speed(download_kbps, upload_kbps);
}
int32_t ozr_engine_set_max_task_connection(uint32_t n) {
    // Same scheme with a fixed bound: 2000 is passed as 2000, 2001 becomes 0, and 4294967295 also
    // becomes 0 instead of the -1 a bare cast would give.
    return oz_set_max_task_connection(n > 2000 ? 0 : static_cast<int32_t>(n));
}
int32_t ozr_engine_set_vod_buffer_time(uint32_t seconds) { return oz_set_vod_buffer_time(seconds); }
int32_t ozr_engine_set_vod_buffer_size(uint32_t bytes) { return oz_set_vod_buffer_size(bytes); }
int32_t ozr_engine_vod_read_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer,
                                 uint32_t timeout_ms) {
    // offset and length stay 64-bit all the way, so positions beyond 4 GB are not cut off; buffer
    // must have room for the length asked for.
    return oz_vod_read_file(task_id, offset, length, buffer, timeout_ms);
}
int32_t ozr_engine_vod_get_buffer_percent(uint32_t task_id, int32_t* percent) {
    return oz_vod_get_buffer_percent(task_id, percent);
}
int32_t ozr_engine_vod_get_download_position(uint32_t task_id, uint64_t* position) {
    return oz_vod_get_download_position(task_id, position);
}
int32_t ozr_engine_vod_get_bit_rate(uint32_t task_id, uint32_t file_index, uint32_t* bit_rate) {
    return oz_vod_get_bit_rate(task_id, file_index, bit_rate);
}
int32_t ozr_engine_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id) {
    // On a start error no request is made and *request_id is not written, so the caller must test
    // the result before using the id for a cancel.
    if (int32_t rc = need_engine()) return rc;
    return oz_http_get(request, request_id);
}
int32_t ozr_engine_http_post(const OZ_HTTP_REQUEST* request, uint32_t* request_id) {
    if (int32_t rc = need_engine()) return rc;
    return oz_http_post(request, request_id);
}
// No start here: cancelling forwards directly, whether or not the engine runs.
int32_t ozr_engine_http_cancel(uint32_t request_id) { return oz_http_cancel(request_id); }
int32_t ozr_engine_start_lan_server_scan(const LAN_SCAN_REQUEST* request) {
    if (int32_t rc = need_engine()) return rc;
    return oz_start_lan_server_scan(request);
}
// Asks em_is_oz_running directly instead of using need_engine, which would start an engine merely
// to stop a scan. A stopped engine counts as success, so repeated stops after shutdown answer 0.
int32_t ozr_engine_stop_lan_server_scan(void) { return em_is_oz_running() ? oz_stop_lan_server_scan() : 0; }
