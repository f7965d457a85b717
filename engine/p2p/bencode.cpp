// Bencode reader over a window and writer.
#include "engine/p2p/bencode.h"

#include <cstring>

#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

// Reads bencoded data into a tree of values, writes such trees back out, and builds small trees by
// hand. A parser slides a caller-supplied window over memory or an attached file: the parse
// routines look ahead through ensure and peek, and advance only through consume, which also feeds
// the SHA-1 of the top "info" value. parse_any picks the kind from the first byte and calls that
// kind's parse, and lists and dictionaries call parse_any again for their contents. Values come
// from reference-counted pools, so the pools must be initialised before a parser or value is
// created and kept until the last value is freed. Options such as hashing, the file callback or
// dropping "pieces" act only on bytes read after they are set.
BENCODE_POOLS g_engine_pools{};

const BENCODE_VALUE_OPS kIntOps{bencode_int_parse, bencode_int_encode, bencode_int_destroy};
const BENCODE_VALUE_OPS kStringOps{bencode_string_parse, bencode_string_encode, bencode_string_destroy};
const BENCODE_VALUE_OPS kListOps{bencode_list_parse, bencode_list_encode, bencode_list_destroy};
const BENCODE_VALUE_OPS kDictOps{bencode_dict_parse, bencode_dict_encode, bencode_dict_destroy};

// Anything that is not an integer, string or list gets the dictionary operations, so a new type
// needs its own case here as well as its own pool.
const BENCODE_VALUE_OPS* ops_of(uint32_t type) {
    switch (type) {
        case BENCODE_INT:
            return &kIntOps;
        case BENCODE_STRING:
            return &kStringOps;
        case BENCODE_LIST:
            return &kListOps;
        default:
            return &kDictOps;
    }
}

// Bytes a token (an integer, or a string's length and ':') may take before
// its end must be in the window: 20 digits and the delimiters.
constexpr uint32_t kTokenBytes = 32;
// Bytes made sure of before a value is read.
constexpr uint32_t kValueLookahead = 15;

// Takes a zeroed value from the pool of its type; type is used as an index into the four pools.
// The value remembers its pools so that value_free can return it to the right one, which means the
// BENCODE_POOLS object must outlive the value. On failure *out stays null.
int32_t value_new(BENCODE_POOLS* pools, BENCODE_PARSER* parser, uint32_t type, BENCODE_VALUE** out) {
    *out = nullptr;
    if (pools == nullptr || pools->users == 0) return BT_ERR_NOT_READY;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(pools->pools[type], &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* v = static_cast<BENCODE_VALUE*>(mem);
    std::memset(v, 0, sizeof(*v));
    v->type = type;
    v->ops = ops_of(type);
    v->parser = parser;
    v->pools = pools;
    // The zeroed memory is not yet a usable container: value_free walks the list or map even when
    // parsing fails at the first item, so both must be set up here.
    if (type == BENCODE_LIST) list_init(&v->list_items);
    if (type == BENCODE_DICT) map_init(&v->dict_items, bencode_key_compare);
    *out = v;
    return 0;
}

// Frees a value with everything below it, recursing through lists and dictionaries. It also copes
// with half-built values, such as a string without data or a list cut short by a parse error,
// which is what the failure paths rely on. The parser is not touched, so a tree may be freed after
// its parser.
void value_free(BENCODE_VALUE* v) {
    if (v == nullptr) return;
    switch (v->type) {
        case BENCODE_STRING:
            if (v->str_data != nullptr) pw_free(v->str_data);
            break;
        case BENCODE_LIST: {
            void* item = nullptr;
            while (list_size(&v->list_items) > 0 && list_pop(&v->list_items, &item) == 0)
                value_free(static_cast<BENCODE_VALUE*>(item));
            break;
        }
        case BENCODE_DICT: {
            MAP* m = &v->dict_items;
            // The pairs are reached through the map's nodes, so every key and value is freed first
            // and the map is cleared only after the walk.
            for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n)) {
                auto* p = static_cast<PAIR*>(n->data);
                value_free(static_cast<BENCODE_VALUE*>(p->key));
                value_free(static_cast<BENCODE_VALUE*>(p->value));
            }
            map_clear(m);
            break;
        }
        default:
            break;
    }
    mpool_free(v->pools->pools[v->type], v);
}

