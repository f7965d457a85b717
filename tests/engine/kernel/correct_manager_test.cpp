/*
 * Drives the correct manager through its public calls and checks how it reacts when downloaded
 * blocks turn out bad. A fixture brings up settings, the range module and the block pool in that
 * order, then gives each test a fresh manager with an origin, two peers and a server. Tests report
 * failures through fail(), which returns the manager's verdict, and then read the stored block
 * records and the resources' blame counters and states. Later tests cover record ordering and
 * removal, forced give-up, the list of ranges still needed and the configurable limits.
 */
#include "engine/kernel/correct_manager.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Flattens the linked list into a vector in list order, so one comparison checks the order, the
// bounds and the number of runs.
Runs runs_of(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

class CorrectManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, range_module_init());
        ASSERT_EQ(0, correct_manager_load_settings());
        ASSERT_EQ(0, correct_manager_pool_create());
        ASSERT_EQ(0, correct_manager_init(&cm_));
        resource_init(&origin_, RESOURCE_TYPE_HTTP);
        resource_init(&peer_, RESOURCE_TYPE_PEER);
        resource_init(&peer2_, RESOURCE_TYPE_PEER);
        resource_init(&server_, RESOURCE_TYPE_FTP);
        correct_manager_set_origin(&cm_, &origin_);
    }
    // Undoes SetUp in reverse, so the manager goes before the pool and settings go last.
    void TearDown() override {
        correct_manager_uninit(&cm_);
        correct_manager_pool_destroy();
        range_module_uninit();
        settings_uninit();
    }
    // A failure of block b delivered by the given resources.
    int32_t fail(RANGE b, std::initializer_list<RESOURCE*> from) {
        // The key list lives only for this call, yet tests read a record's resources afterwards,
        // so a record has to keep a list of its own.
        LIST keys;
        list_init(&keys);
        for (RESOURCE* r : from) list_push(&keys, r);
        const int32_t rc = correct_manager_add_error_block(&cm_, &b, &keys);
        list_clear(&keys);
        return rc;
    }
    // Returns the i-th record in list order. The list is circular through its sentinel, so
    // reaching the sentinel means i is past the end, and an empty list gives nullptr even for 0.
    const CM_ERROR_BLOCK* record(uint32_t i) {
        LIST_NODE* n = cm_.error_blocks.sentinel.next;
        for (; i > 0 && n != &cm_.error_blocks.sentinel; --i) n = n->next;
        return n == &cm_.error_blocks.sentinel ? nullptr : static_cast<const CM_ERROR_BLOCK*>(n->data);
    }

    CORRECT_MANAGER cm_{};
    RESOURCE origin_{}, peer_{}, peer2_{}, server_{};
};

TEST_F(CorrectManager, FirstFailuresByWhoDeliveredTheBlock) {
    EXPECT_EQ(CM_ORIGIN_ONLY, fail({0, 16}, {&origin_}));
    EXPECT_EQ(CM_FETCH_AGAIN, fail({16, 16}, {&peer_}));
    EXPECT_EQ(1u, peer_.bad_data_count);
    EXPECT_EQ(CM_FIRST_FAILURE_SHARED, fail({32, 16}, {&peer_, &server_}));
    EXPECT_EQ(CM_FETCH_AGAIN, fail({48, 16}, {}));
    const RANGE last{64, 16};
    // A null resource list must act like the empty one above: the block is avoided and no resource
    // is recorded.
    EXPECT_EQ(CM_FETCH_AGAIN, correct_manager_add_error_block(&cm_, &last, nullptr));
    EXPECT_EQ(1u, peer_.bad_data_count);  // a shared block blames nobody
    EXPECT_EQ(0u, server_.bad_data_count);
    const uint32_t states[] = {CM_BLOCK_ORIGIN_ONLY, CM_BLOCK_AVOID, CM_BLOCK_SHARED, CM_BLOCK_AVOID, CM_BLOCK_AVOID};
    const uint32_t recorded[] = {1, 1, 0, 0, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_NE(nullptr, record(i));
        EXPECT_EQ(i * 16, record(i)->block.index);
        EXPECT_EQ(1u, record(i)->failures);
        EXPECT_EQ(states[i], record(i)->state) << i;
        EXPECT_EQ(recorded[i], list_size(&record(i)->resources)) << i;
    }
}

