// Piece checker, range reader and upload reads of a BitTorrent task.
#include "engine/p2p/bt_piece_checker.h"

#include <cstring>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "platform/log.h"

// Checks downloaded pieces against their SHA-1 hashes, one at a time, and reads torrent bytes back
// for upload. Pieces are queued once their data is there; start_next takes one and hash_step feeds
// it to SHA-1 from cache or through reads whose callbacks resume it, until verdict reports the
// result and starts the next. A check short of data or buffers waits for the repeating timer.
// Further down, a range reader walks a byte range one file unit per read, and upload reads use it
// for what the cache cannot supply.
struct BT_PIECE_CHECK {
    BT_PIECE_CHECKER* owner;  // null once the checker was released
    uint32_t piece;
    SHA1_CTX sha1;
    // 1 when the bytes come from the boundary-piece file by torrent unit, 0 when they come from
    // the sub-files through parts.
    uint32_t boundary;
    // Set when hash_step stopped for want of data or a buffer; bt_piece_checker_run picks the
    // check up again.
    uint32_t waiting;
    uint32_t reading;  // a read in flight
    LIST parts;        // BT_BYTE_PART* still to hash
    RANGE units;       // the piece's torrent units
    // Next unit to read for a boundary piece; the sub-file route tracks its progress in parts
    // instead.
    uint32_t next_unit;
    BT_BYTE_POS pos;  // the piece's bytes
};

namespace {

// File offsets are cut into units of this size, so offset 40000 lies in file unit 2.
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kCheckInterval = 3000;
constexpr uint32_t kRetryInterval = 500;
// Failures in a row on one chunk: the fourth ends the read.
constexpr uint32_t kMaxChunkFailures = 4;

BT_RANGE_SWITCH* sw_of(BT_PIECE_CHECKER* c) { return &c->dm->range_switch; }

// A buffer node with a data buffer of one unit; null when none is free.
RANGE_DATA_BUFFER* take_node() {
    RANGE_DATA_BUFFER* node = nullptr;
    if (data_receiver_alloc_buffer_node(&node) != 0 || node == nullptr) return nullptr;
    uint32_t size = file_info_get_check_buffer_size();
    char* buffer = nullptr;
    const int32_t ret = data_buffer_alloc(&size, &buffer);
    // DATA_ERR_BUFFER_FLUSH still counts as success when a buffer came with it. On real failure
    // the node goes back, so callers have either both or null.
    if ((ret != 0 && ret != DATA_ERR_BUFFER_FLUSH) || buffer == nullptr) {
        data_receiver_free_buffer_node(node);
        return nullptr;
    }
    *node = RANGE_DATA_BUFFER{RANGE{0, 1}, 0, size, buffer};
    return node;
}

void give_back(RANGE_DATA_BUFFER* node) {
    if (node == nullptr) return;
    // The buffer is freed first, as its pointer and length are stored in the node.
    if (node->buffer != nullptr) data_buffer_free(node->buffer_length, &node->buffer);
    data_receiver_free_buffer_node(node);
}

void free_check(BT_PIECE_CHECK* check) {
    bt_range_switch_free_split(&check->parts);
    pw_free(check);
}

void start_next(BT_PIECE_CHECKER* c);
void hash_step(BT_PIECE_CHECK* check);

// The check ends without a verdict; the next one starts.
void abandon(BT_PIECE_CHECK* check) {
    BT_PIECE_CHECKER* c = check->owner;
    bt_range_switch_free_split(&check->parts);
    // start_next reuses this same check for another piece or frees it. After abandon, verdict or
    // hash_step a caller must therefore not touch check again.
    start_next(c);
}

void remove_queued(BT_PIECE_CHECKER* c, uint32_t first, uint32_t last) {
    LIST_NODE* n = c->queue.sentinel.next;
    while (n != &c->queue.sentinel) {
        // Taken before the erase, which removes n from the list.
        LIST_NODE* next = n->next;
        // The queue stores the piece number itself in the data pointer, so there is nothing to
        // free with an entry.
        const auto piece = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->data));
        if (piece >= first && piece <= last) list_erase(&c->queue, n);
        n = next;
    }
}

void verdict(BT_PIECE_CHECK* check) {
    BT_PIECE_CHECKER* c = check->owner;
    uint8_t digest[20];
    sha1_final(&check->sha1, digest);
    // Hashes lie end to end, 20 bytes each: piece 3 is compared with the bytes from offset 60.
    const bool ok = std::memcmp(digest, c->piece_hashes + uint64_t(check->piece) * 20, 20) == 0;
    if (!ok) {
        LOG_INFO("bt", "piece %u failed its check", check->piece);
        // The units of a failed boundary piece are listed as missing again, so they can be fetched
        // anew.
        if (check->boundary) range_list_add(&c->missing_boundary, &check->units, nullptr, nullptr);
        uint32_t first = 0, last = 0;
        // One unit can hold bytes of two pieces. Queued neighbours that share a unit with the
        // failed piece are dropped too, as their data includes that unit.
        if (bt_range_switch_range_to_pieces(sw_of(c), &check->units, &first, &last) == 0) remove_queued(c, first, last);
    }
    const RANGE units = check->units;
    // c->check is still set during this call, so pieces queued from within it start no timer;
    // start_next below finds them in the queue.
    bt_data_manager_on_piece_verdict(c->dm, check->piece, &units, ok ? 1 : 0);
    start_next(c);
}

