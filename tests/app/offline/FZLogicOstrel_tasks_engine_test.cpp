// Creation, maintenance, sub-files and retrieval of the offline-space logic
// over the real engine, signed in to the loopback fakes of the offline-space
// servers (tests/fakes/ostrel_fake.py for the binary commands,
// tests/fakes/ostrel_xml_fake.py for the sub-file and address commands) with
// nginx serving torrents made by mktorrent and the transcoded files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/FZLogicAuthority.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/FZModularManager.h"
#include "core/FZOzr.h"
#include "core/FZUserData.h"
#include "core/QECommonKits_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_xml_fake.h"
#include "offline_test_support.h"

namespace {

using json = nlohmann::json;
using offline_test::OfflineTest;

// The same id keys the user in the fake's configuration, fills the login record and goes into
// FZUserData. The cookie rule in ADefinitionIsRetrievedWithTheCookie spells it out as
// "userid=4242", so a new value has to be written there too.
constexpr uint64_t kUser = 4242;
// Nine bytes, seven letters and two control bytes. The fake receives them through JSON, which
// escapes the control bytes, and the engine through a pointer with an explicit length, so both
// sides hold the same key.
const std::string kJump = "JUMPKEY\x01\x02";
const std::string kMagnetHash = "0123456789abcdef0123456789abcdef01234567";
// Built at start-up from kMagnetHash, which has to stay defined above it: objects of one source
// file are initialised in the order they are written.
const std::string kMagnet = "magnet:?xt=urn:btih:" + kMagnetHash + "&dn=m.iso";

class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return true; }
};

// Counts logins over the whole process and is never set back to zero, so start() compares it with
// a value read just before its own login. Being atomic, it may be raised on another thread than
// the one that polls it.
std::atomic<int> g_logins{0};
void onLogin(const OZR_OSTREL_LOGIN_RESULT*) { ++g_logins; }

// One tebibyte, so a retrieval does not depend on how full the disk of the test machine is. The
// shift starts from a 64-bit one because shifting a plain int by 40 is undefined.
uint64_t plentyOfDisk() { return uint64_t{1} << 40; }

std::string kelvash(const std::string& inner) {
    const std::string wrapped = "AA" + inner + "ZZ";
    return "kelvash://" + QECommonKits_FZ::base64Encode(std::vector<uint8_t>(wrapped.begin(), wrapped.end()));
}

