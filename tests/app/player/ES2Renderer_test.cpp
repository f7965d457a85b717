// The GL ES renderer, drawn with llvmpipe and read back: pixels against
// ffmpeg's own RGB conversion, the geometry of letterbox and crop, and the
// frame records it accepts.
#include "player/ES2Renderer.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "player/video_render.h"
#include "ui/EAGLContext.h"
#include "video_test_support.h"

using video_test::ExactBuffer;
using video_test::frames640x360;
using video_test::setOutputFormat;

namespace {

struct Drawable {
    CAEAGLLayer layer;
    std::shared_ptr<ES2Renderer> renderer;
    Drawable(int w, int h) {
        layer.setBounds(CGRect{{0, 0}, {static_cast<CGFloat>(w), static_cast<CGFloat>(h)}});
        layer.setContentsScale(1);
        renderer = ES2Renderer::init();
        if (renderer) EXPECT_EQ(renderer->resizeFromLayer(&layer), std::optional<bool>(true));
    }
    std::vector<uint8_t> picture(int* w, int* h) const {
        std::vector<uint8_t> rgba;
        layer.copyPicture(&rgba, w, h);
        return rgba;
    }
};

PW_RECT rect(int w, int h) { return PW_RECT{0, 0, w, h}; }

// Mean and largest absolute difference per channel between the drawn picture
// (dx, dy shifted: the picture sits that far into its texture) and the
// oracle, over the pixels the picture covers.
struct Diff {
    double mean[3] = {};
    int max[3] = {};
};

// Whether the chroma of the source pixel's 4:2:0 cell and of its eight
// neighbour cells is the same: there the GL sampler's interpolated chroma and
// ffmpeg's agree whatever the chroma siting each assumes.
bool chromaFlat(const std::vector<uint8_t>& yuv420p, int w, int h, int sx, int sy) {
    const int cw = w / 2, ch = h / 2;
    const uint8_t* u = yuv420p.data() + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    const int cx = sx / 2, cy = sy / 2;
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, ch - 1); ++y) {
        for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, cw - 1); ++x) {
            if (u[y * cw + x] != u[cy * cw + cx] || v[y * cw + x] != v[cy * cw + cx]) return false;
        }
    }
    return true;
}

// Mean difference per channel over the whole picture, and the largest
// difference where the chroma is flat (everywhere when no yuv420p source is
// given), between the drawn picture (shifted: the picture sits that far into
// its texture) and the oracle.
Diff compare(const std::vector<uint8_t>& drawn, int dw, int dh, const std::vector<uint8_t>& oracle, int ow, int oh,
             int ostride, int shift, const std::vector<uint8_t>* yuv420p) {
    Diff d;
    uint64_t sum[3] = {};
    uint64_t n = 0;
    for (int y = shift; y < dh; ++y) {
        for (int x = shift; x < dw; ++x) {
            const int sx = x - shift, sy = y - shift;
            const uint8_t* p = &drawn[(static_cast<size_t>(y) * dw + x) * 4];
            const uint8_t* o = &oracle[(static_cast<size_t>(sy) * ow + sx) * ostride];
            // The picture's first row and column take in the black fill of
            // the margin through the chroma sampler.
            const bool counts = !yuv420p || (sx > 0 && sy > 0 && chromaFlat(*yuv420p, ow, oh, sx, sy));
            for (int c = 0; c < 3; ++c) {
                const int e = std::abs(int(p[c]) - int(o[c]));
                sum[c] += e;
                if (counts) d.max[c] = std::max(d.max[c], e);
            }
            ++n;
        }
    }
    for (int c = 0; c < 3; ++c) d.mean[c] = n ? static_cast<double>(sum[c]) / n : 255;
    return d;
}

}  // namespace

