/*
 * Packs and unpacks gzip data over raw deflate streams, so the header and trailer are built and
 * checked here and not by zlib. Compression writes a fixed header, one deflate run and a trailer
 * into memory. Decompression pulls a file through one Source, with read_header and inflate_member
 * taking turns until the input ends; sharing that Source matters, because the bytes buffered
 * behind a deflate stream are its trailer and perhaps the next member. pw_decompress stands apart
 * and hands its work to a registered function.
 */
#include "engine/runtime/pw_compress.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

constexpr uint32_t kBlock = 4096;
// Floor for the output buffer of pw_decompress; sixteen times the input only passes it above
// 11,520 input bytes.
constexpr uint32_t kMinDecompressBuffer = 184320;

// gzip header flags.
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

// The gzip file read in 4,096-byte blocks.
class Source {
  public:
    explicit Source(int32_t fd) : fd_(fd) {}

    // True when at least one byte is buffered; false at the end or on an error.
    bool fill() {
        // Reads only once the buffer is used up, so no unread byte is overwritten when pos_ and
        // len_ are reset below.
        if (pos_ < len_) return true;
        // The end and a read error both stick: after either, no further read is tried.
        if (eof_ || error_) return false;
        uint32_t n = 0;
        if (pw_read(fd_, buf_, kBlock, &n) != 0) {
            error_ = true;
            return false;
        }
        pos_ = 0;
        len_ = n;
        if (n == 0) eof_ = true;
        return n > 0;
    }

    bool byte(uint8_t* b) {
        if (!fill()) return false;
        *b = buf_[pos_++];
        return true;
    }

    // May read the next block, whose bytes stay buffered for the next header. After a read error
    // it returns false, so gunzip_fd goes round once more and fails in read_header.
    bool at_clean_end() { return !fill() && !error_; }

    const uint8_t* data() const { return buf_ + pos_; }
    uint32_t available() const { return len_ - pos_; }
    // n must not exceed available(); otherwise pos_ would pass len_ and available() would wrap.
    void consume(uint32_t n) { pos_ += n; }

  private:
    int32_t fd_;
    uint8_t buf_[kBlock];
    uint32_t pos_ = 0;
    uint32_t len_ = 0;
    bool eof_ = false;
    bool error_ = false;
};

// Reads header bytes while keeping their CRC-32 for the optional header CRC.
struct HeaderReader {
    Source* src;
    uLong crc = crc32(0L, Z_NULL, 0);

    bool byte(uint8_t* b) {
        if (!src->byte(b)) return false;
        crc = crc32(crc, b, 1);
        return true;
    }
    bool skip_to_zero() {
        uint8_t b = 1;
        while (b != 0) {
            if (!byte(&b)) return false;
        }
        return true;
    }
};

// Reads one gzip member header; false when it is missing or malformed.
bool read_header(Source* src) {
    HeaderReader h{src};
    uint8_t head[10];
    for (uint8_t& b : head) {
        if (!h.byte(&b)) return false;
    }
    if (head[0] != 0x1F || head[1] != 0x8B || head[2] != Z_DEFLATED) return false;
    const uint8_t flags = head[3];
    if (flags & kFlagReserved) return false;
    // The optional fields have to be taken in this order: extra, name, comment, checksum. Their
    // contents are dropped, but they are read through h because the header checksum covers them.
    if (flags & kFlagExtra) {
        uint8_t lo = 0, hi = 0;
        if (!h.byte(&lo) || !h.byte(&hi)) return false;
        const uint8_t len_bytes[2] = {lo, hi};
        const uint32_t xlen = le_get_u16(len_bytes);
        for (uint32_t i = 0; i < xlen; ++i) {
            uint8_t b;
            if (!h.byte(&b)) return false;
        }
    }
    if ((flags & kFlagName) && !h.skip_to_zero()) return false;
    if ((flags & kFlagComment) && !h.skip_to_zero()) return false;
    if (flags & kFlagHcrc) {
        // Only the low 16 bits of the CRC-32 are stored. The two stored bytes are read from src
        // directly, as they are not part of what they check.
        uint16_t expect = static_cast<uint16_t>(h.crc & 0xFFFF);
        uint8_t lo = 0, hi = 0;
        if (!src->byte(&lo) || !src->byte(&hi)) return false;
        const uint8_t crc_bytes[2] = {lo, hi};
        if (le_get_u16(crc_bytes) != expect) return false;
    }
    return true;
}

