// Peer id and URL escaping for tracker announces.
#include "engine/p2p/bt_tracker_util.h"

#include <cstring>
#include <mutex>

#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/sha1.h"
#include "engine/runtime/str_util.h"

namespace {

std::once_flag g_peer_id_once;
uint8_t g_peer_id[20];

// Runs once per process through call_once. The seed text is made of the prefix, the time and a
// random number, and the whole 20-byte buffer is hashed, zero padding included.
void make_peer_id() {
    uint32_t now = 0;
    pw_time(&now);
    pw_srand(now);
    char text[20];
    std::memset(text, 0, sizeof(text));
    pw_snprintf(text, sizeof(text), "%s%u%d", "-ZO3000-", now, pw_rand());
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, text, sizeof(text));
    sha1_final(&ctx, g_peer_id);
    // Overwrites the first 8 of the 20 digest bytes, so the id keeps 12 bytes that vary.
    std::memcpy(g_peer_id, "-ZO3000-", 8);
}

}  // namespace

int32_t bt_get_peer_id(char* buffer, int32_t length) {
    if (buffer == nullptr || length < 20) return ERR_GENERIC;
    std::call_once(g_peer_id_once, make_peer_id);
    std::memcpy(buffer, g_peer_id, 20);
    return 0;
}

int32_t bt_url_escape(const uint8_t* data, int32_t length, char* out, int32_t* out_length) {
    if (out_length == nullptr) return ERR_INVALID_ARGUMENT;
    if (length <= 0) {
        *out_length = 0;
        return 0;
    }
    if (data == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    static const char kHex[] = "0123456789ABCDEF";
    int32_t room = *out_length;
    int32_t written = 0;
    int32_t ret = 0;
    for (int32_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        int32_t need = plain ? 1 : 3;
        // An escape is written whole or not at all. With a room of 3, the bytes 0x41 0x12 give
        // just "A", a length of 1 and ERR_CURSOR_SHORT, as "%12" needs 3 and 2 are left. No NUL is
        // added.
        if (room - written < need) {
            ret = ERR_CURSOR_SHORT;
            break;
        }
        if (plain) {
            out[written++] = static_cast<char>(b);
        } else {
            out[written++] = '%';
            out[written++] = kHex[b >> 4];
            out[written++] = kHex[b & 0x0F];
        }
    }
    *out_length = written;
    return ret;
}
