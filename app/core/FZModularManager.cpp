/*
 * Builds four bridges and leaves playerModular null; their headers are included because
 * make_shared needs the complete types, which the manager's own header only forward-declares.
 */
#include "core/FZModularManager.h"

#include "core/FZModularBuffer.h"
#include "core/FZModularDownload.h"
#include "core/FZModularThumbnail.h"
#include "core/FZModularUpload.h"

FZModularManager::FZModularManager()
    : uploadModular(std::make_shared<FZModularUpload>(downloadLimit_)),
      downloadModular(std::make_shared<FZModularDownload>()),
      bufferModular(std::make_shared<FZModularBuffer>()),
      thumbnailModular(std::make_shared<FZModularThumbnail>()) {}

FZModularManager::~FZModularManager() = default;
