// The detection module over the running download engine: pages served by the
// python fake on 127.0.0.1 with video, ed2k, magnet and torrent links, their
// results on the main thread in the engine's order, a page asked again, a
// slow page asked twice and a page without resources.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "app/core/notification_recorder.h"
#include "core/FZDetectData.h"
#include "detect/FZLogicDetect.h"
#include "engine/manager/link_parser.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_client.h"
#include "engine/services/ostrel_detect.h"
#include "engine/services/ostrel_task_store.h"
#include "engine/services/ostrel_xml_fake.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

using namespace std::chrono_literals;

// The empty override ends every report here, so the module can run with a report logic set and no
// statistics behind it.
class SilentReport : public FZLogicReport {
  public:
    void report(int64_t) override {}
};

// Starts a real engine for each test and stops it again. An ASSERT that fails in SetUp skips the
// test body, but TearDown still runs, so it has to cope with a half-finished start.
class DetectEngineE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        link_select_extension_table(1);
        data_ = tmp_.path() + "/data";
        ::mkdir(data_.c_str(), 0755);
        fake_ = std::make_unique<ostreltest::FakeHttp>(tmp_.path());
        // The port is known only at run time, so the tests build their page addresses from base_
        // instead of a fixed one.
        ASSERT_NE(0, fake_->port());
        base_ = "http://127.0.0.1:" + std::to_string(fake_->port());
        ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size())));
        ozr_open_network(0);
        // Opening the network completes later, so the state is polled before the net type is set,
        // and the type is polled in turn before the module is created.
        ASSERT_TRUE(waitFor([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(waitFor([] { return pw_get_network_type() != 0; }));
        module_ = std::make_shared<FZLogicDetect>();
        module_->setReportLogic(std::make_shared<SilentReport>());
        mainThread_ = std::this_thread::get_id();
        // This observer checks only the delivering thread. One delivery off the main thread sets
        // offMain_ and nothing resets it, so a single check late in the test covers every earlier
        // post.
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification&) {
                if (std::this_thread::get_id() != mainThread_) offMain_ = true;
            },
            FZDetectNotificationDetectResource);
        recorder_.observe({FZDetectNotificationDetectResource});
    }
    // Observers go first so that nothing is recorded while the engine shuts down. The last run of
    // the main queue drains blocks still waiting there while the fixture's members exist.
    void TearDown() override {
        recorder_.stopObserving();
        NSNotificationCenter::defaultCenter().removeObserver(this);
        ozr_uninit();
        ostrel_detect_uninit();
        env_.runUntilIdle();
    }

    // Bounded wait, running the main queue meanwhile.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Results reach the observers through the main queue, and the test occupies the main
            // thread. Without this call the condition could stay false until the limit.
            env_.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One more drain and check, so a result queued during the last sleep still counts.
        env_.runUntilIdle();
        return done();
    }
    // Turns the recorded notifications for one page into short strings, in order of arrival. The
    // parameter is an array with the page address first and an optional error second: an error
    // with code 102439 becomes "error 102439", no error becomes "ok".
    std::vector<std::string> postsFor(const std::string& url) const {
        std::vector<std::string> out;
        for (const auto& s : recorder_.named(FZDetectNotificationDetectResource)) {
            const ValueArray* a = s.parameter.array();
            if (a == nullptr || a->empty() || (*a)[0].stringValue() != url) continue;
            auto error = a->size() > 1 ? (*a)[1].objectAs<NSError>() : nullptr;
            out.push_back(error ? "error " + std::to_string(error->code()) : "ok");
        }
        return out;
    }

    // Members are destroyed in reverse order, so the environment outlives the module and the
    // recorder, and the temporary folder outlives the server that was given its path.
    AppEnvironment env_;
    test_util::TempDir tmp_{"detect_e2e"};
    std::string data_, base_;
    std::unique_ptr<ostreltest::FakeHttp> fake_;
    std::shared_ptr<FZLogicDetect> module_;
    apptest::NotificationRecorder recorder_;
    std::thread::id mainThread_;
    bool offMain_ = false;
};

