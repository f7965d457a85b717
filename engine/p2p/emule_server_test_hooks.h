// Hooks of the eD2k server connection for tests only (engine thread).
#pragma once

#include <cstdint>

#include "engine/p2p/emule_server.h"

// The time a session must last after its login to count as one
// (EMULE_SERVER_SHORT_SESSION_MS until set).
void emule_server_test_set_short_session_ms(uint32_t ms);
