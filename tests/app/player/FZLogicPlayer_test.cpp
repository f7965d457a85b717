// The player logic without a playing video: its timers on the virtual clock
// (start, pause and re-arm, background and foreground, buffering), the
// seek-preview index, the subtitle choice, download and turning off against
// nginx (cached copy, names that try to leave the buffer folder, a body over
// the cap), and the refused-audio flag kept for the process.
#include "player/FZLogicPlayer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/FZErrorDomains.h"
#include "player_logic_test_support.h"
#include "ui/UIApplication.h"
#include "ui/UIScreen.h"

using logic_test::PlayerLogicFixture;
using logic_test::ServedFolder;

namespace {

// One object stands in for three delegate interfaces at once and counts the calls it gets. The
// values passed in are ignored, because the timer tests check how often a callback comes, not what
// it carries.
class Ticks : public PlayerShowCurrentPosDelegate,
              public PlayerShowDownLoadRateDelegate,
              public PlayerBufferPercentDelegate {
  public:
    void showCurrentPos(float) override { ++pos; }
    void showDownLoadRate(float) override { ++rate; }
    void showBufferPercent(int) override { ++buffer; }
    void bufferStart() override { ++starts; }
    void bufferFinsih() override { ++finishes; }
    int pos = 0, rate = 0, buffer = 0, starts = 0, finishes = 0;
};

// Gives the logic a single shared Ticks for its three delegates, so one set of counters shows
// which timers ran. No player bridge is loaded here; a test that needs one calls
// loadPlayerModular() itself.
class FZLogicPlayerTest : public PlayerLogicFixture {
  protected:
    FZLogicPlayerTest() : PlayerLogicFixture(true) {}
    void SetUp() override {
        PlayerLogicFixture::SetUp();
        logic->setShowCurrentPosDelegate(ticks);
        logic->setShowDownLoadRateDelegate(ticks);
        logic->setBufferPercentDelegate(ticks);
        play->fVideoTotalTime = 90;
    }
    void advance(double s) { env.advance(s); }
    // Posts with a null object, so the logic has to react to the name alone.
    void post(const char* name) { NSNotificationCenter::defaultCenter().postNotificationName(name, nullptr); }

