// eMule module and tasks, as the engine start and the engine API call them
// (engine thread). The module's identity (user hash, hello tags), the
// registered tasks and their 60-second source timer; a task's life, its
// source search (eD2k servers, Kad, the link's sources, the service's eMule
// hub and hubs) and its reports.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/runtime/list.h"

struct EMULE_DATA_MANAGER;

// The module's own identity, one for the process.
struct EMULE_SELF {
    uint32_t client_id;  // from the connected server; 0x1000000 or more: a high id
    uint8_t user_hash[16];
    uint16_t tcp_port;  // 0: the module listens on no TCP port
    uint16_t udp_port;  // the bound UDP port
    ED2K_TAG_LIST hello_tags;
};

constexpr uint32_t EMULE_HIGH_ID = 0x1000000;
constexpr const char* EMULE_MOD_VERSION = "Xtreme 090304";  // another eMule client and its build

// The user hash ("emule.userid", made with the eMule mark when empty) and
// the hello tags (with the UDP port of the module's socket). 0 or a status.
int32_t emule_self_init(void);
int32_t emule_self_uninit(void);
EMULE_SELF* emule_self(void);

// Task status (the common task head's).
constexpr uint32_t EMULE_TASK_IDLE = 0;
constexpr uint32_t EMULE_TASK_RUNNING = 1;
constexpr uint32_t EMULE_TASK_FINISHING = 2;
constexpr uint32_t EMULE_TASK_SUCCESS = 3;
constexpr uint32_t EMULE_TASK_FAILED = 4;
constexpr uint32_t EMULE_TASK_STOPPED = 5;

// What the data manager recorded of its file.
constexpr uint32_t EMULE_FILE_NONE = 0;
constexpr uint32_t EMULE_FILE_OPEN = 1;
constexpr uint32_t EMULE_FILE_FAILED = 2;

// Report reasons of the task statistics.
constexpr uint32_t EMULE_REPORT_STOPPED = 1;
constexpr uint32_t EMULE_REPORT_CHECKED = 3;
constexpr uint32_t EMULE_REPORT_FAILED = 4;

// Failure code of a part that keeps failing its check and may not be kept.
constexpr int32_t EMULE_TASK_ERR_BAD_PART = 102;

// One eMule download: the kernel's common task head (type 2), then the
// eMule side.
struct DATA_PIPE;

struct EMULE_TASK {
    DOWNLOAD_TASK head;
    EMULE_DATA_MANAGER* data_manager;
    DOWNLOAD_TASK_SINK query_sink;  // {the task, -1}: sources found by the hub queries
    LIST link_sources;              // ED2K_SOURCE* from the link, added as peers at start
    uint32_t hub_state;             // EMULE_HUB_*
    uint32_t shub_state;            // EMULE_QUERY_*
    uint32_t phub_state;
    uint32_t tracker_state;
    uint32_t cdn_state;
    uint32_t tracker_context;
    uint32_t shub_sequence;
    uint32_t shub_queries;
    uint32_t hub_unknown;  // 1 when the eMule hub did not know the file
    // not in the shared layout: the module's own bookkeeping
    uint32_t registered;  // in the module's task list
    uint32_t releasing;   // destroyed: freed when the data side has closed
    uint32_t hub_query;   // the eMule hub command's user value
    uint32_t cdn_query;   // the CDN manager's user value
};

// eMule-hub query states.
constexpr uint32_t EMULE_HUB_NOT_ASKED = 0;
constexpr uint32_t EMULE_HUB_PENDING = 1;
constexpr uint32_t EMULE_HUB_ANSWERED = 2;
constexpr uint32_t EMULE_HUB_FAILED = 3;
// Service hub query states.
constexpr uint32_t EMULE_QUERY_NOT_ASKED = 0;
constexpr uint32_t EMULE_QUERY_PENDING = 1;
constexpr uint32_t EMULE_QUERY_ANSWERED = 2;
constexpr uint32_t EMULE_QUERY_FAILED = 3;

constexpr int32_t EMULE_TASK_ERR_NO_SOURCE = 130;  // no source and no pipe for the idle time
constexpr uint32_t EMULE_SOURCE_TIMER_MS = 60000;
constexpr uint32_t EMULE_HUB_COMMAND = 5001;

