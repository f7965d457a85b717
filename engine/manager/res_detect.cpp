// Resource detection in web pages.
#include "engine/manager/res_detect.h"
#include "engine/manager/res_detect_test_hooks.h"

#include <regex.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

// ---- module state (task-manager thread) ----
DETECT_RULE_SET* g_regex_set = nullptr;
// An installed set belongs to this module, which frees it when another one replaces it.
DETECT_RULE_SET* g_string_set = nullptr;
// Scheme and host of the page without a closing "/", used to complete links that begin with "/".
char g_origin[64];
char g_page_url[1024];
// Text of the last pattern that failed to compile; a later success does not clear it or the
// status.
char g_regex_error[128];
int32_t g_regex_status = 0;

constexpr size_t npos = std::string_view::npos;

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of UTF-8 characters as
// they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// An empty search text is not found, unlike with string_view::find, which would report position 0.
size_t find_ci(std::string_view s, std::string_view what) {
    if (what.empty() || what.size() > s.size()) return npos;
    for (size_t i = 0; i + what.size() <= s.size(); ++i) {
        if (starts_with_ci(s.substr(i), what)) return i;
    }
    return npos;
}

// Copies at most cap - 1 bytes and terminates; cap must be at least 1. The cut may fall inside a
// UTF-8 character, so names pass through copy_utf8 afterwards.
void copy_view(char* dst, std::string_view src, size_t cap) {
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void copy_utf8(char* dst, const char* src, uint32_t cap) {
    uint32_t n = pw_utf8_prefix_len(src, cap - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// Frees from the inside out: the rules, their list, the site, then the list of sites and the set.
// The sentinel lies inside the set itself, so the set must go last.
void free_set(DETECT_RULE_SET* set) {
    if (set == nullptr) return;
    for (LIST_NODE* n = set->sentinel.next; n != &set->sentinel; n = n->next) {
        auto* site = static_cast<DETECT_SITE*>(n->data);
        if (site == nullptr) continue;
        for (LIST_NODE* r = site->rules.sentinel.next; r != &site->rules.sentinel; r = r->next) pw_free(r->data);
        list_clear(&site->rules);
        pw_free(site);
    }
    list_clear(set);
    pw_free(set);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// ---- one scan ----

struct Scan {
    // A view into the page string, which must outlive the scan and stay unchanged.
    std::string_view text;
    int32_t site = DETECT_SITE_OTHER;
    std::vector<DETECT_RESOURCE> records;
    // Keys of the records kept. For a link found twice the first record stays, so the order of
    // rules and scans decides whose name and size survive.
    std::unordered_set<uint32_t> keys;

    bool full() const { return records.size() >= DETECT_MAX_RESOURCES; }
    void commit(const DETECT_RESOURCE& rec, uint32_t key) {
        if (full()) return;
        if (keys.insert(key).second) records.push_back(rec);
    }
};

// Makes the record of a link text; false when it is dropped.
bool make_record(std::string_view link, DETECT_RESOURCE* rec, uint32_t* key) {
    // An overlong link is dropped, not cut, because a shortened one would point elsewhere.
    if (link.empty() || link.size() >= LINK_TEXT_BUF) return false;
    char text[LINK_TEXT_BUF];
    copy_view(text, link, sizeof(text));
    int32_t cls = link_classify(text);
    if (cls == LINK_CLASS_NONE) return false;
    // An ed2k link whose "|" separators are written as "%7C" or "%7c" needs them restored before
    // link_to_resource takes it apart.
    if (cls == LINK_CLASS_ED2K && starts_with_ci(text, "ed2k://%7")) ozr_unescape_ed2k_separators(text);
    // A link given as a bare name is completed from the page's URL, and its class then changes to
    // the matching absolute one.
    if (cls == LINK_CLASS_NAME_FILE || cls == LINK_CLASS_NAME_TORRENT) {
        char resolved[LINK_TEXT_BUF];
        if (detect_resolve_url(text, resolved) != 0) return false;
        std::memcpy(text, resolved, std::strlen(resolved) + 1);
        cls = cls == LINK_CLASS_NAME_FILE ? LINK_CLASS_HTTP_FILE : LINK_CLASS_TORRENT_URL;
    }
    return link_to_resource(text, cls, rec, key) == 0;
}

// The extension of the record's current name ("" when none).
std::string name_ext(const DETECT_RESOURCE* rec) {
    // The dot is part of the result: "a.tar.gz" gives ".gz".
    const char* dot = std::strrchr(rec->name, '.');
    return dot != nullptr ? std::string(dot) : std::string();
}

// Takes a name found on the page: normalised, sanitised, UTF-8, at most 511
// bytes, keeping the extension the record's name had from the URL.
void apply_found_name(DETECT_RESOURCE* rec, std::string_view raw) {
    if (raw.empty()) return;
    // Read before the name is replaced, as it comes from the old one.
    const std::string ext = name_ext(rec);
    char work[URL_FILE_NAME_BUF];
    copy_view(work, raw, sizeof(work));
    file_name_normalize(work, "");
    file_name_sanitize(work, "");
    char conv[LINK_NAME_BUF * 2];
    uint32_t cap = sizeof(conv) - 1;
    const char* name = work;
    // When the conversion fails the name is used with its bytes as they are.
    if (charset_to_utf8(work, static_cast<uint32_t>(std::strlen(work)), conv, &cap) == 0) {
        conv[cap < sizeof(conv) ? cap : sizeof(conv) - 1] = '\0';
        name = conv;
    }
    std::string result(name);
    // A name already ending in the extension, in any case, stays: for ".mkv", "Film.MKV" is kept
    // and "Film" becomes "Film.mkv".
    if (!ext.empty() &&
        (result.size() < ext.size() || pw_strcasecmp(result.c_str() + result.size() - ext.size(), ext.c_str()) != 0)) {
        // The stem is shortened, not the extension: of 511 bytes ".mkv" leaves 507 for the stem.
        size_t room = LINK_NAME_BUF - 1 - ext.size();
        if (result.size() > room) result.resize(pw_utf8_prefix_len(result.c_str(), static_cast<uint32_t>(room)));
        result += ext;
    }
    copy_utf8(rec->name, result.c_str(), LINK_NAME_BUF);
}

// title="..." beginning within 9 characters after the link's end.
void detect_name_from_title(const Scan& s, size_t link_end, DETECT_RESOURCE* rec) {
    constexpr std::string_view key = "title=\"";
    // The window is 9 characters plus the length of the key, so the key fits when it starts at
    // offset 0 to 9. After a closing quote and a space, as in href="..." title="...", it starts at
    // offset 2. link_end must not lie past the end of the text, or substr throws.
    std::string_view window = s.text.substr(link_end, 9 + key.size());
    size_t at = window.find(key);
    if (at == npos) return;
    size_t b = link_end + at + key.size();
    size_t e = s.text.find('"', b);
    if (e == npos) return;
    size_t len = e - b;
    // A longer title is cut to 494 bytes, not dropped.
    if (len > 494) len = 494;
    apply_found_name(rec, s.text.substr(b, len));
}

// The first <h1> heading of the page.
void detect_name_from_h1(const Scan& s, DETECT_RESOURCE* rec) {
    size_t h = s.text.find("<h1");
    if (h == npos) return;
    size_t b = s.text.find('>', h);
    if (b == npos) return;
    ++b;
    size_t e = s.text.find("</h1>", b);
    // A heading of 512 bytes or more is passed over and the record keeps the name it has.
    if (e == npos || e - b >= 512) return;
    apply_found_name(rec, s.text.substr(b, e - b));
}

// Quoted value of attr (e.g. name=") in text; the last one when last.
std::string_view quoted_attr(std::string_view text, std::string_view attr, bool last) {
    // Searching from the back gives the attribute nearest before the link, so that of an earlier
    // field is not taken.
    size_t at = last ? text.rfind(attr) : text.find(attr);
    if (at == npos) return {};
    size_t b = at + attr.size();
    size_t e = text.find('"', b);
    if (e == npos) return {};
    return text.substr(b, e - b);
}

// Names on the video catalogue: from the form field that carries the link,
// or from the text after it in a script argument list.
void detect_name_from_value(const Scan& s, size_t link_start, size_t link_end, DETECT_RESOURCE* rec) {
    if (link_start >= 7 && s.text.substr(link_start - 7, 7) == "value=\"") {
        size_t from = link_start > 507 ? link_start - 507 : 0;
        std::string_view before = s.text.substr(from, link_start - from);
        std::string_view name = quoted_attr(before, "name=\"", true);
        if (name.empty()) return;
        std::string full(name);
        // The id is looked for from the tag's own "<" up to the link, so an id of another tag does
        // not count.
        size_t tag = s.text.rfind('<', link_start);
        if (tag != npos) {
            std::string_view id = quoted_attr(s.text.substr(tag, link_start - tag), "id=\"", false);
            for (const char* res : {"1080p", "720p", "480p", "320p"}) {
                if (find_ci(id, res) != npos) {
                    size_t dot = full.rfind('.');
                    if (dot == std::string::npos)
                        full += res;
                    else
                        full.insert(dot, res);
                    break;
                }
            }
        }
        apply_found_name(rec, full);
        return;
    }
    if (s.text.substr(link_end, 4) == "', '") {
        size_t b = link_end + 4;
        size_t e = s.text.find('\'', b);
        if (e == npos || e == b || e - b > 495) return;
        apply_found_name(rec, s.text.substr(b, e - b));
    }
}

// Names found beside a link by the prefix and href scans.
void find_name(const Scan& s, int32_t form_class, size_t link_start, size_t link_end, DETECT_RESOURCE* rec) {
    // On the catalogue site a link far enough into the page gets its name from the form field or
    // argument list alone. Elsewhere just links of class LINK_CLASS_KELVASH get a name from the
    // page; others keep the one from their URL.
    if (s.site == DETECT_SITE_CATALOGUE && link_start > 512) {
        detect_name_from_value(s, link_start, link_end, rec);
        return;
    }
    if (form_class == LINK_CLASS_KELVASH) {
        if (s.site == DETECT_SITE_DOWNLOAD_OTHER)
            detect_name_from_h1(s, rec);
        else
            detect_name_from_title(s, link_end, rec);
    }
}

bool is_installer(std::string_view link) { return link.find(DETECT_INSTALLER_PATH) != npos; }

// End of a link found by its prefix; npos when none.
size_t detect_link_end(std::string_view text, size_t start, int32_t form_class) {
    bool open = false;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' || c == '"' || c == '<' || c == '>' || c == '#' || is_space(c)) return i;
        if (c == '(') open = true;
        if (c == ')' && !open) return i;
    }
    // No delimiter came before the end of the text, which may have cut the link. An ed2k link then
    // ends before "|p=" and a magnet link before its last parameter; other forms give no link.
    std::string_view rest = text.substr(start);
    if (form_class == LINK_CLASS_ED2K) {
        size_t p = rest.find("|p=");
        if (p != npos) return start + p;
    }
    if (form_class == LINK_CLASS_MAGNET) {
        size_t p = rest.rfind('&');
        if (p != npos) return start + p;
    }
    return npos;
}

struct Form {
    const char* prefix;
    int32_t cls;
};
// Each form is scanned over the whole page in this order, so when the record limit is reached the
// later forms lose out.
constexpr Form kForms[] = {
    {"http://", LINK_CLASS_HTTP_FILE}, {"ftp://", LINK_CLASS_FTP},      {"kelvash://", LINK_CLASS_KELVASH},
    {"ed2k://", LINK_CLASS_ED2K},      {"magnet:?", LINK_CLASS_MAGNET},
};

// A scheme found at p of the text starts a link only when it is not the end
// of a longer scheme ("ftp://" inside "sftp://").
bool starts_scheme(std::string_view text, size_t p) {
    if (p == 0) return true;
    const char c = text[p - 1];
    const bool scheme_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    return !scheme_char;
}

// Finds the links of one form by their prefix, in the exact case of the table, and commits a
// record for each one that passes the filters.
void prefix_scan(Scan& s, const Form& form) {
    const std::string_view prefix = form.prefix;
    size_t pos = 0;
    while (!s.full()) {
        size_t p = s.text.find(prefix, pos);
        if (p == npos) break;
        if (!starts_scheme(s.text, p)) {
            pos = p + 1;
            continue;
        }
        size_t end = detect_link_end(s.text, p, form.cls);
        // No usable end was found in the rest of the page, so the scan of this form stops here.
        if (end == npos) break;
        // The search goes on at least one character further, so the loop makes progress whatever
        // end came back.
        pos = end > p ? end : p + 1;
        std::string_view link = s.text.substr(p, end - p);
        if (link.size() >= LINK_TEXT_BUF || link.size() <= 10) continue;
        if (link.find(prefix, prefix.size()) != npos) continue;
        // A page holds many plain http links to other pages; those that do not look like a file
        // are left out.
        if (form.cls == LINK_CLASS_HTTP_FILE &&
            detect_link_has_file_ext(link.data(), static_cast<uint32_t>(link.size())) == 0)
            continue;
        if (is_installer(link)) continue;
        DETECT_RESOURCE rec;
        uint32_t key = 0;
        if (!make_record(link, &rec, &key)) continue;
        find_name(s, form.cls, p, end, &rec);
        s.commit(rec, key);
    }
}

// Takes quoted link attributes, which also gives relative links that have no scheme for
// prefix_scan to find. Links already recorded are dropped by their key in commit.
void href_scan(Scan& s) {
    constexpr std::string_view key = "ref=\"";
    size_t pos = 0;
    while (!s.full()) {
        size_t p = s.text.find(key, pos);
        if (p == npos) break;
        size_t b = p + key.size();
        size_t e = s.text.find('"', b);
        if (e == npos) break;
        pos = e + 1;
        std::string_view link = s.text.substr(b, e - b);
        if (link.empty() || link.size() >= LINK_TEXT_BUF || is_installer(link)) continue;
        DETECT_RESOURCE rec;
        uint32_t k = 0;
        if (!make_record(link, &rec, &k)) continue;
        // The link text decides here, because the record's class is the one link_to_resource set,
        // and find_name needs to know the form on the page.
        int32_t form = starts_with_ci(link, "kelvash://") ? LINK_CLASS_KELVASH : static_cast<int32_t>(rec.link_class);
        find_name(s, form, b, e, &rec);
        s.commit(rec, k);
    }
}

void ftp_scan(Scan& s) {
    size_t pos = 0;
    while (!s.full()) {
        size_t p = s.text.find("ftp://", pos);
        if (p == npos) break;
        if (!starts_scheme(s.text, p)) {
            pos = p + 1;
            continue;
        }
        size_t amp = s.text.find('&', p);
        if (amp == npos) break;
        pos = amp + 1;
        if (amp - p >= LINK_TEXT_BUF) continue;
        DETECT_RESOURCE rec;
        uint32_t key = 0;
        if (make_record(s.text.substr(p, amp - p), &rec, &key)) s.commit(rec, key);
    }
}

// ---- record edits of the site rules ----

void set_name(DETECT_RESOURCE* rec, std::string_view name) {
    // An empty field keeps the name from the URL. A found name replaces the old one with its
    // extension, so an extension step has to follow.
    if (name.empty()) return;
    char tmp[LINK_NAME_BUF];
    copy_view(tmp, name, sizeof(tmp));
    copy_utf8(rec->name, tmp, LINK_NAME_BUF);
}

// Goes before the last dot, or in brackets when there is none: "HD" turns "film.mkv" into
// "filmHD.mkv" and "film" into "film(HD)". It runs before the extension steps, which work on the
// end of the name.
void add_to_name(DETECT_RESOURCE* rec, std::string_view addition) {
    if (addition.empty()) return;
    std::string name(rec->name);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        name += '(';
        name += addition;
        name += ')';
    } else
        name.insert(dot, addition);
    copy_utf8(rec->name, name.c_str(), LINK_NAME_BUF);
}

// Whatever follows the last dot of the name is dropped first: "film.avi" with "mkv" gives
// "film.mkv". The file kind is set anew, so it matches the new extension and not the URL.
void replace_ext(DETECT_RESOURCE* rec, std::string_view ext) {
    if (ext.empty()) return;
    std::string e(ext);
    if (e[0] != '.') e.insert(e.begin(), '.');
    std::string name(rec->name);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    // An extension as long as the whole buffer leaves no room for the stem; the test keeps the
    // subtraction from wrapping.
    size_t room = LINK_NAME_BUF - 1 > e.size() ? LINK_NAME_BUF - 1 - e.size() : 0;
    if (name.size() > room) name.resize(pw_utf8_prefix_len(name.c_str(), static_cast<uint32_t>(room)));
    name += e;
    copy_utf8(rec->name, name.c_str(), LINK_NAME_BUF);
    rec->file_kind = static_cast<uint32_t>(file_kind_by_extension(e.c_str()));
}

// Without an extension rule, the URL's extension is kept on the name.
void keep_url_ext(DETECT_RESOURCE* rec) {
    const char* dot = std::strrchr(rec->url, '.');
    if (dot == nullptr) return;
    size_t n = std::strcspn(dot, "?#&/");
    if (n < 2 || n > 15) return;
    std::string ext(dot, n);
    size_t len = std::strlen(rec->name);
    // The name already ends in the extension, so just the file kind is set.
    if (len >= ext.size() && pw_strcasecmp(rec->name + len - ext.size(), ext.c_str()) == 0) {
        rec->file_kind = static_cast<uint32_t>(file_kind_by_extension(ext.c_str()));
        return;
    }
    std::string name(rec->name);
    size_t room = LINK_NAME_BUF - 1 - ext.size();
    if (name.size() > room) name.resize(pw_utf8_prefix_len(name.c_str(), static_cast<uint32_t>(room)));
    name += ext;
    copy_utf8(rec->name, name.c_str(), LINK_NAME_BUF);
    rec->file_kind = static_cast<uint32_t>(file_kind_by_extension(ext.c_str()));
}

// Blocks of a rule: [start, end) ranges of the page.
template <typename FindBlock>
std::vector<std::pair<size_t, size_t>> blocks_of(std::string_view text, bool whole, FindBlock find_block) {
    std::vector<std::pair<size_t, size_t>> blocks;
    // Without both block markers the page is one block. As a rule makes at most one record per
    // block, such a rule gives at most one resource.
    if (whole) {
        blocks.emplace_back(0, text.size());
        return blocks;
    }
    size_t pos = 0;
    while (blocks.size() < DETECT_MAX_RESOURCES) {
        size_t b = 0, e = 0, next = 0;
        // find_block must put next beyond pos; otherwise the same block would be added until the
        // limit.
        if (!find_block(pos, &b, &e, &next)) break;
        blocks.emplace_back(b, e);
        pos = next;
    }
    return blocks;
}

// ---- regular-expression rules ----

class Expr {
  public:
    // An empty pattern is not given and matches nothing. One that fails to compile is given but
    // also matches nothing, so a broken suffix pattern still keeps keep_url_ext from running.
    explicit Expr(const char* pattern) {
        if (pattern == nullptr || pattern[0] == '\0') return;
        given_ = true;
        int rc = regcomp(&re_, pattern, REG_EXTENDED);
        if (rc != 0) {
            regerror(rc, &re_, g_regex_error, sizeof(g_regex_error));
            g_regex_status = rc;
            LOG_WARN("detect", "rule pattern not compiled: %s", g_regex_error);
            return;
        }
        ok_ = true;
    }
    ~Expr() {
        if (ok_) regfree(&re_);
    }
    // The object owns what regcomp allocated, and a copy would free it a second time.
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    bool given() const { return given_; }
    // The first group (else the whole match) within text[b, e).
    bool first_group(std::string_view text, size_t b, size_t e, std::string_view* out) const {
        if (!ok_) return false;
        regmatch_t m[2];
        // With REG_STARTEND regexec takes the range to search from m[0]. A block can thus be
        // searched in place without a terminating NUL, and the offsets found count from the start
        // of the whole text.
        m[0].rm_so = static_cast<regoff_t>(b);
        m[0].rm_eo = static_cast<regoff_t>(e);
        if (regexec(&re_, text.data(), 2, m, REG_STARTEND) != 0) return false;
        // A group that took no part has offset -1, as has a pattern without groups; the whole
        // match is used then. On "size: 42" both "size: ([0-9]+)" and "[0-9]+" give "42".
        const regmatch_t& g = m[1].rm_so >= 0 ? m[1] : m[0];
        if (g.rm_so < 0 || g.rm_eo < g.rm_so) return false;
        *out = text.substr(static_cast<size_t>(g.rm_so), static_cast<size_t>(g.rm_eo - g.rm_so));
        return true;
    }
    bool matches(const char* s) const {
        if (!ok_) return false;
        return regexec(&re_, s, 0, nullptr, 0) == 0;
    }

  private:
    regex_t re_{};
    bool given_ = false;
    bool ok_ = false;
};

// Makes at most one record per block: the link first, then name, addition, extension and size. A
// block without a usable link is skipped.
void apply_regex_rule(Scan& s, const DETECT_REGEX_RULE& rule) {
    Expr url(rule.download_url), name(rule.name), append(rule.name_append), suffix(rule.suffix), size(rule.file_size);
    std::string_view page_name, page_size;
    bool have_page_name = false, have_page_size = false;
    // In scheme 2 name and size are taken once from the whole page and given to each record;
    // otherwise they are searched in the record's own block.
    if (rule.matching_scheme == 2) {
        have_page_name = name.first_group(s.text, 0, s.text.size(), &page_name);
        have_page_size = size.first_group(s.text, 0, s.text.size(), &page_size);
    }
    const std::string_view bs = rule.block_start, be = rule.block_end;
    // A block includes both markers, and the next search starts behind it, so blocks do not
    // overlap.
    auto blocks = blocks_of(s.text, bs.empty() || be.empty(), [&](size_t pos, size_t* b, size_t* e, size_t* next) {
        size_t a = s.text.find(bs, pos);
        if (a == npos) return false;
        size_t z = s.text.find(be, a + bs.size());
        if (z == npos) return false;
        *b = a;
        *e = z + be.size();
        *next = *e;
        return true;
    });
    for (const auto& [b, e] : blocks) {
        if (s.full()) break;
        std::string_view link;
        if (!url.first_group(s.text, b, e, &link)) continue;
        DETECT_RESOURCE rec;
        uint32_t key = 0;
        if (!make_record(link, &rec, &key)) continue;
        std::string_view v;
        if (rule.matching_scheme == 2) {
            if (have_page_name) set_name(&rec, page_name);
            if (have_page_size) rec.file_size = size_text_to_bytes(std::string(page_size).c_str());
        } else if (name.first_group(s.text, b, e, &v)) {
            set_name(&rec, v);
        }
        if (append.first_group(s.text, b, e, &v)) add_to_name(&rec, v);
        // A given suffix pattern that finds nothing leaves the name as it is; the URL's extension
        // is used when the rule has no such pattern.
        if (suffix.given()) {
            if (suffix.first_group(s.text, b, e, &v)) replace_ext(&rec, v);
        } else {
            keep_url_ext(&rec);
        }
        if (rule.matching_scheme != 2 && size.first_group(s.text, b, e, &v))
            rec.file_size = size_text_to_bytes(std::string(v).c_str());
        s.commit(rec, key);
    }
}

// ---- string rules ----

// The field of a delimiter pair within text[b, e); false when not set or
// not found.
bool find_field(std::string_view text, size_t b, size_t e, const DETECT_STRING_PAIR& pair, std::string_view* out,
                size_t* after = nullptr) {
    // The arrays may be filled to the last byte without a NUL, hence the bounded lengths.
    const std::string_view st(pair.start, strnlen(pair.start, sizeof(pair.start)));
    const std::string_view en(pair.end, strnlen(pair.end, sizeof(pair.end)));
    if (st.empty() || en.empty()) return false;
    std::string_view area = text.substr(b, e - b);
    size_t a = area.find(st);
    if (a == npos) return false;
    size_t z = area.find(en, a + st.size());
    if (z == npos) return false;
    // For the pair "<b>" and "</b>" the text "<b>Film</b>" gives "Film"; with include_start set it
    // gives "<b>Film".
    size_t from = pair.include_start != 0 ? a : a + st.size();
    size_t to = pair.include_end != 0 ? z + en.size() : z;
    *out = area.substr(from, to - from);
    // Behind the end delimiter even when that is not part of the field, so the next search does
    // not meet it again.
    if (after != nullptr) *after = b + z + en.size();
    return true;
}

// Works like apply_regex_rule with delimiter pairs. Scheme 1 takes name and size from the block, 2
// the name from the page and the size from the block, 3 both from the page. With another scheme
// the name stays that of the URL and the size comes from the block.
void apply_string_rule(Scan& s, const DETECT_STRING_RULE& rule) {
    const size_t all = s.text.size();
    std::string_view page_name, page_size, v;
    bool have_page_name = false, have_page_size = false;
    if (rule.matching_scheme == 2 || rule.matching_scheme == 3) {
        // A name that does not fit the name buffer points to a wrong delimiter match and counts as
        // not found, as does a size text over 15 bytes below.
        have_page_name = find_field(s.text, 0, all, rule.name, &page_name) && page_name.size() < LINK_NAME_BUF;
    }
    if (rule.matching_scheme == 3) {
        have_page_size =
            find_field(s.text, 0, all, rule.file_size, &page_size) && !page_size.empty() && page_size.size() <= 15;
    }
    const bool whole = rule.block.start[0] == '\0' || rule.block.end[0] == '\0';
    auto blocks = blocks_of(s.text, whole, [&](size_t pos, size_t* b, size_t* e, size_t* next) {
        // This view points into s.text, so the pointer difference below gives the block's offset
        // in the page.
        std::string_view blk;
        size_t after = 0;
        if (!find_field(s.text, pos, all, rule.block, &blk, &after)) return false;
        *b = static_cast<size_t>(blk.data() - s.text.data());
        *e = *b + blk.size();
        *next = after;
        return true;
    });
    // On such a page a scheme 1 block without a name is dropped; on other pages the record keeps
    // the name from its URL.
    const bool bt_index_page = std::strstr(g_page_url, DETECT_BT_INDEX_SITE_WORD) != nullptr;
    for (const auto& [b, e] : blocks) {
        if (s.full()) break;
        std::string_view link;
        if (!find_field(s.text, b, e, rule.download_url, &link)) continue;
        DETECT_RESOURCE rec;
        uint32_t key = 0;
        if (!make_record(link, &rec, &key)) continue;
        if (rule.matching_scheme == 1) {
            bool found = find_field(s.text, b, e, rule.name, &v) && v.size() < LINK_NAME_BUF;
            if (found)
                set_name(&rec, v);
            else if (bt_index_page)
                continue;
        } else if (have_page_name) {
            set_name(&rec, page_name);
        }
        if (find_field(s.text, b, e, rule.name_append, &v)) add_to_name(&rec, v);
        if (rule.suffix.start[0] != '\0' && rule.suffix.end[0] != '\0') {
            if (find_field(s.text, b, e, rule.suffix, &v) && !v.empty() && v.size() <= 15) replace_ext(&rec, v);
        } else {
            keep_url_ext(&rec);
        }
        if (rule.matching_scheme == 3) {
            if (have_page_size) rec.file_size = size_text_to_bytes(std::string(page_size).c_str());
        } else if (find_field(s.text, b, e, rule.file_size, &v) && !v.empty() && v.size() <= 15) {
            rec.file_size = size_text_to_bytes(std::string(v).c_str());
        }
        s.commit(rec, key);
    }
}

// Applies the first site of the set that names the page; true when one did.
bool apply_regex_set(Scan& s) {
    // The first site whose pattern matches the page URL decides. It counts as applied even when
    // its rules find nothing, and scan_text then leaves out the general scans.
    if (g_regex_set == nullptr) return false;
    for (LIST_NODE* n = g_regex_set->sentinel.next; n != &g_regex_set->sentinel; n = n->next) {
        const auto* site = static_cast<const DETECT_SITE*>(n->data);
        if (site == nullptr) continue;
        char pattern[sizeof(site->url)];
        copy_view(pattern, std::string_view(site->url, strnlen(site->url, sizeof(site->url) - 1)), sizeof(pattern));
        Expr re(pattern);
        if (!re.matches(g_page_url)) continue;
        for (LIST_NODE* r = site->rules.sentinel.next; r != &site->rules.sentinel; r = r->next) {
            if (r->data != nullptr) apply_regex_rule(s, *static_cast<const DETECT_REGEX_RULE*>(r->data));
        }
        return true;
    }
    return false;
}

bool apply_string_set(Scan& s) {
    if (g_string_set == nullptr) return false;
    for (LIST_NODE* n = g_string_set->sentinel.next; n != &g_string_set->sentinel; n = n->next) {
        const auto* site = static_cast<const DETECT_SITE*>(n->data);
        if (site == nullptr) continue;
        std::string_view pattern(site->url, strnlen(site->url, sizeof(site->url) - 1));
        // An empty pattern would be found in each URL and claim the page for this site, so it is
        // skipped.
        if (pattern.empty() || std::string_view(g_page_url).find(pattern) == npos) continue;
        for (LIST_NODE* r = site->rules.sentinel.next; r != &site->rules.sentinel; r = r->next) {
            if (r->data != nullptr) apply_string_rule(s, *static_cast<const DETECT_STRING_RULE*>(r->data));
        }
        return true;
    }
    return false;
}

// ---- result order ----

int32_t group_of(const DETECT_RESOURCE& r) {
    // Lower numbers come first in the result. For http and similar links the file kind decides,
    // and kinds without a case of their own go last.
    switch (static_cast<int32_t>(r.link_class)) {
        case LINK_CLASS_FTP:
            return 0;
        case LINK_CLASS_ED2K:
            return 1;
        case LINK_CLASS_TORRENT_URL:
            return 5;
        case LINK_CLASS_MAGNET:
            return 6;
        case LINK_CLASS_NAME_FILE:
            return 7;
        case LINK_CLASS_HTTP_FILE:
        case LINK_CLASS_KELVASH:
        case LINK_CLASS_NAME_TORRENT:
            switch (static_cast<int32_t>(r.file_kind)) {
                case FILE_KIND_AUDIO:
                    return 2;
                case FILE_KIND_ARCHIVE:
                    return 3;
                case FILE_KIND_DOCUMENT:
                    return 4;
                default:
                    return 8;
            }
        default:
            return 8;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Natural order: runs of up to ten digits compare as numbers. <0, 0, >0.
int natural_compare(const char* a, const char* b) {
    // "ep2" sorts before "ep10" because 2 is less than 10, where a plain byte comparison says the
    // reverse. "07" and "7" compare as equal.
    while (*a != '\0' && *b != '\0') {
        if (is_digit(*a) && is_digit(*b)) {
            uint64_t x = 0, y = 0;
            int i = 0;
            // Ten digits fit easily in 64 bits; the rest of a longer run is compared as a further
            // number in the next pass.
            for (; i < 10 && is_digit(*a); ++i, ++a) x = x * 10 + static_cast<uint64_t>(*a - '0');
            for (i = 0; i < 10 && is_digit(*b); ++i, ++b) y = y * 10 + static_cast<uint64_t>(*b - '0');
            if (x != y) return x < y ? -1 : 1;
            continue;
        }
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++a;
        ++b;
    }
    if (*a == *b) return 0;
    // One text is the beginning of the other, and the shorter one sorts first.
    return *a == '\0' ? -1 : 1;
}

// Sorts by group, then longer names first, then natural order downwards, so "ep03" comes before
// "ep02". Indices are sorted instead of the large records, and equal ones keep the order in which
// they were found.
void order_records(std::vector<DETECT_RESOURCE>& v) {
    if (v.size() < 2) return;
    std::vector<size_t> idx(v.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
        const DETECT_RESOURCE& a = v[x];
        const DETECT_RESOURCE& b = v[y];
        int32_t ga = group_of(a), gb = group_of(b);
        if (ga != gb) return ga < gb;
        size_t la = strnlen(a.name, sizeof(a.name)), lb = strnlen(b.name, sizeof(b.name));
        if (la != lb) return la > lb;
        return natural_compare(a.name, b.name) > 0;
    });
    std::vector<DETECT_RESOURCE> out;
    out.reserve(v.size());
    for (size_t i : idx) out.push_back(v[i]);
    v.swap(out);
}

// ---- page input ----

// Reads at most DETECT_MAX_PAGE_BYTES of the file.
int32_t read_page(const char* path, std::string* page) {
    // An empty file gives OZR_ERR_NO_FILE_SIZE, and a larger one is cut at the limit without an
    // error.
    int32_t fd = -1;
    int32_t ret = pw_open(path, 2, &fd);
    if (ret != 0) return ret;
    uint64_t size = 0;
    ret = pw_file_size(fd, &size);
    if (ret == 0 && size == 0) ret = OZR_ERR_NO_FILE_SIZE;
    if (ret == 0) {
        size_t want = size < DETECT_MAX_PAGE_BYTES ? static_cast<size_t>(size) : DETECT_MAX_PAGE_BYTES;
        page->resize(want);
        size_t got = 0;
        // One read may give less than asked, so it is repeated until the wanted size, the end of
        // the file or an error.
        while (got < want) {
            uint32_t n = 0;
            ret = pw_read(fd, page->data() + got, static_cast<uint32_t>(want - got), &n);
            if (ret != 0 || n == 0) break;
            got += n;
        }
        page->resize(got);
        if (ret == 0 && got == 0) ret = OZR_ERR_NO_FILE_SIZE;
    }
    pw_close(fd);
    return ret;
}

// Inflates a gzip page into out, at most DETECT_MAX_PAGE_BYTES of it.
// 0; -1 for data that is no gzip stream or does not inflate.
int32_t gunzip_page(const std::string& in, std::string* out) {
    // A gzip file has at least a 10-byte header and an 8-byte trailer, which makes the 18.
    if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1F || static_cast<unsigned char>(in[1]) != 0x8B)
        return ERR_GENERIC;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip format and no other.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return ERR_GENERIC;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    out->clear();
    char chunk[16384];
    int rc = Z_OK;
    // The limit applies to the inflated size, so a small file cannot grow without bound. Reaching
    // it counts as success with the page cut there.
    while (rc == Z_OK && out->size() < DETECT_MAX_PAGE_BYTES) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        size_t n = sizeof(chunk) - zs.avail_out;
        size_t room = DETECT_MAX_PAGE_BYTES - out->size();
        out->append(chunk, n < room ? n : room);
        if (rc == Z_OK && n == 0 && zs.avail_in == 0) break;  // truncated stream
    }
    inflateEnd(&zs);
    if (rc == Z_STREAM_END || out->size() >= DETECT_MAX_PAGE_BYTES) return 0;
    return ERR_GENERIC;
}

int32_t scan_text(std::string& page, uint32_t* count, DETECT_RESOURCE** resources) {
    // The scans work on C texts: NUL bytes inside the page become spaces.
    std::replace(page.begin(), page.end(), '\0', ' ');
    Scan s;
    // Set after the NUL bytes were replaced; the view stays good as long as page is not changed or
    // freed.
    s.text = page;
    s.site = detect_named_site(g_page_url);
    try {
        // Both sets are tried, the regular expressions first, so for a link found by both their
        // record stays. The general scans below run when neither set names the page.
        const bool by_regex = apply_regex_set(s);
        const bool by_string = apply_string_set(s);
        if (!by_regex && !by_string) {
            switch (s.site) {
                case DETECT_SITE_VIDEO_OTHER:
                    ftp_scan(s);
                    break;
                // A page of this site gives nothing unless a rule set names it.
                case DETECT_SITE_FILE_SHARE:
                    break;
                default:
                    for (const Form& f : kForms) prefix_scan(s, f);
                    href_scan(s);
                    break;
            }
        }
        // The ordered copy is swapped in at the very end, so when memory runs out here the
        // unsorted records are still whole.
        order_records(s.records);
    } catch (const std::bad_alloc&) {
        // Out of memory: the records gathered so far are handed out.
    }
    *count = static_cast<uint32_t>(s.records.size());
    if (s.records.empty()) return 0;
    void* mem = nullptr;
    // The array handed out comes from pw_malloc and passes to the caller; with no records the
    // pointer stays null and the result is 0.
    int32_t ret = pw_malloc(s.records.size() * sizeof(DETECT_RESOURCE), &mem);
    if (ret != 0) {
        *count = 0;
        return ret;
    }
    std::memcpy(mem, s.records.data(), s.records.size() * sizeof(DETECT_RESOURCE));
    *resources = static_cast<DETECT_RESOURCE*>(mem);
    return 0;
}

}  // namespace

