// Video-on-demand engine: VOD memory, readers, read windows.
#include "engine/manager/vod.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/data_receiver.h"
#include "engine/manager/media_head.h"
#include "engine/manager/oz_engine.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_task.h"
#include "engine/p2p/bt_sub_file_manager.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/services/reporter_task_report.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "vod";

// Period of the timer that runs reader_step for a reader. A waiting read is looked at again at
// this pace, unless arriving data or an ended file read completes it sooner.
constexpr uint32_t kStepMs = 30;
// Milliseconds a read may wait, whatever longer timeout the caller asks for. With a step every 30
// ms, the check at about 30 ms lets the read wait on and the one at about 60 ms ends it with
// VOD_ERR_TIMEOUT.
constexpr uint32_t kReadTimeoutCap = 50;
// Largest page in units. It also sizes the free-list array, whose entry k holds pages of k units,
// so entry 0 stays unused.
constexpr uint32_t kMaxPageUnits = 10;
constexpr uint32_t kMaxOutstanding = 10;
constexpr uint32_t kMaxHeadUnits = 30;
// Steps after which an unchanged hold decision is sent again: 335 steps of 30 ms are about 10
// seconds.
constexpr uint32_t kHoldRepeatSteps = 335;
// Bytes per second, not bits, used while the media head has given no bit rate.
constexpr uint64_t kAssumedRate = 65536;
constexpr uint64_t kAssumedRateLarge = 262144;
// 200 MiB. assumed_rate takes the larger rate above this size; a file of exactly this size still
// gets the smaller one.
constexpr uint64_t kLargeFile = 209715200;
constexpr uint64_t kHugeFile = 4294967296ull;
constexpr uint32_t kPlaySlots = 2;

// Statistics states.
constexpr uint32_t kFirstBuffering = 1;
// The normal state. Reads may complete in it, whereas kFirstBuffering holds them back even when
// their data are cached.
constexpr uint32_t kNoBuffering = 4;

// Block kinds.
constexpr uint32_t kBlockFilled = 1;
// The block has its page, but the file read that fills it is still running. Its bytes must not be
// copied out, and the page must stay until that read ends.
constexpr uint32_t kBlockReading = 2;

// ---- VOD memory ----

struct VodMemory {
    char* block = nullptr;  // units x unit size bytes, carved from the start
    uint32_t units = VOD_DEFAULT_UNITS;
    uint32_t cursor = 0;  // units carved
    // Heads of singly linked lists of free pages, indexed by page size in units. The link to the
    // next page sits in the first bytes of the free page itself, so the lists need no memory of
    // their own, but a unit must be at least as large as a pointer.
    char* free_lists[kMaxPageUnits + 1] = {};
    // Bytes in pages handed out, counted in whole units and not in the sizes asked for.
    uint64_t in_use = 0;
    uint64_t alloc_limit = 0;
    uint64_t keep_limit = 0;
};

// ---- readers ----

struct VodBlock {
    RANGE range;        // one unit
    uint64_t position;  // of its first byte in the file
    // Bytes of the unit that exist in the file: a full unit, except for the file's last one, which
    // may be shorter.
    uint32_t data_length;
    char* data;
    uint32_t kind;
};

struct ReadCtx;

// State of one played task. A null task marks the reader as free for reuse; the object stays at
// its address in g.readers until the module ends, because timers and file reads hold plain
// pointers to it. The generation tells them whether it still serves the same play.
struct VodReader {
    uint32_t timer_id = 0;
    // Taken from a counter at each setup and given to the step timer and to the file reads. A
    // mismatch on their return means that the reader was reset or reused meanwhile.
    uint32_t generation = 0;
    std::map<uint32_t, VodBlock*> blocks;  // by unit
    // Units whose block is filled. It mirrors the filled entries of blocks, so both must change
    // together; units still being read are in outstanding instead.
    RANGE_LIST cached{};
    // Ranges the media head parser asked for. They are fetched along with the download window and
    // are not evicted when the window moves on.
    RANGE_LIST head{};
    RANGE_LIST outstanding{};
    RANGE_LIST spare{};
    uint32_t window_start = 0;
    uint32_t window_length = 0;
    RANGE window{};  // last priority window
    bool have_window = false;
    // Offset of the latest read the player made. The windows, the buffered percentage and the hold
    // decision are measured from here.
    uint64_t play_position = 0;
    DOWNLOAD_TASK* task = nullptr;
    uint32_t kind = 0;
    uint32_t file_index = 0;
    // pending read
    uint32_t pending = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t bit_rate = 0;
    uint32_t timeout_ms = 0;
    // The caller's token for the pending read, handed back to done. read_file compares it to tell
    // a repeated request from a new one.
    void* call = nullptr;
    uint32_t read_start_ms = 0;
    uint32_t first_read_ms = 0;
    uint32_t buffering = 0;
    // Null while read_file runs its own step. A read that ends then is reported through the return
    // value and not through a callback.
    VOD_READ_DONE done = nullptr;
    char* buffer = nullptr;
    uint64_t last_offset = 0;
    uint64_t last_length = 0;
    int32_t completed_result = 0;  // of the last read that ended
    uint32_t hold = 0;
    uint32_t hold_steps = 0;
    uint32_t connections_paused = 0;  // the last pause (1) or resume (0) sent
    uint32_t head_parsed = 0;
    // Units from the file's start that the next parsing attempt needs. It grows by one each time
    // the parser cannot finish with what it got.
    uint32_t head_units = 1;
    // statistics
    uint32_t stat_buffering = 0;
    uint32_t stat_state = kNoBuffering;
    uint32_t stat_start_s = 0;
    uint32_t first_buffer_time = 0;
    uint32_t play_stat[VOD_PLAY_STAT_WORDS] = {};
};

// Play position of a task, kept apart from its reader so that vod_get_download_position can answer
// before any read was made. Slots are taken there and updated by read_file. The received list
// belongs to the data manager and is only borrowed.
struct PlaySlot {
    DOWNLOAD_TASK* task;
    uint64_t play_position;
    uint64_t file_size;
    RANGE_LIST* received;
};

// A file read in flight: reads into its own buffer so that a reader reset
// (or the module's end) while it runs leaves nothing dangling.
struct ReadCtx {
    RANGE_DATA_BUFFER request;  // first: the BitTorrent read hands back the request
    VodReader* reader;
    // The reader's generation when the read began. It must still match when the read ends, or the
    // result belongs to an earlier play and is dropped.
    uint32_t generation;
    bool orphan;
};

// The module's whole state, held in the single instance g. Blocks come from block_pool and their
// bytes from mem, so readers have to give up their blocks before either of the two is released.
struct Module {
    bool inited = false;
    // The way to the task engine. have_ops tests get_kind alone; the other entries are tested for
    // null where they are called, so a replacement table may leave them out.
    VOD_TASK_OPS ops{};
    VodMemory mem;
    // Tenths of the last download window that the new one must have moved before new ranges are
    // chosen. The default of 5 means half a window.
    int32_t window_num_to_move = 5;
    // Tenths of the last download window. When fewer units than this are still missing in the part
    // shared with the new window, new ranges are chosen.
    int32_t min_down_window = 2;
    // Seconds of play that count as a full buffer, from 10 to 60. vod_get_buffer_percent measures
    // against it, and choose_priority wants at least this much before it asks for less.
    uint32_t buffer_time = 10;
    MPOOL* block_pool = nullptr;
    std::vector<VodReader*> readers;
    PlaySlot slots[kPlaySlots] = {};
    std::vector<ReadCtx*> inflight;
    uint32_t next_generation = 1;
};

// ---- the engine's tasks ----

P2SP_TASK* p2sp_of(DOWNLOAD_TASK* task) {
    // The cast takes the DOWNLOAD_TASK to be the start of a P2SP_TASK, which holds for this type
    // alone. Other tasks and null give null, and the callers below use that as their test.
    return task != nullptr && task->type == DOWNLOAD_TASK_P2SP ? reinterpret_cast<P2SP_TASK*>(task) : nullptr;
}

// Types other than the two playable ones pass through as their own number; attach_reader refuses
// what is neither VOD_TASK_P2SP nor VOD_TASK_BT.
uint32_t task_kind(DOWNLOAD_TASK* task) {
    if (task == nullptr) return 0xFFFFFFFFu;
    if (task->type == DOWNLOAD_TASK_P2SP) return VOD_TASK_P2SP;
    if (task->type == DOWNLOAD_TASK_BT) return VOD_TASK_BT;
    return task->type;
}

// A missing task counts as failed, so that a step on it stops instead of waiting for data.
uint32_t task_status(DOWNLOAD_TASK* task) { return task != nullptr ? task->status : VOD_STATUS_FAILED; }

DATA_MANAGER* task_data_manager(DOWNLOAD_TASK* task) {
    P2SP_TASK* t = p2sp_of(task);
    return t != nullptr ? &t->data_manager : nullptr;
}

BT_DATA_MANAGER* task_bt_data_manager(DOWNLOAD_TASK* task) {
    if (task == nullptr || task->type != DOWNLOAD_TASK_BT) return nullptr;
    return &reinterpret_cast<BT_TASK*>(task)->data_manager;
}

