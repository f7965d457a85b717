/*
 * Carries hub commands over one connection per channel, one command at a time, and turns the
 * replies into sink and callback calls. res_query_send queues a command; run takes the first,
 * connects if needed and sends it, then completions lead through on_sent to read_reply, or to
 * on_cdn_reply for the CDN manager, and finish_current starts the next. Transport errors go to
 * res_query_channel_fail, which requeues the command after a pause until its retries are spent. A
 * complete reply that does not decipher, decode or match is reported once and not retried. The
 * channel's current command, socket, receive buffer and retry timer are the shared state.
 */
#include "engine/kernel/hub_query_transport.h"

#include <cstring>

#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "res_query";

// Shared by every channel. A null sink makes the deliver functions skip the resource or peer
// records, while the command's own callback is still made.
RES_QUERY_SERVER_SINK g_server_sink = nullptr;
RES_QUERY_PEER_SINK g_peer_sink = nullptr;

// Asked anew at each use, so a change of network takes effect in the middle of a command.
bool wap_proxy() { return (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0; }

// The caller must have checked that 4 bytes are there. The const_cast only suits the cursor's
// signature; pos and left are local, so the caller's position does not move.
uint32_t read_u32(const char* p) {
    char* pos = const_cast<char*>(p);
    int32_t left = 4;
    uint32_t v = 0;
    buf_read_u32(&pos, &left, &v);
    return v;
}

uint16_t read_u16(const char* p) {
    char* pos = const_cast<char*>(p);
    int32_t left = 2;
    uint16_t v = 0;
    buf_read_u16(&pos, &left, &v);
    return v;
}

// Channels whose commands are watched by the 50-second time-out.
bool has_timeout(const RES_QUERY_CHANNEL* ch) {
    // read_reply uses this to decide what to do with surplus bytes: these channels may wait for
    // the time-out, the others must be finished on the spot or they would stall.
    return ch->hub_type == RES_QUERY_HUB_SHUB || ch->hub_type == RES_QUERY_HUB_PHUB ||
           ch->hub_type == RES_QUERY_HUB_TRACKER || ch->hub_type == RES_QUERY_HUB_PARTNER_CDN;
}

// ---- commands and buffers ----

void free_cmd(RES_QUERY_CMD* cmd) {
    // The command owns its request buffer from res_query_send until here, which is what allows a
    // retry to send the same bytes again. Null is accepted because a channel may have no current
    // command.
    if (cmd == nullptr) return;
    if (cmd->request != nullptr) pw_free(cmd->request);
    pw_free(cmd);
}

// Size and count are cleared with the pointer, since grow_buffer and on_sent judge the buffer by
// them.
void free_recv_buffer(RES_QUERY_CHANNEL* ch) {
    if (ch->recv_buf != nullptr) pw_free(ch->recv_buf);
    ch->recv_buf = nullptr;
    ch->recv_size = 0;
    ch->recv_count = 0;
}

// The value -1 means no connection; run and res_query_send test for it, and it makes a second call
// harmless.
void close_socket(RES_QUERY_CHANNEL* ch) {
    if (ch->sock >= 0) socket_close(ch->sock);
    ch->sock = -1;
}

// Grows the receive buffer to at least need bytes, keeping what it holds.
int32_t grow_buffer(RES_QUERY_CHANNEL* ch, uint32_t need) {
    // A buffer that is already large enough stays where it is. Otherwise the data moves, so
    // pointers into the old buffer are invalid after this call; read_reply therefore works with
    // the offset head_len afterwards.
    if (ch->recv_buf != nullptr && ch->recv_size >= need) return 0;
    void* mem = nullptr;
    // On failure the old buffer and its contents are left untouched; the callers then fail the
    // command, which releases them.
    if (pw_malloc(need, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    if (ch->recv_buf != nullptr) {
        // Only the recv_count bytes received so far are copied; the rest of the old buffer holds
        // nothing of value.
        std::memcpy(mem, ch->recv_buf, ch->recv_count);
        pw_free(ch->recv_buf);
    }
    ch->recv_buf = static_cast<char*>(mem);
    ch->recv_size = need;
    return 0;
}

// ---- callbacks with the failure values ----

// Failure of a reply (decoding, sequence, envelope), by the command's code.
void tell_reply_failed(const RES_QUERY_CMD* cmd) {
    void* user = cmd->user;
    // A null user marks a cancelled command, whose owner must not be called any more.
    if (user == nullptr) return;
    const RES_QUERY_CALLBACK& cb = cmd->callback;
    switch (cmd->cmd_code) {
        case RES_QUERY_CMD_SHUB_QUERY:
            if (cb.shub) cb.shub(user, -1, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0);
            break;
        case RES_QUERY_CMD_PHUB_QUERY:
            if (cb.phub) cb.phub(user, -1, 0, 0);
            break;
        case RES_QUERY_CMD_TRACKER_QUERY:
            if (cb.tracker) cb.tracker(user, -1, 0, 0, 0);
            break;
        case RES_QUERY_CMD_BT_HUB_QUERY:
            // The BitTorrent hub gets 8196 here but 8195 from tell_given_up, so its callback can
            // tell a bad reply from exhausted retries.
            if (cb.bt_hub) cb.bt_hub(user, RES_QUERY_ERR_TOO_LARGE, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0);
            break;
        case RES_QUERY_CMD_CDN_MANAGER:
            // The fourth argument is 1 as in the closing call of report_cdn_entries, so the
            // receiver sees the end of the list on failure too; 8195 and 255 set it apart from
            // success.
            if (cb.cdn) cb.cdn(RES_QUERY_ERR_GIVEN_UP, user, 255, 1, nullptr, 0);
            break;
        case RES_QUERY_CMD_EMULE_HUB:
            if (cb.emule_hub) cb.emule_hub(-1, nullptr, 0, user);
            break;
        default:
            break;
    }
}

// A command given up after its retries.
void tell_given_up(const RES_QUERY_CMD* cmd) {
    void* user = cmd->user;
    if (user == nullptr) return;
    const RES_QUERY_CALLBACK& cb = cmd->callback;
    // Only the BitTorrent hub has a code of its own for this case; the other commands share the
    // values of tell_reply_failed.
    switch (cmd->cmd_code) {
        case RES_QUERY_CMD_BT_HUB_QUERY:
            if (cb.bt_hub) cb.bt_hub(user, RES_QUERY_ERR_GIVEN_UP, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0);
            break;
        default:
            // shub, phub, partner CDN, tracker: -1; eMule hub: -1; CDN manager: 8195.
            tell_reply_failed(cmd);
            break;
    }
}

// ---- decoded replies to the sinks and the callback ----

int32_t deliver_shub(const RES_QUERY_CMD* cmd, const char* packet, uint32_t len) {
    RES_QUERY_SHUB_REPLY r;
    const int32_t ret = res_query_decode_shub_reply(packet, len, &r);
    // The sequence number ties the reply to the current command. A well-formed reply with another
    // number is treated as a failure, and its block hashes, allocated by the decoder, have to be
    // freed on this path as well.
    if (ret != 0 || r.seq != cmd->seq) {
        if (ret != 0) LOG_WARN(kLog, "shub reply dropped: %d", ret);
        res_query_free_shub_reply(&r);
        tell_reply_failed(cmd);
        return 0;
    }
    // Resources go to the sink before the callback runs, so they have been handed over by the time
    // the owner hears of the result. A result of 0 means the file is unknown, and no records are
    // passed on.
    if (r.result != 0 && g_server_sink != nullptr) {
        uint32_t off = 0;
        RES_QUERY_SERVER_RES res;
        while (res_query_shub_next_res(&r, &off, &res) == 0) {
            // A URL with a NUL inside is not the text it claims to be.
            if (strnlen(res.url, res.url_len) != res.url_len) continue;
            char url[RES_QUERY_MAX_REPLY_URL_LEN + 1];
            char referrer[RES_QUERY_MAX_REPLY_URL_LEN + 1];
            // The texts in the packet are not terminated, so they are copied out. The decoder
            // limits URL and referrer to 1023 bytes, which leaves room for the NUL in these
            // 1024-byte arrays.
            std::memcpy(url, res.url, res.url_len);
            url[res.url_len] = '\0';
            std::memcpy(referrer, res.referrer, res.referrer_len);
            referrer[res.referrer_len] = '\0';
            g_server_sink(cmd->user, url, res.url_len, referrer, res.referrer_len, 0, res.res_kind);
        }
    }
    if (cmd->callback.shub != nullptr) {
        // The third argument inverts the hub's result: 1 when the file is unknown, 0 when it is
        // known. The ids point into the local record and the block hashes are freed right after,
        // so the callback must copy what it wants to keep.
        cmd->callback.shub(cmd->user, 0, r.result == 0 ? 1 : 0, r.file_size, r.cid_len != 0 ? r.cid : nullptr,
                           r.gcid_len != 0 ? r.gcid : nullptr, r.value_b, r.block_hashes, r.block_hash_len, r.value_a,
                           r.value_d, r.ext, r.value_c);
    }
    res_query_free_shub_reply(&r);
    return 0;
}

// On the carrier proxy only peers that take proxied connections are useful.
bool peer_usable(uint32_t capability) {
    // Off the proxy every peer passes. On it bit 0x8000 must be set and bit 0 clear: 0x8000
    // passes, while 0x8001 and 0x0004 are refused.
    if (!wap_proxy()) return true;
    return (capability & 0x8000) != 0 && (capability & 1) == 0;
}

int32_t deliver_phub(const RES_QUERY_CMD* cmd, const char* packet, uint32_t len, uint32_t source_kind) {
    RES_QUERY_PHUB_REPLY r;
    const int32_t ret = res_query_decode_phub_reply(packet, len, &r);
    if (ret != 0 || r.seq != cmd->seq) {
        if (ret != 0) LOG_WARN(kLog, "phub reply dropped: %d", ret);
        tell_reply_failed(cmd);
        return 0;
    }
    // Here 0 is the result that lets the peers through, the reverse of the shub reply, where a
    // nonzero result does.
    if (r.result == 0 && g_peer_sink != nullptr) {
        uint32_t off = 0;
        RES_QUERY_PEER peer;
        while (res_query_phub_next_peer(&r, &off, &peer) == 0) {
            if (!peer_usable(peer.capability)) continue;
            // The sink gets only the low 8 bits of the capability, so bit 0x8000 has to be tested
            // before this call. The GCID and size come from the reply and are the same for all its
            // peers.
            g_peer_sink(cmd->user, peer.peer_id, r.gcid, r.file_size, static_cast<uint8_t>(peer.capability), peer.ip,
                        peer.tcp_port, peer.udp_port, peer.peer_byte, source_kind);
        }
    }
    // The callback is made even when the result was not 0 and no peer was handed on; the hub's
    // result tells the owner which it was.
    if (cmd->callback.phub != nullptr) cmd->callback.phub(cmd->user, 0, r.result, RES_QUERY_PEER_INTERVAL);
    return 0;
}

int32_t deliver_tracker(const RES_QUERY_CMD* cmd, const char* packet, uint32_t len) {
    RES_QUERY_TRACKER_REPLY r;
    const int32_t ret = res_query_decode_tracker_reply(packet, len, &r);
    if (ret != 0 || r.seq != cmd->seq) {
        if (ret != 0) LOG_WARN(kLog, "tracker reply dropped: %d", ret);
        tell_reply_failed(cmd);
        return 0;
    }
    // Unlike the phub reply, the peers are handed on whatever the result says.
    if (g_peer_sink != nullptr) {
        for (uint32_t i = 0; i < r.peer_count; ++i) {
            RES_QUERY_PEER peer;
            if (res_query_tracker_peer(&r, i, &peer) != 0 || !peer_usable(peer.capability)) continue;
            // A tracker reply carries neither GCID nor file size, so the sink gets null and the
            // unknown size, and has to know the file by the user value.
            g_peer_sink(cmd->user, peer.peer_id, nullptr, RES_QUERY_SIZE_UNKNOWN, static_cast<uint8_t>(peer.capability),
                        peer.ip, peer.tcp_port, peer.udp_port, peer.peer_byte, RES_QUERY_SOURCE_TRACKER);
        }
    }
    if (cmd->callback.tracker != nullptr)
        cmd->callback.tracker(cmd->user, 0, r.result, RES_QUERY_PEER_INTERVAL, r.value_e);
    return 0;
}

int32_t deliver_bt_hub(const RES_QUERY_CMD* cmd, const char* packet, uint32_t len) {
    RES_QUERY_BT_HUB_REPLY r;
    const int32_t ret = res_query_decode_bt_hub_reply(packet, len, &r);
    if (ret != 0 || r.seq != cmd->seq) {
        if (ret != 0) LOG_WARN(kLog, "BitTorrent hub reply dropped: %d", ret);
        tell_reply_failed(cmd);
        return 0;
    }
    if (cmd->callback.bt_hub != nullptr) {
        // The ids count only when both the result and value_f are nonzero; otherwise null pointers
        // are passed. The GCID may be absent even then, by its length of 0.
        const bool ids = r.result != 0 && r.value_f != 0;
        // The block hashes point into the channel's receive buffer and the ids into the local
        // record, so both are valid only during the callback.
        cmd->callback.bt_hub(cmd->user, 0, r.result, r.value_f, r.file_size, ids ? r.cid : nullptr,
                             ids && r.gcid_len != 0 ? r.gcid : nullptr, r.value_h,
                             reinterpret_cast<const uint8_t*>(r.block_hashes), r.block_hash_len, r.value_g, r.value_i);
    }
    return 0;
}

// The reply code each query is answered with.
uint32_t reply_code_of(uint32_t cmd_code) {
    switch (cmd_code) {
        case RES_QUERY_CMD_SHUB_QUERY:
            return RES_QUERY_CMD_SHUB_REPLY;
        case RES_QUERY_CMD_PHUB_QUERY:
            return RES_QUERY_CMD_PHUB_REPLY;
        case RES_QUERY_CMD_TRACKER_QUERY:
            return RES_QUERY_CMD_TRACKER_REPLY;
        case RES_QUERY_CMD_BT_HUB_QUERY:
            return RES_QUERY_CMD_BT_HUB_REPLY;
        default:
            // Matches no real code. res_query_dispatch uses the same value for a packet too short
            // to hold a code; should the two meet, its inner switch falls through to the failure
            // path.
            return 0xFFFFFFFFu;
    }
}

// ---- running ----

int32_t run(RES_QUERY_CHANNEL* ch, bool report);
int32_t on_connected(int32_t errcode, uint32_t pending, void* user);
int32_t on_sent(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user);
int32_t on_reply(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user);
int32_t on_cdn_reply(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user);

// A completion error: a cancellation ends the command by its time-out when
// the time-out cancelled it, else drops it; any other error fails it.
int32_t handle_error(RES_QUERY_CHANNEL* ch, int32_t errcode) {
    if (errcode == MSG_CODE_CANCELLED) {
        // timed_out tells the two cancellations apart: res_query_check_timeout sets it before
        // cancelling, so the command counts a failure and may be retried; res_query_channel_uninit
        // clears it, so the command is dropped without a callback.
        if (ch->timed_out != 0) {
            ch->timed_out = 0;
            return res_query_channel_fail(ch, RES_QUERY_ERR_TIMEOUT);
        }
        return res_query_channel_drop(ch);
    }
    return res_query_channel_fail(ch, errcode);
}

int32_t send_current(RES_QUERY_CHANNEL* ch) {
    return socket_send(ch->sock, ch->current->request, ch->current->request_len, on_sent, ch);
}

// Takes the first queued command and starts it: a connect when there is no
// connection, else the send. A start that cannot begin frees the command:
// its error goes back to the caller of res_query_send, or (report) to the
// command's callback as a give-up, and the next command is tried.
int32_t run(RES_QUERY_CHANNEL* ch, bool report) {
    while (true) {
        // One command runs at a time. The test is repeated on each round because a callback made
        // below may call res_query_send, which can start a command from inside this loop.
        if (ch->current != nullptr) return 0;
        if (list_size(&ch->queue) == 0) {
            // An empty queue ends the connection; it is kept open only from one command to the
            // next. res_query_send relies on this when it takes a closed socket as a sign of an
            // idle channel.
            close_socket(ch);
            free_recv_buffer(ch);
            return 0;
        }
        void* data = nullptr;
        list_pop(&ch->queue, &data);
        ch->current = static_cast<RES_QUERY_CMD*>(data);
        // The time-out counts from here, so connecting is included. Sending again after a gateway
        // page does not renew it, while a retry does, since it passes through here again.
        ch->send_time = pw_now_s();
        ch->timed_out = 0;
        int32_t ret;
        if (ch->sock < 0) {
            ret = socket_create(&ch->sock, SOCKET_TYPE_STREAM);
            if (ret != 0) {
                ch->sock = -1;
                // This case differs from a connect or send that cannot start: it counts as a
                // failure of the command, which is requeued or given up, and the caller gets 0.
                return res_query_channel_fail(ch, ret);
            }
            const HUB_HOST* hub = res_query_hub_host(res_query_get_hub_table(), ch->hub_type);
            ret = hub == nullptr
                      ? ERR_INVALID_ARGUMENT
                      : socket_connect_by_name(ch->sock, hub->host, static_cast<uint16_t>(hub->port), on_connected, ch);
        } else {
            ret = send_current(ch);
        }
        if (ret == 0) return 0;
        LOG_WARN(kLog, "hub %u: command %u not started: %d", ch->hub_type, ch->current->cmd_code, ret);
        RES_QUERY_CMD* cmd = ch->current;
        // Cleared before the callback, so that a command sent from inside it finds the channel
        // idle and can start.
        ch->current = nullptr;
        close_socket(ch);
        free_recv_buffer(ch);
        // Without report the error goes back with the command already freed and no callback made,
        // and the loop stops even if more commands are queued.
        if (!report) {
            free_cmd(cmd);
            return ret;
        }
        tell_given_up(cmd);
        free_cmd(cmd);
    }
}

void give_up(RES_QUERY_CHANNEL* ch) {
    RES_QUERY_CMD* cmd = ch->current;
    // The command is detached first because its callback may send a new one, which then becomes
    // current.
    ch->current = nullptr;
    LOG_INFO(kLog, "hub %u: command %u given up after %u failures", ch->hub_type, cmd->cmd_code, cmd->failures);
    tell_given_up(cmd);
    free_cmd(cmd);
    // Skipped when the callback has already started another command.
    if (ch->current == nullptr) run(ch, true);
}

int32_t on_retry_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    auto* ch = static_cast<RES_QUERY_CHANNEL*>(info->user_data);
    // The cancellation test comes first, so a cancelled timer never touches the channel, which may
    // be gone after res_query_channel_uninit. The id test ignores a timer that is no longer the
    // channel's own.
    if (errcode == MSG_CODE_CANCELLED || ch->retry_timer != msg_id) return 0;
    // Cleared before run, because a nonzero timer keeps res_query_send from starting commands.
    ch->retry_timer = 0;
    run(ch, true);
    return 0;
}

// The command is answered: it is finished, the next one goes.
void finish_current(RES_QUERY_CHANNEL* ch) {
    RES_QUERY_CMD* cmd = ch->current;
    ch->current = nullptr;
    free_cmd(cmd);
    // The connection and buffer are reused if another command waits; otherwise run closes them.
    run(ch, true);
}

int32_t on_connected(int32_t errcode, uint32_t, void* user) {
    auto* ch = static_cast<RES_QUERY_CHANNEL*>(user);
    if (errcode != 0) return handle_error(ch, errcode);
    if (ch->current == nullptr) return res_query_channel_fail(ch, -1);
    const int32_t ret = send_current(ch);
    if (ret != 0) return res_query_channel_fail(ch, ret);
    return 0;
}

int32_t on_sent(int32_t errcode, uint32_t, char*, uint32_t, void* user) {
    auto* ch = static_cast<RES_QUERY_CHANNEL*>(user);
    if (errcode != 0) return handle_error(ch, errcode);
    // The buffer may still hold the reply to the previous command on this connection; its memory
    // is reused but its contents must not count.
    ch->recv_count = 0;
    if (ch->recv_buf == nullptr) {
        const int32_t ret = grow_buffer(ch, RES_QUERY_RECV_BUFFER_SIZE);
        if (ret != 0) return res_query_channel_fail(ch, ret);
    }
    int32_t ret;
    if (ch->hub_type == RES_QUERY_HUB_CDN_MANAGER) {
        // The last byte stays free for the terminator of the page text.
        ret = socket_recv_some(ch->sock, ch->recv_buf, ch->recv_size - 1, on_cdn_reply, ch);
    } else {
        ret = socket_recv_some(ch->sock, ch->recv_buf, ch->recv_size, on_reply, ch);
    }
    if (ret != 0) return res_query_channel_fail(ch, ret);
    return 0;
}

// Receives more of the reply into the rest of the buffer; exact: exactly the
// missing bytes. A reply that stopped with an error fails instead.
int32_t receive_more(RES_QUERY_CHANNEL* ch, int32_t earlier_error, bool exact, uint32_t need) {
    // An error may arrive together with bytes. Those bytes are examined first, and the error
    // matters only now, when they turned out not to complete the reply.
    if (earlier_error != 0) return res_query_channel_fail(ch, earlier_error);
    char* at = ch->recv_buf + ch->recv_count;
    const int32_t ret = exact ? socket_recv(ch->sock, at, need, on_reply, ch)
                              : socket_recv_some(ch->sock, at, ch->recv_size - ch->recv_count, on_reply, ch);
    if (ret != 0) return res_query_channel_fail(ch, ret);
    return 0;
}

// The reply reader of every channel but the CDN manager's.
int32_t read_reply(RES_QUERY_CHANNEL* ch, int32_t errcode) {
    const char* buf = ch->recv_buf;
    // The search starts from the beginning each time, so a blank line split between two receives
    // is still found.
    const char* end = static_cast<const char*>(memmem(buf, ch->recv_count, "\r\n\r\n", 4));
    if (end == nullptr) {
        if (ch->recv_count >= ch->recv_size) {
            LOG_WARN(kLog, "hub %u: reply head larger than %u bytes", ch->hub_type, ch->recv_size);
            return res_query_channel_fail(ch, RES_QUERY_ERR_DECODE);
        }
        return receive_more(ch, errcode, false, 0);
    }
    // Kept as an offset, not a pointer, because the buffer may move when it grows; the 4 covers
    // the blank line itself.
    const uint32_t head_len = static_cast<uint32_t>(end - buf) + 4;
    if (wap_proxy() && http_reply_is_wap_page(buf, head_len) == 1) {
        // The carrier's gateway page: the same command once more.
        ch->recv_count = 0;
        const int32_t ret = send_current(ch);
        if (ret != 0) return res_query_channel_fail(ch, ret);
        return 0;
    }
    if (ch->recv_count < head_len + RES_QUERY_HEADER_LEN) {
        // The envelope header must be complete before its length field can be read. Growing also
        // guarantees free room for the next receive when the head ended right at the end of the
        // buffer.
        const int32_t ret = grow_buffer(ch, head_len + RES_QUERY_HEADER_LEN);
        if (ret != 0) return res_query_channel_fail(ch, ret);
        return receive_more(ch, errcode, false, 0);
    }
    const uint32_t body_len = read_u32(ch->recv_buf + head_len + 8);
    // Added in 64 bits because body_len comes from the network and could wrap a 32-bit sum past
    // the limit check. With a head of 150 bytes and a body of 32, the total is 150 + 12 + 32 =
    // 194.
    const uint64_t total = static_cast<uint64_t>(head_len) + RES_QUERY_HEADER_LEN + body_len;
    if (total > RES_QUERY_MAX_REPLY_LEN) {
        LOG_WARN(kLog, "hub %u: reply of %llu bytes refused", ch->hub_type, static_cast<unsigned long long>(total));
        return res_query_channel_fail(ch, RES_QUERY_ERR_TOO_LARGE);
    }
    const auto whole = static_cast<uint32_t>(total);
    if (ch->recv_count < whole) {
        const int32_t ret = grow_buffer(ch, whole);
        if (ret != 0) return res_query_channel_fail(ch, ret);
        // Asks for exactly the remainder: with 170 of 194 bytes present, 24 more.
        return receive_more(ch, errcode, true, whole - ch->recv_count);
    }
    if (ch->recv_count > whole) {
        if (has_timeout(ch)) {
            // More than the envelope announced: nothing more is read, and the
            // command ends by its time-out.
            LOG_WARN(kLog, "hub %u: %u bytes beyond the reply", ch->hub_type, ch->recv_count - whole);
            return 0;
        }
        // No time-out watches this channel: the announced packet is taken,
        // the rest dropped with the connection.
        res_query_dispatch(ch->recv_buf + head_len, RES_QUERY_HEADER_LEN + body_len, ch);
        close_socket(ch);
        free_recv_buffer(ch);
        finish_current(ch);
        return 0;
    }
    // The return value is not used: whether the reply was good or bad, dispatch has informed the
    // owner, and the command is finished without a retry.
    res_query_dispatch(ch->recv_buf + head_len, RES_QUERY_HEADER_LEN + body_len, ch);
    finish_current(ch);
    return 0;
}

int32_t on_reply(int32_t errcode, uint32_t, char*, uint32_t bytes, void* user) {
    auto* ch = static_cast<RES_QUERY_CHANNEL*>(user);
    // An error with no bytes ends the attempt here. One that comes with bytes goes on to
    // read_reply, since those bytes may complete the reply.
    if (errcode == MSG_CODE_CANCELLED || (errcode != 0 && bytes == 0)) return handle_error(ch, errcode);
    if (ch->current == nullptr || ch->recv_buf == nullptr) return res_query_channel_fail(ch, -1);
    ch->recv_count += bytes;
    return read_reply(ch, errcode);
}

// Parses the port text of a CDN entry: decimal, 0..65535.
bool parse_port(const char* text, size_t len, uint16_t* port) {
    if (len == 0) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so v is at most 65535 before the multiplication and cannot
        // overflow: "65535" is accepted, "65536" is refused at its last digit.
        if (v > 65535) return false;
    }
    *port = static_cast<uint16_t>(v);
    return true;
}

// The entries {ip:"<address>",port:<port>} of the CDN manager's page, up to
// its "</script>".
void report_cdn_entries(RES_QUERY_CHANNEL* ch) {
    static const char kOpen[] = "{ip:\"";
    static const char kSep[] = "\",port:";
    const char* text = ch->recv_buf;
    // Not null here: on_cdn_reply calls this only once the page contains the closing tag.
    const char* script_end = std::strstr(text, "</script>");
    const char* pos = text;
    // Tested on each round because the callback may cancel its own command, which sets user to
    // null; no further entry is then reported.
    while (ch->current != nullptr && ch->current->user != nullptr) {
        const char* open = std::strstr(pos, kOpen);
        if (open == nullptr) break;
        const char* address = open + sizeof kOpen - 1;
        const char* sep = std::strstr(address, kSep);
        if (sep == nullptr) break;
        const char* port_text = sep + sizeof kSep - 1;
        const char* close = std::strchr(port_text, '}');
        if (close == nullptr) break;
        // An entry reaching past the closing tag is not part of the script, and ends the list.
        if (open > script_end || sep > script_end || close > script_end) break;
        // For {ip:"a.b",port:80} the address is the 3 bytes a.b and the port text the 2 bytes 80.
        const auto address_len = static_cast<size_t>(sep - address);
        const auto port_len = static_cast<size_t>(close - port_text);
        // An over-long field ends the list, whereas a port that is not a valid number, below,
        // skips just that entry.
        if (address_len > RES_QUERY_CDN_MAX_ADDRESS || port_len > RES_QUERY_CDN_MAX_PORT_TEXT) break;
        char addr[RES_QUERY_CDN_MAX_ADDRESS + 1];
        std::memcpy(addr, address, address_len);
        addr[address_len] = '\0';
        uint16_t port = 0;
        if (parse_port(port_text, port_len, &port)) {
            if (ch->current->callback.cdn != nullptr) ch->current->callback.cdn(0, ch->current->user, 0, 0, addr, port);
        } else {
            LOG_WARN(kLog, "CDN manager entry with port text \"%.*s\" skipped", static_cast<int>(port_len), port_text);
        }
        pos = close + 1;
    }
    // The closing call, with 1 as fourth argument and no address, tells the owner that the list is
    // complete. It is made even if no entry was found, but not after a cancellation.
    if (ch->current != nullptr && ch->current->user != nullptr && ch->current->callback.cdn != nullptr)
        ch->current->callback.cdn(0, ch->current->user, 0, 1, nullptr, 0);
}

int32_t on_cdn_reply(int32_t errcode, uint32_t, char*, uint32_t bytes, void* user) {
    auto* ch = static_cast<RES_QUERY_CHANNEL*>(user);
    if (errcode == MSG_CODE_CANCELLED || (errcode != 0 && bytes == 0)) return handle_error(ch, errcode);
    if (ch->current == nullptr || ch->recv_buf == nullptr) return res_query_channel_fail(ch, -1);
    ch->recv_count += bytes;
    // The searches below need a terminated text. The receives ask for at most recv_size - 1 bytes
    // in total, so this index stays inside the buffer.
    ch->recv_buf[ch->recv_count] = '\0';
    if (std::strstr(ch->recv_buf, "<script>") == nullptr || std::strstr(ch->recv_buf, "</script>") == nullptr) {
        if (errcode != 0) return res_query_channel_fail(ch, errcode);
        // The buffer is not grown for this page: one that fills it without both tags counts as a
        // failure and is retried like the others.
        if (ch->recv_count >= ch->recv_size - 1) return res_query_channel_fail(ch, 0);
        const int32_t ret = socket_recv_some(ch->sock, ch->recv_buf + ch->recv_count,
                                             ch->recv_size - 1 - ch->recv_count, on_cdn_reply, ch);
        if (ret != 0) return res_query_channel_fail(ch, ret);
        return 0;
    }
    report_cdn_entries(ch);
    finish_current(ch);
    return 0;
}

}  // namespace

