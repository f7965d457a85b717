// Reporter channels: settings, the five channels with their queues, the
// packet envelopes, the reply reader, retries and the online timer.
#include "engine/services/reporter.h"

#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "engine/kernel/hub_command_codec.h"
#include "engine/runtime/aes.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_compress.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/services/reporter_test_hooks.h"
#include "engine/services/reporter_user_action.h"
#include "engine/services/services_errcode.h"
#include "platform/log.h"

namespace {

// Queues report packets on five channels and sends each channel's packets one at a time over TCP,
// reading an HTTP reply for each. reporter_enqueue queues an entry, send_next moves it to
// in_flight, and on_connect, on_sent and on_receive carry it on until its reply is accepted, a
// failure queues it again or it is dropped. A channel goes on only while nothing is in flight, no
// retry timer runs and it is not closing. A separate timer drives the online report and the
// user-action batches. The state is one structure without a lock, so calls must not overlap
// between threads.
constexpr const char* kLog = "reporter";

// Default hosts: placeholders that reach nothing until a setting names the
// service's servers.
constexpr const char* kDefaultShubHost = "shub.nimbera.invalid";
constexpr const char* kDefaultStatHubHost = "stat.hub.nimbera.invalid";
constexpr const char* kDefaultBtHubHost = "bt.hub.nimbera.invalid";
constexpr const char* kDefaultEmuleHubHost = "emule.hub.nimbera.invalid";
constexpr const char* kDefaultEmbHubHost = "report.nimbera.invalid";
constexpr int32_t kDefaultHubPort = 3076;
constexpr int32_t kDefaultEmbPort = 83;
constexpr int32_t kDefaultOnlineInterval = 600;
constexpr int32_t kDefaultRetryTimes = 2;

constexpr uint32_t kOnlineReportEvery = 10;      // the online report goes on the 1st, 11th, 21st... tick
constexpr uint64_t kTimerMaxMs = 0x7FFFFFFFull;  // longest timer interval
constexpr char kStatusOk[] = "HTTP/1.1 200 ";
constexpr uint32_t kStatusOkLength = sizeof(kStatusOk) - 1;
// Size of a reply body up to the end of its length field: the u32 at offset 8 counts what follows
// these 12 bytes.
constexpr uint32_t kBodyHeaderSize = 12;

// One static object holds the whole state, so timers and socket operations can keep pointers to
// its channels across a stop and a new start.
struct Reporter {
    bool inited = false;
    // Stays true after reporter_uninit, so the thread of the last start is still recognised.
    bool engine_started = false;
    pthread_t engine_thread{};
    REPORTER_SETTINGS settings{};
    REPORTER_CHANNEL channels[REPORTER_CHANNEL_COUNT]{};
    uint32_t sequence = 0;
    uint32_t online_timer = 0;
    uint32_t online_ticks = 0;
    // reporter_init leaves the two delays alone, so values given through the test hooks survive a
    // start.
    uint32_t retry_delay_ms = REPORTER_RETRY_DELAY_MS;
    uint32_t first_tick_ms = REPORTER_FIRST_ONLINE_TICK_MS;
};
Reporter g;

// ---- settings ----

void load_host(const char* key, const char* fallback, char* out) {
    char value[SETTINGS_TEXT_SIZE];
    std::snprintf(value, sizeof value, "%s", fallback);
    settings_get_str(key, value);
    const size_t n = strnlen(value, REPORTER_HOST_MAX);  // at most 63 characters
    std::memcpy(out, value, n);
    out[n] = '\0';
}

uint16_t load_port(const char* key, int32_t fallback) {
    int32_t value = fallback;
    settings_get_int(key, &value);
    return static_cast<uint16_t>(value);
}

// A count the reporter cannot work with (0 or less) keeps the default.
uint32_t load_positive(const char* key, int32_t fallback) {
    int32_t value = fallback;
    settings_get_int(key, &value);
    if (value <= 0) {
        LOG_WARN(kLog, "setting %s=%d is not a positive number; %d is used", key, value, fallback);
        value = fallback;
    }
    return static_cast<uint32_t>(value);
}

// Reads the settings anew at each reporter_init, so an interval that a 4102 reply had changed
// gives way to the configured one.
void reporter_load_settings(REPORTER_SETTINGS* s) {
    load_host("reporter_setting.shub_addr", kDefaultShubHost, s->shub_addr);
    s->shub_port = load_port("reporter_setting.shub_port", kDefaultHubPort);
    load_host("reporter_setting.stat_hub_addr", kDefaultStatHubHost, s->stat_hub_addr);
    s->stat_hub_port = load_port("reporter_setting.stat_hub_port", kDefaultHubPort);
    load_host("reporter_setting.bt_hub_addr", kDefaultBtHubHost, s->bt_hub_addr);
    s->bt_hub_port = load_port("reporter_setting.bt_hub_port", kDefaultHubPort);
    load_host("reporter_setting.emule_hub_addr", kDefaultEmuleHubHost, s->emule_hub_addr);
    s->emule_hub_port = load_port("reporter_setting.emule_hub_port", kDefaultHubPort);
    s->online_peer_report_interval =
        load_positive("reporter_setting._online_peer_report_interval", kDefaultOnlineInterval);
    load_host("reporter_setting.emb_hub_report_host", kDefaultEmbHubHost, s->emb_hub_report_host);
    s->emb_hub_report_port = load_port("reporter_setting.emb_hub_report_port", kDefaultEmbPort);
    s->cmd_retry_times = load_positive("reporter_setting.cmd_retry_times", kDefaultRetryTimes);
}

// The target is looked up at each use and not stored in the channel. An unknown number gives false
// and leaves host and port untouched.
bool channel_target(int32_t number, const char** host, uint16_t* port) {
    const REPORTER_SETTINGS& s = g.settings;
    switch (number) {
        case REPORTER_CHANNEL_SHUB:
            *host = s.shub_addr;
            *port = s.shub_port;
            return true;
        case REPORTER_CHANNEL_STAT_HUB:
            *host = s.stat_hub_addr;
            *port = s.stat_hub_port;
            return true;
        case REPORTER_CHANNEL_BT_HUB:
            *host = s.bt_hub_addr;
            *port = s.bt_hub_port;
            return true;
        case REPORTER_CHANNEL_EMULE_HUB:
            *host = s.emule_hub_addr;
            *port = s.emule_hub_port;
            return true;
        case REPORTER_CHANNEL_EMB_HUB:
            *host = s.emb_hub_report_host;
            *port = s.emb_hub_report_port;
            return true;
        default:
            return false;
    }
}

// The channel's host is still the placeholder default (a name under
// ".invalid", or none): nothing is sent there, so that it is never looked up.
bool channel_unset(int32_t number) {
    const char* host = "";
    uint16_t port = 0;
    if (!channel_target(number, &host, &port)) return true;
    const size_t n = strnlen(host, REPORTER_HOST_MAX + 1);
    // The last eight characters are compared without regard to case: "hub.Invalid" has n = 11 and
    // is compared from offset 3. The n >= 8 test keeps that offset inside the text.
    return n == 0 || (n >= 8 && strncasecmp(host + n - 8, ".invalid", 8) == 0);
}

REPORTER_CHANNEL* channel_of(int32_t number) {
    if (number < 1 || number > REPORTER_CHANNEL_COUNT) return nullptr;
    return &g.channels[number - 1];
}

// ---- entries ----

void release_entry(REPORTER_ENTRY* e) {
    // An entry owns its packet, so both go together; the task pointer is left alone.
    if (e == nullptr) return;
    pw_free(e->packet);
    pw_free(e);
}

void release_queue(REPORTER_CHANNEL* ch) {
    void* data = nullptr;
    while (list_size(&ch->queue) > 0 && list_pop(&ch->queue, &data) == 0)
        release_entry(static_cast<REPORTER_ENTRY*>(data));
    list_clear(&ch->queue);
}

void close_socket(REPORTER_CHANNEL* ch) {
    if (ch->socket >= 0) socket_close(ch->socket);
    ch->socket = -1;
}

// ---- sending (reporter_send_next and its completions) ----

void send_next(REPORTER_CHANNEL* ch);
int32_t on_connect(int32_t code, uint32_t pending, void* user);
int32_t on_sent(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);
int32_t on_receive(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);

int32_t on_retry_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t timer_id) {
    auto* ch = static_cast<REPORTER_CHANNEL*>(info->user_data);
    // Ignores a cancelled timer and a late message of an earlier one: only the id stored in the
    // channel counts.
    if (code != MSG_CODE_TIMEOUT || ch == nullptr || ch->retry_timer != timer_id) return 0;
    ch->retry_timer = 0;
    send_next(ch);
    return 0;
}

