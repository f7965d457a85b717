// On-screen objects and the closed-caption entry point.
#include "qiv_sub/qiv_osd.h"

#include <algorithm>
#include <cstdlib>

// Keeps one process-wide list of on-screen objects and works out where each lies and whether it
// shows. qiv_osd_init builds the list, qiv_osd_changed marks objects for a new layout,
// qiv_osd_update lays out the marked ones, and the draw calls run that update first and then draw
// the sub-picture object through the decoder in qiv_osd_spudec. That decoder is borrowed: nothing
// here frees it. Because visibility is only worked out during a layout, a new or expired
// sub-picture needs qiv_osd_changed(OSDTYPE_SPU) before the next update at the same display size.
osd_object_tag* qiv_osd_objects = nullptr;
spudec_tag* qiv_osd_spudec = nullptr;
int32_t qiv_osd_sub_visibility = 1;

namespace {

int32_t osd_changed_status = 0;  // argument of the latest qiv_osd_changed

// Closed captions: switched off, and nothing switches them on.
int32_t subcc_enabled = 0;
bool subcc_inited = false;

int32_t clamp_i32(uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v); }

void update_spu_box(osd_object_tag* obj, int32_t dxs, int32_t dys) {
    uint32_t bbox[4] = {0, 0, 0, 0};
    qiv_spudec_calc_bbox(qiv_osd_spudec, static_cast<uint32_t>(dxs), static_cast<uint32_t>(dys), bbox);
    // The decoder's box comes as left, right, top, bottom, so index 1 is x2 and index 2 is y1.
    obj->x1 = clamp_i32(bbox[0]);
    obj->x2 = clamp_i32(bbox[1]);
    obj->y1 = clamp_i32(bbox[2]);
    obj->y2 = clamp_i32(bbox[3]);
    obj->flags |= OSDFLAG_BBOX;
}

}  // namespace

void qiv_osd_free() {
    osd_object_tag* obj = qiv_osd_objects;
    while (obj) {
        osd_object_tag* next = obj->next;
        std::free(obj->bitmap_buffer);
        std::free(obj->alpha_buffer);
        std::free(obj);
        obj = next;
    }
    qiv_osd_objects = nullptr;
}

void qiv_osd_init() {
    qiv_osd_free();
    // Made in this order so that the list reads 6, 4, 3, 2, 1 from its head.
    static constexpr int32_t kTypes[] = {OSDTYPE_OSD, OSDTYPE_SUBTITLE, OSDTYPE_PROGBAR, OSDTYPE_SPU, OSDTYPE_TELETEXT};
    for (int32_t type : kTypes) {
        auto* obj = static_cast<osd_object_tag*>(std::calloc(1, sizeof(osd_object_tag)));
        // An object that cannot be allocated is left out; the loops below work with a shorter
        // list.
        if (!obj) continue;
        obj->type = type;
        obj->allocated = -1;
        obj->next = qiv_osd_objects;
        qiv_osd_objects = obj;
    }
}

int32_t qiv_osd_changed(int32_t type) {
    const int32_t previous = osd_changed_status;
    osd_changed_status = type;
    for (osd_object_tag* obj = qiv_osd_objects; obj; obj = obj->next)
        if (obj->type == type) obj->flags |= OSDFLAG_FORCE_UPDATE;
    return previous;
}

int32_t qiv_osd_update(int32_t dxs, int32_t dys) {
    int32_t chg = 0;
    for (osd_object_tag* obj = qiv_osd_objects; obj; obj = obj->next) {
        // A fresh object has a zero display size from calloc, so its first layout happens at any
        // non-zero size without a forced update.
        if (dxs != obj->dxs || dys != obj->dys || (obj->flags & OSDFLAG_FORCE_UPDATE)) {
            const int32_t vis = obj->flags & OSDFLAG_VISIBLE;
            // Cleared so that the test further down can tell whether this layout found a box of
            // its own; otherwise the whole display is used.
            obj->flags &= ~OSDFLAG_BBOX;
            if (obj->type == OSDTYPE_SPU && qiv_osd_sub_visibility && qiv_osd_spudec &&
                qiv_spudec_visible(qiv_osd_spudec)) {
                update_spu_box(obj, dxs, dys);
                obj->flags |= OSDFLAG_VISIBLE | OSDFLAG_CHANGED;
            } else {
                // Text, progress bar and teletext need the OSD font or content
                // that is never set here.
                obj->flags &= ~OSDFLAG_VISIBLE;
            }
            if (!(obj->flags & OSDFLAG_BBOX)) {
                obj->x1 = obj->y1 = 0;
                obj->x2 = dxs;
                obj->y2 = dys;
                obj->flags |= OSDFLAG_BBOX;
            } else {
                obj->x1 = std::max(obj->x1, 0);
                obj->y1 = std::max(obj->y1, 0);
                obj->x2 = std::min(obj->x2, dxs);
                obj->y2 = std::min(obj->y2, dys);
            }
            if (vis != (obj->flags & OSDFLAG_VISIBLE)) obj->flags |= OSDFLAG_CHANGED;
            obj->dxs = dxs;
            obj->dys = dys;
            obj->flags &= ~OSDFLAG_FORCE_UPDATE;
        }
        // CHANGED stays set until a draw clears it, so repeated updates report the object again; a
        // changed sub-picture (type 4) adds the value 16.
        if (obj->flags & OSDFLAG_CHANGED) chg |= 1 << obj->type;
    }
    return chg;
}

void qiv_osd_draw_text_ext(void* ctx, int32_t dxs, int32_t dys, qiv_spu_draw_fn draw) {
    qiv_osd_update(dxs, dys);
    for (osd_object_tag* obj = qiv_osd_objects; obj; obj = obj->next) {
        if (obj->flags & OSDFLAG_VISIBLE) {
            // The decoder may have gone since the last layout.
            if (obj->type == OSDTYPE_SPU && qiv_osd_spudec && draw)
                qiv_spudec_draw_scaled(ctx, qiv_osd_spudec, static_cast<uint32_t>(obj->dxs),
                                       static_cast<uint32_t>(obj->dys), draw);
            // Remembers the box just drawn, so that it survives the next layout.
            obj->old_x1 = obj->x1;
            obj->old_y1 = obj->y1;
            obj->old_x2 = obj->x2;
            obj->old_y2 = obj->y2;
            obj->flags |= OSDFLAG_OLD_BBOX;
        }
        obj->flags &= ~OSDFLAG_CHANGED;
    }
}

void qiv_osd_draw_text(void* ctx, int32_t dxs, int32_t dys, qiv_spu_draw_fn draw) {
    qiv_osd_draw_text_ext(ctx, dxs, dys, draw);
}

void qiv_subcc_process_data(const uint8_t* data, int32_t len) {
    if (!subcc_enabled) return;
    (void)data;
    (void)len;
}

void qiv_subcc_reset() {
    if (!subcc_inited) return;
}
