// FTP resource and pipe (not built yet: no FTP resource or pipe exists).
#include "engine/kernel/ftp_pipe.h"

#include "engine/runtime/errcode.h"

int32_t ftp_resource_create(const char*, uint32_t, uint32_t, RESOURCE**) { return ERR_NOT_SUPPORTED; }
int32_t ftp_resource_destroy(RESOURCE**) { return ERR_NOT_SUPPORTED; }
int32_t ftp_resource_get_file_name(RESOURCE*, char* buffer, uint32_t size, uint32_t) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
}
uint32_t ftp_resource_accepts_rest(const RESOURCE*) { return 0; }
int32_t ftp_pipe_create(void*, RESOURCE*, DATA_PIPE**) { return ERR_NOT_SUPPORTED; }
int32_t ftp_pipe_open(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
int32_t ftp_pipe_change_range(DATA_PIPE*, const RANGE*) { return ERR_NOT_SUPPORTED; }
int32_t ftp_pipe_close(DATA_PIPE*) { return ERR_NOT_SUPPORTED; }
uint32_t ftp_pipe_get_speed(DATA_PIPE*) { return 0; }
