// VobSub reader: loads a VobSub pair (a text index ".idx" and an MPEG-2
// program stream ".sub" of DVD sub-picture packets, with an optional DVD
// ".ifo" for the palette) into per-stream packet queues and hands out the
// packet that is due at a play time.
//
// No locks: the subtitle manager serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

struct vobsub_packet_tag {
    uint32_t pts100;  // 90 kHz ticks; 0xFFFFFFFF for none
    int64_t filepos;  // offset in the ".sub" from the index
    int32_t size;
    uint8_t* data;  // the SPU bytes, owned
};

struct vobsub_stream_tag {
    char* id;  // language code from "id:", owned
    vobsub_packet_tag* packets;
    uint32_t packets_reserve;
    uint32_t packets_size;
    uint32_t current_index;  // next packet to hand out
};

struct vobsub_tag {
    uint32_t palette[16];   // 0x00YYUUVV
    int32_t delay;          // milliseconds
    uint32_t have_palette;  // 1 when the ".ifo" gave the palette
    uint32_t orig_frame_width;
    uint32_t orig_frame_height;
    uint32_t origin_x;
    uint32_t origin_y;
    vobsub_stream_tag* spu_streams;
    uint32_t spu_streams_size;
    uint32_t spu_streams_current;
    uint32_t spu_valid_streams_size;
};

constexpr uint32_t QIV_VOBSUB_NOPTS = 0xFFFFFFFFu;

// The selected stream (-1 none), process-wide.
extern int32_t vobsub_id;
// The configured stream counted as valid by every open: -2 until the first
// open copies vobsub_id into it.
extern int32_t qiv_vobsub_configured_id;

// The parts of a VobSub pair in memory. A part that is not present stands
// for a file that could not be read.
struct qiv_vobsub_part {
    const uint8_t* data;
    size_t size;
    int32_t present;
};
struct qiv_vobsub_input {
    qiv_vobsub_part idx;  // the text index
    qiv_vobsub_part sub;  // the program stream
    qiv_vobsub_part ifo;  // the DVD information file (palette and size), optional
};

// Loads a pair from memory (the one parser of the pair): without `force`,
// a missing index or program stream gives NULL. With a holder (a
// spudec_tag** passed as void*), creates the SPU decoder there (the holder
// is overwritten: the caller frees a decoder it held before).
vobsub_tag* qiv_vobsub_open_memory(const qiv_vobsub_input* in, int32_t force, void* spu_holder);
// Reads base + ".ifo" (or `ifo`), base + ".idx" and base + ".sub" whole and
// loads them with qiv_vobsub_open_memory.
vobsub_tag* qiv_vobsub_open(const char* base, const char* ifo, int32_t force, void* spu_holder);
void qiv_vobsub_close(vobsub_tag* vob);
int32_t qiv_vobsub_set_from_lang(vobsub_tag* vob, const char* languages);  // 0, or -1
// Size of the packet due at pts (seconds), or -1; data stays owned by the pair.
int32_t qiv_vobsub_get_packet(vobsub_tag* vob, float pts, uint8_t** data, int32_t* timestamp);
// Selected stream with an id: back to its first packet, then re-positioned to pts.
void qiv_vobsub_seek(vobsub_tag* vob, float pts);
// Re-positions the selected stream to the first packet of the last group due
// at pts (seconds).
void qiv_vobsub_reseek(vobsub_tag* vob, float pts);
// DVD VTS information file: picture size and the 16-colour palette (0 on
// success; the palette is only written on success).
int32_t qiv_vobsub_parse_ifo(const char* path, uint32_t* palette, uint32_t* width, uint32_t* height);
int32_t qiv_vobsub_parse_ifo_memory(const uint8_t* data, size_t size, uint32_t* palette, uint32_t* width,
                                    uint32_t* height);
// Index palette value 0xRRGGBB -> 0x00YYUUVV.
uint32_t qiv_vobsub_palette_to_yuv(uint32_t rgb);
