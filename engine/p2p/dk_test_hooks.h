// Test hooks of the DHT and Kad module (engine thread): several module states
// in one process (each a node of its own), direct manager ticks and counters.
#pragma once

#include <cstdint>

#include "engine/p2p/dk.h"

// A new, empty state (select it, then dk_init); deleting runs dk_uninit on it.
DK_STATE* dk_test_state_new();
void dk_test_state_delete(DK_STATE* state);
// Makes state current (null: the default one); returns the one before.
DK_STATE* dk_test_state_select(DK_STATE* state);
DK_MANAGER* dk_test_manager(uint32_t index);
// Runs one manager tick now; -1 when the network has no manager.
int32_t dk_test_manager_tick(uint32_t index);
DK_SEARCH* dk_test_search(void* owner, uint32_t index);
uint32_t dk_test_dropped_packets();
