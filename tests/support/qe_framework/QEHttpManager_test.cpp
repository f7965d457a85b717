// The HTTP request manager against a loopback server that counts exchanges:
// duplicate suppression, tokens, delegates, repeats, statuses, transport
// errors, the block form, main-thread delivery after the queue entry is
// dropped, uploads, log lines without secrets, and file downloads through a
// temporary file (missing folders, failures, replacement, cancelling).
#include "qe_framework/QEHttpManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/app_environment.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "support/qe_framework/loopback_http_server.h"

namespace {

// Sends requests through the shared manager to a loopback server and checks both sides: what the
// delegate or block was told, and how many exchanges the server saw. Answers arrive on the main
// run loop, so a test sends, then runs that loop until the expected calls are recorded. Each
// recorded call also notes the thread and the manager's queue lengths at that moment, which shows
// that an entry leaves the queue before its callback. Requests to "/hold" stay unanswered until
// the server is released, which lets tests look at the state in mid-transfer. Download tests
// compare folder listings to follow the temporary file from creation to renaming or removal.
constexpr double kWait = 60;  // seconds; generous for a loaded machine

// One callback as the delegate saw it. Fields that a kind of callback doesn't supply keep their
// defaults, such as status 0 for a failure.
struct Call {
    std::string kind;  // "response", "fail", "downloaded", "downloadFailed"
    int status = 0;
    int token = 0;
    Value userData;
    std::string body;
    std::string path;
    std::shared_ptr<NSError> error;
    bool onMain = false;
    // This and the next count are taken inside the callback; 0 means the request's own entry was
    // already gone and no other was waiting.
    size_t messagesLeft = 0;
    size_t downloadsLeft = 0;
};

class RecordingDelegate : public QEHttpConnDelegate {
  public:
    std::vector<Call> calls;

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override {
        // Built first, so the thread and queue counts are taken at the start of the callback.
        Call c = base("response");
        c.status = response->statusCode;
        c.token = response->token;
        c.userData = response->userData;
        // The bytes are copied, because the reference is not to be relied on once the callback has
        // returned.
        c.body.assign(data.begin(), data.end());
        calls.push_back(c);
        return true;
    }
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override {
        Call c = base("fail");
        // No response exists for a failure, so the token comes from the request itself.
        c.token = request->token();
        c.error = error;
        calls.push_back(c);
        return true;
    }
    bool fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath) override {
        Call c = base("downloaded");
        // The response pointer is checked before use; without one, status and token are recorded
        // as 0.
        c.status = response ? response->statusCode : 0;
        c.token = response ? response->token : 0;
        c.path = filePath;
        calls.push_back(c);
        return true;
    }
    bool fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>& request,
                             const std::shared_ptr<NSError>& error) override {
        Call c = base("downloadFailed");
        c.token = request->token();
        c.error = error;
        calls.push_back(c);
        return true;
    }

  private:
    static Call base(const char* kind) {
        Call c;
        c.kind = kind;
        c.onMain = RunLoop::main().isMainThread();
        c.messagesLeft = QEHttpManager::sharedManager()->messageCount();
        c.downloadsLeft = QEHttpManager::sharedManager()->downloadCount();
        return c;
    }
};

class HttpManagerTest : public ::testing::Test {
  protected:
    // The recorded calls ask the run loop whether they are on the main thread, so the thread
    // running the test is declared as such before anything is sent.
    void SetUp() override { RunLoop::main().setMainThread(); }

    std::shared_ptr<QEHttpManager> manager() { return QEHttpManager::sharedManager(); }

    // Runs the main run loop until the delegate has n calls.
    bool waitCalls(const std::shared_ptr<RecordingDelegate>& d, size_t n) {
        // The wait ends at n calls or more, so a surplus call doesn't show here; tests that forbid
        // one check the exact size afterwards.
        return RunLoop::main().runUntil([&] { return d->calls.size() >= n; }, kWait);
    }
    // Runs the main run loop until the manager holds no request or download.
    bool waitIdle() {
        return RunLoop::main().runUntil(
            [&] { return manager()->messageCount() == 0 && manager()->downloadCount() == 0; }, kWait);
    }

    // Declared before the server, so it is built first and destroyed last.
    AppEnvironment env_;
    LoopbackHttpServer server_;
};

