// Reporter user actions and online report: the "uac" journal, its batches,
// the online report and the application's identity.
//
// The journal, little-endian: a 16-byte head {u64 offset of the first record
// not yet acknowledged (16 when new), u64 end offset of the batch last sent
// (0 when none is awaited)}, then the records one after the other, each
// {u32 1, u32 0, u32 L, L bytes: u32 9101 and the action's fields}.
//
// Writes to the file are flushed as they are made; the head is one 16-byte
// write; whole-file changes (emptying, making room) go through "uac.tmp" and
// a rename. A record torn by a crash at the file's end is cut off before the
// next record is appended, so that the records after it stay readable.
#include "engine/services/reporter_user_action.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/str_util.h"
#include "engine/services/reporter.h"
#include "engine/services/services_errcode.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "reporter";
constexpr const char* kFileName = "uac";
constexpr uint32_t kVersionMax = 63;
constexpr uint32_t kCopyChunk = 65536;

struct Journal {
    std::mutex mutex;
    char dir[REPORTER_UAC_DIR_MAX + 2] = {};  // with "/" appended
    bool dir_set = false;
    bool tail_checked = false;  // the torn-tail check ran for this directory
};
Journal g;
std::atomic<int32_t> g_partner_id{0};

void path_of(const char* suffix, char* out, uint32_t size) {
    std::snprintf(out, size, "%s%s%s", g.dir, kFileName, suffix);
}

struct Head {
    uint64_t first;
    uint64_t batch_end;
};

int32_t read_head(int32_t fd, Head* head) {
    uint8_t bytes[REPORTER_UAC_HEAD_SIZE];
    const int32_t ret = pw_pread_full(fd, bytes, sizeof bytes, 0);
    if (ret != 0) return ret;
    head->first = le_get_u64(bytes);
    head->batch_end = le_get_u64(bytes + 8);
    return 0;
}

int32_t write_head(int32_t fd, uint64_t first, uint64_t batch_end) {
    char bytes[REPORTER_UAC_HEAD_SIZE];
    char* pos = bytes;
    int32_t left = sizeof bytes;
    buf_write_u64(&pos, &left, first);
    buf_write_u64(&pos, &left, batch_end);
    return pw_pwrite_full(fd, bytes, sizeof bytes, 0);
}

// Replaces the journal by a new one holding the head (16, batch_end) and the
// bytes [from, to) of the open journal fd (none when fd is -1), through
// "uac.tmp" and the crash-safe replace.
struct JournalCopy {
    int32_t fd;
    uint64_t from;
    uint64_t to;
    uint64_t batch_end;
};

int32_t write_journal_copy(int32_t out, void* context) {
    const auto* c = static_cast<const JournalCopy*>(context);
    // Written without a flush per piece; the replace flushes once.
    char head[REPORTER_UAC_HEAD_SIZE];
    char* pos = head;
    int32_t left = sizeof head;
    buf_write_u64(&pos, &left, REPORTER_UAC_HEAD_SIZE);
    buf_write_u64(&pos, &left, c->batch_end);
    int32_t ret = pw_write_full(out, head, sizeof head);
    if (ret == 0 && c->fd >= 0 && c->to > c->from) {
        void* buffer = nullptr;
        ret = pw_malloc(kCopyChunk, &buffer);
        uint64_t at = c->from;
        while (ret == 0 && at < c->to) {
            const auto n = static_cast<uint32_t>(c->to - at < kCopyChunk ? c->to - at : kCopyChunk);
            ret = pw_pread_full(c->fd, buffer, n, at);
            if (ret == 0) ret = pw_write_full(out, buffer, n);
            at += n;
        }
        pw_free(buffer);
    }
    return ret;
}

int32_t replace_journal(int32_t fd, uint64_t from, uint64_t to, uint64_t batch_end) {
    char path[PW_MAX_PATH];
    path_of("", path, sizeof path);
    JournalCopy copy{fd, from, to, batch_end};
    return pw_replace_file(path, write_journal_copy, &copy);
}

int32_t empty_journal() { return replace_journal(-1, 0, 0, 0); }

