#include "core/FZModularBuffer.h"

FZModularBuffer::~FZModularBuffer() = default;

std::shared_ptr<NSError> FZModularBuffer::reqDownloadToBuffer(const Value&) { return nullptr; }
std::shared_ptr<NSError> FZModularBuffer::reqCancelDownload() { return nullptr; }
std::shared_ptr<NSError> FZModularBuffer::reqGetUsedBufferSize() { return nullptr; }
void FZModularBuffer::reqClearBuffer() {}
bool FZModularBuffer::fileDidDownload(const std::shared_ptr<QEHttpResponse>&, const std::string&) { return true; }
bool FZModularBuffer::fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>&, const std::shared_ptr<NSError>&) {
    return true;
}
void FZModularBuffer::clearBufferInBackgroundThread() {}
void FZModularBuffer::responseClearBufferOnMainThread(const std::shared_ptr<NSError>&) {}
const SelectorTable& FZModularBuffer::selectorTable() const { return NSObject::selectorTable(); }
