// Socket operations through the engine thread and the reactor, on real
// sockets of 127.0.0.1 and socket pairs.
#include "engine/runtime/reactor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_socket.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

// Fixture that hands out sockets and remembers them in fds_, so a test that stops early at an
// ASSERT still gets them closed.
class Reactor : public EngineTest {
  protected:
    // The base class is torn down first, so the descriptors stay open until it has finished;
    // closing them sooner would free their numbers for reuse during that time.
    void TearDown() override {
        EngineTest::TearDown();
        for (int fd : fds_) ::close(fd);
    }

    // A non-blocking stream socket pair: [0] for the engine, [1] for the test.
    void pair(int out[2]) {
        // A failing ASSERT leaves only this helper, before either descriptor is recorded, and the
        // calling test carries on.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, out));
        fds_.push_back(out[0]);
        fds_.push_back(out[1]);
    }

    // Takes over closing the descriptor and returns it, so it can wrap a return value. Register
    // each descriptor once only, or TearDown would close its number twice.
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    // A listening TCP socket on 127.0.0.1 with a port chosen by the system.
    int listener(uint16_t* port, int backlog = 8) {
        int32_t s = -1;
        EXPECT_EQ(0, pw_socket(AF_INET, SOCK_STREAM, 0, &s));
        // The zeroed address leaves the port at 0, which asks the system to choose a free one at
        // bind time.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, pw_bind(s, &sa));
        EXPECT_EQ(0, pw_listen(s, backlog));
        // Reads the chosen port back into the same structure. It stays in network byte order, and
        // callers copy it into addresses without converting it.
        EXPECT_EQ(0, pw_getsockname(s, &sa));
        *port = sa.sin_port;
        return keep(s);
    }

    int tcp_socket() {
        int32_t s = -1;
        EXPECT_EQ(0, pw_socket(AF_INET, SOCK_STREAM, 0, &s));
        return keep(s);
    }

    std::vector<int> fds_;
};

TEST_F(Reactor, RecvOfLengthZeroCompletesAtOnce) {
    int sv[2];
    pair(sv);
    Recorder rec;
    // No buffer and length 0. Nothing is written to sv[1] and it is not closed during the wait, so
    // with no time-out set the completion can only come from the length itself.
    IO_REQ req{nullptr, 0, 0, 0};
    IO_REQ* seen = nullptr;
    rec.hook = [&](const MSG_INFO* info, const Call&) {
        seen = static_cast<IO_REQ*>(info->op_param);
        EXPECT_EQ(0u, seen->done);
    };
    post(info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &req), 1, MSG_TIMEOUT_NONE);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(0, rec.calls()[0].code);
    EXPECT_EQ(0, rec.calls()[0].pending);
}

TEST_F(Reactor, RecvOnClosedPeerGivesPeerClosed) {
    // Closed before the recv is posted (first try) and while it waits.
    for (bool close_first : {true, false}) {
        int sv[2];
        pair(sv);
        char buf[16];
        IO_REQ req{buf, sizeof buf, 0, 0};
        Recorder rec;
        // Shutting down the write side gives the other end an end of stream while the descriptor
        // stays open for TearDown to close.
        if (close_first) ::shutdown(sv[1], SHUT_WR);
        post(info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &req), 1, MSG_TIMEOUT_NONE);
        if (!close_first) {
            // The pause gives the recv time to start waiting. No call may have been recorded yet,
            // otherwise this pass would not test a close during the wait.
            std::this_thread::sleep_for(30ms);
            EXPECT_TRUE(rec.calls().empty());
            ::shutdown(sv[1], SHUT_WR);
        }
        ASSERT_TRUE(rec.wait_for(1)) << close_first;
        // End of stream is reported by a code of its own, not as a success with zero bytes.
        EXPECT_EQ(ERR_PEER_CLOSED, rec.calls()[0].code) << close_first;
    }
}