void task_speeds(DOWNLOAD_TASK* task, uint32_t* total, uint32_t* cdn) {
    *total = task != nullptr ? task->speed : 0;
    P2SP_TASK* t = p2sp_of(task);
    *cdn = t != nullptr ? p2sp_task_get_cdn_speed(t) : 0;
}

void task_set_cdn_mode(DOWNLOAD_TASK* task, uint32_t mode) {
    if (P2SP_TASK* t = p2sp_of(task)) p2sp_task_set_cdn_mode(t, mode);
}

void task_hold_others(DOWNLOAD_TASK* task, uint32_t hold) { oz_hold_other_downloads(task, static_cast<int32_t>(hold)); }

void task_pause(DOWNLOAD_TASK* task, uint32_t pause) {
    if (task == nullptr) return;
    if (pause) {
        connect_manager_pause(&task->connect_manager);
    } else {
        connect_manager_resume(&task->connect_manager);
    }
}

// The played task's statistics go to the reporter: a torrent's for the
// sub-file that was played.
void task_play_end(DOWNLOAD_TASK* task, uint32_t file_index, const uint32_t* play_stat) {
    if (task == nullptr) return;
    if (P2SP_TASK* t = p2sp_of(task)) {
        p2sp_task_report_play(t, play_stat);
    } else if (task->type == DOWNLOAD_TASK_BT) {
        bt_task_report_play(reinterpret_cast<BT_TASK*>(task), file_index, play_stat);
    }
    // Wall-clock time, unlike the monotonic clock used for timeouts and buffering. It is set for
    // all task types, also those that report no statistics.
    task->vod_end_time = static_cast<uint32_t>(std::time(nullptr));
}

// Writes up to max bytes and then the terminating zero, so the buffer must hold max + 1 bytes.
// Longer text is cut without an error.
int32_t copy_text(const char* text, char* buffer, size_t max) {
    if (text == nullptr) return ERR_GENERIC;
    const size_t n = strnlen(text, max);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return 0;
}

// The caller's buffer must hold 256 bytes: up to 255 of text and the zero.
int32_t task_origin_host(DOWNLOAD_TASK* task, char* buffer) {
    P2SP_TASK* t = p2sp_of(task);
    return t != nullptr ? copy_text(p2sp_task_get_origin_host(t), buffer, 255) : -1;
}

// The caller's buffer must hold 1024 bytes: up to 1023 of text and the zero.
int32_t task_origin_stat(DOWNLOAD_TASK* task, char* buffer) {
    P2SP_TASK* t = p2sp_of(task);
    return t != nullptr ? copy_text(p2sp_task_get_origin_stat_query(t), buffer, 1023) : -1;
}

// Filled by position, so the order here must follow the order of the members of VOD_TASK_OPS.
constexpr VOD_TASK_OPS kEngineTaskOps = {task_kind,     task_status,       task_data_manager, task_bt_data_manager,
                                         task_speeds,   task_set_cdn_mode, task_hold_others,  task_pause,
                                         task_play_end, task_origin_host,  task_origin_stat};

Module g;

uint32_t unit() { return range_unit_size(); }

// ---- pages ----

void page_pool_reset() {
    // Forgets all pages, those in use included. It may run only while no block holds a page, and
    // must run again whenever the number of units changes, since the limits are derived from it.
    std::memset(g.mem.free_lists, 0, sizeof g.mem.free_lists);
    g.mem.cursor = 0;
    g.mem.in_use = 0;
    g.mem.alloc_limit = uint64_t(g.mem.units) * unit();
    g.mem.keep_limit = g.mem.alloc_limit;
}

uint64_t memory_bytes() { return uint64_t(g.mem.units) * unit(); }

// Takes a page from the list of its exact size, else from the uncarved rest of the block, else by
// splitting a larger free page. The size is rounded up to whole units and written back: a request
// of two and a half units gives k = 3. On failure out is null and size is unchanged.
int32_t page_alloc(uint32_t* size, char** out) {
    *out = nullptr;
    const uint32_t u = unit();
    const uint64_t k = (uint64_t(*size) + u - 1) / u;
    if (k < 1 || k > kMaxPageUnits) return VOD_ERR_PAGE_SIZE;
    if (g.mem.block == nullptr) return ERR_OUT_OF_MEMORY;
    char* p = g.mem.free_lists[k];
    if (p != nullptr) {
        // Takes the page off its list: its first bytes hold the next free page, which becomes the
        // new head. memcpy is used because the page is plain bytes with no pointer object in it.
        std::memcpy(&g.mem.free_lists[k], p, sizeof(char*));
    } else {
        // The limit applies to carving and splitting. A page reused from its own list has passed
        // before this test.
        if (g.mem.in_use >= g.mem.alloc_limit) return VOD_ERR_PAGE_LIMIT;
        // With 100 units and the cursor at 98, a page of 2 still fits, while a page of 3 would end
        // at 101 and has to come from a split.
        if (g.mem.cursor + k <= g.mem.units) {
            p = g.mem.block + uint64_t(g.mem.cursor) * u;
            g.mem.cursor += static_cast<uint32_t>(k);
        } else {
            // The block is carved to its end: a larger free page is split,
            // its rest going on the list of its size.
            for (uint64_t j = k + 1; j <= kMaxPageUnits && p == nullptr; ++j) {
                // The smallest larger size is tried first. For k = 2 and a free page of 5 units,
                // the first 2 units are handed out and the other 3 go on list 3. Split pages are
                // not joined again later.
                char* big = g.mem.free_lists[j];
                if (big == nullptr) continue;
                std::memcpy(&g.mem.free_lists[j], big, sizeof(char*));
                char* rest = big + k * u;
                std::memcpy(rest, &g.mem.free_lists[j - k], sizeof(char*));
                g.mem.free_lists[j - k] = rest;
                p = big;
            }
            if (p == nullptr) return ERR_OUT_OF_MEMORY;
        }
    }
    g.mem.in_use += k * u;
    *out = p;
    *size = static_cast<uint32_t>(k * u);
    return 0;
}

// The size must round to the same number of units as at allocation, or the page lands on the wrong
// list and is later handed out with the wrong length. The page's first bytes are overwritten by
// the link, so its data are gone at once.
void page_free(char* page, uint32_t size) {
    if (page == nullptr) return;
    const uint32_t u = unit();
    const uint64_t k = (uint64_t(size) + u - 1) / u;
    if (k < 1 || k > kMaxPageUnits) return;
    // A page always goes back on its class list: a page dropped from the
    // carved block could never be had again.
    std::memcpy(page, &g.mem.free_lists[k], sizeof(char*));
    g.mem.free_lists[k] = page;
    g.mem.in_use = g.mem.in_use >= k * u ? g.mem.in_use - k * u : 0;
}

