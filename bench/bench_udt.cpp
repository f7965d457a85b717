// Reliable UDP beside TCP through the engine's own peer transport: one
// engine connects to its own listener (TCP) and to its own UDP port (reliable
// UDP) and streams the same bytes from the accepted side to the connecting
// side, both through the same transport calls, the same owner and the same
// clock boundaries (first byte asked for to last byte checked). Runs
// alternate in pairs (which goes first alternates too); each pair gives a
// ratio reliable UDP / TCP, printed as min, median and max beside the rates
// (median, min, max), the seconds and the process's CPU seconds per run.
//
// Links: plain loopback; reliable UDP through a user-space relay on loopback
// that loses 5% of the datagrams and delays each by 20 ms, paired with TCP
// through a user-space relay that delays the stream by the same 20 ms (a
// stream cannot lose packets in user space: TCP's figure there is the
// lossless one); then, when a network namespace with a netem-impaired
// loopback (5% loss, 20 ms delay) can be made, the same pair there. Prints
// MB/s (10^6 bytes); never fails. With NIMBERA_BENCH_UDT_STATS set, each
// reliable-UDP run also prints the sender's windows and estimator and the
// module's counters (retransmissions, holes, time-outs, cuts).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "engine/kernel/ptl.h"
#include "engine/kernel/udt.h"
#include "engine/kernel/udt_test_hooks.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

// User plus system time of the whole process, so the engine's thread and the relays' threads are
// counted too. transfer takes the difference of two readings.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One transfer: MB/s (negative when it failed), wall and CPU seconds.
struct Run {
    // Runs::of and print_ratios keep a run when this is above 0, so the default of -1, which
    // transfer's early returns hand back, drops it from the figures.
    double mb_s = -1;
    double secs = 0;
    double cpu = 0;
};

// Posts fn through asyn_post_function and blocks until it has run. Returns false when the post is
// refused or 120 s pass without completion.
bool run_on_engine(const std::function<void()>& fn) {
    struct Ctx {
        const std::function<void()>* fn;
        std::promise<void> done;
    } ctx{&fn, {}};
    auto fut = ctx.done.get_future();
    if (asyn_post_function(
            [](void* arg) {
                auto* c = static_cast<Ctx*>(arg);
                (*c->fn)();
                // Set after fn returns: a ready future then also makes what fn wrote visible to
                // the waiting thread, such as ret in start_engine.
                c->done.set_value();
            },
            &ctx) != 0)
        return false;
    return fut.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

// ---- an owner of one connection: sends or receives a stream ----
struct Owner {
    PTL_CONN* conn = nullptr;
    // Receive side only, and its 64 KiB also cap one read. The sending side writes into buffers
    // from ptl_alloc_send_buffer instead.
    std::vector<char> buf = std::vector<char>(1 << 16);
    // done_bytes counts bytes handed to ptl_send on the sending side and bytes received on the
    // other. transfer sets total on both before the first piece.
    uint64_t total = 0, done_bytes = 0;
    // Stays false on the connecting side, so on_sent ignores the completion of its hello instead
    // of taking it for part of the stream.
    bool sending = false;
    std::promise<int32_t> connected, accepted, finished;
    // A promise throws when it is set a second time, so these flags let the first result stand and
    // drop later ones.
    bool connected_set = false, finished_set = false;

    static Owner* of(PTL_CONN* c) { return static_cast<Owner*>(c->user); }
    void finish(int32_t code) {
        if (!finished_set) {
            finished_set = true;
            finished.set_value(code);
        }
    }
    // Hands over one piece of at most 64 KiB; on_sent calls again for the next, so one piece is
    // under way at a time. A total of 150000 goes out as 65536, 65536 and 18928 bytes.
    int32_t next_send() {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(total - done_bytes, 1 << 16));
        uint32_t len = piece;
        char* b = nullptr;
        int32_t ret = ptl_alloc_send_buffer(&b, &len, conn);
        if (ret != 0) return ret;
        // len is passed by address and may come back larger than piece. The payload therefore goes
        // at the end of the buffer, behind whatever room was added in front, and the full len is
        // sent.
        std::memset(b + (len - piece), static_cast<int>(done_bytes & 0xFF), piece);
        done_bytes += piece;
        return ptl_send(conn, b, len);
    }
    int32_t next_read() {
        // Never asks for more than is left of total. With 150000 bytes to come and 140000
        // received, the next read asks for 10000.
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(total - done_bytes, buf.size()));
        return ptl_recv_data(conn, buf.data(), len);
    }
    static int32_t on_connected(PTL_CONN* c, int32_t error) {
        Owner* o = of(c);
        if (!o->connected_set) {
            o->connected_set = true;
            o->connected.set_value(error);
        }
        return 0;
    }
    static int32_t on_sent(PTL_CONN* c, int32_t error, uint32_t) {
        // Drives the sending chain: each completion starts the next piece, and the one that finds
        // done_bytes equal to total ends the stream. An error here or from next_send ends it early
        // with that code.
        Owner* o = of(c);
        if (!o->sending) return 0;
        if (error != 0) {
            o->finish(error);
        } else if (o->done_bytes < o->total) {
            const int32_t ret = o->next_send();
            if (ret != 0) o->finish(ret);
        } else {
            o->finish(0);
        }
        return 0;
    }
    static int32_t on_data(PTL_CONN* c, int32_t error, uint32_t bytes) {
        Owner* o = of(c);
        if (error != 0) {
            o->finish(error);
            return 0;
        }
        // A read may bring fewer bytes than asked for, so progress is counted from bytes, and
        // next_read works out the remainder afresh.
        o->done_bytes += bytes;
        if (o->done_bytes >= o->total) {
            o->finish(0);
            return 0;
        }
        const int32_t ret = o->next_read();
        if (ret != 0) o->finish(ret);
        return 0;
    }
    // Fills the slots of kOps for events that play no part in the stream.
    static int32_t on_other(PTL_CONN*, int32_t, uint32_t) { return 0; }
    static int32_t on_closed(PTL_CONN*) { return 0; }
};

