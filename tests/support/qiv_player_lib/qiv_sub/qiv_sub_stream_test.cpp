// Tests of the subtitle input streams.
#include "qiv_sub/qiv_sub_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "qiv_player/qiv_platform.h"

namespace {

using test_util::TempDir;

struct StreamFree {
    void operator()(stream_tag* s) const { qiv_stream_free(s); }
};
using StreamPtr = std::unique_ptr<stream_tag, StreamFree>;

StreamPtr open_stream(const std::string& name, char** options = nullptr, int32_t* format = nullptr) {
    return StreamPtr(qiv_stream_open(name.c_str(), options, format));
}

// Byte i of the test files.
unsigned char pattern(int64_t i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xFF); }

std::string pattern_file(const TempDir& dir, const std::string& name, int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(pattern(i));
    const std::string path = dir.file(name);
    EXPECT_TRUE(test_util::write_file(path, data));
    return path;
}

std::string read_all(stream_tag* s) {
    std::string out;
    for (int c; (c = qiv_stream_read_char(s)) >= 0;) out.push_back(static_cast<char>(c));
    return out;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string utf16(const std::u16string& text, bool little_endian) {
    std::string out;
    for (char16_t u : text) {
        const char lo = static_cast<char>(u & 0xFF);
        const char hi = static_cast<char>(u >> 8);
        out.push_back(little_endian ? lo : hi);
        out.push_back(little_endian ? hi : lo);
    }
    return out;
}

TEST(QivSubStream, PlainPathAndFileUrlOpenTheSameFile) {
    TempDir dir("qiv_sub_stream");
    const std::string path = dir.file("a.srt");
    ASSERT_TRUE(test_util::write_file(path, std::string("1\n00:00:01,000 --> 00:00:02,000\nHello\n")));

    StreamPtr plain = open_stream(path);
    StreamPtr url = open_stream("file://" + path);
    StreamPtr upper = open_stream("FILE://" + path);
    for (stream_tag* s : {plain.get(), url.get(), upper.get()}) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type, QIV_STREAMTYPE_FILE);
        EXPECT_EQ(s->flags & QIV_STREAM_SEEK, QIV_STREAM_SEEK);
        EXPECT_EQ(s->end_pos, 38);
        EXPECT_EQ(s->read_chunk, 0x10000);
        EXPECT_EQ(s->mode, 0);
        EXPECT_EQ(read_all(s), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        EXPECT_EQ(qiv_stream_eof(s), 1);
    }
    EXPECT_STREQ(url->url, ("file://" + path).c_str());
    int64_t size = 0;
    EXPECT_EQ(url->control(url.get(), QIV_STREAM_CTRL_GET_SIZE, &size), 1);
    EXPECT_EQ(size, 38);
    EXPECT_EQ(url->control(url.get(), 99, nullptr), -1);

    // The descriptor of a "file://" stream is closed with the stream as well.
    const int fd = url->fd;
    ASSERT_GT(fd, 2);
    url.reset();
    EXPECT_FALSE(fd_is_open(fd));
}

