// End to end against Debian's aMule daemon on 127.0.0.1: amuled shares a
// 25 MB file with LAN addresses allowed; the link comes from alcc with a
// "sources" field naming the daemon; an eMule pipe downloads the file from
// it, every part checked by MD4 against alcc's part hashes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>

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

}  // namespace
