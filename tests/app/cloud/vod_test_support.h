// What the cloud-play tests share: a fresh application environment with a
// logic centre whose statistics module records, a signed-in member, the
// loopback cloud-play fake (tests/fakes/vod_fake.py) with its request log,
// the module's notifications, and history records in the service's form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/notification_recorder.h"
#include "cloud/FZLogicVod.h"
#include "cloud/FZLogicVod_test_hooks.h"
#include "cloud/FZVodInterface.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZAssistLayer.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "platform/app_environment.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace vod_test {

using apptest::Seen;

// Records each statistics event.
class RecordingReport : public FZLogicReport {
  public:
    // Events are kept in arrival order with duplicates, so a test can compare the whole sequence.
    void report(int64_t event) override { events.push_back(event); }
    std::vector<int64_t> events;
};

// The time zone for a test's length: the device's zone of the date sections.
class ScopedTimeZone {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to the environment. had_ tells an unset TZ from one set to an empty
    // text, which old_ alone cannot.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        had_ = std::getenv("TZ") != nullptr;
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again; localtime_r is not required to do that by
        // itself.
        tzset();
    }
    // TZ belongs to the whole process, so nested zones must end in reverse order, or the outer
    // one's value is overwritten. A variable that was unset before is removed, not left empty.
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

// Unix seconds of a local date and time.
inline double localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    struct tm parts {};
    // struct tm counts years from 1900 and months from 0, so January 2013 becomes 113 and 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A value of -1 lets mktime work out whether daylight saving applies on that date; a fixed 0
    // would give times an hour off in summer for zones that have it.
    parts.tm_isdst = -1;
    // mktime normalises fields that are out of range, so day 0 means the last day of the month
    // before.
    return static_cast<double>(mktime(&parts));
}

