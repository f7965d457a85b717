// Member login protocol: the commands, the reply readers, the VIP key=value
// text, the portrait URL and the enciphered password digest.
#include "engine/services/member_proto_codec.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/member_bignum.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr uint32_t kRandomChars = 16;
// 24 hex digits make a 96-bit number. RSA gives a block back only while it is smaller than the
// modulus, so the modulus setting must be longer than 96 bits.
constexpr uint32_t kBlockDigits = 24;  // 16 of the digest, 8 random
constexpr uint32_t kAddressMax = 31;   // a list address text

// Shared by all command builders. finish() takes a number only for a command that was built whole,
// so a refused build leaves no gap in the sequence.
std::atomic<uint32_t> g_sequence{1};

// ---- command writing ----

// The fields of a command, written with the byte cursor's sticky writer;
// the first failure is the status: a field past the buffer's end
// ERR_CURSOR_SHORT, an empty or missing text ERR_INVALID_ARGUMENT.
class Writer {
  public:
    // The capacity must fit an int32_t, since the cursor counts the room left as a signed number.
    Writer(char* buffer, uint32_t capacity) : start_(buffer), out_{buffer, int32_t(capacity)} {}
    void u8(uint8_t v) { out_.u8(v); }
    void u16(uint16_t v) { out_.u16(v); }
    void u32(uint32_t v) { out_.u32(v); }
    void u64(uint64_t v) { out_.u64(v); }
    // A u32 length and the bytes; an empty text is refused (1624).
    void text(MEMBER_TEXT t) {
        // Null with a length is refused, but the length is still written below; that does no harm,
        // because finish() refuses any command whose status is not 0.
        if (t.text == nullptr && t.len > 0) fail(ERR_INVALID_ARGUMENT);
        out_.u32(t.len);
        if (t.len == 0) {
            fail(ERR_INVALID_ARGUMENT);
            return;
        }
        if (t.text != nullptr) out_.raw(t.text, t.len);
    }
    // An error recorded by fail() comes before the cursor's own. As fail() stores nothing once
    // status() is non-zero, what comes out is the first failure, even if the buffer also runs out
    // later.
    int32_t status() const { return status_ != 0 ? status_ : (out_.ok ? 0 : ERR_CURSOR_SHORT); }
    // Counts from the start of the buffer, header included. It is the command's size only while
    // status() is 0.
    uint32_t length() const { return uint32_t(out_.pos - start_); }

  private:
    void fail(int32_t ret) {
        if (status() == 0) status_ = ret;
    }
    char* start_;
    ByteWriter out_;
    int32_t status_ = 0;
};

// The header with the sequence at 0 for now; finish() fills it in.
Writer begin(char* buffer, uint32_t capacity, uint16_t code) {
    // Lays out the 20 header bytes: magic at 0, sequence at 4, length at 8, a zero u32 at 12, a
    // zero u16 at 16 and the command code at 18. The fields follow from offset 20, where
    // open_reply() also starts reading. A buffer that is too small shows up in the writer's
    // status, so the builders need no check of their own.
    Writer w(buffer, capacity);
    w.u32(MEMBER_CMD_MAGIC);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u16(0);
    w.u16(code);
    return w;
}

// Writes the length field and takes the next sequence number for a built command.
int32_t finish(const Writer& w, char* buffer, uint32_t* length) {
    // Must come before the patching: only a status of 0 proves that the header's 20 bytes lie in
    // the buffer. On an error the caller's length stays as it was.
    if (w.status() != 0) return w.status();
    le_put_u32(buffer + 4, g_sequence.fetch_add(1));
    // The length field counts the bytes after itself, and it ends at offset 12. A server-list
    // command with a 10-byte host has 1 + 14 + 11 + 2 + 4 = 32 field bytes, so 52 in all, and 40
    // is stored here.
    le_put_u32(buffer + 8, w.length() - 12);
    *length = w.length();
    return 0;
}

bool bad_args(const char* buffer, const uint32_t* length) { return buffer == nullptr || length == nullptr; }

// ---- reply reading ----

