// File-sharing servers of the LAN scan tests: the python fake listening on
// the given 127.0.0.x addresses at one port, killed with the test.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"

namespace lantest {

// Runs a python fake as a child process that plays several file-sharing servers at once. The
// constructor forks it and then waits for a ".ready" file beside the log, so a test checks ready()
// before it scans and reads log() afterwards to see what was asked. The object owns the child: the
// destructor kills it and reaps it.
class LanServers {
  public:
    LanServers(const std::string& dir, uint16_t port, const std::vector<int>& hosts, const std::vector<int>& plain,
               const std::vector<int>& slow = {})
        : log_(dir + "/lan.log") {
        auto join = [](const std::vector<int>& v) {
            std::string s;
            for (int h : v) s += (s.empty() ? "" : ",") + std::string("127.0.0.") + std::to_string(h);
            return s;
        };
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it aborts
            const std::string fake = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/lan_server_fake.py";
            ::execl("/usr/bin/python3", "python3", fake.c_str(), "--port", std::to_string(port).c_str(), "--hosts",
                    join(hosts).c_str(), "--no-cookie", join(plain).c_str(), "--slow", join(slow).c_str(), "--log",
                    log_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits at most 400 times 10 ms, about 4 seconds.
        for (int i = 0; i < 400 && !std::filesystem::exists(log_ + ".ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = std::filesystem::exists(log_ + ".ready");
    }
    ~LanServers() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string log() const { return test_util::read_text(log_); }

  private:
    std::string log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace lantest