    std::shared_ptr<Ticks> ticks = std::make_shared<Ticks>();
};

TEST_F(FZLogicPlayerTest, TimersTickPauseAndReArm) {
    logic->startAllTimer();
    auto pos = logic->currentPosTimer;
    logic->startAllTimer();
    EXPECT_EQ(logic->currentPosTimer, pos) << "a second start keeps the timers";
    // Three pending entries are the position, buffer and rate timers. A second start that added
    // new ones would leave six, and the ticks below would double.
    EXPECT_EQ(RunLoop::main().pendingCount(), 3u);

    // The position and buffer timers have a one-second interval and the rate timer half a second,
    // so two seconds give 2, 2 and 4 ticks.
    advance(2.0);
    EXPECT_EQ(ticks->pos, 2);
    EXPECT_EQ(ticks->buffer, 2);
    EXPECT_EQ(ticks->rate, 4);

    logic->pauseAllTimer();
    // Time that passes during a pause is lost: the thirty seconds are not made up when the timers
    // are re-armed.
    advance(30.0);
    EXPECT_EQ(ticks->pos, 2);
    EXPECT_EQ(ticks->rate, 4);

    advance(0.3);
    logic->reclokAllTimer();  // each one interval from now
    // The clock stands at 32.3 s when the timers are re-armed, so the rate timer is due at 32.8
    // and the position and buffer timers at 33.3. That is why this half second moves only the rate
    // count.
    advance(0.5);
    EXPECT_EQ(ticks->rate, 5);
    EXPECT_EQ(ticks->pos, 2);
    advance(0.5);
    EXPECT_EQ(ticks->pos, 3);
    EXPECT_EQ(ticks->buffer, 3);

    // Background pauses, foreground re-arms, both only while the position
    // timer exists.
    post(UIApplicationDidEnterBackgroundNotification);
    advance(10.0);
    EXPECT_EQ(ticks->pos, 3);
    post(UIApplicationWillEnterForegroundNotification);
    advance(1.0);
    EXPECT_EQ(ticks->pos, 4);

    // Closing drops the timers altogether, while a pause keeps them for a later re-arm. The
    // foreground handler depends on that difference: with currentPosTimer null it has nothing to
    // re-arm, so the notification below must leave the run loop empty.
    logic->closeAllTimer();
    EXPECT_EQ(logic->currentPosTimer, nullptr);
    EXPECT_EQ(RunLoop::main().pendingCount(), 0u);
    post(UIApplicationWillEnterForegroundNotification);
    advance(5.0);
    EXPECT_EQ(ticks->pos, 4);
    EXPECT_EQ(RunLoop::main().pendingCount(), 0u) << "no timer re-made by the foreground";
    EXPECT_EQ(ticks->pos, 4) << "no position tick without timers";
    EXPECT_EQ(play->fVideoCurrentTime, 0.0f) << "no bridge: the position reads 0";
}

TEST_F(FZLogicPlayerTest, BufferingFiresTheProgressAtOnceAndForegroundReArmsIt) {
    logic->startAllTimer();
    logic->rspPlayerBufferringState(1);
    EXPECT_EQ(ticks->starts, 1);
    // Runs what is already due without moving the virtual clock, so a tick counted here cannot
    // come from the one-second interval running out.
    env.runUntilIdle();
    EXPECT_EQ(ticks->buffer, 1) << "fires at once";
    advance(1.0);
    EXPECT_EQ(ticks->buffer, 2);

    // State 1 reports bufferStart and state 0 reports bufferFinsih. State 0 also pauses the buffer
    // timer without closing it, which is why it can be re-armed later in this test.
    logic->rspPlayerBufferringState(0);
    EXPECT_EQ(ticks->finishes, 1);
    advance(5.0);
    EXPECT_EQ(ticks->buffer, 2) << "paused at the end of buffering";

    logic->rspPlayerBufferringState(260);  // a stream failure: ignored
    EXPECT_EQ(ticks->starts, 1);
    EXPECT_EQ(ticks->finishes, 1);

    // Returning from the background re-arms it although nothing buffers.
    post(UIApplicationDidEnterBackgroundNotification);
    // The foreground handler does not ask whether buffering is going on, so the timer paused by
    // state 0 runs again and ticks once a second until the next state 0.
    post(UIApplicationWillEnterForegroundNotification);
    advance(1.0);
    EXPECT_EQ(ticks->buffer, 3);
    advance(1.0);
    EXPECT_EQ(ticks->buffer, 4);
    logic->rspPlayerBufferringState(0);
    advance(3.0);
    EXPECT_EQ(ticks->buffer, 4) << "stops again at the next end of buffering";
    logic->closeAllTimer();
}

TEST_F(FZLogicPlayerTest, ExternalScreenFlagFollowsConnectAndDisconnect) {
    EXPECT_FALSE(logic->bScreenConnect);
    post(UIScreenDidConnectNotification);
    EXPECT_TRUE(logic->bScreenConnect);
    post(UIScreenDidDisconnectNotification);
    EXPECT_FALSE(logic->bScreenConnect);
}

// The expected indices follow one rule: drop the fraction of the slider value, then take the first
// key frame that is not before it. For 4.9 the search value is 4, and 4.2 at index 1 is the first
// match; for 12.9 it is 12, which gives 13.0 at index 3. When no frame is late enough, the result
// is the frame count, here 4, which is one past the last valid index of the table.
TEST_F(FZLogicPlayerTest, SeekPreviewIndexFromTheKeyFrameTable) {
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(10), 0) << "no bridge";
    logic->loadPlayerModular();
    auto bridge = std::dynamic_pointer_cast<FZModularPlayer>(logic->playerModular());
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(10), 0) << "no table";
    // Static because the bridge is given a bare pointer to the array and a separate count; the two
    // must be changed together.
    static double frames[] = {0, 4.2, 8.9, 13.0};
    bridge->flv_key_frames = frames;
    bridge->flv_key_frame_cnt = 0;
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(10), 0) << "a count of 0";
    bridge->flv_key_frame_cnt = 4;
    const struct {
        float value;
        int index;
    } cases[] = {{4.9f, 1}, {8.0f, 2}, {13.5f, 3}, {20.0f, 4}, {0.0f, 0},  {0.7f, 0},
                 {2.0f, 1}, {4.0f, 1}, {12.9f, 3}, {-3.0f, 0}, {1e30f, 4}, {std::nanf(""), 0}};
    // The last two values, 1e30 and NaN, have no defined conversion to an integer in C++, so they
    // must be handled before any cast: the huge one ends at the count, NaN at 0.
    for (const auto& c : cases) EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(c.value), c.index) << c.value;
    static double one[] = {5.5};
    bridge->flv_key_frames = one;
    bridge->flv_key_frame_cnt = 1;
    // With one frame at 5.5, the value 5.9 is searched as 5 and finds it, while 6.0 lies past it
    // and gives the count, 1.
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(5.9f), 0);
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(6.0f), 1);
    // The arrays belong to this test, so the bridge is left without a pointer to them before it is
    // torn down.
    bridge->flv_key_frames = nullptr;
    bridge->flv_key_frame_cnt = 0;
}

