// FZFeedbackInterface: the feedback client. It sends a feedback request URL
// as one HTTP GET through the engine's feedback entry (ozr_feedback_post) on
// a background queue and tells the statistics logic the outcome on the main
// thread: nil when the engine took the request, else an error of
// "FZOzrErrorDomain" with the engine's status. One shared instance.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "statistics/FZSerialQueue.h"

class FZLogicReport;

class FZFeedbackInterface : public NSObject {
  public:
    static std::shared_ptr<FZFeedbackInterface> defaultFeedbackInterface();

    // Returns at once; the answer goes to the logic's responseSendFeedback
    // (when it still exists).
    void requestFeedback(const std::string& url, std::weak_ptr<FZLogicReport> logic);
    // Waits until the requests handed over so far reached the engine (tests).
    bool waitUntilSent(double seconds) { return queue_.waitUntilIdle(seconds); }

  private:
    FZSerialQueue queue_;
};
