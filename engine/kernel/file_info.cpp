#include "engine/kernel/file_info.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/url_secret.h"

// ---- blocks hashed on their way to the disk ----
// Each block whose bytes go to the file manager from its first byte on, in
// order and without overlap, is hashed from those buffers; its check then
// takes that digest once the block is written. A block fed otherwise (a gap,
// data twice, a failed write given again) is read back as before.
// Plain files are hashed on the file thread, right after each piece is
// written (the engine thread only sets the layout and takes the digests);
// other kinds are hashed on the engine thread as their batches are issued.
struct FI_HASH_STREAMS {
    struct Stream {
        SHA1_CTX ctx;
        uint64_t fed = 0;  // bytes of the block hashed so far
        bool broken = false;
    };
    std::mutex mutex;  // the engine thread and the file thread feeding the streams
    std::unordered_map<uint32_t, Stream> blocks;
    // The layout the streams are fed by (block_size 0: feeding is off).
    uint64_t block_size = 0;
    uint32_t block_count = 0;
    uint64_t file_size = 0;
};

// A checkpoint's state file is made on the engine thread when its sync is
// posted and written by the file thread right after the sync, so that the
// engine thread never waits for the disk in a checkpoint. A save of the engine
// thread voids it first (waiting while it is being written), so an older state
// never replaces a newer one.
struct FI_CHECKPOINT_WRITE {
    std::mutex mutex;  // held by the file thread while it writes, and to void it
    bool voided = false;
    bool written = false;
    int32_t failure = 0;  // of the write, when the sync succeeded
    std::string path;
    std::vector<uint8_t> data;
};

namespace {

constexpr uint32_t kCheckBufferMin = 16384;
constexpr uint32_t kCidSample = 20480;
constexpr uint64_t kCidWhole = 61440;
constexpr uint64_t kSmallFileClose = 10485760;  // below: waiting data is written at close
constexpr uint32_t kStoredUnitOld = 65536;      // unit of versions 3 and 4
constexpr uint64_t kMaxCfgBytes = 64u << 20;
// While a batch is being written, a flush for memory waits for it until this
// many units wait (then they make a batch of whole merged writes).
constexpr uint32_t kMemoryFlushUnits = 32;

uint32_t g_check_buffer_size = kCheckBufferMin;
int32_t g_max_flush_units = 128;
MPOOL* g_fi_pool = nullptr;

// Whether the file is a media file (tolerant of a few bad ranges): media_state.
constexpr uint32_t kMediaUndecided = 1;
constexpr uint32_t kMediaFile = 2;
constexpr uint32_t kOtherFile = 3;
constexpr const char* kMediaSuffixes[] = {".qv",  ".avi",  ".asf", ".mpeg", ".mpga", ".mpg", ".mp4", ".m3u",  ".mov",
                                          ".wmv", ".rmvb", ".rm",  ".3gp",  ".dat",  ".flv", ".mkv", ".qemv", ".swf"};

uint32_t unit() { return range_unit_size(); }

bool size_known(const FILE_INFO* fi) { return fi->file_size != 0; }

uint64_t units_of(uint64_t bytes) { return range_units_for_bytes(bytes); }

void note_claims_dropped(FILE_INFO* fi);
void void_checkpoint_write(FILE_INFO* fi);
int32_t serialise_cfg(FILE_INFO* fi, std::vector<uint8_t>* out);
void close_cfg(FILE_INFO* fi);

// The units of block b.
RANGE block_units(const FILE_INFO* fi, uint32_t b) {
    const uint64_t start = uint64_t(b) * fi->block_size;
    uint64_t len = fi->block_size;
    if (fi->file_size > start && fi->file_size - start < len) len = fi->file_size - start;
    return RANGE{b * fi->units_per_block, static_cast<uint32_t>(units_of(len))};
}

uint32_t block_bytes(const FILE_INFO* fi, uint32_t b) {
    const uint64_t start = uint64_t(b) * fi->block_size;
    if (fi->file_size <= start) return 0;
    const uint64_t left = fi->file_size - start;
    return static_cast<uint32_t>(left < fi->block_size ? left : fi->block_size);
}

bool bit_get(const FILE_INFO* fi, uint32_t b) {
    return b < fi->block_count && fi->check_bits != nullptr && (fi->check_bits[b / 8] >> (b % 8)) & 1;
}
void bit_set(FILE_INFO* fi, uint32_t b, bool on) {
    if (b >= fi->block_count || fi->check_bits == nullptr) return;
    if (on) {
        fi->check_bits[b / 8] = static_cast<uint8_t>(fi->check_bits[b / 8] | (1u << (b % 8)));
    } else {
        fi->check_bits[b / 8] = static_cast<uint8_t>(fi->check_bits[b / 8] & ~(1u << (b % 8)));
    }
}

// Full path of path + name + suffix into out (1016 bytes); 6152 when it would
// have 1016 characters or more.
int32_t build_path(const FILE_INFO* fi, const char* suffix, char* out) {
    const size_t a = strnlen(fi->path, FI_TEXT_SIZE), b = strnlen(fi->file_name, FI_TEXT_SIZE);
    const size_t c = std::strlen(suffix);
    if (a + b + c > FI_MAX_FULL_PATH) return FI_ERR_TOO_LONG;
    std::memcpy(out, fi->path, a);
    std::memcpy(out + a, fi->file_name, b);
    std::memcpy(out + a + b, suffix, c + 1);
    return 0;
}

bool valid_name(const char* name, size_t len) {
    if (len == 0 || std::memchr(name, '\0', len) != nullptr) return false;
    std::string_view v(name, len);
    if (v == "." || v == "..") return false;
    char tmp[FI_TEXT_SIZE];
    if (len >= sizeof(tmp)) return false;
    std::memcpy(tmp, name, len);
    tmp[len] = '\0';
    return pw_is_valid_file_name(tmp) == 1;
}

// Block-mapped files: block b sits in slot b.
bool in_own_slot(const FILE_INFO* fi, uint32_t b) {
    const FM_FILE* f = fi->fm_file;
    if (f == nullptr || f->block_map.slots == nullptr || b >= f->block_map.slot_count) return false;
    return f->block_map.slots[b].valid && f->block_map.slots[b].block_index == b;
}

// Block-mapped files: block b is in a valid slot or in the spare place.
bool held_anywhere(const FM_FILE* f, uint32_t b) {
    if (f == nullptr || f->block_map.slots == nullptr) return false;
    if (f->block_map.spare_block == b) return true;
    for (uint32_t s = 0; s < f->block_map.slot_count; ++s) {
        if (f->block_map.slots[s].valid && f->block_map.slots[s].block_index == b) return true;
    }
    return false;
}

void report_check_state(FILE_INFO* fi, int32_t status) {
    if (fi->callbacks.on_check_state != nullptr) fi->callbacks.on_check_state(fi->owner, fi, status);
}

void clear_check_queue(FILE_INFO* fi) { list_clear(&fi->check_queue); }

// Inserts block b into the check queue (ascending, no duplicates); 1 when added.
int32_t queue_block(FILE_INFO* fi, uint32_t b) {
    LIST_NODE* n = fi->check_queue.sentinel.next;
    for (; n != &fi->check_queue.sentinel; n = n->next) {
        const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->data));
        if (v == b) return 0;
        if (v > b) break;
    }
    return list_insert(&fi->check_queue, reinterpret_cast<void*>(uintptr_t(b)), n) == 0 ? 1 : 0;
}

void free_check_buffer(FILE_INFO* fi) {
    if (fi->check_buffer == nullptr) return;
    pw_free(fi->check_buffer->buffer);
    data_receiver_free_buffer_node(fi->check_buffer);
    fi->check_buffer = nullptr;
}

int32_t alloc_tables(FILE_INFO* fi, uint32_t count) {
    if (count == fi->block_count && (count == 0 || fi->block_hashes != nullptr)) return 0;
    pw_free(fi->block_hashes);
    pw_free(fi->check_bits);
    if (fi->hash_streams != nullptr) {  // streams of the old layout mean nothing now
        std::lock_guard<std::mutex> lock(fi->hash_streams->mutex);
        fi->hash_streams->blocks.clear();
        fi->hash_streams->block_size = 0;
    }
    fi->block_hashes = nullptr;
    fi->check_bits = nullptr;
    fi->block_count = 0;
    if (count == 0) return 0;
    void* h = nullptr;
    void* b = nullptr;
    if (pw_malloc(uint64_t(count) * 20, &h) != 0 || h == nullptr) return ERR_OUT_OF_MEMORY;
    if (pw_malloc((count + 7) / 8, &b) != 0 || b == nullptr) {
        pw_free(h);
        return ERR_OUT_OF_MEMORY;
    }
    std::memset(h, 0, uint64_t(count) * 20);
    std::memset(b, 0, (count + 7) / 8);
    fi->block_hashes = static_cast<uint8_t*>(h);
    fi->check_bits = static_cast<uint8_t*>(b);
    fi->block_count = count;
    return 0;
}

// Judges the digest of block b (read back from the file, or hashed from memory).
void judge_block(FILE_INFO* fi, uint32_t b, const uint8_t digest[20], bool from_memory) {
    const RANGE br = block_units(fi, b);
    bool good;
    if (!fi->bcid_from_hub || range_list_contains(&fi->tolerated_ranges, &br)) {
        good = true;
        if (!fi->bcid_from_hub && b < fi->block_count) std::memcpy(fi->block_hashes + 20u * b, digest, 20);
    } else if (b >= fi->block_count) {
        return;
    } else {
        good = std::memcmp(fi->block_hashes + 20u * b, digest, 20) == 0;
    }
    if (good) bit_set(fi, b, true);
    if (!fi->check_enabled) return;
    if (good) {
        range_list_add(&fi->checked_ranges, &br, nullptr, nullptr);
    } else if (from_memory) {
        data_receiver_drop_range(&fi->receiver, &br);
        // A play-only block may have been partly handed on already: all of
        // its units are fetched again.
        data_receiver_unreceive(&fi->receiver, &br);
    } else {
        data_receiver_unreceive(&fi->receiver, &br);
        range_list_delete(&fi->written_ranges, &br, nullptr, nullptr);
        note_claims_dropped(fi);
    }
    if (!fi->closing && fi->callbacks.on_block_checked != nullptr) {
        fi->callbacks.on_block_checked(fi->owner, fi, &br, good ? 1 : 0);
    }
}

void on_check_read(FM_FILE* file, void* user, RANGE_DATA_BUFFER* req, int32_t result, uint32_t bytes);

int32_t issue_check_read(FILE_INFO* fi) {
    RANGE_DATA_BUFFER* node = fi->check_buffer;
    const uint32_t len = fi->check_left < g_check_buffer_size ? fi->check_left : g_check_buffer_size;
    node->data_length = len;
    node->range.num = static_cast<uint32_t>(units_of(len));
    return file_manager_read(fi->fm_file, node, on_check_read, fi);
}

void on_check_read(FM_FILE*, void* user, RANGE_DATA_BUFFER* req, int32_t result, uint32_t bytes) {
    auto* fi = static_cast<FILE_INFO*>(user);
    if (req != fi->check_buffer) {
        report_check_state(fi, FI_ERR_FOREIGN_READ);
        return;
    }
    if (result == FM_ERR_READ_CANCELLED) {
        free_check_buffer(fi);
        fi->check_block = FI_NO_BLOCK;
        return;
    }
    if (fi->check_block == FI_NO_BLOCK) {
        // The block was invalidated while it was read back: its result is void.
        free_check_buffer(fi);
        file_info_check_next_block(fi);
        return;
    }
    if (result != 0) {
        free_check_buffer(fi);
        fi->check_block = FI_NO_BLOCK;
        report_check_state(fi, result);
        return;
    }
    if (bytes < fi->check_left) {
        const uint32_t whole = bytes / unit() * unit();
        if (whole == 0) {
            free_check_buffer(fi);
            fi->check_block = FI_NO_BLOCK;
            report_check_state(fi, FM_ERR_SHORT_IO);
            return;
        }
        sha1_update(&fi->check_hash, req->buffer, whole);
        fi->check_left -= whole;
        req->range.index += whole / unit();
        int32_t ret = issue_check_read(fi);
        if (ret != 0) {
            free_check_buffer(fi);
            fi->check_block = FI_NO_BLOCK;
            report_check_state(fi, ret);
        }
        return;
    }
    sha1_update(&fi->check_hash, req->buffer, fi->check_left);
    uint8_t digest[20];
    sha1_final(&fi->check_hash, digest);
    const uint32_t b = fi->check_block;
    free_check_buffer(fi);
    fi->check_block = FI_NO_BLOCK;
    fi->check_left = 0;
    judge_block(fi, b, digest, false);
    file_info_check_next_block(fi);
}

