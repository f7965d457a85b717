// One download from three nginx servers on loopback (the same file, one of
// them throttled), run by a real data manager, connect manager and
// dispatcher on the engine thread with the test HTTP pipe: the access logs
// show the pipe budgets kept, the slow server given less of the file and
// the end-game double fetches; the file's SHA-1 is the source's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/connect_manager_settings.h"
#include "engine/kernel/connect_manager_test_hooks.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/test_http_pipe.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

// nginx on 127.0.0.1:<free port> serving <dir>/www, logging every request
// with its timing, connection and Range header.
class LoggingNginx {
  public:
    // Writes the config, forks nginx and then polls the port. If no free port is found or the
    // config can't be written, it returns early with ready_ still false, so callers must check
    // ready() before they use the server.
    LoggingNginx(const std::string& dir, const std::string& server_extra) : dir_(dir) {
        port_ = test_util::free_port();
        if (port_ <= 0) return;
        // With no daemon and no master process, the forked child is itself the server, so pid_ is
        // the process that stop() signals and waits for. The order of fields in log_format is the
        // order parse_log() scans; change both together.
        std::string text = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                           "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                           "  log_format timing '$msec $request_time $connection $status $body_bytes_sent "
                           "\"$http_range\"';\n  access_log " +
                           dir + "/access.log timing;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += std::string("  ") + t + "_temp_path " + dir + "/tmp_" + t + ";\n";
        // server_extra is pasted into the server block as it stands, so it must hold complete
        // directives with their semicolons.
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + dir + "/www;\n    " +
                server_extra + "\n  }\n}\n";
        if (!test_util::write_file(dir + "/nginx.conf", text)) return;
        pid_ = ::fork();
        // If exec fails, the child leaves through _exit, which skips the exit handlers and stream
        // buffers it inherited from the test process.
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
                    (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A successful connect is the sign that nginx is listening. It gets 200 tries 25 ms apart,
        // about 5 s.
        for (int i = 0; i < 200 && !ready_; ++i) {
            const int fd = httptest_connect(static_cast<uint16_t>(port_));
            ready_ = fd >= 0;
            if (fd >= 0) ::close(fd);
            if (!ready_) std::this_thread::sleep_for(25ms);
        }
    }
    ~LoggingNginx() { stop(); }
    // Can be called twice: the test stops each server before reading its log, and the destructor
    // then finds pid_ at -1 and does nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);  // graceful: the log is complete
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    std::string log() const { return test_util::read_text(dir_ + "/access.log"); }

  private:
    // Returns a connected socket that the caller must close, or -1 with nothing left open.
    static int httptest_connect(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct Request {
    double start, end;
    // nginx numbers connections per server, so this value identifies a connection only within one
    // log.
    uint64_t connection;
    int status;
    uint64_t bytes;
    uint64_t from, to;  // requested bytes [from, to]
    bool complete;
};

std::vector<Request> parse_log(const std::string& text) {
    std::vector<Request> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Request r{};
        double msec = 0, took = 0;
        char range[128] = {};
        // Five conversions are enough because an empty quoted range fails the sixth; range then
        // stays empty and the second scan drops the line. The width 127 leaves room for the
        // terminating zero.
        if (std::sscanf(line.c_str(), "%lf %lf %lu %d %lu \"%127[^\"]\"", &msec, &took, &r.connection, &r.status,
                        &r.bytes, range) < 5)
            continue;
        // nginx logs a request when it ends, so the logged time is the end and the start has to be
        // derived from the duration.
        r.start = msec - took;
        r.end = msec;
        // The all-ones default marks an open range such as "bytes=100-", where only the first
        // number is converted. Such a request reaches to the largest offset and is never counted
        // as complete.
        unsigned long long a = 0, b = ~0ull;
        if (std::sscanf(range, "bytes=%llu-%llu", &a, &b) < 1) continue;
        r.from = a;
        r.to = b;
        r.complete = b != ~0ull && r.bytes >= b - a + 1;
        out.push_back(r);
    }
    return out;
}

// The most connections of one log alive at once: a connection lives from its
// first request's start to its last complete request's end (a request cut
// off by the client counts until its start only: the server notices the
// close late).
int max_connections(const std::vector<std::vector<Request>>& logs) {
    // A sweep over time: each connection adds +1 at its start and -1 at its end, and the highest
    // running sum is the answer.
    std::vector<std::pair<double, int>> events;
    for (const auto& log : logs) {
        // Kept per log, since two servers can use the same connection number.
        std::map<uint64_t, std::pair<double, double>> life;
        for (const Request& r : log) {
            auto it = life.find(r.connection);
            const double end = r.complete ? r.end : r.start;
            if (it == life.end()) {
                life[r.connection] = {r.start, end};
            } else {
                it->second.first = std::min(it->second.first, r.start);
                it->second.second = std::max(it->second.second, end);
            }
        }
        for (const auto& [id, span] : life) {
            // The shift keeps a connection that replaces another from looking simultaneous: an end
            // logged at 10.001 and a start at 10.000 are swept as 10.001 and 10.002. A connection
            // whose only request was cut off has its -1 before its +1, so it doesn't raise the
            // peak itself.
            events.emplace_back(span.first + 0.002, +1);  // 2 ms of clock rounding
            events.emplace_back(span.second, -1);
        }
    }
    // Pairs sort by time and then by value, so at equal times the -1 comes before the +1 and a
    // handover isn't counted as two.
    std::sort(events.begin(), events.end());
    int now = 0, most = 0;
    for (const auto& e : events) {
        now += e.second;
        most = std::max(most, now);
    }
    return most;
}

// The owner is the pointer given to connect_manager_init_p2sp(), so that call must pass a
// DATA_MANAGER for this cast to hold.
int32_t forget_resource(void* owner, RESOURCE* res) {
    return data_manager_on_resource_freed(static_cast<DATA_MANAGER*>(owner), res);
}

// The pipes the connect manager holds (created, not yet destroyed), per
// source and in all.
struct Counts {
    std::map<RESOURCE*, int> per_source;
    int total = 0;
    // High-water marks: counted_destroy() lowers the current counts but not these, so the test can
    // check them after the pipes are gone.
    int max_total = 0;
    int max_per_source = 0;
};
// Global because the type's operations are plain function pointers with no place for test state;
// before_start() resets it.
Counts g_counts;

int32_t counted_create(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) {
    ++g_counts.total;
    g_counts.max_total = std::max(g_counts.max_total, g_counts.total);
    g_counts.max_per_source = std::max(g_counts.max_per_source, ++g_counts.per_source[res]);
    return testpipe::create(owner, res, out);
}

// The counts are updated first because p->resource must be read before the pipe is handed over for
// destruction.
int32_t counted_destroy(DATA_PIPE* p) {
    --g_counts.total;
    --g_counts.per_source[p->resource];
    return testpipe::destroy(p);
}

uint32_t pipe_speed(DATA_PIPE* p) {
    testpipe::get_speed(p);
    return p->speed;
}

// The HTTP type with the test's pipes (and the real HTTP sources).
const PIPE_TYPE_OPS kCountedHttp = [] {
    // Starts from a copy of the real type, so the operations not replaced here stay the real ones.
    PIPE_TYPE_OPS t = *http_pipe_get_type();
    t.create = counted_create;
    t.open = testpipe::connect_pipe;
    t.close = counted_destroy;
    t.speed = pipe_speed;
    return t;
}();

class ConnectManagerNginxE2E : public enginetest::EngineTest {
  protected:
    ConnectManagerNginxE2E() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    // Modules start in this order and after_stop() takes them down in reverse, with the pipe type
    // unregistered before the connect manager module goes.
    void before_start() override {
        kerneltest::start_file_modules();
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        // Range changes go through a separate table from the type's operations, so they are
        // redirected here on their own.
        pipe_interface_get_p2sp_ops()->change_range = testpipe::change_range;
        connect_manager_register_pipe_type(&kCountedHttp);
        g_counts = Counts{};
    }
    void after_stop() override {
        connect_manager_unregister_pipe_type(&kCountedHttp);
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }
};

TEST_F(ConnectManagerNginxE2E, ThreeServersOneThrottledGiveTheWholeFile) {
    // 12 MiB of pseudo-random bytes, the same on every server.
    const uint64_t size = 12ull << 20;
    std::vector<uint8_t> content(size);
    // The fixed seed gives the same file on every run, and varied bytes make a misplaced block
    // show up in the SHA-1.
    std::mt19937_64 rng(77);
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    std::vector<std::unique_ptr<LoggingNginx>> servers;
    // nginx applies limit_rate to each request, not to the whole server: five pipes on the slow
    // one could reach 120 KiB/s together, still far below one pipe at 1 MiB/s.
    const char* extras[] = {"limit_rate 1m;", "limit_rate 1m;", "limit_rate 24k;"};
    for (int i = 0; i < 3; ++i) {
        const std::string dir = dir_.path() + "/server" + std::to_string(i);
        ASSERT_TRUE(std::filesystem::create_directories(dir + "/www"));
        ASSERT_TRUE(test_util::write_file(dir + "/www/movie.bin", content));
        servers.push_back(std::make_unique<LoggingNginx>(dir, extras[i]));
        ASSERT_TRUE(servers.back()->ready());
    }
    const std::string source = dir_.path() + "/server0/www/movie.bin";
    const std::string folder = dir_.path() + "/download/";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    auto url = [&](int i) { return "http://127.0.0.1:" + std::to_string(servers[i]->port()) + "/movie.bin"; };

    auto dm = std::make_unique<DATA_MANAGER>();
    CONNECT_MANAGER cm{};
    DISPATCHER d{};
    // A failed ASSERT inside this lambda leaves only the lambda; the test body goes on after it.
    on_engine([&] {
        ASSERT_EQ(0, data_manager_init(dm.get(), nullptr));
        ASSERT_EQ(0, data_manager_set_file_and_urls(dm.get(), "movie.bin", folder.c_str(), url(0).c_str(), nullptr));
        data_manager_set_no_file_info(dm.get());
        ASSERT_EQ(0, connect_manager_init_p2sp(&cm, dm.get(), forget_resource));
        DISPATCHER_DATA_OPS ops{};
        data_manager_get_dispatcher_ops(dm.get(), &ops);
        ASSERT_EQ(0, dispatcher_init(&d, &ops, &cm));
        // The test pipes find the dispatcher through this global, so it is set before
        // dispatcher_start() and cleared before d goes away.
        testpipe::dispatcher() = &d;
        RESOURCE* origin = nullptr;
        const std::string u0 = url(0);
        ASSERT_EQ(0, connect_manager_add_origin_res(&cm, -1, u0.c_str(), u0.size(), nullptr, 0, &origin));
        data_manager_set_origin_res(dm.get(), origin);
        for (int i : {1, 2})
            ASSERT_EQ(0, connect_manager_add_server_res(&cm, -1, url(i).c_str(), url(i).size(), nullptr, 0, 0));
        ASSERT_EQ(0, dispatcher_start(&d));
    });
    uint32_t status = DM_STATUS_RUNNING;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // On a timeout status is still DM_STATUS_RUNNING, so the check after the loop fails instead of
    // the test hanging.
    while (status == DM_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        on_engine([&] {
            status = data_manager_get_status(dm.get());
            // This samples the budget only every 50 ms; the peaks in g_counts cover what happens
            // between samples.
            EXPECT_LE(cm.pipe_count, connect_manager_settings_max_pipe_num());
        });
    }
    EXPECT_EQ(DM_STATUS_FINISHED, status);
    on_engine([&] {
        dispatcher_stop(&d);
        testpipe::dispatcher() = nullptr;
        connect_manager_uninit(&cm);
        data_manager_uninit(dm.get());
    });
    // Pipes may still be live after the uninit calls. The dispatcher is torn down, and the local
    // managers go out of scope, only after this wait of up to 20 s.
    EXPECT_TRUE(kerneltest::wait_engine([&] { return testpipe::live() == 0 && dm->stopped == 0; }, 20s));
    on_engine([&] { dispatcher_uninit(&d); });

    const std::string got = folder + "movie.bin";
    EXPECT_EQ(kerneltest::run_output("sha1sum < '" + source + "' | cut -c1-40"),
              kerneltest::run_output("sha1sum < '" + got + "' | cut -c1-40"));

    // What the servers saw.
    std::vector<std::vector<Request>> logs;
    for (auto& s : servers) {
        s->stop();
        logs.push_back(parse_log(s->log()));
    }
    EXPECT_LE(g_counts.max_total, 6);
    EXPECT_LE(g_counts.max_per_source, 5);
    EXPECT_LE(max_connections(logs), 6);
    // Wrapping one log in a list of its own turns the overall count into a count per server.
    for (const auto& log : logs) EXPECT_LE(max_connections({log}), 5);
    uint64_t bytes[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (const Request& r : logs[i]) bytes[i] += r.bytes;
    // The slow server must take part, yet send less than either fast one.
    EXPECT_GT(bytes[2], 0u);
    EXPECT_LT(bytes[2], bytes[0]);
    EXPECT_LT(bytes[2], bytes[1]);
    // The sum may exceed the file size because ranges fetched twice are counted twice.
    EXPECT_GE(bytes[0] + bytes[1] + bytes[2], size);
    // The end game: ranges asked for twice at once.
    bool overlap = false;
    std::vector<Request> all;
    for (const auto& log : logs) all.insert(all.end(), log.begin(), log.end());
    // Compares pairs across all the servers and stops at the first overlap.
    for (size_t i = 0; i < all.size() && !overlap; ++i) {
        for (size_t j = i + 1; j < all.size() && !overlap; ++j) {
            const Request& a = all[i];
            const Request& b = all[j];
            // Times must truly overlap, so back-to-back requests don't count. Byte ranges include
            // both ends: [0, 99] and [99, 150] share byte 99, while [0, 99] and [100, 150] share
            // nothing.
            const bool same_time = a.start < b.end && b.start < a.end;
            const bool same_bytes = a.from <= b.to && b.from <= a.to;
            overlap = same_time && same_bytes;
        }
    }
    EXPECT_TRUE(overlap);
}

}  // namespace
