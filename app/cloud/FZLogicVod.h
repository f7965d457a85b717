// FZLogicVod: the cloud-play list's logic.
// Not built yet: the logic centre makes it and keeps it for the process;
// it has no operations yet.
#pragma once

#include "platform/ns_object.h"

class FZLogicVod : public NSObject {
  public:
    FZLogicVod() = default;
    // Subtitle list and seek-preview screenshots of the video being played;
    // not built yet: they do nothing.
    virtual void reqGetSubTitle() {}
    virtual void reqGetScreenSnpt() {}
};
