// VobSub reader: ".idx" index lines, ".sub" program stream units (pack
// headers, padding, private stream 1 with PTS and sub-stream ids), ".ifo"
// palette and size, packet timing across re-positioning, language choice and
// damaged input. The fixtures are built here byte by byte.
#include "qiv_sub/qiv_vobsub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qiv_sub/qiv_spudec.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A small sub-picture unit: header, 4 bytes of run-length data and one
// control sequence linking to itself; `tag` makes units tell apart.
Bytes make_spu(uint8_t tag) {
    return Bytes{0x00, 0x0E, 0x00, 0x08, tag, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00, 0x08, 0x01, 0xFF};
}

// A sub-picture unit of 38 bytes asking for a picture of w x h (columns
// 0..w-1, rows 0..h) over four bytes of run-length data, shown for 10/90 s.
Bytes spu_asking(uint32_t w, uint32_t h) {
    const uint32_t a = w - 1;
    Bytes out = {0x00,
                 38,
                 0x00,
                 0x08,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 0x00,
                 32,
                 0x03,
                 0x01,
                 0x23,
                 0x04,
                 0xFF,
                 0xF0,
                 0x05,
                 (uint8_t)(a >> 16),
                 (uint8_t)(a >> 8),
                 (uint8_t)a,
                 (uint8_t)(h >> 16),
                 (uint8_t)(h >> 8),
                 (uint8_t)h,
                 0x06,
                 0x00,
                 0x04,
                 0x00,
                 0x06,
                 0x01,
                 0xFF,
                 0x00,
                 10,
                 0x00,
                 32,
                 0x02,
                 0xFF};
    return out;
}

// Writes an MPEG-2 program stream of the way VobSub ".sub" files are made.
struct SubBuilder {
    Bytes data;

    // MPEG-2 pack header (14 bytes); returns the position of the unit.
    size_t pack() {
        const size_t at = data.size();
        const uint8_t hdr[] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
        data.insert(data.end(), hdr, hdr + sizeof(hdr));
        return at;
    }

    static void put_pts(Bytes& out, uint32_t pts) {
        out.push_back((uint8_t)(0x21 | ((pts >> 30) & 7) << 1));
        out.push_back((uint8_t)(pts >> 22));
        out.push_back((uint8_t)(((pts >> 15) & 0x7F) << 1 | 1));
        out.push_back((uint8_t)(pts >> 7));
        out.push_back((uint8_t)((pts & 0x7F) << 1 | 1));
    }

    // Private stream 1 PES packet carrying sub-stream `sub_id`.
    void pes(uint8_t sub_id, std::optional<uint32_t> pts, const Bytes& payload) {
        Bytes body{0x81, (uint8_t)(pts ? 0x80 : 0x00), (uint8_t)(pts ? 5 : 0)};
        if (pts) put_pts(body, *pts);
        body.push_back(sub_id);
        body.insert(body.end(), payload.begin(), payload.end());
        const uint8_t hdr[] = {0x00, 0x00, 0x01, 0xBD, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
        data.insert(data.end(), hdr, hdr + sizeof(hdr));
        data.insert(data.end(), body.begin(), body.end());
    }

    // Padding packet up to the next 2048-byte boundary.
    void pad() {
        const size_t rest = 2048 - data.size() % 2048;
        ASSERT_GE(rest, 6u);
        const size_t len = rest - 6;
        const uint8_t hdr[] = {0x00, 0x00, 0x01, 0xBE, (uint8_t)(len >> 8), (uint8_t)len};
        data.insert(data.end(), hdr, hdr + sizeof(hdr));
        data.insert(data.end(), len, 0xFF);
    }

    // One padded 2048-byte unit; its position.
    size_t unit(uint8_t sub_id, std::optional<uint32_t> pts, const Bytes& payload) {
        const size_t at = pack();
        pes(sub_id, pts, payload);
        pad();
        return at;
    }

    void raw(const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); }
};

std::string ts_line(const char* time, size_t filepos) {
    char buf[96];
    snprintf(buf, sizeof(buf), "timestamp: %s, filepos: %09zx\n", time, filepos);
    return buf;
}

// Packets handed out at pts until none is due (bounded), as the subtitle
// manager takes them: (data, timestamp).
std::vector<std::pair<Bytes, int32_t>> due_from(vobsub_tag* vob, float pts) {
    std::vector<std::pair<Bytes, int32_t>> out;
    for (int guard = 0; guard < 1000; ++guard) {
        uint8_t* data = nullptr;
        int32_t ts = -7;
        const int32_t size = qiv_vobsub_get_packet(vob, pts, &data, &ts);
        if (size < 0) return out;
        out.emplace_back(data != nullptr ? Bytes(data, data + size) : Bytes(), ts);
    }
    ADD_FAILURE() << "packets handed out without end";
    return out;
}

