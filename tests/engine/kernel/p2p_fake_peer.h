// A fake peer of the service's network, written from the peer wire protocol's
// text: it owns an incoming connection of the engine's own peer transport
// (TCP, HTTP-wrapped TCP behind a relay, or reliable UDP), answers the
// handshake, announces the whole file in its block map, unchokes and serves
// every unit request from a file on disk. It can misbehave in chosen ways.
// Commands are built and read here byte by byte, never with the engine's
// codec. Engine thread only, except where noted.
#pragma once

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/kernel/peer_test_util.h"

namespace peertest {

enum class Misbehave {
    none,
    truncated_handshake_reply,  // 101 shorter than its fields
    refuse_handshake,           // 101 result 106
    old_version,                // replies with version 50
    huge_length,                // a command longer than 65536 bytes
    payload_zero,               // 107 with payload length 0
    payload_huge,               // 107 with payload length 65537
    payload_overrun,            // 107 whose payload is longer than the unit
    payload_beyond_length,      // 107 whose payload length exceeds its own length field
    block_map_count_lie,        // 103 announcing more entries than it carries
    refuse_peer,                // 112 after the handshake
    data_refused,               // 107 with result 1
    close_on_handshake,         // closes the connection instead of answering
    payload_cut,                // sends a 107's head and half its payload, then nothing more
};

class FakePeer {
  public:
    PTL_CONN* conn = nullptr;
    std::vector<uint8_t> file;
    uint32_t version = 62;
    Misbehave misbehave = Misbehave::none;
    std::string peer_id = "FAKEPEER00000001";

    // Seen (read from the test thread after waits).
    std::atomic<uint32_t> requests{0};
    std::atomic<uint32_t> handshakes{0};
    std::atomic<uint32_t> interested{0};
    std::atomic<uint32_t> cancels{0};
    // While set, unit requests are kept unanswered until release().
    bool hold = false;
    std::atomic<bool> closed{false};
    Bytes handshake;  // the first command, as received

    static const PTL_CONN_OPS kOps;

    bool load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return in.good() || in.eof();
    }

    // Takes the accepted connection with its first command (a handshake).
    void take(PTL_ACCEPT* accept, const char* cmd, uint32_t length) {
        conn = accept->conn;
        accept->conn = nullptr;
        conn->user = this;
        conn->ops = &kOps;
        handshake.assign(cmd, cmd + length);
        ++handshakes;
        if (misbehave == Misbehave::close_on_handshake) {
            close_conn();
            return;
        }
        if (misbehave == Misbehave::truncated_handshake_reply) {
            B b;
            b.u8(0).u32(16).raw(Bytes(peer_id.begin(), peer_id.end()));  // then nothing
            push(frame(101, b.b));
        } else if (misbehave == Misbehave::refuse_handshake) {
            push(frame(101, B().u8(106).b));
        } else {
            push(frame(101, handshake_reply()));
        }
        if (misbehave == Misbehave::huge_length) push(B().u32(version).u32(70000).u8(103).b);
        if (misbehave == Misbehave::refuse_peer) push(frame(112, {}));
        read_head();
    }

    // Answers the requests held so far and those that follow.
    void release() {
        hold = false;
        for (const auto& r : held_) serve(r.first, r.second);
        held_.clear();
    }

    void close_conn() {
        // Nothing of this connection is left for the next one.
        out_.clear();
        held_.clear();
        sending_ = false;
        have_ = 0;
        if (conn == nullptr) return;
        PTL_CONN* c = conn;
        conn = nullptr;
        c->user = nullptr;
        c->ops = &kOrphanOps;
        if (ptl_close(c) == 0) ptl_conn_destroy(c);
    }

  private:
    Bytes frame(uint8_t command, const Bytes& body) const {
        const uint32_t v = misbehave == Misbehave::old_version ? 50 : version;
        B b;
        b.u32(v).u32(static_cast<uint32_t>(body.size() + 1)).u8(command).raw(body);
        return b.b;
    }

    Bytes handshake_reply() const {
        B b;
        b.u8(0).u32(16).raw(Bytes(peer_id.begin(), peer_id.end())).u32(339967).u64(0).u64(0).u8(1);
        b.u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(0);
        return b.b;
    }

    void push(Bytes bytes) {
        out_.push_back(std::move(bytes));
        if (!sending_) send_next();
    }
    void send_next() {
        if (out_.empty() || conn == nullptr) {
            sending_ = false;
            return;
        }
        Bytes data = std::move(out_.front());
        out_.pop_front();
        uint32_t len = static_cast<uint32_t>(data.size());
        char* buf = nullptr;
        if (ptl_alloc_send_buffer(&buf, &len, conn) != 0) return;
        std::memcpy(buf + (len - data.size()), data.data(), data.size());
        sending_ = ptl_send(conn, buf, len) == 0;
    }

    void read_head() {
        have_ = 0;
        if (conn != nullptr) ptl_recv_cmd(conn, rbuf_.data(), 9);
    }

