/*
 * Checks the sorted run list against a bitset that repeats each operation unit by unit, then fixes
 * the edge cases by hand. runs_of brings both forms to the same list of half-open runs so they can
 * be compared, and well_formed checks the links, count and gaps that such a list does not show.
 * The fixture starts the settings before the range module, keeps the lists that make builds, and
 * empties them before the module goes down. The RangeModule tests start the modules themselves,
 * because they test that start.
 */
#include "engine/runtime/range_list.h"

#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // [start, end)

class RangeListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
    }
    void TearDown() override {
        // Clearing gives the run nodes back while the range module is still up; the headers came
        // from new in make, so they are deleted separately.
        for (RANGE_LIST* l : lists_) range_list_clear(l);
        for (RANGE_LIST* l : lists_) delete l;
        range_module_uninit();
        settings_uninit();
    }
    RANGE_LIST* make(const Runs& runs = {}) {
        auto* l = new RANGE_LIST;
        range_list_init(l);
        lists_.push_back(l);
        for (auto [s, e] : runs) {
            // Runs hold start and end, while RANGE holds start and length: the run {3, 9} becomes
            // the range {3, 6}.
            RANGE r{s, e - s};
            EXPECT_EQ(range_list_add(l, &r, nullptr, nullptr), 0);
        }
        return l;
    }
    std::vector<RANGE_LIST*> lists_;
};

// The end is a 32-bit sum, so a run reaching 2^32 would show an end of 0; the test at the top of
// the unit space therefore reads the nodes directly.
Runs runs_of(const RANGE_LIST* l) {
    Runs out;
    for (const RANGE_LIST_NODE* n = l->head; n != nullptr; n = n->next) {
        out.emplace_back(n->range.index, n->range.index + n->range.num);
    }
    return out;
}

