// eMule data manager.
#include "engine/p2p/emule_data_manager.h"

#include <cstring>
#include <string>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "platform/log.h"

namespace {

// Takes in the bytes of one eMule download, passes them to the file record and proves them part by
// part against the MD4 part hashes. Data enters through emule_data_manager_put_data, which notes
// the sender and queues the parts it completes; a checker working on one part at a time reads them
// back unit by unit and settles them as good or bad. A bad part returns to the window offered to
// the dispatcher, and the range map tells who sent it. Once all parts are verified and the file
// record reports the file checked, the file is closed, and the close callback ends the task.
constexpr const char* kLog = "emule_dm";

uint64_t unit() { return range_unit_size(); }

// ---- part arithmetic over a data manager ----

uint32_t part_count(const EMULE_DATA_MANAGER* dm) { return emule_part_count(dm->file_size); }
// The cast keeps the product in 64 bits: part 442 already starts at byte 4,299,776,000, beyond
// what 32 bits hold.
uint64_t part_start(uint32_t part) { return uint64_t(part) * EMULE_PART_SIZE; }
bool part_verified(const EMULE_DATA_MANAGER* dm, uint32_t part) { return bitmap_get_lsb(&dm->part_bitmap, part) == 1; }
// The units tested are those that cover the part, so a unit shared with a neighbouring part must
// be there as well. A part number past the end of the file has no units and counts as not
// received.
bool part_received(EMULE_DATA_MANAGER* dm, uint32_t part) {
    const RANGE r = emule_part_units(dm->file_size, part);
    return r.num > 0 && file_info_range_is_received(&dm->file, &r) == 1;
}

// Whole units inside the bytes [start, end) (the unit holding the file's end
// counts when end is the file size).
RANGE inner_units(const EMULE_DATA_MANAGER* dm, uint64_t start, uint64_t end) {
    RANGE r{0, 0};
    if (end > start) range_from_bytes_inner(&r, start, end - start, dm->file_size);
    return r;
}

// The data manager can exist without a task (creation accepts null), in which case the failure is
// just logged.
void task_fail(EMULE_DATA_MANAGER* dm, int32_t code) {
    LOG_WARN(kLog, "task fails (%d)", code);
    if (dm->task != nullptr) emule_task_fail(dm->task, code);
}

// ---- window ----

void fill_window(EMULE_DATA_MANAGER* dm) {
    // The window is refilled only when it has run empty, and the cursor moves forward only. Once
    // the cursor has reached the file's end nothing is added here any more; a part that fails its
    // check is put back into the window by part_bad instead.
    if (range_list_size(&dm->window_ranges) > 0 || dm->window_cursor >= dm->file_size) return;
    const uint64_t left = dm->file_size - dm->window_cursor;
    const uint64_t bytes = left < EMULE_WINDOW_BYTES ? left : EMULE_WINDOW_BYTES;
    RANGE r{0, 0};
    range_from_bytes_cover(&r, dm->window_cursor, bytes, dm->file_size);
    if (r.num > 0) range_list_add(&dm->window_ranges, &r, nullptr, nullptr);
    // Units already on disk, for example from an earlier run, are not offered again. This may
    // leave the window empty; the cursor still moves on, so the next call looks at the following
    // stretch.
    range_list_delete_list(&dm->window_ranges, &dm->file.written_ranges);
    dm->window_cursor += bytes;
}

// ---- part checker ----

void checker_next(EMULE_DATA_MANAGER* dm);
void checker_read_units(EMULE_DATA_MANAGER* dm);
void await_completion(EMULE_DATA_MANAGER* dm);

// Idle means current is -1; 0 would name the first part. The queue, the retry timer and the
// reading flag are left alone, and the part given up is not queued again: that takes another call
// of queue_part.
void checker_idle(EMULE_PART_CHECKER* c) {
    c->current = -1;
    c->remaining = RANGE{0, 0};
}

// The part number itself is stored in the node's data pointer, so the entries own no memory and
// part 0 is a null pointer. Null data is therefore a valid entry.
bool queue_has(const LIST* queue, uint32_t part) {
    for (LIST_NODE* n = queue->sentinel.next; n != &queue->sentinel; n = n->next) {
        if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->data)) == part) return true;
    }
    return false;
}

// Keeps a part from being in the queue twice, or in the queue while it is being checked. Without
// this, data that arrives for a part in several pieces could have it hashed more than once.
void queue_part(EMULE_DATA_MANAGER* dm, uint32_t part) {
    EMULE_PART_CHECKER* c = &dm->checker;
    if (part_verified(dm, part) || c->current == static_cast<int32_t>(part) || queue_has(&c->queue, part)) return;
    list_push(&c->queue, reinterpret_cast<void*>(uintptr_t(part)));
}

// Queues every part of the bytes [start, end) that is wholly received and
// not verified, then starts checking when idle.
void queue_received_parts(EMULE_DATA_MANAGER* dm, uint64_t start, uint64_t end) {
    if (end <= start || dm->file_size == 0) return;
    const uint32_t first = static_cast<uint32_t>(start / EMULE_PART_SIZE);
    // The end is exclusive, hence end - 1. A unit may straddle two parts and complete both: if
    // units were 16,384 bytes, unit 593 would span bytes 9,715,712 to 9,732,096, which gives first
    // = 0 and last = 1.
    const uint32_t last = static_cast<uint32_t>((end - 1) / EMULE_PART_SIZE);
    for (uint32_t p = first; p <= last && p < part_count(dm); ++p) {
        if (!part_verified(dm, p) && part_received(dm, p)) queue_part(dm, p);
    }
    // The checker has one buffer and one MD4 state, so a new part may start only when no part is
    // current, no retry is due and no read is owed. If a retry timer is running, its callback
    // picks up the queue.
    if (dm->checker.current < 0 && dm->checker.retry_timer == 0 && !dm->checker.reading) checker_next(dm);
}

