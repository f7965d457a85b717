/*
 * Checks the gzip writer, the in-place gunzip of files and the pluggable decompressor against
 * independent implementations: gzip(1), Python and zlib. Output of pw_gzip_compress is read back
 * by the outside tools, and members made by those tools are unpacked by pw_gunzip_file, which puts
 * the plain data under the path that held the gzip file. The file tests work in a TempDir. The
 * decompression test goes through the override table, which outlives a single call and is
 * therefore cleared before and after use.
 */
#include "engine/runtime/pw_compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_test_util.h"

namespace {

using pwtest::TempDir;

// Compresses with room to spare: 5000 bytes get 5000 + 64 + 50 = 5114, above the length + 18 that
// pw_gzip_compress demands. EXPECT_EQ is used because the ASSERT macros do not compile in a
// function that returns a value.
std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data.size() + 64 + data.size() / 100);
    uint32_t n = 0;
    EXPECT_EQ(0, pw_gzip_compress(data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                  static_cast<uint32_t>(out.size()), &n));
    out.resize(n);
    return out;
}

// Python script writing a gzip member whose header carries FEXTRA, FNAME,
// FCOMMENT and FHCRC, built by hand (the gzip module sets none of them).
const char kFullHeaderScript[] = R"PY(
import gzip, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
flags = 0x02 | 0x04 | 0x08 | 0x10
hdr = b'\x1f\x8b\x08' + bytes([flags]) + struct.pack('<I', 1700000000) + b'\x02\xff'
extra = b'AB' + struct.pack('<H', 6) + b'xyz123'
hdr += struct.pack('<H', len(extra)) + extra + b'name.txt\x00' + b'a comment\x00'
hdr += struct.pack('<H', zlib.crc32(hdr) & 0xffff)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
body = c.compress(data) + c.flush()
out = hdr + body + struct.pack('<II', zlib.crc32(data) & 0xffffffff, len(data) & 0xffffffff)
assert gzip.decompress(out) == data
open(sys.argv[2], 'wb').write(out)
)PY";

}  // namespace

// The 20 bytes are a 10-byte header, 2 bytes of deflate data for an empty final block and an
// 8-byte trailer, which is why the trailer loop starts at 12. A null source is accepted here
// because its length is 0.
TEST(PwCompress, EmptyInputGivesTwentyByteMember) {
    uint8_t out[64];
    uint32_t n = 0;
    ASSERT_EQ(0, pw_gzip_compress(nullptr, 0, out, sizeof(out), &n));
    EXPECT_EQ(20u, n);
    const uint8_t header[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
    EXPECT_EQ(0, memcmp(out, header, 10));
    // Trailer: CRC-32 and length of nothing.
    for (int i = 12; i < 20; ++i) EXPECT_EQ(0, out[i]) << i;
}

// The declared capacity is what gets judged: the vector really has 6000 bytes, yet 1017 is refused
// for 1000 bytes of input and 1018 is enough. The 18 bytes are the 10 of the header plus the 8 of
// the trailer.
TEST(PwCompress, CapacityBelowLengthPlus18Fails) {
    auto data = pwtest::sample_text(1000);
    std::vector<uint8_t> out(6000);
    uint32_t n = 0;
    EXPECT_EQ(-1, pw_gzip_compress(data.data(), 1000, out.data(), 1017, &n));
    EXPECT_EQ(0, pw_gzip_compress(data.data(), 1000, out.data(), 1018, &n));
    // Data that does not compress needs more than length + 18 bytes: refused.
    auto noise = pwtest::random_bytes(5000);
    // 5018 meets the length + 18 minimum exactly, so this refusal comes from the compressed result
    // outgrowing the buffer.
    EXPECT_EQ(-1, pw_gzip_compress(noise.data(), 5000, out.data(), 5018, &n));
}

TEST(PwCompress, OutputPassesGzipAndGunzipRestoresIt) {
    TempDir dir;
    for (size_t size : {size_t{1}, size_t{4096}, size_t{300000}}) {
        auto data = pwtest::sample_text(size);
        auto gz = gzip_of(data);
        ASSERT_FALSE(gz.empty());
        std::string gz_path = dir.file("out.gz");
        pwtest::write_file(gz_path, gz);
        EXPECT_EQ(0, pwtest::run("gzip -t '" + gz_path + "'")) << size;
        EXPECT_EQ(0, pwtest::run("gunzip -c '" + gz_path + "' > '" + dir.file("plain") + "'"));
        EXPECT_EQ(data, pwtest::read_file(dir.file("plain"))) << size;
    }
}

// The length argument works both ways: capacity going in, compressed size coming out, 0 after a
// result that cannot be used. It therefore has to be set again before the next compression.
TEST(PwCompress, BufferVariantUsesResultOnlyWhenSmaller) {
    auto text = pwtest::sample_text(10000);
    std::vector<uint8_t> out(20000);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(0, pw_gzip_compress_buffer(text.data(), 10000, out.data(), &len));
    ASSERT_GT(len, 0u);
    ASSERT_LT(len, 10000u);
    // Checked with zlib's own gzip reader.
    std::vector<uint8_t> back(10000);
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; plain MAX_WBITS
    // would expect the zlib wrapper and reject the data.
    ASSERT_EQ(Z_OK, inflateInit2(&zs, 16 + MAX_WBITS));
    zs.next_in = out.data();
    zs.avail_in = len;
    zs.next_out = back.data();
    zs.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
    inflateEnd(&zs);
    EXPECT_EQ(text, back);

    // Incompressible data: -1 and length 0.
    auto noise = pwtest::random_bytes(3000);
    len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(-1, pw_gzip_compress_buffer(noise.data(), 3000, out.data(), &len));
    EXPECT_EQ(0u, len);
    // A capacity the result does not fit: -1 and length 0.
    len = 10;
    EXPECT_EQ(-1, pw_gzip_compress_buffer(text.data(), 10000, out.data(), &len));
    EXPECT_EQ(0u, len);
    // Bad arguments.
    len = 100;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_gzip_compress_buffer(nullptr, 10, out.data(), &len));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_gzip_compress_buffer(text.data(), 0, out.data(), &len));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_gzip_compress_buffer(text.data(), 10, nullptr, &len));
    len = 0;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_gzip_compress_buffer(text.data(), 10, out.data(), &len));
}

