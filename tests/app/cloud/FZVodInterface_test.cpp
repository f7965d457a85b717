// The cloud-play client: every request as the loopback cloud-play fake sees
// it, the refusals that send nothing, transport and reading failures, and the
// reply parsers on fixture bodies.
#include "cloud/FZVodInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/FZErrorDomains.h"
#include "core/FZModularThumbnail.h"
#include "core/FZVodScreenshotCache.h"
#include "platform/log.h"
#include "qe_framework/QEHttpManager.h"
#include "vod_test_support.h"

namespace {

using vod_test::VodTest;

// A module that records which response method got what.
class RecordingVod : public FZLogicVod {
  public:
    // Keeps the name of the response method next to its error, so a test can tell a reply sent to
    // the wrong method from one with the wrong result.
    struct Reply {
        std::string method;
        std::shared_ptr<NSError> error;
    };
    // None of these overrides calls the base class, so the module does nothing further with a
    // reply. What the tests find in the list and play data was put there by the client's parsers.
    void responsePlayList(const std::shared_ptr<NSError>& e) override { replies.push_back({"PlayList", e}); }
    void responseOpenBt(const std::shared_ptr<NSError>& e) override { replies.push_back({"OpenBt", e}); }
    void responseDeleteTask(const std::shared_ptr<NSError>& e, const std::optional<FZVodDeletedRecord>&) override {
        replies.push_back({"DeleteTask", e});
    }
    void responseAddVodFile(const std::shared_ptr<NSError>& e) override { replies.push_back({"AddVodFile", e}); }
    void responseQueryPlayPos(const std::shared_ptr<NSError>& e) override { replies.push_back({"QueryPlayPos", e}); }
    void responseRecordePlayPos(const std::shared_ptr<NSError>& e) override {
        replies.push_back({"RecordePlayPos", e});
    }
    void responseTransWait(const std::shared_ptr<NSError>& e) override { replies.push_back({"TransWait", e}); }
    void responseGetSubTitle(const std::shared_ptr<NSError>& e) override { replies.push_back({"GetSubTitle", e}); }
    void responseGetScreenSnpt(const std::shared_ptr<NSError>& e) override { replies.push_back({"GetScreenSnpt", e}); }
    // In order of arrival and not emptied during a test, so its size is the running total that
    // waitReplies compares with.
    std::vector<Reply> replies;
};

class FZVodInterfaceTest : public VodTest {
  protected:
    void SetUp() override {
        VodTest::SetUp();
        recorder = std::make_shared<RecordingVod>();
        // The client's replies must reach the recorder, so it takes the module's place in the
        // centre, and the fixture's own pointer follows so that both name the same object.
        centre->setVodLogic(recorder);
        vod = recorder;
        client = FZVodInterface::defaultFZVodInterface();
    }
    // Here n counts from the start of the test. Reaching more than n also ends the wait, so tests
    // that forbid an extra reply run until idle and check the exact size.
    bool waitReplies(size_t n, double seconds = 60) {
        return RunLoop::main().runUntil([&] { return recorder->replies.size() >= n; }, seconds);
    }
    // Parses a fixture body as the reply of a token with the user data.
    void parse(int token, const std::string& body, const Value& userData = Value()) {
        // Skips the network: the body goes straight into the client's receive method as a reply
        // with status 200, so the result can be checked as soon as parse returns.
        auto response = std::make_shared<QEHttpResponse>(200, QEHttpHeaderFields{});
        // The token chooses the parser, and the user data carries what the request would have
        // remembered, such as the page offset, the asked sub-file index or the position of the
        // father record.
        response->token = token;
        response->userData = userData;
        client->httpResponseDidReceive(response, std::vector<uint8_t>(body.begin(), body.end()));
    }
    // Null means success but also that no reply has come, so a test has to check the number of
    // replies before it reads null as success.
    std::shared_ptr<NSError> lastError() const {
        return recorder->replies.empty() ? nullptr : recorder->replies.back().error;
    }

