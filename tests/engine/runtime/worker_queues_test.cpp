#include "engine/runtime/worker_queues.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_test_util.h"

namespace {

class WorkerQueues : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, pw_init(dir_.file("log.cfg").c_str()));
        ASSERT_EQ(0, worker_queues_init(&wq_));
    }
    void TearDown() override {
        worker_queues_destroy(&wq_);
        pw_uninit();
    }
    MSG* msg(uint32_t id) {
        msgs_.push_back(std::make_unique<MSG>());
        msgs_.back()->msg_id = id;
        return msgs_.back().get();
    }

    pwtest::TempDir dir_;
    WORKER_QUEUES wq_;
    std::vector<std::unique_ptr<MSG>> msgs_;
};

TEST_F(WorkerQueues, SubmitTakeCompleteCollect) {
    MSG* a = msg(1);
    ASSERT_EQ(0, worker_submit(&wq_, a, 0));
    EXPECT_EQ(MSG_STATE_QUEUED, msg_state(a));
    EXPECT_EQ(1, a->worker_refs);
    EXPECT_EQ(ERR_WORKER_MSG_STATE, worker_submit(&wq_, a, 0));  // not idle any more
    MSG* taken = nullptr;
    ASSERT_EQ(0, worker_take(&wq_, &taken));
    ASSERT_EQ(a, taken);
    EXPECT_EQ(MSG_STATE_RUNNING, msg_state(a));
    ASSERT_EQ(0, worker_take(&wq_, &taken));
    EXPECT_EQ(nullptr, taken);
    ASSERT_EQ(0, worker_complete(&wq_, 2249, a));
    MSG* back = nullptr;
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    ASSERT_EQ(a, back);
    EXPECT_EQ(2249, a->result);
    EXPECT_EQ(0, a->worker_refs);
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    EXPECT_EQ(nullptr, back);
}

TEST_F(WorkerQueues, WithdrawnRequestIsNeverSeenAndCollectedFirst) {
    MSG* a = msg(1);
    MSG* b = msg(2);
    MSG* c = msg(3);
    ASSERT_EQ(0, worker_submit(&wq_, a, 1));
    ASSERT_EQ(0, worker_submit(&wq_, b, 1));
    ASSERT_EQ(0, worker_submit(&wq_, c, 1));
    ASSERT_EQ(0, worker_withdraw(&wq_, b, MSG_STATE_CANCELLING));
    EXPECT_EQ(MSG_STATE_CANCELLING, msg_state(b));
    MSG* taken = nullptr;
    ASSERT_EQ(0, worker_take(&wq_, &taken));
    EXPECT_EQ(a, taken);
    ASSERT_EQ(0, worker_complete(&wq_, 0, a));
    ASSERT_EQ(0, worker_take(&wq_, &taken));
    EXPECT_EQ(c, taken);  // b was skipped
    // Withdrawing a running request only changes its state.
    ASSERT_EQ(0, worker_withdraw(&wq_, c, MSG_STATE_TIMING_OUT));
    EXPECT_EQ(MSG_STATE_TIMING_OUT, msg_state(c));
    ASSERT_EQ(0, worker_take(&wq_, &taken));
    EXPECT_EQ(nullptr, taken);
    MSG* back = nullptr;
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    EXPECT_EQ(b, back);  // the withdrawn list comes first
    EXPECT_EQ(0, b->worker_refs);
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    EXPECT_EQ(a, back);
    EXPECT_EQ(ERR_WORKER_MSG_STATE, worker_withdraw(&wq_, msg(9), MSG_STATE_CANCELLING));  // idle
}

TEST_F(WorkerQueues, RequeueHandsTheMessageOverTwice) {
    MSG* a = msg(1);
    EXPECT_EQ(ERR_WORKER_MSG_STATE, worker_requeue(&wq_, a, MSG_STATE_CANCELLING));
    ASSERT_EQ(0, worker_submit(&wq_, a, 0));
    ASSERT_EQ(0, worker_requeue(&wq_, a, MSG_STATE_CANCELLING));
    EXPECT_EQ(2, a->worker_refs);
    EXPECT_EQ(MSG_STATE_CANCELLING, msg_state(a));
    MSG* first = nullptr;
    MSG* second = nullptr;
    ASSERT_EQ(0, worker_take_plain(&wq_, &first));
    ASSERT_EQ(0, worker_take_plain(&wq_, &second));
    EXPECT_EQ(a, first);
    EXPECT_EQ(a, second);
    EXPECT_EQ(MSG_STATE_CANCELLING, msg_state(a));  // plain takes leave the state alone
    ASSERT_EQ(0, worker_complete(&wq_, -1, a));
    ASSERT_EQ(0, worker_complete(&wq_, -1, a));
    MSG* back = nullptr;
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    EXPECT_EQ(1, a->worker_refs);
    ASSERT_EQ(0, worker_collect(&wq_, &back));
    EXPECT_EQ(0, a->worker_refs);
}

TEST_F(WorkerQueues, CompletingWorkerWaitsForRoom) {
    // More completions than the queue holds: the worker waits on the room
    // semaphore until the engine side collects.
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        MSG* m = msg(static_cast<uint32_t>(i + 1));
        ASSERT_EQ(0, worker_submit(&wq_, m, 0));
    }
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            MSG* m = nullptr;
            ASSERT_EQ(0, worker_take(&wq_, &m));
            ASSERT_NE(nullptr, m);
            ASSERT_EQ(0, worker_complete(&wq_, i, m));
        }
    });
    int collected = 0;
    for (int spins = 0; collected < kCount && spins < 100000; ++spins) {
        MSG* back = nullptr;
        ASSERT_EQ(0, worker_collect(&wq_, &back));
        if (back == nullptr) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        EXPECT_EQ(static_cast<uint32_t>(collected + 1), back->msg_id);
        EXPECT_EQ(collected, back->result);
        collected++;
    }
    worker.join();
    EXPECT_EQ(kCount, collected);
}

}  // namespace
