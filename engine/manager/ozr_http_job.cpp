// HTTP requests of the download manager (not built yet: the engine API has
// no HTTP request wrapper).
#include "engine/manager/ozr_http_job.h"

#include "engine/runtime/errcode.h"

int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t) {
    if (request == nullptr || request_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ERR_NOT_SUPPORTED;
}

int32_t ozr_http_plain_cancel(uint32_t) { return ERR_NOT_SUPPORTED; }