// The fields of a reply, read with the byte cursor's sticky reader; the
// first failure is the status: a field past the end ERR_CURSOR_SHORT, a text
// longer than its place ERR_GENERIC.
class Reader {
  public:
    Reader(const char* data, uint32_t len) : in_(data, len) {}
    uint8_t u8() { return in_.u8(); }
    uint16_t u16() { return in_.u16(); }
    uint32_t u32() { return in_.u32(); }
    uint64_t u64() { return in_.u64(); }
    // A u32 length and at most max bytes into out (max + 1 bytes, terminated).
    void text(char* out, uint32_t max, uint32_t* out_len) {
        const uint32_t n = u32();
        // After a failed read n means nothing. Returning here leaves out and out_len untouched, so
        // a caller's buffer may still be uninitialised and must not be used before status() is
        // checked.
        if (status() != 0) return;
        // Tested before the bytes are fetched, so a length above the limit gives ERR_GENERIC even
        // when the reply is also too short to hold it.
        if (n > max) {
            status_ = ERR_GENERIC;
            return;
        }
        const char* bytes = in_.bytes(n);
        if (bytes == nullptr) return;
        if (n != 0) std::memcpy(out, bytes, n);
        out[n] = '\0';
        *out_len = n;
    }
    int32_t status() const { return status_ != 0 ? status_ : (in_.ok ? 0 : ERR_CURSOR_SHORT); }

  private:
    ByteReader in_;
    int32_t status_ = 0;
};

// The fields of a reply: from offset 20 to 12 plus the header's length
// field, which must lie within the bytes received.
int32_t open_reply(const char* data, uint32_t len, Reader* fields) {
    if (data == nullptr) return ERR_INVALID_ARGUMENT;
    if (len < MEMBER_CMD_HEADER_SIZE) return ERR_CURSOR_SHORT;
    // Added in 64 bits, so a length field near the top of the 32-bit range cannot wrap round to a
    // small end.
    const uint64_t end = 12 + uint64_t(le_get_u32(data + 8));
    // A length field below 8 would end inside the header and make the subtraction below wrap. A
    // field of 9 gives an end of 21: one field byte, just enough for a result code. Bytes received
    // after the end are ignored.
    if (end > len || end < MEMBER_CMD_HEADER_SIZE) return ERR_CURSOR_SHORT;
    *fields = Reader(data + MEMBER_CMD_HEADER_SIZE, uint32_t(end - MEMBER_CMD_HEADER_SIZE));
    return 0;
}

// ---- VIP text ----

// The value of the first occurrence of key in the body: from the second
// character after the key to the next "&" or the end. False when absent.
bool find_value(const char* body, uint32_t len, const char* key, const char** value, uint32_t* value_len) {
    const uint32_t klen = uint32_t(std::strlen(key));
    // A body shorter than the key never enters the loop, so a null body with length 0 is not read.
    for (uint32_t i = 0; i + klen <= len; ++i) {
        if (std::memcmp(body + i, key, klen) != 0) continue;
        // In "level=5&grow=100" the key "level" is found at 0, so the value starts at 0 + 5 + 1 =
        // 6 and ends at the "&" at 7, giving "5".
        uint32_t at = i + klen + 1;  // the character after the name is skipped
        // A key that ends the body would put the start one past the end. Pulling it back gives an
        // empty value instead of a length that wraps below zero.
        if (at > len) at = len;
        uint32_t end = at;
        while (end < len && body[end] != '&') ++end;
        *value = body + at;
        *value_len = end - at;
        return true;
    }
    return false;
}

// Looks up values with a sticky status, as Reader does: after one value that is too long, each
// later lookup returns false. The caller can therefore ask for many keys in a row and check
// status() once at the end.
class VipText {
  public:
    VipText(const char* body, uint32_t len) : body_(body), len_(len) {}

    // The value as text (at most max bytes, else -1); false when absent.
    bool text(const char* key, uint32_t max, char* out, uint32_t* out_len) {
        const char* v = nullptr;
        uint32_t n = 0;
        // An absent key is no error: the caller's field keeps what it held before.
        if (status_ != 0 || !find_value(body_, len_, key, &v, &n)) return false;
        if (n > max) {
            status_ = ERR_GENERIC;
            return false;
        }
        std::memcpy(out, v, n);
        out[n] = '\0';
        *out_len = n;
        return true;
    }
    // The value read as a decimal number (text that is no number counts as 0).
    bool number(const char* key, int32_t* out) {
        char value[MEMBER_VIP_VALUE_MAX + 1];
        uint32_t n = 0;
        if (!text(key, MEMBER_VIP_VALUE_MAX, value, &n)) return false;
        *out = pw_atoi(value);
        return true;
    }
    template <typename T>
    void number_into(const char* key, T* field) {
        int32_t v = 0;
        // A missing key leaves the field alone. The cast keeps just the low bits that fit the
        // field's type.
        if (number(key, &v)) *field = static_cast<T>(v);
    }
    int32_t status() const { return status_; }

