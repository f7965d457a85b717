// The Wi-Fi share module's folder, task, open and subtitle requests against
// the share fake on 127.0.0.x, with the fake engine.
#include "detect/FZLogicWirelessShare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/detect/share_host_fake.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZWirelessShareData.h"
#include "core/UIDevice_FZ.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"

namespace {

using sharetest::Recorder;
using sharetest::ShareHosts;

constexpr const char* kCid = "0123456789ABCDEF0123456789ABCDEF01234567";

// Byte i is i * 131 + seed + i / 256, modulo 256. The product alone repeats every 256 bytes, so a
// swapped or doubled block would go unseen; the last term moves each block on by one. With seed 1,
// byte 0 is 1, byte 1 is 132 and byte 256 is 2.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 8));
    return v;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a host is asked to serve it.
void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Gives each test fresh folders, a module wired to the client and a recorder of notifications.
// Hosts are not started here: a test that needs them calls startHosts() inside
// ASSERT_NO_FATAL_FAILURE, since a failed ASSERT in a helper only leaves the helper.
class WirelessShareModule : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path() + "/share";
        download = dir.path() + "/download";
        buffer = dir.path() + "/buffer";
        for (const std::string& d : {root, download, buffer}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        // 10240 and 10241 bytes sit on the two sides of the probe's limit: the first is still
        // fetched whole, the second is only asked for two bytes. Changing either size moves its
        // case off the edge.
        small = pattern(10240, 1);
        big = pattern(10241, 2);
        movie = pattern(300000, 3);
        writeFile(root + "/small.bin", small);
        writeFile(root + "/big.bin", big);
        writeFile(root + "/movie.mp4", movie);
        writeFile(root + "/slow.bin", pattern(20000, 4));
        auto app = qe_globalClassObject<FZAppData>();
        app->strOzrDownloadPath = download;
        app->strBufferPath = buffer;
        module = std::make_shared<FZLogicWirelessShare>();
        report = std::make_shared<sharetest::RecordingReport>();
        module->setReportLogic(report);
        // The client hands its answers to its delegate, so without this they would not reach the
        // module of the current test.
        FZWirelessShareInterface::defaultWirelessShareInterface()->setDelegate(module);
    }
    // Outstanding work is run out first, while module, recorder and hosts still exist; only then
    // does the fixture drop its module.
    void TearDown() override {
        sharetest::settle();
        module.reset();
    }

