/*
 * Exercises connection managers from adding sources, through dispatch passes that open pipes for
 * them, to pausing, parking, discarding and release. Sources wait in idle lists, move to the lists
 * in use when a pass opens their pipes, and go to parked lists on a pause; CDN sources and pipes
 * have lists of their own and stay out of the ordinary counts. The managers share a global source
 * count, the settings block, the network type and the table of pipe types, so a test that changes
 * one of these for a single check puts it back before going on. The bodies run inside on_engine().
 * At the end TearDown uninitialises the managers and checks that no pipe or source is left.
 */
#include "engine/kernel/connect_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/kernel/cm_test_util.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/p2p/bt_data_manager.h"

namespace {

using namespace cmtest;

// Owns the managers that a test makes and takes them down again. Managers are created through
// make() and uninitialised in the same order, on the engine and before the base class is torn
// down. The checks that follow turn a leaked pipe, source or count in any test of this fixture
// into a failure of that test.
class ConnectManager : public CmEngineTest {
  protected:
    void TearDown() override {
        on_engine([&] {
            for (CONNECT_MANAGER* cm : managers_) connect_manager_uninit(cm);
            EXPECT_EQ(0u, global_connect_manager_res_count());
            EXPECT_TRUE(w_.live.empty()) << "pipes left open";
            EXPECT_TRUE(w_.resources.empty()) << "sources left";
        });
        CmEngineTest::TearDown();
    }
    CONNECT_MANAGER* make(CONNECT_MANAGER_FILTER filter = nullptr) {
        // A deque keeps its elements in place when it grows, so pointers to earlier managers, held
        // by the tests and by managers_, stay valid. A vector would move them.
        auto* cm = &storage_.emplace_back();
        EXPECT_EQ(0, connect_manager_init_p2sp(cm, &owner_, filter));
        managers_.push_back(cm);
        return cm;
    }
    // A task's data side; BitTorrent sub-file managers read their sub-file's
    // size from it (none here: no torrent).
    BT_DATA_MANAGER owner_{};
    std::deque<CONNECT_MANAGER> storage_;
    std::vector<CONNECT_MANAGER*> managers_;
};

TEST_F(ConnectManager, ServerSourcesAreHeldOnceEvenAfterTheyAreGone) {
    on_engine([&] {
        // The key of a server ignores the case of the scheme but not that of the path, so /f.bin
        // and /F.bin are two sources. With the ftp one that makes three held out of the seven
        // adds.
        CONNECT_MANAGER* cm = make();
        EXPECT_EQ(0, add_server(cm, "http://a.example.com/f.bin"));
        EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(cm, "HTTP://a.example.com/f.bin"));
        EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(cm, "Http://a.example.com/f.bin"));
        EXPECT_EQ(0, add_server(cm, "http://a.example.com/F.bin"));  // the path keeps its case
        EXPECT_EQ(0, add_server(cm, "ftp://b.example.com/f.bin"));
        EXPECT_EQ(0, add_server(cm, "mms://c.example.com/f.bin"));  // not taken, not an error
        // No sub-manager has file index 7: the add answers 0 but nothing is taken, neither here
        // nor in the main manager.
        EXPECT_EQ(0, connect_manager_add_server_res(cm, 7, "http://d.example.com/f", 22, nullptr, 0, 0));
        EXPECT_EQ(3u, list_size(&cm->server_idle));
        EXPECT_EQ(3u, cm->res_count);
        EXPECT_EQ(3u, global_connect_manager_res_count());
        EXPECT_EQ(3u, cm->stats[CM_STAT_SERVER_ADDED]);
        // Keeping only the first source discards the others; the next pass destroys them.
        RESOURCE* first = items(&cm->server_idle).front();
        // Discarding only moves the sources to another list. They are destroyed by the following
        // dispatch, so the list still holds two here, and the counts are checked after it.
        EXPECT_EQ(0, connect_manager_keep_only_res(cm, first));
        EXPECT_EQ(2u, list_size(&cm->server_discarded));
        connect_manager_dispatch(cm);
        EXPECT_EQ(0u, list_size(&cm->server_discarded));
        EXPECT_EQ(1u, cm->res_count);
        EXPECT_EQ(1u, global_connect_manager_res_count());
        // The source itself is destroyed by now; its key stays behind in server_gone and is enough
        // to refuse the URL.
        EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(cm, "ftp://b.example.com/f.bin"));
        map_clear(&cm->server_gone);  // what the slump check does
        connect_manager_set_origin_only(cm, 0);
        EXPECT_EQ(0, add_server(cm, "ftp://b.example.com/f.bin"));
    });
}

TEST_F(ConnectManager, SwitchedOffProtocolsAreNotTaken) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        // The cast gives write access to the block the managers read, so a switch takes effect on
        // the next add without another load.
        CONNECT_MANAGER_SETTINGS* s = const_cast<CONNECT_MANAGER_SETTINGS*>(connect_manager_settings_get());
        s->enable_http_download = 0;
        // A switched-off protocol is refused quietly: the add returns 0, and only the list size
        // shows that nothing came in. The HTTP switch leaves FTP alone, while the server switch
        // stops FTP too, hence one idle source after three adds.
        EXPECT_EQ(0, add_server(cm, "http://a.example.com/f"));
        EXPECT_EQ(0, add_server(cm, "ftp://a.example.com/f"));
        s->enable_server_download = 0;
        EXPECT_EQ(0, add_server(cm, "ftp://b.example.com/f"));
        EXPECT_EQ(1u, list_size(&cm->server_idle));
        s->enable_server_download = s->enable_http_download = 1;
        // A URL refused for another reason leaves no key behind.
        EXPECT_EQ(0, add_server(cm, "http://a.example.com/f"));
        EXPECT_EQ(2u, list_size(&cm->server_idle));
        RESOURCE* origin = nullptr;
        // An origin with an unsupported scheme is an error, unlike the mms server above that is
        // dropped with 0, and the out pointer stays null.
        EXPECT_EQ(CM_ERR_ORIGIN_SCHEME,
                  connect_manager_add_origin_res(cm, -1, "rtsp://x.example.com/f", 22, nullptr, 0, &origin));
        EXPECT_EQ(nullptr, origin);
    });
}

