// Status codes of the engine's service clients. The common codes (1624 bad
// argument, 1025 no memory...) are the runtime's (engine/runtime/errcode.h).
#pragma once

#include <cstdint>

#include "engine/runtime/errcode.h"

// ---- offline space ----
constexpr int32_t OSTREL_ERR_NOT_PENDING = 107521;
constexpr int32_t OSTREL_ERR_NO_JUMP_KEY = 107522;
constexpr int32_t OSTREL_ERR_NO_SPACE_INFO = 107529;
constexpr int32_t OSTREL_ERR_REPLY_FILE_READ = 107530;
constexpr int32_t OSTREL_ERR_REPLY_FILE_MISSING = 107531;
constexpr int32_t OSTREL_ERR_TASK_NOT_FOUND = 107532;
constexpr int32_t OSTREL_ERR_NO_USER = 107535;
constexpr int32_t OSTREL_ERR_CACHE_EMPTY = 107536;
constexpr int32_t OSTREL_ERR_REPLY_28_10 = 107538;
constexpr int32_t OSTREL_ERR_REPLY_8 = 107540;
constexpr int32_t OSTREL_ERR_CACHE_SHORT_ENTRY = 6151;
// The codes of the download manager that the offline space gives as well.
constexpr int32_t OSTREL_ERR_BUSY = 102403;
constexpr int32_t OSTREL_ERR_TASK_EXISTS = 102409;
constexpr int32_t OSTREL_ERR_NO_ROOM = 102411;
constexpr int32_t OSTREL_ERR_FILE_READ = 102414;
constexpr int32_t OSTREL_ERR_CACHE_WRITE = 102419;
constexpr int32_t OSTREL_ERR_INVALID_TASK_ID = 102434;
constexpr int32_t OSTREL_ERR_NOT_BT_TASK = 102435;
constexpr int32_t OSTREL_ERR_BAD_LINK = 102439;
constexpr int32_t OSTREL_ERR_NO_SUB_FILE_TO_SELECT = 102440;
constexpr int32_t OSTREL_ERR_EMPTY_TORRENT = 102441;
constexpr int32_t OSTREL_ERR_NO_CID = 102442;
constexpr int32_t OSTREL_ERR_NO_GCID = 102443;
constexpr int32_t OSTREL_ERR_UNSUPPORTED_LINK = 102448;
constexpr int32_t OSTREL_ERR_NO_SUCH_SUB_FILE = 15364;
constexpr int32_t OSTREL_ERR_NO_NETWORK = 1726;
constexpr int32_t OSTREL_ERR_SHORT_REPLY = 6160;  // a GET reply shorter than announced
// Take-off flux result codes of the service.
constexpr int32_t OSTREL_ERR_FLUX_101 = 107541;
constexpr int32_t OSTREL_ERR_FLUX_500 = 107542;
constexpr int32_t OSTREL_ERR_FLUX_501 = 107543;
constexpr int32_t OSTREL_ERR_FLUX_502 = 107544;
constexpr int32_t OSTREL_ERR_FLUX_503 = 107545;

// ---- reporter ----
// A hub command's built length differs from its declared length.
constexpr int32_t REPORTER_ERR_LEN_3009 = 16385;
constexpr int32_t REPORTER_ERR_LEN_3011 = 16386;
constexpr int32_t REPORTER_ERR_LEN_HUB_RES = 16387;  // 2005, 5003 and 5005
constexpr int32_t REPORTER_ERR_BAD_CHANNEL = 16389;  // a reply on a channel outside 1 to 5
constexpr int32_t REPORTER_ERR_BAD_REPLY_CODE = 16390;
constexpr int32_t REPORTER_ERR_BAD_REPLY = 16391;  // no "HTTP/1.1 200 ", head too long, reply too long
constexpr int32_t REPORTER_ERR_NOT_IN_FLIGHT = 16400;
constexpr int32_t REPORTER_ERR_LAST_TRY = 16401;
constexpr int32_t REPORTER_ERR_NO_CID = 16402;
constexpr int32_t REPORTER_ERR_NO_ORIGIN_URL = 16403;
constexpr int32_t REPORTER_ERR_NO_GCID = 16404;
constexpr int32_t REPORTER_ERR_NO_FILE_NAME = 16405;
constexpr int32_t REPORTER_ERR_NO_BCID = 16406;
constexpr int32_t REPORTER_ERR_LEN_4003 = 16407;
constexpr int32_t REPORTER_ERR_LEN_4007 = 16408;
constexpr int32_t REPORTER_ERR_LEN_4011 = 16409;
constexpr int32_t REPORTER_ERR_NOT_P2SP = 16410;
constexpr int32_t REPORTER_ERR_LEN_EMB = 16411;  // every embedded-report command
// The user-action file is full.
constexpr int32_t REPORTER_ERR_FILE_FULL = 2298;