    // The share fake with an open host (127.0.0.2) and one with a password (127.0.0.3).
    void startHosts() {
        // The entries are out of display order: Movies before Shared, b.avi before A.mkv. A module
        // that merely kept the document's order would fail the root folder test. The addresses on
        // port 1 are read but not fetched.
        const std::string listing =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><files>"
            "<dir name=\"Movies\" prop=\"2\"/><dir name=\"Shared\" prop=\"3\"/>"
            "<file name=\"b.avi\" size=\"3\" url=\"http://127.0.0.2:1/b.avi\"/>"
            "<file name=\"A.mkv\" prop=\"7\" size=\"3\" url=\"http://127.0.0.2:1/A.mkv\"/></files>";
        // Each folder path maps to its answer: a string is the body, a number the status, so /gone
        // answers 404 and /bad sends a list cut off inside a tag. The delay on /slow.bin holds its
        // answer back long enough for a probe to time out or an opening to be cancelled.
        nlohmann::json open = {
            {"address", "127.0.0.2"},
            {"description", "version=1&Open;"},
            {"ssdp", "none"},
            {"root", root},
            {"folders",
             {{"/", listing}, {"/sub dir", listing}, {"/bad", "<files><dir"}, {"/gone", 404}, {"/slowdir", listing}}},
            {"delays", {{"/slow.bin", 8}, {"/filelist/", 0}}}};
        nlohmann::json locked = {{"address", "127.0.0.3"}, {"description", "version=1&Locked;password=1;"},
                                 {"ssdp", "none"},         {"root", root},
                                 {"password", "secret"},   {"folders", {{"/", listing}}}};
        hosts = std::make_unique<ShareHosts>(dir.path(), nlohmann::json{{"hosts", {open, locked}}});
        ASSERT_TRUE(hosts->ready());
        auto data = qe_globalClassObject<FZWirelessShareData>();
        // The list lives in a shared object, so cells from an earlier test are dropped first.
        // After the loop, index 0 is the open host and index 1 the one with a password; the tests
        // pass these indexes to the module.
        data->marWirelessShareHostList.clear();
        for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
            auto h = std::make_shared<FZWirelessShareHostCellData>();
            h->strIpAddr = address;
            h->uPort = static_cast<uint32_t>(hosts->port(address));
            data->marWirelessShareHostList.push_back(h);
        }
    }
    // Needs startHosts() first: hosts is null until then, and the port is known only from the
    // running fake.
    std::string url(const std::string& file) const {
        return "http://127.0.0.2:" + std::to_string(hosts->port("127.0.0.2")) + "/" + file;
    }
    // name is what the list claims and file is what the host serves, so entry("../x", "small.bin",
    // 10240) offers an ordinary file under a name with a path. With a non-empty file it goes
    // through url() and needs the hosts.
    std::shared_ptr<FZWirelessShareFileCellData> entry(const std::string& name, const std::string& file,
                                                       uint64_t size) const {
        auto e = std::make_shared<FZWirelessShareFileCellData>();
        e->strTaskName = name;
        e->strDownloadURL = file.empty() ? std::string() : url(file);
        e->ullTaskSize = size;
        e->strCid = kCid;
        return e;
    }
    // count is the total since the recorder was created, not the number still to come: a second
    // wait for the same name must pass 2, or the first notification already meets it. Gives null
    // if the count is not reached, else the newest notification of that name.
    const sharetest::Seen* waitFor(const char* name, size_t count = 1) {
        if (!sharetest::runUntil([&] { return seen.count(name) >= count; })) return nullptr;
        return seen.last(name);
    }

    // Declared first and thus destroyed last: the recorder, module and hosts below are gone before
    // it.
    AppEnvironment env;
    test_util::TempDir dir;
    std::string root, download, buffer;
    std::vector<uint8_t> small, big, movie;
    // Records each task the module tries to create, refused ones included, and can be told to
    // answer with an error status.
    FakeOzr ozr;
    Recorder seen;
    std::shared_ptr<FZLogicWirelessShare> module;
    std::shared_ptr<sharetest::RecordingReport> report;
    std::unique_ptr<ShareHosts> hosts;
};

TEST_F(WirelessShareModule, TheRootFolderIsListedInOrderAndRecordsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    module->reqRefreshWirelessShareTask(0, "/", std::nullopt);
    const sharetest::Seen* done = waitFor(kFZNotificationRefreshWirelessShareTask);
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(nullptr, done->error);
    auto data = qe_globalClassObject<FZWirelessShareData>();
    std::vector<std::string> names;
    for (const auto& e : data->marWirelessShareFileList) names.push_back(e->strTaskName);
    // Folders with prop 3 lead, then other folders, then files by name without regard to case, so
    // A.mkv precedes b.avi although the host sent it last.
    EXPECT_EQ((std::vector<std::string>{"Shared", "Movies", "A.mkv", "b.avi"}), names);
    EXPECT_EQ(4u, data->uWirelessShareTotalNum);
    EXPECT_EQ(std::vector<int64_t>{FZReportEventWirelessConnectHost}, report->events);
    // A subfolder: its path escaped, no statistics event.
    module->reqRefreshWirelessShareTask(0, "/sub dir", std::nullopt);
    ASSERT_NE(nullptr, waitFor(kFZNotificationRefreshWirelessShareTask, 2));
    EXPECT_EQ(1u, report->events.size());
    const auto requests = hosts->requests("127.0.0.2", "/filelist/");
    ASSERT_EQ(2u, requests.size());
    // The slash is escaped as well as the space, so the whole path stays one query value: "/sub
    // dir" becomes %2Fsub%20dir.
    EXPECT_EQ("/filelist/?node=%2F&needcid=1", requests[0]["path"]);
    EXPECT_EQ("/filelist/?node=%2Fsub%20dir&needcid=1", requests[1]["path"]);
}