TEST_F(HttpManagerTest, EqualRequestsAreSentOnceAndAnsweredOnce) {
    auto d = std::make_shared<RecordingDelegate>();
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), "a=1"), d);
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), "a=1"), d);
    // Checked before the run loop turns: the first request is still queued and the equal second
    // one was dropped on sending.
    EXPECT_EQ(manager()->messageCount(), 1u);
    ASSERT_TRUE(waitCalls(d, 1));
    // After the first answer the remaining work is run as well, so a wrongly sent duplicate would
    // have time to show in the counts below.
    ASSERT_TRUE(waitIdle());
    env_.runUntilIdle();
    EXPECT_EQ(server_.exchangeCount(), 1u);
    ASSERT_EQ(d->calls.size(), 1u);
    EXPECT_EQ(d->calls[0].kind, "response");
    EXPECT_EQ(d->calls[0].status, 200);
    EXPECT_EQ(d->calls[0].body, "ok /ok?a=1");
    EXPECT_TRUE(d->calls[0].onMain);
    EXPECT_EQ(d->calls[0].messagesLeft, 0u);  // the entry went before the callback

    // Once answered, an equal request is sent again.
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), "a=1"), d);
    ASSERT_TRUE(waitCalls(d, 2));
    // Suppression covers requests that are still queued, not ones already answered.
    EXPECT_EQ(server_.exchangeCount(), 2u);
}

// A request sent while a slow one is out is answered at once, also when the
// pool has one idle worker that the slow one wakes.
TEST_F(HttpManagerTest, ASlowRequestHoldsNoOtherBack) {
    auto d = std::make_shared<RecordingDelegate>();
    // This warm-up leaves a worker idle, which the comment above names as the special case.
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), "warm=1"), d);
    ASSERT_TRUE(waitCalls(d, 1));
    // The worker of the first request is idle now: the slow one wakes it.
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/hold"), ""), d);
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), "fast=1"), d);
    ASSERT_TRUE(waitCalls(d, 2));
    EXPECT_EQ(d->calls.back().body, "ok /ok?fast=1") << "answered while the slow one is held";
    // Lets the held request finish; without this the wait for the third call would run until its
    // time limit.
    server_.release();
    ASSERT_TRUE(waitCalls(d, 3));
}

