/*
 * Builds the application's screens and decides which of them the main window shows: login, or the
 * tab bar controller. Two further windows lie above it, the privacy lock and the guide, each made
 * when first needed and then hidden rather than destroyed. Work that must wait for the lock is
 * queued as blocks, which run once the lock has been taken down. Notifications and alert buttons
 * drive the rest: an alert's tag, set where it is shown, selects the branch of
 * clickedButtonAtIndex that handles the answer.
 */
#include "core/FZUILayer.h"

#include "account/FZAccountNotifications.h"
#include "account/FZLogicLogin.h"
#include "account/FZLogicPrivPassword.h"
#include "account/LoginViewController.h"
#include "account/PrivPasswordViewController.h"
#include "account/SettingViewController.h"
#include "cloud/CaddraViewController.h"
#include "cloud/VodViewController.h"
#include "core/AppDelegate.h"
#include "core/CloudNavigationController.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZLocalData.h"
#include "core/FZLogicApp.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZNavigationBar.h"
#include "core/FZReportData.h"
#include "core/FZSoundPlayer.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FileOpenViewController.h"
#include "core/NSNotification_FZ.h"
#include "core/RootViewController.h"
#include "core/UIImage_QEUI_FZ.h"
#include "offline/LocalViewController.h"
#include "offline/OstrelViewController.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

// Statistics events sent here.
constexpr int64_t kEventSetup = 0;
constexpr int64_t kEventCheckUpdate = 1;

// The message of "no network connection".
constexpr int32_t kMessageNoNetwork = 104;

// Null until the start sequence has set it, so callers test both the centre and the logic module
// they need.
std::shared_ptr<FZLogicCenter> logicCenter() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Without a centre or its report logic the event is dropped. Fields of FZReportData must be filled
// before the call, because the event's builder reads them.
void report(int64_t event) {
    if (auto centre = logicCenter(); centre && centre->reportLogic) centre->reportLogic->report(event);
}

// The store address is opened only as a secure web address; the update
// information stores nothing else, and anything else is not ours to open.
bool isHttpsAddress(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

}  // namespace

// Listening starts last, when the screens that the handlers work on exist. shared_from_this()
// cannot be used during construction, so it appears only in methods that run later.
FZUILayer::FZUILayer() {
    soundPlayer = std::make_shared<FZSoundPlayer>();
    creatUIObjects();
    customizeUI();
    startListening();
}

// The notification handlers capture a bare this, and the navigation and tab controllers hold a
// bare uiLayer pointer. They are all cut here because those controllers may be held elsewhere and
// outlive the layer.
FZUILayer::~FZUILayer() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    unfinishedObservation_ = KVOSubscription();
    if (cloudNavC) cloudNavC->uiLayer = nullptr;
    if (RootViewController* root = rootViewController()) root->uiLayer = nullptr;
    if (maskGuideVC) maskGuideVC->setDelegate(nullptr);
}

// Registers for the whole life of the layer. The notification of a correct privacy password is not
// among these; displayPrivatePasswordWindow adds it for each lock.
void FZUILayer::startListening() {
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { rspCheckUpdate(n); }, kFZNotificationRspCheckUpdate);
    centre.addObserver(
        this, [this](const NSNotification& n) { loginStateChange(n); }, kFZNotificationLoginStateChange);
    centre.addObserver(
        this, [this](const NSNotification& n) { applicationDidEnterBackgroundNotification(n); },
        UIApplicationDidEnterBackgroundNotification);
    centre.addObserver(
        this, [this](const NSNotification& n) { windowDidBecomeKeyNotification(n); }, UIWindowDidBecomeKeyNotification);
    observeUnfinishedTaskCount();
}

// Keeps the icon badge equal to the count of unfinished downloads. The subscription is a member
// because the observation has to last beyond this call; the destructor replaces it with an empty
// one. The callback captures nothing and looks the data object up again on each change.
void FZUILayer::observeUnfinishedTaskCount() {
    std::shared_ptr<FZLocalData> local = qe_globalClassObject<FZLocalData>();
    unfinishedObservation_ = KVO::observe(local, "iDownloadUnfinishedTaskCount", [](const Value&, const Value&) {
        long count = qe_globalClassObject<FZLocalData>()->iDownloadUnfinishedTaskCount();
        UIApplication::sharedApplication()->setApplicationIconBadgeNumber(count);
    });
}

