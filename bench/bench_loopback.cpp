// Loopback throughput of one engine TCP connection beside curl, in the same
// run: the engine reads a 1 GiB stream from a sender process over 127.0.0.1
// (through the speed limiter without limit, and unlimited), then reads the
// same 1 GiB file from nginx; curl downloads that file from the same nginx to
// /dev/null. Like with like: the runs alternate round by round; the engine's
// clock and curl's own time_total both run from the connect to the last
// byte; the figures are medians with min and max, and only the two readers of
// the same nginx are put in a ratio. Prints MB/s (10^6 bytes) and CPU
// seconds; never fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/speed_limit.h"

namespace {

using clock_type = std::chrono::steady_clock;
// The sender's byte count, the length of big.bin and the least a good engine run must receive all
// come from this constant, so the runs stay comparable if it changes. It is 1,073,741,824 bytes,
// so a run of one second prints as 1073.7 MB/s.
constexpr uint64_t kTotal = 1ull << 30;  // 1 GiB
constexpr int kRounds = 5;

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// User plus system time of all threads of this process. RUSAGE_SELF leaves child processes out, so
// the forked sender and nginx add nothing to the engine's CPU figure; curl's comes from wait4
// instead.
double cpu_self() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

struct Figure {
    double mb_s = 0;
    double cpu_s = 0;
    uint64_t bytes = 0;
    uint64_t ops = 0;
    bool ok = false;
};

void print(const char* what, const Figure& f) {
    if (!f.ok) {
        std::printf("%-44s failed (%llu bytes)\n", what, static_cast<unsigned long long>(f.bytes));
        return;
    }
    std::printf("%-44s %9.1f MB/s  %6.2f s CPU  (%llu bytes", what, f.mb_s, f.cpu_s,
                static_cast<unsigned long long>(f.bytes));
    if (f.ops != 0) std::printf(", %llu receives", static_cast<unsigned long long>(f.ops));
    std::printf(")\n");
}

// Prints the median run (by MB/s) with the smallest and largest rate of the
// successful runs; gives the median back.
Figure print_runs(const char* what, std::vector<Figure> runs) {
    std::vector<Figure> ok;
    for (const Figure& f : runs)
        if (f.ok) ok.push_back(f);
    if (ok.empty()) {
        print(what, runs.empty() ? Figure{} : runs.front());
        return Figure{};
    }
    std::sort(ok.begin(), ok.end(), [](const Figure& a, const Figure& b) { return a.mb_s < b.mb_s; });
    // An even number of good runs takes the upper of the two middle ones: of four, index 2, the
    // third slowest. It is a whole run, so the CPU time and byte count printed belong to that
    // rate.
    const Figure median = ok[ok.size() / 2];
    print(what, median);
    std::printf("%-44s (min %.1f, max %.1f MB/s over %zu runs)\n", "", ok.front().mb_s, ok.back().mb_s, ok.size());
    return median;
}

// Posts fn to the engine thread and blocks until it has run. The posted lambda captures nothing
// and gets fn and the promise through ctx. False means that the post was refused or that fn had
// not finished within 60 seconds.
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
                c->done.set_value();
            },
            &ctx) != 0)
        return false;
    return fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Binds with sin_port left at 0, so the kernel picks a free port, and reads the choice back with
