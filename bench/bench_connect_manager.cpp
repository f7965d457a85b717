// Connect managers and dispatchers of 100 tasks with 50 sources each (25 HTTP
// servers, 25 peers; the pipes are the test doubles of tests/, driven on a
// virtual clock): the time one tick of all 100 tasks takes (a connect manager
// pass and a dispatcher pass per task, while pipes connect, download, stall
// and fail) and the memory each source costs. Prints figures; never fails.
// Aim: a tick of all 100 tasks under 1 ms.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine/kernel/cm_fakes.h"
#include "engine/kernel/connect_manager.h"
#include "engine/kernel/connect_manager_settings.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/global_connect_manager.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kTasks = 100;
constexpr int kServers = 25;
constexpr int kPeers = 25;
constexpr int kTicks = 600;
// The size in units of 16,384 bytes: 4000 * 16,384 = 65,536,000 bytes.
constexpr uint32_t kUnits = 4000;  // a 62.5 MiB file

// The dispatcher is given a pointer to cm, and the callbacks get the Task itself as user pointer,
// so a Task must not move once it is set up.
struct Task {
    CONNECT_MANAGER cm{};
    DISPATCHER d{};
    RANGE_LIST wanted{};
};

uint64_t task_size(void*) { return uint64_t(kUnits) * 16384; }
// Fills two slots of the callback table below, wherever a count of 0 will do.
uint32_t zero(void*) { return 0; }
int32_t not_origin(void*, RESOURCE*) { return 0; }
int32_t no_need(void*, RANGE_LIST*) { return 0; }
// Hands out a copy of the task's list. Nothing here takes ranges off that list, so the whole file
// stays wanted through all ticks and the dispatchers do not run out of work.
int32_t wanted(void* user, RANGE_LIST* out) {
    range_list_copy(&static_cast<Task*>(user)->wanted, out);
    return 0;
}
int32_t no_errors(void*, CORRECT_MANAGER** out) {
    *out = nullptr;
    return 0;
}

