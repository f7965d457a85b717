// HTTP download speed: one download with the real HTTP pipes under a connect
// manager, dispatcher and data manager (5 connections to the server, then 1),
// fetching a file of 1 GiB from nginx on 127.0.0.1, beside `aria2c -x5 -s5`
// and `curl` on the same file from the same server, in alternating rounds:
// MB/s (median, min, max), CPU seconds, and the ratios. Prints figures;
// never fails.
// Aims: at least aria2's rate at 5 connections; at least 0.9 of curl's on one.
// NIMBERA_BENCH_HTTP_MB sets the file size in MiB (default 1024),
// NIMBERA_BENCH_HTTP_ROUNDS the rounds (default 3). Downloads go to disk;
// --shm puts them in /dev/shm. bench_download times the whole program.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Set on the engine thread while a download is being built and cleared during its teardown. While
// it is null, notify_dispatcher answers 0 and does nothing.
DISPATCHER* g_dispatcher = nullptr;

// The task's part: a pipe that wants work goes to the dispatcher.
int32_t notify_dispatcher(DATA_PIPE* pipe) {
    return g_dispatcher != nullptr ? dispatcher_pipe_changed(g_dispatcher, pipe) : 0;
}
// Handed to connect_manager_init_p2sp together with the data manager as owner, which is why the
// cast back from void* holds.
int32_t forget_resource(void* owner, RESOURCE* res) {
    return data_manager_on_resource_freed(static_cast<DATA_MANAGER*>(owner), res);
}

// Runs fn on the engine thread and waits for it.
void on_engine(const std::function<void()>& fn) {
    // These locals and whatever fn captures by reference stay valid because this function does not
    // return before fn has run. It must not be called from the engine thread, which would then
    // wait for itself.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    struct Ctx {
        const std::function<void()>* fn;
        std::mutex* m;
        std::condition_variable* cv;
        bool* done;
    } ctx{&fn, &m, &cv, &done};
    asyn_post_function(
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            (*c->fn)();
            // cv and m live on the waiting thread's stack. Notifying with the lock held keeps the
            // waiter from returning and destroying them before notify_one is done.
            std::lock_guard<std::mutex> lock(*c->m);
            *c->done = true;
            c->cv->notify_one();
        },
        &ctx);
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers both a spurious wakeup and fn having finished before this wait began.
    cv.wait(lock, [&] { return done; });
}