// Counts at least one digit, so 0 gives 1 and 120 gives 3. The encoders need this count first
// because they write digits from the last to the first.
uint32_t decimal_digits(uint64_t v) {
    uint32_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// ---- the window ----

uint32_t unread(const BENCODE_PARSER* p) { return p->loaded - p->consumed; }
// For a file the limit is its full size, not just the part loaded so far; for plain memory
// everything is loaded from the start.
uint32_t input_size(const BENCODE_PARSER* p) { return p->fd >= 0 ? p->file_size : p->loaded; }

// Moves the unread bytes to the start of the window and reads the file's
// next bytes behind them.
int32_t bencode_parser_refill(BENCODE_PARSER* p) {
    // The window holds the unread bytes from position on, while loaded and consumed count from the
    // start of the input. Moving the bytes therefore resets position alone and leaves consumed as
    // it is.
    const uint32_t keep = unread(p);
    if (p->fd < 0 || p->loaded > p->file_size) return BT_ERR_BAD_READ;
    // With a window full of unread bytes there is no room to read more, and reporting success
    // would let a caller wait for bytes that cannot arrive.
    if (keep >= p->capacity) return BT_ERR_BAD_READ;
    std::memmove(p->window, p->window + p->position, keep);
    uint32_t want = p->capacity - keep;
    // The read is cut at the end of the file. With a capacity of 64, 10 unread bytes and 200 of
    // 230 bytes loaded, want drops from 54 to 30, the read starts at offset 200 and loaded becomes
    // 230.
    const uint32_t left = p->file_size - p->loaded;
    if (want > left) want = left;
    if (want > 0 && pw_pread_full(p->fd, p->window + keep, want, p->loaded) != 0) return BT_ERR_BAD_READ;
    p->loaded += want;
    p->position = 0;
    return 0;
}

// Makes sure that n bytes (at most a window) are unread when the input has them.
int32_t bencode_parser_ensure(BENCODE_PARSER* p, uint32_t n) {
    if (n > p->capacity) n = p->capacity;
    // Too few bytes at the end of the input is not an error here. Callers must check unread
    // themselves, because a short last token, such as a final "e", is still valid.
    if (unread(p) >= n || p->fd < 0 || p->loaded >= p->file_size) return 0;
    return bencode_parser_refill(p);
}

// The next unread byte (refilling first); 15362 at the end of the input.
int32_t peek(BENCODE_PARSER* p, char* c) {
    // Looks without consuming, so a list or dictionary can test for its closing 'e' and leave any
    // other byte for parse_any. A refill may move the window, so pointers into it do not survive
    // this call.
    int32_t ret = bencode_parser_ensure(p, 1);
    if (ret != 0) return ret;
    if (unread(p) == 0) return BT_ERR_BAD_DATA;
    *c = p->window[p->position];
    return 0;
}

// Consumes n unread bytes of the window, hashing them inside "info".
void consume(BENCODE_PARSER* p, uint32_t n) {
    // All progress through the input goes through here, so each byte of "info" is hashed exactly
    // once, in order, even when a string spans several refills. The hash must be updated before
    // position moves, and n must not exceed the unread bytes.
    if (p->in_info && p->hash_enabled && p->sha1 != nullptr) sha1_update(p->sha1, p->window + p->position, n);
    p->position += n;
    p->consumed += n;
}

// Offset from the position of the first c among the unread bytes, or -1.
int64_t find_unread(const BENCODE_PARSER* p, char c) {
    const void* at = std::memchr(p->window + p->position, c, unread(p));
    if (at == nullptr) return -1;
    return static_cast<const char*>(at) - (p->window + p->position);
}

// Reads one value of whatever kind comes next. On failure the partial value is freed here and *out
// stays null, so callers have nothing to clean up for the value that failed.
int32_t parse_any(BENCODE_PARSER* p, BENCODE_VALUE** out) {
    *out = nullptr;
    int32_t ret = bencode_parser_ensure(p, kValueLookahead);
    if (ret != 0) return ret;
    if (unread(p) == 0 || p->position >= p->capacity) return BT_ERR_BAD_DATA;
    const char c = p->window[p->position];
    uint32_t type;
    if (c == 'd')
        type = BENCODE_DICT;
    else if (c == 'l')
        type = BENCODE_LIST;
    else if (c == 'i')
        type = BENCODE_INT;
    else if (c >= '0' && c <= '9')
        type = BENCODE_STRING;
    else
        return BT_ERR_BAD_DATA;
    const bool nested = type == BENCODE_DICT || type == BENCODE_LIST;
    // Nesting is limited because parsing and freeing both recurse; without a limit, a long run of
    // 'l' bytes could exhaust the stack. Integers and strings do not count towards the depth.
    if (nested && p->depth >= BENCODE_MAX_DEPTH) return BT_ERR_BAD_DATA;
    BENCODE_VALUE* v = nullptr;
    ret = value_new(p->pools, p, type, &v);
    if (ret != 0) return ret;
    // Raised around the parse call only, so the outermost dictionary sees depth 1 while it reads
    // its own entries.
    if (nested) p->depth += 1;
    ret = v->ops->parse(p, v);
    if (nested) p->depth -= 1;
    if (ret != 0) {
        value_free(v);
        return ret;
    }
    *out = v;
    return 0;
}

// The length is compared first, so a key that merely starts with the text, such as "information"
// for "info", does not match.
bool key_is(const BENCODE_VALUE* key, const char* text, uint32_t len) {
    return key->str_len == len && key->str_data != nullptr && std::memcmp(key->str_data, text, len) == 0;
}

// Creates one pool per value type. If one fails, those already made are destroyed and cleared, so
// the caller can leave users at 0 and try again later.
int32_t alloc_pools(BENCODE_POOLS* pools) {
    for (uint32_t i = 0; i < 4; ++i) {
        int32_t ret = mpool_create(sizeof(BENCODE_VALUE), 64, 0, &pools->pools[i]);
        if (ret != 0) {
            for (uint32_t k = 0; k < i; ++k) {
                mpool_destroy(pools->pools[k]);
                pools->pools[k] = nullptr;
            }
            return ret;
        }
    }
    return 0;
}

}  // namespace

