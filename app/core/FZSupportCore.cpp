/*
 * Builds the shared instance on first use and registers the step that drops it.
 */
#include "core/FZSupportCore.h"

#include "core/FZAssistLayer.h"
#include "core/FZDataManager.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "platform/app_environment.h"

std::shared_ptr<FZSupportCore> FZSupportCore::shareSupportCore() {
    static std::shared_ptr<FZSupportCore> core;
    if (!core) {
        core = std::make_shared<FZSupportCore>();
        addAppEnvironmentResetStep("app.support_core", [] {
            // The static is emptied first; the old instance dies when the step returns.
            std::shared_ptr<FZSupportCore> old;
            old.swap(core);
        });
    }
    return core;
}
