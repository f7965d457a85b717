/*
 * Runs opens, reads, writes, syncs, resizes and closes as operations posted to file threads and
 * settled in message handlers. Writes and resizes share one queue per file, and reads have
 * another. run_write_queue and run_read_queue start the job at the head, and the transfer's
 * handler settles that job and runs both queues again. Plain files keep bytes at their own
 * offsets; other kinds look up a slot in a block map, which can be saved, loaded and put in order.
 * A close waits for both queues and for work in flight, then frees the file after its callback.
 */
#include "engine/kernel/file_manager.h"
#include "engine/kernel/file_manager_test_hooks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/settings.h"

namespace {

constexpr uint32_t kMergeBudget = 1048576;  // merge buffers are made only below this total
// Counts the first try as well: the third failure of a job ends it and the rest of its batch.
constexpr uint16_t kMaxAttempts = 3;
// The test is strictly greater, so 10485760 bytes is the smallest size at which close drops queued
// writes; anything smaller is written out first.
constexpr uint64_t kLargeFile = 10485759;  // larger files drop queued writes at close
constexpr uint32_t kFullPathSize = FM_PATH_SIZE + FM_NAME_SIZE;
constexpr uint64_t kSlotSpaceKib = 10240;  // free space an appended slot needs
constexpr int32_t kNoSpace = 28;           // system code of a full file system
// A write of a plain file takes at most this many queued jobs and bytes.
constexpr uint32_t kGroupJobs = 32;
// The limit is tested when a further job is about to join, so a single head job larger than this
// still goes out, just without company.
constexpr uint64_t kGroupBytes = 1u << 20;

// One queued operation: a write of a buffer node, a read request or a resize.
struct FM_JOB {
    // Also null in the job that displace_block makes, whose bytes are held in data alone.
    RANGE_DATA_BUFFER* node;  // buffer node (write) or read request (read); null for a resize
    // Shared by the jobs of one file_manager_write call; the job that carries batch_end hands it
    // to the callback and frees it.
    LIST* batch;              // the batch list of a write
    void* callback;
    void* user_data;
    // Counts failed tries of a transfer. In a resize job it is a flag instead: 1 means its reopen
    // has started, which on_open_msg uses to tell that open from the first one.
    uint16_t attempts;
    uint16_t operation;  // 520 open/resize, 521 read, 522 write
    // Set on the last job of a batch, the one that reports the result. Code that joins, drops or
    // inserts jobs must keep exactly one such mark at the end of each batch, or the callback is
    // lost or repeated.
    uint32_t batch_end;
    // A mark, not a removal: a job in flight must stay at the head until its completion handler
    // has run, so the queue runners take marked jobs out later.
    uint32_t cancelled;
    // Decides how the data is freed: a set flag means pw_free plus a deduction from g.merge_bytes,
    // a clear one means the node's own buffer is released.
    uint32_t merged;  // data is a merge buffer of this module
    // what the write moves: the node's view, or the merged one
    RANGE range;
    char* data;
    uint32_t data_len;
    uint32_t done;   // bytes already moved (block-mapped transfers go piece by piece)
    // Compared with the byte count of the finished request; a difference counts as a short
    // transfer.
    uint32_t piece;  // bytes of the piece in flight
};

// State shared by all files of the module. Nothing here takes a lock around it, so API calls and
// completion handlers rely on not running at the same time. The defaults hold until
// file_manager_module_init reads the settings.
struct Module {
    MPOOL* file_pool = nullptr;
    MPOOL* open_pool = nullptr;
    MPOOL* transfer_pool = nullptr;
    MPOOL* close_pool = nullptr;
    MPOOL* block_job_pool = nullptr;
    MPOOL* batch_pool = nullptr;
    MPOOL* job_pool = nullptr;
    uint32_t open_timeout = MSG_TIMEOUT_NONE;
    uint32_t rw_timeout = 15000;
    uint32_t close_timeout = 5000;
    uint32_t max_merge_units = 8;
    uint32_t merge_bytes = 0;
    uint32_t write_posts = 0;  // write operations handed to the file threads
    uint32_t live_files = 0;   // records opened and not yet freed
};
Module g;

// Takes an object from the pool, or from the general allocator while the pool does not exist. The
// memory is not initialised, so callers fill the object before use; *out is null on failure.
template <typename T>
int32_t pool_alloc(MPOOL* pool, T** out) {
    void* mem = nullptr;
    int32_t ret = pool != nullptr ? mpool_alloc(pool, &mem) : pw_malloc(sizeof(T), &mem);
    if (ret != 0 || mem == nullptr) {
        *out = nullptr;
        return ret != 0 ? errcode_pass_up(ret) : ERR_OUT_OF_MEMORY;
    }
    *out = static_cast<T*>(mem);
    return 0;
}

// Picks the release function by whether the pool exists now, so an object has to be freed under
// the same condition it was allocated under. Null is accepted, which lets failure paths call this
// without a test.
void pool_free(MPOOL* pool, void* obj) {
    if (obj == nullptr) return;
    if (pool != nullptr) {
        mpool_free(pool, obj);
    } else {
        pw_free(obj);
    }
}

// Looks at the first job without removing it. A job stays queued while its transfer runs, so this
// is also how the completion handlers find the job they belong to.
FM_JOB* head_of(LIST* q) { return q->size == 0 ? nullptr : static_cast<FM_JOB*>(q->sentinel.next->data); }

void pop_head(LIST* q) {
    if (q->size > 0) list_erase(q, q->sentinel.next);
}

// Full path into out (kFullPathSize bytes); both parts were bounded at open.
void full_path(const FM_FILE* file, char* out) {
    // No separator is put between the parts, so path has to end with its own: "a/" and "b" give
    // "a/b". Each length is below its array size, which leaves room for the terminator.
    std::memcpy(out, file->path, file->path_len);
    std::memcpy(out + file->path_len, file->name, file->name_len);
    out[file->path_len + file->name_len] = '\0';
}

// Releases what a write job holds: the merge buffer, or the node's buffer.
void release_job_data(FM_JOB* job) {
    if (job->merged) {
        if (job->data != nullptr) {
            pw_free(job->data);
            // The size is recomputed from the range, so range.num must still be the unit count the
            // buffer was allocated with; otherwise the budget in g.merge_bytes drifts. The
            // subtraction stops at zero rather than wrapping.
            const uint32_t bytes = job->range.num * range_unit_size();
            g.merge_bytes = g.merge_bytes >= bytes ? g.merge_bytes - bytes : 0;
        }
        job->data = nullptr;
        job->merged = 0;
    } else if (job->node != nullptr && job->node->buffer != nullptr) {
        // Clearing data along with the node's buffer matters because both point at the same memory
        // until the job is merged.
        data_buffer_free(job->node->buffer_length, &job->node->buffer);
        job->data = nullptr;
    }
}

void free_batch(LIST* batch) {
    if (batch == nullptr) return;
    list_clear(batch);
    pool_free(g.batch_pool, batch);
}

// Called for the job that ends a batch. The list is still alive during the callback, so the
// callback can look at the nodes, and is freed right after it; it must not be kept.
void finish_batch(FM_FILE* file, FM_JOB* job, int32_t result) {
    auto cb = reinterpret_cast<FM_WRITE_CALLBACK>(job->callback);
    LIST* batch = job->batch;
    if (cb != nullptr) cb(file, job->user_data, batch, result);
    free_batch(batch);
}

void run_write_queue(FM_FILE* file);
void run_read_queue(FM_FILE* file);
void post_open(FM_FILE* file);
void maybe_post_close(FM_FILE* file);

// Last step of a file's life. The request in close_req is freed here and not in close_done,
// because close_done still reads the callback from it.
void free_file(FM_FILE* file) {
    if (g.live_files > 0) --g.live_files;
    pw_free(file->write_runs);
    file->write_runs = nullptr;
    pw_free(file->block_map.slots);
    file->block_map.slots = nullptr;
    pool_free(g.close_pool, file->close_req);
    file->close_req = nullptr;
    pool_free(g.file_pool, file);
}

// The descriptor is marked gone before the callback, so the callback sees a closed file. The
// record is freed as soon as the callback returns, and the pointer is dead from then on.
void close_done(FM_FILE* file, int32_t result) {
    FM_CLOSE_REQ* req = file->close_req;
    file->fd = -1;
    file->opened = 0;
    if (req != nullptr && req->callback != nullptr) req->callback(file, req->user_data, result);
    free_file(file);
}

int32_t on_close_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    close_done(static_cast<FM_FILE*>(info->user_data), code);
    return 0;
}

void on_close_plain(void* arg) { close_done(static_cast<FM_FILE*>(arg), 0); }

