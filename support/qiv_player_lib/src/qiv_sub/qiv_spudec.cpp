// DVD sub-picture decoder.
#include "qiv_sub/qiv_spudec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "qiv_sub/qiv_vobsub.h"

namespace {

// Turns DVD sub-picture units into grey and alpha planes and hands them to a drawing callback.
// qiv_spudec_assemble joins fragments into one unit, checks its chain of control sequences and
// queues timed display requests; qiv_spudec_heartbeat takes the requests that are due, decodes
// their run-length data into an indexed image and colours it. The draw calls show the planes of
// the last request while the heartbeat's time lies within its display time, scaled when the
// display differs from the frame. So the heartbeat has to run before a draw can show anything.
// Alpha is stored negated: 0 is transparent, 1 is opaque.
constexpr uint32_t kFrameMaxWidth = 720;
constexpr uint32_t kFrameMaxHeight = 576;
constexpr size_t kExtradataLineMax = 1024;  // longer lines are read truncated

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = line[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// 0xRRGGBB -> 0x00YYUUVV (ITU-R BT.601, studio range).
uint32_t rgb_to_ycbcr(uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    // The added .5 rounds to nearest when the cast cuts the fraction. White (0xFFFFFF) gives 219 +
    // 16.5, cut to 235, and 128 for both colour differences: 0x00EB8080.
    const auto y = static_cast<uint32_t>((0.299 * r + 0.587 * g + 0.114 * b) * 219.0 / 255.0 + 16.5);
    const auto cb = static_cast<uint32_t>((-0.16874 * r - 0.33126 * g + 0.5 * b) * 224.0 / 255.0 + 128.5);
    const auto cr = static_cast<uint32_t>((0.5 * r - 0.41869 * g - 0.08131 * b) * 224.0 / 255.0 + 128.5);
    return (y & 0xff) << 16 | (cb & 0xff) << 8 | (cr & 0xff);
}

void parse_extradata_line(spudec_tag* spu, std::string_view view) {
    // sscanf needs a terminated string and the view points into the middle of the extradata, so
    // the line is copied.
    const std::string line(view.substr(0, kExtradataLineMax));
    const char* s = line.c_str();
    if (line.rfind("size: ", 0) == 0) {
        int w = 0, h = 0;
        if (std::sscanf(s + 6, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            spu->orig_frame_width = static_cast<uint32_t>(w);
            spu->orig_frame_height = static_cast<uint32_t>(h);
        }
    } else if (line.rfind("palette: ", 0) == 0) {
        unsigned int pal[16];
        // Only a full set of 16 entries replaces the palette; a shorter line changes nothing and
        // leaves the automatic grey palette as it was.
        if (std::sscanf(s + 9, "%x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x", &pal[0], &pal[1],
                        &pal[2], &pal[3], &pal[4], &pal[5], &pal[6], &pal[7], &pal[8], &pal[9], &pal[10], &pal[11],
                        &pal[12], &pal[13], &pal[14], &pal[15]) == 16) {
            for (int i = 0; i < 16; ++i) spu->global_palette[i] = qiv_vobsub_palette_to_yuv(pal[i]);
            spu->auto_palette = 0;
        }
    } else if (starts_with_nocase(line, "forced subs: on")) {
        spu->forced_subs_only = 1;
    } else if (line.rfind("custom colors: ON, tridx: ", 0) == 0) {
        unsigned int tridx = 0, col[4];
        if (std::sscanf(s + 26, "%x, colors: %x, %x, %x, %x", &tridx, &col[0], &col[1], &col[2], &col[3]) == 5) {
            for (int i = 0; i < 4; ++i) {
                spu->cuspal[i] = rgb_to_ycbcr(col[i]);
                // tridx is read as hex, so each of its four digits is a flag: for 1000 bit 12 is
                // set and colour 0 becomes transparent, while 0001 marks colour 3. Bit 31 of the
                // custom entry carries that mark to qiv_spudec_apply_palette_crop, and is free
                // because the colour uses only the lower 24 bits.
                if (tridx & (1u << (12 - 4 * i))) spu->cuspal[i] |= 1u << 31;
            }
            spu->custom = 1;
        }
    }
}

void parse_extradata(spudec_tag* spu, const uint8_t* data, uint32_t len) {
    // The length alone tells the two forms apart: 64 bytes are 16 big-endian palette words, and
    // other lengths are read as text lines.
    if (len == 64) {
        for (int i = 0; i < 16; ++i) spu->global_palette[i] = AV_RB32(data + 4 * i);
        spu->auto_palette = 0;
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(data), len);
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        parse_extradata_line(spu, line);
    }
}

void free_packet(spu_packet_tag* packet) {
    if (!packet) return;
    std::free(packet->packet);
    std::free(packet);
}

// Detaches the oldest request; the caller owns it and frees it with free_packet. The tail is
// cleared with the last request, or queue_display would link onto freed memory.
spu_packet_tag* queue_pop(spudec_tag* spu) {
    spu_packet_tag* packet = spu->queue_head;
    if (!packet) return nullptr;
    spu->queue_head = packet->next;
    if (!spu->queue_head) spu->queue_tail = nullptr;
    packet->next = nullptr;
    spu->queue_bytes -= std::min<size_t>(spu->queue_bytes, packet->packet_size);
    return packet;
}

// Saturating conversions for values that go into 32-bit fields.
uint32_t sat_u32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
int32_t sat_i32(uint64_t v) { return v > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int32_t>(v); }

// The time stamp is signed and may lie before zero: pts -3000 with a date of 2048 would be -952
// and becomes 0. The sum is made in 64 bits, so it cannot overflow.
uint32_t time_at(int32_t pts, uint32_t date) {
    const int64_t t = static_cast<int64_t>(pts) + date;
    return t < 0 ? 0u : sat_u32(static_cast<uint64_t>(t));
}

// Reads the control sequences of the whole SPU in the joining buffer (its
// chain already checked) and queues a display request after each sequence
// that has the display on.
// What a packet's control sequences set: display times, placement and the
// offsets of the two fields' run-length data.
struct SpuControl {
    uint32_t start_pts = 0;
    uint32_t end_pts = 0;
    uint32_t current_nibble[2] = {0, 0};
    uint32_t start_col = 0, end_col = 0, start_row = 0, end_row = 0, width = 0, height = 0, stride = 0;
    // Nothing sets this back to false within a unit, so sequences after the first start command
    // can queue a request too, such as one that only moves the end time or changes the alpha.
    bool display = false;
    bool forced = false;
};

// The display area of command 0x05 (six bytes at `at`).
void read_coordinates(SpuControl& c, const uint8_t* at) {
    // Each three bytes hold two 12-bit numbers. Bytes 00 02 CF make 0x0002CF: start column 0, end
    // column 719, so the width is 720, which is also the stride as it is a multiple of 8.
    const uint32_t a = static_cast<uint32_t>(at[0]) << 16 | AV_RB16(at + 1);
    const uint32_t b = static_cast<uint32_t>(at[3]) << 16 | AV_RB16(at + 4);
    c.start_col = a >> 12;
    c.end_col = a & 0xfff;
    c.width = c.end_col < c.start_col ? 0 : c.end_col - c.start_col + 1;
    c.stride = (c.width + 7) & ~7u;
    c.start_row = b >> 12;
    c.end_row = b & 0xfff;
    c.height = c.end_row < c.start_row ? 0 : c.end_row - c.start_row;
}

// Runs the commands of one control sequence from `off` (time t) until its end
// command or the end of the packet.
void run_commands(spudec_tag* spu, const uint8_t* p, uint32_t size, uint32_t off, uint32_t t, SpuControl& c) {
    // The bytes a command's arguments need; -1 ends the sequence.
    auto args = [](uint8_t type) -> int32_t {
        switch (type) {
            case 0x00:
            case 0x01:
            case 0x02:
                return 0;
            case 0x03:
            case 0x04:
                return 2;
            case 0x05:
                return 6;
            case 0x06:
                return 4;
            default:
                return -1;
        }
    };
    // Palette and alpha go straight into the decoder, the remaining values into c; queue_display
    // joins both into a request. The loop ends at the first unknown type, which includes the end
    // command 0xFF, or when the arguments would run past the received bytes.
    while (off < size) {
        const uint8_t type = p[off++];
        const int32_t need = args(type);
        if (need < 0 || off + static_cast<uint32_t>(need) > size) return;
        const uint8_t* a = p + off;
        switch (type) {
            case 0x00:  // forced start
            case 0x01:  // start
                c.start_pts = t;
                // Open end for now; process_control closes it with the date of the next sequence
                // when there is one.
                c.end_pts = QIV_SPU_NO_END;
                c.display = true;
                c.forced = type == 0x00;
                break;
            case 0x02:  // stop
                c.end_pts = t;
                break;
            case 0x03:  // palette
                spu->palette[0] = a[0] >> 4;
                spu->palette[1] = a[0] & 0xf;
                spu->palette[2] = a[1] >> 4;
                spu->palette[3] = a[1] & 0xf;
                break;
            case 0x04: {  // alpha; fades within one display are kept at their highest value
                const uint32_t alpha[4] = {static_cast<uint32_t>(a[0] >> 4), static_cast<uint32_t>(a[0] & 0xf),
                                           static_cast<uint32_t>(a[1] >> 4), static_cast<uint32_t>(a[1] & 0xf)};
                // With the display on, a colour already at 15 stays there when a fade sets it to
                // 8.
                for (int i = 0; i < 4; ++i) spu->alpha[i] = c.display ? std::max(alpha[i], spu->alpha[i]) : alpha[i];
                break;
            }
            case 0x05:  // coordinates
                read_coordinates(c, a);
                break;
            case 0x06:  // RLE offsets
                // Offsets come in bytes; RleReader counts in nibbles, so byte 4 becomes nibble 8.
                // The first offset belongs to the even rows, the second to the odd ones.
                c.current_nibble[0] = 2 * AV_RB16(a);
                c.current_nibble[1] = 2 * AV_RB16(a + 2);
                break;
            default:
                break;
        }
        off += static_cast<uint32_t>(need);
    }
}

// Queues a copy of the packet to be shown as the control sequences say;
// dropped when the queue is full or memory runs out.
void queue_display(spudec_tag* spu, const uint8_t* p, uint32_t size, uint32_t control_start, const SpuControl& c) {
    if (spu->queue_bytes + size > QIV_SPU_QUEUE_MAX_BYTES) return;
    auto* packet = static_cast<spu_packet_tag*>(std::calloc(1, sizeof(spu_packet_tag)));
    if (!packet) return;
    packet->packet = static_cast<uint8_t*>(std::malloc(size));
    if (!packet->packet) {
        std::free(packet);
        return;
    }
    // A copy, because the joining buffer is overwritten by the next unit while this request may
    // still wait for its time.
    std::memcpy(packet->packet, p, size);
    packet->packet_size = size;
    packet->start_pts = c.start_pts;
    packet->end_pts = c.end_pts;
    packet->current_nibble[0] = c.current_nibble[0];
    packet->current_nibble[1] = c.current_nibble[1];
    packet->start_row = static_cast<int32_t>(c.start_row);
    packet->end_row = static_cast<int32_t>(c.end_row);
    packet->start_col = static_cast<int32_t>(c.start_col);
    packet->end_col = static_cast<int32_t>(c.end_col);
    packet->width = static_cast<int32_t>(c.width);
    packet->height = static_cast<int32_t>(c.height);
    packet->stride = static_cast<int32_t>(c.stride);
    packet->control_start = control_start;
    // Colours are frozen here: later units may change the decoder's own palette and alpha before
    // this request is due.
    for (int i = 0; i < 4; ++i) {
        packet->alpha[i] = spu->alpha[i];
        packet->palette[i] = static_cast<uint32_t>(spu->palette[i]);
    }
    packet->is_forced = c.forced ? 1 : 0;
    if (spu->queue_tail)
        spu->queue_tail->next = packet;
    else
        spu->queue_head = packet;
    spu->queue_tail = packet;
    spu->queue_bytes += size;
}

// Drops the requests queued after `last` (the queue's tail before a unit
// was read; NULL when the queue was empty).
void unqueue_after(spudec_tag* spu, spu_packet_tag* last) {
    spu_packet_tag* p = last ? last->next : spu->queue_head;
    while (p) {
        spu_packet_tag* next = p->next;
        spu->queue_bytes -= std::min<size_t>(spu->queue_bytes, p->packet_size);
        free_packet(p);
        p = next;
    }
    if (last)
        last->next = nullptr;
    else
        spu->queue_head = nullptr;
    spu->queue_tail = last;
}

// Walks the packet's chain of control sequences; each one that shows the
// picture queues it for display. A picture larger than the frame refuses the
// whole unit (QIV_SPU_ERR_PICTURE_SIZE).
int32_t process_control(spudec_tag* spu, int32_t pts) {
    const uint8_t* p = spu->packet;
    const uint32_t size = spu->packet_offset;  // bytes actually received
    if (size < 4) return QIV_SPU_ERR_PACKET;
    spu_packet_tag* const last_before = spu->queue_tail;
    const uint32_t control_start = AV_RB16(p + 2);
    uint32_t start_off = 0;
    uint32_t next_off = control_start;
    // One set of values for the whole chain: a sequence changes only what its commands name, and
    // the rest carries over from the sequences before.
    SpuControl c;
    // The last sequence links to itself, which makes both offsets equal and ends the loop.
    while (start_off != next_off) {
        // A sequence header is 4 bytes and each link must move forward.
        if (next_off <= start_off || next_off + 4 > size) break;
        start_off = next_off;
        const uint32_t date = AV_RB16(p + start_off) * 1024;
        next_off = AV_RB16(p + start_off + 2);
        run_commands(spu, p, size, start_off + 4, time_at(pts, date), c);
        if (!c.display) continue;
        // The end is one tick before the next sequence's date: pts 1000 and a next date of 50 give
        // 1000 + 51200 - 1 = 52199. In the last sequence an open end stays open.
        if (c.end_pts == QIV_SPU_NO_END && start_off != next_off && next_off + 4 <= size) {
            const int64_t end = static_cast<int64_t>(pts) + static_cast<int64_t>(AV_RB16(p + next_off)) * 1024 - 1;
            c.end_pts = end <= 0 ? 0u : sat_u32(static_cast<uint64_t>(end));
        }
        if (c.end_pts == 0) continue;
        // Requests from earlier sequences of this unit may already be queued; they are taken back,
        // so a refused unit leaves nothing to show.
        if (c.width > spu->max_picture_width || c.height > spu->max_picture_height) {
            unqueue_after(spu, last_before);
            return QIV_SPU_ERR_PICTURE_SIZE;
        }
        queue_display(spu, p, size, control_start, c);
    }
    return QIV_SPU_OK;
}

// Grey levels for the colours in use when the decoder has no palette.
void compute_palette(spudec_tag* spu, const spu_packet_tag* packet) {
    bool used[16] = {};
    int cused = 0;
    for (int i = 0; i < 4; ++i)
        if (packet->alpha[i] && !used[packet->palette[i] & 0xf]) {
            used[packet->palette[i] & 0xf] = true;
            ++cused;
        }
    if (cused == 0) return;
    // Spreads the visible colours evenly from the start level up to 0xF0; for a start level of 0
    // and three colours the step is 240 / 2 = 120 and the levels are 0, 120 and 240. A single
    // colour gets mid grey, which also avoids a division by zero.
    int start, step;
    if (cused == 1) {
        start = 0x80;
        step = 0;
    } else {
        start = spu->font_start_level;
        step = (0xF0 - spu->font_start_level) / (cused - 1);
    }
    bool assigned[16] = {};
    for (int i = 0; i < 4; ++i) {
        const uint32_t color = packet->palette[i] & 0xf;
        if (packet->alpha[i] && !assigned[color]) {
            assigned[color] = true;
            // The level is the luma byte, bits 16 to 23, where qiv_spudec_apply_palette_crop looks
            // for it; two entries with the same colour share one level.
            spu->global_palette[color] = static_cast<uint32_t>(start & 0xff) << 16;
            start += step;
        }
    }
}

// Grey and alpha share one allocation of twice the size, so aimage points into image and must not
// be freed by itself. A larger buffer is kept for smaller pictures, and aimage then stays at the
// old offset; on failure the pointers are null and image_size is 0.
bool alloc_image(spudec_tag* spu, uint32_t stride, uint32_t height) {
    const size_t need = static_cast<size_t>(stride) * height;
    if (spu->image && spu->image_size >= need) return true;
    std::free(spu->image);
    std::free(spu->pal_image);
    spu->image = spu->aimage = spu->pal_image = nullptr;
    spu->image_size = 0;
    spu->pal_width = spu->pal_height = 0;
    spu->image = static_cast<uint8_t*>(std::malloc(2 * need));
    spu->pal_image = static_cast<uint8_t*>(std::malloc(need));
    if (!spu->image || !spu->pal_image) {
        std::free(spu->image);
        std::free(spu->pal_image);
        spu->image = spu->aimage = spu->pal_image = nullptr;
        return false;
    }
    spu->image_size = need;
    spu->aimage = spu->image + need;
    return true;
}

struct RleReader {
    const uint8_t* data;
    uint32_t control_start;  // nibbles at or past it read as 0
    uint32_t nibble[2];
    int field = 0;

    uint32_t get() {
        uint32_t& pos = nibble[field];
        // Reading past the data gives 0 and does not move the position. Such zeros decode to a
        // length of 0, the rest of the row, so process_data still moves on row by row and comes to
        // an end.
        if (pos / 2 >= control_start) return 0;
        uint32_t nib = data[pos / 2];
        nib = (pos % 2) ? (nib & 0xf) : (nib >> 4);
        ++pos;
        return nib;
    }
    void next_line() {
        // Each row starts on a whole byte: position 5 moves to 6. Then the other field takes over,
        // as rows alternate between even and odd.
        if (nibble[field] % 2) ++nibble[field];
        field ^= 1;
    }
};

// Decodes the run-length coded fields of a due request into the indexed
// image, then into the grey and alpha planes.
void process_data(spudec_tag* spu, spu_packet_tag* packet) {
    for (int i = 0; i < 4; ++i) {
        spu->palette[i] = static_cast<int32_t>(packet->palette[i] & 0xf);
        spu->alpha[i] = packet->alpha[i] & 0xf;
    }
    const auto width = static_cast<uint32_t>(packet->width);
    const auto height = static_cast<uint32_t>(packet->height);
    const auto stride = static_cast<uint32_t>(packet->stride);
    spu->pal_start_col = static_cast<uint32_t>(packet->start_col);
    spu->pal_start_row = static_cast<uint32_t>(packet->start_row);
    spu->scaled_frame_width = spu->scaled_frame_height = 0;
    if (width == 0 || height == 0 || !alloc_image(spu, stride, height)) {
        // An empty picture or a failed allocation leaves height 0, so qiv_spudec_visible answers 0
        // and the previous picture does not stay on.
        spu->pal_width = spu->pal_height = 0;
        spu->start_col = spu->pal_start_col;
        spu->start_row = spu->pal_start_row;
        spu->width = spu->height = 0;
        return;
    }
    spu->pal_width = width;
    spu->pal_height = height;
    // Rows the data does not reach stay colour 0.
    std::memset(spu->pal_image, 0, static_cast<size_t>(width) * height);

    // Nibbles are read only below the control start, which lies inside the copy.
    RleReader rd{packet->packet,
                 std::min(packet->control_start, packet->packet_size),
                 {packet->current_nibble[0], packet->current_nibble[1]}};
    const uint32_t odd_start = packet->current_nibble[1];
    uint32_t x = 0, y = 0;
    uint8_t* dst = spu->pal_image;
    // Stops at the last row, when the even field reaches the odd field's start
    // or when the odd field has passed the control start.
    while (rd.nibble[0] < odd_start && rd.nibble[1] / 2 <= rd.control_start && y < height) {
        // The code grows while its value is small: nibbles 1 6 give 0x16, length 5 and colour bits
        // 2; nibbles 0 1 2 3 give 0x123, length 72 and colour bits 3.
        uint32_t rle = rd.get();
        if (rle < 0x04) {  // codes of 8, 12 or 16 bits
            if (rle == 0) {
                rle = rd.get();
                if (rle < 0x04) rle = (rle << 4) | rd.get();
            }
            rle = (rle << 4) | rd.get();
        }
        // The command's first nibble sits at index 0 of palette and alpha but is chosen by the
        // code value 3, so the index is mirrored.
        const auto color = static_cast<uint8_t>(3 - (rle & 0x3));
        uint32_t len = rle >> 2;
        // Length 0 means up to the end of the row, and a longer run is cut there, so dst never
        // leaves the row. x stays below width, which keeps width - x above 0.
        if (len == 0 || len >= width - x) {
            len = width - x;  // the rest of the row
            std::memset(dst, color, len);
            dst += len;
            rd.next_line();
            x = 0;
            ++y;
        } else {
            std::memset(dst, color, len);
            dst += len;
            x += len;
        }
    }
    qiv_spudec_apply_palette_crop(spu, 0, 0, width, height);
}

// Cuts fully transparent rows off the top and bottom of the planes.
void cut_image(spudec_tag* spu) {
    if (spu->stride == 0 || spu->height == 0) {
        spu->height = 0;
        return;
    }
    const size_t total = static_cast<size_t>(spu->stride) * spu->height;
    size_t fy = 0;
    while (fy < total && !spu->aimage[fy]) ++fy;
    // No visible pixel at all: height 0 makes qiv_spudec_visible answer 0.
    if (fy == total) {
        spu->height = 0;
        return;
    }
    size_t ly = total - 1;
    while (ly > 0 && !spu->aimage[ly]) --ly;
    // With a stride of 720 a first visible byte at 2885 lies in row 4, so four rows go and the
    // start row moves down by 4. The row padding does not disturb the search, as it holds 0.
    const auto first_y = static_cast<uint32_t>(fy / spu->stride);
    const auto last_y = static_cast<uint32_t>(ly / spu->stride);
    spu->start_row += first_y;
    spu->height = last_y - first_y + 1;
    if (first_y > 0) {
        const size_t bytes = static_cast<size_t>(spu->stride) * spu->height;
        std::memmove(spu->image, spu->image + static_cast<size_t>(spu->stride) * first_y, bytes);
        std::memmove(spu->aimage, spu->aimage + static_cast<size_t>(spu->stride) * first_y, bytes);
    }
}

bool unscaled(const spudec_tag* spu, uint32_t dxs, uint32_t dys) {
    // An unknown frame side counts as unscaled, which also keeps the divisions by it in the
    // scaling code away from zero.
    return spu->orig_frame_width == 0 || spu->orig_frame_height == 0 ||
           (spu->orig_frame_width == dxs && spu->orig_frame_height == dys);
}

struct ScalePixel {
    uint32_t position;    // left (upper) source pixel
    uint32_t next;        // right (lower) source pixel
    uint32_t left_up;     // its weight, 1/65536
    uint32_t right_down;  // weight of the next one
};

void scale_table(uint32_t src_size, uint32_t tar_size, ScalePixel* table) {
    // The source must be at least 1 and the target at least 2, as delta_tar is a divisor;
    // make_scaled checks this before the call.
    const uint32_t delta_src = src_size - 1;
    const uint32_t delta_tar = tar_size - 1;
    const uint32_t last = src_size >= 2 ? src_size - 2 : 0;
    const uint32_t src_step = ((delta_src << 16) / delta_tar) & ~1u;
    uint32_t src = 0;
    for (uint32_t t = 0; t <= delta_tar; ++t, src += src_step) {
        // Positions are 16.16 fixed point. From 3 pixels to 5 the step is 131072 / 4 = 32768, so
        // target 1 lies half way between source 0 and 1 with a weight of 32768 for each.
        table[t].position = std::min(src >> 16, last);
        table[t].next = std::min(table[t].position + 1, src_size - 1);
        table[t].right_down = src & 0xffff;
        table[t].left_up = 0x10000 - table[t].right_down;
    }
}

// Undoes the stored negation: 0 stays 0 and 1 becomes 255.
inline uint32_t canon_alpha(uint8_t a) { return static_cast<uint8_t>(-a); }

void scale_image(uint32_t x, uint32_t y, const ScalePixel* tx, const ScalePixel* ty, spudec_tag* spu) {
    const size_t s = spu->stride;
    const size_t r0 = ty[y].position * s, r1 = ty[y].next * s;
    const size_t c0 = tx[x].position, c1 = tx[x].next;
    const size_t idx[4] = {r0 + c0, r0 + c1, r1 + c0, r1 + c1};
    uint64_t alpha[4], color[4];
    for (int i = 0; i < 4; ++i) {
        alpha[i] = canon_alpha(spu->aimage[idx[i]]);
        color[i] = spu->image[idx[i]];
    }
    uint64_t scale[4];
    // Each weight is the product of the horizontal and vertical share, times the alpha, so
    // transparent neighbours add no grey. The four shares sum to at most 65536, which makes the
    // shift by 16 bring the alpha back to 0..255.
    scale[0] = (static_cast<uint64_t>(tx[x].left_up) * ty[y].left_up >> 16) * alpha[0];
    scale[1] = (static_cast<uint64_t>(tx[x].right_down) * ty[y].left_up >> 16) * alpha[1];
    scale[2] = (static_cast<uint64_t>(tx[x].left_up) * ty[y].right_down >> 16) * alpha[2];
    scale[3] = (static_cast<uint64_t>(tx[x].right_down) * ty[y].right_down >> 16) * alpha[3];
    const size_t scaled = static_cast<size_t>(y) * spu->scaled_stride + x;
    uint64_t grey = (color[0] * scale[0] + color[1] * scale[1] + color[2] * scale[2] + color[3] * scale[3]) >> 24;
    uint64_t a = (scale[0] + scale[1] + scale[2] + scale[3]) >> 16;
    a = std::min<uint64_t>(a, 255);
    grey = std::min(grey, a);
    spu->scaled_image[scaled] = static_cast<uint8_t>(grey);
    spu->scaled_aimage[scaled] = static_cast<uint8_t>(-static_cast<uint8_t>(a));
}

void drop_scaled(spudec_tag* spu) {
    std::free(spu->scaled_image);
    spu->scaled_image = spu->scaled_aimage = nullptr;
    spu->scaled_image_size = 0;
}

// Makes the scaled planes for a display of dxs x dys; false when the
// picture cannot be scaled (too large or no memory).
bool make_scaled(spudec_tag* spu, uint32_t dxs, uint32_t dys) {
    // Factors are in 1/256: for a frame width of 720 and a display of 1440, scalex is 512, and a
    // 200-pixel picture becomes 400 wide.
    const uint64_t scalex = 256ull * dxs / spu->orig_frame_width;
    const auto scaley = static_cast<uint64_t>(256.0 * 23.0 * dxs / (32.0 * spu->orig_frame_height));
    const uint64_t sw = spu->width * scalex / 256;
    const uint64_t sh = spu->height * scaley / 256;
    const uint64_t sstride = (sw + 7) & ~7ull;
    if (sw > QIV_SPU_MAX_SCALED_SIDE || sh > QIV_SPU_MAX_SCALED_SIDE || sstride * sh > QIV_SPU_MAX_SCALED_PLANE) {
        drop_scaled(spu);
        return false;
    }
    spu->scaled_start_col = sat_u32(spu->start_col * scalex / 256);
    spu->scaled_start_row = sat_u32(spu->start_row * scaley / 256);
    // Only the part on the display is made: the rest could not be seen.
    const auto full_w = static_cast<uint32_t>(sw);
    const auto full_h = static_cast<uint32_t>(sh);
    // A picture 200 wide starting at column 1200 of a 1280 display keeps 80 columns; one that
    // starts beyond the edge gets 0.
    const uint32_t shown_w = spu->scaled_start_col < dxs ? std::min(full_w, dxs - spu->scaled_start_col) : 0;
    const uint32_t shown_h = spu->scaled_start_row < dys ? std::min(full_h, dys - spu->scaled_start_row) : 0;
    spu->scaled_width = shown_w;
    spu->scaled_height = shown_h;
    spu->scaled_stride = (shown_w + 7) & ~7u;
    const size_t need = static_cast<size_t>(spu->scaled_stride) * shown_h;
    if (!spu->scaled_image || spu->scaled_image_size < need) {
        drop_scaled(spu);
        // Nothing lies on the display: success without planes, a case qiv_spudec_draw_scaled tests
        // for.
        if (need == 0) return true;
        spu->scaled_image = static_cast<uint8_t*>(std::calloc(2, need));
        if (!spu->scaled_image) return false;
        spu->scaled_image_size = need;
        spu->scaled_aimage = spu->scaled_image + need;
    }
    const uint32_t w = spu->scaled_width, h = spu->scaled_height, st = spu->scaled_stride;
    if (full_w > 1 && full_h > 1 && spu->width > 0 && spu->height > 0) {
        // The tables span the whole scaled picture; the part shown is its top left.
        auto* tx = static_cast<ScalePixel*>(std::calloc(full_w, sizeof(ScalePixel)));
        auto* ty = static_cast<ScalePixel*>(std::calloc(full_h, sizeof(ScalePixel)));
        if (!tx || !ty) {
            std::free(tx);
            std::free(ty);
            return false;
        }
        scale_table(spu->width, full_w, tx);
        scale_table(spu->height, full_h, ty);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) scale_image(x, y, tx, ty, spu);
        std::free(tx);
        std::free(ty);
    } else {
        // Too thin to blend: drawn transparent.
        std::memset(spu->scaled_image, 0, 2 * static_cast<size_t>(st) * h);
    }
    if (w < st)
        for (uint32_t y = 0; y < h; ++y) std::memset(spu->scaled_aimage + static_cast<size_t>(y) * st + w, 0, st - w);
    spu->scaled_frame_width = dxs;
    spu->scaled_frame_height = dys;
    return true;
}

}  // namespace

