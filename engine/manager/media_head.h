// Media head parsers: the bit rate of a played file and the parts of it the
// player reads out of order at the start (an index at the end, the metadata
// tag at the start), from the first units of the file. RealMedia, ASF (WMV)
// and FLV; every other type gets a default rate and the first unit.
//
// The parsers read only the bytes they are given, never the file. Any
// thread; no state.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

// File types of vod_parse_media_head.
constexpr uint32_t MEDIA_TYPE_RM = 1;
constexpr uint32_t MEDIA_TYPE_ASF = 2;
constexpr uint32_t MEDIA_TYPE_FLV = 4;
constexpr uint32_t MEDIA_TYPE_OTHER = 5;

// Results: the head does not start as its type must (ASF), or a read of a
// skip ran past the data; an unknown chunk or no properties (RealMedia); a
// read past the data.
constexpr int32_t MEDIA_HEAD_ERR_BAD = -1;
constexpr int32_t MEDIA_HEAD_ERR_FORMAT = -2;
constexpr int32_t MEDIA_HEAD_ERR_SHORT = -4;
// The FLV head needs more data (the first tag does not end in the data).
constexpr int32_t MEDIA_HEAD_ERR_MORE_DATA = 18547;

// Bit rate of a file whose type has no parser (bits per second).
constexpr uint32_t MEDIA_DEFAULT_BIT_RATE = 2097152;

// Bounded reader over the given bytes. Reads past the end fail with -4 and
// move nothing.
struct MEDIA_READER {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

void media_reader_init(MEDIA_READER* r, const void* data, uint64_t size);
int32_t media_read_u8(MEDIA_READER* r, uint8_t* v);
int32_t media_read_u16_be(MEDIA_READER* r, uint16_t* v);
int32_t media_read_u32_be(MEDIA_READER* r, uint32_t* v);
int32_t media_read_u16_le(MEDIA_READER* r, uint16_t* v);
int32_t media_read_u32_le(MEDIA_READER* r, uint32_t* v);
int32_t media_read_u64_le(MEDIA_READER* r, uint64_t* v);
// -4 when fewer than n bytes are left.
int32_t media_read_copy(MEDIA_READER* r, void* out, uint64_t n);
// -1 when fewer than n bytes are left.
int32_t media_read_skip(MEDIA_READER* r, uint64_t n);

// Fixed-position fields: le_get_* / be_get_* of engine/runtime/byte_cursor.h.

// The onMetaData properties of an FLV file; numbers are the doubles'
// values truncated to 64-bit integers.
struct FLV_METADATA {
    uint32_t hasKeyframes;
    uint32_t hasVideo;
    uint32_t hasAudio;
    uint32_t hasMetadata;
    uint32_t hasCuePoints;
    uint32_t canSeekToEnd;
    int64_t audiocodecid;
    int64_t audiosamplerate;
    int64_t audiodatarate;
    int64_t audiosamplesize;
    int64_t audiodelay;
    uint32_t stereo;
    int64_t videocodecid;
    int64_t framerate;
    int64_t videodatarate;
    int64_t height;
    int64_t width;
    int64_t datasize;
    int64_t audiosize;
    int64_t videosize;
    int64_t filesize;
    int64_t lasttimestamp;
    int64_t lastvideoframetimestamp;
    int64_t lastkeyframetimestamp;
    int64_t lastkeyframelocation;
    uint32_t keyframe_count;
    double* filepositions;  // always null after parsing
    double* times;          // always null after parsing
    int64_t duration;
};

// The first bytes of an FLV file.
struct FLV_HEAD {
    uint8_t signature[3];
    uint8_t version;
    uint8_t flags;
    uint32_t header_size;  // bytes 5 to 8, big-endian
    uint8_t tag_type;      // the first tag's
    uint32_t data_size;    // u24
    uint32_t timestamp;    // u24
    uint8_t timestamp_ext;
    uint32_t stream_id;  // u24
    uint32_t metadata_offset;
    uint32_t metadata_size;
    uint32_t audio_rate;  // bits per second
    uint32_t video_rate;  // bits per second
};

// Parses the head of a file of the given type from its first length bytes
// and fills its bit rate and head ranges. extra may be null (unused).
// 0, -1, -2, -4, or for FLV the range list's error.
int32_t vod_parse_media_head(const void* data, uint32_t length, uint64_t file_size, uint32_t type,
                             RANGE_LIST* head_ranges, uint32_t* bit_rate, uint32_t* extra);

// The FLV header and first tag; the rates from its onMetaData. 0, or 18547
// when the data end before the first tag does (the rates are 0 then).
int32_t flv_parse_head(const void* data, uint32_t length, FLV_HEAD* out);
// Walks the AMF0 values of a script tag's data; out is zeroed first. 0, or
// -4 when a value runs past the data (what was read before stays).
int32_t flv_parse_metadata(const void* data, uint32_t length, FLV_METADATA* out);
