// VobSub reader: the ".ifo" palette, the ".idx" index, the ".sub" program
// stream of sub-picture packets, and the per-stream packet queues handed out
// by play time.
#include "qiv_vobsub.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "platform/log.h"
#include "qiv_spudec.h"

int32_t vobsub_id = -1;
int32_t qiv_vobsub_configured_id = -2;

namespace {

constexpr size_t kIfoBlock = 2048;
constexpr size_t kIdxLineStart = 4096;
constexpr size_t kIdxMaxLine = 1000000;
constexpr size_t kIdxMaxTotal = 10000000;
constexpr uint32_t kMaxStreams = 32;  // sub-picture streams 0..31
// Files are read whole; the index needs no more than its limits let through,
// the information file no more than its header points into.
constexpr size_t kIdxReadLimit = kIdxMaxTotal + kIdxMaxLine + 2;
constexpr size_t kIfoReadLimit = 64u << 20;
constexpr size_t kSubReadLimit = 1u << 30;
constexpr uint32_t kLastTick = 0xFFFFFFFEu;

int clip_uint8(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Seconds -> 90 kHz ticks for comparing with packet times: -1 when nothing
// can be due (negative or not a number), at most the last valid tick.
int64_t to_ticks(float pts) {
    const double t = (double)pts * 90000.0;
    if (!(t >= 0.0)) return -1;
    if (t >= (double)kLastTick) return kLastTick;
    return (int64_t)t;
}

// ------------------------------------------------------------ streams --

// Makes stream n exist (n < 32); false when no memory.
bool ensure_stream(vobsub_tag* vob, uint32_t n) {
    if (n < vob->spu_streams_size) return true;
    auto* grown = (vobsub_stream_tag*)realloc(vob->spu_streams, sizeof(vobsub_stream_tag) * (n + 1));
    if (grown == nullptr) return false;
    memset(grown + vob->spu_streams_size, 0, sizeof(vobsub_stream_tag) * (n + 1 - vob->spu_streams_size));
    vob->spu_streams = grown;
    vob->spu_streams_size = n + 1;
    return true;
}

// Appends an entry (the array doubles from 1); false when no memory.
bool append_packet(vobsub_stream_tag* q, const vobsub_packet_tag& pkt) {
    if (q->packets_size == q->packets_reserve) {
        if (q->packets_reserve >= UINT32_MAX / 2 / sizeof(vobsub_packet_tag)) return false;
        const uint32_t reserve = q->packets_reserve == 0 ? 1 : q->packets_reserve * 2;
        auto* grown = (vobsub_packet_tag*)realloc(q->packets, sizeof(vobsub_packet_tag) * reserve);
        if (grown == nullptr) return false;
        q->packets = grown;
        q->packets_reserve = reserve;
    }
    q->packets[q->packets_size++] = pkt;
    return true;
}

vobsub_stream_tag* selected_stream(vobsub_tag* vob) {
    if (vob == nullptr || vobsub_id < 0 || (uint32_t)vobsub_id >= vob->spu_streams_size) return nullptr;
    return vob->spu_streams + vobsub_id;
}

// Positions the queue on the first packet of the last group due at t.
void reseek_queue(vobsub_stream_tag* q, int64_t t) {
    vobsub_packet_tag* p = q->packets;
    const uint32_t n = q->packets_size;
    if (q->current_index > n) q->current_index = n;
    if (q->current_index > 0 && (q->current_index == n || p[q->current_index].pts100 == QIV_VOBSUB_NOPTS ||
                                 (int64_t)p[q->current_index].pts100 > t)) {
        // Possibly a step back in time: look at the last timed entry before.
        uint32_t i = q->current_index;
        while (i > 0 && p[i - 1].pts100 == QIV_VOBSUB_NOPTS) --i;
        if (i > 0 && (int64_t)p[i - 1].pts100 > t) q->current_index = 0;
    }
    uint32_t count = 0;
    uint32_t last = 0;
    while (q->current_index < n && p[q->current_index].pts100 != QIV_VOBSUB_NOPTS &&
           (int64_t)p[q->current_index].pts100 <= t) {
        last = p[q->current_index].pts100;
        ++q->current_index;
        ++count;
    }
    while (count > 0 && q->current_index > 0 &&
           (p[q->current_index - 1].pts100 == QIV_VOBSUB_NOPTS || p[q->current_index - 1].pts100 == last)) {
        --q->current_index;
        --count;
    }
}

// ---------------------------------------------------------------- .idx --

// atoi of the text at off (0 when the line is shorter), clamped.
int64_t number_at(const char* s, size_t len, size_t off) {
    if (off >= len) return 0;
    const char* p = s + off;
    while (isspace((unsigned char)*p)) ++p;
    int64_t sign = 1;
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
    int64_t v = 0;
    while (isdigit((unsigned char)*p)) {
        if (v < 1000000000) v = v * 10 + (*p - '0');
        ++p;
    }
    return sign * v;
}

// An unsigned number as "%u" reads it (white space, optional sign, digits);
// false when there are no digits. Large values are clamped.
bool scan_uint(const char*& p, uint32_t* out) {
    while (isspace((unsigned char)*p)) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!isdigit((unsigned char)*p)) return false;
    uint64_t v = 0;
    while (isdigit((unsigned char)*p)) {
        if (v <= UINT32_MAX) v = v * 10 + (uint64_t)(*p - '0');
        ++p;
    }
    if (v > UINT32_MAX) v = UINT32_MAX;
    *out = neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
    return true;
}

int32_t clamp_i32(int64_t v) { return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : (int32_t)v); }

