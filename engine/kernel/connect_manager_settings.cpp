// Connect manager settings: the block read at module init.
#include "engine/kernel/connect_manager_settings.h"
#include "engine/kernel/connect_manager_settings_test_hooks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

// Keeps the connect manager's settings in one global block and hands them out through generated
// getters. Tables tie each stored key to a default and to a field's offset, and
// connect_manager_settings_load walks them in a set order: limits and caps first, then forced
// values that override what was read, then the last keys. Getters read the block at call time, so
// a change takes effect at the next call. Before a load and after a clear they return 0. There is
// no lock.
CONNECT_MANAGER_SETTINGS g_settings;
void (*g_adjust)(CONNECT_MANAGER_SETTINGS*) = nullptr;  // tests only

// Picks the store function for a key; kBool values are also reduced to 0 or 1.
enum class Kind { kInt, kBool };

// Ties a stored key to its field by byte offset, so one reader serves them all. The default is
// signed because the store's functions work on int32_t.
struct Key {
    const char* name;
    Kind kind;
    int32_t def;
    size_t offset;
};

// Name and offset come from the same token, so they cannot drift apart: max_pipe_num gives the key
// "connect_manager.max_pipe_num". Renaming a field therefore also renames its stored key.
#define CM_KEY(field, kind, def) \
    Key { "connect_manager." #field, Kind::kind, def, offsetof(CONNECT_MANAGER_SETTINGS, field) }

// Down to pipes_num_low_limit, in table order.
const Key kPipeKeys[] = {
    CM_KEY(max_pipe_num, kInt, 15),
    CM_KEY(max_server_pipe_num, kInt, 15),
    CM_KEY(max_peer_pipe_num, kInt, 15),
    CM_KEY(max_pipe_num_each_server, kInt, 5),
    CM_KEY(max_connecting_num, kInt, 15),
    CM_KEY(max_connecting_server_pipe_num, kInt, 15),
    CM_KEY(max_connecting_peer_pipe_num, kInt, 15),
    CM_KEY(max_res_retry_times, kInt, 3),
    CM_KEY(retry_res_init_score, kInt, 2000),
    CM_KEY(retry_res_score_ratio, kInt, 2048),
    CM_KEY(max_orgin_res_retry_times, kInt, 10),
    CM_KEY(status_idle_ticks, kInt, 60),
    CM_KEY(enable_peer_download, kBool, 1),
    CM_KEY(enable_server_download, kBool, 1),
    CM_KEY(enable_http_download, kBool, 1),
    CM_KEY(enable_ftp_download, kBool, 1),
    CM_KEY(enable_p2p_download, kBool, 1),
    CM_KEY(enable_bt_download, kBool, 1),
    CM_KEY(enable_p2p_tcp, kBool, 1),
    CM_KEY(enable_p2p_same_nat, kBool, 1),
    CM_KEY(enable_p2p_tcp_broker, kBool, 1),
    CM_KEY(enable_p2p_udp_broker, kBool, 1),
    CM_KEY(enable_p2p_udt, kBool, 1),
    CM_KEY(enable_p2p_punch_hole, kBool, 1),
    CM_KEY(is_only_using_origin_server, kBool, 0),
    CM_KEY(clear_hash_map_speed_ratio, kInt, 4),
    CM_KEY(clear_hash_map_ticks, kInt, 10),
    CM_KEY(discard_res_max_use_num, kInt, 3),
    CM_KEY(discard_res_use_limit, kInt, 10),
    CM_KEY(filt_max_speed, kInt, 10240),
    CM_KEY(filt_speed, kInt, 40960),
    CM_KEY(filt_max_speed_time, kInt, 3),
    CM_KEY(pipe_speed_test_time, kInt, 20000),
    CM_KEY(pipe_retry_interval, kInt, 2),
    CM_KEY(task_speed_filter_ratio, kInt, 90),
    CM_KEY(pipe_low_speed_filter, kInt, 4096),
    CM_KEY(pipes_num_low_limit, kInt, 5),
};

// The need, refuse and global keys; global_max_filter_pipe_num is capped
// right after it is read.
const Key kGlobalKeys[] = {
    CM_KEY(need_idle_server_res_num, kInt, 25),  CM_KEY(need_idle_peer_res_num, kInt, 25),
    CM_KEY(need_retry_peer_res_num, kInt, 50),   CM_KEY(refuse_more_res_speed_limit, kInt, 2097152),
    CM_KEY(global_normal_speed_ratio, kInt, 20), CM_KEY(global_task_test_time, kInt, 60000),
    CM_KEY(global_dispatch_period, kInt, 4),     CM_KEY(global_max_pipe_num, kInt, 20),
    CM_KEY(global_test_speed_pipe_num, kInt, 5), CM_KEY(global_max_filter_pipe_num, kInt, 15),
    CM_KEY(global_pipes_num_low_limit, kInt, 2), CM_KEY(global_max_connecting_pipe_num, kInt, 10),
    CM_KEY(is_use_global_strategy, kBool, 0),
};

// The choke, resource-number and magnet keys.
const Key kChokeKeys[] = {
    CM_KEY(choke_res_level_standard, kInt, 8),
    CM_KEY(choke_res_time_span, kInt, 20000),
    CM_KEY(choke_res_speed_span, kInt, 10240),
    CM_KEY(max_res_num, kInt, 400),
    CM_KEY(min_res_num, kInt, 20),
    CM_KEY(excellent_choke_res_speed, kInt, 30720),
    CM_KEY(magnet_max_pipe_num, kInt, 3),
};

// Read after the forced values.
const Key kLastKeys[] = {
    CM_KEY(is_slow_speed_core, kBool, 0),
    CM_KEY(max_idle_core_ticks, kInt, 180),
};

#undef CM_KEY

// Writes through the offset as a uint32_t, so a field listed in the tables must have that type;
// the compiler does not check it.
uint32_t& field(const Key& key) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(&g_settings) + key.offset);
}

