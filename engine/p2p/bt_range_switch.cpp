// Range switch of a BitTorrent task and the data manager's range lists.
#include "engine/p2p/bt_range_switch.h"

#include <cstring>

#include "engine/p2p/p2p_errcode.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/container_of.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"

namespace {

// Converts between the ways a torrent's data is addressed: bytes of the joined file stream, pieces
// of that stream, and units numbered file by file. A file's first byte starts a new unit, while
// pieces run across file borders, so a conversion goes through the per-file table instead of one
// division. bt_range_switch_init builds that table once; the lookups search it without changing it
// and report an error while it is empty. The split functions cut a range at file borders into
// pooled list items, so the module's pools must exist before a split, and
// bt_range_switch_free_split takes the items back. The range list functions at the end keep a
// received and a wanted list side by side and do not use the table.
MPOOL* g_range_part_pool = nullptr;
MPOOL* g_byte_part_pool = nullptr;

// Split items carry their kind before the item so that a list of either
// kind is freed the same way.
struct SplitItem {
    // The pool this item returns to, which lets one free routine serve both kinds without knowing
    // which union member is in use.
    MPOOL* pool;
    union {
        BT_RANGE_PART range;
        BT_BYTE_PART bytes;
    };
};

// Hands out the payload, not the item itself. Both union members start at the same address, so the
// address of range is also that of bytes, and T may be either kind. The pool is stored after the
// memset, which would otherwise wipe it.
template <typename T>
T* split_item_new(MPOOL* pool) {
    if (pool == nullptr) return nullptr;
    void* mem = nullptr;
    if (mpool_alloc(pool, &mem) != 0 || mem == nullptr) return nullptr;
    auto* item = static_cast<SplitItem*>(mem);
    std::memset(item, 0, sizeof(*item));
    item->pool = pool;
    return reinterpret_cast<T*>(&item->range);
}

// Steps back from a list payload to its item. It is valid only for pointers made by
// split_item_new; the cast to BT_RANGE_PART also serves byte parts because the union members share
// an address.
SplitItem* item_of(void* data) { return container_of(static_cast<BT_RANGE_PART*>(data), &SplitItem::range); }

// Callers test this before a search, because locate_unit and locate_byte return index 0 even for a
// table with no entries.
bool empty(const BT_RANGE_SWITCH* sw) { return sw == nullptr || sw->entries == nullptr || sw->file_count == 0; }

// The last entry whose first unit is not beyond unit (files of size 0 share
// their first unit with the file after them).
uint32_t locate_unit(const BT_RANGE_SWITCH* sw, uint32_t unit) {
    uint32_t lo = 0, hi = sw->file_count;  // answer in [lo, hi)
    // Entry lo never starts beyond unit, since the first entry starts at 0. With first units 0, 2,
    // 2 and unit 2, mid is 1 and then 2, lo follows both times, and the result is entry 2: the
    // file that holds the unit, not the empty one before it.
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (sw->entries[mid].first_unit <= unit)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// The last entry whose offset is not beyond pos.
uint32_t locate_byte(const BT_RANGE_SWITCH* sw, uint64_t pos) {
    uint32_t lo = 0, hi = sw->file_count;
    // The same search as in locate_unit, by stream offset. For a position below the total size the
    // entry found is never an empty file, because a file after it with the same offset wins.
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (sw->entries[mid].offset <= pos)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

bool range_inside(const BT_RANGE_SWITCH* sw, const RANGE* r) {
    // An empty range is refused. The sum is made in 64 bits so that a large index plus num cannot
    // wrap round and pass the test.
    return r != nullptr && r->num > 0 && uint64_t(r->index) + r->num <= sw->unit_total;
}

// The torrent unit holding byte pos (pos below the total size).
uint32_t unit_of_byte(const BT_RANGE_SWITCH* sw, uint64_t pos) {
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[locate_byte(sw, pos)];
    // The division is by the offset inside the file, because units restart at a file's first byte.
    // With 16 KiB units and a first file of 20000 bytes, byte 19999 is in unit 1 and byte 20000 is
    // in unit 2, although 20000 / 16384 is 1.
    return e.first_unit + static_cast<uint32_t>((pos - e.offset) / range_unit_size());
}

}  // namespace

int32_t bt_range_switch_module_init() {
    // A pool that already exists is kept, so a repeated call does no harm.
    if (g_range_part_pool == nullptr) {
        int32_t ret = mpool_create(sizeof(SplitItem), 16, 0, &g_range_part_pool);
        if (ret != 0) return ret;
    }
    if (g_byte_part_pool == nullptr) {
        int32_t ret = mpool_create(sizeof(SplitItem), 16, 0, &g_byte_part_pool);
        if (ret != 0) {
            // The start leaves both pools or neither.
            mpool_destroy(g_range_part_pool);
            g_range_part_pool = nullptr;
            return ret;
        }
    }
    return 0;
}

// Split lists must be freed before this, since their items live in these pools and point to them.
int32_t bt_range_switch_module_uninit() {
    mpool_destroy(g_byte_part_pool);
    mpool_destroy(g_range_part_pool);
    g_byte_part_pool = nullptr;
    g_range_part_pool = nullptr;
    return 0;
}

// Empties the list and returns each item to the pool it names. The list may hold only items made
// by the split functions, as item_of reads memory in front of the payload. The LIST itself stays
// the caller's.
int32_t bt_range_switch_free_split(LIST* list) {
    if (list == nullptr) return 0;
    void* data = nullptr;
    while (list_size(list) > 0 && list_pop(list, &data) == 0) {
        SplitItem* item = item_of(data);
        mpool_free(item->pool, item);
    }
    return 0;
}

int32_t bt_range_switch_init(BT_RANGE_SWITCH* sw, TORRENT* torrent, const uint32_t* selected, uint32_t count) {
    if (sw == nullptr || torrent == nullptr || (selected == nullptr && count > 0)) return ERR_INVALID_ARGUMENT;
    // Old contents are overwritten, not freed, so a filled table needs bt_range_switch_uninit
    // first. As the fields are set only after the loop has succeeded, a failed call leaves a table
    // that counts as empty.
    std::memset(sw, 0, sizeof(*sw));
    const uint32_t unit = range_unit_size();
    const uint32_t piece_length = torrent_get_piece_size(torrent);
    if (piece_length == 0 || unit == 0) return BT_ERR_OUT_OF_BOUNDS;
    const uint32_t files = torrent_get_file_num(torrent);
    if (files == 0) return BT_ERR_NO_FILES;
    void* mem = nullptr;
    if (pw_malloc(sizeof(BT_RANGE_SWITCH_ENTRY) * size_t(files), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* entries = static_cast<BT_RANGE_SWITCH_ENTRY*>(mem);
    uint64_t units = 0;
    for (uint32_t i = 0; i < files; ++i) {
        TORRENT_FILE_INFO* f = nullptr;
        const int32_t ret = torrent_get_file_info(torrent, i, &f);
        // BT_ERR_FILE_NOT_READ does not stop the build; only the file's offset and size are used
        // here.
        if (ret != 0 && ret != BT_ERR_FILE_NOT_READ) {
            pw_free(entries);
            return ret;
        }
        BT_RANGE_SWITCH_ENTRY& e = entries[i];
        // Entries stand in file order, so entries[file_index] finds a file directly without a
        // search.
        e.file_index = i;
        e.offset = f->offset;
        e.size = f->size;
        const uint64_t count_units = range_units_for_bytes(f->size);
        if (units + count_units > UINT32_MAX) {  // the unit space is 32 bits wide
            pw_free(entries);
            return BT_ERR_OUT_OF_BOUNDS;
        }
        e.first_unit = static_cast<uint32_t>(units);
        e.unit_count = static_cast<uint32_t>(count_units);
        // The bytes missing from the file's last unit. With 16 KiB units a file of 20000 bytes
        // takes 2 units and uses 3616 bytes of the second, so gap is 12768; a file that ends on a
        // unit boundary has gap 0.
        e.gap = f->size % unit != 0 ? unit - static_cast<uint32_t>(f->size % unit) : 0;
        e.selected = 0;
        // A selected index that matches no file has no effect, and a repeated one sets the same
        // flag again.
        for (uint32_t k = 0; k < count; ++k)
            if (selected[k] == i) e.selected = 1;
        units += count_units;
    }
    sw->entries = entries;
    sw->file_count = files;
    sw->unit_total = static_cast<uint32_t>(units);
    sw->total_size = torrent_get_file_total_size(torrent);
    sw->piece_length = piece_length;
    // Rounds up so that a short last piece counts. With 60000 bytes and pieces of 32768 there are
    // 2 pieces, the last of 27232 bytes; a total that divides evenly has a last piece of full
    // length.
    const uint64_t pieces = (sw->total_size + piece_length - 1) / piece_length;
    sw->piece_count = pieces > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pieces);
    const uint32_t rest = static_cast<uint32_t>(sw->total_size % piece_length);
    sw->last_piece_length = rest != 0 ? rest : piece_length;
    return 0;
}

// Zeroing the struct after the free makes a second call harmless and makes later lookups see an
// empty table.
int32_t bt_range_switch_uninit(BT_RANGE_SWITCH* sw) {
    if (sw == nullptr) return 0;
    if (sw->entries != nullptr) pw_free(sw->entries);
    std::memset(sw, 0, sizeof(*sw));
    return 0;
}

// Finds the start in the first file's entry, then adds up the bytes file by file. With 16 KiB
// units and files of 20000 and 40000 bytes, range {1, 2} starts at byte 16384 and has 3616 bytes
// from the first file and 16384 from the second: 20000 in all, not 32768.
int32_t bt_range_switch_range_to_pos(BT_RANGE_SWITCH* sw, const RANGE* range, BT_BYTE_POS* out) {
    if (out != nullptr) *out = BT_BYTE_POS{0, 0};
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || !range_inside(sw, range)) return BT_ERR_OUT_OF_BOUNDS;
    const uint32_t unit = range_unit_size();
    const uint64_t end = uint64_t(range->index) + range->num;
    uint32_t i = locate_unit(sw, range->index);
    const BT_RANGE_SWITCH_ENTRY& first = sw->entries[i];
    out->pos = first.offset + uint64_t(range->index - first.first_unit) * unit;
    uint64_t length = 0;
    for (; i < sw->file_count && sw->entries[i].first_unit < end; ++i) {
        const BT_RANGE_SWITCH_ENTRY& e = sw->entries[i];
        // An empty file has no units and adds nothing; its neighbours share its first unit number.
        if (e.unit_count == 0) continue;
        const uint64_t from = range->index > e.first_unit ? range->index : e.first_unit;
        const uint64_t file_end = uint64_t(e.first_unit) + e.unit_count;
        const uint64_t to = end < file_end ? end : file_end;
        if (to <= from) continue;
        length += (to - from) * unit;
        if (to == file_end) length -= e.gap;  // the file's short last unit
    }
    out->length = length;
    return 0;
}

// Gives only units that lie wholly inside the byte span, the reverse rounding of
// bt_range_switch_piece_to_range. With 16 KiB units and a first file of 20000 bytes, position 100
// and length 19900 give {1, 1}: the start moves up to unit 1, and the span reaches the file's end,
// so its short last unit counts.
int32_t bt_range_switch_pos_to_range(BT_RANGE_SWITCH* sw, const BT_BYTE_POS* pos, RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    if (pos == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw)) return BT_ERR_OUT_OF_BOUNDS;
    // Subtracting pos from the total, instead of adding length to pos, keeps the test right for
    // lengths that would overflow a sum.
    if (pos->pos > sw->total_size || pos->length > sw->total_size - pos->pos) return BT_ERR_POS_OUT_OF_BOUNDS;
    if (pos->length == 0) return BT_ERR_NO_WHOLE_UNIT;
    const uint32_t unit = range_unit_size();
    // The start moves up to the next unit boundary inside its file.
    const BT_RANGE_SWITCH_ENTRY& s = sw->entries[locate_byte(sw, pos->pos)];
    // In a file's short last unit this rounds up to the first unit of the next file that has
    // bytes, which is the right number because unit numbers run on without holes.
    const uint64_t start = s.first_unit + (pos->pos - s.offset + unit - 1) / unit;
    // The end moves back to a unit boundary, except at a file's last byte.
    const uint64_t last = pos->pos + pos->length - 1;
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[locate_byte(sw, last)];
    const uint64_t in_file = last + 1 - e.offset;
    const uint64_t end = in_file == e.size ? uint64_t(e.first_unit) + e.unit_count : e.first_unit + in_file / unit;
    // The span can fall inside one unit, and then the rounded start meets or passes the rounded
    // end; without this test the subtraction below would wrap.
    if (end <= start) return BT_ERR_NO_WHOLE_UNIT;
    if (end > sw->unit_total) return BT_ERR_OUT_OF_BOUNDS;
    *out = RANGE{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    return 0;
}

// Turns torrent units into units counted from the file's start. Only the range's start is compared
// with the file; bt_range_switch_file_of_range also checks the end. range and out must be
// different objects, because out is cleared before range is read.
int32_t bt_range_switch_to_sub_file_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range, RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_OUT_OF_BOUNDS;
    const uint32_t first = sw->entries[file_index].first_unit;
    if (range->index < first) return BT_ERR_OUT_OF_BOUNDS;
    *out = RANGE{range->index - first, range->num};
    return 0;
}

// The way back from file units to torrent units. The sum is checked against the 32-bit unit space,
// not against the file's own length. Here too range and out must not be the same object.
int32_t bt_range_switch_sub_file_range_to_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range,
                                                RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_OUT_OF_BOUNDS;
    const uint64_t index = uint64_t(sw->entries[file_index].first_unit) + range->index;
    if (index + range->num > UINT32_MAX) return BT_ERR_OUT_OF_BOUNDS;
    *out = RANGE{static_cast<uint32_t>(index), range->num};
    return 0;
}

