/*
 * Carries out the task and cloud-play requests on the task table, the task store and the
 * scheduler. A handler that takes a task id answers OZR_ERR_BUSY while the list loads, then finds
 * the task, changes its state or its extra-record block, and leaves starting and stopping to the
 * scheduler, which is told by a posted pass. A pause of a running task is therefore only a
 * request, noted in pause_requested. Cache tasks share the table with ordinary ones but are
 * paused, deleted and replaced more freely until cache_kept is set. A directory check that cannot
 * finish at once is remembered in g_dir_check_due and taken up again by handlers_before_pass.
 */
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

// Set when the directory check came too early: the task list was still loading, or a running task
// had to be skipped.
bool g_dir_check_due = false;

// A cache task is known by a bit of its id, so the id alone tells the two sorts of task apart.
bool is_cache_task(const TASK_HANDLE* t) { return (t->fixed->task_id & TASK_ID_CACHE_BIT) != 0; }

// The extra-record block of a task (from memory or the store).
bool read_extra(TASK_HANDLE* t, std::vector<uint8_t>* out) {
    const TASK_RECORD_FIXED* f = t->fixed;
    out->clear();
    // A task without extra records is a success with an empty block, so callers must test for
    // empty before they pass the data on.
    if (f->extra_length == 0) return true;
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        // A recorded length without a block is a failure and not an empty block; otherwise
        // put_extra would build a new block that lacks the records counted here.
        if (m->extra == nullptr) return false;
        out->assign(m->extra, m->extra + f->extra_length);
        return true;
    }
    out->resize(f->extra_length);
    // The length goes in as the size of the buffer and is read back after the call, so that the
    // vector is cut to what the store reported.
    uint32_t len = f->extra_length;
    const int32_t rc = task_record_is_bt(f) ? task_store_read_bt_extra(t, out->data(), &len)
                                            : task_store_read_extra(t, out->data(), &len);
    out->resize(len);
    return rc == 0;
}

// Adds or overwrites one extra record and stores the new block.
int32_t put_extra(TASK_HANDLE* t, uint16_t kind, const void* data, uint16_t length) {
    std::vector<uint8_t> block;
    // Stops here when the old block cannot be read, because storing a block with only the new
    // record would lose the others.
    if (!read_extra(t, &block)) return OZR_ERR_STORE_READ;
    uint8_t* out = nullptr;
    uint32_t out_length = 0;
    // Builds a complete new block in out; the old one is passed as null when the task has no
    // records yet.
    int32_t rc = task_extra_put(block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()), kind, data,
                                length, &out, &out_length);
    if (rc != 0) return rc;
    rc = task_record_is_bt(t->fixed) ? task_store_set_bt_extra(t, out, out_length)
                                     : task_store_set_extra(t, out, out_length);
    // Set only once the block is stored. h_load_cache_states skips tasks without this flag, so a
    // block stored without it would not be looked at there.
    if (rc == 0) t->fixed->flags |= TASK_FLAG_EXTRA;
    // The block is released here whether or not the store took it.
    pw_free(out);
    return rc;
}

// Writes 20 bytes as 40 upper-case digits and a NUL, so out needs room for 41 characters. The high
// half of a byte comes first: 0xAF gives "AF".
void hex_upper(const uint8_t* b, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 15];
    }
    out[40] = '\0';
}

// Takes the CID from the record in memory when the task has one, else from the store. The result
// can be null, which h_get_task_cid reports as OZR_ERR_STORE_READ.
const uint8_t* cid_of(TASK_HANDLE* t) {
    if (TASK_RECORD_MEM* m = task_record_mem(t)) return m->cid;
    return task_store_read_cid(t);
}

// Keeps a cloud-play cache task that a creation asked for again.
int32_t keep_cache_task(TASK_HANDLE* t) {
    t->cache_kept = 1;
    t->cache_kept_time = pw_now_s();
    // A negative value means kept without a time limit, see cache_keep_running.
    t->cache_keep_seconds = -1;
    // Three words: kept, time of keeping, seconds to keep. 0xFFFFFFFF is the -1 from above as an
    // unsigned word, and h_load_cache_states turns it back. Order and size must stay in step with
    // that reader.
    uint32_t state[3] = {1, t->cache_kept_time, 0xFFFFFFFFu};
    put_extra(t, TASK_EXTRA_CACHE_STATE, state, sizeof(state));
    const uint32_t s = task_table_state(t);
    if (s != OZR_TASK_STATE_SUCCESS) {
        task_table_leave_queue(t);
        task_table_join_queue(t);
        // Only a paused task is set to waiting. A failed one joins the queue but keeps its state.
        if (s == OZR_TASK_STATE_PAUSED) task_table_set_state(t, OZR_TASK_STATE_WAITING);
    }
    return 0;
}

