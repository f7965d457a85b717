// Platform H.264 backend.
#include "qiv_decoder/ios_h264_dec.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
}

#include "platform/log.h"
#include "platform/video_segment_reader.h"
#include "qiv_decoder/qiv_mp4_writer.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_platform.h"

namespace {

constexpr const char* kLog = "qiv_hw";
constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kRel = std::memory_order_release;

constexpr int32_t kReadRetries = 40;
constexpr int64_t kRetryDurationUs = 100LL * 1000000;  // retries only while the duration lies further ahead
constexpr int64_t kRetryPauseUs = 5000;
constexpr int64_t kQueueRoomLookUs = 10000;  // a full queue is looked at again every 10 ms
// Caps the waits in qiv_hw_read_packet on the platform path, where the segment thread does the
// reading: the calling thread looks at the flags again after 10 ms at the latest instead of
// spinning.
constexpr int64_t kReadPacketPauseUs = 10000;
constexpr int64_t kRepeatStepUs = 10000;  // a time that does not advance moves 10 ms on
// With both sound queues empty, a picture less than 20 ms ahead of the audio clock makes
// qiv_hw_decode_video skip the rest of its segment.
constexpr int64_t kLateSkipUs = 20000;
// A picture at least 5 ms ahead of the audio clock is shown; one closer or behind goes through the
// drop count in pace().
constexpr int64_t kPaceUs = 5000;
// Streams with more reference frames than this stay with the software decoder. The limit is tested
// on the codec context and again on the stream's own parameter set.
constexpr int32_t kMaxRefs = 15;

// Library-wide: the segment folder, whether it was made, the segment counter.
std::mutex g_lib_lock;
char g_folder[1024];
bool g_folder_made = false;
// Moves on by two for each decoder under g_lib_lock, so two decoders of one process get different
// file names.
int32_t g_segment_counter = 0;

qiv_hw_decoder* as_hw(void* dec) { return static_cast<qiv_hw_decoder*>(dec); }

// Callers store their flag first and then call this. Taking the lock although the flags are atomic
// closes the gap between a waiter's test of its condition and its falling asleep; without it a
// wake-up could fall into that gap and be lost.
void notify(qiv_hw_decoder* d) {
    std::lock_guard<std::mutex> g(d->wake_lock);
    d->wake.notify_all();
}

// Waits on the object's wake-up until `done` holds, the stop flag is set or
// `timeout_us` passed (negative: no limit).
template <typename Done>
void wait_for(qiv_hw_decoder* d, int64_t timeout_us, Done done) {
    // The return does not tell why the wait ended, so callers look at the stop flag and their
    // condition again. With a condition that is constantly false this is a plain pause that the
    // stop flag can cut short.
    std::unique_lock<std::mutex> lock(d->wake_lock);
    auto until = [&] { return d->stop.load(kAcq) != 0 || done(); };
    if (timeout_us < 0) {
        d->wake.wait(lock, until);
    } else {
        d->wake.wait_for(lock, std::chrono::microseconds(timeout_us), until);
    }
}

int32_t screen_long_side() { return qiv_screen_size.load(kAcq); }

// Packet time in microseconds from the input start: the decode time, else
// the presentation time (`ts` chooses). `ok` is false without one.
int64_t packet_us(const qiv_sw_dec_ctx* sw, const AVPacket* pkt, int64_t ts, bool* ok) {
    *ok = false;
    if (ts == AV_NOPTS_VALUE || sw->fmt == nullptr || pkt->stream_index < 0 ||
        pkt->stream_index >= static_cast<int>(sw->fmt->nb_streams)) {
        return 0;
    }
    // With a time base of 1/90000, a time stamp of 180000 gives 2000000 us; an input start of
    // 500000 us then leaves 1500000. A negative start is not subtracted, and a packet before the
    // start gives a negative result.
    int64_t us = av_rescale_q(ts, sw->fmt->streams[pkt->stream_index]->time_base, AVRational{1, 1000000});
    const int64_t start = sw->fmt->start_time;
    if (start != AV_NOPTS_VALUE && start >= 0) us -= start;
    *ok = true;
    return us;
}

// A copy of a packet: the record and its own copy of the data (with the
// padding FFmpeg's decoders read past the end).
AVPacket* copy_packet(const AVPacket* pkt) {
    // The data is duplicated, not shared, so the copy can go to another thread's queue while the
    // original is released or refilled by the next read. Null means no memory, with nothing left
    // allocated.
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr) return nullptr;
    if (av_new_packet(copy, pkt->size) < 0 || av_packet_copy_props(copy, pkt) < 0) {
        av_packet_free(&copy);
        return nullptr;
    }
    if (pkt->size > 0) std::memcpy(copy->data, pkt->data, static_cast<size_t>(pkt->size));
    return copy;
}

// The backlog has no lock of its own. The segment thread fills and frees it while it runs; the
// other users touch it after that thread was joined, or after they saw the fallback flag set.
void free_backlog(qiv_hw_decoder* d) {
    for (AVPacket* p : d->backlog) av_packet_free(&p);
    d->backlog.clear();
}

// ------------------------------------------------ sequence parameters --