// ---- module ----

int32_t bencode_pools_init(BENCODE_POOLS* pools) {
    if (pools == nullptr) return ERR_INVALID_ARGUMENT;
    // Only the first user allocates. The count rises only after success, so a failed call needs no
    // matching uninit.
    if (pools->users == 0) {
        int32_t ret = alloc_pools(pools);
        if (ret != 0) return ret;
    }
    pools->users += 1;
    return 0;
}

int32_t bencode_pools_uninit(BENCODE_POOLS* pools) {
    if (pools == nullptr || pools->users == 0) return 0;
    pools->users -= 1;
    // The last user destroys the pools. Values still alive then could no longer be returned to
    // them, so all trees must be freed before this point.
    if (pools->users == 0) {
        for (MPOOL*& pool : pools->pools) {
            mpool_destroy(pool);
            pool = nullptr;
        }
    }
    return 0;
}

int32_t bencode_module_init() { return bencode_pools_init(&g_engine_pools); }
int32_t bencode_module_uninit() { return bencode_pools_uninit(&g_engine_pools); }

// Orders dictionary keys by their bytes up to the first zero byte. Both sides need non-null,
// zero-terminated str_data; parsed and created strings get a terminator, and content is skipped
// only for dictionary values, never for keys.
int bencode_key_compare(void* a, void* b) {
    return std::strcmp(static_cast<BENCODE_VALUE*>(a)->str_data, static_cast<BENCODE_VALUE*>(b)->str_data);
}

// ---- parser ----

int32_t bencode_parser_create_in(BENCODE_POOLS* pools, char* window, uint32_t capacity, uint32_t data_len,
                                 BENCODE_PARSER** parser) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    *parser = nullptr;
    // The token lookahead depends on a window of a minimum size, so smaller ones are refused
    // before anything else is looked at.
    if (capacity < BENCODE_MIN_WINDOW) return BT_ERR_NOT_READY;
    if (window == nullptr || data_len > capacity || pools == nullptr) return ERR_INVALID_ARGUMENT;
    if (pools->users == 0) return BT_ERR_NOT_READY;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BENCODE_PARSER), &mem);
    if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* p = static_cast<BENCODE_PARSER*>(mem);
    std::memset(p, 0, sizeof(*p));
    // The window is borrowed: the caller keeps it alive while the parser is used and releases it
    // afterwards, since bencode_parser_destroy does not free it.
    p->window = window;
    p->capacity = capacity;
    p->loaded = data_len;
    // A descriptor of -1 marks memory input; 0 is a valid descriptor, which is why the zero fill
    // is not enough.
    p->fd = -1;
    p->keep_pieces = 1;
    p->pools = pools;
    *parser = p;
    return 0;
}