// Inflates one member's raw deflate data into out_fd and checks its trailer.
bool inflate_member(Source* src, int32_t out_fd) {
    z_stream zs{};
    // Negative window bits select raw deflate, without a zlib header or checksum; read_header has
    // already consumed the gzip header.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    uint8_t out[kBlock];
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t total = 0;
    bool ok = false;
    for (;;) {
        if (!src->fill()) break;  // the stream ends before its end marker
        zs.next_in = const_cast<Bytef*>(src->data());
        zs.avail_in = src->available();
        int rc;
        // A full output block can mean that zlib holds more output, so inflate is called again
        // even with no input left. If nothing was left after all, it answers Z_BUF_ERROR, which
        // here only means that more input is needed.
        do {
            zs.next_out = out;
            zs.avail_out = kBlock;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
            uint32_t produced = kBlock - zs.avail_out;
            if (produced > 0) {
                uint32_t n = 0;
                if (pw_write_nosync(out_fd, out, produced, &n) != 0 || n != produced) {
                    // Marks a failed or short write; being neither Z_OK nor Z_BUF_ERROR, it also
                    // ends the outer loop with ok still false.
                    rc = Z_ERRNO;
                    break;
                }
                crc = crc32(crc, out, produced);
                // Wraps at 2^32, as does the size field of the gzip trailer, so larger contents
                // still compare equal.
                total += produced;
            }
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
        // Takes only what inflate used: with 4,096 bytes buffered and 100 left over, 3,996 are
        // consumed and the 100 remain for the trailer.
        src->consume(src->available() - zs.avail_in);
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    if (!ok) return false;
    uint8_t trailer[8];
    for (uint8_t& b : trailer) {
        if (!src->byte(&b)) return false;
    }
    const uint32_t want_crc = le_get_u32(trailer);
    const uint32_t want_size = le_get_u32(trailer + 4);
    return want_crc == static_cast<uint32_t>(crc) && want_size == total;
}

// Inflates every member of the gzip file in_fd into out_fd.
bool gunzip_fd(int32_t in_fd, int32_t out_fd) {
    Source src(in_fd);
    // At least one member is required, so an empty file fails. Bytes after a member must form
    // another valid member, otherwise the whole file is refused.
    do {
        if (!read_header(&src) || !inflate_member(&src, out_fd)) return false;
    } while (!src.at_clean_end());
    return true;
}

}  // namespace

int32_t pw_gzip_compress(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* out_length) {
    if (out == nullptr || out_length == nullptr || (data == nullptr && length > 0)) return ERR_GENERIC;
    // Added in 64 bits, since a length close to UINT32_MAX would wrap and pass the test.
    if (static_cast<uint64_t>(capacity) < static_cast<uint64_t>(length) + PW_GZIP_OVERHEAD) {
        return ERR_GENERIC;
    }
    // The flags byte (the fourth) is 0, so the deflate data follows directly after these ten
    // bytes.
    static constexpr uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
    std::memcpy(out, kHeader, sizeof(kHeader));
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return ERR_GENERIC;
    }
    static const uint8_t kEmpty = 0;
    zs.next_in = const_cast<Bytef*>(data != nullptr ? data : &kEmpty);
    zs.avail_in = length;
    zs.next_out = out + sizeof(kHeader);
    // Holding back 18 bytes guarantees room for the trailer. At the minimum capacity the body gets
    // just length bytes, so data that deflate cannot shrink may not reach Z_STREAM_END and yields
    // ERR_GENERIC.
    zs.avail_out = capacity - PW_GZIP_OVERHEAD;
    int rc = deflate(&zs, Z_FINISH);
    uint32_t body = static_cast<uint32_t>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return ERR_GENERIC;
    uint8_t* trailer = out + sizeof(kHeader) + body;
    // For null data both crc32 calls return 0, the right checksum of empty input.
    le_put_u32(trailer, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, length)));
    le_put_u32(trailer + 4, length);
    *out_length = static_cast<uint32_t>(sizeof(kHeader)) + body + 8;
    return 0;
}

