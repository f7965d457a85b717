// Helpers of the peer transport and reliable-UDP tests: an engine with the
// transport started on 127.0.0.1 ports of its own, a test owner of peer
// connections (commands, streams of known bytes), a UDP relay on loopback
// that drops, duplicates, reorders and delays with a fixed seed, and the
// wire side of a fake reliable-UDP peer written from the protocol text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/hub_test_util.h"
#include "engine/kernel/ptl.h"
#include "engine/kernel/ptl_test_hooks.h"
#include "engine/kernel/udt.h"
#include "engine/kernel/udt_test_hooks.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket_test_util.h"

namespace peertest {

using namespace std::chrono_literals;
using hubtest::B;
using Bytes = std::vector<uint8_t>;

// Runs fn on the engine thread. Callers read what fn wrote through its captures as soon as this
// returns, as SetUp does with ret, so it must not return before fn has run.
inline void on(const std::function<void()>& fn) { socktest::on_engine(fn); }

inline uint32_t loopback_ip() { return htonl(INADDR_LOOPBACK); }

// ---- known bytes: byte i of stream seed ----
inline uint64_t mix(uint64_t x) {
    // Unsigned arithmetic wraps by definition, so overflow here is harmless and both ends of a
    // stream compute the same word.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
inline uint8_t pattern_byte(uint64_t seed, uint64_t i) {
    // One mixed word serves eight neighbouring bytes. Byte 13, for example, comes from word 1
    // shifted right by 40. Nothing depends on earlier bytes, so sender and reader may cut the
    // stream into pieces of different sizes.
    return static_cast<uint8_t>(mix(seed * 0x100000001B3ull + i / 8) >> ((i % 8) * 8));
}
inline void pattern_fill(uint64_t seed, uint64_t offset, char* out, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) out[k] = static_cast<char>(pattern_byte(seed, offset + k));
}
inline bool pattern_check(uint64_t seed, uint64_t offset, const char* in, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k)
        if (static_cast<uint8_t>(in[k]) != pattern_byte(seed, offset + k)) return false;
    return true;
}

// A peer command as the peer wire protocol frames it: version 62, length,
// command, body.
inline Bytes peer_command(uint8_t command, const Bytes& body, uint32_t version = 62) {
    B b;
    // The length field counts the command byte as well as the body: a body of 3 bytes gives a
    // length of 4.
    b.u32(version).u32(static_cast<uint32_t>(body.size() + 1)).u8(command).raw(body);
    return b.b;
}

// ---- the test owner of a PTL_CONN ----
struct Event {
    // The callbacks also record source_failed and sink_failed, when the next piece of a running
    // stream could not be started.
    std::string kind;  // connected, sent, cmd, data, tail, closed, accepted, stream_done, source_done
    int32_t error = 0;
    // For stream_done this is the size of the last chunk, not of the whole stream.
    uint32_t bytes = 0;
};

// Callbacks reach this object through conn->user, so it must stay at one address for as long as
// the connection lives. They record events on the engine thread while the test thread waits for
// them. Only the event list is locked; the other fields belong to the engine thread, or may be
// read by the test once an event shows that the work on them is over.
class Endpoint {
  public:
    PTL_CONN* conn = nullptr;
    // Target of the pending read. It may be resized only between reads, because the transport
    // holds a raw pointer into it.
    std::vector<char> rbuf = std::vector<char>(1 << 16);
    Bytes first_command;  // an accepted connection's first command

    // Stream reading (engine thread): chunks of at most chunk bytes checked
    // against the pattern of seed.
    uint64_t sink_seed = 0, sink_total = 0, sink_got = 0;
    uint32_t sink_chunk = 1 << 16;
    // Stays false after the first mismatch until the next start_sink. A bad chunk does not stop
    // the stream, so check this after stream_done.
    bool sink_ok = true;
    // Stream sending: pieces of at most source_chunk bytes.
    uint64_t source_seed = 0, source_total = 0, source_sent = 0;
    uint32_t source_chunk = 1 << 16;

    static const PTL_CONN_OPS kOps;

    // Runs on the engine thread for every event, after it was recorded.
    std::function<void(Endpoint*, const Event&)> hook;

