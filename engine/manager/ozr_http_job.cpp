#include "engine/manager/ozr_http_job.h"

#include "engine/manager/download_manager.h"
#include "engine/runtime/errcode.h"

int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t) {
    if (request == nullptr || request_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (!em_is_oz_running()) {
        int32_t rc = dm_start_engine();
        if (rc != 0) return errcode_pass_up(rc);
    }
    return ozr_engine_http_get(request, request_id);
}
