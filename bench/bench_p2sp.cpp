// One P2SP task downloading a file (200 MiB by default) from its origin and
// two mirrors, three nginx servers on loopback, beside aria2c fetching the
// same file from the same three URLs (three connections, one per server).
// Alternating paired runs; each side is timed from its start to the file
// complete in the folder (the task: status success, i.e. checked and renamed;
// aria2c: the process ended). Prints the median, min and max throughput of
// both sides and the ratio of the medians, and the SHA-1 check of the task's
// file. Never fails.
//
//     bench_p2sp [MiB] [runs]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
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
#include "engine/kernel/http_resource.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/p2sp_task_test_hooks.h"
#include "engine/kernel/res_query.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
    double median, min, max;
};

// Takes v by value to sort its own copy. v must not be empty; main checks that first. An even
// count gives the upper middle: 10, 20, 30 and 40 yield 30.
Figures summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs fn on the engine thread and returns when it is done. The wait has no time limit because fn
// refers to the caller's locals, which must outlive it. If the post is refused fn doesn't run, so
// callers that need the outcome preset a failing value such as ret = -1 or ok = false.
void on_engine(const std::function<void()>& fn) {
    struct Ctx {
        const std::function<void()>* fn;
        std::promise<void> done;
    } ctx{&fn, {}};
    auto fut = ctx.done.get_future();
    if (asyn_post_function(
            [](void* arg) {
                auto* c = static_cast<Ctx*>(arg);
                (*c->fn)();
                c->done.set_value();
            },
            &ctx) != 0) {
        return;
    }
    fut.wait();
}

std::string sha1_of(const std::string& path) {
    // path stands in single quotes in a shell command, so it must not contain one. cut keeps the
    // 40 hex digits and drops the name column.
    std::string out = test_util::capture("sha1sum < '" + path + "' | cut -c1-40");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool start_engine(const std::string& dir, uint16_t closed_port) {
    if (pw_init((dir + "/log.cfg").c_str()) != 0 || settings_init() != 0) return false;
    // Each hub address is pointed at a port on this machine that is expected to be closed, so the
    // hubs add no sources and the URLs given to run_task are what the task downloads from. These
    // settings go in before the modules start.
    for (const char* name : {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"}) {
        settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
        settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), closed_port);
    }
    settings_set_int("res_query_setting.cmd_retry_times", 0);
    pw_set_network_type(PW_NET_TYPE_WIFI);
    // The chain runs left to right and stops at the first failure, so the order written here is
    // the start order; stop_engine takes modules down in the opposite order.
    if (range_module_init() != 0 || file_manager_module_init() != 0 || file_info_module_init() != 0 ||
        data_manager_module_init() != 0 || http_resource_module_init() != 0 || connect_manager_module_init() != 0 ||
        dispatcher_module_init() != 0 || p2sp_task_module_init() != 0) {
        return false;
    }
    if (asyn_start_thread([](void*) { return socket_module_init(); }, nullptr,
                          [](void*) { return socket_module_uninit(); }, nullptr) != 0) {
        return false;
    }
    bool ok = false;
    on_engine([&] { ok = res_query_module_init() == 0 && http_pipe_module_init() == 0; });
    return ok;
}

void stop_engine() {
    on_engine([] {
        http_pipe_module_uninit();
        res_query_module_uninit();
    });
    std::this_thread::sleep_for(100ms);
    // The thread stops before the modules below go, so no engine callback can run into a module
    // already taken down. The two uninits above need the thread still running, since they are
    // posted to it.
    asyn_stop_thread();
    p2sp_task_module_uninit();
    dispatcher_module_uninit();
    connect_manager_module_uninit();
    http_resource_module_uninit();
    data_manager_module_uninit();
    file_manager_module_uninit();
    range_module_uninit();
    settings_uninit();
    pw_uninit();
}

// One task run into folder; seconds to success, or a negative value.
double run_task(const std::string& folder, const std::vector<std::string>& urls) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string name = "movie.bin";
    P2SP_TASK_CREATE_PARAM p{};
    p.path = folder.c_str();
    p.path_len = static_cast<uint32_t>(folder.size());
    p.name = name.c_str();
    p.name_len = static_cast<uint32_t>(name.size());
    p.url = urls[0].c_str();
    p.url_len = static_cast<uint32_t>(urls[0].size());
    P2SP_TASK* task = nullptr;
    int32_t ret = -1;
    const auto start = clock_type::now();
    // Creation, mirrors and start go in one post, so the task has all its sources before it
    // starts. urls[0] is the origin and must exist; the rest are added as mirrors.
    on_engine([&] {
        ret = p2sp_task_create_new_by_url(&p, &task);
        if (ret != 0) return;
        // The mirrors come in as the source hub's answer hands them over.
        for (size_t i = 1; i < urls.size(); ++i) {
            download_task_add_server_res(&task->query_sink, urls[i].c_str(), static_cast<uint32_t>(urls[i].size()),
                                         nullptr, 0, 0, 0);
        }
        p2sp_task_set_origin_only(task, 0);
        ret = p2sp_task_start(task);
    });
    if (ret != 0) return -1;
    uint32_t status = TASK_STATUS_RUNNING;
    const auto limit = start + 600s;
    // The task is driven from here: about every 20 ms the engine thread refreshes its status, runs
    // the data manager's periodic check and ticks the query timer. The time taken can therefore be
    // some 20 ms too long, 2 % of a one-second run. The comparison counts a status from
    // TASK_STATUS_SUCCESS up as an end; after 600 seconds the loop gives up.
    while (status < TASK_STATUS_SUCCESS && clock_type::now() < limit) {
        std::this_thread::sleep_for(20ms);
        on_engine([&] {
            p2sp_task_update_status(task);
            data_manager_periodic_check(&task->data_manager);
            res_query_timer_tick();
            status = task->head.status;
        });
    }
    const double took = seconds_since(start);
    on_engine([&] {
        p2sp_task_stop(task);
        p2sp_task_delete(task);
    });
    // Waits about 5 seconds at most (500 times 10 ms) for the live count to reach 0, so that the
    // next run or stop_engine doesn't start while the deleted task is still being dismantled.
    for (int i = 0; i < 500 && p2sp_task_test_live_count() != 0; ++i) std::this_thread::sleep_for(10ms);
    return status == TASK_STATUS_SUCCESS ? took : -1;
}

