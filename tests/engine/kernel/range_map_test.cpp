/*
 * Checks a map from opaque keys to lists of index runs: adding, cutting, looking up by range and
 * by key, and clearing. The fixture's helpers take half-open [start, end) pairs and translate them
 * to the index and count form of the map, so expectations read as plain intervals. A fresh map is
 * built for each test, and teardown requires that clearing leaves it empty.
 */
#include "engine/kernel/range_map.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/runtime/settings.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // [start, end)

class RangeMapTest : public ::testing::Test {
  protected:
    // Settings come up first, then the range module, then the map; teardown runs the other way, so
    // the map gives back its entries while the module is still up.
    void SetUp() override {
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(range_map_init(&map_), 0);
    }
    void TearDown() override {
        EXPECT_EQ(range_map_clear(&map_), 0);
        EXPECT_EQ(map_size(&map_.map), 0u);
        range_module_uninit();
        settings_uninit();
    }
    // Converts to index and count, so [2, 6) becomes {2, 4}. end must not be below start, or the
    // unsigned difference wraps to a huge count.
    void add(void* key, uint32_t start, uint32_t end) {
        RANGE r{start, end - start};
        ASSERT_EQ(range_map_add_range(&map_, key, &r), 0);
    }
    // Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning void.
    // The list holds the callers' key pointers, so clearing it does not affect the keys.
    std::vector<void*> keys_of(uint32_t start, uint32_t end) {
        LIST out;
        list_init(&out);
        RANGE r{start, end - start};
        EXPECT_EQ(range_map_find_keys(&map_, &r, &out), 0);
        std::vector<void*> keys;
        // The list is circular around its sentinel, so the walk ends on coming back to it; an
        // empty list ends at once.
        for (LIST_NODE* n = out.sentinel.next; n != &out.sentinel; n = n->next) keys.push_back(n->data);
        list_clear(&out);
        return keys;
    }
    // An absent key gives an empty result and still returns 0, so an empty Runs alone does not
    // tell whether an entry exists; tests check map_size for that.
    Runs runs_of(void* key) {
        RANGE_LIST l;
        range_list_init(&l);
        EXPECT_EQ(range_map_get_key_ranges(&map_, key, &l), 0);
        Runs runs;
        for (RANGE_LIST_NODE* n = l.head; n != nullptr; n = n->next)
            runs.emplace_back(n->range.index, n->range.index + n->range.num);
        range_list_clear(&l);
        return runs;
    }
    int has(void* key, uint32_t start, uint32_t end) {
        RANGE r{start, end - start};
        return range_map_key_has_range(&map_, key, &r);
    }

    RANGE_MAP map_{};
    // Keys are compared by address: b_ lies after a_.
    char keys_[2] = {};
    void* a_ = &keys_[0];
    void* b_ = &keys_[1];
};

TEST_F(RangeMapTest, FindKeysGivesEveryOverlappingKeyInAddressOrder) {
    // b_ goes in first, so getting a_ first shows that the order comes from the addresses and not
    // from insertion.
    add(b_, 2, 6);
    add(a_, 0, 4);
    EXPECT_EQ(keys_of(3, 4), (std::vector<void*>{a_, b_}));
    EXPECT_EQ(keys_of(5, 6), (std::vector<void*>{b_}));
    EXPECT_EQ(keys_of(6, 9), (std::vector<void*>{}));
    EXPECT_EQ(keys_of(0, 0), (std::vector<void*>{}));  // empty range
}

TEST_F(RangeMapTest, RemoveRangeKeepingOneKeyErasesEmptiedEntries) {
    add(a_, 0, 4);
    add(b_, 2, 6);
    RANGE all{0, 6};
    // b_ is spared although the range covers it completely. a_ loses its whole run, and its entry
    // goes with it, leaving a map size of 1.
    ASSERT_EQ(range_map_remove_range(&map_, &all, b_), 0);
    EXPECT_EQ(map_size(&map_.map), 1u);
    EXPECT_EQ(runs_of(a_), Runs{});
    EXPECT_EQ(runs_of(b_), (Runs{{2, 6}}));
}

