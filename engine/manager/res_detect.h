// Resource detection in web pages: the page scanner that applies the
// service's site rules (regular-expression and string rule sets) and the
// built-in scans for links of every known form, and hands out an ordered
// array of detected-resource records without duplicates. Runs on the
// task-manager thread only (the rule sets and the page being scanned are
// state of that thread).
#pragma once

#include <cstdint>

#include "engine/manager/link_parser.h"
#include "engine/runtime/list.h"

// One rule of the regular-expression set. Texts are NUL-terminated; an
// empty text means the field is not given.
struct DETECT_REGEX_RULE {
    uint32_t matching_scheme;  // 1 every field per block; 2 name and size once per page
    char block_start[128];     // literal text opening a block
    char block_end[128];       // literal text closing a block
    char download_url[128];    // POSIX extended expression; first group is the link
    char name[128];            // first group is the file name
    char name_append[128];     // first group goes before the name's extension
    char suffix[128];          // first group replaces the name's extension
    char file_size[128];       // first group is a size text
};

// A delimiter pair of a string rule: the field is the text between the first
// start text and the next end text after it, the delimiters included as the
// flags say.
struct DETECT_STRING_PAIR {
    char start[64];
    uint32_t include_start;
    char end[64];
    uint32_t include_end;
};

// One rule of the string set.
struct DETECT_STRING_RULE {
    uint32_t matching_scheme;  // 1 per block; 2 name once per page; 3 name and size once per page
    DETECT_STRING_PAIR block;
    DETECT_STRING_PAIR download_url;
    DETECT_STRING_PAIR name;
    DETECT_STRING_PAIR name_append;
    DETECT_STRING_PAIR suffix;
    DETECT_STRING_PAIR file_size;
};

// One site of a rule set: its pattern (a POSIX extended expression matched
// against the page URL in the regular-expression set, a text the page URL
// must contain in the string set; empty matches no page) and its rules
// (DETECT_REGEX_RULE or DETECT_STRING_RULE records) in order.
struct DETECT_SITE {
    char url[1024];
    LIST rules;
};

// A rule set: an engine list of DETECT_SITE records in order. The set, its
// sites and their rules are allocated with pw_malloc; once installed they
// belong to the scanner, which frees them all (list nodes included) when
// another set replaces them.
using DETECT_RULE_SET = LIST;

// Named sites of the build (page URL containment), in the order tried.
enum DETECT_NAMED_SITE : int32_t {
    DETECT_SITE_OTHER = -1,
    DETECT_SITE_PORTAL = 0,         // the download product's download portal
    DETECT_SITE_CATALOGUE = 1,      // its video catalogue
    DETECT_SITE_VIDEO_OTHER = 2,    // a video site of another firm
    DETECT_SITE_FILE_SHARE = 3,     // a file-sharing site
    DETECT_SITE_DOWNLOAD_OTHER = 4  // a download site of another firm
};

inline constexpr const char* DETECT_NAMED_SITE_PREFIXES[5] = {
    "dl.nimbera.invalid",     "video.nimbera.invalid",  "video.othersite.invalid",
    "share.filesite.invalid", "down.othersite.invalid",
};
// The download portal's installer (links containing it are never handed out).
inline constexpr const char* DETECT_INSTALLER_PATH = "dl.nimbera.invalid/client/nimbera_setup.exe";
// Site word of the BitTorrent index site of the built-in string rule.
inline constexpr const char* DETECT_BT_INDEX_SITE_WORD = "btindex.invalid";

// Bounds of one scan: page bytes read (also after inflation) and records
// gathered; what lies beyond is not scanned.
constexpr uint32_t DETECT_MAX_PAGE_BYTES = 4u * 1024 * 1024;
constexpr uint32_t DETECT_MAX_RESOURCES = 4096;

// Scans the page file downloaded from page_url. *count receives the number
// of records and *resources a new array of them (pw_malloc; null when the
// count is 0), which the caller frees with pw_free. 0; OZR_ERR_NO_FILE_SIZE
// for an empty file; OZR_ERR_UNSUPPORTED_LINK when it is no page even after
// inflation; -1 for a gzip stream that does not inflate; a file or
// allocation status.
int32_t ozr_detect_resources_in_file(const char* path, const char* page_url, uint32_t* count,
                                     DETECT_RESOURCE** resources);

// Free the installed set of that kind with all its sites and rules, then
// install the given one (null only frees); 0.
int32_t ozr_set_detect_regex_rules(DETECT_RULE_SET* set);
int32_t ozr_set_detect_string_rules(DETECT_RULE_SET* set);
// The same operations under the names the offline-space client uses.
int32_t ozr_detect_install_regex_sites(DETECT_RULE_SET* set);
int32_t ozr_detect_install_string_sites(DETECT_RULE_SET* set);

// Named site of a page URL (DETECT_NAMED_SITE).
int32_t detect_named_site(const char* page_url);
// Bytes of a size text ("1.5 GB" -> 1,073,741,824; "700MB" -> 734,003,200).
uint64_t size_text_to_bytes(const char* text);
// Resolves a relative link against the page (origin and URL set by
// detect_set_page): 0 with the result in out (1,024 bytes), -1 when it
// would have 1,024 characters or more.
int32_t detect_resolve_url(const char* link, char* out);
// Sets the page the next resolutions and scans work on.
void detect_set_page(const char* page_url);
// 1 when an HTTP link[0..len) names a file (other links always pass).
int32_t detect_link_has_file_ext(const char* link, uint32_t len);