TEST_F(FZLogicPlayerTest, RefusedAudioFlagIsProcessWide) {
    EXPECT_FALSE(FZLogicPlayer::disableDolby());
    FZLogicPlayer::setDisableDolby(true);
    EXPECT_TRUE(FZLogicPlayer::disableDolby());
    EXPECT_EQ(qiv_get_refused_audio_codecs(), 1);
    auto other = std::make_shared<FZLogicPlayer>();
    EXPECT_TRUE(other->disableDolby()) << "kept across modules and playbacks";
    // The flag outlives the fixture, so it has to be put back or later tests in this process would
    // start with audio refused.
    FZLogicPlayer::setDisableDolby(false);
    EXPECT_EQ(qiv_get_refused_audio_codecs(), 0);
}

// The name is cut to its last component, with both slash and backslash as separators, and then
// refused if it is empty, "." or "..". So "a/b.srt" gives "b.srt", "dir/" leaves an empty
// component and "a/.." leaves "..". The resolved path must also stay inside the folder.
TEST(FZLogicPlayerSubtitlePath, NamesStayInsideTheFolder) {
    const std::string base = test_util::make_temp_dir("nimbera_subpath");
    // The expected paths are built on the resolved folder, since the temporary folder itself may
    // be reached through a link and a plain string comparison would then fail.
    const std::string folder = std::filesystem::weakly_canonical(base).string();
    std::filesystem::create_directories(folder + "/dir");
    // This name passes the component checks, so it is refused only if the link is followed before
    // the folder test.
    std::filesystem::create_symlink("/tmp", folder + "/out.srt");
    const struct {
        const char* name;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"a.srt", "a.srt"},
        {"../../x.srt", "x.srt"},
        {"a/b.srt", "b.srt"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\w.srt", "w.srt"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"a/..", nullptr},
        {"dir/", nullptr},
        {"out.srt", nullptr},  // a link that leads out
        {"字幕.srt", "字幕.srt"},
    };
    for (const auto& c : cases) {
        const auto got = FZLogicPlayer::subtitleFilePath(folder, c.name);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, folder + "/" + c.want) << c.name;
        }
    }
    // The explicit length keeps the zero byte in the string; without it the string would end at
    // "a", which is a different case.
    EXPECT_FALSE(FZLogicPlayer::subtitleFilePath(folder, std::string("a\0b.srt", 7)).has_value());
    EXPECT_FALSE(FZLogicPlayer::subtitleFilePath("", "a.srt").has_value());
    test_util::remove_dir(base);
}

// Adds three subtitle entries that share one URL but have different local names, so the file name
// shows which entry was stored and a copy fetched for one entry can serve another.
class FZLogicPlayerSubtitleTest : public FZLogicPlayerTest {
  protected:
    void SetUp() override {
        FZLogicPlayerTest::SetUp();
        ASSERT_TRUE(www.ready());
        ASSERT_TRUE(www.write("a.srt", kSrt));
        for (int i = 0; i < 3; ++i) {
            auto s = std::make_shared<FZPlayDataSubTitle>();
            s->strSubTitleName = "sub" + std::to_string(i) + ".srt";
            s->strUrl = www.url("a.srt");
            play->marSubTitles.push_back(s);
        }
    }
    // The states seen in these tests are 0 for not loaded, 1 for downloading and 2 for loaded.
    std::vector<int> states() const {
        std::vector<int> out;
        for (const auto& s : play->marSubTitles) out.push_back(s->uSubTitleState);
        return out;
    }
    // Chooses a subtitle and waits for the outcome.
    const logic_test::Posted* choose(uint32_t index) {
        // Counted before the request, so an answer posted during the call itself is not missed and
        // an answer from an earlier choice is not taken for this one. A timeout gives null, which
        // callers must check.
        const size_t before = count(kFZNotificationDownloadSubTileFile);
        logic->downloadSubTitleFileAtIndex(index);
        if (!waitFor(kFZNotificationDownloadSubTileFile, before + 1)) return nullptr;
        return last(kFZNotificationDownloadSubTileFile);
    }

    static constexpr const char* kSrt = "1\n00:00:01,000 --> 00:00:03,000\nhello\n\n";
    ServedFolder www;
};