// The bytes of a text the fake logged as Latin-1 (every code point below 256).
std::string latin1Bytes(const std::string& utf8) {
    std::string out;
    // Folds each two-byte UTF-8 sequence back into one byte and copies ASCII as it is. The GBK
    // bytes D6 D0 are logged as C3 96 C3 90 and come back as D6 D0. A lead byte at the very end,
    // with nothing after it, is dropped.
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (i + 1 < utf8.size()) {
            // Two bits of the lead byte are enough, since code points from 128 to 255 start with
            // C2 or C3: C3 gives C0, and 96 adds 16 to make D6. The increment consumes the
            // continuation byte, so the loop does not see it again.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for the negative
    // values a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The info hash of a torrent file as python's hashlib computes it over the
// bytes of its "info" value (read with a small bdecoder of its own).
std::string pythonInfoHash(const std::string& path) {
    // skip(i) returns the index just past the value that starts at i; for the key "4:info" that is
    // the colon plus one plus four. The outer loop begins at 1 to step over the dictionary's
    // opening "d", then walks key and value pairs. Hashing the raw slice avoids encoding the value
    // again, so the result is independent of the engine's own parser.
    const std::string script = R"(
import hashlib, sys
d = open(sys.argv[1], 'rb').read()
def skip(i):
    c = d[i:i+1]
    if c == b'i':
        return d.index(b'e', i) + 1
    if c in (b'l', b'd'):
        i += 1
        while d[i:i+1] != b'e':
            i = skip(i)
        return i + 1
    colon = d.index(b':', i)
    return colon + 1 + int(d[i:colon])
i = 1
while d[i:i+1] != b'e':
    key_end = skip(i)
    value_end = skip(key_end)
    if d[i:key_end] == b'4:info':
        print(hashlib.sha1(d[key_end:value_end]).hexdigest().upper())
    i = value_end
)";
    const std::string scriptPath = path + ".py";
    test_util::write_file(scriptPath, script);
    // Both paths stand in single quotes for the shell, so they must not contain one themselves.
    // The line end that print adds is stripped below, as the caller compares the digest for
    // equality.
    std::string out = test_util::capture("/usr/bin/python3 '" + scriptPath + "' '" + path + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Fixture for whole round trips. SetUp prepares the logic layer and the folders but starts no
// server; each test calls start() itself and can thereby choose the number of tasks and extra
// nginx rules. A test then sends requests through ostrel, waits for the posts collected in seen,
// and checks them against the rows in data() and the commands the fake logged.
class OstrelTasksEngineTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        qe_globalClassObject<FZUserData>()->ullUserId = kUser;
        centre->setAuthorityLogic(std::make_shared<Rights>());
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        // The source of the free space is global to the process, which is why TearDown hands back
        // nullptr.
        FZModularDownload_setFreeDiskSpaceSource(plentyOfDisk);
        // Fetched torrents are stored in the "torrent" folder below this path, which
        // TorrentAddressesAreFetchedThenCreated later walks.
        qe_globalClassObject<FZAppData>()->strBufferPath = dir.path() + "/buffer";
        engineDir = dir.path() + "/engine";
        downloads = dir.path() + "/downloads";
        ASSERT_EQ(0, ::mkdir(engineDir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(downloads.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir.path() + "/www").c_str(), 0755));
        // The number of user-data blocks before the test's own requests. Tests compare with this
        // figure and not with zero, so only blocks taken since then count.
        handlesBefore = FZOzrHandleCount();
        // The space and refresh notifications are not in this list, yet tests find them in seen,
        // so they do not depend on this call. A test that waits for a further kind of reply needs
        // its name registered here.
        observe({kFZNotificationRspCreatOstrelTask, kFZNotificationRspCreatMutiOstrelTask,
                 kFZNotificationRspDeleteOstrelTask, kFZNotificationRspDelayOstrelTask,
                 kFZNotificationRspReCreateOstrelTask, kFZNotificationRspOpenBt, kFZNotificationRspGetVodUrlForDownload,
                 kFZNotificationRspDownloadTask});
    }
    void TearDown() override {
        // The engine is shut down first, while the servers it talks to are still running. The XML
        // fake and nginx live on until the fixture's members are destroyed.
        ozr_uninit();
        server.reset();
        FZModularDownload_setFreeDiskSpaceSource(nullptr);
        OfflineTest::TearDown();
    }
    // The binary-command fake, the XML fake and the engine, signed in, with
    // the task list fetched (tasks 1001.. and the expired 1900, 1901).
    void start(int tasks = 2, const std::string& nginxExtra = "") {
        // The user id is turned into text because JSON object keys are strings. "tasks" sets how
        // many live tasks the fake lists; the two expired ones come on top of it.
        const json config = {
            {"users",
             {{std::to_string(kUser),
               {{"jump_key", kJump}, {"tasks", tasks}, {"total_space", 5000000}, {"available_space", 3000000}}}}}};
        test_util::write_file(dir.file("fake.json"), config.dump());
        server = std::make_unique<test_util::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_fake.py", dir.file("fake.json"),
            dir.file("fake.log"), dir.file("fake.port")});
        // The fake chooses its port and writes it to a file. The wait has to come before std::stoi
        // below, which throws on an empty text.
        ASSERT_TRUE(waitUntil([&] { return !test_util::read_text(dir.file("fake.port")).empty(); }, 20));
        const int servicePort = std::stoi(test_util::read_text(dir.file("fake.port")));
        xml = std::make_unique<ostreltest::FakeHttp>(dir.path(), "xml");
        ASSERT_NE(0, xml->port());
        nginx = std::make_unique<httptest::Nginx>(dir.path(), nginxExtra);
        ASSERT_TRUE(nginx->ready());
        web = "http://127.0.0.1:" + std::to_string(nginx->port());

        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())));
        // the application's product: the engine knows the torrent extension
        ASSERT_EQ(0, ozr_set_ui_version("1.0.0", 42, 0));
        const int xmlPort = xml->port();
        // The addresses have to be in the settings before the network is opened and the login
        // sent. Binary commands and the cdn host share the first fake's port, while play requests
        // go to the XML fake. The lambda copies both ports.
        ASSERT_EQ(0, ozr_run_sync([servicePort, xmlPort] {
                      ozr_settings_set_str("ostrel.service_host", "127.0.0.1");
                      ozr_settings_set_str("ostrel.cdn_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.cdn_port", servicePort);
                      ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                      ozr_settings_set_int("ostrel.play_port", xmlPort);
                      return ozr_settings_set_int("ostrel.service_port", servicePort);
                  }));
        ASSERT_EQ(0, ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size())));
        ASSERT_EQ(0, ozr_open_network(0));
        // Opening the network returns before the engine has finished, so the state is polled. The
        // network type set next is awaited in the same way, and only then does the login go out.
        ASSERT_TRUE(waitUntil([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(waitUntil([] { return pw_get_network_type() != 0; }));
        OZR_OSTREL_LOGIN_PARAM p{};
        p.user_id = kUser;
        p.user_name = "alice";
        p.vip_level = 3;
        p.session_id = "SESSION";
        p.jump_key = reinterpret_cast<const uint8_t*>(kJump.data());
        p.jump_key_len = static_cast<uint32_t>(kJump.size());
        p.callback = onLogin;
        // Read before the login call, since a callback that arrived before the reading would be
        // counted in it and the wait would never end.
        const int before = g_logins;
        uint32_t action = 0;
        ASSERT_EQ(0, ozr_ostrel_login(&p, &action));
        ASSERT_TRUE(waitUntil([&] { return g_logins > before; }));
        ostrel->reqRefreshOstrelTask();
        ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
        // With the default of two tasks the list has four rows: 1001, 1002 and the expired 1900
        // and 1901.
        ASSERT_EQ(data()->marOstrelList.size(), static_cast<size_t>(tasks) + 2);
        // Drops the posts of the refresh, so the counts and orders a test checks contain only what
        // the test itself caused.
        seen.clear();
    }
    // Reads the log afresh on each call. Comparing its size before and after a step therefore
    // shows whether that step reached the service.
    std::vector<json> requests() const { return ostreltest::json_lines(dir.file("fake.log")); }
    // Returns the newest logged request with this command number, or a null JSON value when there
    // is none, which is why callers check is_object() before they look at the fields. Lines
    // without a command count as -1 and do not match.
    json lastCommand(int cmd) const {
        json last;
        for (const json& q : requests())
            if (q.value("cmd", -1) == cmd) last = q;
        return last;
    }
    // Creates one task and waits for its reply; the reply's parameter.
    Value create(const std::string& name, const std::string& link) {
        const size_t before = named(kFZNotificationRspCreatOstrelTask).size();
        // A refused request returns false and has already posted its error inside the call, so the
        // last post is the answer and there is nothing to wait for.
        if (!ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value(name), Value(link)})))
            return named(kFZNotificationRspCreatOstrelTask).back().parameter;
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask, before + 1));
        return named(kFZNotificationRspCreatOstrelTask).back().parameter;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.name);
        return out;
    }
    // Returns the row count when no row has the id. Callers use that value as "not in the list",
    // as in rowOf(id) == marOstrelList.size(), and must rule it out before using the result as an
    // index.
    size_t rowOf(uint64_t id) const {
        const FZOstrelRows& rows = data()->marOstrelList;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->ullTaskId == id) return i;
        return rows.size();
    }
    // A torrent made by mktorrent over a generated file, served by nginx.
    std::string makeTorrent(const std::string& name, size_t bytes) {
        const std::string payload = dir.path() + "/" + name + ".bin";
        std::string content(bytes, '\0');
        // A repeatable pattern that depends on the position and the length of the name: for "b1"
        // the first two bytes are 14 and 145. Torrents of equally long names still differ in their
        // info hash, because that also covers the payload's file name.
        for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>((i * 131 + name.size() * 7) & 0xFF);
        test_util::write_file(payload, content);
        const std::string out = dir.path() + "/www/" + name + ".torrent";
        EXPECT_EQ(0, test_util::run_status("/usr/bin/mktorrent -a http://127.0.0.1:1/announce -o '" + out + "' '" +
                                           payload + "' >/dev/null 2>&1"));
        return out;
    }

    // Declared first and so destroyed last, after the child processes whose configuration, logs
    // and served files lie in it.
    test_util::TempDir dir{"ostrel_tasks_test"};
    std::string engineDir, downloads, web;
    std::unique_ptr<test_util::ChildProcess> server;
    std::unique_ptr<ostreltest::FakeHttp> xml;
    std::unique_ptr<httptest::Nginx> nginx;
    std::shared_ptr<FZModularManager> manager;
    size_t handlesBefore = 0;
};

