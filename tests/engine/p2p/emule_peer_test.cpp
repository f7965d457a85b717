// The eMule peer protocol and pipe on 127.0.0.1 against a fake peer written
// from the protocol text (tests/fakes/emule_peer_fake.py), which logs every
// frame it receives: the hello and file requests as sent, a download in
// 10-unit runs verified part by part, queueing, uploads to the peer, bad
// frames; and the protocol's readers on their own.
#include "engine/p2p/emule_peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/emule_test_util.h"

namespace {

using namespace emuletest;
using kerneltest::kUnit;
using kerneltest::run_output;
using kerneltest::wait_engine;

// 9,728,000 bytes, as the part-status cases below spell out. That is 593.75 units of 16 KiB, so a
// part border can fall inside a unit; the expected unit ranges in this file depend on that.
constexpr uint64_t PART = EMULE_PART_SIZE;

// Two hex digits make one byte. A lone last digit is dropped and an empty text gives an empty
// vector; a pair such as "zz" makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// One JSON line of the fake's log: a frame it received or an event.
struct Logged {
    // Stays -1 on a line that is an event and not a frame, so a lookup by protocol byte and opcode
    // cannot match it.
    int p = -1;
    int op = -1;
    std::vector<uint8_t> payload;
    std::string line;
};

// Reads the whole log again on each call, so callers can poll it while the fake is still writing.
// A log that does not exist yet gives an empty vector.
std::vector<Logged> read_log(const std::string& path) {
    std::vector<Logged> out;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        Logged l;
        l.line = line;
        // The opening quote is part of each key, so the search for "p" does not stop at "op". The
        // offsets 5, 6 and 8 below are the lengths of these keys, the last one with the quote that
        // opens its value.
        const size_t p = line.find("\"p\": "), op = line.find("\"op\": "), hex = line.find("\"hex\": \"");
        if (p != std::string::npos && op != std::string::npos && hex != std::string::npos) {
            l.p = std::stoi(line.substr(p + 5));
            l.op = std::stoi(line.substr(op + 6));
            l.payload = unhex(line.substr(hex + 8, line.find('"', hex + 8) - hex - 8));
        }
        // Event lines are kept too, with their text in line: the tests search them for words such
        // as "disconnected" or "leech_done".
        out.push_back(l);
    }
    return out;
}

// Gives the earliest match, or null. The pointer leads into the caller's vector, so the vector has
// to be a named variable that outlives its use.
const Logged* first_frame(const std::vector<Logged>& log, int p, int op) {
    for (const Logged& l : log)
        if (l.p == p && l.op == op) return &l;
    return nullptr;
}

// A test calls make_file first, since start_fake passes src_ to the fake and open_pipe needs dm_;
// then it starts the fake and opens the pipe to its port. Nothing here hands out download work by
// itself: a pipe stays idle in the downloading state until dispatch_until_done gives it a range.
class EmulePeer : public EmuleEngineTest {
  protected:
    void SetUp() override {
        EmuleEngineTest::SetUp();
        run([] { ASSERT_EQ(0, emule_self_init()); });
    }
    void TearDown() override {
        run([&] {
            // The pipe was created from the data manager and the resource, so it goes before both.
            // Tests that destroy the pipe themselves leave null pointers behind, and these steps
            // are then skipped.
            if (pipe_ != nullptr) emule_pipe_destroy(pipe_);
            pipe_ = nullptr;
            if (res_ != nullptr) emule_resource_destroy(&res_);
        });
        if (dm_ != nullptr) {
            int32_t rc = 0;
            run([&] { rc = emule_data_manager_close(dm_); });
            // A close may finish later. The data manager holds the address of task_, a member of
            // this fixture, so the wait lasts until the task's pointer to it is cleared.
            if (rc == OZ_ERR_RELEASE_PENDING) wait_engine([&] { return task_.data_manager == nullptr; });
        }
        std::this_thread::sleep_for(50ms);
        run([] { emule_self_uninit(); });
        EmuleEngineTest::TearDown();
    }

