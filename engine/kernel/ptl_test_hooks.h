// Hooks of the peer transport layer for tests only (engine thread).
#pragma once

#include <cstdint>

struct PTL_TEST_STATS {
    uint32_t datagrams;          // datagrams received and dispatched
    uint32_t dgrams_refused;     // version below 50 or unknown command
    uint32_t accepted_tcp;       // incoming TCP connections
    uint32_t accepted_udt;       // incoming reliable-UDP connections
    uint32_t accepts_malformed;  // first command refused (version, length)
    uint32_t accepts_refused;    // too many incoming connections waiting
    uint32_t accepts_waiting;    // accept records now
    int32_t conns;               // PTL_CONN records alive
    int32_t devices;             // TCP devices alive
    int32_t free_buffers;        // UDP buffers free
    uint32_t low_buffers;        // the low-buffer flag
};

PTL_TEST_STATS ptl_test_stats(void);
// 1 once the listening and UDP sockets are closed (after the module's stop,
// when the cancelled operations have come back).
int32_t ptl_test_sockets_closed(void);