// Lowers the engine-wide source budget from its default of 400 to 30, so that two managers can
// fill it with 20 and 10 sources.
class ConnectManagerBudget : public ConnectManager {
  protected:
    void preset() override { settings_set_int("connect_manager.max_res_num", 30); }
};

TEST_F(ConnectManagerBudget, AFullEngineStillFeedsSmallTasks) {
    on_engine([&] {
        CONNECT_MANAGER* a = make();
        CONNECT_MANAGER* b = make();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(0, add_server(a, "http://a.example.com/" + std::to_string(i)));
        for (int i = 0; i < 10; ++i) EXPECT_EQ(0, add_peer(b, i));
        EXPECT_EQ(30u, global_connect_manager_res_count());
        // The budget is used up exactly, 20 + 10 = 30, so the general answer is no. The steps
        // below show the exception for tasks that hold few sources.
        EXPECT_EQ(0, connect_manager_can_add_res());
        struct Step {
            CONNECT_MANAGER* cm;
            const char* what;
            uint32_t res_count_after;
        };
        // a holds 20 (not more than min_res_num): it still takes one; at 21 it takes no more.
        const Step steps[] = {{a, "server", 21}, {a, "server", 21}, {a, "peer", 21}, {a, "bt", 21},
                              {b, "server", 11}, {b, "peer", 12},   {b, "bt", 13},   {b, "emule", 13}};
        // Starting at 100 keeps the new peers apart from peers 0 to 9 that b already holds; a
        // repeated one would be refused as known and hide what the budget does.
        int n = 100;
        for (const Step& s : steps) {
            const std::string what = s.what;
            ++n;
            // The return values are not looked at, because a source that is not taken for lack of
            // room need not be an error. The source count after the step is the test.
            if (what == "server") add_server(s.cm, "http://b.example.com/" + std::to_string(n));
            if (what == "peer") add_peer(s.cm, static_cast<uint32_t>(n));
            if (what == "bt") {
                const uint8_t key[20] = {static_cast<uint8_t>(n)};
                connect_manager_add_bt_peer(s.cm, ip4(10, 1, 0, n & 0xFF), 6881, key);
            }
            // An eMule peer needs the engine below the budget, however few the task holds.
            if (what == "emule") connect_manager_add_emule_peer(s.cm, ip4(10, 2, 0, n & 0xFF), 4662, 0, 0);
            EXPECT_EQ(s.res_count_after, s.cm->res_count) << what;
        }
        EXPECT_EQ(34u, global_connect_manager_res_count());
        // CDN sources never count.
        EXPECT_EQ(0, add_server(a, "http://cdn.example.com/f", CM_ORIGIN_KIND_CDN));
        EXPECT_EQ(1u, list_size(&a->cdn_res));
        EXPECT_EQ(34u, global_connect_manager_res_count());
    });
}

TEST_F(ConnectManager, PeersWaitOrderedByLevelAndAreHeldOnce) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        // Higher levels come first and equal levels keep their order of arrival: 7 is peer 4, the
        // three 5s are peers 1, 2 and 5, then 3 is peer 0 and 1 is peer 3.
        const uint8_t levels[] = {3, 5, 5, 1, 7, 5};
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(0, add_peer(cm, i, levels[i]));
        std::vector<uint32_t> got;
        // The port less 1000 gives back the number the peer was added under.
        for (RESOURCE* r : items(&cm->peer_idle)) got.push_back(reinterpret_cast<P2P_RESOURCE*>(r)->tcp_port - 1000);
        EXPECT_EQ((std::vector<uint32_t>{4, 1, 2, 5, 0, 3}), got);
        // A known peer is refused even when it comes with a higher level.
        EXPECT_EQ(CM_ERR_PEER_KNOWN, add_peer(cm, 2, 9));
        EXPECT_EQ(0, add_peer(cm, 50, 1, 6));  // type 6: ignored
        // The type 6 peer returned 0 but was not added.
        EXPECT_EQ(6u, cm->res_count);
        // Type 3, or a capability with bit 4: the CDN list.
        EXPECT_EQ(0, add_peer(cm, 60, 1, 3));
        EXPECT_EQ(0, add_peer(cm, 61, 1, 1, 0x10));
        EXPECT_EQ(2u, list_size(&cm->cdn_res));
        EXPECT_EQ(CM_ERR_PEER_KNOWN, add_peer(cm, 60, 1, 3));
        EXPECT_EQ(6u, global_connect_manager_res_count());
        // Counters by the type given to the add and by the peer's address.
        EXPECT_EQ(7u, cm->stats[CM_STAT_KIND1_ADDED]);  // the CDN peer of type 1 too
        EXPECT_EQ(1u, cm->stats[CM_STAT_KIND3_ADDED]);
        EXPECT_EQ(8u, cm->stats[CM_STAT_LAN_OPEN_ADDED]);
    });
}

