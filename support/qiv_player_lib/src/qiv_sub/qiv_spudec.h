// DVD sub-picture decoder: joins packet fragments into whole sub-picture
// units, reads their display control sequences, queues display requests by
// time, decodes the due one into an 8-bit grey image with an 8-bit alpha
// plane and draws it, scaled to the display, through a draw callback.
//
// Times are 90 kHz ticks. No locks: the subtitle manager serialises every
// call.
//
// Limits against hostile input: a picture is no larger than the video frame
// it is shown on: the frame the decoder was told (the caller's size or the
// index's "size:" line), counted as at least 720 x 576 and at most
// 3840 x 2160, or 1920 x 1080 when it was told none. A unit with a display
// request for a larger picture (a few bytes can ask for 4096 x 4095 pixels)
// is refused whole with QIV_SPU_ERR_PICTURE_SIZE before anything is decoded.
// The display queue holds at most QIV_SPU_QUEUE_MAX_BYTES of sub-picture
// copies (further requests are dropped); a scaled picture larger than
// QIV_SPU_MAX_SCALED_SIDE on a side or QIV_SPU_MAX_SCALED_PLANE bytes per
// plane is not drawn, and of one that reaches past the display only the part
// on the display is made and drawn.
#pragma once

#include <cstddef>
#include <cstdint>

// Draw callback: (context, x0, y0, width, height, grey plane, alpha plane,
// stride). Alpha is stored negated: 0 transparent, 256 - a for strength a;
// grey <= a.
typedef void (*qiv_spu_draw_fn)(void* ctx, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t* src, uint8_t* srca,
                                int32_t stride);

constexpr uint32_t QIV_SPU_NO_END = 0xFFFFFFFFu;  // end time "none": shown until replaced
constexpr size_t QIV_SPU_QUEUE_MAX_BYTES = 16u << 20;
constexpr uint32_t QIV_SPU_MAX_SCALED_SIDE = 16384;
constexpr size_t QIV_SPU_MAX_SCALED_PLANE = 64u << 20;
// The frame a picture must fit: the told frame within these, or the frame
// taken when none was told.
constexpr uint32_t QIV_SPU_MIN_FRAME_WIDTH = 720;
constexpr uint32_t QIV_SPU_MIN_FRAME_HEIGHT = 576;
constexpr uint32_t QIV_SPU_MAX_FRAME_WIDTH = 3840;
constexpr uint32_t QIV_SPU_MAX_FRAME_HEIGHT = 2160;
constexpr uint32_t QIV_SPU_UNTOLD_FRAME_WIDTH = 1920;
constexpr uint32_t QIV_SPU_UNTOLD_FRAME_HEIGHT = 1080;

// What qiv_spudec_assemble did with a fragment.
constexpr int32_t QIV_SPU_OK = 0;                 // taken: joined, or its unit complete and queued
constexpr int32_t QIV_SPU_ERR_PACKET = -1;        // malformed: no argument, longer than its unit, not
                                                  // fitting it, or a broken control chain; unit dropped
constexpr int32_t QIV_SPU_ERR_PICTURE_SIZE = -2;  // a display asks for a picture larger than the frame;
                                                  // nothing of the unit is queued
constexpr int32_t QIV_SPU_ERR_NOMEM = -3;         // no memory for the unit; dropped

// One display request.
struct spu_packet_tag {
    uint32_t start_pts;
    uint32_t end_pts;
    uint32_t current_nibble[2];  // even and odd field RLE start, in nibbles
    int32_t start_row;
    int32_t end_row;
    int32_t start_col;
    int32_t end_col;
    int32_t width;
    int32_t height;
    int32_t stride;
    uint32_t control_start;
    uint32_t alpha[4];
    uint32_t palette[4];
    uint8_t* packet;       // copy of the whole SPU
    uint32_t packet_size;  // bytes in the copy
    uint32_t is_forced;    // started by the forced start command
    spu_packet_tag* next;
};

struct spudec_tag {
    spu_packet_tag* queue_head;
    spu_packet_tag* queue_tail;
    size_t queue_bytes;           // SPU bytes held by the queued requests
    uint32_t global_palette[16];  // 0x00YYUUVV
    uint32_t orig_frame_width;
    uint32_t orig_frame_height;
    uint8_t* packet;  // joining buffer
    uint32_t packet_reserve;
    uint32_t packet_size;    // from the SPU header
    uint32_t packet_offset;  // bytes received so far
    uint32_t packet_pts;     // time of the SPU being joined
    int32_t palette[4];      // current packet's palette indices (0..15)
    uint32_t alpha[4];       // current packet's alpha values (0..15)
    uint32_t cuspal[4];      // custom palette, bit 31 = transparent
    uint32_t custom;
    uint32_t now_pts;
    uint32_t start_pts;
    uint32_t end_pts;
    uint32_t start_col;
    uint32_t start_row;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    size_t image_size;  // bytes of one plane allocated
    uint8_t* image;     // grey plane; alpha plane follows
    uint8_t* aimage;
    uint8_t* pal_image;  // the indexed image, rows pal_width wide
    uint32_t pal_start_col;
    uint32_t pal_start_row;
    uint32_t pal_width;
    uint32_t pal_height;
    uint32_t scale_x;             // 256
    uint32_t scale_y;             // 256
    uint32_t scaled_frame_width;  // display the scaled image was made for
    uint32_t scaled_frame_height;
    uint32_t scaled_start_col;
    uint32_t scaled_start_row;
    uint32_t scaled_width;
    uint32_t scaled_height;
    uint32_t scaled_stride;
    size_t scaled_image_size;  // bytes of one scaled plane allocated
    uint8_t* scaled_image;
    uint8_t* scaled_aimage;
    int32_t auto_palette;
    int32_t font_start_level;  // 0
    int32_t spu_changed;
    uint32_t forced_subs_only;
    uint32_t is_forced_sub;
    uint32_t max_picture_width;  // the frame a picture must fit (see above)
    uint32_t max_picture_height;
};

// palette: 16 words 0x00YYUUVV or NULL (auto palette); extradata: the VobSub
// index text (or 64 bytes of big-endian palette words) or NULL.
spudec_tag* qiv_spudec_new_scaled(const uint32_t* palette, uint32_t frame_width, uint32_t frame_height,
                                  const uint8_t* extradata, uint32_t extradata_len);
spudec_tag* qiv_spudec_new(const uint32_t* palette);
void qiv_spudec_free(spudec_tag* spu);
// Joins a fragment; when it completes its unit, queues the unit's display
// requests. A QIV_SPU_ status.
int32_t qiv_spudec_assemble(spudec_tag* spu, const uint8_t* packet, uint32_t len, int32_t pts100);
void qiv_spudec_heartbeat(spudec_tag* spu, uint32_t pts100);
int32_t qiv_spudec_changed(spudec_tag* spu);
int32_t qiv_spudec_visible(spudec_tag* spu);
void qiv_spudec_reset(spudec_tag* spu);
// box: x0, x1, y0, y1
void qiv_spudec_calc_bbox(spudec_tag* spu, uint32_t dxs, uint32_t dys, uint32_t* bbox);
void qiv_spudec_draw(spudec_tag* spu, qiv_spu_draw_fn draw, void* ctx);
void qiv_spudec_draw_scaled(void* ctx, spudec_tag* spu, uint32_t dxs, uint32_t dys, qiv_spu_draw_fn draw);
// Turns the indexed image's crop rectangle into the grey and alpha planes.
void qiv_spudec_apply_palette_crop(spudec_tag* spu, uint32_t crop_x, uint32_t crop_y, uint32_t crop_w, uint32_t crop_h);
