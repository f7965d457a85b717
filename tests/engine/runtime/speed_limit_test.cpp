// Speed meter arithmetic and the limiter's allowance, window and release rules.
#include "engine/runtime/speed_limit.h"
#include "engine/runtime/speed_limit_test_hooks.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/socket_test_util.h"
#include "platform/device_facts.h"

namespace {

using namespace socktest;

// ---- meter ----

TEST(SpeedMeter, OneAddRightAfterInitIsTwiceTheBytesPerSecond) {
    SPEED_METER m;
    ASSERT_EQ(0, speed_meter_init_at(&m, 1000));
    EXPECT_EQ(1000u, m.first_tick);
    EXPECT_EQ(1001u, m.next_tick);
    // Only the bucket of tick 1000 exists so far, and a tick is half a second, so 1000 bytes in it
    // read as 1000 * 2 = 2000 bytes per second.
    ASSERT_EQ(0, speed_meter_add_at(&m, 1000, 1000));
    uint32_t bps = 0;
    ASSERT_EQ(0, speed_meter_get_at(&m, &bps, 1000));
    EXPECT_EQ(2000u, bps);
}

TEST(SpeedMeter, RealClockAddThenGet) {
    // The same through the clock, retried when a tick boundary fell in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t before = 0, after = 0;
        pw_time_ms(&before);
        SPEED_METER m;
        ASSERT_EQ(0, speed_meter_init(&m, 6, 500));
        ASSERT_EQ(0, speed_meter_add(&m, 1000));
        uint32_t bps = 0;
        ASSERT_EQ(0, speed_meter_get(&m, &bps));
        pw_time_ms(&after);
        // A tick change during the run could put a second bucket in the window and halve the
        // result, so 2000 is checked only when both clock readings give the same tick.
        if (speed_meter_tick_of(before) != speed_meter_tick_of(after)) continue;
        EXPECT_EQ(2000u, bps);
        EXPECT_EQ(0, speed_meter_uninit(&m));
        return;
    }
    FAIL() << "clock kept crossing ticks";
}

TEST(SpeedMeter, WindowTable) {
    struct Case {
        const char* what;
        // Offsets count from the base tick, so the same case can run from different start ticks.
        std::vector<std::pair<uint32_t, uint32_t>> adds;  // (tick offset, bytes)
        uint32_t get_at;
        uint32_t expect;
    };
    // The expected rate is the bytes in the window divided by the time it covers, at most six
    // buckets or three seconds. The full window has 3600 bytes over 3 s, giving 1200. At offset 6
    // the window covers offsets 1 to 6, so the 6000 bytes at 0 are gone and 600 / 3 = 200 remains.
    // The gap case has 1500 bytes over three buckets, or 1.5 s, giving 1000.
    const Case cases[] = {
        {"two buckets", {{0, 1000}, {1, 1000}}, 1, 2000},
        {"full window of six", {{0, 600}, {1, 600}, {2, 600}, {3, 600}, {4, 600}, {5, 600}}, 5, 1200},
        {"oldest bucket leaves the window", {{0, 6000}, {6, 600}}, 6, 200},
        {"three seconds without traffic", {{0, 5000}}, 6, 0},
        {"long silence", {{0, 5000}}, 100, 0},
        {"partial window with a gap", {{0, 1500}, {2, 0}}, 2, 1000},
    };
    for (const Case& c : cases) {
        for (uint32_t base : {100u, 8000u}) {
            SPEED_METER m;
            speed_meter_init_at(&m, base);
            for (const auto& [off, bytes] : c.adds)
                speed_meter_add_at(&m, bytes, (base + off) % SPEED_METER_TICK_MODULO);
            // No case expects 12345, so a get that leaves the output unwritten fails the
            // comparison.
            uint32_t bps = 12345;
            speed_meter_get_at(&m, &bps, (base + c.get_at) % SPEED_METER_TICK_MODULO);
            EXPECT_EQ(c.expect, bps) << c.what << " from tick " << base;
        }
    }
}

