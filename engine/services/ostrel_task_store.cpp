/*
 * Keeps the offline tasks in memory, answers queries on them and saves them to or loads them from
 * a cache file. A store holds an entry twice, by id in tasks and by position in order, and
 * inserting, removing and clearing must keep the two in step. Entries are plain pointers owned by
 * the store and are deleted together with their sub-files. ostrel_find_task returns the stored
 * entry itself, valid only until it is removed or the store is cleared; the other queries copy
 * data out. The cache file holds raw task records after a short head, so the record's layout in
 * memory is also the file's format.
 */
#include "engine/services/ostrel_task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/manager/link_parser.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"
#include "platform/log.h"

namespace {

constexpr int32_t MAP_DUPLICATE_KEY = 1274;
constexpr char UNKNOWN_NAME[] = "Unknown file name";

// A zero mask accepts any state; otherwise one shared bit is enough. Mask 6 accepts state 4 (4 & 6
// = 4) but not state 1.
bool state_matches(uint32_t state, uint32_t mask) { return mask == 0 || (state & mask) != 0; }

// The store takes over the entry only on success. After a duplicate id or a lack of memory the
// caller still has to free it, as ostrel_read_list_cache does.
int32_t insert_entry(OSTREL_TASK_STORE* store, OSTREL_TASK_ENTRY* entry, bool front) {
    if (store == nullptr || entry == nullptr) return ERR_INVALID_ARGUMENT;
    try {
        auto [it, inserted] = store->tasks.emplace(entry->info.task_id, entry);
        if (!inserted) return MAP_DUPLICATE_KEY;
        try {
            entry->order_pos = store->order.insert(front ? store->order.begin() : store->order.end(), entry);
        } catch (const std::bad_alloc&) {
            // Undoes the map insertion; otherwise the id could be found but would be missing from
            // order, and ostrel_task_clear, which frees by way of order, would pass over the
            // entry.
            store->tasks.erase(it);
            return ERR_OUT_OF_MEMORY;
        }
        entry->listed = true;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

template <size_t N>
void terminate(char (&text)[N]) {
    text[N - 1] = '\0';
}

// Converts text (of len bytes) to UTF-8 into out (size bytes, terminated);
// false when the conversion fails (out then holds the text as given).
bool to_utf8(const char* text, uint32_t len, char* out, uint32_t size) {
    // Goes in as the room without the terminator and comes back as the converted length, which
    // must be below size for the terminator to fit.
    uint32_t capacity = size - 1;
    if (charset_to_utf8(text, len, out, &capacity) == 0 && capacity < size) {
        out[capacity] = '\0';
        return true;
    }
    const uint32_t n = len < size - 1 ? len : size - 1;
    std::memmove(out, text, n);
    out[n] = '\0';
    return false;
}

}  // namespace

OSTREL_TASK_ENTRY* ostrel_task_alloc() {
    auto* entry = new (std::nothrow) OSTREL_TASK_ENTRY();
    if (entry == nullptr) return nullptr;
    std::memset(&entry->info, 0, sizeof entry->info);
    entry->listed = false;
    return entry;
}

void ostrel_task_free(OSTREL_TASK_ENTRY* entry) {
    if (entry == nullptr) return;
    for (auto& [id, file] : entry->files) delete file;
    entry->files.clear();
    delete entry;
}

void ostrel_task_clear(OSTREL_TASK_STORE* store) {
    if (store == nullptr) return;
    for (OSTREL_TASK_ENTRY* entry : store->order) ostrel_task_free(entry);
    store->order.clear();
    store->tasks.clear();
}

int32_t ostrel_task_append(OSTREL_TASK_STORE* store, OSTREL_TASK_ENTRY* entry) {
    return insert_entry(store, entry, false);
}

int32_t ostrel_task_prepend(OSTREL_TASK_STORE* store, OSTREL_TASK_ENTRY* entry) {
    return insert_entry(store, entry, true);
}

int32_t ostrel_task_remove(OSTREL_TASK_STORE* store, uint64_t task_id) {
    if (store == nullptr) return ERR_INVALID_ARGUMENT;
    auto it = store->tasks.find(task_id);
    if (it != store->tasks.end()) {
        OSTREL_TASK_ENTRY* entry = it->second;
        // Both containers let go of the entry before it is freed, and order_pos is read from the
        // entry itself, so freeing must come last.
        store->tasks.erase(it);
        if (entry->listed) store->order.erase(entry->order_pos);
        ostrel_task_free(entry);
        return 0;
    }
    // The id may also name a sub-file of a BT task, which is then deleted alone while its task
    // stays. An id found nowhere also returns 0.
    for (auto& [id, entry] : store->tasks) {
        if (entry->info.type != OSTREL_TYPE_BT) continue;
        auto file = entry->files.find(task_id);
        if (file != entry->files.end()) {
            delete file->second;
            entry->files.erase(file);
            break;
        }
    }
    return 0;
}

OSTREL_TASK_ENTRY* ostrel_find_task(OSTREL_TASK_STORE* store, uint64_t task_id) {
    if (store == nullptr) return nullptr;
    auto it = store->tasks.find(task_id);
    return it == store->tasks.end() ? nullptr : it->second;
}

// With ids null, *count is only an output and gets the number of matches. Otherwise it is first
// read as the room in ids: with 5 matches and room for 3, the first 3 in list order are copied and
// *count is 3, with no sign that more exist.
int32_t ostrel_get_task_ids(OSTREL_TASK_STORE* store, uint32_t mask, uint64_t* ids, uint32_t* count) {
    if (store == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t n = 0;
    for (OSTREL_TASK_ENTRY* entry : store->order) {
        if (!state_matches(entry->info.state, mask)) continue;
        if (ids != nullptr) {
            if (n >= *count) break;
            ids[n] = entry->info.task_id;
        }
        ++n;
    }
    *count = n;
    return 0;
}

int32_t ostrel_get_task_info(OSTREL_TASK_STORE* store, uint64_t task_id, OZR_OSTREL_TASK_INFO* info) {
    if (store == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    if (OSTREL_TASK_ENTRY* entry = ostrel_find_task(store, task_id)) {
        std::memcpy(info, &entry->info, sizeof *info);
        // These defaults go into the caller's copy only; the stored entry keeps its zero and its
        // empty name.
        if (info->days_left == 0) info->days_left = 1;
        if (info->name[0] == '\0') pw_strncpy(info->name, UNKNOWN_NAME, sizeof info->name);
        return 0;
    }
    // An id that is no task's is looked for among the sub-files of BT tasks, and a task record is
    // built from the sub-file. The memset leaves fields not set below at zero; days_left comes
    // from the task the file belongs to.
    for (OSTREL_TASK_ENTRY* entry : store->order) {
        if (entry->info.type != OSTREL_TYPE_BT) continue;
        auto it = entry->files.find(task_id);
        if (it == entry->files.end()) continue;
        const OZR_OSTREL_BT_FILE_INFO* file = it->second;
        std::memset(info, 0, sizeof *info);
        info->task_id = file->file_id;
        info->type = OSTREL_TYPE_BT_FILE;
        info->state = file->state;
        std::memcpy(info->name, file->name, sizeof info->name);
        terminate(info->name);
        if (info->name[0] == '\0') pw_strncpy(info->name, UNKNOWN_NAME, sizeof info->name);
        info->size = file->size;
        info->progress = file->progress;
        std::memcpy(info->file_type, file->file_type, sizeof info->file_type);
        std::memcpy(info->cid, file->cid, sizeof info->cid);
        std::memcpy(info->gcid, file->gcid, sizeof info->gcid);
        info->playable = file->playable;
        std::memcpy(info->download_url, file->download_url, sizeof info->download_url);
        std::memcpy(info->cookie, file->cookie, sizeof info->cookie);
        info->sub_file_count = 0;
        info->finished_sub_files = file->state == OSTREL_STATE_FINISHED ? 1 : 0;
        info->days_left = entry->info.days_left;
        return 0;
    }
    return OSTREL_ERR_INVALID_TASK_ID;
}

int32_t ostrel_get_bt_file_ids(OSTREL_TASK_STORE* store, uint64_t task_id, uint32_t mask, uint64_t* ids,
                               uint32_t* count) {
    if (store == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    OSTREL_TASK_ENTRY* entry = ostrel_find_task(store, task_id);
    if (entry == nullptr || entry->info.type != OSTREL_TYPE_BT) {
        *count = 0;
        return entry == nullptr ? OSTREL_ERR_INVALID_TASK_ID : OSTREL_ERR_NOT_BT_TASK;
    }
    uint32_t n = 0;
    for (auto& [id, file] : entry->files) {
        if (!state_matches(file->state, mask)) continue;
        if (ids != nullptr) {
            if (n >= *count) break;
            ids[n] = id;
        }
        ++n;
    }
    *count = n;
    return 0;
}

int32_t ostrel_get_bt_file_info(OSTREL_TASK_STORE* store, uint64_t task_id, uint64_t file_id,
                                OZR_OSTREL_BT_FILE_INFO* info) {
    if (store == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    OSTREL_TASK_ENTRY* entry = ostrel_find_task(store, task_id);
    if (entry == nullptr) return OSTREL_ERR_INVALID_TASK_ID;
    if (entry->info.type != OSTREL_TYPE_BT) return OSTREL_ERR_NOT_BT_TASK;
    auto it = entry->files.find(file_id);
    if (it == entry->files.end()) return OSTREL_ERR_NO_SUCH_SUB_FILE;
    std::memcpy(info, it->second, sizeof *info);
    terminate(info->name);
    if (info->name[0] == '\0') pw_strncpy(info->name, UNKNOWN_NAME, sizeof info->name);
    return 0;
}

// Gives the caller a new array of records in the map's order, to be released with delete[]. A
// count above the map's size is lowered, but the lowered value is not passed back. With nothing to
// copy the function returns 0 and *records is null, so a return of 0 does not promise an array.
int32_t ostrel_copy_bt_files(const OSTREL_BT_FILE_MAP* files, uint32_t count, OZR_OSTREL_BT_FILE_INFO** records) {
    if (files == nullptr || records == nullptr) return ERR_INVALID_ARGUMENT;
    *records = nullptr;
    if (count > files->size()) count = static_cast<uint32_t>(files->size());
    if (count == 0) return 0;
    auto* out = new (std::nothrow) OZR_OSTREL_BT_FILE_INFO[count];
    if (out == nullptr) return ERR_OUT_OF_MEMORY;
    uint32_t i = 0;
    for (auto it = files->begin(); it != files->end() && i < count; ++it, ++i)
        std::memcpy(&out[i], it->second, sizeof out[i]);
    *records = out;
    return 0;
}

uint32_t ostrel_state_from_status(uint32_t status) {
    static constexpr uint32_t STATES[] = {OSTREL_STATE_WAITING, OSTREL_STATE_DOWNLOADING, OSTREL_STATE_FINISHED,
                                          OSTREL_STATE_FAILED,  OSTREL_STATE_FAILED,      OSTREL_STATE_PAUSED};
    // Status 2 gives OSTREL_STATE_FINISHED; 3 and 4 give OSTREL_STATE_FAILED, and so do values
    // from 6 up, which lie outside the table.
    return status < 6 ? STATES[status] : OSTREL_STATE_FAILED;
}

uint32_t ostrel_type_from_url(const char* url) {
    if (url == nullptr || pw_strlen(url) < 6) return OSTREL_TYPE_OTHER;
    if (std::strncmp(url, "ed2k://", 7) == 0) return OSTREL_TYPE_ED2K;
    if (std::strncmp(url, "ftp://", 6) == 0) return OSTREL_TYPE_FTP;
    if (std::strncmp(url, "http://", 7) == 0) return OSTREL_TYPE_HTTP;
    return OSTREL_TYPE_OTHER;
}

// ---- link look-up ----

namespace {

// A "kelvash://" link: drop a trailing "/", base64-decode the rest, then
// drop two characters at each end. false when it does not decode.
bool decode_kelvash(std::vector<char>* link) {
    static constexpr char SCHEME[] = "kelvash://";
    constexpr uint32_t SCHEME_LEN = sizeof SCHEME - 1;
    std::vector<char>& text = *link;
    uint32_t len = static_cast<uint32_t>(text.size());
    // Other links pass unchanged and count as success. The length test must come first, as the
    // vector has no terminator to stop the comparison.
    if (len < SCHEME_LEN || std::strncmp(text.data(), SCHEME, SCHEME_LEN) != 0) return true;
    if (len > SCHEME_LEN && text[len - 1] == '/') --len;
    char decoded[1024];
    if (kelvash_decode_payload(text.data() + SCHEME_LEN, len - SCHEME_LEN, decoded) != 0) return false;
    const uint32_t n = pw_strlen(decoded);
    if (n < 4) return false;
    text.assign(decoded + 2, decoded + n - 2);
    return true;
}

std::vector<char> link_to_utf8(std::vector<char> link) {
    // The charset detection reads the text up to its terminator.
    const auto len = static_cast<uint32_t>(link.size());
    link.push_back('\0');
    // Three output bytes for each input byte, plus one: a link of 10 bytes is 11 with its
    // terminator and gets 34.
    std::vector<char> out(link.size() * 3 + 1);
    to_utf8(link.data(), len, out.data(), static_cast<uint32_t>(out.size()));
    out.resize(pw_strlen(out.data()));
    return out;
}

}  // namespace

int32_t ostrel_find_task_by_url(OSTREL_TASK_STORE* store, const OZR_OSTREL_URL_PARAM* param, uint64_t* task_id) {
    if (store == nullptr || param == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (store->tasks.empty()) return OSTREL_ERR_UNSUPPORTED_LINK;
    *task_id = 0;
    try {
        const bool has_hash = param->hash_text[0] != '\0';
        // Decides what is compared. Kind 4 gives 4 and matches by URL; kind 1 gives 5 and matches
        // by hash; another kind gives 0 (hash) when hash_text is filled, else 1 (URL). FTP tasks
        // are compared by URL whatever the value is.
        uint32_t klass;
        if (param->kind == 4) {
            klass = 4;
        } else if (param->kind == 1) {
            klass = 5;
        } else {
            klass = has_hash ? 0 : 1;
        }
        std::vector<char> link;
        if (param->url != nullptr) link.assign(param->url, param->url + param->url_len);
        if (param->kind != 1 && !decode_kelvash(&link)) return OSTREL_ERR_UNSUPPORTED_LINK;
        link = link_to_utf8(link);
        const auto link_len = static_cast<uint32_t>(link.size());
        uint32_t link_hash = 0;
        pw_string_hash(link.data(), link_len, &link_hash);
        uint8_t hash[20] = {};
        if (klass == 0 || klass == 5) {
            if (pw_strlen(param->hash_text) != 40 || hex40_to_hash20(param->hash_text, hash) < 0) return ERR_GENERIC;
        }
        for (auto& [id, entry] : store->tasks) {
            const OZR_OSTREL_TASK_INFO& info = entry->info;
            if (info.state == OSTREL_STATE_EXPIRED || info.state == OSTREL_STATE_DELETED) continue;
            const uint32_t t = info.type;
            // Value 0 looks at tasks of any type; other values look only at their own type and at
            // FTP tasks.
            if (!(klass == t || t == OSTREL_TYPE_FTP || klass == 0)) continue;
            bool match;
            if (t != OSTREL_TYPE_FTP && klass != 4 && klass != 1) {
                match = std::memcmp(info.cid, hash, sizeof hash) == 0;
            } else {
                // Length and hash are tested first and spare the byte comparison for tasks that
                // differ there; the size test keeps memcmp inside origin_url.
                match = info.origin_url_len == link_len && info.origin_url_hash == link_hash &&
                        link_len < sizeof info.origin_url && std::memcmp(info.origin_url, link.data(), link_len) == 0;
            }
            if (match) {
                *task_id = id;
                return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    return OSTREL_ERR_TASK_NOT_FOUND;
}

// ---- list cache file ----

namespace {

bool read_all(int fd, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        // A read interrupted by a signal is repeated. The end of the file before len bytes is a
        // failure, and data may then be partly filled.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a record read from a file safe to use: every text terminated and
// the origin URL's length within its text.
void sanitize_record(OZR_OSTREL_TASK_INFO* info) {
    terminate(info->name);
    terminate(info->file_type);
    terminate(info->download_url);
    terminate(info->cookie);
    terminate(info->origin_url);
    // A length that disagrees with the text would mislead the comparison in
    // ostrel_find_task_by_url. With the length at zero, no link of one or more bytes matches this
    // entry by URL.
    if (info->origin_url_len != pw_strlen(info->origin_url)) {
        info->origin_url_len = 0;
        info->origin_url_hash = 0;
    }
}

}  // namespace

int32_t ostrel_list_cache_path(const char* dir, uint64_t user_id, char* out, uint32_t size) {
    if (dir == nullptr || out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    const int n = std::snprintf(out, size, "%s/%llu.ott", dir, static_cast<unsigned long long>(user_id));
    // snprintf returns the length the full path needs, so a value of size or more means it was
    // cut. "/d/42.ott" has 9 characters and needs a size of 10; with 9 the call fails and leaves
    // an empty string instead of a shortened path.
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        out[0] = '\0';
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

// Saves the head and one fixed-size slot per task in list order, so that a later load restores
// that order. The sub-files of BT tasks are not written.
int32_t ostrel_write_list_cache(OSTREL_TASK_STORE* store, const char* path, uint64_t total_space,
                                uint64_t available_space) {
    if (store == nullptr || path == nullptr || path[0] == '\0') return ERR_INVALID_ARGUMENT;
    struct Cache {
        OSTREL_TASK_STORE* store;
        uint64_t total_space;
        uint64_t available_space;
    } cache{store, total_space, available_space};
    const auto fill = [](int32_t fd, void* context) -> int32_t {
        const auto* c = static_cast<const Cache*>(context);
        char head[OSTREL_CACHE_HEAD_SIZE] = {};
        const uint32_t count = static_cast<uint32_t>(c->store->order.size());
        // The total lies at byte 0, the available space at 8 and the task count at 16, in native
        // byte order; ostrel_read_list_cache depends on the same offsets.
        std::memcpy(head, &c->total_space, 8);
        std::memcpy(head + 8, &c->available_space, 8);
        std::memcpy(head + 16, &count, 4);
        int32_t rc = pw_write_full(fd, head, sizeof head);
        // Fills each slot up to OSTREL_CACHE_ENTRY_SIZE, the step on which the reader's length
        // check and record loop rely.
        static const char reserved[OSTREL_CACHE_ENTRY_SIZE - sizeof(OZR_OSTREL_TASK_INFO)] = {};
        for (auto it = c->store->order.begin(); rc == 0 && it != c->store->order.end(); ++it) {
            rc = pw_write_full(fd, &(*it)->info, sizeof(OZR_OSTREL_TASK_INFO));
            if (rc == 0) rc = pw_write_full(fd, reserved, sizeof reserved);
        }
        return rc;
    };
    const int32_t rc = pw_replace_file(path, fill, &cache);
    if (rc != 0) {
        LOG_WARN("ostrel", "list cache: writing %s failed (%d)", path, rc);
        return OSTREL_ERR_CACHE_WRITE;
    }
    return 0;
}

// Adds the file's tasks behind those already in the store, which is not cleared. If a record fails
// part-way, the entries read so far stay and the out values already hold the head's figures, so
// callers must go by the return code.
int32_t ostrel_read_list_cache(OSTREL_TASK_STORE* store, const char* path, uint64_t* total_space,
                               uint64_t* available_space, uint32_t* count) {
    if (store == nullptr || path == nullptr || total_space == nullptr || available_space == nullptr ||
        count == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing file comes back as the plain errno value, ENOENT. O_NOFOLLOW makes a path whose
    // last component is a symbolic link fail here too.
    if (fd < 0) return errno != 0 ? errno : -1;
    struct stat st {};
    char head[20];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_all(fd, head, sizeof head)) {
        ::close(fd);
        LOG_WARN("ostrel", "list cache %s: short head, removed", path);
        ::unlink(path);
        return OSTREL_ERR_FILE_READ;
    }
    uint32_t n = 0;
    std::memcpy(&n, head + 16, 4);
    // A file whose length does not match its count is damaged: nothing of it
    // is trusted.
    const uint64_t expected = OSTREL_CACHE_HEAD_SIZE + static_cast<uint64_t>(n) * OSTREL_CACHE_ENTRY_SIZE;
    // The expected size is computed in 64 bits, so a large count cannot wrap round to a small size
    // that happens to match. A file that is too long is refused like one that is too short.
    if (static_cast<uint64_t>(st.st_size) != expected) {
        ::close(fd);
        LOG_WARN("ostrel", "list cache %s: %u entries in %lld bytes, removed", path, n,
                 static_cast<long long>(st.st_size));
        ::unlink(path);
        return static_cast<uint64_t>(st.st_size) < OSTREL_CACHE_HEAD_SIZE ? OSTREL_ERR_FILE_READ
                                                                          : OSTREL_ERR_CACHE_SHORT_ENTRY;
    }
    std::memcpy(total_space, head, 8);
    std::memcpy(available_space, head + 8, 8);
    *count = n;
    // The head's figures have already been handed out, so the caller can use them despite the
    // separate code; the file is kept.
    if (n == 0) {
        ::close(fd);
        return OSTREL_ERR_CACHE_EMPTY;
    }
    int32_t status = 0;
    // Only 20 bytes have been read so far; the seek sets the position to the end of the head,
    // where the first record starts.
    if (::lseek(fd, OSTREL_CACHE_HEAD_SIZE, SEEK_SET) != OSTREL_CACHE_HEAD_SIZE) status = OSTREL_ERR_FILE_READ;
    for (uint32_t i = 0; status == 0 && i < n; ++i) {
        char record[OSTREL_CACHE_ENTRY_SIZE];
        if (!read_all(fd, record, sizeof record)) {
            status = OSTREL_ERR_CACHE_SHORT_ENTRY;
            break;
        }
        OSTREL_TASK_ENTRY* entry = ostrel_task_alloc();
        if (entry == nullptr) {
            status = ERR_OUT_OF_MEMORY;
            break;
        }
        std::memcpy(&entry->info, record, sizeof entry->info);
        sanitize_record(&entry->info);
        // A record that cannot be added, such as one whose id is already in the store, is freed
        // and the load goes on, so the existing entry wins. *count still gives the number in the
        // file.
        if (ostrel_task_append(store, entry) != 0) ostrel_task_free(entry);
    }
    ::close(fd);
    if (status != 0) {
        LOG_WARN("ostrel", "list cache %s: read failed (%d), removed", path, status);
        ::unlink(path);
    }
    return status;
}