    // Counts events since the endpoint was made, as the list is not cleared. Waiting for a second
    // "sent" therefore needs n = 2, and an event that is already recorded satisfies the wait at
    // once. Returns false on timeout.
    bool wait(const std::string& kind, size_t n = 1, std::chrono::milliseconds timeout = 20000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_locked(kind) >= n; });
    }
    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(kind);
    }
    std::vector<Event> of(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    Event last(const std::string& kind) {
        auto v = of(kind);
        // With no such event the result has error 0, which looks like success, so wait for the
        // event first.
        return v.empty() ? Event{} : v.back();
    }

    void add(const Event& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        // The lock is already released here, so the hook may call count(), of() or start another
        // operation without deadlock. A waiting test can see the event before the hook has
        // finished.
        if (hook) hook(this, e);
        cv_.notify_all();
    }

    // ---- engine thread ----
    int32_t send_bytes(const Bytes& data) {
        // len goes in as the payload size and may come back larger, with room in front. The
        // payload belongs at the end: for 100 bytes and a returned len of 120 it starts at offset
        // 20, and ptl_send gets all 120.
        uint32_t len = static_cast<uint32_t>(data.size());
        char* buf = nullptr;
        int32_t ret = ptl_alloc_send_buffer(&buf, &len, conn);
        if (ret != 0) return ret;
        const uint32_t at = len - static_cast<uint32_t>(data.size());
        std::memcpy(buf + at, data.data(), data.size());
        return ptl_send(conn, buf, len);
    }
    // Unlike next_read this does not grow rbuf, so len must not exceed its size.
    int32_t read_cmd(uint32_t len) { return ptl_recv_cmd(conn, rbuf.data(), len); }
    int32_t start_sink(uint64_t seed, uint64_t total) {
        // The fields are set before the read starts because on_data works from them. total must be
        // above zero: on_data takes a sink_total of zero to mean that no stream is running.
        sink_seed = seed;
        sink_total = total;
        sink_got = 0;
        sink_ok = true;
        return next_read();
    }
    int32_t start_source(uint64_t seed, uint64_t total) {
        // As with the sink, total must be above zero, or on_sent will not report source_done.
        source_seed = seed;
        source_total = total;
        source_sent = 0;
        return next_send();
    }

  private:
    int32_t next_read() {
        // What is left follows from the bytes that really arrived, so short reads are fine. A
        // total of 150000 with full default chunks is read as 65536, 65536 and 18928.
        const uint64_t left = sink_total - sink_got;
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, sink_chunk));
        if (rbuf.size() < len) rbuf.resize(len);
        return ptl_recv_data(conn, rbuf.data(), len);
    }
    int32_t next_send() {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(source_total - source_sent, source_chunk));
        uint32_t len = piece;
        char* buf = nullptr;
        int32_t ret = ptl_alloc_send_buffer(&buf, &len, conn);
        if (ret != 0) return ret;
        pattern_fill(source_seed, source_sent, buf + (len - piece), piece);
        // Counts bytes handed over, not bytes confirmed. It moves before ptl_send so that on_sent
        // finds the position of the next piece.
        source_sent += piece;
        return ptl_send(conn, buf, len);
    }

    static Endpoint* of_conn(PTL_CONN* c) { return static_cast<Endpoint*>(c->user); }
    static int32_t on_connected(PTL_CONN* c, int32_t error) {
        of_conn(c)->add({"connected", error, 0});
        return 0;
    }
    // The completion of one piece sends the next, so one piece is in flight at a time. Each piece
    // also records its own "sent". Any successful send counts as such a completion, so do not mix
    // send_bytes into a running source.
    static int32_t on_sent(PTL_CONN* c, int32_t error, uint32_t bytes) {
        Endpoint* e = of_conn(c);
        e->add({"sent", error, bytes});
        if (error == 0 && e->source_total > 0) {
            if (e->source_sent < e->source_total) {
                if (e->next_send() != 0) e->add({"source_failed", 0, 0});
            } else {
                // Cleared before the event, because a hook on source_done may start a new source,
                // whose total would otherwise be wiped.
                e->source_total = 0;
                e->add({"source_done", 0, 0});
            }
        }
        return 0;
    }
    static int32_t on_cmd(PTL_CONN* c, int32_t error, uint32_t bytes) {
        of_conn(c)->add({"cmd", error, bytes});
        return 0;
    }
    static int32_t on_data(PTL_CONN* c, int32_t error, uint32_t bytes) {
        Endpoint* e = of_conn(c);
        // Good chunks of a stream are checked and counted without a "data" event. An error falls
        // through to "data" below, and stream_done then does not come.
        if (error == 0 && e->sink_total > 0) {
            if (!pattern_check(e->sink_seed, e->sink_got, e->rbuf.data(), bytes)) e->sink_ok = false;
            e->sink_got += bytes;
            if (e->sink_got < e->sink_total) {
                if (e->next_read() != 0) e->add({"sink_failed", 0, 0});
                return 0;
            }
            // Cleared before the event for the same reason as in on_sent: the hook may start the
            // next sink.
            e->sink_total = 0;
            e->add({"stream_done", 0, bytes});
            return 0;
        }
        e->add({"data", error, bytes});
        return 0;
    }
    static int32_t on_tail(PTL_CONN* c, int32_t error, uint32_t bytes) {
        of_conn(c)->add({"tail", error, bytes});
        return 0;
    }
    static int32_t on_closed(PTL_CONN* c) {
        of_conn(c)->add({"closed", 0, 0});
        return 0;
    }

    // The caller must hold mutex_, which is not recursive.
    size_t count_locked(const std::string& kind) {
        return static_cast<size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The initializers are positional, so their order must match the members of PTL_CONN_OPS. Being
// inline, the table can be defined in a header that several test files include.
inline const PTL_CONN_OPS Endpoint::kOps = {Endpoint::on_connected, Endpoint::on_sent, Endpoint::on_cmd,
                                            Endpoint::on_data,      Endpoint::on_tail, Endpoint::on_closed};

// Where the accept handler puts the next incoming connection (engine thread).
inline Endpoint*& accept_target() {
    static Endpoint* target = nullptr;
    return target;
}

// Takes every incoming connection into accept_target(), with its first command.
inline int32_t take_accepted(PTL_ACCEPT* accept, char* cmd, uint32_t length) {
    Endpoint* e = accept_target();
    // Without a free target the connection is left in accept->conn, not taken over. One server()
    // call thus receives one connection, and later ones do not replace it.
    if (e == nullptr || e->conn != nullptr) return 0;
    // Copied so that the test can still read the command after this callback has returned.
    e->first_command.assign(cmd, cmd + length);
    e->conn = accept->conn;
    // Clearing the field marks the connection as taken. User and ops are set before the event is
    // added, so a hook on "accepted" can already read and send.
    accept->conn = nullptr;
    e->conn->user = e;
    e->conn->ops = &Endpoint::kOps;
    e->add({"accepted", 0, length});
    return 0;
}

// ---- the engine with the peer transport ----
class PeerEngineTest : public socktest::SocketEngineTest {
  protected:
    void preset() override {
        // Port 0 asks for any free port. SetUp reads the real ones back, so tests do not depend on
        // fixed numbers.
        settings_set_int("ptl_setting.tcp_port", 0);
        settings_set_int("ptl_setting.udp_port", 0);
        settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
        settings_set_int("p2p.http_encap_state", 0);
        // Comes last so that a derived test can override any of the values above.
        more_settings();
    }
    virtual void more_settings() {}
    virtual uint32_t network_type() { return PW_NET_TYPE_NONE; }

    void SetUp() override {
        pw_set_network_type(network_type());
        socktest::SocketEngineTest::SetUp();
        pw_set_local_ip(loopback_ip());
        // Starts as a failure so that the assertion cannot pass unless ptl_module_init has set it.
        int32_t ret = -100;
        on([&] {
            ret = ptl_module_init();
            // Registered in the same engine task as the start, so no other engine work runs
            // between the two.
            ptl_set_accept_callback(take_accepted);
            tcp_port_ = ptl_get_tcp_port();
            udp_port_ = ptl_get_udp_port();
        });
        ASSERT_EQ(0, ret);
        // ASSERT_EQ leaves SetUp on failure, so TearDown stops only a transport that really
        // started.
        started_ = true;
    }

    void TearDown() override {
        // Cleared first so that a late connection is not put into an endpoint that is being
        // closed.
        on([&] { accept_target() = nullptr; });
        for (Endpoint* e : endpoints_) close_endpoint(e);
        if (started_) {
            on([&] { ptl_module_uninit(); });
            // Cancelled operations close the sockets and free the records.
            bool idle = false;
            // Up to 500 rounds with 10 ms pauses, about five seconds. The pause is on the test
            // thread, which leaves the engine free to finish the cancelled operations.
            for (int i = 0; i < 500 && !idle; ++i) {
                on([&] {
                    const PTL_TEST_STATS s = ptl_test_stats();
                    idle = ptl_test_sockets_closed() != 0 && s.conns == 0 && s.devices == 0;
                });
                if (!idle) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(idle) << "transport still busy after its stop";
        }
        // These values outlive the fixture, so they are reset for the next test.
        pw_set_network_type(PW_NET_TYPE_NONE);
        pw_local_info_clear_cache();
        socktest::SocketEngineTest::TearDown();
    }

    // A new owner that the test closes at the end.
    Endpoint* endpoint() {
        // Held by pointer because conn->user keeps the raw address, which must survive growth of
        // the vector. The objects last until the fixture is destroyed, after the transport has
        // stopped.
        owned_.emplace_back(std::make_unique<Endpoint>());
        endpoints_.push_back(owned_.back().get());
        return owned_.back().get();
    }
    // An owner with a connection that is not yet connected.
    Endpoint* client() {
        Endpoint* e = endpoint();
        on([&] { EXPECT_EQ(0, ptl_conn_create(&e->conn, e, &Endpoint::kOps)); });
        return e;
    }
    // The owner that receives the next incoming connection.
    Endpoint* server() {
        Endpoint* e = endpoint();
        // Call this before the peer connects. A second server() call redirects later connections
        // to the new endpoint.
        on([&] { accept_target() = e; });
        return e;
    }

  public:
    void close_endpoint(Endpoint* e) {
        int32_t ret = 0;
        on([&] {
            // A test may close an endpoint early; TearDown then comes back to it and finds nothing
            // to do.
            if (e->conn == nullptr) return;
            ret = ptl_close(e->conn);
            if (ret == 0) {
                ptl_conn_destroy(e->conn);
                e->conn = nullptr;
            }
        });
        if (ret == PTL_ERR_CLOSE_DEFERRED) {
            // A deferred close still uses the connection until on_closed has run, so destroying it
            // must wait. That callback needs the engine thread, so this method must be called from
            // the test thread.
            EXPECT_TRUE(e->wait("closed"));
            on([&] {
                ptl_conn_destroy(e->conn);
                e->conn = nullptr;
            });
        }
    }

  protected:
    std::string own_peer_id() {
        // The extra zeroed byte keeps the id terminated when it fills its whole length.
        char id[PW_PEER_ID_LEN + 1] = {};
        pw_get_peer_id(id, sizeof id);
        return id;
    }

    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    bool started_ = false;
    std::vector<std::unique_ptr<Endpoint>> owned_;
    std::vector<Endpoint*> endpoints_;
};

// ---- UDP on 127.0.0.1 ----
inline int udp_socket(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reports it.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    // Large buffers, 4194304 bytes requested each way, make it less likely that a burst is lost
    // beyond the losses a test asks for. The system may grant less.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

inline void udp_send(int fd, uint16_t port, const void* data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// One datagram within timeout_ms (empty when none came).
inline Bytes udp_recv(int fd, int timeout_ms, uint16_t* from_port = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    // A longer datagram would be cut to 2048 bytes. An empty result can also mean a receive error
    // or an empty datagram.
    Bytes buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return buf;
}

inline uint32_t rd32(const Bytes& b, size_t at) {
    // Least significant byte first: 3B 00 00 00 reads as 59. A field past the end reads as 0, so
    // tests can probe short packets, but should check the size where 0 is a valid value.
    return at + 4 <= b.size() ? static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
                                    static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24
                              : 0;
}
inline uint16_t rd16(const Bytes& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
// The command byte follows the 32-bit version, hence offset 4.
inline uint8_t cmd_of(const Bytes& b) { return b.size() > 4 ? b[4] : 0; }

// ---- the relay ----
// Two sockets A and B on 127.0.0.1 between the engine's UDP port and
// itself: what the engine sends to A comes back to it from B, and what it
// sends to B comes back from A. A connection opened toward A thus talks to
// the engine's own passive side through the relay, both ways impaired.
struct Impairment {
    // Compared with a draw from 0 to 999: 50 drops about 5 percent, 1000 drops everything and 0
    // nothing.
    uint32_t loss_permille = 0;
    uint32_t dup_permille = 0;
    uint32_t reorder_permille = 0;  // held back 2 to 12 ms more
    uint32_t delay_ms = 0;          // every datagram, one way
};

class UdpRelay {
  public:
    UdpRelay(uint16_t engine_port, Impairment imp, uint32_t seed) : engine_port_(engine_port), imp_(imp), rng_(seed) {
        fd_[0] = udp_socket(&port_[0]);
        fd_[1] = udp_socket(&port_[1]);
        // Started last, when the sockets and all other members are ready for the thread to use.
        thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        // The loop sees the flag within one short poll. The sockets are closed only after the
        // join, so the thread does not touch a closed descriptor. Datagrams still held back are
        // discarded.
        stop_.store(true);
        thread_.join();
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    uint16_t port_a() const { return port_[0]; }
    uint16_t port_b() const { return port_[1]; }

    void set(Impairment imp) {
        // Applies to datagrams taken from now on; those already held keep their due time.
        std::lock_guard<std::mutex> lock(mutex_);
        imp_ = imp;
    }
    // Drops datagrams for which pred (side 0 = arrived at A, bytes) is true.
    void drop_if(std::function<bool(int, const Bytes&)> pred) {
        // pred later runs on the relay thread with this mutex held, so it must not call set(),
        // log() or other locking methods of the relay.
        std::lock_guard<std::mutex> lock(mutex_);
        drop_if_ = std::move(pred);
    }
    // Every datagram that arrived from the engine: side, bytes.
    std::vector<std::pair<int, Bytes>> log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    void keep_log(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        keep_log_ = on;
    }
    // Sends bytes to the engine from side A (0) or B (1).
    void inject(int side, const Bytes& bytes) { udp_send(fd_[side], engine_port_, bytes.data(), bytes.size()); }
    uint64_t forwarded() const { return forwarded_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

  private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        int out_side;
        Bytes bytes;
        uint64_t order;
    };

    void run() {
        while (!stop_.load()) {
            // At most 5 ms, so that a stop is noticed soon. It is shorter when a datagram falls
            // due: 2.7 ms ahead is cut to 2, and an overdue one gives 0.
            int timeout = 5;
            if (!held_.empty()) {
                auto next = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
                                return a.due < b.due;
                            })->due;
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 5));
            }
            pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            ::poll(p, 2, timeout);
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & POLLIN)) continue;
                // The limit for each round keeps a flood on one side from starving the other side
                // and the release of due datagrams.
                for (int k = 0; k < 256; ++k) {
                    Bytes buf(2048);
                    ssize_t n = ::recv(fd_[side], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    buf.resize(static_cast<size_t>(n));
                    take(side, std::move(buf));
                }
            }
            release();
        }
    }

    void take(int side, Bytes bytes) {
        // The settings are copied under the lock and used outside it. The random generator needs
        // no lock, as only the relay thread draws from it.
        Impairment imp;
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            imp = imp_;
            // Logged before the drop decision, so the log also holds datagrams that were then
            // dropped.
            if (keep_log_) log_.emplace_back(side, bytes);
            if (drop_if_ && drop_if_(side, bytes)) drop = true;
        }
        std::uniform_int_distribution<uint32_t> permille(0, 999);
        // A datagram dropped by the predicate uses up no loss draw, so setting a predicate shifts
        // the random decisions for those that follow.
        if (drop || permille(rng_) < imp.loss_permille) {
            ++dropped_;
            return;
        }
        // Crosses over: what arrived at A (0) leaves from B (1), so the engine sees it coming from
        // the other peer address.
        const int out = 1 - side;
        // With a delay of 20 ms a normal datagram is due after 20 ms and a reordered one after 22
        // to 32, so later arrivals can overtake it.
        auto due = Clock::now() + std::chrono::milliseconds(imp.delay_ms);
        if (permille(rng_) < imp.reorder_permille)
            due += std::chrono::milliseconds(2 + std::uniform_int_distribution<int>(0, 10)(rng_));
        // The duplicate must be queued before the next line moves bytes away. It is due 1 ms after
        // the original.
        if (permille(rng_) < imp.dup_permille) held_.push_back({due + 1ms, out, bytes, order_++});
        held_.push_back({due, out, std::move(bytes), order_++});
    }

    void release() {
        const auto now = Clock::now();
        // After sorting, the due datagrams form a prefix, so the loop can stop at the first one
        // not yet due. Equal times keep their arrival order, which avoids reordering that was not
        // asked for.
        std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
            return a.due < b.due || (a.due == b.due && a.order < b.order);
        });
        size_t k = 0;
        for (; k < held_.size() && held_[k].due <= now; ++k) {
            udp_send(fd_[held_[k].out_side], engine_port_, held_[k].bytes.data(), held_[k].bytes.size());
            ++forwarded_;
        }
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(k));
    }

    uint16_t engine_port_;
    Impairment imp_;
    std::mt19937 rng_;
    int fd_[2] = {-1, -1};
    uint16_t port_[2] = {0, 0};
    // Guards imp_, drop_if_, log_ and keep_log_, which test and relay threads share. The queue,
    // order_ and rng_ are used by the relay thread alone once it runs.
    std::mutex mutex_;
    std::function<bool(int, const Bytes&)> drop_if_;
    std::vector<std::pair<int, Bytes>> log_;
    bool keep_log_ = false;
    std::deque<Held> held_;
    uint64_t order_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0}, dropped_{0};
    std::thread thread_;
};

