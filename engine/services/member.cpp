// Member client. Not built yet: the protocol's outcomes are noted in the log
// (codes only) and go no further.
#include "engine/services/member.h"

#include "platform/log.h"

namespace {
constexpr const char* kLog = "member";
}

void member_on_login_result(int32_t code, const MEMBER_REPLY*) {
    LOG_DEBUG(kLog, "login result %d: the member client is not built", code);
}

void member_on_session_login_result(int32_t code, const MEMBER_REPLY*) {
    LOG_DEBUG(kLog, "session login result %d: the member client is not built", code);
}

void member_take_session(const MEMBER_REPLY*) {}

void member_on_user_info(const MEMBER_REPLY*) {}

void member_on_ping_result(int32_t code, uint8_t verdict) {
    LOG_DEBUG(kLog, "ping result %d, verdict %u: the member client is not built", code, unsigned(verdict));
}

void member_on_picture(const char*, const char*) {}
