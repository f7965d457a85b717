// HTTP requests of the download manager on the engine HTTP client.
//
// Not built yet: the engine API has no HTTP request wrapper, so no request
// can start.
#pragma once

#include <cstdint>

#include "engine/kernel/mini_http.h"

// Starts a plain engine GET without a job (the request keeps its own
// callbacks; the engine is started first when it does not run). 0 or an
// error; 2058 while the engine's HTTP requests are not built.
int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t user_value);
// Cancels an engine HTTP request; 0, or 2058 while not built.
int32_t ozr_http_plain_cancel(uint32_t request_id);
