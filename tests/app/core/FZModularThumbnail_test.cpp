// The thumbnail bridge: the screenshot queue against the loopback screenshot
// fake, and thumbnails of ffmpeg-made pictures with their index.
#include "core/FZModularThumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config_fake_support.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZSupportCore.h"
#include "core/FZThumbnailData.h"
#include "core/FZVodScreenshotCache.h"
#include "platform/reachability.h"
#include "qe_framework/NSObject_QE.h"

namespace {

using config_test::ConfigFakeTest;

// Exercises the thumbnail bridge in two halves: screenshot addresses fetched by GCID from a
// loopback server, and local pictures turned into thumbnail files with an index from task id to
// file name. Results mostly arrive as the two notifications that SetUp observes, so tests wait for
// them, or let the run loop go idle, before judging. Network tests must set the server address and
// call network() before they ask. Thumbnail tests add tasks to the shared FZLocalData first,
// because a finished thumbnail's path is looked up on the task there.
class FZModularThumbnailTest : public ConfigFakeTest {
  protected:
    void SetUp() override {
        folder = env.root() + "/Library/Caches/nimberaHD/thumbnail";
        qe_globalClassObject<FZAppData>()->strThumbnailPath = folder;
        observe({kFZNotificationRspVodGetScreenShot, kFZNotificationGetThumbnailSuccess});
    }
    // The assist layer, the forced reachability status and the server address outlive the fixture,
    // so they are put back here. NoNetworkAsksNothing depends on this: its first request must find
    // no monitor left over from another test.
    void TearDown() override {
        ConfigFakeTest::TearDown();
        FZSupportCore::shareSupportCore()->setAssistLayer(nullptr);
        Reachability::setStatusForTesting(std::nullopt);
        FZModularThumbnail::setServerAddress("http://vod.nimbera.invalid");
    }
    // Tests pass 1 where requests must go out and 0 where none may. Not calling this at all is a
    // third case, a bridge with no assist layer.
    void network(int status) {
        Reachability::setStatusForTesting(status);
        FZSupportCore::shareSupportCore()->setAssistLayer(std::make_shared<FZAssistLayer>());
    }
    // Builds the body that the fake sends back. A ret other than 0 makes it an error reply,
    // whatever the list holds.
    static std::string reply(const nlohmann::json& list, int ret = 0) {
        return nlohmann::json{{"resp", {{"ret", ret}, {"screenshot_list", list}}}}.dump();
    }
    // Tasks are appended, so the order of the calls fixes the list positions that the success
    // notifications are later compared with.
    static void addTask(uint32_t id) {
        auto task = std::make_shared<FZLocalCellData>();
        task->uTaskID = id;
        qe_globalClassObject<FZLocalData>()->marTaskList.push_back(task);
    }
    // The picture is made by running ffmpeg, once per test directory. EXPECT is used because an
    // ASSERT cannot stand in a function that returns a value.
    std::string picture() {
        const std::string path = dir.file("pic.png");
        if (!test_util::file_exists(path))
            EXPECT_EQ(test_util::run_status("ffmpeg -v error -y -f lavfi -i color=c=red:s=400x300 -frames:v 1 '" +
                                            path + "'"),
                      0);
        return path;
    }
    // The argument order is picture path, task id, thumbnail name. The id may be a number or its
    // text: the sharing test sends Value(1) and then Value("2").
    static Value create(const std::string& picture, const Value& task, const std::string& name) {
        return Value(ValueArray{Value(picture), task, Value(name)});
    }