TEST(SpeedMeter, TickBehindClearsNothing) {
    SPEED_METER m;
    speed_meter_init_at(&m, 500);
    speed_meter_add_at(&m, 1000, 501);
    speed_meter_add_at(&m, 500, 499);  // behind: counted in the current bucket
    uint32_t bps = 0;
    speed_meter_get_at(&m, &bps, 501);
    EXPECT_EQ(1500u, bps);  // 1500 bytes over two buckets
    // The late add did not move the window back: the next tick is still the one after 501.
    EXPECT_EQ(502u, m.next_tick);
}

TEST(SpeedMeter, WindowAcrossTheTickWrap) {
    SPEED_METER m;
    speed_meter_init_at(&m, SPEED_METER_TICK_MODULO - 1);
    speed_meter_add_at(&m, 1000, SPEED_METER_TICK_MODULO - 1);
    // The last tick before the modulo and tick 0 are neighbours, so the two adds fill two adjacent
    // buckets: 2000 bytes over one second.
    speed_meter_add_at(&m, 1000, 0);
    EXPECT_EQ(1u, m.next_tick);
    uint32_t bps = 0;
    speed_meter_get_at(&m, &bps, 0);
    EXPECT_EQ(2000u, bps);
    // Twenty ticks on is more than the six-tick window, so both buckets have dropped out.
    speed_meter_get_at(&m, &bps, 20);
    EXPECT_EQ(0u, bps);
}

TEST(SpeedMeter, TickIsHalfSecondsModulo) {
    EXPECT_EQ(0u, speed_meter_tick_of(499));
    EXPECT_EQ(1u, speed_meter_tick_of(500));
    EXPECT_EQ((0xFFFFFFFFu / 500) % SPEED_METER_TICK_MODULO, speed_meter_tick_of(0xFFFFFFFFu));
}

// ---- limits and window ----

TEST(SpeedLimit, SetGivesLimitsAndWindow) {
    // Drops a system name or kernel release set by another test, since these can override the
    // requested limit.
    device_facts_reset();
    struct Case {
        int32_t down_kbps, up_kbps;
        uint32_t down, up, window;
    };
    // Limits are KB times 1024, and -1 means no limit while 0 stays a real limit of zero. The
    // expected windows fit half the download limit rounded down to a multiple of 8192, but at
    // least 8192: 102400 / 2 = 51200 gives 6 * 8192 = 49152, and 10240 / 2 = 5120 gives the
    // minimum. Without a download limit the window is 262144.
    const Case cases[] = {
        {100, -1, 102400, SPEED_LIMIT_NONE, 49152},
        {10, 5, 10240, 5120, 8192},
        {-1, -1, SPEED_LIMIT_NONE, SPEED_LIMIT_NONE, 262144},
        {1, 0, 1024, 0, 8192},
        {1000, 100, 1024000, 102400, 507904},
    };
    for (const Case& c : cases) {
        speed_limit_set(c.down_kbps, c.up_kbps);
        uint32_t down = 0, up = 0, window = 0, down_allow = 0, up_allow = 0;
        speed_limit_test_state(&down, &up, &window, &down_allow, &up_allow);
        EXPECT_EQ(c.down, down) << c.down_kbps;
        EXPECT_EQ(c.up, up) << c.up_kbps;
        EXPECT_EQ(c.window, window) << c.down_kbps;
        EXPECT_EQ(c.window, speed_limit_get_window());
        // Setting a limit also refills the allowance to the full limit, without waiting for a
        // timer tick.
        EXPECT_EQ(down, down_allow);
        EXPECT_EQ(up, up_allow);
    }
}