TEST_F(OstrelTasksEngineTest, EachKindOfLinkIsCreatedOnTheService) {
    start();
    const std::string ed2k = "ed2k://|file|e.avi|1000|0123456789ABCDEF0123456789ABCDEF|/";
    std::string longName;
    std::string gbkName;
    // The cut is made on the UTF-8 text, before the conversion to GBK: at most 511 bytes leave
    // 510, which is 170 characters of three bytes. In GBK these are 170 pairs D6 D0, 340 bytes.
    for (int i = 0; i < 200; ++i) longName += "中";  // 600 bytes
    for (int i = 0; i < 170; ++i) gbkName += "\xD6\xD0";
    struct Case {
        std::string name, link;
        int cmd;
        std::string loggedLink, loggedName;
    } cases[] = {
        {"a.mp4", "http://127.0.0.1/a.mp4", 12, "http://127.0.0.1/a.mp4", "a.mp4"},
        {"f.zip", "ftp://127.0.0.1/f.zip", 12, "ftp://127.0.0.1/f.zip", "f.zip"},
        {"e.avi", ed2k, 12, ed2k, "e.avi"},
        {"s.mp4", "https://127.0.0.1/s.mp4", 12, "https://127.0.0.1/s.mp4", "s.mp4"},
        {"p", kelvash("http://127.0.0.1/p.mp4"), 12, kelvash("http://127.0.0.1/p.mp4"), "p"},
        {"未知文件名", "http://127.0.0.1/dir/film.mkv", 12, "http://127.0.0.1/dir/film.mkv", "film.mkv"},
        // the service takes names in GBK: 170 whole characters of the 200
        {longName, "http://127.0.0.1/c.mp4", 12, "http://127.0.0.1/c.mp4", gbkName},
        {"m", kMagnet, 13, "", "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        seen.clear();
        const Value reply = create(c.name, c.link);
        // The code after << is evaluated only if the assertion fails, that is, when the reply does
        // hold an error, so the nil of a success is never dereferenced.
        ASSERT_TRUE(reply.isNil()) << reply.objectAs<NSError>()->code();
        // the space, the rows with the new task first, then the reply
        EXPECT_EQ(names(), (std::vector<std::string>{kFZNotificationOstrelSpaceChanged, kFZNotificationRspRefreshOstrel,
                                                     kFZNotificationRspCreatOstrelTask}));
        const json q = lastCommand(c.cmd);
        ASSERT_TRUE(q.is_object());
        EXPECT_EQ(latin1Bytes(q["name"].get<std::string>()), c.loggedName);
        // A magnet link goes out as command 13, which is checked by its info hash after the loop,
        // so its row in the table leaves the link empty.
        if (c.cmd == 12) {
            EXPECT_EQ(q["link"].get<std::string>(), c.loggedLink);
        }
        EXPECT_EQ(data()->marOstrelList.front()->ullTaskId, qe_globalClassObject<FZReportData>()->ullOstrelTaskId);
    }
    EXPECT_EQ(lastCommand(13)["info_hash"].get<std::string>(), upper(kMagnetHash));
    EXPECT_EQ(lastCommand(13)["form"].get<std::string>(), "link");
    // the wrapped plain address reached the service wrapped
    bool wrapped = false;
    for (const json& q : requests())
        if (q.value("cmd", -1) == 12 && q.value("link_kind", 0) == 2)
            wrapped = q["kelvash_url"].get<std::string>() == "http://127.0.0.1/p.mp4";
    EXPECT_TRUE(wrapped);

    // a wrapped magnet link reaches the service unwrapped
    const std::string other = "magnet:?xt=urn:btih:" + std::string(40, 'b') + "&dn=w.iso";
    ASSERT_TRUE(create("w", kelvash(other)).isNil());
    EXPECT_EQ(lastCommand(13)["info_hash"].get<std::string>(), std::string(40, 'B'));

    // a link already in the list is refused at once
    seen.clear();
    // Equal log sizes before and after show that the duplicate was refused without asking the
    // service. The refusal is also in seen without a wait, so it was posted inside the call.
    const size_t sent = requests().size();
    EXPECT_FALSE(
        ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("a.mp4"), Value("http://127.0.0.1/a.mp4")})));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error()->domain(), FZOzrErrorDomain);
    EXPECT_EQ(seen[0].error()->code(), 102409);
    EXPECT_EQ(requests().size(), sent);
}

