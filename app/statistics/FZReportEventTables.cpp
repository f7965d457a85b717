/*
 * Installs the built-in statistics tables and supplies the small functions their rows are written
 * with. A row pairs a key with a lambda, so the device, application and user objects are read when
 * the lambda runs and not at installation; a row without a lambda is left to the event's
 * completion. The other functions turn state into record text, with "0" standing for a missing
 * error, network layer or stored user. Text that needs both steps goes through escaped first and
 * shortened second, because shortened looks for "%XX" at its cut.
 */
#include "statistics/FZReportEventTables.h"

#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/QECommonKits_FZ.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

namespace FZReportEventTables {

void install() {
    installAccountEvents();
    installWebVodEvents();
    installShareEvents();
    installOstrelEvents();
    installCaddraLocalEvents();
}

FZReportField common(int number) {
    const std::string key = "u" + std::to_string(number);
    switch (number) {
        case 1:
            return {key, [] { return present(qe_globalClassObject<FZDeviceData>()->strPeerId); }};
        case 2:
            return {key, [] { return present(qe_globalClassObject<FZAppData>()->strAppVersion); }};
        case 3:
            return {key, [] { return present(qe_globalClassObject<FZAppData>()->strChannelId); }};
        case 4:
            return {key, [] { return present(qe_globalClassObject<FZDeviceData>()->strSystemVersion); }};
        case 5:
            return {
                key, [] {
                    return std::optional<std::string>(std::to_string(qe_globalClassObject<FZUserData>()->ullUserId));
                }};
        // Number 6 lands here, and so does any number outside 1 to 5, so keeping the range is up
        // to the caller.
        default:
            return {key, [] { return std::optional<std::string>(timeStamp()); }};
    }
}

std::vector<FZReportField> commonUpTo(int last) {
    std::vector<FZReportField> rows;
    // With last = 5 the time stamp is left out, which lets an event add "u6" through atEnd and
    // stamp it at completion instead.
    for (int i = 1; i <= last; ++i) rows.push_back(common(i));
    return rows;
}

FZReportField atEnd(const std::string& key) { return {key, nullptr}; }

std::string resultCode(const std::shared_ptr<NSError>& error) {
    return std::to_string(error ? static_cast<int>(error->code()) : 0);
}

std::string networkState() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return std::to_string(core && core->assistLayer ? static_cast<int>(core->assistLayer->networkStatus()) : 0);
}

std::string timeStamp() { return QECommonKits_FZ::getTimeStamp(); }

std::string lastUserId() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // A missing entry and a stored empty text both end as "0", so the result is never empty.
    if (!defaults || defaults->objectForKey("lastUserIdForReport").isNil()) return "0";
    const std::string id = defaults->stringForKey("lastUserIdForReport");
    return id.empty() ? std::string("0") : id;
}

std::string flag(bool set) { return set ? "1" : "0"; }

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Byte length of the first n characters (UTF-16 units) of UTF-8 text; a
// character outside the basic plane counts two and is never split.
size_t prefixBytes(const std::string& s, size_t units) {
    size_t i = 0, n = 0;
    while (i < s.size() && n < units) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. A stray continuation byte or an invalid lead counts as
        // one byte and one unit, so the loop still advances on malformed text.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        const size_t u = len == 4 ? 2 : 1;
        if (n + u > units) break;
        n += u;
        i += len;
    }
    // A sequence broken off at the end of the text can carry i past the size, hence the clamp.
    return i > s.size() ? s.size() : i;
}

}  // namespace

std::string shortened(const std::string& text) {
    if (text.size() <= 254) return text;
    // 84 units take at most 252 bytes, so the cut lies inside any text that gets here. For 300
    // ASCII bytes the cut is 84; an escape starting at 83 or 82 moves it there, while one starting
    // at 81 ends at 83 and stays.
    size_t cut = prefixBytes(text, 84);
    // an escape that the cut would split goes whole
    for (size_t back = 1; back <= 2 && back <= cut; ++back) {
        const size_t p = cut - back;
        if (text[p] == '%' && p + 2 < text.size() && isHex(text[p + 1]) && isHex(text[p + 2])) {
            cut = p;
            break;
        }
    }
    return text.substr(0, cut);
}

std::string escaped(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kKept = "-._~!$&'()*+,/:;=?@#[]";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // "%" is not among the kept characters, so escaping twice changes the text: "a b" becomes
        // "a%20b" and then "a%2520b".
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          (c < 0x80 && kKept.find(static_cast<char>(c)) != std::string::npos);
        if (kept) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> present(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string extension(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = last.find_last_of('.');
    // A leading dot starts no extension: ".profile" gives "", "a/b.tar.gz" gives "gz", and
    // "dir.d/file" gives "" because only the last component is searched.
    if (dot == std::string::npos || dot == 0) return std::string();
    return last.substr(dot + 1);
}

uint64_t freeOf(uint64_t total, uint64_t used) { return used > total ? 0 : total - used; }

}  // namespace FZReportEventTables