    // The file the fake serves, its oracle hashes, and our data manager for it.
    void make_file(uint64_t size) {
        content_ = kerneltest::pattern(size);
        src_ = dir_.path() + "/served.bin";
        test_util::write_file(src_, content_);
        // The expected hashes come from a separate Python script and not from the engine under
        // test. It prints the file hash on a line starting with "ed2k " and each part hash on a
        // line of its own.
        std::istringstream lines(
            run_output("/usr/bin/python3 " NIMBERA_SOURCE_DIR "/tests/engine/p2p/ed2k_hash_oracle.py '" + src_ + "'"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ed2k ", 0) == 0) {
                ed2k_ = unhex(line.substr(5));
            } else {
                // Appended in the order printed, which gives one flat byte array that can be
                // compared directly with the data manager's. A second call of make_file would
                // append to the first file's hashes.
                const auto h = unhex(line);
                part_hashes_.insert(part_hashes_.end(), h.begin(), h.end());
            }
        }
        // Stops here if the script failed or printed no file hash, before 16 bytes are copied out
        // of the vector.
        ASSERT_EQ(16u, ed2k_.size());
        ED2K_LINK_INFO info{};
        // The link names no sources, but the list must still be a valid empty one: zeroed memory
        // is not relied on for that.
        list_init(&info.sources);
        std::snprintf(info.name, sizeof(info.name), "got.bin");
        info.size = size;
        std::memcpy(info.hash, ed2k_.data(), 16);
        // The download lands beside served.bin in the same directory. The different name, got.bin,
        // keeps it from overwriting the file the fake serves.
        const std::string dir = dir_.path() + "/";
        run([&] { ASSERT_EQ(0, emule_data_manager_create(&dm_, &info, dir.c_str(), &task_)); });
    }

    // A pipe to the fake, bound to the eMule task's interface, opened.
    void open_pipe(uint16_t port) {
        run([&] {
            ASSERT_EQ(0, pipe_interface_init(&iface_, PIPE_KIND_EMULE_TASK, 0, nullptr, emule_pipe_interface_ops()));
            ASSERT_EQ(0, emule_resource_create(&res_, htonl(INADDR_LOOPBACK), port, 0, 0, nullptr));
            ASSERT_EQ(0, emule_pipe_create(&pipe_, dm_, res_));
            // The interface is attached before the open, so it is in place for whatever the pipe
            // reports from then on.
            data_pipe_set_interface(pipe_, &iface_);
            ASSERT_EQ(0, emule_pipe_open(pipe_));
            // The open returns while the connection is still being made, so callers have to wait
            // for a later state before they look at the peer.
            EXPECT_EQ(PIPE_STATE_CONNECTING, pipe_->state);
        });
    }