class QivVobsub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        vobsub_id = -1;
        qiv_vobsub_configured_id = -2;
    }
    void TearDown() override { qiv_vobsub_close(vob_); }

    std::string base() const { return dir_.file("movie"); }
    void write_idx(const std::string& text) { ASSERT_TRUE(qiv_test::write_file(base() + ".idx", text)); }
    void write_sub(const Bytes& b) { ASSERT_TRUE(qiv_test::write_file(base() + ".sub", b)); }
    vobsub_tag* open(int32_t force = 0, void* holder = nullptr) {
        vob_ = qiv_vobsub_open(base().c_str(), nullptr, force, holder);
        return vob_;
    }

    std::vector<std::pair<Bytes, int32_t>> due(float pts) { return due_from(vob_, pts); }

    qiv_test::TempDir dir_{"qiv_vobsub"};
    vobsub_tag* vob_ = nullptr;
};

TEST_F(QivVobsub, ReadsIndexAndSubAndHandsOutPacketsByTime) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 90000 + 500, make_spu(1));
    const size_t b = sb.unit(0x20, 180000 + 500, make_spu(2));
    const size_t c = sb.unit(0x21, 135000 + 500, make_spu(3));
    sb.unit(0x80, 1000, Bytes{1, 2, 3, 4});  // an audio sub-stream: ignored
    write_sub(sb.data);
    write_idx(
        "# VobSub index file, v7 (do not modify this line!)\n"
        "size: 720x480\n"
        "org: 10, 20\n"
        "delay: 00:00:00:000\n"
        "langidx: 1\n"
        "\n"
        "id: en, index: 0\n" +
        ts_line("00:00:01:000", a) + ts_line("00:00:02:000", b) + "id: de, index: 1\n" + ts_line("00:00:01:500", c));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(vobsub_id, 1);  // from "langidx:"
    EXPECT_EQ(vob_->origin_x, 10u);
    EXPECT_EQ(vob_->origin_y, 20u);
    EXPECT_EQ(vob_->have_palette, 0u);
    EXPECT_EQ(vob_->orig_frame_width, 0u);
    ASSERT_EQ(vob_->spu_streams_size, 2u);
    EXPECT_STREQ(vob_->spu_streams[0].id, "en");
    EXPECT_STREQ(vob_->spu_streams[1].id, "de");
    EXPECT_EQ(vob_->spu_valid_streams_size, 2u);
    EXPECT_EQ(qiv_vobsub_configured_id, -1);
    const vobsub_stream_tag& en = vob_->spu_streams[0];
    ASSERT_EQ(en.packets_size, 2u);
    EXPECT_EQ(en.current_index, 0u);
    EXPECT_EQ(en.packets[0].pts100, 90000u);
    EXPECT_EQ(en.packets[0].filepos, (int64_t)a);
    EXPECT_EQ(Bytes(en.packets[0].data, en.packets[0].data + en.packets[0].size), make_spu(1));
    EXPECT_EQ(en.packets[1].pts100, 180000u);
    EXPECT_EQ(Bytes(en.packets[1].data, en.packets[1].data + en.packets[1].size), make_spu(2));

    // Stream 1 (selected by the index). A stream of a single entry takes
    // the time of its ".sub" unit.
    ASSERT_EQ(vob_->spu_streams[1].packets_size, 1u);
    EXPECT_EQ(vob_->spu_streams[1].packets[0].pts100, 135500u);
    EXPECT_TRUE(due(1.5f).empty());
    auto got = due(1.51f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, make_spu(3));
    EXPECT_EQ(got[0].second, 135500);

    vobsub_id = 0;
    EXPECT_TRUE(due(0.5f).empty());
    got = due(1.2f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, make_spu(1));
    EXPECT_EQ(got[0].second, 90000);
    EXPECT_TRUE(due(1.9f).empty());
    got = due(2.0f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, 180000);
    EXPECT_TRUE(due(9.0f).empty());
    EXPECT_TRUE(due(-1.0f).empty());

    vobsub_id = 5;  // out of range
    EXPECT_TRUE(due(9.0f).empty());
    vobsub_id = -1;
    EXPECT_TRUE(due(9.0f).empty());
}

TEST_F(QivVobsub, LangidxSelectsOnlyWhenNothingChosenBefore) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(1));
    const size_t b = sb.unit(0x21, 0, make_spu(2));
    write_sub(sb.data);
    write_idx("langidx: 1\nid: en, index: 0\n" + ts_line("00:00:01:000", a) + "id: fr, index: 1\n" +
              ts_line("00:00:01:000", b));
    for (int32_t before : {-1, 0}) {
        SCOPED_TRACE(before);
        vobsub_id = before;
        vobsub_tag* vob = qiv_vobsub_open(base().c_str(), nullptr, 0, nullptr);
        ASSERT_NE(vob, nullptr);
        EXPECT_EQ(vobsub_id, before == -1 ? 1 : 0);
        qiv_vobsub_close(vob);
    }
}