// ---- sinks ----

int32_t res_query_set_res_sinks(RES_QUERY_SERVER_SINK server_sink, RES_QUERY_PEER_SINK peer_sink) {
    g_server_sink = server_sink;
    g_peer_sink = peer_sink;
    return 0;
}

// ---- channel ----

int32_t res_query_channel_init(RES_QUERY_CHANNEL* channel, uint32_t hub_type) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // Overwrites whatever the channel held without releasing it, so it is meant for a channel that
    // is new or already uninitialised.
    std::memset(channel, 0, sizeof *channel);
    channel->hub_type = hub_type;
    // Zero could be a real socket, so the zeroed field is replaced by the value for no connection.
    channel->sock = -1;
    return list_init(&channel->queue);
}

int32_t res_query_send(RES_QUERY_CHANNEL* channel, uint32_t cmd_code, char* request, uint32_t request_len,
                       RES_QUERY_CALLBACK callback, void* user, uint32_t seq, uint32_t extra) {
    if (channel == nullptr || request == nullptr || request_len == 0) {
        // The request belongs to this function from the call on, even when it fails; the caller
        // must not free it after an error.
        if (request != nullptr) pw_free(request);
        return ERR_INVALID_ARGUMENT;
    }
    void* mem = nullptr;
    if (pw_malloc(sizeof(RES_QUERY_CMD), &mem) != 0 || mem == nullptr) {
        pw_free(request);
        return ERR_OUT_OF_MEMORY;
    }
    auto* cmd = static_cast<RES_QUERY_CMD*>(mem);
    *cmd = RES_QUERY_CMD{request, request_len, callback, user, cmd_code, 0, seq, extra};
    const int32_t ret = list_push(&channel->queue, cmd);
    if (ret != 0) {
        free_cmd(cmd);
        return ret;
    }
    // Starts at once only on an idle channel. While a command runs or the retry pause lasts, the
    // new one waits in the queue and is taken by finish_current, a give-up or the timer.
    if (channel->sock < 0 && channel->current == nullptr && channel->retry_timer == 0 &&
        list_size(&channel->queue) == 1)
        return run(channel, false);
    return 0;
}