// ---- public operations ----

void detect_set_page(const char* page_url) {
    // Sets the page that link resolving, the named sites and the site rules refer to; a null URL
    // clears it.
    g_page_url[0] = '\0';
    g_origin[0] = '\0';
    if (page_url == nullptr) return;
    copy_view(g_page_url, page_url, sizeof(g_page_url));
    std::string_view url(g_page_url);
    // The origin ends at the first "/" after the scheme's "://" (after the
    // first seven characters for a text without one).
    size_t host = url.find("://");
    host = host != npos ? host + 3 : (url.size() > 7 ? 7 : url.size());
    size_t slash = url.find('/', host);
    copy_view(g_origin, url.substr(0, slash == npos ? url.size() : slash), sizeof(g_origin));
}

int32_t detect_resolve_url(const char* link, char* out) {
    if (link == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    out[0] = '\0';
    std::string result;
    std::string_view l(link);
    if (l.find("://") != npos && l.find("://") < l.find('/')) {
        result = l;  // already absolute (another scheme than http://)
    } else if (l.substr(0, 2) == "//") {
        std::string_view page(g_page_url);
        size_t colon = page.find("://");
        result = std::string(colon != npos ? page.substr(0, colon + 1) : "http:") + std::string(l);
    } else if (!l.empty() && l[0] == '/') {
        result = std::string(g_origin) + std::string(l);
    } else {
        std::string_view page(g_page_url);
        // Query and fragment are cut off, since a "/" inside them must not count as the end of the
        // directory.
        page = page.substr(0, page.find_first_of("?#"));
        size_t host = page.find("://");
        host = host != npos ? host + 3 : 0;
        size_t last = page.rfind('/');
        if (last == npos || last < host)
            result = std::string(g_origin) + "/" + std::string(l);
        else
            result = std::string(page.substr(0, last + 1)) + std::string(l);
    }
    // A result that does not fit is refused, and out stays an empty string.
    if (result.size() >= LINK_TEXT_BUF) return ERR_GENERIC;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

// The index in the table is the site's number, so the table must keep the order of the DETECT_SITE
// values. The first entry found anywhere in the URL wins.
int32_t detect_named_site(const char* page_url) {
    if (page_url == nullptr) return DETECT_SITE_OTHER;
    for (int32_t i = 0; i < 5; ++i) {
        if (std::strstr(page_url, DETECT_NAMED_SITE_PREFIXES[i]) != nullptr) return i;
    }
    return DETECT_SITE_OTHER;
}

// "1,024KB" loses the comma and the B, K is the unit, and 1024 times 1024 gives 1048576. "500B"
// has a digit before the B and so no unit, and gives 500.
uint64_t size_text_to_bytes(const char* text) {
    if (text == nullptr) return 0;
    std::string t;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ',') t += *p;
    }
    if (t.empty()) return 0;
    char unit = '\0';
    char last = t.back();
    if (last == 'B' || last == 'b') {
        t.pop_back();
        if (!t.empty() && !is_digit(t.back())) {
            unit = t.back();
            t.pop_back();
        }
    } else {
        // Without a closing B the last character is tried as the unit: the M of "700M" gives
        // 734003200 bytes. A digit here matches no unit and multiplies by 1.
        unit = last;
    }
    int32_t value = pw_atoi(t.c_str());
    // 0 stands for an unknown size.
    if (value <= 0) return 0;
    uint64_t mul = 1;
    switch (unit) {
        case 'G':
        case 'g':
            mul = 1073741824ull;
            break;
        case 'M':
        case 'm':
            mul = 1048576ull;
            break;
        case 'K':
        case 'k':
            mul = 1024ull;
            break;
        default:
            break;
    }
    // Widened before multiplying: the largest 32-bit value times 1 GB stays below 2 to the power
    // of 61.
    return static_cast<uint64_t>(value) * mul;
}