  private:
    const char* body_;
    uint32_t len_;
    int32_t status_ = 0;
};

// ---- RSA ----

// One 24-digit block raised to the key, as `digits` hex digits with "0" in front.
int32_t encipher_block(const char* block, const MEMBER_BIGNUM* modulus, const MEMBER_BIGNUM* exponent, uint32_t digits,
                       char* out) {
    MEMBER_BIGNUM m{};
    MEMBER_BIGNUM c{};
    // The block has no terminator, so its length is passed along. It mixes lower-case digest
    // digits with upper-case random ones.
    int32_t ret = bn_from_hex(&m, block, kBlockDigits);
    if (ret == 0) ret = bn_mod_exp(&c, &m, exponent, modulus);
    if (ret != 0) return ret;
    // Eight hex digits for each limb and one byte for the terminator.
    char hex[MEMBER_BIGNUM_LIMBS * 8 + 1];
    if (bn_to_hex(&c, hex, sizeof hex) != 0) return ERR_INVALID_ARGUMENT;
    const uint32_t n = uint32_t(std::strlen(hex));
    // Keeps digits - n from wrapping and the copy inside the caller's block.
    if (n > digits) return ERR_INVALID_ARGUMENT;
    // Zeros in front keep the width fixed: with 64 digits and a 62-character result, two zeros are
    // written and the number starts at out + 2. No terminator is added here; the caller sets one
    // after the second block.
    std::memset(out, '0', digits - n);
    std::memcpy(out + (digits - n), hex, n);
    return 0;
}

}  // namespace

// Shows the number the next finished command will get, without taking it.
uint32_t member_proto_next_sequence(void) { return g_sequence.load(); }

// ---- commands ----

int32_t member_proto_build_login(char* buffer, uint32_t capacity, uint32_t* length, MEMBER_TEXT user_name, uint8_t flag,
                                 uint8_t business_type, MEMBER_TEXT version, MEMBER_TEXT enciphered_password,
                                 MEMBER_TEXT peer_id, MEMBER_TEXT digest) {
    if (bad_args(buffer, length)) return ERR_INVALID_ARGUMENT;
    Writer w = begin(buffer, capacity, MEMBER_CMD_LOGIN);
    // The order of these calls is the order on the wire. A failed field needs no check here, since
    // finish() reports the first failure. All five texts must be non-empty, or the build ends with
    // 1624.
    w.text(user_name);
    w.u8(flag);
    w.u32(0);
    w.u8(business_type);
    w.text(version);
    w.text(enciphered_password);
    w.text(peer_id);
    w.text(digest);
    return finish(w, buffer, length);
}

int32_t member_proto_build_session_login(char* buffer, uint32_t capacity, uint32_t* length, MEMBER_TEXT session_id,
                                         uint8_t business_type, MEMBER_TEXT version, MEMBER_TEXT peer_id,
                                         uint64_t user_id) {
    if (bad_args(buffer, length)) return ERR_INVALID_ARGUMENT;
    Writer w = begin(buffer, capacity, MEMBER_CMD_SESSION_LOGIN);
    w.text(session_id);
    // Both this and the closing u32 are written as fixed zeros; the builder has no parameter for
    // them.
    w.u16(0);
    w.u8(business_type);
    w.text(version);
    w.text(peer_id);
    w.u64(user_id);
    w.u32(0);
    return finish(w, buffer, length);
}

int32_t member_proto_build_server_list(char* buffer, uint32_t capacity, uint32_t* length, uint8_t business_type,
                                       MEMBER_TEXT host, uint32_t kind) {
    if (bad_args(buffer, length)) return ERR_INVALID_ARGUMENT;
    static const char kNoAddress[] = "0.0.0.0";
    Writer w = begin(buffer, capacity, MEMBER_CMD_SERVER_LIST);
    w.u8(business_type);
    w.text(host);
    // The size without the terminator, so seven bytes go out behind the length.
    w.text(MEMBER_TEXT{kNoAddress, sizeof kNoAddress - 1});
    w.u16(0);
    w.u32(kind);
    return finish(w, buffer, length);
}