int32_t res_query_channel_run(RES_QUERY_CHANNEL* channel) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // Does nothing while a command is running. The retry pause is not considered, so a queued
    // command starts at once; the timer then finds it running and leaves it alone.
    return run(channel, false);
}

int32_t res_query_channel_fail(RES_QUERY_CHANNEL* channel, int32_t error) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // Every failure drops the connection and the partial reply, so that a retry starts clean and
    // cannot read leftovers of the old reply.
    close_socket(channel);
    free_recv_buffer(channel);
    RES_QUERY_CMD* cmd = channel->current;
    if (cmd == nullptr) return error;
    if (cmd->user == nullptr) {
        // Cancelled: no retry; the commands behind it go on.
        channel->current = nullptr;
        free_cmd(cmd);
        run(channel, true);
        return 0;
    }
    ++cmd->failures;
    LOG_DEBUG(kLog, "hub %u: command %u failed (%d), failure %u", channel->hub_type, cmd->cmd_code, error,
              cmd->failures);
    // With a retry count of 3, failures 1 to 3 requeue the command and the 4th gives it up, so it
    // is tried four times at most.
    if (cmd->failures > res_query_get_hub_table()->cmd_retry_times) {
        give_up(channel);
        return 0;
    }
    // The command goes to the back of the queue, so others already waiting run before its next
    // attempt.
    if (list_push(&channel->queue, cmd) != 0) {
        give_up(channel);
        return 0;
    }
    // Cleared only after the push succeeded, because give_up still needs the command as the
    // current one.
    channel->current = nullptr;
    uint32_t timer = 0;
    if (asyn_start_timer(on_retry_timer, 1, RES_QUERY_RETRY_PAUSE_MS, 0, channel, &timer) != 0) {
        // No pause possible: the queue goes on at once.
        run(channel, true);
        return 0;
    }
    channel->retry_timer = timer;
    return 0;
}

