// The crash-safe replace of a whole file, the one copy that every store of the
// program uses: the new content is written aside to a temporary file in the
// same folder, flushed to the disk, renamed over the file, and the folder is
// flushed so that the rename itself survives a crash. A reader (or a reload
// after SIGKILL at any moment) sees either the old or the new whole content.
#pragma once

#include <sys/types.h>

#include <cstddef>

// How the temporary file beside the target is named.
enum class FsTempName {
    Fixed,   // "<path>.tmp", removed first when a dead process left it
    Unique,  // "<path>.tmp.XXXXXX" (mkostemp), for stores that several writers may save
};

// Writes the new content into the open temporary file; 0 when all was
// written, else a status that the replace returns unchanged.
using FsFillFn = int (*)(int fd, void* context);

// Replaces the file at path by what `fill` writes. The temporary is made with
// the mode, never through a symbolic link. Answers 0, fill's status, or the
// system's error number of the step that failed; on failure the file at path
// is untouched and the temporary is removed. A folder that cannot be flushed
// (some file systems) does not fail the replace.
int fs_replace_file(const char* path, mode_t mode, FsTempName temp, FsFillFn fill, void* context);

// Writes all the bytes to fd, again after a signal or a short write; 0 or
// the system's error number. For fill functions.
int fs_write_fully(int fd, const void* data, size_t length);

// fs_replace_file with the content in one buffer.
int fs_replace_file_bytes(const char* path, mode_t mode, FsTempName temp, const void* data, size_t length);
