/*
 * Forwards calls from the lower modules to the engine through one shared atomic pointer to a table
 * of hooks. Nearly every wrapper goes through call_or, which loads the pointer, checks the table
 * and the hook for null, and either runs the hook with the arguments unchanged or returns the
 * wrapper's neutral value. Installing and clearing only swap the pointer: the table is neither
 * copied nor freed, and no call in progress is waited for. Calls made before the install or after
 * the clear therefore get the neutral value.
 */
#include "engine/kernel/engine_host.h"

#include <atomic>

namespace {

// Borrowed, not owned. Null both before the first install and after a clear.
std::atomic<const ENGINE_HOST*> g_host{nullptr};

// Runs the hook of the installed table, or answers neutral.
template <auto Hook, typename R, typename... Args>
R call_or(R neutral, Args... args) {
    // Loaded once into a local, so a clear on another thread between the check and the call cannot
    // turn the pointer null halfway.
    const ENGINE_HOST* host = g_host.load(std::memory_order_acquire);
    // A table may leave hooks null; each missing one answers neutral on its own while the others
    // still run.
    if (host == nullptr || host->*Hook == nullptr) return neutral;
    return (host->*Hook)(args...);
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// table's contents written before it.
void engine_host_install(const ENGINE_HOST* host) { g_host.store(host, std::memory_order_release); }

// A call that has already loaded the old table still finishes in it.
void engine_host_clear(void) { g_host.store(nullptr, std::memory_order_release); }

// A snapshot: the table may be replaced or cleared right after the return, and single hooks in it
// may be null.
const ENGINE_HOST* engine_host(void) { return g_host.load(std::memory_order_acquire); }

int32_t engine_host_finish_pending_create_task(void) { return call_or<&ENGINE_HOST::finish_pending_create_task>(0); }

// With no table the 0 reads the same as a search that found no task; the caller cannot tell them
// apart.
int32_t engine_host_has_p2sp_task_with_url(const char* url) {
    return call_or<&ENGINE_HOST::has_p2sp_task_with_url>(0, url);
}

int32_t engine_host_has_p2sp_task_with_cid(const uint8_t cid[20]) {
    return call_or<&ENGINE_HOST::has_p2sp_task_with_cid>(0, cid);
}

int32_t engine_host_has_bt_task_with_info_hash(const uint8_t info_hash[20]) {
    return call_or<&ENGINE_HOST::has_bt_task_with_info_hash>(0, info_hash);
}

int32_t engine_host_has_task_with_content_id(const uint8_t gcid[20]) {
    return call_or<&ENGINE_HOST::has_task_with_content_id>(0, gcid);
}

// Without a hook file_index is not written, so the caller must check the returned pointer before
// using it.
CONNECT_MANAGER* engine_host_get_task_by_content_id(const uint8_t gcid[20], int32_t* file_index) {
    // The cast fixes the template's result type; a bare nullptr would deduce nullptr_t, to which
    // the hook's pointer does not convert.
    return call_or<&ENGINE_HOST::get_task_by_content_id>(static_cast<CONNECT_MANAGER*>(nullptr), gcid, file_index);
}

// The hook returns nothing, so call_or, which needs a neutral value, does not fit; the same single
// load and two null checks are written out.
void engine_host_status_tick(void) {
    const ENGINE_HOST* host = g_host.load(std::memory_order_acquire);
    if (host != nullptr && host->status_tick != nullptr) host->status_tick();
}

int32_t engine_host_on_http_request_end(void) { return call_or<&ENGINE_HOST::on_http_request_end>(0); }

int32_t engine_host_on_file_info_query_result(void* query, int32_t status, int32_t not_found, uint64_t size,
                                              const uint8_t* cid, const uint8_t* gcid, uint32_t figure_a,
                                              uint32_t reserved1, uint32_t reserved2, uint32_t reserved3,
                                              uint32_t reserved4, const char* extension, uint32_t figure_b) {
    // The arguments are passed by position, and several neighbours share the type uint32_t, so the
    // compiler would not notice two of them swapped.
    return call_or<&ENGINE_HOST::on_file_info_query_result>(0, query, status, not_found, size, cid, gcid, figure_a,
                                                            reserved1, reserved2, reserved3, reserved4, extension,
                                                            figure_b);
}

const char* engine_host_system_path(void) {
    return call_or<&ENGINE_HOST::system_path>(static_cast<const char*>(nullptr));
}

// The unsigned literal makes the deduced result uint32_t, matching the hook.
uint32_t engine_host_vod_get_busy_count(void) { return call_or<&ENGINE_HOST::vod_get_busy_count>(0U); }

// The fallback of the play hooks is not 0, so a missing reader can be told from a hook that
// returned 0.
int32_t engine_host_vod_on_data_received(DOWNLOAD_TASK* task, const RANGE_DATA_BUFFER* data) {
    return call_or<&ENGINE_HOST::vod_on_data_received>(ENGINE_HOST_NO_VOD_READER, task, data);
}

// When the fallback is returned, out has not been touched.
int32_t engine_host_vod_read_cached_range(DOWNLOAD_TASK* task, const RANGE* range, LIST* out) {
    return call_or<&ENGINE_HOST::vod_read_cached_range>(ENGINE_HOST_NO_VOD_READER, task, range, out);
}

int32_t engine_host_vod_discard_range(DOWNLOAD_TASK* task, const RANGE* range) {
    return call_or<&ENGINE_HOST::vod_discard_range>(ENGINE_HOST_NO_VOD_READER, task, range);
}

// The report calls all fall back to 0, so that result alone does not prove that a report was made.
int32_t engine_host_report_p2sp_task_3009(const REPORTER_P2SP_TASK* task) {
    return call_or<&ENGINE_HOST::report_p2sp_task_3009>(0, task);
}

int32_t engine_host_report_p2sp_task_3011(const REPORTER_P2SP_TASK* task) {
    return call_or<&ENGINE_HOST::report_p2sp_task_3011>(0, task);
}

int32_t engine_host_report_p2sp_task_2005(const REPORTER_P2SP_TASK* task) {
    return call_or<&ENGINE_HOST::report_p2sp_task_2005>(0, task);
}

int32_t engine_host_report_p2sp_task_2101(const REPORTER_P2SP_TASK* task) {
    return call_or<&ENGINE_HOST::report_p2sp_task_2101>(0, task);
}

int32_t engine_host_report_p2sp_task_2107(const REPORTER_P2SP_TASK* task) {
    return call_or<&ENGINE_HOST::report_p2sp_task_2107>(0, task);
}

// play_stat is handed on as a bare pointer; its length is not checked here.
int32_t engine_host_report_p2sp_task_5101(const REPORTER_P2SP_TASK* task, const uint32_t* play_stat) {
    return call_or<&ENGINE_HOST::report_p2sp_task_5101>(0, task, play_stat);
}

int32_t engine_host_report_bt_task_4003(const REPORTER_BT_TASK* task, uint32_t file_index) {
    return call_or<&ENGINE_HOST::report_bt_task_4003>(0, task, file_index);
}

int32_t engine_host_report_bt_task_4007(const REPORTER_BT_TASK* task, uint32_t file_index) {
    return call_or<&ENGINE_HOST::report_bt_task_4007>(0, task, file_index);
}

int32_t engine_host_report_bt_task_2105(const REPORTER_BT_TASK* task, uint32_t file_index) {
    return call_or<&ENGINE_HOST::report_bt_task_2105>(0, task, file_index);
}

int32_t engine_host_report_bt_task_2109(const REPORTER_BT_TASK* task, uint32_t file_index) {
    return call_or<&ENGINE_HOST::report_bt_task_2109>(0, task, file_index);
}

// Unlike the BitTorrent reports above, this one and the next two take no file index.
int32_t engine_host_report_bt_task_4011(const REPORTER_BT_TASK* task) {
    return call_or<&ENGINE_HOST::report_bt_task_4011>(0, task);
}

int32_t engine_host_report_bt_task_2103(const REPORTER_BT_TASK* task) {
    return call_or<&ENGINE_HOST::report_bt_task_2103>(0, task);
}

int32_t engine_host_report_bt_task_5103(const REPORTER_BT_TASK* task) {
    return call_or<&ENGINE_HOST::report_bt_task_5103>(0, task);
}

int32_t engine_host_report_bt_file_5105(const REPORTER_BT_TASK* task, uint32_t file_index, const uint32_t* play_stat,
                                        uint32_t flag) {
    return call_or<&ENGINE_HOST::report_bt_file_5105>(0, task, file_index, play_stat, flag);
}

int32_t engine_host_report_emule_task_5003(const REPORTER_EMULE_TASK* task) {
    return call_or<&ENGINE_HOST::report_emule_task_5003>(0, task);
}

int32_t engine_host_report_emule_task_5005(const REPORTER_EMULE_TASK* task) {
    return call_or<&ENGINE_HOST::report_emule_task_5005>(0, task);
}

// Adding a hook of this kind takes a member in ENGINE_HOST and a wrapper here whose arguments
// match the member's in order and type.
int32_t engine_host_report_emule_task_5107(const REPORTER_EMULE_TASK* task, const uint32_t* play_stat,
                                           uint32_t reason) {
    return call_or<&ENGINE_HOST::report_emule_task_5107>(0, task, play_stat, reason);
}
