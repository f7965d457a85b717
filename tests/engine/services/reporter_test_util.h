// Helpers of the reporter tests: fake hub servers on 127.0.0.1 that capture
// what the reporter sends and answer as a script says, an independent
// reading of the envelopes (OpenSSL's AES and MD5, zlib's inflate), replies
// made the same way, a reader of command fields, and an engine with the
// reporter running.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/local_info.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket_test_util.h"
#include "engine/services/reporter.h"
#include "engine/services/reporter_test_hooks.h"
#include "engine/services/reporter_user_action.h"

namespace reptest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// ---- independent codecs ----

inline Bytes md5_of(const uint8_t* data, size_t n) {
    Bytes out(16);
    unsigned int len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// AES-128-ECB with PKCS#7 padding, as OpenSSL does it.
inline bool aes_ecb(bool encrypt, const Bytes& key, const uint8_t* in, size_t n, Bytes* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out->assign(n + 32, 0);
    int a = 0;
    int b = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &a, in, static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(ctx, out->data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out->resize(ok ? static_cast<size_t>(a + b) : 0);
    return ok;
}

inline bool gunzip(const uint8_t* data, size_t n, Bytes* out) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(n);
    out->clear();
    uint8_t chunk[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END && zs.avail_in == 0;
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline void put32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
inline void put64(Bytes* b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A hub command enciphered the hub servers' way: AES-128-ECB over the part
// after offset 12, keyed with MD5 of the first 8 bytes, PKCS#7 padded, the
// length at offset 8 rewritten.
inline Bytes hub_encipher(const Bytes& plain) {
    const Bytes key = md5_of(plain.data(), 8);
    Bytes enc;
    aes_ecb(true, key, plain.data() + 12, plain.size() - 12, &enc);
    Bytes out(plain.begin(), plain.begin() + 12);
    out[8] = out[9] = out[10] = out[11] = 0;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(enc.size() >> (8 * i));
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

// The plain command of an enciphered one (offset 8 holding the plain length
// after offset 12); false when it does not decipher.
inline bool hub_decipher(const Bytes& body, Bytes* plain) {
    if (body.size() < 28) return false;
    const Bytes key = md5_of(body.data(), 8);
    Bytes dec;
    if (!aes_ecb(false, key, body.data() + 12, body.size() - 12, &dec)) return false;
    plain->assign(body.begin(), body.begin() + 12);
    for (int i = 0; i < 4; ++i) (*plain)[8 + i] = static_cast<uint8_t>(dec.size() >> (8 * i));
    plain->insert(plain->end(), dec.begin(), dec.end());
    return true;
}

// ---- captured requests ----

struct Request {
    int connection = 0;  // 1, 2, ... in the order the server accepted them
    std::string head;
    Bytes body;
    std::chrono::steady_clock::time_point at;
};

// The embedded-report envelope of a request, its payload inflated.
struct Envelope {
    uint32_t magic = 0;
    uint32_t sequence = 0;
    uint32_t length = 0;
    uint32_t count = 0;
    uint32_t compressed = 0;
    Bytes raw;      // the bytes from offset 20 as sent
    Bytes payload;  // inflated when compressed
};

inline bool open_envelope(const Bytes& body, Envelope* e) {
    if (body.size() < 20) return false;
    e->magic = le32(&body[0]);
    e->sequence = le32(&body[4]);
    e->length = le32(&body[8]);
    e->count = le32(&body[12]);
    e->compressed = le32(&body[16]);
    e->raw.assign(body.begin() + 20, body.end());
    if (e->compressed == 0) {
        e->payload = e->raw;
        return true;
    }
    return gunzip(e->raw.data(), e->raw.size(), &e->payload);
}

// ---- replies ----

inline std::string http_reply(const Bytes& body, const std::string& status = "HTTP/1.1 200 OK") {
    std::string s = status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    s.append(body.begin(), body.end());
    return s;
}

// A hub reply: {54, sequence, length, 0, u16 0, u16 code} and the fields.
inline std::string hub_reply(uint32_t sequence, uint16_t code, const Bytes& fields) {
    Bytes plain;
    put32(&plain, 54);
    put32(&plain, sequence);
    put32(&plain, static_cast<uint32_t>(8 + fields.size()));
    put32(&plain, 0);
    put16(&plain, 0);
    put16(&plain, code);
    plain.insert(plain.end(), fields.begin(), fields.end());
    return http_reply(hub_encipher(plain));
}

// The fields of an accepted hub reply: four u32, two u16, one u8.
inline Bytes hub_fields() {
    Bytes f;
    for (int i = 0; i < 4; ++i) put32(&f, 0);
    put16(&f, 0);
    put16(&f, 0);
    f.push_back(0);
    return f;
}

// An embedded-report reply: {1000, sequence, length, code} and the fields.
inline std::string emb_reply(uint32_t sequence, uint32_t code, const std::vector<uint32_t>& fields) {
    Bytes body;
    put32(&body, 1000);
    put32(&body, sequence);
    put32(&body, static_cast<uint32_t>(4 + 4 * fields.size()));
    put32(&body, code);
    for (uint32_t v : fields) put32(&body, v);
    return http_reply(body);
}

// ---- fake hub ----

// What the fake does with one request.
struct Answer {
    std::vector<std::string> segments;  // sent in order, a short pause between them
    bool close = false;                 // close the connection after sending
    bool stall = false;                 // say nothing and keep the connection open
};

class FakeHub {
  public:
    using Responder = std::function<Answer(const Request&, size_t index)>;

    explicit FakeHub(Responder responder = nullptr) : responder_(std::move(responder)) {
        listener_ = socktest::listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHub() { stop(); }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    void stop() {
        if (stop_.exchange(true)) return;
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }
    void set_responder(Responder r) {
        std::lock_guard<std::mutex> lock(mutex_);
        responder_ = std::move(r);
    }
    uint16_t port() const { return port_; }

    bool wait_requests(size_t n, std::chrono::milliseconds timeout = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t request_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    int connections() const { return connections_.load(); }

  private:
    void run() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int id = ++connections_;
            workers_.emplace_back([this, fd, id] {
                serve(fd, id);
                ::close(fd);
            });
        }
    }

    // Reads one request (head and Content-Length body); false at the end.
    bool read_request(int fd, std::string* pending, Request* r) {
        for (;;) {
            const size_t end = pending->find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = pending->substr(0, end + 4);
                size_t length = 0;
                const size_t at = head.find("Content-Length: ");
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
                if (pending->size() >= head.size() + length) {
                    r->head = head;
                    r->body.assign(pending->begin() + static_cast<long>(head.size()),
                                   pending->begin() + static_cast<long>(head.size() + length));
                    pending->erase(0, head.size() + length);
                    return true;
                }
            }
            if (pending->size() > (1u << 20)) return false;
            if (!wait_readable(fd)) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending->append(buf, static_cast<size_t>(n));
        }
    }

    bool wait_readable(int fd) {
        while (!stop_.load()) {
            if (socktest::readable(fd, 20)) return true;
        }
        return false;
    }

    void serve(int fd, int id) {
        std::string pending;
        for (;;) {
            Request r;
            r.connection = id;
            if (!read_request(fd, &pending, &r)) return;
            r.at = std::chrono::steady_clock::now();
            Responder responder;
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = requests_.size();
                requests_.push_back(r);
                responder = responder_;
            }
            cv_.notify_all();
            const Answer a = responder ? responder(r, index) : Answer{};
            if (a.stall) {
                while (!stop_.load()) {
                    if (socktest::readable(fd, 20)) {
                        char buf[256];
                        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
                    }
                }
                return;
            }
            for (size_t i = 0; i < a.segments.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(2ms);
                if (!socktest::write_full(fd, a.segments[i].data(), a.segments[i].size())) return;
            }
            if (a.close || (a.segments.empty() && !a.stall)) return;
        }
    }

    Responder responder_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
};

// Answers every request as the hubs accept it: a hub command with its code
// plus one, an embedded-report command likewise (9101 gets 9102).
inline Answer accept_all(const Request& r, size_t) {
    Answer a;
    if (r.body.size() >= 20 && le32(&r.body[0]) == 54) {
        Bytes plain;
        if (!hub_decipher(r.body, &plain) || plain.size() < 20) return a;
        a.segments.push_back(hub_reply(le32(&plain[4]), static_cast<uint16_t>(le16(&plain[18]) + 1), hub_fields()));
        return a;
    }
    Envelope e;
    if (!open_envelope(r.body, &e)) return a;
    const uint32_t code = e.payload.size() >= 8 ? le32(&e.payload[4]) : 0;
    a.segments.push_back(emb_reply(e.sequence, code + 1, {0, 0, 0, 0, 0}));
    return a;
}

// ---- reading command fields ----

class Fields {
  public:
    explicit Fields(Bytes data, size_t at = 0) : d_(std::move(data)), at_(at) {}

    size_t left() const { return at_ <= d_.size() ? d_.size() - at_ : 0; }
    bool ok() const { return ok_; }
    uint8_t u8() { return need(1) ? d_[at_++] : 0; }
    uint16_t u16() {
        if (!need(2)) return 0;
        const uint16_t v = le16(&d_[at_]);
        at_ += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        const uint32_t v = le32(&d_[at_]);
        at_ += 4;
        return v;
    }
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    Bytes bytes(size_t n) {
        if (!need(n)) return {};
        Bytes b(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return b;
    }
    // u32 length and the bytes.
    Bytes blob() { return bytes(u32()); }
    std::string text() {
        const Bytes b = blob();
        return std::string(b.begin(), b.end());
    }

  private:
    bool need(size_t n) {
        if (left() < n) ok_ = false;
        return ok_;
    }
    Bytes d_;
    size_t at_;
    bool ok_ = true;
};

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- the engine with the reporter ----

// An engine thread with the socket layer, the network open and the reporter
// pointed at fake hubs. Subclasses name the hubs' ports in hub_port() before
// the engine starts.
class ReporterEngineTest : public socktest::SocketEngineTest {
  protected:
    // The port of a channel's hub (0: a closed port).
    virtual uint16_t hub_port(int32_t channel) = 0;
    // Delays of the test: retries and the first online tick.
    uint32_t retry_delay_ms_ = 200;
    uint32_t first_tick_ms_ = 3600 * 1000;
    // Settings of the test (after the hub hosts and ports).
    virtual void more_settings() {}

    void preset() override {
        static const char* const hosts[] = {"reporter_setting.shub_addr", "reporter_setting.stat_hub_addr",
                                            "reporter_setting.bt_hub_addr", "reporter_setting.emule_hub_addr",
                                            "reporter_setting.emb_hub_report_host"};
        static const char* const ports[] = {"reporter_setting.shub_port", "reporter_setting.stat_hub_port",
                                            "reporter_setting.bt_hub_port", "reporter_setting.emule_hub_port",
                                            "reporter_setting.emb_hub_report_port"};
        for (int32_t ch = 1; ch <= REPORTER_CHANNEL_COUNT; ++ch) {
            settings_set_str(hosts[ch - 1], "127.0.0.1");
            const uint16_t port = hub_port(ch);
            settings_set_int(ports[ch - 1], port != 0 ? port : socktest::closed_port());
        }
        more_settings();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SocketEngineTest::SetUp());
        pw_network_init(0, nullptr);
        pw_network_open();
        // The socket layer learns the local address from its connections,
        // which all go to 127.0.0.1: the reports carry that one from the start.
        pw_set_local_ip(htonl(INADDR_LOOPBACK));
        ASSERT_EQ(0, start_reporter());
    }

    void TearDown() override {
        stop_reporter();
        reporter_set_user_action_dir("", 0);
        pw_network_reset();
        pw_local_info_clear_cache();
        SocketEngineTest::TearDown();
    }

    int32_t start_reporter() {
        int32_t ret = -100;
        socktest::on_engine([&] {
            reporter_test_set_delays(retry_delay_ms_, first_tick_ms_);
            ret = reporter_init();
        });
        return ret;
    }

    // Stops the reporter and waits until the channels' cancelled operations
    // have ended.
    void stop_reporter() {
        socktest::on_engine([] { reporter_uninit(); });
        EXPECT_TRUE(wait_engine([] { return reporter_test_idle() == 1; }));
        socktest::on_engine([] { reporter_test_reset_delays(); });
    }

    // Polls a condition on the engine thread (every 10 ms, bounded).
    bool wait_engine(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool met = false;
            socktest::on_engine([&] { met = condition(); });
            if (met) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    REPORTER_TEST_CHANNEL channel_state(int32_t channel) {
        REPORTER_TEST_CHANNEL s{};
        socktest::on_engine([&] { reporter_test_channel(channel, &s); });
        return s;
    }

    bool channel_idle(int32_t channel, std::chrono::milliseconds timeout = 10000ms) {
        return wait_engine(
            [channel] {
                REPORTER_TEST_CHANNEL s{};
                reporter_test_channel(channel, &s);
                return s.queued == 0 && s.in_flight == 0 && s.retry_pending == 0;
            },
            timeout);
    }

    std::string peer_id() {
        char id[PW_PEER_ID_LEN + 1] = {};
        EXPECT_EQ(0, pw_get_peer_id(id, sizeof id));
        return std::string(id, PW_PEER_ID_LEN);
    }
};

}  // namespace reptest
