// BitTorrent data side and torrent reader figures.
//
//   bench_bt [payload MiB (default 1024)] [torrent files (default 100000)]
//
// 1. Piece checking: a multi-file payload of the given size (four files) and
//    its torrent (transmission-create, 1 MiB pieces) are fed unit by unit to a
//    BT data manager on an engine thread, with the download manager's tick
//    once a second. The rate of the piece checks that ran from the receive
//    cache (bytes of the pieces verified within the checker's runs over the
//    time of those runs) is set beside `openssl dgst -sha1` over the same
//    files; so is the whole data path, from the first unit until every file
//    is finished. Alternating runs; median, min, max and the ratio of the
//    medians.
// 2. Torrent reading: a torrent of the given number of files is read by the
//    download manager's reader and by transmission-show, each in a child
//    process, alternating; wall time and the child's peak resident memory.
//
// Prints; never fails a build.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine/kernel/data_manager.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Bytes in one unit of the data manager's ranges. File offsets below are unit numbers times this,
// so it must agree with the engine; a 1 MiB piece holds 64 units.
constexpr uint32_t kUnit = 16384;
// An odd count gives a true middle value when every run succeeds.
constexpr int kRuns = 5;

struct Figures {
    double median, min, max;
};

// Sorts its own copy. The list must not be empty, which callers check first. With an even count,
// after failed runs, the upper middle is taken: index 2 of 4.
Figures summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs fn on the engine thread and blocks until it has returned. That wait is what lets ctx live
// on this stack and lets callers capture locals by reference. Do not call it from the engine
// thread, which would then wait for itself.
void on_engine(const std::function<void()>& fn) {
    struct Ctx {
        const std::function<void()>* fn;
        std::promise<void> done;
    } ctx{&fn, {}};
    auto fut = ctx.done.get_future();
    asyn_post_function(
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            (*c->fn)();
            // Comes after fn, because the waiting caller may go on and leave the scope that fn
            // refers to as soon as this is set.
            c->done.set_value();
        },
        &ctx);
    fut.wait();
}

// ---- 1. piece checking ----