// The bytes of the piece within one torrent unit whose data is at data.
void hash_unit_bytes(BT_PIECE_CHECK* check, uint32_t unit, const char* data) {
    BT_BYTE_POS upos{};
    const RANGE r{unit, 1};
    if (bt_range_switch_range_to_pos(sw_of(check->owner), &r, &upos) != 0) return;
    // Hashes only the overlap of unit and piece, as a piece may begin or end inside a unit. For a
    // unit at 32768 of 16384 bytes and a piece starting at 40000 and running past the unit, from
    // is 40000 and to is 49152: 9152 bytes, read from data + 7232.
    const uint64_t from = upos.pos > check->pos.pos ? upos.pos : check->pos.pos;
    const uint64_t uend = upos.pos + upos.length, pend = check->pos.pos + check->pos.length;
    const uint64_t to = uend < pend ? uend : pend;
    if (to > from) sha1_update(&check->sha1, data + (from - upos.pos), to - from);
}

void on_boundary_read(BT_BOUNDARY_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t code, uint32_t) {
    auto* check = static_cast<BT_PIECE_CHECK*>(user);
    check->reading = 0;
    if (check->owner == nullptr) {
        give_back(request);
        free_check(check);
        return;
    }
    if (code != 0) {
        give_back(request);
        abandon(check);
        return;
    }
    // next_unit is still the unit just read, because there is one read in flight at a time.
    hash_unit_bytes(check, check->next_unit, request->buffer);
    // Returned before the next step, which may need a buffer itself.
    give_back(request);
    check->next_unit += 1;
    hash_step(check);
}

// The part's slice of the file unit at data (bytes of it available).
void hash_part_slice(BT_PIECE_CHECK* check, BT_BYTE_PART* part, uint32_t unit, const char* data, uint64_t available) {
    // Where the part starts inside this unit. A part at offset 20000 with 50000 bytes left, in
    // unit 1, starts 3616 bytes in and takes 12768. Its offset becomes 32768, the start of unit 2.
    const uint64_t in_unit = part->offset - uint64_t(unit) * kUnit;
    uint64_t n = kUnit - in_unit;
    if (n > part->length) n = part->length;
    // A short read or cache node limits the slice to the bytes it holds, down to 0.
    if (in_unit + n > available) n = available > in_unit ? available - in_unit : 0;
    sha1_update(&check->sha1, data + in_unit, n);
    part->offset += n;
    part->length -= n;
}

void on_sub_file_read(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t bytes) {
    auto* check = static_cast<BT_PIECE_CHECK*>(user);
    check->reading = 0;
    // The checker was released during the read and left the check to this callback, which frees
    // both buffer and check.
    if (check->owner == nullptr) {
        give_back(request);
        free_check(check);
        return;
    }
    auto* part = list_size(&check->parts) > 0 ? static_cast<BT_BYTE_PART*>(check->parts.sentinel.next->data) : nullptr;
    const uint32_t unit = request->range.index;
    // The read must reach at least one byte past the part's start in the unit, otherwise there is
    // nothing to hash.
    if (result != 0 || part == nullptr || bytes == 0 || uint64_t(bytes) < part->offset - uint64_t(unit) * kUnit + 1) {
        give_back(request);
        abandon(check);
        return;
    }
    const uint64_t before = part->length;
    hash_part_slice(check, part, unit, request->buffer, bytes);
    give_back(request);
    // No progress means the same unit would be read again and again, so the check is given up.
    if (part->length == before) {
        abandon(check);
        return;
    }
    hash_step(check);
}

