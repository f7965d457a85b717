/*
 * Hides and restores the password inside a URL without changing the URL's length. Both directions
 * find the password by the same search, copy the key out of one process-wide record under its
 * lock, and run the same byte shift forward or back. The separator byte tells which form a URL is
 * in, so an obscured password is not obscured twice. The key file must be named first; obscuring
 * may create it, revealing only reads it, and both need the same tweak.
 */
#include "engine/runtime/url_secret.h"

#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/aes.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/pw_file.h"

namespace {

// Leaving out '/', '?' and '#' keeps an obscured password from ending the host part early, so
// url_secret_find_password finds the same range again. '@', ':' and 0x01 may come out, since that
// search takes the last '@' and the first separator.
constexpr uint32_t kPasswordSymbols = 252;  // every byte but NUL, '#', '/' and '?'

struct KeyState {
    std::mutex lock;
    std::string path;
    bool ready = false;
    uint8_t key[URL_SECRET_KEY_BYTES] = {};
};

KeyState& state() {
    static KeyState s;
    return s;
}

// Numbers the permitted bytes 0 to 251 by closing the three gaps: 'a' (97) gives 96, less one for
// each of '#', '/' and '?', so 93.
uint32_t symbol_of(uint8_t b) {
    uint32_t i = b - 1u;
    if (b > '#') --i;
    if (b > '/') --i;
    if (b > '?') --i;
    return i;
}

// Inverse of symbol_of. The gaps reopen in ascending order because one step can carry the value
// onto the next excluded byte: 93 becomes 94, then 95, 96 and 97, which is 'a'.
uint8_t byte_of(uint32_t symbol) {
    uint32_t b = symbol + 1;
    if (b >= '#') ++b;
    if (b >= '/') ++b;
    if (b >= '?') ++b;
    return static_cast<uint8_t>(b);
}

bool fill_random(uint8_t* out, uint32_t n) {
    uint32_t got = 0;
    // getrandom may deliver fewer bytes or be interrupted, so each call continues after what has
    // arrived, for at most 100 calls.
    for (int tries = 0; got < n && tries < 100; ++tries) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) got += static_cast<uint32_t>(r);
    }
    return got == n;
}

// The key of the named key file into *key: read from it, or, with `create`,
// made into a new key file when there is none (or it does not hold a key).
// The caller holds the lock.
int32_t load_key(KeyState& s, bool create, uint8_t* key) {
    if (s.ready) {
        std::memcpy(key, s.key, URL_SECRET_KEY_BYTES);
        return 0;
    }
    if (s.path.empty()) return URL_SECRET_NO_KEY_FILE;
    int32_t fd = 0;
    const int32_t rc = pw_open(s.path.c_str(), 2 | PW_OPEN_NOFOLLOW, &fd);
    if (rc == 0) {
        std::vector<uint8_t> bytes;
        const bool whole = pw_read_whole(fd, 64, &bytes) == 0 && bytes.size() == URL_SECRET_KEY_BYTES;
        pw_close(fd);
        if (whole) {
            std::memcpy(s.key, bytes.data(), URL_SECRET_KEY_BYTES);
            s.ready = true;
            std::memcpy(key, s.key, URL_SECRET_KEY_BYTES);
            return 0;
        }
    } else if (rc != ENOENT) {
        return URL_SECRET_KEY_UNREADABLE;  // a key that may still be there is never replaced
    }
    // Reached when the file is absent or does not hold exactly 32 bytes. Revealing stops here,
    // because a new key could not undo shifts made with an old one.
    if (!create) return URL_SECRET_KEY_UNREADABLE;
    uint8_t fresh[URL_SECRET_KEY_BYTES];
    if (!fill_random(fresh, URL_SECRET_KEY_BYTES)) return URL_SECRET_KEY_UNWRITABLE;
    // Written aside (0600, never through a link), flushed and renamed over
    // the key file, so a crash leaves no half key.
    if (pw_replace_file_bytes(s.path.c_str(), fresh, URL_SECRET_KEY_BYTES) != 0) return URL_SECRET_KEY_UNWRITABLE;
    // Held in memory only once the file is in place, so no password is obscured with a key that
    // was not stored.
    std::memcpy(s.key, fresh, URL_SECRET_KEY_BYTES);
    s.ready = true;
    std::memcpy(key, s.key, URL_SECRET_KEY_BYTES);
    return 0;
}