int32_t member_proto_build_session_command(char* buffer, uint32_t capacity, uint32_t* length, uint16_t code,
                                           uint64_t user_id, MEMBER_TEXT session_id, uint8_t business_type,
                                           MEMBER_TEXT version) {
    if (bad_args(buffer, length)) return ERR_INVALID_ARGUMENT;
    // The code comes from the caller because commands of this kind share one field layout: user
    // id, session id, business type, version.
    Writer w = begin(buffer, capacity, code);
    w.u64(user_id);
    w.text(session_id);
    w.u8(business_type);
    w.text(version);
    return finish(w, buffer, length);
}

// ---- replies ----

int32_t member_proto_parse_login_reply(const char* data, uint32_t len, uint8_t* result, MEMBER_REPLY* reply) {
    if (result == nullptr || reply == nullptr) return ERR_INVALID_ARGUMENT;
    // An empty placeholder; open_reply() replaces it with a reader over the reply's fields.
    Reader r(nullptr, 0);
    int32_t ret = open_reply(data, len, &r);
    if (ret != 0) return ret;
    const uint8_t res = r.u8();
    if (r.status() != 0) return r.status();
    *result = res;
    // A refusal by the server is still a successful parse: the function returns 0, the code is in
    // result and the reply record is untouched. Callers must look at both values.
    if (res != 0) return 0;
    MEMBER_REPLY in = *reply;  // taken only when every field reads
    char url[sizeof in.portrait_url];
    uint32_t url_len = 0;
    in.user_id = r.u64();
    r.text(in.user_name, sizeof in.user_name - 1, &in.user_name_len);
    in.account_number = r.u64();
    in.account_kind = r.u8();
    r.text(in.session_id, sizeof in.session_id - 1, &in.session_id_len);
    r.text(in.jump_key, sizeof in.jump_key - 1, &in.jump_key_len);
    r.text(url, sizeof url - 1, &url_len);
    // One check covers all the reads above, because the reader's status is sticky. It stands
    // before the rewrite so that a short reply is not turned into an empty portrait address and
    // stored.
    if (r.status() != 0) return r.status();
    ret =
        member_proto_rewrite_portrait_url(url, url_len, in.portrait_url, sizeof in.portrait_url, &in.portrait_url_len);
    if (ret != 0) return ret;
    *reply = in;
    return 0;
}

int32_t member_proto_parse_user_info_reply(const char* data, uint32_t len, uint8_t* result, MEMBER_REPLY* reply) {
    if (result == nullptr || reply == nullptr) return ERR_INVALID_ARGUMENT;
    Reader r(nullptr, 0);
    const int32_t ret = open_reply(data, len, &r);
    if (ret != 0) return ret;
    const uint8_t res = r.u8();
    if (r.status() != 0) return r.status();
    *result = res;
    if (res != 0) return 0;
    // Starts from the record as it is, so the fields of the login and VIP replies survive when the
    // copy is written back.
    MEMBER_REPLY in = *reply;
    r.text(in.nickname, sizeof in.nickname - 1, &in.nickname_len);
    in.growth = r.u32();
    in.level = r.u8();
    in.order = r.u32();
    in.info_byte_1 = r.u8();
    r.text(in.info_text_1, sizeof in.info_text_1 - 1, &in.info_text_1_len);
    r.text(in.info_text_2, sizeof in.info_text_2 - 1, &in.info_text_2_len);
    r.text(in.info_text_3, sizeof in.info_text_3 - 1, &in.info_text_3_len);
    in.info_byte_2 = r.u8();
    in.info_byte_3 = r.u8();
    in.info_word_1 = r.u32();
    in.info_word_2 = r.u32();
    r.text(in.info_text_4, sizeof in.info_text_4 - 1, &in.info_text_4_len);
    if (r.status() != 0) return r.status();
    *reply = in;
    return 0;
}

int32_t member_proto_parse_ping_reply(const char* data, uint32_t len, uint8_t* result, uint8_t* verdict) {
    if (result == nullptr || verdict == nullptr) return ERR_INVALID_ARGUMENT;
    Reader r(nullptr, 0);
    const int32_t ret = open_reply(data, len, &r);
    if (ret != 0) return ret;
    const uint8_t res = r.u8();
    if (r.status() != 0) return r.status();
    *result = res;
    // The verdict is not written in this case, so the caller must set it beforehand or check the
    // result first.
    if (res != 0) return 0;
    char text[33];
    uint32_t text_len = 0;
    // This number, the byte and the text are read only to reach the verdict behind them. A text of
    // more than 32 bytes still fails the reply.
    r.u64();
    r.u8();
    r.text(text, sizeof text - 1, &text_len);
    const uint8_t v = r.u8();
    if (r.status() != 0) return r.status();
    *verdict = v;
    return 0;
}