TEST_F(HttpManagerTest, RequestsThatDifferAreEachSentAndAnswered) {
    struct Case {
        const char* name;
        // Each case changes a single property of two otherwise equal requests, so that property
        // alone must keep both in the queue.
        int tokenA, tokenB;
        bool twoDelegates;
        bool repeated;
    };
    const Case cases[] = {
        {"tokens 1 and 2", 1, 2, false, false},
        {"two delegates", 0, 0, true, false},
        {"repeated", 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server counts across all cases of the loop, so each case measures its own
        // difference.
        const size_t before = server_.exchangeCount();
        auto d1 = std::make_shared<RecordingDelegate>();
        // Without a second delegate both names point to one object, and the d2 != d1 checks below
        // keep its calls from being counted twice.
        auto d2 = c.twoDelegates ? std::make_shared<RecordingDelegate>() : d1;
        auto a = QEHttpRequest::postRequestWithURL(server_.url("/ok"), "x=1");
        auto b = QEHttpRequest::postRequestWithURL(server_.url("/ok"), "x=1");
        a->setToken(c.tokenA);
        b->setToken(c.tokenB);
        a->setUserData(Value("first"));
        // Both carry the same user data, since different data would already make the requests
        // unequal.
        b->setUserData(Value("first"));
        // Marking the second request is enough to have it queued beside an equal one.
        b->setRepeated(c.repeated);
        manager()->sendHttpRequest(a, d1);
        manager()->sendHttpRequest(b, d2);
        EXPECT_EQ(manager()->messageCount(), 2u);
        ASSERT_TRUE(
            RunLoop::main().runUntil([&] { return d1->calls.size() + (d2 != d1 ? d2->calls.size() : 0) >= 2; }, kWait));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(server_.exchangeCount() - before, 2u);
        std::vector<Call> all = d1->calls;
        if (d2 != d1) all.insert(all.end(), d2->calls.begin(), d2->calls.end());
        ASSERT_EQ(all.size(), 2u);
        std::vector<int> tokens;
        for (const Call& call : all) {
            EXPECT_EQ(call.kind, "response");
            EXPECT_TRUE(call.onMain);
            EXPECT_EQ(call.userData, Value("first"));
            tokens.push_back(call.token);
        }
        // The two answers may come in either order, so the tokens are sorted before comparing: {1,
        // 2} in the first case, {0, 0} in the others.
        std::sort(tokens.begin(), tokens.end());
        EXPECT_EQ(tokens, (std::vector<int>{std::min(c.tokenA, c.tokenB), std::max(c.tokenA, c.tokenB)}));
        if (!c.repeated) {
            // Unequal entries: the first callback still saw the other one queued.
            const size_t left0 = all[0].messagesLeft, left1 = all[1].messagesLeft;
            // The first callback sees one entry left and the second none. Taking the larger and
            // the smaller value makes the check independent of which answer came first.
            EXPECT_EQ(std::max(left0, left1), 1u);
            EXPECT_EQ(std::min(left0, left1), 0u);
        }
    }
}

TEST_F(HttpManagerTest, StatusesReachTheDelegateAndTransportErrorsFail) {
    auto d = std::make_shared<RecordingDelegate>();
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/404"), ""), d);
    ASSERT_TRUE(waitCalls(d, 1));
    // An HTTP error status is still an answer; it arrives as a response with its body and not as a
    // failure.
    EXPECT_EQ(d->calls[0].kind, "response");
    EXPECT_EQ(d->calls[0].status, 404);
    EXPECT_EQ(d->calls[0].body, "missing");

    // A port number with no listener behind it, so the connection is refused.
    const int closedPort = test_util::free_port();
    ASSERT_GT(closedPort, 0);
    auto refused = QEHttpRequest::requestWithURL("http://127.0.0.1:" + std::to_string(closedPort) + "/x", "");
    // The three failures may arrive in any order; the token finds this one among them.
    refused->setToken(9);
    manager()->sendHttpRequest(refused, d);
    // Addresses the client does not speak fail too, without any exchange.
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL("file:///etc/passwd", ""), d);
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL("", ""), d);
    // One response and three failures. Even addresses that never lead to a connection are reported
    // through the delegate.
    ASSERT_TRUE(waitCalls(d, 4));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(d->calls[i].kind, "fail");
        ASSERT_TRUE(d->calls[i].error);
        EXPECT_EQ(d->calls[i].error->domain(), "NSURLErrorDomain");
        EXPECT_TRUE(d->calls[i].onMain);
    }
    int refusedSeen = 0;
    for (const Call& call : d->calls)
        if (call.token == 9) {
            ++refusedSeen;
            EXPECT_EQ(call.error->code(), QEHttpErrorCannotConnectToHost);
        }
    EXPECT_EQ(refusedSeen, 1);
    // Still the single exchange for "/404": none of the failed requests reached the server.
    EXPECT_EQ(server_.exchangeCount(), 1u);

    // A delegate that implements nothing is not called and nothing breaks.
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/ok"), ""),
                               std::make_shared<QEHttpConnDelegate>());
    // This delegate records nothing, so the empty queue is the only sign that the request is done.
    ASSERT_TRUE(waitIdle());
}

TEST_F(HttpManagerTest, BlockFormGetsResponseDataOrError) {
    struct Result {
        // Remains -1 when no response came, which no answered request would record.
        int status = -1;
        std::string body;
        // Kept apart from the body, because an empty body and no data at all would otherwise look
        // alike.
        bool hadData = false;
        bool hadResponse = false;
        std::shared_ptr<NSError> error;
        std::string encoding;
    };
    std::vector<Result> results;
    // Collects into a local list by reference, so each request sent with it must be finished
    // before the test returns; the waits below see to that.
    auto handler = [&](const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>* data,
                       const std::shared_ptr<NSError>& error) {
        Result r;
        r.hadResponse = response != nullptr;
        r.hadData = data != nullptr;
        if (response) r.status = response->statusCode;
        // The encoding is optional and is read only when the response declares one.
        if (response && response->encoding) r.encoding = *response->encoding;
        if (data) r.body.assign(data->begin(), data->end());
        r.error = error;
        results.push_back(r);
    };
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL(server_.url("/text/hi"), ""), handler);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return results.size() == 1; }, kWait));
    EXPECT_EQ(results[0].status, 200);
    EXPECT_EQ(results[0].body, "hi");
    EXPECT_EQ(results[0].encoding, "utf-8");
    EXPECT_FALSE(results[0].error);

    const int closedPort = test_util::free_port();
    manager()->sendHttpRequest(QEHttpRequest::requestWithURL("http://127.0.0.1:" + std::to_string(closedPort), ""),
                               handler);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return results.size() == 2; }, kWait));
    // On a transport error the block gets null for both response and data, and an error object in
    // their place.
    EXPECT_FALSE(results[1].hadResponse);
    EXPECT_FALSE(results[1].hadData);
    ASSERT_TRUE(results[1].error);
}

