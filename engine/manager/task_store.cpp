#include "engine/manager/task_store.h"
#include "engine/manager/task_store_test_hooks.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/manager/ozr_errcode.h"
#include "engine/manager/task_table.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/crc16.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/url_secret.h"

namespace {

constexpr uint32_t kPathMax = 1024;
constexpr uint32_t kRecordHead = 8;
constexpr uint32_t kFixed = sizeof(TASK_RECORD_FIXED);
constexpr uint32_t kMaxRecordBytes = kRecordHead + TASK_STORE_MAX_RECORD;
constexpr uint32_t kMaxUrl = 1023;
constexpr uint32_t kMaxExtra = 5119;

struct TaskStore {
    OZR_SYSTEM_PATH_FN path_source = nullptr;
    char path[kPathMax + 1] = {};
    char old_path[kPathMax + 8] = {};
    char bak_path[kPathMax + 8] = {};
    char tmp_path[kPathMax + 8] = {};
    char key_path[kPathMax + 8] = {};
    int32_t fd = 0;
    uint32_t last_use_ms = 0;
    uint64_t append_pos = TASK_STORE_HEAD_SIZE;
    bool end_known = false;       // the scan reached the end of the record area, or the store is new
    bool repair_unsaved = false;  // damage found but the damaged file could not be preserved
    bool old_has_damage = false;  // ".old" holds the whole damaged file of the current load
    // Set while a long operation (compaction, backup copy, restore) runs;
    // another operation cancels it by clearing the flag (LongOperation).
    std::atomic<bool> busy{false};
    uint8_t compaction_needed = 0;
    uint32_t flush_counter = 0;
    uint32_t running[TASK_STORE_RUNNING_SLOTS] = {};
    bool running_valid = false;
    uint32_t free_seen = 0;
    std::vector<uint64_t> damaged;                               // records found damaged during the scan
    std::vector<std::pair<uint64_t, uint32_t>> clear_passwords;  // offset and id of records to obscure
    std::vector<uint8_t> scan_image;                             // the whole store while a scan runs
    bool scan_read = false;
    // scratch buffers of the readers
    char dir_buf[512];
    char name_buf[512];
    char url_buf[1024];
    char ref_buf[1024];
    char torrent_buf[1024];
    uint8_t cid_buf[20];
    alignas(8) TASK_SUBFILE_RECORD subfile_buf;
    uint32_t running_buf[TASK_STORE_RUNNING_SLOTS];
    // the loader's scratch record
    alignas(8) TASK_RECORD_FIXED scan_fixed;
    TASK_HANDLE scan_handle;
    uint8_t record_buf[kMaxRecordBytes];
};

TaskStore g;

// A long operation may run on another thread than the operation that
// cancels it: the canceller clears `busy` and waits until the long operation
// has left the file alone. A long operation checks `busy` between its steps.
struct LongOperation {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::thread::id thread;
};

LongOperation g_long;

void begin_long_operation() {
    {
        std::lock_guard<std::mutex> lock(g_long.mutex);
        g_long.running = true;
        g_long.thread = std::this_thread::get_id();
    }
    g.busy.store(true, std::memory_order_release);
}

void end_long_operation() {
    g.busy.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_long.mutex);
    g_long.running = false;
    g_long.ended.notify_all();
}

bool long_operation_busy() { return g.busy.load(std::memory_order_acquire); }

void touch() { g.last_use_ms = pw_now_ms(); }

// Cancels a running long operation (compaction) on entry of another one and
// waits until it has stopped.
void cancel_long_operation() {
    if (!g.busy.exchange(false, std::memory_order_acq_rel)) return;
    std::unique_lock<std::mutex> lock(g_long.mutex);
    if (g_long.thread == std::this_thread::get_id()) return;  // called from inside it
    g_long.ended.wait(lock, [] { return !g_long.running; });
}

void close_fd() {
    if (g.fd > 0) pw_close(g.fd);
    g.fd = 0;
}

// The store, its copies and the key file are the user's alone (a store kept
// from before, created with wider rights, is narrowed when it is opened).
void make_private(int32_t fd) {
    if (fd > 0) (void)::fchmod(fd, 0600);
}

int32_t ensure_open() {
    if (g.fd > 0) {
        touch();
        return 0;
    }
    if (task_store_path() == nullptr) return ERR_GENERIC;
    int32_t fd = 0;
    if (pw_open(g.path, 0, &fd) != 0) return ERR_GENERIC;
    g.fd = fd;
    touch();
    return 0;
}

// Whole reads and writes of the store; a short transfer gives the store's
// own status.
int32_t pread_full(int32_t fd, void* buf, uint32_t size, uint64_t offset, uint32_t* got) {
    const int32_t rc = pw_pread_full(fd, buf, size, offset, got);
    return rc == ERR_PW_SHORT_IO ? OZR_ERR_STORE_READ : rc;
}

int32_t pwrite_full(int32_t fd, const void* buf, uint32_t size, uint64_t offset) {
    const int32_t rc = pw_pwrite_full(fd, buf, size, offset);
    return rc == ERR_PW_SHORT_IO ? OZR_ERR_STORE_WRITE : rc;
}

// The 8-byte header of a record: kind, CRC and the length after it.
struct RecordHead {
    uint16_t kind = 0;
    uint16_t crc = 0;
    uint32_t length = 0;
};

RecordHead read_head(const uint8_t* p) { return RecordHead{le_get_u16(p), le_get_u16(p + 2), le_get_u32(p + 4)}; }

void write_head(uint8_t* p, const RecordHead& h) {
    le_put_u16(p, h.kind);
    le_put_u16(p + 2, h.crc);
    le_put_u32(p + 4, h.length);
}

void set_crc(uint8_t* record, uint16_t crc) {
    RecordHead h = read_head(record);
    h.crc = crc;
    write_head(record, h);
}

// Length of the variable fields that the fixed part announces.
uint32_t var_length(const TASK_RECORD_FIXED* f) {
    uint32_t n = f->directory_length + f->file_name_length + f->extra_length;
    if (task_record_is_bt(f)) {
        n += f->referrer_length + static_cast<uint32_t>(f->url_length) * (2 + TASK_SUBFILE_RECORD_SIZE);
    } else {
        n += f->url_length + f->referrer_length;
        if (f->flags & TASK_FLAG_CID) n += 20;
    }
    return n;
}

// Offsets (from the start of the variable fields) of each field.
struct FieldOffsets {
    uint32_t directory, file_name, url, referrer, torrent, extra, cid, indexes, subfiles;
};

FieldOffsets field_offsets(const TASK_RECORD_FIXED* f) {
    FieldOffsets o{};
    o.directory = 0;
    o.file_name = f->directory_length;
    uint32_t pos = o.file_name + f->file_name_length;
    if (task_record_is_bt(f)) {
        o.torrent = pos;
        pos += f->referrer_length;
        o.extra = pos;
        pos += f->extra_length;
        o.indexes = pos;
        pos += 2u * f->url_length;
        o.subfiles = pos;
    } else {
        o.url = pos;
        pos += f->url_length;
        o.referrer = pos;
        pos += f->referrer_length;
        o.extra = pos;
        pos += f->extra_length;
        o.cid = pos;
    }
    return o;
}