const PTL_CONN_OPS kOps = {Owner::on_connected, Owner::on_sent,  Owner::on_other,
                           Owner::on_data,      Owner::on_other, Owner::on_closed};

// The owner that takes the next accepted connection. transfer sets and clears it inside
// run_on_engine.
Owner* g_accept_into = nullptr;

int32_t take_accepted(PTL_ACCEPT* accept, char*, uint32_t) {
    Owner* o = g_accept_into;
    // With nobody waiting, or with a connection already taken, accept->conn is left in place. One
    // transfer thus takes at most one connection, and the accepted promise is set once.
    if (o == nullptr || o->conn != nullptr) return 0;
    o->conn = accept->conn;
    // The pointer moves to the owner, which closes it later through close_owner. user and ops are
    // set before accepted is signalled, so the callbacks already reach the owner when the stream
    // starts.
    accept->conn = nullptr;
    o->conn->user = o;
    o->conn->ops = &kOps;
    o->accepted.set_value(0);
    return 0;
}

void close_owner(Owner& o) {
    run_on_engine([&] {
        // A side that never got a connection has nothing to close, so this can be called at
        // whatever stage the transfer ended.
        if (o.conn == nullptr) return;
        if (ptl_close(o.conn) == 0) ptl_conn_destroy(o.conn);
        o.conn = nullptr;  // a deferred close frees it later (leaked in the bench otherwise: tiny)
    });
}

