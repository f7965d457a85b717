// The page-view report queue through the public API, against a counting
// HTTP server on 127.0.0.1 that is stopped midway: reports that cannot be
// sent land in "report.data" and are sent once the server is back, also
// after a restart of the download manager.
#include "engine/manager/report_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"

namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Answers every GET with 200 and remembers each request line's path.
class CountingServer {
  public:
    ~CountingServer() { stop(); }

    bool start(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) return false;
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        running_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    void stop() {
        if (!running_) return;
        running_ = false;
        thread_.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return paths_.size();
    }
    size_t requests() const { return requests_; }

  private:
    void loop() {
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            pollfd q{c, POLLIN, 0};
            while (req.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 2000) == 1) {
                const ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            const size_t sp = req.find(' ');
            const size_t sp2 = req.find(' ', sp + 1);
            if (sp != std::string::npos && sp2 != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_);
                paths_.insert(req.substr(sp + 1, sp2 - sp - 1));
                ++requests_;
            }
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(c, reply, sizeof(reply) - 1);
            ::close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex m_;
    std::set<std::string> paths_;
    std::atomic<size_t> requests_{0};
};

class ReportQueue : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"report_queue_test"};
    std::string data;
    CountingServer server;

    void SetUp() override {
        data = tmp.path();
        ASSERT_TRUE(server.start());
        start();
    }
    void TearDown() override { ozr_uninit(); }

    void start() {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        // the engine listens on loopback only, on ports the system picks
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
    }

    // The network open on Wi-Fi (the type is told once the network is open).
    void online() {
        const int32_t rc = ozr_open_network(-1);
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
    }

    int32_t post(int i) {
        const std::string url =
            "http://127.0.0.1:" + std::to_string(server.port()) + "/?report=" + std::to_string(i) + "&x=1";
        return ozr_feedback_post(url.c_str(), static_cast<uint32_t>(url.size()));
    }

    uint64_t report_file_size() {
        struct stat st {};
        return ::stat((data + "/report.data").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
};

TEST_F(ReportQueue, UnsentReportsWaitInTheFileAndDrainOnceTheServerIsBack) {
    // the network is not open yet: the first report waits in the file
    // (its post opens the network), then goes once the network is open
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, post(i));
    EXPECT_GT(report_file_size(), 0u);
    online();
    ASSERT_TRUE(wait_for([&] { return server.count() == 3; }));
    for (int i = 3; i < 6; ++i) ASSERT_EQ(0, post(i));
    ASSERT_TRUE(wait_for([&] { return server.count() == 6; }));

    // the server goes away midway: nothing is lost
    const uint16_t port = server.port();
    server.stop();
    for (int i = 6; i < 9; ++i) ASSERT_EQ(0, post(i));
    std::this_thread::sleep_for(3500ms);  // failed, retried once, kept in the file
    ASSERT_EQ(0, ozr_uninit());
    EXPECT_GT(report_file_size(), 0u);

    // back again, in a later run of the download manager
    ASSERT_TRUE(server.start(port));
    start();
    online();
    ASSERT_TRUE(wait_for([&] { return server.count() == 9; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(9u, server.count());
    EXPECT_EQ(9u, server.requests());  // each report reached the server once
}

TEST_F(ReportQueue, PostChecksItsData) {
    EXPECT_EQ(1624, ozr_feedback_post("http://x", 9));
    EXPECT_EQ(1624, ozr_report_post(nullptr, 40));
    const std::string long_data(1024, 'a');
    EXPECT_EQ(1624, ozr_report_post(long_data.c_str(), 1024));
    EXPECT_EQ(0, server.count());
}

}  // namespace
