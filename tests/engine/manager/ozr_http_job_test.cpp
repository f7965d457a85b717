// HTTP jobs and cloud play through the public task API, over the whole
// download manager and the engine, against nginx and the python echo server
// on 127.0.0.1: a download compared with curl, POST bodies from memory and
// from a file, cancel, failures, the thread of the outcome; memory-only
// cloud-play tasks and cloud play on a task-table task.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/kernel/global_connect_manager.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/kernel/mini_http.h"
#include "engine/manager/oz_api.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/ozr_http_job.h"
#include "engine/manager/vod_table.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"

namespace {

using namespace std::chrono_literals;

// Polls the condition on the calling thread every 20 ms. The check after the loop matters: a
// condition that comes true during the last sleep still counts. The condition runs many times, so
// it must be repeatable and must not hold a lock that the awaited callback needs.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Gives the command's standard output without trailing newlines and spaces, so it compares
// directly with a plain string. When the command cannot be started the result is empty.
std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) out += buf;
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. Each
// character takes the low eight bits of one generator draw.
std::string random_bytes(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

// The python server of the HTTP tests: /echo answers the SHA-1 of a POST body.
class EchoServer {
  public:
    // Starts python in a child process, which reports its port through a file. The parent polls
    // that file up to 400 times, 25 ms apart, about ten seconds in all. If no port turns up, port_
    // stays 0, which the tests check before they build a URL. The file must not exist beforehand,
    // as a number left in it would be taken at once.
    EchoServer(const std::string& root, const std::string& dir) {
        const std::string port_file = dir + "/odd.port";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/http_odd_server.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), port_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
            if (port_ == 0) std::this_thread::sleep_for(25ms);
        }
    }
    // Waiting for the killed child reaps it, so no zombie process stays behind for the rest of the
    // test run.
    ~EchoServer() {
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

// The thread on which the network notification arrived, against which the job callbacks are
// compared. It is atomic because the callback stores it while the test thread polls it in start();
// the zero value means that no notification has come yet.
std::atomic<pthread_t> g_manager_thread{};

void on_network(uint32_t, int32_t, uint32_t) { g_manager_thread.store(pthread_self()); }

// What the callbacks of one job saw.
struct JobSeen {
    // Guards the fields below: callbacks write them on another thread while the test thread reads
    // them.
    std::mutex mu;
    std::vector<uint32_t> kinds;
    uint32_t status = 0;
    // Starts at a value that no test expects, so a result that was not delivered cannot pass for
    // success.
    int32_t result = 99;
    // A count rather than a flag, so that an outcome delivered twice is noticed.
    uint32_t finished = 0;
    uint32_t bytes = 0;
    uint32_t job_id = 0;
    // Starts true and can only turn false, so a single callback on a wrong thread marks the whole
    // job.
    bool on_manager_thread = true;

    // Called with mu held. pthread_t is an opaque type, so the ids are compared with pthread_equal
    // instead of ==.
    void note_thread() {
        if (!pthread_equal(pthread_self(), g_manager_thread.load())) on_manager_thread = false;
    }
    // Takes mu itself, and std::mutex is not recursive: a test has to call this before it takes
    // the lock for its final checks.
    bool done() {
        std::lock_guard<std::mutex> lock(mu);
        return finished > 0;
    }
};

// Event callback of the download jobs. Each event's kind is appended in the order of arrival, so a
// test can compare the whole sequence and find an extra, missing or misplaced event.
void on_job_event(const OZR_HTTP_JOB_EVENT* ev) {
    auto* seen = static_cast<JobSeen*>(ev->user_data);
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->note_thread();
    seen->kinds.push_back(ev->kind);
    seen->job_id = ev->job_id;
    if (ev->kind == OZR_HTTP_JOB_EVENT_HEADER) {
        uint32_t status = 0;
        std::memcpy(&status, ev->header, sizeof(status));  // the first word is the HTTP status
        seen->status = status;
    }
    if (ev->kind == OZR_HTTP_JOB_EVENT_FINISHED) {
        seen->result = ev->result;
        ++seen->finished;
    }
}

// Completion callback of the POST jobs, which report one outcome instead of a series of events, so
// kinds stays empty. A job that ended without a reply has no header, and its status is then
// recorded as 0.
void on_job_done(void* user_data, int32_t result, void*, uint32_t bytes, const OZ_HTTP_REPLY_HEADER* header,
                 const void*) {
    auto* seen = static_cast<JobSeen*>(user_data);
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->note_thread();
    seen->result = result;
    seen->bytes = bytes;
    seen->status = header != nullptr ? header->status : 0;
    ++seen->finished;
}

// Fixture that runs nginx and the whole download manager for each test. Files written under www
// are served by nginx, downloads land in dl, cloud-play cache files in cache, and the manager
// keeps its own data in data. All of them lie in one temporary directory per test.
class OzrJobs : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"ozr_job_test"};
    std::string data, dl, www, cache;
    // Declared after tmp, so it is destroyed first: the server is gone before the directory it
    // serves from.
    std::unique_ptr<httptest::Nginx> nginx;

    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.path() + "/data";
        dl = tmp.path() + "/dl";
        www = tmp.path() + "/www";
        cache = tmp.path() + "/cache";
        // The slow and paced directories match the two nginx locations below, so the directory a
        // test writes its file to picks the speed at which it is served.
        for (const std::string& d : {data, dl, www, www + "/slow", www + "/paced", cache}) ::mkdir(d.c_str(), 0755);
        // The limit holds per connection, not per file: at 64 KiB/s a file of 4 MiB takes 64
        // seconds over one connection, and less when the engine opens several.
        nginx = std::make_unique<httptest::Nginx>(
            tmp.path(), "    location /slow/ { limit_rate 64k; }\n    location /paced/ { limit_rate 256k; }");
        ASSERT_TRUE(nginx->ready());
        start();
    }
    // Kept apart from SetUp so that a test can stop the manager and start it again over the same
    // data directory, with its nginx still running.
    void start() {
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        // The loopback settings go in before the network is opened, so that they are in place when
        // it comes up.
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
        uint32_t n = 0;
        // No buffer is passed, so "buffer too small" is as good an answer here as 0.
        const int32_t rc = ozr_get_task_id_by_state(0, nullptr, &n);
        ASSERT_TRUE(rc == 0 || rc == OZR_ERR_BUFFER_TOO_SMALL) << rc;
        ASSERT_EQ(0, ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())));
        // Registered before the network is opened, because the notification of the opening is what
        // gives g_manager_thread its value.
        ASSERT_EQ(0, ozr_set_network_notify_callback(on_network));
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
        // Without this wait a first job callback could be compared with an empty thread id and be
        // reported as running on the wrong thread.
        ASSERT_TRUE(wait_for([] { return g_manager_thread.load() != pthread_t{}; }));
    }
    void TearDown() override { ozr_uninit(); }

    std::string url_of(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + path;
    }

    // Builds a valid download record that tests then change field by field. The directory and name
    // are copied into the record, but the URL is only pointed to, so the caller's string must
    // outlive the record. This is why the tests keep the URL in a named variable.
    static OZR_HTTP_JOB_PARAM download_param(const std::string& url, const std::string& dir, const std::string& name,
                                             JobSeen* seen) {
        OZR_HTTP_JOB_PARAM p{};
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        std::snprintf(p.directory, sizeof(p.directory), "%s", dir.c_str());
        p.directory_length = static_cast<uint32_t>(dir.size());
        std::snprintf(p.file_name, sizeof(p.file_name), "%s", name.c_str());
        p.file_name_length = static_cast<uint32_t>(name.size());
        p.event_callback = on_job_event;
        p.user_data = seen;
        p.limit = 0xFFFFFFFFu;
        return p;
    }
};

