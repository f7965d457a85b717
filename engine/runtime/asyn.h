// Engine thread: the event loop that runs every engine module, its messages
// (device operations handed to worker threads, timers, one-shot work) and
// posted functions.
//
// All calls but asyn_start_thread, asyn_stop_thread, asyn_is_running and
// asyn_post_function are made on the engine thread only.
#pragma once

#include <atomic>
#include <cstdint>

// ---- addresses ----
// IPv4 socket address as the engine passes it around.
struct PW_SOCKADDR {
    uint16_t family;       // 2 (AF_INET), or 10 (AF_INET6) for an address in ip6
    uint16_t port;         // network order
    uint32_t ip;           // network order; 0 for an IPv6 address
    uint8_t ip6[16] = {};  // the IPv6 address (family 10), network order
};

// ---- device types and operations ----
constexpr uint16_t MSG_INFO_FLAGS = 2;  // MSG_INFO.flags is always 2

constexpr uint16_t DEVICE_TYPE_NONE = 0;  // timers and name look-ups
constexpr uint16_t DEVICE_TYPE_FILE = 512;
constexpr uint16_t DEVICE_TYPE_TCP = 1024;
constexpr uint16_t DEVICE_TYPE_UDP = 2048;

// Operation code: device bits in the high byte, index (1..12) in the low byte.
typedef uint16_t DEVICE_OP;
constexpr DEVICE_OP DEVICE_OP_NONE = 0;              // timer / one-shot message
constexpr DEVICE_OP DEVICE_OP_DNS = 1;               // name look-up (DNS thread), DNS_REQ
constexpr DEVICE_OP DEVICE_OP_PROXY_CONNECT = 1025;  // TCP connect through the carrier proxy, DNS_REQ (unused)
constexpr DEVICE_OP DEVICE_OP_ACCEPT = 1026;         // TCP accept, ACCEPT_RESULT (zeroed, not copied)
constexpr DEVICE_OP DEVICE_OP_RECV = 1027;           // TCP recv, IO_REQ
constexpr DEVICE_OP DEVICE_OP_SEND = 1028;           // TCP send, IO_REQ
constexpr DEVICE_OP DEVICE_OP_RECVFROM = 2053;       // UDP recvfrom, DGRAM_REQ
constexpr DEVICE_OP DEVICE_OP_SENDTO = 2054;         // UDP sendto, DGRAM_REQ
constexpr DEVICE_OP DEVICE_OP_CONNECT = 3079;        // TCP or UDP connect, PW_SOCKADDR
constexpr DEVICE_OP DEVICE_OP_FILE_OPEN = 520;       // FILE_OPEN_REQ
constexpr DEVICE_OP DEVICE_OP_FILE_READ = 521;       // read at an offset, FILE_IO_REQ
constexpr DEVICE_OP DEVICE_OP_FILE_WRITE = 522;      // write at an offset, FILE_IO_REQ
constexpr DEVICE_OP DEVICE_OP_FILE_CLOSE = 523;      // no parameter record
constexpr DEVICE_OP DEVICE_OP_FILE_SYNC = 524;       // flush the file's data to disk, FILE_SYNC_REQ or none

// ---- parameter records (copied into the message at post; the buffers they
// name are not copied and stay the poster's until the handler runs) ----
struct DNS_REQ {
    char* host;                     // the copy holds its own duplicate of host_len + 1 bytes
    uint32_t host_len;              // the socket layer passes strlen(host) + 1
    uint32_t* addresses;            // caller's array of IPv4 addresses, network order
    uint32_t count;                 // in: capacity of addresses; out: addresses written
    uint8_t* addresses6 = nullptr;  // caller's room for count6 IPv6 addresses of 16 bytes, or null
    uint32_t count6 = 0;            // in: capacity of addresses6; out: IPv6 addresses written, in order
};

struct ACCEPT_RESULT {
    int32_t new_socket;
    PW_SOCKADDR peer;
};

struct IO_REQ {
    char* buffer;
    uint32_t length;
    uint32_t done;  // bytes moved so far
    uint32_t some;  // 1: complete as soon as any data has moved
};

struct DGRAM_REQ {
    char* buffer;
    uint32_t length;
    uint32_t done;
    PW_SOCKADDR address;  // destination of sendto, source of recvfrom
};

