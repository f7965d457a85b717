/*
 * Drives the first video of a web page through short scripts. The public calls hold the web view
 * weakly and pass their work to onMain, which runs it directly or queues it and waits. The work
 * looks for a video with hasVideoNow, then runs its script through evaluate, and numeric answers
 * are parsed from the returned text. The title needs no video, so it is read without that check.
 */
#include "core/UIWebView_FZ.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "platform/log.h"
#include "platform/run_loop.h"
#include "ui/UIWebView.h"

namespace UIWebView_FZ {

namespace {

const char* const kCount = "document.documentElement.getElementsByTagName(\"video\").length";
const char* const kTitle = "document.title";
// Element 0 is undefined on a page without a video and the script would throw there, so readDouble
// and control ask for the count first.
const char* const kDuration = "document.documentElement.getElementsByTagName(\"video\")[0].duration.toFixed(1)";
const char* const kCurrentTime = "document.documentElement.getElementsByTagName(\"video\")[0].currentTime.toFixed(1)";
const char* const kPlay = "document.documentElement.getElementsByTagName(\"video\")[0].play()";
const char* const kPause = "document.documentElement.getElementsByTagName(\"video\")[0].pause()";

// Runs the work on the main thread and answers its result: at once on the
// main thread; from another thread handed to the main queue and waited for,
// at most kWebVideoWaitSeconds, answering `initial` when it has not run by
// then. The shared box outlives a caller that stopped waiting.
template <class T>
T onMain(const char* what, T initial, std::function<T()> work) {
    RunLoop& loop = RunLoop::main();
    // Queuing and waiting here would block the very thread that has to run the work.
    if (loop.isMainThread()) return work();
    struct Box {
        std::mutex lock;
        std::condition_variable done;
        bool ran = false;
        T value;
    };
    auto box = std::make_shared<Box>();
    box->value = initial;
    loop.performOnMain([box, work = std::move(work)] {
        // The work runs before the lock is taken. A caller whose wait times out must get the mutex
        // back to return, and a slow script would otherwise hold it up.
        T value = work();
        std::lock_guard<std::mutex> g(box->lock);
        box->value = std::move(value);
        box->ran = true;
        box->done.notify_all();
    });
    std::unique_lock<std::mutex> g(box->lock);
    // The predicate is tested before sleeping, so a result that is already there is not missed,
    // and a spurious wake-up does not end the wait. After a time-out the queued work is not
    // cancelled: a late play or pause can still take effect, and its answer is dropped.
    if (!box->done.wait_for(g, std::chrono::duration<double>(kWebVideoWaitSeconds), [&] { return box->ran; })) {
        LOG_WARN("webvideo", "%s: the main thread did not run the page script within %.1f s", what,
                 kWebVideoWaitSeconds);
        return initial;
    }
    return box->value;
}

std::string evaluate(const std::weak_ptr<UIWebView>& weak, const char* script) {
    // The web view is locked just for the script. Work that runs late does not keep a closed web
    // view alive; it gets an empty string.
    std::shared_ptr<UIWebView> webView = weak.lock();
    return webView ? webView->stringByEvaluatingJavaScriptFromString(script) : std::string();
}

bool hasVideoNow(const std::weak_ptr<UIWebView>& weak) {
    // The count comes back as text: "2" gives true, while an empty answer is parsed as 0 and gives
    // false.
    return std::strtol(evaluate(weak, kCount).c_str(), nullptr, 10) >= 1;
}

double readDouble(const std::weak_ptr<UIWebView>& weak, const char* script) {
    if (!hasVideoNow(weak)) return 0;
    return std::strtod(evaluate(weak, script).c_str(), nullptr);
}

// A control script, only when the page has a video; the answer is ignored.
void control(const char* what, const std::shared_ptr<UIWebView>& webView, const char* script) {
    std::weak_ptr<UIWebView> weak = webView;
    onMain<bool>(what, false, [weak, script] {
        if (!hasVideoNow(weak)) return false;
        evaluate(weak, script);
        return true;
    });
}

}  // namespace

bool hasVideo(const std::shared_ptr<UIWebView>& webView) {
    std::weak_ptr<UIWebView> weak = webView;
    return onMain<bool>("hasVideo", false, [weak] { return hasVideoNow(weak); });
}

std::string getVideoTitle(const std::shared_ptr<UIWebView>& webView) {
    std::weak_ptr<UIWebView> weak = webView;
    return onMain<std::string>("getVideoTitle", std::string(), [weak] { return evaluate(weak, kTitle); });
}

double getVideoDuration(const std::shared_ptr<UIWebView>& webView) {
    std::weak_ptr<UIWebView> weak = webView;
    return onMain<double>("getVideoDuration", 0, [weak] { return readDouble(weak, kDuration); });
}

double getVideoCurrentTime(const std::shared_ptr<UIWebView>& webView) {
    std::weak_ptr<UIWebView> weak = webView;
    return onMain<double>("getVideoCurrentTime", 0, [weak] { return readDouble(weak, kCurrentTime); });
}

void play(const std::shared_ptr<UIWebView>& webView) { control("play", webView, kPlay); }
void pause(const std::shared_ptr<UIWebView>& webView) { control("pause", webView, kPause); }
void resume(const std::shared_ptr<UIWebView>& webView) { control("resume", webView, kPlay); }
void stop(const std::shared_ptr<UIWebView>& webView) { control("stop", webView, kPause); }

}  // namespace UIWebView_FZ