TEST_F(OzrJobs, ADownloadJobWritesTheSameBytesAsCurlAndReplacesTheTarget) {
    // 716,923 bytes, which is no multiple of 1024, so the last piece of the transfer is a partial
    // one.
    const std::string body = random_bytes(700 * 1024 + 123, 7);
    ASSERT_TRUE(test_util::write_file(www + "/movie.bin", body));
    // The old target is longer than the new body (5,000,000 against 716,923 bytes), so a target
    // that was overwritten but not shortened would fail the comparison too.
    ASSERT_TRUE(test_util::write_file(dl + "/movie.bin", std::string(5000000, 'x')));  // replaced, not appended to
    const std::string url = url_of("movie.bin");
    // Curl's copy of the same URL is the reference for the comparison at the end.
    ASSERT_EQ(0, std::system(("curl -s -o '" + tmp.path() + "/curl.bin' '" + url + "'").c_str()));

    JobSeen seen;
    OZR_HTTP_JOB_PARAM p = download_param(url, dl, "movie.bin", &seen);
    uint32_t job = 0;
    ASSERT_EQ(0, ozr_http_download_file(&p, &job));
    EXPECT_NE(0u, job);
    // The id is handed out twice, through the output argument and in the caller's record, and both
    // must agree.
    EXPECT_EQ(job, p.job_id);
    ASSERT_TRUE(wait_for([&] { return seen.done(); }));
    // A second finish or a late event would arrive within this pause and show up in the exact list
    // of kinds below.
    std::this_thread::sleep_for(300ms);  // nothing more comes
    // Declared after seen, so the lock is released before the mutex inside seen is destroyed.
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(0, seen.result);
    EXPECT_EQ((std::vector<uint32_t>{OZR_HTTP_JOB_EVENT_HEADER, OZR_HTTP_JOB_EVENT_FINISHED}), seen.kinds);
    EXPECT_EQ(200u, seen.status);
    EXPECT_EQ(job, seen.job_id);
    EXPECT_TRUE(seen.on_manager_thread);
    // cmp ends with 0 only when content and length both match.
    EXPECT_EQ(0, std::system(("cmp -s '" + tmp.path() + "/curl.bin' '" + dl + "/movie.bin'").c_str()));
}