spudec_tag* qiv_spudec_new_scaled(const uint32_t* palette, uint32_t frame_width, uint32_t frame_height,
                                  const uint8_t* extradata, uint32_t extradata_len) {
    auto* spu = static_cast<spudec_tag*>(std::calloc(1, sizeof(spudec_tag)));
    if (!spu) return nullptr;
    spu->orig_frame_width = frame_width;
    spu->orig_frame_height = frame_height;
    if (palette)
        std::memcpy(spu->global_palette, palette, sizeof(spu->global_palette));
    else
        spu->auto_palette = 1;
    if (extradata && extradata_len > 0) parse_extradata(spu, extradata, extradata_len);
    // The limit for picture sizes is taken from the size as told, before the DVD frame below
    // replaces small sizes.
    if (spu->orig_frame_width == 0 && spu->orig_frame_height == 0) {
        spu->max_picture_width = QIV_SPU_UNTOLD_FRAME_WIDTH;
        spu->max_picture_height = QIV_SPU_UNTOLD_FRAME_HEIGHT;
    } else {
        spu->max_picture_width = std::clamp(spu->orig_frame_width, QIV_SPU_MIN_FRAME_WIDTH, QIV_SPU_MAX_FRAME_WIDTH);
        spu->max_picture_height =
            std::clamp(spu->orig_frame_height, QIV_SPU_MIN_FRAME_HEIGHT, QIV_SPU_MAX_FRAME_HEIGHT);
    }
    // The sub-picture frame of a DVD is always full width, 480 or 576 high.
    if (spu->orig_frame_width <= kFrameMaxWidth && spu->orig_frame_height <= kFrameMaxHeight) {
        // A told size of 352x240 becomes 720x480, an untold one 720x576.
        spu->orig_frame_width = 720;
        spu->orig_frame_height = (spu->orig_frame_height == 480 || spu->orig_frame_height == 240) ? 480 : 576;
    }
    spu->scale_x = 256;
    spu->scale_y = 256;
    return spu;
}