    // What the dispatcher would do: a downloading pipe without work gets the
    // first range the data side still wants. Until the task ends.
    bool dispatch_until_done(std::chrono::seconds limit) {
        // Polls every 10 ms. The result is true only if the task ended in success; a failed pipe
        // ends the loop at once with false, without using up the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool done = false;
            run([&] {
                done = task_.head.status != EMULE_TASK_RUNNING || pipe_->state == PIPE_STATE_FAILED;
                // A pipe with a current or an assigned range is left alone, as is one that is
                // connecting or queued. That lets a test call this while the pipe still waits for
                // its upload slot.
                if (done || pipe_->state != PIPE_STATE_DOWNLOADING || pipe_->cur_range.num > 0 ||
                    range_list_size(&pipe_->assigned) > 0)
                    return;
                DISPATCHER_DATA_OPS ops{};
                emule_data_manager_get_dispatcher_ops(dm_, &ops);
                RANGE_LIST want;
                range_list_init(&want);
                // The wanted ranges minus those already received; the head of what remains is the
                // next work. If the list comes out empty, the pipe gets nothing this round and the
                // loop looks again.
                ops.get_priority_ranges(ops.user_data, &want);
                range_list_delete_list(&want, file_info_get_received_ranges(&dm_->file));
                if (want.head != nullptr) emule_pipe_change_range(pipe_, &want.head->range);
                // The nodes are released on each round that built a list; the early return above
                // comes before the list exists.
                range_list_clear(&want);
            });
            if (done) return task_.head.status == EMULE_TASK_SUCCESS;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    uint32_t pipe_state() {
        uint32_t s = 0;
        run([&] { s = pipe_->state; });
        return s;
    }
    std::string log_path() const { return dir_.path() + "/peer.log"; }
    ChildServer start_fake(const std::vector<std::string>& modes) {
        // The fake takes the served file, the log path and then its modes. The child belongs to
        // the ChildServer returned, so it lasts as long as the caller's variable.
        std::vector<std::string> argv = {"/usr/bin/python3", fake("emule_peer_fake.py"), src_, log_path()};
        argv.insert(argv.end(), modes.begin(), modes.end());
        return ChildServer(argv);
    }

    EMULE_TASK task_ = running_task();
    EMULE_DATA_MANAGER* dm_ = nullptr;
    PIPE_INTERFACE iface_{};
    RESOURCE* res_ = nullptr;
    DATA_PIPE* pipe_ = nullptr;
    std::vector<uint8_t> content_, ed2k_, part_hashes_;
    std::string src_;
};

TEST_F(EmulePeer, DownloadsAFileFromThePeer) {
    // 9,828,000 bytes make two parts, a full one and a short one of 100,000 bytes, so the download
    // needs the set of part hashes and not just the file hash.
    make_file(PART + 100000);
    ChildServer fake_peer = start_fake({"seeder"});
    ASSERT_NE(0, fake_peer.port());
    open_pipe(fake_peer.port());
    ASSERT_TRUE(dispatch_until_done(120s)) << "state " << pipe_state();
    EXPECT_EQ(content_, test_util::read_file(dir_.path() + "/got.bin"));
    run([&] {
        // The hash set and the AICH hash came from the peer.
        const uint8_t* h = nullptr;
        uint32_t n = 0;
        emule_data_manager_get_part_hashes(dm_, &h, &n);
        // n counts bytes and not hashes: two parts give at least 32.
        ASSERT_EQ(part_hashes_.size(), n);
        EXPECT_EQ(0, std::memcmp(h, part_hashes_.data(), n));
        emule_data_manager_get_aich_hash(dm_, &h, &n);
        ASSERT_EQ(20u, n);
        EXPECT_EQ(100, h[0]);
        uint64_t emule_bytes = 0;
        emule_data_manager_get_download_stat(dm_, nullptr, nullptr, &emule_bytes, nullptr, nullptr);
        // Equal to the file size, so no unit was counted twice, for example after being asked for
        // again.
        EXPECT_EQ(content_.size(), emule_bytes);
        const auto* p = reinterpret_cast<const EMULE_PIPE*>(pipe_);
        EXPECT_EQ(4672, p->udp_port);  // from its hello tag 0xF9
        EXPECT_EQ(0x0100007Fu, p->client_id);
    });

    const auto log = read_log(log_path());
    // Our hello: hash size, user hash with the eMule mark, low id 0 with port 0xFFFF, the hello tags.
    const Logged* hello = first_frame(log, 0xE3, 0x01);
    ASSERT_NE(nullptr, hello);
    const auto& h = hello->payload;
    // 27 bytes: hash size, hash, client id, port and tag count. This check covers the fixed
    // offsets read below, and the tags start at offset 27.
    ASSERT_GE(h.size(), 1u + 16 + 4 + 2 + 4);
    EXPECT_EQ(16, h[0]);
    // The user hash starts at offset 1, so its bytes 5 and 14 sit at 6 and 15. The values 14 and
    // 111 are the mark for which emule_client_kind gives 0 in the last test.
    EXPECT_EQ(14, h[1 + 5]);
    EXPECT_EQ(111, h[1 + 14]);
    EXPECT_EQ(0u, le_get_u32(&h[17]));
    EXPECT_EQ(0xFFFF, le_get_u16(&h[21]));
    EXPECT_EQ(7u, le_get_u32(&h[23]));  // 0x01, 0x11, 0x55, 0xF9, 0xFA, 0xFB, 0xFE
    // The last 6 bytes, the server's address and port, are cut off. The cursor points into this
    // string, so the string has to outlive it.
    std::string tags(h.begin() + 27, h.end() - 6);
    BYTE_CURSOR c{tags.data(), static_cast<int32_t>(tags.size())};
    ED2K_TAG_LIST read;
    ed2k_tag_list_init(&read);
    ASSERT_EQ(0, ed2k_tag_list_read_tags(&read, &c, 7));
    // Nothing is left over: the seven tags fill the space between the count and the server address
    // exactly.
    EXPECT_EQ(0, c.left);
    EXPECT_EQ(60u, ed2k_tag_list_find(&read, "\x11")->value.number);
    EXPECT_EQ(std::string(EMULE_MOD_VERSION), ed2k_tag_list_find(&read, "\x55")->value.data);
    EXPECT_EQ(0x24024201u, ed2k_tag_list_find(&read, "\xFA")->value.number);
    EXPECT_EQ(0xC000u, ed2k_tag_list_find(&read, "\xFB")->value.number);
    EXPECT_EQ(16u, ed2k_tag_list_find(&read, "\xFE")->value.number);
    ed2k_tag_list_clear(&read, 1);
    EXPECT_EQ(std::vector<uint8_t>(6, 0), std::vector<uint8_t>(h.end() - 6, h.end()));  // no server

    // The file requests: name (extended-request version 0: hash only), id, sources.
    for (auto [p, op] : {std::pair{0xE3, 0x58}, {0xE3, 0x4F}, {0xC5, 0x81}, {0xE3, 0x51}, {0xC5, 0x9E}, {0xE3, 0x54}}) {
        const Logged* f = first_frame(log, p, op);
        ASSERT_NE(nullptr, f) << p << " " << op;
        EXPECT_EQ(ed2k_, f->payload) << p << " " << op;
    }
    // Data asked for in runs of at most 10 units, the first one 10 units from 0.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const Logged& l : log) {
        if (l.p != 0xE3 || l.op != 0x47) continue;
        // The file hash, then three starts and three ends of 4 bytes each: starts at 16, 20 and
        // 24, ends at 28, 32 and 36. The first run is therefore the pair at 16 and 28, and the
        // second pair, at 20 and 32, must be zero.
        ASSERT_EQ(16u + 24, l.payload.size());
        runs.emplace_back(le_get_u32(&l.payload[16]), le_get_u32(&l.payload[28]));
        EXPECT_EQ(0u, le_get_u32(&l.payload[20]));
        EXPECT_EQ(0u, le_get_u32(&l.payload[32]));
    }
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(0u, runs[0].first);
    // Ends are exclusive: ten units from 0 end at 163,840.
    EXPECT_EQ(10 * kUnit, runs[0].second);
    for (const auto& [s, e] : runs) {
        EXPECT_LE(e - s, 10 * kUnit);
        EXPECT_EQ(0u, s % kUnit);
        // The file's size is no multiple of a unit, so the run that reaches the end of the file
        // may stop inside one.
        EXPECT_TRUE(e % kUnit == 0 || e == content_.size());
    }
}

