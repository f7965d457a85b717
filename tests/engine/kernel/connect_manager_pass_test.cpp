/*
 * Runs the connect manager pass by pass on a virtual clock and checks what becomes of its sources
 * and pipes: retries, parking, discarding, slow pipes, idleness and budgets. A test adds sources,
 * runs a pass to open pipes, sets the state, speed or error of the fake pipes, then runs another
 * pass and looks at how the manager reacted. Time moves only through pass, so a wait can be
 * checked just before and just at its end. The bodies run inside on_engine, and the managers they
 * make live until teardown, sharing one World and its record of opens and closes.
 */
#include "engine/kernel/connect_manager_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/kernel/cm_test_util.h"

namespace {

using namespace cmtest;

// How many tries these codes lead to in the tests below: kServerBusy gives a server or a peer ten,
// kTimedOut gives them four, and an origin gets eleven with either. kPeerBusy leaves a peer
// without a limit.
constexpr uint32_t kServerBusy = 9262;
constexpr uint32_t kPeerBusy = 11271;
constexpr uint32_t kTimedOut = 2249;

// Owns the managers a test makes, so that a test may use several side by side and need not clean
// up, even when an ASSERT leaves its body early.
class ConnectManagerPass : public CmEngineTest {
  protected:
    void TearDown() override {
        on_engine([&] {
            // The managers go before the base teardown, since closing their pipes and destroying
            // their sources needs the doubles and the World that after_stop takes away.
            for (CONNECT_MANAGER* cm : managers_) connect_manager_uninit(cm);
            // Both sets empty means that each fake pipe was closed and each fake source destroyed.
            // HTTP sources are real ones and are not in the resources set, so this check does not
            // cover them.
            EXPECT_TRUE(w_.live.empty());
            EXPECT_TRUE(w_.resources.empty());
        });
        CmEngineTest::TearDown();
    }
    // Earlier managers stay alive with their pipes when another one is made. A null filter lets
    // discarded sources be destroyed; a filter answering 0 keeps them.
    CONNECT_MANAGER* make(CONNECT_MANAGER_FILTER filter = nullptr) {
        auto* cm = &storage_.emplace_back();
        EXPECT_EQ(0, connect_manager_init_p2sp(cm, &owner_, filter));
        managers_.push_back(cm);
        return cm;
    }
    // Where a source is: the name of its list in the manager, or "gone".
    std::string where(CONNECT_MANAGER* cm, RESOURCE* res) {
        // Server and peer lists share their names, so callers need not say which kind res is. The
        // cdn_res list is not searched: a source held only there reads as "gone".
        const std::pair<const char*, LIST*> lists[] = {
            {"idle", &cm->server_idle},        {"using", &cm->server_using},         {"parked", &cm->server_parked},
            {"retry", &cm->server_retry},      {"discarded", &cm->server_discarded}, {"idle", &cm->peer_idle},
            {"using", &cm->peer_using},        {"parked", &cm->peer_parked},         {"retry", &cm->peer_retry},
            {"discarded", &cm->peer_discarded}};
        for (const auto& [name, list] : lists)
            if (cm_list_find(list, res) != nullptr) return name;
        return "gone";
    }
    // Adds one server and returns its source. The URL must be new to the manager, because the
    // plain branch takes the last idle server as the one just added. An origin comes back through
    // the out argument instead and stays null if the add gives none.
    RESOURCE* only_server(CONNECT_MANAGER* cm, const std::string& url, bool origin = false) {
        if (origin) {
            RESOURCE* res = nullptr;
            connect_manager_add_origin_res(cm, -1, url.c_str(), url.size(), nullptr, 0, &res);
            return res;
        }
        add_server(cm, url);
        return items(&cm->server_idle).back();
    }
    int owner_ = 0;
    // A deque, because emplace_back leaves its existing elements where they are; the pointers
    // handed out by make would dangle if a vector grew.
    std::deque<CONNECT_MANAGER> storage_;
    std::vector<CONNECT_MANAGER*> managers_;
};

// Each failure adds 2 s to retry_wait and 1 to retry_count. With max_retry 3, failures one to
// three put the source in the retry list with waits of 2, 4 and 6 s, and the fourth discards it:
// four entries in waits, four opens.
TEST_F(ConnectManagerPass, RetryParametersFollowTheLastError) {
    struct Case {
        const char* what;
        bool peer;
        bool origin;
        uint32_t err;
        std::vector<uint32_t> waits;  // retry_wait after each failure
        uint32_t max_retry;
    };
    // A source is tried again while its failures so far are below its
    // max_retry: max_retry + 1 tries in all.
    const Case cases[] = {
        {"server busy", false, false, kServerBusy, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, 9},
        {"server timed out", false, false, kTimedOut, {2, 4, 6, 8}, 3},
        {"origin timed out", false, true, kTimedOut, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}, 10},
        {"origin busy", false, true, kServerBusy, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}, 10},
        {"peer timed out", true, false, kTimedOut, {2, 4, 6, 8}, 3},
        {"peer busy", true, false, kServerBusy, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, 9},
    };
    on_engine([&] {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CONNECT_MANAGER* cm = make();
            RESOURCE* res = nullptr;
            if (c.peer) {
                add_peer(cm, static_cast<uint32_t>(++n));
                res = items(&cm->peer_idle).back();
            } else {
                res = only_server(cm, "http://h" + std::to_string(++n) + ".example.com/f", c.origin);
            }
            // Opens the first pipe, so that the loop starts with one try under way.
            pass(cm);
            for (size_t i = 0; i < c.waits.size(); ++i) {
                ASSERT_EQ(1u, w_.pipes_of(res).size()) << "try " << i;
                fail(res, c.err);
                // The wait counts from this pass, which reaps the pipe, and not from the failure
                // 10 ms earlier.
                pass(cm, 10);  // reaped
                EXPECT_EQ(c.waits[i], res->retry_wait) << i;
                EXPECT_EQ(i + 1, res->retry_count) << i;
                EXPECT_EQ(c.max_retry, res->max_retry) << i;
                const bool last = i + 1 == c.waits.size();
                EXPECT_EQ(last ? "discarded" : "retry", where(cm, res)) << i;
                EXPECT_EQ(0u, w_.pipes_of(res).size());
                if (last) break;
                pass(cm, 0);  // a pass right after the failure takes nothing
                EXPECT_EQ(0u, w_.pipes_of(res).size()) << i;
                // Peers come back once their wait has passed; servers too,
                // their pause growing up to six seconds, except a busy
                // server, which comes back at the next pass.
                if (!c.peer && c.err == kServerBusy) {
                    // Now 1990 ms after the reap, short of even the first wait of 2 s. A pipe here
                    // shows that a busy server does not sit out its retry_wait.
                    pass(cm, 1990);
                } else {
                    // A server whose retry_wait has grown to 8 s or more still comes back after 6
                    // s, while a peer waits for the full value.
                    const uint32_t wait_s = c.peer ? res->retry_wait : std::min(res->retry_wait, 6u);
                    // Stops 20 ms short of the end, where nothing may open yet; the pass after it
                    // lands exactly on the end. For a wait of 2 s these are 1980 and 2000 ms after
                    // the reap.
                    pass(cm, wait_s * 1000 - 20);
                    EXPECT_EQ(0u, w_.pipes_of(res).size()) << i;
                    pass(cm, 20);
                }
                EXPECT_EQ(1u, w_.pipes_of(res).size()) << i;
            }
            pass(cm);
            // A discarded source is destroyed at the next pass, except the origin.
            EXPECT_EQ(c.origin ? "discarded" : "gone", where(cm, res));
            // The source may be destroyed by now; opened compares its address with the recorded
            // events and does not read through it.
            EXPECT_EQ(c.waits.size(), w_.opened(res));
        }
    });
}