TEST_F(HttpManagerTest, ConstructorsAndUpload) {
    EXPECT_EQ(QEHttpRequest::requestWithURL("http://h/p", "")->URL, "http://h/p");
    // The parameters are joined with a question mark, which is left out when they are empty, as in
    // the line above.
    EXPECT_EQ(QEHttpRequest::requestWithURL("http://h/p", "a=b")->URL, "http://h/p?a=b");
    auto post = QEHttpRequest::postRequestWithURL("http://h/p", "a=b");
    EXPECT_EQ(post->HTTPMethod, "POST");
    // A POST carries the same text in its body and leaves the address unchanged.
    EXPECT_EQ(std::string(post->HTTPBody.begin(), post->HTTPBody.end()), "a=b");
    EXPECT_TRUE(post->allHTTPHeaderFields.empty());
    EXPECT_TRUE(QEHttpRequest::postRequestWithURL("http://h/p", "")->HTTPBody.empty());
    EXPECT_EQ(QEHttpRequest::requestWithURL("http://h/p", "")->timeoutInterval, 60.0);
    // Parameters come out in key order, not in the order given, and the space becomes %20 rather
    // than a plus sign.
    EXPECT_EQ(QEHttpRequest::requestWithURL("http://h/p", ValueDictionary{{"b", Value("x y")}, {"a", Value(1)}})->URL,
              "http://h/p?a=1&b=x%20y");
    EXPECT_EQ(QEHttpRequest::requestWithURL("http://h/p", ValueDictionary{})->URL, "http://h/p");
    auto postParams = QEHttpRequest::postRequestWithURL("http://h/p", ValueDictionary{{"k", Value("v")}});
    EXPECT_EQ(std::string(postParams->HTTPBody.begin(), postParams->HTTPBody.end()), "k=v");

    // Equality: address, method, header fields (any case), body, token, user data.
    auto a = QEHttpRequest::postRequestWithURL("http://h/p", "a=b");
    auto b = QEHttpRequest::postRequestWithURL("http://h/p", "a=b");
    a->setValue("1", "X-Field");
    // Field names are compared without regard to case, so X-Field and x-field count as the same
    // field.
    b->setValue("1", "x-field");
    EXPECT_TRUE(a->isEqual(*b));
    // User data takes part in equality, so giving it to one request alone separates the two until
    // the other gets the same.
    b->setUserData(Value("u"));
    EXPECT_FALSE(a->isEqual(*b));
    a->setUserData(Value("u"));
    EXPECT_TRUE(a->isEqual(*b));
    // The method alone is enough to make otherwise equal requests differ.
    b->HTTPMethod = "PUT";
    EXPECT_FALSE(a->isEqual(*b));
    // Two missing requests count as equal; a missing one never equals a real one, as checked
    // further down.
    EXPECT_TRUE(QEHttpRequestsEqual(nullptr, nullptr));

    // Responses: all empty when made from nothing; the declared charset.
    const QEHttpResponse none;
    EXPECT_EQ(none.statusCode, 0);
    EXPECT_TRUE(none.headers.empty());
    EXPECT_FALSE(none.encoding);
    EXPECT_EQ(none.token, 0);
    EXPECT_TRUE(none.userData.isNil());
    // The field name and the word charset match in any case and the quotes are removed, while the
    // value keeps its own case.
    EXPECT_EQ(QEHttpResponse(200, {{"content-type", "text/html; Charset=\"GBK\""}}).encoding, "GBK");
    // With no charset declared the encoding stays unset instead of falling back to a default.
    EXPECT_FALSE(QEHttpResponse(200, {{"Content-Type", "text/html"}}).encoding);
    EXPECT_FALSE(QEHttpRequestsEqual(a, nullptr));

    test_util::TempDir dir;
    const std::string file = dir.file("upload.bin");
    std::string content(1048576, '\0');
    // The pattern repeats every 251 bytes, an odd length that doesn't line up with power-of-two
    // buffers, so a lost, doubled or swapped block would change the content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(test_util::write_file(file, content));
    auto upload = QEHttpRequest::uploadRequestWithURL(server_.url("/upload"), file);
    // Uploads carry their own timeout, unlike the 60 seconds of the plain request above.
    EXPECT_EQ(upload->timeoutInterval, 24.0);
    EXPECT_EQ(upload->cachePolicy, NSURLRequestReloadIgnoringLocalCacheData);
    // The length is known before sending, taken from the file's 1048576 bytes.
    EXPECT_EQ(upload->valueForHTTPHeaderField("content-length"), "1048576");

    auto d = std::make_shared<RecordingDelegate>();
    manager()->sendHttpRequest(upload, d);
    ASSERT_TRUE(waitCalls(d, 1));
    EXPECT_EQ(d->calls[0].kind, "response");
    const auto exchanges = server_.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].method, "POST");
    EXPECT_EQ(exchanges[0].fields.at("content-length"), "1048576");
    EXPECT_EQ(exchanges[0].fields.at("connection"), "Keep-alive");
    // The whole body is compared, so the file must arrive complete and in order.
    EXPECT_EQ(exchanges[0].body, content);
}

