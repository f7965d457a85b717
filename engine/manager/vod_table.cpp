/*
 * Keeps a table of tasks that are played while they download and maps each public id to an entry
 * holding the engine task number, the request kind and a 20-byte lookup key. Creation starts the
 * engine if needed, makes and configures an engine task by kind, starts it and only then records
 * it. Reads and queries turn the id back into an engine task, check the network and pass the call
 * on. Stopping undoes creation and posts play statistics first. The table must be initialised
 * before tasks are created, and calls must not overlap because the shared map has no lock.
 */
#include "engine/manager/vod_table.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "engine/manager/dm_engine_calls.h"
#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/report_queue.h"
#include "engine/manager/scheduler.h"
#include "engine/manager/task_table.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "platform/log.h"

namespace {

// Null until vod_table_init and again after vod_table_uninit. The map owns its entries: they come
// from pw_malloc, so whoever erases one must also release it with pw_free.
std::map<uint32_t, OZR_VOD_ENTRY*>* g_table = nullptr;

// The text is given by pointer and length and need not end in a null byte; a length of zero counts
// as missing.
bool text_ok(const char* s, uint32_t n, uint32_t max) { return s != nullptr && n >= 1 && n <= max; }

// The task key of a URL: "%7C" stands for "|".
int32_t url_key(const char* url, uint32_t length, uint8_t* key) {
    std::string u(url, length);
    // "%7Cfile%7C" becomes "|file|". The search resumes at the replaced position, so the string
    // shrinks by two characters per hit and the loop ends. Creation and lookup both pass through
    // here, so either spelling gives the same key.
    for (size_t at = 0; (at = u.find("%7C", at)) != std::string::npos;) u.replace(at, 3, "|");
    return task_url_key(u.data(), static_cast<uint32_t>(u.size()), key);
}

// The caller picks the error code in bad, so one conversion serves both the cid and the gcid
// checks. A null text is refused before it is parsed.
int32_t hash_key(const char* hex, uint8_t* key, int32_t bad) {
    if (hex == nullptr || hex40_to_hash20(hex, key) < 0) return bad;
    return 0;
}

// The key of a creation request (kind 1 has none and keeps it zero).
int32_t request_key(const OZR_VOD_TASK_PARAM* r, uint8_t* key) {
    // Cleared first so that kinds without a key leave a defined value.
    std::memset(key, 0, 20);
    switch (r->kind) {
        case 0:
        case 4:
            if (!text_ok(r->url, r->url_length, VOD_TABLE_TEXT_MAX)) return OZR_ERR_INVALID_URL;
            return url_key(r->url, r->url_length, key);
        case 2:
        // Kind 6 is keyed by its cid although its engine task is created from the URL.
        case 6:
            return hash_key(r->cid, key, OZR_ERR_INVALID_CID);
        case 3:
            return hash_key(r->gcid, key, OZR_ERR_INVALID_CID);
        default:
            return 0;
    }
}

// The engine task of an id: an entry of the table, or a running task-table
// task for an id of at most 0x80000000.
int32_t engine_task_of(uint32_t id, uint32_t* engine_task, OZR_VOD_ENTRY** entry = nullptr) {
    if (entry != nullptr) *entry = nullptr;
    // The boundary value 0x80000000 itself still belongs to the task table; table entries are
    // looked up only above it. Such ids leave entry null, which callers must allow for.
    if (id <= 0x80000000u) {
        if (scheduler_engine_task_of(id, engine_task) != 0) return OZR_ERR_INVALID_TASK_ID;
        return 0;
    }
    if (g_table == nullptr) return OZR_ERR_INVALID_TASK_ID;
    auto it = g_table->find(id);
    if (it == g_table->end()) return OZR_ERR_INVALID_TASK_ID;
    *engine_task = it->second->engine_task;
    if (entry != nullptr) *entry = it->second;
    return 0;
}

// Yields 0 or DM_ERR_NETWORK_LOST, so callers can return the result directly when it is not zero.
int32_t network_check() { return ozr_is_network_ok(0) ? 0 : DM_ERR_NETWORK_LOST; }

// For a task that has been started: it is stopped before it is deleted. A task that failed before
// or while starting is only deleted by the creation code.
void drop_engine_task(uint32_t engine_task) {
    ozr_engine_stop_task(engine_task);
    ozr_engine_delete_task(engine_task);
}

// Every file of the torrent above 5,120 bytes (or above 4 GiB) that is not
// a padding file, in torrent order.
int32_t default_selection(const char* path, uint32_t mode, std::vector<uint32_t>* out) {
    OZR_TORRENT_INFO* info = nullptr;
    int32_t rc = ozr_torrent_parse_file(path, mode, &info);
    if (rc != 0) return rc;
    static constexpr char kPadding[] = "_____padding_file";
    // The stored numbers are positions in the torrent, not in the result. The loop stops once
    // VOD_TABLE_MAX_SUBFILES are chosen, so later files are left out.
    for (uint32_t i = 0; info->files != nullptr && i < info->file_count && out->size() < VOD_TABLE_MAX_SUBFILES; ++i) {
        const auto& f = info->files[i];
        // Compares only the prefix, without the terminating null, so a name such as
        // "_____padding_file_0" also counts as padding.
        const bool padding = f.name != nullptr && std::strncmp(f.name, kPadding, sizeof(kPadding) - 1) == 0;
        if ((f.size > TASK_SMALL_SUBFILE || f.size > 0xFFFFFFFFull) && !padding) out->push_back(i);
    }
    // Only a torrent without files is an error here; one whose files are all skipped returns 0
    // with an empty selection. The info is freed in both cases.
    if (info->file_count == 0) rc = OZR_ERR_NO_SUBFILE;
    ozr_torrent_free_info(info);
    return rc;
}

int32_t create_engine_task(const OZR_VOD_TASK_PARAM* r, const char* dir, uint32_t* task) {
    const uint32_t dir_len = static_cast<uint32_t>(std::strlen(dir));
    switch (r->kind) {
        case 0:
        case 6: {
            if (!text_ok(r->url, r->url_length, VOD_TABLE_TEXT_MAX)) return OZR_ERR_INVALID_URL;
            // Referrer and cookie are optional: an unusable one is left out and the task is still
            // created.
            const bool ref = text_ok(r->referrer, r->referrer_length, VOD_TABLE_TEXT_MAX);
            // The length is checked before the comparison so that strncmp stays within the given
            // text. A cookie without the leading "Cookie:" is replaced by an empty one.
            const bool cookie = r->cookie != nullptr && r->cookie_length >= 7 &&
                                r->cookie_length <= VOD_TABLE_TEXT_MAX && std::strncmp(r->cookie, "Cookie:", 7) == 0;
            return ozr_engine_create_new_task_by_url(r->url, r->url_length, ref ? r->referrer : nullptr,
                                                     ref ? r->referrer_length : 0, cookie ? r->cookie : "",
                                                     cookie ? r->cookie_length : 0, dir, dir_len, nullptr, 0, task);
        }
        case 1: {
            if (!text_ok(r->torrent_path, r->torrent_path_length, VOD_TABLE_TORRENT_PATH_MAX)) {
                return OZR_ERR_INVALID_TORRENT_PATH;
            }
            // Preset, so that mode has a value even if the lookup writes nothing.
            int32_t mode = TASK_ENCODING_MODE_DEFAULT;
            ozr_settings_get_int("system.encoding_mode", &mode);
            // The copy supplies the terminating null that the torrent parser needs, since the
            // request gives only a pointer and a length.
            const std::string path(r->torrent_path, r->torrent_path_length);
            std::vector<uint32_t> selected;
            // A list from the caller is used as it stands; the size and padding filter applies
            // only when none is given.
            if (r->selected_indexes != nullptr) {
                selected.assign(r->selected_indexes, r->selected_indexes + r->selected_count);
            } else {
                const int32_t rc = default_selection(path.c_str(), static_cast<uint32_t>(mode), &selected);
                if (rc != 0) return rc;
            }
            return ozr_engine_create_bt_task(path.data(), static_cast<uint32_t>(path.size()), dir, dir_len,
                                             selected.data(), static_cast<uint32_t>(selected.size()),
                                             static_cast<uint32_t>(mode), task);
        }
        case 2: {
            uint8_t cid[20];
            static const uint8_t kZero[20] = {};
            // A cid of twenty zero bytes parses correctly but is refused like a malformed one.
            if (hash_key(r->cid, cid, OZR_ERR_INVALID_CID) != 0 || std::memcmp(cid, kZero, 20) == 0) {
                return OZR_ERR_INVALID_CID;
            }
            return ozr_engine_create_new_task_by_cid(cid, r->file_size, r->cid, 40, dir, dir_len, task);
        }
        case 3: {
            // Both hashes are needed, and each reports its own error code. The gcid is passed in
            // binary and also as its 40-character text.
            uint8_t cid[20], gcid[20];
            if (hash_key(r->cid, cid, OZR_ERR_INVALID_CID) != 0) return OZR_ERR_INVALID_CID;
            if (hash_key(r->gcid, gcid, OZR_ERR_GCID) != 0) return OZR_ERR_GCID;
            return ozr_engine_create_task_by_tcid(cid, r->file_size, gcid, r->gcid, 40, dir, dir_len, task);
        }
        case 4:
            if (!text_ok(r->url, r->url_length, VOD_TABLE_TEXT_MAX)) return OZR_ERR_INVALID_URL;
            return ozr_engine_create_emule_task(r->url, r->url_length, dir, dir_len, nullptr, 0, task);
        default:
            return OZR_ERR_WRONG_TASK_TYPE;
    }
}

// Engine statuses 1 and 2 both count as running, and any value above 4 is shown as paused.
uint32_t state_of(uint32_t engine_status) {
    switch (engine_status) {
        case 0:
            return OZR_TASK_STATE_WAITING;
        case 1:
        case 2:
            return OZR_TASK_STATE_RUNNING;
        case 3:
            return OZR_TASK_STATE_SUCCESS;
        case 4:
            return OZR_TASK_STATE_FAILED;
        default:
            return OZR_TASK_STATE_PAUSED;
    }
}

// Must run while the engine task still exists, because the text is fetched from it. A failed fetch
// or an empty text posts nothing, and the caller is not told.
void report_play_statistics(uint32_t engine_task) {
    char stat[VOD_TABLE_TEXT_MAX + 1] = {};
    if (oz_vod_get_origin_stat(engine_task, stat) != 0) return;
    stat[VOD_TABLE_TEXT_MAX] = '\0';
    if (stat[0] != '\0') report_queue_post_named(VOD_TABLE_REPORT_NAME, stat);
}

}  // namespace