TEST(QivSubStream, KindTableAndNamesThatOpenNothing) {
    TempDir dir("qiv_sub_stream");
    struct Case {
        const char* name;
        bool opens;
        int32_t type;
        int32_t format;
    };
    const Case cases[] = {
        {"bd://x", true, QIV_STREAMTYPE_DUMMY, 0},
        {"null://x", true, QIV_STREAMTYPE_DUMMY, 0},
        {"NuLl://", true, QIV_STREAMTYPE_DUMMY, 0},
        {"mf://*.png", true, QIV_STREAMTYPE_MF, 16},
        {"cue://a.cue:2", false, 0, 0},
        {"http://127.0.0.1/a.srt", false, 0, 0},
        {"bdx://y", false, 0, 0},
        {"file://abc", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t format = 5;
        StreamPtr s = open_stream(c.name, nullptr, &format);
        ASSERT_EQ(s != nullptr, c.opens);
        EXPECT_EQ(format, c.format);
        if (!s) continue;
        EXPECT_EQ(s->type, c.type);
        EXPECT_EQ(qiv_stream_read_char(s.get()), -1);
        char line[16];
        EXPECT_EQ(qiv_stream_read_until(s.get(), line, sizeof(line), '\n', 0), nullptr);
        EXPECT_EQ(qiv_stream_eof(s.get()), 1);
        EXPECT_EQ(qiv_stream_tell(s.get()), 0);
        EXPECT_EQ(qiv_stream_seek(s.get(), 10), 0);  // no seek operation
    }
    int32_t playlist = 0x20000;
    EXPECT_EQ(qiv_stream_open(dir.file("missing.srt").c_str(), nullptr, &playlist), nullptr);
    EXPECT_EQ(playlist, 0x20000);
    EXPECT_EQ(qiv_stream_open(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(qiv_stream_open_full(dir.file("x").c_str(), 3, nullptr, nullptr), nullptr);
}

TEST(QivSubStream, GivenOptionsSetTheFileRecord) {
    TempDir dir("qiv_sub_stream");
    const std::string path = pattern_file(dir, "real.srt", 10);
    std::string key = "filename";
    std::string unknown = "bitrate";
    std::string value = "9";
    char* options[] = {unknown.data(), value.data(), key.data(), const_cast<char*>(path.c_str()), nullptr};
    StreamPtr s = open_stream(dir.file("other-name.srt"), options);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->end_pos, 10);
    // A dangling name without a value is ignored.
    char* dangling[] = {key.data(), nullptr};
    StreamPtr t = open_stream(path, dangling);
    ASSERT_NE(t, nullptr);
}

TEST(QivSubStream, FifoIsALinearStream) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir("qiv_sub_stream");
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    constexpr int kSize = 10000;
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (int i = 0; i < kSize; i += 100) {  // small writes give short reads
            unsigned char chunk[100];
            for (int j = 0; j < 100; ++j) chunk[j] = pattern(i + j);
            if (::write(fd, chunk, sizeof(chunk)) != static_cast<ssize_t>(sizeof(chunk))) break;
            if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });
    StreamPtr s = open_stream(fifo);
    if (!s) {  // let the writer go
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        writer.join();
        FAIL() << "the FIFO did not open";
    }
    EXPECT_EQ(s->type, QIV_STREAMTYPE_STREAM);
    EXPECT_EQ(s->flags & QIV_STREAM_SEEK, QIV_STREAM_SEEK_FW);
    EXPECT_EQ(s->end_pos, 0);

    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(0));
    EXPECT_EQ(qiv_stream_seek(s.get(), 5003), 1);  // reads and drops
    EXPECT_EQ(qiv_stream_tell(s.get()), 5003);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(5003));
    EXPECT_EQ(qiv_stream_seek(s.get(), 5001), 1);  // still buffered
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(5001));
    EXPECT_EQ(qiv_stream_seek(s.get(), 10), 0);  // gone: cannot go back
    EXPECT_EQ(qiv_stream_tell(s.get()), 5002);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(5002));
    EXPECT_EQ(qiv_stream_seek(s.get(), 9999), 1);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(9999));
    EXPECT_EQ(qiv_stream_read_char(s.get()), -1);
    EXPECT_EQ(qiv_stream_eof(s.get()), 1);
    EXPECT_EQ(qiv_stream_tell(s.get()), kSize);
    EXPECT_EQ(qiv_stream_seek(s.get(), kSize + 50), 0);
    writer.join();
}

TEST(QivSubStream, DashReadsStandardInputAndLeavesItOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], "abc>def", 7), 7);
    ::close(fds[1]);

    StreamPtr s = open_stream("-");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fd, STDIN_FILENO);
    EXPECT_EQ(s->type, QIV_STREAMTYPE_STREAM);
    char buf[16];
    EXPECT_STREQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', 0), "abc>");
    EXPECT_STREQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', 0), "def");
    EXPECT_EQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', 0), nullptr);
    s.reset();
    EXPECT_TRUE(fd_is_open(STDIN_FILENO));
    dup2(saved, STDIN_FILENO);
    ::close(saved);
}