TEST(PwCompress, GunzipFileOfGzipNineWithName) {
    TempDir dir;
    auto data = pwtest::sample_text(200000);
    auto noise = pwtest::random_bytes(50000);
    data.insert(data.end(), noise.begin(), noise.end());
    std::string plain = dir.file("data.bin");
    pwtest::write_file(plain, data);
    ASSERT_EQ(0, pwtest::run("gzip -9 -N -c '" + plain + "' > '" + dir.file("g.gz") + "'"));
    auto gz = pwtest::read_file(dir.file("g.gz"));
    ASSERT_GT(gz.size(), 10u);
    // Bit 0x08 of the flag byte says a file name follows the header, so the unpacker must skip a
    // zero-terminated string before the deflate data. Without this check the test could pass on a
    // member with no name.
    ASSERT_TRUE(gz[3] & 0x08) << "gzip -N stores the name";
    ASSERT_EQ(0, pw_gunzip_file(dir.file("g.gz").c_str()));
    EXPECT_EQ(data, pwtest::read_file(dir.file("g.gz")));
    EXPECT_FALSE(pwtest::file_exists(dir.file("g.gz.tmp")));
}

TEST(PwCompress, GunzipFileOfPythonGzipModule) {
    TempDir dir;
    auto data = pwtest::sample_text(70000);
    pwtest::write_file(dir.file("in"), data);
    ASSERT_EQ(0, pwtest::run("/usr/bin/python3 -c \"import gzip,sys; "
                             "open(sys.argv[2],'wb').write(gzip.compress(open(sys.argv[1],'rb')"
                             ".read()))\" '" +
                             dir.file("in") + "' '" + dir.file("p.gz") + "'"));
    ASSERT_EQ(0, pw_gunzip_file(dir.file("p.gz").c_str()));
    EXPECT_EQ(data, pwtest::read_file(dir.file("p.gz")));
}

TEST(PwCompress, GunzipFileWithExtraNameCommentAndHeaderCrc) {
    TempDir dir;
    auto data = pwtest::sample_text(20000);
    pwtest::write_file(dir.file("in"), data);
    pwtest::write_file(dir.file("make.py"), std::string(kFullHeaderScript));
    ASSERT_EQ(0, pwtest::run("/usr/bin/python3 '" + dir.file("make.py") + "' '" + dir.file("in") + "' '" +
                             dir.file("x.gz") + "'"));
    ASSERT_EQ(0, pwtest::run("gzip -t '" + dir.file("x.gz") + "'"));
    auto gz = pwtest::read_file(dir.file("x.gz"));
    // 0x1E is 0x02 + 0x04 + 0x08 + 0x10: header CRC, extra field, name and comment all present.
    // The script and gzip -t have already accepted the file, so a failure below points to
    // pw_gunzip_file and not to the hand-built header.
    ASSERT_EQ(0x1E, gz[3]);
    ASSERT_EQ(0, pw_gunzip_file(dir.file("x.gz").c_str()));
    EXPECT_EQ(data, pwtest::read_file(dir.file("x.gz")));
}

