/*
 * Runs SET and MAP through random and fixed sequences of operations and holds the results against
 * std::set and std::map. Return codes and sizes are compared as the operations go, while
 * check_tree reads the node links directly to test the red-black rules. The header node doubles as
 * the end marker and as the holder of the root, smallest and largest links, so most walks here
 * start at header.left and stop on reaching the header. Integer keys travel inside the pointer
 * values themselves, so those elements own no memory. The set and map modules have to be
 * initialised before a container is used.
 */
#include "engine/runtime/rb_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

// Compares the signed values rather than subtracting them, as a pointer-sized difference may not
// fit in an int. The sign matters: the map test uses keys from -200 up, and -200 has to sort
// before 5 just as it does in std::map.
int int_compare(void* a, void* b) {
    const intptr_t x = reinterpret_cast<intptr_t>(a);
    const intptr_t y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void* iv(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t vi(void* p) { return reinterpret_cast<intptr_t>(p); }

// Brings the set module up before the map module and takes them down in reverse. Declared as the
// first local of a test, it is destroyed last, and also when an ASSERT returns from the test
// early.
class RbMapEnv {
  public:
    RbMapEnv() {
        EXPECT_EQ(0, set_module_init());
        EXPECT_EQ(0, map_module_init());
    }
    ~RbMapEnv() {
        map_module_uninit();
        set_module_uninit();
    }
};

// Orders two node elements: sets by their compare, maps by the key comparator.
int order(SET* t, void* a, void* b) {
    // The compare pointer is what tells a map from a set, so the downcast to MAP happens only when
    // it matches. Map elements are then PAIR pointers, of which only the key takes part in the
    // order.
    if (t->compare == map_pair_compare)
        return static_cast<MAP*>(t)->key_compare(static_cast<PAIR*>(a)->key, static_cast<PAIR*>(b)->key);
    return t->compare(a, b);
}

// Checks parent links, header links, red-black rules and ordering; returns
// the black height of the subtree.
int check_subtree(SET* t, MAP_NODE* n, MAP_NODE* parent, int* count) {
    MAP_NODE* h = &t->header;
    // The header stands in for every absent child and counts as one black level, so a lone black
    // root gives 1 + 1 = 2.
    if (n == h) return 1;
    ++*count;
    // For the root the expected parent is the header, which check_tree passes in.
    EXPECT_EQ(parent, n->parent);
    if (n->color == MAP_NODE_RED) {
        EXPECT_TRUE(n->left == h || n->left->color == MAP_NODE_BLACK);
        EXPECT_TRUE(n->right == h || n->right->color == MAP_NODE_BLACK);
    }
    // The header holds no element to order, so absent children are left out. Only direct children
    // are compared here; the complete order is compared where a test matches the walk with its
    // expected list.
    if (n->left != h) {
        EXPECT_LT(order(t, n->left->data, n->data), 0);
    }
    if (n->right != h) {
        EXPECT_GT(order(t, n->right->data, n->data), 0);
    }
    const int lh = check_subtree(t, n->left, n, count);
    const int rh = check_subtree(t, n->right, n, count);
    // Both sides must have the same black height, which is why returning the left one is enough.
    EXPECT_EQ(lh, rh);
    return lh + (n->color == MAP_NODE_BLACK ? 1 : 0);
}

void check_tree(SET* t) {
    MAP_NODE* h = &t->header;
    EXPECT_EQ(MAP_NODE_BLACK, h->color);
    // An empty tree has no root to descend from: all three header links must point back at the
    // header.
    if (t->size == 0) {
        EXPECT_EQ(h, h->left);
        EXPECT_EQ(h, h->parent);
        EXPECT_EQ(h, h->right);
        return;
    }
    // The header's parent link is the root, and its left and right links cache the smallest and
    // largest nodes. The descents below find both ends again from the root to prove that the
    // cached links are current.
    MAP_NODE* root = h->parent;
    EXPECT_EQ(MAP_NODE_BLACK, root->color);
    int count = 0;
    check_subtree(t, root, h, &count);
    EXPECT_EQ(static_cast<int>(t->size), count);
    MAP_NODE* lo = root;
    while (lo->left != h) lo = lo->left;
    MAP_NODE* hi = root;
    while (hi->right != h) hi = hi->right;
    EXPECT_EQ(lo, h->left);
    EXPECT_EQ(hi, h->right);
}

// Collects the keys in ascending order; map_next has to lead from the largest node to the header
// or the loop would not end.
std::vector<intptr_t> walk(SET* t) {
    std::vector<intptr_t> out;
    for (MAP_NODE* n = t->header.left; n != &t->header; n = map_next(t, n)) out.push_back(vi(n->data));
    return out;
}

TEST(RbMap, RandomInsertEraseMatchesStdSet) {
    RbMapEnv env;
    SET s;
    set_init(&s, int_compare);
    std::set<intptr_t> oracle;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> key(0, 599);
    // Two steps in three insert and one erases, over 600 possible keys. The set therefore settles
    // near 400 elements, where inserting 2/3 * 1/3 new keys balances erasing 1/3 * 2/3 present
    // ones, and duplicates and missing keys both turn up often.
    for (int step = 0; step < 6000; ++step) {
        const intptr_t k = key(rng);
        if (rng() % 3 != 0) {
            const int32_t ret = set_insert(&s, iv(k));
            EXPECT_EQ(oracle.insert(k).second ? 0 : ERR_CONTAINER_DUPLICATE, ret);
        } else {
            const int32_t ret = set_erase(&s, iv(k));
            EXPECT_EQ(oracle.erase(k) ? 0 : ERR_CONTAINER_NOT_FOUND, ret);
        }
        // The structural check visits every node, so it runs at steps 0, 97, 194 and so on, while
        // the size is compared at each step.
        if (step % 97 == 0) check_tree(&s);
        ASSERT_EQ(oracle.size(), set_size(&s));
    }
    check_tree(&s);
    EXPECT_EQ(std::vector<intptr_t>(oracle.begin(), oracle.end()), walk(&s));
    // Drain completely through erase so every path of the fix-up runs.
    std::vector<intptr_t> keys(oracle.begin(), oracle.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    for (intptr_t k : keys) {
        ASSERT_EQ(0, set_erase(&s, iv(k)));
        oracle.erase(k);
        if (oracle.size() % 50 == 0) check_tree(&s);
    }
    check_tree(&s);
    EXPECT_EQ(0u, set_size(&s));
}

TEST(RbMap, SetFindDuplicateAndEnd) {
    RbMapEnv env;
    SET s;
    ASSERT_EQ(&s, set_init(&s, int_compare));
    // An empty walk ends at once.
    EXPECT_EQ(&s.header, s.header.left);
    EXPECT_TRUE(walk(&s).empty());
    for (intptr_t k : {5, 1, 9, 3, 7}) ASSERT_EQ(0, set_insert(&s, iv(k)));
    EXPECT_EQ(ERR_CONTAINER_DUPLICATE, set_insert(&s, iv(3)));
    EXPECT_EQ(5u, set_size(&s));
    EXPECT_EQ((std::vector<intptr_t>{1, 3, 5, 7, 9}), walk(&s));

    // A miss is not an error for set_find: it returns 0 and writes null. The lookup of 8 starts
    // with 7 still in found, so a result left unwritten would show.
    void* found = iv(-1);
    ASSERT_EQ(0, set_find(&s, iv(7), &found));
    EXPECT_EQ(7, vi(found));
    ASSERT_EQ(0, set_find(&s, iv(8), &found));
    EXPECT_EQ(nullptr, found);
    MAP_NODE* node = nullptr;
    ASSERT_EQ(0, set_find_node(&s, iv(8), &node));
    EXPECT_EQ(&s.header, node);
    EXPECT_EQ(ERR_CONTAINER_NOT_FOUND, set_erase(&s, iv(8)));
    // The header is what a failed node lookup yields, so passing it on to erase must be refused
    // with a code of its own.
    EXPECT_EQ(ERR_CONTAINER_ERASE_END, set_erase_node(&s, &s.header));
    EXPECT_EQ(&s.header, map_next(&s, s.header.right));

    // Erasing the smallest and largest moves header.left / header.right.
    ASSERT_EQ(0, set_erase(&s, iv(1)));
    ASSERT_EQ(0, set_erase(&s, iv(9)));
    EXPECT_EQ(3, vi(s.header.left->data));
    EXPECT_EQ(7, vi(s.header.right->data));
    check_tree(&s);
    ASSERT_EQ(0, set_clear(&s));
    check_tree(&s);
    EXPECT_EQ(0u, set_size(&s));
    // The cleared set is used again without another set_init, so set_clear has to leave a working
    // empty tree.
    ASSERT_EQ(0, set_insert(&s, iv(4)));
    ASSERT_EQ(0, set_erase(&s, iv(4)));
    check_tree(&s);  // all three header links back at the header
}

TEST(RbMap, ErasingNodeWithTwoChildrenKeepsSuccessorAddress) {
    RbMapEnv env;
    SET s;
    set_init(&s, int_compare);
    for (intptr_t k = 1; k <= 31; ++k) ASSERT_EQ(0, set_insert(&s, iv(k)));
    // Walk and erase every node with two children as we go, taking the
    // successor first.
    std::vector<intptr_t> seen;
    // There is no step expression because n may be gone by the end of the body; its successor is
    // fetched before the erase.
    for (MAP_NODE* n = s.header.left; n != &s.header;) {
        MAP_NODE* next = map_next(&s, n);
        seen.push_back(vi(n->data));
        const bool two_children = n->left != &s.header && n->right != &s.header;
        if (two_children) {
            // With two children present, the successor takes part in the removal. It has to be
            // relinked as a node: if its element were copied into n instead, next would no longer
            // hold succ_data and the walk would go on from a wrong node.
            void* succ_data = next->data;
            ASSERT_EQ(0, set_erase_node(&s, n));
            EXPECT_EQ(succ_data, next->data);  // same node, same element
            MAP_NODE* again = nullptr;
            set_find_node(&s, succ_data, &again);
            EXPECT_EQ(next, again);
            check_tree(&s);
        }
        n = next;
    }
    std::vector<intptr_t> all;
    for (intptr_t k = 1; k <= 31; ++k) all.push_back(k);
    // Erasing during the walk neither skips a key nor visits one twice.
    EXPECT_EQ(all, seen);
    set_clear(&s);
}

TEST(RbMap, MapRandomOperationsMatchStdMap) {
    RbMapEnv env;
    MAP m;
    ASSERT_EQ(&m, map_init(&m, int_compare));
    std::map<intptr_t, intptr_t> oracle;
    std::mt19937 rng(777);
    for (int step = 0; step < 5000; ++step) {
        // The cast comes before the subtraction because rng() is unsigned: a remainder of 0
        // becomes -200 instead of wrapping to a huge value. Keys run from -200 to 199.
        const intptr_t k = static_cast<intptr_t>(rng() % 400) - 200;
        const int op = static_cast<int>(rng() % 4);
        if (op <= 1) {
            const intptr_t v = static_cast<intptr_t>(rng() % 1000);
            // The pair lives for this iteration only, yet later finds and the final walk expect
            // its key and value, so the test relies on the map keeping them itself.
            PAIR p{iv(k), iv(v)};
            // emplace leaves an existing entry alone, which matches map_insert refusing a
            // duplicate and keeping the old value.
            const bool fresh = oracle.emplace(k, v).second;
            EXPECT_EQ(fresh ? 0 : ERR_CONTAINER_DUPLICATE, map_insert(&m, &p));
        } else if (op == 2) {
            EXPECT_EQ(oracle.erase(k) ? 0 : ERR_CONTAINER_NOT_FOUND, map_erase(&m, iv(k)));
        } else {
            // Stored values lie between 0 and 999, so a leftover -5 would reveal a find that wrote
            // nothing.
            void* v = iv(-5);
            ASSERT_EQ(0, map_find(&m, iv(k), &v));
            auto it = oracle.find(k);
            EXPECT_EQ(it == oracle.end() ? 0 : it->second, vi(v));
        }
        ASSERT_EQ(oracle.size(), map_size(&m));
    }
    check_tree(&m);
    std::vector<std::pair<intptr_t, intptr_t>> got;
    for (MAP_NODE* n = m.header.left; n != &m.header; n = map_next(&m, n)) {
        auto* p = static_cast<PAIR*>(n->data);
        got.emplace_back(vi(p->key), vi(p->value));
    }
    const std::vector<std::pair<intptr_t, intptr_t>> want(oracle.begin(), oracle.end());
    EXPECT_EQ(want, got);
    ASSERT_EQ(0, map_clear(&m));
    EXPECT_EQ(0u, map_size(&m));
    check_tree(&m);
}

TEST(RbMap, MapDuplicateKeepsOldValueAndZeroValueNeedsFindNode) {
    RbMapEnv env;
    MAP m;
    map_init(&m, int_compare);
    PAIR a{iv(10), iv(100)};
    ASSERT_EQ(0, map_insert(&m, &a));
    PAIR b{iv(10), iv(200)};
    EXPECT_EQ(ERR_CONTAINER_DUPLICATE, map_insert(&m, &b));
    void* v = nullptr;
    ASSERT_EQ(0, map_find(&m, iv(10), &v));
    EXPECT_EQ(100, vi(v));
    EXPECT_EQ(1u, map_size(&m));

    PAIR z{iv(20), iv(0)};
    ASSERT_EQ(0, map_insert(&m, &z));
    // Both outputs start non-null, so the nulls expected below must have been written. A stored
    // zero and a missing key look the same through map_find; only map_find_node separates them,
    // giving a real node for 20 and the header for 30.
    void* v20 = iv(1);
    void* v30 = iv(1);
    ASSERT_EQ(0, map_find(&m, iv(20), &v20));
    ASSERT_EQ(0, map_find(&m, iv(30), &v30));
    EXPECT_EQ(nullptr, v20);
    EXPECT_EQ(nullptr, v30);
    MAP_NODE* n20 = nullptr;
    MAP_NODE* n30 = nullptr;
    ASSERT_EQ(0, map_find_node(&m, iv(20), &n20));
    ASSERT_EQ(0, map_find_node(&m, iv(30), &n30));
    EXPECT_NE(&m.header, n20);
    EXPECT_EQ(&m.header, n30);
    ASSERT_EQ(0, map_erase_node(&m, n20));
    EXPECT_EQ(ERR_CONTAINER_ERASE_END, map_erase_node(&m, &m.header));
    EXPECT_EQ(ERR_CONTAINER_NOT_FOUND, map_erase(&m, iv(20)));
    ASSERT_EQ(0, map_erase(&m, iv(10)));
    check_tree(&m);
}

// Orders keys by their characters, not by their addresses, so equal text behind different pointers
// is the same key.
int text_compare(void* a, void* b) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

TEST(RbMap, MapKeyedByTextAndModuleSetupIsIdempotent) {
    EXPECT_EQ(0, set_module_uninit());  // nothing set up: fine
    EXPECT_EQ(0, map_module_uninit());
    ASSERT_EQ(0, set_module_init());
    ASSERT_EQ(0, set_module_init());
    ASSERT_EQ(0, map_module_init());
    ASSERT_EQ(0, map_module_init());
    MAP m;
    map_init(&m, text_compare);
    static const char* keys[] = {"pear", "apple", "fig", "kiwi"};
    // Values are the array index plus one, so "fig" at index 2 is found as 3 and no stored value
    // can be mistaken for the null of a miss.
    for (intptr_t i = 0; i < 4; ++i) {
        PAIR p{const_cast<char*>(keys[i]), iv(i + 1)};
        ASSERT_EQ(0, map_insert(&m, &p));
    }
    char probe[] = "fig";  // a different pointer with the same text
    void* v = nullptr;
    ASSERT_EQ(0, map_find(&m, probe, &v));
    EXPECT_EQ(3, vi(v));
    std::vector<std::string> order;
    for (MAP_NODE* n = m.header.left; n != &m.header; n = map_next(&m, n))
        order.emplace_back(static_cast<const char*>(static_cast<PAIR*>(n->data)->key));
    EXPECT_EQ((std::vector<std::string>{"apple", "fig", "kiwi", "pear"}), order);
    map_clear(&m);
    EXPECT_EQ(0, map_module_uninit());
    EXPECT_EQ(0, set_module_uninit());
}

}  // namespace