int32_t member_proto_parse_logout_reply(const char* data, uint32_t len, uint8_t* result) {
    if (result == nullptr) return ERR_INVALID_ARGUMENT;
    Reader r(nullptr, 0);
    const int32_t ret = open_reply(data, len, &r);
    if (ret != 0) return ret;
    const uint8_t res = r.u8();
    if (r.status() != 0) return r.status();
    *result = res;
    return 0;
}

int32_t member_proto_parse_server_list(const char* data, uint32_t len, MEMBER_SERVER_ADDR* slots, uint32_t* count) {
    if (slots == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    Reader r(nullptr, 0);
    const int32_t ret = open_reply(data, len, &r);
    if (ret != 0) return ret;
    const uint32_t n = r.u32();
    if (r.status() != 0) return r.status();
    // Entries beyond the fifteenth are left unread, so the caller's array needs 16 places: slot 0
    // and up to 15 entries.
    const uint32_t take = n < MEMBER_LIST_MAX ? n : MEMBER_LIST_MAX;
    // Collected here first, so a bad entry halfway through leaves the caller's list as it was.
    MEMBER_SERVER_ADDR read[MEMBER_SERVER_SLOTS] = {};
    for (uint32_t i = 1; i <= take; ++i) {
        char text[kAddressMax + 1];
        uint32_t text_len = 0;
        r.text(text, kAddressMax, &text_len);
        read[i].port = r.u16();
        // Checked in each round, before the address is parsed: after a failed read the text buffer
        // is uninitialised.
        if (r.status() != 0) return r.status();
        if (pw_parse_ip(text, &read[i].ip) != 0) return ERR_GENERIC;
    }
    // Slot 0 keeps the configured server. The count covers the list entries alone: three entries
    // fill slots 1 to 3 and give 3, and an empty list gives 0 and changes no slot.
    for (uint32_t i = 1; i <= take; ++i) slots[i] = read[i];
    *count = take;
    return 0;
}

int32_t member_proto_parse_vip_info(const char* data, uint32_t len, int32_t* ret, MEMBER_REPLY* reply) {
    if ((data == nullptr && len > 0) || ret == nullptr || reply == nullptr) return ERR_INVALID_ARGUMENT;
    VipText t(data, len);
    int32_t code = 0;
    // A non-zero code from the server ends the parse with 0 returned and the code in ret. A body
    // without "ret" is treated like one with code 0.
    if (t.number("ret", &code) && code != 0) {
        *ret = code;
        return 0;
    }
    *ret = 0;
    // Catches a "ret" value longer than 63 bytes, which number() reports merely as false.
    if (t.status() != 0) return t.status();
    MEMBER_REPLY in = *reply;
    t.number_into("isvip", &in.is_vip);
    t.number_into("isyear", &in.is_year);
    t.number_into("uservas", &in.user_vas);
    t.number_into("level", &in.vip_level);
    t.number_into("grow", &in.vip_growth);
    t.number_into("payid", &in.pay_id);
    t.text("payname", MEMBER_VIP_VALUE_MAX, in.pay_name, &in.pay_name_len);
    t.number_into("daily", &in.daily);
    t.text("expire", sizeof in.expire - 1, in.expire, &in.expire_len);
    // A value of four bytes or fewer, such as "0", gives way to "month_expire" when the body has
    // that key; a ten-character date stays. If "expire" is absent, the length tested is the one
    // already in the record.
    if (in.expire_len <= 4) t.text("month_expire", sizeof in.expire - 1, in.expire, &in.expire_len);
    t.number_into("autodeduct", &in.auto_deduct);
    t.number_into("remind", &in.remind);
    int32_t vas_type = 0;
    // Relies on is_vip having been read above, so this must stay behind "isvip". When the
    // condition does not hold, is_platinum keeps its earlier value.
    if (t.number("vas_type", &vas_type) && in.is_vip == 1) in.is_platinum = vas_type == 3 ? 1 : 0;
    // One value that is too long discards the whole set, so the record never takes half a VIP
    // reply.
    if (t.status() != 0) return t.status();
    *reply = in;
    return 0;
}

int32_t member_proto_rewrite_portrait_url(const char* url, uint32_t len, char* out, uint32_t out_size,
                                          uint32_t* out_len) {
    if ((url == nullptr && len > 0) || out == nullptr || out_size == 0 || out_len == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    static const char kSmall[] = "/50x50";
    // The text is held to 127 characters even where the array has room for more: the 129-byte
    // portrait_url would allow 128.
    const uint32_t room = out_size - 1 < 127 ? out_size - 1 : 127;
    const char* at = nullptr;
    for (uint32_t i = 0; i + (sizeof kSmall - 1) <= len; ++i) {
        if (std::memcmp(url + i, kSmall, sizeof kSmall - 1) == 0) {
            at = url + i;
            break;
        }
    }
    char text[300];
    int n = 0;
    if (at == nullptr) {
        n = std::snprintf(text, sizeof text, "%.*s", int(len), url);
    } else {
        // For "/a/50x50/b" the match is at 2, so the head is the 3 characters "/a/", the rest is
        // "/b" and the result is "/a/100x100/b". Only the first match is replaced, and the text
        // grows by two characters.
        const int head = int(at - url) + 1;  // up to and with the "/"
        const char* rest = at + sizeof kSmall - 1;
        n = std::snprintf(text, sizeof text, "%.*s100x100%.*s", head, url, int(len - (rest - url)), rest);
    }
    if (n < 0) return ERR_INVALID_ARGUMENT;
    // snprintf returns the length the full text would have had, not what it stored, so the value
    // is cut to the room before it is used as a copy length.
    uint32_t m = uint32_t(n) < room ? uint32_t(n) : room;
    // Changes nothing while room is at most 127; it keeps the copy inside text should that limit
    // be raised.
    if (m > sizeof text - 1) m = sizeof text - 1;
    std::memcpy(out, text, m);
    out[m] = '\0';
    *out_len = m;
    return 0;
}

// ---- digest and RSA ----

int32_t member_md5_hex(const char* text, uint32_t len, char out[MEMBER_DIGEST_LEN + 1]) {
    if ((text == nullptr && len > 0) || out == nullptr) return ERR_INVALID_ARGUMENT;
    MD5_CTX ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, text, len);
    md5_final(&ctx, digest);
    for (int i = 0; i < 16; ++i) {
        // The high half of each byte comes first: 0x3f becomes "3f".
        out[2 * i] = kHexLower[digest[i] >> 4];
        out[2 * i + 1] = kHexLower[digest[i] & 15];
    }
    out[MEMBER_DIGEST_LEN] = '\0';
    std::memset(digest, 0, sizeof digest);
    return 0;
}

int32_t member_rsa_encrypt_password(const char* digest, const MEMBER_BIGNUM* modulus, const MEMBER_BIGNUM* exponent,
                                    uint32_t block_digits, char* out, uint32_t out_size) {
    if (digest == nullptr || modulus == nullptr || exponent == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // Reads no further than 32 characters, so the digest needs no terminator. The output size is
    // worked out in 64 bits to avoid wrapping: 64 digits a block need 2 * 64 + 1 = 129 bytes.
    if (strnlen(digest, MEMBER_DIGEST_LEN) < MEMBER_DIGEST_LEN || block_digits == 0 ||
        uint64_t(block_digits) * 2 + 1 > out_size || block_digits > MEMBER_BIGNUM_LIMBS * 8) {
        return ERR_INVALID_ARGUMENT;
    }
    // 1. Sixteen random hex characters from a generator seeded with the time.
    uint32_t now = 0;
    pw_time(&now);
    pw_srand(now);
    char random[kRandomChars];
    // The cast to unsigned comes before the remainder, so a negative random value could not give a
    // negative index.
    for (char& c : random) c = kHexUpper[uint32_t(pw_rand()) % 16];
    // 2. Two blocks: half the digest and half the random characters each.
    char block1[kBlockDigits];
    char block2[kBlockDigits];
    std::memcpy(block1, digest, 16);
    std::memcpy(block1 + 16, random, 8);
    std::memcpy(block2, digest + 16, 16);
    std::memcpy(block2 + 16, random + 8, 8);
    // 3. and 4. Each enciphered and written in full width, one after the other.
    int32_t ret = encipher_block(block1, modulus, exponent, block_digits, out);
    // Starts exactly one block width further on, which is why encipher_block() pads: the text can
    // be split in the middle again. After a failure out may hold the first block without a
    // terminator and must not be used.
    if (ret == 0) ret = encipher_block(block2, modulus, exponent, block_digits, out + block_digits);
    std::memset(block1, 0, sizeof block1);
    std::memset(block2, 0, sizeof block2);
    if (ret != 0) return ret;
    out[2 * block_digits] = '\0';
    return 0;
}
