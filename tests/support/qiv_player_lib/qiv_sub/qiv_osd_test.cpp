// Tests of the on-screen object list: layout, change marks and the drawing of
// the sub-picture object through the caller's callback.
#include "qiv_sub/qiv_osd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A sub-picture of `rows` + 1 DVD rows (one is left out when shown), each
// row one run of colour 1 to its end, at (col, row), shown from date 0 to
// date `stop` (units of 1024 ticks) after pts.
std::vector<uint8_t> solid_spu(uint32_t col, uint32_t row, uint32_t width, uint32_t rows, uint16_t stop) {
    // The first four bytes are held for the unit size and the control offset, which can only be
    // filled in once the data behind them has been written.
    std::vector<uint8_t> d(4);
    const uint32_t total = rows + 1;
    const uint32_t even = 4;
    for (uint32_t y = 0; y < total; y += 2) d.insert(d.end(), {0x00, 0x02});  // rest of row, colour 1
    // The two fields are stored one after the other. Five rows put rows 0, 2 and 4 in bytes 4 to 9
    // and rows 1 and 3 in bytes 10 to 13, so odd is 10 and control is 14.
    const auto odd = static_cast<uint32_t>(d.size());
    for (uint32_t y = 1; y < total; y += 2) d.insert(d.end(), {0x00, 0x02});
    const auto control = static_cast<uint32_t>(d.size());
    // The 24 must follow the byte list below: date and link 4, palette 3, alpha 3, coordinates 7,
    // field offsets 5, start and end 2. Adding a command there without changing it breaks the
    // link.
    const uint32_t second = control + 24;  // after the 24 bytes of the first sequence
    // Start and inclusive end share 24 bits, 12 each: column 10 with width 16 packs 10 and 25.
    const uint32_t a = col << 12 | (col + width - 1);
    const uint32_t b = row << 12 | (row + total - 1);
    d.insert(d.end(), {0,
                       0,
                       static_cast<uint8_t>(second >> 8),
                       static_cast<uint8_t>(second),
                       0x03,
                       0x01,
                       0x23,
                       0x04,
                       0x0F,
                       0xFF,
                       0x05,
                       static_cast<uint8_t>(a >> 16),
                       static_cast<uint8_t>(a >> 8),
                       static_cast<uint8_t>(a),
                       static_cast<uint8_t>(b >> 16),
                       static_cast<uint8_t>(b >> 8),
                       static_cast<uint8_t>(b),
                       0x06,
                       0,
                       static_cast<uint8_t>(even),
                       static_cast<uint8_t>(odd >> 8),
                       static_cast<uint8_t>(odd),
                       0x01,
                       0xFF});
    // The stop sequence links to its own start, which is how the chain ends.
    d.insert(d.end(), {static_cast<uint8_t>(stop >> 8), static_cast<uint8_t>(stop), static_cast<uint8_t>(second >> 8),
                       static_cast<uint8_t>(second), 0x02, 0xFF});
    d[0] = static_cast<uint8_t>(d.size() >> 8);
    d[1] = static_cast<uint8_t>(d.size());
    d[2] = static_cast<uint8_t>(control >> 8);
    d[3] = static_cast<uint8_t>(control);
    return d;
}

// Keeps the count of calls and the rectangle of the latest one; the pixel planes are not looked at
// in these tests.
struct Calls {
    int n = 0;
    int32_t x = 0, y = 0, w = 0, h = 0;
};

void record(void* ctx, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t*, uint8_t*, int32_t) {
    auto* c = static_cast<Calls*>(ctx);
    ++c->n;
    c->x = x0, c->y = y0, c->w = w, c->h = h;
}

// Answers the first object of the type, or null when the list holds none.
osd_object_tag* object_of(int32_t type) {
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next)
        if (o->type == type) return o;
    return nullptr;
}

