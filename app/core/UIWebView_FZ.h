// Native control of the first HTML5 video element of the page a web view
// shows, by short scripts run in the page: whether there is one, the page
// title, the video's length and position (one decimal, as the page's
// toFixed(1) writes them), and play, pause, resume and stop. The detecting
// browser pauses the video when it closes.
//
// Threads: the scripts run on the main thread, where the web view lives. On
// the main thread a call runs its script at once. From another thread the
// script is handed to the main thread and the caller waits for it, at most
// kWebVideoWaitSeconds: a main thread that is busy (for instance waiting for
// the caller) then costs the caller the initial answer (NO, "" or 0) and a
// log line instead of a deadlock.
#pragma once

#include <memory>
#include <string>

class UIWebView;

namespace UIWebView_FZ {

inline constexpr double kWebVideoWaitSeconds = 2.0;

bool hasVideo(const std::shared_ptr<UIWebView>& webView);
std::string getVideoTitle(const std::shared_ptr<UIWebView>& webView);
double getVideoDuration(const std::shared_ptr<UIWebView>& webView);
double getVideoCurrentTime(const std::shared_ptr<UIWebView>& webView);
void play(const std::shared_ptr<UIWebView>& webView);
void pause(const std::shared_ptr<UIWebView>& webView);
// The same script as play.
void resume(const std::shared_ptr<UIWebView>& webView);
// The same script as pause.
void stop(const std::shared_ptr<UIWebView>& webView);

}  // namespace UIWebView_FZ