// Closes the socket and counts a failed try of the entry in flight: it goes
// back to the tail of the queue with the retry timer running while it has
// tries left, else it is released.
void settle_retry(REPORTER_CHANNEL* ch, int32_t code) {
    close_socket(ch);
    REPORTER_ENTRY* e = ch->in_flight;
    ch->in_flight = nullptr;
    if (e == nullptr) {
        LOG_DEBUG(kLog, "channel %d: failure %d with no packet in flight (%d)", ch->number, code,
                  REPORTER_ERR_NOT_IN_FLIGHT);
        return;
    }
    e->failed_tries += 1;
    // The setting counts all tries, not the extra ones: with the default of 2, the first failure
    // gives 1 and queues the entry again, the second gives 2 and drops it.
    if (e->failed_tries >= g.settings.cmd_retry_times) {
        LOG_INFO(kLog, "channel %d: command %u dropped after %u tries, last failure %d (%d)", ch->number, e->command,
                 e->failed_tries, code, REPORTER_ERR_LAST_TRY);
        release_entry(e);
        return;
    }
    LOG_DEBUG(kLog, "channel %d: command %u failed with %d, tried again later", ch->number, e->command, code);
    // Joins the tail, so commands already waiting are sent before it, but the retry timer holds
    // back the whole channel first.
    if (list_push(&ch->queue, e) != 0) {
        release_entry(e);
        return;
    }
    uint32_t id = 0;
    // When the timer cannot be started, retry_timer stays 0 and the next send_next goes on at
    // once, without the pause.
    if (asyn_start_timer(on_retry_timer, 1, g.retry_delay_ms, 0, ch, &id) == 0) ch->retry_timer = id;
}