TEST_F(Reactor, AcceptConnectSendRecvOnLoopback) {
    uint16_t port = 0;
    const int lsock = listener(&port);
    const int client = tcp_socket();
    Recorder acc, con, snd, rcv;
    // Port and address are both in network byte order; the port comes from listener in that form.
    PW_SOCKADDR to{AF_INET, port, htonl(INADDR_LOOPBACK)};
    // The byte counters run on across operations, so the test takes differences. Unsigned
    // subtraction keeps these right even if a counter wraps in between.
    const uint32_t sent_before = reactor_bytes_sent();
    const uint32_t received_before = reactor_bytes_received();
    int accepted = -1;
    // The new socket is read only on success, and inside the hook, because the accept was posted
    // without a parameter block of the test's own that could be read later.
    acc.hook = [&](const MSG_INFO* info, const Call& call) {
        if (call.code == 0) accepted = static_cast<ACCEPT_RESULT*>(info->op_param)->new_socket;
    };
    post(info_for(&acc, DEVICE_TYPE_TCP, DEVICE_OP_ACCEPT, lsock), 1, 5000);
    post(info_for(&con, DEVICE_TYPE_TCP, DEVICE_OP_CONNECT, client, &to), 1, 5000);
    ASSERT_TRUE(acc.wait_for(1));
    ASSERT_TRUE(con.wait_for(1));
    EXPECT_EQ(0, acc.calls()[0].code);
    EXPECT_EQ(0, con.calls()[0].code);
    ASSERT_GT(accepted, 0);
    keep(accepted);

    // 200 KiB through the connection: more than the socket buffers hold, so
    // both sides wait for readiness at least once.
    std::string payload(200 * 1024, '\0');
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, so data shifted by less than
    // that would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    std::string got(payload.size(), '\0');
    IO_REQ sreq{payload.data(), static_cast<uint32_t>(payload.size()), 0, 0};
    IO_REQ rreq{got.data(), static_cast<uint32_t>(got.size()), 0, 0};
    // The last request field is 0, so success means that the whole buffer of 204,800 bytes was
    // filled, however many reads it took. Both requests and strings must outlive the waits below,
    // as the operations work on them directly.
    post(info_for(&rcv, DEVICE_TYPE_TCP, DEVICE_OP_RECV, static_cast<uint32_t>(accepted), &rreq), 1, 5000);
    post(info_for(&snd, DEVICE_TYPE_TCP, DEVICE_OP_SEND, client, &sreq), 1, 5000);
    ASSERT_TRUE(snd.wait_for(1));
    ASSERT_TRUE(rcv.wait_for(1));
    EXPECT_EQ(0, snd.calls()[0].code);
    EXPECT_EQ(0, rcv.calls()[0].code);
    EXPECT_EQ(payload, got);
    EXPECT_EQ(static_cast<uint32_t>(payload.size()), reactor_bytes_sent() - sent_before);
    EXPECT_EQ(static_cast<uint32_t>(payload.size()), reactor_bytes_received() - received_before);
}

TEST_F(Reactor, RecvWithSomeCompletesOnFirstBytes) {
    int sv[2];
    pair(sv);
    char buf[64];
    // The 1 in the last field lets the recv finish with whatever has arrived, here 5 of 64 bytes.
    // With 0, as in the other tests, it would go on waiting for the rest, without end since no
    // time-out is set.
    IO_REQ req{buf, sizeof buf, 0, 1};
    Recorder rec;
    uint32_t done = 0;
    rec.hook = [&](const MSG_INFO* info, const Call&) { done = static_cast<IO_REQ*>(info->op_param)->done; };
    post(info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &req), 1, MSG_TIMEOUT_NONE);
    // The write may happen before or after the recv starts waiting; either way the result is the
    // same 5 bytes.
    ASSERT_EQ(5, ::write(sv[1], "hello", 5));
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(0, rec.calls()[0].code);
    EXPECT_EQ(5u, done);
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
}