// Follows a torrent address through its stages: the file is fetched into the torrent folder, its
// info hash goes to the service as command 13 in the form "torrent", and the address is
// remembered. Later steps repeat this with a file that does not exist, an address with dots in it
// and a batch.
TEST_F(OstrelTasksEngineTest, TorrentAddressesAreFetchedThenCreated) {
    start();
    const std::string torrent = makeTorrent("t", 300000);
    const std::string url = web + "/t.torrent";
    EXPECT_FALSE(ostrel->isBtTorrentUrlInOstrel(url));
    const Value created = create("t", url);
    ASSERT_TRUE(created.isNil()) << created.objectAs<NSError>()->code();
    const json q = lastCommand(13);
    ASSERT_TRUE(q.is_object()) << test_util::read_text(dir.file("fake.log"));
    EXPECT_EQ(q["form"].get<std::string>(), "torrent");
    EXPECT_EQ(q["info_hash"].get<std::string>(), pythonInfoHash(torrent));
    // the fetched file lies under the MD5 of its address; the hold is gone
    EXPECT_TRUE(std::filesystem::exists(FZLogicOstrel::torrentPathForUrl(url)));
    EXPECT_EQ(manager->downloadLimit()->currentLimit(), -1);
    EXPECT_TRUE(ostrel->isBtTorrentUrlInOstrel(url));
    EXPECT_EQ(data()->marOstrelList.front()->uTaskType, 5);

    // deleted, it is no longer in the offline space
    ostrel->reqDeleteOstrelTask(0, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspDeleteOstrelTask).back().parameter.isNil());
    EXPECT_FALSE(ostrel->isBtTorrentUrlInOstrel(url));

    // a missing torrent: -15, the hold released
    seen.clear();
    const Value missing = create("x", web + "/missing.torrent");
    ASSERT_TRUE(missing.objectAs<NSError>());
    EXPECT_EQ(missing.objectAs<NSError>()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(missing.objectAs<NSError>()->code(), -15);
    EXPECT_EQ(missing.objectAs<NSError>()->localizedDescription(), "获取BT种子失败！");
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->lResult, -15);
    EXPECT_EQ(manager->downloadLimit()->currentLimit(), -1);
    EXPECT_FALSE(std::filesystem::exists(FZLogicOstrel::torrentPathForUrl(web + "/missing.torrent")));

    // an address that climbs out of its folder writes inside the torrent folder
    makeTorrent("x", 100000);
    // nginx resolves the dots and serves /x.torrent, so the fetch succeeds. The local name is the
    // MD5 of the whole address, so the dots never become part of a path.
    const std::string climbing = web + "/a/../x.torrent";
    ASSERT_TRUE(create("x", climbing).isNil());
    EXPECT_TRUE(std::filesystem::exists(FZLogicOstrel::torrentPathForUrl(climbing)));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() + "/buffer"))
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.path().parent_path(), dir.path() + "/buffer/torrent");
        }

    // a batch: two torrents one after the other, one that cannot be fetched
    makeTorrent("b1", 200000);
    makeTorrent("b2", 250000);
    seen.clear();
    // An element is either a bare address or a pair of name and address; both forms are used here.
    // The reply is nil although one fetch fails, and the outcome is read from the counters: three
    // elements, two created, one failed.
    ostrel->reqCreateMutiOstrelTaskByParam(
        Value(ValueArray{Value(web + "/b1.torrent"), Value(web + "/none.torrent"),
                         Value(ValueArray{Value("b2"), Value(web + "/b2.torrent")})}));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatMutiOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspCreatMutiOstrelTask).back().parameter.isNil());
    EXPECT_EQ(data()->uMutiTaskCount, 3u);
    EXPECT_EQ(data()->uMutiTaskSuccessfulCount, 2u);
    EXPECT_EQ(data()->uMutiTaskFailedCount, 1u);
    EXPECT_TRUE(ostrel->isBtTorrentUrlInOstrel(web + "/b1.torrent"));
    EXPECT_TRUE(ostrel->isBtTorrentUrlInOstrel(web + "/b2.torrent"));
    EXPECT_EQ(named(kFZNotificationRspCreatOstrelTask).size(), 1u);  // the failed fetch
    EXPECT_EQ(manager->downloadLimit()->currentLimit(), -1);
    EXPECT_EQ(ostrel->pendingTorrentFetches(), 0u);
}

