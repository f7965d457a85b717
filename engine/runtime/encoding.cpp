// Hexadecimal, base32 and base64 decoding and base64 encoding.
#include "engine/runtime/encoding.h"

#include <cstring>

#include "engine/runtime/errcode.h"

namespace {

// Turns hexadecimal and base32 text into bytes and converts base64 both ways, writing into buffers
// the caller supplies. Null pointers and, where an output size is passed, a short buffer are
// refused before a byte is written. A bad character found later ends the hexadecimal and base32
// loops with an error and leaves the bytes already decoded in out. Base64 decoding works on a
// padded stack copy, so the caller's text stays unchanged. No state is kept between calls.
constexpr uint32_t kBase64MaxText = 1024;

// Indexed by six-bit value; base64_value must stay its exact inverse.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character; any other character counts as 0.
inline uint32_t base64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return static_cast<uint32_t>(ch - 'A');
    if (ch >= 'a' && ch <= 'z') return static_cast<uint32_t>(ch - 'a' + 26);
    if (ch >= '0' && ch <= '9') return static_cast<uint32_t>(ch - '0' + 52);
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return 0;
}

}  // namespace

int32_t hex_decode(const char* text, uint32_t text_len, uint8_t* out, uint32_t out_len) {
    if (text == nullptr || out == nullptr) return ERR_GENERIC;
    // Rounds up without overflow at the largest length: 5 digits need 5 / 2 + 5 % 2 = 3 bytes.
    if (out_len < text_len / 2 + text_len % 2) return ERR_GENERIC;
    for (uint32_t i = 0; i < text_len; ++i) {
        char ch = text[i];
        // Folding comes before the range check, so 'g' becomes 'G' (0x47) and is refused just past
        // 'F' (0x46).
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch < 0x30 || ch > 0x46) return ERR_GENERIC;
        uint8_t v;
        if (ch <= '9')
            v = static_cast<uint8_t>(ch - '0');
        else if (ch < 'A')
            v = 9;  // ':' ';' '<' '=' '>' '?' '@'
        else
            v = static_cast<uint8_t>(ch - 'A' + 10);
        // The high half overwrites the whole byte, so out needs no clearing: "4F" stores 0x40,
        // then 0x40 | 0x0F = 0x4F.
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
    }
    return 0;
}

int32_t base32_decode(const char* text, uint32_t text_len, uint8_t* out, uint32_t out_len) {
    if (text == nullptr || out == nullptr) return ERR_GENERIC;
    // 64-bit, because a long text times 5 can pass 32 bits. Only lengths divisible by 8 get
    // through the checks below: 16 characters are 80 bits, 10 bytes; 10 characters are 50 bits and
    // fail.
    const uint64_t bits_total = static_cast<uint64_t>(text_len) * 5;
    const uint64_t want = bits_total / 8;
    if (out_len < want) return ERR_GENERIC;
    // Only a text whose bits make whole bytes decodes to exactly len * 5 / 8 bytes.
    if (bits_total % 8 != 0) return ERR_GENERIC;
    uint32_t acc = 0;
    uint32_t bits = 0;
    uint64_t produced = 0;
    for (uint32_t i = 0; i < text_len; ++i) {
        const char ch = text[i];
        uint32_t v;
        if (ch >= 'A' && ch <= 'Z')
            v = static_cast<uint32_t>(ch - 'A');
        else if (ch >= 'a' && ch <= 'z')
            v = static_cast<uint32_t>(ch - 'a');
        else if (ch >= '2' && ch <= '7')
            v = static_cast<uint32_t>(ch - '2' + 26);
        else
            return ERR_GENERIC;
        acc = (acc << 5) | v;
        bits += 5;
        // At most 7 bits wait here before 5 more arrive, so one character completes at most one
        // byte. "ME" gives 12 and 4: acc = 388 with 10 bits, 388 >> 2 = 97 is written and 2 bits
        // stay.
        if (bits >= 8) {
            bits -= 8;
            out[produced++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return produced == want ? 0 : -1;
}

int32_t base64_decode(const char* text, uint8_t* out, uint32_t* out_len) {
    if (text == nullptr || out == nullptr) return ERR_GENERIC;
    uint32_t n = static_cast<uint32_t>(strnlen(text, kBase64MaxText));
    // strnlen stops at the limit, so reaching it means no terminator was found in time.
    if (n >= kBase64MaxText) return ERR_GENERIC;
    char buf[kBase64MaxText + 4];
    memcpy(buf, text, n);
    if (n > 0 && buf[n - 1] == '/') --n;
    while (n % 4 != 0) buf[n++] = '=';

    uint32_t pos = 0;
    for (uint32_t i = 0; i < n; i += 4) {
        const uint32_t a = base64_value(buf[i]);
        const uint32_t b = base64_value(buf[i + 1]);
        // A third character "=" is padding: it brings no bits.
        const uint32_t c = buf[i + 2] == '=' ? 0 : base64_value(buf[i + 2]);
        // The casts cut off bits above the byte. "QUI=" has the values 16, 20 and 8: 64 | 1 = 65,
        // then 320 | 2 = 322, stored as 66.
        out[pos++] = static_cast<uint8_t>((a << 2) | (b >> 4));
        out[pos++] = static_cast<uint8_t>((b << 4) | (c >> 2));
        if (buf[i + 3] != '=') out[pos++] = static_cast<uint8_t>((c << 6) | base64_value(buf[i + 3]));
    }
    if (out_len != nullptr) *out_len = pos + 1;
    return 0;
}

int32_t base64_encode(const uint8_t* data, uint32_t len, char* out) {
    if (data == nullptr || out == nullptr) return ERR_GENERIC;
    uint32_t o = 0;
    uint32_t i = 0;
    // Three bytes form 24 bits, read as four indexes from the top: 77, 97, 110 give 19, 22, 5, 46,
    // "TWFu".
    for (; i + 3 <= len; i += 3) {
        const uint32_t v =
            (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    // Missing bytes stay zero in v: a lone 77 gives the indexes 19 and 16, "TQ==".
    const uint32_t rest = len - i;
    if (rest == 1) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (rest == 2) {
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8);
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    // With len 0 this terminator is the whole output.
    out[o] = 0;
    return 0;
}
