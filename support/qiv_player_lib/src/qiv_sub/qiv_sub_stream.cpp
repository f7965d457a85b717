// Subtitle input streams: kind table, option records, the file kind and the
// buffered reading layer.
#include "qiv_sub/qiv_sub_stream.h"

#include "qiv_player/qiv_platform.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------- option types --

namespace {

char** string_slot(void* dst) { return static_cast<char**>(dst); }

// The min and max of the option bound the length of the text, not a value read from it. With a
// null dst the call only checks the text and stores nothing.
int32_t string_parse(const option_tag* opt, const char* /*name*/, const char* param, void* dst) {
    if (!param) return QIV_OPT_ERR_MISSING_PARAM;
    const double length = static_cast<double>(std::strlen(param));
    if (opt && (opt->flags & QIV_OPT_MIN) && length < opt->min) return QIV_OPT_ERR_OUT_OF_RANGE;
    if (opt && (opt->flags & QIV_OPT_MAX) && length > opt->max) return QIV_OPT_ERR_OUT_OF_RANGE;
    if (dst) {
        // The copy is made before the old string is freed, so when memory runs out the record
        // keeps its former value.
        char* copy = qiv_strdup(param);
        if (!copy) return QIV_OPT_ERR_MISSING_PARAM;
        qiv_free(*string_slot(dst));
        *string_slot(dst) = copy;
    }
    return 1;
}

// Returns a new string that the caller owns, or null when there is no record or its slot is empty.
char* string_print(const option_tag* /*opt*/, const void* val) {
    const char* text = val ? *static_cast<char* const*>(val) : nullptr;
    return text ? qiv_strdup(text) : nullptr;
}

// Deep copy: after it both records own separate strings. The string already in dst is freed, so
// that slot must hold null or an owned pointer beforehand, not uninitialised memory.
void string_copy(const option_tag* /*opt*/, void* dst, const void* src) {
    if (!dst || !src) return;
    const char* text = *static_cast<char* const*>(src);
    char* copy = text ? qiv_strdup(text) : nullptr;
    qiv_free(*string_slot(dst));
    *string_slot(dst) = copy;
}

// Clears the slot after freeing it, so a second call finds null there instead of a stale pointer.
void string_free(void* dst) {
    if (!dst) return;
    qiv_free(*string_slot(dst));
    *string_slot(dst) = nullptr;
}

// Names are compared without regard to case, and the first match in table order wins. The table
// must end with an entry whose name is null.
const option_tag* find_field(const option_struct_tag* desc, const char* name) {
    if (!desc || !desc->fields || !name) return nullptr;
    for (const option_tag* f = desc->fields; f->name; ++f) {
        const size_t n = std::strlen(f->name);
        // A wildcard entry matches on the text before its star: "sub*" accepts "subfont" and also
        // plain "sub", since only the first three characters are compared.
        if ((f->flags & QIV_OPT_ALLOW_WILDCARD) && n > 0 && f->name[n - 1] == '*') {
            if (strncasecmp(f->name, name, n - 1) == 0) return f;
        } else if (strcasecmp(f->name, name) == 0) {
            return f;
        }
    }
    return nullptr;
}

// Sets `field` only when the record has it; errors of the field's type pass up.
int32_t set_if_present(const option_struct_tag* desc, void* dst, const char* field, const char* value) {
    if (!find_field(desc, field)) return 1;
    return qiv_option_struct_set(desc, dst, field, value);
}

// A copy of [begin, end) as a new string (NULL when out of memory).
char* dup_range(const char* begin, const char* end) {
    const size_t n = static_cast<size_t>(end - begin);
    char* out = static_cast<char*>(qiv_malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return out;
}

// Same rule as set_if_present, for a piece of a longer text: a record without the field counts as
// success. The temporary copy is needed because the parse functions take a terminated string, and
// they keep no pointer to it here since string_parse duplicates its input.
int32_t set_range(const option_struct_tag* desc, void* dst, const char* field, const char* begin, const char* end) {
    if (!find_field(desc, field)) return 1;
    char* text = dup_range(begin, end);
    if (!text) return QIV_OPT_ERR_MISSING_PARAM;
    const int32_t r = qiv_option_struct_set(desc, dst, field, text);
    qiv_free(text);
    return r;
}

// Gives 0 to 15 for a hex digit in either case and -1 for any other character, the terminator
// included.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The size is that of the pointer in the record, not of the text; qiv_option_struct_alloc clears
// that many bytes. The dynamic flag marks the slot as owning heap memory.
const option_type_tag qiv_option_type_string = {
    "String",
    static_cast<int32_t>(sizeof(char*)),
    QIV_OPT_TYPE_DYNAMIC,
    string_parse,
    string_print,
    string_copy,
    string_copy,
    string_copy,
    string_free,
};

// Size 0 and no copy or free function: this type has no slot of its own. Its parser writes into
// the fields of the record described by the option's priv.
const option_type_tag qiv_option_type_custom_url = {
    "Custom URL", 0, 0, qiv_parse_custom_url, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Turns "%41b%zz" into "Ab%zz": a percent sign without two hex digits after it is copied as it
// stands. The result is at most as long as the input, so a buffer of strlen(in) + 1 bytes is
// enough.
void qiv_url_unescape(char* out, const char* in) {
    if (!out) return;
    if (!in) {
        *out = '\0';
        return;
    }
    while (*in) {
        if (in[0] == '%') {
            const int hi = hex_value(in[1]);  // in[1] is at worst the terminator
            // The second digit is read only when the first is a real hex digit, and hence not the
            // terminator. That keeps a text ending in "%" from being read past its end.
            const int lo = hi >= 0 ? hex_value(in[2]) : -1;
            if (hi >= 0 && lo >= 0) {
                *out++ = static_cast<char>(hi * 16 + lo);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// Builds a record that owns all its strings: the defaults are copied as raw bytes, then each typed
// field is copied again through its own copy function. Release it with qiv_option_struct_free.
void* qiv_option_struct_alloc(const option_struct_tag* desc) {
    if (!desc || desc->size <= 0) return nullptr;
    auto* record = static_cast<unsigned char*>(qiv_calloc(1, static_cast<size_t>(desc->size)));
    if (!record) return nullptr;
    // This also copies string pointers that belong to the defaults. The loop below must clear them
    // before string_copy runs, as that function frees whatever the slot holds and would otherwise
    // free a default.
    if (desc->defaults) std::memcpy(record, desc->defaults, static_cast<size_t>(desc->size));
    if (desc->fields) {
        for (const option_tag* f = desc->fields; f->name; ++f) {
            if (!f->type) continue;
            void* slot = record + f->offset;
            // Dynamic fields start empty so that the copy owns its data.
            if (f->type->flags & QIV_OPT_TYPE_DYNAMIC) std::memset(slot, 0, static_cast<size_t>(f->type->size));
            if (f->type->copy && desc->defaults)
                f->type->copy(f, slot, static_cast<const unsigned char*>(desc->defaults) + f->offset);
        }
    }
    return record;
}

// Fields are released before the record because their slots lie inside it. Without a descriptor
// only the record itself is freed, not the strings it may hold.
void qiv_option_struct_free(const option_struct_tag* desc, void* record) {
    if (!record) return;
    if (desc && desc->fields) {
        for (const option_tag* f = desc->fields; f->name; ++f)
            if (f->type && f->type->free) f->type->free(static_cast<unsigned char*>(record) + f->offset);
    }
    qiv_free(record);
}

// Looks up the field and lets its type parse the value into the slot. A null record is passed on
// as a null slot, which string_parse takes as a request to check only.
int32_t qiv_option_struct_set(const option_struct_tag* desc, void* record, const char* field, const char* value) {
    const option_tag* f = find_field(desc, field);
    if (!f || !f->type || !f->type->parse) return QIV_OPT_ERR_NO_FIELD;
    return f->type->parse(f, field, value, record ? static_cast<unsigned char*>(record) + f->offset : nullptr);
}

int32_t qiv_parse_custom_url(const option_tag* opt, const char* /*name*/, const char* url, void* dst) {
    const option_struct_tag* desc = opt ? opt->priv : nullptr;
    if (!desc) return QIV_OPT_ERR_NO_STRUCT;
    if (!url) return QIV_OPT_ERR_MISSING_PARAM;

    const char* sep = std::strstr(url, "://");
    // Without "://" the whole text is a plain path. It is stored unchanged, so a percent sign in a
    // file name is kept.
    if (!sep) {
        if (!find_field(desc, "filename")) return QIV_OPT_ERR_NO_FIELD;
        return qiv_option_struct_set(desc, dst, "filename", url);
    }
    const char* rest = sep + 3;
    if (find_field(desc, "string") && std::strlen(rest) > 3) return qiv_option_struct_set(desc, dst, "string", rest);

    int32_t r = set_range(desc, dst, "protocol", url, sep);
    if (r < 0) return r;

    const char* p = rest;
    const char* slash = std::strchr(p, '/');
    const char* at = std::strchr(p, '@');
    // An at sign counts as the end of the login part only when it comes before the first slash; in
    // "host/a@b" it belongs to the path.
    if (at && (!slash || at < slash)) {
        // The search stops at the at sign, so the colon before a port number is not mistaken for
        // the one between name and password.
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(at - p)));
        if (colon) {
            r = set_range(desc, dst, "username", p, colon);
            if (r >= 0) r = set_range(desc, dst, "password", colon + 1, at);
        } else {
            r = set_range(desc, dst, "username", p, at);
        }
        if (r < 0) return r;
        p = at + 1;
    }

    const char* host_begin = p;
    const char* host_end = nullptr;
    const char* port_search = p;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (close && (!slash || close < slash)) {  // an IPv6 address
            host_begin = p + 1;
            host_end = close;
            // The search for the port starts after the bracket. In "[::1]:80" the colons of the
            // address are skipped and the host becomes "::1" with port 80.
            port_search = close + 1;
        }
    }
    const char* colon = std::strchr(port_search, ':');
    // A colon behind the first slash is part of the path, as in "host/a:b", and gives no port.
    if (colon && slash && colon > slash) colon = nullptr;
    if (colon) {
        char* end = nullptr;
        long port = std::strtol(colon + 1, &end, 10);
        // long can be wider than int, so the value is clamped before the cast. Text without digits
        // after the colon yields 0.
        if (port > INT_MAX) port = INT_MAX;
        if (port < INT_MIN) port = INT_MIN;
        char text[16];
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(port));
        r = set_if_present(desc, dst, "port", text);
        if (r < 0) return r;
    }
    // The host ends at the closing bracket if there was one, else at the port colon, else at the
    // slash, else at the end of the text.
    if (!host_end) host_end = colon ? colon : (slash ? slash : p + std::strlen(p));
    if (host_end > host_begin) {
        r = set_range(desc, dst, "hostname", host_begin, host_end);
        if (r < 0) return r;
    }

    // Unescaping comes after the split, so a "%2F" in the path cannot act as a separator. The
    // leading slash is not part of the stored name, and a URL ending in the slash leaves the field
    // alone.
    if (slash && slash[1] != '\0' && find_field(desc, "filename")) {
        char* path = static_cast<char*>(qiv_malloc(std::strlen(slash + 1) + 1));
        if (!path) return QIV_OPT_ERR_MISSING_PARAM;
        qiv_url_unescape(path, slash + 1);
        r = qiv_option_struct_set(desc, dst, "filename", path);
        qiv_free(path);
        if (r < 0) return r;
    }
    return 1;
}

// ------------------------------------------------------------ the kinds --

namespace {

// Sets no fill function and leaves the descriptor negative, so raw_fill returns 0 and each read
// reports the end of input.
int32_t open_empty(stream_tag* s, int32_t /*mode*/, void* /*opts*/, int32_t* /*file_format*/) {
    s->type = QIV_STREAMTYPE_DUMMY;
    return QIV_STREAM_OK;
}

// CUE sheets are never named by the subtitle support: the kind declines.
int32_t open_cue(stream_tag* /*s*/, int32_t /*mode*/, void* /*opts*/, int32_t* /*file_format*/) {
    return QIV_STREAM_UNSUPPORTED;
}

// Like open_empty it provides no data; it differs in the stream type and in the format number it
// reports to the caller.
int32_t open_mf(stream_tag* s, int32_t /*mode*/, void* /*opts*/, int32_t* file_format) {
    s->type = QIV_STREAMTYPE_MF;
    if (file_format) *file_format = 16;
    return QIV_STREAM_OK;
}

// Marks a stream on standard input or output: its fd is not ours to close.
char g_std_stream_marker;

// End of input and a read error both come back as -1. The caller, qiv_stream_read, tells them
// apart only by the stream's position and type.
int32_t file_fill(stream_tag* s, char* buffer, int32_t max) {
    ssize_t r;
    do {
        r = ::read(s->fd, buffer, static_cast<size_t>(max));
    } while (r < 0 && errno == EINTR);
    return r <= 0 ? -1 : static_cast<int32_t>(r);
}

// Returns the full length or -1. write may take only part of the data, as pipes often do, hence
// the loop; a result of 0 counts as failure so that the loop cannot spin forever.
int32_t file_write(stream_tag* s, const char* data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        const ssize_t r = ::write(s->fd, data + done, static_cast<size_t>(length - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        done += static_cast<int32_t>(r);
    }
    return length;
}

// The position is stored before the call and stays changed when lseek fails; the eof flag and the
// result 0 tell the caller that the move did not happen.
int32_t file_seek(stream_tag* s, int64_t position) {
    s->pos = position;
    if (::lseek(s->fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        s->eof = 1;
        return 0;
    }
    return 1;
}

// Linear input: skips forward by reading exactly up to the target.
int32_t file_seek_forward(stream_tag* s, int64_t position) {
    if (position < s->pos) return 0;
    while (s->pos < position) {
        const int64_t want = position - s->pos;
        const int32_t max = want < QIV_STREAM_BUFFER_SIZE ? static_cast<int32_t>(want) : QIV_STREAM_BUFFER_SIZE;
        // The skipped bytes land in the stream's own buffer and overwrite it, so the buffer must
        // already count as empty. qiv_stream_seek_long sees to that before it calls the seek
        // function.
        const int32_t len = file_fill(s, reinterpret_cast<char*>(s->buffer), max);
        if (len <= 0) {
            s->eof = 1;
            s->buf_pos = s->buf_len = 0;
            return 0;
        }
        s->pos += len;
    }
    return 1;
}

int32_t file_control(stream_tag* s, int32_t command, void* argument) {
    if (command == QIV_STREAM_CTRL_GET_SIZE && argument) {
        // Finding the size moves the descriptor to the end, so the next call puts it back to
        // s->pos. This relies on pos being the descriptor's own offset, not the reader's place
        // inside the buffer.
        const off_t size = ::lseek(s->fd, 0, SEEK_END);
        ::lseek(s->fd, static_cast<off_t>(s->pos), SEEK_SET);
        if (size != static_cast<off_t>(-1)) {
            *static_cast<int64_t*>(argument) = static_cast<int64_t>(size);
            return 1;
        }
    }
    return -1;
}

// qiv_parse_custom_url fills "filename" from plain paths and "string" from longer names with
// "://".
const option_tag kFileFields[] = {
    {"string", static_cast<int32_t>(offsetof(qiv_stream_file_opts, string)), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"filename", static_cast<int32_t>(offsetof(qiv_stream_file_opts, filename)), &qiv_option_type_string, 0, 0, 0,
     nullptr},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr},
};
const qiv_stream_file_opts kFileDefaults = {nullptr, nullptr};

}  // namespace

const option_struct_tag qiv_stream_file_opts_desc = {
    "file",
    static_cast<int32_t>(sizeof(qiv_stream_file_opts)),
    &kFileDefaults,
    kFileFields,
};

// Mode 0 reads; mode 1 creates or empties the file for writing. Any other mode is reported as
// unsupported, which lets qiv_stream_open_full try further kinds, while a missing name or a failed
// open ends the search.
int32_t qiv_file_open(stream_tag* s, int32_t mode, void* opts, int32_t* /*file_format*/) {
    if (mode != 0 && mode != 1) return QIV_STREAM_UNSUPPORTED;
    const auto* o = static_cast<const qiv_stream_file_opts*>(opts);
    const char* name = o ? (o->filename ? o->filename : o->string) : nullptr;
    if (!name) return QIV_STREAM_ERROR;

    int fd;
    if (std::strcmp(name, "-") == 0) {
        fd = mode == 0 ? STDIN_FILENO : STDOUT_FILENO;
        // Standard output is descriptor 1, which the "above 0" test at release would close. The
        // marker address in priv prevents that.
        s->priv = &g_std_stream_marker;
    } else {
        const int flags = mode == 0 ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
        do {
            // Close-on-exec keeps the descriptor out of programs that the process starts later.
            // The 0666 permission is narrowed by the process umask.
            fd = ::open(name, flags | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return QIV_STREAM_ERROR;
    }
    s->fd = fd;

    if (s->end_pos == 0) {
        // Size probe; back to where the descriptor was (0 for a file opened
        // here), so that a redirected standard input or output is not rewound.
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        // Pipes and terminals typically refuse lseek. Then the size stays -1 and the stream is
        // treated as linear input below.
        const off_t size = here == static_cast<off_t>(-1) ? here : ::lseek(fd, 0, SEEK_END);
        if (size != static_cast<off_t>(-1)) {
            ::lseek(fd, here, SEEK_SET);
            // pos must agree with the descriptor from the start. With standard input redirected
            // from a file and already read up to byte 100, pos begins at 100 rather than 0.
            s->pos = static_cast<int64_t>(here);
        }
        if (size == static_cast<off_t>(-1)) {
            // Linear input can still skip forward by reading. Linear output gets no seek function
            // at all.
            if (mode == 0) s->seek = file_seek_forward;
            s->type = QIV_STREAMTYPE_STREAM;
            s->flags |= QIV_STREAM_SEEK_FW;
        } else {
            s->seek = file_seek;
            s->end_pos = static_cast<int64_t>(size);
            s->type = QIV_STREAMTYPE_FILE;
        }
    } else {
        s->seek = file_seek;
        s->type = QIV_STREAMTYPE_FILE;
    }
    s->fill_buffer = file_fill;
    s->write_buffer = file_write;
    s->control = file_control;
    s->read_chunk = 0x10000;
    return QIV_STREAM_OK;
}

namespace {

const stream_info_tag kStreamBd = {
    "Disc input (empty)", "bd", "qiv", "reads nothing", open_empty, {"bd", nullptr}, nullptr, 0,
};
const stream_info_tag kStreamCue = {
    "CUE sheet track", "cue", "qiv", "not used by the subtitle support", open_cue, {"cue", nullptr}, nullptr, 0,
};
const stream_info_tag kStreamNull = {
    "Null stream", "null", "qiv", "reads nothing", open_empty, {"null", nullptr}, nullptr, 0,
};
const stream_info_tag kStreamMf = {
    "Multiple-file input", "mf", "qiv", "no data of its own", open_mf, {"mf", nullptr}, nullptr, 0,
};
// The empty protocol entry claims names that contain no "://" at all; see protocol_matches.
const stream_info_tag kStreamFile = {
    "Local file",
    "file",
    "qiv",
    "plain paths, file:// names and - for standard input",
    qiv_file_open,
    {"file", "", nullptr},
    &qiv_stream_file_opts_desc,
    1,
};

}  // namespace

// Scanned from the front by qiv_stream_open_full until a null entry; a kind that declines passes
// the name on to the next one that matches.
const stream_info_tag* const qiv_stream_kinds[] = {&kStreamBd, &kStreamCue,  &kStreamNull,
                                                   &kStreamMf, &kStreamFile, nullptr};

// ------------------------------------------------------------- the layer --

stream_tag* qiv_new_stream(int32_t fd, int32_t type) {
    // The zeroed memory is relied on: an empty buffer, position 0, read mode, no callbacks, no
    // capture file.
    auto* s = static_cast<stream_tag*>(qiv_calloc(1, sizeof(stream_tag)));
    if (!s) return nullptr;
    s->fd = fd;
    s->type = type;
    return s;
}

namespace {

bool protocol_matches(const char* name, const char* protocol) {
    const char* sep = std::strstr(name, "://");
    if (protocol[0] == '\0') return sep == nullptr;
    const size_t n = std::strlen(protocol);
    return strncasecmp(name, protocol, n) == 0 && std::strncmp(name + n, "://", 3) == 0;
}

// Used when an open function refuses the stream. The descriptor still holds the start value -2
// unless the open got far enough to store a real one, and then it is closed here.
void release_failed(stream_tag* s) {
    if (s->capture_file) qiv_fclose(s->capture_file);
    if (s->fd > 0 && s->priv != &g_std_stream_marker) ::close(s->fd);
    qiv_free(s->url);
    qiv_free(s);
}

}  // namespace

// Tries each kind whose protocol fits the name. The result belongs to the caller, who releases it
// with qiv_stream_free; null means no kind opened it, or that memory ran out.
stream_tag* qiv_stream_open_full(const char* name, int32_t mode, char** options, int32_t* file_format) {
    if (file_format && *file_format != 0x20000) *file_format = 0;
    if (!name) return nullptr;

    for (const stream_info_tag* const* kind = qiv_stream_kinds; *kind; ++kind) {
        const stream_info_tag* info = *kind;
        bool matched = false;
        for (int i = 0; i < 10 && info->protocols[i]; ++i) {
            if (protocol_matches(name, info->protocols[i])) {
                matched = true;
                break;
            }
        }
        if (!matched) continue;

        void* record = nullptr;
        if (info->opts) {
            record = qiv_option_struct_alloc(info->opts);
            if (!record) return nullptr;
            if (info->opts_url) {
                // A temporary option whose priv carries the descriptor, which is how
                // qiv_parse_custom_url learns the record's fields.
                const option_tag url_field = {"stream url", 0, &qiv_option_type_custom_url, 0, 0, 0, info->opts};
                if (qiv_parse_custom_url(&url_field, url_field.name, name, record) < 0) {
                    qiv_option_struct_free(info->opts, record);
                    continue;
                }
            }
            // Given options: name/value pairs; unknown or bad ones are ignored.
            for (int i = 0; options && options[i] && options[i + 1]; i += 2)
                qiv_option_struct_set(info->opts, record, options[i], options[i + 1]);
        }

        stream_tag* s = qiv_new_stream(-2, QIV_STREAMTYPE_UNSET);
        char* url = s ? qiv_strdup(name) : nullptr;
        if (!s || !url) {
            qiv_free(s);
            qiv_option_struct_free(info->opts, record);
            return nullptr;
        }
        s->url = url;
        s->flags |= mode;
        const int32_t r = info->open(s, mode, record, file_format);
        // The record goes away as soon as the open function returns, so an open function must not
        // keep pointers to the record or its strings.
        qiv_option_struct_free(info->opts, record);
        if (r == QIV_STREAM_OK) {
            // Makes the seek flag agree with the callback, whatever the open function or the mode
            // bits set.
            if (!s->seek && (s->flags & QIV_STREAM_SEEK)) s->flags &= ~QIV_STREAM_SEEK;
            if (s->seek && !(s->flags & QIV_STREAM_SEEK)) s->flags |= QIV_STREAM_SEEK;
            s->mode = mode;
            return s;
        }
        release_failed(s);
        // Only "unsupported" moves on to the next kind; any other failure is final.
        if (r != QIV_STREAM_UNSUPPORTED) return nullptr;
    }
    return nullptr;
}

namespace {

// The bytes are borrowed, not copied. at is the next byte to hand out and is kept apart from the
// stream's own pos.
struct MemorySource {
    const uint8_t* data;
    int64_t size;
    int64_t at;
};

int32_t memory_fill(stream_tag* s, char* buffer, int32_t max) {
    auto* m = static_cast<MemorySource*>(s->priv);
    const int64_t left = m->size - m->at;
    if (left <= 0 || max <= 0) return -1;
    const int32_t n = left < max ? static_cast<int32_t>(left) : max;
    std::memcpy(buffer, m->data + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

int32_t memory_seek(stream_tag* s, int64_t position) {
    auto* m = static_cast<MemorySource*>(s->priv);
    s->pos = position;
    // A position equal to the size is valid: the next fill then finds nothing left and returns -1.
    if (position < 0 || position > m->size) {
        s->eof = 1;
        return 0;
    }
    m->at = position;
    return 1;
}

int32_t memory_control(stream_tag* s, int32_t command, void* argument) {
    auto* m = static_cast<MemorySource*>(s->priv);
    if (command == QIV_STREAM_CTRL_GET_SIZE && argument) {
        *static_cast<int64_t*>(argument) = m->size;
        return 1;
    }
    return -1;
}

// Frees the small source record only; the data remains the caller's.
void memory_close(stream_tag* s) {
    qiv_free(s->priv);
    s->priv = nullptr;
}

}  // namespace

// The data must stay valid and unchanged for as long as the stream is in use, since blocks are
// copied out of it only when read. Null data is accepted with size 0.
stream_tag* qiv_stream_open_memory(const void* data, int64_t size) {
    if (size < 0 || (data == nullptr && size > 0)) return nullptr;
    // Descriptor -1 keeps the release code from closing anything.
    stream_tag* s = qiv_new_stream(-1, QIV_STREAMTYPE_FILE);
    if (!s) return nullptr;
    auto* m = static_cast<MemorySource*>(qiv_calloc(1, sizeof(MemorySource)));
    if (!m) {
        qiv_free(s);
        return nullptr;
    }
    m->data = static_cast<const uint8_t*>(data);
    m->size = size;
    s->priv = m;
    s->fill_buffer = memory_fill;
    s->seek = memory_seek;
    s->control = memory_control;
    s->close = memory_close;
    s->end_pos = size;
    s->flags = QIV_STREAM_SEEK;
    return s;
}

stream_tag* qiv_stream_open(const char* name, char** options, int32_t* file_format) {
    return qiv_stream_open_full(name, 0, options, file_format);
}

void qiv_stream_free(stream_tag* s) {
    if (!s) return;
    if (s->capture_file) {
        qiv_fclose(s->capture_file);
        s->capture_file = nullptr;
    }
    // The close callback runs while url, priv and the descriptor are still in place.
    if (s->close) s->close(s);
    // Every descriptor above 0 that the stream opened is closed, "file://"
    // names included; standard input and output stay open.
    if (s->fd > 0 && s->priv != &g_std_stream_marker) ::close(s->fd);
    qiv_free(s->url);
    qiv_free(s);
}

namespace {

// Prefers the stream's own fill function and reads the descriptor directly only for linear streams
// that lack one. A stream with neither yields 0, which callers take as the end.
int32_t raw_fill(stream_tag* s, char* buffer, int32_t max) {
    if (s->fill_buffer) return s->fill_buffer(s, buffer, max);
    if (s->type == QIV_STREAMTYPE_STREAM && s->fd >= 0) {
        ssize_t r;
        do {
            r = ::read(s->fd, buffer, static_cast<size_t>(max));
        } while (r < 0 && errno == EINTR);
        return static_cast<int32_t>(r);
    }
    return 0;
}

}  // namespace

// Reads straight from the source, past s->buffer, and moves pos by what arrived. A failed read is
// retried once, but only for input that can seek and is not known to be at its end.
int32_t qiv_stream_read(stream_tag* s, char* buffer, int32_t max) {
    if (!s || !buffer || max <= 0) return 0;
    int32_t len = raw_fill(s, buffer, max);
    if (len > 0) {
        // Guards pos and the caller's buffer count against a callback that reports more than was
        // asked for.
        if (len > max) len = max;
        s->eof = 0;
        s->pos += len;
        return len;
    }
    // Linear input cannot be read again from an earlier place: its end is final.
    if (s->eof || (s->end_pos && s->pos == s->end_pos) || s->type == 9 || s->type == QIV_STREAMTYPE_STREAM) {
        s->eof = 1;
        return 0;
    }
    // Perhaps a passing error: reset, seek back to where we were, try once more.
    const int64_t p = s->pos;
    s->eof = 0;
    s->buf_pos = s->buf_len = 0;
    s->pos = 0;
    if (s->control) s->control(s, QIV_STREAM_CTRL_RESET, nullptr);
    bool done = true;
    // With pos set to 0, the seek is needed only if the old place was not the start. The seek
    // callbacks store the new position in pos themselves, which the next test checks.
    if (s->pos != p) done = s->seek && s->seek(s, p) != 0;
    if (!done || s->pos != p) {
        s->pos = p;
        s->eof = 1;
        return 0;
    }
    // The flag is set ahead of the second attempt, so a failure there leaves the stream at its
    // end; success clears it again.
    s->eof = 1;
    len = raw_fill(s, buffer, max);
    if (len <= 0) return 0;
    if (len > max) len = max;
    s->eof = 0;
    s->pos += len;
    return len;
}

// Replaces the buffer with the next block. After it, pos is the place just behind the buffer, and
// the buffer covers pos - buf_len up to pos. The seek and tell functions depend on this relation.
int32_t qiv_stream_fill_buffer(stream_tag* s) {
    if (!s) return 0;
    const int32_t len = qiv_stream_read(s, reinterpret_cast<char*>(s->buffer), QIV_STREAM_BUFFER_SIZE);
    if (len <= 0) return 0;
    s->buf_pos = 0;
    s->buf_len = len;
    if (s->capture_file) {
        // A short write ends the capture, while reading goes on as before.
        if (qiv_fwrite(s->buffer, 1, static_cast<size_t>(len), s->capture_file) != static_cast<size_t>(len)) {
            qiv_fclose(s->capture_file);
            s->capture_file = nullptr;
        }
    }
    return len;
}

void qiv_stream_reset(stream_tag* s) {
    if (!s) return;
    if (s->eof) {
        s->eof = 0;
        s->buf_pos = 0;
        s->buf_len = 0;
        s->pos = 0;
    }
    if (s->control) s->control(s, QIV_STREAM_CTRL_RESET, nullptr);
}

int64_t qiv_stream_tell(const stream_tag* s) {
    if (!s) return 0;
    // pos lies behind the buffered block, so the unread part is taken off: pos 4096, buf_len 2048
    // and buf_pos 100 give 2148.
    const int64_t t = s->pos + s->buf_pos - s->buf_len;
    return t < 0 ? 0 : t;
}

int32_t qiv_stream_eof(const stream_tag* s) {
    if (!s) return 1;
    // The source may have ended while unread bytes are still buffered, so both conditions must
    // hold.
    return s->eof && s->buf_pos >= s->buf_len ? 1 : 0;
}

// Moves within the buffer when it can, without touching the source. With pos 4096 and buf_len 2048
// the buffer starts at 2048, so position 3000 just sets buf_pos to 952.
int32_t qiv_stream_seek(stream_tag* s, int64_t position) {
    if (!s || position < 0) return 0;
    if (position < s->pos) {
        const int64_t x = position - (s->pos - s->buf_len);
        if (x >= 0) {
            s->buf_pos = static_cast<int32_t>(x);
            s->eof = 0;
            return 1;
        }
    }
    return qiv_stream_seek_long(s, position);
}

int32_t qiv_stream_seek_long(stream_tag* s, int64_t position) {
    if (!s || position < 0) return 0;
    // Output has no read buffer to align or refill, so the exact position goes straight to the
    // seek function.
    if (s->mode == 1) {
        s->buf_pos = s->buf_len = 0;
        return s->seek && s->seek(s, position) ? 1 : 0;
    }
    const int64_t align = s->sector_size > 0 ? s->sector_size : QIV_STREAM_BUFFER_SIZE;
    // Seeks go to a block start and the rest is reached by reading. With a sector size of 2048,
    // position 5000 gives target 4096, and buf_pos ends at 904.
    int64_t target = position - position % align;

    if (s->type == QIV_STREAMTYPE_STREAM) {
        const int64_t start = s->pos - s->buf_len;
        if (position >= start && position < s->pos) {  // still in the buffer
            s->buf_pos = static_cast<int32_t>(position - start);
            s->eof = 0;
            return 1;
        }
        if (position < s->pos) return 0;  // linear input cannot go back
        // The start of the block may already have been read; linear input can only go on from
        // where it is.
        if (target < s->pos) target = s->pos;
    }

    // From here on the old buffer is lost, even if the seek fails. It must be empty before
    // file_seek_forward uses it as scratch space.
    s->buf_pos = s->buf_len = 0;
    if (s->seek) {
        // A linear stream without a seek function skips this and gets to the position through the
        // reading loop alone.
        if (!s->seek(s, target)) return 0;
    } else if (s->type != QIV_STREAMTYPE_STREAM) {
        return 0;
    }
    if (s->pos > position) return 0;

    // Read on to the block that holds the position.
    while (qiv_stream_fill_buffer(s) > 0) {
        if (position <= s->pos) {
            s->buf_pos = static_cast<int32_t>(position - (s->pos - s->buf_len));
            return 1;
        }
    }
    s->buf_pos = s->buf_len = 0;
    return 0;
}

// Returns the byte as 0 to 255, so -1 is free to mean that no more input is available.
int32_t qiv_stream_read_char(stream_tag* s) {
    if (!s) return -1;
    if (s->buf_pos >= s->buf_len && qiv_stream_fill_buffer(s) <= 0) return -1;
    if (s->buf_pos >= s->buf_len) return -1;
    return s->buffer[s->buf_pos++];
}

namespace {

// Writes one to four bytes without a terminator, so out needs room for four. U+20AC becomes E2 82
// AC. Surrogates are not checked here; read_until_utf16 replaces them first.
int32_t utf8_encode(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

bool read_unit(stream_tag* s, bool little_endian, uint32_t* unit) {
    const int32_t a = qiv_stream_read_char(s);
    if (a < 0) return false;
    const int32_t b = qiv_stream_read_char(s);
    if (b < 0) return false;  // a lone last byte is dropped
    *unit = little_endian ? static_cast<uint32_t>(a | (b << 8)) : static_cast<uint32_t>((a << 8) | b);
    return true;
}

// The UTF-16 side of qiv_stream_read_until: decodes units, joins surrogate pairs and stores UTF-8.
// size counts output bytes with the terminator, and the delimiter is compared as a whole code
// point.
char* read_until_utf16(stream_tag* s, char* buffer, int32_t size, int32_t delim, bool little_endian) {
    char* out = buffer;
    int32_t room = size - 1;
    bool found = false;
    int64_t pending = -1;  // a unit read ahead after a lone high surrogate
    for (;;) {
        uint32_t unit;
        if (pending >= 0) {
            unit = static_cast<uint32_t>(pending);
            pending = -1;
        } else if (!read_unit(s, little_endian, &unit)) {
            break;
        }
        uint32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            const bool have = read_unit(s, little_endian, &low);
            if (have && low >= 0xDC00 && low <= 0xDFFF) {
                // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                // 0x200 = U+1F600.
                cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
                cp = 0xFFFD;  // a lone high surrogate
                // The unit that failed to complete the pair may be ordinary text or the delimiter,
                // so it is handled in the next round instead of being lost.
                if (have) pending = low;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        char bytes[4];
        const int32_t n = utf8_encode(cp, bytes);
        if (n <= room) {
            std::memcpy(out, bytes, static_cast<size_t>(n));
            out += n;
            room -= n;
        } else {
            // Without this a shorter character further on could still fit and would be stored
            // after a gap. Reading continues so that the stream ends up behind the delimiter.
            room = 0;  // the text stays a prefix of the piece
        }
        if (delim >= 0 && cp == static_cast<uint32_t>(delim)) {
            found = true;
            break;
        }
    }
    *out = '\0';
    // Null means nothing was stored and no delimiter was met. A delimiter found without room for
    // it still gives an empty string.
    if (!found && out == buffer) return nullptr;
    return buffer;
}

}  // namespace

// Reads one piece, such as a line, up to and including the delimiter. A negative delim reads to
// the end of input. With size 4, "abcdef" and a newline yield "abc"; the rest of the line is
// dropped and the next call starts on the following line.
char* qiv_stream_read_until(stream_tag* s, char* buffer, int32_t size, int32_t delim, int32_t mode) {
    if (!s || !buffer || size < 1) return nullptr;
    if (mode == QIV_STREAM_MODE_UTF16LE || mode == QIV_STREAM_MODE_UTF16BE)
        return read_until_utf16(s, buffer, size, delim, mode == QIV_STREAM_MODE_UTF16LE);

    char* out = buffer;
    int32_t room = size - 1;
    bool found = false;
    // Outside the UTF-16 modes the data is searched byte by byte, so a delimiter above 0xFF cannot
    // match.
    const bool byte_delim = delim >= 0 && delim <= 0xFF;
    for (;;) {
        if (s->buf_pos >= s->buf_len && qiv_stream_fill_buffer(s) <= 0) break;
        if (s->buf_pos >= s->buf_len) break;
        const unsigned char* data = s->buffer + s->buf_pos;
        const int32_t len = s->buf_len - s->buf_pos;
        const void* hit = byte_delim ? std::memchr(data, delim, static_cast<size_t>(len)) : nullptr;
        // take is what leaves the stream, delimiter included, while n below is what fits the
        // caller's buffer. Keeping them apart is what makes an overlong piece get consumed whole.
        const int32_t take = hit ? static_cast<int32_t>(static_cast<const unsigned char*>(hit) - data) + 1 : len;
        const int32_t n = take < room ? take : room;
        if (n > 0) {
            std::memcpy(out, data, static_cast<size_t>(n));
            out += n;
            room -= n;
        }
        s->buf_pos += take;
        if (hit) {
            found = true;
            break;
        }
    }
    *out = '\0';
    if (!found && out == buffer) return nullptr;
    return buffer;
}
