// Range switch of a BitTorrent task: one unit space for the whole torrent in
// which every file, selected or not, starts at a new data unit (16 KiB,
// "range.data_unit_size"), so that the units of a sub-file are a contiguous
// run of the task's units and its last unit may be short by the file's gap.
// Ranges of this space are torrent ranges; a sub-file range counts units from
// the file's first unit. The switch converts between torrent ranges,
// sub-file ranges, byte spans of the torrent's byte stream and pieces. Built
// once per task, read-only afterwards. Beside it, the data manager's two
// range lists (received and wanted).
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct TORRENT;

// A torrent byte span.
struct BT_BYTE_POS {
    uint64_t pos;
    uint64_t length;
};

struct BT_RANGE_SWITCH_ENTRY {
    uint32_t file_index;
    uint64_t offset;  // in the byte stream
    uint64_t size;
    uint32_t first_unit;  // sum of the unit counts of the files before it
    uint32_t gap;         // unit size minus size mod unit size; 0 for a multiple
    uint32_t unit_count;  // ceil(size / unit size)
    uint32_t selected;
};

struct BT_RANGE_SWITCH {
    BT_RANGE_SWITCH_ENTRY* entries;  // one per file, in the torrent's order
    uint32_t file_count;
    uint32_t piece_length;
    uint32_t last_piece_length;  // total mod piece length, or the piece length when it divides the total
    uint32_t piece_count;        // ceil(total / piece length)
    uint64_t total_size;
    uint32_t unit_total;  // units of all files
};

// Per-file part of a torrent range.
struct BT_RANGE_PART {
    uint32_t file_index;
    uint32_t first_unit;  // torrent unit
    uint32_t unit_count;
};

// Per-file part of a byte span.
struct BT_BYTE_PART {
    uint32_t file_index;
    uint32_t unit_bytes;  // bytes of the units it touches (the file's last unit may be short)
    uint32_t first_unit;  // inside the file
    uint32_t unit_count;
    uint64_t offset;  // inside the file
    uint64_t length;  // bytes inside the file
    uint32_t unselected;
};

// The pools of the split items.
int32_t bt_range_switch_module_init();
int32_t bt_range_switch_module_uninit();
// Frees the items of a split list (of either kind) and empties it.
int32_t bt_range_switch_free_split(LIST* list);

// 15378 for a piece length or unit size of 0; 15377 a torrent without files;
// a file whose texts were not read is entered all the same; other reader
// errors are returned.
int32_t bt_range_switch_init(BT_RANGE_SWITCH* sw, TORRENT* torrent, const uint32_t* selected, uint32_t count);
int32_t bt_range_switch_uninit(BT_RANGE_SWITCH* sw);

// Torrent range to byte position and length; 15378 for an empty switch or a
// range outside the torrent.
int32_t bt_range_switch_range_to_pos(BT_RANGE_SWITCH* sw, const RANGE* range, BT_BYTE_POS* out);
// The whole units a byte span covers (a span reaching a file's last byte
// covers its short last unit); 15387 none (count 0), 15388 past the end,
// 15378 otherwise out of bounds.
int32_t bt_range_switch_pos_to_range(BT_RANGE_SWITCH* sw, const BT_BYTE_POS* pos, RANGE* out);
// Range counted from the sub-file's first unit; 15378 when it starts before
// the sub-file (callers then use the empty range).
int32_t bt_range_switch_to_sub_file_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range, RANGE* out);
// Sub-file range back to torrent units.
int32_t bt_range_switch_sub_file_range_to_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range,
                                                RANGE* out);
// 15378 unless the range lies inside one file.
int32_t bt_range_switch_file_of_range(BT_RANGE_SWITCH* sw, const RANGE* range, uint32_t* file_index, RANGE* sub);
// One BT_RANGE_PART per file the range touches, appended to list; 15378 for
// an empty range or one outside the torrent (the list is then emptied).
int32_t bt_range_switch_split_by_file(BT_RANGE_SWITCH* sw, const RANGE* range, LIST* list);
// One BT_BYTE_PART per file the span touches; 15388 past the end.
int32_t bt_range_switch_split_bytes(BT_RANGE_SWITCH* sw, uint64_t pos, uint64_t length, LIST* list);
int32_t bt_range_switch_range_to_pieces(BT_RANGE_SWITCH* sw, const RANGE* range, uint32_t* first, uint32_t* last);
// The units that the piece's bytes touch.
int32_t bt_range_switch_piece_to_range(BT_RANGE_SWITCH* sw, uint32_t piece, RANGE* out);
// The piece's bytes: position and length.
int32_t bt_range_switch_piece_to_pos(BT_RANGE_SWITCH* sw, uint32_t piece, BT_BYTE_POS* out);
// First unit and unit count; 15378 beyond the torrent's files.
int32_t bt_range_switch_file_units(BT_RANGE_SWITCH* sw, uint32_t file_index, RANGE* out);
// Pieces lying wholly inside the file; 15401 when there is none.
int32_t bt_range_switch_file_whole_pieces(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* first, uint32_t* last);
// Pieces touching the file; 15401 for an empty file.
int32_t bt_range_switch_file_pieces(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* first, uint32_t* last);
// 15364 beyond the torrent's files.
int32_t bt_range_switch_file_first_unit(BT_RANGE_SWITCH* sw, uint32_t file_index, uint32_t* unit);
int32_t bt_range_switch_file_size(BT_RANGE_SWITCH* sw, uint32_t file_index, uint64_t* size);
int32_t bt_range_switch_file_to_stream_pos(BT_RANGE_SWITCH* sw, uint32_t file_index, uint64_t offset, uint64_t* pos);
uint32_t bt_range_switch_get_piece_count(const BT_RANGE_SWITCH* sw);
uint32_t bt_range_switch_get_piece_length(const BT_RANGE_SWITCH* sw);
uint32_t bt_range_switch_get_unit_total(const BT_RANGE_SWITCH* sw);
// 1 when the file is selected.
int32_t bt_range_switch_is_selected(const BT_RANGE_SWITCH* sw, uint32_t file_index);

// ---- the data manager's range lists ----
struct BT_RANGE_LISTS {
    RANGE_LIST received;  // torrent ranges written or being written into sub-files
    RANGE_LIST wanted;    // torrent ranges still to fetch
};

int32_t bt_range_lists_init(BT_RANGE_LISTS* lists);
int32_t bt_range_lists_uninit(BT_RANGE_LISTS* lists);
int32_t bt_range_lists_add_received(BT_RANGE_LISTS* lists, const RANGE* range);
int32_t bt_range_lists_delete_received(BT_RANGE_LISTS* lists, const RANGE* range);
int32_t bt_range_lists_add_wanted(BT_RANGE_LISTS* lists, const RANGE* range);
int32_t bt_range_lists_delete_wanted(BT_RANGE_LISTS* lists, const RANGE* range);
RANGE_LIST* bt_range_lists_get_wanted(BT_RANGE_LISTS* lists);
// 1 when the range lies in the received list.
int32_t bt_range_lists_is_received(BT_RANGE_LISTS* lists, const RANGE* range);
// received := received and wanted.
int32_t bt_range_lists_keep_wanted(BT_RANGE_LISTS* lists);
