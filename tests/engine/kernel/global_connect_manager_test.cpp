/*
 * Checks the one object shared by the connect managers: the limits it takes from the settings, its
 * list of managers, its count of sources and its pause switch. Managers join the list in
 * connect_manager_init_p2sp and leave it in connect_manager_uninit, which also takes their sources
 * off the shared count. The test bodies run through on_engine, and preset() supplies the settings
 * they expect.
 */
#include "engine/kernel/global_connect_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "engine/kernel/cm_test_util.h"

namespace {

using namespace cmtest;

class GlobalConnectManager : public CmEngineTest {
  protected:
    void preset() override {
        // The strategy asked for in the store: the load forces it off.
        settings_set_bool("connect_manager.is_use_global_strategy", 1);
        settings_set_int("connect_manager.global_max_connecting_pipe_num", 7);
    }
};

TEST_F(GlobalConnectManager, BudgetsComeFromTheSettingsAndTheStrategyStaysOff) {
    on_engine([&] {
        GLOBAL_CONNECT_MANAGER* g = global_connect_manager_get();
        ASSERT_NE(nullptr, g);
        // Of these limits preset() writes only the 7. The 20, 1 and 6 pin what the load yields
        // when this fixture sets nothing for them.
        EXPECT_EQ(20u, g->max_pipes);
        EXPECT_EQ(1u, g->test_pipes);
        EXPECT_EQ(6u, g->filter_pipes);
        EXPECT_EQ(7u, g->max_connecting);
        EXPECT_EQ(0u, g->strategy_on);
        EXPECT_EQ(0u, global_connect_manager_strategy_on());
        EXPECT_EQ(0, global_connect_manager_tick());
        EXPECT_EQ(0, connect_manager_global_tick());
        EXPECT_EQ(0u, g->ticks);
        EXPECT_EQ(0u, list_size(&g->pipe_entries) + list_size(&g->res_entries));
    });
}

TEST_F(GlobalConnectManager, ManagersRegisterInOrderAndTheSourceCountFollowsThem) {
    on_engine([&] {
        // The list stores raw addresses, compared below, so the managers must not move. A deque
        // built at its final size keeps them in place.
        std::deque<CONNECT_MANAGER> cms(3);
        int owner = 0;
        for (CONNECT_MANAGER& cm : cms) ASSERT_EQ(0, connect_manager_init_p2sp(&cm, &owner, nullptr));
        GLOBAL_CONNECT_MANAGER* g = global_connect_manager_get();
        std::vector<CONNECT_MANAGER*> order;
        // The list is a ring closed by its embedded sentinel, so the walk ends on that address and
        // not on null.
        for (LIST_NODE* n = g->managers.sentinel.next; n != &g->managers.sentinel; n = n->next)
            order.push_back(static_cast<CONNECT_MANAGER*>(n->data));
        EXPECT_EQ((std::vector<CONNECT_MANAGER*>{&cms[0], &cms[1], &cms[2]}), order);
        // Every accepted server, peer, BitTorrent or eMule source counts; CDN sources do not.
        add_server(&cms[0], "http://a.example.com/f");
        add_peer(&cms[1], 1);
        const uint8_t key[20] = {9};
        connect_manager_add_bt_peer(&cms[2], ip4(10, 9, 9, 9), 6881, key);
        connect_manager_add_emule_peer(&cms[2], ip4(10, 9, 9, 8), 4662, 0, 0);
        add_server(&cms[0], "http://cdn.example.com/f", CM_ORIGIN_KIND_CDN);
        add_peer(&cms[1], 2, 1, 3);
        // The four are the server on cms[0], peer 1 on cms[1], and the BitTorrent and eMule
        // sources on cms[2].
        EXPECT_EQ(4u, global_connect_manager_res_count());
        EXPECT_EQ(1, global_connect_manager_res_below_limit());
        // Its two sources leave with it: 4 - 2 = 2.
        connect_manager_uninit(&cms[2]);
        EXPECT_EQ(2u, global_connect_manager_res_count());
        EXPECT_EQ(0, global_connect_manager_unregister(&cms[2]));  // not there any more: still 0
        EXPECT_EQ(2u, list_size(&g->managers));
        connect_manager_uninit(&cms[0]);
        connect_manager_uninit(&cms[1]);
        EXPECT_EQ(0u, global_connect_manager_res_count());
        EXPECT_EQ(0u, list_size(&g->managers));
        global_connect_manager_res_removed();  // never below 0
        EXPECT_EQ(0u, global_connect_manager_res_count());
    });
}

TEST_F(GlobalConnectManager, WhilePausedNoManagerRunsAPass) {
    on_engine([&] {
        CONNECT_MANAGER cm;
        int owner = 0;
        connect_manager_init_p2sp(&cm, &owner, nullptr);
        EXPECT_EQ(0, global_connect_manager_pause_all());
        // Pauses do not nest: after two of them, the single resume below is enough.
        EXPECT_EQ(0, global_connect_manager_pause_all());
        add_server(&cm, "http://a.example.com/f");
        // The manager already has a usable server, as the resume shows by opening a pipe, so the
        // empty live list is the work of the pause.
        pass(&cm);
        EXPECT_TRUE(w_.live.empty());
        EXPECT_EQ(0, global_connect_manager_resume_all());  // the pass runs at once
        EXPECT_EQ(1u, w_.live.size());
        EXPECT_EQ(0, global_connect_manager_resume_all());  // not paused: nothing
        EXPECT_EQ(1u, w_.live.size());
        connect_manager_uninit(&cm);
    });
}

}  // namespace