// Guards the captured lines, since log messages may come from the manager's worker threads while
// the test runs on the main one.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void captureLog(int32_t, const char* module, const char* message, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Module and message are copied into a string here, so the list doesn't depend on the caller's
    // buffers.
    g_log_lines.push_back(std::string(module) + ": " + message);
}

TEST_F(HttpManagerTest, LogLinesHoldNoQueryCookieOrBody) {
    const int32_t level = log_get_level();
    // The most detailed lines are where private values would most likely appear, so they are
    // captured too.
    log_set_level(LOG_LEVEL_DEBUG);
    log_set_sink(captureLog, nullptr);
    // Query, body and cookie each carry a marker starting with SECRET, as does the failing request
    // further down, so one search covers all of them.
    auto request = QEHttpRequest::postRequestWithURL(server_.url("/ok?session=SECRETQUERY"), "password=SECRETBODY");
    request->setValue("sid=SECRETCOOKIE;", "Cookie");
    auto d = std::make_shared<RecordingDelegate>();
    manager()->sendHttpRequest(request, d);
    const int closedPort = test_util::free_port();
    manager()->sendHttpRequest(
        QEHttpRequest::requestWithURL("http://127.0.0.1:" + std::to_string(closedPort) + "/x", "key=SECRETFAIL"), d);
    // Both the answered and the failing request must be over before the sink is taken away, or
    // their last lines would be missed.
    ASSERT_TRUE(waitCalls(d, 2));
    log_set_sink(nullptr, nullptr);
    log_set_level(level);
    // The cookie did reach the server, so its absence from the log isn't due to its never being
    // sent.
    EXPECT_EQ(server_.exchanges().at(0).fields.at("cookie"), "sid=SECRETCOOKIE;");

    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Guards against an empty pass: with no lines captured, the loop would find no secrets either.
    bool sawPath = false;
    for (const std::string& line : g_log_lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("Cookie"), std::string::npos) << line;
        if (line.find("/ok") != std::string::npos) sawPath = true;
    }
    EXPECT_TRUE(sawPath);
}

// ---- downloads ------------------------------------------------------------------

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A folder that can't be opened gives the same empty list as one without entries.
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    // readdir promises no order, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// "a.mp4.<digits>.<six characters>"
bool isTempNameOf(const std::string& name, const std::string& target) {
    // For target "a.mp4", the name "a.mp4.7654.AbCdEf" leaves the rest "7654.AbCdEf": the dot is
    // at 4, and 11 - 4 - 1 = 6 characters follow it.
    if (name.rfind(target + ".", 0) != 0) return false;
    const std::string rest = name.substr(target.size() + 1);
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != 6) return false;
    // The first character that isn't a digit must be that dot, so everything before it is digits.
    return rest.find_first_not_of("0123456789") == dot;
}

