// Tests of the DVD sub-picture decoder. Sub-pictures are made here by a small
// run-length encoder written from the DVD sub-picture coding, so the expected
// pixels come from the pattern fed in, not from the decoder.
#include "qiv_sub/qiv_spudec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qiv_sub/qiv_vobsub.h"

namespace {

using Rows = std::vector<std::vector<uint8_t>>;  // colour numbers 0..3

// Nibble writer for one field.
struct NibbleWriter {
    std::vector<uint8_t> bytes;
    // True while the low nibble of the last byte is still free.
    bool half = false;
    // The high nibble goes first and opens a new byte; the second call fills the low half of that
    // byte.
    void put(uint32_t n) {
        if (!half)
            bytes.push_back(static_cast<uint8_t>(n << 4));
        else
            bytes.back() |= static_cast<uint8_t>(n & 0xf);
        half = !half;
    }
    // Packs the run length above two colour bits, stored as 3 - colour, in the shortest code that
    // holds it. Run 2 of colour 1 is 0xA, one nibble; run 10 of colour 0 is 0x2B, two; run 40 of
    // colour 2 is 0xA1 behind one zero nibble; run 200 of colour 0 is 0x0323. The leading nibbles
    // tell a reader the length, so the limits 4, 16 and 64 cannot be moved.
    void code(uint32_t run, uint8_t colour) {
        const uint32_t c = run << 2 | (3u - colour);
        if (run == 0) {  // rest of the row: 16-bit code with run 0
            put(0), put(0), put(0), put(c);
        } else if (run < 4) {
            put(c);
        } else if (run < 16) {
            put(c >> 4), put(c & 0xf);
        } else if (run < 64) {
            put(0), put(c >> 4), put(c & 0xf);
        } else {
            // A run of at most 255 gives a value of at most 1023, so the first nibble is zero
            // here; longer runs must be split by the caller.
            put(c >> 12), put((c >> 8) & 0xf), put((c >> 4) & 0xf), put(c & 0xf);
        }
    }
    // Each row starts on a whole byte, so after an odd number of nibbles the low half of the last
    // byte stays zero and is skipped.
    void align() { half = false; }
};

// Encodes rows; the last run of a row uses the rest-of-row code unless
// explicit_end is set (then its exact length, which reaches the row end).
void encode_row(NibbleWriter& w, const std::vector<uint8_t>& row, bool explicit_end) {
    size_t x = 0;
    while (x < row.size()) {
        // Extends over equal pixels but stops at 255, the longest run the 16-bit code is used for.
        // A run of 300 becomes 255 and then 45.
        size_t n = 1;
        while (x + n < row.size() && row[x + n] == row[x] && n < 255) ++n;
        const bool last = x + n == row.size();
        // Passing run 0 selects the rest-of-row code. It is used only for the piece that reaches
        // the end of the row.
        w.code(last && !explicit_end ? 0 : static_cast<uint32_t>(n), row[x]);
        x += n;
    }
    w.align();
}

// One control sequence of a unit; make_spu chains them in the order given and writes set-up, then
// start, then stop.
struct Seq {
    // Counted in units of 1024 ticks after the unit's pts: date 10 is 10240 ticks.
    uint16_t date = 0;
    int start = 0;  // 0 none, 1 start, 2 forced start
    bool stop = false;
    bool setup = false;  // palette, alpha, coordinates and RLE offsets
};

// Everything a test may vary about a unit. The rows are both the input of the encoder and the
// source of the expected pixels. All rows must have the same length, because the width is taken
// from the first one.
struct SpuPicture {
    Rows rows;
    uint32_t col = 10, row = 20;
    // Palette entry used by each of the colours 0 to 3; four bits are stored for each.
    uint8_t pal[4] = {0, 1, 2, 3};
    // Opacity from 0, transparent, to 15, opaque; by default only colour 0 is transparent.
    uint8_t alpha[4] = {0, 15, 15, 15};
    // By default shown at once and stopped at date 50, which is 51200 ticks.
    std::vector<Seq> seqs = {{0, 1, false, true}, {50, 0, true, false}};
    bool explicit_end = false;
};

// Overwrites two bytes that must already exist and keeps the low 16 bits of the value.
void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

// Lays out the unit as header, even rows, odd rows and control sequences. Offsets known only later
// are written as zeros and patched, so the order of the steps matters: the control offset is taken
// after both fields and the size at the very end.
std::vector<uint8_t> make_spu(const SpuPicture& s) {
    NibbleWriter even, odd;
    for (size_t y = 0; y < s.rows.size(); ++y) encode_row(y % 2 ? odd : even, s.rows[y], s.explicit_end);
    std::vector<uint8_t> out(4);
    const uint32_t even_off = 4;
    out.insert(out.end(), even.bytes.begin(), even.bytes.end());
    const auto odd_off = static_cast<uint32_t>(out.size());
    out.insert(out.end(), odd.bytes.begin(), odd.bytes.end());
    const auto control = static_cast<uint32_t>(out.size());
    be16(out, 2, control);
    const uint32_t w = s.rows.empty() ? 1 : static_cast<uint32_t>(s.rows[0].size());
    // At least 1, so that with no rows the inclusive end row is the start row and not the one
    // before it.
    const auto h = std::max<uint32_t>(1, static_cast<uint32_t>(s.rows.size()));
    // Positions of the link fields, of which the last is patched when the next sequence begins. At
    // least one sequence is needed, since back() is used after the loop.
    std::vector<size_t> link_at;
    for (const Seq& q : s.seqs) {
        const size_t at = out.size();
        // The start of this sequence is now known, so the previous one can be linked to it.
        if (!link_at.empty()) be16(out, link_at.back(), static_cast<uint32_t>(at));
        out.push_back(static_cast<uint8_t>(q.date >> 8));
        out.push_back(static_cast<uint8_t>(q.date));
        link_at.push_back(out.size());
        out.push_back(0), out.push_back(0);
        if (q.setup) {
            out.push_back(0x03);
            out.push_back(static_cast<uint8_t>(s.pal[0] << 4 | s.pal[1]));
            out.push_back(static_cast<uint8_t>(s.pal[2] << 4 | s.pal[3]));
            out.push_back(0x04);
            out.push_back(static_cast<uint8_t>(s.alpha[0] << 4 | s.alpha[1]));
            out.push_back(static_cast<uint8_t>(s.alpha[2] << 4 | s.alpha[3]));
            // Start in the upper 12 bits and inclusive end in the lower: column 10 with 300 pixels
            // gives 10 and 309.
            const uint32_t a = s.col << 12 | (s.col + w - 1);
            // Rows are given inclusive, as DVDs do; the decoder shows
            // end row - start row of them (the last row is left out).
            const uint32_t b = s.row << 12 | (s.row + h - 1);
            out.push_back(0x05);
            for (uint32_t v : {a, b}) {
                out.push_back(static_cast<uint8_t>(v >> 16));
                out.push_back(static_cast<uint8_t>(v >> 8));
                out.push_back(static_cast<uint8_t>(v));
            }
            out.push_back(0x06);
            out.push_back(static_cast<uint8_t>(even_off >> 8)), out.push_back(static_cast<uint8_t>(even_off));
            out.push_back(static_cast<uint8_t>(odd_off >> 8)), out.push_back(static_cast<uint8_t>(odd_off));
        }
        // The start command has two forms, 0x00 for a forced picture and 0x01 for an ordinary one.
        if (q.start) out.push_back(q.start == 2 ? 0x00 : 0x01);
        if (q.stop) out.push_back(0x02);
        out.push_back(0xFF);
    }
    // The last sequence links to itself.
    be16(out, link_at.back(), static_cast<uint32_t>(link_at.back() - 2));
    be16(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}

// A palette whose entry i has luma 16 * i + 15 (Y byte), U and V 0x80.
std::vector<uint32_t> grey_palette() {
    std::vector<uint32_t> p(16);
    // Sixteen different lumas from 15 to 255, so a wrong palette index shows up as a wrong grey.
    for (uint32_t i = 0; i < 16; ++i) p[i] = (16 * i + 15) << 16 | 0x8080;
    return p;
}

// What the draw callback received. The planes are copied, so they can still be compared after the
// decoder has drawn again or has been freed.
struct Drawn {
    int calls = 0;
    int32_t x = 0, y = 0, w = 0, h = 0, stride = 0;
    std::vector<uint8_t> grey, alpha;
};

void record(void* ctx, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t* src, uint8_t* srca, int32_t stride) {
    auto* d = static_cast<Drawn*>(ctx);
    ++d->calls;
    d->x = x0, d->y = y0, d->w = w, d->h = h, d->stride = stride;
    // Checked before copying; on failure the ASSERT returns and the planes stay empty.
    ASSERT_GE(stride, w);
    // Copies whole strides, padding included, because the tests check the padding as well.
    d->grey.assign(src, src + static_cast<size_t>(stride) * h);
    d->alpha.assign(srca, srca + static_cast<size_t>(stride) * h);
}

// A pattern of the four colours with runs of every code length.
Rows pattern_rows(int height) {
    Rows rows;
    for (int y = 0; y < height; ++y) {
        std::vector<uint8_t> r;
        // Changes from row to row through 1, 2 and 3, so swapped fields or shifted rows are
        // noticed. Neighbouring runs in a row always differ in colour and therefore do not merge;
        // together they make 300 pixels.
        const uint8_t base = static_cast<uint8_t>(y % 3 + 1);
        r.insert(r.end(), 2, base);                                 // 4-bit code
        r.insert(r.end(), 10, static_cast<uint8_t>(0));             // 8-bit
        r.insert(r.end(), 40, static_cast<uint8_t>(base % 3 + 1));  // 12-bit
        r.insert(r.end(), 200, static_cast<uint8_t>(0));            // 16-bit
        // With explicit_end this run of 48 takes a 12-bit code instead, which leaves the row at 13
        // nibbles and so needs the byte alignment.
        r.insert(r.end(), 48, static_cast<uint8_t>(3));             // rest of row
        rows.push_back(r);
    }
    return rows;
}

// A 720 x 576 frame drawn on a 720 x 576 display is not scaled, so pixels can be compared exactly.
// The extra text is handed over as extradata, with size 0 when it is empty.
spudec_tag* decoder_720x576(const std::vector<uint32_t>& pal, const std::string& extra = "") {
    return qiv_spudec_new_scaled(pal.data(), 720, 576, reinterpret_cast<const uint8_t*>(extra.data()),
                                 static_cast<uint32_t>(extra.size()));
}

// Hands over a whole unit in one call and ignores the status; tests that care about the status
// call assemble themselves.
void feed(spudec_tag* spu, const std::vector<uint8_t>& data, int32_t pts) {
    qiv_spudec_assemble(spu, data.data(), static_cast<uint32_t>(data.size()), pts);
}

size_t queue_length(const spudec_tag* spu) {
    size_t n = 0;
    for (const spu_packet_tag* p = spu->queue_head; p; p = p->next) ++n;
    return n;
}

// The picture's expected planes, computed from the rows, palette and alpha the SPU was built from.
void expect_picture(const Drawn& d, const SpuPicture& s, const std::vector<uint32_t>& pal, uint32_t first_row) {
    // Only the rows that were drawn are compared. The caller checks the height, and first_row
    // skips the rows cut at the top.
    const size_t h = static_cast<size_t>(d.h);
    for (size_t y = 0; y < h; ++y) {
        const auto& row = s.rows[first_row + y];
        for (size_t x = 0; x < row.size(); ++x) {
            const uint8_t c = row[x];
            // Repeats the four bits to fill a byte: 7 becomes 0x77 = 119 and 15 becomes 255.
            const uint32_t a = s.alpha[c] | s.alpha[c] << 4;
            const uint32_t luma = (pal[s.pal[c]] >> 16) & 0xff;
            // Grey never exceeds the opacity: luma 159 with opacity 51 is stored as 51, luma 79
            // with opacity 119 stays 79.
            ASSERT_EQ(d.grey[y * d.stride + x], std::min(luma, a)) << "row " << y << " col " << x;
            // Opacity is stored negated in a byte: 255 becomes 1, 119 becomes 137, and 0 gives
            // 256, which wraps to 0 for transparent.
            ASSERT_EQ(d.alpha[y * d.stride + x], static_cast<uint8_t>(256 - a)) << "row " << y << " col " << x;
        }
        for (size_t x = row.size(); x < static_cast<size_t>(d.stride); ++x)
            ASSERT_EQ(d.alpha[y * d.stride + x], 0) << "padding of row " << y;
    }
}

TEST(QivSpudec, DecodesAndDrawsUnscaledPixelsPositionAndNegatedAlpha) {
    const auto pal = grey_palette();
    // Both ways of ending a row must decode to the same pixels.
    for (bool explicit_end : {false, true}) {
        SpuPicture s;
        s.rows = pattern_rows(6);
        // The lumas become 255, 79 and 159 and the opacities 255, 119 and 51, so colour 3 is
        // limited by its opacity while colour 2 keeps its luma.
        s.pal[1] = 15, s.pal[2] = 4, s.pal[3] = 9;
        s.alpha[0] = 0, s.alpha[1] = 15, s.alpha[2] = 7, s.alpha[3] = 3;
        s.explicit_end = explicit_end;
        spudec_tag* spu = decoder_720x576(pal);
        ASSERT_NE(spu, nullptr);
        feed(spu, make_spu(s), 90000);
        // The unit is only queued at this point; it becomes visible when a heartbeat reaches its
        // pts.
        EXPECT_EQ(qiv_spudec_visible(spu), 0);
        qiv_spudec_heartbeat(spu, 90000);
        EXPECT_EQ(qiv_spudec_visible(spu), 1);
        // The change mark is set by the heartbeat and taken away by the draw below.
        EXPECT_NE(qiv_spudec_changed(spu), 0);
        Drawn d;
        qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
        ASSERT_EQ(d.calls, 1);
        EXPECT_EQ(qiv_spudec_changed(spu), 0);
        EXPECT_EQ(d.x, 10);
        EXPECT_EQ(d.y, 20);
        EXPECT_EQ(d.w, 300);
        // Six rows were encoded and the last is left out.
        EXPECT_EQ(d.h, 5);
        // The width of 300 rounded up to a multiple of 8.
        EXPECT_EQ(d.stride, 304);
        expect_picture(d, s, pal, 0);
        // The direct unscaled draw gives the same.
        Drawn d2;
        // This function takes the callback and its context in another order than the scaled one.
        qiv_spudec_draw(spu, record, &d2);
        EXPECT_EQ(d2.grey, d.grey);
        EXPECT_EQ(d2.alpha, d.alpha);
        qiv_spudec_free(spu);
    }
}

TEST(QivSpudec, TransparentTopAndBottomRowsAreCut) {
    const auto pal = grey_palette();
    SpuPicture s;
    // Rows 0 to 5 are shown. With 0, 4 and 5 blank, rows 1 to 3 remain, hence the start at 20 + 1
    // = 21 and the height of 3.
    s.rows = pattern_rows(7);
    std::fill(s.rows[0].begin(), s.rows[0].end(), 0);  // colour 0 has alpha 0
    std::fill(s.rows[4].begin(), s.rows[4].end(), 0);
    std::fill(s.rows[5].begin(), s.rows[5].end(), 0);
    spudec_tag* spu = decoder_720x576(pal);
    feed(spu, make_spu(s), 0);
    qiv_spudec_heartbeat(spu, 0);
    Drawn d;
    qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.y, 21);
    EXPECT_EQ(d.h, 3);
    expect_picture(d, s, pal, 1);

    // Nothing visible at all: no rows, not visible, nothing drawn.
    SpuPicture empty;
    empty.rows = Rows(5, std::vector<uint8_t>(16, 0));
    // The first picture would last until 51200, so at 1000 the blank one has to replace it.
    feed(spu, make_spu(empty), 1000);
    qiv_spudec_heartbeat(spu, 1000);
    EXPECT_EQ(spu->height, 0u);
    EXPECT_EQ(qiv_spudec_visible(spu), 0);
    Drawn none;
    qiv_spudec_draw_scaled(&none, spu, 720, 576, record);
    EXPECT_EQ(none.calls, 0);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, FragmentsAreJoinedAndTakeTheFirstFragmentsTime) {
    const auto pal = grey_palette();
    SpuPicture s;
    s.rows = pattern_rows(5);
    std::vector<uint8_t> whole = make_spu(s);
    // Sizes are padded to even: a header one byte longer than the data still completes.
    if (whole.size() % 2 == 0) whole.push_back(0);
    be16(whole, 0, static_cast<uint32_t>(whole.size() + 1));

    spudec_tag* spu = decoder_720x576(pal);
    // The first cut falls just behind the header, inside the run-length data, and the second in
    // the middle of the unit.
    const size_t a = 7, b = whole.size() / 2;
    qiv_spudec_assemble(spu, whole.data(), a, 9000);
    qiv_spudec_assemble(spu, whole.data() + a, static_cast<uint32_t>(b - a), 50000);
    // Nothing is queued before the last fragment arrives.
    EXPECT_EQ(spu->queue_head, nullptr);
    qiv_spudec_assemble(spu, whole.data() + b, static_cast<uint32_t>(whole.size() - b), 60000);
    ASSERT_NE(spu->queue_head, nullptr);
    // The later times 50000 and 60000 are ignored.
    EXPECT_EQ(spu->queue_head->start_pts, 9000u);
    qiv_spudec_heartbeat(spu, 9000);
    Drawn d;
    qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
    ASSERT_EQ(d.calls, 1);
    expect_picture(d, s, pal, 0);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, FragmentsThatDoNotFitAreDropped) {
    const auto pal = grey_palette();
    SpuPicture s;
    s.rows = pattern_rows(2);
    const std::vector<uint8_t> good = make_spu(s);
    spudec_tag* spu = decoder_720x576(pal);

    // A first fragment longer than its declared size.
    std::vector<uint8_t> longer = good;
    // The header still declares the old size, so the fragment is two bytes too long.
    longer.push_back(0);
    longer.push_back(0);
    feed(spu, longer, 0);
    // An offset of zero means that no unfinished unit is pending.
    EXPECT_EQ(spu->packet_offset, 0u);
    EXPECT_EQ(spu->queue_head, nullptr);

    // A continuing fragment that passes the size drops the whole SPU.
    qiv_spudec_assemble(spu, good.data(), 10, 0);
    std::vector<uint8_t> rest(good.begin() + 10, good.end());
    rest.push_back(0xAA);
    rest.push_back(0xAA);
    feed(spu, rest, 0);
    EXPECT_EQ(spu->packet_offset, 0u);
    EXPECT_EQ(spu->queue_head, nullptr);

    // Too short to say anything.
    qiv_spudec_assemble(spu, good.data(), 1, 0);
    // One byte cannot hold the 16-bit size field.
    EXPECT_EQ(spu->packet_offset, 0u);

    // The next whole SPU is read normally.
    feed(spu, good, 0);
    // One unit with a start and a stop sequence makes two queue entries, so nothing of the dropped
    // units is among them.
    EXPECT_EQ(queue_length(spu), 2u);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, BrokenControlChainIsDropped) {
    const auto pal = grey_palette();
    SpuPicture s;
    s.rows = pattern_rows(2);
    const std::vector<uint8_t> good = make_spu(s);
    const uint32_t control = static_cast<uint32_t>(good[2]) << 8 | good[3];
    const uint32_t second = static_cast<uint32_t>(good[control + 2]) << 8 | good[control + 3];
    // Each case spoils a single 16-bit field of a good unit: the control offset at byte 2, or the
    // link two bytes into a sequence. Following a backward link could go round for ever, so only a
    // link to itself may end the chain.
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"control start past the end", 2, static_cast<uint32_t>(good.size() + 10)},
        {"control start zero", 2, 0},
        {"link backwards", control + 2, control - 2},
        {"link past the end", control + 2, 0xFFF0},
        {"last sequence links backwards", second + 2, control},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        be16(bad, c.at, c.value);
        // A new decoder for each case, so that no earlier unit can hide a wrong result.
        spudec_tag* spu = decoder_720x576(pal);
        feed(spu, bad, 0);
        EXPECT_EQ(spu->queue_head, nullptr) << c.name;
        // Far beyond the times of the unit, so anything queued by mistake would have come up.
        qiv_spudec_heartbeat(spu, 1000000);
        EXPECT_EQ(qiv_spudec_visible(spu), 0) << c.name;
        // The decoder is ready for the next SPU.
        feed(spu, good, 0);
        EXPECT_NE(spu->queue_head, nullptr) << c.name;
        qiv_spudec_free(spu);
    }
}