// Finds the one file that holds the whole range. A range that crosses into another file is
// refused, and then file_index and sub are left untouched; bt_range_switch_split_by_file handles
// such ranges.
int32_t bt_range_switch_file_of_range(BT_RANGE_SWITCH* sw, const RANGE* range, uint32_t* file_index, RANGE* sub) {
    if (range == nullptr || file_index == nullptr || sub == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || !range_inside(sw, range)) return BT_ERR_OUT_OF_BOUNDS;
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[locate_unit(sw, range->index)];
    if (uint64_t(range->index) + range->num > uint64_t(e.first_unit) + e.unit_count) return BT_ERR_OUT_OF_BOUNDS;
    *file_index = e.file_index;
    *sub = RANGE{range->index - e.first_unit, range->num};
    return 0;
}

// Appends one part per file touched, in file order. The parts keep torrent unit numbers, unlike
// the byte parts below. If the first file has units 0 and 1, range {1, 3} becomes {1, 1} for it
// and {2, 2} for the next file, provided that file has at least 2 units.
int32_t bt_range_switch_split_by_file(BT_RANGE_SWITCH* sw, const RANGE* range, LIST* list) {
    if (range == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || !range_inside(sw, range)) return BT_ERR_OUT_OF_BOUNDS;
    const uint64_t end = uint64_t(range->index) + range->num;
    for (uint32_t i = locate_unit(sw, range->index); i < sw->file_count && sw->entries[i].first_unit < end; ++i) {
        const BT_RANGE_SWITCH_ENTRY& e = sw->entries[i];
        if (e.unit_count == 0) continue;
        const uint64_t from = range->index > e.first_unit ? range->index : e.first_unit;
        const uint64_t file_end = uint64_t(e.first_unit) + e.unit_count;
        const uint64_t to = end < file_end ? end : file_end;
        if (to <= from) continue;
        auto* part = split_item_new<BT_RANGE_PART>(g_range_part_pool);
        if (part == nullptr || list_push(list, part) != 0) {
            if (part != nullptr) mpool_free(g_range_part_pool, item_of(part));
            // A failure empties the whole list, including items that were on it before the call.
            bt_range_switch_free_split(list);
            return ERR_OUT_OF_MEMORY;
        }
        *part = BT_RANGE_PART{e.file_index, static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)};
    }
    return 0;
}