TEST_F(OstrelTasksEngineTest, RenewalDeletionAndReCreation) {
    start();
    ASSERT_TRUE(create("r.mp4", "http://127.0.0.1/r.mp4").isNil());
    const uint64_t id = data()->marOstrelList.front()->ullTaskId;
    ostrel->reqDelayOstrelTask(0, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspDelayOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspDelayOstrelTask).back().parameter.isNil());
    EXPECT_EQ(lastCommand(20)["task_id"].get<uint64_t>(), id);
    // Left-over seconds do not count as a further day: 9 days and 5 seconds show as 9.
    EXPECT_EQ(data()->marOstrelList.front()->uLeftDays, 9u);  // 9 days and 5 seconds

    // an expired task is re-created, then removed
    const size_t expiredRow = rowOf(1900);
    ASSERT_LT(expiredRow, data()->marOstrelList.size());
    ostrel->reqReCreateOstrelTask(static_cast<uint32_t>(expiredRow), false);
    ASSERT_TRUE(waitFor(kFZNotificationRspReCreateOstrelTask));
    EXPECT_TRUE(named(kFZNotificationRspReCreateOstrelTask).back().parameter.isNil());
    EXPECT_EQ(lastCommand(10)["task_id"].get<uint64_t>(), 1900u);

    // the kept task deleted: the rows rebuilt without it
    const uint64_t usedBefore = data()->ullOstrelUsedSpace;
    seen.clear();
    // The row is looked up again by id, because the re-creation may have moved it. Unlike a
    // creation, the deletion is expected to post no refresh notification, only the space and the
    // reply.
    ostrel->reqDeleteOstrelTask(static_cast<uint32_t>(rowOf(id)), false);
    ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask));
    EXPECT_EQ(names(),
              (std::vector<std::string>{kFZNotificationOstrelSpaceChanged, kFZNotificationRspDeleteOstrelTask}));
    EXPECT_EQ(rowOf(id), data()->marOstrelList.size());
    EXPECT_LE(data()->ullOstrelUsedSpace, usedBefore);
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

