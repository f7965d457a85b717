// FZLogicReport: the usage statistics' logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// its operations answer kFZNotBuilt and do nothing.
#pragma once

#include "platform/ns_object.h"
#include "platform/value.h"
#include "core/FZNotBuilt.h"

class FZLogicReport : public NSObject {
  public:
    // report: starts the statistics record of an event (0 to 49).
    virtual Value report(int64_t /*event*/) { return Value(kFZNotBuilt); }
};