// Streams total bytes from the accepted side to the connecting one.
Run transfer(uint32_t connect_type, uint16_t port, uint64_t total) {
    // conn->user points at these two locals, so a finished transfer closes both connections before
    // it returns.
    Owner client, server;
    // The string holds PW_PEER_ID_LEN characters plus its own terminator, which is why a size of
    // PW_PEER_ID_LEN + 1 fits in the next call.
    std::string me(PW_PEER_ID_LEN, '0');
    pw_get_peer_id(me.data(), PW_PEER_ID_LEN + 1);
    auto connected = client.connected.get_future();
    auto accepted = server.accepted.get_future();
    run_on_engine([&] {
        // Set before connecting, so that an accept arriving at once already finds its owner.
        g_accept_into = &server;
        // A connect that fails straight away puts -100 into the promise, so the wait below ends at
        // once rather than after 60 s.
        if (ptl_conn_create(&client.conn, &client, &kOps) != 0 ||
            ptl_connect_with_type(client.conn, connect_type, me.c_str(), htonl(INADDR_LOOPBACK), port, port) != 0)
            client.connected.set_value(-100);
    });
    // get() is reached only once the future is ready; on a time-out it would block without limit.
    if (connected.wait_for(std::chrono::seconds(60)) != std::future_status::ready || connected.get() != 0) {
        close_owner(client);
        return {};
    }
    // The first command opens the accepted side.
    run_on_engine([&] {
        const uint8_t hello[] = {62, 0, 0, 0, 1, 0, 0, 0, 100};
        uint32_t len = sizeof hello;
        char* b = nullptr;
        if (ptl_alloc_send_buffer(&b, &len, client.conn) == 0) {
            // The nine bytes go at the end of the buffer, as in next_send, because len may have
            // grown.
            std::memcpy(b + (len - sizeof hello), hello, sizeof hello);
            ptl_send(client.conn, b, len);
        }
    });
    if (accepted.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        close_owner(client);
        return {};
    }
    auto finished = client.finished.get_future();
    // Both readings are taken after connecting and accepting, so the set-up of the connection is
    // not part of the rate.
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    run_on_engine([&] {
        // Both totals come first because next_read and next_send compute their lengths from them.
        // The read is posted before the first send, so the receiver is already waiting when data
        // arrives.
        client.total = total;
        server.total = total;
        server.sending = true;
        client.next_read();
        server.next_send();
    });
    // The receiving side decides: the run ends when the client has all its bytes, not when the
    // server has handed them over. An error or 600 s without an end makes the run a failed one.
    const bool ok = finished.wait_for(std::chrono::seconds(600)) == std::future_status::ready && finished.get() == 0;
    if (std::getenv("NIMBERA_BENCH_UDT_STATS") != nullptr && connect_type == PTL_CONNECT_UDT)
        run_on_engine([&] {
            if (server.conn == nullptr || server.conn->device == nullptr) return;
            // The cast holds only for a reliable UDP connection, hence the test of connect_type
            // above. It has to happen before close_owner, which gives the connection up.
            auto* u = static_cast<UDT_CONN*>(server.conn->device);
            if (u->cc == nullptr) return;
            std::printf("  cwnd %u ssthresh %u peer %u rto %d srtt %d var %d min %u last %u backoff %u\n", u->cc->cwnd,
                        u->cc->ssthresh, u->peer_window, u->rtt->rto, u->rtt->srtt, u->rtt->rttvar, u->rtt->min_rtt,
                        u->rtt->last_rtt, u->rtt->backoff);
        });
    Run run;
    run.secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    run.cpu = cpu_seconds() - cpu0;
    // Decimal megabytes: 67108864 bytes in 0.5 s give 134.22 MB/s.
    run.mb_s = ok ? static_cast<double>(total) / run.secs / 1e6 : -1;
    if (std::getenv("NIMBERA_BENCH_UDT_STATS") != nullptr && connect_type == PTL_CONNECT_UDT)
        run_on_engine([&] {
            UDT_TEST_STATS st = udt_test_stats();
            std::printf("  [%.2f MB/s retr %u holes %u timeouts %u cuts %u kept %u acks %u dropped %u]\n", run.mb_s,
                        st.retransmits, st.hole_retransmits, st.timeouts, st.loss_cuts, st.losses_kept, st.acks_sent,
                        st.dropped_data);
        });
    // Cleared before the owners leave scope, so a late accept finds nullptr and take_accepted
    // leaves it alone.
    run_on_engine([&] { g_accept_into = nullptr; });
    close_owner(client);
    close_owner(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return run;
}

struct Runs {
    std::vector<Run> v;
    // Collects one field, chosen by pointer to member, from the successful runs. Rate, seconds and
    // CPU are thus summarised over the same runs.
    std::vector<double> of(double Run::*field) const {
        std::vector<double> out;
        for (const Run& r : v)
            if (r.mb_s > 0) out.push_back(r.*field);
        return out;
    }
    void print(const char* what) const {
        const std::vector<double> rates = of(&Run::mb_s);
        // Returns before bench::stats would be given an empty list.
        if (rates.empty()) {
            std::printf("%-24s failed (%zu runs)\n", what, v.size());
            return;
        }
        const bench::Stats r = bench::stats(rates), t = bench::stats(of(&Run::secs)), c = bench::stats(of(&Run::cpu));
        std::printf("%-24s %9.2f MB/s (min %.2f, max %.2f)  %.2f s  CPU %.2f s  [%zu of %zu runs]\n", what, r.median,
                    r.min, r.max, t.median, c.median, rates.size(), v.size());
    }
};

// Ratios of the pairs in which both runs succeeded.
void print_ratios(const Runs& a, const Runs& b, const char* what, double aim) {
    std::vector<double> ratios;
    // Pairs are matched by index, which works because compare adds one run to each list per round,
    // failed or not. 50 MB/s against 100 gives 0.5; above 1 means the first list was faster. aim
    // is printed, not enforced.
    for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i)
        if (a.v[i].mb_s > 0 && b.v[i].mb_s > 0) ratios.push_back(a.v[i].mb_s / b.v[i].mb_s);
    if (ratios.empty()) {
        std::printf("%-24s no pair\n", what);
        return;
    }
    const bench::Stats s = bench::stats(ratios);
    std::printf("%-24s %9.3f (min %.3f, max %.3f over %zu pairs; aim >= %.2f)\n", what, s.median, s.min, s.max,
                ratios.size(), aim);
}

