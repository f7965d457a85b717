/*
 * Turns reachability notifications into one round of work per real change of network status. The
 * handler reads the status afresh, compares it with a value shared by the whole process, and only
 * on a difference closes a stale message box, informs the engine and posts the application's own
 * notification, in that order. With several monitors alive, the first to handle a change does the
 * work and the others stop at the comparison.
 */
#include "core/FZAssistLayer.h"

#include <atomic>
#include <mutex>

#include "core/FZMessageDescription.h"
#include "core/FZOzr.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"

namespace {

std::atomic<int64_t>& lastStatus() {
    static std::atomic<int64_t> last{-1};
    static std::once_flag once;
    // A fresh application environment starts again from "no report yet".
    std::call_once(once, [] { addAppEnvironmentResetStep("app.assist_layer", [] { lastStatus() = -1; }); });
    return last;
}

}  // namespace

std::shared_ptr<FZAssistLayer> FZAssistLayer::make() {
    auto layer = std::make_shared<FZAssistLayer>();
    // Observing starts before the notifier does, so a change reported right after startNotifier
    // finds its handler.
    NSNotificationCenter::defaultCenter().addObserver(layer, &FZAssistLayer::handleNetworkChange,
                                                      kReachabilityChangedNotification);
    layer->reachability = Reachability::reachabilityForInternetConnection();
    layer->reachability->startNotifier();
    return layer;
}

// Touching the shared status here registers its reset step before any notification arrives.
FZAssistLayer::FZAssistLayer() { lastStatus(); }

FZAssistLayer::~FZAssistLayer() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (reachability) reachability->stopNotifier();
}

int64_t FZAssistLayer::lastHandledStatus() { return lastStatus().load(); }

int64_t FZAssistLayer::networkStatus() {
    // A layer constructed without make() has no reachability member, so a temporary one answers.
    std::shared_ptr<Reachability> r = reachability ? reachability : Reachability::reachabilityForInternetConnection();
    networkStatus_ = r->currentReachabilityStatus();
    return networkStatus_;
}

void FZAssistLayer::handleNetworkChange(const NSNotification&) {
    int64_t status = networkStatus();
    if (status == lastStatus().load()) return;
    // Stored before the steps below, so a repeated notification raised while they run returns
    // early.
    lastStatus() = status;

    if (std::shared_ptr<QEAlertView> box = QECommonKits::getCurrentMessageBox()) {
        const std::string& title = box->title();
        if (title == FZMessageDescription::descriptionByCode(104) ||
            title == FZMessageDescription::descriptionByCode(102) ||
            title == FZMessageDescription::descriptionByCode(103))
            QECommonKits::killCurrentMessageBox();
    }
    static const uint32_t kNetType[] = {0, 0x80000, 0x40000};
    // The status is the table index, hence the range test: 1 sends 0x80000, 2 sends 0x40000, and a
    // value outside 0 to 2 leaves the engine's setting alone.
    if (status >= 0 && status <= 2) FZOzr().ozr_set_net_type(kNetType[status]);
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationNetworkStatusChanged, Value(status), this);
}