// Null while rootVC is empty or holds another kind of controller, so each caller tests the result.
RootViewController* FZUILayer::rootViewController() const { return dynamic_cast<RootViewController*>(rootVC.get()); }

// Makes a new screen at each call and keeps none; reuse is up to the members that store the
// result. An unknown name gives null, and the callers that cast or use the result at once rely on
// passing a name from this list.
std::shared_ptr<UIViewController> FZUILayer::screenFromInterfaceFile(const std::string& name) {
    if (name == "CaddraViewController") return std::make_shared<CaddraViewController>();
    if (name == "OstrelViewController") return std::make_shared<OstrelViewController>();
    if (name == "VodViewController") return std::make_shared<VodViewController>();
    if (name == "LocalViewController") return std::make_shared<LocalViewController>();
    if (name == "SettingViewController") return std::make_shared<SettingViewController>();
    if (name == "LoginViewController") return std::make_shared<LoginViewController>();
    if (name == "PrivPasswordViewController") return std::make_shared<PrivPasswordViewController>();
    if (name == "MaskGuideViewController") return std::make_shared<MaskGuideViewController>();
    return nullptr;
}

// Maps 0, 1 and 2 to the caddra, ostrel and vod members. The slots point at the members
// themselves, so a screen created here is stored and the next call returns the same one: service 2
// with create set fills vodVC once. Without create the answer is null for a screen not made yet,
// as it is for a number outside the range.
std::shared_ptr<UIViewController> FZUILayer::serviceScreen(int service, bool create) {
    static const char* const kFiles[] = {"CaddraViewController", "OstrelViewController", "VodViewController"};
    std::shared_ptr<UIViewController>* slots[] = {&caddraVC, &ostrelVC, &vodVC};
    if (service < 0 || service > 2) return nullptr;
    if (!*slots[service] && create) *slots[service] = screenFromInterfaceFile(kFiles[service]);
    return *slots[service];
}

// The caddra screen is always built; another service's screen is built only if it is the selected
// one. With a stored value of 1, caddraVC and ostrelVC exist afterwards and vodVC stays null until
// serviceScreen is asked to create it.
void FZUILayer::creatUIObjects() {
    maskGuideVC.reset();
    cloudNavC.reset();
    caddraVC = screenFromInterfaceFile("CaddraViewController");
    int service = qe_globalClassObject<FZAppData>()->enumAppServeSelect();
    // A damaged number shows the offline space, the service of a fresh start.
    if (service < 0 || service > 2) service = 1;
    std::shared_ptr<UIViewController> first = serviceScreen(service, true);
    // Every navigation controller of the application draws the bar picture.
    FZNavigationBar::installAsNavigationBarClass();
    // The bar class is installed before this first navigation controller is made, so that this one
    // gets it too.
    cloudNavC = CloudNavigationController::make(first, this);
    localVC = screenFromInterfaceFile("LocalViewController");
    auto localNav = UINavigationController::make(localVC);
    settingVC = screenFromInterfaceFile("SettingViewController");
    auto settingNav = UINavigationController::make(settingVC);
    auto root = std::make_shared<RootViewController>();
    root->uiLayer = this;
    // The order fixes the tab indexes used elsewhere: 0 is the cloud tab, chosen by
    // switchToRootViewController, and 2 the settings, chosen from the 3G alert.
    root->setViewControllers({cloudNavC, localNav, settingNav});
    rootVC = root;
    fileOpenVC = std::make_shared<FileOpenViewController>();
}

void FZUILayer::customizeUI() {
    // The bars' clear shadow and background pictures, the title's look and
    // the document preview's bar picture are drawn by FZNavigationBar and the
    // tab bar picture of RootViewController; the layer has no appearance
    // proxies, so nothing else is set here.
    FZNavigationBar::installAsNavigationBarClass();
}

// Null until the application delegate has a window. The pointer is borrowed from the delegate, so
// use it at once and do not store it.
UIWindow* FZUILayer::mainWindow() {
    if (std::shared_ptr<AppDelegate> app = AppDelegate::sharedAppDelegate(); app && app->window)
        return app->window.get();
    return nullptr;
}