    std::shared_ptr<RecordingVod> recorder;
    std::shared_ptr<FZVodInterface> client;
};

// Forty hexadecimal digits in mixed case. Both cases must be accepted and passed on unchanged,
// since the requests and the parsed records are compared with this exact text.
const char* const kHash = "0123456789abcdef0123456789ABCDEF01234567";
const char* const kCookie = "sessionid=SESSION42; jumpkey=JUMP7; userid=123456789012";

TEST_F(FZVodInterfaceTest, EveryRequestAsTheServiceSeesIt) {
    // The add-record parser reads the result of the first entry in "res" and tells the module
    // nothing when there is none, so the fake has to return one entry for that row to get its
    // reply.
    startFake({{"replies", {{"/req_add_record", {{"body", {{"resp", {{"ret", 0}, {"res", {{{"result", 0}}}}}}}}}}}}});
    FZVodInterface::setRefererAddress("http://site.example.invalid/vod");
    struct Row {
        std::function<int()> send;
        std::string method;  // the module response method, "" for none
        std::string httpMethod;
        std::string path;
        std::map<std::string, std::string> params;
        bool cookie;
        bool referer;
    };
    const std::vector<Row> rows = {
        {[&] { return client->requestAddVodTask("http://a.invalid/x y.mp4", "名 1"); },
         "AddVodFile",
         "POST",
         "/req_add_record",
         {{"userid", "123456789012"},
          {"from", "vlist"},
          {"platform", "1"},
          {"sessionid", "SESSION42"},
          {"option", "2"}},
         false,
         false},
        {[&] { return client->requestLastPlayPos(18446744073709551615ULL, 1, 3); },
         "",  // empty res_list: the module is not told
         "GET",
         "/req_last_play_pos",
         {{"userid", "123456789012"}, {"query_list", "18446744073709551615_1"}},
         false,
         false},
        {[&] { return client->requestRecoredPlayPos(77, 3600, 0, 2); },
         "RecordePlayPos",
         "GET",
         "/req_report_play_pos",
         {{"userid", "123456789012"}, {"report_data", "77_3600_0_2"}},
         false,
         false},
        {[&] {
             // Both the link and the name hold "&" and "=", which would start new parameters if
             // they were not escaped. The flag true has to arrive as vip "1".
             return client->requestTransWaitWithUrl("http://a.invalid/v?a=1&b=2", Value(uint64_t{123456789012ULL}),
                                                    "SESSION42", true, "片 名&x=1");
         },
         "TransWait",
         "GET",
         "/req_try_vod",
         {{"ver", "2.72"},
          {"url", "http://a.invalid/v?a=1&b=2"},
          {"video_name", "片 名&x=1"},
          {"userid", "123456789012"},
          {"vip", "1"},
          {"from", "vorsk"},
          {"platform", "1"},
          {"sessionid", "SESSION42"}},
         true,
         true},
        {[&] {
             // The counterpart with the flag false, which has to arrive as vip "0".
             return client->requestTryVodNoResponse("bt://h/1", Value(uint64_t{123456789012ULL}), "SESSION42", false,
                                                    "n");
         },
         "",
         "GET",
         "/req_get_method_vod",
         {{"ver", "2.72"}, {"url", "bt://h/1"}, {"video_name", "n"}, {"vip", "0"}, {"sessionid", "SESSION42"}},
         true,
         true},
        {[&] { return client->requestGetPlayList(60, 30); },
         "PlayList",
         "GET",
         "/req_history_play_list/req_num/30/req_offset/60",
         {{"type", "all"}, {"order", "commit"}},
         true,
         false},
        {[&] { return client->requestOpenBt(kHash, 0, 800, 0); },
         "OpenBt",
         "GET",
         std::string("/req_subBT/info_hash/") + kHash + "/req_num/800/req_offset/0",
         {},
         true,
         false},
        {[&] { return client->requestDeleteTask(true, kHash); },
         "DeleteTask",
         "GET",
         "/req_del_list",
         {{"info_hash", kHash}, {"flag", "0"}, {"sessionid", "SESSION42"}},
         true,
         false},
        {[&] { return client->requestDeleteTask(false, "18446744073709551615"); },
         "DeleteTask",
         "GET",
         "/req_del_list",
         {{"url_hash", "18446744073709551615"}, {"flag", "0"}, {"sessionid", "SESSION42"}},
         true,
         false},
        {[&] { return client->requestGetSubTitleByGcid("G&1", std::nullopt); },
         "GetSubTitle",
         "GET",
         "/subtitle/list",
         {{"gcid", "G&1"}, {"cid", ""}, {"userid", "123456789012"}},
         false,
         false},
        {[&] { return client->requestGetScreenSnptByUrl("http://a.invalid/v.mp4?x=1&y=%41"); },
         "GetScreenSnpt",
         "GET",
         "/req_screensnpt_url",
         {{"userid", "123456789012"}, {"url", "http://a.invalid/v.mp4?x=1&y=%41"}},
         false,
         false},
    };
    // Counts only the rows that end in a module reply, so it falls behind i after the first row
    // without one.
    size_t told = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.send(), 0);
        // One request is sent and seen before the next goes out, which is why requests()[i]
        // belongs to rows[i].
        ASSERT_TRUE(waitUntil([&] { return requests().size() == i + 1; }));
        if (!row.method.empty()) {
            ASSERT_TRUE(waitReplies(++told));
            EXPECT_EQ(recorder->replies.back().method, row.method);
            EXPECT_EQ(recorder->replies.back().error, nullptr);
        }
        const nlohmann::json r = requests()[i];
        EXPECT_EQ(r["method"], row.httpMethod);
        EXPECT_EQ(r["path"], row.path);
        // The default text tells a missing parameter from an empty one. The subtitle row expects
        // "cid" to be sent with an empty value, and an empty default would also accept its
        // absence.
        for (const auto& [key, value] : row.params) EXPECT_EQ(r["params"].value(key, "<absent>"), value) << key;
        if (row.params.empty()) {
            EXPECT_EQ(r["query"], "");
        }
        // A row without a cookie must send no such header at all, which the fake records as null;
        // the same goes for the referer.
        if (row.cookie)
            EXPECT_EQ(r["cookie"], kCookie);
        else
            EXPECT_TRUE(r["cookie"].is_null());
        if (row.referer)
            EXPECT_EQ(r["referer"], "http://site.example.invalid/vod");
        else
            EXPECT_TRUE(r["referer"].is_null());
    }
    // The add-record body: one link with its name, in JSON.
    const nlohmann::json body = nlohmann::json::parse(requests()[0]["body"].get<std::string>());
    // Compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(body, nlohmann::json::parse(R"({"urls":[{"id":"1","url":"http://a.invalid/x y.mp4","name":"名 1"}]})"));
    // The try-vod link and name each stay one query value.
    EXPECT_EQ(requests()[3]["params"].size(), 8u);
    env.runUntilIdle();
    EXPECT_EQ(recorder->replies.size(), told) << "no reply for the try without token or the empty position list";
}