// A pipe that was downloading tells its peer the transfer is over (cancel
// transfer, no payload) before its connection closes, so that the peer frees
// the upload slot it gave; a pipe that only waited in the queue does not.
TEST_F(EmulePeer, ADownloadingPipeTellsThePeerTheTransferIsOverWhenItGoes) {
    struct Case {
        const char* what;
        std::vector<std::string> modes;
        bool downloading;
    };
    for (const Case& c : {Case{"downloading", {"seeder"}, true}, Case{"queued", {"seeder", "queue"}, false}}) {
        SCOPED_TRACE(c.what);
        // Both rounds log to the same path. Without this, the cancel frame of the first round
        // would be found in the second, which expects none.
        std::remove(log_path().c_str());
        // One data manager serves both rounds, as TearDown closes just the one in dm_. No range is
        // dispatched here, so the file is still wanted in the second round.
        if (dm_ == nullptr) make_file(300000);
        ChildServer fake_peer = start_fake(c.modes);
        ASSERT_NE(0, fake_peer.port());
        open_pipe(fake_peer.port());
        const uint32_t wanted = c.downloading ? PIPE_STATE_DOWNLOADING : PIPE_STATE_CHOKED;
        ASSERT_TRUE(wait_engine([&] { return pipe_->state == wanted; }, 20s));
        run([&] {
            emule_pipe_destroy(pipe_);
            pipe_ = nullptr;
            // Sets res_ to null, so the next open_pipe and TearDown start from a clean state.
            emule_resource_destroy(&res_);
        });
        // The fake logs the disconnect after the frames that came before it. Once it is there, a
        // missing cancel frame means that none was sent, and not that it is still on its way.
        auto disconnected = [&] {
            for (const Logged& l : read_log(log_path()))
                if (l.line.find("disconnected") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(wait_engine(disconnected, 20s));
        const auto log = read_log(log_path());
        const Logged* cancel = first_frame(log, 0xE3, 0x56);
        EXPECT_EQ(c.downloading, cancel != nullptr);
        if (cancel != nullptr) {
            EXPECT_TRUE(cancel->payload.empty());
        }
    }
}

TEST_F(EmulePeer, QueuedThenAccepted) {
    make_file(300000);
    ChildServer fake_peer = start_fake({"seeder", "queue"});
    open_pipe(fake_peer.port());
    ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_CHOKED; }, 20s));
    run([&] {
        const auto* p = reinterpret_cast<const EMULE_PIPE*>(pipe_);
        EXPECT_EQ(7u, p->queue_rank);
        // A queued pipe is listed under its peer's client id and UDP port, the same pair that
        // comes with a reask answer.
        EXPECT_EQ(p, emule_queue_list_find(p->client_id, p->udp_port));
    });
    // The loop gives no range while the pipe is choked, so this also covers the wait until the
    // fake accepts it.
    ASSERT_TRUE(dispatch_until_done(60s));
    run([&] {
        const auto* p = reinterpret_cast<const EMULE_PIPE*>(pipe_);
        EXPECT_EQ(nullptr, emule_queue_list_find(p->client_id, p->udp_port));
    });
    EXPECT_EQ(content_, test_util::read_file(dir_.path() + "/got.bin"));
}