int parse_langidx(const char* line) {
    if (vobsub_id == -1) vobsub_id = clamp_i32(number_at(line, strlen(line), 8));
    return 0;
}

int parse_delay(vobsub_tag* vob, const char* line) {
    const size_t len = strlen(line);
    int64_t sign = 1;
    size_t base = 7;
    if (len > 7 && (line[7] == '+' || line[7] == '-')) {
        sign = line[7] == '-' ? -1 : 1;
        base = 8;
    }
    const int64_t h = number_at(line, len, base);
    const int64_t m = number_at(line, len, base + 3);
    const int64_t s = number_at(line, len, base + 6);
    const int64_t ms = number_at(line, len, base + 9);
    vob->delay = clamp_i32(sign * (ms + 1000 * (s + 60 * (m + 60 * h))));
    return 0;
}

// "id: xx, index: n"
int parse_id(vobsub_tag* vob, const char* line) {
    const char* p = line + 3;
    while (isspace((unsigned char)*p)) ++p;
    const char* q = p;
    while (isalpha((unsigned char)*q)) ++q;
    const size_t idlen = (size_t)(q - p);
    if (*q == '\0') return -1;  // no separator
    ++q;
    while (isspace((unsigned char)*q)) ++q;
    if (strncmp("index:", q, 6) != 0) return -1;
    q += 6;
    while (isspace((unsigned char)*q)) ++q;
    if (!isdigit((unsigned char)*q)) return -1;
    uint64_t index = 0;
    while (isdigit((unsigned char)*q) && index < kMaxStreams) index = index * 10 + (uint64_t)(*q++ - '0');
    if (index >= kMaxStreams) return -1;  // no such sub-picture stream
    char* id = (char*)malloc(idlen + 1);
    if (id == nullptr) return -1;
    memcpy(id, p, idlen);
    id[idlen] = '\0';
    if (!ensure_stream(vob, (uint32_t)index)) {
        free(id);
        return -1;
    }
    free(vob->spu_streams[index].id);
    vob->spu_streams[index].id = id;
    vob->spu_streams_current = (uint32_t)index;
    return 0;
}

int parse_org(vobsub_tag* vob, const char* line) {
    const char* p = line + 4;
    uint32_t x = 0;
    uint32_t y = 0;
    if (!scan_uint(p, &x)) return -1;
    if (*p != ',') return -1;
    ++p;
    if (!scan_uint(p, &y)) return -1;
    vob->origin_x = x;
    vob->origin_y = y;
    return 0;
}

