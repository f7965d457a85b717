// HTTP exchanges of the member login as HTTP jobs of a running download
// manager, against small servers on 127.0.0.1: reply bodies by length, in
// chunks and up to the end of the connection, into memory and into a file;
// bad, short, oversized and silent replies; the early finish of running
// exchanges.
#include "engine/services/member_proto_http.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/kernel/http_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/services/member_exchange_test_util.h"

namespace {

using namespace membertest;

// A server that reads one request (head and Content-Length body) per
// connection, keeps it, and answers with the segments of its script.
class ScriptServer {
  public:
    // Segments go out one after another with a pause between them, so a test chooses where a reply
    // is cut. An empty list without silent means the request is read and the connection then ends
    // with no reply byte.
    struct Answer {
        std::vector<std::string> segments;
        bool silent = false;  // say nothing and keep the connection until the client goes
    };

    explicit ScriptServer(Answer answer) : answer_(std::move(answer)), server_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // Stays empty until a whole request has been read. If several connections come, it holds the
    // one stored last. The copy is made under the lock because serve writes the string from the
    // server's side.
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

  private:
    // Reads until the head and the announced body are complete, stores the request, then plays the
    // script. Returning is what ends the connection, and the replies without a length and those
    // cut short depend on that.
    void serve(int fd) {
        std::string in;
        char buf[4096];
        // npos means that the blank line ending the head has not arrived yet. After that it holds
        // the full size of the request in bytes.
        size_t need = std::string::npos;
        while (!server_.stopping().load()) {
            if (need == std::string::npos) {
                const size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t length = 0;
                    const size_t at = in.find("Content-Length: ");
                    // The header counts only if it starts before the blank line, so the same text
                    // inside a body is not taken for it. The 16 skips "Content-Length: ", and
                    // stoul stops at the carriage return. With the blank line at offset 40 and a
                    // length of 18, need becomes 40 + 4 + 18 = 62.
                    if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
                    need = end + 4 + length;
                }
            }
            if (need != std::string::npos && in.size() >= need) break;
            // Waits in short slices so that the loop comes back to the stopping flag even when the
            // client sends nothing.
            if (!socktest::readable(fd, 20)) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored before the first reply byte goes out, so a test that has seen the exchange
            // succeed finds the request here without waiting.
            request_ = in;
        }
        for (size_t i = 0; i < answer_.segments.size(); ++i) {
            // Without the pause TCP could join the segments into one read on the client's side,
            // and the cases that cut a head, a body or a chunk would no longer exercise the
            // joining of pieces.
            if (i > 0) std::this_thread::sleep_for(20ms);
            if (!socktest::write_full(fd, answer_.segments[i].data(), answer_.segments[i].size())) return;
        }
        if (!answer_.silent) return;
        // Keeps the connection open and discards what still comes in. It ends when the client
        // closes, on a receive error or when the server is stopping.
        while (!server_.stopping().load()) {
            if (socktest::readable(fd, 20) && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    Answer answer_;
    std::mutex mutex_;
    std::string request_;
    // Declared last so that it is constructed after the answer, mutex and request that its handler
    // uses, and destroyed before them.
    socktest::Server server_;
};

// What the callback reported. The -100 marks a result that was never set, and calls shows whether
// the callback came exactly once.
struct Outcome {
    int32_t result = -100;
    std::string body;
    uint32_t length = 0;
    bool reply_was_ours = false;
    bool on_manager_thread = false;
    int calls = 0;
};

// The download manager's thread.
pthread_t manager_thread() {
    pthread_t t{};
    // The value is read straight after this call, so the helper relies on on_tm having run the
    // function by the time it returns.
    on_tm([&] { t = pthread_self(); });
    return t;
}

// Receives the callback of one exchange on the manager's thread and hands the result to the test
// thread under a mutex. The exchange holds plain pointers to this object and its buffer, so both
// must stay in place until the callback has come.
class Collector {
  public:
    static void callback(void* user, int32_t result, char* reply, uint32_t len) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->out_.calls += 1;
        self->out_.result = result;
        self->out_.length = len;
        self->out_.reply_was_ours = reply == self->buffer.data();
        self->out_.on_manager_thread = pthread_equal(pthread_self(), self->manager) != 0;
        // The body is copied only on success. The length is recorded in any case, so that failure
        // tests can check that it is zero.
        if (reply != nullptr && result == 0) self->out_.body.assign(reply, len);
        // Notified with the lock still held: the waiting test cannot leave wait and destroy this
        // object before the notification is done.
        self->cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 15000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is the call count, so a callback that came before the wait began is not
        // missed. The result is false if the time runs out first.
        return cv_.wait_for(lock, timeout, [&] { return out_.calls > 0; });
    }
    Outcome outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }
    std::vector<char> buffer;
    // Looked up during construction, so a Collector can be made only while the manager runs, that
    // is after SetUp.
    pthread_t manager = manager_thread();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Outcome out_;
};

class MemberHttp : public ::testing::Test {
  protected:
    test_util::TempDir dir_{"nimbera_member_http"};

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_manager(dir_.path())); }
    void TearDown() override {
        // The jobs must be gone before the manager is shut down. This is an EXPECT so that the
        // shutdown below still happens when a job is left over.
        EXPECT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
        ozr_uninit();
    }

    // Starts an exchange on the task-manager thread; its start result.
    static int32_t start_param(const MEMBER_HTTP_PARAM* p) {
        int32_t ret = -100;
        on_tm([&] { ret = member_http_start(p, nullptr); });
        return ret;
    }
    // Fills the parameters for a reply into the collector's buffer or, when file is given, into
    // that file with no buffer at all. The struct and often the URL string die soon after this
    // call while the exchange goes on, so the job must not depend on them later.
    int32_t start(Collector* c, const std::string& url, const char* body = nullptr, uint32_t capacity = 1024,
                  const char* file = nullptr, uint32_t timeout_s = 5) {
        c->buffer.assign(capacity, '\0');
        MEMBER_HTTP_PARAM p{};
        p.url = url.c_str();
        p.url_len = uint32_t(url.size());
        p.body = body;
        // A null body and an empty one both give length 0 but differ in the pointer, which is how
        // the refusal test asks for a POST without a body.
        p.body_len = body != nullptr ? uint32_t(std::strlen(body)) : 0;
        p.reply = file == nullptr ? c->buffer.data() : nullptr;
        p.reply_capacity = file == nullptr ? capacity : 0;
        p.file_path = file;
        p.timeout_s = timeout_s;
        p.callback = Collector::callback;
        p.user_data = c;
        return start_param(&p);
    }

    // One whole exchange without a request body. It uses EXPECT because the ASSERT macros return
    // without a value and do not compile in a function that returns an Outcome.
    Outcome run(const ScriptServer& server, uint32_t capacity = 1024) {
        Collector c;
        EXPECT_EQ(0, start(&c, server.url(), nullptr, capacity));
        EXPECT_TRUE(c.wait());
        return c.outcome();
    }
};