// Checks the list's structure: links, count, sorted, non-empty, gaps.
::testing::AssertionResult well_formed(const RANGE_LIST* l) {
    uint32_t count = 0;
    const RANGE_LIST_NODE* prev = nullptr;
    for (const RANGE_LIST_NODE* n = l->head; n != nullptr; n = n->next) {
        if (n->prev != prev) return ::testing::AssertionFailure() << "bad prev link at run " << count;
        if (n->range.num == 0) return ::testing::AssertionFailure() << "empty run " << count;
        // Equal counts as an error too: a run {0, 5} followed by one starting at 5 should have
        // been merged. The 64-bit sum keeps an end of 2^32 from wrapping to 0.
        if (prev != nullptr && uint64_t(prev->range.index) + prev->range.num >= n->range.index) {
            return ::testing::AssertionFailure() << "runs touch or overlap at " << count;
        }
        prev = n;
        count++;
    }
    // prev is now the last node, or null for an empty list, so this also requires an empty list to
    // have a null tail.
    if (l->tail != prev) return ::testing::AssertionFailure() << "bad tail";
    if (l->node_count != count) return ::testing::AssertionFailure() << "count " << l->node_count << " vs " << count;
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- oracle

constexpr uint32_t kSpace = 160;  // units the random test works in

using Bits = std::vector<bool>;

// The bitset in the form of the list's own runs: bits 0, 1 and 4 set give {0, 2} and {4, 5}.
// Neighbouring bits always fall into one run, so a list that failed to merge would not match.
Runs runs_of(const Bits& b) {
    Runs out;
    for (uint32_t i = 0; i < b.size();) {
        if (!b[i]) {
            i++;
            continue;
        }
        uint32_t j = i;
        while (j < b.size() && b[j]) j++;
        out.emplace_back(i, j);
        i = j;
    }
    return out;
}

// The range must end within the bitset; there is no bounds check here.
void fill_bits(Bits& b, const RANGE& r, bool v) {
    for (uint32_t i = r.index; i < r.index + r.num; i++) b[i] = v;
}

RANGE random_range(std::mt19937& rng) {
    // Mostly short ranges, some long ones, some empty ones.
    uint32_t start = rng() % kSpace;
    // One draw in ten gives an empty range and six give 1 to 6 units. The other three give any
    // length that still ends within kSpace.
    uint32_t kind = rng() % 10;
    uint32_t num = kind == 0 ? 0 : kind < 7 ? 1 + rng() % 6 : rng() % (kSpace - start + 1);
    return RANGE{start, num};
}

// Gives no hint about a third of the time, otherwise any node of the list, even one that lies
// after the range. The operations must come out the same for a poorly placed hint.
RANGE_LIST_NODE* random_node(std::mt19937& rng, const RANGE_LIST* l) {
    if (l->node_count == 0 || rng() % 3 == 0) return nullptr;
    uint32_t k = rng() % l->node_count;
    RANGE_LIST_NODE* n = l->head;
    while (k-- > 0) n = n->next;
    return n;
}

// 2 means the first unit is absent. 1 means it is present, but the run stops inside the range or
// exactly at its end. 0 means the run goes on past the range, or the range is empty. It reads one
// bit beyond the range.
int oracle_cover_state(const Bits& b, const RANGE& r) {
    if (r.num == 0) return 0;
    if (!b[r.index]) return 2;
    for (uint32_t i = r.index; i < r.index + r.num; i++) {
        if (!b[i]) return 1;
    }
    // r lies inside a run: 0 when the run goes on after r's end
    return b[r.index + r.num] ? 0 : 1;
}

TEST_F(RangeListTest, RandomOperationsMatchBitsetOracle) {
    // The fixed seed makes each run repeat the same steps, so the step number in a failure's trace
    // leads back to the same state.
    std::mt19937 rng(20261216);
    RANGE_LIST* lists[3] = {make(), make(), make()};
    // The 64 spare units take what passes kSpace: a short range from 159 can end at 165, the
    // follow-up delete after it at 170.
    Bits oracle[3] = {Bits(kSpace + 64), Bits(kSpace + 64), Bits(kSpace + 64)};

    for (int step = 0; step < 8000; step++) {
        const int di = rng() % 3;
        // Adds 1 or 2 modulo 3, so the source is always a different list from the target.
        const int si = (di + 1 + rng() % 2) % 3;
        RANGE_LIST* dst = lists[di];
        const RANGE_LIST* src = lists[si];
        RANGE r = random_range(rng);
        // A non-null marker: a call that forgets to write its result fails the null checks below.
        RANGE_LIST_NODE* out = reinterpret_cast<RANGE_LIST_NODE*>(1);
        const int op = rng() % 100;
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if (op < 35) {
            ASSERT_EQ(range_list_add(dst, &r, random_node(rng, dst), &out), 0);
            fill_bits(oracle[di], r, true);
            if (r.num == 0) {
                EXPECT_EQ(out, nullptr);
            } else {
                ASSERT_NE(out, nullptr);  // the run that now holds r
                EXPECT_LE(out->range.index, r.index);
                EXPECT_GE(out->range.index + out->range.num, r.index + r.num);
            }
        } else if (op < 70) {
            ASSERT_EQ(range_list_delete(dst, &r, random_node(rng, dst), &out), 0);
            fill_bits(oracle[di], r, false);
            // The result is a usable hint: deleting a later range from it
            // must give the same list as deleting it without a hint.
            if (out != nullptr && r.num > 0) {
                RANGE later{r.index + r.num, 1 + uint32_t(rng() % 5)};
                ASSERT_EQ(range_list_delete(dst, &later, out, nullptr), 0);
                fill_bits(oracle[di], later, false);
            }
        } else if (op < 76) {
            ASSERT_EQ(range_list_add_list(dst, src), 0);
            for (size_t i = 0; i < oracle[di].size(); i++) oracle[di][i] = oracle[di][i] || oracle[si][i];
        } else if (op < 82) {
            ASSERT_EQ(range_list_delete_list(dst, src), 0);
            for (size_t i = 0; i < oracle[di].size(); i++) oracle[di][i] = oracle[di][i] && !oracle[si][i];
        } else if (op < 88) {
            // With an empty mask the trim leaves the list as it is, so the oracle must not be
            // masked either. This is worked out before the call, which may itself empty dst.
            const bool unchanged = dst->node_count == 0 || src->node_count == 0;
            ASSERT_EQ(range_list_trim_to(dst, src), 0);
            if (!unchanged) {
                for (size_t i = 0; i < oracle[di].size(); i++) oracle[di][i] = oracle[di][i] && oracle[si][i];
            }
        } else if (op < 94) {
            // The three indexes add up to 3, so this is the list that is neither target nor
            // source: 0 and 2 give 1.
            const int oi = 3 - di - si;
            ASSERT_EQ(range_list_intersect(dst, src, lists[oi]), 0);
            for (size_t i = 0; i < oracle[oi].size(); i++) oracle[oi][i] = oracle[di][i] && oracle[si][i];
            ASSERT_TRUE(well_formed(lists[oi]));
        } else if (op < 96) {
            // The source comes first here, unlike in the add, delete and trim calls.
            ASSERT_EQ(range_list_copy(src, dst), 0);
            oracle[di] = oracle[si];
        } else if (op < 98) {
            ASSERT_EQ(range_list_intersect(dst, src, dst), 0);  // out may be an input
            for (size_t i = 0; i < oracle[di].size(); i++) oracle[di][i] = oracle[di][i] && oracle[si][i];
        } else {
            ASSERT_EQ(range_list_clear(dst), 0);
            oracle[di].assign(oracle[di].size(), false);
        }
        // All three lists are compared, not just the target, so an operation that changes its
        // source is caught as well.
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(well_formed(lists[i])) << "list " << i;
            ASSERT_EQ(runs_of(lists[i]), runs_of(oracle[i])) << "list " << i;
        }

        // Queries against the oracle.
        const Bits& b = oracle[di];
        RANGE q = random_range(rng);
        // all starts false for an empty query, because an empty range does not count as contained.
        bool any = false, all = q.num > 0;
        uint32_t total = 0;
        for (uint32_t i = q.index; i < q.index + q.num; i++) {
            any = any || b[i];
            all = all && b[i];
        }
        for (bool v : b) total += v ? 1 : 0;
        ASSERT_EQ(range_list_overlaps(dst, &q), any ? 1 : 0);
        ASSERT_EQ(range_list_contains(dst, &q), all ? 1 : 0);
        ASSERT_EQ(range_list_cover_state(dst, &q), oracle_cover_state(b, q));
        ASSERT_EQ(range_list_total(dst), total);

        bool subset = true;
        for (size_t i = 0; i < b.size(); i++) subset = subset && (!oracle[si][i] || b[i]);
        // An empty source is included in any list, even an empty one; an empty target includes
        // nothing else.
        const int expect_sub = src->node_count == 0 ? 1 : dst->node_count == 0 ? 0 : subset ? 1 : 0;
        ASSERT_EQ(range_list_includes(dst, src), expect_sub);
        ASSERT_EQ(range_list_contains_list(dst, src), expect_sub);

        RANGE_LIST_NODE* found = nullptr;
        ASSERT_EQ(range_list_find_from(dst, q.index, &found), 0);
        // The wanted run is the first that starts at or after the index. One that starts earlier
        // and covers the index is passed over: with the single run {0, 10}, index 5 finds null.
        const RANGE_LIST_NODE* want = dst->head;
        while (want != nullptr && want->range.index < q.index) want = want->next;
        ASSERT_EQ(found, want);

        // overlap_of_node: the node's range against the first run that
        // shares a unit with it.
        if (src->node_count > 0) {
            const RANGE_LIST_NODE* node = src->head;
            // Filled with 7s so that the {0, 0} expected when nothing is shared has to be written
            // by the call.
            RANGE ov{7, 7};
            ASSERT_EQ(range_list_overlap_of_node(&ov, dst, node), 0);
            RANGE expect{0, 0};
            for (uint32_t i = node->range.index; i < node->range.index + node->range.num; i++) {
                if (b[i]) {
                    uint32_t j = i;
                    while (j < node->range.index + node->range.num && b[j]) j++;
                    // Only the first shared stretch counts: a node {2, 10} against the runs {0, 4}
                    // and {6, 8} gives index 2 and length 2.
                    expect = RANGE{i, j - i};
                    break;
                }
            }
            ASSERT_EQ(ov.index, expect.index);
            ASSERT_EQ(ov.num, expect.num);
        }
    }
}