TEST_F(FZVodInterfaceTest, AddRecordWithoutLinkOrNameSendsNothing) {
    startFake();
    // A missing argument returns -1 and a name that cannot be encoded returns 1. Unlike the
    // refusals in the later tests, neither tells the module, so a caller has only the return value
    // to go by.
    EXPECT_EQ(client->requestAddVodTask(std::nullopt, "n"), -1);
    EXPECT_EQ(client->requestAddVodTask("l", std::nullopt), -1);
    EXPECT_EQ(client->requestAddVodTask("l", std::string("\xff\xfe")), 1) << "a name that is not UTF-8";
    env.runUntilIdle();
    EXPECT_TRUE(recorder->replies.empty());
    EXPECT_TRUE(requests().empty());
}

TEST_F(FZVodInterfaceTest, HtmlNotFoundIsAReadingErrorAndBigBodiesAreRefused) {
    // The big body is blanks followed by "{}", which is valid JSON, so only its length can make it
    // fail. The 404 page shows that the caller gets a reading error and not the HTTP status.
    startFake({{"replies",
                {{"/req_del_list", {{"status", 404}, {"body", "<html>nope</html>"}}},
                 {"/req_report_play_pos", {{"body", std::string(FZVodMaxReplyBytes + 1, ' ') + "{}"}}}}}});
    client->requestDeleteTask(false, "12");
    ASSERT_TRUE(waitReplies(1));
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->domain(), FZVodReadingErrorDomain);
    EXPECT_EQ(lastError()->code(), FZVodReadingErrorCode);

    client->requestRecoredPlayPos(1, 2, 0, 0);
    ASSERT_TRUE(waitReplies(2));
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->domain(), FZVodReadingErrorDomain);

    // A path of no route: the fake's own 404 page.
    FZVodInterface::setServiceAddress(base + "/nowhere");
    client->requestGetPlayList(0, 30);
    ASSERT_TRUE(waitReplies(3));
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->code(), FZVodReadingErrorCode);
}

TEST_F(FZVodInterfaceTest, TwoEqualListRequestsInFlightGiveOneReply) {
    // The delay keeps the first request open while its twin is made. The twin also returns 0, so a
    // caller cannot tell from the return value that it was joined to the open one.
    startFake({{"replies", {{"/req_history_play_list", {{"delay", 0.5}}}}}});
    EXPECT_EQ(client->requestGetPlayList(0, 30), 0);
    EXPECT_EQ(client->requestGetPlayList(0, 30), 0);
    ASSERT_TRUE(waitReplies(1));
    // Another page is another request.
    client->requestGetPlayList(30, 30);
    ASSERT_TRUE(waitReplies(2));
    env.runUntilIdle();
    EXPECT_EQ(recorder->replies.size(), 2u);
    // Three calls, two requests. The run until idle before it gives a second reply to the first
    // page time to show itself.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(FZVodInterfaceTest, ControlCharactersInSessionOrJumpKeySendNothing) {
    startFake();
    std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
    struct Row {
        std::string session, jump;
        std::function<int()> send;
        std::string method;
    };
    // The two values go into the cookie header, where a line break would end the line. Most rows
    // spoil one of them and leave the other good, so the refusal can be traced to a single value.
    const std::vector<Row> rows = {
        {"SESSION42", "J\r\nX-Evil: 1", [&] { return client->requestGetPlayList(0, 30); }, "PlayList"},
        {"S\nX", "JUMP7", [&] { return client->requestDeleteTask(false, "5"); }, "DeleteTask"},
        {"SESSION42", "J\r\n", [&] { return client->requestOpenBt(kHash, 0, 800, 0); }, "OpenBt"},
        {"SESSION42", "J\n", [&] { return client->requestTransWaitWithUrl("u", Value(1), "SESSION42", false, "n"); },
         "TransWait"},
        {"S\r", "JUMP7", [&] { return client->requestAddVodTask("u", "n"); }, "AddVodFile"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Both values are set in each round, so a bad one from the round before cannot cause the
        // refusal.
        user->strSessionid = rows[i].session;
        user->strJunmkey = rows[i].jump;
        // Here the caller gets -1 and the module is told as well, through the response method that
        // belongs to the request.
        EXPECT_EQ(rows[i].send(), -1);
        ASSERT_TRUE(waitReplies(i + 1));
        EXPECT_EQ(recorder->replies.back().method, rows[i].method);
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->domain(), FZInterfaceErrorDomain);
        EXPECT_EQ(lastError()->code(), -1);
    }
    // The session argument of the try-vod request is checked too.
    user->strSessionid = "SESSION42";
    user->strJunmkey = "JUMP7";
    // The user's own session is good again, so only the argument can cause these refusals.
    EXPECT_EQ(client->requestTransWaitWithUrl("u", Value(1), "S\r\nX", false, "n"), -1);
    EXPECT_EQ(client->requestTryVodNoResponse("u", Value(1), "S\nX", false, "n"), -1);
    env.runUntilIdle();
    EXPECT_TRUE(requests().empty()) << "the fake saw nothing";
}