spudec_tag* qiv_spudec_new(const uint32_t* palette) { return qiv_spudec_new_scaled(palette, 0, 0, nullptr, 0); }

void qiv_spudec_free(spudec_tag* spu) {
    if (!spu) return;
    while (spu->queue_head) free_packet(queue_pop(spu));
    std::free(spu->packet);
    std::free(spu->scaled_image);
    std::free(spu->image);
    std::free(spu->pal_image);
    std::free(spu);
}

int32_t qiv_spudec_assemble(spudec_tag* spu, const uint8_t* packet, uint32_t len, int32_t pts100) {
    if (!spu || !packet || len < 2) return QIV_SPU_ERR_PACKET;
    // packet_offset 0 means no unit is in progress; it is set back to 0 after each finished or
    // dropped unit, so the next fragment is read as a start.
    if (spu->packet_offset == 0) {
        // A new SPU: its size is in its first two bytes.
        const uint32_t size = AV_RB16(packet);
        if (len > size) return QIV_SPU_ERR_PACKET;  // fragment longer than its SPU: dropped
        if (spu->packet_reserve < size) {
            std::free(spu->packet);
            spu->packet = static_cast<uint8_t*>(std::malloc(size));
            spu->packet_reserve = spu->packet ? size : 0;
            if (!spu->packet) return QIV_SPU_ERR_NOMEM;
        }
        spu->packet_size = size;
        std::memcpy(spu->packet, packet, len);
        spu->packet_offset = len;
        spu->packet_pts = static_cast<uint32_t>(pts100);
    } else {
        if (static_cast<uint64_t>(spu->packet_offset) + len > spu->packet_size) {
            spu->packet_size = spu->packet_offset = 0;  // does not fit: the whole SPU is dropped
            return QIV_SPU_ERR_PACKET;
        }
        std::memcpy(spu->packet + spu->packet_offset, packet, len);
        spu->packet_offset += len;
    }
    // Complete (sizes are padded to even, so one byte may be missing)?
    if (spu->packet_offset != spu->packet_size && spu->packet_offset + 1 != spu->packet_size) return QIV_SPU_OK;
    int32_t status = QIV_SPU_ERR_PACKET;  // until the chain's last sequence is found
    uint32_t x = 0;
    // Walks the links before anything is queued. From offset 0 the bytes at x + 2 are the control
    // start; with sequences at 100 and 120, x goes 0, 100, 120, and the link at 120 pointing to
    // itself ends the walk. The test x >= 4 keeps the unit's own header from passing as a
    // sequence.
    while (x + 4 <= spu->packet_offset) {
        const uint32_t y = AV_RB16(spu->packet + x + 2);  // next control offset
        if (x >= 4 && x == y) {
            status = process_control(spu, static_cast<int32_t>(spu->packet_pts));
            break;
        }
        if (y <= x || y >= spu->packet_size) break;  // broken chain: dropped
        x = y;
    }
    spu->packet_offset = 0;
    return status;
}