int32_t vod_table_init(void) {
    // A repeated call keeps the existing table and its entries.
    if (g_table != nullptr) return 0;
    g_table = new (std::nothrow) std::map<uint32_t, OZR_VOD_ENTRY*>();
    return g_table != nullptr ? 0 : ERR_OUT_OF_MEMORY;
}

int32_t vod_table_uninit(void) {
    if (g_table == nullptr) return 0;
    // Unlike a single stop, this posts no statistics and does not check the network, so every
    // entry is released even when offline. The map is deleted afterwards because it holds only
    // pointers.
    for (auto& kv : *g_table) {
        drop_engine_task(kv.second->engine_task);
        pw_free(kv.second);
    }
    delete g_table;
    g_table = nullptr;
    return 0;
}

int32_t vod_table_create_task(const OZR_VOD_TASK_PARAM* r, uint32_t* id) {
    if (r == nullptr || id == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_table == nullptr) return ERR_GENERIC;
    if (!ozr_is_network_ok(1)) return DM_ERR_NETWORK_LOST;
    // Refused before the engine is started; other unknown kinds are turned down later, in
    // create_engine_task.
    if (r->kind == 5) return OZR_ERR_WRONG_TASK_TYPE;
    if (!em_is_oz_running()) {
        const int32_t rc = dm_start_engine();
        if (rc != 0) return rc;
        // A successful start is not taken as proof: the engine must also report that it runs
        // before a task is created.
        if (!em_is_oz_running()) return ERR_GENERIC;
    }
    uint32_t task = 0;
    int32_t rc = create_engine_task(r, ozr_get_system_path(), &task);
    if (rc != 0) return rc;
    // Applied to every task of this table, whatever the request's no_disk says; that field is only
    // stored and reported back. Both settings are made before the start, and the first failure
    // skips the remaining steps.
    rc = ozr_engine_vod_set_no_disk(task);
    if (rc == 0 && r->checked_read == 1) rc = ozr_engine_vod_set_checked_read(task);
    if (rc == 0) rc = ozr_engine_start_task(task);
    if (rc != 0) {
        ozr_engine_delete_task(task);
        return rc;
    }
    void* mem = nullptr;
    rc = pw_malloc(sizeof(OZR_VOD_ENTRY), &mem);
    // From here on the task is running, so each failure must stop it as well as delete it.
    if (rc != 0 || mem == nullptr) {
        drop_engine_task(task);
        return rc != 0 ? rc : ERR_OUT_OF_MEMORY;
    }
    auto* e = static_cast<OZR_VOD_ENTRY*>(std::memset(mem, 0, sizeof(OZR_VOD_ENTRY)));
    // The id is derived from the engine number: engine task 5 gets VOD_TABLE_ID_BASE + 5.
    e->id = task + VOD_TABLE_ID_BASE;
    e->kind = r->kind;
    e->engine_task = task;
    e->checked_read = r->checked_read;
    e->no_disk = r->no_disk;
    request_key(r, e->key);
    try {
        // When the id is already present, emplace leaves the old entry in place and does not take
        // the new one, which the cleanup below frees. Running out of memory is turned into an
        // error code so that it takes the same path.
        if (!g_table->emplace(e->id, e).second) rc = OZR_ERR_TASK_EXISTS;
    } catch (const std::bad_alloc&) {
        rc = ERR_OUT_OF_MEMORY;
    }
    if (rc != 0) {
        drop_engine_task(task);
        pw_free(e);
        return rc;
    }
    *id = e->id;
    return 0;
}