// The three formats drawn one to one (640x360 into 640x360) against ffmpeg's
// RGB of the same frame. The YUV formats go through the shader's BT.601
// video-range matrix at low precision: per channel the mean difference over
// the whole picture stays within 2 (measured 1.47, 0.52, 1.13: the chroma
// interpolation of GL and of swscale differ at the pattern's colour edges),
// and the largest within 2 wherever the chroma is flat around the pixel
// (measured 1). RGBA is drawn as it is: mean 0, largest within 1. The
// picture sits 2 (YUV) or 1 (RGBA) texels into its texture, behind a black
// margin.
TEST(ES2Renderer, PixelsMatchFfmpegConversionForEachFormat) {
    const auto& f = frames640x360();
    ASSERT_FALSE(f.yuv420p.empty());
    struct Case {
        int32_t format;
        const std::vector<uint8_t>* bytes;
        int32_t ly, lu, lv;
        int shift;  // texels of margin before the picture
        double meanTol;
        int maxTol;
    } cases[] = {
        {VIDEO_PIX_FMT_YUV420P, &f.yuv420p, 640, 320, 320, 2, 2.0, 2},
        {VIDEO_PIX_FMT_NV12, &f.nv12, 640, 640, 0, 2, 2.0, 2},
        {VIDEO_PIX_FMT_RGBA, &f.rgba, 640, 320, 320, 1, 0.01, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        setOutputFormat(c.format);
        Drawable d(640, 360);
        ASSERT_TRUE(d.renderer);
        const PW_RECT dst = rect(640, 360), src = rect(640, 360);
        ASSERT_EQ(d.renderer->set_video_rect(&dst, &src), std::optional<int32_t>(0));
        ExactBuffer buf(c.bytes->data(), c.bytes->size());
        d.renderer->render_video(buf.bytes, static_cast<int32_t>(buf.size), 360, c.ly, c.lu, c.lv);
        ASSERT_EQ(d.layer.presentCount(), 1u);
        int w = 0, h = 0;
        const auto drawn = d.picture(&w, &h);
        ASSERT_EQ(w, 640);
        ASSERT_EQ(h, 360);
        const Diff diff = c.format == VIDEO_PIX_FMT_RGBA
                              ? compare(drawn, w, h, f.rgba, 640, 360, 4, c.shift, nullptr)
                              : compare(drawn, w, h, f.rgbOracle, 640, 360, 3, c.shift, &f.yuv420p);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LE(diff.mean[ch], c.meanTol) << "channel " << ch;
            EXPECT_LE(diff.max[ch], c.maxTol) << "channel " << ch;
        }
        // The margin before the picture is black.
        for (int y = 0; y < h; y += 37) {
            const uint8_t* p = &drawn[static_cast<size_t>(y) * w * 4];
            EXPECT_LE(std::max({p[0], p[1], p[2]}), 2) << "row " << y;
        }
    }
}

// A 640x360 picture letterboxed into 480x320: black bars above and below,
// the picture between.
TEST(ES2Renderer, LetterboxBarsAreBlack) {
    const auto& f = frames640x360();
    ASSERT_FALSE(f.yuv420p.empty());
    for (int32_t format : {VIDEO_PIX_FMT_YUV420P, VIDEO_PIX_FMT_NV12, VIDEO_PIX_FMT_RGBA}) {
        SCOPED_TRACE("format " + std::to_string(format));
        setOutputFormat(format);
        Drawable d(480, 320);
        ASSERT_TRUE(d.renderer);
        const PW_RECT dst = rect(480, 320), src = rect(640, 360);
        ASSERT_EQ(d.renderer->set_video_rect(&dst, &src), std::optional<int32_t>(0));
        const auto& bytes = format == VIDEO_PIX_FMT_YUV420P ? f.yuv420p
                            : format == VIDEO_PIX_FMT_NV12  ? f.nv12
                                                            : f.rgba;
        const int32_t lu = format == VIDEO_PIX_FMT_NV12 ? 640 : 320;
        d.renderer->render_video(bytes.data(), static_cast<int32_t>(bytes.size()), 360, 640, lu,
                                 format == VIDEO_PIX_FMT_NV12 ? 0 : 320);
        int w = 0, h = 0;
        const auto drawn = d.picture(&w, &h);
        ASSERT_EQ(h, 320);
        // The picture spans rows 33..392 of the 426-row sub-image: rows 25..294
        // here; the chroma rows start one luma row earlier (uploaded at 16 for
        // 33), so the bars are checked two rows away from the picture.
        auto rowMax = [&](int y) {
            int m = 0;
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &drawn[(static_cast<size_t>(y) * w + x) * 4];
                m = std::max({m, int(p[0]), int(p[1]), int(p[2])});
            }
            return m;
        };
        for (int y : {0, 10, 21, 298, 310, 319}) EXPECT_LE(rowMax(y), 2) << "bar row " << y;
        for (int y : {40, 160, 280}) EXPECT_GT(rowMax(y), 100) << "picture row " << y;
    }
}

