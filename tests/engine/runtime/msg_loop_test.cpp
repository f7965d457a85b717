/*
 * Checks how a message moves between posting, waiting and running, without starting a loop or a
 * thread. A post is validated, its MSG is filled from a MSG_INFO, and arming puts it on the ready
 * list at once or in the timer wheel until its time. Cancelling marks a message already on a list,
 * and the due code then tells a timeout from a cancellation. The fixture owns the messages, while
 * the lists and the wheel hold only pointers to them.
 */
#include "engine/runtime/msg_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

// Only its address matters: the tests pass it as a valid handler and compare it, but do not call
// it.
int32_t noop_handler(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) { return 0; }

TEST(MsgLoop, PostChecks) {
    MSG_INFO timer = msg_loop_timer_info(0, nullptr);
    MSG_INFO tcp_recv = timer;
    tcp_recv.device_type = DEVICE_TYPE_TCP;
    tcp_recv.operation = DEVICE_OP_RECV;
    // Keeps the TCP receive operation under a file device type, the one pairing here that must be
    // refused.
    MSG_INFO mismatch = tcp_recv;
    mismatch.device_type = DEVICE_TYPE_FILE;
    MSG_INFO op_only = timer;
    op_only.operation = DEVICE_OP_FILE_READ;
    struct Case {
        const MSG_INFO* info;
        MSG_HANDLER handler;
        int32_t expected;
    } cases[] = {
        {&timer, nullptr, ERR_ASYN_NULL_HANDLER},
        {nullptr, nullptr, ERR_ASYN_NULL_HANDLER},  // the handler is checked first
        {nullptr, noop_handler, ERR_INVALID_ARGUMENT},
        {&mismatch, noop_handler, ERR_ASYN_BAD_OPERATION},
        {&timer, noop_handler, 0},
        {&tcp_recv, noop_handler, 0},
        {&op_only, noop_handler, 0},  // no device type: nothing to compare
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, msg_loop_check_post(c.info, c.handler));
}

TEST(MsgLoop, TimerInfoAndFill) {
    int user = 0;
    const MSG_INFO info = msg_loop_timer_info(77, &user);
    EXPECT_EQ(77u, info.device);
    EXPECT_EQ(MSG_INFO_FLAGS, info.flags);
    EXPECT_EQ(DEVICE_TYPE_NONE, info.device_type);
    EXPECT_EQ(DEVICE_OP_NONE, info.operation);
    EXPECT_EQ(nullptr, info.op_param);
    EXPECT_EQ(&user, info.user_data);

    MSG_INFO posted = info;
    posted.pending = 5;  // the poster's value is not kept
    MSG msg{};
    // Stale cancel mark and running state: the fill must reset both, or a reused record would
    // start out cancelled.
    msg.state.store(MSG_CANCELLED_MARK | MSG_STATE_RUNNING);
    msg_loop_fill(&msg, &posted, noop_handler, 3, 250);
    EXPECT_EQ(noop_handler, msg.handler);
    EXPECT_EQ(3, msg.repeat);
    EXPECT_EQ(250u, msg.timeout_ms);
    EXPECT_EQ(77u, msg.info.device);
    EXPECT_EQ(&user, msg.info.user_data);
    EXPECT_EQ(0, msg.info.pending);
    EXPECT_EQ(0, msg.state.load());

    MSG cancel{};
    cancel.info.device = 9;
    msg_loop_fill(&cancel, nullptr, noop_handler, 1, 0);  // no info: the record's stays
    EXPECT_EQ(9u, cancel.info.device);
}

class MsgLoopLists : public ::testing::Test {
  protected:
    void SetUp() override {
        list_init(&due_);
        list_init(&ready_);
        ASSERT_EQ(0, timer_wheel_init(&wheel_, 1000));
    }
    // Lists and wheel are released before msgs_ frees the messages they point to.
    void TearDown() override {
        list_clear(&due_);
        list_clear(&ready_);
        timer_wheel_uninit(&wheel_);
    }
    // Each MSG has its own heap block, so the returned pointer stays valid when msgs_ grows.
    MSG* make(uint32_t id, uint32_t timeout_ms, int16_t repeat) {
        msgs_.push_back(std::make_unique<MSG>());
        MSG* m = msgs_.back().get();
        m->msg_id = id;
        m->timeout_ms = timeout_ms;
        m->repeat = repeat;
        return m;
    }

    TIMER_WHEEL wheel_{};
    LIST due_{};
    LIST ready_{};
    std::vector<std::unique_ptr<MSG>> msgs_;
};