// A queued pipe whose connection closes keeps its place: no failure, a
// reask timer, and reask answers from its peer's address update its rank.
TEST_F(EmulePeer, QueuedPipeSurvivesTheConnectionsEnd) {
    make_file(300000);
    ChildServer fake_peer = start_fake({"seeder", "queueclose"});
    open_pipe(fake_peer.port());
    ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_CHOKED; }, 20s));
    auto* p = reinterpret_cast<EMULE_PIPE*>(pipe_);
    // The choked state alone does not show that the connection has ended; the checks below need
    // the peer connection to be gone.
    ASSERT_TRUE(wait_engine([&] { return p->peer_connection == nullptr; }, 20s));
    run([&] {
        EXPECT_EQ(PIPE_STATE_CHOKED, pipe_->state);
        EXPECT_NE(0u, p->reask_timer);
        EXPECT_EQ(9u, p->queue_rank);
        // The last two bytes carry the new rank, 3, low byte first.
        const char ack[] = {static_cast<char>(OP_REASK_ACK), 0x00, 0x00, 0x03, 0x00};
        // The wrong port comes first, while the rank is still 9: had this answer been accepted,
        // the rank would already read 3.
        emule_pipe_on_reask_answer(ack, sizeof(ack), p->client_id, static_cast<uint16_t>(p->udp_port + 1));
        EXPECT_EQ(9u, p->queue_rank);  // another port: not this peer
        emule_pipe_on_reask_answer(ack, sizeof(ack), p->client_id, p->udp_port);
        EXPECT_EQ(3u, p->queue_rank);
    });
}

// At most three sends over 1,024 bytes are in flight; a send of exactly
// 1,024 bytes is not counted.
TEST_F(EmulePeer, SendLimit) {
    make_file(300000);
    ChildServer fake_peer = start_fake({"seeder", "queue"});
    open_pipe(fake_peer.port());
    ASSERT_TRUE(wait_engine([&] { return pipe_->state >= PIPE_STATE_CONNECTED; }, 20s));
    std::vector<char*> refused;
    run([&] {
        EMULE_PEER_CONNECTION* pc = reinterpret_cast<EMULE_PIPE*>(pipe_)->peer_connection;
        ASSERT_NE(nullptr, pc);
        const uint32_t before = emule_send_limit_in_flight();
        // The count must start at 0. A large send left over from the handshake would take a place,
        // and the third send below would be refused.
        ASSERT_EQ(0u, before);
        for (int i = 0; i < 3; ++i) {
            char* big = nullptr;
            uint32_t len = 0;
            ASSERT_EQ(0, emule_packet_alloc(EMULE_PROT_EMULE, 0x7F, 2000, &big, &len));  // an opcode the fake ignores
            // The header takes 6 bytes: protocol, a 4-byte length and the opcode. The payload
            // starts behind it, and the packet is 2,006 bytes long, well over the limit's
            // threshold.
            std::memset(big + 6, 0, 2000);
            EXPECT_EQ(0, emule_peer_send_limited(pc, big, len));
        }
        EXPECT_EQ(3u, emule_send_limit_in_flight());
        char* fourth = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, emule_packet_alloc(EMULE_PROT_EMULE, 0x7F, 2000, &fourth, &len));
        EXPECT_EQ(EMULE_ERR_SEND_LIMIT, emule_peer_send_limited(pc, fourth, len));
        // A refused send leaves the buffer with the caller, so it is kept and freed at the end.
        // The accepted buffers are not freed here.
        refused.push_back(fourth);
        char* small = nullptr;
        // Header and payload together make 1,024 bytes, the largest size that is not counted. It
        // goes out although all three places are taken.
        ASSERT_EQ(0, emule_packet_alloc(EMULE_PROT_EMULE, 0x7F, 1024 - 6, &small, &len));
        ASSERT_EQ(1024u, len);
        std::memset(small + 6, 0, 1024 - 6);
        EXPECT_EQ(0, emule_peer_send_limited(pc, small, len));
        EXPECT_EQ(3u, emule_send_limit_in_flight());
    });
    // Finished sends give their places back; a count that stayed above 0 would block later large
    // sends.
    ASSERT_TRUE(wait_engine([&] { return emule_send_limit_in_flight() == 0; }));
    for (char* b : refused) pw_free(b);
}

