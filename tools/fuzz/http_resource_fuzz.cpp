// libFuzzer harness: what servers hand to an HTTP resource — a Location (the
// redirect target), a Content-Disposition name (the file name chosen from
// it) and Set-Cookie text (the cookie lines sent back).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/kernel/http_message.h"
#include "engine/kernel/http_resource.h"

namespace {

bool has_line_break(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

bool starts_with_scheme(const std::string& s) {
    std::string head = s.substr(0, 8);
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0 || head.rfind("ftp://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    static bool ready = http_resource_module_init() == 0;
    if (!ready) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* urls[] = {"http://user:pw@a.example.com:8080/dir/get.php?id=1&ui=x", "https://a.example.com/f.mp4"};
    for (const char* url : urls) {
        RESOURCE* r = nullptr;
        if (http_resource_create(url, static_cast<uint32_t>(std::strlen(url)), input.data(),
                                 static_cast<uint32_t>(size), 1, &r) != 0) {
            std::abort();
        }
        auto* h = reinterpret_cast<HTTP_RESOURCE*>(r);
        if (http_resource_set_redirect(h, input.data(), static_cast<uint32_t>(size)) == 0) {
            const URL_INFO* t = http_resource_get_redirect_url_info(h);
            if (t == nullptr || has_line_break(t->path) || has_line_break(t->host)) std::abort();
            // Only an absolute URL leads to another host (with no credentials
            // but its own); any other location stays on the own host.
            if (std::strcmp(t->host, h->url.host) != 0 && !starts_with_scheme(input)) std::abort();
        }
        http_resource_set_disposition_name(h, input.data(), static_cast<uint32_t>(size));
        char name[URL_FILE_NAME_BUF] = {};
        if (http_resource_get_file_name(h, name, sizeof(name), 1) == 1) {
            if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0) std::abort();
        }
        if (http_resource_set_cookie_from(h, input.data(), static_cast<uint32_t>(size), "b.example.com") == 0 &&
            http_resource_get_cookie(h) != nullptr) {
            const char* c = http_resource_get_cookie(h);
            if (std::strstr(c, "\r\n\r\n") != nullptr || c[std::strlen(c) - 1] != '\n') std::abort();
            if (http_resource_get_cookie_for(h, &h->url) != nullptr) std::abort();
        }
        http_resource_get_stat_query(h);
        http_resource_destroy(&r);
    }
    return 0;
}