int32_t vod_table_stop_task(uint32_t id) {
    // Ids of the task table are accepted and nothing is done to them here.
    if (id <= 0x80000000u) return 0;
    if (g_table == nullptr) return OZR_ERR_INVALID_TASK_ID;
    auto it = g_table->find(id);
    if (it == g_table->end()) return OZR_ERR_INVALID_TASK_ID;
    // Checked before anything changes: when the network is lost the entry stays in the table and
    // the stop can be repeated.
    if (int32_t rc = network_check()) return rc;
    OZR_VOD_ENTRY* e = it->second;
    // The order matters: statistics need the live task, and the entry is freed last because its
    // engine_task is used until then. The pointer was copied out since erasing invalidates the
    // iterator.
    report_play_statistics(e->engine_task);
    drop_engine_task(e->engine_task);
    g_table->erase(it);
    pw_free(e);
    return 0;
}

// An unknown id is reported ahead of a lost network. The same two checks, in this order, guard the
// queries below.
int32_t vod_table_read(uint32_t id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return ozr_engine_vod_read_file(task, offset, length, buffer, timeout_ms);
}

int32_t vod_table_get_buffer_percent(uint32_t id, int32_t* percent) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return ozr_engine_vod_get_buffer_percent(task, percent);
}

int32_t vod_table_get_bit_rate(uint32_t id, uint32_t index, uint32_t* rate) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return oz_vod_get_bit_rate(task, index, rate);
}

