// FTP resource and pipe: an FTP server that holds the file (RESOURCE of type
// 103) and the DATA_PIPE of type 203 that downloads ranges from it over a
// control connection and passive-mode data connections.
//
// Not built yet: no FTP resource or pipe can be made (their creation answers
// "not supported", 2058), and the operations on them answer the same.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct DATA_PIPE;
struct RESOURCE;

int32_t ftp_resource_create(const char* url, uint32_t url_len, uint32_t is_origin, RESOURCE** resource);
int32_t ftp_resource_destroy(RESOURCE** resource);
// The URL's file name made into a file name; 1 when valid, else 0.
int32_t ftp_resource_get_file_name(RESOURCE* resource, char* buffer, uint32_t size, uint32_t force);
// 1 while the server is still taken to accept resumed transfers (REST).
uint32_t ftp_resource_accepts_rest(const RESOURCE* resource);

// owner: the task's data manager. 0 with *pipe set.
int32_t ftp_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe);
int32_t ftp_pipe_open(DATA_PIPE* pipe);
int32_t ftp_pipe_change_range(DATA_PIPE* pipe, const RANGE* range);
int32_t ftp_pipe_close(DATA_PIPE* pipe);
// Received bytes per second.
uint32_t ftp_pipe_get_speed(DATA_PIPE* pipe);