// Checks the lengths against the limits; 0 or the refusal.
int32_t check_limits(const TASK_RECORD_FIXED* f, uint32_t* length) {
    if (f->url_length > kMaxUrl && !task_record_is_bt(f)) return OZR_ERR_INVALID_URL;
    if (f->referrer_length > kMaxUrl) return OZR_ERR_INVALID_URL;
    if (f->extra_length > kMaxExtra) return OZR_ERR_COOKIE;
    uint64_t total = kFixed + static_cast<uint64_t>(var_length(f));
    if (total > TASK_STORE_MAX_RECORD) return OZR_ERR_RECORD_INVALID;
    *length = static_cast<uint32_t>(total);
    return 0;
}

// ---- passwords of stored URLs ----
// The password of a stored URL is obscured (engine/runtime/url_secret.h),
// tweaked by the task id, with the key file beside the store.

int32_t key_status(int32_t rc) {
    if (rc == URL_SECRET_NO_KEY_FILE) return OZR_ERR_INVALID_PATH;
    if (rc == URL_SECRET_KEY_UNWRITABLE) return OZR_ERR_STORE_WRITE;
    return rc == 0 ? 0 : OZR_ERR_STORE_READ;
}

// Copies the URL (n bytes) into out with its password obscured. 0, or the
// status of a key that cannot be had for a URL with a password.
int32_t obscure_url(const char* url, uint32_t n, uint32_t task_id, char* out) {
    if (url_secret_has_clear_password(url, n) && task_store_path() == nullptr) {
        std::memcpy(out, url, n);
        return OZR_ERR_INVALID_PATH;
    }
    return key_status(url_secret_obscure(url, n, task_id, out));
}

// Gives an obscured password of a stored URL (n bytes, in place) back.
void reveal_url(char* url, uint32_t n, uint32_t task_id) {
    if (task_store_path() != nullptr) (void)url_secret_reveal(url, n, task_id);
}

// Serialises an in-memory record (fixed part, then the variable fields in
// file order) into out, which holds at least kMaxRecordBytes. Returns the
// record length after the header.
int32_t serialise(const TASK_RECORD_MEM* m, uint8_t* out, uint32_t* length) {
    const TASK_RECORD_FIXED* f = &m->fixed;
    uint32_t len = 0;
    int32_t rc = check_limits(f, &len);
    if (rc != 0) return rc;
    uint8_t* p = out + kRecordHead;
    std::memcpy(p, f, kFixed);
    p += kFixed;
    auto put = [&p](const void* data, uint32_t n) -> bool {
        if (n == 0) return true;
        if (data == nullptr) return false;
        std::memcpy(p, data, n);
        p += n;
        return true;
    };
    bool ok = put(m->directory, f->directory_length) && put(m->file_name, f->file_name_length);
    if (task_record_is_bt(f)) {
        ok = ok && put(m->url, f->referrer_length) && put(m->extra, f->extra_length) &&
             put(m->bt_indexes, 2u * f->url_length) && put(m->bt_subfiles, TASK_SUBFILE_RECORD_SIZE * f->url_length);
    } else {
        // The URL goes in with its password obscured.
        char url[kMaxUrl + 1];
        const char* stored_url = m->url;
        if (m->url != nullptr && f->url_length > 0) {
            rc = obscure_url(m->url, f->url_length, f->task_id, url);
            if (rc != 0) return rc;
            stored_url = url;
        }
        ok = ok && put(stored_url, f->url_length) && put(m->referrer, f->referrer_length) &&
             put(m->extra, f->extra_length);
        if (ok && (f->flags & TASK_FLAG_CID)) ok = put(m->cid, 20);
    }
    if (!ok) return ERR_INVALID_ARGUMENT;
    uint16_t crc = crc16_final(crc16_update(0xFFFF, out + kRecordHead, len));
    write_head(out, RecordHead{1, crc, len});
    *length = len;
    return 0;
}

uint16_t record_crc(const uint8_t* rec, uint32_t len) {
    return crc16_final(crc16_update(0xFFFF, rec + kRecordHead, len));
}

// Reads a whole record (header included) at offset into g.record_buf and
// checks that it is the task record of id. Returns its length after the header.
int32_t read_own_record(uint64_t offset, uint32_t id, uint32_t* length) {
    if (offset < TASK_STORE_HEAD_SIZE) return OZR_ERR_NOT_FOUND;
    int32_t rc = pread_full(g.fd, g.record_buf, kRecordHead + 4, offset, nullptr);
    if (rc != 0) return rc;
    const RecordHead head = read_head(g.record_buf);
    const uint32_t len = head.length;
    if (head.kind != 1 || le_get_u32(g.record_buf + kRecordHead) != id) return OZR_ERR_NOT_FOUND;
    if (len < kFixed || len > TASK_STORE_MAX_RECORD) return OZR_ERR_RECORD_INVALID;
    rc = pread_full(g.fd, g.record_buf, kRecordHead + len, offset, nullptr);
    if (rc != 0) return rc;
    *length = len;
    return 0;
}

// Reads n bytes of a variable field of the task's record at field offset off.
int32_t read_field(TASK_HANDLE* t, uint32_t off, void* buf, uint32_t n) {
    if (n == 0) return 0;
    if (t->store_offset < TASK_STORE_HEAD_SIZE) return OZR_ERR_NOT_FOUND;
    return pread_full(g.fd, buf, n, t->store_offset + kRecordHead + kFixed + off, nullptr);
}

