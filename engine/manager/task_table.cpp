/*
 * Keeps the download tasks in memory as ordered maps (by id, by content key, by path key) plus a
 * waiting queue, and backs them with the task store. A new task is worked out step by step in a
 * NewTask, stored, entered in the maps and queued; a load rebuilds the same maps and queue from
 * the stored records. Setters change the fixed part in memory and set dirty bits, and
 * task_table_flush later writes the queue and the dirty records and reports state changes. A
 * bounded number of tasks also hold their variable fields in memory; for the others these are read
 * from the store on demand. All of it lives in one unlocked global, and task_table_init must run
 * before tasks are added or loaded.
 */
#include "engine/manager/task_table.h"
#include "engine/manager/task_table_test_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/manager/link_parser.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/task_store.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/crc16.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"

namespace {

// Doubles as the answer "no key map" of task_table_key_kind, so callers compare a kind against it
// before they index g.keys.
constexpr uint32_t kKeyMaps = 5;

// The maps refer to tasks by id except ids, which holds the handles themselves. A handle is
// therefore owned through ids; cached and queue only point at it and must drop it before
// free_handle runs.
struct Table {
    bool inited = false;
    MAP ids{};
    // Indexed by the TASK_KEY_ kinds. The keys are pointers into the 20-byte key of a task's
    // record, so an entry must leave before that record is replaced or freed.
    MAP keys[kKeyMaps]{};
    MAP paths{};
    LIST queue{};
    // Set when the queue in memory differs from the stored one; it stays set until
    // task_table_save_queue has written the list with success.
    bool queue_dirty = false;
    std::vector<TASK_HANDLE*> cached;  // tasks holding their fields in memory, in caching order
    uint32_t max_cache = TASK_CACHE_DEFAULT;
    // False while something waits to be written. task_table_flush returns at once when it is true.
    bool flushed = true;
    bool notify_all = false;
    uint32_t cache_tasks = 0;
    uint64_t cache_kib = 0;
    uint32_t playing = 0;  // the task being played, 0 for none
    OZR_TASK_NOTIFY_FN notify = nullptr;
    TASK_TABLE_CRITICAL_FN critical = nullptr;
    TASK_TABLE_WAKE_FN wake = nullptr;
};

// No lock guards this, so while task_table_load_on_thread is loading nothing else may touch the
// table.
Table g;

// Drops the cache bit so that ordinary and cache tasks share one sequence of numbers, which lets
// task_table_take_id find the largest number at the end of the id map.
uint32_t id_order(uint32_t id) { return id > TASK_ID_CACHE_BIT ? (id & ~TASK_ID_CACHE_BIT) : id; }

// Order of the id map. Ids that differ only in the cache bit compare equal: 7 and 7 with the bit
// set cannot both be in the map, and a lookup of one finds the other, which is why task_table_find
// checks the exact id.
int compare_ids(void* a, void* b) {
    uint32_t x = id_order(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)));
    uint32_t y = id_order(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b)));
    return x < y ? -1 : (x > y ? 1 : 0);
}

void* as_key(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

bool is_cache_task(const TASK_HANDLE* t) { return (t->fixed->task_id & TASK_ID_CACHE_BIT) != 0; }

// Whoever changes a record or the queue must come through here, otherwise the next
// task_table_flush takes the table for unchanged and writes nothing.
void mark_changed() { g.flushed = false; }

// Adds a cache task to the totals (positive sign) or takes it out. Both calls must see the same
// file size and memory-only flag, so a change of size is wrapped in a removal and an addition, as
// task_table_set_file_size does.
void cache_account(TASK_HANDLE* t, int sign) {
    if (!is_cache_task(t)) return;
    if (sign > 0) {
        ++g.cache_tasks;
        // Each task is rounded down to whole KiB by itself: 5,000 bytes count as 4. A memory-only
        // task counts as a task but adds no KiB.
        if (!(t->fixed->flags & TASK_FLAG_MEMORY_ONLY)) g.cache_kib += t->fixed->file_size / 1024;
    } else {
        if (g.cache_tasks > 0) --g.cache_tasks;
        uint64_t kib = (t->fixed->flags & TASK_FLAG_MEMORY_ONLY) ? 0 : t->fixed->file_size / 1024;
        // Stops at zero instead of wrapping round to a huge unsigned total.
        g.cache_kib = g.cache_kib >= kib ? g.cache_kib - kib : 0;
    }
}

// Walks the queue from its head and compares handles, so the cost grows with the queue. When
// asked, it also hands back the node for list_erase.
bool queue_contains(TASK_HANDLE* t, LIST_NODE** at) {
    for (LIST_NODE* n = g.queue.sentinel.next; n != &g.queue.sentinel; n = n->next) {
        if (n->data == t) {
            if (at) *at = n;
            return true;
        }
    }
    return false;
}

// A task that is not queued leaves the dirty flags untouched, so no needless write of the queue
// follows.
void queue_remove(TASK_HANDLE* t) {
    LIST_NODE* n = nullptr;
    if (queue_contains(t, &n)) {
        list_erase(&g.queue, n);
        g.queue_dirty = true;
        mark_changed();
    }
}

// Appends without looking for a duplicate; a caller that may meet a queued task checks
// queue_contains first, as task_table_join_queue does.
int32_t queue_add(TASK_HANDLE* t) {
    if (list_size(&g.queue) >= TASK_QUEUE_MAX) return OZR_ERR_QUEUE_TOO_LONG;
    int32_t rc = list_push(&g.queue, t);
    if (rc == 0) {
        g.queue_dirty = true;
        mark_changed();
    }
    return rc;
}

bool finished_or_deleted(const TASK_HANDLE* t) {
    uint32_t s = task_record_state(t->fixed);
    return s == OZR_TASK_STATE_SUCCESS || s == OZR_TASK_STATE_DELETED;
}

// Null for a task type that has no key map; enter_key and leave_key then do nothing.
MAP* key_map_of(const TASK_RECORD_FIXED* f) {
    uint32_t kind = task_table_key_kind(task_record_type(f));
    return kind < kKeyMaps ? &g.keys[kind] : nullptr;
}

bool url_keyed(const TASK_HANDLE* t) { return key_map_of(t->fixed) == &g.keys[TASK_KEY_URL]; }

// The first task of the URL key map's kind with this key other than `except`.
TASK_HANDLE* find_other_with_url_key(const uint8_t* key, const TASK_HANDLE* except) {
    // The walk follows the id map, so among several tasks with this key the one with the lowest
    // number is returned.
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
        if (t != except && url_keyed(t) && std::memcmp(t->fixed->key, key, 20) == 0) return t;
    }
    return nullptr;
}

// The key maps hold one task per key. A URL key is weak: two different URLs
// may share one, and then only the first is in the map while the other is
// found by a walk of the table (url_task_of).
int32_t enter_key(TASK_HANDLE* t) {
    MAP* m = key_map_of(t->fixed);
    if (m == nullptr) return 0;
    PAIR p{t->fixed->key, as_key(t->fixed->task_id)};
    const int32_t rc = map_insert(m, &p);
    // For a URL key a duplicate is accepted and the task simply has no entry of its own. For the
    // other kinds it is returned as an error, which store_and_enter undoes and load_records
    // answers by dropping the task.
    return rc == ERR_CONTAINER_DUPLICATE && url_keyed(t) ? 0 : rc;
}

// Must run while t->fixed still holds the key and, when the task is going away, before the record
// is freed, since the map entry points into that record.
void leave_key(TASK_HANDLE* t) {
    MAP* m = key_map_of(t->fixed);
    if (m == nullptr) return;
    void* v = nullptr;
    map_find(m, t->fixed->key, &v);
    // The entry may belong to another task with the same URL key; erasing it then would make that
    // task impossible to find by key.
    if (v != as_key(t->fixed->task_id)) return;
    map_erase(m, t->fixed->key);
    // Another task with the same URL key takes the entry.
    if (!url_keyed(t)) return;
    if (TASK_HANDLE* other = find_other_with_url_key(t->fixed->key, t)) {
        PAIR p{other->fixed->key, as_key(other->fixed->task_id)};
        map_insert(m, &p);
    }
}

// A path key of 0 means none. The result of the insert is not looked at: when another task holds
// the key, that entry stays and this task has none, which leave_path allows for.
void enter_path(TASK_HANDLE* t) {
    if (t->fixed->path_key == 0) return;
    PAIR p{as_key(t->fixed->path_key), as_key(t->fixed->task_id)};
    map_insert(&g.paths, &p);
}

// Removes the entry only when it names this task, so a task that never got the entry cannot take
// away the holder's. It must run before path_key is changed.
void leave_path(TASK_HANDLE* t) {
    if (t->fixed->path_key == 0) return;
    void* v = nullptr;
    map_find(&g.paths, as_key(t->fixed->path_key), &v);
    if (v == as_key(t->fixed->task_id)) map_erase(&g.paths, as_key(t->fixed->path_key));
}