// Reads the bits of a NAL unit without its emulation-prevention bytes.
class BitReader {
  public:
    // In H.264 a 3 after two zero bytes is padding and is left out: 00 00 03 01 is read as 00 00
    // 01. The test looks at the raw bytes, not at those already kept.
    BitReader(const uint8_t* data, int32_t size) {
        for (int32_t i = 0; i < size; ++i) {
            if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
            bytes_.push_back(data[i]);
        }
    }
    bool ok() const { return ok_; }
    uint32_t bit() {
        // Reading past the end gives 0 and turns ok() false for good, so a parser can run through
        // a whole structure and test ok() once at the end.
        if (pos_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb code: as many bits follow the first 1 as there were zeros before it. For 00101,
    // two zeros give (1 << 2) - 1 = 3, and the bits 01 add 1, so the value is 4. The limit of 31
    // zeros keeps the shift within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    int32_t se() {
        // Odd codes are positive and even ones negative: 1, 2, 3, 4 read as 1, -1, 2, -2.
        const uint32_t v = ue();
        return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    }
    // A signed value that must lie in lo..hi; one outside makes the data bad
    // (ok() turns false) and reads as 0.
    int32_t se_in(int32_t lo, int32_t hi) {
        const int32_t v = se();
        if (v < lo || v > hi) {
            ok_ = false;
            return 0;
        }
        return v;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// A scaling list's steps are -128..127; a step outside them makes the
// parameter set bad.
void skip_scaling_list(BitReader& r, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int i = 0; i < size && r.ok(); ++i) {
        // The values are thrown away, but they decide how many bits the list takes: once next
        // becomes 0, the remaining entries repeat the last value and no further step is read. A
        // first step of -8 gives (8 - 8 + 256) % 256 = 0 and so ends the list after one code.
        if (next != 0) next = (last + r.se_in(-128, 127) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Walks the first sequence parameter set of an avcC record field by field up to the reference
// frame count, because the fields before it have variable length. The answer is -1 for a null,
// short or unreadable record, which the caller's "more than 15" test lets pass; a very large count
// is cut to 1000.
int32_t qiv_hw_avcc_reference_frames(const uint8_t* avcc, int32_t length) {
    if (avcc == nullptr || length < 8 || (avcc[5] & 0x1F) == 0) return -1;
    // The set's length is big-endian in bytes 6 and 7 and its NAL unit starts at byte 8. It must
    // lie wholly inside the record, since the bit reader takes n - 1 bytes from there.
    const int32_t n = (avcc[6] << 8) | avcc[7];
    if (n < 4 || 8 + n > length) return -1;
    BitReader r(avcc + 8 + 1, n - 1);  // after the NAL header
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags and level
    r.ue();      // parameter set id
    // These profiles put the chroma format, bit depths and scaling lists before the common fields.
    // Passing over them for another profile, or missing them here, would shift every later field.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        const uint32_t chroma = r.ue();
        if (chroma == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            // There are eight scaling lists, or twelve for chroma format 3 (4:4:4). The first six
            // have 16 entries and the others 64, and a list that is not present takes one bit.
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.ok(); ++i) {
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2 of the largest frame number - 4
    const uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        // The cycle length comes from the stream, so the loop is bounded by 256 and by the
        // reader's state and not by that value alone.
        for (uint32_t i = 0; i < cycle && i < 256 && r.ok(); ++i) r.se();
    }
    const uint32_t refs = r.ue();
    return r.ok() ? static_cast<int32_t>(std::min<uint32_t>(refs, 1000)) : -1;
}

namespace {

// ------------------------------------------------------------- readers --

qiv_hw_reader* make_reader() {
    // Zeroed memory leaves the reader without asset, sample or texts. The record and its mutex
    // live as long as the decoder, while the objects inside are replaced for each segment.
    auto* r = static_cast<qiv_hw_reader*>(std::calloc(1, sizeof(qiv_hw_reader)));
    if (r == nullptr) return nullptr;
    r->mutex = qiv_mutex_create();
    if (r->mutex == nullptr) {
        std::free(r);
        return nullptr;
    }
    return r;
}

// Releases the reader's platform objects (the caller holds its mutex).
void release_reader_objects(qiv_hw_reader* r) {
    // The sample goes before the reader that produced it. The pointers are cleared as they are
    // released, so the record can be filled again or released a second time.
    video_segment_sample_release(r->sample);
    r->sample = nullptr;
    video_segment_reader_close(r->asset);
    r->asset = nullptr;
    std::free(r->path);
    r->path = nullptr;
    std::free(r->url);
    r->url = nullptr;
    r->track_count = 0;
}

void free_reader(qiv_hw_reader* r) {
    if (r == nullptr) return;
    qiv_mutex_lock(r->mutex);
    release_reader_objects(r);
    qiv_mutex_unlock(r->mutex);
    qiv_mutex_destroy(r->mutex);
    std::free(r);
}

// Joins the two texts in a new buffer that the caller owns; lb + 1 takes the terminator along.
// Null when there is no memory.
char* text_copy(const char* a, const char* b) {
    const size_t la = std::strlen(a);
    const size_t lb = std::strlen(b);
    auto* out = static_cast<char*>(std::malloc(la + lb + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb + 1);
    return out;
}

// One attempt at opening the segment's reader; true when it reads.
bool open_reader_once(qiv_hw_segment* seg, uint32_t pixel_format) {
    // Opening happens outside the reader's mutex, and the mutex is held just for exchanging the
    // old objects for the new ones. Until then a failed attempt has changed nothing in the reader.
    // On success the reader owns both texts.
    qiv_hw_reader* r = seg->reader;
    char* path = text_copy(seg->path, "");
    char* url = text_copy("file://", seg->path);
    video_segment_reader* asset = nullptr;
    if (path != nullptr && url != nullptr) {
        int32_t error = 0;
        asset = video_segment_reader_open(path, pixel_format, &error);
        if (asset == nullptr) LOG_DEBUG(kLog, "segment %s does not open: %d", path, error);
    }
    if (asset == nullptr || video_segment_reader_status(asset) != VSR_STATUS_READING) {
        video_segment_reader_close(asset);
        std::free(path);
        std::free(url);
        return false;
    }
    // take_sample holds the same mutex while it copies out of a sample, so the old objects cannot
    // disappear under a copy.
    qiv_mutex_lock(r->mutex);
    release_reader_objects(r);
    r->path = path;
    r->url = url;
    r->asset = asset;
    r->track_count = 1;
    r->output_pixel_format = pixel_format;
    video_segment_reader_natural_size(asset, &r->natural_size[0], &r->natural_size[1]);
    qiv_mutex_unlock(r->mutex);
    return true;
}

void remove_segment_files(const qiv_hw_segment* seg) {
    if (seg->path[0] == '\0') return;
    ::unlink(seg->path);
    char temp[1100];
    std::snprintf(temp, sizeof temp, "%s.part", seg->path);
    ::unlink(temp);
}

// ------------------------------------------------------------ folders --

// Makes the folder and its missing parents, component by component.
void make_folders(const char* path) {
    char part[1024];
    const size_t n = strnlen(path, sizeof part - 1);
    for (size_t i = 1; i <= n; ++i) {
        // For "/a/b" the parts tried are "/a" and then "/a/b", parents first. Starting at index 1
        // keeps a leading slash from giving an empty part.
        if (i == n || path[i] == '/') {
            std::memcpy(part, path, i);
            part[i] = '\0';
            struct stat st {};
            if (::stat(part, &st) != 0) qiv_mkdir(part, 0777);
        }
    }
}

// Removes what processes that ended left in the segment folders: the
// folders named after a process that no longer runs, with their files.
void remove_stale_folders(const char* parent) {
    DIR* dir = qiv_opendir(parent);
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Takes names that are a positive decimal number from end to end; ".", ".." and names such
        // as "12x" are passed over.
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        // Signal 0 sends nothing and merely asks whether the process exists. ESRCH alone counts as
        // ended; a refusal for lack of rights means that the process is there, so its folder
        // stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string folder = std::string(parent) + "/" + e->d_name;
        if (DIR* stale = qiv_opendir(folder.c_str())) {
            while (const dirent* f = ::readdir(stale)) {
                // Deletes names with the first letter that qiv_hw_setup_segments gives its files.
                // If something else lies in the folder, the rmdir that follows fails and the
                // folder stays.
                if (f->d_name[0] == 't') ::unlink((folder + "/" + f->d_name).c_str());
            }
            qiv_closedir(stale);
        }
        ::rmdir(folder.c_str());
    }
    qiv_closedir(dir);
}

// ------------------------------------------------------ the fallback --

// The segment thread gives up the platform path: the packets of the segment
// it was writing (and the packet it holds) wait for the software decoder.
void begin_fallback(qiv_hw_decoder* d, const char* why) {
    LOG_WARN(kLog, "segment path given up (%s): the rest of the media is decoded in software", why);
    // The video packet last taken (the one held for the next segment, or the
    // one that failed) follows the segment's others.
    AVPacket* last = d->sw->read_pkt;
    // Moving the packet keeps decoding order: the backlog holds the packets before it, and this
    // one was not put there by take_video. Left out, the software decoder would miss a picture,
    // often the key picture that the next group depends on.
    if (last != nullptr && last->size > 0 && last->stream_index == d->sw->video_index) {
        AVPacket* held = av_packet_alloc();
        if (held != nullptr) {
            av_packet_move_ref(held, last);
            d->backlog.push_back(held);
        }
    }
    if (d->sw->read_pkt != nullptr) av_packet_unref(d->sw->read_pkt);
    d->pending_packet.store(0, kRel);
    // Set last, so a thread that sees the flag also sees the finished backlog. The platform path
    // stays on for now, because the segment being shown is still played to its end before
    // switch_to_software is called.
    d->fallback.store(1, kRel);
}

// The video decode thread moves to the software decoder.
void switch_to_software(qiv_hw_decoder* d) {
    // Runs on the decode thread when the last usable segment is shown, and in qiv_hw_seek after a
    // fallback. The closing notify ends the wait in qiv_hw_read_packet, which holds back software
    // reading until this flag is 0.
    d->platform_path.store(0, kRel);
    if (d->owner != nullptr) {
        d->owner->hw_h264.store(0, kRel);
        qiv_signal_raise(d->owner->wake_main);
    }
    notify(d);
}

// ------------------------------------------------- segment preparation --

// Preparation progress of the n-th video packet (from 1) of a segment.
struct Progress {
    // Microseconds; -1 until the first packet sets both. The end is an estimate, since the segment
    // really closes at a key picture.
    int64_t first_time = -1;
    int64_t end_time = -1;
    int32_t packets = 0;
};

void update_progress(qiv_hw_decoder* d, Progress* p, int64_t time) {
    qiv_sw_dec_ctx* sw = d->sw;
    ++p->packets;
    int64_t percent;
    // With an FLV keyframe table the progress is measured in time, otherwise in packets. The table
    // lets the end be guessed from the key picture at which the segment is likely to close.
    if (sw->flv_count > 0 && sw->flv_times != nullptr) {
        if (p->first_time < 0) {
            p->first_time = time;
            int64_t span = 0;
            if (sw->video_stream != nullptr) {
                const AVRational r = sw->video_stream->avg_frame_rate.num != 0 ? sw->video_stream->avg_frame_rate
                                                                               : sw->video_stream->r_frame_rate;
                // The time that the target number of pictures takes: at 25 frames a second and a
                // target of 50, 1 * 50 * 1000000 / 25 = 2000000 us.
                if (r.num > 0 && r.den > 0) span = int64_t{r.den} * d->target * 1000000 / r.num;
            }
            p->end_time = time + span;
            // The end moves to the first listed key picture at or after that time. When the table
            // has none, the plain span stays.
            for (int32_t i = 0; i < sw->flv_count; ++i) {
                const auto key = static_cast<int64_t>(sw->flv_times[i] * 1000000.0);
                if (key >= p->end_time) {
                    p->end_time = key;
                    break;
                }
            }
        }
        const int64_t whole = p->end_time - p->first_time;
        percent = whole > 0 ? (time - p->first_time) * 100 / whole : 100;
    } else {
        // Assumes that the closing key picture comes half a target late. A target of 50 gives 75
        // packets, so the 30th packet stands at 40 percent.
        const int64_t whole = int64_t{d->target} * 3 / 2;
        percent = whole > 0 ? int64_t{p->packets} * 100 / whole : 100;
    }
    // The end is a guess, so a long segment would pass 100 and an early time could fall below 0;
    // both are cut off.
    d->progress.store(static_cast<int32_t>(std::clamp<int64_t>(percent, 0, 100)), kRel);
}

// Waits while `queue` is full and the thread is not stopped.
void wait_for_room(qiv_hw_decoder* d, qiv_queue* queue) {
    // The outer loop looks again every 10 ms, so room is noticed even when the thread that empties
    // the queue does not wake this object. The caller must test the stop flag afterwards, as the
    // queue may still be full.
    while (qiv_queue_is_full(queue) && !d->stop.load(kAcq)) {
        wait_for(d, kQueueRoomLookUs, [&] { return !qiv_queue_is_full(queue); });
    }
}

void queue_copy(qiv_queue* queue, const AVPacket* pkt) {
    // After a successful push the queue owns the copy. Without memory, or when the queue refuses
    // it, the packet is dropped for that consumer and the original is untouched.
    AVPacket* copy = copy_packet(pkt);
    if (copy != nullptr && qiv_queue_push(queue, copy) != 0) av_packet_free(&copy);
}

// What the demultiplexing of one segment ended with.
enum class SegmentEnd { kClosed, kInputEnded, kStopped, kFailed };

struct Section {
    qiv_hw_segment* seg;
    qiv_mp4_writer* writer;
    int32_t copies;  // packets still to copy for the software decoder
    Progress progress;
};

// A video packet: times, copies, the sample, the time table. True when the
// packet closed the segment.
bool take_video(qiv_hw_decoder* d, Section* s, AVPacket* pkt, bool* failed) {
    // Each video packet passes through here: optional copy for the software decoder, a corrected
    // decode time, the file sample, the backlog and the time table. A closing key packet is
    // written to this segment and also kept in read_pkt, so the next segment starts with a key
    // picture too.
    qiv_sw_dec_ctx* sw = d->sw;
    tagDecObj* owner = d->owner;
    if (owner != nullptr && owner->align_after_seek.load(kAcq) == 1 && owner->first_video_time.load(kAcq) == 0) {
        int64_t t = 0;
        qiv_sw_packet_time(sw, pkt, &t);
        owner->first_video_time.store(t, kRel);
        qiv_signal_raise(owner->wake_adec);  // the audio decoder aligns on it
    }
    // After a seek the first packets also go to the software decoder, which can show a picture
    // while the segment file is still being written. The flag follows the push, so the decode
    // thread finds a packet when it sees it.
    if (s->copies > 0 && owner != nullptr) {
        queue_copy(owner->q_video_pkt, pkt);
        d->copies_queued.store(1, kRel);
        --s->copies;
    }
    bool ok = false;
    int64_t t = packet_us(sw, pkt, pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts, &ok);
    // The writer gets decode times that rise strictly. After 2000000, a packet with the same, an
    // earlier or no time gets 2010000. A first packet without a time keeps 0.
    if (d->last_monotonic_time != -1 && (!ok || t <= d->last_monotonic_time)) {
        t = d->last_monotonic_time + kRepeatStepUs;
    }
    d->last_monotonic_time = t;
    d->last_packet_time = t;
    update_progress(d, &s->progress, t);
    // Byte 4 follows a four-byte NAL length; type 5 is an IDR picture. Marking it here finds key
    // pictures that the demultiplexer did not flag, and without a key packet a segment cannot
    // close.
    if (pkt->size >= 5 && (pkt->data[4] & 0x1F) == 5) pkt->flags |= AV_PKT_FLAG_KEY;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;

    qiv_hw_segment* seg = s->seg;
    int32_t count = seg->count.load(kAcq);
    // A segment closes at a key picture so that the next file can be decoded by itself. With a
    // target of 50 the first packet that can close it comes when 51 are counted already.
    const bool closes = count > d->target && key;
    if (count >= QIV_HW_TIMES_COUNTED && !closes) {
        *failed = true;  // a group of pictures longer than a segment holds
        return false;
    }
    bool pts_ok = false;
    const int64_t pts = packet_us(sw, pkt, pkt->pts, &pts_ok);
    const int64_t presentation_ms = pts_ok ? pts / 1000 : t / 1000;
    if (qiv_mp4_add_sample(s->writer, pkt->data, pkt->size, key ? 1 : 0, t / 1000, presentation_ms) != QIV_MP4_OK) {
        *failed = true;
        return false;
    }
    // The closing packet is left out because it stays in read_pkt, from where begin_fallback adds
    // it; kept here as well, it would be decoded twice. The clone shares the packet's data by
    // reference count.
    if (!closes) {
        AVPacket* kept = av_packet_clone(pkt);
        if (kept != nullptr) d->backlog.push_back(kept);
    }
    // The picture's own time: its presentation time (the table is put in
    // presentation order when the segment is finished).
    seg->times[count] = pts_ok ? pts : t;
    // Raised after the time is in its slot. A closing packet that meets a full table has its time
    // stored but not counted.
    if (count < QIV_HW_TIMES_COUNTED) seg->count.store(++count, kRel);
    if (closes) {
        seg->read_index.store(0, kRel);
        d->pending_packet.store(1, kRel);
        // The first segments are short so that playback starts soon, and later ones grow to lower
        // the number of files: 50, 60, 70 up to a ceiling of 100.
        d->target = std::min(d->target + 10, d->ceiling);
        return true;
    }
    d->pending_packet.store(0, kRel);
    return false;
}

// A failed read: a few retries while the media goes on well beyond the last
// time taken; otherwise the input has ended. True to read again.
bool read_failed(qiv_hw_decoder* d) {
    // Up to 40 tries, 5 ms apart, make about 200 ms, and a successful read restores the count.
    // With a duration of 600 s, a failure after a packet at 450 s is tried again, while one at 550
    // s is taken as the end.
    if (d->sw->duration_us >= d->last_packet_time + kRetryDurationUs && d->read_retry-- > 0) {
        wait_for(d, kRetryPauseUs, [] { return false; });
        return true;
    }
    return false;
}

SegmentEnd demultiplex(qiv_hw_decoder* d, Section* s) {
    qiv_sw_dec_ctx* sw = d->sw;
    AVPacket* pkt = sw->read_pkt;
    for (;;) {
        if (d->stop.load(kAcq)) return SegmentEnd::kStopped;
        // A set pending_packet means that read_pkt still holds the key packet that closed the last
        // segment. Reading then would overwrite it, so the first round uses it as it is.
        if (!d->pending_packet.load(kAcq)) {
            if (av_read_frame(sw->fmt, pkt) < 0) {
                if (read_failed(d)) continue;
                // The segment is marked as the last one as well, which keeps the decode thread
                // from asking for another and lets qiv_hw_read_packet report the end once its
                // pictures are used up.
                d->end_of_input.store(1, kRel);
                s->seg->last.store(1, kRel);
                return SegmentEnd::kInputEnded;
            }
        }
        d->read_retry = kReadRetries;
        // The index is a plain integer in the software decoder's record; the atomic view gives a
        // whole value even if the chosen subtitle stream changes during the read.
        const int32_t subtitle = std::atomic_ref<int32_t>(sw->subtitle_index).load(kAcq);
        if (pkt->stream_index == sw->video_index && sw->video_index >= 0) {
            bool failed = false;
            const bool closed = take_video(d, s, pkt, &failed);
            if (failed) return SegmentEnd::kFailed;
            if (closed) return SegmentEnd::kClosed;  // the packet stays for the next segment
        } else if (pkt->stream_index == sw->audio_index && sw->audio_index >= 0 && d->owner != nullptr) {
            d->pending_packet.store(0, kRel);
            // A full sound queue halts the whole demultiplexing, video included, because packets
            // come from one input in file order.
            wait_for_room(d, d->owner->q_audio_pkt);
            if (!d->stop.load(kAcq)) queue_copy(d->owner->q_audio_pkt, pkt);
        } else if (pkt->stream_index == subtitle && subtitle >= 0 && d->owner != nullptr) {
            d->pending_packet.store(0, kRel);
            wait_for_room(d, d->owner->q_sub_pkt);
            const int32_t kind = d->owner->sub_kind_shown.load(kAcq);
            if (!d->stop.load(kAcq) && (kind == 1 || kind == 2)) queue_copy(d->owner->q_sub_pkt, pkt);
        } else {
            d->pending_packet.store(0, kRel);
        }
        av_packet_unref(pkt);
    }
}

// The times of a finished segment in the order of its pictures; a time that
// does not advance moves 10 ms past the one before.
void order_times(qiv_hw_decoder* d, qiv_hw_segment* seg) {
    const int32_t n = seg->count.load(kAcq);
    // Packets come in decoding order, but the reader hands out pictures in presentation order, so
    // the n-th sorted time belongs to the n-th picture.
    std::sort(seg->times, seg->times + n);
    for (int32_t i = 0; i < n; ++i) {
        // The chain runs across segments. A key picture at 2000000 that closed one segment opens
        // the next at 2010000, and the following picture at 2040000 keeps its time.
        if (d->last_table_time != -1 && seg->times[i] <= d->last_table_time) {
            seg->times[i] = d->last_table_time + kRepeatStepUs;
        }
        d->last_table_time = seg->times[i];
    }
}

void open_segment_reader(qiv_hw_decoder* d, qiv_hw_segment* seg) {
    const uint32_t format = d->full_range ? VSR_PIXEL_420_FULL_RANGE : VSR_PIXEL_420_VIDEO_RANGE;
    for (int32_t attempt = 0; attempt < QIV_HW_READER_ATTEMPTS && !d->stop.load(kAcq); ++attempt) {
        if (open_reader_once(seg, format)) {
            seg->no_reader.store(0, kRel);
            qiv_playback_failed.store(0, kRel);
            return;
        }
        d->segment_pool.store(1, kRel);  // a fresh pool for the next attempt
    }
    // Playback goes on without pictures: with no_reader set, qiv_hw_decode_video passes through
    // the segment's times and then moves to the next segment. The library-wide failure flag is
    // what qiv_hw_get_frame_layout answers for item 1.
    LOG_WARN(kLog, "segment %s cannot be read", seg->path);
    seg->no_reader.store(1, kRel);
    qiv_playback_failed.store(1, kRel);
}

// Prepares one segment; false when the thread ends (stopped or given up).
bool prepare_one(qiv_hw_decoder* d) {
    // Fills the segment that is not being shown. The decode thread does not move to it while
    // prepare_request is set, so the two threads work on different segments.
    const int32_t s = (d->current.load(kAcq) + 1) % 2;
    qiv_hw_segment* seg = &d->segments[s];
    d->progress.store(0, kRel);
    qiv_hw_reset_segment(seg);
    free_backlog(d);
    Section section{seg, nullptr, 0, {}};
    const int32_t rc = qiv_mp4_create(&section.writer, seg->path, QIV_HW_SEGMENT_SAMPLES, d->sw->out_width,
                                      d->sw->out_height, d->avcc, d->avcc_length);
    if (rc != QIV_MP4_OK) {
        begin_fallback(d, "the segment file cannot be created");
        return false;
    }
    // Copies are made for the first segment after a seek, not after the first open and not for the
    // segments that follow.
    section.copies = d->starting.load(kAcq) && !d->first_open.load(kAcq) ? QIV_HW_COPIES_AFTER_SEEK : 0;
    const SegmentEnd end = demultiplex(d, &section);
    const bool stopped = end == SegmentEnd::kStopped || d->stop.load(kAcq);
    // The writer is finished on every way out of the demultiplexing, including a stop, so it is
    // not left open. The stop flag is read once before, so that one decision rules both this call
    // and the return.
    const int32_t finished = qiv_mp4_finish(section.writer, stopped || end == SegmentEnd::kFailed ? 1 : 0);
    if (stopped) return false;
    if (end == SegmentEnd::kFailed || finished != QIV_MP4_OK) {
        begin_fallback(d, "the segment file cannot be written");
        return false;
    }
    // The file is complete, so its packets are no longer needed for a fallback. From here on a
    // failing reader costs this segment's pictures but does not lead to the software decoder.
    free_backlog(d);
    order_times(d, seg);
    open_segment_reader(d, seg);
    d->progress.store(100, kRel);
    if (d->stop.load(kAcq)) return false;
    d->first_open.store(0, kRel);
    d->starting.store(0, kRel);
    // Cleared after the times, the reader and the other flags are in place, because the decode
    // thread takes a cleared request as "the next segment is ready" and switches to it.
    d->prepare_request.store(0, kRel);
    notify(d);
    return true;
}

}  // namespace

// ------------------------------------------------------ internal operations --

const char* qiv_hw_segment_folder() {
    std::lock_guard<std::mutex> g(g_lib_lock);
    return g_folder;
}

void qiv_hw_setup_segments(qiv_hw_decoder* d) {
    int32_t n;
    char folder[1024];
    {
        std::lock_guard<std::mutex> g(g_lib_lock);
        // Built the first time, and again when the home folder setting
        // changed; made again when it went missing. Each process has its own
        // folder in it (several players may run at once on one machine).
        char parent[1024];
        // The home path is joined as it stands and so has to end in a slash: "/home/" gives
        // "/home/tmp/_inner_data_", with the process number as a folder below it.
        std::snprintf(parent, sizeof parent, "%.1000stmp/_inner_data_", qiv_home_path());
        char wanted[1024];
        std::snprintf(wanted, sizeof wanted, "%.1000s/%ld", parent, static_cast<long>(::getpid()));
        if (!g_folder_made || std::strcmp(wanted, g_folder) != 0) {
            std::memcpy(g_folder, wanted, sizeof g_folder);
            g_folder_made = true;
            remove_stale_folders(parent);
        }
        struct stat st {};
        if (::stat(g_folder, &st) != 0) make_folders(g_folder);
        n = g_segment_counter;
        // Reserves two numbers at once: a counter of 4 gives this decoder t4.m4v and t5.m4v, and
        // the next one starts at 6.
        g_segment_counter += 2;
        std::memcpy(folder, g_folder, sizeof folder);
    }
    for (int32_t i = 0; i < 2; ++i) {
        qiv_hw_segment* seg = &d->segments[i];
        const std::string path = std::string(folder) + "/t" + std::to_string(n + i) + ".m4v";
        std::snprintf(seg->path, sizeof seg->path, "%.1023s", path.c_str());
        seg->reader = make_reader();
        seg->no_reader.store(1, kRel);
    }
    // With 1 as the current segment the first preparation fills segment 0, and the first picture
    // then switches to it.
    d->current.store(1, kRel);
}

void qiv_hw_check_extradata(qiv_hw_decoder* d) {
    std::free(d->avcc);
    d->avcc = nullptr;
    d->avcc_length = 0;
    const AVCodecContext* vc = d->sw->video_codec_ctx;
    const uint8_t* x = vc != nullptr ? vc->extradata : nullptr;
    const int32_t n = vc != nullptr ? vc->extradata_size : 0;
    // The last two NAL units after four-byte start codes, found from the end.
    int32_t starts[2] = {-1, -1};
    int32_t found = 0;
    int32_t end_of_later = n;
    int32_t end_of_earlier = n;
    // Going backwards finds the last two units first. They are taken as the sequence and the
    // picture parameter set, in that order. Extradata shorter than four bytes does not enter the
    // loop.
    for (int32_t i = n - 4; i >= 0 && found < 2; --i) {
        if (x[i] == 0 && x[i + 1] == 0 && x[i + 2] == 0 && x[i + 3] == 1) {
            if (found == 0) {
                starts[1] = i + 4;
            } else {
                starts[0] = i + 4;
                end_of_earlier = starts[1] - 4;
            }
            ++found;
        }
    }
    if (found == 2) {
        const uint8_t* sps = x + starts[0];
        const int32_t sps_len = end_of_earlier - starts[0];
        const uint8_t* pps = x + starts[1];
        const int32_t pps_len = end_of_later - starts[1];
        // Bytes 1 to 3 of the sequence set (profile, compatibility, level) are copied into the
        // record's head, so at least four bytes are needed.
        if (sps_len >= 4 && pps_len >= 0) {
            // Eleven bytes surround the two sets: six of head, two for the first length, one for
            // the count of picture sets, two for the second length. Sets of 20 and 4 bytes make
            // 35, with the second one starting at byte 31.
            const int32_t total = sps_len + pps_len + 11;
            auto* r = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
            if (r != nullptr) {
                r[0] = 1;
                r[1] = sps[1];
                r[2] = sps[2];
                r[3] = sps[3];
                // The low two bits say that NAL lengths take four bytes. In the next byte the low
                // five bits count one sequence parameter set; the other bits of both are reserved
                // ones.
                r[4] = 0xFF;
                r[5] = 0xE1;
                r[6] = static_cast<uint8_t>(sps_len >> 8);
                r[7] = static_cast<uint8_t>(sps_len);
                std::memcpy(r + 8, sps, static_cast<size_t>(sps_len));
                r[8 + sps_len] = 1;
                r[9 + sps_len] = static_cast<uint8_t>(pps_len >> 8);
                r[10 + sps_len] = static_cast<uint8_t>(pps_len);
                std::memcpy(r + 11 + sps_len, pps, static_cast<size_t>(pps_len));
                d->avcc = r;
                d->avcc_length = total;
            }
        }
        // Tells qiv_hw_open_input that the stream uses start codes, for which it turns the
        // platform path down. It is set even when no record could be built.
        d->start_code = 1;
        return;
    }
    if (n > 0) {
        d->avcc = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
        if (d->avcc != nullptr) {
            std::memcpy(d->avcc, x, static_cast<size_t>(n));
            d->avcc_length = n;
        }
    }
}

void qiv_hw_reset_segment(qiv_hw_segment* seg) {
    // Empties the counters before the reader, so the decode thread meets a segment without
    // pictures. Taking the reader's mutex waits for a copy in progress. The file path stays and is
    // used again for the next segment.
    seg->count.store(0, kRel);
    seg->read_index.store(0, kRel);
    seg->last.store(0, kRel);
    seg->no_reader.store(1, kRel);
    if (seg->reader != nullptr) {
        qiv_mutex_lock(seg->reader->mutex);
        release_reader_objects(seg->reader);
        qiv_mutex_unlock(seg->reader->mutex);
    }
}

// Body of the segment thread. It sleeps until a segment is asked for, prepares one and sleeps
// again, until it is stopped or the platform path is given up. qiv_hw_open_input and qiv_hw_seek
// start it; seek, close and destroy stop and join it.
void* prepare_next_section(void* arg) {
    auto* d = static_cast<qiv_hw_decoder*>(arg);
    d->segment_pool.store(1, kRel);
    while (!d->stop.load(kAcq)) {
        wait_for(d, -1, [d] { return d->prepare_request.load(kAcq) != 0; });
        if (d->stop.load(kAcq)) break;
        if (!prepare_one(d)) break;
    }
    // After a fallback the segments stay, since the decode thread still shows the rest of the
    // current one.
    if (!d->fallback.load(kAcq)) {
        qiv_hw_reset_segment(&d->segments[0]);
        qiv_hw_reset_segment(&d->segments[1]);
    }
    d->segment_pool.store(0, kRel);
    d->starting.store(0, kRel);
    // Requests are cleared on the way out because nobody would answer them; a thread waiting for
    // the next segment would otherwise wait for good.
    d->prepare_request.store(0, kRel);
    d->progress.store(100, kRel);
    d->thread_alive.store(0, kRel);
    notify(d);
    return nullptr;
}

namespace {

// Lays an NV12 picture of tight rows out again with the given row bytes, from
// the end backwards (in place), the padding zeroed. Its new length.
int32_t relayout_nv12(uint8_t* data, int32_t w, int32_t h, int32_t luma_rb, int32_t chroma_rb) {
    const int32_t ch = h / 2;
    // The chroma rows move first, since the widened luma area reaches over their old place. The
    // target of a row never lies before its source, so going from the last row to the first
    // overwrites no row still to be moved. With 1920 pixels in rows of 2048 bytes, luma row 1
    // moves from 1920 to 2048.
    uint8_t* chroma_src = data + static_cast<ptrdiff_t>(w) * h;
    uint8_t* chroma_dst = data + static_cast<ptrdiff_t>(luma_rb) * h;
    for (int32_t y = ch - 1; y >= 0; --y) {
        uint8_t* to = chroma_dst + static_cast<ptrdiff_t>(y) * chroma_rb;
        std::memmove(to, chroma_src + static_cast<ptrdiff_t>(y) * w, static_cast<size_t>(w));
        std::memset(to + w, 0, static_cast<size_t>(chroma_rb - w));
    }
    for (int32_t y = h - 1; y >= 0; --y) {
        uint8_t* to = data + static_cast<ptrdiff_t>(y) * luma_rb;
        std::memmove(to, data + static_cast<ptrdiff_t>(y) * w, static_cast<size_t>(w));
        std::memset(to + w, 0, static_cast<size_t>(luma_rb - w));
    }
    // Two luma rows go with one chroma row: 1080 rows with 2048 bytes in both planes give 540 *
    // (2048 + 4096) = 3317760 bytes.
    return ch * (chroma_rb + 2 * luma_rb);
}

}  // namespace

qiv_picture* qiv_hw_decode_copies(qiv_hw_decoder* d, qiv_frame_buffer_fn provider, tagDecObj* instance) {
    qiv_picture* picture = nullptr;
    if (instance != nullptr) {
        // Empties the queue completely, but decoding stops with the first picture; the packets
        // after it are just freed. The platform path shows the same stretch from its segment.
        while (void* p = qiv_queue_pop(instance->q_video_pkt)) {
            auto* pkt = static_cast<AVPacket*>(p);
            if (picture == nullptr) picture = qiv_sw_decode_video(d->sw, pkt, provider, instance);
            av_packet_free(&pkt);
        }
    }
    AVCodecContext* vc = d->sw->video_codec_ctx;
    if (vc != nullptr) {
        // A decoder with frame threads holds its first pictures back: the
        // end of input hands the first one out at once.
        if (picture == nullptr && instance != nullptr) {
            AVPacket* end = av_packet_alloc();
            if (end != nullptr) {
                end->stream_index = d->sw->video_index;
                picture = qiv_sw_decode_video(d->sw, end, provider, instance);
                av_packet_free(&end);
            }
        }
        // After an end of input FFmpeg's decoder takes no more packets until it is flushed.
        avcodec_flush_buffers(vc);  // ready for the next copies or the software path
    }
    const int32_t w = d->sw->out_width;
    const int32_t h = d->sw->out_height;
    // The software picture has tight rows, while qiv_hw_get_frame_layout reports the platform's
    // row bytes for a picture this wide. It is laid out again to match, once those row bytes are
    // known from an earlier sample.
    if (picture != nullptr && d->requested_type.load(kAcq) == QIV_HW_NATIVE_TYPE && w >= screen_long_side() &&
        d->luma_row_bytes > w && d->chroma_row_bytes >= w) {
        const int64_t need = int64_t{h} * d->luma_row_bytes + int64_t{h / 2} * d->chroma_row_bytes;
        if (need <= picture->capacity) {
            picture->length = relayout_nv12(picture->data, w, h, d->luma_row_bytes, d->chroma_row_bytes);
        }
    }
    // Cleared even when no picture came out, since the platform path and the fallback's backlog
    // both wait for it.
    d->copies_queued.store(0, kRel);
    if (picture != nullptr) d->awaiting_first_picture.store(0, kRel);
    return picture;
}

// ------------------------------------------------------------- slots --

int32_t qiv_hw_init(const tagMediaIO* io) { return qiv_sw_init(io); }

void qiv_hw_uninit() {
    {
        // The process's segment folder goes when nothing is left in it.
        std::lock_guard<std::mutex> g(g_lib_lock);
        if (g_folder_made) ::rmdir(g_folder);
    }
    qiv_sw_uninit();
}

void* qiv_hw_create(int32_t kind, const char* url, tagDecObj* owner) {
    if (owner == nullptr) return nullptr;
    auto* d = new (std::nothrow) qiv_hw_decoder{};
    if (d == nullptr) return nullptr;
    d->sw = static_cast<qiv_sw_dec_ctx*>(qiv_sw_create(kind, url, owner));
    if (d->sw == nullptr) {
        delete d;
        return nullptr;
    }
    d->owner = owner;
    d->native_type = QIV_HW_NATIVE_TYPE;
    d->requested_type.store(qiv_sw_get_output_format(d->sw), kRel);
    d->last_monotonic_time = -1;
    d->last_table_time = -1;
    d->read_retry = kReadRetries;
    qiv_hw_setup_segments(d);
    if (d->segments[0].reader == nullptr || d->segments[1].reader == nullptr) {
        // Destroying works on a half-built decoder: there is no thread yet, and a missing reader
        // is passed over.
        qiv_hw_destroy(d);
        return nullptr;
    }
    return d;
}

void qiv_hw_destroy(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return;
    // The thread reads through the software decoder's input and writes the segments, so it must
    // have ended before either is released. The stop flag goes first, then the wake-up, then the
    // join.
    if (d->thread != nullptr) {
        d->stop.store(1, kRel);
        notify(d);
        qiv_thread_join(d->thread, nullptr);
        d->thread = nullptr;
    }
    qiv_sw_destroy(d->sw);
    for (qiv_hw_segment& seg : d->segments) {
        remove_segment_files(&seg);
        free_reader(seg.reader);
        seg.reader = nullptr;
    }
    free_backlog(d);
    std::free(d->avcc);
    delete d;
}

int32_t qiv_hw_get_kind(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    return d != nullptr && d->platform_path.load(kAcq) ? QIV_DEC_KIND_HW_H264 : QIV_DEC_KIND_HW_PASSTHROUGH;
}

void qiv_hw_close(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return;
    if (d->thread != nullptr) {
        d->stop.store(1, kRel);
        notify(d);
        qiv_thread_join(d->thread, nullptr);
        d->thread = nullptr;
    }
    // The held packet lies in the software decoder's own read_pkt, so it is let go before that
    // decoder closes.
    if (d->pending_packet.load(kAcq) && d->sw->read_pkt != nullptr) av_packet_unref(d->sw->read_pkt);
    d->pending_packet.store(0, kRel);
    qiv_sw_close(d->sw);
    std::free(d->avcc);
    d->avcc = nullptr;
    d->avcc_length = 0;
    free_backlog(d);
    // The segment files go with the media: nothing of it stays on disk.
    for (qiv_hw_segment& seg : d->segments) {
        qiv_hw_reset_segment(&seg);
        remove_segment_files(&seg);
    }
}

int32_t qiv_hw_get_output_format(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d != nullptr && d->platform_path.load(kAcq)) return d->native_type;
    return qiv_sw_get_output_format(d != nullptr ? d->sw : nullptr);
}

void qiv_hw_set_output_format(void* dec, int32_t type) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return;
    d->requested_type.store(type, kRel);
    qiv_sw_set_output_format(d->sw, type);
}

int32_t qiv_hw_open_input(void* dec, int32_t a, int32_t b) {
    qiv_hw_decoder* d = as_hw(dec);
    // The software decoder opens the input in any case. From here on the answer is 1, and each
    // test that fails merely leaves the media with the software decoder.
    if (d == nullptr || !qiv_sw_open_input(d->sw, a, b)) return 0;
    qiv_sw_dec_ctx* sw = d->sw;
    const char* name = sw->fmt->iformat != nullptr ? sw->fmt->iformat->name : nullptr;
    if (name != nullptr && strncasecmp(name, "avi", 3) == 0) d->avi = 1;
    if (d->avi) return 1;
    const AVCodecContext* vc = sw->video_codec_ctx;
    if (vc == nullptr || vc->codec_id != AV_CODEC_ID_H264 || vc->refs > kMaxRefs) return 1;
    d->platform_path.store(1, kRel);
    d->full_range = vc->pix_fmt == AV_PIX_FMT_YUVJ420P ? 1 : 0;
    qiv_hw_check_extradata(d);
    // Annex B extradata, or none that describes the stream, is not for the
    // platform decoder.
    // The reference frames of the stream's parameter set count as well (the
    // codec context learns them only at the first picture).
    const bool too_many_refs = qiv_hw_avcc_reference_frames(d->avcc, d->avcc_length) > kMaxRefs;
    if (d->start_code || d->avcc == nullptr || d->avcc_length < 7 || d->avcc[0] != 1 || too_many_refs) {
        d->platform_path.store(0, kRel);
        d->start_code = 0;
        std::free(d->avcc);
        d->avcc = nullptr;
        d->avcc_length = 0;
        return 1;
    }
    // Pictures wider than the screen's long side get long segments from the start, so their target
    // does not grow. Others begin at 50 and grow in steps of 10 to 100.
    if (sw->out_width > screen_long_side()) {
        d->ceiling = 220;
        d->initial_target = 220;
    } else {
        d->ceiling = 100;
        d->initial_target = 50;
    }
    d->target = d->initial_target;
    // This marks the first buffering after the open, for which no packet copies are made and no
    // buffering hooks are called. These flags must be in place before the thread starts, since it
    // reads them at once.
    d->first_open.store(1, kRel);
    d->prepare_request.store(0, kRel);
    d->starting.store(1, kRel);
    d->stop.store(0, kRel);
    d->switch_at_next_read.store(1, kRel);
    d->switch_pending.store(0, kRel);
    d->end_of_input.store(0, kRel);
    d->fallback.store(0, kRel);
    d->awaiting_first_picture.store(1, kRel);
    d->thread_alive.store(1, kRel);
    d->thread = qiv_thread_start(prepare_next_section, d);
    if (d->thread == nullptr) {
        d->thread_alive.store(0, kRel);
        d->platform_path.store(0, kRel);
    }
    return 1;
}

int32_t qiv_hw_spare_20(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr || !d->platform_path.load(kAcq)) return qiv_sw_spare_20(d != nullptr ? d->sw : nullptr);
    if (d->starting.load(kAcq)) return 0;
    const qiv_hw_segment& seg = d->segments[d->current.load(kAcq)];
    // The index can stand one past the last picture once a segment is used up, so it is kept
    // within the table. The answer is the next picture's time in milliseconds.
    const int32_t i = std::clamp(seg.read_index.load(kAcq), 0, QIV_HW_TIME_SLOTS - 1);
    return static_cast<int32_t>(seg.times[i] / 1000);
}

int64_t qiv_hw_seek(void* dec, int64_t seconds) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return 0;
    const bool platform = d->platform_path.load(kAcq) != 0;
    // The thread must be gone before the held packet, the backlog or the input position is
    // touched, as it uses them without a lock.
    if (d->thread != nullptr) {
        d->stop.store(1, kRel);
        notify(d);
        qiv_thread_join(d->thread, nullptr);
        d->thread = nullptr;
    }
    if (d->pending_packet.load(kAcq) && d->sw->read_pkt != nullptr) av_packet_unref(d->sw->read_pkt);
    d->pending_packet.store(0, kRel);
    free_backlog(d);
    const int64_t result = qiv_sw_seek(d->sw, seconds);
    if (!platform) return result;
    if (d->fallback.load(kAcq)) {
        // A segment failed: the software decoder keeps the rest of the media.
        switch_to_software(d);
        return result;
    }
    qiv_hw_reset_segment(&d->segments[0]);
    qiv_hw_reset_segment(&d->segments[1]);
    d->end_of_input.store(0, kRel);
    // Both time chains start anew. Kept over a backward seek, they would count each new time as
    // not advancing and space the pictures 10 ms apart.
    d->last_monotonic_time = -1;
    d->last_table_time = -1;
    d->read_retry = kReadRetries;
    d->prepare_request.store(0, kRel);
    d->starting.store(1, kRel);
    d->target = d->initial_target;
    d->stop.store(0, kRel);
    d->switch_at_next_read.store(1, kRel);
    d->switch_pending.store(0, kRel);
    d->fallback.store(0, kRel);
    d->awaiting_first_picture.store(1, kRel);
    d->thread_alive.store(1, kRel);
    d->thread = qiv_thread_start(prepare_next_section, d);
    if (d->thread == nullptr) {
        d->thread_alive.store(0, kRel);
        // Nothing was prepared, so the next call for a picture finds a segment without a reader
        // and switches to the software decoder.
        begin_fallback(d, "no segment thread");
    }
    return result;
}

int32_t qiv_hw_get_picture_bytes(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr || !d->platform_path.load(kAcq)) return qiv_sw_get_picture_bytes(d != nullptr ? d->sw : nullptr);
    // Two bytes per pixel, while tight NV12 needs one and a half: 1280 x 720 gives 1843200 instead
    // of 1382400, which leaves room for padded rows.
    return d->sw->out_width * d->sw->out_height * 2;
}