// Posts the close once nothing runs or waits.
void maybe_post_close(FM_FILE* file) {
    // Called after nearly every step, since any of them may be the last thing a closing file
    // waited for. For example, with an empty write queue and one sync in flight it returns here,
    // and on_sync_msg calls it again.
    if (!file->closing || file->close_posted || file->opening || file->reading || file->writing || file->syncing ||
        file->read_queue.size > 0 || file->write_queue.size > 0) {
        return;
    }
    // Keeps the later calls, which still find closing set and the queues empty, from posting a
    // second close.
    file->close_posted = 1;
    if (file->fd >= 0) {
        MSG_INFO info{};
        info.device = static_cast<uint32_t>(file->fd);
        info.flags = MSG_INFO_FLAGS;
        info.device_type = DEVICE_TYPE_FILE;
        info.operation = DEVICE_OP_FILE_CLOSE;
        info.user_data = file;
        if (asyn_post_msg(&info, on_close_msg, 1, g.close_timeout, nullptr) == 0) return;
        // The close thread could not be asked: close here rather than leak.
        pw_close(file->fd);
        file->fd = -1;
    }
    // Reached with no descriptor left, such as after a failed open. Posting a function lets the
    // close callback run outside the caller's stack; it is called directly when even that cannot
    // be posted.
    if (asyn_post_function(on_close_plain, file) != 0) close_done(file, 0);
}

// ---- open and resize ----

void complete_resize_job(FM_FILE* file, int32_t result) {
    FM_JOB* job = head_of(&file->write_queue);
    // The head must still be a resize job, as the pop below removes whatever is there.
    if (job == nullptr || job->operation != DEVICE_OP_FILE_OPEN) return;
    pop_head(&file->write_queue);
    if (!job->cancelled) file->resize_pending = 0;
    auto cb = reinterpret_cast<FM_OPEN_CALLBACK>(job->callback);
    void* user = job->user_data;
    // The job is popped and freed before the callback, with the callback and its argument saved
    // first, so the callback is free to queue new work on the file.
    pool_free(g.job_pool, job);
    if (cb != nullptr) cb(file, user, file->closing ? FM_ERR_OPEN_AFTER_CLOSE : result);
}

// Completion of both the first open and the reopen of a resize. It records the descriptor, reports
// to whichever of the two asked, and then starts the jobs that queued up meanwhile. post_open also
// calls it directly when the open could not be posted.
int32_t on_open_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* file = static_cast<FM_FILE*>(info->user_data);
    const int32_t fd = static_cast<int32_t>(info->device);
    file->opening = 0;
    file->open_msg_id = 0;
    if (code == 0 && fd >= 0) {
        file->fd = fd;
        file->opened = 1;
    } else {
        if (fd >= 0) pw_close(fd);  // a cancelled or timed-out open may still hold a descriptor
        file->fd = -1;
        file->opened = 0;
        if (code == 0) code = ERR_INVALID_ARGUMENT;
    }
    FM_JOB* head = head_of(&file->write_queue);
    // A resize that is queued but not started has attempts 0, so an open that finishes then is the
    // first open and goes to open_callback in the branch below.
    if (head != nullptr && head->operation == DEVICE_OP_FILE_OPEN && head->attempts == 1) {
        complete_resize_job(file, code);
        if (code == 0 && !file->closing) {
            run_write_queue(file);
            run_read_queue(file);
        }
    } else if (file->open_callback != nullptr) {
        FM_OPEN_CALLBACK cb = file->open_callback;
        // Cleared before the call, so that a later reopen cannot report to it a second time.
        file->open_callback = nullptr;
        cb(file, file->open_user_data, file->closing ? FM_ERR_OPEN_AFTER_CLOSE : code);
        if (code == 0 && !file->closing) {
            run_write_queue(file);
            run_read_queue(file);
        }
    }
    if (file->closing) {
        // Queues of a closing file only hold cancelled jobs; running them completes those.
        run_write_queue(file);
        run_read_queue(file);
        maybe_post_close(file);
    }
    return 0;
}

// 0 when nothing is at the path or a regular file is; a symbolic link or
// anything else there is never opened (the open would write through it).
int32_t check_regular_or_absent(const char* path) {
    struct stat st {};
    // lstat reports on a link itself where stat would follow it, which is what makes the link test
    // below possible. A missing file passes, because the open creates it; other failures return
    // the system code.
    if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISREG(st.st_mode) ? 0 : ERR_PW_NOT_REGULAR;
}

// Posts the open of the file's path, for a new file or for a resize. Plain files pass their size
// along; block-mapped ones pass 0, as their slots are added while writing.
void post_open(FM_FILE* file) {
    char path[kFullPathSize];
    full_path(file, path);
    // The open itself does not follow a link either; the check here refuses
    // one that is already there before the open is queued.
    FILE_OPEN_REQ req{path, file->path_len + file->name_len,
                      FILE_OPEN_MODE_CREATE | static_cast<uint32_t>(PW_OPEN_NOFOLLOW),
                      file->kind == FM_KIND_PLAIN ? file->size : 0, &file->disk_size};
    MSG_INFO info{};
    info.device = 0xFFFFFFFFu;
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_FILE;
    info.operation = DEVICE_OP_FILE_OPEN;
    info.op_param = &req;
    info.user_data = file;
    file->opening = 1;
    int32_t ret = check_regular_or_absent(path);
    if (ret == 0) ret = asyn_post_msg(&info, on_open_msg, 1, g.open_timeout, &file->open_msg_id);
    // A refused or failed post is turned into an ordinary completion with device 0xFFFFFFFF, which
    // becomes descriptor -1. Errors thus take one path, and the open callback can run before
    // file_manager_open has returned.
    if (ret != 0) {
        file->opening = 0;
        file->open_msg_id = 0;
        MSG_INFO failed = info;
        failed.op_param = nullptr;
        failed.device = 0xFFFFFFFFu;
        on_open_msg(&failed, errcode_pass_up(ret), 0, 0, 0);
    }
}

// Puts the file at its new size by closing it and opening it again. Shrinking also deletes it, so
// the open creates a fresh one and the old content is gone. run_write_queue calls this when no
// read, open or sync is using the descriptor.
void run_resize_job(FM_FILE* file, FM_JOB* job) {
    job->attempts = 1;  // started: the next open completion is this job's
    if (file->new_size < file->size) {
        if (file->fd >= 0) pw_close(file->fd);
        file->fd = -1;
        file->opened = 0;
        char path[kFullPathSize];
        full_path(file, path);
        pw_delete_file(path);
    } else if (file->fd >= 0) {
        pw_close(file->fd);
        file->fd = -1;
        file->opened = 0;
    }
    // Must come before post_open, which passes file->size to the open.
    file->size = file->new_size;
    post_open(file);
}

// ---- writes ----

// Joins the jobs that follow a queued job (at) of the same batch into one
// merge buffer (see the module's rules); nothing when no job can join or the
// budget is spent.
void merge_at(FM_FILE* file, LIST_NODE* at) {
    // Ranges are in units. A head of {4,2} followed by {6,1} and {5,3} becomes {4,4}: units 4 to 6
    // first, then up to 7. The pieces are copied in queue order, so units 5 and 6 end up with the
    // bytes of the last job, as if the writes had run one by one.
    const uint32_t unit = range_unit_size();
    auto* head = static_cast<FM_JOB*>(at->data);
    if (head->merged || head->node == nullptr) return;
    // The last job of a batch has nothing left to join; going past it would mix jobs that report
    // to different callbacks.
    if (head->batch_end) return;
    RANGE r = head->range;
    uint64_t bytes = head->data_len;
    FM_JOB* taken[64];
    uint32_t taken_count = 0;
    LIST_NODE* n = at->next;
    for (; n != &file->write_queue.sentinel && taken_count < 64; n = n->next) {
        auto* job = static_cast<FM_JOB*>(n->data);
        // A resize or a cancelled job is a barrier, since jobs behind it must not be moved in
        // front of it.
        if (job->cancelled || job->operation != DEVICE_OP_FILE_WRITE) break;
        const uint64_t end = uint64_t(r.index) + r.num;
        const uint64_t job_end = uint64_t(job->range.index) + job->range.num;
        if (job->range.index >= r.index && job_end <= end) {
            if (job->batch_end) break;
            taken[taken_count++] = job;  // wholly inside: dropped
            continue;
        }
        // Only a job that continues the data without a gap may extend it.
        if (job->range.index < r.index || job->range.index > end || job_end <= end) break;
        // Data that ends inside its last unit stops the growth: the next unit would start after a
        // stretch of the buffer that no job has filled.
        if (bytes != uint64_t(r.num) * unit) break;
        // Limits the merged range, not the number of jobs. With a limit of 8, a range of 6 units
        // can take 2 more but not 3.
        if (job_end - r.index > g.max_merge_units) break;
        r.num = static_cast<uint32_t>(job_end - r.index);
        bytes = uint64_t(job->range.index - r.index) * unit + job->data_len;
        taken[taken_count++] = job;
        if (job->batch_end) break;
    }
    // Nothing has been changed up to here, so returning leaves the queue as it was. The budget is
    // tested before this buffer is added, so the total may pass it by one buffer.
    if (r.num == head->range.num || g.merge_bytes >= kMergeBudget) return;
    void* mem = nullptr;
    const uint32_t size = r.num * unit;
    if (pw_malloc(size, &mem) != 0 || mem == nullptr) return;
    char* buf = static_cast<char*>(mem);
    g.merge_bytes += size;
    // The copy comes before the release, which frees the head's own buffer.
    std::memcpy(buf, head->data, head->data_len);
    release_job_data(head);
    for (uint32_t i = 0; i < taken_count; ++i) {
        FM_JOB* job = taken[i];
        const uint64_t off = uint64_t(job->range.index - r.index) * unit;
        if (job->data != nullptr && off + job->data_len <= size) {
            std::memcpy(buf + off, job->data, job->data_len);
        }
        release_job_data(job);
        // The head takes over the reporting duty of the job it absorbs. Since absorbing stops at a
        // batch end, the mark that arrives here belongs to the head's own batch.
        head->callback = job->callback;
        head->user_data = job->user_data;
        head->batch_end = job->batch_end;
        for (LIST_NODE* m = at->next; m != &file->write_queue.sentinel; m = m->next) {
            if (m->data == job) {
                list_erase(&file->write_queue, m);
                break;
            }
        }
        pool_free(g.job_pool, job);
    }
    // Set after the head's old data was released above. With the flag set earlier,
    // release_job_data would treat the node's buffer as a merge buffer.
    head->merged = 1;
    head->range = r;
    head->data = buf;
    head->data_len = static_cast<uint32_t>(bytes);
}