// Bytes malloc has handed out and not got back; only the difference between two readings is used.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Takes a copy because it sorts. The input must not be empty, and an even count gives the upper of
// the two middle values: 300 samples return the one at index 150.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char dir[] = "/tmp/bench_cmXXXXXX";
    if (mkdtemp(dir) == nullptr) return 0;
    pw_init((std::string(dir) + "/log.cfg").c_str());
    settings_init();
    range_module_init();
    http_resource_module_init();
    pw_set_network_type(PW_NET_TYPE_WIFI);
    // The engine-wide source budget (400) would stop the tasks at about 20 sources each.
    settings_set_int("connect_manager.max_res_num", kTasks * (kServers + kPeers));
    connect_manager_module_init();
    dispatcher_module_init();
    // Replaces the range change of the pipe interface with the test double, so dispatching works
    // on fake pipes.
    pipe_interface_get_p2sp_ops()->change_range = cmfake::change_range;
    cmfake::World world;
    world.watch_opens = false;
    {
        // The block ends before the modules are shut down. Inside it the tasks are destroyed
        // before this object, since locals go in reverse order of declaration.
        cmfake::Install install(&world);
        // Sized once and never grown, so the addresses passed to the managers and callbacks stay
        // valid.
        std::deque<Task> tasks(kTasks);
        // Read after the deque exists, so the manager and dispatcher structures themselves are
        // left out of the memory per source; their size is printed separately.
        const size_t heap_before = heap_in_use();
        for (int t = 0; t < kTasks; ++t) {
            Task& task = tasks[t];
            connect_manager_init_p2sp(&task.cm, &task, nullptr);
            range_list_init(&task.wanted);
            const RANGE all{0, kUnits};
            range_list_add(&task.wanted, &all, nullptr, nullptr);
            // The entries are positional, and the last one is the user pointer that wanted() casts
            // back to Task.
            const DISPATCHER_DATA_OPS ops{task_size, zero, not_origin, no_need, wanted, no_errors, zero, &task};
            dispatcher_init(&task.d, &ops, &task.cm);
            for (int s = 0; s < kServers; ++s) {
                // Each server of each task gets a host name of its own, such as
                // server3.task7.example.com, so no two sources share a URL.
                const std::string url =
                    "http://server" + std::to_string(s) + ".task" + std::to_string(t) + ".example.com/file.bin";
                connect_manager_add_server_res(&task.cm, -1, url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0,
                                               0);
            }
            for (int p = 0; p < kPeers; ++p) {
                // Ids are unique because p stays below 100: peer 4 of task 3 is number 304.
                const std::string id = cmfake::peer_id(static_cast<uint32_t>(t * 100 + p));
                const uint8_t gcid[20] = {1};
                const uint32_t ip = 0x0A000000u | static_cast<uint32_t>(t << 8 | p);
                connect_manager_add_peer_res(&task.cm, -1, id.c_str(), gcid, uint64_t(kUnits) * 16384, 0, ip,
                                             static_cast<uint16_t>(2000 + p), 3027, static_cast<uint8_t>(p % 8), 1);
            }
        }
        const size_t heap_after = heap_in_use();
        // Taken before the ticks, while the sources are as just added; it is the divisor for the
        // memory per source.
        const uint32_t sources = global_connect_manager_res_count();

        // The fixed seed repeats the same sequence of rolls in each run.
        std::mt19937 rng(7);
        std::vector<double> tick_us, cm_us, ranges_us;
        uint64_t pipes_seen = 0;
        for (int tick = 0; tick < kTicks; ++tick) {
            // The pipes move on between ticks (not timed): connects complete,
            // downloads progress, some stall or fail.
            for (DATA_PIPE* p : std::vector<DATA_PIPE*>(world.live.begin(), world.live.end())) {
                // One roll decides everything for a pipe. A connecting pipe succeeds on 0 to 59; a
                // downloading one fails on 0 to 2. The branches exclude each other, so a pipe that
                // has just connected cannot also fail in the same tick.
                const uint32_t roll = rng() % 100;
                if (p->state == PIPE_STATE_CONNECTING && roll < 60) {
                    p->state = PIPE_STATE_DOWNLOADING;
                    p->test_start = world.now;
                } else if (p->state == PIPE_STATE_DOWNLOADING && roll < 3) {
                    resource_set_err_code(p->resource, 2249);
                    p->state = PIPE_STATE_FAILED;
                } else if (p->state == PIPE_STATE_DOWNLOADING && p->assigned.head != nullptr) {
                    // Marks one unit at the head of the assigned ranges as the one in progress.
                    p->cur_range = RANGE{p->assigned.head->range.index, 1};
                }
                // Rolls below 10 stall the pipe at speed 0; the others give 20,000 to 419,999.
                cmfake::fake(p)->speed_value = roll < 10 ? 0 : 20000 + rng() % 400000;
            }
            pipes_seen += world.live.size();
            // The virtual clock moves on before the passes, so time-based decisions see progress
            // without any real waiting.
            world.now += 2000;
            // Even ticks as the engine runs them (one dispatcher pass per task:
            // its connect manager's pass, then the ranges); odd ticks time the
            // two halves apart.
            if (tick % 2 == 0) {
                const auto start = clock_type::now();
                for (Task& task : tasks) dispatcher_dispatch(&task.d);
                tick_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            } else {
                // Each half runs over all tasks between two clock readings, so the cost of reading
                // the clock is spread over 100 passes. The middle reading ends one half and starts
                // the other.
                const auto start = clock_type::now();
                for (Task& task : tasks) connect_manager_dispatch(&task.cm);
                const auto middle = clock_type::now();
                for (Task& task : tasks) dispatcher_dispatch_normal(&task.d);
                const auto end = clock_type::now();
                cm_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
                ranges_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
            }
        }
        printf("connect managers and dispatchers: %d tasks, %u sources (%d servers and %d peers each)\n", kTasks,
               sources, kServers, kPeers);
        printf("  pipes open on average     %8.1f\n", static_cast<double>(pipes_seen) / kTicks);
        printf("  tick of all tasks         %8.1f us median, %.1f min, %.1f max (aim: under 1000)\n", median(tick_us),
               *std::min_element(tick_us.begin(), tick_us.end()), *std::max_element(tick_us.begin(), tick_us.end()));
        printf("    connect manager passes  %8.1f us median (all tasks, timed apart)\n", median(cm_us));
        printf("    ranges handed out       %8.1f us median (all tasks, timed apart)\n", median(ranges_us));
        printf("  per task                  %8.2f us median\n", median(tick_us) / kTasks);
        // The heap figure reads 0 under the sanitizers, which keep their own heap.
        printf("  memory per source         %8.1f bytes (heap), %zu bytes of manager per task\n",
               sources > 0 ? static_cast<double>(heap_after - heap_before) / sources : 0.0,
               sizeof(CONNECT_MANAGER) + sizeof(DISPATCHER));
        printf("  source records            %8zu bytes an HTTP server, %zu a peer\n", sizeof(HTTP_RESOURCE),
               sizeof(P2P_RESOURCE));
        for (Task& task : tasks) {
            // The dispatcher goes first because it was set up with a pointer to the connect
            // manager, and the list its callback copies goes last.
            dispatcher_uninit(&task.d);
            connect_manager_uninit(&task.cm);
            range_list_clear(&task.wanted);
        }
    }
    // The modules are shut down in the reverse order of their start.
    dispatcher_module_uninit();
    connect_manager_module_uninit();
    http_resource_module_uninit();
    range_module_uninit();
    settings_uninit();
    pw_uninit();
    return 0;
}
