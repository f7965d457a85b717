// File operations through the engine thread and the file threads.
#include "engine/runtime/file_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/file_threads_test_hooks.h"
#include "engine/runtime/pw_file.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

std::atomic<int> g_steps{0};
std::atomic<int> g_step_delay_ms{0};

// Stand-in for the file enlargement that counts its steps (1 MiB each).
int32_t counting_enlarge(int32_t fd, uint64_t target, uint64_t* current) {
    g_steps++;
    if (g_step_delay_ms.load() > 0) pw_sleep_ms(static_cast<uint32_t>(g_step_delay_ms.load()));
    const uint64_t next = target - *current > kMiB ? *current + kMiB : target;
    const char zero = 0;
    if (::pwrite(fd, &zero, 1, static_cast<off_t>(next - 1)) != 1) return errno;
    *current = next;
    return 0;
}

off_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class FileThreads : public EngineTest {
  protected:
    void TearDown() override {
        EngineTest::TearDown();
        pw_clear_overrides();
        g_steps = 0;
        g_step_delay_ms = 0;
    }

    // Opens path through the engine; returns the code, *fd the descriptor.
    int32_t open(const std::string& path, uint32_t mode, uint64_t target, int32_t* fd, uint64_t* current = nullptr) {
        Recorder rec;
        uint64_t size = 0;
        FILE_OPEN_REQ req{const_cast<char*>(path.c_str()), static_cast<uint32_t>(path.size()), mode, target,
                          current != nullptr ? current : &size};
        post(info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_OPEN, 0, &req), 1, 20000);
        EXPECT_TRUE(rec.wait_for(1, 20000ms));
        auto calls = rec.calls();
        if (calls.empty()) return -100;
        *fd = static_cast<int32_t>(calls[0].device);
        return calls[0].code;
    }

    int32_t io(uint16_t op, int32_t fd, char* buf, uint32_t len, uint64_t offset, uint32_t* done) {
        Recorder rec;
        FILE_IO_REQ req{buf, len, offset, 0};
        rec.hook = [&](const MSG_INFO* info, const Call&) { *done = static_cast<FILE_IO_REQ*>(info->op_param)->done; };
        post(info_for(&rec, DEVICE_TYPE_FILE, op, static_cast<uint32_t>(fd), &req), 1, 20000);
        EXPECT_TRUE(rec.wait_for(1));
        auto calls = rec.calls();
        return calls.empty() ? -100 : calls[0].code;
    }

    int32_t close_file(int32_t fd) {
        Recorder rec;
        post(info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_CLOSE, static_cast<uint32_t>(fd)), 1, 20000);
        EXPECT_TRUE(rec.wait_for(1));
        auto calls = rec.calls();
        return calls.empty() ? -100 : calls[0].code;
    }
};

TEST_F(FileThreads, WriteReadCloseAndEndOfFile) {
    const std::string path = dir_.file("data.bin");
    int32_t fd = -1;
    EXPECT_NE(0, open(path, 0, 0, &fd));  // no create bit: the file must exist
    EXPECT_EQ(-1, fd);
    ASSERT_EQ(0, open(path, FILE_OPEN_MODE_CREATE, 0, &fd));
    ASSERT_GT(fd, 0);
    std::string text = "written by the file threads";
    uint32_t done = 0;
    EXPECT_EQ(0, io(DEVICE_OP_FILE_WRITE, fd, text.data(), static_cast<uint32_t>(text.size()), 100, &done));
    EXPECT_EQ(text.size(), done);
    char back[64] = {};
    EXPECT_EQ(0, io(DEVICE_OP_FILE_READ, fd, back, static_cast<uint32_t>(text.size()), 100, &done));
    EXPECT_EQ(text, std::string(back, text.size()));
    // Reading past the end: the bytes there, then end of file.
    EXPECT_EQ(ERR_END_OF_FILE, io(DEVICE_OP_FILE_READ, fd, back, 40, 110, &done));
    EXPECT_EQ(text.size() - 10, done);
    EXPECT_EQ(0, close_file(fd));
    for (int i = 0; i < 100 && ::fcntl(fd, F_GETFD) != -1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));  // closed by the close thread
    EXPECT_EQ(static_cast<off_t>(100 + text.size()), size_of(path));
}

// A write of several runs with a tap: the tap sees every byte the file took,
// run by run in order, at each run's tap position, and all of it before the
// write completes (a slow tap holds the completion).
struct TapLog {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint32_t>> pieces;  // position, length
    std::string bytes;
    std::atomic<uint64_t> tapped{0};
};