int32_t create_new_store() {
    close_fd();
    int32_t fd = 0;
    if (pw_open(g.path, 1, &fd) != 0) return ERR_GENERIC;
    make_private(fd);
    g.fd = fd;
    touch();
    uint8_t head[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    int32_t rc = pwrite_full(fd, head, 8, 0);
    if (rc != 0) {
        close_fd();
        return OZR_ERR_STORE_WRITE;
    }
    pw_ftruncate(fd, 8);
    uint64_t current = 8;
    while (current < TASK_STORE_HEAD_SIZE + 1ull) {
        rc = pw_file_enlarge(fd, TASK_STORE_HEAD_SIZE + 1ull, &current);
        if (rc != 0) {
            close_fd();
            return rc;
        }
    }
    uint8_t zero[4 + 64 + 4] = {};
    rc = pwrite_full(fd, zero, sizeof(zero), 8);
    if (rc != 0) {
        close_fd();
        return rc;
    }
    g.append_pos = TASK_STORE_HEAD_SIZE;
    g.end_known = true;
    g.running_valid = false;
    return 0;
}

// Atomic replacement of `to` by `from` (the platform rename refuses an
// existing target).
int32_t replace_file(const char* from, const char* to) { return std::rename(from, to) == 0 ? 0 : -1; }

// Copies the store into ".tmp" and moves it over `to`, so that `to` is
// either its previous contents or a complete copy.
int32_t copy_store_to(const char* to) {
    pw_delete_file(g.tmp_path);
    int32_t rc = pw_copy_file(g.path, g.tmp_path);
    if (rc != 0) {
        pw_delete_file(g.tmp_path);
        return rc;
    }
    rc = replace_file(g.tmp_path, to);
    if (rc != 0) pw_delete_file(g.tmp_path);
    return rc;
}

// The scan ended at end_pos. The tail is damaged when more than the single
// pre-sizing zero byte of a new store follows.
bool tail_damaged(uint64_t end_pos) {
    const uint64_t size = g.scan_image.size();
    if (size > end_pos + 1) return true;
    return size == end_pos + 1 && g.scan_image[end_pos] != 0;
}

// Damaged records and a damaged tail are repaired only after the whole file
// was preserved as ".old".
void finish_scan(uint64_t end_pos) {
    const bool tail = tail_damaged(end_pos);
    std::vector<uint8_t>().swap(g.scan_image);
    g.scan_read = false;
    if (tail || !g.damaged.empty()) {
        close_fd();
        int32_t rc = copy_store_to(g.old_path);
        if (rc == 0) rc = ensure_open();
        if (rc == 0) {
            const uint8_t free_kind[2] = {0, 0};
            for (uint64_t off : g.damaged) {
                if (pwrite_full(g.fd, free_kind, 2, off) != 0) rc = OZR_ERR_STORE_WRITE;
            }
            if (rc == 0 && tail && pw_ftruncate(g.fd, end_pos) != 0) rc = OZR_ERR_STORE_WRITE;
        }
        // Without a preserved copy nothing is appended over the damage.
        g.repair_unsaved = rc != 0;
        g.old_has_damage = rc == 0;
        g.damaged.clear();
    }
    if (g.free_seen >= TASK_STORE_COMPACT_FREE_RECORDS) g.compaction_needed = 1;
    g.free_seen = 0;
    g.append_pos = end_pos;
    g.end_known = true;
}

// Reads the store once for the scan; the record area is what follows the head.
bool read_scan_image() {
    try {
        if (pw_read_whole(g.fd, UINT32_MAX, &g.scan_image) == 0) {
            g.scan_read = true;
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    std::vector<uint8_t>().swap(g.scan_image);
    return false;
}

const uint8_t* scan_area() {
    return g.scan_image.size() > TASK_STORE_HEAD_SIZE ? g.scan_image.data() + TASK_STORE_HEAD_SIZE : nullptr;
}

uint64_t scan_area_size() {
    return g.scan_image.size() > TASK_STORE_HEAD_SIZE ? g.scan_image.size() - TASK_STORE_HEAD_SIZE : 0;
}

int32_t auto_start_setting() {
    int32_t v = 0;
    ozr_settings_get_bool("system.task_auto_start", &v);
    return v;
}

bool in_running_list(uint32_t id) {
    if (!g.running_valid) {
        const uint32_t* ids = task_store_read_running_ids();
        if (ids == nullptr) return false;
        std::memcpy(g.running, ids, sizeof(g.running));
        g.running_valid = true;
    }
    for (uint32_t r : g.running) {
        if (r != 0 && r == id) return true;
    }
    return false;
}

void normalise_state(TASK_RECORD_FIXED* f, uint32_t* dirty) {
    uint32_t state = (f->flags & TASK_FLAG_STATE_MASK) >> 4;
    uint32_t before = state;
    bool auto_start = auto_start_setting() != 0;
    if (state == OZR_TASK_STATE_WAITING || state == OZR_TASK_STATE_RUNNING) {
        if (!auto_start || (f->task_id & TASK_ID_CACHE_BIT)) {
            state = OZR_TASK_STATE_PAUSED;
        } else {
            state = OZR_TASK_STATE_WAITING;
        }
    } else if (state == OZR_TASK_STATE_PAUSED && auto_start && in_running_list(f->task_id)) {
        state = OZR_TASK_STATE_WAITING;
    }
    // Sizes alone never make a task successful: only the engine's word that
    // the file is complete and checked does (a paused task whose bytes are
    // all there becomes successful when it is started and its file checks).
    if (state != before) {
        f->flags = static_cast<uint16_t>((f->flags & ~TASK_FLAG_STATE_MASK) | (state << 4));
        *dirty |= TASK_DIRTY_STATE;
    }
}

// Builds a temporary in-memory copy of a stored task with every variable
// field read from its record. The caller frees it with task_record_free.
int32_t load_temp_copy(TASK_HANDLE* t, TASK_RECORD_MEM** out) {
    uint32_t len = 0;
    int32_t rc = read_own_record(t->store_offset, t->fixed->task_id, &len);
    if (rc != 0) return rc;
    TASK_RECORD_MEM* m = nullptr;
    rc = task_record_alloc_mem(&m);
    if (rc != 0) return rc;
    std::memcpy(&m->fixed, t->fixed, kFixed);
    // The lengths of the stored record decide where its fields lie.
    TASK_RECORD_FIXED stored;
    std::memcpy(&stored, g.record_buf + kRecordHead, kFixed);
    if (kFixed + var_length(&stored) > len) {
        task_record_free(&m->fixed);
        return OZR_ERR_STORE_READ;
    }
    FieldOffsets o = field_offsets(&stored);
    const uint8_t* v = g.record_buf + kRecordHead + kFixed;
    auto dup = [&](uint32_t off, uint32_t n, char** dst) -> int32_t {
        if (n == 0) return 0;
        return task_record_dup(v + off, n, dst);
    };
    m->fixed.directory_length = stored.directory_length;
    m->fixed.file_name_length = stored.file_name_length;
    m->fixed.url_length = stored.url_length;
    m->fixed.referrer_length = stored.referrer_length;
    m->fixed.extra_length = stored.extra_length;
    rc = dup(o.directory, stored.directory_length, &m->directory);
    if (rc == 0) rc = dup(o.file_name, stored.file_name_length, &m->file_name);
    if (rc == 0) rc = dup(o.extra, stored.extra_length, reinterpret_cast<char**>(&m->extra));
    if (task_record_is_bt(&stored)) {
        if (rc == 0) rc = dup(o.torrent, stored.referrer_length, &m->url);
        if (rc == 0) rc = dup(o.indexes, 2u * stored.url_length, reinterpret_cast<char**>(&m->bt_indexes));
        if (rc != 0) rc = rc == ERR_OUT_OF_MEMORY ? rc : OZR_ERR_SUBFILE_LIST;
        if (rc == 0) {
            rc = dup(o.subfiles, TASK_SUBFILE_RECORD_SIZE * stored.url_length,
                     reinterpret_cast<char**>(&m->bt_subfiles));
        }
    } else {
        if (rc == 0) rc = dup(o.url, stored.url_length, &m->url);
        if (rc == 0 && m->url != nullptr) reveal_url(m->url, stored.url_length, t->fixed->task_id);
        if (rc == 0) rc = dup(o.referrer, stored.referrer_length, &m->referrer);
        if (rc == 0 && (stored.flags & TASK_FLAG_CID)) std::memcpy(m->cid, v + o.cid, 20);
        m->fixed.flags = static_cast<uint16_t>((m->fixed.flags & ~TASK_FLAG_CID) | (stored.flags & TASK_FLAG_CID));
    }
    m->fixed.flags |= TASK_FLAG_IN_MEMORY;
    if (rc != 0) {
        task_record_free(&m->fixed);
        return rc;
    }
    *out = m;
    return 0;
}

enum class Field { Cid, Directory, FileName, BtFileName, Extra, BtExtra };

// Applies the change (flag and length, and the value for an in-memory
// record) to the record m. The old value is handed back in *old_value for
// in-memory records so that a failed append can undo the change.
int32_t apply_change(TASK_RECORD_MEM* m, Field which, const void* value, uint32_t length) {
    TASK_RECORD_FIXED* f = &m->fixed;
    char* copy = nullptr;
    if (which != Field::Cid && length > 0) {
        int32_t rc = task_record_dup(value, length, &copy);
        if (rc != 0) return rc;
    }
    switch (which) {
        case Field::Cid:
            std::memcpy(m->cid, value, 20);
            f->flags |= TASK_FLAG_CID;
            break;
        case Field::Directory:
            if (m->directory) pw_free(m->directory);
            m->directory = copy;
            f->directory_length = static_cast<uint8_t>(length);
            break;
        case Field::FileName:
        case Field::BtFileName:
            if (m->file_name) pw_free(m->file_name);
            m->file_name = copy;
            f->file_name_length = static_cast<uint8_t>(length);
            f->flags |= TASK_FLAG_NAME_FINAL;
            break;
        case Field::Extra:
        case Field::BtExtra:
            if (m->extra) pw_free(m->extra);
            m->extra = reinterpret_cast<uint8_t*>(copy);
            f->extra_length = length;
            f->flags |= TASK_FLAG_EXTRA;
            break;
    }
    return 0;
}

void apply_change_fixed(TASK_RECORD_FIXED* f, Field which, uint32_t length) {
    switch (which) {
        case Field::Cid:
            f->flags |= TASK_FLAG_CID;
            break;
        case Field::Directory:
            f->directory_length = static_cast<uint8_t>(length);
            break;
        case Field::FileName:
        case Field::BtFileName:
            f->file_name_length = static_cast<uint8_t>(length);
            f->flags |= TASK_FLAG_NAME_FINAL;
            break;
        case Field::Extra:
        case Field::BtExtra:
            f->extra_length = length;
            f->flags |= TASK_FLAG_EXTRA;
            break;
    }
}

// Frees the record of id at offset (kind 0 written over its header).
int32_t free_record_at(uint64_t offset, uint32_t id) {
    if (offset < TASK_STORE_HEAD_SIZE) return OZR_ERR_NOT_FOUND;
    uint8_t head[kRecordHead + 4];
    int32_t rc = pread_full(g.fd, head, sizeof(head), offset, nullptr);
    if (rc != 0) return rc;
    const RecordHead h = read_head(head);
    if (h.kind == 0 || le_get_u32(head + kRecordHead) != id) return OZR_ERR_NOT_FOUND;
    if (h.length > TASK_STORE_MAX_RECORD) {
        const uint8_t free_kind[2] = {0, 0};
        return pwrite_full(g.fd, free_kind, 2, offset);
    }
    // The freed record is wiped in the same write: what it held (a URL with
    // its password in the clear, from a store written before) does not stay
    // behind in the file.
    std::vector<uint8_t> wiped(kRecordHead + h.length, 0);
    write_head(wiped.data(), RecordHead{0, h.crc, h.length});
    return pwrite_full(g.fd, wiped.data(), static_cast<uint32_t>(wiped.size()), offset);
}

// Where an in-memory record keeps the block of a variable field (null for
// the CID, which is inline).
char** field_block(TASK_RECORD_MEM* m, Field which) {
    switch (which) {
        case Field::Directory:
            return &m->directory;
        case Field::FileName:
        case Field::BtFileName:
            return &m->file_name;
        case Field::Extra:
        case Field::BtExtra:
            return reinterpret_cast<char**>(&m->extra);
        case Field::Cid:
            break;
    }
    return nullptr;
}

// The field must belong to the task's kind and the value fit its limit.
int32_t check_change(const TASK_HANDLE* t, Field which, const void* value, uint32_t length) {
    if (t == nullptr || t->fixed == nullptr || (value == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    const bool bt = task_record_is_bt(t->fixed);
    if ((which == Field::FileName || which == Field::Extra) && bt) return ERR_INVALID_ARGUMENT;
    if ((which == Field::BtFileName || which == Field::BtExtra) && !bt) return ERR_INVALID_ARGUMENT;
    if ((which == Field::Directory || which == Field::FileName || which == Field::BtFileName) && length > 255) {
        return which == Field::Directory ? OZR_ERR_INVALID_PATH : OZR_ERR_NO_FILE_NAME;
    }
    if ((which == Field::Extra || which == Field::BtExtra) && length > kMaxExtra) return OZR_ERR_COOKIE;
    return 0;
}

// A record held in memory: the new record is written before the old one is
// freed, so a failure at any point leaves one complete record, and the
// record in memory is as it was.
int32_t change_resident_field(TASK_HANDLE* t, TASK_RECORD_MEM* m, Field which, const void* value, uint32_t length) {
    TASK_RECORD_MEM probe = *m;
    apply_change_fixed(&probe.fixed, which, length);
    uint32_t probe_length = 0;
    int32_t rc = check_limits(&probe.fixed, &probe_length);
    if (rc != 0) return rc;
    const TASK_RECORD_MEM saved = *m;
    const uint64_t old_offset = t->store_offset;
    // The old value's block is kept until the append succeeded.
    char** block = field_block(m, which);
    char* old_block = block != nullptr ? *block : nullptr;
    if (block != nullptr) *block = nullptr;
    rc = apply_change(m, which, value, length);
    if (rc == 0) {
        t->store_offset = 0;
        rc = task_store_append(t);
    }
    if (rc != 0) {
        if (block != nullptr && *block != nullptr) pw_free(*block);
        *m = saved;
        t->store_offset = old_offset;
        return rc;
    }
    if (old_block != nullptr) pw_free(old_block);
    if (old_offset != 0) free_record_at(old_offset, t->fixed->task_id);
    return 0;
}

// A record on disk only: a temporary copy with every field read from the
// old record and the change applied is appended, then the old one freed.
int32_t change_stored_field(TASK_HANDLE* t, Field which, const void* value, uint32_t length) {
    TASK_RECORD_MEM* tmp = nullptr;
    int32_t rc = load_temp_copy(t, &tmp);
    if (rc != 0) return rc;
    rc = apply_change(tmp, which, value, length);
    TASK_HANDLE th{};
    th.fixed = &tmp->fixed;
    if (rc == 0) rc = task_store_append(&th);
    if (rc == 0) {
        free_record_at(t->store_offset, t->fixed->task_id);
        t->store_offset = th.store_offset;
        apply_change_fixed(t->fixed, which, length);
    }
    task_record_free(&tmp->fixed);
    return rc;
}

int32_t change_field(TASK_HANDLE* t, Field which, const void* value, uint32_t length) {
    int32_t rc = check_change(t, which, value, length);
    if (rc != 0) return rc;
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    if (TASK_RECORD_MEM* m = task_record_mem(t)) return change_resident_field(t, m, which, value, length);
    return change_stored_field(t, which, value, length);
}

}  // namespace

int32_t task_store_set_path_source(OZR_SYSTEM_PATH_FN fn) {
    g.path_source = fn;
    return 0;
}

const char* task_store_path(void) {
    const char* dir = g.path_source ? g.path_source() : nullptr;
    if (dir == nullptr || dir[0] == '\0') return nullptr;
    int n = std::snprintf(g.path, sizeof(g.path), "%s/%s", dir, TASK_STORE_FILE_NAME);
    if (n < 0 || static_cast<uint32_t>(n) > kPathMax) {
        g.path[0] = '\0';
        return nullptr;
    }
    std::snprintf(g.old_path, sizeof(g.old_path), "%s.old", g.path);
    std::snprintf(g.bak_path, sizeof(g.bak_path), "%s.bak", g.path);
    std::snprintf(g.tmp_path, sizeof(g.tmp_path), "%s.tmp", g.path);
    std::snprintf(g.key_path, sizeof(g.key_path), "%s/%s", dir, TASK_STORE_KEY_FILE_NAME);
    url_secret_set_key_file(g.key_path);
    return g.path;
}

void task_store_reset(void) {
    close_fd();
    url_secret_forget_key();
    OZR_SYSTEM_PATH_FN src = g.path_source;
    g.append_pos = TASK_STORE_HEAD_SIZE;
    g.end_known = false;
    g.repair_unsaved = false;
    g.old_has_damage = false;
    g.busy.store(false, std::memory_order_release);
    g.compaction_needed = 0;
    g.flush_counter = 0;
    g.running_valid = false;
    g.free_seen = 0;
    g.damaged.clear();
    g.clear_passwords.clear();
    std::vector<uint8_t>().swap(g.scan_image);
    g.scan_read = false;
    g.path_source = src;
}

int32_t task_store_open(void) {
    if (task_store_path() == nullptr) return OZR_ERR_INVALID_PATH;
    url_secret_forget_key();  // read again from the key file of this folder
    g.append_pos = TASK_STORE_HEAD_SIZE;
    g.end_known = false;
    g.repair_unsaved = false;
    g.old_has_damage = false;
    g.running_valid = false;
    g.free_seen = 0;
    g.damaged.clear();
    g.clear_passwords.clear();
    std::vector<uint8_t>().swap(g.scan_image);
    g.scan_read = false;
    while (pw_file_exists(g.path)) {
        if (ensure_open() == 0) {
            make_private(g.fd);
            uint8_t head[8];
            uint32_t got = 0;
            if (pread_full(g.fd, head, 8, 0, &got) == 0 && read_head(head).crc == TASK_STORE_VERSION) return 0;
        }
        close_fd();
        pw_delete_file(g.old_path);
        int32_t rc = pw_rename(g.path, g.old_path);
        if (rc != 0) return rc;
        if (task_store_restore_backup() != 1) break;
    }
    return create_new_store();
}

int32_t task_store_close(int32_t force) {
    if (force) {
        cancel_long_operation();
    } else if (static_cast<uint32_t>(pw_now_ms() - g.last_use_ms) <= TASK_STORE_IDLE_CLOSE_MS) {
        return 0;
    }
    if (g.fd > 0) {
        close_fd();
        touch();
    }
    return 0;
}

int32_t task_store_compaction_due(void) {
    return g.fd == 0 && g.compaction_needed && !long_operation_busy() &&
                   static_cast<uint32_t>(pw_now_ms() - g.last_use_ms) > TASK_STORE_COMPACT_IDLE_MS
               ? 1
               : 0;
}

int32_t task_store_compaction_needed(void) { return g.compaction_needed; }
uint64_t task_store_append_position(void) { return g.append_pos; }

uint32_t task_store_read_last_id(void) {
    if (ensure_open() != 0) return 0;
    uint8_t b[4];
    if (pread_full(g.fd, b, 4, 8, nullptr) != 0) return 0;
    return le_get_u32(b);
}

int32_t task_store_write_last_id(uint32_t id) {
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    uint8_t b[4];
    le_put_u32(b, id);
    return pwrite_full(g.fd, b, 4, 8);
}

const uint32_t* task_store_read_running_ids(void) {
    if (ensure_open() != 0) return nullptr;
    if (pread_full(g.fd, g.running_buf, sizeof(g.running_buf), 12, nullptr) != 0) return nullptr;
    return g.running_buf;
}

int32_t task_store_write_running_ids(const uint32_t* ids16) {
    if (ids16 == nullptr) return ERR_INVALID_ARGUMENT;
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    uint8_t probe[64];
    if (pread_full(g.fd, probe, 64, 12, nullptr) != 0) return OZR_ERR_STORE_READ;
    g.running_valid = false;
    return pwrite_full(g.fd, ids16, 64, 12);
}

uint32_t task_store_read_queue_count(void) {
    if (ensure_open() != 0) return 0;
    uint8_t b[4];
    if (pread_full(g.fd, b, 4, 76, nullptr) != 0) return 0;
    return le_get_u32(b);
}

int32_t task_store_read_queue(uint32_t* buffer, uint32_t size) {
    if (buffer == nullptr && size > 0) return ERR_INVALID_ARGUMENT;
    if (size > TASK_STORE_MAX_QUEUE * 4) return OZR_ERR_QUEUE_TOO_LONG;
    if (ensure_open() != 0) return ERR_GENERIC;
    if (size == 0) return 0;
    return pread_full(g.fd, buffer, size, 80, nullptr) == 0 ? 0 : OZR_ERR_STORE_READ;
}

int32_t task_store_write_queue(uint32_t count, const uint32_t* ids) {
    if (count > TASK_STORE_MAX_QUEUE) return OZR_ERR_QUEUE_TOO_LONG;
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    // The list goes first, then the count: a list never claims ids that
    // were not written.
    if (ids != nullptr && count > 0) {
        int32_t rc = pwrite_full(g.fd, ids, count * 4, 80);
        if (rc != 0) return rc;
    }
    uint8_t b[4];
    le_put_u32(b, count);
    return pwrite_full(g.fd, b, 4, 76);
}

int32_t task_store_backup(void) {
    if (long_operation_busy()) return 0;
    uint32_t old = g.flush_counter++;
    if (old < 10) return 0;
    g.flush_counter = 0;
    if (task_store_path() == nullptr) return OZR_ERR_INVALID_PATH;
    close_fd();
    touch();
    begin_long_operation();
    int32_t rc = copy_store_to(g.bak_path);
    end_long_operation();
    return rc;
}

int32_t task_store_restore_backup(void) {
    if (long_operation_busy()) return 0;
    if (task_store_path() == nullptr) return 0;
    close_fd();
    touch();
    // The failed store is set aside as ".old" rather than deleted, so that
    // nothing it held is lost for good.
    if (pw_file_exists(g.path)) {
        // When ".old" already holds this store before its repair, it keeps
        // more than the repaired store does.
        if (g.old_has_damage || replace_file(g.path, g.old_path) != 0) pw_delete_file(g.path);
    }
    g.old_has_damage = false;
    g.append_pos = TASK_STORE_HEAD_SIZE;
    g.end_known = false;
    if (!pw_file_exists(g.bak_path)) return 0;
    begin_long_operation();
    int32_t rc = replace_file(g.bak_path, g.path);
    end_long_operation();
    return rc == 0 ? 1 : 0;
}

namespace {

// Creates ".tmp" grown to the size of a store head.
int32_t create_compaction_file(int32_t* out) {
    pw_delete_file(g.tmp_path);
    if (pw_open(g.tmp_path, 1, out) != 0) return ERR_GENERIC;
    make_private(*out);
    uint64_t current = 0;
    while (current < TASK_STORE_HEAD_SIZE + 1ull) {
        int32_t rc = pw_file_enlarge(*out, TASK_STORE_HEAD_SIZE + 1ull, &current);
        if (rc != 0) return rc;
    }
    return 0;
}

// Copies the head: 8-byte header, last id, running list, queue count, queue list.
int32_t copy_head(int32_t out) {
    std::vector<uint8_t> buf(TASK_STORE_HEAD_SIZE);
    if (pread_full(g.fd, buf.data(), 80, 0, nullptr) != 0) return OZR_ERR_STORE_READ;
    uint32_t qcount = le_get_u32(buf.data() + 76);
    if (qcount > TASK_STORE_MAX_QUEUE) return OZR_ERR_QUEUE_TOO_LONG;
    if (qcount > 0 && pread_full(g.fd, buf.data() + 80, qcount * 4, 80, nullptr) != 0) return OZR_ERR_STORE_READ;
    if (pwrite_full(out, buf.data(), 80 + qcount * 4, 0) != 0) return OZR_ERR_STORE_WRITE;
    return 0;
}

// Copies every task record, unchanged, one after the other; stops early
// (0) when another operation cancels the compaction.
int32_t copy_records(int32_t out) {
    uint64_t rpos = TASK_STORE_HEAD_SIZE;
    uint64_t wpos = TASK_STORE_HEAD_SIZE;
    while (long_operation_busy()) {
        uint32_t got = 0;
        int32_t rc = pread_full(g.fd, g.record_buf, kRecordHead, rpos, &got);
        if (got == 0) return 0;
        if (rc != 0) {
            // a single trailing zero byte is the pre-sizing byte of a new store
            if (got == 1 && g.record_buf[0] == 0) return 0;
            return OZR_ERR_STORE_READ;
        }
        const RecordHead head = read_head(g.record_buf);
        const uint32_t len = head.length;
        if (len > TASK_STORE_MAX_RECORD || head.kind > 1) return OZR_ERR_RECORD_INVALID;
        if (head.kind == 1) {
            if (pread_full(g.fd, g.record_buf, kRecordHead + len, rpos, nullptr) != 0) return OZR_ERR_STORE_READ;
            if (pwrite_full(out, g.record_buf, kRecordHead + len, wpos) != 0) return OZR_ERR_STORE_WRITE;
            wpos += kRecordHead + len;
        }
        rpos += kRecordHead + len;
    }
    return 0;
}

// The finished copy replaces the store in one rename: at every moment the
// store's name holds a complete store.
int32_t install_compacted_copy() {
    close_fd();
    if (replace_file(g.tmp_path, g.path) != 0) return ERR_GENERIC;
    g.append_pos = TASK_STORE_HEAD_SIZE;
    g.end_known = false;
    ensure_open();
    g.compaction_needed = 0;
    return 0;
}

}  // namespace

int32_t task_store_compact(void) {
    if (task_store_path() == nullptr) return OZR_ERR_INVALID_PATH;
    close_fd();
    if (ensure_open() != 0) return ERR_GENERIC;
    begin_long_operation();
    int32_t out = 0;
    int32_t rc = create_compaction_file(&out);
    if (rc == 0 && long_operation_busy()) rc = copy_head(out);
    if (rc == 0 && long_operation_busy()) rc = copy_records(out);
    if (out > 0) pw_close(out);
    // A cancelled compaction (another operation cleared the flag) leaves the
    // store as it was and answers 0.
    const bool cancelled = rc == 0 && !long_operation_busy();
    if (rc == 0 && !cancelled) rc = install_compacted_copy();
    if (rc != 0 || cancelled) pw_delete_file(g.tmp_path);
    end_long_operation();
    return rc;
}

int32_t task_store_verify(uint32_t expected_count) {
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    uint64_t size = 0;
    int32_t rc = pw_file_size(g.fd, &size);
    if (rc != 0) return rc;
    uint64_t pos = TASK_STORE_HEAD_SIZE;
    uint32_t count = 0;
    while (size > 0 && pos < size - 1) {
        uint8_t head[kRecordHead + kFixed];
        if (pread_full(g.fd, head, kRecordHead, pos, nullptr) != 0) return OZR_ERR_STORE_READ;
        const RecordHead rh = read_head(head);
        const uint16_t kind = rh.kind;
        const uint32_t len = rh.length;
        if (len > TASK_STORE_MAX_RECORD) return OZR_ERR_RECORD_INVALID;
        if (kind == 1) {
            if (pread_full(g.fd, head, kRecordHead + kFixed, pos, nullptr) != 0) return OZR_ERR_STORE_READ;
            TASK_HANDLE* t = task_table_find(le_get_u32(head + kRecordHead));
            if (t == nullptr) return OZR_ERR_INVALID_TASK_ID;
            if (t->store_offset != pos) return OZR_ERR_NOT_FOUND;
            ++count;
        } else if (kind != 0) {
            return OZR_ERR_RECORD_INVALID;
        }
        pos += kRecordHead + len;
    }
    return count == expected_count ? 0 : OZR_ERR_NOT_FOUND;
}

int32_t task_record_checksum(TASK_HANDLE* task, uint16_t* crc, uint32_t* length) {
    if (task == nullptr || crc == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    TASK_RECORD_MEM* m = task_record_mem(task);
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t len = 0;
    int32_t rc = serialise(m, g.record_buf, &len);
    if (rc != 0) return rc;
    *crc = read_head(g.record_buf).crc;
    *length = len;
    return 0;
}

int32_t task_store_append(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->store_offset != 0) {
        task->dirty = 0;
        return 0;
    }
    TASK_RECORD_MEM* m = task_record_mem(task);
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    cancel_long_operation();
    uint32_t len = 0;
    int32_t rc = serialise(m, g.record_buf, &len);
    if (rc != 0) return rc;
    // The end of the record area must be known: appending anywhere else
    // would overwrite records.
    if (!g.end_known || g.repair_unsaved) return OZR_ERR_STORE_FULL;
    if (ensure_open() != 0) return ERR_GENERIC;
    // One write for the whole record: header, fixed part, variable fields.
    uint64_t at = g.append_pos;
    rc = pwrite_full(g.fd, g.record_buf, kRecordHead + len, at);
    if (rc != 0) {
        // Whatever part was written is cut off again.
        pw_ftruncate(g.fd, at);
        return rc;
    }
    task->store_offset = at;
    g.append_pos = at + kRecordHead + len;
    task->dirty = 0;
    return 0;
}

int32_t task_store_parse_record(const uint8_t* area, uint64_t size, uint64_t at, TASK_STORE_RECORD_VIEW* out) {
    if (out == nullptr || (area == nullptr && size > 0)) return TASK_STORE_ITEM_END;
    std::memset(out, 0, sizeof(*out));
    if (at > size || size - at < kRecordHead) return TASK_STORE_ITEM_END;
    const RecordHead head = read_head(area + at);
    if (head.length > TASK_STORE_MAX_RECORD || head.kind > 1 || size - at - kRecordHead < head.length) {
        return TASK_STORE_ITEM_END;
    }
    out->length = kRecordHead + head.length;
    if (head.kind == 0) return out->item = TASK_STORE_ITEM_FREE;
    if (head.length < kFixed) return out->item = TASK_STORE_ITEM_END;
    std::memcpy(&out->fixed, area + at + kRecordHead, kFixed);
    // Damage shows in the structure: the lengths the fixed part announces
    // must fill the record exactly and stay within what a writer accepts.
    // The CRC is not a test: writers of the format rewrite the fixed part in
    // place without renewing it.
    uint32_t announced = 0;
    if (check_limits(&out->fixed, &announced) != 0 || announced != head.length) {
        return out->item = TASK_STORE_ITEM_DAMAGED;
    }
    return out->item = TASK_STORE_ITEM_TASK;
}

namespace {

// A task record of the scan whose URL holds its password in the clear (a
// store written before) is noted, to be written again obscured once the
// scan is over (task_store_obscure_clear_passwords).
void note_clear_password(uint64_t pos, const TASK_STORE_RECORD_VIEW& v) {
    const TASK_RECORD_FIXED& f = v.fixed;
    if (task_record_is_bt(&f) || f.url_length == 0) return;
    const uint64_t at = pos - TASK_STORE_HEAD_SIZE + kRecordHead + kFixed + f.directory_length + f.file_name_length;
    if (at + f.url_length > scan_area_size()) return;
    const char* url = reinterpret_cast<const char*>(scan_area() + at);
    if (url_secret_has_clear_password(url, f.url_length)) {
        g.clear_passwords.push_back({pos, f.task_id});
    }
}

}  // namespace

int32_t task_store_obscure_clear_passwords(void) {
    std::vector<std::pair<uint64_t, uint32_t>> noted;
    noted.swap(g.clear_passwords);
    if (!g.end_known || g.repair_unsaved) return 0;
    int32_t result = 0;
    for (const auto& [offset, id] : noted) {
        TASK_HANDLE* t = task_table_find(id);
        if (t == nullptr || t->store_offset != offset || task_record_mem(t) != nullptr) continue;
        cancel_long_operation();
        if (ensure_open() != 0) return ERR_GENERIC;
        TASK_RECORD_MEM* tmp = nullptr;
        int32_t rc = load_temp_copy(t, &tmp);
        if (rc == 0) {
            TASK_HANDLE th{};
            th.fixed = &tmp->fixed;
            rc = task_store_append(&th);
            if (rc == 0) {
                free_record_at(offset, id);
                t->store_offset = th.store_offset;
            }
            task_record_free(&tmp->fixed);
        }
        if (rc != 0) result = rc;
    }
    return result;
}

TASK_HANDLE* task_store_next_record(void) {
    if (g.end_known) return nullptr;
    if (ensure_open() != 0) return nullptr;
    // An area that cannot be read leaves the end unknown: nothing is appended.
    if (!g.scan_read && !read_scan_image()) return nullptr;
    for (;;) {
        const uint64_t pos = g.append_pos;
        TASK_STORE_RECORD_VIEW v;
        switch (task_store_parse_record(scan_area(), scan_area_size(), pos - TASK_STORE_HEAD_SIZE, &v)) {
            case TASK_STORE_ITEM_FREE:
                g.append_pos = pos + v.length;
                ++g.free_seen;
                continue;
            case TASK_STORE_ITEM_DAMAGED:
                // A damaged record: not loaded; freed once the file is preserved.
                g.damaged.push_back(pos);
                g.append_pos = pos + v.length;
                continue;
            case TASK_STORE_ITEM_TASK: {
                note_clear_password(pos, v);
                g.append_pos = pos + v.length;
                TASK_HANDLE& h = g.scan_handle;
                std::memset(&h, 0, sizeof(h));
                g.scan_fixed = v.fixed;
                g.scan_fixed.flags &= static_cast<uint16_t>(~TASK_FLAG_IN_MEMORY);
                normalise_state(&g.scan_fixed, &h.dirty);
                h.fixed = &g.scan_fixed;
                h.store_offset = pos;
                return &h;
            }
            default:
                finish_scan(pos);
                return nullptr;
        }
    }
}

int32_t task_store_update_fixed(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->dirty & TASK_DIRTY_NO_WRITE) return ERR_GENERIC;
    if (task->dirty == 0) return 0;
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    uint32_t len = 0;
    int32_t rc = read_own_record(task->store_offset, task->fixed->task_id, &len);
    if (rc != 0) return rc;
    // Only the fields that change in place are taken over; the lengths of
    // the stored variable fields stay those of the record.
    TASK_RECORD_FIXED stored;
    std::memcpy(&stored, g.record_buf + kRecordHead, kFixed);
    TASK_RECORD_FIXED next = *task->fixed;
    next.directory_length = stored.directory_length;
    next.file_name_length = stored.file_name_length;
    next.url_length = stored.url_length;
    next.referrer_length = stored.referrer_length;
    next.extra_length = stored.extra_length;
    const uint16_t var_flags = TASK_FLAG_CID | TASK_FLAG_REFERRER | TASK_FLAG_EXTRA | TASK_FLAG_TYPE_MASK;
    next.flags = static_cast<uint16_t>((next.flags & ~var_flags) | (stored.flags & var_flags));
    std::memcpy(g.record_buf + kRecordHead, &next, kFixed);
    // The CRC covers the new fixed part; header and fixed part go in one write.
    set_crc(g.record_buf, record_crc(g.record_buf, len));
    rc = pwrite_full(g.fd, g.record_buf, kRecordHead + kFixed, task->store_offset);
    if (rc != 0) return rc;
    task->dirty = 0;
    return 0;
}

int32_t task_store_free_record(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr) return ERR_INVALID_ARGUMENT;
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    return free_record_at(task->store_offset, task->fixed->task_id);
}

namespace {

const char* read_text(TASK_HANDLE* t, uint32_t off, uint32_t n, char* buf, uint32_t cap) {
    if (t == nullptr || t->fixed == nullptr || n >= cap) return nullptr;
    cancel_long_operation();
    if (ensure_open() != 0) return nullptr;
    if (read_field(t, off, buf, n) != 0) return nullptr;
    buf[n] = '\0';
    return buf;
}

int32_t read_extra(TASK_HANDLE* t, bool bt, uint8_t* buffer, uint32_t* length) {
    if (t == nullptr || t->fixed == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    if (task_record_is_bt(t->fixed) != bt) return ERR_INVALID_ARGUMENT;
    if (!(t->fixed->flags & TASK_FLAG_EXTRA)) return OZR_ERR_COOKIE;
    uint32_t n = t->fixed->extra_length;
    if (buffer == nullptr || *length < n) {
        *length = n;
        return OZR_ERR_BUFFER_TOO_SMALL;
    }
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    int32_t rc = read_field(t, field_offsets(t->fixed).extra, buffer, n);
    if (rc != 0) return OZR_ERR_STORE_READ;
    *length = n;
    return 0;
}

}  // namespace

const char* task_store_read_directory(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr) return nullptr;
    return read_text(task, 0, task->fixed->directory_length, g.dir_buf, sizeof(g.dir_buf));
}

const char* task_store_read_file_name(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr) return nullptr;
    return read_text(task, field_offsets(task->fixed).file_name, task->fixed->file_name_length, g.name_buf,
                     sizeof(g.name_buf));
}

const char* task_store_read_url(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr || task_record_is_bt(task->fixed)) return nullptr;
    const uint32_t n = task->fixed->url_length;
    if (read_text(task, field_offsets(task->fixed).url, n, g.url_buf, sizeof(g.url_buf)) == nullptr) return nullptr;
    reveal_url(g.url_buf, n, task->fixed->task_id);
    return g.url_buf;
}

