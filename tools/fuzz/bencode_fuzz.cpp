// libFuzzer harness: bencode reader (values, info hash) over an in-memory buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/bencode.h"

// Parses up to eight bencode values in a row from the fuzz input, looks up "info" in each
// dictionary, and frees each value before the next is read. The parser lives across all of them
// and is asked for the info hash and the consumed length at the end, whether or not a value was
// parsed.
static void destroy(BENCODE_VALUE* v) {
    if (v == nullptr) return;
    switch (bencode_get_type(v)) {
        case BENCODE_INT:
            bencode_int_destroy(v);
            break;
        case BENCODE_STRING:
            bencode_string_destroy(v);
            break;
        case BENCODE_LIST:
            bencode_list_destroy(v);
            break;
        default:
            bencode_dict_destroy(v);
            break;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bencode_module_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // Buffer exactly as long as the data (at least the 16 bytes required).
    std::vector<char> buf(data, data + size);
    // The parser is given the padded size and the true size separately, so it can tell the filler
    // from the input.
    if (buf.size() < 16) buf.resize(16, 'e');
    BENCODE_PARSER* parser = nullptr;
    if (bencode_parser_create(buf.data(), static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(size), &parser) != 0)
        return 0;
    bencode_parser_enable_info_hash(parser);
    for (int i = 0; i < 8; ++i) {
        BENCODE_VALUE* v = nullptr;
        if (bencode_parse_value(parser, &v) != 0) break;
        BENCODE_VALUE* info = nullptr;
        if (bencode_get_type(v) == BENCODE_DICT) bencode_dict_get(v, "info", &info);
        // Only the top value is destroyed; the looked-up "info" is not destroyed separately.
        destroy(v);
    }
    uint8_t hash[20];
    bencode_parser_get_info_hash(parser, hash);
    uint32_t consumed = 0;
    bencode_parser_get_consumed(parser, &consumed);
    bencode_parser_destroy(parser);
    return 0;
}
