/*
 * Tests for a receiver that holds buffers of file units and tracks which units have arrived and
 * which still wait to be written. The first fixture feeds ranges through data_receiver_add, then
 * compares the sorted buffer list with the received and waiting range lists after each operation.
 * The second fixture wraps a receiver in a file record and measures how many units a flush moves
 * from waiting to pending_writes. Ranges are written as index and count, not begin and end, so
 * {10, 3} covers units 10 to 12.
 */
#include "engine/kernel/data_receiver.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/kernel/file_info.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {

// Bytes per unit. Ranges count units while buffer sizes count bytes, so lengths are multiplied by
// this at each allocation and add.
constexpr uint32_t kUnit = 16384;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

Runs runs_of(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

// Ranges of the nodes of a buffer list, in list order.
Runs nodes_of(const LIST* list) {
    // The list is circular around an embedded sentinel, so the walk ends on returning to the
    // sentinel rather than on null. The cast holds only for lists whose data pointers are
    // RANGE_DATA_BUFFER nodes.
    Runs v;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        v.emplace_back(node->range.index, node->range.num);
    }
    return v;
}

char* new_buffer(uint32_t units) {
    void* mem = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(0, pw_malloc(units * kUnit, &mem));
    return static_cast<char*>(mem);
}

// Brings up settings and the range module before the receiver, and tears down in the reverse
// order, so the receiver is released while both are still up.
class DataReceiver : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, range_module_init());
        ASSERT_EQ(0, data_receiver_load_settings());
        ASSERT_EQ(0, data_receiver_init(&rx_));
    }
    void TearDown() override {
        data_receiver_uninit(&rx_);
        range_module_uninit();
        settings_uninit();
    }
    void add(uint32_t index, uint32_t num) {
        const RANGE r{index, num};
        ASSERT_EQ(0, data_receiver_add(&rx_, &r, new_buffer(num), num * kUnit, num * kUnit));
    }
    DATA_RECEIVER rx_{};
};

TEST_F(DataReceiver, NodesStaySortedAndTheListsFollowThem) {
    for (auto [i, n] : Runs{{20, 2}, {4, 1}, {10, 3}, {4, 2}, {0, 1}}) add(i, n);
    // Equal indexes: the new node goes after the existing one.
    EXPECT_EQ((Runs{{0, 1}, {4, 1}, {4, 2}, {10, 3}, {20, 2}}), nodes_of(&rx_.buffers));
    // The two adds at index 4 keep separate buffers, but the range lists hold the union: [4,5) and
    // [4,6) become {4, 2}.
    EXPECT_EQ((Runs{{0, 1}, {4, 2}, {10, 3}, {20, 2}}), runs_of(&rx_.received));
    EXPECT_EQ(runs_of(&rx_.received), runs_of(&rx_.waiting));

    const RANGE whole{10, 3}, part{11, 1}, none{30, 1};
    EXPECT_EQ(1, data_receiver_is_received(&rx_, &whole));
    EXPECT_EQ(1, data_receiver_is_received(&rx_, &part));
    EXPECT_EQ(0, data_receiver_is_received(&rx_, &none));

    // The gathered buffers also stay in rx_.buffers, which the drop below relies on, so this list
    // is emptied with list_clear and not with data_receiver_buffer_list_free_all.
    LIST seen;
    list_init(&seen);
    const RANGE probe{5, 6};  // overlaps [4,6) and [10,13), not [4,5)
    EXPECT_EQ(0, data_receiver_collect(&rx_.buffers, &probe, &seen));
    EXPECT_EQ((Runs{{4, 2}, {10, 3}}), nodes_of(&seen));
    EXPECT_EQ(5u, list_size(&rx_.buffers));  // nothing removed
    list_clear(&seen);
    EXPECT_EQ(-1, data_receiver_collect(nullptr, &probe, &seen));

    // Dropping a range takes every overlapping buffer and its whole range out
    // of both lists (unit 4 too, although [4,5) keeps its buffer).
    EXPECT_EQ(0, data_receiver_drop_range(&rx_, &probe));
    EXPECT_EQ((Runs{{0, 1}, {4, 1}, {20, 2}}), nodes_of(&rx_.buffers));
    EXPECT_EQ((Runs{{0, 1}, {20, 2}}), runs_of(&rx_.received));
    EXPECT_EQ((Runs{{0, 1}, {20, 2}}), runs_of(&rx_.waiting));
}