// No password: no authentication header; an empty password: the user name and
// an empty password; a wrong or missing one: the host's 401 reaches the module.
TEST_F(WirelessShareModule, PasswordsGoAsBasicAuthenticationAndA401IsReported) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    struct Case {
        uint32_t host;
        std::optional<std::string> password;
        int64_t code;  // 0: success
        // Empty means that the header must be absent, which differs from a header with an empty
        // password.
        std::string authorization;
    } cases[] = {
        {0, std::nullopt, 0, ""},
        {0, std::string(), 0, "Basic aXBhZHZpenplbDo="},
        {1, std::nullopt, 401, ""},
        {1, std::string("wrong"), 401, "Basic aXBhZHZpenplbDp3cm9uZw=="},
        {1, std::string("secret"), 0, "Basic aXBhZHZpenplbDpzZWNyZXQ="},
    };
    // Counts the cases so far, since waitFor() takes a running total: the third case waits for the
    // third notification.
    size_t n = 0;
    for (const Case& c : cases) {
        module->reqRefreshWirelessShareTask(c.host, "/", c.password);
        const sharetest::Seen* done = waitFor(kFZNotificationRefreshWirelessShareTask, ++n);
        ASSERT_NE(nullptr, done) << n;
        if (c.code == 0) {
            EXPECT_EQ(nullptr, done->error) << n;
        } else {
            ASSERT_NE(nullptr, done->error) << n;
            EXPECT_EQ(FZInterfaceErrorDomain, done->error->domain());
            EXPECT_EQ(c.code, done->error->code());
        }
        // The password is kept whatever the host answered, so "wrong" is stored despite its 401; a
        // missing password is stored as an empty string.
        EXPECT_EQ(c.password.value_or(""), qe_globalClassObject<FZWirelessShareData>()->strPassWord);
        const char* address = c.host == 0 ? "127.0.0.2" : "127.0.0.3";
        const auto requests = hosts->requests(address, "/filelist/");
        ASSERT_FALSE(requests.empty());
        const auto& headers = requests.back()["headers"];
        if (c.authorization.empty())
            EXPECT_FALSE(headers.contains("authorization")) << n;
        else
            EXPECT_EQ(c.authorization, headers.value("authorization", "")) << n;
        // The password never goes into the address.
        EXPECT_EQ(std::string::npos, requests.back()["path"].get<std::string>().find("secret"));
    }
}

