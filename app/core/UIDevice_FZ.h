// Disk space of the file system that holds the documents folder and the
// system version test. Any thread.
#pragma once

#include <cstdint>

namespace UIDevice_FZ {
// Total and free bytes (free: what an unprivileged user may still write), as
// exact 64-bit integers; 0 when the file system cannot be read.
uint64_t getTotalDiskSpace();
uint64_t getFreeDiskSpace();
// YES when the system version, read as a number, is 7 or more.
bool systemVersionBeyondSeven();
}  // namespace UIDevice_FZ
