// The engine seam: the engine's own entry points by default, a fake while one
// is installed, and the fake's log, statuses and callbacks from its own thread.
#include "core/FZOzr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/fakes/fake_ozr.h"

namespace {

std::atomic<uint32_t> g_notified{0};
std::thread::id g_notify_thread;

void onTask(uint32_t taskId, const OZR_TASK_INFO*) {
    g_notify_thread = std::this_thread::get_id();
    g_notified = taskId;
}

TEST(FZOzrTest, EngineTableByDefaultFakeWhileInstalled) {
    EXPECT_EQ(&FZOzr(), &FZOzrEngineTable());
    EXPECT_EQ(FZOzr().ozr_parse_magnet_link, &::ozr_parse_magnet_link);
    EXPECT_EQ(FZOzr().ozr_get_peer_id(), nullptr);  // the engine does not run
    {
        FakeOzr fake;
        EXPECT_NE(&FZOzr(), &FZOzrEngineTable());
        EXPECT_STREQ(FZOzr().ozr_get_peer_id(), "0123456789ABCDEF");
        fake.setStatus("ozr_init", 3672);
        EXPECT_EQ(FZOzr().ozr_init("/data", 5), 3672);
        EXPECT_EQ(FZOzr().ozr_set_ui_version("1.0", 42, 0), 0);
        EXPECT_EQ(fake.calls(),
                  (std::vector<std::string>{"ozr_get_peer_id", "ozr_init(/data)", "ozr_set_ui_version(1.0,42,0)"}));

        EXPECT_FALSE(fake.fireTaskNotify(7, OZR_TASK_INFO{}));
        EXPECT_EQ(FZOzr().ozr_set_task_notify_callback(onTask), 0);
        EXPECT_TRUE(fake.fireTaskNotify(7, OZR_TASK_INFO{}));
        EXPECT_EQ(g_notified.load(), 7u);
        EXPECT_NE(g_notify_thread, std::this_thread::get_id());
    }
    EXPECT_EQ(&FZOzr(), &FZOzrEngineTable());
}

}  // namespace