// Status 4 with the code; the statistics reported with reason 4.
int32_t emule_task_fail(EMULE_TASK* task, int32_t code);
// Status 3; the received size becomes the file size.
int32_t emule_task_succeed(EMULE_TASK* task);
int32_t emule_task_set_file_state(EMULE_TASK* task, uint32_t state);
// The task statistics with a reason (EMULE_REPORT_*), and the checked
// file's reports (5005, and 5003 when the eMule hub did not know the file).
int32_t emule_task_report_stat(EMULE_TASK* task, uint32_t reason);
int32_t emule_task_report_finished(EMULE_TASK* task);
// A peer source for the task (source exchange), with its user hash or null.
int32_t emule_task_add_peer(EMULE_TASK* task, uint32_t client_id, uint16_t port, uint32_t server_ip,
                            uint16_t server_port, const uint8_t* user_hash);
// The data side closed after the task's destruction began: the task's
// memory goes and a waiting engine API call is woken. A task that is not
// being destroyed is left alone (2058).
int32_t emule_task_release(EMULE_TASK* task);

int32_t emule_module_init();
int32_t emule_module_uninit();

// call: the engine API call record of oz_create_emule_task
// (OZ_CREATE_EMULE_CALL). 0, 4201, 20482, 4216 or a set-up status.
int32_t emule_task_create(void* call, EMULE_TASK** task);
int32_t emule_task_start(EMULE_TASK* task);
// 0, or 4210 when already stopped.
int32_t emule_task_stop(EMULE_TASK* task);
// 4120 when the task is freed once its file has closed; else 0 (freed).
int32_t emule_task_destroy(EMULE_TASK* task);
// 4210 when not running or finishing.
int32_t emule_task_update_info(EMULE_TASK* task);
// A pipe of the task changed state: the task's dispatcher hands it ranges.
int32_t emule_task_pipe_changed(EMULE_TASK* task, DATA_PIPE* pipe);
// The file name without ".vx"; 4202 none, 4215 buffer too small (*length: size needed).
int32_t emule_task_get_file_name(EMULE_TASK* task, char* buffer, uint32_t* length);
// 0, 1026 for a null task, or 4219 when not available.
int32_t emule_task_get_cid(EMULE_TASK* task, uint8_t cid[20]);
int32_t emule_task_has_gcid(EMULE_TASK* task, const uint8_t gcid[20]);
// Parses the link and asks the eMule hub for the file's ids; the answer goes
// to oz_on_file_info_query_result. 0, 20482 for a bad link, or the send's status.
int32_t emule_query_link_info(void* query, const char* ed2k_link);

// ---- what the server connection and the peers call ----
// A server gave an id: stored, and every registered task that wants peers
// asks the servers for sources.
int32_t emule_set_client_id(uint32_t client_id);
// The registered task with this ed2k hash gets the source; 0 when none.
int32_t emule_add_source_by_hash(const uint8_t hash[16], uint32_t client_id, uint16_t port, uint32_t server_ip,
                                 uint16_t server_port, const uint8_t* user_hash);
EMULE_TASK* emule_find_task_by_hash(const uint8_t hash[16]);
// The Kad source callback (owner: the task).
void emule_on_kad_source(void* owner, const uint8_t* source_id, ED2K_TAG_LIST* tags);
// Runs one tick of the module's 60-second source timer (tests call it).
int32_t emule_module_source_tick(void);
// The eMule hub command 5001 for a hash and size, with its HTTP head and
// envelope (pw_malloc'd, *buffer). 0 or a status.
int32_t emule_build_hub_query(const uint8_t hash[16], uint64_t size, char** buffer, uint32_t* length);
// Reads an eMule hub answer. 0 and the fields (found: result and found both
// set), -1 when malformed. Any pointer may be null.
struct EMULE_HUB_ANSWER {
    uint32_t found;
    const uint8_t* aich;  // 20 bytes
    const uint8_t* part_hashes;
    uint32_t part_hashes_len;
    const uint8_t* cid;   // 20 bytes
    const uint8_t* gcid;  // 20 bytes
    uint32_t figures[3];
};
int32_t emule_parse_hub_answer(const char* packet, uint32_t length, EMULE_HUB_ANSWER* out);