void uncache(TASK_HANDLE* t) {
    for (size_t i = 0; i < g.cached.size(); ++i) {
        if (g.cached[i] == t) {
            g.cached.erase(g.cached.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Frees the record and the handle and drops the handle from the cached list. The id, key and path
// maps and the queue are not touched here, so the caller has to take the task out of them first.
void free_handle(TASK_HANDLE* t) {
    if (t == nullptr) return;
    uncache(t);
    task_record_free(t->fixed);
    pw_free(t);
}

int32_t alloc_handle(TASK_HANDLE** out) {
    void* p = nullptr;
    int32_t rc = pw_malloc(sizeof(TASK_HANDLE), &p);
    if (rc != 0) return rc;
    // Zeroing makes a fresh handle start with no dirty bits, no store offset and no engine task.
    std::memset(p, 0, sizeof(TASK_HANDLE));
    *out = static_cast<TASK_HANDLE*>(p);
    return 0;
}

// Empties the table but leaves the maps initialised, so a load can start again after a failed try.
// The settings and callbacks in g stay.
void clear_all() {
    // The handles are gathered first because the walk needs the id map intact, while the key map
    // must be cleared before the records its keys point into are freed.
    std::vector<TASK_HANDLE*> all;
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        all.push_back(static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value));
    }
    map_clear(&g.ids);
    for (MAP& m : g.keys) map_clear(&m);
    map_clear(&g.paths);
    list_clear(&g.queue);
    g.cached.clear();
    for (TASK_HANDLE* t : all) free_handle(t);
    g.cache_tasks = 0;
    g.cache_kib = 0;
    g.queue_dirty = false;
    g.playing = 0;
}

// Evicts the first cached task that is not running: its fixed part is
// written, a plain copy replaces the record, and the fields are freed.
int32_t make_cache_room() {
    // Room means at least one free place: with max_cache 3, two cached tasks pass and three force
    // an eviction.
    if (g.cached.size() < g.max_cache) return 0;
    for (size_t i = 0; i < g.cached.size(); ++i) {
        TASK_HANDLE* t = g.cached[i];
        // A task with an engine task is running and keeps its fields in memory. When each cached
        // task is running, the loop ends and the caller gets OZR_ERR_RECORD_CACHE_FULL.
        if (t->engine_task != nullptr) continue;
        // Written only when there is something to write and a stored record to write it to. A
        // failed write stops the eviction with the task still cached and unchanged.
        if (t->dirty != 0 && t->store_offset != 0 && !(t->dirty & TASK_DIRTY_NO_WRITE)) {
            // The state bit outlives the write: the next flush still reports
            // the change to the application.
            uint32_t state_dirty = t->dirty & TASK_DIRTY_STATE;
            int32_t rc = task_store_update_fixed(t);
            if (rc != 0) return rc;
            t->dirty |= state_dirty;
        }
        // Allocated before anything is unlinked, so a failure leaves the task whole.
        TASK_RECORD_FIXED* plain = nullptr;
        int32_t rc = task_record_alloc_fixed(&plain);
        if (rc != 0) return rc;
        std::memcpy(plain, t->fixed, sizeof(TASK_RECORD_FIXED));
        // Without the in-memory flag the getters go to the store for the names and the URL;
        // keeping it would make them read fields the plain copy does not have.
        plain->flags &= static_cast<uint16_t>(~TASK_FLAG_IN_MEMORY);
        leave_key(t);  // the key map points into the record being replaced
        TASK_RECORD_FIXED* old = t->fixed;
        t->fixed = plain;
        // Enters the key again from the new record. If another task with the same URL key took the
        // entry in between, this insert is a duplicate and counts as success.
        enter_key(t);
        task_record_free(old);
        g.cached.erase(g.cached.begin() + static_cast<long>(i));
        return 0;
    }
    return OZR_ERR_RECORD_CACHE_FULL;
}

// True for a name that stays inside its directory: not empty, not "." or "..", and without a slash
// or backslash. Callers check it before they join a name to a directory to create or delete
// something there.
bool is_plain_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr;
}

// Puts one slash between the parts: "/d" and "/d/" both give "/d/a" for the name "a". An empty
// directory gives the bare name.
std::string join_path(const char* dir, const char* name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool path_exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The length test comes first, so a text shorter than the prefix is refused without comparing.
bool starts_with_ci(const char* s, uint32_t len, const char* prefix) {
    uint32_t n = static_cast<uint32_t>(std::strlen(prefix));
    return len >= n && pw_strncasecmp(s, prefix, n) == 0;
}

// A URL of the offline space's download page whose query names an fid:
// host LINK_SITE_OSTREL_DOWNLOAD_HOST (any case), path TASK_OSTREL_DOWNLOAD_PAGE
// exactly, and "fid=" as the first query parameter or after a "&".
bool is_ostrel_download_page(const URL_INFO& info) {
    if (pw_strcasecmp(info.host, LINK_SITE_OSTREL_DOWNLOAD_HOST) != 0) return false;
    const char* q = std::strchr(info.path, '?');
    if (q == nullptr) return false;
    size_t page = std::strlen(TASK_OSTREL_DOWNLOAD_PAGE);
    // The path up to the "?" must have exactly the page's length as well as its text; a longer
    // path that merely begins with the page does not match.
    if (static_cast<size_t>(q - info.path) != page || std::strncmp(info.path, TASK_OSTREL_DOWNLOAD_PAGE, page) != 0) {
        return false;
    }
    // Looks for "&fid=" with the ampersand so that a parameter whose name only ends in "fid", such
    // as "xfid=", is not taken for it.
    return std::strncmp(q + 1, "fid=", 4) == 0 || std::strstr(q + 1, "&fid=") != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- set-up

int32_t task_table_init(void) {
    // A second call changes nothing; the maps of a running table would otherwise be reset with
    // their tasks still allocated.
    if (g.inited) return 0;
    map_init(&g.ids, compare_ids);
    for (MAP& m : g.keys) map_init(&m, map_compare_key20);
    map_init(&g.paths, map_compare_pointer);
    list_init(&g.queue);
    g.cached.clear();
    int32_t n = static_cast<int32_t>(TASK_CACHE_DEFAULT);
    // The setting replaces the default only when it can be read and is positive, because a cache
    // limit of 0 would leave no place for a new task.
    if (ozr_settings_get_int("download_task.max_cache_num", &n) == 0 && n > 0) g.max_cache = static_cast<uint32_t>(n);
    g.flushed = true;
    g.inited = true;
    return 0;
}

// Frees the tasks without flushing them, so changes not yet written are lost unless
// task_table_flush ran before. The callbacks stay registered.
int32_t task_table_uninit(void) {
    if (!g.inited) return 0;
    clear_all();
    g.inited = false;
    g.max_cache = TASK_CACHE_DEFAULT;
    g.notify_all = false;
    return 0;
}

int32_t task_table_set_notify_callback(OZR_TASK_NOTIFY_FN fn) {
    g.notify = fn;
    return 0;
}
int32_t task_table_set_notify_all(int32_t on) {
    g.notify_all = on != 0;
    return 0;
}
int32_t task_table_set_critical_error_fn(TASK_TABLE_CRITICAL_FN fn) {
    g.critical = fn;
    return 0;
}
int32_t task_table_set_wake_fn(TASK_TABLE_WAKE_FN fn) {
    g.wake = fn;
    return 0;
}

int32_t task_table_set_playing_task(uint32_t id) {
    g.playing = id;
    return 0;
}

uint32_t task_table_playing_task(void) { return g.playing; }

int32_t task_table_get_torrent_path(TASK_HANDLE* t, char* out, uint32_t size) {
    if (t == nullptr || out == nullptr || size == 0 || !task_record_is_bt(t->fixed)) return ERR_INVALID_ARGUMENT;
    const char* d = nullptr;
    // A torrent task keeps its torrent path in the url field of the memory record, and its length
    // in referrer_length of the fixed part.
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        d = m->url ? m->url : "";
    } else {
        d = task_store_read_torrent_path(t);
        if (d == nullptr) return OZR_ERR_STORE_READ;
    }
    // The length must stay below the buffer size so that the closing NUL fits; the buffer is left
    // untouched when it does not.
    if (std::strlen(d) >= size) return OZR_ERR_BUFFER_TOO_SMALL;
    std::strcpy(out, d);
    return 0;
}

int32_t task_table_set_max_cache(uint32_t n) {
    if (n == 0) return ERR_INVALID_ARGUMENT;
    // Does not evict anything by itself. A lower limit takes effect through make_cache_room, which
    // gives up one task per call.
    g.max_cache = n;
    return 0;
}

// ---------------------------------------------------------------- find

TASK_HANDLE* task_table_find(uint32_t id) {
    if (!g.inited) return nullptr;
    void* v = nullptr;
    map_find(&g.ids, as_key(id), &v);
    auto* t = static_cast<TASK_HANDLE*>(v);
    // The map ignores the cache bit, so the task found can be the one with the other form of the
    // id; it must not be handed out for this one.
    return (t != nullptr && t->fixed->task_id == id) ? t : nullptr;
}

uint32_t task_table_count(void) { return g.inited ? map_size(&g.ids) : 0; }

int32_t task_table_find_by_key(uint32_t kind, const uint8_t* key20, uint32_t* id) {
    if (key20 == nullptr || id == nullptr || kind >= kKeyMaps) return ERR_INVALID_ARGUMENT;
    void* v = nullptr;
    map_find(&g.keys[kind], const_cast<uint8_t*>(key20), &v);
    // The maps store the id itself as the pointer value, and 0 is never a task's id, so null
    // safely means that the key is absent.
    if (v == nullptr) return OZR_ERR_NOT_FOUND;
    *id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
    return 0;
}

int32_t task_table_find_by_path_key(uint32_t path_key, uint32_t* id) {
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    void* v = nullptr;
    map_find(&g.paths, as_key(path_key), &v);
    if (v == nullptr) return OZR_ERR_NOT_FOUND;
    *id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
    return 0;
}

// Chooses the key map, and so what makes two tasks the same. Types 0 and 4 share the URL map,
// which lets prepare_url turn one into the other; types 2 and 6 share the CID map, so a task of
// one type is refused when the other already holds that CID.
uint32_t task_table_key_kind(uint32_t task_type) {
    switch (task_type) {
        case 0:
        case 4:
            return TASK_KEY_URL;
        case 1:
            return TASK_KEY_INFO_HASH;
        case 2:
        case 6:
            return TASK_KEY_CID;
        case 3:
            return TASK_KEY_GCID;
        case 5:
            return TASK_KEY_PATH;
        default:
            return kKeyMaps;
    }
}

// ---------------------------------------------------------------- keys

namespace {

// The text a URL key is made of: "%7C" read as "|"; on the offline space's
// download page cut before a short "&n=" (see task_url_key).
int32_t url_key_text(const char* url, uint32_t length, std::string* text) {
    // At most 1,023 characters leave a place for the closing NUL in the buffer of 1,024.
    if (url == nullptr || length < 9 || length > 1023) return OZR_ERR_INVALID_URL;
    char buf[1024];
    std::memcpy(buf, url, length);
    buf[length] = '\0';
    url_unescape_bar(buf);
    // Measured again because each "%7C" that becomes "|" shortens the text by two characters.
    uint32_t len = static_cast<uint32_t>(std::strlen(buf));
    if (starts_with_ci(buf, len, "http://") || starts_with_ci(buf, len, "https://") ||
        starts_with_ci(buf, len, "ftp://")) {
        URL_INFO info;
        // For these three schemes the URL has to parse; the parsed parts are also what the
        // download-page test needs.
        if (url_parse(buf, len, &info) != 0) return OZR_ERR_INVALID_URL;
        // offline-space download page with an fid query: the key stops at "&n="
        // when fewer than 6 characters follow it
        const char* query = std::strchr(buf, '?');
        if (query != nullptr && is_ostrel_download_page(info)) {
            const char* n = std::strstr(query, "&n=");
            // With "?fid=1&n=ab" two characters follow "&n=", so the key text ends at "fid=1".
            // With "&n=abcdef" six follow and the text is kept whole.
            if (n != nullptr && std::strlen(n + 3) < 6) len = static_cast<uint32_t>(n - buf);
        }
    } else if (!(std::strncmp(buf, "ed2k://", 7) == 0 || std::strncmp(buf, "ED2K://", 7) == 0 ||
                 std::strncmp(buf, "kelvash://", 10) == 0 || std::strncmp(buf, "KELVASH://", 10) == 0)) {
        return OZR_ERR_INVALID_URL;
    }
    text->assign(buf, len);
    return 0;
}

}  // namespace

// Packs three numbers into the key: the length of the key text in bytes 0 to 3, its hash in 4 to 7
// and its byte sum in 8 to 11. Different URLs can give the same three numbers, so a match has to
// be confirmed by comparing the URLs, as url_task_of does.
int32_t task_url_key(const char* url, uint32_t length, uint8_t* key20) {
    if (key20 == nullptr) return OZR_ERR_INVALID_URL;
    std::string text;
    int32_t rc = url_key_text(url, length, &text);
    if (rc != 0) return rc;
    const char* buf = text.c_str();
    uint32_t len = static_cast<uint32_t>(text.size());
    uint32_t hash = 0, sum = 0;
    if (pw_string_hash(buf, len, &hash) != 0 || pw_byte_sum(buf, len, &sum) != 0) return OZR_ERR_UNSUPPORTED_LINK;
    // The last eight bytes stay zero. The maps compare 20 bytes, so anything left there would make
    // equal URLs differ.
    std::memset(key20, 0, 20);
    std::memcpy(key20, &len, 4);
    std::memcpy(key20 + 4, &hash, 4);
    std::memcpy(key20 + 8, &sum, 4);
    return 0;
}

// Condenses directory and name to 32 bits: the CRC of both, one after the other, in the low half
// and the low 16 bits of the name's hash in the high half. CRC 0x1234 and hash 0xABCD5678 give
// 0x56781234. Tasks are matched by this key alone, without comparing the paths themselves.
uint32_t task_path_key(const char* directory, uint32_t dir_len, const char* name, uint32_t name_len) {
    uint16_t crc = crc16_final(crc16_update(crc16_update(0xFFFF, directory, dir_len), name, name_len));
    uint32_t h = 0;
    pw_string_hash(name, name_len, &h);
    return static_cast<uint32_t>(crc) | (h << 16);
}

// ---------------------------------------------------------------- ids

int32_t task_table_take_id(int32_t cloud_play, uint32_t* id) {
    // Reserves the next number and writes it to the store before the task exists. A caller that
    // fails afterwards returns it with task_table_give_back_id.
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t last = task_store_read_last_id() & TASK_ID_MAX;
    uint32_t largest = 0;
    if (g.inited && map_size(&g.ids) > 0) {
        // The rightmost node holds the largest number because the map is ordered without the cache
        // bit. Taking the larger of this and the stored number keeps a stale store from reissuing
        // an id: stored 41 and largest 57 give 58.
        largest = id_order(static_cast<uint32_t>(
                      reinterpret_cast<uintptr_t>(static_cast<PAIR*>(g.ids.header.right->data)->key))) &
                  TASK_ID_MAX;
    }
    uint32_t next = (last > largest ? last : largest) + 1;
    // Starts over at 1, not 0, because 0 means "no id" to task_table_add and to the maps.
    if (next > TASK_ID_MAX) next = 1;
    int32_t rc = task_store_write_last_id(next);
    if (rc != 0) return rc;
    *id = cloud_play ? (next | TASK_ID_CACHE_BIT) : next;
    return 0;
}

// Lowers the stored number by one, so it fits only directly after task_table_take_id, before
// another id is taken. At 0 it stays at 0.
int32_t task_table_give_back_id(void) {
    uint32_t last = task_store_read_last_id();
    return task_store_write_last_id(last > 0 ? last - 1 : 0);
}

// ---------------------------------------------------------------- setters

uint32_t task_table_state(const TASK_HANDLE* t) { return t ? task_record_state(t->fixed) : 0; }

// Changes the state in memory and leaves the writing to the flush. The queue is not touched, so a
// caller that ends or pauses a task has to see to its place there.
int32_t task_table_set_state(TASK_HANDLE* t, uint32_t state) {
    if (t == nullptr || state > OZR_TASK_STATE_FAILED) return ERR_INVALID_ARGUMENT;
    // The state sits in the flag bits from bit 4 up, above the task type in the low bits: state 2
    // is stored as 0x20. The old state is masked out first, or the two would mix.
    t->fixed->flags = static_cast<uint16_t>((t->fixed->flags & ~TASK_FLAG_STATE_MASK) | (state << 4));
    t->dirty |= TASK_DIRTY_STATE;
    mark_changed();
    // Waiting is the one state that gives the scheduler something to start, so the wake function
    // is called for it alone.
    if (state == OZR_TASK_STATE_WAITING && g.wake) g.wake();
    return 0;
}

// Body shared by the plain setters: store the value, note which field changed, and mark the table
// for the next flush. None of them writes to the store.
#define TASK_SETTER(name, field, type, bit)            \
    int32_t name(TASK_HANDLE* t, type v) {             \
        if (t == nullptr) return ERR_INVALID_ARGUMENT; \
        t->fixed->field = v;                           \
        t->dirty |= bit;                               \
        mark_changed();                                \
        return 0;                                      \
    }
TASK_SETTER(task_table_set_start_time, start_time, uint32_t, TASK_DIRTY_START_TIME)
TASK_SETTER(task_table_set_stop_time, stop_time, uint32_t, TASK_DIRTY_STOP_TIME)
TASK_SETTER(task_table_set_failure_code, failure_code, uint32_t, TASK_DIRTY_FAILURE)
TASK_SETTER(task_table_set_downloaded_size, downloaded_size, uint64_t, TASK_DIRTY_DOWNLOADED)
#undef TASK_SETTER

int32_t task_table_set_file_size(TASK_HANDLE* t, uint64_t size) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    // A handle that is not in the table was never added to the cache totals, so it must not be
    // taken out of them or added now.
    bool in_table = task_table_find(t->fixed->task_id) == t;
    if (in_table) cache_account(t, -1);
    t->fixed->file_size = size;
    if (in_table) cache_account(t, +1);
    t->dirty |= TASK_DIRTY_FILE_SIZE;
    mark_changed();
    return 0;
}

// Marks or unmarks a task as deleted while its record stays. Marking takes it out of the queue;
// unmarking does not put it back, which is left to task_table_join_queue.
int32_t task_table_set_deleted(TASK_HANDLE* t, int32_t deleted) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    if (deleted) {
        t->fixed->flags |= TASK_FLAG_DELETED;
        queue_remove(t);
    } else {
        t->fixed->flags &= static_cast<uint16_t>(~TASK_FLAG_DELETED);
    }
    t->dirty |= TASK_DIRTY_DELETED;
    mark_changed();
    return 0;
}

