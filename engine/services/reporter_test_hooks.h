// Test hooks of the reporter: shorter retry and first online-tick delays, and
// a look at the channels. Engine thread, like the reporter.
#pragma once

#include <cstdint>

// Delays used from the next retry / the next reporter_init on (the reporter
// waits 5,000 ms for both).
void reporter_test_set_delays(uint32_t retry_delay_ms, uint32_t first_online_tick_ms);
void reporter_test_reset_delays(void);

struct REPORTER_TEST_CHANNEL {
    uint32_t queued;
    uint32_t in_flight;
    uint32_t in_flight_tries;
    uint32_t has_socket;
    uint32_t retry_pending;
    uint32_t closing;
    uint32_t recv_size;
};
int32_t reporter_test_channel(int32_t channel, REPORTER_TEST_CHANNEL* out);
// 1 when no channel holds a packet, runs an operation or is closing.
int32_t reporter_test_idle(void);
// Online-timer ticks counted so far.
uint32_t reporter_test_online_ticks(void);