TEST(QivSpudec, EndOfAPictureThatNeverStops) {
    const auto pal = grey_palette();
    SpuPicture s;
    s.rows = pattern_rows(2);
    const int32_t pts = 90000;

    // Start, then a second sequence at date 10 without a stop: ends one tick before it.
    s.seqs = {{0, 1, false, true}, {10, 0, false, false}};
    spudec_tag* spu = decoder_720x576(pal);
    feed(spu, make_spu(s), pts);
    qiv_spudec_heartbeat(spu, pts);
    EXPECT_EQ(spu->start_pts, static_cast<uint32_t>(pts));
    EXPECT_EQ(spu->end_pts, static_cast<uint32_t>(pts + 10 * 1024 - 1));
    qiv_spudec_heartbeat(spu, pts + 10 * 1024 - 2);
    EXPECT_EQ(qiv_spudec_visible(spu), 1);
    // The end is exclusive: at end_pts itself the picture is already gone, one tick earlier it is
    // still shown.
    qiv_spudec_heartbeat(spu, pts + 10 * 1024 - 1);
    EXPECT_EQ(qiv_spudec_visible(spu), 0);
    // Disappearing is a change as well, so that the caller knows to redraw.
    EXPECT_NE(qiv_spudec_changed(spu), 0);
    qiv_spudec_free(spu);

    // With a stop at date 20: ends exactly there.
    s.seqs = {{0, 1, false, true}, {20, 0, true, false}};
    spu = decoder_720x576(pal);
    feed(spu, make_spu(s), pts);
    qiv_spudec_heartbeat(spu, pts);
    EXPECT_EQ(spu->end_pts, static_cast<uint32_t>(pts + 20 * 1024));
    qiv_spudec_free(spu);

    // One sequence that starts and links to itself: shown until replaced.
    s.seqs = {{0, 1, false, true}};
    spu = decoder_720x576(pal);
    feed(spu, make_spu(s), pts);
    qiv_spudec_heartbeat(spu, pts);
    EXPECT_EQ(spu->end_pts, QIV_SPU_NO_END);
    // The largest signed 32-bit time; a picture without an end must outlast it.
    qiv_spudec_heartbeat(spu, 0x7FFFFFFF);
    EXPECT_EQ(qiv_spudec_visible(spu), 1);
    EXPECT_EQ(qiv_spudec_changed(spu), 1);  // the heartbeat made it current
    Drawn d;
    qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
    EXPECT_EQ(qiv_spudec_changed(spu), 0);
    SpuPicture next = s;
    // A different column tells the new picture from the old one.
    next.col = 100;
    next.seqs = {{5, 1, false, true}, {10, 0, true, false}};
    feed(spu, make_spu(next), 0x7FFF0000);
    // The start date 5 delays this picture by 5120 ticks after its pts. The time given is lower
    // than that of the heartbeat before, and the endless picture must still give way.
    qiv_spudec_heartbeat(spu, 0x7FFF0000 + 5 * 1024);
    EXPECT_EQ(spu->start_col, 100u);
    EXPECT_EQ(spu->end_pts, 0x7FFF0000u + 10 * 1024);
    qiv_spudec_free(spu);

    // A stop before any start: nothing queued.
    s.seqs = {{0, 0, true, true}};
    spu = decoder_720x576(pal);
    feed(spu, make_spu(s), pts);
    EXPECT_EQ(spu->queue_head, nullptr);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, ForcedOnlyHidesPicturesThatAreNotForced) {
    const auto pal = grey_palette();
    // All four combinations are tried; only an ordinary start under the forced-only setting may be
    // hidden.
    for (bool forced_only : {false, true}) {
        for (int start : {1, 2}) {
            SpuPicture s;
            s.rows = pattern_rows(2);
            s.seqs = {{0, start, false, true}, {10, 0, true, false}};
            spudec_tag* spu = decoder_720x576(pal, forced_only ? "# idx\nforced subs: ON\n" : "");
            EXPECT_EQ(spu->forced_subs_only, forced_only ? 1u : 0u);
            feed(spu, make_spu(s), 0);
            qiv_spudec_heartbeat(spu, 0);
            Drawn d;
            // Hiding is seen through the missing callback, with the picture decoded and its time
            // reached.
            qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
            const bool shown = !forced_only || start == 2;
            EXPECT_EQ(d.calls, shown ? 1 : 0) << forced_only << " " << start;
            qiv_spudec_free(spu);
        }
    }
}