// Renames the task in the table and the store, not the file on disk. The current directory is
// needed because the path key covers both parts.
int32_t task_table_set_file_name(TASK_HANDLE* t, const char* name, uint32_t length) {
    if (t == nullptr || name == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (length > 255) return OZR_ERR_NO_FILE_NAME;
    char dir[512];
    int32_t rc = task_table_get_directory(t, dir, sizeof(dir));
    if (rc != 0) return rc;
    uint32_t new_key = task_path_key(dir, static_cast<uint32_t>(std::strlen(dir)), name, length);
    uint32_t other = 0;
    // An unchanged key is the task's own entry and passes; a changed key that is already in the
    // map means that another task writes that path.
    if (new_key != t->fixed->path_key && task_table_find_by_path_key(new_key, &other) == 0) {
        return OZR_ERR_FILE_EXISTS;
    }
    // the new copy of the record carries the new path key
    uint32_t old_key = t->fixed->path_key;
    // Has to come before path_key changes, since leave_path looks its entry up by the old key.
    leave_path(t);
    t->fixed->path_key = new_key;
    rc = task_record_is_bt(t->fixed) ? task_store_set_bt_file_name(t, name, length)
                                     : task_store_set_file_name(t, name, length);
    // After a failed store call the old key returns, so that enter_path below restores the entry
    // the task had before the call.
    if (rc != 0) t->fixed->path_key = old_key;
    enter_path(t);
    if (rc != 0) return rc;
    t->dirty |= TASK_DIRTY_FILE_NAME;
    mark_changed();
    return 0;
}

// The counterpart of task_table_set_file_name: the name stays, the directory changes, and the path
// entry is moved in the same way and put back when the store refuses.
int32_t task_table_set_directory(TASK_HANDLE* t, const char* directory, uint32_t length) {
    if (t == nullptr || directory == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (length > 255) return OZR_ERR_INVALID_PATH;
    char name[512];
    int32_t rc = task_table_get_file_name(t, name, sizeof(name));
    if (rc != 0) return rc;
    uint32_t new_key = task_path_key(directory, length, name, static_cast<uint32_t>(std::strlen(name)));
    uint32_t other = 0;
    if (new_key != t->fixed->path_key && task_table_find_by_path_key(new_key, &other) == 0) {
        return OZR_ERR_FILE_EXISTS;
    }
    uint32_t old_key = t->fixed->path_key;
    leave_path(t);
    t->fixed->path_key = new_key;
    rc = task_store_set_directory(t, directory, length);
    if (rc != 0) t->fixed->path_key = old_key;
    enter_path(t);
    if (rc == 0) mark_changed();
    return rc;
}

int32_t task_table_get_directory(TASK_HANDLE* t, char* out, uint32_t size) {
    if (t == nullptr || out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    const char* d = nullptr;
    // Reads the memory record when the task is resident, where a missing field counts as an empty
    // text. Otherwise the store is read, and there null means a failed read.
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        d = m->directory ? m->directory : "";
    } else {
        d = task_store_read_directory(t);
        if (d == nullptr) return OZR_ERR_STORE_READ;
    }
    if (std::strlen(d) >= size) return OZR_ERR_BUFFER_TOO_SMALL;
    std::strcpy(out, d);
    return 0;
}

int32_t task_table_get_file_name(TASK_HANDLE* t, char* out, uint32_t size) {
    if (t == nullptr || out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    const char* d = nullptr;
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        d = m->file_name ? m->file_name : "";
    } else {
        d = task_store_read_file_name(t);
        if (d == nullptr) return OZR_ERR_STORE_READ;
    }
    if (std::strlen(d) >= size) return OZR_ERR_BUFFER_TOO_SMALL;
    std::strcpy(out, d);
    return 0;
}

// Loads the variable fields of a stored task into a new memory record and swaps it in. The task
// stays as it was until each field has been read, so a failure half-way costs nothing but the new
// record.
int32_t task_table_make_resident(TASK_HANDLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    if (t->fixed->flags & TASK_FLAG_IN_MEMORY) return 0;
    // May evict another task. It runs before the new record is allocated, so a full cache fails
    // early.
    int32_t rc = make_cache_room();
    if (rc != 0) return rc;
    TASK_RECORD_MEM* m = nullptr;
    rc = task_record_alloc_mem(&m);
    if (rc != 0) return rc;
    std::memcpy(&m->fixed, t->fixed, sizeof(TASK_RECORD_FIXED));
    m->fixed.flags |= TASK_FLAG_IN_MEMORY;
    TASK_RECORD_FIXED* f = t->fixed;
    // Copies a text at once, because the store's readers return scratch buffers that the next call
    // of the same reader overwrites. An empty text leaves the field null, which the getters read
    // as "".
    auto dup = [](const char* s, char** dst) -> int32_t {
        if (s == nullptr) return OZR_ERR_STORE_READ;
        uint32_t n = static_cast<uint32_t>(std::strlen(s));
        return n ? task_record_dup(s, n, dst) : 0;
    };
    if (f->directory_length) rc = dup(task_store_read_directory(t), &m->directory);
    if (rc == 0 && f->file_name_length) rc = dup(task_store_read_file_name(t), &m->file_name);
    // A torrent record uses two length fields differently: referrer_length is the length of the
    // torrent path and url_length is the number of selected files.
    if (task_record_is_bt(f)) {
        if (rc == 0 && f->referrer_length) rc = dup(task_store_read_torrent_path(t), &m->url);
        if (rc == 0 && f->url_length) {
            uint16_t* idx = task_store_read_bt_indexes(t);
            if (idx == nullptr) rc = OZR_ERR_SUBFILE_LIST;
            m->bt_indexes = idx;  // pw_malloc block, owned from now on
            void* subs = nullptr;
            // One sub-file record for each selected index; for 3 selected files, three records are
            // read one by one into this block.
            if (rc == 0) rc = pw_malloc(TASK_SUBFILE_RECORD_SIZE * f->url_length, &subs);
            m->bt_subfiles = static_cast<TASK_SUBFILE_RECORD*>(subs);
            for (uint32_t i = 0; rc == 0 && i < f->url_length; ++i) {
                const TASK_SUBFILE_RECORD* r = task_store_read_bt_subfile(t, i);
                if (r == nullptr)
                    rc = OZR_ERR_STORE_READ;
                else
                    m->bt_subfiles[i] = *r;
            }
        }
    } else {
        if (rc == 0 && f->url_length) rc = dup(task_store_read_url(t), &m->url);
        // Needs both a length and the flag, so a length without the flag does not cause a read.
        if (rc == 0 && f->referrer_length && (f->flags & TASK_FLAG_REFERRER)) {
            rc = dup(task_store_read_referrer(t), &m->referrer);
        }
        if (rc == 0 && (f->flags & TASK_FLAG_CID)) {
            const uint8_t* c = task_store_read_cid(t);
            if (c == nullptr)
                rc = OZR_ERR_STORE_READ;
            else
                std::memcpy(m->cid, c, 20);
        }
    }
    if (rc == 0 && f->extra_length) {
        void* p = nullptr;
        rc = pw_malloc(f->extra_length, &p);
        m->extra = static_cast<uint8_t*>(p);
        uint32_t len = f->extra_length;
        if (rc == 0) {
            rc = task_record_is_bt(f) ? task_store_read_bt_extra(t, m->extra, &len)
                                      : task_store_read_extra(t, m->extra, &len);
        }
    }
    if (rc != 0) {
        // Frees the new record with whatever fields it got so far; t->fixed still points at the
        // old one and the maps are unchanged.
        task_record_free(&m->fixed);
        return rc;
    }
    // The key entry points into the old record, so it leaves before the swap and enters again from
    // the new one. The id and path maps hold no pointer into the record.
    leave_key(t);
    t->fixed = &m->fixed;
    enter_key(t);
    // Comes last because f was the record the store readers worked from and the one leave_key
    // needed.
    task_record_free(f);
    g.cached.push_back(t);
    return 0;
}

uint32_t task_table_cached_count(void) { return static_cast<uint32_t>(g.cached.size()); }

// ---------------------------------------------------------------- add

namespace {

enum class NameCheck {
    PathOnly,  // another task writes the path
    File,      // ... or the file exists
    FileOrVx,  // ... or the file, or the file with ".vx" appended, exists
};

// 1 when the name is taken.
bool name_taken(const char* dir, const std::string& name, NameCheck check) {
    uint32_t other = 0;
    uint32_t key =
        task_path_key(dir, static_cast<uint32_t>(std::strlen(dir)), name.data(), static_cast<uint32_t>(name.size()));
    // Tested before the disk, because a waiting task may own a path for which no file exists yet.
    if (task_table_find_by_path_key(key, &other) == 0) return true;
    if (check == NameCheck::PathOnly) return false;
    std::string p = join_path(dir, name.c_str());
    return path_exists(p) || (check == NameCheck::FileOrVx && path_exists(p + ".vx"));
}

// Picks a free variant of a derived name: the name, then a digit before the
// extension ("0" .. "7"). 102416 when all nine are taken.
int32_t pick_free_name(const char* dir, std::string* name) {
    if (!name_taken(dir, *name, NameCheck::FileOrVx)) return 0;
    std::string stem = *name, ext;
    size_t dot = name->rfind('.');
    // What follows the last dot counts as an extension when it has at most 14 characters, dot
    // included, and the dot is not the first character. ".profile" therefore has no extension
    // here.
    if (dot != std::string::npos && dot > 0 && name->size() - dot <= 14) {
        stem = name->substr(0, dot);
        ext = name->substr(dot);
        // "film.mkv" is tried as "film0.mkv", "film1.mkv" and so on to "film7.mkv".
        for (char d = '0'; d <= '7'; ++d) {
            std::string cand = stem + d + ext;
            if (cand.size() <= 255 && !name_taken(dir, cand, NameCheck::FileOrVx)) {
                *name = cand;
                return 0;
            }
        }
    } else {
        std::string cand = *name;
        // Without an extension the digits pile up, since cand keeps the earlier ones: "data" is
        // tried as "data0", "data01", "data012". The limit of 255 is the most the one-byte name
        // length of the record can hold.
        for (char d = '0'; d <= '7'; ++d) {
            cand += d;
            if (cand.size() <= 255 && !name_taken(dir, cand, NameCheck::FileOrVx)) {
                *name = cand;
                return 0;
            }
        }
    }
    return OZR_ERR_FILE_EXISTS;
}

// Lower-cases a leading "HTTP", "ED2K" (four letters) or "KELVASH" (seven).
void lower_prefix(char* url, uint32_t len) {
    uint32_t n = 0;
    if (starts_with_ci(url, len, "kelvash"))
        n = 7;
    else if (starts_with_ci(url, len, "http") || starts_with_ci(url, len, "ed2k"))
        n = 4;
    for (uint32_t i = 0; i < n; ++i) {
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
    }
}

// A URL as its key sees it, with the prefix lower-cased as it is stored.
bool canonical_url(const char* url, size_t length, std::string* out) {
    // The length is tested here, before the cast to 32 bits can cut it.
    if (length > 1023 || url_key_text(url, static_cast<uint32_t>(length), out) != 0) return false;
    // The stored URL has its prefix lowered, so a URL from a creation record must be lowered too
    // before the two can be compared.
    lower_prefix(out->data(), static_cast<uint32_t>(out->size()));
    return true;
}

// The canonical URL of a task, from memory or the store.
bool canonical_url_of(TASK_HANDLE* t, std::string* out) {
    TASK_RECORD_MEM* m = task_record_mem(t);
    const char* url = m != nullptr ? m->url : task_store_read_url(t);
    // False also when the URL cannot be read or does not pass url_key_text; the callers then treat
    // the tasks as the same and do not risk a second copy.
    return url != nullptr && canonical_url(url, std::strlen(url), out);
}

// The task other than `except` with this URL key whose URL is `url`
// (canonical), or null. Only the same URL is the same task; a task whose
// URL cannot be read counts as the same.
TASK_HANDLE* url_task_of(const uint8_t* key, const std::string& url, const TASK_HANDLE* except) {
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
        // The cheap tests come first; a URL is read, possibly from the store, only for a task that
        // already has the same key.
        if (t == except || !url_keyed(t) || std::memcmp(t->fixed->key, key, 20) != 0) continue;
        std::string other;
        if (!canonical_url_of(t, &other) || other == url) return t;
    }
    return nullptr;
}

// Prepares the URL of a new task (kelvash unwrapping, "%7C"); may change kind.
int32_t prepare_url(const OZR_CREATE_TASK_PARAM* p, std::string* url, uint32_t* kind) {
    // The limit keeps the URL within the 1,024-byte buffers used here and in url_key_text.
    if (p->url == nullptr || p->url_length == 0 || p->url_length > 1023) return OZR_ERR_INVALID_URL;
    std::string u(p->url, p->url_length);
    if (*kind == 0 && starts_with_ci(u.c_str(), static_cast<uint32_t>(u.size()), "kelvash://")) {
        if (!u.empty() && u.back() == '/') u.pop_back();
        char out[1024];
        std::string body = u.substr(10);
        if (kelvash_decode_payload(body.data(), static_cast<uint32_t>(body.size()), out) == 0) {
            size_t n = std::strlen(out);
            if (n > 4 + 7 && std::strncmp(out + 2, "ed2k://", 7) == 0) {
                u.assign(out + 2, n - 4);
                *kind = 4;
            }
        }
    }
    char buf[1024];
    // Checked again because u may have been replaced by the decoded link.
    if (u.size() > 1023) return OZR_ERR_INVALID_URL;
    std::memcpy(buf, u.data(), u.size());
    buf[u.size()] = '\0';
    url_unescape_bar(buf);
    *url = buf;
    return 0;
}

// A torrent summary freed on every way out.
struct TorrentSummary {
    OZR_TORRENT_INFO* info = nullptr;
    TorrentSummary() = default;
    TorrentSummary(const TorrentSummary&) = delete;
    TorrentSummary& operator=(const TorrentSummary&) = delete;
    ~TorrentSummary() { ozr_torrent_free_info(info); }
};

// Reads a torrent file with the encoding mode of "system.encoding_mode";
// 0 or the torrent reader's status.
int32_t read_torrent(const char* path, TorrentSummary* out) {
    int32_t mode = TASK_ENCODING_MODE_DEFAULT;
    // The result is not needed: when the setting cannot be read, mode is meant to stay at the
    // default set above.
    ozr_settings_get_int("system.encoding_mode", &mode);
    return ozr_torrent_parse_file(path, static_cast<uint32_t>(mode), &out->info);
}

// The torrent of a new torrent task: its summary, the torrent path and the
// selected file indexes (unique, sorted).
struct TorrentPlan {
    TorrentSummary summary;
    std::string path;
    std::vector<uint16_t> selected;
    uint64_t size = 0;
};

// Recognises filler entries of a torrent by the start of their name; an entry without a name is
// not one.
bool is_padding_file(const TORRENT_FILE_INFO& file) {
    static constexpr char kPadding[] = "_____padding_file";
    return file.name != nullptr && std::strncmp(file.name, kPadding, sizeof(kPadding) - 1) == 0;
}

// Reads the torrent of a creation record and picks its sub-files: without a
// selection every file above 5,120 bytes that is not a padding file; a given
// selection is made unique and sorted, dropping indexes at or beyond the
// file count or above 65,534.
int32_t plan_torrent(const OZR_CREATE_TASK_PARAM* p, TorrentPlan* plan) {
    // An embedded NUL is refused because the path is later used as a C string, which would then
    // name a different file than the stored length says.
    if (p->torrent_path == nullptr || p->torrent_path_length == 0 || p->torrent_path_length > TASK_TORRENT_PATH_MAX ||
        std::memchr(p->torrent_path, '\0', p->torrent_path_length) != nullptr) {
        return OZR_ERR_INVALID_TORRENT_PATH;
    }
    plan->path.assign(p->torrent_path, p->torrent_path_length);
    int32_t rc = read_torrent(plan->path.c_str(), &plan->summary);
    if (rc != 0) return rc;
    const OZR_TORRENT_INFO* info = plan->summary.info;
    if (info->file_count == 0 || info->files == nullptr || info->total_size == 0) {
        return OZR_ERR_INVALID_TORRENT_PATH;
    }
    if (p->selected_indexes == nullptr) {
        // The index bound keeps each index, and with it the count of at most 65,535 files, within
        // 16 bits.
        for (uint32_t i = 0; i < info->file_count && i <= TASK_SUBFILE_INDEX_MAX; ++i) {
            const TORRENT_FILE_INFO& file = info->files[i];
            if (file.size > TASK_SMALL_SUBFILE && !is_padding_file(file)) {
                plan->selected.push_back(static_cast<uint16_t>(i));
            }
        }
    } else {
        if (p->selected_count == 0) return BT_ERR_NO_SUB_FILE;
        for (uint32_t i = 0; i < p->selected_count; ++i) {
            uint32_t index = p->selected_indexes[i];
            // Indexes out of range are dropped without an error. With 10 files, the selection 5,
            // 2, 900, 5 becomes 2, 5 once sorted and made unique.
            if (index < info->file_count && index <= TASK_SUBFILE_INDEX_MAX) {
                plan->selected.push_back(static_cast<uint16_t>(index));
            }
        }
        std::sort(plan->selected.begin(), plan->selected.end());
        plan->selected.erase(std::unique(plan->selected.begin(), plan->selected.end()), plan->selected.end());
    }
    // Also reached without a selection, when every file is small or padding.
    if (plan->selected.empty()) return OZR_ERR_NO_SUBFILE;
    // The task's size is that of the selected files, not the torrent's total.
    for (uint16_t index : plan->selected) plan->size += info->files[index].size;
    return 0;
}

// Fills the torrent fields of a new record: the torrent path, the selected
// indexes and one sub-file record per selected file.
int32_t fill_torrent_fields(const TorrentPlan& plan, TASK_RECORD_MEM* m) {
    TASK_RECORD_FIXED* f = &m->fixed;
    const uint32_t n = static_cast<uint32_t>(plan.selected.size());
    int32_t rc = task_record_dup(plan.path.data(), static_cast<uint32_t>(plan.path.size()), &m->url);
    void* indexes = nullptr;
    void* subfiles = nullptr;
    if (rc == 0) rc = pw_malloc(2u * n, &indexes);
    // Each pointer goes into the record before rc is tested, so that whatever was allocated is
    // freed with the record when a later step fails.
    m->bt_indexes = static_cast<uint16_t*>(indexes);
    if (rc == 0) rc = pw_malloc(static_cast<size_t>(TASK_SUBFILE_RECORD_SIZE) * n, &subfiles);
    m->bt_subfiles = static_cast<TASK_SUBFILE_RECORD*>(subfiles);
    if (rc != 0) return rc;
    const OZR_TORRENT_INFO* info = plan.summary.info;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t index = plan.selected[i];
        m->bt_indexes[i] = index;
        TASK_SUBFILE_RECORD r{};
        r.file_index = index;
        r.file_size = info->files[index].size;
        m->bt_subfiles[i] = r;
    }
    // The two length fields take on their torrent meaning here: number of selected files and
    // length of the torrent path. task_table_make_resident reads them back in the same way.
    f->url_length = static_cast<uint16_t>(n);
    f->referrer_length = static_cast<uint16_t>(plan.path.size());
    f->bt_file_count = info->file_count;
    std::memcpy(f->key, info->info_hash, 20);
    return 0;
}

// A task being added: what the creation record gives, worked out step by
// step. The record is freed unless the table took it.
struct NewTask {
    // The kind is copied because prepare_url may change it from 0 to 4; from then on t.kind
    // counts, not p->kind. The parameter itself is only borrowed and must outlive this object.
    explicit NewTask(const OZR_CREATE_TASK_PARAM* param) : p(param), kind(param->kind) {}
    NewTask(const NewTask&) = delete;
    NewTask& operator=(const NewTask&) = delete;
    ~NewTask() {
        // enter_new_task sets m to null once the table owns the record; on any earlier return the
        // record and its fields go here.
        if (m != nullptr) task_record_free(&m->fixed);
    }
    const OZR_CREATE_TASK_PARAM* p;
    uint32_t kind;
    TorrentPlan torrent;
    char dir[512] = {};
    uint32_t dir_len = 0;
    TASK_RECORD_MEM* m = nullptr;
    std::string url;
    std::string derived;  // name derived from the link or the ids
    std::string name;
    uint8_t cid[20] = {};
    bool has_cid = false;
    bool final_name = false;
};

// The directory: the given one, else "system.download_path"; it must exist
// unless the task is memory-only.
int32_t resolve_directory(NewTask* t) {
    const OZR_CREATE_TASK_PARAM* p = t->p;
    if (p->directory != nullptr) {
        if (p->directory_length == 0 || p->directory_length >= 256) return OZR_ERR_INVALID_PATH;
        // dir starts zeroed and at most 255 of its 512 bytes are filled, so the text is terminated
        // without writing a NUL.
        std::memcpy(t->dir, p->directory, p->directory_length);
    } else if (ozr_settings_get_str("system.download_path", t->dir) != 0 || t->dir[0] == '\0') {
        return OZR_ERR_INVALID_PATH;
    }
    // Measured from the text itself, so a directory with an embedded NUL is cut there. The result
    // has to fit the one-byte directory length of the record.
    t->dir_len = static_cast<uint32_t>(std::strlen(t->dir));
    if (t->dir_len == 0 || t->dir_len >= 256) return OZR_ERR_INVALID_PATH;
    if (p->memory_only == 0 && !pw_dir_exists(t->dir)) return OZR_ERR_INVALID_PATH;
    return 0;
}

// The key of the task's key map and the name the link or the ids suggest.
int32_t make_key(NewTask* t) {
    const OZR_CREATE_TASK_PARAM* p = t->p;
    TASK_RECORD_FIXED* f = &t->m->fixed;
    if (p->cid != nullptr && (t->kind == 0 || t->kind == 2 || t->kind == 3 || t->kind == 6)) {
        // Read before the switch because kinds 2, 3 and 6 depend on it. For kind 0 the CID is an
        // extra and does not become the key, but a malformed one still refuses the task.
        if (hex40_to_hash20(p->cid, t->cid) < 0) return OZR_ERR_INVALID_CID;
        t->has_cid = true;
    }
    switch (t->kind) {
        case 0:
        case 4: {
            int32_t rc = prepare_url(p, &t->url, &t->kind);
            // Computed from the prepared URL, so an unwrapped link gets the same key as the plain
            // ed2k link it contains.
            if (rc == 0) rc = task_url_key(t->url.data(), static_cast<uint32_t>(t->url.size()), f->key);
            if (rc != 0) return rc;
            const char* n = link_file_name(t->url.data(), static_cast<uint32_t>(t->url.size()));
            if (n != nullptr) t->derived = n;
            return 0;
        }
        case 6: {
            if (p->url == nullptr || p->url_length == 0 || p->url_length > 1023) return OZR_ERR_INVALID_URL;
            t->url.assign(p->url, p->url_length);
            // This kind downloads from a URL but is keyed by its content, so the CID is required
            // and the same CID under another URL is the same task.
            if (!t->has_cid) return OZR_ERR_INVALID_CID;
            std::memcpy(f->key, t->cid, 20);
            const char* n = link_file_name(t->url.data(), static_cast<uint32_t>(t->url.size()));
            if (n != nullptr) t->derived = n;
            return 0;
        }
        case 2:
            if (!t->has_cid) return OZR_ERR_INVALID_CID;
            std::memcpy(f->key, t->cid, 20);
            t->derived.assign(p->cid, 40);
            return 0;
        case 3:
            if (p->file_size == 0) return OZR_ERR_NO_FILE_SIZE;
            // The GCID becomes the key, and its 40 hex digits the name suggested for the file.
            if (!t->has_cid || p->gcid == nullptr || hex40_to_hash20(p->gcid, f->key) < 0) return OZR_ERR_INVALID_CID;
            t->derived.assign(p->gcid, 40);
            return 0;
        case 1: {
            int32_t rc = fill_torrent_fields(t->torrent, t->m);
            if (rc != 0) return rc;
            f->file_size = t->torrent.size;
            return 0;
        }
        default:  // 5: a local file is keyed by its path, known with the name
            return 0;
    }
}

// OZR_ERR_TASK_EXISTS (and the task's id) when the table holds the same task.
int32_t refuse_existing(const NewTask& t, uint32_t* id) {
    const uint32_t key_kind = task_table_key_kind(t.kind);
    uint32_t existing = 0;
    // No holder of the key means no such task, whatever its kind; for kinds other than URL a
    // holder already settles it.
    if (task_table_find_by_key(key_kind, t.m->fixed.key, &existing) != 0) return 0;
    std::string url;
    if (key_kind == TASK_KEY_URL && canonical_url(t.url.data(), t.url.size(), &url)) {
        // Another URL with the same key is another task.
        TASK_HANDLE* same = url_task_of(t.m->fixed.key, url, nullptr);
        if (same == nullptr) return 0;
        existing = same->fixed->task_id;
    }
    *id = existing;
    return OZR_ERR_TASK_EXISTS;
}

// The file name: a torrent's title, the given name, or a free variant of the
// derived one.
int32_t choose_name(NewTask* t) {
    const OZR_CREATE_TASK_PARAM* p = t->p;
    t->final_name = p->file_name != nullptr && p->file_name_length > 0;
    if (t->kind == OZR_TASK_CREATE_BY_TORRENT) {
        // the torrent's title names the task (its folder, or its only file)
        const OZR_TORRENT_INFO* info = t->torrent.summary.info;
        uint32_t title_len = std::min<uint32_t>(info->title_len, sizeof(info->title));
        t->name.assign(info->title, title_len);
        // The title comes from the torrent file and becomes a folder name, so it has to pass the
        // same test as a name from a caller.
        if (t->name.empty() || t->name.size() >= 256 || t->name.find('\0') != std::string::npos ||
            !is_plain_name(t->name.c_str())) {
            return OZR_ERR_NO_FILE_NAME;
        }
        t->final_name = true;
        // Existing data on disk does not refuse a torrent; only another task with the same path
        // does.
        return name_taken(t->dir, t->name, NameCheck::PathOnly) ? OZR_ERR_FILE_EXISTS : 0;
    }
    if (t->final_name) {
        if (p->file_name_length >= 256) return OZR_ERR_NO_FILE_NAME;
        t->name.assign(p->file_name, p->file_name_length);
        if (!is_plain_name(t->name.c_str())) return OZR_ERR_NO_FILE_NAME;
        // A given name is used as it is or refused, without trying variants. For a local file
        // (kind 5) the file is expected to be there, so its existence is no obstacle.
        return name_taken(t->dir, t->name, t->kind != 5 ? NameCheck::File : NameCheck::PathOnly) ? OZR_ERR_FILE_EXISTS
                                                                                                 : 0;
    }
    if (t->kind == 5 || t->derived.empty() || t->derived.size() >= 256 || !is_plain_name(t->derived.c_str())) {
        return OZR_ERR_NO_FILE_NAME;
    }
    t->name = t->derived;
    // Two downloads whose links suggest the same name get different files this way, while a given
    // name would end in OZR_ERR_FILE_EXISTS.
    return pick_free_name(t->dir, &t->name);
}

// The path key; a local file's task key is its path key.
void set_path_key(NewTask* t) {
    TASK_RECORD_FIXED* f = &t->m->fixed;
    f->path_key = task_path_key(t->dir, t->dir_len, t->name.data(), static_cast<uint32_t>(t->name.size()));
    if (t->kind == 5) {
        // Four bytes of path key followed by 16 zero bytes, so that the 20-byte comparison of the
        // key map works for local files too.
        std::memset(f->key, 0, 20);
        std::memcpy(f->key, &f->path_key, 4);
    }
}

// Directory, name, URL, referrer, cookie and CID into the record, with the
// lengths and flags of the fixed part.
int32_t fill_variable_fields(NewTask* t) {
    const OZR_CREATE_TASK_PARAM* p = t->p;
    TASK_RECORD_MEM* m = t->m;
    TASK_RECORD_FIXED* f = &m->fixed;
    int32_t rc = task_record_dup(t->dir, t->dir_len, &m->directory);
    if (rc == 0) rc = task_record_dup(t->name.data(), static_cast<uint32_t>(t->name.size()), &m->file_name);
    // A torrent task has no URL here; m->url already holds its torrent path from
    // fill_torrent_fields and must not be replaced.
    if (rc == 0 && !t->url.empty()) {
        // The byte 0x01 marks an obscured password in the store; no URL holds it.
        if (t->url.find('\x01') != std::string::npos) return OZR_ERR_INVALID_URL;
        lower_prefix(t->url.data(), static_cast<uint32_t>(t->url.size()));
        rc = task_record_dup(t->url.data(), static_cast<uint32_t>(t->url.size()), &m->url);
    }
    // Torrent tasks are left out because their referrer_length already carries the length of the
    // torrent path.
    if (rc == 0 && t->kind != OZR_TASK_CREATE_BY_TORRENT && p->referrer != nullptr && p->referrer_length > 0) {
        if (p->referrer_length > 1023) return OZR_ERR_INVALID_URL;
        rc = task_record_dup(p->referrer, p->referrer_length, &m->referrer);
        f->referrer_length = static_cast<uint16_t>(p->referrer_length);
        f->flags |= TASK_FLAG_REFERRER;
    }
    if (rc == 0 && p->cookie != nullptr && p->cookie_length > 0) {
        // Twelve bytes of the extra block's limit are kept back from the cookie. Too long a cookie
        // refuses the task instead of being cut.
        if (p->cookie_length > TASK_EXTRA_MAX - 12) return OZR_ERR_COOKIE;
        uint32_t block_length = 0;
        rc = task_extra_put(nullptr, 0, TASK_EXTRA_COOKIE, p->cookie, static_cast<uint16_t>(p->cookie_length),
                            &m->extra, &block_length);
        if (rc != 0) return rc;
        f->extra_length = block_length;
        f->flags |= TASK_FLAG_EXTRA;
    }
    if (rc != 0) return rc;
    if (t->has_cid) {
        std::memcpy(m->cid, t->cid, 20);
        f->flags |= TASK_FLAG_CID;
    }
    f->directory_length = static_cast<uint8_t>(t->dir_len);
    f->file_name_length = static_cast<uint8_t>(t->name.size());
    // The kind goes into the low bits of the flags. The in-memory flag tells the getters that the
    // variable fields can be taken from this record.
    f->flags = static_cast<uint16_t>(f->flags | t->kind | TASK_FLAG_IN_MEMORY);
    if (t->final_name) f->flags |= TASK_FLAG_NAME_FINAL;
    if (p->memory_only != 0) f->flags |= TASK_FLAG_MEMORY_ONLY;
    if (t->kind == OZR_TASK_CREATE_BY_TORRENT) {
        f->flags |= TASK_FLAG_ENGINE_NAME_READ;  // the engine's name is the title
    } else {
        // Not done for a torrent, where url_length and file_size were already set from the
        // selected files.
        f->url_length = static_cast<uint16_t>(t->url.size());
        f->file_size = p->file_size;
    }
    return 0;
}

// The first state (local files are complete at once) and, for a local file,
// its times.
uint32_t set_first_state(NewTask* t) {
    TASK_RECORD_FIXED* f = &t->m->fixed;
    // create_paused has no effect on a local file, which has nothing left to download.
    uint32_t state =
        t->kind == 5 ? OZR_TASK_STATE_SUCCESS : (t->p->create_paused ? OZR_TASK_STATE_PAUSED : OZR_TASK_STATE_WAITING);
    f->flags = static_cast<uint16_t>((f->flags & ~TASK_FLAG_STATE_MASK) | (state << 4));
    if (t->kind == 5) {
        uint32_t now = 0;
        pw_time(&now);
        f->start_time = now;
        f->stop_time = now;
    }
    return state;
}

// Appends the record to the store and enters the task in the id map, its key
// map and (unless a local file) the queue; undoes each of them on a failure.
int32_t store_and_enter(TASK_HANDLE* h, uint32_t kind) {
    const uint32_t id = h->fixed->task_id;
    // The store comes first: a task that cannot be stored never shows up in the table.
    int32_t rc = task_store_append(h);
    if (rc != 0) return rc;
    PAIR pr{as_key(id), h};
    rc = map_insert(&g.ids, &pr);
    if (rc == 0) {
        rc = enter_key(h);
        if (rc != 0) map_erase(&g.ids, as_key(id));
    }
    if (rc == 0 && kind != 5) {
        rc = queue_add(h);
        if (rc != 0) {
            // Undone in reverse order while the record still exists, since leave_key reads the key
            // from it. The stored copy is freed last, for a failure of any of these steps.
            leave_key(h);
            map_erase(&g.ids, as_key(id));
        }
    }
    if (rc != 0) task_store_free_record(h);
    return rc;
}

// Gives the task its id, stores it and enters it in the table.
int32_t enter_new_task(NewTask* t, int32_t cloud_play, uint32_t* id) {
    // A nonzero id on entry is one the caller already has and is used as it is, so it is not given
    // back on a failure either.
    const bool fresh_id = *id == 0;
    uint32_t new_id = *id;
    if (fresh_id) {
        int32_t rc = task_table_take_id(cloud_play, &new_id);
        if (rc != 0) return rc;
    }
    TASK_RECORD_FIXED* f = &t->m->fixed;
    f->task_id = new_id;
    const uint32_t state = set_first_state(t);
    TASK_HANDLE* h = nullptr;
    int32_t rc = alloc_handle(&h);
    if (rc == 0) {
        // The handle borrows the record until everything has succeeded. On a failure only the
        // handle is freed here and the record is left to the destructor of NewTask.
        h->fixed = f;
        h->cache_keep_seconds = 0;
        rc = store_and_enter(h, t->kind);
        if (rc != 0) pw_free(h);
    }
    if (rc != 0) {
        if (fresh_id) task_table_give_back_id();
        return rc;
    }
    t->m = nullptr;  // the table holds the record now
    enter_path(h);
    cache_account(h, +1);
    // A new record has its fields in memory and so takes a place in the cache, the one
    // task_table_add made free beforehand.
    g.cached.push_back(h);
    mark_changed();
    *id = new_id;
    // Called last, so that a scheduler woken by it finds the task complete in the maps and the
    // queue.
    if (state == OZR_TASK_STATE_WAITING && g.wake) g.wake();
    return 0;
}

}  // namespace