TEST(QivSubStream, SeekAcrossBlocksAndSectorAlignment) {
    TempDir dir("qiv_sub_stream");
    constexpr int64_t kSize = 10000;
    const std::string path = pattern_file(dir, "p.bin", kSize);
    StreamPtr s = open_stream(path);
    ASSERT_NE(s, nullptr);

    const int64_t targets[] = {2047, 2048, 2049, 0, 4095, 7000, 100, 9999};
    for (int64_t t : targets) {
        SCOPED_TRACE(t);
        ASSERT_EQ(qiv_stream_seek(s.get(), t), 1);
        EXPECT_EQ(qiv_stream_tell(s.get()), t);
        EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(t));
        if (t + 1 < kSize) {
            EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(t + 1));
        }
    }
    // Blocks start at 2048-byte boundaries unless a sector size is set.
    ASSERT_EQ(qiv_stream_seek_long(s.get(), 2500), 1);
    EXPECT_EQ(s->pos, 4096);
    EXPECT_EQ(s->buf_pos, 452);
    s->sector_size = 1000;
    ASSERT_EQ(qiv_stream_seek_long(s.get(), 2500), 1);
    EXPECT_EQ(s->pos, 4048);
    EXPECT_EQ(s->buf_pos, 500);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(2500));
    s->sector_size = 0;

    // The very end is a place; past it is not.
    EXPECT_EQ(qiv_stream_seek(s.get(), kSize), 1);
    EXPECT_EQ(qiv_stream_read_char(s.get()), -1);
    EXPECT_EQ(qiv_stream_seek(s.get(), kSize + 5000), 0);
    EXPECT_EQ(qiv_stream_seek(s.get(), -1), 0);
    EXPECT_EQ(qiv_stream_seek(s.get(), 3), 1);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(3));
}

TEST(QivSubStream, TellAndResetAfterTheEnd) {
    TempDir dir("qiv_sub_stream");
    const std::string path = pattern_file(dir, "p.bin", 3000);
    StreamPtr s = open_stream(path);
    ASSERT_NE(s, nullptr);
    const std::string first = read_all(s.get());
    EXPECT_EQ(first.size(), 3000u);
    EXPECT_EQ(s->eof, 1);
    EXPECT_EQ(qiv_stream_tell(s.get()), 3000);

    qiv_stream_reset(s.get());  // back to nothing read
    EXPECT_EQ(s->eof, 0);
    EXPECT_EQ(qiv_stream_tell(s.get()), 0);
    ASSERT_EQ(qiv_stream_seek(s.get(), 0), 1);
    EXPECT_EQ(read_all(s.get()), first);

    // Without the end met, a reset keeps the position.
    ASSERT_EQ(qiv_stream_seek(s.get(), 10), 1);
    qiv_stream_reset(s.get());
    EXPECT_EQ(qiv_stream_tell(s.get()), 10);
    EXPECT_EQ(qiv_stream_read_char(s.get()), pattern(10));
}

TEST(QivSubStream, ReadUntilInBytes) {
    TempDir dir("qiv_sub_stream");
    std::string data(5000, 'x');
    data[3000] = '>';
    data[3005] = '>';
    const std::string path = dir.file("b.txt");
    ASSERT_TRUE(test_util::write_file(path, data));
    StreamPtr s = open_stream(path);
    ASSERT_NE(s, nullptr);

    std::vector<char> big(4000);
    ASSERT_NE(qiv_stream_read_until(s.get(), big.data(), 4000, '>', 0), nullptr);  // over a block end
    EXPECT_EQ(std::string(big.data()), data.substr(0, 3001));
    // A short buffer takes what fits; the rest up to the delimiter is dropped.
    std::vector<char> small(3);
    EXPECT_STREQ(qiv_stream_read_until(s.get(), small.data(), 3, '>', 0), "xx");
    EXPECT_EQ(qiv_stream_tell(s.get()), 3006);
    std::vector<char> one(1);
    EXPECT_STREQ(qiv_stream_read_until(s.get(), one.data(), 1, 'x', 0), "");
    EXPECT_EQ(qiv_stream_read_until(s.get(), big.data(), 0, '>', 0), nullptr);
    ASSERT_NE(qiv_stream_read_until(s.get(), big.data(), 4000, '>', 0), nullptr);  // no delimiter left
    EXPECT_EQ(std::string(big.data()), data.substr(3007));
    EXPECT_EQ(qiv_stream_read_until(s.get(), big.data(), 4000, '>', 0), nullptr);
}

TEST(QivSubStream, ReadUntilInUtf16GivesUtf8) {
    TempDir dir("qiv_sub_stream");
    const std::u16string text = u"<p t=\"1\">h\u00e9llo \U0001F600 \u4e2d</p>";
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE" : "BE");
        // The text starts one byte into a block so that units straddle block ends.
        std::string bytes = utf16(std::u16string(1023, u'a'), le) + "z" + utf16(text, le);
        const std::string path = dir.file(le ? "le.txt" : "be.txt");
        ASSERT_TRUE(test_util::write_file(path, bytes));
        StreamPtr s = open_stream(path);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(qiv_stream_seek(s.get(), 2047), 1);
        const int32_t mode = le ? QIV_STREAM_MODE_UTF16LE : QIV_STREAM_MODE_UTF16BE;
        char buf[64];
        EXPECT_STREQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', mode), "<p t=\"1\">");
        EXPECT_STREQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', mode),
                     "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xB8\xAD</p>");
        EXPECT_EQ(qiv_stream_read_until(s.get(), buf, sizeof(buf), '>', mode), nullptr);
    }
}