// The geometry of the two worked examples: a wide picture letterboxed in
// mode 0 and a taller one cropped to fill (mode 0 turns into 1).
TEST(ES2Renderer, GeometryTable) {
    struct Row {
        int32_t format;
        PW_RECT dst, src;
        bool wide;
        float s, vec_ratio;
        int32_t sub_w, sub_h, tex_x, tex_y;
        float sprite_x, sprite_y;
        int32_t mode_after;
        float coords[8];  // picture coordinates in mode 0 after the set-up
        int32_t y_x, y_y, uv_x, uv_y;
    };
    const float tx1 = 0.625f, ty1 = 0.83203125f;
    const float r2 = (2.f / 3.f) / 0.75f;  // ky / kx
    const float tx2 = 720.f / 1024.f, ty2 = 480.f / 512.f;
    const Row rows[] = {
        {VIDEO_PIX_FMT_YUV420P,
         rect(480, 320),
         rect(640, 360),
         true,
         0.75f,
         0.84375f,
         640,
         426,
         1024,
         512,
         tx1,
         ty1,
         0,
         {0, 0, tx1, 0, 0, ty1, tx1, ty1},
         2,
         33,
         1,
         16},
        {VIDEO_PIX_FMT_YUV420P,
         rect(480, 320),
         rect(640, 480),
         false,
         2.f / 3.f,
         r2,
         720,
         480,
         1024,
         512,
         tx2,
         ty2,
         1,
         {(tx2 - tx2 * r2) / 2, (ty2 - ty2 * r2) / 2, (tx2 + tx2 * r2) / 2, (ty2 - ty2 * r2) / 2, (tx2 - tx2 * r2) / 2,
          (ty2 + ty2 * r2) / 2, (tx2 + tx2 * r2) / 2, (ty2 + ty2 * r2) / 2},
         40,
         2,
         20,
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.src.right) + "x" + std::to_string(r.src.bottom));
        setOutputFormat(r.format);
        Drawable d(480, 320);
        ASSERT_TRUE(d.renderer);
        ASSERT_EQ(d.renderer->set_video_rect(&r.dst, &r.src), std::optional<int32_t>(0));
        const auto g = d.renderer->geometry();
        EXPECT_EQ(g.wide, r.wide);
        EXPECT_NEAR(g.g_magnify_ratio, r.s, 1e-5);
        EXPECT_NEAR(g.vec_ratio, r.vec_ratio, 1e-4);
        EXPECT_EQ(g.sub_img_width, r.sub_w);
        EXPECT_EQ(g.sub_img_height, r.sub_h);
        EXPECT_EQ(g.texture_size_x, r.tex_x);
        EXPECT_EQ(g.texture_size_y, r.tex_y);
        EXPECT_EQ(g.texture_size_x_real, r.tex_x);
        EXPECT_NEAR(g.sprite_tex_x, r.sprite_x, 1e-6);
        EXPECT_NEAR(g.sprite_tex_y, r.sprite_y, 1e-6);
        EXPECT_EQ(g.size_mode, r.mode_after);
        EXPECT_EQ(d.renderer->get_size_mode(), std::optional<int32_t>(r.mode_after));
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(g.spriteTexcoords[i], r.coords[i], 1e-5) << "coordinate " << i;
        EXPECT_EQ(g.uv_pix_type, static_cast<uint32_t>(GL_ALPHA));

        // Upload offsets of a picture of the source size.
        const int32_t sw = r.src.right, sh = r.src.bottom;
        std::vector<uint8_t> frame(static_cast<size_t>(sw) * sh * 3 / 2, 128);
        d.renderer->render_video(frame.data(), static_cast<int32_t>(frame.size()), sh, sw, sw / 2, sw / 2);
        const auto g2 = d.renderer->geometry();
        EXPECT_EQ(g2.pictures_drawn, 1u);
        EXPECT_EQ(g2.upload_y_x, r.y_x);
        EXPECT_EQ(g2.upload_y_y, r.y_y);
        EXPECT_EQ(g2.upload_uv_x, r.uv_x);
        EXPECT_EQ(g2.upload_uv_y, r.uv_y);

        // The same rectangles again rebuild nothing.
        EXPECT_EQ(d.renderer->set_video_rect(&r.dst, &r.src), std::optional<int32_t>(1));
        // Mode 2: one source pixel per destination unit; mode 1: fill.
        EXPECT_EQ(d.renderer->set_size_mode(2), std::optional<int32_t>(0));
        const auto g3 = d.renderer->geometry();
        EXPECT_NEAR(g3.spriteTexcoords[0], (r.sprite_x - r.sprite_x * r.s) / 2, 1e-5);
        EXPECT_NEAR(g3.spriteTexcoords[7], (r.sprite_y + r.sprite_y * r.s) / 2, 1e-5);
        EXPECT_EQ(d.renderer->get_size_mode(), std::optional<int32_t>(2));
        EXPECT_EQ(d.renderer->set_size_mode(2), std::optional<int32_t>(0));
        EXPECT_EQ(d.renderer->set_size_mode(0), std::optional<int32_t>(0));
        const auto g4 = d.renderer->geometry();
        EXPECT_NEAR(g4.spriteTexcoords[6], r.sprite_x, 1e-6);
        EXPECT_EQ(d.renderer->get_size_mode(), std::optional<int32_t>(0));
    }
}

