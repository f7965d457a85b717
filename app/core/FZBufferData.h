// FZBufferData: the buffer bridge's record: the index of cloud files already
// downloaded into the buffer folder for opening, and the file fetched last.
// Main thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// User default holding dicBufferFilePath whole.
inline constexpr const char* FZBufferDictionaryKey = "bufferDictionary";

class FZBufferData : public NSObject {
  public:
    // From a cloud file's content id to the cached file's name.
    ValueDictionary dicBufferFilePath;
    // The full path of the file downloaded into the buffer (or found there) last.
    std::string strBufferFilePath;
    // Bytes used by the buffer folder.
    uint64_t ullUsedBufferSize = 0;
    // The file-type code of the file in strBufferFilePath.
    int uFileType = 0;
};
