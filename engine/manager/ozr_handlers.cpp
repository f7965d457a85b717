#include "engine/manager/ozr_handlers.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/manager/dm_engine_calls.h"
#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/scheduler.h"
#include "engine/manager/task_store.h"
#include "engine/manager/task_table.h"
#include "engine/manager/vod_table.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "platform/log.h"

namespace {

bool g_dir_check_due = false;

uint32_t now_seconds() {
    uint32_t s = 0;
    pw_time(&s);
    return s;
}

bool is_cache_task(const TASK_HANDLE* t) { return (t->fixed->task_id & TASK_ID_CACHE_BIT) != 0; }

// The extra-record block of a task (from memory or the store).
bool read_extra(TASK_HANDLE* t, std::vector<uint8_t>* out) {
    const TASK_RECORD_FIXED* f = t->fixed;
    out->clear();
    if (f->extra_length == 0) return true;
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        if (m->extra == nullptr) return false;
        out->assign(m->extra, m->extra + f->extra_length);
        return true;
    }
    out->resize(f->extra_length);
    uint32_t len = f->extra_length;
    const int32_t rc = task_record_is_bt(f) ? task_store_read_bt_extra(t, out->data(), &len)
                                            : task_store_read_extra(t, out->data(), &len);
    out->resize(len);
    return rc == 0;
}

// Adds or overwrites one extra record and stores the new block.
int32_t put_extra(TASK_HANDLE* t, uint16_t kind, const void* data, uint16_t length) {
    std::vector<uint8_t> block;
    if (!read_extra(t, &block)) return OZR_ERR_STORE_READ;
    uint8_t* out = nullptr;
    uint32_t out_length = 0;
    int32_t rc = task_extra_put(block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()), kind, data,
                                length, &out, &out_length);
    if (rc != 0) return rc;
    rc = task_record_is_bt(t->fixed) ? task_store_set_bt_extra(t, out, out_length)
                                     : task_store_set_extra(t, out, out_length);
    if (rc == 0) t->fixed->flags |= TASK_FLAG_EXTRA;
    pw_free(out);
    return rc;
}

void hex_upper(const uint8_t* b, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 15];
    }
    out[40] = '\0';
}

const uint8_t* cid_of(TASK_HANDLE* t) {
    if (TASK_RECORD_MEM* m = task_record_mem(t)) return m->cid;
    return task_store_read_cid(t);
}

// Keeps a cloud-play cache task that a creation asked for again.
int32_t keep_cache_task(TASK_HANDLE* t) {
    t->cache_kept = 1;
    t->cache_kept_time = now_seconds();
    t->cache_keep_seconds = -1;
    uint32_t state[3] = {1, t->cache_kept_time, 0xFFFFFFFFu};
    put_extra(t, TASK_EXTRA_CACHE_STATE, state, sizeof(state));
    const uint32_t s = task_table_state(t);
    if (s != OZR_TASK_STATE_SUCCESS) {
        task_table_leave_queue(t);
        task_table_join_queue(t);
        if (s == OZR_TASK_STATE_PAUSED) task_table_set_state(t, OZR_TASK_STATE_WAITING);
    }
    return 0;
}

// Moves a file when it exists; false when it exists and cannot be moved.
bool move_if_present(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) return false;
    if (::lstat(to.c_str(), &st) == 0) return false;  // never replace another file
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Moves one task and its files to dir. The task stays where it was when one
// of its files cannot go with it.
int32_t move_task(TASK_HANDLE* t, const std::string& dir) {
    char old_dir[512], name[512];
    int32_t rc = task_table_get_directory(t, old_dir, sizeof(old_dir));
    if (rc == 0) rc = task_table_get_file_name(t, name, sizeof(name));
    if (rc != 0) return rc;
    const std::string from = join(old_dir, name), to = join(dir, name);
    const char* parts[] = {"", ".vx", ".vx.cfg"};
    std::vector<int> moved;
    for (int i = 0; i < 3; ++i) {
        if (!move_if_present(from + parts[i], to + parts[i])) {
            // put back what already went
            for (int j : moved) ::rename((to + parts[j]).c_str(), (from + parts[j]).c_str());
            return OZR_ERR_FILE_EXISTS;
        }
        moved.push_back(i);
    }
    rc = task_table_set_directory(t, dir.data(), static_cast<uint32_t>(dir.size()));
    if (rc != 0) {
        for (int j : moved) ::rename((to + parts[j]).c_str(), (from + parts[j]).c_str());
    }
    return rc;
}

}  // namespace