// Each test gets a fresh object list. The decoder is optional: spu_ stays null until show_picture
// makes one.
class QivOsd : public ::testing::Test {
  protected:
    void SetUp() override { qiv_osd_init(); }
    void TearDown() override {
        qiv_osd_free();
        // The global pointer is cleared before the decoder is freed, so it never points at freed
        // memory between tests.
        qiv_osd_spudec = nullptr;
        qiv_spudec_free(spu_);
    }
    // A decoder with a 16 x 4 picture at (10, 20), shown from pts 0 to 50 x 1024.
    void show_picture() {
        uint32_t pal[16];
        for (uint32_t i = 0; i < 16; ++i) pal[i] = (16 * i) << 16 | 0x8080;
        spu_ = qiv_spudec_new_scaled(pal, 720, 576, nullptr, 0);
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_NE(spu_, nullptr);
        const auto data = solid_spu(10, 20, 16, 4, 50);
        qiv_spudec_assemble(spu_, data.data(), static_cast<uint32_t>(data.size()), 0);
        // Assembling only queues the picture; the heartbeat at its start time makes it current, so
        // it must come before the visibility check.
        qiv_spudec_heartbeat(spu_, 0);
        ASSERT_EQ(qiv_spudec_visible(spu_), 1);
        qiv_osd_spudec = spu_;
    }
    spudec_tag* spu_ = nullptr;
};

TEST_F(QivOsd, InitMakesTheFiveObjectsInOrderFromTheHead) {
    qiv_osd_init();  // again: the old list is freed
    std::vector<int32_t> types;
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) {
        types.push_back(o->type);
        EXPECT_EQ(o->allocated, -1);
        EXPECT_EQ(o->flags, 0);
        EXPECT_EQ(o->bitmap_buffer, nullptr);
    }
    EXPECT_EQ(types, (std::vector<int32_t>{6, 4, 3, 2, 1}));
    // TearDown frees once more, so this also runs qiv_osd_free on a list that is already empty.
    qiv_osd_free();
    EXPECT_EQ(qiv_osd_objects, nullptr);
}

TEST_F(QivOsd, ChangedForcesTheObjectsOfThatTypeAndAnswersThePreviousType) {
    // Sets the remembered type to a known 0 for the first answer below. The flags are cleared next
    // so that marks left by init or by this call cannot be taken for forced ones.
    qiv_osd_changed(0);
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) o->flags = 0;
    EXPECT_EQ(qiv_osd_changed(OSDTYPE_SPU), 0);
    EXPECT_EQ(qiv_osd_changed(OSDTYPE_SUBTITLE), OSDTYPE_SPU);
    // Both types must still be forced: the second call adds its mark and leaves the first one
    // alone.
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) {
        const bool forced = o->type == OSDTYPE_SPU || o->type == OSDTYPE_SUBTITLE;
        EXPECT_EQ((o->flags & OSDFLAG_FORCE_UPDATE) != 0, forced) << o->type;
    }
}

TEST_F(QivOsd, WithNoDecoderTheCallbackIsNeverCalled) {
    Calls calls;
    qiv_osd_changed(OSDTYPE_SPU);
    // The forced mark alone does not put an object in the answer: without a decoder the
    // sub-picture was not visible before and is not visible now.
    EXPECT_EQ(qiv_osd_update(720, 576), 0);
    qiv_osd_draw_text(&calls, 720, 576, record);
    qiv_osd_changed(OSDTYPE_SPU);
    qiv_osd_draw_text(&calls, 1280, 720, record);
    EXPECT_EQ(calls.n, 0);
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) {
        EXPECT_EQ(o->flags & OSDFLAG_VISIBLE, 0) << o->type;
        EXPECT_EQ(o->x1, 0);
        EXPECT_EQ(o->y1, 0);
        EXPECT_EQ(o->x2, 1280);  // unknown box: the whole display
        EXPECT_EQ(o->y2, 720);
    }
    // Closed captions are off: their data is not even looked at.
    qiv_subcc_process_data(nullptr, 4096);
    qiv_subcc_reset();
    qiv_osd_draw_text(&calls, 1280, 720, record);
    EXPECT_EQ(calls.n, 0);
}

TEST_F(QivOsd, DrawsAVisibleSubPictureThroughTheCallback) {
    show_picture();
    qiv_osd_changed(OSDTYPE_SPU);
    // The answer is a bit mask with bit number equal to the object type.
    EXPECT_EQ(qiv_osd_update(720, 576), 1 << OSDTYPE_SPU);
    Calls calls;
    qiv_osd_draw_text(&calls, 720, 576, record);
    ASSERT_EQ(calls.n, 1);
    EXPECT_EQ(calls.x, 10);
    EXPECT_EQ(calls.y, 20);
    EXPECT_EQ(calls.w, 16);
    EXPECT_EQ(calls.h, 4);
    osd_object_tag* o = object_of(OSDTYPE_SPU);
    ASSERT_NE(o, nullptr);
    EXPECT_NE(o->flags & OSDFLAG_VISIBLE, 0);
    EXPECT_NE(o->flags & OSDFLAG_OLD_BBOX, 0);
    EXPECT_EQ(o->flags & OSDFLAG_CHANGED, 0);
    // The box end is exclusive: 10 + 16 = 26 across and 20 + 4 = 24 down. Drawing also copies the
    // box to the old one, checked below.
    EXPECT_EQ(o->x1, 10);
    EXPECT_EQ(o->x2, 26);
    EXPECT_EQ(o->y1, 20);
    EXPECT_EQ(o->y2, 24);
    EXPECT_EQ(o->old_x2, 26);
    EXPECT_EQ(o->old_y2, 24);
    // Nothing changed since: no object is marked.
    EXPECT_EQ(qiv_osd_update(720, 576), 0);
}

