// Member client: the member's state, the decisions on the outcome of a login
// exchange, the account cache and the events to the application.
//
// Not built yet: the receivers below, which the member login protocol calls,
// take nothing in and change nothing.
#pragma once

#include <cstdint>

#include "engine/services/member_proto.h"

// The outcome of a login exchange by name / with a session id: 0 with the
// filled reply, or a failure code with null.
void member_on_login_result(int32_t code, const MEMBER_REPLY* reply);
void member_on_session_login_result(int32_t code, const MEMBER_REPLY* reply);
// A login command succeeded (before the VIP information).
void member_take_session(const MEMBER_REPLY* reply);
// Every user-information reply.
void member_on_user_info(const MEMBER_REPLY* reply);
// Every ping reply: code 0 with the verdict kind, or the failure.
void member_on_ping_result(int32_t code, uint8_t verdict);
// A downloaded portrait is in place.
void member_on_picture(const char* folder, const char* file_name);
