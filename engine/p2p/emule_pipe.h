// eMule peer sources (resource type 105) and pipes (pipe type 205)
// (engine thread).
//
// The eMule subsystem is not built yet: peers and pipes cannot be
// made (2058); the key hash is the real one.
#pragma once

#include <cstdint>

struct DATA_PIPE;
struct EMULE_DATA_MANAGER;
struct RESOURCE;

int32_t emule_resource_create(RESOURCE** resource, uint32_t client_id_or_ip, uint16_t tcp_port, uint32_t server_ip,
                              uint16_t server_port);
// Frees it and nulls the pointer; -1 when it is not of type 105.
int32_t emule_resource_destroy(RESOURCE** resource);
// 31-bit key: ELF-style fold over the four address bytes as they lie in
// memory and the port (low byte first), each byte signed; also returned.
uint32_t emule_resource_hash(uint32_t ip, uint16_t port, uint32_t* hash);

int32_t emule_pipe_create(DATA_PIPE** pipe, EMULE_DATA_MANAGER* dm, RESOURCE* resource);
int32_t emule_pipe_open(DATA_PIPE* pipe);
int32_t emule_pipe_destroy(DATA_PIPE* pipe);
uint32_t emule_pipe_get_speed(DATA_PIPE* pipe);
// A UDP datagram of a peer whose first byte is 0xC5 (data: the bytes after
// it), from ip (network order) and port (host order).
int32_t emule_pipe_on_reask_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port);