int32_t on_write_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t);
int32_t on_read_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t);

constexpr uint32_t kFreedBlock = 0xFFFFFFFEu;  // block index of a slot emptied by a move

// Kind 3: block b is due in its own slot, where another block c sits. c is
// read whole and queued right behind the current (head) write job as a write
// into a new slot, taking over the head's batch end; slot b is then free.
int32_t displace_block(FM_FILE* file, uint32_t b) {
    FM_BLOCK_MAP& map = file->block_map;
    FM_JOB* head = head_of(&file->write_queue);
    if (head == nullptr) return FM_ERR_NO_SLOT;
    // c is the block that now sits in b's place. Its bytes are read synchronously here, because
    // the head job is about to overwrite them and the queued job needs its own copy.
    const uint32_t c = map.slots[b].block_index;
    const uint64_t bs = file->block_size;
    const uint64_t start = uint64_t(c) * bs;
    if (c >= file->block_total || start >= file->size) return FM_ERR_BLOCK_MAP;
    // The last block of a file may be short. With a block size of 100 and a file size of 250,
    // block 2 starts at 200 and is 50 bytes long.
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(bs, file->size - start));
    const uint32_t unit = range_unit_size();
    // Rounded up to whole units, because release_job_data works out the buffer size from range.num
    // when it gives the bytes back to the budget.
    const uint32_t units = static_cast<uint32_t>((uint64_t(len) + unit - 1) / unit);
    void* mem = nullptr;
    if (pw_malloc(uint64_t(units) * unit, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    uint32_t n = 0;
    int32_t ret = pw_pread(file->fd, mem, len, uint64_t(b) * bs, &n);
    if (ret == 0 && n == 0) ret = FM_ERR_REARRANGE_NO_DATA;
    FM_JOB* job = nullptr;
    if (ret == 0) ret = pool_alloc(g.job_pool, &job);
    if (ret == 0) {
        *job = FM_JOB{};
        job->batch = head->batch;
        job->callback = head->callback;
        job->user_data = head->user_data;
        job->operation = DEVICE_OP_FILE_WRITE;
        job->batch_end = head->batch_end;
        job->merged = 1;
        job->range = RANGE{static_cast<uint32_t>(start / unit), units};
        job->data = static_cast<char*>(mem);
        job->data_len = n;
        // Placed directly after the head, so the displaced block is written next, before the other
        // queued jobs. On failure the error path below still owns and frees the buffer.
        if (list_insert(&file->write_queue, job, file->write_queue.sentinel.next->next) != 0) {
            pool_free(g.job_pool, job);
            ret = ERR_OUT_OF_MEMORY;
        }
    }
    if (ret != 0) {
        pw_free(mem);
        return ret;
    }
    g.merge_bytes += units * unit;  // released like a merge buffer
    // The inserted job carries the batch end from now on, so the batch is reported once the
    // displaced block has been written too.
    head->batch_end = 0;
    // With its slot emptied, block c has no place until its job runs and block_slot assigns one.
    map.slots[b] = FM_SLOT{kFreedBlock, 0};
    return 0;
}

// Slot of a block of a block-mapped file; a write gives a block without one
// the slot the file's kind says.
int32_t block_slot(FM_FILE* file, uint32_t block, bool write, uint32_t* slot) {
    FM_BLOCK_MAP& map = file->block_map;
    if (map.slots == nullptr) return write ? FM_ERR_NO_SLOT : FM_ERR_CLOSING;
    // The same search serves reads and writes, so a rewritten block stays in the slot it has. A
    // read of a block without a slot ends in FM_ERR_CLOSING below.
    for (uint32_t s = 0; s < map.slot_count; ++s) {
        if (map.slots[s].valid && map.slots[s].block_index == block) {
            *slot = s;
            return 0;
        }
    }
    if (!write) return FM_ERR_CLOSING;
    // For this kind a block goes to its own slot once the used area reaches that far. Writing
    // block 2 first puts it in slot 0; writing block 0 then moves it out, and since 2 is not below
    // used_slots 1, it is appended as slot 1. Other block-mapped kinds append in order of arrival.
    if (file->kind == FM_KIND_BLOCK_MAPPED && block < map.used_slots && block < map.slot_count) {
        if (map.slots[block].valid) {
            const int32_t ret = displace_block(file, block);
            if (ret != 0) return ret;
        }
        map.slots[block] = FM_SLOT{block, 1};
        *slot = block;
        return 0;
    }
    if (map.used_slots >= map.slot_count) return FM_ERR_NO_SLOT;
    uint64_t kib = 0;
    // Checked before the map is touched, so a refusal leaves it unchanged. If the free space
    // cannot be read, the slot is given anyway.
    if (pw_get_free_space(file->path, &kib) == 0 && kib < kSlotSpaceKib) return ERR_PW_DISK_FULL;
    *slot = map.used_slots;
    map.slots[*slot] = FM_SLOT{block, 1};
    ++map.used_slots;
    return 0;
}

// The next piece of a transfer: its file offset and length.
int32_t next_piece(FM_FILE* file, FM_JOB* job, uint32_t total, bool write, uint64_t* offset, uint32_t* len) {
    // done moves the start on, so a transfer over several blocks comes back here once per piece,
    // and a failed piece is worked out again from the same position.
    const uint64_t pos = range_unit_to_pos(job->range.index) + job->done;
    const uint32_t left = total - job->done;
    if (file->kind == FM_KIND_PLAIN) {
        *offset = pos;
        *len = left;
        return 0;
    }
    const uint32_t bs = file->block_size;
    if (bs == 0) return write ? FM_ERR_NO_SLOT : FM_ERR_CLOSING;
    // A piece ends at the block border, because neighbouring blocks may lie in distant slots. With
    // blocks of 100, a transfer of 120 bytes at 250 gives 50 bytes in block 2, then 70 in block 3.
    const uint64_t in_block = pos % bs;
    uint32_t slot = 0;
    int32_t ret = block_slot(file, static_cast<uint32_t>(pos / bs), write, &slot);
    if (ret != 0) return ret;
    *offset = uint64_t(slot) * bs + in_block;
    *len = static_cast<uint32_t>(std::min<uint64_t>(left, bs - in_block));
    return 0;
}

// Posts the next piece of the head job and marks the direction busy. On an error nothing is in
// flight and the job is still queued, so the caller has to settle it.
int32_t post_transfer(FM_FILE* file, FM_JOB* job, bool write) {
    char* base = write ? job->data : job->node->buffer;
    const uint32_t total = write ? job->data_len : job->node->data_length;
    uint64_t offset = 0;
    uint32_t len = 0;
    int32_t ret = next_piece(file, job, total, write, &offset, &len);
    if (ret != 0) return ret;
    FILE_IO_REQ req{base + job->done, len, offset, 0};
    if (write && file->kind == FM_KIND_PLAIN && file->write_tap != nullptr) {
        req.tap = file->write_tap;
        req.tap_user = file->write_tap_user;
        req.tap_pos = offset;
    }
    job->piece = len;
    uint32_t group = 1;
    if (write && file->kind == FM_KIND_PLAIN) {
        // The jobs queued behind the head go with it, whole and in order.
        if (file->write_runs == nullptr) {
            // Allocated on the first plain write and reused until free_file. One array per file is
            // enough, as a file has one write in flight at a time. Without it the head is simply
            // written alone.
            void* mem = nullptr;
            if (pw_malloc(sizeof(FILE_IO_RUN) * (kGroupJobs - 1), &mem) == 0) file->write_runs = mem;
        }
        auto* runs = static_cast<FILE_IO_RUN*>(file->write_runs);
        uint64_t bytes = len;
        LIST_NODE* n = file->write_queue.sentinel.next->next;
        for (; runs != nullptr && n != &file->write_queue.sentinel && group < kGroupJobs; n = n->next) {
            auto* next = static_cast<FM_JOB*>(n->data);
            if (next->cancelled || next->operation != DEVICE_OP_FILE_WRITE || next->done != 0) break;
            // Merging has to come before the size test, since it can raise this job's data_len. It
            // removes nodes behind n but not n itself, so the loop can go on from n->next.
            merge_at(file, n);
            // With 900000 bytes gathered, a job of 200000 would pass 1048576 and stays queued for
            // a later write.
            if (bytes + next->data_len > kGroupBytes) break;
            runs[group - 1] = FILE_IO_RUN{next->data, next->data_len, range_unit_to_pos(next->range.index)};
            bytes += next->data_len;
            ++group;
        }
        req.more = group > 1 ? runs : nullptr;
        req.more_count = group - 1;
    }
    MSG_INFO info{};
    info.device = static_cast<uint32_t>(file->fd);
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_FILE;
    info.operation = write ? DEVICE_OP_FILE_WRITE : DEVICE_OP_FILE_READ;
    info.op_param = &req;
    info.user_data = file;
    ret = asyn_post_msg(&info, write ? on_write_msg : on_read_msg, 1, g.rw_timeout, nullptr);
    if (ret != 0) return errcode_pass_up(ret);
    if (write) {
        ++g.write_posts;
        file->writing = 1;
        // Tells on_write_msg how many jobs at the head of the queue this write covers.
        file->write_group = group;
    } else {
        file->reading = 1;
    }
    return 0;
}

// Removes jobs from the head up to the batch end and reports result to the batch.
void fail_batch(FM_FILE* file, int32_t result) {
    // Failure of one job drops the rest of its batch: if the second of four jobs fails, jobs two
    // to four go and the callback runs once. A resize at the head stops the loop, as it belongs to
    // no batch.
    while (FM_JOB* job = head_of(&file->write_queue)) {
        if (job->operation != DEVICE_OP_FILE_WRITE) break;
        pop_head(&file->write_queue);
        release_job_data(job);
        const bool end = job->batch_end != 0;
        if (end) finish_batch(file, job, result);
        pool_free(g.job_pool, job);
        if (end) break;
    }
}

// Starts the next write or resize, first settling jobs that cannot run. The loop repeats after a
// cancelled or failed job and leaves once something is posted or has to wait. It may be called at
// any time; while a write is in flight it starts nothing.
void run_write_queue(FM_FILE* file) {
    while (!file->writing) {
        FM_JOB* job = head_of(&file->write_queue);
        if (job == nullptr) break;
        if (job->operation == DEVICE_OP_FILE_OPEN) {
            // The handlers of reads, opens and syncs call this function again, so the resize
            // starts when the last of them is done.
            if (file->reading || file->opening || file->syncing) return;  // never close a descriptor in use
            if (job->cancelled && file->closing) {
                complete_resize_job(file, FM_ERR_OPEN_AFTER_CLOSE);
                continue;
            }
            run_resize_job(file, job);
            return;
        }
        // Cancelled jobs are still taken out one at a time in order, so the batch hears
        // FM_ERR_WRITE_CANCELLED once, from its last job.
        if (job->cancelled) {
            pop_head(&file->write_queue);
            release_job_data(job);
            if (job->batch_end) finish_batch(file, job, FM_ERR_WRITE_CANCELLED);
            pool_free(g.job_pool, job);
            continue;
        }
        if (!file->opened || file->fd < 0) {
            if (file->opening) return;               // runs again when the open completes
            fail_batch(file, ERR_INVALID_ARGUMENT);  // the open failed
            continue;
        }
        // Block-mapped files skip merging; their transfers are cut at block borders anyway.
        if (file->kind == FM_KIND_PLAIN) merge_at(file, file->write_queue.sentinel.next);
        const int32_t ret = post_transfer(file, job, true);
        if (ret != 0) {
            fail_batch(file, ret);
            continue;
        }
        return;
    }
    maybe_post_close(file);
}

// Completes the jobs of a write that covered several: each one the write
// moved in full is done (in order); the first one it did not is tried again,
// or its batch fails once the tries are spent. Callbacks run meanwhile: the
// file still counts as writing, so that none of them starts another write.
void complete_group(FM_FILE* file, const FILE_IO_REQ* req, uint32_t group, int32_t code) {
    uint64_t moved = req != nullptr ? req->done : 0;
    for (uint32_t i = 0; i < group; ++i) {
        FM_JOB* job = head_of(&file->write_queue);
        if (job == nullptr || job->cancelled || job->operation != DEVICE_OP_FILE_WRITE) break;
        // The head was posted as a piece, while the jobs behind it were sent whole. With needs of
        // 100, 200 and 50 and 250 bytes moved, the first job is done, the second finds 150 left
        // and is short, and the third stays queued untouched.
        const uint32_t need = i == 0 ? job->piece : job->data_len;
        if (moved < need) {
            // A short write may arrive with code 0, but the batch must not be told that it
            // succeeded.
            if (code == 0) code = FM_ERR_SHORT_IO;
            if (++job->attempts >= kMaxAttempts) fail_batch(file, code);
            break;
        }
        moved -= need;
        pop_head(&file->write_queue);
        release_job_data(job);
        if (job->batch_end) finish_batch(file, job, 0);
        pool_free(g.job_pool, job);
    }
}

// Completion of a write. One that covered several jobs goes to complete_group; otherwise the head
// job is advanced, retried or finished here. A failed job below the limit just stays at the head,
// and run_write_queue posts it again.
int32_t on_write_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* file = static_cast<FM_FILE*>(info->user_data);
    const auto* req = static_cast<const FILE_IO_REQ*>(info->op_param);
    const uint32_t group = file->write_group;
    file->write_group = 0;
    if (group > 1) {
        complete_group(file, req, group, code);
        file->writing = 0;
        run_write_queue(file);
        run_read_queue(file);
        maybe_post_close(file);
        return 0;
    }
    file->writing = 0;
    FM_JOB* job = head_of(&file->write_queue);
    if (job != nullptr && !job->cancelled && job->operation == DEVICE_OP_FILE_WRITE) {
        if (code == 0 && (req == nullptr || req->done != job->piece)) code = FM_ERR_SHORT_IO;
        // done grows by full pieces only, so a retry repeats the failed piece and not the ones
        // before it.
        if (code == 0) job->done += job->piece;
        if (code != 0) {
            // A block-mapped file out of space is reported at once.
            const bool no_space = file->kind != FM_KIND_PLAIN && code == kNoSpace;
            // The count covers the whole job and is not reset between pieces, so a transfer over
            // many blocks has three failures in total to spend.
            if (++job->attempts >= kMaxAttempts || no_space) fail_batch(file, code);
        } else if (job->done < job->data_len) {
            // The next piece of a block-mapped transfer; the queue posts it.
        } else {
            pop_head(&file->write_queue);
            release_job_data(job);
            if (job->batch_end) finish_batch(file, job, 0);
            pool_free(g.job_pool, job);
        }
    }
    run_write_queue(file);
    run_read_queue(file);  // a resize may have waited for this transfer
    maybe_post_close(file);
    return 0;
}

