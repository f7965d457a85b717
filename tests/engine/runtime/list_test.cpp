/*
 * Checks a circular doubly linked list through its calls and through its raw links. Each list
 * embeds a sentinel that both ends link to, so an empty list's sentinel links to itself and
 * positions are given as node pointers. Both tests declare ListEnv before their lists, so the
 * module is set up before the first push and shut down only when the scope ends.
 */
#include "engine/runtime/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

void* iv(intptr_t v) { return reinterpret_cast<void*>(v); }

// Walks the ring both ways and returns the forward order, so a check of the contents also checks
// the stored size.
std::vector<intptr_t> items(const LIST* l) {
    std::vector<intptr_t> out;
    for (LIST_NODE* n = l->sentinel.next; n != &l->sentinel; n = n->next)
        out.push_back(reinterpret_cast<intptr_t>(n->data));
    // The backward links agree.
    std::vector<intptr_t> back;
    for (LIST_NODE* n = l->sentinel.prev; n != &l->sentinel; n = n->prev)
        back.insert(back.begin(), reinterpret_cast<intptr_t>(n->data));
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), l->size);
    return out;
}

struct ListEnv {
    ListEnv() { EXPECT_EQ(0, list_module_init()); }
    ~ListEnv() { list_module_uninit(); }
};

TEST(List, PushInsertPopErase) {
    ListEnv env;
    LIST l;
    ASSERT_EQ(0, list_init(&l));
    EXPECT_EQ(0u, list_size(&l));
    EXPECT_EQ(0u, list_size(nullptr));
    void* d = iv(5);
    // Popping an empty list is no error: it returns 0 and overwrites the 5 in d with null, so the
    // status alone does not tell an empty list from a popped item.
    ASSERT_EQ(0, list_pop(&l, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(ERR_CONTAINER_ERASE_END, list_erase(&l, &l.sentinel));

    ASSERT_EQ(0, list_push(&l, iv(1)));
    ASSERT_EQ(0, list_push(&l, iv(3)));
    ASSERT_EQ(0, list_insert(&l, iv(2), l.sentinel.prev));  // before 3
    ASSERT_EQ(0, list_insert(&l, iv(4), &l.sentinel));      // at the tail
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), items(&l));
    ASSERT_EQ(0, list_erase(&l, l.sentinel.next->next));  // 2
    EXPECT_EQ((std::vector<intptr_t>{1, 3, 4}), items(&l));
    ASSERT_EQ(0, list_pop(&l, &d));
    EXPECT_EQ(iv(1), d);
    ASSERT_EQ(0, list_clear(&l));
    EXPECT_TRUE(items(&l).empty());
    EXPECT_EQ(&l.sentinel, l.sentinel.next);
}

TEST(List, SwapAndCat) {
    ListEnv env;
    LIST a, b;
    list_init(&a);
    list_init(&b);
    for (intptr_t i = 1; i <= 3; ++i) list_push(&a, iv(i));
    // The sentinels live inside a and b, so a swap must relink the end nodes to the other
    // sentinel; otherwise the walks in items() would miss their end.
    ASSERT_EQ(0, list_swap(&a, &b));  // one side empty
    EXPECT_TRUE(items(&a).empty());
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), items(&b));
    list_push(&a, iv(9));
    ASSERT_EQ(0, list_swap(&a, &b));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), items(&a));
    EXPECT_EQ((std::vector<intptr_t>{9}), items(&b));
    ASSERT_EQ(0, list_cat(&a, &b));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 9}), items(&a));
    EXPECT_TRUE(items(&b).empty());
    ASSERT_EQ(0, list_cat(&a, &b));  // empty source
    EXPECT_EQ(4u, list_size(&a));
    ASSERT_EQ(0, list_cat(&b, &a));  // into an empty list
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 9}), items(&b));
    EXPECT_TRUE(items(&a).empty());
    list_clear(&b);
}

}  // namespace
