// libFuzzer harness: URL parsing, file names, escapes and text recoding.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/url.h"

// Drives the URL helpers one after another over the same text. Their results are not checked and
// the output buffers are reused from call to call, so a fault shows only as a crash or a sanitizer
// report. The two file name functions come last, each on its own writable copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1100) return 0;
    // Exact-size copy (no terminator) for the length-taking calls, so that a
    // read past text[length) shows up; a terminated copy for the others.
    std::vector<char> exact(data, data + size);
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const uint32_t len = static_cast<uint32_t>(size);

    URL_INFO info;
    url_parse(exact.data(), len, &info);
    url_scheme_type(exact.data(), len);
    url_find_scheme(exact.data(), len);
    url_text_charset(exact.data(), len);

    char name[URL_FILE_NAME_BUF];
    url_get_file_name(exact.data(), len, name);

    char out[URL_BUF_LEN];
    url_normalize(text.data(), out, sizeof(out));
    url_unescape(text.data(), out, sizeof(out));
    // A stated capacity of 8 brings the output limit into play even for short texts.
    url_unescape(text.data(), out, 8);
    url_unescape_keep_reserved(text.data(), out, sizeof(out));
    url_escape(text.data(), out, sizeof(out));
    url_escape_component(text.data(), out, sizeof(out));
    url_has_user(text.data());
    url_host_is_private(text.data());

    uint32_t mode = 0;
    // Each call receives the mode the one before it left. The loop ends at mode 9, on an error or
    // after 12 calls, so a mode that never reaches 9 cannot hang the run.
    for (int i = 0; i < 12 && mode != 9; ++i) {
        if (url_text_recode(exact.data(), len, out, sizeof(out), &mode) != 0) break;
    }
    for (uint32_t type = 1; type <= 8; ++type) url_text_recode_by_type(exact.data(), len, out, sizeof(out), type);

    uint8_t cid[20], gcid[20];
    uint64_t fsize = 0;
    char hname[URL_BUF_LEN];
    url_parse_hash_path(exact.data(), len, cid, gcid, &fsize, hname);
    uint64_t number = 0;
    url_parse_hash_name(text.data(), cid, &number);
    http_reply_is_wap_page(exact.data(), len);

    std::vector<char> sanitize(text);
    sanitize.resize(URL_FILE_NAME_BUF + 64, '\0');
    // Longer text is cut here to URL_FILE_NAME_BUF - 1 characters; shorter text already ends at
    // its own terminator.
    sanitize[URL_FILE_NAME_BUF - 1] = '\0';
    file_name_sanitize(sanitize.data(), ".mp4");
    // Starts again from the original text, not from the sanitized name.
    std::vector<char> norm(text);
    norm.resize(URL_FILE_NAME_BUF + 64, '\0');
    norm[URL_FILE_NAME_BUF - 1] = '\0';
    file_name_normalize(norm.data(), ".html");
    return 0;
}
