// Offline-space sign-in and the task list: the login command with the
// account's space figures, the paged task list (the first page of 100, then
// every follow-up page at once, put together in offset order whatever order
// their replies come in), and the per-user list cache file from which the
// task store is filled when there is no network or the sign-in fails.
//
// Download manager's thread.
#pragma once

#include <cstdint>

#include "engine/services/ostrel_client.h"

// Back end of ozr_ostrel_login after the user and the jump key were stored.
int32_t ostrel_login_start(const OZR_OSTREL_LOGIN_PARAM* param, uint32_t* action_id);
// Back end of ozr_ostrel_refresh_task_list.
int32_t ostrel_refresh_task_list(const OZR_OSTREL_LIST_PARAM* param, uint32_t* action_id);

// Reply handlers (types 13 and 22).
void ostrel_on_login_reply(OSTREL_REQUEST* request);
void ostrel_on_task_list_reply(OSTREL_REQUEST* request);

// The list cache file of the signed-in user: written from the task store
// (1624 without a user; 102419 on a write failure) or read into it (107535
// without a user; the cached counts and space take the file's values).
int32_t ostrel_write_task_list_cache(void);
int32_t ostrel_read_task_list_cache(void);
// "<data dir>/<user id>.ott".
int32_t ostrel_task_list_cache_path(uint64_t user_id, char* out, uint32_t size);
void ostrel_free_held_pages(void);