void qiv_hw_set_buffering_enter_hook(void* dec, qiv_buffering_enter_fn fn, void* argument) {
    if (qiv_hw_decoder* d = as_hw(dec)) d->enter_hook = {fn, argument};
}

void qiv_hw_set_buffering_leave_hook(void* dec, qiv_buffering_leave_fn fn, void* argument) {
    if (qiv_hw_decoder* d = as_hw(dec)) d->leave_hook = {fn, argument};
}

int32_t qiv_hw_get_buffered_percent(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d != nullptr && d->platform_path.load(kAcq)) return d->progress.load(kAcq);
    return qiv_sw_get_buffered_percent(d != nullptr ? d->sw : nullptr);
}

// ------------------------------------------------------------ reading --

int32_t qiv_hw_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle) {
    // On the platform path this reads nothing, since the segment thread feeds the sound and
    // subtitle queues. It asks for the first segment, runs the buffering hooks, reports the end
    // and otherwise pauses. The answer is 0 to go on and 1 at the end.
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return -1;
    if (d->fallback.load(kAcq)) {
        // The failed segment's packets first (not while the copies made
        // after a seek are still in the queue), then the input itself.
        if (d->copies_queued.load(kAcq) == 0) {
            while (!d->backlog.empty() && qiv_queue_push(video, d->backlog.front()) == 0) d->backlog.pop_front();
        }
        // The input is read once the backlog has gone out, so packets stay in decoding order, and
        // while all three queues have room, because one read may yield a packet for any of them.
        if (d->backlog.empty() && d->copies_queued.load(kAcq) == 0 && !qiv_queue_is_full(video) &&
            !qiv_queue_is_full(audio) && !qiv_queue_is_full(subtitle)) {
            const int32_t rc = qiv_sw_read_packet(d->sw, video, audio, subtitle);
            if (rc != 0 || !d->platform_path.load(kAcq)) return rc;
        } else if (!d->platform_path.load(kAcq)) {
            return 0;  // the player core waits for room
        }
        // The pictures still come from the last segment: no hurry.
        wait_for(d, kReadPacketPauseUs, [d] { return d->platform_path.load(kAcq) == 0; });
        return 0;
    }
    if (!d->platform_path.load(kAcq)) return qiv_sw_read_packet(d->sw, video, audio, subtitle);
    if (d->starting.load(kAcq) && !d->prepare_request.load(kAcq)) {
        d->prepare_request.store(1, kRel);
        notify(d);
    }
    if (d->end_of_input.load(kAcq)) {
        // The end counts once the last segment's pictures were taken too (a
        // player without sound ends when no picture is left to show).
        wait_for(d, kReadPacketPauseUs, [] { return false; });
        const qiv_hw_segment& cur = d->segments[d->current.load(kAcq)];
        const bool read_up = cur.last.load(kAcq) && cur.read_index.load(kAcq) >= cur.count.load(kAcq);
        return read_up || d->stop.load(kAcq) ? 1 : 0;
    }
    // Playback is held up when the first segment is not ready yet, or when the current one is used
    // up and the next is still being prepared. A fallback ends the wait, as no further segment
    // will come.
    auto waiting = [d] {
        if (d->fallback.load(kAcq)) return false;
        if (d->starting.load(kAcq)) return true;
        const qiv_hw_segment& cur = d->segments[d->current.load(kAcq)];
        return d->prepare_request.load(kAcq) != 0 && cur.read_index.load(kAcq) >= cur.count.load(kAcq);
    };
    if (waiting()) {
        // Read before the wait because the segment thread clears first_open during it. Read again
        // afterwards, it could call the leave hook without the enter hook.
        const bool hooks = d->first_open.load(kAcq) == 0;
        if (hooks && d->enter_hook.fn != nullptr) {
            int32_t zero = 0;
            d->enter_hook.fn(d, &zero, d->enter_hook.argument);
        }
        while (waiting() && !d->stop.load(kAcq)) {
            wait_for(d, kReadPacketPauseUs, [&] { return !waiting(); });
        }
        if (hooks && d->leave_hook.fn != nullptr) d->leave_hook.fn(d);
        d->first_open.store(0, kRel);
    }
    wait_for(d, kReadPacketPauseUs, [] { return false; });
    return 0;
}

