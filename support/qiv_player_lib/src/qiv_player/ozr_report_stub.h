// Stand-in for the download manager's user-action entry until the download
// manager is linked with the player. It keeps the calling convention and the
// checks of the real entry and records the last report so that tests can
// read it.
#pragma once

#include <cstdint>

// source, action, data, length: 0 when taken, 1624 for a length without data.
int32_t ozr_report_user_action(int32_t source, int32_t action, const void* data, int32_t length);

// Test access: the last report taken (copied) and the number of reports.
struct ozr_report_stub_record {
    int32_t source;
    int32_t action;
    int32_t length;
    uint8_t data[256];
};
int32_t ozr_report_stub_count();
int32_t ozr_report_stub_last(ozr_report_stub_record* out);  // 0, or -1 when none
void ozr_report_stub_reset();