int parse_timestamp(vobsub_tag* vob, const char* line) {
    if (vob->spu_streams_current >= vob->spu_streams_size) return -1;  // before any "id:"
    int h = 0;
    int m = 0;
    int s = 0;
    int ms = 0;
    unsigned long long filepos = 0;
    if (sscanf(line + 10, " %2d:%2d:%2d:%3d, filepos: %9llx", &h, &m, &s, &ms, &filepos) != 5) return -1;
    const int64_t sum = (int64_t)vob->delay + ms + 1000 * ((int64_t)s + 60 * ((int64_t)m + 60 * (int64_t)h));
    vobsub_packet_tag pkt{};
    pkt.filepos = (int64_t)filepos;
    if (sum < 0) {
        pkt.pts100 = QIV_VOBSUB_NOPTS;
    } else {
        const int64_t ticks = sum * 90;
        pkt.pts100 = ticks > (int64_t)kLastTick ? kLastTick : (uint32_t)ticks;
    }
    return append_packet(vob->spu_streams + vob->spu_streams_current, pkt) ? 0 : -1;
}

// 0 to go on, -1 to end the index.
int parse_line(vobsub_tag* vob, const std::string& line) {
    const char* s = line.c_str();
    if (s[0] == '\0' || s[0] == '#' || s[0] == '\r' || s[0] == '\n') return 0;
    if (strncmp("langidx:", s, 8) == 0) return parse_langidx(s);
    if (strncmp("delay:", s, 6) == 0) return parse_delay(vob, s);
    if (strncmp("id:", s, 3) == 0) return parse_id(vob, s);
    if (strncmp("org:", s, 4) == 0) return parse_org(vob, s);
    if (strncmp("timestamp:", s, 10) == 0) return parse_timestamp(vob, s);
    return 0;
}

// Reads the index; its whole text (within the limits) goes to extradata.
void read_idx(vobsub_tag* vob, const uint8_t* data, size_t size, std::string* extradata) {
    std::string line;
    line.reserve(kIdxLineStart);
    size_t at = 0;
    for (;;) {
        line.clear();
        while (at < size) {
            const char c = (char)data[at++];
            line.push_back(c);
            if (c == '\n') break;
            if (line.size() > kIdxMaxLine) return;
        }
        if (line.empty()) return;
        if (line.size() > kIdxMaxLine || extradata->size() + line.size() > kIdxMaxTotal) return;
        extradata->append(line);
        if (parse_line(vob, line) < 0) return;
        if (at >= size) return;
    }
}

// ---------------------------------------------------------------- .sub --

// The program stream in memory. A skip may go past the end (as a file seek
// may); reading there fails.
class SubFile {
  public:
    SubFile(const uint8_t* data, size_t size) : data_(data), size_((int64_t)size) {}
    int64_t pos() const { return pos_; }
    int get() {
        if (pos_ < 0 || pos_ >= size_) return EOF;
        return data_[pos_++];
    }
    bool read(uint8_t* out, size_t n) {
        const int64_t left = pos_ < size_ ? size_ - pos_ : 0;
        const size_t got = (int64_t)n <= left ? n : (size_t)left;
        if (got > 0) memcpy(out, data_ + pos_, got);
        pos_ += (int64_t)got;
        return got == n;
    }
    bool skip(int64_t n) {
        if (n <= 0) return true;
        if (n > INT64_MAX - pos_) return false;
        pos_ += n;
        return true;
    }
    bool read16(uint32_t* v) {
        uint8_t b[2];
        if (!read(b, 2)) return false;
        *v = (uint32_t)b[0] << 8 | b[1];
        return true;
    }

  private:
    const uint8_t* data_;
    int64_t size_;
    int64_t pos_ = 0;
};

// One stream's queue while the ".sub" is read: the entries up to the current
// one are in `done` (the current is the last), the index entries not reached
// yet start at `next` of the stream's array. Keeps insertions linear.
struct QueueBuild {
    bool started = false;
    std::vector<vobsub_packet_tag> done;
    uint32_t next = 0;
};

struct SubReader {
    vobsub_tag* vob;
    QueueBuild queues[kMaxStreams];
    uint32_t pts = 0;            // last PTS seen
    uint32_t last_pts_diff = 0;  // index time - stream time
    bool padding = false;
    bool merge = false;

