#include "engine/kernel/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/cm_test_util.h"
#include "engine/kernel/correct_manager.h"

namespace {

using namespace cmtest;
using namespace std::chrono_literals;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

Runs runs(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

Runs given(DATA_PIPE* p) {
    Runs v;
    for (const RANGE& r : cmfake::fake(p)->given) v.emplace_back(r.index, r.num);
    return v;
}

void set_list(RANGE_LIST* list, const Runs& v) {
    range_list_clear(list);
    for (const auto& [index, num] : v) {
        const RANGE r{index, num};
        range_list_add(list, &r, nullptr, nullptr);
    }
}

// The data side as the dispatcher reads it, set by the test.
struct FakeData {
    uint64_t size = 0;
    uint32_t origin_only = 0;
    RESOURCE* origin = nullptr;
    RANGE_LIST need{};
    RANGE_LIST prio{};
    int32_t prio_moved = 0;
    uint32_t vod = 0;
    CORRECT_MANAGER errors{};
};

FakeData* data(void* user) { return static_cast<FakeData*>(user); }

const DISPATCHER_DATA_OPS kOps{
    [](void* u) { return data(u)->size; },
    [](void* u) { return data(u)->origin_only; },
    [](void* u, RESOURCE* r) { return int32_t{data(u)->origin != nullptr && r == data(u)->origin ? 1 : 0}; },
    [](void* u, RANGE_LIST* out) {
        if (data(u)->need.head == nullptr) return int32_t{0};
        range_list_copy(&data(u)->need, out);
        return int32_t{0};
    },
    [](void* u, RANGE_LIST* out) {
        range_list_copy(&data(u)->prio, out);
        const int32_t moved = data(u)->prio_moved;
        data(u)->prio_moved = 0;
        return moved;
    },
    [](void* u, CORRECT_MANAGER** out) {
        *out = list_size(&data(u)->errors.error_blocks) > 0 ? &data(u)->errors : nullptr;
        return int32_t{0};
    },
    [](void* u) { return data(u)->vod; },
    nullptr,
};

class Dispatcher : public CmEngineTest {
  protected:
    // The sharing rules are shown unit by unit: dispatch blocks of one unit
    // (the default blocks of a whole receive are tested on their own below).
    void preset() override { settings_set_int("dispatcher.min_dispatch_block_num", 1); }
    void before_start() override {
        CmEngineTest::before_start();
        ASSERT_EQ(0, correct_manager_load_settings());
        ASSERT_EQ(0, correct_manager_pool_create());
    }
    void after_stop() override {
        correct_manager_pool_destroy();
        CmEngineTest::after_stop();
    }
    void SetUp() override {
        CmEngineTest::SetUp();
        on_engine([&] {
            range_list_init(&fd_.need);
            range_list_init(&fd_.prio);
            correct_manager_init(&fd_.errors);
            ASSERT_EQ(0, connect_manager_init_p2sp(&cm_, &fd_, nullptr));
            DISPATCHER_DATA_OPS ops = kOps;
            ops.user_data = &fd_;
            ASSERT_EQ(0, dispatcher_init(&d_, &ops, &cm_));
        });
    }
    void TearDown() override {
        on_engine([&] {
            dispatcher_uninit(&d_);
            connect_manager_uninit(&cm_);
            correct_manager_uninit(&fd_.errors);
            range_list_clear(&fd_.need);
            range_list_clear(&fd_.prio);
        });
        CmEngineTest::TearDown();
    }
    // n server sources with a downloading pipe each (speeds as given), in
    // the order they were opened.
    std::vector<DATA_PIPE*> servers(const std::vector<uint32_t>& speeds) {
        std::vector<RESOURCE*> res;
        for (size_t i = 0; i < speeds.size(); ++i) {
            add_server(&cm_, "http://s" + std::to_string(next_++) + ".example.com/f");
            res.push_back(items(&cm_.server_idle).back());
        }
        connect_manager_dispatch(&cm_);
        std::vector<DATA_PIPE*> out;
        for (size_t i = 0; i < res.size(); ++i) {
            for (DATA_PIPE* p : w_.pipes_of(res[i])) {
                p->state = PIPE_STATE_DOWNLOADING;
                p->speed = cmfake::fake(p)->speed_value = speeds[i];
                out.push_back(p);
            }
        }
        return out;
    }
    DATA_PIPE* peer(const Runs& have, uint32_t speed = 50000) {
        add_peer(&cm_, static_cast<uint32_t>(next_++));
        RESOURCE* r = items(&cm_.peer_idle).back();
        connect_manager_dispatch(&cm_);
        DATA_PIPE* p = w_.pipes_of(r).at(0);
        p->state = PIPE_STATE_DOWNLOADING;
        p->speed = cmfake::fake(p)->speed_value = speed;
        set_list(&p->have_ranges, have);
        return p;
    }
    // A dispatcher pass without the connect manager's own pass.
    void dispatch_only() {
        if (fd_.size == 0) {
            dispatcher_dispatch_unknown_size(&d_);
        } else if (fd_.origin_only != 0) {
            dispatcher_dispatch_origin(&d_);
        } else if (fd_.vod != 0) {
            dispatcher_dispatch_vod(&d_);
        } else {
            dispatcher_dispatch_normal(&d_);
        }
    }
    void file(uint32_t units) {
        fd_.size = uint64_t(units) * 16384;
        set_list(&fd_.prio, {{0, units}});
    }

    FakeData fd_;
    CONNECT_MANAGER cm_{};
    DISPATCHER d_{};
    int next_ = 0;
};

TEST_F(Dispatcher, WithTheSizeUnknownOneServerPipeTakesTheWholeFile) {
    on_engine([&] {
        std::vector<DATA_PIPE*> s = servers({100, 100, 100});
        DATA_PIPE* p = peer({});
        for (DATA_PIPE* x : s) x->state = PIPE_STATE_CONNECTING;  // none connected yet
        s[0]->state = PIPE_STATE_FAILED;                          // (the connect manager's pass would reap it)
        dispatch_only();
        EXPECT_EQ(Runs{}, given(s[0]));  // failed: skipped
        EXPECT_EQ((Runs{{0, 0xFFFFFFFFu}}), given(s[1]));
        EXPECT_EQ(Runs{}, given(s[2]));
        EXPECT_EQ(Runs{}, given(p));
        // Once a pipe holds the range, nothing more happens.
        dispatch_only();
        dispatch_only();
        EXPECT_EQ(1u, cmfake::fake(s[1])->given.size());
        EXPECT_EQ(Runs{}, given(s[2]));
        EXPECT_EQ(DISPATCHER_NO_POS, d_.first_pos);
    });
}

TEST_F(Dispatcher, TheWantedRangesAreSharedOutAmongThePipes) {
    on_engine([&] {
        file(90);
        std::vector<DATA_PIPE*> s = servers({300000, 200000, 100000});
        dispatch_only();
        EXPECT_EQ((Runs{{0, 30}}), given(s[0]));
        EXPECT_EQ((Runs{{30, 30}}), given(s[1]));
        EXPECT_EQ((Runs{{60, 30}}), given(s[2]));
        EXPECT_EQ((Runs{{0, 90}}), runs(&d_.assigned));
        EXPECT_EQ(0, d_.first_pos);
        for (DATA_PIPE* p : s) EXPECT_NE(PIPE_DISPATCH_TIME_NEVER, p->dispatch_time);
        // A pipe with speed 0 goes last in its class.
        for (DATA_PIPE* p : s) cmfake::fake(p)->given.clear();
        s[0]->speed = 0;
        set_list(&fd_.prio, {{0, 30}});
        dispatch_only();
        EXPECT_EQ((Runs{{0, 10}}), given(s[1]));
        EXPECT_EQ((Runs{{10, 10}}), given(s[2]));
        EXPECT_EQ((Runs{{20, 10}}), given(s[0]));
    });
}

TEST_F(Dispatcher, AWorkingPipeContinuesWhereItIs) {
    on_engine([&] {
        file(100);
        set_list(&fd_.prio, {{10, 90}});  // [0, 10) received
        std::vector<DATA_PIPE*> s = servers({100000, 100000});
        s[0]->cur_range = RANGE{10, 1};
        const RANGE mine{10, 40};
        data_pipe_add_assigned_range(s[0], &mine);
        dispatch_only();
        // chunk = 90 / 2 = 45: the busy pipe goes on from 11, the other takes the rest.
        EXPECT_EQ((Runs{{11, 45}}), given(s[0]));
        EXPECT_EQ((Runs{{56, 44}}), given(s[1]));
        EXPECT_EQ(10, d_.first_pos);  // held by the busy pipe
        // A pipe whose range is no longer wanted loses it and restarts.
        for (DATA_PIPE* p : s) cmfake::fake(p)->given.clear();
        set_list(&fd_.prio, {{60, 40}});
        s[0]->cur_range = RANGE{20, 1};
        s[1]->cur_range = RANGE{60, 1};
        dispatch_only();
        // chunk = 40 / 2 = 20: the busy pipe goes on, the other one restarts on the rest.
        EXPECT_EQ((Runs{{61, 20}}), given(s[1]));
        EXPECT_EQ((Runs{{81, 19}}), given(s[0]));
        EXPECT_EQ(1u, cmfake::fake(s[0])->restarts.back());
        EXPECT_EQ(0u, cmfake::fake(s[1])->restarts.back());
        EXPECT_EQ(0u, s[0]->restart_range);
    });
}

TEST_F(Dispatcher, NearTheEndTwoPipesFetchTheSameLastRange) {
    on_engine([&] {
        file(100);
        set_list(&fd_.prio, {{99, 1}});
        std::vector<DATA_PIPE*> s = servers({100000, 90000});
        dispatch_only();
        EXPECT_EQ((Runs{{99, 1}}), given(s[0]));
        EXPECT_EQ((Runs{{99, 1}}), given(s[1]));
        EXPECT_EQ((Runs{{99, 1}}), runs(&d_.multi_assigned));
        // All that is left is being fetched by a busy pipe: an idle one
        // fetches its far part too, cut by their speeds (90000 and 80000).
        for (DATA_PIPE* p : s) cmfake::fake(p)->given.clear();
        set_list(&fd_.prio, {{50, 10}});
        s[0]->state = PIPE_STATE_CONNECTED;  // takes no part
        s[1]->cur_range = RANGE{50, 10};
        const RANGE rest{50, 10};
        data_pipe_add_assigned_range(s[1], &rest);
        DATA_PIPE* third = servers({80000}).at(0);
        dispatch_only();
        EXPECT_EQ(Runs{}, given(s[1]));
        EXPECT_EQ((Runs{{56, 4}}), given(third));
        EXPECT_EQ((Runs{{56, 4}}), runs(&d_.multi_assigned));
    });
}

TEST_F(Dispatcher, APipeIsNeverGivenWhatItsSourceLacks) {
    on_engine([&] {
        file(100);
        DATA_PIPE* partial = peer({{10, 20}});
        DATA_PIPE* other = peer({{40, 10}, {70, 30}});
        dispatch_only();
        // Partial pipes take the second half of the longest run they have.
        EXPECT_EQ((Runs{{20, 10}}), given(partial));
        EXPECT_EQ((Runs{{85, 15}}), given(other));
        RANGE outside{0, 5};
        cmfake::fake(partial)->given.clear();
        EXPECT_EQ(0, dispatcher_give(&d_, partial, &outside));
        EXPECT_TRUE(given(partial).empty());
        EXPECT_EQ(1, dispatcher_give(&d_, nullptr, &outside));
        RANGE none{3, 0};
        EXPECT_EQ(1, dispatcher_give(&d_, partial, &none));
        // A refusing pipe keeps its restart flag for the next range.
        partial->restart_range = 1;
        cmfake::fake(partial)->refuse = 9228;
        RANGE inside{12, 2};
        EXPECT_EQ(0, dispatcher_give(&d_, partial, &inside));
        EXPECT_EQ(1u, partial->restart_range);
        cmfake::fake(partial)->refuse = 0;
        EXPECT_EQ(1, dispatcher_give(&d_, partial, &inside));
        EXPECT_EQ(0u, partial->restart_range);
        EXPECT_EQ(1u, cmfake::fake(partial)->restarts.back());
    });
}

TEST_F(Dispatcher, APeerPipeWhoseRangeIsNoLongerWantedCancelsItsRequests) {
    on_engine([&] {
        file(100);
        set_list(&fd_.prio, {{50, 50}});
        DATA_PIPE* p = peer({});
        p->cur_range = RANGE{10, 2};
        dispatch_only();
        ASSERT_GE(cmfake::fake(p)->given.size(), 2u);
        EXPECT_EQ(0u, cmfake::fake(p)->given[0].num);  // the empty range first
        EXPECT_EQ(1u, cmfake::fake(p)->restarts[0]);
        EXPECT_EQ(50u, cmfake::fake(p)->given[1].index);
    });
}

TEST_F(Dispatcher, BadBlocksGoToSourcesTheyAreNotBlamedOn) {
    on_engine([&] {
        file(64);
        std::vector<DATA_PIPE*> s = servers({100000, 100000});
        // Block [16, 32) failed twice with only the first server as its source.
        LIST blamed;
        list_init(&blamed);
        list_push(&blamed, s[0]->resource);
        const RANGE block{16, 16};
        correct_manager_add_error_block(&fd_.errors, &block, &blamed);
        list_clear(&blamed);
        dispatch_only();
        // The other server takes the block; the blamed one gets none of it.
        ASSERT_FALSE(given(s[1]).empty());
        EXPECT_EQ((std::pair<uint32_t, uint32_t>{16, 16}), given(s[1]).front());
        EXPECT_EQ((Runs{{0, 16}}), given(s[0]));
        // The mark holds while the pipe fetches inside the block.
        for (DATA_PIPE* p : s) cmfake::fake(p)->given.clear();
        s[1]->cur_range = RANGE{20, 1};
        s[0]->cur_range = RANGE{0, 0};
        dispatch_only();
        for (const auto& r : given(s[0])) EXPECT_FALSE(r.first < 32 && r.first + r.second > 16);
    });
}

TEST_F(Dispatcher, ABadBlockTrustedToTheOriginOnlyGoesToTheOrigin) {
    on_engine([&] {
        file(64);
        std::vector<DATA_PIPE*> s = servers({100000, 100000});
        fd_.origin = s[1]->resource;
        fd_.errors.origin = s[1]->resource;
        LIST blamed;
        list_init(&blamed);
        list_push(&blamed, s[1]->resource);  // the origin alone: only it is trusted
        const RANGE block{0, 16};
        EXPECT_EQ(CM_ORIGIN_ONLY, correct_manager_add_error_block(&fd_.errors, &block, &blamed));
        list_clear(&blamed);
        dispatch_only();
        ASSERT_FALSE(given(s[1]).empty());
        EXPECT_EQ((std::pair<uint32_t, uint32_t>{0, 16}), given(s[1]).front());
        for (const auto& r : given(s[0])) EXPECT_GE(r.first, 16u);
    });
}

TEST_F(Dispatcher, ABadBlockNobodyMayFetchIsGivenUp) {
    on_engine([&] {
        file(32);
        std::vector<DATA_PIPE*> s = servers({100000});
        LIST blamed;
        list_init(&blamed);
        list_push(&blamed, s[0]->resource);
        const RANGE block{0, 16};
        correct_manager_add_error_block(&fd_.errors, &block, &blamed);
        list_clear(&blamed);
        dispatch_only();
        auto* rec = static_cast<CM_ERROR_BLOCK*>(fd_.errors.error_blocks.sentinel.next->data);
        EXPECT_GT(rec->failures, correct_manager_get_max_correct_times());
    });
}

TEST_F(Dispatcher, InPlayModeAPipeTakesWhatItFetchesInTenSeconds) {
    on_engine([&] {
        file(1000);
        fd_.vod = 1;
        std::vector<DATA_PIPE*> s = servers({102400});
        dispatch_only();
        EXPECT_EQ((Runs{{0, 62}}), given(s[0]));  // 102400 x 10 / 16384
        EXPECT_EQ(1u, d_.total);
        // Busy with two units still to come: 60 more.
        cmfake::fake(s[0])->given.clear();
        s[0]->cur_range = RANGE{0, 2};
        s[0]->dispatch_time = w_.now;
        dispatch_only();
        EXPECT_EQ((Runs{{2, 60}}), given(s[0]));
        // A pipe silent for more than "dispatcher.max_wait_time" loses its range.
        cmfake::fake(s[0])->given.clear();
        s[0]->dispatch_time = w_.now - 16000;
        dispatch_only();
        EXPECT_EQ((Runs{{0, 60}}), given(s[0]));
    });
}

TEST_F(Dispatcher, InPlayModeSlowPipesTakeTheFarEndAndTheFirstUnitIsDoubled) {
    on_engine([&] {
        file(1000);
        fd_.vod = 1;
        set_list(&fd_.prio, {{100, 128}});
        std::vector<DATA_PIPE*> s = servers({200000, 1000});
        DATA_PIPE* fast = s[0];
        DATA_PIPE* slow = s[1];
        dispatcher_pipe_changed(&d_, slow);
        // 1000 B/s: 1 unit, from the end; not the first needed unit.
        EXPECT_EQ((Runs{{227, 1}}), given(slow));
        dispatcher_pipe_changed(&d_, fast);
        // The first needed unit was not handed out: the fast pipe takes it.
        EXPECT_EQ((Runs{{100, 122}}), given(fast));
        EXPECT_EQ(100, d_.first_pos);
        // Still missing after interval x first wait time (6 s): handed out again.
        cmfake::fake(fast)->given.clear();
        DATA_PIPE* third = servers({300000}).at(0);
        dispatcher_pipe_changed(&d_, third);
        EXPECT_NE(100u, cmfake::fake(third)->given.at(0).index);
        w_.now += 6001;
        cmfake::fake(third)->given.clear();
        dispatcher_pipe_changed(&d_, third);
        EXPECT_EQ(100u, cmfake::fake(third)->given.at(0).index);
        // The play window moved: a pass is asked for at once.
        fd_.prio_moved = 1;
        dispatcher_pipe_changed(&d_, third);
        EXPECT_NE(0u, d_.soon_timer);
    });
}

TEST_F(Dispatcher, APipeAskingForWorkTakesHalfOfTheLongestFreeRun) {
    on_engine([&] {
        file(100);
        std::vector<DATA_PIPE*> s = servers({100000});
        dispatch_only();
        EXPECT_EQ((Runs{{0, 100}}), given(s[0]));
        // Everything is handed out: a pipe asking doubles the far half of the run.
        std::vector<DATA_PIPE*> more = servers({100000, 100000});
        dispatcher_pipe_changed(&d_, more[0]);
        EXPECT_EQ((Runs{{50, 50}}), given(more[0]));
        EXPECT_EQ((Runs{{50, 50}}), runs(&d_.multi_assigned));
        // With free units left, the second half of the longest free run.
        set_list(&d_.assigned, {{0, 20}, {60, 10}});
        range_list_clear(&d_.multi_assigned);
        dispatcher_pipe_changed(&d_, more[1]);
        EXPECT_EQ((Runs{{40, 20}}), given(more[1]));  // free [20, 60) and [70, 100)
        // A per-range pipe still at work gets nothing.
        more[1]->cur_range = RANGE{40, 1};
        cmfake::fake(more[1])->given.clear();
        dispatcher_pipe_changed(&d_, more[1]);
        EXPECT_TRUE(given(more[1]).empty());
    });
}

TEST_F(Dispatcher, OriginOnlyUsesTheOriginsPipesAndWaitsForNeededRanges) {
    on_engine([&] {
        file(60);
        std::vector<DATA_PIPE*> s = servers({100000, 100000, 100000});
        fd_.origin_only = 1;
        fd_.origin = s[2]->resource;
        dispatch_only();
        EXPECT_EQ(Runs{}, given(s[0]));
        EXPECT_EQ(Runs{}, given(s[1]));
        EXPECT_EQ((Runs{{0, 60}}), given(s[2]));
        cmfake::fake(s[2])->given.clear();
        set_list(&fd_.need, {{5, 5}});
        dispatch_only();
        EXPECT_EQ(Runs{}, given(s[2]));  // need ranges pending: nothing new
    });
}

class DispatcherTimers : public Dispatcher {
  protected:
    void preset() override {
        Dispatcher::preset();
        settings_set_int("dispatcher.dispatcher_time_interval_s", 1);
    }
};

class DispatcherBlocks : public Dispatcher {
  protected:
    void preset() override {}  // the default dispatch block: 16 units, one receive
};

// No range below one receive is cut off a free run.
TEST_F(DispatcherBlocks, NoPieceIsSmallerThanOneReceive) {
    on_engine([&] {
        file(100);
        std::vector<DATA_PIPE*> s = servers({100000});
        dispatch_only();
        EXPECT_EQ((Runs{{0, 100}}), given(s[0]));
        std::vector<DATA_PIPE*> more = servers({100000, 100000, 100000, 100000});
        dispatcher_pipe_changed(&d_, more[0]);
        EXPECT_EQ((Runs{{50, 50}}), given(more[0]));
        range_list_clear(&d_.multi_assigned);
        const struct {
            std::vector<std::pair<uint32_t, uint32_t>> assigned;
            Runs want;
        } cases[] = {
            {{{0, 20}, {60, 10}}, {{40, 20}}},  // free [20, 60), [70, 100): half of 40
            {{{0, 80}}, {{84, 16}}},            // 20 free: not 10, one receive
            {{{0, 90}}, {{90, 10}}},            // 10 free: all of it
        };
        for (size_t i = 0; i < std::size(cases); ++i) {
            set_list(&d_.assigned, cases[i].assigned);
            dispatcher_pipe_changed(&d_, more[1 + i]);
            EXPECT_EQ(cases[i].want, given(more[1 + i])) << i;
        }
    });
}

// Once everything has an owner, a pipe asking for work (or an idle pipe in a
// pass) doubles the far part of the longest run not yet doubled (half of it
// at equal speeds), never less than one receive: it streams through one
// range while the owner works toward it, instead of stepping back one block
// (one request) at a time.
TEST_F(DispatcherBlocks, TheEndGameDoublesFarPartsNeverBelowOneReceive) {
    on_engine([&] {
        file(200);
        set_list(&fd_.prio, {{0, 100}});
        DATA_PIPE* owner = servers({100000}).at(0);
        dispatch_only();
        EXPECT_EQ((Runs{{0, 100}}), given(owner));
        owner->cur_range = RANGE{0, 16};
        // Pipes asking one after another: halves, then one receive, then the rest.
        std::vector<DATA_PIPE*> askers = servers({100000, 100000, 100000, 100000, 100000});
        const Runs want[] = {{{50, 50}}, {{25, 25}}, {{9, 16}}, {{0, 9}}, {}};
        for (size_t i = 0; i < askers.size(); ++i) {
            dispatcher_pipe_changed(&d_, askers[i]);
            EXPECT_EQ(want[i], given(askers[i])) << i;
        }
        // What the asking pipe still fetches itself is left out.
        set_list(&fd_.prio, {{0, 40}, {90, 10}});
        set_list(&d_.assigned, {{0, 40}, {90, 10}});
        range_list_clear(&d_.multi_assigned);
        DATA_PIPE* streaming = askers.back();  // the one that got nothing
        streaming->flag_b = 0;
        streaming->cur_range = RANGE{90, 10};
        const RANGE own{90, 10};
        data_pipe_add_assigned_range(streaming, &own);
        dispatcher_pipe_changed(&d_, streaming);
        EXPECT_EQ((Runs{{20, 20}}), given(streaming));
        // The cut follows the speeds: a slow owner leaves nearly all of its run
        // to a fast taker, a fast owner leaves a slow taker one receive; an
        // owner of unknown speed, half.
        const struct {
            uint32_t owner_speed, taker_speed;
            Runs want;
        } cuts[] = {{10000, 90000, {{10, 90}}}, {90000, 10000, {{84, 16}}}, {0, 90000, {{50, 50}}}};
        DATA_PIPE* taker = askers[0];
        for (size_t i = 0; i < std::size(cuts); ++i) {
            set_list(&fd_.prio, {{0, 100}});
            set_list(&d_.assigned, {{0, 100}});
            range_list_clear(&d_.multi_assigned);
            owner->speed = cuts[i].owner_speed;
            taker->speed = cuts[i].taker_speed;
            data_pipe_clear_assigned_ranges(taker);
            cmfake::fake(taker)->given.clear();
            dispatcher_pipe_changed(&d_, taker);
            EXPECT_EQ(cuts[i].want, given(taker)) << i;
        }
    });
}

TEST_F(DispatcherBlocks, IdlePipesOfAPassDoubleTheLongestRunsByParts) {
    on_engine([&] {
        file(200);
        set_list(&fd_.prio, {{0, 40}, {100, 64}});
        std::vector<DATA_PIPE*> busy = servers({100000, 100000});
        busy[0]->cur_range = RANGE{0, 40};
        busy[1]->cur_range = RANGE{100, 64};
        std::vector<DATA_PIPE*> idle = servers({100000, 100000, 100000, 100000});
        dispatch_only();
        EXPECT_EQ(Runs{}, given(busy[0]));
        EXPECT_EQ(Runs{}, given(busy[1]));
        EXPECT_EQ((Runs{{132, 32}}), given(idle[0]));
        EXPECT_EQ((Runs{{20, 20}}), given(idle[1]));
        EXPECT_EQ((Runs{{116, 16}}), given(idle[2]));
        EXPECT_EQ((Runs{{4, 16}}), given(idle[3]));
        EXPECT_EQ((Runs{{4, 36}, {116, 48}}), runs(&d_.multi_assigned));
    });
}

TEST_F(DispatcherTimers, PassesRunOnTheTimerAndSoonOnDemand) {
    uint32_t passes = 0;
    on_engine([&] {
        connect_manager_test_set_clock(nullptr);
        dispatcher_test_set_clock(nullptr);
        file(10);
        EXPECT_EQ(0, dispatcher_start(&d_));
        EXPECT_EQ(ERR_ALREADY_STARTED, dispatcher_start(&d_));
        passes = cm_.pass;
    });
    EXPECT_EQ(1u, passes);  // one at once
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && passes < 3) {
        std::this_thread::sleep_for(50ms);
        on_engine([&] { passes = cm_.pass; });
    }
    EXPECT_GE(passes, 3u);
    on_engine([&] {
        dispatcher_vod_changed(&d_);
        const uint32_t pending = d_.soon_timer;
        EXPECT_NE(0u, pending);
        dispatcher_vod_changed(&d_);  // one is pending: no second
        EXPECT_EQ(pending, d_.soon_timer);
        passes = cm_.pass;
    });
    uint32_t after = passes;
    for (int i = 0; i < 100 && after == passes; ++i) {
        std::this_thread::sleep_for(5ms);
        on_engine([&] { after = cm_.pass; });
    }
    EXPECT_GE(after, passes + 1);
    on_engine([&] {
        EXPECT_EQ(0u, d_.soon_timer);
        EXPECT_EQ(0, dispatcher_stop(&d_));
        passes = cm_.pass;
    });
    std::this_thread::sleep_for(1300ms);
    on_engine([&] { EXPECT_EQ(passes, cm_.pass); });
}

}  // namespace
