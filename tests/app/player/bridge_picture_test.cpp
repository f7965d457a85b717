// Picture matches the decoder: the first picture the player library hands
// the bridge, as the video surface drew it, equals the surface's drawing of
// ffmpeg's own decode of that frame (same renderer, same geometry; the mean
// difference per channel within 2 and the largest within 2, as the
// surface's own tests allow against ffmpeg's RGB); a paused clip keeps its
// last picture on screen while the library asks for redraws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "bridge_test_support.h"

using bridge_test::BridgeTest;

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(BridgeTest, FirstPictureMatchesFfmpegsDecodeAndAPauseKeepsTheLastE2E) {
    const std::string path = bridge_test::clip(
        "pic.mp4", std::string("-f lavfi -i testsrc2=size=640x360:rate=25 -t 2 ") + bridge_test::kX264);
    ASSERT_FALSE(path.empty());
    // The view 320x180 points at scale 2: 640x360 pixels, one to one.
    view->setFrame(CGRect{{0, 0}, {320, 180}});
    driver.runUntilIdle();
    std::mutex mutex;
    std::vector<uint8_t> first;
    int fw = 0, fh = 0;
    view->eaglLayer()->setPresentHandler([&](const uint8_t* rgba, int w, int h) {
        std::lock_guard<std::mutex> lock(mutex);
        if (first.empty()) {
            first.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
            fw = w;
            fh = h;
        }
    });
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    const PW_RECT dst{0, 0, 320, 180}, src{0, 0, 640, 360};
    ASSERT_EQ(video_render_set_rect(view.get(), &dst, &src, 0), 0);
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !first.empty();
    }));
    ASSERT_EQ(bridge->pause(), 0);
    ASSERT_TRUE(waitFor("pause"));
    view->eaglLayer()->setPresentHandler(nullptr);

    // A paused clip: the library's empty records redraw the last picture.
    std::vector<uint8_t> paused;
    int pw = 0, ph = 0;
    ASSERT_TRUE(view->eaglLayer()->copyPicture(&paused, &pw, &ph));
    const uint64_t presents = view->eaglLayer()->presentCount();
    ASSERT_TRUE(pollUntil([&] { return view->eaglLayer()->presentCount() >= presents + 3; }));
    std::vector<uint8_t> later;
    ASSERT_TRUE(view->eaglLayer()->copyPicture(&later, &pw, &ph));
    EXPECT_EQ(later, paused) << "the paused picture stays";
    EXPECT_GT(*std::max_element(later.begin(), later.end()), 0) << "and is not blank";

    // The oracle: ffmpeg's decode of frame 0 in the library's output format,
    // drawn by a second view with the same geometry.
    int32_t format = 0;
    qiv_get_output_pix_fmt(&format);
    ASSERT_TRUE(format == VIDEO_PIX_FMT_YUV420P || format == VIDEO_PIX_FMT_NV12) << format;
    const std::string raw = bridge_test::mediaDir() + "/pic0.raw";
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + path + " -frames:v 1 -f rawvideo -pix_fmt " +
                            (format == VIDEO_PIX_FMT_NV12 ? "nv12 " : "yuv420p ") + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> frame0 = readFile(raw);
    ASSERT_EQ(frame0.size(), 640u * 360u * 3u / 2u);
    auto oracleView = std::make_shared<videoView>(CGRect{{0, 200}, {320, 180}});
    window->addSubview(oracleView);
    driver.runUntilIdle();
    ASSERT_EQ(video_render_set_rect(oracleView.get(), &dst, &src, 0), 0);
    if (format == VIDEO_PIX_FMT_NV12) {
        video_render_frame(oracleView.get(), frame0.data(), static_cast<int32_t>(frame0.size()), 360, 640, 640, 0);
    } else {
        video_render_frame(oracleView.get(), frame0.data(), static_cast<int32_t>(frame0.size()), 360, 640, 320, 320);
    }
    std::vector<uint8_t> oracle;
    int ow = 0, oh = 0;
    ASSERT_TRUE(oracleView->eaglLayer()->copyPicture(&oracle, &ow, &oh));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(fw, ow);
    ASSERT_EQ(fh, oh);
    bridge_test::expectSamePicture(first, oracle);
    oracleView->removeFromSuperview();
}

}  // namespace