TEST_F(CorrectManager, OneBlockFailingAgainAndAgainFromOnePeer) {
    // -2 four times (the fourth turns the block to origin-only and abandons
    // the peer at four bad blocks), -3 the fifth time, -4 the sixth.
    const int32_t want[] = {CM_FETCH_AGAIN, CM_FETCH_AGAIN, CM_FETCH_AGAIN, CM_FETCH_AGAIN, CM_ORIGIN_ONLY, CM_GIVE_UP};
    const uint32_t state_after[] = {CM_BLOCK_AVOID, CM_BLOCK_AVOID, CM_BLOCK_AVOID, CM_BLOCK_ORIGIN_ONLY,
                                    CM_BLOCK_ORIGIN_ONLY};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(want[i], fail({32, 16}, {&peer_})) << i;
        // The sixth failure drops the record, so there is nothing to inspect after the last round.
        if (i < 5) {
            ASSERT_NE(nullptr, record(0));
            EXPECT_EQ(state_after[i], record(0)->state) << i;
            EXPECT_EQ(1u, list_size(&record(0)->resources)) << i;  // recorded once
        }
        // Index 3 is the fourth failure. Repeats of one block count towards the peer's limit just
        // as different blocks do.
        EXPECT_EQ(i >= 3 ? RESOURCE_STATE_ABANDONED : RESOURCE_STATE_NEW, peer_.state) << i;
    }
    EXPECT_EQ(nullptr, record(0));
}

// With the origin abandoned there is nothing to fall back on, so the fourth failure does not
// switch the state and the fifth still returns CM_FETCH_AGAIN. The limit on failures holds
// regardless: the sixth gives up.
TEST_F(CorrectManager, WithoutAUsableOriginTheBlockStaysAvoided) {
    origin_.state = RESOURCE_STATE_ABANDONED;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CM_FETCH_AGAIN, fail({0, 4}, {&peer_})) << i;
    EXPECT_EQ(CM_BLOCK_AVOID, record(0)->state);
    EXPECT_EQ(CM_GIVE_UP, fail({0, 4}, {&peer_}));
}

TEST_F(CorrectManager, APeerIsAbandonedAtFourBadBlocksAServerAtFive) {
    for (uint32_t b = 0; b < 5; ++b) {
        fail({b * 16, 16}, {&peer2_});
        // Starting at 100 keeps the server's blocks, which end at 180, apart from the peer's,
        // which end at 80, so each failure is the first for its block and has a single culprit.
        fail({100 + b * 16, 16}, {&server_});
        EXPECT_EQ(b >= 3 ? RESOURCE_STATE_ABANDONED : RESOURCE_STATE_NEW, peer2_.state) << b;
        EXPECT_EQ(b >= 4 ? RESOURCE_STATE_ABANDONED : RESOURCE_STATE_NEW, server_.state) << b;
    }
    EXPECT_EQ(5u, server_.bad_data_count);
    // The origin is never blamed.
    for (uint32_t b = 0; b < 8; ++b) fail({500 + b, 1}, {&origin_});
    EXPECT_EQ(0u, origin_.bad_data_count);
    EXPECT_EQ(RESOURCE_STATE_NEW, origin_.state);
}

TEST_F(CorrectManager, RecordsStayOrderedAndAreForgottenExactly) {
    fail({32, 16}, {&peer_});
    fail({0, 16}, {&peer_});
    fail({16, 16}, {&peer2_});
    fail({16, 8}, {&peer2_});  // same index, other num: a record of its own, before the larger
    Runs order;
    for (uint32_t i = 0; record(i) != nullptr; ++i) order.emplace_back(record(i)->block.index, record(i)->block.num);
    EXPECT_EQ((Runs{{0, 16}, {16, 8}, {16, 16}, {32, 16}}), order);
    RANGE_LIST all;
    range_list_init(&all);
    correct_manager_error_block_ranges(&cm_.error_blocks, &all);
    // The four records collapse into one run: [16, 24) lies inside [16, 32), and the others touch
    // end to end from 0 to 48.
    EXPECT_EQ((Runs{{0, 48}}), runs_of(&all));
    range_list_clear(&all);

    // Removal needs both index and num to match; {16, 4} shares its index with two records but
    // removes neither.
    const RANGE wrong{16, 4}, right{16, 16};
    correct_manager_remove_error_block(&cm_.error_blocks, &wrong);
    EXPECT_EQ(4u, list_size(&cm_.error_blocks));
    correct_manager_remove_error_block(&cm_.error_blocks, &right);
    EXPECT_EQ(3u, list_size(&cm_.error_blocks));

    // Erasing a resource empties its entries but keeps the records, so the block at 0 stays with
    // no resources.
    correct_manager_erase_resource(&cm_.error_blocks, &peer_);
    EXPECT_EQ(0u, list_size(&record(0)->resources));
    EXPECT_EQ(1u, list_size(&record(1)->resources));  // peer2's [16, 8)

    // Ranges are half-open: 20 falls inside [16, 24), while a probe starting at 48 only touches
    // the end of [32, 48).
    const RANGE probe_in{20, 1}, probe_out{48, 10};
    EXPECT_EQ(1, correct_manager_range_overlaps(&cm_.error_blocks, &probe_in));
    EXPECT_EQ(0, correct_manager_range_overlaps(&cm_.error_blocks, &probe_out));
}