// 40 hex digits, the length of a BitTorrent info hash written in hex.
const std::string kHash = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST_F(DetectEngineE2E, PagesDetectedByTheEngine) {
    // Used both as a link in the page and as the origin of the stored task. The two must be the
    // same text for the resource to count as downloaded.
    const std::string video = "http://127.0.0.1:1/files/movie.mp4";
    // Five links, of which four are expected back: about.html is an ordinary page and not a
    // resource.
    fake_->put("page.html", "<html><body><a href=\"" + video +
                                "\">movie</a>"
                                "<a href=\"ed2k://|file|name.avi|12345|0123456789ABCDEF0123456789ABCDEF|/\">e</a>"
                                "<a href=\"magnet:?xt=urn:btih:" +
                                kHash +
                                "&dn=one.mkv\">m</a>"
                                "<a href=\"http://127.0.0.1:1/t/seed.torrent\">t</a>"
                                "<a href=\"http://127.0.0.1:1/about.html\">about</a></body></html>");
    fake_->put("empty.html", "<html><body><a href=\"/about.html\">nothing to fetch</a></body></html>");
    fake_->put("slow.html", "<html><a href=\"http://127.0.0.1:1/slow.zip\">z</a></html>");
    fake_->put("slow.html.delay", "1500");
    // The offline space holds a task for the video.
    ASSERT_EQ(0, ozr_run_sync([&]() -> int32_t {
                  OSTREL_CLIENT* c = ostrel_client();
                  // Returning -1 fails the surrounding assertion instead of going on with a null
                  // client.
                  if (c == nullptr) return -1;
                  OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
                  e->info.task_id = 9001;
                  e->info.type = OSTREL_TYPE_HTTP;
                  e->info.state = OSTREL_STATE_FINISHED;
                  std::snprintf(e->info.origin_url, sizeof e->info.origin_url, "%s", video.c_str());
                  // Text, length and hash must describe the same link, so the address has to fit
                  // in origin_url without being cut.
                  e->info.origin_url_len = static_cast<uint32_t>(video.size());
                  pw_string_hash(video.data(), e->info.origin_url_len, &e->info.origin_url_hash);
                  return ostrel_task_append(&c->store, e);
              }));
    auto data = qe_globalClassObject<FZDetectData>();

    const std::string page = base_ + "/page.html";
    module_->reqDetectResource(page);
    ASSERT_TRUE(waitFor([&] { return !postsFor(page).empty(); }));
    EXPECT_EQ(postsFor(page), (std::vector<std::string>{"ok"}));
    // The notification only says that detection ended. This call fills marDetectResourceList with
    // the details.
    ASSERT_EQ(0, module_->getDetectResourceListInfoFromOZR());

    // The engine's own list of the page gives the order, kinds and sizes.
    uint32_t count = 0;
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), &count, &list));
    // Both sizes are asserted fatally because the loop below indexes the two lists side by side.
    ASSERT_EQ(count, 4u);
    ASSERT_EQ(data->marDetectResourceList.size(), 4u);
    std::vector<int> kinds;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& r = data->marDetectResourceList[i];
        EXPECT_EQ(r->strResourceURL, list[i].url) << i;
        EXPECT_EQ(r->enumFZURLType, static_cast<int>(list[i].link_kind)) << i;
        EXPECT_EQ(r->ullResourceSize, list[i].file_size) << i;
        // Only the video has a stored task, so exactly this entry may be marked.
        EXPECT_EQ(r->bResourceDownloaded, r->strResourceURL == video) << r->strResourceURL;
        kinds.push_back(r->enumFZURLType);
        // Kind 3 is the ed2k link, which carries its size, 12345, in its own text.
        if (r->enumFZURLType == 3) {
            EXPECT_EQ(r->ullResourceSize, 12345u);
        }
    }
    // The list was handed out by the engine and must go back to it, after the last read of its
    // entries.
    ozr_release_detect_result(list, nullptr);
    // Sorting makes the check independent of the page order. The lowest kind, the video's, is not
    // compared with a fixed number.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds[1], 3);
    EXPECT_EQ(kinds[2], 4);
    EXPECT_EQ(kinds[3], 5);

    // Asked again: answered inside the engine's call, posted through the main queue.
    data->marDetectResourceList.clear();
    module_->reqDetectResource(page);
    // Still one post: the second must not arrive inside the call, only once the main queue runs.
    EXPECT_EQ(postsFor(page).size(), 1u);
    env_.runUntilIdle();
    EXPECT_EQ(postsFor(page).size(), 2u);
    EXPECT_EQ(data->marDetectResourceIDList.size(), 4u);
    ASSERT_EQ(0, module_->getDetectResourceListInfoFromOZR());
    EXPECT_EQ(data->marDetectResourceList.size(), 4u);

    // A slow page asked twice: nothing at once, one result later.
    const std::string slow = base_ + "/slow.html";
    module_->reqDetectResource(slow);
    module_->reqDetectResource(slow);
    env_.runUntilIdle();
    EXPECT_TRUE(postsFor(slow).empty());
    ASSERT_TRUE(waitFor([&] { return !postsFor(slow).empty(); }));
    // The page without resources, asked after it, ends after the slow one.
    const std::string empty = base_ + "/empty.html";
    module_->reqDetectResource(empty);
    ASSERT_TRUE(waitFor([&] { return !postsFor(empty).empty(); }));
    // Checked only after another page has finished, which gives a wrong second post for the slow
    // page time to show up.
    EXPECT_EQ(postsFor(slow), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(postsFor(empty), (std::vector<std::string>{"ok"}));
    // A page without resources is a success with no ids, and it replaces the ids of the page
    // before it.
    EXPECT_TRUE(data->marDetectResourceIDList.empty());
    EXPECT_FALSE(offMain_);

    // An address the engine does not take is refused at once.
    module_->reqDetectResource("https://127.0.0.1/page.html");
    // The main queue is not run before this check, so the refusal has to be posted within the call
    // itself.
    EXPECT_EQ(postsFor("https://127.0.0.1/page.html"), (std::vector<std::string>{"error 102439"}));
}

}  // namespace
