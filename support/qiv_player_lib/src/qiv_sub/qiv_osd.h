// On-screen objects: the process-wide list of OSD objects, which of them
// changed, where they lie on a display, and the drawing of the visible ones
// through a caller's callback. Only the sub-picture object ever becomes
// visible here (text objects need an OSD font, which is never loaded). Also
// the closed-caption entry point, which ignores its data while captions are
// off (always).
//
// No locks: the subtitle manager serialises every call.
#pragma once

#include <cstdint>

#include "qiv_sub/qiv_spudec.h"

// Object types.
constexpr int32_t OSDTYPE_OSD = 1;
constexpr int32_t OSDTYPE_SUBTITLE = 2;
constexpr int32_t OSDTYPE_PROGBAR = 3;
constexpr int32_t OSDTYPE_SPU = 4;
constexpr int32_t OSDTYPE_TELETEXT = 6;

// Flags.
constexpr int32_t OSDFLAG_VISIBLE = 0x01;
constexpr int32_t OSDFLAG_CHANGED = 0x02;
constexpr int32_t OSDFLAG_BBOX = 0x04;
constexpr int32_t OSDFLAG_OLD_BBOX = 0x08;
constexpr int32_t OSDFLAG_FORCE_UPDATE = 0x10;

struct osd_object_tag {
    osd_object_tag* next;
    int32_t type;
    uint16_t flags;
    int32_t dxs, dys;        // display size of the last layout
    int32_t x1, y1, x2, y2;  // bounding box
    int32_t old_x1, old_y1, old_x2, old_y2;
    uint8_t* bitmap_buffer;  // grey plane
    uint8_t* alpha_buffer;
    int32_t stride;
    int32_t allocated;  // -1 at creation
};

// The list's head (NULL when not made).
extern osd_object_tag* qiv_osd_objects;
// The sub-picture decoder in use (the subtitle manager sets it).
extern spudec_tag* qiv_osd_spudec;
// Subtitle visibility setting (1; nothing changes it).
extern int32_t qiv_osd_sub_visibility;

void qiv_osd_init();
void qiv_osd_free();
int32_t qiv_osd_changed(int32_t type);  // the previous last-changed type
// Answers the mask of changed objects (1 << type).
int32_t qiv_osd_update(int32_t dxs, int32_t dys);
void qiv_osd_draw_text(void* ctx, int32_t dxs, int32_t dys, qiv_spu_draw_fn draw);
void qiv_osd_draw_text_ext(void* ctx, int32_t dxs, int32_t dys, qiv_spu_draw_fn draw);

void qiv_subcc_process_data(const uint8_t* data, int32_t len);
void qiv_subcc_reset();
