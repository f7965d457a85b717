// Platform file API: file and directory operations, anonymous mappings and the
// unlocked system allocation, with a table of 25 override slots through which
// a host may replace individual operations. Every operation returns 0 or an
// error (the system's error number or an engine code from errcode.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/runtime/mem_allocator.h"

// ---- override table ----
constexpr uint32_t PW_OVERRIDE_SLOTS = 25;
constexpr uint32_t PW_SLOT_OPEN = 0;
constexpr uint32_t PW_SLOT_FILE_ENLARGE = 1;
constexpr uint32_t PW_SLOT_CLOSE = 2;
constexpr uint32_t PW_SLOT_READ = 3;
constexpr uint32_t PW_SLOT_WRITE = 4;  // pw_write and pw_write_nosync
constexpr uint32_t PW_SLOT_PREAD = 5;
constexpr uint32_t PW_SLOT_PWRITE = 6;  // pw_pwrite and pw_pwrite_nosync
constexpr uint32_t PW_SLOT_FILE_SYNC = 7;
constexpr uint32_t PW_SLOT_LSEEK = 8;
constexpr uint32_t PW_SLOT_FILE_SIZE = 9;
constexpr uint32_t PW_SLOT_SOCKET_HOOK = 11;  // (sock, type) after pw_socket, (sock, 1) after pw_accept
constexpr uint32_t PW_SLOT_ALLOC = 12;        // pw_mmap and pw_raw_malloc
constexpr uint32_t PW_SLOT_FREE = 13;         // pw_munmap (address only) and pw_raw_free
constexpr uint32_t PW_SLOT_DECOMPRESS = 14;   // the decompressor of pw_decompress
constexpr uint32_t PW_SLOT_STAT = 15;
constexpr uint32_t PW_SLOT_DELETE_FILE = 16;
constexpr uint32_t PW_SLOT_RMDIR = 17;
constexpr uint32_t PW_SLOT_MKDIR = 18;
constexpr uint32_t PW_SLOT_RENAME = 19;
constexpr uint32_t PW_SLOT_SOCKET = 20;
constexpr uint32_t PW_SLOT_CLOSE_SOCKET = 21;
constexpr uint32_t PW_SLOT_EXISTS = 22;  // existence test of pw_file_exists / pw_dir_exists

// A slot holds any function; it is called through the slot's own type below.
using PW_OVERRIDE_FUNC = void (*)();

using PW_OPEN_FUNC = int32_t (*)(const char* path, int32_t mode, int32_t* fd);
using PW_ENLARGE_FUNC = int32_t (*)(int32_t fd, uint64_t target, uint64_t* current);
using PW_CLOSE_FUNC = int32_t (*)(int32_t fd);
using PW_READ_FUNC = int32_t (*)(int32_t fd, void* buffer, uint32_t size, uint32_t* n);
using PW_WRITE_FUNC = int32_t (*)(int32_t fd, const void* data, uint32_t length, uint32_t* n);
using PW_PREAD_FUNC = int32_t (*)(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n);
using PW_PWRITE_FUNC = int32_t (*)(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n);
using PW_FILE_SYNC_FUNC = int32_t (*)(int32_t fd);
using PW_LSEEK_FUNC = int32_t (*)(int32_t fd, int64_t offset, int32_t whence);
using PW_FILE_SIZE_FUNC = int32_t (*)(int32_t fd, uint64_t* size);
using PW_SOCKET_HOOK_FUNC = int32_t (*)(int32_t sock, int32_t type);
using PW_ALLOC_FUNC = PW_RAW_MALLOC_FN;  // (size, &pointer)
using PW_FREE_FUNC = PW_RAW_FREE_FN;     // (pointer)
using PW_DECOMPRESS_FUNC = int32_t (*)(uint8_t* out, uint32_t* out_length, const uint8_t* in, uint32_t in_length);
using PW_STAT_FUNC = int32_t (*)(const char* path, uint64_t* size, int64_t* mtime);
using PW_PATH_FUNC = int32_t (*)(const char* path);  // delete file, rmdir, mkdir, exists
using PW_RENAME_FUNC = int32_t (*)(const char* from, const char* to);
using PW_SOCKET_FUNC = int32_t (*)(int32_t family, int32_t type, int32_t protocol, int32_t* sock);
using PW_CLOSE_SOCKET_FUNC = int32_t (*)(int32_t sock);

// 3272 for a slot above 24, 3273 for a null function.
int32_t pw_set_override(uint32_t slot, PW_OVERRIDE_FUNC function);
// The function in a slot, or null (also for a slot out of range).
PW_OVERRIDE_FUNC pw_get_override(uint32_t slot);
// Empties every slot (platform stop and tests).
void pw_clear_overrides();

// ---- paths ----
constexpr uint32_t PW_MAX_PATH = 2048;  // buffer size; at most 2,047 characters

