// Web-page video control over a scripted page engine: the exact scripts, a
// page without video (NO, 0, 0, no control script), several videos (the
// first), the title without video, a pause from a background thread that
// returns only after the script ran on the main thread, and a main thread
// that never runs its loop (the caller gets NO after the time-out).
#include "core/UIWebView_FZ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "ui/UIWebView.h"
#include "ui/WebViewBackend.h"
#include "ui_testing/UIDriver.h"

namespace {

// Runs the UIWebView_FZ video calls against a fake page engine that a factory plugs into a real
// UIWebView. Each script the view evaluates reaches the engine, which logs it with its thread and
// looks up its answer by exact text, so a script worded differently from those built on this
// prefix gets an empty answer. The fixture and the engine share one ScriptLog, through which a
// test sets the answers beforehand and reads what ran afterwards.
const std::string kVideo = "document.documentElement.getElementsByTagName(\"video\")";

// A page engine whose scripts answer from a table and are logged, with the
// thread they ran on.
struct ScriptLog {
    // Guards the other three fields, since a test's background thread may read the log that the
    // main thread writes.
    std::mutex lock;
    std::map<std::string, std::string> answers;
    std::vector<std::string> scripts;
    // Filled together with scripts: threads[i] is the thread that ran scripts[i].
    std::vector<std::thread::id> threads;
};

// Only script evaluation matters here; the other overrides do nothing or return fixed values to
// satisfy the interface.
class ScriptedPage : public WebViewBackend {
  public:
    explicit ScriptedPage(std::shared_ptr<ScriptLog> log) : log_(std::move(log)) {}
    void setClient(WebViewBackendClient*) override {}
    void loadURL(const std::string&) override {}
    void loadHTMLString(const std::string&, const std::string&) override {}
    void stopLoading() override {}
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    bool isLoading() const override { return false; }
    std::string currentURL() const override { return "http://127.0.0.1/page"; }
    // The script is logged before the lookup, so control scripts, which have no entry in the
    // table, are recorded too and answer with empty text.
    std::string evaluateJavaScript(const std::string& script) override {
        std::lock_guard<std::mutex> g(log_->lock);
        log_->scripts.push_back(script);
        log_->threads.push_back(std::this_thread::get_id());
        auto it = log_->answers.find(script);
        return it == log_->answers.end() ? std::string() : it->second;
    }
    bool snapshot(WebSnapshot*) override { return false; }
    void setScalesPageToFit(bool) override {}
    void place(double, double, double, double, bool) override {}

  private:
    std::shared_ptr<ScriptLog> log_;
};

class WebVideoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        log = std::make_shared<ScriptLog>();
        std::shared_ptr<ScriptLog> l = log;
        // The factory must be in place before the view is created on the next line. It captures
        // its own pointer to the log, not the fixture.
        UIWebView::setBackendFactory([l] { return std::make_unique<ScriptedPage>(l); });
        web = std::make_shared<UIWebView>(CGRectMake(0, 0, 320, 400));
    }
    void TearDown() override {
        web.reset();
        UIWebView::setBackendFactory(nullptr);
        UIDriver::reset();
    }
    // Replaces the whole table and empties the log, so a test can call it again to count scripts
    // from zero.
    void page(const std::string& count, const std::string& title = "", const std::string& duration = "",
              const std::string& time = "") {
        std::lock_guard<std::mutex> g(log->lock);
        log->answers = {{kVideo + ".length", count},
                        {"document.title", title},
                        {kVideo + "[0].duration.toFixed(1)", duration},
                        {kVideo + "[0].currentTime.toFixed(1)", time}};
        log->scripts.clear();
        log->threads.clear();
    }
    // Returns a copy that can be compared without the lock. It must not be called while log->lock
    // is held, because std::mutex is not recursive.
    std::vector<std::string> scripts() {
        std::lock_guard<std::mutex> g(log->lock);
        return log->scripts;
    }

    std::shared_ptr<ScriptLog> log;
    std::shared_ptr<UIWebView> web;
};

