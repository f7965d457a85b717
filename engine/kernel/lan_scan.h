// LAN server scan: finds file-sharing servers of the service's kind on the
// local network. Every address of a range (the Wi-Fi subnet, or the range
// given) is probed with a TCP connect to the first port; where one opens, a
// "GET /qe_server_info" request is sent and the reply's "Cookie:" line gives
// the server's version, number of shared files and password flag. Each
// server is reported once through the server handler, the end of the scan
// through the done handler. Engine thread only.
#pragma once

#include <cstdint>

#include "ozr_api.h"

constexpr int32_t LAN_SCAN_ERR_NO_HANDLER = 25607;  // server or done handler missing
constexpr int32_t LAN_SCAN_ERR_BUSY = 25608;        // a scan is running or stopping
constexpr int32_t LAN_SCAN_ERR_NO_ADDRESS = 25610;  // no local address
constexpr int32_t LAN_SCAN_ERR_NO_NETMASK = 25611;  // no netmask (not on Wi-Fi)

constexpr uint32_t LAN_SCAN_IDLE = 0;
constexpr uint32_t LAN_SCAN_SCANNING = 1;
constexpr uint32_t LAN_SCAN_DONE = 2;
constexpr uint32_t LAN_SCAN_STOPPING = 3;

constexpr uint32_t LAN_SCAN_BATCH = 64;
constexpr uint32_t LAN_SCAN_CONNECT_TIMEOUT_MS = 3000;
constexpr uint32_t LAN_SCAN_MAX_KNOWN = 20;
constexpr uint32_t LAN_SCAN_REPLY_SIZE = 1024;

// The request, the server record and the handlers: ozr_api.h.

// 25607, 25608, 25610, 25611; else the first batch starts: 0 or the error of
// a probe that could not start.
int32_t lan_scan_start(const LAN_SCAN_REQUEST* request);
// Done (2) becomes idle; scanning becomes stopping (the probes under way end
// without reports or batches). 0.
int32_t lan_scan_stop(void);
uint32_t lan_scan_get_state(void);

// The cookie line's fields (also used by the fuzz harness): version, file
// count and password flag into server.
void lan_scan_parse_cookie(const char* line, uint32_t len, LAN_SERVER* server);
