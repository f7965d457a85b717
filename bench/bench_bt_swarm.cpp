// BitTorrent task download rate from local seeds.
//
//   bench_bt_swarm [payload MiB (default 1024)] [rounds (default 1)]
//
// A payload of two files and its torrent (transmission-create, 1 MiB pieces,
// an opentracker on 127.0.0.1 as its tracker) are seeded by three seeds of
// three makes: aria2c, transmission-daemon and libtorrent (python), each
// with DHT, local discovery and peer exchange off. Each round the engine's
// BitTorrent task (through the engine API) and an aria2c leecher download
// the torrent from the same seeds, one after the other (which goes first
// alternates), into fresh folders on disk; the MB/s of each (from the start
// until every file is complete) are printed with the ratio engine / aria2c,
// and at the end the median, min and max of the rates and ratios. A seed
// that cannot be started (its program missing) is left out and said so.
//
// Prints; never fails a build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "engine/manager/oz_api.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forks, sends the child's stdout and stderr to /dev/null and runs argv[0] as found on PATH,
// returning the pid without waiting. A program that cannot be run shows only as exit code 127 in
// the child, so a valid pid does not prove that the helper is up; transmission_seed therefore also
// probes a port.
pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execvp takes an array of plain char pointers. These borrow the buffers of argv's
        // strings, which stay alive in the child until exec replaces it or _exit ends it.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits after the kill so that no zombie is left. Pids of 0 or less must be skipped: kill(0) would
