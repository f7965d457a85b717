// Detection rule files: reading, the built-in site and installation.
#include "engine/services/detect_rules.h"

#include <cstdio>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/manager/download_manager.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"
#include "engine/services/ostrel_xml.h"
#include "platform/log.h"

namespace {

// Null when out of memory. No constructor runs, so T must be a plain record for which all zero
// bytes are a valid start: empty texts, null pointers, flags off.
template <typename T>
T* alloc_cleared() {
    void* p = nullptr;
    if (pw_malloc(sizeof(T), &p) != 0 || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// The nodes hold bare pointers, so the rules are freed through them before list_clear drops the
// nodes. Each rule is a single block, whichever kind it is.
void free_site(DETECT_SITE* site) {
    if (site == nullptr) return;
    for (LIST_NODE* r = site->rules.sentinel.next; r != &site->rules.sentinel; r = r->next) pw_free(r->data);
    list_clear(&site->rules);
    pw_free(site);
}

DETECT_RULE_SET* new_set() {
    auto* set = alloc_cleared<DETECT_RULE_SET>();
    if (set != nullptr) list_init(set);
    return set;
}

DETECT_SITE* new_site() {
    auto* site = alloc_cleared<DETECT_SITE>();
    if (site != nullptr) list_init(&site->rules);
    return site;
}

// A field of a rule: its text slot (with its size) and, in string rules,
// its include flag.
struct Field {
    char* text;
    uint32_t size;
    // Null for the fields of regex rules, which have no such flag.
    uint32_t* include;
};

// State of one read. list, site and rule own what they point to until on_end hands the rule to its
// site and the site to the list; what is still set after the parse is for read_rules to free.
struct RuleReader {
    // Has to stay the first member: the parser is given the address of head, and the callbacks
    // cast their context to RuleReader. Once its result is not 0 the callbacks take in nothing
    // more.
    OSTREL_XML_READ head;
    bool string_rules;
    // Sites and rules counted together over the whole document, including those of a list that a
    // later one replaced.
    uint32_t items;
    DETECT_RULE_SET* list;
    DETECT_SITE* site;
    // A DETECT_STRING_RULE or a DETECT_REGEX_RULE, as string_rules tells.
    void* rule;
    Field field;  // the field element being read (text null when none)
};

bool eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool regex_field(DETECT_REGEX_RULE* r, const char* name, Field* f) {
    static constexpr const char* kNames[] = {"start_string", "end_string", "download_url", "name",
                                             "name_append",  "suffix",     "file_size"};
    // Runs parallel to kNames: the index of the name picks the slot, so both arrays must keep the
    // same order and length.
    char* slots[] = {r->block_start, r->block_end, r->download_url, r->name, r->name_append, r->suffix, r->file_size};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (eq(name, kNames[i])) {
            *f = Field{slots[i], 128, nullptr};
            return true;
        }
    }
    return false;
}

bool string_field(DETECT_STRING_RULE* r, const char* name, Field* f) {
    static constexpr const char* kPairs[] = {"string", "download_url", "name", "name_append", "suffix", "file_size"};
    DETECT_STRING_PAIR* pairs[] = {&r->block, &r->download_url, &r->name, &r->name_append, &r->suffix, &r->file_size};
    for (size_t i = 0; i < sizeof kPairs / sizeof kPairs[0]; ++i) {
        // A matching prefix is not enough. name_append_start also begins with name, but the rest,
        // _append_start, is neither ending, so the loop goes on to name_append.
        const size_t n = std::strlen(kPairs[i]);
        if (std::strncmp(name, kPairs[i], n) != 0) continue;
        if (eq(name + n, "_start")) {
            *f = Field{pairs[i]->start, 64, &pairs[i]->include_start};
            return true;
        }
        if (eq(name + n, "_end")) {
            *f = Field{pairs[i]->end, 64, &pairs[i]->include_end};
            return true;
        }
    }
    return false;
}

// Counts first and compares afterwards, so DETECT_RULES_MAX_ITEMS items are still accepted and the
// next one fails the read.
bool count_item(RuleReader* rd) {
    if (++rd->items <= DETECT_RULES_MAX_ITEMS) return true;
    rd->head.result = OSTREL_XML_ERR_BAD_REPLY;
    return false;
}

// Gives each recognised element its object as v1: the set at depth 1, a site at 2, a rule at 3, a
// text slot at 4. Other elements keep a null v1, by which the remaining callbacks ignore them.
void on_start(void* ctx, void*, void*, int32_t depth, const char* name, void** v1, void** v2) {
    auto* rd = static_cast<RuleReader*>(ctx);
    *v1 = nullptr;
    *v2 = nullptr;
    // After an error nothing new is created, while elements already open can still reach on_end,
    // which frees their objects.
    if (rd->head.result != 0) return;
    if (depth > OSTREL_XML_MAX_DEPTH) {
        rd->head.result = OSTREL_XML_ERR_BAD_REPLY;
        return;
    }
    if (depth == 1 && eq(name, "special_websites_for_detect")) {
        // A later list replaces an earlier one.
        detect_rules_free_set(rd->list);
        rd->list = new_set();
        if (rd->list == nullptr) rd->head.result = ERR_OUT_OF_MEMORY;
        *v1 = rd->list;
    } else if (depth == 2 && eq(name, "website") && rd->list != nullptr && rd->site == nullptr) {
        if (!count_item(rd)) return;
        rd->site = new_site();
        if (rd->site == nullptr) rd->head.result = ERR_OUT_OF_MEMORY;
        *v1 = rd->site;
    } else if (depth == 3 && eq(name, "rule") && rd->site != nullptr && rd->rule == nullptr) {
        if (!count_item(rd)) return;
        // The kind is fixed for the whole read, so the casts at depth 4 can rely on string_rules.
        rd->rule = rd->string_rules ? static_cast<void*>(alloc_cleared<DETECT_STRING_RULE>())
                                    : static_cast<void*>(alloc_cleared<DETECT_REGEX_RULE>());
        if (rd->rule == nullptr) rd->head.result = ERR_OUT_OF_MEMORY;
        *v1 = rd->rule;
    } else if (depth == 4 && rd->rule != nullptr) {
        Field f{};
        const bool known = rd->string_rules ? string_field(static_cast<DETECT_STRING_RULE*>(rd->rule), name, &f)
                                            : regex_field(static_cast<DETECT_REGEX_RULE*>(rd->rule), name, &f);
        if (known) {
            rd->field = f;
            *v1 = rd->field.text;
        }
    }
}

// Runs after on_start for the same element, so v1 already names the object that the attribute
// belongs to.
void on_attr(void* ctx, void* v1, void*, int32_t depth, const char* name, const char* value) {
    auto* rd = static_cast<RuleReader*>(ctx);
    if (rd->head.result != 0 || v1 == nullptr || name == nullptr || value == nullptr) return;
    if (depth == 2 && v1 == rd->site && eq(name, "url")) {
        // A url that does not fit is left out whole instead of being cut. The cleared site
        // provides the terminator.
        if (pw_strlen(value) < sizeof rd->site->url) pw_strncpy(rd->site->url, value, sizeof rd->site->url - 1);
    } else if (depth == 3 && v1 == rd->rule && eq(name, "matching_scheme")) {
        // Both rule kinds start with their matching scheme.
        *static_cast<uint32_t*>(rd->rule) = static_cast<uint32_t>(pw_atoi(value));
    } else if (depth == 4 && v1 == rd->field.text && rd->field.include != nullptr && eq(name, "include") &&
               value[0] != '\0') {
        *rd->field.include = static_cast<uint32_t>(pw_atoi(value));
    }
}

void on_text(void* ctx, void* v1, void*, int32_t depth, const char* text) {
    auto* rd = static_cast<RuleReader*>(ctx);
    if (rd->head.result != 0 || depth != 4 || v1 == nullptr || v1 != rd->field.text || text == nullptr) return;
    const uint32_t n = pw_strlen(text);
    // The terminator is copied too. A slot of 64 bytes takes up to 63 characters; a longer text is
    // skipped and the slot keeps what it had.
    if (n >= 1 && n <= rd->field.size - 1) std::memcpy(rd->field.text, text, n + 1);
}

// Children end before their parents, so a rule joins its site before the site joins the list. A
// successful push passes ownership on, and clearing the pointer lets the next sibling start.
void on_end(void* ctx, void* v1, void*, int32_t depth, const char*) {
    auto* rd = static_cast<RuleReader*>(ctx);
    if (v1 == nullptr) return;
    if (depth == 4 && v1 == rd->field.text) {
        rd->field = Field{};
    } else if (depth == 3 && v1 == rd->rule) {
        if (rd->head.result == 0 && list_push(&rd->site->rules, rd->rule) == 0) {
            rd->rule = nullptr;
        } else {
            // An earlier error is kept; without one, it was the push that failed.
            if (rd->head.result == 0) rd->head.result = ERR_OUT_OF_MEMORY;
            pw_free(rd->rule);
            rd->rule = nullptr;
        }
    } else if (depth == 2 && v1 == rd->site) {
        if (rd->head.result == 0 && list_push(rd->list, rd->site) == 0) {
            rd->site = nullptr;
        } else {
            if (rd->head.result == 0) rd->head.result = ERR_OUT_OF_MEMORY;
            free_site(rd->site);
            rd->site = nullptr;
        }
    }
}

// On success the caller owns *set, which may still be null when the document held no list element.
// On failure *set is null, provided set itself was not.
int32_t read_rules(const char* path, bool string_rules, DETECT_RULE_SET** set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    *set = nullptr;
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    uint64_t size = 0;
    int64_t mtime = 0;
    const int32_t st = pw_stat(path, &size, &mtime);
    if (st != 0) return st;
    // Checked before parsing, so an oversized file costs no more than the stat call.
    if (size > DETECT_RULES_MAX_FILE) {
        LOG_WARN("detect", "rule file of %llu bytes refused", static_cast<unsigned long long>(size));
        return OSTREL_XML_ERR_BAD_REPLY;
    }
    RuleReader rd{};
    rd.string_rules = string_rules;
    const int32_t rc = ostrel_xml_parse_reply(path, 0, &rd.head, on_start, on_end, on_attr, on_text);
    // A document cut short leaves its open rule and site behind.
    pw_free(rd.rule);
    free_site(rd.site);
    // The parser's own error comes first, then one set by the callbacks. Either way the partly
    // filled list is thrown away.
    const int32_t result = rc != 0 ? rc : rd.head.result;
    if (result != 0) {
        LOG_WARN("detect", "rule file not read (%d)", result);
        detect_rules_free_set(rd.list);
        return result;
    }
    *set = rd.list;
    return 0;
}

}  // namespace

void detect_rules_free_set(DETECT_RULE_SET* set) {
    if (set == nullptr) return;
    for (LIST_NODE* n = set->sentinel.next; n != &set->sentinel; n = n->next) {
        free_site(static_cast<DETECT_SITE*>(n->data));
    }
    list_clear(set);
    pw_free(set);
}

int32_t detect_rules_read_regex(const char* path, DETECT_RULE_SET** set) { return read_rules(path, false, set); }

int32_t detect_rules_read_string(const char* path, DETECT_RULE_SET** set) { return read_rules(path, true, set); }

// Adds one site with a single string rule, making the set first when *set is null, as it is after
// reading a file without a list.
int32_t detect_rules_append_builtin_site(DETECT_RULE_SET** set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    DETECT_SITE* site = new_site();
    auto* rule = alloc_cleared<DETECT_STRING_RULE>();
    // Remembers whose set it is: after a failed push only a set made here is removed, and one
    // passed in stays with the caller.
    bool created = false;
    // The set is made only once site and rule exist, so the out of memory branch below never has a
    // new set to give back.
    if (site != nullptr && rule != nullptr && *set == nullptr) {
        *set = new_set();
        created = *set != nullptr;
    }
    if (site == nullptr || rule == nullptr || *set == nullptr) {
        pw_free(site);
        pw_free(rule);
        return ERR_OUT_OF_MEMORY;
    }
    // The string slots hold 64 bytes and start zeroed, so copying at most 63 characters always
    // leaves a terminator.
    pw_strncpy(site->url, DETECT_BT_INDEX_SITE_WORD, 63);
    rule->matching_scheme = 1;
    pw_strncpy(rule->block.start, "<td class=\"ltext ttitle\">", 63);
    rule->block.include_start = 1;
    pw_strncpy(rule->block.end, "</tr>", 63);
    rule->block.include_end = 1;
    // The markers bracket the value of the title link's href, then the link's text, then the
    // content of a plain table cell. Their include flags stay 0, unlike those of the block.
    pw_strncpy(rule->download_url.start, "ttitle\"><a href=\"", 63);
    pw_strncpy(rule->download_url.end, "\"", 63);
    pw_strncpy(rule->name.start, "target=\"_blank\">", 63);
    pw_strncpy(rule->name.end, "</a>", 63);
    pw_strncpy(rule->file_size.start, "<td>", 63);
    pw_strncpy(rule->file_size.end, "</td>", 63);
    if (list_push(&site->rules, rule) != 0 || list_push(*set, site) != 0) {
        pw_free(rule);
        free_site(site);
        if (created) {
            detect_rules_free_set(*set);
            *set = nullptr;
        }
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// ok is 0 when the download failed. Then, or when the file cannot be read, the function returns
// before the install call.
int32_t detect_rules_apply_regex(int32_t ok, const char* path) {
    if (ok == 0) return ERR_GENERIC;
    DETECT_RULE_SET* set = nullptr;
    const int32_t rc = detect_rules_read_regex(path, &set);
    if (rc != 0) return rc;
    return ozr_detect_install_regex_sites(set);
}

// With ok 0 the copy in folder_copy stands in for the download, if it exists. A download that
// arrived but cannot be read returns its error without trying the copy.
int32_t detect_rules_apply_string(int32_t ok, const char* path, const char* folder_copy) {
    const char* from = path;
    if (ok == 0) {
        if (folder_copy == nullptr || pw_file_exists(folder_copy) != 1) return ERR_GENERIC;
        from = folder_copy;
    }
    DETECT_RULE_SET* set = nullptr;
    int32_t rc = detect_rules_read_string(from, &set);
    if (rc != 0) return rc;
    rc = detect_rules_append_builtin_site(&set);
    if (rc != 0) {
        detect_rules_free_set(set);
        return rc;
    }
    return ozr_detect_install_string_sites(set);
}

// ---------------------------------------------------------------- fetching

int32_t detect_rules_url(const char* file, char* out, uint32_t size) {
    if (file == nullptr || out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    char host[256];
    // The default goes in first, for the case that the setting stores nothing, and again below if
    // the setting turns out empty.
    std::snprintf(host, sizeof host, "%s", DETECT_RULES_HOST_DEFAULT);
    ozr_settings_get_str("detect.config_host", host);
    if (host[0] == '\0') std::snprintf(host, sizeof host, "%s", DETECT_RULES_HOST_DEFAULT);
    int32_t port = 80;
    ozr_settings_get_int("detect.config_port", &port);
    // A port outside 1 to 65535 falls back to 80: both 0 and 70000 do.
    if (port < 1 || port > 65535) port = 80;
    const int n = std::snprintf(out, size, "http://%s:%d/%s", host, static_cast<int>(port), file);
    // snprintf returns the length it wanted to write, so a url cut short by size is reported as an
    // error instead of being used.
    return n > 0 && static_cast<uint32_t>(n) < size ? 0 : ERR_INVALID_ARGUMENT;
}

namespace {

int32_t fetch(uint32_t type, const char* file) {
    // A timer's fetch does not open the network; it waits for it.
    if (ozr_is_network_ok(0) != 1 || pw_get_network_type() == 0) return OSTREL_ERR_NO_NETWORK;
    OSTREL_REQUEST* request = ostrel_request_alloc(type);
    if (request == nullptr) return ERR_OUT_OF_MEMORY;
    int32_t rc = detect_rules_url(file, request->cmd.url, sizeof request->cmd.url);
    if (rc == 0) rc = ostrel_send_get(request);
    // A request that was not sent is freed here. One that was sent lives on until its reply
    // handler passes it to ostrel_request_done.
    if (rc != 0) ostrel_request_free(request);
    return rc;
}

// A request that came back whole with a good status.
bool fetched(const OSTREL_REQUEST* request) {
    return request->result == 0 && request->state == OSTREL_REQ_DONE &&
           (request->http_status == 0 || request->http_status == 200);
}

// One periodically fetched rule file. The timer gets a pointer to its Cycle as user data, so the
// records must outlive the timers, which static storage ensures.
struct Cycle {
    uint32_t type;
    const char* file;
    int32_t (*install)(DETECT_RULE_SET*);
    // Id of the pending timer, 0 when there is none.
    uint32_t timer;
};
Cycle g_cycles[2] = {
    {OSTREL_REQ_REGEX_RULES, DETECT_RULES_REGEX_FILE, ozr_detect_install_regex_sites, 0},
    {OSTREL_REQ_STRING_RULES, DETECT_RULES_STRING_FILE, ozr_detect_install_string_sites, 0},
};

// Declared ahead because arm and the handler refer to each other.
int32_t on_cycle_timer(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id);

// The id is cleared first, so that the old one no longer matches. The handler calls this again
// after each fetch attempt, which keeps the cycle going.
int32_t arm(Cycle* c, uint32_t interval_ms) {
    c->timer = 0;
    return ozr_start_timer(on_cycle_timer, 1, interval_ms, 0, c, &c->timer);
}

int32_t on_cycle_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    Cycle* c = nullptr;
    for (Cycle& k : g_cycles) {
        if (k.timer == msg_id && msg_id != 0) c = &k;
    }
    if (c == nullptr && info != nullptr) c = static_cast<Cycle*>(info->user_data);
    // Drops a timer that is no longer current: once stopping or re-arming has replaced the id, a
    // late call with the old one matches nothing.
    if (c == nullptr || c->timer != msg_id) return 0;
    // With this code the cycle ends: no fetch and no new timer.
    if (errcode == -2) {
        c->timer = 0;
        return 0;
    }
    const int32_t rc = fetch(c->type, c->file);
    if (rc == 0) {
        arm(c, DETECT_RULES_REFETCH_MS);
    } else {
        LOG_INFO("detect", "rule file %s not fetched (%d)", c->file, rc);
        // Reached when the request could not even be sent. A bad reply to a sent request goes
        // through the reply handlers instead, which make no such call with null.
        c->install(nullptr);
        arm(c, DETECT_RULES_RETRY_MS);
    }
    return 0;
}

}  // namespace

int32_t detect_rules_fetch_regex(void) { return fetch(OSTREL_REQ_REGEX_RULES, DETECT_RULES_REGEX_FILE); }

int32_t detect_rules_fetch_string(void) { return fetch(OSTREL_REQ_STRING_RULES, DETECT_RULES_STRING_FILE); }

void detect_rules_on_regex_reply(OSTREL_REQUEST* request) {
    if (request == nullptr) return;
    // The request is finished only after the rules are applied, because reply_path belongs to it.
    detect_rules_apply_regex(fetched(request) ? 1 : 0, request->reply_path);
    ostrel_request_done(request);
}

void detect_rules_on_string_reply(OSTREL_REQUEST* request) {
    if (request == nullptr) return;
    char folder_copy[1024];
    const int n =
        std::snprintf(folder_copy, sizeof folder_copy, "%s/%s", ozr_get_system_path(), DETECT_RULES_STRING_FILE);
    // A path cut short could name another file, so it is passed on as null, which means no copy.
    const bool have_copy = n > 0 && static_cast<uint32_t>(n) < sizeof folder_copy;
    detect_rules_apply_string(fetched(request) ? 1 : 0, request->reply_path, have_copy ? folder_copy : nullptr);
    ostrel_request_done(request);
}

// Cycles that already have a timer are skipped, so a repeated call does not start a second one.
int32_t detect_rules_start_timers(void) {
    for (Cycle& c : g_cycles) {
        if (c.timer != 0) continue;
        const int32_t rc = arm(&c, DETECT_RULES_FIRST_FETCH_MS);
        if (rc != 0) {
            // All or nothing: if one timer cannot start, both cycles are stopped, even one that
            // was running before the call.
            detect_rules_stop_timers();
            return rc;
        }
    }
    return 0;
}

void detect_rules_stop_timers(void) {
    for (Cycle& c : g_cycles) {
        if (c.timer != 0) {
            const uint32_t id = c.timer;
            // Cleared before the cancel, so that a handler call caused by it or already on its way
            // finds no matching cycle and does not arm a new timer.
            c.timer = 0;
            ozr_cancel_timer(id);
        }
        // Done for both cycles, whether or not a timer was pending.
        c.install(nullptr);
    }
}