int32_t bencode_parser_create(char* window, uint32_t capacity, uint32_t data_len, BENCODE_PARSER** parser) {
    return bencode_parser_create_in(&g_engine_pools, window, capacity, data_len, parser);
}

int32_t bencode_parser_attach_file(BENCODE_PARSER* parser, const char* path) {
    if (parser == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    // A parser takes one file in its lifetime; a second attach would lose the first descriptor.
    if (parser->fd >= 0) return ERR_INVALID_ARGUMENT;
    int32_t fd = -1;
    if (pw_open(path, 2, &fd) != 0 || fd < 0) return BT_ERR_FILE_MISSING;
    uint64_t size = 0;
    int32_t ret = pw_file_size(fd, &size);
    // Empty files are refused, and the size limit is checked before the size is narrowed to 32
    // bits. The parser is changed only after all checks pass, so a failed attach leaves it usable
    // as it was.
    if (ret != 0)
        ret = BT_ERR_BAD_READ;
    else if (size == 0)
        ret = BT_ERR_BAD_DATA;
    else if (size > BENCODE_MAX_FILE_SIZE)
        ret = BT_ERR_FILE_TOO_BIG;
    if (ret != 0) {
        pw_close(fd);
        return ret;
    }
    parser->fd = fd;
    parser->file_size = static_cast<uint32_t>(size);
    // Drops any data given at creation; the first ensure then fills the window from offset 0 of
    // the file.
    parser->loaded = 0;
    parser->consumed = 0;
    parser->position = 0;
    return 0;
}

int32_t bencode_parser_enable_info_hash(BENCODE_PARSER* parser) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    // A repeated call keeps the running hash instead of restarting it. Call this before parsing,
    // because bytes already consumed are not hashed later.
    if (parser->sha1 == nullptr) {
        void* mem = nullptr;
        if (pw_malloc(sizeof(SHA1_CTX), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        parser->sha1 = static_cast<SHA1_CTX*>(mem);
        sha1_init(parser->sha1);
    }
    parser->hash_enabled = 1;
    return 0;
}

int32_t bencode_parser_set_drop_file_dicts(BENCODE_PARSER* parser, uint32_t flag) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    parser->drop_file_dicts = flag;
    return 0;
}

int32_t bencode_parser_set_keep_pieces(BENCODE_PARSER* parser, uint32_t flag) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    parser->keep_pieces = flag;
    return 0;
}

int32_t bencode_parser_set_file_callback(BENCODE_PARSER* parser, BENCODE_FILE_CALLBACK callback, void* user_data,
                                         void* owner) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    parser->file_callback = callback;
    parser->user_data = user_data;
    parser->owner = owner;
    return 0;
}

