// What a test of the application's modules keeps of the notifications it
// observes: each one's name and parameter, in the order they were posted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/NSNotification_FZ.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/value.h"

namespace apptest {

// One notification seen: its name and parameter.
struct Seen {
    std::string name;
    Value parameter;
    std::shared_ptr<NSError> error() const { return parameter.objectAs<NSError>(); }
};

class NotificationRecorder {
  public:
    // Observes the names; what they post lands in seen.
    void observe(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            NSNotificationCenter::defaultCenter().addObserver(
                this,
                [this](const NSNotification& n) {
                    seen.push_back({n.name(), NSNotification_FZ::parameter(n)});
                },
                name);
        }
    }
    // Ends every observation of this recorder.
    void stopObserving() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<Seen> named(const std::string& name) const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.name == name) out.push_back(s);
        return out;
    }

    std::vector<Seen> seen;
};

}  // namespace apptest
