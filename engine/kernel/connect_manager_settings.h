// Connect manager settings: the limits and switches of every connect manager,
// read once from the engine settings store at connect-manager module init into
// one block, with a fixed set of values then forced (some by the network type
// at that moment). Every use reads the block. Engine thread only.
#pragma once

#include <cstdint>

// The block: one u32 per key, in the order the keys are read.
struct CONNECT_MANAGER_SETTINGS {
    uint32_t max_pipe_num;
    uint32_t max_server_pipe_num;
    uint32_t max_peer_pipe_num;
    uint32_t max_pipe_num_each_server;
    uint32_t max_connecting_num;
    uint32_t max_connecting_server_pipe_num;
    uint32_t max_connecting_peer_pipe_num;
    uint32_t max_res_retry_times;
    uint32_t retry_res_init_score;
    uint32_t retry_res_score_ratio;
    uint32_t max_orgin_res_retry_times;
    uint32_t status_idle_ticks;
    uint32_t enable_peer_download;
    uint32_t enable_server_download;
    uint32_t enable_http_download;
    uint32_t enable_ftp_download;
    uint32_t enable_p2p_download;
    uint32_t enable_bt_download;
    uint32_t enable_p2p_tcp;
    uint32_t enable_p2p_same_nat;
    uint32_t enable_p2p_tcp_broker;
    uint32_t enable_p2p_udp_broker;
    uint32_t enable_p2p_udt;
    uint32_t enable_p2p_punch_hole;
    uint32_t is_only_using_origin_server;
    uint32_t clear_hash_map_speed_ratio;
    uint32_t clear_hash_map_ticks;
    uint32_t discard_res_max_use_num;
    uint32_t discard_res_use_limit;
    uint32_t filt_max_speed;
    uint32_t filt_speed;
    uint32_t filt_max_speed_time;
    uint32_t pipe_speed_test_time;
    uint32_t pipe_retry_interval;
    uint32_t task_speed_filter_ratio;
    uint32_t pipe_low_speed_filter;
    uint32_t pipes_num_low_limit;
    uint32_t need_idle_server_res_num;
    uint32_t need_idle_peer_res_num;
    uint32_t need_retry_peer_res_num;
    uint32_t refuse_more_res_speed_limit;
    uint32_t global_normal_speed_ratio;
    uint32_t global_task_test_time;
    uint32_t global_dispatch_period;
    uint32_t global_max_pipe_num;
    uint32_t global_test_speed_pipe_num;
    uint32_t global_max_filter_pipe_num;
    uint32_t global_pipes_num_low_limit;
    uint32_t global_max_connecting_pipe_num;
    uint32_t is_use_global_strategy;
    uint32_t choke_res_level_standard;
    uint32_t choke_res_time_span;
    uint32_t choke_res_speed_span;
    uint32_t max_res_num;
    uint32_t min_res_num;
    uint32_t excellent_choke_res_speed;
    uint32_t magnet_max_pipe_num;
    uint32_t is_slow_speed_core;
    uint32_t max_idle_core_ticks;
};

// Not part of the block: read from the store at each use.
constexpr const char* CONNECT_MANAGER_CDN_RES_NUM_KEY = "connect_manager.cdn_res_num";
constexpr int32_t CONNECT_MANAGER_CDN_RES_NUM_DEFAULT = 6;

// Reads every key with its default, caps and forces the values in force (see
// the .cpp), by the network type of this moment; 0 or the store's error.
int32_t connect_manager_settings_load(void);
// Clears the block (all zero); 0.
int32_t connect_manager_settings_clear(void);
// The block itself (for readers that want several values).
const CONNECT_MANAGER_SETTINGS* connect_manager_settings_get(void);

// The three per-task pipe limits := n, each also written to the settings
// store; then pipes_num_low_limit := min(itself, max_pipe_num / 3,
// max_connecting_num / 3). 0.
int32_t connect_manager_settings_set_pipe_num(uint32_t n);

