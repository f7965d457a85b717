// The public offline-space operations: each checks its arguments, then runs
// its back end on the download manager's thread through the synchronous call
// and returns the back end's result (-1 while the download manager is not
// started).
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "engine/services/ostrel_client.h"
#include "engine/services/ostrel_command.h"
#include "engine/services/ostrel_list.h"
#include "engine/manager/download_manager.h"
#include "ozr_api.h"

namespace {

// Holds the text ozr_ostrel_get_cookie hands out, so the returned pointer stays valid after a
// logout has cleared the client's own copy. A later call writes over it.
char g_cookie[1024];

// The back ends that need a signed-in user.
OSTREL_CLIENT* user_client() {
    // After a logout the client object still exists with user id 0, so a test for a null client
    // alone would let a signed-out caller through to an empty store.
    OSTREL_CLIENT* c = ostrel_client();
    return c != nullptr && c->user_id != 0 ? c : nullptr;
}

}  // namespace

// A nonzero user id signs that user in and creates the client on first use; user id 0 logs in
// again for the user already in place. A jump key that is refused ends the call with the new user
// already set.
int32_t ozr_ostrel_login(const OZR_OSTREL_LOGIN_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        if (param->user_id != 0) {
            const int32_t rc = ostrel_init();
            if (rc != 0) return rc;
            // The earlier user's requests and tasks go before the new identity is set, so that a
            // late reply to the old user cannot reach the new user's store.
            ostrel_drop_user_state();
            ostrel_set_user(param->user_id, param->new_user_number, param->user_name, param->vip_level,
                            param->session_id);
        }
        // Reached without a client when user id 0 is passed before a first login;
        // ostrel_set_jump_key would answer that case with ERR_GENERIC instead.
        if (ostrel_client() == nullptr) return OSTREL_ERR_NO_USER;
        // Without a key in the parameter, one stored by an earlier login stays in use until
        // ostrel_logout wipes it.
        if (param->jump_key != nullptr && param->jump_key_len != 0) {
            const int32_t rc = ostrel_set_jump_key(param->jump_key, param->jump_key_len);
            if (rc != 0) return rc;
        }
        // After a logout the client is there but its user id is 0; a login with user id 0 then
        // ends here, though a key passed along has been stored.
        if (!ostrel_is_logged_in()) return OSTREL_ERR_NO_USER;
        return ostrel_login_start(param, action_id);
    });
}

// The user id only chooses the cache file and may differ from the signed-in user's, but some user
// has to be signed in. *exists is written only when the result is 0.
int32_t ozr_ostrel_has_task_list_cache(uint64_t user_id, int32_t* exists) {
    if (user_id == 0 || exists == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        if (user_client() == nullptr) return -1;
        char path[1024];
        const int32_t rc = ostrel_task_list_cache_path(user_id, path, sizeof path);
        if (rc != 0) return rc;
        *exists = pw_file_exists(path) ? 1 : 0;
        return 0;
    });
}

int32_t ozr_ostrel_refresh_task_list(const OZR_OSTREL_LIST_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_refresh_task_list(param, action_id); });
}

int32_t ozr_ostrel_refresh_overdue_task_list(const OZR_OSTREL_OVERDUE_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_refresh_overdue_task_list(param, action_id); });
}

int32_t ozr_ostrel_get_task_ids(uint32_t mask, uint64_t* ids, uint32_t* count) {
    // 128 itself passes and 129 is refused. ids is not checked here, so a null one reaches
    // ostrel_get_task_ids as it is.
    if (count == nullptr || mask > 128) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        if (c == nullptr) return -1;
        // An empty store during a refresh says nothing yet about the user's tasks, so the caller
        // gets busy rather than a count of 0. With tasks already in the store, the query goes
        // ahead even while a refresh runs.
        if (c->refresh_in_progress && c->store.tasks.empty()) return OSTREL_ERR_BUSY;
        return ostrel_get_task_ids(&c->store, mask, ids, count);
    });
}

int32_t ozr_ostrel_get_task_info(uint64_t task_id, OZR_OSTREL_TASK_INFO* info) {
    if (task_id == 0 || info == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        return c == nullptr ? -1 : ostrel_get_task_info(&c->store, task_id, info);
    });
}