// Closes the socket and releases the entry in flight without a further try.
void settle_drop(REPORTER_CHANNEL* ch, int32_t code) {
    close_socket(ch);
    if (ch->in_flight != nullptr) {
        LOG_INFO(kLog, "channel %d: command %u dropped (%d)", ch->number, ch->in_flight->command, code);
    }
    release_entry(ch->in_flight);
    ch->in_flight = nullptr;
}

// The settle functions only deal with the entry; the fail functions also start the next one.
// send_next uses the settle ones, as it loops by itself and would otherwise call itself again for
// each failure.
void fail_retry(REPORTER_CHANNEL* ch, int32_t code) {
    settle_retry(ch, code);
    send_next(ch);
}

void fail_drop(REPORTER_CHANNEL* ch, int32_t code) {
    settle_drop(ch, code);
    send_next(ch);
}

// The channel's own close cancelled its operation: nothing more is sent.
void teardown(REPORTER_CHANNEL* ch) {
    // The cancelled operation has come back, so the packet and the buffer it used can be freed
    // now. reporter_channel_uninit has already emptied the queue.
    release_entry(ch->in_flight);
    ch->in_flight = nullptr;
    pw_free(ch->recv_buffer);
    ch->recv_buffer = nullptr;
    ch->recv_size = 0;
    close_socket(ch);
    ch->closing = 0;
}

int32_t start_connect(REPORTER_CHANNEL* ch) {
    int32_t s = -1;
    int32_t ret = socket_create(&s, SOCKET_TYPE_STREAM);
    if (ret != 0) return ret;
    // Stored before the connect, so that a connect that cannot start leaves the socket where
    // settle_retry closes it.
    ch->socket = s;
    const char* host = "";
    uint16_t port = 0;
    channel_target(ch->number, &host, &port);
    ret = socket_connect_by_name(s, host, port, on_connect, ch);
    // Set only when an operation was started, since only then does a completion follow to clear
    // it. reporter_channel_uninit decides by this flag whether it may free the buffers itself.
    if (ret == 0) ch->op_pending = 1;
    return ret;
}

int32_t start_send(REPORTER_CHANNEL* ch) {
    const int32_t ret = socket_send(ch->socket, ch->in_flight->packet, ch->in_flight->length, on_sent, ch);
    if (ret == 0) ch->op_pending = 1;
    return ret;
}

// Receives into the buffer behind the bytes already there: whatever arrives
// (keeping the buffer's last byte free), or exactly `exact` bytes.
int32_t start_receive(REPORTER_CHANNEL* ch, uint32_t exact) {
    char* at = ch->recv_buffer + ch->received;
    // Until the reply's length is known any amount is taken; afterwards the missing rest is asked
    // for exactly. The first form still has room when on_receive repeats it, because
    // reporter_reply_length gives REPORTER_REPLY_MORE only while the buffer is not full.
    const int32_t ret = exact > 0 ? socket_recv(ch->socket, at, exact, on_receive, ch)
                                  : socket_recv_some(ch->socket, at, ch->recv_size - 1 - ch->received, on_receive, ch);
    if (ret == 0) ch->op_pending = 1;
    return ret;
}

void send_next(REPORTER_CHANNEL* ch) {
    // The one gate of the channel: callers need not check its state, as nothing happens while an
    // entry is in flight or a retry waits. The loop goes round only after a failure to start; a
    // started operation leaves it.
    while (ch->in_flight == nullptr && ch->retry_timer == 0 && ch->closing == 0 && ch->recv_buffer != nullptr) {
        if (list_size(&ch->queue) == 0) {
            close_socket(ch);
            return;
        }
        void* data = nullptr;
        list_pop(&ch->queue, &data);
        ch->in_flight = static_cast<REPORTER_ENTRY*>(data);
        // A socket left open after the previous reply is used again. A connect that cannot start
        // costs the entry a try; a send that cannot start drops it, and the next entry gets a new
        // connection.
        if (ch->socket < 0) {
            const int32_t ret = start_connect(ch);
            if (ret == 0) return;
            settle_retry(ch, ret);
        } else {
            const int32_t ret = start_send(ch);
            if (ret == 0) return;
            settle_drop(ch, ret);
        }
    }
}

// Common start of every completion: false when the completion has been
// dealt with here (the channel's close, a failure, a forgotten socket).
bool completion_goes_on(REPORTER_CHANNEL* ch, int32_t code) {
    ch->op_pending = 0;
    // Tested before the code, because the cancellation of a closing channel must end in teardown
    // and not be counted as a failure to retry.
    if (ch->closing != 0) {
        teardown(ch);
        return false;
    }
    if (code != 0) {
        fail_retry(ch, code);
        return false;
    }
    if (ch->in_flight == nullptr) {
        fail_retry(ch, REPORTER_ERR_NOT_IN_FLIGHT);
        return false;
    }
    if (ch->socket < 0) {  // forgotten by reporter_reset_connections
        fail_retry(ch, ERR_PEER_CLOSED);
        return false;
    }
    return true;
}

int32_t on_connect(int32_t code, uint32_t, void* user) {
    auto* ch = static_cast<REPORTER_CHANNEL*>(user);
    if (!completion_goes_on(ch, code)) return 0;
    // A next step that cannot be started drops the entry, while an operation that ends with an
    // error gives it another try.
    const int32_t ret = start_send(ch);
    if (ret != 0) fail_drop(ch, ret);
    return 0;
}