int32_t detect_link_has_file_ext(const char* link, uint32_t len) {
    if (link == nullptr) return 0;
    std::string_view l(link, strnlen(link, len));
    if (!starts_with_ci(l, "http://")) return 1;
    size_t dot = l.rfind('.');
    if (dot == npos) return 0;
    std::string ext(l.substr(dot));
    for (char& c : ext) c = lower(c);
    // Must come before the "htm" test, which could otherwise reject a link with this prefix.
    if (starts_with_ci(l, LINK_SITE_TORRENT_PAGE_PREFIX)) return 1;
    // Covers ".htm", ".html" and ".shtml" alike, also with a query behind them.
    if (ext.find("htm") != std::string::npos) return 0;
    size_t q = l.find('?');
    if (q != npos && q > 5) {
        std::string_view five = l.substr(q - 5, 5);
        if (five.find("htm") != npos || five.find("HTM") != npos) return 0;
    }
    std::string_view host = l.substr(7, l.substr(7).find_first_of("/?:#"));
    std::string_view suffix = LINK_SITE_OSTREL_SEND_HOST_SUFFIX;
    if (host.size() >= suffix.size() && find_ci(host.substr(host.size() - suffix.size()), suffix) == 0) return 1;
    return link_extension_match(ext.c_str()) >= 0 ? 1 : 0;
}