// ---- reads ----

void complete_read(FM_FILE* file, FM_JOB* job, int32_t result, uint32_t bytes) {
    // The job is popped and freed before the callback, so the callback can queue another read. The
    // request goes back to the caller, who owns it.
    pop_head(&file->read_queue);
    auto cb = reinterpret_cast<FM_READ_CALLBACK>(job->callback);
    void* user = job->user_data;
    RANGE_DATA_BUFFER* request = job->node;
    pool_free(g.job_pool, job);
    if (cb != nullptr) cb(file, user, request, result, bytes);
}

// The counterpart of run_write_queue for reads, with one read in flight per file. It can run
// beside a write, as the two have separate flags and queues.
void run_read_queue(FM_FILE* file) {
    while (!file->reading) {
        FM_JOB* job = head_of(&file->read_queue);
        if (job == nullptr) break;
        // Tested before the resize and open checks, so cancelled reads are reported even when the
        // file will not open again.
        if (job->cancelled) {
            complete_read(file, job, FM_ERR_READ_CANCELLED, 0);
            continue;
        }
        // Holds new reads back, so the descriptor falls idle and the resize can close it;
        // on_open_msg runs this queue again after the reopen.
        if (file->resize_pending) return;
        if (!file->opened || file->fd < 0) {
            if (file->opening) return;
            complete_read(file, job, ERR_INVALID_ARGUMENT, 0);
            continue;
        }
        const int32_t ret = post_transfer(file, job, false);
        if (ret != 0) {
            complete_read(file, job, ret, 0);
            continue;
        }
        return;
    }
    maybe_post_close(file);
}

