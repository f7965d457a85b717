/*
 * Converts between bytes, text, codes and hashes, mostly from the arguments alone; a few functions
 * also ask the clock, the screen, the device model, the file system or the download engine. The
 * helpers in the unnamed namespace do the shared work: both Base64 text decoders and the C string
 * reader rely on isUtf8, and the URL hash passes through removePercentEncoding before
 * murmurHash64A. Bad input is answered with an empty, zero or "not found" result rather than an
 * error report. The replaceable clock is the one piece of state that changes between calls, and a
 * mutex guards it.
 */
#include "core/QECommonKits_FZ.h"

#include <dirent.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/FZDeviceData.h"
#include "core/FZOzr.h"
#include "core/QECommonKits_FZ_test_hooks.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "ui/UIScreen.h"

namespace {

// Upper case is part of the resource keys built by getEigenvalueByUrlOrPath; md5Encode has its own
// lower-case table.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- clock -------------------------------------------------------------------

std::mutex g_clock_mutex;
// While this is empty, unixNow reads the system time.
std::function<int64_t()> g_clock;

int64_t unixNow() {
    {
        std::lock_guard<std::mutex> lock(g_clock_mutex);
        // The function runs with the mutex held, so it must not call QECommonKits_FZ_setClock,
        // which takes the same non-recursive mutex.
        if (g_clock) return g_clock();
    }
    return static_cast<int64_t>(std::time(nullptr));
}

// ---- text --------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        // C0 and C1 are left out because they could only start overlong forms of ASCII, so a
        // two-byte sequence needs no range check further down.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 would give 0 in three bytes, and
        // ED A0 80 gives the surrogate D800.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// GB18030 to UTF-8 by glibc's iconv; nullopt when the bytes are not GB18030.
std::optional<std::string> fromGb18030(std::string_view s) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes for each input byte is more than the conversion needs, so it fits in a
    // single iconv call.
    std::string out(s.size() * 4 + 4, '\0');
    char* in_ptr = const_cast<char*>(s.data());
    size_t in_left = s.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    // An invalid or incomplete sequence makes the whole text fail; no partly converted text is
    // returned.
    if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    // Cuts off the unused tail: out_left is the room iconv did not fill.
    out.resize(out.size() - out_left);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The address with its percent escapes decoded; nullopt when an escape is
// malformed or the result is not UTF-8.
std::optional<std::string> removePercentEncoding(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two characters must follow the percent sign, so "%4" at the end fails while "%41"
        // becomes "A". A plus sign is not an escape and stays as it is.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked only once everything is decoded, because one character may span several escapes, as
    // "%E4%BD%A0" does.
    if (!isUtf8(out)) return std::nullopt;
    return out;
}

// Only the bytes A to Z change, so multi-byte characters pass through intact and the length stays
// the same.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    // The length test comes first; without it the subtraction would wrap around for a name shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- file types ------------------------------------------------------------------

struct FileTypeRow {
    int code;
    std::vector<std::string_view> suffixes;
};

// Each suffix includes its dot, so it has to match the whole extension: "a.xmp3" does not count as
// ".mp3". The table is built on the first call and shared afterwards.
const std::vector<FileTypeRow>& fileTypeRows() {
    static const std::vector<FileTypeRow> rows = {
        {1, {".txt", ".m3u"}},
        {2, {".html", ".htm", ".chm"}},
        {3, {".jpg", ".png", ".bmp", ".gif", ".jpeg"}},
        {4, {".tiff", ".raw", ".tga", ".exif", ".fpx", ".svg", ".psd", ".cdr", ".pcd", ".dxf", ".ufo", ".eps"}},
        {5,
         {".aac", ".ape", ".gxf", ".m4a", ".m4r", ".mp3", ".ogg", ".ac3", ".mp1", ".mp2", ".mpa", ".dts", ".wav",
          ".flac", ".wma", ".aiff", ".au"}},
        {6, {".vqf"}},
        // ".qm" is the service's own video container; the player plays it.
        {7, {".mkv",   ".rmvb",  ".qm",   ".xv",  ".3gp", ".asf",  ".divx", ".dv",  ".f4v",  ".m1v",
             ".flv",   ".m2p",   ".m2ts", ".m2v", ".m4v", ".moov", ".mov",  ".mp4", ".mpeg", ".mpeg1",
             ".mpeg2", ".mpeg4", ".mpg",  ".mpv", ".mt2", ".mts",  ".mxf",  ".rm",  ".tp",   ".ts",
             ".vob",   ".webm",  ".wm",   ".wmv", ".oga", ".m2t",  ".mpe",  ".dat", ".mka",  ".avi"}},
        {8, {".swf", ".mpga"}},
        {9, {".pdf"}},
        {11, {".doc", ".docx"}},
        {13, {".xls", ".xlsx"}},
        {15, {".ppt", ".pptx"}},
        {17, {".zip", ".rar"}},
        {18, {".7z", ".iso", ".bz2", ".tar", ".gz"}},
        {19, {".ipa", ".exe", ".apk"}},
        {20, {".msi", ".img"}},
    };
    return rows;
}

// Whether the model identifier belongs to a family: "iPad1" holds "iPad1,1"
// and "iPad1" itself, not "iPad11,1".
bool modelInFamily(std::string_view model, std::string_view family) {
    if (model.substr(0, family.size()) != family) return false;
    // The prefix test above ensures the model is at least as long as the family, so the index is
    // in range once the sizes differ.
    return model.size() == family.size() || model[family.size()] == ',';
}

// Calls itself for each subfolder while its own directory handle is still open, so a tree n levels
// deep holds n handles at once.
uint64_t folderSize(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return 0;
    const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
    uint64_t total = 0;
    while (struct dirent* entry = readdir(dir)) {
        // Following these two entries would lead back into this folder and its parent, and the
        // recursion would not end.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = prefix + entry->d_name;
        struct stat st {};
        // An entry that cannot be measured, for instance because it has just been deleted, is left
        // out and the sum goes on.
        if (lstat(child.c_str(), &st) != 0) continue;
        // lstat reports a link to a folder as a link, so links are not followed and cannot form a
        // loop. Sockets, pipes and devices add nothing.
        if (S_ISDIR(st.st_mode)) {
            total += folderSize(child) + static_cast<uint64_t>(st.st_size);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(dir);
    return total;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void QECommonKits_FZ_setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // Passing an empty function brings the system time back.
    g_clock = std::move(clock);
}

namespace QECommonKits_FZ {

std::string md5Encode(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Empty text is hashed like any other; an empty result means that the digest failed.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return std::string();
    static constexpr char lower[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(lower[digest[i] >> 4]);
        out.push_back(lower[digest[i] & 0x0F]);
    }
    return out;
}

std::string base64Encode(const std::vector<uint8_t>& data) {
    if (data.empty()) return std::string();
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // closing NUL. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::vector<uint8_t> base64DecodeBytes(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = base64Value(c);
        if (v < 0) continue;
        // Six bits enter per character and a byte leaves once eight are waiting. For "QUI=", Q and
        // U (16, 20) make 1044 in 12 bits; shifted right by 4 that is 65, "A", and the 4 bits left
        // over start the next byte. Older bits fall off the top of the unsigned value harmlessly.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    const std::vector<uint8_t> bytes = base64DecodeBytes(text);
    std::string s(bytes.begin(), bytes.end());
    if (!isUtf8(s)) return std::nullopt;
    return s;
}

std::string base64DecodeFixed(std::string_view text) {
    std::vector<uint8_t> bytes = base64DecodeBytes(text);
    if (bytes.size() > 1023) bytes.resize(1023);
    // stringByCString_FZ reads up to a NUL, so one is added after the cut to 1023 bytes, making
    // 1024 at most.
    bytes.push_back(0);
    return stringByCString_FZ(reinterpret_cast<const char*>(bytes.data()));
}

std::string stringByCString_FZ(const char* cstring) {
    if (cstring == nullptr) return std::string();
    const std::string_view bytes(cstring);
    // UTF-8 has to be tried first: many UTF-8 texts are also valid GB18030 byte sequences and
    // would turn into other characters.
    if (isUtf8(bytes)) return std::string(bytes);
    if (std::optional<std::string> converted = fromGb18030(bytes)) return *converted;
    std::string out(bytes);
    for (char& c : out)
        if (static_cast<unsigned char>(c) > 127) c = '?';
    return out;
}

std::string hexStringFromBytes(const uint8_t* bytes, size_t length) {
    std::string out;
    if (bytes == nullptr) return out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 0x0F]);
    }
    return out;
}

void bytesFromHesString(const char* hex, uint8_t* data) {
    if (hex == nullptr || data == nullptr) return;
    // strnlen looks at no more than 40 characters, so a buffer of exactly 40 without a NUL is
    // accepted, and anything after them is ignored.
    if (strnlen(hex, 40) < 40) return;
    for (size_t i = 0; i < 20; ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        // "1f" gives 1 * 16 + 15 = 31. Bytes are stored as they are read, so those before a bad
        // digit have already been replaced.
        data[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
}

bool fourInchScreen() {
    const std::shared_ptr<UIScreen> screen = UIScreen::mainScreen();
    if (!screen) return false;
    const long height = static_cast<long>(screen->bounds().size.height);
    // Zero is itself a multiple of 568, hence the separate test. Heights of 568 and 1136 both
    // pass.
    return height > 0 && height % 568 == 0;
}

std::string fz_cookieEncodedWtihDictionary(const ValueDictionary& dictionary) {
    std::string out;
    // The last pair also ends with ";", and an empty dictionary gives "".
    for (const auto& [key, value] : dictionary)
        out += qe_urlEncodedString(key) + "=" + qe_urlEncodedString(value.stringValue()) + ";";
    return out;
}

int getFileTypeFromName(std::string_view name) {
    // "readme" and "photo." stop here with 999, whereas "photo.xyz" goes through the table and
    // ends as 0.
    if (name.empty() || name.find('.') == std::string_view::npos || name.back() == '.') return FZFileTypeNoExtension;
    const std::string lower = lowerAscii(name);
    for (const FileTypeRow& row : fileTypeRows())
        for (std::string_view suffix : row.suffixes)
            if (endsWith(lower, suffix)) return row.code;
    return FZFileTypeUnknown;
}

std::string imageNameForFileType(int type) {
    // Neighbouring codes share an icon in pairs, such as 1 and 2 or 19 and 20; 0 and 999 reach the
    // default.
    switch (type) {
        case 1:
        case 2:
            return "fileicon_txt";
        case 3:
        case 4:
            return "fileicon_pic";
        case 5:
        case 6:
            return "fileicon_music";
        case 7:
        case 8:
            return "fileicon_mov";
        case 9:
        case 10:
            return "fileicon_pdf";
        case 11:
        case 12:
            return "fileicon_doc";
        case 13:
        case 14:
            return "fileicon_xls";
        case 15:
        case 16:
            return "fileicon_ppt";
        case 17:
        case 18:
            return "fileicon_zip";
        case 19:
        case 20:
            return "fileicon_app";
        default:
            return "fileicon_unknow";
    }
}

bool openEnabledForFileType(int type) {
    switch (type) {
        case 1:
        case 3:
        case 9:
        case 11:
        case 13:
        case 15:
            return true;
        default:
            return false;
    }
}

bool openEnabledForFileSizeOnModel(uint64_t size, std::string_view model) {
    constexpr uint64_t kNever = 4ULL * 1024 * 1024 * 1024;
    if (size >= kNever) return false;
    uint64_t limit = 15728640;
    // The match ends at the comma, so "iPad1,1" gets the lowest limit while "iPad11,1" keeps the
    // general one, as does an empty model.
    if (modelInFamily(model, "iPad1")) {
        limit = 5248000;
    } else if (modelInFamily(model, "iPad2")) {
        limit = 10485760;
    }
    // The limit itself is already too large: a file of exactly 10485760 bytes is refused on
    // "iPad2,1".
    return size < limit;
}

bool openEnabledForFileSize(uint64_t size) {
    return openEnabledForFileSizeOnModel(size, qe_globalClassObject<FZDeviceData>()->strModel);
}

// Uploads follow the same limit as opening, so a change to one changes both.
bool uploadEnabledForFileSize(uint64_t size) { return openEnabledForFileSize(size); }

uint64_t getFolderSize(const std::string& path) { return folderSize(path); }

// Goes through unixNow, so a clock set from outside also decides this text.
std::string getTimeStamp() { return std::to_string(static_cast<long long>(unixNow())); }

std::string dateStringFromUnixTime(long unixTime) {
    const int64_t d = unixNow() - static_cast<int64_t>(unixTime);
    char buf[64];
    // The present second and future times give no text.
    if (d <= 0) return std::string();
    // The tests run from the longest span down, and each begins one second after the full unit.
    // Exactly 86400 seconds is still "24小时前" and 86401 becomes "1天前"; 2592000 seconds, 30 days, is
    // "4周前", and one second more gives the date.
    if (d >= 2592001) {
        const time_t t = static_cast<time_t>(unixTime);
        struct tm tm {};
        // localtime_r fills the caller's own structure, so threads do not share a result as they
        // would with localtime.
        if (localtime_r(&t, &tm) == nullptr) return std::string();
        std::snprintf(buf, sizeof buf, "%04d年%02d月%02d日", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return buf;
    }
    if (d >= 604801) {
        std::snprintf(buf, sizeof buf, "%ld周前", static_cast<long>(d / 604800));
    } else if (d >= 86401) {
        std::snprintf(buf, sizeof buf, "%ld天前", static_cast<long>(d / 86400));
    } else if (d >= 3601) {
        std::snprintf(buf, sizeof buf, "%ld小时前", static_cast<long>(d / 3600));
    } else {
        return "1小时内";
    }
    return buf;
}

std::string formatTimeBySecond(int seconds) {
    char buf[48];
    // 3725 seconds gives "01:02:05". Hours do not roll over into days: 90000 gives "25:00:00".
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return buf;
}

std::string getTimeStringFromSeconds(unsigned int seconds) {
    char buf[48];
    // A full unit stays in the smaller one: 60 gives "60秒" and 61 gives "1分钟"; 3600 gives "60分钟"
    // and 3601 gives "1小时". The remainder is dropped.
    if (seconds > 3600) {
        std::snprintf(buf, sizeof buf, "%u小时", seconds / 3600);
    } else if (seconds >= 61) {
        std::snprintf(buf, sizeof buf, "%u分钟", seconds / 60);
    } else {
        std::snprintf(buf, sizeof buf, "%u秒", seconds);
    }
    return buf;
}

int versionNumberWithString(std::string_view version) {
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (int k = 0; k < 4 && i < version.size(); ++k) {
        // A component without a digit ends the reading and the rest stays 0, so "1..3" counts as
        // 1.0.0.0.
        if (version[i] < '0' || version[i] > '9') break;
        uint32_t value = 0;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            value = value * 10 + static_cast<uint32_t>(version[i] - '0');
            ++i;
        }
        parts[k] = value;
        ++i;  // the separator
    }
    // "1.2.3" packs to 0x01020300, which is 16909056. While each component fits its eight bits,
    // packed values compare in version order: "1.10" gives 0x010A0000, above 0x01090000 for "1.9".
    // A first component of 128 or more makes the returned int negative.
    const uint32_t packed = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return static_cast<int>(packed);
}

uint64_t murmurHash64A(const void* data, size_t length, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = seed ^ (static_cast<uint64_t>(length) * m);
    const size_t blocks = length / 8;
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t k = 0;
        // Building the block byte by byte, lowest address last, gives the little-endian value on
        // any processor and needs no aligned data.
        for (int j = 7; j >= 0; --j) k = (k << 8) | bytes[b * 8 + static_cast<size_t>(j)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = bytes + blocks * 8;
    // The cases fall through on purpose, so all leftover bytes are mixed in before the one
    // multiplication in case 1. A length of 11 is one block and three tail bytes, entering at case
    // 3; a multiple of 8 skips this step.
    switch (length & 7) {
        case 7:
            h ^= static_cast<uint64_t>(tail[6]) << 48;
            [[fallthrough]];
        case 6:
            h ^= static_cast<uint64_t>(tail[5]) << 40;
            [[fallthrough]];
        case 5:
            h ^= static_cast<uint64_t>(tail[4]) << 32;
            [[fallthrough]];
        case 4:
            h ^= static_cast<uint64_t>(tail[3]) << 24;
            [[fallthrough]];
        case 3:
            h ^= static_cast<uint64_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint64_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= static_cast<uint64_t>(tail[0]);
            h *= m;
            break;
        default:
            break;
    }
    // This last mixing spreads the final bytes over all 64 bits; the order of the three steps is
    // part of the hash value.
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

int64_t urlHashFromString(std::string_view address) {
    const std::string decoded = removePercentEncoding(address).value_or(std::string());
    // The cast keeps all 64 bits, so a hash with the top bit set appears as a negative number.
    return static_cast<int64_t>(murmurHash64A(decoded.data(), decoded.size(), 0x01000193ULL));
}

std::string getEigenvalueByUrlOrPath(std::string_view urlOrPath) {
    if (urlOrPath.empty()) return std::string();
    const std::string text(urlOrPath);
    // The lower-cased copy serves only to recognise the scheme; the engine receives the text as it
    // was given.
    const std::string lower = lowerAscii(urlOrPath);
    if (text[0] == '/') {
        OZR_TORRENT_INFO* info = nullptr;
        if (FZOzr().ozr_open_torrent(text.c_str(), 2, &info) != 0 || info == nullptr) return std::string();
        // The hash is turned into text before the release, because info must not be read
        // afterwards.
        std::string key = hexStringFromBytes(info->info_hash, sizeof info->info_hash);
        FZOzr().ozr_release_torrent(info);
        return key;
    }
    if (lower.rfind("ed2k://", 0) == 0) {
        auto info = std::make_unique<OZR_ED2K_LINK_INFO>();
        if (FZOzr().ozr_parse_ed2k_link(text.c_str(), info.get()) != 0) return std::string();
        // The prefix makes this key 38 characters long, so it cannot equal a 40-character info
        // hash.
        return "000000" + hexStringFromBytes(info->file_hash, sizeof info->file_hash);
    }
    if (lower.rfind("magnet:?", 0) == 0) {
        auto info = std::make_unique<OZR_MAGNET_LINK_INFO>();
        if (FZOzr().ozr_parse_magnet_link(text.c_str(), info.get()) != 0) return std::string();
        return hexStringFromBytes(info->info_hash, sizeof info->info_hash);
    }
    // Returned unchanged, including its case, so two spellings of the same address are two keys.
    return text;
}

int64_t indexOfObject(const Value& object, const std::function<int(const Value&, const Value&)>& comparator,
                      const ValueArray& array) {
    // Calling an empty std::function would throw, so it counts as no match.
    if (!comparator) return FZIndexNotFound;
    for (size_t i = 0; i < array.size(); ++i)
        if (comparator(object, array[i]) == 0) return static_cast<int64_t>(i);
    // The value is 2147483647, not -1, so callers have to compare with FZIndexNotFound and not
    // test for a negative index.
    return FZIndexNotFound;
}

}  // namespace QECommonKits_FZ
