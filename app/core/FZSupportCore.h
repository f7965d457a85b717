// FZSupportCore: the process-wide service locator through which every
// screen, logic module and bridge reaches the logic centre, the data
// manager, the network monitor and the bridge manager. The properties are
// set by the start sequence and are null before it. Main thread; a fresh
// application environment gives a fresh instance.
#pragma once

#include <memory>

#include "platform/ns_object.h"

class FZAssistLayer;
class FZDataManager;
class FZLogicCenter;
class FZModularManager;

class FZSupportCore : public NSObject {
  public:
    static std::shared_ptr<FZSupportCore> shareSupportCore();

    std::shared_ptr<FZLogicCenter> logicLayer;
    std::shared_ptr<FZDataManager> dataManager;
    std::shared_ptr<FZAssistLayer> assistLayer;
    std::shared_ptr<FZModularManager> modularManager;

    void setLogicLayer(std::shared_ptr<FZLogicCenter> v) { logicLayer = std::move(v); }
    void setDataManager(std::shared_ptr<FZDataManager> v) { dataManager = std::move(v); }
    void setAssistLayer(std::shared_ptr<FZAssistLayer> v) { assistLayer = std::move(v); }
    void setModularManager(std::shared_ptr<FZModularManager> v) { modularManager = std::move(v); }
};