// Runs when a reader is attached, so the memory is not taken before something is played. The block
// then stays for later plays until the module ends. After a failure it is still null and the next
// attach tries again.
int32_t memory_allocate() {
    if (g.mem.block != nullptr) return 0;
    page_pool_reset();
    g.mem.block = static_cast<char*>(std::malloc(memory_bytes()));
    if (g.mem.block == nullptr) {
        LOG_ERROR(kLog, "no memory for the VOD memory (%u units)", g.mem.units);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Pages still held by blocks would dangle after this, so vod_module_uninit resets the readers
// first.
void memory_free() {
    std::free(g.mem.block);
    g.mem.block = nullptr;
    page_pool_reset();
}

// ---- task facts ----

bool have_ops() { return g.ops.get_kind != nullptr; }

// Null for a torrent reader. Many functions below use this result, and that of bt_of, to choose
// between the two data sides.
DATA_MANAGER* dm_of(const VodReader* r) {
    return r->kind == VOD_TASK_P2SP && g.ops.get_data_manager != nullptr ? g.ops.get_data_manager(r->task) : nullptr;
}

BT_DATA_MANAGER* bt_of(const VodReader* r) {
    return r->kind == VOD_TASK_BT && g.ops.get_bt_data_manager != nullptr ? g.ops.get_bt_data_manager(r->task)
                                                                          : nullptr;
}

// Zero stands for a size not known or a sub-file not found. The callers then refuse the read or
// the step.
uint64_t file_size_of(const VodReader* r) {
    if (DATA_MANAGER* dm = dm_of(r)) return data_manager_get_file_size(dm);
    if (BT_DATA_MANAGER* bt = bt_of(r)) {
        BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(&bt->sub_files, r->file_index);
        return s != nullptr ? s->size : 0;
    }
    return 0;
}

// True for a task whose data are not kept in a file. Its units can come only from the receive
// buffers, so a window no larger than the VOD memory is asked for and no file reads are started.
bool no_disk(const VodReader* r) {
    DATA_MANAGER* dm = dm_of(r);
    return dm != nullptr && (dm->no_disk_vod != 0 || dm->file.no_disk != 0);
}

// Reads wait for checked data, and a block is checked only whole: the
// windows of such a task start on a check block. (Every P2SP task whose data
// side checks its blocks: handing out bytes that may still fail their check
// is never right, whatever the task's checked-read flag says.)
bool checked_read(const VodReader* r) {
    DATA_MANAGER* dm = dm_of(r);
    return dm != nullptr && (dm->vod_checked_read != 0 || dm->file.check_enabled != 0);
}

// Units of a check block of the task (1 when it has none).
uint32_t check_block_units(const VodReader* r) {
    DATA_MANAGER* dm = dm_of(r);
    return dm != nullptr && dm->file.units_per_block != 0 ? dm->file.units_per_block : 1;
}

// The units may be handed to the player: the task checked them (and wrote
// them, when it keeps a file).
bool units_checked(const VodReader* r, const RANGE* range) {
    if (range->num == 0) return true;
    if (DATA_MANAGER* dm = dm_of(r)) {
        // Without block checks there is nothing to wait for, and being received is enough.
        if (dm->file.check_enabled == 0) return data_manager_range_is_received(dm, range) == 1;
        return data_manager_range_is_checked(dm, range) == 1;
    }
    if (BT_DATA_MANAGER* bt = bt_of(r)) {
        return bt_data_manager_is_sub_file_range_downloaded(bt, static_cast<int32_t>(r->file_index), range) == 1;
    }
    return false;
}

uint64_t assumed_rate(uint64_t file_size) {
    return file_size > kLargeFile || file_size >= kHugeFile ? kAssumedRateLarge : kAssumedRate;
}

// Bytes per second: the parsed bit rate divided by 8, so 800000 bits give 100000 bytes. Without
// one, a rate is assumed from the file size.
uint64_t rate_of(const VodReader* r, uint64_t file_size) {
    return r->bit_rate != 0 ? r->bit_rate / 8 : assumed_rate(file_size);
}

uint64_t units_of_file(uint64_t file_size) { return range_units_for_bytes(file_size); }

// ---- blocks ----

VodBlock* block_new(uint32_t index, uint64_t file_size) {
    void* mem = nullptr;
    // The pool hands out raw memory, so each field is set by hand below; a new field of VodBlock
    // needs its line here too.
    if (mpool_alloc(g.block_pool, &mem) != 0 || mem == nullptr) return nullptr;
    auto* b = static_cast<VodBlock*>(mem);
    const uint64_t pos = uint64_t(index) * unit();
    b->range = RANGE{index, 1};
    b->position = pos;
    // In a file of two and a half units, unit 2 gets half a unit, and an index past the end gets 0
    // instead of an underflow.
    b->data_length = static_cast<uint32_t>(std::min<uint64_t>(unit(), file_size > pos ? file_size - pos : 0));
    b->data = nullptr;
    b->kind = 0;
    return b;
}

// Frees the page and the block but leaves the reader's map and cached list alone. The caller has
// to remove the unit from them.
void block_release(VodBlock* b) {
    if (b->data != nullptr) page_free(b->data, unit());
    mpool_free(g.block_pool, b);
}

// The block and its mark in cached go together. Were the mark to stay, a read would be taken as
// ready and copy_out would find no block.
void drop_unit(VodReader* r, uint32_t index) {
    auto it = r->blocks.find(index);
    if (it == r->blocks.end()) return;
    block_release(it->second);
    r->blocks.erase(it);
    const RANGE one{index, 1};
    range_list_delete(&r->cached, &one, nullptr, nullptr);
}

// A filled block for unit index with the bytes at data (at least the unit's
// data length); 0, or the page allocation's error.
int32_t cache_unit(VodReader* r, uint32_t index, const char* data, uint64_t file_size) {
    // A block that exists wins, also one whose file read is still running: replacing it would take
    // away the page which that read will fill.
    if (r->blocks.count(index) != 0) return 0;
    VodBlock* b = block_new(index, file_size);
    if (b == nullptr) return ERR_OUT_OF_MEMORY;
    uint32_t size = unit();
    if (int32_t ret = page_alloc(&size, &b->data); ret != 0) {
        // The block has no page yet, so it goes straight back to the pool.
        mpool_free(g.block_pool, b);
        return ret;
    }
    std::memcpy(b->data, data, b->data_length);
    b->kind = kBlockFilled;
    r->blocks.emplace(index, b);
    const RANGE one{index, 1};
    range_list_add(&r->cached, &one, nullptr, nullptr);
    return 0;
}

// Copies the units of a received buffer that are not cached yet (and, unless
// the data side drops what it hands over, only units it checked).
int32_t cache_buffer(VodReader* r, const RANGE_DATA_BUFFER* data, uint64_t file_size, bool need_checked) {
    const uint32_t u = unit();
    int32_t result = 0;
    for (uint32_t i = 0; i < data->range.num; ++i) {
        const uint32_t index = data->range.index + i;
        const uint64_t offset = uint64_t(i) * u;
        const uint64_t pos = uint64_t(index) * u;
        if (pos >= file_size) break;
        const uint64_t want = std::min<uint64_t>(u, file_size - pos);
        // A buffer with two and a half units of data for three units fills the first two and stops
        // at the third, unless the third is the file's last unit and no longer than the half.
        if (offset + want > data->data_length) break;  // a partial unit is never cached
        const RANGE one{index, 1};
        // Skipped rather than ended, since later units of the same buffer may belong to a block
        // that has been checked.
        if (need_checked && !units_checked(r, &one)) continue;
        if (int32_t ret = cache_unit(r, index, data->buffer + offset, file_size); ret != 0) {
            result = ret;
            break;
        }
    }
    return result;
}

// ---- readers: lookup, slots, reset ----

VodReader* reader_of(DOWNLOAD_TASK* task) {
    // Free readers have a null task, so without this test a null argument would find one of them.
    if (task == nullptr) return nullptr;
    for (VodReader* r : g.readers) {
        if (r->task == task) return r;
    }
    return nullptr;
}

PlaySlot* slot_of(DOWNLOAD_TASK* task) {
    for (PlaySlot& s : g.slots) {
        if (s.task == task && task != nullptr) return &s;
    }
    return nullptr;
}

void clear_slot(DOWNLOAD_TASK* task) {
    if (PlaySlot* s = slot_of(task)) *s = PlaySlot{};
}

// Ends the pending read once. The fields are cleared before the callback, so a callback that looks
// at the reader finds no read pending. The result is kept as well, for read_file, which runs its
// step with done set to null and returns completed_result instead.
void complete_read(VodReader* r, int32_t result) {
    if (!r->pending) return;
    VOD_READ_DONE done = r->done;
    void* call = r->call;
    r->pending = 0;
    r->done = nullptr;
    r->call = nullptr;
    r->buffer = nullptr;
    r->completed_result = result;
    if (done != nullptr) done(call, result);
}

void clear_lists(VodReader* r) {
    range_list_clear(&r->cached);
    range_list_clear(&r->head);
    range_list_clear(&r->outstanding);
    range_list_clear(&r->spare);
}

// Frees the reader for another play. The timer goes first so that no step follows, then the
// pending read is cancelled and the blocks give back their memory. Everything that needs the task
// or the lists must come before the fields are renewed at the end.
void reader_reset(VodReader* r) {
    if (r->timer_id != 0) {
        asyn_cancel_timer(r->timer_id);
        r->timer_id = 0;
    }
    complete_read(r, VOD_ERR_READ_CANCELLED);
    for (auto& [index, b] : r->blocks) block_release(b);
    r->blocks.clear();
    for (ReadCtx* c : g.inflight) {
        // The read cannot be called back, so it is cut loose: finish_file_read will free its own
        // buffer and leave the reader alone, which may by then serve another task or be deleted.
        if (c->reader == r) c->orphan = true;
    }
    clear_lists(r);
    clear_slot(r->task);
    // the reader becomes free, its fields as new
    r->~VodReader();
    // Built anew in the same place, so pointers in g.readers stay valid and a field added later
    // gets its default here without more code.
    new (r) VodReader();
}

int32_t on_step_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t);

int32_t reader_setup(VodReader* r, DOWNLOAD_TASK* task, uint32_t kind, uint32_t file_index) {
    r->task = task;
    r->kind = kind;
    r->file_index = file_index;
    // Set before the timer starts, because the timer carries it as its device number and
    // on_step_timer compares the two.
    r->generation = g.next_generation++;
    r->stat_state = kNoBuffering;
    r->first_read_ms = pw_now_ms();
    r->read_start_ms = r->first_read_ms;
    // The timer repeats until reader_reset cancels it. When it cannot be started, the callers
    // reset the reader, which undoes the fields set above.
    return asyn_start_timer(on_step_timer, MSG_REPEAT_FOREVER, kStepMs, r->generation, r, &r->timer_id);
}

// Switches the data side of the task in or out of play mode. It finds the data side through the
// reader's task and kind, so it has to run before the reader is reset.
int32_t set_vod_mode(VodReader* r, uint32_t on) {
    if (r->kind == VOD_TASK_P2SP) {
        DATA_MANAGER* dm = dm_of(r);
        if (dm == nullptr) return VOD_ERR_NOT_SUPPORTED;
        data_manager_set_vod_mode(dm, on);
        if (on && g.ops.set_cdn_mode != nullptr) g.ops.set_cdn_mode(r->task, 1);
        return 0;
    }
    if (r->kind == VOD_TASK_BT) {
        BT_DATA_MANAGER* bt = bt_of(r);
        if (bt == nullptr) return VOD_ERR_NOT_SUPPORTED;
        bt_data_manager_set_vod_mode(bt, on);
        return 0;
    }
    return VOD_ERR_NOT_SUPPORTED;
}

static_assert(VOD_REPORT_STAT_WORDS == REPORTER_PLAY_STAT_COUNT, "the reporter's play statistics");
// fill_play_stat writes one word and then the whole record into an array of VOD_REPORT_STAT_WORDS;
// this keeps the copy inside it.
static_assert(VOD_REPORT_STAT_WORDS == VOD_PLAY_STAT_WORDS + 1, "the first-buffer time and the player's record");

void fill_play_stat(const VodReader* r, uint32_t* stat) {
    stat[0] = r->first_buffer_time;
    std::memcpy(stat + 1, r->play_stat, sizeof r->play_stat);
}

// The task's play ends: statistics, reader reset, the data side leaves play mode.
void end_play(VodReader* r) {
    // Kept in locals, since reader_reset clears the reader's fields and the hold is lifted after
    // it.
    DOWNLOAD_TASK* task = r->task;
    const uint32_t kind = r->kind;
    uint32_t stat[VOD_REPORT_STAT_WORDS];
    fill_play_stat(r, stat);
    if (g.ops.on_play_end != nullptr) g.ops.on_play_end(task, r->file_index, stat);
    set_vod_mode(r, 0);
    reader_reset(r);
    // Lifts the hold that hold_decision may have placed. Without this the other downloads would
    // stay held with no step left to release them.
    if (kind == VOD_TASK_P2SP && g.ops.hold_other_downloads != nullptr) g.ops.hold_other_downloads(task, 0);
}

// The task being played: the first occupied play-position slot, else the
// first reader holding a task.
DOWNLOAD_TASK* played_task() {
    // A slot counts even without a reader, so a task whose download position was asked for can be
    // the played one and be stopped when another task is read.
    for (const PlaySlot& s : g.slots) {
        if (s.task != nullptr) return s.task;
    }
    for (VodReader* r : g.readers) {
        if (r->task != nullptr) return r->task;
    }
    return nullptr;
}

// ---- file reads ----

bool read_ready(const VodReader* r, uint64_t file_size);
void copy_out(const VodReader* r, char* out, uint64_t offset, uint64_t length);

// A pending read whose data are all there ends now rather than at the next step.
void complete_if_ready(VodReader* r) {
    // A null done means that read_file is still inside its own step and will return the result
    // itself. During first buffering reads stay pending even when their data are there.
    if (!r->pending || r->stat_state == kFirstBuffering || r->done == nullptr) return;
    const uint64_t file_size = file_size_of(r);
    if (file_size == 0 || !read_ready(r, file_size)) return;
    copy_out(r, r->buffer, r->offset, r->length);
    complete_read(r, 0);
}

// Common end of the file reads of both data sides. It owns the context and frees it with its
// buffer on every path. The result reaches the reader only if the read is not orphaned and the
// generation still matches.
void finish_file_read(ReadCtx* c, int32_t result) {
    g.inflight.erase(std::remove(g.inflight.begin(), g.inflight.end(), c), g.inflight.end());
    VodReader* r = c->orphan ? nullptr : c->reader;
    if (r != nullptr && r->generation == c->generation && r->task != nullptr) {
        const uint32_t index = c->request.range.index;
        const RANGE one{index, 1};
        range_list_delete(&r->outstanding, &one, nullptr, nullptr);
        auto it = r->blocks.find(index);
        // The block is looked up again by unit instead of being kept in the context, so the copy
        // is made only into a block that still waits for it.
        if (it != r->blocks.end() && it->second->kind == kBlockReading) {
            VodBlock* b = it->second;
            if (result == 0) {
                std::memcpy(b->data, c->request.buffer, b->data_length);
                b->kind = kBlockFilled;
                range_list_add(&r->cached, &one, nullptr, nullptr);
                // The unit may be the last one a waiting read needs, so the player is answered now
                // and not up to 30 ms later.
                complete_if_ready(r);
            } else {
                // With the block gone the unit counts as missing again, and a later step can start
                // a new read for it.
                block_release(b);
                r->blocks.erase(it);
            }
        }
    }
    std::free(c->request.buffer);
    delete c;
}

void on_dm_read(FM_FILE*, void* user, RANGE_DATA_BUFFER*, int32_t result, uint32_t bytes) {
    auto* c = static_cast<ReadCtx*>(user);
    // A read that succeeds with fewer bytes than the unit holds counts as failed, as the rest of
    // the buffer would be undefined.
    finish_file_read(c, result == 0 && bytes >= c->request.data_length ? 0 : (result != 0 ? result : -1));
}

void on_bt_read(int32_t result, void* user, void*) { finish_file_read(static_cast<ReadCtx*>(user), result); }

// Starts the file read of one unit into a page of VOD memory.
int32_t start_file_read(VodReader* r, uint32_t index, uint64_t file_size) {
    VodBlock* b = block_new(index, file_size);
    if (b == nullptr) return ERR_OUT_OF_MEMORY;
    uint32_t size = unit();
    if (int32_t ret = page_alloc(&size, &b->data); ret != 0) {
        mpool_free(g.block_pool, b);
        return ret;
    }
    // The bytes go first to a buffer of the read's own and are copied to the page at the end. The
    // page may be released with its reader while the read runs; this buffer may not.
    auto* c = new (std::nothrow) ReadCtx{};
    char* buf = static_cast<char*>(std::malloc(unit()));
    if (c == nullptr || buf == nullptr) {
        delete c;
        std::free(buf);
        block_release(b);
        return ERR_OUT_OF_MEMORY;
    }
    b->kind = kBlockReading;
    c->request = RANGE_DATA_BUFFER{RANGE{index, 1}, b->data_length, unit(), buf};
    c->reader = r;
    c->generation = r->generation;
    // Listed before the read starts, so that a reset can find it. On a refused read it is still
    // the last entry and is taken off again below.
    g.inflight.push_back(c);
    int32_t ret = -1;
    if (DATA_MANAGER* dm = dm_of(r)) {
        ret = data_manager_read_data(dm, &c->request, on_dm_read, c);
    } else if (BT_DATA_MANAGER* bt = bt_of(r)) {
        ret = bt_data_manager_read_sub_file(bt, &c->request.range, on_bt_read, c, static_cast<int32_t>(r->file_index));
    }
    if (ret != 0) {
        g.inflight.pop_back();
        std::free(buf);
        delete c;
        block_release(b);
        return ret;
    }
    // The block enters the map only once the read is accepted. finish_file_read looks for it
    // there, so the code relies on the completion coming after the start call has returned.
    r->blocks.emplace(index, b);
    const RANGE one{index, 1};
    range_list_add(&r->outstanding, &one, nullptr, nullptr);
    return 0;
}

// ---- reads ----

// The units covering [offset, offset + length).
RANGE read_units(uint64_t offset, uint64_t length, uint64_t file_size) {
    RANGE rr{};
    range_from_bytes_cover(&rr, offset, length, file_size);
    return rr;
}

// Being cached is not enough: vod_on_data_received stores units before their check. The read is
// ready once all its units are both cached and cleared by units_checked.
bool read_ready(const VodReader* r, uint64_t file_size) {
    const RANGE rr = read_units(r->offset, r->length, file_size);
    if (rr.num == 0 || range_list_contains(&r->cached, &rr) != 1) return false;
    return units_checked(r, &rr);
}

void copy_out(const VodReader* r, char* out, uint64_t offset, uint64_t length) {
    const uint32_t u = unit();
    uint64_t done = 0;
    // Copies unit by unit. A read of one unit's length starting in the middle of unit 1 takes the
    // second half of unit 1 and then the first half of unit 2.
    while (done < length) {
        const uint64_t pos = offset + done;
        auto it = r->blocks.find(static_cast<uint32_t>(pos / u));
        // callers copy only cached units: every one has its filled block
        if (it == r->blocks.end() || it->second->kind != kBlockFilled) return;
        const VodBlock* b = it->second;
        const uint64_t in = pos - b->position;
        if (in >= b->data_length) return;
        const uint64_t n = std::min<uint64_t>(length - done, b->data_length - in);
        std::memcpy(out + done, b->data + in, n);
        done += n;
    }
}

// The end (bytes) of the cached data that run on from pos.
uint64_t cached_end_from(const VodReader* r, uint64_t pos, uint64_t file_size) {
    const uint32_t u = unit();
    const uint32_t index = static_cast<uint32_t>(pos / u);
    for (const RANGE_LIST_NODE* n = r->cached.head; n != nullptr; n = n->next) {
        // The sum is made in 64 bits so that a range near the top of the index space does not
        // wrap. With units 4 to 7 cached and pos in unit 5, the result is the start of unit 8 or
        // the file's end, whichever is less.
        if (n->range.index <= index && index < uint64_t(n->range.index) + n->range.num) {
            return std::min<uint64_t>((uint64_t(n->range.index) + n->range.num) * u, file_size);
        }
    }
    // A position that is not cached is its own end, so callers get 0 bytes ahead from the
    // difference.
    return pos;
}

// The end (bytes) of the received data of the task that run on from pos.
uint64_t received_end_from(RANGE_LIST* received, uint64_t pos, uint64_t file_size) {
    if (received == nullptr) return pos;
    const uint32_t u = unit();
    const uint32_t index = static_cast<uint32_t>(pos / u);
    for (const RANGE_LIST_NODE* n = received->head; n != nullptr; n = n->next) {
        if (n->range.index <= index && index < uint64_t(n->range.index) + n->range.num) {
            return std::min<uint64_t>((uint64_t(n->range.index) + n->range.num) * u, file_size);
        }
    }
    return pos;
}

// Looks for the text anywhere in the name and in two spellings, so a mixed-case extension is not
// recognised.
bool is_media_name(const char* name, const char* upper, const char* lower) {
    return name != nullptr && (std::strstr(name, upper) != nullptr || std::strstr(name, lower) != nullptr);
}

const char* file_name_of(const VodReader* r) {
    const char* name = nullptr;
    if (DATA_MANAGER* dm = dm_of(r)) {
        data_manager_get_file_name(dm, &name);  // null while the task has no name
    } else if (BT_DATA_MANAGER* bt = bt_of(r)) {
        if (bt_data_manager_get_sub_file_name(bt, static_cast<int32_t>(r->file_index), &name) != 0) name = nullptr;
    }
    return name;
}

// Step 5: the media head from the first head units, once they are cached.
void parse_head(VodReader* r, uint64_t file_size) {
    if (r->head_parsed) return;
    const uint64_t units = std::min<uint64_t>(r->head_units, units_of_file(file_size));
    if (units == 0) return;
    const RANGE first{0, static_cast<uint32_t>(units)};
    // The whole prefix has to be there at once, since it is copied into one buffer. Until then a
    // later step tries again.
    if (range_list_contains(&r->cached, &first) != 1) return;
    const uint64_t bytes = std::min<uint64_t>(units * unit(), file_size);
    std::vector<char> head(bytes);
    copy_out(r, head.data(), 0, bytes);
    const char* name = file_name_of(r);
    uint32_t type = MEDIA_TYPE_OTHER;
    if (is_media_name(name, ".RM", ".rm")) {
        type = MEDIA_TYPE_RM;
    } else if (is_media_name(name, ".WMV", ".wmv")) {
        type = MEDIA_TYPE_ASF;
    } else if (bytes >= 3 && std::memcmp(head.data(), "FLV", 3) == 0) {
        type = MEDIA_TYPE_FLV;
    }
    // An attempt that ran short of data may have left ranges behind; the parser starts again with
    // an empty list.
    range_list_clear(&r->head);
    uint32_t rate = 0;
    const int32_t ret =
        vod_parse_media_head(head.data(), static_cast<uint32_t>(bytes), file_size, type, &r->head, &rate, nullptr);
    // These three results are treated as too little data. The prefix grows by one unit and the
    // next step tries again, up to 30 units or the whole file. After that the head counts as
    // parsed even without a result, so parsing is not repeated for this play.
    const bool more = ret == MEDIA_HEAD_ERR_MORE_DATA || ret == MEDIA_HEAD_ERR_SHORT || ret == MEDIA_HEAD_ERR_BAD;
    if (more && r->head_units < kMaxHeadUnits && bytes < file_size) {
        r->head_units += 1;
        return;
    }
    r->head_units = 1;
    r->head_parsed = 1;
    // A head without a rate leaves the field as it is, and the assumed rates stay in use.
    if (rate != 0) r->bit_rate = rate;
    LOG_DEBUG(kLog, "media head type %u: %d, bit rate %u", type, ret, rate);
}

// Step 6: units of the window still in the data side's receive buffers.
void take_received(VodReader* r, const RANGE& window, uint64_t file_size) {
    if (window.num == 0) return;
    LIST got;
    list_init(&got);
    if (DATA_MANAGER* dm = dm_of(r)) {
        if (data_manager_read_cached(dm, window.index, window.num, &got) == 0) {
            for (LIST_NODE* n = got.sentinel.next; n != &got.sentinel; n = n->next) {
                // a task with a file takes only checked units; a play-only
                // task hands its data over and has them checked from here
                cache_buffer(r, static_cast<RANGE_DATA_BUFFER*>(n->data), file_size, !no_disk(r));
            }
            // A play-only task's data side lets go of what it handed over, so the VOD memory and
            // not the receive buffers holds the data from now on.
            if (no_disk(r)) data_manager_drop_ranges(dm, &got);
        }
    }
    // BitTorrent receive buffers hold data before their piece check: sub-file
    // data are taken from the file once written.
    list_clear(&got);
}

// Step 7: blocks outside the window, the head ranges and the reads in flight go.
void drop_outside(VodReader* r, const RANGE& window) {
    // The indexes are collected first because drop_unit erases from the map, which would
    // invalidate the iterator of the loop.
    std::vector<uint32_t> gone;
    for (const auto& [index, b] : r->blocks) {
        if (index >= window.index && index < uint64_t(window.index) + window.num) continue;
        const RANGE one{index, 1};
        // Head ranges are kept until the parser and the player are done with them. Units being
        // read are kept because the finished read will copy into their page.
        if (range_list_contains(&r->head, &one) == 1 || range_list_contains(&r->outstanding, &one) == 1) continue;
        gone.push_back(index);
    }
    for (uint32_t index : gone) drop_unit(r, index);
}

// Step 8: file reads of written and checked units of the window.
void read_from_file(VodReader* r, const RANGE& window, uint64_t file_size) {
    if (no_disk(r)) return;
    // Counted in 64 bits, since the first index plus the number of units can pass the 32-bit
    // limit.
    for (uint64_t i = window.index; i < uint64_t(window.index) + window.num; ++i) {
        if (range_list_total(&r->outstanding) >= kMaxOutstanding) return;
        const uint32_t index = static_cast<uint32_t>(i);
        if (r->blocks.count(index) != 0) continue;
        const RANGE one{index, 1};
        bool written = false;
        if (DATA_MANAGER* dm = dm_of(r)) {
            // Both tests are needed: a unit can be on disk before its check block is complete.
            written = data_manager_range_is_written(dm, &one) == 1 && units_checked(r, &one);
        } else if (BT_DATA_MANAGER* bt = bt_of(r)) {
            written = bt_data_manager_is_sub_file_range_downloaded(bt, static_cast<int32_t>(r->file_index), &one) == 1;
        }
        if (!written) continue;
        // A failed start, for instance with no page left, ends the round; the units still missing
        // are tried again at the next step.
        if (start_file_read(r, index, file_size) != 0) return;
    }
}

// Subtracts the cached units from a temporary list and counts what remains: 10 units of which 4
// are cached give 6.
uint64_t uncached_in(const VodReader* r, const RANGE& range) {
    if (range.num == 0) return 0;
    RANGE_LIST l;
    range_list_init(&l);
    range_list_add(&l, &range, nullptr, nullptr);
    range_list_delete_list(&l, &r->cached);
    const uint64_t n = range_list_total(&l);
    range_list_clear(&l);
    return n;
}

bool head_cached(const VodReader* r) { return range_list_contains_list(&r->cached, &r->head) == 1; }

// Step 9: the download window and the priority ranges handed to the data side.
void choose_priority(VodReader* r, const RANGE& vod_window, uint64_t e, uint64_t rate, uint64_t file_size,
                     bool forced) {
    const uint32_t u = unit();
    // Bytes cached ahead of the play position. Taking the smaller value first keeps the unsigned
    // difference from wrapping.
    const uint64_t a = e - std::min(e, r->play_position);
    const uint64_t vod_end = (uint64_t(vod_window.index) + vod_window.num) * u;
    uint64_t len;
    // With more than 35 seconds cached, and at least the buffer time, only the rest of the VOD
    // window is asked for, or nothing if that is reached. Otherwise the next 35 seconds are:
    // 2293760 bytes at 65536 bytes per second.
    if (a >= 10 * rate && a >= g.buffer_time * rate && a > 35 * rate) {
        len = e < vod_end ? std::min<uint64_t>(vod_end - e, 35 * rate) : 0;
    } else {
        len = 35 * rate;
    }
    // Without a file, data beyond the size of the VOD memory would have nowhere to go.
    if (no_disk(r)) len = std::min<uint64_t>(len, memory_bytes());
    uint64_t start = e;
    if (checked_read(r)) {
        const uint64_t block = uint64_t(check_block_units(r)) * u;
        // A block can be checked only when it is whole, so the window starts at a block's first
        // unit and holds at least one block's length. With blocks of 8 units, an end in unit 13
        // starts the window at unit 8.
        start = start / block * block;
        len = std::max(len, block);
    }
    RANGE dw{};
    if (len != 0) range_from_bytes_cover(&dw, start, len, file_size);

    const RANGE read = r->pending ? read_units(r->offset, r->length, file_size) : RANGE{0, 0};
    bool choose = false;
    if (dw.num != 0) {
        const uint64_t last_len = r->window.num;
        // With a last window of 40 units starting at 100 and the setting 5, the new start must be
        // 120 or more: 20 * 10 reaches 40 * 5.
        const bool moved = r->have_window && dw.index >= r->window.index &&
                           uint64_t(dw.index - r->window.index) * 10 >= last_len * g.window_num_to_move;
        RANGE overlap{};
        bool few_missing = false;
        if (r->have_window && range_intersect(&overlap, &dw, &r->window) == 0 && overlap.num != 0) {
            // With a last window of 40 units and the setting 2, this holds while fewer than 8
            // units of the shared part are missing.
            few_missing = uncached_in(r, overlap) * 10 < last_len * g.min_down_window;
        }
        // Once there is a window, the usual reasons count only with the head cached; a missing
        // head forces a choice by itself below.
        if ((moved || few_missing || !r->have_window) && (!r->have_window || head_cached(r))) choose = true;
        // The window went back, as after a seek towards the start, so the ranges last sent no
        // longer fit.
        if (r->have_window && dw.index < r->window.index) choose = true;
    }
    if (!head_cached(r) || forced) choose = true;
    if (r->pending && uncached_in(r, read) != 0) choose = true;
    if (!choose) return;

    RANGE_LIST ranges;
    range_list_init(&ranges);
    if (dw.num != 0) range_list_add(&ranges, &dw, nullptr, nullptr);
    range_list_add_list(&ranges, &r->head);
    // the pending read's units first of all
    if (read.num != 0) range_list_add(&ranges, &read, nullptr, nullptr);
    // Units in memory need no fetching, so the data side gets just what is missing.
    range_list_delete_list(&ranges, &r->cached);
    const bool differs = !r->have_window || dw.index != r->window.index || dw.num != r->window.num;
    if (DATA_MANAGER* dm = dm_of(r)) {
        // nothing left to fetch: the data side needs the ranges again
        const bool idle = range_list_size(&dm->correct_manager.need) == 0;
        // An unchanged window is not sent again at every step, unless the step is forced or the
        // data side has run out of work while ranges are still wanted here.
        if (differs || forced || idle) data_manager_set_priority_ranges(dm, &ranges);
    } else if (BT_DATA_MANAGER* bt = bt_of(r)) {
        if (differs || forced) bt_data_manager_set_vod_ranges(bt, static_cast<int32_t>(r->file_index), &ranges);
    }
    range_list_clear(&ranges);
    if (dw.num != 0) {
        r->window = dw;
        r->window_start = dw.index;
        r->window_length = dw.num;
        r->have_window = true;
    }
}

// Step 11: hold the other downloads while this task is too slow.
void hold_decision(VodReader* r, uint64_t rate, uint64_t file_size) {
    if (r->kind != VOD_TASK_P2SP) return;
    uint32_t s = 0, c = 0;
    if (g.ops.get_speeds != nullptr) g.ops.get_speeds(r->task, &s, &c);
    // A hold is wanted when the speed apart from the CDN is not above one and a half times the
    // play rate. At 100000 bytes per second the bound is 150000, so a total of 200000 with 40000
    // from the CDN needs none. The first test keeps the unsigned difference from wrapping.
    uint32_t hold = (c >= s || 1.5 * double(rate) >= double(s - c)) ? 1 : 0;
    if (DATA_MANAGER* dm = dm_of(r)) {
        RANGE_LIST* received = data_manager_get_received_ranges(dm);
        const uint64_t end = received_end_from(received, r->play_position, file_size);
        const bool whole = received != nullptr && uint64_t(range_list_total(received)) * unit() >= file_size;
        // More than 70 seconds received ahead, or the whole file, overrules the speeds: the play
        // no longer depends on them.
        if (end > r->play_position && (end - r->play_position > 70 * rate || whole)) hold = 0;
    }
    r->hold_steps += 1;
    // Sent on a change and again after kHoldRepeatSteps, so that downloads started since the last
    // decision are covered too.
    if (hold != r->hold || r->hold_steps >= kHoldRepeatSteps) {
        r->hold_steps = 0;
        r->hold = hold;
        if (g.ops.hold_other_downloads != nullptr) g.ops.hold_other_downloads(r->task, hold);
    }
    if (g.ops.set_cdn_mode != nullptr) g.ops.set_cdn_mode(r->task, hold);
}

// One round of work for a reader: it checks the task, sizes the window, brings units into memory,
// drops those outside, tells the data side what to fetch and ends the pending read if its data are
// there. The order matters: old units go before file reads need their pages, and priorities are
// set after new units are counted. An error leaves the pending read to the caller to end.
int32_t reader_step(VodReader* r, bool forced) {
    // 1-2: the task and its file
    if (r->task == nullptr) return VOD_ERR_TASK_FAILED;
    // The unsigned difference stays right when the millisecond clock wraps. Forced steps skip the
    // timeout, as they come from discarded data and not from the timer.
    if (!forced && r->pending && pw_now_ms() - r->read_start_ms > r->timeout_ms) return VOD_ERR_TIMEOUT;
    if (g.ops.get_status != nullptr && g.ops.get_status(r->task) == VOD_STATUS_FAILED) return VOD_ERR_TASK_FAILED;
    if (BT_DATA_MANAGER* bt = bt_of(r)) {
        if (bt_data_manager_get_sub_file_status(bt, static_cast<int32_t>(r->file_index)) == 3) {
            bt_data_manager_set_vod_mode(bt, 0);
            return VOD_ERR_TASK_FAILED;
        }
    }
    const uint64_t file_size = file_size_of(r);
    if (file_size == 0) return VOD_ERR_NOT_SUPPORTED;
    const uint32_t u = unit();
    const uint64_t file_units = units_of_file(file_size);

    // 3: window size
    const uint64_t assumed = rate_of(r, file_size);
    // Ten units stay outside the window for head ranges and reads still running. The window is
    // also capped at 60 seconds of play, and one more unit is taken off. With 100 units of memory
    // and a cap of 240 units, that gives 90 and then 89.
    uint64_t wsz = g.mem.units > 10 ? g.mem.units - 10 : 1;
    wsz = std::min<uint64_t>(wsz, (60 * assumed + u - 1) / u);
    wsz = wsz > 1 ? wsz - 1 : 1;

    // 4: the VOD window and the cached run from the play position
    uint64_t s = r->play_position / u;
    // Rounded down to a whole check block, so the units needed to complete a check are not dropped
    // as lying before the play position.
    if (checked_read(r)) s = s / check_block_units(r) * check_block_units(r);
    // Reaches back to the last download window, so that units asked for there are not evicted on
    // arrival.
    if (r->have_window && r->window.index < s) s = r->window.index;
    RANGE window{};
    if (s < file_units) window = RANGE{static_cast<uint32_t>(s), static_cast<uint32_t>(std::min(wsz, file_units - s))};
    const uint64_t e = cached_end_from(r, r->play_position, file_size);
    // Without a parsed bit rate this is the smaller assumed rate for files of any size, while the
    // window size above used the rate assumed from the file size.
    const uint64_t rate = r->bit_rate != 0 ? r->bit_rate / 8 : kAssumedRate;

    parse_head(r, file_size);             // 5
    take_received(r, window, file_size);  // 6
    drop_outside(r, window);              // 7
    if (no_disk(r)) {
        DATA_MANAGER* dm = dm_of(r);
        RANGE_LIST w;
        range_list_init(&w);
        if (window.num != 0) range_list_add(&w, &window, nullptr, nullptr);
        // Keeps the data side of a play-only task to the window, since drop_outside would soon
        // discard what lies beyond it.
        data_manager_restrict_to_ranges(dm, &w);
        range_list_clear(&w);
        // With the whole window in memory there is nothing to fetch, so the connections pause
        // until the window moves. The last state sent is remembered and a call is made on a change
        // only.
        const uint32_t pause = uncached_in(r, window) == 0 ? 1 : 0;
        if (pause != r->connections_paused && g.ops.pause_connections != nullptr) {
            g.ops.pause_connections(r->task, pause);
            r->connections_paused = pause;
        }
    }
    read_from_file(r, window, file_size);  // 8
    // Measured again because the steps above may have added units; the further of the two ends is
    // where the download window starts.
    const uint64_t e2 = cached_end_from(r, r->play_position, file_size);
    choose_priority(r, window, std::max(e, e2), rate, file_size, forced);  // 9

    // 10: first buffering ends with 10 seconds ahead, or the file's end
    if (r->stat_state == kFirstBuffering) {
        const uint64_t ahead = e2 - std::min(e2, r->play_position);
        // At 65536 bytes per second this needs 655360 bytes ahead. The second test lets a short
        // file, or a start near its end, begin without ten full seconds.
        if (ahead >= 10 * rate || e2 >= file_size) {
            r->first_buffer_time = pw_now_ms() / 1000 - r->stat_start_s;
            r->stat_state = kNoBuffering;
            r->stat_buffering = 0;
            r->buffering = 0;
        }
    }
    hold_decision(r, rate, file_size);  // 11

    // 12: the pending read
    if (r->pending && r->stat_state != kFirstBuffering && read_ready(r, file_size)) {
        copy_out(r, r->buffer, r->offset, r->length);
        complete_read(r, 0);
    }
    return 0;
}

// An error ends the pending read but not the reader: its timer goes on, and a later read may
// succeed.
void run_step(VodReader* r, bool forced) {
    const int32_t ret = reader_step(r, forced);
    if (ret != 0) complete_read(r, ret);
}

int32_t on_step_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t) {
    if (errcode != MSG_CODE_TIMEOUT || info == nullptr || !g.inited) return 0;
    // Taken as a plain address here. The search below must find it among the readers before any of
    // its fields is touched, as the object may be gone.
    auto* r = static_cast<VodReader*>(info->user_data);
    // a reader that was reset or reused since this timer began is not ours
    if (std::find(g.readers.begin(), g.readers.end(), r) == g.readers.end() || r->generation != info->device ||
        r->task == nullptr)
        return 0;
    // The containers may throw when memory runs out. The exception must not leave through the
    // timer code that called this; the next step tries again.
    try {
        run_step(r, false);
    } catch (const std::bad_alloc&) {
        LOG_WARN(kLog, "no memory for a reader step");
    }
    return 0;
}