int32_t read_key(const Key& key) {
    // Goes in holding the default, which stands if the store leaves it untouched.
    int32_t value = key.def;
    const int32_t ret =
        key.kind == Kind::kBool ? settings_get_bool(key.name, &value) : settings_get_int(key.name, &value);
    // On an error the field is not written and keeps the 0 from the memset in the load.
    if (ret != 0) return ret;
    field(key) = key.kind == Kind::kBool ? (value != 0 ? 1u : 0u) : static_cast<uint32_t>(value);
    return 0;
}

template <size_t N>
int32_t read_keys(const Key (&keys)[N]) {
    // Stops at the first error; the fields read before it stay filled.
    for (const Key& key : keys) {
        const int32_t ret = read_key(key);
        if (ret != 0) return ret;
    }
    return 0;
}

// The values in force whatever the store holds.
void force_values() {
    // The type is a set of bits, so cellular and Wi-Fi are tested by mask, not by equality.
    const uint32_t type = pw_get_network_type();
    const bool network = (type & (PW_NET_TYPE_CELLULAR | PW_NET_TYPE_WIFI)) != 0;
    CONNECT_MANAGER_SETTINGS& s = g_settings;
    // Overrides the keys just read, so a stored pipe number has no effect after a load.
    s.max_pipe_num = s.max_server_pipe_num = s.max_peer_pipe_num = 6;
    s.max_connecting_num = s.max_connecting_server_pipe_num = s.max_connecting_peer_pipe_num = 6;
    s.status_idle_ticks = 150;
    s.is_use_global_strategy = 0;
    s.global_max_pipe_num = network ? 20 : 10;
    s.global_test_speed_pipe_num = 1;
    // Set outright, since the cap of a third was applied to the old maximum; 6 and 3 are again a
    // third of 20 and 10, rounded down.
    s.global_max_filter_pipe_num = network ? 6 : 3;
    // With neither cellular nor Wi-Fi the brokered, UDT and hole-punching ways to reach peers are
    // switched off, and slow pipes get a far longer test time and a lower speed bar.
    if (!network) {
        s.enable_p2p_tcp_broker = 0;
        s.enable_p2p_udp_broker = 0;
        s.enable_p2p_udt = 0;
        s.enable_p2p_punch_hole = 0;
        s.filt_max_speed = 10240;
        s.filt_speed = 2048;
        s.pipe_speed_test_time = 200000;
        s.refuse_more_res_speed_limit = 15360;
        s.global_task_test_time = 600000;
        s.excellent_choke_res_speed = 6144;
    }
    int32_t p2p_mode = 0;
    settings_get_int("system.p2p_mode", &p2p_mode);
    // Mode 2 switches P2P off on every network, mode 1 everywhere but on Wi-Fi. Other modes leave
    // the value that was read, so this never switches P2P on.
    if (p2p_mode == 2 || (p2p_mode == 1 && (type & PW_NET_TYPE_WIFI) == 0)) s.enable_p2p_download = 0;
}

}  // namespace

// Fills the block from zero. An error returns at once with the block partly filled and the later
// steps, including the forced values, not run.
int32_t connect_manager_settings_load(void) {
    std::memset(&g_settings, 0, sizeof(g_settings));
    int32_t ret = read_keys(kPipeKeys);
    if (ret != 0) return ret;
    CONNECT_MANAGER_SETTINGS& s = g_settings;
    // Holds the low limit to a third of the pipe and connecting limits: the defaults 5, 15 and 15
    // give 5.
    s.pipes_num_low_limit = std::min({s.pipes_num_low_limit, s.max_pipe_num / 3, s.max_connecting_num / 3});
    for (const Key& key : kGlobalKeys) {
        ret = read_key(key);
        if (ret != 0) return ret;
        // Relies on global_max_pipe_num standing earlier in the table, as it must be read by now.
        // The defaults 15 and 20 give min(15, 6) = 6.
        if (key.offset == offsetof(CONNECT_MANAGER_SETTINGS, global_max_filter_pipe_num))
            s.global_max_filter_pipe_num = std::min(s.global_max_filter_pipe_num, s.global_max_pipe_num / 3);
    }
    ret = read_keys(kChokeKeys);
    if (ret != 0) return ret;
    force_values();
    // The forced limit of 6 came after the first cap, so the low limit is lowered again, to a
    // third of 6.
    s.pipes_num_low_limit = std::min(s.pipes_num_low_limit, 2u);
    ret = read_keys(kLastKeys);
    // Runs last and only after a full load, so a test's changes are not overwritten.
    if (ret == 0 && g_adjust != nullptr) g_adjust(&s);
    return ret;
}