int32_t qiv_hw_control(void* dec, int32_t command, intptr_t argument) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return -1;
    if (!d->platform_path.load(kAcq)) {
        qiv_sw_control(d->sw, command, argument);
        return 0;
    }
    switch (command) {
        case QIV_DEC_CTRL_DECODE_START:
            d->decode_pool.store(1, kRel);
            return 0;
        case QIV_DEC_CTRL_DECODE_END:
            d->decode_pool.store(0, kRel);
            return 0;
        case QIV_DEC_CTRL_SEEK_OR_CLOSE:
            // Only ends the waits and the thread's work; joining the thread is left to
            // qiv_hw_seek, qiv_hw_close or qiv_hw_destroy.
            d->stop.store(1, kRel);
            notify(d);
            return 0;
        case QIV_DEC_CTRL_TICK:
            // The same request as in qiv_hw_read_packet, so the first segment is started by
            // whichever call comes first. A request already made is not repeated.
            if (d->starting.load(kAcq) && !d->prepare_request.load(kAcq)) {
                d->prepare_request.store(1, kRel);
                notify(d);
            }
            return 0;
        default:
            return -2;
    }
}

int32_t qiv_hw_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout) {
    if (layout == nullptr) return -1;
    // Answered before the decoder is looked at, so it works without one; the width field carries
    // the failure flag.
    if (which == 1) {
        layout->width = qiv_playback_failed.load(kAcq);
        return 0;
    }
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return -1;
    if (!d->platform_path.load(kAcq)) return qiv_sw_get_frame_layout(d->sw, which, layout);
    if (which != 0) return -2;
    const int32_t w = d->sw->out_width;
    layout->width = w;
    layout->height = d->sw->video_codec_ctx != nullptr ? d->sw->video_codec_ctx->height : d->sw->out_height;
    // Follows copy_picture: narrower pictures are packed to tight rows, wider ones keep the
    // platform's row bytes, which are known after the first sample.
    if (w < screen_long_side()) {
        layout->linesize[0] = w;
        layout->linesize[1] = w;
    } else {
        layout->linesize[0] = d->luma_row_bytes;
        layout->linesize[1] = d->chroma_row_bytes;
    }
    layout->linesize[2] = 0;
    return 0;
}