// The cases share one recorder, so each adds exactly one notification to the total. A stray or
// doubled one shows at the latest in the exact counts 4, 5 and 6.
TEST_F(WirelessShareModule, BadBodiesMissingHostsAndCancellationAreReported) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    auto data = qe_globalClassObject<FZWirelessShareData>();
    // A body that is not a folder list: success with 0 entries.
    data->marWirelessShareFileList.push_back(std::make_shared<FZWirelessShareFileCellData>());
    module->reqRefreshWirelessShareTask(0, "/bad", std::nullopt);
    const sharetest::Seen* bad = waitFor(kFZNotificationRefreshWirelessShareTask, 1);
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ(nullptr, bad->error);
    // The placeholder cell pushed above is gone: a bad body clears the old list instead of leaving
    // it in place.
    EXPECT_TRUE(data->marWirelessShareFileList.empty());
    EXPECT_EQ(0u, data->uWirelessShareTotalNum);
    // 404: the status as the code.
    module->reqRefreshWirelessShareTask(0, "/gone", std::nullopt);
    const sharetest::Seen* gone = waitFor(kFZNotificationRefreshWirelessShareTask, 2);
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, gone->error);
    EXPECT_EQ(404, gone->error->code());
    EXPECT_EQ("服务器响应错误", gone->error->localizedDescription());
    // An index past the end takes the first host; an empty host list has none.
    module->reqRefreshWirelessShareTask(9, "/", std::nullopt);
    const sharetest::Seen* first = waitFor(kFZNotificationRefreshWirelessShareTask, 3);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, first->error);
    auto saved = data->marWirelessShareHostList;
    data->marWirelessShareHostList.clear();
    module->reqRefreshWirelessShareTask(0, "/", std::nullopt);
    // No wait here: with no host to ask, the module posts the error before the call returns, as
    // the fourth notification.
    ASSERT_EQ(4u, seen.count(kFZNotificationRefreshWirelessShareTask));
    EXPECT_EQ(FZLogicErrorDomain, seen.last(kFZNotificationRefreshWirelessShareTask)->error->domain());
    EXPECT_EQ(-3, seen.last(kFZNotificationRefreshWirelessShareTask)->error->code());
    // A refused request (port 0).
    auto portless = std::make_shared<FZWirelessShareHostCellData>();
    portless->strIpAddr = "127.0.0.2";
    // Without a port the client turns the request down with -1; the module posts that value as the
    // code, again before returning.
    data->marWirelessShareHostList = {portless};
    module->reqRefreshWirelessShareTask(0, "/", std::nullopt);
    ASSERT_EQ(5u, seen.count(kFZNotificationRefreshWirelessShareTask));
    EXPECT_EQ(FZInterfaceErrorDomain, seen.last(kFZNotificationRefreshWirelessShareTask)->error->domain());
    EXPECT_EQ(-1, seen.last(kFZNotificationRefreshWirelessShareTask)->error->code());
    data->marWirelessShareHostList = saved;
    // Cancelled while in flight: the cancellation once, nothing of the request.
    module->reqRefreshWirelessShareTask(0, "/slowdir", std::nullopt);
    module->cancelOpenWirelessFolder();
    // Gives the dropped request time to answer: if the module still listened, the count would
    // become 7 instead of 6.
    ASSERT_TRUE(sharetest::settle());
    ASSERT_EQ(6u, seen.count(kFZNotificationRefreshWirelessShareTask));
    EXPECT_EQ(-11, seen.last(kFZNotificationRefreshWirelessShareTask)->error->code());
    EXPECT_EQ("用户取消该操作", seen.last(kFZNotificationRefreshWirelessShareTask)->error->localizedDescription());
}

// A probe fetches a small file whole (a finished task of kind 5) and asks two
// bytes of a larger one (a task by address, kind 6); names from the host stay
// in the download folder.
TEST_F(WirelessShareModule, ProbesFetchSmallFilesWholeAndAskTwoBytesOfLargerOnes) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    struct Case {
        std::string name;
        std::string file;
        uint64_t size;
        uint32_t kind;
        std::string stored;  // "" for none
    } cases[] = {
        {"small.bin", "small.bin", 10240, OZR_TASK_CREATE_LOCAL_FILE, "small.bin"},
        {"big.bin", "big.bin", 10241, OZR_TASK_CREATE_BY_LAN_URL, ""},
        {"../x", "small.bin", 10240, OZR_TASK_CREATE_LOCAL_FILE, "x"},
        {"a/b", "small.bin", 10240, OZR_TASK_CREATE_LOCAL_FILE, "b"},
        {"", "small.bin", 10240, OZR_TASK_CREATE_LOCAL_FILE, "未命名文件"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::shared_ptr<FZWirelessShareFileCellData>> list = {entry(c.name, c.file, c.size)};
        ASSERT_EQ(nullptr, module->reqCreateWirelessShareTask(0, &list));
        const sharetest::Seen* done = waitFor(kFZNotificationCreateWirelessShareTask, ++n);
        ASSERT_NE(nullptr, done);
        EXPECT_EQ(nullptr, done->error);
        const auto tasks = ozr.createdTasks;
        // One task per case: a second one would mean that the task for a finished file was refused
        // and the module fell back to the address.
        ASSERT_EQ(n, tasks.size());
        const auto& t = tasks.back();
        EXPECT_EQ(c.kind, t.kind);
        EXPECT_EQ(c.size, t.fileSize);
        EXPECT_EQ(kCid, t.cid);
        const auto request = hosts->requests("127.0.0.2", "/" + c.file).back();
        if (c.kind == OZR_TASK_CREATE_LOCAL_FILE) {
            EXPECT_FALSE(request["headers"].contains("range"));
            EXPECT_EQ(download, t.directory);
            EXPECT_EQ(c.stored, t.fileName);
            EXPECT_EQ(small, test_util::read_file(download + "/" + c.stored));
        } else {
            // A range includes both ends, so 0-1 is two bytes: enough to get an answer without
            // moving the file.
            EXPECT_EQ("bytes=0-1", request["headers"].value("range", ""));
            EXPECT_EQ(url(c.file), t.url);
            EXPECT_EQ(c.name, t.fileName);
            EXPECT_FALSE(exists(download + "/" + c.name));
        }
    }
    // This is where "../x" would have ended up if it had been joined to the download folder as it
    // stands.
    EXPECT_FALSE(exists(dir.path() + "/x"));
    EXPECT_FALSE(exists(dir.path() + "/a"));
    EXPECT_EQ(n, report->events.size());
    EXPECT_EQ(FZReportEventWirelessDownloadFile, report->events.back());
    EXPECT_EQ(0, qe_globalClassObject<FZReportData>()->iActionFileIndex);
}