TEST(SpeedLimit, OldDarwinKernelAlwaysGets300KBps) {
    device_facts_set_system_name("Darwin");
    device_facts_set_kernel_release("10.3.1");
    // Neither no limit, a lower one nor a higher one gets through: each ends as 300 * 1024 =
    // 307200.
    for (int32_t kbps : {-1, 10, 5000}) {
        speed_limit_set(kbps, -1);
        uint32_t down = 0, window = 0;
        speed_limit_test_state(&down, nullptr, &window, nullptr, nullptr);
        EXPECT_EQ(307200u, down);
        EXPECT_EQ(147456u, window);
    }
    // From this release on the request counts again, so -1 gives the window of an unlimited
    // download.
    device_facts_set_kernel_release("10.4.0");
    speed_limit_set(-1, -1);
    EXPECT_EQ(262144u, speed_limit_get_window());
    device_facts_reset();
}

// ---- release rules, on a running engine ----

class SpeedLimitEngine : public SocketEngineTest {
  protected:
    void SetUp() override {
        SocketEngineTest::SetUp();
        // A connected pair: the engine reads from s, the test writes into peer_.
        uint16_t port = 0;
        listener_ = listen_loopback(&port);
        s_ = make_socket();
        ASSERT_EQ(0, connect_to(s_, port));
        // The connection is already complete and waits in the backlog, so this blocking accept
        // returns at once.
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        // With ticks held the timer does not refill the allowance, so it changes only through what
        // a test does itself.
        on_engine([] {
            speed_limit_test_hold_ticks(1);
            speed_limit_set(1, -1);  // 1 KB/s download
        });
    }
    void TearDown() override {
        // Closing runs on the engine thread, so it must come before the base class tears the
        // engine down.
        if (s_ >= 0) close_socket(s_);
        ::close(peer_);
        ::close(listener_);
        SocketEngineTest::TearDown();
    }
    uint32_t queued() {
        uint32_t n = 0;
        // Counts only the requests of s_ that the limiter holds back; those of other sockets are
        // left out.
        on_engine([&] { speed_limit_count(s_, DEVICE_TYPE_TCP, &n); });
        return n;
    }
    // Sets the download allowance and asks for len bytes of s_ into buf.
    void recv_with_allowance(uint32_t allowance, char* buf, uint32_t len, Events* ev) {
        // Both steps share one engine task, so no other engine work can change the allowance
        // between them.
        on_engine([&] {
            speed_limit_test_set_allowance(allowance, SPEED_LIMIT_NONE);
            EXPECT_EQ(0, socket_recv(s_, buf, len, Events::on_io, ev));
        });
    }
    uint32_t allowance() {
        uint32_t a = 0;
        on_engine([&] { speed_limit_test_state(nullptr, nullptr, nullptr, &a, nullptr); });
        return a;
    }
    int listener_ = -1;
    int peer_ = -1;
    int32_t s_ = -1;
};

TEST_F(SpeedLimitEngine, ReceiveBelowAllowanceGoesAtOnceAndTakesItsLength) {
    std::vector<char> buf(1000);
    Events ev;
    recv_with_allowance(5000, buf.data(), 1000, &ev);
    EXPECT_EQ(0u, queued());
    // The requested length is charged when the receive is posted, before any data has arrived:
    // 5000 - 1000 = 4000.
    EXPECT_EQ(4000u, allowance());
    std::vector<char> data(1000, 'x');
    ASSERT_TRUE(write_full(peer_, data.data(), data.size()));
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(0, ev.events()[0].code);
    EXPECT_EQ(1000u, ev.events()[0].bytes);
}