int32_t qiv_hw_get_input_kind(void* dec) {
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return 255;
    return qiv_sw_get_input_kind(d->sw);
}

// ------------------------------------------------------------ pictures --

namespace {

// The audio clock's say on a picture of time t: true to take a buffer, false
// to drop the frame.
bool pace(tagDecObj* instance, int64_t t) {
    const int64_t clock = instance->audio_clock.load(kAcq);
    if (t >= clock + kPaceUs) {
        instance->dropped_in_row.store(0, kRel);
        return true;
    }
    const int32_t dropped = instance->dropped_in_row.load(kAcq);
    // After the allowed number of drops one picture goes through, late or not, so the screen does
    // not freeze while video lags. At 0.7 s late the allowance is 2: two pictures are dropped and
    // the third is shown.
    if (dropped >= instance->drop_allowance.load(kAcq)) {
        instance->dropped_in_row.store(0, kRel);
        return true;
    }
    const int64_t late = clock + kPaceUs - t;
    int32_t allowance = 4;
    if (late < 500000) {
        allowance = 1;
    } else if (late < 1000000) {
        allowance = 2;
    } else if (late < 1500000) {
        allowance = 3;
    }
    instance->drop_allowance.store(allowance, kRel);
    instance->dropped_in_row.store(dropped + 1, kRel);
    return false;
}

// Copies the sample into the picture in the requested type; the bytes
// written (0 when it cannot).
int32_t copy_picture(qiv_hw_decoder* d, const video_segment_sample* sample, qiv_picture* picture) {
    const int32_t w = d->sw->out_width;
    const int32_t h = d->sw->out_height;
    const int32_t lrb = d->luma_row_bytes;
    const int32_t crb = d->chroma_row_bytes;
    // A sample may be larger than the output, as coded sizes are rounded up; its top left part is
    // taken. A smaller one would be read past its edge and is refused.
    if (d->luma == nullptr || d->chroma == nullptr || w <= 0 || h <= 0 || sample->width < w || sample->height < h) {
        return 0;
    }
    const int32_t type = d->requested_type.load(kAcq);
    if (type == QIV_HW_NATIVE_TYPE && w < screen_long_side()) {
        const int64_t need = int64_t{w} * h + int64_t{w} * (h / 2);
        if (need > picture->capacity) return 0;
        uint8_t* luma_out = picture->data;
        uint8_t* chroma_out = picture->data + static_cast<ptrdiff_t>(w) * h;
        if (lrb == w && crb == w) {
            std::memcpy(luma_out, d->luma, static_cast<size_t>(w) * h);
            std::memcpy(chroma_out, d->chroma, static_cast<size_t>(w) * (h / 2));
        } else {
            // One round copies two luma rows and the chroma row they share, leaving the padding at
            // the row ends behind.
            for (int32_t y = 0; y < h / 2; ++y) {
                std::memcpy(luma_out + static_cast<ptrdiff_t>(2 * y) * w, d->luma + static_cast<ptrdiff_t>(2 * y) * lrb,
                            static_cast<size_t>(w));
                std::memcpy(luma_out + static_cast<ptrdiff_t>(2 * y + 1) * w,
                            d->luma + static_cast<ptrdiff_t>(2 * y + 1) * lrb, static_cast<size_t>(w));
                std::memcpy(chroma_out + static_cast<ptrdiff_t>(y) * w, d->chroma + static_cast<ptrdiff_t>(y) * crb,
                            static_cast<size_t>(w));
            }
        }
        return 2 * w * h;
    }
    if (type == QIV_HW_NATIVE_TYPE) {
        const int64_t luma_bytes = int64_t{h} * lrb;
        const int64_t chroma_bytes = int64_t{h / 2} * crb;
        if (luma_bytes + chroma_bytes > picture->capacity) return 0;
        std::memcpy(picture->data, d->luma, static_cast<size_t>(luma_bytes));
        std::memcpy(picture->data + luma_bytes, d->chroma, static_cast<size_t>(chroma_bytes));
        return static_cast<int32_t>((h / 8) * (2 * int64_t{crb} + 4 * int64_t{lrb}) * 2);
    }
    // Another type: the software decoder converts the sample as its own picture.
    AVFrame* f = d->sw->frame;
    if (f == nullptr) return 0;
    // Drops what the frame held before. The planes set below are borrowed from the sample without
    // a reference, so the second unref clears the fields and leaves the memory to the sample,
    // which must outlive the conversion.
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = sample->width;
    f->height = sample->height;
    f->data[0] = d->luma;
    f->data[1] = d->chroma;
    f->linesize[0] = lrb;
    f->linesize[1] = crb;
    const int32_t length = qiv_sw_convert_picture(d->sw, picture, type);
    av_frame_unref(f);
    return length;
}

void read_plane_layout(qiv_hw_decoder* d, const video_segment_sample* sample) {
    if (sample->base == nullptr) {
        d->luma = d->chroma = d->chroma_1 = nullptr;
        return;
    }
    // The plane table is big-endian: offset and row bytes of luma, then the same for chroma. Bytes
    // 00 00 08 00 mean 2048 on any machine.
    d->luma = sample->base + AV_RB32(sample->plane_info);
    d->luma_row_bytes = static_cast<int32_t>(AV_RB32(sample->plane_info + 4));
    d->chroma = sample->base + AV_RB32(sample->plane_info + 8);
    d->chroma_1 = d->chroma + 1;
    d->chroma_row_bytes = static_cast<int32_t>(AV_RB32(sample->plane_info + 12));
    d->chroma_row_bytes_2 = d->chroma_row_bytes;
}

// Steps 9 to 11: the next sample of the segment into a picture.
qiv_picture* take_sample(qiv_hw_decoder* d, qiv_hw_segment* seg, int64_t t, qiv_frame_buffer_fn provider,
                         tagDecObj* instance, bool paced) {
    qiv_hw_reader* r = seg->reader;
    // Held until the copy is done, because the plane pointers lead into the sample. The sample
    // stays with the reader and is released at the next call or when the segment is reset.
    qiv_mutex_lock(r->mutex);
    video_segment_sample_release(r->sample);
    r->sample = nullptr;
    if (d->stop.load(kAcq)) {
        qiv_mutex_unlock(r->mutex);
        return nullptr;
    }
    const int32_t status = video_segment_reader_status(r->asset);
    if (status == VSR_STATUS_READING) {
        // A sample is taken even when pace() then drops the picture, because the file's pictures
        // and the time table must advance together.
        r->sample = video_segment_reader_copy_next(r->asset);
    } else {
        LOG_WARN(kLog, "****AV STATE FAILED , state = %d ***", status);
    }
    video_segment_sample* sample = r->sample;
    if (sample == nullptr) {
        qiv_mutex_unlock(r->mutex);
        return nullptr;
    }
    if (instance != nullptr) instance->last_video_time.store(t, kRel);
    read_plane_layout(d, sample);
    qiv_picture* picture = nullptr;
    // The clock is asked before a buffer is, so a dropped picture costs no buffer.
    if (instance != nullptr && provider != nullptr && (!paced || pace(instance, t))) {
        const int32_t lines[3] = {d->luma_row_bytes, d->chroma_row_bytes, d->chroma_row_bytes_2};
        picture = provider(instance, d->sw->out_width, d->sw->out_height, lines);
    }
    if (picture != nullptr) {
        const int32_t length = copy_picture(d, sample, picture);
        if (length <= 0) {
            qiv_picture_release(instance, picture);
            picture = nullptr;
        } else {
            picture->length = length;
            picture->time = t;
        }
    }
    qiv_mutex_unlock(r->mutex);
    return picture;
}

}  // namespace

