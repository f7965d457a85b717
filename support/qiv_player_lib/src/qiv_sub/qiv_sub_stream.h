// Subtitle input streams: the small buffered stream layer through which the
// subtitle file reader reads its files. A name's protocol prefix picks a
// stream kind from a fixed table ("bd", "cue", "null", "mf", "file"); the name
// is parsed into the kind's option record and the kind's open operation fills
// the stream's operations. On top: reading in 2048-byte blocks, reading up to
// a delimiter (UTF-16 input comes out as UTF-8), seeking, telling, resetting.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int32_t QIV_STREAM_BUFFER_SIZE = 2048;

// Stream types.
constexpr int32_t QIV_STREAMTYPE_FILE = 0;    // seekable file
constexpr int32_t QIV_STREAMTYPE_STREAM = 2;  // linear, forward only
constexpr int32_t QIV_STREAMTYPE_DUMMY = -1;  // empty stream
constexpr int32_t QIV_STREAMTYPE_MF = 18;     // multiple-file input
constexpr int32_t QIV_STREAMTYPE_UNSET = -2;

// Seek bits of `flags`.
constexpr int32_t QIV_STREAM_SEEK_BW = 2;
constexpr int32_t QIV_STREAM_SEEK_FW = 4;
constexpr int32_t QIV_STREAM_SEEK = 6;

// Control commands.
constexpr int32_t QIV_STREAM_CTRL_RESET = 0;
constexpr int32_t QIV_STREAM_CTRL_GET_SIZE = 7;

// Open answers of a kind.
constexpr int32_t QIV_STREAM_OK = 1;
constexpr int32_t QIV_STREAM_UNSUPPORTED = -1;
constexpr int32_t QIV_STREAM_ERROR = 0;

// Line and delimiter modes: 0 bytes, 1 UTF-16 little-endian, 2 big-endian.
constexpr int32_t QIV_STREAM_MODE_BYTES = 0;
constexpr int32_t QIV_STREAM_MODE_UTF16LE = 1;
constexpr int32_t QIV_STREAM_MODE_UTF16BE = 2;

struct stream_tag {
    int32_t (*fill_buffer)(stream_tag* s, char* buffer, int32_t max);          // bytes, <= 0 at the end
    int32_t (*write_buffer)(stream_tag* s, const char* data, int32_t length);  // length or -1
    int32_t (*seek)(stream_tag* s, int64_t position);                          // nonzero on success
    int32_t (*control)(stream_tag* s, int32_t command, void* argument);        // 1 done, -1 unsupported
    void (*close)(stream_tag* s);
    int32_t fd;           // -2 until opened
    int32_t type;         // QIV_STREAMTYPE_*
    int32_t flags;        // mode bits and seek bits
    int32_t sector_size;  // seeks align to it when nonzero (else to 2048)
    int32_t read_chunk;   // preferred read size
    int32_t buf_pos;
    int32_t buf_len;
    int64_t pos;  // file position after the buffer
    int64_t start_pos;
    int64_t end_pos;  // file size when known, else 0
    int32_t eof;
    int32_t mode;        // 0 read, 1 write
    void* priv;          // the kind's own data
    char* url;           // copy of the name
    FILE* capture_file;  // optional copy of everything read
    unsigned char buffer[QIV_STREAM_BUFFER_SIZE];
};

// ------------------------------------------------------ option records --
struct option_tag;
struct option_struct_tag;

// Type flags.
constexpr int32_t QIV_OPT_TYPE_DYNAMIC = 2;  // the field owns allocated data

struct option_type_tag {
    const char* name;
    int32_t size;
    int32_t flags;
    // (field, name, text, destination) -> 1 or a negative error
    int32_t (*parse)(const option_tag* opt, const char* name, const char* param, void* dst);
    char* (*print)(const option_tag* opt, const void* val);
    void (*save)(const option_tag* opt, void* dst, const void* src);
    void (*set)(const option_tag* opt, void* dst, const void* src);
    void (*copy)(const option_tag* opt, void* dst, const void* src);
    void (*free)(void* dst);
};

// Field flags.
constexpr int32_t QIV_OPT_MIN = 1;
constexpr int32_t QIV_OPT_MAX = 2;
constexpr int32_t QIV_OPT_ALLOW_WILDCARD = 4;  // a name ending in '*' matches a prefix

struct option_tag {
    const char* name;
    int32_t offset;  // in the record
    const option_type_tag* type;
    int32_t flags;
    double min;
    double max;
    // The record description a "Custom URL" field parses into (else NULL).
    const option_struct_tag* priv;
};

struct option_struct_tag {
    const char* name;
    int32_t size;
    const void* defaults;
    const option_tag* fields;  // ended by a field with a NULL name
};

