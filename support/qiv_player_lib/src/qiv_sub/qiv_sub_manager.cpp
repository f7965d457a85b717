// Subtitle manager and subtitle thread.
#include "qiv_sub/qiv_sub_manager.h"

#include <dirent.h>
#include <iconv.h>
#include <strings.h>
#include <sys/stat.h>
#include <uchardet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "platform/log.h"
#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_sub/qiv_ass.h"
#include "qiv_sub/qiv_osd.h"
#include "qiv_sub/qiv_spudec.h"
#include "qiv_sub/qiv_vobsub.h"

namespace {

// Keeps the subtitle of a playing movie: loads a text file, a VobSub pair or a stream of the
// movie, decodes it, and answers the application's queries with text or an RGBA picture. The
// subtitle thread takes commands, performs loads and decodes pictures by the video clock, while
// embedded text packets stay queued until qiv_sub_get_info asks for them. Both sides meet in one
// library-wide set of records under g_lock, so the instances share a single loaded subtitle.
// Functions ending in _locked expect that lock to be held already. Searching folders for subtitle
// files runs on a thread of its own, with its own lock and result record.
constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kRel = std::memory_order_release;

// Values of sub_kind_shown, on which the thread and the queries branch. Kinds 1 and 3 are answered
// as text, 2 and 4 as pictures; 0 makes a query answer that the screen is to be cleared.
constexpr int32_t kKindNone = 0;
constexpr int32_t kKindEmbeddedText = 1;
constexpr int32_t kKindEmbeddedPicture = 2;
constexpr int32_t kKindTextFile = 3;
constexpr int32_t kKindVobSub = 4;

// Picture subtitles are decoded as the video clock reaches them: embedded
// ones are looked at every 50 ms, VobSub every 200 ms.
constexpr int64_t kPictureLookUs = 50000;
constexpr int64_t kVobSubLookUs = 200000;

// A full subtitle packet queue: the subtitle thread drops the queued packets
// and clears what is shown.
void request_reload(tagDecObj* obj) {
    // The flag is stored before the signal is raised, so the woken thread finds the request when
    // it looks.
    obj->sub_reload.store(1, kRel);
    qiv_signal_raise(obj->wake_sub);
}

// Far enough below zero that the next query at a normal clock value is later than the last lookup
// and therefore searches the file again.
constexpr double kLookupReset = -300.0;
constexpr int32_t kDetectBlock = 65536;
constexpr int32_t kIconvStep = 32767;
constexpr double kPtsWindow = 20.0;   // seconds around now in which a packet's own time counts
constexpr double kDefaultShow = 4.0;  // seconds an embedded line without end stays

// ------------------------------------------------------- library-wide state --
// Guards everything below except the search record and the on switch. Lock
// order: instance mutex, subtitle mutex, then this one.
std::mutex g_lock;
// Makes qiv_sub_init and qiv_sub_uninit harmless to repeat: each returns at once when its work is
// already done.
bool g_started = false;
subtitle_list_tag* g_list = nullptr;  // the loaded text file
subtitle_tag* g_current = nullptr;    // the record on screen
subtitle_tag* g_previous = nullptr;   // the record of the previous answer
subtitle_tag g_embedded{};            // lines of an embedded text stream
// While this is set, decode_pictures_locked takes its packets from the VobSub pair and not from
// the instance's packet queue.
vobsub_tag* g_vobsub = nullptr;
// qiv_osd_spudec is a second pointer to the same decoder. Whoever frees this one clears that one
// first, so the OSD is not left with a freed decoder.
spudec_tag* g_spudec = nullptr;
double g_last_lookup = kLookupReset;
float g_sub_fps = 0.0f;    // frame rate of a frame-based file: the movie's
char* g_answer = nullptr;  // copy of the last text answer (stable for the caller)
ASS_Library* g_ass = nullptr;
int32_t g_clear_shown = 0;      // the next query answers code 1
tagDecObj* g_loader = nullptr;  // the instance that loaded
bool g_drew = false;            // the bitmap callback produced a picture
// Rebuilt by a load and handed to the QIV_RDR_NOTIFY render call once the load has produced a
// subtitle kind.
uint8_t g_notice[QIV_SUB_NOTICE_SIZE];

// Atomic because the subtitle thread and the on/off functions use it without taking g_lock.
std::atomic<uint8_t> g_subs_on{0};

// One search at a time; the record stays put while its callback runs.
std::mutex g_search_lock;
subtitle_match_context_tag g_match;
// One flag for each instance slot, indexed by slot_of, so a search can be asked about without
// waiting for g_search_lock.
std::atomic<int32_t> g_search_running[QIV_MAX_INSTANCES];

// Turns an instance address into its index in qiv_instances. A null pointer or an address outside
// the array gives -1, which the search flag functions take as having no slot.
int32_t slot_of(const tagDecObj* obj) {
    if (obj == nullptr) return -1;
    const ptrdiff_t i = obj - qiv_instances;
    return (i >= 0 && i < QIV_MAX_INSTANCES) ? static_cast<int32_t>(i) : -1;
}

qiv_sw_dec_ctx* core_of(tagDecObj* obj) {
    if (obj == nullptr) return nullptr;
    return static_cast<qiv_sw_dec_ctx*>(qiv_dec_get_core(obj));
}

// The letter tells the decoders which packet format the selected stream carries. Zero means that
// no embedded stream is selected, and neither decoder accepts it as a format.
char letter_of(const qiv_sw_dec_ctx* core) {
    return (core != nullptr && core->embedded_sub != nullptr) ? core->embedded_sub->type_letter : 0;
}

// Cuts a long source to room - 1 characters and ends the copy with a NUL. A null source gives an
// empty string.
void copy_text(char* dst, size_t room, const char* src) {
    if (room == 0) return;
    const size_t n = src != nullptr ? strnlen(src, room - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Drops the queued subtitle packets (manager lock held: the queue has one
// consumer at a time).
void drop_packets(tagDecObj* obj) {
    if (obj == nullptr || obj->q_sub_pkt == nullptr) return;
    while (void* p = qiv_queue_pop(obj->q_sub_pkt)) qiv_dec_free_packet(static_cast<AVPacket*>(p));
}

// A packet's presentation time and duration in seconds from the input start.
bool packet_times(const qiv_sw_dec_ctx* core, const AVPacket* pkt, double* start, double* duration) {
    *start = 0.0;
    *duration = 0.0;
    // The stream index comes from the packet and picks an entry in the stream array, so it is
    // checked against the open input first.
    if (core == nullptr || core->fmt == nullptr || pkt->stream_index < 0 ||
        pkt->stream_index >= static_cast<int>(core->fmt->nb_streams))
        return false;
    const AVRational tb = core->fmt->streams[pkt->stream_index]->time_base;
    if (tb.den == 0) return false;
    // The duration is set before the pts is tested, so a caller can get a duration together with a
    // false result.
    if (pkt->duration > 0) *duration = static_cast<double>(pkt->duration) * av_q2d(tb);
    if (pkt->pts == AV_NOPTS_VALUE) return false;
    // With a time base of 1/1000, a pts of 65000 is 65 s. If the input's start_time is 5000000
    // microseconds, 5 s are taken off and the packet starts at 60 s on the movie's clock.
    double t = static_cast<double>(pkt->pts) * av_q2d(tb);
    const int64_t s = core->fmt->start_time;
    if (s != AV_NOPTS_VALUE && s >= 0) t -= static_cast<double>(s) / AV_TIME_BASE;
    *start = t;
    return true;
}

// The answer text: a copy that stays valid until the next answer.
char* set_answer(const char* text) {
    if (text == nullptr) return nullptr;
    // An unchanged text keeps its pointer, so repeated queries for the same line allocate nothing.
    if (g_answer != nullptr && std::strcmp(g_answer, text) == 0) return g_answer;
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(qiv_malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n + 1);
    // The old answer is released only after the new copy exists. When the allocation fails, the
    // previous pointer given to the caller remains valid.
    qiv_free(g_answer);
    g_answer = copy;
    return g_answer;
}

// Latest end time of an embedded record's lines (seconds).
double record_end(const subtitle_tag* sub) {
    // A record without lines returns this starting value.
    double end = QIV_SUB_NOPTS;
    for (int32_t i = 0; i < sub->lines && i < QIV_SUB_MAX_TEXT; ++i)
        if (sub->endpts[i] > end) end = sub->endpts[i];
    return end;
}

bool has_lines(const subtitle_tag* sub) { return sub != nullptr && sub->lines > 0 && sub->text[0] != nullptr; }

// ------------------------------------------------ locked forms of the resets --

void clear_shown_locked(tagDecObj* obj) {
    // g_previous is left as it is on purpose of the next text query: finding a previous record but
    // no current one, it answers code 1 and the application removes the old line.
    qiv_sub_clear_text(&g_embedded, QIV_SUB_NOPTS);
    g_current = nullptr;
    // The file lookup chooses again at the next query.
    qiv_sub_find_forget();
    g_last_lookup = kLookupReset;
    qiv_osd_changed(OSDTYPE_SUBTITLE);
    if (g_spudec != nullptr) {
        qiv_spudec_reset(g_spudec);
        qiv_osd_changed(OSDTYPE_SPU);
    }
    // The pair has its own read position, which has to follow the video clock, converted here from
    // microseconds to seconds.
    if (g_vobsub != nullptr && obj != nullptr)
        qiv_vobsub_seek(g_vobsub, static_cast<float>(obj->video_clock.load(kAcq)) / 1e6f);
}

void release_all_locked() {
    // Cleared before the decoder goes, because the OSD draws through this pointer.
    qiv_osd_spudec = nullptr;
    if (g_spudec != nullptr) {
        qiv_spudec_free(g_spudec);
        g_spudec = nullptr;
    }
    if (g_list != nullptr) {
        qiv_sub_free(g_list);
        g_list = nullptr;
    }
    if (g_vobsub != nullptr) {
        qiv_vobsub_close(g_vobsub);
        g_vobsub = nullptr;
    }
    vobsub_id = -1;
    qiv_sub_clear_text(&g_embedded, QIV_SUB_NOPTS);
    // Both pointers may refer to records inside the list just freed, so they must be null before
    // g_lock is released.
    g_current = nullptr;
    g_previous = nullptr;
    g_loader = nullptr;
    // The ASS state: no track is ever made (the ASS output is never on).
}

void reset_display_locked() {
    vobsub_id = -1;
    g_last_lookup = kLookupReset;
    // A reset also switches subtitles on, whatever qiv_sub_set_on stored before.
    g_subs_on.store(1, kRel);
    g_sub_fps = 0.0f;
}

// The frame rate of frame-based subtitle files (MicroDVD, AQTitle, MPSub in
// frames): the movie's video stream's, 25 without one.
float movie_frame_rate(tagDecObj* obj) {
    constexpr float kWithoutVideo = 25.0f;
    // Rates of zero or less, and of 1000 or more, count as unknown. The result becomes a factor
    // between seconds and frame numbers, so it must not be zero.
    const double rate = qiv_sw_get_frame_rate(qiv_dec_get_core(obj));
    return rate > 0.0 && rate < 1000.0 ? static_cast<float>(rate) : kWithoutVideo;
}

// The VobSub open operation handed to the reader's loader.
void* vobsub_open_op(const char* base, const char* ifo, int32_t force, void* spu_holder) {
    // The handle is stored here as well as returned. load_file_locked judges the success of the
    // whole VobSub load by g_vobsub alone.
    g_vobsub = qiv_vobsub_open(base, ifo, force, spu_holder);
    return g_vobsub;
}

// Loads a subtitle by its extension: "sub" in any letter case opens a VobSub pair, other
// three-letter extensions go through recoding and the text reader. Returns 0 and records the kind
// and the loading instance, or -1 with the kind untouched. The caller holds g_lock.
int32_t load_file_locked(tagDecObj* obj, int32_t kind, const char* path) {
    (void)kind;  // online entries are never filled: every kind loads the path as a file
    // Cleared before the path is checked, so a refused path leaves an empty notice and not that of
    // an earlier file.
    std::memset(g_notice, 0, sizeof g_notice);
    if (path == nullptr || std::strchr(path, '.') == nullptr || std::strchr(path, '/') == nullptr) return -1;
    const char* dot = std::strrchr(path, '.');
    const char* ext = dot + 1;
    // Exactly three characters are copied into the notice, so "srt" passes while "json" or "ts" is
    // refused.
    if (std::strlen(ext) != 3) return -1;
    std::memcpy(g_notice + QIV_SUB_NOTICE_TEXT1, ext, 3);
    std::memcpy(g_notice + QIV_SUB_NOTICE_TEXT2, ext, 3);

    if (strcasecmp(ext, "sub") == 0) {
        // A pair loaded over a picture stream replaces its decoder.
        qiv_osd_spudec = nullptr;
        if (g_spudec != nullptr) {
            qiv_spudec_free(g_spudec);
            g_spudec = nullptr;
        }
        if (g_vobsub != nullptr) {
            qiv_vobsub_close(g_vobsub);
            g_vobsub = nullptr;
        }
        // The loader receives the address of g_spudec and the open operation above; after the call
        // both globals show what was opened.
        qiv_sub_load_vobsub(path, nullptr, &g_spudec, vobsub_open_op);
        qiv_osd_spudec = g_spudec;
        if (g_vobsub == nullptr) return -1;
        // The preferred language list is never set: the index's own choice stays.
        obj->sub_kind_shown.store(kKindVobSub, kRel);
        g_loader = obj;
        return 0;
    }

    // (The ASS output is never on, so there is no ASS track to clear.)
    const char* name = std::strrchr(path, '/') + 1;
    char tmp_dir[QIV_SUB_PATH_SIZE];
    // Holds the target for the recoded copy on entry to qiv_sub_recode_file. For a file that needs
    // no conversion, that function writes the source path here, so the reader below opens
    // whichever file this names.
    char dest[QIV_SUB_PATH_SIZE];
    const int n1 = std::snprintf(tmp_dir, sizeof tmp_dir, "%stmp", qiv_home_path());
    const int n2 = std::snprintf(dest, sizeof dest, "%stmp/%s", qiv_home_path(), name);
    // A path that was cut would name a different file, so truncation ends the load.
    if (n1 < 0 || n1 >= static_cast<int>(sizeof tmp_dir) || n2 < 0 || n2 >= static_cast<int>(sizeof dest)) return -1;
    qiv_mkdir(tmp_dir, 0755);  // made when missing
    if (qiv_sub_recode_file(path, dest) != 0) return -1;
    if (g_list != nullptr) {
        // The old list owns its records. Pointers to them are dropped before it is freed, whereas
        // g_embedded is a static record and may stay current.
        if (g_current != &g_embedded) g_current = nullptr;
        if (g_previous != &g_embedded) g_previous = nullptr;
        qiv_sub_free(g_list);
        g_list = nullptr;
    }
    // The reader picks a stream kind by a "proto://" prefix; a file name of
    // the application's is always opened as a plain local file.
    char name_for_reader[QIV_SUB_PATH_SIZE + 8];
    std::snprintf(name_for_reader, sizeof name_for_reader, "%s%s", std::strstr(dest, "://") ? "file://" : "", dest);
    g_sub_fps = movie_frame_rate(obj);
    g_list = qiv_sub_read_file(name_for_reader, g_sub_fps);
    if (g_list == nullptr) return -1;
    // Without this a new file loaded at an unchanged clock would not be searched, since the lookup
    // runs only when the clock has moved past the last one or well back.
    g_last_lookup = kLookupReset;
    obj->sub_kind_shown.store(kKindTextFile, kRel);
    g_loader = obj;
    return 0;
}

// Loading (subtitle thread, state 4, subtitles on, load pending).
void do_load(tagDecObj* obj) {
    // sub_mutex is taken first and g_lock second, in the order laid down for the library, and both
    // stay held for the whole load.
    qiv_mutex_lock(obj->sub_mutex);
    {
        std::lock_guard<std::mutex> g(g_lock);
        // When a picture stream was shown, the decoder and records are kept and at most reset
        // further down by clear_shown_locked. For other kinds everything loaded before is
        // released.
        if (obj->sub_kind_shown.load(kAcq) != kKindEmbeddedPicture) {
            release_all_locked();
            reset_display_locked();
        }
        obj->sub_kind_shown.store(kKindNone, kRel);
        // Cleared before the outcome is known, so a file that cannot be loaded is tried once and
        // not again on each wake-up.
        obj->sub_load_pending.store(0, kRel);
        qiv_sw_dec_ctx* core = core_of(obj);
        if (obj->sub_load_source == 0) {
            const int32_t track = obj->sub_load_track;
            if (core != nullptr && track >= 0 && track < core->subtitle_count) {
                // A result of 1 leads to dropping the queued packets, because they belong to the
                // stream selected before and would be read in the wrong format.
                if (qiv_sw_select_subtitle_stream(core, track) == 1) {
                    drop_packets(obj);
                    clear_shown_locked(obj);
                    g_clear_shown = 1;
                }
                std::memset(g_notice, 0, sizeof g_notice);
                if (qiv_sw_subtitle_describe(core, g_notice) == 1) g_loader = obj;
            }
        } else {
            // Whatever was shown before, from a stream of the movie or another
            // file, leaves the screen; the movie's packets stop (kind 0 now).
            if (core != nullptr) {
                drop_packets(obj);
                clear_shown_locked(obj);
                g_clear_shown = 1;
            }
            char path[QIV_SUB_PATH_SIZE];
            // A local copy of the instance's path, cut to the buffer size if it is longer.
            copy_text(path, sizeof path, obj->sub_path);
            load_file_locked(obj, obj->sub_load_kind, path);
        }
    }
    qiv_mutex_unlock(obj->sub_mutex);
    // The locks are released by now, because g_lock is not recursive and a callback that enters a
    // locking function here would block forever. Kind none means that the load gave nothing to
    // show, and then nobody is told.
    if (obj->sub_kind_shown.load(kAcq) == kKindNone) return;
    qiv_subtitle_fn fn = obj->subtitles[QIV_SUB_EVT_LOAD_START].fn.load(kAcq);
    if (fn != nullptr) fn(obj->subtitles[QIV_SUB_EVT_LOAD_START].user.load(kAcq), obj->id.load(kAcq), nullptr);
    // The kind is read once more, since it can change while the callback runs.
    if (obj->sub_kind_shown.load(kAcq) != kKindNone) qiv_call_render(obj, QIV_RDR_NOTIFY, g_notice);
}

// Picture packets (manager lock held).
void decode_pictures_locked(tagDecObj* obj, double now) {
    qiv_sw_dec_ctx* core = core_of(obj);
    const bool no_stream = core == nullptr || core->subtitle_stream == nullptr;
    // Goes on for a VobSub pair, for a stream with letter 'v', or when no stream is selected. A
    // text stream is left alone, because draining the queue here would take the packets that
    // decode_text_locked is waiting for.
    if (!(no_stream || vobsub_id >= 0 || letter_of(core) == 'v')) return;
    for (;;) {
        uint8_t* data = nullptr;
        int32_t size = 0;
        int32_t pts90 = 0;
        AVPacket* pkt = nullptr;
        if (g_vobsub != nullptr) {
            if (now < 0) break;
            int32_t ts = 0;
            // The pair is asked for packets up to the present time, one for each round, and a
            // negative size says that there are no more for now.
            size = qiv_vobsub_get_packet(g_vobsub, static_cast<float>(now), &data, &ts);
            if (size < 0) break;
            pts90 = ts;
        } else {
            if (obj->q_sub_pkt == nullptr) break;
            // A full queue is not decoded. The reload request makes the thread empty it and start
            // again from fresh packets.
            if (qiv_queue_is_full(obj->q_sub_pkt)) {
                request_reload(obj);
                break;
            }
            pkt = static_cast<AVPacket*>(qiv_queue_pop(obj->q_sub_pkt));
            if (pkt == nullptr) break;
            double start = 0.0, duration = 0.0;
            const bool timed = packet_times(core, pkt, &start, &duration);
            // A packet's time is believed only near the clock. With the clock at 100 s, a start of
            // 110 s is used as it is, but a start of 10 s is 90 s away and the packet is timed at
            // 100 s.
            const double t = (timed && std::fabs(start - now) <= kPtsWindow) ? start : now;
            // Times go to the decoder in ticks of 1/90000 s, so 100 s is 9000000. Clamping keeps
            // the cast within 32 bits; the upper limit is reached after about 6.6 hours.
            pts90 = static_cast<int32_t>(std::clamp(t * 90000.0, -1.0, 2147483647.0));
            data = pkt->data;
            size = pkt->size;
        }
        if (g_spudec == nullptr) {
            g_spudec = qiv_spudec_new(nullptr);
            qiv_osd_spudec = g_spudec;
        }
        // A queued packet with a negative time is skipped but still freed below. The pts test is
        // not applied to packets from a VobSub pair.
        if (g_spudec != nullptr && data != nullptr && size > 0 && (pkt == nullptr || pts90 >= 0)) {
            const int32_t status = qiv_spudec_assemble(g_spudec, data, static_cast<uint32_t>(size), pts90);
            if (status != QIV_SPU_OK) LOG_DEBUG("qiv_sub", "sub-picture at %d dropped: %d", pts90, status);
        }
        // Only packets popped from the queue are freed; data that came from the VobSub reader is
        // left to it.
        if (pkt != nullptr) qiv_dec_free_packet(pkt);
    }
    if (g_spudec == nullptr) return;
    const double ticks = std::clamp(now * 90000.0, 0.0, 4294967295.0);
    // Packets are assembled as soon as they arrive, each with its own time. This call gives the
    // decoder the clock, and only then is the OSD told if the picture has changed.
    qiv_spudec_heartbeat(g_spudec, static_cast<uint32_t>(ticks));
    if (qiv_spudec_changed(g_spudec)) qiv_osd_changed(OSDTYPE_SPU);
}

// Reads "Dialogue: " times from a packet's text.
bool dialogue_times(const char* text, double* start, double* end) {
    int layer = 0, h1 = 0, m1 = 0, s1 = 0, c1 = 0, h2 = 0, m2 = 0, s2 = 0, c2 = 0;
    const char* d = std::strstr(text, "Dialogue: ");
    if (d == nullptr) return false;
    // The first form expects a layer number and nine values, the second an empty layer and eight.
    // "Dialogue: 0,0:01:02.50,0:01:05.00," gives 62.5 s and 65.0 s. The text must end with a NUL
    // for both searches.
    if (std::sscanf(d, "Dialogue: %d,%d:%d:%d.%d,%d:%d:%d.%d,", &layer, &h1, &m1, &s1, &c1, &h2, &m2, &s2, &c2) != 9 &&
        std::sscanf(d, "Dialogue: ,%d:%d:%d.%d,%d:%d:%d.%d,", &h1, &m1, &s1, &c1, &h2, &m2, &s2, &c2) != 8)
        return false;
    *start = h1 * 3600.0 + m1 * 60.0 + s1 + c1 / 100.0;
    *end = h2 * 3600.0 + m2 * 60.0 + s2 + c2 / 100.0;
    return true;
}

// Adds the events of an SSA packet: each piece that begins at a "Dialogue: "
// (or the packet start) has its text after the eighth comma, the ninth when
// the piece begins with "Dialogue: ". A piece with fewer commas adds nothing.
void add_ssa_events(const char* text, size_t len, double end) {
    static constexpr char kTag[] = "Dialogue: ";
    constexpr size_t kTagLen = sizeof kTag - 1;
    const std::string_view all(text, len);
    size_t p = 0;
    while (p < len) {
        const bool tagged = all.compare(p, kTagLen, kTag) == 0;
        // The search starts behind the piece's own tag, or one character further on, so each round
        // moves forward and the loop ends.
        size_t next = all.find(kTag, tagged ? p + kTagLen : p + 1);
        if (next == std::string_view::npos) next = len;
        // In "0,0,Default,,0,0,0,,Hi, all" the eighth comma is the one before "Hi", so the text is
        // "Hi, all" with its own comma kept.
        int32_t commas = tagged ? 9 : 8;
        size_t q = p;
        while (q < next && commas > 0) {
            if (all[q] == ',') --commas;
            ++q;
        }
        if (commas == 0 && q < next) qiv_sub_add_text(&g_embedded, text + q, static_cast<int32_t>(next - q), end, 1);
        p = next;
    }
}

void decode_text_locked(tagDecObj* obj, double now) {
    qiv_sw_dec_ctx* core = core_of(obj);
    const char letter = letter_of(core);
    // An unknown letter, or no embedded stream, leaves nothing to show. The zero test comes first
    // because strchr would find the NUL at the end of the letter list.
    if (letter == 0 || std::strchr("abcdmptx", letter) == nullptr) {
        g_current = nullptr;
        return;
    }
    qiv_queue* q = obj->q_sub_pkt;
    if (q == nullptr) return;
    if (qiv_queue_is_full(q)) {
        request_reload(obj);
        return;
    }
    std::vector<char> buf;
    for (;;) {
        // The packet is only looked at until it is known to be due. It can then be popped as the
        // same packet, because the manager lock keeps other consumers out.
        auto* pkt = static_cast<AVPacket*>(qiv_queue_peek(q));
        if (pkt == nullptr) break;
        const size_t size = pkt->data != nullptr && pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
        // One byte more than the packet, so the text functions find a terminating NUL even where
        // the packet has none.
        buf.assign(size + 1, '\0');
        if (size > 0) std::memcpy(buf.data(), pkt->data, size);

        double start = 0.0, duration = 0.0, end = 0.0;
        bool have_start = packet_times(core, pkt, &start, &duration);
        // The container's end time counts only for a key packet with a duration above zero.
        // Otherwise the packet's own "Dialogue: " times are tried, and if found they replace the
        // start as well.
        bool have_end = have_start && (pkt->flags & AV_PKT_FLAG_KEY) && duration > 0;
        if (have_end) end = start + duration;
        if (!have_start || !have_end) {
            double s = 0.0, e = 0.0;
            if (dialogue_times(buf.data(), &s, &e)) {
                start = s;
                end = e;
                have_start = have_end = true;
            }
        }
        // Later packets wait behind this one. A packet without a start time is not held back: it
        // is popped at once and its text is not shown.
        if (have_start && start > now) break;  // not due yet: stays queued
        qiv_queue_pop(q);

        const char* text = buf.data();
        size_t len = size;
        bool is_text = true;
        switch (letter) {
            case 'm':
                if (size < 2) {
                    is_text = false;
                } else {
                    // The text is preceded by its length in two bytes, high byte first: 0x01 0x2C
                    // means 300. The length is limited to what the packet holds, and bytes after
                    // the text are ignored.
                    const size_t n =
                        (static_cast<size_t>(static_cast<uint8_t>(buf[0])) << 8) | static_cast<uint8_t>(buf[1]);
                    text = buf.data() + 2;
                    len = std::min(n, size - 2);
                }
                break;
            case 'c':
                // These packets are passed on whole, and nothing is added to g_embedded here.
                qiv_subcc_process_data(pkt->data, static_cast<int32_t>(size));
                is_text = false;
                break;
            case 'b':
            case 'p':
            case 'x':
            case 'd':
                // Packets of these formats are taken from the queue and freed without being shown,
                // so they cannot fill it up.
                is_text = false;
                break;
            default:
                break;
        }
        if (is_text && have_start) {
            if (!have_end) {
                // Without a known end the line replaces the ones before it and stays for 4 s: a
                // start at 10 s gives an end at 14 s. Lines with a known end are added to those
                // already there.
                qiv_sub_clear_text(&g_embedded, QIV_SUB_NOPTS);
                end = start + kDefaultShow;
            }
            // (The ASS output is never on: SSA events become plain lines.)
            if (letter == 'a')
                add_ssa_events(text, len, end);
            else
                qiv_sub_add_text(&g_embedded, text, static_cast<int32_t>(len), end, 1);
            g_current = &g_embedded;
            qiv_osd_changed(OSDTYPE_SUBTITLE);
        }
        qiv_dec_free_packet(pkt);
        // Packets can arrive while this loop runs, so the queue is tested again after each one.
        if (qiv_queue_is_full(q)) {
            request_reload(obj);
            break;
        }
    }
    // Takes out lines by the present time. The record may have none left afterwards, which is why
    // get_info_locked tests has_lines before it answers.
    if (qiv_sub_clear_text(&g_embedded, now)) {
        g_current = &g_embedded;
        qiv_osd_changed(OSDTYPE_SUBTITLE);
    }
}

// Joins the record's lines in place and answers with a copy. The caller has checked that the
// record has a first line. If no copy can be made, the code is 0 and there is no text.
void answer_text(subtitle_info_tag* info, subtitle_tag* rec, int32_t code) {
    qiv_sub_join_lines(rec);
    info->subtitle_buf = set_answer(rec->text[0]);
    info->update_flag = info->subtitle_buf != nullptr ? code : 0;
    g_previous = rec;
}

// Fills the answer for one query. Code 0 means no change, 1 clear the screen, 2 show this, and 3
// the same record as in the previous answer. The caller passes the same info each time, because
// its last text pointer and its picture buffer are used again.
void get_info_locked(tagDecObj* obj, int64_t video_clock_us, subtitle_info_tag* info) {
    const char* prev_text = info->subtitle_buf;
    subtitle_tag* prev_record = g_previous;
    info->update_flag = 0;
    info->subtitle_buf = nullptr;
    const int32_t kind = obj->sub_kind_shown.load(kAcq);
    if (obj->state.load(kAcq) != QIV_STATE_PLAYING) {
        info->update_flag = 1;
        // Forgetting the previous record makes the first answer after a pause a 2 and not a 3, so
        // the application draws the line again.
        g_previous = nullptr;
        return;
    }
    if (kind == kKindNone || !g_subs_on.load(kAcq) || g_clear_shown) {
        info->update_flag = 1;
        // The request to clear is used up by one answer; the next query looks for a subtitle
        // again.
        g_clear_shown = 0;
        g_previous = nullptr;
        return;
    }
    const double now = static_cast<double>(video_clock_us) / 1e6;
    if (kind == kKindEmbeddedPicture || kind == kKindVobSub) {
        info->subtitle_type = 1;
        qiv_sw_dec_ctx* core = core_of(obj);
        const int32_t vw = core != nullptr ? core->out_width : 0;
        const int32_t vh = core != nullptr ? core->out_height : 0;
        // Without a video size no buffer can be made. Code 1 is given only if the previous answer
        // showed something.
        if (vw <= 0 || vh <= 0) {
            info->update_flag = prev_text != nullptr ? 1 : 0;
            return;
        }
        // The buffer has one byte for each video pixel. As RGBA takes four, it holds a picture of
        // up to a quarter of the video's area: 720 x 480 gives 345600 bytes, enough for 86400
        // subtitle pixels.
        const size_t need = static_cast<size_t>(vw) * static_cast<size_t>(vh);
        const size_t have = static_cast<size_t>(std::max(info->video_pixel_width, 0)) *
                            static_cast<size_t>(std::max(info->video_pixel_height, 0));
        if (info->subtitle_buf_bak != nullptr && have < need) {
            // A larger movie than the one the buffer was made for.
            qiv_free(info->subtitle_buf_bak);
            info->subtitle_buf_bak = nullptr;
        }
        if (info->subtitle_buf_bak == nullptr) {
            info->subtitle_buf_bak = static_cast<uint8_t*>(qiv_calloc(1, need));
            if (info->subtitle_buf_bak == nullptr) return;
        }
        info->video_pixel_width = vw;
        info->video_pixel_height = vh;
        // The callback sets this during the draw call when it has really filled the buffer, which
        // is how an empty draw is told from a picture.
        g_drew = false;
        qiv_osd_draw_text(info, vw, vh, qiv_sub_bitmap_to_rgba);
        if (g_drew)
            info->update_flag = 2;
        else
            info->update_flag = prev_text != nullptr ? 1 : 0;
        if (!g_drew) info->subtitle_buf = nullptr;
        return;
    }
    info->subtitle_type = 0;
    if (kind == kKindEmbeddedText) {
        // While a line on screen is still running, no packet is decoded, so the next ones wait in
        // the queue. Answering again with 3 tells the application that nothing has changed.
        if (has_lines(g_current) && now < record_end(g_current)) {
            answer_text(info, g_current, g_current == prev_record ? 3 : 2);
            return;
        }
        decode_text_locked(obj, now);
        if (g_current != nullptr && !has_lines(g_current)) g_current = nullptr;
        if (g_current != nullptr) {
            // Always 2 here: embedded lines share one record, so an equal address does not mean
            // equal text.
            answer_text(info, g_current, 2);
            return;
        }
        info->update_flag = prev_record != nullptr ? 1 : 0;
        g_previous = nullptr;
        return;
    }
    // External text file.
    if (g_list != nullptr && (now > g_last_lookup || now < g_last_lookup - 1.0)) {
        // Files with times are searched in hundredths of a second, frame-based ones in frames:
        // 62.5 s is key 6250, or frame 1562 at 25 frames per second. A clock that slips back by up
        // to one second causes no new search; a larger step back does.
        const double key = g_list->uses_time ? now * 100.0 : now * static_cast<double>(g_sub_fps);
        qiv_sub_find(g_list, static_cast<int32_t>(key));
        g_last_lookup = now;
    }
    if (has_lines(g_current)) {
        answer_text(info, g_current, g_current == prev_record ? 3 : 2);
        return;
    }
    info->update_flag = prev_record != nullptr ? 1 : 0;
    g_previous = nullptr;
}

// ---------------------------------------------------------------- search --

constexpr const char* kSubExtensions[] = {"SRT", "ASS", "SSA", "SMI", "PSB", "SUB",
                                          "srt", "ass", "ssa", "smi", "psb", "sub"};

// Accepts a three-letter extension written wholly in capitals or wholly in small letters, so
// "a.SRT" passes and "a.Srt" does not.
bool subtitle_name(const char* name) {
    const size_t n = std::strlen(name);
    if (n < 4 || name[n - 4] != '.') return false;
    for (const char* e : kSubExtensions)
        if (std::strcmp(name + n - 3, e) == 0) return true;
    return false;
}

// The folder must end with a slash, because both parts are simply joined. A path that does not fit
// is wiped and not counted, so the next entry uses the same slot.
void list_entry(const char* folder, const char* name) {
    if (g_match.listed_count >= QIV_SUB_MAX_LISTED) return;
    char* slot = g_match.listed[g_match.listed_count];
    const int n = std::snprintf(slot, QIV_SUB_PATH_SIZE, "%s%s", folder, name);
    if (n < 0 || n >= QIV_SUB_PATH_SIZE) {
        std::memset(slot, 0, QIV_SUB_PATH_SIZE);
        return;
    }
    ++g_match.listed_count;
}

void scan_folder(const char* folder, const char* base, int32_t names_only, std::vector<std::string>* kept) {
    DIR* dir = qiv_opendir(folder);
    if (dir == nullptr) return;
    while (g_match.listed_count < QIV_SUB_MAX_LISTED) {
        dirent* e = readdir(dir);
        if (e == nullptr) break;
        const char* name = e->d_name;
        if (name[0] == '.' || !subtitle_name(name)) continue;
        // The movie's name may stand anywhere in the file name: "Film" matches "Film.en.srt" and
        // also "My Film.srt". Matches are listed at once, while other names are kept for the end
        // of the list.
        if (std::strstr(name, base) != nullptr) {
            list_entry(folder, name);
            g_match.flags |= 1u;
        } else {
            g_match.flags |= 2u;
            if (!names_only && kept->size() < static_cast<size_t>(QIV_SUB_MAX_LISTED)) kept->emplace_back(name);
        }
    }
    qiv_closedir(dir);
}

// The movie's subtitle streams, when its media is open.
void list_streams(tagDecObj* obj) {
    const int32_t st = obj->state.load(kAcq);
    // Only in these states is the stream list of the input read; otherwise the search covers files
    // alone.
    if (st != QIV_STATE_OPENED && st != QIV_STATE_PLAYING && st != QIV_STATE_PAUSED && st != QIV_STATE_BUFFERING &&
        st != QIV_STATE_STOPPED && st != QIV_STATE_SEEKING)
        return;
    qiv_sw_dec_ctx* core = core_of(obj);
    if (core == nullptr || core->fmt == nullptr) return;
    int32_t i = 0;
    for (unsigned k = 0; k < core->fmt->nb_streams && g_match.listed_count < QIV_SUB_MAX_LISTED; ++k) {
        const AVStream* s = core->fmt->streams[k];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        const AVDictionaryEntry* title = av_dict_get(s->metadata, "title", nullptr, 0);
        char* slot = g_match.listed[g_match.listed_count];
        if (title != nullptr && title->value != nullptr)
            std::snprintf(slot, QIV_SUB_PATH_SIZE, "内嵌字幕 - %s", title->value);
        else
            std::snprintf(slot, QIV_SUB_PATH_SIZE, "内嵌字幕 - %d", i);
        ++g_match.listed_count;
        g_match.flags |= 1u;
        // Counts subtitle streams only. An untitled subtitle stream behind one video, one audio
        // and one other subtitle stream is labelled 1, not 3.
        ++i;
    }
}

// Drops the queued packets and what is shown, under the subtitle mutex.
void drop_and_clear(tagDecObj* obj) {
    qiv_mutex_lock(obj->sub_mutex);
    {
        std::lock_guard<std::mutex> g(g_lock);
        drop_packets(obj);
        clear_shown_locked(obj);
    }
    qiv_mutex_unlock(obj->sub_mutex);
}

// Waits for the thread's wake-up (a command, a flush or reload request, a
// load request) up to `us`, unless one is already there.
void nap(tagDecObj* obj, int64_t us) {
    if (obj->sub_flush.load(kAcq) || obj->sub_reload.load(kAcq) || obj->sub_load_pending.load(kAcq) ||
        qiv_queue_peek(obj->q_sub_cmd) != nullptr)
        return;
    qiv_signal_wait(obj->wake_sub, us);
}

}  // namespace

// ------------------------------------------------------------ start and stop --

void qiv_sub_init() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_started) return;
    qiv_osd_init();
    g_ass = qiv_ass_init();
    std::memset(static_cast<void*>(&g_embedded), 0, sizeof g_embedded);
    vobsub_id = -1;
    g_last_lookup = kLookupReset;
    g_sub_fps = 0.0f;
    qiv_sub_rescale_factor = 0.0f;
    g_clear_shown = 0;
    g_started = true;
}

void qiv_sub_uninit() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_started) return;
    // Records and decoders are released before the OSD and the ASS library go.
    release_all_locked();
    qiv_free(g_answer);
    g_answer = nullptr;
    qiv_osd_free();
    if (g_ass != nullptr) {
        ass_library_done(g_ass);
        g_ass = nullptr;
    }
    g_started = false;
}

