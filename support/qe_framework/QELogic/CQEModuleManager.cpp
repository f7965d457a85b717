/*
 * Keeps a factory per module number and loads or unloads modules through it, telling the listener
 * after each success. Factories and the listener are held as plain pointers and must outlive their
 * registration.
 */
#include "qe_framework/CQEModuleManager.h"

#include "platform/log.h"

namespace QEWX {

CQEModuleManager& CQEModuleManager::GetInstance() {
    // Never deleted, so it stays usable during static destruction.
    static CQEModuleManager* instance = new CQEModuleManager();
    return *instance;
}

void CQEModuleManager::SetModuleFactory(int nModuleID, IQEModuleFactory* factory) {
    if (factory == nullptr)
        factories_.erase(nModuleID);
    else
        factories_[nModuleID] = factory;
}

void CQEModuleManager::SetListener(IQEModuleListener* listener) { listener_ = listener; }

int CQEModuleManager::LoadModule(int nModuleID) {
    auto it = factories_.find(nModuleID);
    if (it == factories_.end()) {
        LOG_WARN("qe_module", "CQEModuleManager LoadModule failed! nModuleID=%d", nModuleID);
        return -1;
    }
    IQEModuleFactory* factory = it->second;
    // An already loaded module counts as success, without a second notice to the listener.
    if (factory->GetModule() != nullptr) return 0;
    // CreateModule signals failure with 0, while DestroyModule signals success with 0.
    if (factory->CreateModule() == 0) {
        LOG_WARN("qe_module", "CQEModuleManager LoadModule failed! nModuleID=%d", nModuleID);
        return -1;
    }
    if (listener_ != nullptr) listener_->OnModuleLoaded(nModuleID);
    return 0;
}

int CQEModuleManager::UnloadModule(int nModuleID) {
    auto it = factories_.find(nModuleID);
    if (it == factories_.end()) return -1;
    if (it->second->DestroyModule() != 0) return -1;
    if (listener_ != nullptr) listener_->OnModuleUnloaded(nModuleID);
    return 0;
}

}  // namespace QEWX