TEST_F(ConnectManager, PeerDownloadFollowsTheWayAPeerCanBeReached) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        auto* s = const_cast<CONNECT_MANAGER_SETTINGS*>(connect_manager_settings_get());
        struct Case {
            uint32_t local_ip;
            uint8_t capability;
            // The setting that governs the route this row should take, or null where there is no
            // route to switch off.
            uint32_t* switch_field;
            bool taken;
        };
        const uint32_t lan = ip4(192, 168, 1, 10);
        const uint32_t wan = ip4(8, 8, 4, 4);
        // The route depends on our own address and on the peer's capability bits together.
        // Capability 0x41, which is 0x40 and 0x01, means a hole punch from the private address but
        // a reversed UDT connection from the public one, and each route has its own switch.
        const Case cases[] = {
            {lan, 0x00, &s->enable_p2p_tcp, true},         // open peer: TCP
            {lan, 0x01, nullptr, false},                   // behind NAT, no UDT: no way
            {lan, 0x41, &s->enable_p2p_punch_hole, true},  // behind NAT with UDT: hole punch
            {lan, 0x04, &s->enable_p2p_same_nat, true},    // same NAT
            {wan, 0x01, &s->enable_p2p_tcp_broker, true},  // reversed TCP
            {wan, 0x41, &s->enable_p2p_udp_broker, true},  // reversed UDT
            {wan, 0x40, &s->enable_p2p_udt, true},         // direct UDT
        };
        uint32_t n = 0;
        for (const Case& c : cases) {
            pw_set_local_ip(c.local_ip);
            const uint32_t before = cm->res_count;
            // Each add uses a fresh number, since a peer that is already held would be refused as
            // known whatever the switches say.
            add_peer(cm, ++n, 1, 1, c.capability);
            EXPECT_EQ(c.taken ? before + 1 : before, cm->res_count) << n;
            if (c.switch_field == nullptr) continue;
            *c.switch_field = 0;
            // Same address and capability, but with the route's switch off. The first peer of the
            // row raised the count by one and this one must not, so the expected count is still
            // before + 1. The switch goes back on at once for the rows that follow.
            add_peer(cm, ++n, 1, 1, c.capability);
            *c.switch_field = 1;
            EXPECT_EQ(c.taken ? before + 1 : before, cm->res_count) << n << " with its switch off";
        }
        // The overall switch stops even a peer that would otherwise be taken, here one added with
        // the helper's default capability.
        s->enable_p2p_download = 0;
        const uint32_t before = cm->res_count;
        add_peer(cm, ++n);
        EXPECT_EQ(before, cm->res_count);
        s->enable_p2p_download = 1;
    });
}

TEST_F(ConnectManager, CdnServersOpenAtOnceUnlessOffOnWifi) {
    struct Case {
        uint32_t network;
        uint32_t cdn_on;
        uint32_t pipes;
    };
    // The one row without a pipe is plain Wi-Fi with cdn_on at 0. With the cellular bit set next
    // to Wi-Fi the pipe opens, so the presence of the Wi-Fi bit alone does not hold it back.
    const Case cases[] = {
        {PW_NET_TYPE_WIFI, 0, 0},
        {PW_NET_TYPE_CELLULAR, 0, 1},
        {PW_NET_TYPE_WIFI, 1, 1},
        {PW_NET_TYPE_WIFI | PW_NET_TYPE_CELLULAR, 0, 1},
    };
    on_engine([&] {
        int n = 0;
        for (const Case& c : cases) {
            // A new manager for each row starts with empty CDN lists, so the sizes below belong to
            // this row only.
            CONNECT_MANAGER* cm = make();
            cm->cdn_on = c.cdn_on;
            pw_set_network_type(c.network);
            EXPECT_EQ(0, add_server(cm, "http://cdn" + std::to_string(n++) + ".example.com/f", CM_ORIGIN_KIND_CDN));
            ASSERT_EQ(1u, list_size(&cm->cdn_res));
            EXPECT_EQ(RESOURCE_LEVEL_CDN, items(&cm->cdn_res)[0]->level);
            EXPECT_EQ(c.pipes, list_size(&cm->cdn_pipes)) << c.network << " " << c.cdn_on;
            EXPECT_EQ(0u, cm->pipe_count);  // CDN pipes are not counted
            EXPECT_EQ(0u, cm->res_count);
        }
        // The last row left cellular set as well. Plain Wi-Fi comes back before the list limit is
        // tested.
        pw_set_network_type(PW_NET_TYPE_WIFI);
        // At most "connect_manager.cdn_res_num" (6) CDN sources.
        CONNECT_MANAGER* cm = make();
        // Eight different hosts are offered and six stay. At exactly six the check for room
        // already answers 0.
        for (int i = 0; i < 8; ++i) add_server(cm, "http://many" + std::to_string(i) + ".example.com/f", 106);
        EXPECT_EQ(6u, list_size(&cm->cdn_res));
        EXPECT_EQ(6u, cm->stats[CM_STAT_CDN_LIST_MAX]);
        EXPECT_EQ(0, connect_manager_cdn_res_below_limit(cm, -1));
    });
}