    // Hands one packet (owned; freed when not kept) of sub-stream n found at unit_pos.
    void place(uint32_t n, int64_t unit_pos, uint8_t* data, uint32_t size) {
        if (!ensure_stream(vob, n)) {
            free(data);
            return;
        }
        try {
            place_entry(n, unit_pos, data, size);
        } catch (const std::bad_alloc&) {
            free(data);
            throw;
        }
    }

    void place_entry(uint32_t n, int64_t unit_pos, uint8_t* data, uint32_t size) {
        vobsub_stream_tag* stream = vob->spu_streams + n;
        QueueBuild& qb = queues[n];
        if (!qb.started) {
            qb.started = true;
            if (stream->packets_size > 0) {
                qb.done.push_back(stream->packets[0]);
                qb.next = 1;
            } else {
                qb.done.push_back(vobsub_packet_tag{0, unit_pos, 0, nullptr});
            }
        }
        while (qb.next < stream->packets_size && stream->packets[qb.next].filepos <= unit_pos) {
            qb.done.push_back(stream->packets[qb.next++]);
        }
        if (qb.done.back().data != nullptr) {
            qb.done.push_back(vobsub_packet_tag{pts + last_pts_diff, unit_pos, 0, nullptr});
        }
        vobsub_packet_tag& entry = qb.done.back();
        if (entry.pts100 == QIV_VOBSUB_NOPTS) {
            // No packet for an entry without time; this unit used up the
            // merge, so the next SPU does not inherit "no time" from it.
            merge = false;
            free(data);
            return;
        }
        const size_t entries = qb.done.size() + (stream->packets_size - qb.next);
        if (entries > 1) {
            last_pts_diff = entry.pts100 - pts;
        } else {
            entry.pts100 = pts;
        }
        if (merge && qb.done.size() > 1 && qb.done[qb.done.size() - 2].pts100 != QIV_VOBSUB_NOPTS) {
            entry.pts100 = qb.done[qb.done.size() - 2].pts100;
        }
        merge = false;
        entry.data = data;
        entry.size = (int32_t)size;
    }

    // Private stream 1 after its start code; false ends the reading.
    bool private_stream(SubFile& in, int64_t unit_pos) {
        padding = false;
        uint32_t len = 0;
        if (!in.read16(&len)) return false;
        const int64_t end = in.pos() + len;
        auto next = [&](int* c) {
            if (in.pos() >= end) return false;  // the header runs out of the unit
            *c = in.get();
            return *c != EOF;
        };
        int c = 0;
        if (!next(&c)) return false;
        if ((c & 0xC0) == 0x40) {  // STD buffer field
            if (!next(&c) || !next(&c)) return false;
        }
        if (c >= 0x20 && c <= 0x3F) return false;                // MPEG-1 time stamp
        if ((c & 0xC0) != 0x80) return in.skip(end - in.pos());  // no packet here
        int flags = 0;
        int hdrlen = 0;
        if (!next(&flags) || !next(&hdrlen)) return false;
        const int64_t data_at = in.pos() + hdrlen;
        if (data_at >= end) return false;  // header (and sub-stream id) outside the unit
        if ((flags & 0x80) != 0) {
            uint32_t value = 0;
            if (hdrlen >= 5) {
                uint8_t b[5];
                if (!in.read(b, 5)) return false;
                if ((b[0] & 0xF1) == 0x21 && (b[2] & 1) != 0 && (b[4] & 1) != 0) {
                    value = (uint32_t)((b[0] >> 1) & 7) << 30 | (uint32_t)b[1] << 22 | (uint32_t)(b[2] >> 1) << 15 |
                            (uint32_t)b[3] << 7 | (uint32_t)(b[4] >> 1);
                }
            }
            pts = value;
        }
        if (!in.skip(data_at - in.pos())) return false;
        const int sub_id = in.get();
        if (sub_id == EOF) return false;
        const uint32_t size = (uint32_t)(end - in.pos());
        if (size == 0) return true;
        auto* data = (uint8_t*)malloc(size);
        if (data == nullptr) return in.skip(size);
        if (!in.read(data, size)) {
            free(data);
            return false;
        }
        if ((sub_id & 0xE0) == 0x20) {
            place((uint32_t)(sub_id & 0x1F), unit_pos, data, size);
        } else {
            free(data);
        }
        return true;
    }

