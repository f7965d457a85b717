/*
 * Converts between JSON text and parsed documents and between bytes and base64, with the base64
 * work done by OpenSSL. Parsing first scans the raw text for its nesting and hands it to the JSON
 * library only when the depth is bounded. No state is kept between calls, so the functions may be
 * called in any order.
 */
#include "json_text.h"

#include <openssl/evp.h>

using json = nlohmann::json;

namespace {

// Deepest nesting of arrays and objects in the text, outside strings.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside a string do not nest, and an escaped quote does not end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

bool json_parse_text(std::string_view text, json* out) {
    // Twice the value depth: an object's fields and a data value add levels.
    if (nesting_depth(text) > 2 * kValueJsonMaxDepth + 4) return false;
    // The last argument turns exceptions off: bad text gives a discarded value, and *out stays as
    // it was.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return false;
    *out = std::move(j);
    return true;
}

std::string json_dump_text(const json& j, int indent) {
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string base64_encode(const std::vector<uint8_t>& data) {
    // Five bytes need 4 * ((5 + 2) / 3) = 8 characters; the extra one takes the NUL that
    // EVP_EncodeBlock appends, and the resize drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // Padding may stand only at the very end: AB=C is refused here.
    if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return false;
    out->resize(3 * (text.size() / 4));
    const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < padding) {
        out->clear();
        return false;
    }
    // EVP_DecodeBlock counts padding as zero bytes: TQ== gives 3, of which 3 - 2 = 1 is kept.
    out->resize(static_cast<size_t>(n) - padding);
    return true;
}