int32_t bencode_parser_get_info_hash(BENCODE_PARSER* parser, uint8_t out[20]) {
    if (parser == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The digest exists only once the whole "info" value was read without error; before that the
    // hash would cover just part of it.
    if (!parser->hash_enabled || parser->sha1 == nullptr || parser->info_state != BENCODE_INFO_READ)
        return BT_ERR_BAD_DATA;
    // Finalising ends the SHA-1 computation and must happen once, so the digest is kept in the
    // parser and later calls copy the stored bytes.
    if (!parser->hash_final) {
        sha1_final(parser->sha1, parser->info_hash);
        parser->hash_final = 1;
    }
    std::memcpy(out, parser->info_hash, 20);
    return 0;
}

int32_t bencode_parser_get_consumed(BENCODE_PARSER* parser, uint32_t* consumed) {
    if (parser == nullptr || consumed == nullptr) return ERR_INVALID_ARGUMENT;
    *consumed = parser->consumed;
    return 0;
}

int32_t bencode_parser_destroy(BENCODE_PARSER* parser) {
    if (parser == nullptr) return 0;
    if (parser->fd >= 0) pw_close(parser->fd);
    if (parser->sha1 != nullptr) pw_free(parser->sha1);
    pw_free(parser);
    return 0;
}

int32_t bencode_parse_value(BENCODE_PARSER* parser, BENCODE_VALUE** value) {
    if (value != nullptr) *value = nullptr;
    if (parser == nullptr || value == nullptr) return ERR_INVALID_ARGUMENT;
    // Clears what a failed earlier parse may have left behind. Position, consumed count and info
    // state carry on, so a second call reads the value that follows the first, and an "info"
    // already read is not hashed again.
    parser->depth = 0;
    parser->skip_string = 0;
    return parse_any(parser, value);
}

// ---- kinds: parse ----

int32_t bencode_int_parse(BENCODE_PARSER* p, BENCODE_VALUE* v) {
    int32_t ret = bencode_parser_ensure(p, kTokenBytes);
    if (ret != 0) return ret;
    if (unread(p) < 2 || p->window[p->position] != 'i') return BT_ERR_BAD_DATA;
    const int64_t end = find_unread(p, 'e');
    if (end < 0) return BT_ERR_BAD_DATA;
    // The digits between 'i' and 'e'; an empty text or one holding any
    // other character (a minus sign included) reads as 0.
    const char* digits = p->window + p->position + 1;
    // end is the offset of 'e' from the 'i', so for "i42e" it is 3 and n is 2; with the two
    // delimiters, 4 bytes are consumed.
    const uint32_t n = static_cast<uint32_t>(end) - 1;
    bool all_digits = n > 0;
    for (uint32_t i = 0; i < n && all_digits; ++i) all_digits = digits[i] >= '0' && digits[i] <= '9';
    uint64_t value = 0;
    if (all_digits) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t d = static_cast<uint64_t>(digits[i] - '0');
            // Tested before multiplying, so value never wraps. After 1844674407370955161 a final
            // digit 5 still fits, giving the largest 64-bit number, while for a 6 the limit falls
            // to 1844674407370955160 and the input is refused.
            if (value > (UINT64_MAX - d) / 10) return BT_ERR_BAD_DATA;  // beyond 64 bits
            value = value * 10 + d;
        }
    }
    v->int_value = value;
    v->int_encoded_len = n + 2;
    consume(p, n + 2);
    return 0;
}

