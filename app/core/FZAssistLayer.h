// FZAssistLayer: the process's network monitor. It answers the network status
// read fresh (0 none, 1 Wi-Fi, 2 mobile data), and on each change of the
// reachability service: closes a network message that has become stale (a
// box titled with the text of code 102, 103 or 104), tells the download
// engine the link type and posts "networkStatusChanged:" with the status.
// A change counts only when the status differs from the last one handled by
// any monitor of the process (-1 at start, so the first report counts).
// Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ns_object.h"

class NSNotification;
class Reachability;

inline constexpr const char* kFZNotificationNetworkStatusChanged = "networkStatusChanged:";

class FZAssistLayer : public NSObject {
  public:
    // Made through make(): it observes the reachability service's change
    // notification and starts the service's notifier.
    static std::shared_ptr<FZAssistLayer> make();
    FZAssistLayer();
    ~FZAssistLayer() override;

    // The current status, read fresh and stored.
    int64_t networkStatus();
    void setNetworkStatus(int64_t status) { networkStatus_ = status; }
    void handleNetworkChange(const NSNotification& notification);

    // The process-wide last status handled (tests).
    static int64_t lastHandledStatus();

  private:
    std::shared_ptr<Reachability> reachability;
    int64_t networkStatus_ = 0;
};