const char* detect_regex_last_error(int32_t* status) {
    if (status != nullptr) *status = g_regex_status;
    return g_regex_error;
}

// Takes over the set and frees the one before it. The set already installed must not be passed
// again, as it would be freed first. Null removes the rules.
int32_t ozr_set_detect_regex_rules(DETECT_RULE_SET* set) {
    free_set(g_regex_set);
    g_regex_set = set;
    return 0;
}

int32_t ozr_set_detect_string_rules(DETECT_RULE_SET* set) {
    free_set(g_string_set);
    g_string_set = set;
    return 0;
}

int32_t ozr_detect_install_regex_sites(DETECT_RULE_SET* set) { return ozr_set_detect_regex_rules(set); }
int32_t ozr_detect_install_string_sites(DETECT_RULE_SET* set) { return ozr_set_detect_string_rules(set); }

// Reads the page, inflates it when needed and scans it. Finding nothing is no error: the result is
// 0 with a count of 0. The page URL kept by the module changes only after the file was accepted as
// a page.
int32_t ozr_detect_resources_in_file(const char* path, const char* page_url, uint32_t* count,
                                     DETECT_RESOURCE** resources) {
    if (path == nullptr || page_url == nullptr || count == nullptr || resources == nullptr) return ERR_INVALID_ARGUMENT;
    *count = 0;
    *resources = nullptr;
    try {
        std::string page;
        int32_t ret = read_page(path, &page);
        if (ret != 0) return ret;
        // A gzip file is inflated once (told by its magic bytes: compressed
        // data holds "<" bytes by chance); what then holds no "<" is no page.
        const bool gz = page.size() >= 2 && static_cast<unsigned char>(page[0]) == 0x1F &&
                        static_cast<unsigned char>(page[1]) == 0x8B;
        if (!gz && page.find('<') == std::string::npos) return OZR_ERR_UNSUPPORTED_LINK;
        if (gz) {
            std::string inflated;
            ret = gunzip_page(page, &inflated);
            if (ret != 0) return ret;
            const bool gz_again = inflated.size() >= 2 && static_cast<unsigned char>(inflated[0]) == 0x1F &&
                                  static_cast<unsigned char>(inflated[1]) == 0x8B;
            // Data compressed twice is refused, not inflated again.
            if (gz_again || inflated.find('<') == std::string::npos) return OZR_ERR_UNSUPPORTED_LINK;
            page.swap(inflated);
        }
        // Must come before the scan, which reads the page URL and origin from the module state to
        // pick rules and complete links.
        detect_set_page(page_url);
        return scan_text(page, count, resources);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}