TEST_F(MsgLoopLists, ArmImmediateGoesToReadyOthersToWheel) {
    // A timeout of 0 means run now: the repeat count of 4 drops to 0, so the message does not come
    // round again.
    MSG* now_msg = make(1, 0, 4);
    now_msg->result = 7;
    now_msg->post_time_ms = 5;
    now_msg->state.store(MSG_CANCELLED_MARK | MSG_STATE_RUNNING);
    ASSERT_EQ(0, msg_loop_arm(&wheel_, &ready_, now_msg, 1000));
    EXPECT_EQ(0, now_msg->repeat);  // a last run
    EXPECT_EQ(0, now_msg->result);
    EXPECT_EQ(MSG_STATE_TIMING_OUT, msg_state(now_msg));
    EXPECT_NE(0, now_msg->state.load() & MSG_CANCELLED_MARK);  // the mark is kept
    EXPECT_EQ(5u, now_msg->post_time_ms);                      // not re-armed in time
    ASSERT_NE(nullptr, msg_loop_find_id(&ready_, 1));

    MSG* later = make(2, 50, 2);
    ASSERT_EQ(0, msg_loop_arm(&wheel_, &ready_, later, 1000));
    EXPECT_EQ(1000u, later->post_time_ms);
    EXPECT_EQ(2, later->repeat);
    EXPECT_EQ(MSG_STATE_IDLE, msg_state(later));
    EXPECT_EQ(nullptr, msg_loop_find_id(&ready_, 2));
    MSG* found = nullptr;
    // Taking message 2 back out of the wheel shows where it went; TIMER_SLOT_ANY spares the test
    // from knowing the slot.
    ASSERT_EQ(0, timer_wheel_remove(&wheel_, 2, TIMER_SLOT_ANY, &found));
    EXPECT_EQ(later, found);
}

TEST_F(MsgLoopLists, CancelMarksDueAndReadyMessages) {
    MSG* due = make(10, 100, 3);
    MSG* ready = make(11, 0, 0);
    msg_set_state(ready, MSG_STATE_TIMING_OUT);
    ASSERT_EQ(0, list_push(&due_, due));
    ASSERT_EQ(0, list_push(&ready_, ready));

    EXPECT_FALSE(msg_loop_cancel_listed(&due_, &ready_, 12));
    EXPECT_EQ(3, due->repeat);

    // Message 10 had three runs left. Cancelling cuts that to 1, and msg_loop_due_code uses up
    // this last one, 1 to 0, while reporting the cancellation.
    ASSERT_TRUE(msg_loop_cancel_listed(&due_, &ready_, 10));
    EXPECT_EQ(1, due->repeat);  // one more run, reported as cancelled
    EXPECT_EQ(MSG_CODE_CANCELLED, msg_loop_due_code(due));
    EXPECT_EQ(0, due->repeat);

    ASSERT_TRUE(msg_loop_cancel_listed(&due_, &ready_, 11));
    EXPECT_EQ(MSG_STATE_CANCELLING, msg_state(ready));

    // Queueing as cancelled ends the repeats, -1 becoming 0, and puts the message on the ready
    // list.
    MSG* wheel_msg = make(13, 100, -1);
    ASSERT_EQ(0, msg_loop_queue_cancelled(&ready_, wheel_msg));
    EXPECT_EQ(0, wheel_msg->repeat);
    EXPECT_EQ(MSG_STATE_CANCELLING, msg_state(wheel_msg));
    EXPECT_EQ(wheel_msg, static_cast<MSG*>(msg_loop_find_id(&ready_, 13)->data));
}

// A finite run costs one, 3 to 2, and the count stops at 0 instead of turning negative.
// MSG_REPEAT_FOREVER is left as it is. The cancel mark changes the code but not the counting: 2
// still goes to 1.
TEST(MsgLoop, DueCodeCountsFiniteRuns) {
    struct Case {
        int16_t repeat;
        bool marked;
        int16_t repeat_after;
        int32_t code;
    } cases[] = {
        {3, false, 2, MSG_CODE_TIMEOUT},  {1, false, 0, MSG_CODE_TIMEOUT},
        {0, false, 0, MSG_CODE_TIMEOUT},  {MSG_REPEAT_FOREVER, false, MSG_REPEAT_FOREVER, MSG_CODE_TIMEOUT},
        {2, true, 1, MSG_CODE_CANCELLED},
    };
    for (const Case& c : cases) {
        MSG msg{};
        msg.repeat = c.repeat;
        if (c.marked) msg.state.store(MSG_CANCELLED_MARK);
        EXPECT_EQ(c.code, msg_loop_due_code(&msg)) << c.repeat;
        EXPECT_EQ(c.repeat_after, msg.repeat) << c.repeat;
    }
}

}  // namespace