// ---------------------------------------------------------------- the Part's edge cases

TEST_F(RangeListTest, AddMergesTouchingAndOverlappingRuns) {
    // before and after hold start and end, add holds start and length. In the third case {3, 5}
    // covers units 3 to 7: it swallows {4, 5} and joins {7, 9} into {3, 9}, while {0, 2} stays
    // apart because unit 2 is missing.
    struct Case {
        Runs before;
        RANGE add;
        Runs after;
    } cases[] = {
        {{{0, 5}}, {5, 5}, {{0, 10}}},
        {{{5, 10}}, {0, 5}, {{0, 10}}},
        {{{0, 2}, {4, 5}, {7, 9}, {12, 13}}, {3, 5}, {{0, 2}, {3, 9}, {12, 13}}},
        {{{0, 2}}, {3, 1}, {{0, 2}, {3, 4}}},      // a one-unit gap stays
        {{{0, 2}, {3, 4}}, {2, 1}, {{0, 4}}},      // filling the gap joins
        {{{10, 12}}, {0, 2}, {{0, 2}, {10, 12}}},  // before the head
        {{}, {4, 0}, {}},                          // empty range
        {{{0, 2}, {4, 6}, {8, 10}}, {0, 100}, {{0, 100}}},
    };
    for (const Case& c : cases) {
        RANGE_LIST* l = make(c.before);
        RANGE_LIST_NODE* out = nullptr;
        ASSERT_EQ(range_list_add(l, &c.add, nullptr, &out), 0);
        EXPECT_EQ(runs_of(l), c.after);
        EXPECT_TRUE(well_formed(l));
        if (c.add.num == 0) {
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(RangeListTest, DeleteSplitsTrimsAndReturnsHint) {
    RANGE_LIST* l = make({{0, 10}});
    RANGE r{3, 1};
    RANGE_LIST_NODE* out = nullptr;
    ASSERT_EQ(range_list_delete(l, &r, nullptr, &out), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 3}, {4, 10}}));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->range.index, 4u);  // the surviving right piece

    RANGE_LIST* whole = make({{0, 10}});
    RANGE all{0, 10};
    ASSERT_EQ(range_list_delete(whole, &all, nullptr, &out), 0);
    EXPECT_EQ(whole->node_count, 0u);
    EXPECT_EQ(whole->head, nullptr);
    EXPECT_EQ(whole->tail, nullptr);
    // Nothing is left in the list, so there is no run to hand back as a hint.
    EXPECT_EQ(out, nullptr);

    RANGE_LIST* far = make({{0, 10}});
    RANGE beyond{20, 10};
    ASSERT_EQ(range_list_delete(far, &beyond, nullptr, &out), 0);
    EXPECT_EQ(runs_of(far), (Runs{{0, 10}}));
    // The range lies past the last run, and the hint is then that last run, not null.
    EXPECT_EQ(out, far->tail);

    RANGE_LIST* empty = make();
    ASSERT_EQ(range_list_delete(empty, &r, nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RangeListTest, TrimToMask) {
    RANGE_LIST* l = make({{0, 10}});
    ASSERT_EQ(range_list_trim_to(l, make({{2, 4}, {6, 8}})), 0);
    EXPECT_EQ(runs_of(l), (Runs{{2, 4}, {6, 8}}));

    RANGE_LIST* keep = make({{0, 10}});
    // An empty mask means no restriction rather than nothing allowed, so the list stays whole.
    ASSERT_EQ(range_list_trim_to(keep, make()), 0);
    EXPECT_EQ(runs_of(keep), (Runs{{0, 10}}));

    // {0, 3} shrinks to {1, 2}. {5, 30} meets three mask runs and splits into {5, 7}, {9, 11} and
    // {20, 25}. {40, 41} meets none and goes.
    RANGE_LIST* crossing = make({{0, 3}, {5, 30}, {40, 41}});
    ASSERT_EQ(range_list_trim_to(crossing, make({{1, 2}, {4, 7}, {9, 11}, {20, 25}})), 0);
    EXPECT_EQ(runs_of(crossing), (Runs{{1, 2}, {5, 7}, {9, 11}, {20, 25}}));
    EXPECT_TRUE(well_formed(crossing));
}

TEST_F(RangeListTest, IntersectReportsMissingLists) {
    RANGE_LIST* a = make({{0, 4}});
    EXPECT_EQ(range_list_intersect(nullptr, a, a), -1);
    EXPECT_EQ(range_list_intersect(a, nullptr, a), -1);
    EXPECT_EQ(range_list_intersect(a, a, nullptr), -1);
    // The old run {50, 60} must vanish: the result replaces what out held and is not added to it.
    RANGE_LIST* out = make({{50, 60}});
    ASSERT_EQ(range_list_intersect(a, make({{2, 9}}), out), 0);
    EXPECT_EQ(runs_of(out), (Runs{{2, 4}}));
}

TEST_F(RangeListTest, CoverStateCases) {
    RANGE_LIST* l = make({{0, 10}});
    RANGE inside{2, 2}, to_end{2, 8}, empty{3, 0};
    EXPECT_EQ(range_list_cover_state(l, &inside), 0);
    // This range ends at 10, exactly where the run ends, which gives 1; the one above ends at 4
    // with more of the run to follow.
    EXPECT_EQ(range_list_cover_state(l, &to_end), 1);
    EXPECT_EQ(range_list_cover_state(l, &empty), 0);
    EXPECT_EQ(range_list_cover_state(l, nullptr), 0);
    RANGE_LIST* late = make({{1, 10}});
    RANGE from0{0, 4};
    // Unit 0 is missing, and that alone decides the answer, although units 1 to 3 are present.
    EXPECT_EQ(range_list_cover_state(late, &from0), 2);
}

TEST_F(RangeListTest, EmptyListsAndMissingArguments) {
    RANGE_LIST* e = make();
    RANGE_LIST* a = make({{3, 5}});
    RANGE r{3, 1};
    RANGE_LIST_NODE* node = reinterpret_cast<RANGE_LIST_NODE*>(1);
    EXPECT_EQ(range_list_size(e), 0u);
    EXPECT_EQ(range_list_total(e), 0u);
    EXPECT_EQ(range_list_overlaps(e, &r), 0);
    EXPECT_EQ(range_list_contains(a, nullptr), 0);
    EXPECT_EQ(range_list_overlaps(a, nullptr), 0);
    EXPECT_EQ(range_list_contains_list(e, e), 1);
    EXPECT_EQ(range_list_contains_list(e, a), 0);
    EXPECT_EQ(range_list_contains_list(a, e), 1);
    EXPECT_EQ(range_list_includes(e, e), 1);
    EXPECT_EQ(range_list_includes(e, a), 0);
    EXPECT_EQ(range_list_includes(a, e), 1);
    EXPECT_EQ(range_list_longest(e, &node), 0u);
    EXPECT_EQ(node, nullptr);
    node = reinterpret_cast<RANGE_LIST_NODE*>(1);
    EXPECT_EQ(range_list_random(e, &node), 0u);
    EXPECT_EQ(node, nullptr);
    // A missing range is accepted as nothing to do: the call succeeds, leaves the list alone and
    // still clears the result node.
    EXPECT_EQ(range_list_add(a, nullptr, nullptr, &node), 0);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(range_list_delete(a, nullptr, nullptr, &node), 0);
    EXPECT_EQ(runs_of(a), (Runs{{3, 5}}));
    RANGE ov{1, 1};
    EXPECT_EQ(range_list_overlap_of_node(&ov, a, nullptr), 0);
    EXPECT_EQ(ov.num, 0u);
    EXPECT_EQ(range_list_next(a, nullptr, &node), 0);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(range_list_delete_list(a, a), 0);  // deleting a list from itself empties it
    EXPECT_EQ(a->node_count, 0u);
}

TEST_F(RangeListTest, LongestAndRandomPickRuns) {
    RANGE_LIST* l = make({{0, 3}, {5, 8}, {10, 11}, {20, 23}});
    RANGE_LIST_NODE* node = nullptr;
    EXPECT_EQ(range_list_longest(l, &node), 3u);
    EXPECT_EQ(node, l->head);  // among equal lengths the first wins
    std::vector<int> seen(4, 0);
    // With four runs to choose from, 400 draws make it very unlikely that a fair pick leaves one
    // out.
    for (int i = 0; i < 400; i++) {
        uint32_t num = range_list_random(l, &node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(num, node->range.num);
        int k = 0;
        for (RANGE_LIST_NODE* n = l->head; n != node; n = n->next) k++;
        seen[k]++;
    }
    for (int k = 0; k < 4; k++) EXPECT_GT(seen[k], 0) << k;
}

TEST_F(RangeListTest, SingleRanges) {
    struct Case {
        // Here both ranges are start and length: {0, 5} ends at unit 4 and only touches {5, 5},
        // while {0, 6} shares unit 5 with it.
        RANGE a, b;
        int overlaps;
        RANGE inter;
    } cases[] = {
        {{0, 5}, {5, 5}, 0, {0, 0}},  {{0, 6}, {5, 5}, 1, {5, 1}},  {{5, 5}, {0, 6}, 1, {5, 1}},
        {{2, 2}, {0, 10}, 1, {2, 2}}, {{3, 0}, {0, 10}, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(range_overlaps(&c.a, &c.b), c.overlaps);
        RANGE out{9, 9};
        range_intersect(&out, &c.a, &c.b);
        EXPECT_EQ(out.num, c.inter.num);
        // For ranges that share nothing only the zero length is checked; the index is left open.
        if (c.inter.num > 0) {
            EXPECT_EQ(out.index, c.inter.index);
        }
    }
}

TEST_F(RangeListTest, RunsAtTheTopOfTheUnitSpace) {
    // A run that ends exactly at 2^32 must not wrap to a small end.
    RANGE_LIST* l = make();
    RANGE top{0xFFFFFFF0u, 0x10};
    RANGE low{0, 4};
    ASSERT_EQ(range_list_add(l, &low, nullptr, nullptr), 0);
    ASSERT_EQ(range_list_add(l, &top, nullptr, nullptr), 0);
    EXPECT_EQ(l->node_count, 2u);
    EXPECT_TRUE(well_formed(l));
    // The upper half of the 16 units in top. Deleting it below leaves the 8 units from 0xFFFFFFF0.
    RANGE part{0xFFFFFFF8u, 8};
    EXPECT_EQ(range_list_contains(l, &part), 1);
    RANGE mid{100, 10};
    EXPECT_EQ(range_list_overlaps(l, &mid), 0);
    ASSERT_EQ(range_list_delete(l, &part, nullptr, nullptr), 0);
    EXPECT_EQ(l->tail->range.num, 8u);
}

// ---------------------------------------------------------------- allocation failures

int g_allocs_left = 0;

int32_t failing_malloc(size_t size, void** out) {
    *out = nullptr;
    if (g_allocs_left <= 0) return 1025;
    g_allocs_left--;
    *out = std::malloc(size);
    return *out != nullptr ? 0 : 1025;
}

TEST_F(RangeListTest, OutOfMemoryLeavesListsUnchanged) {
    // The lists are built before the override goes in, since building them allocates too.
    RANGE_LIST* l = make({{0, 10}, {20, 30}});
    RANGE_LIST* mask = make({{1, 2}, {4, 5}, {7, 8}, {21, 22}});
    RANGE_LIST* dst = make({{100, 101}});
    const Runs before = runs_of(l);
    pw_raw_set_malloc_override(failing_malloc);
    g_allocs_left = 0;
    // Removing units 3 and 4 splits {0, 10} into {0, 3} and {5, 10}, one run more than before;
    // that is how a delete can run out of memory.
    RANGE split{3, 2};
    RANGE fresh{50, 1};
    EXPECT_EQ(range_list_delete(l, &split, nullptr, nullptr), 1025);
    EXPECT_EQ(range_list_add(l, &fresh, nullptr, nullptr), 1025);
    EXPECT_EQ(range_list_copy(mask, dst), 1025);
    EXPECT_EQ(range_list_intersect(l, mask, dst), 1025);
    g_allocs_left = 1;  // trimming to this mask needs two new runs
    // One allocation is granted and the second refused, so this failure can come halfway through
    // the work; the list must still read as before.
    EXPECT_EQ(range_list_trim_to(l, mask), 1025);
    // Put back before the checks, because the trim that has to succeed at the end needs memory.
    pw_raw_set_malloc_override(nullptr);
    EXPECT_EQ(runs_of(l), before);
    // The failed copy and intersect must leave the target's old run in place, neither emptied nor
    // half filled.
    EXPECT_EQ(runs_of(dst), (Runs{{100, 101}}));
    EXPECT_TRUE(well_formed(l));
    ASSERT_EQ(range_list_trim_to(l, mask), 0);
    EXPECT_EQ(runs_of(l), (Runs{{1, 2}, {4, 5}, {7, 8}, {21, 22}}));
}

TEST_F(RangeListTest, HeadersFromTheListPool) {
    // This header does not come from make, so TearDown knows nothing of it: the test has to
    // initialise it, clear its runs and free it in that order.
    RANGE_LIST* l = nullptr;
    ASSERT_EQ(range_list_alloc(&l), 0);
    ASSERT_NE(l, nullptr);
    range_list_init(l);
    RANGE r{1, 2};
    ASSERT_EQ(range_list_add(l, &r, nullptr, nullptr), 0);
    RANGE_LIST_NODE* n = nullptr;
    range_list_head(l, &n);
    EXPECT_EQ(n, l->head);
    range_list_tail(l, &n);
    EXPECT_EQ(n, l->tail);
    EXPECT_EQ(range_list_dump(l), 0);
    EXPECT_EQ(range_list_trace(l), 0);
    range_list_clear(l);
    EXPECT_EQ(range_list_free(l), 0);
}

// ---------------------------------------------------------------- conversions

TEST_F(RangeListTest, ByteConversionsWithDefaultUnit) {
    // The numbers below rest on this unit size: 40000 bytes take three units, the last holding
    // 40000 - 32768 = 7232 bytes.
    ASSERT_EQ(range_unit_size(), 16384u);
    RANGE r{9, 9};
    // Bytes 16000 to 16999 cross the unit border at 16384, so units 0 and 1 are both touched.
    range_from_bytes_cover(&r, 16000, 1000, 40000);
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(r.num, 2u);
    // The first whole unit starts at 16384. The stretch runs to the end of the file, so the short
    // last unit counts as whole, giving units 1 and 2.
    range_from_bytes_inner(&r, 16000, 24000, 40000);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.num, 2u);
    RANGE last{2, 1};
    EXPECT_EQ(range_byte_length(&last, 40000), 7232u);
    EXPECT_EQ(range_byte_length(&last, 0), 16384u);
    RANGE past{5, 1};
    EXPECT_EQ(range_byte_length(&past, 40000), 0u);  // starts after the file end

    // With a file size of 0 there is nothing to cover, although range_byte_length above gave a
    // full unit for the same size.
    range_from_bytes_cover(&r, 0, 100, 0);
    EXPECT_EQ(r.num, 0u);
    range_from_bytes_cover(&r, 16384, 0, 40000);
    EXPECT_EQ(r.num, 0u);
    range_from_bytes_cover(&r, 0, 0, 40000);
    EXPECT_EQ(r.num, 0u);
    // A zero length gives one unit here but none at 0 or 16384: the start rounds down to unit 1
    // and the end, 16390, rounds up to unit 2.
    range_from_bytes_cover(&r, 16390, 0, 40000);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.num, 1u);
    range_from_bytes_cover(&r, 40000, 10, 40000);
    EXPECT_EQ(r.num, 0u);
    range_from_bytes_inner(&r, 100, 200, 40000);  // inside one unit: no whole unit
    EXPECT_EQ(r.num, 0u);

    EXPECT_EQ(range_units_for_bytes(0), 0u);
    EXPECT_EQ(range_units_for_bytes(16385), 2u);
    // Rounding up by adding 16383 before the division would overflow 64 bits, so the largest value
    // checks that the remainder is handled apart.
    EXPECT_EQ(range_units_for_bytes(UINT64_MAX), UINT64_MAX / 16384 + 1);
    EXPECT_EQ(range_unit_to_pos(3), 3u * 16384u);
}

TEST(RangeModule, ReadsItsSettingsOnce) {
    ASSERT_EQ(settings_init(), 0);
    // Set before range_module_init, which is where the unit size is picked up.
    ASSERT_EQ(settings_set_int("range.data_unit_size", 1000), 0);
    ASSERT_EQ(range_module_init(), 0);
    EXPECT_EQ(range_unit_size(), 1000u);
    RANGE r{0, 0};
    // Bytes 999 and 1000 lie on either side of the first border, hence two units.
    range_from_bytes_cover(&r, 999, 2, 5000);
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(r.num, 2u);
    RANGE last{4, 1};
    // Unit 4 starts at byte 4000, which leaves 500 bytes up to the end of the file.
    EXPECT_EQ(range_byte_length(&last, 4500), 500u);
    // the defaults of the other two were recorded in the store
    int32_t nodes = 0, lists = 0;
    ASSERT_EQ(settings_get_int("range.min_range_node_num", &nodes), 0);
    ASSERT_EQ(settings_get_int("range.min_range_list_num", &lists), 0);
    EXPECT_EQ(nodes, 1024);
    EXPECT_EQ(lists, 128);
    EXPECT_EQ(range_module_init(), 0);  // a second init keeps the pools
    // One uninit is enough after two inits: the next init reads the settings afresh and the unit
    // size changes.
    range_module_uninit();

    // a unit of 0 would divide by zero: the default stands instead
    ASSERT_EQ(settings_set_int("range.data_unit_size", 0), 0);
    ASSERT_EQ(range_module_init(), 0);
    EXPECT_EQ(range_unit_size(), 16384u);
    EXPECT_EQ(range_units_for_bytes(16385), 2u);
    range_module_uninit();
    settings_uninit();
}

// A plain TEST, because the fixture would bring up the very settings store that has to be absent
// here.
TEST(RangeModule, InitFailsWithoutTheSettingsStore) {
    EXPECT_NE(range_module_init(), 0);
    RANGE_LIST* l = nullptr;
    EXPECT_EQ(range_list_alloc(&l), 1025);  // no pools
    range_module_uninit();
}

}  // namespace
