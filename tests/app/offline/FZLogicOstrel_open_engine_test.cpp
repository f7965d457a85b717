// Opening offline files through the cache, over the real engine's speed
// setting and the buffer bridge, from nginx on 127.0.0.1 that answers only a
// request carrying the item's cookie (and sends slowly, so that a download
// can be seen running): the engine's "system.download_limit_speed" reads 10
// while the file streams and -1 after every way out (end, refusal, cancel),
// a file already in the cache opens at once, a late end after a cancel posts
// nothing, and another module's hold outlives the open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularManager.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "offline_test_support.h"
#include "ozr_status.h"
#include "qe_framework/QEHttpManager.h"

namespace {

using httptest::Nginx;
using offline_test::OfflineTest;

constexpr const char* kKeySmall = "00112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kKeyBig = "BB112233445566778899AABBCCDDEEFF00112233";
constexpr const char* kKeyWrong = "CC112233445566778899AABBCCDDEEFF00112233";
const std::string kSmallBody(96 << 10, 's');
constexpr size_t kBigSize = 8 << 20;

class OstrelOpenCacheTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        observe({kFZNotificationRspOpenOstrelTask});
        ASSERT_EQ(0, ::mkdir((dir.path() + "/www").c_str(), 0755));
        ASSERT_TRUE(test_util::write_file(dir.path() + "/www/small.pdf", kSmallBody));
        ASSERT_TRUE(test_util::write_file(dir.path() + "/www/big.bin", std::string(kBigSize, 'b')));
        // Only the item's cookie opens the door; the body comes at 64 KB/s.
        nginx = std::make_unique<Nginx>(
            dir.path(), "    location / { if ($http_cookie !~ \"sid=S1\") { return 403; } limit_rate 64k; }");
        ASSERT_TRUE(nginx->ready());
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        folder = env.root() + "/Library/Caches/nimberaHD/buffer";
        qe_globalClassObject<FZAppData>()->strBufferPath = folder;

        const std::string data = dir.path() + "/engine";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        uint32_t n = 0;
        const int32_t rc = ozr_get_task_id_by_state(0, nullptr, &n);
        ASSERT_TRUE(rc == 0 || rc == OZR_ERR_BUFFER_TOO_SMALL) << rc;
        ASSERT_EQ(0, ozr_set_download_limit_speed(-1));
    }
    void TearDown() override {
        if (manager && manager->bufferModular) manager->bufferModular->reqCancelDownload();
        ozr_uninit();
        nginx.reset();
        OfflineTest::TearDown();
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + name;
    }
    std::shared_ptr<FZOstrelCellData> item(const std::string& key, const std::string& name, const std::string& file,
                                           const std::string& cookie = "Cookie: sid=S1") const {
        auto r = std::make_shared<FZOstrelCellData>();
        r->ullTaskId = 7;
        r->strTaskName = name;
        r->strCidHex = key;
        r->strURL = url(file);
        r->strCookie = cookie;
        return r;
    }
    static int32_t engineLimit() {
        int32_t v = 0;
        ozr_run_sync([&] { return ozr_settings_get_int("system.download_limit_speed", &v); });
        return v;
    }
    size_t opens() const { return named(kFZNotificationRspOpenOstrelTask).size(); }
    std::shared_ptr<NSError> lastOpen() const { return named(kFZNotificationRspOpenOstrelTask).back().error(); }
    // Runs the main loop until the n-th reply of the open.
    bool waitForOpen(size_t n) { return waitFor(kFZNotificationRspOpenOstrelTask, n, 90); }
    static void expectError(const std::shared_ptr<NSError>& error, int64_t code, const char* text) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), FZLogicErrorDomain);
        EXPECT_EQ(error->code(), code);
        EXPECT_EQ(error->localizedDescription(), text);
    }

    test_util::TempDir dir{"ostrel_open_cache"};
    std::unique_ptr<Nginx> nginx;
    std::shared_ptr<FZModularManager> manager;
    std::string folder;
};

