// The video output of the player: the rectangle and size records that cross
// it, the plain functions over the video view that the player bridge calls
// from the player library's render slots (the video render glue), and the
// subtitle style helpers. Every glue function does nothing and answers 0
// when the view is null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qiv_api.h"

struct PW_RECT {
    int32_t left;
    int32_t top;
    int32_t right;   // exclusive
    int32_t bottom;  // exclusive
};

struct PW_SIZE {
    int32_t x;  // width
    int32_t y;  // height
};

// The player library's frame records, under the names the video output uses.
using tagVideoFrame = qiv_video_frame;
using tagVideoFrameInfo = qiv_frame_layout;

// Empty when top >= bottom or left >= right.
bool pw_rect_is_empty(const PW_RECT* rect);
void pw_rect_copy(PW_RECT* dst, const PW_RECT* src);
bool pw_rect_equal(const PW_RECT* a, const PW_RECT* b);

// Output pixel formats of the player library (qiv_get_output_pix_fmt).
constexpr int32_t VIDEO_PIX_FMT_YUV420P = 3;  // Y, U, V planes
constexpr int32_t VIDEO_PIX_FMT_NV12 = 7;     // Y plane, interleaved U/V plane
constexpr int32_t VIDEO_PIX_FMT_RGBA = 8;     // 4 bytes a pixel

// The bytes a picture of the format needs: Y plus the chroma planes for 3 and
// 7 (rows of the frame's height with the given line sizes), line size x
// height for 8 with a line size of at least 4 x width. -1 when a size is
// negative or the format unknown.
int64_t video_frame_bytes_needed(int32_t format, int32_t width, int32_t height, int32_t linesize_y, int32_t linesize_u,
                                 int32_t linesize_v);

class videoView;

int32_t video_render_set_rect(videoView* view, const PW_RECT* dst, const PW_RECT* src, int32_t own_buffer);
int32_t video_render_update_rect(videoView* view, const PW_RECT* dst, const PW_RECT* src);
int32_t video_render_clear(videoView* view);
int32_t video_render_frame(videoView* view, const uint8_t* data, int32_t length, int32_t height, int32_t linesize_y,
                           int32_t linesize_u, int32_t linesize_v);
int32_t video_render_refresh(videoView* view);
// One record of the render slot QIV_RDR_VIDEO_FRAME with the open media's
// layout: a picture is drawn; an empty record (no data) redraws the last
// picture once one has been shown, and draws nothing before.
int32_t video_render_frame_record(videoView* view, const tagVideoFrame* frame, const tagVideoFrameInfo* layout);
int32_t video_render_set_size_mode(videoView* view, int32_t mode);
int32_t video_render_get_size_mode(videoView* view);
int32_t video_render_detect_tvout(videoView* view);
int32_t video_render_setup_tvout(videoView* view, int32_t on);
int32_t video_render_create_subtitle(videoView* view, int32_t kind);
int32_t video_render_destroy_subtitle(videoView* view);
int32_t video_render_set_subtitle_attribute(videoView* view, const PW_RECT* rect, int32_t effect, uint32_t size,
                                            uint32_t color);
int32_t video_render_subtitle_image(videoView* view, const uint8_t* rgba, int32_t width, int32_t height,
                                    const PW_RECT* rect);
int32_t video_render_subtitle_text(videoView* view, const char* text, const PW_RECT* rect);

// 0xRRGGBBAA of the seven subtitle colours; an index outside 0..6 gives
// 0xFFFFFFFF.
uint32_t video_subtitle_color(int32_t index);
// The name of the subtitle face of a style (1 bold, 2 italic, else regular),
// written into the buffer of the size given, cut to fit and terminated.
void video_subtitle_font_name(int32_t style, char* buffer, size_t size);
// The main screen's application frame in points, truncated (0, 0 without a
// main screen).
void video_screen_size(PW_SIZE* size);
