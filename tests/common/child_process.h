// A program the test starts (a tracker, a seed, a fake peer), killed at the
// end; its standard error goes nowhere, its standard output to the test when
// asked for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test_util {

// A child process, killed on destruction; with read_line its first line of
// output is kept, and next_line reads the ones after it.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool read_line = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(read_line ? fds[1] : null, 1);
            ::dup2(null, 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        if (read_line) line_ = next_line();
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line of output, without its line end ("" when there was none).
    const std::string& line() const { return line_; }
    // The next line of output, without its line end; "" at the end of output.
    std::string next_line() {
        char buf[512];
        if (out_ == nullptr || std::fgets(buf, sizeof(buf), out_) == nullptr) return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string line_;
};

}  // namespace test_util