    void on_command(uint8_t command, const uint8_t* body, uint32_t body_len) {
        switch (command) {
            case 102: {
                ++interested;
                B map;
                if (misbehave == Misbehave::block_map_count_lie) {
                    map.u8(0).u32(1000).u8(0x88).u64(0).u64(file.size());
                } else {
                    map.u8(0).u32(1).u8(0x88).u64(0).u64(file.size());
                }
                push(frame(103, map.b));
                push(frame(114, {}));
                break;
            }
            case 106: {
                if (body_len < 17) return;
                ++requests;
                uint64_t offset = 0, length = 0;
                std::memcpy(&offset, body + 1, 8);
                std::memcpy(&length, body + 9, 8);
                if (hold)
                    held_.emplace_back(offset, length);
                else
                    serve(offset, length);
                break;
            }
            case 108:
                ++cancels;
                push(frame(109, {}));
                break;
            case 115:
                push(frame(116, {}));
                break;
            default:
                break;
        }
    }

    void serve(uint64_t offset, uint64_t length) {
        if (offset > file.size()) return;
        length = std::min<uint64_t>(length, file.size() - offset);
        uint32_t payload = static_cast<uint32_t>(length);
        uint32_t declared = payload;
        uint8_t result = 0;
        switch (misbehave) {
            case Misbehave::payload_zero:
                declared = 0;
                break;
            case Misbehave::payload_huge:
                declared = 65537;
                break;
            case Misbehave::payload_overrun:
                declared = payload + 100;
                payload = declared;
                break;
            case Misbehave::data_refused:
                result = 1;
                break;
            default:
                break;
        }
        B b;
        b.u8(result);
        if (version > 53) b.u64(offset).u32(declared);
        Bytes data(payload, 0);
        for (uint32_t i = 0; i < payload && offset + i < file.size(); ++i) data[i] = file[offset + i];
        b.raw(data);
        if (version >= 58) b.raw(Bytes(25, 0xEE));
        Bytes cmd = frame(107, b.b);
        if (misbehave == Misbehave::payload_beyond_length) {
            // The length field stops right after the payload length word.
            const uint32_t short_len = 1 + 1 + 12;
            std::memcpy(cmd.data() + 4, &short_len, 4);
        }
        if (misbehave == Misbehave::payload_cut) {
            cmd.resize(cmd.size() - payload / 2);
            hold = true;  // the requests that follow are never answered
        }
        push(std::move(cmd));
    }

    static FakePeer* of(PTL_CONN* c) { return static_cast<FakePeer*>(c->user); }
    static int32_t on_connected(PTL_CONN*, int32_t) { return 0; }
    static int32_t on_sent(PTL_CONN* c, int32_t error, uint32_t) {
        FakePeer* f = of(c);
        if (f == nullptr) return 0;
        f->sending_ = false;
        if (error == 0) f->send_next();
        return 0;
    }
    static int32_t on_cmd(PTL_CONN* c, int32_t error, uint32_t bytes) {
        FakePeer* f = of(c);
        if (f == nullptr) return 0;
        if (error != 0) {
            f->closed = true;
            return 0;
        }
        f->have_ += bytes;
        uint32_t length = 0;
        std::memcpy(&length, f->rbuf_.data() + 4, 4);
        const uint32_t total = length + 8;
        if (length == 0 || total > f->rbuf_.size()) {
            f->closed = true;
            return 0;
        }
        if (f->have_ < total) {
            ptl_recv_cmd(c, f->rbuf_.data() + f->have_, total - f->have_);
            return 0;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(f->rbuf_.data());
        f->on_command(p[8], p + 9, total - 9);
        if (f->conn != nullptr) f->read_head();
        return 0;
    }
    static int32_t on_other(PTL_CONN*, int32_t, uint32_t) { return 0; }
    static int32_t on_closed(PTL_CONN* c) {
        FakePeer* f = of(c);
        if (f != nullptr) f->conn = nullptr;
        return ptl_conn_destroy(c);
    }
    static int32_t orphan_closed(PTL_CONN* c) { return ptl_conn_destroy(c); }
    static int32_t orphan_connected(PTL_CONN*, int32_t) { return 0; }
    static const PTL_CONN_OPS kOrphanOps;

    std::deque<Bytes> out_;
    std::vector<std::pair<uint64_t, uint64_t>> held_;
    bool sending_ = false;
    std::vector<char> rbuf_ = std::vector<char>(70000);
    uint32_t have_ = 0;
};

inline const PTL_CONN_OPS FakePeer::kOps = {FakePeer::on_connected, FakePeer::on_sent,  FakePeer::on_cmd,
                                            FakePeer::on_other,     FakePeer::on_other, FakePeer::on_closed};
inline const PTL_CONN_OPS FakePeer::kOrphanOps = {FakePeer::orphan_connected, FakePeer::on_other,
                                                  FakePeer::on_other,         FakePeer::on_other,
                                                  FakePeer::on_other,         FakePeer::orphan_closed};

}  // namespace peertest
