// MP4 segment writer.
#include "qiv_decoder/qiv_mp4_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "platform/log.h"

namespace {

// Writes one H.264 video track as an MP4 file, a sample at a time. Creating a writer allocates the
// sample tables at full size and opens a temporary file with the file head and an mdat header
// whose size is still zero. Each added sample goes straight to the file at data_end, and only then
// enters the tables in memory. Finishing appends moov after the data, fills in the mdat size,
// closes the file and renames it to the final path, so an incomplete segment never stands under
// that name. Finishing also frees the writer, whatever the result.
constexpr const char* kLog = "qiv_mp4";
constexpr const char* kTempSuffix = ".part";
constexpr uint32_t kSecondsFrom1904To1970 = 2082844800u;
// Bytes of moov beside the avcC record and the tables (with room to spare).
constexpr size_t kMoovFixedBytes = 683;
constexpr size_t kMaxPath = 4096;

// ftyp (isom, 0x200, isom iso2 avc1 mp41) and free.
constexpr uint8_t kFileHead[40] = {0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,
                                   2,   0,   'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1',
                                   'm', 'p', '4', '1', 0,   0,   0,   8,   'f', 'r', 'e', 'e'};

// The identity transform: the picture is shown neither scaled nor turned.
constexpr uint32_t kMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// ---------------------------------------------------------------- files --

// Opens a file for writing, created or emptied, without following a symbolic
// link at the name; anything but a regular file is refused. The descriptor or
// -1 (errno set).
int open_for_writing(const char* path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging when the name belongs to a pipe. O_TRUNC is left
        // out; the file is emptied through its descriptor below.
        fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    int saved = 0;
    if (::fstat(fd, &st) != 0 || ::ftruncate(fd, 0) != 0) {
        saved = errno;
    } else if (!S_ISREG(st.st_mode)) {
        saved = EINVAL;
    }
    if (saved != 0) {
        ::close(fd);
        // close may change errno, so the first failure's code is put back for the caller's log
        // line.
        errno = saved;
        return -1;
    }
    return fd;
}

// Writes all `size` bytes at `offset`; false on any failure or short write.
bool write_at(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, since trying again could loop forever.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

void remove_file(const char* path) { ::unlink(path); }

// ---------------------------------------------------------------- avcC --

// Whether an avcC record is whole and declares at least one non-empty SPS
// and one PPS (without them no decoder can read the segment).
bool avcc_is_usable(const uint8_t* avcc, int32_t length) {
    if (avcc == nullptr || length < 7 || avcc[0] != 1) return false;
    const uint8_t* end = avcc + length;
    const uint8_t* p = avcc + 5;
    // The low five bits hold the number of SPS entries: 0xE1 means one. Each entry is a 16-bit
    // length followed by that many bytes, and p never moves past end because the rest is measured
    // before each step.
    const int sps = *p++ & 0x1F;
    if (sps == 0) return false;
    for (int i = 0; i < sps; ++i) {
        if (end - p < 2) return false;
        const int n = (p[0] << 8) | p[1];
        p += 2;
        if (n == 0 || end - p < n) return false;
        p += n;
    }
    if (end - p < 1) return false;
    // Unlike the SPS count, the PPS count uses the whole byte.
    const int pps = *p++;
    if (pps == 0) return false;
    for (int i = 0; i < pps; ++i) {
        if (end - p < 2) return false;
        const int n = (p[0] << 8) | p[1];
        p += 2;
        if (n == 0 || end - p < n) return false;
        p += n;
    }
    return true;
}

// ------------------------------------------------------------- Annex B --

bool starts_with_start_code(const uint8_t* data, int32_t size) {
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// A start code found in Annex B data: where it begins and its length (3 or 4).
struct StartCode {
    int32_t at;
    int32_t length;
};

// The start codes of data that begins with one. A zero byte before 00 00 01
// makes it a four-byte code.
std::vector<StartCode> find_start_codes(const uint8_t* data, int32_t size) {
    std::vector<StartCode> codes;
    codes.push_back({0, 4});
    int32_t i = 4;
    while (i + 3 <= size) {
        // A byte above 1 cannot belong to 00 00 01, so no start code can begin at i, i + 1 or i +
        // 2, and all three are skipped.
        if (data[i + 2] > 1) {
            i += 3;
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // Reading i - 1 is in range, as i starts at 4. The byte there can never be the end of
            // the code before, which is a 1, so codes do not overlap.
            if (data[i - 1] == 0) {
                codes.push_back({i - 1, 4});
            } else {
                codes.push_back({i, 3});
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return codes;
}

// Size of the NAL unit after code k (up to the next code or the end).
int32_t nal_size(const std::vector<StartCode>& codes, size_t k, int32_t size) {
    const int32_t begin = codes[k].at + codes[k].length;
    const int32_t end = k + 1 < codes.size() ? codes[k + 1].at : size;
    return end - begin;
}

// Replaces each four-byte start code by the length of the NAL unit after it.
void convert_in_place(uint8_t* data, int32_t size, const std::vector<StartCode>& codes) {
    for (size_t k = 0; k < codes.size(); ++k) {
        AV_WB32(data + codes[k].at, static_cast<uint32_t>(nal_size(codes, k, size)));
    }
}

// Writes each NAL unit with a 32-bit length before it into `out`.
void convert_to(const uint8_t* data, int32_t size, const std::vector<StartCode>& codes, std::vector<uint8_t>* out) {
    size_t total = 0;
    for (size_t k = 0; k < codes.size(); ++k) total += 4 + static_cast<size_t>(nal_size(codes, k, size));
    out->resize(total);
    uint8_t* w = out->data();
    for (size_t k = 0; k < codes.size(); ++k) {
        const int32_t n = nal_size(codes, k, size);
        AV_WB32(w, static_cast<uint32_t>(n));
        std::memcpy(w + 4, data + codes[k].at + codes[k].length, static_cast<size_t>(n));
        w += 4 + n;
    }
}

// ---------------------------------------------------------- box writing --

// A big-endian byte builder with nested boxes whose sizes are counted after
// their bodies are written.
class BoxBuffer {
  public:
    explicit BoxBuffer(size_t reserve) { bytes_.reserve(reserve); }

    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint32_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void fourcc(const char* type) { raw(type, 4); }

    // Leaves a zero where the size belongs and answers the box's offset for close. An offset stays
    // valid when the vector reallocates, which a pointer would not.
    size_t open(const char* type) {
        const size_t at = bytes_.size();
        u32(0);
        fourcc(type);
        return at;
    }
    // A full box: version 0 and the flags.
    size_t open_full(const char* type, uint32_t flags) {
        const size_t at = open(type);
        u32(flags & 0xFFFFFF);
        return at;
    }
    // The size counts from the box's own first byte, header included, so inner boxes must be
    // closed before the outer one. The empty "url " box comes to 4 + 4 + 4 = 12 bytes.
    void close(size_t at) { AV_WB32(bytes_.data() + at, static_cast<uint32_t>(bytes_.size() - at)); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

void write_matrix(BoxBuffer& b) {
    for (uint32_t v : kMatrix) b.u32(v);
}

// The two equal times are creation and modification. The duration is in units of time_scale and is
// set by qiv_mp4_finish, so this must run after that.
void write_mvhd(BoxBuffer& b, const qiv_mp4_movie& m) {
    const size_t box = b.open_full("mvhd", 0);
    b.u32(m.creation_time);
    b.u32(m.creation_time);
    b.u32(m.time_scale);
    b.u32(m.duration);
    b.u32(0x10000);  // rate
    b.u16(0x100);    // volume
    b.zeros(10);
    write_matrix(b);
    b.zeros(24);
    b.u32(m.next_track_id);
    b.close(box);
}

void write_tkhd(BoxBuffer& b, const qiv_mp4_movie& m) {
    const size_t box = b.open_full("tkhd", 7);  // enabled, in movie, in preview
    b.u32(m.creation_time);
    b.u32(m.creation_time);
    b.u32(m.track_id);
    b.u32(0);
    b.u32(m.duration);
    b.zeros(8);
    b.u16(0);      // layer
    b.u16(0);      // alternate group
    b.u16(0x100);  // volume
    b.u16(0);
    write_matrix(b);
    // Track sizes are 16.16 fixed point: 640 is written as 640 << 16. The limit of 0xFFFF checked
    // at creation keeps the shift within 32 bits.
    b.u32(m.width << 16);
    b.u32(m.height << 16);
    b.close(box);
}

// Uses the media's own time scale and duration, whereas mvhd and tkhd use the movie's.
void write_mdhd(BoxBuffer& b, const qiv_mp4_movie& m) {
    const size_t box = b.open_full("mdhd", 0);
    b.u32(m.creation_time);
    b.u32(m.creation_time);
    b.u32(m.media_time_scale);
    b.u32(static_cast<uint32_t>(m.media_duration));
    b.u16(0x7FFF);  // language
    b.u16(0);
    b.close(box);
}

void write_hdlr(BoxBuffer& b) {
    const size_t box = b.open_full("hdlr", 0);
    b.u32(0);
    b.fourcc("vide");
    b.zeros(12);
    b.raw("VideoHandler", 13);  // with its terminating zero
    b.close(box);
}

void write_dinf(BoxBuffer& b) {
    const size_t dinf = b.open("dinf");
    const size_t dref = b.open_full("dref", 0);
    b.u32(1);
    const size_t url = b.open_full("url ", 1);  // data in the same file
    b.close(url);
    b.close(dref);
    b.close(dinf);
}

void write_stsd(BoxBuffer& b, const qiv_mp4_movie& m) {
    const size_t stsd = b.open_full("stsd", 0);
    b.u32(1);
    const size_t avc1 = b.open("avc1");
    b.zeros(6);
    b.u16(1);  // data reference index
    b.zeros(16);
    b.u16(m.width);
    b.u16(m.height);
    b.u32(0x00480000);
    b.u32(0x00480000);
    b.u32(0);
    b.u16(1);  // frame count
    b.zeros(32);
    b.u16(0x0018);
    b.u16(0xFFFF);
    const size_t avcc = b.open("avcC");
    // The record given at creation is stored as it came. The SPS and PPS in it are what a decoder
    // is set up from, hence the check before a writer is made.
    b.raw(m.avcc, m.avcc_length);
    b.close(avcc);
    b.close(avc1);
    b.close(stsd);
}

// Serves stts and ctts, which share one layout: a number of samples in a row, then the duration or
// offset they have in common.
void write_runs(BoxBuffer& b, const char* type, const qiv_mp4_run* runs, uint32_t count) {
    const size_t box = b.open_full(type, 0);
    b.u32(count);
    for (uint32_t i = 0; i < count; ++i) {
        b.u32(runs[i].count);
        b.u32(runs[i].value);
    }
    b.close(box);
}

void write_list(BoxBuffer& b, const char* type, const uint32_t* values, uint32_t count, bool with_sample_size) {
    const size_t box = b.open_full(type, 0);
    // A zero here says that the samples have no common size and that the list below gives one size
    // each; only stsz has this field.
    if (with_sample_size) b.u32(0);
    b.u32(count);
    for (uint32_t i = 0; i < count; ++i) b.u32(values[i]);
    b.close(box);
}

void write_stbl(BoxBuffer& b, const qiv_mp4_movie& m) {
    const qiv_mp4_stbl& t = m.stbl;
    const size_t stbl = b.open("stbl");
    write_stsd(b, m);
    write_runs(b, "stts", t.stts, t.stts_count);
    write_list(b, "stss", t.stss, t.stss_count, false);
    write_runs(b, "ctts", t.ctts, t.ctts_count);
    const size_t stsc = b.open_full("stsc", 0);
    b.u32(t.stsc_count);
    for (uint32_t i = 0; i < t.stsc_count; ++i) {
        // One entry is three words, the whole stsc array. alloc_tables sets the count to 1, so the
        // loop runs once.
        for (uint32_t v : t.stsc) b.u32(v);
    }
    b.close(stsc);
    write_list(b, "stsz", t.stsz, t.stsz_count, true);
    write_list(b, "stco", t.stco, t.stco_count, false);
    b.close(stbl);
}

void write_moov(BoxBuffer& b, const qiv_mp4_movie& m) {
    const size_t moov = b.open("moov");
    write_mvhd(b, m);
    const size_t trak = b.open("trak");
    write_tkhd(b, m);
    const size_t mdia = b.open("mdia");
    write_mdhd(b, m);
    write_hdlr(b);
    const size_t minf = b.open("minf");
    const size_t vmhd = b.open_full("vmhd", 1);
    b.zeros(8);  // graphics mode and colour
    b.close(vmhd);
    write_dinf(b);
    write_stbl(b, m);
    b.close(minf);
    b.close(mdia);
    b.close(trak);
    b.close(moov);
}

// Only a reservation that spares reallocations; the vector still grows if it falls short. With a
// 40-byte avcC, 100 samples, 4 keyframes, 2 stts runs and 1 ctts run it gives 40 + 816 + 24 + 12 +
// 683 = 1575.
size_t moov_size_estimate(const qiv_mp4_movie& m) {
    const qiv_mp4_stbl& t = m.stbl;
    return m.avcc_length + 4 * (size_t{t.stss_count} + t.stsz_count + t.stco_count) +
           8 * (size_t{t.stts_count} + t.ctts_count) + 12 * size_t{t.stsc_count} + kMoovFixedBytes;
}

// ----------------------------------------------------------- lifecycle --

void free_writer(qiv_mp4_writer* w) {
    if (w == nullptr) return;
    qiv_mp4_stbl& t = w->movie.stbl;
    std::free(t.stts);
    std::free(t.stss);
    std::free(t.stsz);
    std::free(t.stco);
    std::free(t.ctts);
    std::free(w->movie.avcc);
    std::free(w->path);
    std::free(w->temp_path);
    std::free(w);
}

char* copy_text(const char* a, const char* b) {
    const size_t la = std::strlen(a);
    const size_t lb = std::strlen(b);
    auto* out = static_cast<char*>(std::malloc(la + lb + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, a, la);
    // The extra byte is b's terminating zero, so an empty b makes a plain copy.
    std::memcpy(out + la, b, lb + 1);
    return out;
}

// Allocates the tables for `max` samples; false when memory is short.
bool alloc_tables(qiv_mp4_stbl& t, uint32_t max) {
    // Each table is allocated at its largest, so record_sample appends without checks. That rests
    // on qiv_mp4_add_sample refusing samples beyond max_samples.
    t.stts = static_cast<qiv_mp4_run*>(std::calloc(size_t{max} + 1, sizeof(qiv_mp4_run)));
    t.ctts = static_cast<qiv_mp4_run*>(std::calloc(max, sizeof(qiv_mp4_run)));
    t.stss = static_cast<uint32_t*>(std::calloc(max, sizeof(uint32_t)));
    t.stsz = static_cast<uint32_t*>(std::calloc(max, sizeof(uint32_t)));
    t.stco = static_cast<uint32_t*>(std::calloc(max, sizeof(uint32_t)));
    t.stsc_count = 1;
    // From chunk 1 on, each chunk holds one sample using sample description 1. This one entry
    // covers the whole file and is why stco gets an offset for every sample.
    t.stsc[0] = 1;
    t.stsc[1] = 1;
    t.stsc[2] = 1;
    return t.stts != nullptr && t.ctts != nullptr && t.stss != nullptr && t.stsz != nullptr && t.stco != nullptr;
}

void build_movie(qiv_mp4_movie& m, int32_t width, int32_t height) {
    const std::time_t now = std::time(nullptr);
    // MP4 times count from 1904, so the Unix time is moved by the difference; a clock that fails
    // or stands before 1970 counts as 0.
    m.creation_time = static_cast<uint32_t>(static_cast<uint64_t>(now < 0 ? 0 : now) + kSecondsFrom1904To1970);
    m.time_scale = 1000;
    m.media_time_scale = 1000;
    m.next_track_id = 2;
    m.track_id = 1;
    m.width = static_cast<uint32_t>(width);
    m.height = static_cast<uint32_t>(height);
}

// Opens the temporary file (no symbolic link followed), emptied.
int32_t open_file(qiv_mp4_writer* w) {
    remove_file(w->path);  // the path holds no older segment while this one is made
    remove_file(w->temp_path);
    w->fd = open_for_writing(w->temp_path);
    if (w->fd < 0) {
        LOG_WARN(kLog, "cannot open segment file %s: %d", w->temp_path, errno);
        return QIV_MP4_OPEN_FAILED;
    }
    if (!write_at(w->fd, kFileHead, sizeof kFileHead, 0) ||
        !write_at(w->fd, w->mdat_head, sizeof w->mdat_head, w->mdat_offset)) {
        LOG_WARN(kLog, "cannot write segment file %s: %d", w->temp_path, errno);
        return QIV_MP4_OPEN_FAILED;
    }
    w->bytes_written = QIV_MP4_DATA_START;
    return QIV_MP4_OK;
}

// Closes the file and removes the temporary name.
void close_and_remove(qiv_mp4_writer* w) {
    if (w->fd >= 0) ::close(w->fd);
    // Marks the descriptor as closed, so that a number the system may have reused is not closed a
    // second time.
    w->fd = -1;
    remove_file(w->temp_path);
}

// ------------------------------------------------------- adding samples --

// Steps 1-6 of adding a sample: the durations, sizes, offsets, composition
// offsets and keyframes.
void record_sample(qiv_mp4_writer* w, uint32_t size, bool keyframe, int64_t decode_ms, int64_t presentation_ms) {
    qiv_mp4_movie& m = w->movie;
    qiv_mp4_stbl& t = m.stbl;
    // Duration of the previous sample.
    const int64_t delta = w->prev_decode_ms == 0
                              ? QIV_MP4_FIRST_DELTA_MS
                              : decode_ms - static_cast<int64_t>(static_cast<int32_t>(w->prev_decode_ms));
    w->prev_decode_ms = static_cast<uint32_t>(decode_ms);

    t.stsz[t.stsz_count++] = size;
    // data_end is still the start of this sample, as the caller moves it on only after this call.
    // The caller's 4 GiB check makes the cast lossless.
    t.stco[t.stco_count++] = static_cast<uint32_t>(w->data_end);

    // stts runs, kept one entry ahead of the samples.
    const uint32_t d = static_cast<uint32_t>(delta);
    // A duration is known only when the next sample arrives, so the last entry is a {0, 0}
    // placeholder and the run being counted stands before it. Decode times 1000, 1040, 1080 and
    // 1130 give {0, 0}; then {1, 40}, {0, 0}; then {2, 40}, {0, 0}; then {2, 40}, {1, 50}, {0, 0}.
    if (t.stts_count == 0) {
        t.stts[t.stts_count++] = {0, 0};
    } else if (t.stts_count == 1) {
        t.stts[0] = {1, d};
        t.stts[t.stts_count++] = {0, 0};
    } else if (t.stts[t.stts_count - 2].value == d) {
        ++t.stts[t.stts_count - 2].count;
    } else {
        t.stts[t.stts_count - 1] = {1, d};
        t.stts[t.stts_count++] = {0, 0};
    }
    m.media_duration += static_cast<uint64_t>(delta);

    // Offsets of a version-0 table are unsigned: a presentation time before
    // the decode time counts as none.
    const uint32_t offset =
        presentation_ms > 0 && presentation_ms > decode_ms ? static_cast<uint32_t>(presentation_ms - decode_ms) : 0;
    // Equal offsets in a row share a run. Decode 1000 with presentation 1080 gives 80, and a
    // following sample with the same distance only raises the count.
    if (t.ctts_count > 0 && t.ctts[t.ctts_count - 1].value == offset) {
        ++t.ctts[t.ctts_count - 1].count;
    } else {
        t.ctts[t.ctts_count++] = {1, offset};
    }

    // Sample numbers in stss start at 1; stsz_count has already been raised for this sample, so it
    // is the number wanted.
    if (keyframe) t.stss[t.stss_count++] = t.stsz_count;
}

}  // namespace

int32_t qiv_mp4_create(qiv_mp4_writer** writer, const char* path, int32_t max_samples, int32_t width, int32_t height,
                       const uint8_t* avcc, int32_t avcc_length) {
    // Width and height are limited to 0xFFFF because the avc1 entry stores them in 16 bits.
    if (writer == nullptr || path == nullptr || path[0] == '\0' || max_samples < 0 || width <= 0 || width > 0xFFFF ||
        height <= 0 || height > 0xFFFF) {
        return QIV_MP4_BAD_ARGUMENT;
    }
    if (!avcc_is_usable(avcc, avcc_length)) {
        LOG_WARN(kLog, "segment %s: the avcC record has no usable SPS and PPS", path);
        return QIV_MP4_BAD_ARGUMENT;
    }
    // The temporary name is the longer of the two, so it is the one measured: with ".part" and the
    // terminating zero, a path may have up to 4090 characters.
    if (std::strlen(path) + std::strlen(kTempSuffix) >= kMaxPath) return QIV_MP4_OPEN_FAILED;
    const uint32_t max = max_samples == 0 ? QIV_MP4_DEFAULT_MAX_SAMPLES : static_cast<uint32_t>(max_samples);

    auto* w = static_cast<qiv_mp4_writer*>(std::calloc(1, sizeof(qiv_mp4_writer)));
    if (w == nullptr) return QIV_MP4_NO_MEMORY;
    // calloc left 0, which is a valid descriptor; -1 tells close_and_remove that nothing is open
    // yet.
    w->fd = -1;
    w->mdat_offset = QIV_MP4_MDAT_OFFSET;
    std::memcpy(w->mdat_head + 4, "mdat", 4);
    w->max_samples = max;
    w->data_end = QIV_MP4_DATA_START;
    build_movie(w->movie, width, height);
    w->movie.avcc = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(avcc_length)));
    w->path = copy_text(path, "");
    w->temp_path = copy_text(path, kTempSuffix);
    if (w->movie.avcc == nullptr || w->path == nullptr || w->temp_path == nullptr ||
        !alloc_tables(w->movie.stbl, max)) {
        free_writer(w);
        return QIV_MP4_NO_MEMORY;
    }
    std::memcpy(w->movie.avcc, avcc, static_cast<size_t>(avcc_length));
    w->movie.avcc_length = static_cast<uint32_t>(avcc_length);

    // From here on an older file at the path is gone, even if opening fails; the argument and
    // memory errors above leave it in place.
    const int32_t rc = open_file(w);
    if (rc != QIV_MP4_OK) {
        close_and_remove(w);
        free_writer(w);
        return rc;
    }
    *writer = w;
    return QIV_MP4_OK;
}

int32_t qiv_mp4_add_sample(qiv_mp4_writer* writer, uint8_t* data, int32_t size, int32_t keyframe, int64_t decode_ms,
                           int64_t presentation_ms) {
    if (writer == nullptr || data == nullptr || size <= 0) return QIV_MP4_BAD_ARGUMENT;
    if (writer->failed) return QIV_MP4_WRITE_FAILED;
    // Protects the fixed-size tables. The writer stays usable, so the caller can still finish the
    // segment with the samples it has.
    if (writer->movie.stbl.stsz_count >= writer->max_samples) return QIV_MP4_FULL;

    const uint8_t* out = data;
    uint32_t out_size = static_cast<uint32_t>(size);
    std::vector<uint8_t> converted;
    std::vector<StartCode> codes;
    try {
        // Data that does not begin with a four-byte start code is written unchanged, so it must
        // already carry 32-bit lengths.
        if (starts_with_start_code(data, size)) {
            codes = find_start_codes(data, size);
            bool all_long = true;
            for (const StartCode& c : codes) all_long = all_long && c.length == 4;
            // One short code is enough to send the whole sample through a copy; otherwise the
            // caller's buffer is converted and the copy saved.
            if (!all_long) {
                convert_to(data, size, codes, &converted);
                out = converted.data();
                out_size = static_cast<uint32_t>(converted.size());
            }
        }
    } catch (const std::bad_alloc&) {
        return QIV_MP4_NO_MEMORY;
    }
    // Offsets (stco) and the mdat size are 32-bit.
    if (writer->data_end + out_size > UINT32_MAX) {
        LOG_WARN(kLog, "segment %s: a sample of %u bytes would pass 4 GiB", writer->path, out_size);
        return QIV_MP4_TOO_LARGE;
    }
    // Comes after the size check so that a refused sample leaves the caller's buffer untouched.
    // Past this line the buffer holds lengths instead of start codes. Its size is the same, so out
    // and out_size still hold.
    if (!codes.empty() && converted.empty()) convert_in_place(data, size, codes);

    if (!write_at(writer->fd, out, out_size, writer->data_end)) {
        LOG_WARN(kLog, "segment %s: write failed: %d", writer->path, errno);
        // The mark stays: later samples are refused and finishing reports the failure instead of
        // building a file. This sample is in no table, because record_sample runs only after a
        // complete write.
        writer->failed = 1;
        return QIV_MP4_WRITE_FAILED;
    }
    record_sample(writer, out_size, keyframe != 0, decode_ms, presentation_ms);
    writer->data_end += out_size;
    writer->bytes_written += out_size;
    return QIV_MP4_OK;
}

int32_t qiv_mp4_finish(qiv_mp4_writer* writer, int32_t discard) {
    if (writer == nullptr) return QIV_MP4_BAD_ARGUMENT;
    int32_t status = QIV_MP4_OK;
    if (discard) {
        close_and_remove(writer);
        free_writer(writer);
        return QIV_MP4_OK;
    }
    if (writer->failed) status = QIV_MP4_WRITE_FAILED;

    qiv_mp4_movie& m = writer->movie;
    if (status == QIV_MP4_OK) {
        m.time_scale = 1000;
        // Turns the media's duration into movie units. Both scales are 1000 here, so the number
        // stays the same; the factor matters only if one of them changes.
        m.duration = static_cast<uint32_t>(m.media_duration * 1000 / m.media_time_scale);
        try {
            BoxBuffer b(moov_size_estimate(m));
            write_moov(b, m);
            const std::vector<uint8_t>& moov = b.bytes();
            // moov goes right behind the last sample, at data_end, which is not moved on: the mdat
            // size below is computed from it and must not include moov.
            if (!write_at(writer->fd, moov.data(), moov.size(), writer->data_end)) {
                status = QIV_MP4_WRITE_FAILED;
            } else {
                writer->bytes_written += moov.size();
            }
        } catch (const std::bad_alloc&) {
            status = QIV_MP4_NO_MEMORY;
        }
    }
    if (status == QIV_MP4_OK) {
        // The size counts from the mdat header itself. It fits 32 bits because no sample was
        // allowed to take data_end past UINT32_MAX.
        AV_WB32(writer->mdat_head, static_cast<uint32_t>(writer->data_end - writer->mdat_offset));
        if (!write_at(writer->fd, writer->mdat_head, 4, writer->mdat_offset)) status = QIV_MP4_SEEK_FAILED;
    }
    if (status == QIV_MP4_OK) {
        // Closed before the rename, since an error reported only by close must still keep the file
        // from getting its final name.
        const bool closed = ::close(writer->fd) == 0;
        writer->fd = -1;
        if (!closed) status = QIV_MP4_WRITE_FAILED;
    }
    if (status == QIV_MP4_OK) {
        // Replaces whatever appeared at the path meanwhile, in one step.
        if (std::rename(writer->temp_path, writer->path) != 0) {
            LOG_WARN(kLog, "segment %s: rename failed: %d", writer->path, errno);
            status = QIV_MP4_WRITE_FAILED;
        }
    }
    if (status != QIV_MP4_OK) {
        LOG_WARN(kLog, "segment %s: not finished: %d", writer->path, status);
        // Removes the temporary file after any failure; the descriptor is closed only if that has
        // not happened yet.
        close_and_remove(writer);
    }
    free_writer(writer);
    return status;
}
