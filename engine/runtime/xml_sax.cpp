/*
 * Drives Expat over a document and hands the caller each element's start, attributes, text and
 * end, together with two values the caller chose. Both entry points build a parser and a ParseCtx,
 * reset the record, then feed it one buffer or successive pieces of a file. values1 and values2
 * are parallel stacks with one entry per open element: a start pushes to both and an end pops
 * both. Text gathers in the record and is delivered just before the end callback; text ahead of a
 * child element is discarded when the child starts. One record can serve only one parse at a time.
 */
#include "engine/runtime/xml_sax.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

#include <expat.h>

#include <cstring>

namespace {

constexpr uint32_t kReadPiece = 1024;
// The size includes the terminator, so at most 255 characters stay inline.
constexpr uint32_t kInlineSize = sizeof(XML_SAX::text);
// Element text beyond this is dropped piece by piece (the length stays
// representable and a hostile file cannot make us allocate without bound).
constexpr uint64_t kMaxTextBytes = 0x7FFFFFFF;

// Values of last_event. Character data counts only after kEventStart or kEventCdata, so what
// follows a child's end in its parent is ignored.
enum : uint32_t { kEventEnd = 1, kEventStart = 2, kEventCdata = 3 };

// Per-parse state: the sax record and the first failure of a handler, which
// stops the parser.
struct ParseCtx {
    XML_SAX* sax;
    // Lets a handler stop the parse from inside a callback.
    XML_Parser parser;
    // 0 until a handler fails; feed prefers it to Expat's own code.
    int32_t status;
};

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// text_len alone tells where the text lives, so the characters must move whenever it crosses
// kInlineSize. text_heap may be allocated while a short text sits inline.
inline char* text_buf(XML_SAX* sax) { return sax->text_len >= kInlineSize ? sax->text_heap : sax->text; }

// The first node is the top. An empty stack gives null, which is how the root gets null parent
// values.
void* stack_top(const LIST* stack) { return stack->size > 0 ? stack->sentinel.next->data : nullptr; }

int32_t stack_push(LIST* stack, void* value) { return list_insert(stack, value, stack->sentinel.next); }

void* stack_pop(LIST* stack) {
    void* value = nullptr;
    list_pop(stack, &value);
    return value;
}

// Keeps the first status. XML_FALSE makes the stop final, so XML_Parse fails and feed picks the
// status up.
void fail(ParseCtx* ctx, int32_t status) {
    if (ctx->status == 0) ctx->status = status;
    XML_StopParser(ctx->parser, XML_FALSE);
}

// Appends a piece (with a space before it when asked) to the element text.
// The heap buffer grows geometrically so that one long text costs linear
// time; a piece that cannot be stored is dropped.
void text_append(XML_SAX* sax, const char* s, uint32_t n, bool space) {
    // Counts the terminator, in 64 bits so that the sum cannot wrap. With 250 characters held, a
    // space and 5 more, need is 257 and the text leaves the inline buffer.
    const uint64_t need = uint64_t(sax->text_len) + (space ? 1 : 0) + n + 1;
    if (need > kMaxTextBytes) return;
    if (sax->text_len < kInlineSize && need <= kInlineSize) {
        char* dst = sax->text + sax->text_len;
        if (space) *dst++ = ' ';
        std::memcpy(dst, s, n);
        sax->text_len = uint32_t(need - 1);
        sax->text[sax->text_len] = '\0';
        return;
    }
    if (need > sax->text_heap_size) {
        // Starts at 512 and doubles: a need of 1300 goes through 1024 to 2048.
        uint64_t size = sax->text_heap_size < kInlineSize * 2 ? kInlineSize * 2 : sax->text_heap_size;
        while (size < need) size *= 2;
        if (size > kMaxTextBytes + 1) size = kMaxTextBytes + 1;
        void* grown = nullptr;
        if (pw_malloc(size_t(size), &grown) != 0 || grown == nullptr) return;
        // text_len is still the old one, so text_buf finds the old characters, inline or heap; the
        // copy has to come before the free.
        std::memcpy(grown, text_buf(sax), sax->text_len);
        pw_free(sax->text_heap);
        sax->text_heap = static_cast<char*>(grown);
        sax->text_heap_size = uint32_t(size);
    } else if (sax->text_len < kInlineSize) {
        // The heap buffer of an earlier, longer text is large enough; only the inline characters
        // have to move over.
        std::memcpy(sax->text_heap, sax->text, sax->text_len);
    }
    char* dst = sax->text_heap + sax->text_len;
    if (space) *dst++ = ' ';
    std::memcpy(dst, s, n);
    sax->text_len = uint32_t(need - 1);
    sax->text_heap[sax->text_len] = '\0';
}

// Reads until the buffer is full or the file ends, so that a short piece
// always means the end of the file.
int32_t read_piece(int32_t fd, char* buf, uint32_t size, uint32_t* n) {
    *n = 0;
    while (*n < size) {
        uint32_t got = 0;
        int32_t ret = pw_read(fd, buf + *n, size - *n, &got);
        if (ret != 0) return ret;
        if (got == 0) break;
        *n += got;
    }
    return 0;
}

void XMLCALL on_element_start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* ctx = static_cast<ParseCtx*>(user);
    XML_SAX* sax = ctx->sax;
    sax->depth++;
    // Read before this element pushes its own values, while the parent's are still on top.
    void* parent1 = stack_top(&sax->values1);
    void* parent2 = stack_top(&sax->values2);
    void* v1 = nullptr;
    void* v2 = nullptr;
    if (sax->on_start != nullptr) {
        sax->on_start(sax->user_ctx, parent1, parent2, sax->depth, name, &v1, &v2);
    } else if (sax->on_start_all != nullptr) {
        int32_t count = 0;
        while (attrs[2 * count] != nullptr) count++;
        sax->on_start_all(sax->user_ctx, parent1, parent2, sax->depth, name, attrs, count, &v1, &v2);
    }
    // Values are pushed for every element, so that each end pops its own.
    int32_t ret = stack_push(&sax->values1, v1);
    if (ret == 0) {
        ret = stack_push(&sax->values2, v2);
        // Undoes the first push, so that both stacks keep the same height.
        if (ret != 0) stack_pop(&sax->values1);
    }
    if (ret != 0) {
        fail(ctx, errcode_pass_up(ret));
        return;
    }
    // Attributes come after on_start because they carry the values it just chose; on_start_all has
    // already received the whole array.
    if (sax->on_start != nullptr && sax->on_attr != nullptr) {
        for (int32_t i = 0; attrs[i] != nullptr; i += 2) {
            sax->on_attr(sax->user_ctx, v1, v2, sax->depth, attrs[i], attrs[i + 1]);
        }
    }
    sax->text_len = 0;
    sax->last_event = kEventStart;
}