// Reads the 12-byte record head at pos: 1 with *length (L) when the record
// lies wholly inside the file, 0 when it does not, or minus the read error.
int32_t record_at(int32_t fd, uint64_t size, uint64_t pos, uint32_t* length) {
    if (pos < REPORTER_UAC_HEAD_SIZE || pos + REPORTER_UAC_RECORD_HEAD > size) return 0;
    uint8_t head[REPORTER_UAC_RECORD_HEAD];
    const int32_t ret = pw_pread_full(fd, head, sizeof head, pos);
    if (ret != 0) return -ret;
    *length = le_get_u32(head + 8);
    return pos + REPORTER_UAC_RECORD_HEAD + *length <= size ? 1 : 0;
}

// Cuts off a record torn by a crash at the file's end (once per directory).
void check_tail(int32_t fd, uint64_t* size) {
    if (g.tail_checked) return;
    g.tail_checked = true;
    Head head{};
    if (*size <= REPORTER_UAC_HEAD_SIZE || read_head(fd, &head) != 0) return;
    if (head.first < REPORTER_UAC_HEAD_SIZE || head.first > *size) return;  // the next batch empties it
    uint64_t pos = head.first;
    uint32_t length = 0;
    int32_t r;
    while ((r = record_at(fd, *size, pos, &length)) == 1) pos += REPORTER_UAC_RECORD_HEAD + length;
    if (r < 0 || pos == *size) return;
    LOG_WARN(kLog, "user-action file: a torn record at %llu cut off", static_cast<unsigned long long>(pos));
    if (pw_ftruncate(fd, pos) == 0) *size = pos;
}

// A full journal: drops the acknowledged records and then the oldest batches
// (ten records each) until a new record fits under the limit.
int32_t make_room(int32_t fd, uint64_t* size) {
    Head head{};
    int32_t ret = read_head(fd, &head);
    if (ret != 0) return ret;
    if (head.first < REPORTER_UAC_HEAD_SIZE || head.first > *size) head.first = *size;  // unreadable: all of it
    uint64_t cut = head.first;
    while (REPORTER_UAC_HEAD_SIZE + (*size - cut) > REPORTER_UAC_FILE_MAX) {
        for (uint32_t i = 0; i < REPORTER_UAC_BATCH_RECORDS && cut < *size; ++i) {
            uint32_t length = 0;
            const int32_t r = record_at(fd, *size, cut, &length);
            if (r < 0) return -r;
            cut = r == 1 ? cut + REPORTER_UAC_RECORD_HEAD + length : *size;
        }
    }
    if (cut > head.first) {
        LOG_WARN(kLog, "user-action file full: %llu bytes of unsent actions dropped",
                 static_cast<unsigned long long>(cut - head.first));
    }
    const uint64_t batch_end = head.batch_end > cut ? head.batch_end - cut + REPORTER_UAC_HEAD_SIZE : 0;
    ret = replace_journal(fd, cut, *size, batch_end);
    if (ret != 0) return ret;
    *size = REPORTER_UAC_HEAD_SIZE + (*size - cut);
    return 0;
}

// The record of one action in buf (at least REPORTER_UAC_WORK_SIZE bytes);
// its whole length, or 0 when it could not go out in a batch.
uint32_t build_record(int32_t source, int32_t action, const void* data, uint32_t length, char* buf) {
    char version[kVersionMax + 1] = {};
    pw_get_version(version, sizeof version);
    const auto vlen = static_cast<uint32_t>(std::strlen(version));
    const uint64_t body = 4 + 4 + uint64_t(vlen) + 4 + PW_PEER_ID_LEN + 4 + 4 + 4 + 4 + uint64_t(length) + 4;
    if (body > REPORTER_UAC_RECORD_L_MAX) return 0;
    uint32_t now = 0;
    pw_time(&now);
    const uint8_t zero_peer[PW_PEER_ID_LEN] = {};
    char* pos = buf;
    int32_t left = static_cast<int32_t>(REPORTER_UAC_WORK_SIZE);
    buf_write_u32(&pos, &left, 1);
    buf_write_u32(&pos, &left, 0);
    buf_write_u32(&pos, &left, static_cast<uint32_t>(body));
    buf_write_u32(&pos, &left, REPORTER_CMD_USER_ACTIONS);
    buf_write_u32(&pos, &left, vlen);
    if (vlen > 0) buf_write_bytes(&pos, &left, version, static_cast<int32_t>(vlen));
    buf_write_u32(&pos, &left, PW_PEER_ID_LEN);
    buf_write_bytes(&pos, &left, zero_peer, PW_PEER_ID_LEN);
    buf_write_u32(&pos, &left, now);
    buf_write_u32(&pos, &left, static_cast<uint32_t>(action));
    buf_write_u32(&pos, &left, static_cast<uint32_t>(source));
    buf_write_u32(&pos, &left, length);
    if (length > 0) buf_write_bytes(&pos, &left, data, static_cast<int32_t>(length));
    buf_write_u32(&pos, &left, static_cast<uint32_t>(g_partner_id.load(std::memory_order_acquire)));
    return static_cast<uint32_t>(pos - buf);
}

