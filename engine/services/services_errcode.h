// Status codes of the engine's service clients. The common codes (1624 bad
// argument, 1025 no memory...) are the runtime's (engine/runtime/errcode.h).
#pragma once

#include <cstdint>

#include "engine/runtime/errcode.h"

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
