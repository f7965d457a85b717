#include "core/FZOzr.h"

#include <atomic>

#include "core/FZOzr_test_hooks.h"

namespace {

const FZOzrTable kEngineTable = {
    ::ozr_init,
    ::ozr_uninit,
    ::ozr_open_network,
    ::ozr_get_peer_id,
    ::ozr_set_net_type,
    ::ozr_set_default_encoding_mode,
    ::ozr_set_download_path,
    ::ozr_set_vod_cache_path,
    ::ozr_set_task_auto_start,
    ::ozr_set_task_notify_callback,
    ::ozr_set_ui_version,
    ::ozr_set_download_limit_speed,
    ::ozr_feedback_post,
    ::ozr_open_torrent,
    ::ozr_release_torrent,
    ::ozr_parse_ed2k_link,
    ::ozr_parse_magnet_link,
    ::ozr_detect_resource<uint32_t>,
    ::ozr_get_detect_result<uint32_t>,
    ::ozr_get_detect_resource_info,
    ::ozr_is_url_downloadable,
    ::ozr_ostrel_get_task_id_by_url,
    ::ozr_start_lan_server_scan,
    ::ozr_stop_lan_server_scan,
    ::ozr_member_set_callback,
    ::ozr_member_login,
    ::ozr_member_session_login,
    ::ozr_member_get_info,
    ::ozr_member_get_picture_path,
    ::ozr_member_logout,
    ::ozr_ostrel_login,
    ::ozr_ostrel_logout,
    ::ozr_create_task,
    ::ozr_delete_task,
    ::ozr_add_task_server_resource,
    ::ozr_set_task_ostrel_mode,
    ::ozr_get_task_ostrel_mode,
    ::ozr_get_task_ostrel_speed_info,
    ::ozr_get_unstarted_tasks_file_size,
    ::ozr_get_task_id_by_state,
    ::ozr_get_running_task_info,
    ::ozr_get_task_info,
    ::ozr_get_task_cid,
    ::ozr_query_file_info,
    ::ozr_get_vod_server_host,
    ::ozr_report_post,
};

std::atomic<const FZOzrTable*> g_table{&kEngineTable};

}  // namespace

const FZOzrTable& FZOzr() { return *g_table.load(std::memory_order_acquire); }

const FZOzrTable& FZOzrEngineTable() { return kEngineTable; }

void FZOzr_installTable(const FZOzrTable* table) {
    g_table.store(table != nullptr ? table : &kEngineTable, std::memory_order_release);
}
