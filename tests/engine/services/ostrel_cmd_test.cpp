// Offline-space binary commands: exact request bytes (opened with OpenSSL,
// not with our own AES), seal and open round trips, the reply readers
// against good, short, oversized and malformed replies, the file-type table
// and the download-network addresses.
#include "engine/services/ostrel_cmd.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian packet text.
struct W {
    // Each appender returns the struct itself, so a packet reads as one chain in wire order.
    Bytes b;
    W& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // The wider writers split off the low half first, so the byte order doesn't depend on the
    // host: u16(0x1234) pushes 0x34, then 0x12.
    W& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
    W& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    W& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    W& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A text is a u32 byte count followed by the bytes, with no terminator. An empty text is
    // therefore four zero bytes, the same as u32(0), and the expected blocks below use both forms.
    W& text(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    W& bytes(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
};

// AES-128-ECB with PKCS #7 under MD5(bytes 0..7), by OpenSSL.
Bytes openssl_crypt(const Bytes& packet, bool encrypt) {
    // The key comes from bytes 0..7, which hold the first header word and the sequence number, so
    // packets with different sequence numbers get different keys. Bytes 8..11 hold the length,
    // which sealing rewrites, and so can't be part of the key. The packet must have at least 12
    // bytes.
    uint8_t key[16];
    EVP_Digest(packet.data(), 8, key, nullptr, EVP_md5(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    // The first 12 bytes stay in clear on both paths, since the receiver needs them to derive the
    // key. The cipher starts at offset 12.
    Bytes out(packet.begin(), packet.begin() + 12);
    // Encryption can add up to one 16-byte block of padding, so 32 spare bytes are enough. The
    // final resize cuts the buffer to what was written.
    out.resize(12 + packet.size() + 32);
    int n1 = 0, n2 = 0;
    const int ok1 =
        EVP_CipherUpdate(ctx, out.data() + 12, &n1, packet.data() + 12, static_cast<int>(packet.size() - 12));
    const int ok2 = EVP_CipherFinal_ex(ctx, out.data() + 12 + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // Decryption fails here when the body isn't whole blocks or its padding is invalid. The caller
    // then sees an empty vector.
    if (ok1 != 1 || ok2 != 1) return {};
    out.resize(12 + n1 + n2);
    return out;
}

const uint8_t JUMP[] = {'K', 'E', 'Y', 1, 2};
// The key is passed with its length, 5 bytes, because the array has no terminator. The user id has
// different high and low halves, so a builder that sends just the low 32 bits can be told apart
// from one that sends all 64.
const OSTREL_CMD_USER USER{JUMP, sizeof JUMP, 0x1122334455667788ULL, 3};

W head(uint32_t seq, uint32_t flag, uint16_t cmd) {
    W w;
    // The header is 20 bytes: sequence number at offset 4, length at 8, flag at 12 and command at
    // 18. The length stays 0 until finish_plain fills it.
    w.u32(14).u32(seq).u32(0).u32(flag).u16(0).u16(cmd);
    return w;
}
W user_head(W w, bool vip = true) {
    // The key travels as a text, then the full 64-bit user id. The batch query is the request here
    // that leaves out the byte after them, hence the switch.
    w.text("KEY\x01\x02").u64(USER.user_id);
    if (vip) w.u8(3);
    return w;
}
Bytes finish_plain(W w) {
    // The plain length counts what follows the 20-byte header. A login has 4 + 5 + 8 + 1 = 18
    // bytes there, 38 in all, so the field gets 18.
    const auto len = static_cast<uint32_t>(w.b.size() - 20);
    std::memcpy(&w.b[8], &len, 4);
    return w.b;
}

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Opens our sealed packet with OpenSSL; checks the sealed length field.
Bytes open_with_openssl(const OSTREL_CMD_PACKET& p) {
    // After sealing, the length field counts everything past the first 12 bytes, padding included.
    // The 38-byte login has 26 bytes there, which pad to 32, so the field says 32 and the packet
    // is 44 bytes long.
    Bytes sealed(p.data, p.data + p.length);
    uint32_t e = 0;
    std::memcpy(&e, &sealed[8], 4);
    EXPECT_EQ(p.length - 12, e);
    EXPECT_EQ(0u, e % 16);
    Bytes plain = openssl_crypt(sealed, false);
    if (plain.size() >= 12) std::memcpy(&plain[8], &e, 4);
    return plain;
}

TEST(OstrelCmdTest, RequestBytesOfEveryCommand) {
    // The second id doesn't fit in 32 bits, so cutting it to a u32 anywhere would change the
    // bytes.
    const uint64_t ids[] = {7, 0x100000001ULL};
    uint8_t cid[20], gcid[20];
    for (int i = 0; i < 20; ++i) {
        cid[i] = static_cast<uint8_t>(i + 1);
        gcid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // With a URL given, the commit is accepted although gcid stays zero. The next test shows that
    // without a URL both ids are required.
    OSTREL_CMD_COMMIT_PARAM commit{"http://a/b", "", "name", {}, {}, 99, 1};
    std::memcpy(commit.cid, cid, 20);
    OSTREL_CMD_FLUX_FILE flux{};
    flux.file_id = 5;
    flux.download_url = "http://d/x";
    flux.name = "n";
    std::memcpy(flux.gcid, gcid, 20);
    flux.kind = 6;
    flux.size = 1000;
    flux.state = 8;
    flux.progress = 10000;
    const std::string cid_hex = "0102030405060708090A0B0C0D0E0F1011121314";
    const std::string gcid_hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

    // The ids go on the wire as upper-case hex texts, not as 20 raw bytes. This block is 90 bytes
    // long, of which the cid takes 44: a count of 4 bytes and 40 digits.
    W commit_block;
    commit_block.text("http://a/b").text("").u32(0).text("name").text(cid_hex).u32(0).u64(99).u32(1);
    W flux_block;
    flux_block.u64(5).text("http://d/x").u32(0).text("n").u32(0).u32(0).text(gcid_hex).u32(6).u32(0).u32(0);
    flux_block.u64(1000).u64(0).u64(0).u64(0).u64(0).u32(8).u32(10000);

    struct Case {
        const char* what;
        int32_t (*build)(OSTREL_CMD_PACKET*, const void*);
        const void* arg;
        Bytes want;
    };
    std::vector<Case> cases;
    // Builds one packet, opens it and compares it with the expected text. An empty expectation
    // skips the comparison and leaves just the length checks of open_with_openssl. The ASSERT
    // returns from the lambda alone, so the commands after a failed one still run.
    auto add = [&](const char* what, auto fn, Bytes want) {
        cases.push_back({what, nullptr, nullptr, std::move(want)});
        OSTREL_CMD_PACKET* p = new OSTREL_CMD_PACKET{};
        ASSERT_EQ(0, fn(p)) << what;
        Bytes got = open_with_openssl(*p);
        Bytes expect = cases.back().want;
        if (!expect.empty()) {
            // The length field now holds the sealed length; the plain one
            // (plain length minus 20) was checked by the seal.
            EXPECT_EQ(p->length - 12, le32(&got[8])) << what;
            std::memcpy(&expect[8], &got[8], 4);
            EXPECT_EQ(expect, got) << what;
        }
        delete p;
    };
    add(
        "login", [](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_login(p, 1, &USER); },
        finish_plain(user_head(head(1, 0x10000000, 16))));
    add(
        "task list", [](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_task_list(p, 2, &USER, 100, 200, 0, 0); },
        finish_plain(user_head(head(2, 0x7000000, 35)).u32(20).u32(100).u32(200).u32(0).u32(0).u32(0)));
    add(
        "expired", [](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_expired_list(p, 3, &USER, 0, 30, 1); },
        finish_plain(user_head(head(3, 0x10000000, 17)).u32(0).u32(30).u32(1)));
    // Delete and delay name a single task, yet send it as a list: a count of 1, then the 64-bit
    // id. Delete puts its extra byte before the count.
    add(
        "delete", [](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_delete(p, 4, &USER, 5, 0x0102030405ULL); },
        finish_plain(user_head(head(4, 0x10000000, 10)).u8(5).u32(1).u64(0x0102030405ULL)));
    add(
        "delay", [](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_delay(p, 5, &USER, 77); },
        finish_plain(user_head(head(5, 0x10000000, 20)).u32(1).u64(77)));
    add(
        "batch", [&](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_batch_query(p, 6, &USER, ids, 2); },
        finish_plain(user_head(head(6, 0x10000000, 7), false).u32(2).u64(7).u64(0x100000001ULL)));
    // The block is preceded by its own byte length, taken here from the built block, so a change
    // to commit_block needs no second edit.
    add(
        "commit", [&](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_commit(p, 7, &USER, &commit); },
        finish_plain(user_head(head(7, 0x7000000, 12))
                         .u8(1)
                         .u32(1)
                         .u32(static_cast<uint32_t>(commit_block.b.size()))
                         .bytes(commit_block.b)));
    // An empty expectation, because the whole packet can't be written down in advance.
    add("flux", [&](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_take_off_flux(p, 8, &USER, &flux); }, {});
    // The flux carries the device text, which the machine gives: check the
    // parts around it.
    OSTREL_CMD_PACKET p{};
    // Built again with the same arguments, this time to keep the opened bytes for the checks on
    // both ends.
    ASSERT_EQ(0, ostrel_cmd_build_take_off_flux(&p, 8, &USER, &flux));
    const Bytes plain = open_with_openssl(p);
    W tail;
    tail.u64(1000).u32(1).u32(static_cast<uint32_t>(flux_block.b.size())).bytes(flux_block.b);
    tail.u8(6).text(gcid_hex).text("n").u32(17).u32(1);
    W front = head(8, 0x7000000, 9);
    // This command sends just the low half of the user id, 0x55667788, and puts it before the key
    // instead of after it.
    front.u32(0x55667788).text("KEY\x01\x02");
    // Strictly greater, so there is at least one byte between the two known parts. It also keeps
    // the iterator ranges below inside the packet.
    ASSERT_GT(plain.size(), front.b.size() + tail.b.size());
    // The comparison starts at byte 12 because the length field in front is still 0, while the
    // opened packet holds the sealed length.
    EXPECT_EQ(Bytes(front.b.begin() + 12, front.b.end()), Bytes(plain.begin() + 12, plain.begin() + front.b.size()));
    EXPECT_EQ(tail.b, Bytes(plain.end() - tail.b.size(), plain.end()));
}

TEST(OstrelCmdTest, CommitByContentIdBuildsTheNetworkAddress) {
    // An empty URL makes the builder derive the address from cid, gcid and size. An all-zero id
    // counts as missing, and cid is tested first: with both zero the error is the one for cid.
    OSTREL_CMD_COMMIT_PARAM c{"", "", "v.mp4", {}, {}, 0x1234, 1};
    OSTREL_CMD_PACKET p{};
    EXPECT_EQ(OSTREL_ERR_NO_CID, ostrel_cmd_build_commit(&p, 1, &USER, &c));
    c.cid[0] = 1;
    EXPECT_EQ(OSTREL_ERR_NO_GCID, ostrel_cmd_build_commit(&p, 1, &USER, &c));
    // One nonzero byte is enough for an id to count as present. Setting the last one shows that
    // the whole array is looked at.
    c.gcid[19] = 2;
    ASSERT_EQ(0, ostrel_cmd_build_commit(&p, 1, &USER, &c));
    const Bytes plain = open_with_openssl(p);
    const std::string text(plain.begin(), plain.end());
    // check = md5(gcid, cid, size as u64 le)
    uint8_t in[48] = {};
    std::memcpy(in, c.gcid, 20);
    std::memcpy(in + 20, c.cid, 20);
    in[40] = 0x34;
    in[41] = 0x12;
    uint8_t d[16];
    EVP_Digest(in, sizeof in, d, nullptr, EVP_md5(), nullptr);
    char check[33];
    // Writes two digits and a terminator at a time. The next round overwrites that terminator, and
    // the last one lands in check[32].
    for (int i = 0; i < 16; ++i) std::snprintf(check + 2 * i, 3, "%02x", d[i]);
    // In the path gcid comes before cid, and the size is written in hex without leading zeros.
    const std::string want = std::string("http://") + OSTREL_DOWNLOAD_HOST_DEFAULT +
                             ":8080/0/0000000000000000000000000000000000000002/"
                             "0100000000000000000000000000000000000000/1234/200000/0/4afb9/0/0/1234/" +
                             check + "/v.mp4";
    // The address is one text inside a larger packet, so it is searched for rather than compared
    // at a fixed offset.
    EXPECT_NE(std::string::npos, text.find(want)) << text;
}

TEST(OstrelCmdTest, SealPadsAndOpensAgainstOpenSSL) {
    // The body sizes lie on and around block boundaries: 15 needs 1 byte of padding, 16 needs a
    // full 16, 20 needs 12 and 1000 needs 8.
    for (uint32_t body : {0u, 1u, 3u, 4u, 15u, 16u, 20u, 1000u}) {
        Bytes plain(12 + body);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + body);
        Bytes buf(plain);
        // Sealing works in place, so the buffer needs room for the largest padding, 16 bytes.
        buf.resize(plain.size() + 16);
        uint32_t len = static_cast<uint32_t>(plain.size());
        ASSERT_EQ(0, ostrel_cmd_seal(buf.data(), &len, static_cast<uint32_t>(buf.size())));
        const uint32_t pad = 16 - body % 16;  // a whole block when already aligned
        ASSERT_EQ(plain.size() + pad, len);
        buf.resize(len);
        Bytes by_openssl = openssl_crypt(plain, true);
        // Seal writes its own length into bytes 8..11, while the helper copies the plain ones.
        // Taking over that field leaves the header and the cipher text to be compared.
        std::memcpy(&by_openssl[8], &buf[8], 4);
        EXPECT_EQ(by_openssl, buf) << body;
        // And back, by our open.
        ASSERT_EQ(0, ostrel_cmd_open(buf.data(), &len));
        buf.resize(len);
        Bytes want(plain);
        std::memcpy(&want[8], &buf[8], 4);
        EXPECT_EQ(want, buf);
    }
    uint32_t len = 12;
    Bytes tiny(28);
    EXPECT_EQ(-1, ostrel_cmd_seal(nullptr, &len, 28));
    // 20 bytes have a body of 8, which pads to 16, so 28 are needed and a capacity of 27 is one
    // short.
    len = 20;
    EXPECT_EQ(-1, ostrel_cmd_seal(tiny.data(), &len, 27));  // no room for the padding
}

TEST(OstrelCmdTest, OpenRefusesBadEnvelopes) {
    // A good reply sealed by OpenSSL, then broken in several ways.
    Bytes plain = head(9, 0, 16).u32(0).b;
    Bytes good = openssl_crypt(plain, true);
    // 28 bytes hold exactly one whole block after the clear part, ending in zeros. OpenSSL adds a
    // padding block of its own, and removing it leaves a packet of valid length whose last plain
    // byte is 0. PKCS #7 allows 1 to 16 there.
    Bytes bad_pad = plain;
    bad_pad.resize(28, 0);  // pad bytes 0
    bad_pad = openssl_crypt(bad_pad, true);
    bad_pad.resize(bad_pad.size() - 16);  // drop OpenSSL's own padding block
    // Besides the bad padding, the broken packets have no block at all (12 bytes), a body of 15
    // bytes that isn't whole blocks (27), and less than the clear header (11).
    struct {
        Bytes packet;
        int32_t status;
    } cases[] = {
        {good, 0},
        {Bytes(good.begin(), good.begin() + 12), -1},
        {Bytes(good.begin(), good.end() - 1), -1},
        {Bytes(good.begin(), good.begin() + 11), -1},
        {bad_pad, -1},
    };
    for (auto& c : cases) {
        uint32_t len = static_cast<uint32_t>(c.packet.size());
        EXPECT_EQ(c.status, ostrel_cmd_open(c.packet.data(), &len)) << c.packet.size();
    }
}

int32_t zlib_uncompress(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len) {
    // out_len is the capacity going in and the written size coming out. It passes through a local
    // because uLongf can be wider than uint32_t, so the pointer can't be handed on directly.
    uLongf n = *out_len;
    const int rc = uncompress(out, &n, in, in_len);
    *out_len = static_cast<uint32_t>(n);
    return rc == Z_OK ? 0 : -1;
}

TEST(OstrelCmdTest, CompressedRepliesAreInflated) {
    // The cast drops type checking, so the function must keep the exact signature with which this
    // slot is called.
    pw_set_override(PW_SLOT_DECOMPRESS, reinterpret_cast<PW_OVERRIDE_FUNC>(&zlib_uncompress));
    W body;
    body.u32(0).u64(1).u64(2);
    uLongf clen = compressBound(body.b.size());
    Bytes comp(clen);
    ASSERT_EQ(Z_OK, compress(comp.data(), &clen, body.b.data(), body.b.size()));
    comp.resize(clen);
    // The second pass sets the same header word, 0x100, but sends the body uncompressed. A body
    // that doesn't inflate is no error: it is handed out as it came, and owned stays null.
    for (bool inflatable : {true, false}) {
        W w;
        w.u32(14).u32(1).u32(0).u32(0).u16(0x100).u16(9);
        w.bytes(inflatable ? comp : body.b);
        Bytes sealed = openssl_crypt(w.b, true);
        OSTREL_CMD_HEADER h{};
        const uint8_t* out = nullptr;
        uint32_t out_len = 0;
        uint8_t* owned = nullptr;
        ASSERT_EQ(
            0, ostrel_cmd_open_reply(sealed.data(), static_cast<uint32_t>(sealed.size()), &h, &out, &out_len, &owned));
        EXPECT_EQ(9u, h.command);
        EXPECT_EQ(inflatable ? body.b : body.b, Bytes(out, out + out_len));
        EXPECT_EQ(inflatable, owned != nullptr);
        // An inflated body lives in the buffer returned through owned, which the caller frees. It
        // must come after the last use of out.
        pw_free(owned);
    }
}

// ---- readers ----

Bytes list_record(uint64_t id, const std::string& name, uint32_t status = 2, uint32_t seconds = 90000) {
    W r;
    // These fixed fields take 48 bytes, and the two id texts after them 44 and 4, so the length of
    // the name lies at offset 96 in the record. The malformed-reply test counts on this layout.
    r.u64(id).u32(0).u32(0).u64(0).u64(0).u32(1).u64(4096).u32(15);
    r.text("0102030405060708090A0B0C0D0E0F1011121314").text("");
    r.text(name).u32(status).u32(0).u32(5000).u32(0).u32(seconds);
    r.text("http://x/f%20g").text("http://o/a%2Fb").text("").text("ck=1").u32(7).u32(0);
    r.text("").text("").text("").u32(0).u32(0).u32(0).u32(0).u32(0).u64(0).text("");
    return r.b;
}

Bytes list_reply(const std::vector<Bytes>& records, uint64_t total) {
    W a;
    // The account block is 80 bytes. The second value is read as total space, and the last two as
    // available space and task count.
    a.u64(0).u64(5000).u64(0).u64(0).u64(0).u32(0).u32(0).u32(0).u32(0).text("").text("").u64(3000).u64(total);
    W w;
    // The length of the account block lands at offset 10: 4 bytes of result, then 4 + 2 for "ok".
    // Every record also carries its length in front.
    w.u32(0).text("ok").u32(static_cast<uint32_t>(a.b.size())).bytes(a.b).u32(static_cast<uint32_t>(records.size()));
    for (const Bytes& r : records) w.u32(static_cast<uint32_t>(r.size())).bytes(r);
    return w.b;
}

TEST(OstrelCmdTest, TaskListPageFillsTheStore) {
    OSTREL_TASK_STORE store;
    // The first record keeps the default 90000 seconds, a day and an hour, and is expected to show
    // 1 day left. The second has 100 seconds and also shows 1, so time is rounded down, but less
    // than a day still counts as one.
    const Bytes reply = list_reply({list_record(11, "a%2Fb.mp4"), list_record(12, "b", 9, 100)}, 2);
    OSTREL_LIST_REPLY out{};
    ASSERT_EQ(0, ostrel_cmd_read_task_list(reply.data(), static_cast<uint32_t>(reply.size()), &store, &out));
    EXPECT_EQ(5000u, out.total_space);
    EXPECT_EQ(3000u, out.available_space);
    EXPECT_EQ(2u, out.total_tasks);
    EXPECT_EQ(2u, out.tasks_read);
    // The reference points into the store's entry, so it must not be used after ostrel_task_clear.
    const OZR_OSTREL_TASK_INFO& a = ostrel_find_task(&store, 11)->info;
    // %2F is decoded first and the resulting slash then becomes an underscore, so a name can't
    // contain a path separator. In the URLs below the decoded slash stays.
    EXPECT_STREQ("a_b.mp4", a.name);
    EXPECT_STREQ("mp4", a.file_type);
    EXPECT_EQ(OSTREL_STATE_FINISHED, a.state);
    EXPECT_EQ(1u, a.days_left);
    EXPECT_EQ(1u, a.playable);
    EXPECT_STREQ("http://x/f g", a.download_url);
    EXPECT_STREQ("http://o/a/b", a.origin_url);
    EXPECT_EQ(12u, a.origin_url_len);
    EXPECT_STREQ("ck=1", a.cookie);
    EXPECT_EQ(0x01, a.cid[0]);
    EXPECT_EQ(OSTREL_STATE_FAILED, ostrel_find_task(&store, 12)->info.state);
    EXPECT_EQ(1u, ostrel_find_task(&store, 12)->info.days_left);
    ostrel_task_clear(&store);
}

TEST(OstrelCmdTest, MalformedRepliesAreRefusedAndChangeNothing) {
    // Both names are one letter long, so the two records have equal size. The offsets below count
    // back from the end in steps of rec.size() + 4 and would miss their fields if the names
    // differed in length.
    const Bytes good = list_reply({list_record(11, "a"), list_record(12, "b")}, 2);
    Bytes long_record = good;  // the second record's length runs past the end
    Bytes long_block = good;   // the account block's length runs past the end
    const uint32_t huge = 0x7fffffff;
    std::memcpy(&long_block[4 + 4 + 2], &huge, 4);
    // The first record is still valid here, so the reader meets the error after one good task. The
    // store must stay empty even then, which means nothing may be added until the whole page has
    // been read.
    const size_t second = good.size() - list_record(12, "b").size() - 4;
    std::memcpy(&long_record[second], &huge, 4);
    Bytes long_text = good;  // the first record's name runs past its record
    const Bytes rec = list_record(11, "a");
    // Steps back to the first record's length prefix, skips its 4 bytes, then the 96 bytes in
    // front of the name's length.
    const size_t name_at = good.size() - 2 * (rec.size() + 4) + 4 + 8 + 8 + 16 + 4 + 8 + 4 + 44 + 4;
    const uint32_t big = 60000;
    std::memcpy(&long_text[name_at], &big, 4);
    Bytes many = good;  // says a million records
    const uint32_t million = 1000000;
    // The record count is the u32 just before the first record's length prefix.
    std::memcpy(&many[good.size() - 2 * (rec.size() + 4) - 4], &million, 4);
    // A nonzero result from the server is returned as it is, here 28, while a reply that doesn't
    // fit its own lengths gives -1.
    struct {
        const char* what;
        Bytes body;
        int32_t status;
    } cases[] = {
        {"empty", {}, -1},
        {"three bytes", {0, 0, 0}, -1},
        {"result only", {0, 0, 0, 0}, -1},
        {"server error", W().u32(28).b, 28},
        {"cut", Bytes(good.begin(), good.end() - 5), -1},
        {"long record", long_record, -1},
        {"long block", long_block, -1},
        {"long text", long_text, -1},
        {"many records", many, -1},
    };
    for (const auto& c : cases) {
        OSTREL_TASK_STORE store;
        OSTREL_LIST_REPLY out{};
        EXPECT_EQ(c.status,
                  ostrel_cmd_read_task_list(c.body.data(), static_cast<uint32_t>(c.body.size()), &store, &out))
            << c.what;
        EXPECT_TRUE(store.order.empty()) << c.what;
        ostrel_task_clear(&store);
    }
    // The other readers on the same kinds of input never crash and refuse
    // what does not fit.
    for (const auto& c : cases) {
        const auto n = static_cast<uint32_t>(c.body.size());
        OSTREL_LOGIN_REPLY login{};
        OSTREL_DELAY_REPLY delay{};
        OSTREL_COMMIT_REPLY commit{};
        OSTREL_FLUX_REPLY flux{};
        OSTREL_EXPIRED_REPLY expired{};
        OSTREL_CMD_BT_SENT sent{};
        OSTREL_TASK_ENTRY* entry = nullptr;
        OSTREL_TASK_STORE store;
        int32_t trailing = 0;
        ostrel_cmd_read_login(c.body.data(), n, &login);
        ostrel_cmd_read_delay(c.body.data(), n, &delay);
        ostrel_cmd_read_delete(c.body.data(), n);
        ostrel_cmd_read_take_off_flux(c.body.data(), n, &flux);
        ostrel_cmd_read_expired_list(c.body.data(), n, 1, &store, &expired);
        ostrel_cmd_read_batch_query(c.body.data(), n, &store, &trailing);
        // A result of 0 hands the entry over to the caller, who must free it. The entry isn't in
        // the store, so clearing the store wouldn't release it.
        if (ostrel_cmd_read_commit(c.body.data(), n, &commit, &entry) == 0) ostrel_task_free(entry);
        entry = nullptr;
        if (ostrel_cmd_read_commit_bt(c.body.data(), n, &sent, &commit, &entry) == 0) ostrel_task_free(entry);
        ostrel_task_clear(&store);
    }
}

TEST(OstrelCmdTest, SmallRepliesAndResultMapping) {
    OSTREL_DELAY_REPLY delay{};
    // Three days and five seconds: the five seconds are dropped and 3 is expected.
    const Bytes d = W().u32(0).text("").u32(0).u32(0).u64(0).u64(86400 * 3 + 5).b;
    EXPECT_EQ(0, ostrel_cmd_read_delay(d.data(), static_cast<uint32_t>(d.size()), &delay));
    EXPECT_EQ(3u, delay.days_left);
    // The result of a delete is the fourth u32, 9 here, although the first is 0. The first 12
    // bytes alone end just before it, so they are refused with -1.
    const Bytes del = W().u32(0).u32(0).u32(0).u32(9).text("no").b;
    EXPECT_EQ(9, ostrel_cmd_read_delete(del.data(), static_cast<uint32_t>(del.size())));
    EXPECT_EQ(-1, ostrel_cmd_read_delete(del.data(), 12));

    // Batch query: a known task changes in place; a record that breaks off
    // leaves its task as it was.
    OSTREL_TASK_STORE store;
    // Both tasks start as waiting, so a changed state shows which records were applied. Appended
    // entries belong to the store and go with ostrel_task_clear.
    for (uint64_t id : {1, 2}) {
        OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
        e->info.task_id = id;
        e->info.state = OSTREL_STATE_WAITING;
        ASSERT_EQ(0, ostrel_task_append(&store, e));
    }
    W r1;
    r1.u64(1).u32(0).text("").u32(2).u32(0).u32(9000).u32(0).u64(0).text("x").u64(10).u32(86400 * 2);
    r1.text("bt://0102030405060708090A0B0C0D0E0F1011121314").u64(0).u32(1);
    W r2;
    // The status 2 in front of the broken name has been read by then, but must not reach the task.
    // The reader gathers a record first and applies it when complete.
    r2.u64(2).u32(0).text("").u32(2).u32(0).u32(9000).u32(0).u64(0).u32(100);  // name runs past the record
    const Bytes batch = W().u32(2)
                            .u32(static_cast<uint32_t>(r1.b.size()))
                            .bytes(r1.b)
                            .u32(static_cast<uint32_t>(r2.b.size()))
                            .bytes(r2.b)
                            .u32(0)
                            .b;
    // Starts at a value the reply doesn't contain, so the 0 expected below proves that the
    // trailing word was read, even after a broken record.
    int32_t trailing = -5;
    ASSERT_EQ(0, ostrel_cmd_read_batch_query(batch.data(), static_cast<uint32_t>(batch.size()), &store, &trailing));
    EXPECT_EQ(0, trailing);
    const OZR_OSTREL_TASK_INFO& t1 = ostrel_find_task(&store, 1)->info;
    EXPECT_EQ(OSTREL_TYPE_BT, t1.type);
    EXPECT_EQ(OSTREL_STATE_FINISHED, t1.state);
    EXPECT_EQ(2u, t1.days_left);
    EXPECT_EQ(0x14, t1.cid[19]);
    EXPECT_EQ(OSTREL_STATE_WAITING, ostrel_find_task(&store, 2)->info.state);
    ostrel_task_clear(&store);

    // A nonzero end code wins over everything. Next comes the reader's code, some values of which
    // are mapped, even with HTTP status 0; others, such as 3, pass through. The HTTP status counts
    // when both are 0 and isn't 200. The flux flag selects another mapping: 28 becomes 107538
    // without it and stays 28 with it.
    struct {
        int32_t end, reader;
        uint32_t status;
        bool flux;
        int32_t want;
    } map[] = {{250, 0, 200, false, 250},  {0, 28, 200, false, 107538}, {0, 10, 0, false, 107538},
               {0, 8, 200, false, 107540}, {0, 3, 200, false, 3},       {0, 0, 404, false, 404},
               {0, 0, 200, false, 0},      {0, 101, 200, true, 107541}, {0, 503, 200, true, 107545},
               {0, 28, 200, true, 28}};
    for (const auto& m : map) EXPECT_EQ(m.want, ostrel_cmd_reply_result(m.end, m.reader, m.status, m.flux));
}

TEST(OstrelCmdTest, BtCommitReplyMakesStateFromSubFiles) {
    OSTREL_CMD_BT_SENT sent{};
    // The task's address is made from the hash text that was sent, so the reader needs the
    // request's data as well as the reply.
    sent.info_hash[0] = 0xAB;
    std::snprintf(sent.info_hash_text, sizeof sent.info_hash_text, "%s", "AB00000000000000000000000000000000000000");
    std::snprintf(sent.name, sizeof sent.name, "%s", "movie");
    auto reply = [](std::vector<std::pair<uint32_t, uint32_t>> files) {
        W w;
        w.u32(0).text("").text("").u64(1).u64(2).u64(3000).u64(0).u64(0).u32(0);
        for (int i = 0; i < 5; ++i) w.u64(0);
        w.u64(555).u32(1).u64(0).u32(static_cast<uint32_t>(files.size()));
        // Each sub-file is a record of three u32, hence the length 12.
        for (auto [status, progress] : files) w.u32(12).u32(status).u32(progress).u32(0);
        return w.b;
    };
    // Progress is the average over the sub-files: 10 and 10000 give 10010 / 2 = 5005. Status 2
    // counts as finished, and the task is finished when all its files are. A failed or paused file
    // outweighs a finished one. With no sub-files there is nothing to average, and the task counts
    // as finished at 10000.
    struct {
        std::vector<std::pair<uint32_t, uint32_t>> files;
        uint32_t state, progress, finished;
    } cases[] = {
        {{}, OSTREL_STATE_FINISHED, 10000, 0},
        {{{2, 10000}, {1, 0}}, OSTREL_STATE_DOWNLOADING, 5000, 1},
        {{{2, 10000}, {7, 0}}, OSTREL_STATE_FAILED, 5000, 1},
        {{{5, 10}, {2, 10000}}, OSTREL_STATE_PAUSED, 5005, 1},
        {{{2, 10000}, {2, 10000}}, OSTREL_STATE_FINISHED, 10000, 2},
        {{{0, 0}}, OSTREL_STATE_WAITING, 0, 0},
    };
    for (const auto& c : cases) {
        const Bytes b = reply(c.files);
        OSTREL_COMMIT_REPLY out{};
        OSTREL_TASK_ENTRY* e = nullptr;
        ASSERT_EQ(0, ostrel_cmd_read_commit_bt(b.data(), static_cast<uint32_t>(b.size()), &sent, &out, &e));
        EXPECT_EQ(555u, e->info.task_id);
        EXPECT_EQ(c.state, e->info.state);
        EXPECT_EQ(c.progress, e->info.progress);
        EXPECT_EQ(c.finished, e->info.finished_sub_files);
        EXPECT_STREQ("bt://AB00000000000000000000000000000000000000", e->info.origin_url);
        EXPECT_EQ(3000u, e->info.size);
        ostrel_task_free(e);
    }
    // The result code is 0, so the duplicate is recognised by the message text. No entry is made,
    // and the pointer stays null.
    const Bytes same = W().u32(0).text("the same task here").b;
    OSTREL_COMMIT_REPLY out{};
    OSTREL_TASK_ENTRY* e = nullptr;
    EXPECT_EQ(OSTREL_ERR_TASK_EXISTS,
              ostrel_cmd_read_commit_bt(same.data(), static_cast<uint32_t>(same.size()), &sent, &out, &e));
    EXPECT_EQ(nullptr, e);
}

// ---- tables and addresses ----

TEST(OstrelCmdTest, FileTypesAndAddresses) {
    struct {
        uint32_t code;
        const char* text;
    } types[] = {{44, "wma"}, {30, ""}, {95, "torrent"}, {10, "rmvb"}, {84, "c"}, {0, ""}};
    for (const auto& t : types) {
        // Zeroed for every code, so an unknown one such as 30 reads as empty.
        char text[16] = {};
        ostrel_file_type_text(t.code, text);
        EXPECT_STREQ(t.text, text) << t.code;
    }
    const std::string host = std::string("http://") + OSTREL_DOWNLOAD_HOST_DEFAULT;
    // An address is rewritten when it is on the default download host and has fid, h and f, in
    // whatever order. The new host comes from h and the file name from f; fid is kept, mid too if
    // present, and the rest is dropped. The last two cases, another host and a missing f, stay as
    // they were.
    struct {
        std::string in, out;
    } urls[] = {
        {host + "/get?x=1&fid=ABC&mid=2&h=srv.example&f=file.mp4&z=9", "http://srv.example/file.mp4?fid=ABC&mid=2"},
        {host + "/get?fid=ABC&f=n.avi&h=s2", "http://s2/n.avi?fid=ABC"},
        {"http://other.host/get?x=1&fid=ABC&h=s&f=f", "http://other.host/get?x=1&fid=ABC&h=s&f=f"},
        {host + "/get?fid=ABC&h=s", host + "/get?fid=ABC&h=s"},
    };
    for (const auto& u : urls) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", u.in.c_str());
        // Rewrites in place and is given no buffer size, so the buffer must be large enough for
        // the result.
        ostrel_rewrite_download_url(buf);
        EXPECT_EQ(u.out, buf);
    }
    // The path holds gcid before cid, then the size in hex: 1f4 is 500.
    const std::string known = host +
                              ":8080/0/A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3/"
                              "0102030405060708090A0B0C0D0E0F1011121314/1f4/200000/0/4afb9/0/0/5e812e6/0/v.mp4";
    uint8_t cid[20] = {}, gcid[20] = {};
    uint64_t size = 0;
    EXPECT_EQ(1, ostrel_cid_url_parse(known.c_str(), cid, gcid, &size));
    EXPECT_EQ(0x01, cid[0]);
    EXPECT_EQ(0xA0, gcid[0]);
    EXPECT_EQ(500u, size);
    // Another host gives 0, even though parts of the path look alike.
    EXPECT_EQ(0, ostrel_cid_url_parse("http://elsewhere:8080/0/x/200000/0/4afb9/0/0/5e812e6/0/", cid, gcid, &size));
}

}  // namespace