// Hashes what is available, reading from the boundary-piece file or the
// sub-files; waits for the next tick when a unit is neither cached nor written.
void hash_step(BT_PIECE_CHECK* check) {
    BT_PIECE_CHECKER* c = check->owner;
    if (check->boundary) {
        const uint64_t end = uint64_t(check->units.index) + check->units.num;
        if (check->next_unit < end) {
            RANGE_DATA_BUFFER* node = take_node();
            if (node == nullptr) {
                check->waiting = 1;
                return;
            }
            const RANGE unit{check->next_unit, 1};
            node->range = unit;
            // Set before the call because the callback clears it; set afterwards, it could stay at
            // 1 after a read that had already finished.
            check->reading = 1;
            if (bt_boundary_file_read(&c->boundary, &unit, node, on_boundary_read, check) != 0) {
                check->reading = 0;
                // A read that failed to start did not take the buffer, so it is returned here.
                give_back(node);
                abandon(check);
            }
            return;
        }
        verdict(check);
        return;
    }
    BT_SUB_FILE_MANAGER* m = &c->dm->sub_files;
    while (list_size(&check->parts) > 0) {
        auto* part = static_cast<BT_BYTE_PART*>(check->parts.sentinel.next->data);
        if (part->length == 0) {
            void* data = nullptr;
            list_pop(&check->parts, &data);
            // bt_range_switch_free_split frees a whole list of parts, so the finished part is
            // moved to a list of its own to be freed alone.
            LIST one;
            list_init(&one);
            list_push(&one, data);
            bt_range_switch_free_split(&one);
            continue;
        }
        BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, part->file_index);
        FILE_INFO* fi = s != nullptr ? s->file_info : nullptr;
        // Without an open file nothing can be read yet. The check keeps its hash state and the
        // remaining parts and resumes here at a later tick.
        if (fi == nullptr || s->open_state > BT_SUB_OPEN) {
            check->waiting = 1;
            return;
        }
        const auto unit = static_cast<uint32_t>(part->offset / kUnit);
        LIST cached;
        list_init(&cached);
        // Data still in memory is used first, since it may not have been written to the file yet.
        if (file_info_read_cached(fi, unit, 1, &cached) == 0) {
            bool hashed = false;
            for (LIST_NODE* n = cached.sentinel.next; n != &cached.sentinel && !hashed; n = n->next) {
                auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
                if (node->buffer == nullptr || node->range.index > unit ||
                    uint64_t(node->range.index) + node->range.num <= unit)
                    continue;
                // A node may cover several units: in one that starts at unit 4, unit 6 begins
                // 32768 bytes into the buffer.
                const uint64_t offset = uint64_t(unit - node->range.index) * kUnit;
                if (offset >= node->data_length) continue;
                hash_part_slice(check, part, unit, node->buffer + offset, node->data_length - offset);
                hashed = true;
            }
            // Drops the list entries only; the buffers stay with file_info.
            list_clear(&cached);
            if (hashed) continue;
        }
        const RANGE r{unit, 1};
        if (file_info_range_is_written(fi, &r) != 1) {
            check->waiting = 1;
            return;
        }
        RANGE_DATA_BUFFER* node = take_node();
        if (node == nullptr) {
            check->waiting = 1;
            return;
        }
        // The last unit of a file may be short: in a 40000-byte file, unit 2 has 7232 bytes.
        uint64_t remaining = s->size - uint64_t(unit) * kUnit;
        node->range = r;
        node->data_length = static_cast<uint32_t>(remaining < kUnit ? remaining : kUnit);
        check->reading = 1;
        if (bt_sub_file_manager_read(m, part->file_index, node, on_sub_file_read, check) != 0) {
            check->reading = 0;
            give_back(node);
            abandon(check);
        }
        // on_sub_file_read continues from here once the bytes arrive.
        return;
    }
    verdict(check);
}

void start_next(BT_PIECE_CHECKER* c) {
    BT_PIECE_CHECK* check = c->check;
    while (list_size(&c->queue) > 0) {
        void* data = nullptr;
        list_pop(&c->queue, &data);
        const auto piece = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
        RANGE units{};
        if (bt_range_switch_piece_to_range(sw_of(c), piece, &units) != 0) continue;
        // A piece may be queued more than once. An entry whose units have all left pending no
        // longer needs a check and is skipped.
        if (!range_list_overlaps(&c->pending, &units)) continue;
        if (check == nullptr) {
            void* mem = nullptr;
            if (pw_malloc(sizeof(BT_PIECE_CHECK), &mem) != 0 || mem == nullptr) {
                list_insert(&c->queue, data, c->queue.sentinel.next);  // tried again at the next tick
                return;
            }
            check = static_cast<BT_PIECE_CHECK*>(mem);
            std::memset(check, 0, sizeof(*check));
            list_init(&check->parts);
            // The check is kept in the checker and reused from piece to piece, until the queue
            // runs dry.
            c->check = check;
        }
        bt_range_switch_free_split(&check->parts);
        check->owner = c;
        check->piece = piece;
        sha1_init(&check->sha1);
        check->units = units;
        check->next_unit = units.index;
        check->waiting = 0;
        check->reading = 0;
        // Chosen once per piece, as it decides which file the bytes come from and whether parts is
        // needed.
        check->boundary = bt_boundary_file_is_boundary(&c->boundary, &units) ? 1 : 0;
        bt_range_switch_piece_to_pos(sw_of(c), piece, &check->pos);
        if (!check->boundary &&
            bt_range_switch_split_bytes(sw_of(c), check->pos.pos, check->pos.length, &check->parts) != 0)
            continue;
        // This may finish the piece and call start_next again, so nothing may use check
        // afterwards.
        hash_step(check);
        return;
    }
    if (check != nullptr) {
        free_check(check);
        // A null check marks the checker as idle, which the timers and
        // bt_piece_checker_queue_pieces test.
        c->check = nullptr;
    }
}

