// The application's seam to the download engine: one table of the engine's
// public task API entry points (engine/include/ozr_api.h) that the
// application calls. Code of the application calls the engine only through
// FZOzr(), never by name, so that a test can install a fake engine
// (FZOzr_test_hooks.h). By default the table holds the engine's own functions.
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ozr_api.h"

struct FZOzrTable {
    // Start, settings and network.
    decltype(&::ozr_init) ozr_init;
    decltype(&::ozr_uninit) ozr_uninit;
    decltype(&::ozr_open_network) ozr_open_network;
    decltype(&::ozr_get_peer_id) ozr_get_peer_id;
    decltype(&::ozr_set_net_type) ozr_set_net_type;
    decltype(&::ozr_set_default_encoding_mode) ozr_set_default_encoding_mode;
    decltype(&::ozr_set_download_path) ozr_set_download_path;
    decltype(&::ozr_set_vod_cache_path) ozr_set_vod_cache_path;
    decltype(&::ozr_set_task_auto_start) ozr_set_task_auto_start;
    decltype(&::ozr_set_task_notify_callback) ozr_set_task_notify_callback;
    decltype(&::ozr_set_ui_version) ozr_set_ui_version;
    decltype(&::ozr_set_download_limit_speed) ozr_set_download_limit_speed;
    decltype(&::ozr_feedback_post) ozr_feedback_post;
    // Torrents and links.
    decltype(&::ozr_open_torrent) ozr_open_torrent;
    decltype(&::ozr_release_torrent) ozr_release_torrent;
    decltype(&::ozr_parse_ed2k_link) ozr_parse_ed2k_link;
    decltype(&::ozr_parse_magnet_link) ozr_parse_magnet_link;
    // Page detection (the forms with a job id and with identifiers) and the
    // offline task of a link.
    int32_t (*ozr_detect_resource)(const char* page_url, uint32_t value, OZR_DETECT_CALLBACK callback,
                                   uint32_t* job_id);
    int32_t (*ozr_get_detect_result)(const char* page_url, uint32_t* ids, uint32_t* count);
    decltype(&::ozr_get_detect_resource_info) ozr_get_detect_resource_info;
    decltype(&::ozr_is_url_downloadable) ozr_is_url_downloadable;
    decltype(&::ozr_ostrel_get_task_id_by_url) ozr_ostrel_get_task_id_by_url;
    // Share servers on the local network.
    decltype(&::ozr_start_lan_server_scan) ozr_start_lan_server_scan;
    decltype(&::ozr_stop_lan_server_scan) ozr_stop_lan_server_scan;
    // Member account and offline space.
    decltype(&::ozr_member_set_callback) ozr_member_set_callback;
    decltype(&::ozr_member_login) ozr_member_login;
    decltype(&::ozr_member_session_login) ozr_member_session_login;
    decltype(&::ozr_member_get_info) ozr_member_get_info;
    decltype(&::ozr_member_get_picture_path) ozr_member_get_picture_path;
    decltype(&::ozr_member_logout) ozr_member_logout;
    decltype(&::ozr_member_refresh_user_info) ozr_member_refresh_user_info;
    decltype(&::ozr_ostrel_login) ozr_ostrel_login;
    decltype(&::ozr_ostrel_logout) ozr_ostrel_logout;
    // Offline-space task list and its cache.
    decltype(&::ozr_ostrel_has_task_list_cache) ozr_ostrel_has_task_list_cache;
    decltype(&::ozr_ostrel_refresh_task_list) ozr_ostrel_refresh_task_list;
    decltype(&::ozr_ostrel_refresh_overdue_task_list) ozr_ostrel_refresh_overdue_task_list;
    decltype(&::ozr_ostrel_get_task_ids) ozr_ostrel_get_task_ids;
    decltype(&::ozr_ostrel_get_task_info) ozr_ostrel_get_task_info;
    decltype(&::ozr_ostrel_batch_query_task_info) ozr_ostrel_batch_query_task_info;
    // Offline-space tasks: creation, deletion, renewal, sub-files, play
    // addresses, lookups and cancel.
    decltype(&::ozr_ostrel_get_bt_file_infos) ozr_ostrel_get_bt_file_infos;
    decltype(&::ozr_ostrel_get_bt_file_info) ozr_ostrel_get_bt_file_info;
    decltype(&::ozr_ostrel_create_task) ozr_ostrel_create_task;
    decltype(&::ozr_ostrel_restart_task) ozr_ostrel_restart_task;
    decltype(&::ozr_ostrel_create_bt_task) ozr_ostrel_create_bt_task;
    decltype(&::ozr_ostrel_delete_tasks) ozr_ostrel_delete_tasks;
    decltype(&::ozr_ostrel_delete_overdue_tasks) ozr_ostrel_delete_overdue_tasks;
    decltype(&::ozr_ostrel_delay_task) ozr_ostrel_delay_task;
    decltype(&::ozr_ostrel_request_bt_file_list) ozr_ostrel_request_bt_file_list;
    decltype(&::ozr_ostrel_get_play_url) ozr_ostrel_get_play_url;
    decltype(&::ozr_ostrel_get_cookie) ozr_ostrel_get_cookie;
    decltype(&::ozr_ostrel_cancel_action) ozr_ostrel_cancel_action;
    // Tasks.
    decltype(&::ozr_create_task) ozr_create_task;
    decltype(&::ozr_delete_task) ozr_delete_task;
    decltype(&::ozr_add_task_server_resource) ozr_add_task_server_resource;
    decltype(&::ozr_set_task_ostrel_mode) ozr_set_task_ostrel_mode;
    decltype(&::ozr_get_task_ostrel_mode) ozr_get_task_ostrel_mode;
    decltype(&::ozr_get_task_ostrel_speed_info) ozr_get_task_ostrel_speed_info;
    decltype(&::ozr_get_unstarted_tasks_file_size) ozr_get_unstarted_tasks_file_size;
    decltype(&::ozr_get_task_id_by_state) ozr_get_task_id_by_state;
    decltype(&::ozr_get_running_task_info) ozr_get_running_task_info;
    decltype(&::ozr_get_task_info) ozr_get_task_info;
    decltype(&::ozr_get_task_cid) ozr_get_task_cid;
    decltype(&::ozr_query_file_info) ozr_query_file_info;
    decltype(&::ozr_get_vod_server_host) ozr_get_vod_server_host;
    // Local task list, pause and resume, concurrency and totals.
    decltype(&::ozr_get_all_task_ids) ozr_get_all_task_ids;
    decltype(&::ozr_get_all_tasks_file_size) ozr_get_all_tasks_file_size;
    decltype(&::ozr_pause_task) ozr_pause_task;
    decltype(&::ozr_start_task) ozr_start_task;
    decltype(&::ozr_set_max_running_tasks) ozr_set_max_running_tasks;
    decltype(&::ozr_get_max_running_tasks) ozr_get_max_running_tasks;
    // Statistics.
    decltype(&::ozr_report_post) ozr_report_post;
    // Links, read in the caller's thread.
    decltype(&::ozr_get_url_site_type) ozr_get_url_site_type;
    decltype(&::ozr_parse_link_name) ozr_parse_link_name;
};

