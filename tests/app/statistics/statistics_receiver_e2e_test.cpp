// Records and feedback through the real engine to a loopback receiver (a
// Python fake that logs each request line as it arrived and decodes the
// feedback form with Python's base64): the engine's statistics host and port
// settings point at it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/NSNotification_FZ.h"
#include "engine/runtime/ozr_settings.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZFeedbackInterface.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodReport.h"
#include "statistics/FZVodReportInterface.h"
#include "core/FZPlayData.h"
#include "core/FZUserData.h"
#include "statistics/FZReportInterface.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file afresh on each call. A file that does not exist yet gives an empty vector,
// so the log can be polled before the first request is written.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Polls in real time every 20 ms and tests once more after the deadline, so a condition met during
// the last sleep still counts. It blocks the thread without turning the run loop, so it suits log
// lines and engine state, not notifications delivered on the main loop.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Runs the real engine against a receiver process on a free-standing log file. A test triggers a
// report, waits until the log shows it and compares the logged text, so what is checked is what
// travelled over the socket.
class StatisticsReceiverE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        log = dir.path() + "/requests.log";
        receiver = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/stats_receiver_fake.py", log},
            true);
        // The receiver prints its port as its first line. atoi gives 0 for text that is not a
        // number, which the next check turns into a failure before the engine is pointed at a
        // useless port.
        port = std::atoi(receiver->line().c_str());
        ASSERT_GT(port, 0);
        const std::string engineDir = dir.path() + "/engine";
        ASSERT_EQ(mkdir(engineDir.c_str(), 0755), 0);
        ASSERT_EQ(ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())), 0);
        // Host and port are set after ozr_init and before the network is opened, so no record can
        // leave for another destination.
        ASSERT_EQ(ozr_settings_set_str("system.report_host", "127.0.0.1"), 0);
        ASSERT_EQ(ozr_settings_set_int("system.report_port", port), 0);
        // Both 0 and -1 are accepted from this call. What decides is the state polled below, which
        // must reach 2 before a test may post.
        const int32_t rc = ozr_open_network(-1);
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        ASSERT_TRUE(waitFor([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
    }
    void TearDown() override {
        // The three senders are drained while the engine is up and the receiver still listens, as
        // the receiver member is destroyed after TearDown. Calling ozr_uninit first would pull the
        // engine from under records still waiting.
        FZReportInterface::defaultReportInterface()->waitUntilSent(30);
        FZFeedbackInterface::defaultFeedbackInterface()->waitUntilSent(30);
        FZVodReportInterface::defaultFZVodReportInterface()->waitUntilSent(30);
        ozr_uninit();
        // Event rows are static, so rows set by one test would otherwise show up in the next.
        FZLogicReport::clearEventRows();
    }

    AppEnvironment env;
    test_util::TempDir dir{"stats_receiver"};
    std::string log;
    // Declared after dir and therefore destroyed before it, so the process object goes before the
    // directory holding its log.
    std::unique_ptr<test_util::ChildProcess> receiver;
    int port = 0;
};

TEST_F(StatisticsReceiverE2E, RecordsArriveOneRequestLineEach) {
    auto device = qe_globalClassObject<FZDeviceData>();
    device->strPeerId = "0123456789ABCDEF";
    device->strSystemVersion = "12.1";
    auto app = qe_globalClassObject<FZAppData>();
    app->strAppVersion = "1.2.3";
    app->strChannelId = "0x10800000";
    auto logic = std::make_shared<FZLogicReport>();
    logic->start();
    FZReportEventRows rows;
    // Fields are callables whose values follow the common u1 to u6, here as u7 and u8. The first
    // value shows the escaping: = becomes %3D, & becomes %26, the space %20 and the line break
    // %0D%0A, while the colon, slashes and question mark stay. The second is already escaped and
    // must arrive unchanged, without its % signs being escaped again.
    rows.fields = {[] { return std::optional<std::string>("http://a.invalid/x?y=1&z=2 3\r\n"); },
                   [] { return std::optional<std::string>("%E6%92%AD"); }};
    FZLogicReport::setEventRows(FZReportEventWebOpen, rows);
    // With no fields of its own, this event's record holds the common part and rd alone.
    FZLogicReport::setEventRows(FZReportEventAirPlayUse, FZReportEventRows());
    logic->report(FZReportEventWebOpen);
    logic->report(FZReportEventAirPlayUse);
    // report() does not wait for delivery, so the test waits for two lines. It then looks each
    // event up by name, which leaves the order of arrival open.
    ASSERT_TRUE(waitFor([&] { return lines(log).size() >= 2; }));
    const std::vector<std::string> got = lines(log);
    bool sawWeb = false, sawAir = false;
    for (const std::string& l : got) {
        if (l.find("fz_iphone_web_open") != std::string::npos) {
            sawWeb = true;
            // regex_match must cover the whole line, so an extra or missing field fails. Only u6
            // and rd are patterns, since their values differ from run to run.
            EXPECT_TRUE(std::regex_match(
                l, std::regex("GET /\\?u=fz_iphone_web_open&u1=0123456789ABCDEF&u2=1\\.2\\.3&u3=0x10800000&u4=12\\.1"
                              "&u5=0&u6=[0-9]+&u7=http://a\\.invalid/x\\?y%3D1%26z%3D2%203%0D%0A&u8=%E6%92%AD"
                              "&rd=[0-9]{1,3}")))
                << l;
        }
        if (l.find("fz_iphone_airplay_use") != std::string::npos) {
            sawAir = true;
            EXPECT_TRUE(std::regex_match(l, std::regex("GET /\\?u=fz_iphone_airplay_use&u1=0123456789ABCDEF"
                                                       "&u2=1\\.2\\.3&u3=0x10800000&u4=12\\.1&u5=0&u6=[0-9]+"
                                                       "&rd=[0-9]{1,3}")))
                << l;
        }
    }
    EXPECT_TRUE(sawWeb && sawAir);
}

TEST_F(StatisticsReceiverE2E, FeedbackFormDecodedByTheReceiver) {
    auto device = qe_globalClassObject<FZDeviceData>();
    device->strPeerId = "0123456789ABCDEF";
    device->strModel = "iPad4,1";
    device->strSystemVersion = "12.1";
    qe_globalClassObject<FZAppData>()->strAppVersion = "1.2.3";
    // The address is static, so it is put back at the end of the test for those that follow.
    FZLogicReport::setFeedbackServerAddress("http://127.0.0.1:" + std::to_string(port) + "/accordServer");
    auto logic = std::make_shared<FZLogicReport>();
    std::vector<std::string> results;
    // The callback writes to results by reference, so the observer has to be removed before that
    // vector goes out of scope.
    NSNotificationCenter::defaultCenter().addObserver(
        this,
        [&](const NSNotification& n) { results.push_back(NSNotification_FZ::parameter(n).isNil() ? "nil" : "error"); },
        kFZNotificationSendFeedbackResult);
    // A null return means the feedback was accepted. The second call has the same text but no mail
    // address, and still counts as a repeat.
    EXPECT_EQ(logic->feedback({Value("slow & stuck = yes"), Value("x@y.invalid")}), nullptr);
    EXPECT_NE(logic->feedback({Value("slow & stuck = yes")}), nullptr);  // a repeat sends nothing
    // Results arrive as notifications, so this wait turns the main run loop, which waitFor does
    // not do.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return results.size() == 2; }, 60));
    // The refusal of the repeat is reported first, although it was the second call: it needs no
    // network, while the success waits for the receiver's answer.
    EXPECT_EQ(results, (std::vector<std::string>{"error", "nil"}));
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& l : lines(log))
            if (l.rfind("FEEDBACK", 0) == 0) return true;
        return false;
    }));
    std::vector<std::string> feedback;
    for (const std::string& l : lines(log))
        if (l.rfind("FEEDBACK", 0) == 0) feedback.push_back(l);
    // Exactly one form in the log confirms that the repeat was not sent.
    ASSERT_EQ(feedback.size(), 1u);
    // The fake logs the form after decoding it, so the & and = inside the user's text appear as
    // typed instead of splitting the fields.
    EXPECT_EQ(feedback[0],
              "FEEDBACK request=userreport&product_id=42&vizzelversion=1.2.3&peer_id=0123456789ABCDEF&device=iPad4,1"
              "&osversion=12.1&userid=(null)&netstatus=0&mail=x@y.invalid&desc=slow & stuck = yes");
    NSNotificationCenter::defaultCenter().removeObserver(this);
    FZLogicReport::setFeedbackServerAddress("http://feedback.nimbera.invalid/accordServer");
}