// The two attempts must come in this order: first the file already fetched, then its address. Both
// get the same status from the fake, and the module posts it unchanged in the engine's domain.
TEST_F(WirelessShareModule, AFinishedTaskTheEngineRefusesBecomesATaskByAddress) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    // kind 5 refused, kind 6 then refused too: the task-by-address status is posted.
    ozr.setStatus("ozr_create_task", 102409);
    const std::vector<std::shared_ptr<FZWirelessShareFileCellData>> list = {entry("small.bin", "small.bin", 10240)};
    ASSERT_EQ(nullptr, module->reqCreateWirelessShareTask(0, &list));
    const sharetest::Seen* done = waitFor(kFZNotificationCreateWirelessShareTask);
    ASSERT_NE(nullptr, done);
    ASSERT_NE(nullptr, done->error);
    EXPECT_EQ(FZOzrErrorDomain, done->error->domain());
    EXPECT_EQ(102409, done->error->code());
    EXPECT_EQ("创建任务失败", done->error->localizedDescription());
    const auto tasks = ozr.createdTasks;
    ASSERT_EQ(2u, tasks.size());
    EXPECT_EQ(uint32_t(OZR_TASK_CREATE_LOCAL_FILE), tasks[0].kind);
    EXPECT_EQ(uint32_t(OZR_TASK_CREATE_BY_LAN_URL), tasks[1].kind);
}

// No hosts are needed: an unusable request is answered through the return value, and the idle loop
// further down shows that no notification follows. A caller therefore has to look at both ways.
TEST_F(WirelessShareModule, TaskRequestsWithoutAnEntryOrAddressAnswerAtOnce) {
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> none;
    auto e = module->reqCreateWirelessShareTask(0, &none);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ("index 无效", e->localizedDescription());
    e = module->reqCreateWirelessShareTask(0, nullptr);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(-1, e->code());
    auto noUrl = std::make_shared<FZWirelessShareFileCellData>();
    noUrl->strTaskName = "n";
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> one = {noUrl};
    e = module->reqCreateWirelessShareTask(3, &one);  // past the end: the first entry
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(FZOzrErrorDomain, e->domain());
    EXPECT_EQ("创建任务url为空", e->localizedDescription());
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen.seen.empty());
    EXPECT_TRUE(report->events.empty());
    module->destoryWirelessShareVodTask(7, 1);
    EXPECT_EQ(1u, ozr.callCount("ozr_delete_task(7,1)"));
}