// kPeerBusy leaves retry_count at 0 and the wait at 2 s, so the source can't run out of tries. The
// 25 failures plus the first open make the 26 opens expected at the end.
TEST_F(ConnectManagerPass, ABusyPeerIsAskedAgainEveryTwoSecondsWithoutLimit) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        add_peer(cm, 1);
        RESOURCE* res = items(&cm->peer_idle).back();
        pass(cm);
        for (int i = 0; i < 25; ++i) {
            ASSERT_EQ(1u, w_.pipes_of(res).size()) << i;
            fail(res, kPeerBusy);
            pass(cm, 10);
            EXPECT_EQ(0u, res->retry_count);
            EXPECT_EQ(2u, res->retry_wait);
            EXPECT_EQ(RESOURCE_NO_RETRY_LIMIT, res->max_retry);
            EXPECT_EQ("retry", where(cm, res));
            // 1990 ms after the reap, though already 2000 ms after the failure, the peer must
            // still wait. The next 10 ms complete the two seconds.
            pass(cm, 1990);
            EXPECT_EQ(0u, w_.pipes_of(res).size());
            pass(cm, 10);  // two seconds after the failure
        }
        EXPECT_EQ(26u, w_.opened(res));
    });
}

// The lowest score stands first in the retry list. Sources without a past speed score 2000, 2001
// and 2002 in the order they came in, and a good best speed lowers the score enough to pass them.
TEST_F(ConnectManagerPass, TheBestFormerSourceGoesFirstInTheRetryList) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        std::vector<RESOURCE*> res;
        for (int i = 0; i < 4; ++i) res.push_back(only_server(cm, "http://r" + std::to_string(i) + ".example.com/f"));
        pass(cm);
        for (int i = 0; i < 3; ++i) fail(res[i], kTimedOut);
        // An update, not a whole pass, handles the failures here, so the sources can be examined
        // while they lie in the retry list.
        connect_manager_update(cm);
        std::vector<uint32_t> scores;
        for (RESOURCE* r : items(&cm->server_retry)) scores.push_back(r->score);
        EXPECT_EQ((std::vector<uint32_t>{2000, 2001, 2002}), scores);
        // The best speed has to be set before the failure is handled, since the score is worked
        // out then. 1903 is 100 less than the 2003 that would continue the row of 2000, 2001,
        // 2002.
        for (DATA_PIPE* p : w_.pipes_of(res[3])) p->max_speed = 204800;
        fail(res[3], kTimedOut);
        connect_manager_update(cm);
        EXPECT_EQ(1903u, res[3]->score);
        EXPECT_EQ(res[3], items(&cm->server_retry).front());
        // The score never goes below 0; equal scores keep their order.
        for (RESOURCE* r : items(&cm->server_retry)) cm_list_remove(&cm->server_retry, r);
        // So high a speed would take the score far below 0, which tests the lower bound.
        res[0]->max_speed = 100000000;
        connect_manager_score_res(cm, res[0], &cm->server_retry);
        EXPECT_EQ(0u, res[0]->score);
        // Back into a list of the manager, so that they are among its sources again when teardown
        // uninitialises it.
        for (RESOURCE* r : res) list_push(&cm->server_retry, r);
    });
}