TEST(ES2Renderer, MissingEmptyOrHugeRectanglesRebuildNothing) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    Drawable d(64, 64);
    ASSERT_TRUE(d.renderer);
    const PW_RECT good = rect(480, 320), empty{10, 10, 10, 40}, inverted{0, 50, 10, 40};
    EXPECT_EQ(d.renderer->set_video_rect(nullptr, &good), std::optional<int32_t>(1));
    EXPECT_EQ(d.renderer->set_video_rect(&good, nullptr), std::optional<int32_t>(1));
    EXPECT_EQ(d.renderer->set_video_rect(&good, &empty), std::optional<int32_t>(1));
    EXPECT_EQ(d.renderer->set_video_rect(&inverted, &good), std::optional<int32_t>(1));
    EXPECT_EQ(d.renderer->geometry().sub_img_width, 0);
    // A geometry whose textures GL cannot hold: the out-of-memory status,
    // and pictures are not drawn until a sound geometry comes.
    const PW_RECT tall{0, 0, 1, 100000}, wideSrc{0, 0, 100000, 1};
    EXPECT_EQ(d.renderer->set_video_rect(&tall, &wideSrc), std::optional<int32_t>(1025));
    std::vector<uint8_t> frame(64 * 64 * 2, 0);
    d.renderer->render_video(frame.data(), static_cast<int32_t>(frame.size()), 1, 64, 32, 32);
    EXPECT_EQ(d.layer.presentCount(), 0u);
}

// Two-plane pictures: U is the first and V the second byte of each pair of
// the interleaved plane (uploaded once, as one luminance-alpha texture). A
// flat picture of Y=81, U=90, V=240 (BT.601 red) must come out
// red, and with U and V exchanged, not.
TEST(ES2Renderer, TwoPlaneUVByteOrder) {
    setOutputFormat(VIDEO_PIX_FMT_NV12);
    const int w = 64, h = 32;
    for (bool swapped : {false, true}) {
        Drawable d(w, h);
        ASSERT_TRUE(d.renderer);
        const PW_RECT r = rect(w, h);
        ASSERT_EQ(d.renderer->set_video_rect(&r, &r), std::optional<int32_t>(0));
        std::vector<uint8_t> frame(w * h * 3 / 2, 81);
        for (size_t i = w * h; i < frame.size(); i += 2) {
            frame[i] = swapped ? 240 : 90;
            frame[i + 1] = swapped ? 90 : 240;
        }
        ExactBuffer buf(frame.data(), frame.size());
        d.renderer->render_video(buf.bytes, static_cast<int32_t>(buf.size), h, w, w, 0);
        EXPECT_EQ(d.renderer->geometry().uv_pix_type, static_cast<uint32_t>(GL_LUMINANCE_ALPHA));
        // Each byte of the picture is handed to GL once.
        EXPECT_EQ(d.renderer->geometry().bytes_uploaded_last, frame.size());
        int pw = 0, ph = 0;
        const auto drawn = d.picture(&pw, &ph);
        const uint8_t* p = &drawn[(static_cast<size_t>(h / 2) * pw + w / 2) * 4];
        if (!swapped) {
            EXPECT_GT(p[0], 230);
            EXPECT_LT(p[1], 20);
            EXPECT_LT(p[2], 20);
        } else {
            EXPECT_LT(p[0], 60);
            EXPECT_GT(p[2], 200);
        }
    }
}