int32_t open_journal(int32_t* fd, uint64_t* size) {
    char path[PW_MAX_PATH];
    path_of("", path, sizeof path);
    int32_t ret = pw_open(path, 1, fd);
    if (ret != 0) return ret;
    ret = pw_file_size(*fd, size);
    if (ret != 0) {
        pw_close(*fd);
        *fd = -1;
    }
    return ret;
}

int32_t append_record(const char* record, uint32_t length) {
    int32_t fd = -1;
    uint64_t size = 0;
    int32_t ret = open_journal(&fd, &size);
    if (ret != 0) return ret;
    check_tail(fd, &size);
    if (size > REPORTER_UAC_FILE_MAX) {
        ret = make_room(fd, &size);
        pw_close(fd);
        if (ret != 0) {
            LOG_WARN(kLog, "user-action file full and no room made (%d)", ret);
            return REPORTER_ERR_FILE_FULL;
        }
        ret = open_journal(&fd, &size);
        if (ret != 0) return ret;
    }
    if (size <= REPORTER_UAC_HEAD_SIZE) {
        uint64_t current = size;
        while (ret == 0 && current < REPORTER_UAC_HEAD_SIZE)
            ret = pw_file_enlarge(fd, REPORTER_UAC_HEAD_SIZE, &current);
        if (ret == 0) ret = write_head(fd, REPORTER_UAC_HEAD_SIZE, 0);
        size = REPORTER_UAC_HEAD_SIZE;
    }
    if (ret == 0) ret = pw_pwrite_full(fd, record, length, size);
    pw_close(fd);
    return ret;
}

// ---- batches ----

enum class Take { kTaken, kNoRoom, kUnsound };

// Takes the record at pos into out as {u32 L, L bytes} when it fits room;
// the peer id goes into its peer-id field.
Take reporter_take_user_action(int32_t fd, uint64_t size, uint64_t pos, char* out, uint32_t room, const char* peer_id,
                               uint32_t* taken, uint64_t* next) {
    uint32_t length = 0;
    if (record_at(fd, size, pos, &length) != 1 || length > REPORTER_UAC_RECORD_L_MAX) return Take::kUnsound;
    if (uint64_t(4) + length > room) return Take::kNoRoom;
    char* body = out + 4;
    if (pw_pread_full(fd, body, length, pos + REPORTER_UAC_RECORD_HEAD) != 0) return Take::kUnsound;
    char* at = out;
    int32_t left = 4;
    buf_write_u32(&at, &left, length);
    // u32 9101, u32 version length and the version, then u32 16 and the peer id.
    if (length >= 8) {
        const uint32_t vlen = le_get_u32(reinterpret_cast<uint8_t*>(body + 4));
        const uint64_t peer_at = 8 + uint64_t(vlen) + 4;
        if (peer_at + PW_PEER_ID_LEN <= length &&
            le_get_u32(reinterpret_cast<uint8_t*>(body + peer_at - 4)) == PW_PEER_ID_LEN) {
            std::memcpy(body + peer_at, peer_id, PW_PEER_ID_LEN);
        }
    }
    *taken = 4 + length;
    *next = pos + REPORTER_UAC_RECORD_HEAD + length;
    return Take::kTaken;
}

// Reads the next batch from the journal into payload (the part of the
// envelope from offset 20); its record count, 0 when nothing is to send.
uint32_t collect_batch(const char* peer_id, char* payload, uint32_t room, uint32_t* payload_length) {
    *payload_length = 0;
    int32_t fd = -1;
    uint64_t size = 0;
    if (open_journal(&fd, &size) != 0) return 0;
    check_tail(fd, &size);
    Head head{};
    if (size == 0 || read_head(fd, &head) != 0) {
        pw_close(fd);
        return 0;
    }
    uint32_t count = 0;
    uint32_t used = 0;
    uint64_t pos = head.first;
    bool unsound = false;
    while (count < REPORTER_UAC_BATCH_RECORDS && pos < size) {
        uint32_t taken = 0;
        const Take t = reporter_take_user_action(fd, size, pos, payload + used, room - used, peer_id, &taken, &pos);
        if (t == Take::kNoRoom) break;
        if (t == Take::kUnsound) {
            unsound = true;
            break;
        }
        used += taken;
        count += 1;
    }
    if (unsound) {
        LOG_WARN(kLog, "user-action file damaged at %llu: emptied", static_cast<unsigned long long>(pos));
        empty_journal();
    } else if (count > 0) {
        write_head(fd, head.first, pos);
    }
    pw_close(fd);
    *payload_length = used;
    return count;
}

}  // namespace