extern const option_type_tag qiv_option_type_string;      // "String"
extern const option_type_tag qiv_option_type_custom_url;  // "Custom URL"

// Parse errors of the option types.
constexpr int32_t QIV_OPT_ERR_MISSING_PARAM = -2;
constexpr int32_t QIV_OPT_ERR_NO_FIELD = -3;
constexpr int32_t QIV_OPT_ERR_OUT_OF_RANGE = -4;
constexpr int32_t QIV_OPT_ERR_NO_STRUCT = -5;

// ---------------------------------------------------------- stream kinds --
struct stream_info_tag {
    const char* info;
    const char* name;
    const char* author;
    const char* comment;
    // (stream, mode, option record, &file format) -> QIV_STREAM_OK / _UNSUPPORTED / _ERROR
    int32_t (*open)(stream_tag* s, int32_t mode, void* opts, int32_t* file_format);
    const char* protocols[10];  // ended by NULL; "" is the empty protocol
    const option_struct_tag* opts;
    int32_t opts_url;  // 1: the name is parsed into the option record
};

// The kind table, in the order tried ("bd", "cue", "null", "mf", "file"),
// ended by NULL.
extern const stream_info_tag* const qiv_stream_kinds[];

// The file kind's option record "file": the fields "string" and "filename".
struct qiv_stream_file_opts {
    char* string;
    char* filename;
};
extern const option_struct_tag qiv_stream_file_opts_desc;

// The file kind's open: "filename", else "string"; "-" is standard input
// (read) or standard output (write). A file without a size (pipe, device) is
// a linear stream that seeks forward by reading and cannot go back.
int32_t qiv_file_open(stream_tag* s, int32_t mode, void* opts, int32_t* file_format);

// ------------------------------------------------------------- the layer --

// Opens `name` for reading; `options` (name/value pairs ended by NULL, or
// NULL) are set into the kind's option record. file_format is cleared unless
// it holds 0x20000. NULL for a NULL name or when no kind opens it.
stream_tag* qiv_stream_open(const char* name, char** options, int32_t* file_format);
stream_tag* qiv_stream_open_full(const char* name, int32_t mode, char** options, int32_t* file_format);
void qiv_stream_free(stream_tag* s);
// A seekable stream over `size` bytes at `data`, which are not copied: they
// stay the caller's and must outlive the stream. NULL without memory.
stream_tag* qiv_stream_open_memory(const void* data, int64_t size);
stream_tag* qiv_new_stream(int32_t fd, int32_t type);

int32_t qiv_stream_fill_buffer(stream_tag* s);                      // bytes, 0 at the end
int32_t qiv_stream_read(stream_tag* s, char* buffer, int32_t max);  // one block from the kind
void qiv_stream_reset(stream_tag* s);
int64_t qiv_stream_tell(const stream_tag* s);
int32_t qiv_stream_seek(stream_tag* s, int64_t position);       // 1 or 0
int32_t qiv_stream_seek_long(stream_tag* s, int64_t position);  // 1 or 0
// 1 when the end was met and no buffered byte is left.
int32_t qiv_stream_eof(const stream_tag* s);
// The next byte, or -1 at the end (refills the buffer as needed).
int32_t qiv_stream_read_char(stream_tag* s);
// Copies at most size - 1 bytes up to and including `delim` (code point in
// UTF-16 modes; the result is UTF-8 then, lone surrogates become U+FFFD); the
// rest of a longer piece is consumed up to the delimiter and dropped. NULL at
// the end with nothing copied, or for a size below 1.
char* qiv_stream_read_until(stream_tag* s, char* buffer, int32_t size, int32_t delim, int32_t mode);

// The option-record helpers of the layer.
// Parses a name into the record described by opt->priv (-5 when missing):
// "proto://user:pass@host:port/path" sets the fields "protocol", "username",
// "password", "hostname", "port" and "filename" (the path without its first
// '/', %XX decoded) that the record has; a record with a "string" field takes
// everything after "://" when that is longer than three characters; a name
// without "://" goes whole to "filename" (-3 when there is none).
int32_t qiv_parse_custom_url(const option_tag* opt, const char* name, const char* url, void* dst);
// Record helpers: a new record from the defaults (NULL when out of memory),
// its release, and setting one field by name through the field's type
// (QIV_OPT_ERR_NO_FIELD when the record has no such field).
void* qiv_option_struct_alloc(const option_struct_tag* desc);
void qiv_option_struct_free(const option_struct_tag* desc, void* record);
int32_t qiv_option_struct_set(const option_struct_tag* desc, void* record, const char* field, const char* value);
// Decodes "%XX" escapes of `in` into `out` (room for strlen(in) + 1).
void qiv_url_unescape(char* out, const char* in);