TEST_F(QivVobsub, NegativeDelaySumGivesPacketWithoutTimeNeverHandedOut) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 1000, make_spu(1));
    const size_t b = sb.unit(0x20, 2000, make_spu(2));
    write_sub(sb.data);
    write_idx("delay: -00:00:02:000\nid: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("00:00:03:000", b));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(vob_->delay, -2000);
    const vobsub_stream_tag& en = vob_->spu_streams[0];
    ASSERT_EQ(en.packets_size, 2u);
    EXPECT_EQ(en.packets[0].pts100, QIV_VOBSUB_NOPTS);
    EXPECT_EQ(en.packets[0].data, nullptr);  // an entry without time gets no packet
    // The first unit's pack asked for a merge; the dropped packet used it up,
    // so the second entry keeps its own time instead of "no time".
    EXPECT_EQ(en.packets[1].pts100, 90000u);
    vobsub_id = 0;
    EXPECT_TRUE(due(0.5f).empty());
    auto got = due(1000.0f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, make_spu(2));
    EXPECT_EQ(got[0].second, 90000);
    qiv_vobsub_seek(vob_, 0.0f);
    EXPECT_EQ(due(1000.0f).size(), 1u);
}

TEST_F(QivVobsub, PositiveDelayIsAddedToEveryTimestamp) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 1000, make_spu(1));
    const size_t b = sb.unit(0x20, 2000, make_spu(2));
    write_sub(sb.data);
    write_idx("delay: +00:00:01:250\nid: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("01:02:03:004", b));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(vob_->delay, 1250);
    ASSERT_EQ(vob_->spu_streams[0].packets_size, 2u);
    EXPECT_EQ(vob_->spu_streams[0].packets[0].pts100, 2250u * 90);
    EXPECT_EQ(vob_->spu_streams[0].packets[1].pts100, (3723004u + 1250u) * 90);
}

// One SPU split over two packs: without padding in between, the second part
// takes the first part's time; after padding it is timed by its own PTS
// (shifted like the index entry before it).
TEST_F(QivVobsub, SplitSpuSecondUnitTakesFirstTimeUnlessPaddingCameBetween) {
    const Bytes spu = make_spu(7);
    const Bytes part1(spu.begin(), spu.begin() + 6);
    const Bytes part2(spu.begin() + 6, spu.end());
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded);
        SubBuilder sb;
        const size_t a = sb.pack();
        sb.pes(0x20, 1000, part1);
        if (padded) sb.pad();
        sb.pack();
        sb.pes(0x20, 10000, part2);
        sb.pad();
        const size_t b = sb.unit(0x20, 50000, make_spu(8));
        write_sub(sb.data);
        write_idx("id: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("00:00:02:000", b));
        vobsub_tag* vob = qiv_vobsub_open(base().c_str(), nullptr, 0, nullptr);
        ASSERT_NE(vob, nullptr);
        const vobsub_stream_tag& en = vob->spu_streams[0];
        ASSERT_EQ(en.packets_size, 3u);  // the second part got an entry of its own
        EXPECT_EQ(en.packets[0].pts100, 90000u);
        EXPECT_EQ(en.packets[1].pts100, padded ? 90000u + 9000u : 90000u);
        EXPECT_EQ(en.packets[2].pts100, 180000u);
        vobsub_id = 0;
        auto got = due_from(vob, 1.05f);
        EXPECT_EQ(got.size(), padded ? 1u : 2u);
        if (!padded && got.size() == 2) {
            Bytes joined = got[0].first;
            joined.insert(joined.end(), got[1].first.begin(), got[1].first.end());
            EXPECT_EQ(got[1].second, 90000);
            EXPECT_EQ(joined, spu);
        }
        qiv_vobsub_close(vob);
    }
}

