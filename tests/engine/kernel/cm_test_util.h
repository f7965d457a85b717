// Fixture of the connect manager and dispatcher tests: a running engine
// thread with the settings, ranges, HTTP resources, the connect manager and
// the dispatcher started, the protocol doubles of cm_fakes.h installed and
// the virtual clock in the test's hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kernel/cm_fakes.h"
#include "engine/kernel/connect_manager.h"
#include "engine/kernel/connect_manager_settings.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/global_connect_manager.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace cmtest {

using enginetest::on_engine;

inline uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t ip = 0;
    std::memcpy(&ip, bytes, 4);  // network order as it lies in memory
    return ip;
}

inline std::vector<RESOURCE*> items(const LIST* list) {
    std::vector<RESOURCE*> out;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next)
        out.push_back(static_cast<RESOURCE*>(n->data));
    return out;
}

inline std::vector<DATA_PIPE*> pipes(const LIST* list) {
    std::vector<DATA_PIPE*> out;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next)
        out.push_back(static_cast<DATA_PIPE*>(n->data));
    return out;
}

class CmEngineTest : public enginetest::EngineTest {
  protected:
    // Settings to store before the modules load them, and the network type.
    virtual void preset() {}
    uint32_t network_type_ = PW_NET_TYPE_WIFI;

    void before_start() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, range_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        pw_set_network_type(network_type_);
        pw_set_local_ip(ip4(192, 168, 1, 10));
        preset();
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        pipe_interface_get_p2sp_ops()->change_range = cmfake::change_range;
        install_ = std::make_unique<cmfake::Install>(&w_);
    }
    void after_stop() override {
        install_.reset();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_resource_module_uninit();
        range_module_uninit();
        settings_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        pw_set_local_ip(0);
    }

    // Adds a server URL (file index -1); the add's answer.
    int32_t add_server(CONNECT_MANAGER* cm, const std::string& url, uint32_t kind = 0) {
        return connect_manager_add_server_res(cm, -1, url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, kind);
    }
    int32_t add_peer(CONNECT_MANAGER* cm, uint32_t n, uint8_t level = 1, uint32_t type = 1, uint8_t cap = 0) {
        const std::string id = cmfake::peer_id(n);
        const uint8_t gcid[20] = {1};
        return connect_manager_add_peer_res(cm, -1, id.c_str(), gcid, 1000000, cap, ip4(10, 0, n >> 8, n & 0xFF),
                                            static_cast<uint16_t>(1000 + n), 3027, level, type);
    }
    // Advances the virtual clock and runs a pass of the manager.
    void pass(CONNECT_MANAGER* cm, uint32_t advance_ms = 2000) {
        w_.now += advance_ms;
        connect_manager_dispatch(cm);
    }
    // Every pipe of a source moves to a state (connected pipes: downloading).
    void set_state(RESOURCE* res, uint32_t state, uint32_t speed = 0) {
        for (DATA_PIPE* p : w_.pipes_of(res)) {
            p->state = state;
            cmfake::fake(p)->speed_value = speed;
            if (state == PIPE_STATE_DOWNLOADING && p->test_start == 0) p->test_start = w_.now;
        }
    }
    void fail(RESOURCE* res, uint32_t err) {
        resource_set_err_code(res, err);
        set_state(res, PIPE_STATE_FAILED);
    }

    cmfake::World w_;
    std::unique_ptr<cmfake::Install> install_;
};

}  // namespace cmtest