void qiv_spudec_heartbeat(spudec_tag* spu, uint32_t pts100) {
    if (!spu) return;
    spu->now_pts = pts100;
    // Takes every request that is due, in queue order; after a jump in time several are decoded
    // and the last one remains. A head that is not yet due holds back those behind it.
    while (spu->queue_head && pts100 >= spu->queue_head->start_pts) {
        spu_packet_tag* packet = queue_pop(spu);
        spu->start_pts = packet->start_pts;
        spu->end_pts = packet->end_pts;
        spu->is_forced_sub = packet->is_forced;
        // Has to come before process_data, which colours the picture with the palette set here.
        if (spu->auto_palette) compute_palette(spu, packet);
        process_data(spu, packet);
        free_packet(packet);
        spu->spu_changed = 1;
    }
}

int32_t qiv_spudec_changed(spudec_tag* spu) {
    if (!spu) return 0;
    // Also 1 once the display time has passed, so the caller learns that the picture must go;
    // drawing does not clear that state.
    return (spu->spu_changed || spu->now_pts > spu->end_pts) ? 1 : 0;
}

int32_t qiv_spudec_visible(spudec_tag* spu) {
    if (!spu) return 0;
    // The end is exclusive, and height 0 stands for a picture with nothing visible.
    return (spu->start_pts <= spu->now_pts && spu->now_pts < spu->end_pts && spu->height > 0) ? 1 : 0;
}

