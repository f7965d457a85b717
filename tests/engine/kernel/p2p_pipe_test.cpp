/*
 * Runs the engine's P2P pipe end to end against a fake peer on loopback, and checks the handshake
 * and block map readers on bytes built by hand. P2pPipeTest puts fake_accept on the engine's own
 * listener, so the pipe that open_pipe opens comes back as an incoming connection, which FakePeer
 * takes. PipeOwner hands the pipe its ranges, collects the units through put_data and sets done,
 * which the test thread polls. Pipes, resources and settings are touched inside on() closures. A
 * test that opens several pipes must close the pipe and destroy its resource before the next
 * init(), which forgets both pointers.
 */
#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/p2p_pipe_test_hooks.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_fake_peer.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/range_list.h"

namespace {

using namespace peertest;
using namespace std::chrono_literals;

// The one content id that has_task knows. handshake_cmd fills its id with the byte 7, so its
// commands match no task unless a test copies this id in.
const uint8_t kCid[20] = {0xC1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xC2};

int32_t has_task(const uint8_t cid[20]) { return std::memcmp(cid, kCid, 20) == 0 ? 1 : 0; }
// The id may be known to has_task and still have no connect manager: null with index -1 says so.
CONNECT_MANAGER* no_task(const uint8_t*, int32_t* index) {
    *index = -1;
    return nullptr;
}

// A static behind a reference, because fake_accept is a plain callback without a user pointer.
// SetUp assigns it and TearDown clears it, so an accept that comes late finds null.
FakePeer*& fake_target() {
    static FakePeer* target = nullptr;
    return target;
}
// One connection at a time: while the fake holds one, a further accept is left untouched, with
// accept->conn still set. A test that reuses the fake must therefore have its connection closed
// first.
int32_t fake_accept(PTL_ACCEPT* accept, char* cmd, uint32_t length) {
    FakePeer* f = fake_target();
    if (f == nullptr || f->conn != nullptr) return 0;
    f->take(accept, cmd, length);
    return 0;
}

// Unwraps the HTTP requests of a wrapped peer connection toward the
// engine's listener and wraps what comes back in replies, as a peer's HTTP
// front would: every request gets one reply; a GET waits a little for data.
class HttpUnwrapRelay {
  public:
    // The port is stored before server_ is constructed, because serve() may run on a server thread
    // and reads it.
    explicit HttpUnwrapRelay(uint16_t upstream_port)
        : upstream_port_(upstream_port), server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> request_lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    // Two threads work on each client: a reader gathers upstream bytes into pending, while this
    // one parses requests, forwards their bodies and answers from pending. Each client gets its
    // own upstream connection.
    void serve(int client) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(upstream_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(up);
            return;
        }
        // Guards pending and up_closed of this one client; the member mutex_ guards only lines_,
        // which the test thread reads.
        std::mutex m;
        std::condition_variable cv;
        std::string pending;  // bytes from upstream not yet in a reply
        bool up_closed = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[65536];
            while (!done.load()) {
                // The 50 ms limit lets the loop look at done again, so the join at the end does
                // not hang on a silent upstream.
                if (!socktest::readable(up, 50)) continue;
                ssize_t n = ::recv(up, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> lock(m);
                if (n <= 0) {
                    // Wakes a GET that is waiting, so it is answered at once with what is left
                    // instead of after its two seconds.
                    up_closed = true;
                    cv.notify_all();
                    return;
                }
                pending.append(buf, static_cast<size_t>(n));
                cv.notify_all();
            }
        });
        // Bytes received past the current request stay here and start the next one.
        std::string in;
        while (!server_.stopping().load()) {
            // One request head.
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                if (!socktest::readable(client, 50)) {
                    if (server_.stopping().load()) goto out;
                    continue;
                }
                char buf[65536];
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) goto out;
                in.append(buf, static_cast<size_t>(n));
            }
            {
                const std::string head = in.substr(0, end + 4);
                in.erase(0, end + 4);
                {
                    // A block of its own, so that the lock is not held across the socket calls
                    // below, which can block.
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(head.substr(0, head.find("\r\n")));
                }
                size_t length = 0;
                // The 16 skips the header name with its colon and space. A request without the
                // header, such as a GET, counts as having no body.
                const size_t at = head.find("Content-Length: ");
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
                while (in.size() < length) {
                    char buf[65536];
                    if (!socktest::readable(client, 50)) continue;
                    ssize_t n = ::recv(client, buf, sizeof buf, 0);
                    if (n <= 0) goto out;
                    in.append(buf, static_cast<size_t>(n));
                }
                // Only the body goes upstream; the HTTP head is dropped, so the engine's listener
                // sees the bare peer protocol.
                if (length > 0 && !socktest::write_full(up, in.data(), length)) goto out;
                in.erase(0, length);
                std::string body;
                {
                    std::unique_lock<std::mutex> lock(m);
                    // A POST takes whatever is pending, perhaps nothing, so uploads are not slowed
                    // down. The wait gives up the lock, which the reader needs to append.
                    if (head.rfind("GET ", 0) == 0)
                        cv.wait_for(lock, 2s, [&] { return !pending.empty() || up_closed; });
                    // What exceeds 60000 bytes waits for later replies: 150000 pending bytes leave
                    // as 60000, 60000 and 30000.
                    const size_t take = std::min<size_t>(pending.size(), 60000);
                    body = pending.substr(0, take);
                    pending.erase(0, take);
                }
                // The length is sent even when it is 0, since the connection stays open and the
                // client needs it to find the end of the reply.
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                if (!socktest::write_full(client, reply.data(), reply.size())) goto out;
            }
        }
    out:
        // The gotos lead here because the reader must be joined before its thread object is
        // destroyed, or the program would terminate. It also uses locals of this function. The
        // shutdown wakes a reader that is blocked in recv.
        done.store(true);
        ::shutdown(up, SHUT_RDWR);
        reader.join();
        ::close(up);
    }

    uint16_t upstream_port_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Last member, so it is constructed after and destroyed before the mutex and the lines that
    // serve() uses.
    socktest::Server server_;
};

