// libFuzzer harness: the member account cache's record reader (the cached
// node data with its password check) over the exact input, checked against
// a fixed password text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/services/member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // An exact copy, so that a read past the input is caught.
    std::vector<uint8_t> in(data, data + size);
    static const char kPassword[] = "0123456789abcdef0123456789abcdef";
    OZR_MEMBER_INFO record{};
    int32_t old_form = 0;
    if (member_account_cache_parse(size > 0 ? in.data() : nullptr, static_cast<uint32_t>(size), kPassword,
                                   sizeof kPassword - 1, &record, &old_form) == 0) {
        // Every text of an accepted record ends inside its field.
        if (std::strlen(record._username) >= sizeof record._username) __builtin_trap();
        if (std::strlen(record._picture_filename) > MEMBER_CACHE_CHECK_NUL - 220) __builtin_trap();
        if (record._session_id_len != std::strlen(record._session_id)) __builtin_trap();
        if (record._jumpkey_len != std::strlen(record._jumpkey)) __builtin_trap();
    }
    return 0;
}
