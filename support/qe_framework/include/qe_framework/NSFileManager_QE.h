// Paths in the application's standard folders (the device facts' documents,
// library and caches folders) and file creation with its folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace NSFileManager_QE {
// The folder, or, with a name, the folder with the name appended as a path
// component ("a/b.txt" gives "<folder>/a/b.txt").
std::string pathInDocuments(const std::optional<std::string>& name = std::nullopt);
// The library folder is "Library" in the home folder.
std::string pathInLibrary(const std::optional<std::string>& name = std::nullopt);
std::string pathInLibraryCaches(const std::optional<std::string>& name = std::nullopt);

// With the flag and a "/" in the path, the part before its last "/" is made
// with its intermediate folders unless it exists (a failure there is not
// reported); then the file is written with the contents (replacing one that
// exists). The attributes may set "NSFilePosixPermissions" (a number); other
// keys are ignored. YES when the file was written.
bool createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents, const ValueDictionary& attributes,
                      bool withIntermediateDirectories);
}  // namespace NSFileManager_QE