// The owner of one pipe: a P2SP-like interface that hands out ranges of
// eight units in order and keeps the received bytes.
struct PipeOwner {
    PIPE_INTERFACE iface{};
    PIPE_INTERFACE_OPS ops{};
    uint64_t size = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> got_unit;
    uint32_t units = 0;
    uint32_t next_unit = 0;
    DATA_PIPE* pipe = nullptr;
    RESOURCE* res = nullptr;
    // Atomic because put_data sets it on the engine thread while the test thread polls it.
    std::atomic<uint32_t> done{0};
    // Left alone by init(), so a value set by a test holds for each pipe it opens afterwards.
    uint32_t dispatch_units = 8;
    uint32_t buffers_given_back = 0;  // through free_data_buffer

    // Relies on open_pipe passing the PipeOwner itself as the owner in p2p_pipe_create.
    static PipeOwner* of(DATA_PIPE* p) { return static_cast<PipeOwner*>(p->data_owner); }

    // Makes the owner ready for a new download. The old pipe and resource pointers are only
    // overwritten, so both must have been released before.
    void init(uint64_t file_size) {
        done = 0;
        buffers_given_back = 0;
        next_unit = 0;
        pipe = nullptr;
        res = nullptr;
        size = file_size;
        data.assign(size, 0);
        units = static_cast<uint32_t>(range_units_for_bytes(size));
        got_unit.assign(units, 0);
        ops.change_range = p2p_pipe_change_range;
        ops.get_file_size = [](DATA_PIPE* p) { return of(p)->size; };
        // The buffer belongs to the pipe until it comes back through put_data or free_data_buffer,
        // and each of those frees it.
        ops.get_data_buffer = [](DATA_PIPE*, char** buf, uint32_t* len) {
            void* mem = nullptr;
            if (pw_malloc(*len, &mem) != 0) return ERR_OUT_OF_MEMORY;
            *buf = static_cast<char*>(mem);
            return 0;
        };
        ops.free_data_buffer = [](DATA_PIPE* p, char** buf, uint32_t) {
            // Counts only buffers that come back without data; those delivered through put_data
            // are not included.
            ++of(p)->buffers_given_back;
            pw_free(*buf);
            *buf = nullptr;
            return 0;
        };
        // Takes over the buffer: it is freed whether or not its bytes were accepted.
        ops.put_data = [](DATA_PIPE* p, const RANGE* r, char** buf, uint32_t len, uint32_t, RESOURCE*) {
            PipeOwner* o = of(p);
            const uint64_t at = range_unit_to_pos(r->index);
            // Accepts exactly one unit that lies inside the file. Anything else is dropped without
            // a mark, so it shows up as a download that never finishes instead of a write outside
            // data.
            if (r->num == 1 && r->index < o->units && at + len <= o->size) {
                std::memcpy(o->data.data() + at, *buf, len);
                o->got_unit[r->index] = 1;
            }
            pw_free(*buf);
            *buf = nullptr;
            // Counts marked units, not bytes: a unit delivered twice is marked once and cannot end
            // the download early.
            if (std::count(o->got_unit.begin(), o->got_unit.end(), 1) == o->units) o->done = 1;
            return 0;
        };
        ops.notify_dispatch = [](DATA_PIPE* p) {
            // Later, as the dispatcher would: a one-shot timer.
            uint32_t id = 0;
            asyn_start_timer(
                [](const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
                    // The timer carries the owner, not the pipe. If the pipe was closed before it
                    // fires, dispatch() finds a null pipe and does nothing.
                    if (code != MSG_CODE_CANCELLED) static_cast<PipeOwner*>(info->user_data)->dispatch();
                    return 0;
                },
                1, 1, 0, of(p), &id);
            return 0;
        };
        pipe_interface_init(&iface, PIPE_KIND_P2SP, -1, nullptr, &ops);
    }

