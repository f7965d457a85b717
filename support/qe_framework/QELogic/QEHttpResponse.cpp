/*
 * Stores a status and its headers and works out the text encoding once, at construction, from the
 * Content-Type header. The encoding stays unset when that header is absent or carries no non-empty
 * charset.
 */
#include "qe_framework/QEHttpResponse.h"

#include <cctype>

namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// The charset parameter of a Content-Type value.
std::optional<std::string> charsetOf(std::string_view contentType) {
    size_t pos = contentType.find(';');
    while (pos != std::string_view::npos) {
        const size_t next = contentType.find(';', pos + 1);
        // In "text/html; charset=utf-8" the first ";" is at 9 and there is no next one, so the
        // rest is taken and trimmed to "charset=utf-8".
        const std::string param =
            trim(contentType.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
        const size_t eq = param.find('=');
        if (eq != std::string::npos) {
            std::string name = trim(std::string_view(param).substr(0, eq));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "charset") {
                std::string value = trim(std::string_view(param).substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                // An empty charset does not end the search; a later parameter may still supply
                // one.
                if (!value.empty()) return value;
            }
        }
        pos = next;
    }
    return std::nullopt;
}

}  // namespace

QEHttpResponse::QEHttpResponse(int status, QEHttpHeaderFields fields) : statusCode(status), headers(std::move(fields)) {
    // The argument has been moved from by now, so the lookup must use the member.
    auto it = headers.find("Content-Type");
    if (it != headers.end()) encoding = charsetOf(it->second);
}