TEST_F(EmulePeer, RequestFileNameCarriesPartStatusByVersion) {
    make_file(300000);
    struct Case {
        const char* misc1;
        size_t payload;
    } cases[] = {{"misc1=0x000", 16}, {"misc1=0x100", 16 + 2 + 1}, {"misc1=0x200", 16 + 2 + 1 + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misc1);
        // first_frame returns the earliest match, so the requests of the round before must be
        // gone.
        std::remove(log_path().c_str());
        ChildServer fake_peer = start_fake({"seeder", c.misc1});
        open_pipe(fake_peer.port());
        ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_DOWNLOADING; }, 20s));
        const auto log = read_log(log_path());
        const Logged* f = first_frame(log, 0xE3, 0x58);
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(c.payload, f->payload.size());
        if (c.payload > 16) {
            EXPECT_EQ(1u, le_get_u16(&f->payload[16]));  // the own bitmap: 300,000 / 9,728,000 + 1 bits
        }
        run([&] {
            emule_pipe_destroy(pipe_);
            pipe_ = nullptr;
            emule_resource_destroy(&res_);
        });
    }
}

TEST_F(EmulePeer, BadFramesAndUnknownFilesFailThePipe) {
    make_file(300000);
    struct Case {
        std::vector<std::string> modes;
        bool fails;
    } cases[] = {
        {{"seeder", "badframe"}, true},          // protocol byte 0xD4
        {{"seeder", "bigframe=819196"}, true},   // 819,196 + 5 bytes: over the cap
        {{"seeder", "bigframe=819195"}, false},  // at the cap: its body is awaited
        {{"seeder", "notfound"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes[1]);
        ChildServer fake_peer = start_fake(c.modes);
        open_pipe(fake_peer.port());
        if (c.fails) {
            ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_FAILED; }, 20s));
            // The failure is also recorded on the resource, where it can be read apart from the
            // pipe's state.
            run([&] { EXPECT_EQ(static_cast<uint32_t>(-1), res_->err_code); });
        } else {
            ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_CONNECTED; }, 20s));
            // 819,195 + 5 is 819,200 bytes, exactly the cap. The half second gives a wrong refusal
            // time to show as a failed pipe.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(PIPE_STATE_CONNECTED, pipe_state());
        }
        run([&] {
            emule_pipe_destroy(pipe_);
            pipe_ = nullptr;
            emule_resource_destroy(&res_);
        });
    }
}

// The peer downloads from us: start upload accepted, requested ranges cut
// into 16 KiB blocks, a range over 184,320 bytes ignored, a repeated range
// sent once.
TEST_F(EmulePeer, UploadsRequestedBlocks) {
    make_file(PART + 100000);
    // Our side holds the first 30 units.
    RESOURCE source{};
    resource_init(&source, RESOURCE_TYPE_EMULE);
    run([&] {
        // 30 units are 491,520 bytes, which covers the ranges expected below, up to byte 210,000.
        // The rest of the file stays missing.
        for (uint32_t u = 0; u < 30; ++u) {
            uint32_t len = kUnit;
            char* buf = nullptr;
            ASSERT_EQ(0, data_buffer_alloc(&len, &buf));
            std::memcpy(buf, content_.data() + uint64_t(u) * kUnit, kUnit);
            const RANGE r{u, 1};
            emule_data_manager_put_data(dm_, &r, &buf, kUnit, len, &source);
        }
    });
    ChildServer fake_peer = start_fake({"leech"});
    open_pipe(fake_peer.port());
    std::string done;
    // Up to 300 looks at the log, 100 ms apart, so about 30 s before the test gives up.
    for (int i = 0; i < 300 && done.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        for (const Logged& l : read_log(log_path()))
            if (l.line.find("leech_done") != std::string::npos) done = l.line;
    }
    ASSERT_FALSE(done.empty());
    std::set<std::pair<uint32_t, uint32_t>> blocks;
    for (const Logged& l : read_log(log_path())) {
        if (l.line.find("\"event\": \"block\"") == std::string::npos) continue;
        EXPECT_NE(std::string::npos, l.line.find("\"ok\": true")) << l.line;
        const size_t s = l.line.find("\"start\": "), e = l.line.find("\"end\": ");
        blocks.emplace(std::stoul(l.line.substr(s + 9)), std::stoul(l.line.substr(e + 7)));
    }
    std::set<std::pair<uint32_t, uint32_t>> want;
    // 184,320 bytes are 11.25 units, which gives 12 blocks; the last runs from 180,224 to 184,320
    // and holds 4,096 bytes.
    for (uint32_t at = 0; at < 184320; at += kUnit) want.emplace(at, std::min<uint32_t>(at + kUnit, 184320));
    want.emplace(200000, 210000);
    // Comparing whole sets also shows that the oversized range was ignored: a block from it would
    // be an extra entry.
    EXPECT_EQ(want, blocks);
    const auto log = read_log(log_path());
    const Logged* accept = first_frame(log, 0xE3, 0x55);
    ASSERT_NE(nullptr, accept);
    EXPECT_TRUE(accept->payload.empty());
}