    // Hands out the next range once no assigned range is left, so notifications that come too
    // often do no harm. With 21 units and dispatch_units 8 the ranges are {0, 8}, {8, 8} and {16,
    // 5}.
    void dispatch() {
        if (pipe == nullptr || next_unit >= units || data_pipe_get_assigned_count(pipe) > 0) return;
        const RANGE r{next_unit, std::min(dispatch_units, units - next_unit)};
        next_unit += r.num;
        p2p_pipe_change_range(pipe, &r, 0);
    }
};

class P2pPipeTest : public PeerEngineTest {
  protected:
    void SetUp() override {
        PeerEngineTest::SetUp();
        // The modules are changed inside on(), and the range module is started before the pipe
        // module that works with ranges.
        on([&] {
            range_module_init();
            ASSERT_EQ(0, p2p_pipe_module_init());
            const P2P_TASK_LOOKUP lookup{has_task, no_task};
            p2p_pipe_test_set_task_lookup(&lookup);
            // Sends connections arriving at the engine's listener to the fake; without it
            // p2p_pipe_on_accept could not be kept out of the download tests.
            ptl_set_accept_callback(fake_accept);
            fake_target() = &fake_;
        });
    }
    void TearDown() override {
        on([&] {
            // A test that stopped early leaves its pipe and resource to be released here. The pipe
            // goes first because it was created on the resource. Closing the fake's connection
            // detaches it from fake_, which is destroyed with the fixture.
            if (owner_.pipe != nullptr) p2p_pipe_close(owner_.pipe);
            owner_.pipe = nullptr;
            if (owner_.res != nullptr) p2p_resource_destroy(&owner_.res);
            fake_.close_conn();
            fake_target() = nullptr;
            p2p_pipe_test_set_task_lookup(nullptr);
            p2p_pipe_module_uninit();
        });
        // Let deferred closes finish before the transport stops.
        std::this_thread::sleep_for(50ms);
        // Kept until after the wait, so that whatever a deferred close still does with ranges
        // finds the module running.
        on([&] { range_module_uninit(); });
        PeerEngineTest::TearDown();
    }

    // A file of size bytes for the fake peer to serve; its path.
    std::string make_file(uint64_t size) {
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(99, i);
        const std::string path = dir_.file("served.bin");
        pwtest::write_file(path, bytes);
        return path;
    }

    // Opens a pipe to the fake peer: capability picks the transport.
    void open_pipe(uint8_t capability, uint16_t tcp_port, const std::string& peer_id) {
        // The interface is attached before the open, since the pipe reaches the owner's file size,
        // buffers and put_data through it. An ASSERT that fails in here leaves the closure, not
        // the calling test.
        on([&] {
            ASSERT_EQ(0, p2p_resource_create(&owner_.res, peer_id.c_str(), kCid, owner_.size, capability, loopback_ip(),
                                             tcp_port, udp_port_, 0, 1));
            ASSERT_EQ(0, p2p_pipe_create(&owner_, owner_.res, &owner_.pipe, nullptr));
            data_pipe_set_interface(owner_.pipe, &owner_.iface);
            ASSERT_EQ(0, p2p_pipe_open(owner_.pipe));
        });
    }

    // Returns 99 when there is no pipe. The closure writes a local, which works because on()
    // returns only after running it.
    uint32_t pipe_state() {
        uint32_t s = 99;
        on([&] { s = owner_.pipe != nullptr ? owner_.pipe->state : 99; });
        return s;
    }
    // The code is read from the resource, not from the pipe; 0 also stands for having no resource.
    uint32_t pipe_error() {
        uint32_t e = 0;
        on([&] { e = owner_.res != nullptr ? owner_.res->err_code : 0; });
        return e;
    }
    // Must run on the test thread: sleeping on the engine thread would hold up the very progress
    // it waits for. The last call of pred counts a condition that came true during the final
    // sleep.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    // Returns the 40 hex digits that start the tool's output line, or an empty string if the tool
    // could not be run or printed nothing.
    std::string sha1_of(const std::string& path) {
        const std::string cmd = "sha1sum '" + path + "'";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (f == nullptr) return "";
        char line[128] = {};
        const bool ok = std::fgets(line, sizeof line, f) != nullptr;
        ::pclose(f);
        return ok ? std::string(line).substr(0, 40) : "";
    }

