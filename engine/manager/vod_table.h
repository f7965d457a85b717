// Cloud-play tasks that live only in the engine (ids above 0xA0000000): the
// table of their entries and the handlers that create, read, query and stop
// them. Their data stays in the engine's cloud-play memory; they never enter
// the task table or the task store. Task-manager thread, except
// vod_table_get_running_info.
//
// The handlers that take a task also accept an id of a task-table task (at
// most 0x80000000) and then use the engine task of that task while it runs.
#pragma once

#include <cstdint>

#include "engine/manager/ozr_types.h"

constexpr uint32_t VOD_TABLE_ID_BASE = 0xA0000000u;
// cloud-play id = engine task id + VOD_TABLE_ID_BASE (mod 2^32)
constexpr uint32_t VOD_TABLE_ENGINE_OFFSET = 0x60000000u;
constexpr uint32_t VOD_TABLE_TEXT_MAX = 1023;
constexpr uint32_t VOD_TABLE_TORRENT_PATH_MAX = 1015;
constexpr uint32_t VOD_TABLE_MAX_SUBFILES = 65535;
constexpr uint32_t VOD_TABLE_HOST_BUF = 256;
constexpr const char* VOD_TABLE_REPORT_NAME = "qe_orbicast_ozrvod";

struct OZR_VOD_ENTRY {
    uint32_t id;
    uint32_t kind;
    uint32_t engine_task;
    uint32_t checked_read;
    uint32_t no_disk;
    uint8_t key[20];
};

int32_t vod_table_init(void);
// Stops and deletes the engine task of every entry.
int32_t vod_table_uninit(void);

int32_t vod_table_create_task(const OZR_VOD_TASK_PARAM* request, uint32_t* id);
int32_t vod_table_stop_task(uint32_t id);
int32_t vod_table_read(uint32_t id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms);
int32_t vod_table_get_buffer_percent(uint32_t id, int32_t* percent);
int32_t vod_table_get_bit_rate(uint32_t id, uint32_t index, uint32_t* rate);
int32_t vod_table_get_download_position(uint32_t id, uint64_t* position);
int32_t vod_table_set_report_info(uint32_t id, uint32_t* record);
int32_t vod_table_get_server_host(uint32_t id, char* buffer);
int32_t vod_table_get_task_info(uint32_t id, OZR_TASK_INFO* info);
// Caller's thread: reads the engine's status of the task.
int32_t vod_table_get_running_info(uint32_t id, OZR_RUNNING_TASK_INFO* info);
// The first entry in id order with the key of the request: 102433 when none.
int32_t vod_table_find_by_key(const OZR_TASK_KEY* key, uint32_t* id);
// The number of entries (tests and diagnostics).
uint32_t vod_table_count(void);
