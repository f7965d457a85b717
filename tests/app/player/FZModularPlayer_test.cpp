// The player bridge with the real player library on ffmpeg-made clips: open,
// play and close results on the main thread, commands while closing, FLV
// key frames, a clip without sound, an open finished while rendering is off,
// the weak observer and the bridge's own lifetime; the bounded UTF-8 fields
// and the stored subtitle font size.
#include "player/FZModularPlayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge_test_support.h"
#include "platform/user_defaults.h"
#include "ui/UILabel.h"

using bridge_test::BridgeTest;

namespace {

// The library joins the control thread of the last closed instance at its
// next instance or at shutdown: shut it down once the tests are done.
class PlayerLibraryEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { qiv_uninit(); }
};
const ::testing::Environment* const kLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlayerLibraryEnvironment);

TEST(FZCopyUtf8Bounded, CutsAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct {
        std::string text;
        size_t size;
        size_t want;
    } cases[] = {
        {"abc", 8, 3},
        {"abcdefgh", 8, 7},
        {"abcde" + euro, 8, 5},  // the euro sign would end at byte 8
        {"abcd" + euro, 8, 7},   // fits exactly
        {std::string(1022, 'a') + euro, 1024, 1022},
        {std::string(1023, 'a') + "b", 1024, 1023},
        {"\xF0\x9F\x98\x80", 4, 0},  // a four-byte character in room for three
        {"", 4, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> field(c.size, 'x');
        EXPECT_EQ(fz_copy_utf8_bounded(field.data(), field.size(), c.text), c.want) << c.text.size();
        EXPECT_EQ(std::strlen(field.data()), c.want);
        EXPECT_EQ(std::string(field.data()), c.text.substr(0, c.want));
        for (size_t i = c.want; i < c.size; ++i) {
            ASSERT_EQ(field[i], '\0') << "zero padding at " << i;
        }
    }
}

TEST_F(BridgeTest, SubtitleFontSizeIsStoredClamped) {
    EXPECT_EQ(bridge->getSubtitleFontSize(), -1);
    const struct { int32_t in, stored; } cases[] = {{200, 100}, {0, 1}, {-5, 1}, {32, 32}, {100, 100}};
    for (const auto& c : cases) {
        bridge->setSubtitleFontSize(c.in);
        EXPECT_EQ(bridge->getSubtitleFontSize(), c.stored) << c.in;
        EXPECT_EQ(NSUserDefaults::standardUserDefaults()->integerForKey(kPlayerSubtitleFontSizeKey), c.stored);
    }
}

TEST_F(BridgeTest, LocalMp4OpensPlaysAndClosesWithResultsOnTheMainThreadE2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    int64_t total = 77;
    EXPECT_EQ(bridge->getTotalTime(&total), -1) << "before any open";
    EXPECT_EQ(total, 77);
    EXPECT_FALSE(bridge->GetVodServerHost().has_value());

    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    EXPECT_EQ(codeOf("load"), 0);
    EXPECT_EQ(bridge->getTotalTime(&total), 0);
    EXPECT_EQ(total, 2);
    int32_t w = 0, h = 0;
    EXPECT_EQ(bridge->getMovieWidth(&w), 0);
    EXPECT_EQ(bridge->getMovieHeight(&h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_FALSE(bridge->GetVodServerHost().has_value()) << "a local file has no engine task";
    EXPECT_EQ(bridge->vodTaskId(), 0u);

    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(waitFor("play"));
    ASSERT_TRUE(pollUntil([&] { return bridge->haveGetVideoFrame.load(); }));

    EXPECT_EQ(bridge->close(), 0);
    EXPECT_EQ(bridge->close(), -1) << "a second close does not reach the library";
    EXPECT_EQ(bridge->play(), -1);
    EXPECT_EQ(bridge->getTotalTime(&total), -1);
    EXPECT_EQ(bridge->getMovieWidth(&w), -1);
    ASSERT_TRUE(waitFor("close"));
    EXPECT_EQ(bridge->audioService, nullptr);
    size_t closes = 0;
    for (const auto& r : observer->results) {
        EXPECT_TRUE(r.onMain) << r.name;
        closes += r.name == "close" ? 1 : 0;
    }
    EXPECT_EQ(closes, 1u);
}

TEST_F(BridgeTest, TruncatedFileAnswers518E2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    const std::string cut = bridge_test::mediaDir() + "/cut.mp4";
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> head(1500);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(cut, std::ios::binary).write(head.data(), in.gcount());
    }
    ASSERT_EQ(bridge->load(cut), 0);
    ASSERT_TRUE(waitFor("load"));
    EXPECT_EQ(codeOf("load"), QIV_CODE_OPEN_FAILED);
    EXPECT_EQ(bridge->close(), 0);
    ASSERT_TRUE(waitFor("close"));
}

TEST_F(BridgeTest, FlvClipYieldsItsKeyFrameTableE2E) {
    const std::string path = bridge_test::flvWithSound();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    ASSERT_EQ(bridge->play(), 0);
    // The table is read when the library opens its sound output.
    ASSERT_TRUE(pollUntil([&] { return bridge->flv_key_frame_cnt > 0; }));
    double* frames = nullptr;
    uint32_t count = 0;
    bridge->getFLVKeyFramesAndSize(&frames, &count);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(count, 3u);  // a key frame each second of three
    for (uint32_t i = 1; i < count; ++i) {
        EXPECT_GT(frames[i], frames[i - 1]);
    }
    EXPECT_NE(bridge->audioService, nullptr);
}

TEST_F(BridgeTest, ClipWithoutSoundPlaysItsPicturesWithoutKeyFramesE2E) {
    const std::string path = bridge_test::mp4WithoutSound();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    EXPECT_TRUE(bridge->setVideoRect());
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(waitFor("eof"));
    EXPECT_TRUE(bridge->haveGetVideoFrame.load());
    EXPECT_GT(view->eaglLayer()->presentCount(), 0u);
    double* frames = nullptr;
    uint32_t count = 7;
    bridge->getFLVKeyFramesAndSize(&frames, &count);
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bridge->audioService, nullptr);
}

TEST_F(BridgeTest, OpenFinishedWhileRenderingIsOffIsReportedOnceItIsOnE2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    bridge->setRenderEnable(false);
    ASSERT_EQ(bridge->load(path), 0);
    // The media is open (its size is known) but no result comes while
    // rendering stays off.
    int32_t w = 0;
    ASSERT_TRUE(pollUntil([&] { return qiv_get_movie_width(bridge->qivObjHandle, &w) == QIV_OK && w == 320; }));
    EXPECT_FALSE(waitFor("load", 1.0));
    bridge->setRenderEnable(true);
    ASSERT_TRUE(waitFor("load"));
    EXPECT_EQ(codeOf("load"), 0);
}

TEST_F(BridgeTest, CloseWhileTheOpenWaitsForRenderingReportsNoOpenE2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    bridge->setRenderEnable(false);
    ASSERT_EQ(bridge->load(path), 0);
    int32_t w = 0;
    ASSERT_TRUE(pollUntil([&] { return qiv_get_movie_width(bridge->qivObjHandle, &w) == QIV_OK && w == 320; }));
    EXPECT_EQ(bridge->close(), 0);
    ASSERT_TRUE(waitFor("close"));
    EXPECT_EQ(observer->find("load"), nullptr);
    bridge->setRenderEnable(true);
}

TEST_F(BridgeTest, ResultsAfterTheObserverAndViewHaveGoneAreDroppedE2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(pollUntil([&] { return bridge->haveGetVideoFrame.load(); }));
    // The screen goes: observer and view are freed while the library plays.
    std::weak_ptr<bridge_test::Recorder> gone = observer;
    observer.reset();
    view->removeFromSuperview();
    view.reset();
    ASSERT_TRUE(gone.expired());
    std::weak_ptr<FZModularPlayer> weak = bridge;
    EXPECT_EQ(bridge->close(), 0);
    bridge.reset();
    // The library still calls the bridge until its close result: the bridge
    // lives on until then and is released afterwards.
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(pollUntil([&] { return weak.expired(); }));
}

}  // namespace