// The service's text of a Unix time in the local zone.
inline std::string playTimeText(double t) {
    // The cast drops any fraction, so 10.9 is written as second 10.
    const time_t seconds = static_cast<time_t>(t);
    struct tm parts {};
    // The zone is the one in force at this call, so the text matches the arguments of localTime
    // only while the same ScopedTimeZone is alive. The result is 19 characters for a four-digit
    // year, well inside the buffer.
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// A history record as the service sends it.
inline nlohmann::json historyRecord(int n, const std::string& playtime) {
    // Forty hexadecimal digits and the closing null. Using n + 1 keeps record 0 from having an id
    // of zeros only; n = 9 ends in A.
    char gcid[41];
    std::snprintf(gcid, sizeof gcid, "%040X", n + 1);
    // The cid is the gcid with its first digit turned into C, so the two ids of one record differ
    // and a mix-up shows. Name and source address are percent-encoded: record 3 is named "video
    // 3.mp4" once decoded. The size is a number, but url_hash is text, "5003" for record 3.
    return {{"gcid", gcid},
            {"cid", std::string(gcid).replace(0, 1, "C")},
            {"file_name", "video%20" + std::to_string(n) + ".mp4"},
            {"file_size", 1000 + n},
            {"url_hash", std::to_string(5000 + n)},
            {"src_url", "http%3A%2F%2Fexample.invalid%2Fv" + std::to_string(n) + ".mp4"},
            {"duration", 61500},
            {"playtime", playtime},
            {"createtime", "2013-01-01 00:00:00"}};
}

class VodTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        // A fixed zone makes the date sections come out the same on every machine. It is eight
        // hours ahead of UTC, so midnight on 2013-01-01 there is 16:00 UTC the day before.
        tz = std::make_unique<ScopedTimeZone>("Asia/Shanghai");
        centre = std::make_shared<FZLogicCenter>();
        report = std::make_shared<RecordingReport>();
        // The recorder goes in before the centre is handed to the support core, so code that finds
        // the centre there already reports to it.
        centre->setReportLogic(report);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        vod = centre->vodLogic;
        // This is the one shared object per class, so code under test that asks for FZUserData the
        // same way sees this member. The user id needs more than 32 bits; cut to 32 it would read
        // 3197704724.
        std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
        user->strUsername = "alice";
        user->strSessionid = "SESSION42";
        user->strJunmkey = "JUMP7";
        user->ullUserId = 123456789012ULL;
        user->bVip = true;
        // waitFor counts recorded notifications, so a test that waits for another name has to
        // observe it first.
        observe({kFZNotificationRspVodPlayList, kFZNotificationRspVodOpenBT, kFZNotificationRspVodDeleteTask});
    }
    // The support core, the clock, reachability and the service addresses are process-wide and
    // outlive the fixture, so each is put back here for the next test.
    void TearDown() override {
        stopObserving();
        // Pending cache writes get up to 30 seconds to finish while the environment still exists.
        // The check covers a SetUp that ended before vod was set.
        if (vod) vod->waitForCacheWrites(30);
        FZLogicVod_setClock(nullptr);
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        // An empty optional takes back the status that network() forced.
        Reachability::setStatusForTesting(std::nullopt);
        FZVodInterface::setServiceAddress("http://vod.nimbera.invalid");
        FZVodInterface::setRefererAddress("http://vod-site.nimbera.invalid/");
        FZVodInterface::setVizzelUrlPrefix("http://pubnet.nimbera.invalid:8080");
        tz.reset();
    }

    // The status is forced before the new assist layer is built, so a layer that reads it during
    // construction sees the new value.
    void network(int status) {
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }

    // Starts the fake with its configuration; the client's endpoint is set
    // to it.
    void startFake(const nlohmann::json& config = nlohmann::json::object()) {
        // The configuration must be on disk before the process starts, since the fake gets its
        // path as an argument.
        setConfig(config);
        fake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/vod_fake.py",
                                     dir.file("config.json"), dir.file("requests.log")},
            true);
        // The fake prints its port as a line of text. atoi turns an empty or non-numeric line into
        // 0, which the assertion rejects; the assertion leaves this helper, not the calling test.
        const int port = std::atoi(fake->line().c_str());
        ASSERT_GT(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port);
        FZVodInterface::setServiceAddress(base);
    }
    void setConfig(const nlohmann::json& config) {
        ASSERT_TRUE(test_util::write_file(dir.file("config.json"), config.dump()));
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir.file("requests.log"));
        size_t start = 0;
        // A line counts once its newline is written, so a record the fake is still writing is left
        // for the next call. A complete line that is not JSON makes parse throw.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }

    // The count covers everything recorded so far, not just what arrives after the call: to wait
    // for a second reply, pass n = 2. False means the time ran out.
    bool waitFor(const std::string& name, size_t n = 1, double seconds = 60) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, seconds);
    }
    // The wait is cut into slices of 0.05 seconds, 1200 for the default 60, so a condition changed
    // by another thread or process is looked at again even when nothing wakes the run loop.
    bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
        for (int slice = 0; slice < static_cast<int>(seconds * 20); ++slice)
            if (RunLoop::main().runUntil(done, 0.05)) return true;
        // One last look after the final slice; with less than 0.05 seconds there are no slices and
        // this is the whole check.
        return done();
    }

    static std::shared_ptr<FZVodData> data() { return qe_globalClassObject<FZVodData>(); }
    static std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }

    // The rows per section, in section order.
    static std::vector<uint32_t> sectionRows() {
        std::vector<uint32_t> rows;
        for (uint32_t s = 0; s < FZLogicVod::numberOfSections(); ++s) rows.push_back(FZLogicVod::rowsInSection(s));
        return rows;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    AppEnvironment env;
    std::unique_ptr<ScopedTimeZone> tz;
    test_util::TempDir dir{"vod_test"};
    // Declared after dir, so the process object is destroyed before the directory that holds its
    // configuration and log.
    std::unique_ptr<test_util::ChildProcess> fake;
    std::string base;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<RecordingReport> report;
    std::shared_ptr<FZLogicVod> vod;
};

}  // namespace vod_test