TEST_F(OstrelTasksEngineTest, SubFilesOfABitTorrentTask) {
    start();
    xml->put("getbtlist_req.xml",
             "<OstrelProtocol><Command id=\"getbtlist_resp\" result=\"0\"><tasklist list_num=\"3\" total_num=\"3\">"
             "<task id=\"501\" taskname=\"a.mkv\" filesize=\"10\" filetype=\"13\" download_status=\"2\" "
             "progress=\"10000\" vod=\"1\"/>"
             "<task id=\"502\" taskname=\"\" filesize=\"20\" filetype=\"13\" download_status=\"1\" progress=\"0\" "
             "vod=\"0\"/>"
             "<task id=\"503\" taskname=\"c.txt\" filesize=\"30\" filetype=\"13\" download_status=\"5\" "
             "progress=\"0\" vod=\"0\"/>"
             "</tasklist></Command></OstrelProtocol>");
    ASSERT_TRUE(create("bt", kMagnet).isNil());
    const uint64_t bt = data()->marOstrelList.front()->ullTaskId;
    ostrel->reqOpenBT(0);
    EXPECT_NE(ostrel->uOstrelActionId, 0u);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt));
    EXPECT_TRUE(named(kFZNotificationRspOpenBt).back().parameter.isNil());
    // A reference to the shared list and not a copy, so after each further open it shows the rows
    // that open produced.
    const FZOstrelRows& subs = data()->marSubFileList;
    ASSERT_EQ(ids(subs), (std::vector<uint64_t>{501, 502, 503}));
    // The second entry has an empty name, so it gets this substitute and the file type 999. The
    // third shows that states are translated: download_status 5 arrives as uTaskState 4.
    EXPECT_EQ(subs[1]->strTaskName, "Unknown file name");
    EXPECT_EQ(subs[1]->iFileType, 999);
    EXPECT_EQ(subs[0]->ullTaskSize, 10u);
    EXPECT_EQ(subs[2]->uTaskState, 4);
    EXPECT_TRUE(subs[0]->bIsBt);
    const size_t asked = xml->requests().size();

    // the second open is answered from the engine's cache
    ostrel->uOstrelActionId = 77;
    ostrel->reqOpenBT(0);
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 2));
    EXPECT_TRUE(named(kFZNotificationRspOpenBt).back().parameter.isNil());
    EXPECT_EQ(subs.size(), 3u);
    EXPECT_EQ(xml->requests().size(), asked);

    // the task deleted while its request runs: -3
    ASSERT_TRUE(create("bt2", "magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=z.iso").isNil());
    xml->put("getbtlist_req.delay", "1500");
    // Row 0 is now bt2, the newest task. The delay holds the list reply back until the deletion is
    // through, so the reply finds no row for its task. The older task bt must still be listed
    // afterwards.
    ostrel->reqOpenBT(0);
    ostrel->reqDeleteOstrelTask(0, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 3));
    ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask));
    EXPECT_EQ(named(kFZNotificationRspOpenBt).back().error()->code(), FZLogicErrorNotFound);
    EXPECT_NE(rowOf(bt), data()->marOstrelList.size());
    EXPECT_TRUE(waitUntil([&] { return FZOzrHandleCount() == handlesBefore; }));
}