// Cuts a byte span of the stream at file borders and adds, for each part, the units of the file
// that cover it. An empty span succeeds and adds nothing.
int32_t bt_range_switch_split_bytes(BT_RANGE_SWITCH* sw, uint64_t pos, uint64_t length, LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw)) return BT_ERR_OUT_OF_BOUNDS;
    if (pos > sw->total_size || length > sw->total_size - pos) return BT_ERR_POS_OUT_OF_BOUNDS;
    if (length == 0) return 0;
    const uint32_t unit = range_unit_size();
    const uint64_t end = pos + length;
    for (uint32_t i = locate_byte(sw, pos); i < sw->file_count && sw->entries[i].offset < end; ++i) {
        const BT_RANGE_SWITCH_ENTRY& e = sw->entries[i];
        if (e.size == 0) continue;
        const uint64_t from = pos > e.offset ? pos - e.offset : 0;
        // end - e.offset cannot wrap, because the loop only enters files that start before end.
        const uint64_t to = end - e.offset < e.size ? end - e.offset : e.size;
        if (to <= from) continue;
        auto* part = split_item_new<BT_BYTE_PART>(g_byte_part_pool);
        if (part == nullptr || list_push(list, part) != 0) {
            if (part != nullptr) mpool_free(g_byte_part_pool, item_of(part));
            bt_range_switch_free_split(list);
            return ERR_OUT_OF_MEMORY;
        }
        // The units are widened outwards and counted from the file's start. With 16 KiB units and
        // a 20000-byte file, bytes 18000 to 19999 give first_unit 1 and unit_count 1. The covering
        // units end at the file's end, not at 32768, so unit_bytes is 3616, while offset is 18000
        // and length 2000.
        const uint64_t first_unit = from / unit;
        const uint64_t end_unit = (to + unit - 1) / unit;
        const uint64_t unit_end_byte = end_unit * unit < e.size ? end_unit * unit : e.size;
        part->file_index = e.file_index;
        part->first_unit = static_cast<uint32_t>(first_unit);
        part->unit_count = static_cast<uint32_t>(end_unit - first_unit);
        part->unit_bytes = static_cast<uint32_t>(unit_end_byte - first_unit * unit);
        part->offset = from;
        part->length = to - from;
        part->unselected = e.selected ? 0 : 1;
    }
    return 0;
}