// The disk check comes before the engine is asked.
TEST_F(WirelessShareModule, ATaskTooBigForTheDiskIsRefusedBeforeTheEngineIsAsked) {
    const uint64_t free = UIDevice_FZ::getFreeDiskSpace();
    ASSERT_GT(free, 0u);
    // A one-byte task is refused because the tasks not yet started already claim 1 GiB more than
    // the disk has. The wide margin keeps the outcome the same if the free space shifts during the
    // test.
    ozr.unstartedTasksFileSize = free + (1ull << 30);  // claimed more than is free
    EXPECT_EQ(3173, module->createWirelessShareTask("http://127.0.0.2:1/a", 1, "a", kCid));
    ozr.unstartedTasksFileSize = 0;
    EXPECT_EQ(3173, module->createWirelessShareTask("http://127.0.0.2:1/a", free + (1ull << 30), "a", kCid));
    EXPECT_EQ(0u, ozr.callCount("ozr_create_task"));
    // An empty address gives -1 and makes no task, as the single created task after the next call
    // confirms.
    EXPECT_EQ(-1, module->createWirelessShareTask("", 1, "a", kCid));
    EXPECT_EQ(0, module->createWirelessShareTask("http://127.0.0.2:1/a", 1, "a", kCid));
    ASSERT_EQ(1u, ozr.createdTasks.size());
    EXPECT_EQ(uint32_t(OZR_TASK_CREATE_BY_LAN_URL), ozr.createdTasks[0].kind);
    // Through the probe's answer: the refusal is posted with its code.
    ozr.unstartedTasksFileSize = free + (1ull << 30);
    // Calls the handler for the probe's answer directly, with null for no error and the size as a
    // string. The notification is posted before it returns, so no loop is run.
    module->responseCreateWirelessShareTask(
        nullptr,
        Value(ValueDictionary{
            {"url", Value("http://127.0.0.2:1/a")}, {"name", Value("a")}, {"size", Value("5")}, {"cid", Value(kCid)}}));
    ASSERT_EQ(1u, seen.seen.size());
    ASSERT_NE(nullptr, seen.seen[0].error);
    EXPECT_EQ(3173, seen.seen[0].error->code());
    EXPECT_EQ("创建任务失败", seen.seen[0].error->localizedDescription());
}

TEST_F(WirelessShareModule, OpeningDownloadsTheFileIntoTheCacheFolder) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    auto data = qe_globalClassObject<FZWirelessShareData>();
    data->marWirelessShareFileList = {entry("movie.mp4", "movie.mp4", movie.size()),
                                      entry("../evil.mp4", "movie.mp4", movie.size())};
    module->reqOpenWirelessTask(0);
    // Set as soon as the request starts, before the download has finished, so the path is no proof
    // of a complete file.
    EXPECT_EQ(buffer + "/movie.mp4", qe_globalClassObject<FZBufferData>()->strBufferFilePath);
    const sharetest::Seen* done = waitFor(kFZNotificationOpenWirelessShareTask);
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(nullptr, done->error);
    EXPECT_EQ(movie, test_util::read_file(buffer + "/movie.mp4"));
    EXPECT_EQ(nullptr, module->theOpenningRequest);
    // A name with a path stays in the cache folder.
    module->reqOpenWirelessTask(1);
    ASSERT_NE(nullptr, waitFor(kFZNotificationOpenWirelessShareTask, 2));
    EXPECT_EQ(buffer + "/evil.mp4", qe_globalClassObject<FZBufferData>()->strBufferFilePath);
    EXPECT_EQ(movie, test_util::read_file(buffer + "/evil.mp4"));
    EXPECT_FALSE(exists(dir.path() + "/evil.mp4"));
    // No entry at the index.
    module->reqOpenWirelessTask(5);
    // Unlike the refresh and the task request, which fall back to the first entry for an index
    // past the end, opening index 5 of 2 is an error, posted at once.
    ASSERT_EQ(3u, seen.count(kFZNotificationOpenWirelessShareTask));
    EXPECT_EQ(-3, seen.last(kFZNotificationOpenWirelessShareTask)->error->code());
    // Cancelled: the cancellation once and no file.
    data->marWirelessShareFileList = {entry("slow.bin", "slow.bin", 20000)};
    module->reqOpenWirelessTask(0);
    module->cancelOpenWirelessTask();
    // The cancelled request gets time to deliver its answer; the count of 4 and the absent file
    // show that it neither posts nor stores anything.
    ASSERT_TRUE(sharetest::settle());
    ASSERT_EQ(4u, seen.count(kFZNotificationOpenWirelessShareTask));
    EXPECT_EQ(-11, seen.last(kFZNotificationOpenWirelessShareTask)->error->code());
    EXPECT_FALSE(exists(buffer + "/slow.bin"));
}

