/*
 * Assembles the application at launch: a window, a logic centre that the framework is configured
 * with, then the managers and the UI coordinator, which finally shows the first screen. The launch
 * reason goes into the shared report data before the logic preset runs, because that preset
 * reports the start. Notifications and URLs that arrive later while the application is not active
 * go through recordStart instead, which overwrites the same reason and reports at once. Background
 * and foreground events only switch the coordinator's background mode.
 */
#include "core/AppDelegate.h"

#include "core/FZAssistLayer.h"
#include "core/FZDataManager.h"
#include "core/FZDeviceData.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIAlertView.h"
#include "ui/UIColor.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

std::shared_ptr<AppDelegate> AppDelegate::sharedAppDelegate() {
    return std::dynamic_pointer_cast<AppDelegate>(UIApplication::sharedApplication()->delegate());
}

std::shared_ptr<FZUILayer> AppDelegate::sharedUILayer() {
    std::shared_ptr<AppDelegate> app = sharedAppDelegate();
    return app ? app->objUILayer : nullptr;
}

// The first key present wins, so options that hold both a remote notification and a URL give 1,
// not 2.
int AppDelegate::launchReason(const Value& options) {
    if (!options.objectForKey(UIApplicationLaunchOptionsRemoteNotificationKey).isNil()) return 1;
    if (!options.objectForKey(UIApplicationLaunchOptionsURLKey).isNil()) return 2;
    if (!options.objectForKey(UIApplicationLaunchOptionsLocalNotificationKey).isNil()) return 3;
    return 0;
}

std::optional<bool> AppDelegate::didFinishLaunchingWithOptions(UIApplication*, const Value& options) {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    // 1. The main window.
    window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    // 2-4. The logic centre with every module, and the framework.
    core->setLogicLayer(std::make_shared<FZLogicCenter>());
    // Needs both the window and the logic layer, which is handed over as the framework's protocol
    // centre, so neither step above can move below this one.
    configQEFramework(window, core->logicLayer);
    // 5-8. The data manager, the network monitor, the UI coordinator (its
    // screens register their observers now), the bridge manager.
    core->setDataManager(std::make_shared<FZDataManager>());
    core->setAssistLayer(FZAssistLayer::make());
    objUILayer = std::make_shared<FZUILayer>();
    core->setModularManager(std::make_shared<FZModularManager>());
    // 9. Why the application was opened.
    qe_globalClassObject<FZReportData>()->iActionPromoter = launchReason(options);
    // 10. The logic layer's preset (which reports the start).
    core->logicLayer->appLogicPreset();
    // 11. The first screen.
    if (std::shared_ptr<AppDelegate> shared = sharedAppDelegate()) {
        // The coordinator is reached through the shared application, not through this object;
        // without an AppDelegate there, launching still answers true but no first screen is
        // started.
        if (shared->objUILayer) shared->objUILayer->appUIBegin();
    }
    return true;
}

void AppDelegate::configQEFramework(const std::shared_ptr<UIWindow>& win,
                                    const std::shared_ptr<QEProtoCenter>& center) {
    std::shared_ptr<QEFramework> framework = QEFramework::getObj();
    framework->setWindow(win);
    framework->setProtoCenter(center);
    framework->initPropertyOfType(2);
    framework->initPropertyOfType(3);
    framework->initPropertyOfType(5);
    std::shared_ptr<QEFrameworkConfig> config = QEFramework::getConfig();
    config->imgAlertBK = "no_png";
    config->imgEGOHeaderDefaultArrow = "egoGrayArrow";
    config->imgEGOFooterDefaultArrow = "egoGrayArrow";
    // vc is a local copy, so the new insets count only once setQEVC writes it back; its other
    // fields keep the values just read.
    tagSQEValueConfig vc = config->QEVC();
    vc.sAlertInsets = UIEdgeInsets{73, 30, 30, 30};
    config->setQEVC(vc);
}

void AppDelegate::applicationWillResignActive(UIApplication*) {}

void AppDelegate::applicationDidBecomeActive(UIApplication*) {}

void AppDelegate::applicationDidEnterBackground(UIApplication*) {
    // With no running task in the list the background mode stays as it was; returning to the
    // foreground switches it off without looking at the list.
    if (!qe_globalClassObject<FZLocalData>()->marRunningTaskIndexList.empty() && objUILayer)
        objUILayer->setDownloadInBackgroundEnable(true);
}