constexpr uint32_t FILE_OPEN_MODE_CREATE = 1;  // mode bit 0
// PW_OPEN_NOFOLLOW (pw_file.h) may be added to the mode: a link or a file
// that is not regular at the path is refused.

struct FILE_OPEN_REQ {
    char* path;  // the copy holds its own duplicate
    uint32_t path_len;
    uint32_t mode;           // bit 0: create
    uint64_t target_size;    // 0: none (pre-size the file otherwise)
    uint64_t* current_size;  // caller's variable receiving the file's current size
};

// A further run of a write (FILE_IO_REQ.more).
struct FILE_IO_RUN {
    char* buffer;
    uint32_t length;
    uint64_t offset;
};

struct FILE_IO_REQ {
    char* buffer;
    uint32_t length;
    uint64_t offset;
    uint32_t done;  // a write with more runs: bytes of all runs moved so far, in order
    // Writes, optional: called on the writing thread with each run of bytes
    // once the file took it, at tap_pos plus the run's place in the buffer.
    void (*tap)(void* user, const char* data, uint32_t len, uint64_t pos) = nullptr;
    void* tap_user = nullptr;
    uint64_t tap_pos = 0;
    // Writes, optional: more_count runs written after the first, in order, by
    // the same operation (the array stays the poster's). The tap sees a run's
    // bytes at the run's offset.
    const FILE_IO_RUN* more = nullptr;
    uint32_t more_count = 0;
};

// A sync's optional step after it, on the file thread: then(arg, &code) with
// the sync's result (0 or the failure) before the completion is posted.
struct FILE_SYNC_REQ {
    void (*then)(void* arg, int32_t* code);
    void* arg;
};

// ---- messages ----
// Given by the poster, copied into the message and handed back to the handler.
struct MSG_INFO {
    uint32_t device;       // socket / file descriptor; any user value for a timer;
                           // after a file open: the opened descriptor (-1 on failure)
    uint16_t flags;        // always 2
    uint16_t device_type;  // DEVICE_TYPE_*
    uint16_t operation;    // DEVICE_OP_* or 0 for a timer
    uint16_t pending;      // socket operations still outstanding on completion (this one excluded)
    void* op_param;        // the message's own copy of the parameter record, or null
    void* user_data;       // opaque to the engine
};

// Completion codes: 0 done, -1 timed out / timer tick, -2 cancelled, other:
// system error number or engine code (2249, 2298, 2750, 3172, 3173).
// The return value is ignored.
typedef int32_t (*MSG_HANDLER)(const MSG_INFO* info, int32_t errcode, int32_t repeat_left, int32_t elapsed_ms,
                               uint32_t msg_id);

constexpr int32_t MSG_CODE_DONE = 0;
constexpr int32_t MSG_CODE_TIMEOUT = -1;
constexpr int32_t MSG_CODE_CANCELLED = -2;

// Handler markers of cancel requests on the new-message queue.
constexpr uintptr_t MSG_MARKER_CANCEL_BY_ID = static_cast<uintptr_t>(-1);
constexpr uintptr_t MSG_MARKER_CANCEL_BY_DEVICE = static_cast<uintptr_t>(-2);

// MSG.state: bits 0-6 the state, bit 7 the cancelled mark.
constexpr uint8_t MSG_STATE_IDLE = 0;
constexpr uint8_t MSG_STATE_QUEUED = 1;   // queued at a worker
constexpr uint8_t MSG_STATE_RUNNING = 2;  // running at a worker
constexpr uint8_t MSG_STATE_CANCELLING = 3;
constexpr uint8_t MSG_STATE_TIMING_OUT = 4;
constexpr uint8_t MSG_STATE_MASK = 0x7F;
constexpr uint8_t MSG_CANCELLED_MARK = 0x80;

constexpr uint32_t MSG_TIMEOUT_NONE = 0xFFFFFFFFu;  // no time-out
constexpr int16_t MSG_REPEAT_FOREVER = -1;