// Hashes the bytes of block b from buffer nodes (in any order; they may
// overlap); false when the nodes leave a gap in the block.
bool hash_block_nodes(const FILE_INFO* fi, uint32_t b, std::vector<const RANGE_DATA_BUFFER*>* nodes,
                      uint8_t digest[20]) {
    std::stable_sort(nodes->begin(), nodes->end(), [](const RANGE_DATA_BUFFER* x, const RANGE_DATA_BUFFER* y) {
        return x->range.index < y->range.index;
    });
    const RANGE br = block_units(fi, b);
    const uint64_t start = uint64_t(br.index) * unit();
    const uint64_t end = start + block_bytes(fi, b);
    uint64_t pos = start;
    SHA1_CTX ctx;
    sha1_init(&ctx);
    for (const RANGE_DATA_BUFFER* node : *nodes) {
        if (pos >= end) break;
        const uint64_t ns = uint64_t(node->range.index) * unit();
        const uint64_t ne = ns + node->data_length;
        if (ne <= pos) continue;
        if (ns > pos || node->buffer == nullptr) return false;
        const uint64_t take_end = ne < end ? ne : end;
        sha1_update(&ctx, node->buffer + (pos - ns), take_end - pos);
        pos = take_end;
    }
    if (pos < end) return false;
    sha1_final(&ctx, digest);
    return true;
}

// The receiver's buffer nodes overlapping block b.
void collect_block_nodes(FILE_INFO* fi, const RANGE& br, std::vector<const RANGE_DATA_BUFFER*>* nodes) {
    for (LIST_NODE* n = fi->receiver.buffers.sentinel.next; n != &fi->receiver.buffers.sentinel; n = n->next) {
        auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->data);
        if (range_overlaps(&node->range, &br)) nodes->push_back(node);
    }
}

// Hashes block b from the receiver's buffers; false when it is not wholly there.
bool hash_block_from_memory(FILE_INFO* fi, uint32_t b, uint8_t digest[20]) {
    std::vector<const RANGE_DATA_BUFFER*> nodes;
    collect_block_nodes(fi, block_units(fi, b), &nodes);
    return hash_block_nodes(fi, b, &nodes, digest);
}

// Play-only tasks: hashes block b from the receiver's buffers merged with what
// the owner still holds (get_range_data) of the units no longer waiting here.
// The nodes the owner appends become ours and are freed here, buffers too.
// False when the block's data cannot be had in full.
bool hash_block_with_owner_data(FILE_INFO* fi, uint32_t b, uint8_t digest[20]) {
    if (fi->callbacks.get_range_data == nullptr) return false;
    const RANGE br = block_units(fi, b);
    RANGE_LIST missing;
    range_list_init(&missing);
    range_list_add(&missing, &br, nullptr, nullptr);
    range_list_delete_list(&missing, &fi->receiver.waiting);
    LIST owned;
    data_receiver_buffer_list_init(&owned);
    bool complete = true;
    for (RANGE_LIST_NODE* m = missing.head; m != nullptr && complete; m = m->next) {
        LIST got;
        list_init(&got);
        const int32_t ret = fi->callbacks.get_range_data(fi->owner, &m->range, &got);
        data_receiver_buffer_list_merge(&owned, &got);
        if (ret != 0) complete = false;
    }
    range_list_clear(&missing);
    if (complete) {
        std::vector<const RANGE_DATA_BUFFER*> nodes;
        collect_block_nodes(fi, br, &nodes);
        for (LIST_NODE* n = owned.sentinel.next; n != &owned.sentinel; n = n->next) {
            nodes.push_back(static_cast<const RANGE_DATA_BUFFER*>(n->data));
        }
        complete = hash_block_nodes(fi, b, &nodes, digest);
    }
    data_receiver_buffer_list_free_all(&owned);
    return complete;
}

// ---- deferred state-file saves ----
// Data writes are not flushed one by one. A state file saved after every
// completed write would cost a synced write per write; written data is
// listed by checkpoints within FI_CFG_SAVE_INTERVAL_MS instead: the data
// file is synced on a file thread, then the state file lists what had been
// written when the sync began. The state file lists less than is on disk,
// never more: a restart fetches the unlisted units again.

// On the file thread, after the data file's sync.
void write_checkpoint_file(void* arg, int32_t* code) {
    auto* w = static_cast<FI_CHECKPOINT_WRITE*>(arg);
    std::lock_guard<std::mutex> lock(w->mutex);
    if (*code != 0 || w->voided) return;
    w->failure = pw_replace_file_bytes(w->path.c_str(), w->data.data(), static_cast<uint32_t>(w->data.size()));
    w->written = w->failure == 0;
}

void void_checkpoint_write(FILE_INFO* fi) {
    if (fi->checkpoint_write == nullptr) return;
    std::lock_guard<std::mutex> lock(fi->checkpoint_write->mutex);
    fi->checkpoint_write->voided = true;
}

// Records whose deferred save is pending (engine thread only).
std::vector<FILE_INFO*> g_deferred;

void cancel_deferred_timer(FILE_INFO* fi) {
    if (fi->cfg_timer == 0) return;
    asyn_cancel_timer(fi->cfg_timer);
    fi->cfg_timer = 0;
    g_deferred.erase(std::remove(g_deferred.begin(), g_deferred.end(), fi), g_deferred.end());
}

// No deferred save any more, and a checkpoint in flight saves nothing: a
// state file it is writing right now is whole before this returns.
void forget_deferred(FILE_INFO* fi) {
    cancel_deferred_timer(fi);
    ++fi->checkpoint_epoch;
    void_checkpoint_write(fi);
}

// Units the state file listed are not on disk any more: a checkpoint in
// flight, made before, must not list them either.
void note_claims_dropped(FILE_INFO* fi) {
    fi->cfg_claims_dropped = 1;
    ++fi->checkpoint_epoch;
    void_checkpoint_write(fi);
}

int32_t save_cfg_now(FILE_INFO* fi);
void start_checkpoint(FILE_INFO* fi);

int32_t on_deferred_save(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (errcode == MSG_CODE_CANCELLED) return 0;
    auto* fi = static_cast<FILE_INFO*>(info->user_data);
    const auto it = std::find(g_deferred.begin(), g_deferred.end(), fi);
    if (it == g_deferred.end() || fi->cfg_timer != msg_id) return 0;
    g_deferred.erase(it);
    fi->cfg_timer = 0;
    if (fi->cfg_stale) start_checkpoint(fi);
    return 0;
}

// Written data reaches the state file: by a checkpoint at once when the last
// one is older than the interval, otherwise by a timer at the end of the
// interval; synchronously while closing and for a block-mapped file (whose
// map moves with its writes).
void save_cfg_after_write(FILE_INFO* fi) {
    const uint32_t since = pw_now_ms() - fi->cfg_saved_ms;
    if (fi->kind != 0 || fi->closing) {
        file_info_save_cfg(fi);
        return;
    }
    if (since >= FI_CFG_SAVE_INTERVAL_MS) {
        start_checkpoint(fi);
        return;
    }
    fi->cfg_stale = 1;
    if (fi->cfg_timer != 0) return;
    try {
        g_deferred.push_back(fi);
    } catch (const std::bad_alloc&) {
        file_info_save_cfg(fi);
        return;
    }
    uint32_t id = 0;
    if (asyn_start_timer(on_deferred_save, 1, FI_CFG_SAVE_INTERVAL_MS - since, 0, fi, &id) != 0 || id == 0) {
        g_deferred.pop_back();
        file_info_save_cfg(fi);
        return;
    }
    fi->cfg_timer = id;
}

void on_checkpoint_synced(FM_FILE*, void* user, int32_t result) {
    auto* fi = static_cast<FILE_INFO*>(user);
    fi->checkpoint_syncing = 0;
    std::unique_ptr<FI_CHECKPOINT_WRITE> w(fi->checkpoint_write);
    fi->checkpoint_write = nullptr;
    const bool current = fi->checkpoint_issued == fi->checkpoint_epoch && !fi->closing;
    if (current && w != nullptr && w->written) {
        // The new file's handle stays open, as after any save.
        close_cfg(fi);
        int32_t fd = 0;
        if (pw_open(w->path.c_str(), PW_OPEN_NOFOLLOW, &fd) == 0) fi->cfg_fd = fd;
        fi->cfg_claims_dropped = 0;
    } else if (current) {
        // The last state file stays whole (see save_cfg_now).
        if (result == 0 && w != nullptr && w->failure != 0 && fi->cfg_claims_dropped) {
            close_cfg(fi);
            pw_delete_file(w->path.c_str());
        }
        fi->cfg_stale = 1;  // tried again with the next write or timer
    }
    range_list_clear(&fi->checkpoint_ranges);
    if (current && fi->cfg_stale) save_cfg_after_write(fi);
}