TEST_F(RangeMapTest, RemoveRangeWithoutKeepCutsEveryList) {
    add(a_, 0, 4);
    add(b_, 2, 6);
    RANGE mid{3, 2};  // [3, 5)
    ASSERT_EQ(range_map_remove_range(&map_, &mid, nullptr), 0);
    EXPECT_EQ(runs_of(a_), (Runs{{0, 3}}));
    // A cut in the middle splits a run: [2, 6) without [3, 5) leaves [2, 3) and [5, 6).
    EXPECT_EQ(runs_of(b_), (Runs{{2, 3}, {5, 6}}));
}

TEST_F(RangeMapTest, KeyHasRangeNeedsOneRunCoveringTheWholeRange) {
    add(b_, 2, 6);
    EXPECT_EQ(has(b_, 0, 6), 0);
    EXPECT_EQ(has(b_, 2, 6), 1);
    EXPECT_EQ(has(b_, 3, 5), 1);
    EXPECT_EQ(has(b_, 4, 4), 0);       // empty range
    EXPECT_EQ(has(a_, 2, 3), 0);       // absent key
    EXPECT_EQ(has(nullptr, 2, 3), 0);  // null key
    add(b_, 8, 10);                    // two runs with a gap do not cover [2, 10)
    EXPECT_EQ(has(b_, 2, 10), 0);
    // [6, 8) touches both neighbours, so [2, 6), [6, 8) and [8, 10) become the single run [2, 10).
    add(b_, 6, 8);  // now merged into one run
    EXPECT_EQ(has(b_, 2, 10), 1);
}

TEST_F(RangeMapTest, AddMergesRunsAndGetAppendsToTheCallersList) {
    add(a_, 0, 2);
    add(a_, 4, 6);
    add(a_, 2, 4);
    EXPECT_EQ(runs_of(a_), (Runs{{0, 6}}));
    RANGE_LIST out;
    range_list_init(&out);
    RANGE other{10, 2};
    // Puts [10, 12) in the list beforehand. The lookup must keep it and add [0, 6), giving two
    // runs and 2 + 6 = 8 indexes in total.
    range_list_add(&out, &other, nullptr, nullptr);
    ASSERT_EQ(range_map_get_key_ranges(&map_, a_, &out), 0);
    EXPECT_EQ(range_list_size(&out), 2u);
    EXPECT_EQ(range_list_total(&out), 8u);
    ASSERT_EQ(range_map_get_key_ranges(&map_, b_, &out), 0);  // absent: nothing added
    EXPECT_EQ(range_list_total(&out), 8u);
    range_list_clear(&out);
}

// The two inputs differ in their result: an empty range counts as success with nothing to do, a
// null key as an error. Neither may leave an entry behind.
TEST_F(RangeMapTest, EmptyRangeAndNullKeyCreateNoEntry) {
    RANGE empty{5, 0};
    EXPECT_EQ(range_map_add_range(&map_, a_, &empty), 0);
    EXPECT_EQ(map_size(&map_.map), 0u);
    RANGE r{0, 1};
    EXPECT_NE(range_map_add_range(&map_, nullptr, &r), 0);
    EXPECT_EQ(map_size(&map_.map), 0u);
}

TEST_F(RangeMapTest, RemoveKeyAndClear) {
    add(a_, 0, 4);
    add(b_, 2, 6);
    EXPECT_EQ(range_map_remove_key(&map_, a_), 0);
    EXPECT_EQ(range_map_remove_key(&map_, a_), 0);  // absent: still 0
    EXPECT_EQ(map_size(&map_.map), 1u);
    EXPECT_EQ(keys_of(0, 6), (std::vector<void*>{b_}));
    // Clearing twice is allowed, as teardown clears the map again, and no new init is needed
    // before the next add.
    EXPECT_EQ(range_map_clear(&map_), 0);
    EXPECT_EQ(map_size(&map_.map), 0u);
    add(a_, 1, 2);  // usable after a clear
    EXPECT_EQ(keys_of(0, 6), (std::vector<void*>{a_}));
    RANGE_LIST dummy;
    EXPECT_EQ(range_map_noop(&dummy), 0);
}

}  // namespace