TEST_F(FZVodInterfaceTest, HashesThatWouldBreakTheAddressSendNothing) {
    startFake();
    // Info hashes need exactly 40 hexadecimal digits: one case has 41, another has the right
    // length but ends in "g". With false the hash must be a decimal number, so even the valid info
    // hash is refused in the last case, and so is an empty text.
    const std::vector<std::function<int()>> sends = {
        [&] { return client->requestOpenBt("../req_del_list?x=", 0, 800, 0); },
        [&] { return client->requestOpenBt(std::string(kHash) + "0", 0, 800, 0); },
        [&] { return client->requestDeleteTask(true, "abc&flag=1"); },
        [&] { return client->requestDeleteTask(true, std::string(39, 'a') + "g"); },
        [&] { return client->requestDeleteTask(false, "12&sessionid=x"); },
        [&] { return client->requestDeleteTask(false, ""); },
        [&] { return client->requestDeleteTask(false, kHash); },
    };
    for (size_t i = 0; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        // The return value and the module's reply are both checked, because a refused hash is
        // reported in both ways.
        EXPECT_EQ(sends[i](), -1);
        ASSERT_TRUE(waitReplies(i + 1));
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->code(), -1);
    }
    env.runUntilIdle();
    EXPECT_TRUE(requests().empty());
}

// Guards the text below, because log lines may be written from another thread than the one running
// the test.
std::mutex gLogMutex;
std::string gLogText;
// The sink is a plain function pointer that cannot capture anything, so the text it gathers has to
// live in a global.
void captureLog(int32_t, const char* module, const char* message, void*) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogText += std::string(module) + ": " + message + "\n";
}

TEST_F(FZVodInterfaceTest, LogsNameThePathNeverTheSessionOrCookie) {
    startFake();
    // Kept so that the level can be put back below; the setting is global and would otherwise stay
    // at debug for later tests.
    const int32_t level = log_get_level();
    // The most talkative level is the one worth testing, since a session text could slip into a
    // debug line that is hidden otherwise.
    log_set_level(LOG_LEVEL_DEBUG);
    log_set_sink(captureLog, nullptr);
    client->requestGetPlayList(0, 30);
    client->requestDeleteTask(false, "5");
    client->requestTransWaitWithUrl("u", Value(1), "SESSION42", false, "n");
    ASSERT_TRUE(waitReplies(3));
    // Taken out before the text is read, so that later log lines do not go on filling it.
    log_set_sink(nullptr, nullptr);
    log_set_level(level);
    std::lock_guard<std::mutex> lock(gLogMutex);
    // Shows first that the requests were logged at all. Without this, the two checks for absence
    // would also pass on an empty text.
    EXPECT_NE(gLogText.find("/req_del_list"), std::string::npos) << gLogText;
    EXPECT_EQ(gLogText.find("SESSION42"), std::string::npos) << gLogText;
    EXPECT_EQ(gLogText.find("JUMP7"), std::string::npos) << gLogText;
}

// The 5-second time-out, waited in real time.
TEST_F(FZVodInterfaceTest, TransWaitTimesOutAfterFiveSecondsE2E) {
    // The reply is due at 12 seconds, well after the time-out, so the two cannot be confused.
    startFake({{"replies", {{"/req_try_vod", {{"delay", 12}}}}}});
    // A steady clock, so a change of the system time during the wait does not alter the measured
    // length.
    const auto start = std::chrono::steady_clock::now();
    client->requestTransWaitWithUrl("u", Value(1), "SESSION42", false, "n");
    ASSERT_TRUE(waitReplies(1, 60));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->domain(), QEHttpErrorDomain);
    EXPECT_EQ(lastError()->code(), QEHttpErrorTimedOut);
    EXPECT_GE(waited, 4.5);
    // The upper limit stays below the 12 seconds of the delayed reply, so only the time-out can
    // have ended the wait. The lower one leaves half a second for timer inaccuracy.
    EXPECT_LT(waited, 11.5);
}

