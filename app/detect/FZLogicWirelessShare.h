// FZLogicWirelessShare: the Wi-Fi share client's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicWirelessShare : public NSObject {
  public:
    FZLogicWirelessShare() = default;
};
