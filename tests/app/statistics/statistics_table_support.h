// The statistics tables against the real engine's statistics entry and the
// loopback receiver: each row acts (report data, report:, the reply
// notification) and names the query strings the receiver must see for it.
// After each row a marker record (the screen-lock event with an lResult no
// row uses) is sent; the row's lines are those that arrived before the marker
// (and at least as many as it expects), compared as a sorted list since the
// engine's requests may overtake each other on the way.
#pragma once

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
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ_test_hooks.h"
#include "engine/runtime/ozr_settings.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "platform/secure_store.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "statistics/FZReportEventTables.h"
#include "statistics/FZReportInterface.h"

namespace stattest {

using namespace std::chrono_literals;

inline std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Polls for an event that another process or thread brings about.
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The query string of a logged request line ("GET /?<query>&rd=<n>").
inline std::string queryOf(const std::string& line) {
    static const std::regex form("GET /\\?(.*)&rd=[0-9]{1,3}");
    std::smatch m;
    return std::regex_match(line, m, form) ? m[1].str() : "unexpected: " + line;
}

// The common fields "u1" to "u6" of the test's device, application and user.
inline const std::string kCommon = "&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000";
// "u1" to "u5" (the events whose "u6" is the completion's time stamp, which
// the fixed clock makes the same).
inline const std::string kCommon5 = "&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77";

struct Row {
    std::string what;
    std::function<void()> act;
    // the query strings the receiver sees for the row (none: no request)
    std::vector<std::string> expected;
};

class StatisticsTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SecureStore::resetDefaultStore();
        NSUserDefaults::resetStandardUserDefaults();
        QECommonKits_FZ_setClock([] { return int64_t{1700000000}; });
        FZLogicReport::setClock([this] { return clock; });
        log = dir.path() + "/requests.log";
        receiver = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/stats_receiver_fake.py", log},
            true);
        const int port = std::atoi(receiver->line().c_str());
        ASSERT_GT(port, 0);
        const std::string engineDir = dir.path() + "/engine";
        ASSERT_EQ(mkdir(engineDir.c_str(), 0755), 0);
        ASSERT_EQ(ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())), 0);
        ASSERT_EQ(ozr_settings_set_str("system.report_host", "127.0.0.1"), 0);
        ASSERT_EQ(ozr_settings_set_int("system.report_port", port), 0);
        const int32_t rc = ozr_open_network(-1);
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        ASSERT_TRUE(waitFor([] { return ozr_get_network_state() == 2; }));
        engineUp = true;

        auto device = qe_globalClassObject<FZDeviceData>();
        device->strPeerId = "0123456789ABCDEF";
        device->strSystemVersion = "12.1";
        device->strModel = "iPad4,1";
        auto app = qe_globalClassObject<FZAppData>();
        app->strAppVersion = "1.2.3";
        app->strChannelId = "0x10800000";
        qe_globalClassObject<FZUserData>()->ullUserId = 77;

        centre = std::make_shared<FZLogicCenter>();
        centre->setVodSpeedTestLogic(std::make_shared<FZLogicVodSpeedTest>());
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        logic = centre->reportLogic;
    }
    void TearDown() override {
        FZReportInterface::defaultReportInterface()->waitUntilSent(30);
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        centre.reset();
        logic.reset();
        if (engineUp) ozr_uninit();
        FZLogicReport::clearEventRows();
        FZLogicReport::setClock(nullptr);
        QECommonKits_FZ_setClock(nullptr);
        SecureStore::resetDefaultStore();
    }

    static void reply(const std::string& name, const Value& parameter = Value()) {
        NSNotificationCenter_FZ::postNotificationName(name, parameter, nullptr);
    }
    static Value error(int64_t code) { return Value(NSError::errorWithDomain("FZTestErrorDomain", code)); }
    static std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }

    // Runs one row; the sorted query strings the receiver saw for it.
    std::vector<std::string> run(const std::function<void()>& act, size_t expected) {
        const size_t before = lines(log).size();
        act();
        bag()->lResult = 424242;
        logic->report(FZReportEventScreenLockUse);
        std::vector<std::string> got;
        bool sawMarker = false;
        const bool done = waitFor([&] {
            const std::vector<std::string> all = lines(log);
            got.clear();
            sawMarker = false;
            for (size_t i = before; i < all.size(); ++i) {
                const std::string q = queryOf(all[i]);
                if (q.rfind("u=fz_iphone_screen_lock_use&", 0) == 0 && q.ends_with("&u7=424242"))
                    sawMarker = true;
                else
                    got.push_back(q);
            }
            return sawMarker && got.size() >= expected;
        });
        EXPECT_TRUE(done) << "the receiver did not see the row's records";
        std::sort(got.begin(), got.end());
        return got;
    }

    void runTable(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<std::string> expected = row.expected;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(run(row.act, expected.size()), expected);
        }
    }

    AppEnvironment env;
    test_util::TempDir dir{"stats_tables"};
    std::string log;
    std::unique_ptr<test_util::ChildProcess> receiver;
    bool engineUp = false;
    double clock = 1000;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<FZLogicReport> logic;
};

}  // namespace stattest
