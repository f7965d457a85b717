// Media head parsers (RealMedia, ASF, FLV) and the FLV onMetaData walk.
#include "engine/manager/media_head.h"

#include <cmath>
#include <cstring>

#include "engine/runtime/byte_cursor.h"

namespace {

// ---- reader ----

bool has(const MEDIA_READER* r, uint64_t n) { return r->pos <= r->size && r->size - r->pos >= n; }

// N is deduced from the array, so the length read always equals the buffer size. On a short read,
// out and the position stay as they were.
template <int N>
int32_t read_bytes(MEDIA_READER* r, uint8_t (&out)[N]) {
    if (!has(r, N)) return MEDIA_HEAD_ERR_SHORT;
    std::memcpy(out, r->data + r->pos, N);
    r->pos += N;
    return 0;
}

// ---- results ----

// The units of [pos, file end) join the head ranges (nothing when pos is not
// inside the file).
int32_t add_tail_range(RANGE_LIST* head_ranges, uint64_t pos, uint64_t file_size) {
    // The test against file_size also keeps file_size - pos below from wrapping to a huge length.
    if (head_ranges == nullptr || pos >= file_size) return 0;
    RANGE r{};
    range_from_bytes_cover(&r, pos, file_size - pos, file_size);
    if (r.num == 0) return 0;
    return range_list_add(head_ranges, &r, nullptr, nullptr);
}

// Adds the units that hold bytes pos to pos + len - 1. With a unit of 16,384 bytes, pos 24 and len
// 20,000, the last byte is 20,023, so first is 0, last is 1 and the range is {0, 2}.
int32_t add_byte_range(RANGE_LIST* head_ranges, uint64_t pos, uint64_t len) {
    if (head_ranges == nullptr || len == 0) return 0;
    // The bytes need not lie inside a known file size: take the covering units.
    const uint32_t unit = range_unit_size();
    const uint64_t first = pos / unit;
    const uint64_t last = (pos + len - 1) / unit;
    // A RANGE holds 32-bit numbers. This limit keeps both the last unit's index and a count of
    // last + 1 (when first is 0) within them; anything beyond adds nothing and still counts as
    // success.
    if (last > 0xFFFFFFFEu) return 0;
    RANGE r{static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1)};
    return range_list_add(head_ranges, &r, nullptr, nullptr);
}

void set_rate(uint32_t* bit_rate, uint32_t value) {
    if (bit_rate != nullptr) *bit_rate = value;
}

// ---- RealMedia ----