TEST_F(OzrJobs, PostJobsSendTheirBodyFromMemoryAndFromAFile) {
    const std::string root = tmp.path() + "/odd";
    ::mkdir(root.c_str(), 0755);
    EchoServer echo(root, tmp.path());
    ASSERT_NE(0, echo.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/echo";

    struct Case {
        const char* what;
        size_t size;
        bool in_file;
    };
    // 40,000 bytes from a file go in pieces of 16,384, 16,384 and 7,232
    for (const Case& c : {Case{"memory", 50000, false}, Case{"file", 40000, true}}) {
        SCOPED_TRACE(c.what);
        const std::string body = random_bytes(c.size, static_cast<uint32_t>(c.size));
        ASSERT_TRUE(test_util::write_file(root + "/body.bin", body));
        // The expected digest comes from sha1sum over the same bytes; cut keeps its 40 hex digits
        // and drops the file name column.
        const std::string expected = run_output("sha1sum < '" + root + "/body.bin' | cut -c1-40");
        char reply[128] = {};
        // A fresh record for each round. The job holds a plain pointer to it, so the round must
        // not end before the outcome has arrived.
        JobSeen seen;
        OZR_HTTP_JOB_PARAM p{};
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.body_in_file = c.in_file ? 1 : 0;
        if (c.in_file) {
            std::snprintf(p.directory, sizeof(p.directory), "%s", root.c_str());
            p.directory_length = static_cast<uint32_t>(root.size());
            std::snprintf(p.file_name, sizeof(p.file_name), "body.bin");
            p.file_name_length = 8;
        } else {
            // The record points at the body and does not own it; body lives until the end of the
            // round, after the outcome has come.
            p.body = body.data();
        }
        p.body_length = static_cast<uint32_t>(body.size());
        // Only the memory case passes a reply buffer. The file case has none, so it is judged by
        // its byte count instead of by the digest.
        p.extra = c.in_file ? nullptr : reply;
        // One byte less than the buffer, so the zero it was filled with stays at the end and the
        // reply can be read as a C string.
        p.extra_length = sizeof(reply) - 1;
        p.callback = on_job_done;
        p.user_data = &seen;
        p.limit = 0xFFFFFFFFu;
        // The post is handed over through ozr_run_sync, which returns the post's own status. That
        // status covers the start of the job; how the job went comes later through on_job_done.
        ASSERT_EQ(0, ozr_run_sync([&] { return ozr_http_job_post(&p); }));
        EXPECT_NE(0u, p.job_id);
        ASSERT_TRUE(wait_for([&] { return seen.done(); }));
        std::lock_guard<std::mutex> lock(seen.mu);
        EXPECT_EQ(0, seen.result);
        EXPECT_EQ(200u, seen.status);
        EXPECT_TRUE(seen.on_manager_thread);
        if (c.in_file) {
            EXPECT_EQ(c.size, seen.bytes);  // the bytes read from the file
        } else {
            EXPECT_EQ(expected, std::string(reply).substr(0, 40));
            // The reply is the SHA-1 in hex, so its length is 40 whatever the size of the body
            // sent.
            EXPECT_EQ(40u, seen.bytes);
        }
    }
}

TEST_F(OzrJobs, APostWhoseBodyFileIsMissingFailsWithTheMissingFileStatus) {
    const std::string root = tmp.path() + "/odd";
    ::mkdir(root.c_str(), 0755);
    EchoServer echo(root, tmp.path());
    ASSERT_NE(0, echo.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/echo";
    JobSeen seen;
    OZR_HTTP_JOB_PARAM p{};
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.body_in_file = 1;
    // This directory ends in a slash, and its length counts it; the test above passes its
    // directory without one.
    std::snprintf(p.directory, sizeof(p.directory), "%s/", root.c_str());
    p.directory_length = static_cast<uint32_t>(root.size() + 1);
    std::snprintf(p.file_name, sizeof(p.file_name), "absent.bin");
    p.file_name_length = 10;
    // The record promises 1000 bytes although no such file exists. The post is still accepted with
    // 0, and the missing file is reported through the callback.
    p.body_length = 1000;
    p.callback = on_job_done;
    p.user_data = &seen;
    p.limit = 0xFFFFFFFFu;
    ASSERT_EQ(0, ozr_run_sync([&] { return ozr_http_job_post(&p); }));
    ASSERT_TRUE(wait_for([&] { return seen.done(); }));
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(OZR_ERR_BODY_FILE, seen.result);
    EXPECT_EQ(1u, seen.finished);
}

TEST_F(OzrJobs, CancellingARunningDownloadCallsBackOnceWithTheCancelStatus) {
    // 4 MiB at 64 KiB/s per connection leaves ample time to cancel while the body is still on its
    // way.
    ASSERT_TRUE(test_util::write_file(www + "/slow/big.bin", random_bytes(4 * 1024 * 1024, 3)));
    JobSeen seen;
    const std::string url = url_of("slow/big.bin");
    OZR_HTTP_JOB_PARAM p = download_param(url, dl, "big.bin", &seen);
    uint32_t job = 0;
    ASSERT_EQ(0, ozr_http_download_file(&p, &job));
    // the body is coming in
    ASSERT_TRUE(wait_for([&] {
        // Bytes in the target file prove that the reply header is in. Cancelling earlier could end
        // the job without a header event, and the list of kinds checked below would differ.
        struct stat st {};
        return ::stat((dl + "/big.bin").c_str(), &st) == 0 && st.st_size > 0;
    }));
    ASSERT_EQ(0, ozr_http_cancel_job(job));
    ASSERT_TRUE(wait_for([&] { return seen.done(); }));
    // Gives a wrongly repeated outcome time to arrive before the count is checked.
    std::this_thread::sleep_for(400ms);
    {
        std::lock_guard<std::mutex> lock(seen.mu);
        // A cancelled job ends with -2, which tells it apart from the -1 of a job ended by
        // stopping the manager.
        EXPECT_EQ(-2, seen.result);
        EXPECT_EQ(1u, seen.finished);
        // Cancelling does not drop the header event: it still comes, and before the finish.
        EXPECT_EQ((std::vector<uint32_t>{OZR_HTTP_JOB_EVENT_HEADER, OZR_HTTP_JOB_EVENT_FINISHED}), seen.kinds);
        EXPECT_TRUE(seen.on_manager_thread);
    }
    // an id that is no job any more only cancels the engine request
    EXPECT_NE(0, ozr_http_cancel_job(job));
}

TEST_F(OzrJobs, JobsAgainstAClosedPortOrAMissingFileFail) {
    // The port is picked as a free one, so the connection is refused rather than answered.
    const int closed = test_util::free_port();
    struct Case {
        const char* what;
        std::string url;
        uint32_t status;  // of the header event, 0 when none comes
    };
    const Case cases[] = {
        {"404", url_of("absent.bin"), 404},
        {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/x.bin", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobSeen seen;
        OZR_HTTP_JOB_PARAM p = download_param(c.url, dl, "failed.bin", &seen);
        // A short time-out keeps the closed-port case brief; the wait below still allows 30
        // seconds for it.
        p.timeout = 2;
        uint32_t job = 0;
        ASSERT_EQ(0, ozr_http_download_file(&p, &job));
        ASSERT_TRUE(wait_for([&] { return seen.done(); }, 30000ms));
        std::lock_guard<std::mutex> lock(seen.mu);
        EXPECT_NE(0, seen.result);
        // -2 is the result of a cancel, so a plain failure must not be reported with it.
        EXPECT_NE(-2, seen.result);
        EXPECT_EQ(1u, seen.finished);
        // A row with status 0 expects no header event, so there is nothing to compare.
        if (c.status != 0) {
            EXPECT_EQ(c.status, seen.status);
        }
        EXPECT_TRUE(seen.on_manager_thread);
    }
}

TEST_F(OzrJobs, StoppingTheDownloadManagerFinishesARunningJobOnce) {
    ASSERT_TRUE(test_util::write_file(www + "/slow/stop.bin", random_bytes(2 * 1024 * 1024, 9)));
    JobSeen seen;
    const std::string url = url_of("slow/stop.bin");
    OZR_HTTP_JOB_PARAM p = download_param(url, dl, "stop.bin", &seen);
    uint32_t job = 0;
    ASSERT_EQ(0, ozr_http_download_file(&p, &job));
    ASSERT_TRUE(wait_for([&] {
        struct stat st {};
        return ::stat((dl + "/stop.bin").c_str(), &st) == 0 && st.st_size > 0;
    }));
    // No wait follows this call: the running job must have had its outcome by the time ozr_uninit
    // returns.
    ASSERT_EQ(0, ozr_uninit());
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(1u, seen.finished);
    EXPECT_EQ(-1, seen.result);
    // The header had been received before the stop, and its status still reaches the callback.
    EXPECT_EQ(200u, seen.status);
    // Started again so that the teardown finds a running manager, as after the other tests.
    start();
}

// Each check spoils one field of an otherwise valid record and builds the record anew first, so
// that an earlier flaw cannot be what gets the next one refused.
TEST_F(OzrJobs, DownloadArgumentsAreCheckedFirst) {
    JobSeen seen;
    const std::string url = url_of("a.bin");
    uint32_t job = 0;
    OZR_HTTP_JOB_PARAM p = download_param(url, dl, "a.bin", &seen);
    p.url_length = 8;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_http_download_file(&p, &job));
    p = download_param(url, dl, "a.bin", &seen);
    p.event_callback = nullptr;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_http_download_file(&p, &job));
    // A name with a parent step in it would place the file outside the given directory.
    p = download_param(url, dl, "../a.bin", &seen);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_http_download_file(&p, &job));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_http_download_file(nullptr, &job));

    OZ_FILE_INFO_QUERY q{};
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_query_file_info(nullptr, 1));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_query_file_info(&q, 1));  // no callback
    // With the callback set, the query gets past the check before and is refused for what it still
    // lacks.
    q.callback = [](const OZ_FILE_INFO_RESULT*) {};
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_query_file_info(&q, 1));  // neither URL nor CID
}

