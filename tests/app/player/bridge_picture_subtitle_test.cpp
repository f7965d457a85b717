// A picture subtitle through the bridge: a clip whose subtitle stream holds
// one bitmap (a DVD sub-picture made here with libavcodec's dvdsub encoder
// and muxed by ffmpeg beside an ffmpeg-made video). Once the stream is
// loaded, the 0.2 s tick on the virtual clock sets up the picture view (no
// text view) and hands the library's RGBA picture on with its size and its
// place on the screen.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UIScreen.h"

using bridge_test::BridgeTest;

namespace {

// The movie and the sub-picture: 720x576 is the DVD frame, so the library's
// sub-picture decoder draws the bitmap at its own size.
constexpr int kMovieWidth = 720;
constexpr int kMovieHeight = 576;
constexpr int kBitmapX = 200, kBitmapY = 480, kBitmapWidth = 320, kBitmapHeight = 48;
constexpr int kHoleX = 60;  // a transparent band, 20 columns wide
constexpr int64_t kShowFromMs = 1000, kShowForMs = 4000;

// A Matroska file with one DVD subtitle stream holding one bitmap: a white
// bar with a transparent band near its left end, shown from kShowFromMs for
// kShowForMs. "" on failure.
std::string writeBitmapSubtitle(const std::string& path) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    if (codec == nullptr) {
        return "";
    }
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = av_packet_alloc();
    bool ok = enc != nullptr && pkt != nullptr;
    if (ok) {
        enc->width = kMovieWidth;
        enc->height = kMovieHeight;
        enc->time_base = AVRational{1, 1000};
        ok = avcodec_open2(enc, codec, nullptr) == 0 &&
             avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str()) >= 0;
    }
    AVStream* stream = ok ? avformat_new_stream(fmt, nullptr) : nullptr;
    ok = ok && stream != nullptr && avcodec_parameters_from_context(stream->codecpar, enc) >= 0;
    if (ok) {
        stream->time_base = AVRational{1, 1000};
        ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
    }
    if (ok) {
        // Colour 0 transparent, 1 opaque white. The edges are opaque: the
        // encoder crops transparent rows away.
        uint32_t palette[4] = {0x00000000u, 0xFFFFFFFFu, 0x00000000u, 0x00000000u};
        std::vector<uint8_t> index(static_cast<size_t>(kBitmapWidth) * kBitmapHeight, 1);
        for (int y = 0; y < kBitmapHeight; ++y) {
            for (int x = 0; x < kBitmapWidth; ++x) {
                uint8_t& i = index[static_cast<size_t>(y) * kBitmapWidth + x];
                if (x >= kHoleX && x < kHoleX + 20) {
                    i = 0;
                }
            }
        }
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.x = kBitmapX;
        rect.y = kBitmapY;
        rect.w = kBitmapWidth;
        rect.h = kBitmapHeight;
        rect.nb_colors = 4;
        rect.data[0] = index.data();
        rect.linesize[0] = kBitmapWidth;
        rect.data[1] = reinterpret_cast<uint8_t*>(palette);
        rect.linesize[1] = sizeof palette;
        AVSubtitleRect* rects[] = {&rect};
        AVSubtitle sub{};
        sub.format = 0;  // graphics
        sub.start_display_time = 0;
        sub.end_display_time = static_cast<uint32_t>(kShowForMs);
        sub.num_rects = 1;
        sub.rects = rects;
        sub.pts = kShowFromMs * 1000;  // AV_TIME_BASE
        std::vector<uint8_t> out(1 << 20);
        const int n = avcodec_encode_subtitle(enc, out.data(), static_cast<int>(out.size()), &sub);
        ok = n > 0 && av_new_packet(pkt, n) == 0;
        if (ok) {
            std::copy(out.begin(), out.begin() + n, pkt->data);
            pkt->stream_index = stream->index;
            pkt->pts = pkt->dts = av_rescale_q(kShowFromMs, AVRational{1, 1000}, stream->time_base);
            pkt->duration = av_rescale_q(kShowForMs, AVRational{1, 1000}, stream->time_base);
            pkt->flags |= AV_PKT_FLAG_KEY;
            ok = av_interleaved_write_frame(fmt, pkt) == 0 && av_write_trailer(fmt) == 0;
        }
    }
    if (fmt != nullptr) {
        if (fmt->pb != nullptr) {
            avio_closep(&fmt->pb);
        }
        avformat_free_context(fmt);
    }
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    return ok ? path : "";
}

// The clip: six seconds of ffmpeg's test picture with the bitmap stream.
std::string clipWithPictureSubtitle() {
    const std::string video = bridge_test::clip(
        "dvd_frame.mp4", std::string("-f lavfi -i testsrc2=size=720x576:rate=25 -t 6 ") + bridge_test::kX264);
    const std::string sub = writeBitmapSubtitle(bridge_test::mediaDir() + "/bitmap_sub.mkv");
    if (video.empty() || sub.empty()) {
        return "";
    }
    return bridge_test::clip("picture_sub.mkv", "-i " + video + " -i " + sub + " -map 0:v -map 1:s -c copy");
}