// One timer serves three waits, told apart by the checker's state: a current part goes on with its
// next unit, a filled queue starts its next part, and otherwise the end of the whole file is asked
// for again.
int32_t on_retry_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;  // cancelled: the data manager may be gone
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(info->user_data);
    // The timer has fired, so its id is dropped first: the steps below may start a new one, and a
    // leftover id would make await_completion and queue_received_parts believe that a retry is
    // still due.
    dm->checker.retry_timer = 0;
    if (dm->destroy_pending) return 0;
    if (dm->checker.current >= 0) {
        checker_read_units(dm);
    } else if (list_size(&dm->checker.queue) > 0) {
        checker_next(dm);
    } else {
        await_completion(dm);
    }
    return 0;
}

// Goes by part_count and not by the bitmap's size, which has one entry too many when the file is
// an exact multiple of the part size.
bool all_parts_verified(const EMULE_DATA_MANAGER* dm) {
    for (uint32_t p = 0; p < part_count(dm); ++p) {
        if (!part_verified(dm, p)) return false;
    }
    return true;
}

void retry_later(EMULE_DATA_MANAGER* dm, uint32_t ms);

// Every part is verified: the file record reports the file checked once its
// last bytes are written. It reports that only from a check or a write, and
// the last part may have been verified from memory before its write: the
// buffers are flushed and the report is asked for again each second until it
// comes (or the task ends).
void await_completion(EMULE_DATA_MANAGER* dm) {
    if (dm->completed || dm->destroy_pending || !all_parts_verified(dm)) return;
    // A task that is neither running nor finishing gets no further requests, which also ends the
    // chain of retry timers.
    if (dm->task != nullptr && dm->task->head.status != EMULE_TASK_RUNNING &&
        dm->task->head.status != EMULE_TASK_FINISHING)
        return;
    file_info_flush(&dm->file, 1);
    file_info_queue_unchecked_blocks(&dm->file);
    // The two calls above can lead to on_check_state, which sets completed, so the flags are
    // tested again before another wait is started.
    if (!dm->completed && !dm->destroy_pending && dm->checker.retry_timer == 0)
        retry_later(dm, EMULE_UNCHECKED_RETRY_MS);
}

// The current part and its remaining units stay as they are, so the check resumes at the unit that
// could not be read. If no timer can be had the part is given up, since nothing would wake the
// checker; it is queued again when data for it arrives.
void retry_later(EMULE_DATA_MANAGER* dm, uint32_t ms) {
    EMULE_PART_CHECKER* c = &dm->checker;
    if (asyn_start_timer(on_retry_timer, 1, ms, 0, dm, &c->retry_timer) != 0) {
        c->retry_timer = 0;
        LOG_WARN(kLog, "no retry timer: part %d waits for new data", c->current);
        checker_idle(c);
    }
}

// The bytes of the current unit that lie inside the current part.
void hash_unit(EMULE_DATA_MANAGER* dm, uint32_t bytes_read) {
    EMULE_PART_CHECKER* c = &dm->checker;
    const uint32_t part = static_cast<uint32_t>(c->current);
    const uint64_t ps = part_start(part);
    const uint64_t pe = ps + emule_part_bytes(dm->file_size, part);
    // Units need not line up with parts, so the unit is clipped to the part at both ends. If units
    // were 16,384 bytes, part 1 (from byte 9,728,000) would begin inside unit 593 (from byte
    // 9,715,712): hashing then starts 12,288 bytes into the buffer and takes 4,096 bytes.
    const uint64_t us = uint64_t(c->request.range.index) * unit();
    uint64_t ue = us + bytes_read;
    const uint64_t from = us > ps ? us : ps;
    if (ue > pe) ue = pe;
    if (ue > from) md4_update(&c->md4, c->request.buffer + (from - us), ue - from);
}

// Whole units of the verified run around part (it and a verified neighbour
// on either side).
RANGE verified_units(const EMULE_DATA_MANAGER* dm, uint32_t part) {
    uint64_t start = part_start(part);
    uint64_t end = start + emule_part_bytes(dm->file_size, part);
    // A unit shared by two parts is whole only in the joined run of both. With units of 16,384
    // bytes, part 0 alone would yield units 0 to 592; unit 593 is added when part 1 is verified
    // too, whichever of the two comes last.
    if (part > 0 && part_verified(dm, part - 1)) start = part_start(part - 1);
    if (part + 1 < part_count(dm) && part_verified(dm, part + 1))
        end = part_start(part + 1) + emule_part_bytes(dm->file_size, part + 1);
    return inner_units(dm, start, end);
}