// A slow pipe is closed once it is old enough to be judged. If its best speed was above 10240 it
// gets three more passes first; a best of 8000 earns no such grace.
TEST_F(ConnectManagerPass, SlowPipesAreClosedAndTheirSourcesParked) {
    struct Case {
        const char* what;
        uint32_t slow_speed;
        uint32_t slow_best;
        int closed_in_pass;  // 0: never
    };
    // The passes are counted from the first one in which the pipes are old enough, so 4 stands for
    // pass 13 of the loop and 1 for pass 10.
    const Case cases[] = {
        {"best above 10240: the fourth pass", 20000, 50000, 4},
        {"best never above 10240: the first pass", 8000, 8000, 1},
        {"silent with a good past: the fourth pass", 0, 300000, 4},
        {"faster than 40960: kept", 50000, 50000, 0},
    };
    on_engine([&] {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CONNECT_MANAGER* cm = make();
            std::vector<RESOURCE*> res;
            for (int i = 0; i < 4; ++i)
                res.push_back(only_server(cm, "http://s" + std::to_string(++n) + ".example.com/f"));
            pass(cm);
            for (int i = 0; i < 3; ++i) set_state(res[i], PIPE_STATE_DOWNLOADING, 1000000);
            set_state(res[3], PIPE_STATE_DOWNLOADING, c.slow_speed);
            for (DATA_PIPE* p : w_.pipes_of(res[3])) p->max_speed = c.slow_best;
            // Pipes younger than the speed test time are not judged.
            for (RESOURCE* r : res)
                for (DATA_PIPE* p : w_.pipes_of(r)) p->test_start = w_.now;
            int closed = 0;
            // Stops at the first close, so the counts checked below are those of that very pass.
            // Fourteen passes go one beyond the latest close expected, at 13.
            for (int p = 1; p <= 14 && closed == 0; ++p) {
                pass(cm);
                if (w_.closed(res[3]) > 0) closed = p;
            }
            // 10 passes (20 s) before the pipes may be judged.
            EXPECT_EQ(c.closed_in_pass == 0 ? 0 : c.closed_in_pass + 9, closed);
            if (closed != 0) {
                EXPECT_EQ(1u, w_.closed(res[3]));
                EXPECT_EQ(0u, w_.closed(res[0]) + w_.closed(res[1]) + w_.closed(res[2]));
            }
        }
    });
}