TEST(QivSpudec, ScalesA720x480PictureToA1280WideDisplay) {
    // scalex = 256 * 1280 / 720 = 455; scaley = 256 * 23 * 1280 / (32 * 480) = 490.67 -> 490.
    const auto pal = grey_palette();
    for (uint32_t frame_w : {720u, 352u}) {
        const uint32_t frame_h = frame_w == 720 ? 480 : 240;  // 352 x 240 counts as 720 x 480
        spudec_tag* spu = qiv_spudec_new_scaled(pal.data(), frame_w, frame_h, nullptr, 0);
        EXPECT_EQ(spu->orig_frame_width, 720u);
        EXPECT_EQ(spu->orig_frame_height, 480u);
        SpuPicture s;
        // At 256 the scaled position equals the scale factor itself: 256 * 455 / 256 = 455 and 256
        // * 490 / 256 = 490.
        s.col = 256, s.row = 256;
        s.rows = Rows(65, std::vector<uint8_t>(256, 1));                  // 256 x 64 shown, one opaque colour
        for (auto& r : s.rows) std::fill(r.begin(), r.begin() + 128, 0);  // left half transparent
        s.pal[1] = 10;
        feed(spu, make_spu(s), 0);
        qiv_spudec_heartbeat(spu, 0);
        Drawn d;
        qiv_spudec_draw_scaled(&d, spu, 1280, 720, record);
        ASSERT_EQ(d.calls, 1);
        EXPECT_EQ(d.x, 455);
        EXPECT_EQ(d.y, 490);
        EXPECT_EQ(d.w, 455);
        // 64 * 490 / 256 = 122.5, rounded down to 122.
        EXPECT_EQ(d.h, 64 * 490 / 256);
        EXPECT_EQ(d.stride % 8, 0);
        const uint8_t luma = (pal[10] >> 16) & 0xff;
        for (int y = 0; y < d.h; ++y) {
            for (int x = 0; x < d.w; ++x) {
                // Undoes the negation: a stored 1 reads as 255 and a stored 0 as 0.
                const uint8_t a = static_cast<uint8_t>(-d.alpha[y * d.stride + x]);  // strength
                const uint8_t g = d.grey[y * d.stride + x];
                // Scaling mixes neighbouring pixels and must keep grey within the opacity, as in
                // the unscaled planes.
                ASSERT_LE(g, a);
                // The edge lies at 128 * 455 / 256 = 227.5. Columns 220 to 235 may hold blended
                // values and are checked only against the opacity.
                if (x < 220) {  // well inside the transparent half
                    ASSERT_EQ(d.alpha[y * d.stride + x], 0) << x << "," << y;
                } else if (x > 235) {  // well inside the opaque half
                    ASSERT_GE(a, 254) << x << "," << y;
                    ASSERT_NEAR(g, luma, 1) << x << "," << y;
                }
            }
            for (int x = d.w; x < d.stride; ++x) ASSERT_EQ(d.alpha[y * d.stride + x], 0);
        }
        // The decoder notes the display width its scaled image was made for.
        EXPECT_EQ(spu->scaled_frame_width, 1280u);
        // Drawing again at the same size reuses the scaled image.
        Drawn again;
        qiv_spudec_draw_scaled(&again, spu, 1280, 720, record);
        EXPECT_EQ(again.grey, d.grey);
        EXPECT_EQ(again.alpha, d.alpha);
        qiv_spudec_free(spu);
    }
}