int32_t reporter_set_user_action_dir(const char* path, uint32_t length) {
    if (path == nullptr || length > REPORTER_UAC_DIR_MAX || std::strlen(path) < length) return ERR_GENERIC;
    std::lock_guard<std::mutex> lock(g.mutex);
    std::memcpy(g.dir, path, length);
    g.dir[length] = '/';
    g.dir[length + 1] = '\0';
    g.dir_set = length > 0;
    g.tail_checked = false;
    return 0;
}

int32_t reporter_add_user_action(int32_t source, int32_t action, const void* data, uint32_t length) {
    if (length > 0 && data == nullptr) return ERR_INVALID_ARGUMENT;
    char record[REPORTER_UAC_WORK_SIZE];
    const uint32_t record_length =
        length < REPORTER_UAC_WORK_SIZE ? build_record(source, action, data, length, record) : 0;
    if (record_length == 0) return ERR_GENERIC;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.dir_set) return ERR_GENERIC;
    return append_record(record, record_length);
}

int32_t reporter_report_exit(void) {
    bool set;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        set = g.dir_set;
    }
    if (set) reporter_add_user_action(REPORTER_SOURCE_ENGINE, REPORTER_ACTION_EXIT, nullptr, 0);
    return 0;
}

int32_t reporter_on_version_changed(int32_t changed) {
    bool exists;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        char path[PW_MAX_PATH];
        path_of("", path, sizeof path);
        exists = g.dir_set && pw_file_exists(path) == 1;
    }
    if (!exists || changed != 0) {
        reporter_add_user_action(REPORTER_SOURCE_ENGINE, REPORTER_ACTION_VERSION_CHANGED, nullptr, 0);
    }
    reporter_add_user_action(REPORTER_SOURCE_ENGINE, REPORTER_ACTION_STARTED, nullptr, 0);
    return 0;
}

int32_t reporter_set_ui_info(const char* version, int32_t product_id, int32_t partner_id) {
    if (version == nullptr) return ERR_INVALID_ARGUMENT;
    g_partner_id.store(partner_id, std::memory_order_release);
    pw_set_partner_id(partner_id);
    char os[64];
    const int32_t ret = pw_get_os_version(os, sizeof os);
    if (ret != 0) return ret;
    char suffix[kVersionMax + 1];
    pw_snprintf(suffix, sizeof suffix, "%d_%s@%s", product_id, version, os);  // at most 63 characters
    return pw_set_version_suffix(suffix);
}

int32_t reporter_send_online_report(void) {
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    int32_t ret = pw_get_peer_id(peer_id, sizeof peer_id);
    if (ret != 0) return ret;
    char version[kVersionMax + 1] = {};
    pw_get_version(version, sizeof version);
    const auto vlen = static_cast<uint32_t>(std::strlen(version));
    uint32_t now = 0;
    pw_time(&now);
    const uint32_t length = 4 + 4 + 4 + vlen + 4 + PW_PEER_ID_LEN + 4 + 4 + 4 + 8 + 8;
    char payload[4 + 4 + 4 + kVersionMax + 4 + PW_PEER_ID_LEN + 4 + 4 + 4 + 8 + 8];
    char* pos = payload;
    int32_t left = sizeof payload;
    buf_write_u32(&pos, &left, length - 4);
    buf_write_u32(&pos, &left, REPORTER_CMD_ONLINE);
    buf_write_u32(&pos, &left, vlen);
    if (vlen > 0) buf_write_bytes(&pos, &left, version, static_cast<int32_t>(vlen));
    buf_write_u32(&pos, &left, PW_PEER_ID_LEN);
    buf_write_bytes(&pos, &left, peer_id, PW_PEER_ID_LEN);
    buf_write_u32(&pos, &left, now);
    buf_write_u32(&pos, &left, pw_get_local_ip());
    buf_write_u32(&pos, &left, pw_get_network_type());
    buf_write_u64(&pos, &left, 0);
    buf_write_u64(&pos, &left, 0);
    if (static_cast<uint32_t>(pos - payload) != length) return REPORTER_ERR_LEN_EMB;
    const uint32_t sequence = reporter_next_sequence();
    char* packet = nullptr;
    uint32_t packet_length = 0;
    ret =
        reporter_make_emb_packet(sequence, 1, reinterpret_cast<uint8_t*>(payload), length, 0, &packet, &packet_length);
    if (ret != 0) return ret;
    return reporter_enqueue(REPORTER_CHANNEL_EMB_HUB, REPORTER_CMD_ONLINE, packet, packet_length, nullptr, sequence);
}