const char* task_store_read_referrer(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr || task_record_is_bt(task->fixed)) return nullptr;
    if (!(task->fixed->flags & TASK_FLAG_REFERRER)) return nullptr;
    return read_text(task, field_offsets(task->fixed).referrer, task->fixed->referrer_length, g.ref_buf,
                     sizeof(g.ref_buf));
}

const uint8_t* task_store_read_cid(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr || task_record_is_bt(task->fixed)) return nullptr;
    if (!(task->fixed->flags & TASK_FLAG_CID)) return nullptr;
    cancel_long_operation();
    if (ensure_open() != 0) return nullptr;
    if (read_field(task, field_offsets(task->fixed).cid, g.cid_buf, 20) != 0) return nullptr;
    return g.cid_buf;
}

int32_t task_store_read_extra(TASK_HANDLE* task, uint8_t* buffer, uint32_t* length) {
    return read_extra(task, false, buffer, length);
}

int32_t task_store_read_bt_extra(TASK_HANDLE* task, uint8_t* buffer, uint32_t* length) {
    return read_extra(task, true, buffer, length);
}

const char* task_store_read_torrent_path(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr || !task_record_is_bt(task->fixed)) return nullptr;
    return read_text(task, field_offsets(task->fixed).torrent, task->fixed->referrer_length, g.torrent_buf,
                     sizeof(g.torrent_buf));
}