    // Downloads the whole file through the pipe and checks its SHA-1.
    void download_and_check(uint8_t capability, uint16_t tcp_port, const std::string& peer_id) {
        // 3146962 bytes, which is no multiple of a unit, so the last unit is a short one.
        const uint64_t size = 3 * 1024 * 1024 + 1234;
        const std::string served = make_file(size);
        ASSERT_TRUE(fake_.load(served));
        owner_.init(size);
        open_pipe(capability, tcp_port, peer_id);
        // Failure ends the wait too, so a broken pipe is reported at once with its code instead of
        // after a minute.
        ASSERT_TRUE(wait_until([&] { return owner_.done.load() == 1 || pipe_state() == PIPE_STATE_FAILED; }, 60000ms))
            << "state " << pipe_state();
        ASSERT_EQ(1u, owner_.done.load())
            << "pipe failed with " << pipe_error() << " after " << fake_.requests.load() << " requests, "
            << std::count(owner_.got_unit.begin(), owner_.got_unit.end(), 1) << " units of " << owner_.units;
        const std::string got = dir_.file("got.bin");
        pwtest::write_file(got, owner_.data);
        EXPECT_EQ(sha1_of(served), sha1_of(got));
        // Two failed runs of the tool would give equal empty strings and pass the comparison
        // above; the length rules that out.
        EXPECT_EQ(40u, sha1_of(got).size());
        EXPECT_EQ(PIPE_STATE_DOWNLOADING, pipe_state());
        int32_t unchoked = 0;
        on([&] { unchoked = p2p_pipe_is_unchoked(owner_.pipe); });
        EXPECT_EQ(1, unchoked);
        // The handshake as sent: version 62, length 117 + the address text.
        ASSERT_GE(fake_.handshake.size(), 9u);
        EXPECT_EQ(62u, rd32(fake_.handshake, 0));
        EXPECT_EQ(100, fake_.handshake[8]);
        // The length word counts the command byte and the body but not the two leading words: 117
        // + 9 = 126 here, and 126 + 8 = 134 bytes in all.
        EXPECT_EQ(117u + 9u, rd32(fake_.handshake, 4));  // "127.0.0.1"
        EXPECT_EQ(fake_.handshake.size(), rd32(fake_.handshake, 4) + 8);
        // One request for each unit: none was asked for twice and none arrived without a request.
        EXPECT_EQ(owner_.units, fake_.requests.load());
    }

    FakePeer fake_;
    PipeOwner owner_;
};

TEST_F(P2pPipeTest, DownloadsAFileOverTcp) { download_and_check(16, tcp_port_, "0123456789ABCDEF"); }

// The connection goes to the engine's own UDP port, and the resource carries the engine's own peer
// id instead of the made-up one of the TCP tests.
TEST_F(P2pPipeTest, DownloadsAFileOverReliableUdp) { download_and_check(64, tcp_port_, own_peer_id()); }

class P2pPipeWrappedTest : public P2pPipeTest {
  protected:
    // State 2 means HTTP wrapping from the first connection on; the test of the eleventh close
    // gets to the same state by counting.
    void more_settings() override { settings_set_int("p2p.http_encap_state", 2); }
};

TEST_F(P2pPipeWrappedTest, DownloadsAFileOverHttpWrappedTcp) {
    HttpUnwrapRelay front(tcp_port_);
    download_and_check(16, front.port(), "0123456789ABCDEF");
    const auto lines = front.request_lines();
    ASSERT_FALSE(lines.empty());
    // Shows that the bytes really travelled inside HTTP requests, and not only that the file
    // arrived.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "POST /p2p/index.html HTTP/1.1"));
}

TEST_F(P2pPipeTest, PeerVersion57CountsAsUnchokedAfterItsBlockMap) {
    // At 57 the fake's 107 still carries offset and payload length, but not the 25 trailing bytes
    // it adds from 58 on.
    fake_.version = 57;
    download_and_check(16, tcp_port_, "0123456789ABCDEF");
}

TEST_F(P2pPipeTest, PeerVersion53SendsDataWithoutOffset) {
    // At 53 the fake's 107 holds just the result byte and the data. The pipe has to take the
    // position from its own request and the size from the length word, which is the payload plus
    // 2.
    fake_.version = 53;
    download_and_check(16, tcp_port_, "0123456789ABCDEF");
}