// ---------------------------------------------------------------- search --

subtitle_match_context_tag* qiv_sub_search(const qiv_sub_search_request* request) {
    // The result is a single static record that each search clears. qiv_sub_search_thread
    // therefore holds g_search_lock until the callback has finished with it.
    std::memset(static_cast<void*>(&g_match), 0, sizeof g_match);
    if (request == nullptr) return nullptr;
    const char* path = request->movie_path;
    const size_t len = strnlen(path, QIV_SUB_PATH_SIZE);
    // An empty path, one without a NUL within the field, and a network address have no folder to
    // look in.
    if (len == 0 || len >= QIV_SUB_PATH_SIZE || std::strstr(path, "http://") != nullptr) return nullptr;
    copy_text(g_match.movie_path, sizeof g_match.movie_path, path);
    // Streams go in first, so they stand before the files and take their share of the limited
    // list.
    if (request->instance != nullptr) list_streams(request->instance);

    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return &g_match;
    // The slash is kept: "/v/Film.en.mkv" gives the folder "/v/" and, cut at the last dot, the
    // base name "Film.en".
    const size_t folder_len = static_cast<size_t>(slash - path) + 1;
    std::memcpy(g_match.movie_folder, path, folder_len);
    g_match.movie_folder[folder_len] = '\0';
    const char* name = slash + 1;
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return &g_match;
    std::memcpy(g_match.movie_base, name, static_cast<size_t>(dot - name));
    g_match.movie_base[dot - name] = '\0';

    std::string folders[4];
    folders[0] = g_match.movie_folder;
    folders[1] = std::string(qiv_home_path()) + "Documents/";
    folders[2] = std::string(qiv_config_path()) + "ZARero/";
    folders[3] = std::string(qiv_config_path()) + "DIViduvezi/";
    std::vector<std::string> kept[4];
    for (int f = 0; f < 4; ++f) {
        if (f > 0 && folders[f] == folders[0]) continue;  // the movie's folder is scanned once
        if (g_match.listed_count >= QIV_SUB_MAX_LISTED) break;
        scan_folder(folders[f].c_str(), g_match.movie_base, request->names_only, &kept[f]);
    }
    // Names that do not match the movie fill what is left of the list, after the matches from all
    // folders. With names_only set nothing was kept and this adds nothing.
    for (int f = 0; f < 4; ++f)
        for (const std::string& n : kept[f]) list_entry(folders[f].c_str(), n.c_str());
    return &g_match;
}

