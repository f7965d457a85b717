// BitTorrent range switch: conversion between torrent ranges (every file of a
// torrent starts at a new unit), sub-file ranges and byte positions of the
// torrent's byte stream.
//
// The BitTorrent subsystem is not built yet: no BitTorrent task, and
// so no switch, exists; every conversion answers 15378.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct BT_RANGE_SWITCH;

// A torrent byte span.
struct BT_BYTE_POS {
    uint64_t pos;
    uint64_t length;
};

// Range counted from the sub-file's first unit; 15378 when it starts before
// the sub-file (callers then use the empty range).
int32_t bt_range_switch_to_sub_file_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range, RANGE* out);
// Sub-file range back to torrent units; 0.
int32_t bt_range_switch_sub_file_range_to_range(BT_RANGE_SWITCH* sw, uint32_t file_index, const RANGE* range,
                                                RANGE* out);
// Torrent range to byte offset and length; 15378 out of bounds.
int32_t bt_range_switch_range_to_pos(BT_RANGE_SWITCH* sw, const RANGE* range, BT_BYTE_POS* out);
// Byte offset and length to the covered range; 15378 or 15388 out of bounds.
int32_t bt_range_switch_pos_to_range(BT_RANGE_SWITCH* sw, const BT_BYTE_POS* pos, RANGE* out);
