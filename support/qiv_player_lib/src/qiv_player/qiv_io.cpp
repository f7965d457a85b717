// The player's stream layer: the media streams behind the media-input table,
// their registry by URL, and the engine play support.
#include "qiv_player/qiv_io.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ozr_api.h"
#include "platform/log.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_engine_stream.h"
#include "qiv_player/qiv_platform.h"

// Puts two kinds of source behind one handle: plain file paths are read through a FILE, other URLs
// through an engine stream, and the functions choose between them by whether `engine` is set.
// qiv_io_open prepares the source first and registers the stream last, so the lookup by URL finds
// just streams that opened; qiv_io_close undoes this in the opposite order. Each completed read
// leaves its outcome in `last_result`, which the error query judges later. The error hook, the
// closing query and the engine-stop flag are process-wide and are cleared by qiv_engine_play_stop.
struct qiv_stream {
    uint8_t network = 0;
    FILE* file = nullptr;
    int32_t word = 3;
    qiv_engine_stream* engine = nullptr;
    std::atomic<uint8_t> waiting{0};
    std::atomic<qiv_io_enter_hook> enter{nullptr};
    std::atomic<void*> enter_context{nullptr};
    std::atomic<qiv_io_leave_hook> leave{nullptr};
    std::atomic<void*> leave_argument{nullptr};
    char url[QIV_URL_SIZE] = {};
    std::atomic<int32_t> last_result{0};
};

namespace {

constexpr const char* kLog = "qiv_io";
// In microseconds. The read loop asks the closing query once per try, so this step also sets how
// soon a waiting read notices that its instance closes.
constexpr int64_t kShortReadWaitUs = 100000;  // between the tries of a short read
constexpr uint32_t kVodBufferKb = 5120;
constexpr int32_t kLocalRate = 16384;

std::atomic<qiv_io_error_hook> g_on_error{nullptr};
std::atomic<qiv_io_closing_query> g_is_closing{nullptr};
// 1 while qiv_engine_play_stop has to shut the engine down; stays 0 when the engine is to be left
// running or did not start.
std::atomic<int32_t> g_stop_engine{0};

// The registry: streams by the URL they were opened with, in opening order.
struct RegistryNode {
    RegistryNode* next;
    qiv_stream* stream;
    char url[QIV_URL_SIZE];
};
std::mutex g_registry_lock;
RegistryNode* g_registry = nullptr;

// The caller allocates the node, so adding it cannot fail. From here on the registry owns it,
// until registry_remove deletes it.
void registry_add(RegistryNode* node) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    // `at` points at the link to be written, not at a node, so an empty list needs no case of its
    // own.
    RegistryNode** at = &g_registry;
    while (*at != nullptr) at = &(*at)->next;
    node->next = nullptr;
    *at = node;
}

// Unlinks and frees the node but leaves the stream itself to the caller. A stream that is not
// registered changes nothing.
void registry_remove(qiv_stream* stream) {
    RegistryNode* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        for (RegistryNode** at = &g_registry; *at != nullptr; at = &(*at)->next) {
            if ((*at)->stream == stream) {
                gone = *at;
                *at = gone->next;
                break;
            }
        }
    }
    // Done after the lock is released to keep the locked part short; `gone` is still null when
    // nothing matched, and deleting null does nothing.
    delete gone;
}

// Without a registered query no URL counts as closing, and of the query's answers just 1 means
// yes.
bool url_closing(const char* url) {
    qiv_io_closing_query q = g_is_closing.load(std::memory_order_acquire);
    return q != nullptr && q(url) == 1;
}

// `owner` is the stream that qiv_io_open passed to qiv_engine_stream_set_owner, which is what
// makes the cast valid.
void on_engine_failure(void* owner) {
    qiv_io_error_hook hook = g_on_error.load(std::memory_order_acquire);
    if (hook != nullptr) hook(static_cast<qiv_stream*>(owner));
}

// The open request behind an internal URL: the instance named by the handle
// holds it. NULL when the URL is not one or names no instance.
const uint8_t* request_of(const char* url) {
    const size_t prefix = std::strlen(QIV_LOAD_URL_PREFIX);
    if (std::strncmp(url, QIV_LOAD_URL_PREFIX, prefix) != 0) return nullptr;
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long handle = std::strtoul(url + prefix, &end, 10);
    // Refuses overflow, a missing number, 0 and whatever does not fit an int32_t, so the cast
    // below keeps the value. Parsing stops at the first non-digit: "7l/120/" after the prefix
    // gives handle 7.
    if (errno != 0 || end == url + prefix || handle == 0 || handle > 0x7fffffffUL) return nullptr;
    tagDecObj* obj = qiv_find_instance(static_cast<int32_t>(handle));
    return obj != nullptr ? obj->load_param : nullptr;
}