TEST(OzrVersion, TheEngineVersionCheckNeedsOnePointThreePointThreeWithItsDots) {
    struct Case {
        const char* text;
        int32_t recent;
    };
    const Case cases[] = {{"1.3.3.0", 1}, {"1.4.0", 1}, {"2.0", 1}, {"1.8.0.0", 1}, {"1.3.3", 0},
                          {"1.3.2.9", 0}, {"1.2.9", 0}, {"1", 0},   {"0.9.9.9", 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.recent, ozr_version_text_is_recent(c.text)) << c.text;
    EXPECT_EQ(1, ozr_check_engine_version());
    char text[64];
    ASSERT_EQ(0, ozr_get_version_text(text, sizeof(text)));
    EXPECT_EQ(std::string("1.9.0 -- ") + oz_get_version(), text);
    // Eight bytes hold seven characters. Cutting the full text there would give "1.9.0 -"; the
    // call instead falls back to the bare version and still returns 0.
    char small[8];
    ASSERT_EQ(0, ozr_get_version_text(small, sizeof(small)));
    EXPECT_STREQ("1.9.0", small);
}

// ---------------------------------------------------------------- cloud play

OZR_VOD_TASK_PARAM url_request(const std::string& url, uint32_t no_disk) {
    OZR_VOD_TASK_PARAM r{};
    r.kind = OZR_TASK_CREATE_BY_URL;
    // The request points into the caller's string, so the string must live as long as the request
    // is used.
    r.url = url.c_str();
    r.url_length = static_cast<uint32_t>(url.size());
    // 1 asks for a task kept in memory, 0 for a cache task that has a file on disk and an entry in
    // the task table.
    r.no_disk = no_disk;
    return r;
}

// An unknown task gives false as well, so waiting for a state cannot succeed on a task that is
// gone.
bool state_is(uint32_t id, uint32_t state) {
    OZR_TASK_INFO info{};
    return ozr_get_task_info(id, &info) == 0 && info.state == state;
}

// Follows cmp: 0 when the file's whole content equals the body, 1 otherwise.
int cmp_file(const std::string& path, const std::string& body) { return test_util::read_text(path) == body ? 0 : 1; }

// Reads until the bytes are there (the engine answers at once or after its
// time-out while the data is still coming).
int32_t read_vod(uint32_t id, uint64_t offset, std::string* out) {
    // Starts as a failure so that the loop runs at least once. The size of out sets how many bytes
    // are asked for, so the caller must size the string beforehand; after the last try the latest
    // status is returned.
    int32_t rc = -1;
    for (int i = 0; i < 100 && rc != 0; ++i) {
        rc = ozr_read_vod_file(id, offset, out->size(), out->data(), 500);
        if (rc != 0) std::this_thread::sleep_for(50ms);
    }
    return rc;
}

TEST_F(OzrJobs, AMemoryOnlyCloudPlayTaskReadsTheMiddleOfTheFile) {
    const std::string body = random_bytes(3 * 1024 * 1024, 11);
    ASSERT_TRUE(test_util::write_file(www + "/play.mp4", body));
    const std::string url = url_of("play.mp4");
    OZR_VOD_TASK_PARAM r = url_request(url, 1);
    uint32_t id = 0;
    ASSERT_EQ(0, ozr_create_vod_task(&r, &id));
    // Memory-only tasks have their own id range above the base, which keeps them apart from the
    // ids of the task table.
    EXPECT_EQ(OZR_VOD_MEMORY_TASK_BASE + 1, id);  // the engine's first task

    std::string got(64 * 1024, '\0');
    // 1,500,017 is an odd offset in the middle of 3,145,728 bytes, so the read neither starts on a
    // round block boundary nor runs past the end (it stops at 1,565,553).
    const uint64_t offset = 1500 * 1000 + 17;
    ASSERT_EQ(0, read_vod(id, offset, &got));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 64 KiB of binary data.
    EXPECT_TRUE(got == body.substr(offset, got.size()));

    OZR_TASK_INFO info{};
    ASSERT_EQ(0, ozr_get_task_info(id, &info));
    EXPECT_EQ(id, info.task_id);
    EXPECT_EQ(1u, info.is_memory_only);
    EXPECT_TRUE(info.state == OZR_TASK_STATE_RUNNING || info.state == OZR_TASK_STATE_SUCCESS) << info.state;
    // The size is waited for, since a first read may succeed before the task information shows it.
    EXPECT_TRUE(wait_for([&] { return ozr_get_task_info(id, &info) == 0 && info.file_size == body.size(); }))
        << info.file_size;

    int32_t percent = -1;
    // Only the status is checked here and for the position: the values depend on how far the
    // download has come.
    EXPECT_EQ(0, ozr_get_vod_buffer_percent(id, &percent));
    uint64_t position = 0;
    EXPECT_EQ(0, ozr_get_vod_download_position(id, &position));
    OZR_RUNNING_TASK_INFO running{};
    EXPECT_EQ(0, ozr_get_running_task_info(id, &running));
    EXPECT_EQ(body.size(), running.file_size);

    // the task is found by its URL, and never enters the task table
    OZR_TASK_KEY key{};
    key.kind = 0;
    key.url = url.c_str();
    key.url_length = static_cast<uint32_t>(url.size());
    uint32_t found = 0;
    EXPECT_EQ(0, ozr_get_task_id_by_url(&key, &found));
    EXPECT_EQ(id, found);
    // Starts at 99, so the 0 expected below must have been written by the call.
    uint32_t n = 99;
    ozr_get_all_task_ids(nullptr, &n);
    EXPECT_EQ(0u, n);
    struct stat st {};
    // Neither the data directory nor the download directory may hold a file of that name.
    EXPECT_NE(0, ::stat((data + "/play.mp4").c_str(), &st));
    EXPECT_NE(0, ::stat((dl + "/play.mp4").c_str(), &st));

    EXPECT_EQ(0, ozr_stop_vod_task(id));
    // The first stop removes the task altogether, so a second stop and a lookup by id find no such
    // task, and a lookup by URL answers "not found".
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_stop_vod_task(id));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_task_info(id, &info));
    EXPECT_EQ(OZR_ERR_NOT_FOUND, ozr_get_task_id_by_url(&key, &found));
}