void XMLCALL on_element_end(void* user, const XML_Char* name) {
    auto* ctx = static_cast<ParseCtx*>(user);
    XML_SAX* sax = ctx->sax;
    void* v1 = stack_pop(&sax->values1);
    void* v2 = stack_pop(&sax->values2);
    if (sax->text_len > 0 && sax->on_text != nullptr) {
        char* text = text_buf(sax);
        uint32_t len = sax->text_len;
        // CDATA keeps its trailing white space. Other text is cut, and text with nothing left
        // makes no callback.
        if (!sax->in_cdata) {
            while (len > 0 && is_space(text[len - 1])) len--;
        }
        if (len > 0) {
            text[len] = '\0';
            sax->on_text(sax->user_ctx, v1, v2, sax->depth, text);
        }
    }
    sax->text_len = 0;
    if (sax->on_end != nullptr) sax->on_end(sax->user_ctx, v1, v2, sax->depth, name);
    sax->depth--;
    sax->last_event = kEventEnd;
    sax->in_cdata = 0;
    sax->trimmed = 0;
}

void XMLCALL on_characters(void* user, const XML_Char* s, int len) {
    XML_SAX* sax = static_cast<ParseCtx*>(user)->sax;
    if (len <= 0) return;
    if (sax->last_event != kEventStart && sax->last_event != kEventCdata) return;
    if (sax->last_event == kEventStart && sax->in_cdata) return;  // text after a CDATA section
    uint32_t begin = 0;
    uint32_t end = uint32_t(len);
    // Expat may deliver one section in several calls, so its pieces are joined without trimming or
    // a separator.
    if (sax->last_event == kEventCdata) {
        text_append(sax, s, end, false);
        return;
    }
    while (begin < end && is_space(s[begin])) begin++;
    if (begin == end) {
        // only white space: adds nothing, but separates what comes next
        sax->trimmed = 1;
        return;
    }
    const bool leading = begin > 0;
    bool trailing = false;
    while (end > begin && is_space(s[end - 1])) {
        end--;
        trailing = true;
    }
    // The pieces "a", a newline and "b" give "a b": the white space piece sets trimmed and the
    // next piece gets the space. With nothing collected yet no space is added.
    const bool space = sax->text_len > 0 && (leading || sax->trimmed);
    sax->trimmed = trailing ? 1 : 0;
    text_append(sax, s + begin, end - begin, space);
}

void XMLCALL on_cdata_start(void* user) {
    XML_SAX* sax = static_cast<ParseCtx*>(user)->sax;
    sax->last_event = kEventCdata;
    sax->in_cdata = 1;
    sax->text_len = 0;
}