// Both results are inclusive. It goes through stream bytes because units and pieces do not line up
// after a file of odd size; the piece of the last byte is taken from position + length - 1, so a
// range ending exactly on a piece border does not reach into the next piece.
int32_t bt_range_switch_range_to_pieces(BT_RANGE_SWITCH* sw, const RANGE* range, uint32_t* first, uint32_t* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    BT_BYTE_POS pos{};
    int32_t ret = bt_range_switch_range_to_pos(sw, range, &pos);
    if (ret != 0) return ret;
    if (pos.length == 0) return BT_ERR_OUT_OF_BOUNDS;
    *first = static_cast<uint32_t>(pos.pos / sw->piece_length);
    *last = static_cast<uint32_t>((pos.pos + pos.length - 1) / sw->piece_length);
    return 0;
}

// Pieces follow the stream without regard to files, so the position is a plain product, made in 64
// bits. Only the last piece can have a different length.
int32_t bt_range_switch_piece_to_pos(BT_RANGE_SWITCH* sw, uint32_t piece, BT_BYTE_POS* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || piece >= sw->piece_count) return BT_ERR_OUT_OF_BOUNDS;
    out->pos = uint64_t(piece) * sw->piece_length;
    out->length = piece + 1 == sw->piece_count ? sw->last_piece_length : sw->piece_length;
    return 0;
}