void part_good(EMULE_DATA_MANAGER* dm, uint32_t part) {
    // The bit is set before anything else, because file_info_queue_unchecked_blocks and
    // await_completion below can lead to all_parts_verified; without the bit the last part would
    // not count and the completion would be missed.
    bitmap_set_lsb(&dm->part_bitmap, part, 1);
    const RANGE checked = verified_units(dm, part);
    // A short last part can lie wholly inside a unit it shares with the part before it. It then
    // has no whole unit of its own, and the shared one is marked when the neighbour is verified as
    // well.
    if (checked.num > 0) {
        file_info_add_checked_range(&dm->file, &checked);
        // The sender records exist to find who to blame. For verified units they are no longer
        // needed.
        range_map_remove_range(&dm->range_map, &checked, nullptr);
    }
    const RANGE units = emule_part_units(dm->file_size, part);
    correct_manager_remove_error_block(&dm->correct_manager.error_blocks, &units);
    LOG_DEBUG(kLog, "part %u verified", part);
    file_info_queue_unchecked_blocks(&dm->file);
    await_completion(dm);
}

// Takes the part's units back everywhere they count as received and puts them into the window, so
// that the dispatcher is offered them again. The units are those covering the part, so a unit
// shared with a neighbour is fetched again too.
void part_bad(EMULE_DATA_MANAGER* dm, uint32_t part) {
    const RANGE units = emule_part_units(dm->file_size, part);
    LOG_INFO(kLog, "part %u failed its check: fetched again", part);
    file_info_invalidate_range(&dm->file, &units);
    range_list_delete(&dm->received_ranges, &units, nullptr, nullptr);
    range_list_add(&dm->window_ranges, &units, nullptr, nullptr);
    LIST senders;
    list_init(&senders);
    // Finds the resources that sent any of these units. The map is filled by
    // emule_data_manager_put_data during this run, so for a part stored by an earlier run the list
    // is empty and nobody is blamed.
    range_map_find_keys(&dm->range_map, &units, &senders);
    if (list_size(&senders) == 1) {
        auto* res = static_cast<RESOURCE*>(senders.sentinel.next->data);
        // The count is in whole units, so it can exceed the part's real length at its edges and at
        // the file's end.
        file_info_count_bad_bytes(&dm->file, res, uint64_t(units.num) * unit());
        // A single sender stays blamed only when it sent the whole part.
        if (range_map_key_has_range(&dm->range_map, res, &units) != 1) list_clear(&senders);
    }
    const int32_t verdict = correct_manager_add_error_block(&dm->correct_manager, &units, &senders);
    list_clear(&senders);
    // With this verdict the sender records of the part are kept; the other paths that go on remove
    // them, so that the next attempt is judged by its own senders.
    if (verdict == CM_ORIGIN_ONLY) return;
    // When the correct manager gives up, the file record is asked whether it can live with the bad
    // range. The task fails only if it refuses.
    if (verdict == CM_GIVE_UP && file_info_tolerate_bad_range(&dm->file, &units) != 1) {
        task_fail(dm, EMULE_TASK_ERR_BAD_PART);
        return;
    }
    range_map_remove_range(&dm->range_map, &units, nullptr);
}

void finish_part(EMULE_DATA_MANAGER* dm) {
    EMULE_PART_CHECKER* c = &dm->checker;
    const uint32_t part = static_cast<uint32_t>(c->current);
    uint8_t digest[16];
    md4_final(&c->md4, digest);
    // The part number is read before this and the checker made idle before the verdict: queue_part
    // ignores the current part, so while it was still current it could not be queued again.
    checker_idle(c);
    // Part n has its hash at bytes n * 16 to n * 16 + 15, so part 2 needs a set of at least 48
    // bytes. A part beyond the set counts as bad.
    const bool known = c->part_hashes != nullptr && c->part_hashes_len >= (part + 1) * 16u;
    if (known && std::memcmp(digest, c->part_hashes + part * 16u, 16) == 0) {
        part_good(dm, part);
    } else {
        part_bad(dm, part);
    }
}

void on_checker_read(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t bytes);

// Reads and hashes the current part's remaining units while reads are served
// at once; a queued read continues in its callback.
void checker_read_units(EMULE_DATA_MANAGER* dm) {
    EMULE_PART_CHECKER* c = &dm->checker;
    while (c->current >= 0 && !dm->destroy_pending) {
        // With no units left the MD4 covers the whole part, so it is judged and the next queued
        // part is started from here.
        if (c->remaining.num == 0) {
            finish_part(dm);
            checker_next(dm);
            return;
        }
        const uint32_t u = c->remaining.index;
        c->request.range = RANGE{u, 1};
        // The last unit of the file may be short, so the length asked for is the unit's real
        // length in the file and not the buffer's size.
        c->request.data_length = static_cast<uint32_t>(range_byte_length(&c->request.range, dm->file_size));
        // A read may complete at once through its callback, which then goes on
        // itself: reading stays set while the callback is owed.
        c->reading = 1;
        const int32_t ret = emule_data_manager_read(dm, &c->request, on_checker_read, dm);
        if (ret == FI_UPLOAD_READ_STARTED) return;
        c->reading = 0;
        if (ret == 0) {
            // The result 0 means the data is already in the buffer and no callback follows. The
            // unit is hashed before remaining moves on, so a read that fails later is repeated for
            // the same unit, and no byte enters the MD4 twice or is left out.
            hash_unit(dm, c->request.data_length);
            ++c->remaining.index;
            --c->remaining.num;
            continue;
        }
        // The unit was received but is not on disk yet, so the same part is tried again after the
        // write has had time to happen. A cancelled read gives the part up, and any other refusal
        // waits for the other interval.
        if (ret == FI_ERR_UPLOAD_NOT_WRITTEN) {
            retry_later(dm, EMULE_UNCHECKED_RETRY_MS);
        } else if (ret == FM_ERR_READ_CANCELLED) {
            checker_idle(c);  // waits until new data queues the part again
        } else {
            retry_later(dm, EMULE_REFUSED_RETRY_MS);
        }
        return;
    }
}