TEST_F(ConnectManager, ServersFromTheApiCarryTheirCookieAndOpenAtOnce) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        const std::string url = "http://api.example.com/file.bin";
        const std::string cookie = "Cookie: a=1\r\n";
        EXPECT_EQ(0, connect_manager_add_api_server_res(cm, -1, url.c_str(), url.size(), nullptr, 0, cookie.c_str(),
                                                        cookie.size()));
        ASSERT_EQ(1u, list_size(&cm->cdn_res));
        RESOURCE* res = items(&cm->cdn_res)[0];
        EXPECT_EQ(1u, http_resource_is_api_res(res));
        EXPECT_STREQ(cookie.c_str(), http_resource_get_cookie(reinterpret_cast<HTTP_RESOURCE*>(res)));
        // The pipe is there without any call to pass(): the add opens it.
        EXPECT_EQ(1u, list_size(&cm->cdn_pipes));
        // The key is the URL, so leaving out the cookie does not make it a new source.
        EXPECT_EQ(CM_ERR_SERVER_KNOWN,
                  connect_manager_add_api_server_res(cm, -1, url.c_str(), url.size(), nullptr, 0, nullptr, 0));
        // The pipe's failure is the add's answer.
        const std::string second = "http://api2.example.com/file.bin";
        const PIPE_TYPE_OPS* http = connect_manager_get_pipe_type(RESOURCE_TYPE_HTTP);
        // A copy of the HTTP table with only open() replaced makes the next HTTP pipe fail with a
        // number that is easy to recognise. Registering it takes the place of the real table,
        // which is put back right after the add because failing is a local of this lambda.
        PIPE_TYPE_OPS failing = *http;
        failing.open = [](DATA_PIPE*) { return int32_t{2249}; };
        connect_manager_register_pipe_type(&failing);
        EXPECT_EQ(2249,
                  connect_manager_add_api_server_res(cm, -1, second.c_str(), second.size(), nullptr, 0, nullptr, 0));
        connect_manager_register_pipe_type(http);
        // The failed pipe is closed and counted as such, which leaves the first server's pipe as
        // the only one in the list.
        EXPECT_EQ(1u, list_size(&cm->cdn_pipes));
        EXPECT_EQ(1u, cm->stats[CM_STAT_CDN_PIPES_CLOSED]);
        // Accelerated sources: the API servers (and CDN peers of kind 7).
        OZ_OSTREL_SPEED_INFO info{};
        set_state(res, PIPE_STATE_DOWNLOADING, 5000);
        connect_manager_get_cdn_speed(cm);
        EXPECT_EQ(0, connect_manager_get_ostrel_speed_info(cm, -1, &info));
        EXPECT_EQ(1u, info.valid);
        // The count covers both API sources, also the one whose pipe failed to open, while the
        // speed comes from the one that is downloading.
        EXPECT_EQ(2u, info.count);
        EXPECT_EQ(5000u, info.speed);
        EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, connect_manager_get_ostrel_speed_info(cm, 3, &info));
    });
}

TEST_F(ConnectManager, TheOriginRunsAPassAtOnce) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        RESOURCE* origin = nullptr;
        const std::string url = "http://origin.example.com/video.mp4";
        EXPECT_EQ(0, connect_manager_add_origin_res(cm, -1, url.c_str(), url.size(), nullptr, 0, &origin));
        ASSERT_NE(nullptr, origin);
        EXPECT_EQ(origin, cm->origin);
        EXPECT_EQ(1u, reinterpret_cast<HTTP_RESOURCE*>(origin)->origin);
        // Adding an ordinary server leaves it idle until a pass. The origin gets its pipe within
        // the add itself, so it is already in use and connecting here, with no pass() called by
        // the test.
        EXPECT_EQ(1u, w_.opened(origin));
        EXPECT_EQ(std::vector<RESOURCE*>{origin}, items(&cm->server_using));
        EXPECT_EQ(1u, list_size(&cm->server_connecting));
        EXPECT_EQ(1u, cm->pipe_count);
        EXPECT_EQ(1u, origin->connecting_count);
        // The out pointer may be null. The origin's URL is held like that of any server, so a
        // second add is refused.
        EXPECT_EQ(CM_ERR_SERVER_KNOWN,
                  connect_manager_add_origin_res(cm, -1, url.c_str(), url.size(), nullptr, 0, nullptr));
    });
}

TEST_F(ConnectManager, PausingParksAndResumingReopensFromTheParkedLists) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        for (int i = 0; i < 3; ++i) add_server(cm, "http://s" + std::to_string(i) + ".example.com/f");
        for (uint32_t i = 0; i < 2; ++i) add_peer(cm, i);
        pass(cm);
        // Three servers and two peers stay below the pipe limit of 6, so one pass opens a pipe for
        // each of them.
        EXPECT_EQ(5u, cm->pipe_count);
        EXPECT_EQ(0, connect_manager_pause(cm));
        EXPECT_EQ(1u, connect_manager_is_paused(cm));
        EXPECT_TRUE(w_.live.empty());
        EXPECT_EQ(0u, cm->pipe_count);
        EXPECT_EQ(3u, list_size(&cm->server_parked));
        EXPECT_EQ(2u, list_size(&cm->peer_parked));
        // The pipes were closed while still connecting. A count left above 0 would describe pipes
        // that no longer exist.
        for (RESOURCE* r : items(&cm->server_parked)) EXPECT_EQ(0u, r->connecting_count);
        pass(cm);  // nothing while paused
        EXPECT_TRUE(w_.live.empty());
        // Resuming reopens the pipes by itself; the test calls no pass before it finds the five
        // pipes live again.
        EXPECT_EQ(0, connect_manager_resume(cm));
        EXPECT_EQ(5u, w_.live.size());
        EXPECT_EQ(0u, list_size(&cm->server_parked));
        EXPECT_EQ(0u, list_size(&cm->peer_parked));
    });
}

