/*
 * Turns a record into one line of "key=value" text and posts it to the engine from a serial queue.
 * The text is formed on the calling thread, so the queued job owns a finished string and touches
 * neither the record nor this object. Only "u" and "u1" to "u28" are looked up, which keeps other
 * entries, such as the begin time, out of the text.
 */
#include "statistics/FZReportInterface.h"

#include <chrono>
#include <cstdio>

#include "core/FZOzr.h"
#include "qe_framework/NSObject_QE.h"

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string valueText(const Value& v) { return v.isString() ? *v.string() : v.stringValue(); }

// The background post: nothing but its own copy of the text.
void postText(const std::string& text) {
    (void)FZOzr().ozr_report_post(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

std::string reportEscapedValue(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // "a%20b" passes unchanged while "50%" becomes "50%25", so a second pass over the result
        // changes nothing.
        if (c == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) {
            out.append(value.substr(i, 3));
            i += 2;
            continue;
        }
        const bool escape =
            c == '&' || c == '=' || c == '#' || c == '+' || c == ' ' || c == '%' || c < 0x20 || c >= 0x7F;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::shared_ptr<FZReportInterface> FZReportInterface::defaultReportInterface() {
    return qe_globalClassObject<FZReportInterface>();
}

std::optional<std::string> FZReportInterface::reportStringByDictionary(const ValueDictionary& record) {
    const auto u = record.find("u");
    if (u == record.end()) return std::nullopt;
    std::string text = "u=" + reportEscapedValue(valueText(u->second));
    for (int i = 1; i <= 28; ++i) {
        const std::string key = "u" + std::to_string(i);
        const auto it = record.find(key);
        // A gap ends the text: with "u", "u1" and "u3" present, "u3" is not sent. An empty value
        // still counts as present.
        if (it == record.end()) break;
        text += "&" + key + "=" + reportEscapedValue(valueText(it->second));
    }
    return text;
}

int FZReportInterface::requestReport(const ValueDictionary& record) {
    if (record.size() < 2) return -1;
    std::optional<std::string> text = reportStringByDictionary(record);
    if (!text) return -1;
    // Here -1 means the queue did not take the job; 0 says nothing about the engine's answer,
    // which postText discards.
    return queue_.async([t = std::move(*text)] { postText(t); }) ? 0 : -1;
}

void FZReportInterface::reportPost(const std::string& text) { postText(text); }

bool FZReportInterface::waitUntilSent(double seconds) { return queue_.waitUntilIdle(seconds); }