void handlers_before_pass(void) {
    if (g_dir_check_due && !dm_is_loading()) {
        g_dir_check_due = false;
        h_check_task_directories();
    }
}

int32_t h_create_task(const OZR_CREATE_TASK_PARAM* param, uint32_t* task_id) {
    if (param == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    // a creation while the list loads waits for the load, so that its key is
    // checked against every stored task and its id is never one in use
    if (dm_is_loading() && dm_wait_loaded(10000) != 0) return OZR_ERR_BUSY;
    OZR_CREATE_TASK_PARAM p = *param;
    p.memory_only = 0;
    uint32_t id = 0;
    int32_t rc = task_table_add(&p, &id, 0);
    if (rc == OZR_ERR_TASK_EXISTS) {
        TASK_HANDLE* t = task_table_find(id);
        *task_id = id;
        if (t != nullptr && is_cache_task(t) && !(t->fixed->flags & TASK_FLAG_MEMORY_ONLY) && !t->cache_kept) {
            keep_cache_task(t);
            scheduler_post_pass();
            return 0;
        }
        return rc;
    }
    if (rc != 0) return rc;
    *task_id = id;
    if (!p.create_paused) ozr_is_network_ok(1);
    scheduler_wake();
    scheduler_post_pass();
    return 0;
}

namespace {

int32_t start_common(uint32_t task_id, bool now) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    const uint32_t s = task_table_state(t);
    const bool accepted = s == OZR_TASK_STATE_PAUSED || s == OZR_TASK_STATE_FAILED ||
                          (now && s == OZR_TASK_STATE_WAITING && !scheduler_is_running(task_id));
    if (!accepted) return OZR_ERR_WRONG_TASK_STATE;
    if (task_file_is_complete(t)) {
        // the file is complete and checked: nothing to download
        task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
        task_table_leave_queue(t);
        scheduler_post_pass();
        return 0;
    }
    task_table_join_queue(t);
    int32_t rc = 0;
    if (now) {
        rc = scheduler_start_task(t);
    } else {
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
        scheduler_wake();
    }
    scheduler_post_pass();
    return rc == SCHED_ERR_WAITING ? 0 : rc;
}

}  // namespace

int32_t h_start_task(uint32_t task_id) { return start_common(task_id, false); }

int32_t h_start_task_now(uint32_t task_id) { return start_common(task_id, true); }

int32_t h_pause_task(uint32_t task_id) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    const uint32_t s = task_table_state(t);
    const bool cloud_pause = is_cache_task(t) && !t->cache_kept;
    if (s == OZR_TASK_STATE_SUCCESS) {
        if (task_table_playing_task() == task_id) task_table_set_playing_task(0);
        if (!cloud_pause) return OZR_ERR_WRONG_TASK_STATE;
        if (t->fixed->flags & TASK_FLAG_MEMORY_ONLY) task_table_delete(task_id, 1);
        return 0;
    }
    if (s == OZR_TASK_STATE_RUNNING && scheduler_is_running(task_id)) {
        t->pause_requested = 1;
        scheduler_note_pause();
        scheduler_post_pass();
        return 0;
    }
    if (s == OZR_TASK_STATE_WAITING || s == OZR_TASK_STATE_RUNNING) {
        task_table_set_state(t, OZR_TASK_STATE_PAUSED);
        scheduler_post_pass();
        return 0;
    }
    return cloud_pause ? 0 : OZR_ERR_WRONG_TASK_STATE;
}

