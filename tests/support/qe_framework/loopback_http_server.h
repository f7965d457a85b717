// A small HTTP/1.1 server on 127.0.0.1 and a port it picks, for the HTTP
// manager's tests. It counts and records every exchange and answers by path:
//
//   /ok          200, body "ok <target>"
//   /404         404, body "missing"
//   /size/<n>    200, n bytes of a repeating pattern ("0123456789...")
//   /text/<t>    200, body t
//   /cut         200 with "Content-Length: 1000", 100 bytes, then the connection closes
//   /hold        200 with "Content-Length: 2000", 1000 bytes, then waits for release(),
//                then 1000 more bytes (the connection closes when the server stops)
//   anything else  200, body "echo"
//
// Every connection answers one request and closes. Loops are bounded: the
// accept loop polls its stop flag, a held answer waits at most 60 s.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Gives HTTP client tests a real peer whose answers and timing they control. The constructor opens
// the listening socket and starts an accepting thread, which hands every connection to its own
// worker; the worker reads one request, records it, answers by path and closes. `mutex_` guards
// the workers, the records and the hold state, and `changed_` signals both that an answer is being
// held and that it may go on. A test of a half-finished download calls `waitHeld`, acts, then
// calls `release`. Destruction stops and joins all threads.
class LoopbackHttpServer {
  public:
    struct Exchange {
        std::string method;
        std::string target;
        // A field sent twice keeps its last value, because later lines overwrite earlier ones.
        std::map<std::string, std::string> fields;  // lower-case names
        std::string body;
    };

    LoopbackHttpServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system for a free port, so parallel test runs do not collide.
        // `getsockname` below reads back which one it chose.
        addr.sin_port = 0;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop uses `listen_` at once and the port must be known before
        // a test can ask for a URL.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. The flag ends the polling loops and `release` wakes held answers; joining
    // the acceptor first means no worker can be added after the swap. The listening socket is
    // closed only when nobody polls it any more.
    ~LoopbackHttpServer() {
        stop_ = true;
        release();
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        // Joined without the lock, since a worker needs `mutex_` to record its exchange and would
        // otherwise never finish.
        for (std::thread& t : workers) t.join();
        ::close(listen_);
    }

    int port() const { return port_; }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

    size_t exchangeCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return exchanges_.size();
    }
    std::vector<Exchange> exchanges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so the caller can read it while workers go on adding records.
        return exchanges_;
    }

    // Waits (up to the time-out) until n held answers have sent their first half.
    bool waitHeld(int n, double timeoutSeconds = 30) {
        std::unique_lock<std::mutex> lock(mutex_);
        // `held_` only grows, so n counts all held answers since the server started, finished ones
        // included. For a second hold on the same server wait for 2. The result is false when the
        // time runs out first.
        return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return held_ >= n; });
    }
    // Lets every held answer (now and later) finish.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never set back, so after one release a later /hold sends both halves without a pause.
        released_ = true;
        changed_.notify_all();
    }

    // The body that /size/<n> sends.
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        // The digits repeat every ten bytes: pattern(12) is "012345678901".
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
        return s;
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // Wakes every 50 ms at the latest to look at `stop_`. A blocking accept would keep the
            // destructor's join waiting for a client that never comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            // `send` may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client
            // that has gone away into an error result; without it SIGPIPE could end the whole test
            // process.
            const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the deadline; false when the peer closed or time ran out.
    bool readMore(int fd, std::string& buf) {
        // The 30 s apply to one call and start again with each, so a slow sender is cut off only
        // after a silence of that length. Each successful call appends one chunk of at most 65536
        // bytes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char tmp[65536];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    void serve(int fd) {
        std::string buf;
        size_t headEnd;
        // The blank line may arrive split over several reads, so the whole buffer is searched
        // again after each one.
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, buf)) return (void)::close(fd);
        Exchange ex;
        const std::string head = buf.substr(0, headEnd);
        // Bytes after the blank line are the start of the body and have to stay in the buffer.
        buf.erase(0, headEnd + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t sp1 = first.find(' ');
        const size_t sp2 = first.find(' ', sp1 + 1);
        ex.method = first.substr(0, sp1);
        // For "GET /ok?x=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 11 - 3 - 1 =
        // 7 characters from position 4.
        ex.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // `lineEnd` moves on before a line is examined, so skipping one without a colon cannot
        // loop forever. The last field has no line break after it and takes the rest of the head.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // The cast to unsigned char is needed because `tolower` is undefined for negative
            // values, which a plain char can hold.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            ex.fields[name] = line.substr(v);
        }
        // A request without the field, such as a plain GET, has an empty body and is answered
        // straight away.
        const size_t length = ex.fields.count("content-length") ? std::stoul(ex.fields["content-length"]) : 0;
        while (buf.size() < length)
            if (!readMore(fd, buf)) return (void)::close(fd);
        ex.body = buf.substr(0, length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before answering, so a client that has its reply will find the exchange
            // already counted.
            exchanges_.push_back(ex);
        }
        answer(fd, ex.target);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    static std::string reply(int status, const std::string& reason, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    void answer(int fd, const std::string& target) {
        // The query is dropped only for choosing the answer: "/ok?a=1" matches /ok, and its body
        // repeats the full target.
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/ok") {
            sendAll(fd, reply(200, "OK", "ok " + target));
        } else if (path == "/404") {
            sendAll(fd, reply(404, "Not Found", "missing"));
        } else if (path.rfind("/size/", 0) == 0) {
            // Both prefixes are six characters long, so `substr(6)` leaves what follows:
            // "/size/12" sends 12 bytes.
            sendAll(fd, reply(200, "OK", pattern(std::stoul(path.substr(6)))));
        } else if (path.rfind("/text/", 0) == 0) {
            sendAll(fd, reply(200, "OK", path.substr(6)));
        } else if (path == "/cut") {
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + pattern(100));
        } else if (path == "/hold") {
            // A client that has already gone is not counted as held, so `waitHeld` reports only
            // answers whose first half was handed to the socket.
            if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" + pattern(1000)))
                return;
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            // Unlocked before sending, so a slow reader cannot block the other workers or the
            // test's own calls.
            lock.unlock();
            // Continues where the first half stopped, so the whole body equals pattern(2000).
            sendAll(fd, pattern(2000).substr(1000));
        } else {
            sendAll(fd, reply(200, "OK", "echo"));
        }
    }

    int listen_ = -1;
    int port_ = 0;
    // Atomic because the acceptor and the workers read it without taking `mutex_`.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<Exchange> exchanges_;
    int held_ = 0;
    bool released_ = false;
};
