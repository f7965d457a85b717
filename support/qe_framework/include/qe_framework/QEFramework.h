// QEFramework: the framework's one process-wide object. It holds the window
// in which the framework presents its boxes, the protocol centre, the skin and
// six services that the application switches on by number at start, and it
// keeps the shared instance of each class that asks for one
// (qe_globalClassObject). Main thread, except that the protocol centre may be
// read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include "platform/ns_object.h"
#include "qe_framework/QECTimer.h"
#include "qe_framework/QEFrameworkConfig.h"
#include "qe_framework/QEMessageBox.h"
#include "qe_framework/QEModalViewControl.h"
#include "qe_framework/QEObjRegister.h"
#include "qe_framework/QEProcMsgBox.h"
#include "qe_framework/QEReporter.h"

class QEProtoCenter;
class UIWindow;

class QEFramework : public NSObject {
  public:
    // The process-wide instance, made on the first call.
    static std::shared_ptr<QEFramework> getObj();
    // The configuration of that instance.
    static std::shared_ptr<QEFrameworkConfig> getConfig();

    // Makes the configuration and nothing else.
    QEFramework();

    // Switches a service on: 0 object register, 1 progress box, 2 message box,
    // 3 modal view control, 4 timers, 5 reporter; makes it unless it exists.
    // A number outside 0-5
    // (compared unsigned, so a negative one too) does nothing. Answers YES
    // unless the service could not be made.
    bool initPropertyOfType(int64_t type);

    // The held object whose class is exactly the class (not a subclass).
    std::shared_ptr<NSObject> getGlobalClassObj(std::type_index cls) const;
    // Holds the object; NO for null or when an object of exactly its class is
    // already held.
    bool addGlobalClassObj(const std::shared_ptr<NSObject>& object);
    // Lets go of the object of exactly that class; NO when none is held.
    bool removeGlobalClassObj(std::type_index cls);

    // Not kept alive by the framework.
    std::shared_ptr<UIWindow> window() const { return window_.lock(); }
    void setWindow(const std::shared_ptr<UIWindow>& window) { window_ = window; }
    // Any thread.
    std::shared_ptr<QEProtoCenter> protoCenter() const;
    void setProtoCenter(std::shared_ptr<QEProtoCenter> center);

    const std::shared_ptr<QEFrameworkConfig>& config() const { return config_; }
    const std::shared_ptr<QEObjRegister>& objRegister() const { return objRegister_; }
    const std::shared_ptr<QEProcMsgBox>& procMsgBox() const { return procMsgBox_; }
    const std::shared_ptr<QEMessageBox>& messageBox() const { return messageBox_; }
    const std::shared_ptr<QEModalViewControl>& modalViewControl() const { return modalViewControl_; }
    const std::shared_ptr<QECTimer>& cTimer() const { return cTimer_; }
    const std::shared_ptr<QEReporter>& reporter() const { return reporter_; }

  private:
    std::weak_ptr<UIWindow> window_;
    mutable std::mutex protoCenterMutex_;
    std::shared_ptr<QEProtoCenter> protoCenter_;
    std::shared_ptr<QEFrameworkConfig> config_;
    std::shared_ptr<QEObjRegister> objRegister_;
    std::shared_ptr<QEProcMsgBox> procMsgBox_;
    std::shared_ptr<QEMessageBox> messageBox_;
    std::shared_ptr<QEModalViewControl> modalViewControl_;
    std::shared_ptr<QECTimer> cTimer_;
    std::shared_ptr<QEReporter> reporter_;
    std::vector<std::shared_ptr<NSObject>> _arGlobalClassObjs;
};
