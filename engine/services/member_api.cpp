// The member API: each call checks its arguments and runs the member
// client's back end on the download manager's thread through the
// synchronous call, and waits for its result.
#include <string.h>

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/services/member.h"
#include "ozr_api.h"

namespace {

// The portrait path of the last call.
char g_picture_path[1024];

// Runs fn() on the download manager's thread and waits for its status: -1
// while that thread or the member client does not run, then the recorded
// critical error, then fn's status.
template <typename F>
int32_t run_member(F&& fn) {
    return ozr_run_sync([&fn]() -> int32_t {
        if (member_is_inited() == 0) return -1;
        if (const int32_t critical = ozr_get_critical_error()) return critical;
        return fn();
    });
}

}  // namespace

int32_t ozr_member_set_callback(OZR_MEMBER_CALLBACK callback) {
    return run_member(
        [callback] { return callback != nullptr ? member_set_callback(callback) : ERR_INVALID_ARGUMENT; });
}

int32_t ozr_member_login(const char* user_name, const char* password) {
    return run_member([user_name, password] {
        if (user_name == nullptr || password == nullptr) return ERR_INVALID_ARGUMENT;
        char digest[MEMBER_DIGEST_LEN + 1];
        int32_t rc = member_password_md5_hex(password, static_cast<uint32_t>(std::strlen(password)), digest);
        if (rc == 0) {
            rc = member_login(user_name, static_cast<uint32_t>(std::strlen(user_name)), digest, MEMBER_DIGEST_LEN);
        }
        explicit_bzero(digest, sizeof digest);
        return rc;
    });
}

int32_t ozr_member_session_login(const char* session_id, uint64_t user_id) {
    return run_member([session_id, user_id] {
        if (session_id == nullptr || user_id == 0) return ERR_INVALID_ARGUMENT;
        const size_t len = strnlen(session_id, 4096);
        return member_session_login(session_id, static_cast<uint32_t>(len), user_id);
    });
}

int32_t ozr_member_logout(void) {
    return run_member([] { return member_logout(); });
}

int32_t ozr_member_refresh_user_info(void) {
    return run_member([] { return member_ping(); });
}

int32_t ozr_member_get_info(OZR_MEMBER_INFO* info) {
    return run_member([info] { return info != nullptr ? member_get_info(info) : ERR_INVALID_ARGUMENT; });
}

const char* ozr_member_get_picture_path(void) {
    const int32_t rc = run_member([] { return member_get_picture_path(g_picture_path); });
    return rc == 0 ? g_picture_path : nullptr;
}