int32_t h_delete_task(uint32_t task_id, int32_t delete_file) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    // the engine lets the task's files go before they are removed
    if (scheduler_is_running(task_id)) scheduler_forget_task(t);
    if (task_table_playing_task() == task_id) task_table_set_playing_task(0);
    const int32_t rc = task_table_delete(task_id, delete_file || is_cache_task(t) ? 1 : 0);
    scheduler_post_pass();
    return rc;
}

int32_t h_get_task_info(uint32_t task_id, OZR_TASK_INFO* info) {
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    // the state is the recorded one: a task is successful only once the
    // engine finished and checked its file, whatever the sizes say
    return task_table_task_info(t, info);
}

int32_t h_get_task_cid(uint32_t task_id, char* cid) {
    if (cid == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    const TASK_RECORD_FIXED* f = t->fixed;
    const uint32_t type = task_record_type(f);
    if (type == OZR_TASK_CREATE_BY_CID || type == OZR_TASK_CREATE_BY_LAN_URL) {
        hex_upper(f->key, cid);
        return 0;
    }
    if ((type == OZR_TASK_CREATE_BY_URL || type == OZR_TASK_CREATE_BY_CID_GCID) && (f->flags & TASK_FLAG_CID)) {
        const uint8_t* c = cid_of(t);
        if (c == nullptr) return OZR_ERR_STORE_READ;
        hex_upper(c, cid);
        return 0;
    }
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task != 0 && !task_record_is_bt(f)) {
        uint8_t c[20] = {};
        if (ozr_engine_get_task_tcid(engine_task, c) == 0) {
            hex_upper(c, cid);
            return 0;
        }
    }
    return type == OZR_TASK_CREATE_BY_URL || type == OZR_TASK_CREATE_BY_CID_GCID || type == OZR_TASK_CREATE_BY_ED2K
               ? OZR_ERR_INVALID_CID
               : OZR_ERR_WRONG_TASK_TYPE;
}

int32_t h_get_task_ids_by_state(uint32_t state, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading() && dm_wait_loaded(10000) != 0) return OZR_ERR_BUSY;
    return task_table_ids_by_state(state, ids, count);
}

int32_t h_get_all_task_ids(uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    return task_table_all_ids(ids, count);
}

int32_t h_get_total_sizes(uint64_t* all, uint64_t* unstarted) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    if (all != nullptr) *all = task_table_total_file_size();
    if (unstarted != nullptr) *unstarted = task_table_undownloaded_file_size();
    return 0;
}