// rounds pairs of runs, which of the two goes first alternating.
void compare(const char* link, uint64_t bytes, int rounds, uint16_t udt_port, uint16_t tcp_port, double aim) {
    Runs udt, tcp;
    for (int r = 0; r < rounds; ++r) {
        // With five rounds reliable UDP goes first in rounds 0, 2 and 4, and TCP in 1 and 3.
        if (r % 2 == 0) {
            udt.v.push_back(transfer(PTL_CONNECT_UDT, udt_port, bytes));
            tcp.v.push_back(transfer(PTL_CONNECT_TCP, tcp_port, bytes));
        } else {
            tcp.v.push_back(transfer(PTL_CONNECT_TCP, tcp_port, bytes));
            udt.v.push_back(transfer(PTL_CONNECT_UDT, udt_port, bytes));
        }
    }
    std::printf("-- %s, %llu bytes per run\n", link, static_cast<unsigned long long>(bytes));
    udt.print("reliable UDP");
    tcp.print("TCP");
    print_ratios(udt, tcp, "ratio reliable UDP / TCP", aim);
    std::fflush(stdout);
}

// A user-space relay between the engine's UDP port and itself (see the
// tests): every datagram delayed, some lost, with a fixed seed.
class Relay {
  public:
    // Opens two sockets on ports the kernel picks. A datagram received on one leaves through the
    // other towards the engine's port, so the engine sees the other socket as its peer and answers
    // there, which carries replies back the same way.
    Relay(uint16_t engine_port, uint32_t loss_permille, uint32_t delay_ms)
        : engine_port_(engine_port), loss_(loss_permille), delay_(delay_ms), rng_(4242) {
        for (int i = 0; i < 2; ++i) {
            fd_[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            socklen_t len = sizeof sa;
            ::getsockname(fd_[i], reinterpret_cast<sockaddr*>(&sa), &len);
            port_[i] = ntohs(sa.sin_port);
            // Asks for 4 MiB so that bursts wait in the socket; an overflow there would add losses
            // beyond the chosen rate. The kernel may grant less.
            int size = 4 << 20;
            ::setsockopt(fd_[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        // Started last, since run() uses the sockets set up above.
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The loop sees the flag after its current pass, whose poll waits about 1 ms at most. The
        // join comes before the closes because run() still uses both sockets.
        stop_ = true;
        thread_.join();
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    uint16_t port_a() const { return port_[0]; }

  private:
    void run() {
        while (!stop_) {
            // The 1 ms limit lets held datagrams go out on time even when nothing arrives; the
            // real delay can exceed delay_ by about that much.
            pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            ::poll(p, 2, 1);
            const auto now = clock_type::now();
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & POLLIN)) continue;
                for (;;) {
                    std::vector<char> b(2048);
                    ssize_t n = ::recv(fd_[side], b.data(), b.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    b.resize(static_cast<size_t>(n));
                    // Draws 0 to 999, so a loss_ of 50 drops 5%. Each direction draws separately:
                    // a datagram and its answer both get through with a chance of 0.95 * 0.95,
                    // about 90%.
                    if (std::uniform_int_distribution<uint32_t>(0, 999)(rng_) < loss_) continue;
                    held_.push_back({now + std::chrono::milliseconds(delay_), 1 - side, std::move(b)});
                }
            }
            // Every datagram gets the same delay, so the queue is already in order of due time and
            // looking at the front is enough. Varying delays would need a sorted queue.
            while (!held_.empty() && held_.front().due <= clock_type::now()) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(engine_port_);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::sendto(fd_[held_.front().side], held_.front().bytes.data(), held_.front().bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
                held_.pop_front();
            }
        }
    }
    struct Held {
        clock_type::time_point due;
        int side;
        std::vector<char> bytes;
    };
    uint16_t engine_port_;
    uint32_t loss_, delay_;
    std::mt19937 rng_;
    int fd_[2] = {-1, -1};
    uint16_t port_[2] = {0, 0};
    std::deque<Held> held_;
    // Written by the destructor and read by the relay's thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A user-space relay of TCP connections to the engine's listener: each byte
// is held 20 ms (or what is asked) each way; at most 4 MiB held per
// direction, as a path's queue would. No loss: a stream has no packets to
// lose in user space.
class TcpDelayRelay {
  public:
    TcpDelayRelay(uint16_t engine_port, uint32_t delay_ms) : engine_port_(engine_port), delay_(delay_ms) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        ::listen(listen_fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpDelayRelay() {
        // pairs_ belongs to the relay's thread while it runs, so the connections are closed after
        // the join.
        stop_ = true;
        thread_.join();
        for (Pair& p : pairs_) close_pair(p);
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }

  private:
    // Tested before each read of up to 64 KiB, so a direction can end slightly above it. With a 20
    // ms delay it also bounds the rate: 4 MiB per 20 ms is about 210 MB/s.
    static constexpr size_t kMaxHeld = 4u << 20;
    struct Chunk {
        clock_type::time_point due;
        std::vector<char> bytes;
        // Bytes already written from this chunk, so that a partial send resumes where it stopped.
        size_t sent = 0;
    };
    struct Dir {  // from fd[i] to fd[1 - i]
        std::deque<Chunk> held;
        size_t held_bytes = 0;
        // eof means the source has ended, shut that the end was passed on. They differ while held
        // chunks still have to go out.
        bool eof = false, shut = false;
    };
    // Has no destructor: copying or dropping a Pair leaves its descriptors open, and close_pair is
    // what closes them.
    struct Pair {
        int fd[2] = {-1, -1};
        Dir dir[2];
        bool dead = false;
    };
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }
    static void close_pair(Pair& p) {
        for (int& fd : p.fd)
            if (fd >= 0) ::close(fd), fd = -1;
    }
    void accept_one() {
        const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (in < 0) return;
        // Connected while still blocking, so success or failure is known here; it becomes
        // non-blocking afterwards, as pump needs. On failure the accepted side is closed too.
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(engine_port_);
        if (::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(in);
            ::close(out);
            return;
        }
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
        Pair p;
        p.fd[0] = in;
        p.fd[1] = out;
        pairs_.push_back(std::move(p));
    }
    // Reads what fd[i] has (room allowing); writes what is due to fd[1 - i].
    void pump(Pair& p, int i, short revents, clock_type::time_point now) {
        Dir& d = p.dir[i];
        // Hang-up and error count as readable so that recv is called and reports which of them it
        // is.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && !d.eof) {
            while (d.held_bytes < kMaxHeld) {
                std::vector<char> b(64 << 10);
                const ssize_t n = ::recv(p.fd[i], b.data(), b.size(), MSG_DONTWAIT);
                if (n == 0) {
                    d.eof = true;
                    break;
                }
                if (n < 0) {
                    // Having nothing to read just ends the loop. Other errors mark the pair dead,
                    // and run() then closes both ends.
                    if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                    break;
                }
                b.resize(static_cast<size_t>(n));
                d.held_bytes += b.size();
                d.held.push_back({now + std::chrono::milliseconds(delay_), std::move(b), 0});
            }
        }
        // The delay is constant, so chunks fall due in the order they were read, and bytes keep
        // their order.
        while (!d.held.empty() && d.held.front().due <= now) {
            Chunk& c = d.held.front();
            const ssize_t n =
                ::send(p.fd[1 - i], c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                break;
            }
            c.sent += static_cast<size_t>(n);
            // The peer's buffer is full: the chunk stays in front, and held_bytes drops only once
            // all of it is gone.
            if (c.sent < c.bytes.size()) break;
            d.held_bytes -= c.bytes.size();
            d.held.pop_front();
        }
        // The end of the stream is passed on after the last held byte, or data would be cut off.
        // Only the writing half is shut, so the opposite direction goes on.
        if (d.eof && d.held.empty() && !d.shut) {
            ::shutdown(p.fd[1 - i], SHUT_WR);
            d.shut = true;
        }
    }
    void run() {
        while (!stop_) {
            // The listener has index 0 and side i of pair k has 1 + 2 * k + i, so side 0 of pair 1
            // is at index 3. The loop after poll relies on this layout.
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (Pair& p : pairs_)
                for (int i = 0; i < 2; ++i) {
                    short ev = 0;
                    // A full direction stops asking for input: waiting data would otherwise wake
                    // poll at once each time. Unread bytes then fill the kernel's buffers, and TCP
                    // slows the sender.
                    if (!p.dir[i].eof && p.dir[i].held_bytes < kMaxHeld) ev |= POLLIN;
                    // fd[i] is where direction 1 - i writes, so that queue decides whether to wait
                    // for room.
                    if (!p.dir[1 - i].held.empty()) ev |= POLLOUT;
                    fds.push_back({p.fd[i], ev, 0});
                }
            ::poll(fds.data(), fds.size(), 1);
            if (fds[0].revents & POLLIN) accept_one();
            const auto now = clock_type::now();
            // accept_one may have just added a pair that has no entry in fds. With one polled pair
            // fds has 3 entries, so k = 1 fails on 4 < 3 and the new pair waits for the next pass.
            for (size_t k = 0; k < pairs_.size() && 1 + 2 * k + 1 < fds.size(); ++k) {
                Pair& p = pairs_[k];
                // Called even with no events, since held chunks fall due by the clock.
                for (int i = 0; i < 2; ++i) pump(p, i, fds[1 + 2 * k + i].revents, now);
                if (p.dead || (p.dir[0].shut && p.dir[1].shut)) {
                    close_pair(p);
                    p.dead = true;
                }
            }
            // Dead pairs are dropped after the loop, because removing one inside it would shift
            // the positions that fds is matched by.
            std::vector<Pair> alive;
            for (Pair& p : pairs_)
                if (!p.dead) alive.push_back(std::move(p));
            pairs_ = std::move(alive);
        }
    }
    uint16_t engine_port_;
    uint32_t delay_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Pair> pairs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool start_engine(const std::string& dir) {
    // The order matters: settings exist before they are set, the ports and address are set before
    // ptl_module_init, and the engine's thread runs before anything is posted to it.
    if (pw_init((dir + "/log.cfg").c_str()) != 0 || settings_init() != 0) return false;
    settings_set_int("ptl_setting.tcp_port", 0);
    settings_set_int("ptl_setting.udp_port", 0);
    settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
    settings_set_int("p2p.http_encap_state", 0);
    if (asyn_start_thread([](void*) { return socket_module_init(); }, nullptr,
                          [](void*) { return socket_module_uninit(); }, nullptr) != 0)
        return false;
    pw_set_local_ip(htonl(INADDR_LOOPBACK));
    // Stays -1 if the function never runs, so a failed post counts as a failed start.
    int32_t ret = -1;
    run_on_engine([&] {
        ret = ptl_module_init();
        ptl_set_accept_callback(take_accepted);
    });
    return ret == 0;
}

void stop_engine() {
    // Undoes start_engine in reverse: the transport is taken down on the engine's thread, so that
    // thread must still be running.
    run_on_engine([] { ptl_module_uninit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asyn_stop_thread();
    settings_uninit();
    pw_uninit();
}

// A network namespace of our own whose loopback loses 5% and delays 20 ms.
bool enter_lossy_namespace(std::string* why) {
    // Moves only the calling thread; threads started later inherit the namespace. The engine
    // therefore has to be stopped before this call and started anew after it. It usually needs
    // administrator rights, without which the netem part is skipped.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = "no network namespace (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    // Loopback starts out down in a new namespace. The commands run as children of this thread, so
    // they act on the new loopback and not on the host's.
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
        *why = "loopback of the namespace not up";
        return false;
    }
    // Each packet on loopback passes this queue, in both directions, so a round trip takes about
    // 40 ms. Here TCP loses packets too, unlike in the relay.
    if (std::system("tc qdisc add dev lo root netem loss 5% delay 20ms >/dev/null 2>&1") != 0) {
        *why = "netem not available";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional arguments in bytes: the plain loopback size, 64 MiB by default, then the size for
    // the impaired links, 4 MiB by default.
    const uint64_t loop_bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64ull << 20;
    const uint64_t lossy_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4ull << 20;
    // A writable array, since mkdtemp replaces the X characters in place; on success tmpl holds
    // the directory's name.
    char tmpl[] = "/tmp/bench_udt_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";

    if (!start_engine(dir)) {
        std::printf("engine did not start\n");
        return 0;
    }
    // The configured ports are 0, so the actual ones are asked for once the engine has started.
    compare("loopback", loop_bytes, 5, ptl_get_udp_port(), ptl_get_tcp_port(), 0.5);
    {
        // 50 per thousand is 5%. The inner block ends both relays and joins their threads before
        // stop_engine.
        Relay relay(ptl_get_udp_port(), 50, 20);
        TcpDelayRelay tcp_relay(ptl_get_tcp_port(), 20);
        compare("user-space relays: UDP 5% loss + 20 ms each way, TCP 20 ms each way", lossy_bytes, 3, relay.port_a(),
                tcp_relay.port(), 0.1);
    }
    stop_engine();

    // The same pair on a netem-impaired loopback, in a namespace of its own.
    std::string why;
    if (!enter_lossy_namespace(&why)) {
        std::printf("-- netem loopback (5%% loss, 20 ms): skipped, %s\n", why.c_str());
        return 0;
    }
    if (!start_engine(dir)) {
        std::printf("engine did not start in the namespace\n");
        return 0;
    }
    // The ports are read again, as the restarted engine has opened new sockets inside the
    // namespace.
    compare("netem loopback, 5% loss, 20 ms", lossy_bytes, 3, ptl_get_udp_port(), ptl_get_tcp_port(), 0.1);
    stop_engine();
    return 0;
}
