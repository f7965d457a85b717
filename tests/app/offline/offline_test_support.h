// What the offline-space and local-download tests share: a fresh application
// environment with a logic centre whose statistics module records, the
// notifications of both modules, and records of offline tasks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/notification_recorder.h"
#include "core/FZLogicCenter.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "offline/FZLogicLocal.h"
#include "offline/FZLogicOstrel.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace offline_test {

using apptest::Seen;

// Records each event with the result the module set.
class RecordingReport : public FZLogicReport {
  public:
    // Reads lResult from the shared FZReportData at the moment of the call, so a module has to set
    // the result before it reports; a value written later is not seen in the event already
    // recorded.
    void report(int64_t event) override { events.push_back({event, qe_globalClassObject<FZReportData>()->lResult}); }
    struct Event {
        int64_t event;
        int64_t result;
    };
    std::vector<Event> events;
};

class OfflineTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        centre = std::make_shared<FZLogicCenter>();
        report = std::make_shared<RecordingReport>();
        centre->setReportLogic(report);
        // The centre already carries the recording report when the support core receives it, so
        // code that reaches the centre through the core finds the recorder in place.
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        ostrel = centre->ostrelLogic;
        local = centre->localLogic;
        observe({kFZNotificationRspRefreshOstrel, kFZNotificationOstrelSpaceChanged, kFZNotificationRspRefreshOneTask,
                 kFZNotificationRspRemoveLocalFile, kFZNotificationRspPauseLocalFile,
                 kFZNotificationRspResumeLocalFile});
    }
    // The support core is shared by the whole process and outlives the fixture, so both pointers
    // are cleared or the next test would start with this one's objects. The modular manager is
    // cleared here although only derived fixtures or tests set it.
    void TearDown() override {
        stopObserving();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        FZSupportCore::shareSupportCore()->setModularManager(nullptr);
    }
    // Runs the main loop until n notifications of the name were seen.
    bool waitFor(const std::string& name, size_t n = 1, double seconds = 60) {
        // Compares n with everything named() returns, so notifications recorded before the call
        // count too.
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, seconds);
    }
    bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
        // Cuts the time into slices of 0.05 s, so 60 seconds give 1200 runs of the loop and done
        // is looked at anew in each.
        for (int slice = 0; slice < static_cast<int>(seconds * 20); ++slice)
            if (RunLoop::main().runUntil(done, 0.05)) return true;
        // Below 0.05 s the slice count truncates to zero, and this check is then the only one.
        return done();
    }
    static std::shared_ptr<FZOstrelData> data() { return qe_globalClassObject<FZOstrelData>(); }
    static std::vector<uint64_t> ids(const FZOstrelRows& rows) {
        std::vector<uint64_t> out;
        for (const auto& r : rows) out.push_back(r->ullTaskId);
        return out;
    }

    // Declared before the pointers below and therefore destroyed after them.
    AppEnvironment env;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<RecordingReport> report;
    std::shared_ptr<FZLogicOstrel> ostrel;
    std::shared_ptr<FZLogicLocal> local;
};

// An offline task record.
inline OZR_OSTREL_TASK_INFO ostrelTask(uint64_t id, uint32_t state, const std::string& name, uint32_t type = 1) {
    OZR_OSTREL_TASK_INFO t;
    std::memset(&t, 0, sizeof t);
    t.task_id = id;
    t.state = state;
    t.type = type;
    // Copies at most one byte less than the field holds; the memset above left the last byte zero,
    // so a name that is too long is cut but stays terminated.
    std::memcpy(t.name, name.data(), std::min(name.size(), sizeof t.name - 1));
    return t;
}

}  // namespace offline_test
