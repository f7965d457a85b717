// Ordered sets and maps: red-black trees whose absent children point at the
// tree's header. Nodes come from one shared pool, map pairs from another.
#include "rb_map.h"

#include <cstdint>
#include <cstring>

#include "errcode.h"
#include "mem_allocator.h"
#include "mpool.h"

namespace {

// The pair pool serves maps alone; a set puts the caller's element pointer straight into the node.
MPOOL* g_node_pool = nullptr;
MPOOL* g_pair_pool = nullptr;

// Key comparator of the map whose operation runs on this thread; the pair
// adapter reaches it from here. Map searches pass their comparator directly,
// so no process-wide lock is needed around comparisons.
thread_local MAP_KEY_COMPARE t_key_compare = nullptr;

// Objects are taken from the pools; before the module set-up ran (a pool is
// absent) they come straight from the platform allocation, which is what a
// pool does for each object anyway.
int32_t take_object(MPOOL* pool, uint32_t size, void** out) {
    if (pool != nullptr) return mpool_alloc(pool, out);
    int32_t ret = pw_raw_malloc(size, out);
    return ret != 0 ? ret : 0;
}

void give_object(MPOOL* pool, void* object) {
    if (pool != nullptr)
        mpool_free(pool, object);
    else
        pw_raw_free(object);
}

// The header doubles as the end marker: its parent field is the root, left the smallest node and
// right the largest. A missing child points at it instead of being null.
inline MAP_NODE* hdr(SET* t) { return &t->header; }
inline MAP_NODE*& root_of(SET* t) { return t->header.parent; }

// An empty tree is a header pointing at itself, so a search from the root stops at once.
void header_reset(SET* t) {
    MAP_NODE* h = hdr(t);
    h->data = nullptr;
    h->left = h;
    h->parent = h;
    h->right = h;
    h->color = MAP_NODE_BLACK;
}

// Lifts x's right child y, which must be a real node, into x's place. y's left subtree lies
// between the two in order and moves under x.
void rotate_left(SET* t, MAP_NODE* x) {
    MAP_NODE* h = hdr(t);
    MAP_NODE* y = x->right;
    x->right = y->left;
    // The header's parent field is the root pointer, so setting a parent through an absent child
    // would overwrite the root.
    if (y->left != h) y->left->parent = x;
    y->parent = x->parent;
    if (x == root_of(t))
        root_of(t) = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(SET* t, MAP_NODE* x) {
    MAP_NODE* h = hdr(t);
    MAP_NODE* y = x->left;
    x->left = y->right;
    if (y->right != h) y->right->parent = x;
    y->parent = x->parent;
    if (x == root_of(t))
        root_of(t) = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Absent children count as black, whatever the header's colour field holds.
inline bool is_red(SET* t, MAP_NODE* n) { return n != hdr(t) && n->color == MAP_NODE_RED; }

// A red node must not have a red parent, and a new red node can break this. The root is kept
// black, so a red parent is not the root and the grandparent is a real node.
void insert_fixup(SET* t, MAP_NODE* x) {
    while (x != root_of(t) && is_red(t, x->parent)) {
        MAP_NODE* xp = x->parent;
        MAP_NODE* xpp = xp->parent;
        if (xp == xpp->left) {
            MAP_NODE* y = xpp->right;
            // With a red uncle, recolouring keeps the black count of each path, but the
            // grandparent, now red, may clash with its own parent. The check moves up two levels.
            if (is_red(t, y)) {
                xp->color = MAP_NODE_BLACK;
                y->color = MAP_NODE_BLACK;
                xpp->color = MAP_NODE_RED;
                x = xpp;
            } else {
                // x lies on the inner side. Rotating its parent first brings both red nodes to the
                // outer side, where one more rotation settles the conflict.
                if (x == xp->right) {
                    x = xp;
                    rotate_left(t, x);
                }
                x->parent->color = MAP_NODE_BLACK;
                x->parent->parent->color = MAP_NODE_RED;
                rotate_right(t, x->parent->parent);
            }
        } else {
            // The same cases mirrored. Inserting 10, 20, 30 comes here: 20 and 30 are red and the
            // uncle is absent, so 20 turns black, 10 red, and the left rotation makes 20 the root.
            MAP_NODE* y = xpp->left;
            if (is_red(t, y)) {
                xp->color = MAP_NODE_BLACK;
                y->color = MAP_NODE_BLACK;
                xpp->color = MAP_NODE_RED;
                x = xpp;
            } else {
                if (x == xp->left) {
                    x = xp;
                    rotate_right(t, x);
                }
                x->parent->color = MAP_NODE_BLACK;
                x->parent->parent->color = MAP_NODE_RED;
                rotate_left(t, x->parent->parent);
            }
        }
    }
    // Recolouring may have reached the root, and the first node of a tree also arrives here red.
    root_of(t)->color = MAP_NODE_BLACK;
}

// A duplicate is reported before a node is taken, and the element already in the tree stays. The
// tree keeps the pointer and does not copy what it points at.
template <typename Cmp>
int32_t tree_insert(SET* t, void* element, Cmp cmp) {
    MAP_NODE* h = hdr(t);
    MAP_NODE* parent = h;
    MAP_NODE* cur = root_of(t);
    while (cur != h) {
        const int c = cmp(element, cur->data);
        if (c == 0) return ERR_CONTAINER_DUPLICATE;
        parent = cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    void* mem = nullptr;
    int32_t ret = take_object(g_node_pool, sizeof(MAP_NODE), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    MAP_NODE* z = static_cast<MAP_NODE*>(mem);
    z->data = element;
    z->left = h;
    z->right = h;
    z->parent = parent;
    z->color = MAP_NODE_RED;
    // parent is still the header only if the tree was empty; the one node is then root, smallest
    // and largest at once.
    if (parent == h) {
        h->parent = z;
        h->left = z;
        h->right = z;
    } else if (cmp(element, parent->data) < 0) {
        parent->left = z;
        // A new smallest node can appear only as the left child of the former smallest, so h->left
        // stays exact without a search. h->right works the same way, and the rotations that follow
        // do not change the order.
        if (parent == h->left) h->left = z;
    } else {
        parent->right = z;
        if (parent == h->right) h->right = z;
    }
    insert_fixup(t, z);
    ++t->size;
    return 0;
}

// A miss returns the header, so callers compare with that and not with null.
template <typename Cmp>
MAP_NODE* tree_find(SET* t, void* key, Cmp cmp) {
    MAP_NODE* h = hdr(t);
    MAP_NODE* cur = root_of(t);
    while (cur != h) {
        const int c = cmp(key, cur->data);
        if (c == 0) return cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    return h;
}

MAP_NODE* subtree_min(SET* t, MAP_NODE* n) {
    while (n->left != hdr(t)) n = n->left;
    return n;
}

MAP_NODE* subtree_max(SET* t, MAP_NODE* n) {
    while (n->right != hdr(t)) n = n->right;
    return n;
}

// Unlinks z and rebalances; z is the node that leaves the tree, every other
// node keeps its address and element.
// Takes z out of the tree's links (its successor takes its place when it has
// two children). *x: the node now where the removed one was (may be the
// header), *x_parent its parent. The node whose colour left the tree.
MAP_NODE* splice_out(SET* t, MAP_NODE* z, MAP_NODE** x_out, MAP_NODE** x_parent_out) {
    MAP_NODE* h = hdr(t);
    MAP_NODE* y = z;
    MAP_NODE* x;
    MAP_NODE* x_parent;
    // With a child missing, z leaves directly and its other child moves up. With two children, y
    // becomes the successor, the leftmost node of the right subtree, which has no left child and
    // is simple to unhook.
    if (y->left == h) {
        x = y->right;
    } else if (y->right == h) {
        x = y->left;
    } else {
        y = y->right;
        while (y->left != h) y = y->left;
        x = y->right;
    }
    if (y != z) {
        // The successor y takes z's place with z's links and colour.
        z->left->parent = y;
        y->left = z->left;
        if (y != z->right) {
            // x may be the header, whose parent field is the root, so the real parent is passed
            // along separately.
            x_parent = y->parent;
            if (x != h) x->parent = y->parent;
            y->parent->left = x;
            y->right = z->right;
            z->right->parent = y;
        } else {
            // y was z's own right child and keeps its right subtree, so x hangs under y itself.
            x_parent = y;
        }
        if (root_of(t) == z)
            root_of(t) = y;
        else if (z->parent->left == z)
            z->parent->left = y;
        else
            z->parent->right = y;
        y->parent = z->parent;
        // y takes z's colour, so the balance at z's old place is unchanged. z carries off y's
        // colour, which tree_unlink tests.
        const uint32_t c = y->color;
        y->color = z->color;
        z->color = c;
        y = z;
    } else {
        x_parent = y->parent;
        if (x != h) x->parent = y->parent;
        if (root_of(t) == z)
            root_of(t) = x;
        else if (z->parent->left == z)
            z->parent->left = x;
        else
            z->parent->right = x;
        // z can be smallest or largest only in this branch, since with two children it has
        // neighbours on both sides. For a lone node the parent is the header, which ends up
        // pointing at itself.
        if (h->left == z) h->left = (z->right == h) ? z->parent : subtree_min(t, x);
        if (h->right == z) h->right = (z->left == h) ? z->parent : subtree_max(t, x);
    }
    *x_out = x;
    *x_parent_out = x_parent;
    return y;
}

// Restores the red-black rules after a black node left above x.
void rebalance_after_unlink(SET* t, MAP_NODE* x, MAP_NODE* x_parent) {
    MAP_NODE* h = hdr(t);
    // Paths through x are one black node short. The loop ends at a red x, after a rotation that
    // supplies the missing black, or at the root, where the shortage is the same for all paths.
    while (x != root_of(t) && !is_red(t, x)) {
        if (x == x_parent->left) {
            MAP_NODE* w = x_parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling and leads
            // to the cases below.
            if (is_red(t, w)) {
                w->color = MAP_NODE_BLACK;
                x_parent->color = MAP_NODE_RED;
                rotate_left(t, x_parent);
                w = x_parent->right;
            }
            if (!is_red(t, w->left) && !is_red(t, w->right)) {
                // Painting w red makes its side short as well, so both sides agree and the
                // shortage passes to the parent.
                w->color = MAP_NODE_RED;
                x = x_parent;
                x_parent = x_parent->parent;
            } else {
                // If only the inner child of w is red, rotating at w moves the red to the outer
                // side, as the next step needs.
                if (!is_red(t, w->right)) {
                    w->left->color = MAP_NODE_BLACK;
                    w->color = MAP_NODE_RED;
                    rotate_right(t, w);
                    w = x_parent->right;
                }
                // w rises with the parent's colour, the parent comes down as an extra black on x's
                // side, and w's outer child turns black. The counts then match, so the loop can
                // stop.
                w->color = x_parent->color;
                x_parent->color = MAP_NODE_BLACK;
                if (w->right != h) w->right->color = MAP_NODE_BLACK;
                rotate_left(t, x_parent);
                break;
            }
        } else {
            MAP_NODE* w = x_parent->left;
            if (is_red(t, w)) {
                w->color = MAP_NODE_BLACK;
                x_parent->color = MAP_NODE_RED;
                rotate_right(t, x_parent);
                w = x_parent->left;
            }
            if (!is_red(t, w->right) && !is_red(t, w->left)) {
                w->color = MAP_NODE_RED;
                x = x_parent;
                x_parent = x_parent->parent;
            } else {
                if (!is_red(t, w->left)) {
                    w->right->color = MAP_NODE_BLACK;
                    w->color = MAP_NODE_RED;
                    rotate_left(t, w);
                    w = x_parent->left;
                }
                w->color = x_parent->color;
                x_parent->color = MAP_NODE_BLACK;
                if (w->left != h) w->left->color = MAP_NODE_BLACK;
                rotate_right(t, x_parent);
                break;
            }
        }
    }
    if (x != h) x->color = MAP_NODE_BLACK;
}

void tree_unlink(SET* t, MAP_NODE* z) {
    MAP_NODE* x = nullptr;
    MAP_NODE* x_parent = nullptr;
    const MAP_NODE* removed = splice_out(t, z, &x, &x_parent);
    // Removing a red node changes no black count. z is not freed here; the callers give it back.
    if (removed->color != MAP_NODE_RED) rebalance_after_unlink(t, x, x_parent);
    hdr(t)->color = MAP_NODE_BLACK;
    --t->size;
}

void clear_subtree(SET* t, MAP_NODE* n, bool pairs) {
    MAP_NODE* h = hdr(t);
    while (n != h) {
        // Both links are saved before n is given back. Nothing is rebalanced and the header still
        // points at freed nodes afterwards, so callers follow up with header_reset.
        MAP_NODE* left = n->left;
        MAP_NODE* right = n->right;
        clear_subtree(t, right, pairs);
        // A map owns its pairs; a set's elements belong to the caller and are left alone.
        if (pairs) give_object(g_pair_pool, n->data);
        give_object(g_node_pool, n);
        n = left;
    }
}

struct PairCompare {
    MAP_KEY_COMPARE key_compare;
    int operator()(void* a, void* b) const {
        return key_compare(static_cast<PAIR*>(a)->key, static_cast<PAIR*>(b)->key);
    }
};

// Restores the previous comparator on every return path, so a map operation started inside a
// comparison does not disturb the outer one.
struct KeyScope {
    MAP_KEY_COMPARE saved;
    explicit KeyScope(MAP_KEY_COMPARE c) : saved(t_key_compare) { t_key_compare = c; }
    ~KeyScope() { t_key_compare = saved; }
};

}  // namespace

// ---- module set-up ----

int32_t set_module_init(void) {
    // A repeated call keeps the pool, so nodes already handed out stay valid.
    if (g_node_pool != nullptr) return 0;
    return mpool_create(sizeof(MAP_NODE), 2048, 0, &g_node_pool);
}

int32_t set_module_uninit(void) {
    if (g_node_pool != nullptr) {
        mpool_destroy(g_node_pool);
        g_node_pool = nullptr;
    }
    return 0;
}

int32_t map_module_init(void) {
    if (g_pair_pool != nullptr) return 0;
    return mpool_create(sizeof(PAIR), 1024, 0, &g_pair_pool);
}

int32_t map_module_uninit(void) {
    if (g_pair_pool != nullptr) {
        mpool_destroy(g_pair_pool);
        g_pair_pool = nullptr;
    }
    return 0;
}

// ---- sets ----

SET* set_init(SET* set, SET_COMPARE compare) {
    // Earlier contents are forgotten without being freed; a set in use needs set_clear.
    if (set == nullptr) return nullptr;
    set->size = 0;
    set->compare = compare;
    header_reset(set);
    return set;
}

uint32_t set_size(SET* set) { return set != nullptr ? set->size : 0; }

int32_t set_insert(SET* set, void* element) {
    if (set == nullptr || set->compare == nullptr) return ERR_INVALID_ARGUMENT;
    return tree_insert(set, element, set->compare);
}

int32_t set_find_node(SET* set, void* key, MAP_NODE** out) {
    // A miss is not an error: *out is then the set's header and the result is 0.
    if (set == nullptr || out == nullptr || set->compare == nullptr) return ERR_INVALID_ARGUMENT;
    *out = tree_find(set, key, set->compare);
    return 0;
}

int32_t set_find(SET* set, void* key, void** out) {
    if (set == nullptr || out == nullptr || set->compare == nullptr) return ERR_INVALID_ARGUMENT;
    MAP_NODE* n = tree_find(set, key, set->compare);
    *out = n == &set->header ? nullptr : n->data;
    return 0;
}

int32_t set_erase(SET* set, void* key) {
    if (set == nullptr || set->compare == nullptr) return ERR_INVALID_ARGUMENT;
    MAP_NODE* n = tree_find(set, key, set->compare);
    if (n == &set->header) return ERR_CONTAINER_NOT_FOUND;
    return set_erase_node(set, n);
}

// node must belong to this set, which is not checked. The element is not freed. Other nodes keep
// their addresses, so a walk that erases takes map_next first.
int32_t set_erase_node(SET* set, MAP_NODE* node) {
    if (set == nullptr || node == nullptr) return ERR_INVALID_ARGUMENT;
    if (node == &set->header) return ERR_CONTAINER_ERASE_END;
    tree_unlink(set, node);
    give_object(g_node_pool, node);
    return 0;
}

int32_t set_clear(SET* set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    clear_subtree(set, root_of(set), false);
    header_reset(set);
    set->size = 0;
    return 0;
}

// Gives the next node in order, for sets and maps alike, with the header as the end. With 20 as
// root over 10 and 30, 10 is followed by its parent 20; from 30 the climb passes 20 and stops at
// the header. A walk starts at the header's left.
MAP_NODE* map_next(SET* tree, MAP_NODE* node) {
    MAP_NODE* h = &tree->header;
    if (node == h) return h;
    if (node->right != h) return subtree_min(tree, node->right);
    MAP_NODE* p = node->parent;
    while (p != h && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p;
}

// ---- maps ----

int map_compare_pointer(void* a, void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Compared and not subtracted, as the difference of two addresses may not fit an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Both keys must point at 20 readable bytes. The map stores just the key pointer, so those bytes
// must stay unchanged while the pair is in it.
int map_compare_key20(void* a, void* b) { return std::memcmp(a, b, 20); }

int map_pair_compare(void* a, void* b) {
    void* ka = static_cast<PAIR*>(a)->key;
    void* kb = static_cast<PAIR*>(b)->key;
    if (t_key_compare != nullptr) return t_key_compare(ka, kb);
    const uintptr_t ia = reinterpret_cast<uintptr_t>(ka);
    const uintptr_t ib = reinterpret_cast<uintptr_t>(kb);
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

MAP* map_init(MAP* map, MAP_KEY_COMPARE key_compare) {
    if (map == nullptr) return nullptr;
    set_init(map, map_pair_compare);
    map->key_compare = key_compare;
    return map;
}

uint32_t map_size(MAP* map) { return map != nullptr ? map->size : 0; }

int32_t map_insert(MAP* map, const PAIR* pair) {
    if (map == nullptr || pair == nullptr || map->key_compare == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t ret = take_object(g_pair_pool, sizeof(PAIR), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    PAIR* p = static_cast<PAIR*>(mem);
    p->key = pair->key;
    p->value = pair->value;
    KeyScope scope(map->key_compare);
    ret = tree_insert(map, p, PairCompare{map->key_compare});
    // On a duplicate the new copy goes back to the pool and the stored pair keeps its old value.
    if (ret != 0) give_object(g_pair_pool, p);
    return ret;
}

int32_t map_find_node(MAP* map, void* key, MAP_NODE** out) {
    if (map == nullptr || out == nullptr || map->key_compare == nullptr) return ERR_INVALID_ARGUMENT;
    // The tree compares whole pairs, so the key is wrapped in one on the stack; the comparison
    // reads nothing but its key.
    PAIR probe{key, nullptr};
    KeyScope scope(map->key_compare);
    *out = tree_find(map, &probe, PairCompare{map->key_compare});
    return 0;
}

int32_t map_find(MAP* map, void* key, void** value) {
    if (value == nullptr) return ERR_INVALID_ARGUMENT;
    *value = nullptr;
    MAP_NODE* n = nullptr;
    int32_t ret = map_find_node(map, key, &n);
    if (ret != 0) return ret;
    // A stored null value looks the same as a miss here; map_find_node tells them apart.
    if (n != &map->header) *value = static_cast<PAIR*>(n->data)->value;
    return 0;
}

int32_t map_erase(MAP* map, void* key) {
    MAP_NODE* n = nullptr;
    int32_t ret = map_find_node(map, key, &n);
    if (ret != 0) return ret;
    if (n == &map->header) return ERR_CONTAINER_NOT_FOUND;
    return map_erase_node(map, n);
}

int32_t map_erase_node(MAP* map, MAP_NODE* node) {
    if (map == nullptr || node == nullptr) return ERR_INVALID_ARGUMENT;
    if (node == &map->header) return ERR_CONTAINER_ERASE_END;
    // Read before the node is given back, because the node holds the link to the pair. What the
    // key and value point at is not freed.
    void* pair = node->data;
    tree_unlink(map, node);
    give_object(g_node_pool, node);
    give_object(g_pair_pool, pair);
    return 0;
}

int32_t map_clear(MAP* map) {
    if (map == nullptr) return ERR_INVALID_ARGUMENT;
    clear_subtree(map, root_of(map), true);
    header_reset(map);
    map->size = 0;
    return 0;
}
