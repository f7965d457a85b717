// Running the built program in the tests: its exit status, what it printed
// and how long it took, and the small file helpers the program's tests share.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace nimbera_run {

inline const std::string kBinary = std::string(NIMBERA_BINARY_DIR) + "/tools/nimbera";

struct Result {
    int status = -1;  // exit status; -1 when it did not end in time or died of a signal
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

inline std::string text_of(const std::string& path) {
    const std::vector<uint8_t> d = test_util::read_file(path);
    return std::string(d.begin(), d.end());
}

inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Runs binary in cwd with stdout and stderr in files under tmp and the
// environment additions env ("NAME=value"). tick(pid, out_path) is called
// every 50 ms while it runs; the run is killed after `limit`.
inline Result run_binary(const std::string& binary, const std::string& tmp, const std::string& cwd,
                         const std::vector<std::string>& args, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit,
                         const std::function<void(pid_t, const std::string&)>& tick = nullptr) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const std::string out = tmp + "/out" + std::to_string(n);
    const std::string err = tmp + "/err" + std::to_string(n);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    Result r;
    const auto end = start + limit;
    int status = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        if (tick) tick(pid, out);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    r.out = text_of(out);
    r.err = text_of(err);
    return r;
}

inline std::string sha1_of(const std::string& path) {
    std::string out = test_util::capture("sha1sum < '" + path + "' | cut -c1-40");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline void write_random(const std::string& path, size_t size, uint32_t seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    ASSERT_TRUE(test_util::write_file(path, data));
}

}  // namespace nimbera_run