// Texels outside the uploaded picture show black, and so do texture
// coordinates beyond the picture when one source pixel covers one unit.
TEST(ES2Renderer, OutsideThePictureIsBlack) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    const int w = 64, h = 32;
    Drawable d(256, 128);
    ASSERT_TRUE(d.renderer);
    const PW_RECT dst = rect(256, 128), src = rect(w, h);
    ASSERT_EQ(d.renderer->set_video_rect(&dst, &src), std::optional<int32_t>(0));
    // Mode 2 with s = 4: the picture covers the middle quarter.
    ASSERT_EQ(d.renderer->set_size_mode(2), std::optional<int32_t>(0));
    std::vector<uint8_t> frame(w * h * 3 / 2, 128);
    std::fill(frame.begin(), frame.begin() + w * h, 235);  // white
    d.renderer->render_video(frame.data(), static_cast<int32_t>(frame.size()), h, w, w / 2, w / 2);
    int pw = 0, ph = 0;
    const auto drawn = d.picture(&pw, &ph);
    ASSERT_EQ(pw, 256);
    auto at = [&](int x, int y) { return &drawn[(static_cast<size_t>(y) * pw + x) * 4]; };
    EXPECT_GT(at(128, 64)[0], 240);  // the picture's middle
    for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 127}, {255, 127}, {128, 2}, {5, 64}}) {
        EXPECT_LE(std::max({at(x, y)[0], at(x, y)[1], at(x, y)[2]}), 2) << x << "," << y;
    }
}

