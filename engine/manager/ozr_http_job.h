// HTTP requests of the download manager on the engine HTTP client. Only the
// plain GET without a job is here yet; the jobs that stream a body from or
// into a file are to come.
#pragma once

#include <cstdint>

#include "engine/kernel/mini_http.h"

// Starts a plain engine GET without a job (the request keeps its own
// callbacks; the engine is started first when it does not run). 0 or an
// error (-1 while the engine cannot run, the network being closed).
int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t user_value);
// Cancels an engine HTTP request; 0 or the engine's error.
int32_t ozr_http_plain_cancel(uint32_t request_id);
