// Bencode reader over in-memory data.
#include "engine/p2p/bencode.h"

#include <cstring>

#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/sha1.h"

namespace {

int key_compare(void* a, void* b) {
    return std::strcmp(static_cast<BENCODE_VALUE*>(a)->str_data, static_cast<BENCODE_VALUE*>(b)->str_data);
}

int32_t value_new(BENCODE_PARSER* parser, uint32_t type, BENCODE_VALUE** out) {
    *out = nullptr;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BENCODE_VALUE), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    BENCODE_VALUE* v = static_cast<BENCODE_VALUE*>(mem);
    std::memset(v, 0, sizeof(*v));
    v->type = type;
    v->parser = parser;
    if (type == BENCODE_LIST) list_init(&v->list_items);
    if (type == BENCODE_DICT) map_init(&v->dict_items, key_compare);
    *out = v;
    return 0;
}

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
            for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n)) {
                PAIR* p = static_cast<PAIR*>(n->data);
                value_free(static_cast<BENCODE_VALUE*>(p->key));
                value_free(static_cast<BENCODE_VALUE*>(p->value));
            }
            map_clear(m);
            break;
        }
        default:
            break;
    }
    pw_free(v);
}

bool at_end(const BENCODE_PARSER* p) { return p->consumed >= p->data_len; }
char peek(const BENCODE_PARSER* p) { return p->window[p->consumed]; }

int32_t parse_any(BENCODE_PARSER* p, BENCODE_VALUE** out, bool top_level);

int32_t parse_int(BENCODE_PARSER* p, BENCODE_VALUE** out) {
    // 'i' digits 'e'; a text that is empty or holds a non-digit reads as 0.
    uint32_t pos = p->consumed + 1;
    const void* e = std::memchr(p->window + pos, 'e', p->data_len - pos);
    if (e == nullptr) return BT_ERR_BAD_DATA;
    uint32_t end = static_cast<uint32_t>(static_cast<const char*>(e) - p->window);
    uint64_t value = 0;
    bool digits_only = end > pos;
    for (uint32_t i = pos; i < end; ++i) {
        char c = p->window[i];
        if (c < '0' || c > '9') {
            digits_only = false;
            break;
        }
    }
    if (digits_only) {
        for (uint32_t i = pos; i < end; ++i) {
            uint64_t d = static_cast<uint64_t>(p->window[i] - '0');
            if (value > (UINT64_MAX - d) / 10) return BT_ERR_BAD_DATA;  // beyond 64 bits
            value = value * 10 + d;
        }
    }
    int32_t ret = value_new(p, BENCODE_INT, out);
    if (ret != 0) return ret;
    (*out)->int_value = value;
    p->consumed = end + 1;
    return 0;
}

int32_t parse_string(BENCODE_PARSER* p, BENCODE_VALUE** out) {
    uint32_t pos = p->consumed;
    const void* colon = std::memchr(p->window + pos, ':', p->data_len - pos);
    if (colon == nullptr) return BT_ERR_BAD_DATA;
    uint32_t end = static_cast<uint32_t>(static_cast<const char*>(colon) - p->window);
    uint64_t len = 0;
    for (uint32_t i = pos; i < end; ++i) {
        char c = p->window[i];
        if (c < '0' || c > '9') return ERR_INVALID_ARGUMENT;
        len = len * 10 + static_cast<uint64_t>(c - '0');
        if (len > UINT32_MAX) return BT_ERR_BAD_DATA;
    }
    uint32_t start = end + 1;
    if (len > p->data_len - start) return BT_ERR_BAD_DATA;  // input ends inside the string
    BENCODE_VALUE* v = nullptr;
    int32_t ret = value_new(p, BENCODE_STRING, &v);
    if (ret != 0) return ret;
    void* mem = nullptr;
    ret = pw_malloc(static_cast<size_t>(len) + 1, &mem);
    if (ret != 0 || mem == nullptr) {
        value_free(v);
        return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    }
    v->str_data = static_cast<char*>(mem);
    std::memcpy(v->str_data, p->window + start, static_cast<size_t>(len));
    v->str_data[len] = '\0';
    v->str_len = static_cast<uint32_t>(len);
    p->consumed = start + static_cast<uint32_t>(len);
    *out = v;
    return 0;
}

int32_t parse_list(BENCODE_PARSER* p, BENCODE_VALUE** out) {
    BENCODE_VALUE* v = nullptr;
    int32_t ret = value_new(p, BENCODE_LIST, &v);
    if (ret != 0) return ret;
    p->consumed += 1;
    for (;;) {
        if (at_end(p)) {
            value_free(v);
            return BT_ERR_BAD_DATA;
        }
        if (peek(p) == 'e') break;
        BENCODE_VALUE* item = nullptr;
        ret = parse_any(p, &item, false);
        if (ret == 0) ret = list_push(&v->list_items, item);
        if (ret != 0) {
            value_free(item);
            value_free(v);
            return ret;
        }
    }
    p->consumed += 1;
    *out = v;
    return 0;
}

