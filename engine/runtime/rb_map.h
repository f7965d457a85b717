// Ordered sets and maps (red-black trees) sharing one node pool.
//
// Walk: for (MAP_NODE* n = t->header.left; n != &t->header; n = map_next(t, n)).
// A walker that removes the node it stands on takes the successor first.
#pragma once

#include <cstdint>

struct MAP_NODE {
    void* data;        // the element (SET) or the PAIR (MAP)
    MAP_NODE* left;    // the header when absent
    MAP_NODE* parent;  // the header for the root
    MAP_NODE* right;   // the header when absent
    uint32_t color;    // 1 red, 0 black
};

constexpr uint32_t MAP_NODE_RED = 1;
constexpr uint32_t MAP_NODE_BLACK = 0;

// negative: a sorts before b; 0: equal; positive: after.
typedef int (*SET_COMPARE)(void* a, void* b);
typedef int (*MAP_KEY_COMPARE)(void* a, void* b);

struct SET {
    uint32_t size;
    SET_COMPARE compare;
    // data null; left = leftmost; parent = root; right = rightmost; black.
    MAP_NODE header;
};

// A MAP is the SET record (compare = map_pair_compare) followed by the key comparator.
struct MAP : SET {
    MAP_KEY_COMPARE key_compare;
};

struct PAIR {
    void* key;
    void* value;
};

// Shared comparators: keys that are the pointer value itself (addresses, or
// whole numbers stored in the pointer), and keys that point at 20 bytes.
int map_compare_pointer(void* a, void* b);
int map_compare_key20(void* a, void* b);

// ---- module set-up ----
int32_t set_module_init(void);
int32_t set_module_uninit(void);
int32_t map_module_init(void);
int32_t map_module_uninit(void);

// ---- sets ----
SET* set_init(SET* set, SET_COMPARE compare);
uint32_t set_size(SET* set);
int32_t set_insert(SET* set, void* element);
int32_t set_find_node(SET* set, void* key, MAP_NODE** out);
int32_t set_find(SET* set, void* key, void** out);
int32_t set_erase(SET* set, void* key);
int32_t set_erase_node(SET* set, MAP_NODE* node);
int32_t set_clear(SET* set);
// In-order successor; the header after the last node.
MAP_NODE* map_next(SET* tree, MAP_NODE* node);

// ---- maps ----
int map_pair_compare(void* a, void* b);
MAP* map_init(MAP* map, MAP_KEY_COMPARE key_compare);
uint32_t map_size(MAP* map);
int32_t map_insert(MAP* map, const PAIR* pair);
int32_t map_find(MAP* map, void* key, void** value);
int32_t map_find_node(MAP* map, void* key, MAP_NODE** out);
int32_t map_erase(MAP* map, void* key);
int32_t map_erase_node(MAP* map, MAP_NODE* node);
int32_t map_clear(MAP* map);
