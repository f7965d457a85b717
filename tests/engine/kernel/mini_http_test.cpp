// The engine HTTP client against nginx and the python fakes on 127.0.0.1:
// GET into the caller's buffers, POST with a whole body and in pieces, a
// zero-length reply, cancel with a lent buffer, and request ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/mini_http.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

// What the callback saw, on the engine thread.
struct Seen {
    // Event kinds in order of arrival; the tests check the first and the last ones.
    std::vector<uint32_t> kinds;
    uint32_t status = 0;
    uint64_t length = 0;
    std::string body;
    // Starts at 1 so that a request without a finish event cannot pass for a success, which is 0.
    int32_t result = 1;
    uint32_t finished = 0;
    uint32_t buffers_asked = 0;
    // Counts data events of length zero, by which a lent buffer comes back without bytes.
    uint32_t returned_unused = 0;
    // Body pieces handed out on request.
    std::string to_send;
    // Moves when a piece is reported as sent, not when it is handed out.
    size_t sent_pos = 0;
    uint32_t piece = 1000;
    uint32_t pieces_asked = 0;
    // The client writes into these while the request runs, so they are kept until TearDown.
    std::vector<char*> own;  // buffers the test gave
    char* recv_buf = nullptr;
};

// Records each event in the Seen passed as user_data and serves the two events that ask for
// memory. It takes no lock, so a test should look at a running request's record from the engine
// thread.
int32_t on_event(OZ_HTTP_EVENT* ev) {
    auto* s = static_cast<Seen*>(ev->user_data);
    s->kinds.push_back(ev->kind);
    switch (ev->kind) {
        case OZ_HTTP_EVENT_HEAD:
            s->status = ev->reply_header->status;
            s->length = ev->reply_header->length;
            break;
        case OZ_HTTP_EVENT_PIECE_WANTED: {
            ++s->pieces_asked;
            // Caps the last piece: 2500 bytes would go out as 1000, 1000 and 500. The piece points
            // into to_send, which must not change while the request runs.
            const size_t n = std::min<size_t>(s->piece, s->to_send.size() - s->sent_pos);
            *ev->piece_out = s->to_send.data() + s->sent_pos;
            *ev->piece_len_out = static_cast<uint32_t>(n);
            break;
        }
        case OZ_HTTP_EVENT_PIECE_DONE:
            // Adds the count the client reports, so the next piece starts right after the last
            // byte sent even if less than the offered piece went out.
            s->sent_pos += ev->piece_sent;
            break;
        case OZ_HTTP_EVENT_BUFFER_WANTED: {
            ++s->buffers_asked;
            // buffer_len holds the wanted size on entry, and the new buffer has exactly that size.
            char* b = new char[*ev->buffer_len];
            s->own.push_back(b);
            *ev->buffer_out = b;
            break;
        }
        case OZ_HTTP_EVENT_DATA:
            if (ev->data_len == 0) ++s->returned_unused;
            // Appends by length, so zero bytes in the body are kept.
            s->body.append(ev->buffer, ev->data_len);
            break;
        case OZ_HTTP_EVENT_FINISHED:
            ++s->finished;
            s->result = ev->result;
            break;
    }
    return 0;
}

class MiniHttpE2E : public enginetest::EngineTest {
  protected:
    MiniHttpE2E() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    void before_start() override {
        kerneltest::start_file_modules();
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, http_pipe_module_init());
        ASSERT_EQ(0, mini_http_module_init());
    }
    // Takes the modules down in the reverse order of before_start.
    void after_stop() override {
        mini_http_module_uninit();
        http_pipe_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }
    void TearDown() override {
        for (Seen* s : seen_) {
            for (char* b : s->own) delete[] b;
            delete s;
        }
        enginetest::EngineTest::TearDown();
    }

    // Starts a request on the engine thread and returns its record, which seen_ owns; callers must
    // not delete it. With whole_body false the body pointer stays null and on_event hands the body
    // out in pieces. With recv_buf_len 0 there is no first buffer, so the client has to ask for
    // one.
    Seen* start(const std::string& url, bool post, const std::string& body, bool whole_body, uint32_t* id,
                uint32_t recv_buf_len = 0) {
        auto* s = new Seen();
        seen_.push_back(s);
        // The request points into this copy, because the caller's string may be gone before the
        // body is sent.
        s->to_send = body;
        if (recv_buf_len > 0) {
            s->recv_buf = new char[recv_buf_len];
            s->own.push_back(s->recv_buf);
        }
        int32_t ret = -100;
        on_engine([&] {
            OZ_HTTP_REQUEST r{};
            r.url = url.c_str();
            r.url_len = static_cast<uint32_t>(url.size());
            // The full length is given for a body in pieces too.
            r.content_length = post ? body.size() : 0;
            r.body = whole_body ? s->to_send.data() : nullptr;
            r.body_len = whole_body ? static_cast<uint32_t>(body.size()) : 0;
            r.recv_buf = s->recv_buf;
            r.recv_buf_len = recv_buf_len;
            r.callback = on_event;
            r.user_data = s;
            r.priority = -1;
            ret = post ? mini_http_post(&r, id) : mini_http_get(&r, id);
        });
        EXPECT_EQ(0, ret);
        return s;
    }

    // Returns false when the limit passes first, so callers assert on it before they read the
    // results.
    bool wait_finished(Seen* s, std::chrono::seconds limit = 20s) {
        return kerneltest::wait_engine([&] { return s->finished != 0; }, limit);
    }

    std::vector<Seen*> seen_;
};