int32_t reporter_send_user_actions(void) {
    // One batch at a time: a second one read from the same head would repeat
    // the records and could take the first one's acknowledgement.
    if (reporter_channel_has_command(REPORTER_CHANNEL_EMB_HUB, REPORTER_CMD_USER_ACTIONS)) return 0;
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    int32_t ret = pw_get_peer_id(peer_id, sizeof peer_id);
    if (ret != 0) return ret;
    char payload[REPORTER_UAC_WORK_SIZE];
    uint32_t payload_length = 0;
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.dir_set) return 0;
        count = collect_batch(peer_id, payload, REPORTER_UAC_WORK_SIZE - REPORTER_EMB_HEADER_SIZE, &payload_length);
    }
    if (count == 0) return 0;
    const uint32_t sequence = reporter_next_sequence();
    char* packet = nullptr;
    uint32_t packet_length = 0;
    ret = reporter_make_emb_packet(sequence, count, reinterpret_cast<uint8_t*>(payload), payload_length,
                                   REPORTER_UAC_COMPRESS_ROOM, &packet, &packet_length);
    if (ret != 0) return ret;
    return reporter_enqueue(REPORTER_CHANNEL_EMB_HUB, REPORTER_CMD_USER_ACTIONS, packet, packet_length, nullptr,
                            sequence);
}

int32_t reporter_on_user_actions_sent(void) {
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.dir_set) return 0;
        int32_t fd = -1;
        uint64_t size = 0;
        Head head{};
        if (open_journal(&fd, &size) == 0) {
            if (size >= REPORTER_UAC_HEAD_SIZE && read_head(fd, &head) == 0 &&
                head.batch_end >= head.first + REPORTER_UAC_RECORD_HEAD) {
                if (head.batch_end < size) {
                    write_head(fd, head.batch_end, 0);
                } else if (head.batch_end == size) {
                    empty_journal();  // everything in the file was sent
                }
            }
            // A head that describes no batch keeps the records: they go out again.
            pw_close(fd);
        }
    }
    return reporter_send_user_actions();
}

// ---- the call from other threads ----

namespace {

struct PostedAction {
    int32_t source;
    int32_t action;
    const void* data;
    uint32_t length;
    int32_t result = 0;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;
};

void run_posted_action(void* arg) {
    auto* holder = static_cast<std::shared_ptr<PostedAction>*>(arg);
    PostedAction& call = **holder;
    {
        std::lock_guard<std::mutex> lock(call.mutex);
        if (!call.done) call.result = reporter_add_user_action(call.source, call.action, call.data, call.length);
        call.done = true;
    }
    call.cv.notify_all();
    delete holder;
}

}  // namespace

int32_t reporter_post_user_action(int32_t source, int32_t action, const void* data, uint32_t length) {
    if (length > 0 && data == nullptr) return ERR_INVALID_ARGUMENT;
    if (reporter_is_engine_thread()) return reporter_add_user_action(source, action, data, length);
    try {
        auto call = std::make_shared<PostedAction>();
        call->source = source;
        call->action = action;
        call->data = data;
        call->length = length;
        auto* holder = new std::shared_ptr<PostedAction>(call);
        const int32_t ret = asyn_post_function(run_posted_action, holder);
        if (ret != 0) {
            delete holder;
            return errcode_pass_up(ret);
        }
        std::unique_lock<std::mutex> lock(call->mutex);
        // The engine thread may stop before it runs the call: then nothing
        // more will, and the caller is told so.
        while (!call->done) {
            if (call->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return call->done; })) break;
            if (!asyn_is_running()) {
                call->done = true;  // a late run must not read the caller's data
                return ERR_GENERIC;
            }
        }
        return call->result;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}