// Adds a task in steps, each run only when the ones before it succeeded. The id is both input and
// output: 0 asks for a new one, and on OZR_ERR_TASK_EXISTS it becomes the id of the task already
// there. Until enter_new_task the table and the store hold nothing of the new task.
int32_t task_table_add(const OZR_CREATE_TASK_PARAM* p, uint32_t* id, int32_t cloud_play) {
    if (!g.inited || p == nullptr || id == nullptr || p->kind > 6) return ERR_INVALID_ARGUMENT;
    NewTask t(p);
    // a torrent task: the torrent is read first
    int32_t rc = t.kind == OZR_TASK_CREATE_BY_TORRENT ? plan_torrent(p, &t.torrent) : 0;
    if (rc == 0) rc = resolve_directory(&t);
    if (rc == 0) rc = task_record_alloc_mem(&t.m);
    if (rc == 0) rc = make_key(&t);
    // the same content again is found by its key before any name is chosen
    // (a local file's key is its path key, known only with the name)
    if (rc == 0 && t.kind != OZR_TASK_CREATE_LOCAL_FILE) rc = refuse_existing(t, id);
    if (rc == 0) rc = choose_name(&t);
    if (rc == 0) {
        set_path_key(&t);
        // A local file gets its key only in set_path_key, so this is its first test for an
        // existing task.
        rc = refuse_existing(t, id);
    }
    if (rc == 0) rc = fill_variable_fields(&t);
    // Left until nothing but storing remains, so a refused task does not push another one's fields
    // out of memory.
    if (rc == 0) rc = make_cache_room();
    if (rc == 0) rc = enter_new_task(&t, cloud_play, id);
    return rc;
}