uint16_t* task_store_read_bt_indexes(TASK_HANDLE* task) {
    if (task == nullptr || task->fixed == nullptr || !task_record_is_bt(task->fixed)) return nullptr;
    uint32_t n = 2u * task->fixed->url_length;
    if (n == 0) return nullptr;
    cancel_long_operation();
    if (ensure_open() != 0) return nullptr;
    void* p = nullptr;
    if (pw_malloc(n, &p) != 0) return nullptr;
    if (read_field(task, field_offsets(task->fixed).indexes, p, n) != 0) {
        pw_free(p);
        return nullptr;
    }
    return static_cast<uint16_t*>(p);
}

void task_store_free_bt_indexes(uint16_t* indexes) {
    if (indexes != nullptr) pw_free(indexes);
}

const TASK_SUBFILE_RECORD* task_store_read_bt_subfile(TASK_HANDLE* task, uint32_t i) {
    if (task == nullptr || task->fixed == nullptr || !task_record_is_bt(task->fixed)) return nullptr;
    if (i >= task->fixed->url_length) return nullptr;
    cancel_long_operation();
    if (ensure_open() != 0) return nullptr;
    uint32_t off = field_offsets(task->fixed).subfiles + i * TASK_SUBFILE_RECORD_SIZE;
    if (read_field(task, off, &g.subfile_buf, TASK_SUBFILE_RECORD_SIZE) != 0) return nullptr;
    return &g.subfile_buf;
}

