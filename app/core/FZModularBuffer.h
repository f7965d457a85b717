// FZModularBuffer: the buffer bridge. Fetches a cloud file into the buffer
// folder so that it can be opened here, keeps the index of cached files
// (bufferData's dicBufferFilePath, saved whole as "bufferDictionary"),
// measures the folder and empties it. Reached as the bridge manager's
// bufferModular. Main thread, except the folder's removal during clearing.
//
// Outcomes are posted, object the bridge:
//   "rspDownloadToBuffer:"  nil when the file is cached, else the NSError
//   "rspClearBuffer:"       nil when the folder was emptied, else the NSError
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"
#include "qe_framework/QEHttpRequest.h"

inline constexpr const char* kFZNotificationRspDownloadToBuffer = "rspDownloadToBuffer:";
inline constexpr const char* kFZNotificationRspClearBuffer = "rspClearBuffer:";

// Whether a text can name one entry inside a folder: not empty, not "." or
// "..", no "/" or NUL, at most 200 bytes.
bool FZIsSafePathComponent(const std::string& name);
// The extension of a file name (after its last "."), when it is 1-16 ASCII
// letters or digits; "" otherwise.
std::string FZSafeExtensionOfName(const std::string& name);

class FZModularBuffer : public NSObject, public QEHttpConnDelegate {
  public:
    FZModularBuffer() = default;
    ~FZModularBuffer() override;

    // The last fetch started, kept so that it can be cancelled.
    std::shared_ptr<QEHttpRequest> currentRequest;

    // [address, cache key (the file's content id), file name, cookie text]:
    // nil when the fetch started, else the refusal. The file lands as
    // "<buffer folder>/<key>.<extension of the name>" (just the key when the
    // name has no usable extension); the body is written beside it as
    // "<target>.download" and put in place only for a 200 answer.
    std::shared_ptr<NSError> reqDownloadToBuffer(const Value& args);
    // nil when the running fetch was cancelled (no notification follows).
    std::shared_ptr<NSError> reqCancelDownload();
    // Stores the folder's size in bufferData's ullUsedBufferSize; nil.
    std::shared_ptr<NSError> reqGetUsedBufferSize();
    // Starts emptying the folder and returns at once.
    void reqClearBuffer();

    bool fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath) override;
    bool fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>& request,
                             const std::shared_ptr<NSError>& error) override;

    // The two halves of the clearing: the removal and re-creation of the
    // folder (any thread; the folder is read on the main thread before), and
    // the bookkeeping and notice (main thread).
    void clearBufferInBackgroundThread(const std::string& folder);
    void responseClearBufferOnMainThread(const std::shared_ptr<NSError>& error);

    const SelectorTable& selectorTable() const override;
};