// Shifts the password's bytes [begin, end) forward (obscure) or back: two
// key-stream bytes per password byte.
void shift_password(const uint8_t* key, uint32_t tweak, const char* in, char* out, uint32_t n, bool forward) {
    AES_CTX ctx;
    aes_set_key(&ctx, URL_SECRET_KEY_BYTES, key);
    // Bytes 8 to 11 take the tweak and 12 to 15 the block counter. Password byte 9 uses counter 1
    // and stream bytes 2 and 3.
    uint8_t block[16] = {'o', 'z', 'r', '-', 'u', 'r', 'l', 0};
    le_put_u32(block + 8, tweak);
    uint8_t stream[16];
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 8 == 0) {
            le_put_u32(block + 12, i / 8);
            aes_encrypt_block(&ctx, block, stream);
        }
        const uint32_t k = stream[(i % 8) * 2] | (static_cast<uint32_t>(stream[(i % 8) * 2 + 1]) << 8);
        const uint32_t shift = k % kPasswordSymbols;
        const uint32_t symbol = symbol_of(static_cast<uint8_t>(in[i]));
        // Adding 252 first keeps the unsigned subtraction from wrapping. With shift 200, symbol 93
        // moves to 293 - 252 = 41; back, 41 + 252 - 200 = 93.
        const uint32_t moved = forward ? symbol + shift : symbol + kPasswordSymbols - shift;
        out[i] = static_cast<char>(byte_of(moved % kPasswordSymbols));
    }
}

}  // namespace

void url_secret_set_key_file(const char* path) {
    KeyState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::string next = path != nullptr ? path : "";
    if (next == s.path) return;
    s.path = next;
    s.ready = false;
    std::memset(s.key, 0, sizeof s.key);
}

void url_secret_forget_key(void) {
    KeyState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.ready = false;
    std::memset(s.key, 0, sizeof s.key);
}

bool url_secret_find_password(const char* url, uint32_t n, uint32_t* begin, uint32_t* end) {
    if (url == nullptr) return false;
    uint32_t start = 0;
    for (const char* scheme : {"http://", "https://", "ftp://"}) {
        const uint32_t l = static_cast<uint32_t>(std::strlen(scheme));
        if (n >= l && strncasecmp(url, scheme, l) == 0) {
            start = l;
            break;
        }
    }
    if (start == 0) return false;
    uint32_t stop = start;
    while (stop < n && url[stop] != '/' && url[stop] != '?' && url[stop] != '#') ++stop;
    uint32_t at = stop;
    for (uint32_t i = stop; i > start; --i) {
        if (url[i - 1] == '@') {
            at = i - 1;
            break;
        }
    }
    if (at == stop) return false;
    for (uint32_t i = start; i < at; ++i) {
        if (url[i] == ':' || url[i] == URL_SECRET_SEPARATOR) {
            *begin = i + 1;
            *end = at;
            return *begin < *end;
        }
    }
    return false;
}

bool url_secret_has_clear_password(const char* url, uint32_t n) {
    uint32_t begin = 0, end = 0;
    return url_secret_find_password(url, n, &begin, &end) && url[begin - 1] == ':';
}

int32_t url_secret_obscure(const char* url, uint32_t n, uint32_t tweak, char* out) {
    if (url == nullptr || out == nullptr) return 0;
    if (out != url) std::memmove(out, url, n);
    uint32_t begin = 0, end = 0;
    if (!url_secret_find_password(url, n, &begin, &end) || url[begin - 1] != ':') return 0;
    uint8_t key[URL_SECRET_KEY_BYTES];
    {
        // The key is copied out so that the cipher runs without the lock. A URL without a clear
        // password has returned already and never causes a key file to be made.
        KeyState& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        const int32_t rc = load_key(s, true, key);
        if (rc != 0) return rc;
    }
    out[begin - 1] = URL_SECRET_SEPARATOR;
    shift_password(key, tweak, url + begin, out + begin, end - begin, true);
    std::memset(key, 0, sizeof key);
    return 0;
}

bool url_secret_reveal(char* url, uint32_t n, uint32_t tweak) {
    uint32_t begin = 0, end = 0;
    if (!url_secret_find_password(url, n, &begin, &end) || url[begin - 1] != URL_SECRET_SEPARATOR) return true;
    uint8_t key[URL_SECRET_KEY_BYTES];
    {
        KeyState& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        if (load_key(s, false, key) != 0) return false;
    }
    url[begin - 1] = ':';
    shift_password(key, tweak, url + begin, url + begin, end - begin, false);
    std::memset(key, 0, sizeof key);
    return true;
}