int32_t on_read_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* file = static_cast<FM_FILE*>(info->user_data);
    const auto* req = static_cast<const FILE_IO_REQ*>(info->op_param);
    file->reading = 0;
    FM_JOB* job = head_of(&file->read_queue);
    // A read cancelled in flight is not reported here. It stays at the head, and run_read_queue
    // below ends it with FM_ERR_READ_CANCELLED.
    if (job != nullptr && !job->cancelled) {
        const uint32_t want = job->node->data_length;
        if (code == 0 && (req == nullptr || req->done != job->piece)) code = FM_ERR_SHORT_IO;
        if (code == 0) job->done += job->piece;
        if (code != 0) {
            const bool no_space = file->kind != FM_KIND_PLAIN && code == kNoSpace;
            // Below the limit the job stays queued and run_read_queue posts the same piece again.
            if (++job->attempts >= kMaxAttempts || no_space) complete_read(file, job, code, 0);
        } else if (job->done >= want) {
            complete_read(file, job, 0, want);
        }
    }
    run_write_queue(file);  // a resize may have waited for this read
    run_read_queue(file);
    maybe_post_close(file);
    return 0;
}

// With writes set, resize jobs are passed over: file_manager_resize and a large close cancel data
// without touching a queued resize.
void cancel_queue(LIST* q, bool writes) {
    for (LIST_NODE* n = q->sentinel.next; n != &q->sentinel; n = n->next) {
        auto* job = static_cast<FM_JOB*>(n->data);
        if (!writes || job->operation == DEVICE_OP_FILE_WRITE) job->cancelled = 1;
    }
}

}  // namespace

// Creates the pools and reads the settings. A failure at any point releases the pools made so far,
// so the module is either fully set up or not at all.
int32_t file_manager_module_init(void) {
    struct PoolSpec {
        MPOOL** pool;
        uint32_t size;
        uint32_t count;
    } specs[] = {{&g.file_pool, sizeof(FM_FILE), 8},
                 {&g.open_pool, sizeof(FILE_OPEN_REQ), 8},
                 {&g.transfer_pool, sizeof(FILE_IO_REQ), 16},
                 {&g.close_pool, sizeof(FM_CLOSE_REQ), 8},
                 {&g.block_job_pool, sizeof(FM_JOB), 20},
                 {&g.batch_pool, sizeof(LIST), 32},
                 {&g.job_pool, sizeof(FM_JOB), 32}};
    for (auto& s : specs) {
        int32_t ret = mpool_create(s.size, s.count, 0, s.pool);
        if (ret != 0) {
            file_manager_module_uninit();
            return errcode_pass_up(ret);
        }
    }
    int32_t open_timeout = -1, rw_timeout = 15000, close_timeout = 5000, merge = 8;
    int32_t ret = settings_get_int("file_manager.open_file_timeout", &open_timeout);
    if (ret == 0) ret = settings_get_int("file_manager.rw_file_timeout", &rw_timeout);
    if (ret == 0) ret = settings_get_int("file_manager.close_file_timeout", &close_timeout);
    if (ret == 0) ret = settings_get_int("file_manager.max_merge_range_num", &merge);
    if (ret != 0) {
        file_manager_module_uninit();
        return errcode_pass_up(ret);
    }
    // A negative setting means no timeout for that kind of operation.
    g.open_timeout = open_timeout < 0 ? MSG_TIMEOUT_NONE : static_cast<uint32_t>(open_timeout);
    g.rw_timeout = rw_timeout < 0 ? MSG_TIMEOUT_NONE : static_cast<uint32_t>(rw_timeout);
    g.close_timeout = close_timeout < 0 ? MSG_TIMEOUT_NONE : static_cast<uint32_t>(close_timeout);
    // Held between 1 and 64. At 1 merging is off in effect, since joining a following job gives at
    // least two units.
    g.max_merge_units = merge < 1 ? 1 : (merge > 64 ? 64 : static_cast<uint32_t>(merge));
    g.merge_bytes = 0;
    g.live_files = 0;
    return 0;
}

// Files should be closed first: once a pool pointer is null, pool_free would hand an object of
// that pool to pw_free. It copes with pools that were never created, as a failed init needs.
int32_t file_manager_module_uninit(void) {
    for (MPOOL** p :
         {&g.file_pool, &g.open_pool, &g.transfer_pool, &g.close_pool, &g.block_job_pool, &g.batch_pool, &g.job_pool}) {
        if (*p != nullptr) mpool_destroy(*p);
        *p = nullptr;
    }
    return 0;
}

uint32_t file_manager_merge_bytes(void) { return g.merge_bytes; }

uint32_t file_manager_write_posts(void) { return g.write_posts; }

uint32_t file_manager_live_files(void) { return g.live_files; }

