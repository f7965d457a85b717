// eMule module and tasks, as the engine start and the engine API call them
// (engine thread).
//
// The eMule subsystem is not built yet: the module starts and stops,
// eMule tasks cannot be made (2058) and links cannot be looked up at the
// hub (a well-formed link answers 2058, a bad one 20482).
#pragma once

#include <cstdint>

struct EMULE_TASK;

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
// The file name without ".vx"; 4202 none, 4215 buffer too small (*length: size needed).
int32_t emule_task_get_file_name(EMULE_TASK* task, char* buffer, uint32_t* length);
// 0, or 4219 when not available.
int32_t emule_task_get_cid(EMULE_TASK* task, uint8_t cid[20]);
int32_t emule_task_has_gcid(EMULE_TASK* task, const uint8_t gcid[20]);
// Parses the link and asks the eMule hub for the file's ids; 0, or 20482 for a bad link.
int32_t emule_query_link_info(void* query, const char* ed2k_link);