// The state file of a checkpoint: what was written before its sync began,
// and check bits only of blocks wholly among it.
bool make_checkpoint_file(FILE_INFO* fi, FI_CHECKPOINT_WRITE* w) {
    char path[FI_MAX_FULL_PATH + 1];
    if (build_path(fi, ".cfg", path) != 0) return false;
    try {
        w->path = path;
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::swap(fi->written_ranges, fi->checkpoint_ranges);
    uint8_t* bits = fi->check_bits;
    std::vector<uint8_t> masked;
    bool ok = true;
    try {
        if (bits != nullptr && fi->block_count != 0 && fi->units_per_block != 0) {
            masked.assign(bits, bits + (fi->block_count + 7) / 8);
            for (uint32_t b = 0; b < fi->block_count; ++b) {
                const RANGE br = block_units(fi, b);
                if (!range_list_contains(&fi->written_ranges, &br)) masked[b / 8] &= uint8_t(~(1u << (b % 8)));
            }
            fi->check_bits = masked.data();
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) ok = serialise_cfg(fi, &w->data) == 0;
    fi->check_bits = bits;
    std::swap(fi->written_ranges, fi->checkpoint_ranges);
    return ok;
}

// Syncs the data file, then lists what was written before (see above).
// Without an open data file, or when its state file cannot be made here, the
// state file is saved at once.
void start_checkpoint(FILE_INFO* fi) {
    if (fi->fm_file == nullptr || !file_manager_is_open(fi->fm_file) || fi->closing) {
        file_info_save_cfg(fi);
        return;
    }
    cancel_deferred_timer(fi);
    if (fi->checkpoint_syncing) {
        fi->cfg_stale = 1;  // the sync in flight starts the next checkpoint
        return;
    }
    range_list_clear(&fi->checkpoint_ranges);
    auto* w = new (std::nothrow) FI_CHECKPOINT_WRITE;
    if (w == nullptr || range_list_add_list(&fi->checkpoint_ranges, &fi->written_ranges) != 0 ||
        !make_checkpoint_file(fi, w) ||
        file_manager_sync_then(fi->fm_file, write_checkpoint_file, w, on_checkpoint_synced, fi) != 0) {
        delete w;
        range_list_clear(&fi->checkpoint_ranges);
        file_info_save_cfg(fi);
        return;
    }
    fi->cfg_stale = 0;
    fi->cfg_saved_ms = pw_now_ms();
    fi->checkpoint_write = w;
    fi->checkpoint_syncing = 1;
    fi->checkpoint_issued = fi->checkpoint_epoch;
}

void write_pending(FILE_INFO* fi);

void on_write_done(FM_FILE*, void* user, LIST* batch, int32_t result);

// Flush modes: the unforced policy, everything, or the unforced choice
// without its threshold (memory runs short: complete blocks go first, and
// everything when they would not free half of what waits).
enum FlushMode { kFlushPolicy, kFlushAll, kFlushForMemory };

int32_t flush_buffers(FILE_INFO* fi, FlushMode mode);

void drop_hash_streams(FILE_INFO* fi) {
    if (fi->hash_streams == nullptr) return;
    std::lock_guard<std::mutex> lock(fi->hash_streams->mutex);
    fi->hash_streams->blocks.clear();
}

// At the end of the record's life, when no write is in flight.
void free_hash_streams(FILE_INFO* fi) {
    if (fi->fm_file != nullptr) file_manager_set_write_tap(fi->fm_file, nullptr, nullptr);
    delete fi->hash_streams;
    fi->hash_streams = nullptr;
}

// Blocks b overlapping range: read back when checked.
void break_hash_streams(FILE_INFO* fi, const RANGE& range) {
    if (fi->hash_streams == nullptr || fi->units_per_block == 0 || range.num == 0) return;
    std::lock_guard<std::mutex> lock(fi->hash_streams->mutex);
    const uint32_t first = range.index / fi->units_per_block;
    const uint32_t last = static_cast<uint32_t>((uint64_t(range.index) + range.num - 1) / fi->units_per_block);
    for (uint32_t b = first; b <= last && b < fi->block_count; ++b) {
        auto it = fi->hash_streams->blocks.find(b);
        if (it != fi->hash_streams->blocks.end()) it->second.broken = true;
    }
}

// Feeds len bytes at file position ns to the streams of the blocks they
// touch, by the streams' layout (the mutex held); fi, when given, skips
// blocks already checked.
void feed_bytes(FI_HASH_STREAMS* hs, const FILE_INFO* fi, const char* data, uint64_t len, uint64_t ns) {
    const uint64_t ne = ns + len;
    if (data == nullptr || len == 0 || hs->block_size == 0) return;
    auto& blocks = hs->blocks;
    for (uint64_t b = ns / hs->block_size; b < hs->block_count && b * hs->block_size < ne; ++b) {
        const uint64_t bs = b * hs->block_size;
        if (hs->file_size <= bs) break;
        const uint64_t be = bs + std::min(hs->block_size, hs->file_size - bs);
        const uint64_t from = std::max(ns, bs);
        const uint64_t to = std::min(ne, be);
        if (from >= to) continue;
        auto [it, made] = blocks.try_emplace(static_cast<uint32_t>(b));
        FI_HASH_STREAMS::Stream& st = it->second;
        if (made) sha1_init(&st.ctx);
        if (st.broken || (fi != nullptr && bit_get(fi, static_cast<uint32_t>(b)))) continue;
        if (from != bs + st.fed) {
            st.broken = true;
            continue;
        }
        sha1_update(&st.ctx, data + (from - ns), to - from);
        st.fed += to - from;
    }
}

// The file manager's tap of a plain file: runs on the file thread.
void tap_written(void* user, const char* data, uint32_t len, uint64_t pos) {
    auto* hs = static_cast<FI_HASH_STREAMS*>(user);
    std::lock_guard<std::mutex> lock(hs->mutex);
    feed_bytes(hs, nullptr, data, len, pos);
}

void feed_node(FILE_INFO* fi, const RANGE_DATA_BUFFER* node) {
    feed_bytes(fi->hash_streams, fi, node->buffer, node->data_length, uint64_t(node->range.index) * unit());
}

// Feeds a batch's buffers in the order of their ranges.
// Plain files: the file thread hashes what it writes (see tap_written).
void feed_batch(FILE_INFO* fi, LIST* batch) {
    const bool on = fi->need_check && !fi->no_disk && size_known(fi) && fi->block_size != 0 && fi->block_count != 0;
    if (!on && fi->hash_streams == nullptr) return;
    if (fi->hash_streams == nullptr) {
        fi->hash_streams = new (std::nothrow) FI_HASH_STREAMS;
        if (fi->hash_streams == nullptr) return;
    }
    FI_HASH_STREAMS* hs = fi->hash_streams;
    std::lock_guard<std::mutex> lock(hs->mutex);
    hs->block_size = on ? fi->block_size : 0;
    hs->block_count = fi->block_count;
    hs->file_size = fi->file_size;
    if (!on || file_manager_set_write_tap(fi->fm_file, tap_written, hs) == 1) return;
    std::vector<const RANGE_DATA_BUFFER*> nodes;
    for (LIST_NODE* n = batch->sentinel.next; n != &batch->sentinel; n = n->next) {
        nodes.push_back(static_cast<const RANGE_DATA_BUFFER*>(n->data));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const RANGE_DATA_BUFFER* x, const RANGE_DATA_BUFFER* y) {
        return x->range.index < y->range.index;
    });
    for (const RANGE_DATA_BUFFER* node : nodes) feed_node(fi, node);
}

// The digest of block b when it was hashed whole on its way to the disk; the
// block's stream is gone either way.
bool take_streamed_digest(FILE_INFO* fi, uint32_t b, uint8_t digest[20]) {
    if (fi->hash_streams == nullptr) return false;
    std::lock_guard<std::mutex> lock(fi->hash_streams->mutex);
    auto it = fi->hash_streams->blocks.find(b);
    if (it == fi->hash_streams->blocks.end()) return false;
    FI_HASH_STREAMS::Stream st = it->second;
    fi->hash_streams->blocks.erase(it);
    if (st.broken || st.fed != block_bytes(fi, b)) return false;
    sha1_final(&st.ctx, digest);
    return true;
}

// Issues a batch; 0 when the file manager took it (its completion will come).
int32_t write_batch(FILE_INFO* fi, LIST* batch) {
    feed_batch(fi, batch);
    const int32_t ret = file_manager_write(fi->fm_file, batch, on_write_done, fi);
    if (ret != 0) {
        // Given again later: those blocks are read back.
        for (LIST_NODE* n = batch->sentinel.next; n != &batch->sentinel; n = n->next) {
            break_hash_streams(fi, static_cast<RANGE_DATA_BUFFER*>(n->data)->range);
        }
    }
    if (ret == 0) ++fi->writes_in_flight;
    return ret;
}

void on_write_done(FM_FILE*, void* user, LIST* batch, int32_t result) {
    auto* fi = static_cast<FILE_INFO*>(user);
    if (fi->writes_in_flight > 0) --fi->writes_in_flight;
    if (result != 0) {
        // Pieces of the batch may have been hashed: those blocks are read back.
        for (LIST_NODE* n = batch->sentinel.next; n != &batch->sentinel; n = n->next) {
            break_hash_streams(fi, static_cast<RANGE_DATA_BUFFER*>(n->data)->range);
        }
        data_receiver_buffer_list_free_all(batch);
        if (result != FM_ERR_WRITE_CANCELLED) report_check_state(fi, FI_STATE_WRITE_FAILED);
        return;
    }
    RANGE_LIST written;
    range_list_init(&written);
    for (LIST_NODE* n = batch->sentinel.next; n != &batch->sentinel; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        range_list_add(&fi->written_ranges, &node->range, nullptr, nullptr);
        range_list_add(&written, &node->range, nullptr, nullptr);
    }
    data_receiver_buffer_list_free_all(batch);
    save_cfg_after_write(fi);
    if (!fi->closing && size_known(fi) && fi->units_per_block != 0) {
        for (RANGE_LIST_NODE* r = written.head; r != nullptr; r = r->next) {
            const uint32_t first = r->range.index / fi->units_per_block;
            const uint32_t last = (r->range.index + r->range.num - 1) / fi->units_per_block;
            for (uint32_t b = first; b <= last && b < fi->block_count; ++b) {
                const RANGE br = block_units(fi, b);
                if (!bit_get(fi, b) && range_list_contains(&fi->written_ranges, &br)) queue_block(fi, b);
            }
        }
        file_info_check_next_block(fi);
    }
    range_list_clear(&written);
    if (fi->flush_deferred && fi->writes_in_flight == 0) {
        fi->flush_deferred = 0;
        if (fi->fm_file != nullptr && !fi->closing) flush_buffers(fi, kFlushForMemory);
    }
}

void write_pending(FILE_INFO* fi) {
    if (list_size(&fi->pending_writes) == 0 || fi->fm_file == nullptr) return;
    LIST batch;
    list_init(&batch);
    list_cat(&batch, &fi->pending_writes);
    if (write_batch(fi, &batch) != 0) {
        list_cat(&fi->pending_writes, &batch);  // kept for a later try
    }
}

void on_fm_open(FM_FILE* file, void* user, int32_t result) {
    auto* fi = static_cast<FILE_INFO*>(user);
    if (result == 0) {
        if (fi->callbacks.on_open != nullptr) fi->callbacks.on_open(fi->owner, fi, 0);
        file_info_save_cfg(fi);
        if (size_known(fi)) file_manager_set_file_size(file, fi->file_size, fi->block_size);
        if (!fi->kept) {
            if (list_size(&fi->pending_writes) > 0) {
                write_pending(fi);
            } else {
                file_info_check_next_block(fi);
            }
        }
    } else if (result != FM_ERR_OPEN_AFTER_CLOSE) {
        if (fi->callbacks.on_open != nullptr) {
            fi->callbacks.on_open(fi->owner, fi,
                                  result == ERR_PW_DISK_FULL ? FI_STATE_DISK_FULL : FI_STATE_OPEN_FAILED);
        }
    }
}

void on_fm_closed(FM_FILE*, void* user, int32_t result) {
    auto* fi = static_cast<FILE_INFO*>(user);
    fi->closing = 0;
    if (fi->callbacks.on_closed != nullptr) fi->callbacks.on_closed(fi->owner, fi, result);
}

void on_closed_plain(void* arg) {
    auto* fi = static_cast<FILE_INFO*>(arg);
    if (fi->callbacks.on_closed != nullptr) fi->callbacks.on_closed(fi->owner, fi, 0);
}

// ---- state file codec ----

// Moves the cursor over n bytes, handing back where they start.
bool skip_bytes(char** pos, int32_t* left, uint64_t n, const uint8_t** at) {
    if (n > uint64_t(*left)) return false;
    *at = reinterpret_cast<const uint8_t*>(*pos);
    *pos += n;
    *left -= static_cast<int32_t>(n);
    return true;
}

// A text field (u32 length, then the bytes) of at most max bytes into out
// (max + 1 bytes), NUL-terminated.
bool read_text(char** pos, int32_t* left, char* out, uint32_t max) {
    uint32_t n = 0;
    if (buf_read_u32(pos, left, &n) != 0 || n > max) return false;
    if (buf_read_bytes(pos, left, out, static_cast<int32_t>(n)) != 0) return false;
    out[n] = '\0';
    return true;
}

int32_t write_text(char** pos, int32_t* left, const char* text, uint32_t n) {
    int32_t ret = buf_write_u32(pos, left, n);
    if (ret == 0 && n > 0) ret = buf_write_bytes(pos, left, text, static_cast<int32_t>(n));
    return ret;
}

// Bitmap, kind and the block map's bytes: what follows the runs.
bool parse_cfg_tail(char** pos, int32_t* left, FI_CFG_DATA* out) {
    if (buf_read_u32(pos, left, &out->bitmap_present) != 0) return false;
    if (out->bitmap_present == 1 && (buf_read_u32(pos, left, &out->bitmap_length) != 0 ||
                                     !skip_bytes(pos, left, out->bitmap_length, &out->bitmap))) {
        return false;
    }
    if (out->version == 6 && buf_read_u32(pos, left, &out->kind) != 0) return false;
    out->block_map = reinterpret_cast<const uint8_t*>(*pos);
    out->block_map_length = static_cast<uint32_t>(*left);
    return true;
}

// Stored run i: [index, index + num) in the stored unit.
void cfg_run(const FI_CFG_DATA& cfg, uint32_t i, uint32_t* index, uint32_t* num) {
    const uint8_t* p = cfg.runs + uint64_t(i) * 8;
    *index = le_get_u32(p);
    *num = le_get_u32(p + 4);
}

// Stored run [i, i + n) in unit U as whole current units; num 0 when none.
RANGE convert_run(uint32_t i, uint32_t n, uint32_t stored_unit) {
    const uint64_t u = unit();
    const uint64_t sb = uint64_t(i) * stored_unit, eb = (uint64_t(i) + n) * stored_unit;
    const uint64_t index = (sb + u - 1) / u, end = eb / u;
    if (end <= index || index > 0xFFFFFFFFu) return RANGE{0, 0};
    const uint64_t e = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : end;
    return RANGE{static_cast<uint32_t>(index), static_cast<uint32_t>(e - index)};
}

// A size whose units a range cannot count (past 32 bits) belongs to no file
// this engine can download; its block count would be past 32 bits as well.
bool size_in_bounds(uint64_t size) { return units_of(size) <= 0xFFFFFFFFu; }

// What a full load needs beyond the parse: version 5 or 6 read to its end, a
// plain file name, a known kind, and with a size a block size of whole units.
bool cfg_usable(const FI_CFG_DATA& cfg) {
    if ((cfg.version != 5 && cfg.version != 6) || !cfg.tail_read) return false;
    // The stored name becomes a path component: only a plain file name is taken.
    if (!valid_name(cfg.file_name, std::strlen(cfg.file_name))) return false;
    if (cfg.kind != 0 && cfg.kind != 1 && cfg.kind != 3) return false;
    if (cfg.file_size == 0) return true;
    if (!size_in_bounds(cfg.file_size) || cfg.block_size == 0 || cfg.block_size % unit() != 0) return false;
    // A block map's slot table must be there in full before a table of that
    // many slots is made for it.
    const uint64_t slots = (cfg.file_size + cfg.block_size - 1) / cfg.block_size;
    return cfg.kind == 0 || cfg.block_map_length >= 16 + 8 * slots;
}

enum class CfgRead { Missing, Read, Unreadable };

// Reads the whole state file, never through a symbolic link.
CfgRead read_cfg_file(const char* path, std::vector<uint8_t>* data) {
    int32_t fd = 0;
    if (pw_open(path, 2 | PW_OPEN_NOFOLLOW, &fd) != 0 || fd <= 0) return CfgRead::Missing;
    const bool ok = pw_read_whole(fd, kMaxCfgBytes, data) == 0;
    pw_close(fd);
    return ok ? CfgRead::Read : CfgRead::Unreadable;
}

// Bytes of the state file of the record.
uint64_t cfg_length(const FILE_INFO* fi, size_t name_len, bool bitmap) {
    uint64_t n = 4 + 4 + 8 + 1 + 4 + name_len + 4 + std::strlen(fi->origin_url) + 4 + std::strlen(fi->ref_url);
    n += 4 + 4 + 4 + (fi->cid_known ? 20 : 0);
    n += 4 + 8 * uint64_t(range_list_size(&fi->written_ranges));
    n += 4 + (bitmap ? 4 + (fi->block_count + 7) / 8 : 0);
    if (fi->kind != 0) n += 4 + file_manager_block_map_size(fi->fm_file);
    return n;
}

// The tweak of a stored URL's password: a hash of what comes before it
// (scheme, user and separator are stored as they are).
uint32_t url_tweak(const char* url, uint32_t n) {
    uint32_t begin = 0, end = 0;
    if (!url_secret_find_password(url, n, &begin, &end)) return 0;
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i + 1 < begin; ++i) h = (h ^ static_cast<uint8_t>(url[i])) * 16777619u;
    return h;
}

