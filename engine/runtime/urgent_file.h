// The urgent-error file "de_urgent_file.txt", into which a fatal error writes
// the current call stack.
#pragma once

#include <cstdint>

// The file lies in the folder of path (cut after its last "/"; "./" when the
// path has none). 0.
int32_t pw_set_urgent_file_dir(const char* path);
// The full path of the urgent file ("" while none is set), for tests and logs.
int32_t pw_get_urgent_file_path(char* out, uint32_t size);
// Appends the current call stack to the urgent file: 0, -1 when no path is
// set, or the file's open or write error.
int32_t print_strace(void);
