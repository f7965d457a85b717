// Page detection and the detected resources, with the public operations
// that reach them.
#include "engine/services/ostrel_detect.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "engine/manager/res_detect.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

// Starts page detections, keeps what their replies yield and hands the resources out on demand. A
// page asked for goes through ostrel_detect_start, which answers from g_results or sends a
// request; ostrel_detect_on_reply scans the reply file, calls back and stores the list. Reading
// comes in two steps: ostrel_detect_get_result gives identifiers and fills g_index, and only then
// can ostrel_detect_get_resource find a record by identifier. The index points into the lists that
// g_results owns, so both live and go together in ostrel_detect_uninit.
static_assert(sizeof(OZR_DETECT_RESULT) == 1040, "detection result layout");
// The public operations copy a DETECT_RESOURCE byte by byte into an OZR_DETECT_RESOURCE_INFO, so
// size and field offsets must agree; a field changed in one type has to be changed in the other.
static_assert(sizeof(OZR_DETECT_RESOURCE_INFO) == sizeof(DETECT_RESOURCE), "detected resource layout");
static_assert(offsetof(OZR_DETECT_RESOURCE_INFO, state) == offsetof(DETECT_RESOURCE, state));
static_assert(offsetof(OZR_DETECT_RESOURCE_INFO, url) == offsetof(DETECT_RESOURCE, url));

namespace {

constexpr const char* kLog = "detect";
constexpr uint32_t kSuperseded = 1;  // the request's kind field of a type-12 request

// Owns its list, which is released with pw_free in ostrel_detect_uninit. The array must not be
// moved or freed earlier, because index entries point at its elements.
struct Kept {
    uint32_t count;
    DETECT_RESOURCE* list;
};

// Kept results by the hash of their page URL, the resource index by the
// identifier that the page scan gave, and the detection in flight (found
// again by its HTTP request id among the client's pending requests, so that
// a request dropped by a cancel or a stop is never touched).
std::map<uint32_t, Kept>* g_results = nullptr;
// Holds borrowed pointers into the kept lists; nothing is freed through this map.
std::map<uint32_t, DETECT_RESOURCE*>* g_index = nullptr;
// Zero means that no detection is current; pending_detection relies on that and refuses to search
// for 0.
uint32_t g_current_id = 0;

// The caller picks the length, and it matters: page keys and link lookups hash the text without
// its terminator, while ostrel_resource_index hashes a whole buffer.
uint32_t text_hash(const char* text, uint32_t len) {
    uint32_t h = 0;
    pw_string_hash(text, len, &h);
    return h;
}

// The pending page detection with that HTTP request id, or null.
OSTREL_REQUEST* pending_detection(uint32_t http_id) {
    OSTREL_CLIENT* c = ostrel_client();
    if (c == nullptr || http_id == 0) return nullptr;
    for (OSTREL_REQUEST* r : c->pending) {
        if (r->type == OSTREL_REQ_PAGE_DETECT && r->http_id == http_id) return r;
    }
    return nullptr;
}

// Creates whichever map is missing, so a call after a failed allocation or after
// ostrel_detect_uninit tries again.
bool ensure_maps() {
    if (g_results == nullptr) g_results = new (std::nothrow) std::map<uint32_t, Kept>();
    if (g_index == nullptr) g_index = new (std::nothrow) std::map<uint32_t, DETECT_RESOURCE*>();
    return g_results != nullptr && g_index != nullptr;
}

// Converts text (a buffer of size bytes) to UTF-8 in place when it converts.
void to_utf8_in_place(char* text, uint32_t size) {
    // The conversion goes to a separate buffer so that a failure leaves the original text
    // untouched. Size must be at least 1, since one byte is set aside for the terminator.
    std::vector<char> out(size, '\0');
    uint32_t capacity = size - 1;
    const uint32_t len = static_cast<uint32_t>(strnlen(text, size - 1));
    // The length must stay below size, as the terminator is written at that position: with size
    // 1024 the longest accepted result is 1023 bytes.
    if (charset_to_utf8(text, len, out.data(), &capacity) == 0 && capacity < size) {
        out[capacity] = '\0';
        std::memcpy(text, out.data(), capacity + 1);
    }
}

// The result is a local of the caller, so the pointer is good only during the callback; a receiver
// that needs it later has to copy it.
void answer(OZR_DETECT_CALLBACK callback, const OZR_DETECT_RESULT& result) {
    if (callback != nullptr) callback(&result);
}

}  // namespace