// Pooled work item. state is shared with the worker threads (atomic);
// everything else is touched by one side at a time, handed over through the
// worker queues.
struct MSG {
    MSG_HANDLER handler;  // or a MSG_MARKER_* value
    MSG_INFO info;
    uint32_t msg_id;      // unique, never 0
    uint32_t timeout_ms;  // MSG_TIMEOUT_NONE for none, 0 for an immediate time-out
    int16_t repeat;       // handler runs still to come (-1 forever)
    int16_t timer_slot;   // wheel slot holding the message, -1 the no-time-out list
    uint8_t worker_refs;  // hand-offs to workers not yet come back
    std::atomic<uint8_t> state;
    int16_t result;         // the worker's result code
    void* link;             // worker queue link (MSG_LINK*) or the reactor's socket record
    uint32_t post_time_ms;  // pw_time_ms when last armed
};

inline uint8_t msg_state(const MSG* msg) {
    return static_cast<uint8_t>(msg->state.load(std::memory_order_acquire) & MSG_STATE_MASK);
}
// Sets bits 0-6, keeping the cancelled mark.
inline void msg_set_state(MSG* msg, uint8_t state) {
    uint8_t old = msg->state.load(std::memory_order_acquire);
    while (!msg->state.compare_exchange_weak(
        old, static_cast<uint8_t>((old & MSG_CANCELLED_MARK) | (state & MSG_STATE_MASK)), std::memory_order_acq_rel,
        std::memory_order_acquire)) {
    }
}

// ---- engine thread ----
typedef int32_t (*ASYN_THREAD_CB)(void* arg);  // init / uninit callbacks
typedef void (*ASYN_FUNCTION)(void* arg);      // posted function

// 3672 unless stopped or never started; else the start result (0, or the
// error that ended the thread's set-up, including a non-zero init_cb result).
int32_t asyn_start_thread(ASYN_THREAD_CB init_cb, void* init_arg, ASYN_THREAD_CB uninit_cb, void* uninit_arg);
// 1 while the run state is 1, else 0.
int32_t asyn_is_running(void);
// 1 while the thread's uninit callback runs: cancellations asked for now
// still reach their handlers through asyn_drain.
int32_t asyn_is_stopping(void);
// Requests the stop, waits for the thread and joins it; 0.
int32_t asyn_stop_thread(void);
// From the uninit callback only, after the modules have cancelled what they
// had under way: runs the loop until every cancellation has reached its
// handler, or max_ms has passed. Timers, posted functions and other
// completions are dropped meanwhile. 0, the loop's error, or -1 off the
// engine thread's stop.
int32_t asyn_drain(uint32_t max_ms);

// 2050 null handler; 2049 operation / device type mismatch or index above 12;
// 1025 out of memory. msg_id may be null.
int32_t asyn_post_msg(const MSG_INFO* info, MSG_HANDLER handler, int16_t repeat, uint32_t timeout_ms, uint32_t* msg_id);
// Runs handler every interval_ms with -1, repeat times (-1 forever).
int32_t asyn_start_timer(MSG_HANDLER handler, int16_t repeat, uint32_t interval_ms, uint32_t user_value,
                         void* user_data, uint32_t* timer_id);
// The handler of the cancelled message runs once more with -2. 0 or 1025.
int32_t asyn_cancel_msg(uint32_t msg_id);
int32_t asyn_cancel_timer(uint32_t timer_id);
// Cancels every operation of a TCP or UDP socket (other types are a loop failure 2058).
int32_t asyn_cancel_device_msgs(uint32_t device, uint16_t device_type);
// Operations outstanding on the socket (after dispatching new messages);
// 2058 for a device type other than TCP / UDP.
int32_t asyn_pending_device_ops(uint32_t socket, uint16_t device_type, uint32_t* count);
// From any thread: fn(arg) later runs on the engine thread. 2050 for null fn.
int32_t asyn_post_function(ASYN_FUNCTION fn, void* arg);

// ---- for the worker modules (engine thread) ----
// Takes the message off the timer wheel (wherever it is); 0 also when absent.
int32_t asyn_timer_remove_msg(MSG* msg);

// ---- socket traffic counters (bytes moved by the reactor; wrapping) ----
uint32_t reactor_bytes_received(void);
uint32_t reactor_bytes_received_dgram(void);
uint32_t reactor_bytes_sent(void);
uint32_t reactor_bytes_sent_dgram(void);
