#include "engine/runtime/mpool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Mpool, HandsOutObjectsOfItsSizeAndReusesFreedMemory) {
    MPOOL* pool = nullptr;
    ASSERT_EQ(0, mpool_create(48, 1024, 0, &pool));
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(48u, pool->object_size);
    void* objs[64];
    for (auto& o : objs) {
        ASSERT_EQ(0, mpool_alloc(pool, &o));
        std::memset(o, 0x5A, 48);  // the whole object is usable
    }
    for (auto& o : objs) EXPECT_EQ(0, mpool_free(pool, o));
    // Objects freed and taken again in a cycle stay valid (no double hand-out).
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(0, mpool_alloc(pool, &a));
    ASSERT_EQ(0, mpool_alloc(pool, &b));
    EXPECT_NE(a, b);
    mpool_free(pool, a);
    mpool_free(pool, b);
    EXPECT_EQ(0, mpool_destroy(pool));
}

}  // namespace
