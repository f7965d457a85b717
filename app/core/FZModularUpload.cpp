/*
 * Runs an upload as a polling loop. startUpload takes the download limit and starts the file-box
 * client; each status reply reaches responseQuery, which schedules the next query through the
 * selector "requestQuery:" while the upload goes on, and otherwise lifts the limit. The path,
 * transaction id, status and bytes are shared through the global FZUploadData, and bCanceled is
 * the switch that stops both pending queries and late replies.
 */
#include "core/FZModularUpload.h"

#include "cloud/FZFileActionInterface.h"
#include "core/FZDownloadLimit.h"
#include "core/FZErrorDomains.h"
#include "core/FZOzr.h"
#include "core/FZUploadData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"

namespace {

constexpr double kQueryDelay = 1.0;

// Upload states 0, 1 and 2: still going on.
bool stillUploading(int status) { return status >= 0 && status <= 2; }

Value errorValue(const std::shared_ptr<NSError>& error) {
    return error != nullptr ? Value(std::static_pointer_cast<NSObject>(error)) : Value();
}

}  // namespace

FZModularUpload::FZModularUpload(std::shared_ptr<FZDownloadLimit> limit) : limit_(std::move(limit)) {}

// A delayed query still pending would otherwise run against a destroyed object.
FZModularUpload::~FZModularUpload() { NSObject::cancelPreviousPerformRequestsWithTarget(this); }

const SelectorTable& FZModularUpload::selectorTable() const {
    // Built once and chained to the base class's table; the name must stay equal to the one
    // responseQuery passes to performSelector.
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable()).method("requestQuery:", &FZModularUpload::sendQuery);
    return table;
}

void FZModularUpload::holdLimit() {
    if (limit_ != nullptr) {
        limit_->holdDownloadLimit(kLimitOwner, kUploadDownloadLimit);
    } else {
        FZOzr().ozr_set_download_limit_speed(kUploadDownloadLimit);
    }
}

void FZModularUpload::liftLimit() {
    if (limit_ != nullptr) {
        limit_->releaseDownloadLimit(kLimitOwner);
    } else {
        // -1 takes the engine's limit off on the direct path, where no holder keeps track of
        // owners.
        FZOzr().ozr_set_download_limit_speed(-1);
    }
}

void FZModularUpload::sendQuery(const Value& pathAndTransaction) {
    // A query scheduled before a cancel goes out no more.
    if (bCanceled) return;
    FZFileActionInterface::defaultFileActionInterface()->requestQuery(pathAndTransaction);
}

std::shared_ptr<NSError> FZModularUpload::startUpload(const Value&) {
    holdLimit();
    // An earlier upload that ended or was cancelled left this true, and responseQuery would drop
    // the new upload's replies.
    bCanceled = false;
    FZFileActionInterface::defaultFileActionInterface()->uploadFile();
    return nullptr;
}

std::shared_ptr<NSError> FZModularUpload::reqQueryUploadStatus(const Value&) {
    auto upload = qe_globalClassObject<FZUploadData>();
    // Asks at once and does not go through sendQuery, so bCanceled is not looked at here.
    const int32_t result = FZFileActionInterface::defaultFileActionInterface()->requestQuery(
        Value(ValueArray{Value(upload->strPath), Value(upload->strTransactionId)}));
    if (result != 0) return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, result, "");
    return nullptr;
}

void FZModularUpload::responseQuery(const std::shared_ptr<NSError>& error, const Value&) {
    if (bCanceled) return;
    if (error != nullptr) {
        // The polling stops; the limit is lifted so that a failed upload
        // never keeps local downloads throttled.
        liftLimit();
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspQueryUploadStatus, errorValue(error), this);
        return;
    }
    auto upload = qe_globalClassObject<FZUploadData>();
    if (stillUploading(upload->iStatus)) {
        // Path and transaction id are copied into the argument now, so the query sent a second
        // later uses the values of this moment. A status of 2 leads here; 3 or a negative one ends
        // the loop.
        performSelector("requestQuery:", Value(ValueArray{Value(upload->strPath), Value(upload->strTransactionId)}),
                        kQueryDelay);
    } else {
        liftLimit();
        upload->dData.clear();
        // clear() alone keeps the capacity; this asks for the upload's memory back.
        upload->dData.shrink_to_fit();
        bCanceled = true;
    }
    // Posted without an error for progress and for the end alike, so observers have to read
    // iStatus to tell them apart.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspQueryUploadStatus, Value(), this);
}

std::shared_ptr<NSError> FZModularUpload::cancelUpload(const Value&) {
    // Set before the client is called, so that a scheduled query or a reply already on its way is
    // ignored. The outcome of the cancel arrives separately in responseCancelFileUpload, under the
    // same notification name as the status.
    bCanceled = true;
    auto client = FZFileActionInterface::defaultFileActionInterface();
    client->cancelUpload();
    auto upload = qe_globalClassObject<FZUploadData>();
    upload->dData.clear();
    upload->dData.shrink_to_fit();
    const int32_t result = client->requestCancelFileUpload(Value(ValueArray{Value(upload->strTransactionId)}));
    if (result != 0) return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, result, "");
    liftLimit();
    return nullptr;
}

void FZModularUpload::responseCancelFileUpload(const std::shared_ptr<NSError>& error, const Value&) {
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspQueryUploadStatus, errorValue(error), this);
}
