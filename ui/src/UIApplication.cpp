/*
 * Keeps the one shared application object and drives its lifecycle. Methods that move between
 * active, inactive and background change state_ first, then call the delegate, then post the
 * matching notification, so both kinds of listener see the new state. Going to the background
 * passes through inactive, and so does coming back. Local notifications, background tasks and
 * opened URLs are plain in-memory lists. The global mutex guards the shared pointer, not the
 * members of the object behind it.
 */
#include "ui/UIApplication.h"

#include <algorithm>
#include <mutex>

#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "ui/UILocalNotification.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

const char* const UIApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
const char* const UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
const char* const UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
const char* const UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
const char* const UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
const char* const UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
const char* const UIApplicationDidReceiveMemoryWarningNotification = "UIApplicationDidReceiveMemoryWarningNotification";
const char* const UIApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
const char* const UIApplicationLaunchOptionsSourceApplicationKey = "UIApplicationLaunchOptionsSourceApplicationKey";
const char* const UIApplicationLaunchOptionsLocalNotificationKey = "UIApplicationLaunchOptionsLocalNotificationKey";
const char* const UIApplicationLaunchOptionsRemoteNotificationKey = "UIApplicationLaunchOptionsRemoteNotificationKey";

namespace {

std::mutex g_mutex;
std::shared_ptr<UIApplication> g_app;

}  // namespace

// Creates the object on first use, and again on the first use after a reset has dropped it. The
// reset step is registered while g_mutex is held and locks that same non-recursive mutex, so
// registration must not run the step at once.
std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_app) {
        g_app = std::make_shared<UIApplication>();
        addAppEnvironmentResetStep("ui.application", [] {
            // Declared outside the inner scope so that the last reference goes away after the lock
            // is released. A destructor running under the lock would deadlock if it reached
            // sharedApplication().
            std::shared_ptr<UIApplication> old;
            {
                std::lock_guard<std::mutex> relock(g_mutex);
                old.swap(g_app);
            }
        });
    }
    return g_app;
}

UIApplication::UIApplication() = default;
UIApplication::~UIApplication() = default;

UIWindow* UIApplication::keyWindow() const { return UIWindow::keyWindow(); }
std::vector<std::shared_ptr<UIWindow>> UIApplication::windows() const { return UIWindow::allWindows(); }

bool UIApplication::isStatusBarHidden() const { return UIScreen::statusBarHidden(); }
void UIApplication::setStatusBarHidden(bool hidden, bool) { UIScreen::setStatusBarHidden(hidden); }

void UIApplication::post(const char* name) { NSNotificationCenter::defaultCenter().postNotificationName(name, this); }

bool UIApplication::canOpenURL(const std::string& url) const {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = url.substr(0, colon);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the
    // unsigned char parameter.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return schemes_.count(scheme) > 0;
}

bool UIApplication::openURL(const std::string& url) {
    if (!canOpenURL(url)) return false;
    // Opening means recording the URL here; no other program is started.
    opened_.push_back(url);
    return true;
}

void UIApplication::scheduleLocalNotification(const std::shared_ptr<UILocalNotification>& notification) {
    if (notification) scheduled_.push_back(notification);
}

void UIApplication::presentLocalNotificationNow(const std::shared_ptr<UILocalNotification>& notification) {
    if (notification) presented_.push_back(notification);
}

void UIApplication::cancelLocalNotification(const UILocalNotification* notification) {
    // Matches by address, not by content, and removes each entry for that object if it was
    // scheduled more than once.
    scheduled_.erase(
        std::remove_if(scheduled_.begin(), scheduled_.end(), [&](const auto& n) { return n.get() == notification; }),
        scheduled_.end());
}

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    UIBackgroundTaskIdentifier id = nextTask_++;
    // An empty handler is accepted; expireBackgroundTasks() skips it.
    tasks_.emplace_back(id, std::move(handler));
    return id;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.first == identifier; }),
                 tasks_.end());
}

void UIApplication::expireBackgroundTasks() {
    // Iterates over a copy because a handler will usually call endBackgroundTask(), which erases
    // from tasks_ and would invalidate the loop. Expiry itself removes nothing, so a task stays
    // listed until it is ended.
    auto tasks = tasks_;
    for (auto& [id, handler] : tasks)
        if (handler) handler();
}

bool UIApplication::launch(const Value& options) {
    // Holds a reference so that the object outlives the delegate and observer calls below. This
    // needs an object already owned by a shared_ptr.
    auto keep = shared_from_this();
    bool ok = true;
    // No delegate, or a delegate that gives no answer, counts as success. A false result is only
    // returned to the caller: the notification and the activation still follow.
    if (delegate_) ok = delegate_->didFinishLaunchingWithOptions(this, options).value_or(true);
    post(UIApplicationDidFinishLaunchingNotification);
    becomeActive();
    return ok;
}

void UIApplication::resignActive() {
    if (state_ != UIApplicationStateActive) return;
    // Set before the callbacks, so a nested resignActive() returns at the check above instead of
    // notifying twice.
    state_ = UIApplicationStateInactive;
    if (delegate_) delegate_->applicationWillResignActive(this);
    post(UIApplicationWillResignActiveNotification);
}

void UIApplication::becomeActive() {
    if (state_ == UIApplicationStateActive) return;
    state_ = UIApplicationStateActive;
    if (delegate_) delegate_->applicationDidBecomeActive(this);
    post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::enterBackground() {
    resignActive();
    // Checked after resignActive(), whose callbacks may already have moved the application to the
    // background.
    if (state_ == UIApplicationStateBackground) return;
    state_ = UIApplicationStateBackground;
    if (delegate_) delegate_->applicationDidEnterBackground(this);
    post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::enterForeground() {
    if (state_ != UIApplicationStateBackground) return;
    state_ = UIApplicationStateInactive;
    if (delegate_) delegate_->applicationWillEnterForeground(this);
    post(UIApplicationWillEnterForegroundNotification);
    becomeActive();
}

void UIApplication::terminate() {
    if (delegate_) delegate_->applicationWillTerminate(this);
    post(UIApplicationWillTerminateNotification);
}

void UIApplication::receiveMemoryWarning() {
    if (delegate_) delegate_->applicationDidReceiveMemoryWarning(this);
    post(UIApplicationDidReceiveMemoryWarningNotification);
}

void UIApplication::deliverLocalNotification(const std::shared_ptr<UILocalNotification>& notification) {
    if (!notification) return;
    // Taken off the schedule before the delegate runs, so the delegate no longer finds it pending.
    // This happens even without a delegate.
    cancelLocalNotification(notification.get());
    if (delegate_) delegate_->didReceiveLocalNotification(this, notification.get());
}

bool UIApplication::openURLFromOutside(const std::string& url, const std::string& sourceApplication) {
    if (!delegate_) return false;
    // An answer of false is final. handleOpenURL() is asked only when openURL() gives no answer at
    // all, and silence from both means false.
    if (auto answer = delegate_->openURL(this, url, sourceApplication, Value())) return *answer;
    return delegate_->handleOpenURL(this, url).value_or(false);
}
