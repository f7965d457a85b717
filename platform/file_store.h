// Small files kept whole: read with a size limit, written through a temporary
// file and a rename so that the file always holds either the old or the new
// whole content, and set aside as ".bad" when they cannot be used.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_replace.h"

// Makes a folder with its missing parents (new ones get the mode); true when
// the path is a folder afterwards.
bool fs_make_folders(const std::string& path, mode_t mode);
// The folder part of a path ("" when there is none).
std::string fs_parent(const std::string& path);

enum class FsRead { Ok, Missing, Failed, TooLarge };
FsRead fs_read_file(const std::string& path, size_t max_bytes, std::string* out);

// Writes the bytes with fs_replace_file through "<path>.tmp.XXXXXX" in the
// same folder (made when missing); the file gets the mode. True when the file
// at path holds the bytes.
bool fs_write_atomically(const std::string& path, std::string_view bytes, mode_t mode);

// Renames the file to "<path>.bad", replacing an older one; true when done.
bool fs_set_aside(const std::string& path);

// Removes the temporaries that a killed write left beside path.
void fs_remove_stale_temporaries(const std::string& path);