qiv_picture* qiv_hw_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance) {
    // Stays -1 when this call comes to no picture; a picture that is dropped still leaves its time
    // here.
    if (instance != nullptr) instance->last_video_time.store(-1, kRel);
    qiv_hw_decoder* d = as_hw(dec);
    if (d == nullptr) return nullptr;
    if (!d->platform_path.load(kAcq)) {
        if (packet == nullptr) {
            // Called as the platform path after it was given up: the video
            // decode thread takes packets from now on.
            if (d->owner != nullptr) d->owner->hw_h264.store(0, kRel);
            return nullptr;
        }
        return qiv_sw_decode_video(d->sw, packet, provider, instance);
    }
    if (d->stop.load(kAcq)) return nullptr;
    // Comes before the test for a running start, because the copies are there to give a picture
    // while the first segment is still being prepared.
    if (d->copies_queued.load(kAcq)) return qiv_hw_decode_copies(d, provider, instance);
    const bool fallback = d->fallback.load(kAcq) != 0;
    if (d->starting.load(kAcq) && !fallback) return nullptr;

    // Set by an open or a seek: the first picture moves to the segment just prepared.
    if (d->switch_at_next_read.load(kAcq)) {
        d->current.store(1 - d->current.load(kAcq), kRel);
        d->switch_at_next_read.store(0, kRel);
    }
    qiv_hw_segment* seg = &d->segments[d->current.load(kAcq)];
    if (fallback) {
        // The segment being read is shown to its end, then the software
        // decoder takes over.
        if (seg->no_reader.load(kAcq) || seg->read_index.load(kAcq) >= seg->count.load(kAcq)) {
            // The test for a missing reader covers a failure in the very first segment: it may
            // have counted pictures, but its file cannot be read, so those packets come from the
            // backlog instead.
            switch_to_software(d);
            return nullptr;
        }
    } else {
        const bool thread = d->thread_alive.load(kAcq) != 0;
        if (seg->count.load(kAcq) == 0 && !seg->last.load(kAcq) && thread && !d->switch_pending.load(kAcq)) {
            d->prepare_request.store(1, kRel);
            d->switch_pending.store(1, kRel);
            notify(d);
        }
        // A used-up segment gives way to the other one when that was asked for and its request is
        // cleared. switch_pending marks that one segment is on its way, which keeps a second
        // request from overwriting it before it is shown.
        if (seg->read_index.load(kAcq) >= seg->count.load(kAcq) && d->switch_pending.load(kAcq)) {
            if (d->prepare_request.load(kAcq)) return nullptr;  // the next segment is not ready
            d->switch_pending.store(0, kRel);
            d->current.store(1 - d->current.load(kAcq), kRel);
            seg = &d->segments[d->current.load(kAcq)];
        }
        // Asks for the next segment as soon as one picture of this one was taken, so nearly the
        // whole segment's playing time is left for preparing it.
        if (!d->prepare_request.load(kAcq) && seg->read_index.load(kAcq) == 1 && !seg->last.load(kAcq) && thread &&
            !d->switch_pending.load(kAcq)) {
            d->prepare_request.store(1, kRel);
            d->switch_pending.store(1, kRel);
            notify(d);
        }
    }
    if (d->decode_pool.load(kAcq)) d->decode_pool.store(1, kRel);  // renewed at every picture

    const int32_t index = seg->read_index.load(kAcq);
    const int32_t count = seg->count.load(kAcq);
    if (seg->no_reader.load(kAcq)) {
        // The time still advances without a picture, one entry per call, so the player moves on
        // and reaches the next segment.
        if (index < count && instance != nullptr) instance->last_video_time.store(seg->times[index], kRel);
        if (index < QIV_HW_TIME_SLOTS) seg->read_index.store(index + 1, kRel);
        return nullptr;
    }
    if (index >= count) return nullptr;  // the last segment is used up
    const int64_t t = seg->times[index];
    // Advanced before the sample is read, so a sample that fails uses up its time and cannot be
    // tried again without end.
    seg->read_index.store(index + 1, kRel);
    // The audio clock rules the pictures only where there is sound, and not
    // the first one after the open or a seek.
    const bool paced =
        instance != nullptr && d->sw->audio_codec_ctx != nullptr && d->awaiting_first_picture.load(kAcq) == 0;
    if (paced && qiv_queue_is_empty(instance->q_audio_pkt) && qiv_queue_is_empty(instance->q_chunks) &&
        t < instance->audio_clock.load(kAcq) + kLateSkipUs) {
        // The sound has run dry while video lags, and the packets it needs come from the segment
        // thread. Marking the rest as read lets the next call switch segments and puts that thread
        // back to work sooner.
        seg->read_index.store(count, kRel);
        // The next segment is asked for here, as the first picture would have.
        if (!fallback && !d->prepare_request.load(kAcq) && !seg->last.load(kAcq) && d->thread_alive.load(kAcq) &&
            !d->switch_pending.load(kAcq)) {
            d->prepare_request.store(1, kRel);
            d->switch_pending.store(1, kRel);
            notify(d);
        }
        return nullptr;
    }
    qiv_picture* picture = take_sample(d, seg, t, provider, instance, paced);
    if (picture != nullptr) d->awaiting_first_picture.store(0, kRel);
    return picture;
}