void qiv_sub_search_started(tagDecObj* obj) {
    const int32_t s = slot_of(obj);
    if (s >= 0) g_search_running[s].store(1, kRel);
}

void qiv_sub_search_ended(tagDecObj* obj) {
    const int32_t s = slot_of(obj);
    if (s >= 0) g_search_running[s].store(0, kRel);
    // Sent after the flag is cleared, so a waiter that wakes up reads 0.
    qiv_change_notify();  // qiv_find_subtitle_files may wait for it
}

int32_t qiv_sub_search_running(tagDecObj* obj) {
    const int32_t s = slot_of(obj);
    return s >= 0 ? g_search_running[s].load(kAcq) : 0;
}

// Takes over the request and frees it when done. The callback gets a null result when the search
// refused the path.
void* qiv_sub_search_thread(void* arg) {
    auto* request = static_cast<qiv_sub_search_request*>(arg);
    if (request == nullptr) return nullptr;
    // Read out now because the instance is still needed for the end notice after the request has
    // been freed.
    tagDecObj* obj = request->instance;
    {
        std::lock_guard<std::mutex> g(g_search_lock);
        subtitle_match_context_tag* result = qiv_sub_search(request);
        if (obj != nullptr) {
            qiv_subtitle_fn fn = obj->subtitles[QIV_SUB_EVT_FOUND].fn.load(kAcq);
            if (fn != nullptr) fn(obj->subtitles[QIV_SUB_EVT_FOUND].user.load(kAcq), obj->id.load(kAcq), result);
        }
    }
    qiv_free(request);
    qiv_sub_search_ended(obj);
    return nullptr;
}