constexpr uint32_t fourcc(const char (&s)[5]) {
    // Packs the first letter into the highest byte, the order media_read_u32_be gives for the same
    // four bytes in a file: "PROP" becomes 0x50524F50. The array of 5 takes the terminator too, so
    // only four-letter literals compile.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

struct RM_PROPERTIES {
    uint32_t max_bit_rate, avg_bit_rate, max_packet_size, avg_packet_size, num_packets, duration, preroll, index_offset,
        data_offset;
    uint16_t num_streams, flags;
};

// Reads the body of a PROP chunk, 40 bytes, field by field because the file is big-endian. The
// order of the pointers is the order in the file, so it must not be changed to suit the struct.
int32_t rm_read_prop(MEDIA_READER* r, RM_PROPERTIES* p) {
    uint32_t* words[] = {&p->max_bit_rate, &p->avg_bit_rate, &p->max_packet_size, &p->avg_packet_size, &p->num_packets,
                         &p->duration,     &p->preroll,      &p->index_offset,    &p->data_offset};
    for (uint32_t* w : words) {
        if (int32_t ret = media_read_u32_be(r, w); ret != 0) return ret;
    }
    if (int32_t ret = media_read_u16_be(r, &p->num_streams); ret != 0) return ret;
    return media_read_u16_be(r, &p->flags);
}

// Steps over the four texts of a CONT chunk, each led by a 16-bit length. A cut length gives -4, a
// cut text gives the -1 of media_read_skip.
int32_t rm_skip_cont(MEDIA_READER* r) {
    for (int i = 0; i < 4; ++i) {
        uint16_t len = 0;
        if (int32_t ret = media_read_u16_be(r, &len); ret != 0) return ret;
        if (int32_t ret = media_read_skip(r, len); ret != 0) return ret;
    }
    return 0;
}

// Steps over the body of an MDPR chunk: the stream number, seven 32-bit words, two texts with
// 8-bit lengths, then a block of type-specific data with a 32-bit length. It must consume exactly
// this much, since the next chunk's id is read right behind it.
int32_t rm_skip_mdpr(MEDIA_READER* r) {
    uint16_t stream = 0;
    if (int32_t ret = media_read_u16_be(r, &stream); ret != 0) return ret;
    for (int i = 0; i < 7; ++i) {
        uint32_t word = 0;
        if (int32_t ret = media_read_u32_be(r, &word); ret != 0) return ret;
    }
    for (int i = 0; i < 2; ++i) {  // stream name, mime type
        uint8_t len = 0;
        if (int32_t ret = media_read_u8(r, &len); ret != 0) return ret;
        if (int32_t ret = media_read_skip(r, len); ret != 0) return ret;
    }
    uint32_t len = 0;
    if (int32_t ret = media_read_u32_be(r, &len); ret != 0) return ret;
    return media_read_skip(r, len);
}

// Walks the chunks up to DATA or the end of the given bytes, takes the average bit rate from PROP
// and adds the units from the index offset to the file's end. The 18 bytes read first are the file
// header object; its header count does not steer the loop.
int32_t parse_rm(MEDIA_READER* r, uint64_t file_size, RANGE_LIST* head_ranges, uint32_t* bit_rate) {
    uint32_t object_id = 0, size = 0, file_version = 0, num_headers = 0;
    uint16_t version = 0;
    if (int32_t ret = media_read_u32_be(r, &object_id); ret != 0) return ret;
    if (int32_t ret = media_read_u32_be(r, &size); ret != 0) return ret;
    if (int32_t ret = media_read_u16_be(r, &version); ret != 0) return ret;
    if (int32_t ret = media_read_u32_be(r, &file_version); ret != 0) return ret;
    if (int32_t ret = media_read_u32_be(r, &num_headers); ret != 0) return ret;

    RM_PROPERTIES prop{};
    bool have_prop = false;
    for (;;) {
        uint32_t id = 0, chunk_size = 0;
        uint16_t chunk_version = 0;
        // Fewer than 10 bytes left for a chunk head ends the walk without an error, so a head cut
        // between chunks still yields a rate if PROP was seen. A cut inside a chunk's body returns
        // that reader's error.
        if (media_read_u32_be(r, &id) != 0 || media_read_u32_be(r, &chunk_size) != 0 ||
            media_read_u16_be(r, &chunk_version) != 0)
            break;
        int32_t ret = 0;
        if (id == fourcc("PROP")) {
            ret = rm_read_prop(r, &prop);
            if (ret == 0) have_prop = true;
        } else if (id == fourcc("CONT")) {
            ret = rm_skip_cont(r);
        } else if (id == fourcc("MDPR")) {
            ret = rm_skip_mdpr(r);
        } else if (id == fourcc("DATA")) {
            uint32_t packets = 0;
            ret = media_read_u32_be(r, &packets);
            if (ret != 0) return ret;
            break;
        } else {
            // chunk_size is not used to step over bodies, so a chunk without its own reader ends
            // the parse. A new chunk type needs a branch that consumes its whole body.
            return MEDIA_HEAD_ERR_FORMAT;
        }
        if (ret != 0) return ret;
    }
    // prop starts zeroed, so without this flag a file lacking PROP would report success with a
    // rate of 0.
    if (!have_prop) return MEDIA_HEAD_ERR_FORMAT;
    // The rate is stored before the range is added, so it is filled even when the range list
    // returns an error.
    set_rate(bit_rate, prop.avg_bit_rate);
    // A file without an index says offset 0: nothing to fetch early then.
    if (prop.index_offset == 0) return 0;
    return add_tail_range(head_ranges, prop.index_offset, file_size);
}

// ---- ASF ----

// GUIDs as they are stored (the first three fields little-endian).
constexpr uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kAsfDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Reads 80 bytes: 16 for the file id, 6 * 8, 3 * 4 and the 4 of the maximum bit rate. With the
// object's 24-byte head that makes the 104 the caller subtracts, so the two must change together.
int32_t asf_read_file_properties(MEDIA_READER* r, uint32_t* max_bit_rate) {
    uint8_t file_id[16];
    if (int32_t ret = read_bytes(r, file_id); ret != 0) return ret;
    for (int i = 0; i < 6; ++i) {  // file size, creation date, packets, play and send duration, preroll
        uint64_t word = 0;
        if (int32_t ret = media_read_u64_le(r, &word); ret != 0) return ret;
    }
    for (int i = 0; i < 3; ++i) {  // flags, minimum and maximum data packet size
        uint32_t word = 0;
        if (int32_t ret = media_read_u32_le(r, &word); ret != 0) return ret;
    }
    return media_read_u32_le(r, max_bit_rate);
}

// Checks the header GUID, then walks the objects one after another until the data object, whose
// end marks where the tail range begins. The rate is stored only on reaching the data object; if
// the bytes run out earlier, an error returns and *bit_rate is untouched.
int32_t parse_asf(MEDIA_READER* r, uint64_t file_size, RANGE_LIST* head_ranges, uint32_t* bit_rate) {
    uint8_t guid[16];
    // Data too short for the GUID give -1 here, the same as a wrong GUID, not the -4 of other
    // short reads.
    if (read_bytes(r, guid) != 0 || std::memcmp(guid, kAsfHeaderGuid, 16) != 0) return MEDIA_HEAD_ERR_BAD;
    uint64_t header_size = 0;
    uint32_t objects = 0;
    uint8_t reserved1 = 0, reserved2 = 0;
    if (int32_t ret = media_read_u64_le(r, &header_size); ret != 0) return ret;
    if (int32_t ret = media_read_u32_le(r, &objects); ret != 0) return ret;
    if (int32_t ret = media_read_u8(r, &reserved1); ret != 0) return ret;
    if (int32_t ret = media_read_u8(r, &reserved2); ret != 0) return ret;

    uint32_t max_bit_rate = 0;
    for (;;) {
        // Taken before the GUID is read, because an object's size counts from its first byte, head
        // included.
        const uint64_t object_pos = r->pos;
        uint64_t object_size = 0;
        if (int32_t ret = read_bytes(r, guid); ret != 0) return ret;
        if (std::memcmp(guid, kAsfDataGuid, 16) == 0) {
            uint8_t file_id[16];
            uint64_t packets = 0;
            uint16_t reserved = 0;
            // The rest of the data object's 50-byte head must be present for success, though only
            // object_size is used from it.
            if (int32_t ret = media_read_u64_le(r, &object_size); ret != 0) return ret;
            if (int32_t ret = read_bytes(r, file_id); ret != 0) return ret;
            if (int32_t ret = media_read_u64_le(r, &packets); ret != 0) return ret;
            if (int32_t ret = media_read_u16_le(r, &reserved); ret != 0) return ret;
            set_rate(bit_rate, max_bit_rate);
            // A size that would carry the sum past 64 bits would wrap to a small offset and ask
            // for the wrong units. The rate is already stored, so this ends as success without a
            // range.
            if (object_size > UINT64_MAX - object_pos) return 0;
            // What follows the data object, such as an index, is wanted early. With object_pos
            // 5,000, a size of 1,000,000 and a file of 1,010,000 bytes, the units covering the
            // last 5,000 bytes are added.
            return add_tail_range(head_ranges, object_pos + object_size, file_size);
        }
        if (int32_t ret = media_read_u64_le(r, &object_size); ret != 0) return ret;
        if (std::memcmp(guid, kAsfFilePropertiesGuid, 16) == 0) {
            if (int32_t ret = asf_read_file_properties(r, &max_bit_rate); ret != 0) return ret;
            // the rest of the object after the fields read (104 bytes with its head)
            if (object_size > 104) {
                if (int32_t ret = media_read_skip(r, object_size - 104); ret != 0) return ret;
            }
        } else {
            // an object smaller than its own head cannot be skipped over
            if (object_size < 24) return MEDIA_HEAD_ERR_BAD;
            // The 24 bytes already read are the GUID (16) and the size (8): an object of 46 bytes
            // leaves 22 to skip.
            if (int32_t ret = media_read_skip(r, object_size - 24); ret != 0) return ret;
        }
    }
}

// ---- FLV ----

constexpr uint32_t kFlvMetadataOffset = 24;
// Bounds the recursion between read_value and read_pairs, each level of which holds a 256-byte
// name on the stack. Top-level values have depth 0 and each object or ECMA array adds 1, so a
// value at depth 33 is refused.
constexpr int kAmfMaxDepth = 32;

// Type bytes of AMF0 as stored before each value. AMF_OBJECT_END has meaning only behind an empty
// name, in at_object_end; read_value refuses it like an unknown type.
enum AmfType : uint8_t {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_MOVIECLIP = 4,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_REFERENCE = 7,
    AMF_ECMA_ARRAY = 8,
    AMF_OBJECT_END = 9,
    AMF_STRICT_ARRAY = 10,
    AMF_DATE = 11,
    AMF_LONG_STRING = 12,
};

// Ties a property name to the field that receives it through a member pointer, so supporting
// another number takes one table row. Names are compared exactly, case included.
struct NumberKey {
    const char* name;
    int64_t FLV_METADATA::*field;
};
constexpr NumberKey kNumberKeys[] = {
    {"audiocodecid", &FLV_METADATA::audiocodecid},
    {"audiosamplerate", &FLV_METADATA::audiosamplerate},
    {"audiodatarate", &FLV_METADATA::audiodatarate},
    {"audiosamplesize", &FLV_METADATA::audiosamplesize},
    {"audiodelay", &FLV_METADATA::audiodelay},
    {"videocodecid", &FLV_METADATA::videocodecid},
    {"framerate", &FLV_METADATA::framerate},
    {"videodatarate", &FLV_METADATA::videodatarate},
    {"height", &FLV_METADATA::height},
    {"width", &FLV_METADATA::width},
    {"datasize", &FLV_METADATA::datasize},
    {"audiosize", &FLV_METADATA::audiosize},
    {"videosize", &FLV_METADATA::videosize},
    {"filesize", &FLV_METADATA::filesize},
    {"lasttimestamp", &FLV_METADATA::lasttimestamp},
    {"lastvideoframetimestamp", &FLV_METADATA::lastvideoframetimestamp},
    {"lastkeyframetimestamp", &FLV_METADATA::lastkeyframetimestamp},
    {"lastkeyframelocation", &FLV_METADATA::lastkeyframelocation},
    {"duration", &FLV_METADATA::duration},
};

// The same for boolean properties, stored as 0 or 1.
struct FlagKey {
    const char* name;
    uint32_t FLV_METADATA::*field;
};
constexpr FlagKey kFlagKeys[] = {
    {"hasKeyframes", &FLV_METADATA::hasKeyframes},
    {"hasVideo", &FLV_METADATA::hasVideo},
    {"hasAudio", &FLV_METADATA::hasAudio},
    {"hasMetadata", &FLV_METADATA::hasMetadata},
    {"hasCuePoints", &FLV_METADATA::hasCuePoints},
    {"canSeekToEnd", &FLV_METADATA::canSeekToEnd},
    {"stereo", &FLV_METADATA::stereo},
};

// A double's value truncated to a 64-bit integer (0 for NaN, clamped at the ends).
int64_t truncate_number(double v) {
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(v)) return 0;
    // The limit is 2^63, the first double above INT64_MAX, which itself has no exact double.
    // Values at or beyond it must not reach the cast; those below are cut toward zero, so 781.25
    // gives 781.
    if (v >= 9.2233720368547758e18) return INT64_MAX;
    if (v <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Builds the value from eight big-endian bytes independently of the machine's byte order, then
// copies the bits into the double: 40 59 followed by six zero bytes gives 100.0.
int32_t read_double(MEDIA_READER* r, double* out) {
    uint8_t b[8];
    if (int32_t ret = read_bytes(r, b); ret != 0) return ret;
    uint64_t bits = 0;
    for (uint8_t byte : b) bits = bits << 8 | byte;
    std::memcpy(out, &bits, sizeof bits);
    return 0;
}

// An AMF0 name: u16 length and bytes, kept cut to 255 characters.
int32_t read_name(MEDIA_READER* r, char (&name)[256]) {
    uint16_t len = 0;
    if (int32_t ret = media_read_u16_be(r, &len); ret != 0) return ret;
    if (!has(r, len)) return MEDIA_HEAD_ERR_SHORT;
    // The cut affects only the kept copy. A name of 300 bytes leaves 255 and the terminator in
    // name, yet the position moves by all 300, so the value behind it is still found.
    const uint32_t kept = len < 255 ? len : 255;
    std::memcpy(name, r->data + r->pos, kept);
    name[kept] = '\0';
    r->pos += len;
    return 0;
}

// Only looks and does not move; read_pairs steps over the three bytes itself. The marker is an
// empty name followed by type 9, so an empty name before another type is an ordinary pair.
bool at_object_end(const MEDIA_READER* r) {
    return has(r, 3) && r->data[r->pos] == 0 && r->data[r->pos + 1] == 0 && r->data[r->pos + 2] == AMF_OBJECT_END;
}

// The container directly around a value, which decides what is kept: numbers and flags only inside
// an ECMA array, the length of "filepositions" only inside an object, and nothing at the top
// level.
enum class Scope { top, ecma_array, object };

int32_t read_value(MEDIA_READER* r, const char* name, Scope scope, int depth, FLV_METADATA* md);

// Name and value pairs up to the end marker 00 00 09 (also taken as the end
// when the data end right there).
int32_t read_pairs(MEDIA_READER* r, Scope scope, int depth, FLV_METADATA* md) {
    char name[256];
    for (;;) {
        // Must be tested before the name is read, or the marker would pass for an empty name with
        // a value of type 9. Data that stop without a marker fail in read_name with -4, and fields
        // stored up to then remain.
        if (at_object_end(r)) {
            r->pos += 3;
            return 0;
        }
        if (int32_t ret = read_name(r, name); ret != 0) return ret;
        if (int32_t ret = read_value(r, name, scope, depth + 1, md); ret != 0) return ret;
    }
}

int32_t read_strict_array(MEDIA_READER* r, const char* name, Scope scope, FLV_METADATA* md) {
    uint32_t count = 0;
    if (int32_t ret = media_read_u32_be(r, &count); ret != 0) return ret;
    // Only the array's length is kept, as the keyframe count. The first nonzero count wins, and it
    // stays even if the skip below fails.
    if (scope == Scope::object && std::strcmp(name, "filepositions") == 0 && md->keyframe_count == 0)
        md->keyframe_count = count;
    // count number values of 9 bytes each, read and dropped
    if (int32_t ret = media_read_skip(r, uint64_t(count) * 9); ret != 0) return MEDIA_HEAD_ERR_SHORT;
    return 0;
}

// Reads one value from its type byte on and stores it if name and scope call for it. Each case has
// to consume exactly its value's bytes, wanted or not, because the next name or value begins right
// behind.
int32_t read_value(MEDIA_READER* r, const char* name, Scope scope, int depth, FLV_METADATA* md) {
    if (depth > kAmfMaxDepth) return MEDIA_HEAD_ERR_BAD;
    uint8_t type = 0;
    if (int32_t ret = media_read_u8(r, &type); ret != 0) return ret;
    switch (type) {
        case AMF_NUMBER: {
            double v = 0;
            if (int32_t ret = read_double(r, &v); ret != 0) return ret;
            if (scope != Scope::ecma_array) return 0;
            for (const NumberKey& k : kNumberKeys) {
                // A name that occurs twice in the data overwrites the earlier value.
                if (std::strcmp(name, k.name) == 0) md->*k.field = truncate_number(v);
            }
            return 0;
        }
        case AMF_BOOLEAN: {
            uint8_t v = 0;
            if (int32_t ret = media_read_u8(r, &v); ret != 0) return ret;
            if (scope != Scope::ecma_array) return 0;
            for (const FlagKey& k : kFlagKeys) {
                if (std::strcmp(name, k.name) == 0) md->*k.field = v != 0 ? 1 : 0;
            }
            return 0;
        }
        case AMF_STRING:
        case AMF_MOVIECLIP: {
            uint16_t len = 0;
            if (int32_t ret = media_read_u16_be(r, &len); ret != 0) return ret;
            // media_read_skip reports -1 for a skip past the end. It is turned into -4 so that cut
            // data stay distinct from an unknown type or too deep nesting, which give -1.
            return media_read_skip(r, len) == 0 ? 0 : MEDIA_HEAD_ERR_SHORT;
        }
        case AMF_OBJECT:
            return read_pairs(r, Scope::object, depth, md);
        case AMF_NULL:
        case AMF_UNDEFINED:
            return 0;
        case AMF_REFERENCE: {
            uint16_t ref = 0;
            return media_read_u16_be(r, &ref);
        }
        case AMF_ECMA_ARRAY: {
            uint32_t count = 0;  // the pairs end at the marker, whatever the count says
            if (int32_t ret = media_read_u32_be(r, &count); ret != 0) return ret;
            return read_pairs(r, Scope::ecma_array, depth, md);
        }
        case AMF_STRICT_ARRAY:
            return read_strict_array(r, name, scope, md);
        case AMF_DATE:
            // A date is an 8-byte double and a 2-byte time zone.
            return media_read_skip(r, 10) == 0 ? 0 : MEDIA_HEAD_ERR_SHORT;
        case AMF_LONG_STRING: {
            uint32_t len = 0;
            if (int32_t ret = media_read_u32_be(r, &len); ret != 0) return ret;
            return media_read_skip(r, len) == 0 ? 0 : MEDIA_HEAD_ERR_SHORT;
        }
        default:
            // The length of an unknown type is not known, so the walk cannot find the next value
            // and has to stop.
            return MEDIA_HEAD_ERR_BAD;
    }
}

// Kilobits to bits with a factor of 1,024: 500 gives 512,000. The largest input that fits is
// 4,194,303; from 4,194,304 on the result is UINT32_MAX. Zero and negative rates give 0.
uint32_t rate_of(int64_t kbits) {
    if (kbits <= 0) return 0;
    const uint64_t v = uint64_t(kbits) * 1024;
    return kbits > int64_t(UINT32_MAX / 1024) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Stores the sum of both rates and adds the units of the first tag's data. When that tag is not
// complete, the rate is 0 and the result 18547, but its units are already in head_ranges, which
// tells the caller what to fetch.
int32_t parse_flv(const void* data, uint32_t length, RANGE_LIST* head_ranges, uint32_t* bit_rate) {
    FLV_HEAD head{};
    const int32_t ret = flv_parse_head(data, length, &head);
    // Either rate may already be UINT32_MAX, so the sum needs 64 bits before it is clamped.
    const uint64_t sum = uint64_t(head.audio_rate) + head.video_rate;
    set_rate(bit_rate, sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum));
    if (length >= kFlvMetadataOffset) {
        // An error of the range list takes the place of the parse result.
        if (int32_t added = add_byte_range(head_ranges, kFlvMetadataOffset, head.metadata_size); added != 0)
            return added;
    }
    return ret;
}

}  // namespace

// ---- reader ----

void media_reader_init(MEDIA_READER* r, const void* data, uint64_t size) {
    r->data = static_cast<const uint8_t*>(data);
    // A null pointer gets size 0, so reads of one byte or more fail with an error and do not touch
    // it.
    r->size = data != nullptr ? size : 0;
    r->pos = 0;
}

// On failure *v keeps its old value, as in the other fixed-size reads below, so callers set their
// variables beforehand.
int32_t media_read_u8(MEDIA_READER* r, uint8_t* v) {
    if (!has(r, 1)) return MEDIA_HEAD_ERR_SHORT;
    *v = r->data[r->pos++];
    return 0;
}

int32_t media_read_u16_be(MEDIA_READER* r, uint16_t* v) {
    if (!has(r, 2)) return MEDIA_HEAD_ERR_SHORT;
    *v = be_get_u16(r->data + r->pos);
    r->pos += 2;
    return 0;
}

int32_t media_read_u32_be(MEDIA_READER* r, uint32_t* v) {
    if (!has(r, 4)) return MEDIA_HEAD_ERR_SHORT;
    *v = be_get_u32(r->data + r->pos);
    r->pos += 4;
    return 0;
}

int32_t media_read_u16_le(MEDIA_READER* r, uint16_t* v) {
    if (!has(r, 2)) return MEDIA_HEAD_ERR_SHORT;
    *v = le_get_u16(r->data + r->pos);
    r->pos += 2;
    return 0;
}

int32_t media_read_u32_le(MEDIA_READER* r, uint32_t* v) {
    if (!has(r, 4)) return MEDIA_HEAD_ERR_SHORT;
    *v = le_get_u32(r->data + r->pos);
    r->pos += 4;
    return 0;
}

int32_t media_read_u64_le(MEDIA_READER* r, uint64_t* v) {
    if (!has(r, 8)) return MEDIA_HEAD_ERR_SHORT;
    *v = le_get_u64(r->data + r->pos);
    r->pos += 8;
    return 0;
}

int32_t media_read_copy(MEDIA_READER* r, void* out, uint64_t n) {
    if (!has(r, n)) return MEDIA_HEAD_ERR_SHORT;
    // Passing null to memcpy is undefined even for 0 bytes, and the data pointer is null for an
    // empty reader.
    if (n != 0) std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
    return 0;
}

int32_t media_read_skip(MEDIA_READER* r, uint64_t n) {
    if (!has(r, n)) return MEDIA_HEAD_ERR_BAD;
    r->pos += n;
    return 0;
}

// ---- FLV ----

int32_t flv_parse_metadata(const void* data, uint32_t length, FLV_METADATA* out) {
    if (out == nullptr) return MEDIA_HEAD_ERR_BAD;
    std::memset(out, 0, sizeof *out);
    MEDIA_READER r;
    media_reader_init(&r, data, length);
    // A script tag normally holds the string "onMetaData" and then an ECMA array, each read as one
    // top-level value. The string is passed over without comparison, so properties are taken from
    // whatever ECMA array follows.
    while (has(&r, 1)) {
        // Without this test the leading 00 of a closing marker would be read as the type of a
        // number.
        if (at_object_end(&r)) break;
        if (int32_t ret = read_value(&r, "", Scope::top, 0, out); ret != 0) return ret;
    }
    out->filepositions = nullptr;
    out->times = nullptr;
    return 0;
}

int32_t flv_parse_head(const void* data, uint32_t length, FLV_HEAD* out) {
    if (out == nullptr) return MEDIA_HEAD_ERR_BAD;
    std::memset(out, 0, sizeof *out);
    out->metadata_offset = kFlvMetadataOffset;
    // out is already zeroed and has its metadata offset here, so a caller can use it after this
    // early return.
    if (data == nullptr || length < kFlvMetadataOffset) return MEDIA_HEAD_ERR_MORE_DATA;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::memcpy(out->signature, p, 3);
    out->version = p[3];
    out->flags = p[4];
    out->header_size = be_get_u32(p + 5);
    // bytes 9 to 12: the size of the tag before the first, then the first tag's header
    out->tag_type = p[13];
    // Three big-endian bytes: 00 01 2C gives 300.
    out->data_size = uint32_t(p[14]) << 16 | uint32_t(p[15]) << 8 | p[16];
    out->timestamp = uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
    // In the FLV format this byte holds bits 24 to 31 of the timestamp; it is kept apart and not
    // joined to timestamp.
    out->timestamp_ext = p[20];
    out->stream_id = uint32_t(p[21]) << 16 | uint32_t(p[22]) << 8 | p[23];
    // Set before the completeness test below, because parse_flv needs the size to request a tag
    // that is still cut off.
    out->metadata_size = out->data_size;
    // The earlier length test keeps the subtraction from wrapping. With 1,000 bytes given, 976
    // bytes of tag data are complete and 977 are not.
    if (length - kFlvMetadataOffset < out->data_size) return MEDIA_HEAD_ERR_MORE_DATA;
    FLV_METADATA md;
    // The result is not passed on: md is zeroed first and keeps what was read before a failure, so
    // a rate found early still counts and a missing one is 0.
    flv_parse_metadata(p + kFlvMetadataOffset, out->data_size, &md);
    out->audio_rate = rate_of(md.audiodatarate);
    out->video_rate = rate_of(md.videodatarate);
    return 0;
}

// ---- entry point ----

int32_t vod_parse_media_head(const void* data, uint32_t length, uint64_t file_size, uint32_t type,
                             RANGE_LIST* head_ranges, uint32_t* bit_rate, uint32_t* extra) {
    (void)extra;
    MEDIA_READER r;
    media_reader_init(&r, data, length);
    switch (type) {
        case MEDIA_TYPE_RM:
            return parse_rm(&r, file_size, head_ranges, bit_rate);
        case MEDIA_TYPE_ASF:
            return parse_asf(&r, file_size, head_ranges, bit_rate);
        case MEDIA_TYPE_FLV:
            // FLV is read at fixed offsets from the raw bytes, not through r, so the null case
            // that media_reader_init covers for the others is handled here by length 0.
            return parse_flv(data, data != nullptr ? length : 0, head_ranges, bit_rate);
        default: {
            // Types without a parser do not look at the data, so this succeeds even with none
            // given.
            set_rate(bit_rate, MEDIA_DEFAULT_BIT_RATE);
            if (head_ranges == nullptr) return 0;
            // Unit 0, count 1.
            const RANGE first{0, 1};
            return range_list_add(head_ranges, &first, nullptr, nullptr);
        }
    }
}