// Frame records: what each format needs, and short or null records that draw
// nothing and read nothing past their length.
TEST(ES2Renderer, FrameRecordsShortOrNullDrawNothing) {
    struct Row {
        int32_t format;
        int64_t length;  // bytes handed over
        int32_t h, y, u, v;
        bool drawn;
    } rows[] = {
        {VIDEO_PIX_FMT_YUV420P, 640 * 360 * 3 / 2, 360, 640, 320, 320, true},
        {VIDEO_PIX_FMT_YUV420P, 640 * 360 * 3 / 2 - 1, 360, 640, 320, 320, false},
        {VIDEO_PIX_FMT_YUV420P, 640 * 360, 360, 640, 320, 320, false},  // Y only
        {VIDEO_PIX_FMT_YUV420P, 640 * 360 * 3 / 2, 360, 640, 0, 320, false},
        {VIDEO_PIX_FMT_YUV420P, 640 * 360 * 3 / 2, 360, 640, -320, 320, false},
        {VIDEO_PIX_FMT_NV12, 640 * 360 * 3 / 2, 360, 640, 640, 0, true},
        {VIDEO_PIX_FMT_NV12, 640 * 360 * 3 / 2 - 1, 360, 640, 640, 0, false},
        {VIDEO_PIX_FMT_NV12, 640 * 360 + 640 * 90, 360, 640, 640, 0, false},
        {VIDEO_PIX_FMT_RGBA, 640 * 360 * 4, 360, 640, 320, 320, true},
        {VIDEO_PIX_FMT_RGBA, 640 * 360 * 4 - 1, 360, 640, 320, 320, false},
        {VIDEO_PIX_FMT_RGBA, 640 * 4, 360, 640, 320, 320, false},  // one row: the old check let it through
        {VIDEO_PIX_FMT_RGBA, 640 * 360 * 4, 0, 640, 320, 320, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("format " + std::to_string(r.format) + " length " + std::to_string(r.length));
        setOutputFormat(r.format);
        Drawable d(64, 36);
        ASSERT_TRUE(d.renderer);
        const PW_RECT dst = rect(640, 360), src = rect(640, 360);
        ASSERT_EQ(d.renderer->set_video_rect(&dst, &src), std::optional<int32_t>(0));
        std::vector<uint8_t> bytes(static_cast<size_t>(r.length), 100);
        ExactBuffer buf(bytes.data(), bytes.size());
        d.renderer->render_video(buf.bytes, static_cast<int32_t>(r.length), r.h, r.y, r.u, r.v);
        EXPECT_EQ(d.layer.presentCount(), r.drawn ? 1u : 0u);
        d.renderer->render_video(nullptr, static_cast<int32_t>(r.length), r.h, r.y, r.u, r.v);
        EXPECT_EQ(d.layer.presentCount(), r.drawn ? 1u : 0u);
    }
}

// What the view checks before the renderer: each format's bytes.
TEST(ES2Renderer, FrameBytesNeededPerFormat) {
    struct Row {
        int32_t format, w, h, y, u, v;
        int64_t need;
    } rows[] = {
        {3, 640, 360, 640, 320, 320, 640 * 360 * 3 / 2},
        {3, 641, 361, 641, 321, 321, 641 * 361 + 2 * 321 * 180},
        {7, 640, 360, 640, 640, 0, 640 * 360 * 3 / 2},
        {8, 640, 360, 640, 320, 320, 640 * 360 * 4},
        {8, 630, 10, 2560, 0, 0, 2560 * 10},
        {3, 640, 360, 320, 320, 320, -1},  // Y narrower than the picture
        {3, 640, -1, 640, 320, 320, -1},
        {5, 640, 360, 640, 320, 320, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(video_frame_bytes_needed(r.format, r.w, r.h, r.y, r.u, r.v), r.need)
            << r.format << " " << r.w << "x" << r.h;
    }
}

// refresh_video redraws the textures as they are, but only once a picture
// has been drawn; clear_video_view presents black.
TEST(ES2Renderer, RefreshOnlyAfterAPictureAndClear) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    Drawable d(64, 36);
    ASSERT_TRUE(d.renderer);
    const PW_RECT r = rect(64, 36);
    ASSERT_EQ(d.renderer->set_video_rect(&r, &r), std::optional<int32_t>(0));
    d.renderer->refresh_video();
    EXPECT_EQ(d.layer.presentCount(), 0u);
    std::vector<uint8_t> frame(64 * 36 * 3 / 2, 200);
    d.renderer->render_video(frame.data(), static_cast<int32_t>(frame.size()), 36, 64, 32, 32);
    d.renderer->refresh_video();
    EXPECT_EQ(d.layer.presentCount(), 2u);
    int w = 0, h = 0;
    auto drawn = d.picture(&w, &h);
    EXPECT_GT(drawn[(18 * 64 + 32) * 4], 150);
    d.renderer->clear_video_view();
    EXPECT_EQ(d.layer.presentCount(), 3u);
    drawn = d.picture(&w, &h);
    EXPECT_EQ(drawn[(18 * 64 + 32) * 4], 0);
    EXPECT_EQ(drawn[(18 * 64 + 32) * 4 + 3], 255);
}

// The RGBA program blends a subtitle picture over the frame; without one the
// overlay contributes nothing.
TEST(ES2Renderer, SubtitleOverlayBlendsOverRgba) {
    setOutputFormat(VIDEO_PIX_FMT_RGBA);
    const int w = 64, h = 32;
    Drawable d(w, h);
    ASSERT_TRUE(d.renderer);
    const PW_RECT r = rect(w, h);
    ASSERT_EQ(d.renderer->set_video_rect(&r, &r), std::optional<int32_t>(0));
    std::vector<uint8_t> frame(w * h * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 0;
        frame[i + 1] = 0;
        frame[i + 2] = 200;
        frame[i + 3] = 255;
    }
    d.renderer->render_video(frame.data(), static_cast<int32_t>(frame.size()), h, w, w / 2, w / 2);
    int pw = 0, ph = 0;
    auto drawn = d.picture(&pw, &ph);
    const uint8_t* mid = &drawn[(static_cast<size_t>(h / 2) * pw + w / 2) * 4];
    EXPECT_LE(mid[0], 1);
    EXPECT_GE(mid[2], 199);
    // An opaque white subtitle picture over the whole destination.
    std::vector<uint8_t> white(16 * 16 * 4, 255);
    const PW_RECT where{0, 0, w, h};
    const PW_SIZE size{16, 16};
    EXPECT_EQ(d.renderer->set_video_subtitle(&where, white.data(), &size), std::optional<int32_t>(0));
    EXPECT_EQ(d.renderer->set_video_subtitle(nullptr, white.data(), &size), std::optional<int32_t>(0));
    d.renderer->render_subtitle_pic(white.data());
    drawn = d.picture(&pw, &ph);
    const uint8_t* corner = &drawn[(2 * static_cast<size_t>(pw) + 2) * 4];
    EXPECT_GE(corner[0], 250);
    EXPECT_GE(corner[1], 250);
}

TEST(ES2Renderer, LogoWithMissingArgumentsChangesNothing) {
    setOutputFormat(VIDEO_PIX_FMT_RGBA);
    Drawable d(64, 32);
    ASSERT_TRUE(d.renderer);
    const PW_RECT r = rect(64, 32);
    const PW_SIZE s{16, 16};
    std::vector<uint8_t> logo(16 * 16 * 4, 0);
    EXPECT_EQ(d.renderer->set_video_logo(nullptr, logo.data(), &s), std::optional<int32_t>(0));
    EXPECT_EQ(d.renderer->set_video_logo(&r, nullptr, &s), std::optional<int32_t>(0));
    EXPECT_EQ(d.renderer->set_video_logo(&r, logo.data(), &s), std::optional<int32_t>(1));
}
