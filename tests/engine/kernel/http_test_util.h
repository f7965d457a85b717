// Helpers of the HTTP message and resource tests: nginx on 127.0.0.1 with a
// server block of the test's choosing, and one blocking exchange of raw
// request bytes with it (reply read until its head and Content-Length body
// are in, or the server closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/test_util.h"

namespace httptest {

// nginx serving <dir>/www on 127.0.0.1:<free port>, in the foreground as a
// child process, with extra directives inside its server block; stopped on
// destruction.
class Nginx {
  public:
    // http_extra goes into the http block (a log_format, say), server_extra into the server block.
    Nginx(const std::string& dir, const std::string& server_extra = "", const std::string& http_extra = "") {
        port_ = test_util::free_port();
        if (port_ <= 0) return;
        const std::string conf = dir + "/nginx.conf";
        std::string text = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                           "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" + http_extra +
                           "\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            text += std::string("  ") + t + "_temp_path " + dir + "/tmp_" + t + ";\n";
        }
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + dir + "/www;\n" +
                server_extra + "\n  }\n}\n";
        if (!test_util::write_file(conf, text)) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e",
                    (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !ready_; ++i) {
            const int fd = connect_to(static_cast<uint16_t>(port_));
            ready_ = fd >= 0;
            if (fd >= 0) ::close(fd);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return static_cast<uint16_t>(port_); }

    // A blocking connection to 127.0.0.1:port; -1 on failure.
    static int connect_to(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

  private:
    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

inline bool send_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one reply from fd: until the head has ended and, when the head names
// a Content-Length, that many body bytes followed; else until the server
// closes. Each wait is bounded (2 s); the bytes read so far are returned.
inline std::string read_reply(int fd) {
    std::string got;
    size_t want = std::string::npos;
    for (int rounds = 0; rounds < 1000; ++rounds) {
        if (want != std::string::npos && got.size() >= want) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            const std::string head = got.substr(0, end);
            const size_t at = head.find("Content-Length: ");
            if (at != std::string::npos) want = end + 4 + std::stoull(head.substr(at + 16));
        }
    }
    return got;
}

}  // namespace httptest
