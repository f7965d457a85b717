// HTTP resource: one HTTP or HTTPS server URL from which a task fetches its
// file (a RESOURCE of type 102).
//
// Not built yet: no HTTP resource exists. Engine thread only.
#pragma once

#include <cstdint>

struct RESOURCE;

// 1 when the resource was given through the engine API (an accelerated
// source); 0 otherwise (always, until HTTP resources exist).
int32_t http_resource_is_api_res(const RESOURCE* resource);