// ---------------------------------------------------------------- delete

int32_t task_remove_torrent_folder(const char* directory, const char* title) {
    // An empty directory or a title that is not a plain name could make the path point outside the
    // download folder, and what follows deletes a whole tree.
    if (directory == nullptr || directory[0] == '\0' || !is_plain_name(title)) return ERR_INVALID_ARGUMENT;
    std::string folder = join_path(directory, title);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return 0;  // nothing to remove
    if (!S_ISDIR(st.st_mode)) {
        // a symbolic link or a file of that name: the link itself goes, never its target
        return ::unlink(folder.c_str()) == 0 ? 0 : -1;
    }
    return pw_delete_path(folder.c_str());
}

namespace {

// Removes what the task wrote, as far as its path can be worked out; when a directory, name or
// torrent cannot be read it deletes nothing. No error is reported, so the task itself can still be
// deleted.
void delete_task_files(TASK_HANDLE* t) {
    char dir[512], name[512];
    if (task_table_get_directory(t, dir, sizeof(dir)) != 0 || dir[0] == '\0') return;
    if (task_record_is_bt(t->fixed)) {
        // the folder is named after the torrent's title, read from the torrent
        char path[1024];
        if (task_table_get_torrent_path(t, path, sizeof(path)) != 0) return;
        TorrentSummary torrent;
        if (read_torrent(path, &torrent) != 0) return;
        const OZR_TORRENT_INFO* info = torrent.info;
        std::string title(info->title, std::min<uint32_t>(info->title_len, sizeof(info->title)));
        // As a C string the title would end at the NUL and could name a different folder.
        if (title.find('\0') != std::string::npos) return;
        task_remove_torrent_folder(dir, title.c_str());
        return;
    }
    if (task_table_get_file_name(t, name, sizeof(name)) != 0) return;
    // The name may come from the store, so it is tested again before a path for deletion is made
    // of it.
    if (!is_plain_name(name)) return;
    std::string p = join_path(dir, name);
    struct stat st {};
    // With something under the final name, that is removed and the working files are not looked
    // for; a directory of that name is left alone. The ".vx" files are removed only when the final
    // name does not exist.
    if (::lstat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) ::unlink(p.c_str());
        return;
    }
    ::unlink((p + ".vx").c_str());
    ::unlink((p + ".vx.cfg").c_str());
    ::unlink((p + ".vx.cfg.tmp").c_str());  // left by a state file save cut short
}

}  // namespace