void log_tap(void* user, const char* data, uint32_t len, uint64_t pos) {
    auto* log = static_cast<TapLog*>(user);
    pw_sleep_ms(3);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->pieces.emplace_back(pos, len);
    log->bytes.append(data, len);
    log->tapped += len;
}

TEST_F(FileThreads, ATappedWriteOfSeveralRunsSeesEveryWrittenByteBeforeItCompletes) {
    const std::string path = dir_.file("tapped.bin");
    int32_t fd = -1;
    ASSERT_EQ(0, open(path, FILE_OPEN_MODE_CREATE, 0, &fd));
    std::string a(300 * 1024, 0), b(200 * 1024, 0), c(50 * 1024, 0);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 1);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 3 + 2);
    const FILE_IO_RUN more[2] = {{b.data(), static_cast<uint32_t>(b.size()), 300 * 1024},
                                 {c.data(), static_cast<uint32_t>(c.size()), 700 * 1024}};
    TapLog log;
    FILE_IO_REQ req{a.data(), static_cast<uint32_t>(a.size()), 0, 0};
    req.tap = log_tap;
    req.tap_user = &log;
    req.tap_pos = 5000;  // the first run's bytes are tapped at this position
    req.more = more;
    req.more_count = 2;
    Recorder rec;
    std::atomic<uint64_t> tapped_at_completion{0};
    rec.hook = [&](const MSG_INFO*, const Call&) { tapped_at_completion = log.tapped.load(); };
    post(info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_WRITE, static_cast<uint32_t>(fd), &req), 1, 20000);
    ASSERT_TRUE(rec.wait_for(1, 20000ms));
    ASSERT_EQ(0, rec.calls()[0].code);
    const uint64_t total = a.size() + b.size() + c.size();
    EXPECT_EQ(total, tapped_at_completion.load());
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(a + b + c, log.bytes);
    // Pieces follow each other within a run; each run starts at its own position.
    uint64_t expect = 5000;
    size_t run = 0;
    const uint64_t run_ends[3] = {a.size(), a.size() + b.size(), total};
    const uint64_t run_starts[3] = {5000, 300 * 1024, 700 * 1024};
    uint64_t seen = 0;
    for (const auto& [pos, len] : log.pieces) {
        if (seen == run_ends[run]) expect = run_starts[++run];
        EXPECT_EQ(expect, pos) << "piece at byte " << seen;
        expect += len;
        seen += len;
        EXPECT_LE(seen, run_ends[run]) << "a piece crosses the end of run " << run;
    }
    // The file holds the runs at their offsets.
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(static_cast<size_t>(700 * 1024 + c.size()), back.size());
    EXPECT_EQ(a, back.substr(0, a.size()));
    EXPECT_EQ(b, back.substr(300 * 1024, b.size()));
    EXPECT_EQ(c, back.substr(700 * 1024, c.size()));
    EXPECT_EQ(0, close_file(fd));
}

// A sync's step runs on the file thread after the sync, with its result, and
// what it leaves in the code is what the completion reports; a sync without
// a step is still taken.
TEST_F(FileThreads, ASyncRunsItsStepAfterTheSyncAndReportsItsCode) {
    const std::string path = dir_.file("synced.bin");
    int32_t fd = -1;
    ASSERT_EQ(0, open(path, FILE_OPEN_MODE_CREATE, 0, &fd));
    struct Step {
        std::atomic<int> runs{0};
        std::atomic<int32_t> seen{-1};
        int32_t leave = 0;
    } step;
    const auto then = [](void* arg, int32_t* code) {
        auto* s = static_cast<Step*>(arg);
        s->seen = *code;
        ++s->runs;
        *code = s->leave;
    };
    for (const int32_t leave : {0, 77}) {
        step.leave = leave;
        Recorder rec;
        FILE_SYNC_REQ req{then, &step};
        post(info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_SYNC, static_cast<uint32_t>(fd), &req), 1, 20000);
        ASSERT_TRUE(rec.wait_for(1, 20000ms));
        EXPECT_EQ(leave, rec.calls()[0].code);
        EXPECT_EQ(0, step.seen.load());
    }
    EXPECT_EQ(2, step.runs.load());
    Recorder plain;
    post(info_for(&plain, DEVICE_TYPE_FILE, DEVICE_OP_FILE_SYNC, static_cast<uint32_t>(fd)), 1, 20000);
    ASSERT_TRUE(plain.wait_for(1, 20000ms));
    EXPECT_EQ(0, plain.calls()[0].code);
    EXPECT_EQ(2, step.runs.load());
    EXPECT_EQ(0, close_file(fd));
}

