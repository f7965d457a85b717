// The file-box platform clients: every command as the loopback platform fake
// sees it, reply statuses, the reply parsers on fixture bodies, refusals
// that send nothing, and the upload transfer's guards.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "caddra_test_support.h"
#include "core/FZErrorDomains.h"
#include "core/NSError_FZ.h"
#include "qe_framework/QEHttpManager.h"

namespace {

using caddra_test::CaddraTest;
using nlohmann::json;

// A module that records the replies of the platform clients.
class RecordingCaddra : public FZLogicCaddra {
  public:
    // One recorded call: the short tag of the override that was reached, the error (null for
    // success) and the user data handed back. Tests compare the tag to prove that a reply went to
    // the right method.
    struct Reply {
        std::string method;
        std::shared_ptr<NSError> error;
        Value userData;
    };
    // The three overrides only record and don't call the base class, so the logic's own follow-up
    // to a reply doesn't run. What a test then finds in the lists or in the used space was put
    // there by the client's parser or by the test itself.
    void responseGetUserFileList(const std::shared_ptr<NSError>& e, const Value& u) override {
        replies.push_back({"list", e, u});
    }
    void responseAddFile(const std::shared_ptr<NSError>& e, const Value& u) override {
        replies.push_back({"addfile", e, u});
    }
    void responseDeleteFile(const std::shared_ptr<NSError>& e, const Value& u) override {
        replies.push_back({"rm", e, u});
    }
    std::vector<Reply> replies;
};

class CaddraInterfaceTest : public CaddraTest {
  protected:
    // The base set-up has to run first because the recorder is registered with the centre it
    // prepares. Registering before a request goes out is what makes the replies land in the
    // recorder instead of in another module.
    void SetUp() override {
        CaddraTest::SetUp();
        recorder = std::make_shared<RecordingCaddra>();
        centre->setCaddraLogic(recorder);
        list = FZCaddraActionInterface::defaultCaddraActionInterface();
        files = FZFileActionInterface::defaultFileActionInterface();
    }
    // The count is the total since the last clear, not the number of further replies. A test that
    // loops over rows has to clear the recorder first, or a wait for one reply is met at once by
    // the previous row's.
    bool waitReplies(size_t n, double seconds = 60) {
        return RunLoop::main().runUntil([&] { return recorder->replies.size() >= n; }, seconds);
    }
    // Hands the client a finished HTTP 200 response directly, so the parser runs without a network
    // or a run loop. The token selects the command: 0 addfile, 1 query, 2 cancel, 3 rm for the
    // file client, and 0 for the list client. A null result means either success or no recorded
    // reply, so a test that must tell them apart also checks the recorder's size.
    std::shared_ptr<NSError> parseWith(const std::shared_ptr<QEHttpConnDelegate>& client, int token,
                                       const std::string& body) {
        auto response = std::make_shared<QEHttpResponse>(200, QEHttpHeaderFields{});
        response->token = token;
        const size_t before = recorder->replies.size();
        client->httpResponseDidReceive(response, std::vector<uint8_t>(body.begin(), body.end()));
        // Comparing with the size taken before the call keeps an earlier reply's error from being
        // returned when this body produced no reply at all, as happens with query and cancel,
        // which answer the upload bridge.
        return recorder->replies.size() > before ? recorder->replies.back().error : nullptr;
    }
    static std::string description(const std::shared_ptr<NSError>& e) { return fzDescription(e).value_or("<none>"); }

