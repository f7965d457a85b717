#include "core/FZModularThumbnail.h"

struct FZModularThumbnail::Impl {};

FZModularThumbnail::FZModularThumbnail() : impl_(std::make_unique<Impl>()) {}
FZModularThumbnail::~FZModularThumbnail() = default;

void FZModularThumbnail::reqGetThumbnailWithGicd(const std::string&) {}
void FZModularThumbnail::reqGetGcidByCid(const std::string&, uint64_t, GcidBlock) {}
std::shared_ptr<NSError> FZModularThumbnail::reqCreateThumbnail(const Value&) { return nullptr; }
std::shared_ptr<NSError> FZModularThumbnail::reqRemoveThumbnail(const Value&) { return nullptr; }
void FZModularThumbnail::saveThumnailPath(const std::string&, const std::string&) {}
int64_t FZModularThumbnail::indexInLocalListByTaskId(uint32_t) { return -1; }
void FZModularThumbnail::requestFinished(const Value&) {}
void FZModularThumbnail::requestFailed(const Value&) {}
void FZModularThumbnail::queueFinished(const Value&) {}
std::shared_ptr<NSError> FZModularThumbnail::analysisReciveData(const std::vector<uint8_t>&) { return nullptr; }
const SelectorTable& FZModularThumbnail::selectorTable() const { return NSObject::selectorTable(); }