TEST(QivSubStream, Utf16BadInputStaysInsideTheBuffer) {
    TempDir dir("qiv_sub_stream");
    struct Case {
        std::string bytes;  // little-endian
        std::vector<std::string> pieces;
        int32_t size;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        // A lone high surrogate before an ordinary unit, a lone low one.
        {utf16(u"\xD800"
               u"a>\xDC00>",
               true),
         {fffd + "a>", fffd + ">"},
         32},
        // A high surrogate that ends the text.
        {utf16(u"b\xD83D", true), {"b" + fffd}, 32},
        // An odd byte count: the last byte is dropped.
        {utf16(u"cd", true) + "e", {"cd"}, 32},
        // Characters that do not fit are dropped, the rest up to '>' consumed.
        {utf16(u"\u00e9\u00e9\u00e9>x>", true), {"\xC3\xA9", "x>"}, 4},
        {utf16(u"\U0001F600>q", true), {"", "q"}, 4},
        {utf16(u"ab>", true), {""}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("bad.txt");
        ASSERT_TRUE(test_util::write_file(path, c.bytes));
        StreamPtr s = open_stream(path);
        ASSERT_NE(s, nullptr);
        std::vector<char> buf(static_cast<size_t>(c.size));  // exact size: ASan sees overruns
        for (const std::string& want : c.pieces) {
            const char* got = qiv_stream_read_until(s.get(), buf.data(), c.size, '>', QIV_STREAM_MODE_UTF16LE);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), want);
        }
        EXPECT_EQ(qiv_stream_read_until(s.get(), buf.data(), c.size, '>', QIV_STREAM_MODE_UTF16LE), nullptr);
    }
}

TEST(QivSubStream, CaptureFileGetsEverythingRead) {
    TempDir dir("qiv_sub_stream");
    const std::string path = pattern_file(dir, "p.bin", 5000);
    StreamPtr s = open_stream(path);
    ASSERT_NE(s, nullptr);
    s->capture_file = std::fopen(dir.file("capture").c_str(), "wb");
    ASSERT_NE(s->capture_file, nullptr);
    EXPECT_EQ(read_all(s.get()).size(), 5000u);
    s.reset();  // closes the capture file
    EXPECT_EQ(test_util::read_file(dir.file("capture")), test_util::read_file(path));
}

// A stream whose first read after position 100 fails once.
struct Flaky {
    int fails_left = 1;
    int resets = 0;
    int seeks = 0;
};
Flaky g_flaky;

int32_t flaky_fill(stream_tag* s, char* buffer, int32_t max) {
    if (s->pos >= 100 && g_flaky.fails_left > 0) {
        --g_flaky.fails_left;
        return -1;
    }
    if (s->pos >= 300) return -1;
    const int32_t n = max < 100 ? max : 100;
    for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(pattern(s->pos + i));
    return n;
}
int32_t flaky_seek(stream_tag* s, int64_t position) {
    ++g_flaky.seeks;
    s->pos = position;
    return 1;
}
int32_t flaky_control(stream_tag*, int32_t command, void*) {
    if (command != QIV_STREAM_CTRL_RESET) return -1;
    ++g_flaky.resets;
    return 1;
}

TEST(QivSubStream, FailedReadIsRetriedOnceAfterAReset) {
    g_flaky = Flaky{};
    stream_tag* raw = qiv_new_stream(-1, QIV_STREAMTYPE_FILE);
    ASSERT_NE(raw, nullptr);
    StreamPtr s(raw);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->buf_len, 0);
    s->fill_buffer = flaky_fill;
    s->seek = flaky_seek;
    s->control = flaky_control;
    char buf[QIV_STREAM_BUFFER_SIZE];
    EXPECT_EQ(qiv_stream_read(s.get(), buf, sizeof(buf)), 100);
    EXPECT_EQ(qiv_stream_read(s.get(), buf, sizeof(buf)), 100);  // failed, reset, sought back, read again
    EXPECT_EQ(g_flaky.resets, 1);
    EXPECT_EQ(g_flaky.seeks, 1);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), pattern(100));
    EXPECT_EQ(s->eof, 0);
    EXPECT_EQ(s->pos, 200);
    EXPECT_EQ(qiv_stream_read(s.get(), buf, sizeof(buf)), 100);
    EXPECT_EQ(qiv_stream_read(s.get(), buf, sizeof(buf)), 0);  // the end: retried once, then eof
    EXPECT_EQ(s->eof, 1);
    EXPECT_EQ(s->pos, 300);
    EXPECT_EQ(g_flaky.resets, 2);
    EXPECT_EQ(qiv_stream_read(s.get(), buf, sizeof(buf)), 0);  // eof already: no further retry
    EXPECT_EQ(g_flaky.resets, 2);
}