void on_checker_read(FM_FILE*, void* user, RANGE_DATA_BUFFER*, int32_t result, uint32_t bytes) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(user);
    EMULE_PART_CHECKER* c = &dm->checker;
    c->reading = 0;
    // A close may have been asked for while the read was under way. The flag stops the check here,
    // and the freeing is left to on_file_closed.
    if (dm->destroy_pending || c->current < 0) return;
    if (result == FM_ERR_READ_CANCELLED) {
        checker_idle(c);
        return;
    }
    // A short read counts as a failure: hashing it would give a wrong digest and condemn a part
    // that may be good. Since remaining has not moved, the retry reads the same unit.
    if (result != 0 || bytes < c->request.data_length) {
        retry_later(dm, EMULE_REFUSED_RETRY_MS);
        return;
    }
    hash_unit(dm, c->request.data_length);
    ++c->remaining.index;
    --c->remaining.num;
    checker_read_units(dm);
}

// Parts wait in the queue until the part hashes are known: a part judged
// without them would be thrown away and its senders blamed although nothing
// is wrong with it (and after a restart every stored part would go).
void checker_next(EMULE_DATA_MANAGER* dm) {
    EMULE_PART_CHECKER* c = &dm->checker;
    if (c->part_hashes == nullptr) return;
    while (c->current < 0 && list_size(&c->queue) > 0 && !dm->destroy_pending) {
        void* data = nullptr;
        list_pop(&c->queue, &data);
        const auto part = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
        // Things may have changed since the part was queued: its units can have been thrown away
        // with a bad neighbour that shares one of them. Such a part is dropped here and queued
        // again when its data comes in.
        if (part >= part_count(dm) || part_verified(dm, part) || !part_received(dm, part)) continue;
        md4_init(&c->md4);
        c->current = static_cast<int32_t>(part);
        c->remaining = emule_part_units(dm->file_size, part);
        checker_read_units(dm);
        return;
    }
}

// ---- file-info callbacks ----

EMULE_DATA_MANAGER* dm_of(void* owner) { return static_cast<EMULE_DATA_MANAGER*>(owner); }

void free_all(EMULE_DATA_MANAGER* dm);

void on_file_state(void* owner, FILE_INFO*, int32_t status) {
    EMULE_DATA_MANAGER* dm = dm_of(owner);
    if (dm->destroy_pending || dm->task == nullptr) return;
    if (status == 0) {
        emule_task_set_file_state(dm->task, EMULE_FILE_OPEN);
    } else {
        emule_task_set_file_state(dm->task, EMULE_FILE_FAILED);
        task_fail(dm, status);
    }
}

// Runs when the file has closed, for either of two reasons that may hold together: the download is
// complete, or the data manager is to be destroyed. A complete file is finished and loses its
// state file and its .vx suffix before the task is told of the success.
void on_file_closed(void* owner, FILE_INFO* fi, int32_t) {
    EMULE_DATA_MANAGER* dm = dm_of(owner);
    if (dm->completed) {
        const int32_t ret = file_info_finish_file(fi);
        if (ret != 0) {
            task_fail(dm, ret);
        } else {
            file_info_delete_cfg_file(fi);
            file_info_remove_vx_suffix(fi);
            if (dm->task != nullptr) emule_task_succeed(dm->task);
        }
    }
    if (dm->destroy_pending) {
        // The task pointer is saved because free_all frees dm. The task is released last, since
        // free_all still writes to its data_manager field.
        EMULE_TASK* task = dm->task;
        free_all(dm);
        if (task != nullptr) emule_task_release(task);
    }
}

void on_block_checked(void*, FILE_INFO*, const RANGE*, int32_t) {}

void on_check_state(void* owner, FILE_INFO* fi, int32_t status) {
    EMULE_DATA_MANAGER* dm = dm_of(owner);
    if (dm->destroy_pending || dm->completed) return;
    if (status != 0) {
        task_fail(dm, status);
        return;
    }
    // The file record may call blocks checked that no part hash has verified
    // yet: the file is complete only once every part is.
    if (!all_parts_verified(dm)) return;
    if (dm->task != nullptr) {
        emule_task_report_stat(dm->task, EMULE_REPORT_CHECKED);
        emule_task_report_finished(dm->task);
    }
    // Set before the close is asked for, because on_file_closed reads it to decide whether the
    // file is to be finished. It also stops a second report from closing the file again.
    dm->completed = 1;
    file_info_close_file(fi);
}

const FILE_INFO_CALLBACKS kCallbacks = {on_file_state, on_file_closed, on_block_checked, on_check_state, nullptr};

// ---- dispatcher operations ----