TEST_F(WebVideoTest, APageWithoutVideoAnswersNoAndIgnoresTheControls) {
    page("0", "新闻首页");
    EXPECT_FALSE(UIWebView_FZ::hasVideo(web));
    EXPECT_EQ(UIWebView_FZ::getVideoTitle(web), "新闻首页") << "the title also without a video";
    EXPECT_EQ(UIWebView_FZ::getVideoDuration(web), 0);
    EXPECT_EQ(UIWebView_FZ::getVideoCurrentTime(web), 0);
    UIWebView_FZ::play(web);
    UIWebView_FZ::pause(web);
    UIWebView_FZ::resume(web);
    UIWebView_FZ::stop(web);
    // Each control asks for the video count first and, on "0", goes no further.
    for (const std::string& s : scripts())
        EXPECT_TRUE(s == kVideo + ".length" || s == "document.title") << "no control script ran: " << s;
    page("");  // an engine that answers nothing
    EXPECT_FALSE(UIWebView_FZ::hasVideo(web));
}

TEST_F(WebVideoTest, SeveralVideosAreDrivenThroughTheFirst) {
    page("3", "第1集", "1325.4", "61.0");
    EXPECT_TRUE(UIWebView_FZ::hasVideo(web));
    EXPECT_DOUBLE_EQ(UIWebView_FZ::getVideoDuration(web), 1325.4);
    EXPECT_DOUBLE_EQ(UIWebView_FZ::getVideoCurrentTime(web), 61.0);
    // Clears the scripts of the getters above, so the comparison below sees only the controls.
    page("3");
    UIWebView_FZ::play(web);
    UIWebView_FZ::pause(web);
    UIWebView_FZ::resume(web);
    UIWebView_FZ::stop(web);
    const std::string count = kVideo + ".length", play = kVideo + "[0].play()", pause = kVideo + "[0].pause()";
    // Every control is a count followed by its action on the first video; resume sends play() and
    // stop sends pause().
    EXPECT_EQ(scripts(), (std::vector<std::string>{count, play, count, pause, count, play, count, pause}));
}

TEST_F(WebVideoTest, PauseFromABackgroundThreadReturnsAfterTheScriptRanOnMain) {
    page("1");
    std::atomic<bool> returned{false};
    std::atomic<size_t> scriptsWhenReturned{0};
    // The caller needs the main thread to run its scripts, so the loop is turned before join. The
    // flag is set last, which guarantees that the script count has been stored when the loop ends.
    std::thread caller([&] {
        UIWebView_FZ::pause(web);
        scriptsWhenReturned = scripts().size();
        returned = true;
    });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return returned.load(); }, 30));
    caller.join();
    EXPECT_EQ(scriptsWhenReturned.load(), 2u) << "the count and the pause had run";
    EXPECT_EQ(scripts().back(), kVideo + "[0].pause()");
    // Taken only after scripts() has returned, since that call takes the same lock.
    std::lock_guard<std::mutex> g(log->lock);
    for (const auto& id : log->threads) EXPECT_EQ(id, std::this_thread::get_id()) << "scripts run on main";
}

TEST_F(WebVideoTest, ABusyMainThreadCostsTheCallerTheInitialAnswerNotADeadlock) {
    page("2", "标题", "10.0");
    // Starting at -1 shows that the zeros checked below were really stored by the caller.
    std::atomic<int> answer{-1};
    std::atomic<double> duration{-1};
    const auto start = std::chrono::steady_clock::now();
    std::thread caller([&] {
        answer = UIWebView_FZ::hasVideo(web) ? 1 : 0;
        duration = UIWebView_FZ::getVideoDuration(web);
    });
    caller.join();  // the main thread waits for the caller and runs no pass
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(duration.load(), 0);
    // Two calls each wait out the full limit, one after the other; 0.1 second is allowed for
    // timing error.
    EXPECT_GE(waited, 2 * UIWebView_FZ::kWebVideoWaitSeconds - 0.1);
    EXPECT_TRUE(scripts().empty());
    // The work queued by the two timed-out calls is still pending, and is run here while the view
    // and the log exist.
    RunLoop::main().runUntilIdle();  // the late scripts run harmlessly
    EXPECT_FALSE(scripts().empty());
}

}  // namespace