// ---- reads: steps ----

VodReader* take_reader() {
    for (VodReader* r : g.readers) {
        if (r->task == nullptr) return r;
    }
    auto* r = new VodReader();
    g.readers.push_back(r);
    return r;
}

// Slots are not created here; a task without one is skipped.
void update_slot(VodReader* r, uint64_t offset, uint64_t file_size) {
    PlaySlot* s = slot_of(r->task);
    if (s == nullptr) return;
    s->play_position = offset;
    s->file_size = file_size;
}

// Prepares a reader for a task's first read. Any played task other than this one is stopped first,
// so that its memory and hold are released. Each failed step resets the reader, which also stops
// the timer started in setup.
int32_t attach_reader(DOWNLOAD_TASK* task, uint32_t file_index, VodReader** out) {
    const uint32_t kind = g.ops.get_kind(task);
    if (kind != VOD_TASK_P2SP && kind != VOD_TASK_BT) return VOD_ERR_NOT_SUPPORTED;
    // only one task is played at a time
    if (DOWNLOAD_TASK* other = played_task(); other != nullptr && other != task) vod_on_task_stop(other);
    VodReader* r = take_reader();
    if (int32_t ret = reader_setup(r, task, kind, file_index); ret != 0) {
        reader_reset(r);
        return ret;
    }
    if (int32_t ret = memory_allocate(); ret != 0) {
        reader_reset(r);
        return ret;
    }
    if (int32_t ret = set_vod_mode(r, 1); ret != 0) {
        reader_reset(r);
        return ret;
    }
    *out = r;
    return 0;
}