// One plain getter per key.
uint32_t connect_manager_settings_max_pipe_num(void);
uint32_t connect_manager_settings_max_server_pipe_num(void);
uint32_t connect_manager_settings_max_peer_pipe_num(void);
uint32_t connect_manager_settings_max_pipe_num_each_server(void);
uint32_t connect_manager_settings_max_connecting_num(void);
uint32_t connect_manager_settings_max_connecting_server_pipe_num(void);
uint32_t connect_manager_settings_max_connecting_peer_pipe_num(void);
uint32_t connect_manager_settings_max_res_retry_times(void);
uint32_t connect_manager_settings_retry_res_init_score(void);
uint32_t connect_manager_settings_retry_res_score_ratio(void);
uint32_t connect_manager_settings_max_orgin_res_retry_times(void);
uint32_t connect_manager_settings_status_idle_ticks(void);
uint32_t connect_manager_settings_enable_peer_download(void);
uint32_t connect_manager_settings_enable_server_download(void);
uint32_t connect_manager_settings_enable_http_download(void);
uint32_t connect_manager_settings_enable_ftp_download(void);
uint32_t connect_manager_settings_enable_p2p_download(void);
uint32_t connect_manager_settings_enable_bt_download(void);
uint32_t connect_manager_settings_enable_p2p_tcp(void);
uint32_t connect_manager_settings_enable_p2p_same_nat(void);
uint32_t connect_manager_settings_enable_p2p_tcp_broker(void);
uint32_t connect_manager_settings_enable_p2p_udp_broker(void);
uint32_t connect_manager_settings_enable_p2p_udt(void);
uint32_t connect_manager_settings_enable_p2p_punch_hole(void);
uint32_t connect_manager_settings_is_only_using_origin_server(void);
uint32_t connect_manager_settings_clear_hash_map_speed_ratio(void);
uint32_t connect_manager_settings_clear_hash_map_ticks(void);
uint32_t connect_manager_settings_discard_res_max_use_num(void);
uint32_t connect_manager_settings_discard_res_use_limit(void);
uint32_t connect_manager_settings_filt_max_speed(void);
uint32_t connect_manager_settings_filt_speed(void);
uint32_t connect_manager_settings_filt_max_speed_time(void);
uint32_t connect_manager_settings_pipe_speed_test_time(void);
uint32_t connect_manager_settings_pipe_retry_interval(void);
uint32_t connect_manager_settings_task_speed_filter_ratio(void);
uint32_t connect_manager_settings_pipe_low_speed_filter(void);
uint32_t connect_manager_settings_pipes_num_low_limit(void);
uint32_t connect_manager_settings_need_idle_server_res_num(void);
uint32_t connect_manager_settings_need_idle_peer_res_num(void);
uint32_t connect_manager_settings_need_retry_peer_res_num(void);
uint32_t connect_manager_settings_refuse_more_res_speed_limit(void);
uint32_t connect_manager_settings_global_normal_speed_ratio(void);
uint32_t connect_manager_settings_global_task_test_time(void);
uint32_t connect_manager_settings_global_dispatch_period(void);
uint32_t connect_manager_settings_global_max_pipe_num(void);
uint32_t connect_manager_settings_global_test_speed_pipe_num(void);
uint32_t connect_manager_settings_global_max_filter_pipe_num(void);
uint32_t connect_manager_settings_global_pipes_num_low_limit(void);
uint32_t connect_manager_settings_global_max_connecting_pipe_num(void);
uint32_t connect_manager_settings_is_use_global_strategy(void);
uint32_t connect_manager_settings_choke_res_level_standard(void);
uint32_t connect_manager_settings_choke_res_time_span(void);
uint32_t connect_manager_settings_choke_res_speed_span(void);
uint32_t connect_manager_settings_max_res_num(void);
uint32_t connect_manager_settings_min_res_num(void);
uint32_t connect_manager_settings_excellent_choke_res_speed(void);
uint32_t connect_manager_settings_magnet_max_pipe_num(void);
uint32_t connect_manager_settings_is_slow_speed_core(void);
uint32_t connect_manager_settings_max_idle_core_ticks(void);