// Moves a file when it exists; false when it exists and cannot be moved.
bool move_if_present(const std::string& from, const std::string& to) {
    // A missing source counts as success, since a task need not have all of its files. lstat does
    // not follow links, so a symbolic link fails the regular-file test below and is not moved.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) return false;
    if (::lstat(to.c_str(), &st) == 0) return false;  // never replace another file
    // rename does not work across file systems; such a move fails here and the task keeps its
    // directory.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Adds a slash only where one is needed: "a" and "a/" both give "a/f" for the name "f", and an
// empty directory gives just "f".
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
    // The file itself has the empty suffix and goes first, followed by the two companion files
    // that share its name.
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
    // The record changes last, after the files have moved, so that it does not name a directory
    // the files never reached.
    rc = task_table_set_directory(t, dir.data(), static_cast<uint32_t>(dir.size()));
    if (rc != 0) {
        for (int j : moved) ::rename((to + parts[j]).c_str(), (from + parts[j]).c_str());
    }
    return rc;
}

}  // namespace

// Runs a directory check that was put off, once the list is loaded. The flag is cleared before the
// call because the check sets it again for tasks that are still running; clearing it afterwards
// would lose that.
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
    // Works on a copy, so that memory_only can be forced off without changing the caller's
    // parameters.
    OZR_CREATE_TASK_PARAM p = *param;
    p.memory_only = 0;
    uint32_t id = 0;
    // On OZR_ERR_TASK_EXISTS the id is that of the task already in the table, and the code below
    // relies on it.
    int32_t rc = task_table_add(&p, &id, 0);
    if (rc == OZR_ERR_TASK_EXISTS) {
        TASK_HANDLE* t = task_table_find(id);
        *task_id = id;
        // A cache task with a file on disk that is not yet kept is turned into a kept one, and the
        // creation succeeds with its id. Any other duplicate is answered with OZR_ERR_TASK_EXISTS,
        // but the caller still gets the id of the existing task.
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

// Shared by both start calls. With now set the task is started within this call; without it the
// task is set to waiting and the scheduler is woken to choose it.
int32_t start_common(uint32_t task_id, bool now) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    const uint32_t s = task_table_state(t);
    // A paused or failed task can be started either way. A waiting one is accepted only with now:
    // h_start_task answers OZR_ERR_WRONG_TASK_STATE for it, while h_start_task_now starts it ahead
    // of its turn.
    const bool accepted = s == OZR_TASK_STATE_PAUSED || s == OZR_TASK_STATE_FAILED ||
                          (now && s == OZR_TASK_STATE_WAITING && !scheduler_is_running(task_id));
    if (!accepted) return OZR_ERR_WRONG_TASK_STATE;
    // The task's record is read once, for the completeness check and the
    // engine task's creation.
    SCHED_TASK_SNAPSHOT snapshot;
    scheduler_read_task(t, &snapshot);
    if (task_snapshot_is_complete(t, snapshot)) {
        // the file is complete and checked: nothing to download
        task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
        task_table_leave_queue(t);
        scheduler_post_pass();
        return 0;
    }
    task_table_join_queue(t);
    int32_t rc = 0;
    if (now) {
        // Hands over the snapshot read above, so the record need not be read a second time.
        rc = scheduler_start_task_from(t, &snapshot);
    } else {
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
        scheduler_wake();
    }
    scheduler_post_pass();
    // SCHED_ERR_WAITING means that the task could not start yet and waits, which is no failure for
    // the caller.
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
    // A cache task that nobody asked to keep is paused on behalf of playback. Such a pause is
    // answered with 0 even when there is nothing left to stop.
    const bool cloud_pause = is_cache_task(t) && !t->cache_kept;
    if (s == OZR_TASK_STATE_SUCCESS) {
        // The playing mark is cleared even when the call then answers OZR_ERR_WRONG_TASK_STATE for
        // an ordinary finished task.
        if (task_table_playing_task() == task_id) task_table_set_playing_task(0);
        if (!cloud_pause) return OZR_ERR_WRONG_TASK_STATE;
        // A finished task held only in memory is removed by the pause. The handle must not be used
        // after this.
        if (t->fixed->flags & TASK_FLAG_MEMORY_ONLY) task_table_delete(task_id, 1);
        return 0;
    }
    // The state is not changed here: the task is still running in the scheduler, so the pause is
    // only requested and left to the posted pass.
    if (s == OZR_TASK_STATE_RUNNING && scheduler_is_running(task_id)) {
        t->pause_requested = 1;
        scheduler_note_pause();
        scheduler_post_pass();
        return 0;
    }
    // Nothing runs in the scheduler for this task, even if its recorded state says running, so the
    // state can be set directly.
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
    // The condition groups as (delete_file || is_cache_task(t)) ? 1 : 0, so a cache task's files
    // are removed even when the caller asked to keep them.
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

// Looks for the CID in three places, from cheapest to dearest: the task's key, the CID recorded
// with the task, and the engine while the task runs. The buffer must hold 41 characters.
int32_t h_get_task_cid(uint32_t task_id, char* cid) {
    if (cid == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    const TASK_RECORD_FIXED* f = t->fixed;
    const uint32_t type = task_record_type(f);
    // For these two types the 20-byte key is the CID itself.
    if (type == OZR_TASK_CREATE_BY_CID || type == OZR_TASK_CREATE_BY_LAN_URL) {
        hex_upper(f->key, cid);
        return 0;
    }
    // The flag says that a CID was recorded; without it the store is not asked and the engine is
    // the only source left.
    if ((type == OZR_TASK_CREATE_BY_URL || type == OZR_TASK_CREATE_BY_CID_GCID) && (f->flags & TASK_FLAG_CID)) {
        const uint8_t* c = cid_of(t);
        if (c == nullptr) return OZR_ERR_STORE_READ;
        hex_upper(c, cid);
        return 0;
    }
    // Zero means that no engine task exists, so a task that is not running gets no CID from here.
    // Tasks by ed2k link have no other source in this function.
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task != 0 && !task_record_is_bt(f)) {
        uint8_t c[20] = {};
        if (ozr_engine_get_task_tcid(engine_task, c) == 0) {
            hex_upper(c, cid);
            return 0;
        }
    }
    // Types that can have a CID answer that it is not known yet; for the rest, such as torrent
    // tasks, the question itself is wrong.
    return type == OZR_TASK_CREATE_BY_URL || type == OZR_TASK_CREATE_BY_CID_GCID || type == OZR_TASK_CREATE_BY_ED2K
               ? OZR_ERR_INVALID_CID
               : OZR_ERR_WRONG_TASK_TYPE;
}

int32_t h_get_task_ids_by_state(uint32_t state, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    // Waits for the load before giving up, whereas h_get_all_task_ids answers OZR_ERR_BUSY at
    // once.
    if (dm_is_loading() && dm_wait_loaded(10000) != 0) return OZR_ERR_BUSY;
    return task_table_ids_by_state(state, ids, count);
}

int32_t h_get_all_task_ids(uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    return task_table_all_ids(ids, count);
}

// Either pointer may be null when the caller wants only one of the sums.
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
    // The lengths do not count a NUL; both 7 and 1023 are still accepted.
    if (r->url == nullptr || r->url_length < 7 || r->url_length > 1023) return OZR_ERR_INVALID_URL;
    if ((r->referrer_length > 0 && r->referrer == nullptr) || r->referrer_length > 1023 ||
        (r->cookie_length > 0 && r->cookie == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    // head: a zero word, then the caller's 32 bytes (first word -1 for tasks
    // other than torrent tasks); then URL, referrer and cookie, each ended by NUL
    std::vector<uint8_t> rec(40, 0);
    uint32_t head[8];
    // Copied first, so that the word replaced below does not change the caller's structure.
    std::memcpy(head, r->head, sizeof(head));
    if (!task_record_is_bt(t->fixed)) head[0] = 0xFFFFFFFFu;
    // The head fills bytes 4 to 35. Bytes 36 to 39 stay zero, and the texts start at offset 40.
    std::memcpy(rec.data() + 4, head, sizeof(head));
    // A missing text still adds its NUL, so that a reader can tell the three texts apart by
    // counting terminators. A URL of 20 characters without referrer and cookie gives 40 + 21 + 1 +
    // 1 = 63 bytes.
    auto add_text = [&rec](const char* s, uint32_t n) {
        if (s != nullptr) rec.insert(rec.end(), s, s + n);
        rec.push_back(0);
    };
    add_text(r->url, r->url_length);
    add_text(r->referrer, r->referrer_length);
    std::string cookie;
    if (r->cookie_length > 0) {
        cookie.assign(r->cookie, r->cookie_length);
        // rfind at position 0 is a starts-with test and respects case: "a=1" becomes "Cookie:a=1",
        // while a text that already starts with "Cookie:" is left as it is.
        if (cookie.rfind("Cookie:", 0) != 0) cookie = "Cookie:" + cookie;
    }
    add_text(cookie.data(), static_cast<uint32_t>(cookie.size()));
    // The record length is a 16-bit number. URL and referrer take at most 1024 bytes each with
    // their NUL, so only the cookie can exceed the limit: beside the longest of both, 65535 - 40 -
    // 2048 - 1 = 63446 bytes remain for it, prefix included.
    if (rec.size() > 0xFFFF) return OZR_ERR_COOKIE;
    const int32_t rc = put_extra(t, TASK_EXTRA_SERVER_RESOURCE, rec.data(), static_cast<uint16_t>(rec.size()));
    if (rc != 0) return rc;
    // a running task gets the source at once
    const uint32_t engine_task = scheduler_engine_task(task_id);
    // The record is already stored, so the result of this call does not change the answer.
    if (engine_task != 0) scheduler_add_resource(engine_task, rec.data(), static_cast<uint32_t>(rec.size()));
    return 0;
}

int32_t h_get_task_id_by_key(const OZR_TASK_KEY* key, uint32_t* task_id) {
    if (key == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    uint8_t k[20] = {};
    // Kinds 0 and 4 derive the 20-byte key from a URL, and 1, 2, 3 and 6 bring it as hexadecimal
    // text. Other values, 5 among them, are refused.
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
    // The task table is asked first; its task wins when both tables know the key.
    return vod_table_find_by_key(key, task_id);
}

int32_t h_set_ostrel_mode(uint32_t task_id, uint32_t flag) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    TASK_HANDLE* t = task_table_find(task_id);
    // A cache task is answered like an unknown id, so this setting is not stored for it.
    // h_get_ostrel_mode makes no such exception and reports 0 when there is no record.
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
    // A task without the record, or with one shorter than 4 bytes, is a success with the flag left
    // at 0. The value is copied with memcpy because a record may start at any byte of the block.
    if (!block.empty() &&
        task_extra_find(block.data(), static_cast<uint32_t>(block.size()), TASK_EXTRA_OSTREL_MODE, &data, &n) == 0 &&
        n >= 4) {
        std::memcpy(flag, data, 4);
    }
    return 0;
}

int32_t h_set_vod_cache_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return OZR_ERR_INVALID_PATH;
    // The path is tested before it is stored, so a directory that cannot be written leaves the old
    // setting in place.
    const int32_t rc = pw_test_dir_writable(path);
    if (rc != 0) return rc;
    ozr_settings_set_str("system.vod_cache_path", path);
    // The check walks the task list, which is incomplete now; handlers_before_pass runs it after
    // the load.
    if (dm_is_loading()) {
        g_dir_check_due = true;
        return 0;
    }
    h_check_task_directories();
    return 0;
}

// Moves the files of ordinary tasks to the download directory that the settings name. A task that
// cannot move is left where it is, and the others go on.
int32_t h_check_task_directories(void) {
    char target[256] = "";
    ozr_settings_get_str("system.download_path", target);
    if (target[0] == '\0') return 0;
    // The directory is created only while there are no tasks. With tasks present, a missing
    // directory ends the check with OZR_ERR_INVALID_PATH at the first task that would have to
    // move.
    if (task_table_count() == 0 && !pw_dir_exists(target)) pw_mkdir(target);
    std::vector<uint32_t> ids(task_table_count());
    uint32_t n = static_cast<uint32_t>(ids.size());
    if (n == 0) return 0;
    if (task_table_all_ids(ids.data(), &n) != 0) return 0;
    ids.resize(n);
    const std::string dir = target;
    for (uint32_t id : ids) {
        TASK_HANDLE* t = task_table_find(id);
        // Torrent tasks and cache tasks keep their own directories.
        if (t == nullptr || task_record_is_bt(t->fixed) || is_cache_task(t)) continue;
        // a running task's files are open in the engine: it moves at a later check
        if (scheduler_is_running(id)) {
            // Asks for another check, since this task would otherwise stay in its old directory
            // after it stops.
            g_dir_check_due = true;
            continue;
        }
        char cur[512];
        if (task_table_get_directory(t, cur, sizeof(cur)) != 0) continue;
        // Trailing slashes are cut from both paths, so that "/a/b/" and "/a/b" count as the same
        // directory and no move is tried. The size test keeps the root "/" from becoming empty.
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

// ---------------------------------------------------------------- cloud play

namespace {

constexpr uint32_t kVodSuccessBitRate = 0x80000;
// Index of a word in the caller's record, which must therefore have at least 18 words.
constexpr uint32_t kReportInfoClearedWord = 17;
// Used only for a memory-only task when no cache path is set.
constexpr const char* kVodDefaultPath = "vod_defaultpath/";

bool cache_keep_running(const TASK_HANDLE* t) {
    if (!t->cache_kept) return false;
    if (t->cache_keep_seconds < 0) return true;
    // With a task kept at 1000 for 600 seconds, 1500 gives 500 < 600 and the task is still kept;
    // at 1600 the time is over.
    return pw_now_s() - t->cache_kept_time < static_cast<uint32_t>(t->cache_keep_seconds);
}

// A cache task that is neither running nor waiting, not being played and
// not kept.
bool is_idle_cache_task(TASK_HANDLE* t) {
    if (!is_cache_task(t)) return false;
    const uint32_t s = task_table_state(t);
    if (s == OZR_TASK_STATE_RUNNING || s == OZR_TASK_STATE_WAITING) return false;
    // Tested apart from the state, because the recorded state and the scheduler's running table
    // can differ, as h_pause_task also allows for.
    if (scheduler_is_running(t->fixed->task_id)) return false;
    if (task_table_playing_task() == t->fixed->task_id) return false;
    return !cache_keep_running(t);
}

// Returns ids and not handles, so that a caller can delete tasks while it goes through the result.
std::vector<uint32_t> idle_cache_tasks() {
    std::vector<uint32_t> out;
    for (uint32_t id : task_table_cache_task_ids()) {
        TASK_HANDLE* t = task_table_find(id);
        if (t != nullptr && is_idle_cache_task(t)) out.push_back(id);
    }
    return out;
}

// Stops the task in the scheduler before its files are removed, and deletes the files in any case.
int32_t delete_cache_task(uint32_t id) {
    TASK_HANDLE* t = task_table_find(id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    if (scheduler_is_running(id)) scheduler_forget_task(t);
    return task_table_delete(id, 1);
}

// The cloud-play pause of a cache task that is not kept.
int32_t cloud_pause(TASK_HANDLE* t) {
    const uint32_t id = t->fixed->task_id;
    const uint32_t s = task_table_state(t);
    // A waiting task is paused at once, a running one only gets a request, and a finished
    // memory-only task is deleted, so the handle must not be used after this call. Other states
    // need nothing and are answered with 0 too.
    if (s == OZR_TASK_STATE_WAITING && !scheduler_is_running(id)) {
        task_table_set_state(t, OZR_TASK_STATE_PAUSED);
    } else if (s == OZR_TASK_STATE_RUNNING || scheduler_is_running(id)) {
        t->pause_requested = 1;
        scheduler_note_pause();
    } else if (s == OZR_TASK_STATE_SUCCESS && (t->fixed->flags & TASK_FLAG_MEMORY_ONLY)) {
        task_table_delete(id, 1);
    }
    scheduler_post_pass();
    return 0;
}

// An empty result means that the directory or the name could not be read; read_task_file treats
// that as a failed read.
std::string task_file_path(TASK_HANDLE* t) {
    char dir[512] = {}, name[512] = {};
    if (task_table_get_directory(t, dir, sizeof(dir)) != 0 || task_table_get_file_name(t, name, sizeof(name)) != 0) {
        return {};
    }
    return join(dir, name);
}

// Reads a finished task's file; the playback file is opened for the read.
int32_t read_task_file(TASK_HANDLE* t, uint64_t offset, uint64_t length, char* buffer) {
    const std::string path = task_file_path(t);
    int32_t fd = 0;
    if (path.empty() || pw_open(path.c_str(), 2, &fd) != 0 || fd <= 0) return ERR_GENERIC;
    const uint64_t size = t->fixed->file_size;
    uint64_t n = length;
    // Cuts a read at the end of the file: size 1000, offset 900 and length 200 leave 100 bytes.
    // The offset must not lie beyond a known size, or the subtraction would wrap; h_read_vod_file
    // checks that first.
    if (size != 0 && offset + n > size) n = size - offset;
    // The read call takes a 32-bit count, so a longer request is shortened and not truncated to
    // its low bits.
    if (n > UINT32_MAX) n = UINT32_MAX;
    uint32_t done = 0;
    const int32_t rc = pw_pread_full(fd, buffer, static_cast<uint32_t>(n), offset, &done);
    pw_close(fd);
    return rc;
}

// Starts a task at once, putting the newest running task back to waiting
// when the running table is full; a failure other than waiting pauses it.
int32_t start_for_play(TASK_HANDLE* t, const SCHED_TASK_SNAPSHOT* snapshot = nullptr) {
    // Room is made only when this task needs a new place; one that already runs must not push out
    // another.
    if (!scheduler_is_running(t->fixed->task_id) && scheduler_running_count() >= scheduler_max_running()) {
        scheduler_stop_newest();
    }
    task_table_join_queue(t);
    // Set before the start, so that a start answered with SCHED_ERR_WAITING leaves the task queued
    // and waiting for its turn.
    task_table_set_state(t, OZR_TASK_STATE_WAITING);
    int32_t rc = scheduler_start_task_from(t, snapshot);
    if (rc == SCHED_ERR_WAITING) rc = 0;
    if (rc != 0) task_table_set_state(t, OZR_TASK_STATE_PAUSED);
    return rc;
}

// Returns null exactly when it sets rc to an error, so callers can return rc as soon as the handle
// is null.
TASK_HANDLE* find_for_play(uint32_t task_id, int32_t* rc) {
    *rc = 0;
    if (dm_is_loading()) {
        *rc = OZR_ERR_BUSY;
        return nullptr;
    }
    TASK_HANDLE* t = task_table_find(task_id);
    if (t == nullptr) *rc = OZR_ERR_INVALID_TASK_ID;
    return t;
}

}  // namespace

// Deletes idle cache tasks, oldest start time first, until at most one is left. Start times 50, 20
// and 80 lose 20, then 50, and 80 remains. The list is built anew in each round because the
// deletion has changed it.
int32_t h_remove_idle_cache_tasks(void) {
    for (;;) {
        const std::vector<uint32_t> idle = idle_cache_tasks();
        if (idle.size() <= 1) return 0;
        // The first entry is the fallback for the case that no start time is below UINT32_MAX.
        uint32_t oldest = idle[0];
        uint32_t oldest_time = UINT32_MAX;
        for (uint32_t id : idle) {
            TASK_HANDLE* t = task_table_find(id);
            if (t != nullptr && t->fixed->start_time < oldest_time) {
                oldest_time = t->fixed->start_time;
                oldest = id;
            }
        }
        // Gives up on a failed deletion; the same task would be chosen again in the next round and
        // the loop would not end.
        if (delete_cache_task(oldest) != 0) return 0;
    }
}

int32_t h_clear_vod_cache(void) {
    if (dm_is_loading()) return OZR_ERR_BUSY;
    int32_t rc = 0;
    for (uint32_t id : idle_cache_tasks()) {
        const int32_t r = delete_cache_task(id);
        // Keeps the first failure for the answer but goes on with the remaining tasks.
        if (rc == 0) rc = r;
    }
    scheduler_post_pass();
    return rc;
}

int32_t h_create_vod_task(const OZR_VOD_TASK_PARAM* r, uint32_t* task_id) {
    if (r == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_is_loading()) return OZR_ERR_BUSY;
    const bool memory_only = r->no_disk != 0;
    if (memory_only) {
        // A memory-only task is refused while a cache task runs. This is checked before idle tasks
        // are deleted or anything is added.
        for (uint32_t id : task_table_cache_task_ids()) {
            TASK_HANDLE* t = task_table_find(id);
            if (t != nullptr && task_table_state(t) == OZR_TASK_STATE_RUNNING) return OZR_ERR_VOD_CACHE_RUNNING;
        }
    }
    char dir[DM_PATH_MAX + 1] = {};
    ozr_settings_get_str("system.vod_cache_path", dir);
    if (dir[0] == '\0') {
        if (!memory_only) return OZR_ERR_INVALID_PATH;
        std::snprintf(dir, sizeof(dir), "%s", kVodDefaultPath);
    }
    // Clears out older idle tasks before the new one enters the table; at this point the new one
    // cannot be chosen.
    h_remove_idle_cache_tasks();
    OZR_CREATE_TASK_PARAM p{};
    p.kind = r->kind;
    p.directory = dir;
    p.directory_length = static_cast<uint32_t>(std::strlen(dir));
    p.url = r->url;
    p.url_length = r->url_length;
    p.referrer = r->referrer;
    p.referrer_length = r->referrer_length;
    p.torrent_path = r->torrent_path;
    p.torrent_path_length = r->torrent_path_length;
    p.selected_indexes = r->selected_indexes;
    p.selected_count = r->selected_count;
    p.cid = r->cid;
    p.file_size = r->file_size;
    p.gcid = r->gcid;
    p.memory_only = memory_only ? 1 : 0;
    p.cookie = r->cookie;
    p.cookie_length = r->cookie_length;
    uint32_t id = 0;
    int32_t rc = task_table_add(&p, &id, 1);
    // An existing task is no error here: its id is used and it is made ready for playing below.
    if (rc != 0 && rc != OZR_ERR_TASK_EXISTS) return rc;
    TASK_HANDLE* t = task_table_find(id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    rc = 0;
    uint32_t s = task_table_state(t);
    // A task marked as deleted is brought back: the mark goes, it waits in the queue again, and
    // the state is read anew so that the branch below starts it.
    if (s == OZR_TASK_STATE_DELETED) {
        task_table_set_deleted(t, 0);
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
        task_table_join_queue(t);
        s = task_table_state(t);
    }
    if (s == OZR_TASK_STATE_SUCCESS) {
        SCHED_TASK_SNAPSHOT snapshot;
        scheduler_read_task(t, &snapshot);
        // A recorded success is checked against the task's data, and the download starts again
        // when that is incomplete.
        if (!task_snapshot_is_complete(t, snapshot)) rc = start_for_play(t, &snapshot);
    } else if (!scheduler_is_running(id) &&
               (s == OZR_TASK_STATE_WAITING || s == OZR_TASK_STATE_PAUSED || s == OZR_TASK_STATE_FAILED)) {
        // When this start fails the error is returned, but the caller still gets the id, because
        // the task stays in the table.
        rc = start_for_play(t);
    }
    *task_id = id;
    ozr_is_network_ok(1);
    scheduler_post_pass();
    return rc;
}

// LAN tasks of the queue that wait to run again.
uint32_t lan_tasks_waiting() {
    uint32_t n = 0;
    LIST* q = task_table_queue();
    // The list is a ring closed by its sentinel, so reaching the sentinel again ends the walk.
    for (LIST_NODE* node = q->sentinel.next; node != &q->sentinel; node = node->next) {
        const TASK_HANDLE* t = static_cast<const TASK_HANDLE*>(node->data);
        if (task_record_type(t->fixed) == OZR_TASK_CREATE_BY_LAN_URL && task_table_state(t) == OZR_TASK_STATE_WAITING)
            ++n;
    }
    return n;
}

int32_t h_stop_vod_task(uint32_t task_id) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    // Done before the cases part, so the task no longer counts as being played whichever way the
    // call ends.
    if (task_table_playing_task() == task_id) task_table_set_playing_task(0);
    if (is_cache_task(t) && !t->cache_kept) return cloud_pause(t);
    const uint32_t s = task_table_state(t);
    const uint32_t engine_task = scheduler_engine_task(task_id);
    const bool lan = task_record_type(t->fixed) == OZR_TASK_CREATE_BY_LAN_URL;
    // With one running task it keeps its place. With two running, a LAN task keeps it while fewer
    // than two LAN tasks wait; other tasks go on to the switch below.
    if (engine_task != 0 && (scheduler_running_count() < 2 || (lan && lan_tasks_waiting() < 2))) {
        // the only task (or a LAN task while few of them wait) keeps
        // downloading; only its cloud-play reading ends
        return oz_vod_stop_task(engine_task, 0);
    }
    switch (s) {
        case OZR_TASK_STATE_RUNNING:
            t->pause_requested = 1;
            // Marks the request as a return to the queue, which h_pause_task does not do for a
            // pause by the user.
            t->return_to_waiting = 1;
            scheduler_note_pause();
            scheduler_post_pass();
            return 0;
        case OZR_TASK_STATE_WAITING:
            return 0;
        default:
            return OZR_ERR_WRONG_TASK_STATE;
    }
}

int32_t h_read_vod_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    // A read while a pause is pending is refused, so that playback does not work against the
    // pause.
    if (t->pause_requested) return OZR_ERR_WRONG_TASK_STATE;
    // An offset equal to the size is allowed. A size of 0 means that it is not known, and then
    // nothing is checked.
    if (t->fixed->file_size != 0 && offset > t->fixed->file_size) return ERR_INVALID_ARGUMENT;
    const uint32_t s = task_table_state(t);
    if (s == OZR_TASK_STATE_PAUSED || s == OZR_TASK_STATE_DELETED) return OZR_ERR_WRONG_TASK_STATE;
    // From here on the task counts as being played, which keeps a cache task from being deleted as
    // idle.
    task_table_set_playing_task(task_id);
    if (s == OZR_TASK_STATE_SUCCESS) {
        rc = read_task_file(t, offset, length, buffer);
        if (rc == 0) return 0;
        // the file is gone: download it again
        rc = start_for_play(t);
        // Even after a good start there is no data yet, so the caller is told to wait and has to
        // read again.
        return rc != 0 ? rc : SCHED_ERR_WAITING;
    }
    if (!scheduler_is_running(task_id)) {
        rc = start_for_play(t);
        if (rc != 0) return rc;
    }
    const uint32_t engine_task = scheduler_engine_task(task_id);
    // The start was accepted but the task has no engine task yet; this is an answer to try again,
    // not a failure.
    if (engine_task == 0) return SCHED_ERR_WAITING;
    return ozr_engine_vod_read_file(engine_task, offset, length, buffer, timeout_ms);
}

// A finished task is answered from its recorded state, since no engine task is needed for it; any
// other task must be running in the engine. The position and bit-rate calls below follow the same
// pattern.
int32_t h_get_vod_buffer_percent(uint32_t task_id, int32_t* percent) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    if (task_table_state(t) == OZR_TASK_STATE_SUCCESS) {
        *percent = 100;
        return 0;
    }
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task == 0) return OZR_ERR_WRONG_TASK_STATE;
    return ozr_engine_vod_get_buffer_percent(engine_task, percent);
}

int32_t h_get_vod_download_position(uint32_t task_id, uint64_t* position) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    if (task_table_state(t) == OZR_TASK_STATE_SUCCESS) {
        *position = t->fixed->file_size;
        return 0;
    }
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task == 0) return OZR_ERR_WRONG_TASK_STATE;
    return ozr_engine_vod_get_download_position(engine_task, position);
}

