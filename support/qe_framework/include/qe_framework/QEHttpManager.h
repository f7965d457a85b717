// QEHttpManager: the framework's HTTP client. Each sent request is one
// synchronous exchange (libcurl) on a worker of a shared pool; its outcome is
// handed to the main thread, where the request's queue entry is dropped and
// then its delegate (or block) is called. A request equal to one still being
// performed for the same delegate is dropped without any callback unless it
// asks to be repeated. File downloads write the body into a temporary file
// beside the destination and put it in place when the transfer ends.
//
// Callers use the manager from the main thread; every callback comes on the
// main thread, in a later pass of its run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "qe_framework/QEHttpConnDelegate.h"
#include "qe_framework/QEHttpRequest.h"
#include "qe_framework/QEHttpResponse.h"

// Transport errors carry the URL loading system's domain and codes.
inline constexpr const char* QEHttpErrorDomain = "NSURLErrorDomain";
enum : int64_t {
    QEHttpErrorUnknown = -1,
    QEHttpErrorBadURL = -1000,
    QEHttpErrorTimedOut = -1001,
    QEHttpErrorUnsupportedURL = -1002,
    QEHttpErrorCannotFindHost = -1003,
    QEHttpErrorCannotConnectToHost = -1004,
    QEHttpErrorNetworkConnectionLost = -1005,
    QEHttpErrorCannotCreateFile = -3000,
    QEHttpErrorCannotMoveFile = -3005,
};

class QEHttpManager : public NSObject {
  public:
    // The block form's handler: the response, the body (null with an error)
    // and the error (null on success).
    using Handler = std::function<void(const std::shared_ptr<QEHttpResponse>& response,
                                       const std::vector<uint8_t>* data, const std::shared_ptr<NSError>& error)>;

    QEHttpManager() = default;
    ~QEHttpManager() override;

    // The shared manager (the framework's shared instance of the class).
    static std::shared_ptr<QEHttpManager> sharedManager();

    // Queues and performs the request; the outcome reaches the delegate
    // (httpResponseDidReceive or httpRequestDidFail). The delegate is kept
    // until its callback has run.
    void sendHttpRequest(const std::shared_ptr<QEHttpRequest>& request,
                         const std::shared_ptr<QEHttpConnDelegate>& delegate);
    // The same with a block (which must not be empty) in place of a delegate.
    void sendHttpRequest(const std::shared_ptr<QEHttpRequest>& request, Handler handler);

    // Downloads the request's body into a file at filePath (folders made as
    // needed): fileDidDownload when the file is in place, fileDownloadDidFail
    // on a transport error or when it could not be put there (an earlier file
    // at the destination then stays as it was).
    void requestDownload(const std::shared_ptr<QEHttpRequest>& request, const std::string& filePath,
                         const std::shared_ptr<QEHttpConnDelegate>& delegate);
    // Cancels the first running download of an equal request: its transfer
    // stops, its temporary file is removed and no callback follows. Whether
    // one was found.
    bool cancelDownload(const std::shared_ptr<QEHttpRequest>& request);

    // Requests being performed and downloads running (for tests and logs).
    size_t messageCount() const { return messages_.size(); }
    size_t downloadCount() const { return downloads_.size(); }

    struct RequestMessage;
    struct DownloadHttpConnection;

  private:
    void send(const std::shared_ptr<QEHttpRequest>& request, const std::shared_ptr<QEHttpConnDelegate>& delegate,
              Handler handler);
    void removeMessage(const RequestMessage& message);
    void finishDownload(const std::shared_ptr<DownloadHttpConnection>& download);

    std::vector<std::shared_ptr<RequestMessage>> messages_;
    std::vector<std::shared_ptr<DownloadHttpConnection>> downloads_;
};
