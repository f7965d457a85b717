/*
 * Checks the allocator's edge results: a zero size, a null free and an allocation that fails. The
 * failure is forced by installing failing_malloc as an override, which counts its calls in
 * g_override_calls and is removed again before a real allocation is expected to succeed.
 */
#include "engine/runtime/mem_allocator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"

namespace {

int g_override_calls = 0;

int32_t failing_malloc(size_t, void** out) {
    ++g_override_calls;
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

TEST(MemAllocator, SizeZeroGivesNullAndSuccess) {
    ASSERT_EQ(0, pw_alloc_lock_init());
    // Starts non-null, so a null afterwards proves that pw_malloc wrote it.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(0, pw_malloc(0, &p));
    EXPECT_EQ(nullptr, p);
    ASSERT_EQ(0, pw_malloc(100, &p));
    ASSERT_NE(nullptr, p);
    std::memset(p, 0xAB, 100);
    EXPECT_EQ(0, pw_free(p));
    EXPECT_EQ(0, pw_free(nullptr));
    EXPECT_EQ(0, pw_alloc_lock_uninit());
}

TEST(MemAllocator, FailureThroughOverrideGives1025AndNull) {
    pw_raw_set_malloc_override(failing_malloc);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ERR_OUT_OF_MEMORY, pw_malloc(64, &p));
    EXPECT_EQ(nullptr, p);
    MPOOL* pool = nullptr;
    EXPECT_EQ(ERR_OUT_OF_MEMORY, mpool_create(16, 8, 0, &pool));
    EXPECT_EQ(nullptr, pool);
    // One call came from pw_malloc and one from mpool_create, so the pool takes its memory through
    // the same override.
    EXPECT_EQ(2, g_override_calls);
    pw_raw_set_malloc_override(nullptr);
    ASSERT_EQ(0, pw_malloc(64, &p));
    EXPECT_NE(nullptr, p);
    pw_free(p);
}

}  // namespace
