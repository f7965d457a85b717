#include "ui/UIHost.h"

namespace {
std::shared_ptr<UIHost>& slot() {
    static std::shared_ptr<UIHost> host = std::make_shared<UINullHost>();
    return host;
}
}  // namespace

UIHost& UIHost::current() { return *slot(); }

void UIHost::setCurrent(std::shared_ptr<UIHost> host) {
    slot() = host ? std::move(host) : std::make_shared<UINullHost>();
}
