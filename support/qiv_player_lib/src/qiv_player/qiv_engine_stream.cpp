// The engine stream: a play task of the download manager read ahead into a
// ring by a reader thread.
//
// Every wait here is a wait on the stream's condition with a time-out: the
// reader's pauses (20 ms, 6.5 ms while the size is unknown), the consumer's
// waits for the size, for data and for a seek to be taken. Each ends as soon
// as the stream stops or closes, or the library closing flag is set (a close
// of the instance), so that no read holds the player's main thread for ever.
#include "qiv_player/qiv_engine_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "ozr_api.h"
#include "platform/log.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_engine_stream_test_hooks.h"
#include "qiv_player/qiv_platform.h"

namespace {

constexpr const char* kLog = "qiv_io";

// Engine answers the stream layer acts on.
constexpr int32_t kEngineCacheFull = 3173;
constexpr int32_t kEngineNoDataYet = 18536;
constexpr int32_t kEngineAlreadyRuns = 102436;
constexpr int32_t kFetchFailed = 4;  // a read that failed again after the task was made anew

constexpr uint32_t kTaskStateFailed = 4;
constexpr int32_t kFetchBufferSize = 262144;
constexpr uint32_t kRingFillLimit = 2u << 20;  // the reader fetches while the ring holds less
constexpr int32_t kNoDiskFetch = 16384;
constexpr int32_t kMaxFetch = 131072;
constexpr int64_t kDefaultAhead = 327680;  // five seconds of data without a bit rate
constexpr uint32_t kReaderTimeoutMs = 500;
constexpr uint32_t kSeekTimeoutMs = 10;
constexpr int64_t kReaderPauseUs = 20000;
constexpr int64_t kSizePollUs = 6500;
constexpr int64_t kSeekLookUs = 20000;  // the seek handshake looks at the closing flags this often
constexpr uint32_t kMaxBitRate = 524288;
constexpr uint32_t kUserActionSource = 1;

std::atomic<int32_t> g_network_ready{0};

// The library's static ring area, taken by the first engine ring while no
// other has it.
uint8_t g_static_ring[QIV_ENGINE_RING_CAPACITY];
std::atomic<bool> g_static_ring_used{false};

}  // namespace

// ------------------------------------------------------- figures and names --

int32_t qiv_engine_share_file_number(const char* url, uint64_t* number) {
    if (std::strncmp(url, "http://ipadvizzel:", 18) != 0) return 0;
    *number = 0;
    const char* p = std::strstr(url, ":5162/");
    if (p == nullptr) return 1;
    for (p += 6; *p >= '0' && *p <= '9'; ++p) *number = *number * 10 + static_cast<uint64_t>(*p - '0');
    return 1;
}

int32_t qiv_engine_fill_percent(uint64_t bytes, uint32_t bit_rate, int32_t wait_seconds) {
    int64_t fill;
    if (bit_rate != 0 && bit_rate < kMaxBitRate) {
        fill = std::min<int64_t>(100, static_cast<int64_t>(bytes * 800 / bit_rate / 5));
    } else {
        fill = static_cast<int64_t>(bytes * 800 / 2621440);
    }
    if (wait_seconds >= 1) fill = fill * 5 / wait_seconds;
    return static_cast<int32_t>(std::min<int64_t>(fill, 100));
}

// -------------------------------------------------------------------- ring --

int32_t qiv_ring_create(qiv_ring* ring, uint32_t capacity) {
    ring->write = ring->read = 0;
    ring->capacity = capacity;
    ring->data = nullptr;
    if (capacity < 2) return -1;
    bool expected = false;
    if (capacity == QIV_ENGINE_RING_CAPACITY && g_static_ring_used.compare_exchange_strong(expected, true)) {
        ring->data = g_static_ring;
        return 0;
    }
    ring->data = static_cast<uint8_t*>(qiv_malloc(capacity));
    return ring->data != nullptr ? 0 : -1;
}