uint64_t ops_file_size(void* user) { return static_cast<EMULE_DATA_MANAGER*>(user)->file_size; }
uint32_t ops_dispatch_state(void*) { return 0; }
int32_t ops_is_origin(void*, RESOURCE*) { return 0; }
int32_t ops_need_ranges(void* user, RANGE_LIST* out) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(user);
    // With no needed ranges the caller's list is left untouched. Otherwise the received units are
    // taken out of the whole list, including any the caller had put there before.
    if (out == nullptr || range_list_size(&dm->need_ranges) == 0) return 0;
    range_list_add_list(out, &dm->need_ranges);
    range_list_delete_list(out, &dm->received_ranges);
    return 0;
}
int32_t ops_priority_ranges(void* user, RANGE_LIST* out) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(user);
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // The window is filled on demand, when the dispatcher asks and the last stretch has been
    // received.
    fill_window(dm);
    return range_list_add_list(out, &dm->window_ranges);
}
int32_t ops_error_blocks(void* user, CORRECT_MANAGER** out) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(user);
    // The dispatcher gets the correct manager only while there are error blocks, and null
    // otherwise. It is lent, not handed over: it is a member of the data manager.
    if (out != nullptr) *out = list_size(&dm->correct_manager.error_blocks) > 0 ? &dm->correct_manager : nullptr;
    return 0;
}
uint32_t ops_vod_mode(void*) { return 0; }

// ---- construction ----

void free_all(EMULE_DATA_MANAGER* dm) {
    EMULE_PART_CHECKER* c = &dm->checker;
    if (c->retry_timer != 0) asyn_cancel_timer(c->retry_timer);
    c->retry_timer = 0;
    list_clear(&c->queue);
    pw_free(c->request.buffer);
    pw_free(c->part_hashes);
    pw_free(c->aich_hash);
    range_map_clear(&dm->range_map);
    correct_manager_uninit(&dm->correct_manager);
    bitmap_uninit(&dm->part_bitmap);
    file_info_uninit(&dm->file);
    range_list_clear(&dm->need_ranges);
    range_list_clear(&dm->received_ranges);
    range_list_clear(&dm->window_ranges);
    if (dm->task != nullptr && dm->task->data_manager == dm) dm->task->data_manager = nullptr;
    pw_free(dm);
}

int32_t setup_file(EMULE_DATA_MANAGER* dm, const ED2K_LINK_INFO* link, const std::string& dir) {
    FILE_INFO* fi = &dm->file;
    int32_t ret = file_info_init(fi, dm);
    if (ret == 0) ret = file_info_set_check_enabled(fi, 0);
    if (ret == 0) ret = file_info_set_user_name_and_path(fi, link->name, dir.c_str());
    if (ret == 0) ret = file_info_set_file_size(fi, link->size);
    if (ret != 0) return ret;
    // The data is kept under the link's name with .vx appended until the download is complete;
    // on_file_closed then removes the suffix. The name must be set before load_state, which builds
    // its paths from it.
    const std::string vx = std::string(link->name) + ".vx";
    ret = file_info_set_file_name(fi, vx.c_str());
    if (ret == 0) ret = file_info_set_vx_suffix_flag(fi);
    return ret;
}

// The state of an earlier run of this download. Its verified ranges come
// from the file record's own block bits, which are set for every block
// written (whether or not a part hash has verified it): every received part
// is verified again, so that no part is kept unchecked after a restart.
void load_state(EMULE_DATA_MANAGER* dm, const std::string& dir) {
    FILE_INFO* fi = &dm->file;
    const std::string data = dir + fi->file_name;
    const std::string cfg = data + ".cfg";
    // Both the data file and its .cfg state file are needed; if either is missing or the state
    // cannot be loaded, the download starts from nothing.
    if (pw_file_exists(data.c_str()) != 1 || pw_file_exists(cfg.c_str()) != 1) return;
    if (file_info_load_cfg(fi, cfg.c_str()) != 1) return;
    range_list_clear(&fi->checked_ranges);
    if (fi->check_bits != nullptr) std::memset(fi->check_bits, 0, (fi->block_count + 7) / 8);
    fill_window(dm);
}

// The received bytes by their source, read from the source's type: servers,
// peers of the service's network (by the kind the hub gave them) and, the
// only other pipes an eMule task opens, eMule peers.
void count_source_bytes(EMULE_DATA_MANAGER* dm, const RESOURCE* resource, uint32_t data_len) {
    const PIPE_TYPE_OPS* type = pipe_type_of_source(resource);
    if (pipe_type_is_server(type)) {
        dm->server_bytes += data_len;
        // The other_bytes figure is a subset and not a further class: these bytes were already
        // added to server_bytes. So 1,000 bytes from a peer of kind 7 raise both peer_bytes and
        // other_bytes by 1,000, and a total must leave other_bytes out.
        if (http_resource_is_api_res(resource)) dm->other_bytes += data_len;
    } else if (pipe_type_is_service_peer(type)) {
        const uint32_t kind = type->peer_kind(resource);
        if (kind == 2 || kind == 3) {
            dm->kind23_bytes += data_len;
        } else {
            dm->peer_bytes += data_len;
            if (kind == 7) dm->other_bytes += data_len;
        }
    } else {
        dm->emule_bytes += data_len;
    }
}

}  // namespace

// ---- part arithmetic ----

uint32_t emule_part_count(uint64_t file_size) {
    // Rounds up: 9,728,000 bytes are one part, 9,728,001 are two, and an empty file has none.
    return static_cast<uint32_t>((file_size + EMULE_PART_SIZE - 1) / EMULE_PART_SIZE);
}

uint64_t emule_part_bytes(uint64_t file_size, uint32_t part) {
    const uint32_t count = emule_part_count(file_size);
    if (part >= count) return 0;
    // The last part gets what the full parts before it leave over. For 20,000,000 bytes there are
    // 3 parts and the last has 20,000,000 - 19,456,000 = 544,000 bytes. Subtracting, unlike a
    // remainder, gives a full part when the size is an exact multiple.
    return part + 1 < count ? EMULE_PART_SIZE : file_size - uint64_t(count - 1) * EMULE_PART_SIZE;
}