// Normalised file path (runs of "/" or "\" become one "/"): 0, 1624 for a
// null path, 1026 when it does not fit out_size bytes.
int32_t pw_normalize_path(const char* path, char* out, uint32_t out_size);
// Normalised directory path with one trailing "/": 0, 6163 when empty or too long.
int32_t pw_normalize_dir_path(const char* path, char* out, uint32_t out_size);

// ---- files ----
// mode: low byte 4 write only, 2 read only, else read/write; bit 0 create;
// PW_OPEN_NOFOLLOW: a symbolic link at the path is refused (ELOOP) and so is
// anything but a regular file (ERR_PW_NOT_REGULAR). Files that the engine
// creates or writes in a download folder are opened with it.
constexpr int32_t PW_OPEN_NOFOLLOW = 0x100;
// PW_OPEN_SHARED: a downloaded file, created 0644 (under the umask) like any
// file the user saves; every other file the engine creates is its user's
// alone (0600).
constexpr int32_t PW_OPEN_SHARED = 0x200;
int32_t pw_open(const char* path, int32_t mode, int32_t* fd);
int32_t pw_close(int32_t fd);
int32_t pw_read(int32_t fd, void* buffer, uint32_t size, uint32_t* n);
int32_t pw_write(int32_t fd, const void* data, uint32_t length, uint32_t* n);
int32_t pw_write_nosync(int32_t fd, const void* data, uint32_t length, uint32_t* n);
int32_t pw_pread(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n);
int32_t pw_pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n);
// pw_pwrite without the flush: the data path writes this way and makes its
// data durable with pw_file_sync before a state file lists it.
int32_t pw_pwrite_nosync(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n);
// Flushes a file's data to disk (fdatasync); 0 on file systems that cannot.
int32_t pw_file_sync(int32_t fd);
// Whole transfers: 0 only when all `size` bytes were read or written at
// `offset`; a short transfer answers ERR_PW_SHORT_IO (and `done`, when given,
// holds what was transferred).
int32_t pw_pread_full(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* done = nullptr);
int32_t pw_pwrite_full(int32_t fd, const void* data, uint32_t size, uint64_t offset, uint32_t* done = nullptr);
// All `size` bytes at the file position, without a flush (pw_write_nosync
// again after a short write): 0, its error, or ERR_PW_SHORT_IO.
int32_t pw_write_full(int32_t fd, const void* data, uint32_t size);
// The whole file from offset 0 in one buffer (loaders read once and parse
// from memory). ERR_PW_TOO_LARGE past `limit` bytes, nothing read.
int32_t pw_read_whole(int32_t fd, uint64_t limit, std::vector<uint8_t>* out);
int32_t pw_lseek(int32_t fd, int64_t offset, int32_t whence);
int32_t pw_file_size(int32_t fd, uint64_t* size);
int32_t pw_file_enlarge(int32_t fd, uint64_t target, uint64_t* current);
int32_t pw_ftruncate(int32_t fd, uint64_t length);
int32_t pw_truncate(const char* path, uint64_t length);
int32_t pw_rename(const char* from, const char* to);
int32_t pw_file_exists(const char* path);
int32_t pw_dir_exists(const char* path);
int32_t pw_copy_file(const char* from, const char* to);
int32_t pw_delete_file(const char* path);
int32_t pw_delete_path(const char* path);
int32_t pw_mkdir(const char* path);
int32_t pw_make_dirs(const char* path);
int32_t pw_rmdir(const char* path);
int32_t pw_remove_dir_tree(const char* path);
int32_t pw_stat(const char* path, uint64_t* size, int64_t* mtime);
int32_t pw_get_free_space(const char* path, uint64_t* kib);
int32_t pw_check_disk_space(const char* path, uint64_t need_kib);
// The verdict of pw_check_disk_space for given facts (0, 1928 or 3173).
int32_t pw_disk_space_verdict(uint64_t free_kib, uint64_t need_kib, int32_t is_fat);
int32_t pw_test_dir_writable(const char* dir);
int32_t pw_is_valid_file_name(const char* name);
// ---- crash-safe replace ----
// Writes the new content into the temporary file fd; 0 or a status.
using PW_REPLACE_FILL_FN = int32_t (*)(int32_t fd, void* context);
// Replaces the file at path as a whole: `fill` writes the new content into
// "<path>.tmp" (0600, never through a symbolic link), which is flushed,
// renamed over path, and the folder flushed (platform/file_replace.h; the
// engine's stores all go through here). 0, fill's status or the system's
// error number; on failure the old file stays whole.
int32_t pw_replace_file(const char* path, PW_REPLACE_FILL_FN fill, void* context);
int32_t pw_replace_file_bytes(const char* path, const void* data, uint32_t length);

int32_t pw_buffered_write(int32_t fd, uint8_t* buffer, uint32_t capacity, uint32_t* used, const void* data,
                          uint32_t length);

// ---- memory ----
// Anonymous private read/write mapping; 1025 on failure. pw_raw_malloc and
// pw_raw_free (mem_allocator.h) share override slots 12 and 13 with these.
int32_t pw_mmap(size_t length, void** address);
int32_t pw_munmap(void* address, size_t length);
