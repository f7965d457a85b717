// HTTP resource (not built yet: no HTTP resource exists).
#include "engine/kernel/http_resource.h"

int32_t http_resource_is_api_res(const RESOURCE*) { return 0; }