// ------------------------------------------------------------ the thread --

void* qiv_sub_thread(void* arg) {
    // Each round takes at most one command, serves a flush or reload, and then either sleeps or
    // works according to the state. Only the playing state with subtitles on gets as far as
    // loading and decoding.
    auto* obj = static_cast<tagDecObj*>(arg);
    int32_t state = obj->sub_state.load(kAcq);
    for (;;) {
        if (auto* cmd = static_cast<qiv_command*>(qiv_queue_pop(obj->q_sub_cmd))) {
            state = cmd->command;
            obj->sub_state.store(state, kRel);
            qiv_free(cmd);
        }
        // The flush request comes with state 6 and the main thread waits for
        // it to be cleared, so it is served at once, whatever state was taken.
        if (obj->sub_flush.load(kAcq) || obj->sub_reload.load(kAcq)) {
            drop_and_clear(obj);
            // The flag is cleared after the packets are gone, because the main thread takes the
            // cleared flag as proof that the flush is complete.
            const bool flush = obj->sub_flush.exchange(0, std::memory_order_acq_rel) != 0;
            obj->sub_reload.store(0, kRel);
            if (flush) qiv_signal_raise(obj->wake_main);  // the main thread waits for the flush
        }
        if (state == QIV_STATE_CLOSING) {
            // Leaves no packets or picture behind before the thread ends.
            drop_and_clear(obj);
            return nullptr;
        }
        if (state != QIV_STATE_PLAYING || !g_subs_on.load(kAcq)) {
            nap(obj, QIV_WAIT_FOREVER);
            continue;
        }
        // A load asked for while the movie is paused or subtitles are off stays pending until
        // playing with subtitles on brings the thread here.
        if (obj->sub_load_pending.load(kAcq)) do_load(obj);
        const int32_t kind = obj->sub_kind_shown.load(kAcq);
        if (kind == kKindEmbeddedPicture || kind == kKindVobSub) {
            qiv_sub_decode_pictures(obj, static_cast<double>(obj->video_clock.load(kAcq)) / 1e6);
            nap(obj, kind == kKindVobSub ? kVobSubLookUs : kPictureLookUs);
        } else {
            nap(obj, QIV_WAIT_FOREVER);  // text is decoded when it is asked for
        }
    }
}

