// libFuzzer harness: link classification, file names, kelvash, magnet and ed2k
// name readers, link_to_resource.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/manager/link_parser.h"

// The extension table is selected once, before the first input. Each input then goes through the
// readers in two forms: a NUL-terminated copy for those taking a C string, and an unterminated one
// of exact length for those taking a length, so that a sanitizer can catch a read past the end.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    link_select_extension_table(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> exact(data, data + size);
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const uint32_t len = static_cast<uint32_t>(size);

    const LINK_CLASS cls = link_classify(text.data());
    link_is_downloadable(text.data());
    link_extension_match(text.data());
    file_kind_by_extension(text.data());
    link_file_name(exact.data(), len);

    char out[LINK_TEXT_BUF];
    kelvash_decode_payload(exact.data(), len, out);

    uint8_t hash[20];
    char name[LINK_NAME_BUF];
    uint64_t fsize = 0;
    ozr_parse_magnet(text.data(), hash, name, &fsize);
    ed2k_link_file_name(text.data());
    // The unescape call takes writable text, so it works on its own copy and link_to_resource
    // below still sees the original input.
    std::vector<char> sep(text);
    ozr_unescape_ed2k_separators(sep.data());

    DETECT_RESOURCE res;
    uint32_t key = 0;
    link_to_resource(text.data(), static_cast<int32_t>(cls), &res, &key);
    // Forcing the class values -1 to 7 tries the text under classes that link_classify did not
    // choose.
    for (int32_t c = -1; c <= 7; ++c) link_to_resource(text.data(), c, &res, &key);
    return 0;
}