// ------------------------------------------------------- passed through --

namespace {

// The table's functions receive this file's decoder, while the software functions expect their own
// context, so a slot that is merely passed on needs a wrapper that swaps the pointer. Null is
// passed on as null.
qiv_sw_dec_ctx* sw_of(void* dec) { return dec != nullptr ? as_hw(dec)->sw : nullptr; }

int32_t hw_spare_8(void* dec) { return qiv_sw_spare_8(sw_of(dec)); }
int32_t hw_get_video_codec(void* dec) { return qiv_sw_get_video_codec(sw_of(dec)); }
int32_t hw_get_audio_codec(void* dec) { return qiv_sw_get_audio_codec(sw_of(dec)); }
int32_t hw_get_bit_rate(void* dec) { return qiv_sw_get_bit_rate(sw_of(dec)); }
int64_t hw_get_file_size(void* dec) { return qiv_sw_get_file_size(sw_of(dec)); }
int32_t hw_get_width(void* dec) { return qiv_sw_get_width(sw_of(dec)); }
int32_t hw_get_height(void* dec) { return qiv_sw_get_height(sw_of(dec)); }
double hw_get_frame_rate(void* dec) { return qiv_sw_get_frame_rate(sw_of(dec)); }
int32_t hw_get_sample_rate(void* dec) { return qiv_sw_get_sample_rate(sw_of(dec)); }
int32_t hw_get_channels(void* dec) { return qiv_sw_get_channels(sw_of(dec)); }
int64_t hw_get_duration(void* dec) { return qiv_sw_get_duration(sw_of(dec)); }
void hw_get_stream_indices(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle) {
    qiv_sw_get_stream_indices(sw_of(dec), video, audio, subtitle);
}
int64_t hw_time_of_position(void* dec, int64_t position) { return qiv_sw_time_of_position(sw_of(dec), position); }
int64_t hw_position_of_time(void* dec, int64_t ms) { return qiv_sw_position_of_time(sw_of(dec), ms); }
int32_t hw_spare_25(void* dec) { return qiv_sw_spare_25(sw_of(dec)); }
int32_t hw_spare_26(void* dec) { return qiv_sw_spare_26(sw_of(dec)); }
qiv_sound_chunk* hw_decode_audio(void* dec, AVPacket* packet) { return qiv_sw_decode_audio(sw_of(dec), packet); }
void hw_packet_time(void* dec, AVPacket* packet, int64_t* us) { qiv_sw_packet_time(sw_of(dec), packet, us); }

}  // namespace