int32_t task_store_write_bt_subfile(TASK_HANDLE* task, uint32_t i, const TASK_SUBFILE_RECORD* record) {
    if (task == nullptr || task->fixed == nullptr || record == nullptr || !task_record_is_bt(task->fixed)) {
        return ERR_INVALID_ARGUMENT;
    }
    cancel_long_operation();
    if (ensure_open() != 0) return ERR_GENERIC;
    uint32_t len = 0;
    int32_t rc = read_own_record(task->store_offset, task->fixed->task_id, &len);
    if (rc != 0) return rc;
    TASK_RECORD_FIXED stored;
    std::memcpy(&stored, g.record_buf + kRecordHead, kFixed);
    if (i >= stored.url_length || kFixed + var_length(&stored) > len) return ERR_INVALID_ARGUMENT;
    uint32_t off = kRecordHead + kFixed + field_offsets(&stored).subfiles + i * TASK_SUBFILE_RECORD_SIZE;
    std::memcpy(g.record_buf + off, record, TASK_SUBFILE_RECORD_SIZE);
    set_crc(g.record_buf, record_crc(g.record_buf, len));
    // CRC and sub-file record in one write (the bytes between are unchanged).
    return pwrite_full(g.fd, g.record_buf, off + TASK_SUBFILE_RECORD_SIZE, task->store_offset);
}

int32_t task_store_set_cid(TASK_HANDLE* task, const uint8_t* cid20) {
    if (cid20 == nullptr) return ERR_INVALID_ARGUMENT;
    return change_field(task, Field::Cid, cid20, 20);
}
int32_t task_store_set_directory(TASK_HANDLE* task, const char* directory, uint32_t length) {
    return change_field(task, Field::Directory, directory, length);
}
int32_t task_store_set_file_name(TASK_HANDLE* task, const char* name, uint32_t length) {
    return change_field(task, Field::FileName, name, length);
}
int32_t task_store_set_bt_file_name(TASK_HANDLE* task, const char* name, uint32_t length) {
    return change_field(task, Field::BtFileName, name, length);
}
int32_t task_store_set_extra(TASK_HANDLE* task, const uint8_t* block, uint32_t length) {
    return change_field(task, Field::Extra, block, length);
}
int32_t task_store_set_bt_extra(TASK_HANDLE* task, const uint8_t* block, uint32_t length) {
    return change_field(task, Field::BtExtra, block, length);
}