int32_t on_check_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    // Returns before user_data is used, because the checker may be going away when its timer is
    // cancelled.
    if (code == MSG_CODE_CANCELLED) return 0;
    bt_piece_checker_run(static_cast<BT_PIECE_CHECKER*>(info->user_data));
    return 0;
}

int32_t on_soon_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* c = static_cast<BT_PIECE_CHECKER*>(info->user_data);
    // This timer fires once. Clearing the id lets bt_piece_checker_queue_pieces start another.
    c->soon_timer = 0;
    if (c->check == nullptr) bt_piece_checker_run(c);
    return 0;
}

}  // namespace

int32_t bt_piece_checker_init(BT_PIECE_CHECKER* c, BT_DATA_MANAGER* dm, const uint8_t* piece_hashes, const char* folder,
                              const char* boundary_name) {
    if (c == nullptr || dm == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(c, 0, sizeof(*c));
    c->dm = dm;
    // The pointer is kept, not the hashes, so the table must outlive the checker.
    c->piece_hashes = piece_hashes;
    range_list_init(&c->missing_boundary);
    range_list_init(&c->pending);
    list_init(&c->queue);
    int32_t ret = bt_boundary_file_init(&c->boundary, folder, boundary_name);
    if (ret == 0) ret = asyn_start_timer(on_check_timer, MSG_REPEAT_FOREVER, kCheckInterval, 0, c, &c->timer_id);
    if (ret != 0) {
        bt_boundary_file_close(&c->boundary);
        c->timer_id = 0;
        return ret;
    }
    c->initialised = 1;
    return 0;
}

int32_t bt_piece_checker_uninit(BT_PIECE_CHECKER* c) {
    // Makes a second call, or one after a failed start, harmless.
    if (c == nullptr || !c->initialised) return 0;
    // Both timers are cancelled before the state they work on is cleared.
    if (c->timer_id != 0) asyn_cancel_timer(c->timer_id);
    c->timer_id = 0;
    if (c->soon_timer != 0) asyn_cancel_timer(c->soon_timer);
    c->soon_timer = 0;
    bt_boundary_file_close(&c->boundary);
    range_list_clear(&c->missing_boundary);
    range_list_clear(&c->pending);
    list_clear(&c->queue);
    if (c->check != nullptr) {
        // A sub-file read in flight still calls back (cancelled at the file's
        // close) and frees the check then; the boundary-piece file, closed
        // above, calls back no more and frees the read's buffer itself.
        if (c->check->reading && !c->check->boundary) {
            c->check->owner = nullptr;
        } else {
            free_check(c->check);
        }
        c->check = nullptr;
    }
    c->initialised = 0;
    return 0;
}

int32_t bt_piece_checker_add_file(BT_PIECE_CHECKER* c, uint32_t file_index) {
    if (c == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE units{};
    int32_t ret = bt_range_switch_file_units(sw_of(c), file_index, &units);
    if (ret != 0) return ret;
    // pending holds the units whose pieces still need checking; pieces outside it are not queued.
    range_list_add(&c->pending, &units, nullptr, nullptr);
    ret = bt_boundary_file_add_boundary(&c->boundary, file_index, sw_of(c));
    if (ret != 0) return ret;
    return bt_boundary_file_missing(&c->boundary, &c->missing_boundary);
}

int32_t bt_piece_checker_remove_pending(BT_PIECE_CHECKER* c, const RANGE* range) {
    if (c == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_delete(&c->pending, range, nullptr, nullptr);
}

int32_t bt_piece_checker_queue_pieces(BT_PIECE_CHECKER* c, const RANGE* range) {
    if (c == nullptr || range == nullptr || !c->initialised) return ERR_INVALID_ARGUMENT;
    uint32_t first = 0, last = 0;
    // The range is widened to each piece it touches, and last is included in the loop below.
    int32_t ret = bt_range_switch_range_to_pieces(sw_of(c), range, &first, &last);
    if (ret != 0) return ret;
    for (uint32_t p = first; p <= last; ++p) {
        RANGE units{};
        if (bt_range_switch_piece_to_range(sw_of(c), p, &units) != 0) continue;
        if (!range_list_overlaps(&c->pending, &units)) continue;
        // Boundary pieces need their units stored in the boundary-piece file, others need them
        // received by the data manager. A piece that is not complete is skipped, and must be
        // queued again by a later call.
        const bool available = bt_boundary_file_is_boundary(&c->boundary, &units)
                                   ? bt_boundary_file_is_stored(&c->boundary, &units) == 1
                                   : bt_range_lists_is_received(&c->dm->lists, &units) == 1;
        if (!available) continue;
        list_push(&c->queue, reinterpret_cast<void*>(uintptr_t(p)));
    }
    // A piece whose data is all there is checked at once rather than at the
    // next tick: a file finishes as soon as its pieces pass.
    if (c->check == nullptr && c->soon_timer == 0 && list_size(&c->queue) > 0 &&
        asyn_start_timer(on_soon_timer, 1, 0, 0, c, &c->soon_timer) != 0)
        c->soon_timer = 0;
    return 0;
}

namespace {
void on_boundary_written(int32_t code, void* user, const RANGE* unit) {
    if (code != 0) return;  // fetched again: it is still missing from the stored ranges
    bt_data_manager_on_boundary_stored(static_cast<BT_DATA_MANAGER*>(user), unit);
}
}  // namespace

int32_t bt_piece_checker_store_boundary(BT_PIECE_CHECKER* c, const RANGE* range, const char* data, uint32_t length) {
    if (c == nullptr || range == nullptr || data == nullptr) return ERR_INVALID_ARGUMENT;
    if (!bt_boundary_file_is_boundary(&c->boundary, range)) return BT_ERR_NOT_BOUNDARY;
    // One write a unit; the last unit of a file may be short.
    BT_BYTE_POS pos{};
    uint32_t done = 0;
    for (uint32_t u = range->index; u < range->index + range->num && done < length; ++u) {
        const RANGE unit{u, 1};
        if (bt_range_switch_range_to_pos(sw_of(c), &unit, &pos) != 0) return BT_ERR_OUT_OF_BOUNDS;
        // For two full units and a length of 20000, the first write takes 16384 bytes and the
        // second 3616.
        const uint32_t n = static_cast<uint32_t>(pos.length < length - done ? pos.length : length - done);
        const int32_t ret = bt_boundary_file_write(&c->boundary, &unit, data + done, n, on_boundary_written, c->dm);
        if (ret != 0) return ret;
        // Taken off the missing list as soon as the write is accepted, not when it completes, so
        // the unit is not asked for again in between.
        range_list_delete(&c->missing_boundary, &unit, nullptr, nullptr);
        done += n;
    }
    return 0;
}

int32_t bt_piece_checker_get_missing_boundary(BT_PIECE_CHECKER* c, RANGE_LIST* out) {
    if (c == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    return range_list_copy(&c->missing_boundary, out);
}

int32_t bt_piece_checker_run(BT_PIECE_CHECKER* c) {
    if (c == nullptr || !c->initialised) return ERR_INVALID_ARGUMENT;
    if (c->check == nullptr) {
        start_next(c);
    } else if (c->check->waiting && !c->check->reading) {
        BT_PIECE_CHECK* check = c->check;
        // Cleared first, as hash_step sets it again if it still has to wait.
        check->waiting = 0;
        // A piece whose data went away (its file closed, or its units are to
        // be fetched again) gives way to the others; it is queued again when
        // its data is back.
        const bool still = range_list_overlaps(&c->pending, &check->units) &&
                           (check->boundary || bt_range_lists_is_received(&c->dm->lists, &check->units) == 1);
        if (still) {
            hash_step(check);
        } else {
            abandon(check);
        }
    }
    return 0;
}

// ---- range reader ----

namespace {

void reader_next(BT_RANGE_READER* r);

void reader_done(BT_RANGE_READER* r, int32_t code) {
    // Freed before on_done, because that callback may release the reader or start it again; r must
    // not be touched after it.
    bt_range_switch_free_split(&r->parts);
    r->on_done(r->user, code, r->total);
}

void reader_chunk_done(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t bytes) {
    auto* r = static_cast<BT_RANGE_READER*>(user);
    // Must be cleared before the release below, which would otherwise only mark the reader once
    // more and free nothing.
    r->reading = 0;
    if (r->abandoned) {
        bt_range_reader_release(r);
        return;
    }
    auto* part = list_size(&r->parts) > 0 ? static_cast<BT_BYTE_PART*>(r->parts.sentinel.next->data) : nullptr;
    // A read starts at a unit boundary, so these bytes come before the part's own data and are
    // skipped.
    const uint64_t in_unit = part != nullptr ? part->offset - uint64_t(request->range.index) * kUnit : 0;
    if (part == nullptr || result != 0 || bytes <= in_unit) {
        // The part has not moved, so a retry asks for the same unit. A cancelled read is not
        // retried, since the file is closing.
        r->retries += 1;
        if (result == FM_ERR_READ_CANCELLED || r->retries >= kMaxChunkFailures) {
            reader_done(r, BT_ERR_RANGE_READ);
            return;
        }
        reader_next(r);  // the same chunk again
        return;
    }
    // The count covers failures in a row, so one good chunk starts it afresh.
    r->retries = 0;
    uint64_t n = bytes - in_unit;
    if (n > part->length) n = part->length;
    // The owner receives the bytes with their offset from the start of the range, in order. They
    // are valid only during the call, since the buffer is used again for the next chunk.
    r->on_data(r->user, r->total, request->buffer + in_unit, static_cast<uint32_t>(n));
    r->total += n;
    part->offset += n;
    part->length -= n;
    reader_next(r);
}

void reader_next(BT_RANGE_READER* r) {
    while (list_size(&r->parts) > 0) {
        auto* part = static_cast<BT_BYTE_PART*>(r->parts.sentinel.next->data);
        if (part->length == 0) {
            void* data = nullptr;
            list_pop(&r->parts, &data);
            LIST one;
            list_init(&one);
            list_push(&one, data);
            bt_range_switch_free_split(&one);
            continue;
        }
        uint64_t file_size = 0;
        bt_range_switch_file_size(r->sw, part->file_index, &file_size);
        const auto unit = static_cast<uint32_t>(part->offset / kUnit);
        // A whole unit is requested even when the part needs less of it, cut short only at the end
        // of the file.
        const uint64_t left = file_size - uint64_t(unit) * kUnit;
        r->node->range = RANGE{unit, 1};
        r->node->data_length = static_cast<uint32_t>(left < kUnit ? left : kUnit);
        r->reading = 1;
        // The owner supplies the read function, so the reader itself is not tied to a kind of file
        // access.
        const int32_t ret = r->read(r->user, part->file_index, r->node, reader_chunk_done, r);
        if (ret != 0) {
            r->reading = 0;
            reader_done(r, BT_ERR_RANGE_READ);
        }
        return;
    }
    reader_done(r, 0);
}

}  // namespace

int32_t bt_range_reader_start(BT_RANGE_READER* r, BT_RANGE_SWITCH* sw, uint64_t pos, uint64_t length) {
    if (r == nullptr || sw == nullptr) return ERR_INVALID_ARGUMENT;
    list_init(&r->parts);
    r->sw = sw;
    r->total = 0;
    r->retries = 0;
    // The node is kept between runs and given back at release, so a restarted reader needs no new
    // buffer.
    if (r->node == nullptr) r->node = take_node();
    if (r->node == nullptr) return BT_ERR_NO_BUFFER;
    const int32_t ret = bt_range_switch_split_bytes(sw, pos, length, &r->parts);
    if (ret != 0) return ret;
    // May run to the end and call on_done before returning. The return value tells only whether
    // the reader started; later failures arrive through on_done.
    reader_next(r);
    return 0;
}

void bt_range_reader_release(BT_RANGE_READER* r) {
    if (r == nullptr) return;
    // The read in flight still uses the node and the reader, so freeing is put off until
    // reader_chunk_done calls here again.
    if (r->reading) {
        r->abandoned = 1;
        return;
    }
    bt_range_switch_free_split(&r->parts);
    give_back(r->node);
    // Frees the reader itself, which must therefore come from pw_malloc, as it does in
    // upload_start_item.
    pw_free(r);
}

// ---- upload reads ----

namespace {

// One stretch of an upload request, within a single file unit, that was not cached and has to be
// read from its file.
struct UploadItem {
    uint32_t file_index;
    uint64_t stream_pos;  // the bytes' place in the torrent's stream
    uint32_t at;          // their place in the caller's buffer
    uint32_t bytes;
    uint32_t unit;  // file unit
};

}  // namespace

// State of an upload read that could not be answered at once. It stays in dm->upload_reads until
// upload_end removes and frees it.
struct BT_UPLOAD_READ {
    BT_DATA_MANAGER* dm;
    BT_READ_REQUEST* request;
    char* buffer;
    uint32_t length;
    BT_UPLOAD_READ_CALLBACK callback;
    DATA_PIPE* pipe;
    UploadItem* items;
    uint32_t item_count;
    uint32_t next_item;
    uint32_t timer_id;
    uint32_t reading;
    uint32_t cancelled;
    uint64_t asked;
    // Bytes already in buffer; it starts with those copied before the first file read.
    uint64_t filled;
    BT_RANGE_READER* reader;
};

namespace {

void upload_start_item(BT_UPLOAD_READ* ur);

void upload_end(BT_UPLOAD_READ* ur, int32_t code) {
    BT_DATA_MANAGER* dm = ur->dm;
    for (LIST_NODE* n = dm->upload_reads.sentinel.next; n != &dm->upload_reads.sentinel; n = n->next) {
        if (n->data == ur) {
            list_erase(&dm->upload_reads, n);
            break;
        }
    }
    if (ur->timer_id != 0) asyn_cancel_timer(ur->timer_id);
    // The reader's own callbacks clear its reading flag before they lead here, so the release
    // frees it at once.
    bt_range_reader_release(ur->reader);
    // After a cancel the callback is not called, so request and buffer are freed here. Otherwise
    // the callback receives both, on failure as well.
    if (ur->cancelled) {
        pw_free(ur->buffer);
        pw_free(ur->request);
    } else {
        ur->callback(ur->pipe, ur->request, ur->buffer, code, static_cast<uint32_t>(ur->filled));
    }
    pw_free(ur->items);
    pw_free(ur);
}

void upload_on_data(void* user, uint64_t offset, const char* data, uint32_t length) {
    auto* ur = static_cast<BT_UPLOAD_READ*>(user);
    const UploadItem& item = ur->items[ur->next_item];
    // Never writes past the item's own place in the buffer. A chunk that would is dropped, and
    // filled does not count it.
    if (offset + length > item.bytes) return;
    std::memcpy(ur->buffer + item.at + offset, data, length);
    ur->filled += length;
}

int32_t upload_read_fn(void* user, uint32_t file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                       void* callback_user) {
    auto* ur = static_cast<BT_UPLOAD_READ*>(user);
    return bt_sub_file_manager_read(&ur->dm->sub_files, file_index, request, callback, callback_user);
}

void upload_on_done(void* user, int32_t code, uint64_t total) {
    auto* ur = static_cast<BT_UPLOAD_READ*>(user);
    ur->reading = 0;
    // The cancel came during the read and could only set the flag; the read ends here instead.
    if (ur->cancelled) {
        upload_end(ur, -1);
        return;
    }
    if (code != 0) {
        upload_end(ur, code);
        return;
    }
    if (total != ur->items[ur->next_item].bytes) {
        upload_end(ur, -1);
        return;
    }
    ur->next_item += 1;
    if (ur->next_item >= ur->item_count) {
        upload_end(ur, 0);
        return;
    }
    // The same reader serves the next item; its parts were freed before on_done was called.
    upload_start_item(ur);
}

int32_t on_upload_retry(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* ur = static_cast<BT_UPLOAD_READ*>(info->user_data);
    if (!ur->reading) upload_start_item(ur);
    return 0;
}

void upload_wait(BT_UPLOAD_READ* ur) {
    // The timer repeats, so one already running will try again by itself.
    if (ur->timer_id != 0) return;
    if (asyn_start_timer(on_upload_retry, MSG_REPEAT_FOREVER, kRetryInterval, 0, ur, &ur->timer_id) != 0) {
        ur->timer_id = 0;
        upload_end(ur, BT_ERR_NO_BUFFER);
    }
}

void upload_start_item(BT_UPLOAD_READ* ur) {
    const UploadItem& item = ur->items[ur->next_item];
    const RANGE unit{item.unit, 1};
    if (bt_data_manager_is_sub_file_range_downloaded(ur->dm, static_cast<int32_t>(item.file_index), &unit) != 1) {
        upload_wait(ur);  // not yet written: tried again every 500 ms
        return;
    }
    if (ur->reader == nullptr) {
        void* mem = nullptr;
        if (pw_malloc(sizeof(BT_RANGE_READER), &mem) != 0 || mem == nullptr) {
            upload_wait(ur);
            return;
        }
        ur->reader = static_cast<BT_RANGE_READER*>(mem);
        std::memset(ur->reader, 0, sizeof(BT_RANGE_READER));
        ur->reader->read = upload_read_fn;
        ur->reader->on_data = upload_on_data;
        ur->reader->on_done = upload_on_done;
        ur->reader->user = ur;
    }
    // The data is there, so the retries stop; a later item that has to wait starts a new timer.
    if (ur->timer_id != 0) {
        asyn_cancel_timer(ur->timer_id);
        ur->timer_id = 0;
    }
    // While this is set, a cancel only marks the read, and the retry timer leaves it alone.
    ur->reading = 1;
    // Once started, the reader may end the whole read before it returns:
    // nothing of it is touched after a successful start.
    const int32_t ret = bt_range_reader_start(ur->reader, &ur->dm->range_switch, item.stream_pos, item.bytes);
    if (ret == 0) return;
    ur->reading = 0;
    // Buffers may come free later, so this one failure waits for a retry; others end the read.
    if (ret == BT_ERR_NO_BUFFER) {
        upload_wait(ur);
    } else {
        upload_end(ur, ret);
    }
}

}  // namespace

// Fills buffer from closed finished files and from cache at once, and reads the rest one item at a
// time. On 0 the answer comes through callback, possibly before this returns, unless the read is
// cancelled. On an error callback is not called, and request and buffer remain the caller's.
int32_t bt_data_manager_read_range(BT_DATA_MANAGER* dm, BT_READ_REQUEST* request, char* buffer, uint32_t length,
                                   BT_UPLOAD_READ_CALLBACK callback, DATA_PIPE* pipe) {
    if (dm == nullptr || request == nullptr || buffer == nullptr || callback == nullptr) return ERR_GENERIC;
    if (length < request->length) return ERR_GENERIC;
    LIST parts;
    list_init(&parts);
    if (bt_range_switch_split_bytes(&dm->range_switch, request->pos, request->length, &parts) != 0 ||
        list_size(&parts) == 0) {
        bt_range_switch_free_split(&parts);
        return ERR_GENERIC;
    }
    uint32_t items = 0;
    for (LIST_NODE* n = parts.sentinel.next; n != &parts.sentinel; n = n->next) {
        auto* part = static_cast<BT_BYTE_PART*>(n->data);
        // Each file the range touches must be readable or done; a single one that is neither
        // refuses the whole request before anything is read.
        if (bt_sub_file_manager_is_readable(&dm->sub_files, part->file_index) != 1 &&
            bt_sub_file_manager_is_done_file(&dm->sub_files, part->file_index) != 1) {
            bt_range_switch_free_split(&parts);
            return ERR_GENERIC;
        }
        // An upper bound for the list: an item covers at most one unit, and cached units need
        // none.
        items += part->unit_count;
    }
    void* mem = nullptr;
    if (pw_malloc(sizeof(UploadItem) * size_t(items), &mem) != 0 || mem == nullptr) {
        bt_range_switch_free_split(&parts);
        return ERR_OUT_OF_MEMORY;
    }
    auto* list = static_cast<UploadItem*>(mem);
    uint32_t count = 0;
    uint32_t at = 0;
    for (LIST_NODE* n = parts.sentinel.next; n != &parts.sentinel; n = n->next) {
        auto* part = static_cast<BT_BYTE_PART*>(n->data);
        BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(&dm->sub_files, part->file_index);
        if (s->file_info == nullptr) {
            // A file done and closed: its bytes come from the file itself.
            const int32_t ret = bt_sub_file_manager_read_done_file(&dm->sub_files, part->file_index, part->offset,
                                                                   static_cast<uint32_t>(part->length), buffer + at);
            if (ret != 0) {
                pw_free(list);
                bt_range_switch_free_split(&parts);
                return ERR_GENERIC;
            }
            at += static_cast<uint32_t>(part->length);
            continue;
        }
        uint64_t offset = part->offset;
        const uint64_t end = part->offset + part->length;
        while (offset < end) {
            const auto unit = static_cast<uint32_t>(offset / kUnit);
            // Cuts at unit ends: bytes 20000 to 40000 of a file become 12768 bytes of unit 1 and
            // 7232 of unit 2.
            const uint64_t unit_end = (uint64_t(unit) + 1) * kUnit < end ? (uint64_t(unit) + 1) * kUnit : end;
            const auto bytes = static_cast<uint32_t>(unit_end - offset);
            bool copied = false;
            LIST cached;
            list_init(&cached);
            if (file_info_read_cached(s->file_info, unit, 1, &cached) == 0) {
                for (LIST_NODE* c = cached.sentinel.next; c != &cached.sentinel && !copied; c = c->next) {
                    auto* node = static_cast<RANGE_DATA_BUFFER*>(c->data);
                    if (node->buffer == nullptr || node->range.index > unit ||
                        uint64_t(node->range.index) + node->range.num <= unit)
                        continue;
                    const uint64_t from = offset - uint64_t(node->range.index) * kUnit;
                    // The stretch must lie wholly within the node's data; one only partly there is
                    // read from the file instead.
                    if (from + bytes > node->data_length) continue;
                    std::memcpy(buffer + at, node->buffer + from, bytes);
                    copied = true;
                }
                list_clear(&cached);
            }
            if (!copied) {
                uint64_t stream = 0;
                bt_range_switch_file_to_stream_pos(&dm->range_switch, part->file_index, offset, &stream);
                list[count++] = UploadItem{part->file_index, stream, at, bytes, unit};
            }
            // Moves on even when nothing was copied, leaving a gap at the place the item
            // remembers.
            at += bytes;
            offset = unit_end;
        }
    }
    bt_range_switch_free_split(&parts);
    if (count == 0) {
        pw_free(list);
        // Everything was at hand, so the answer is given within this call and no read state is
        // created.
        callback(pipe, request, buffer, 0, request->length);
        return 0;
    }
    if (pw_malloc(sizeof(BT_UPLOAD_READ), &mem) != 0 || mem == nullptr) {
        pw_free(list);
        return ERR_OUT_OF_MEMORY;
    }
    auto* ur = static_cast<BT_UPLOAD_READ*>(mem);
    std::memset(ur, 0, sizeof(*ur));
    ur->dm = dm;
    ur->request = request;
    ur->buffer = buffer;
    ur->length = length;
    ur->callback = callback;
    ur->pipe = pipe;
    ur->items = list;
    ur->item_count = count;
    ur->asked = request->length;
    ur->filled = request->length;
    // Subtracting what is still to be read leaves what was copied: of 20000 bytes with one item of
    // 7232, filled starts at 12768.
    for (uint32_t i = 0; i < count; ++i) ur->filled -= list[i].bytes;
    if (list_push(&dm->upload_reads, ur) != 0) {
        pw_free(list);
        pw_free(ur);
        return ERR_OUT_OF_MEMORY;
    }
    // May finish and free ur before it returns.
    upload_start_item(ur);
    return 0;
}

int32_t bt_data_manager_cancel_upload_reads(BT_DATA_MANAGER* dm, DATA_PIPE* pipe) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* n = dm->upload_reads.sentinel.next;
    while (n != &dm->upload_reads.sentinel) {
        // Taken first, because upload_end erases the node.
        LIST_NODE* next = n->next;
        auto* ur = static_cast<BT_UPLOAD_READ*>(n->data);
        // A null pipe cancels the reads of every pipe.
        if (pipe == nullptr || ur->pipe == pipe) {
            ur->cancelled = 1;
            // A read in progress is only marked, since its reader still writes to the buffer;
            // upload_on_done ends it.
            if (!ur->reading) upload_end(ur, -1);
        }
        n = next;
    }
    return 0;
}