int32_t bencode_string_parse(BENCODE_PARSER* p, BENCODE_VALUE* v) {
    // The flag is taken and cleared at once, so it is gone even if this string fails to parse.
    const bool skip = p->skip_string != 0;
    p->skip_string = 0;  // only this string, never one nested deeper
    int32_t ret = bencode_parser_ensure(p, kTokenBytes);
    if (ret != 0) return ret;
    const int64_t colon = find_unread(p, ':');
    if (colon < 0) return BT_ERR_BAD_DATA;
    const char* digits = p->window + p->position;
    uint64_t len = 0;
    for (int64_t i = 0; i < colon; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return ERR_INVALID_ARGUMENT;
        len = len * 10 + static_cast<uint64_t>(digits[i] - '0');
        // Checking after every digit keeps len within 32 bits before the next multiplication by
        // 10, so the 64-bit sum cannot overflow however many digits follow.
        if (len > UINT32_MAX) return BT_ERR_BAD_DATA;
    }
    // For "4:spam" the colon is at offset 1, so header is 2, len is 4 and the encoded length is 6.
    const uint32_t header = static_cast<uint32_t>(colon) + 1;
    // The input must hold the whole string before anything is allocated for it.
    if (len > input_size(p) - p->consumed - header) return BT_ERR_BAD_DATA;
    char* data = nullptr;
    // A skipped string keeps its length but has null str_data. Its bytes are still consumed below,
    // so the position and the "info" hash come out the same as for a kept one.
    if (!skip) {
        void* mem = nullptr;
        ret = pw_malloc(static_cast<size_t>(len) + 1, &mem);
        if (ret != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        data = static_cast<char*>(mem);
    }
    v->str_data = data;  // freed with the value from here on
    v->str_len = static_cast<uint32_t>(len);
    v->str_encoded_len = header + static_cast<uint32_t>(len);
    consume(p, header);
    uint32_t left = static_cast<uint32_t>(len);
    uint32_t done = 0;
    // Copies the string piece by piece, so it may be far longer than the window. With 100 bytes to
    // read, 30 of them unread and a file window of 64, the chunks are 30, 64 and 6.
    while (left > 0) {
        if (unread(p) == 0) {
            if (p->fd < 0) return BT_ERR_BAD_DATA;
            ret = bencode_parser_refill(p);
            if (ret != 0) return ret;
            if (unread(p) == 0) return BT_ERR_BAD_DATA;
        }
        const uint32_t chunk = unread(p) < left ? unread(p) : left;
        if (data != nullptr) std::memcpy(data + done, p->window + p->position, chunk);
        consume(p, chunk);
        done += chunk;
        left -= chunk;
    }
    // The extra byte allocated above holds this terminator, which the key comparison needs;
    // str_len does not count it.
    if (data != nullptr) data[len] = '\0';
    return 0;
}

int32_t bencode_list_parse(BENCODE_PARSER* p, BENCODE_VALUE* v) {
    consume(p, 1);  // 'l'
    for (;;) {
        char c = 0;
        int32_t ret = peek(p, &c);
        if (ret != 0) return ret;
        if (c == 'e') break;
        BENCODE_VALUE* item = nullptr;
        ret = parse_any(p, &item);
        if (ret != 0) return ret;
        // A dictionary counts as a file entry when it has its own "length" key and sits in a list.
        // An "info" dictionary with a "length" of its own is a dictionary value, so it is not
        // handed on.
        if (item->type == BENCODE_DICT && item->has_length && (p->file_callback != nullptr || p->drop_file_dicts)) {
            // A file entry: handed on and freed, never kept in the list.
            ret = p->file_callback != nullptr ? p->file_callback(p->user_data, p->owner, item) : 0;
            // The entry is freed whether or not the callback succeeded, so the callback must copy
            // what it wants to keep. A nonzero result stops the whole parse and is returned to the
            // caller.
            value_free(item);
            if (ret != 0) return ret;
            continue;
        }
        // Until the push succeeds the item belongs to nobody else and must be freed here;
        // afterwards it is freed with the list.
        if (list_push(&v->list_items, item) != 0) {
            value_free(item);
            return ERR_OUT_OF_MEMORY;
        }
    }
    consume(p, 1);  // 'e'
    return 0;
}

int32_t bencode_dict_parse(BENCODE_PARSER* p, BENCODE_VALUE* v) {
    // Depth 1 means this dictionary is the outermost value. One inside a list starts at depth 2,
    // so an "info" key there is ignored.
    const bool top = p->depth == 1;
    consume(p, 1);  // 'd'
    for (;;) {
        char c = 0;
        int32_t ret = peek(p, &c);
        if (ret != 0) return ret;
        if (c == 'e') break;
        if (c < '0' || c > '9') return BT_ERR_BAD_DATA;  // a key must be a string
        BENCODE_VALUE* key = nullptr;
        ret = parse_any(p, &key);
        if (ret != 0) return ret;
        // Only the top dictionary's first "info" is the torrent's: its bytes
        // are hashed (the key's own bytes are not).
        const bool is_info = top && p->info_state == BENCODE_INFO_NONE && key_is(key, "info", 4);
        if (is_info) {
            // Set after the key is consumed and before its value is read, so the hash runs from
            // the value's first byte to its last, closing 'e' included.
            p->in_info = 1;
            p->info_state = BENCODE_INFO_READING;
        }
        // Applies to "pieces" at any level, but only when its value starts with a digit. With a
        // list as value, the flag would otherwise reach the first string inside that list.
        if (key_is(key, "pieces", 6) && !p->keep_pieces) {
            ret = peek(p, &c);
            if (ret == 0 && c >= '0' && c <= '9') p->skip_string = 1;
        }
        BENCODE_VALUE* item = nullptr;
        ret = parse_any(p, &item);
        p->skip_string = 0;
        if (is_info) {
            // Hashing stops even if the value failed to parse, but only a complete value moves the
            // state on to read.
            p->in_info = 0;
            if (ret == 0) p->info_state = BENCODE_INFO_READ;
        }
        if (ret != 0) {
            value_free(key);
            return ret;
        }
        MAP_NODE* node = nullptr;
        map_find_node(&v->dict_items, key, &node);
        // Getting the header node back means the key is not present yet. A repeated key is still
        // parsed in full to get past its bytes, then dropped, and it does not count towards
        // length_count.
        if (node != &v->dict_items.header) {  // the first entry wins
            value_free(key);
            value_free(item);
            continue;
        }
        const bool is_length = key_is(key, "length", 6);
        // Ownership of key and item passes to the dictionary only when the insert succeeds; on
        // failure both are freed here.
        PAIR pair{key, item};
        ret = map_insert(&v->dict_items, &pair);
        if (ret != 0) {
            value_free(key);
            value_free(item);
            return ret;
        }
        if (is_length) {
            // Counted over the whole parser, while has_length marks just this dictionary for the
            // file-entry test in bencode_list_parse.
            p->length_count += 1;
            v->has_length = 1;
        }
    }
    consume(p, 1);  // 'e'
    return 0;
}

// ---- kinds: encode ----

int32_t bencode_int_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written) {
    if (value == nullptr || buffer == nullptr || written == nullptr) return ERR_INVALID_ARGUMENT;
    char text[24];
    const uint32_t digits = decimal_digits(value->int_value);
    uint64_t n = value->int_value;
    for (uint32_t i = digits; i > 0; --i) {
        text[i - 1] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    // The largest 64-bit number has 20 digits, so text always has room; the caller's buffer is
    // checked before its first byte is written.
    if (capacity < digits + 2) return ERR_CURSOR_SHORT;
    buffer[0] = 'i';
    std::memcpy(buffer + 1, text, digits);
    buffer[digits + 1] = 'e';
    *written = digits + 2;
    return 0;
}

int32_t bencode_string_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written) {
    if (value == nullptr || buffer == nullptr || written == nullptr) return ERR_INVALID_ARGUMENT;
    // Only the length of a skipped string is known, so a tree parsed without its "pieces" content
    // cannot be encoded again: the error passes up through every enclosing list and dictionary.
    if (value->str_data == nullptr && value->str_len > 0) return ERR_INVALID_ARGUMENT;  // content was skipped
    const uint32_t digits = decimal_digits(value->str_len);
    const uint64_t need = uint64_t(digits) + 1 + value->str_len;
    if (capacity < need) return ERR_CURSOR_SHORT;
    uint32_t n = value->str_len;
    for (uint32_t i = digits; i > 0; --i) {
        buffer[i - 1] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    buffer[digits] = ':';
    if (value->str_len > 0) std::memcpy(buffer + digits + 1, value->str_data, value->str_len);
    *written = static_cast<uint32_t>(need);
    return 0;
}

int32_t bencode_list_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written) {
    if (value == nullptr || buffer == nullptr || written == nullptr) return ERR_INVALID_ARGUMENT;
    if (capacity < 2) return ERR_CURSOR_SHORT;
    uint32_t used = 0;
    buffer[used++] = 'l';
    for (LIST_NODE* n = value->list_items.sentinel.next; n != &value->list_items.sentinel; n = n->next) {
        auto* item = static_cast<BENCODE_VALUE*>(n->data);
        uint32_t w = 0;
        // Each item gets just the space that is left and reports what it used. A list of 7 and
        // "spam" becomes "li7e4:spame": 1 + 3 + 6 + 1 = 11 bytes. On an error the buffer may be
        // partly filled, and *written is left unset.
        const int32_t ret = item->ops->encode(item, buffer + used, capacity - used, &w);
        if (ret != 0) return ret;
        used += w;
    }
    if (capacity - used < 1) return ERR_CURSOR_SHORT;
    buffer[used++] = 'e';
    *written = used;
    return 0;
}

