// Status codes of the download manager (1024xx) and of the engine API. The
// codes that callers of the task API meet are public (engine/include/
// ozr_status.h, included here); the modules of engine/manager/ add their
// internal codes in their own headers. Codes that the runtime reports as well
// (102403, 102411, 102413, 102414, 102420, 102438) are among the public ones;
// engine/runtime/errcode.h includes the public header for them.
#pragma once

#include <cstdint>

#include "engine/runtime/errcode.h"
#include "ozr_status.h"
