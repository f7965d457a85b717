// The eMule connection wrapper on 127.0.0.1: plain TCP against a socket of
// the test, and the obfuscated server handshake against a python fake that
// implements the protocol with python's own pow and its own RC4.
#include "engine/p2p/emule_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/p2p/emule_random.h"
#include "engine/p2p/emule_test_util.h"

namespace {

using namespace emuletest;

// Gives the address in network byte order, as emule_conn_connect takes it here, while ports are
// passed in host order, which is how Listener::port returns them.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A listening TCP socket of the test on 127.0.0.1.
class Listener {
  public:
    // Leaving sin_port at zero makes the kernel choose a free port, so tests cannot collide on a
    // fixed one. getsockname then reads the chosen port back, which is why it comes after bind.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Has to succeed before read or write, which work on peer_. The poll bounds the wait, so a
    // connection that does not come gives false after timeout_ms instead of hanging the test.
    bool accept(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    // Collects up to n bytes over as many receives as TCP needs. A timeout, a closed peer or an
    // error ends the loop with a short string, which then fails the caller's comparison. The
    // timeout applies to each wait, not to the whole read.
    std::string read(size_t n, int timeout_ms = 5000) {
        std::string out;
        while (out.size() < n) {
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            char buf[4096];
            // The cap at n - out.size() leaves bytes beyond n in the socket for a later read.
            const ssize_t got = ::recv(peer_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process.
    void write(const std::string& s) { ::send(peer_, s.data(), s.size(), MSG_NOSIGNAL); }

  private:
    int fd_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

class EmuleConn : public EmuleEngineTest {
  protected:
    // rc starts at -100, so a lambda that did not run fails the check instead of passing for
    // success. rc and conn are captured by reference and read right after run, so run has to
    // return only once the lambda has finished.
    EMULE_CONNECTION* make(ConnRecorder* rec, EMULE_OBFUSCATION* obf = nullptr) {
        EMULE_CONNECTION* conn = nullptr;
        int32_t rc = -100;
        run([&] { rc = emule_conn_create(&conn, EMULE_CONN_TCP, obf, ConnRecorder::callbacks(), rec); });
        EXPECT_EQ(0, rc);
        return conn;
    }
    // Returns only whether the attempt was started. The outcome comes later as a "connected" event
    // with a status, which may be a failure even though this returned 0.
    int32_t connect(EMULE_CONNECTION* conn, uint16_t port) {
        int32_t rc = -100;
        run([&] { rc = emule_conn_connect(conn, loopback(), port, nullptr); });
        return rc;
    }
    // Closing finishes asynchronously: the connection is freed only after "closed" has been
    // recorded, and rec has to live until then because the callbacks write to it.
    void close_and_free(EMULE_CONNECTION* conn, ConnRecorder* rec) {
        run([&] { emule_conn_close(conn); });
        EXPECT_TRUE(rec->wait_for("closed"));
        run([&] { emule_conn_free(conn); });
    }
    // A member rather than a local of a lambda, because a receive fills it after the lambda that
    // asked for it has returned.
    char buf_[256] = {};
};

TEST_F(EmuleConn, PlainSendAndReceive) {
    Listener server;
    ConnRecorder rec;
    EMULE_CONNECTION* conn = make(&rec);
    ASSERT_EQ(0, connect(conn, server.port()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(rec.wait_for("connected"));
    // The explicit length is needed because the bytes include zeros; built from the bare literal,
    // the string would end after two bytes.
    const std::string hello("\xE3\x01\x00\x00\x00\x4C", 6);
    run([&] { EXPECT_EQ(0, emule_conn_send(conn, copy(hello), 6)); });
    EXPECT_EQ(hello, server.read(6));
    server.write("abcdefgh");
    // Both receives are asked for back to back, so the second is given its own place at buf_ + 3.
    // The eight bytes sent split into 3 and 5, and the last argument decides whether they are
    // reported as "received" or as "data".
    run([&] {
        EXPECT_EQ(0, emule_conn_recv(conn, buf_, 3, 0));
        EXPECT_EQ(0, emule_conn_recv(conn, buf_ + 3, 5, 1));
    });
    ASSERT_TRUE(rec.wait_for("data"));
    EXPECT_EQ("connected:0 sent:0 received:0 data:0", rec.kinds());
    EXPECT_EQ("abc", rec.events()[2].bytes);
    EXPECT_EQ("defgh", rec.events()[3].bytes);
    close_and_free(conn, &rec);
}

TEST_F(EmuleConn, CloseWithAReceivePendingCancelsIt) {
    Listener server;
    ConnRecorder rec;
    EMULE_CONNECTION* conn = make(&rec);
    ASSERT_EQ(0, connect(conn, server.port()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(rec.wait_for("connected"));
    // The server sends nothing in this test, so the receive is still waiting when the close
    // arrives.
    run([&] { EXPECT_EQ(0, emule_conn_recv(conn, buf_, 10, 0)); });
    run([&] { EXPECT_EQ(0, emule_conn_close(conn)); });
    ASSERT_TRUE(rec.wait_for("closed"));
    EXPECT_EQ("connected:0 received:-2 closed:0", rec.kinds());  // no error for a cancel
    run([&] { emule_conn_free(conn); });
}

TEST_F(EmuleConn, ConnectFailureIsReported) {
    uint16_t port = 0;
    {
        Listener gone;  // a port that nobody listens on any more
        port = gone.port();
    }
    ConnRecorder rec;
    EMULE_CONNECTION* conn = make(&rec);
    // The call itself succeeds; the refused connection shows up in the events, first as
    // "connected" with a non-zero status and then as "error" with the same status.
    ASSERT_EQ(0, connect(conn, port));
    ASSERT_TRUE(rec.wait_for("error"));
    const auto events = rec.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("connected", events[0].kind);
    EXPECT_NE(0, events[0].status);
    EXPECT_EQ(events[0].status, events[1].status);
    close_and_free(conn, &rec);
}

TEST_F(EmuleConn, FreeWithOperationsPendingTellsTheOwnerNothing) {
    Listener server;
    ConnRecorder rec;
    EMULE_CONNECTION* conn = make(&rec);
    ASSERT_EQ(0, connect(conn, server.port()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(rec.wait_for("connected"));
    // Both calls share one lambda, so the receive is still outstanding when free runs, with no
    // close in between.
    run([&] {
        EXPECT_EQ(0, emule_conn_recv(conn, buf_, 10, 0));
        EXPECT_EQ(0, emule_conn_free(conn));
    });
    // Nothing can be waited for when the point is that no event comes, so the test allows time for
    // a stray callback. The empty run after it passes through the engine once more before the
    // events are read.
    std::this_thread::sleep_for(200ms);
    run([] {});
    EXPECT_EQ("connected:0", rec.kinds());
}

// ---- obfuscation ----

class EmuleObfuscation : public EmuleConn {
  protected:
    // A number field of the fake's JSON log line (-1 when absent).
    static int64_t field(const std::string& json, const std::string& name) {
        // The quotes around the name keep "marker" from matching inside a longer key. The value
        // starts after the name plus four characters, two quotes, a colon and a space, so for
        // "marker" it is 10 past the match.
        const size_t at = json.find("\"" + name + "\": ");
        if (at == std::string::npos) return -1;
        return std::stoll(json.substr(at + name.size() + 4));
    }
    std::string log_path() { return dir_.path() + "/fake.log"; }
    std::string last_log() {
        std::ifstream f(log_path());
        std::string line, last;
        while (std::getline(f, line)) last = line;
        return last;
    }
};

TEST_F(EmuleObfuscation, HandshakeThenEncipheredPackets) {
    for (const char* mode : {"good", "long_padding"}) {
        SCOPED_TRACE(mode);
        ChildServer server({"/usr/bin/python3", fake("ed2k_obfuscated_server.py"), mode, log_path()});
        ASSERT_NE(0, server.port());
        EMULE_OBFUSCATION obf;
        ASSERT_EQ(0, emule_obfuscation_init(&obf));
        ConnRecorder rec;
        EMULE_CONNECTION* conn = make(&rec, &obf);
        ASSERT_EQ(0, connect(conn, server.port()));
        ASSERT_TRUE(rec.wait_for("connected", 30s));
        ASSERT_EQ(0, rec.events()[0].status) << rec.kinds();
        // "connected" is reported with the handshake already done, so packets may be sent from
        // here on.
        EXPECT_EQ(EMULE_OBF_ESTABLISHED, obf.state);
        const std::string login("\xE3\x05\x00\x00\x00\x01\xAA\xBB\xCC\xDD", 10);
        run([&] {
            EXPECT_EQ(0, emule_conn_send(conn, copy(login), uint32_t(login.size())));
            EXPECT_EQ(0, emule_conn_recv(conn, buf_, 10, 0));
        });
        ASSERT_TRUE(rec.wait_for("received", 30s));
        const auto events = rec.events();
        ASSERT_EQ("received", events.back().kind);
        EXPECT_EQ(std::string("\xE3\x05\x00\x00\x00\x40\x04\x03\x02\x01", 10), events.back().bytes);
        close_and_free(conn, &rec);
        // The fake read what we sent, deciphered with its own keys.
        std::string log;
        // The fake is another process and writes its log in its own time; the loop gives it up to
        // 100 waits of 20 ms, about two seconds.
        for (int i = 0; i < 100 && log.find("closed") == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
            log = last_log();
        }
        EXPECT_NE(std::string::npos, log.find("\"packet\": \"e305000000"
                                              "01aabbccdd\""))
            << log;
        EXPECT_NE(std::string::npos, log.find("\"client_key_ok\": true")) << log;
        // The value is above the range of a signed 32-bit integer; field returns int64_t, so it
        // stays positive and compares equal.
        EXPECT_EQ(0x835E6FC4, field(log, "reply_magic")) << log;
        EXPECT_EQ(0, field(log, "reply_method")) << log;
        EXPECT_NE(std::string::npos, log.find("\"reply_padding_below_128\": true")) << log;
        const int64_t pad = field(log, "reply_padding");
        // The lower bound also catches a missing field, which reads as -1.
        EXPECT_TRUE(pad >= 1 && pad <= 15) << log;
        const int64_t marker = field(log, "marker");
        EXPECT_TRUE(marker != 0 && marker != 0xC5 && marker != 0xD4 && marker != 0xE3) << log;
        EXPECT_LE(field(log, "client_padding"), 15) << log;
    }
}

// Only a server that answers with the protocol's magic value and chose
// obfuscation is taken; a short answer fails the connect too.
TEST_F(EmuleObfuscation, WrongAnswersFailTheConnect) {
    for (const char* mode : {"bad_magic", "bad_method", "short"}) {
        SCOPED_TRACE(mode);
        ChildServer server({"/usr/bin/python3", fake("ed2k_obfuscated_server.py"), mode, log_path()});
        ASSERT_NE(0, server.port());
        EMULE_OBFUSCATION obf;
        ASSERT_EQ(0, emule_obfuscation_init(&obf));
        ConnRecorder rec;
        EMULE_CONNECTION* conn = make(&rec, &obf);
        ASSERT_EQ(0, connect(conn, server.port()));
        ASSERT_TRUE(rec.wait_for("error", 30s)) << rec.kinds();
        const auto events = rec.events();
        ASSERT_EQ(2u, events.size()) << rec.kinds();
        EXPECT_EQ("connected", events[0].kind);
        EXPECT_NE(0, events[0].status);
        if (std::string(mode) != "short") {
            EXPECT_EQ(EMULE_ERR_OBFUSCATION, events[0].status);
        }
        EXPECT_NE(EMULE_OBF_ESTABLISHED, obf.state);
        close_and_free(conn, &rec);
    }
}

// With 512 bytes needed, 511 are one too few and the single "b" completes them. The refused calls
// must not advance the state, or the blocks compared below would differ.
TEST(EmuleRandom, GivesNothingUntilFedThenMd5OfItsState) {
    EMULE_RANDOM r{};
    r.bytes_needed = 512;
    uint8_t out[32];
    EXPECT_EQ(EMULE_RANDOM_NOT_SEEDED, emule_random_bytes(&r, out, 1));
    const std::string a(511, 'a');
    emule_random_update(&r, a.data(), uint32_t(a.size()));
    EXPECT_EQ(EMULE_RANDOM_NOT_SEEDED, emule_random_bytes(&r, out, 1));
    emule_random_update(&r, "b", 1);
    // Reading 5 and then 27 bytes crosses a block border: the second call needs the 11 bytes left
    // of the first 16-byte block and all 16 of the next, so leftovers must be kept between calls.
    ASSERT_EQ(0, emule_random_bytes(&r, out, 5));
    ASSERT_EQ(0, emule_random_bytes(&r, out + 5, 27));
    // python3: state = md5(a*511) + md5(b) (128-bit big-endian sum); blocks md5(state), md5(state + 1)
    const std::string want = kerneltest::run_output(
        "/usr/bin/python3 -c \"import hashlib as h\n"
        "s=(int(h.md5(b'a'*511).hexdigest(),16)+int(h.md5(b'b').hexdigest(),16))%2**128\n"
        "print(h.md5(s.to_bytes(16,'big')).hexdigest()+h.md5((s+1).to_bytes(16,'big')).hexdigest())\"");
    EXPECT_EQ(want, test_util::hex(out, 32));

    // Unlike the hand-fed generator above, one set up by emule_random_init can give bytes at once.
    EMULE_RANDOM seeded;
    ASSERT_EQ(0, emule_random_init(&seeded));
    EXPECT_EQ(0, emule_random_bytes(&seeded, out, 32));
}

}  // namespace
