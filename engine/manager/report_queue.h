// The page-view report queue: statistics URLs sent by plain engine GET
// requests; a URL whose request cannot start is kept as a node of the
// record-tree file "report.data" in the data directory and sent by a later
// tick once the network is open. Task-manager thread; the request ends are
// recorded from the engine thread.
#pragma once

#include <cstdint>

constexpr const char* REPORT_FILE_NAME = "report.data";
constexpr uint32_t REPORT_URL_MAX = 1023;
constexpr uint32_t REPORT_REPLY_BUFFER = 16384;
constexpr uint32_t REPORT_TIMEOUT = 10;
constexpr uint32_t REPORT_STORED_PER_TICK = 8;
// Host of the statistics reports (a setting; the placeholder reaches nothing).
constexpr const char* REPORT_HOST_KEY = "system.report_host";
constexpr const char* REPORT_HOST_DEFAULT = "stat.nimbera.invalid";
// Port of the statistics host (a setting, so a local receiver can stand in).
constexpr const char* REPORT_PORT_KEY = "system.report_port";
constexpr int32_t REPORT_PORT_DEFAULT = 80;

int32_t report_queue_init(void);
// Cancels the requests in flight; those not known to be sent are stored.
int32_t report_queue_uninit(void);
// Sends one URL (stored when its request cannot start); 0 or 1624.
int32_t report_queue_send_url(const char* url, uint32_t length);
// ozr_report_post: "http://<host>:<port>/?<data>&rd=<0..999>".
int32_t report_queue_post(const char* data, uint32_t length);
// ozr_feedback_post: the data is the URL.
int32_t report_queue_feedback(const char* data, uint32_t length);
// Cloud-play reports: "u=<name>&<text>" sent like report_queue_post.
int32_t report_queue_post_named(const char* name, const char* text);
// Sweeps the requests in flight and sends up to 8 stored URLs.
int32_t report_queue_tick(void);
// Requests in flight and URLs stored (tests and diagnostics).
uint32_t report_queue_in_flight(void);
uint32_t report_queue_stored(void);
