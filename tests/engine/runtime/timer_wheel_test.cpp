/*
 * Drives a timer wheel with a clock set by the tests, so nothing waits in real time. Messages are
 * added with a timeout, the clock is moved, and an expiry pass puts those that fell due on a list
 * from which their ids are read. The clock must be updated before each pass, because the expiry
 * call takes no time itself. The expected values rest on ticks of 10 ms and 100 slots, so one lap
 * lasts 1000 ms and timeouts a whole number of laps apart share a slot.
 */
#include "engine/runtime/timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"

namespace {

class TimerWheel : public ::testing::Test {
  protected:
    void SetUp() override {
        list_init(&due_);
        ASSERT_EQ(0, timer_wheel_init(&wheel_, now_));
    }
    void TearDown() override {
        list_clear(&due_);
        timer_wheel_uninit(&wheel_);
    }

    // msgs_ owns the messages, while the wheel and the list handle plain pointers. These stay
    // valid when the vector grows, since only the unique_ptrs move. Ids handed out from 1 upwards
    // put message n at msgs_[n - 1].
    MSG* msg(uint32_t id, uint32_t timeout) {
        msgs_.push_back(std::make_unique<MSG>());
        MSG* m = msgs_.back().get();
        m->msg_id = id;
        m->timeout_ms = timeout;
        return m;
    }

    // Advances the clock to now and expires; returns the ids that fell due.
    std::vector<uint32_t> advance_to(uint32_t now) {
        now_ = now;
        timer_wheel_update_clock(&wheel_, now_);
        EXPECT_EQ(0, timer_wheel_expire(&wheel_, &due_));
        std::vector<uint32_t> ids;
        void* data = nullptr;
        while (list_size(&due_) != 0 && list_pop(&due_, &data) == 0) ids.push_back(static_cast<MSG*>(data)->msg_id);
        return ids;
    }

    TIMER_WHEEL wheel_;
    LIST due_;
    uint32_t now_ = 1000;
    std::vector<std::unique_ptr<MSG>> msgs_;
};

TEST_F(TimerWheel, MessagesFallDueAtTheTickOfPostTimePlusTimeout) {
    // Posted at 1003 ms: due at the 10 ms tick containing 1003 + T.
    now_ = 1003;
    timer_wheel_update_clock(&wheel_, now_);
    // The values sit on both sides of tick edges: 1003 + 6 = 1009 still belongs to tick 1000, 1003
    // + 7 = 1010 to the next. Likewise 996 ends at 1999 and 997 at 2000, a new lap.
    const uint32_t timeouts[] = {1, 6, 7, 10, 95, 996, 997, 1000, 2500, 12345};
    for (uint32_t i = 0; i < std::size(timeouts); ++i)
        ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(i + 1, timeouts[i]), now_));
    std::map<uint32_t, uint32_t> due_at;  // id -> tick start
    for (uint32_t t = 1000; t <= 14000; t += 10)
        for (uint32_t id : advance_to(t)) due_at[id] = t;
    ASSERT_EQ(std::size(timeouts), due_at.size());
    for (uint32_t i = 0; i < std::size(timeouts); ++i)
        EXPECT_EQ((1003 + timeouts[i]) / 10 * 10, due_at[i + 1]) << "timeout " << timeouts[i];
}

TEST_F(TimerWheel, LargeClockJumpsExpireEverythingPassed) {
    const uint32_t timeouts[] = {5, 500, 990, 1000, 1500, 2000, 2010, 2600};
    for (uint32_t i = 0; i < std::size(timeouts); ++i)
        ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(i + 1, timeouts[i]), now_));
    // One jump of 2005 ms (200 ticks), then a pass without a tick.
    auto first = advance_to(now_ + 2005);
    // The clock now stands at 3005, so timeouts up to 2000 (due at 3000) have passed. The results
    // of both passes are joined and sorted, which leaves open which pass delivers a message and in
    // what order.
    auto again = advance_to(now_);
    first.insert(first.end(), again.begin(), again.end());
    std::sort(first.begin(), first.end());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6}), first);
    auto rest = advance_to(now_ + 600);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ((std::vector<uint32_t>{7, 8}), rest);
}

TEST_F(TimerWheel, ClockGoingBackAddsNoTicks) {
    ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(1, 50), now_));
    // Going back to 900 restarts the count from there: the message was five ticks away at 1000 and
    // is still five away, hence due at 950.
    EXPECT_TRUE(advance_to(900).empty());
    EXPECT_TRUE(advance_to(940).empty());  // 4 ticks from 900
    auto ids = advance_to(950);
    EXPECT_EQ(std::vector<uint32_t>{1}, ids);
}

TEST_F(TimerWheel, RemoveMergesLapsIntoTheNextBucket) {
    // Same slot, laps 1 and 3 (stored as 1 and 2).
    ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(1, 1500), now_));
    ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(2, 3500), now_));
    ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(3, MSG_TIMEOUT_NONE), now_));
    // Due at 2500 and 4500, the two messages are 2000 ms or two whole laps apart and so share a
    // slot.
    EXPECT_EQ(msgs_[0]->timer_slot, msgs_[1]->timer_slot);
    EXPECT_EQ(TIMER_SLOT_NONE, msgs_[2]->timer_slot);
    MSG* found = nullptr;
    EXPECT_EQ(ERR_TIMER_BAD_SLOT, timer_wheel_remove(&wheel_, 1, 100, &found));
    EXPECT_EQ(ERR_TIMER_BAD_SLOT, timer_wheel_remove(&wheel_, 1, -3, &found));
    // A valid slot that does not hold the message is no error: the call returns 0 and reports the
    // miss through a null pointer.
    ASSERT_EQ(0, timer_wheel_remove(&wheel_, 1, (msgs_[0]->timer_slot + 1) % 100, &found));
    EXPECT_EQ(nullptr, found);  // not in that slot
    ASSERT_EQ(0, timer_wheel_remove(&wheel_, 1, msgs_[0]->timer_slot, &found));
    EXPECT_EQ(msgs_[0].get(), found);
    ASSERT_EQ(0, timer_wheel_remove(&wheel_, 3, TIMER_SLOT_ANY, &found));
    EXPECT_EQ(msgs_[2].get(), found);
    ASSERT_EQ(0, timer_wheel_remove(&wheel_, 3, TIMER_SLOT_ANY, &found));
    EXPECT_EQ(nullptr, found);
    std::vector<uint32_t> seen;
    uint32_t due_at = 0;
    for (uint32_t t = 1000; t <= 5000 && seen.empty(); t += 10) {
        seen = advance_to(t);
        due_at = t;
    }
    EXPECT_EQ(std::vector<uint32_t>{2}, seen);
    // The laps of message 2 are stored relative to message 1, so removing message 1 must add its
    // lap: 1 + 2 = 3 laps. With the 2 left as it was, it would fall due at 3500.
    EXPECT_EQ(4500u, due_at);
}

TEST_F(TimerWheel, MessagesOfOneTickStayInPostingOrder) {
    for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(0, timer_wheel_add(&wheel_, msg(id, 2000), now_));
    std::vector<uint32_t> seen;
    for (uint32_t t = 1010; t <= 3000; t += 10) {
        auto ids = advance_to(t);
        seen.insert(seen.end(), ids.begin(), ids.end());
    }
    // The ids are compared unsorted, because the order of delivery is what is being checked.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), seen);
}

}  // namespace