bool is_internal(const char* url) {
    return std::strncmp(url, QIV_LOAD_URL_PREFIX, std::strlen(QIV_LOAD_URL_PREFIX)) == 0;
}

// Measures by seeking to the end, then returns to the old position so that the next read is not
// moved. A failure gives 0.
int64_t local_size(FILE* f) {
    const off_t at = ftello(f);
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(f);
    fseeko(f, at, SEEK_SET);
    return size < 0 ? 0 : size;
}

}  // namespace

// ----------------------------------------------------------- media input --

qiv_stream* qiv_io_open(const char* url) {
    if (url == nullptr || url[0] == '\0') return nullptr;
    // Both records are allocated before any source is opened, so a shortage of memory never leaves
    // an open file or engine stream to undo.
    auto* stream = new (std::nothrow) qiv_stream;
    auto* node = new (std::nothrow) RegistryNode;
    if (stream == nullptr || node == nullptr) {
        delete stream;
        delete node;
        return nullptr;
    }
    if (std::strstr(url, "://") == nullptr) {
        stream->file = qiv_fopen(url, "rb");
        if (stream->file == nullptr) {
            delete stream;
            delete node;
            return nullptr;
        }
    } else {
        stream->network = 1;
        // The read loop hands this copy to the closing query; a local stream never waits and keeps
        // it empty.
        std::snprintf(stream->url, sizeof stream->url, "%s", url);
        if (is_internal(url)) {
            const uint8_t* request = request_of(url);
            // An internal URL whose instance is gone or holds no request leaves the engine null,
            // and the open fails below.
            stream->engine = request != nullptr ? qiv_engine_stream_open_request(url, request) : nullptr;
        } else {
            stream->engine = qiv_engine_stream_open(url);
        }
        if (stream->engine == nullptr) {
            delete stream;
            delete node;
            return nullptr;
        }
        qiv_engine_stream_set_owner(stream->engine, stream, on_engine_failure);
        // A close that began before this stream existed had nothing to stop, so it is asked about
        // here. The stream is still registered and returned, already stopped.
        if (url_closing(url)) qiv_engine_stream_stop(stream->engine);
    }
    node->stream = stream;
    std::snprintf(node->url, sizeof node->url, "%s", url);
    registry_add(node);
    return stream;
}

void qiv_io_close(qiv_stream* stream) {
    if (stream == nullptr) return;
    // Comes first so that qiv_io_find no longer hands the stream out while it is torn down. The
    // registry only lends pointers: a caller that found the stream earlier must have finished with
    // it.
    registry_remove(stream);
    if (stream->engine != nullptr) qiv_engine_stream_close(stream->engine);
    if (stream->file != nullptr) qiv_fclose(stream->file);
    delete stream;
}

int32_t qiv_io_read(uint8_t* buffer, int32_t size, qiv_stream* stream) {
    // Bad arguments answer 0, like the end of the data, and leave `last_result` as it was.
    if (stream == nullptr || buffer == nullptr || size <= 0) return 0;
    int32_t result;
    if (stream->engine == nullptr) {
        result = stream->file != nullptr ? static_cast<int32_t>(qiv_fread(buffer, 1, size, stream->file)) : -1;
    } else {
        qiv_engine_stream* es = stream->engine;
        int32_t count = 0;
        int32_t r = qiv_engine_stream_read(es, buffer, size, &count);
        // -3 means fewer bytes than asked with more to come. For 4096 bytes, a first read that
        // brings 1000 is followed by a request for 3096 at buffer + 1000.
        int32_t total = count;
        // A short read keeps what came and waits for the rest; the wait ends
        // with new data, a stop, a close of the instance or a seek's hold.
        while (r == -3) {
            qiv_io_enter_hook enter = stream->enter.load(std::memory_order_acquire);
            // Called on every turn of the loop, not just the first, so the hook must bear repeated
            // calls during one read; its wait_seconds argument is null here.
            if (enter != nullptr) enter(stream, nullptr, stream->enter_context.load(std::memory_order_acquire));
            stream->waiting.store(1, std::memory_order_release);
            if (url_closing(stream->url)) {
                // The stop does not leave the loop by itself: the read below does, once it answers
                // something other than -3.
                qiv_engine_stream_stop(es);
            } else {
                qiv_engine_stream_wait_data(es, kShortReadWaitUs);
            }
            r = qiv_engine_stream_read(es, buffer + total, size - total, &count);
            total += count;
        }
        // Bytes that arrived win over an error. If 1000 came and then -1, the result is 1000 and
        // qiv_io_in_error answers 0; the code is passed on only when nothing was read.
        result = r >= 0 || total > 0 ? total : r;
    }
    stream->last_result.store(result, std::memory_order_release);
    return result;
}