// ------------------------------------------------------------ operations --

int32_t qiv_sub_load_file(tagDecObj* obj, int32_t kind, const char* path) {
    if (obj == nullptr) return -1;
    std::lock_guard<std::mutex> g(g_lock);
    return load_file_locked(obj, kind, path);
}

void qiv_sub_decode_pictures(tagDecObj* obj, double now) {
    if (obj == nullptr) return;
    std::lock_guard<std::mutex> g(g_lock);
    decode_pictures_locked(obj, now);
}

void qiv_sub_decode_text(tagDecObj* obj, double now) {
    if (obj == nullptr) return;
    decode_text_locked(obj, now);
}

void qiv_sub_get_info(tagDecObj* obj, int64_t video_clock_us, subtitle_info_tag* info) {
    if (obj == nullptr || info == nullptr) return;
    std::lock_guard<std::mutex> g(g_lock);
    get_info_locked(obj, video_clock_us, info);
}

void qiv_sub_bitmap_to_rgba(void* ctx, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t* src, uint8_t* srca,
                            int32_t stride) {
    (void)x0;
    (void)y0;
    auto* info = static_cast<subtitle_info_tag*>(ctx);
    if (info == nullptr || info->subtitle_buf_bak == nullptr || src == nullptr || srca == nullptr) return;
    const int64_t vw = info->video_pixel_width, vh = info->video_pixel_height;
    // A stride below the width would make rows overlap and reading run past the planes.
    if (w <= 0 || h <= 0 || vw <= 0 || vh <= 0 || stride < w) return;
    // The output buffer holds vw * vh bytes and the picture needs four for each pixel. A picture
    // that does not fit is not drawn, so g_drew stays false.
    if (vw * vh < 4 * static_cast<int64_t>(w) * h) return;
    // The width is rounded down to a multiple of four: 183 becomes 180. Output rows are packed at
    // the new width, while source rows still advance by the stride.
    w &= ~3;
    uint8_t* out = info->subtitle_buf_bak;
    // Wipes what a larger earlier picture left, and gives the pixels skipped below a colour of
    // zero.
    std::memset(out, 0, static_cast<size_t>(vw * vh));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* l = src + static_cast<size_t>(y) * stride;
        const uint8_t* a = srca + static_cast<size_t>(y) * stride;
        uint8_t* o = out + static_cast<size_t>(y) * w * 4;
        for (int32_t x = 0; x < w; ++x, o += 4) {
            // Values of 15 and below are made fully transparent. Brighter ones become a grey of
            // that value.
            if (l[x] > 15) {
                o[0] = o[1] = o[2] = l[x];
                // The plane keeps the alpha negated (0 transparent): its strength.
                o[3] = static_cast<uint8_t>(-static_cast<int32_t>(a[x]));
            } else {
                o[3] = 0;
            }
        }
    }
    info->subtitle_buf = reinterpret_cast<char*>(out);
    info->subtitle_width = w;
    info->subtitle_height = h;
    g_drew = true;
    // Placement on the display.
    const double W = info->screen_width, H = info->screen_height;
    // Without a screen size the picture is still answered, only its position is left as it was.
    if (W <= 0 || H <= 0) return;
    const double aspect = static_cast<double>(vw) / static_cast<double>(vh);
    if (aspect > W / H) {
        // The movie is wider than the screen, so it has bars above and below. A 1920 x 1080 movie
        // on 1024 x 768 is 576 high with 96 above it; the subtitle's bottom is at 576 + 96 - 16 =
        // 656, and one 108 high starts at 598.
        const double hv = W / aspect;
        const double bottom = hv + std::fabs(H - hv) / 2.0 - 16.0;
        info->left = 0;
        info->right = static_cast<int32_t>(W);
        info->bottom = static_cast<int32_t>(bottom);
        info->top = static_cast<int32_t>(bottom - static_cast<double>(h) / static_cast<double>(vh) * hv);
    } else {
        // Here the bars are at the sides. A 640 x 480 movie on 1280 x 720 is 960 wide, so left is
        // 160, right 1120 and bottom 704.
        const double left = std::fabs(W - H * aspect) / 2.0;
        const double bottom = H - 16.0;
        info->left = static_cast<int32_t>(left);
        info->right = static_cast<int32_t>(H * aspect + left);
        info->bottom = static_cast<int32_t>(bottom);
        info->top = static_cast<int32_t>(bottom - H * h / static_cast<double>(vh));
    }
}