// Three pipes, two of them slow: closing c leaves a and b, and b must then stay although it is
// just as slow. c returns from the parked list as a third pipe and may be closed again.
TEST_F(ConnectManagerPass, ATaskNeverLosesItsLastTwoPipesToTheFilter) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        RESOURCE* a = only_server(cm, "http://a.example.com/f");
        RESOURCE* b = only_server(cm, "http://b.example.com/f");
        RESOURCE* c = only_server(cm, "http://c.example.com/f");
        // With ranges off a server gets no second pipe, so pipe_count follows the number of
        // sources in use and a gets no extras that would let b go.
        for (RESOURCE* r : {a, b, c}) reinterpret_cast<HTTP_RESOURCE*>(r)->accepts_ranges = 0;  // one pipe each
        pass(cm);
        set_state(a, PIPE_STATE_DOWNLOADING, 2000000);
        for (RESOURCE* r : {b, c}) set_state(r, PIPE_STATE_DOWNLOADING, 100);  // as slow as can be
        for (RESOURCE* r : {a, b, c})
            for (DATA_PIPE* p : w_.pipes_of(r)) p->test_start = 1;
        // A start time of 1 on a clock that begins at 1000000 ms makes the pipes old enough to be
        // judged from the first pass on.
        for (int i = 0; i < 30; ++i) {
            pass(cm);
            EXPECT_GE(cm->pipe_count, 2u) << i;
            // c comes back from the parked list and is as slow again.
            for (DATA_PIPE* p : w_.pipes_of(c)) {
                p->state = PIPE_STATE_DOWNLOADING;
                p->test_start = 1;
            }
        }
        EXPECT_GE(w_.closed(c), 2u);
        EXPECT_EQ(0u, w_.closed(b));
        EXPECT_EQ(0u, w_.closed(a));
    });
}

// The estimate starts from a base and loses 10240 for each full 20 s. A level above 8 starts at
// 30720, so 20 s give 20480 and 60 s give 0. A pipe unchoked before starts from its best rounded
// down to a multiple of 10240: 25000 becomes 20480. A low level starts at 10240, which 19999 ms
// leave whole and 20000 ms use up.
TEST_F(ConnectManagerPass, ChokedPipesAreRankedByAnEstimate) {
    struct Case {
        const char* what;
        uint8_t level;
        uint32_t unchoked;
        uint32_t max_speed;
        uint32_t elapsed_ms;
        uint32_t want;
    };
    // span 10240, standard level 8, time span 20000 ms, excellent 30720.
    const Case cases[] = {
        {"high level, never unchoked", 9, 0, 0, 0, 30720},
        {"high level, 20 s", 9, 0, 0, 20000, 20480},
        {"high level, 60 s", 9, 0, 0, 60000, 0},
        {"unchoked before, best rounded down", 1, 1, 25000, 0, 20480},
        {"unchoked before, 20 s", 1, 1, 25000, 20000, 10240},
        {"low level, early", 1, 0, 0, 19999, 10240},
        {"low level, later", 1, 0, 0, 20000, 0},
    };
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        uint32_t n = 0;
        for (const Case& c : cases) {
            add_peer(cm, ++n, c.level);
            RESOURCE* res = items(&cm->peer_idle).back();
            // The clock stands still in this test; the age of the pipe is set below by moving its
            // test_start back.
            pass(cm, 0);
            DATA_PIPE* pipe = w_.pipes_of(res).at(0);
            pipe->state = PIPE_STATE_CHOKED;
            pipe->max_speed = c.max_speed;
            pipe->test_start = w_.now - c.elapsed_ms;
            cmfake::fake(pipe)->unchoked = c.unchoked;
            EXPECT_EQ(c.want, connect_manager_choked_rank(cm, pipe)) << c.what;
            // Failing the pipe lets the next pass reap it, so that it does not use up the pipe
            // budget the later cases need. With the clock standing still, its peer does not come
            // back either.
            pipe->state = PIPE_STATE_FAILED;
            resource_set_err_code(res, kPeerBusy);
        }
    });
}