TEST_F(OzrJobs, UnknownCloudPlayIdsAndBadRequestsAnswerTheirStatus) {
    // Lies in the range of the memory-only ids, but no such task was created in this test.
    const uint32_t unknown = OZR_VOD_MEMORY_TASK_BASE + 0x1234;
    char buf[256];
    int32_t percent = 0;
    uint32_t rate = 0;
    uint64_t position = 0;
    uint32_t record[32] = {};
    OZR_TASK_INFO info{};
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_read_vod_file(unknown, 0, 16, buf, 10));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_vod_buffer_percent(unknown, &percent));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_vod_bit_rate(unknown, 0, &rate));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_vod_download_position(unknown, &position));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_set_vod_report_info(unknown, record));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_vod_server_host(unknown, buf));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_stop_vod_task(unknown));
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_get_task_info(unknown, &info));
    // a task-table id that no task has
    EXPECT_EQ(OZR_ERR_INVALID_TASK_ID, ozr_read_vod_file(0x80000077u, 0, 16, buf, 10));
    // The id is unknown here too, yet the zero length gives the status: the arguments are checked
    // before the task is looked up.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_read_vod_file(unknown, 0, 0, buf, 10));

    struct Case {
        uint32_t kind;
        const char* cid;
        int32_t status;
    };
    // The first CID has the right length of 40, but its last character, z, is no hex digit. The
    // local-file row has a kind that cannot be played, and the last row has no URL.
    const Case cases[] = {
        {OZR_TASK_CREATE_BY_CID, "0123456789abcdef0123456789abcdef0123456z", OZR_ERR_INVALID_CID},
        {OZR_TASK_CREATE_BY_CID, "0000000000000000000000000000000000000000", OZR_ERR_INVALID_CID},
        {OZR_TASK_CREATE_LOCAL_FILE, nullptr, OZR_ERR_WRONG_TASK_TYPE},
        {OZR_TASK_CREATE_BY_URL, nullptr, OZR_ERR_INVALID_URL},
    };
    for (const Case& c : cases) {
        OZR_VOD_TASK_PARAM r{};
        r.kind = c.kind;
        r.cid = c.cid;
        r.file_size = 1000;
        r.no_disk = 1;
        uint32_t id = 0;
        EXPECT_EQ(c.status, ozr_create_vod_task(&r, &id)) << c.kind;
        // A refused request leaves the caller's id untouched.
        EXPECT_EQ(0u, id);
    }
    // No refused request may leave an entry behind. The table is read through ozr_run_sync, not
    // directly from the test thread.
    EXPECT_EQ(0u, ozr_run_sync([] { return static_cast<int32_t>(vod_table_count()); }));
}

