// Member login protocol codec: the commands (one HTTP POST body each,
// little-endian, text fields as a u32 length and the bytes), the readers of
// the replies, the VIP key=value text, the portrait URL and the enciphered
// password digest. Pure functions over the caller's buffers; any thread.
#pragma once

#include <cstdint>

#include "engine/services/member_bignum.h"
#include "engine/services/member_proto.h"

// The next command sequence number: 1 for the first command of the process,
// then one more for every command built, of any kind.
uint32_t member_proto_next_sequence(void);

// Text fields of the commands, with their lengths (texts need not be terminated).
struct MEMBER_TEXT {
    const char* text;
    uint32_t len;
};

// Each builder writes one command into buffer (capacity bytes) with the next
// sequence number: the 20-byte header {100, sequence, length after offset
// 12, 0, u16 0, u16 code} and the fields. *length: the command's length. 0,
// 1624 for an empty text field or a missing argument, 1424 when it does not fit.
int32_t member_proto_build_login(char* buffer, uint32_t capacity, uint32_t* length, MEMBER_TEXT user_name, uint8_t flag,
                                 uint8_t business_type, MEMBER_TEXT version, MEMBER_TEXT enciphered_password,
                                 MEMBER_TEXT peer_id, MEMBER_TEXT digest);
int32_t member_proto_build_session_login(char* buffer, uint32_t capacity, uint32_t* length, MEMBER_TEXT session_id,
                                         uint8_t business_type, MEMBER_TEXT version, MEMBER_TEXT peer_id,
                                         uint64_t user_id);
int32_t member_proto_build_server_list(char* buffer, uint32_t capacity, uint32_t* length, uint8_t business_type,
                                       MEMBER_TEXT host, uint32_t kind);
// User information (3), ping (17) and logout (9) share one form.
int32_t member_proto_build_session_command(char* buffer, uint32_t capacity, uint32_t* length, uint16_t code,
                                           uint64_t user_id, MEMBER_TEXT session_id, uint8_t business_type,
                                           MEMBER_TEXT version);

// Reply readers. A reply is the 20-byte header (only its length field is
// taken: the fields end at 12 plus that length, which must lie within the
// bytes received) and the fields. 0; 1424 when the fields point past the
// reply's end or the reply is too short for them; -1 for a text longer than
// its place or a list address that is no dotted IPv4 address. A nonzero
// result is returned in *result with nothing else read.
int32_t member_proto_parse_login_reply(const char* data, uint32_t len, uint8_t* result, MEMBER_REPLY* reply);
int32_t member_proto_parse_user_info_reply(const char* data, uint32_t len, uint8_t* result, MEMBER_REPLY* reply);
// *verdict: 1 logged in elsewhere, 2 the session id is no longer valid.
int32_t member_proto_parse_ping_reply(const char* data, uint32_t len, uint8_t* result, uint8_t* verdict);
int32_t member_proto_parse_logout_reply(const char* data, uint32_t len, uint8_t* result);
// Entries go to slots 1 to *count (at most 15 taken; slot 0 untouched).
int32_t member_proto_parse_server_list(const char* data, uint32_t len, MEMBER_SERVER_ADDR* slots, uint32_t* count);
// The key=value text of the VIP reply into the reply record. 0, or -1 for a
// body with a NUL or other control byte or a value longer than its place
// (63 bytes; the expiry date 31); *ret receives the "ret" value (0 when
// absent), and the other keys are read only when it is 0.
int32_t member_proto_parse_vip_info(const char* data, uint32_t len, int32_t* ret, MEMBER_REPLY* reply);
// The portrait URL with "/50x50" replaced by "/100x100" (format
// "%s100x100%s"), at most 127 characters, terminated; unchanged without it.
int32_t member_proto_rewrite_portrait_url(const char* url, uint32_t len, char* out, uint32_t out_size,
                                          uint32_t* out_len);

// The lower-case MD5 hex of text (33 bytes with the terminator).
int32_t member_md5_hex(const char* text, uint32_t len, char out[MEMBER_DIGEST_LEN + 1]);
// The 32-character digest enciphered with the key: two blocks of 24 hex
// digits (16 of the digest, 8 random), each raised to the exponent modulo
// the modulus and written as block_digits upper-case hex digits with "0" in
// front; 2 x block_digits characters and a terminator into out (out_size).
// 0, 1624 for a short digest, key or buffer.
int32_t member_rsa_encrypt_password(const char* digest, const MEMBER_BIGNUM* modulus, const MEMBER_BIGNUM* exponent,
                                    uint32_t block_digits, char* out, uint32_t out_size);