int32_t res_query_channel_drop(RES_QUERY_CHANNEL* channel) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // No callback is made and the queue is not continued: this is the end of a channel being shut
    // down, not of a single failed command.
    free_cmd(channel->current);
    channel->current = nullptr;
    close_socket(channel);
    free_recv_buffer(channel);
    return 0;
}

int32_t res_query_dispatch(char* packet, uint32_t len, RES_QUERY_CHANNEL* channel) {
    if (channel == nullptr || channel->current == nullptr) return ERR_GENERIC;
    const RES_QUERY_CMD* cmd = channel->current;
    // Deciphers in place and shortens len to the packet without padding, so the length checks
    // below apply to the plain packet.
    if (res_query_decrypt(packet, &len) != 0) {
        LOG_WARN(kLog, "hub %u: reply does not decipher", channel->hub_type);
        tell_reply_failed(cmd);
        return ERR_GENERIC;
    }
    if (cmd->user == nullptr) return 0;  // cancelled: the reply is ignored
    if (channel->hub_type == RES_QUERY_HUB_EMULE_HUB) {
        // The eMule hub's packet is handed over whole, header included, with no check of command
        // code or sequence; that is left to the callback. The packet lies in the receive buffer.
        if (cmd->callback.emule_hub != nullptr) cmd->callback.emule_hub(0, packet, len, cmd->user);
        return 0;
    }
    const bool server_channel = channel->hub_type == RES_QUERY_HUB_SHUB || channel->hub_type == RES_QUERY_HUB_BT_HUB;
    uint32_t code = 0xFFFFFFFFu;
    // The command code sits at another place and width by packet version: a u16 at offset 18 needs
    // 20 bytes, a u8 at offset 12 needs 13. A shorter packet keeps the code that matches nothing.
    if (server_channel && len >= RES_QUERY_CMD_OFFSET_SERVER + 2) {
        code = read_u16(packet + RES_QUERY_CMD_OFFSET_SERVER);
    } else if (!server_channel && len > RES_QUERY_CMD_OFFSET_PEER) {
        code = static_cast<uint8_t>(packet[RES_QUERY_CMD_OFFSET_PEER]);
    }
    if (code == RES_QUERY_CMD_1006) {
        // Reply 1006 is not an answer to the current command, so after decoding it the flow goes
        // on to the failure report below.
        res_query_decode_1006_reply(packet, len);
    } else if (code == reply_code_of(cmd->cmd_code)) {
        switch (code) {
            case RES_QUERY_CMD_SHUB_REPLY:
                return deliver_shub(cmd, packet, len);
            case RES_QUERY_CMD_PHUB_REPLY:
                return deliver_phub(cmd, packet, len,
                                    channel->hub_type == RES_QUERY_HUB_PARTNER_CDN ? RES_QUERY_SOURCE_PARTNER_CDN
                                                                                   : RES_QUERY_SOURCE_PHUB);
            case RES_QUERY_CMD_TRACKER_REPLY:
                return deliver_tracker(cmd, packet, len);
            case RES_QUERY_CMD_BT_HUB_REPLY:
                return deliver_bt_hub(cmd, packet, len);
            default:
                break;
        }
    }
    // A reply that answers nothing of this command still ends it: its caller
    // learns that it failed.
    LOG_WARN(kLog, "hub %u: reply %u to command %u dropped", channel->hub_type, code, cmd->cmd_code);
    tell_reply_failed(cmd);
    return ERR_GENERIC;
}