TEST_F(HttpManagerTest, DownloadIntoMissingFolderThroughTemporaryFileBeside) {
    test_util::TempDir dir;
    // Two folder levels are missing, so creating just the last one wouldn't be enough.
    const std::string folder = dir.path() + "/new/sub";
    const std::string target = folder + "/a.mp4";
    auto d = std::make_shared<RecordingDelegate>();
    // The held answer keeps the transfer open while the folder is inspected.
    auto request = QEHttpRequest::requestWithURL(server_.url("/hold"), "");
    request->setToken(5);
    manager()->requestDownload(request, target, d);
    manager()->requestDownload(request, target, d);  // equal: dropped
    EXPECT_EQ(manager()->downloadCount(), 1u);
    // Once the server holds the request, the folder and the temporary file are expected to exist.
    ASSERT_TRUE(server_.waitHeld(1));
    const auto during = listFolder(folder);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(isTempNameOf(during[0], "a.mp4")) << during[0];
    // The seconds since 2001 sit in the name.
    const long long seconds = std::stoll(during[0].substr(6));
    // substr(6) skips "a.mp4." and stoll stops at the next dot. 978307200 is the Unix time of the
    // start of 2001 in UTC; the two minutes of tolerance allow for a slow run.
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr) - 978307200LL), 120.0);
    server_.release();
    ASSERT_TRUE(waitCalls(d, 1));
    EXPECT_EQ(d->calls[0].kind, "downloaded");
    EXPECT_EQ(d->calls[0].status, 200);
    EXPECT_EQ(d->calls[0].token, 5);
    EXPECT_EQ(d->calls[0].path, target);
    EXPECT_TRUE(d->calls[0].onMain);
    EXPECT_EQ(d->calls[0].downloadsLeft, 0u);
    EXPECT_EQ(test_util::read_text(target), LoopbackHttpServer::pattern(2000));
    // The temporary name is gone and only the target remains, with the held answer's 2000 bytes in
    // it.
    EXPECT_EQ(listFolder(folder), std::vector<std::string>{"a.mp4"});
    EXPECT_EQ(server_.exchangeCount(), 1u);
}

TEST_F(HttpManagerTest, FailedDownloadLeavesEarlierFileAndNoTemporary) {
    test_util::TempDir dir;
    const std::string target = dir.file("movie.mkv");
    // The earlier content is there to be lost if a download wrote straight to the target.
    ASSERT_TRUE(test_util::write_file(target, std::string("earlier")));
    auto d = std::make_shared<RecordingDelegate>();
    // Two failures share one target: a transfer that the server doesn't complete and a port that
    // refuses the connection.
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/cut"), ""), target, d);
    const int closedPort = test_util::free_port();
    manager()->requestDownload(QEHttpRequest::requestWithURL("http://127.0.0.1:" + std::to_string(closedPort), ""),
                               target, d);
    ASSERT_TRUE(waitCalls(d, 2));
    for (const Call& call : d->calls) {
        EXPECT_EQ(call.kind, "downloadFailed");
        ASSERT_TRUE(call.error);
        EXPECT_EQ(call.error->domain(), "NSURLErrorDomain");
    }
    EXPECT_EQ(test_util::read_text(target), "earlier");
    // Neither failure may leave a temporary file beside the old one.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"movie.mkv"});
}

TEST_F(HttpManagerTest, SecondDownloadReplacesTheFirst) {
    test_util::TempDir dir;
    const std::string target = dir.file("a.bin");
    auto d = std::make_shared<RecordingDelegate>();
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/size/300"), ""), target, d);
    ASSERT_TRUE(waitCalls(d, 1));
    EXPECT_EQ(test_util::read_text(target), LoopbackHttpServer::pattern(300));
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/text/second"), ""), target, d);
    ASSERT_TRUE(waitCalls(d, 2));
    EXPECT_EQ(d->calls[1].kind, "downloaded");
    // The new content is 6 bytes after 300, so an exact match also shows that no tail of the
    // longer file survived.
    EXPECT_EQ(test_util::read_text(target), "second");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"a.bin"});
    // A 404 answer is a finished download too: its body replaces the file.
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/404"), ""), target, d);
    ASSERT_TRUE(waitCalls(d, 3));
    EXPECT_EQ(d->calls[2].kind, "downloaded");
    EXPECT_EQ(d->calls[2].status, 404);
    EXPECT_EQ(test_util::read_text(target), "missing");
    // No body bytes: reported done, nothing put at the destination.
    const std::string other = dir.file("empty.bin");
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/text/"), ""), other, d);
    ASSERT_TRUE(waitCalls(d, 4));
    EXPECT_EQ(d->calls[3].kind, "downloaded");
    EXPECT_FALSE(test_util::file_exists(other));
    // The bodyless download must not leave its temporary file behind either.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"a.bin"});
}