int64_t qiv_io_seek(uint32_t position_low, uint32_t position_high, qiv_stream* stream) {
    if (stream == nullptr) return 0;
    // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. High
    // 1 and low 0 give 4294967296.
    const int64_t position = static_cast<int64_t>((static_cast<uint64_t>(position_high) << 32) | position_low);
    if (stream->engine != nullptr) return qiv_engine_stream_seek(stream->engine, position);
    if (stream->file == nullptr || fseeko(stream->file, position, SEEK_SET) != 0) return -1;
    return ftello(stream->file);
}

int64_t qiv_io_size(qiv_stream* stream) {
    if (stream == nullptr) return 0;
    if (stream->engine != nullptr) return qiv_engine_stream_size(stream->engine);
    return stream->file != nullptr ? local_size(stream->file) : 0;
}

// ------------------------------------------------------------------ queries --

qiv_stream* qiv_io_find(const char* url) {
    if (url == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (RegistryNode* n = g_registry; n != nullptr; n = n->next) {
        // With the same URL open twice, the stream opened first is found, because nodes are
        // appended at the end.
        if (std::strncmp(n->url, url, QIV_URL_SIZE) == 0) return n->stream;
    }
    return nullptr;
}

int32_t qiv_io_in_error(qiv_stream* stream) {
    if (stream == nullptr) return 0;
    const int32_t r = stream->last_result.load(std::memory_order_acquire);
    return r == -1 || r == -2 ? 1 : 0;
}

int64_t qiv_io_get_data_end(qiv_stream* s) { return s && s->engine ? qiv_engine_stream_data_end(s->engine) : 0; }

int64_t qiv_io_get_read_pos(qiv_stream* s) {
    if (s == nullptr) return 0;
    if (s->engine != nullptr) return qiv_engine_stream_read_pos(s->engine);
    return s->file != nullptr ? ftello(s->file) : 0;
}

int32_t qiv_io_get_bit_rate(qiv_stream* s) { return s && s->engine ? qiv_engine_stream_bit_rate(s->engine) : 0; }

int32_t qiv_io_get_rate(qiv_stream* s) {
    if (s == nullptr) return 0;
    return s->engine != nullptr ? qiv_engine_stream_rate(s->engine) : kLocalRate;
}

int32_t qiv_io_get_buffer_percent(qiv_stream* s) {
    if (s == nullptr) return 0;
    // A local file is wholly present, so it answers 100 here and 1 in qiv_io_is_complete, with no
    // engine to ask.
    return s->engine != nullptr ? qiv_engine_stream_buffer_percent(s->engine) : 100;
}

int32_t qiv_io_is_complete(qiv_stream* s) {
    if (s == nullptr) return 0;
    return s->engine != nullptr ? qiv_engine_stream_is_complete(s->engine) : 1;
}

uint32_t qiv_io_get_task_id(qiv_stream* s) { return s && s->engine ? qiv_engine_stream_task_id(s->engine) : 0; }

void qiv_io_stop(qiv_stream* s) {
    if (s && s->engine) qiv_engine_stream_stop(s->engine);
}

void qiv_io_hold_reads(qiv_stream* s) {
    if (s && s->engine) qiv_engine_stream_hold_reads(s->engine);
}

void qiv_io_seek_done(qiv_stream* s) {
    if (s && s->engine) qiv_engine_stream_seek_done(s->engine);
}

void qiv_io_buffering_start(qiv_stream* s) {
    if (s && s->engine) qiv_engine_stream_buffering_start(s->engine);
}

void qiv_io_wait_seconds(qiv_stream* s, int32_t seconds) {
    if (s && s->engine) qiv_engine_stream_wait_seconds(s->engine, seconds);
}

void qiv_io_set_fetch_size(qiv_stream* s, int32_t bytes) {
    if (s && s->engine) qiv_engine_stream_set_fetch_size(s->engine, bytes);
}

void qiv_io_set_buffering_hooks(qiv_stream* s, qiv_io_enter_hook enter, void* context, qiv_io_leave_hook leave,
                                void* argument) {
    if (s == nullptr) return;
    // Each argument is stored before its hook. qiv_io_read loads the enter hook first and its
    // context second, so when it sees a new hook it also sees the context stored with it.
    s->enter_context.store(context, std::memory_order_release);
    s->enter.store(enter, std::memory_order_release);
    s->leave_argument.store(argument, std::memory_order_release);
    s->leave.store(leave, std::memory_order_release);
}

void qiv_io_set_report_info(qiv_stream* s, const void* block, int32_t length) {
    if (s && s->engine) qiv_engine_stream_set_report_info(s->engine, block, length);
}

void qiv_io_register_hooks(qiv_io_error_hook on_error, qiv_io_closing_query is_closing) {
    g_on_error.store(on_error, std::memory_order_release);
    g_is_closing.store(is_closing, std::memory_order_release);
}

// ------------------------------------------------------ engine play support --

namespace {

void on_task_change(uint32_t, const OZR_TASK_INFO*) {}

void on_network(uint32_t, int32_t result, uint32_t) {
    // Success only raises the flag; a failed result does not lower it, which is left to
    // qiv_engine_play_stop.
    if (result == 0) qiv_engine_set_network_ready(1);
}

bool make_folder(const std::string& path) {
    // Starts at 1 to pass over a leading slash and runs up to the size to include the last part:
    // "/a/b" makes "/a", then "/a/b". A folder that exists already is no failure.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (qiv_mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The library runs the engine itself: in the documents folder's
// "nimberaHD/ozr", downloading into "nimberaHD/DIviduvezi".
void start_own_engine() {
    const char* home = qiv_config_path();  // the documents folder + "/.config/"
    std::string documents(home);
    const size_t cut = documents.rfind("/.config/");
    // Cuts off the suffix that qiv_config_path added: "/data/.config/" becomes "/data".
    if (cut != std::string::npos) documents.resize(cut);
    const std::string data = documents + "/nimberaHD/ozr";
    const std::string downloads = documents + "/nimberaHD/DIviduvezi";
    if (!make_folder(data) || !make_folder(downloads)) {
        LOG_ERROR(kLog, "cannot make the engine's folders under %s", documents.c_str());
        return;
    }
    const int32_t rc = ozr_init(data.c_str(), static_cast<uint32_t>(data.size()));
    if (rc != 0) {
        LOG_ERROR(kLog, "the engine did not start: %d", rc);
        return;
    }
    // Set only after ozr_init succeeded, so that the early returns above leave nothing for
    // qiv_engine_play_stop to shut down.
    g_stop_engine.store(1);
    ozr_set_default_encoding_mode(2);
    ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size()));
    ozr_set_vod_buffer_size(kVodBufferKb);
    ozr_set_task_notify_callback(on_task_change);
    ozr_set_max_running_tasks(5);
    // Registered before the network is opened, so that the result of the opening finds the
    // callback in place.
    ozr_set_network_notify_callback(on_network);
    ozr_open_network(-1);
}

}  // namespace

int32_t qiv_engine_play_start(const char* work_path) {
    if (work_path == nullptr) {
        // A failed start is logged and still answers 1. Readiness comes later, through on_network.
        start_own_engine();
        return 1;
    }
    // The keep-engine value is a marker compared as an address and must never be read as text.
    g_stop_engine.store(work_path != QIV_WORK_PATH_KEEP_ENGINE ? 1 : 0);
    qiv_engine_set_network_ready(1);
    ozr_set_vod_buffer_size(kVodBufferKb);
    return 1;
}

void qiv_engine_play_stop() {
    // The exchange lets just one of several stop calls shut the engine down.
    if (g_stop_engine.exchange(0) != 0) ozr_uninit();
    qiv_engine_set_network_ready(0);
    qiv_io_register_hooks(nullptr, nullptr);
}