// Creates the record and posts the open. A return of 0 means the result comes through the
// callback, and that includes a failed open; other codes mean no file was made and no callback
// will run. The caller has to close the file even after a failed open, as nothing else frees it.
int32_t file_manager_open(const char* name, const char* path, uint64_t size, void* user_data, FM_OPEN_CALLBACK callback,
                          FM_FILE** out, uint32_t kind) {
    if (name == nullptr || path == nullptr || callback == nullptr || out == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    *out = nullptr;
    const size_t name_len = std::strlen(name), path_len = std::strlen(path);
    if (name_len == 0) return ERR_INVALID_ARGUMENT;
    // Strictly shorter than the arrays, so the terminators copied below fit and full_path cannot
    // overrun its buffer.
    if (name_len >= FM_NAME_SIZE || path_len >= FM_PATH_SIZE) return FI_ERR_TOO_LONG;
    FM_FILE* file = nullptr;
    int32_t ret = pool_alloc(g.file_pool, &file);
    if (ret != 0) return ret;
    // Clears flags, pointers and the block map in one go; the fields whose empty value is not zero
    // are set one by one below.
    std::memset(static_cast<void*>(file), 0, sizeof(*file));
    std::memcpy(file->name, name, name_len + 1);
    std::memcpy(file->path, path, path_len + 1);
    file->name_len = static_cast<uint32_t>(name_len);
    file->path_len = static_cast<uint32_t>(path_len);
    file->size = size;
    file->fd = -1;
    file->kind = kind;
    file->block_map.spare_block = FM_NONE;
    file->block_map.moving_slot = FM_NONE;
    for (LIST* l :
         {&file->bm_write_queue, &file->bm_sync_queue, &file->bm_read_queue, &file->read_queue, &file->write_queue}) {
        list_init(l);
    }
    file->open_callback = callback;
    file->open_user_data = user_data;
    ++g.live_files;
    *out = file;
    // Done last, after *out is set: a refused open runs the callback inside this call, and by then
    // the caller must already have the handle.
    post_open(file);
    return 0;
}

// Queues one job per node as a single batch and starts the queue. An empty list returns 0 without
// a callback. After a return of 0 the result comes through the callback, possibly before this
// function returns.
int32_t file_manager_write(FM_FILE* file, LIST* nodes, FM_WRITE_CALLBACK callback, void* user_data) {
    if (file == nullptr || nodes == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    if (nodes->size == 0) return 0;
    LIST* batch = nullptr;
    int32_t ret = pool_alloc(g.batch_pool, &batch);
    if (ret != 0) return ret;
    list_init(batch);
    // Make every job first, so that a shortage leaves the caller's list intact.
    const uint32_t count = nodes->size;
    FM_JOB* first_job = nullptr;
    LIST made;
    list_init(&made);
    for (uint32_t i = 0; i < count; ++i) {
        FM_JOB* job = nullptr;
        if (pool_alloc(g.job_pool, &job) != 0 || list_push(&made, job) != 0) {
            pool_free(g.job_pool, job);
            void* data = nullptr;
            while (made.size > 0 && list_pop(&made, &data) == 0) pool_free(g.job_pool, data);
            pool_free(g.batch_pool, batch);
            return ERR_OUT_OF_MEMORY;
        }
        if (first_job == nullptr) first_job = job;
    }
    // The point of no return: from here on the nodes belong to the batch, and nothing below
    // reports a failure to the caller.
    list_cat(batch, nodes);
    LIST_NODE* jn = made.sentinel.next;
    // The two lists are walked together; made holds one job per node counted above, so they end at
    // the same time.
    for (LIST_NODE* n = batch->sentinel.next; n != &batch->sentinel; n = n->next, jn = jn->next) {
        auto* job = static_cast<FM_JOB*>(jn->data);
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        *job = FM_JOB{};
        job->node = node;
        job->batch = batch;
        job->callback = reinterpret_cast<void*>(callback);
        job->user_data = user_data;
        job->operation = DEVICE_OP_FILE_WRITE;
        job->batch_end = n->next == &batch->sentinel ? 1 : 0;
        job->range = node->range;
        job->data = node->buffer;
        job->data_len = node->data_length;
    }
    list_cat(&file->write_queue, &made);
    run_write_queue(file);
    return 0;
}

// Queues a read. The request stays the caller's, and it and its buffer must remain valid until the
// callback, since the job keeps just a pointer to it.
int32_t file_manager_read(FM_FILE* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user_data) {
    if (file == nullptr || request == nullptr || request->buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    FM_JOB* job = nullptr;
    int32_t ret = pool_alloc(g.job_pool, &job);
    if (ret != 0) return ret;
    *job = FM_JOB{};
    job->node = request;
    job->callback = reinterpret_cast<void*>(callback);
    job->user_data = user_data;
    job->operation = DEVICE_OP_FILE_READ;
    job->batch_end = 1;
    job->range = request->range;
    if (list_push(&file->read_queue, job) != 0) {
        pool_free(g.job_pool, job);
        return ERR_OUT_OF_MEMORY;
    }
    run_read_queue(file);
    return 0;
}

// Reads at once on the calling thread through a descriptor of its own. It bypasses the queues, so
// writes still waiting there are not seen, and it works on the path even if the file has not
// finished opening.
int32_t file_manager_read_sync(FM_FILE* file, RANGE_DATA_BUFFER* request) {
    if (file == nullptr || request == nullptr || request->buffer == nullptr) return ERR_INVALID_ARGUMENT;
    char path[kFullPathSize];
    full_path(file, path);
    int32_t fd = -1;
    int32_t ret = pw_open(path, 2 | PW_OPEN_NOFOLLOW, &fd);
    if (ret != 0) return ret;
    const uint64_t pos = range_unit_to_pos(request->range.index);
    if (file->kind == FM_KIND_PLAIN) {
        ret = pw_pread_full(fd, request->buffer, request->data_length, pos);
        if (ret == ERR_PW_SHORT_IO) ret = FM_ERR_SHORT_IO;
    } else {
        // Each block from its slot.
        const FM_BLOCK_MAP& map = file->block_map;
        uint64_t done = 0;
        // Goes block by block, as consecutive blocks may lie in unrelated slots. A block without a
        // valid slot ends the read, with the earlier blocks already in the buffer.
        while (ret == 0 && done < request->data_length) {
            if (file->block_size == 0 || map.slots == nullptr) {
                ret = FM_ERR_CLOSING;
                break;
            }
            const uint64_t at = pos + done;
            const uint32_t block = static_cast<uint32_t>(at / file->block_size);
            const uint64_t in_block = at % file->block_size;
            uint32_t slot = FM_NONE;
            for (uint32_t s = 0; s < map.slot_count; ++s) {
                if (map.slots[s].valid && map.slots[s].block_index == block) {
                    slot = s;
                    break;
                }
            }
            if (slot == FM_NONE) {
                ret = FM_ERR_CLOSING;
                break;
            }
            // Up to the block border or the end of the request, whichever is nearer. At offset 30
            // of a 100-byte block, a request with 200 bytes left takes 70.
            uint64_t len = file->block_size - in_block;
            if (len > request->data_length - done) len = request->data_length - done;
            ret = pw_pread_full(fd, request->buffer + done, static_cast<uint32_t>(len),
                                uint64_t(slot) * file->block_size + in_block);
            if (ret == ERR_PW_SHORT_IO) ret = FM_ERR_SHORT_IO;
            done += len;
        }
    }
    pw_close(fd);
    return ret;
}

namespace {

// Carries one sync to its handler. It is deleted there, or by file_manager_sync_then when the post
// fails.
struct SyncReq {
    FM_FILE* file;
    FM_SYNC_CALLBACK callback;
    void* user_data;
};

int32_t on_sync_msg(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* req = static_cast<SyncReq*>(info->user_data);
    FM_FILE* file = req->file;
    const FM_SYNC_CALLBACK cb = req->callback;
    void* const user = req->user_data;
    // The fields are copied out first, so the request can go before the callback runs.
    delete req;
    if (file->syncing > 0) --file->syncing;
    if (cb != nullptr) cb(file, user, code == MSG_CODE_CANCELLED ? FM_ERR_CLOSING : code);
    run_write_queue(file);  // a reopen may have waited for the sync
    maybe_post_close(file);
    return 0;
}

}  // namespace

int32_t file_manager_sync(FM_FILE* file, FM_SYNC_CALLBACK callback, void* user_data) {
    return file_manager_sync_then(file, nullptr, nullptr, callback, user_data);
}

// Posts a sync of the open file, with an optional step passed along for the operation. It does not
// look at the write queue, so a caller who needs queued writes on disk waits for their callbacks
// first.
int32_t file_manager_sync_then(FM_FILE* file, void (*then)(void* arg, int32_t* code), void* then_arg,
                               FM_SYNC_CALLBACK callback, void* user_data) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    if (!file->opened || file->fd < 0) return ERR_INVALID_ARGUMENT;
    auto* req = new (std::nothrow) SyncReq{file, callback, user_data};
    if (req == nullptr) return ERR_OUT_OF_MEMORY;
    const FILE_SYNC_REQ step{then, then_arg};
    MSG_INFO info{};
    info.device = static_cast<uint32_t>(file->fd);
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_FILE;
    info.operation = DEVICE_OP_FILE_SYNC;
    info.op_param = then != nullptr ? const_cast<FILE_SYNC_REQ*>(&step) : nullptr;
    info.user_data = req;
    const int32_t ret = asyn_post_msg(&info, on_sync_msg, 1, MSG_TIMEOUT_NONE, nullptr);
    if (ret != 0) {
        delete req;
        return errcode_pass_up(ret);
    }
    // A counter rather than a flag, as several syncs may be in flight. While it is not zero,
    // neither a resize nor a close touches the descriptor.
    ++file->syncing;
    return 0;
}

// Marks the file as closing and lets the remaining work run out; the last completion posts the
// real close. New reads, writes, syncs and plain-file resizes are refused from here on. The
// callback is the last moment at which the file may be used.
int32_t file_manager_close(FM_FILE* file, FM_CLOSE_CALLBACK callback, void* user_data) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    FM_CLOSE_REQ* req = nullptr;
    int32_t ret = pool_alloc(g.close_pool, &req);
    if (ret != 0) return ret;
    *req = FM_CLOSE_REQ{file, user_data, callback};
    file->close_req = req;
    file->closing = 1;
    // Smaller files keep their queued writes, which are carried out before the close.
    if (file->size > kLargeFile) cancel_queue(&file->write_queue, true);
    cancel_queue(&file->read_queue, false);
    // A pending resize cannot complete any more.
    for (LIST_NODE* n = file->write_queue.sentinel.next; n != &file->write_queue.sentinel; n = n->next) {
        auto* job = static_cast<FM_JOB*>(n->data);
        if (job->operation == DEVICE_OP_FILE_OPEN) job->cancelled = 1;
    }
    if (file->opening && file->open_msg_id != 0) {
        // The queues are left alone here: on_open_msg runs them once the cancelled open reports
        // back.
        asyn_cancel_msg(file->open_msg_id);  // its completion posts the close
        return 0;
    }
    run_write_queue(file);
    run_read_queue(file);
    maybe_post_close(file);
    return 0;
}

uint32_t file_manager_is_open(const FM_FILE* file) { return file != nullptr ? file->opened : 0; }

// Returns 1 if the file takes a tap, 0 for null or a block-mapped file. The tap is read when a
// write is posted, so a change does not affect one already in flight. A null tap removes it along
// with its argument.
int32_t file_manager_set_write_tap(FM_FILE* file, FM_WRITE_TAP tap, void* user_data) {
    if (file == nullptr || file->kind != FM_KIND_PLAIN) return 0;
    file->write_tap = tap;
    file->write_tap_user = tap != nullptr ? user_data : nullptr;
    return 1;
}

// For a block-mapped file this sets the geometry and creates an empty map, which has to happen
// before data is written or a map is loaded. For a plain file it just records the size;
// file_manager_resize is what changes the file on disk.
int32_t file_manager_set_file_size(FM_FILE* file, uint64_t size, uint32_t block_size) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->kind == FM_KIND_PLAIN) {
        file->size = size;
        return 0;
    }
    if (block_size == 0) return ERR_INVALID_ARGUMENT;
    // A repeated call with the same block size keeps the map and the recorded size, so blocks
    // already stored are not forgotten.
    if (block_size == file->block_size && file->block_map.slots != nullptr) return 0;
    const uint64_t total = (size + block_size - 1) / block_size;
    if (total > 0x3FFFFFF) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (total > 0 && (pw_malloc(total * sizeof(FM_SLOT), &mem) != 0 || mem == nullptr)) {
        return ERR_OUT_OF_MEMORY;
    }
    if (mem != nullptr) std::memset(mem, 0, total * sizeof(FM_SLOT));
    pw_free(file->block_map.slots);
    file->block_size = block_size;
    file->size = size;
    file->block_total = static_cast<uint32_t>(total);
    // For a size of 250 and blocks of 100 there are 3 blocks and the last one holds 50 bytes. A
    // size that divides evenly gives a full last block.
    file->last_block_len = total > 0 ? static_cast<uint32_t>(size - uint64_t(block_size) * (total - 1)) : 0;
    file->block_map = FM_BLOCK_MAP{file->block_total, 0, FM_NONE, FM_NONE, static_cast<FM_SLOT*>(mem)};
    return 0;
}

