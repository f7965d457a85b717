// Offline-space XML requests and reply readers.
#include "engine/services/ostrel_xml.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_compress.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"
#include "engine/services/ostrel_cmd.h"
#include "platform/log.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Passing a null pointer to a %s conversion is undefined, so a null name or number goes out as an
// empty attribute instead.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// High half first: the byte 0xA7 becomes 'A' then '7'. The 20 bytes fill out[0] to out[39], and
// out[40] takes the terminator, hence the 41-byte buffer.
void hex40(const uint8_t id[20], char out[41]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[id[i] >> 4];
        out[2 * i + 1] = kHex[id[i] & 15];
    }
    out[40] = '\0';
}

// Takes snprintf's return value, which is the length the whole text needs, not what was stored. A
// value equal to the capacity therefore already means a cut text, as the terminator needs a byte
// too. Such a body is refused with length 0 rather than sent incomplete.
int32_t finish_written(int n, OSTREL_XML_BODY* body) {
    if (n < 0 || static_cast<uint32_t>(n) >= OSTREL_XML_BODY_CAPACITY) {
        body->length = 0;
        return ERR_GENERIC;
    }
    body->capacity = OSTREL_XML_BODY_CAPACITY;
    body->length = static_cast<uint32_t>(n);
    return ostrel_xml_finish_body(body);
}

}  // namespace

// The caller sets body->compressed before the call; it is read here through finish_written and not
// changed. On success body->length counts the bytes to send, without a terminator.
int32_t ostrel_xml_write_bt_list(const OSTREL_XML_USER* user, const OSTREL_XML_BT_LIST_PARAM* param,
                                 OSTREL_XML_BODY* body) {
    if (user == nullptr || param == nullptr || body == nullptr) return ERR_INVALID_ARGUMENT;
    // The arguments must stay in the order of the conversions in the format. The 64-bit ids are
    // cast to unsigned long long because %llu expects exactly that type in a variable argument
    // list.
    const int n = std::snprintf(
        body->data, sizeof body->data,
        "%s<OstrelProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getbtlist_req\">\r\n\t\t<user id=\"%llu\" "
        "name=\"%s\" newno=\"%s\" vip_level=\"%d\" net=\"%d\" ip=\"%u\" key=\"\" from=\"%d\"/>\r\n\t\t<bttask>\r\n\t\t"
        "<maintask id=\"%llu\" filter=\"%d\" type=\"%d\" offset=\"%d\" num=\"%d\" fileattribute =\"%d\"/>\r\n\t\t"
        "</bttask>\r\n\t\t</Command>\r\n\t\t</OstrelProtocol>\r\n",
        kDeclaration, static_cast<unsigned long long>(user->user_id), text_or_empty(user->name),
        text_or_empty(user->new_no), static_cast<int>(user->vip_level), static_cast<int>(user->net), user->ip,
        static_cast<int>(user->from), static_cast<unsigned long long>(param->task_id), 0, static_cast<int>(param->type),
        static_cast<int>(param->offset), static_cast<int>(param->num), static_cast<int>(param->file_attribute));
    return finish_written(n, body);
}

// Works like the sub-file list request, including the use of body->compressed, but the two 20-byte
// ids are first turned into 40-digit upper-case hex text.
int32_t ostrel_xml_write_play_url(const OSTREL_XML_USER* user, const OSTREL_XML_PLAY_URL_PARAM* param,
                                  OSTREL_XML_BODY* body) {
    if (user == nullptr || param == nullptr || body == nullptr) return ERR_INVALID_ARGUMENT;
    char gcid[41];
    char cid[41];
    hex40(param->gcid, gcid);
    hex40(param->cid, cid);
    const int n = std::snprintf(
        body->data, sizeof body->data,
        "%s<OstrelProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getplayurl_req\">\r\n\t\t<user id=\"%llu\" "
        "name=\"%s\" newno=\"%s\" vip_level=\"%d\" net=\"%d\" ip=\"%u\" key=\"\" from=\"%d\"/>\r\n\t\t<content "
        "gcid=\"%s\" cid=\"%s\" dev_width=\"%u\" dev_hight=\"%u\" section_type=\"%d\" filesize=\"%llu\" "
        "max_fpfile_num=\"%u\" video_type=\"%u\" />\r\n\t\t</Command>\r\n\t\t</OstrelProtocol>\r\n",
        kDeclaration, static_cast<unsigned long long>(user->user_id), text_or_empty(user->name),
        text_or_empty(user->new_no), static_cast<int>(user->vip_level), static_cast<int>(user->net), user->ip,
        static_cast<int>(user->from), gcid, cid, param->dev_width, param->dev_height, 0,
        static_cast<unsigned long long>(param->file_size), param->max_fpfile_num, param->video_type);
    return finish_written(n, body);
}

