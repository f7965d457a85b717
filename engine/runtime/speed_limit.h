// Speed limiter of the engine's total download and upload rates, the receive
// window of the HTTP and FTP pipes, and the speed meter SPEED_METER.
//
// Limited receives and sends of the socket layer wait in two queues here; a
// 200 ms engine timer measures the real traffic once a second and grants each
// direction an allowance of bytes. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/asyn.h"
#include "engine/runtime/socket.h"

constexpr uint32_t SPEED_LIMIT_NONE = 0xFFFFFFFFu;
constexpr uint32_t SPEED_LIMIT_TIMER_MS = 200;
constexpr uint32_t SPEED_LIMIT_WINDOW_UNLIMITED = 262144;
constexpr uint32_t SPEED_LIMIT_WINDOW_STEP = 8192;
constexpr uint32_t SPEED_LIMIT_MAX_BLOCKED = 10;

// ---- speed meter: bytes of the last 3 seconds in 6 buckets of 500 ms ----
constexpr uint32_t SPEED_METER_SLOTS = 6;
constexpr uint32_t SPEED_METER_INTERVAL_MS = 500;
constexpr uint32_t SPEED_METER_TICK_MODULO = 8589920;

struct SPEED_METER {
    uint32_t first_tick;                // oldest bucket in the window
    uint32_t next_tick;                 // one past the current bucket
    uint32_t bytes[SPEED_METER_SLOTS];  // bytes of tick t in bytes[t % 6]
};

// slots and interval are not used (always 6 and 500 ms).
int32_t speed_meter_init(SPEED_METER* meter, uint32_t slots, uint32_t interval_ms);
int32_t speed_meter_uninit(SPEED_METER* meter);
int32_t speed_meter_add(SPEED_METER* meter, uint32_t bytes);
// An empty window leaves *bytes_per_second unchanged.
int32_t speed_meter_get(SPEED_METER* meter, uint32_t* bytes_per_second);

// The same at a given tick (pw_time_ms / 500 modulo 8,589,920), for callers
// that hold the clock themselves and for tests.
uint32_t speed_meter_tick_of(uint32_t time_ms);
int32_t speed_meter_init_at(SPEED_METER* meter, uint32_t tick);
int32_t speed_meter_add_at(SPEED_METER* meter, uint32_t bytes, uint32_t tick);
int32_t speed_meter_get_at(SPEED_METER* meter, uint32_t* bytes_per_second, uint32_t tick);

// ---- limiter ----
int32_t speed_limit_init(void);
int32_t speed_limit_uninit(void);
// KB/s; -1 means no limit.
int32_t speed_limit_set(int32_t download_kbps, int32_t upload_kbps);
uint32_t speed_limit_get_window(void);

// type: DEVICE_TYPE_TCP (callback is a SOCKET_IO_CB) or DEVICE_TYPE_UDP
// (a receive's callback is a SOCKET_RECVFROM_CB given through this type).
int32_t speed_limit_queue_recv(int32_t socket, uint32_t type, char* buffer, uint32_t length, SOCKET_IO_CB callback,
                               void* user_data, uint32_t some);
// to: the destination of a UDP send, else null.
int32_t speed_limit_queue_send(int32_t socket, uint32_t type, char* buffer, uint32_t length, const PW_SOCKADDR* to,
                               SOCKET_IO_CB callback, void* user_data);
int32_t speed_limit_release_recv(void);
int32_t speed_limit_release_send(void);
int32_t speed_limit_count(int32_t socket, uint32_t type, uint32_t* count);
int32_t speed_limit_cancel(int32_t socket, uint32_t type);

// Callback form conversions for the untyped callback of a UDP receive request.
inline SOCKET_IO_CB speed_limit_cb_of(SOCKET_RECVFROM_CB cb) {
    return reinterpret_cast<SOCKET_IO_CB>(reinterpret_cast<void (*)(void)>(cb));
}
inline SOCKET_RECVFROM_CB speed_limit_recvfrom_cb(SOCKET_IO_CB cb) {
    return reinterpret_cast<SOCKET_RECVFROM_CB>(reinterpret_cast<void (*)(void)>(cb));
}