TEST_F(QivVobsub, GetPacketFollowsReseekAndSeekBackAndForth) {
    // Entries at 1, 2, 2, 3, 4 seconds.
    SubBuilder sb;
    std::vector<size_t> pos;
    for (uint8_t i = 0; i < 5; ++i) pos.push_back(sb.unit(0x20, 0, make_spu(i)));
    write_sub(sb.data);
    const char* times[] = {"00:00:01:000", "00:00:02:000", "00:00:02:000", "00:00:03:000", "00:00:04:000"};
    std::string idx = "id: en, index: 0\n";
    for (size_t i = 0; i < 5; ++i) idx += ts_line(times[i], pos[i]);
    write_idx(idx);
    ASSERT_NE(open(), nullptr);
    vobsub_id = 0;
    auto tags = [](const std::vector<std::pair<Bytes, int32_t>>& got) {
        std::vector<int> t;
        for (auto& g : got) t.push_back(g.first.size() > 4 ? g.first[4] : -1);
        return t;
    };
    // The last group due (both 2-second packets), not the 1-second one.
    EXPECT_EQ(tags(due(2.5f)), (std::vector<int>{1, 2}));
    // A jump forward hands out the last due packet only.
    EXPECT_EQ(tags(due(4.0f)), (std::vector<int>{4}));
    EXPECT_EQ(vob_->spu_streams[0].current_index, 5u);
    // Back in time: starts again from the beginning.
    EXPECT_EQ(tags(due(1.5f)), (std::vector<int>{0}));
    EXPECT_EQ(tags(due(3.5f)), (std::vector<int>{3}));
    // Re-positioning alone hands nothing out.
    qiv_vobsub_reseek(vob_, 2.0f);
    EXPECT_EQ(vob_->spu_streams[0].current_index, 1u);
    EXPECT_EQ(tags(due(2.0f)), (std::vector<int>{1, 2}));
    qiv_vobsub_seek(vob_, 3.0f);
    EXPECT_EQ(vob_->spu_streams[0].current_index, 3u);
    EXPECT_EQ(tags(due(3.0f)), (std::vector<int>{3}));
    qiv_vobsub_seek(vob_, 0.0f);
    EXPECT_EQ(vob_->spu_streams[0].current_index, 0u);
    EXPECT_TRUE(due(0.9f).empty());
    EXPECT_EQ(tags(due(1.0f)), (std::vector<int>{0}));
    // Step by step through the whole stream.
    qiv_vobsub_seek(vob_, 0.0f);
    std::vector<int> all;
    for (float t = 0.0f; t < 6.0f; t += 0.25f) {
        for (int tag : tags(due(t))) all.push_back(tag);
    }
    EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(QivVobsub, SetFromLangPicksFirstListedLanguagePresent) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(0));
    write_sub(sb.data);
    write_idx("id: en, index: 0\n" + ts_line("00:00:01:000", a) + "id: deu, index: 1\nid: fr, index: 3\n");
    ASSERT_NE(open(), nullptr);
    ASSERT_EQ(vob_->spu_streams_size, 4u);
    EXPECT_EQ(vob_->spu_streams[2].id, nullptr);
    struct Case {
        const char* langs;
        int32_t result;
        int32_t id;
    } cases[] = {
        {"ja, de en", 0, 1}, {"fr", 0, 3}, {" ,en", 0, 0}, {"xx,yy", -1, 7}, {"e", -1, 7}, {"", -1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langs);
        vobsub_id = 7;
        EXPECT_EQ(qiv_vobsub_set_from_lang(vob_, c.langs), c.result);
        EXPECT_EQ(vobsub_id, c.id);
    }
    EXPECT_EQ(qiv_vobsub_set_from_lang(vob_, nullptr), -1);
    EXPECT_EQ(qiv_vobsub_set_from_lang(nullptr, "en"), -1);
}

Bytes make_ifo(uint8_t std_byte, uint8_t res_byte, uint32_t pgc_offset, const uint32_t* palette) {
    Bytes ifo(4096, 0);
    memcpy(ifo.data(), "DVDVIDEO-VTS", 13);
    ifo[0x200] = std_byte;
    ifo[0x201] = res_byte;
    ifo[0xCF] = 1;  // PGCI in sector 1
    uint8_t* blk = ifo.data() + 2048;
    blk[0x0C] = (uint8_t)(pgc_offset >> 24);
    blk[0x0D] = (uint8_t)(pgc_offset >> 16);
    blk[0x0E] = (uint8_t)(pgc_offset >> 8);
    blk[0x0F] = (uint8_t)pgc_offset;
    for (uint32_t i = 0; i < 16 && pgc_offset + 0xA4 + 4 * i + 4 <= 2048; ++i) {
        uint8_t* p = blk + pgc_offset + 0xA4 + 4 * i;
        p[0] = (uint8_t)(palette[i] >> 24);
        p[1] = (uint8_t)(palette[i] >> 16);
        p[2] = (uint8_t)(palette[i] >> 8);
        p[3] = (uint8_t)palette[i];
    }
    return ifo;
}