TEST_F(P2pPipeTest, ARestartedRangeCancelsDropsLateDataAndCompletes) {
    const uint64_t size = 2 * 1024 * 1024;
    const std::string served = make_file(size);
    ASSERT_TRUE(fake_.load(served));
    owner_.init(size);
    open_pipe(16, tcp_port_, "0123456789ABCDEF");
    // Waits until the transfer is well under way, so that requests are likely to be outstanding
    // when the range is replaced.
    ASSERT_TRUE(wait_until([&] {
        uint32_t got = 0;
        on([&] { got = static_cast<uint32_t>(std::count(owner_.got_unit.begin(), owner_.got_unit.end(), 1)); });
        return got >= 20 || pipe_state() == PIPE_STATE_FAILED;
    }));
    // Everything not yet received, with the cancel flag: 108 goes out,
    // outstanding requests are dropped, data still in flight is discarded
    // and the 109 restarts requesting.
    uint32_t cancelling = 0;
    on([&] {
        uint32_t first = 0;
        while (first < owner_.units && owner_.got_unit[first] == 1) ++first;
        // Stops dispatch() from handing out more: the range below already runs to the end of the
        // file.
        owner_.next_unit = owner_.units;
        const RANGE rest{first, owner_.units - first};
        EXPECT_EQ(0, p2p_pipe_change_range(owner_.pipe, &rest, 1));
        // Read in the same closure as the change, before the engine thread can handle the 109 that
        // ends the cancelling.
        cancelling = reinterpret_cast<P2P_PIPE*>(owner_.pipe)->cancelling;
    });
    EXPECT_EQ(1u, cancelling);
    ASSERT_TRUE(wait_until([&] { return owner_.done.load() == 1 || pipe_state() == PIPE_STATE_FAILED; }, 60000ms));
    ASSERT_EQ(1u, owner_.done.load()) << "pipe failed with " << pipe_error();
    EXPECT_EQ(1u, fake_.cancels.load());
    const std::string got = dir_.file("got.bin");
    pwtest::write_file(got, owner_.data);
    EXPECT_EQ(sha1_of(served), sha1_of(got));
}

TEST_F(P2pPipeTest, ARangeAtMostTwoUnitsShorterThanTheCurrentOneChangesNothing) {
    const uint64_t size = 4 * 1024 * 1024;
    ASSERT_TRUE(fake_.load(make_file(size)));
    owner_.init(size);
    // One range larger than the request limit, so that part of it has to stay assigned. With hold
    // set, no answer moves the numbers checked below.
    owner_.dispatch_units = 40;
    fake_.hold = true;  // requests are answered only when the test says so
    open_pipe(16, tcp_port_, "0123456789ABCDEF");
    ASSERT_TRUE(wait_until([&] { return fake_.requests.load() >= 12 || pipe_state() == PIPE_STATE_FAILED; }));
    // Gives a thirteenth request time to show up if the limit did not hold.
    std::this_thread::sleep_for(200ms);
    // Twelve outstanding at most, whatever is assigned.
    EXPECT_EQ(12u, fake_.requests.load());
    RANGE cur{0, 0}, assigned{0, 0};
    on([&] {
        data_pipe_get_cur_range(owner_.pipe, &cur);
        // {0, 10} against the current {0, 12}: two units shorter, the largest difference that is
        // ignored, even though the cancel flag is set.
        const RANGE shorter{cur.index, cur.num - 2};
        EXPECT_EQ(0, p2p_pipe_change_range(owner_.pipe, &shorter, 1));
        EXPECT_EQ(0u, reinterpret_cast<P2P_PIPE*>(owner_.pipe)->cancelling);
        data_pipe_get_first_assigned_range(owner_.pipe, &assigned);
    });
    EXPECT_EQ(12u, cur.num);
    // Of the 40 units handed out, 12 are in the current range, so {12, 28} must still be assigned
    // after the ignored change.
    EXPECT_EQ(RANGE({12, 28}).index, assigned.index);
    EXPECT_EQ(28u, assigned.num);
    // Runs on the engine thread because it sends on the connection and the held requests belong to
    // that thread.
    on([&] { fake_.release(); });
    EXPECT_TRUE(wait_until([&] { return fake_.requests.load() > 12; }));
}