// A URL as the state file stores it: its password obscured with the key of
// the task store (in the clear only when the engine names no key file).
void stored_url(const char* url, uint32_t n, char* out) {
    if (url_secret_obscure(url, n, url_tweak(url, n), out) != 0) std::memcpy(out, url, n);
}

// A URL read from a state file, its password given back (in place).
void read_stored_url(char* url) {
    const auto n = static_cast<uint32_t>(std::strlen(url));
    (void)url_secret_reveal(url, n, url_tweak(url, n));
}

// The fields of the table in order, then (kind not 0) the block map.
int32_t write_cfg_fields(FILE_INFO* fi, size_t name_len, bool bitmap, char** pos, int32_t* left) {
    const auto ol = static_cast<uint32_t>(std::strlen(fi->origin_url));
    const auto rl = static_cast<uint32_t>(std::strlen(fi->ref_url));
    char origin[FI_MAX_URL + 1];
    char ref[FI_MAX_URL + 1];
    stored_url(fi->origin_url, ol, origin);
    stored_url(fi->ref_url, rl, ref);
    int32_t ret = buf_write_u32(pos, left, fi->kind != 0 ? 6 : 5);
    if (ret == 0) ret = buf_write_u32(pos, left, unit());
    if (ret == 0) ret = buf_write_u64(pos, left, fi->file_size);
    if (ret == 0) ret = buf_write_u8(pos, left, static_cast<uint8_t>(fi->vx_suffix != 0));
    if (ret == 0) ret = write_text(pos, left, fi->file_name, static_cast<uint32_t>(name_len));
    if (ret == 0) ret = write_text(pos, left, origin, ol);
    if (ret == 0) ret = write_text(pos, left, ref, rl);
    if (ret == 0) ret = buf_write_u32(pos, left, fi->block_size);
    if (ret == 0) ret = buf_write_u32(pos, left, 20);
    if (ret == 0) ret = buf_write_u32(pos, left, fi->cid_known);
    if (ret == 0 && fi->cid_known) ret = buf_write_bytes(pos, left, fi->cid, 20);
    if (ret == 0) ret = buf_write_u32(pos, left, range_list_size(&fi->written_ranges));
    for (RANGE_LIST_NODE* n = fi->written_ranges.head; ret == 0 && n != nullptr; n = n->next) {
        ret = buf_write_u32(pos, left, n->range.index);
        if (ret == 0) ret = buf_write_u32(pos, left, n->range.num);
    }
    if (ret == 0) ret = buf_write_u32(pos, left, bitmap ? 1 : 0);
    if (ret == 0 && bitmap) {
        const uint32_t len = (fi->block_count + 7) / 8;
        ret = buf_write_u32(pos, left, len);
        if (ret == 0 && len > 0) ret = buf_write_bytes(pos, left, fi->check_bits, static_cast<int32_t>(len));
    }
    if (ret == 0 && fi->kind != 0) ret = buf_write_u32(pos, left, fi->kind);
    if (ret == 0 && fi->kind != 0) ret = file_manager_save_block_map(fi->fm_file, pos, left);
    return ret;
}

// The whole state file in memory.
int32_t serialise_cfg(FILE_INFO* fi, std::vector<uint8_t>* out) {
    const size_t name_len = std::strlen(fi->file_name);
    if (name_len > FI_MAX_CFG_NAME) return FI_ERR_TOO_LONG;
    // The bitmap goes in with hashes from the hub, without checking, or when one was read.
    const bool bitmap = fi->bcid_from_hub == 1 || fi->check_enabled == 0 || fi->bitmap_read == 1;
    const uint64_t length = cfg_length(fi, name_len, bitmap);
    if (length > kMaxCfgBytes) return FI_ERR_TOO_LONG;
    try {
        out->resize(length);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    char* pos = reinterpret_cast<char*>(out->data());
    int32_t left = static_cast<int32_t>(length);
    const int32_t ret = write_cfg_fields(fi, name_len, bitmap, &pos, &left);
    return ret != 0 ? ret : (left == 0 ? 0 : FM_ERR_SHORT_IO);
}

// Puts the bytes in the state file's place in one crash-safe replace
// (pw_replace_file: written and flushed as "<path>.tmp" without following a
// link, renamed over the state file, the folder flushed), so that a reader,
// or a reload after a crash, finds the previous state or this one whole,
// never a mix. The new file's handle then stays open in cfg_fd.
int32_t replace_cfg_file(FILE_INFO* fi, const char* path, const std::vector<uint8_t>& data) {
    const int32_t ret = pw_replace_file_bytes(path, data.data(), static_cast<uint32_t>(data.size()));
    if (ret != 0) return ret;
    if (fi->cfg_fd > 0) pw_close(fi->cfg_fd);
    fi->cfg_fd = 0;
    int32_t fd = 0;
    if (pw_open(path, PW_OPEN_NOFOLLOW, &fd) == 0) fi->cfg_fd = fd;
    return 0;
}

void close_cfg(FILE_INFO* fi) {
    if (fi->cfg_fd > 0) pw_close(fi->cfg_fd);
    fi->cfg_fd = 0;
}

// A refused state file is deleted; the load gives 0.
int32_t refuse_cfg(const char* path) {
    pw_delete_file(path);
    return 0;
}

// The parsed fields into the record (the size first: it sizes the tables).
int32_t take_cfg_fields(FILE_INFO* fi, const FI_CFG_DATA& cfg) {
    if (cfg.file_size != 0 && file_info_set_file_size(fi, cfg.file_size) != 0) return ERR_OUT_OF_MEMORY;
    fi->vx_suffix = cfg.vx_suffix;
    std::strcpy(fi->file_name, cfg.file_name);
    std::strcpy(fi->origin_url, cfg.origin_url);
    std::strcpy(fi->ref_url, cfg.ref_url);
    read_stored_url(fi->origin_url);
    read_stored_url(fi->ref_url);
    if (cfg.file_size != 0) {
        fi->block_size = cfg.block_size;
        fi->units_per_block = cfg.block_size / unit();
    }
    if (cfg.cid_present == 1) {
        std::memcpy(fi->cid, cfg.cid, 20);
        fi->cid_known = 1;
    }
    // Runs in the current unit, those past the file's end dropped or cut.
    const uint64_t n_units = cfg.file_size != 0 ? units_of(cfg.file_size) : 0;
    range_list_clear(&fi->written_ranges);
    for (uint32_t i = 0; i < cfg.run_count; ++i) {
        uint32_t index = 0, num = 0;
        cfg_run(cfg, i, &index, &num);
        RANGE c = convert_run(index, num, cfg.unit);
        if (cfg.file_size != 0) {
            if (c.index >= n_units) continue;
            if (uint64_t(c.index) + c.num > n_units) c.num = static_cast<uint32_t>(n_units - c.index);
        }
        if (c.num > 0) range_list_add(&fi->written_ranges, &c, nullptr, nullptr);
    }
    fi->bitmap_read = cfg.bitmap_present == 1 ? 1 : 0;
    fi->kind = cfg.kind;
    return 0;
}

// Opens the temporary file and gives the file manager the stored block map;
// a map that does not fit closes the file again.
int32_t open_with_block_map(FILE_INFO* fi, const FI_CFG_DATA& cfg) {
    int32_t ret = file_info_open_file(fi);
    if (ret == 0 && fi->fm_file == nullptr) ret = FI_ERR_OPEN_NOT_STARTED;
    if (ret == 0) ret = file_manager_load_block_map(fi->fm_file, cfg.block_map, cfg.block_map_length);
    if (ret != 0 && fi->fm_file != nullptr) {
        file_manager_close(fi->fm_file, nullptr, nullptr);
        fi->fm_file = nullptr;
    }
    return ret;
}

// Block-mapped files: written units of blocks that the map holds nowhere
// were never kept.
void drop_unmapped_blocks(FILE_INFO* fi) {
    if (fi->kind != FM_KIND_BLOCK_MAPPED || fi->units_per_block == 0) return;
    for (uint32_t b = 0; b < fi->block_count; ++b) {
        if (held_anywhere(fi->fm_file, b)) continue;
        const RANGE br = block_units(fi, b);
        range_list_delete(&fi->written_ranges, &br, nullptr, nullptr);
        note_claims_dropped(fi);
    }
}

// Blocks wholly written whose stored bit is set count as checked (bits past
// the stored bytes are clear).
void take_stored_bits(FILE_INFO* fi, const FI_CFG_DATA& cfg) {
    if (fi->file_size == 0 || !fi->bitmap_read) return;
    for (uint32_t b = 0; b < fi->block_count; ++b) {
        const RANGE br = block_units(fi, b);
        const bool stored = b / 8 < cfg.bitmap_length && (cfg.bitmap[b / 8] >> (b % 8)) & 1;
        if (stored && range_list_contains(&fi->written_ranges, &br)) {
            bit_set(fi, b, true);
            range_list_add(&fi->checked_ranges, &br, nullptr, nullptr);
        }
    }
    fi->bitmap_loaded = 1;
}

// Written bytes at the continuation; a block-mapped file wholly written with
// a full map is kept unless blocks still need moving.
void note_resumed_state(FILE_INFO* fi) {
    fi->pipe_stat[FI_STAT_WRITTEN] = file_info_get_written_size(fi);
    const FM_FILE* f = fi->fm_file;
    if (fi->file_size != 0 && f != nullptr && f->block_map.slots != nullptr &&
        file_info_get_written_size(fi) >= fi->file_size && f->block_map.used_slots == f->block_map.slot_count) {
        fi->kept = file_manager_blocks_need_moving(f) ? 0 : 1;
    }
}

}  // namespace

