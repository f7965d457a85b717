// What the file-box tests share: a fresh application environment with a
// logic centre (recording statistics), the bridge manager on the fake
// engine, a signed-in member, the loopback platform fake
// (tests/fakes/caddra_fake.py) with its request log, and the module's
// notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/notification_recorder.h"
#include "app/fakes/fake_ozr.h"
#include "cloud/FZCaddraActionInterface.h"
#include "cloud/FZCaddraSettings.h"
#include "cloud/FZFileActionInterface.h"
#include "cloud/FZLogicCaddra.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZCaddraData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZModularUpload.h"
#include "core/FZSupportCore.h"
#include "core/FZUploadData.h"
#include "core/FZUserData.h"
#include "platform/app_environment.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace caddra_test {

using apptest::Seen;

inline constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";
inline constexpr uint64_t kUserId = 987654321012ULL;

// The override keeps each statistics event in call order and does not call the base class, so a
// test can compare events with the exact sequence it expects.
class RecordingReport : public FZLogicReport {
  public:
    void report(int64_t event) override { events.push_back(event); }
    std::vector<int64_t> events;
};

// A list node as the platform sends it.
inline nlohmann::json node(const std::string& name, uint64_t size, uint64_t modified, int status = 0,
                           const std::string& nodeId = "") {
    // Without a nodeId the id follows from the name: "a.txt" gives "n-a.txt" and an address ending
    // in /dl/n-a.txt. Two nodes of the same name need explicit ids to differ.
    const std::string id = nodeId.empty() ? "n-" + name : nodeId;
    char hex[41];
    // The mask keeps 48 bits, at most 12 hex digits, and the padding fills up to 40, so the text
    // fits hex with its terminator. Equal names give equal cid and gcid; std::hash differs between
    // standard libraries, so expected values should not be written out literally.
    std::snprintf(hex, sizeof hex, "%040llX",
                  static_cast<unsigned long long>(std::hash<std::string>()(name) & 0xffffffffffffULL));
    return {{"type", 1},           {"name", name},
            {"size", size},        {"url", "http://127.0.0.1/dl/" + id},
            {"nodeid", id},        {"last_modified", modified},
            {"status", status},    {"cid", hex},
            {"gcid", hex},         {"section", "s1"},
            {"xbase_revision", 3}, {"storage_type", "st"}};
}