int32_t parse_dict(BENCODE_PARSER* p, BENCODE_VALUE** out, bool top_level) {
    BENCODE_VALUE* v = nullptr;
    int32_t ret = value_new(p, BENCODE_DICT, &v);
    if (ret != 0) return ret;
    p->consumed += 1;
    for (;;) {
        if (at_end(p)) {
            value_free(v);
            return BT_ERR_BAD_DATA;
        }
        if (peek(p) == 'e') break;
        BENCODE_VALUE* key = nullptr;
        ret = parse_any(p, &key, false);
        if (ret != 0) {
            value_free(v);
            return ret;
        }
        if (key->type != BENCODE_STRING) {
            value_free(key);
            value_free(v);
            return BT_ERR_BAD_DATA;
        }
        bool is_info = top_level && std::strcmp(key->str_data, "info") == 0 && key->str_len == 4;
        uint32_t value_start = p->consumed;
        BENCODE_VALUE* item = nullptr;
        ret = at_end(p) ? BT_ERR_BAD_DATA : parse_any(p, &item, false);
        if (ret != 0) {
            value_free(key);
            value_free(v);
            return ret;
        }
        if (is_info && p->hash_enabled && p->info_end <= p->info_start) {
            p->info_start = value_start;
            p->info_end = p->consumed;
        }
        if (key->str_len == 6 && std::strcmp(key->str_data, "length") == 0) {
            p->length_count += 1;
            v->has_length = 1;
        }
        MAP_NODE* node = nullptr;
        map_find_node(&v->dict_items, key, &node);
        if (node != &v->dict_items.header) {  // the first entry wins
            value_free(key);
            value_free(item);
            continue;
        }
        PAIR pair{key, item};
        ret = map_insert(&v->dict_items, &pair);
        if (ret != 0) {
            value_free(key);
            value_free(item);
            value_free(v);
            return ret;
        }
    }
    p->consumed += 1;
    *out = v;
    return 0;
}

int32_t parse_any(BENCODE_PARSER* p, BENCODE_VALUE** out, bool top_level) {
    *out = nullptr;
    if (at_end(p)) return BT_ERR_BAD_DATA;
    char c = peek(p);
    if (c >= '0' && c <= '9') return parse_string(p, out);
    if (c == 'i') return parse_int(p, out);
    if (c != 'l' && c != 'd') return BT_ERR_BAD_DATA;
    if (p->depth >= BENCODE_MAX_DEPTH) return BT_ERR_BAD_DATA;
    p->depth += 1;
    int32_t ret = c == 'l' ? parse_list(p, out) : parse_dict(p, out, top_level);
    p->depth -= 1;
    return ret;
}

}  // namespace

int32_t bencode_parser_create(const char* buffer, uint32_t buffer_size, uint32_t data_len, BENCODE_PARSER** parser) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    *parser = nullptr;
    if (buffer_size < 16) return BT_ERR_NOT_READY;
    if (buffer == nullptr || data_len > buffer_size) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BENCODE_PARSER), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    BENCODE_PARSER* p = static_cast<BENCODE_PARSER*>(mem);
    std::memset(p, 0, sizeof(*p));
    p->window = buffer;
    p->capacity = buffer_size;
    p->data_len = data_len;
    *parser = p;
    return 0;
}

int32_t bencode_parser_enable_info_hash(BENCODE_PARSER* parser) {
    if (parser == nullptr) return ERR_INVALID_ARGUMENT;
    parser->hash_enabled = 1;
    return 0;
}

int32_t bencode_parser_get_info_hash(BENCODE_PARSER* parser, uint8_t out[20]) {
    if (parser == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (parser->info_end <= parser->info_start) return BT_ERR_BAD_DATA;
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, parser->window + parser->info_start, parser->info_end - parser->info_start);
    sha1_final(&ctx, out);
    return 0;
}

int32_t bencode_parser_get_consumed(BENCODE_PARSER* parser, uint32_t* consumed) {
    if (parser == nullptr || consumed == nullptr) return ERR_INVALID_ARGUMENT;
    *consumed = parser->consumed;
    return 0;
}

int32_t bencode_parser_destroy(BENCODE_PARSER* parser) {
    if (parser != nullptr) pw_free(parser);
    return 0;
}

int32_t bencode_parse_value(BENCODE_PARSER* parser, BENCODE_VALUE** value) {
    if (parser == nullptr || value == nullptr) return ERR_INVALID_ARGUMENT;
    *value = nullptr;
    parser->depth = 0;
    return parse_any(parser, value, true);
}

uint32_t bencode_get_type(const BENCODE_VALUE* value) { return value != nullptr ? value->type : UINT32_MAX; }

int32_t bencode_dict_get(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE** value) {
    if (value != nullptr) *value = nullptr;
    if (dict == nullptr) return ERR_INVALID_ARGUMENT;
    if (key == nullptr || value == nullptr) return ERR_INVALID_ARGUMENT;
    if (dict->type != BENCODE_DICT) return 0;
    BENCODE_VALUE probe{};
    probe.type = BENCODE_STRING;
    probe.str_data = const_cast<char*>(key);
    void* found = nullptr;
    int32_t ret = map_find(&dict->dict_items, &probe, &found);
    if (ret != 0) return ret;
    *value = static_cast<BENCODE_VALUE*>(found);
    return 0;
}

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