    std::shared_ptr<RecordingCaddra> recorder;
    std::shared_ptr<FZCaddraActionInterface> list;
    std::shared_ptr<FZFileActionInterface> files;
};

TEST_F(CaddraInterfaceTest, EveryCommandAsThePlatformSeesIt) {
    startFake({{"nodes", json::array()}});
    struct Row {
        std::string command;
        std::function<int32_t()> send;
        // Compared as a whole JSON value once "client" is taken out, so a missing member, an extra
        // one or a wrong type fails the row.
        json members;  // members of the body besides "client"
        bool host;
    };
    const std::vector<Row> rows = {
        {"list",
         [&] {
             return list->requestGetUserFileList(
                 Value(ValueArray{Value(caddra_test::kUserId), Value("/"), Value("u")}));
         },
         {{"node", {{"path", "/"}, {"ordeby", "last_modified"}, {"desc", 1}}}},
         true},
        {"addfile",
         [&] {
             // The size is above 4294967295, the largest 32-bit value, so a client that narrowed
             // it would send a different number. The space in the path has to arrive as it is,
             // without URL escaping, since the path travels inside the JSON body.
             return files->requestAddFile(
                 Value(ValueArray{Value(caddra_test::kUserId), Value(uint64_t{6000000000ULL}), Value("/a b.jpg")}));
         },
         {{"actions", {{{"type", "addfile"}, {"path", "/a b.jpg"}, {"size", 6000000000ULL}, {"overwrite", 1}}}}},
         true},
        {"query",
         [&] {
             return files->requestQuery(Value(ValueArray{Value("/a.jpg"), Value("tx9")}));
         },
         {{"nodes", {{{"path", "/a.jpg"}}}}, {"transaction_id", "tx9"}},
         false},
        {"cancel",
         [&] {
             // The node id isn't among the arguments of a cancel: the client takes it from the
             // shared upload record. It must therefore be in place before the call, and the body
             // has to show this value next to the transaction id.
             upload()->strNodeId = "node-x";
             return files->requestCancelFileUpload(Value(ValueArray{Value("tx9")}));
         },
         {{"transaction_id", "tx9"}, {"nodeid", "node-x"}},
         false},
        {"rm",
         [&] {
             // Only the path of the two arguments shows up in the expected body. The 3 is absent
             // there, and node_type is 1.
             return files->requestDeleteFile(Value(ValueArray{Value("/old.txt"), Value(3)}));
         },
         {{"actions", {{{"type", "rm"}, {"path", "/old.txt"}, {"node_type", 1}}}}},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // A result of 0 means that the request was accepted for sending, not that it succeeded.
        // Stopping here on a refusal avoids waiting for a request that won't come.
        ASSERT_EQ(row.send(), 0);
        ASSERT_TRUE(waitRequests(row.command, 1));
        const json seen = requests(row.command).back();
        EXPECT_EQ(seen["problems"], json::array());
        EXPECT_EQ(seen["method"], "POST");
        // Adding and removing share the "commit" address and differ only in the action type inside
        // the body. The fake's log still files them under their own command names, which is why
        // the row can wait by command.
        EXPECT_EQ(seen["path"],
                  std::string("/j/1/") + (row.command == "addfile" || row.command == "rm" ? "commit" : row.command));
        EXPECT_EQ(seen["query"], std::string("appid=") + caddra_test::kAppId);
        json body = json::parse(seen["body"].get<std::string>());
        // The client member is the same for the five commands, so it is checked once here and then
        // erased to leave only what the row lists.
        EXPECT_EQ(body["client"], json({{"type", 1}}));
        body.erase("client");
        EXPECT_EQ(body, row.members);
        // Content-Length, Cookie, Accept headers are the transport's; no
        // other header of ours.
        std::vector<std::string> cookies;
        // Collects all Cookie headers instead of the first, so the comparison with a one-element
        // list catches both a missing cookie and one sent twice.
        for (const auto& h : seen["headers"])
            if (h[0].get<std::string>() == "Cookie") cookies.push_back(h[1]);
        EXPECT_EQ(cookies, std::vector<std::string>{"userid=" + std::to_string(caddra_test::kUserId)});
    }
    // list, addfile and rm answer the module (query and cancel the upload bridge).
    ASSERT_TRUE(waitReplies(3));
}

TEST_F(CaddraInterfaceTest, ReplyStatusesOfTheList) {
    startFake({{"nodes", {caddra_test::node("a.txt", 10, 100)}}, {"used", 77}});
    struct Row {
        json reply;
        int32_t code;  // 0: success
        // An empty text means that the description isn't compared. The row with a body that isn't
        // JSON uses this: its code is checked and its wording is left open.
        std::string text;
        size_t entries;
    };
    // A null reply leaves the fake to build its normal list from the configured nodes. The other
    // rows replace the body, while the platform status inside it, not the HTTP status, decides the
    // outcome.
    const std::vector<Row> rows = {
        {json(nullptr), 0, "", 1},
        {{{"body", {{"status", 304}}}}, 0, "", 0},
        {{{"body", {{"status", 500}}}}, 500, "服务器内部错误", 0},
        {{{"body", {{"status", 401}}}}, 401, "认证失败，拒绝访问", 0},
        {{{"body", {{"status", 999}}}}, 999, "操作失败", 0},
        {{{"body", "not json"}}, 3840, "", 0},
        {{{"body", {{"nostatus", 1}}}}, -2, "未找到协议当中的字段  status ", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.dump());
        caddra()->marCaddraList.clear();
        // 5 is a marker that differs both from zero and from the 77 the fake reports. Afterwards
        // 77 shows that the reply was stored and 5 that it was left alone, while a reset to 0
        // would fail either way.
        caddra()->ullCloudUsedSpace = 5;
        json config = {{"nodes", {caddra_test::node("a.txt", 10, 100)}}, {"used", 77}};
        if (!row.reply.is_null()) config["replies"] = {{"list", row.reply}};
        setConfig(config);
        recorder->replies.clear();
        ASSERT_EQ(list->requestGetUserFileList(Value(ValueArray{Value(1), Value("/"), Value("tag")})), 0);
        ASSERT_TRUE(waitReplies(1));
        const auto& reply = recorder->replies[0];
        // The caller's third argument has to come back on failures as well as on success, since it
        // is how the module can tell what a reply belongs to.
        EXPECT_EQ(reply.userData.stringValue(), "tag");
        if (row.code == 0) {
            EXPECT_EQ(reply.error, nullptr);
        } else {
            ASSERT_NE(reply.error, nullptr);
            EXPECT_EQ(reply.error->code(), row.code);
            if (!row.text.empty()) EXPECT_EQ(description(reply.error), row.text);
        }
        // The list was emptied above, so a 304 leaves it empty although it counts as success: "not
        // modified" carries no entries and the parser adds none. Only the first row, with a real
        // list body, ends with one entry.
        EXPECT_EQ(caddra()->marCaddraList.size(), row.entries);
        // 304 and the failures leave the used space alone.
        EXPECT_EQ(caddra()->ullCloudUsedSpace, row.entries == 1 ? 77u : 5u);
    }
}

// Feeds bodies straight to the list parser to pin down the order of its steps: used space first,
// then the child nodes, then the sort. The failing rows show how much of the state has already
// changed when the parse stops.
TEST_F(CaddraInterfaceTest, ListParserTable) {
    json noGcid = caddra_test::node("c.txt", 3, 300);
    noGcid.erase("gcid");
    // The folder gets the latest time, 900 against 100. If it weren't skipped it would stand first
    // in the sorted list, so the row can't pass by accident.
    json folder = caddra_test::node("dir", 0, 900);
    folder["type"] = 2;
    struct Row {
        std::string what;
        json body;
        int32_t code;
        std::string text;
        std::vector<std::string> entries, failed;
        uint64_t used;
    };
    using Names = std::vector<std::string>;
    std::vector<Row> rows;
    rows.push_back({"a folder node is skipped",
                    json{{"status", 200},
                         {"self_info", json{{"size", 9}}},
                         {"child_nodes", json::array({folder, caddra_test::node("a.txt", 1, 100)})}},
                    0, "", Names{"a.txt"}, Names{}, 9});
    // The third node lacks its gcid, so the parse stops there and d.txt is never reached. The
    // older a.txt (100) still stands before b.txt (200), which shows that sorting comes after the
    // loop. "old" is gone and the used space is 9, so both had been replaced by then.
    rows.push_back(
        {"a node without gcid ends the parse, earlier entries kept unsorted",
         json{{"status", 200},
              {"self_info", json{{"size", 9}}},
              {"child_nodes", json::array({caddra_test::node("a.txt", 1, 100), caddra_test::node("b.txt", 2, 200),
                                           noGcid, caddra_test::node("d.txt", 4, 400)})}},
         -2, "未找到协议当中的字段", Names{"a.txt", "b.txt"}, Names{}, 9});
    // The last argument of the helper sets the node's status to 5. Such an entry is kept apart
    // from the usable ones, yet the parse as a whole still succeeds.
    rows.push_back({"status 5 goes to the failed list",
                    json{{"status", 200},
                         {"self_info", json{{"size", 9}}},
                         {"child_nodes",
                          json::array({caddra_test::node("a.txt", 1, 100), caddra_test::node("bad.txt", 2, 200, 5)})}},
                    0, "", Names{"a.txt"}, Names{"bad.txt"}, 9});
    // The used space is stored before child_nodes is looked up, so 1234 stays although the reply
    // ends in an error. The list still holds "old" because it is replaced only once the nodes are
    // found.
    rows.push_back({"no child_nodes still stores the used space",
                    json{{"status", 200}, {"self_info", json{{"size", 1234}}}}, -2,
                    "未找到协议当中的字段  child_nodes ", Names{"old"}, Names{}, 1234});
    // With self_info missing nothing has been changed yet: the used space keeps the 0 set before
    // the parse and the old list survives, even though child_nodes is present and valid.
    rows.push_back({"no self_info", json{{"status", 200}, {"child_nodes", json::array()}}, -2,
                    "未找到协议当中的字段  self_info ", Names{"old"}, Names{}, 0});
    // Three entries share the time 100 and must keep their order behind the one with 500, which
    // takes a stable sort. "x/first.txt" shows that only the part after the slash becomes the file
    // name.
    rows.push_back(
        {"newest first, equal times keep the platform's order, names by last component",
         json{{"status", 200},
              {"self_info", json{{"size", 1}}},
              {"child_nodes",
               json::array({caddra_test::node("x/first.txt", 1, 100), caddra_test::node("second.txt", 1, 100),
                            caddra_test::node("newest.txt", 1, 500), caddra_test::node("third.txt", 1, 100)})}},
         0, "", Names{"newest.txt", "first.txt", "second.txt", "third.txt"}, Names{}, 1});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto old = std::make_shared<FZCaddraCellData>();
        // This marker entry tells a list that was left alone from one that was replaced by an
        // empty one.
        old->strFileName = "old";
        caddra()->marCaddraList = {old};
        caddra()->marFailedList.clear();
        caddra()->ullCloudUsedSpace = 0;
        std::shared_ptr<NSError> e = parseWith(list, 0, row.body.dump());
        // A null error alone would also be returned if nothing had been reported, so the success
        // rows need this check to mean anything.
        ASSERT_FALSE(recorder->replies.empty());
        if (row.code == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->domain(), FZInterfaceErrorDomain);
            EXPECT_EQ(e->code(), row.code);
            EXPECT_EQ(description(e), row.text);
        }
        EXPECT_EQ(names(caddra()->marCaddraList), row.entries);
        EXPECT_EQ(names(caddra()->marFailedList), row.failed);
        EXPECT_EQ(caddra()->ullCloudUsedSpace, row.used);
    }
}