double run_aria2(const std::string& folder, const std::vector<std::string>& urls) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // -s 3 splits the file over three connections and -k 1M allows pieces as small as 1 MiB.
    // --file-allocation=none keeps aria2c from reserving the file first, which would count in its
    // time.
    std::vector<std::string> args = {"aria2c",
                                     "-q",
                                     "--allow-overwrite=true",
                                     "--file-allocation=none",
                                     "--auto-file-renaming=false",
                                     "-x",
                                     "3",
                                     "-s",
                                     "3",
                                     "-k",
                                     "1M",
                                     "-d",
                                     folder,
                                     "-o",
                                     "movie.bin"};
    args.insert(args.end(), urls.begin(), urls.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on. execv needs the
    // closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv("/usr/bin/aria2c", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/bench_p2sp.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    const std::string dir = tmpl;
    const uint64_t size = mib << 20;
    std::vector<uint8_t> content(size);
    // A fixed seed gives the same bytes each time, and random data lets the SHA-1 show a block
    // written to the wrong place, which a file of zeros would hide. The loop fills 8 bytes at a
    // time; a whole number of MiB leaves no rest.
    std::mt19937_64 rng(5);
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        const uint64_t x = rng();
        std::memcpy(&content[i], &x, 8);
    }
    std::vector<std::unique_ptr<httptest::Nginx>> servers;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        const std::string sdir = dir + "/server" + std::to_string(i);
        std::filesystem::create_directories(sdir + "/www");
        test_util::write_file(sdir + "/www/movie.bin", content);
        servers.push_back(std::make_unique<httptest::Nginx>(sdir));
        if (!servers.back()->ready()) {
            printf("nginx did not start\n");
            return 0;
        }
        urls.push_back("http://127.0.0.1:" + std::to_string(servers.back()->port()) + "/movie.bin");
    }
    content.clear();
    content.shrink_to_fit();
    const std::string source_sha1 = sha1_of(dir + "/server0/www/movie.bin");
    if (!start_engine(dir, static_cast<uint16_t>(test_util::free_port()))) {
        printf("the engine did not start\n");
        return 0;
    }
    std::vector<double> task_rates, aria_rates;
    // One differing file makes this false for good, so the verdict printed covers every finished
    // task run.
    bool task_ok = true;
    for (int r = 0; r < runs; ++r) {
        const double t = run_task(dir + "/task/", urls);
        // A failed run returns -1 and adds no rate. 200 MiB in 0.8 s counts as 250 MiB/s. The hash
        // is taken after the clock has stopped.
        if (t > 0) {
            task_rates.push_back(double(mib) / t);
            task_ok = task_ok && sha1_of(dir + "/task/movie.bin") == source_sha1;
        }
        const double a = run_aria2(dir + "/aria2/", urls);
        if (a > 0) aria_rates.push_back(double(mib) / a);
    }
    // The engine goes first, while the servers its connections lead to still run; the folder goes
    // last, as nginx serves from it.
    stop_engine();
    servers.clear();
    std::filesystem::remove_all(dir);
    printf("P2SP task, %llu MiB from an origin and two mirrors (nginx, loopback), %d paired runs\n",
           static_cast<unsigned long long>(mib), runs);
    if (task_rates.empty() || aria_rates.empty()) {
        printf("  incomplete: %zu task runs and %zu aria2c runs finished\n", task_rates.size(), aria_rates.size());
        return 0;
    }
    const Figures t = summarise(task_rates);
    const Figures a = summarise(aria_rates);
    printf("  task   : median %.1f MiB/s (min %.1f, max %.1f), SHA-1 %s\n", t.median, t.min, t.max,
           task_ok ? "equal" : "DIFFERENT");
    printf("  aria2c : median %.1f MiB/s (min %.1f, max %.1f)\n", a.median, a.min, a.max);
    // Above 1 the task is the faster: 250 against 200 MiB/s prints 1.25.
    printf("  ratio task/aria2c: %.2f\n", t.median / a.median);
    return 0;
}