// Gives the units that touch the part, including those shared with its neighbours, so the ranges
// of two adjacent parts may overlap by one unit.
RANGE emule_part_units(uint64_t file_size, uint32_t part) {
    RANGE r{0, 0};
    const uint64_t bytes = emule_part_bytes(file_size, part);
    if (bytes > 0) range_from_bytes_cover(&r, uint64_t(part) * EMULE_PART_SIZE, bytes, file_size);
    return r;
}

// ---- construction and teardown ----

int32_t emule_data_manager_create(EMULE_DATA_MANAGER** out, const ED2K_LINK_INFO* link, const char* save_dir,
                                  EMULE_TASK* task) {
    if (out == nullptr || link == nullptr || save_dir == nullptr || save_dir[0] == '\0' || link->size == 0)
        return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(EMULE_DATA_MANAGER), &mem);
    if (ret != 0) return ret;
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(mem);
    // Zeroed members and the empty lists set up below let free_all run after a failure at any
    // later step. The checker still needs checker_idle, because a current of 0 would mean that
    // part 0 is being checked.
    std::memset(static_cast<void*>(dm), 0, sizeof(*dm));
    dm->file_size = link->size;
    std::memcpy(dm->ed2k_hash, link->hash, 16);
    range_list_init(&dm->need_ranges);
    range_list_init(&dm->received_ranges);
    range_list_init(&dm->window_ranges);
    bitmap_init(&dm->part_bitmap);
    list_init(&dm->checker.queue);
    dm->checker.dm = dm;
    checker_idle(&dm->checker);
    range_map_init(&dm->range_map);
    correct_manager_init(&dm->correct_manager);
    dm->task = task;
    try {
        // Building the strings can throw when memory runs out; the catch below turns that into an
        // error code, so that the common cleanup still runs.
        std::string dir(save_dir);
        if (dir.back() != '/') dir += '/';
        ret = setup_file(dm, link, dir);
        if (ret == 0) {
            uint64_t size = 0;
            int64_t mtime = 0;
            const std::string final_path = dir + link->name;
            if (pw_file_exists(final_path.c_str()) == 1 && pw_stat(final_path.c_str(), &size, &mtime) == 0 &&
                size == link->size)
                dm->already_complete = 1;
            load_state(dm, dir);
        }
    } catch (const std::bad_alloc&) {
        ret = ERR_OUT_OF_MEMORY;
    }
    // Sized like the hash set, so there is at least one entry for each part: a file of 9,728,000
    // bytes gets two entries for its one part.
    if (ret == 0) ret = bitmap_init_size(&dm->part_bitmap, static_cast<uint32_t>(link->size / EMULE_PART_SIZE + 1));
    if (ret == 0) ret = file_info_set_callbacks(&dm->file, &kCallbacks);
    if (ret == 0) {
        // One unit is enough, as the checker reads a single unit at a time.
        ret = pw_malloc(unit(), &mem);
        if (ret == 0) {
            dm->checker.request.buffer = static_cast<char*>(mem);
            dm->checker.request.buffer_length = static_cast<uint32_t>(unit());
        }
    }
    // A file of one part takes its ed2k hash as its part hash.
    if (ret == 0 && link->size < EMULE_PART_SIZE) ret = emule_data_manager_set_part_hashes(dm, link->hash, 16);
    if (ret != 0) {
        if (dm->file.fm_file != nullptr) {
            // The state file opened the temporary file: it closes first.
            dm->destroy_pending = 1;
            file_info_close_file(&dm->file);
            dm->task = nullptr;
            return ret;
        }
        free_all(dm);
        return ret;
    }
    // The task is given its data manager before the stored parts are queued below, since checking
    // can start within that loop and report to the task.
    if (task != nullptr) task->data_manager = dm;
    *out = dm;
    for (RANGE_LIST_NODE* n = dm->file.receiver.received.head; n != nullptr; n = n->next) {
        const uint64_t start = uint64_t(n->range.index) * unit();
        queue_received_parts(dm, start, start + range_byte_length(&n->range, dm->file_size));
    }
    return 0;
}

// Returns 0 when the data manager has been freed at once, or OZ_ERR_RELEASE_PENDING when
// on_file_closed will free it and release the task. A repeated call while that is pending changes
// nothing.
int32_t emule_data_manager_close(EMULE_DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm->destroy_pending) return OZ_ERR_RELEASE_PENDING;
    if (dm->checker.retry_timer != 0) asyn_cancel_timer(dm->checker.retry_timer);
    dm->checker.retry_timer = 0;
    if (dm->file.closing) {
        // A close is under way (the completed file): its completion frees.
        dm->destroy_pending = 1;
        return OZ_ERR_RELEASE_PENDING;
    }
    if (file_info_has_file(&dm->file)) {
        // The flag is set before the close is asked for, as on_file_closed reads it to know that
        // it must free. After a successful request dm is not touched again. If the request fails
        // no callback is awaited, so the flag is taken back and the teardown is done here.
        dm->destroy_pending = 1;
        if (file_info_close_file(&dm->file) == 0) return OZ_ERR_RELEASE_PENDING;
        dm->destroy_pending = 0;
    }
    if (dm->task != nullptr && dm->task->head.delete_files) {
        file_info_delete_cfg_file(&dm->file);
        file_info_delete_data_file(&dm->file);
    }
    free_all(dm);
    return 0;
}