TEST_F(OzrJobs, ACloudPlayCacheTaskReadsTheMiddleOfItsFileAndIsClearedWhenIdle) {
    const std::string body = random_bytes(2 * 1024 * 1024 + 5, 13);
    ASSERT_TRUE(test_util::write_file(www + "/cached.mp4", body));
    // Set before the task is created, because the finished file is looked for in this directory
    // further down.
    ASSERT_EQ(0, ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
    const std::string url = url_of("cached.mp4");
    OZR_VOD_TASK_PARAM r = url_request(url, 0);
    uint32_t id = 0;
    ASSERT_EQ(0, ozr_create_vod_task(&r, &id));
    // Above 0x80000000 and not above the memory-only base: the id range of task-table entries,
    // which is what separates this task from a memory-only one.
    EXPECT_GT(id, 0x80000000u);
    EXPECT_LE(id, OZR_VOD_MEMORY_TASK_BASE);

    std::string got(32 * 1024, '\0');
    // 1,048,579, so the 32 KiB read ends at 1,081,347, well inside the 2,097,157 bytes of the
    // file.
    const uint64_t offset = 1024 * 1024 + 3;
    ASSERT_EQ(0, read_vod(id, offset, &got));
    EXPECT_TRUE(got == body.substr(offset, got.size()));
    // reading beyond the end of the file
    EXPECT_TRUE(wait_for([&] {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(id, &info) == 0 && info.file_size == body.size();
    }));
    // Refusing an offset beyond the end needs the file's size, which is why the wait above comes
    // first.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ozr_read_vod_file(id, body.size() + 10, 16, got.data(), 10));

    // the engine keeps a played file open until the playing ends: stopping
    // pauses the cache task, and a second request for the same URL reuses it
    EXPECT_EQ(0, ozr_stop_vod_task(id));
    // Both states are accepted, because a file this small may be complete before the stop takes
    // effect.
    EXPECT_TRUE(wait_for([&] { return state_is(id, OZR_TASK_STATE_PAUSED) || state_is(id, OZR_TASK_STATE_SUCCESS); }));
    uint32_t again = 0;
    // The same request record is used again; getting the first id back shows that no second task
    // was made.
    ASSERT_EQ(0, ozr_create_vod_task(&r, &again));
    EXPECT_EQ(id, again);

    // once downloaded the file is read from the disk
    OZR_TASK_INFO done{};
    ASSERT_TRUE(
        wait_for([&] { return ozr_get_task_info(id, &done) == 0 && done.state == OZR_TASK_STATE_SUCCESS; }, 30000ms))
        << done.state << " " << done.downloaded_size << " " << done.failure_code;
    int32_t percent = 0;
    EXPECT_EQ(0, ozr_get_vod_buffer_percent(id, &percent));
    EXPECT_EQ(100, percent);
    uint32_t rate = 0;
    EXPECT_EQ(0, ozr_get_vod_bit_rate(id, 0, &rate));
    EXPECT_EQ(0x80000u, rate);
    uint64_t position = 0;
    EXPECT_EQ(0, ozr_get_vod_download_position(id, &position));
    // With the file complete, the download position equals its size.
    EXPECT_EQ(body.size(), position);
    std::string tail(100, '\0');
    // Reads from 2,097,057 exactly up to the last byte, the edge at which a read is still inside
    // the file.
    ASSERT_EQ(0, ozr_read_vod_file(id, body.size() - 100, 100, tail.data(), 10));
    EXPECT_TRUE(tail == body.substr(body.size() - 100));
    EXPECT_EQ(0, cmp_file(cache + "/cached.mp4", body));

    // stopped and no longer played, the task is idle and the cache clear removes it with its file
    EXPECT_EQ(0, ozr_stop_vod_task(id));
    EXPECT_EQ(0, ozr_clear_vod_cache());
    OZR_TASK_INFO info{};
    // The removal may show in two ways, as an id that is no longer known or as a task in the
    // deleted state.
    EXPECT_TRUE(wait_for([&] { return ozr_get_task_info(id, &info) != 0 || info.state == OZR_TASK_STATE_DELETED; }));
    struct stat st {};
    EXPECT_NE(0, ::stat((cache + "/cached.mp4").c_str(), &st));
}

TEST_F(OzrJobs, ACacheTaskKeptByADownloadStaysKeptAfterARestart) {
    // 1 MiB at 64 KiB/s takes about 16 seconds over one connection, so the file is still coming in
    // when the user's request is made.
    ASSERT_TRUE(test_util::write_file(www + "/slow/kept.mp4", random_bytes(1024 * 1024, 5)));
    ASSERT_EQ(0, ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
    const std::string url = url_of("slow/kept.mp4");
    OZR_VOD_TASK_PARAM r = url_request(url, 0);
    uint32_t id = 0;
    ASSERT_EQ(0, ozr_create_vod_task(&r, &id));
    auto listed = [&] {
        uint32_t ids[16];
        // Goes in as the room in ids and comes back as the number filled in, which bounds the
        // search below.
        uint32_t n = 16;
        if (ozr_get_all_task_ids(ids, &n) != 0) return false;
        return std::find(ids, ids + n, id) != ids + n;
    };
    EXPECT_FALSE(listed());  // a cache task is not the user's
    // the user asks to download the same link: the cache task is kept for good
    OZR_CREATE_TASK_PARAM p{};
    p.kind = OZR_TASK_CREATE_BY_URL;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    uint32_t kept = 0;
    ASSERT_EQ(0, ozr_create_task(&p, &kept));
    // The request takes over the existing cache task instead of adding a second one for the same
    // URL.
    EXPECT_EQ(id, kept);
    EXPECT_TRUE(listed());
    EXPECT_EQ(0, ozr_stop_vod_task(id));

    ASSERT_EQ(0, ozr_uninit());
    // The same data directory is used, so the task has to come back from what was stored there,
    // together with the mark that it is kept.
    start();
    EXPECT_TRUE(listed());
    // The clear removes idle cache tasks with their files, so a task that had lost its mark in the
    // restart would vanish from the list here.
    EXPECT_EQ(0, ozr_clear_vod_cache());
    EXPECT_TRUE(listed());
}

}  // namespace

namespace {

// Stopping the play of a task that runs beside others puts it back to
// waiting, except a LAN task while fewer than two LAN tasks wait: it goes on
// downloading and only its play ends.
TEST_F(OzrJobs, StoppingThePlayOfALanTaskLetsItGoOnDownloading) {
    // Three places for two tasks, so both run side by side and neither waits for the other's
    // place.
    ASSERT_EQ(0, ozr_set_max_running_tasks(3));
    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
    // return the id.
    auto create = [&](const std::string& name, uint32_t kind) {
        // 16 MiB at 64 KiB/s is 256 seconds over one connection, so neither task should complete
        // while its state is being checked.
        EXPECT_TRUE(test_util::write_file(www + "/slow/" + name, random_bytes(16 * 1024 * 1024, 7)));
        const std::string url = url_of("slow/" + name);
        OZR_CREATE_TASK_PARAM p{};
        p.kind = kind;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        // lan.bin gets forty times A and plain.bin forty times B, so the two tasks have different
        // content ids and different names.
        const std::string cid(40, name[0] == 'l' ? 'A' : 'B');  // a LAN share names its file by content id
        p.cid = cid.c_str();
        uint32_t id = 0;
        EXPECT_EQ(0, ozr_create_task(&p, &id)) << name;
        return id;
    };
    const uint32_t plain = create("plain.bin", OZR_TASK_CREATE_BY_URL);
    const uint32_t lan = create("lan.bin", OZR_TASK_CREATE_BY_LAN_URL);
    ASSERT_TRUE(wait_for(
        [&] { return state_is(plain, OZR_TASK_STATE_RUNNING) && state_is(lan, OZR_TASK_STATE_RUNNING); }, 60000ms));
    std::string got(4096, '\0');
    // The stop time tells whether a task was taken off running: it is 0 for a task that was not.
    // An unknown task gives 0 too, hence the separate check of the state at the end.
    auto stop_time = [](uint32_t id) {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(id, &info) == 0 ? info.stop_time : 0u;
    };
    // The read is what makes the task a played one, so that the stop after it has a play to end.
    ASSERT_EQ(0, read_vod(lan, 0, &got));
    EXPECT_EQ(0, ozr_stop_vod_task(lan));
    ASSERT_EQ(0, read_vod(plain, 0, &got));
    EXPECT_EQ(0, ozr_stop_vod_task(plain));
    EXPECT_TRUE(wait_for([&] { return stop_time(plain) != 0; }, 60000ms));  // put back to waiting
    std::this_thread::sleep_for(1500ms);                                    // a pass or more
    OZR_TASK_INFO li{};
    ozr_get_task_info(lan, &li);
    EXPECT_TRUE(state_is(lan, OZR_TASK_STATE_RUNNING))
        << li.state << " " << li.failure_code << " " << li.downloaded_size;
    // Running alone would not be enough, as the task could have been stopped and started again; a
    // stop time of 0 shows that it went on without a break.
    EXPECT_EQ(0u, stop_time(lan));
}

}  // namespace

namespace {

// A played task that stops being played beside another download goes back to
// waiting and is started again by the next pass: it runs again once the
// engine task of its last run has let go of the file, instead of failing on
// that task.
TEST_F(OzrJobs, APlayedTaskPutBackToWaitingRunsAgain) {
    ASSERT_EQ(0, ozr_set_max_running_tasks(3));
    std::vector<uint32_t> ids;
    // Large enough that neither download ends during the three rounds, even
    // with the several connections of each task under load.
    for (const std::string name : {"first.bin", "second.bin"}) {
        // 48 MiB at 64 KiB/s is 768 seconds over one connection, far more than the rounds should
        // need.
        ASSERT_TRUE(test_util::write_file(www + "/slow/" + name, random_bytes(48 * 1024 * 1024, 9)));
        const std::string url = url_of("slow/" + name);
        OZR_CREATE_TASK_PARAM p{};
        p.kind = OZR_TASK_CREATE_BY_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        uint32_t id = 0;
        ASSERT_EQ(0, ozr_create_task(&p, &id));
        ids.push_back(id);
    }
    const uint32_t id = ids[0];
    // Deadlines for a loaded 2-core machine: a restart waits for a pass of
    // the scheduler and for the engine task of the last run to let go.
    constexpr auto kLimit = 60000ms;
    // Both must be running first: the stop puts a task back to waiting only when it runs beside
    // another.
    ASSERT_TRUE(wait_for(
        [&] { return state_is(ids[0], OZR_TASK_STATE_RUNNING) && state_is(ids[1], OZR_TASK_STATE_RUNNING); }, kLimit));
    OZR_TASK_INFO info{};
    // Repeated because each round stops an engine task that the round before had started, so a
    // restart is tested on top of a restart.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, ozr_stop_vod_task(id));
        // The stop time shows that the task really left the running state; without this wait the
        // next check could pass on the run that is just being ended.
        ASSERT_TRUE(wait_for([&] { return ozr_get_task_info(id, &info) == 0 && info.stop_time != 0; }, kLimit))
            << round;
        EXPECT_TRUE(wait_for([&] { return state_is(id, OZR_TASK_STATE_RUNNING); }, kLimit))
            << round << " " << info.state << " " << info.failure_code << " " << info.downloaded_size << "/"
            << info.file_size;
    }
    // Read afresh, so that the last check and its message show the task as it is after the three
    // rounds.
    ASSERT_EQ(0, ozr_get_task_info(id, &info));
    EXPECT_EQ(static_cast<uint32_t>(OZR_TASK_STATE_RUNNING), info.state) << info.failure_code;
}

}  // namespace