// ---- parsers on fixture bodies ----

TEST_F(FZVodInterfaceTest, RecordPageParserTable) {
    // Only links that begin with this prefix are searched for ids, so the entries below repeat it
    // where their link should count.
    FZVodInterface::setVizzelUrlPrefix("http://pub.example.invalid:8080");
    const std::string gcid(40, 'a'), cid(40, 'b');
    // After the prefix and one folder come gcid, cid, the size in hexadecimal and a name. 1F4 is
    // 500 bytes.
    const std::string vizzel = "http://pub.example.invalid:8080/d/" + gcid + "/" + cid + "/1F4/file.mp4";
    const nlohmann::json list = nlohmann::json::array({
        // 0: numbers as texts, hashes in decimal, name with escapes
        {{"gcid", "G0"},
         {"cid", "C0"},
         {"file_name", "a%20b.mp4"},
         {"file_size", "1234"},
         {"url_hash", "42"},
         {"duration", "61999"},
         {"src_url", "http%3A%2F%2Fx"},
         {"playtime", "bad"},
         {"createtime", "c"}},
        // 1: null gcid with a public-network link: ids and size from the link
        {{"gcid", nullptr},
         {"cid", "C1"},
         {"file_name", "v.mp4"},
         {"file_size", 9},
         {"url_hash", "0x10"},
         {"src_url", vizzel}},
        // 2: "NULL" gcid with another link: no ids
        {{"gcid", "NULL"}, {"cid", "NULL"}, {"file_name", "w.mp4"}, {"src_url", "http%3A%2F%2Fother.invalid%2Fw"}},
        // 3: no name; a BitTorrent link; a negative JSON hash keeps its bits
        {{"gcid", "G3"}, {"cid", "C3"}, {"url_hash", -2}, {"src_url", "bt%3A%2F%2F" + std::string(kHash)}},
        // 4: the demo record is left out
        {{"gcid", "G4"}, {"cid", "C4"}, {"file_name", FZVodDemoFileName}},
        // 5: escapes that do not decode: the unknown name
        {{"gcid", "G5"}, {"cid", "C5"}, {"file_name", "%zz"}, {"file_size", nlohmann::json::array()}},
        // 6: a public-network link whose size is not hexadecimal: no ids
        {{"gcid", nullptr},
         {"cid", "C6"},
         {"src_url", "http://pub.example.invalid:8080/d/" + gcid + "/" + cid + "/xyz"}},
        // 7: a public-network link with too few components
        {{"gcid", "G7"}, {"cid", ""}, {"src_url", "http://pub.example.invalid:8080/d/" + gcid}},
        // 8: "NULL" ids with an encoded public-network link: from the link
        {{"gcid", "NULL"},
         {"cid", "NULL"},
         {"file_size", 3},
         {"src_url", "http%3A%2F%2Fpub.example.invalid%3A8080%2Fd%2F" + gcid + "%2F" + cid + "%2F10"}},
        "not an object",
    });
    // The user data is the page's offset, 0 for a first page. The counts are sent as texts on
    // purpose, since the parser has to take both texts and numbers.
    parse(FZVodTokenPlayList,
          nlohmann::json{{"resp", {{"ret", "0"}, {"record_num", "12"}, {"history_play_list", list}}}}.dump(), Value(0));
    ASSERT_EQ(recorder->replies.size(), 1u);
    EXPECT_EQ(lastError(), nullptr);
    // A reference to the live list, so it also shows the changes made by the further pages parsed
    // below.
    const auto& rows = data()->marVodList;
    // Ten entries give eight records: the demo record and the plain text are skipped. Only the
    // demo record lowers the count from 12 to 11.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(data()->iTaskNum, 11) << "the filtered record lowers the count";

    EXPECT_EQ(rows[0]->strFileName, "a b.mp4");
    EXPECT_EQ(rows[0]->ullFileSize, 1234u);
    EXPECT_EQ(rows[0]->ullUrlHash, 42u);
    // Milliseconds are cut to whole seconds, not rounded: 61999 gives 61.
    EXPECT_EQ(rows[0]->iVideoTime, 61);
    // The link stays encoded as it was sent, although the file name is decoded.
    EXPECT_EQ(rows[0]->strOrignUrl, "http%3A%2F%2Fx");
    EXPECT_EQ(rows[0]->enumCellDataSection, 0) << "an unparsable play time";
    EXPECT_FALSE(rows[0]->bIsBt);

    // Ids taken from a link are turned into upper case, while the link itself has them in lower
    // case.
    EXPECT_EQ(rows[1]->strGcid, std::string(40, 'A'));
    EXPECT_EQ(rows[1]->strCid, std::string(40, 'B'));
    // The link's size wins over the "file_size" of 9 in the same entry.
    EXPECT_EQ(rows[1]->ullFileSize, 0x1F4u);
    EXPECT_EQ(rows[1]->ullUrlHash, 16u);

    // The text "NULL" counts as no id, just like a JSON null.
    EXPECT_EQ(rows[2]->strGcid, "");
    EXPECT_EQ(rows[2]->strCid, "");
    EXPECT_EQ(rows[2]->ullFileSize, 0u);

    EXPECT_EQ(rows[3]->strFileName, FZVodUnknownFileName);
    EXPECT_TRUE(rows[3]->bIsBt);
    EXPECT_EQ(rows[3]->strInfoHash, kHash) << "read from the decoded link";
    // -2 read as an unsigned 64-bit number is 2^64 - 2, so the hash survives a service that writes
    // it as signed.
    EXPECT_EQ(rows[3]->ullUrlHash, 0xFFFFFFFFFFFFFFFEull);

    // From here on, a row's position is one less than its entry number, because entry 4 was left
    // out: rows[4] is entry 5.
    EXPECT_EQ(rows[4]->strGcid, "G5");
    EXPECT_EQ(rows[4]->strFileName, FZVodUnknownFileName);
    EXPECT_EQ(rows[4]->ullFileSize, 0u);

    EXPECT_EQ(rows[5]->strGcid, "");
    // Entry 6 brought a cid of its own, "C6", but it is dropped along with the missing gcid, so a
    // record does not keep half a pair.
    EXPECT_EQ(rows[5]->strCid, "") << "a link that does not hold ids leaves the record none";
    EXPECT_EQ(rows[6]->strGcid, "");
    EXPECT_EQ(rows[6]->strCid, "");
    EXPECT_EQ(rows[7]->strGcid, std::string(40, 'A'));
    EXPECT_EQ(rows[7]->strCid, std::string(40, 'B'));
    // The encoded link is decoded before it is searched. Its size 10 is hexadecimal, so 16
    // replaces the 3 of the entry.
    EXPECT_EQ(rows[7]->ullFileSize, 16u);

    // A further page appends; "record_num" 0 ends at once.
    parse(FZVodTokenPlayList, R"({"resp":{"record_num":1,"history_play_list":[{"file_name":"z"}]}})", Value(30));
    // The page has no "ret" at all, and a missing result code counts as success.
    EXPECT_EQ(rows.size(), 9u);
    // The entry in this body is ignored: a count of 0 empties the list whatever the page holds.
    parse(FZVodTokenPlayList, R"({"resp":{"ret":0,"record_num":0,"history_play_list":[{"file_name":"z"}]}})", Value(0));
    EXPECT_TRUE(data()->marVodList.empty());
    EXPECT_EQ(data()->iTaskNum, 0);
    EXPECT_EQ(recorder->replies.size(), 3u);
    EXPECT_EQ(lastError(), nullptr);

    // A service refusal changes nothing.
    parse(FZVodTokenPlayList, R"({"resp":{"ret":"7","record_num":5}})", Value(0));
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->domain(), FZInterfaceErrorDomain);
    EXPECT_EQ(lastError()->code(), 7);
}