TEST_F(MiniHttpE2E, GetFillsTheCallersBufferFirstAndIdsCount) {
    const std::string dir = dir_.path() + "/nginx";
    std::filesystem::create_directories(dir + "/www");
    const std::vector<uint8_t> content = kerneltest::pattern(300000);
    ASSERT_TRUE(test_util::write_file(dir + "/www/page.bin", content));
    ASSERT_TRUE(test_util::write_file(dir + "/www/empty.bin", std::string()));
    httptest::Nginx nginx(dir);
    ASSERT_TRUE(nginx.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    // The ids are expected to run 1, 2, 3, so no other request may be started in this test before
    // the loop.
    for (uint32_t round = 1; round <= 3; ++round) {
        uint32_t id = 0;
        // The page has 300000 bytes and the first buffer 4096, so the rest must arrive through
        // buffers that on_event allocates.
        Seen* s = start(base + "/page.bin", false, "", false, &id, 4096);
        EXPECT_EQ(round, id);
        ASSERT_TRUE(wait_finished(s));
        EXPECT_EQ(0, s->result);
        EXPECT_EQ(200u, s->status);
        EXPECT_EQ(content.size(), s->length);
        EXPECT_EQ(content.size(), s->body.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print both 300000-byte strings.
        EXPECT_TRUE(std::string(content.begin(), content.end()) == s->body);
        EXPECT_GT(s->buffers_asked, 0u);  // after the caller's own buffer
        EXPECT_EQ(OZ_HTTP_EVENT_HEAD, s->kinds.front());
        EXPECT_EQ(OZ_HTTP_EVENT_FINISHED, s->kinds.back());
    }
    // A reply of no length is refused.
    uint32_t id = 0;
    Seen* s = start(base + "/empty.bin", false, "", false, &id);
    ASSERT_TRUE(wait_finished(s));
    EXPECT_EQ(HTTP_ERR_BAD_FILE, s->result);
    // A refused reply still ends with a single finish event.
    EXPECT_EQ(1u, s->finished);
}

// A python server that answers the SHA-1 of what was posted.
class EchoServer {
  public:
    // Starts the server on the folder root and learns its port from a file the server writes into
    // dir. If none appears, port() stays 0, which the tests check before they build a URL.
    EchoServer(const std::string& root, const std::string& dir) {
        const std::string port_file = dir + "/odd.port";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/http_odd_server.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), port_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Tries up to 400 times with 25 ms between, about 10 seconds; an empty text means the port
        // is not written yet.
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
            if (port_ == 0) std::this_thread::sleep_for(25ms);
        }
    }
    ~EchoServer() {
        // Skipped after a failed fork, since kill with -1 would reach far more than one process.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

TEST_F(MiniHttpE2E, PostWholeAndInPieces) {
    const std::string root = dir_.path() + "/odd";
    std::filesystem::create_directories(root);
    const std::vector<uint8_t> bytes = kerneltest::pattern(50000);
    const std::string body(bytes.begin(), bytes.end());
    ASSERT_TRUE(test_util::write_file(root + "/body.bin", bytes));
    // sha1sum prints 40 hex digits and then a name; cut keeps the digits, the form in which the
    // server answers.
    const std::string expected = kerneltest::run_output("sha1sum < '" + root + "/body.bin' | cut -c1-40");
    EchoServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "pieces");
        uint32_t id = 0;
        Seen* s = start(url, true, body, whole, &id);
        ASSERT_TRUE(wait_finished(s));
        EXPECT_EQ(0, s->result);
        EXPECT_EQ(expected, s->body);
        // Holds in both modes, so the client reports sent bytes for a body given whole as well.
        EXPECT_EQ(body.size(), s->sent_pos);
        if (whole) {
            EXPECT_EQ(0u, s->pieces_asked);
        } else {
            // Division rounded up: (50000 + 999) / 1000 is 50, and 50001 bytes would take 51. An
            // extra request for a piece after the last byte would fail here.
            EXPECT_EQ((body.size() + s->piece - 1) / s->piece, s->pieces_asked);
        }
    }
}

TEST_F(MiniHttpE2E, CancelReturnsTheLentBufferThenFinishes) {
    const std::string root = dir_.path() + "/odd";
    std::filesystem::create_directories(root);
    // 1 << 20 is 1048576 bytes, so half the body is 524288; the wait below is content with 16384
    // less.
    ASSERT_TRUE(test_util::write_file(root + "/big.bin", kerneltest::pattern(1 << 20)));
    EchoServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    uint32_t id = 0;
    Seen* s = start("http://127.0.0.1:" + std::to_string(server.port()) + "/stall/big.bin", false, "", false, &id);
    // Half the body came; the pipe waits with a buffer of the caller.
    ASSERT_TRUE(kerneltest::wait_engine([&] { return s->body.size() >= (1u << 19) - 16384; }, 20s));
    // Gives the bytes still under way time to arrive, so that the transfer is stalled with a lent
    // buffer when the cancel comes.
    std::this_thread::sleep_for(200ms);
    int32_t ret = -100;
    on_engine([&] { ret = mini_http_cancel(id); });
    EXPECT_EQ(0, ret);
    // There is no wait for the finish here: the buffer's return and the finish event must both
    // have come by this next engine call.
    on_engine([&] {
        ASSERT_GE(s->kinds.size(), 2u);
        EXPECT_EQ(OZ_HTTP_EVENT_DATA, s->kinds[s->kinds.size() - 2]);
        EXPECT_EQ(1u, s->returned_unused);
        EXPECT_EQ(OZ_HTTP_EVENT_FINISHED, s->kinds.back());
        EXPECT_EQ(-1, s->result);
        // A request that has finished can no longer be cancelled, so its id is refused.
        EXPECT_EQ(-1, mini_http_cancel(id));
    });
}

}  // namespace