void qiv_spudec_reset(spudec_tag* spu) {
    if (!spu) return;
    while (spu->queue_head) free_packet(queue_pop(spu));
    spu->queue_bytes = 0;
    spu->now_pts = 0;
    // An end of 0 hides the current picture at once, and the zero offset below forgets a
    // half-joined unit; palette, settings and allocated planes are kept.
    spu->end_pts = 0;
    spu->packet_size = spu->packet_offset = 0;
}

void qiv_spudec_apply_palette_crop(spudec_tag* spu, uint32_t crop_x, uint32_t crop_y, uint32_t crop_w,
                                   uint32_t crop_h) {
    if (!spu || !spu->pal_image || !spu->image) return;
    const uint32_t stride = (crop_w + 7) & ~7u;
    // Subtracting after the position check avoids the overflow that crop_x + crop_w could have.
    // The last test guards the planes, whose rows are padded to a multiple of 8.
    if (crop_x > spu->pal_width || crop_y > spu->pal_height || crop_w > spu->pal_width - crop_x ||
        crop_h > spu->pal_height - crop_y || static_cast<size_t>(stride) * crop_h > spu->image_size)
        return;
    uint8_t grey[4], alpha_neg[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t alpha = spu->alpha[i] & 0xf;
        // Doubles the 4-bit value to 8 bits: 0xF becomes 0xFF, and 8 becomes 0x88 (136), stored
        // negated as 120.
        alpha |= alpha << 4;
        if (spu->custom && (spu->cuspal[i] >> 31) != 0) alpha = 0;
        // Custom colours are indexed by the pixel value itself, the global palette through the
        // unit's palette entry.
        const uint32_t color = spu->custom ? spu->cuspal[i] : spu->global_palette[spu->palette[i] & 0xf];
        const uint32_t y = (color >> 16) & 0xff;
        grey[i] = static_cast<uint8_t>(std::min(y, alpha));
        alpha_neg[i] = static_cast<uint8_t>(-static_cast<uint8_t>(alpha));
    }
    const uint8_t* src = spu->pal_image + static_cast<size_t>(crop_y) * spu->pal_width + crop_x;
    for (uint32_t y = 0; y < crop_h; ++y) {
        uint8_t* dst = spu->image + static_cast<size_t>(y) * stride;
        uint8_t* dsta = spu->aimage + static_cast<size_t>(y) * stride;
        uint32_t x = 0;
        for (; x < crop_w; ++x) {
            const uint8_t c = src[x] & 3;
            dst[x] = grey[c];
            dsta[x] = alpha_neg[c];
        }
        // cut_image scans whole rows with their padding; an alpha other than 0 here would count as
        // a visible pixel.
        for (; x < stride; ++x) dst[x] = dsta[x] = 0;
        src += spu->pal_width;
    }
    spu->start_col = spu->pal_start_col + crop_x;
    spu->start_row = spu->pal_start_row + crop_y;
    spu->width = crop_w;
    spu->height = crop_h;
    spu->stride = stride;
    cut_image(spu);
    // The scaled image no longer matches.
    spu->scaled_frame_width = spu->scaled_frame_height = 0;
}

