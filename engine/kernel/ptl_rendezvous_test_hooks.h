// Hooks of the peer rendezvous for tests only (engine thread).
#pragma once

#include <cstdint>

// The super-node keep-alive period in ms for registrations made from now on;
// 0 restores 45000.
void ptl_rdv_test_set_keepalive_ms(uint32_t ms);