// Returns 0 with the bytes copied, VOD_READ_PENDING, or an error. Only after VOD_READ_PENDING is
// done called, once, with the result; until then the buffer must stay valid.
int32_t read_file(DOWNLOAD_TASK* task, uint32_t file_index, uint64_t offset, uint64_t length, char* buffer,
                  uint32_t timeout_ms, void* call, VOD_READ_DONE done) {
    if (!g.inited || !have_ops() || task == nullptr) return VOD_ERR_TASK_FAILED;
    timeout_ms = std::min(timeout_ms, kReadTimeoutCap);
    // 1: the task's reader
    VodReader* r = reader_of(task);
    if (r == nullptr) {
        if (int32_t ret = attach_reader(task, file_index, &r); ret != 0) return ret;
    }
    // 2: another sub-file of a torrent
    if (r->kind == VOD_TASK_BT && r->file_index != file_index) {
        uint32_t stat[VOD_REPORT_STAT_WORDS];
        fill_play_stat(r, stat);
        if (g.ops.on_play_end != nullptr) g.ops.on_play_end(task, r->file_index, stat);
        // Saved because the reset clears it. The torrent stays the played task, so the reader is
        // set up again directly and the VOD memory is kept.
        const uint32_t kind = r->kind;
        reader_reset(r);
        if (int32_t ret = reader_setup(r, task, kind, file_index); ret != 0) {
            reader_reset(r);
            return ret;
        }
        set_vod_mode(r, 1);
    }
    // 4: a read already pending
    if (r->pending) {
        // The same token means that the caller repeats its request, which goes on waiting. Another
        // token replaces the older read, and that one's callback reports the cancellation.
        if (r->call == call) return VOD_ERR_READ_PENDING;
        complete_read(r, VOD_ERR_READ_CANCELLED);
    }
    // 5: what the read covers
    const uint64_t file_size = file_size_of(r);
    update_slot(r, offset, file_size);  // 3
    if (length == 0 || file_size == 0 || buffer == nullptr) return VOD_ERR_EMPTY_READ;
    // a read that does not lie wholly inside the file gets no bytes
    if (offset >= file_size || length > file_size - offset) return VOD_ERR_EMPTY_READ;
    const RANGE rr = read_units(offset, length, file_size);

    // 6: the play position; first buffering at a fresh start
    const bool continues = offset == r->last_offset + r->last_length;
    const bool in_head = range_list_overlaps(&r->head, &rr) == 1;
    // Kept because last_offset is overwritten before the test below needs the old value.
    const uint64_t previous = r->last_offset;
    r->play_position = offset;
    r->last_offset = offset;
    r->last_length = length;
    if (!continues && !in_head && offset == 0 && previous == 0 && r->stat_state != kFirstBuffering) {
        r->stat_state = kFirstBuffering;
        r->stat_buffering = 1;
        r->buffering = 1;
        r->stat_start_s = pw_now_ms() / 1000;  // monotonic seconds
    }
    // 7: everything there already
    if (r->stat_state != kFirstBuffering && range_list_contains(&r->cached, &rr) == 1 && units_checked(r, &rr)) {
        copy_out(r, buffer, offset, length);
        return 0;
    }
    // 8: the read waits
    r->pending = 1;
    r->offset = offset;
    r->length = length;
    r->buffer = buffer;
    r->timeout_ms = timeout_ms;
    r->call = call;
    r->done = done;
    r->read_start_ms = pw_now_ms();
    // the step may end the read at once: then its result is returned, not posted
    r->done = nullptr;
    const int32_t ret = reader_step(r, false);
    // The step completed the read while done was null, so nobody has been told yet and the stored
    // result is returned.
    if (!r->pending) return r->completed_result;
    if (ret != 0) {
        complete_read(r, ret);
        return ret;
    }
    // From here on the read ends in a later step or on new data, and its result goes through the
    // callback.
    r->done = done;
    return VOD_READ_PENDING;
}

}  // namespace