TEST(QivSubStream, WriteModeWritesAndSeeks) {
    TempDir dir("qiv_sub_stream");
    const std::string path = dir.file("out.txt");
    ASSERT_TRUE(test_util::write_file(path, std::string("old content that is longer")));
    StreamPtr s(qiv_stream_open_full(path.c_str(), 1, nullptr, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mode, 1);
    EXPECT_EQ(s->flags & 1, 1);
    EXPECT_EQ(s->write_buffer(s.get(), "hello world", 11), 11);
    EXPECT_EQ(qiv_stream_seek_long(s.get(), 6), 1);
    EXPECT_EQ(s->write_buffer(s.get(), "WORLD", 5), 5);
    s.reset();
    EXPECT_EQ(test_util::read_text(path), "hello WORLD");

    StreamPtr out(qiv_stream_open_full("-", 1, nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->fd, STDOUT_FILENO);
    out.reset();
    EXPECT_TRUE(fd_is_open(STDOUT_FILENO));
}

// A record with every field the URL parser knows, and two for the String type.
struct UrlRecord {
    char* protocol;
    char* username;
    char* password;
    char* hostname;
    char* port;
    char* filename;
    char* shortname;
    char* wild;
};
const option_tag kUrlFields[] = {
    {"protocol", offsetof(UrlRecord, protocol), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"username", offsetof(UrlRecord, username), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"password", offsetof(UrlRecord, password), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"hostname", offsetof(UrlRecord, hostname), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"port", offsetof(UrlRecord, port), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"filename", offsetof(UrlRecord, filename), &qiv_option_type_string, 0, 0, 0, nullptr},
    {"short", offsetof(UrlRecord, shortname), &qiv_option_type_string, QIV_OPT_MIN | QIV_OPT_MAX, 1, 3, nullptr},
    {"wild*", offsetof(UrlRecord, wild), &qiv_option_type_string, QIV_OPT_ALLOW_WILDCARD, 0, 0, nullptr},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr},
};
char kDefaultPort[] = "554";
const UrlRecord kUrlDefaults = {nullptr, nullptr, nullptr, nullptr, kDefaultPort, nullptr, nullptr, nullptr};
const option_struct_tag kUrlDesc = {"url test", sizeof(UrlRecord), &kUrlDefaults, kUrlFields};

struct RecordFree {
    const option_struct_tag* desc;
    void operator()(void* r) const { qiv_option_struct_free(desc, r); }
};

std::string field(const char* v) { return v ? v : "(null)"; }

TEST(QivSubStream, CustomUrlParsing) {
    struct Case {
        const char* url;
        const char* protocol;
        const char* username;
        const char* password;
        const char* hostname;
        const char* port;
        const char* filename;
    };
    const Case cases[] = {
        {"ftp://user:pass@host:21/path%20x", "ftp", "user", "pass", "host", "21", "path x"},
        {"http://[::1]:80/a/b.srt", "http", nullptr, nullptr, "::1", "80", "a/b.srt"},
        {"http://[fe80::2]/x", "http", nullptr, nullptr, "fe80::2", "554", "x"},
        {"rtsp://u@example.invalid/", "rtsp", "u", nullptr, "example.invalid", "554", nullptr},
        {"http://host/p@x:1", "http", nullptr, nullptr, "host", "554", "p@x:1"},
        {"http://host:99999999999/", "http", nullptr, nullptr, "host", "2147483647", nullptr},
        {"http://host:abc", "http", nullptr, nullptr, "host", "0", nullptr},
        {"http://[::1", "http", nullptr, nullptr, "[", "0", nullptr},
        {"a://", "a", nullptr, nullptr, nullptr, "554", nullptr},
        {"sub/dir%20x.srt", nullptr, nullptr, nullptr, nullptr, "554", "sub/dir%20x.srt"},
        {"x://h/%41%4%", "x", nullptr, nullptr, "h", "554", "A%4%"},
    };
    const option_tag url_field = {"url", 0, &qiv_option_type_custom_url, 0, 0, 0, &kUrlDesc};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<void, RecordFree> rec(qiv_option_struct_alloc(&kUrlDesc), RecordFree{&kUrlDesc});
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(qiv_parse_custom_url(&url_field, "url", c.url, rec.get()), 1);
        const auto* r = static_cast<const UrlRecord*>(rec.get());
        EXPECT_EQ(field(r->protocol), field(c.protocol));
        EXPECT_EQ(field(r->username), field(c.username));
        EXPECT_EQ(field(r->password), field(c.password));
        EXPECT_EQ(field(r->hostname), field(c.hostname));
        EXPECT_EQ(field(r->port), field(c.port));
        EXPECT_EQ(field(r->filename), field(c.filename));
        EXPECT_NE(r->port, kDefaultPort);  // the default was copied, not shared
    }
}