TEST_F(FZVodInterfaceTest, RecordWithBitTorrentLinkTakesItsInfoHash) {
    // The link is not encoded here, unlike entry 3 of the table above, and must give the same
    // hash.
    parse(FZVodTokenPlayList,
          nlohmann::json{{"resp",
                          {{"record_num", 1},
                           {"history_play_list", {{{"src_url", std::string("bt://") + kHash}, {"file_name", "t"}}}}}}}
              .dump(),
          Value(0));
    ASSERT_EQ(data()->marVodList.size(), 1u);
    EXPECT_TRUE(data()->marVodList[0]->bIsBt);
    EXPECT_EQ(data()->marVodList[0]->strInfoHash, kHash);
}

TEST_F(FZVodInterfaceTest, PositionTransWaitSubtitleAndScreenshotParsers) {
    // A BitTorrent position: the entry of the asked index, 0 without one.
    const std::string btReply =
        R"({"resp":{"res_list":[{"is_bt_play":"1","sub_list":[{"idx":1,"last_play_pos":11},{"idx":"3","last_play_pos":"33"}]}]}})";
    // The user data holds the index that was asked for. It matches the text "3" in the second
    // entry, so numbers and texts compare as equal.
    parse(FZVodTokenLastPlayPos, btReply, Value(3));
    EXPECT_EQ(play()->iVideoStartTime, 33);
    parse(FZVodTokenLastPlayPos, btReply, Value(2));
    // The 33 of the reply before must not remain, or playback would start at another sub-file's
    // position.
    EXPECT_EQ(play()->iVideoStartTime, 0);
    parse(FZVodTokenLastPlayPos, R"({"resp":{"res_list":[{"is_bt_play":0,"last_play_pos":4294967297}]}})", Value(0));
    // 4294967297 is 2^32 + 1, so 1 is left.
    EXPECT_EQ(play()->iVideoStartTime, 1) << "the low 32 bits";
    EXPECT_EQ(recorder->replies.size(), 3u);
    parse(FZVodTokenLastPlayPos, R"({"resp":{"res_list":[{"is_bt_play":1,"sub_list":[]}]}})", Value(0));
    parse(FZVodTokenLastPlayPos, R"({"resp":{"res_list":[]}})", Value(0));
    parse(FZVodTokenAddRecord, R"({"resp":{"ret":0,"res":[]}})");
    EXPECT_EQ(recorder->replies.size(), 3u) << "three replies end without telling the module";
    parse(FZVodTokenAddRecord, R"({"resp":{"res":[{"result":"9"}]}})");
    ASSERT_NE(lastError(), nullptr);
    // The code comes from the first entry's "result"; the body has no "ret" that could have
    // supplied it.
    EXPECT_EQ(lastError()->code(), 9);

    // Transcoding wait: negative is 86401; status 0 keeps the wait.
    play()->iTransWaitTime = 5;
    // A status of 0 with a wait of 77 leaves the 5 set before it, so the number must not be used
    // without looking at the status.
    parse(FZVodTokenTransWait, R"({"resp":{"status":0,"trans_wait":77}})");
    EXPECT_EQ(play()->iTransWaitTime, 5);
    parse(FZVodTokenTransWait,
          R"({"resp":{"status":"1","trans_wait":-3,"src_info":{"gcid":null,"cid":"CC","file_name":"f"}}})");
    EXPECT_EQ(play()->iTransWaitTime, 86401);
    // A null id becomes an empty text, while the cid and the name beside it are taken as they are.
    EXPECT_EQ(play()->strGcid, "");
    EXPECT_EQ(play()->strCid, "CC");
    EXPECT_EQ(play()->strVideoName, "f");
    parse(FZVodTokenTransWait, R"({"resp":{"status":2,"trans_wait":"120"}})");
    EXPECT_EQ(play()->iTransWaitTime, 120);

    // Subtitles: blank names dropped, order kept, appended to what is there.
    parse(FZVodTokenSubTitle,
          R"({"ret":0,"sublist":[{"sname":"B","scid":"2","surl":"u2"},{"sname":" \t\r\n"},{"scid":"x"},)"
          R"({"sname":"A","scid":"1","surl":"u1"}]})");
    // Two of the four entries go: one has a name made only of white space, the other has no name
    // at all.
    ASSERT_EQ(play()->marSubTitles.size(), 2u);
    EXPECT_EQ(play()->marSubTitles[0]->strSubTitleName, "B");
    EXPECT_EQ(play()->marSubTitles[0]->strUrl, "u2");
    EXPECT_EQ(play()->marSubTitles[1]->strSubTitleName, "A");
    parse(FZVodTokenSubTitle, R"({"ret":4})");
    EXPECT_EQ(lastError()->code(), 4) << "the top-level result code";

    // Screenshots: replaced, in order.
    play()->marBigScreenSnptUrl = {"old"};
    // One old address is set first, so the check can tell a replaced list from one that was added
    // to.
    parse(
        FZVodTokenScreenSnpt,
        R"({"ret":0,"res_list":[{"snpt_list":[{"snpt_url":"a"},{"snpt_url":"b"}]},{"snpt_list":[{"snpt_url":"c"}]}]})");
    // The addresses of both groups end up in one flat list, in group order.
    EXPECT_EQ(play()->marBigScreenSnptUrl, (std::vector<std::string>{"a", "b", "c"}));

    // A top-level value that is not an object: nothing is there, success.
    parse(FZVodTokenReportPlayPos, "[1,2]");
    EXPECT_EQ(lastError(), nullptr);
    // Tokens outside the table are dropped.
    const size_t before = recorder->replies.size();
    // The count is compared with the one taken just before, so an unknown token may neither tell
    // the module nor stop the client.
    parse(0, "{}");
    parse(8, "{}");
    parse(11, "{}");
    EXPECT_EQ(recorder->replies.size(), before);
}