int32_t on_sent(int32_t code, uint32_t, char*, uint32_t, void* user) {
    auto* ch = static_cast<REPORTER_CHANNEL*>(user);
    if (!completion_goes_on(ch, code)) return 0;
    // The buffer may still hold the reply to the previous packet, so count and bytes are cleared
    // before receiving.
    ch->received = 0;
    std::memset(ch->recv_buffer, 0, ch->recv_size);
    const int32_t ret = start_receive(ch, 0);
    if (ret != 0) fail_drop(ch, ret);
    return 0;
}

// Grows the receive buffer to hold `size` bytes and a free last byte,
// keeping what it holds.
int32_t reporter_grow_buffer(REPORTER_CHANNEL* ch, uint32_t size) {
    // Equal is not enough, because of the free last byte: with recv_size 1000 a size of 999 fits,
    // while 1000 makes the buffer grow to 1001.
    if (ch->recv_size > size) return 0;
    void* grown = nullptr;
    const int32_t ret = pw_malloc(size + 1, &grown);
    if (ret != 0) return ret;
    std::memset(grown, 0, size + 1);
    std::memcpy(grown, ch->recv_buffer, ch->received);
    pw_free(ch->recv_buffer);
    ch->recv_buffer = static_cast<char*>(grown);
    ch->recv_size = size + 1;
    return 0;
}

void set_online_interval(uint32_t seconds);

// Settles the entry in flight by its reply. A malformed reply costs it a try; one that cannot be
// deciphered or has an unknown code drops it at once.
void reporter_dispatch_reply(REPORTER_CHANNEL* ch, uint32_t total) {
    REPORTER_REPLY reply{};
    const int32_t ret = reporter_read_reply(ch->number, ch->recv_buffer, total, &reply);
    if (ret == REPORTER_ERR_BAD_REPLY) {
        fail_retry(ch, ret);
        return;
    }
    if (ret != 0) {
        fail_drop(ch, ret);
        return;
    }
    REPORTER_ENTRY* e = ch->in_flight;
    // Cleared before the calls below, so that a packet they enqueue on this channel can start at
    // once; the last send_next then finds it in flight and does nothing.
    ch->in_flight = nullptr;
    const bool batch_delivered = e->command == REPORTER_CMD_USER_ACTIONS && reply.code == 9102;
    release_entry(e);
    if (reply.code == 4102) set_online_interval(reply.interval);
    if (batch_delivered) reporter_on_user_actions_sent();
    send_next(ch);
}

int32_t on_receive(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
    auto* ch = static_cast<REPORTER_CHANNEL*>(user);
    if (!completion_goes_on(ch, code)) return 0;
    ch->received += bytes;
    uint32_t head = 0;
    uint32_t total = 0;
    const int32_t ret = reporter_reply_length(ch->recv_buffer, ch->received, ch->recv_size, &head, &total);
    if (ret == REPORTER_REPLY_MORE) {
        const int32_t r = start_receive(ch, 0);
        if (r != 0) fail_drop(ch, r);
        return 0;
    }
    if (ret != 0) {
        fail_retry(ch, ret);
        return 0;
    }
    // The length is known but bytes are missing. For a total of 5000 with 1200 received, a smaller
    // buffer is grown to 5001 bytes and exactly 3800 more are asked for.
    if (ch->received < total) {
        int32_t r = reporter_grow_buffer(ch, total);
        if (r == 0) r = start_receive(ch, total - ch->received);
        if (r != 0) fail_drop(ch, r);
        return 0;
    }
    if (ch->received > total) {  // more bytes than the reply declares
        fail_retry(ch, REPORTER_ERR_BAD_REPLY);
        return 0;
    }
    reporter_dispatch_reply(ch, total);
    return 0;
}

// ---- channels ----

int32_t reporter_channel_init(REPORTER_CHANNEL* ch, int32_t number) {
    *ch = REPORTER_CHANNEL{};
    ch->number = number;
    ch->socket = -1;
    list_init(&ch->queue);
    void* buffer = nullptr;
    const int32_t ret = pw_malloc(REPORTER_RECV_BUFFER_SIZE, &buffer);
    if (ret != 0) return ret;
    std::memset(buffer, 0, REPORTER_RECV_BUFFER_SIZE);
    ch->recv_buffer = static_cast<char*>(buffer);
    ch->recv_size = REPORTER_RECV_BUFFER_SIZE;
    return 0;
}

void reporter_channel_uninit(REPORTER_CHANNEL* ch) {
    if (ch->retry_timer != 0) asyn_cancel_timer(ch->retry_timer);
    ch->retry_timer = 0;
    if (ch->op_pending != 0) {
        // The operation may still use the packet and the buffer: its handler,
        // called with the cancellation, releases them.
        if (ch->socket >= 0) socket_cancel(ch->socket, DEVICE_TYPE_TCP);
        // Keeps the channel shut until the completion runs teardown. If that never comes,
        // release_leftovers frees the rest at the next start.
        ch->closing = 1;
    } else {
        close_socket(ch);
        release_entry(ch->in_flight);
        ch->in_flight = nullptr;
        pw_free(ch->recv_buffer);
        ch->recv_buffer = nullptr;
        ch->recv_size = 0;
    }
    release_queue(ch);
}