// Takes the task out of the table and the store and frees its handle, so the pointer is invalid
// afterwards. The status of freeing the stored record is returned, but the task is gone from the
// table whatever it says.
int32_t task_table_delete(uint32_t id, int32_t delete_file) {
    TASK_HANDLE* t = task_table_find(id);
    if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
    // Has to run while the record can still be read, since the paths come from it.
    if (delete_file) delete_task_files(t);
    // The saved queue must stop naming the task before its record goes: a
    // queue that names a missing task makes the next start fall back to the
    // backup.
    if (queue_contains(t, nullptr)) {
        queue_remove(t);
        int32_t rc = task_table_save_queue();
        if (rc != 0) {
            // The task stays in the table when the queue cannot be saved, and goes back in the
            // queue at its end, not at its former place.
            queue_add(t);
            return rc;
        }
    }
    // Key, path and cache totals are all looked up from the record, so they are settled before
    // free_handle.
    leave_key(t);
    leave_path(t);
    map_erase(&g.ids, as_key(id));
    cache_account(t, -1);
    if (g.playing == id) g.playing = 0;
    int32_t rc = task_store_free_record(t);
    free_handle(t);
    mark_changed();
    return rc;
}

// ---------------------------------------------------------------- load

namespace {

// A loaded task whose URL key an earlier task holds is the same task only
// with the same URL (other key kinds: the same key is the same task).
bool same_task_loaded(TASK_HANDLE* t) {
    // The other kinds need no look at a URL: enter_key reports their duplicate itself.
    if (!url_keyed(t)) return false;
    uint32_t holder = 0;
    if (task_table_find_by_key(TASK_KEY_URL, t->fixed->key, &holder) != 0) return false;
    std::string url;
    // A URL that cannot be read counts as the same, in line with url_task_of.
    if (!canonical_url_of(t, &url)) return true;
    // The task is already in the id map at this point, so it is passed as the exception; otherwise
    // it would find itself.
    return url_task_of(t->fixed->key, url, t) != nullptr;
}

// Turns each record of the scan into a handle with a plain fixed part, without the variable
// fields. Ids and keys are made unique on the way, and a record that loses is freed in the store
// too.
int32_t load_records() {
    uint32_t read = 0;
    while (TASK_HANDLE* s = task_store_next_record()) {
        ++read;
        TASK_HANDLE* t = nullptr;
        TASK_RECORD_FIXED* f = nullptr;
        int32_t rc = alloc_handle(&t);
        if (rc == 0) rc = task_record_alloc_fixed(&f);
        if (rc != 0) {
            if (t) pw_free(t);
            return rc;
        }
        // Copied because the iterator's handle and record are scratch and change with the next
        // call.
        std::memcpy(f, s->fixed, sizeof(TASK_RECORD_FIXED));
        t->fixed = f;
        t->store_offset = s->store_offset;
        t->dirty = s->dirty;
        // Dirty bits set by the scan mean that the store wants the record written again, so the
        // next flush must not be skipped.
        if (t->dirty) mark_changed();
        PAIR pr{as_key(f->task_id), t};
        rc = map_insert(&g.ids, &pr);
        if (rc == ERR_CONTAINER_DUPLICATE) {
            // The later record of an id replaces the earlier one.
            void* v = nullptr;
            map_find(&g.ids, as_key(f->task_id), &v);
            auto* older = static_cast<TASK_HANDLE*>(v);
            leave_key(older);
            leave_path(older);
            map_erase(&g.ids, as_key(older->fixed->task_id));
            cache_account(older, -1);
            task_store_free_record(older);
            free_handle(older);
            rc = map_insert(&g.ids, &pr);
        }
        if (rc != 0) {
            free_handle(t);
            return rc;
        }
        // Compares full URLs where keys are weak, and relies on enter_key for the rest. The first
        // record of a task in the store is the one that stays.
        if (same_task_loaded(t) || enter_key(t) != 0) {
            // the same task as one already loaded: dropped, its record freed
            // so that the store and the table agree
            map_erase(&g.ids, as_key(f->task_id));
            task_store_free_record(t);
            free_handle(t);
            continue;
        }
        enter_path(t);
        cache_account(t, +1);
    }
    // Counts the records read, not the tasks kept. With none at all, numbering starts again from
    // the beginning.
    if (read == 0) task_store_write_last_id(0);
    return 0;
}

// Restores the saved order, then appends unfinished tasks the list does not name, in id order.
// With the saved list 3, 9, 3, task 9 finished and task 5 unlisted and waiting, the queue becomes
// 3, 5 and is marked for saving. An unreadable, too long or inconsistent list is an error.
int32_t rebuild_queue() {
    list_clear(&g.queue);
    uint32_t count = task_store_read_queue_count();
    if (count > TASK_QUEUE_MAX) return OZR_ERR_QUEUE_TOO_LONG;
    std::vector<uint32_t> ids(count);
    if (count > 0) {
        int32_t rc = task_store_read_queue(ids.data(), count * 4);
        if (rc != 0) return rc;
    }
    std::unordered_set<TASK_HANDLE*> queued;
    for (uint32_t id : ids) {
        TASK_HANDLE* t = task_table_find(id);
        // A listed id without a task shows that the list and the records do not belong together,
        // so task_table_load turns to the backup.
        if (t == nullptr) {
            list_clear(&g.queue);
            return OZR_ERR_INVALID_TASK_ID;
        }
        // The set turns down a second mention of the same task, which would otherwise put it in
        // the queue twice.
        if (!finished_or_deleted(t) && queued.insert(t).second) list_push(&g.queue, t);
    }
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
        if (!finished_or_deleted(t) && queued.insert(t).second) {
            list_push(&g.queue, t);
            g.queue_dirty = true;
        }
    }
    // Fewer entries than the saved count means some were left out, so the stored list has to be
    // replaced.
    if (list_size(&g.queue) != count) g.queue_dirty = true;
    return 0;
}

}  // namespace