TEST_F(OstrelOpenCacheTest, OpensUnderTheHoldAndThenAtOnceFromTheIndex) {
    data()->marOstrelList = {item(kKeySmall, "Report 2013.pdf", "small.pdf")};
    ostrel->reqOpenOstrelTask(0, false);
    EXPECT_EQ(engineLimit(), 10) << "held while the file streams";
    EXPECT_TRUE(ostrel->isOpeningThroughCache());
    EXPECT_EQ(opens(), 0u);
    ASSERT_TRUE(waitForOpen(1));
    EXPECT_EQ(lastOpen(), nullptr);
    EXPECT_EQ(engineLimit(), -1) << "released at the end";
    EXPECT_FALSE(ostrel->isOpeningThroughCache());
    auto buffer = qe_globalClassObject<FZBufferData>();
    const std::string path = folder + "/" + kKeySmall + ".pdf";
    EXPECT_EQ(buffer->strBufferFilePath, path);
    EXPECT_EQ(buffer->uFileType, QECommonKits_FZ::FZFileTypePdf);
    EXPECT_EQ(test_util::read_text(path), kSmallBody);
    EXPECT_EQ(buffer->dicBufferFilePath.at(kKeySmall).stringValue(), std::string(kKeySmall) + ".pdf");

    // The download has ended: a cancel finds nothing to cancel.
    std::shared_ptr<NSError> late = ostrel->cancelOpenOstrelTask();
    expectError(late, -7, "取消缓存失败");
    EXPECT_EQ(opens(), 1u) << "nothing posted";

    // In the index: opens at once, with no download and no hold, even with
    // the server's file gone.
    std::filesystem::remove(dir.path() + "/www/small.pdf");
    buffer->strBufferFilePath.clear();
    ostrel->reqOpenOstrelTask(0, false);
    ASSERT_EQ(opens(), 2u);
    EXPECT_EQ(lastOpen(), nullptr);
    EXPECT_EQ(buffer->strBufferFilePath, path);
    EXPECT_EQ(QEHttpManager::sharedManager()->downloadCount(), 0u);
    EXPECT_EQ(engineLimit(), -1);
}

TEST_F(OstrelOpenCacheTest, RefusalsAndFailuresReleaseTheHold) {
    struct Case {
        const char* what;
        std::string cookie;
        int64_t code;
        const char* text;
    };
    const std::vector<Case> cases = {
        // Three elements: the bridge refuses at once.
        {"no cookie text", "", -1, "参数太少"},
        // The server refuses the request: the download fails.
        {"a cookie the server refuses", "Cookie: sid=WRONG", -12, "下载到缓存失败"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data()->marOstrelList = {item(kKeyWrong, "x.pdf", "small.pdf", c.cookie)};
        ostrel->reqOpenOstrelTask(0, false);
        ASSERT_TRUE(waitForOpen(++n));
        expectError(lastOpen(), c.code, c.text);
        EXPECT_EQ(engineLimit(), -1);
        EXPECT_FALSE(ostrel->isOpeningThroughCache());
        EXPECT_FALSE(test_util::file_exists(folder + "/" + kKeyWrong + ".pdf"));
        EXPECT_EQ(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.count(kKeyWrong), 0u);
    }
}

TEST_F(OstrelOpenCacheTest, CancelWhileStreamingPostsMinusElevenAndALateEndPostsNothing) {
    data()->marOstrelList = {item(kKeyBig, "big.bin", "big.bin"), item(kKeySmall, "small.pdf", "small.pdf")};
    ostrel->reqOpenOstrelTask(0, false);
    EXPECT_EQ(engineLimit(), 10);
    // Bytes arrive: the download runs.
    const auto streaming = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().filename().string().rfind(kKeyBig, 0) == 0 && entry.file_size(ec) > 0) return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(streaming));
    EXPECT_EQ(opens(), 0u);

    EXPECT_EQ(ostrel->cancelOpenOstrelTask(), nullptr);
    ASSERT_EQ(opens(), 1u);
    expectError(lastOpen(), -11, "用户取消该操作");
    EXPECT_TRUE(ostrel->bOstrelOpenCanceled);
    EXPECT_EQ(engineLimit(), -1);
    EXPECT_EQ(QEHttpManager::sharedManager()->downloadCount(), 0u);

    // A late end of the bridge: nothing posted, the hold stays released.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer, Value(),
                                                  manager->bufferModular.get());
    EXPECT_EQ(opens(), 1u);
    EXPECT_EQ(engineLimit(), -1);
    // A second cancel has nothing to cancel.
    expectError(ostrel->cancelOpenOstrelTask(), -7, "取消缓存失败");
    EXPECT_EQ(opens(), 1u);
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.count(kKeyBig), 0u);

    // The next open works and posts once.
    ostrel->reqOpenOstrelTask(1, false);
    EXPECT_FALSE(ostrel->bOstrelOpenCanceled);
    EXPECT_EQ(engineLimit(), 10);
    ASSERT_TRUE(waitForOpen(2));
    EXPECT_EQ(lastOpen(), nullptr);
    EXPECT_EQ(engineLimit(), -1);
    env.runUntilIdle();
    EXPECT_EQ(opens(), 2u);
}

TEST_F(OstrelOpenCacheTest, AnUploadHoldOutlivesTheOpen) {
    manager->holdDownloadLimit("upload", 10);
    ASSERT_EQ(engineLimit(), 10);
    data()->marOstrelList = {item(kKeySmall, "small.pdf", "small.pdf")};
    ostrel->reqOpenOstrelTask(0, false);
    ASSERT_TRUE(waitForOpen(1));
    EXPECT_EQ(lastOpen(), nullptr);
    EXPECT_EQ(engineLimit(), 10) << "the upload still holds its limit";
    manager->releaseDownloadLimit("upload");
    EXPECT_EQ(engineLimit(), -1);
}

}  // namespace