void qiv_ring_destroy(qiv_ring* ring) {
    if (ring->data == g_static_ring) {
        g_static_ring_used.store(false);
    } else {
        qiv_free(ring->data);
    }
    ring->data = nullptr;
    ring->write = ring->read = ring->capacity = 0;
}

uint32_t qiv_ring_count(const qiv_ring* ring) {
    if (ring->capacity == 0) return 0;
    return (ring->write + ring->capacity - ring->read) % ring->capacity;
}

uint32_t qiv_ring_room(const qiv_ring* ring) {
    return ring->capacity == 0 ? 0 : ring->capacity - 1 - qiv_ring_count(ring);
}

uint32_t qiv_ring_write(qiv_ring* ring, const uint8_t* data, uint32_t length) {
    const uint32_t n = std::min(length, qiv_ring_room(ring));
    const uint32_t first = std::min(n, ring->capacity - ring->write);
    std::memcpy(ring->data + ring->write, data, first);
    std::memcpy(ring->data, data + first, n - first);
    ring->write = (ring->write + n) % ring->capacity;
    return n;
}

uint32_t qiv_ring_read(qiv_ring* ring, uint8_t* out, uint32_t length) {
    const uint32_t n = std::min(length, qiv_ring_count(ring));
    const uint32_t first = std::min(n, ring->capacity - ring->read);
    std::memcpy(out, ring->data + ring->read, first);
    std::memcpy(out + first, ring->data, n - first);
    ring->read = (ring->read + n) % ring->capacity;
    return n;
}

void qiv_ring_clear(qiv_ring* ring) { ring->read = ring->write; }

// ----------------------------------------------------------- engine stream --

struct qiv_engine_stream {
    std::atomic<uint32_t> task_id{0};
    qiv_thread* reader = nullptr;
    std::atomic<int64_t> fetch_pos{0};
    std::atomic<int64_t> file_size{0};
    OZR_TASK_INFO info{};  // the reader's and the queries' copy, under `mu`
    char url[QIV_URL_SIZE] = {};
    std::atomic<int32_t> engine_percent{0};
    qiv_ring ring{};               // under `mu`
    uint64_t ring_total = 0;       // bytes ever put into the ring, under `mu`
    uint64_t buffering_mark = 0;   // ring_total when the last buffering started, under `mu`
    OZR_RUNNING_TASK_INFO run{};   // under `mu`
    std::atomic<int32_t> rate{0};  // download speed / 128
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> seek_pending{0};
    std::atomic<int64_t> seek_target{0};
    std::atomic<int64_t> data_end{0};
    std::atomic<uint8_t> wait_in_force{0};
    std::atomic<uint8_t> hold{0};
    std::atomic<uint32_t> bit_rate{0};
    std::atomic<int32_t> wait_seconds{0};
    int32_t longest_ask = 0;  // consumer only
    int64_t short_given = 0;  // consumer only
    bool has_request = false;
    uint8_t request[QIV_REQ_SIZE] = {};
    std::atomic<uint8_t> closing{0};
    std::atomic<uint8_t> creating{0};
    std::atomic<uint8_t> complete{0};
    std::atomic<uint8_t> no_disk{0};
    std::atomic<int32_t> fetch_size{QIV_FETCH_DEFAULT};
    std::atomic<uint8_t> pause_request{0};
    std::atomic<uint8_t> pause_ack{0};
    std::atomic<uint8_t> failure_told{0};
    std::atomic<uint8_t> reader_done{0};
    // Set by the stream layer right after the open, read by the reader thread.
    std::atomic<void*> owner{nullptr};
    std::atomic<qiv_engine_failure_fn> on_failure{nullptr};
    std::mutex mu;
    std::condition_variable cv;
};

