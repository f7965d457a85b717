// FZLogicCenter: the logic layer. It owns one instance of every logic module
// for the life of the process, made in a fixed order by its constructor
// (appLogic first, apnsLogic last), and runs the logic layer's start-up
// preset. It is the framework's protocol centre; of the framework's hooks it
// answers none. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "qe_framework/QEProtoCenter.h"
#include "core/FZLogicApp.h"
#include "account/FZLogicLogin.h"
#include "core/FZLogicRegister.h"
#include "cloud/FZLogicCaddra.h"
#include "offline/FZLogicLocal.h"
#include "offline/FZLogicOstrel.h"
#include "statistics/FZLogicReport.h"
#include "detect/FZLogicDetect.h"
#include "cloud/FZLogicVod.h"
#include "account/FZLogicAuthority.h"
#include "detect/FZLogicQuicklink.h"
#include "player/FZLogicPlayer.h"
#include "player/FZLogicVolumeControl.h"
#include "account/FZLogicPrivPassword.h"
#include "player/FZLogicPlayerStatistics.h"
#include "statistics/FZLogicVodReport.h"
#include "player/FZLogicPlayerHideBarsTimer.h"
#include "detect/FZLogicWirelessShare.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "core/FZLogicAPNS.h"

// A module without operations of its own.
class FZLogicNetwork : public NSObject {};

class FZLogicCenter : public QEProtoCenter {
  public:
    // Makes the 21 modules in order.
    FZLogicCenter();

    const SelectorTable& selectorTable() const override;

    // Calls the eleven start-up steps of appLogic in order, ignoring every
    // result (a failing step does not stop the later ones), then sets
    // bJustStart of the report data and reports statistics event 2 (start).
    void appLogicPreset();
    // onAppStateChanged: answers the number it is given; no other effect.
    Value onAppStateChanged(const Value& state);

    // The modules (each with its setter; nothing replaces a module after
    // the constructor except a test).
    std::shared_ptr<FZLogicApp> appLogic;
    void setAppLogic(std::shared_ptr<FZLogicApp> module) { appLogic = std::move(module); }
    std::shared_ptr<FZLogicLogin> loginLogic;
    void setLoginLogic(std::shared_ptr<FZLogicLogin> module) { loginLogic = std::move(module); }
    std::shared_ptr<FZLogicRegister> registerLogic;
    void setRegisterLogic(std::shared_ptr<FZLogicRegister> module) { registerLogic = std::move(module); }
    std::shared_ptr<FZLogicCaddra> caddraLogic;
    void setCaddraLogic(std::shared_ptr<FZLogicCaddra> module) { caddraLogic = std::move(module); }
    std::shared_ptr<FZLogicLocal> localLogic;
    void setLocalLogic(std::shared_ptr<FZLogicLocal> module) { localLogic = std::move(module); }
    std::shared_ptr<FZLogicOstrel> ostrelLogic;
    void setOstrelLogic(std::shared_ptr<FZLogicOstrel> module) { ostrelLogic = std::move(module); }
    std::shared_ptr<FZLogicNetwork> networkLogic;
    void setNetworkLogic(std::shared_ptr<FZLogicNetwork> module) { networkLogic = std::move(module); }
    std::shared_ptr<FZLogicReport> reportLogic;
    void setReportLogic(std::shared_ptr<FZLogicReport> module) { reportLogic = std::move(module); }
    std::shared_ptr<FZLogicDetect> detectLogic;
    void setDetectLogic(std::shared_ptr<FZLogicDetect> module) { detectLogic = std::move(module); }
    std::shared_ptr<FZLogicVod> vodLogic;
    void setVodLogic(std::shared_ptr<FZLogicVod> module) { vodLogic = std::move(module); }
    std::shared_ptr<FZLogicAuthority> authorityLogic;
    void setAuthorityLogic(std::shared_ptr<FZLogicAuthority> module) { authorityLogic = std::move(module); }
    std::shared_ptr<FZLogicQuicklink> quicklinkLogic;
    void setQuicklinkLogic(std::shared_ptr<FZLogicQuicklink> module) { quicklinkLogic = std::move(module); }
    std::shared_ptr<FZLogicPlayer> playerLogic;
    void setPlayerLogic(std::shared_ptr<FZLogicPlayer> module) { playerLogic = std::move(module); }
    std::shared_ptr<FZLogicVolumeControl> playerVolumeControl;
    void setPlayerVolumeControl(std::shared_ptr<FZLogicVolumeControl> module) {
        playerVolumeControl = std::move(module);
    }
    std::shared_ptr<FZLogicPrivPassword> privPasswordLogic;
    void setPrivPasswordLogic(std::shared_ptr<FZLogicPrivPassword> module) { privPasswordLogic = std::move(module); }
    std::shared_ptr<FZLogicPlayerStatistics> playerStatisticsLogic;
    void setPlayerStatisticsLogic(std::shared_ptr<FZLogicPlayerStatistics> module) {
        playerStatisticsLogic = std::move(module);
    }
    std::shared_ptr<FZLogicVodReport> vodReportLogic;
    void setVodReportLogic(std::shared_ptr<FZLogicVodReport> module) { vodReportLogic = std::move(module); }
    std::shared_ptr<FZLogicPlayerHideBarsTimer> playerHideBarsTimer;
    void setPlayerHideBarsTimer(std::shared_ptr<FZLogicPlayerHideBarsTimer> module) {
        playerHideBarsTimer = std::move(module);
    }
    std::shared_ptr<FZLogicWirelessShare> wirelessShareLogic;
    void setWirelessShareLogic(std::shared_ptr<FZLogicWirelessShare> module) { wirelessShareLogic = std::move(module); }
    std::shared_ptr<FZLogicVodSpeedTest> vodSpeedTestLogic;
    void setVodSpeedTestLogic(std::shared_ptr<FZLogicVodSpeedTest> module) { vodSpeedTestLogic = std::move(module); }
    std::shared_ptr<FZLogicAPNS> apnsLogic;
    void setApnsLogic(std::shared_ptr<FZLogicAPNS> module) { apnsLogic = std::move(module); }

    // The properties in the order the constructor made their modules.
    const std::vector<std::string>& moduleCreationOrder() const { return moduleCreationOrder_; }

  private:
    std::vector<std::string> moduleCreationOrder_;
};