TEST_F(ConnectManagerPass, AQuietManagerTurnsIdleAfter150Passes) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        // The limit is passed, not reached: after 150 quiet passes the manager is not idle yet,
        // and the next one makes it so.
        for (int i = 0; i < 150; ++i) pass(cm);
        EXPECT_EQ(0, connect_manager_is_idle_timeout(cm, -1));
        pass(cm);
        EXPECT_EQ(1, connect_manager_is_idle_timeout(cm, -1));
        EXPECT_EQ(0, connect_manager_reset_idle_timeout(cm, -1));
        EXPECT_EQ(0, connect_manager_is_idle_timeout(cm, -1));
        for (int i = 0; i < 100; ++i) pass(cm);
        // Exactly 100 shows that the reset also cleared the count, not just the idle answer.
        EXPECT_EQ(100u, cm->idle_passes);
        RESOURCE* res = only_server(cm, "http://a.example.com/f");
        pass(cm);
        EXPECT_EQ(0u, cm->idle_passes);  // a source waits
        set_state(res, PIPE_STATE_DOWNLOADING, 5000);
        pass(cm);
        EXPECT_EQ(0u, cm->idle_passes);  // traffic
        EXPECT_EQ(0u, cm->idle);
        EXPECT_EQ(1, connect_manager_need_server_res(cm, -1));
    });
}

// A slump is a speed at or below a quarter of the best for more than 10 passes. Here the best is
// 100000 and the speed drops to 1000, well under 25000. The eleventh slow pass frees the keys of
// removed sources and puts discarded ones back to use.
TEST_F(ConnectManagerPass, ASlumpForgetsRemovedSourcesAndRevivesDiscardedOnes) {
    on_engine([&] {
        // The owner keeps discarded sources (its filter answers 0).
        CONNECT_MANAGER* cm = make([](void*, RESOURCE*) { return int32_t{0}; });
        RESOURCE* main = only_server(cm, "http://main.example.com/f");
        std::vector<RESOURCE*> spare;
        for (int i = 0; i < 4; ++i)
            spare.push_back(only_server(cm, "http://spare" + std::to_string(i) + ".example.com/f"));
        // One source is gone: its key is refused.
        RESOURCE* gone = only_server(cm, "http://gone.example.com/f");
        // The source must leave its list before it is destroyed, or the list would keep a pointer
        // to freed memory.
        cm_list_remove(&cm->server_idle, gone);
        connect_manager_destroy_res(cm, gone);
        EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(cm, "http://gone.example.com/f"));
        // Discards the four spares before the first pass, so none of them has been opened when the
        // slump begins.
        connect_manager_keep_only_res(cm, main);
        connect_manager_set_origin_only(cm, 0);
        spare[3]->state = RESOURCE_STATE_ABANDONED;  // bad data: never used again
        pass(cm);
        EXPECT_EQ(4u, list_size(&cm->server_discarded));
        set_state(main, PIPE_STATE_DOWNLOADING, 100000);
        pass(cm);
        EXPECT_EQ(100000u, cm->best_server_speed);
        // A quarter of the best or less for more than 10 passes.
        for (DATA_PIPE* p : w_.pipes_of(main)) cmfake::fake(p)->speed_value = 1000;
        for (int i = 1; i <= 10; ++i) {
            pass(cm);
            EXPECT_EQ(static_cast<uint32_t>(i), cm->server_slump_passes);
        }
        // Ten slow passes are not enough: the key is still refused. A refused add brings in no
        // source, so the slump count goes on undisturbed.
        EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(cm, "http://gone.example.com/f"));
        pass(cm);
        EXPECT_EQ(0u, cm->server_slump_passes);
        EXPECT_EQ(0, add_server(cm, "http://gone.example.com/f"));
        // The spares are already in use after the very pass that ended the slump; they do not wait
        // for another one.
        for (int i = 0; i < 3; ++i) EXPECT_EQ("using", where(cm, spare[i])) << i;
        EXPECT_EQ("discarded", where(cm, spare[3]));
        EXPECT_EQ(0u, w_.opened(spare[3]));
    });
}

