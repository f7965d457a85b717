#include "cloud/FZFileActionInterface.h"

#include "platform/app_environment.h"

namespace {

std::shared_ptr<FZFileActionInterface>& shared() {
    static std::shared_ptr<FZFileActionInterface> client;
    return client;
}

}  // namespace

std::shared_ptr<FZFileActionInterface> FZFileActionInterface::defaultFileActionInterface() {
    if (shared() == nullptr) {
        shared() = std::make_shared<FZFileActionInterface>();
        addAppEnvironmentResetStep("FZFileActionInterface", [] { shared() = nullptr; });
    }
    return shared();
}

void FZFileActionInterface::setDefaultFileActionInterface(std::shared_ptr<FZFileActionInterface> client) {
    if (client == nullptr) {
        shared() = nullptr;
        return;
    }
    addAppEnvironmentResetStep("FZFileActionInterface", [] { shared() = nullptr; });
    shared() = std::move(client);
}