TEST_F(ConnectManager, APausedEngineFreesTheNetworkButKeepsLanServers) {
    on_engine([&] {
        CONNECT_MANAGER* a = make();
        CONNECT_MANAGER* b = make();
        RESOURCE* origin = nullptr;
        const std::string lan = "http://192.168.1.20/file.bin";
        // Manager a gets three kinds of server: a private origin, a private server that is not the
        // origin, and a public one. Only the public one should lose its pipe when the engine is
        // paused.
        connect_manager_add_origin_res(a, -1, lan.c_str(), lan.size(), nullptr, 0, &origin);
        add_server(a, "http://10.1.1.1/other.bin");  // a private server that is not the origin
        add_server(a, "http://public.example.com/file.bin");
        add_peer(b, 1);
        pass(a);
        pass(b);
        EXPECT_EQ(3u, a->pipe_count);
        EXPECT_EQ(1u, b->pipe_count);
        EXPECT_EQ(0, connect_manager_pause_all());
        EXPECT_EQ(1u, global_connect_manager_is_paused());
        // HTTP pipes to private addresses stay; the LAN origin stays in use.
        EXPECT_EQ(2u, a->pipe_count);
        EXPECT_EQ(0u, b->pipe_count);
        EXPECT_EQ(2u, list_size(&a->server_using));
        EXPECT_EQ(origin, items(&a->server_using).front());
        EXPECT_EQ(1u, list_size(&a->server_parked));
        EXPECT_EQ(1u, list_size(&b->peer_parked));
        // Twice paused, once resumed: all run again.
        connect_manager_pause(b);
        // The engine's pause is a state and not a counter, so a second pause needs no second
        // resume.
        EXPECT_EQ(0, connect_manager_pause_all());
        EXPECT_EQ(0, connect_manager_resume_all());
        EXPECT_EQ(0u, global_connect_manager_is_paused());
        EXPECT_EQ(3u, a->pipe_count);
        // A manager paused on its own stays paused.
        EXPECT_EQ(1u, connect_manager_is_paused(b));
        EXPECT_EQ(0u, b->pipe_count);
    });
}

TEST_F(ConnectManager, APeerThatConnectsToUsReplacesItsWaitingRecord) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        add_peer(cm, 1, 3);
        add_peer(cm, 2, 3);
        RESOURCE* waiting = items(&cm->peer_idle)[0];
        // A value set by hand on the waiting record, so that finding it on the incoming source
        // later proves it was carried over.
        waiting->max_retry = 7;
        // The incoming peer: the same peer id and file, another address.
        RESOURCE* incoming = nullptr;
        const std::string id = cmfake::peer_id(1);
        const uint8_t gcid[20] = {1};
        cmfake::p2p_res_create(&incoming, id.c_str(), gcid, 1000000, 0, ip4(1, 2, 3, 4), 9, 9, 0, 4);
        DATA_PIPE* pipe = nullptr;
        cmfake::p2p_create(nullptr, incoming, &pipe, nullptr);
        // The pipe arrives already connected, which is why it belongs in peer_pipes at once and
        // not among the connecting ones.
        pipe->state = PIPE_STATE_CONNECTED;
        EXPECT_EQ(0, connect_manager_add_passive_peer_pipe(cm, -1, incoming, pipe));
        auto* peer = reinterpret_cast<P2P_RESOURCE*>(incoming);
        EXPECT_EQ(ip4(10, 0, 0, 1), peer->ip);  // took the waiting record's address
        EXPECT_EQ(3u, peer->level);
        EXPECT_EQ(7u, incoming->max_retry);
        EXPECT_EQ(1u, list_size(&cm->peer_idle));
        EXPECT_EQ(std::vector<RESOURCE*>{incoming}, items(&cm->peer_using));
        EXPECT_EQ(std::vector<DATA_PIPE*>{pipe}, pipes(&cm->peer_pipes));
        EXPECT_EQ(&cm->iface, pipe->iface);
        EXPECT_EQ(&owner_, pipe->data_owner);
        // Still two sources: the incoming one took the place of the waiting record, so neither the
        // manager's count nor the global one grows.
        EXPECT_EQ(2u, cm->res_count);
        EXPECT_EQ(1u, cm->pipe_count);
        EXPECT_EQ(2u, global_connect_manager_res_count());
        // The same peer again while its pipe is up: refused.
        RESOURCE* again = nullptr;
        cmfake::p2p_res_create(&again, id.c_str(), gcid, 1000000, 0, ip4(1, 2, 3, 4), 9, 9, 0, 4);
        DATA_PIPE* pipe2 = nullptr;
        cmfake::p2p_create(nullptr, again, &pipe2, nullptr);
        pipe->state = PIPE_STATE_CHOKED;
        w_.random_value = 13;  // 13 % 9 = 4 seconds
        // The refusal has a side effect on the source already held: its retry_wait becomes the
        // random value modulo 9.
        EXPECT_EQ(CM_ERR_PASSIVE_CONNECTED, connect_manager_add_passive_peer_pipe(cm, -1, again, pipe2));
        EXPECT_EQ(4u, incoming->retry_wait);
        // Index 5 names no sub-manager, and here that gives the general refusal. A null manager,
        // further down, gives the error for a missing manager instead.
        EXPECT_EQ(CM_ERR_PASSIVE_REFUSED, connect_manager_add_passive_peer_pipe(cm, 5, again, pipe2));
        auto* s = const_cast<CONNECT_MANAGER_SETTINGS*>(connect_manager_settings_get());
        s->enable_peer_download = 0;
        EXPECT_EQ(CM_ERR_PASSIVE_REFUSED, connect_manager_add_passive_peer_pipe(cm, -1, again, pipe2));
        s->enable_peer_download = 1;
        EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, connect_manager_add_passive_peer_pipe(nullptr, -1, again, pipe2));
        // A refused pipe and its source stay with the caller. The test closes the pipe before it
        // destroys the source the pipe was made for; left alone, both would fail the checks in
        // TearDown.
        cmfake::close_pipe(pipe2);
        cmfake::p2p_res_destroy(&again);
    });
}