// A source that never answers costs a bounded number of tries and a bounded
// time, and no retry runs without a pause.
TEST_F(ConnectManagerPass, ASourceThatNeverAnswersIsGivenUpInBoundedTriesAndTime) {
    struct Case {
        const char* what;
        bool peer;
        // Such a source takes two rounds for each try: the first turns its pipe to downloading,
        // the second fails it. Without it the pipe fails in the first round.
        bool connects;  // the connect succeeds, then nothing comes
        uint32_t err;
    };
    const Case cases[] = {
        {"server refusing connects", false, false, kTimedOut},
        {"server that connects and never replies", false, true, kTimedOut},
        {"server that connects and answers 503 forever", false, true, kServerBusy},
        {"peer that connects and never replies", true, true, kTimedOut},
    };
    on_engine([&] {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CONNECT_MANAGER* cm = make();
            RESOURCE* res = nullptr;
            if (c.peer) {
                add_peer(cm, static_cast<uint32_t>(++n));
                res = items(&cm->peer_idle).back();
            } else {
                res = only_server(cm, "http://quiet" + std::to_string(++n) + ".example.com/f");
            }
            const uint32_t start = w_.now;
            pass(cm);
            int passes = 0;
            // The 500 only makes the test end if the source is never given up.
            while (where(cm, res) != "gone" && passes < 500) {
                for (DATA_PIPE* p : w_.pipes_of(res)) {
                    if (c.connects && p->state == PIPE_STATE_CONNECTING) {
                        p->state = PIPE_STATE_DOWNLOADING;  // connected, no data
                    } else {
                        resource_set_err_code(res, c.err);
                        p->state = PIPE_STATE_FAILED;
                    }
                }
                // Back-to-back passes (a burst) never take it again at once.
                const uint32_t opened = w_.opened(res);
                // The first of these passes reaps the failed pipe, the second could reopen it;
                // with no time gone by, a source in the retry list must not be opened in either.
                pass(cm, 0);
                pass(cm, 0);
                if (where(cm, res) == "retry") {
                    EXPECT_EQ(opened, w_.opened(res));
                }
                pass(cm);
                ++passes;
            }
            EXPECT_EQ("gone", where(cm, res));
            const uint32_t max_tries = c.err == kServerBusy ? 10 : 4;  // max_retry + 1
            EXPECT_LE(w_.opened(res), max_tries);
            // The slowest case by tries is the busy server: ten tries of two rounds, 2 s a round,
            // come to about 40 s.
            EXPECT_LE(w_.now - start, 60u * 1000) << "virtual ms";
        }
    });
}

// A CDN source sits in cdn_res, outside the lists that where looks through, and is stopped by its
// retry_count: after three tries it stays where it is without a pipe.
TEST_F(ConnectManagerPass, ACdnSourceThatKeepsFailingStopsBeingTried) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        cm->cdn_on = 1;
        add_server(cm, "http://cdn.example.com/f", CM_ORIGIN_KIND_CDN);
        RESOURCE* res = items(&cm->cdn_res)[0];
        for (int i = 0; i < 40; ++i) {
            for (DATA_PIPE* p : w_.pipes_of(res)) p->state = PIPE_STATE_FAILED;
            pass(cm, 0);  // a burst of passes opens nothing new after a failure
            pass(cm);
        }
        EXPECT_LE(w_.opened(res), 3u);  // three tries
        EXPECT_TRUE(w_.pipes_of(res).empty());
        // A CDN source that delivers is forgiven.
        res->retry_count = 2;
        pass(cm);
        ASSERT_FALSE(w_.pipes_of(res).empty());
        set_state(res, PIPE_STATE_DOWNLOADING, 9000);
        pass(cm);
        EXPECT_EQ(0u, res->retry_count);
        pass(cm);  // counted once it downloads with no failure behind it
        EXPECT_EQ(1u, cm->stats[CM_STAT_SERVER_CONNECTED]);
        EXPECT_EQ(RESOURCE_STATE_COUNTED, res->state);
    });
}

TEST_F(ConnectManagerPass, OneFastServerGetsExtraPipesUpToItsLimit) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        RESOURCE* fast = only_server(cm, "http://fast.example.com/f");
        for (int i = 0; i < 12; ++i) {
            // New pipes start as connecting with speed 0, so each round has to turn the latest
            // ones into fast downloads too. Twelve rounds leave plenty of passes in which a sixth
            // pipe would show.
            pass(cm);
            set_state(fast, PIPE_STATE_DOWNLOADING, 500000);
        }
        EXPECT_EQ(5u, w_.pipes_of(fast).size());  // "connect_manager.max_pipe_num_each_server"
        EXPECT_EQ(5u, cm->pipe_count);
        // A server that ignores ranges gets no second pipe.
        CONNECT_MANAGER* other = make();
        RESOURCE* plain = only_server(other, "http://plain.example.com/f");
        reinterpret_cast<HTTP_RESOURCE*>(plain)->accepts_ranges = 0;
        for (int i = 0; i < 5; ++i) {
            pass(other);
            set_state(plain, PIPE_STATE_DOWNLOADING, 500000);
        }
        EXPECT_EQ(1u, w_.pipes_of(plain).size());
    });
}