int32_t h_get_vod_bit_rate(uint32_t task_id, uint32_t index, uint32_t* rate) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    if (task_table_state(t) == OZR_TASK_STATE_SUCCESS) {
        *rate = kVodSuccessBitRate;
        return 0;
    }
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task == 0) return OZR_ERR_WRONG_TASK_STATE;
    return ozr_engine_vod_get_bit_rate(engine_task, index, rate);
}

int32_t h_set_vod_report_info(uint32_t task_id, uint32_t* record) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    // Clears the word in the caller's own record, even when no engine task takes the record
    // afterwards.
    record[kReportInfoClearedWord] = 0;
    const uint32_t engine_task = scheduler_engine_task(task_id);
    // Without an engine task there is nothing to pass on, and that counts as success, unlike in
    // the queries around it.
    if (engine_task == 0) return 0;
    return oz_vod_set_report_info(engine_task, record);
}

int32_t h_get_vod_server_host(uint32_t task_id, char* buffer) {
    int32_t rc = 0;
    TASK_HANDLE* t = find_for_play(task_id, &rc);
    if (t == nullptr) return rc;
    const uint32_t engine_task = scheduler_engine_task(task_id);
    if (engine_task == 0) return OZR_ERR_WRONG_TASK_STATE;
    return oz_vod_get_origin_host(engine_task, buffer);
}

// Restores the fields that keep_cache_task stored, so that kept tasks are not taken for idle ones.
// It needs the cache tasks to be in the table already.
void h_load_cache_states(void) {
    for (uint32_t id : task_table_cache_task_ids()) {
        TASK_HANDLE* t = task_table_find(id);
        // The flag spares a read of the store for tasks without extra records.
        if (t == nullptr || !(t->fixed->flags & TASK_FLAG_EXTRA)) continue;
        std::vector<uint8_t> block;
        if (!read_extra(t, &block) || block.empty()) continue;
        // A task whose record is missing or shorter than the three words (12 bytes) keeps the
        // values it has.
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        if (task_extra_find(block.data(), static_cast<uint32_t>(block.size()), TASK_EXTRA_CACHE_STATE, &data,
                            &length) != 0 ||
            length < 12) {
            continue;
        }
        uint32_t state[3];
        std::memcpy(state, data, sizeof(state));
        t->cache_kept = state[0] != 0 ? 1 : 0;
        t->cache_kept_time = state[1];
        // The cast turns 0xFFFFFFFF back into -1, which cache_keep_running reads as no time limit.
        t->cache_keep_seconds = static_cast<int32_t>(state[2]);
    }
}