    void run(const uint8_t* data, size_t size) {
        SubFile in(data, size);
        for (;;) {
            const int64_t unit_pos = in.pos();
            uint8_t b[4];
            if (!in.read(b, 4)) return;
            while (!(b[0] == 0 && b[1] == 0 && b[2] == 1)) {
                const int c = in.get();
                if (c == EOF) return;
                b[0] = b[1];
                b[1] = b[2];
                b[2] = b[3];
                b[3] = (uint8_t)c;
            }
            uint32_t len = 0;
            switch (b[3]) {
                case 0xBA: {  // pack header
                    const int c = in.get();
                    if (c == EOF) return;
                    if ((c & 0xC0) == 0x40) {
                        if (!in.skip(9)) return;
                    } else if ((c & 0xF0) == 0x20) {
                        if (!in.skip(7)) return;
                    } else {
                        return;
                    }
                    if (!padding) merge = true;
                    break;
                }
                case 0xBE:  // padding
                    if (!in.read16(&len) || !in.skip(len)) return;
                    padding = true;
                    break;
                case 0xB9:  // end code
                    break;
                case 0xBD:  // private stream 1
                    if (!private_stream(in, unit_pos)) return;
                    break;
                default:
                    if (b[3] >= 0xC0 && b[3] <= 0xEF) {
                        if (!in.read16(&len) || !in.skip(len)) return;
                        break;
                    }
                    return;
            }
        }
    }

    // Writes the built queues back into the streams.
    bool finish() {
        bool ok = true;
        for (uint32_t n = 0; n < kMaxStreams && n < vob->spu_streams_size; ++n) {
            QueueBuild& qb = queues[n];
            if (!qb.started) continue;
            vobsub_stream_tag* stream = vob->spu_streams + n;
            const size_t total = qb.done.size() + (stream->packets_size - qb.next);
            auto* packets = (vobsub_packet_tag*)malloc(sizeof(vobsub_packet_tag) * total);
            if (packets == nullptr) {
                ok = false;
                continue;
            }
            memcpy(packets, qb.done.data(), sizeof(vobsub_packet_tag) * qb.done.size());
            if (stream->packets_size > qb.next) {
                memcpy(packets + qb.done.size(), stream->packets + qb.next,
                       sizeof(vobsub_packet_tag) * (stream->packets_size - qb.next));
            }
            free(stream->packets);
            stream->packets = packets;
            stream->packets_size = (uint32_t)total;
            stream->packets_reserve = (uint32_t)total;
            qb.done.clear();
            qb.started = false;
        }
        return ok;
    }

    // Frees the packets of the queues not written back (only the packets
    // read from the ".sub" carry data; index entries have none).
    void discard() {
        for (QueueBuild& qb : queues) {
            for (vobsub_packet_tag& p : qb.done) free(p.data);
            qb.done.clear();
        }
    }
};

// Reads the ".sub" into the streams; false when out of memory.
bool read_sub(vobsub_tag* vob, const uint8_t* data, size_t size) {
    SubReader* reader = new (std::nothrow) SubReader{};
    if (reader == nullptr) return false;
    reader->vob = vob;
    bool ok = true;
    try {
        reader->run(data, size);
        ok = reader->finish();
    } catch (const std::bad_alloc&) {
        ok = reader->finish();
    }
    reader->discard();
    delete reader;
    return ok;
}

void count_valid_streams(vobsub_tag* vob) {
    uint32_t valid = 0;
    for (uint32_t i = 0; i < vob->spu_streams_size; ++i) {
        vob->spu_streams[i].current_index = 0;
        if (vob->spu_streams[i].packets_size > 0) ++valid;
    }
    const int32_t configured = qiv_vobsub_configured_id;
    if (configured >= 0 &&
        ((uint32_t)configured >= vob->spu_streams_size || vob->spu_streams[configured].packets_size == 0)) {
        ++valid;
    }
    vob->spu_valid_streams_size = valid;
}

}  // namespace