TEST(QivSubStream, OptionRecordErrors) {
    std::unique_ptr<void, RecordFree> rec(qiv_option_struct_alloc(&kUrlDesc), RecordFree{&kUrlDesc});
    ASSERT_NE(rec, nullptr);
    const auto* r = static_cast<const UrlRecord*>(rec.get());
    const option_tag no_desc = {"url", 0, &qiv_option_type_custom_url, 0, 0, 0, nullptr};
    EXPECT_EQ(qiv_parse_custom_url(&no_desc, "url", "a://b", rec.get()), QIV_OPT_ERR_NO_STRUCT);

    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "SHORT", "abc"), 1);  // any case
    EXPECT_EQ(field(r->shortname), "abc");
    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "short", "abcd"), QIV_OPT_ERR_OUT_OF_RANGE);
    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "short", ""), QIV_OPT_ERR_OUT_OF_RANGE);
    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "short", nullptr), QIV_OPT_ERR_MISSING_PARAM);
    EXPECT_EQ(field(r->shortname), "abc");
    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "wildcard", "w"), 1);
    EXPECT_EQ(field(r->wild), "w");
    EXPECT_EQ(qiv_option_struct_set(&kUrlDesc, rec.get(), "nosuch", "v"), QIV_OPT_ERR_NO_FIELD);

    // A record without "filename" cannot take a name without "://".
    static const option_tag fields[] = {
        {"hostname", 0, &qiv_option_type_string, 0, 0, 0, nullptr},
        {nullptr, 0, nullptr, 0, 0, 0, nullptr},
    };
    static const option_struct_tag host_only = {"host only", sizeof(char*), nullptr, fields};
    std::unique_ptr<void, RecordFree> h(qiv_option_struct_alloc(&host_only), RecordFree{&host_only});
    const option_tag url_field = {"url", 0, &qiv_option_type_custom_url, 0, 0, 0, &host_only};
    EXPECT_EQ(qiv_parse_custom_url(&url_field, "url", "plain", h.get()), QIV_OPT_ERR_NO_FIELD);
    EXPECT_EQ(qiv_parse_custom_url(&url_field, "url", "x://host:1/f", h.get()), 1);
    EXPECT_EQ(field(*static_cast<char**>(h.get())), "host");

    // The file record: more than three characters after "://" go to "string".
    std::unique_ptr<void, RecordFree> f(qiv_option_struct_alloc(&qiv_stream_file_opts_desc),
                                        RecordFree{&qiv_stream_file_opts_desc});
    const option_tag file_url = {"url", 0, &qiv_option_type_custom_url, 0, 0, 0, &qiv_stream_file_opts_desc};
    const auto* fo = static_cast<const qiv_stream_file_opts*>(f.get());
    EXPECT_EQ(qiv_parse_custom_url(&file_url, "url", "file:///a%20b", f.get()), 1);
    EXPECT_EQ(field(fo->string), "/a%20b");
    EXPECT_EQ(field(fo->filename), "(null)");
}

TEST(QivSubStream, UrlUnescape) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"%41%42", "AB"}, {"%", "%"},     {"a%", "a%"}, {"a%4", "a%4"},
        {"%zz", "%zz"},   {"%4g", "%4g"},   {"%%41", "%A"}, {"", ""},     {"%e4%B8%ad", "\xE4\xB8\xAD"},
    };
    for (const auto& [in, want] : cases) {
        std::vector<char> out(std::strlen(in) + 1);  // room for strlen(in) + 1 bytes and no more
        qiv_url_unescape(out.data(), in);
        EXPECT_STREQ(out.data(), want) << in;
    }
}

}  // namespace