TEST_F(FZVodInterfaceTest, SubFileParserTakesTheFathersTimes) {
    auto father = std::make_shared<FZVodCellData>();
    father->strPlayTime = "2013-05-03 10:00:00";
    father->strCreateTime = "2013-05-01 10:00:00";
    // The father stands at position 1 behind a blank record, so a lookup that ignored the position
    // would give empty times.
    data()->marVodList = {std::make_shared<FZVodCellData>(), father};
    // One entry is there already, so a size of 2 after parsing shows that the list was replaced;
    // adding would give 3.
    data()->marSubFileList = {std::make_shared<FZVodCellData>()};
    const std::string reply = nlohmann::json{{"resp",
                                              {{"info_hash", kHash},
                                               {"main_task_url_hash", "0xFF"},
                                               {"subfile_list",
                                                {{{"gcid", "G"},
                                                  {"cid", "C"},
                                                  {"name", "s%201.mkv"},
                                                  {"file_size", nullptr},
                                                  {"duration", 2500},
                                                  {"index", "4"}},
                                                 {{"gcid", "G2"}, {"file_size", 7}, {"index", 9}}}}}}}
                                  .dump();
    parse(FZVodTokenOpenBt, reply, Value(1u));
    ASSERT_EQ(data()->marSubFileList.size(), 2u);
    const auto& s = data()->marSubFileList;
    EXPECT_EQ(s[0]->strFileName, "s 1.mkv");
    EXPECT_EQ(s[0]->ullFileSize, 0u);
    // 2500 milliseconds are cut to 2 seconds, as in the record page.
    EXPECT_EQ(s[0]->iVideoTime, 2);
    EXPECT_EQ(s[0]->uBtIndex, 4u);
    // The main task's hash stands once in the reply and is copied into the sub-file; 0xFF is 255.
    EXPECT_EQ(s[0]->ullMainUrlHash, 255u);
    EXPECT_EQ(s[0]->strOrignUrl, std::string("bt://") + kHash + "/4");
    EXPECT_EQ(s[0]->strPlayTime, father->strPlayTime);
    EXPECT_EQ(s[0]->strCreateTime, father->strCreateTime);
    EXPECT_EQ(s[1]->strFileName, "") << "a sub-file without a name has none";
    EXPECT_EQ(s[1]->ullFileSize, 7u);

    parse(FZVodTokenOpenBt, reply, Value(5u));
    // Position 5 is past the two records. The sub-files are still read and only the times stay
    // empty.
    EXPECT_EQ(data()->marSubFileList[0]->strPlayTime, "") << "a father past the list";
}