TEST_F(SpeedLimitEngine, ReceiveEqualToAllowanceWaits) {
    std::vector<char> buf(1000);
    Events ev;
    recv_with_allowance(1000, buf.data(), 1000, &ev);
    // The length must be strictly below the allowance, so 1000 against 1000 is held and nothing is
    // charged.
    EXPECT_EQ(1u, queued());
    // A held receive still counts as pending on its socket.
    EXPECT_EQ(1u, pending(s_));
    EXPECT_EQ(1000u, allowance());
    on_engine([&] {
        // One byte more is enough: 1000 < 1001, so the release posts the receive and leaves 1.
        speed_limit_test_set_allowance(1001, SPEED_LIMIT_NONE);
        speed_limit_release_recv();
    });
    EXPECT_EQ(0u, queued());
    EXPECT_EQ(1u, allowance());
    // No data is ever sent here, so the cancel is what ends the receive before buf and ev, which
    // it uses, go out of scope.
    on_engine([&] { socket_cancel(s_, DEVICE_TYPE_TCP); });
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, ev.events()[0].code);
}

TEST_F(SpeedLimitEngine, LargerReceiveGoesAtTheEleventhAttempt) {
    std::vector<char> buf(2000);
    Events ev;
    recv_with_allowance(1000, buf.data(), 2000, &ev);  // attempt 1
    // The receive call itself was the first attempt; these nine releases leave the request in the
    // queue each time.
    for (int attempt = 2; attempt <= 10; ++attempt) {
        on_engine([] { speed_limit_release_recv(); });
        EXPECT_EQ(1u, queued()) << "attempt " << attempt;
    }
    on_engine([] { speed_limit_release_recv(); });  // attempt 11
    EXPECT_EQ(0u, queued());
    EXPECT_EQ(1000u, allowance());  // posted without touching the allowance
    std::vector<char> data(2000, 'y');
    ASSERT_TRUE(write_full(peer_, data.data(), data.size()));
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(0, ev.events()[0].code);
    EXPECT_EQ(2000u, ev.events()[0].bytes);
}

TEST_F(SpeedLimitEngine, CancelledRequestCallsBackAtNextReleaseEvenBehindAHeldHead) {
    // A second socket's receive holds the head; the cancelled one is behind it.
    std::vector<char> a(5000), b(100);
    Events held, cancelled;
    const int32_t other = make_socket();
    // One task queues both receives, which fixes their order. The first stays held because 5000
    // exceeds the allowance of 10, and its socket needs no connection for that.
    on_engine([&] {
        speed_limit_test_set_allowance(10, SPEED_LIMIT_NONE);
        EXPECT_EQ(0, socket_recv(other, a.data(), 5000, Events::on_io, &held));
        EXPECT_EQ(0, socket_recv(s_, b.data(), 100, Events::on_io, &cancelled));
        EXPECT_EQ(0, socket_cancel(s_, DEVICE_TYPE_TCP));
    });
    // Cancelling only marks the request; it keeps its place in the queue until a release runs.
    EXPECT_EQ(1u, queued());
    on_engine([] { speed_limit_release_recv(); });
    ASSERT_TRUE(cancelled.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, cancelled.events()[0].code);
    EXPECT_EQ(0u, cancelled.events()[0].pending);
    // The head has had just two attempts, so it is still held and has not called back.
    EXPECT_EQ(0u, held.size());
    // Ends the held receive too, as it points at locals of this test; the release is what delivers
    // its callback.
    on_engine([&] {
        socket_cancel(other, DEVICE_TYPE_TCP);
        speed_limit_release_recv();
    });
    ASSERT_TRUE(held.wait_for(1));
    EXPECT_EQ(MSG_CODE_CANCELLED, held.events()[0].code);
    close_socket(other);
}

TEST_F(SpeedLimitEngine, TimerRefreshesAllowanceOncePerSecond) {
    on_engine([] {
        // Starting from zero makes the refresh visible as any other value.
        speed_limit_test_set_allowance(0, SPEED_LIMIT_NONE);
        speed_limit_test_hold_ticks(0);
    });
    // No traffic: the speed is below the limit, the allowance becomes limit + 10 %.
    for (int i = 0; i < 40 && allowance() == 0; ++i) pw_sleep_ms(50);
    // The tenth is cut to a whole number: 1024 / 10 = 102, so the allowance is 1126.
    EXPECT_EQ(1024u + 102u, allowance());
}

}  // namespace
