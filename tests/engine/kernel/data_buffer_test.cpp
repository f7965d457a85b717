#include "engine/kernel/data_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kernel/data_buffer_release.h"
#include "engine/kernel/data_buffer_test_hooks.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"
#include "platform/device_facts.h"

namespace {

constexpr uint32_t kUnit = 16384;

class DataBuffer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, range_module_init());
        // The pool's rules are shown on a small pool: five classes, a 2 MiB
        // hard cap and a 512 KiB cache (the defaults are larger, below).
        settings_set_int("data_buffer.max_block", 5);
        settings_set_int("data_buffer.max_alloc_buffer_size", 2097152);
        settings_set_int("data_buffer.max_cache_buffer_size", 524288);
    }
    void TearDown() override {
        for (auto& [len, buf] : held_) data_buffer_free(len, &buf);
        data_buffer_pool_destroy();
        device_facts_set_model("Linux");
        pw_device_clear_cache();
        range_module_uninit();
        settings_uninit();
    }
    void start_pool() {
        ASSERT_EQ(0, data_buffer_load_settings());
        ASSERT_EQ(0, data_buffer_pool_create());
    }
    // Takes a buffer of len bytes and keeps it until the end of the test.
    int32_t take(uint32_t len) {
        char* buf = nullptr;
        const int32_t ret = data_buffer_alloc(&len, &buf);
        if (buf != nullptr) held_.emplace_back(len, buf);
        return ret;
    }
    DATA_BUFFER_COUNTERS counters() {
        DATA_BUFFER_COUNTERS c{};
        data_buffer_get_counters(&c);
        return c;
    }
    std::vector<std::pair<uint32_t, char*>> held_;
};

// By default a buffer takes a receive of 256 KiB, and the hard cap leaves
// room for many of them in flight beside those waiting for the disk.
TEST_F(DataBuffer, DefaultsTakeReceivesOf256KiB) {
    settings_uninit();
    ASSERT_EQ(0, settings_init());
    start_pool();
    EXPECT_EQ(0, take(16 * kUnit));
    EXPECT_EQ(DATA_ERR_BUFFER_CLASS, take(17 * kUnit));
    EXPECT_GE(counters().hard_cap, 64u * 16 * kUnit);
}

TEST_F(DataBuffer, RequestsAreTakenUpToWholeUnitsOfFiveClasses) {
    start_pool();
    struct Case {
        uint32_t want;
        int32_t ret;
        uint32_t given;
    };
    const Case cases[] = {
        {1, 0, kUnit},
        {kUnit, 0, kUnit},
        {kUnit + 1, 0, 2 * kUnit},
        {5 * kUnit, 0, 5 * kUnit},
        {90000, DATA_ERR_BUFFER_CLASS, 90000},
        {0, DATA_ERR_BUFFER_CLASS, 0},
    };
    for (const Case& c : cases) {
        uint32_t len = c.want;
        char* buf = reinterpret_cast<char*>(&len);  // set to null first
        EXPECT_EQ(c.ret, data_buffer_alloc(&len, &buf)) << c.want;
        EXPECT_EQ(c.given, len) << c.want;
        EXPECT_EQ(c.ret == 0, buf != nullptr) << c.want;
        if (buf != nullptr) held_.emplace_back(len, buf);
    }
    char* none = nullptr;
    EXPECT_EQ(DATA_ERR_BUFFER_CLASS, data_buffer_free(6 * kUnit, &none));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, data_buffer_free(kUnit, nullptr));
}

TEST_F(DataBuffer, SoftLimitAtTwoThirdsAndHardCapWithoutPassingIt) {
    start_pool();
    EXPECT_EQ(1398102u, counters().soft_limit);
    // One-unit buffers: 85 of them (1392640 bytes) pass quietly, the 86th
    // (1409024 >= 1398102) is given with the advice to flush.
    for (int i = 0; i < 85; ++i) ASSERT_EQ(0, take(kUnit)) << i;
    EXPECT_EQ(DATA_ERR_BUFFER_FLUSH, take(kUnit));
    EXPECT_EQ(86u * kUnit, counters().allocated);
    // Up to the cap, every new buffer advises a flush.
    while (counters().allocated + kUnit <= 2097152) ASSERT_EQ(DATA_ERR_BUFFER_FLUSH, take(kUnit));
    EXPECT_EQ(2097152u, counters().allocated);
    EXPECT_EQ(DATA_ERR_BUFFER_CAP, take(kUnit));
    EXPECT_EQ(DATA_ERR_BUFFER_CAP, take(5 * kUnit));
    EXPECT_EQ(2097152u, counters().peak);
    // Below the cap, a buffer that would pass it is refused as well.
    char* one = held_.back().second;
    held_.pop_back();
    ASSERT_EQ(0, data_buffer_free(kUnit, &one));  // above the cache cap: back to the allocator
    EXPECT_EQ(nullptr, one);
    EXPECT_EQ(2097152u - kUnit, counters().allocated);
    EXPECT_EQ(DATA_ERR_BUFFER_CAP, take(2 * kUnit));
    EXPECT_EQ(DATA_ERR_BUFFER_FLUSH, take(kUnit));
    EXPECT_LE(counters().peak, 2097152u);
}