// Cancels queued data and puts a resize job behind it. The cancelled jobs are reported first, then
// the file is reopened at the new size, and writes made later land in the resized file.
// Block-mapped files and an unchanged size return 0 without a callback.
int32_t file_manager_resize(FM_FILE* file, uint64_t size, void* user_data, FM_OPEN_CALLBACK callback) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->kind != FM_KIND_PLAIN || size == file->size) return 0;
    if (file->closing) return FM_ERR_CLOSING;
    FM_JOB* job = nullptr;
    int32_t ret = pool_alloc(g.job_pool, &job);
    if (ret != 0) return ret;
    *job = FM_JOB{};
    job->operation = DEVICE_OP_FILE_OPEN;
    job->callback = reinterpret_cast<void*>(callback);
    job->user_data = user_data;
    job->batch_end = 1;
    file->new_size = size;
    cancel_queue(&file->write_queue, true);
    cancel_queue(&file->read_queue, false);
    if (list_push(&file->write_queue, job) != 0) {
        pool_free(g.job_pool, job);
        return ERR_OUT_OF_MEMORY;
    }
    // Set before the queues run, so that no read starts between here and the reopen.
    file->resize_pending = 1;
    run_write_queue(file);
    run_read_queue(file);
    return 0;
}

uint32_t file_manager_block_map_size(const FM_FILE* file) {
    if (file == nullptr || file->kind == FM_KIND_PLAIN || file->block_map.slots == nullptr) return 0;
    // Four words of header and two words per slot: a map of 3 slots takes 40 bytes.
    return 16 + 8 * file->block_map.slot_count;
}

int32_t file_manager_save_block_map(FM_FILE* file, char** pos, int32_t* left) {
    if (file == nullptr || pos == nullptr || left == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->kind == FM_KIND_PLAIN || file->block_map.slots == nullptr) return 0;
    const FM_BLOCK_MAP& map = file->block_map;
    if (map.used_slots > map.slot_count) return FM_ERR_BLOCK_MAP;
    // The order is fixed by read_map_words and read_map_slots: slot count, used slots, spare
    // block, moving slot, then block index and valid flag per slot. A change here has to be made
    // there too.
    int32_t ret = buf_write_u32(pos, left, map.slot_count);
    if (ret == 0) ret = buf_write_u32(pos, left, map.used_slots);
    if (ret == 0) ret = buf_write_u32(pos, left, map.spare_block);
    if (ret == 0) ret = buf_write_u32(pos, left, map.moving_slot);
    for (uint32_t s = 0; ret == 0 && s < map.slot_count; ++s) {
        ret = buf_write_u32(pos, left, map.slots[s].block_index);
        if (ret == 0) ret = buf_write_u32(pos, left, map.slots[s].valid);
    }
    return ret;
}