// Stores the function without calling it, so it must be set before the load it is meant for. It
// outlives connect_manager_settings_clear; null removes it.
void connect_manager_settings_test_set_adjust(void (*adjust)(CONNECT_MANAGER_SETTINGS* settings)) { g_adjust = adjust; }

int32_t connect_manager_settings_clear(void) {
    std::memset(&g_settings, 0, sizeof(g_settings));
    return 0;
}

// Points at the live block, not a copy: a later load, clear or set shows through it.
const CONNECT_MANAGER_SETTINGS* connect_manager_settings_get(void) { return &g_settings; }

// Changes the block at once and stores the same number under the three keys. The next load still
// forces its own limits over them.
int32_t connect_manager_settings_set_pipe_num(uint32_t n) {
    CONNECT_MANAGER_SETTINGS& s = g_settings;
    s.max_pipe_num = s.max_server_pipe_num = s.max_peer_pipe_num = n;
    const int32_t value = static_cast<int32_t>(n);
    settings_set_int("connect_manager.max_pipe_num", value);
    settings_set_int("connect_manager.max_server_pipe_num", value);
    settings_set_int("connect_manager.max_peer_pipe_num", value);
    // Can only lower the limit: n = 3 gives 1, and a later n = 30 leaves it at 1 until the next
    // load. Below 3 it becomes 0.
    s.pipes_num_low_limit = std::min({s.pipes_num_low_limit, s.max_pipe_num / 3, s.max_connecting_num / 3});
    return 0;
}

// Builds the function name and the field from one token, so a getter cannot return the wrong
// field.
#define CM_GETTER(field) \
    uint32_t connect_manager_settings_##field(void) { return g_settings.field; }
// A new setting needs a line in one of the key tables as well as here; without it the getter
// returns 0 unless other code sets the field.
CM_GETTER(max_pipe_num)
CM_GETTER(max_server_pipe_num)
CM_GETTER(max_peer_pipe_num)
CM_GETTER(max_pipe_num_each_server)
CM_GETTER(max_connecting_num)
CM_GETTER(max_connecting_server_pipe_num)
CM_GETTER(max_connecting_peer_pipe_num)
CM_GETTER(max_res_retry_times)
CM_GETTER(retry_res_init_score)
CM_GETTER(retry_res_score_ratio)
CM_GETTER(max_orgin_res_retry_times)
CM_GETTER(status_idle_ticks)
CM_GETTER(enable_peer_download)
CM_GETTER(enable_server_download)
CM_GETTER(enable_http_download)
CM_GETTER(enable_ftp_download)
CM_GETTER(enable_p2p_download)
CM_GETTER(enable_bt_download)
CM_GETTER(enable_p2p_tcp)
CM_GETTER(enable_p2p_same_nat)
CM_GETTER(enable_p2p_tcp_broker)
CM_GETTER(enable_p2p_udp_broker)
CM_GETTER(enable_p2p_udt)
CM_GETTER(enable_p2p_punch_hole)
CM_GETTER(is_only_using_origin_server)
CM_GETTER(clear_hash_map_speed_ratio)
CM_GETTER(clear_hash_map_ticks)
CM_GETTER(discard_res_max_use_num)
CM_GETTER(discard_res_use_limit)
CM_GETTER(filt_max_speed)
CM_GETTER(filt_speed)
CM_GETTER(filt_max_speed_time)
CM_GETTER(pipe_speed_test_time)
CM_GETTER(pipe_retry_interval)
CM_GETTER(task_speed_filter_ratio)
CM_GETTER(pipe_low_speed_filter)
CM_GETTER(pipes_num_low_limit)
CM_GETTER(need_idle_server_res_num)
CM_GETTER(need_idle_peer_res_num)
CM_GETTER(need_retry_peer_res_num)
CM_GETTER(refuse_more_res_speed_limit)
CM_GETTER(global_normal_speed_ratio)
CM_GETTER(global_task_test_time)
CM_GETTER(global_dispatch_period)
CM_GETTER(global_max_pipe_num)
CM_GETTER(global_test_speed_pipe_num)
CM_GETTER(global_max_filter_pipe_num)
CM_GETTER(global_pipes_num_low_limit)
CM_GETTER(global_max_connecting_pipe_num)
CM_GETTER(is_use_global_strategy)
CM_GETTER(choke_res_level_standard)
CM_GETTER(choke_res_time_span)
CM_GETTER(choke_res_speed_span)
CM_GETTER(max_res_num)
CM_GETTER(min_res_num)
CM_GETTER(excellent_choke_res_speed)
CM_GETTER(magnet_max_pipe_num)
CM_GETTER(is_slow_speed_core)
CM_GETTER(max_idle_core_ticks)
#undef CM_GETTER