int32_t bencode_dict_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written) {
    if (value == nullptr || buffer == nullptr || written == nullptr) return ERR_INVALID_ARGUMENT;
    if (capacity < 2) return ERR_CURSOR_SHORT;
    uint32_t used = 0;
    buffer[used++] = 'd';
    MAP* m = &value->dict_items;
    // Walks the map in key order, not in the order of the input, so a dictionary read as b, a is
    // written as a, b. Each pair writes its key first and then its value.
    for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n)) {
        auto* pair = static_cast<PAIR*>(n->data);
        for (void* part : {pair->key, pair->value}) {
            auto* item = static_cast<BENCODE_VALUE*>(part);
            uint32_t w = 0;
            const int32_t ret = item->ops->encode(item, buffer + used, capacity - used, &w);
            if (ret != 0) return ret;
            used += w;
        }
    }
    if (capacity - used < 1) return ERR_CURSOR_SHORT;
    buffer[used++] = 'e';
    *written = used;
    return 0;
}

// ---- kinds: destroy (any kind) ----

int32_t bencode_int_destroy(BENCODE_VALUE* value) {
    value_free(value);
    return 0;
}
int32_t bencode_string_destroy(BENCODE_VALUE* value) {
    value_free(value);
    return 0;
}
int32_t bencode_list_destroy(BENCODE_VALUE* value) {
    value_free(value);
    return 0;
}
int32_t bencode_dict_destroy(BENCODE_VALUE* value) {
    value_free(value);
    return 0;
}

// ---- values ----