// Replaces a record's lines by one text with line breaks, held in the first slot, with the latest
// end time of them all. A record that is already joined returns at once, so repeated queries cost
// nothing.
void qiv_sub_join_lines(subtitle_tag* sub) {
    if (sub == nullptr || sub->lines < 2) return;
    const int32_t lines = std::min(sub->lines, QIV_SUB_MAX_TEXT);
    size_t total = 0;
    // The extra byte for each line covers the breaks and the final NUL: "ab" and "c" need 3 + 2 =
    // 5 bytes for "ab", a break, "c" and the NUL.
    for (int32_t i = 0; i < lines; ++i) total += (sub->text[i] != nullptr ? std::strlen(sub->text[i]) : 0) + 1;
    auto* joined = static_cast<char*>(qiv_malloc(total));
    // The record is left whole when memory is short, and the answer then shows its first line
    // only.
    if (joined == nullptr) return;
    size_t at = 0;
    double latest = sub->endpts[0];
    for (int32_t i = 0; i < lines; ++i) {
        if (i > 0) joined[at++] = '\n';
        if (sub->text[i] != nullptr) {
            const size_t n = std::strlen(sub->text[i]);
            std::memcpy(joined + at, sub->text[i], n);
            at += n;
            // The record owns its lines, and the joined text takes their place as the one
            // allocation to free later.
            qiv_free(sub->text[i]);
            sub->text[i] = nullptr;
        }
        if (sub->endpts[i] > latest) latest = sub->endpts[i];
        if (i > 0) sub->endpts[i] = 0.0;
    }
    joined[at] = '\0';
    sub->text[0] = joined;
    sub->endpts[0] = latest;
    sub->lines = 1;
}

