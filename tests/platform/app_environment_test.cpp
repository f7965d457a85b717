// The resettable application environment: one line gives a clean run loop on
// the virtual clock, no observers, fresh defaults in a temporary home folder,
// and the higher layers' reset steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "platform/device_facts.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"

namespace {

// Two rounds run the same checks and then the same mess, so the second round's checks prove that
// the first environment cleared what it was left with.
TEST(AppEnvironmentTest, EachEnvironmentStartsCleanAndLeavesNothingBehind) {
    std::string first_root;
    int observer = 0;
    for (int round = 0; round < 2; ++round) {
        AppEnvironment env;
        SCOPED_TRACE(round);
        EXPECT_TRUE(RunLoop::main().usesVirtualClock());
        EXPECT_EQ(RunLoop::main().now(), 0.0);
        EXPECT_EQ(RunLoop::main().pendingCount(), 0u);
        EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), 0u);
        EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey("left").isNil());
        EXPECT_EQ(device_facts_home_path(), env.root());
        EXPECT_TRUE(std::filesystem::is_directory(device_facts_documents_path()));
        EXPECT_TRUE(std::filesystem::is_directory(device_facts_caches_path()));
        EXPECT_EQ(NSUserDefaults::standardUserDefaults()->path(), env.root() + "/Library/Preferences/nimbera.json");
        if (round == 0) first_root = env.root();
        // The first round only checks that the root is not empty; the second checks that it got a
        // folder of its own, different from the first.
        EXPECT_NE(env.root(), round == 1 ? first_root : std::string());

        // Leave some of everything behind.
        NSUserDefaults::standardUserDefaults()->setBool(true, "left");
        // Never removed here: the next round must find an observer count of 0 all the same.
        NSNotificationCenter::defaultCenter().addObserver(
            &observer, [](const NSNotification&) {}, "n");
        bool ran = false;
        RunLoop::main().performOnMain([&] { ran = true; });
        // Due at 5 while the clock only reaches 1, so it is still pending when the environment
        // ends. If it survived, the pending count of the next round would show it.
        NSTimer::scheduledTimerWithTimeInterval(5, false, [](NSTimer&) { FAIL() << "a timer of an old test ran"; });
        env.advance(1);
        EXPECT_TRUE(ran);
        EXPECT_EQ(RunLoop::main().now(), 1.0);
    }
    // After the last environment its temporary folder is deleted, the run loop is back on the real
    // clock and the home path no longer points into it.
    EXPECT_FALSE(std::filesystem::exists(first_root));
    EXPECT_FALSE(RunLoop::main().usesVirtualClock());
    EXPECT_NE(device_facts_home_path(), first_root);
}

TEST(AppEnvironmentTest, ResetStepsRunLastRegisteredFirstAndRegisteringAgainReplaces) {
    std::vector<std::string> log;
    addAppEnvironmentResetStep("test.lower", [&] { log.push_back("lower"); });
    addAppEnvironmentResetStep("test.upper", [&] { log.push_back("upper"); });
    // Registering a known name swaps the step but keeps its place. Had it moved to the end, "lower
    // again" would be logged before "upper".
    addAppEnvironmentResetStep("test.lower", [&] { log.push_back("lower again"); });
    resetAppEnvironment();
    EXPECT_EQ(log, (std::vector<std::string>{"upper", "lower again"}));
    // Steps that outlive this test must not touch its locals.
    addAppEnvironmentResetStep("test.lower", nullptr);
    addAppEnvironmentResetStep("test.upper", nullptr);
    resetAppEnvironment();
    // Still the two entries of the first reset: a null step replaced each closure, so nothing was
    // logged again.
    EXPECT_EQ(log.size(), 2u);
}

TEST(AppEnvironmentTest, AGivenRootIsUsedAndKept) {
    std::string root = (std::filesystem::temp_directory_path() / "nimbera-env-given").string();
    // Clears what an interrupted run may have left, so the file found below was written by this
    // one.
    std::filesystem::remove_all(root);
    {
        AppEnvironment env(AppEnvironment::Options{false, root});
        EXPECT_FALSE(RunLoop::main().usesVirtualClock());
        EXPECT_EQ(env.root(), root);
        EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->setInteger(4, "kept"));
    }
    // Checked after the environment has gone: unlike a temporary root, a given one is not deleted,
    // so the test removes it itself.
    EXPECT_TRUE(std::filesystem::exists(root + "/Library/Preferences/nimbera.json"));
    std::filesystem::remove_all(root);
}

}  // namespace