int32_t ozr_ostrel_get_bt_file_infos(uint64_t task_id, uint32_t mask, uint64_t* ids, uint32_t* count) {
    if (task_id == 0 || count == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        return c == nullptr ? -1 : ostrel_get_bt_file_ids(&c->store, task_id, mask, ids, count);
    });
}

int32_t ozr_ostrel_get_bt_file_info(uint64_t task_id, uint64_t file_id, OZR_OSTREL_BT_FILE_INFO* info) {
    if (task_id == 0 || file_id == 0 || info == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        return c == nullptr ? -1 : ostrel_get_bt_file_info(&c->store, task_id, file_id, info);
    });
}

int32_t ozr_ostrel_batch_query_task_info(const uint64_t* task_ids, uint32_t count, void* user_data,
                                         OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id) {
    // The callback may be null here, unlike in the create, restart, delete and delay operations.
    if (task_ids == nullptr || count == 0 || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical(
        [&] { return ostrel_batch_query(task_ids, count, user_data, callback, action_id); });
}

int32_t ozr_ostrel_create_task(const OZR_OSTREL_CREATE_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || param->callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_create_task(param, action_id); });
}

int32_t ozr_ostrel_restart_task(uint64_t task_id, void* user_data, OZR_OSTREL_CREATE_CALLBACK callback,
                                uint32_t* action_id) {
    if (task_id == 0 || callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_restart_task(task_id, user_data, callback, action_id); });
}

int32_t ozr_ostrel_create_bt_task(const OZR_OSTREL_BT_CREATE_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || param->callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_create_bt_task(param, action_id); });
}

int32_t ozr_ostrel_delete_tasks(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                                uint32_t* action_id) {
    if (task_id == 0 || callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_delete_task(task_id, 2, user_data, callback, action_id); });
}

int32_t ozr_ostrel_delete_overdue_tasks(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                                        uint32_t* action_id) {
    if (task_id == 0 || callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    // The 5 here and the 2 in ozr_ostrel_delete_tasks are all that tells the two operations apart
    // for ostrel_delete_task.
    return ozr_run_sync_unless_critical([&] { return ostrel_delete_task(task_id, 5, user_data, callback, action_id); });
}

int32_t ozr_ostrel_delay_task(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                              uint32_t* action_id) {
    if (task_id == 0 || callback == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_delay_task(task_id, user_data, callback, action_id); });
}

int32_t ozr_ostrel_get_task_id_by_url(const OZR_OSTREL_URL_PARAM* param, uint64_t* task_id) {
    if (param == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        return c == nullptr ? -1 : ostrel_find_task_by_url(&c->store, param, task_id);
    });
}

// The copy is made on the download manager's thread, where the client may be changed, and the
// caller reads only g_cookie. Null means that no user is signed in or that the call could not run.
const char* ozr_ostrel_get_cookie(void) {
    const int32_t rc = ozr_run_sync_unless_critical([]() -> int32_t {
        OSTREL_CLIENT* c = user_client();
        if (c == nullptr) return -1;
        // This takes the full 1024 bytes, so the client's cookie field must be at least as large
        // as g_cookie; change the two sizes together.
        if (c->cookie[0] != '\0') std::memcpy(g_cookie, c->cookie, sizeof g_cookie);
        return 0;
    });
    // rc is tested first because g_cookie keeps the last user's text after a logout; without the
    // test a signed-out caller would still get it.
    return rc == 0 && g_cookie[0] != '\0' ? g_cookie : nullptr;
}

int32_t ozr_ostrel_cancel_action(uint32_t action_id) {
    // An id that matches no pending request, 0 included, is no error: the back end then returns 0.
    return ozr_run_sync_unless_critical([&] { return ostrel_cancel_action(action_id); });
}

int32_t ozr_ostrel_logout(void) {
    // Signing out twice, or before a first login, gives 0; ostrel_logout itself returns
    // ERR_GENERIC without a client.
    return ozr_run_sync_unless_critical([]() -> int32_t { return ostrel_is_logged_in() ? ostrel_logout() : 0; });
}

int32_t ozr_ostrel_take_off_flux(uint64_t task_id, uint64_t file_id, void* user_data, OZR_OSTREL_FLUX_CALLBACK callback,
                                 uint32_t* action_id) {
    // Only the task id and action_id are checked: a file id of 0 and a null callback go through to
    // the back end.
    if (task_id == 0 || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical(
        [&] { return ostrel_take_off_flux(task_id, file_id, user_data, callback, action_id); });
}
