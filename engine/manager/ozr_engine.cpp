// Download-manager wrappers of the engine API.
#include "engine/manager/ozr_engine.h"

int32_t ozr_engine_init(const OZ_START_PARAM* param) { return oz_init(param); }
int32_t ozr_engine_uninit(void) { return oz_uninit(); }
const char* ozr_engine_get_version(void) { return oz_get_version(); }
int32_t ozr_engine_system_path_hook(void) { return oz_system_path_hook(); }
int32_t ozr_engine_create_new_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                          uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                          const char* directory, uint32_t directory_len, const char* file_name,
                                          uint32_t file_name_len, uint32_t* task_id) {
    return oz_create_new_task_by_url(url, url_len, referrer, referrer_len, cookie, cookie_len, directory, directory_len,
                                     file_name, file_name_len, task_id);
}
int32_t ozr_engine_create_continue_task_by_url(const char* url, uint32_t url_len, const char* referrer,
                                               uint32_t referrer_len, const char* cookie, uint32_t cookie_len,
                                               const char* directory, uint32_t directory_len, const char* file_name,
                                               uint32_t file_name_len, uint32_t* task_id) {
    return oz_create_continue_task_by_url(url, url_len, referrer, referrer_len, cookie, cookie_len, directory,
                                          directory_len, file_name, file_name_len, task_id);
}
int32_t ozr_engine_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name,
                                          uint32_t file_name_len, const char* directory, uint32_t directory_len,
                                          uint32_t* task_id) {
    return oz_create_new_task_by_cid(cid, file_size, file_name, file_name_len, directory, directory_len, task_id);
}
int32_t ozr_engine_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_len,
                                               const char* directory, uint32_t directory_len, uint32_t* task_id) {
    return oz_create_continue_task_by_cid(cid, file_name, file_name_len, directory, directory_len, task_id);
}
int32_t ozr_engine_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid,
                                       const char* file_name, uint32_t file_name_len, const char* directory,
                                       uint32_t directory_len, uint32_t* task_id) {
    return oz_create_task_by_tcid(cid, file_size, gcid, file_name, file_name_len, directory, directory_len, task_id);
}
int32_t ozr_engine_create_bt_task(const char* torrent_path, uint32_t path_len, const char* directory,
                                  uint32_t directory_len, const uint32_t* selected, uint32_t selected_count,
                                  uint32_t encoding_mode, uint32_t* task_id) {
    return oz_create_bt_task(torrent_path, path_len, directory, directory_len, selected, selected_count, encoding_mode,
                             task_id);
}
int32_t ozr_engine_create_emule_task(const char* link, uint32_t link_len, const char* directory, uint32_t directory_len,
                                     const char* file_name, uint32_t file_name_len, uint32_t* task_id) {
    return oz_create_emule_task(link, link_len, directory, directory_len, file_name, file_name_len, task_id);
}
int32_t ozr_engine_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* out) { return oz_parse_ed2k_link(link, out); }
int32_t ozr_engine_report_user_action(int32_t source, int32_t kind, const void* data, uint32_t length) {
    return oz_report_user_action(source, kind, data, length);
}
int32_t ozr_engine_query_file_info(const OZ_FILE_INFO_QUERY* param, void** handle) {
    return oz_query_file_info(param, handle);
}
int32_t ozr_engine_vod_set_no_disk(uint32_t task_id) { return oz_vod_set_no_disk(task_id); }
int32_t ozr_engine_vod_set_checked_read(uint32_t task_id) { return oz_vod_set_checked_read(task_id); }
int32_t ozr_engine_start_task(uint32_t task_id) { return oz_start_task(task_id); }
int32_t ozr_engine_stop_task(uint32_t task_id) { return oz_stop_task(task_id); }
int32_t ozr_engine_delete_task(uint32_t task_id) { return oz_delete_task(task_id); }
int32_t ozr_engine_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out) { return oz_get_task_info(task_id, out); }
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
int32_t ozr_engine_set_max_tasks(int32_t n) { return oz_set_max_tasks(n); }
int32_t ozr_engine_set_limit_speed(int32_t download_kbps, int32_t upload_kbps) {
    return oz_set_limit_speed(download_kbps, upload_kbps);
}
int32_t ozr_engine_set_max_task_connection(int32_t n) { return oz_set_max_task_connection(n); }