// Reads a file whole (at most `limit` bytes); false when it cannot be
// opened or read, or is larger.
bool read_whole(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n = 0;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out->size() + n > limit) {
            ok = false;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    if (ferror(f)) ok = false;
    fclose(f);
    return ok;
}

// ---------------------------------------------------------------- .ifo --

int32_t qiv_vobsub_parse_ifo_memory(const uint8_t* data, size_t size, uint32_t* palette, uint32_t* width,
                                    uint32_t* height) {
    if (data == nullptr || size < kIfoBlock) return -1;
    const uint8_t* block = data;
    if (memcmp(block, "DVDVIDEO-VTS", 13) != 0) return -1;
    uint32_t h = (block[0x200] & 0x30) != 0 ? 576 : 480;
    uint32_t w = 720;
    switch ((block[0x201] >> 2) & 3) {
        case 0:
            w = 720;
            break;
        case 1:
            w = 704;
            break;
        case 2:
            w = 352;
            break;
        default:
            w = 352;
            h /= 2;
            break;
    }
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    const uint64_t offset = (uint64_t)(AV_RB32(block + 0xCC) * (uint32_t)kIfoBlock);  // a 32-bit offset
    if (offset > size || size - offset < kIfoBlock) return -1;
    block = data + offset;
    const uint32_t pgc = AV_RB32(block + 0x0C);
    if (pgc > kIfoBlock || kIfoBlock - pgc < 0xA4 + 16 * 4) return -1;  // palette outside the block
    if (palette != nullptr) {
        for (int i = 0; i < 16; ++i) palette[i] = AV_RB32(block + pgc + 0xA4 + 4 * i);
    }
    return 0;
}

