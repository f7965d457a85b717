// The application's additions to the framework's kit class QECommonKits:
// stateless utilities every part of the application shares (digests and
// encodings, file-type codes with their icons and openability, sizes and
// times as text, version numbers, the cloud-play URL hash, the resource key
// of a torrent, eMule or magnet link). Any thread, except where a function
// says it reads the shared data objects (main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace QECommonKits_FZ {

// File-type codes of getFileTypeFromName. 10, 12, 14 and 16 are never
// produced; the icon and openability tables still have slots for them.
inline constexpr int FZFileTypeUnknown = 0;        // an extension no row knows
inline constexpr int FZFileTypeText = 1;           // .txt .m3u
inline constexpr int FZFileTypeWeb = 2;            // .html .htm .chm
inline constexpr int FZFileTypePicture = 3;        // .jpg .png .bmp .gif .jpeg
inline constexpr int FZFileTypeImage = 4;          // .tiff .raw .psd ...
inline constexpr int FZFileTypeAudio = 5;          // .mp3 .aac .flac ...
inline constexpr int FZFileTypeVqf = 6;            // .vqf
inline constexpr int FZFileTypeVideo = 7;          // .mkv .mp4 .qm ...
inline constexpr int FZFileTypeFlash = 8;          // .swf .mpga
inline constexpr int FZFileTypePdf = 9;            // .pdf
inline constexpr int FZFileTypeDoc = 11;           // .doc .docx
inline constexpr int FZFileTypeXls = 13;           // .xls .xlsx
inline constexpr int FZFileTypePpt = 15;           // .ppt .pptx
inline constexpr int FZFileTypeZip = 17;           // .zip .rar
inline constexpr int FZFileTypeArchive = 18;       // .7z .iso .bz2 .tar .gz
inline constexpr int FZFileTypeApp = 19;           // .ipa .exe .apk
inline constexpr int FZFileTypeInstaller = 20;     // .msi .img
inline constexpr int FZFileTypeNoExtension = 999;  // empty, no ".", or ends with "."

// Index answered by indexOfObject when no element matches.
inline constexpr int64_t FZIndexNotFound = 2147483647;

// MD5 of the text's UTF-8 bytes as 32 lower-case hexadecimal characters.
std::string md5Encode(std::string_view text);

// Base64 text of the bytes: standard alphabet, "=" padding, no line breaks;
// "" for no bytes.
std::string base64Encode(const std::vector<uint8_t>& data);
// The bytes of a Base64 text, read tolerantly: characters outside the
// alphabet are skipped and reading stops at the first "=".
std::vector<uint8_t> base64DecodeBytes(std::string_view text);
// The decoded bytes as UTF-8 text; nullopt when they are not UTF-8.
std::optional<std::string> base64Decode(std::string_view text);
// The decoded bytes (at most 1,023 of them, up to the first NUL) read by
// stringByCString_FZ, so GB18030 text decodes too.
std::string base64DecodeFixed(std::string_view text);

// A NUL-terminated C string as UTF-8 text: the bytes as they are when they
// are UTF-8, else converted from GB18030, else their ASCII characters with
// every byte above 127 turned into "?". A null pointer gives "".
std::string stringByCString_FZ(const char* cstring);

// Upper-case hexadecimal text of the bytes, two characters a byte.
std::string hexStringFromBytes(const uint8_t* bytes, size_t length);
// Fills the 20-byte buffer from the first 40 hexadecimal characters of the
// string (either case). Writes nothing when a pointer is null or the string
// is shorter than 40; stops at the first character that is not a
// hexadecimal digit, leaving the rest of the buffer as it was.
void bytesFromHesString(const char* hex, uint8_t* data);

// YES when the main screen's height in points, cut to a whole number, is a
// (non-zero) multiple of 568. Main thread.
bool fourInchScreen();

// The Cookie header text of a dictionary: for every key, in the
// dictionary's key order, the URL-encoded key, "=", the URL-encoded value
// (read as text) and ";", with no blank.
std::string fz_cookieEncodedWtihDictionary(const ValueDictionary& dictionary);

// The file-type code of a file name (the table above, by the lower-cased
// name's ending; the first matching suffix wins).
int getFileTypeFromName(std::string_view name);
// The icon image name of a code ("fileicon_unknow" for any code without one).
std::string imageNameForFileType(int type);
// Whether the application opens files of this code itself (1, 3, 9, 11, 13, 15).
bool openEnabledForFileType(int type);
// Whether a file of this size may be opened inside the application on this
// device (FZDeviceData's model; main thread): below 5,248,000 bytes on the
// first iPad, 10,485,760 on the second, 15,728,640 on every other model.
bool openEnabledForFileSize(uint64_t size);
bool uploadEnabledForFileSize(uint64_t size);
// The same rule for a given model identifier.
bool openEnabledForFileSizeOnModel(uint64_t size, std::string_view model);

// Total bytes of the files under a folder: entries are measured with lstat
// (a symbolic link counts as itself), subfolders recursively plus their own
// entry's size. A folder that cannot be opened counts 0.
uint64_t getFolderSize(const std::string& path);

// The current Unix time in whole seconds as decimal text.
std::string getTimeStamp();
// Relative date text of a Unix time ("1小时内", "3小时前", "2天前", "1周前", or
// "yyyy年MM月dd日" in local time beyond 30 days; "" for a time not in the past).
std::string dateStringFromUnixTime(long unixTime);
// "hh:mm:ss", each part at least two digits.
std::string formatTimeBySecond(int seconds);
// Duration text: "45秒", "1分钟", "1小时".
std::string getTimeStringFromSeconds(unsigned int seconds);

// Up to four decimal components separated by single characters, packed as
// a.b.c.d -> a<<24 | b<<16 | c<<8 | d; missing components count 0.
int versionNumberWithString(std::string_view version);

// The cloud-play service's 64-bit URL hash: the address with its percent
// escapes decoded as UTF-8, hashed by MurmurHash64A with the seed
// 0x01000193. An address whose escapes cannot be decoded hashes as "".
int64_t urlHashFromString(std::string_view address);
// MurmurHash64A (64-bit blocks, little-endian) of the bytes.
uint64_t murmurHash64A(const void* data, size_t length, uint64_t seed);

// The resource key of a torrent file, eMule link or magnet link, by which
// the offline space recognises a resource it already has: a path starting
// with "/" is read as a torrent file by the download engine (the info hash as
// 40 upper-case hexadecimal characters); an "ed2k://" link gives "000000" and
// its file hash (32 characters); a "magnet:?" link its info hash; any other
// text is its own key. "" for "" and for anything the engine refuses.
std::string getEigenvalueByUrlOrPath(std::string_view urlOrPath);

// The index of the first element for which comparator(object, element) is
// 0 ("same"); FZIndexNotFound when none is.
int64_t indexOfObject(const Value& object, const std::function<int(const Value&, const Value&)>& comparator,
                      const ValueArray& array);

}  // namespace QECommonKits_FZ
