// Whole-program download speed, as a user meets it: the `nimbera` program
// beside curl and aria2c, each a process of its own fetching the same file
// from the same local server into a folder on disk, timed the same way
// (wall time, and the process's CPU time, peak memory and context switches
// from wait4). Rounds alternate the order of each pair; the ratios are taken
// pair by pair (ours / peer's rate) and printed with their median, min and
// max. One more run of each program under `strace -f -c` gives system calls
// per MiB. Prints figures; never fails.
//
//   bench_download [--shm] [--rounds N] [--mb N] [--program PATH] [--baseline PATH] [--only KIND]
//     --shm       download into /dev/shm instead of a folder on disk
//     --rounds    pairs of each kind (default 3)
//     --mb        file size in MiB (default 1024)
//     --program   the program (default: tools/nimbera beside bench/)
//     --baseline  another build of the program as each pair's peer instead of
//                 curl or aria2c (an older binary, to weigh a change)
//     --only      http1, default or ftp: that pair alone
//
// Pairs: HTTP one connection (nimbera with
// connect_manager.max_pipe_num_each_server=1) against curl; HTTP default task
// against `aria2c -x5 -s5`; FTP from vsftpd against curl.
// Aims: one connection at least 0.9 of curl; the default task at least 1.0
// of aria2c; CPU per GiB at most twice curl's; FTP at least 0.9 of curl.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "common/test_util.h"
#include "engine/kernel/http_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;       // user + system
    double rss_mib = 0;   // peak resident set
    double switches = 0;  // voluntary + involuntary context switches
};