// The fake also answers the thumbnail bridge's screenshot query.
TEST_F(FZVodInterfaceTest, FakeAnswersTheThumbnailBridge) {
    startFake({{"screenshots", {{"G1", "http://shots.invalid/g1.jpg"}}}});
    network(1);
    // Sends the bridge to the fake. The bridge is created directly below, so no manager is
    // involved.
    FZModularThumbnail::setServerAddress(base);
    auto bridge = std::make_shared<FZModularThumbnail>();
    observe({kFZNotificationRspVodGetScreenShot});
    bridge->reqGetThumbnailWithGicd("G1");
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot));
    // The address is shared with other tests, so it goes back before the ASSERT_EQ below, which
    // would leave the test on failure.
    FZModularThumbnail::setServerAddress("http://vod.nimbera.invalid");
    EXPECT_EQ(FZVodScreenshotCacheLookup("G1"), "http://shots.invalid/g1.jpg");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["path"], "/req_screenshot");
    EXPECT_EQ(requests()[0]["params"]["req_list"], "G1");
}

TEST(FZVodInterfaceVizzel, LinkReaderTable) {
    const std::string g(40, 'a'), c(40, 'F');
    struct Row {
        std::string link;
        bool ok;
        uint64_t size;
    };
    // Doubled slashes are skipped, and the name at the end may be missing, but the size may not.
    // The refused links have an id of 39 or 41 characters, a size with a letter that is no
    // hexadecimal digit, or 17 digits, one more than 64 bits can hold.
    const std::vector<Row> rows = {
        {"http://h:1/x/" + g + "/" + c + "/ff/name", true, 255},
        {"http://h:1//x//" + g + "//" + c + "//10", true, 16},
        {"http://h:1/x/" + g + "/" + c, false, 0},
        {"http://h:1/x/" + g.substr(1) + "/" + c + "/10", false, 0},
        {"http://h:1/x/" + g + "/" + c + "g/10", false, 0},
        {"http://h:1/x/" + g + "/" + c + "/1x", false, 0},
        {"http://h:1/x/" + g + "/" + c + "/" + std::string(17, 'f'), false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        const ValueArray ids = FZVodInterface::analysisVizzelUrl(row.link);
        if (!row.ok) {
            // An empty array is the only sign of a refusal, so callers must check for it before
            // they read the three entries.
            EXPECT_TRUE(ids.empty());
            continue;
        }
        ASSERT_EQ(ids.size(), 3u);
        // The reader returns the ids in the case of the link. The upper case seen in the record
        // page is applied afterwards.
        EXPECT_EQ(ids[0].stringValue(), g);
        EXPECT_EQ(ids[1].stringValue(), c);
        EXPECT_EQ(ids[2].unsignedLongLongValue(), row.size);
    }
}

}  // namespace