void qiv_spudec_calc_bbox(spudec_tag* spu, uint32_t dxs, uint32_t dys, uint32_t* bbox) {
    if (!spu || !bbox) return;
    if (unscaled(spu, dxs, dys)) {
        // The order is left, right, top, bottom; right and bottom lie just past the picture.
        bbox[0] = spu->start_col;
        bbox[1] = sat_u32(static_cast<uint64_t>(spu->start_col) + spu->width);
        bbox[2] = spu->start_row;
        bbox[3] = sat_u32(static_cast<uint64_t>(spu->start_row) + spu->height);
        return;
    }
    const uint64_t scalex = 256ull * dxs / spu->orig_frame_width;
    const uint64_t scaley = 256ull * dys / spu->orig_frame_height;
    // With a 720 frame on a 1440 display scalex is 512: start 100 and width 200 give 200 and 600.
    bbox[0] = sat_u32(spu->start_col * scalex >> 8);
    bbox[1] = sat_u32((static_cast<uint64_t>(spu->start_col) + spu->width) * scalex >> 8);
    bbox[2] = sat_u32(spu->start_row * scaley >> 8);
    bbox[3] = sat_u32((static_cast<uint64_t>(spu->start_row) + spu->height) * scaley >> 8);
}

void qiv_spudec_draw(spudec_tag* spu, qiv_spu_draw_fn draw, void* ctx) {
    if (!spu || !draw || !qiv_spudec_visible(spu) || !spu->image) return;
    draw(ctx, sat_i32(spu->start_col), sat_i32(spu->start_row), static_cast<int32_t>(spu->width),
         static_cast<int32_t>(spu->height), spu->image, spu->aimage, static_cast<int32_t>(spu->stride));
    // Cleared only after the callback ran, so a picture that was not drawn stays reported as
    // changed.
    spu->spu_changed = 0;
}

void qiv_spudec_draw_scaled(void* ctx, spudec_tag* spu, uint32_t dxs, uint32_t dys, qiv_spu_draw_fn draw) {
    if (!spu || !draw || !qiv_spudec_visible(spu)) return;
    if (spu->forced_subs_only && !spu->is_forced_sub) return;
    if (unscaled(spu, dxs, dys)) {
        qiv_spudec_draw(spu, draw, ctx);
        return;
    }
    // The scaled planes are reused until the display size changes or qiv_spudec_apply_palette_crop
    // resets the stored size.
    if (spu->scaled_frame_width != dxs || spu->scaled_frame_height != dys || !spu->scaled_image) {
        if (!make_scaled(spu, dxs, dys)) return;
    }
    if (!spu->scaled_image || spu->scaled_width == 0 || spu->scaled_height == 0) return;
    draw(ctx, sat_i32(spu->scaled_start_col), sat_i32(spu->scaled_start_row), static_cast<int32_t>(spu->scaled_width),
         static_cast<int32_t>(spu->scaled_height), spu->scaled_image, spu->scaled_aimage,
         static_cast<int32_t>(spu->scaled_stride));
    spu->spu_changed = 0;
}
