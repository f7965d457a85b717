// Tests of the URL layer: parsing (valid and malformed tables), canonical
// forms, file names, escaping and the alternative URL forms.
#include "engine/runtime/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Parses a copy of text held in a buffer of exactly its length (no
// terminator), so that any read past the given length trips the sanitizer.
int32_t parse_exact(const std::string& text, URL_INFO* info) {
    std::vector<char> buf(text.begin(), text.end());
    if (buf.empty()) return url_parse(nullptr, 0, info);
    return url_parse(buf.data(), static_cast<uint32_t>(buf.size()), info);
}

std::string field(const char* p, uint32_t len) { return p == nullptr ? std::string("<null>") : std::string(p, len); }

const char* kNull = "<null>";

}  // namespace

TEST(Url, ParseValidTable) {
    struct Case {
        const char* url;
        uint32_t scheme;
        const char* user;
        const char* password;
        const char* host;
        uint32_t port;
        const char* path;
        const char* dir;
        const char* file_name;
        const char* ext;
        uint32_t has_query;
        uint32_t known_type;
    } cases[] = {
        {"http://www.example.com", 0, "", "", "www.example.com", 80, "/", kNull, kNull, ".html", 0, 0},
        {"HTTP://WWW.EXAMPLE.COM/Video/A.MP4", 0, "", "", "WWW.EXAMPLE.COM", 80, "/Video/A.MP4", "/Video/", "A.MP4",
         ".MP4", 0, 1},
        {"https://host.com:8443/a/b/c.tar.gz", 3, "", "", "host.com", 8443, "/a/b/c.tar.gz", "/a/b/", "c.tar.gz", ".gz",
         0, 1},
        {"http://host.com:/x.mp4", 0, "", "", "host.com", 80, "/x.mp4", kNull, "x.mp4", ".mp4", 0, 1},
        {"https://host.com/x", 3, "", "", "host.com", 443, "/x", kNull, "x", "", 0, 0},
        {"https://host.com/r?u=http://other.com/x.mp4", 3, "", "", "host.com", 443, "/r?u=http://other.com/x.mp4",
         kNull, "r", ".mp4", 1, 1},
        {"see: http://host.com/x.pdf", 0, "", "", "host.com", 80, "/x.pdf", kNull, "x.pdf", ".pdf", 0, 1},
        {"ftp://user:pa%40ss@ftp.host.com/pub/file.iso", 1, "user", "pa@ss", "ftp.host.com", 21, "/pub/file.iso",
         "/pub/", "file.iso", ".iso", 0, 1},
        {"http://us%40er:pw@host.com/f.txt", 0, "us@er", "pw", "host.com", 80, "/f.txt", kNull, "f.txt", ".txt", 0, 1},
        {"http://anon@host.com/f.txt", 0, "anon", "", "host.com", 80, "/f.txt", kNull, "f.txt", ".txt", 0, 1},
        {"http://name:www.host.com/f.txt", 0, "name", "", "www.host.com", 80, "/f.txt", kNull, "f.txt", ".txt", 0, 1},
        {"http://host.com/play.php?file=movie.mp4&x=1", 0, "", "", "host.com", 80, "/play.php?file=movie.mp4&x=1",
         kNull, "movie.mp4", ".mp4", 1, 1},
        {"http://host.com/x.html?v=a.rmvb&k=1", 0, "", "", "host.com", 80, "/x.html?v=a.rmvb&k=1", kNull, "a.rmvb",
         ".rmvb", 1, 1},
        {"http://host.com/show.php?id=7", 0, "", "", "host.com", 80, "/show.php?id=7", kNull, "show.php", ".php", 1, 0},
        {"http://host.com/get?id=5", 0, "", "", "host.com", 80, "/get?id=5", kNull, "get", "", 1, 0},
        {"http://host.com/dir/?a=1&name=clip.flv", 0, "", "", "host.com", 80, "/dir/?a=1&name=clip.flv", "/dir/",
         "clip.flv", ".flv", 1, 1},
        {"http://host.com/dir/?abc.mp4_123", 0, "", "", "host.com", 80, "/dir/?abc.mp4_123", "/dir/", "abc.mp4", ".mp4",
         1, 1},
        {"http://host.com/dir/?plain", 0, "", "", "host.com", 80, "/dir/?plain", "/dir/", "plain", "", 1, 0},
        {"http://host.com/dir/?", 0, "", "", "host.com", 80, "/dir/?", "/dir/", kNull, ".html", 1, 0},
        {"http://host.com/dir/sub/", 0, "", "", "host.com", 80, "/dir/sub/", "/dir/sub/", kNull, ".html", 0, 0},
        {"ftp://ftp.host.com", 1, "", "", "ftp.host.com", 21, "/", "/", "/", "", 0, 0},
        {"ftp://ftp.host.com:2121/pub/", 1, "", "", "ftp.host.com", 2121, "/pub/", "/pub/", "/pub/", "", 0, 0},
        {"http://1.2.3.4?domain=www.example.com/v/a.mp4", 0, "", "", "1.2.3.4", 80, "/v/a.mp4", "/v/", "a.mp4", ".mp4",
         0, 1},
        {"http://1.2.3.4?domain=www.example.com/v/a.php?f=b.flv", 0, "", "", "1.2.3.4", 80, "/v/a.php?f=b.flv", "/v/",
         "b.flv", ".flv", 1, 1},
        {"http://host.com/a.mp4http://other.com/b.mp4", 0, "", "", "host.com", 80, "/a.mp4", kNull, "a.mp4", ".mp4", 0,
         1},
        {"http://host.com/a/b.mp4 \t\r\n", 0, "", "", "host.com", 80, "/a/b.mp4", "/a/", "b.mp4", ".mp4", 0, 1},
        {"http://host.com/a/%41.Mp3", 0, "", "", "host.com", 80, "/a/%41.Mp3", "/a/", "%41.Mp3", ".Mp3", 0, 1},
        {"http://host.com/a/b.docx", 0, "", "", "host.com", 80, "/a/b.docx", "/a/", "b.docx", ".docx", 0, 1},
        {"http://host.com/a/b.weird", 0, "", "", "host.com", 80, "/a/b.weird", "/a/", "b.weird", ".weird", 0, 0},
        {"http://host.com/a/b.", 0, "", "", "host.com", 80, "/a/b.", "/a/", "b.", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        URL_INFO info;
        ASSERT_EQ(parse_exact(c.url, &info), 0);
        EXPECT_EQ(info.scheme, c.scheme);
        EXPECT_STREQ(info.user, c.user);
        EXPECT_STREQ(info.password, c.password);
        EXPECT_STREQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_STREQ(info.path, c.path);
        EXPECT_EQ(field(info.dir, info.dir_len), c.dir);
        EXPECT_EQ(field(info.file_name, info.file_name_len), c.file_name);
        EXPECT_STREQ(info.ext, c.ext);
        EXPECT_EQ(info.has_query, c.has_query);
        EXPECT_EQ(info.known_type, c.known_type);
        EXPECT_EQ(info.working_form, 0u);
        EXPECT_EQ(info.working_form_copy, 0u);
    }
}

TEST(Url, ParseMalformedTable) {
    const std::string long_host = "http://" + std::string(130, 'a') + ".com/x";
    const std::string long_user = "http://" + std::string(64, 'u') + "@host.com/x";
    const std::string long_password = "http://u:" + std::string(64, 'p') + "@host.com/x";
    const std::string too_long = "http://host.com/" + std::string(1010, 'x');
    const std::string cases[] = {
        "",
        "http://a",                 // shorter than 9
        "http://ab/x.mp4",          // host of 2 characters
        "http://host.com:0/x.mp4",  // port 0
        "http://host.com:00/x",
        "sftp://host.com/x.mp4",  // not FTP: a scheme not handled
        "tftp://host.com/x.mp4",
        "see sftp://host.com/pub/x.mp4",
        "http://.com/x.mp4",      // dot first
        "http://host../x.mp4",    // two dots at the end
        "http://host.com:80a/x",  // port not decimal
        "http://host.com:-1/x",
        "http://host.com:99999/x",           // port beyond 65535
        "http://host.com:4294967376/x",      // port that would wrap 32 bits
        "http://host.com?x=1",               // query before any "/" and not the domain form
        "http://host.com?domain",            // "?domain" without "="
        "http://1.2.3.4:80?domain=x.com/y",  // "?domain=" after the port
        "http://1.2.3.4?domain=x.com?y=1",   // a further "?" with no "/" before it
        "gopher://host.com/x.mp4",           // scheme not handled
        "mms://host.com/x.mp4",
        "no scheme at all here",
        "xxxxhttp://",               // scheme too near the end
        "http://[::1/x.mp4",         // IPv6 literal without its closing bracket
        "http://[1.2.3.4]/x.mp4",    // not an IPv6 address in the brackets
        "http://[::1]x/x.mp4",       // text after the literal
        "http://[fe80::1%25eth0]/",  // zones are not taken
        "http://[]/x.mp4",
        "http://user@/x.mp4",  // empty host
        "http://@:/",
        "http://host.com/a\r\nX-Injected: 1",  // control characters
        "http://ho\x01st.com/x.mp4",
        "kelvash://",          // empty payload
        "kelvash://!!!!!!!!",  // not base64 of a URL
        "kelvash://QUFlZDJrOi8vfGZpbGV8YS5tcDR8MTIzfDAxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJDREVGfC9aWg==",  // ed2k
        long_host,
        long_user,
        long_password,
        too_long,
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        URL_INFO info;
        EXPECT_EQ(parse_exact(c, &info), -1);
    }
    URL_INFO info;
    EXPECT_EQ(url_parse("http://host.com/x", 17, nullptr), -1);
    EXPECT_EQ(url_parse("http://host.com/x", 8, &info), -1);
    EXPECT_EQ(url_parse("http://host.com/x", 1024, &info), -1);
}

TEST(Url, Ipv6LiteralsAndAbsoluteHostNames) {
    struct Case {
        std::string url;
        std::string host;
        uint32_t port;
        std::string path;
        std::string user;
    };
    const Case cases[] = {
        {"http://[::1]:8080/x.mp4", "[::1]", 8080, "/x.mp4", ""},
        {"https://[::1]/", "[::1]", 443, "/", ""},
        {"http://[2001:db8::7]/a%20b.bin", "[2001:db8::7]", 80, "/a%20b.bin", ""},
        {"ftp://us%40r:pw@[::1]:2121/pub/f.bin", "[::1]", 2121, "/pub/f.bin", "us@r"},
        {"http://[::ffff:127.0.0.1]:81/f.bin", "[::ffff:127.0.0.1]", 81, "/f.bin", ""},
        {"http://example.com./f.bin", "example.com.", 80, "/f.bin", ""},
        {"http://localhost.:8080/f.bin", "localhost.", 8080, "/f.bin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        URL_INFO info;
        ASSERT_EQ(parse_exact(c.url, &info), 0);
        EXPECT_EQ(c.host, info.host);
        EXPECT_EQ(c.port, info.port);
        EXPECT_EQ(c.path, info.path);
        EXPECT_EQ(c.user, info.user);
        // The resolver gets an absolute name without its dot.
        char lookup[sizeof(info.host)];
        url_host_for_lookup(&info, lookup);
        std::string want = c.host;
        if (want.back() == '.') want.pop_back();
        EXPECT_EQ(want, lookup);
    }
}

TEST(Url, KelvashLinkCarriesAnHttpUrl) {
    // base64 of "AA" + URL + "ZZ".
    const std::string link = "kelvash://QUFodHRwOi8vd3d3LmV4YW1wbGUuY29tL2svYS5tcDRaWg==";
    URL_INFO info;
    ASSERT_EQ(parse_exact(link, &info), 0);
    EXPECT_STREQ(info.host, "www.example.com");
    EXPECT_STREQ(info.path, "/k/a.mp4");
    EXPECT_EQ(field(info.file_name, info.file_name_len), "a.mp4");
}

// Every prefix of a long URL, held without terminator, and random bytes: a
// status and never a read past the buffer.
TEST(Url, TruncatedAndBinaryInputNeverOverreads) {
    const std::string url =
        "ftp://us%40r:p%3Ass@ftp.example.com:2121/dir/%E4%B8%AD%E6%96%87/play.php?file=a.mp4&x=%zz%4";
    for (size_t n = 0; n <= url.size(); ++n) {
        URL_INFO info;
        int32_t ret = parse_exact(url.substr(0, n), &info);
        EXPECT_TRUE(ret == 0 || ret == -1);
    }
    std::mt19937 rng(1234);
    const std::string alphabet = "htp:/?=&%@.;_-ABCDEF0123456789 \r\n\x80\xff\x01";
    for (int round = 0; round < 2000; ++round) {
        size_t len = rng() % 1100;
        std::string text;
        if (round % 3 == 0) text = "http://";
        while (text.size() < len) {
            text.push_back(round % 2 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xFF));
        }
        URL_INFO info;
        int32_t ret = parse_exact(text, &info);
        ASSERT_TRUE(ret == 0 || ret == -1);
        if (ret == 0) {
            EXPECT_GE(std::strlen(info.host), 3u);
            EXPECT_EQ(info.path[0], '/');
            if (info.file_name != nullptr) {
                EXPECT_GE(info.file_name, info.path);
                EXPECT_LE(info.file_name + info.file_name_len, info.path + std::strlen(info.path));
            }
        }
        char name[URL_FILE_NAME_BUF];
        std::vector<char> buf(text.begin(), text.end());
        if (!buf.empty()) url_get_file_name(buf.data(), static_cast<uint32_t>(buf.size()), name);
        char out[URL_BUF_LEN];
        uint32_t mode = rng() % 10;
        if (!buf.empty()) url_text_recode(buf.data(), static_cast<uint32_t>(buf.size()), out, sizeof(out), &mode);
    }
}

// A fragment is never part of the host or of the path sent to the server; a
// host without a dot is a host; the port is the given one, or the scheme's
// default when the URL gives none.
TEST(Url, FragmentsDotlessHostsAndPorts) {
    struct Case {
        const char* url;
        uint32_t scheme;
        const char* host;
        uint32_t port;
        const char* path;
    } cases[] = {
        {"http://example.com#frag", 0, "example.com", 80, "/"},
        {"http://example.com/#frag", 0, "example.com", 80, "/"},
        {"http://example.com:8080#frag", 0, "example.com", 8080, "/"},
        {"http://example.com/a/b.mp4#t=10", 0, "example.com", 80, "/a/b.mp4"},
        {"http://example.com/a.php?x=1#top", 0, "example.com", 80, "/a.php?x=1"},
        {"ftp://ftp.example.com/pub/f.iso#x", 1, "ftp.example.com", 21, "/pub/f.iso"},
        {"http://localhost/x.mp4", 0, "localhost", 80, "/x.mp4"},
        {"http://localhost:8080/x.mp4", 0, "localhost", 8080, "/x.mp4"},
        {"https://intranet/files/a.zip", 3, "intranet", 443, "/files/a.zip"},
        {"ftp://user:pw@fileserver:2121/a.iso", 1, "fileserver", 2121, "/a.iso"},
        {"http://host.com:1/x", 0, "host.com", 1, "/x"},
        {"http://host.com:65535/x", 0, "host.com", 65535, "/x"},
        {"ftp://host.com/x.iso", 1, "host.com", 21, "/x.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        URL_INFO info;
        ASSERT_EQ(parse_exact(c.url, &info), 0);
        EXPECT_EQ(info.scheme, c.scheme);
        EXPECT_STREQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_STREQ(info.path, c.path);
    }
    EXPECT_EQ(url_scheme_type("sftp://a.b/c", 12), 10u);
    EXPECT_EQ(url_scheme_type("tftp://a.b/c", 12), 10u);
    const char* text = "get sftp://a.com/x or ftp://b.com/y";
    EXPECT_EQ(url_find_scheme(text, static_cast<uint32_t>(std::strlen(text))), text + 22);
}

TEST(Url, SchemeTypeAndFind) {
    EXPECT_EQ(url_scheme_type("http://a.b", 10), 0u);
    EXPECT_EQ(url_scheme_type("FTP://a.b", 9), 1u);
    EXPECT_EQ(url_scheme_type("HttpS://a.b", 11), 3u);
    EXPECT_EQ(url_scheme_type("xxhttp://a", 10), 0u);  // within the first 9 characters
    EXPECT_EQ(url_scheme_type("xxxhttp://a", 11), 10u);
    EXPECT_EQ(url_scheme_type("http://", 7), 10u);
    EXPECT_EQ(url_scheme_type("rtsp://a.b/c", 12), 10u);
    const char* text = "go to HTTPS://x.com/a then ftp://y.com/b";
    EXPECT_EQ(url_find_scheme(text, static_cast<uint32_t>(std::strlen(text))), text + 6);
    const char* redirect = "https://x.com/r?u=http://y.com/b.mp4";
    EXPECT_EQ(url_find_scheme(redirect, static_cast<uint32_t>(std::strlen(redirect))), redirect);
    const char* tail = "ftp://y.com/b.mp4?r=http://";  // an http prefix too near the end is no match
    EXPECT_EQ(url_find_scheme(tail, static_cast<uint32_t>(std::strlen(tail))), tail);
    const char* text2 = "go to https://x.com/a";
    EXPECT_EQ(url_find_scheme(text2, static_cast<uint32_t>(std::strlen(text2))), text2 + 6);
    EXPECT_EQ(url_find_scheme("a http://b", 10), nullptr);  // starts too near the end
    EXPECT_EQ(url_find_scheme(nullptr, 10), nullptr);
}

TEST(Url, UserAndPrivateHost) {
    EXPECT_EQ(url_has_user("ftp://me:pw@ftp.a.com/x"), 1);
    EXPECT_EQ(url_has_user("ftp://ftp.a.com/x"), 0);
    EXPECT_EQ(url_has_user("bad"), 0);
    EXPECT_EQ(url_host_is_private("http://192.168.1.20:8080/x.mp4"), 1);
    EXPECT_EQ(url_host_is_private("http://172.20.0.1/x"), 1);
    EXPECT_EQ(url_host_is_private("http://8.8.8.8/x"), 0);
    EXPECT_EQ(url_host_is_private("http://www.a.com/x"), 0);
    EXPECT_EQ(url_host_is_private(nullptr), 0);
}

TEST(Url, SetPath) {
    URL_INFO info;
    ASSERT_EQ(url_parse("http://h.com/a/b.mp4", 20, &info), 0);
    const char* p1 = "/x/y.php?f=z.flv";
    ASSERT_EQ(url_set_path(&info, p1, static_cast<uint32_t>(std::strlen(p1))), 0);
    EXPECT_STREQ(info.path, p1);
    EXPECT_EQ(info.has_query, 1u);
    EXPECT_EQ(field(info.dir, info.dir_len), "/x/");
    EXPECT_EQ(field(info.file_name, info.file_name_len), "y.php");  // no ".php" rule here
    EXPECT_STREQ(info.ext, ".flv");
    EXPECT_EQ(info.known_type, 1u);
    ASSERT_EQ(url_set_path(&info, "/", 1), 0);
    EXPECT_EQ(info.dir, nullptr);
    EXPECT_EQ(info.file_name, nullptr);
    EXPECT_STREQ(info.ext, ".html");
    EXPECT_EQ(info.has_query, 0u);
    ASSERT_EQ(url_set_path(&info, "/c.ISO", 6), 0);
    EXPECT_EQ(field(info.file_name, info.file_name_len), "c.ISO");
    EXPECT_EQ(info.known_type, 1u);
    EXPECT_EQ(url_set_path(&info, "nope", 4), -1);
    EXPECT_EQ(url_set_path(&info, "/x", 0), -1);
    EXPECT_EQ(url_set_path(&info, "/x", 1024), -1);
    EXPECT_EQ(url_set_path(nullptr, "/x", 2), -1);
}

TEST(Url, NormalizeTable) {
    struct Case {
        const char* in;
        int32_t result;
        const char* out;
    } cases[] = {
        {"http://www.a.com/x.mp4", 0, "http://www.a.com/x.mp4"},
        {"http://www.a.com:80/a%20b/%2Fc%41", 2, "http://www.a.com/a b/%2FcA"},
        {"http://u:p@www.a.com/x", 1, "http://www.a.com/x"},
        {"HTTP://www.a.com/x", 1, "http://www.a.com/x"},
        {"https://www.a.com:8443/", 0, "https://www.a.com:8443/"},
        {"ftp://f.a.com:2121", 1, "ftp://f.a.com:2121/"},
        {"junk http://www.a.com/x", 1, "http://www.a.com/x"},
        {"http://www.a.com/x%20", 1, "http://www.a.com/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[URL_BUF_LEN];
        EXPECT_EQ(url_normalize(c.in, out, sizeof(out)), c.result);
        EXPECT_STREQ(out, c.out);
    }
    char small[100];
    EXPECT_EQ(url_normalize("http://www.a.com/x", small, sizeof(small)), -1);
    char out[URL_BUF_LEN];
    EXPECT_EQ(url_normalize("http://.bad/x", out, sizeof(out)), -1);
    EXPECT_EQ(url_normalize("http://www.a.com/x#frag", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "http://www.a.com/x");
    EXPECT_EQ(url_normalize(nullptr, out, sizeof(out)), -1);
}

TEST(Url, GetFileNameTable) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://www.host.com", "www.host.com.html"},
        {"http://www.host.com/", "www.host.com.html"},
        {"http://h.com/a/%E4%B8%AD.mp4", "\xE4\xB8\xAD.mp4"},
        {"http://h.com/a/b:c.mp4", "b_c.mp4"},
        {"http://h.com/a/b%3Fc.mp4", "b_c.mp4"},
        {"http://h.com/dl.php?file=a.mp4&x=1", "a.mp4"},
        {"http://h.com/get?id=5", "get"},
        {"http://h.com/?u=http://b.com/x.mp4", "x.mp4"},
        {"http://h.com/a/movie.mp4;jsessionid=1", "movie.mp4"},
        {"http://h.com/a/readme", "readme"},
        {"ftp://f.h.com/pub/", "_pub_"},  // an ftp directory names the whole path
        {"http://h.com/a%20b.bin", "a b.bin"},
        {"http://h.com/%C3%BCn%C3%AF.bin", "\xC3\xBCn\xC3\xAF.bin"},
        {"http://h.com/\xC3\xBCn\xC3\xAF.bin", "\xC3\xBCn\xC3\xAF.bin"},  // raw UTF-8
        {"http://h.com/plain.bin?q=a%20b", "plain.bin"},                  // escape only in the query
        {"ftp://u%40x:p%3Aw@h.com/pub/a%20b.bin", "a b.bin"},
        {"http://h.com/d/%2E%2E", ".."},                // as named: the data manager refuses it as a name in a folder
        {"http://h.com/d/a%0Ab%09c.bin", "a_b_c.bin"},  // control characters
        {"http://h.com/d/a%7Fb.bin", "a_b.bin"},
        {"http://h.com/d/x%2Fy%5Cz.bin", "y_z.bin"},  // an escaped separator is no folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char out[URL_FILE_NAME_BUF];
        std::vector<char> buf(c.url, c.url + std::strlen(c.url));
        ASSERT_EQ(url_get_file_name(buf.data(), static_cast<uint32_t>(buf.size()), out), 0);
        EXPECT_STREQ(out, c.name);
    }
    char out[URL_FILE_NAME_BUF];
    EXPECT_EQ(url_get_file_name("http://x/y", 10, out), -1);
    EXPECT_EQ(url_get_file_name(nullptr, 10, out), -1);
}

TEST(Url, FileNameNormalizeTable) {
    struct Case {
        const char* name;
        const char* ext;
        const char* out;
    } cases[] = {
        {"a%20b.txt", ".txt", "a b.txt"},
        {"noext", ".mp4", "noext.mp4"},
        {"x.a", ".mp4", "x.a.mp4"},
        {".hidden", ".mp4", ".hidden.mp4"},
        {"dir/abc.mp4", ".mp4", "abc.mp4"},
        {"dir/ab", ".mp4", "dir/ab.mp4"},  // a last part under 3 characters is not taken alone
        {"a.mp4;jsessionid=1", ".mp4", "a.mp4"},
        {"a.MP4", ".mp4", "a.MP4"},
        {"index.php", ".html", "index.php.html"},
        {"a.mp4", "", "a.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[URL_FILE_NAME_BUF] = {};
        std::strcpy(buf, c.name);
        EXPECT_EQ(file_name_normalize(buf, c.ext), 1);
        EXPECT_STREQ(buf, c.out);
    }
    // A name of 503 characters keeps the appended extension within the buffer.
    char buf[URL_FILE_NAME_BUF];
    std::memset(buf, 'n', sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    EXPECT_EQ(file_name_normalize(buf, ".mp4"), 1);
    EXPECT_EQ(std::strlen(buf), 503u);
    EXPECT_STREQ(buf + 499, ".mp4");
    EXPECT_EQ(file_name_normalize(nullptr, ".mp4"), 0);
}

TEST(Url, FileNameSanitizeTable) {
    struct Case {
        const char* name;
        const char* ext;
        const char* out;
    } cases[] = {
        {"a<b>c|d:e\"f*g?h\ti/j\\k", ".txt", "a_b_c_d_e_f_g_h_i_j_k.txt"},
        {"", ".mp4", "UNKNOWN_FILE_NAME.mp4"},
        {"", "", "UNKNOWN_FILE_NAME"},
        {"movie.MP4", ".mp4", "movie.MP4"},
        {"movie.flv", ".mp4", "movie.flv.mp4"},
        {"movie", ".", "movie"},  // an extension under 2 characters is not appended
        {"movie", ".m:v", "movie.m_v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[URL_FILE_NAME_BUF] = {};
        std::strcpy(buf, c.name);
        EXPECT_EQ(file_name_sanitize(buf, c.ext), 0);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(Url, UnescapeRules) {
    char out[64];
    EXPECT_EQ(url_unescape("%41%4a%zz%4", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "AJ%zz%4");
    EXPECT_EQ(url_unescape("a%2Fb%20", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "a/b ");
    EXPECT_EQ(url_unescape("%4", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "%4");
    // A full output is cleared and refused.
    char small[4];
    EXPECT_EQ(url_unescape("abcdef", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(url_unescape("%41%42%43", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "ABC");
    // Keep-reserved variant.
    EXPECT_EQ(url_unescape_keep_reserved("a%2Fb%3f%20c%40%41", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "a%2Fb%3f c%40A");
    EXPECT_EQ(url_unescape_keep_reserved("abcdef", small, sizeof(small)), -1);  // below the text's length
    char six[6];
    EXPECT_EQ(url_unescape_keep_reserved("abcdef", six, sizeof(six)), 0);  // copy stops when full
    EXPECT_STREQ(six, "abcde");
    EXPECT_EQ(url_unescape(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(url_unescape("a", out, 0), -1);
}

TEST(Url, EscapeRules) {
    char out[128];
    EXPECT_EQ(url_escape("a b\"#<>~%zz%41\x01\xff/?=", out, sizeof(out)), 9);
    EXPECT_STREQ(out, "a%20b%22%23%3C%3E%7E%25zz%41%01%FF/?=");
    EXPECT_EQ(url_escape("[]\\^`{|}\x7f", out, sizeof(out)), 9);
    EXPECT_STREQ(out, "%5B%5D%5C%5E%60%7B%7C%7D%7F");
    EXPECT_EQ(url_escape("plain-text_1.mp4", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "plain-text_1.mp4");
    EXPECT_EQ(url_escape_component("a/b?c=d&e+f,g:h;i@j$k", out, sizeof(out)), 10);
    EXPECT_STREQ(out, "a%2Fb%3Fc%3Dd%26e%2Bf%2Cg%3Ah%3Bi%40j%24k");
    char small[6];
    EXPECT_EQ(url_escape("a b c", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(url_escape(nullptr, out, sizeof(out)), -1);
}

TEST(Url, EscapeUnescapeRoundTrip) {
    // Every byte value except the terminator, and random texts without "%".
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::vector<std::string> texts = {all, "", "simple", "\xE4\xB8\xAD\xE6\x96\x87 name.mp4"};
    std::mt19937 rng(99);
    for (int i = 0; i < 200; ++i) {
        std::string t;
        size_t len = rng() % 200;
        while (t.size() < len) {
            char c = static_cast<char>(1 + rng() % 255);
            if (c != '%') t.push_back(c);
        }
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        char escaped[URL_BUF_LEN];
        char back[URL_BUF_LEN];
        ASSERT_GE(url_escape_component(t.c_str(), escaped, sizeof(escaped)), 0);
        for (const char* p = escaped; *p != '\0'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            ASSERT_TRUE(c > 0x20 && c < 0x7F) << "unescaped byte " << static_cast<int>(c);
        }
        ASSERT_GE(url_unescape(escaped, back, sizeof(back)), 0);
        EXPECT_EQ(std::string(back), t);
        ASSERT_GE(url_escape(t.c_str(), escaped, sizeof(escaped)), 0);
        ASSERT_GE(url_unescape(escaped, back, sizeof(back)), 0);
        EXPECT_EQ(std::string(back), t);
    }
}

TEST(Url, TextCharset) {
    EXPECT_EQ(url_text_charset("/plain/", 7), URL_CHARSET_PLAIN);
    EXPECT_EQ(url_text_charset("/a%20b/", 7), URL_CHARSET_PLAIN + URL_CHARSET_ESCAPED);
    EXPECT_EQ(url_text_charset("/a%2Fb/", 7), URL_CHARSET_PLAIN);  // reserved escapes are not decoded
    const char* utf8 = "/%E4%B8%AD%E6%96%87%E5%90%8D%E5%AD%97/";
    EXPECT_EQ(url_text_charset(utf8, static_cast<uint32_t>(std::strlen(utf8))), URL_CHARSET_UTF8 + 1);
    const char* gbk = "/\xD6\xD0\xCE\xC4\xC3\xFB\xD7\xD6/";
    EXPECT_EQ(url_text_charset(gbk, static_cast<uint32_t>(std::strlen(gbk))), URL_CHARSET_GBK);
    URL_INFO info;
    const char* url = "http://host.com/%E4%B8%AD%E6%96%87%E5%90%8D%E5%AD%97/a.mp4";
    ASSERT_EQ(url_parse(url, static_cast<uint32_t>(std::strlen(url)), &info), 0);
    EXPECT_EQ(info.dir_charset, URL_CHARSET_UTF8 + 1);
    EXPECT_EQ(info.name_charset, URL_CHARSET_PLAIN);
}

TEST(Url, KnownDynamicSuffix) {
    struct Case {
        const char* text;
        int32_t found;
        const char* pattern;
        const char* lowered;
    } cases[] = {
        {"A.DOCX", 1, ".doc", "a.docx"},
        {"x.RMVB", 1, ".rmvb", "x.rmvb"},
        {"x.rar", 1, ".rar", "x.rar"},
        {"x.ra", 1, ".ra", "x.ra"},
        {"x.torrent", 1, ".torrent", "x.torrent"},
        {"x.pptx", 1, ".ppt", "x.pptx"},
        {"a.jpg.mp4", 1, ".jpg", "a.jpg.mp4"},
        {"page.php", 0, "", "page.php"},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.text);
        const char* pattern = "";
        EXPECT_EQ(url_known_dynamic_suffix(buf, &pattern), c.found) << c.text;
        EXPECT_STREQ(pattern, c.pattern);
        EXPECT_STREQ(buf, c.lowered);
    }
    char buf[] = "x.MP4";
    EXPECT_EQ(url_known_dynamic_suffix(buf, nullptr), 1);
}

TEST(Url, RecodeWalksTheVariants) {
    char out[URL_BUF_LEN];
    uint32_t mode = 0;
    // Pure ASCII with nothing to change: fails at mode 2.
    const char* ascii = "http://host.com/a.mp4";
    EXPECT_EQ(url_text_recode(ascii, static_cast<uint32_t>(std::strlen(ascii)), out, sizeof(out), &mode), -1);
    EXPECT_EQ(mode, 9u);

    const char* esc = "http://host.com/%E4%B8%AD%E6%96%87.mp4";
    const uint32_t len = static_cast<uint32_t>(std::strlen(esc));
    mode = 0;
    ASSERT_EQ(url_text_recode(esc, len, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_STREQ(out, "http://host.com/\xE4\xB8\xAD\xE6\x96\x87.mp4");
    ASSERT_EQ(url_text_recode(esc, len, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 5u);  // nothing to escape; UTF-8 text -> GBK, escaped
    EXPECT_STREQ(out, "http://host.com/%D6%D0%CE%C4.mp4");
    ASSERT_EQ(url_text_recode(esc, len, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 6u);
    EXPECT_STREQ(out, "http://host.com/\xD6\xD0\xCE\xC4.mp4");
    EXPECT_EQ(url_text_recode(esc, len, out, sizeof(out), &mode), -1);
    EXPECT_EQ(mode, 9u);

    const char* spaced = "http://host.com/a b.mp4";
    mode = 0;
    ASSERT_EQ(url_text_recode(spaced, static_cast<uint32_t>(std::strlen(spaced)), out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 2u);
    EXPECT_STREQ(out, "http://host.com/a%20b.mp4");

    const char* gbk = "http://host.com/\xD6\xD0\xCE\xC4\xC3\xFB\xD7\xD6.mp4";
    const uint32_t glen = static_cast<uint32_t>(std::strlen(gbk));
    mode = 2;
    ASSERT_EQ(url_text_recode(gbk, glen, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 3u);
    EXPECT_STREQ(out, "http://host.com/%E4%B8%AD%E6%96%87%E5%90%8D%E5%AD%97.mp4");
    ASSERT_EQ(url_text_recode(gbk, glen, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, 4u);
    EXPECT_STREQ(out, "http://host.com/\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97.mp4");

    // A result that does not fit the caller's buffer is refused, not cut.
    char small[10];
    mode = 0;
    EXPECT_EQ(url_text_recode(esc, len, small, sizeof(small), &mode), -1);
    EXPECT_EQ(mode, 9u);
    mode = 6;
    EXPECT_EQ(url_text_recode(esc, len, out, sizeof(out), &mode), -1);
    EXPECT_EQ(url_text_recode(nullptr, 5, out, sizeof(out), &mode), -1);
    EXPECT_EQ(url_text_recode(esc, len, out, sizeof(out), nullptr), -1);
}

TEST(Url, RecodeByType) {
    char out[URL_BUF_LEN];
    const char* big5 = "/\xA4\xA4\xA4\xE5.mp4";
    ASSERT_EQ(url_text_recode_by_type(big5, static_cast<uint32_t>(std::strlen(big5)), out, sizeof(out), 8), 0);
    EXPECT_STREQ(out, "/\xE4\xB8\xAD\xE6\x96\x87.mp4");
    ASSERT_EQ(url_text_recode_by_type(big5, static_cast<uint32_t>(std::strlen(big5)), out, sizeof(out), 7), 0);
    EXPECT_STREQ(out, "/%E4%B8%AD%E6%96%87.mp4");
    const char* utf8 = "/%E4%B8%AD%E6%96%87.mp4";
    const uint32_t ulen = static_cast<uint32_t>(std::strlen(utf8));
    ASSERT_EQ(url_text_recode_by_type(utf8, ulen, out, sizeof(out), 6), 0);
    EXPECT_STREQ(out, "/\xD6\xD0\xCE\xC4.mp4");
    ASSERT_EQ(url_text_recode_by_type(utf8, ulen, out, sizeof(out), 5), 0);
    EXPECT_STREQ(out, "/%D6%D0%CE%C4.mp4");
    ASSERT_EQ(url_text_recode_by_type("/a%2Fb%20c", 10, out, sizeof(out), 1), 0);
    EXPECT_STREQ(out, "/a%2Fb c");
    ASSERT_EQ(url_text_recode_by_type("/a b", 4, out, sizeof(out), 2), 0);
    EXPECT_STREQ(out, "/a%20b");
    const char* gbk = "/\xD6\xD0\xCE\xC4";
    ASSERT_EQ(url_text_recode_by_type(gbk, 5, out, sizeof(out), 3), 0);
    EXPECT_STREQ(out, "/%E4%B8%AD%E6%96%87");
    ASSERT_EQ(url_text_recode_by_type(gbk, 5, out, sizeof(out), 4), 0);
    EXPECT_STREQ(out, "/\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(url_text_recode_by_type(gbk, 5, out, sizeof(out), 9), -1);
    EXPECT_EQ(url_text_recode_by_type(gbk, 5, out, sizeof(out), 0), -1);
    EXPECT_EQ(url_text_recode_by_type(gbk, 5, out, 3, 3), -1);
}

TEST(Url, HashPath) {
    const std::string cid = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string gcid = "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";
    const std::string url = "http://cdn.host.com/seg/" + cid + "/" + gcid + "/1A2B/extra/name.mp4";
    uint8_t c[20];
    uint8_t g[20];
    uint64_t size = 0;
    char name[URL_FILE_NAME_BUF];
    std::vector<char> buf(url.begin(), url.end());
    ASSERT_EQ(url_parse_hash_path(buf.data(), static_cast<uint32_t>(buf.size()), c, g, &size, name), 0);
    EXPECT_EQ(c[0], 0xA9);
    EXPECT_EQ(g[19], 0xF1);
    EXPECT_EQ(size, 0x1A2Bu);
    EXPECT_STREQ(name, "name.mp4");

    auto status = [&](const std::string& u) {
        std::vector<char> b(u.begin(), u.end());
        return url_parse_hash_path(b.data(), static_cast<uint32_t>(b.size()), c, g, &size, name);
    };
    const std::string zero(40, '0');
    EXPECT_EQ(status("http://cdn.host.com/seg/" + zero + "/" + gcid + "/10/x/n.mp4"), 1);  // hex40's status
    EXPECT_EQ(status("http://cdn.host.com/seg/" + cid + "/" + gcid + "/10/n.mp4"), -1);    // no further segment
    EXPECT_EQ(status("http://cdn.host.com/seg/" + cid + "/" + gcid + "/10/x/"), -1);       // empty name
    EXPECT_EQ(status("https://cdn.host.com/seg/" + cid + "/" + gcid + "/10/x/n"), -1);
    EXPECT_EQ(status("http://cdn.host.com/seg/abc/" + gcid + "/10/x/n"), -1);
    EXPECT_EQ(status("http://cdn.host.com/seg/" + cid + "/" + gcid + "/" + std::string(41, '1') + "/x/n"), -1);
    EXPECT_EQ(status("http://cdn.host.com/seg/" + cid + "/" + gcid + "/" + std::string(20, 'F') + "/x/n"), -1);
    EXPECT_EQ(status("http://" + std::string(128, 'h') + "/seg/" + cid + "/" + gcid + "/10/x/n"), -1);
    EXPECT_EQ(status("http://" + std::string(1000, '/')), -1);
}

TEST(Url, HashName) {
    uint8_t h[20];
    uint64_t n = 0;
    const std::string hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
    EXPECT_EQ(url_parse_hash_name(("http://h.com/a/" + hex + "_12345.mp4").c_str(), h, &n), 0);
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(h[1], 0x99);
    EXPECT_EQ(url_parse_hash_name((hex + "_7.flv").c_str(), h, &n), 0);
    EXPECT_EQ(url_parse_hash_name((hex + "_7.PNG").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name((hex + "_7").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name((hex + "_.mp4").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name((hex + "-7.mp4").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name((std::string(40, '0') + "_7.mp4").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name((hex + "_99999999999999999999999.mp4").c_str(), h, &n), -1);
    EXPECT_EQ(url_parse_hash_name("short_1.mp4", h, &n), -1);
}

TEST(Url, WapPage) {
    const std::string wap = "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n";
    const std::string html = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX: vnd.wap.\r\n\r\n";
    const std::string not_ok = "HTTP/1.1 302 Found\r\nContent-Type: text/vnd.wap.wml\r\n\r\n";
    const std::string long_value = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(70, 'x') + "vnd.wap.wml\r\n";
    auto check = [](const std::string& s) {
        std::vector<char> b(s.begin(), s.end());
        return http_reply_is_wap_page(b.data(), static_cast<uint32_t>(b.size()));
    };
    EXPECT_EQ(check(wap), 1);
    EXPECT_EQ(check(html), 0);
    EXPECT_EQ(check(not_ok), 0);
    EXPECT_EQ(check(long_value), 0);
    EXPECT_EQ(check(wap.substr(0, 40)), 0);  // the value lies beyond the given length
    EXPECT_EQ(http_reply_is_wap_page(nullptr, 10), 0);
}
