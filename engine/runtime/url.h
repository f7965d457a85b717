// The engine's URL layer: one parser whose URL_INFO every protocol module
// shares, canonical forms, file names derived from URLs, percent-escaping,
// the alternative forms of a URL text (escaped, unescaped, re-encoded between
// GBK, Big5 and UTF-8) and a few URL-shaped texts of the service.
// Pure functions over caller buffers; any thread.
#pragma once

#include <cstdint>

// Scheme codes; the parser yields http, ftp and https only.
constexpr uint32_t URL_SCHEME_HTTP = 0;
constexpr uint32_t URL_SCHEME_FTP = 1;
constexpr uint32_t URL_SCHEME_MMS = 2;
constexpr uint32_t URL_SCHEME_HTTPS = 3;
constexpr uint32_t URL_SCHEME_MMST = 4;
constexpr uint32_t URL_SCHEME_PEER = 5;
constexpr uint32_t URL_SCHEME_RTSP = 6;
constexpr uint32_t URL_SCHEME_RTSPT = 7;
constexpr uint32_t URL_SCHEME_FTPS = 8;
constexpr uint32_t URL_SCHEME_SFTP = 9;
constexpr uint32_t URL_SCHEME_UNKNOWN = 10;

// Charset codes of url_text_charset; 1 is added when the text held at least
// one decodable escape.
constexpr uint32_t URL_CHARSET_PLAIN = 0;
constexpr uint32_t URL_CHARSET_ESCAPED = 1;
constexpr uint32_t URL_CHARSET_GBK = 2;
constexpr uint32_t URL_CHARSET_BIG5 = 4;
constexpr uint32_t URL_CHARSET_UTF8 = 6;

// Limits of the fixed buffers.
constexpr uint32_t URL_MAX_LEN = 1023;       // URL texts
constexpr uint32_t URL_BUF_LEN = 1024;       // escape / recode buffers
constexpr uint32_t URL_FILE_NAME_BUF = 504;  // file names, terminator included

// The parsed URL. dir and file_name point into path: a copied record must
// have them re-pointed (or be parsed again).
struct URL_INFO {
    uint32_t scheme;    // scheme code
    char user[64];      // percent-decoded
    char password[64];  // percent-decoded
    char host[128];     // host name, dotted address or bracketed IPv6 literal ("[::1]"), 3 to 127 characters
    uint32_t port;      // the scheme's default when none (port 0 is refused)
    char path[1024];    // path with query, beginning with "/"
    char* dir;          // from the first "/" through the last "/" before any query; null for one level
    char* file_name;    // file-name part; null when none
    uint32_t dir_len;
    uint32_t file_name_len;
    char ext[16];           // ".mp4", a known pattern, ".html" for a URL without a file, or empty
    uint32_t dir_charset;   // url_text_charset of dir
    uint32_t name_charset;  // url_text_charset of file_name
    uint32_t working_form;  // url_text_recode mode a server accepted; 0 none
    uint32_t working_form_copy;
    uint32_t has_query;   // 1 when the path carries a query after a "/"
    uint32_t known_type;  // 1 when ext is (or the decoded path contains) a known pattern
};

// Prefix ("http://", ... "UNKNOWN") and default port of a scheme code.
const char* url_scheme_prefix(uint32_t scheme);
uint32_t url_scheme_default_port(uint32_t scheme);

// ---- parsing ----
// Parses text[0..length) (9 to 1023 characters). 0, or -1 on any malformed
// input; the record is cleared first and must be ignored after a failure.
int32_t url_parse(const char* text, uint32_t length, URL_INFO* info);
// 0 "http://", 1 "ftp://", 3 "https://" found case-insensitively in the first
// 9 characters; else (or a text shorter than 9) 10.
uint32_t url_scheme_type(const char* text, uint32_t length);
// The first "http://", else "ftp://", else "https://" (case-insensitive)
// starting more than 9 characters before the end, within the first 1023
// characters; null when none.
const char* url_find_scheme(const char* text, uint32_t length);
// 1 when the NUL-terminated URL parses and carries a user name.
int32_t url_has_user(const char* text);
// 1 when the URL parses and its host is a private IPv4 address.
int32_t url_host_is_private(const char* text);
// The host of a URL as a resolver takes it into out (128 bytes): an
// absolute name's trailing dot ("example.com.") taken off, the name the same.
void url_host_for_lookup(const URL_INFO* info, char* out);
// Replaces the path (length 1..1023) and recomputes dir, file_name, ext,
// has_query and known_type. 0 or -1.
int32_t url_set_path(URL_INFO* info, const char* path, uint32_t length);

// ---- canonical form and file names ----
// Writes the canonical form of the URL into out (out_len at least 1024):
// 0 unchanged, positive changed, -1 on failure.
int32_t url_normalize(const char* text, char* out, uint32_t out_len);
// The file name of a URL (length up to 1024) into out (504 bytes). 0 or -1.
int32_t url_get_file_name(const char* text, uint32_t length, char* out);
// Decodes and tidies a file name in place (504-byte buffer), appending the
// default extension where the name lacks it. 1 done, 0 not.
int32_t file_name_normalize(char* name, const char* default_ext);
// Replaces characters not allowed in file names by "_" and appends the
// extension where needed (name: 504-byte buffer); 0.
int32_t file_name_sanitize(char* name, const char* ext);

// ---- escaping ----
// Percent-decodes text into out (out_len bytes, terminator included): the
// number of escapes decoded, or -1 (out cleared) when out fills up.
int32_t url_unescape(const char* text, char* out, uint32_t out_len);
// The same, but escapes of reserved characters ($&+,/:;=?@) stay as they
// are; -1 at once when out_len is below the text's length; a full output
// stops the copy.
int32_t url_unescape_keep_reserved(const char* text, char* out, uint32_t out_len);
// Escapes unsafe characters (url_escape) or also the reserved ones
// (url_escape_component), upper-case hex: the number of characters escaped,
// or -1 when out fills up.
int32_t url_escape(const char* text, char* out, uint32_t out_len);
int32_t url_escape_component(const char* text, char* out, uint32_t out_len);
// Charset code of text[0..len) (see URL_CHARSET_*).
uint32_t url_text_charset(const char* text, uint32_t len);
// Lower-cases text in place and looks for a known pattern (".jpg" ...
// ".torrent"): 1 found (the pattern into *pattern when given), else 0.
int32_t url_known_dynamic_suffix(char* text, const char** pattern);

// ---- alternative forms ----
// Writes the variant after *mode (see the mode table of the HTTP and FTP
// pipes) into out and sets *mode to the mode reached. 0, or -1 with *mode 9
// when no variant is left.
int32_t url_text_recode(const char* text, uint32_t len, char* out, uint32_t out_len, uint32_t* mode);
// One variant by a fixed type 1..8. 0 or -1.
int32_t url_text_recode_by_type(const char* text, uint32_t len, char* out, uint32_t out_len, uint32_t type);

// ---- service URL shapes ----
// "http://host/segment/<cid>/<gcid>/<hex size>/.../<name>". 0, -1, or the
// status of hex40_to_hash20 for the cid or gcid.
int32_t url_parse_hash_path(const char* text, uint32_t length, uint8_t* cid, uint8_t* gcid, uint64_t* size, char* name);
// Last path segment "<40 hex>_<decimal><.ext>" (ext not ".png"). 0 or -1.
int32_t url_parse_hash_name(const char* text, uint8_t* hash, uint64_t* number);
// 1 when the reply head is "HTTP/1.1 200 " with a Content-Type of a WAP page.
int32_t http_reply_is_wap_page(const char* head, uint32_t length);