// ---- module and pool ----

int32_t file_info_module_init(void) {
    g_check_buffer_size = unit() > kCheckBufferMin ? unit() : kCheckBufferMin;
    int32_t n = 128;
    if (settings_get_int("data_receiver.max_flush_unit_num", &n) == 0) g_max_flush_units = n;
    return 0;
}

uint32_t file_info_get_check_buffer_size(void) { return g_check_buffer_size; }

int32_t file_info_pool_create(void) {
    if (g_fi_pool != nullptr) return 0;
    return errcode_pass_up(mpool_create(sizeof(FILE_INFO), 10, 0, &g_fi_pool));
}
int32_t file_info_pool_alloc(FILE_INFO** out) {
    if (out == nullptr || g_fi_pool == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g_fi_pool, &mem);
    *out = static_cast<FILE_INFO*>(mem);
    return ret != 0 ? errcode_pass_up(ret) : (mem == nullptr ? ERR_OUT_OF_MEMORY : 0);
}
int32_t file_info_pool_free(FILE_INFO* fi) {
    if (fi == nullptr || g_fi_pool == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_free(g_fi_pool, fi);
}
int32_t file_info_pool_destroy(void) {
    if (g_fi_pool != nullptr) mpool_destroy(g_fi_pool);
    g_fi_pool = nullptr;
    return 0;
}

// ---- record ----

int32_t file_info_init(FILE_INFO* fi, void* owner) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(static_cast<void*>(fi), 0, sizeof(*fi));
    fi->check_enabled = 1;
    fi->need_check = 1;
    fi->check_block = FI_NO_BLOCK;
    fi->media_state = kMediaUndecided;
    fi->owner = owner;
    range_list_init(&fi->checked_ranges);
    range_list_init(&fi->written_ranges);
    range_list_init(&fi->tolerated_ranges);
    range_list_init(&fi->checkpoint_ranges);
    data_receiver_init(&fi->receiver);
    list_init(&fi->pending_writes);
    list_init(&fi->check_queue);
    speed_meter_init(&fi->speed, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    return 0;
}

int32_t file_info_uninit(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    forget_deferred(fi);
    fi->cfg_stale = 0;
    if (fi->cfg_fd > 0) pw_close(fi->cfg_fd);
    fi->cfg_fd = 0;
    range_list_clear(&fi->checked_ranges);
    range_list_clear(&fi->written_ranges);
    range_list_clear(&fi->tolerated_ranges);
    range_list_clear(&fi->checkpoint_ranges);
    free_hash_streams(fi);
    data_receiver_uninit(&fi->receiver);
    data_receiver_buffer_list_free_all(&fi->pending_writes);
    clear_check_queue(fi);
    alloc_tables(fi, 0);
    free_check_buffer(fi);
    speed_meter_uninit(&fi->speed);
    return 0;
}

int32_t file_info_set_callbacks(FILE_INFO* fi, const FILE_INFO_CALLBACKS* callbacks) {
    if (fi == nullptr || callbacks == nullptr) return ERR_INVALID_ARGUMENT;
    fi->callbacks = *callbacks;
    return 0;
}

int32_t file_info_set_user_name_and_path(FILE_INFO* fi, const char* user_name, const char* path) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if ((user_name != nullptr && std::strlen(user_name) > FI_MAX_PATH) ||
        (path != nullptr && std::strlen(path) > FI_MAX_PATH)) {
        return FI_ERR_TOO_LONG;
    }
    if (user_name != nullptr) std::strcpy(fi->user_file_name, user_name);
    if (path != nullptr) std::strcpy(fi->path, path);
    return 0;
}

int32_t file_info_set_file_name(FILE_INFO* fi, const char* name) {
    if (fi == nullptr || name == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = std::strlen(name);
    if (len > FI_MAX_FILE_NAME) return FI_ERR_TOO_LONG;
    if (!valid_name(name, len)) return ERR_INVALID_ARGUMENT;
    void_checkpoint_write(fi);  // its state file would take the old name
    std::memcpy(fi->file_name, name, len + 1);
    return 0;
}

int32_t file_info_set_urls(FILE_INFO* fi, const char* origin_url, const char* ref_url) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if ((origin_url != nullptr && std::strlen(origin_url) > FI_MAX_URL) ||
        (ref_url != nullptr && std::strlen(ref_url) > FI_MAX_URL)) {
        return FI_ERR_TOO_LONG;
    }
    if (origin_url != nullptr) std::strcpy(fi->origin_url, origin_url);
    if (ref_url != nullptr) std::strcpy(fi->ref_url, ref_url);
    return 0;
}

int32_t file_info_set_vx_suffix_flag(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    fi->vx_suffix = 1;
    return 0;
}

int32_t file_info_remove_vx_suffix(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->vx_suffix == 1) {
        void_checkpoint_write(fi);  // its state file would take the old name
        const size_t len = std::strlen(fi->file_name);
        fi->file_name[len >= 3 ? len - 3 : 0] = '\0';
        fi->vx_suffix = 0;
    }
    return 0;
}

namespace {
int32_t get_text(const char* text, const char** out) {
    if (out == nullptr) return 0;
    *out = text[0] != '\0' ? text : nullptr;
    return text[0] != '\0' ? 1 : 0;
}
}  // namespace

int32_t file_info_get_file_name(FILE_INFO* fi, const char** out) { return fi ? get_text(fi->file_name, out) : 0; }
int32_t file_info_get_user_file_name(FILE_INFO* fi, const char** out) {
    return fi ? get_text(fi->user_file_name, out) : 0;
}
int32_t file_info_get_path(FILE_INFO* fi, const char** out) { return fi ? get_text(fi->path, out) : 0; }
int32_t file_info_get_origin_url(FILE_INFO* fi, const char** out) { return fi ? get_text(fi->origin_url, out) : 0; }
int32_t file_info_get_ref_url(FILE_INFO* fi, const char** out) { return fi ? get_text(fi->ref_url, out) : 0; }
uint64_t file_info_get_file_size(const FILE_INFO* fi) { return fi ? fi->file_size : 0; }
uint32_t file_info_get_block_size(const FILE_INFO* fi) { return fi ? fi->block_size : 0; }
int32_t file_info_is_size_known(const FILE_INFO* fi) { return fi && fi->file_size != 0 ? 1 : 0; }

int32_t file_info_set_cid(FILE_INFO* fi, const uint8_t cid[20]) {
    if (fi == nullptr || cid == nullptr) return ERR_INVALID_ARGUMENT;
    std::memcpy(fi->cid, cid, 20);
    fi->cid_known = 1;
    return 0;
}
int32_t file_info_set_gcid(FILE_INFO* fi, const uint8_t gcid[20]) {
    if (fi == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    std::memcpy(fi->gcid, gcid, 20);
    fi->gcid_known = 1;
    return 0;
}
int32_t file_info_get_cid(const FILE_INFO* fi, uint8_t out[20]) {
    if (fi == nullptr || out == nullptr || !fi->cid_known) return 0;
    std::memcpy(out, fi->cid, 20);
    return 1;
}
int32_t file_info_get_gcid(const FILE_INFO* fi, uint8_t out[20]) {
    if (fi == nullptr || out == nullptr || !fi->gcid_known) return 0;
    std::memcpy(out, fi->gcid, 20);
    return 1;
}
int32_t file_info_is_cid_known(const FILE_INFO* fi) { return fi ? fi->cid_known : 0; }

// ---- size and block table ----

uint32_t file_info_calc_block_size(uint64_t size) {
    if (size == 0) return 262144;
    for (uint32_t bs : {262144u, 524288u, 1048576u, 2097152u}) {
        if (uint64_t(bs) * 512 >= size) return bs;
    }
    return 2097152;
}

int32_t file_info_set_file_size(FILE_INFO* fi, uint64_t size) {
    if (fi == nullptr || !size_in_bounds(size)) return ERR_INVALID_ARGUMENT;
    fi->file_size = size;
    fi->block_size = file_info_calc_block_size(size);
    fi->units_per_block = fi->block_size / unit();
    fi->bcid_from_hub = 0;
    const uint64_t count = size == 0 ? 0 : (size + fi->block_size - 1) / fi->block_size;
    if (alloc_tables(fi, static_cast<uint32_t>(count)) != 0) {
        report_check_state(fi, FI_STATE_NO_TABLE_MEMORY);
        return ERR_OUT_OF_MEMORY;
    }
    if (fi->fm_file != nullptr) {
        file_manager_set_file_size(fi->fm_file, size, fi->block_size);
        if (range_list_size(&fi->written_ranges) > 0 && fi->check_enabled) file_info_check_next_block(fi);
    }
    return 0;
}

int32_t file_info_set_bcid(FILE_INFO* fi, uint64_t size, uint32_t hub_word, const uint8_t* hashes, uint32_t count,
                           uint32_t block_size) {
    if (fi == nullptr || (hashes == nullptr && count > 0) || block_size < unit()) return ERR_INVALID_ARGUMENT;
    // The table comes from a hub: it may not hold more blocks than the file has.
    if (count > (size + block_size - 1) / block_size) return ERR_INVALID_ARGUMENT;
    fi->file_size = size;
    fi->block_size = block_size;
    fi->units_per_block = block_size / unit();
    const uint32_t old_count = fi->block_count;
    if (alloc_tables(fi, count) != 0) return ERR_OUT_OF_MEMORY;
    fi->hub_word = hub_word;
    if (count > 0) std::memcpy(fi->block_hashes, hashes, uint64_t(count) * 20);
    if ((!fi->bcid_from_hub && !fi->bitmap_loaded) || old_count != count) {
        if (fi->check_bits != nullptr) std::memset(fi->check_bits, 0, (count + 7) / 8);
    }
    fi->bcid_from_hub = 1;
    return 0;
}

int32_t file_info_get_bcid_valid(const FILE_INFO* fi) { return fi ? fi->bcid_from_hub : 0; }
uint32_t file_info_get_block_count(const FILE_INFO* fi) { return fi ? fi->block_count : 0; }
const uint8_t* file_info_get_bcid_data(const FILE_INFO* fi) { return fi ? fi->block_hashes : nullptr; }
int32_t file_info_bcid_complete(const FILE_INFO* fi) {
    if (fi == nullptr || fi->block_count == 0) return 0;
    for (uint32_t b = 0; b < fi->block_count; ++b) {
        if (!bit_get(fi, b)) return 0;
    }
    return 1;
}

// ---- content ids ----

int32_t file_info_calc_cid_ranges(uint64_t size, RANGE_LIST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r{};
    if (size <= kCidWhole) {
        range_from_bytes_cover(&r, 0, size, size);
        if (r.num > 0) range_list_add(out, &r, nullptr, nullptr);
        return 0;
    }
    for (uint64_t pos : {uint64_t(0), size / 3, size - kCidSample}) {
        range_from_bytes_cover(&r, pos, kCidSample, size);
        if (r.num > 0) range_list_add(out, &r, nullptr, nullptr);
    }
    return 0;
}

int32_t file_info_calc_cid(FILE_INFO* fi, uint8_t out[20], int32_t* err) {
    int32_t dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = 0;
    if (fi == nullptr || out == nullptr || fi->fm_file == nullptr || !size_known(fi)) {
        *err = FI_ERR_CID_READ;
        return 0;
    }
    const uint64_t size = fi->file_size;
    const uint64_t u = unit();
    SHA1_CTX ctx;
    sha1_init(&ctx);
    auto read_part = [&](uint64_t pos, uint64_t len) -> bool {
        const uint64_t first = pos / u;
        const uint64_t start = first * u;
        uint64_t want = pos + len - start;
        if (start + want > size) want = size - start;
        void* mem = nullptr;
        if (pw_malloc(want, &mem) != 0 || mem == nullptr) {
            *err = FI_ERR_CID_NO_MEMORY;
            return false;
        }
        RANGE_DATA_BUFFER req{RANGE{static_cast<uint32_t>(first), static_cast<uint32_t>(units_of(want))},
                              static_cast<uint32_t>(want), static_cast<uint32_t>(want), static_cast<char*>(mem)};
        const bool ok = file_manager_read_sync(fi->fm_file, &req) == 0;
        if (ok) sha1_update(&ctx, req.buffer + (pos - start), len);
        pw_free(mem);
        if (!ok) *err = FI_ERR_CID_READ;
        return ok;
    };
    if (size <= kCidWhole) {
        if (!read_part(0, size)) return 0;
    } else {
        for (uint64_t pos : {uint64_t(0), size / 3, size - kCidSample}) {
            if (!read_part(pos, kCidSample)) return 0;
        }
    }
    sha1_final(&ctx, out);
    return 1;
}

int32_t file_info_verify_cid(FILE_INFO* fi, int32_t* err) {
    uint8_t cid[20];
    if (fi == nullptr || !fi->cid_known || !file_info_calc_cid(fi, cid, err)) return 0;
    return std::memcmp(cid, fi->cid, 20) == 0 ? 1 : 0;
}

int32_t file_info_calc_gcid(FILE_INFO* fi, uint8_t out[20]) {
    if (fi == nullptr || out == nullptr || !size_known(fi) || fi->block_count == 0 || !file_info_bcid_complete(fi)) {
        return 0;
    }
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, fi->block_hashes, uint64_t(fi->block_count) * 20);
    sha1_final(&ctx, out);
    return 1;
}