TEST_F(ConnectManager, SubManagersAreKeyedByFileIndex) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        EXPECT_EQ(0, connect_manager_create_sub(cm, 4));
        EXPECT_EQ(0, connect_manager_create_sub(cm, 1));
        // One sub-manager per file index: a second create for index 1 fails, and the total of
        // three managers further down shows that it added none.
        EXPECT_NE(0, connect_manager_create_sub(cm, 1));
        CONNECT_MANAGER* sub = connect_manager_find(cm, 4);
        ASSERT_NE(nullptr, sub);
        EXPECT_EQ(PIPE_KIND_BT_SUB_FILE, sub->iface.kind);
        EXPECT_EQ(4, sub->iface.file_index);
        // A sub-manager shares its parent's data owner; its kind and file index are what mark its
        // pipes as those of one sub-file.
        EXPECT_EQ(&owner_, sub->owner);
        // The source goes to the sub-manager alone. The parent's own count stays at 0.
        EXPECT_EQ(0, connect_manager_add_server_res(cm, 4, "ftp://x.example.com/a", 21, nullptr, 0, 0));
        EXPECT_EQ(1u, sub->res_count);
        EXPECT_EQ(0u, cm->res_count);
        LIST managers;
        list_init(&managers);
        connect_manager_get_managers(cm, &managers);
        std::vector<CONNECT_MANAGER*> order;
        for (LIST_NODE* n = managers.sentinel.next; n != &managers.sentinel; n = n->next)
            order.push_back(static_cast<CONNECT_MANAGER*>(n->data));
        // Clears the list that the call filled. The manager pointers were copied out before, and
        // the managers themselves are not the list's to free.
        list_clear(&managers);
        // The main manager comes first, then the sub-managers by file index, 1 before 4, although
        // 4 was created first.
        EXPECT_EQ((std::vector<CONNECT_MANAGER*>{cm, connect_manager_find(cm, 1), sub}), order);
        EXPECT_EQ(3u, list_size(&global_connect_manager_get()->managers));
        EXPECT_EQ(0, connect_manager_dispatch_sub(cm, 4));
        // The parent has no server of its own, so this 1 is the sub-manager's pipe: the count
        // takes in the sub-managers.
        EXPECT_EQ(1u, connect_manager_count_server_connecting(cm));
        EXPECT_EQ(0, connect_manager_dispatch_sub(cm, 9));
        EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, connect_manager_delete_sub(cm, 9));
        // Deleting a sub-manager takes its source along, which brings the global count back to 0
        // and leaves the parent and sub-manager 1.
        EXPECT_EQ(0, connect_manager_delete_sub(cm, 4));
        EXPECT_EQ(nullptr, connect_manager_find(cm, 4));
        EXPECT_EQ(2u, list_size(&global_connect_manager_get()->managers));
        EXPECT_EQ(0u, global_connect_manager_res_count());
        // For an index without a sub-manager the queries have fixed answers: timed out, no servers
        // needed, no statistics. Index -1 stands for the main manager itself.
        EXPECT_EQ(1, connect_manager_is_idle_timeout(cm, 9));
        EXPECT_EQ(0, connect_manager_need_server_res(cm, 9));
        EXPECT_EQ(nullptr, connect_manager_get_stat(cm, 9));
        EXPECT_EQ(cm->stats, connect_manager_get_stat(cm, -1));
    });
}

TEST_F(ConnectManager, CdnPeersAndCdnMode) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        struct Case {
            uint32_t type;
            bool opened;  // at once, with CDN mode off
            bool anonymous;
        };
        // Kind 2 waits for CDN mode, while 7 and 3 open at once. Kinds 2 and 7 are stored with a
        // peer id of sixteen zeros and capability 0x1A in place of the values passed in; kind 3
        // keeps its own.
        const Case cases[] = {{2, false, true}, {7, true, true}, {3, true, false}};
        uint32_t n = 0;
        for (const Case& c : cases) {
            const std::string id = cmfake::peer_id(++n);
            const uint8_t gcid[20] = {2};
            EXPECT_EQ(0, connect_manager_add_cdn_res(cm, -1, id.c_str(), gcid, 5000, 0x01, ip4(10, 5, 0, n), 80, 0, 3,
                                                     c.type));
            auto* peer = reinterpret_cast<P2P_RESOURCE*>(items(&cm->cdn_res).back());
            EXPECT_EQ(RESOURCE_LEVEL_CDN, peer->base.level);
            EXPECT_EQ(c.anonymous ? std::string("0000000000000000") : id, std::string(peer->peer_id, 16));
            EXPECT_EQ(c.anonymous ? 0x1A : 0x01, peer->capability);
            EXPECT_EQ(c.opened ? 1u : 0u, w_.pipes_of(&peer->base).size()) << c.type;
        }
        // The same address and port again: known.
        const std::string id = cmfake::peer_id(9);
        // The peer id differs from that of the first peer, but kind 2 does not keep the id, so
        // address and port decide.
        EXPECT_EQ(CM_ERR_PEER_KNOWN,
                  connect_manager_add_cdn_res(cm, -1, id.c_str(), nullptr, 0, 0, ip4(10, 5, 0, 1), 80, 0, 3, 2));
        RESOURCE* kind2 = items(&cm->cdn_res)[0];
        EXPECT_EQ(0, connect_manager_set_cdn_mode(cm, -1, 1));
        EXPECT_EQ(1u, w_.pipes_of(kind2).size());
        // The two pipes opened by the adds, plus the one that CDN mode has just opened for the
        // kind 2 peer.
        EXPECT_EQ(3u, connect_manager_count_cdn_pipes(cm));
        EXPECT_EQ(0, connect_manager_set_cdn_mode(cm, -1, 0));  // closes the pipes of kind-2 peers only
        EXPECT_EQ(0u, w_.pipes_of(kind2).size());
        EXPECT_EQ(2u, list_size(&cm->cdn_pipes));
        EXPECT_EQ(0u, cm->pipe_count);
        EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, connect_manager_set_cdn_mode(cm, 4, 1));
    });
}

