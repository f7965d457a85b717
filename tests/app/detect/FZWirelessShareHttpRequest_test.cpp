// The share client's HTTP request against the share fake: bounded bodies in
// memory and in files, and a cancelled request that calls back never.
#include "detect/FZWirelessShareHttpRequest.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/detect/share_host_fake.h"
#include "platform/app_environment.h"

namespace {

// Names come in the order readdir gives them, without . and .., so a caller that compares must
// sort. A folder that cannot be opened looks like an empty one.
std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// One host serves a single file of 50000 bytes; body holds the same bytes, so a test can compare
// what arrived with what was sent.
class WirelessShareHttpRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path() + "/share";
        out = dir.path() + "/out";
        for (const std::string& d : {root, out}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        body.resize(50000);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 7);
        std::ofstream(root + "/file.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        hosts =
            std::make_unique<sharetest::ShareHosts>(dir.path(), nlohmann::json{{"hosts",
                                                                                {{{"address", "127.0.0.2"},
                                                                                  {"ssdp", "none"},
                                                                                  {"root", root},
                                                                                  {"ignore_range", true},
                                                                                  {"delays", {{"/file.bin", 0}}}}}}});
        ASSERT_TRUE(hosts->ready());
        // Built only after ready(), because the port comes from the running fake.
        url = "http://127.0.0.2:" + std::to_string(hosts->port("127.0.0.2")) + "/file.bin";
    }
    void TearDown() override { sharetest::settle(); }

    AppEnvironment env;
    test_util::TempDir dir;
    std::string root, out, url;
    std::vector<uint8_t> body;
    std::unique_ptr<sharetest::ShareHosts> hosts;
};

// Each row asks for the same 50000 bytes under its own settings. With a bound of 1000 a plain
// request fails and keeps nothing, while truncateBody turns the same overrun into a success that
// keeps the first 1000 bytes.
TEST_F(WirelessShareHttpRequest, BodiesAreBoundedInMemoryAndInFiles) {
    struct Case {
        uint64_t bound;
        bool truncate;
        bool toFile;
        int64_t error;  // 0: none
        size_t kept;
    } cases[] = {
        {100000, false, false, 0, 50000},
        {1000, false, false, FZWirelessShareHttpErrorTooLarge, 0},
        {1000, true, false, 0, 1000},
        {100000, false, true, 0, 50000},
        {1000, false, true, FZWirelessShareHttpErrorTooLarge, 0},
    };
    // Numbers the output paths by row, so the two file cases are got3.bin and got4.bin.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto r = FZWirelessShareHttpRequest::requestWithURL(url);
        r->maxBodyBytes = c.bound;
        r->truncateBody = c.truncate;
        const std::string path = out + "/got" + std::to_string(n++) + ".bin";
        if (c.toFile) r->downloadDestinationPath = path;
        r->performSynchronously();
        // The status is 200 even in the rows that fail: the host answered, and the error concerns
        // only the size of the body. A caller must therefore check error() as well.
        EXPECT_EQ(200, r->responseStatusCode());
        if (c.error == 0) {
            EXPECT_EQ(nullptr, r->error());
        } else {
            ASSERT_NE(nullptr, r->error());
            EXPECT_EQ(c.error, r->error()->code());
        }
        const std::vector<uint8_t> want(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.kept));
        if (c.toFile) {
            // An empty result does not tell a missing file from an empty one; the folder check
            // after the loop does.
            if (c.kept > 0)
                EXPECT_EQ(want, test_util::read_file(path));
            else
                EXPECT_TRUE(test_util::read_file(path).empty());
        } else {
            EXPECT_EQ(want, r->responseData());
        }
    }
    // Only the finished files are there: no temporary is left behind.
    std::vector<std::string> files = folderEntries(out);
    std::sort(files.begin(), files.end());
    // got4.bin is absent as well: its body ran past the bound, so nothing is left under its name.
    EXPECT_EQ((std::vector<std::string>{"got3.bin"}), files);
}

TEST_F(WirelessShareHttpRequest, AsynchronousRequestsCallBackOnceAndCancelledOnesNever) {
    int finished = 0, failed = 0;
    auto ok = FZWirelessShareHttpRequest::requestWithURL(url);
    // The handlers capture locals by reference, so the requests must have settled before this
    // test's scope ends.
    ok->didFinish = [&](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        EXPECT_TRUE(RunLoop::main().isMainThread());
        EXPECT_EQ(body, r->responseData());
        ++finished;
    };
    ok->didFail = [&](const std::shared_ptr<FZWirelessShareHttpRequest>&) { ++failed; };
    auto refused = FZWirelessShareHttpRequest::requestWithURL("http://127.0.0.1:1/x");
    // If this request succeeded after all, the shared handler would raise finished and the check
    // for 1 would fail.
    refused->didFinish = ok->didFinish;
    refused->didFail = [&](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        EXPECT_EQ(FZWirelessShareHttpErrorConnection, r->error()->code());
        ++failed;
    };
    auto cancelled = FZWirelessShareHttpRequest::requestWithURL(url);
    // The cancelled request counts into the same variables, so one stray callback of either kind
    // would turn a 1 into a 2.
    cancelled->didFinish = ok->didFinish;
    cancelled->didFail = ok->didFail;
    ok->startAsynchronous();
    refused->startAsynchronous();
    cancelled->startAsynchronous();
    cancelled->cancel();
    ASSERT_TRUE(sharetest::settle());
    EXPECT_EQ(1, finished);
    EXPECT_EQ(1, failed);
    // Another scheme is not asked.
    auto other = FZWirelessShareHttpRequest::requestWithURL("file:///etc/passwd");
    other->performSynchronously();
    ASSERT_NE(nullptr, other->error());
    EXPECT_TRUE(other->responseData().empty());
}

}  // namespace