// Returns every unit the piece touches, even in part, so neighbouring pieces can share a unit.
// With 16 KiB units, files of 20000 and 40000 bytes and 32768-byte pieces, piece 0 gives {0, 3}
// and piece 1 gives {2, 3}; unit 2 belongs to both.
int32_t bt_range_switch_piece_to_range(BT_RANGE_SWITCH* sw, uint32_t piece, RANGE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = RANGE{0, 0};
    BT_BYTE_POS pos{};
    int32_t ret = bt_range_switch_piece_to_pos(sw, piece, &pos);
    if (ret != 0) return ret;
    const uint32_t start = unit_of_byte(sw, pos.pos);
    const uint32_t end = unit_of_byte(sw, pos.pos + pos.length - 1) + 1;
    *out = RANGE{start, end - start};
    return 0;
}

// A file of size 0 succeeds with a range of num 0, which the functions that use range_inside then
// refuse.
int32_t bt_range_switch_file_units(BT_RANGE_SWITCH* sw, uint32_t file_index, RANGE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_OUT_OF_BOUNDS;
    *out = RANGE{sw->entries[file_index].first_unit, sw->entries[file_index].unit_count};
    return 0;
}

// Rounds the file's start up and its end down, so only full-length pieces with no bytes of another
// file remain. With 32768-byte pieces, a file at offset 20000 with 100000 bytes gives first 1 and
// last 2.
int32_t bt_range_switch_file_whole_pieces(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* first, uint32_t* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_OUT_OF_BOUNDS;
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[file_index];
    const uint64_t pl = sw->piece_length;
    const uint64_t from = (e.offset + pl - 1) / pl;
    const uint64_t to_excl = (e.offset + e.size) / pl;  // last = to_excl - 1
    if (e.size == 0 || to_excl <= from) return BT_ERR_NO_WHOLE_PIECE;
    *first = static_cast<uint32_t>(from);
    *last = static_cast<uint32_t>(to_excl - 1);
    return 0;
}