TEST_F(CorrectManager, GivenUpBlocksFailForGoodAtTheirNextFailure) {
    fail({0, 16}, {&peer_});
    fail({16, 16}, {&peer2_});
    RANGE_LIST runs;
    range_list_init(&runs);
    // Only records lying wholly inside a run are given up. [16, 32) overlaps the run in 16 to 19,
    // so it keeps its count of 1 and its next failure is handled as an ordinary second one.
    const RANGE cover{0, 20};  // covers [0, 16) only
    range_list_add(&runs, &cover, nullptr, nullptr);
    correct_manager_give_up_blocks(&cm_.error_blocks, &runs);
    range_list_clear(&runs);
    EXPECT_EQ(6u, record(0)->failures);
    EXPECT_EQ(1u, record(1)->failures);
    EXPECT_EQ(CM_GIVE_UP, fail({0, 16}, {&peer_}));
    EXPECT_EQ(CM_FETCH_AGAIN, fail({16, 16}, {&peer2_}));
}

TEST_F(CorrectManager, NeedRanges) {
    const RANGE a{0, 4}, b{10, 2};
    correct_manager_add_need_range(&cm_, &a);
    RANGE_LIST more;
    range_list_init(&more);
    range_list_add(&more, &b, nullptr, nullptr);
    correct_manager_add_need_ranges(&cm_, &more);
    EXPECT_EQ((Runs{{0, 4}, {10, 2}}), runs_of(&cm_.need));
    // The range [2, 11) cuts across both needed runs: {0, 4} keeps 0 and 1, and {10, 2} keeps only
    // 11. The list is cleared first, since a leftover {10, 2} would delete 11 as well.
    const RANGE c{2, 9};
    range_list_clear(&more);
    range_list_add(&more, &c, nullptr, nullptr);
    correct_manager_delete_need_ranges(&cm_, &more);
    EXPECT_EQ((Runs{{0, 2}, {11, 1}}), runs_of(&cm_.need));
    EXPECT_EQ(0, correct_manager_clear_need_ranges(&cm_));
    EXPECT_EQ(0u, range_list_size(&cm_.need));
    // Deleting from an already empty need list is not an error.
    EXPECT_EQ(0, correct_manager_delete_need_ranges(&cm_, &more));
    range_list_clear(&more);
}

TEST_F(CorrectManager, SettingsChangeTheLimits) {
    settings_set_int("correct_manager.peer_max_correct_num", 2);
    settings_set_int("correct_manager.max_correct_times", 1);
    // The manager works from loaded limits, so changed settings are followed by a reload.
    correct_manager_load_settings();
    fail({0, 1}, {&peer_});
    fail({1, 1}, {&peer_});
    EXPECT_EQ(RESOURCE_STATE_ABANDONED, peer_.state);
    // With one allowed failure, the second failure of the same block gives up, even though the
    // peer is already abandoned.
    EXPECT_EQ(CM_GIVE_UP, fail({0, 1}, {&peer_}));
    EXPECT_EQ(1u, correct_manager_get_max_correct_times());
    // Settings are initialised again because TearDown will uninitialise them, and the reload keeps
    // this test's small limits from staying in force.
    settings_uninit();
    settings_init();
    correct_manager_load_settings();
}

}  // namespace