// The entry point of the interface. With a privacy password set, the lock goes up first and the
// login screen is queued behind it; otherwise login is shown directly.
void FZUILayer::appUIBegin() {
    if (qe_globalClassObject<FZAppData>()->bFirstUsed) report(kEventSetup);
    std::shared_ptr<FZLogicCenter> centre = logicCenter();
    if (centre && centre->privPasswordLogic && centre->privPasswordLogic->existPassWord()) {
        displayPrivatePasswordWindow();
        privatePasswordWindowRemoveBlock([this] { switchToLoginViewController(); });
    } else {
        switchToLoginViewController();
    }
}

// A screen presented over the tabs is dismissed before the window changes its root, so that it
// does not reappear with the tabs later. The login screen is new each time, while rootVC stays in
// its member and is used again by switchToRootViewController.
void FZUILayer::switchToLoginViewController() {
    if (rootVC && rootVC->presentedViewController()) rootVC->dismissViewControllerAnimated(false);
    UIApplication::sharedApplication()->setStatusBarHidden(true);
    std::shared_ptr<UIViewController> login = screenFromInterfaceFile("LoginViewController");
    if (UIWindow* window = mainWindow()) window->setRootViewController(UINavigationController::make(login));
}

// The tab and the cloud service are set before the window takes the controller, so the user does
// not see the previous selection first.
void FZUILayer::switchToRootViewController() {
    UIApplication::sharedApplication()->setStatusBarHidden(false);
    if (RootViewController* root = rootViewController()) root->setRootVCSelectedIndex(0);
    if (cloudNavC) cloudNavC->setNavRootViewControllerByAppData();
    if (UIWindow* window = mainWindow()) window->setRootViewController(rootVC);
}

void FZUILayer::switchToGuideViewController() { UIApplication::sharedApplication()->setStatusBarHidden(false); }

// The privacy lock

void FZUILayer::displayPrivatePasswordWindow() {
    if (!privatePasswordWindow) {
        // The whole screen: the tab bar controller's view leaves the status
        // bar's height of the tabs uncovered below a window of its bounds.
        privatePasswordWindow = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        // One above the alert level, so that the lock also covers windows at that level and the
        // guide window, which is only one above the status bar.
        privatePasswordWindow->setWindowLevel(UIWindowLevelAlert + 1);
        privatePasswordWindow->setBackgroundColor(UIColor::clearColor());
    }
    // The lock can be asked for again while it is up, for instance when the application enters the
    // background twice. Removing before adding leaves one registration, including after
    // forceHidePrivatePasswordWindow, which does not remove it.
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPrivatePasswordInputRight);
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { privPasswordInputRight(n); }, kFZNotificationPrivatePasswordInputRight);
    // A lock that is already showing keeps its controller; after an unlock the member is empty and
    // a new one is made.
    if (!privPasswordVC) {
        privPasswordVC =
            std::static_pointer_cast<PrivPasswordViewController>(screenFromInterfaceFile("PrivPasswordViewController"));
    }
    privatePasswordWindow->setRootViewController(privPasswordVC);
    privatePasswordWindow->setHidden(false);
    if (!privatePasswordWindow->isKeyWindow()) privatePasswordWindow->makeKeyAndVisible();
    privPasswordVC->setPassWordViewStyle(1);
}

void FZUILayer::runRemovedBlocks() {
    // Blocks queued while these run wait for the next lock.
    std::vector<std::function<void()>> blocks;
    // The swap also protects the loop: a block that queues another one appends to the member, not
    // to the vector being walked.
    blocks.swap(arRemovedBlocks);
    for (std::function<void()>& block : blocks) block();
}

// Takes the lock down after a correct password. The window is hidden before the queued blocks run,
// so that they find isDisplayingPrivatePasswordWindow false and can change screens freely. keep
// holds the controller until this method returns, beyond the reset of the member.
void FZUILayer::privPasswordInputRight(const NSNotification&) {
    NSNotificationCenter::defaultCenter().removeObserver(this, kFZNotificationPrivatePasswordInputRight);
    auto keep = privPasswordVC;
    if (privatePasswordWindow) privatePasswordWindow->setRootViewController(nullptr);
    if (keep) keep->setView(nullptr);
    privPasswordVC.reset();
    if (privatePasswordWindow) privatePasswordWindow->setHidden(true);
    runRemovedBlocks();
}

// Takes the lock down without a password. The waiting blocks run here too; otherwise a login
// screen queued by appUIBegin would not appear.
void FZUILayer::forceHidePrivatePasswordWindow() {
    if (privPasswordVC && privPasswordVC->isViewLoaded()) privPasswordVC->view()->removeFromSuperview();
    if (privPasswordVC) privPasswordVC->setView(nullptr);
    privPasswordVC.reset();
    if (privatePasswordWindow) privatePasswordWindow->setHidden(true);
    runRemovedBlocks();
}