namespace {

// A subtitle file: the library announces it, the 0.2 s tick on the virtual
// clock sets up the text view (no picture view) and shows the text.
TEST_F(BridgeTest, SubtitleFileTickSetsUpTheTextViewE2E) {
    const std::string path = bridge_test::mp4WithSound();
    ASSERT_FALSE(path.empty());
    const std::string srt = bridge_test::mediaDir() + "/sub.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:05,000\nhello subtitle\n";
    bridge->setSubtitleFontSize(20);
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    EXPECT_TRUE(bridge->setVideoRect());
    EXPECT_EQ(bridge->loadSubtitleWithPath(""), -1);
    bridge->loadSubtitleWithPath(srt);
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(pollUntil([&] { return bridge->subTitleTimer != nullptr; }));
    EXPECT_TRUE(bridge->firstOpenSubtitleMark.load());
    driver.advance(0.2);
    EXPECT_FALSE(bridge->firstOpenSubtitleMark.load());
    EXPECT_EQ(bridge->getSubtitleExistType(), 3);
    EXPECT_NE(view->subtitle_lable, nullptr) << "a text subtitle view";
    EXPECT_EQ(view->subtitle_imageview, nullptr) << "no picture subtitle view";
    EXPECT_EQ(bridge->subtitle_info.font_size, 20);
    EXPECT_EQ(bridge->subtitle_info.font_effect, 1);
    EXPECT_EQ(bridge->subtitle_info.font_color, 0xFFFFFFFFu);
    // Ticks go on every 0.2 s until the text has been shown.
    bool shown = false;
    for (int i = 0; i < 250 && !shown; ++i) {
        driver.advance(0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = view->subtitle_lable != nullptr && view->subtitle_lable->text().find("hello") != std::string::npos;
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(bridge->close(), 0);
    ASSERT_TRUE(waitFor("close"));
    EXPECT_EQ(bridge->subTitleTimer, nullptr) << "the close result stops the tick";
}

}  // namespace
