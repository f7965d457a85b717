// The BitTorrent, eMule and DHT interfaces the kernel and the engine call:
// real helpers (peer id, URL escaping, resource keys) and the codes of the
// parts this build does not support.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/p2p/dk.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/settings.h"

namespace {

// len is the buffer's capacity on entry and the number of characters written on return. The text
// is read by that length: the 8 input bytes give 16 characters, with upper-case hex digits, and
// "~" is escaped too.
TEST(BtTrackerUtil, UrlEscape) {
    const uint8_t data[] = {'a', ' ', 'b', '~', 0x00, 0xFF, 'Z', '9'};
    char out[64];
    int32_t len = sizeof(out);
    ASSERT_EQ(bt_url_escape(data, sizeof(data), out, &len), 0);
    EXPECT_EQ(std::string(out, len), "a%20b%7E%00%FFZ9");

    // 1 + 3 + 1 characters fill the buffer exactly. The next escape needs three more, so the call
    // fails without writing part of it, and len still tells how much is valid.
    len = 5;  // room for "a%20b" only
    EXPECT_EQ(bt_url_escape(data, sizeof(data), out, &len), ERR_CURSOR_SHORT);
    EXPECT_EQ(std::string(out, len), "a%20b");

    len = sizeof(out);
    EXPECT_EQ(bt_url_escape(data, 0, out, &len), 0);
    EXPECT_EQ(len, 0);
    len = sizeof(out);
    // A negative input length is treated like an empty input, not as an error.
    EXPECT_EQ(bt_url_escape(data, -3, out, &len), 0);
    EXPECT_EQ(len, 0);
}

TEST(BtTrackerUtil, PeerIdIsMadeOnceWithItsPrefix) {
    char a[20], b[24];
    // An id is 20 bytes with no room counted for a NUL, so 19 is refused and any reader has to
    // pass the length itself.
    EXPECT_EQ(bt_get_peer_id(a, 19), -1);
    ASSERT_EQ(bt_get_peer_id(a, 20), 0);
    ASSERT_EQ(bt_get_peer_id(b, 24), 0);
    EXPECT_EQ(std::string(a, 8), "-ZO3000-");
    // The second call returns the same bytes, not just the same prefix. The larger buffer b is
    // compared over the id's 20 bytes alone.
    EXPECT_EQ(std::memcmp(a, b, 20), 0);
}

TEST(P2pResourceKeys, HashesOfPeerAddresses) {
    // Values from an independent python3 implementation of the key hashes.
    uint8_t key[20];
    for (int i = 0; i < 20; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t ip_bytes[4] = {192, 168, 200, 10};
    uint32_t ip;
    // Copying the bytes keeps the address in network order in memory, whatever the integer's value
    // is on this machine.
    std::memcpy(&ip, ip_bytes, 4);
    uint32_t h = 0;
    // The hash is both returned and stored through the last argument; the two have to agree.
    EXPECT_EQ(bt_resource_hash(ip, 51413, key, &h), 67009432u);
    EXPECT_EQ(h, 67009432u);
    EXPECT_EQ(emule_resource_hash(ip, 51413, &h), 39549160u);
    EXPECT_EQ(h, 39549160u);
}

TEST(P2pStubs, TasksPeersAndPipesAreNotSupported) {
    // The value 1 is a non-null marker that must not be dereferenced. Finding null afterwards
    // proves that the failing call wrote its output.
    BT_TASK* bt = reinterpret_cast<BT_TASK*>(1);
    EXPECT_EQ(bt_task_alloc(&bt), ERR_NOT_SUPPORTED);
    EXPECT_EQ(bt, nullptr);
    EMULE_TASK* em = reinterpret_cast<EMULE_TASK*>(1);
    EXPECT_EQ(emule_task_create(nullptr, &em), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(em, nullptr);
    // BitTorrent peers are made; a pipe needs one.
    RESOURCE* res = nullptr;
    ASSERT_EQ(bt_resource_create(&res, 0x0100007F, 6881), 0);
    EXPECT_EQ(res->type, RESOURCE_TYPE_BT);
    DATA_PIPE* pipe = reinterpret_cast<DATA_PIPE*>(1);
    EXPECT_EQ(bt_pipe_create(nullptr, nullptr, &pipe), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pipe, nullptr);
    EXPECT_EQ(bt_resource_destroy(&res), 0);
    EXPECT_EQ(res, nullptr);

    // Destroying a resource of another type is refused.
    RESOURCE http{};
    // This resource lives on the stack. The type check has to come before any release, and p must
    // stay unchanged after a refusal.
    http.type = RESOURCE_TYPE_HTTP;
    RESOURCE* p = &http;
    EXPECT_EQ(bt_resource_destroy(&p), -1);
    EXPECT_EQ(emule_resource_destroy(&p), -1);
    EXPECT_EQ(p, &http);

    EXPECT_EQ(bt_module_init(), 0);
    EXPECT_EQ(dk_init(), 0);
    EXPECT_EQ(bt_task_get_sub_file_info(0, 0, nullptr), BT_ERR_NO_SUB_FILE);
    EXPECT_EQ(emule_task_stop(nullptr), TASK_ERR_NULL_TASK);
    EXPECT_EQ(emule_task_get_cid(nullptr, nullptr), 1026);
    // dk_init alone does not start Kad, so adding a node is still refused.
    EXPECT_EQ(dk_add_kad_node(0x0100007F, 4672, 8), DK_ERR_KAD_NOT_RUNNING);
    EXPECT_EQ(dk_uninit(), 0);
    EXPECT_EQ(bt_module_uninit(), 0);
}

TEST(P2pStubs, LinkQueryChecksTheLink) {
    int query = 0;
    // The link stops after the name, without the size and hash that an ed2k file link carries.
    EXPECT_EQ(emule_query_link_info(&query, "ed2k://|file|broken|/"), EMULE_ERR_BAD_LINK);
}

TEST(P2pStubs, RangeSwitchAndDataManagerAnswerForAnUnknownTorrent) {
    // out starts at 9 so that the zero checked below must have been written by the refused call.
    RANGE r{3, 2}, out{9, 9};
    EXPECT_EQ(bt_range_switch_to_sub_file_range(nullptr, 0, &r, &out), BT_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(out.num, 0u);
    BT_BYTE_POS pos{1, 1};
    EXPECT_EQ(bt_range_switch_range_to_pos(nullptr, &r, &pos), BT_ERR_OUT_OF_BOUNDS);
    char* buf = reinterpret_cast<char*>(1);
    uint32_t len = 16384;
    EXPECT_EQ(bt_data_manager_alloc_data_buffer(nullptr, &buf, &len), DATA_ERR_BUFFER_CAP);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(bt_data_manager_get_file_size(nullptr), 0u);
    EXPECT_EQ(bt_data_manager_check_sub_file_size(nullptr, 0, 5), DATA_ERR_SUB_FILE_SIZE);
    EXPECT_EQ(bt_data_manager_is_range_needed(nullptr, &r), 0);
    // Nonzero starting values show that all four counters are cleared for an unknown torrent.
    uint64_t a = 7, b = 7, c = 7, d = 7;
    bt_data_manager_get_sub_file_download_stat(nullptr, 0, &a, &b, &c, &d);
    EXPECT_EQ(a + b + c + d, 0u);
}

TEST(P2pStubs, EncodingSwitchModeIsStored) {
    // The mode is kept in the settings, so they have to exist first. A refused value of 6 comes
    // before the accepted 3, which is then read back by its key.
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(torrent_set_encoding_switch_mode(6), BT_ERR_BAD_ENCODING_MODE);
    ASSERT_EQ(torrent_set_encoding_switch_mode(3), 0);
    int32_t mode = 0;
    ASSERT_EQ(settings_get_int("bt.encoding_switch_mode", &mode), 0);
    EXPECT_EQ(mode, 3);
    settings_uninit();
}

}  // namespace
