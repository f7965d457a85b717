// Range switch of BitTorrent tasks; not built yet: no switch exists, every
// conversion is out of bounds.
#include "engine/p2p/bt_range_switch.h"

#include "engine/p2p/p2p_errcode.h"

int32_t bt_range_switch_to_sub_file_range(BT_RANGE_SWITCH*, uint32_t, const RANGE*, RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    return BT_ERR_OUT_OF_BOUNDS;
}

int32_t bt_range_switch_sub_file_range_to_range(BT_RANGE_SWITCH*, uint32_t, const RANGE*, RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    return BT_ERR_OUT_OF_BOUNDS;
}

int32_t bt_range_switch_range_to_pos(BT_RANGE_SWITCH*, const RANGE*, BT_BYTE_POS* out) {
    if (out != nullptr) *out = BT_BYTE_POS{0, 0};
    return BT_ERR_OUT_OF_BOUNDS;
}

int32_t bt_range_switch_pos_to_range(BT_RANGE_SWITCH*, const BT_BYTE_POS*, RANGE* out) {
    if (out != nullptr) *out = RANGE{0, 0};
    return BT_ERR_OUT_OF_BOUNDS;
}