// Replaces the whole table with what the store holds. When the records or the queue do not fit
// together it tries the backup, and as a last resort goes on with an empty table.
int32_t task_table_load(void) {
    if (!g.inited) return ERR_INVALID_ARGUMENT;
    clear_all();
    uint32_t last_id = 0;
    int32_t rc = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = task_store_open();
        if (rc != 0) break;
        // Read on each try and kept as the largest seen, because a restored backup may carry an
        // older number than the store it replaces.
        uint32_t l = task_store_read_last_id();
        if (l > last_id) last_id = l;
        rc = load_records();
        if (rc == 0) rc = rebuild_queue();
        if (rc == 0) break;
        // Drops the half-loaded tasks, so the next try does not meet them as duplicates.
        clear_all();
        if (task_store_restore_backup() == 1) continue;
        // no backup: a new store that keeps the last id, so ids are not reused
        rc = task_store_open();
        if (rc == 0) rc = task_store_write_last_id(last_id);
        break;
    }
    // Records of a store written before that hold a password in the clear
    // are written again with it obscured; one that cannot be stays as it was.
    if (rc == 0) task_store_obscure_clear_passwords();
    // Closes the store on every way out, failures included.
    task_store_close(1);
    // Makes the first flush after a load run in full, with its check and backup, even if nothing
    // changes before it.
    g.flushed = false;
    return rc;
}

