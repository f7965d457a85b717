// Test hooks of the member login protocol: the member client's receivers
// replaced by a test's own, a look at the exchange state, and the number of
// HTTP exchanges still held by the transport. Task-manager thread, like the
// protocol (member_http_test_jobs: any thread).
#pragma once

#include <cstdint>

#include "engine/services/member_proto.h"

// What the protocol calls in the member client.
struct MEMBER_PROTO_CLIENT {
    void (*on_login_result)(int32_t code, const MEMBER_REPLY* reply);
    void (*on_session_login_result)(int32_t code, const MEMBER_REPLY* reply);
    void (*take_session)(const MEMBER_REPLY* reply);
    void (*on_user_info)(const MEMBER_REPLY* reply);
    void (*on_ping_result)(int32_t code, uint8_t verdict);
    void (*on_picture)(const char* folder, const char* file_name);
};
// Null restores the member client's own receivers.
void member_proto_test_set_client(const MEMBER_PROTO_CLIENT* client);

// Retry windows used from the next exchange on (0: the usual 10,000 and
// 60,000 ms).
void member_proto_test_set_windows(uint32_t short_ms, uint32_t long_ms);

struct MEMBER_PROTO_TEST_STATE {
    int32_t login_status;
    int32_t vip_status;
    uint32_t main_list_pending;
    uint32_t vip_list_pending;
    uint32_t start_ms;
    uint32_t window_ms;
    uint32_t has_send_buffers;
};
int32_t member_proto_test_state(MEMBER_PROTO_TEST_STATE* out);

// Jobs of the HTTP transport not freed yet (running, done and not yet
// delivered, or finished early and still stopping).
uint32_t member_http_test_jobs(void);