int32_t file_info_verify_gcid(FILE_INFO* fi) {
    uint8_t gcid[20];
    if (fi == nullptr || !fi->gcid_known || !file_info_calc_gcid(fi, gcid)) return 0;
    return std::memcmp(gcid, fi->gcid, 20) == 0 ? 1 : 0;
}

// ---- storing data ----

int32_t file_info_put_data(FILE_INFO* fi, const RANGE* range, char** buf, uint32_t len, uint32_t buffer_len) {
    if (fi == nullptr || range == nullptr || buf == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = *range;
    if (r.index == 0xFFFFFFFFu) return FI_ERR_OUTSIDE_FILE;
    if (size_known(fi)) {
        const uint64_t start = uint64_t(r.index) * unit();
        if (start >= fi->file_size) return FI_ERR_OUTSIDE_FILE;
        if (start + len >= fi->file_size) {
            len = static_cast<uint32_t>(fi->file_size - start);
            r.num = static_cast<uint32_t>(units_of(len));
        } else {
            len = len / unit() * unit();
            r.num = len / unit();
        }
        if (len == 0 || start + len > fi->file_size) return FI_ERR_OUTSIDE_FILE;
    }
    if (len == 0 || r.num == 0) return FI_ERR_OUTSIDE_FILE;
    if (range_list_contains(&fi->receiver.received, &r)) return FI_ERR_ALREADY_RECEIVED;
    return file_info_store_data(fi, &r, buf, len, buffer_len);
}

// Judges block b from the buffers when all of it waits in memory (or, for a
// play-only record, is received); nothing otherwise.
static void check_block_in_memory(FILE_INFO* fi, uint32_t b) {
    if (b >= fi->block_count || bit_get(fi, b)) return;
    const RANGE br = block_units(fi, b);
    const bool waiting = range_list_contains(&fi->receiver.waiting, &br) != 0;
    // A play-only block may be whole although part of it has been handed on.
    const bool handed_on = !waiting && fi->no_disk && range_list_contains(&fi->receiver.received, &br);
    if (!(waiting || handed_on) || range_list_contains(&fi->tolerated_ranges, &br)) return;
    if (!fi->need_check) {
        bit_set(fi, b, true);
        range_list_add(&fi->checked_ranges, &br, nullptr, nullptr);
        return;
    }
    // Without the hub's hashes there is nothing to refuse before the write,
    // and while no player waits for checked data (the owner's hash_on_write)
    // a plain file's block waiting whole in memory is hashed by the file
    // thread as it is written (the receiver's buffers are kept sorted and one
    // file's writes run in order, so its stream comes whole) and its hash
    // taken once written. The engine thread, which moves every received
    // byte, spends no time on SHA-1 for it.
    if (waiting && fi->hash_on_write && !fi->bcid_from_hub && fi->kind == FM_KIND_PLAIN && !fi->no_disk) return;
    uint8_t digest[20];
    const bool hashed = waiting ? hash_block_from_memory(fi, b, digest) : hash_block_with_owner_data(fi, b, digest);
    if (!hashed) return;
    if (fi->hash_streams == nullptr && !fi->no_disk) fi->hash_streams = new (std::nothrow) FI_HASH_STREAMS;
    if (fi->hash_streams != nullptr) {
        // Judged here: the file thread need not hash it again on its way to the disk.
        std::lock_guard<std::mutex> lock(fi->hash_streams->mutex);
        fi->hash_streams->blocks[b].broken = true;
    }
    judge_block(fi, b, digest, true);
}

int32_t file_info_store_data(FILE_INFO* fi, const RANGE* range, char** buf, uint32_t len, uint32_t buffer_len) {
    if (fi == nullptr || range == nullptr || buf == nullptr) return ERR_INVALID_ARGUMENT;
    int32_t ret = data_receiver_add(&fi->receiver, range, *buf, len, buffer_len);
    if (ret != 0) return ret;
    *buf = nullptr;
    speed_meter_add(&fi->speed, len);
    if (!fi->no_disk && fi->fm_file == nullptr) file_info_open_file(fi);
    if (size_known(fi) && fi->units_per_block != 0 && range->num != 0) {
        // The block of the range's first unit, and the next one when the
        // range reaches into it (it may be the range that completes it):
        // a block checked from memory is not read back once written.
        const uint32_t first = range->index / fi->units_per_block;
        const uint32_t last = static_cast<uint32_t>((uint64_t(range->index) + range->num - 1) / fi->units_per_block);
        for (uint32_t b = first; b <= last; ++b) check_block_in_memory(fi, b);
    }
    if (!fi->no_disk) file_info_flush(fi, 0);
    return 0;
}

int32_t file_info_flush(FILE_INFO* fi, int32_t force) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    return flush_buffers(fi, force ? kFlushAll : kFlushPolicy);
}

namespace {

int32_t flush_buffers(FILE_INFO* fi, FlushMode mode) {
    const bool force = mode == kFlushAll;
    const uint32_t threshold = mode == kFlushForMemory ? 1 : static_cast<uint32_t>(g_max_flush_units);
    if (fi->no_disk) return 0;
    LIST aside;
    list_init(&aside);
    list_cat(&aside, &fi->pending_writes);
    LIST taken;
    list_init(&taken);
    const uint64_t received_bytes = uint64_t(range_list_total(&fi->receiver.received)) * unit();
    if (force || !size_known(fi) || received_bytes >= fi->file_size) {
        data_receiver_take_all(&fi->receiver, &taken);
    } else {
        const uint32_t w = range_list_total(&fi->receiver.waiting);
        if (w >= threshold && fi->units_per_block != 0) {
            LIST_NODE* n = fi->receiver.buffers.sentinel.next;
            while (n != &fi->receiver.buffers.sentinel) {
                LIST_NODE* next = n->next;
                auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
                const RANGE br = block_units(fi, node->range.index / fi->units_per_block);
                if (range_list_contains(&fi->receiver.received, &br)) {
                    list_erase(&fi->receiver.buffers, n);
                    list_push(&taken, node);
                    range_list_delete(&fi->receiver.waiting, &node->range, nullptr, nullptr);
                }
                n = next;
            }
            const uint32_t remaining = range_list_total(&fi->receiver.waiting);
            if (uint64_t(remaining) * 2 > w) data_receiver_take_all(&fi->receiver, &taken);
        }
    }
    data_receiver_buffer_list_merge(&taken, &aside);
    if (list_size(&taken) == 0) return 0;
    if (fi->fm_file != nullptr && file_manager_is_open(fi->fm_file)) {
        int32_t ret = write_batch(fi, &taken);
        if (ret != 0) list_cat(&fi->pending_writes, &taken);
        return ret;
    }
    list_cat(&fi->pending_writes, &taken);
    file_info_open_file(fi);
    return 0;
}

}  // namespace

int32_t file_info_flush_for_memory(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->writes_in_flight > 0 && fi->fm_file != nullptr && !fi->closing &&
        range_list_total(&fi->receiver.waiting) < kMemoryFlushUnits) {
        fi->flush_deferred = 1;
        return 0;
    }
    fi->flush_deferred = 0;
    return flush_buffers(fi, kFlushForMemory);
}

// ---- checking ----

int32_t file_info_check_next_block(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t b = FI_NO_BLOCK;
    for (;;) {
        if (fi->no_disk || !fi->need_check || fi->fm_file == nullptr || !file_manager_is_open(fi->fm_file)) return 0;
        // One read-back at a time; the check buffer exists exactly while one is in flight.
        if (fi->check_block != FI_NO_BLOCK || fi->check_buffer != nullptr) return 0;
        if (list_size(&fi->check_queue) == 0) {
            if (file_info_queue_unchecked_blocks(fi) == 1 && list_size(&fi->check_queue) > 0) continue;
            return 0;
        }
        void* data = nullptr;
        list_pop(&fi->check_queue, &data);
        b = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
        if (b >= fi->block_count) return FI_ERR_BLOCK_INDEX;
        uint8_t streamed[20];
        if (!take_streamed_digest(fi, b, streamed)) break;
        // Hashed on its way to the disk: judged without reading it back.
        judge_block(fi, b, streamed, false);
    }
    RANGE_DATA_BUFFER* node = nullptr;
    void* mem = nullptr;
    if (data_receiver_alloc_buffer_node(&node) != 0 || pw_malloc(g_check_buffer_size, &mem) != 0 || mem == nullptr) {
        if (node != nullptr) data_receiver_free_buffer_node(node);
        queue_block(fi, b);
        report_check_state(fi, FI_STATE_NO_CHECK_BUFFER);
        return ERR_OUT_OF_MEMORY;
    }
    node->buffer = static_cast<char*>(mem);
    node->buffer_length = g_check_buffer_size;
    node->range = RANGE{b * fi->units_per_block, 0};
    fi->check_buffer = node;
    fi->check_left = block_bytes(fi, b);
    fi->check_block = b;
    sha1_init(&fi->check_hash);
    int32_t ret = issue_check_read(fi);
    if (ret != 0) {
        free_check_buffer(fi);
        fi->check_block = FI_NO_BLOCK;
    }
    return ret;
}

int32_t file_info_queue_unchecked_blocks(FILE_INFO* fi) {
    if (fi == nullptr || fi->no_disk) return 0;
    uint32_t queued = 0;
    for (uint32_t b = 0; b < fi->block_count; ++b) {
        const RANGE br = block_units(fi, b);
        if (bit_get(fi, b) || !range_list_contains(&fi->written_ranges, &br)) continue;
        if (fi->kind != 0 && !in_own_slot(fi, b)) continue;
        queued += queue_block(fi, b);
    }
    if (fi->need_check && queued > 0) return 1;
    if (size_known(fi)) {
        const uint64_t u = unit();
        if (uint64_t(range_list_total(&fi->checked_ranges)) * u >= fi->file_size &&
            uint64_t(range_list_total(&fi->receiver.received)) * u >= fi->file_size &&
            uint64_t(range_list_total(&fi->written_ranges)) * u >= fi->file_size) {
            report_check_state(fi, 0);
        }
    }
    return 0;
}