// ---- module ----

int32_t vod_module_init(void) {
    int32_t v = 5;
    settings_get_int("vod.window_num_to_move", &v);
    g.window_num_to_move = v;
    v = 2;
    settings_get_int("vod.min_down_window", &v);
    g.min_down_window = v;
    // A second init keeps the existing pool, from which blocks may still be in use.
    if (g.block_pool == nullptr) {
        if (int32_t ret = mpool_create(sizeof(VodBlock), 128, 0, &g.block_pool); ret != 0) return ret;
    }
    try {
        g.readers.reserve(10);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    page_pool_reset();
    for (PlaySlot& s : g.slots) s = PlaySlot{};
    g.ops = kEngineTaskOps;
    // Set last: until then read_file refuses and timer steps do nothing.
    g.inited = true;
    return 0;
}

int32_t vod_module_uninit(void) {
    for (VodReader* r : g.readers) {
        // Cancels the timer and the pending read and returns the blocks, which needs the block
        // pool and the VOD memory; both are released further down.
        if (r->task != nullptr) reader_reset(r);
        delete r;
    }
    g.readers.clear();
    // reads still in flight end later, on their own buffers
    for (ReadCtx* c : g.inflight) c->orphan = true;
    if (g.block_pool != nullptr) {
        mpool_destroy(g.block_pool);
        g.block_pool = nullptr;
    }
    memory_free();
    for (PlaySlot& s : g.slots) s = PlaySlot{};
    g.inited = false;
    return 0;
}

int32_t vod_set_task_ops(const VOD_TASK_OPS* ops) {
    // The table is copied, so the caller need not keep it. Null restores the engine's own
    // operations.
    g.ops = ops != nullptr ? *ops : kEngineTaskOps;
    return 0;
}

// ---- back ends ----

int32_t vod_read_file(DOWNLOAD_TASK* task, uint32_t file_index, uint64_t offset, uint64_t length, char* buffer,
                      uint32_t timeout_ms, void* call, VOD_READ_DONE done) {
    // Keeps a failed container allocation from leaving the module as an exception; callers see an
    // error code instead.
    try {
        return read_file(task, file_index, offset, length, buffer, timeout_ms, call, done);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

int32_t vod_stop_task(DOWNLOAD_TASK* task, uint32_t) {
    vod_on_task_stop(task);
    if (task != nullptr && have_ops() && g.ops.get_kind(task) == VOD_TASK_P2SP && g.ops.set_cdn_mode != nullptr)
        g.ops.set_cdn_mode(task, 1);
    return 0;
}

int32_t vod_set_buffer_time(uint32_t seconds) {
    // Values outside 10 to 60 are ignored and still answered with 0, so the caller does not learn
    // that the old time stays.
    if (seconds >= 10 && seconds <= 60) g.buffer_time = seconds;
    return 0;
}

int32_t vod_set_buffer_size(uint32_t bytes) {
    // While something is played the call changes nothing and reports success. Once the memory has
    // been allocated it is an error, so the size has to be set before the first play.
    for (VodReader* r : g.readers) {
        if (r->task != nullptr) return 0;
    }
    if (g.mem.block != nullptr) return VOD_ERR_MEMORY_ALLOCATED;
    if (bytes < VOD_MIN_MEMORY) return VOD_ERR_SIZE_TOO_SMALL;
    // Rounded down: bytes beyond the last whole unit are not used.
    g.mem.units = bytes / unit();
    page_pool_reset();
    return 0;
}

int32_t vod_get_buffer_percent(DOWNLOAD_TASK* task, int32_t* percent) {
    if (percent == nullptr) return ERR_INVALID_ARGUMENT;
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (r->kind != VOD_TASK_P2SP) return VOD_ERR_NOT_SUPPORTED;
    const uint64_t file_size = file_size_of(r);
    if (file_size == 0) return VOD_ERR_NOT_SUPPORTED;
    // Bytes of a full buffer. The lower bound of 1 prevents a division by zero when a bit rate
    // below 8 gives 0 bytes per second.
    const uint64_t full = std::max<uint64_t>(1, rate_of(r, file_size) * g.buffer_time);
    const uint64_t end = cached_end_from(r, r->play_position, file_size);
    // With 65536 bytes per second and 10 seconds, full is 655360, so 327680 bytes cached ahead
    // give 50.
    uint64_t p = (end - std::min(end, r->play_position)) * 100 / full;
    // Near the end of the file less than a full buffer may be left, yet nothing more can come, so
    // this counts as full.
    if (end >= file_size && p < 100) p = 100;
    // Beyond a full buffer, the figure is taken from all received data instead of those in memory,
    // so the answer may be well above 100.
    if (p > 100) {
        const uint64_t got = received_end_from(data_manager_get_received_ranges(dm_of(r)), r->play_position, file_size);
        p = (got - std::min(got, r->play_position)) * 100 / full;
    }
    *percent = static_cast<int32_t>(std::min<uint64_t>(p, INT32_MAX));
    return 0;
}

// Tells how far the task's received data run on from the play position, without needing a reader.
// The first call takes a slot and the task keeps it until it is stopped. A slot also counts in
// played_task and vod_get_busy_count, so asking has an effect on both.
int32_t vod_get_download_position(DOWNLOAD_TASK* task, uint64_t* position) {
    if (position == nullptr || task == nullptr) return ERR_INVALID_ARGUMENT;
    if (!have_ops() || g.ops.get_kind(task) != VOD_TASK_P2SP) return VOD_ERR_NOT_SUPPORTED;
    DATA_MANAGER* dm = g.ops.get_data_manager != nullptr ? g.ops.get_data_manager(task) : nullptr;
    if (dm == nullptr) return VOD_ERR_NOT_SUPPORTED;
    PlaySlot* s = slot_of(task);
    if (s == nullptr) {
        for (PlaySlot& free_slot : g.slots) {
            if (free_slot.task == nullptr) {
                s = &free_slot;
                break;
            }
        }
        if (s == nullptr) return ERR_GENERIC;
        VodReader* r = reader_of(task);
        *s = PlaySlot{task, r != nullptr ? r->play_position : 0, data_manager_get_file_size(dm), nullptr};
    }
    // Refreshed on every call, as the file size may not have been known when the slot was taken.
    s->received = data_manager_get_received_ranges(dm);
    s->file_size = data_manager_get_file_size(dm);
    *position = received_end_from(s->received, s->play_position, s->file_size);
    return 0;
}

int32_t vod_get_bit_rate(DOWNLOAD_TASK* task, uint32_t, uint32_t* bit_rate) {
    if (bit_rate == nullptr) return ERR_INVALID_ARGUMENT;
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (r->kind != VOD_TASK_P2SP) return VOD_ERR_NOT_SUPPORTED;
    // No assumed rate is reported here: until parse_head has found one, the caller gets an error.
    if (r->bit_rate == 0) return VOD_ERR_NO_BIT_RATE;
    *bit_rate = r->bit_rate;
    return 0;
}

int32_t vod_set_report_info(DOWNLOAD_TASK* task, const uint32_t* record) {
    if (record == nullptr) return ERR_INVALID_ARGUMENT;
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (r->kind != VOD_TASK_P2SP) return ERR_GENERIC;
    // the player's two words and the 14 words of its record
    std::memcpy(r->play_stat, record, sizeof r->play_stat);
    return 0;
}

// With the engine's own operations the buffer must hold 256 bytes.
int32_t vod_get_origin_host(DOWNLOAD_TASK* task, char* buffer) {
    if (buffer == nullptr || task == nullptr || !have_ops() || g.ops.get_kind(task) != VOD_TASK_P2SP ||
        g.ops.get_origin_host == nullptr)
        return ERR_GENERIC;
    return g.ops.get_origin_host(task, buffer);
}

// With the engine's own operations the buffer must hold 1024 bytes.
int32_t vod_get_origin_stat(DOWNLOAD_TASK* task, char* buffer) {
    if (buffer == nullptr || task == nullptr || !have_ops() || g.ops.get_kind(task) != VOD_TASK_P2SP ||
        g.ops.get_origin_stat == nullptr)
        return ERR_GENERIC;
    return g.ops.get_origin_stat(task, buffer);
}

// ---- services ----

int32_t vod_on_data_received(DOWNLOAD_TASK* task, const RANGE_DATA_BUFFER* data) {
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (data == nullptr || data->buffer == nullptr || data->range.num == 0) return ERR_INVALID_ARGUMENT;
    if (range_list_contains(&r->cached, &data->range) == 1) return 0;
    try {
        // not checked yet: a bad block is discarded again (vod_discard_range)
        // and a read waits for the check
        const int32_t ret = cache_buffer(r, data, file_size_of(r), false);
        // Runs even when not all units could be cached, as those stored before the failure may be
        // enough for the waiting read.
        complete_if_ready(r);
        return ret;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

int32_t vod_read_cached_range(DOWNLOAD_TASK* task, const RANGE* range, LIST* out) {
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // Units that are missing or still being read are skipped, so the caller may get part of the
    // range and must look at the range of each node. When memory runs out, the nodes already
    // pushed stay in out and belong to the caller.
    bool any = false;
    for (uint64_t i = range->index; i < uint64_t(range->index) + range->num; ++i) {
        auto it = r->blocks.find(static_cast<uint32_t>(i));
        if (it == r->blocks.end() || it->second->kind != kBlockFilled) continue;
        const VodBlock* b = it->second;
        // a copy in a buffer of the data buffer pool: the caller frees it
        uint32_t len = b->data_length;
        char* buf = nullptr;
        if (data_buffer_alloc(&len, &buf) != 0 || buf == nullptr) return ERR_OUT_OF_MEMORY;
        std::memcpy(buf, b->data, b->data_length);
        RANGE_DATA_BUFFER* node = nullptr;
        if (data_receiver_alloc_buffer_node(&node) != 0 || node == nullptr) {
            data_buffer_free(len, &buf);
            return ERR_OUT_OF_MEMORY;
        }
        *node = RANGE_DATA_BUFFER{b->range, b->data_length, len, buf};
        list_push(out, node);
        any = true;
    }
    return any ? 0 : VOD_ERR_NOT_CACHED;
}

int32_t vod_discard_range(DOWNLOAD_TASK* task, const RANGE* range) {
    VodReader* r = reader_of(task);
    if (r == nullptr) return VOD_ERR_NO_READER;
    if (range == nullptr) return ERR_INVALID_ARGUMENT;
    for (uint64_t i = range->index; i < uint64_t(range->index) + range->num; ++i) {
        auto it = r->blocks.find(static_cast<uint32_t>(i));
        // A unit still being read from the file is left alone, since the finished read needs its
        // block.
        if (it == r->blocks.end() || it->second->kind != kBlockFilled) continue;
        drop_unit(r, static_cast<uint32_t>(i));
    }
    range_list_delete(&r->cached, range, nullptr, nullptr);
    try {
        // Forced, so that the ranges are sent again even though the window is the same; otherwise
        // the dropped units might not be asked for until it moves.
        run_step(r, true);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

uint32_t vod_get_busy_count(void) {
    uint32_t slots = 0, readers = 0;
    for (const PlaySlot& s : g.slots) slots += s.task != nullptr ? 1 : 0;
    // Slots and readers are not added up, as one task may have both and would count twice.
    if (slots != 0) return slots;
    for (VodReader* r : g.readers) readers += r->task != nullptr ? 1 : 0;
    return readers;
}

int32_t vod_on_task_stop(DOWNLOAD_TASK* task) {
    if (task == nullptr) return 0;
    // Every reader of the task ends, even when another task holds the first
    // play-position slot: a reader left on a stopped task would step on it
    // after it is freed.
    bool played = task == played_task();
    for (VodReader* r : g.readers) {
        if (r->task == task) {
            // The reader object stays in the list and only becomes free, so the loop over
            // g.readers can go on.
            end_play(r);
            played = true;
        }
    }
    if (played) clear_slot(task);
    return 0;
}