int32_t vod_table_get_download_position(uint32_t id, uint64_t* position) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return oz_vod_get_download_position(task, position);
}

int32_t vod_table_set_report_info(uint32_t id, uint32_t* record) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return oz_vod_set_report_info(task, record);
}

int32_t vod_table_get_server_host(uint32_t id, char* buffer) {
    uint32_t task = 0;
    if (int32_t rc = engine_task_of(id, &task)) return rc;
    if (int32_t rc = network_check()) return rc;
    return oz_vod_get_origin_host(task, buffer);
}

int32_t vod_table_get_task_info(uint32_t id, OZR_TASK_INFO* info) {
    uint32_t task = 0;
    OZR_VOD_ENTRY* e = nullptr;
    if (int32_t rc = engine_task_of(id, &task, &e)) return rc;
    if (int32_t rc = network_check()) return rc;
    OZ_TASK_STATUS st{};
    const int32_t rc = ozr_engine_get_task_info(task, &st);
    if (rc != 0) return rc;
    // Cleared only after the engine has answered, so a failed call leaves the caller's structure
    // untouched.
    std::memset(info, 0, sizeof(*info));
    info->task_id = id;
    info->state = state_of(st.status);
    // Without a table entry, as for ids up to 0x80000000, the kind and both flags are reported as
    // 0.
    info->task_type = e != nullptr ? e->kind : 0;
    info->file_size = st.file_size;
    info->downloaded_size = st.received_size;
    info->start_time = st.start_time;
    info->stop_time = st.status_time;
    info->failure_code = st.failure_code;
    info->bt_file_count = 0;
    info->reserved = e != nullptr ? e->checked_read : 0;
    info->is_memory_only = e != nullptr ? e->no_disk : 0;
    return 0;
}

