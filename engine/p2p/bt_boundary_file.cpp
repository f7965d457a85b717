// Boundary-piece file: slots of boundary units, their state file and the
// asynchronous reads and writes.
#include "engine/p2p/bt_boundary_file.h"
#include "engine/p2p/bt_boundary_file_test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "platform/log.h"

namespace {

// Keeps the boundary units of a torrent in a slotted data file and serves reads and writes of them
// through the kernel's file manager. A caller's request becomes an Op on one of two queues.
// serve() opens the data file when the first Op arrives, then starts at most one read and one
// write, and each completion calls serve() again for the next. A finished write gives a new unit
// its slot, adds it to the stored ranges and rewrites the state file, which load_state() reads
// back at the next init. Queues and file handle live in a BT_BOUNDARY_IO apart from the owner's
// struct, so a close can return while an operation still runs.
constexpr uint32_t kUnit = 16384;
constexpr uint64_t kMaxStateBytes = 64ull * 1024 * 1024;
// Raised when init attaches a record and lowered in free_io(), so it falls back to zero only once
// the pending closes have completed.
uint32_t g_live_ios = 0;

// A queued read or write.
struct Op {
    uint32_t write;
    RANGE unit;
    RANGE_DATA_BUFFER* node;       // write: our node and data buffer; read: the caller's request
    // Lives inside the Op because the file manager gets its address and finishes later; a local of
    // start_read() would be gone by then.
    RANGE_DATA_BUFFER fm_request;  // read: the slot into the caller's buffer
    BT_BOUNDARY_WRITE_CALLBACK on_write;
    BT_BOUNDARY_READ_CALLBACK on_read;
    void* user;
    // The completions receive only the Op, and they reach the queues through this pointer even
    // when the owner is already gone.
    BT_BOUNDARY_IO* io;
    // Decided in start_write() and acted on in complete_write(): the slot is recorded only after
    // its data was written, so a failed write leaves no record behind.
    uint32_t new_slot;  // write: the unit had no slot record
};

}  // namespace

// The data file and the queues; freed when the data file's close completes
// (or at once when it was never opened), so that completions that come
// after the owner closed find it.
struct BT_BOUNDARY_IO {
    BT_BOUNDARY_FILE* owner;  // null once the owner closed
    FM_FILE* fm;
    LIST reads;  // Op*
    LIST writes;
    // Non-null while the file manager works on the Op, which keeps reads and writes to one each.
    // Such an Op is no longer on its queue, so code that looks for pending units has to check
    // these two as well.
    Op* reading;
    Op* writing;
    uint32_t closing;
    uint32_t delete_data;
    // A copy made at init, because free_io() may have to delete the data file after the owner's
    // struct is gone. It is held by pointer since the record is raw zeroed memory on which no
    // constructor runs.
    std::string* data_path;
};

