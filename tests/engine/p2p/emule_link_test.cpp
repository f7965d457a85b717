/*
 * Checks how ed2k links are parsed into ED2K_LINK_INFO: which ones are accepted, with what result
 * code, and what ends up in the fields. The tests hand their links to Parsed, which parses a
 * private copy, checks that the text is unchanged and frees the result at the end of the scope.
 * Tables of cases cover the borders of sizes, hashes and names, and single links cover the
 * optional fields, percent decoding and text encodings. The last test calls the parser directly,
 * because Parsed cannot pass null arguments.
 */
#include "engine/p2p/emule_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The two halves hold the same eight bytes, once with upper-case and once with lower-case digits,
// so each link made from it tests both.
const std::string kHash = "0123456789ABCDEF0123456789abcdef";

struct Parsed {
    int32_t result;
    ED2K_LINK_INFO info;
    // info is not cleared first and the destructor frees it for refused links too, so the parser
    // has to leave it fit for freeing on failure as well.
    Parsed(const std::string& link) {
        std::string copy = link;
        result = emule_parse_ed2k_link(copy.data(), &info);
        EXPECT_EQ(copy, link);  // the caller's text is left as it was
    }
    ~Parsed() { emule_ed2k_link_info_free(&info); }
};

TEST(EmuleLink, PlainLink) {
    Parsed p("ed2k://|file|My%20Movie.avi|734003200|" + kHash + "|/");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(std::string(p.info.name), "My Movie.avi");
    EXPECT_EQ(p.info.size, 734003200u);
    const uint8_t want[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(std::memcmp(p.info.hash, want, 16), 0);
    // Fields the link does not carry must read as absent: a zero AICH hash, no sources and no part
    // hashes.
    uint8_t zero[20] = {};
    EXPECT_EQ(std::memcmp(p.info.aich_hash, zero, 20), 0);
    EXPECT_EQ(list_size(&p.info.sources), 0u);
    EXPECT_EQ(p.info.part_hashes, nullptr);
}

TEST(EmuleLink, AcceptedAndRefusedLinks) {
    const std::string h = "|" + kHash;
    // The cases expect two kinds of refusal: -1 for a link whose form or field values are wrong,
    // and 4202 for one whose name cannot be used.
    struct Case {
        std::string link;
        int32_t result;
    } cases[] = {
        {"ED2K://|FILE|a.avi|1" + h + "|/", 0},                 // case-insensitive fixed fields
        {"ed2k://|file|a.avi|1" + h + "|", 0},                  // ends in a separator: "/" supplied
        {"ed2k://%7Cfile%7Ca.avi%7C1%7C" + kHash + "%7C/", 0},  // only %7C separators
        {"ed2k://|file%7Ca.avi%7C1%7C" + kHash + "|/", -1},     // mixed: %7C kept
        {"ed2k://|file|a.avi|0" + h + "|/", -1},                // size 0
        {"ed2k://|file|a.avi|274877906945" + h + "|/", -1},     // 2^38 + 1
        {"ed2k://|file|a.avi|274877906944" + h + "|/", 0},      // 2^38
        {"ed2k://|file|a.avi|12x" + h + "|/", -1},
        {"ed2k://|file|a.avi|1|" + kHash.substr(1) + "|/", -1},  // 31 digits
        {"ed2k://|file|a.avi|1|" + kHash + "0|/", -1},           // 33 digits
        {"ed2k://|file|a.avi|1|" + kHash.substr(2) + "zz|/", -1},
        {"ed2k://|server|1.2.3.4|4661|/", -1},
        {"http://|file|a.avi|1" + h + "|/", -1},
        {"ed2k://|file|a.avi|1" + h, -1},                   // the hash is replaced by "/"
        {"ed2k://|file|a.avi|1" + h + "|H=whatever|/", 0},  // unknown field ignored
        {"ed2k://|file|a.avi|1" + h + "|h=AAAA|/", -1},     // bad AICH value
        {"ed2k://|file|a.avi|1" + h + "|p=" + kHash + ":XYZ|/", -1},
        {"", -1},
        {"no separators at all", -1},
        {"ed2k://|file|" + std::string(600, 'n') + "|1" + h + "|/", 4202},  // name cannot be decoded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Parsed p(c.link);
        EXPECT_EQ(p.result, c.result);
    }
}

TEST(EmuleLink, OptionalFields) {
    // Base32 carries 5 bits a character, so 32 characters give 160 bits, the 20 bytes of an AICH
    // hash. "M" and "R" are 12 and 17, whose bits begin with 01100100, or 100.
    std::string aich = "MRSWMZ3INFVGW3DNNZXXA4LSON2HK5TX";  // bytes 100..119
    Parsed p("ed2k://|file|a.avi|5|" + kHash + "|h=" + aich + "|sources,10.0.0.1:4662,10.0.0.2|p=" + kHash + ":" +
             kHash + "|s=http://127.0.0.1/a.avi|/");
    ASSERT_EQ(p.result, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p.info.aich_hash[i], 100 + i);
    ASSERT_EQ(list_size(&p.info.sources), 1u);  // the bare address is skipped
    auto* src = static_cast<ED2K_SOURCE*>(p.info.sources.sentinel.next->data);
    // Looking at single bytes shows that the address is kept in network order whatever the host's
    // byte order; the port is in host order and compares directly.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&src->ip);
    EXPECT_EQ(ip[0], 10);
    EXPECT_EQ(ip[3], 1);
    EXPECT_EQ(src->port, 4662);
    // Two hashes of 32 digits, separated by a colon, become 32 bytes in a row.
    ASSERT_EQ(p.info.part_hashes_len, 32u);
    EXPECT_EQ(std::memcmp(p.info.part_hashes, p.info.hash, 16), 0);
    EXPECT_EQ(std::string(p.info.url), "http://127.0.0.1/a.avi");
}

TEST(EmuleLink, NameDecoding) {
    Parsed reserved("ed2k://|file|a%2Fb%41.avi|1|" + kHash + "|/");
    ASSERT_EQ(reserved.result, 0);
    EXPECT_EQ(std::string(reserved.info.name), "a%2FbA.avi");  // reserved escapes stay
    // An overlong URL is cut, with room left for the terminator, and the link is still accepted;
    // an overlong name makes the link fail.
    Parsed long_url("ed2k://|file|a|1|" + kHash + "|s=" + std::string(2000, 'u') + "|/");
    ASSERT_EQ(long_url.result, 0);
    EXPECT_EQ(std::strlen(long_url.info.url), sizeof(long_url.info.url) - 1);  // cut to the field
}

TEST(EmuleLink, NamesBecomeFileNames) {
    // A UTF-8 name of 60 characters: 540 characters percent-encoded, 180 bytes decoded.
    std::string utf8_name, encoded;
    for (int i = 0; i < 60; ++i) {
        utf8_name += "\xE5\xBD\xB1";
        encoded += "%E5%BD%B1";
    }
    // The limit of 504 bytes applies to the decoded name. The first case is longer than that when
    // encoded but passes, while 504 letters plus "%41" decode to 505 and fail. "." and ".." are
    // refused because they name directories, not files.
    struct Case {
        std::string field;
        int32_t result;
        std::string name;
    } cases[] = {
        {encoded + ".mkv", 0, utf8_name + ".mkv"},
        {"%E4%B8%AD%E6%96%87.avi", 0, "\xE4\xB8\xAD\xE6\x96\x87.avi"},
        {"a:b*c?.avi", 0, "a_b_c_.avi"},                    // characters file names may not hold
        {"..%5C..%5Cetc%5Cpasswd", 0, ".._.._etc_passwd"},  // backslashes decoded, then replaced
        {"a%2F..%2Fb", 0, "a%2F..%2Fb"},                    // "/" escapes stay escaped
        {"..", 4202, ""},
        {".", 4202, ""},
        {"", 4202, ""},
        {std::string(504, 'n'), 0, std::string(504, 'n')},
        {std::string(505, 'n'), 4202, ""},
        {std::string(504, 'n') + "%41", 4202, ""},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the long names do not flood the output of a failure.
        SCOPED_TRACE(c.field.substr(0, 40));
        Parsed p("ed2k://|file|" + c.field + "|1|" + kHash + "|/");
        EXPECT_EQ(p.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(p.info.name), c.name);
        }
    }
}

TEST(EmuleLink, Big5NameIsStoredAsUtf8) {
    // "\u5f71\u7247\u6a94\u6848.avi" in Big5, percent-encoded.
    Parsed p("ed2k://|file|%BCv%A4%F9%C0%C9%AE%D7.avi|1|" + kHash + "|/");
    ASSERT_EQ(p.result, 0);
    // The four characters take three bytes each in UTF-8. The "v" in the link is no letter of its
    // own but the second byte of the first Big5 character, and 0xBC cannot begin a UTF-8 sequence,
    // so the name cannot be taken for UTF-8 already.
    EXPECT_EQ(std::string(p.info.name), "\xE5\xBD\xB1\xE7\x89\x87\xE6\xAA\x94\xE6\xA1\x88.avi");
}

TEST(EmuleLink, NullArguments) {
    ED2K_LINK_INFO info;
    char link[] = "ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/";
    // Either null argument gives the same code, whereas freeing a null pointer is accepted and
    // returns 0.
    EXPECT_EQ(emule_parse_ed2k_link(nullptr, &info), 1624);
    EXPECT_EQ(emule_parse_ed2k_link(link, nullptr), 1624);
    EXPECT_EQ(emule_ed2k_link_info_free(nullptr), 0);
}

}  // namespace