TEST_F(ConnectManager, WithoutANetworkADownloadingCdnPipeIsTheOnlyOne) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        for (int i = 0; i < 2; ++i) add_server(cm, "http://s" + std::to_string(i) + ".example.com/f");
        add_peer(cm, 1);
        pass(cm);
        EXPECT_EQ(3u, cm->pipe_count);
        const std::string id = cmfake::peer_id(7);
        connect_manager_add_cdn_res(cm, -1, id.c_str(), nullptr, 0, 0, ip4(10, 6, 0, 1), 80, 0, 0, 7);
        RESOURCE* cdn = items(&cm->cdn_res).back();
        // A CDN pipe has to be downloading for the manager to rely on it alone, so its state is
        // set before the pass.
        set_state(cdn, PIPE_STATE_DOWNLOADING, 30000);
        pw_set_network_type(PW_NET_TYPE_WAP_PROXY);  // below the cellular bit
        pass(cm);
        EXPECT_EQ(1u, cm->cdn_only);
        EXPECT_EQ(0u, cm->pipe_count);
        EXPECT_EQ(1u, w_.live.size());
        // The ordinary sources are parked, not dropped, which is what lets a later pass bring them
        // back.
        EXPECT_EQ(2u, list_size(&cm->server_parked));
        EXPECT_EQ(1u, list_size(&cm->peer_parked));
        // The CDN pipe fails: the others come back.
        set_state(cdn, PIPE_STATE_FAILED);
        pw_set_network_type(PW_NET_TYPE_WIFI);
        // One pass both leaves the CDN-only state and reopens the three parked sources.
        pass(cm);
        EXPECT_EQ(0u, cm->cdn_only);
        EXPECT_EQ(3u, cm->pipe_count);
    });
}

TEST_F(ConnectManager, SpeedsAndCounts) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        EXPECT_EQ(0, connect_manager_create_sub(cm, 0));
        std::vector<RESOURCE*> s;
        for (int i = 0; i < 3; ++i) {
            add_server(cm, "http://s" + std::to_string(i) + ".example.com/dir/movie" + std::to_string(i) + ".mp4");
            // Picked up right after the add, while the new server is the last idle one; the pass
            // below moves it to another list.
            s.push_back(items(&cm->server_idle).back());
        }
        add_peer(cm, 1);
        RESOURCE* p = items(&cm->peer_idle).back();
        connect_manager_add_server_res(cm, 0, "ftp://sub.example.com/a", 23, nullptr, 0, 0);
        pass(cm);
        set_state(s[0], PIPE_STATE_DOWNLOADING, 100);
        set_state(s[1], PIPE_STATE_DOWNLOADING, 200);
        set_state(p, PIPE_STATE_DOWNLOADING, 50);
        CONNECT_MANAGER* sub = connect_manager_find(cm, 0);
        set_state(items(&sub->server_using)[0], PIPE_STATE_DOWNLOADING, 1000);
        pass(cm);                                               // the pass sorts the connected lists
        // The third server is given no state and is still connecting, so it does not count here.
        EXPECT_EQ(3u, connect_manager_count_server_pipes(cm));  // two of the task, one of the sub-manager
        EXPECT_EQ(list_size(&cm->server_connecting) + list_size(&sub->server_connecting),
                  connect_manager_count_server_connecting(cm));
        EXPECT_EQ(1u, connect_manager_count_peer_pipes(cm));
        // The sums include the sub-manager: 100 + 200 + 1000 = 1300 from servers, and 50 from the
        // peer makes 1350.
        EXPECT_EQ(1350u, connect_manager_get_speed(cm));
        EXPECT_EQ(1300u, connect_manager_get_server_speed(cm));
        EXPECT_EQ(50u, connect_manager_get_peer_speed(cm));
        EXPECT_EQ(0u, connect_manager_get_other_speed(cm) + connect_manager_sum_sub_other_speed(cm));
        EXPECT_EQ(0u, cm->all_waiting);
        // The sub-manager's downloading pipe is left unmarked on purpose: the flag goes to 1 all
        // the same, so it speaks for this manager's own pipes. It is worked out in
        // connect_manager_get_speed, hence the call before the check.
        for (RESOURCE* r : {s[0], s[1], p})
            for (DATA_PIPE* pipe : w_.pipes_of(r)) pipe->wait_buffer = 1;
        connect_manager_get_speed(cm);
        EXPECT_EQ(1u, cm->all_waiting);
        // The connected list is ranked, fastest first.
        std::vector<uint32_t> ranks;
        for (DATA_PIPE* pipe : pipes(&cm->server_pipes)) ranks.push_back(pipe->rank_speed);
        EXPECT_EQ((std::vector<uint32_t>{200, 100}), ranks);
        // The name match of a server in use.
        EXPECT_EQ(1, connect_manager_has_server_url(cm, "movie1.mp4", 10));
        EXPECT_EQ(0, connect_manager_has_server_url(cm, "movie9.mp4", 10));
        // Pipe limits set from outside are capped by the network.
        EXPECT_EQ(0, connect_manager_set_max_pipe_num(30));
        // The request for 30 is cut to 20 on Wi-Fi and to 10 without a network. The cap looks at
        // the network when the call is made, so no new load is needed in between.
        EXPECT_EQ(20u, connect_manager_settings_max_pipe_num());
        pw_set_network_type(PW_NET_TYPE_NONE);
        EXPECT_EQ(0, connect_manager_set_max_pipe_num(30));
        EXPECT_EQ(10u, connect_manager_settings_max_pipe_num());
        // Brings the limit down to 6 again, the number a load forces, which is below both caps.
        EXPECT_EQ(0, connect_manager_set_max_pipe_num(6));
        pw_set_network_type(PW_NET_TYPE_WIFI);
    });
}