// getsockname. On failure it returns -1 and leaves *port as it was; on success the caller owns the
// descriptor.
int listen_loopback(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// ---- the engine reader: chained receives until the peer closes ----

struct Reader {
    int32_t sock = -1;
    bool unlimited = false;
    std::vector<char> buf = std::vector<char>(SPEED_LIMIT_WINDOW_UNLIMITED);
    uint64_t total = 0;  // engine thread
    uint64_t ops = 0;
    // Set once, with the non-zero code that ended the chain. Until then total and ops belong to
    // the engine thread; engine_read looks at them after the future is ready.
    std::promise<int32_t> done;

    int32_t next() {
        const uint32_t len = speed_limit_get_window();
        return unlimited ? socket_recv_some_unlimited(sock, buf.data(), len, on_recv, this)
                         : socket_recv_some(sock, buf.data(), len, on_recv, this);
    }
    // Each completion counts its bytes and starts the next receive, so one receive is outstanding
    // at a time and buf can be reused. ops also counts the last callback, the one that brings the
    // closing code.
    static int32_t on_recv(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
        auto* r = static_cast<Reader*>(user);
        r->total += bytes;
        r->ops += 1;
        // A receive that can't be started puts its error into code, so it ends the chain through
        // the same line as a closed connection. Without that the promise would stay unset and
        // engine_read would keep waiting.
        if (code == 0) code = r->next();
        if (code != 0) r->done.set_value(code);
        return 0;
    }
};

int32_t on_sent(int32_t, uint32_t, char*, uint32_t, void*) { return 0; }

// Connects to port, sends request (if any) and reads until the peer closes.
Figure engine_read(uint16_t port, const std::string& request, bool unlimited, uint64_t expect_at_least) {
    Figure f;
    Reader reader;
    reader.unlimited = unlimited;
    std::promise<int32_t> connected;
    const double cpu_start = cpu_self();
    const auto start = clock_type::now();
    run_on_engine([&] {
        if (socket_create(&reader.sock, SOCKET_TYPE_STREAM) != 0) {
            connected.set_value(-100);
            return;
        }
        PW_SOCKADDR to{AF_INET, htons(port), htonl(INADDR_LOOPBACK)};
        const int32_t ret = socket_connect(
            reader.sock, &to,
            [](int32_t code, uint32_t, void* user) {
                static_cast<std::promise<int32_t>*>(user)->set_value(code);
                return 0;
            },
            &connected);
        // The callback reports a connect that was started, this line one that was refused at once.
        // Just one of them may set the promise, as a second set_value throws.
        if (ret != 0) connected.set_value(ret);
    });
    // The clock runs from the connect, as curl's time_total does.
    const double cpu0 = cpu_start;
    const auto t0 = start;
    if (connected.get_future().get() != 0) return f;
    // The send gets a bare pointer to these bytes. The copy lives until engine_read returns, after
    // the stream has ended.
    std::string req = request;
    auto result = reader.done.get_future();
    run_on_engine([&] {
        if (!req.empty()) socket_send(reader.sock, req.data(), static_cast<uint32_t>(req.size()), on_sent, nullptr);
        const int32_t ret = reader.next();
        if (ret != 0) reader.done.set_value(ret);
    });
    const int32_t code = result.get();
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    f.cpu_s = cpu_self() - cpu0;
    f.bytes = reader.total;
    f.ops = reader.ops;
    f.mb_s = static_cast<double>(reader.total) / secs / 1e6;
    // The peer's close is the normal end here, not an error; the byte count tells a whole stream
    // from one cut short. It is a lower bound because the nginx run also counts the response
    // header in total.
    f.ok = code == ERR_PEER_CLOSED && reader.total >= expect_at_least;
    run_on_engine([&] { socket_close(reader.sock); });
    return f;
}

// A sender process: accepts one connection and writes 1 GiB into it.
pid_t start_sender(uint16_t* port) {
    // Listening starts before the fork, so the parent knows the port at once and its connect is
    // queued even if the child has not reached accept yet.
    const int listener = listen_loopback(port);
    if (listener < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> chunk(1 << 20, 'z');
        uint64_t left = kTotal;
        // When the loop ends the child exits, which closes the socket; that close is the end the
        // Reader waits for. A short write is fine, since left drops by what send took, not by n.
        while (fd >= 0 && left > 0) {
            const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
            const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            left -= static_cast<uint64_t>(w);
        }
        ::_exit(0);
    }
    ::close(listener);
    return pid;
}

// ---- nginx and curl ----

struct Nginx {
    pid_t pid = -1;
    uint16_t port = 0;
};

Nginx start_nginx(const std::string& dir) {
    Nginx n;
    const int probe = listen_loopback(&n.port);
    ::close(probe);
    const std::string conf = dir + "/nginx.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return n;
    // With daemon and master process off, nginx stays the one forked child, so pid is the process
    // to signal and reap. The pid file, log and temp folders lie under dir, so main's final rm
    // clears them too.
    std::fprintf(f,
                 "daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                 "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                 "  client_body_temp_path %s/tmp_body;\n  proxy_temp_path %s/tmp_proxy;\n"
                 "  fastcgi_temp_path %s/tmp_fcgi;\n  uwsgi_temp_path %s/tmp_uwsgi;\n  scgi_temp_path %s/tmp_scgi;\n"
                 "  server { listen 127.0.0.1:%u; root %s/www; }\n}\n",
                 dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), n.port,
                 dir.c_str());
    std::fclose(f);
    n.pid = ::fork();
    if (n.pid == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e", (dir + "/error.log").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits until a connect succeeds, at most 200 tries 25 ms apart, about 5 seconds. A failed
    // exec is noticed the same way, as nothing comes to listen. Each try takes a new socket, since
    // one whose connect failed can't be relied on for another.
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(n.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (up) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(n.pid, SIGTERM);
    ::waitpid(n.pid, nullptr, 0);
    n.pid = -1;
    return n;
}

// curl's own time_total (connect to last byte) measures it, not the start of
// its process.
Figure curl_read(uint16_t port) {
    Figure f;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    int out[2];
    if (::pipe(out) != 0) return f;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("curl", "curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char text[64] = {};
    size_t got = 0;
    ssize_t n;
    // Reads until curl exits and the pipe reports its end; that needs the parent's own write end
    // closed first. At most 63 characters go in, so the zeroed text stays terminated for strtod.
    while (got + 1 < sizeof text && (n = ::read(out[0], text + got, sizeof text - 1 - got)) > 0)
        got += static_cast<size_t>(n);
    ::close(out[0]);
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return f;
    const double secs = std::strtod(text, nullptr);
    // Empty output makes strtod return 0, so secs > 0 turns it down as well. The rate computed
    // below from 0 would be infinite, but print_runs drops runs without ok.
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && secs > 0;
    f.bytes = kTotal;
    f.cpu_s = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
    f.mb_s = static_cast<double>(kTotal) / secs / 1e6;
    return f;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_loopback_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        std::printf("bench_loopback: no temporary folder\n");
        return 0;
    }
    const std::string root = dir;
    ::mkdir((root + "/www").c_str(), 0755);
    // A sparse 1 GiB file for nginx.
    const int fd = ::open((root + "/www/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const bool file_ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(kTotal)) == 0;
    if (fd >= 0) ::close(fd);

    if (pw_init((root + "/log.cfg").c_str()) != 0 || settings_init() != 0 ||
        asyn_start_thread([](void*) { return socket_module_init(); }, nullptr,
                          [](void*) { return socket_module_uninit(); }, nullptr) != 0) {
        std::printf("bench_loopback: engine did not start\n");
        return 0;
    }

    std::printf("1 GiB over 127.0.0.1, one connection each; %d rounds (the four runs alternate), median (min-max)\n",
                kRounds);
    std::vector<Figure> limited, unlimited, from_nginx, curl;
    auto add_run = [](std::vector<Figure>* runs, const Figure& f) { runs->push_back(f); };
    const Nginx nginx = file_ok ? start_nginx(root) : Nginx{};
    for (int round = 0; round < kRounds; ++round) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool no_limiter = pass == 1;
            uint16_t port = 0;
            const pid_t sender = start_sender(&port);
            if (sender < 0) continue;
            const Figure f = engine_read(port, "", no_limiter, kTotal);
            ::waitpid(sender, nullptr, 0);
            add_run(no_limiter ? &unlimited : &limited, f);
        }
        if (nginx.pid > 0) {
            add_run(&curl, curl_read(nginx.port));
            // Connection: close makes nginx close after the body, and that close ends the Reader's
            // chain. A connection kept alive would hold the run open until nginx's own time-out.
            add_run(&from_nginx,
                    engine_read(nginx.port, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                false, kTotal));
        }
    }
    print_runs("engine <- sender process (limiter, no limit)", limited);
    print_runs("engine <- sender process (unlimited)", unlimited);
    if (nginx.pid > 0) {
        const Figure engine_nginx = print_runs("engine <- nginx (limiter, no limit)", from_nginx);
        const Figure curl_nginx = print_runs("curl -o /dev/null <- nginx", curl);
        // Both medians must come from a good run, and the divisor must not be zero. 1.00 means
        // equal speed; 900 against 1200 MB/s prints 0.75.
        if (engine_nginx.ok && curl_nginx.ok && curl_nginx.mb_s > 0)
            std::printf("ratio engine / curl from the same nginx (medians): %.2f\n",
                        engine_nginx.mb_s / curl_nginx.mb_s);
        ::kill(nginx.pid, SIGTERM);
        ::waitpid(nginx.pid, nullptr, 0);
    } else {
        std::printf("nginx did not start: no curl figure\n");
    }

    asyn_stop_thread();
    settings_uninit();
    pw_uninit();
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
