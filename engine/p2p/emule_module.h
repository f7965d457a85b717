// eMule module and tasks, as the engine start and the engine API call them
// (engine thread).
//
// The task's life (creation, start, stop, source search, hub queries and
// reports) is not built yet: the module starts and stops, eMule tasks
// cannot be made (2058) and links cannot be looked up at the hub (a
// well-formed link answers 2058, a bad one 20482). What the data side and
// the pipes read and set of a task is here.
#pragma once

#include <cstdint>

#include "engine/p2p/ed2k_tag.h"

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

// One eMule download. The kernel's common task head is not built yet; these
// are its fields that the eMule code reads and sets.
struct DATA_PIPE;

struct EMULE_TASK {
    uint32_t type;          // 2
    uint32_t status;        // EMULE_TASK_*
    uint32_t failure_code;  // when failed
    uint32_t file_state;    // EMULE_FILE_*
    uint64_t received_size;
    uint32_t remove_files;  // 1: the download manager removes the task with its files
    uint32_t hub_unknown;   // 1 when the eMule hub did not know the file
    EMULE_DATA_MANAGER* data_manager;
};

// Status 4 with the code (the statistics report follows the task's reports).
int32_t emule_task_fail(EMULE_TASK* task, int32_t code);
// Status 3; the received size becomes the file size.
int32_t emule_task_succeed(EMULE_TASK* task);
int32_t emule_task_set_file_state(EMULE_TASK* task, uint32_t state);
// The task statistics with a reason (EMULE_REPORT_*), and the finished
// file's reports to the eMule hub; not built yet (2058).
int32_t emule_task_report_stat(EMULE_TASK* task, uint32_t reason);
int32_t emule_task_report_finished(EMULE_TASK* task);
// A peer source for the task (source exchange), with its user hash or
// null; the connect manager's side is not built yet (2058).
int32_t emule_task_add_peer(EMULE_TASK* task, uint32_t client_id, uint16_t port, uint32_t server_ip,
                            uint16_t server_port, const uint8_t* user_hash);
// The data side closed after the task's destruction began: the task's own
// memory goes (not built yet: 2058, the caller keeps the task).
int32_t emule_task_release(EMULE_TASK* task);

int32_t emule_module_init();
int32_t emule_module_uninit();

// call: the engine API call record of oz_create_emule_task. 0, or an error
// (2058: not supported in this build); *task stays null.
int32_t emule_task_create(void* call, EMULE_TASK** task);
int32_t emule_task_start(EMULE_TASK* task);
// 0, or 4210 when already stopped.
int32_t emule_task_stop(EMULE_TASK* task);
int32_t emule_task_destroy(EMULE_TASK* task);
// 4210 when not running.
int32_t emule_task_update_info(EMULE_TASK* task);
// A pipe of the task changed state: the task's dispatcher hands it ranges.
int32_t emule_task_pipe_changed(EMULE_TASK* task, DATA_PIPE* pipe);
// The file name without ".vx"; 4202 none, 4215 buffer too small (*length: size needed).
int32_t emule_task_get_file_name(EMULE_TASK* task, char* buffer, uint32_t* length);
// 0, or 4219 when not available.
int32_t emule_task_get_cid(EMULE_TASK* task, uint8_t cid[20]);
int32_t emule_task_has_gcid(EMULE_TASK* task, const uint8_t gcid[20]);
// Parses the link and asks the eMule hub for the file's ids; 0, or 20482 for a bad link.
int32_t emule_query_link_info(void* query, const char* ed2k_link);
