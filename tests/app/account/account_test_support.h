// What the account tests share: a fresh application environment with a
// logic centre whose statistics module records, the fake engine, the
// account-service fake on loopback, and a log of the notifications posted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/FZUserActionInterface.h"
#include "app/core/notification_recorder.h"
#include "app/fakes/fake_ozr.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSNotification_FZ.h"
#include "platform/app_environment.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "platform/secure_store.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodSpeedTest.h"

namespace account_test {

// Records each event with the report data's fields the account modules set.
class RecordingReport : public FZLogicReport {
  public:
    void report(int64_t event) override {
        auto d = qe_globalClassObject<FZReportData>();
        events.push_back({event, d->iActionPromoter, d->iUserChoice, d->lResult, d->iActionParam1});
    }
    struct Event {
        int64_t event;
        int promoter, choice;
        int64_t result;
        int param1;
    };
    std::vector<Event> events;
    std::vector<int64_t> numbers() const {
        std::vector<int64_t> out;
        for (const Event& e : events) out.push_back(e.event);
        return out;
    }
};

using apptest::Seen;

class AccountTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        SecureStore::resetDefaultStore();
        NSUserDefaults::resetStandardUserDefaults();
        centre = std::make_shared<FZLogicCenter>();
        // the speed test would fetch from the network after a login
        centre->setVodSpeedTestLogic(std::make_shared<FZLogicVodSpeedTest>());
        report = std::make_shared<RecordingReport>();
        centre->setReportLogic(report);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
    }
    void TearDown() override {
        FZUserActionInterface::setServerAddress("http://account.nimbera.invalid");
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        SecureStore::resetDefaultStore();
    }

    // Starts the account-service fake with the configuration; requests go to it.
    void startAccountFake(const nlohmann::json& config) {
        writeAccountConfig(config);
        accountFake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/account_fake.py",
                                     dir.file("account.json"), dir.file("account.log")},
            true);
        const int port = std::atoi(accountFake->line().c_str());
        ASSERT_GT(port, 0);
        FZUserActionInterface::setServerAddress("http://127.0.0.1:" + std::to_string(port));
    }
    void writeAccountConfig(const nlohmann::json& config) {
        ASSERT_TRUE(test_util::write_file(dir.file("account.json"), config.dump()));
    }
    // The requests the fake logged so far.
    std::vector<nlohmann::json> accountRequests() const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir.file("account.log"));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }
    // Runs the main loop until the fake logged n requests (generous deadline).
    bool waitForRequests(size_t n) {
        return RunLoop::main().runUntil([&] { return accountRequests().size() >= n; }, 60);
    }

    AppEnvironment env;
    test_util::TempDir dir{"account_test"};
    FakeOzr engine;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<RecordingReport> report;
    std::unique_ptr<test_util::ChildProcess> accountFake;
};

}  // namespace account_test
