// Play statistics on the virtual clock: the open and play times, stall kinds
// with their quality reports (fake engine), Wi-Fi and cellular time, the
// failed open, and observing once per playback.
#include "statistics/FZLogicPlayerStatistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "core/FZAssistLayer.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodReport.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "statistics/FZVodReportInterface.h"
#include "ui/UIApplication.h"

namespace {

// Drives the play statistics by hand, as a player would, while time moves just when a test
// advances the main run loop. Results come out by three routes: totals in the global FZReportData,
// a finished notification whose error is noted as text, and quality reports read back from the
// fake engine's call list. The global objects live in the fixture's environment, so SetUp fills
// the play data before a test starts a playback. Reports travel on another thread, so a test has
// to wait for the sender before it reads the engine's calls.
class CountingSpeedTest : public FZLogicVodSpeedTest {
  public:
    // Counts the request and does not call the base class, so a test can tell how often a stall
    // led to a speed test.
    void reqVodSpeedTestRegist() override { ++registrations; }
    int registrations = 0;
};

class FZLogicPlayerStatisticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ties the statistics to the run loop's virtual time, so advance(3.7) is measured as 3.7
        // seconds. The constant offset cancels out in each duration.
        FZLogicReport::setClock([] { return 1e6 + RunLoop::main().now(); });
        auto play = qe_globalClassObject<FZPlayData>();
        // Type 0 gets quality reports; the local video test switches to 1, which gets none.
        play->iPlayType = 0;
        // The fraction shows how the total is stored: 5400.8 ends up as 5400 in llTotalMovieTime.
        play->fVideoTotalTime = 5400.8f;
        play->strCurrentUrl = "http://v.invalid/a.mp4";
        stats = std::make_shared<FZLogicPlayerStatistics>();
        stats->setVodReportLogic(std::make_shared<FZLogicVodReport>());
        stats->setVodSpeedTestLogic(speedTest);
        // Registered under the fixture's address, which is also the key TearDown uses to remove
        // it. The handler writes into the fixture, so it must not outlive it.
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification& n) {
                // A close without an error is noted as "nil", otherwise the entry is domain, code
                // and text separated by spaces. The number of entries therefore equals the number
                // of finished notifications.
                auto e = NSNotification_FZ::parameter(n).objectAs<NSError>();
                finished.push_back(e ? e->domain() + " " + std::to_string(e->code()) + " " + e->localizedDescription()
                                     : "nil");
            },
            kFZNotificationPlayerStatisticsFinished);
    }
    void TearDown() override {
        // Quality reports are posted on the sender's own thread: let them
        // reach the fake engine before it goes.
        EXPECT_TRUE(FZVodReportInterface::defaultFZVodReportInterface()->waitUntilSent(30));
        // The observer and the clock are global, so both are taken back before the next test
        // builds its own fixture.
        NSNotificationCenter::defaultCenter().removeObserver(this);
        FZLogicReport::setClock(nullptr);
    }

    // Returns the value of the f parameter of each feedback call, in the order the engine received
    // them. Waiting first matters, since a report still queued would be missing from the list.
    std::vector<std::string> quality() {
        EXPECT_TRUE(FZVodReportInterface::defaultFZVodReportInterface()->waitUntilSent(30));
        std::vector<std::string> out;
        for (const std::string& c : fake.calls()) {
            const size_t f = c.find("&f=");
            // rfind with position 0 is a starts-with test. The 3 skips "&f=" itself, and the cut
            // stops before "&playnet=", so "&f=playspeed&s=0&playnet=1" would give
            // "playspeed&s=0".
            if (c.rfind("ozr_feedback_post(", 0) == 0 && f != std::string::npos)
                out.push_back(c.substr(f + 3, c.find("&playnet=") - f - 3));
        }
        return out;
    }
    // Stands in for the network monitor: status 1 is counted as Wi-Fi time and 2 as cellular time
    // in the tests below.
    static void network(int status) {
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationNetworkStatusChanged, Value(status), nullptr);
    }
    static void advance(double s) { RunLoop::main().advance(s); }

    AppEnvironment env;
    // Declared before the statistics object, so it is destroyed after it.
    FakeOzr fake;
    std::shared_ptr<CountingSpeedTest> speedTest = std::make_shared<CountingSpeedTest>();
    std::shared_ptr<FZLogicPlayerStatistics> stats;
    std::vector<std::string> finished;
};

TEST_F(FZLogicPlayerStatisticsTest, OpenPlayClose) {
    stats->start();
    stats->loadStart();
    advance(3.7);
    stats->loadEnd();
    stats->downloadSpeedRecord(500);  // outside a stall: not counted
    advance(60);
    stats->end();
    auto bag = qe_globalClassObject<FZReportData>();
    // Load time runs from loadStart to loadEnd, and play time from there to end, so the 3.7
    // seconds of opening are not part of the 60.
    EXPECT_NEAR(bag->fTotalLoadTime, 3.7, 1e-3);
    EXPECT_NEAR(bag->fTotalPlayTime, 60, 1e-3);
    EXPECT_EQ(bag->llTotalMovieTime, 5400);
    EXPECT_EQ(bag->iInterruptBufferCount + bag->iDragBufferCount + bag->iForegroundBufferCount, 0);
    EXPECT_EQ(bag->fDownloadSpeedAtBuffering, 0);
    EXPECT_EQ(finished, std::vector<std::string>{"nil"});
    // The speed report goes out even without a stall, with an average of 0. The address is
    // percent-escaped because it is itself a parameter of the form.
    EXPECT_EQ(quality(), std::vector<std::string>{"playspeed&gcid=(null)&s=0&vod=http%3A%2F%2Fv.invalid%2Fa.mp4"});
    EXPECT_FALSE(stats->isObserving());
}

