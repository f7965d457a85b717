// Video segment reader: the platform's decoder of short H.264 movie files
// (one video track each). It opens a file, decodes its pictures in
// presentation order and hands each out as a bi-planar 4:2:0 sample buffer:
// a luma plane followed by a plane of interleaved Cb/Cr pairs at half height,
// described by four big-endian 32-bit words {luma offset from the base, luma
// row bytes, chroma offset, chroma row bytes}. On Linux it decodes with
// libavformat and libavcodec.
#pragma once

#include <cstdint>

// Pixel format codes of the output settings.
constexpr uint32_t VSR_PIXEL_420_VIDEO_RANGE = 0x34323076;  // '420v'
constexpr uint32_t VSR_PIXEL_420_FULL_RANGE = 0x34323066;   // '420f'

// Reader states.
constexpr int32_t VSR_STATUS_UNKNOWN = 0;
constexpr int32_t VSR_STATUS_READING = 1;
constexpr int32_t VSR_STATUS_COMPLETED = 2;
constexpr int32_t VSR_STATUS_FAILED = 3;
constexpr int32_t VSR_STATUS_CANCELLED = 4;

struct video_segment_reader;

// One decoded picture. The reader owns it until video_segment_sample_release.
struct video_segment_sample {
    uint8_t* base;           // start of the pixel buffer
    uint8_t plane_info[16];  // four big-endian words: luma offset, luma row bytes, chroma offset, chroma row bytes
    int32_t width;           // picture size in pixels
    int32_t height;
    uint32_t pixel_format;  // VSR_PIXEL_420_*
    int64_t time_us;        // presentation time in the file, microseconds (0 when it has none)
};

// Opens the file and prepares its first video track for reading into the
// pixel format given (VSR_PIXEL_420_*). NULL when the file cannot be opened,
// holds no video track or the track's decoder cannot start; *error (when not
// NULL) then holds a negative code.
video_segment_reader* video_segment_reader_open(const char* path, uint32_t pixel_format, int32_t* error);

// The track's natural size.
void video_segment_reader_natural_size(const video_segment_reader* reader, float* width, float* height);

// VSR_STATUS_*: reading until the last picture was handed out (completed) or
// decoding failed.
int32_t video_segment_reader_status(const video_segment_reader* reader);

// Decodes and hands out the next picture; NULL at the end or on failure.
video_segment_sample* video_segment_reader_copy_next(video_segment_reader* reader);

void video_segment_sample_release(video_segment_sample* sample);

// Stops reading; later copies answer NULL (status cancelled).
void video_segment_reader_cancel(video_segment_reader* reader);

void video_segment_reader_close(video_segment_reader* reader);