void write_payload(const std::string& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // Start value of a xorshift generator, so each seed gives its own repeatable content. The + 1
    // keeps seed 0 from giving a state of 0, which the shifts and xors could never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t done = 0; done < size;) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        // A full block is generated each time, but the last write is cut to what remains: 1.5 MiB
        // is written as 1 MiB and then 512 KiB.
        const uint64_t n = std::min<uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Counts the pieces marked in the manager's bitmap. run_download takes the difference around a
// checker run to learn how many pieces that run verified.
uint32_t pieces_set(BT_DATA_MANAGER* dm) {
    uint32_t n = 0;
    for (uint32_t p = 0; p < dm->range_switch.piece_count; ++p) n += bitmap_get(&dm->pieces, p) ? 1 : 0;
    return n;
}

// One download of the payload: seconds from the first unit to the end (-1
// when it failed); *check_rate: MB/s of the piece checks that ran from the
// receive cache within the checker's runs.
double run_download(const std::string& root, const std::string& torrent_path, const std::string& payload_dir,
                    const std::vector<std::string>& names, const std::vector<uint64_t>& sizes, double* check_rate) {
    double check_seconds = 0;
    uint64_t checked_bytes = 0;
    const std::string dl = root + "/dl";
    // Each run starts with an empty download directory, so files of the run before cannot shorten
    // it.
    std::filesystem::remove_all(dl);
    std::filesystem::create_directories(dl);
    TORRENT* t = nullptr;
    uint32_t encoding = 0, count = 0;
    char title[512];
    // Goes into the prescan as the buffer's size and is used afterwards as the title's length.
    uint32_t title_len = sizeof(title);
    torrent_prescan(torrent_path.c_str(), 2, &encoding, &count, title, &title_len);
    torrent_create(&t, 2, nullptr);
    torrent_set_title(t, title, title_len);
    torrent_set_encoding(t, encoding);
    if (torrent_parse_file(t, torrent_path.c_str()) != 0) {
        torrent_destroy(t);
        return -1;
    }
    std::vector<uint32_t> selected;
    // Selects every file. The engine's file index is later used directly on sizes and the input
    // streams, so names and sizes must be in the torrent's file order.
    for (uint32_t i = 0; i < names.size(); ++i) selected.push_back(i);
    BT_DATA_MANAGER dm{};
    on_engine([&] {
        bt_data_manager_init(&dm, nullptr, t, selected.data(), static_cast<uint32_t>(selected.size()), dl.c_str(),
                             static_cast<uint32_t>(dl.size()));
        // The first tick is given at once, since the loop below sends its first one a second
        // later.
        bt_data_manager_on_timer(&dm);
    });
    // Payload readers, one per file.
    std::vector<std::ifstream> in;
    for (const auto& n : names) in.emplace_back(payload_dir + "/" + n, std::ios::binary);
    // The clock starts after parsing and set-up, so these are not part of the data path figure.
    const auto start = clock_type::now();
    auto last_tick = start;
    bool done = false;
    while (!done) {
        // The download manager's tick comes once a second.
        const bool tick = seconds_since(last_tick) >= 1.0;
        if (tick) last_tick = clock_type::now();
        // A whole pass runs as one engine function: tick, checker run, then feeding. The manager
        // is thus touched on its own thread, and checks run on units received in earlier passes.
        on_engine([&] {
            if (tick) bt_data_manager_on_timer(&dm);
            const uint32_t before = pieces_set(&dm);
            const auto run_start = clock_type::now();
            bt_piece_checker_run(&dm.checker);
            const double run_seconds = seconds_since(run_start);
            const uint32_t after = pieces_set(&dm);
            // Runs that completed no piece add neither time nor bytes. Three new pieces of 1 MiB
            // add 3 MiB; using the full length suits the last piece too, because the payload is a
            // whole number of MiB.
            if (after > before) {
                check_seconds += run_seconds;
                checked_bytes += uint64_t(after - before) * dm.range_switch.piece_length;
            }
            DISPATCHER_DATA_OPS ops{};
            bt_data_manager_get_dispatcher_ops(&dm, &ops);
            RANGE_LIST want;
            range_list_init(&want);
            ops.get_priority_ranges(ops.user_data, &want);
            // 64 units are 1 MiB, so a pass feeds at most that much before the checker gets its
            // turn.
            uint32_t budget = 64;  // units a pass, like a few fast pipes
            for (RANGE_LIST_NODE* n = want.head; n != nullptr && budget > 0; n = n->next) {
                for (uint32_t u = n->range.index; u < n->range.index + n->range.num && budget > 0; ++u, --budget) {
                    uint32_t file = 0;
                    RANGE sub{};
                    // The whole range is looked up first, and the single unit if that fails. A
                    // unit that neither lookup places in a file is skipped, yet still uses up
                    // budget because continue runs the loop's step.
                    if (bt_range_switch_file_of_range(&dm.range_switch, &n->range, &file, &sub) != 0) {
                        const RANGE one{u, 1};
                        if (bt_range_switch_file_of_range(&dm.range_switch, &one, &file, &sub) != 0) continue;
                    }
                    uint32_t first = 0;
                    bt_range_switch_file_first_unit(&dm.range_switch, file, &first);
                    // Units are counted from the file's own first unit, so the offset is within
                    // the file, not within the torrent.
                    const uint64_t off = uint64_t(u - first) * kUnit;
                    // The last unit of a file may be short. With the default size a.bin has
                    // 268447801 bytes: unit 16384 starts at 268435456 and carries 12345 bytes.
                    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kUnit, sizes[file] - off));
                    char* buf = nullptr;
                    uint32_t cap = kUnit;
                    if (bt_data_manager_alloc_data_buffer(&dm, &buf, &cap) != 0) {
                        // With no buffer to be had, a zero budget ends the outer loop as well; the
                        // units are asked for again in the next pass.
                        budget = 0;
                        break;
                    }
                    in[file].seekg(static_cast<std::streamoff>(off));
                    in[file].read(buf, len);
                    const RANGE r{u, 1};
                    // The buffer is handed over by address and is not freed here.
                    bt_data_manager_put_data(&dm, &r, &buf, len, cap, nullptr);
                }
            }
            // The list's nodes belong to this pass, so they are released before the next one
            // builds a new list.
            range_list_clear(&want);
            const uint32_t status = bt_data_manager_get_status(&dm);
            // Running and closed both keep the loop going. Any other status ends it, and the
            // elapsed time below tells completion from failure.
            done = status == BT_DM_COMPLETE || (status != BT_DM_RUNNING && status != BT_DM_CLOSED);
        });
        // The pause leaves the engine thread free for its other work between passes.
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the manager is shut down, so closing the files does not count.
    const double elapsed = bt_data_manager_get_status(&dm) == BT_DM_COMPLETE ? seconds_since(start) : -1;
    *check_rate = check_seconds > 0 ? checked_bytes / check_seconds / 1e6 : 0;
    bool closed = false;
    on_engine([&] { bt_data_manager_uninit(&dm); });
    // Closing may go on after uninit returns. The manager is a local and refers to the torrent, so
    // both must stay until its file map is empty.
    while (!closed) {
        on_engine([&] { closed = map_size(&dm.sub_files.files) == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    torrent_destroy(t);
    return elapsed;
}

// The time includes starting the shell and openssl. A nonzero exit gives -1, which the caller
// leaves out of the figures.
double run_openssl(const std::string& payload_dir, const std::vector<std::string>& names) {
    std::string cmd = "openssl dgst -sha1";
    for (const auto& n : names) cmd += " '" + payload_dir + "/" + n + "'";
    cmd += " >/dev/null";
    const auto start = clock_type::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(start);
}

void bench_piece_checking(const std::string& root, uint64_t mib) {
    const std::string payload_dir = root + "/Payload";
    std::filesystem::create_directories(payload_dir);
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin", "d.bin"};
    std::vector<uint64_t> sizes;
    const uint64_t total = mib << 20;
    for (uint32_t i = 0; i < names.size(); ++i) {
        // Moving 12345 bytes from the second file to the first keeps the total but puts the
        // boundary between them inside a piece and a unit, so the check also meets a piece that
        // spans files and short last units.
        const uint64_t size = total / names.size() + (i == 0 ? 12345 : 0) - (i == 1 ? 12345 : 0);
        sizes.push_back(size);
        write_payload(payload_dir + "/" + names[i], size, i + 1);
    }
    const std::string torrent = root + "/payload.torrent";
    // The -s value is in KiB: 1024 makes pieces of 1 MiB.
    if (std::system(
            ("transmission-create -s 1024 -o '" + torrent + "' '" + payload_dir + "' >/dev/null 2>&1").c_str()) != 0) {
        printf("piece checking: transmission-create failed\n");
        return;
    }
    std::vector<double> path, checks, theirs;
    for (int r = 0; r < kRuns; ++r) {
        double check_rate = 0;
        const double a = run_download(root, torrent, payload_dir, names, sizes, &check_rate);
        const double b = run_openssl(payload_dir, names);
        // Failed runs (-1) are left out instead of becoming rates. MB means 10^6 bytes: 1073741824
        // bytes in 2 s are 536.9 MB/s.
        if (a > 0) path.push_back(total / a / 1e6);
        if (check_rate > 0) checks.push_back(check_rate);
        if (b > 0) theirs.push_back(total / b / 1e6);
    }
    if (path.empty() || checks.empty() || theirs.empty()) {
        printf("piece checking: no figures\n");
        return;
    }
    const Figures c = summarise(checks), d = summarise(path), o = summarise(theirs);
    printf(
        "piece checking %llu MiB   engine %8.1f MB/s (%.1f-%.1f)   openssl dgst -sha1 %8.1f MB/s (%.1f-%.1f)   "
        "ratio %.3f\n",
        static_cast<unsigned long long>(mib), c.median, c.min, c.max, o.median, o.min, o.max, c.median / o.median);
    printf(
        "whole data path %llu MiB (receive, write with flush, verify, finish)   engine %8.1f MB/s (%.1f-%.1f)   "
        "ratio to openssl %.3f\n",
        static_cast<unsigned long long>(mib), d.median, d.min, d.max, d.median / o.median);
    fflush(stdout);
}

// ---- 2. torrent reading ----

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Writes the bencoding by hand as it goes, without building the file list in memory. Dictionary
// keys must stay in sorted order, as the format asks: announce before info, length before path,
// and files, name, piece length, pieces.
void write_many_file_torrent(const std::string& path, uint32_t files) {
    std::ofstream out(path, std::ios::binary);
    uint64_t total = 0;
    out << "d8:announce" << bstr("http://127.0.0.1:1/announce") << "4:infod5:filesl";
    for (uint32_t i = 0; i < files; ++i) {
        // Sizes cycle from 1000 to 5999 bytes.
        const uint64_t size = 1000 + i % 5000;
        total += size;
        char dir[16], name[32];
        // Files are spread over up to 1000 directories; the name carries the full index, so no
        // path occurs twice.
        snprintf(dir, sizeof(dir), "d%03u", i % 1000);
        snprintf(name, sizeof(name), "file-%06u.txt", i);
        out << "d6:lengthi" << size << "e4:pathl" << bstr(dir) << bstr(name) << "ee";
    }
    const uint32_t piece = 1 << 20;
    // Rounds up, so a partial last piece counts: three files total 3003 bytes and need one piece,
    // with a hash of 20 bytes.
    const uint64_t pieces = (total + piece - 1) / piece;
    out << "e4:name" << bstr("Many") << "12:piece lengthi" << piece << "e6:pieces" << pieces * 20 << ":";
    // This torrent is read but never downloaded, so the hashes need the right length, not real
    // content.
    const std::string zeros(pieces * 20, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    out << "ee";
}

// Runs fn in a child process; wall seconds and the child's peak resident KiB.
template <typename F>
bool in_child(F fn, double* seconds, long* max_rss_kib) {
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid < 0) return false;
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could print text twice. The child has just the forking thread, so fn must not wait for
    // the engine thread.
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage for children would give the
    // highest peak of all so far.
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    *seconds = seconds_since(start);
    *max_rss_kib = usage.ru_maxrss;
    // True needs a normal exit with code 0. The outputs may be set even when this is false, so
    // callers use them just on true.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bench_torrent_reading(const std::string& root, uint32_t files) {
    const std::string path = root + "/many.torrent";
    write_many_file_torrent(path, files);
    std::vector<double> our_time, their_time, our_mem, their_mem;
    for (int r = 0; r < kRuns; ++r) {
        double s = 0;
        long kib = 0;
        if (in_child(
                [&] {
                    OZR_TORRENT_INFO* info = nullptr;
                    // The file count is compared as well, so a read that loses entries is not
                    // timed as a success; info is looked at only after the parse has answered 0.
                    const bool ok = ozr_torrent_parse_file(path.c_str(), 2, &info) == 0 && info->file_count == files;
                    ozr_torrent_free_info(info);
                    return ok;
                },
                &s, &kib)) {
            our_time.push_back(s * 1000);
            our_mem.push_back(static_cast<double>(kib));
        }
        if (in_child(
                [&] {
                    // On success the child becomes the shell and its exit code decides. The return
                    // below is reached only if the exec fails, and makes the run count as failed.
                    execlp("sh", "sh", "-c", ("transmission-show '" + path + "' >/dev/null").c_str(), nullptr);
                    return false;
                },
                &s, &kib)) {
            their_time.push_back(s * 1000);
            their_mem.push_back(static_cast<double>(kib));
        }
    }
    // Each memory list grows together with its time list, so checking the times covers all four.
    if (our_time.empty() || their_time.empty()) {
        printf("torrent reading: no figures\n");
        return;
    }
    const Figures ot = summarise(our_time), tt = summarise(their_time);
    const Figures om = summarise(our_mem), tm = summarise(their_mem);
    printf(
        "torrent reading %u files   engine %8.1f ms (%.1f-%.1f) %8.0f KiB peak   transmission-show %8.1f ms "
        "(%.1f-%.1f) %8.0f KiB peak   time ratio %.3f   memory ratio %.3f\n",
        files, ot.median, ot.min, ot.max, om.median, tt.median, tt.min, tt.max, tm.median, ot.median / tt.median,
        om.median / tm.median);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A 0 skips that part, and so does text that is not a number, since it converts to 0.
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint32_t files = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 100000;
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/bench_bt_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    const std::string root = tmpl;
    // The modules are set up before the engine thread starts, so work posted to it finds them
    // ready.
    pw_init((root + "/log.cfg").c_str());
    settings_init();
    range_module_init();
    file_manager_module_init();
    file_info_module_init();
    data_manager_module_init();
    torrent_module_init();
    ozr_torrent_module_init();
    bt_data_manager_module_init();
    asyn_start_thread(nullptr, nullptr, nullptr, nullptr);
    if (files > 0) bench_torrent_reading(root, files);
    if (mib > 0) bench_piece_checking(root, mib);
    // The thread is stopped before its working directory, which also holds the log configuration
    // path, is removed.
    asyn_stop_thread();
    std::filesystem::remove_all(root);
    return 0;
}