TEST(QivSpudec, BoundingBox) {
    const auto pal = grey_palette();
    spudec_tag* spu = decoder_720x576(pal);
    SpuPicture s;
    s.col = 100, s.row = 50;
    s.rows = pattern_rows(9);  // 300 x 8 shown
    feed(spu, make_spu(s), 0);
    qiv_spudec_heartbeat(spu, 0);
    uint32_t box[4];
    qiv_spudec_calc_bbox(spu, 720, 576, box);
    // The order is left, right, top, bottom, with exclusive ends: 100 + 300 = 400 and 50 + 8 = 58.
    EXPECT_EQ(box[0], 100u);
    EXPECT_EQ(box[1], 400u);
    EXPECT_EQ(box[2], 50u);
    EXPECT_EQ(box[3], 58u);
    // The box is scaled by display over frame in each direction, 1440 / 720 and 288 / 576, so 58
    // becomes 29.
    qiv_spudec_calc_bbox(spu, 1440, 288, box);  // x doubled, y halved
    EXPECT_EQ(box[0], 200u);
    EXPECT_EQ(box[1], 800u);
    EXPECT_EQ(box[2], 25u);
    EXPECT_EQ(box[3], 29u);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, AScaledPictureTooLargeIsNotDrawn) {
    // A 4000 x 1 frame makes the vertical scale enormous on a 4000-wide display.
    const auto pal = grey_palette();
    // The vertical scale is 256 * 23 * 4000 / 32 = 736000, or 2875 times. The eight shown rows
    // would grow to 23000 and start at row 57500 of a display 1000 rows high.
    spudec_tag* spu = qiv_spudec_new_scaled(pal.data(), 4000, 1, nullptr, 0);
    SpuPicture s;
    s.rows = pattern_rows(9);
    feed(spu, make_spu(s), 0);
    qiv_spudec_heartbeat(spu, 0);
    ASSERT_EQ(qiv_spudec_visible(spu), 1);
    Drawn d;
    qiv_spudec_draw_scaled(&d, spu, 4000, 1000, record);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(spu->scaled_image, nullptr);
    // A sensible display still works.
    qiv_spudec_draw_scaled(&d, spu, 4000, 1, record);
    // The display now has exactly the size of the frame, and the same decoder draws again after
    // the refusal.
    EXPECT_EQ(d.calls, 1);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, SetUpFromFrameSizeAndExtradata) {
    // The size told and the size the decoder works with. In these cases widths below 720 are taken
    // as a full DVD frame, and no size at all as 720 x 576, while 721 x 480 is kept as it is.
    struct SizeCase {
        uint32_t w, h, want_w, want_h;
    } sizes[] = {
        {0, 0, 720, 576},     {720, 480, 720, 480},     {352, 240, 720, 480}, {704, 576, 720, 576},
        {720, 576, 720, 576}, {1920, 1080, 1920, 1080}, {721, 480, 721, 480},
    };
    for (const SizeCase& c : sizes) {
        spudec_tag* spu = qiv_spudec_new_scaled(nullptr, c.w, c.h, nullptr, 0);
        EXPECT_EQ(spu->orig_frame_width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(spu->orig_frame_height, c.want_h) << c.w << "x" << c.h;
        // Neither a palette nor extradata was given, so the colours are to be chosen from each
        // picture.
        EXPECT_EQ(spu->auto_palette, 1);
        // Scales are fixed point with 256 standing for 1.
        EXPECT_EQ(spu->scale_x, 256u);
        EXPECT_EQ(spu->scale_y, 256u);
        qiv_spudec_free(spu);
    }
    spudec_tag* plain = qiv_spudec_new(nullptr);
    EXPECT_EQ(plain->orig_frame_width, 720u);
    EXPECT_EQ(plain->orig_frame_height, 576u);
    qiv_spudec_free(plain);

    // The text mixes both line endings and holds a commented-out palette, which must not be taken
    // for the real one. Its size line replaces the 0 x 0 passed as arguments.
    const std::string idx =
        "# VobSub index file, v7\r\n"
        "size: 1920x1080\r\n"
        "#palette: 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, "
        "000000, 000000, 000000, 000000, 000000, 000000\n"
        "palette: 000000, ffffff, 808080, ff0000, 00ff00, 0000ff, 123456, abcdef, 000000, 111111, "
        "222222, 333333, 444444, 555555, 666666, 777777\n"
        "custom colors: ON, tridx: 1000, colors: ffffff, 000000, ff0000, 0000ff\n"
        "id: en, index: 0\n";
    spudec_tag* spu = qiv_spudec_new_scaled(nullptr, 0, 0, reinterpret_cast<const uint8_t*>(idx.data()),
                                            static_cast<uint32_t>(idx.size()));
    EXPECT_EQ(spu->orig_frame_width, 1920u);
    EXPECT_EQ(spu->orig_frame_height, 1080u);
    // A complete palette line turns the automatic colours off.
    EXPECT_EQ(spu->auto_palette, 0);
    EXPECT_EQ(spu->forced_subs_only, 0u);
    const uint32_t rgb[16] = {0x000000, 0xffffff, 0x808080, 0xff0000, 0x00ff00, 0x0000ff, 0x123456, 0xabcdef,
                              0x000000, 0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666, 0x777777};
    // The expected entries go through the library's own conversion, so this checks parsing and
    // order; the custom colours below check the conversion against fixed numbers.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(spu->global_palette[i], qiv_vobsub_palette_to_yuv(rgb[i])) << i;
    EXPECT_EQ(spu->custom, 1u);
    // BT.601 studio range: white Y 235, black Y 16; pure red Y 81 Cb 90 Cr 240; pure blue Y 41 Cb 240 Cr 110.
    EXPECT_EQ(spu->cuspal[0], 0x80EB8080u);  // colour 0 transparent (tridx bit 12)
    // The second colour of the line is black, so only its luma of 16, 0x10, differs from zero
    // beside the neutral 0x80 chroma bytes.
    EXPECT_EQ(spu->cuspal[1], 0x00108080u);
    EXPECT_EQ(spu->cuspal[2], 0x00515AF0u);
    EXPECT_EQ(spu->cuspal[3], 0x0029F06Eu);
    qiv_spudec_free(spu);

    // 64 bytes of binary extradata are 16 big-endian palette words.
    std::vector<uint8_t> bin(64);
    // The bytes run from 1 to 190 without a repeat, so a swapped byte order would be noticed; the
    // first word is 0x0104070A.
    for (int i = 0; i < 64; ++i) bin[i] = static_cast<uint8_t>(i * 3 + 1);
    spu = qiv_spudec_new_scaled(nullptr, 720, 480, bin.data(), 64);
    for (int i = 0; i < 16; ++i) {
        const uint32_t want = static_cast<uint32_t>(bin[4 * i]) << 24 | static_cast<uint32_t>(bin[4 * i + 1]) << 16 |
                              static_cast<uint32_t>(bin[4 * i + 2]) << 8 | bin[4 * i + 3];
        EXPECT_EQ(spu->global_palette[i], want) << i;
    }
    // Binary extradata carries no frame size, so the one passed in stays.
    EXPECT_EQ(spu->orig_frame_height, 480u);
    qiv_spudec_free(spu);

    // Malformed lines change nothing.
    const std::string junk = "size: -5x100\npalette: 1, 2, 3\nforced subs: off\ncustom colors: OFF, tridx: 0\nsize:";
    spu = qiv_spudec_new_scaled(nullptr, 720, 576, reinterpret_cast<const uint8_t*>(junk.data()),
                                static_cast<uint32_t>(junk.size()));
    // The negative width is refused as a whole line, and the last line has neither a value nor a
    // line end.
    EXPECT_EQ(spu->orig_frame_width, 720u);
    EXPECT_EQ(spu->orig_frame_height, 576u);
    // Three entries do not make a palette, so the automatic colours stay on.
    EXPECT_EQ(spu->auto_palette, 1);
    EXPECT_EQ(spu->forced_subs_only, 0u);
    EXPECT_EQ(spu->custom, 0u);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, CustomPaletteReplacesTheGlobalOneAndCanMakeAColourTransparent) {
    // The tridx digits mark one colour each, the leftmost being colour 0; the second digit here
    // makes colour 1 transparent.
    const std::string idx = "custom colors: ON, tridx: 0100, colors: 000000, ffffff, ffffff, 000000\n";
    spudec_tag* spu = qiv_spudec_new_scaled(nullptr, 720, 576, reinterpret_cast<const uint8_t*>(idx.data()),
                                            static_cast<uint32_t>(idx.size()));
    SpuPicture s;
    // Two equal rows, because the last one is left out. Pixel 0 has colour 1, pixel 1 colour 2,
    // pixel 2 colour 3 and pixel 3 colour 0.
    s.rows = {{1, 2, 3, 0}, {1, 2, 3, 0}};
    s.alpha[0] = 15;  // colour 0: opaque black
    feed(spu, make_spu(s), 0);
    qiv_spudec_heartbeat(spu, 0);
    Drawn d;
    qiv_spudec_draw_scaled(&d, spu, 720, 576, record);
    ASSERT_EQ(d.calls, 1);
    // The unit itself gives colour 1 full opacity; the custom setting overrides it.
    EXPECT_EQ(d.alpha[0], 0);  // colour 1: tridx bit 8, transparent
    EXPECT_EQ(d.grey[0], 0);
    EXPECT_EQ(d.alpha[1], 1);  // colour 2: white
    EXPECT_EQ(d.grey[1], 235);
    EXPECT_EQ(d.alpha[2], 1);  // colour 3: black
    EXPECT_EQ(d.grey[2], 16);
    EXPECT_EQ(d.alpha[3], 1);  // colour 0: black
    EXPECT_EQ(d.grey[3], 16);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, AutoPaletteGivesGreyLevelsToTheColoursInUse) {
    // Grey is spread evenly from 0 to 240 over the palette entries in use: three give 0, 120 and
    // 240, two give 0 and 240, a single one gets 0x80. An entry shared by two colours counts once,
    // and colours with alpha 0 do not count.
    struct Case {
        uint8_t pal[4];
        uint8_t alpha[4];
        std::vector<std::pair<int, uint32_t>> want;  // palette index, Y
    } cases[] = {
        {{0, 5, 6, 7}, {0, 15, 15, 15}, {{5, 0}, {6, 120}, {7, 240}}},
        {{0, 5, 5, 7}, {0, 15, 15, 15}, {{5, 0}, {7, 240}}},
        {{0, 5, 6, 7}, {0, 0, 15, 0}, {{6, 0x80}}},
    };
    for (const Case& c : cases) {
        spudec_tag* spu = qiv_spudec_new(nullptr);
        ASSERT_EQ(spu->auto_palette, 1);
        SpuPicture s;
        s.rows = {{1, 2, 3, 0}, {1, 2, 3, 0}};
        std::copy(c.pal, c.pal + 4, s.pal);
        std::copy(c.alpha, c.alpha + 4, s.alpha);
        feed(spu, make_spu(s), 0);
        qiv_spudec_heartbeat(spu, 0);
        // The whole word is compared, so the bytes below the luma must be zero.
        for (const auto& [index, y] : c.want) EXPECT_EQ(spu->global_palette[index], y << 16) << index;
        qiv_spudec_free(spu);
    }
}

TEST(QivSpudec, ResetDropsTheQueueAndThePicture) {
    const auto pal = grey_palette();
    spudec_tag* spu = decoder_720x576(pal);
    SpuPicture s;
    s.rows = pattern_rows(2);
    feed(spu, make_spu(s), 0);
    qiv_spudec_heartbeat(spu, 0);
    s.seqs = {{0, 1, false, true}, {10, 0, true, false}};
    // Far in the future, so this one is still queued when the reset comes, beside the current
    // picture and the pending fragment.
    feed(spu, make_spu(s), 500000);
    // The temporary unit lives until the end of this statement, so the decoder has to keep its own
    // copy of the six bytes.
    qiv_spudec_assemble(spu, make_spu(s).data(), 6, 0);  // a pending fragment
    ASSERT_NE(spu->queue_head, nullptr);
    qiv_spudec_reset(spu);
    EXPECT_EQ(spu->queue_head, nullptr);
    EXPECT_EQ(spu->queue_bytes, 0u);
    EXPECT_EQ(spu->packet_offset, 0u);
    EXPECT_EQ(qiv_spudec_visible(spu), 0);
    qiv_spudec_heartbeat(spu, 600000);
    EXPECT_EQ(qiv_spudec_visible(spu), 0);
    qiv_spudec_free(spu);
}

TEST(QivSpudec, QueueOfSubPictureCopiesIsCapped) {
    // One SPU of about 60 KB whose thousands of sequences each start a display.
    std::vector<uint8_t> spu_data(4);
    // Each sequence takes 6 bytes, so 9000 of them fill 54000 behind the header. A copy of the
    // 60000-byte unit for each would need 540 MB.
    const size_t n = 9000;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = spu_data.size();
        // The last sequence links to itself to end the chain.
        const size_t next = i + 1 < n ? at + 6 : at;
        spu_data.insert(spu_data.end(),
                        {0, 1, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next), 0x01, 0xFF});
    }
    spu_data.resize(60000, 0);
    be16(spu_data, 0, 60000);
    be16(spu_data, 2, 4);
    spudec_tag* spu = decoder_720x576(grey_palette());
    feed(spu, spu_data, 0);
    const size_t queued = queue_length(spu);
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued * 60000, QIV_SPU_QUEUE_MAX_BYTES);
    // Each queue entry holds a copy of the whole unit, and the counter has to agree with that.
    EXPECT_EQ(spu->queue_bytes, queued * 60000);
    // The start date of 1 is 1024 ticks, so by 2000 the time of each entry has come and the queue
    // must run empty.
    qiv_spudec_heartbeat(spu, 2000);
    EXPECT_EQ(spu->queue_head, nullptr);
    EXPECT_EQ(spu->queue_bytes, 0u);
    qiv_spudec_free(spu);
}