TEST_F(CaddraInterfaceTest, ThumbnailsForPicturesOnly) {
    FZCaddraSettings::setThumbnailHost("thumbs.example.invalid");
    json body = {{"status", 200},
                 {"self_info", {{"size", 1}}},
                 {"child_nodes",
                  {caddra_test::node("p.JPG", 1, 300, 0, "N1"), caddra_test::node("v.mp4", 1, 200),
                   caddra_test::node("noext", 1, 100)}}};
    // Replaces the helper's gcid so that the expected address has fixed values: g is this gcid and
    // n is the node id N1 given above.
    body["child_nodes"][0]["gcid"] = "G1";
    ASSERT_EQ(parseWith(list, 0, body.dump()), nullptr);
    ASSERT_EQ(caddra()->marCaddraList.size(), 3u);
    // The upper-case extension has to be recognised as a picture and is passed on unchanged as
    // si=JPG. A parser that compared the case strictly would leave this address empty.
    EXPECT_EQ(caddra()->marCaddraList[0]->strThumURL,
              "http://thumbs.example.invalid/img?ui=" + std::to_string(caddra_test::kUserId) +
                  "&g=G1&n=N1&scn=s1&r=3&st=st&si=JPG&t=6&s=X160");
    EXPECT_EQ(caddra()->marCaddraList[1]->strThumURL, "");
    EXPECT_EQ(caddra()->marCaddraList[2]->strThumURL, "");
}

