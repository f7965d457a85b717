// Helpers of the engine-thread tests: a running engine thread, running code
// on it, and a recorder of handler calls.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_test_util.h"
#include "engine/runtime/pw_thread.h"

namespace enginetest {

using namespace std::chrono_literals;

struct Call {
    int32_t code;
    int32_t repeat_left;
    int32_t elapsed_ms;
    uint32_t msg_id;
    uint32_t device;
    uint16_t pending;
    std::chrono::steady_clock::time_point at;
};

// Collects handler calls; the message's user_data must point at it.
class Recorder {
  public:
    // Runs on the engine thread after the call was recorded.
    std::function<void(const MSG_INFO*, const Call&)> hook;

    static int32_t handler(const MSG_INFO* info, int32_t code, int32_t repeat_left, int32_t elapsed, uint32_t msg_id) {
        auto* self = static_cast<Recorder*>(info->user_data);
        Call call{code, repeat_left, elapsed, msg_id, info->device, info->pending, std::chrono::steady_clock::now()};
        // Everything under the lock: a waiter that saw the call may destroy
        // the recorder as soon as it gets the lock.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->calls_.push_back(call);
        if (self->hook) self->hook(info, call);
        self->cv_.notify_all();
        return 0;
    }

    bool wait_for(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

// Runs fn on the engine thread and waits for it (up to timeout).
inline void on_engine(const std::function<void()>& fn, std::chrono::seconds timeout = 10s) {
    struct Ctx {
        const std::function<void()>* fn;
        std::promise<void> done;
    } ctx{&fn, {}};
    auto fut = ctx.done.get_future();
    ASSERT_EQ(0, asyn_post_function(
                     [](void* arg) {
                         auto* c = static_cast<Ctx*>(arg);
                         (*c->fn)();
                         c->done.set_value();
                     },
                     &ctx));
    ASSERT_EQ(std::future_status::ready, fut.wait_for(timeout));
}

// A started engine thread for one test.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, pw_init(dir_.file("log.cfg").c_str()));
        ASSERT_NO_FATAL_FAILURE(before_start());
        ASSERT_EQ(0, asyn_start_thread(engine_init_, nullptr, engine_uninit_, nullptr));
        on_engine([this] { engine_thread_ = pthread_self(); });
    }
    void TearDown() override {
        EXPECT_EQ(0, asyn_stop_thread());
        after_stop();
        pw_uninit();
    }

    // Fixtures that run a module on the engine thread: work before the start
    // and after the stop, and the thread's init / uninit callbacks.
    virtual void before_start() {}
    virtual void after_stop() {}
    ASYN_THREAD_CB engine_init_ = nullptr;
    ASYN_THREAD_CB engine_uninit_ = nullptr;

    MSG_INFO info_for(Recorder* rec, uint16_t device_type = DEVICE_TYPE_NONE, uint16_t op = 0, uint32_t device = 0,
                      void* param = nullptr) {
        MSG_INFO info{};
        info.device = device;
        info.flags = MSG_INFO_FLAGS;
        info.device_type = device_type;
        info.operation = op;
        info.op_param = param;
        info.user_data = rec;
        return info;
    }

    // Posts from the engine thread; returns the id.
    uint32_t post(const MSG_INFO& info, int16_t repeat, uint32_t timeout_ms) {
        uint32_t id = 0;
        int32_t ret = -100;
        on_engine([&] { ret = asyn_post_msg(&info, Recorder::handler, repeat, timeout_ms, &id); });
        EXPECT_EQ(0, ret);
        return id;
    }

    pwtest::TempDir dir_;
    pthread_t engine_thread_{};
};

}  // namespace enginetest