double cpu_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// ok stays false unless the whole file arrived, and Series leaves such runs out of its figures.
struct Run {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

// Connections per server for the next download.
void set_connections(uint32_t n) {
    // No download may be in progress here, since both modules are torn down. The pipe module goes
    // down first and comes up last, with the setting changed while both are down. The notify hook
    // is put in place after the modules are up again, so this must run before the first
    // engine_download.
    on_engine([&] {
        http_pipe_module_uninit();
        connect_manager_module_uninit();
        settings_set_int("connect_manager.max_pipe_num_each_server", static_cast<int32_t>(n));
        connect_manager_module_init();
        http_pipe_module_init();
        pipe_interface_get_p2sp_ops()->notify_dispatch = notify_dispatcher;
    });
}

// folder must end in a slash, because the file name is appended to it directly when the size is
// checked. It is emptied before the clock starts, so a file from an earlier round cannot count as
// this one's result.
Run engine_download(const std::string& url, const std::string& folder, uint64_t size) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto dm = std::make_unique<DATA_MANAGER>();
    CONNECT_MANAGER cm{};
    DISPATCHER d{};
    Run run;
    rusage before{};
    // RUSAGE_SELF covers all threads of this process, so the figure includes the engine thread's
    // work and also the polling below.
    getrusage(RUSAGE_SELF, &before);
    const auto start = clock_type::now();
    // The order follows the dependencies: the connect manager takes the data manager as owner, and
    // the dispatcher takes the data manager's ops and the connect manager. g_dispatcher and the
    // origin resource are set before the start, so that pipe changes already find the dispatcher.
    on_engine([&] {
        data_manager_init(dm.get(), nullptr);
        data_manager_set_file_and_urls(dm.get(), "movie.bin", folder.c_str(), url.c_str(), nullptr);
        data_manager_set_no_file_info(dm.get());
        connect_manager_init_p2sp(&cm, dm.get(), forget_resource);
        DISPATCHER_DATA_OPS ops{};
        data_manager_get_dispatcher_ops(dm.get(), &ops);
        dispatcher_init(&d, &ops, &cm);
        g_dispatcher = &d;
        RESOURCE* origin = nullptr;
        connect_manager_add_origin_res(&cm, -1, url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, &origin);
        data_manager_set_origin_res(dm.get(), origin);
        dispatcher_start(&d);
    });
    // The status is read on the engine thread about every 5 ms, so the measured time can run over
    // by roughly that much. After 600 s the loop gives up with the status still running, and the
    // run counts as failed.
    uint32_t status = DM_STATUS_RUNNING;
    const auto deadline = start + std::chrono::seconds(600);
    while (status == DM_STATUS_RUNNING && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        on_engine([&] { status = data_manager_get_status(dm.get()); });
    }
    // Both clocks are read before the teardown, which therefore costs the engine nothing in the
    // figures.
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    run.cpu = cpu_seconds(after) - cpu_seconds(before);
    run.ok = status == DM_STATUS_FINISHED && std::filesystem::file_size(folder + "movie.bin") == size;
    // The dispatcher stops first, and clearing g_dispatcher turns later pipe notifications into
    // no-ops. The connect manager goes before the data manager because forget_resource calls into
    // the latter.
    on_engine([&] {
        dispatcher_stop(&d);
        g_dispatcher = nullptr;
        connect_manager_uninit(&cm);
        data_manager_uninit(dm.get());
    });
    // The data manager may still be winding down after its uninit, so the loop polls until its
    // stopped field reads 0, for at most 2000 turns of 5 ms, about 10 s. The dispatcher is
    // released after that, and the three objects go when the function returns.
    for (int i = 0; i < 2000; ++i) {
        bool stopped = false;
        on_engine([&] { stopped = dm->stopped == 0; });
        if (stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    on_engine([&] { dispatcher_uninit(&d); });
    return run;
}

// A program's download: wall time and the child's CPU time.
Run program_download(const std::vector<std::string>& argv, const std::string& out, uint64_t size) {
    // The whole parent folder of out is deleted, so out needs a folder of its own: for
    // ".../aria/movie.bin" everything under ".../aria" goes.
    std::filesystem::remove_all(std::filesystem::path(out).parent_path());
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    Run run;
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // The wall time includes starting the program, while the CPU time is what wait4 reports for
    // that child alone.
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.cpu = cpu_seconds(usage);
    // With an error code, file_size returns the largest value for a missing file instead of
    // throwing, so the comparison simply fails. A program that cannot be started exits with 127
    // and fails the test before it.
    std::error_code ec;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::file_size(out, ec) == size;
    return run;
}

struct Series {
    std::string name;
    std::vector<Run> runs;
    // MB here means 2^20 bytes: 1024 MiB in 2 s gives 512.
    double mbps(const Run& r, uint64_t size) const { return double(size) / (1 << 20) / r.seconds; }
    // Sorted ascending, which median() and the front and back taken in print() rely on.
    std::vector<double> rates(uint64_t size) const {
        std::vector<double> v;
        for (const Run& r : runs)
            if (r.ok) v.push_back(mbps(r, size));
        std::sort(v.begin(), v.end());
        return v;
    }
    // Takes the upper middle value: index 1 of three runs, and also index 1 of two. 0 means that
    // no run succeeded, which main checks before dividing.
    double median(uint64_t size) const {
        const std::vector<double> v = rates(size);
        return v.empty() ? 0 : v[v.size() / 2];
    }
    // Sorted by CPU time on its own, so this value can come from a different run than the median
    // rate.
    double median_cpu() const {
        std::vector<double> v;
        for (const Run& r : runs)
            if (r.ok) v.push_back(r.cpu);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print(uint64_t size) const {
        const std::vector<double> v = rates(size);
        if (v.empty()) {
            std::printf("%-22s failed\n", name.c_str());
            return;
        }
        std::printf("%-22s %8.1f MB/s (min %.1f, max %.1f)  CPU %.2f s  [%zu of %zu runs]\n", name.c_str(),
                    median(size), v.front(), v.back(), median_cpu(), v.size(), runs.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool use_shm = argc > 1 && std::string(argv[1]) == "--shm";
    const char* mb_env = std::getenv("NIMBERA_BENCH_HTTP_MB");
    const char* rounds_env = std::getenv("NIMBERA_BENCH_HTTP_ROUNDS");
    // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. A rounds value that is not a
    // number reads as 0 and is raised to 1.
    const uint64_t size = uint64_t(mb_env != nullptr ? std::atoi(mb_env) : 1024) << 20;
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;

    test_util::TempDir tmp;
    const std::string dir = tmp.path() + "/nginx";
    std::filesystem::create_directories(dir + "/www");
    const std::string source = dir + "/www/movie.bin";
    if (std::system(("head -c " + std::to_string(size) + " /dev/urandom > '" + source + "'").c_str()) != 0) {
        std::printf("bench_http: the source file could not be made\n");
        return 0;
    }
    httptest::Nginx nginx(dir, "sendfile on; tcp_nopush on; keepalive_requests 100000;");
    if (!nginx.ready()) {
        std::printf("bench_http: nginx did not start\n");
        return 0;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin";

    // The chain stops at the first module that fails, so the later ones are not started.
    if (pw_init((tmp.path() + "/log.cfg").c_str()) != 0 || settings_init() != 0 || range_module_init() != 0 ||
        file_manager_module_init() != 0 || file_info_module_init() != 0 || data_manager_module_init() != 0 ||
        dispatcher_module_init() != 0) {
        std::printf("bench_http: the engine modules did not start\n");
        return 0;
    }
    pw_set_network_type(PW_NET_TYPE_WIFI);
    if (asyn_start_thread([](void*) { return socket_module_init(); }, nullptr,
                          [](void*) { return socket_module_uninit(); }, nullptr) != 0) {
        std::printf("bench_http: the engine thread did not start\n");
        return 0;
    }
    // on_engine works from here on, as the thread is running. These two modules must be up before
    // the first round, because set_connections begins by shutting them down.
    on_engine([] {
        connect_manager_module_init();
        http_pipe_module_init();
    });

    Series ours5{"engine, 5 connections", {}};
    Series aria{"aria2c -x5 -s5", {}};
    Series ours1{"engine, 1 connection", {}};
    Series curl{"curl", {}};
    // The downloads land on disk, as users download (in the temporary
    // folder's file system), or in memory with --shm (/dev/shm).
    char shm_template[] = "/dev/shm/nimbera_bench_http_XXXXXX";
    // mkdtemp fills in the template and returns null on failure, in which case the downloads go to
    // the temporary folder even with --shm. The heading printed later shows the folder used.
    const char* shm = use_shm ? ::mkdtemp(shm_template) : nullptr;
    const std::string outs = shm != nullptr ? std::string(shm) : tmp.path();
    const std::string out = outs + "/out/";
    // All four downloads take their turn within a round, so a slow change in the machine's load
    // touches every series rather than one.
    for (int round = 0; round < rounds; ++round) {
        set_connections(5);
        ours5.runs.push_back(engine_download(url, out, size));
        // -k1M lowers aria2's minimum split size, so that smaller files set through the
        // environment can still be split over five connections.
        aria.runs.push_back(program_download({"aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none",
                                              "--allow-overwrite=true", "-d", outs + "/aria", "-o", "movie.bin", url},
                                             outs + "/aria/movie.bin", size));
        set_connections(1);
        ours1.runs.push_back(engine_download(url, out, size));
        curl.runs.push_back(
            program_download({"curl", "-s", "-o", outs + "/curl/movie.bin", url}, outs + "/curl/movie.bin", size));
    }
    std::printf("HTTP download of %llu MiB from nginx on 127.0.0.1 into %s, %d rounds\n",
                static_cast<unsigned long long>(size >> 20), outs.c_str(), rounds);
    ours5.print(size);
    aria.print(size);
    ours1.print(size);
    curl.print(size);
    // A ratio of 0 means the other program had no successful run; the test also avoids a division
    // by zero.
    const double r5 = aria.median(size) > 0 ? ours5.median(size) / aria.median(size) : 0;
    const double r1 = curl.median(size) > 0 ? ours1.median(size) / curl.median(size) : 0;
    std::printf("ratio engine/aria2 at 5 connections: %.2f (aim >= 1.0)\n", r5);
    std::printf("ratio engine/curl on 1 connection:   %.2f (aim >= 0.9)\n", r1);

    if (shm != nullptr) std::filesystem::remove_all(outs);
    // These modules are shut down on the engine thread, so this has to come before
    // asyn_stop_thread. The modules started on the main thread follow once that thread has ended.
    on_engine([] {
        http_pipe_module_uninit();
        connect_manager_module_uninit();
    });
    asyn_stop_thread();
    dispatcher_module_uninit();
    data_manager_module_uninit();
    file_manager_module_uninit();
    range_module_uninit();
    settings_uninit();
    pw_uninit();
    return 0;
}