TEST_F(FZLogicPlayerStatisticsTest, StallKindsAndTheirReports) {
    // Comes back in the stall reports as t=12.500000, the position printed with six decimals.
    qe_globalClassObject<FZPlayData>()->fVideoCurrentTime = 12.5f;
    stats->start();
    stats->loadStart();
    stats->loadEnd();
    stats->bufferStart();  // first buffering
    stats->downloadSpeedRecord(100);
    advance(2.9);
    stats->bufferEnd();
    // Marks the next stall as caused by dragging. The mark is used up by it, since the stall after
    // that one counts as an interruption.
    stats->seekRecord();
    stats->bufferStart();
    stats->downloadSpeedRecord(300);
    advance(1.5);
    stats->bufferEnd();
    stats->bufferStart();  // no seek: an interruption
    advance(0.5);
    stats->bufferEnd();
    // Three stalls have ended by now, the first buffering, the drag and the interruption, and
    // together they asked for a single speed test.
    EXPECT_EQ(speedTest->registrations, 1);
    // Coming to the foreground opens a stall by itself: there is no bufferStart here, yet the next
    // bufferEnd records 0.25 seconds.
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationWillEnterForegroundNotification, nullptr);
    advance(0.25);
    stats->bufferEnd();
    // Makes the following stall count as a definition switch, although no seek or foreground
    // change preceded it.
    stats->playerSwitchMovieDefinition(2);
    stats->bufferStart();
    advance(1);
    stats->bufferEnd();
    stats->bufferEnd();  // no stall open: ignored
    stats->end();
    auto bag = qe_globalClassObject<FZReportData>();
    EXPECT_NEAR(bag->fFirstBufferTime, 2.9, 1e-3);
    EXPECT_EQ(bag->iDragBufferCount, 1);
    EXPECT_NEAR(bag->fTotalDragBufferTime, 1.5, 1e-3);
    EXPECT_EQ(bag->iInterruptBufferCount, 1);
    EXPECT_NEAR(bag->fTotalInterruptBufferTime, 0.5, 1e-3);
    EXPECT_EQ(bag->iForegroundBufferCount, 1);
    EXPECT_NEAR(bag->fTotalForegroundBufferTime, 0.25, 1e-3);
    EXPECT_EQ(bag->iLevelSwitchBufferCount, 1);
    // The mean of the samples taken during stalls, (100 + 300) / 2, across two stalls of different
    // kinds.
    EXPECT_EQ(bag->fDownloadSpeedAtBuffering, 200);
    const std::string vod = "vod=http%3A%2F%2Fv.invalid%2Fa.mp4&t=12.500000";
    // In stall order: the first buffering with 2.9 seconds cut to 2, then drag as -3, interruption
    // as -5, and foreground and definition switch both as -2. The average speed comes last, at the
    // close.
    const std::vector<std::string> expected = {
        "firstbuffer&gcid=null&ygcid=(null)&time=2&playtype=null&flashversion=null",
        "buffer&gcid=(null)&gdl=null&" + vod + "&e=-3",
        "buffer&gcid=(null)&gdl=null&" + vod + "&e=-5",
        "buffer&gcid=(null)&gdl=null&" + vod + "&e=-2",
        "buffer&gcid=(null)&gdl=null&" + vod + "&e=-2",
        "playspeed&gcid=(null)&s=200&vod=http%3A%2F%2Fv.invalid%2Fa.mp4",
    };
    EXPECT_EQ(quality(), expected);
}

TEST_F(FZLogicPlayerStatisticsTest, WifiThenCellular) {
    stats->start();
    network(1);
    advance(10);
    network(2);
    network(2);  // unchanged: ignored
    advance(5);
    // Closes the cellular period that is still running; without a closing status change, this is
    // where its 5 seconds are added up.
    stats->end();
    auto bag = qe_globalClassObject<FZReportData>();
    EXPECT_NEAR(bag->fTotalWifiTime, 10, 1e-3);
    EXPECT_NEAR(bag->fTotalWWANTime, 5, 1e-3);
}

TEST_F(FZLogicPlayerStatisticsTest, FailedOpenAndLocalVideo) {
    qe_globalClassObject<FZPlayData>()->iPlayType = 1;
    stats->start();
    stats->loadStart();
    advance(1);
    // The failure is set before loadEnd, and the two calls together give a single finished
    // notification, without any call to end.
    stats->setLPlayResult(518);
    stats->loadEnd();
    EXPECT_EQ(finished, std::vector<std::string>{"FZLogicErrorDomain 518 播放器错误"});
    EXPECT_TRUE(quality().empty());  // a local video sends no quality reports
}

TEST_F(FZLogicPlayerStatisticsTest, ObservesOncePerPlaybackAndClosesAnOpenStall) {
    // Taken after SetUp, so the fixture's own observer is already in the count and the differences
    // belong to the statistics alone.
    const size_t before = NSNotificationCenter::defaultCenter().observerCount();
    stats->start();
    stats->start();
    // Two starts add three observers, not six.
    EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), before + 3);
    stats->loadStart();
    stats->loadEnd();
    stats->bufferStart();
    advance(2);
    // Ends the playback in the middle of a stall; the 2 seconds so far are still booked as first
    // buffering time.
    stats->end();
    EXPECT_NEAR(qe_globalClassObject<FZReportData>()->fFirstBufferTime, 2, 1e-3);
    EXPECT_EQ(NSNotificationCenter::defaultCenter().observerCount(), before);
    // The observers are gone by now, so going to the background must not finish the same playback
    // a second time.
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationDidEnterBackgroundNotification, nullptr);
    EXPECT_EQ(finished.size(), 1u);
}

}  // namespace