TEST_F(StatisticsReceiverE2E, QualityReportsArriveAsImageRequests) {
    // Quality reports use an image address of their own, separate from the engine's host and port
    // settings, so it has to be redirected too. It is static and is restored below.
    FZVodReportInterface::setImageAddress("http://127.0.0.1:" + std::to_string(port) + "/stat/s.gif");
    auto play = qe_globalClassObject<FZPlayData>();
    // The reports take gcid, server host, model and user id from these global objects; the calls
    // below pass just the measured values and the URL.
    play->iPlayType = 0;
    play->strGcid = "ABCDEF";
    play->strVodServerHost = "10.0.0.7";
    play->strCurrentUrl = "http://v.invalid/a.mp4";
    qe_globalClassObject<FZDeviceData>()->strModel = "iPad4,1";
    qe_globalClassObject<FZUserData>()->ullUserId = 5;
    FZLogicVodReport quality;
    // The duration is written with six decimals, so 3.5 arrives as t=3.500000. The URL is fully
    // escaped here, with : and / as %3A and %2F, unlike in the event records.
    quality.reqBufferReport(3.5f, play->strCurrentUrl, 2);
    // The speed loses its fraction instead of being rounded: 1234.9 arrives as s=1234.
    quality.reqPlaySpeedReport(1234.9f);
    ASSERT_TRUE(waitFor([&] { return lines(log).size() >= 2; }));
    std::vector<std::string> got = lines(log);
    // The two requests may arrive in either order. Both lines share the same head, so sorting puts
    // f=buffer before f=playspeed, matching the expected list.
    std::sort(got.begin(), got.end());
    const std::string head = "GET /stat/s.gif?p=null&u=5&v=0&usertype=0&from=IosVod&d=null";
    const std::string tail = "&playnet=wifi&phonemode=iPad4,1&final_server_host=10.0.0.7";
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  head + "&f=buffer&gcid=ABCDEF&gdl=null&vod=http%3A%2F%2Fv.invalid%2Fa.mp4&t=3.500000&e=-5" + tail,
                  head + "&f=playspeed&gcid=ABCDEF&s=1234&vod=http%3A%2F%2Fv.invalid%2Fa.mp4" + tail}));
    FZVodReportInterface::setImageAddress("http://vodstat.nimbera.invalid/stat/s.gif");
}

}  // namespace