// -------------------------------------------------------------- table --

void qiv_hw_fill_ops(qiv_dec_ops* ops) {
    // Must come first: it fills the whole table with the software functions, which the lines below
    // replace. Called later, it would undo them.
    qiv_sw_fill_ops(ops);
    ops->spare_8 = hw_spare_8;
    ops->get_video_codec = hw_get_video_codec;
    ops->get_audio_codec = hw_get_audio_codec;
    ops->get_bit_rate = hw_get_bit_rate;
    ops->get_file_size = hw_get_file_size;
    ops->get_width = hw_get_width;
    ops->get_height = hw_get_height;
    ops->get_frame_rate = hw_get_frame_rate;
    ops->get_sample_rate = hw_get_sample_rate;
    ops->get_channels = hw_get_channels;
    ops->get_duration = hw_get_duration;
    ops->get_stream_indices = hw_get_stream_indices;
    ops->time_of_position = hw_time_of_position;
    ops->position_of_time = hw_position_of_time;
    ops->spare_25 = hw_spare_25;
    ops->spare_26 = hw_spare_26;
    ops->decode_audio = hw_decode_audio;
    ops->packet_time = hw_packet_time;
    ops->init = qiv_hw_init;
    ops->uninit = qiv_hw_uninit;
    ops->create = qiv_hw_create;
    ops->destroy = qiv_hw_destroy;
    ops->get_kind = qiv_hw_get_kind;
    ops->close = qiv_hw_close;
    ops->get_output_format = qiv_hw_get_output_format;
    ops->set_output_format = qiv_hw_set_output_format;
    ops->open_input = qiv_hw_open_input;
    ops->spare_20 = qiv_hw_spare_20;
    ops->seek = qiv_hw_seek;
    ops->get_picture_bytes = qiv_hw_get_picture_bytes;
    ops->set_buffering_enter_hook = qiv_hw_set_buffering_enter_hook;
    ops->set_buffering_leave_hook = qiv_hw_set_buffering_leave_hook;
    ops->get_buffered_percent = qiv_hw_get_buffered_percent;
    ops->decode_video = qiv_hw_decode_video;
    ops->read_packet = qiv_hw_read_packet;
    ops->control = qiv_hw_control;
    ops->get_frame_layout = qiv_hw_get_frame_layout;
    ops->get_input_kind = qiv_hw_get_input_kind;
}