TEST_F(WirelessShareModule, SubtitlesNextToTheVideoAreAddedAfterATenthOfASecond) {
    auto data = qe_globalClassObject<FZWirelessShareData>();
    auto play = qe_globalClassObject<FZPlayData>();
    play->marSubTitles.clear();
    auto named = [](const std::string& name) {
        auto e = std::make_shared<FZWirelessShareFileCellData>();
        e->strTaskName = name;
        e->strDownloadURL = "http://h:5162/" + name;
        return e;
    };
    // Only two of the six match: movie.srt and movie.en.ass. The comparison minds case, in the
    // name (Movie.ssa) and in the extension (movie.SRT); other.srt belongs to another video and
    // movie.mp4 is no subtitle.
    data->arWirelessShareCurrentFileList = {named("movie.srt"), named("movie.en.ass"), named("Movie.ssa"),
                                            named("movie.SRT"), named("other.srt"),    named("movie.mp4")};
    module->findSubTitlesForPlayer("movie.mp4");
    env.runUntilIdle();
    env.advance(0.09);
    EXPECT_TRUE(seen.seen.empty());
    // 0.09 + 0.02 = 0.11, just past the tenth of a second.
    env.advance(0.02);
    ASSERT_EQ(1u, seen.seen.size());
    EXPECT_EQ(kFZNotificationVodGetSubTitle, seen.seen[0].name);
    EXPECT_EQ(nullptr, seen.seen[0].error);
    ASSERT_EQ(2u, play->marSubTitles.size());
    EXPECT_EQ("movie.srt", play->marSubTitles[0]->strSubTitleName);
    EXPECT_EQ("http://h:5162/movie.srt", play->marSubTitles[0]->strUrl);
    EXPECT_EQ("movie.en.ass", play->marSubTitles[1]->strSubTitleName);
    // An empty list: only the notification, a tenth of a second later.
    data->arWirelessShareCurrentFileList.clear();
    module->findSubTitlesForPlayer("movie.mp4");
    env.advance(0.05);
    EXPECT_EQ(1u, seen.seen.size());
    env.advance(0.06);
    EXPECT_EQ(2u, seen.seen.size());
    // Neither cleared nor added to: the two entries from the first search remain.
    EXPECT_EQ(2u, play->marSubTitles.size());
}

// A probe that times out still leads to a task by address.
class WirelessShareModuleE2E : public WirelessShareModule {};

// 20000 bytes is above the limit of 10240, so the probe asks for two bytes, and the delay on
// /slow.bin outlasts its time limit. That failure is not posted: the module goes on to the engine
// with the address and posts success.
TEST_F(WirelessShareModuleE2E, AProbeThatTimesOutStillMakesATaskByAddress) {
    ASSERT_NO_FATAL_FAILURE(startHosts());
    const std::vector<std::shared_ptr<FZWirelessShareFileCellData>> list = {entry("slow.bin", "slow.bin", 20000)};
    ASSERT_EQ(nullptr, module->reqCreateWirelessShareTask(0, &list));
    const sharetest::Seen* done = waitFor(kFZNotificationCreateWirelessShareTask);
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(nullptr, done->error);
    const auto tasks = ozr.createdTasks;
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ(uint32_t(OZR_TASK_CREATE_BY_LAN_URL), tasks[0].kind);
    EXPECT_EQ(url("slow.bin"), tasks[0].url);
}

}  // namespace
