/*
 * Runs the blocking engine post on the background queue, then hops to the main thread, where the
 * status becomes an error object, or null for 0.
 */
#include "statistics/FZFeedbackInterface.h"

#include "core/FZErrorDomains.h"
#include "core/FZOzr.h"
#include "core/NSError_FZ.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

std::shared_ptr<FZFeedbackInterface> FZFeedbackInterface::defaultFeedbackInterface() {
    return qe_globalClassObject<FZFeedbackInterface>();
}

void FZFeedbackInterface::requestFeedback(const std::string& url, std::weak_ptr<FZLogicReport> logic) {
    // The block holds its own copy of the URL, so the caller's string may go away before the
    // request runs.
    queue_.async([url, logic] {
        const int32_t status = FZOzr().ozr_feedback_post(url.data(), static_cast<uint32_t>(url.size()));
        RunLoop::main().performOnMain([status, logic] {
            // Holding only a weak pointer until here keeps a pending request from prolonging the
            // logic's life.
            std::shared_ptr<FZLogicReport> target = logic.lock();
            if (!target) return;
            std::shared_ptr<NSError> error;
            if (status != 0)
                error = NSError_FZ::errorWithDomain(FZOzrErrorDomain, status,
                                                    "ozr_feedback_post " + std::to_string(status));
            target->responseSendFeedback(error);
        });
    });
}