// ---- reliable-UDP packets built from the protocol text ----
inline Bytes udt_connect_pkt(uint32_t flag, uint16_t sender, uint16_t receiver, uint32_t hash, uint32_t seq,
                             uint32_t ack, uint32_t window, uint32_t version = 59) {
    B b;
    // Here the flag stands between command and sender, so the sender is at offset 9, where the
    // other packets have it at 5. The packet is 33 bytes long and its last field is fixed at 0.
    b.u32(version).u8(6).u32(flag).u16(sender).u16(receiver).u32(hash).u32(seq).u32(ack).u32(window).u32(0);
    return b.b;
}
inline Bytes udt_ctrl_pkt(uint8_t command, uint16_t sender, uint16_t receiver, uint32_t hash) {
    B b;
    // These 13 bytes are the same prefix that data and ack packets start with.
    b.u32(59).u8(command).u16(sender).u16(receiver).u32(hash);
    return b.b;
}
inline Bytes udt_data_pkt(uint16_t sender, uint16_t receiver, uint32_t hash, uint32_t seq, uint32_t ack,
                          uint32_t window, uint32_t pkt_no, const Bytes& payload) {
    B b;
    b.u32(59).u8(18).u16(sender).u16(receiver).u32(hash).u32(seq).u32(ack).u32(window);
    // This length counts the payload alone, unlike the one in peer_command. The payload starts at
    // offset 33.
    b.u32(static_cast<uint32_t>(payload.size())).u32(pkt_no).raw(payload);
    return b.b;
}
inline Bytes udt_ack_pkt(uint16_t sender, uint16_t receiver, uint32_t hash, uint32_t window, uint32_t snd_nxt,
                         uint32_t ack, uint32_t highest, uint32_t first, uint32_t bits, const Bytes& bitmap = {}) {
    B b;
    // The window comes first after the hash here, while data packets put it behind seq and ack.
    b.u32(59).u8(17).u16(sender).u16(receiver).u32(hash).u32(window).u32(snd_nxt).u32(ack).u32(highest);
    // bits is written as given, not derived from the bitmap, so the caller must keep the two in
    // step. The bitmap starts at offset 37.
    b.u32(first).u32(bits).raw(bitmap);
    return b.b;
}

// ELF hash of a peer id, as the protocol text defines it.
inline uint32_t elf_hash(const std::string& id) {
    uint32_t h = 0;
    // Only the first 16 characters count, and an empty id gives 0. For "ab" h goes from 97 to 97 *
    // 16 + 98 = 1650.
    for (size_t i = 0; i < id.size() && i < 16; ++i) {
        h = (h << 4) + static_cast<uint8_t>(id[i]);
        uint32_t g = h & 0xF0000000u;
        // The top four bits are folded into bits 4 to 7 and then cleared. h thus stays below 2^28,
        // and the next shift by four loses nothing.
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

}  // namespace peertest