void AppDelegate::applicationWillEnterForeground(UIApplication*) {
    if (objUILayer) objUILayer->setDownloadInBackgroundEnable(false);
}

void AppDelegate::applicationWillTerminate(UIApplication* app) {
    if (objUILayer) objUILayer->setDownloadInBackgroundEnable(false);
    if (app) app->cancelAllLocalNotifications();
    if (window) window->setRootViewController(nullptr);
    if (!objUILayer) return;
    // The list holds the addresses of the coordinator's own pointers, so reset empties its fields
    // and not copies. The view is dropped first, which detaches it even from a screen that
    // something else still owns.
    for (std::shared_ptr<UIViewController>* screen :
         {&objUILayer->rootVC, &objUILayer->caddraVC, &objUILayer->ostrelVC, &objUILayer->vodVC, &objUILayer->localVC,
          &objUILayer->settingVC}) {
        if (*screen) (*screen)->setView(nullptr);
        screen->reset();
    }
}

std::string AppDelegate::dataDescription(const std::vector<uint8_t>& data) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "<";
    for (size_t i = 0; i < data.size(); ++i) {
        // A blank goes before bytes 4, 8, 12 and so on, never before the first; six bytes give
        // eight digits, a blank and four digits. Empty data gives "<>".
        if (i > 0 && i % 4 == 0) text += ' ';
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0xF];
    }
    return text + ">";
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(UIApplication*,
                                                                   const std::vector<uint8_t>& deviceToken) {
    std::string text = dataDescription(deviceToken);
    size_t begin = text.find_first_not_of("<>");
    size_t end = text.find_last_not_of("<>");
    // For "<0a1b2c3d 4e5f>" begin is 1 and end is 13, so 13 characters remain, and the loop below
    // drops the inner blank. Empty data leaves nothing but brackets, and the npos test is needed
    // because substr would throw on that position.
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    std::string token;
    for (char c : text)
        if (c != ' ') token += c;
    // Stored before the upload is asked for, since that request takes no token argument. An empty
    // token also replaces the earlier one.
    qe_globalClassObject<FZDeviceData>()->strDeviceToken = token;
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    if (centre && centre->apnsLogic) centre->apnsLogic->reqDeviceTokenUpload();
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(UIApplication*, const std::shared_ptr<NSError>&) {}

void AppDelegate::recordStart(int reason) {
    // The reason must be in place before report(2), which is not given it. If the centre or its
    // report logic is absent, the reason is still kept but nothing is reported from here.
    qe_globalClassObject<FZReportData>()->iActionPromoter = reason;
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    if (centre && centre->reportLogic) centre->reportLogic->report(2);
}

void AppDelegate::didReceiveRemoteNotification(UIApplication* app, const Value& userInfo) {
    // A null application counts as not active, so the payload is left unread and only the start is
    // recorded.
    if (app == nullptr || app->applicationState() != UIApplicationStateActive) {
        recordStart(1);
        return;
    }
    const Value aps = userInfo.objectForKey("aps");
    if (!aps.dictionary()) return;
    const Value alertText = aps.objectForKey("alert");
    // Only a text can be shown.
    if (!alertText.isString()) return;
    const Value title = aps.objectForKey("title");
    // A title that is absent, not a text or empty falls back to the fixed greeting; a missing
    // title never suppresses the alert.
    std::string shownTitle = title.isString() && !title.string()->empty() ? *title.string() : "温馨提示";
    auto alert =
        std::make_shared<UIAlertView>(shownTitle, *alertText.string(), nullptr, "确定", std::vector<std::string>{});
    alert->show();
}

void AppDelegate::didReceiveLocalNotification(UIApplication* app, UILocalNotification*) {
    // While the application is active a local notification has no effect here: no start is
    // recorded and no alert appears.
    if (app == nullptr || app->applicationState() != UIApplicationStateActive) recordStart(3);
}

std::optional<bool> AppDelegate::openURL(UIApplication* app, const std::string&, const std::string&, const Value&) {
    if (app == nullptr || app->applicationState() != UIApplicationStateActive) recordStart(2);
    return true;
}
