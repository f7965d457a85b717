// libFuzzer harness: HTTP reply heads (parse, normalise, parse again) and the
// request builder's checks of the texts it places in a head.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel/http_message.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// Every recorded text lies inside the parsed bytes and holds no line end.
void check_text(const HTTP_RESPONSE_HEADER& h, const char* p, uint32_t len) {
    if (p == nullptr) return;
    if (p < h.buf || p + len > h.buf + h.buf_len) std::abort();
    if (std::memchr(p, '\n', len) != nullptr) std::abort();
}

void check(const HTTP_RESPONSE_HEADER& h, int32_t ret) {
    if (ret != 0) {
        if (h.status != 0 || h.body != nullptr || h.location != nullptr || h.cookie != nullptr) std::abort();
        return;
    }
    if (h.status == 0 || h.body == nullptr || h.body + h.body_len != h.buf + h.buf_len) std::abort();
    check_text(h, h.location, h.location_len);
    check_text(h, h.file_name, h.file_name_len);
    check_text(h, h.last_modified, h.last_modified_len);
    check_text(h, h.cookie, h.cookie_len);
    check_text(h, h.content_encoding, h.content_encoding_len);
    if (h.file_name_len > HTTP_MAX_FILE_NAME_LEN) std::abort();
    if (h.has_range_span && h.has_content_length && h.content_length != h.range_end - h.range_start + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * HTTP_HEAD_BLOCK_SIZE) return 0;
    // Exactly the input's bytes, then a tail the parser must not read.
    std::vector<char> block(data, data + size);
    block.resize(size + 16, 'X');
    HTTP_RESPONSE_HEADER h{};
    h.buf = block.data();
    h.buf_size = static_cast<uint32_t>(size);
    h.buf_len = static_cast<uint32_t>(size);
    check(h, http_header_parse(&h));
    http_header_normalize(&h);
    if (h.buf_len > size) std::abort();
    check(h, http_header_parse(&h));
    http_header_reset(&h);

    // The same bytes as the texts of a request: refused or sent as one head.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    char* buf = nullptr;
    uint32_t buf_size = 0, len = 0;
    if (http_build_request(&buf, &buf_size, "/", nullptr, "example.com", 80, nullptr, nullptr, text.c_str(),
                           HTTP_NO_RANGE, 0, 0, 0, nullptr, 0, &len, 0, 0, 0) == 0) {
        const std::string req(buf, len);
        if (req.find("\r\n\r\n") != req.size() - 4) std::abort();
    }
    if (http_build_request(&buf, &buf_size, text.c_str(), text.c_str(), "example.com", 8080, text.c_str(), "pw",
                           nullptr, 0, 100, 0, 0, nullptr, 0, &len, 0, 0, 0) == 0) {
        const std::string req(buf, len);
        if (req.find("\r\n\r\n") != req.size() - 4) std::abort();
        if (req.find('\n') != req.find("\r\n") + 1) std::abort();  // the request line is one line
    }
    if (buf != nullptr) pw_free(buf);
    return 0;
}