TEST_F(QivOsd, APictureWhoseTimeHasPassedIsNotDrawnAndLosesItsVisibility) {
    show_picture();
    qiv_osd_changed(OSDTYPE_SPU);
    Calls calls;
    qiv_osd_draw_text(&calls, 720, 576, record);
    ASSERT_EQ(calls.n, 1);
    // The stop date is 50, so the picture ends at 50 * 1024 = 51200; this is one tick later.
    qiv_spudec_heartbeat(spu_, 50 * 1024 + 1);
    EXPECT_NE(qiv_spudec_changed(spu_), 0);
    // Still marked visible from the last layout, but not drawn.
    qiv_osd_draw_text(&calls, 720, 576, record);
    EXPECT_EQ(calls.n, 1);
    // The subtitle manager reports the change; the update clears the visibility.
    qiv_osd_changed(OSDTYPE_SPU);
    // Losing visibility counts as a change too, so the bit is set although there is nothing left
    // to draw.
    EXPECT_EQ(qiv_osd_update(720, 576), 1 << OSDTYPE_SPU);
    EXPECT_EQ(object_of(OSDTYPE_SPU)->flags & OSDFLAG_VISIBLE, 0);
    qiv_osd_draw_text(&calls, 720, 576, record);
    EXPECT_EQ(calls.n, 1);
}

TEST_F(QivOsd, ChangingTheDisplaySizeRelaysOutEveryObject) {
    show_picture();
    Calls calls;
    // No qiv_osd_changed call comes first: the new display size is enough to have the objects laid
    // out.
    qiv_osd_draw_text(&calls, 720, 576, record);
    ASSERT_EQ(calls.n, 1);
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) EXPECT_EQ(o->dxs, 720);
    qiv_osd_draw_text(&calls, 1440, 1152, record);
    ASSERT_EQ(calls.n, 2);
    // x scale 256 * 1440 / 720 = 512; y scale 256 * 23 * 1440 / (32 * 576) = 460.
    EXPECT_EQ(calls.x, 20);
    // Rounded down, the picture is drawn at row 35 and, below, 7 rows high. The box checked
    // further on uses 1152 / 576 = 2 instead and runs from 40 to 48, so the two differ vertically.
    EXPECT_EQ(calls.y, 20 * 460 / 256);
    EXPECT_EQ(calls.w, 32);
    EXPECT_EQ(calls.h, 4 * 460 / 256);
    for (osd_object_tag* o = qiv_osd_objects; o; o = o->next) {
        EXPECT_EQ(o->dxs, 1440) << o->type;
        EXPECT_EQ(o->dys, 1152) << o->type;
        if (o->type == OSDTYPE_SPU) {
            // The box scales both ways by the display over the frame.
            EXPECT_EQ(o->x1, 20);
            EXPECT_EQ(o->x2, 52);
            EXPECT_EQ(o->y1, 40);
            EXPECT_EQ(o->y2, 48);
        } else {
            EXPECT_EQ(o->x2, 1440);
            EXPECT_EQ(o->y2, 1152);
        }
    }
}

TEST_F(QivOsd, ADecoderGoneSinceTheLastLayoutIsNotDrawn) {
    show_picture();
    Calls calls;
    qiv_osd_draw_text(&calls, 720, 576, record);
    ASSERT_EQ(calls.n, 1);
    // The display size stays the same and nothing is marked, so drawing has to look at the pointer
    // itself rather than rely on the last layout. The fixture still owns the decoder through spu_.
    qiv_osd_spudec = nullptr;
    qiv_osd_draw_text(&calls, 720, 576, record);
    EXPECT_EQ(calls.n, 1);
}

}  // namespace