// ---------------------------------------------------------------- links

int32_t ostrel_kelvash_decode(const char* link, char* out) {
    // Works on the link exactly as given. A trailing "/" is cut by the two callers beforehand,
    // because here it would be passed to the base64 decoder with the rest.
    if (link == nullptr || out == nullptr) return OSTREL_ERR_BAD_LINK;
    out[0] = '\0';
    static constexpr char kScheme[] = "kelvash://";
    const size_t scheme = sizeof kScheme - 1;
    if (std::strncmp(link, kScheme, scheme) != 0) return OSTREL_ERR_BAD_LINK;
    uint8_t decoded[1024] = {};
    uint32_t n = 0;
    if (base64_decode(link + scheme, decoded, &n) != 0 || n == 0) return OSTREL_ERR_BAD_LINK;
    const uint32_t len = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(decoded), n - 1));
    // Two characters go from each end, so anything under 4 would make len - 4 wrap around. A text
    // of 4 passes and gives an empty string; one of 11 gives the 7 characters from offset 2.
    if (len < 4) return OSTREL_ERR_BAD_LINK;
    std::memcpy(out, decoded + 2, len - 4);
    out[len - 4] = '\0';
    return 0;
}

// Builds the text that a task would carry as its origin URL, then looks through the store for a
// task with it. The record's state is written only on a match; on every other outcome the caller
// decides what the state becomes.
int32_t ostrel_resource_check_added(OSTREL_TASK_STORE* store, DETECT_RESOURCE* resource) {
    if (store == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    char text[1024];
    char hash_hex[41] = "";
    const bool magnet = resource->link_class == LINK_CLASS_MAGNET;
    if (resource->link_class == LINK_CLASS_TORRENT_URL) return OSTREL_ERR_BAD_LINK;
    if (resource->link_class == LINK_CLASS_KELVASH) {
        char link[1024];
        pw_strncpy(link, resource->url, sizeof link - 1);
        link[sizeof link - 1] = '\0';
        const uint32_t n = pw_strlen(link);
        if (n > 0 && link[n - 1] == '/') link[n - 1] = '\0';
        if (ostrel_kelvash_decode(link, text) != 0) return OSTREL_ERR_BAD_LINK;
    } else {
        pw_strncpy(text, resource->url, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
    if (magnet) {
        uint8_t info_hash[20];
        char name[512];
        uint64_t size = 0;
        const int32_t rc = ozr_parse_magnet(resource->url, info_hash, name, &size);
        if (rc != 0) return rc;
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Each byte becomes two digits, high half first: 0xA7 at i = 3 puts 'A' at position 6 and
        // '7' at position 7.
        for (int i = 0; i < 20; ++i) {
            hash_hex[2 * i] = kHex[info_hash[i] >> 4];
            hash_hex[2 * i + 1] = kHex[info_hash[i] & 15];
        }
        hash_hex[40] = '\0';
    }
    const uint32_t len = pw_strlen(text);
    const uint32_t hash = text_hash(text, len);
    for (const auto& [id, entry] : store->tasks) {
        const OZR_OSTREL_TASK_INFO& t = entry->info;
        // Expired and deleted tasks don't count as held, so their resources can be offered again.
        if (t.state == OSTREL_STATE_EXPIRED || t.state == OSTREL_STATE_DELETED) continue;
        bool match;
        if (magnet && t.type == OSTREL_TYPE_BT) {
            // Magnet links to the same content can differ in names and parameters, so a BT task is
            // matched by the info hash within its origin URL. The search is case-sensitive and
            // uses upper-case digits.
            match = std::strstr(t.origin_url, hash_hex) != nullptr;
        } else {
            // Length and hash are cheap filters that rule out most tasks; the text comparison then
            // settles it, since different URLs can share a hash.
            match = t.origin_url_len == len && t.origin_url_hash == hash && std::strncmp(t.origin_url, text, len) == 0;
        }
        if (match) {
            resource->state = DETECT_RESOURCE_HELD;
            return 0;
        }
    }
    return ERR_GENERIC;
}

// ---------------------------------------------------------------- kept results

int32_t ostrel_detect_result_put(const char* page_url, uint32_t count, DETECT_RESOURCE* list) {
    if (page_url == nullptr) return ERR_INVALID_ARGUMENT;
    if (!ensure_maps()) return ERR_OUT_OF_MEMORY;
    const uint32_t key = text_hash(page_url, pw_strlen(page_url));
    try {
        // An existing entry is never replaced, as the index may already point into its list.
        // Ownership of the list passes to the map only when 0 is returned.
        if (!g_results->emplace(key, Kept{count, list}).second) return ERR_CONTAINER_DUPLICATE;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

int32_t ostrel_detect_result_find(const char* page_url, uint32_t* count, DETECT_RESOURCE** list) {
    if (page_url == nullptr || g_results == nullptr) return OSTREL_ERR_BAD_LINK;
    auto it = g_results->find(text_hash(page_url, pw_strlen(page_url)));
    if (it == g_results->end()) return OSTREL_ERR_BAD_LINK;
    if (count != nullptr) *count = it->second.count;
    if (list != nullptr) *list = it->second.list;
    return 0;
}

// Changes the record in place before trying to index it, so even a duplicate or out-of-memory
// return leaves it with the converted URL and the new identifier.
int32_t ostrel_resource_index(DETECT_RESOURCE* resource) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    if (!ensure_maps()) return ERR_OUT_OF_MEMORY;
    // Conversion has to come before escaping, so that the escapes and the identifier are made from
    // the UTF-8 bytes.
    to_utf8_in_place(resource->name, sizeof resource->name);
    to_utf8_in_place(resource->url, sizeof resource->url);
    char escaped[1024];
    // The buffer is cleared before the fallback copy because the identifier is hashed over all of
    // it; leftovers of a failed escape would change the result.
    if (url_escape(resource->url, escaped, sizeof escaped) < 0) {
        // Too long escaped: the URL stays as it is.
        std::memset(escaped, 0, sizeof escaped);
        pw_strncpy(escaped, resource->url, sizeof escaped - 1);
    }
    if (resource->link_class == LINK_CLASS_ED2K) ozr_unescape_ed2k_separators(escaped);
    // The new identifier covers the whole zero-filled buffer.
    const uint32_t former = resource->resource_id;
    std::memcpy(resource->url, escaped, sizeof resource->url);
    resource->resource_id = text_hash(escaped, sizeof escaped);
    try {
        // Filed under the former identifier because that is the one ostrel_detect_get_result has
        // just given to the caller.
        if (!g_index->emplace(former, resource).second) return ERR_CONTAINER_DUPLICATE;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

int32_t ostrel_resource_mark_added(const char* link) {
    if (link == nullptr) return ERR_INVALID_ARGUMENT;
    char text[1024];
    if (std::strncmp(link, "kelvash://", 10) == 0) {
        char trimmed[1024];
        pw_strncpy(trimmed, link, sizeof trimmed - 1);
        trimmed[sizeof trimmed - 1] = '\0';
        const uint32_t n = pw_strlen(trimmed);
        if (n > 0 && trimmed[n - 1] == '/') trimmed[n - 1] = '\0';
        if (ostrel_kelvash_decode(trimmed, text) != 0) return OSTREL_ERR_BAD_LINK;
    } else {
        pw_strncpy(text, link, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
    const uint32_t len = pw_strlen(text);
    if (len == 0) return ERR_INVALID_ARGUMENT;
    if (g_index == nullptr) return OSTREL_ERR_BAD_LINK;
    auto it = g_index->find(text_hash(text, len));
    if (it == g_index->end()) return OSTREL_ERR_BAD_LINK;
    // The hash only finds a candidate. If its URL differs from the link, nothing is marked, yet
    // the call still returns 0.
    if (std::strcmp(it->second->url, text) == 0) it->second->state = DETECT_RESOURCE_HELD;
    return 0;
}

// ---------------------------------------------------------------- detection

int32_t ostrel_detect_start(const char* page_url, uint32_t user_data, OZR_DETECT_CALLBACK callback,
                            uint32_t* action_id) {
    if (ostrel_client() == nullptr) return ERR_GENERIC;
    if (page_url == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t len = pw_strlen(page_url);
    if (len >= 1024 || std::strncmp(page_url, "http://", 7) != 0) return OSTREL_ERR_BAD_LINK;

    uint32_t kept = 0;
    if (ostrel_detect_result_find(page_url, &kept, nullptr) == 0) {
        OZR_DETECT_RESULT r{};
        // No request exists for an answer from a kept result, so -1 stands in for its id. The
        // callback runs before this function returns.
        r.action_id = static_cast<uint32_t>(-1);
        r.user_data = user_data;
        std::memcpy(r.page_url, page_url, len + 1);
        r.resource_count = kept;
        *action_id = static_cast<uint32_t>(-1);
        answer(callback, r);
        return 0;
    }
    // Only the latest detection is compared. With A superseded by B, asking for A again sends a
    // second request for A instead of returning busy.
    if (OSTREL_REQUEST* current = pending_detection(g_current_id)) {
        if (std::strcmp(current->cmd.url, page_url) == 0) return OSTREL_ERR_BUSY;
        // The other page's detection stays in flight; its reply only keeps its list.
        current->cmd.kind = kSuperseded;
    }
    g_current_id = 0;
    if (!ostrel_network_usable()) return OSTREL_ERR_NO_NETWORK;

    OSTREL_REQUEST* request = ostrel_request_alloc(OSTREL_REQ_PAGE_DETECT);
    if (request == nullptr) return ERR_GENERIC;
    request->cmd.user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(user_data));
    request->cmd.callback = reinterpret_cast<void*>(callback);
    std::memcpy(request->cmd.url, page_url, len + 1);
    const int32_t rc = ostrel_send_get(request);
    if (rc != 0) {
        // A request that failed to send gets no reply, so it is released here; after a successful
        // send, ostrel_detect_on_reply finishes it.
        ostrel_request_free(request);
        return rc;
    }
    g_current_id = request->http_id;
    *action_id = request->http_id;
    return 0;
}

void ostrel_detect_on_reply(OSTREL_REQUEST* request) {
    if (request == nullptr) return;
    // Cleared only on a match: the late reply of a superseded request must not make the module
    // forget the newer detection.
    if (request->http_id == g_current_id) g_current_id = 0;
    OZR_DETECT_RESULT r{};
    r.action_id = request->http_id;
    r.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->cmd.user_data));
    pw_strncpy(r.page_url, request->cmd.url, sizeof r.page_url - 1);
    r.result = request->result;
    DETECT_RESOURCE* list = nullptr;
    if (r.result == 0) {
        uint32_t count = 0;
        // A scan error takes the place of the request's success in r.result, so the callback sees
        // one code for both stages.
        const int32_t rc = ozr_detect_resources_in_file(request->reply_path, request->cmd.url, &count, &list);
        if (rc != 0) {
            r.result = rc;
        } else {
            r.resource_count = count;
        }
    }
    if (request->cmd.kind != kSuperseded) {
        answer(reinterpret_cast<OZR_DETECT_CALLBACK>(request->cmd.callback), r);
    }
    // The put fails as a duplicate when the same page was fetched twice, for example A, then B,
    // then A again before the first reply. The first list stays, and this one is still ours to
    // free.
    if (r.result != 0 || ostrel_detect_result_put(r.page_url, r.resource_count, list) != 0) {
        pw_free(list);
    }
    // Comes last because the URL, the callback and the reply path are all read from the request
    // above.
    ostrel_request_done(request);
}

int32_t ostrel_detect_get_result(const char* page_url, uint32_t* ids, uint32_t* count) {
    if (ostrel_client() == nullptr) return ERR_GENERIC;
    if (page_url == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t kept = 0;
    DETECT_RESOURCE* list = nullptr;
    if (ostrel_detect_result_find(page_url, &kept, &list) != 0) {
        *count = 0;
        return OSTREL_ERR_BAD_LINK;
    }
    // A pure count query indexes nothing; identifiers become usable only through a call that
    // fetches them.
    if (ids == nullptr) {
        *count = kept;
        return 0;
    }
    // On entry *count is the room in ids, on return the number written. With room for 3 and 5
    // kept, the first 3 are given and only those are indexed.
    const uint32_t n = *count < kept ? *count : kept;
    for (uint32_t i = 0; i < n; ++i) {
        // Read before indexing, which files the record under this value and then overwrites it
        // with the new identifier.
        ids[i] = list[i].resource_id;
        ostrel_resource_index(&list[i]);
    }
    *count = n;
    return 0;
}

int32_t ostrel_detect_get_resource(uint32_t resource_id, DETECT_RESOURCE* out) {
    OSTREL_CLIENT* c = ostrel_client();
    if (c == nullptr) return ERR_GENERIC;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_index == nullptr) return OSTREL_ERR_BAD_LINK;
    auto it = g_index->find(resource_id);
    if (it == g_index->end()) return OSTREL_ERR_BAD_LINK;
    std::memcpy(out, it->second, sizeof *out);
    // The state is worked out afresh on the copy, so the kept record doesn't change. Any failure
    // of the check, such as a torrent URL or an undecodable link, also counts as not held.
    if (ostrel_resource_check_added(&c->store, out) != 0) out->state = DETECT_RESOURCE_NOT_HELD;
    return 0;
}

void ostrel_detect_uninit(void) {
    if (g_results != nullptr) {
        // The lists are freed once, through their owner; deleting the index drops only its
        // borrowed pointers.
        for (auto& [key, kept] : *g_results) pw_free(kept.list);
    }
    delete g_results;
    delete g_index;
    g_results = nullptr;
    g_index = nullptr;
    g_current_id = 0;
}

// ---------------------------------------------------------------- public operations

int32_t ozr_detect_resource(const char* page_url, uint32_t flags, OZR_DETECT_CALLBACK callback, uint32_t user_data) {
    (void)flags;  // none defined yet
    if (page_url == nullptr || strnlen(page_url, 9) < 9 || callback == nullptr) return ERR_INVALID_ARGUMENT;
    // The action id reaches the caller in the callback's result.
    uint32_t action_id = 0;
    return ozr_run_sync_unless_critical([&] { return ostrel_detect_start(page_url, user_data, callback, &action_id); });
}

int32_t ozr_get_detect_result(const char* page_url, uint32_t* count, OZR_DETECT_RESOURCE_INFO** list) {
    if (page_url == nullptr || strnlen(page_url, 9) < 9 || count == nullptr || list == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    *count = 0;
    *list = nullptr;
    // Counting, indexing and copying happen inside one call on the manager's thread, where the
    // maps are used.
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        // The identifiers of the kept result (which indexes its resources),
        // then a copy of each resource with its offline state.
        uint32_t kept = 0;
        int32_t rc = ostrel_detect_get_result(page_url, nullptr, &kept);
        if (rc != 0 || kept == 0) return rc;
        std::vector<uint32_t> ids;
        try {
            ids.resize(kept);
        } catch (const std::bad_alloc&) {
            return ERR_OUT_OF_MEMORY;
        }
        uint32_t n = kept;
        rc = ostrel_detect_get_result(page_url, ids.data(), &n);
        if (rc != 0 || n == 0) return rc;
        void* mem = nullptr;
        // One block holds all the records. On success it passes to the caller through *list; if
        // any record can't be copied it is freed, and the outputs stay at zero and null.
        rc = pw_malloc(n * sizeof(OZR_DETECT_RESOURCE_INFO), &mem);
        if (rc != 0 || mem == nullptr) return rc != 0 ? rc : ERR_OUT_OF_MEMORY;
        auto* out = static_cast<OZR_DETECT_RESOURCE_INFO*>(mem);
        for (uint32_t i = 0; i < n; ++i) {
            DETECT_RESOURCE copy{};
            rc = ostrel_detect_get_resource(ids[i], &copy);
            if (rc != 0) {
                pw_free(mem);
                return rc;
            }
            std::memcpy(&out[i], &copy, sizeof copy);
        }
        *count = n;
        *list = out;
        return 0;
    });
}

int32_t ozr_detect_resource_job(const char* page_url, uint32_t value, OZR_DETECT_CALLBACK callback, uint32_t* job_id) {
    if (page_url == nullptr || strnlen(page_url, 9) < 9 || callback == nullptr || job_id == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    // Unlike ozr_detect_resource, this gives the id to the caller, who can match it with action_id
    // in the result; it is -1 when a kept result answered.
    return ozr_run_sync_unless_critical([&] { return ostrel_detect_start(page_url, value, callback, job_id); });
}

int32_t ozr_get_detect_result_ids(const char* page_url, uint32_t* ids, uint32_t* count) {
    if (page_url == nullptr || strnlen(page_url, 9) < 9 || count == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_detect_get_result(page_url, ids, count); });
}

int32_t ozr_get_detect_resource_info(uint32_t resource_id, OZR_DETECT_RESOURCE_INFO* info) {
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&]() -> int32_t {
        DETECT_RESOURCE copy{};
        const int32_t rc = ostrel_detect_get_resource(resource_id, &copy);
        // The caller's structure is written only on success and otherwise keeps its former
        // contents.
        if (rc == 0) std::memcpy(info, &copy, sizeof copy);
        return rc;
    });
}
