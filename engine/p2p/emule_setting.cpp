// Settings of the eMule module.
#include "engine/p2p/emule_setting.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/settings.h"

namespace {

// Reads the module's settings by key and gives usable values for missing or bad ones: switches
// come back as exactly 0 or 1, and numbers are range-checked before they are narrowed. The getters
// prefill a variable with the default and let the settings store overwrite it. The user hash is
// kept as base64 text and checked when loaded, and random bytes come from the kernel.
int32_t read_bool(const char* key, int32_t def) {
    int32_t flag = def;
    settings_get_bool(key, &flag);
    return flag != 0 ? 1 : 0;
}

}  // namespace

int32_t emule_setting_enable_p2sp(void) { return read_bool("emule.enable_p2sp", 1); }
int32_t emule_setting_enable_server(void) { return read_bool("emule.enable_server", 1); }
int32_t emule_setting_enable_obfuscation(void) { return read_bool("emule.enable_obfuscation", 0); }
int32_t emule_setting_enable_source_exchange(void) { return read_bool("emule.enable_source_exchange", 1); }
int32_t emule_setting_enable_kad(void) { return read_bool("emule.enable_kad", 1); }
int32_t emule_setting_enable_kelvash_tag(void) { return read_bool("emule.enable_kelvash_tag", 0); }

uint16_t emule_setting_udp_port(void) {
    int32_t port = EMULE_DEFAULT_UDP_PORT;
    settings_get_int("emule.udp_socket_port", &port);
    // The range is tested before the cast, which would otherwise turn 70000 into 4464.
    if (port <= 0 || port > 0xFFFF) port = EMULE_DEFAULT_UDP_PORT;
    return static_cast<uint16_t>(port);
}

// out must have room for SETTINGS_TEXT_SIZE bytes. The memset and the shorter copy keep the
// default terminated.
int32_t emule_setting_nickname(char* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(out, 0, SETTINGS_TEXT_SIZE);
    std::strncpy(out, EMULE_DEFAULT_NICKNAME, SETTINGS_TEXT_SIZE - 1);
    return settings_get_str("emule.nickname", out);
}

// Address and port count only together: if either is missing or invalid, the result is 0 and the
// outputs stay untouched.
int32_t emule_server_settings_server(uint32_t* ip, uint16_t* port) {
    char text[SETTINGS_TEXT_SIZE] = {0};
    settings_get_str("emule.server_ip", text);
    int32_t number = 0;
    settings_get_int("emule.server_port", &number);
    uint32_t addr = 0;
    if (text[0] == '\0' || number <= 0 || number > 0xFFFF || pw_parse_ip(text, &addr) != 0) return 0;
    if (ip != nullptr) *ip = addr;
    if (port != nullptr) *port = static_cast<uint16_t>(number);
    return 1;
}

int32_t emule_load_user_hash(uint8_t hash[16]) {
    if (hash == nullptr) return ERR_INVALID_ARGUMENT;
    char text[SETTINGS_TEXT_SIZE] = {0};
    settings_get_str("emule.userid", text);
    if (text[0] == '\0') return ERR_GENERIC;
    // Only the canonical base64 of 16 bytes is taken: the text must be what
    // the decoded bytes encode back to.
    if (std::strlen(text) != 24) return ERR_GENERIC;
    uint8_t raw[SETTINGS_TEXT_SIZE];
    char again[32] = {0};
    // 24 characters can decode to as many as 18 bytes. Only the first 16 are encoded again, so a
    // longer value differs from the text and is refused.
    if (base64_decode(text, raw, nullptr) != 0 || base64_encode(raw, 16, again) != 0) return ERR_GENERIC;
    if (std::strcmp(again, text) != 0) return ERR_GENERIC;
    std::memcpy(hash, raw, 16);
    return 0;
}

int32_t emule_store_user_hash(const uint8_t hash[16]) {
    if (hash == nullptr) return ERR_INVALID_ARGUMENT;
    char text[32] = {0};
    if (base64_encode(hash, 16, text) != 0) return ERR_GENERIC;
    return settings_set_str("emule.userid", text);
}

int32_t emule_secure_random(void* out, uint32_t len) {
    if (out == nullptr && len > 0) return ERR_INVALID_ARGUMENT;
    auto* p = static_cast<uint8_t*>(out);
    uint32_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so it is called until len is
    // reached. After an error out may be partly filled and must not be used.
    while (got < len) {
        const ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_GENERIC;
        got += static_cast<uint32_t>(n);
    }
    return 0;
}