// SetUp does not start the fake: a test calls startFake itself, and may call setConfig again later
// to change the replies.
class CaddraTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        centre = std::make_shared<FZLogicCenter>();
        report = std::make_shared<RecordingReport>();
        centre->setReportLogic(report);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        // A second reference to the centre's own logic, which TearDown uses to wait for its cache
        // writes.
        logic = centre->caddraLogic;
        std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
        user->strUsername = "alice";
        user->strSessionid = "SESSION42";
        user->strJunmkey = "JUMP7";
        user->strVumboId = "VUMBO1";
        user->ullUserId = kUserId;
        qe_globalClassObject<FZAppData>()->strBufferPath = dir.file("buffer");
        FZCaddraSettings::setAppId(kAppId);
        FZCaddraSettings::setCookieDomain("127.0.0.1");
        network(1);
        observe({kFZNotificationRspGetCaddraFileList, kFZNotificationRspCaddraUsedSpaceChange,
                 kFZNotificationRspAddCaddraFile, kFZNotificationRspRemoveCaddraFile, kFZNotificationRspOpenCaddraFile,
                 kFZNotificationRspDownloadCaddraFile, kFZNotificationRspQueryUploadStatus});
    }
    // Recording stops first, so that notifications caused by the cleanup are not recorded. The
    // upload is cancelled and cache writes get up to 30 seconds while the centre and the temporary
    // directory still exist; then the process-wide settings are put back for the next test.
    void TearDown() override {
        stopObserving();
        FZFileActionInterface::defaultFileActionInterface()->cancelUpload();
        if (logic) logic->waitForCacheWrites(30);
        FZLogicCaddra::setClockForTesting(nullptr);
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        FZSupportCore::shareSupportCore()->setModularManager(nullptr);
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        Reachability::setStatusForTesting(std::nullopt);
        FZCaddraSettings::reset();
    }

    void network(int status) {
        // The status is set before the new assist layer is built, so the layer cannot start out
        // with the old one. Every call replaces the layer.
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }

    // Starts the fake; the platform host is set to it.
    void startFake(nlohmann::json config = nlohmann::json::object()) {
        fake = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/caddra_fake.py",
                                     dir.file("config.json"), dir.file("requests.log")},
            true);
        // The fake's first output line is its port. atoi gives 0 for anything else, which the
        // assertion catches; a failed assertion leaves only startFake, not the test.
        port = std::atoi(fake->line().c_str());
        ASSERT_GT(port, 0);
        host = "127.0.0.1:" + std::to_string(port);
        FZCaddraSettings::setPlatformHost(host);
        // Comes last because the configuration contains the host, known only once the fake has its
        // port.
        setConfig(std::move(config));
    }
    // Writes the fake's configuration, with the values its checks expect.
    void setConfig(nlohmann::json config) {
        config["appid"] = kAppId;
        config["userid"] = std::to_string(kUserId);
        config["host"] = host;
        // Read at the time of the call: a test that changes the session id must call setConfig
        // again for the fake to expect it.
        config["sessionid"] = qe_globalClassObject<FZUserData>()->strSessionid;
        // Node addresses point at the fake's port.
        if (config.contains("nodes"))
            for (auto& n : config["nodes"])
                if (n.contains("url") && n["url"].is_string()) {
                    std::string url = n["url"];
                    const std::string plain = "http://127.0.0.1/";
                    if (url.rfind(plain, 0) == 0) n["url"] = "http://" + host + "/" + url.substr(plain.size());
                }
        ASSERT_TRUE(test_util::write_file(dir.file("config.json"), config.dump()));
    }
    std::vector<nlohmann::json> requests(const std::string& command = "") const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir.file("requests.log"));
        size_t start = 0;
        // Only lines ended by a newline are parsed, so a record the fake is still writing is left
        // for the next call instead of failing in the parser.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start));
            // Records without a string command are returned only when no command is asked for.
            if (command.empty() || (j["command"].is_string() && j["command"] == command)) out.push_back(j);
        }
        return out;
    }

    // n counts everything recorded under the name so far, not just new arrivals: after one reply,
    // the next needs n = 2.
    bool waitFor(const std::string& name, size_t n = 1, double seconds = 60) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, seconds);
    }
    bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
        // Slices of 0.05 seconds, 1200 for the default minute, so a condition that no run loop
        // event announces, such as a new line in the request log, is still checked again.
        for (int slice = 0; slice < static_cast<int>(seconds * 20); ++slice)
            if (RunLoop::main().runUntil(done, 0.05)) return true;
        return done();
    }
    // The requests of a command seen by the fake, waited for.
    bool waitRequests(const std::string& command, size_t n, double seconds = 60) {
        return waitUntil([&] { return requests(command).size() >= n; }, seconds);
    }

    static std::shared_ptr<FZCaddraData> caddra() { return qe_globalClassObject<FZCaddraData>(); }
    static std::shared_ptr<FZUploadData> upload() { return qe_globalClassObject<FZUploadData>(); }
    static std::vector<std::string> names(const std::vector<std::shared_ptr<FZCaddraCellData>>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e->strFileName);
        return out;
    }
    // The names of the notifications seen, in order.
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.name);
        return out;
    }

    AppEnvironment env;
    FakeOzr engine;
    test_util::TempDir dir{"caddra_test"};
    // Declared after dir, so it is destroyed before the directory that holds its configuration and
    // log.
    std::unique_ptr<test_util::ChildProcess> fake;
    int port = 0;
    // The .invalid domain is reserved and never resolves; startFake replaces it with the loopback
    // address and port.
    std::string host = "caddra.nimbera.invalid";
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<RecordingReport> report;
    std::shared_ptr<FZModularManager> manager;
    std::shared_ptr<FZLogicCaddra> logic;
};

}  // namespace caddra_test
