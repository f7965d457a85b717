/*
 * Holds the engine's function table behind one atomic pointer, and a registry that turns request
 * blocks into small numbers the engine can carry as user data. A block is registered before its
 * request, may be bound to the action id the engine returns, and leaves the registry either when a
 * reply takes it or when its action is cancelled. The registry has its own mutex, apart from the
 * table pointer.
 */
#include "core/FZOzr.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/FZOzr_test_hooks.h"

namespace {

// Initialised by position: the entries must keep the exact order of FZOzrTable's fields. Two
// neighbours of the same signature, if swapped, would still compile and call the wrong function.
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
    ::ozr_member_refresh_user_info,
    ::ozr_ostrel_login,
    ::ozr_ostrel_logout,
    ::ozr_ostrel_has_task_list_cache,
    ::ozr_ostrel_refresh_task_list,
    ::ozr_ostrel_refresh_overdue_task_list,
    ::ozr_ostrel_get_task_ids,
    ::ozr_ostrel_get_task_info,
    ::ozr_ostrel_batch_query_task_info,
    ::ozr_ostrel_get_bt_file_infos,
    ::ozr_ostrel_get_bt_file_info,
    ::ozr_ostrel_create_task,
    ::ozr_ostrel_restart_task,
    ::ozr_ostrel_create_bt_task,
    ::ozr_ostrel_delete_tasks,
    ::ozr_ostrel_delete_overdue_tasks,
    ::ozr_ostrel_delay_task,
    ::ozr_ostrel_request_bt_file_list,
    ::ozr_ostrel_get_play_url,
    ::ozr_ostrel_get_cookie,
    ::ozr_ostrel_cancel_action,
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
    ::ozr_get_all_task_ids,
    ::ozr_get_all_tasks_file_size,
    ::ozr_pause_task,
    ::ozr_start_task,
    ::ozr_set_max_running_tasks,
    ::ozr_get_max_running_tasks,
    ::ozr_report_post,
    ::ozr_get_url_site_type,
    ::ozr_parse_link_name,
};

std::atomic<const FZOzrTable*> g_table{&kEngineTable};

}  // namespace

const FZOzrTable& FZOzr() { return *g_table.load(std::memory_order_acquire); }

const FZOzrTable& FZOzrEngineTable() { return kEngineTable; }

void FZOzr_installTable(const FZOzrTable* table) {
    // Only the pointer is stored, so an installed table must outlive its use; null brings the
    // engine's own table back. The release store pairs with the acquire load in FZOzr(), so a
    // reader sees the table's filled-in contents.
    g_table.store(table != nullptr ? table : &kEngineTable, std::memory_order_release);
}

namespace {

struct HandleEntry {
    FZOzrUserBlock block;
    uint32_t action = 0;
};

// Guards both the map and the next number.
std::mutex g_handleMutex;
std::map<uint32_t, HandleEntry> g_handles;
uint32_t g_nextHandle = 1;

uint32_t handleNumber(const void* handle) {
    const uintptr_t n = reinterpret_cast<uintptr_t>(handle);
    // A value too wide for 32 bits becomes 0, as null does; 0 is never registered, so the lookup
    // simply finds nothing instead of hitting a truncated number.
    return n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

void* FZOzrHandleRegister(const FZOzrUserBlock& block) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // Skips 0 and numbers still in use after a wrap: once 4294967295 is given out the next start
    // is 0, which moves on to 1, or to 2 if 1 is still registered.
    uint32_t handle = g_nextHandle;
    while (handle == 0 || g_handles.count(handle) != 0) ++handle;
    g_nextHandle = handle + 1;
    g_handles[handle] = HandleEntry{block, 0};
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
}

std::optional<FZOzrUserBlock> FZOzrHandleTake(const void* handle) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto found = g_handles.find(handleNumber(handle));
    if (found == g_handles.end()) return std::nullopt;
    // Copied out and erased under one lock, so of two callers with the same handle only one gets
    // the block.
    FZOzrUserBlock block = found->second.block;
    g_handles.erase(found);
    return block;
}

void FZOzrHandleBindAction(const void* handle, uint32_t actionId) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto found = g_handles.find(handleNumber(handle));
    // Does nothing when the block has already been taken.
    if (found != g_handles.end()) found->second.action = actionId;
}

int32_t FZOzrCancelAction(uint32_t actionId) {
    const int32_t status = FZOzr().ozr_ostrel_cancel_action(actionId);
    // 0 marks blocks not bound yet; sweeping for it would release those of unrelated requests. The
    // engine is called before the lock is taken, so the mutex is not held during that call.
    if (actionId == 0) return status;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    for (auto it = g_handles.begin(); it != g_handles.end();) {
        if (it->second.action == actionId) {
            // erase returns the following entry, so only the other branch advances.
            it = g_handles.erase(it);
        } else {
            ++it;
        }
    }
    return status;
}

size_t FZOzrHandleCount() {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return g_handles.size();
}