TEST_F(DataReceiver, MergeOverlapsAndTakeAll) {
    add(8, 2);
    add(2, 2);
    LIST other;
    data_receiver_buffer_list_init(&other);
    for (auto [i, n] : Runs{{8, 1}, {0, 1}, {12, 1}}) {
        const RANGE r{i, n};
        ASSERT_EQ(0, data_receiver_buffer_list_add(&other, &r, new_buffer(n), n * kUnit, n * kUnit));
    }
    // Merging moves the nodes across and leaves the source empty, so other needs no cleanup
    // afterwards.
    ASSERT_EQ(0, data_receiver_buffer_list_merge(&rx_.buffers, &other));
    EXPECT_EQ(0u, list_size(&other));
    // A merged node goes before a node of equal index.
    EXPECT_EQ((Runs{{0, 1}, {2, 2}, {8, 1}, {8, 2}, {12, 1}}), nodes_of(&rx_.buffers));

    RANGE_LIST out;
    range_list_init(&out);
    // Covers [3,9), which touches [2,4), [8,9) and [8,10). The output is the union of the whole
    // dropped ranges, not the overlap, so it reads {2, 2} and {8, 2}.
    const RANGE hit{3, 6};
    EXPECT_EQ(0, data_receiver_drop_overlapping(&rx_.buffers, &hit, &out));
    EXPECT_EQ((Runs{{2, 2}, {8, 2}}), runs_of(&out));
    EXPECT_EQ((Runs{{0, 1}, {12, 1}}), nodes_of(&rx_.buffers));
    range_list_clear(&out);

    LIST taken;
    list_init(&taken);
    // Taking all merges into a list that already has an entry. Both buffers for unit 0 survive,
    // since equal ranges are not collapsed in a buffer list.
    const RANGE first{0, 1};
    ASSERT_EQ(0, data_receiver_buffer_list_add(&taken, &first, new_buffer(1), kUnit, kUnit));
    EXPECT_EQ(0, data_receiver_take_all(&rx_, &taken));
    EXPECT_EQ((Runs{{0, 1}, {0, 1}, {12, 1}}), nodes_of(&taken));
    EXPECT_EQ(0u, range_list_size(&rx_.waiting));
    // The merge and the overlap drop were given only the buffer list, so received still shows just
    // the two ranges that came in through add.
    EXPECT_EQ((Runs{{2, 2}, {8, 2}}), runs_of(&rx_.received));  // received is untouched
    EXPECT_EQ(0, data_receiver_buffer_list_free_all(&taken));
    EXPECT_EQ(0u, list_size(&taken));
}

TEST_F(DataReceiver, UnreceivedBuffersAreDropped) {
    add(0, 2);
    add(2, 1);
    add(5, 3);
    // An empty range is accepted and changes nothing: unit 1 is still received afterwards.
    const RANGE gone{6, 1}, nothing{1, 0};
    EXPECT_EQ(0, data_receiver_unreceive(&rx_, &nothing));
    EXPECT_EQ(0, data_receiver_unreceive(&rx_, &gone));
    EXPECT_EQ((Runs{{0, 3}, {5, 1}, {7, 1}}), runs_of(&rx_.received));
    // Buffer [5,8) has lost unit 6, so it is no longer fully received and goes as a whole. Waiting
    // loses 5 to 7 with it, while received keeps units 5 and 7.
    EXPECT_EQ(0, data_receiver_drop_unreceived(&rx_));
    EXPECT_EQ((Runs{{0, 2}, {2, 1}}), nodes_of(&rx_.buffers));
    EXPECT_EQ((Runs{{0, 3}}), runs_of(&rx_.waiting));
    EXPECT_EQ((Runs{{0, 3}, {5, 1}, {7, 1}}), runs_of(&rx_.received));
}

TEST_F(DataReceiver, ClearFreesNodesButNotBuffers) {
    LIST list;
    data_receiver_buffer_list_init(&list);
    char* buf = new_buffer(1);
    const RANGE r{0, 1};
    ASSERT_EQ(0, data_receiver_buffer_list_add(&list, &r, buf, kUnit, kUnit));
    EXPECT_EQ(0, data_receiver_buffer_list_clear(&list));
    EXPECT_EQ(0u, list_size(&list));
    buf[0] = 1;  // still ours
    pw_free(buf);
}