// Servers and peers draw on the same connecting budget of 6. With ten of each waiting, one pass
// opens six pipes in all, and both allowances fall to 0.
TEST_F(ConnectManagerPass, ServerAndPeerAllowances) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        EXPECT_EQ(6u, connect_manager_server_allowance(cm));
        EXPECT_EQ(6u, connect_manager_peer_allowance(cm));
        for (uint32_t i = 0; i < 10; ++i) add_peer(cm, i);
        for (int i = 0; i < 10; ++i) add_server(cm, "http://s" + std::to_string(i) + ".example.com/f");
        pass(cm);  // 6 connecting pipes: the connecting budget is spent
        EXPECT_EQ(6u, cm->pipe_count);
        EXPECT_EQ(0u, connect_manager_server_allowance(cm));
        EXPECT_EQ(0u, connect_manager_peer_allowance(cm));
        // Magnet metadata: three pipes at most.
        cm->iface.kind = PIPE_KIND_BT_METADATA;
        for (RESOURCE* r : items(&cm->server_using)) set_state(r, PIPE_STATE_DOWNLOADING, 100);
        for (RESOURCE* r : items(&cm->peer_using)) set_state(r, PIPE_STATE_DOWNLOADING, 100);
        EXPECT_EQ(0u, connect_manager_peer_allowance(cm));
        // Back to the kind the manager was made with before teardown uninitialises it.
        cm->iface.kind = PIPE_KIND_P2SP;
    });
}

class ConnectManagerPassNoInterval : public ConnectManagerPass {
  protected:
    // Called from before_start ahead of connect_manager_module_init, so the manager has the
    // interval of 0 from its start.
    void preset() override { settings_set_int("connect_manager.pipe_retry_interval", 0); }
};

TEST_F(ConnectManagerPassNoInterval, ARetryIntervalOfNothingStillPausesASecond) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        add_peer(cm, 1);
        RESOURCE* peer = items(&cm->peer_idle).back();
        RESOURCE* server = only_server(cm, "http://s.example.com/f");
        pass(cm);
        for (int i = 0; i < 3; ++i) {
            for (RESOURCE* r : {peer, server}) {
                ASSERT_EQ(1u, w_.pipes_of(r).size());
                fail(r, kPeerBusy);
            }
            pass(cm, 0);
            EXPECT_EQ(0u, peer->retry_wait);
            // Five passes of 199 ms come to 995 ms after the reap, just short of the one-second
            // pause. The 5 ms below complete it, and both sources must have a pipe again when the
            // next round begins.
            for (int burst = 0; burst < 5; ++burst) pass(cm, 199);
            EXPECT_TRUE(w_.pipes_of(peer).empty());
            EXPECT_TRUE(w_.pipes_of(server).empty());
            pass(cm, 5);
        }
        EXPECT_EQ(4u, w_.opened(peer));  // the first try and three more
    });
}