// Replaces the text in body->data with its gzip form when body->compressed is set, and otherwise
// leaves it as it is. On failure the data and length are untouched, so the body still holds the
// plain text.
int32_t ostrel_xml_finish_body(OSTREL_XML_BODY* body) {
    if (body == nullptr) return ERR_INVALID_ARGUMENT;
    if (body->compressed == 0) return 0;
    if (body->length > OSTREL_XML_BODY_CAPACITY) return ERR_GENERIC;
    std::vector<uint8_t> packed(OSTREL_XML_BODY_CAPACITY);
    // Goes in as the room in the packed buffer and comes back as the packed size.
    uint32_t packed_len = OSTREL_XML_BODY_CAPACITY;
    if (pw_gzip_compress_buffer(reinterpret_cast<const uint8_t*>(body->data), body->length, packed.data(),
                                &packed_len) != 0 ||
        packed_len == 0 || packed_len >= body->length) {
        return ERR_GENERIC;
    }
    // The check above guarantees packed_len < length <= capacity, so the copy fits. A packed form
    // that saves nothing counts as a failure: 300 bytes that pack to 300 are refused, 299 pass.
    std::memcpy(body->data, packed.data(), packed_len);
    body->length = packed_len;
    return 0;
}

// ---------------------------------------------------------------- inflation

namespace {

// Closes its descriptor on every way out of a scope; -1 means nothing was opened. It must not be
// copied, or the same descriptor would be closed twice.
struct Fd {
    int32_t fd = -1;
    ~Fd() {
        if (fd >= 0) pw_close(fd);
    }
};

// Inflates in to out; 0, -1 for a bad stream or an I/O failure, the bad-reply
// code past max_bytes.
int32_t inflate_fd(int32_t in, int32_t out, uint64_t max_bytes) {
    z_stream zs{};
    // In zlib, adding 16 to the window bits selects the gzip wrapper alone, so a plain or
    // zlib-wrapped file fails as a bad stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return ERR_GENERIC;
    std::vector<uint8_t> ibuf(16384);
    std::vector<uint8_t> obuf(65536);
    uint64_t total = 0;
    bool ended = false;
    int32_t rc = 1;  // still running
    // A break in the inner loop leaves just that loop; the rc it set then ends this one, so every
    // path from here reaches inflateEnd.
    while (rc == 1) {
        uint32_t n = 0;
        if (pw_read(in, ibuf.data(), static_cast<uint32_t>(ibuf.size()), &n) != 0) {
            rc = -1;
            break;
        }
        if (n == 0) {
            // The end of the file is good only right after a complete gzip member. An empty file,
            // or one cut inside a member, gives -1.
            rc = ended ? 0 : -1;
            break;
        }
        zs.next_in = ibuf.data();
        zs.avail_in = n;
        // One block of input can fill the output buffer many times. The loop repeats while input
        // is left, or while the output buffer came back full, since zlib may then hold more output
        // although all input is taken.
        do {
            if (ended) {
                // Another gzip member follows.
                if (inflateReset(&zs) != Z_OK) {
                    rc = -1;
                    break;
                }
                ended = false;
            }
            zs.next_out = obuf.data();
            zs.avail_out = static_cast<uInt>(obuf.size());
            const int z = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR is not fatal: zlib reports it when it can make no progress. That happens
            // here after a block whose output exactly filled the buffer, when the extra call finds
            // nothing left to do.
            if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
                rc = -1;
                break;
            }
            const uint32_t produced = static_cast<uint32_t>(obuf.size() - zs.avail_out);
            total += produced;
            // Checked before the write, so the output file does not grow past max_bytes however
            // far a small input expands. A total of exactly max_bytes is accepted.
            if (total > max_bytes) {
                rc = OSTREL_XML_ERR_BAD_REPLY;
                break;
            }
            uint32_t written = 0;
            if (produced > 0 && (pw_write_nosync(out, obuf.data(), produced, &written) != 0 || written != produced)) {
                rc = -1;
                break;
            }
            // With input left over, the loop resets the stream and decodes the next member, whose
            // output is appended to the first. Trailing bytes that are not a gzip member make the
            // whole file fail.
            if (z == Z_STREAM_END) ended = true;
            // No output and no progress means the decoder needs the next block from the file.
            if (z == Z_BUF_ERROR && produced == 0) break;
        } while (zs.avail_in > 0 || (zs.avail_out == 0 && !ended));
    }
    inflateEnd(&zs);
    return rc;
}

}  // namespace

