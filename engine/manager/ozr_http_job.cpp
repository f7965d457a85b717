#include "engine/manager/ozr_http_job.h"

#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_engine.h"
#include "engine/runtime/errcode.h"

int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t) {
    if (request == nullptr || request_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (!em_is_oz_running()) {
        const int32_t rc = dm_start_engine();
        if (rc != 0) return errcode_pass_up(rc);
        if (!em_is_oz_running()) return -1;  // the network is not open yet
    }
    return ozr_engine_http_get(request, request_id);
}

int32_t ozr_http_plain_cancel(uint32_t request_id) { return ozr_engine_http_cancel(request_id); }