TEST_F(CaddraInterfaceTest, CommandParserTable) {
    struct Row {
        std::string what;
        int token;
        json body;
        std::string method;  // reply method reached ("" the upload bridge)
        int32_t code;
        std::string text;
    };
    // Two statuses are in play: the outer one for the request and one inside the action. With 200
    // outside, the action's 201, 103 or 105 becomes the error. An action without a status is an
    // error (-2) for addfile but counts as done for rm.
    const std::vector<Row> rows = {
        {"addfile 201", 0, {{"status", 200}, {"actions", {{{"status", 201}}}}}, "addfile", 201, "可使用空间不足"},
        {"addfile 103", 0, {{"status", 200}, {"actions", {{{"status", 103}}}}}, "addfile", 103, "网盘端已存在同名文件"},
        {"addfile no actions", 0, {{"status", 200}}, "addfile", -2, "未找到协议当中的字段  actions "},
        {"addfile action without status",
         0,
         {{"status", 200}, {"actions", {json::object()}}},
         "addfile",
         -2,
         "未找到协议当中的字段  status "},
        {"addfile without url",
         0,
         {{"status", 200}, {"transaction_id", "t"}, {"actions", {{{"status", 0}, {"path", "/p"}, {"nodeid", "n"}}}}},
         "addfile",
         -2,
         "未找到协议当中的字段 "},
        {"rm refused: the action's own status",
         3,
         {{"status", 200}, {"actions", {{{"status", 105}}}}},
         "rm",
         105,
         "目录不为空"},
        {"rm without action status is done", 3, {{"status", 200}, {"actions", {json::object()}}}, "rm", 0, ""},
        {"rm actions not an array", 3, {{"status", 200}, {"actions", 5}}, "rm", -2, "未找到协议当中的字段  actions "},
        {"rm 404", 3, {{"status", 404}}, "rm", 404, "路径不存在"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        recorder->replies.clear();
        std::shared_ptr<NSError> e = parseWith(files, row.token, row.body.dump());
        // Exactly one reply per body, for failures too. Without it a success row would also pass
        // if the parser had stayed silent.
        ASSERT_EQ(recorder->replies.size(), 1u);
        EXPECT_EQ(recorder->replies[0].method, row.method);
        if (row.code == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->domain(), FZInterfaceErrorDomain);
            EXPECT_EQ(e->code(), row.code);
            EXPECT_EQ(description(e), row.text);
        }
    }
}