void qiv_sub_set_current(subtitle_tag* sub) {
    // Called by the reader's lookup, inside a query (manager lock held).
    g_current = sub;
    qiv_osd_changed(OSDTYPE_SUBTITLE);
}

void qiv_sub_set_attribute(tagDecObj* obj, const subtitle_text_attribute_tag* attribute) {
    // No instance has a text renderer: the application draws the text from
    // the answers, so the attributes have nothing to set up.
    (void)obj;
    (void)attribute;
}

// Takes g_lock, which is not recursive. Code that already holds the lock calls clear_shown_locked
// instead.
void qiv_sub_clear_shown(tagDecObj* obj) {
    std::lock_guard<std::mutex> g(g_lock);
    clear_shown_locked(obj);
}

void qiv_sub_release_all() {
    std::lock_guard<std::mutex> g(g_lock);
    release_all_locked();
}

void qiv_sub_reset_display() {
    std::lock_guard<std::mutex> g(g_lock);
    reset_display_locked();
}

void qiv_sub_reset_instance(tagDecObj* obj) {
    std::lock_guard<std::mutex> g(g_lock);
    // Subtitles loaded by another instance stay when this one is reset. With no loader recorded,
    // whatever is there is released.
    if (g_loader == nullptr || g_loader == obj) release_all_locked();
    g_clear_shown = 0;
}