// What a channel still holds after an engine run whose thread ended before
// the completions of the channel's close came (the socket layer has stopped,
// so nothing uses it any more).
void release_leftovers(REPORTER_CHANNEL* ch) {
    // A channel that closed completely has nothing left. For the others this must come before
    // reporter_channel_init, which overwrites the structure and would lose the pointers.
    if (ch->closing == 0) return;
    release_entry(ch->in_flight);
    pw_free(ch->recv_buffer);
    *ch = REPORTER_CHANNEL{};
    ch->socket = -1;
}

// ---- online timer ----

int32_t on_online_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t timer_id);

// Starts a single tick; each tick arranges the next. The delay is brought into 1 to 2147483647 ms:
// an interval of 4294967295 seconds from a reply is 4294967295000 ms in 64 bits and is cut to the
// longest timer.
int32_t start_online_timer(uint64_t delay_ms) {
    if (delay_ms > kTimerMaxMs) delay_ms = kTimerMaxMs;
    if (delay_ms == 0) delay_ms = 1;
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(on_online_timer, 1, static_cast<uint32_t>(delay_ms), 0, nullptr, &id);
    g.online_timer = ret == 0 ? id : 0;
    return ret;
}

void cancel_online_timer() {
    if (g.online_timer != 0) asyn_cancel_timer(g.online_timer);
    g.online_timer = 0;
}

int32_t reporter_on_online_timer() {
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    // Without a peer id or an open network the timer goes on at its offline pace, nothing is sent
    // and the tick count stands still.
    uint64_t next_ms = REPORTER_OFFLINE_TICK_MS;
    if (pw_get_peer_id(peer_id, sizeof peer_id) == 0 && pw_network_is_open()) {
        if (g.online_ticks % kOnlineReportEvery == 0) reporter_send_online_report();
        g.online_ticks += 1;
        reporter_send_user_actions();
        // A tenth of the interval, in milliseconds: 600 seconds give 600 * 100 = 60000 ms. As the
        // online report goes on every tenth tick, it is due once in 600 seconds, the user actions
        // every 60.
        next_ms = uint64_t(g.settings.online_peer_report_interval) * 100;
    }
    return start_online_timer(next_ms);
}

int32_t on_online_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t timer_id) {
    // Ignores a timer that was cancelled or replaced, and a tick that arrives after
    // reporter_uninit.
    if (code != MSG_CODE_TIMEOUT || !g.inited || timer_id != g.online_timer) return 0;
    g.online_timer = 0;
    return reporter_on_online_timer();
}

// A 4102 reply: the new interval, and the timer restarted with a first tick
// after that many seconds. An interval of 0 would make the timer spin: kept.
void set_online_interval(uint32_t seconds) {
    if (seconds == 0) {
        LOG_WARN(kLog, "online-report interval 0 ignored");
        return;
    }
    g.settings.online_peer_report_interval = seconds;
    cancel_online_timer();
    start_online_timer(uint64_t(seconds) * 1000);
}

// ---- packets ----