// signal this program's own process group, and kill(-1) every process it may signal.
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Binds to port 0, left zero by the initializer, so that the kernel picks an unused port, then
// reads the choice back with getsockname. The socket is closed before returning so that the helper
// can bind the same number itself.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Returns what the command prints to stdout, or an empty string when popen fails. The exit status
// is dropped, so the caller has to judge by the text, as main does when it looks for the hash.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// Fills the file with pseudo-random words from a fixed seed, so the same size and seed give the
// same bytes in each run. A block is 131,072 words of 8 bytes, 1 MiB; the last write is cut to
// what remains, so 2.5 MiB goes out as 1, 1 and 0.5 MiB.
void write_payload(const std::string& path, uint64_t size, uint32_t seed) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool port_open(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

// Tries about 20 times a second, so 20 seconds means up to 400 attempts 50 ms apart.
bool wait_port(int port, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (port_open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// "command -v" is built into the shell, so the question has to go through system(); status 0 means
// the tool was found.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A transmission-daemon seeding torrent from src: its settings under conf,
// both ports picked here, bound to 127.0.0.1. 0 when it could not start.
pid_t transmission_seed(const std::string& conf, const std::string& src, const std::string& torrent) {
    // Both programs are needed: the daemon does the seeding, but the torrent is handed to it
    // through transmission-remote.
    if (!have("transmission-daemon") || !have("transmission-remote")) return 0;
    std::filesystem::create_directories(conf);
    const int rpc = free_port(), peer = free_port();
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the daemon starts and reads them.
    std::ofstream(conf + "/settings.json")
        << "{\"rpc-port\": " << rpc << ", \"rpc-bind-address\": \"127.0.0.1\", "
        << "\"rpc-authentication-required\": false, \"rpc-whitelist-enabled\": false, "
        << "\"rpc-host-whitelist-enabled\": false, \"peer-port\": " << peer
        << ", \"peer-port-random-on-start\": false, \"bind-address-ipv4\": \"127.0.0.1\", "
        << "\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, "
        << "\"port-forwarding-enabled\": false, \"utp-enabled\": false, \"download-dir\": \"" << src
        << "\", \"incomplete-dir-enabled\": false, \"ratio-limit-enabled\": false, "
        << "\"idle-seeding-limit-enabled\": false, \"message-level\": 0, \"start-added-torrents\": true}";
    // The -f flag keeps the daemon in the foreground, so this pid is the daemon itself and stop()
    // reaches it.
    const pid_t pid = spawn({"transmission-daemon", "-f", "-g", conf});
    // transmission-remote can only add the torrent once the RPC port answers. On either failure
    // below the daemon is stopped here, because the caller gets 0 and has no pid to clean up.
    if (!wait_port(rpc, 20)) {
        stop(pid);
        return 0;
    }
    const std::string remote = "transmission-remote 127.0.0.1:" + std::to_string(rpc);
    // The -w folder is the one that already holds the payload, so the daemon finds the data
    // complete and seeds it.
    if (std::system((remote + " -a '" + torrent + "' -w '" + src + "' >/dev/null 2>&1").c_str()) != 0) {
        stop(pid);
        return 0;
    }
    return pid;
}

// A libtorrent seed (python) announcing to the torrent's tracker. 0 when
// python's libtorrent is missing.
pid_t libtorrent_seed(const std::string& src, const std::string& torrent) {
    // The import is tried beforehand because spawn() cannot report that the script died on a
    // missing module.
    if (std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") != 0) return 0;
    // Several connections per address are allowed because all peers of this swarm share 127.0.0.1.
    // The script ends by itself after an hour, which also bounds its life if nobody stops it.
    const std::string script =
        "import sys, time, libtorrent as lt\n"
        "ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,\n"
        "    'enable_upnp': False, 'enable_natpmp': False, 'enable_outgoing_utp': False,\n"
        "    'enable_incoming_utp': False, 'allow_multiple_connections_per_ip': True, 'alert_mask': 0})\n"
        "h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2]})\n"
        "deadline = time.time() + 3600\n"
        "while time.time() < deadline: time.sleep(1)\n";
    return spawn({"/usr/bin/python3", "-c", script, torrent, src});
}

// Seconds for the engine's task, or a negative value on failure.
double engine_run(const std::string& torrent, const std::string& dir) {
    // The settings exist before oz_init and are torn down after oz_uninit, so each round starts
    // and ends a whole engine inside this process. The bind address is set between the two starts.
    pw_set_network_type(PW_NET_TYPE_NONE);
    settings_init();
    settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
    if (oz_init(nullptr) != 0) return -1;
    const std::string folder = dir + "/";
    const uint32_t selected[2] = {0, 1};
    uint32_t id = 0;
    double seconds = -1;
    // The clock starts before the task is created, so reading the torrent and reaching the peers
    // count, but engine start-up does not.
    const auto start = Clock::now();
    if (oz_create_bt_task(torrent.c_str(), static_cast<uint32_t>(torrent.size()), folder.c_str(),
                          static_cast<uint32_t>(folder.size()), selected, 2, 2, &id) == 0 &&
        oz_start_task(id) == 0) {
        const auto limit = start + std::chrono::minutes(30);
        while (Clock::now() < limit) {
            OZ_TASK_STATUS s{};
            // Status 3 yields a time and status 4 ends the wait with seconds still at -1, as does
            // passing the 30 minute limit. Polling each 20 ms can add about that much to the
            // result.
            if (oz_get_task_info(id, &s) == 0 && (s.status == 3 || s.status == 4)) {
                if (s.status == 3) seconds = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        oz_stop_task(id);
        oz_delete_task(id);
    }
    oz_uninit();
    settings_uninit();
    return seconds;
}

// With --seed-time=0 aria2c exits as soon as the download is complete, so the return of system()
// marks the end. The time includes starting the process; any non-zero status gives -1.
double aria2_run(const std::string& torrent, const std::string& dir) {
    const auto start = Clock::now();
    const int rc = std::system(("aria2c -q --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
                                "--enable-peer-exchange=false --listen-port=" +
                                std::to_string(free_port()) + " -d '" + dir + "' '" + torrent + "' >/dev/null 2>&1")
                                   .c_str());
    if (rc != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    char tmpl[] = "/tmp/bench_bt_swarm_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string root = tmpl;
    ::chmod(root.c_str(), 0755);
    const std::string src = root + "/src";
    std::filesystem::create_directories(src + "/Swarm");
    const uint64_t total = mib << 20;
    // The odd 12,345 bytes keep the border between the files off a piece boundary. For 1024 MiB
    // the first file gets 715,840,227 bytes and the second 357,901,597, so one 1 MiB piece spans
    // both.
    write_payload(src + "/Swarm/one.bin", total / 3 * 2 + 12345, 1);
    write_payload(src + "/Swarm/two.bin", total - (total / 3 * 2 + 12345), 2);
    // The tracker's port is chosen before the torrent is made because the announce URL is stored
    // in it.
    const int tracker_port = free_port();
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::string torrent = root + "/swarm.torrent";
    if (std::system(("transmission-create -s 1024 -t '" + announce + "' -o '" + torrent + "' '" + src +
                     "/Swarm' >/dev/null 2>&1")
                        .c_str()) != 0)
        return 1;
    const std::string shown = capture("transmission-show '" + torrent + "'");
    const size_t at = shown.find("Hash: ");
    if (at == std::string::npos) return 1;
    const std::string list = root + "/whitelist";
    // The hash starts 6 characters after the match, past "Hash: ", and is 40 hex digits for a
    // 20-byte SHA-1. The tracker gets this list through -w and serves only the torrents named
    // there.
    std::ofstream(list) << shown.substr(at + 6, 40) << "\n";
    ::chmod(list.c_str(), 0644);
    std::vector<pid_t> helpers;
    // The tracker is started ahead of the seeds, which announce to it.
    helpers.push_back(spawn({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker_port), "-P",
                             std::to_string(tracker_port), "-w", list}));
    std::string seeds = "aria2c";
    // A seed ratio of 0 makes aria2c seed without end, and -V has it check the existing files
    // first, so it finds them complete instead of downloading.
    helpers.push_back(
        spawn({"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
               "--enable-peer-exchange=false", "--listen-port=" + std::to_string(free_port()), "-d", src, torrent}));
    if (const pid_t t = transmission_seed(root + "/transmission", src, torrent); t > 0) {
        helpers.push_back(t);
        seeds += ", transmission-daemon";
    } else {
        seeds += ", (no transmission-daemon)";
    }
    if (const pid_t l = libtorrent_seed(src, torrent); l > 0) {
        helpers.push_back(l);
        seeds += ", libtorrent";
    } else {
        seeds += ", (no libtorrent)";
    }
    // The wait grows with the payload in whole seconds: 1024 MiB gives 3 + 8 = 11 s, and anything
    // under 128 MiB gives 3 s.
    std::this_thread::sleep_for(std::chrono::seconds(3 + mib / 128));  // the seeds check their files and announce
    // Rates are in units of 10^6 bytes, so a 1024 MiB payload counts as about 1073.7 MB.
    const double mb = double(total) / 1e6;
    std::printf("bt swarm: %llu MiB from seeds on 127.0.0.1: %s\n", static_cast<unsigned long long>(mib),
                seeds.c_str());
    std::fflush(stdout);
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
        const std::string a = root + "/engine" + std::to_string(r), b = root + "/aria2" + std::to_string(r);
        std::filesystem::create_directories(a);
        std::filesystem::create_directories(b);
        double te = -1, ta = -1;
        if (r % 2 == 0) {
            te = engine_run(torrent, a);
            ta = aria2_run(torrent, b);
        } else {
            ta = aria2_run(torrent, b);
            te = engine_run(torrent, a);
        }
        std::printf("round %d (%s first): engine %s MB/s, aria2c %s MB/s", r + 1, r % 2 == 0 ? "engine" : "aria2c",
                    te > 0 ? std::to_string(mb / te).c_str() : "failed",
                    ta > 0 ? std::to_string(mb / ta).c_str() : "failed");
        // A failed run is negative and stays out of the figures; a ratio needs both runs of the
        // round. The rates share the same size, so their ratio is ta / te: 10 s for the engine
        // against 8 s for aria2c gives 0.80.
        if (te > 0) ours.push_back(mb / te);
        if (ta > 0) theirs.push_back(mb / ta);
        if (te > 0 && ta > 0) {
            std::printf(", ratio %.2f", ta / te);
            ratios.push_back(ta / te);
        }
        std::printf("\n");
        std::fflush(stdout);
        // Deleting both copies after each round keeps disk use to about the payload and two
        // downloads, however many rounds run.
        std::filesystem::remove_all(a);
        std::filesystem::remove_all(b);
    }
    const bench::Stats e = bench::stats(ours), g = bench::stats(theirs), q = bench::stats(ratios);
    std::printf("engine %.1f MB/s (min %.1f, max %.1f); aria2c %.1f MB/s (min %.1f, max %.1f)\n", e.median, e.min,
                e.max, g.median, g.min, g.max);
    std::printf("ratio engine/aria2c per round: median %.2f (min %.2f, max %.2f) over %zu rounds (aim 1.0)\n", q.median,
                q.min, q.max, ratios.size());
    // The helpers use files under root, so they are stopped before the folder is removed.
    for (pid_t p : helpers) stop(p);
    std::filesystem::remove_all(root);
    return 0;
}