// ---- ids and figures ----

int32_t emule_data_manager_set_part_hashes(EMULE_DATA_MANAGER* dm, const uint8_t* data, uint32_t len) {
    if (dm == nullptr || (data == nullptr && len > 0)) return ERR_INVALID_ARGUMENT;
    EMULE_PART_CHECKER* c = &dm->checker;
    // The first accepted set stays: a later one is ignored with 0 and not compared.
    if (len == 0 || c->part_hashes != nullptr) return 0;
    // The hash set must be the file's: the ed2k hash of a file of one part is
    // its part hash, of a larger file the MD4 of its size / 9,728,000 + 1
    // part hashes. Anything else would fail every part and blame its senders.
    if (dm->file_size < EMULE_PART_SIZE) {
        if (len != 16 || std::memcmp(data, dm->ed2k_hash, 16) != 0) return ERR_INVALID_ARGUMENT;
    } else {
        // An exact multiple of the part size has one hash more than it has parts: 19,456,000 bytes
        // make 2 parts but need 3 hashes, or 48 bytes. The extra hash counts in the MD4 over the
        // set but is not used for a part.
        if (uint64_t(len) != (dm->file_size / EMULE_PART_SIZE + 1) * 16) return ERR_INVALID_ARGUMENT;
        MD4_CTX ctx;
        uint8_t digest[16];
        md4_init(&ctx);
        md4_update(&ctx, data, len);
        md4_final(&ctx, digest);
        if (std::memcmp(digest, dm->ed2k_hash, 16) != 0) return ERR_INVALID_ARGUMENT;
    }
    void* mem = nullptr;
    const int32_t ret = pw_malloc(len, &mem);
    if (ret != 0) return ret;
    std::memcpy(mem, data, len);
    c->part_hashes = static_cast<uint8_t*>(mem);
    c->part_hashes_len = len;
    // Parts received before the hashes were known have been waiting in the queue; checking starts
    // now unless something is already under way.
    if (c->current < 0 && c->retry_timer == 0 && !c->reading) checker_next(dm);
    return 0;
}

// Keeps a copy of the first 20-byte hash given; later ones are ignored with 0. Unlike the part
// hashes it is not compared with anything here.
int32_t emule_data_manager_set_aich_hash(EMULE_DATA_MANAGER* dm, const uint8_t* data, uint32_t len) {
    if (dm == nullptr || (data == nullptr && len > 0)) return ERR_INVALID_ARGUMENT;
    EMULE_PART_CHECKER* c = &dm->checker;
    if (len == 0 || c->aich_hash != nullptr) return 0;
    if (len != 20) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(len, &mem);
    if (ret != 0) return ret;
    std::memcpy(mem, data, len);
    c->aich_hash = static_cast<uint8_t*>(mem);
    c->aich_hash_len = len;
    return 0;
}

int32_t emule_data_manager_has_part_hashes(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr && dm->checker.part_hashes != nullptr ? 1 : 0;
}
int32_t emule_data_manager_has_aich_hash(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr && dm->checker.aich_hash != nullptr ? 1 : 0;
}
RANGE_LIST* emule_data_manager_get_received_ranges(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_received_ranges(&dm->file) : nullptr;
}
uint64_t emule_data_manager_get_file_size(EMULE_DATA_MANAGER* dm) { return dm != nullptr ? dm->file_size : 0; }
const uint8_t* emule_data_manager_get_ed2k_hash(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? dm->ed2k_hash : nullptr;
}