int32_t qiv_vobsub_parse_ifo(const char* path, uint32_t* palette, uint32_t* width, uint32_t* height) {
    if (path == nullptr) return -1;
    std::vector<uint8_t> data;
    try {
        // A larger file's header would point past what is read: refused.
        if (!read_whole(path, kIfoReadLimit, &data)) return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return qiv_vobsub_parse_ifo_memory(data.data(), data.size(), palette, width, height);
}

uint32_t qiv_vobsub_palette_to_yuv(uint32_t pal) {
    const int r = (int)(pal >> 16 & 0xFF);
    const int g = (int)(pal >> 8 & 0xFF);
    const int b = (int)(pal & 0xFF);
    int y = clip_uint8((int)(0.1494 * r + 0.6061 * g + 0.2445 * b));
    const int u = clip_uint8((int)(0.6066 * r - 0.4322 * g - 0.1744 * b + 128));
    const int v = clip_uint8((int)(-0.08435 * r - 0.3422 * g + 0.4266 * b + 128));
    y = y * 219 / 255 + 16;
    return (uint32_t)y << 16 | (uint32_t)u << 8 | (uint32_t)v;
}

// --------------------------------------------------------------- open --

vobsub_tag* qiv_vobsub_open_memory(const qiv_vobsub_input* in, int32_t force, void* spu_holder) {
    if (in == nullptr) return nullptr;
    if (qiv_vobsub_configured_id == -2) qiv_vobsub_configured_id = vobsub_id;
    auto* vob = (vobsub_tag*)calloc(1, sizeof(vobsub_tag));
    if (vob == nullptr) return nullptr;
    std::string extradata;
    try {
        if (in->ifo.present && qiv_vobsub_parse_ifo_memory(in->ifo.data, in->ifo.size, vob->palette,
                                                           &vob->orig_frame_width, &vob->orig_frame_height) == 0) {
            vob->have_palette = 1;
        }
        if (in->idx.present) {
            read_idx(vob, in->idx.data, in->idx.size, &extradata);
        } else if (!force) {
            qiv_vobsub_close(vob);
            return nullptr;
        }
        if (in->sub.present) {
            if (!read_sub(vob, in->sub.data, in->sub.size)) {
                qiv_vobsub_close(vob);
                return nullptr;
            }
        } else if (!force) {
            qiv_vobsub_close(vob);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        qiv_vobsub_close(vob);
        return nullptr;
    }
    count_valid_streams(vob);
    if (spu_holder != nullptr) {
        auto** holder = static_cast<spudec_tag**>(spu_holder);
        const bool have_idx = in->idx.present != 0;
        *holder = qiv_spudec_new_scaled(vob->have_palette ? vob->palette : nullptr, vob->orig_frame_width,
                                        vob->orig_frame_height, have_idx ? (const uint8_t*)extradata.data() : nullptr,
                                        have_idx ? (uint32_t)extradata.size() : 0);
    }
    return vob;
}

vobsub_tag* qiv_vobsub_open(const char* base, const char* ifo, int32_t force, void* spu_holder) {
    if (base == nullptr) return nullptr;
    std::vector<uint8_t> idx, sub, info;
    qiv_vobsub_input in{};
    try {
        const std::string b(base);
        in.ifo.present = read_whole(ifo != nullptr ? std::string(ifo) : b + ".ifo", kIfoReadLimit, &info) ? 1 : 0;
        in.idx.present = read_whole(b + ".idx", kIdxReadLimit, &idx) || !idx.empty() ? 1 : 0;
        in.sub.present = read_whole(b + ".sub", kSubReadLimit, &sub) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!in.sub.present) LOG_DEBUG("qiv_sub", "cannot read %s.sub: %s", base, strerror(errno));
    in.ifo.data = info.data();
    in.ifo.size = info.size();
    in.idx.data = idx.data();
    in.idx.size = idx.size();
    in.sub.data = sub.data();
    in.sub.size = sub.size();
    return qiv_vobsub_open_memory(&in, force, spu_holder);
}

void qiv_vobsub_close(vobsub_tag* vob) {
    if (vob == nullptr) return;
    for (uint32_t i = 0; i < vob->spu_streams_size; ++i) {
        vobsub_stream_tag* q = vob->spu_streams + i;
        for (uint32_t k = 0; k < q->packets_size; ++k) free(q->packets[k].data);
        free(q->packets);
        free(q->id);
    }
    free(vob->spu_streams);
    free(vob);
}

// ------------------------------------------------------------ packets --

int32_t qiv_vobsub_set_from_lang(vobsub_tag* vob, const char* languages) {
    if (vob == nullptr || languages == nullptr) return -1;
    const char* lang = languages;
    while (lang[0] == ' ' || lang[0] == ',') ++lang;
    while (lang[0] != '\0' && lang[1] != '\0') {
        for (uint32_t i = 0; i < vob->spu_streams_size; ++i) {
            const char* id = vob->spu_streams[i].id;
            if (id != nullptr && strncmp(id, lang, 2) == 0) {
                vobsub_id = (int32_t)i;
                return 0;
            }
        }
        lang += 2;
        while (lang[0] == ' ' || lang[0] == ',') ++lang;
    }
    return -1;
}

void qiv_vobsub_reseek(vobsub_tag* vob, float pts) {
    vobsub_stream_tag* q = selected_stream(vob);
    if (q != nullptr) reseek_queue(q, to_ticks(pts));
}

int32_t qiv_vobsub_get_packet(vobsub_tag* vob, float pts, uint8_t** data, int32_t* timestamp) {
    vobsub_stream_tag* q = selected_stream(vob);
    if (q == nullptr) return -1;
    const int64_t t = to_ticks(pts);
    reseek_queue(q, t);
    while (q->current_index < q->packets_size) {
        const vobsub_packet_tag& pkt = q->packets[q->current_index];
        if (pkt.pts100 == QIV_VOBSUB_NOPTS) {
            ++q->current_index;
            continue;
        }
        if ((int64_t)pkt.pts100 > t) break;
        ++q->current_index;
        if (data != nullptr) *data = pkt.data;
        if (timestamp != nullptr) *timestamp = (int32_t)pkt.pts100;
        return pkt.size;
    }
    return -1;
}

void qiv_vobsub_seek(vobsub_tag* vob, float pts) {
    vobsub_stream_tag* q = selected_stream(vob);
    if (q == nullptr || q->id == nullptr) return;
    q->current_index = 0;
    reseek_queue(q, to_ticks(pts));
}
