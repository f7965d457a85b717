// HTTP jobs of the download manager: one engine HTTP request each, whose
// request body can be read from a file and whose reply body can be written
// into one, with the outcome delivered on the task-manager thread. The
// engine thread only records what happened in the job; a 100 ms timer of the
// task-manager thread finishes completed jobs and calls their callbacks.
// Also the download manager's version text and the engine version check.
#pragma once

#include <cstdint>

#include "engine/kernel/mini_http.h"
#include "engine/manager/ozr_types.h"

constexpr uint32_t OZR_HTTP_JOB_PIECE = 16384;  // request body piece read from a file
constexpr const char* OZR_VERSION_TEXT = "1.9.0";

// Task-manager thread.
int32_t ozr_http_job_module_init(void);
// Cancels the timer and finishes every job as it stands (callbacks included).
int32_t ozr_http_job_module_uninit(void);

// Start a job: the job id is written into param->job_id. 0 or an error (-1
// while the engine cannot run, the network being closed). Task-manager thread.
int32_t ozr_http_job_get(OZR_HTTP_JOB_PARAM* param);
int32_t ozr_http_job_post(OZR_HTTP_JOB_PARAM* param);
// An event-style GET job whose reply body goes into api->directory/file_name.
int32_t ozr_http_download_job(const OZR_HTTP_JOB_PARAM* api, uint32_t* job_id);

// Handlers of ozr_http_download_file, ozr_http_cancel_job and
// ozr_query_file_info (1726 while the network cannot be opened).
int32_t ozr_http_handle_download_file(const OZR_HTTP_JOB_PARAM* api, uint32_t* job_id);
// A running job ends at once with -2; an unknown id only cancels the
// engine request.
int32_t ozr_http_handle_cancel_job(uint32_t job_id);
int32_t ozr_http_handle_query_file_info(const OZ_FILE_INFO_QUERY* query, uint32_t user_data);

// Starts a plain engine GET without a job (the request keeps its own
// callbacks; the engine is started first when it does not run). 0 or an
// error (-1 while the engine cannot run, the network being closed).
int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t user_value);
// Cancels an engine HTTP request; 0 or the engine's error.
int32_t ozr_http_plain_cancel(uint32_t request_id);

// ozr_get_version_text (public API) is defined here too.
// 1 when the engine's version text names 1.3.3 or later, else 0.
int32_t ozr_check_engine_version(void);
// The check on a given text (also used by the tests).
int32_t ozr_version_text_is_recent(const char* text);