// Budgets hold under churn: pipes failing, slowing, connecting and closing
// in the same passes as new ones open never push a count past its limit,
// and every count agrees with the lists.
TEST_F(ConnectManagerPass, BudgetsHoldUnderChurn) {
    on_engine([&] {
        // A fixed seed gives the same numbers in each run. Which pipe receives which number can
        // still differ, since live is ordered by address.
        std::mt19937 rng(20240601);
        std::vector<CONNECT_MANAGER*> cms;
        for (int t = 0; t < 3; ++t) cms.push_back(make());
        int added = 0;
        // One counter serves all managers, so no URL or peer id is used twice: the first call
        // makes servers 1 to 3 and peers 4 to 6.
        auto add_some = [&](CONNECT_MANAGER* cm) {
            for (int i = 0; i < 3; ++i) add_server(cm, "http://c" + std::to_string(++added) + ".example.com/f");
            for (int i = 0; i < 3; ++i) add_peer(cm, static_cast<uint32_t>(++added));
        };
        for (CONNECT_MANAGER* cm : cms) add_some(cm);
        const uint32_t errors[] = {kTimedOut, kServerBusy, kPeerBusy, 404};
        for (int round = 0; round < 400; ++round) {
            for (DATA_PIPE* p : std::vector<DATA_PIPE*>(w_.live.begin(), w_.live.end())) {
                // A branch whose state does not fit passes the roll on to the next. A downloading
                // pipe therefore reconnects on rolls 8 to 44, not just 40 to 44, while a
                // connecting one starts to download on 8 to 39.
                const uint32_t roll = rng() % 100;
                if (roll < 8) {
                    resource_set_err_code(p->resource, errors[rng() % 4]);
                    p->state = PIPE_STATE_FAILED;
                } else if (roll < 40 && p->state == PIPE_STATE_CONNECTING) {
                    p->state = PIPE_STATE_DOWNLOADING;
                    // Ages from 0 to just under 40 s fall on both sides of the 20 s after which a
                    // pipe may be judged as slow.
                    p->test_start = w_.now - (rng() % 40000);
                } else if (roll < 45 && p->state == PIPE_STATE_DOWNLOADING) {
                    p->state = PIPE_STATE_CONNECTING;  // reconnecting
                } else if (roll < 50 && p->state == PIPE_STATE_DOWNLOADING) {
                    p->state = PIPE_STATE_CHOKED;
                } else if (roll < 60) {
                    // One time in twenty the source is abandoned; otherwise it keeps its state.
                    p->resource->state = rng() % 20 == 0 ? RESOURCE_STATE_ABANDONED : p->resource->state;
                }
                cmfake::fake(p)->speed_value = rng() % 4 == 0 ? rng() % 3000 : rng() % 400000;
            }
            // Drawn anew each round, so the manager resumed at 40 need not be the one paused at
            // 30. The calls for all managers follow their own beat of 90 rounds and overlap with
            // these.
            CONNECT_MANAGER* cm = cms[rng() % cms.size()];
            if (round % 25 == 0) add_some(cm);
            if (round % 60 == 30) connect_manager_pause(cm);
            if (round % 60 == 40) connect_manager_resume(cm);
            if (round % 90 == 45) connect_manager_pause_all();
            if (round % 90 == 50) connect_manager_resume_all();
            // The managers share the clock, so each pass that advances it ages the pipes of the
            // others too. A pass without any advance tests a burst.
            for (CONNECT_MANAGER* m : cms) pass(m, rng() % 2 == 0 ? 2000 : 0);
            uint32_t res_total = 0;
            for (CONNECT_MANAGER* m : cms) {
                const uint32_t pipes = list_size(&m->server_connecting) + list_size(&m->server_pipes) +
                                       list_size(&m->peer_connecting) + list_size(&m->peer_pipes);
                // Each open pipe lies in exactly one of these four lists, so a pipe lost or
                // counted twice on a move between them shows here.
                ASSERT_EQ(pipes, m->pipe_count) << round;
                ASSERT_LE(m->pipe_count, connect_manager_settings_max_pipe_num()) << round;
                ASSERT_LE(list_size(&m->server_connecting) + list_size(&m->peer_connecting),
                          connect_manager_settings_max_connecting_num())
                    << round;
                uint32_t sources = 0;
                std::set<RESOURCE*> seen;
                for (LIST* l :
                     {&m->server_idle, &m->server_using, &m->server_parked, &m->server_retry, &m->server_discarded,
                      &m->peer_idle, &m->peer_using, &m->peer_parked, &m->peer_retry, &m->peer_discarded}) {
                    for (RESOURCE* r : items(l)) {
                        // The set spans all ten lists of this manager, so a source left behind in
                        // its old list after a move is caught.
                        ASSERT_TRUE(seen.insert(r).second) << "a source in two lists, round " << round;
                        ASSERT_EQ(w_.pipes_of(r).size(), r->pipe_count) << round;
                        ASSERT_LE(r->pipe_count, connect_manager_settings_max_pipe_num_each_server()) << round;
                        ++sources;
                    }
                }
                ASSERT_EQ(sources, m->res_count) << round;
                res_total += m->res_count;
            }
            // The global count must equal the sum over the managers, so a source destroyed in one
            // of them has to be taken off both counts.
            ASSERT_EQ(res_total, global_connect_manager_res_count()) << round;
        }
        // Taken at each successful open, this also catches a source that went over its limit
        // within a pass and was back under it by the checks at the end of the round.
        EXPECT_LE(w_.max_pipes_per_source_seen, connect_manager_settings_max_pipe_num_each_server());
    });
}

}  // namespace
