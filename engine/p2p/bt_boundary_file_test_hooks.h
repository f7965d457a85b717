// Test hooks of the boundary-piece file.
#pragma once

#include <cstdint>

// Data-file records alive, those of closes still in progress included
// (engine thread).
uint32_t bt_boundary_file_live_ios();
