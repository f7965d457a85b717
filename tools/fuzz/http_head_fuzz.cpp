// libFuzzer harness: HTTP reply heads: the socket wrap's reply-head parser
// over the bytes received so far, and the WAP-page check of a reply head.
#include <cstddef>
#include <cstdint>

#include "engine/runtime/socket_test_hooks.h"
#include "engine/runtime/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    uint32_t head_len = 0, content_length = 0;
    const int32_t parsed = socket_wrap_parse_head(text, static_cast<uint32_t>(size), &head_len, &content_length);
    if (parsed == 1 && head_len > size) __builtin_trap();  // the head lies inside what was received
    http_reply_is_wap_page(text, static_cast<uint32_t>(size));
    return 0;
}