// Includes the border pieces shared with neighbouring files, unlike
// bt_range_switch_file_whole_pieces. With 32768-byte pieces, a file at offset 20000 with 40000
// bytes gives 0 to 1. An empty file is refused because it has no last byte to locate.
int32_t bt_range_switch_file_pieces(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* first, uint32_t* last) {
    if (first == nullptr || last == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_OUT_OF_BOUNDS;
    const BT_RANGE_SWITCH_ENTRY& e = sw->entries[file_index];
    if (e.size == 0) return BT_ERR_NO_WHOLE_PIECE;
    *first = static_cast<uint32_t>(e.offset / sw->piece_length);
    *last = static_cast<uint32_t>((e.offset + e.size - 1) / sw->piece_length);
    return 0;
}

int32_t bt_range_switch_file_first_unit(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* unit) {
    if (unit == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_NO_SUB_FILE;
    *unit = sw->entries[file_index].first_unit;
    return 0;
}

int32_t bt_range_switch_file_size(BT_RANGE_SWITCH* sw, uint32_t file_index, uint64_t* size) {
    if (size == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_NO_SUB_FILE;
    *size = sw->entries[file_index].size;
    return 0;
}

// offset counts from the file's start and is not compared with the file's size, so keeping it
// inside the file is up to the caller.
int32_t bt_range_switch_file_to_stream_pos(BT_RANGE_SWITCH* sw, uint32_t file_index, uint64_t offset, uint64_t* pos) {
    if (pos == nullptr) return ERR_INVALID_ARGUMENT;
    if (empty(sw) || file_index >= sw->file_count) return BT_ERR_NO_SUB_FILE;
    *pos = sw->entries[file_index].offset + offset;
    return 0;
}

uint32_t bt_range_switch_get_piece_count(const BT_RANGE_SWITCH* sw) { return sw != nullptr ? sw->piece_count : 0; }
uint32_t bt_range_switch_get_piece_length(const BT_RANGE_SWITCH* sw) { return sw != nullptr ? sw->piece_length : 0; }
uint32_t bt_range_switch_get_unit_total(const BT_RANGE_SWITCH* sw) { return sw != nullptr ? sw->unit_total : 0; }

// An unknown file or an empty table reads as not selected, so a caller cannot tell these cases
// apart by the result.
int32_t bt_range_switch_is_selected(const BT_RANGE_SWITCH* sw, uint32_t file_index) {
    if (empty(sw) || file_index >= sw->file_count) return 0;
    return sw->entries[file_index].selected ? 1 : 0;
}

// ---- range lists ----

int32_t bt_range_lists_init(BT_RANGE_LISTS* lists) {
    if (lists == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_init(&lists->received);
    range_list_init(&lists->wanted);
    return 0;
}

int32_t bt_range_lists_uninit(BT_RANGE_LISTS* lists) {
    if (lists == nullptr) return 0;
    range_list_clear(&lists->received);
    range_list_clear(&lists->wanted);
    return 0;
}

int32_t bt_range_lists_add_received(BT_RANGE_LISTS* lists, const RANGE* range) {
    return range_list_add(&lists->received, range, nullptr, nullptr);
}
int32_t bt_range_lists_delete_received(BT_RANGE_LISTS* lists, const RANGE* range) {
    return range_list_delete(&lists->received, range, nullptr, nullptr);
}
int32_t bt_range_lists_add_wanted(BT_RANGE_LISTS* lists, const RANGE* range) {
    return range_list_add(&lists->wanted, range, nullptr, nullptr);
}
int32_t bt_range_lists_delete_wanted(BT_RANGE_LISTS* lists, const RANGE* range) {
    return range_list_delete(&lists->wanted, range, nullptr, nullptr);
}
// Returns the list itself, not a copy: changes through the pointer change the wanted ranges, and
// it is valid only as long as lists is.
RANGE_LIST* bt_range_lists_get_wanted(BT_RANGE_LISTS* lists) { return lists != nullptr ? &lists->wanted : nullptr; }
int32_t bt_range_lists_is_received(BT_RANGE_LISTS* lists, const RANGE* range) {
    return range_list_contains(&lists->received, range);
}
int32_t bt_range_lists_keep_wanted(BT_RANGE_LISTS* lists) {
    // The order of the arguments matters: received is the list being trimmed and wanted is the
    // limit.
    return range_list_trim_to(&lists->received, &lists->wanted);
}