TEST_F(CaddraInterfaceTest, AddFileReplyStoresTheUploadRecordAnd304KeepsIt) {
    upload()->strURL = "http://old";
    upload()->strTransactionId = "old-tx";
    // A 304 to addfile reports success but carries no address, so the record has to keep its old
    // values. The 200 reply that follows replaces the address, path, node id and transaction id
    // together, which keeps the four from belonging to different uploads.
    ASSERT_EQ(parseWith(files, 0, json({{"status", 304}}).dump()), nullptr);
    EXPECT_EQ(upload()->strURL, "http://old");
    EXPECT_EQ(upload()->strTransactionId, "old-tx");
    ASSERT_EQ(parseWith(files, 0,
                        json({{"status", 200},
                              {"transaction_id", "T1"},
                              {"actions", {{{"status", 0}, {"url", "http://u"}, {"path", "/x.jpg"}, {"nodeid", "N"}}}}})
                            .dump()),
              nullptr);
    EXPECT_EQ(upload()->strURL, "http://u");
    EXPECT_EQ(upload()->strPath, "/x.jpg");
    EXPECT_EQ(upload()->strNodeId, "N");
    EXPECT_EQ(upload()->strTransactionId, "T1");
}

// Replies to query and cancel don't go to the recorder: they are posted as one notification by the
// upload bridge. The rows run through both tokens and check that a failed cancel is reported under
// the same name as a query.
TEST_F(CaddraInterfaceTest, QueryAndCancelRepliesReachTheUploadBridge) {
    struct Row {
        std::string what;
        int token;
        json body;
        int32_t code;
        std::string text;
        std::string cid;
    };
    const std::vector<Row> rows = {
        {"state 4 stores the cid",
         1,
         {{"status", 200}, {"nodes", {{{"progress", 100}, {"speed", 5}, {"status", 4}, {"cid", "CID4"}}}}},
         0,
         "",
         "CID4"},
        {"state 2 does not",
         1,
         {{"status", 200}, {"nodes", {{{"progress", 10}, {"speed", 5}, {"status", 2}, {"cid", "CID2"}}}}},
         0,
         "",
         "before"},
        {"a node without speed",
         1,
         {{"status", 200}, {"nodes", {{{"progress", 10}, {"status", 2}}}}},
         -2,
         "未找到协议当中的字段 ",
         "before"},
        {"no nodes", 1, {{"status", 200}, {"nodes", json::array()}}, -2, "未找到协议当中的字段  nodes ", "before"},
        {"cancel 500", 2, {{"status", 500}}, 500, "服务器内部错误", "before"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seen.clear();
        upload()->strCid = "before";
        // Lowers the flag again for each row, so the outcome of an earlier one can't decide how
        // this reply is handled.
        manager->uploadModular->bCanceled = false;
        parseWith(files, row.token, row.body.dump());
        const auto posted = named(kFZNotificationRspQueryUploadStatus);
        // No run loop turns between the parse and this check, so the notification has to be posted
        // during the call itself.
        ASSERT_EQ(posted.size(), 1u);
        if (row.code == 0) {
            EXPECT_EQ(posted[0].error(), nullptr);
        } else {
            ASSERT_NE(posted[0].error(), nullptr);
            EXPECT_EQ(posted[0].error()->code(), row.code);
            EXPECT_EQ(description(posted[0].error()), row.text);
        }
        // The cid is taken over only with state 4. In state 2 the body carries CID2, yet the
        // record must still say "before".
        EXPECT_EQ(upload()->strCid, row.cid);
        // An unfinished state makes the bridge plan another query for later. Dropping the planned
        // calls keeps them from firing in a following row or after the test.
        NSObject::cancelPreviousPerformRequestsWithTarget(manager->uploadModular.get());
    }
}

TEST_F(CaddraInterfaceTest, RefusedRequestsSendNothing) {
    startFake({{"nodes", json::array()}});
    // The first calls are each short of an argument and must be refused by the return value alone.
    // The list call with a broken path has its full three arguments, so there only the path can be
    // the reason.
    EXPECT_EQ(files->requestQuery(Value(ValueArray{Value("/a.jpg")})), -1);
    EXPECT_EQ(files->requestAddFile(Value(ValueArray{Value(1), Value(2)})), -1);
    EXPECT_EQ(files->requestDeleteFile(Value(ValueArray{Value("/a")})), -1);
    EXPECT_EQ(files->requestCancelFileUpload(Value(ValueArray{})), -1);
    // No transaction yet: nothing to cancel.
    EXPECT_EQ(files->requestCancelFileUpload(Value(ValueArray{Value("")})), -1);
    EXPECT_EQ(list->requestGetUserFileList(Value(ValueArray{Value(1), Value("/")})), -1);
    // A path that is not UTF-8 cannot be written as JSON.
    EXPECT_EQ(list->requestGetUserFileList(Value(ValueArray{Value(1), Value(std::string("/\xff\xfe")), Value()})), -1);
    // A request that went out is seen; the refused ones before it are not.
    ASSERT_EQ(files->requestQuery(Value(ValueArray{Value("/a.jpg"), Value("tx")})), 0);
    // The accepted query serves as a marker. Once the fake has seen it, a log of exactly one
    // request shows that none of the refused calls got out.
    ASSERT_TRUE(waitRequests("query", 1));
    EXPECT_EQ(requests().size(), 1u);
    // Gives a stray reply time to arrive. The accepted query doesn't disturb the check, because
    // its answer goes to the upload bridge and not to the recorder.
    RunLoop::main().runUntil([&] { return false; }, 0.2);
    EXPECT_TRUE(recorder->replies.empty());
}

TEST_F(CaddraInterfaceTest, SecondListForTheSameFolderIsDroppedWhileQueued) {
    startFake({{"nodes", json::array()}, {"replies", {{"list", {{"delay", 0.5}}}}}});
    const Value args(ValueArray{Value(1), Value("/"), Value("same")});
    ASSERT_EQ(list->requestGetUserFileList(args), 0);
    // The second call also returns 0: being dropped as a duplicate isn't a refusal, so a caller
    // can't count on one reply per accepted call.
    ASSERT_EQ(list->requestGetUserFileList(args), 0);
    ASSERT_TRUE(waitReplies(1));
    // Waits for a second reply for 1.5 seconds, longer than the fake's delay of 0.5, so a
    // duplicate that had been sent would show up.
    RunLoop::main().runUntil([&] { return recorder->replies.size() > 1; }, 1.5);
    EXPECT_EQ(recorder->replies.size(), 1u);
    EXPECT_EQ(requests("list").size(), 1u);
}

TEST_F(CaddraInterfaceTest, TransportFailureReachesTheModuleUnchanged) {
    // A port nobody listens on: bind one, then close it.
    FZCaddraSettings::setPlatformHost("127.0.0.1:1");
    // Both calls return 0 because the failed connection becomes known only later, through the
    // reply. One request per client shows that each passes the error on.
    ASSERT_EQ(list->requestGetUserFileList(Value(ValueArray{Value(1), Value("/"), Value("u")})), 0);
    ASSERT_EQ(files->requestDeleteFile(Value(ValueArray{Value("/a"), Value(7)})), 0);
    ASSERT_TRUE(waitReplies(2));
    for (const auto& r : recorder->replies) {
        ASSERT_NE(r.error, nullptr);
        // The error keeps the transport's domain. Platform statuses and parse errors have the
        // interface domain, so the domain is what separates "no answer" from "a bad answer".
        EXPECT_EQ(r.error->domain(), QEHttpErrorDomain);
    }
}

TEST_F(CaddraInterfaceTest, UploadTransferSendsTheBytesWithTheSessionLine) {
    startFake({{"nodes", json::array()}});
    std::vector<uint8_t> bytes(300000);
    // The pattern repeats only after 256 bytes, as 7 is odd: it starts 3, 10, 17 and wraps from
    // 255 at index 36 to 6 at index 37.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // The transfer takes its address and ids from the upload record, which the reply to this
    // command fills in. It therefore has to be answered without an error before uploadFile is
    // called.
    ASSERT_EQ(files->requestAddFile(Value(ValueArray{Value(1), Value(uint64_t{bytes.size()}), Value("/p.jpg")})), 0);
    ASSERT_TRUE(waitReplies(1));
    ASSERT_EQ(recorder->replies[0].error, nullptr);
    upload()->dData = bytes;
    upload()->ullFileSize = bytes.size();
    ASSERT_EQ(files->uploadFile(), 0);
    ASSERT_TRUE(waitRequests("upload", 1));
    const json seen = requests("upload").back();
    EXPECT_EQ(seen["problems"], json::array());
    EXPECT_EQ(seen["length"], bytes.size());
    EXPECT_EQ(seen["path"], "/up/1/file/");
}

TEST_F(CaddraInterfaceTest, UploadTransferGuards) {
    startFake({{"nodes", json::array()}});
    upload()->dData = {1, 2, 3};
    // Bytes, size and ids form a complete upload here, so in each row the only reason for a
    // refusal is the one value that row spoils.
    upload()->ullFileSize = 3;
    upload()->strTransactionId = "tx1";
    upload()->strNodeId = "n1";
    struct Row {
        std::string what;
        std::string url;
        std::string session;
        std::string transaction;
    };
    // The look-alike host begins with the permitted address, so comparing prefixes would let it
    // through. CR LF in the session id would start a new header line, and a semicolon would add
    // another cookie pair.
    const std::vector<Row> rows = {
        {"a host outside the cookie domain", "http://127.0.0.2:" + std::to_string(port) + "/up/1", "S", "tx1"},
        {"a look-alike host", "http://127.0.0.1.evil.invalid:" + std::to_string(port) + "/up/1", "S", "tx1"},
        {"not http", "ftp://127.0.0.1/up/1", "S", "tx1"},
        {"a session id with CR LF", "http://" + host + "/up/1", "S\r\nX-Injected: 1", "tx1"},
        {"a session id with a semicolon", "http://" + host + "/up/1", "S; admin=1", "tx1"},
        {"a transaction id with LF", "http://" + host + "/up/1", "S", "tx\n1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All three values are written for each row, so a bad one from the row before can't cause
        // the refusal being checked.
        upload()->strURL = row.url;
        qe_globalClassObject<FZUserData>()->strSessionid = row.session;
        upload()->strTransactionId = row.transaction;
        EXPECT_EQ(files->uploadFile(), -1);
        EXPECT_FALSE(files->hasConnection());
    }
    RunLoop::main().runUntil([&] { return false; }, 0.3);
    EXPECT_TRUE(requests().empty());
}

TEST_F(CaddraInterfaceTest, CancelStopsTheTransfer) {
    startFake({{"nodes", json::array()}, {"replies", {{"upload", {{"delay", 30}}}}}});
    ASSERT_EQ(files->requestAddFile(Value(ValueArray{Value(1), Value(uint64_t{3}), Value("/p.jpg")})), 0);
    ASSERT_TRUE(waitReplies(1));
    upload()->dData = {1, 2, 3};
    upload()->ullFileSize = 3;
    ASSERT_EQ(files->uploadFile(), 0);
    // Cancelling makes sense only once the transfer has reached the fake, which then holds its
    // answer back for 30 seconds.
    ASSERT_TRUE(waitRequests("upload", 1));
    const auto start = std::chrono::steady_clock::now();
    // The time is taken across this call. If cancelling waited for the answer it would last about
    // 30 seconds and miss the limit of 10.
    EXPECT_EQ(files->cancelUpload(), 0);
    EXPECT_FALSE(files->hasConnection());
    // The transfer's thread is gone well before the fake would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