int32_t file_info_recheck_all_blocks(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->rechecked) return 0;
    fi->rechecked = 1;
    if (fi->check_bits != nullptr) std::memset(fi->check_bits, 0, (fi->block_count + 7) / 8);
    clear_check_queue(fi);
    drop_hash_streams(fi);  // every block is read back from the disk
    file_info_check_next_block(fi);
    return 0;
}

int32_t file_info_invalidate_range(FILE_INFO* fi, const RANGE* range) {
    if (fi == nullptr || range == nullptr || range->num == 0) return ERR_INVALID_ARGUMENT;
    range_list_delete(&fi->checked_ranges, range, nullptr, nullptr);
    range_list_delete(&fi->written_ranges, range, nullptr, nullptr);
    note_claims_dropped(fi);
    data_receiver_drop_range(&fi->receiver, range);
    data_receiver_unreceive(&fi->receiver, range);
    range_list_delete(&fi->receiver.waiting, range, nullptr, nullptr);
    if (fi->units_per_block != 0) {
        const uint32_t first = range->index / fi->units_per_block;
        const uint32_t last = static_cast<uint32_t>((uint64_t(range->index) + range->num - 1) / fi->units_per_block);
        for (uint32_t b = first; b <= last && b < fi->block_count; ++b) {
            bit_set(fi, b, false);
            if (fi->check_block == b) fi->check_block = FI_NO_BLOCK;  // its completion is ignored
        }
    }
    break_hash_streams(fi, *range);
    clear_check_queue(fi);
    return 0;
}

int32_t file_info_add_checked_range(FILE_INFO* fi, const RANGE* range) {
    if (fi == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST_NODE* run = nullptr;
    int32_t ret = range_list_add(&fi->checked_ranges, range, nullptr, &run);
    if (ret != 0 || fi->units_per_block == 0) return ret;
    for (RANGE_LIST_NODE* n = fi->checked_ranges.head; n != nullptr; n = n->next) {
        if (!range_overlaps(&n->range, range)) continue;
        const uint64_t start = n->range.index, end = start + n->range.num;
        const uint64_t first = (start + fi->units_per_block - 1) / fi->units_per_block;
        for (uint64_t b = first; b < fi->block_count; ++b) {
            const RANGE br = block_units(fi, static_cast<uint32_t>(b));
            if (br.index + uint64_t(br.num) > end) break;
            bit_set(fi, static_cast<uint32_t>(b), true);
            fi->marked_last = b;
            if (b == first) fi->marked_first = b;
        }
    }
    return ret;
}

int32_t file_info_tolerate_bad_range(FILE_INFO* fi, const RANGE* range) {
    if (fi == nullptr || range == nullptr) return 0;
    if (fi->media_state == kMediaUndecided) {
        size_t len = std::strlen(fi->file_name);
        if (len >= 3 && std::strcmp(fi->file_name + len - 3, ".vx") == 0) len -= 3;
        std::string_view name(fi->file_name, len);
        const size_t dot = name.rfind('.');
        bool media = false;
        if (dot != std::string_view::npos) {
            const std::string_view ext = name.substr(dot);
            for (const char* m : kMediaSuffixes) {
                if (ext.size() == std::strlen(m) && strncasecmp(ext.data(), m, ext.size()) == 0) media = true;
            }
        }
        fi->media_state = media ? kMediaFile : kOtherFile;
    }
    if (fi->media_state != kMediaFile) return 0;
    range_list_add(&fi->tolerated_ranges, range, nullptr, nullptr);
    return range_list_total(&fi->tolerated_ranges) <= 3 * fi->units_per_block ? 1 : 0;
}

int32_t file_info_range_is_received(FILE_INFO* fi, const RANGE* range) {
    return fi ? range_list_contains(&fi->receiver.received, range) : 0;
}
int32_t file_info_range_is_written(FILE_INFO* fi, const RANGE* range) {
    return fi ? range_list_contains(&fi->written_ranges, range) : 0;
}
int32_t file_info_range_is_checked(FILE_INFO* fi, const RANGE* range) {
    return fi ? range_list_contains(&fi->checked_ranges, range) : 0;
}
int32_t file_info_range_is_flushing(FILE_INFO* fi, const RANGE* range) {
    return fi ? range_list_contains(&fi->receiver.waiting, range) : 0;
}
RANGE_LIST* file_info_get_received_ranges(FILE_INFO* fi) { return fi ? &fi->receiver.received : nullptr; }
RANGE_LIST* file_info_get_checked_ranges(FILE_INFO* fi) { return fi ? &fi->checked_ranges : nullptr; }

namespace {
uint64_t capped_bytes(const FILE_INFO* fi, const RANGE_LIST* list) {
    const uint64_t bytes = uint64_t(range_list_total(list)) * unit();
    return size_known(fi) && bytes > fi->file_size ? fi->file_size : bytes;
}
}  // namespace

uint64_t file_info_get_received_size(FILE_INFO* fi) { return fi ? capped_bytes(fi, &fi->receiver.received) : 0; }
uint64_t file_info_get_written_size(FILE_INFO* fi) { return fi ? capped_bytes(fi, &fi->written_ranges) : 0; }

uint32_t file_info_get_progress(FILE_INFO* fi) {
    if (fi == nullptr || !size_known(fi)) return 0;
    const uint64_t u = unit(), size = fi->file_size;
    const uint64_t w = uint64_t(range_list_total(&fi->written_ranges)) * u;
    if (uint64_t(range_list_total(&fi->checked_ranges)) * u >= size &&
        uint64_t(range_list_total(&fi->receiver.received)) * u >= size && w >= size) {
        return 100;
    }
    const uint64_t p = w * 100 / size;
    return p > 100 ? 99 : static_cast<uint32_t>(p);
}

int32_t file_info_read_data(FILE_INFO* fi, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user_data) {
    if (fi == nullptr || fi->no_disk || request == nullptr || user_data == nullptr || fi->fm_file == nullptr ||
        !range_list_contains(&fi->written_ranges, &request->range)) {
        return ERR_GENERIC;
    }
    return file_manager_read(fi->fm_file, request, callback, user_data);
}

int32_t file_info_read_cached(FILE_INFO* fi, uint32_t index, uint32_t num, LIST* out) {
    if (fi == nullptr || out == nullptr) return ERR_GENERIC;
    const RANGE r{index, num};
    if (!range_list_overlaps(&fi->receiver.waiting, &r)) return ERR_GENERIC;
    const uint32_t before = list_size(out);
    data_receiver_collect(&fi->receiver.buffers, &r, out);
    return list_size(out) > before ? 0 : -1;
}

int32_t file_info_read_for_upload(FILE_INFO* fi, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                  void* user_data) {
    if (fi == nullptr || request == nullptr || request->buffer == nullptr || callback == nullptr ||
        fi->fm_file == nullptr || !range_list_contains(&fi->receiver.received, &request->range)) {
        return ERR_GENERIC;
    }
    if (range_list_contains(&fi->receiver.waiting, &request->range)) {
        for (LIST_NODE* n = fi->receiver.buffers.sentinel.next; n != &fi->receiver.buffers.sentinel; n = n->next) {
            auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
            if (node->buffer == nullptr || node->range.index > request->range.index ||
                uint64_t(node->range.index) + node->range.num <= request->range.index) {
                continue;
            }
            const uint64_t offset = uint64_t(request->range.index - node->range.index) * unit();
            if (offset >= node->data_length) break;
            const uint64_t n_bytes = std::min<uint64_t>(request->data_length, node->data_length - offset);
            std::memcpy(request->buffer, node->buffer + offset, n_bytes);
            return 0;
        }
    }
    if (!range_list_contains(&fi->written_ranges, &request->range)) return FI_ERR_UPLOAD_NOT_WRITTEN;
    const int32_t ret = file_manager_read(fi->fm_file, request, callback, user_data);
    return ret == 0 ? FI_UPLOAD_READ_STARTED : ret;
}

// ---- state file ----

int32_t file_info_parse_cfg(const uint8_t* data, uint32_t length, FI_CFG_DATA* out) {
    if (out == nullptr || (data == nullptr && length > 0) || length > 0x7FFFFFFFu) return 0;
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    char* pos = const_cast<char*>(reinterpret_cast<const char*>(data));
    int32_t left = static_cast<int32_t>(length);
    if (buf_read_u32(&pos, &left, &out->version) != 0 || out->version < 3 || out->version > 6) return 0;
    out->unit = kStoredUnitOld;
    if (out->version >= 5 && (buf_read_u32(&pos, &left, &out->unit) != 0 || out->unit == 0)) return 0;
    uint8_t vx = 0;
    uint32_t cid_length = 0;
    if (buf_read_u64(&pos, &left, &out->file_size) != 0 || buf_read_u8(&pos, &left, &vx) != 0 ||
        !read_text(&pos, &left, out->file_name, FI_MAX_CFG_NAME) ||
        !read_text(&pos, &left, out->origin_url, FI_MAX_URL) || !read_text(&pos, &left, out->ref_url, FI_MAX_URL) ||
        buf_read_u32(&pos, &left, &out->block_size) != 0 || buf_read_u32(&pos, &left, &cid_length) != 0 ||
        cid_length != 20 || buf_read_u32(&pos, &left, &out->cid_present) != 0) {
        return 0;
    }
    out->vx_suffix = vx != 0 ? 1 : 0;
    if (out->cid_present == 1 && buf_read_bytes(&pos, &left, out->cid, 20) != 0) return 0;
    if (buf_read_u32(&pos, &left, &out->run_count) != 0 ||
        !skip_bytes(&pos, &left, uint64_t(out->run_count) * 8, &out->runs)) {
        return 0;
    }
    out->tail_read = parse_cfg_tail(&pos, &left, out) ? 1 : 0;
    if (!out->tail_read) {
        // What was read of a tail cut short means nothing.
        out->bitmap_present = out->bitmap_length = out->kind = out->block_map_length = 0;
        out->bitmap = out->block_map = nullptr;
    }
    return 1;
}

int32_t file_info_save_cfg(FILE_INFO* fi) {
    if (fi == nullptr) return 0;
    forget_deferred(fi);
    fi->cfg_stale = 0;
    fi->cfg_saved_ms = pw_now_ms();
    // A block-mapped record cannot be described without its map: the last
    // complete state file stays as it is.
    if (fi->kind != 0 && fi->fm_file == nullptr) return 0;
    // Everything written so far is listed: it is made durable first. When
    // that fails the last state file stays, listing less than the disk holds.
    if (fi->fm_file != nullptr && file_manager_is_open(fi->fm_file) && fi->fm_file->fd >= 0 &&
        pw_file_sync(fi->fm_file->fd) != 0) {
        fi->cfg_stale = 1;
        return 0;
    }
    return save_cfg_now(fi);
}

namespace {

// Writes the state file from the record as it stands.
int32_t save_cfg_now(FILE_INFO* fi) {
    char path[FI_MAX_FULL_PATH + 1];
    if (build_path(fi, ".cfg", path) != 0) return 0;
    std::vector<uint8_t> data;
    if (serialise_cfg(fi, &data) != 0) {
        close_cfg(fi);
        pw_delete_file(path);
        return 0;
    }
    if (replace_cfg_file(fi, path, data) != 0) {
        // The last state file stays whole (a full disk keeps what it
        // listed) unless it lists units found bad or dropped since.
        if (fi->cfg_claims_dropped) {
            close_cfg(fi);
            pw_delete_file(path);
        }
        fi->cfg_stale = 1;
        return 0;
    }
    fi->cfg_claims_dropped = 0;
    return 1;
}

}  // namespace

int32_t file_info_load_cfg(FILE_INFO* fi, const char* cfg_path) {
    if (fi == nullptr || cfg_path == nullptr) return 0;
    std::vector<uint8_t> data;
    const CfgRead read = read_cfg_file(cfg_path, &data);
    if (read == CfgRead::Missing) return 0;
    FI_CFG_DATA cfg;
    if (read != CfgRead::Read || !file_info_parse_cfg(data.data(), static_cast<uint32_t>(data.size()), &cfg) ||
        !cfg_usable(cfg) || take_cfg_fields(fi, cfg) != 0 || open_with_block_map(fi, cfg) != 0) {
        return refuse_cfg(cfg_path);
    }
    drop_unmapped_blocks(fi);
    range_list_clear(&fi->receiver.received);
    range_list_add_list(&fi->receiver.received, &fi->written_ranges);
    take_stored_bits(fi, cfg);
    note_resumed_state(fi);
    return 1;
}

uint64_t file_info_read_cfg_size(const char* cfg_path) {
    if (cfg_path == nullptr) return 0;
    std::vector<uint8_t> data;
    FI_CFG_DATA cfg;
    if (read_cfg_file(cfg_path, &data) != CfgRead::Read ||
        !file_info_parse_cfg(data.data(), static_cast<uint32_t>(data.size()), &cfg)) {
        return 0;
    }
    // Each run is cut at the file's unit count, counted in the stored unit.
    const uint64_t size = cfg.file_size;
    const uint64_t n_stored = size != 0 ? (units_of(size) * unit() + cfg.unit - 1) / cfg.unit : 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < cfg.run_count; ++i) {
        uint32_t index = 0, num = 0;
        cfg_run(cfg, i, &index, &num);
        uint64_t cut = num;
        if (size != 0) cut = index >= n_stored ? 0 : std::min<uint64_t>(num, n_stored - index);
        sum += cut;
    }
    const uint64_t bytes = sum * cfg.unit;
    return size != 0 && bytes > size ? size : bytes;
}