// in_cdata stays 1, and together with kEventStart it marks the stretch after the section that
// on_characters ignores.
void XMLCALL on_cdata_end(void* user) { static_cast<ParseCtx*>(user)->sax->last_event = kEventStart; }

}  // namespace

XML_SAX* xml_sax_create() {
    void* mem = nullptr;
    if (pw_malloc(sizeof(XML_SAX), &mem) != 0 || mem == nullptr) return nullptr;
    // The zeroes matter: text_append reads text_heap_size and frees text_heap even the first time.
    std::memset(mem, 0, sizeof(XML_SAX));
    auto* sax = static_cast<XML_SAX*>(mem);
    list_init(&sax->values1);
    list_init(&sax->values2);
    return sax;
}

int32_t xml_sax_destroy(XML_SAX* sax) {
    if (sax == nullptr) return 0;
    list_clear(&sax->values1);
    list_clear(&sax->values2);
    pw_free(sax->text_heap);
    pw_free(sax);
    return 0;
}

namespace {

// Makes the parser and readies the record and its callbacks for one parse.
XML_Parser begin_parse(XML_SAX* sax, ParseCtx* ctx, void* user_ctx, XML_SAX_ON_START on_start, XML_SAX_ON_END on_end,
                       XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return nullptr;
    *ctx = ParseCtx{sax, parser, 0};
    // The handlers get ctx back as their user data, so it must outlive the parser.
    XML_SetUserData(parser, ctx);
    XML_SetElementHandler(parser, on_element_start, on_element_end);
    XML_SetCharacterDataHandler(parser, on_characters);
    XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);

    sax->depth = -1;
    sax->last_event = 0;
    sax->in_cdata = 0;
    sax->trimmed = 0;
    sax->text_len = 0;
    // A parse that ended early leaves the values of its open elements behind. text_heap, in
    // contrast, is kept for reuse.
    list_clear(&sax->values1);
    list_clear(&sax->values2);
    sax->user_ctx = user_ctx;
    // on_start_all is not a parameter: it keeps what the record holds and counts only while
    // on_start is null.
    sax->on_start = on_start;
    sax->on_end = on_end;
    sax->on_attr = on_attr;
    sax->on_text = on_text;
    return parser;
}

// Feeds one piece of the document (final: the last one). 0, or the error
// that ended the parse.
int32_t feed(ParseCtx* ctx, const char* data, uint32_t n, bool final) {
    if (XML_Parse(ctx->parser, data, int(n), final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return 0;
    // After a handler's stop Expat reports a mere abort, so the saved status comes first.
    int32_t ret = ctx->status != 0 ? ctx->status : int32_t(XML_GetErrorCode(ctx->parser));
    return ret != 0 ? ret : ERR_GENERIC;
}

}  // namespace

int32_t xml_sax_parse_buffer(XML_SAX* sax, const char* data, uint32_t size, void* user_ctx, XML_SAX_ON_START on_start,
                             XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text) {
    // Expat takes the length as an int, hence the upper limit. Null data is accepted only with
    // size 0.
    if (sax == nullptr || (data == nullptr && size != 0) || size > 0x7FFFFFFFu) return ERR_INVALID_ARGUMENT;
    ParseCtx ctx{};
    XML_Parser parser = begin_parse(sax, &ctx, user_ctx, on_start, on_end, on_attr, on_text);
    if (parser == nullptr) return 1;
    const int32_t ret = feed(&ctx, data, size, true);
    XML_ParserFree(parser);
    return ret;
}

int32_t xml_sax_parse_file(XML_SAX* sax, const char* path, void*, void* user_ctx, XML_SAX_ON_START on_start,
                           XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text) {
    if (sax == nullptr) return ERR_INVALID_ARGUMENT;
    ParseCtx ctx{};
    XML_Parser parser = begin_parse(sax, &ctx, user_ctx, on_start, on_end, on_attr, on_text);
    if (parser == nullptr) return 1;
    int32_t fd = -1;
    int32_t ret = pw_open(path, 2, &fd);  // read only
    if (ret != 0) {
        XML_ParserFree(parser);
        return ret;
    }
    // Read in pieces: a document of any size parses in bounded memory.
    char piece[kReadPiece];
    // A file of 2500 bytes is fed as 1024, 1024 and a final 452. One of 2048 bytes ends with an
    // empty final piece, which tells Expat that the document is over.
    for (;;) {
        uint32_t n = 0;
        ret = read_piece(fd, piece, kReadPiece, &n);
        if (ret != 0) break;
        const bool final = n < kReadPiece;
        ret = feed(&ctx, piece, n, final);
        if (ret != 0 || final) break;
    }
    pw_close(fd);
    XML_ParserFree(parser);
    return ret;
}