// A gzip file may hold several members back to back, and the result is their contents joined: 5000
// + 7000 = 12000 bytes here. Stopping after the first trailer would lose the second part.
TEST(PwCompress, GunzipFileOfConcatenatedMembers) {
    TempDir dir;
    auto a = pwtest::sample_text(5000);
    auto b = pwtest::random_bytes(7000);
    auto gz = gzip_of(a);
    // Stored data does not fit length + 18 through pw_gzip_compress: use gzip(1).
    pwtest::write_file(dir.file("b"), b);
    ASSERT_EQ(0, pwtest::run("gzip -c '" + dir.file("b") + "' > '" + dir.file("b.gz") + "'"));
    auto second = pwtest::read_file(dir.file("b.gz"));
    gz.insert(gz.end(), second.begin(), second.end());
    pwtest::write_file(dir.file("ab.gz"), gz);
    ASSERT_EQ(0, pwtest::run("gunzip -c '" + dir.file("ab.gz") + "' > '" + dir.file("oracle") + "'"));
    ASSERT_EQ(0, pw_gunzip_file(dir.file("ab.gz").c_str()));
    auto expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(expect, pwtest::read_file(dir.file("ab.gz")));
    EXPECT_EQ(pwtest::read_file(dir.file("oracle")), pwtest::read_file(dir.file("ab.gz")));
}

// The leftover is 50000 bytes against a 100-byte result, so writing over it without truncating
// would leave a visible tail.
TEST(PwCompress, GunzipFileReplacesStaleTemporaryFile) {
    TempDir dir;
    auto data = pwtest::sample_text(100);
    pwtest::write_file(dir.file("s.gz"), gzip_of(data));
    pwtest::write_file(dir.file("s.gz.tmp"), pwtest::sample_text(50000));
    ASSERT_EQ(0, pw_gunzip_file(dir.file("s.gz").c_str()));
    EXPECT_EQ(data, pwtest::read_file(dir.file("s.gz")));
}