TEST_F(Reactor, UdpSendtoRecvfrom) {
    int32_t a = -1, b = -1;
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_DGRAM, 0, &a));
    ASSERT_EQ(0, pw_socket(AF_INET, SOCK_DGRAM, 0, &b));
    keep(a);
    keep(b);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both sockets bind to port 0 on the same address and so receive different ports, which have
    // to be read back before b can be addressed.
    ASSERT_EQ(0, pw_bind(a, &sa));
    ASSERT_EQ(0, pw_bind(b, &sa));
    sockaddr_in bname{}, aname{};
    ASSERT_EQ(0, pw_getsockname(b, &bname));
    ASSERT_EQ(0, pw_getsockname(a, &aname));
    char out[] = "datagram";
    char in[32] = {};
    // The length of 8 covers the letters of "datagram" without the terminating zero, and the
    // receive count below expects the same 8.
    DGRAM_REQ sreq{out, 8, 0, {AF_INET, bname.sin_port, bname.sin_addr.s_addr}};
    DGRAM_REQ rreq{in, sizeof in, 0, {}};
    Recorder rs, rr;
    PW_SOCKADDR from{};
    uint32_t got = 0;
    // On completion the request carries the sender's address and the byte count; both are copied
    // out here for the checks after the wait.
    rr.hook = [&](const MSG_INFO* info, const Call&) {
        auto* r = static_cast<DGRAM_REQ*>(info->op_param);
        from = r->address;
        got = r->done;
    };
    const uint32_t before = reactor_bytes_received_dgram();
    post(info_for(&rr, DEVICE_TYPE_UDP, DEVICE_OP_RECVFROM, static_cast<uint32_t>(b), &rreq), 1, 5000);
    post(info_for(&rs, DEVICE_TYPE_UDP, DEVICE_OP_SENDTO, static_cast<uint32_t>(a), &sreq), 1, 5000);
    ASSERT_TRUE(rr.wait_for(1));
    ASSERT_TRUE(rs.wait_for(1));
    EXPECT_EQ(0, rr.calls()[0].code);
    EXPECT_EQ(0, rs.calls()[0].code);
    EXPECT_EQ(8u, got);
    EXPECT_EQ(std::string("datagram"), std::string(in, 8));
    // The sender has to appear under the port that a was bound to.
    EXPECT_EQ(aname.sin_port, from.port);
    EXPECT_EQ(8u, reactor_bytes_received_dgram() - before);
}

TEST_F(Reactor, RecvTimesOut) {
    int sv[2];
    pair(sv);
    char buf[8];
    IO_REQ req{buf, sizeof buf, 0, 0};
    Recorder rec;
    post(info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &req), 1, 50);
    ASSERT_TRUE(rec.wait_for(1));
    // Waits a little longer so that a second, unwanted completion would show up in the count
    // below.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(1u, rec.calls().size());
    EXPECT_EQ(-1, rec.calls()[0].code);
    // The limit is 10 ms below the requested 50 to leave room for timer granularity.
    EXPECT_GE(rec.calls()[0].elapsed_ms, 40);
    // Starts at 9 so that the 0 expected below must have been written by the query. The timed-out
    // recv may no longer count as outstanding.
    uint32_t count = 9;
    on_engine([&] { asyn_pending_device_ops(sv[0], DEVICE_TYPE_TCP, &count); });
    EXPECT_EQ(0u, count);
}

TEST_F(Reactor, CancelDispatchedAfterReactorFinishedGivesOneMinusTwo) {
    int sv[2];
    pair(sv);
    char buf[5];
    IO_REQ req{buf, sizeof buf, 0, 0};
    Recorder rec;
    // The whole sequence runs on the engine thread. While this function occupies it, the finished
    // recv cannot be delivered, which is what lets the cancel get in between.
    on_engine([&] {
        MSG_INFO info = info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &req);
        uint32_t id = 0, count = 0;
        ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, MSG_TIMEOUT_NONE, &id));
        ASSERT_EQ(0, asyn_pending_device_ops(sv[0], DEVICE_TYPE_TCP, &count));  // hands it to the reactor
        EXPECT_EQ(1u, count);
        // Five bytes fill the buffer exactly, so the recv is complete from the reactor's side
        // before the cancel is issued.
        ASSERT_EQ(5, ::write(sv[1], "abcde", 5));
        pw_sleep_ms(60);  // the reactor completes the recv; its completion waits for this thread
        ASSERT_EQ(0, asyn_cancel_msg(id));
        ASSERT_EQ(0, asyn_pending_device_ops(sv[0], DEVICE_TYPE_TCP, &count));  // dispatches the cancel
    });
    ASSERT_TRUE(rec.wait_for(1));
    std::this_thread::sleep_for(60ms);
    // The cancel wins although the data had arrived: the handler sees a single call with -2, and
    // the successful completion must not follow as a second one.
    auto calls = rec.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(-2, calls[0].code);
    EXPECT_EQ(0, calls[0].pending);
}