TEST_F(QivVobsub, ParseIfoReadsSizeAndPalette) {
    uint32_t pal[16];
    for (uint32_t i = 0; i < 16; ++i) pal[i] = 0x00108080u + i * 0x00010203u;
    struct Case {
        uint8_t std_byte, res_byte;
        uint32_t w, h;
    } cases[] = {
        {0x00, 0 << 2, 720, 480}, {0x10, 0 << 2, 720, 576}, {0x20, 1 << 2, 704, 576},
        {0x00, 2 << 2, 352, 480}, {0x10, 3 << 2, 352, 288},
    };
    const std::string path = dir_.file("x.ifo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w * 1000 + c.h);
        ASSERT_TRUE(qiv_test::write_file(path, make_ifo(c.std_byte, c.res_byte, 0x100, pal)));
        uint32_t got[16] = {};
        uint32_t w = 0, h = 0;
        ASSERT_EQ(qiv_vobsub_parse_ifo(path.c_str(), got, &w, &h), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(0, memcmp(got, pal, sizeof(pal)));
    }
}

TEST_F(QivVobsub, ParseIfoRejectsBadFilesAndLeavesPaletteZero) {
    uint32_t pal[16];
    for (uint32_t i = 0; i < 16; ++i) pal[i] = 0x00FF0000u | i;
    const std::string path = dir_.file("x.ifo");
    Bytes good = make_ifo(0, 0, 0x100, pal);
    Bytes bad_magic = good;
    bad_magic[3] = 'X';
    Bytes no_nul = good;
    no_nul[12] = ' ';
    Bytes pgc_outside = make_ifo(0, 0, 2048 - 0xA4 - 60, pal);  // palette would end past the block
    Bytes pgc_huge = make_ifo(0, 0, 0xFFFFFF00u, pal);
    Bytes far_sector = good;
    far_sector[0xCF] = 5;  // PGCI sector past the end of the file
    const Bytes short_file(good.begin(), good.begin() + 1000);
    const Bytes header_only(good.begin(), good.begin() + 2048);
    const Bytes* bad[] = {&bad_magic, &no_nul, &pgc_outside, &pgc_huge, &far_sector, &short_file, &header_only};
    for (size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(qiv_test::write_file(path, *bad[i]));
        uint32_t got[16] = {};
        uint32_t w = 0, h = 0;
        EXPECT_EQ(qiv_vobsub_parse_ifo(path.c_str(), got, &w, &h), -1);
        for (uint32_t v : got) EXPECT_EQ(v, 0u);
    }
    uint32_t got[16] = {};
    EXPECT_EQ(qiv_vobsub_parse_ifo(dir_.file("missing.ifo").c_str(), got, nullptr, nullptr), -1);
}

TEST_F(QivVobsub, OpenTakesIfoPaletteAndCreatesDecoderInHolder) {
    uint32_t pal[16];
    for (uint32_t i = 0; i < 16; ++i) pal[i] = 0x00108080u + (i << 16);
    ASSERT_TRUE(qiv_test::write_file(base() + ".ifo", make_ifo(0x10, 1 << 2, 0x200, pal)));
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(0));
    write_sub(sb.data);
    write_idx("size: 720x576\nid: en, index: 0\n" + ts_line("00:00:01:000", a));
    spudec_tag* spu = nullptr;
    ASSERT_NE(open(0, &spu), nullptr);
    EXPECT_EQ(vob_->have_palette, 1u);
    EXPECT_EQ(vob_->orig_frame_width, 704u);
    EXPECT_EQ(vob_->orig_frame_height, 576u);
    EXPECT_EQ(0, memcmp(vob_->palette, pal, sizeof(pal)));
    ASSERT_NE(spu, nullptr);
    EXPECT_EQ(0, memcmp(spu->global_palette, pal, sizeof(pal)));
    qiv_spudec_free(spu);

    // The given ".ifo" path is used instead of the one beside the pair.
    vobsub_tag* other = qiv_vobsub_open(base().c_str(), dir_.file("none.ifo").c_str(), 0, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->have_palette, 0u);
    EXPECT_EQ(other->orig_frame_width, 0u);
    qiv_vobsub_close(other);
}

// The pair in memory is the one parser: the files give what their bytes give,
// and parts that are not present count as missing files.
TEST_F(QivVobsub, MemoryPairGivesWhatItsFilesGive) {
    uint32_t pal[16];
    for (uint32_t i = 0; i < 16; ++i) pal[i] = 0x00108080u + (i << 16);
    const Bytes ifo = make_ifo(0x10, 1 << 2, 0x200, pal);
    ASSERT_TRUE(qiv_test::write_file(base() + ".ifo", ifo));
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 90000, make_spu(1));
    const size_t b = sb.unit(0x20, 180000, make_spu(2));
    sb.unit(0x21, 270000, make_spu(3));
    write_sub(sb.data);
    const std::string idx = "size: 720x576\nid: en, index: 0\n" + ts_line("00:00:01:000", a) +
                            ts_line("00:00:02:000", b) + "id: de, index: 1\n";
    write_idx(idx);
    ASSERT_NE(open(), nullptr);

    qiv_vobsub_input in{};
    in.idx = qiv_vobsub_part{reinterpret_cast<const uint8_t*>(idx.data()), idx.size(), 1};
    in.sub = qiv_vobsub_part{sb.data.data(), sb.data.size(), 1};
    in.ifo = qiv_vobsub_part{ifo.data(), ifo.size(), 1};
    vobsub_tag* mem = qiv_vobsub_open_memory(&in, 0, nullptr);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->have_palette, vob_->have_palette);
    EXPECT_EQ(mem->orig_frame_width, vob_->orig_frame_width);
    EXPECT_EQ(0, memcmp(mem->palette, vob_->palette, sizeof(pal)));
    ASSERT_EQ(mem->spu_streams_size, vob_->spu_streams_size);
    EXPECT_EQ(mem->spu_valid_streams_size, vob_->spu_valid_streams_size);
    for (uint32_t n = 0; n < mem->spu_streams_size; ++n) {
        const vobsub_stream_tag& x = mem->spu_streams[n];
        const vobsub_stream_tag& y = vob_->spu_streams[n];
        ASSERT_EQ(x.packets_size, y.packets_size) << n;
        for (uint32_t k = 0; k < x.packets_size; ++k) {
            EXPECT_EQ(x.packets[k].pts100, y.packets[k].pts100);
            EXPECT_EQ(x.packets[k].filepos, y.packets[k].filepos);
            ASSERT_EQ(x.packets[k].size, y.packets[k].size);
            if (x.packets[k].size > 0) {
                EXPECT_EQ(0, memcmp(x.packets[k].data, y.packets[k].data, x.packets[k].size));
            }
        }
    }
    qiv_vobsub_close(mem);

    in.sub.present = 0;
    EXPECT_EQ(qiv_vobsub_open_memory(&in, 0, nullptr), nullptr);  // no program stream
    in.sub.present = 1;
    in.idx.present = 0;
    EXPECT_EQ(qiv_vobsub_open_memory(&in, 0, nullptr), nullptr);  // no index
    vobsub_tag* forced = qiv_vobsub_open_memory(&in, 1, nullptr);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->spu_streams_size, 2u);
    qiv_vobsub_close(forced);
    EXPECT_EQ(qiv_vobsub_open_memory(nullptr, 1, nullptr), nullptr);

    // The information file from memory; a short one is refused.
    uint32_t got[16] = {};
    uint32_t w = 0, h = 0;
    EXPECT_EQ(qiv_vobsub_parse_ifo_memory(ifo.data(), ifo.size(), got, &w, &h), 0);
    EXPECT_EQ(0, memcmp(got, pal, sizeof(pal)));
    EXPECT_EQ(qiv_vobsub_parse_ifo_memory(ifo.data(), 2048, got, &w, &h), -1);
}