// Unpacks into "<path>.tmp" beside the file and then puts that in the file's place, so a stream
// that turns out bad leaves the original unchanged. A second call on the same path fails, because
// the content is plain by then.
int32_t ostrel_xml_gunzip_file(const char* path, uint64_t max_bytes) {
    if (path == nullptr || path[0] == '\0') return ERR_GENERIC;
    char tmp[PW_MAX_PATH + 8];
    const int n = std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // The limit is PW_MAX_PATH although the buffer is larger, so the temporary name, suffix
    // included, has to be a valid path length itself.
    if (n < 0 || static_cast<size_t>(n) >= PW_MAX_PATH) return ERR_GENERIC;
    Fd in;
    if (pw_open(path, 2 | PW_OPEN_NOFOLLOW, &in.fd) != 0) return ERR_GENERIC;
    // Clears what an interrupted run may have left. The result is ignored, since usually there is
    // nothing to delete.
    pw_delete_file(tmp);
    int32_t rc;
    {
        // The inner scope closes the output before the temporary file is deleted or renamed below.
        Fd out;
        if (pw_open(tmp, 1 | PW_OPEN_NOFOLLOW, &out.fd) != 0) return ERR_GENERIC;
        rc = inflate_fd(in.fd, out.fd, max_bytes);
        if (rc == 0) {
            uint32_t written = 0;
            // The blocks were written with pw_write_nosync, so this one flush covers them all and
            // comes before the original is removed.
            if (pw_write(out.fd, nullptr, 0, &written) != 0) rc = -1;  // flushes the file
        }
    }
    if (rc != 0) {
        pw_delete_file(tmp);
        return rc;
    }
    if (pw_delete_file(path) != 0) {
        pw_delete_file(tmp);
        return ERR_GENERIC;
    }
    return pw_rename(tmp, path) == 0 ? 0 : -1;
}

// Outcomes come back in two ways. A non-zero return means bad arguments or a file that did not
// inflate; after that the return is 0 and read->result tells whether the document was good.
// Callers must check both.
int32_t ostrel_xml_parse_reply(const char* path, uint32_t compressed, OSTREL_XML_READ* read, XML_SAX_ON_START on_start,
                               XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text) {
    if (path == nullptr || read == nullptr) return ERR_INVALID_ARGUMENT;
    if (compressed != 0) {
        const int32_t rc = ostrel_xml_gunzip_file(path, OSTREL_XML_MAX_FILE);
        if (rc != 0) {
            LOG_WARN("ostrel", "reply file does not inflate (%d)", rc);
            return rc;
        }
    }
    read->count = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    // Bounds a reply that arrived uncompressed; an inflated one was already held to the same
    // limit. A failing stat is left for the parse to report.
    if (pw_stat(path, &size, &mtime) == 0 && size > OSTREL_XML_MAX_FILE) {
        if (read->result == 0) read->result = OSTREL_XML_ERR_BAD_REPLY;
        return 0;
    }
    XML_SAX* sax = xml_sax_create();
    if (sax == nullptr) {
        if (read->result == 0) read->result = ERR_OUT_OF_MEMORY;
        return 0;
    }
    // The handlers receive read as their context and cast it to the larger reader state that
    // contains it. This works only while head is the first member of those states, so that both
    // share one address.
    const int32_t rc = xml_sax_parse_file(sax, path, nullptr, read, on_start, on_end, on_attr, on_text);
    xml_sax_destroy(sax);
    // A code set by a handler is more exact than the parser's own failure, so it is kept.
    if (rc != 0 && read->result == 0) {
        LOG_WARN("ostrel", "reply document not read (%d)", rc);
        read->result = OSTREL_XML_ERR_BAD_REPLY;
    }
    return 0;
}

// ---------------------------------------------------------------- value helpers

