// The file box end to end: the logic lists the loopback platform fake,
// uploads a picture to it, downloads an entry with the real engine from
// nginx (which refuses a request without the exact download cookie) into the
// local list, and removes the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "caddra_test_support.h"
#include "core/FZDownloadData.h"
#include "core/FZLocalData.h"
#include "core/FZLogicApp.h"
#include "core/FZOzr_test_hooks.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "ozr_api.h"

namespace {

using caddra_test::CaddraTest;
using nlohmann::json;

constexpr size_t kDocSize = 10000;

std::string cookieLine() {
    return "userid=" + std::to_string(caddra_test::kUserId) + "; vumboid=VUMBO1; sessionid=SESSION42; jumpkey=JUMP7";
}

class CaddraEngineE2E : public CaddraTest {
  protected:
    void SetUp() override {
        CaddraTest::SetUp();
        FZOzr_installTable(nullptr);  // the real engine
        ASSERT_EQ(0, ::mkdir((dir.path() + "/www").c_str(), 0755));
        ASSERT_TRUE(test_util::write_file(dir.path() + "/www/doc.txt", std::string(kDocSize, 'd')));
        // Only the exact download cookie, sent once, gets the file.
        nginx = std::make_unique<httptest::Nginx>(
            dir.path(), "    location / { if ($http_cookie != \"" + cookieLine() + "\") { return 403; } }");
        ASSERT_TRUE(nginx->ready());
        const std::string data = dir.path() + "/engine";
        downloads = dir.path() + "/downloads";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(downloads.c_str(), 0755));
        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        engineUp = true;
        ASSERT_EQ(0, ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size())));
        ASSERT_EQ(0, ozr_set_task_notify_callback(&FZLogicApp::taskNotify));
    }
    void TearDown() override {
        CaddraTest::TearDown();
        if (engineUp) ozr_uninit();
        nginx.reset();
    }
    // The status line nginx answers a plain request without a cookie.
    std::string statusWithoutCookie() const {
        const int fd = httptest::Nginx::connect_to(nginx->port());
        if (fd < 0) return "";
        const std::string request = "GET /doc.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        httptest::send_all(fd, request.data(), request.size());
        char buf[64] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)).substr(0, 12) : "";
    }
    static int32_t engineLimit() {
        int32_t v = 0;
        ozr_run_sync([&] { return ozr_settings_get_int("system.download_limit_speed", &v); });
        return v;
    }
    static uint32_t state(uint32_t id) {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(id, &info) == 0 ? info.state : 99;
    }

    std::unique_ptr<httptest::Nginx> nginx;
    std::string downloads;
    bool engineUp = false;
};

TEST_F(CaddraEngineE2E, ListUploadDownloadAndRemove) {
    ASSERT_EQ(statusWithoutCookie(), "HTTP/1.1 403");
    const std::string docUrl = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/doc.txt";
    json doc = caddra_test::node("doc.txt", kDocSize, 500);
    doc["url"] = docUrl;
    startFake({{"nodes", json::array({doc})}});

    // The list.
    logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
    ASSERT_EQ(named(kFZNotificationRspGetCaddraFileList)[0].error(), nullptr);
    ASSERT_EQ(names(caddra()->marCaddraList), std::vector<std::string>{"doc.txt"});

    // A picture goes up; the platform reports it done once its bytes came.
    std::vector<uint8_t> picture(4096);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i ^ 0x5a);
    logic->reqAddCaddraFile(Value(ValueArray{Value(picture), Value(0), Value("photo.png")}));
    // The run loop's clock is virtual: each step moves it to the next query.
    const auto done = [&] { return upload()->iStatus == 4; };
    for (int step = 0; step < 240 && !done(); ++step) {
        RunLoop::main().runUntil(done, 0.5);
        if (!done()) RunLoop::main().advance(1.0);
    }
    ASSERT_TRUE(done()) << [&] {
        std::string log;
        for (const json& r : requests()) log += r.dump() + "\n";
        return log;
    }();
    EXPECT_FALSE(upload()->strCid.empty());
    for (const json& r : requests()) EXPECT_EQ(r["problems"], json::array()) << r.dump();
    seen.clear();
    logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
    ASSERT_EQ(caddra()->marCaddraList.size(), 2u);
    ASSERT_EQ(caddra()->marCaddraList[0]->strFileName, "photo.png");
    EXPECT_FALSE(caddra()->marCaddraList[0]->strThumURL.empty());

    // Opening the picture fetches it into the cache under the engine's
    // 10 KB/s limit, lifted when it is there.
    seen.clear();
    logic->reqOpenCaddraFile(Value(ValueArray{Value(0)}));
    EXPECT_EQ(engineLimit(), 10);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(engineLimit(), -1);

    // A session id that would split the header goes nowhere.
    qe_globalClassObject<FZUserData>()->strSessionid = "SESSION42\r\nX-Evil: 1";
    std::shared_ptr<NSError> refused = logic->reqDownloadCaddraFile(Value(ValueArray{Value(1)}));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code(), -1);
    qe_globalClassObject<FZUserData>()->strSessionid = "SESSION42";

    // The entry comes down through the engine into the local list.
    const size_t rows = qe_globalClassObject<FZLocalData>()->marTaskList.size();
    ASSERT_EQ(logic->reqDownloadCaddraFile(Value(ValueArray{Value(1)})), nullptr);
    const uint32_t task = qe_globalClassObject<FZDownloadData>()->uTaskId;
    ASSERT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList.size(), rows + 1);
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList.back()->uTaskID, task);
    ASSERT_TRUE(waitUntil([&] { return state(task) == OZR_TASK_STATE_SUCCESS; }, 120)) << state(task);
    EXPECT_EQ(test_util::read_text(downloads + "/doc.txt"), std::string(kDocSize, 'd'));

    // And is removed from the file box.
    seen.clear();
    const uint64_t used = caddra()->ullCloudUsedSpace;
    logic->reqRemoveCaddraFile(Value(ValueArray{Value(1)}));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    EXPECT_EQ(named(kFZNotificationRspRemoveCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(names(caddra()->marCaddraList), std::vector<std::string>{"photo.png"});
    EXPECT_EQ(caddra()->ullCloudUsedSpace, used - kDocSize);
    EXPECT_EQ(json::parse(requests("rm")[0]["body"].get<std::string>())["actions"][0]["path"], "/doc.txt");
}

}  // namespace