// ---- open, close, finish ----

int32_t file_info_open_file(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->no_disk || fi->fm_file != nullptr) return 0;
    if (fi->path[0] == '\0') return FI_ERR_NO_PATH;
    if (fi->file_name[0] == '\0') return FI_ERR_NO_FILE_NAME;
    char check[FI_MAX_FULL_PATH + 1];
    if (build_path(fi, "", check) != 0) return FI_ERR_TOO_LONG;
    FM_FILE* file = nullptr;
    if (file_manager_open(fi->file_name, fi->path, fi->file_size, fi, on_fm_open, &file, fi->kind) != 0 ||
        file == nullptr) {
        return FI_ERR_OPEN_NOT_STARTED;
    }
    fi->fm_file = file;
    if (size_known(fi) && fi->block_size != 0) file_manager_set_file_size(file, fi->file_size, fi->block_size);
    return 0;
}

int32_t file_info_close_file(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->fm_file == nullptr) {
        return asyn_post_function(on_closed_plain, fi);
    }
    if (fi->file_size < kSmallFileClose) file_info_flush(fi, 1);
    file_info_save_cfg(fi);
    fi->closing = 1;
    // A check buffer only exists while its read is in flight: the close cancels
    // that read and its completion frees the buffer.
    clear_check_queue(fi);
    FM_FILE* file = fi->fm_file;
    fi->fm_file = nullptr;
    int32_t ret = file_manager_close(file, on_fm_closed, fi);
    if (ret != 0) fi->closing = 0;
    return ret;
}

int32_t file_info_finish_file(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    // The record describes a finished file from here on: no deferred save.
    forget_deferred(fi);
    fi->cfg_stale = 0;
    char source[FI_MAX_FULL_PATH + 1];
    int32_t ret = build_path(fi, "", source);
    if (ret != 0) return ret;
    const size_t len = std::strlen(source);
    const size_t name_len = std::strlen(fi->file_name);
    if (name_len <= 3 || std::strcmp(fi->file_name + name_len - 3, ".vx") != 0) return ERR_INVALID_ARGUMENT;
    if (!pw_file_exists(source)) return FI_ERR_NO_SOURCE_FILE;
    char target[FI_MAX_FULL_PATH + 1];
    std::memcpy(target, source, len - 3);
    target[len - 3] = '\0';
    if (pw_file_exists(target)) {
        // A file of that name that this download did not make stays untouched:
        // finish under the first free name "base(n).ext".
        const std::string_view final_name(fi->file_name, name_len - 3);
        const size_t dot = final_name.rfind('.');
        const std::string_view base =
            dot == std::string_view::npos || dot == 0 ? final_name : final_name.substr(0, dot);
        const std::string_view ext = base.size() == final_name.size() ? std::string_view() : final_name.substr(dot);
        bool found = false;
        for (int i = 1; i < 1000 && !found; ++i) {
            char name[FI_TEXT_SIZE + 16];
            const int n = std::snprintf(name, sizeof(name), "%.*s(%d)%.*s.vx", int(base.size()), base.data(), i,
                                        int(ext.size()), ext.data());
            if (n <= 0 || size_t(n) > FI_MAX_FILE_NAME) return FI_ERR_TOO_LONG;
            const size_t plen = std::strlen(fi->path);
            if (plen + size_t(n) + 4 > FI_MAX_FULL_PATH) return FI_ERR_TOO_LONG;
            std::memcpy(target, fi->path, plen);
            std::memcpy(target + plen, name, size_t(n) - 3);
            target[plen + size_t(n) - 3] = '\0';
            if (pw_file_exists(target)) continue;
            // The state file follows the new name so that its later deletion finds it.
            char old_cfg[FI_MAX_FULL_PATH + 1];
            const bool have_cfg = build_path(fi, ".cfg", old_cfg) == 0 && pw_file_exists(old_cfg);
            if (fi->cfg_fd > 0) {
                pw_close(fi->cfg_fd);
                fi->cfg_fd = 0;
            }
            std::memcpy(fi->file_name, name, size_t(n) + 1);
            char new_cfg[FI_MAX_FULL_PATH + 1];
            if (have_cfg && build_path(fi, ".cfg", new_cfg) == 0 && !pw_file_exists(new_cfg)) {
                pw_rename(old_cfg, new_cfg);
            }
            found = true;
        }
        if (!found) return FI_ERR_TOO_LONG;
    }
    ret = pw_rename(source, target);
    if (ret != 0) return ret;
    if (fi->kind == FM_KIND_BLOCK_MAPPED) {
        // The spare place behind the last slot goes; the cut never follows a link.
        int32_t fd = 0;
        uint64_t on_disk = 0;
        if (pw_open(target, PW_OPEN_NOFOLLOW, &fd) == 0) {
            if (pw_file_size(fd, &on_disk) == 0 && on_disk > fi->file_size) pw_ftruncate(fd, fi->file_size);
            pw_close(fd);
        }
    }
    return 0;
}

int32_t file_info_delete_cfg_file(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    // A save still deferred would bring the file back.
    forget_deferred(fi);
    fi->cfg_stale = 0;
    if (fi->cfg_fd > 0) pw_close(fi->cfg_fd);
    fi->cfg_fd = 0;
    char path[FI_MAX_FULL_PATH + 1];
    int32_t ret = build_path(fi, ".cfg", path);
    if (ret != 0) return ret;
    // A save cut short leaves its temporary copy behind.
    pw_delete_file((std::string(path) + ".tmp").c_str());
    return pw_delete_file(path);
}

int32_t file_info_delete_data_file(FILE_INFO* fi) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    char path[FI_MAX_FULL_PATH + 1];
    int32_t ret = build_path(fi, "", path);
    if (ret != 0) return ret;
    return pw_delete_file(path);
}

int32_t file_info_has_file(const FILE_INFO* fi) { return fi != nullptr && fi->fm_file != nullptr ? 1 : 0; }
int32_t file_info_set_check_enabled(FILE_INFO* fi, uint32_t flag) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    fi->check_enabled = flag;
    return 0;
}
int32_t file_info_set_need_check(FILE_INFO* fi, uint32_t flag) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    fi->need_check = flag;
    return 0;
}
uint64_t* file_info_get_pipe_type_stat(FILE_INFO* fi) { return fi ? fi->pipe_stat : nullptr; }
int32_t file_info_count_dropped_bytes(FILE_INFO* fi, uint64_t bytes) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    fi->pipe_stat[FI_STAT_DROPPED] += bytes;
    return 0;
}

int32_t file_info_count_pipe_bytes(FILE_INFO* fi, const RESOURCE* res, uint64_t bytes) {
    if (fi == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    const PIPE_TYPE_OPS* type = pipe_type_of_source(res);
    if (!pipe_type_is_service_peer(type)) return 0;
    const uint32_t kind = type->peer_kind(res);
    if (kind == 0 || kind == 1) {
        const uint8_t cap = p2p_resource_get_capability(res);
        const bool lan = is_private_ip(pw_get_local_ip()) != 0;
        uint32_t slot;
        if (!peer_cap_is_nat(cap)) {
            slot = lan ? FI_STAT_LAN_OPEN : FI_STAT_WAN_OPEN;
        } else if (!lan) {
            slot = FI_STAT_WAN_NAT;
        } else {
            slot = peer_cap_bit2(cap) ? FI_STAT_LAN_NAT_BIT2 : FI_STAT_LAN_NAT;
        }
        fi->pipe_stat[slot + (kind == 1 ? 0 : 1)] += bytes;
    } else if (kind == 3) {
        fi->pipe_stat[FI_STAT_KIND3] += bytes;
    }
    return 0;
}

int32_t file_info_count_bad_bytes(FILE_INFO* fi, const RESOURCE* res, uint64_t bytes) {
    if (fi == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    // BitTorrent and eMule peers are not in these counters.
    const PIPE_TYPE_OPS* type = pipe_type_of_source(res);
    if (pipe_type_is_service_peer(type)) {
        const uint32_t kind = type->peer_kind(res);
        const uint32_t slot = kind == 2 ? FI_STAT_BAD_KIND2 : kind == 3 ? FI_STAT_BAD_KIND3 : FI_STAT_BAD_OTHER;
        fi->pipe_stat[slot] += bytes;
    } else if (pipe_type_is_server(type)) {
        fi->pipe_stat[FI_STAT_BAD_SERVER] += bytes;
    }
    return 0;
}

namespace {
void on_resized(FM_FILE* file, void* user, int32_t result) {
    auto* fi = static_cast<FILE_INFO*>(user);
    if (result != 0) return;
    if (fi->callbacks.on_open != nullptr) fi->callbacks.on_open(fi->owner, fi, 0);
    file_info_save_cfg(fi);
    file_manager_set_file_size(file, fi->file_size, fi->block_size);
    write_pending(fi);
}
}  // namespace

int32_t file_info_resize_file(FILE_INFO* fi, uint64_t size) {
    if (fi == nullptr) return ERR_INVALID_ARGUMENT;
    if (fi->no_disk || fi->fm_file == nullptr) return 0;
    return file_manager_resize(fi->fm_file, size, fi, on_resized);
}

namespace {
struct RearrangeCall {
    FILE_INFO* fi;
    FILE_INFO_REARRANGE_DONE on_done;
};
void on_rearrange_step(FM_FILE*, void* user, int32_t) { file_info_save_cfg(static_cast<RearrangeCall*>(user)->fi); }
void on_rearranged(FM_FILE*, void* user, int32_t result) {
    auto* call = static_cast<RearrangeCall*>(user);
    FILE_INFO* fi = call->fi;
    FILE_INFO_REARRANGE_DONE done = call->on_done;
    pw_free(call);
    if (result == 0 && fi->kind == FM_KIND_BLOCK_MAPPED) fi->kept = 1;
    file_info_save_cfg(fi);
    if (done != nullptr) done(fi->owner, fi, result);
}
}  // namespace

int32_t file_info_rearrange_blocks(FILE_INFO* fi, FILE_INFO_REARRANGE_DONE on_done) {
    if (fi == nullptr || fi->fm_file == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (pw_malloc(sizeof(RearrangeCall), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* call = static_cast<RearrangeCall*>(mem);
    *call = RearrangeCall{fi, on_done};
    const int32_t ret = file_manager_rearrange_blocks(fi->fm_file, call, on_rearrange_step, on_rearranged);
    if (ret != 0) pw_free(call);
    return ret;
}