double secs(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs argv in a fresh output folder; ok when it exits 0 and `out` has `size` bytes.
Run run_program(const std::vector<std::string>& argv, const std::string& folder, const std::string& out, uint64_t size,
                const std::string& strace_out = "") {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<std::string> full;
    if (!strace_out.empty()) full = {"strace", "-f", "-c", "-o", strace_out};
    full.insert(full.end(), argv.begin(), argv.end());
    Run run;
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (auto& a : full) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
    run.rss_mib = double(usage.ru_maxrss) / 1024.0;
    run.switches = double(usage.ru_nvcsw + usage.ru_nivcsw);
    std::error_code ec;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::file_size(out, ec) == size;
    std::filesystem::remove_all(folder, ec);
    return run;
}

// The "total" line of an `strace -c` summary: system calls made.
double strace_total(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    double calls = 0;
    while (std::getline(in, line)) {
        if (line.find("total") == std::string::npos) continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // "100.00 secs usecs/call calls [errors] total"
        if (w.size() >= 5) calls = std::atof(w[3].c_str());
    }
    return calls;
}

struct Side {
    std::string name;
    std::vector<std::string> argv;  // run in the output folder
    std::string out_name;           // the file it leaves there
    std::vector<Run> runs;
};

struct Pair {
    std::string title;
    Side ours, peer;
};

void print_pair(const Pair& p, uint64_t size, double ours_calls, double peer_calls) {
    const double mib = double(size) / (1 << 20);
    std::vector<double> ratios, our_rates, peer_rates, our_cpu, peer_cpu, our_rss, peer_rss, our_sw, peer_sw;
    for (size_t i = 0; i < p.ours.runs.size() && i < p.peer.runs.size(); ++i) {
        const Run& a = p.ours.runs[i];
        const Run& b = p.peer.runs[i];
        if (a.ok) {
            our_rates.push_back(mib / a.seconds);
            our_cpu.push_back(a.cpu * 1024 / mib);
            our_rss.push_back(a.rss_mib);
            our_sw.push_back(a.switches / mib);
        }
        if (b.ok) {
            peer_rates.push_back(mib / b.seconds);
            peer_cpu.push_back(b.cpu * 1024 / mib);
            peer_rss.push_back(b.rss_mib);
            peer_sw.push_back(b.switches / mib);
        }
        if (a.ok && b.ok) ratios.push_back(b.seconds / a.seconds);
    }
    std::printf("\n== %s\n", p.title.c_str());
    const auto line = [&](const Side& s, const std::vector<double>& rates, const std::vector<double>& cpu,
                          const std::vector<double>& rss, const std::vector<double>& sw, double calls) {
        if (rates.empty()) {
            std::printf("  %-34s failed (%zu runs)\n", s.name.c_str(), s.runs.size());
            return;
        }
        const bench::Stats r = bench::stats(rates);
        std::printf(
            "  %-34s %7.1f MiB/s (min %.1f, max %.1f)  CPU %.2f s/GiB  peak RSS %.1f MiB  "
            "%.1f switches/MiB",
            s.name.c_str(), r.median, r.min, r.max, bench::stats(cpu).median, bench::stats(rss).max,
            bench::stats(sw).median);
        if (calls > 0) std::printf("  %.0f syscalls/MiB", calls / mib);
        std::printf("\n");
    };
    line(p.ours, our_rates, our_cpu, our_rss, our_sw, ours_calls);
    line(p.peer, peer_rates, peer_cpu, peer_rss, peer_sw, peer_calls);
    if (ratios.empty()) {
        std::printf("  ratio: no pair where both finished\n");
        return;
    }
    const bench::Stats r = bench::stats(ratios);
    std::printf("  rate ratio ours/peer per pair: median %.2f (min %.2f, max %.2f) over %zu pairs\n", r.median, r.min,
                r.max, ratios.size());
    if (!our_cpu.empty() && !peer_cpu.empty() && bench::stats(peer_cpu).median > 0)
        std::printf("  CPU ratio ours/peer: %.2f\n", bench::stats(our_cpu).median / bench::stats(peer_cpu).median);
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool shm = false;
    int rounds = 3;
    uint64_t mb = 1024;
    std::string program, baseline, only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--shm") {
            shm = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--mb" && i + 1 < argc) {
            mb = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::printf(
                "usage: bench_download [--shm] [--rounds N] [--mb N] [--program PATH] [--baseline PATH] "
                "[--only http1|default|ftp]\n");
            return 0;
        }
    }
    if (program.empty()) {
        program =
            (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "nimbera").string();
    }
    if (!std::filesystem::exists(program)) {
        std::printf("bench_download: %s not found (build the program first)\n", program.c_str());
        return 0;
    }
    const uint64_t size = mb << 20;

    // Sources and servers live in a folder of their own; outputs on disk
    // beside it (the current folder's file system) unless --shm.
    test_util::TempDir tmp;
    const std::string www = tmp.path() + "/nginx/www";
    std::filesystem::create_directories(www);
    const std::string source = www + "/movie.bin";
    if (std::system(("head -c " + std::to_string(size) + " /dev/urandom > '" + source + "'").c_str()) != 0) {
        std::printf("bench_download: the source file could not be made\n");
        return 0;
    }
    httptest::Nginx nginx(tmp.path() + "/nginx", "sendfile on; tcp_nopush on; keepalive_requests 100000;");
    if (!nginx.ready()) {
        std::printf("bench_download: nginx did not start\n");
        return 0;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin";

    std::string out_root;
    if (shm) {
        char t[] = "/dev/shm/nimbera_bench_XXXXXX";
        if (::mkdtemp(t) != nullptr) out_root = t;
    }
    if (out_root.empty()) {
        out_root = std::filesystem::current_path().string() + "/bench_download_out";
        std::filesystem::create_directories(out_root);
    }
    const std::string folder = out_root + "/dl";
    const std::string data_dir = out_root + "/data";
    std::printf("bench_download: %llu MiB, %d rounds, into %s (%s)\n", static_cast<unsigned long long>(mb), rounds,
                folder.c_str(), shm ? "memory" : "disk");

    const auto nimbera = [&](std::vector<std::string> extra) {
        std::vector<std::string> v{program, "-d", folder, "--data-dir", data_dir};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    // With a baseline each pair is this build against that one, run the same way.
    const auto peer_side = [&](Side side, const std::vector<std::string>& ours) {
        if (baseline.empty()) return side;
        std::vector<std::string> v = ours;
        v[0] = baseline;
        return Side{"baseline", v, "movie.bin", {}};
    };
    const auto wanted = [&](const char* kind) { return only.empty() || only == kind; };

    std::vector<Pair> pairs;
    if (wanted("http1")) {
        const auto one = nimbera({"--set", "connect_manager.max_pipe_num_each_server=1", url});
        pairs.push_back(Pair{"HTTP, one connection, beside curl", Side{"nimbera (1 connection)", one, "movie.bin", {}},
                             peer_side(Side{"curl", {"curl", "-s", "-o", "movie.bin", url}, "movie.bin", {}}, one)});
    }
    if (wanted("default") && (have("aria2c") || !baseline.empty())) {
        pairs.push_back(
            Pair{"HTTP, the default task, beside aria2c -x5 -s5", Side{"nimbera", nimbera({url}), "movie.bin", {}},
                 peer_side(Side{"aria2c -x5 -s5",
                                {"aria2c", "-q", "-x5", "-s5", "--file-allocation=none", "-o", "movie.bin", url},
                                "movie.bin",
                                {}},
                           nimbera({url}))});
    }

    // FTP from vsftpd, anonymous, the same file.
    pid_t ftp_pid = -1;
    if (wanted("ftp") && have("vsftpd")) {
        const int port = test_util::free_port();
        const std::string ftp_root = tmp.path() + "/nginx/www";
        const std::string conf = tmp.path() + "/vsftpd.conf";
        const std::string text =
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
            "\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nanon_root=" + ftp_root +
            "\nno_anon_password=YES\nrun_as_launching_user=YES\npasv_enable=YES\nseccomp_sandbox=NO\n"
            "background=NO\nconnect_from_port_20=NO\nsecure_chroot_dir=" +
            ftp_root + "\n";
        if (port > 0 && test_util::write_file(conf, text)) {
            ftp_pid = ::fork();
            if (ftp_pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execl("/usr/sbin/vsftpd", "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 200; ++i) {
                const int fd = httptest::Nginx::connect_to(static_cast<uint16_t>(port));
                if (fd >= 0) {
                    ::close(fd);
                    break;
                }
                ::usleep(25000);
            }
            const std::string ftp_url = "ftp://127.0.0.1:" + std::to_string(port) + "/movie.bin";
            pairs.push_back(Pair{"FTP from vsftpd, beside curl", Side{"nimbera", nimbera({ftp_url}), "movie.bin", {}},
                                 peer_side(Side{"curl", {"curl", "-s", "-o", "movie.bin", ftp_url}, "movie.bin", {}},
                                           nimbera({ftp_url}))});
        }
    }

    for (Pair& p : pairs) {
        for (int r = 0; r < rounds; ++r) {
            Side* first = r % 2 == 0 ? &p.ours : &p.peer;
            Side* second = r % 2 == 0 ? &p.peer : &p.ours;
            for (Side* s : {first, second}) {
                std::filesystem::remove_all(data_dir);
                s->runs.push_back(run_program(s->argv, folder, folder + "/" + s->out_name, size));
            }
        }
        double ours_calls = 0, peer_calls = 0;
        if (have("strace")) {
            const std::string trace = out_root + "/strace.txt";
            std::filesystem::remove_all(data_dir);
            if (run_program(p.ours.argv, folder, folder + "/" + p.ours.out_name, size, trace).ok)
                ours_calls = strace_total(trace);
            if (run_program(p.peer.argv, folder, folder + "/" + p.peer.out_name, size, trace).ok)
                peer_calls = strace_total(trace);
        }
        print_pair(p, size, ours_calls, peer_calls);
        std::fflush(stdout);
    }
    if (ftp_pid > 0) {
        ::kill(ftp_pid, SIGKILL);
        ::waitpid(ftp_pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(out_root, ec);
    return 0;
}
