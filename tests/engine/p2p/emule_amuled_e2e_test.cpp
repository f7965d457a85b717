// End to end against Debian's aMule daemon on 127.0.0.1: amuled shares a
// 25 MB file with LAN addresses allowed; the link comes from alcc with a
// "sources" field naming the daemon; an eMule pipe downloads the file from
// it, every part checked by MD4 against alcc's part hashes. Two downloads in
// a row from one daemon both complete within a bound (a pipe that was
// downloading tells the daemon the transfer is over when it goes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>
#include <string>

#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_peer.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/emule_test_util.h"

namespace {

using namespace emuletest;
using kerneltest::run_output;
using kerneltest::wait_engine;

class EmuleAmuledE2E : public EmuleEngineTest {};

TEST_F(EmuleAmuledE2E, DownloadsASharedFile) {
    if (::access("/usr/bin/amuled", X_OK) != 0 || ::access("/usr/bin/alcc", X_OK) != 0)
        GTEST_SKIP() << "amule-daemon and amule-utils are not installed";
    const std::string conf = dir_.path() + "/amule";
    ASSERT_EQ(0, test_util::run_status("mkdir -p '" + conf + "/Incoming' '" + conf + "/Temp'"));
    const std::vector<uint8_t> content = kerneltest::pattern(25000000);
    test_util::write_file(conf + "/Incoming/shared.bin", content);
    const uint16_t port = free_tcp_port();
    Amuled daemon(conf, port);

    // The link from alcc, with the daemon as its source.
    std::string link = run_output("cd '" + conf + "/Incoming' && /usr/bin/alcc -p shared.bin");
    ASSERT_EQ(0u, link.rfind("ed2k://|file|shared.bin|25000000|", 0)) << link;
    ASSERT_EQ('/', link.back());
    link.insert(link.size() - 1, "sources,127.0.0.1:" + std::to_string(port) + "|");
    ED2K_LINK_INFO info;
    ASSERT_EQ(0, emule_parse_ed2k_link(link.data(), &info));
    ASSERT_EQ(1u, list_size(&info.sources));
    const auto* source = static_cast<const ED2K_SOURCE*>(info.sources.sentinel.next->data);
    ASSERT_EQ(3u * 16, info.part_hashes_len);
    // alcc's hashes are the oracle's.
    const std::string oracle =
        run_output("/usr/bin/python3 " NIMBERA_SOURCE_DIR "/tests/engine/p2p/ed2k_hash_oracle.py '" + conf +
                   "/Incoming/shared.bin'");
    EXPECT_NE(std::string::npos, oracle.find("ed2k " + test_util::hex(info.hash, 16))) << oracle;

    EMULE_TASK task = running_task();
    EMULE_DATA_MANAGER* dm = nullptr;
    const std::string save = dir_.path() + "/";
    run([&] {
        ASSERT_EQ(0, emule_self_init());
        ASSERT_EQ(0, emule_data_manager_create(&dm, &info, save.c_str(), &task));
        ASSERT_EQ(0, emule_data_manager_set_part_hashes(dm, info.part_hashes, info.part_hashes_len));
    });
    ASSERT_NE(nullptr, dm);

    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(accepts(port)) << "amuled does not listen";

    PIPE_INTERFACE iface{};
    RESOURCE* res = nullptr;
    DATA_PIPE* pipe = nullptr;
    auto open_pipe = [&] {
        run([&] {
            if (pipe != nullptr) emule_pipe_destroy(pipe);
            if (res != nullptr) emule_resource_destroy(&res);
            pipe_interface_init(&iface, PIPE_KIND_EMULE_TASK, 0, nullptr, emule_pipe_interface_ops());
            ASSERT_EQ(0, emule_resource_create(&res, source->ip, source->port, 0, 0, nullptr));
            ASSERT_EQ(0, emule_pipe_create(&pipe, dm, res));
            data_pipe_set_interface(pipe, &iface);
            ASSERT_EQ(0, emule_pipe_open(pipe));
        });
    };
    open_pipe();
    // The dispatcher's part: a downloading pipe without work gets the next
    // wanted range. A pipe that fails (the daemon may still be hashing) is
    // opened again.
    const auto end = std::chrono::steady_clock::now() + 240s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end) {
        bool failed = false;
        run([&] {
            done = task.head.status != EMULE_TASK_RUNNING;
            failed = pipe->state == PIPE_STATE_FAILED;
            if (done || failed || pipe->state != PIPE_STATE_DOWNLOADING || pipe->cur_range.num > 0 ||
                range_list_size(&pipe->assigned) > 0)
                return;
            DISPATCHER_DATA_OPS ops{};
            emule_data_manager_get_dispatcher_ops(dm, &ops);
            RANGE_LIST want;
            range_list_init(&want);
            ops.get_priority_ranges(ops.user_data, &want);
            range_list_delete_list(&want, file_info_get_received_ranges(&dm->file));
            if (want.head != nullptr) emule_pipe_change_range(pipe, &want.head->range);
            range_list_clear(&want);
        });
        if (failed) {
            std::this_thread::sleep_for(1s);
            open_pipe();
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(EMULE_TASK_SUCCESS, task.head.status) << "failure code " << task.head.failure_code;
    EXPECT_EQ(content, test_util::read_file(dir_.path() + "/shared.bin"));
    run([&] {
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(1, bitmap_get_lsb(&dm->part_bitmap, p)) << p;
        if (pipe != nullptr) emule_pipe_destroy(pipe);
        if (res != nullptr) emule_resource_destroy(&res);
    });
    int32_t rc = 0;
    run([&] { rc = emule_data_manager_close(dm); });
    if (rc == OZ_ERR_RELEASE_PENDING) wait_engine([&] { return task.data_manager == nullptr; });
    run([] { emule_self_uninit(); });
    emule_ed2k_link_info_free(&info);
}

// One download from the daemon as the engine makes it: a task of the shared
// file, one pipe to the daemon given each wanted range when idle, opened
// again after a failure, destroyed when the task has ended. The seconds it
// took, or -1 when it did not end within `bound`.
struct DaemonDownload {
    uint16_t port;
    std::string incoming;

    static void on(const std::function<void()>& fn) { enginetest::on_engine(fn, 20s); }

    double run(const std::string& name, const std::string& save, std::chrono::seconds bound,
               const std::vector<uint8_t>& content) {
        std::string link = run_output("cd '" + incoming + "' && /usr/bin/alcc -p '" + name + "'");
        EXPECT_EQ(0u, link.rfind("ed2k://|file|" + name + "|", 0)) << link;
        if (link.empty() || link.back() != '/') return -1;
        link.insert(link.size() - 1, "sources,127.0.0.1:" + std::to_string(port) + "|");
        ED2K_LINK_INFO info;
        EXPECT_EQ(0, emule_parse_ed2k_link(link.data(), &info));
        const auto* source = static_cast<const ED2K_SOURCE*>(info.sources.sentinel.next->data);
        EMULE_TASK task = running_task();
        EMULE_DATA_MANAGER* dm = nullptr;
        on([&] {
            ASSERT_EQ(0, emule_data_manager_create(&dm, &info, save.c_str(), &task));
            ASSERT_EQ(0, emule_data_manager_set_part_hashes(dm, info.part_hashes, info.part_hashes_len));
        });
        if (dm == nullptr) return -1;
        PIPE_INTERFACE iface{};
        RESOURCE* res = nullptr;
        DATA_PIPE* pipe = nullptr;
        auto open_pipe = [&] {
            on([&] {
                if (pipe != nullptr) emule_pipe_destroy(pipe);
                if (res != nullptr) emule_resource_destroy(&res);
                pipe = nullptr;
                pipe_interface_init(&iface, PIPE_KIND_EMULE_TASK, 0, nullptr, emule_pipe_interface_ops());
                ASSERT_EQ(0, emule_resource_create(&res, source->ip, source->port, 0, 0, nullptr));
                ASSERT_EQ(0, emule_pipe_create(&pipe, dm, res));
                data_pipe_set_interface(pipe, &iface);
                ASSERT_EQ(0, emule_pipe_open(pipe));
            });
        };
        const auto start = std::chrono::steady_clock::now();
        open_pipe();
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < start + bound) {
            bool failed = false;
            on([&] {
                done = task.head.status != EMULE_TASK_RUNNING;
                failed = pipe == nullptr || pipe->state == PIPE_STATE_FAILED;
                if (done || failed || pipe->state != PIPE_STATE_DOWNLOADING || pipe->cur_range.num > 0 ||
                    range_list_size(&pipe->assigned) > 0)
                    return;
                DISPATCHER_DATA_OPS ops{};
                emule_data_manager_get_dispatcher_ops(dm, &ops);
                RANGE_LIST want;
                range_list_init(&want);
                ops.get_priority_ranges(ops.user_data, &want);
                range_list_delete_list(&want, file_info_get_received_ranges(&dm->file));
                if (want.head != nullptr) emule_pipe_change_range(pipe, &want.head->range);
                range_list_clear(&want);
            });
            if (failed) {
                std::this_thread::sleep_for(1s);
                open_pipe();
            }
            std::this_thread::sleep_for(20ms);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(EMULE_TASK_SUCCESS, task.head.status) << name << " failure code " << task.head.failure_code;
        // The task has ended: its pipe goes, as the connect manager lets it go.
        on([&] {
            if (pipe != nullptr) emule_pipe_destroy(pipe);
            if (res != nullptr) emule_resource_destroy(&res);
        });
        int32_t rc = 0;
        on([&] { rc = emule_data_manager_close(dm); });
        if (rc == OZ_ERR_RELEASE_PENDING) wait_engine([&] { return task.data_manager == nullptr; });
        emule_ed2k_link_info_free(&info);
        const bool whole = content == test_util::read_file(save + name);
        EXPECT_TRUE(whole) << name;
        return task.head.status == EMULE_TASK_SUCCESS && whole ? took : -1;
    }
};

// Two downloads in a row from one daemon, as a user makes them: the second
// gets its data as soon as the first did, the daemon neither queueing nor
// banning us for what the first left behind.
TEST_F(EmuleAmuledE2E, TwoDownloadsInARowFromOneDaemonBothComplete) {
    if (::access("/usr/bin/amuled", X_OK) != 0 || ::access("/usr/bin/alcc", X_OK) != 0)
        GTEST_SKIP() << "amule-daemon and amule-utils are not installed";
    const std::string conf = dir_.path() + "/amule";
    ASSERT_EQ(0, test_util::run_status("mkdir -p '" + conf + "/Incoming' '" + conf + "/Temp' '" + dir_.path() +
                                       "/first' '" + dir_.path() + "/second'"));
    const std::vector<uint8_t> one = kerneltest::pattern(10000000);  // two parts
    std::vector<uint8_t> two = kerneltest::pattern(4000000);
    for (size_t i = 0; i < two.size(); i += 4096) two[i] ^= 0x5A;  // another file
    test_util::write_file(conf + "/Incoming/one.bin", one);
    test_util::write_file(conf + "/Incoming/two.bin", two);
    const uint16_t port = free_tcp_port();
    Amuled daemon(conf, port);
    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(accepts(port)) << "amuled does not listen";
    run([] { ASSERT_EQ(0, emule_self_init()); });

    DaemonDownload download{port, conf + "/Incoming"};
    // The first may wait while the daemon hashes its shared files.
    const double first = download.run("one.bin", dir_.path() + "/first/", 240s, one);
    EXPECT_GE(first, 0);
    // The second starts at once, from the same client: a daemon that still
    // kept its upload slot for the first accepted it but sent nothing for
    // minutes.
    const double second = download.run("two.bin", dir_.path() + "/second/", 120s, two);
    EXPECT_GE(second, 0);
    RecordProperty("first_seconds", std::to_string(first));
    RecordProperty("second_seconds", std::to_string(second));
    std::printf("first download %.1f s, second %.1f s\n", first, second);
    run([] { emule_self_uninit(); });
}

}  // namespace
