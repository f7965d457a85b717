// The module manager: a process-wide registry that loads and unloads logic
// modules by integer id through their factories. Any object reaches it
// through qe_loadLogicModule / qe_unloadLogicModule (NSObject_QE.h). Main
// thread.
#pragma once

#include <map>
#include <memory>

class NSObject;

namespace QEWX {

// What a module's factory does.
class IQEModuleFactory {
  public:
    virtual ~IQEModuleFactory() = default;
    // Non-zero when the module was made.
    virtual int CreateModule() = 0;
    // 0 when the module was destroyed.
    virtual int DestroyModule() = 0;
    // The module, or null when it does not exist.
    virtual std::shared_ptr<NSObject> GetModule() = 0;
};

// Told of each module loaded or unloaded.
class IQEModuleListener {
  public:
    virtual ~IQEModuleListener() = default;
    virtual void OnModuleLoaded(int nModuleID) = 0;
    virtual void OnModuleUnloaded(int nModuleID) = 0;
};

class CQEModuleManager {
  public:
    // The one instance, made on first use and never destroyed.
    static CQEModuleManager& GetInstance();

    CQEModuleManager() = default;
    virtual ~CQEModuleManager() = default;
    CQEModuleManager(const CQEModuleManager&) = delete;
    CQEModuleManager& operator=(const CQEModuleManager&) = delete;

    // Installs the factory of an id (not owned; null removes it). The owner
    // removes its factory before destroying it.
    void SetModuleFactory(int nModuleID, IQEModuleFactory* factory);
    // The listener (not owned; null removes it).
    void SetListener(IQEModuleListener* listener);

    // 0 when the module is loaded (already or now), -1 when the id has no
    // factory or the factory cannot make it (logged).
    int LoadModule(int nModuleID);
    // 0 when the module was destroyed, -1 when the id has no factory or the
    // factory did not destroy it.
    int UnloadModule(int nModuleID);

  private:
    std::map<int, IQEModuleFactory*> factories_;
    IQEModuleListener* listener_ = nullptr;
};

}  // namespace QEWX
