// MP4 segment writer: one H.264 video track in an ISO base media file, the
// samples written as they arrive into `mdat` and the box index (`moov`, an
// avc1 sample entry with the stream's avcC record) appended at the end.
//
// The file is written under a temporary name (the path followed by ".part")
// and renamed to the path only once it is complete, so the path never holds a
// half-written segment; a discarded or failed writer removes its temporary
// file. Layout of a finished file:
//   0   ftyp (32 bytes)    32  free (8 bytes)    40  mdat header (8 bytes)
//   48  the samples, one chunk each, in the order added    then moov.
#pragma once

#include <cstdint>

// Status codes of the writer.
constexpr int32_t QIV_MP4_OK = 0;
constexpr int32_t QIV_MP4_SEEK_FAILED = -1;  // finish: the mdat size could not be written at offset 40
constexpr int32_t QIV_MP4_NO_MEMORY = -2;
constexpr int32_t QIV_MP4_OPEN_FAILED = -3;   // the file cannot be opened (or the path is too long)
constexpr int32_t QIV_MP4_WRITE_FAILED = -4;  // a write failed; the segment is unusable
constexpr int32_t QIV_MP4_FULL = -5;          // more samples than the maximum given at creation
constexpr int32_t QIV_MP4_TOO_LARGE = -6;     // the sample would pass the 32-bit offsets of the file
constexpr int32_t QIV_MP4_BAD_ARGUMENT = -7;  // null or out-of-range argument, or an avcC without SPS/PPS

constexpr int32_t QIV_MP4_DEFAULT_MAX_SAMPLES = 1000;  // a maximum of 0 means this
constexpr uint32_t QIV_MP4_MDAT_OFFSET = 40;
constexpr uint64_t QIV_MP4_DATA_START = 48;
constexpr int64_t QIV_MP4_FIRST_DELTA_MS = 40;  // duration counted for a sample without a predecessor

// {count, value} runs of the time-to-sample and composition-offset tables.
struct qiv_mp4_run {
    uint32_t count;
    uint32_t value;
};

// The sample table. Every array holds the maximum sample count given at
// creation (stsc holds its single entry).
struct qiv_mp4_stbl {
    uint32_t stts_count;  // runs of sample durations; ends with the empty run {0, 0}
    qiv_mp4_run* stts;
    uint32_t stss_count;  // 1-based numbers of the keyframe samples
    uint32_t* stss;
    uint32_t stsc_count;  // {first chunk 1, samples per chunk 1, description 1}
    uint32_t stsc[3];
    uint32_t stsz_count;  // every sample's size
    uint32_t* stsz;
    uint32_t stco_count;  // every sample's file offset
    uint32_t* stco;
    uint32_t ctts_count;  // runs of composition offsets
    qiv_mp4_run* ctts;
};

// The movie's box tree, reduced to what a segment carries: one video track.
struct qiv_mp4_movie {
    uint32_t creation_time;  // seconds since 1904 (also the modification time)
    uint32_t time_scale;     // movie and media: 1000 (milliseconds)
    uint32_t duration;       // movie and track duration, set when finishing
    uint32_t next_track_id;  // 2
    uint32_t track_id;       // 1
    uint32_t width;          // pixels
    uint32_t height;
    uint32_t media_time_scale;
    uint64_t media_duration;  // sum of the sample deltas, milliseconds
    uint8_t* avcc;            // the avcC record, copied unchanged
    uint32_t avcc_length;
    qiv_mp4_stbl stbl;
};

struct qiv_mp4_writer {
    uint32_t mdat_offset;  // 40
    uint8_t mdat_head[8];  // 32-bit size (0 until finished) and "mdat"
    qiv_mp4_movie movie;
    uint32_t max_samples;
    int32_t fd;               // the open temporary file
    uint64_t bytes_written;   // bytes written to the file so far
    uint64_t data_end;        // end offset of the sample data (starts at 48)
    uint32_t prev_decode_ms;  // low 32 bits of the previous decode time; 0 means none
    int32_t failed;           // a write failed: later samples are refused, finish fails
    char* path;               // the segment's name
    char* temp_path;          // the name written until the file is complete
};

// Creates the writer: the box tree, a copy of the avcC record (it must declare
// at least one SPS and one PPS), the tables for max_samples samples (0: 1000),
// and the file with its head and the mdat header. Any file at `path` is
// removed first. 0, QIV_MP4_NO_MEMORY, QIV_MP4_OPEN_FAILED or
// QIV_MP4_BAD_ARGUMENT; on failure nothing is left and *writer is untouched.
int32_t qiv_mp4_create(qiv_mp4_writer** writer, const char* path, int32_t max_samples, int32_t width, int32_t height,
                       const uint8_t* avcc, int32_t avcc_length);

// Adds one sample (times in milliseconds). Data in Annex B form (beginning
// with 00 00 00 01) is written with 32-bit lengths in place of its start codes
// (three- and four-byte ones); when it holds only four-byte start codes it is
// converted in place. Other data is written unchanged (already
// length-prefixed). 0, or QIV_MP4_FULL, QIV_MP4_TOO_LARGE, QIV_MP4_WRITE_FAILED
// or QIV_MP4_BAD_ARGUMENT; a refused sample changes nothing.
int32_t qiv_mp4_add_sample(qiv_mp4_writer* writer, uint8_t* data, int32_t size, int32_t keyframe, int64_t decode_ms,
                           int64_t presentation_ms);

// Finishes the file: without discard, writes moov after the samples, patches
// the mdat size and renames the file to its path; with discard (or after a
// failed write), removes the temporary file. The writer is freed in every
// case. 0, QIV_MP4_SEEK_FAILED, QIV_MP4_WRITE_FAILED or QIV_MP4_NO_MEMORY
// (nothing is left at the path then); discarding answers 0.
int32_t qiv_mp4_finish(qiv_mp4_writer* writer, int32_t discard);
