// The cloud-play quality requests as the engine's feedback entry receives
// them (the fake engine behind the seam): the stall codes by buffer type, the
// network word, the play speed cut to a whole number, and no first-buffer or
// stall report for a local video.
#include "statistics/FZLogicVodReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "platform/app_environment.h"
#include "platform/reachability.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZVodReportInterface.h"

namespace {

// The fixture loads the shared user, play and device objects with fixed values, and the tests
// compare the engine's recorded calls with text built from those same values. A changed value in
// SetUp therefore needs the same change in head, vod or the tails.
class FZLogicVodReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FZVodReportInterface::setImageAddress("http://127.0.0.1:9/stat/s.gif");
        auto user = qe_globalClassObject<FZUserData>();
        // This is the largest unsigned 64-bit number. A signed conversion on the way to the u=
        // field would print -1, and a 32-bit one would lose digits.
        user->ullUserId = 18446744073709551615ull;
        user->usVipRank = 3;
        auto play = qe_globalClassObject<FZPlayData>();
        play->strGcid = "ABCDEF0123";
        play->strVodServerHost = "10.0.0.7";
        // The space, colon, slashes and query make the escaping visible: ":" becomes %3A, the
        // space %20 and "?" %3F, as in vod below.
        play->strCurrentUrl = "http://v.invalid/a b.mp4?x=1";
        play->iPlayType = 0;
        qe_globalClassObject<FZDeviceData>()->strModel = "iPad4,1";
        FZSupportCore::shareSupportCore()->setAssistLayer(FZAssistLayer::make());
    }
    void TearDown() override {
        // The forced network status and the image address are set through static calls and outlive
        // the fixture, so they are put back for the tests that follow.
        Reachability::setStatusForTesting(std::nullopt);
        FZVodReportInterface::setImageAddress("http://vodstat.nimbera.invalid/stat/s.gif");
    }

    // Returns the argument of each feedback call since the fixture was built. Reading does not
    // empty the list, so a second call in the same test sees the earlier requests too.
    std::vector<std::string> sent() {
        EXPECT_TRUE(FZVodReportInterface::defaultFZVodReportInterface()->waitUntilSent(30));
        std::vector<std::string> out;
        // The prefix is 18 characters long, so substr starts at 18, and the length of size minus
        // 19 also drops the closing parenthesis.
        for (const std::string& c : fake.calls())
            if (c.rfind("ozr_feedback_post(", 0) == 0) out.push_back(c.substr(18, c.size() - 19));
        return out;
    }

    AppEnvironment env;
    FakeOzr fake;
    FZLogicVodReport logic;
    const std::string head =
        "http://127.0.0.1:9/stat/s.gif?p=null&u=18446744073709551615&v=3&usertype=3&from=IosVod&d=null";
    const std::string vod = "http%3A%2F%2Fv.invalid%2Fa%20b.mp4%3Fx%3D1";
};

TEST_F(FZLogicVodReportTest, RequestsAsTheServerSeesThem) {
    Reachability::setStatusForTesting(1);
    logic.reqFirstBufferReport(2);
    // Types 0, 1 and 2 must give e=-3, -2 and -5, which is no arithmetic sequence. 12.5 and 40.25
    // are exact in binary, so their six decimals carry no rounding noise.
    logic.reqBufferReport(12.5f, "http://v.invalid/a b.mp4?x=1", 0);
    logic.reqBufferReport(40.25f, "http://v.invalid/a b.mp4?x=1", 1);
    Reachability::setStatusForTesting(2);
    logic.reqBufferReport(0.0f, "http://v.invalid/a b.mp4?x=1", 2);
    // 1234.9 must arrive as s=1234: the fraction is cut, where rounding would give 1235.
    logic.reqPlaySpeedReport(1234.9f);
    // Status 0 is expected to read wifi like status 1; of the three values tried here, 2 alone
    // gives 3g.
    Reachability::setStatusForTesting(0);
    logic.reqPlaySpeedReport(7.0f);
    const std::string tailWifi = "&playnet=wifi&phonemode=iPad4,1&final_server_host=10.0.0.7";
    const std::string tail3g = "&playnet=3g&phonemode=iPad4,1&final_server_host=10.0.0.7";
    const std::vector<std::string> expected = {
        head + "&f=firstbuffer&gcid=null&ygcid=ABCDEF0123&time=2&playtype=null&flashversion=null" + tailWifi,
        head + "&f=buffer&gcid=ABCDEF0123&gdl=null&vod=" + vod + "&t=12.500000&e=-3" + tailWifi,
        head + "&f=buffer&gcid=ABCDEF0123&gdl=null&vod=" + vod + "&t=40.250000&e=-2" + tailWifi,
        head + "&f=buffer&gcid=ABCDEF0123&gdl=null&vod=" + vod + "&t=0.000000&e=-5" + tail3g,
        head + "&f=playspeed&gcid=ABCDEF0123&s=1234&vod=" + vod + tail3g,
        head + "&f=playspeed&gcid=ABCDEF0123&s=7&vod=" + vod + tailWifi,
    };
    // Comparing whole lists also catches an extra, missing or reordered request.
    EXPECT_EQ(sent(), expected);
}

TEST_F(FZLogicVodReportTest, LocalVideoSendsNoBufferReports) {
    qe_globalClassObject<FZPlayData>()->iPlayType = 1;
    logic.reqFirstBufferReport(3);
    logic.reqBufferReport(1.0f, "/tmp/a.mp4", 1);
    EXPECT_TRUE(sent().empty());
    // the speed report is the caller's choice
    qe_globalClassObject<FZPlayData>()->strGcid.clear();
    logic.reqPlaySpeedReport(1.5f);
    // The size is asserted before sent()[0] is read, since indexing an empty vector is undefined.
    // It also shows that the two local-video calls above added nothing.
    ASSERT_EQ(sent().size(), 1u);
    // An empty gcid is written as (null). The "&" after s=1 keeps a longer number such as 15 from
    // matching.
    EXPECT_NE(sent()[0].find("&f=playspeed&gcid=(null)&s=1&"), std::string::npos);
}

}  // namespace
