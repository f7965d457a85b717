// HTTP requests of the download manager on the engine HTTP client.
#pragma once

#include <cstdint>

#include "engine/manager/dm_engine_calls.h"

// Starts a plain engine GET without a job (the request keeps its own
// callbacks; the engine is started first when it does not run). 0 or the
// engine's error.
int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t user_value);
