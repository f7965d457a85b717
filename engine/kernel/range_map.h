// Range map: per source (a resource or pipe pointer, ordered by address), the
// units of the file that source delivered. Every key holds a non-empty
// RANGE_LIST taken from the engine's list pool (range_list_alloc).
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/rb_map.h"

struct RANGE_MAP {
    MAP map;  // key (void*, by address) -> RANGE_LIST*
};

int32_t range_map_init(RANGE_MAP* map);
// Clears every list, returns it to the pool and erases every entry; 0.
int32_t range_map_clear(RANGE_MAP* map);
// Adds r to key's list (a new key gets a list from the pool); 0, 1624 for a
// null map, key or range, or the allocation failure. An empty range adds nothing.
int32_t range_map_add_range(RANGE_MAP* map, void* key, const RANGE* r);
// Appends to out every key whose list shares a unit with r, in key order; 0.
int32_t range_map_find_keys(RANGE_MAP* map, const RANGE* r, LIST* out);
// 1 when key is present and one run of its list covers the whole of r; 0 for
// an empty range, a null key or an absent key.
int32_t range_map_key_has_range(RANGE_MAP* map, void* key, const RANGE* r);
// Adds key's runs to out (nothing for an absent key); 0.
int32_t range_map_get_key_ranges(RANGE_MAP* map, void* key, RANGE_LIST* out);
// Clears and returns key's list and erases the entry; 0 (also when absent).
int32_t range_map_remove_key(RANGE_MAP* map, void* key);
// Deletes r from every list but keep's (keep may be null); entries left
// empty are erased and their lists returned; 0.
int32_t range_map_remove_range(RANGE_MAP* map, const RANGE* r, void* keep);
int32_t range_map_noop(RANGE_LIST* list);