TEST(PwCompress, GunzipFileRefusesMalformedInput) {
    auto data = pwtest::sample_text(30000);
    const auto good = gzip_of(data);
    const size_t n = good.size();
    ASSERT_GT(n, 100u);
    auto with = [&](auto change) {
        auto v = good;
        change(v);
        return v;
    };
    auto bytes = [](std::initializer_list<int> l) {
        std::vector<uint8_t> v;
        for (int b : l) v.push_back(static_cast<uint8_t>(b));
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> content;
    };
    // Declares a header CRC and stores 0x12 0x34 as its value, then continues with the valid
    // deflate data and trailer from offset 10, so that the header CRC alone is wrong.
    std::vector<uint8_t> bad_hcrc = bytes({0x1F, 0x8B, 0x08, 0x02, 0, 0, 0, 0, 0, 3, 0x12, 0x34});
    bad_hcrc.insert(bad_hcrc.end(), good.begin() + 10, good.end());
    // The junk does not begin with 0x1F 0x8B, so it cannot count as a further member.
    std::vector<uint8_t> trailing = good;
    for (char c : std::string("junk after the member")) trailing.push_back(static_cast<uint8_t>(c));
    // Offsets from the end address the trailer: CRC-32 at n - 8, ISIZE at n - 4, low byte first.
    // For 30000 = 0x7530, flipping a bit at n - 4 claims 30001 bytes, and 0x7F at n - 1 claims
    // 0x7F007530, about 2 GiB.
    const Case cases[] = {
        {"empty file", {}},
        {"magic only", bytes({0x1F, 0x8B})},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"truncated deflate data", std::vector<uint8_t>(good.begin(), good.begin() + n / 2)},
        {"missing trailer", std::vector<uint8_t>(good.begin(), good.end() - 8)},
        {"partial trailer", std::vector<uint8_t>(good.begin(), good.end() - 3)},
        {"wrong magic", with([](auto& v) { v[0] = 0x1E; })},
        {"wrong method", with([](auto& v) { v[2] = 7; })},
        {"reserved flag", with([](auto& v) { v[3] |= 0x20; })},
        {"corrupted CRC", with([&](auto& v) { v[n - 8] ^= 0x01; })},
        {"corrupted ISIZE", with([&](auto& v) { v[n - 4] ^= 0x01; })},
        {"oversized ISIZE", with([&](auto& v) { v[n - 1] = 0x7F; })},
        {"corrupted deflate data", with([](auto& v) {
             v[14] ^= 0xFF;
             v[15] ^= 0x5A;
         })},
        {"extra field past the end", bytes({0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 1})},
        {"name without end", bytes({0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'})},
        {"comment without end", bytes({0x1F, 0x8B, 0x08, 0x10, 0, 0, 0, 0, 0, 3, 'x'})},
        {"wrong header CRC", bad_hcrc},
        {"binary garbage", pwtest::random_bytes(9000, 99)},
        {"trailing garbage", trailing},
        {"deflate without gzip header", std::vector<uint8_t>(good.begin() + 10, good.end())},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("bad.gz");
        pwtest::write_file(path, c.content);
        EXPECT_EQ(-1, pw_gunzip_file(path.c_str())) << c.name;
        // The original may be replaced only once the whole input has proved good; some cases go
        // wrong as late as the trailer, behind all the deflate data.
        EXPECT_EQ(c.content, pwtest::read_file(path)) << c.name << ": the gzip file stays";
        EXPECT_FALSE(pwtest::file_exists(path + ".tmp")) << c.name;
    }
    EXPECT_EQ(-1, pw_gunzip_file(dir.file("missing.gz").c_str()));
    EXPECT_EQ(-1, pw_gunzip_file(nullptr));
    EXPECT_EQ(-1, pw_gunzip_file(""));
}

namespace {

// Decompressor for the override slot: out_length carries the capacity in and the size out, and is
// left alone on failure.
int32_t zlib_decompressor(uint8_t* out, uint32_t* out_length, const uint8_t* in, uint32_t in_length) {
    uLongf n = *out_length;
    int rc = uncompress(out, &n, in, in_length);
    // Maps zlib's negative codes to positive ones above 5000, which the test can recognise:
    // Z_BUF_ERROR, -5, becomes 5005.
    if (rc != Z_OK) return 5000 + (rc < 0 ? -rc : rc);
    *out_length = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

TEST(PwCompress, DecompressThroughSlot14) {
    // Makes sure no decompressor is registered: pw_decompress has none of its own and reports that
    // with a specific code.
    pw_clear_overrides();
    uint8_t* out = nullptr;
    uint32_t out_len = 0;
    const uint8_t in[4] = {1, 2, 3, 4};
    EXPECT_EQ(ERR_PW_NO_DECOMPRESSOR, pw_decompress(in, 4, &out, &out_len));

    ASSERT_EQ(0, pw_set_override(PW_SLOT_DECOMPRESS, reinterpret_cast<PW_OVERRIDE_FUNC>(&zlib_decompressor)));
    // A million equal bytes deflate to about 1 KiB: the buffer is 184,320 bytes,
    // too small, so the decompressor's failure comes back and nothing is handed over.
    std::vector<uint8_t> text(1000000, 'a');
    std::vector<uint8_t> z(compressBound(text.size()));
    uLongf zlen = z.size();
    ASSERT_EQ(Z_OK, compress(z.data(), &zlen, text.data(), text.size()));
    ASSERT_LT(zlen * 16, 184320u);
    EXPECT_EQ(5000 + (-Z_BUF_ERROR), pw_decompress(z.data(), static_cast<uint32_t>(zlen), &out, &out_len));
    EXPECT_EQ(nullptr, out);
    auto small = pwtest::sample_text(100000);
    // compress() overwrote zlen with the compressed size, so the capacity has to be restored
    // before the next call.
    zlen = z.size();
    ASSERT_EQ(Z_OK, compress(z.data(), &zlen, small.data(), small.size()));
    ASSERT_EQ(0, pw_decompress(z.data(), static_cast<uint32_t>(zlen), &out, &out_len));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(small, std::vector<uint8_t>(out, out + out_len));
    // On success the buffer belongs to the caller, who gives it back with pw_free.
    pw_free(out);
    pw_clear_overrides();
}
