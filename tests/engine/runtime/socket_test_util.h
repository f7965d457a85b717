// Helpers of the socket-layer tests: a running engine with the socket layer,
// a collector of socket callbacks, and small real servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/asyn.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/pw_test_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/speed_limit.h"

namespace socktest {

using namespace std::chrono_literals;

// Runs fn on the engine thread and waits for it (socket work may wait on the network).
inline void on_engine(const std::function<void()>& fn) { enginetest::on_engine(fn, 20s); }

struct Event {
    int32_t code = 0;
    uint32_t pending = 0;
    char* buffer = nullptr;
    uint32_t bytes = 0;
    int32_t new_socket = -1;
    PW_SOCKADDR from{};
};

// Collects socket callbacks; user_data must point at it.
class Events {
  public:
    // Runs on the engine thread after the event was recorded.
    std::function<void(const Event&)> hook;

    static int32_t on_connect(int32_t code, uint32_t pending, void* user) {
        Event e;
        e.code = code;
        e.pending = pending;
        return static_cast<Events*>(user)->add(e);
    }
    static int32_t on_accept(int32_t code, uint32_t pending, int32_t new_socket, void* user) {
        Event e;
        e.code = code;
        e.pending = pending;
        e.new_socket = new_socket;
        return static_cast<Events*>(user)->add(e);
    }
    static int32_t on_io(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user) {
        Event e;
        e.code = code;
        e.pending = pending;
        e.buffer = buffer;
        e.bytes = bytes;
        return static_cast<Events*>(user)->add(e);
    }
    static int32_t on_recvfrom(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, PW_SOCKADDR* from,
                               void* user) {
        Event e;
        e.code = code;
        e.pending = pending;
        e.buffer = buffer;
        e.bytes = bytes;
        if (from != nullptr) e.from = *from;
        return static_cast<Events*>(user)->add(e);
    }

    bool wait_for(size_t n, std::chrono::milliseconds timeout = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

  private:
    int32_t add(const Event& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        if (hook) hook(e);
        cv_.notify_all();
        return 0;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

inline PW_SOCKADDR loopback(uint16_t port) { return PW_SOCKADDR{AF_INET, htons(port), htonl(INADDR_LOOPBACK)}; }

// A blocking listener on 127.0.0.1 with a port of its own.
inline int listen_loopback(uint16_t* port, int backlog = 64) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A free port on 127.0.0.1 for a server the test starts itself.
inline uint16_t free_port() {
    uint16_t port = 0;
    int fd = listen_loopback(&port);
    ::close(fd);
    return port;
}

// A port on 127.0.0.1 that refuses connections for the rest of the test
// process: it stays bound without listening. A port merely closed again can
// be handed to a listener of a test running beside this one, whose server
// would then answer in place of the refusal.
inline uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return 0;
    }
    return ntohs(sa.sin_port);  // fd stays open on purpose
}

inline bool read_full(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool write_full(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A server thread on 127.0.0.1: each accepted connection is handed to serve()
// on a thread of its own. Stops (and joins) on destruction.
class Server {
  public:
    explicit Server(std::function<void(int fd)> serve, int backlog = 128) : serve_(std::move(serve)) {
        listener_ = listen_loopback(&port_, backlog);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_.store(true);
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    std::atomic<bool>& stopping() { return stop_; }

  private:
    void run() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] {
                serve_(fd);
                ::close(fd);
            });
        }
    }
    std::function<void(int)> serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// Waits up to timeout for the fd to be readable (stop-aware loops).
inline bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Echoes everything until the peer closes or the server stops.
inline std::function<void(int)> echo_service(std::atomic<bool>* stop) {
    return [stop](int fd) {
        char buf[16384];
        while (!stop->load()) {
            if (!readable(fd, 50)) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (!write_full(fd, buf, static_cast<size_t>(n))) return;
        }
    };
}

// nginx serving the files of <dir>/www on 127.0.0.1, started as a child in the
// foreground with its own configuration in dir; stopped on destruction.
class Nginx {
  public:
    explicit Nginx(const std::string& dir) : dir_(dir) {
        port_ = free_port();
        const std::string conf = dir + "/nginx.conf";
        pwtest::write_file(conf, "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                                     "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                     "  client_body_temp_path " +
                                     dir + "/tmp_body;\n  proxy_temp_path " + dir +
                                     "/tmp_proxy;\n  fastcgi_temp_path " + dir + "/tmp_fcgi;\n  uwsgi_temp_path " +
                                     dir + "/tmp_uwsgi;\n  scgi_temp_path " + dir +
                                     "/tmp_scgi;\n  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " +
                                     dir + "/www; }\n}\n");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e",
                    (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the port answers.
        for (int i = 0; i < 200 && !ready_; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port_);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (!ready_) std::this_thread::sleep_for(25ms);
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// An engine thread with the socket layer started as its init.
class SocketEngineTest : public enginetest::EngineTest {
  protected:
    SocketEngineTest() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }

    // Settings to store before the engine starts.
    virtual void preset() {}

    void before_start() override {
        ASSERT_EQ(0, settings_init());
        preset();
    }
    void after_stop() override { settings_uninit(); }

    int32_t make_socket(int32_t type = SOCKET_TYPE_STREAM) {
        int32_t s = -1;
        int32_t ret = -100;
        on_engine([&] { ret = socket_create(&s, type); });
        EXPECT_EQ(0, ret);
        return s;
    }
    void close_socket(int32_t s) {
        on_engine([&] { socket_close(s); });
    }
    uint32_t pending(int32_t s, uint32_t type = DEVICE_TYPE_TCP) {
        uint32_t count = 99;
        on_engine([&] { socket_pending_count(s, type, &count); });
        return count;
    }
    // Connects s to 127.0.0.1:port and waits; the callback's code.
    int32_t connect_to(int32_t s, uint16_t port) {
        Events ev;
        int32_t ret = -100;
        PW_SOCKADDR to = loopback(port);
        on_engine([&] { ret = socket_connect(s, &to, Events::on_connect, &ev); });
        if (ret != 0) return ret;
        EXPECT_TRUE(ev.wait_for(1));
        return ev.events().at(0).code;
    }
};

}  // namespace socktest