// The window object survives an unlock, so its existence alone does not mean that the lock is up.
bool FZUILayer::isDisplayingPrivatePasswordWindow() const {
    return privatePasswordWindow && !privatePasswordWindow->isHidden();
}

// Queue a block only while the lock is up or about to be: nothing runs it at once, so without a
// lock it would wait until the next one is removed. Blocks run in the order queued. They may
// capture this, since the queue dies with the layer.
void FZUILayer::privatePasswordWindowRemoveBlock(std::function<void()> block) {
    if (arRemovedBlocks.capacity() == 0) arRemovedBlocks.reserve(10);
    arRemovedBlocks.push_back(std::move(block));
}

// Takes the key status back when another window, such as the guide, gets it during a lock. The
// comparison with the lock window ends the chain, because makeKeyAndVisible below raises this
// notification again for the lock itself.
void FZUILayer::windowDidBecomeKeyNotification(const NSNotification& notification) {
    if (!isDisplayingPrivatePasswordWindow()) return;
    if (notification.object() == privatePasswordWindow.get()) return;
    privatePasswordWindow->makeKeyAndVisible();
}

// The lock goes up on leaving, so it already covers the content when the user returns.
void FZUILayer::applicationDidEnterBackgroundNotification(const NSNotification&) {
    std::shared_ptr<FZLogicCenter> centre = logicCenter();
    if (centre && centre->privPasswordLogic && centre->privPasswordLogic->existPassWord())
        displayPrivatePasswordWindow();
}

// The guide window

void FZUILayer::createGuideWindow() {
    if (!guideWindow) {
        guideWindow = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        guideWindow->setWindowLevel(UIWindowLevelStatusBar + 1);
        guideWindow->setBackgroundColor(UIColor::clearColor());
    }
    if (!maskGuideVC) {
        maskGuideVC =
            std::static_pointer_cast<MaskGuideViewController>(screenFromInterfaceFile("MaskGuideViewController"));
        // Needs the layer to be owned by a shared_ptr, as do the alerts below that pass it as
        // delegate.
        maskGuideVC->setDelegate(std::static_pointer_cast<FZUILayer>(shared_from_this()));
        maskGuideVC->view()->setFrame(guideWindow->frame());
    }
    guideWindow->setRootViewController(maskGuideVC);
    if (!guideWindow->isKeyWindow()) guideWindow->makeKeyAndVisible();
    // Needed for a window that is still key but hidden, since the line above then skips
    // makeKeyAndVisible.
    guideWindow->setHidden(false);
}

// Only the controller is dropped. The window stays for the next createGuideWindow, which builds a
// new controller and sets its delegate and frame again.
void FZUILayer::guideViewDidDismiss(long) {
    if (maskGuideVC && maskGuideVC->isViewLoaded()) maskGuideVC->view()->removeFromSuperview();
    maskGuideVC.reset();
    if (guideWindow) {
        guideWindow->setRootViewController(nullptr);
        guideWindow->setHidden(true);
    }
}

// Services for screens

bool FZUILayer::checkNetworkEnable() {
    // A missing assist layer counts as no network. The check is not silent: a negative answer also
    // shows the message, so callers need not show their own.
    std::shared_ptr<FZAssistLayer> assist = FZSupportCore::shareSupportCore()->assistLayer;
    if (assist && assist->networkStatus() != 0) return true;
    FZMessageDescription::showDescriptionByCode(kMessageNoNetwork);
    return false;
}

bool FZUILayer::checkLoginStateOnline() { return qe_globalClassObject<FZUserData>()->enumLoginState == 1; }

// The second button, index 1, leads to the settings tab in clickedButtonAtIndex; the first changes
// nothing.
void FZUILayer::show3GProtectedAlert() {
    QECommonKits::MessageBox("已开启3G流量保护，是否去更改设置？", "", kFZAlertTag3GProtected,
                             std::static_pointer_cast<FZUILayer>(shared_from_this()), {"取消", "是"});
}

void FZUILayer::fz_playSounds(long kind) {
    // Kinds 1 (a local file removed) and 2 (a local download finished) are silent.
    if (kind == 0 && soundPlayer) soundPlayer->playSystemSound("found_complete", "wav");
}

