#include "ui/UIHost.h"

namespace {
// The slot outlives every other static: a host still installed when the
// program ends is never torn down after the statics its teardown uses
// (the web view's factory, the run loop) are gone.
std::shared_ptr<UIHost>& slot() {
    static auto* host = new std::shared_ptr<UIHost>(std::make_shared<UINullHost>());
    return *host;
}
}  // namespace

UIHost& UIHost::current() { return *slot(); }

void UIHost::setCurrent(std::shared_ptr<UIHost> host) {
    slot() = host ? std::move(host) : std::make_shared<UINullHost>();
}