    std::shared_ptr<FZModularThumbnail> bridge = std::make_shared<FZModularThumbnail>();
    std::string folder;
};

TEST_F(FZModularThumbnailTest, ScreenshotQueueCachesGoodRepliesAndRemembersBadOnes) {
    // One good reply and three kinds of bad one: B carries ret 1, C has an empty address in its
    // second entry, and D is not JSON. The 0.3 delay holds A, B and C open long enough to overlap,
    // so a queue that sent everything at once would show up in the running count.
    const std::string base = startFake(
        {{"A", {{"delay", 0.3}, {"body", reply({{{"gcid", "A"}, {"smallshot_url", "http://s/a.jpg"}}})}}},
         {"B", {{"delay", 0.3}, {"body", reply(nlohmann::json::array(), 1)}}},
         {"C",
          {{"delay", 0.3},
           {"body",
            reply({{{"gcid", "C"}, {"smallshot_url", "http://s/c.jpg"}}, {{"gcid", "C2"}, {"smallshot_url", ""}}})}}},
         {"D", {{"body", "not json"}}}},
        "screenshot_fake.py");
    FZModularThumbnail::setServerAddress(base);
    network(1);
    for (const char* gcid : {"A", "B", "C", "D"}) bridge->reqGetThumbnailWithGicd(gcid);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot));
    // Lets the remaining replies arrive before counting. Only A's may post, so four requests must
    // end in a single notification.
    env.runUntilIdle();
    EXPECT_EQ(named(kFZNotificationRspVodGetScreenShot).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspVodGetScreenShot)[0].parameter, Value());

    ASSERT_EQ(requests().size(), 4u);
    for (const auto& r : requests()) {
        EXPECT_EQ(r["path"], "/req_screenshot");
        EXPECT_LE(r["running"].get<int>(), 2) << "at most two at once";
    }
    EXPECT_EQ(FZVodScreenshotCacheLookup("A"), "http://s/a.jpg");
    EXPECT_EQ(FZVodScreenshotCacheLookup("C"), "") << "an empty second address saves nothing";
    // Together with the loop below, the size proves that the failed set is exactly B, C and D, and
    // that A is not in it.
    EXPECT_EQ(bridge->dicFailedItems().size(), 3u);
    for (const char* gcid : {"B", "C", "D"}) EXPECT_EQ(bridge->dicFailedItems().count(gcid), 1u) << gcid;

    // a GCID whose reply was an error is not asked again
    bridge->reqGetThumbnailWithGicd("B");
    // Checked straight after the call, with no run-loop pass between, so B was turned away at the
    // door and not queued and dropped later.
    EXPECT_EQ(bridge->queuedRequestCount(), 0u);
    // Being cached does not stop a request: A has an address already and is still asked again, as
    // the fifth request. The 2 passed to waitFor counts the notification from the first round as
    // well.
    bridge->reqGetThumbnailWithGicd("A");
    ASSERT_TRUE(waitFor(kFZNotificationRspVodGetScreenShot, 2));
    ASSERT_EQ(requests().size(), 5u);
    EXPECT_EQ(requests()[4]["gcid"], "A");
}

TEST_F(FZModularThumbnailTest, NoNetworkAsksNothing) {
    const std::string base = startFake({}, "screenshot_fake.py");
    FZModularThumbnail::setServerAddress(base);
    bridge->reqGetThumbnailWithGicd("A");  // no monitor at all
    network(0);
    bridge->reqGetThumbnailWithGicd("A");
    EXPECT_EQ(bridge->queuedRequestCount(), 0u);
    // Gives a wrongly sent request the chance to reach the fake, so that the empty lists below
    // mean something.
    env.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(requests().empty());
}

TEST_F(FZModularThumbnailTest, TasksSharingANameShareOneFileUntilTheLastGoes) {
    addTask(1);
    addTask(2);
    // A null return only means that the request was accepted. The file appears later, which is why
    // the test waits for the notification.
    ASSERT_EQ(bridge->reqCreateThumbnail(create(picture(), Value(1), "shot")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationGetThumbnailSuccess, 1));
    // The parameter is the task's position in marTaskList, not its id: task 1 gives 0, and task 2
    // gives 1 further down.
    EXPECT_EQ(named(kFZNotificationGetThumbnailSuccess)[0].parameter.integerValue(), 0);
    const std::string file = folder + "/shot.jpg";
    EXPECT_TRUE(test_util::file_exists(file));
    auto tasks = qe_globalClassObject<FZLocalData>()->marTaskList;
    EXPECT_EQ(tasks[0]->strThumPath(), file);

    ASSERT_EQ(bridge->reqCreateThumbnail(create(picture(), Value("2"), "shot")), nullptr);
    ASSERT_TRUE(waitFor(kFZNotificationGetThumbnailSuccess, 2));
    EXPECT_EQ(named(kFZNotificationGetThumbnailSuccess)[1].parameter.integerValue(), 1);
    // The saved index is keyed by the task id as text and holds the bare file name with its
    // extension, not a full path.
    const ValueDictionary saved = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZThumbnailDictionaryKey);
    EXPECT_EQ(saved.at("1").stringValue(), "shot.jpg");
    EXPECT_EQ(saved.at("2").stringValue(), "shot.jpg");

    // Removing a task drops its index entry, but the file goes only when no other entry names it.
    // Task 1 goes first and leaves shot.jpg for task 2.
    EXPECT_EQ(bridge->reqRemoveThumbnail(Value(ValueArray{Value(1)})), nullptr);
    EXPECT_TRUE(test_util::file_exists(file)) << "task 2 still names it";
    EXPECT_EQ(bridge->reqRemoveThumbnail(Value(ValueArray{Value(2)})), nullptr);
    EXPECT_FALSE(test_util::file_exists(file));
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZThumbnailDictionaryKey).empty());
    EXPECT_EQ(bridge->reqRemoveThumbnail(Value(ValueArray{Value(2)})), nullptr) << "nothing left to remove";
}