namespace {

// Marks what an element is. The start handler stores the mark in the element's v1 value, and the
// parser hands it back with the element's attributes and end, and as parent_v1 to its children.
// KIND_NONE equals a null value, so an unknown element is passed over.
enum Kind : intptr_t {
    KIND_NONE = 0,
    KIND_COMMAND = 1,
    KIND_TASKLIST = 3,
    KIND_TASK = 4,
    KIND_PLAY_URL = 7,
    KIND_TS_URL = 8,
    KIND_MP4_URL = 9,
    KIND_FPFILELIST = 10,
    KIND_FILE = 11,
};

// The pointer is just a carrier for the number and must not be dereferenced.
intptr_t kind_of(void* v) { return reinterpret_cast<intptr_t>(v); }
void* as_value(intptr_t kind) { return reinterpret_cast<void*>(kind); }

bool eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Decimal digits as u64; a text that is not all digits leaves the value
// (the records are packed: the field is copied, never referenced).
void read_u64(const char* text, void* out) {
    uint64_t v = 0;
    if (str_to_u64(text, pw_strlen(text), &v) == 0) std::memcpy(out, &v, sizeof v);
}

// Unlike read_u64 this has no failure result: the field is overwritten with whatever pw_atoi
// returns, and a negative number wraps to a large one.
uint32_t read_u32(const char* text) { return static_cast<uint32_t>(pw_atoi(text)); }

// 40 hex digits into id; anything else leaves the id.
void read_id(const char* text, uint8_t id[20]) {
    if (pw_strlen(text) != 40) return;
    uint8_t out[20];
    // Decoded into a local buffer first, so a bad digit halfway through cannot leave a
    // half-changed id.
    if (hex_decode(text, 40, out, sizeof out) == 0) std::memcpy(id, out, 20);
}

// size is the whole buffer including the terminator and must be at least 1, or size - 1 would
// wrap. Longer text is cut to size - 1 bytes.
void copy_text(char* dst, uint32_t size, const char* src) {
    pw_strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

// Handlers refuse the element past the depth bound.
bool too_deep(OSTREL_XML_READ* head, int32_t depth) {
    // The root has depth 0, and an element exactly at the bound is still accepted.
    if (depth <= OSTREL_XML_MAX_DEPTH) return false;
    head->result = OSTREL_XML_ERR_BAD_REPLY;
    return true;
}

// The root and the "Command" element, shared by both replies.
void start_common(OSTREL_XML_READ* head, int32_t depth, const char* name, intptr_t* kind) {
    if (depth == 0 && !eq(name, "OstrelProtocol")) head->result = OSTREL_XML_ERR_BAD_REPLY;
    if (depth == 1 && eq(name, "Command")) *kind = KIND_COMMAND;
}

// Expects the id of the matching reply, and takes a non-zero "result" as the outcome of the whole
// read. For example result="5" sets both http_status and result to 5, after which the handlers
// skip the rest of the document; result="0" changes nothing.
void command_attr(OSTREL_XML_READ* head, const char* name, const char* value, const char* expected) {
    if (eq(name, "id")) {
        if (eq(value, expected)) {
            head->command_ok = 1;
        } else {
            head->result = OSTREL_XML_ERR_BAD_REPLY;
        }
    } else if (eq(name, "result")) {
        const int32_t r = pw_atoi(value);
        if (r != 0) {
            head->http_status = static_cast<uint32_t>(r);
            head->result = r;
        }
    }
}

// Catches a document that closes normally but had no Command with the expected id. An error found
// earlier keeps its code.
void end_root(OSTREL_XML_READ* head, int32_t depth) {
    if (depth == 0 && head->result == 0 && head->command_ok == 0) head->result = OSTREL_XML_ERR_BAD_REPLY;
}

}  // namespace

void ostrel_xml_task_name(const char* value, char out[512]) {
    std::memset(out, 0, 512);
    if (value == nullptr) return;
    const uint32_t len = pw_strlen(value);
    // Decoding the full value comes first because escapes shrink: 900 bytes made of 300 escapes
    // decode to 300 and need no cut. The cut is for values over 511 bytes that failed.
    if (url_unescape(value, out, 512) < 0 && len > 511) {
        // Cut the value to whole characters, keeping a short extension.
        std::vector<char> cut(len + 1, '\0');
        const char* dot = std::strrchr(value, '.');
        const uint32_t ext_len = dot != nullptr ? pw_strlen(dot) : 0;
        uint32_t keep;
        if (dot != nullptr && ext_len <= 9) {
            // Name and extension together stay within 511 bytes. For a 600-byte value ending in
            // ".mp4", ext_len is 4, so at most 507 bytes of the front are kept. The dot counts
            // towards the limit of 9.
            keep = pw_utf8_prefix_len(value, 511 - ext_len);
            // An escape cut in half would stay as literal text.
            if (keep >= 1 && value[keep - 1] == '%') keep -= 1;
            // The check before this one removes a lone '%' at the cut, and this one a '%' with a
            // single digit: "%E4%B" becomes "%E4".
            if (keep >= 2 && value[keep - 2] == '%') keep -= 2;
            std::memcpy(cut.data(), value, keep);
            std::memcpy(cut.data() + keep, dot, ext_len);
        } else {
            keep = pw_utf8_prefix_len(value, 511);
            if (keep >= 1 && value[keep - 1] == '%') keep -= 1;
            if (keep >= 2 && value[keep - 2] == '%') keep -= 2;
            std::memcpy(cut.data(), value, keep);
        }
        if (url_unescape(cut.data(), out, 512) < 0) std::memset(out, 0, 512);
    }
    // Runs after the decoding so that escaped characters are caught as well: "a%2Fb" decodes to
    // "a/b" and ends as "a_b". The replacement is one for one, so the length stays the same.
    for (char* p = out; *p != '\0'; ++p) {
        if (std::strchr("<>/\\|:\"*?\t\r\n", *p) != nullptr) *p = '_';
    }
}

// Codes 3 and 4, like any unknown code, fall to the default and count as failed.
uint32_t ostrel_xml_download_state(uint32_t status) {
    switch (status) {
        case 0:
            return OSTREL_STATE_WAITING;
        case 1:
            return OSTREL_STATE_DOWNLOADING;
        case 2:
            return OSTREL_STATE_FINISHED;
        case 5:
            return OSTREL_STATE_PAUSED;
        default:
            return OSTREL_STATE_FAILED;
    }
}

// ---------------------------------------------------------------- sub-file list

namespace {

// Accepts the path OstrelProtocol, Command, tasklist, task at depths 0 to 3. On an early return v1
// stays null, so the attributes and children of that element are ignored.
void bt_start(void* ctx, void* parent_v1, void*, int32_t depth, const char* name, void** v1, void** v2) {
    auto* st = static_cast<OSTREL_XML_BT_LIST_READ*>(ctx);
    *v1 = nullptr;
    *v2 = nullptr;
    OSTREL_XML_READ* head = &st->head;
    if (head->result != 0 || too_deep(head, depth)) return;
    intptr_t kind = KIND_NONE;
    start_common(head, depth, name, &kind);
    if (head->result != 0) return;
    if (depth == 2 && eq(name, "tasklist")) {
        // The Command's id attribute must have been handled by now; a list without it, or ahead of
        // it, is refused.
        if (head->command_ok == 0) {
            head->result = OSTREL_XML_ERR_BAD_REPLY;
            return;
        }
        kind = KIND_TASKLIST;
        st->in_tasklist = 1;
        // May be null when the store has no such task. The reading then goes on, but add_file
        // drops each record.
        st->task = st->store != nullptr ? ostrel_find_task(st->store, st->task_id) : nullptr;
    } else if (depth == 3 && eq(name, "task") && kind_of(parent_v1) == KIND_TASKLIST && st->file == nullptr) {
        // st->file owns the record until add_file takes it over or an error path deletes it. It
        // starts zeroed, so attributes missing from the reply read as 0 or empty text.
        st->file = new (std::nothrow) OZR_OSTREL_BT_FILE_INFO{};
        if (st->file == nullptr) {
            head->result = ERR_OUT_OF_MEMORY;
            return;
        }
        kind = KIND_TASK;
    }
    *v1 = as_value(kind);
}

// Fills the current record from one attribute. The six names tested first must have a value, and
// an empty one ends the read with an error; other empty attributes are skipped.
void task_attr(OSTREL_XML_BT_LIST_READ* st, const char* name, const char* value) {
    OZR_OSTREL_BT_FILE_INFO* f = st->file;
    const bool empty = value[0] == '\0';
    if (eq(name, "id") || eq(name, "filesize") || eq(name, "filetype") || eq(name, "download_status") ||
        eq(name, "progress") || eq(name, "vod")) {
        if (empty) {
            st->head.result = OSTREL_XML_ERR_EMPTY_VALUE;
            return;
        }
    } else if (empty) {
        return;
    }
    if (eq(name, "id")) {
        read_u64(value, &f->file_id);
    } else if (eq(name, "taskname")) {
        ostrel_xml_task_name(value, f->name);
    } else if (eq(name, "filesize")) {
        read_u64(value, &f->size);
    } else if (eq(name, "filetype")) {
        ostrel_file_type_text(read_u32(value), f->file_type);
    } else if (eq(name, "cid")) {
        read_id(value, f->cid);
    } else if (eq(name, "gcid")) {
        read_id(value, f->gcid);
    } else if (eq(name, "download_status")) {
        f->state = ostrel_xml_download_state(read_u32(value));
    } else if (eq(name, "progress")) {
        f->progress = read_u32(value);
    } else if (eq(name, "vod")) {
        // Looks at the first character alone; anything but '1' leaves the field as it was.
        f->playable = value[0] == '1' ? 1 : f->playable;
    } else if (eq(name, "ostrel_url")) {
        char decoded[1024];
        // The address is decoded, cut to the field's size, and then rewritten in place. If it does
        // not decode into 1024 bytes, the field keeps its old content.
        if (url_unescape(value, decoded, sizeof decoded) >= 0) {
            copy_text(f->download_url, sizeof f->download_url, decoded);
            ostrel_rewrite_download_url(f->download_url);
        }
    } else if (eq(name, "cookie")) {
        // "Cookie: " takes 8 characters, so a value of up to 1015 gives at most 1023 plus the
        // terminator. A longer value is dropped whole, without a callback.
        if (pw_strlen(value) <= 1023 - 8) {
            std::snprintf(f->cookie, sizeof f->cookie, "Cookie: %s", value);
            // The callback gets the bare value without the prefix. It runs in the middle of the
            // parse while st->task points into the store, so it must not remove that task.
            if (st->on_cookie != nullptr) st->on_cookie(st->cookie_user, value);
        }
    } else if (eq(name, "url")) {
        const char* slash = std::strrchr(value, '/');
        // The index is the number after the last slash, taken when that slash stands at offset 41
        // or later. With the slash at 41, "/12" gives 12; at 40 the index is left alone.
        if (slash != nullptr && slash - value > 40) f->file_index = read_u32(slash + 1);
    }
}

void bt_attr(void* ctx, void* v1, void*, int32_t, const char* name, const char* value) {
    auto* st = static_cast<OSTREL_XML_BT_LIST_READ*>(ctx);
    OSTREL_XML_READ* head = &st->head;
    // After the first error the remaining attributes are ignored, so that error is the one
    // reported.
    if (head->result != 0 || name == nullptr || value == nullptr) return;
    switch (kind_of(v1)) {
        case KIND_COMMAND:
            command_attr(head, name, value, "getbtlist_resp");
            break;
        case KIND_TASKLIST:
            if (eq(name, "list_num") || eq(name, "total_num")) {
                if (value[0] == '\0') {
                    head->result = OSTREL_XML_ERR_EMPTY_VALUE;
                    return;
                }
                (eq(name, "list_num") ? st->list_num : st->total_num) = read_u32(value);
            }
            break;
        case KIND_TASK:
            if (st->file != nullptr) task_attr(st, name, value);
            break;
        default:
            break;
    }
}

// Puts the finished record into the task's map (an id already there takes
// only the new state and progress).
void add_file(OSTREL_XML_BT_LIST_READ* st) {
    OZR_OSTREL_BT_FILE_INFO* f = st->file;
    // Ownership moves to f here, so neither bt_end nor the clean-up after the parse can free the
    // record again.
    st->file = nullptr;
    if (st->task == nullptr) {
        delete f;
        return;
    }
    auto it = st->task->files.find(f->file_id);
    if (it != st->task->files.end()) {
        it->second->state = f->state;
        it->second->progress = f->progress;
        delete f;
    } else {
        try {
            st->task->files.emplace(f->file_id, f);
        } catch (const std::bad_alloc&) {
            delete f;
            st->head.result = ERR_OUT_OF_MEMORY;
            return;
        }
    }
    // Counts new and updated records alike, but no further than the announced list_num. With
    // list_num 2 and three tasks the count stays 2, although all three reach the map; without a
    // list_num it stays 0.
    if (st->head.count < st->list_num) st->head.count++;
}

void bt_end(void* ctx, void* v1, void*, int32_t depth, const char*) {
    auto* st = static_cast<OSTREL_XML_BT_LIST_READ*>(ctx);
    const intptr_t kind = kind_of(v1);
    if (kind == KIND_TASK && st->file != nullptr) {
        // This handler does not return early on an error, because a record begun before the error
        // still has to be freed.
        if (st->head.result != 0) {
            delete st->file;
            st->file = nullptr;
        } else {
            add_file(st);
        }
        return;
    }
    if (kind == KIND_TASKLIST) {
        // The task pointer is held just for the span of the list; a later list looks it up again.
        st->task = nullptr;
        st->in_tasklist = 0;
    }
    if (st->head.result == 0) end_root(&st->head, depth);
}

}  // namespace

// store, task_id and the cookie callback are inputs the caller sets beforehand; the other state
// used here is reset. A return of 0 is not yet success: head.result must be checked too. Records
// added before an error stay in the task's map.
int32_t ostrel_xml_read_bt_list_file(const char* path, uint32_t compressed, OSTREL_XML_BT_LIST_READ* state) {
    if (path == nullptr || state == nullptr) return ERR_INVALID_ARGUMENT;
    state->head = OSTREL_XML_READ{};
    state->list_num = 0;
    state->total_num = 0;
    state->task = nullptr;
    state->in_tasklist = 0;
    state->file = nullptr;
    const int32_t rc = ostrel_xml_parse_reply(path, compressed, &state->head, bt_start, bt_end, bt_attr, nullptr);
    // A document cut inside a "task" leaves its record unfinished.
    delete state->file;
    state->file = nullptr;
    state->task = nullptr;
    return rc;
}

// ---------------------------------------------------------------- play addresses

namespace {

void play_start(void* ctx, void* parent_v1, void*, int32_t depth, const char* name, void** v1, void** v2) {
    auto* st = static_cast<OSTREL_XML_PLAY_URL_READ*>(ctx);
    *v1 = nullptr;
    *v2 = nullptr;
    OSTREL_XML_READ* head = &st->head;
    if (head->result != 0 || too_deep(head, depth)) return;
    intptr_t kind = KIND_NONE;
    start_common(head, depth, name, &kind);
    if (head->result != 0) return;
    if (depth == 2) {
        const bool any = eq(name, "play_url") || eq(name, "ts_url") || eq(name, "mp4_url") || eq(name, "fpfilelist");
        if (any && head->command_ok == 0) {
            head->result = OSTREL_XML_ERR_BAD_REPLY;
            return;
        }
        // video_type picks one address element: 2 takes "ts_url", 4 takes "mp4_url", and other
        // values take "play_url". The ones not picked stay KIND_NONE and are skipped, while the
        // segment list is read for every type.
        if (eq(name, "play_url") && st->video_type != 2 && st->video_type != 4) kind = KIND_PLAY_URL;
        if (eq(name, "ts_url") && st->video_type == 2) kind = KIND_TS_URL;
        if (eq(name, "mp4_url") && st->video_type == 4) kind = KIND_MP4_URL;
        if (eq(name, "fpfilelist")) kind = KIND_FPFILELIST;
    } else if (depth == 3 && eq(name, "file") && kind_of(parent_v1) == KIND_FPFILELIST) {
        kind = KIND_FILE;
    }
    *v1 = as_value(kind);
}

// The quality slot of an attribute name prefix, or -1.
int quality_slot(intptr_t kind, const char* name, const char** field) {
    // "normal_" is listed twice, so the flag decides which rows apply. In "play_url",
    // "mobile1_url" gives slot 2 and field "url"; in "ts_url", "high_filesize" gives slot 1 and
    // field "filesize". "high_" inside "play_url" matches no row and gives -1.
    static constexpr struct {
        const char* prefix;
        int slot;
        bool play_url;  // of "play_url" (else of "ts_url" / "mp4_url")
    } kPrefixes[] = {
        {"normal_", 0, true},  {"middle_", 1, true},  {"mobile1_", 2, true},
        {"mobile2_", 3, true}, {"normal_", 0, false}, {"high_", 1, false},
    };
    const bool play = kind == KIND_PLAY_URL;
    for (const auto& p : kPrefixes) {
        if (p.play_url != play) continue;
        const uint32_t n = pw_strlen(p.prefix);
        if (std::strncmp(name, p.prefix, n) == 0) {
            *field = name + n;
            return p.slot;
        }
    }
    return -1;
}

// Empty values are tolerated here, unlike in the segment list, and mostly leave the field
// unchanged.
void url_attr(OSTREL_XML_PLAY_URL_READ* st, intptr_t kind, const char* name, const char* value) {
    OZR_OSTREL_PLAY_URL_RESULT* out = st->out;
    const bool empty = value[0] == '\0';
    if (eq(name, "video_time")) {
        if (!empty) out->video_time = read_u32(value);
        return;
    }
    const char* field = nullptr;
    const int slot = quality_slot(kind, name, &field);
    if (slot < 0) return;
    OZR_OSTREL_PLAY_QUALITY* q = &out->quality[slot];
    if (eq(field, "bit_rate")) {
        if (!empty) {
            // For these three names an empty bit rate is stored as 0; for the "middle_" and
            // "high_" ones the earlier value stays.
            q->bit_rate = read_u32(value);
        } else if (eq(name, "normal_bit_rate") || eq(name, "mobile1_bit_rate") || eq(name, "mobile2_bit_rate")) {
            q->bit_rate = 0;
        }
    } else if (eq(field, "filesize")) {
        if (!empty) read_u64(value, &q->file_size);
    } else if (eq(field, "url")) {
        if (!empty) copy_text(q->url, sizeof q->url, value);
    }
}

void list_attr(OSTREL_XML_PLAY_URL_READ* st, const char* name, const char* value) {
    if (!eq(name, "list_num")) return;
    OZR_OSTREL_PLAY_URL_RESULT* out = st->out;
    const uint32_t n = read_u32(value);
    // Bounds the count from the reply before it is used in the allocation size.
    if (n > OSTREL_XML_MAX_SEGMENTS) {
        st->head.result = OSTREL_XML_ERR_BAD_REPLY;
        return;
    }
    // A repeated list_num replaces the earlier array instead of leaking it. On entry to the read,
    // out->segments must therefore be null or come from pw_malloc.
    ostrel_xml_free_segments(out);
    st->head.count = 0;
    if (n == 0) return;
    void* p = nullptr;
    if (pw_malloc(sizeof(OZR_OSTREL_SEGMENT_FILE) * n, &p) != 0 || p == nullptr) {
        st->head.result = ERR_OUT_OF_MEMORY;
        return;
    }
    // Zeroed so that a segment the reply announces but does not describe reads as empty.
    std::memset(p, 0, sizeof(OZR_OSTREL_SEGMENT_FILE) * n);
    out->segments = static_cast<OZR_OSTREL_SEGMENT_FILE*>(p);
    // segment_count is the announced number and the array size; head.count is how many segments
    // were finished, and does not exceed it.
    out->segment_count = n;
}

void file_attr(OSTREL_XML_PLAY_URL_READ* st, const char* name, const char* value) {
    OZR_OSTREL_PLAY_URL_RESULT* out = st->out;
    const bool required = eq(name, "filesize") || eq(name, "cid") || eq(name, "gcid") || eq(name, "video_time") ||
                          eq(name, "bit_rate") || eq(name, "url");
    if (!required) return;  // "section" and the rest are not used
    if (value[0] == '\0') {
        st->head.result = OSTREL_XML_ERR_EMPTY_VALUE;
        return;
    }
    // Files beyond the announced number, or in a list without one, are ignored, though their empty
    // values were already refused above.
    if (out->segments == nullptr || st->head.count >= out->segment_count) return;
    // head.count doubles as the index of the file being read. play_end raises it when the element
    // closes, so the first file fills entry 0 and the next entry 1.
    OZR_OSTREL_SEGMENT_FILE* seg = &out->segments[st->head.count];
    if (eq(name, "filesize")) {
        read_u64(value, &seg->size);
    } else if (eq(name, "cid")) {
        read_id(value, seg->cid);
    } else if (eq(name, "gcid")) {
        read_id(value, seg->gcid);
    } else if (eq(name, "video_time")) {
        seg->video_time = read_u32(value);
    } else if (eq(name, "bit_rate")) {
        seg->bit_rate = read_u32(value);
    } else {
        copy_text(seg->url, sizeof seg->url, value);
    }
}

void play_attr(void* ctx, void* v1, void*, int32_t, const char* name, const char* value) {
    auto* st = static_cast<OSTREL_XML_PLAY_URL_READ*>(ctx);
    if (st->head.result != 0 || name == nullptr || value == nullptr) return;
    const intptr_t kind = kind_of(v1);
    switch (kind) {
        case KIND_COMMAND:
            command_attr(&st->head, name, value, "getplayurl_resp");
            break;
        case KIND_PLAY_URL:
        case KIND_TS_URL:
        case KIND_MP4_URL:
            url_attr(st, kind, name, value);
            break;
        case KIND_FPFILELIST:
            list_attr(st, name, value);
            break;
        case KIND_FILE:
            file_attr(st, name, value);
            break;
        default:
            break;
    }
}

void play_end(void* ctx, void* v1, void*, int32_t depth, const char*) {
    auto* st = static_cast<OSTREL_XML_PLAY_URL_READ*>(ctx);
    // Returning early is fine here, as there is no unfinished record to free: segments belong to
    // the result.
    if (st->head.result != 0) return;
    if (kind_of(v1) == KIND_FILE && st->head.count < st->out->segment_count) st->head.count++;
    end_root(&st->head, depth);
}

}  // namespace

// out is not cleared first, so the caller prepares it. Segments allocated during the read belong
// to out, even when head.result reports an error, and are released with ostrel_xml_free_segments.
int32_t ostrel_xml_read_play_url_file(const char* path, uint32_t compressed, OSTREL_XML_PLAY_URL_READ* state) {
    if (path == nullptr || state == nullptr || state->out == nullptr) return ERR_INVALID_ARGUMENT;
    state->head = OSTREL_XML_READ{};
    state->in_list = 0;
    return ostrel_xml_parse_reply(path, compressed, &state->head, play_start, play_end, play_attr, nullptr);
}

// Resets pointer and count together, so the result can be filled again or passed here a second
// time.
int32_t ostrel_xml_free_segments(OZR_OSTREL_PLAY_URL_RESULT* result) {
    if (result == nullptr) return 0;
    pw_free(result->segments);
    result->segments = nullptr;
    result->segment_count = 0;
    return 0;
}