TEST_F(FZLogicPlayerSubtitleTest, IndexPastTheEndAnswersNotFoundAndLeavesEveryStateZero) {
    // Marks one entry as loaded beforehand, to show that a bad index still clears the earlier
    // choice. The bad index itself is kept as the selected one, so currentSubtitlePath() has to
    // cope with an index past the end.
    play->marSubTitles[1]->uSubTitleState = 2;
    const auto* r = choose(7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->domain, FZLogicErrorDomain);
    EXPECT_EQ(r->code, -3);
    EXPECT_EQ(r->object, logic.get());
    EXPECT_EQ(states(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(play->uSelectedSubtileIndex, 7u);
    EXPECT_EQ(report->events, (std::vector<int64_t>{35}));
    EXPECT_EQ(report->promoters, (std::vector<int>{0}));
    EXPECT_FALSE(logic->currentSubtitlePath().has_value());
}

TEST_F(FZLogicPlayerSubtitleTest, GoodDownloadLoadsOnlyThatOneAndACachedCopyServesWhenTheServerIsGone) {
    logic->loadPlayerModular();
    play->marSubTitles[0]->uSubTitleState = 2;
    logic->downloadSubTitleFileAtIndex(1);
    // Checked right after the call, before waiting: the previously loaded entry drops to 0 and the
    // new one goes to 1 at once, not when the download ends.
    EXPECT_EQ(states(), (std::vector<int>{0, 1, 0})) << "downloading";
    ASSERT_TRUE(waitFor(kFZNotificationDownloadSubTileFile));
    EXPECT_EQ(last(kFZNotificationDownloadSubTileFile)->domain, "");
    EXPECT_EQ(states(), (std::vector<int>{0, 2, 0}));
    const std::string path = std::filesystem::weakly_canonical(bufferDir).string() + "/sub1.srt";
    EXPECT_EQ(logic->currentSubtitlePath().value_or(""), path);
    EXPECT_EQ(test_util::read_text(path), kSrt);

    // The server goes away: the cached copy is loaded.
    www.stop();
    // With sub1.srt deleted and the server stopped, entry 2 can succeed only from a copy kept
    // elsewhere for the same URL. It was never downloaded under its own name, yet sub2.srt appears
    // with the full text.
    std::filesystem::remove(path);
    const auto* r = choose(2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->domain, "");
    EXPECT_EQ(states(), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(test_util::read_text(bufferDir + "/sub2.srt"), kSrt);

    // Turned off: every state 0 and no path, event 35 with promoter 1.
    logic->UnLoadSubtitle();
    EXPECT_EQ(states(), (std::vector<int>{0, 0, 0}));
    for (const auto& s : play->marSubTitles) EXPECT_TRUE(s->strPath.empty());
    EXPECT_FALSE(logic->currentSubtitlePath().has_value());
    EXPECT_EQ(report->events.back(), 35);
    EXPECT_EQ(report->promoters.back(), 1);
}

TEST_F(FZLogicPlayerSubtitleTest, FailuresLeaveNoFileAndStateZero) {
    // One byte over the cap, the smallest body that must be refused.
    ASSERT_TRUE(www.write("big.srt", std::string(FZLogicPlayer::kMaxSubtitleBytes + 1, 'x')));
    // A port that was free a moment ago has no listener, so the connection is refused at once
    // instead of timing out.
    const std::string refused = "http://127.0.0.1:" + std::to_string(test_util::free_port()) + "/a.srt";
    const struct {
        std::string name, url, domain;
        int64_t code;
    } cases[] = {
        {"../../x.srt", www.url("missing.srt"), FZLogicErrorDomain, -1},  // 404, no copy: no file
        {"big.srt", www.url("big.srt"), FZLogicErrorDomain, -1},          // over the cap
        {"..", www.url("a.srt"), FZLogicErrorDomain, -1},                 // no usable name
        {"u.srt", "not a url", FZLogicErrorDomain, -3},
        {"ftp.srt", "ftp://127.0.0.1/a.srt", FZLogicErrorDomain, -3},
        {"r.srt", refused, "NSURLErrorDomain", -1004},  // connection refused
    };
    // Entry 0 is reused with a new name and URL for each case. Code -1 stands for no usable file,
    // -3 for a URL that cannot be fetched, and a transport error keeps its own domain and code.
    for (const auto& c : cases) {
        play->marSubTitles[0]->strSubTitleName = c.name;
        play->marSubTitles[0]->strUrl = c.url;
        const auto* r = choose(0);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->domain, c.domain) << c.name << " " << c.url;
        EXPECT_EQ(r->code, c.code) << c.name << " " << c.url;
        EXPECT_EQ(states(), (std::vector<int>{0, 0, 0})) << c.name;
    }
    // Nothing was written outside the buffer folder, and no half file stays in it.
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/x.srt"));
    // Two levels above the buffer folder is where "../../x.srt" would land if the name were joined
    // as it is.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(bufferDir).parent_path().parent_path() / "x.srt"));
    std::vector<std::string> left;
    // The folder must be listed before the good download below, which leaves x.srt in it.
    for (const auto& e : std::filesystem::directory_iterator(bufferDir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " " << (left.empty() ? "" : left[0]);

    // A good one named with a path lands inside the folder under its last component.
    play->marSubTitles[0]->strSubTitleName = "../../x.srt";
    play->marSubTitles[0]->strUrl = www.url("a.srt");
    const auto* r = choose(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->domain, "");
    EXPECT_EQ(test_util::read_text(bufferDir + "/x.srt"), kSrt);
}

}  // namespace
