// Helpers of the eMule tests: an engine with the socket layer, the module's
// pools and the kernel's data modules; a fake server run as a child process;
// a recorder of connection callbacks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/file_test_util.h"
#include "engine/p2p/emule_conn.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_pool.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace emuletest {

using namespace std::chrono_literals;

// A running eMule task record for a data manager or pipe driven alone.
inline EMULE_TASK running_task() {
    EMULE_TASK t{};
    t.head.type = 2;
    t.head.status = EMULE_TASK_RUNNING;
    return t;
}

// A script run as a child process whose first line of output is the port
// it serves on; killed on destruction.
class ChildServer {
  public:
    explicit ChildServer(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        unsigned port = 0;
        if (out != nullptr && std::fscanf(out, "%u", &port) == 1) port_ = static_cast<uint16_t>(port);
        if (out != nullptr) std::fclose(out);
    }
    ~ChildServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

inline std::string fake(const std::string& name) { return std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/" + name; }

// What a connection told its owner, in order.
struct ConnEvent {
    std::string kind;  // connected, sent, received, data, closed, error
    int32_t status = 0;
    std::string bytes;
};

class ConnRecorder {
  public:
    static const EMULE_CONN_CALLBACKS* callbacks() {
        static const EMULE_CONN_CALLBACKS table = {
            [](void* o, int32_t s) {
                self(o)->add({"connected", s, {}});
            },
            [](void* o, char* b, uint32_t n, int32_t s) {
                self(o)->add({"sent", s, std::string(b, n)});
                delete[] b;
            },
            [](void* o, char* b, uint32_t n, int32_t s) {
                self(o)->add({"received", s, std::string(b, s == 0 ? n : 0)});
            },
            [](void* o, char* b, uint32_t n, int32_t s) {
                self(o)->add({"data", s, std::string(b, s == 0 ? n : 0)});
            },
            [](void* o) {
                self(o)->add({"closed", 0, {}});
            },
            [](void* o, int32_t s) {
                self(o)->add({"error", s, {}});
            },
        };
        return &table;
    }
    // Waits until an event of that kind arrived (from the test thread).
    bool wait_for(const std::string& kind, std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            for (const ConnEvent& e : events_)
                if (e.kind == kind) return true;
            return false;
        });
    }
    std::vector<ConnEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::string kinds() {
        std::string s;
        for (const ConnEvent& e : events()) s += (s.empty() ? "" : " ") + e.kind + ":" + std::to_string(e.status);
        return s;
    }

  private:
    static ConnRecorder* self(void* o) { return static_cast<ConnRecorder*>(o); }
    void add(ConnEvent e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ConnEvent> events_;
};

// A buffer the connection takes (and the recorder frees in "sent").
inline char* copy(const std::string& s) {
    char* b = new char[s.size()];
    std::memcpy(b, s.data(), s.size());
    return b;
}

// An engine thread with settings, the socket layer, the kernel's data
// modules and the eMule pools.
class EmuleEngineTest : public kerneltest::KernelFileTest {
  protected:
    EmuleEngineTest() {
        engine_init_ = [](void*) {
            int32_t rc = socket_module_init();
            if (rc == 0) rc = emule_pools_create();
            return rc;
        };
        engine_uninit_ = [](void*) {
            emule_pools_destroy();
            return socket_module_uninit();
        };
    }
    void before_start() override {
        KernelFileTest::before_start();
        settings_set_int("data_buffer.max_alloc_buffer_size", 64 << 20);
        ASSERT_EQ(0, data_manager_module_init());
    }
    void after_stop() override {
        data_manager_module_uninit();
        KernelFileTest::after_stop();
    }
    void run(const std::function<void()>& fn) { enginetest::on_engine(fn, 20s); }
};

// A TCP port of 127.0.0.1 that was free a moment ago.
inline uint16_t free_tcp_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

inline bool accepts(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

// amuled with a configuration of its own, bound to 127.0.0.1, no servers,
// no Kad, LAN addresses allowed, upload at most 20 MB/s; stopped on
// destruction.
class Amuled {
  public:
    Amuled(const std::string& dir, uint16_t port) {
        const std::string conf =
            "[eMule]\nNick=amuled-test\nMaxUpload=20000\nMaxDownload=0\nSlotAllocation=20000\nPort=" +
            std::to_string(port) + "\nUDPPort=" + std::to_string(free_tcp_port()) +
            "\nUDPEnable=0\nAddress=127.0.0.1\nAutoconnect=0\nReconnect=0\nConnectToKad=0\nConnectToED2K=0\n"
            "TempDir=" +
            dir + "/Temp\nIncomingDir=" + dir +
            "/Incoming\nFilterLanIPs=0\nParanoidFiltering=0\n"
            "IPFilterAutoLoad=0\nUPnPEnabled=0\n[ExternalConnect]\nAcceptExternalConnections=1\n"
            "ECAddress=127.0.0.1\nECPort=" +
            std::to_string(free_tcp_port()) +
            "\nECPassword=9dd4e461268c8034f5c8564e155c67a6\nUPnPECEnabled=0\n[WebServer]\nEnabled=0\n"
            "[Obfuscation]\nIsClientCryptLayerSupported=1\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
        test_util::write_file(dir + "/amule.conf", conf);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string arg = "--config-dir=" + dir;
            ::execl("/usr/bin/amuled", "amuled", arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Amuled() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace emuletest