int32_t res_query_check_timeout(RES_QUERY_CHANNEL* channel) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // A cancellation already on its way must not be followed by a second one on the next check.
    if (channel->current == nullptr || channel->timed_out != 0) return 0;
    if (pw_now_s() - channel->send_time <= RES_QUERY_TIMEOUT_S) return 0;
    LOG_INFO(kLog, "hub %u: command %u timed out", channel->hub_type, channel->current->cmd_code);
    uint32_t pending = 0;
    if (channel->sock >= 0) socket_pending_count(channel->sock, DEVICE_TYPE_TCP, &pending);
    if (pending == 0) {
        // Nothing outstanding to cancel (a reply longer than announced): the
        // command fails now.
        return res_query_channel_fail(channel, RES_QUERY_ERR_TIMEOUT);
    }
    // Set before the cancel, so that handle_error finds the mark when the completion comes and
    // counts a time-out, not a shutdown.
    channel->timed_out = 1;
    socket_cancel(channel->sock, DEVICE_TYPE_TCP);
    return 0;
}

int32_t res_query_channel_cancel(RES_QUERY_CHANNEL* channel, void* user) {
    // A null user is refused because it is the mark of a cancelled command and would match those.
    if (channel == nullptr || user == nullptr) return ERR_GENERIC;
    bool found = false;
    if (channel->current != nullptr && channel->current->user == user) {
        // The running command is not interrupted. It stays current until its reply or failure,
        // where the null user suppresses the callbacks and the retry, and the commands behind it
        // then go on.
        channel->current->user = nullptr;
        found = true;
    }
    LIST_NODE* n = channel->queue.sentinel.next;
    while (n != &channel->queue.sentinel) {
        // Read before the erase, which may free the node. The walk goes on after a match, since
        // one user may have several commands queued.
        LIST_NODE* next = n->next;
        auto* cmd = static_cast<RES_QUERY_CMD*>(n->data);
        if (cmd->user == user) {
            list_erase(&channel->queue, n);
            free_cmd(cmd);
            found = true;
        }
        n = next;
    }
    // With nothing left to retry, the pause would only delay the next res_query_send, which waits
    // while a timer is set.
    if (channel->retry_timer != 0 && channel->current == nullptr && list_size(&channel->queue) == 0) {
        asyn_cancel_timer(channel->retry_timer);
        channel->retry_timer = 0;
    }
    return found ? 0 : -1;
}

int32_t res_query_channel_uninit(RES_QUERY_CHANNEL* channel) {
    if (channel == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared so that the cancellation below is taken as a shutdown even when a time-out was under
    // way; otherwise the command would be put back into the queue.
    channel->timed_out = 0;
    uint32_t pending = 0;
    if (channel->sock >= 0) socket_pending_count(channel->sock, DEVICE_TYPE_TCP, &pending);
    if (pending != 0) {
        // The cancelled operations drop the current command when they end.
        socket_cancel(channel->sock, DEVICE_TYPE_TCP);
    } else {
        res_query_channel_drop(channel);
    }
    void* data = nullptr;
    // Queued commands are freed without a callback; their owners are not told.
    while (list_pop(&channel->queue, &data) == 0 && data != nullptr) {
        free_cmd(static_cast<RES_QUERY_CMD*>(data));
        data = nullptr;
    }
    if (channel->retry_timer != 0) {
        asyn_cancel_timer(channel->retry_timer);
        channel->retry_timer = 0;
    }
    return 0;
}