// A unit of a few dozen bytes whose display requests each ask for a picture
// of w x h (columns 0..w-1, rows 0..h; the decoder shows end - start rows)
// over four bytes of run-length data; the last request is stopped.
std::vector<uint8_t> spu_asking(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
    // The header is followed by four zero bytes of run-length data, two for each field, so the
    // control part starts at byte 8.
    std::vector<uint8_t> out = {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00};
    be16(out, 2, 8);
    std::vector<size_t> link_at;
    // Runs once more than there are sizes; the extra round writes the stop sequence.
    for (size_t i = 0; i <= sizes.size(); ++i) {
        const size_t at = out.size();
        if (!link_at.empty()) be16(out, link_at.back(), static_cast<uint32_t>(at));
        // Dates go up in steps of 10 and use only the low byte, which limits this helper to 25
        // requests.
        out.insert(out.end(), {0, static_cast<uint8_t>(10 * i), 0, 0});
        link_at.push_back(at + 2);
        if (i == sizes.size()) {
            out.insert(out.end(), {0x02, 0xFF});  // stop
            break;
        }
        const uint32_t a = sizes[i].first - 1;  // columns 0..w-1
        const uint32_t b = sizes[i].second;     // rows 0..h
        // Colours 0 to 2 are opaque and colour 3 is transparent. Colour 0 must be visible here,
        // because rows without data stay colour 0 and would otherwise be cut as blank.
        out.insert(out.end(), {0x03, 0x01, 0x23, 0x04, 0xFF, 0xF0, 0x05});
        for (uint32_t v : {a, b}) {
            out.push_back(static_cast<uint8_t>(v >> 16));
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        }
        out.insert(out.end(), {0x06, 0x00, 0x04, 0x00, 0x06, 0x01, 0xFF});
    }
    be16(out, link_at.back(), static_cast<uint32_t>(link_at.back() - 2));
    be16(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}

// A unit asking for a picture larger than the frame the decoder was told (or
// 1920 x 1080 when told none) is refused whole with its status before any
// pixel is made: a 13-Mpixel picture from 53 bytes no longer takes seconds.
// Pictures as large as the frame still decode.
TEST(QivSpudec, APictureLargerThanItsFrameRefusesItsUnit) {
    // These strings outlive the table below, which keeps pointers to them.
    const std::string hd_index = "size: 1920x1080\n";
    const std::string uhd_plus_index = "size: 4096x4095\n";
    struct Setup {
        const char* name;
        uint32_t frame_w, frame_h;
        const std::string* extra;
        // The largest picture accepted. In these cases it is never below 720 x 576 nor above 3840
        // x 2160: a 4000 x 1 frame gives 3840 x 576.
        uint32_t max_w, max_h;
    } setups[] = {
        {"DVD PAL", 720, 576, nullptr, 720, 576},
        {"DVD NTSC small", 352, 240, nullptr, 720, 576},
        {"told none", 0, 0, nullptr, 1920, 1080},
        {"index HD", 0, 0, &hd_index, 1920, 1080},
        {"index larger than UHD", 0, 0, &uhd_plus_index, 3840, 2160},
        {"wide and flat", 4000, 1, nullptr, 3840, 576},
    };
    for (const Setup& c : setups) {
        SCOPED_TRACE(c.name);
        const auto pal = grey_palette();
        spudec_tag* spu = qiv_spudec_new_scaled(pal.data(), c.frame_w, c.frame_h,
                                                c.extra ? reinterpret_cast<const uint8_t*>(c.extra->data()) : nullptr,
                                                c.extra ? static_cast<uint32_t>(c.extra->size()) : 0);
        ASSERT_NE(spu, nullptr);
        EXPECT_EQ(spu->max_picture_width, c.max_w);
        EXPECT_EQ(spu->max_picture_height, c.max_h);

        const auto started = std::chrono::steady_clock::now();
        // One column too wide, one row too tall, and two close to the largest values that 12-bit
        // coordinates can express.
        const std::pair<uint32_t, uint32_t> too_large[] = {
            {c.max_w + 1, 100}, {100, c.max_h + 1}, {4096, 3200}, {4096, 4095}};
        for (const auto& [w, h] : too_large) {
            // One request comes to 38 bytes: 8 in front, 24 for the request and 6 for the stop.
            const std::vector<uint8_t> unit = spu_asking({{w, h}});
            EXPECT_LE(unit.size(), 53u);
            EXPECT_EQ(qiv_spudec_assemble(spu, unit.data(), static_cast<uint32_t>(unit.size()), 0),
                      QIV_SPU_ERR_PICTURE_SIZE)
                << w << "x" << h;
            EXPECT_EQ(spu->queue_head, nullptr);
            EXPECT_EQ(spu->queue_bytes, 0u);
            qiv_spudec_heartbeat(spu, 1000);
            EXPECT_EQ(qiv_spudec_visible(spu), 0);
            EXPECT_EQ(spu->image, nullptr);  // nothing was decoded
        }
        // Generous: refusing takes microseconds, decoding one such picture
        // took seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

        // A good request before a bad one in the same unit is refused with it;
        // what earlier units queued stays.
        const std::vector<uint8_t> good = spu_asking({{c.max_w, 50}});
        EXPECT_EQ(qiv_spudec_assemble(spu, good.data(), static_cast<uint32_t>(good.size()), 5000), QIV_SPU_OK);
        const size_t queued = queue_length(spu);
        EXPECT_GT(queued, 0u);
        const size_t bytes = spu->queue_bytes;
        // Kept to show that the refused unit below leaves no entry behind the old tail.
        const spu_packet_tag* tail = spu->queue_tail;
        // The first request alone would be accepted; the second is one row too tall.
        const std::vector<uint8_t> mixed = spu_asking({{100, 50}, {c.max_w, c.max_h + 1}});
        EXPECT_EQ(qiv_spudec_assemble(spu, mixed.data(), static_cast<uint32_t>(mixed.size()), 6000),
                  QIV_SPU_ERR_PICTURE_SIZE);
        EXPECT_EQ(queue_length(spu), queued);
        EXPECT_EQ(spu->queue_bytes, bytes);
        EXPECT_EQ(spu->queue_tail, tail);
        EXPECT_EQ(tail->next, nullptr);

        // The frame's own size decodes (rows the data does not reach stay colour 0).
        qiv_spudec_heartbeat(spu, 5000);
        EXPECT_EQ(qiv_spudec_visible(spu), 1);
        EXPECT_EQ(spu->pal_width, c.max_w);
        EXPECT_EQ(spu->pal_height, 50u);
        qiv_spudec_reset(spu);
        // The full-size decode is left out for the two setups whose limits exceed the pixel count
        // of 1920 x 1080.
        if (c.max_w * c.max_h <= 1920u * 1080u) {
            const std::vector<uint8_t> full = spu_asking({{c.max_w, c.max_h}});
            EXPECT_EQ(qiv_spudec_assemble(spu, full.data(), static_cast<uint32_t>(full.size()), 0), QIV_SPU_OK);
            qiv_spudec_heartbeat(spu, 0);
            EXPECT_EQ(spu->pal_width, c.max_w);
            EXPECT_EQ(spu->pal_height, c.max_h);
        }
        qiv_spudec_free(spu);
    }
}

// Statuses of malformed units.
TEST(QivSpudec, AssembleStatuses) {
    spudec_tag* spu = decoder_720x576(grey_palette());
    SpuPicture s;
    s.rows = pattern_rows(2);
    const std::vector<uint8_t> good = make_spu(s);
    // A fragment that merely leaves the unit unfinished is a success, not an error.
    EXPECT_EQ(qiv_spudec_assemble(spu, good.data(), 10, 0), QIV_SPU_OK);  // a first fragment
    EXPECT_EQ(qiv_spudec_assemble(spu, good.data() + 10, static_cast<uint32_t>(good.size() - 10), 0), QIV_SPU_OK);
    const size_t queued = queue_length(spu);
    EXPECT_GT(queued, 0u);
    EXPECT_EQ(qiv_spudec_assemble(spu, nullptr, 10, 0), QIV_SPU_ERR_PACKET);
    EXPECT_EQ(qiv_spudec_assemble(spu, good.data(), 1, 0), QIV_SPU_ERR_PACKET);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_EQ(qiv_spudec_assemble(spu, longer.data(), static_cast<uint32_t>(longer.size()), 0), QIV_SPU_ERR_PACKET);
    EXPECT_EQ(qiv_spudec_assemble(spu, good.data(), 10, 0), QIV_SPU_OK);
    // Ten bytes are pending, so a whole unit on top of them passes the declared size; the pending
    // part is dropped with it.
    EXPECT_EQ(qiv_spudec_assemble(spu, good.data(), static_cast<uint32_t>(good.size()), 0), QIV_SPU_ERR_PACKET);
    std::vector<uint8_t> broken = good;
    be16(broken, 2, static_cast<uint32_t>(broken.size()));  // the chain points past the unit
    EXPECT_EQ(qiv_spudec_assemble(spu, broken.data(), static_cast<uint32_t>(broken.size()), 0), QIV_SPU_ERR_PACKET);
    // None of the failed calls added to the queue or removed from it.
    EXPECT_EQ(queue_length(spu), queued);
    qiv_spudec_free(spu);
}

// A scaled picture that reaches past the display is made only where the
// display shows it, pixel for pixel the same there. A frame told as 721 x 20
// makes the vertical scale about 26: the whole scaled picture of a tall
// request would be millions of pixels.
TEST(QivSpudec, AScaledPictureIsMadeOnlyWhereTheDisplayShowsIt) {
    const auto pal = grey_palette();
    auto drawn = [&](uint32_t col, uint32_t dys) {
        // A width of 721 keeps the told size; 720 or less would be taken as a DVD frame and the
        // steep vertical scale would be lost.
        spudec_tag* spu = qiv_spudec_new_scaled(pal.data(), 721, 20, nullptr, 0);
        SpuPicture s;
        s.col = col, s.row = 2;
        s.rows = pattern_rows(9);  // 300 x 8 shown
        feed(spu, make_spu(s), 0);
        qiv_spudec_heartbeat(spu, 0);
        Drawn d;
        // The display width stays at 720 in each call, and both scales depend on it alone. A
        // change of dys therefore moves only the lower edge of the visible part.
        qiv_spudec_draw_scaled(&d, spu, 720, dys, record);
        qiv_spudec_free(spu);
        return d;
    };
    // The whole picture: scale 255/256 across, 6624/256 down.
    const Drawn whole = drawn(10, 4000);
    ASSERT_EQ(whole.calls, 1);
    EXPECT_EQ(whole.x, 9);
    // Start 2 * 6624 / 256 = 51.75 is rounded down to 51; the height is 8 * 6624 / 256 = 207.
    EXPECT_EQ(whole.y, 51);
    EXPECT_EQ(whole.w, 298);
    EXPECT_EQ(whole.h, 207);
    // Placed further right on a display 100 rows high: the part up to its
    // right and lower edges.
    const Drawn cut = drawn(600, 100);
    ASSERT_EQ(cut.calls, 1);
    EXPECT_EQ(cut.x, 597);
    EXPECT_EQ(cut.y, 51);
    // 123 of the 298 scaled columns fit before the right edge, and below 49 of the 207 rows before
    // the lower one.
    EXPECT_EQ(cut.w, 720 - 597);
    EXPECT_EQ(cut.h, 100 - 51);
    EXPECT_EQ(cut.stride % 8, 0);
    for (int y = 0; y < cut.h; ++y) {
        for (int x = 0; x < cut.w; ++x) {
            // Both images start at the top left of the same picture, so equal coordinates mean
            // equal pixels; only the strides differ.
            ASSERT_EQ(cut.grey[y * cut.stride + x], whole.grey[y * whole.stride + x]) << x << "," << y;
            ASSERT_EQ(cut.alpha[y * cut.stride + x], whole.alpha[y * whole.stride + x]) << x << "," << y;
        }
        for (int x = cut.w; x < cut.stride; ++x) ASSERT_EQ(cut.alpha[y * cut.stride + x], 0);
    }
    // Wholly off the display: nothing drawn.
    EXPECT_EQ(drawn(10, 40).calls, 0);
}

TEST(QivSpudec, HostileSubPicturesStayInsideTheirBuffers) {
    const auto pal = grey_palette();
    spudec_tag* spu = decoder_720x576(pal);
    // Takes a unit through its whole life: feed, show, draw at several widths, box, reset. The
    // unit may be refused, in which case the same calls run without a picture. Apart from the size
    // limits no result is compared.
    auto run = [&](const std::vector<uint8_t>& data) {
        feed(spu, data, 0);
        qiv_spudec_heartbeat(spu, 1u << 30);
        // Coordinates have 12 bits: columns 0 to 4095 make 4096 pixels, while the rows are end
        // minus start, at most 4095.
        ASSERT_LE(spu->width, 4096u);
        ASSERT_LE(spu->height, 4095u);
        // Covers the unscaled width, an enlargement and strong reductions down to a single column.
        for (uint32_t dxs : {720u, 1280u, 100u, 1u}) {
            Drawn d;
            qiv_spudec_draw_scaled(&d, spu, dxs, 576, record);
        }
        uint32_t box[4];
        qiv_spudec_calc_bbox(spu, 1920, 1080, box);
        // The decoder is shared by all the units here, so nothing of one may reach the next.
        qiv_spudec_reset(spu);
    };

    // Largest coordinates, RLE offsets past the control start and crossed fields.
    SpuPicture s;
    s.rows = pattern_rows(2);
    std::vector<uint8_t> big = make_spu(s);
    const uint32_t control = static_cast<uint32_t>(big[2]) << 8 | big[3];
    // Skips the date and the link of the first sequence, then searches for the coordinates
    // command. This works because no palette or alpha byte before it has the value 5.
    size_t coords = control + 4;
    while (big[coords] != 0x05) ++coords;
    const uint8_t widest[6] = {0x00, 0x0F, 0xFF, 0x00, 0x0F, 0xFF};  // columns 0..4095, rows 0..4095
    std::copy(widest, widest + 6, big.begin() + static_cast<std::ptrdiff_t>(coords) + 1);
    run(big);
    std::vector<uint8_t> far = make_spu(s);
    size_t rle = control + 4;
    while (far[rle] != 0x06) ++rle;
    // Both field offsets now point far beyond the unit.
    be16(far, rle + 1, 0xFFFF);
    be16(far, rle + 3, 0xFFFF);
    run(far);
    std::vector<uint8_t> crossed = make_spu(s);
    // The even field now starts at 60 and the odd one at 4, the reverse of the usual order.
    be16(crossed, rle + 1, 60);
    be16(crossed, rle + 3, 4);
    run(crossed);
    std::vector<uint8_t> cut = make_spu(s);  // commands running off the end
    // Ends the unit after two of the six coordinate bytes.
    cut.resize(coords + 3);
    be16(cut, 0, static_cast<uint32_t>(cut.size()));
    // The second sequence is gone, so the first links to itself; otherwise the unit would be
    // dropped for its chain and the cut command never reached.
    be16(cut, control + 2, control);
    run(cut);

    // Random SPUs with a valid chain and random bodies.
    std::mt19937 rng(12345);
    // The generator is seeded with a constant, so a failing round can be repeated.
    for (int iter = 0; iter < 3000; ++iter) {
        const size_t size = 8 + rng() % 300;
        std::vector<uint8_t> d(size);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        be16(d, 0, static_cast<uint32_t>(size));
        // Lies between 4 and size - 4, so the date and link of the last sequence always fit; with
        // the smallest size, 8, it is 4.
        const uint32_t last = 4 + rng() % static_cast<uint32_t>(size - 7);
        // Three times out of four the control offset leads straight to that valid sequence,
        // otherwise to a random place in the unit.
        be16(d, 2, rng() % 4 == 0 ? static_cast<uint32_t>(rng() % size) : last);
        be16(d, last + 2, last);
        // Random bytes seldom form a known command, so about half the rounds put a value from 0 to
        // 6 first.
        if (last + 4 < size && rng() % 2) d[last + 4] = static_cast<uint8_t>(rng() % 7);
        run(d);
    }
    qiv_spudec_free(spu);
}

}  // namespace