// The flush policy of the file record over the receiver's buffers. With no
// folder set the file cannot open, so what a flush takes stays visible in
// pending_writes.
class FlushPolicy : public DataReceiver {
  protected:
    void SetUp() override {
        DataReceiver::SetUp();
        ASSERT_EQ(0, file_info_module_init());
        ASSERT_EQ(0, file_info_init(&fi_, nullptr));
        ASSERT_EQ(0, file_info_set_file_size(&fi_, 1000ull * kUnit));  // 256 KiB blocks of 16 units
        ASSERT_EQ(16u, fi_.units_per_block);
    }
    void TearDown() override {
        // The file record goes first, while the range module and settings that the base fixture
        // shuts down are still running.
        file_info_uninit(&fi_);
        DataReceiver::TearDown();
    }
    // Adds one buffer per unit, so the number of buffers equals the number of waiting units. The
    // flush test depends on this when it compares list_size with a unit count.
    void wait_unit_runs(const Runs& runs) {
        for (auto [i, n] : runs) {
            for (uint32_t u = i; u < i + n; ++u) {
                const RANGE r{u, 1};
                ASSERT_EQ(0, data_receiver_add(&fi_.receiver, &r, new_buffer(1), kUnit, kUnit));
            }
        }
    }
    uint32_t pending_units() {
        uint32_t units = 0;
        for (LIST_NODE* n = fi_.pending_writes.sentinel.next; n != &fi_.pending_writes.sentinel; n = n->next) {
            units += static_cast<RANGE_DATA_BUFFER*>(n->data)->range.num;
        }
        return units;
    }
    FILE_INFO fi_{};
};

TEST_F(FlushPolicy, CompleteBlocksFirstPartBlocksUnlessMemoryPresses) {
    struct Case {
        const char* what;
        Runs waiting;
        Runs written;  // already received earlier (not waiting)
        int32_t force;
        uint32_t taken;
    };
    // In the first case blocks 0 to 5 are complete, yet 100 waiting units trigger no write. In the
    // second, units 120 to 127 arrived earlier, so blocks 0 to 7 are complete and their 120
    // waiting units go, leaving 10. In the third only block 0 is complete; writing its 16 units
    // would leave 114 waiting, so part blocks go too and all 130 are taken.
    const Case cases[] = {
        {"100 waiting stay in memory", {{0, 100}}, {}, 0, 0},
        {"130 of which 120 in complete blocks", {{0, 120}, {200, 10}}, {{120, 8}}, 0, 120},
        {"130 with 16 in a complete block",
         {{0, 16},
          {20, 10},
          {40, 10},
          {60, 10},
          {80, 10},
          {100, 10},
          {120, 10},
          {140, 10},
          {160, 10},
          {180, 10},
          {200, 10},
          {220, 10},
          {240, 4}},
         {},
         0,
         130},
        {"forced", {{0, 3}}, {}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh record, so waiting units and pending writes don't carry
        // over.
        file_info_uninit(&fi_);
        ASSERT_EQ(0, file_info_init(&fi_, nullptr));
        ASSERT_EQ(0, file_info_set_file_size(&fi_, 1000ull * kUnit));
        for (auto [i, n] : c.written) {
            const RANGE r{i, n};
            // Marks units as received without a buffer or a waiting entry, as if they had been
            // written before.
            range_list_add(&fi_.receiver.received, &r, nullptr, nullptr);
        }
        wait_unit_runs(c.waiting);
        const uint32_t w = range_list_total(&fi_.receiver.waiting);
        ASSERT_EQ(0, file_info_flush(&fi_, c.force));
        EXPECT_EQ(c.taken, pending_units());
        EXPECT_EQ(w - c.taken, range_list_total(&fi_.receiver.waiting));
        EXPECT_EQ(w - c.taken, list_size(&fi_.receiver.buffers));
    }
    // Once every unit is received, everything goes.
    file_info_uninit(&fi_);
    ASSERT_EQ(0, file_info_init(&fi_, nullptr));
    ASSERT_EQ(0, file_info_set_file_size(&fi_, 20ull * kUnit));
    // With 18 of 20 units already in, the last two complete the file. They are flushed without
    // force, although far fewer wait than in the first case above.
    const RANGE rest{0, 18};
    range_list_add(&fi_.receiver.received, &rest, nullptr, nullptr);
    wait_unit_runs({{18, 2}});
    ASSERT_EQ(0, file_info_flush(&fi_, 0));
    EXPECT_EQ(2u, pending_units());
}

}  // namespace
