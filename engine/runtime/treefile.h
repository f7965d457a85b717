// Tree-file store: small trees of named records kept in files. Each open
// file holds its whole tree of node headers in memory; new nodes are
// appended, changed node headers rewritten in place, removed nodes marked
// free, and free space reclaimed by a compaction into ".tmp". A ".bak" copy
// is taken on every eleventh flush; an unreadable file is set aside as
// ".old" (also a file whose records fail to load or whose upgrade fails);
// files of the first format are upgraded through ".cur".
//
// All operations run on the task-manager thread; no locks are taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/rb_map.h"

constexpr uint32_t TREEFILE_HEAD_SIZE = 76;
constexpr uint32_t TREEFILE_RECORD_HEAD = 92;  // 8-byte header + 84-byte part
constexpr uint32_t TREEFILE_NAME_MAX = 512;
constexpr uint32_t TREEFILE_PATH_MAX = 1024;
constexpr uint32_t TREEFILE_VERSION = 2;
constexpr uint32_t TREEFILE_IDLE_CLOSE_MS = 600000;
constexpr uint32_t TREEFILE_COMPACT_IDLE_MS = 300000;
constexpr uint32_t TREEFILE_COMPACT_FREE_RECORDS = 50;

// dirty bits of a node
constexpr uint32_t TREEFILE_DIRTY_PARENT = 0x1;
constexpr uint32_t TREEFILE_DIRTY_PREV = 0x2;
constexpr uint32_t TREEFILE_DIRTY_NEXT = 0x4;
constexpr uint32_t TREEFILE_DIRTY_FIRST_CHILD = 0x8;
constexpr uint32_t TREEFILE_DIRTY_LAST_CHILD = 0x10;
constexpr uint32_t TREEFILE_DIRTY_CHILD_COUNT = 0x20;

struct TREEFILE_NODE {
    uint32_t id;
    uint32_t dirty;
    TREEFILE_NODE* parent;
    TREEFILE_NODE* prev;
    TREEFILE_NODE* next;
    TREEFILE_NODE* first_child;
    TREEFILE_NODE* last_child;
    uint32_t child_count;
    uint32_t data_length;
    uint8_t* data;  // null until read for nodes loaded from the file
    uint32_t name_length;
    char* name;       // a 512-byte buffer from the name pool
    uint64_t offset;  // 0 while not written
    uint8_t is_root;
    uint8_t is_new;
    uint64_t data_hash;
    uint64_t name_hash;
    uint32_t create_time;
    uint32_t write_time;
    uint32_t link_ids[5];  // stored parent, previous, next, first and last child ids while loading
    uint32_t extra_length;
};

struct TREEFILE {
    TREEFILE_NODE root;
    uint32_t use_count;
    int32_t open_mode;
    MAP nodes;  // node id -> node, the root under the file id
    uint32_t last_node_id;
    char path[TREEFILE_PATH_MAX + 1];
    int32_t fd;  // 0 when closed
    uint32_t last_use_ms;
    uint64_t append_pos;
    uint8_t compaction_needed;
    std::atomic<uint8_t> busy;  // a copy or rename of the file is under way; cleared to cancel it
    uint8_t changed;
    uint32_t flush_counter;
    uint32_t free_seen;
};

typedef int32_t (*TREEFILE_CRITICAL_FN)(int32_t code);

// Where bare names are resolved (the download manager's data directory).
int32_t treefile_set_path_source(OZR_SYSTEM_PATH_FN fn);
// Receives TREEFILE_ERR_INCONSISTENT when a flush's verification fails
// (the download manager's critical error).
int32_t treefile_set_critical_error_fn(TREEFILE_CRITICAL_FN fn);

int32_t treefile_module_init(void);
int32_t treefile_module_uninit(void);
int32_t treefile_flush_all(void);
int32_t treefile_close_all(void);
int32_t treefile_tick(void);

int32_t treefile_open(const char* name, int32_t mode, uint32_t* file_id);
int32_t treefile_close(uint32_t file_id);
int32_t treefile_remove(const char* name);
int32_t treefile_exists(const char* name);

int32_t treefile_add_node(uint32_t file_id, uint32_t parent_id, const char* name, uint32_t name_length,
                          const void* data, uint32_t data_length, uint32_t* node_id);
int32_t treefile_remove_node(uint32_t file_id, uint32_t node_id);
// buffer: 512 bytes; terminated when the name is shorter than 512 bytes.
int32_t treefile_get_node_name(uint32_t file_id, uint32_t node_id, char* buffer);
int32_t treefile_get_node_data(uint32_t file_id, uint32_t node_id, void* buffer, uint32_t* length);
int32_t treefile_get_first_child(uint32_t file_id, uint32_t node_id, uint32_t* child_id);
int32_t treefile_get_next_sibling(uint32_t file_id, uint32_t node_id, uint32_t* sibling_id);

// For tests and the periodic work: the open file of an id, or null.
TREEFILE* treefile_find(uint32_t file_id);
// Runs the compaction of an open file now (flush, close, copy, reload).
int32_t treefile_compact(uint32_t file_id);