TEST_F(P2pPipeTest, MalformedOrRefusingPeersEndThePipeWithTheirCodes) {
    // Bad headers and payload sizes end as ERR_GENERIC, a 101 or 103 whose fields run past its
    // bytes as P2P_ERR_PARSE, and each open refusal by the peer has a code of its own.
    struct Case {
        Misbehave how;
        int32_t error;
    } cases[] = {
        {Misbehave::truncated_handshake_reply, P2P_ERR_PARSE},
        {Misbehave::refuse_handshake, P2P_ERR_HANDSHAKE_106},
        {Misbehave::old_version, ERR_GENERIC},
        {Misbehave::huge_length, ERR_GENERIC},
        {Misbehave::payload_zero, ERR_GENERIC},
        {Misbehave::payload_huge, ERR_GENERIC},
        {Misbehave::payload_overrun, ERR_GENERIC},
        {Misbehave::payload_beyond_length, ERR_GENERIC},
        {Misbehave::block_map_count_lie, P2P_ERR_PARSE},
        {Misbehave::refuse_peer, P2P_ERR_PEER_REFUSED},
        {Misbehave::data_refused, P2P_ERR_DATA_REFUSED},
    };
    const std::string served = make_file(200000);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        // Set while the fake has no connection, so the whole exchange from the handshake on runs
        // with the same misbehaviour.
        fake_.misbehave = c.how;
        ASSERT_TRUE(fake_.load(served));
        owner_.init(200000);
        open_pipe(16, tcp_port_, "0123456789ABCDEF");
        ASSERT_TRUE(wait_until([&] { return pipe_state() == PIPE_STATE_FAILED; }));
        EXPECT_EQ(static_cast<uint32_t>(c.error), pipe_error());
        EXPECT_EQ(0u, owner_.done.load());
        on([&] {
            p2p_pipe_close(owner_.pipe);
            owner_.pipe = nullptr;
            p2p_resource_destroy(&owner_.res);
            // Needed for the next case: fake_accept ignores a new connection as long as the fake
            // still holds this one.
            fake_.close_conn();
        });
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(P2pPipeTest, AUnitsBufferStillBeingReceivedIntoIsNotGivenBackAtClose) {
    // The peer stops in the middle of a payload: the pipe's receive into the
    // unit's buffer is still out when the pipe is closed.
    fake_.misbehave = Misbehave::payload_cut;
    ASSERT_TRUE(fake_.load(make_file(200000)));
    owner_.init(200000);
    open_pipe(16, tcp_port_, "0123456789ABCDEF");
    // A non-null rx.data_buf shows that the pipe has read the head of the 107 and now receives
    // into the unit's buffer.
    ASSERT_TRUE(wait_until([&] {
        bool receiving = false;
        on([&] { receiving = reinterpret_cast<P2P_PIPE*>(owner_.pipe)->rx.data_buf != nullptr; });
        return receiving || pipe_state() == PIPE_STATE_FAILED;
    }));
    // Lets the half that was sent arrive, so the receive is left waiting for bytes that never
    // come.
    std::this_thread::sleep_for(100ms);
    // Starts at 99, so a closure that stops at its ASSERT cannot pass for a count of 0.
    uint32_t given_back = 99;
    on([&] {
        ASSERT_NE(PIPE_STATE_FAILED, owner_.pipe->state) << "pipe failed with " << owner_.res->err_code;
        p2p_pipe_close(owner_.pipe);
        owner_.pipe = nullptr;
        // Taken in the same closure as the close, before the cancelled receive can come back on
        // the engine thread.
        given_back = owner_.buffers_given_back;
    });
    // Giving the buffer back would free it while the receive may still write into it.
    EXPECT_EQ(0u, given_back);
    // The cancelled receive comes back, the pipe goes and the buffer with it
    // (a lost one would show at the leak check).
    on([&] {
        fake_.misbehave = Misbehave::none;
        fake_.close_conn();
    });
    std::this_thread::sleep_for(100ms);
}

TEST_F(P2pPipeTest, TheEleventhCloseRightAfterTheHandshakeSwitchesToHttpWrapping) {
    fake_.misbehave = Misbehave::close_on_handshake;
    ASSERT_TRUE(fake_.load(make_file(50000)));
    // State 0 is the undecided one, in which such closes are counted. Starting at 9 spares the
    // test nine earlier connections.
    on([&] {
        settings_set_int("p2p.http_encap_state", 0);
        settings_set_int("p2p.http_encap_test_count", 9);
    });
    struct Step {
        int32_t state, count;
    } steps[] = {{0, 10}, {2, 0}};
    // The first close raises the count from 9 to 10 and changes nothing else; the second goes
    // beyond 10, so the state becomes 2 and the count starts again at 0.
    for (const Step& step : steps) {
        owner_.init(50000);
        open_pipe(16, tcp_port_, "0123456789ABCDEF");
        ASSERT_TRUE(wait_until([&] { return pipe_state() == PIPE_STATE_FAILED; }));
        EXPECT_EQ(static_cast<uint32_t>(ERR_PEER_CLOSED), pipe_error());
        int32_t state = -1, count = -1;
        on([&] {
            settings_get_int("p2p.http_encap_state", &state);
            settings_get_int("p2p.http_encap_test_count", &count);
            // The fake needs no closing here: with close_on_handshake it has already dropped its
            // connection inside take().
            p2p_pipe_close(owner_.pipe);
            owner_.pipe = nullptr;
            p2p_resource_destroy(&owner_.res);
        });
        EXPECT_EQ(step.state, state);
        EXPECT_EQ(step.count, count);
    }
}

TEST_F(P2pPipeTest, NoTaskForTheContentIdEndsThePipeAfterTheHandshake) {
    on([&] {
        // Knows no content id at all, not even kCid, in place of the lookup from SetUp.
        const P2P_TASK_LOOKUP lookup{[](const uint8_t*) { return 0; }, no_task};
        p2p_pipe_test_set_task_lookup(&lookup);
    });
    ASSERT_TRUE(fake_.load(make_file(50000)));
    owner_.init(50000);
    open_pipe(16, tcp_port_, "0123456789ABCDEF");
    ASSERT_TRUE(wait_until([&] { return pipe_state() == PIPE_STATE_FAILED; }));
    EXPECT_EQ(static_cast<uint32_t>(ERR_GENERIC), pipe_error());
    // No 102 arrived: the pipe gave up after the handshake, before declaring interest.
    EXPECT_EQ(0u, fake_.interested.load());
}

TEST_F(P2pPipeTest, AFailedTcpConnectFallsBackToReliableUdp) {
    // Nothing listens on the TCP port named: the pipe goes to the UDP port.
    uint16_t closed = 0;
    int fd = udp_socket(&closed);  // a port number nothing accepts TCP on
    ::close(fd);
    // The resource asks for TCP at a port that refuses it, but open_pipe names the UDP port as
    // well, and that makes the fallback possible.
    download_and_check(16, closed, own_peer_id());
    uint32_t type = 0;
    // The finished download alone would not tell which transport carried it, so the connection's
    // type is read too.
    on([&] { type = reinterpret_cast<P2P_PIPE*>(owner_.pipe)->conn->connect_type; });
    EXPECT_EQ(PTL_CONNECT_UDT, type);
}

TEST_F(P2pPipeTest, HandshakeReplyInEncapStateZeroLearnsPlainTcp) {
    // A count of 7 stands for earlier closes; a value other than 0 is needed to see that the reply
    // resets it.
    on([&] {
        settings_set_int("p2p.http_encap_state", 0);
        settings_set_int("p2p.http_encap_test_count", 7);
    });
    download_and_check(16, tcp_port_, "0123456789ABCDEF");
    int32_t state = -1, count = -1;
    on([&] {
        settings_get_int("p2p.http_encap_state", &state);
        settings_get_int("p2p.http_encap_test_count", &count);
    });
    // State 1 is plain TCP, learned from a handshake that was answered, as 2 is learned from
    // repeated closes.
    EXPECT_EQ(1, state);
    EXPECT_EQ(0, count);
}

// Declared here because its definition stands with the reader tests below.
Bytes handshake_cmd(uint32_t version, uint32_t cid_len, uint32_t id_len, const std::string& addr);

TEST_F(P2pPipeTest, IncomingConnectionsWithoutATaskOrWithABadHandshakeAreClosed) {
    // Puts the pipe module's own accept handler in place of the fake; the test plays the
    // connecting peer over a raw socket.
    on([&] { ptl_set_accept_callback(p2p_pipe_on_accept); });
    Bytes for_task = handshake_cmd(62, 20, 16, "10.0.0.1");
    // The id starts at byte 18: 9 bytes of version, length and command, then a 4-byte word, one
    // byte and the 4-byte id length.
    std::memcpy(for_task.data() + 9 + 4 + 1 + 4, kCid, 20);  // the content id of the task
    // The first case passes has_task and fails on the null connect manager, the second fails on
    // the unknown id, and the last two fail on field lengths.
    struct Case {
        const char* what;
        Bytes cmd;
    } cases[] = {
        {"a task without connect manager", for_task},
        {"no task for the content id", handshake_cmd(62, 20, 16, "10.0.0.1")},
        {"content id length 21", handshake_cmd(62, 21, 16, "10.0.0.1")},
        {"address text of 30", handshake_cmd(62, 20, 16, std::string(30, '9'))},
    };
    for (const Case& c : cases) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(tcp_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << c.what;
        socktest::write_full(fd, c.cmd.data(), c.cmd.size());
        // A close also makes the socket readable, so this waits for either an answer or the end.
        ASSERT_TRUE(socktest::readable(fd, 5000)) << c.what;
        char b;
        // 0 is an orderly close. A negative result is accepted as well, because closing with
        // unread data can reset the connection.
        EXPECT_LE(::recv(fd, &b, 1, 0), 0) << c.what;  // closed without an answer
        ::close(fd);
    }
}

// ---- readers ----

Bytes handshake_cmd(uint32_t version, uint32_t cid_len, uint32_t id_len, const std::string& addr) {
    B b;
    b.u32(0x80000001u).u8(1).u32(cid_len).raw(Bytes(cid_len, 7)).u64(5000).u8(1).u32(id_len).raw(Bytes(id_len, 'A'));
    b.u32(static_cast<uint32_t>(addr.size())).raw(Bytes(addr.begin(), addr.end())).u32(1080).u32(339967);
    b.u64(0).u64(0).u8(1).u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(3).raw(Bytes{'x', 'y', 'z'});
    return peer_command(100, b.b, version);
}

TEST(P2pPipeReaders, HandshakeFieldsAreCheckedAgainstTheBytes) {
    // Each refused handshake differs from the good one in a single value, so its code can be
    // traced to that check.
    struct Case {
        const char* what;
        Bytes cmd;
        int32_t ret;
    } cases[] = {
        {"good", handshake_cmd(62, 20, 16, "10.0.0.1"), 0},
        {"content id 19", handshake_cmd(62, 19, 16, "10.0.0.1"), P2P_ERR_PARSE},
        {"peer id 17", handshake_cmd(62, 20, 17, "10.0.0.1"), P2P_ERR_PARSE},
        {"address 24", handshake_cmd(62, 20, 16, std::string(24, '1')), P2P_ERR_PARSE},
        {"version 50", handshake_cmd(50, 20, 16, "10.0.0.1"), ERR_GENERIC},
        {"other command", peer_command(101, Bytes(100, 0)), ERR_GENERIC},
    };
    for (const Case& c : cases) {
        P2P_HANDSHAKE hs;
        EXPECT_EQ(c.ret, p2p_parse_handshake(reinterpret_cast<const char*>(c.cmd.data()),
                                             static_cast<uint32_t>(c.cmd.size()), &hs))
            << c.what;
    }
    // Every truncation of a good one is refused, never read past.
    const Bytes good = handshake_cmd(62, 20, 16, "10.0.0.1");
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<char> cut(good.begin(), good.begin() + static_cast<long>(n));
        Bytes fixed(cut.begin(), cut.end());
        // With n = 50 the word becomes 42, so the header agrees with the bytes and the refusal has
        // to come from the field checks. Below 8 bytes there is no complete length word to adjust.
        if (n >= 8) {  // the length word follows the bytes that are there
            const uint32_t len = static_cast<uint32_t>(n - 8);
            std::memcpy(fixed.data() + 4, &len, 4);
        }
        P2P_HANDSHAKE hs;
        EXPECT_NE(0, p2p_parse_handshake(reinterpret_cast<const char*>(fixed.data()), static_cast<uint32_t>(n), &hs))
            << n;
    }
    P2P_HANDSHAKE hs;
    ASSERT_EQ(0,
              p2p_parse_handshake(reinterpret_cast<const char*>(good.data()), static_cast<uint32_t>(good.size()), &hs));
    EXPECT_EQ(std::string(16, 'A'), hs.peer_id);
    // The text has no terminator on the wire, so this also checks that the reader adds one.
    EXPECT_STREQ("10.0.0.1", hs.addr_text);
    EXPECT_EQ(5000u, hs.file_size);
    EXPECT_EQ(1080u, hs.tcp_port);
}