// The argument must be complete header lines, each with its own line end, because only the closing
// blank line is added here.
std::string ok_head(const std::string& more = "") { return "HTTP/1.1 200 OK\r\n" + more + "\r\n"; }

TEST_F(MemberHttp, ReplyBodiesByLengthInChunksAndToTheEnd) {
    struct Case {
        const char* what;
        std::vector<std::string> segments;
        std::string body;
    };
    const std::string b300(300, 'b');
    // The case in pieces cuts the head inside a header name and splits the 300 body bytes into 100
    // and 200. The chunked case joins 5 and 6 bytes into the 11 of "hello world".
    const std::vector<Case> cases = {
        {"length", {ok_head("Content-Length: 5\r\n") + "hello"}, "hello"},
        {"length, bytes beyond it ignored", {ok_head("Content-Length: 5\r\n") + "hello+extra"}, "hello"},
        {"head and body in pieces",
         {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 300\r\n\r\n" + b300.substr(0, 100), b300.substr(100)},
         b300},
        {"chunks in pieces",
         {ok_head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
         "hello world"},
        {"up to the end of the connection", {ok_head() + "until", " close"}, "until close"},
        {"206 is a success too", {"HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nok"}, "ok"},
    };
    for (const Case& c : cases) {
        ScriptServer server({c.segments});
        const Outcome o = run(server);
        EXPECT_EQ(0, o.result) << c.what;
        EXPECT_EQ(c.body, o.body) << c.what;
        EXPECT_EQ(c.body.size(), o.length) << c.what;
        EXPECT_TRUE(o.reply_was_ours) << c.what;
        EXPECT_TRUE(o.on_manager_thread) << c.what;
        EXPECT_EQ(1, o.calls) << c.what;
    }
}

TEST_F(MemberHttp, ARedirectIsFollowed) {
    // The target is created first because its port goes into the Location header of the other
    // server.
    ScriptServer target({{ok_head("Content-Length: 5\r\n") + "moved"}});
    ScriptServer first({{"HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\nContent-Length: 0\r\n\r\n"}});
    const Outcome o = run(first);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("moved", o.body);
    // A find result of 0 means that the request begins with this line, so the redirect's path was
    // used, not the first one.
    EXPECT_EQ(0u, target.request().find("GET /there HTTP/1.1\r\n"));
}

TEST_F(MemberHttp, BadShortAndOversizedRepliesFailWithTheirCodes) {
    struct Case {
        const char* what;
        std::vector<std::string> segments;
        int32_t want;
    };
    // The buffer holds 100 bytes, so 101 is the smallest overflow. Chunk sizes are hexadecimal:
    // two chunks of 40 are 64 bytes each, the first fits and the second would reach 128. In the
    // cut chunk, 10 announces 16 bytes and 3 arrive.
    const std::vector<Case> cases = {
        {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"}, 404},
        {"empty body by length", {ok_head("Content-Length: 0\r\n")}, HTTP_ERR_BAD_FILE},
        {"length above the buffer",
         {ok_head("Content-Length: 101\r\n") + std::string(101, 'x')},
         HTTP_ERR_BODY_OVERFLOW},
        {"chunks above the buffer",
         {ok_head("Transfer-Encoding: chunked\r\n") + "40\r\n" + std::string(64, 'x') + "\r\n40\r\n" +
          std::string(64, 'y') + "\r\n0\r\n\r\n"},
         HTTP_ERR_BODY_OVERFLOW},
        {"body to the end above the buffer", {ok_head() + std::string(101, 'x')}, HTTP_ERR_BODY_OVERFLOW},
        {"malformed chunk size",
         {ok_head("Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n"},
         HTTP_ERR_BAD_CHUNK},
        {"chunk without its line end",
         {ok_head("Transfer-Encoding: chunked\r\n") + "2\r\nhiXX0\r\n\r\n"},
         HTTP_ERR_BAD_CHUNK},
        {"chunk size line too long",
         {ok_head("Transfer-Encoding: chunked\r\n") + std::string(300, '0') + "1\r\n"},  // past 256 characters
         HTTP_ERR_BAD_CHUNK},
        {"body cut short", {ok_head("Content-Length: 50\r\n") + std::string(20, 'x')}, ERR_PEER_CLOSED},
        {"chunks cut short", {ok_head("Transfer-Encoding: chunked\r\n") + "10\r\nabc"}, ERR_PEER_CLOSED},
        {"nothing at all", {}, ERR_PEER_CLOSED},
        {"head cut short", {"HTTP/1.1 200 OK\r\nContent-Le"}, ERR_PEER_CLOSED},
        {"no HTTP head", {"garbage without a head\r\n\r\n"}, ERR_PEER_CLOSED},
        {"status line without a number", {"HTTP/1.1 OK\r\n\r\n"}, HTTP_ERR_STATUS_ZERO},
        {"head above 8 KiB", {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'h') + "\r\n\r\n"}, HTTP_ERR_HEAD_OVERFLOW},
    };
    for (const Case& c : cases) {
        ScriptServer server({c.segments});
        const Outcome o = run(server, 100);
        EXPECT_EQ(c.want, o.result) << c.what;
        // The length is zero even where part of the body did arrive, as with 20 of 50 bytes.
        EXPECT_EQ(0u, o.length) << c.what;
        EXPECT_EQ(1, o.calls) << c.what;
    }
}

TEST_F(MemberHttp, PostSendsTheEngineClientsHeadAndTheWholeBody) {
    ScriptServer server({{ok_head("Content-Length: 2\r\n") + "ok"}});
    Collector c;
    // The explicit length 4 keeps the three zero bytes, at which a plain C string would end. With
    // the 14 characters of text the body is 18 bytes, so a job that measured it as a string would
    // send too little.
    const std::string body = std::string("\x64\x00\x00\x00", 4) + "binary command";
    std::string copy = body;  // the job keeps its own copy: the caller's buffer may change at once
    MEMBER_HTTP_PARAM p{};
    const std::string url = server.url("/");
    c.buffer.assign(64, '\0');
    p.url = url.c_str();
    p.url_len = uint32_t(url.size());
    p.body = copy.data();
    p.body_len = uint32_t(copy.size());
    p.reply = c.buffer.data();
    p.reply_capacity = 64;
    p.timeout_s = 5;
    p.callback = Collector::callback;
    p.user_data = &c;
    on_tm([&] {
        ASSERT_EQ(0, member_http_start(&p, nullptr));
        // Same size, so the characters change in place and a job that had kept the pointer would
        // send the letter Z. Being in the same function on the manager's thread, it runs before
        // the job can go on there.
        copy.assign(copy.size(), 'Z');  // at once, before the job has sent anything
    });
    copy.assign(copy.size(), 'Z');
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(0, c.outcome().result);
    const std::string req = server.request();
    EXPECT_EQ(0u, req.find("POST / HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
    EXPECT_NE(std::string::npos, req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
    EXPECT_EQ(body, req.substr(req.size() - body.size()));
}

TEST_F(MemberHttp, SilentServerEndsWithTheTimeOutAndARefusedConnectWithItsCode) {
    ScriptServer silent({{}, true});
    Collector c;
    const auto t0 = std::chrono::steady_clock::now();
    // The last argument is a time-out of one second. The bounds below leave 100 ms of slack under
    // it and ample room above it for a slow machine.
    ASSERT_EQ(0, start(&c, silent.url(), nullptr, 64, nullptr, 1));
    ASSERT_TRUE(c.wait());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(-1, c.outcome().result);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5000ms);
    Collector refused;
    ASSERT_EQ(0, start(&refused, "http://127.0.0.1:" + std::to_string(socktest::closed_port()) + "/"));
    ASSERT_TRUE(refused.wait());
    // Only a nonzero code is required here, while the silent server must give exactly -1.
    EXPECT_NE(0, refused.outcome().result);
    EXPECT_EQ(1, refused.outcome().calls);
}

TEST_F(MemberHttp, ReplyIntoAFileReplacesWhatWasThereWithoutFollowingLinks) {
    ScriptServer server({{ok_head("Content-Length: 6\r\n") + "PHOTO!"}});
    const std::string path = dir_.file("face.jpg.tmp");
    // The old content is longer than the new one: if the file were overwritten without being cut,
    // 94 old bytes would remain after the 6 new ones and the comparison would fail.
    test_util::write_file(path, std::string(100, 'o'));
    Collector c;
    ASSERT_EQ(0, start(&c, server.url("/face.jpg"), nullptr, 0, path.c_str()));
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(0, c.outcome().result);
    EXPECT_EQ(6u, c.outcome().length);
    EXPECT_EQ("PHOTO!", test_util::read_text(path));
    EXPECT_EQ(0u, server.request().find("GET /face.jpg HTTP/1.1\r\n"));
    // A link at the path is replaced by the file, its target left alone.
    const std::string target = dir_.file("target");
    test_util::write_file(target, std::string("KEEP"));
    // symlink fails when the name already exists, so the file of the first exchange has to go
    // first.
    std::remove(path.c_str());
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    ScriptServer again({{ok_head() + std::string(5000, 'p')}});
    Collector c2;
    ASSERT_EQ(0, start(&c2, again.url("/face.jpg"), nullptr, 0, path.c_str()));
    ASSERT_TRUE(c2.wait());
    EXPECT_EQ(0, c2.outcome().result);
    EXPECT_EQ(5000u, c2.outcome().length);
    EXPECT_EQ("KEEP", test_util::read_text(target));
    struct stat st {};
    // lstat looks at the path itself. stat would follow a link that was still there and report the
    // regular file behind it.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(5000, st.st_size);
}

TEST_F(MemberHttp, FinishAllEndsRunningExchangesOnceWithMinusOne) {
    ScriptServer silent({{}, true});
    Collector a;
    Collector b;
    // Thirty seconds is far longer than the test runs, so a -1 below comes from the finish and not
    // from the time-out.
    ASSERT_EQ(0, start(&a, silent.url(), nullptr, 64, nullptr, 30));
    ASSERT_EQ(0, start(&b, silent.url(), nullptr, 64, nullptr, 30));
    // A stored request shows that at least one of the two exchanges has really reached the server
    // before they are ended.
    ASSERT_TRUE(eventually([&] { return !silent.request().empty(); }));
    on_tm([] { member_http_finish_all(); });
    // Called at once, within the finish.
    EXPECT_EQ(1, a.outcome().calls);
    EXPECT_EQ(-1, a.outcome().result);
    EXPECT_EQ(1, b.outcome().calls);
    EXPECT_TRUE(eventually([] { return member_http_test_jobs() == 0; }, 5000ms));
    // Leaves time for a late second callback, which would raise the counts checked next.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, a.outcome().calls);
    EXPECT_EQ(1, b.outcome().calls);
}

// A refused start reports through its return value alone: the callback is not called and no job
// remains, which the last two checks confirm for all the attempts together.
TEST_F(MemberHttp, StartRefusesWhatItCannotRun) {
    Collector c;
    EXPECT_EQ(HTTP_ERR_BAD_URL, start(&c, "ftp://127.0.0.1:1/file"));
    EXPECT_EQ(HTTP_ERR_BAD_URL, start(&c, "http://"));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, start(&c, "http://127.0.0.1:1/", "", 64));  // a POST without a body
    // Zeroed, so both the reply buffer and the file path are null while the URL and the callback
    // are valid. The missing target is then the only thing left to refuse.
    MEMBER_HTTP_PARAM p{};
    p.url = "http://127.0.0.1:1/";
    p.url_len = uint32_t(std::strlen(p.url));
    p.callback = Collector::callback;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, start_param(&p));  // no reply target
    EXPECT_EQ(ERR_INVALID_ARGUMENT, start_param(nullptr));
    EXPECT_EQ(0, c.outcome().calls);
    EXPECT_EQ(0u, member_http_test_jobs());
}

}  // namespace