namespace {

void wake(qiv_engine_stream* es) {
    std::lock_guard<std::mutex> g(es->mu);
    es->cv.notify_all();
}

bool library_closing() { return qiv_library_closing.load(std::memory_order_acquire) != 0; }

// Waits on the stream's condition until `done` holds or the time-out passed.
template <typename Done>
void wait_on(qiv_engine_stream* es, int64_t timeout_us, Done done) {
    std::unique_lock<std::mutex> g(es->mu);
    es->cv.wait_for(g, std::chrono::microseconds(timeout_us), done);
}

bool ended(const qiv_engine_stream* es) { return es->closing.load() != 0 || es->stop.load() != 0; }

// ---- finding or making the engine's task ----

bool share_file_number(const char* url, uint64_t* number) { return qiv_engine_share_file_number(url, number) != 0; }

// A share file is keyed in the engine by 40 hexadecimal digits: the SHA-1 of
// its whole URL. The number after ":5162/" is the file's size, which two
// files of a host may share, so it cannot tell them apart.
void share_key(const char* url, char out[41]) {
    uint8_t digest[20] = {};
    if (AVSHA* sha = av_sha_alloc()) {
        av_sha_init(sha, 160);
        av_sha_update(sha, reinterpret_cast<const uint8_t*>(url), static_cast<unsigned int>(std::strlen(url)));
        av_sha_final(sha, digest);
        av_free(sha);
    }
    for (int i = 0; i < 20; ++i) std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

// The task the URL already has: started at once (once more after clearing
// the play cache when the disk is full). False when there is none.
bool find_and_start(qiv_engine_stream* es, bool share, const char* hex) {
    uint32_t id = es->task_id.load();
    if (id == 0) {
        OZR_TASK_KEY key{};
        if (share) {
            key.kind = OZR_TASK_CREATE_BY_LAN_URL;
            std::memcpy(key.hex, hex, 40);
        } else {
            key.kind = OZR_TASK_CREATE_BY_URL;
            key.url = es->url;
            key.url_length = static_cast<uint32_t>(std::strlen(es->url));
        }
        if (ozr_get_task_id_by_url(&key, &id) != 0) id = 0;
    }
    if (id == 0) return false;
    int32_t rc = ozr_start_task_now(id);
    if (rc == kEngineCacheFull) {
        ozr_clear_vod_cache();
        rc = ozr_start_task_now(id);
    }
    if (rc == 0 || rc == kEngineAlreadyRuns) {
        es->task_id.store(id);
        return true;
    }
    es->task_id.store(0);
    return false;
}

// The play request of the URL (and of the open request, when there is one).
// `hex` and `cid` are the caller's buffers that the record points into.
void build_request(qiv_engine_stream* es, bool share, const char* hex, char cid[41], OZR_VOD_TASK_PARAM* p) {
    std::memset(p, 0, sizeof *p);
    const char* url = es->url;
    const uint32_t url_len = static_cast<uint32_t>(std::strlen(url));
    if (share) {
        p->kind = OZR_TASK_CREATE_BY_LAN_URL;
        p->url = url;
        p->url_length = url_len;
        p->cid = hex;
    } else if (std::strstr(url, "http") != nullptr || std::strstr(url, "ftp") != nullptr) {
        if (std::strstr(url, "http://cid=") != nullptr) {
            p->kind = OZR_TASK_CREATE_BY_CID;
            std::snprintf(cid, 41, "%.40s", url_len > 11 ? url + 11 : "");
            p->cid = cid;
        } else {
            p->kind = OZR_TASK_CREATE_BY_URL;
            p->url = url;
            p->url_length = url_len;
        }
    } else {
        p->kind = OZR_TASK_CREATE_BY_CID;
        std::snprintf(cid, 41, "%.40s", url);
        p->cid = cid;
    }
    if (es->has_request) {
        // The request's cookie goes along when it is a cookie header and the
        // request asks for it.
        const char* cookie = reinterpret_cast<const char*>(es->request + QIV_REQ_COOKIE);
        const size_t cookie_len = strnlen(cookie, 1024);
        int32_t use_cookie = 0;
        std::memcpy(&use_cookie, es->request + QIV_REQ_USE_COOKIE, sizeof use_cookie);
        if (use_cookie == 1 && cookie_len < 1024 && std::strstr(cookie, "Cookie:") != nullptr) {
            p->cookie = cookie;
            p->cookie_length = static_cast<uint32_t>(cookie_len);
        }
    }
    p->no_disk = es->no_disk.load();
}

// Creates the play task: again after clearing the play cache when the disk
// is full, and a third time without disk.
bool create_task(qiv_engine_stream* es, bool share, const char* hex) {
    int32_t no_disk = 0;
    ozr_get_config_bool("ui.is_vod_nodisk", &no_disk);
    es->no_disk.store(no_disk == 1 ? 1 : 0);
    char cid[41] = {};
    OZR_VOD_TASK_PARAM p;
    build_request(es, share, hex, cid, &p);
    uint32_t id = 0;
    int32_t rc = ozr_create_vod_task(&p, &id);
    if (rc == kEngineCacheFull) {
        ozr_clear_vod_cache();
        rc = ozr_create_vod_task(&p, &id);
        if (rc == kEngineCacheFull) {
            p.no_disk = 1;
            es->no_disk.store(1);
            rc = ozr_create_vod_task(&p, &id);
        }
    }
    if (rc != 0 || id == 0) {
        LOG_WARN(kLog, "no play task for the stream: %d", rc);
        return false;
    }
    es->task_id.store(id);
    ozr_set_vod_buffer_time(5);
    return true;
}

bool prepare_task(qiv_engine_stream* es) {
    ozr_report_user_action(kUserActionSource, 1, nullptr, 0);
    es->creating.store(1);
    uint64_t number = 0;
    const bool share = share_file_number(es->url, &number);
    char hex[41] = {};
    if (share) share_key(es->url, hex);
    const bool ok = find_and_start(es, share, hex) || create_task(es, share, hex);
    es->creating.store(0);
    return ok;
}

// ---- the reader thread ----

void refresh_task_info(qiv_engine_stream* es) {
    OZR_TASK_INFO info{};
    if (ozr_get_task_info(es->task_id.load(), &info) != 0) return;
    std::lock_guard<std::mutex> g(es->mu);
    es->info = info;
}

void learn_bit_rate(qiv_engine_stream* es) {
    if (es->bit_rate.load() != 0) return;
    uint32_t rate = 0;
    if (ozr_get_vod_bit_rate(es->task_id.load(), 0, &rate) == 0) es->bit_rate.store(rate);
}

// The engine's buffer percentage and the end of its data ahead of the play point.
void query_engine(qiv_engine_stream* es) {
    const uint32_t task = es->task_id.load();
    int32_t percent = 0;
    if (ozr_get_vod_buffer_percent(task, &percent) == 0) es->engine_percent.store(percent);
    uint64_t end = 0;
    if (ozr_get_vod_download_position(task, &end) == 0) es->data_end.store(static_cast<int64_t>(end));
}

void end_wait(qiv_engine_stream* es) {
    es->wait_in_force.store(0);
    LOG_DEBUG(kLog, "the stream's wait ends");
}

// One engine read at the fetch position: the bytes read, 0 for none.
int32_t fetch(qiv_engine_stream* es, uint8_t* buffer, int64_t length, uint32_t timeout_ms) {
    if (ended(es) || length <= 0) return 0;
    if (es->pause_request.load()) {
        es->pause_ack.store(1);
        wait_on(es, kSizePollUs, [es] { return ended(es) || es->pause_request.load() == 0; });
        return 0;
    }
    const int64_t pos = es->fetch_pos.load();
    char* out = reinterpret_cast<char*>(buffer);
    int32_t rc = ozr_read_vod_file(es->task_id.load(), static_cast<uint64_t>(pos), static_cast<uint64_t>(length), out,
                                   timeout_ms);
    if (rc == kEngineCacheFull) {
        ozr_clear_vod_cache();
        es->task_id.store(0);
        rc = prepare_task(es) ? ozr_read_vod_file(es->task_id.load(), static_cast<uint64_t>(pos),
                                                  static_cast<uint64_t>(length), out, timeout_ms)
                              : kFetchFailed;
        if (rc == kEngineCacheFull) rc = kFetchFailed;
    }
    if (rc == 0) {
        learn_bit_rate(es);
        if (!es->wait_in_force.load()) query_engine(es);
        return static_cast<int32_t>(length);
    }
    if (rc == kEngineNoDataYet) return 0;
    if (rc != kFetchFailed) refresh_task_info(es);
    bool failed;
    {
        std::lock_guard<std::mutex> g(es->mu);
        failed = es->info.state == kTaskStateFailed;
    }
    // The application hears of the failed task once.
    const qiv_engine_failure_fn hook = es->on_failure.load();
    if (failed && hook != nullptr && es->failure_told.exchange(1) == 0) hook(es->owner.load());
    return 0;
}

// Puts fetched bytes into the ring and moves the fetch position on.
void put(qiv_engine_stream* es, const uint8_t* data, int32_t n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> g(es->mu);
    const uint32_t taken = qiv_ring_write(&es->ring, data, static_cast<uint32_t>(n));
    es->ring_total += taken;
    es->fetch_pos.fetch_add(taken);
    es->cv.notify_all();
}

uint32_t ring_count(qiv_engine_stream* es) {
    std::lock_guard<std::mutex> g(es->mu);
    return qiv_ring_count(&es->ring);
}

// Waits for the file size, which the task's information gives once the
// engine knows it.
void reader_wait_size(qiv_engine_stream* es) {
    while (es->file_size.load() == 0 && !ended(es)) {
        if (library_closing()) {
            qiv_library_closing.store(0, std::memory_order_release);
            qiv_engine_stream_stop(es);
            break;
        }
        refresh_task_info(es);
        int64_t size;
        {
            std::lock_guard<std::mutex> g(es->mu);
            size = static_cast<int64_t>(es->info.file_size);
        }
        if (size > 0) {
            es->file_size.store(size);
            wake(es);
            break;
        }
        wait_on(es, kSizePollUs, [es] { return ended(es); });
    }
}

int32_t current_fetch_size(qiv_engine_stream* es) {
    const int32_t f = es->fetch_size.load();
    return f < 1 ? QIV_FETCH_DEFAULT : std::min(f, kFetchBufferSize);
}

// A seek request: the ring starts again at the target with one quick block,
// and a second one when the engine holds enough ahead.
void reader_seek(qiv_engine_stream* es, uint8_t* buffer) {
    {
        std::lock_guard<std::mutex> g(es->mu);
        es->fetch_pos.store(es->seek_target.load());
        qiv_ring_clear(&es->ring);
    }
    es->engine_percent.store(0);
    const int64_t size = es->file_size.load();
    int64_t len = std::min<int64_t>(current_fetch_size(es), size - es->fetch_pos.load());
    put(es, buffer, fetch(es, buffer, len, kSeekTimeoutMs));
    query_engine(es);
    const uint32_t rate = es->bit_rate.load();
    const int64_t ahead = rate != 0 ? static_cast<int64_t>(rate) / 8 * 5 : kDefaultAhead;
    if (es->engine_percent.load() > 99 || es->data_end.load() > es->fetch_pos.load() + ahead) {
        len = current_fetch_size(es);
        if (es->no_disk.load()) len = std::clamp<int64_t>(len / kNoDiskFetch * kNoDiskFetch, kNoDiskFetch, kMaxFetch);
        len = std::min<int64_t>(len, size - es->fetch_pos.load());
        put(es, buffer, fetch(es, buffer, len, kReaderTimeoutMs));
    }
    std::lock_guard<std::mutex> g(es->mu);
    es->seek_pending.store(0);
    es->cv.notify_all();
}

// The periodic look at the engine while the reader has nothing to fetch.
void reader_pause(qiv_engine_stream* es) {
    wait_on(es, kReaderPauseUs, [es] {
        return es->closing.load() != 0 || es->seek_pending.load() != 0 ||
               (es->stop.load() == 0 && qiv_ring_count(&es->ring) < kRingFillLimit &&
                es->fetch_pos.load() < es->file_size.load());
    });
    query_engine(es);
    learn_bit_rate(es);
}

void reader_fill(qiv_engine_stream* es, uint8_t* buffer) {
    const int64_t size = es->file_size.load();
    if (ring_count(es) < kRingFillLimit && !es->stop.load()) {
        const int64_t want = es->no_disk.load() ? kNoDiskFetch : current_fetch_size(es);
        const int64_t len = std::min<int64_t>(want, size - es->fetch_pos.load());
        const int64_t started = qiv_time_us();
        const int32_t n = fetch(es, buffer, len, kReaderTimeoutMs);
        put(es, buffer, n);
        if (es->wait_in_force.load()) {
            query_engine(es);
            const int32_t secs = es->wait_seconds.load();
            const int32_t need = secs < 1 ? 100 : secs * 100 / 5;
            if (es->engine_percent.load() >= need) end_wait(es);
        }
        // An engine that answers at once without data is asked again after
        // the reader's pause, not in a busy loop.
        if (n == 0 && qiv_time_us() - started < kReaderPauseUs) {
            wait_on(es, kReaderPauseUs, [es] { return es->closing.load() != 0 || es->seek_pending.load() != 0; });
        }
        return;
    }
    if (es->wait_in_force.load() && es->engine_percent.load() > 99) end_wait(es);
    reader_pause(es);
}

void* reader_thread(void* arg) {
    auto* es = static_cast<qiv_engine_stream*>(arg);
    auto* buffer = static_cast<uint8_t*>(qiv_malloc(kFetchBufferSize));
    if (buffer != nullptr) {
        ozr_read_vod_file(es->task_id.load(), 0, 16, reinterpret_cast<char*>(buffer), 1);
        reader_wait_size(es);
        while (es->closing.load() == 0) {
            if (es->pause_request.load()) es->pause_ack.store(1);
            if (es->seek_pending.load()) {
                reader_seek(es, buffer);
            } else if (es->fetch_pos.load() < es->file_size.load()) {
                reader_fill(es, buffer);
            } else {
                if (es->stop.load()) break;
                reader_pause(es);
            }
        }
    }
    qiv_free(buffer);
    es->creating.store(0);
    std::lock_guard<std::mutex> g(es->mu);
    es->reader_done.store(1);
    es->cv.notify_all();
    return nullptr;
}

void free_stream(qiv_engine_stream* es) {
    if (es->ring.data != nullptr) qiv_ring_destroy(&es->ring);
    delete es;
}

qiv_engine_stream* open_stream(const char* url, const uint8_t* request) {
    if (url == nullptr) return nullptr;
    auto* es = new (std::nothrow) qiv_engine_stream;
    if (es == nullptr) return nullptr;
    std::snprintf(es->url, sizeof es->url, "%s", url);
    if (request != nullptr) {
        es->has_request = true;
        std::memcpy(es->request, request, QIV_REQ_SIZE);
        uint32_t task = 0;
        std::memcpy(&task, request + QIV_REQ_TASK_ID, sizeof task);
        if (task != 0) es->task_id.store(task);
        // The request's URL names the task when it has no id, and the task to
        // make should the id be stale.
        if (task == 0 || request[QIV_REQ_URL] != 0) {
            char* u = es->url;
            std::memcpy(u, request + QIV_REQ_URL, QIV_URL_SIZE);
            u[QIV_URL_SIZE - 1] = '\0';
        }
    }
    if (!g_network_ready.load() || !prepare_task(es) || qiv_ring_create(&es->ring, QIV_ENGINE_RING_CAPACITY) != 0) {
        free_stream(es);
        return nullptr;
    }
    es->reader = qiv_thread_start(reader_thread, es);
    if (es->reader == nullptr) {
        ozr_stop_vod_task(es->task_id.load());
        free_stream(es);
        return nullptr;
    }
    return es;
}

}  // namespace

// ------------------------------------------------------------------ entries --

qiv_engine_stream* qiv_engine_stream_open(const char* url) { return open_stream(url, nullptr); }

qiv_engine_stream* qiv_engine_stream_open_request(const char* url, const uint8_t* request) {
    return request != nullptr ? open_stream(url, request) : nullptr;
}

void qiv_engine_stream_close(qiv_engine_stream* es) {
    if (es == nullptr) return;
    {
        std::lock_guard<std::mutex> g(es->mu);
        es->closing.store(1);
        es->cv.notify_all();
    }
    // The reader ends within one engine read (500 ms at most).
    qiv_thread_join(es->reader, nullptr);
    ozr_stop_vod_task(es->task_id.load());
    ozr_report_user_action(kUserActionSource, 2, nullptr, 0);
    free_stream(es);
}

void qiv_engine_stream_set_owner(qiv_engine_stream* es, void* owner, qiv_engine_failure_fn on_failure) {
    es->owner.store(owner);
    es->on_failure.store(on_failure);
}

int32_t qiv_engine_stream_read(qiv_engine_stream* es, uint8_t* buffer, int32_t size, int32_t* count) {
    *count = 0;
    if (size <= 0 || buffer == nullptr || !g_network_ready.load()) return 0;
    if (es->stop.load()) return -1;
    while (es->file_size.load() == 0) {
        if (library_closing() || ended(es)) return 0;
        wait_on(es, kSizePollUs, [es] { return ended(es) || es->file_size.load() != 0; });
    }
    if (es->hold.load()) return -2;
    uint32_t n;
    {
        std::lock_guard<std::mutex> g(es->mu);
        n = qiv_ring_read(&es->ring, buffer, static_cast<uint32_t>(size));
        es->cv.notify_all();  // room for the reader
    }
    *count = static_cast<int32_t>(n);
    if (static_cast<int32_t>(n) < size && es->fetch_pos.load() < es->file_size.load()) {
        es->short_given += n;
        es->longest_ask = std::max(es->longest_ask, size);
        return -3;
    }
    es->short_given = 0;
    es->longest_ask = 0;
    return static_cast<int32_t>(n);
}

void qiv_engine_stream_wait_data(qiv_engine_stream* es, int64_t timeout_us) {
    wait_on(es, timeout_us, [es] {
        return ended(es) || es->hold.load() != 0 || library_closing() || qiv_ring_count(&es->ring) > 0 ||
               es->fetch_pos.load() >= es->file_size.load();
    });
}

int64_t qiv_engine_stream_seek(qiv_engine_stream* es, int64_t position) {
    if (!g_network_ready.load()) return 0;
    const int64_t size = es->file_size.load();
    if (position < 0) position = 0;
    if (size > 0 && position > size) position = size;
    {
        std::lock_guard<std::mutex> g(es->mu);
        es->seek_target.store(position);
        es->engine_percent.store(0);
        es->seek_pending.store(1);
        es->hold.store(0);
        es->cv.notify_all();
    }
    LOG_DEBUG(kLog, "seek to %lld", static_cast<long long>(position));
    // The reader takes the request within one engine read; a stop, a close or
    // the end of the reader ends the wait too.
    std::unique_lock<std::mutex> g(es->mu);
    while (es->seek_pending.load() && !ended(es) && !es->reader_done.load() && !library_closing()) {
        es->cv.wait_for(g, std::chrono::microseconds(kSeekLookUs));
    }
    return position;
}

int64_t qiv_engine_stream_size(qiv_engine_stream* es) {
    const int64_t size = es->file_size.load();
    return size > 0 ? size : 1;
}

int64_t qiv_engine_stream_data_end(qiv_engine_stream* es) { return es->data_end.load(); }

int64_t qiv_engine_stream_read_pos(qiv_engine_stream* es) {
    std::lock_guard<std::mutex> g(es->mu);
    return es->fetch_pos.load() - qiv_ring_count(&es->ring);
}

int32_t qiv_engine_stream_bit_rate(qiv_engine_stream* es) { return static_cast<int32_t>(es->bit_rate.load()); }

namespace {

// The running-task figures, refreshed at every query; false when the engine
// has none (the task does not run).
bool refresh_running(qiv_engine_stream* es, OZR_RUNNING_TASK_INFO* out) {
    OZR_RUNNING_TASK_INFO run{};
    const bool ok = ozr_get_running_task_info(es->task_id.load(), &run) == 0;
    std::lock_guard<std::mutex> g(es->mu);
    if (ok) {
        es->run = run;
        es->rate.store(static_cast<int32_t>(run.speed / 128));
    }
    *out = es->run;
    return ok;
}

}  // namespace

int32_t qiv_engine_stream_rate(qiv_engine_stream* es) {
    OZR_RUNNING_TASK_INFO run;
    refresh_running(es, &run);
    return es->rate.load();
}

int32_t qiv_engine_stream_buffer_percent(qiv_engine_stream* es) {
    const int64_t size = es->file_size.load();
    if (size > 0 && es->fetch_pos.load() >= size) return 100;
    uint64_t x;
    {
        std::lock_guard<std::mutex> g(es->mu);
        x = std::max<uint64_t>(es->ring_total - es->buffering_mark, qiv_ring_count(&es->ring));
    }
    return qiv_engine_fill_percent(x, es->bit_rate.load(), es->wait_in_force.load() ? es->wait_seconds.load() : 0);
}

int32_t qiv_engine_stream_is_complete(qiv_engine_stream* es) {
    OZR_RUNNING_TASK_INFO run;
    const bool running = refresh_running(es, &run);
    uint32_t memory_only;
    uint32_t state;
    uint32_t ring;
    {
        std::lock_guard<std::mutex> g(es->mu);
        memory_only = es->info.is_memory_only;
        state = es->info.state;
        ring = qiv_ring_count(&es->ring);
    }
    bool complete;
    if (!running) {
        // A task that no longer runs is complete once it succeeded.
        complete = state == OZR_TASK_STATE_SUCCESS;
    } else if (memory_only == 0) {
        complete = run.file_size != 0 && run.downloaded_size >= run.file_size;
    } else {
        complete = run.file_size != 0 && es->fetch_pos.load() >= es->file_size.load() + static_cast<int64_t>(ring);
    }
    es->complete.store(complete ? 1 : 0);
    return complete ? 1 : 0;
}

uint32_t qiv_engine_stream_task_id(qiv_engine_stream* es) { return es->task_id.load(); }
int32_t qiv_engine_stream_no_disk(qiv_engine_stream* es) { return es->no_disk.load(); }
int32_t qiv_engine_stream_stopped(qiv_engine_stream* es) { return es->stop.load(); }

void qiv_engine_stream_stop(qiv_engine_stream* es) {
    std::lock_guard<std::mutex> g(es->mu);
    es->stop.store(1);
    es->cv.notify_all();
}

void qiv_engine_stream_hold_reads(qiv_engine_stream* es) {
    if (es->task_id.load() == 0) return;
    std::lock_guard<std::mutex> g(es->mu);
    es->hold.store(1);
    es->cv.notify_all();
}

void qiv_engine_stream_seek_done(qiv_engine_stream* es) {
    es->hold.store(0);
    es->wait_in_force.store(0);
}

void qiv_engine_stream_buffering_start(qiv_engine_stream* es) {
    std::lock_guard<std::mutex> g(es->mu);
    es->buffering_mark = es->ring_total;
}

void qiv_engine_stream_wait_seconds(qiv_engine_stream* es, int32_t seconds) {
    if (es->wait_in_force.load()) return;
    LOG_DEBUG(kLog, "the stream waits for %d s of data", seconds);
    es->wait_seconds.store(seconds);
    es->wait_in_force.store(1);
}

void qiv_engine_stream_set_fetch_size(qiv_engine_stream* es, int32_t bytes) { es->fetch_size.store(bytes); }

void qiv_engine_stream_set_report_info(qiv_engine_stream* es, const void* block, int32_t length) {
    if (block == nullptr || length < 72) return;
    uint32_t words[18];
    std::memcpy(words, block, sizeof words);
    ozr_set_vod_report_info(es->task_id.load(), words);
}

void qiv_engine_set_network_ready(int32_t ready) { g_network_ready.store(ready != 0 ? 1 : 0); }
int32_t qiv_engine_network_ready() { return g_network_ready.load(); }