// Each pipe carries the table of the type it was made by; a source type
// with no table registered makes no source and opens no pipe.
TEST_F(ConnectManager, PipesCarryTheTableOfTheirRegisteredType) {
    on_engine([&] {
        CONNECT_MANAGER* cm = make();
        add_server(cm, "http://a.example.com/f.bin");
        add_peer(cm, 1);
        pass(cm);
        ASSERT_EQ(2u, w_.live.size());
        for (DATA_PIPE* p : w_.live) {
            const uint32_t res_type = p->type == PIPE_TYPE_HTTP ? RESOURCE_TYPE_HTTP : RESOURCE_TYPE_PEER;
            EXPECT_EQ(connect_manager_get_pipe_type(res_type), p->ops);
            ASSERT_NE(nullptr, p->ops);
            EXPECT_EQ(p->type, p->ops->pipe_type);
        }
        // The table pointer is kept so that the same table can be registered again after the
        // checks without it.
        const PIPE_TYPE_OPS* peer = connect_manager_get_pipe_type(RESOURCE_TYPE_PEER);
        EXPECT_EQ(0, connect_manager_unregister_pipe_type(peer));
        EXPECT_EQ(nullptr, connect_manager_get_pipe_type(RESOURCE_TYPE_PEER));
        EXPECT_EQ(0, add_peer(cm, 2));  // refused quietly: no table
        EXPECT_EQ(2u, cm->res_count);
        const std::string id = cmfake::peer_id(3);
        RESOURCE* res = nullptr;
        // Built directly, because add_peer no longer makes a peer source without the table. This
        // way the opening of a pipe is tested on its own, and the source remains the test's to
        // destroy.
        ASSERT_EQ(0, cmfake::p2p_res_create(&res, id.c_str(), nullptr, 100, 0, 1, 2, 3, 1, 1));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, connect_manager_open_peer_pipe(cm, res));
        cmfake::p2p_res_destroy(&res);
        // The registry takes no manager and is shared, so the table goes back before the test
        // ends.
        EXPECT_EQ(0, connect_manager_register_pipe_type(peer));
        // Types outside the source types are refused.
        PIPE_TYPE_OPS odd{};
        // CDN sources above are made as HTTP servers or peers, and their type cannot be registered
        // as one of its own.
        odd.resource_type = RESOURCE_TYPE_CDN;
        EXPECT_EQ(ERR_INVALID_ARGUMENT, connect_manager_register_pipe_type(&odd));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, connect_manager_register_pipe_type(nullptr));
        EXPECT_EQ(0, connect_manager_release_all(cm));
        EXPECT_TRUE(w_.live.empty());
    });
}

TEST_F(ConnectManager, ReleasingEverythingLeavesNoPipeNoSourceNoKey) {
    // The filter is a lambda without captures, which can reach a static but not a plain local.
    // Being static, the list outlives a run of the test and has to be cleared for a repeated one.
    static std::vector<RESOURCE*> told;
    told.clear();
    on_engine([&] {
        CONNECT_MANAGER* cm = make([](void*, RESOURCE* res) {
            told.push_back(res);
            return int32_t{1};
        });
        for (int i = 0; i < 4; ++i) add_server(cm, "http://r" + std::to_string(i) + ".example.com/f");
        for (uint32_t i = 0; i < 4; ++i) add_peer(cm, i);
        add_server(cm, "http://cdn.example.com/f", CM_ORIGIN_KIND_CDN);
        pass(cm);
        // Eight ordinary sources compete for the limit of 6 pipes. The CDN server's pipe is extra
        // and is not in this number.
        EXPECT_EQ(6u, cm->pipe_count);
        EXPECT_EQ(0, connect_manager_release_all(cm));
        EXPECT_TRUE(w_.live.empty());
        EXPECT_EQ(0u, cm->res_count);
        EXPECT_EQ(0u, cm->pipe_count);
        // The keys of gone sources are emptied too. If they stayed, as they do after a discard,
        // the add at the end would be refused as known.
        EXPECT_EQ(0u, map_size(&cm->server_keys) + map_size(&cm->peer_keys) + map_size(&cm->server_gone) +
                          map_size(&cm->peer_gone));
        // The owner heard of every source before it went (its records of a source must not outlive it).
        EXPECT_EQ(9u, told.size());
        // The manager stays usable.
        EXPECT_EQ(0, add_server(cm, "http://r0.example.com/f"));
    });
}

}  // namespace
