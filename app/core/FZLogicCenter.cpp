/*
 * Builds the logic modules one after another and later drives the start-up through them. The
 * constructor notes the name of a module's property as soon as that module stands, so a position
 * in the name list is also a position in the construction. Two modules are started while the
 * constructor is still running; the rest are just constructed here. The preset then works on the
 * finished set: it runs the steps of the application module, marks the shared report data and ends
 * with a statistics report. The selector table makes the preset and the state handler callable by
 * name.
 */
#include "core/FZLogicCenter.h"

#include "core/FZReportData.h"
#include "qe_framework/NSObject_QE.h"

// A new module needs its assignment and its name push at the same place, or moduleCreationOrder()
// no longer matches the real order. While one module's constructor runs, the members assigned
// after it are still null.
FZLogicCenter::FZLogicCenter() {
    appLogic = std::make_shared<FZLogicApp>();
    moduleCreationOrder_.push_back("appLogic");
    loginLogic = std::make_shared<FZLogicLogin>();
    moduleCreationOrder_.push_back("loginLogic");
    registerLogic = std::make_shared<FZLogicRegister>();
    moduleCreationOrder_.push_back("registerLogic");
    caddraLogic = std::make_shared<FZLogicCaddra>();
    moduleCreationOrder_.push_back("caddraLogic");
    localLogic = std::make_shared<FZLogicLocal>();
    moduleCreationOrder_.push_back("localLogic");
    ostrelLogic = std::make_shared<FZLogicOstrel>();
    moduleCreationOrder_.push_back("ostrelLogic");
    networkLogic = std::make_shared<FZLogicNetwork>();
    moduleCreationOrder_.push_back("networkLogic");
    reportLogic = std::make_shared<FZLogicReport>();
    // start() runs before detectLogic and the later modules exist, so it cannot count on them
    // through this object.
    reportLogic->start();
    moduleCreationOrder_.push_back("reportLogic");
    detectLogic = std::make_shared<FZLogicDetect>();
    moduleCreationOrder_.push_back("detectLogic");
    vodLogic = std::make_shared<FZLogicVod>();
    moduleCreationOrder_.push_back("vodLogic");
    authorityLogic = std::make_shared<FZLogicAuthority>();
    moduleCreationOrder_.push_back("authorityLogic");
    quicklinkLogic = std::make_shared<FZLogicQuicklink>();
    moduleCreationOrder_.push_back("quicklinkLogic");
    playerLogic = std::make_shared<FZLogicPlayer>();
    moduleCreationOrder_.push_back("playerLogic");
    playerVolumeControl = std::make_shared<FZLogicVolumeControl>();
    moduleCreationOrder_.push_back("playerVolumeControl");
    privPasswordLogic = std::make_shared<FZLogicPrivPassword>();
    moduleCreationOrder_.push_back("privPasswordLogic");
    playerStatisticsLogic = std::make_shared<FZLogicPlayerStatistics>();
    moduleCreationOrder_.push_back("playerStatisticsLogic");
    vodReportLogic = std::make_shared<FZLogicVodReport>();
    moduleCreationOrder_.push_back("vodReportLogic");
    playerHideBarsTimer = std::make_shared<FZLogicPlayerHideBarsTimer>();
    moduleCreationOrder_.push_back("playerHideBarsTimer");
    wirelessShareLogic = std::make_shared<FZLogicWirelessShare>();
    moduleCreationOrder_.push_back("wirelessShareLogic");
    vodSpeedTestLogic = std::make_shared<FZLogicVodSpeedTest>();
    // Of the modules, just apnsLogic is still null when this start() runs.
    vodSpeedTestLogic->start();
    moduleCreationOrder_.push_back("vodSpeedTestLogic");
    apnsLogic = std::make_shared<FZLogicAPNS>();
    moduleCreationOrder_.push_back("apnsLogic");
}

const SelectorTable& FZLogicCenter::selectorTable() const {
    // Built once, on the first call, and chained to the base class's table, so inherited selectors
    // still resolve. The colon in a name marks a selector that takes an argument.
    static const SelectorTable table = SelectorTable(&QEProtoCenter::selectorTable())
                                           .method("appLogicPreset", &FZLogicCenter::appLogicPreset)
                                           .method("onAppStateChanged:", &FZLogicCenter::onAppStateChanged);
    return table;
}

void FZLogicCenter::appLogicPreset() {
    // The local copy keeps the module alive through all its steps, even if setAppLogic replaces
    // the member meanwhile. Without a module the steps are skipped, but the flag and the report
    // below still happen.
    if (std::shared_ptr<FZLogicApp> app = appLogic) {
        app->getAppInfo();
        app->initializeDownloadEngine();
        app->getDeviceInfo();
        app->getChannelId();
        app->reqCheckUpdate();
        app->reqGetRecommendUrl();
        app->reqGetBlacklistUrl();
        app->reqGetFilterStrings();
        app->getBufferDictionary();
        app->getThumbnailDictionary();
        app->getUserInfo();
    }
    // Set before the report goes out, so code run by that report already finds the flag true.
    qe_globalClassObject<FZReportData>()->bJustStart = true;
    if (reportLogic) reportLogic->report(2);
}

Value FZLogicCenter::onAppStateChanged(const Value& state) {
    (void)state.integerValue();
    return state;
}