// ---- the readers on their own ----

TEST(EmulePartStatus, BitmapsBecomeUnitRanges) {
    // This test has no fixture, so it starts the settings and the range module itself and stops
    // them in reverse order at the end.
    ASSERT_EQ(0, settings_init());
    ASSERT_EQ(0, range_module_init());
    const uint64_t three = 2 * PART + 50000;  // parts of 9,728,000, 9,728,000 and 50,000 bytes
    struct Case {
        uint64_t size;
        std::string status;  // u16 count then the bitmap
        // First unit and number of units. The file has 1,191 units. Part 0 ends at unit 593.75, so
        // alone it gives units 0 to 592; part 1 ends at 1187.5 and gives 594 to 1186; the last
        // part gives 1188 to 1190. A unit that straddles a border counts when both its parts are
        // set, which is why a full bitmap gives one run of 1,191.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        int32_t result;
    } cases[] = {
        {three, std::string("\x00\x00", 2), {{0, 1191}}, 0},       // count 0: the whole file
        {three, std::string("\x03\x00\x07", 3), {{0, 1191}}, 0},   // all three set
        {three, std::string("\x03\x00\x01", 3), {{0, 593}}, 0},    // part 0: units wholly inside it
        {three, std::string("\x03\x00\x02", 3), {{594, 593}}, 0},  // part 1 alone
        {three, std::string("\x03\x00\x04", 3), {{1188, 3}}, 0},   // the last part: to the file's end
        {three, std::string("\x03\x00\x05", 3), {{0, 593}, {1188, 3}}, 0},
        {three, std::string("\x03\x00", 2), {}, ERR_CURSOR_SHORT},      // bitmap missing
        {three, std::string("\x10\x00\xFF", 3), {}, ERR_CURSOR_SHORT},  // 16 bits need 2 bytes
        {9728001, std::string("\x02\x00\x02", 3), {{593, 1}}, 0},       // a 1-byte last part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.status));
        RANGE_LIST out;
        range_list_init(&out);
        // Tells how much of the input the status took: 2 bytes for a count of 0, otherwise the
        // count and its bitmap. A caller needs it to find what follows in the packet.
        uint32_t used = 0;
        EXPECT_EQ(c.result,
                  emule_part_status_to_ranges(c.size, c.status.data(), uint32_t(c.status.size()), &used, &out));
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (RANGE_LIST_NODE* n = out.head; n != nullptr; n = n->next) runs.emplace_back(n->range.index, n->range.num);
        EXPECT_EQ(c.runs, runs);
        if (c.result == 0) {
            EXPECT_EQ(c.status.size(), used);
        }
        range_list_clear(&out);
    }
    range_module_uninit();
    settings_uninit();
}