TEST_F(BridgeTest, PictureSubtitleStreamShowsItsBitmapWhereTheLibraryPlacesItE2E) {
    const std::string path = clipWithPictureSubtitle();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    EXPECT_TRUE(bridge->setVideoRect());
    // The movie's first subtitle stream; its packets are taken from the load
    // on, so the play starts over from the beginning once it is loaded.
    qiv_subtitle_load_request request{};
    request.kind = 0;
    request.track = 0;
    ASSERT_EQ(qiv_load_subtitle(bridge->qivObjHandle, &request), QIV_OK);
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(pollUntil([&] { return bridge->subTitleTimer != nullptr; }));
    ASSERT_EQ(bridge->getSubtitleExistType(), 2) << "embedded pictures";
    ASSERT_EQ(bridge->setSeek(0), 0);
    ASSERT_TRUE(waitFor("seek"));

    // Ticks go on every 0.2 s until the picture has been shown.
    std::shared_ptr<UIImage> image;
    for (int i = 0; i < 1000 && !image; ++i) {
        driver.advance(0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (view->subtitle_imageview && !view->subtitle_imageview->isHidden()) {
            image = view->subtitle_imageview->image();
        }
    }
    ASSERT_TRUE(image) << "no subtitle picture shown";
    EXPECT_TRUE(view->subtitle_lable == nullptr) << "no text subtitle view";
    const subtitle_info_tag info = bridge->subtitle_info;
    EXPECT_EQ(info.subtitle_type, 1);

    // The size: the bitmap's own (the decoder keeps the DVD frame's scale;
    // like the DVD decoders it comes from, it leaves out the display area's
    // last row).
    EXPECT_EQ(info.subtitle_width, kBitmapWidth);
    EXPECT_EQ(info.subtitle_height, kBitmapHeight - 1);
    EXPECT_EQ(image->pixelWidth(), info.subtitle_width);
    EXPECT_EQ(image->pixelHeight(), info.subtitle_height);

    // The place: the library fits the movie into the landscape screen the
    // bridge told it of (the application frame's longer and shorter sides)
    // and puts the bitmap 16 points above the picture's bottom, its height
    // scaled with the movie's; the picture view takes that rectangle.
    const CGRect app = UIScreen::mainScreen()->applicationFrame();
    const double W = std::max(app.size.width, app.size.height);
    const double H = std::min(app.size.width, app.size.height);
    EXPECT_EQ(info.screen_width, static_cast<int32_t>(W));
    EXPECT_EQ(info.screen_height, static_cast<int32_t>(H));
    const double aspect = static_cast<double>(kMovieWidth) / kMovieHeight;
    ASSERT_LT(aspect, W / H) << "the movie is narrower than the screen";
    const double left = (W - H * aspect) / 2.0;
    const double bottom = H - 16.0;
    EXPECT_EQ(info.left, static_cast<int32_t>(left));
    EXPECT_EQ(info.right, static_cast<int32_t>(H * aspect + left));
    EXPECT_EQ(info.bottom, static_cast<int32_t>(bottom));
    EXPECT_EQ(info.top, static_cast<int32_t>(bottom - H * info.subtitle_height / kMovieHeight));
    const CGRect frame = view->subtitle_imageview->frame();
    EXPECT_EQ(frame.origin.x, info.left);
    EXPECT_EQ(frame.origin.y, info.top);
    EXPECT_EQ(frame.size.width, info.right - info.left);
    EXPECT_EQ(frame.size.height, info.bottom - info.top);

    // The pixels: the bar set, opaque and grey (the library's decoder takes
    // no palette from the stream and shows its colours as grey levels), the
    // band transparent.
    const int midY = info.subtitle_height / 2;
    for (const int x : {2, kHoleX - 2, kHoleX + 22, kBitmapWidth / 2, kBitmapWidth - 3}) {
        for (const int y : {1, midY, info.subtitle_height - 2}) {
            const uint32_t argb = image->pixelARGB(x, y);
            EXPECT_EQ(argb >> 24, 0xFFu) << x << "," << y;
            const uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
            EXPECT_GT(r, 15u) << x << "," << y;
            EXPECT_TRUE(r == g && g == b) << std::hex << argb;
        }
    }
    for (const int y : {1, midY, info.subtitle_height - 2}) {
        EXPECT_EQ(image->pixelARGB(kHoleX + 10, y) >> 24, 0u) << y;
    }

    EXPECT_EQ(bridge->close(), 0);
    ASSERT_TRUE(waitFor("close"));
    EXPECT_EQ(bridge->subTitleTimer, nullptr);
}

}  // namespace
