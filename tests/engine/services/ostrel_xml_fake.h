// The offline-space XML fake (tests/fakes/ostrel_xml_fake.py) serving the
// files of a folder on host:port, each request logged as one JSON line;
// killed with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/test_util.h"

namespace ostreltest {

using json = nlohmann::json;

// A fake's request log: one JSON document a line.
inline std::vector<json> json_lines(const std::string& path) {
    std::vector<json> out;
    const std::string text = test_util::read_text(path);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(json::parse(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

class FakeHttp {
  public:
    // On host:port (port 0: a free one), serving the files of dir/<name>.
    explicit FakeHttp(const std::string& dir, const std::string& name = "srv", const std::string& host = "127.0.0.1",
                      int port = 0)
        : dir_(dir + "/" + name), log_(dir + "/" + name + ".log") {
        ::mkdir(dir_.c_str(), 0755);
        const std::string port_file = dir + "/" + name + ".port";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it aborts
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_xml_fake.py";
            const int fd = ::open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, 1);
            const std::string port_text = std::to_string(port);
            ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", dir_.c_str(), log_.c_str(), host.c_str(),
                    port_text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~FakeHttp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }
    void put(const std::string& name, const std::string& content) { test_util::write_file(dir_ + "/" + name, content); }
    std::vector<json> requests() const { return json_lines(log_); }

  private:
    std::string dir_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ostreltest