// The installed table: the engine's unless a test installed another.
const FZOzrTable& FZOzr();

// The table of the engine's own entry points.
const FZOzrTable& FZOzrEngineTable();

// The user data of an offline-space request. The engine carries a handle of
// the block (a small number in its user-data word), never a pointer: the
// reply takes the block back by the handle, a refused request releases it at
// once, and a cancelled action releases the block bound to it. Any thread.
struct FZOzrUserBlock {
    uint64_t taskId = 0;  // the task (or sub-file) the request names
    uint64_t size = 0;    // bytes to give back to the space figures
    uint32_t row = 0;     // the row the request was made for
    uint8_t inBT = 0;     // 1: the row is a sub-file of marSubFileList
};
// Registers a block; the handle to pass as the request's user data.
void* FZOzrHandleRegister(const FZOzrUserBlock& block);
// The block of a handle, released; nullopt for an unknown or spent handle.
std::optional<FZOzrUserBlock> FZOzrHandleTake(const void* handle);
// Binds a registered handle to the action id the engine gave its request.
void FZOzrHandleBindAction(const void* handle, uint32_t actionId);
// Cancels the pending offline-space action (ozr_ostrel_cancel_action, no
// callback follows) and releases the block bound to it; the engine's answer.
int32_t FZOzrCancelAction(uint32_t actionId);
// Blocks registered and not yet taken (tests).
size_t FZOzrHandleCount();
