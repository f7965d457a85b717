// Hooks of the reliable UDP for tests only (engine thread).
#pragma once

#include <cstdint>

// Datagrams dropped by reason and packets sent, since the module started.
struct UDT_TEST_STATS {
    uint32_t dropped_malformed;    // a reader refused the packet
    uint32_t dropped_stream_zero;  // both connection ids 0
    uint32_t dropped_no_stream;    // no connection with its ids and hash
    uint32_t dropped_foreign;      // the connection's far address is another
    uint32_t dropped_data;         // data not stored (window, duplicate, low buffers)
    uint32_t acks_rejected;        // acknowledgements out of range
    uint32_t acks_sent;
    uint32_t retransmits;
    uint32_t hole_retransmits;  // of those, holes of the selective acknowledgement
    uint32_t timeouts;          // time-out events
    uint32_t loss_cuts;         // losses that cut the congestion window
    uint32_t losses_kept;       // losses that left it (no queue on the path)
};

UDT_TEST_STATS udt_test_stats(void);
// The estimator's and the congestion window's steps.
struct UDT_RTT;
struct UDT_CC;
void udt_test_rtt_sample(UDT_RTT* rtt, uint32_t sample_ms);
void udt_test_timeout_event(UDT_RTT* rtt);
void udt_test_cc_grow(UDT_CC* cc);
uint32_t udt_test_own_hash(void);
// Connections alive (in the table or not).
uint32_t udt_test_conn_count(void);
