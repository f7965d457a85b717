// Link texts of the download manager: classification of a link into its
// form, the tables of known file extensions, the file kind of an extension,
// the file name a link names, the "kelvash://" decoder, the magnet and ed2k
// name readers, and the conversion of a link into a detected-resource
// record. Functions of their input and the selected extension table; any
// thread (result buffers are per calling thread).
#pragma once

#include <cstdint>

// Class of a link text.
enum LINK_CLASS : int32_t {
    LINK_CLASS_NONE = -1,         // not downloadable
    LINK_CLASS_HTTP_FILE = 0,     // HTTP URL of a file with a known extension, or an offline-space download URL
    LINK_CLASS_FTP = 1,           // FTP URL
    LINK_CLASS_KELVASH = 2,       // "kelvash://" link
    LINK_CLASS_ED2K = 3,          // ed2k link
    LINK_CLASS_MAGNET = 4,        // magnet link
    LINK_CLASS_TORRENT_URL = 5,   // HTTP URL of a ".torrent" file, or a download page of the named torrent site
    LINK_CLASS_NAME_FILE = 6,     // text without a known prefix ending in a known extension
    LINK_CLASS_NAME_TORRENT = 7,  // text without a known prefix ending in ".torrent"
};

// Kind of a file by its extension.
enum FILE_KIND : int32_t {
    FILE_KIND_OTHER = 0,
    FILE_KIND_VIDEO = 1,
    FILE_KIND_AUDIO = 3,
    FILE_KIND_ARCHIVE = 4,
    FILE_KIND_DOCUMENT = 5,
    FILE_KIND_APPLICATION = 6,
};

// One resource found on a page (1,560 bytes). The state word is the
// offline-space client's (2 when the offline space holds a task for the
// resource); the page scan leaves it 0.
struct DETECT_RESOURCE {
    uint32_t resource_id;  // 31-bit text hash of the link
    uint32_t link_class;   // LINK_CLASS, relative links resolved (6 -> 0, 7 -> 5)
    uint32_t file_kind;    // FILE_KIND
    uint32_t state;
    uint64_t file_size;  // bytes; 0 when unknown
    char name[512];      // file name, UTF-8
    char url[1024];      // the link (for an ed2k link wrapped in "kelvash://", the ed2k link)
};
static_assert(sizeof(DETECT_RESOURCE) == 1560, "detected-resource record layout");

// Build values of the service's sites (matched as texts, never contacted).
inline constexpr const char* LINK_SITE_OSTREL_DOWNLOAD_HOST = "dl.ostrel.nimbera.invalid";
inline constexpr const char* LINK_SITE_OSTREL_SEND_HOST_SUFFIX = ".send.ostrel.nimbera.invalid";
inline constexpr const char* LINK_SITE_TORRENT_PAGE_PREFIX = "http://www.torrentsite.invalid/download/";

constexpr uint32_t LINK_NAME_BUF = 512;   // names, terminator included
constexpr uint32_t LINK_TEXT_BUF = 1024;  // links, terminator included
constexpr uint32_t KELVASH_MAX_PAYLOAD = 1020;

LINK_CLASS link_classify(const char* link);
// 1 when the link has at least 9 characters and its class is not -1, else 0.
int32_t link_is_downloadable(const char* link);
// Products 39, 48 and 49 select the video table (answer 1); any other the
// full table (answer 0).
int32_t link_select_extension_table(uint32_t product);
// Looks the text from a link's last "." up in the table in force: 0 for a
// known extension, 1 for ".torrent" (the table's last entry), -1 for none
// (also when the entry is followed by anything but the end, "/" or "?").
int32_t link_extension_match(const char* ext_text);
// Kind of an extension given with its dot (case-insensitive).
FILE_KIND file_kind_by_extension(const char* ext);
// The file name the link names (UTF-8) in a 512-byte buffer of the calling
// thread, valid until its next call; null when there is none.
const char* link_file_name(const char* link, uint32_t length);

// A magnet link's info hash, name (512 bytes) and, when size is given, its
// "xl=" size. 0; OZR_ERR_INVALID_URL without "btih:" or with a hash text
// under 32 characters; -1 for a hash that does not decode; 1624 for a bad
// "xl=" without a following "dn="; -1 when the name's conversion to UTF-8
// fails (the name stays as it was).
int32_t ozr_parse_magnet(const char* link, uint8_t* info_hash, char* name, uint64_t* size);
// Replaces every "%7C" and "%7c" by "|" in place; 0.
int32_t ozr_unescape_ed2k_separators(char* link);
// Strict standard base64 of payload[0..length) (padded with "=" to a whole
// quantum) into out (at least 1,024 bytes), terminated. 0, or -1 for a
// payload above 1,020 characters, a character outside the alphabet, a
// misplaced "=" or a length that no quantum can have.
int32_t kelvash_decode_payload(const char* payload, uint32_t length, char* out);
// The file name of an ed2k link in a buffer of the calling thread, or null.
const char* ed2k_link_file_name(const char* link);
// Fills the record for the link of the given class; *hash receives the
// duplicate key (text hash of the ed2k file hash, of the magnet's 40
// upper-case hex digits, or of the link). 0, OZR_ERR_INVALID_URL, or an
// error of the parsers.
int32_t link_to_resource(const char* link, int32_t link_class, DETECT_RESOURCE* out, uint32_t* hash);