TEST_F(QivVobsub, MissingFilesGiveNullUnlessForced) {
    SubBuilder sb;
    sb.unit(0x20, 90000, make_spu(1));
    sb.unit(0x22, 180000, make_spu(2));
    write_idx("id: en, index: 0\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(), nullptr);                             // no ".sub"
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library writes nothing to the console

    ASSERT_EQ(remove((base() + ".idx").c_str()), 0);
    write_sub(sb.data);
    EXPECT_EQ(open(), nullptr);  // no ".idx"

    // Forced without an index: every unit becomes a packet timed by its PTS.
    ASSERT_NE(open(1), nullptr);
    ASSERT_EQ(vob_->spu_streams_size, 3u);
    EXPECT_EQ(vob_->spu_valid_streams_size, 2u);
    ASSERT_EQ(vob_->spu_streams[0].packets_size, 1u);
    EXPECT_EQ(vob_->spu_streams[0].packets[0].pts100, 90000u);
    ASSERT_EQ(vob_->spu_streams[2].packets_size, 1u);
    EXPECT_EQ(vob_->spu_streams[2].packets[0].pts100, 180000u);
    EXPECT_EQ(vob_->spu_streams[1].packets_size, 0u);
    vobsub_id = 2;
    auto got = due(2.0f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, make_spu(2));
}

TEST_F(QivVobsub, ValidStreamCountIncludesConfiguredStream) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(0));
    write_sub(sb.data);
    write_idx("id: en, index: 0\n" + ts_line("00:00:01:000", a) + "id: de, index: 1\n");
    vobsub_id = 1;
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(qiv_vobsub_configured_id, 1);
    EXPECT_EQ(vob_->spu_valid_streams_size, 2u);  // stream 0 has packets, stream 1 is configured
    vobsub_id = 0;
    vobsub_tag* again = qiv_vobsub_open(base().c_str(), nullptr, 0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qiv_vobsub_configured_id, 1);  // set by the first open only
    qiv_vobsub_close(again);
}