void qiv_sub_on_close() {
    // Online subtitle downloads are not built: there is nothing to cancel.
}

// Only stores the switch. A sleeping subtitle thread notices the change at its next wake-up.
void qiv_sub_set_on(int32_t on) { g_subs_on.store(on ? 1 : 0, kRel); }

int32_t qiv_sub_is_on() { return g_subs_on.load(kAcq); }

const uint8_t* qiv_sub_notice() { return g_notice; }

// ------------------------------------------------------- charset and recoding --

int32_t qiv_charset_kind(const char* name) {
    struct Entry {
        const char* name;
        int32_t kind;
    };
    // Names are compared without regard to case, and an unknown name gives 0. qiv_sub_recode_file
    // converts kinds 2 to 5 and leaves the others to be read as they are.
    static constexpr Entry kTable[] = {
        {"UTF-8", 1},        {"Big5", 2},        {"gb18030", 3},       {"GB18030", 3},
        {"HZ-GB-2312", 3},   {"ISO-2022-CN", 4}, {"ISO-2022-JP", 4},   {"ISO-2022-KR", 4},
        {"UTF-16", 5},       {"EUC-JP", 6},      {"EUC-KR", 7},        {"x-euc-tw", 8},
        {"windows-1255", 9}, {"ISO-8859-8", 10}, {"windows-1252", 11}, {"Shift_JIS", 12},
    };
    if (name == nullptr) return 0;
    for (const Entry& e : kTable)
        if (strcasecmp(name, e.name) == 0) return e.kind;
    return 0;
}

int32_t qiv_sub_iconv(const char* from, const char* to, const char* input, int32_t length, char* output,
                      int32_t* output_length) {
    if (from == nullptr || to == nullptr || output == nullptr || output_length == nullptr || length < 0 ||
        (input == nullptr && length > 0))
        return -1;
    // On entry output_length is the room in the output, on return the number of bytes written. It
    // is set to 0 before the converter is opened, so a failure there reports no output.
    const int32_t capacity = *output_length > 0 ? *output_length : 0;
    *output_length = 0;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    std::vector<char> scratch(kIconvStep);
    char* in = const_cast<char*>(input);
    size_t in_left = static_cast<size_t>(length);
    int32_t used = 0;
    auto append = [&](size_t produced) {
        const size_t room = static_cast<size_t>(capacity - used);
        // Output beyond the given room is dropped without an error, so the caller has to provide
        // enough space.
        const size_t n = std::min(produced, room);
        if (n > 0) std::memcpy(output + used, scratch.data(), n);
        used += static_cast<int32_t>(n);
    };
    int32_t rc = 0;
    bool flush = true;
    while (in_left > 0) {
        char* out = scratch.data();
        size_t out_left = scratch.size();
        const size_t r = iconv(cd, &in, &in_left, &out, &out_left);
        append(scratch.size() - out_left);
        if (r != static_cast<size_t>(-1)) continue;
        // One byte is skipped and conversion goes on behind it, so a damaged character costs
        // little of the text.
        if (errno == EILSEQ) {
            ++in;  // skip the byte that cannot be converted
            --in_left;
            if (in_left == 0) flush = false;
        } else if (errno == E2BIG) {
            // The scratch buffer was full. Its contents have been appended, and the next round
            // starts with it empty.
            continue;
        } else {
            rc = -1;  // an incomplete sequence at the end, or another error
            break;
        }
    }
    if (rc == 0 && flush) {
        char* out = scratch.data();
        size_t out_left = scratch.size();
        // A call without input makes iconv write what it still needs to return to its initial
        // state, as encodings with shift sequences do.
        iconv(cd, nullptr, nullptr, &out, &out_left);
        append(scratch.size() - out_left);
    }
    iconv_close(cd);
    *output_length = used;
    return rc;
}

// Detects the file's charset and makes a UTF-8 copy where needed. The destination names the file
// to write on entry and the file to read on return, so its buffer must have QIV_SUB_PATH_SIZE
// bytes.
int32_t qiv_sub_recode_file(const char* path, char* destination) {
    if (path == nullptr || destination == nullptr) return -1;
    FILE* f = qiv_fopen(path, "rb");
    if (f == nullptr) return -1;
    long size = -1;
    if (qiv_fseek(f, 0, SEEK_END) == 0) size = qiv_ftell(f);
    if (size < 0 || size > QIV_SUB_MAX_FILE || qiv_fseek(f, 0, SEEK_SET) != 0) {
        qiv_fclose(f);
        return -1;
    }
    // Detection.
    uchardet_t ud = uchardet_new();
    if (ud == nullptr) {
        qiv_fclose(f);
        return -1;
    }
    std::vector<char> block(kDetectBlock);
    bool failed = false;
    for (;;) {
        const size_t n = qiv_fread(block.data(), 1, block.size(), f);
        if (n == 0) break;
        if (uchardet_handle_data(ud, block.data(), n) != 0) {
            failed = true;
            break;
        }
    }
    std::string charset;
    if (!failed) {
        uchardet_data_end(ud);
        const char* name = uchardet_get_charset(ud);
        // Copied because the name belongs to the detector, which is deleted next.
        if (name != nullptr) charset = name;
    }
    uchardet_delete(ud);
    if (failed) {
        qiv_fclose(f);
        return -1;
    }
    LOG_DEBUG("qiv_sub", "%s: %s", path, charset.empty() ? "ascii/unknown" : charset.c_str());

    const char* from = nullptr;
    switch (qiv_charset_kind(charset.c_str())) {
        case 2:
            from = "BIG-5";
            break;
        case 3:
            from = "GBK";
            break;
        // ISO-2022 text is converted from its own encoding (read as "UNICODE" it
        // would come out as garbage).
        case 4:
            from = charset.c_str();
            break;
        case 5:
            from = "UTF-16";
            break;
        default:
            break;
    }
    if (from == nullptr) {
        qiv_fclose(f);
        // No conversion is needed or known for this charset, so the caller is sent to the source
        // file and nothing is written.
        copy_text(destination, QIV_SUB_PATH_SIZE, path);
        return 0;
    }
    // Converted: the whole file into a buffer of four times its length.
    std::vector<char> data(static_cast<size_t>(size) + 1);
    const bool read_ok = qiv_fseek(f, 0, SEEK_SET) == 0 &&
                         qiv_fread(data.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    qiv_fclose(f);
    if (!read_ok) return -1;
    // A two-byte GBK or UTF-16 character takes at most three bytes in UTF-8, so four times the
    // size leaves room. The product must fit in 32 bits, which requires QIV_SUB_MAX_FILE to stay
    // below 536870912.
    const int32_t capacity = static_cast<int32_t>(size) * 4;
    std::vector<char> out(static_cast<size_t>(capacity) + 1);
    int32_t out_len = capacity;
    if (qiv_sub_iconv(from, "UTF-8", data.data(), static_cast<int32_t>(size), out.data(), &out_len) != 0) return -1;
    FILE* o = qiv_fopen(destination, "wb");
    if (o == nullptr) return -1;
    const size_t written = out_len > 0 ? qiv_fwrite(out.data(), 1, static_cast<size_t>(out_len), o) : 0;
    // Buffered data may reach the disk only on closing, so a failed close counts as a failed
    // write.
    const int closed = qiv_fclose(o);
    return (written == static_cast<size_t>(out_len) && closed == 0) ? 0 : -1;
}