TEST_F(HttpManagerTest, TwoDownloadsToOnePathUseTwoTemporaryFiles) {
    test_util::TempDir dir;
    const std::string target = dir.file("same.mp4");
    auto d = std::make_shared<RecordingDelegate>();
    auto a = QEHttpRequest::requestWithURL(server_.url("/hold"), "");
    auto b = QEHttpRequest::requestWithURL(server_.url("/hold"), "");
    // Address and target are the same, so without the different token the second request would be
    // dropped as a duplicate.
    b->setToken(2);
    manager()->requestDownload(a, target, d);
    manager()->requestDownload(b, target, d);
    // Both transfers must be open together, or the listing could show a single temporary file.
    ASSERT_TRUE(server_.waitHeld(2));
    const auto during = listFolder(dir.path());
    ASSERT_EQ(during.size(), 2u);
    EXPECT_TRUE(isTempNameOf(during[0], "same.mp4"));
    EXPECT_TRUE(isTempNameOf(during[1], "same.mp4"));
    server_.release();
    ASSERT_TRUE(waitCalls(d, 2));
    EXPECT_EQ(d->calls[0].kind, "downloaded");
    EXPECT_EQ(d->calls[1].kind, "downloaded");
    // Both answers hold the same bytes, so the result doesn't depend on which download is put in
    // place last.
    EXPECT_EQ(test_util::read_text(target), LoopbackHttpServer::pattern(2000));
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"same.mp4"});
}

TEST_F(HttpManagerTest, CancelledDownloadStopsRemovesItsFileAndCallsNothing) {
    test_util::TempDir dir;
    const std::string target = dir.file("c.mp4");
    auto d = std::make_shared<RecordingDelegate>();
    auto request = QEHttpRequest::requestWithURL(server_.url("/hold"), "");
    EXPECT_FALSE(manager()->cancelDownload(request));  // not downloading
    manager()->requestDownload(request, target, d);
    ASSERT_TRUE(server_.waitHeld(1));
    EXPECT_EQ(listFolder(dir.path()).size(), 1u);
    // A newly made equal request cancels the download, so the match is by equality and not by
    // object.
    EXPECT_TRUE(manager()->cancelDownload(QEHttpRequest::requestWithURL(server_.url("/hold"), "")));
    // The entry left with the first cancel, so a second one finds nothing.
    EXPECT_FALSE(manager()->cancelDownload(request));
    EXPECT_EQ(manager()->downloadCount(), 0u);
    // The transfer stops by itself (the server still holds its answer) and
    // its temporary file goes.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return listFolder(dir.path()).empty(); }, kWait));
    // Gives a stray callback the chance to arrive before the list of calls is checked for being
    // empty.
    env_.runUntilIdle();
    EXPECT_TRUE(d->calls.empty());
    EXPECT_FALSE(test_util::file_exists(target));
}

TEST_F(HttpManagerTest, DownloadThatCannotBePutInPlaceFails) {
    test_util::TempDir dir;
    const std::string target = dir.file("taken");
    // A folder stands at the target, and a file can't be renamed over it.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_TRUE(test_util::write_file(target + "/inside", std::string("x")));
    auto d = std::make_shared<RecordingDelegate>();
    manager()->requestDownload(QEHttpRequest::requestWithURL(server_.url("/size/10"), ""), target, d);
    ASSERT_TRUE(waitCalls(d, 1));
    EXPECT_EQ(d->calls[0].kind, "downloadFailed");
    ASSERT_TRUE(d->calls[0].error);
    // The transfer itself succeeds; the failure reported is that of the final move.
    EXPECT_EQ(d->calls[0].error->code(), QEHttpErrorCannotMoveFile);
    // The temporary file is removed after the failed move, and the folder in its way keeps its
    // content.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(listFolder(target), std::vector<std::string>{"inside"});
}

}  // namespace