// Damage after two good units: the reading of the ".sub" ends there and
// keeps what it read.
TEST_F(QivVobsub, DamagedSubKeepsPacketsReadSoFar) {
    // `more`: a good unit follows the damage (where the damage does not
    // reach to the end of the file by itself).
    struct Case {
        const char* name;
        Bytes tail;
        bool more;
    } cases[] = {
        {"truncated payload",
         {0x00, 0x00, 0x01, 0xBA, 0x44, 0,    4,    0,    4, 1, 1, 0x89, 0xC3, 0xF8, 0x00, 0x00,
          0x01, 0xBD, 0x00, 0x40, 0x81, 0x80, 0x05, 0x21, 0, 1, 0, 1,    0x20, 1,    2},
         false},
        {"header length outside the unit", {0x00, 0x00, 0x01, 0xBD, 0x00, 0x05, 0x81, 0x80, 0x20, 0, 0}, true},
        {"header cut by the unit", {0x00, 0x00, 0x01, 0xBD, 0x00, 0x01, 0x81, 0x00, 0x01, 0xBD}, true},
        {"MPEG-1 time stamp", {0x00, 0x00, 0x01, 0xBD, 0x00, 0x08, 0x21, 0, 1, 0, 1, 0x20, 1, 2}, true},
        {"bad pack version", {0x00, 0x00, 0x01, 0xBA, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"other start code", {0x00, 0x00, 0x01, 0xBB, 0x00, 0x02, 0, 0}, true},
        {"huge length past the end", {0x00, 0x00, 0x01, 0xBD, 0xFF, 0xFF, 0x81, 0x00, 0x00, 0x20, 1, 2}, false},
        {"padding past the end", {0x00, 0x00, 0x01, 0xBE, 0xFF, 0xFF, 0xFF}, false},
        {"garbage", {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}, true},
        {"cut start code", {0x00, 0x00, 0x01}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubBuilder sb;
        const size_t a = sb.unit(0x20, 0, make_spu(1));
        const size_t b = sb.unit(0x20, 0, make_spu(2));
        const size_t damage = sb.data.size();
        sb.raw(c.tail);
        const size_t after = c.more ? sb.unit(0x20, 0, make_spu(3)) : damage;  // never reached
        write_sub(sb.data);
        write_idx("id: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("00:00:02:000", b) +
                  ts_line("00:00:03:000", after));
        vobsub_tag* vob = qiv_vobsub_open(base().c_str(), nullptr, 0, nullptr);
        ASSERT_NE(vob, nullptr);
        const vobsub_stream_tag& en = vob->spu_streams[0];
        ASSERT_EQ(en.packets_size, 3u);
        ASSERT_NE(en.packets[0].data, nullptr);
        EXPECT_EQ(Bytes(en.packets[0].data, en.packets[0].data + en.packets[0].size), make_spu(1));
        ASSERT_NE(en.packets[1].data, nullptr);
        EXPECT_EQ(Bytes(en.packets[1].data, en.packets[1].data + en.packets[1].size), make_spu(2));
        EXPECT_EQ(en.packets[2].data, nullptr);
        qiv_vobsub_close(vob);
    }
}

TEST_F(QivVobsub, SubUnitsWithoutPacketOrOddFieldsAreSkipped) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(1));
    // MPEG-1 PES with STD field and "no time stamp" marker: no packet.
    sb.pack();
    sb.raw({0x00, 0x00, 0x01, 0xBD, 0x00, 0x05, 0x40, 0x00, 0x0F, 0x20, 0x55});
    // Video and audio stream units and an end code are stepped over.
    sb.raw({0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x00, 0x00, 0x01});
    sb.raw({0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x01, 0xB9});
    // A PTS with broken marker bits counts as 0; a sub-stream without index goes to its own stream.
    sb.pack();
    sb.raw({0x00, 0x00, 0x01, 0xBD, 0x00, 0x0A, 0x81, 0x80, 0x05, 0x20, 0, 0, 0, 0, 0x3F, 0x77});
    // MPEG-1 pack header.
    sb.raw({0x00, 0x00, 0x01, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1});
    sb.pad();
    const size_t b = sb.unit(0x20, 0, make_spu(2));
    write_sub(sb.data);
    write_idx("id: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("00:00:02:000", b));
    ASSERT_NE(open(), nullptr);
    ASSERT_EQ(vob_->spu_streams_size, 32u);
    const vobsub_stream_tag& en = vob_->spu_streams[0];
    ASSERT_EQ(en.packets_size, 2u);
    EXPECT_EQ(Bytes(en.packets[1].data, en.packets[1].data + en.packets[1].size), make_spu(2));
    const vobsub_stream_tag& last = vob_->spu_streams[31];
    ASSERT_EQ(last.packets_size, 1u);
    EXPECT_EQ(last.packets[0].pts100, 0u);
    EXPECT_EQ(Bytes(last.packets[0].data, last.packets[0].data + last.packets[0].size), Bytes{0x77});
    EXPECT_EQ(vob_->spu_valid_streams_size, 2u);
}

// Index lines that fail end the reading of the index; what came before stays.
// When the index ends after one entry, the ".sub" times the stream (PTS 0)
// and its second unit gets an entry of its own; else the index's 2 s stays.
TEST_F(QivVobsub, BadIndexLinesEndTheIndex) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 0, make_spu(1));
    const size_t b = sb.unit(0x20, 0, make_spu(2));
    constexpr uint32_t kEnded = 0;
    constexpr uint32_t kRead = 180000;
    write_sub(sb.data);
    const std::string good = "id: en, index: 0\n" + ts_line("00:00:01:000", a);
    const std::string after = ts_line("00:00:02:000", b);
    struct Case {
        const char* name;
        std::string line;
        uint32_t second;  // time of the second entry of stream 0
    } cases[] = {
        {"stream number too large", "id: xx, index: 99999999999999999999\n", kEnded},
        {"stream number 32", "id: xx, index: 32\n", kEnded},
        {"no index", "id: xx\n", kEnded},
        {"no number", "id: xx, index: a\n", kEnded},
        {"bad timestamp", "timestamp: 00:0x:01:000, filepos: 000000000\n", kEnded},
        {"bad org", "org: ten, 20\n", kEnded},
        {"line over a million bytes", std::string(1000001, 'x') + "\n", kEnded},
        {"unknown line", "whatever: 1\n", kRead},
        {"short delay", "delay:\n", kRead},
        {"cut delay", "delay: -0\n", kRead},
        {"langidx without number", "langidx:\n", kRead},
        {"huge delay", "delay: 99999999999999:99999999:99999:99999\n", 0xFFFFFFFEu},
        {"empty id", "id: , index: 2\ntimestamp: 00:00:05:000, filepos: 000000000\nid: en, index: 0\n", kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_idx(good + c.line + after);
        vobsub_tag* vob = qiv_vobsub_open(base().c_str(), nullptr, 0, nullptr);
        ASSERT_NE(vob, nullptr);
        ASSERT_GE(vob->spu_streams_size, 1u);
        ASSERT_EQ(vob->spu_streams[0].packets_size, 2u);
        EXPECT_NE(vob->spu_streams[0].packets[0].data, nullptr);
        EXPECT_NE(vob->spu_streams[0].packets[1].data, nullptr);
        EXPECT_EQ(vob->spu_streams[0].packets[1].pts100, c.second);
        qiv_vobsub_close(vob);
    }
    // A timestamp before any "id:" ends the index at once.
    write_idx(ts_line("00:00:01:000", a) + good);
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(vob_->spu_streams_size, 1u);  // only the ".sub" made stream 0
    EXPECT_EQ(vob_->spu_streams[0].id, nullptr);
}