namespace {

// A download job holds the other downloads only when its record asks for it
// with OZR_HTTP_JOB_HOLD_DOWNLOADS: a zeroed record (limit 0) and the old
// "none" (0xFFFFFFFF) run beside a download, which goes on receiving; the
// explicit hold pauses every download until the job has finished.
//
// The download comes from a paced location: a connection hands its data on a
// whole receive buffer at a time, and at 256 KiB/s each connection does so
// about once a second, well inside the job's three seconds (at 64 KiB/s one
// connection alone could pass them without a buffer).
TEST_F(OzrJobs, OnlyAnExplicitHoldHoldsTheDownloadsWhileAJobRuns) {
    // 48 MiB at 256 KiB/s is 192 seconds over one connection, so the download outlasts all three
    // jobs of about three seconds each.
    ASSERT_TRUE(test_util::write_file(www + "/paced/task.bin", random_bytes(48 * 1024 * 1024, 11)));
    ASSERT_TRUE(test_util::write_file(www + "/slow/job.bin", random_bytes(192 * 1024, 12)));
    const std::string task_url = url_of("paced/task.bin");
    OZR_CREATE_TASK_PARAM tp{};
    tp.kind = OZR_TASK_CREATE_BY_URL;
    tp.url = task_url.c_str();
    tp.url_length = static_cast<uint32_t>(task_url.size());
    uint32_t task = 0;
    ASSERT_EQ(0, ozr_create_task(&tp, &task));
    auto downloaded = [&] {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(task, &info) == 0 ? info.downloaded_size : 0;
    };
    // Bytes must have arrived before the first job starts, so that a download still connecting is
    // not taken for one that is held.
    ASSERT_TRUE(wait_for([&] { return state_is(task, OZR_TASK_STATE_RUNNING) && downloaded() > 0; }, 20000ms));

    struct Case {
        const char* what;
        uint32_t limit;
        bool holds;
    };
    const std::string job_url = url_of("slow/job.bin");  // the engine reads it while the job starts
    int round = 0;
    for (const Case& c : {Case{"zeroed", 0, false}, Case{"none", 0xFFFFFFFFu, false},
                          Case{"hold", OZR_HTTP_JOB_HOLD_DOWNLOADS, true}}) {
        SCOPED_TRACE(c.what);
        JobSeen seen;
        // Each job gets its own target, job0.bin to job2.bin, so no round writes over the file of
        // another.
        const std::string name = "job" + std::to_string(round++) + ".bin";
        OZR_HTTP_JOB_PARAM p = download_param(job_url, dl, name, &seen);
        // Replaces the 0xFFFFFFFF that download_param puts in, as this field is what the three
        // rounds compare.
        p.limit = c.limit;
        uint32_t job = 0;
        ASSERT_EQ(0, ozr_http_download_file(&p, &job));
        // The engine request has started when the call returns; the job's
        // events come when it has ended (its body takes about three seconds
        // at 64 KiB/s).
        bool paused_seen = false;
        const uint64_t before = downloaded();
        uint64_t during = before;
        // At 50 ms a step a job of three seconds is sampled some sixty times. done() holds the
        // lock only for its own check, so the callback can get in between.
        while (!seen.done()) {
            // Kept once seen: a pause noticed in any sample counts, even if it has ended by the
            // time the job finishes.
            if (global_connect_manager_is_paused() != 0) paused_seen = true;
            // Sampled inside the loop, so the value compared below comes from the time of the job
            // and not from the download going on after it.
            during = downloaded();
            std::this_thread::sleep_for(50ms);
        }
        {
            std::lock_guard<std::mutex> lock(seen.mu);
            EXPECT_EQ(0, seen.result);
        }
        // Checked both ways: the hold must pause the downloads, and the two other limits must not.
        EXPECT_EQ(c.holds, paused_seen);
        if (!c.holds) {
            EXPECT_GT(during, before);  // the download went on beside the job
        }
        // Once the job has ended nothing is held.
        EXPECT_TRUE(wait_for([] { return global_connect_manager_is_paused() == 0; }));
    }
    // The download is far from complete at this point, so it is removed before the teardown.
    EXPECT_EQ(0, ozr_delete_task(task, 1));
}

}  // namespace