// An open with the no-follow bit refuses a link and a file that is not
// regular, and the file the link points at stays as it was.
TEST_F(FileThreads, NoFollowOpenRefusesLinksAndOtherFiles) {
    const std::string outside = dir_.file("outside.txt");
    {
        int fd = ::open(outside.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, ::write(fd, "keep", 4));
        ::close(fd);
    }
    const std::string link = dir_.file("task.vx");
    ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
    const std::string fifo = dir_.file("pipe.vx");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const uint32_t mode = FILE_OPEN_MODE_CREATE | static_cast<uint32_t>(PW_OPEN_NOFOLLOW);
    int32_t fd = -1;
    EXPECT_EQ(ELOOP, open(link, mode, 1024, &fd));
    EXPECT_EQ(ERR_PW_NOT_REGULAR, open(fifo, mode, 0, &fd));
    EXPECT_EQ(4, size_of(outside));
    // A plain new file opens as before.
    ASSERT_EQ(0, open(dir_.file("plain.vx"), mode, 0, &fd));
    EXPECT_EQ(0, close_file(fd));
}

TEST_F(FileThreads, PresizedOpenGrowsInOneMiBSteps) {
    ASSERT_EQ(0, pw_set_override(PW_SLOT_FILE_ENLARGE, reinterpret_cast<PW_OVERRIDE_FUNC>(counting_enlarge)));
    const std::string path = dir_.file("big.bin");
    int32_t fd = -1;
    uint64_t current = 0;
    ASSERT_EQ(0, open(path, FILE_OPEN_MODE_CREATE, 5 * kMiB, &fd, &current));
    EXPECT_EQ(5, g_steps.load());
    EXPECT_EQ(5 * kMiB, current);
    EXPECT_EQ(static_cast<off_t>(5 * kMiB), size_of(path));
    // Opening again: already at the target, no step.
    ::close(fd);
    ASSERT_EQ(0, open(path, 0, 5 * kMiB, &fd, &current));
    EXPECT_EQ(5, g_steps.load());
    ::close(fd);
}

TEST_F(FileThreads, PresizedOpenRealEnlarge) {
    const std::string path = dir_.file("real.bin");
    int32_t fd = -1;
    uint64_t current = 0;
    ASSERT_EQ(0, open(path, FILE_OPEN_MODE_CREATE, 3 * kMiB + 5, &fd, &current));
    EXPECT_EQ(3 * kMiB + 5, current);
    EXPECT_EQ(static_cast<off_t>(3 * kMiB + 5), size_of(path));
    ::close(fd);
}

TEST_F(FileThreads, CancelStopsGrowingAtTheNextStep) {
    ASSERT_EQ(0, pw_set_override(PW_SLOT_FILE_ENLARGE, reinterpret_cast<PW_OVERRIDE_FUNC>(counting_enlarge)));
    g_step_delay_ms = 40;
    const std::string path = dir_.file("cancelled.bin");
    Recorder rec;
    uint64_t current = 0;
    FILE_OPEN_REQ req{const_cast<char*>(path.c_str()), static_cast<uint32_t>(path.size()), FILE_OPEN_MODE_CREATE,
                      5 * kMiB, &current};
    const uint32_t id = post(info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_OPEN, 0, &req), 1, 20000);
    for (int i = 0; i < 500 && g_steps.load() < 2; ++i) std::this_thread::sleep_for(2ms);
    on_engine([&] { EXPECT_EQ(0, asyn_cancel_msg(id)); });
    ASSERT_TRUE(rec.wait_for(1));
    auto calls = rec.calls();
    EXPECT_EQ(-2, calls[0].code);
    const int32_t fd = static_cast<int32_t>(calls[0].device);
    ASSERT_GT(fd, 0);  // the handler still gets the open descriptor
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD));
    EXPECT_LT(g_steps.load(), 5);
    EXPECT_LT(size_of(path), static_cast<off_t>(5 * kMiB));
    ::close(fd);
}

TEST_F(FileThreads, PresizeRefusals) {
    const std::string path = dir_.file("existing.bin");
    pwtest::write_file(path, std::string(3 * kMiB + 1, 'x'));
    int32_t fd = 7;
    // More than 2 MiB larger than the target.
    EXPECT_EQ(ERR_FILE_LARGER_THAN_TARGET, open(path, 0, kMiB - 1, &fd));
    EXPECT_EQ(-1, fd);
    // Within 2 MiB: accepted as it is.
    EXPECT_EQ(0, open(path, 0, kMiB + 1, &fd));
    ::close(fd);
    // A target no file system has room for.
    EXPECT_EQ(ERR_PW_DISK_FULL, open(dir_.file("huge.bin"), FILE_OPEN_MODE_CREATE, uint64_t{1} << 50, &fd));
    EXPECT_EQ(-1, fd);
}

