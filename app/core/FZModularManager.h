// FZModularManager: the bridge manager, through which the application reaches
// the download engine's tasks, the cache download, thumbnails, file-box
// uploads and the player's bridge. It also holds the engine's shared download
// limit for every module that throttles local downloads. Lives as long as
// the process. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FZDownloadLimit.h"
#include "platform/ns_object.h"

class FZModularUpload;
class FZModularDownload;
class FZModularBuffer;
class FZModularThumbnail;
class FZPlayerBridge;

class FZModularManager : public NSObject {
    // First: the upload bridge gets it when it is made.
    std::shared_ptr<FZDownloadLimit> downloadLimit_ = std::make_shared<FZDownloadLimit>();

  public:
    // Makes the upload, download, buffer and thumbnail bridges, in that
    // order; the player's bridge is set later by the player logic.
    FZModularManager();
    ~FZModularManager() override;

    std::shared_ptr<FZModularUpload> uploadModular;
    std::shared_ptr<FZModularDownload> downloadModular;
    std::shared_ptr<FZModularBuffer> bufferModular;
    std::shared_ptr<FZModularThumbnail> thumbnailModular;
    std::shared_ptr<FZPlayerBridge> playerModular;

    void setUploadModular(std::shared_ptr<FZModularUpload> v) { uploadModular = std::move(v); }
    void setDownloadModular(std::shared_ptr<FZModularDownload> v) { downloadModular = std::move(v); }
    void setBufferModular(std::shared_ptr<FZModularBuffer> v) { bufferModular = std::move(v); }
    void setThumbnailModular(std::shared_ptr<FZModularThumbnail> v) { thumbnailModular = std::move(v); }
    void setPlayerModular(std::shared_ptr<FZPlayerBridge> v) { playerModular = std::move(v); }

    // The engine's shared download limit (FZDownloadLimit): the engine gets
    // the lowest value held, -1 when none.
    void holdDownloadLimit(const std::string& owner, int32_t kbps) { downloadLimit_->holdDownloadLimit(owner, kbps); }
    void releaseDownloadLimit(const std::string& owner) { downloadLimit_->releaseDownloadLimit(owner); }
    const std::shared_ptr<FZDownloadLimit>& downloadLimit() const { return downloadLimit_; }
};