int32_t pw_gzip_compress_buffer(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length) {
    if (data == nullptr || length == 0 || out == nullptr || out_length == nullptr || *out_length == 0) {
        return ERR_INVALID_ARGUMENT;
    }
    // The capacity must be saved before the word is cleared; from here on, each failure leaves the
    // length at 0.
    const uint32_t capacity = *out_length;
    *out_length = 0;
    // The smallest capacity pw_gzip_compress accepts. Working in scratch memory keeps out
    // untouched when the result is not used.
    uint64_t scratch_size = static_cast<uint64_t>(length) + PW_GZIP_OVERHEAD;
    if (scratch_size > UINT32_MAX) return ERR_GENERIC;
    void* scratch = nullptr;
    if (pw_malloc(static_cast<size_t>(scratch_size), &scratch) != 0 || scratch == nullptr) {
        return ERR_GENERIC;
    }
    uint32_t produced = 0;
    int32_t rc =
        pw_gzip_compress(data, length, static_cast<uint8_t*>(scratch), static_cast<uint32_t>(scratch_size), &produced);
    // Both limits are strict: for 1,000 input bytes and a capacity of 1,000, a result of 999 is
    // copied and one of 1,000 is refused.
    if (rc == 0 && produced < length && produced < capacity) {
        std::memcpy(out, scratch, produced);
        *out_length = produced;
    } else {
        rc = -1;
    }
    pw_free(scratch);
    return rc;
}

namespace {

// The inflated content of the gzip file open at *context, for pw_replace_file.
int32_t gunzip_into(int32_t fd, void* context) {
    return gunzip_fd(*static_cast<const int32_t*>(context), fd) ? 0 : ERR_GENERIC;
}

}  // namespace

int32_t pw_gunzip_file(const char* path) {
    if (path == nullptr || path[0] == '\0') return ERR_GENERIC;
    if (std::strlen(path) + 4 >= PW_MAX_PATH) return ERR_GENERIC;  // no room for ".tmp"
    int32_t in_fd = -1;
    if (pw_open(path, 2, &in_fd) != 0) return ERR_GENERIC;
    // The inflated data replaces the gzip file in one crash-safe step
    // (written and flushed under "<path>.tmp", then renamed over it).
    const int32_t rc = pw_replace_file(path, gunzip_into, &in_fd);
    // Closed only after the replacement, because gunzip_into reads from this descriptor through
    // the context pointer.
    pw_close(in_fd);
    return rc == 0 ? 0 : ERR_GENERIC;
}

int32_t pw_decompress(const uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
    auto fn = reinterpret_cast<PW_DECOMPRESS_FUNC>(pw_get_override(PW_SLOT_DECOMPRESS));
    // Tested before the arguments, so a missing decompressor is reported even when those are bad
    // too.
    if (fn == nullptr) return ERR_PW_NO_DECOMPRESSOR;
    if (out == nullptr || out_length == nullptr || (data == nullptr && length > 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    // Sized by guess at sixteen times the input: 1,000 bytes get the floor of 184,320, 20,000 get
    // 320,000, and from 268,435,456 on the product exceeds 32 bits and is refused.
    uint64_t size = static_cast<uint64_t>(length) * 16;
    if (size < kMinDecompressBuffer) size = kMinDecompressBuffer;
    if (size > UINT32_MAX) return ERR_OUT_OF_MEMORY;
    void* buffer = nullptr;
    int32_t rc = pw_malloc(static_cast<size_t>(size), &buffer);
    if (rc != 0) return rc;
    if (buffer == nullptr) return ERR_OUT_OF_MEMORY;
    // Carries the buffer's capacity into the decompressor and the produced length back out.
    uint32_t produced = static_cast<uint32_t>(size);
    rc = fn(static_cast<uint8_t*>(buffer), &produced, data, length);
    if (rc == 0 && produced > size) rc = -1;  // a decompressor that claims more than it was given
    // On failure the buffer is freed here and the caller's out and out_length stay unwritten; on
    // success the caller owns the buffer.
    if (rc != 0) {
        pw_free(buffer);
        return rc;
    }
    *out = static_cast<uint8_t*>(buffer);
    *out_length = produced;
    return 0;
}