bool known_reply_code(uint32_t code) {
    switch (code) {
        case 2006:
        case 3010:
        case 3012:
        case 4004:
        case 4008:
        case 4012:
        case 5004:
        case 5006:
        case 2102:
        case 2104:
        case 2106:
        case 2108:
        case 2110:
        case 5102:
        case 5104:
        case 5106:
        case 5108:
        case 3102:
        case 9102:
        case 9104:
        case 4102:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- life ----

int32_t reporter_init(void) {
    if (g.inited) return 0;
    for (REPORTER_CHANNEL& ch : g.channels) release_leftovers(&ch);
    g.engine_thread = pthread_self();
    g.engine_started = true;
    reporter_load_settings(&g.settings);
    g.sequence = 0;
    g.online_timer = 0;
    g.online_ticks = 0;
    for (int32_t i = 0; i < REPORTER_CHANNEL_COUNT; ++i) {
        const int32_t ret = reporter_channel_init(&g.channels[i], i + 1);
        if (ret != 0) {
            for (int32_t j = 0; j <= i; ++j) reporter_channel_uninit(&g.channels[j]);
            return ret;
        }
    }
    // Set before the timer is started, because reporter_uninit returns at once while it is false
    // and would leave the channels set up.
    g.inited = true;
    const int32_t ret = start_online_timer(g.first_tick_ms);
    if (ret != 0) {
        reporter_uninit();
        return ret;
    }
    return 0;
}

int32_t reporter_uninit(void) {
    if (!g.inited) return 0;
    g.inited = false;
    reporter_channel_uninit(&g.channels[REPORTER_CHANNEL_EMB_HUB - 1]);
    cancel_online_timer();
    reporter_channel_uninit(&g.channels[REPORTER_CHANNEL_BT_HUB - 1]);
    reporter_channel_uninit(&g.channels[REPORTER_CHANNEL_EMULE_HUB - 1]);
    reporter_channel_uninit(&g.channels[REPORTER_CHANNEL_STAT_HUB - 1]);
    reporter_channel_uninit(&g.channels[REPORTER_CHANNEL_SHUB - 1]);
    return 0;
}

int32_t reporter_reset_connections(void) {
    // Forgets the socket numbers. An operation still running is noticed by completion_goes_on,
    // which has its entry tried again; the next packet of a channel then connects anew.
    for (REPORTER_CHANNEL& ch : g.channels) ch.socket = -1;
    return 0;
}

const REPORTER_SETTINGS* reporter_get_settings(void) { return &g.settings; }

int32_t reporter_is_engine_thread(void) {
    return g.engine_started && pthread_equal(pthread_self(), g.engine_thread) ? 1 : 0;
}

// ---- packets ----

uint32_t reporter_next_sequence(void) { return g.sequence++; }

// command_length is the size of the body as sent, after enciphering or compression, because it
// becomes the Content-Length.
int32_t reporter_build_http_head(int32_t channel, uint32_t command_length, char* buffer, uint32_t* length) {
    const char* host = "";
    uint16_t port = 0;
    if (buffer == nullptr || length == nullptr || !channel_target(channel, &host, &port)) return ERR_INVALID_ARGUMENT;
    const unsigned p = port;
    int n;
    if ((pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0) {
        n = std::snprintf(buffer, REPORTER_HTTP_HEAD_MAX,
                          "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: %u\r\n"
                          "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                          host, p, host, p, command_length);
    } else {
        n = std::snprintf(buffer, REPORTER_HTTP_HEAD_MAX,
                          "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\n"
                          "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                          host, p, command_length);
    }
    if (n < 0 || static_cast<uint32_t>(n) >= REPORTER_HTTP_HEAD_MAX) return ERR_INVALID_ARGUMENT;
    *length = static_cast<uint32_t>(n);
    return 0;
}

// Twelve clear bytes, then the rest in 16-byte blocks with at least one byte of padding. 30 bytes
// give 18 / 16 + 1 = 2 blocks, so 44; 28 bytes give 16 / 16 + 1 = 2 blocks, also 44, the last one
// all padding. Less than 12 bytes gives 0.
uint32_t reporter_hub_enciphered_length(uint32_t length) {
    if (length < 12) return 0;
    return 12 + ((length - 12) / 16 + 1) * 16;
}

int32_t reporter_hub_encrypt(uint8_t* command, uint32_t* length, uint32_t capacity) {
    if (command == nullptr || length == nullptr || *length < 12) return ERR_GENERIC;
    if (capacity < reporter_hub_enciphered_length(*length)) return ERR_GENERIC;
    // The envelope is the hub commands' own.
    return res_query_encrypt(reinterpret_cast<char*>(command), length);
}

int32_t reporter_hub_decrypt(uint8_t* buffer, uint32_t* length) {
    // Padding is always present, so at least one block must follow the 12 clear bytes, and only
    // whole blocks can be deciphered.
    if (buffer == nullptr || length == nullptr || *length < 12 + 16 || (*length - 12) % 16 != 0) return ERR_GENERIC;
    const uint32_t enciphered = *length - 12;
    AES_CTX ctx;
    // The key is derived from the buffer's own bytes, so this comes before the length field is
    // rewritten below.
    aes_set_envelope_key(&ctx, buffer);
    uint8_t block[16];
    for (uint32_t at = 12; at < 12 + enciphered; at += 16) {
        aes_decrypt_block(&ctx, buffer + at, block);
        std::memcpy(buffer + at, block, sizeof block);
    }
    // The last byte tells how many padding bytes there are, and each of them must hold that
    // number. With *length 44, 32 bytes are enciphered; a pad of 14 leaves 18, and *length becomes
    // 30.
    const uint8_t pad = buffer[12 + enciphered - 1];
    if (pad == 0 || pad > 16) return ERR_GENERIC;
    for (uint32_t i = 1; i <= pad; ++i) {
        if (buffer[12 + enciphered - i] != pad) return ERR_GENERIC;
    }
    const uint32_t plain = enciphered - pad;
    le_put_u32(buffer + 8, plain);
    *length = 12 + plain;
    return 0;
}

int32_t reporter_make_hub_packet(int32_t channel, const uint8_t* command, uint32_t length, char** packet,
                                 uint32_t* packet_length) {
    if (command == nullptr || packet == nullptr || packet_length == nullptr || length < REPORTER_HUB_HEADER_SIZE ||
        channel < REPORTER_CHANNEL_SHUB || channel > REPORTER_CHANNEL_EMULE_HUB) {
        return ERR_INVALID_ARGUMENT;
    }
    *packet = nullptr;
    // The final size is worked out first, because the HTTP head stands in front of the command and
    // must announce the enciphered length.
    const uint32_t enciphered = reporter_hub_enciphered_length(length);
    char head[REPORTER_HTTP_HEAD_MAX];
    uint32_t head_length = 0;
    int32_t ret = reporter_build_http_head(channel, enciphered, head, &head_length);
    if (ret != 0) return ret;
    void* p = nullptr;
    ret = pw_malloc(head_length + enciphered, &p);
    if (ret != 0) return ret;
    char* out = static_cast<char*>(p);
    std::memcpy(out, head, head_length);
    std::memcpy(out + head_length, command, length);
    uint32_t n = length;
    if (reporter_hub_encrypt(reinterpret_cast<uint8_t*>(out + head_length), &n, enciphered) != 0 || n != enciphered) {
        pw_free(out);
        return ERR_INVALID_ARGUMENT;
    }
    *packet = out;
    *packet_length = head_length + enciphered;
    return 0;
}

int32_t reporter_make_emb_packet(uint32_t sequence, uint32_t count, const uint8_t* payload, uint32_t payload_length,
                                 uint32_t compress_room, char** packet, uint32_t* packet_length) {
    if (payload == nullptr || payload_length == 0 || packet == nullptr || packet_length == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    *packet = nullptr;
    // Compression is used only when it makes the payload smaller.
    uint32_t room = payload_length - 1;
    // A lower limit from the caller wins, and 0 sets none: a payload of 1000 bytes has a room of
    // 999, or of 400 with compress_room 400.
    if (compress_room != 0 && compress_room < room) room = compress_room;
    void* squeezed = nullptr;
    uint32_t squeezed_length = 0;
    // Compression is optional: too little room, no memory or a failed attempt leaves
    // squeezed_length at 0, and the payload goes out plain.
    if (room > PW_GZIP_OVERHEAD && pw_malloc(room, &squeezed) == 0) {
        squeezed_length = room;
        if (pw_gzip_compress_buffer(payload, payload_length, static_cast<uint8_t*>(squeezed), &squeezed_length) != 0 ||
            squeezed_length == 0 || squeezed_length >= payload_length) {
            squeezed_length = 0;
        }
    }
    const bool compressed = squeezed_length > 0;
    const uint8_t* body = compressed ? static_cast<const uint8_t*>(squeezed) : payload;
    const uint32_t body_length = compressed ? squeezed_length : payload_length;
    const uint32_t envelope_length = REPORTER_EMB_HEADER_SIZE + body_length;

    char head[REPORTER_HTTP_HEAD_MAX];
    uint32_t head_length = 0;
    int32_t ret = reporter_build_http_head(REPORTER_CHANNEL_EMB_HUB, envelope_length, head, &head_length);
    void* p = nullptr;
    if (ret == 0) ret = pw_malloc(head_length + envelope_length, &p);
    if (ret != 0) {
        pw_free(squeezed);
        return ret;
    }
    char* out = static_cast<char*>(p);
    std::memcpy(out, head, head_length);
    char* pos = out + head_length;
    int32_t left = static_cast<int32_t>(envelope_length);
    buf_write_u32(&pos, &left, REPORTER_EMB_MAGIC);
    buf_write_u32(&pos, &left, sequence);
    // Leaves out the first three u32 fields and counts the count, the compression flag and the
    // body, like the length field of a reply.
    buf_write_u32(&pos, &left, envelope_length - 12);
    buf_write_u32(&pos, &left, count);
    buf_write_u32(&pos, &left, compressed ? 1 : 0);
    buf_write_bytes(&pos, &left, body, static_cast<int32_t>(body_length));
    pw_free(squeezed);
    *packet = out;
    *packet_length = head_length + envelope_length;
    return 0;
}

int32_t reporter_enqueue(int32_t channel, uint32_t command, char* packet, uint32_t length, void* task,
                         uint32_t sequence) {
    // The packet belongs to the reporter from this call on: refusals free it here, otherwise its
    // entry does later. The caller must not use it again, whatever the result.
    REPORTER_CHANNEL* ch = channel_of(channel);
    if (ch == nullptr || packet == nullptr || length == 0) {
        pw_free(packet);
        return ERR_INVALID_ARGUMENT;
    }
    if (!g.inited) {
        pw_free(packet);
        return ERR_GENERIC;
    }
    if (channel_unset(channel)) {
        // no host is set up for the channel: the packet goes nowhere, quietly
        // (a user-action batch stays in its journal, as when unacknowledged)
        pw_free(packet);
        return 0;
    }
    void* p = nullptr;
    int32_t ret = pw_malloc(sizeof(REPORTER_ENTRY), &p);
    if (ret != 0) {
        pw_free(packet);
        return ret;
    }
    auto* e = static_cast<REPORTER_ENTRY*>(p);
    *e = REPORTER_ENTRY{packet, length, task, command, 0, sequence};
    ret = list_push(&ch->queue, e);
    if (ret != 0) {
        release_entry(e);
        return ret;
    }
    // Starts an idle channel. With an entry in flight its completion goes on to the next one, and
    // with a retry waiting send_next does nothing until the timer has run.
    if (ch->in_flight == nullptr && list_size(&ch->queue) == 1) send_next(ch);
    return 0;
}

int32_t reporter_channel_has_command(int32_t channel, uint32_t command) {
    const REPORTER_CHANNEL* ch = channel_of(channel);
    if (ch == nullptr || !g.inited) return 0;
    if (ch->in_flight != nullptr && ch->in_flight->command == command) return 1;
    // The queue is a ring closed by its sentinel, so the walk ends there. The entry in flight is
    // not in it and was tested before.
    for (const LIST_NODE* n = ch->queue.sentinel.next; n != &ch->queue.sentinel; n = n->next) {
        if (static_cast<const REPORTER_ENTRY*>(n->data)->command == command) return 1;
    }
    return 0;
}

// ---- replies ----

int32_t reporter_reply_length(const char* data, uint32_t received, uint32_t capacity, uint32_t* head_length,
                              uint32_t* total) {
    if (data == nullptr || head_length == nullptr || total == nullptr || received >= capacity) {
        return REPORTER_ERR_BAD_REPLY;
    }
    // One byte of the buffer stays free, so received + 1 == capacity means that no more can be
    // read. An incomplete reply is then bad instead of a reason to receive again.
    const bool full = received + 1 >= capacity;
    const void* end = memmem(data, received, "\r\n\r\n", 4);
    if (end == nullptr) return full ? REPORTER_ERR_BAD_REPLY : REPORTER_REPLY_MORE;
    const uint32_t head = static_cast<uint32_t>(static_cast<const char*>(end) - data) + 4;
    if (head < kStatusOkLength + 4 || std::memcmp(data, kStatusOk, kStatusOkLength) != 0) {
        return REPORTER_ERR_BAD_REPLY;
    }
    if (received - head < kBodyHeaderSize) return full ? REPORTER_ERR_BAD_REPLY : REPORTER_REPLY_MORE;
    // Summed in 64 bits, so that a declared length near 4294967295 cannot wrap round to a small
    // total. A head of 100 bytes and a declared length of 50 give 100 + 12 + 50 = 162.
    const uint64_t whole = uint64_t(head) + kBodyHeaderSize + le_get_u32(data + head + 8);
    // Tested before on_receive grows the buffer to this total, which bounds what a reply can make
    // it allocate.
    if (whole > REPORTER_REPLY_MAX) return REPORTER_ERR_BAD_REPLY;
    *head_length = head;
    *total = static_cast<uint32_t>(whole);
    return 0;
}

int32_t reporter_read_reply(int32_t channel, char* reply, uint32_t length, REPORTER_REPLY* out) {
    if (reply == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = REPORTER_REPLY{};
    if (channel < 1 || channel > REPORTER_CHANNEL_COUNT) return REPORTER_ERR_BAD_CHANNEL;
    uint32_t head = 0;
    uint32_t total = 0;
    // A capacity of length + 1 says that no more bytes will come, so an incomplete reply is an
    // error here and not REPORTER_REPLY_MORE. The UINT32_MAX test keeps that sum from wrapping to
    // 0.
    if (length >= UINT32_MAX || reporter_reply_length(reply, length, length + 1, &head, &total) != 0 ||
        total != length) {
        return REPORTER_ERR_BAD_REPLY;
    }
    auto* body = reinterpret_cast<uint8_t*>(reply + head);
    uint32_t body_length = length - head;
    uint32_t code = 0;
    uint32_t fields = 0;
    if (channel != REPORTER_CHANNEL_EMB_HUB) {
        if (reporter_hub_decrypt(body, &body_length) != 0 || body_length < REPORTER_HUB_HEADER_SIZE) {
            return REPORTER_ERR_BAD_REPLY_CODE;
        }
        code = le_get_u16(body + 18);
        fields = 20;
    } else {
        if (body_length < 16) return REPORTER_ERR_BAD_REPLY_CODE;
        code = le_get_u32(body + 12);
        fields = 16;
    }
    if (!known_reply_code(code)) return REPORTER_ERR_BAD_REPLY_CODE;
    if (code == 4102) {
        // Six u32; the sixth is the new online-report interval.
        if (body_length < fields + 24) return REPORTER_ERR_BAD_REPLY_CODE;
        // The sixth u32 starts 20 bytes after the first, at offset 40 of the body on a hub channel
        // and 36 on the emb hub.
        out->interval = le_get_u32(body + fields + 20);
    }
    out->code = code;
    return 0;
}

uint32_t reporter_get_online_interval(void) { return g.settings.online_peer_report_interval; }

// ---- test hooks ----

void reporter_test_set_delays(uint32_t retry_delay_ms, uint32_t first_online_tick_ms) {
    g.retry_delay_ms = retry_delay_ms;
    g.first_tick_ms = first_online_tick_ms;
}

void reporter_test_reset_delays(void) {
    g.retry_delay_ms = REPORTER_RETRY_DELAY_MS;
    g.first_tick_ms = REPORTER_FIRST_ONLINE_TICK_MS;
}

int32_t reporter_test_channel(int32_t channel, REPORTER_TEST_CHANNEL* out) {
    const REPORTER_CHANNEL* ch = channel_of(channel);
    if (ch == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    out->queued = list_size(&ch->queue);
    out->in_flight = ch->in_flight != nullptr ? 1 : 0;
    out->in_flight_tries = ch->in_flight != nullptr ? ch->in_flight->failed_tries : 0;
    out->has_socket = ch->socket >= 0 ? 1 : 0;
    out->retry_pending = ch->retry_timer != 0 ? 1 : 0;
    out->closing = ch->closing;
    out->recv_size = ch->recv_size;
    return 0;
}

int32_t reporter_test_idle(void) {
    for (const REPORTER_CHANNEL& ch : g.channels) {
        // A waiting retry needs no test of its own, because its entry is back in the queue.
        if (ch.closing != 0 || ch.op_pending != 0 || ch.in_flight != nullptr || list_size(&ch.queue) != 0) return 0;
    }
    return 1;
}

uint32_t reporter_test_online_ticks(void) { return g.online_ticks; }