// A packet of a few dozen bytes asking for a 13-Mpixel picture on a
// 720 x 576 video fails at once with its status, and the pair's normal
// pictures before it still decode and draw.
TEST_F(QivVobsub, PacketAskingForAPictureLargerThanTheVideoFailsQuickly) {
    SubBuilder sb;
    const size_t a = sb.unit(0x20, 90000, spu_asking(720, 100));
    const size_t b = sb.unit(0x20, 180000, spu_asking(4096, 3200));
    const std::string idx =
        "size: 720x576\nid: en, index: 0\n" + ts_line("00:00:01:000", a) + ts_line("00:00:02:000", b);
    qiv_vobsub_input in{};
    in.idx = qiv_vobsub_part{reinterpret_cast<const uint8_t*>(idx.data()), idx.size(), 1};
    in.sub = qiv_vobsub_part{sb.data.data(), sb.data.size(), 1};
    spudec_tag* spu = nullptr;
    vob_ = qiv_vobsub_open_memory(&in, 0, &spu);
    ASSERT_NE(vob_, nullptr);
    ASSERT_NE(spu, nullptr);
    vobsub_id = 0;
    EXPECT_EQ(spu->max_picture_width, 720u);
    EXPECT_EQ(spu->max_picture_height, 576u);

    const auto first = due(1.0f);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(qiv_spudec_assemble(spu, first[0].first.data(), (uint32_t)first[0].first.size(), first[0].second),
              QIV_SPU_OK);
    qiv_spudec_heartbeat(spu, 90000);
    ASSERT_EQ(qiv_spudec_visible(spu), 1);
    int draws = 0;
    int32_t drawn_w = 0;
    struct Seen {
        int* draws;
        int32_t* w;
    } seen{&draws, &drawn_w};
    qiv_spudec_draw_scaled(&seen, spu, 720, 576,
                           [](void* ctx, int32_t, int32_t, int32_t w, int32_t, uint8_t*, uint8_t*, int32_t) {
                               auto* s = static_cast<Seen*>(ctx);
                               ++*s->draws;
                               *s->w = w;
                           });
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(drawn_w, 720);

    const auto started = std::chrono::steady_clock::now();
    const auto second = due(2.0f);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_LE(second[0].first.size(), 51u);
    EXPECT_EQ(qiv_spudec_assemble(spu, second[0].first.data(), (uint32_t)second[0].first.size(), second[0].second),
              QIV_SPU_ERR_PICTURE_SIZE);
    EXPECT_EQ(spu->queue_head, nullptr);
    qiv_spudec_heartbeat(spu, 180000);
    EXPECT_EQ(spu->pal_width, 720u);  // nothing newer was decoded
    EXPECT_EQ(spu->pal_height, 100u);
    // Generous: the refusal takes microseconds; decoding the picture took seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    qiv_spudec_free(spu);
}

TEST_F(QivVobsub, PaletteToYuv) {
    // Expected values computed independently (python3, same formulas in doubles).
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x000000, 0x108080}, {0xFFFFFF, 0xEB8080}, {0xFF0000, 0x30FF6A}, {0x00FF00, 0x941128},
        {0x0000FF, 0x4553EC}, {0x808080, 0x7D8080}, {0x123456, 0x3F6591},
    };
    for (auto [rgb, yuv] : cases) EXPECT_EQ(qiv_vobsub_palette_to_yuv(rgb), yuv) << std::hex << rgb;
}

}  // namespace