TEST_F(OstrelTasksEngineTest, ADefinitionIsRetrievedWithTheCookie) {
    // nginx refuses a request without the offline-space cookie
    start(2, "    location / { if ($http_cookie !~ \"userid=4242\") { return 403; } }");
    std::string video(400000, '\0');
    // A fixed pattern that repeats every 256 bytes. The normal file is its first 1000 bytes, so
    // the two definitions can be told apart by size as well as by content.
    for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7);
    test_util::write_file(dir.path() + "/www/high.mp4", video);
    test_util::write_file(dir.path() + "/www/normal.mp4", video.substr(0, 1000));
    // The reply's normal entry fills the row's normal address, and its middle entry becomes the
    // row's high one: ullHighSize is checked against the 400000 bytes given as middle_filesize.
    xml->put("getplayurl_req.xml",
             "<OstrelProtocol><Command id=\"getplayurl_resp\" result=\"0\"><play_url "
             "normal_bit_rate=\"5\" normal_filesize=\"1000\" normal_url=\"" +
                 web + "/normal.mp4\" middle_filesize=\"" + std::to_string(video.size()) + "\" middle_url=\"" + web +
                 "/high.mp4\" video_time=\"9\"/></Command></OstrelProtocol>");
    ASSERT_TRUE(create("film高清.mp4", "http://127.0.0.1/film.mp4").isNil());
    // the fake hands names back as it read them (Latin-1): the row gets the
    // name the service would give
    data()->marOstrelList.front()->strTaskName = "film高清.mp4";
    auto local = qe_globalClassObject<FZLocalData>();
    const size_t rowsBefore = local->marTaskList.size();
    const int countBefore = local->iDownloadUnfinishedTaskCount();

    ostrel->reqGetVodUrlForDownload(0, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspGetVodUrlForDownload));
    ASSERT_TRUE(named(kFZNotificationRspGetVodUrlForDownload).back().parameter.isNil());
    const auto row = data()->marOstrelList.front();
    EXPECT_EQ(row->strHighURLForDownload, web + "/high.mp4");
    EXPECT_EQ(row->ullHighSize, video.size());
    EXPECT_EQ(row->strNormalURLForDownload, web + "/normal.mp4");
    EXPECT_EQ(report->events.back().event, 44);

    // The address passed in selects the definition, so handing over the row's high address yields
    // a name with 高清 in it. The reply is in seen without a wait; the download itself goes on in
    // the background.
    ostrel->reqDownloadOstrelVideoTask(0, row->strHighURLForDownload, false);
    ASSERT_EQ(named(kFZNotificationRspDownloadTask).size(), 1u);
    ASSERT_TRUE(named(kFZNotificationRspDownloadTask).back().parameter.isNil())
        << named(kFZNotificationRspDownloadTask).back().error()->code();
    ASSERT_EQ(local->marTaskList.size(), rowsBefore + 1);
    EXPECT_EQ(local->marTaskList.back()->strTaskName, "film-高清.mp4.flv");
    EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), countBefore + 1);
    const std::string file = downloads + "/film-高清.mp4.flv";
    // A file that is still growing simply compares unequal and is read again. Only the full
    // content ends the wait, and nginx hands that out only to a request with the cookie, since
    // others get a 403.
    ASSERT_TRUE(waitUntil([&] { return test_util::read_text(file) == video; }, 120));
}

}  // namespace
