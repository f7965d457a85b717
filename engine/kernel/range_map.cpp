// Range map of what each source delivered.
#include "engine/kernel/range_map.h"

#include <cstdint>

#include "engine/runtime/errcode.h"

namespace {

// Valid for real entries alone, so the walks below stop at the map's header and
// range_map_remove_key tests for it before calling this.
RANGE_LIST* list_of(MAP_NODE* node) { return static_cast<RANGE_LIST*>(static_cast<PAIR*>(node->data)->value); }

// The runs go back first, while the list still refers to them, and then the list itself; no map
// entry may be used to reach the list afterwards.
void release_list(RANGE_LIST* list) {
    range_list_clear(list);
    range_list_free(list);
}

RANGE_LIST* find_list(RANGE_MAP* map, void* key) {
    void* value = nullptr;
    if (map_find(&map->map, key, &value) != 0) return nullptr;
    return static_cast<RANGE_LIST*>(value);
}

}  // namespace

int32_t range_map_init(RANGE_MAP* map) {
    if (map == nullptr) return ERR_INVALID_ARGUMENT;
    map_init(&map->map, map_compare_pointer);
    return 0;
}

int32_t range_map_clear(RANGE_MAP* map) {
    if (map == nullptr) return ERR_INVALID_ARGUMENT;
    MAP* m = &map->map;
    // Lists are released while the tree is still whole, since map_next needs the nodes to step.
    // Until map_clear runs, the entries hold pointers to released lists.
    for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n)) release_list(list_of(n));
    map_clear(m);
    return 0;
}

int32_t range_map_add_range(RANGE_MAP* map, void* key, const RANGE* r) {
    if (map == nullptr || key == nullptr || r == nullptr) return ERR_INVALID_ARGUMENT;
    // Leaving before the lookup keeps an empty range from creating a key with an empty list.
    if (r->num == 0) return 0;
    RANGE_LIST* list = find_list(map, key);
    if (list != nullptr) return range_list_add(list, r, nullptr, nullptr);
    int32_t ret = range_list_alloc(&list);
    if (ret != 0) return ret;
    range_list_init(list);
    // The list is filled before it is inserted, so the map never shows a key without units. If
    // either step fails, no entry owns the list and it is released below.
    ret = range_list_add(list, r, nullptr, nullptr);
    if (ret == 0) {
        PAIR pair{key, list};
        ret = map_insert(&map->map, &pair);
    }
    if (ret != 0) release_list(list);
    return ret;
}

int32_t range_map_find_keys(RANGE_MAP* map, const RANGE* r, LIST* out) {
    if (map == nullptr || r == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    MAP* m = &map->map;
    for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n)) {
        if (range_list_overlaps(list_of(n), r) == 1) {
            int32_t ret = list_push(out, static_cast<PAIR*>(n->data)->key);
            // A failed push ends the walk, but keys pushed earlier stay in out.
            if (ret != 0) return ret;
        }
    }
    return 0;
}

int32_t range_map_key_has_range(RANGE_MAP* map, void* key, const RANGE* r) {
    if (map == nullptr || key == nullptr || r == nullptr || r->num == 0) return 0;
    RANGE_LIST* list = find_list(map, key);
    return list != nullptr && range_list_contains(list, r) == 1 ? 1 : 0;
}

int32_t range_map_get_key_ranges(RANGE_MAP* map, void* key, RANGE_LIST* out) {
    if (map == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST* list = find_list(map, key);
    if (list == nullptr) return 0;
    return range_list_add_list(out, list);
}

int32_t range_map_remove_key(RANGE_MAP* map, void* key) {
    if (map == nullptr) return ERR_INVALID_ARGUMENT;
    MAP_NODE* node = nullptr;
    // Absence is accepted in two forms, an error code or the header node, because the header must
    // not be erased.
    if (map_find_node(&map->map, key, &node) != 0 || node == &map->map.header) return 0;
    // The list pointer is taken out first, as the node is gone after the erase.
    RANGE_LIST* list = list_of(node);
    map_erase_node(&map->map, node);
    release_list(list);
    return 0;
}

int32_t range_map_remove_range(RANGE_MAP* map, const RANGE* r, void* keep) {
    if (map == nullptr || r == nullptr) return ERR_INVALID_ARGUMENT;
    MAP* m = &map->map;
    MAP_NODE* n = m->header.left;
    while (n != &m->header) {
        // The successor is fetched now because n may be erased below.
        MAP_NODE* next = map_next(m, n);
        PAIR* pair = static_cast<PAIR*>(n->data);
        // range_map_add_range refuses null keys, so a null keep matches no entry and every list is
        // trimmed.
        if (pair->key != keep) {
            RANGE_LIST* list = static_cast<RANGE_LIST*>(pair->value);
            int32_t ret = range_list_delete(list, r, nullptr, nullptr);
            // Stopping here leaves earlier entries already trimmed and later ones untouched.
            if (ret != 0) return ret;
            // If a key holds units 4 to 7, deleting 4 to 5 leaves 6 to 7 and the entry stays;
            // deleting 4 to 7 empties the list and the entry goes.
            if (range_list_size(list) == 0) {
                map_erase_node(m, n);
                release_list(list);
            }
        }
        n = next;
    }
    return 0;
}

int32_t range_map_noop(RANGE_LIST* list) {
    (void)list;
    return 0;
}
