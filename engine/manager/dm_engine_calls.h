// The engine operations the download manager calls: the engine API's
// download-manager wrappers (ozr_engine_...), the plain oz_ reads it makes
// directly, and the engine HTTP client's request and event records.
#pragma once

#include "engine/kernel/mini_http.h"
#include "engine/manager/oz_api.h"
#include "engine/manager/ozr_engine.h"