namespace {

// Joins folder and name without a separator, so the folder has to end in '/'; the data manager
// appends one before it passes the folder on.
std::string data_path(const BT_BOUNDARY_FILE* f) { return std::string(f->folder) + f->name; }
std::string state_path(const BT_BOUNDARY_FILE* f) { return data_path(f) + ".cfg"; }

int slot_compare(void* a, void* b) {
    const uint32_t x = static_cast<BT_BOUNDARY_SLOT*>(a)->unit_index;
    const uint32_t y = static_cast<BT_BOUNDARY_SLOT*>(b)->unit_index;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The probe needs a valid unit_index only, the one field slot_compare() looks at. The record
// returned still belongs to the set.
BT_BOUNDARY_SLOT* find_slot(BT_BOUNDARY_FILE* f, uint32_t unit) {
    BT_BOUNDARY_SLOT probe{unit, 1, 0};
    void* found = nullptr;
    set_find(&f->slots, &probe, &found);
    return static_cast<BT_BOUNDARY_SLOT*>(found);
}

// The set holds plain pointers, so the records are freed first; clearing the set before that would
// lose the only way to reach them.
void free_slots(BT_BOUNDARY_FILE* f) {
    for (MAP_NODE* n = f->slots.header.left; n != &f->slots.header; n = map_next(static_cast<MAP*>(&f->slots), n))
        pw_free(n->data);
    set_clear(&f->slots);
}

// The record belongs to the set once the insertion succeeds and is freed here otherwise.
// slot_count is left to the caller, which raises it for a new slot only after success.
int32_t add_slot(BT_BOUNDARY_FILE* f, uint32_t unit, uint32_t slot) {
    void* mem = nullptr;
    if (pw_malloc(sizeof(BT_BOUNDARY_SLOT), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* rec = static_cast<BT_BOUNDARY_SLOT*>(mem);
    *rec = BT_BOUNDARY_SLOT{unit, 1, slot};
    const int32_t ret = set_insert(&f->slots, rec);
    if (ret != 0) pw_free(rec);
    return ret;
}

// Empties all four parts together, because they have to agree: each stored unit needs a slot
// record with a number below slot_count. The state file on disk is not touched, so close writes it
// before calling this.
void drop_state(BT_BOUNDARY_FILE* f) {
    range_list_clear(&f->boundary);
    range_list_clear(&f->stored);
    free_slots(f);
    f->slot_count = 0;
}

void free_request(RANGE_DATA_BUFFER* node) {
    if (node == nullptr) return;
    if (node->buffer != nullptr) data_buffer_free(node->buffer_length, &node->buffer);
    data_receiver_free_buffer_node(node);
}

// with_node is false when a read's request has gone back to the caller through its callback;
// freeing the node then would free it under its owner.
void free_op(Op* op, bool with_node) {
    if (with_node) free_request(op->node);
    pw_free(op);
}

// ---- the state file ----

void put_ranges(ByteSink* out, const RANGE_LIST* list) {
    // The count goes first, then 8 bytes for each range; read_ranges() checks the count against
    // the bytes left with that same 8.
    out->u32(range_list_size(list));
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) out->u32(n->range.index).u32(n->range.num);
}

// Replaces the state file whole (the crash-safe replace of pw_file).
int32_t write_state(BT_BOUNDARY_FILE* f) {
    std::vector<uint8_t> data;
    ByteSink out(&data);
    out.u32(BT_BOUNDARY_VERSION).u32(kUnit);
    put_ranges(&out, &f->boundary);
    put_ranges(&out, &f->stored);
    out.u32(f->slot_count).u32(set_size(&f->slots));
    for (MAP_NODE* n = f->slots.header.left; n != &f->slots.header; n = map_next(static_cast<MAP*>(&f->slots), n)) {
        auto* rec = static_cast<BT_BOUNDARY_SLOT*>(n->data);
        out.u32(rec->unit_index).u32(rec->unit_count).u32(rec->slot);
    }
    // A sink that ran out of memory holds a cut-off state. Returning here leaves the previous
    // state file in place.
    if (!out.ok()) return ERR_OUT_OF_MEMORY;
    const int32_t ret = pw_replace_file_bytes(state_path(f).c_str(), data.data(), static_cast<uint32_t>(data.size()));
    // A failure is logged and not passed on to the writer of a unit: the lists in memory stay
    // valid, and the next stored unit writes the whole state again.
    if (ret != 0) LOG_WARN("bt", "boundary state file not written: %d", ret);
    return ret;
}

using Reader = ByteReader;

// Gives 0 after a failed read, so that the checks of a count against the bytes left reject
// anything but an empty list.
uint32_t remaining(const Reader* r) { return r->ok ? static_cast<uint32_t>(r->left) : 0; }

bool read_ranges(Reader* r, RANGE_LIST* out) {
    const uint32_t count = r->u32();
    // Dividing the bytes left avoids the overflow that count * 8 could have. With 80 bytes left, a
    // count of 11 is refused before the loop starts.
    if (!r->ok || count > remaining(r) / 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = r->u32(), num = r->u32();
        // The end is computed in 64 bits and must fit in 32: index 4294967290 with 10 units would
        // end at 4294967300 and is refused.
        if (uint64_t(index) + num > UINT32_MAX) return false;
        const RANGE range{index, num};
        if (range_list_add(out, &range, nullptr, nullptr) != 0) return false;
    }
    return r->ok;
}

// Reads the state of an existing data file; anything inconsistent leaves
// the file empty.
void load_state(BT_BOUNDARY_FILE* f) {
    const std::string data_file = data_path(f);
    uint64_t data_size = 0;
    int64_t mtime = 0;
    // Without its data file a state describes slots that do not exist, so it is not even opened.
    // The early returns leave the lists as init has just made them, empty.
    if (pw_file_exists(data_file.c_str()) != 1 || pw_stat(data_file.c_str(), &data_size, &mtime) != 0) return;
    int32_t fd = -1;
    if (pw_open(state_path(f).c_str(), 2 | PW_OPEN_NOFOLLOW, &fd) != 0) return;
    std::vector<uint8_t> bytes;
    const bool read = pw_read_whole(fd, kMaxStateBytes, &bytes) == 0;
    pw_close(fd);
    if (!read) return;
    Reader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The operands of && are evaluated from left to right, which makes the fields come off the
    // reader in the order write_state() put them there.
    bool ok = r.u32() == BT_BOUNDARY_VERSION && r.u32() == kUnit && r.ok;
    ok = ok && read_ranges(&r, &f->boundary) && read_ranges(&r, &f->stored);
    const uint32_t slot_count = ok ? r.u32() : 0;
    const uint32_t records = ok ? r.u32() : 0;
    // A record takes 12 bytes, so 24 bytes left allow two records at most. This also bounds
    // slot_count before the vector below is sized by it.
    ok = ok && r.ok && records == slot_count && records <= remaining(&r) / 12;
    // The data file must hold every slot.
    ok = ok && data_size >= uint64_t(slot_count) * kUnit;
    std::vector<bool> used(ok ? slot_count : 0, false);
    for (uint32_t i = 0; ok && i < records; ++i) {
        const uint32_t unit = r.u32(), count = r.u32(), slot = r.u32();
        // A slot number has to lie inside the data file and may be claimed once; two units sharing
        // a slot would read each other's data.
        if (!r.ok || slot >= slot_count || used[slot] || count != 1) {
            ok = false;
            break;
        }
        const RANGE range{unit, 1};
        if (!range_list_contains(&f->stored, &range)) continue;  // kept only inside the stored ranges
        used[slot] = true;
        if (add_slot(f, unit, slot) != 0) ok = false;
    }
    // Every stored unit needs its slot.
    ok = ok && range_list_total(&f->stored) == set_size(&f->slots);
    // The lists may be half filled at this point. They are dropped whole, since a unit listed as
    // stored without its slot could not be read.
    if (!ok) {
        drop_state(f);
        return;
    }
    // Set last, when everything agreed. With 5 slots, numbers 0 to 4 are taken and the next new
    // unit goes to slot 5.
    f->slot_count = slot_count;
}

// ---- serving ----

void serve(BT_BOUNDARY_IO* io);

// Ends a read in one of two ways. After a close or a cancel the caller's request is freed and no
// callback runs; otherwise the callback takes the request back and only the Op is freed.
void complete_read(BT_BOUNDARY_IO* io, Op* op, int32_t code, uint32_t length) {
    if (io->closing || io->owner == nullptr || code == FM_ERR_READ_CANCELLED) {
        free_op(op, true);
        return;
    }
    op->on_read(io->owner, op->user, op->node, code, length);
    free_op(op, false);
}

// On success the slot is recorded first, then the unit becomes stored, then the state file is
// written, and the caller hears of it last. If the slot cannot be recorded, the unit does not
// become stored and the caller gets the out-of-memory code.
void complete_write(BT_BOUNDARY_IO* io, Op* op, int32_t code) {
    if (io->closing || io->owner == nullptr || code == FM_ERR_WRITE_CANCELLED) {
        free_op(op, true);
        return;
    }
    BT_BOUNDARY_FILE* f = io->owner;
    if (code == 0) {
        if (op->new_slot) {
            // start_write() put the data at slot_count, and since one write runs at a time the
            // number has not moved: with 3 slots the unit gets slot 3 and the count becomes 4.
            if (add_slot(f, op->unit.index, f->slot_count) == 0) {
                f->slot_count += 1;
            } else {
                code = ERR_OUT_OF_MEMORY;
            }
        }
        if (code == 0) {
            range_list_add(&f->stored, &op->unit, nullptr, nullptr);
            write_state(f);
        }
    }
    // Copied out because the Op is freed before the callback runs, and the callback receives a
    // pointer to the unit.
    const RANGE unit = op->unit;
    BT_BOUNDARY_WRITE_CALLBACK cb = op->on_write;
    void* user = op->user;
    free_op(op, true);
    if (cb != nullptr) cb(code, user, &unit);
}

void on_read_done(FM_FILE*, void* user, RANGE_DATA_BUFFER*, int32_t result, uint32_t bytes) {
    auto* op = static_cast<Op*>(user);
    BT_BOUNDARY_IO* io = op->io;
    // Cleared before the completion, so that a callback which queues another read lets serve()
    // start it at once.
    io->reading = nullptr;
    complete_read(io, op, result, bytes);
    // The callback may have closed the file, hence the second look at closing before more work is
    // started.
    if (!io->closing) serve(io);
}

void on_write_done(FM_FILE*, void* user, LIST* batch, int32_t result) {
    auto* op = static_cast<Op*>(user);
    BT_BOUNDARY_IO* io = op->io;
    void* node = nullptr;
    // Empties the batch list. The Op's own node is skipped, because complete_write() frees it
    // together with the Op.
    while (list_size(batch) > 0 && list_pop(batch, &node) == 0) {
        // The node's buffer went back to the pool with the write.
        auto* written = static_cast<RANGE_DATA_BUFFER*>(node);
        if (written != op->node) data_receiver_free_buffer_node(written);
    }
    io->writing = nullptr;
    complete_write(io, op, result);
    if (!io->closing) serve(io);
}

void start_read(BT_BOUNDARY_IO* io, Op* op) {
    BT_BOUNDARY_SLOT* rec = find_slot(io->owner, op->unit.index);
    // The failure takes the normal completion path, so the caller still gets its request back
    // through the callback, possibly before bt_boundary_file_read() has returned.
    if (rec == nullptr) {
        complete_read(io, op, -1, 0);
        return;
    }
    // The file manager is given the slot as its unit index: a unit 500 kept in slot 3 is read from
    // byte 49152. The bytes go straight into the caller's buffer.
    op->fm_request = RANGE_DATA_BUFFER{RANGE{rec->slot, 1}, kUnit, op->node->buffer_length, op->node->buffer};
    // Set before the call; if a completion came during the call, setting it afterwards would leave
    // the mark standing and block all later reads.
    io->reading = op;
    const int32_t ret = file_manager_read(io->fm, &op->fm_request, on_read_done, op);
    if (ret != 0) {
        io->reading = nullptr;
        complete_read(io, op, ret, 0);
    }
}

void start_write(BT_BOUNDARY_IO* io, Op* op) {
    BT_BOUNDARY_FILE* f = io->owner;
    BT_BOUNDARY_SLOT* rec = find_slot(f, op->unit.index);
    // A unit that already has a slot is written over in place; a new one goes behind the last
    // slot.
    op->new_slot = rec == nullptr ? 1 : 0;
    const uint32_t slot = rec != nullptr ? rec->slot : f->slot_count;
    // The size never shrinks below the slots in use. With 3 slots, a new unit in slot 3 asks for 4
    // x 16384 = 65536 bytes, while rewriting slot 1 keeps 49152.
    const uint32_t slots = slot + 1 > f->slot_count ? slot + 1 : f->slot_count;
    file_manager_set_file_size(io->fm, uint64_t(slots) * kUnit, 0);
    // From here the node carries the slot, not the unit. The unit's own index survives in
    // op->unit, which the slot record and the callback use.
    op->node->range = RANGE{slot, 1};
    LIST batch;
    list_init(&batch);
    list_push(&batch, op->node);
    io->writing = op;
    const int32_t ret = file_manager_write(io->fm, &batch, on_write_done, op);
    if (ret != 0) {
        // Only the list is emptied; the node still belongs to the Op and is freed by
        // complete_write().
        list_clear(&batch);
        io->writing = nullptr;
        complete_write(io, op, ret);
    }
}

// Sends each queued Op through its normal completion with the given code, so the callers learn of
// the failure and readers get their requests back.
void fail_queued(BT_BOUNDARY_IO* io, int32_t code) {
    void* data = nullptr;
    while (list_size(&io->reads) > 0 && list_pop(&io->reads, &data) == 0)
        complete_read(io, static_cast<Op*>(data), code, 0);
    while (list_size(&io->writes) > 0 && list_pop(&io->writes, &data) == 0)
        complete_write(io, static_cast<Op*>(data), code);
}

// The failed handle was already detached from its record, so nothing is left to do when its close
// ends.
void on_discarded(FM_FILE*, void*, int32_t) {}

void on_open(FM_FILE* fm, void* user, int32_t result) {
    auto* io = static_cast<BT_BOUNDARY_IO*>(user);
    if (io->closing || io->owner == nullptr) return;  // the close completes it
    if (result != 0) {
        LOG_WARN("bt", "boundary file not opened: %d", result);
        // Back to closed, so that the next request tries to open the file again. Clearing fm lets
        // a later close free the record directly instead of waiting for the file manager.
        io->owner->state = BT_BOUNDARY_CLOSED;
        io->fm = nullptr;
        file_manager_close(fm, on_discarded, nullptr);
        fail_queued(io, result);
        return;
    }
    io->owner->state = BT_BOUNDARY_OPEN;
    serve(io);
}

// Starts whatever can run now; called after each queued request, after the open and after each
// completion. The data file is opened with the first request, and requests that arrive while it is
// opening wait in their queues until on_open() calls back in here.
void serve(BT_BOUNDARY_IO* io) {
    BT_BOUNDARY_FILE* f = io->owner;
    if (io->closing || f == nullptr) return;
    if (list_size(&io->reads) == 0 && list_size(&io->writes) == 0) return;
    if (f->state == BT_BOUNDARY_CLOSED) {
        pw_make_dirs(f->folder);
        f->state = BT_BOUNDARY_OPENING;
        const int32_t ret = file_manager_open(f->name, f->folder, 0, io, on_open, &io->fm, FM_KIND_PLAIN);
        if (ret != 0) {
            f->state = BT_BOUNDARY_CLOSED;
            io->fm = nullptr;
            fail_queued(io, ret);
        }
        return;
    }
    if (f->state != BT_BOUNDARY_OPEN) return;
    void* data = nullptr;
    // One read and one write may run side by side. No loop is needed, as each completion comes
    // back here for the next Op.
    if (io->reading == nullptr && list_size(&io->reads) > 0 && list_pop(&io->reads, &data) == 0)
        start_read(io, static_cast<Op*>(data));
    if (io->writing == nullptr && list_size(&io->writes) > 0 && list_pop(&io->writes, &data) == 0)
        start_write(io, static_cast<Op*>(data));
}

// Runs after the data file's close, so the file is deleted only when its handle is gone.
void free_io(BT_BOUNDARY_IO* io) {
    if (io->delete_data && io->data_path != nullptr) pw_delete_file(io->data_path->c_str());
    delete io->data_path;
    pw_free(io);
    g_live_ios -= 1;
}

void on_closed(FM_FILE*, void* user, int32_t) { free_io(static_cast<BT_BOUNDARY_IO*>(user)); }

int32_t new_op(BT_BOUNDARY_FILE* f, Op** out) {
    void* mem = nullptr;
    if (pw_malloc(sizeof(Op), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* op = static_cast<Op*>(mem);
    std::memset(op, 0, sizeof(*op));
    op->io = f->io;
    *out = op;
    return 0;
}

}  // namespace

int32_t bt_boundary_file_init(BT_BOUNDARY_FILE* file, const char* folder, const char* name) {
    if (file == nullptr || folder == nullptr || name == nullptr) return ERR_INVALID_ARGUMENT;
    // Lists and set are made valid before the first check that can fail, so
    // bt_boundary_file_close() can be called after a failed init: it finds a null io and returns.
    std::memset(file, 0, sizeof(*file));
    range_list_init(&file->boundary);
    range_list_init(&file->stored);
    set_init(&file->slots, slot_compare);
    if (std::strlen(folder) > BT_BOUNDARY_FOLDER_MAX || std::strlen(name) > BT_BOUNDARY_NAME_MAX)
        return FI_ERR_TOO_LONG;
    std::strcpy(file->folder, folder);
    std::strcpy(file->name, name);
    void* mem = nullptr;
    if (pw_malloc(sizeof(BT_BOUNDARY_IO), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* io = static_cast<BT_BOUNDARY_IO*>(mem);
    std::memset(io, 0, sizeof(*io));
    io->owner = file;
    list_init(&io->reads);
    list_init(&io->writes);
    try {
        io->data_path = new std::string(data_path(file));
    } catch (const std::bad_alloc&) {
        pw_free(io);
        return ERR_OUT_OF_MEMORY;
    }
    file->io = io;
    g_live_ios += 1;
    // A missing or rejected state is no error; the file then simply starts without stored units.
    load_state(file);
    return 0;
}

int32_t bt_boundary_file_close(BT_BOUNDARY_FILE* file) {
    if (file == nullptr || file->io == nullptr) return 0;
    BT_BOUNDARY_IO* io = file->io;
    const std::string data_file = data_path(file);
    // A state without a data file would describe slots that do not exist, so it goes as well.
    if (file->delete_on_close || pw_file_exists(data_file.c_str()) != 1) {
        pw_delete_file(state_path(file).c_str());
    } else {
        write_state(file);
    }
    drop_state(file);
    void* data = nullptr;
    while (list_size(&io->reads) > 0 && list_pop(&io->reads, &data) == 0) free_op(static_cast<Op*>(data), true);
    while (list_size(&io->writes) > 0 && list_pop(&io->writes, &data) == 0) free_op(static_cast<Op*>(data), true);
    // The owner is cut off before the file manager is asked to close: completions that still
    // arrive then free their Ops and leave the owner's struct alone.
    io->owner = nullptr;
    io->closing = 1;
    // Copied because free_io() looks at the flag when the owner may no longer exist.
    io->delete_data = file->delete_on_close;
    file->io = nullptr;
    if (io->fm != nullptr && file_manager_close(io->fm, on_closed, io) == 0) {
        file->state = BT_BOUNDARY_CLOSING;
        return 0;  // in-flight operations end first; the close frees io
    }
    file->state = BT_BOUNDARY_CLOSED;
    free_io(io);
    return 0;
}

int32_t bt_boundary_file_add_boundary(BT_BOUNDARY_FILE* file, uint32_t file_index, BT_RANGE_SWITCH* sw) {
    if (file == nullptr || sw == nullptr || file_index >= sw->file_count) return ERR_INVALID_ARGUMENT;
    // With pieces of 262144 bytes, a file at offset 300000 with 500000 bytes has its first byte in
    // piece 1 and the byte after its end, 800000, in piece 3; the units of both pieces are
    // registered.
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[file_index];
    const uint32_t pl = sw->piece_length;
    int32_t ret = 0;
    // An empty file at the torrent's end has its offset at total_size, where there is no piece to
    // look up.
    if (file_index != 0 && e.offset < sw->total_size) {
        RANGE r{};
        ret = bt_range_switch_piece_to_range(sw, static_cast<uint32_t>(e.offset / pl), &r);
        if (ret == 0) ret = range_list_add(&file->boundary, &r, nullptr, nullptr);
    }
    const uint64_t after = e.offset + e.size;
    if (ret == 0 && file_index + 1 < sw->file_count && after < sw->total_size) {
        RANGE r{};
        ret = bt_range_switch_piece_to_range(sw, static_cast<uint32_t>(after / pl), &r);
        if (ret == 0) ret = range_list_add(&file->boundary, &r, nullptr, nullptr);
    }
    return ret;
}

// Units on their way to the data file count as present, or they would be fetched twice. With
// boundary units 100 to 115, 100 to 103 stored, 104 queued and 105 being written, 106 to 115 are
// left.
int32_t bt_boundary_file_missing(BT_BOUNDARY_FILE* file, RANGE_LIST* out) {
    if (file == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    int32_t ret = range_list_copy(&file->boundary, out);
    if (ret == 0) ret = range_list_delete_list(out, &file->stored);
    if (ret != 0 || file->io == nullptr) return ret;
    for (LIST_NODE* n = file->io->writes.sentinel.next; n != &file->io->writes.sentinel; n = n->next)
        range_list_delete(out, &static_cast<Op*>(n->data)->unit, nullptr, nullptr);
    // The running write has been taken off the queue, so the loop above does not see it.
    if (file->io->writing != nullptr) range_list_delete(out, &file->io->writing->unit, nullptr, nullptr);
    return 0;
}

int32_t bt_boundary_file_stored(BT_BOUNDARY_FILE* file, RANGE_LIST* out) {
    if (file == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    return range_list_copy(&file->stored, out);
}

int32_t bt_boundary_file_is_boundary(BT_BOUNDARY_FILE* file, const RANGE* range) {
    return file != nullptr ? range_list_contains(&file->boundary, range) : 0;
}

int32_t bt_boundary_file_is_stored(BT_BOUNDARY_FILE* file, const RANGE* range) {
    return file != nullptr ? range_list_contains(&file->stored, range) : 0;
}

int32_t bt_boundary_file_write(BT_BOUNDARY_FILE* file, const RANGE* unit, const char* data, uint32_t length,
                               BT_BOUNDARY_WRITE_CALLBACK callback, void* user) {
    if (file == nullptr || file->io == nullptr || unit == nullptr || data == nullptr) return ERR_INVALID_ARGUMENT;
    // The data is copied below, so the caller keeps its own buffer whatever the outcome.
    if (unit->num != 1 || length == 0 || length > kUnit || !range_list_contains(&file->boundary, unit))
        return ERR_GENERIC;
    uint32_t size = kUnit;
    char* buffer = nullptr;
    int32_t ret = data_buffer_alloc(&size, &buffer);
    // This code still comes with a usable buffer, so it counts as success.
    if (ret != 0 && ret != DATA_ERR_BUFFER_FLUSH) return ret;
    // A whole slot: a short unit is padded.
    std::memcpy(buffer, data, length);
    // A unit of 5000 bytes gets 11384 zero bytes, so that no old content of the pooled buffer
    // reaches the disk.
    if (length < kUnit) std::memset(buffer + length, 0, kUnit - length);
    RANGE_DATA_BUFFER* node = nullptr;
    ret = data_receiver_alloc_buffer_node(&node);
    Op* op = nullptr;
    if (ret == 0) ret = new_op(file, &op);
    if (ret != 0) {
        data_buffer_free(size, &buffer);
        if (node != nullptr) data_receiver_free_buffer_node(node);
        return ret;
    }
    *node = RANGE_DATA_BUFFER{*unit, kUnit, size, buffer};
    op->write = 1;
    op->unit = *unit;
    op->node = node;
    op->on_write = callback;
    op->user = user;
    if (list_push(&file->io->writes, op) != 0) {
        free_op(op, true);
        return ERR_OUT_OF_MEMORY;
    }
    // The write may finish or fail inside this call; the return value says only that it was
    // queued, and the callback carries the result.
    serve(file->io);
    return 0;
}

int32_t bt_boundary_file_read(BT_BOUNDARY_FILE* file, const RANGE* unit, RANGE_DATA_BUFFER* request,
                              BT_BOUNDARY_READ_CALLBACK callback, void* user) {
    if (file == nullptr || file->io == nullptr || unit == nullptr || request == nullptr || callback == nullptr)
        return ERR_INVALID_ARGUMENT;
    if (unit->num != 1 || !range_list_contains(&file->stored, unit) || request->buffer == nullptr ||
        request->buffer_length < kUnit)
        return ERR_GENERIC;
    Op* op = nullptr;
    int32_t ret = new_op(file, &op);
    if (ret != 0) return ret;
    op->unit = *unit;
    op->node = request;
    op->on_read = callback;
    op->user = user;
    if (list_push(&file->io->reads, op) != 0) {
        // Frees the Op alone: until the request is queued it still belongs to the caller.
        pw_free(op);
        return ERR_OUT_OF_MEMORY;
    }
    serve(file->io);
    return 0;
}

int32_t bt_boundary_file_set_delete_on_close(BT_BOUNDARY_FILE* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Only a mark; bt_boundary_file_close() acts on it.
    file->delete_on_close = 1;
    return 0;
}

uint32_t bt_boundary_file_live_ios() { return g_live_ios; }
