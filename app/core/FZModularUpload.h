// FZModularUpload: the upload bridge. Drives one upload to the user's file
// box at a time through the file-box client, polls its progress once a
// second and holds the engine's download limit at 10 KB/s while it runs, so
// local downloads leave the uplink to the upload. Main thread only.
#pragma once

#include <memory>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZDownloadLimit;

inline constexpr const char* kFZNotificationRspQueryUploadStatus = "rspQueryUploadStatus:";

class FZModularUpload : public NSObject {
  public:
    // The limit holder shared with the other bridges (null: the engine is
    // told directly).
    explicit FZModularUpload(std::shared_ptr<FZDownloadLimit> limit = nullptr);
    ~FZModularUpload() override;
    const SelectorTable& selectorTable() const override;

    // Set when the upload was cancelled or has ended: query replies are ignored.
    bool bCanceled = false;

    std::shared_ptr<NSError> startUpload(const Value& param);
    std::shared_ptr<NSError> cancelUpload(const Value& param);
    std::shared_ptr<NSError> reqQueryUploadStatus(const Value& param);
    // Replies of the file-box client.
    void responseQuery(const std::shared_ptr<NSError>& error, const Value& userdata);
    void responseCancelFileUpload(const std::shared_ptr<NSError>& error, const Value& userdata);

    // The holder's name of this bridge's limit.
    static constexpr const char* kLimitOwner = "upload";
    static constexpr int32_t kUploadDownloadLimit = 10;

  private:
    void sendQuery(const Value& pathAndTransaction);
    void holdLimit();
    void liftLimit();
    std::shared_ptr<FZDownloadLimit> limit_;
};