TEST_F(FileThreads, ParallelReadsOnSharedThreads) {
    const std::string path = dir_.file("shared.bin");
    const auto content = pwtest::random_bytes(64 * 1024, 5);
    pwtest::write_file(path, content);
    int32_t fd = -1;
    ASSERT_EQ(0, open(path, 0, 0, &fd));
    constexpr int kReads = 16;
    std::vector<std::vector<char>> bufs(kReads, std::vector<char>(4096));
    std::vector<FILE_IO_REQ> reqs(kReads);
    Recorder rec;
    on_engine([&] {
        for (int i = 0; i < kReads; ++i) {
            reqs[i] = FILE_IO_REQ{bufs[i].data(), 4096, static_cast<uint64_t>(i) * 4096, 0};
            MSG_INFO info = info_for(&rec, DEVICE_TYPE_FILE, DEVICE_OP_FILE_READ, static_cast<uint32_t>(fd), &reqs[i]);
            ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, 20000, nullptr));
        }
    });
    ASSERT_TRUE(rec.wait_for(kReads));
    for (const auto& c : rec.calls()) EXPECT_EQ(0, c.code);
    for (int i = 0; i < kReads; ++i) EXPECT_EQ(0, std::memcmp(bufs[i].data(), content.data() + i * 4096, 4096)) << i;
    ::close(fd);
}

// A read at offset kHeldOffset waits until the test lets it go; every other
// read is the real one.
constexpr uint64_t kHeldOffset = 1u << 20;
std::atomic<bool> g_hold{false};
std::atomic<int32_t> g_held_tid{0};

int32_t holding_pread(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n) {
    if (offset == kHeldOffset) {
        g_held_tid = static_cast<int32_t>(::syscall(SYS_gettid));
        for (int i = 0; i < 6000 && g_hold.load(); ++i) pw_sleep_ms(5);  // bounded: 30 s
    }
    const ssize_t rc = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return rc == static_cast<ssize_t>(size) ? 0 : ERR_END_OF_FILE;
}

// Voluntary context switches of a thread of this process so far.
uint64_t voluntary_switches(int32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

// Each request wakes one shared thread, not every one that waits; while one
// thread is busy the others still take the requests that follow.
TEST_F(FileThreads, ARequestWakesOneSharedThread) {
    const std::string path = dir_.file("wake.bin");
    const auto content = pwtest::random_bytes(kHeldOffset + 4096, 9);
    pwtest::write_file(path, content);
    int32_t fd = -1;
    ASSERT_EQ(0, open(path, 0, 0, &fd));
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PREAD, reinterpret_cast<PW_OVERRIDE_FUNC>(holding_pread)));
    g_hold = true;
    g_held_tid = 0;
    // One thread stays busy with the held read.
    std::vector<char> held_buf(4096);
    FILE_IO_REQ held_req{held_buf.data(), 4096, kHeldOffset, 0};
    Recorder held;
    post(info_for(&held, DEVICE_TYPE_FILE, DEVICE_OP_FILE_READ, static_cast<uint32_t>(fd), &held_req), 1, 60000);
    for (int i = 0; i < 2000 && g_held_tid.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(0, g_held_tid.load());
    int32_t tids[8] = {};
    const int32_t count = file_threads_shared_tids(tids, 8);
    std::vector<int32_t> idle;  // the shared threads that wait
    for (int32_t i = 0; i < count; ++i)
        if (tids[i] != g_held_tid.load()) idle.push_back(tids[i]);
    ASSERT_EQ(2u, idle.size());
    const auto switches = [&] {
        uint64_t sum = 0;
        for (int32_t tid : idle) sum += voluntary_switches(tid);
        return sum;
    };
    const uint64_t before = switches();
    constexpr int kReads = 100;
    char back[512];
    for (int i = 0; i < kReads; ++i) {
        uint32_t done = 0;
        ASSERT_EQ(0, io(DEVICE_OP_FILE_READ, fd, back, sizeof back, uint64_t(i) * 512, &done)) << i;
        ASSERT_EQ(0, std::memcmp(back, content.data() + i * 512, sizeof back)) << i;
    }
    const uint64_t woken = switches() - before;
    // One sleep per read for the thread that took it; both waiting threads
    // woken by every request would make it two.
    EXPECT_LT(woken, uint64_t(kReads) * 3 / 2);
    EXPECT_GE(woken, uint64_t(kReads) / 2);
    g_hold = false;
    EXPECT_TRUE(held.wait_for(1, 30000ms));
    EXPECT_EQ(0, std::memcmp(held_buf.data(), content.data() + kHeldOffset, 4096));
    ::close(fd);
}

}  // namespace