uint32_t bencode_get_type(const BENCODE_VALUE* value) { return value != nullptr ? value->type : UINT32_MAX; }

int32_t bencode_int_create(uint32_t lo, uint32_t hi, BENCODE_VALUE** value) {
    if (value == nullptr) return ERR_INVALID_ARGUMENT;
    // On failure value_new has already set *value to null. Values made by hand always use the
    // engine's pools, so bencode_module_init must have run.
    int32_t ret = value_new(&g_engine_pools, nullptr, BENCODE_INT, value);
    if (ret != 0) return ret;
    (*value)->int_value = (uint64_t(hi) << 32) | lo;
    (*value)->int_encoded_len = decimal_digits((*value)->int_value) + 2;
    return 0;
}

int32_t bencode_string_create(const char* data, uint32_t len, BENCODE_VALUE** value) {
    if (value == nullptr) return ERR_INVALID_ARGUMENT;
    *value = nullptr;
    if (data == nullptr && len > 0) return ERR_INVALID_ARGUMENT;
    BENCODE_VALUE* v = nullptr;
    int32_t ret = value_new(&g_engine_pools, nullptr, BENCODE_STRING, &v);
    if (ret != 0) return ret;
    void* mem = nullptr;
    if (pw_malloc(static_cast<size_t>(len) + 1, &mem) != 0 || mem == nullptr) {
        value_free(v);
        return ERR_OUT_OF_MEMORY;
    }
    v->str_data = static_cast<char*>(mem);
    // The bytes are copied, so the caller keeps its buffer; data may be null when len is 0, which
    // gives an empty but terminated string.
    if (len > 0) std::memcpy(v->str_data, data, len);
    v->str_data[len] = '\0';
    v->str_len = len;
    v->str_encoded_len = decimal_digits(len) + 1 + len;
    *value = v;
    return 0;
}

int32_t bencode_dict_create(BENCODE_VALUE** value) {
    if (value == nullptr) return ERR_INVALID_ARGUMENT;
    return value_new(&g_engine_pools, nullptr, BENCODE_DICT, value);
}

int32_t bencode_dict_set(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE* value) {
    if (dict == nullptr || key == nullptr || value == nullptr || dict->type != BENCODE_DICT)
        return ERR_INVALID_ARGUMENT;
    BENCODE_VALUE* k = nullptr;
    // The key comes from the dictionary's own pools, whereas the value may come from others, since
    // each value is returned to the pools it remembers.
    int32_t ret = value_new(dict->pools, nullptr, BENCODE_STRING, &k);
    if (ret != 0) return ret;
    const uint32_t len = static_cast<uint32_t>(std::strlen(key));
    void* mem = nullptr;
    if (pw_malloc(static_cast<size_t>(len) + 1, &mem) != 0 || mem == nullptr) {
        value_free(k);
        return ERR_OUT_OF_MEMORY;
    }
    k->str_data = static_cast<char*>(mem);
    std::memcpy(k->str_data, key, static_cast<size_t>(len) + 1);
    k->str_len = len;
    k->str_encoded_len = decimal_digits(len) + 1 + len;
    PAIR pair{k, value};
    // On success the dictionary owns the value and frees it with itself. On failure only the new
    // key is freed here, and the value stays with the caller.
    ret = map_insert(&dict->dict_items, &pair);
    if (ret != 0) {
        value_free(k);
        return ret;
    }
    if (len == 6 && std::memcmp(key, "length", 6) == 0) dict->has_length = 1;
    return 0;
}

int32_t bencode_dict_get(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE** value) {
    if (value != nullptr) *value = nullptr;
    if (dict == nullptr) return ERR_INVALID_ARGUMENT;
    if (key == nullptr || value == nullptr) return ERR_INVALID_ARGUMENT;
    // A value that is not a dictionary gives success with a null result, the same as a missing
    // key, so callers must test *value and not just the return code.
    if (dict->type != BENCODE_DICT) return 0;
    // The probe lives on the stack and borrows the caller's text; the key comparison reads only
    // str_data, so no length or pool is needed. The value found still belongs to the dictionary
    // and must not be freed by the caller.
    BENCODE_VALUE probe{};
    probe.type = BENCODE_STRING;
    probe.str_data = const_cast<char*>(key);
    void* found = nullptr;
    map_find(&dict->dict_items, &probe, &found);
    *value = static_cast<BENCODE_VALUE*>(found);
    return 0;
}
