#include "core/FZLogicApp.h"

#include "detect/FZWebStringsFilterInterface.h"
#include "platform/run_loop.h"

FZLogicApp::~FZLogicApp() {
    if (filterStringsTimer_) filterStringsTimer_->invalidate();
}

Value FZLogicApp::reqGetFilterStrings() {
    FZWebStringsFilterInterface::defaultWebStringsFilterInterface()->requestFilterStrings();
    return Value(int64_t{0});
}

void FZLogicApp::responseGetFilterStrings(const std::shared_ptr<NSError>& error) {
    if (filterStringsTimer_) filterStringsTimer_->invalidate();
    std::weak_ptr<NSObject> weak = weak_from_this();
    filterStringsTimer_ = NSTimer::scheduledTimerWithTimeInterval(
        error ? kFilterStringsRetryAfterError : kFilterStringsRefreshAfterSuccess, false, [weak](NSTimer&) {
            if (auto self = std::static_pointer_cast<FZLogicApp>(weak.lock())) {
                self->filterStringsTimer_.reset();
                self->reqGetFilterStrings();
            }
        });
}
