// The offline-space binary commands beside the sign-in and the task list:
// the expired-task list, committing tasks by link, content id, torrent or
// magnet link, re-creating, deleting and extending tasks, the batch query
// and the take-off flux; their pre-checks, sending and reply handlers.
//
// Download manager's thread. Every operation gives -1 when nobody is signed
// in, 1726 without a usable network and 107522 without a jump key before
// anything is built; a sent request reports through its callback.
#pragma once

#include <cstdint>

#include "engine/services/ostrel_client.h"

int32_t ostrel_refresh_overdue_task_list(const OZR_OSTREL_OVERDUE_PARAM* param, uint32_t* action_id);
int32_t ostrel_create_task(const OZR_OSTREL_CREATE_PARAM* param, uint32_t* action_id);
int32_t ostrel_create_bt_task(const OZR_OSTREL_BT_CREATE_PARAM* param, uint32_t* action_id);
int32_t ostrel_restart_task(uint64_t task_id, void* user_data, OZR_OSTREL_CREATE_CALLBACK callback,
                            uint32_t* action_id);
// kind 2 a kept task, 5 an expired one.
int32_t ostrel_delete_task(uint64_t task_id, uint32_t kind, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                           uint32_t* action_id);
int32_t ostrel_delay_task(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id);
int32_t ostrel_batch_query(const uint64_t* task_ids, uint32_t count, void* user_data,
                           OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id);
int32_t ostrel_take_off_flux(uint64_t task_id, uint64_t file_id, void* user_data, OZR_OSTREL_FLUX_CALLBACK callback,
                             uint32_t* action_id);

// Reply handler of the request types 6, 7, 9, 10, 16, 18 and 23.
void ostrel_on_command_reply(OSTREL_REQUEST* request);
