// Page detection: a web page is fetched through the offline-space client's
// requests (type 12, GET), scanned by the download manager's page scanner
// with the installed rules, and its resources are kept per page URL for as
// long as the module runs; the resources are handed to the application one
// by one, each marked when the offline space already holds a task for it.
//
// Download manager's thread. The kept results, the resource index and the
// current detection are this module's state; the client calls
// ostrel_detect_uninit when it stops.
#pragma once

#include <cstdint>

#include "engine/manager/link_parser.h"
#include "engine/services/ostrel_client.h"
#include "ozr_api.h"

// A resource's state: held when the offline space holds a task for it.
constexpr uint32_t DETECT_RESOURCE_NOT_HELD = 0;
constexpr uint32_t DETECT_RESOURCE_HELD = 2;

// ---- back ends of the public operations ----
// ozr_detect_resource starts a detection with ostrel_detect_start;
// ozr_get_detect_result hands out the identifiers of a kept result with
// ostrel_detect_get_result and copies each resource with
// ostrel_detect_get_resource into the caller's list.
//
// Starting a detection: 0 and the action id (-1 for an answer from a kept
// result, given at once); -1 module stopped; 102439 bad URL; 102403 the
// same page in flight; 1726 no network; the send's error.
int32_t ostrel_detect_start(const char* page_url, uint32_t user_data, OZR_DETECT_CALLBACK callback,
                            uint32_t* action_id);
// The identifiers of a kept result (ids null: only the count), indexing the
// resources handed out; 102439 without a result.
int32_t ostrel_detect_get_result(const char* page_url, uint32_t* ids, uint32_t* count);
// A copy of an indexed resource with its offline state; 102439 for an
// identifier not indexed.
int32_t ostrel_detect_get_resource(uint32_t resource_id, DETECT_RESOURCE* out);

// Reply handler of request type 12.
void ostrel_detect_on_reply(OSTREL_REQUEST* request);

// ---- kept results and the resource index ----
// Keeps the list under the page URL's hash; ERR_CONTAINER_DUPLICATE when a
// list is kept for it already (the caller keeps and frees its list).
int32_t ostrel_detect_result_put(const char* page_url, uint32_t count, DETECT_RESOURCE* list);
// The kept count and list of a page, or 102439.
int32_t ostrel_detect_result_find(const char* page_url, uint32_t* count, DETECT_RESOURCE** list);
// Converts the record's name and URL to UTF-8, escapes the URL, gives the
// record its new identifier and indexes it under the former one;
// ERR_CONTAINER_DUPLICATE when that is indexed already.
int32_t ostrel_resource_index(DETECT_RESOURCE* resource);
// After a commit from the link: the indexed resource of the link is marked
// as held (state 2). 0; 1624 empty link; 102439 undecodable or not indexed.
int32_t ostrel_resource_mark_added(const char* link);
// 0 with the record's state 2 when the task store holds a task of the
// resource; -1 when not; 102439 for a torrent file or an undecodable
// "kelvash://" link; the magnet parser's error.
int32_t ostrel_resource_check_added(OSTREL_TASK_STORE* store, DETECT_RESOURCE* resource);
// A "kelvash://" link decoded (trailing "/" dropped, base64 of the rest, two
// characters off each end) into out (1,024 bytes); 0 or 102439.
int32_t ostrel_kelvash_decode(const char* link, char* out);

// ---- life ----
// Frees the kept results and the index and forgets the current detection.
void ostrel_detect_uninit(void);