namespace {

// The four words of a stored block map, checked against the file.
int32_t read_map_words(const FM_FILE* file, char** pos, int32_t* left, FM_BLOCK_MAP* map) {
    if (buf_read_u32(pos, left, &map->slot_count) != 0 || buf_read_u32(pos, left, &map->used_slots) != 0 ||
        buf_read_u32(pos, left, &map->spare_block) != 0 || buf_read_u32(pos, left, &map->moving_slot) != 0) {
        return FM_ERR_BLOCK_MAP;
    }
    // The map has to fit the geometry the file has now, so file_manager_set_file_size must have
    // run first. used_slots is checked because later loops use it as a bound on the table.
    if (file->block_size == 0 || map->slot_count != file->block_total || map->used_slots > map->slot_count) {
        return FM_ERR_BLOCK_MAP;
    }
    // The slot table must be there in full before anything is allocated for it.
    if (uint64_t(map->slot_count) * 8 > uint64_t(*left)) return FM_ERR_BLOCK_MAP;
    return 0;
}

// The slot table.
int32_t read_map_slots(char** pos, int32_t* left, FM_BLOCK_MAP* map) {
    for (uint32_t s = 0; s < map->slot_count; ++s) {
        FM_SLOT& slot = map->slots[s];
        if (buf_read_u32(pos, left, &slot.block_index) != 0 || buf_read_u32(pos, left, &slot.valid) != 0) {
            return FM_ERR_BLOCK_MAP;
        }
    }
    return 0;
}

// A valid slot may not repeat a block that an earlier valid slot other than
// the moving slot holds. The valid slots are sorted by (block, slot): within
// one block's run, a second slot repeats the first unless the first is the
// moving slot and there is no third.
int32_t check_map_repeats(const FM_BLOCK_MAP& map) {
    if (map.slot_count == 0) return 0;
    void* mem = nullptr;
    if (pw_malloc(uint64_t(map.slot_count) * sizeof(uint64_t), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* keys = static_cast<uint64_t*>(mem);
    uint32_t n = 0;
    for (uint32_t s = 0; s < map.slot_count; ++s) {
        // The block goes in the high half and the slot in the low half, so sorting plain numbers
        // brings equal blocks together with the lower slot first.
        if (map.slots[s].valid) keys[n++] = uint64_t(map.slots[s].block_index) << 32 | s;
    }
    std::sort(keys, keys + n);
    int32_t ret = 0;
    for (uint32_t i = 0; i < n && ret == 0;) {
        uint32_t j = i + 1;
        while (j < n && keys[j] >> 32 == keys[i] >> 32) ++j;
        const bool first_moving = static_cast<uint32_t>(keys[i]) == map.moving_slot;
        // Block 5 in slots 2 and 7 passes if moving_slot is 2 and fails if it is 7 or unset; a
        // third slot with block 5 fails in any case.
        if (j - i >= 3 || (j - i == 2 && !first_moving)) ret = FM_ERR_BLOCK_MAP;
        i = j;
    }
    pw_free(keys);
    return ret;
}

// The temporary file on disk may not be shorter than what the map says it
// holds by a whole block or more.
int32_t check_map_on_disk(const FM_FILE* file, const FM_BLOCK_MAP& map) {
    char path[kFullPathSize];
    full_path(file, path);
    uint64_t on_disk = 0;
    int64_t mtime = 0;
    // A file that is missing or cannot be examined counts as empty.
    if (pw_stat(path, &on_disk, &mtime) != 0) on_disk = 0;
    uint64_t need = uint64_t(map.used_slots) * file->block_size;
    // The last block may be short, so the slots together can claim more than the file's size. Four
    // slots of 100 in a file of 350 need 350; 251 bytes on disk pass, as 99 are missing, and 250
    // are refused.
    if (need > file->size) need = file->size;
    return on_disk < need && need - on_disk >= file->block_size ? FM_ERR_BLOCK_MAP : 0;
}

}  // namespace

// Replaces the file's map with a stored one. The new map is built and checked on the side, and the
// old one is freed after the last check, so a rejected map leaves the file as it was.
int32_t file_manager_load_block_map(FM_FILE* file, const uint8_t* data, uint32_t length) {
    if (file == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    if (file->kind == FM_KIND_PLAIN) return 0;
    if (length > 0x7FFFFFFFu) return FM_ERR_BLOCK_MAP;
    char* pos = const_cast<char*>(reinterpret_cast<const char*>(data));
    int32_t left = static_cast<int32_t>(length);
    FM_BLOCK_MAP map{};
    int32_t ret = read_map_words(file, &pos, &left, &map);
    if (ret != 0) return ret;
    void* mem = nullptr;
    if (map.slot_count > 0 && (pw_malloc(uint64_t(map.slot_count) * sizeof(FM_SLOT), &mem) != 0 || mem == nullptr)) {
        return ERR_OUT_OF_MEMORY;
    }
    map.slots = static_cast<FM_SLOT*>(mem);
    ret = read_map_slots(&pos, &left, &map);
    if (ret == 0) ret = check_map_repeats(map);
    if (ret == 0) ret = check_map_on_disk(file, map);
    if (ret != 0) {
        pw_free(map.slots);
        return ret;
    }
    pw_free(file->block_map.slots);
    file->block_map = map;
    return 0;
}

// ---- rearrangement of a block-mapped file ----

namespace {

// One rearrangement from start to end, with a single move in flight at a time. The fields below
// len describe how the map changes when that move succeeds; rearrange_next fills them and
// on_move_written applies them.
struct Rearrange {
    FM_FILE* file;
    void* user_data;
    FM_OPEN_CALLBACK on_step;
    FM_OPEN_CALLBACK on_done;
    char* buffer;
    uint64_t src;
    uint64_t dst;
    uint32_t len;
    // the map update that completes the move
    uint32_t set_slot;  // slot := {set_block, 1}
    uint32_t set_block;
    uint32_t free_slot;  // slot := {-2, 0}, or FM_NONE
    uint32_t new_spare;
    uint32_t new_moving;
};

void rearrange_next(Rearrange* r);

// The single way out, for success and failure. It frees r, so callers must return without touching
// it. The busy flags drop before on_done, and the jobs that waited during the moves start after
// it.
void rearrange_end(Rearrange* r, int32_t result) {
    FM_FILE* file = r->file;
    file->writing = 0;
    file->reading = 0;
    pw_free(r->buffer);
    FM_OPEN_CALLBACK done = r->on_done;
    void* user = r->user_data;
    pw_free(r);
    if (done != nullptr) done(file, user, result);
    run_write_queue(file);
    run_read_queue(file);
    maybe_post_close(file);
}

// Posts one read or write of the move buffer. It uses a fixed timeout of 10000 in place of
// g.rw_timeout.
int32_t post_io(Rearrange* r, uint16_t op, uint64_t offset, uint32_t len, MSG_HANDLER handler) {
    FILE_IO_REQ req{r->buffer, len, offset, 0};
    MSG_INFO info{};
    info.device = static_cast<uint32_t>(r->file->fd);
    info.flags = MSG_INFO_FLAGS;
    info.device_type = DEVICE_TYPE_FILE;
    info.operation = op;
    info.op_param = &req;
    info.user_data = r;
    return errcode_pass_up(asyn_post_msg(&info, handler, 1, 10000, nullptr));
}

int32_t on_move_written(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* r = static_cast<Rearrange*>(info->user_data);
    const auto* req = static_cast<const FILE_IO_REQ*>(info->op_param);
    if (code == 0 && (req == nullptr || req->done != r->len)) code = FM_ERR_REARRANGE_SHORT_WRITE;
    if (code != 0) {
        rearrange_end(r, code);
        return 0;
    }
    FM_BLOCK_MAP& map = r->file->block_map;
    // The map changes after the copy has been written in full. If the move fails, the old slots
    // are still recorded and still hold their data.
    if (r->set_slot != FM_NONE) map.slots[r->set_slot] = FM_SLOT{r->set_block, 1};
    if (r->free_slot != FM_NONE) map.slots[r->free_slot] = FM_SLOT{kFreedBlock, 0};
    map.spare_block = r->new_spare;
    map.moving_slot = r->new_moving;
    // Runs with the map already updated, so a caller who saves the map here stores a state from
    // which the rearrangement can go on.
    if (r->on_step != nullptr) r->on_step(r->file, r->user_data, 0);
    rearrange_next(r);
    return 0;
}

int32_t on_move_read(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    auto* r = static_cast<Rearrange*>(info->user_data);
    const auto* req = static_cast<const FILE_IO_REQ*>(info->op_param);
    const uint32_t got = req != nullptr ? req->done : 0;
    // Reaching the end of the file is fine if some bytes came, as the last block can be short; no
    // bytes at all means the slot has nothing to move.
    if (code == ERR_END_OF_FILE || (code == 0 && got == 0)) code = got > 0 ? 0 : FM_ERR_REARRANGE_NO_DATA;
    if (code != 0) {
        rearrange_end(r, code);
        return 0;
    }
    // The write is cut to what was read, and on_move_written checks against this length.
    r->len = got;
    const int32_t ret = post_io(r, DEVICE_OP_FILE_WRITE, r->dst, r->len, on_move_written);
    if (ret != 0) rearrange_end(r, ret);
    return 0;
}

uint32_t slot_of_block(const FM_BLOCK_MAP& map, uint32_t block) {
    for (uint32_t s = 0; s < map.slot_count; ++s) {
        if (map.slots[s].valid && map.slots[s].block_index == block) return s;
    }
    return FM_NONE;
}

// Picks the next move from the map alone, so a loaded map with a move under way simply continues.
// With blocks 1 and 0 in slots 0 and 1: block 1 goes to the spare place and slot 0 is free; block
// 0 goes from slot 1 to slot 0; block 1 returns from the spare place to slot 1.
void rearrange_next(Rearrange* r) {
    FM_FILE* file = r->file;
    FM_BLOCK_MAP& map = file->block_map;
    const uint64_t bs = file->block_size;
    // Just past the last slot, so the parked block overwrites nothing.
    const uint64_t spare_place = uint64_t(map.slot_count) * bs;
    r->set_slot = r->free_slot = FM_NONE;
    if (map.moving_slot == FM_NONE) {
        uint32_t s = 0;
        for (; s < map.used_slots; ++s) {
            if (map.slots[s].valid && map.slots[s].block_index != s) break;
        }
        if (s >= map.used_slots) {
            // Everything is in place, and cutting the file to its real size also removes the spare
            // place behind the last slot.
            int32_t ret = pw_ftruncate(file->fd, file->size);
            uint64_t size = 0;
            if (ret == 0) ret = pw_file_size(file->fd, &size);
            rearrange_end(r, ret);
            return;
        }
        uint64_t kib = 0;
        if (pw_get_free_space(file->path, &kib) == 0 && kib < kSlotSpaceKib) {
            rearrange_end(r, ERR_PW_DISK_FULL);
            return;
        }
        r->src = uint64_t(s) * bs;
        r->dst = spare_place;
        r->free_slot = s;
        r->new_spare = map.slots[s].block_index;
        // moving_slot is the hole that the next move fills; spare_block remembers which block is
        // parked behind the slots.
        r->new_moving = s;
    } else if (map.spare_block != map.moving_slot) {
        const uint32_t m = map.moving_slot;
        // The hole at slot m wants block m. If no valid slot holds that block, the chain cannot go
        // on and the rearrangement ends with an error.
        const uint32_t t = slot_of_block(map, m);
        if (m >= map.slot_count || t == FM_NONE) {
            rearrange_end(r, FM_ERR_BLOCK_MAP);
            return;
        }
        r->src = uint64_t(t) * bs;
        r->dst = uint64_t(m) * bs;
        r->set_slot = m;
        r->set_block = m;
        r->free_slot = t;
        r->new_spare = map.spare_block;
        r->new_moving = t;
    } else {
        // The hole is now the home of the parked block. Bringing it back closes the chain and
        // clears both marks, and the next round looks for another misplaced block.
        const uint32_t m = map.moving_slot;
        if (m >= map.slot_count) {
            rearrange_end(r, FM_ERR_BLOCK_MAP);
            return;
        }
        r->src = spare_place;
        r->dst = uint64_t(m) * bs;
        r->set_slot = m;
        r->set_block = m;
        r->new_spare = FM_NONE;
        r->new_moving = FM_NONE;
    }
    const int32_t ret = post_io(r, DEVICE_OP_FILE_READ, r->src, file->block_size, on_move_read);
    if (ret != 0) rearrange_end(r, ret);
}

}  // namespace

int32_t file_manager_blocks_need_moving(const FM_FILE* file) {
    if (file == nullptr || file->kind == FM_KIND_PLAIN || file->block_map.slots == nullptr) return 0;
    const FM_BLOCK_MAP& map = file->block_map;
    // A move under way counts even if the slots look ordered, because a block may still be parked
    // in the spare place.
    if (map.moving_slot != FM_NONE) return 1;
    for (uint32_t s = 0; s < map.used_slots; ++s) {
        if (map.slots[s].valid && map.slots[s].block_index != s) return 1;
    }
    return 0;
}

// Moves each stored block into the slot of its own number. on_done is called once the work ends,
// with its result; for a plain file it runs inside this call. A return other than 0 means nothing
// was started and on_done will not be called.
int32_t file_manager_rearrange_blocks(FM_FILE* file, void* user_data, FM_OPEN_CALLBACK on_step,
                                      FM_OPEN_CALLBACK on_done) {
    if (file == nullptr || on_done == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    if (file->kind == FM_KIND_PLAIN) {
        on_done(file, user_data, 0);
        return 0;
    }
    // The moves use the descriptor and the map directly, so no transfer may be under way when they
    // begin.
    if (!file->opened || file->fd < 0 || file->block_size == 0 || file->block_map.slots == nullptr || file->writing ||
        file->reading) {
        return FM_ERR_BLOCK_MAP;
    }
    Rearrange* r = nullptr;
    void* mem = nullptr;
    if (pw_malloc(sizeof(Rearrange), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    r = static_cast<Rearrange*>(mem);
    *r = Rearrange{};
    if (pw_malloc(file->block_size, &mem) != 0 || mem == nullptr) {
        pw_free(r);
        return ERR_OUT_OF_MEMORY;
    }
    r->buffer = static_cast<char*>(mem);
    r->file = file;
    r->user_data = user_data;
    r->on_step = on_step;
    r->on_done = on_done;
    // The moves stand for the transfers in flight: queued jobs wait for the end.
    file->writing = 1;
    file->reading = 1;
    rearrange_next(r);
    return 0;
}