TEST(EmuleSourceExchange, LayoutBySizeAndVersion) {
    // Builds one source: id, port, server address and server port in 12 bytes. From version 2 a
    // 16-byte user hash follows (28 bytes), and from version 4 one more byte (29).
    auto entry = [](uint32_t id, uint16_t port, int version) {
        std::string e(12, '\0');
        le_put_u32(&e[0], id);
        le_put_u16(&e[4], port);
        le_put_u32(&e[6], 0x0A0B0C0D);
        le_put_u16(&e[10], 4661);
        if (version >= 2) e += std::string(16, '\x5A');
        if (version >= 4) e += '\x01';
        return e;
    };
    auto packet = [&](int version, int count) {
        std::string p(2, '\0');
        le_put_u16(&p[0], static_cast<uint16_t>(count));
        for (int i = 0; i < count; ++i)
            p += entry(i == 0 ? 0x0100007F : 0x1234, static_cast<uint16_t>(4662 + i), version);
        return p;
    };
    struct Case {
        // The layout says how the entries are built and the version is what the reader is told;
        // they differ on purpose in some cases. The result is the number of sources read, or -1
        // when the entry size does not suit the version.
        int layout;
        uint32_t version;
        int32_t result;
        uint32_t first_id;
    } cases[] = {
        {1, 1, 2, 0x0100007F}, {1, 4, 2, 0x0100007F},  // 12-byte entries: any version from 1
        {2, 2, 2, 0x0100007F}, {3, 3, 2, 0x7F000001},  // version 3: a high id turns to network order
        {4, 4, 2, 0x7F000001}, {4, 5, 2, 0x7F000001},
        {1, 0, -1, 0},         {2, 4, -1, 0},  // 28-byte entries need version 2 or 3
        {4, 3, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + "/" + std::to_string(c.version));
        // Layout 3 has the same 28-byte entries as layout 2; the two cases differ in the version
        // given and so in the byte order of the id.
        const std::string p = packet(c.layout == 3 ? 2 : c.layout, 2);
        std::vector<EMULE_SX_SOURCE> got;
        const int32_t r = emule_source_exchange_read(
            p.data(), uint32_t(p.size()), c.version,
            [](void* u, const EMULE_SX_SOURCE* s) { static_cast<std::vector<EMULE_SX_SOURCE>*>(u)->push_back(*s); },
            &got);
        EXPECT_EQ(c.result, r);
        if (r > 0) {
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(c.first_id, got[0].client_id);
            EXPECT_EQ(0x1234u, got[1].client_id);  // a low id stays as it is
            EXPECT_EQ(4663, got[1].port);
            EXPECT_EQ(c.layout >= 2 ? 1u : 0u, got[0].has_user_hash);
        }
    }
    // 2 + 2 * 12 + 1 = 27 bytes: two entries of equal size cannot fill the 25 bytes after the
    // count, so the packet is refused.
    const std::string odd = packet(1, 2) + "x";
    EXPECT_EQ(-1, emule_source_exchange_read(odd.data(), uint32_t(odd.size()), 4, nullptr, nullptr));
}

TEST(EmuleReask, PingByUdpVersion) {
    uint8_t hash[16];
    for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(i);
    // Nine parts need two bytes, lowest bit first: 0x05 sets parts 0 and 2, and 0x01 in the second
    // byte sets part 8.
    const uint8_t bitmap[2] = {0x05, 0x01};
    struct Case {
        uint32_t version;
        // What follows the hash: nothing for version 2, two zero bytes for version 3, and for
        // version 4 the part count 9, low byte first, with the bitmap. The lengths are given
        // because the bytes include zeros, which would end a plain C string.
        std::string tail;
    } cases[] = {{2, ""}, {3, std::string("\x00\x00", 2)}, {4, std::string("\x09\x00\x05\x01", 4)}};
    for (const Case& c : cases) {
        char* buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, emule_packet_reask_ping(hash, c.version, bitmap, 9, &buf, &len));
        EXPECT_EQ(std::string("\xC5\x90", 2) + std::string(reinterpret_cast<char*>(hash), 16) + c.tail,
                  std::string(buf, len));
        pw_free(buf);
    }
}

TEST(EmuleResource, RecordsAndClientKinds) {
    RESOURCE* res = nullptr;
    uint8_t hash[16] = {};
    hash[5] = 14;
    hash[14] = 111;
    ASSERT_EQ(0, emule_resource_create(&res, 0x1234, 4662, 0x0100007F, 4661, hash));
    auto* e = reinterpret_cast<EMULE_RESOURCE*>(res);
    EXPECT_EQ(RESOURCE_TYPE_EMULE, res->type);
    EXPECT_EQ(0x1234u, e->client_id);
    EXPECT_EQ(4662, e->port);
    EXPECT_EQ(0, emule_client_kind(e->user_hash));
    EXPECT_EQ(0, emule_resource_destroy(&res));
    // The destroy clears the caller's pointer, which the fixture above relies on when it tests
    // res_ for null.
    EXPECT_EQ(nullptr, res);
    uint8_t other[16] = {};
    EXPECT_EQ(54u, emule_client_kind(other));
    // Just bytes 5 and 14 change between these calls, so these two bytes alone account for the
    // different results.
    other[5] = 13;
    other[14] = 110;
    EXPECT_EQ(52u, emule_client_kind(other));
    other[5] = 77;
    other[14] = 76;
    EXPECT_EQ(10u, emule_client_kind(other));
}

}  // namespace