TEST_F(Reactor, CancelDeviceCancelsEveryOperation) {
    int sv[2];
    pair(sv);
    char b1[4], b2[4], b3[4];
    IO_REQ r1{b1, 4, 0, 0}, r2{b2, 4, 0, 0}, r3{b3, 4, 0, 0};
    Recorder rec;
    std::vector<uint16_t> pendings;
    on_engine([&] {
        MSG_INFO i1 = info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &r1);
        MSG_INFO i2 = info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &r2);
        MSG_INFO i3 = info_for(&rec, DEVICE_TYPE_TCP, DEVICE_OP_RECV, sv[0], &r3);
        ASSERT_EQ(0, asyn_post_msg(&i1, Recorder::handler, 1, 5000, nullptr));
        ASSERT_EQ(0, asyn_post_msg(&i2, Recorder::handler, 1, MSG_TIMEOUT_NONE, nullptr));
        // The time-out of 0 ends this recv at once with -1, so the query below counts two
        // operations, not three. MSG_TIMEOUT_NONE on the second one, by contrast, means no limit
        // at all.
        ASSERT_EQ(0, asyn_post_msg(&i3, Recorder::handler, 1, 0, nullptr));  // immediate time-out
        uint32_t count = 0;
        ASSERT_EQ(0, asyn_pending_device_ops(sv[0], DEVICE_TYPE_TCP, &count));
        EXPECT_EQ(2u, count);
        ASSERT_EQ(0, asyn_cancel_device_msgs(sv[0], DEVICE_TYPE_TCP));
    });
    ASSERT_TRUE(rec.wait_for(3));
    std::this_thread::sleep_for(40ms);
    auto calls = rec.calls();
    ASSERT_EQ(3u, calls.size());
    int cancelled = 0, timed_out = 0;
    // Completions are tallied by code because their order is not part of what is tested: two
    // cancels and one time-out.
    for (const auto& c : calls) {
        if (c.code == -2) cancelled++;
        if (c.code == -1) timed_out++;
    }
    EXPECT_EQ(2, cancelled);
    EXPECT_EQ(1, timed_out);
    uint32_t count = 9;
    on_engine([&] { asyn_pending_device_ops(sv[0], DEVICE_TYPE_TCP, &count); });
    EXPECT_EQ(0u, count);
}

TEST_F(Reactor, ConnectAndRecvQueuedFailTogether) {
    // A listener whose accept queue is full drops the next SYN, so the
    // connect stays in progress with a recv queued behind it; tearing the
    // connection down then reports one error for both.
    uint16_t port = 0;
    // Even with a backlog of 0, Linux queues one finished connection. The filler takes that place,
    // and since nothing here accepts it, the queue stays full.
    const int lsock = listener(&port, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    keep(filler);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This plain blocking connect succeeds without an accept, because the kernel finishes the
    // handshake for the listener.
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to));
    std::this_thread::sleep_for(20ms);
    (void)lsock;

    const int client = tcp_socket();
    PW_SOCKADDR addr{AF_INET, port, htonl(INADDR_LOOPBACK)};
    char buf[8];
    IO_REQ req{buf, sizeof buf, 0, 0};
    Recorder con, rcv;
    post(info_for(&con, DEVICE_TYPE_TCP, DEVICE_OP_CONNECT, static_cast<uint32_t>(client), &addr), 1, 5000);
    post(info_for(&rcv, DEVICE_TYPE_TCP, DEVICE_OP_RECV, static_cast<uint32_t>(client), &req), 1, 5000);
    std::this_thread::sleep_for(50ms);
    // Both operations must still be waiting here, otherwise the shutdown below would not be what
    // ends them.
    ASSERT_TRUE(con.calls().empty());
    ASSERT_TRUE(rcv.calls().empty());
    ::shutdown(client, SHUT_RDWR);  // aborts the connection attempt with an error
    ASSERT_TRUE(con.wait_for(1));
    ASSERT_TRUE(rcv.wait_for(1));
    // Only the sign of the code is fixed: an error is positive, unlike -1 for a time-out and -2
    // for a cancel. The recv has to report the same value as the connect.
    const int32_t code = con.calls()[0].code;
    EXPECT_GT(code, 0);
    EXPECT_EQ(code, rcv.calls()[0].code);
}