int32_t vod_table_get_running_info(uint32_t id, OZR_RUNNING_TASK_INFO* info) {
    // The engine number is computed from the id alone. Neither the table nor the network is
    // consulted, so an id without an entry fails only if the engine rejects it.
    if (id <= VOD_TABLE_ID_BASE || info == nullptr) return OZR_ERR_INVALID_TASK_ID;
    OZ_TASK_STATUS st{};
    const int32_t rc = oz_get_task_info(id + VOD_TABLE_ENGINE_OFFSET, &st);
    if (rc != 0) return rc;
    info->state = state_of(st.status) & 0xFF;
    info->file_size = st.file_size;
    info->downloaded_size = st.received_size;
    info->speed = st.speed;
    info->other_speed = st.other_speed;
    // Server and peer connections are added together, here and for those still connecting.
    info->connected_pipes = st.server_pipes + st.peer_pipes;
    info->connecting_pipes = st.server_pipes_connecting + st.peer_pipes_connecting;
    return 0;
}

int32_t vod_table_find_by_key(const OZR_TASK_KEY* key, uint32_t* id) {
    // Tested before the arguments, so an empty table answers "not found" even for a null key.
    if (g_table == nullptr || g_table->empty()) return OZR_ERR_NOT_FOUND;
    if (key == nullptr || id == nullptr) return ERR_INVALID_ARGUMENT;
    uint8_t k[20] = {};
    int32_t rc = 0;
    switch (key->kind) {
        case 0:
        case 4:
            rc = key->url != nullptr && key->url_length > 0 ? url_key(key->url, key->url_length, k)
                                                            : OZR_ERR_INVALID_URL;
            break;
        case 2:
        case 3:
        case 6:
            // The three hash kinds share one hex field; it must hold the hash that creation used
            // as key, which is the gcid for kind 3 and the cid for 2 and 6.
            rc = hex40_to_hash20(key->hex, k) < 0 ? OZR_ERR_UNSUPPORTED_LINK : 0;
            break;
        default:
            rc = OZR_ERR_UNSUPPORTED_LINK;
            break;
    }
    if (rc != 0) return rc;
    // A linear scan, as the map is ordered by id and not by key. Kinds are not compared, and when
    // several entries share a key the lowest id is returned.
    for (auto& kv : *g_table) {
        if (std::memcmp(kv.second->key, k, 20) == 0) {
            *id = kv.first;
            return 0;
        }
    }
    return OZR_ERR_NOT_FOUND;
}

// Gives 0 before initialisation too.
uint32_t vod_table_count(void) { return g_table != nullptr ? static_cast<uint32_t>(g_table->size()) : 0; }