TEST(P2pPipeReaders, BlockMapEntriesReadVariableWidthNumbers) {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // Captures nothing, so it can be passed as a plain function pointer; the vector travels
    // through user.
    auto fn = [](void* user, uint64_t off, uint64_t len) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(user)->emplace_back(off, len);
    };
    // The low half of the width byte is the size of the offset, the high half that of the length.
    // 0x21 reads one byte, 0x10, then two, 0x0203; 0x12 reads two bytes, 0x4000, then one, 0x05.
    const Bytes two = B().u8(0).u32(2).u8(0x21).u8(0x10).u16(0x0203).u8(0x12).u16(0x4000).u8(0x05).b;
    ASSERT_EQ(0, p2p_parse_block_map(reinterpret_cast<const char*>(two.data()), static_cast<uint32_t>(two.size()), fn,
                                     &seen));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(std::make_pair(uint64_t{0x10}, uint64_t{0x0203}), seen[0]);
    EXPECT_EQ(std::make_pair(uint64_t{0x4000}, uint64_t{0x05}), seen[1]);
    const Bytes bad[] = {
        B().u8(0).u32(3).u8(0x11).u8(1).u8(2).b,  // count beyond the bytes
        B().u8(0).u32(1).u8(0x9F).b,              // widths above 8
        B().u8(0).u32(1).u8(0x44).u32(1).b,       // entry cut short
        B().u8(0).u16(1).b,                       // count cut short
    };
    // Only the return code counts here: entries read before the error may still reach fn, and seen
    // is not looked at again.
    for (const Bytes& b : bad)
        EXPECT_EQ(P2P_ERR_PARSE, p2p_parse_block_map(reinterpret_cast<const char*>(b.data()),
                                                     static_cast<uint32_t>(b.size()), fn, &seen));
}

}  // namespace