TEST_F(Reactor, RacingCompletionsTimeoutsAndCancelsEachEndOnce) {
    // Many receives whose data, time-outs and cancels race each other: every
    // handler runs exactly once, and nothing stays outstanding.
    constexpr int kSockets = 40;
    // The vectors get their final size here and must not grow later, since the posted operations
    // hold pointers to their elements.
    std::vector<std::array<int, 2>> pairs(kSockets);
    std::vector<std::array<char, 4>> bufs(kSockets);
    std::vector<IO_REQ> reqs(kSockets);
    std::vector<uint32_t> ids(kSockets);
    std::vector<Recorder> recs(kSockets);
    for (int i = 0; i < kSockets; ++i) pair(pairs[i].data());
    on_engine([&] {
        for (int i = 0; i < kSockets; ++i) {
            reqs[i] = IO_REQ{bufs[i].data(), 4, 0, 0};
            MSG_INFO info =
                info_for(&recs[i], DEVICE_TYPE_TCP, DEVICE_OP_RECV, static_cast<uint32_t>(pairs[i][0]), &reqs[i]);
            // Each socket has a finite time-out, so even those that get neither data nor a cancel
            // come to an end and the waits below return.
            const uint32_t timeout = static_cast<uint32_t>(i % 4) * 7;  // 0, 7, 14, 21 ms
            ASSERT_EQ(0, asyn_post_msg(&info, Recorder::handler, 1, timeout, &ids[i]));
        }
        // The count itself is not used; the query is made for its effect of passing the posted
        // operations on to the reactor before the race begins.
        uint32_t count = 0;
        asyn_pending_device_ops(static_cast<uint32_t>(pairs[0][0]), DEVICE_TYPE_TCP, &count);
    });
    for (int round = 0; round < 3; ++round) {
        // The rounds split the sockets by i modulo 3, and only even ones are written to: 0, 6, 12
        // in the first round, 4, 10, 16 in the second, 2, 8, 14 in the third. Each even socket
        // thus gets its 4 bytes exactly once.
        for (int i = round; i < kSockets; i += 3) {
            if (i % 2 == 0) {
                ASSERT_EQ(4, ::write(pairs[i][1], "data", 4));
            }
        }
        on_engine([&] {
            // Some of these operations will already have finished, so the result of the cancel is
            // left unchecked.
            for (int i = round; i < kSockets; i += 5) asyn_cancel_msg(ids[i]);
        });
        // The pause equals the step between the time-outs, so each round falls close to the moment
        // when another group expires.
        std::this_thread::sleep_for(7ms);
    }
    for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(recs[i].wait_for(1)) << i;
    std::this_thread::sleep_for(60ms);
    for (int i = 0; i < kSockets; ++i) {
        auto calls = recs[i].calls();
        ASSERT_EQ(1u, calls.size()) << i;
        // Which of data, time-out or cancel wins depends on timing, so each of the three codes is
        // accepted; the fixed part is the single call.
        EXPECT_TRUE(calls[0].code == 0 || calls[0].code == -1 || calls[0].code == -2) << calls[0].code;
        uint32_t count = 9;
        on_engine([&] { asyn_pending_device_ops(static_cast<uint32_t>(pairs[i][0]), DEVICE_TYPE_TCP, &count); });
        EXPECT_EQ(0u, count) << i;
    }
}

}  // namespace