TEST_F(DataBuffer, FreeListsReuseBuffersBelowTheCacheCap) {
    settings_set_int("data_buffer.max_cache_buffer_size", 3 * kUnit);
    start_pool();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, take(kUnit));
    std::vector<char*> order;
    for (auto& [len, buf] : held_) order.push_back(buf);
    // allocated 4 and then 3 units: not below the cap, returned buffers go back.
    ASSERT_EQ(0, data_buffer_free(kUnit, &held_[0].second));
    ASSERT_EQ(0, data_buffer_free(kUnit, &held_[1].second));
    EXPECT_EQ(nullptr, held_[0].second);
    EXPECT_EQ(2u * kUnit, counters().allocated);
    EXPECT_EQ(0u, counters().cached);
    // Now below it: the next ones stay cached and allocated does not drop.
    ASSERT_EQ(0, data_buffer_free(kUnit, &held_[2].second));
    ASSERT_EQ(0, data_buffer_free(kUnit, &held_[3].second));
    EXPECT_EQ(2u * kUnit, counters().allocated);
    EXPECT_EQ(2u * kUnit, counters().cached);
    // Taken back last in, first out, without a new allocation.
    uint32_t len = 100;
    char* buf = nullptr;
    ASSERT_EQ(0, data_buffer_alloc(&len, &buf));
    EXPECT_EQ(order[3], buf);
    EXPECT_EQ(kUnit, len);
    held_[3].second = buf;
    EXPECT_EQ(2u * kUnit, counters().allocated);
    // Another class does not take a cached buffer of this one.
    ASSERT_EQ(0, take(2 * kUnit));
    EXPECT_EQ(4u * kUnit, counters().allocated);
    // Destroying the pool frees what is cached; buffers in use stay usable
    // and go straight back to the allocator afterwards.
    ASSERT_EQ(0, data_buffer_pool_destroy());
    EXPECT_EQ(0u, counters().cached);
    EXPECT_EQ(3u * kUnit, counters().allocated);
}

TEST_F(DataBuffer, NoPoolGivesNoBufferAndTakesAnyBack) {
    uint32_t len = kUnit;
    char* buf = nullptr;
    EXPECT_EQ(DATA_ERR_BUFFER_CAP, data_buffer_alloc(&len, &buf));
    EXPECT_EQ(nullptr, buf);
    void* mem = nullptr;
    ASSERT_EQ(0, pw_malloc(16 * kUnit, &mem));
    buf = static_cast<char*>(mem);
    EXPECT_EQ(0, data_buffer_free(16 * kUnit, &buf));  // freed (the leak check would tell)
    EXPECT_EQ(nullptr, buf);
}

TEST_F(DataBuffer, TheMi2ModelNeverHearsOfTheSoftLimit) {
    device_facts_set_model("Xiaomi MI 2");
    pw_device_clear_cache();
    start_pool();
    EXPECT_EQ(0u, counters().soft_limit);
    while (counters().allocated + 5 * kUnit <= 2097152) ASSERT_EQ(0, take(5 * kUnit));
    EXPECT_EQ(DATA_ERR_BUFFER_CAP, take(5 * kUnit));
}

int g_returned = 0;

TEST_F(DataBuffer, TheListenerHearsOfEveryBufferThatCameBack) {
    start_pool();
    data_buffer_set_release_listener([] { ++g_returned; });
    g_returned = 0;
    int expected = 0;
    for (uint32_t len : {kUnit, 3 * kUnit}) {
        char* buf = nullptr;
        uint32_t size = len;
        ASSERT_EQ(0, data_buffer_alloc(&size, &buf));
        EXPECT_EQ(expected, g_returned);
        EXPECT_EQ(0, data_buffer_free(size, &buf));
        EXPECT_EQ(++expected, g_returned);
    }
    EXPECT_EQ(2, g_returned);
    // Nothing came back: a null buffer, a length outside the classes.
    char* none = nullptr;
    EXPECT_EQ(0, data_buffer_free(kUnit, &none));
    EXPECT_EQ(DATA_ERR_BUFFER_CLASS, data_buffer_free(6 * kUnit, &none));
    EXPECT_EQ(2, g_returned);
    data_buffer_set_release_listener(nullptr);
    ASSERT_EQ(0, take(kUnit));
    data_buffer_free(held_.back().first, &held_.back().second);
    held_.pop_back();
    EXPECT_EQ(2, g_returned);
}

}  // namespace