int32_t h_add_server_resource(uint32_t task_id, const OZR_SERVER_RESOURCE_PARAM* r) {
    if (r == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    if (task_record_type(t->fixed) == OZR_TASK_CREATE_BY_LAN_URL) return OZR_ERR_WRONG_TASK_TYPE;
    if (r->url == nullptr || r->url_length < 7 || r->url_length > 1023) return OZR_ERR_INVALID_URL;
    if ((r->referrer_length > 0 && r->referrer == nullptr) || r->referrer_length > 1023 ||
        (r->cookie_length > 0 && r->cookie == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    // head: a zero word, then the caller's 32 bytes (first word -1 for tasks
    // other than torrent tasks); then URL, referrer and cookie, each ended by NUL
    std::vector<uint8_t> rec(40, 0);
    uint32_t head[8];
    std::memcpy(head, r->head, sizeof(head));
    if (!task_record_is_bt(t->fixed)) head[0] = 0xFFFFFFFFu;
    std::memcpy(rec.data() + 4, head, sizeof(head));
    auto add_text = [&rec](const char* s, uint32_t n) {
        if (s != nullptr) rec.insert(rec.end(), s, s + n);
        rec.push_back(0);
    };
    add_text(r->url, r->url_length);
    add_text(r->referrer, r->referrer_length);
    std::string cookie;
    if (r->cookie_length > 0) {
        cookie.assign(r->cookie, r->cookie_length);
        if (cookie.rfind("Cookie:", 0) != 0) cookie = "Cookie:" + cookie;
    }
    add_text(cookie.data(), static_cast<uint32_t>(cookie.size()));
    if (rec.size() > 0xFFFF) return OZR_ERR_COOKIE;
    const int32_t rc = put_extra(t, TASK_EXTRA_SERVER_RESOURCE, rec.data(), static_cast<uint16_t>(rec.size()));
    if (rc != 0) return rc;
    // a running task gets the source at once
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task != 0) scheduler_add_resource(engine_task, rec.data(), static_cast<uint32_t>(rec.size()));
    return 0;
}

int32_t h_get_task_id_by_key(const OZR_TASK_KEY* key, uint32_t* task_id) {
    if (key == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    uint8_t k[20] = {};
    switch (key->kind) {
        case 0:
        case 4: {
            const int32_t rc = task_url_key(key->url, key->url_length, k);
            if (rc != 0) return rc;
            break;
        }
        case 1:
        case 2:
        case 3:
        case 6:
            if (hex40_to_hash20(key->hex, k) < 0) return OZR_ERR_UNSUPPORTED_LINK;
            break;
        default:
            return OZR_ERR_WRONG_TASK_TYPE;
    }
    if (task_table_find_by_key(task_table_key_kind(key->kind), k, task_id) == 0) return 0;
    return vod_table_find_by_key(key, task_id);
}

int32_t h_set_ostrel_mode(uint32_t task_id, uint32_t flag) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr || is_cache_task(t)) return OZR_ERR_INVALID_TASK_ID;
    return put_extra(t, TASK_EXTRA_OSTREL_MODE, &flag, sizeof(flag));
}

int32_t h_get_ostrel_mode(uint32_t task_id, uint32_t* flag) {
    if (flag == nullptr) return ERR_INVALID_ARGUMENT;
    *flag = 0;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    std::vector<uint8_t> block;
    if (!read_extra(t, &block)) return OZR_ERR_STORE_READ;
    const uint8_t* data = nullptr;
    uint16_t n = 0;
    if (!block.empty() &&
        task_extra_find(block.data(), static_cast<uint32_t>(block.size()), TASK_EXTRA_OSTREL_MODE, &data, &n) == 0 &&
        n >= 4) {
        std::memcpy(flag, data, 4);
    }
    return 0;
}

int32_t h_set_vod_cache_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return OZR_ERR_INVALID_PATH;
    const int32_t rc = pw_test_dir_writable(path);
    if (rc != 0) return rc;
    ozr_settings_set_str("system.vod_cache_path", path);
    if (dm_is_loading()) {
        g_dir_check_due = true;
        return 0;
    }
    h_check_task_directories();
    return 0;
}

int32_t h_check_task_directories(void) {
    char target[256] = "";
    ozr_settings_get_str("system.download_path", target);
    if (target[0] == '\0') return 0;
    if (task_table_count() == 0 && !pw_dir_exists(target)) pw_mkdir(target);
    std::vector<uint32_t> ids(task_table_count());
    uint32_t n = static_cast<uint32_t>(ids.size());
    if (n == 0) return 0;
    if (task_table_all_ids(ids.data(), &n) != 0) return 0;
    ids.resize(n);
    const std::string dir = target;
    for (uint32_t id : ids) {
        TASK_HANDLE* t = task_table_find(id);
        if (t == nullptr || task_record_is_bt(t->fixed) || is_cache_task(t)) continue;
        // a running task's files are open in the engine: it moves at a later check
        if (scheduler_is_running(id)) {
            g_dir_check_due = true;
            continue;
        }
        char cur[512];
        if (task_table_get_directory(t, cur, sizeof(cur)) != 0) continue;
        std::string c = cur;
        while (c.size() > 1 && c.back() == '/') c.pop_back();
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        if (c == d) continue;
        if (!pw_dir_exists(target)) return OZR_ERR_INVALID_PATH;
        const int32_t rc = move_task(t, dir);
        if (rc != 0) LOG_WARN("ozr", "task %u stays in its directory: %d", id, rc);
    }
    return 0;
}