// When already enabled, the new object is made before the old one is released.
void FZUILayer::setDownloadInBackgroundEnable(bool enable) {
    if (enable) {
        player = std::make_shared<BackgroundSound>();
    } else {
        player.reset();
    }
}

// The order is part of the contract: index 1, update now, is what clickedButtonAtIndex tests and
// what the statistics event receives as the user's choice.
std::vector<std::string> FZUILayer::buttonsForAlertView() { return {"以后再说", "立即更新"}; }

// Observers

void FZUILayer::rspCheckUpdate(const NSNotification& notification) {
    // Only a nil parameter leads to a prompt, whose texts then come from FZAppData.
    if (!NSNotification_FZ::parameter(notification).isNil()) return;
    std::shared_ptr<FZAppData> data = qe_globalClassObject<FZAppData>();
    auto self = std::static_pointer_cast<FZUILayer>(shared_from_this());
    if (data->bMandatoryUpdate) {
        QECommonKits::MessageBox(
            "Quiloe云已经更新为" + data->strUpdateVersion + "\n建议立即更新\n\n版本特性：\n" + data->strWhatIsNew,
            "更新提示", kFZAlertTagMandatoryUpdate, self, {"确定"});
    } else {
        QECommonKits::MessageBox(
            "Quiloe云已经更新为" + data->strUpdateVersion + "\n是否立即更新?\n\n版本特性：\n" + data->strWhatIsNew,
            "更新提示", kFZAlertTagOptionalUpdate, self, buttonsForAlertView());
    }
}

// Only codes 3 (login timed out) and 2 (signed in elsewhere) raise an alert; a missing error or
// another code is ignored. Both alerts have the same button and end in the same branch; the tag
// and title tell them apart.
void FZUILayer::loginStateChange(const NSNotification& notification) {
    std::shared_ptr<NSError> error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) return;
    std::string title;
    long tag = 0;
    if (error->code() == 3) {
        title = "您的登录已超时，请重新登录！", tag = kFZAlertTagLoginTimeout;
    } else if (error->code() == 2) {
        title = "您的帐号在其他地方登录", tag = kFZAlertTagKickedOut;
    } else {
        return;
    }
    auto alert = std::make_shared<UIAlertView>(title, "", std::static_pointer_cast<FZUILayer>(shared_from_this()), "",
                                               std::vector<std::string>{"确认"});
    alert->setTag(tag);
    alert->show();
}

// The logout request goes first, but the login screen appears even when there is no login logic to
// send it.
void FZUILayer::signOutToLogin() {
    if (auto centre = logicCenter(); centre && centre->loginLogic) centre->loginLogic->reqLogout();
    switchToLoginViewController();
}

void FZUILayer::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    std::shared_ptr<FZAppData> data = qe_globalClassObject<FZAppData>();
    std::shared_ptr<FZReportData> reportData = qe_globalClassObject<FZReportData>();
    switch (alertView->tag()) {
        case kFZAlertTagOptionalUpdate:
            reportData->lResult = 0;
            reportData->iUserChoice = static_cast<int>(buttonIndex);
            report(kEventCheckUpdate);
            if (buttonIndex == 1 && isHttpsAddress(data->strAppstoreURL))
                UIApplication::sharedApplication()->openURL(data->strAppstoreURL);
            break;
        case kFZAlertTagMandatoryUpdate:
            reportData->lResult = 0;
            // The single button has index 0 but means update now, so 1 is reported, the same value
            // as that choice in the optional prompt.
            reportData->iUserChoice = 1;
            report(kEventCheckUpdate);
            if (buttonIndex == 0 && isHttpsAddress(data->strAppstoreURL))
                UIApplication::sharedApplication()->openURL(data->strAppstoreURL);
            break;
        case kFZAlertTagKickedOut:
        case kFZAlertTagLoginTimeout:
            if (buttonIndex != 0) break;
            // The lock stays until its password is given: the sign-out and the
            // login screen wait behind it (the sign-out clears the password, so
            // the next lock does not come back).
            if (isDisplayingPrivatePasswordWindow()) {
                privatePasswordWindowRemoveBlock([this] { signOutToLogin(); });
            } else {
                signOutToLogin();
            }
            break;
        case kFZAlertTag3GProtected:
            if (buttonIndex == 1) {
                if (RootViewController* root = rootViewController()) root->setRootVCSelectedIndex(2);
            }
            break;
        default:
            break;
    }
}
