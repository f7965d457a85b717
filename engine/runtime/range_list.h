// Ranges of data units and sorted, merged lists of them.
//
// A downloaded file is cut into data units of "range.data_unit_size" bytes.
// A RANGE names a run of units; a RANGE_LIST holds a set of units as runs
// that are sorted by index, never empty, and never overlap or touch (there is
// always a gap of at least one unit between two runs). Equal sets of units
// therefore always give equal lists.
//
// Nodes come from one engine-wide pool; list headers that are not embedded in
// another record come from a second pool (range_list_alloc / range_list_free).
// A list owns its nodes, never the memory of its header. No operation locks:
// a list is used by one thread at a time.
#pragma once

#include <cstdint>

struct RANGE {
    uint32_t index;  // first unit
    uint32_t num;    // number of units; 0 is the empty range
};

struct RANGE_LIST_NODE {
    RANGE range;
    RANGE_LIST_NODE* next;
    RANGE_LIST_NODE* prev;
};

struct RANGE_LIST {
    uint32_t node_count;
    RANGE_LIST_NODE* head;
    RANGE_LIST_NODE* tail;
};

// ---- module ----
int32_t range_module_init();
int32_t range_module_uninit();

// ---- list lifetime and access ----
int32_t range_list_alloc(RANGE_LIST** out);
int32_t range_list_free(RANGE_LIST* list);
int32_t range_list_init(RANGE_LIST* list);
int32_t range_list_clear(RANGE_LIST* list);
uint32_t range_list_size(const RANGE_LIST* list);
int32_t range_list_head(const RANGE_LIST* list, RANGE_LIST_NODE** out);
int32_t range_list_tail(const RANGE_LIST* list, RANGE_LIST_NODE** out);
int32_t range_list_next(const RANGE_LIST* list, const RANGE_LIST_NODE* node, RANGE_LIST_NODE** out);
int32_t range_list_copy(const RANGE_LIST* src, RANGE_LIST* dst);
int32_t range_list_dump(const RANGE_LIST* list);
int32_t range_list_trace(const RANGE_LIST* list);

// ---- editing ----
// hint: a run of the list at or before r's place (e.g. the out of the
// previous call of a sorted sequence), or null to walk from the head.
int32_t range_list_add(RANGE_LIST* list, const RANGE* r, RANGE_LIST_NODE* hint, RANGE_LIST_NODE** out);
int32_t range_list_add_list(RANGE_LIST* dst, const RANGE_LIST* src);
int32_t range_list_delete(RANGE_LIST* list, const RANGE* r, RANGE_LIST_NODE* hint, RANGE_LIST_NODE** out);
int32_t range_list_delete_list(RANGE_LIST* dst, const RANGE_LIST* src);
int32_t range_list_trim_to(RANGE_LIST* list, const RANGE_LIST* mask);
int32_t range_list_intersect(const RANGE_LIST* a, const RANGE_LIST* b, RANGE_LIST* out);

// ---- queries ----
uint32_t range_list_total(const RANGE_LIST* list);
int32_t range_list_overlaps(const RANGE_LIST* list, const RANGE* r);
int32_t range_list_contains(const RANGE_LIST* list, const RANGE* r);
int32_t range_list_cover_state(const RANGE_LIST* list, const RANGE* r);
int32_t range_list_contains_list(const RANGE_LIST* list, const RANGE_LIST* other);
int32_t range_list_includes(const RANGE_LIST* a, const RANGE_LIST* b);
int32_t range_list_overlap_of_node(RANGE* out, const RANGE_LIST* list, const RANGE_LIST_NODE* node);
int32_t range_list_find_from(const RANGE_LIST* list, uint32_t unit, RANGE_LIST_NODE** out);
uint32_t range_list_longest(const RANGE_LIST* list, RANGE_LIST_NODE** out);
uint32_t range_list_random(const RANGE_LIST* list, RANGE_LIST_NODE** out);

// ---- single ranges ----
int32_t range_overlaps(const RANGE* a, const RANGE* b);
int32_t range_intersect(RANGE* out, const RANGE* a, const RANGE* b);

// ---- conversions between bytes and units ----
uint32_t range_unit_size();
uint64_t range_units_for_bytes(uint64_t bytes);
uint64_t range_unit_to_pos(uint32_t unit_index);
uint64_t range_byte_length(const RANGE* r, uint64_t file_size);
int32_t range_from_bytes_cover(RANGE* out, uint64_t pos, uint64_t len, uint64_t file_size);
int32_t range_from_bytes_inner(RANGE* out, uint64_t pos, uint64_t len, uint64_t file_size);
