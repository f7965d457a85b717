// The engine runtime's allocator as the application side uses it.
#include "player/pw_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

// Checks the answers a caller relies on: a zero-byte request succeeds and sets the pointer to null
// (the 0x1 seed shows it was written), and freeing null answers 0.
TEST(PwMemory, AnswersOfThePart) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(pw_malloc(0, &p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pw_free(nullptr), 0);
    ASSERT_EQ(pw_malloc(64, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pw_memset(p, 0x5a, 64), 0);
    EXPECT_EQ(static_cast<uint8_t*>(p)[63], 0x5a);
    EXPECT_EQ(pw_free(p), 0);
}

TEST(PwMemory, AnyThread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Blocks grow from 16 to 1015 bytes, so the threads keep asking for differing sizes at
        // once.
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                void* p = nullptr;
                ASSERT_EQ(pw_malloc(static_cast<size_t>(16 + i), &p), 0);
                pw_memset(p, i & 0xff, static_cast<uint32_t>(16 + i));
                pw_free(p);
            }
        });
    }
    for (auto& th : threads) th.join();
}