namespace {

struct LoaderArgs {
    TASK_TABLE_LOAD_DONE_FN done;
    void* arg;
};

void* loader_main(void* p) {
    auto* a = static_cast<LoaderArgs*>(p);
    TASK_TABLE_LOAD_DONE_FN done = a->done;
    void* arg = a->arg;
    // The arguments are copied out and the block freed before the long load, so nothing has to be
    // released afterwards.
    pw_free(a);
    int32_t rc = task_table_load();
    // Runs on the loader thread, after the table is filled; the callback has to hand over to the
    // owner's thread by itself if it needs to.
    if (done != nullptr) done(rc, arg);
    return nullptr;
}

}  // namespace

// Starts the load and returns at once; the status of the load itself reaches the caller through
// done. The block of arguments belongs to the new thread once that has started.
int32_t task_table_load_on_thread(TASK_TABLE_LOAD_DONE_FN done, void* arg, PW_THREAD* thread) {
    if (!g.inited) return ERR_INVALID_ARGUMENT;
    void* p = nullptr;
    int32_t rc = pw_malloc(sizeof(LoaderArgs), &p);
    if (rc != 0) return rc;
    auto* a = static_cast<LoaderArgs*>(p);
    a->done = done;
    a->arg = arg;
    rc = pw_create_thread(loader_main, 512 * 1024, a, thread);
    // The thread never ran, so the block is still ours to free.
    if (rc != 0) pw_free(a);
    return rc;
}

// ---------------------------------------------------------------- flush

int32_t task_table_save_queue(void) {
    // Costs nothing when the order is unchanged, so it can be called before any step that needs
    // the stored queue up to date.
    if (!g.queue_dirty) return 0;
    std::vector<uint32_t> ids;
    ids.reserve(list_size(&g.queue));
    for (LIST_NODE* n = g.queue.sentinel.next; n != &g.queue.sentinel; n = n->next) {
        ids.push_back(static_cast<TASK_HANDLE*>(n->data)->fixed->task_id);
    }
    int32_t rc = task_store_write_queue(static_cast<uint32_t>(ids.size()), ids.data());
    // After a failed write the flag stays, and the next call tries again.
    if (rc == 0) g.queue_dirty = false;
    return rc;
}

// Fills the structure from the record. The numeric fields are set before the names are read, so
// they are valid even when the call ends with a path or name error.
int32_t task_table_task_info(TASK_HANDLE* t, OZR_TASK_INFO* info) {
    if (t == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    // The texts below are copied without their NUL and depend on this zeroing for their end.
    std::memset(info, 0, sizeof(*info));
    const TASK_RECORD_FIXED* f = t->fixed;
    info->task_id = f->task_id;
    info->state = task_record_state(f);
    info->task_type = task_record_type(f);
    info->file_size = f->file_size;
    info->downloaded_size = f->downloaded_size;
    info->start_time = f->start_time;
    info->stop_time = f->stop_time;
    info->failure_code = f->failure_code;
    info->bt_file_count = f->bt_file_count;
    info->is_deleted = (f->flags & TASK_FLAG_DELETED) ? 1 : 0;
    info->is_memory_only = (f->flags & TASK_FLAG_MEMORY_ONLY) ? 1 : 0;
    // A cache task is reported with success but with empty directory and file name.
    if (f->task_id & TASK_ID_CACHE_BIT) return 0;
    char dir[512];
    // One byte less than the buffer is offered, so the slash added below still fits in front of
    // the NUL.
    if (f->directory_length == 0 || task_table_get_directory(t, dir, sizeof(dir) - 1) != 0 || dir[0] == '\0') {
        return OZR_ERR_INVALID_PATH;
    }
    size_t n = std::strlen(dir);
    if (dir[n - 1] != '/') {
        dir[n] = '/';
        dir[n + 1] = '\0';
    }
    std::memcpy(info->directory, dir, std::strlen(dir));
    char name[512];
    if (f->file_name_length == 0 || task_table_get_file_name(t, name, sizeof(name)) != 0) {
        return OZR_ERR_NO_FILE_NAME;
    }
    std::memcpy(info->file_name, name, std::strlen(name));
    return 0;
}

namespace {

// A size of 0 means that it is not known yet, so such a task is never complete, even with 0 of 0
// bytes downloaded.
bool is_complete(const TASK_RECORD_FIXED* f) { return f->file_size != 0 && f->downloaded_size >= f->file_size; }

// Reports a task to the registered callback. A running task that is being
// played and is not yet complete is not reported, nor one whose record
// cannot name its directory or file.
void notify_task(TASK_HANDLE* t) {
    if (g.notify == nullptr) return;
    const TASK_RECORD_FIXED* f = t->fixed;
    if (task_record_state(f) == OZR_TASK_STATE_RUNNING && g.playing != 0 && f->task_id == g.playing &&
        !is_complete(f)) {
        return;
    }
    OZR_TASK_INFO info;
    if (task_table_task_info(t, &info) == 0) g.notify(f->task_id, &info);
}

}  // namespace

// Writes what has changed, in a fixed order: queue, check of the store, backup, then the dirty
// records. Any error before the end leaves the table marked as changed, so the next call goes
// through everything again; records already written are no longer dirty by then.
int32_t task_table_flush(void) {
    if (g.flushed) return 0;
    int32_t rc = task_table_save_queue();
    if (rc != 0) return rc;
    // The number of tasks must agree with what the store contains, which is why load and delete
    // free a record whenever they drop a task. On a mismatch nothing more is written and the
    // critical-error function is told.
    if (task_store_verify(task_table_count()) != 0) {
        if (g.critical) g.critical(OZR_ERR_STORE_FULL);
        return OZR_ERR_STORE_FULL;
    }
    // Comes before the records are rewritten. Its status is ignored, so a missing backup does not
    // hold up the flush.
    task_store_backup();
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
        if (t->dirty == 0 || (t->dirty & TASK_DIRTY_NO_WRITE)) continue;  // never written
        // Read before the write, because task_store_update_fixed clears the dirty bits.
        bool state_dirty = (t->dirty & TASK_DIRTY_STATE) != 0;
        rc = task_store_update_fixed(t);
        if (rc != 0) return rc;
        // Without notify_all only a change to success is reported. The report follows the write,
        // so the application does not hear of a state that is not stored yet.
        if (state_dirty && (g.notify_all || task_record_state(t->fixed) == OZR_TASK_STATE_SUCCESS)) notify_task(t);
    }
    g.flushed = true;
    return 0;
}

int32_t task_table_is_flushed(void) { return g.flushed ? 1 : 0; }

// ---------------------------------------------------------------- lists

LIST* task_table_queue(void) { return &g.queue; }

int32_t task_table_leave_queue(TASK_HANDLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    queue_remove(t);
    return 0;
}

// Joining twice is harmless: a task already queued keeps its place.
int32_t task_table_join_queue(TASK_HANDLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    if (queue_contains(t, nullptr)) return 0;
    return queue_add(t);
}

namespace {

// Common part of the two id lists. count is the capacity on entry and the number of ids on return.
int32_t list_ids(bool all, uint32_t state, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    std::vector<uint32_t> out;
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
        // Cache tasks stay hidden from the lists until they are marked as kept.
        if (is_cache_task(t) && !t->cache_kept) continue;
        if (all || task_record_state(t->fixed) == state) out.push_back(t->fixed->task_id);
    }
    // Nothing is copied into a buffer that is too small: with room for 10 and 12 matches, count
    // becomes 12 and the caller can come back with enough. A null buffer asks for the number alone
    // and gets this status too, even for 0.
    if (ids == nullptr || *count < out.size()) {
        *count = static_cast<uint32_t>(out.size());
        return OZR_ERR_BUFFER_TOO_SMALL;
    }
    if (!out.empty()) std::memcpy(ids, out.data(), out.size() * 4);
    *count = static_cast<uint32_t>(out.size());
    return 0;
}

}  // namespace

int32_t task_table_ids_by_state(uint32_t state, uint32_t* ids, uint32_t* count) {
    return list_ids(false, state, ids, count);
}

int32_t task_table_all_ids(uint32_t* ids, uint32_t* count) { return list_ids(true, 0, ids, count); }

// Lists each cache task, kept or not, in id order.
std::vector<uint32_t> task_table_cache_task_ids(void) {
    std::vector<uint32_t> out;
    try {
        for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
            auto* t = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value);
            if (is_cache_task(t)) out.push_back(t->fixed->task_id);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory gives an empty list rather than a partial one, so an empty result does not
        // prove that there are no cache tasks.
        out.clear();
    }
    return out;
}

uint64_t task_table_total_file_size(void) {
    uint64_t s = 0;
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        s += static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value)->fixed->file_size;
    }
    return s;
}

// Adds the full size of tasks that have not received a byte. A task that has started adds nothing,
// not even its remainder: 100 bytes untouched and 100 bytes with 40 downloaded give 100.
uint64_t task_table_undownloaded_file_size(void) {
    uint64_t s = 0;
    for (MAP_NODE* n = g.ids.header.left; n != &g.ids.header; n = map_next(&g.ids, n)) {
        auto* f = static_cast<TASK_HANDLE*>(static_cast<PAIR*>(n->data)->value)->fixed;
        if (f->downloaded_size == 0) s += f->file_size;
    }
    return s;
}

uint32_t task_table_cache_task_count(void) { return g.cache_tasks; }
// The running total kept by cache_account, so it is the sum of sizes each rounded down, not the
// rounded sum.
uint64_t task_table_cache_task_kib(void) { return g.cache_kib; }