int32_t emule_data_manager_get_part_hashes(EMULE_DATA_MANAGER* dm, const uint8_t** hashes, uint32_t* size) {
    // The call also succeeds when no hash set is known yet, with a null pointer and size 0. The
    // hashes still belong to the data manager and go when it is freed.
    if (dm == nullptr || hashes == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    *hashes = dm->checker.part_hashes;
    *size = dm->checker.part_hashes_len;
    return 0;
}

int32_t emule_data_manager_get_aich_hash(EMULE_DATA_MANAGER* dm, const uint8_t** hash, uint32_t* size) {
    if (dm == nullptr || hash == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    *hash = dm->checker.aich_hash;
    *size = dm->checker.aich_hash_len;
    return 0;
}

uint32_t emule_data_manager_get_block_size(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_block_size(&dm->file) : 0;
}

int32_t emule_data_manager_get_bcid(EMULE_DATA_MANAGER* dm, uint32_t* count, const uint8_t** hashes) {
    // The outputs are cleared first, so a caller that ignores a result of 0 sees no stale values.
    // The result is 1 only when the file record has all its block hashes.
    if (count != nullptr) *count = 0;
    if (hashes != nullptr) *hashes = nullptr;
    if (dm == nullptr || file_info_bcid_complete(&dm->file) != 1) return 0;
    if (count != nullptr) *count = file_info_get_block_count(&dm->file);
    if (hashes != nullptr) *hashes = file_info_get_bcid_data(&dm->file);
    return 1;
}

uint64_t* emule_data_manager_get_stat(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_pipe_type_stat(&dm->file) : nullptr;
}

int32_t emule_data_manager_get_download_stat(EMULE_DATA_MANAGER* dm, uint64_t* servers, uint64_t* peers,
                                             uint64_t* emule, uint64_t* kind23, uint64_t* others) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (servers != nullptr) *servers = dm->server_bytes;
    if (peers != nullptr) *peers = dm->peer_bytes;
    if (emule != nullptr) *emule = dm->emule_bytes;
    if (kind23 != nullptr) *kind23 = dm->kind23_bytes;
    if (others != nullptr) *others = dm->other_bytes;
    return 0;
}

int32_t emule_data_manager_get_hub_cid(EMULE_DATA_MANAGER* dm, uint8_t cid[20]) {
    // Here a null argument is an error, while 0 means that the ids are not known yet. The gcid
    // getter below returns 0 for both cases.
    if (dm == nullptr || cid == nullptr) return EMULE_ERR_NULL_ARGUMENT;
    if (!dm->ids_known) return 0;
    std::memcpy(cid, dm->cid, 20);
    return 1;
}

int32_t emule_data_manager_get_gcid(EMULE_DATA_MANAGER* dm, uint8_t gcid[20]) {
    if (dm == nullptr || gcid == nullptr || !dm->ids_known) return 0;
    std::memcpy(gcid, dm->gcid, 20);
    return 1;
}

// Calculates the cid from the file's data instead of returning the stored one, and on success
// records it in the file record.
int32_t emule_data_manager_get_cid(EMULE_DATA_MANAGER* dm, uint8_t cid[20]) {
    if (dm == nullptr || cid == nullptr || dm->file_size == 0) return 0;
    int32_t err = 0;
    const int32_t ret = file_info_calc_cid(&dm->file, cid, &err);
    if (ret == 1) file_info_set_cid(&dm->file, cid);
    return ret;
}

int32_t emule_data_manager_calc_gcid(EMULE_DATA_MANAGER* dm, uint8_t gcid[20]) {
    return dm != nullptr ? file_info_calc_gcid(&dm->file, gcid) : 0;
}

int32_t emule_data_manager_is_completed(EMULE_DATA_MANAGER* dm) { return dm != nullptr ? dm->completed : 0; }

// ---- data path ----

int32_t emule_data_manager_put_data(EMULE_DATA_MANAGER* dm, const RANGE* range, char** buf, uint32_t data_len,
                                    uint32_t buffer_len, RESOURCE* resource) {
    // Apart from this argument error the result is 0 and the buffer is used up, whether the data
    // was kept or dropped; the caller must not free it.
    if (buf == nullptr || *buf == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm == nullptr || range == nullptr || dm->task == nullptr || dm->task->head.status != EMULE_TASK_RUNNING ||
        dm->destroy_pending) {
        // Data can still arrive after the task has stopped running or the close has begun. It is
        // counted as dropped and its buffer freed.
        if (dm != nullptr) file_info_count_dropped_bytes(&dm->file, data_len);
        data_buffer_free(buffer_len, buf);
        return 0;
    }
    // The units the file record keeps of it: whole units, or up to the file's end.
    RANGE r = *range;
    const uint64_t start = uint64_t(r.index) * unit();
    if (start < dm->file_size && start + data_len >= dm->file_size) {
        r.num = static_cast<uint32_t>(range_units_for_bytes(dm->file_size - start));
    } else {
        // A trailing piece of a unit is not counted as received: if units were 1,000 bytes, 1,500
        // bytes in the middle of the file would give one unit. The last unit of the file is the
        // exception, as it may be short.
        r.num = static_cast<uint32_t>(data_len / unit());
    }
    if (file_info_put_data(&dm->file, range, buf, data_len, buffer_len) != 0) {
        file_info_count_dropped_bytes(&dm->file, data_len);
        if (*buf != nullptr) data_buffer_free(buffer_len, buf);
        return 0;
    }
    range_list_delete(&dm->window_ranges, &r, nullptr, nullptr);
    range_list_add(&dm->received_ranges, &r, nullptr, nullptr);
    // The sender is noted before the parts are queued below, because the check may run at once and
    // part_bad then looks up who sent the units.
    if (resource != nullptr) range_map_add_range(&dm->range_map, resource, &r);
    file_info_count_pipe_bytes(&dm->file, resource, data_len);
    if (resource != nullptr) count_source_bytes(dm, resource, data_len);
    queue_received_parts(dm, start, start + range_byte_length(&r, dm->file_size));
    return 0;
}

int32_t emule_data_manager_read(EMULE_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                void* user) {
    if (dm == nullptr) return ERR_GENERIC;
    // As the checker uses it, 0 means the data is in the buffer already and FI_UPLOAD_READ_STARTED
    // means the callback brings the result. The request and its buffer must stay in place until
    // then.
    return file_info_read_for_upload(&dm->file, request, callback, user);
}

int32_t emule_data_manager_get_dispatcher_ops(EMULE_DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = DISPATCHER_DATA_OPS{ops_file_size,       ops_dispatch_state, ops_is_origin, ops_need_ranges,
                               ops_priority_ranges, ops_error_blocks,   ops_vod_mode,  dm};
    return 0;
}

// The range map and the error blocks hold plain resource pointers, and part_bad uses them when it
// counts bad bytes. This must therefore be called before a resource's memory goes; otherwise a
// later failed part would reach a dead resource.
int32_t emule_data_manager_on_resource_freed(EMULE_DATA_MANAGER* dm, RESOURCE* res) {
    if (dm == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    correct_manager_erase_resource(&dm->correct_manager.error_blocks, res);
    range_map_remove_key(&dm->range_map, res);
    return 0;
}