TEST_F(FZModularThumbnailTest, AKnownNameIsReusedWithoutWriting) {
    addTask(5);
    addTask(6);
    qe_globalClassObject<FZThumbnailData>()->dicThumbnailName["5"] = Value("known");
    // The source picture does not exist, so success shows that it was never read. The name matches
    // the entry of task 5 and is taken as it stands, hence folder/known below with no .jpg added.
    ASSERT_EQ(bridge->reqCreateThumbnail(create(dir.file("missing.png"), Value(6), "known")), nullptr);
    // posted at once, before any run-loop pass
    ASSERT_EQ(named(kFZNotificationGetThumbnailSuccess).size(), 1u);
    EXPECT_EQ(named(kFZNotificationGetThumbnailSuccess)[0].parameter.integerValue(), 1);
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList[1]->strThumPath(), folder + "/known");
    EXPECT_EQ(qe_globalClassObject<FZThumbnailData>()->dicThumbnailName.at("6").stringValue(), "known");
}

TEST_F(FZModularThumbnailTest, TaskGoneBeforeTheWriteIsRecordedButNotPosted) {
    ASSERT_EQ(bridge->reqCreateThumbnail(create(picture(), Value(7), "late")), nullptr);
    auto index = qe_globalClassObject<FZThumbnailData>();
    // Task 7 is in no list, so no notification will come to wait for. The test watches the index
    // entry instead.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return index->dicThumbnailName.count("7") != 0; }, 60));
    EXPECT_EQ(index->dicThumbnailName.at("7").stringValue(), "late.jpg");
    env.runUntilIdle();
    EXPECT_TRUE(named(kFZNotificationGetThumbnailSuccess).empty());
}

TEST_F(FZModularThumbnailTest, RefusedRequests) {
    // Occupies a name, so that the "used" case below takes the reuse path and fails on the absent
    // task rather than on the picture.
    qe_globalClassObject<FZThumbnailData>()->dicThumbnailName["9"] = Value("used");
    struct Case {
        Value args;
        int64_t code;
        std::string description;
    };
    // Code -1 covers both a short argument list and an unusable name (empty, or containing a
    // slash), told apart by their texts. Code -3 means that the task or the picture was not found.
    const std::vector<Case> cases = {
        {Value(ValueArray{Value(picture()), Value(1)}), -1, "参数不足"},
        {Value(), -1, "参数不足"},
        {create(picture(), Value(1), "../x"), -1, "参数太少"},
        {create(picture(), Value(1), ""), -1, "参数太少"},
        {create(picture(), Value(1), "a/b"), -1, "参数太少"},
        {create(picture(), Value(1), "used"), -3, "本地文件丢失"},  // reused name, task not in the list
        {create(dir.file("missing.png"), Value(1), "fresh"), -3, "本地文件丢失"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto err = bridge->reqCreateThumbnail(c.args);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->domain(), FZLogicErrorDomain);
        EXPECT_EQ(err->code(), c.code);
        EXPECT_EQ(err->localizedDescription(), c.description);
    }
    EXPECT_EQ(bridge->reqRemoveThumbnail(Value(ValueArray{})), nullptr);
    // From the thumbnail folder, "../x" would have landed one level up as nimberaHD/x.jpg, so this
    // path shows that the refused name wrote nothing there.
    EXPECT_FALSE(test_util::file_exists(env.root() + "/Library/Caches/nimberaHD/x.jpg"));
    env.runUntilIdle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(FZModularThumbnailTest, GcidLookupWithoutSizeNeverAnswers) {
    bool called = false;
    // Each call lacks one of the two inputs: the first has a 40-character cid but size 0, the
    // second a size but no cid. Neither may call back, so a caller cannot count on an answer.
    bridge->reqGetGcidByCid(std::string(40, 'A'), 0, [&](int, const std::string&) { called = true; });
    bridge->reqGetGcidByCid("", 100, [&](int, const std::string&) { called = true; });
    env.runUntilIdle();
    EXPECT_FALSE(called);
}

}  // namespace
