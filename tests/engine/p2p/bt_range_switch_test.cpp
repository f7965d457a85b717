/*
 * Checks the conversions between a torrent's byte stream, its pieces, its files and the 16384-byte
 * units that ranges count in. Units restart at the beginning of each non-empty file, so a file's
 * last unit may be short, and unit numbers cannot simply be multiplied into stream positions. One
 * test walks through a small layout by hand, others cover empty files and torrents that are
 * refused, and a randomized test compares the results with a simple model. The fixture starts the
 * modules, and build() replaces its torrent and switch, so a test can go through many layouts. The
 * last test needs neither and works on the wanted and received range lists alone.
 */
#include "engine/p2p/bt_range_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/p2p/bt_test_util.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/settings.h"

namespace {

// Unit size used by the byte model. A 20000-byte file takes two units, of 16384 and 3616 bytes.
constexpr uint32_t kUnit = 16384;

class BtRangeSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(torrent_module_init(), 0);
        ASSERT_EQ(bt_range_switch_module_init(), 0);
    }
    // Releases in the reverse order of SetUp: the switch and torrent go first, while the modules
    // beneath them are still up.
    void TearDown() override {
        bt_range_switch_uninit(&sw_);
        torrent_destroy(t_);
        bt_range_switch_module_uninit();
        torrent_module_uninit();
        range_module_uninit();
        settings_uninit();
    }
    // Can be called repeatedly in one test: the previous switch and torrent are released before
    // new ones are made. The ASSERTs here only return from build(), so a caller that must not go
    // on after a failure has to check for it.
    void build(const std::vector<bttest::FileSpec>& files, uint32_t piece_length,
               const std::vector<uint32_t>& selected = {}) {
        bt_range_switch_uninit(&sw_);
        torrent_destroy(t_);
        t_ = bttest::write_and_load(dir_, "T", files, piece_length);
        ASSERT_NE(t_, nullptr);
        ASSERT_EQ(bt_range_switch_init(&sw_, t_, selected.data(), static_cast<uint32_t>(selected.size())), 0);
    }
    test_util::TempDir dir_{"bt_range_switch"};
    // Null here and zeroed below, because build() and TearDown() release both members even when no
    // torrent has been built yet.
    TORRENT* t_ = nullptr;
    BT_RANGE_SWITCH sw_{};
};

// Two files of 20000 and 5000 bytes, 16384-byte pieces: file 0 has units 0-1
// (gap 12768), file 1 unit 2 (gap 11384).
TEST_F(BtRangeSwitch, TwoFilesOfTheExample) {
    build({{"a", 20000}, {"b", 5000}}, 16384, {1});
    // The gap is what the file's last unit lacks to be full, counted per file: 2 * 16384 - 20000 =
    // 12768, and 16384 - 5000 = 11384 for the second file.
    EXPECT_EQ(sw_.entries[0].gap, 12768u);
    EXPECT_EQ(sw_.entries[1].gap, 11384u);
    EXPECT_EQ(sw_.entries[1].first_unit, 2u);
    EXPECT_EQ(sw_.piece_count, 2u);
    EXPECT_EQ(sw_.last_piece_length, 25000u - 16384u);
    EXPECT_EQ(bt_range_switch_is_selected(&sw_, 0), 0);
    EXPECT_EQ(bt_range_switch_is_selected(&sw_, 1), 1);
    struct ToPos {
        RANGE r;
        uint64_t pos, len;
    } to_pos[] = {{{0, 3}, 0, 25000}, {{1, 1}, 16384, 3616}, {{2, 1}, 20000, 5000}, {{0, 1}, 0, 16384}};
    // The expected lengths count real bytes, not full units: units 0-2 give 16384 + 3616 + 5000 =
    // 25000.
    for (const ToPos& c : to_pos) {
        BT_BYTE_POS pos{};
        ASSERT_EQ(bt_range_switch_range_to_pos(&sw_, &c.r, &pos), 0);
        EXPECT_EQ(pos.pos, c.pos);
        EXPECT_EQ(pos.length, c.len);
    }
    RANGE r{};
    // This span starts and ends exactly on the limits of unit 1, so it converts back without loss.
    BT_BYTE_POS span{16384, 3616};
    ASSERT_EQ(bt_range_switch_pos_to_range(&sw_, &span, &r), 0);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.num, 1u);
    // Bytes 0-9999 end inside unit 0, so no unit is fully covered. The output range must come back
    // empty, although the call before left num at 1.
    span = {0, 10000};
    EXPECT_EQ(bt_range_switch_pos_to_range(&sw_, &span, &r), BT_ERR_NO_WHOLE_UNIT);
    EXPECT_EQ(r.num, 0u);
    // 20000 + 5001 is one byte past the 25000-byte stream.
    span = {20000, 5001};
    EXPECT_EQ(bt_range_switch_pos_to_range(&sw_, &span, &r), BT_ERR_POS_OUT_OF_BOUNDS);
    // Unit 2 exists but unit 3 does not; a range that is only partly inside is refused, not
    // shortened.
    RANGE beyond{2, 2};
    BT_BYTE_POS pos{};
    EXPECT_EQ(bt_range_switch_range_to_pos(&sw_, &beyond, &pos), BT_ERR_OUT_OF_BOUNDS);

    ASSERT_EQ(bt_range_switch_piece_to_range(&sw_, 1, &r), 0);  // bytes 16384-24999
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.num, 2u);
    // The 9s are values no correct answer has, so an output left unwritten shows up. File 1 holds
    // bytes 20000-24999, all within piece 1.
    uint32_t first = 9, last = 9;
    ASSERT_EQ(bt_range_switch_file_pieces(&sw_, 1, &first, &last), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 1u);
    // Piece 1 begins at byte 16384, inside file 0, so file 1 owns no piece completely. File 0 owns
    // piece 0 only, as it shares piece 1.
    EXPECT_EQ(bt_range_switch_file_whole_pieces(&sw_, 1, &first, &last), BT_ERR_NO_WHOLE_PIECE);
    ASSERT_EQ(bt_range_switch_file_whole_pieces(&sw_, 0, &first, &last), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);

    RANGE sub{};
    // Unit 2 of the torrent is unit 0 of file 1. The way back further down reads the same sub, so
    // its index must still be 0 after the refused call in between.
    const RANGE in_b{2, 1};
    ASSERT_EQ(bt_range_switch_to_sub_file_range(&sw_, 1, &in_b, &sub), 0);
    EXPECT_EQ(sub.index, 0u);
    const RANGE in_a{1, 1};
    EXPECT_EQ(bt_range_switch_to_sub_file_range(&sw_, 1, &in_a, &sub), BT_ERR_OUT_OF_BOUNDS);
    ASSERT_EQ(bt_range_switch_sub_file_range_to_range(&sw_, 1, &sub, &r), 0);
    EXPECT_EQ(r.index, 2u);
    uint32_t file = 9;
    ASSERT_EQ(bt_range_switch_file_of_range(&sw_, &in_b, &file, &sub), 0);
    EXPECT_EQ(file, 1u);
    // Units 1 and 2 belong to different files: asking for the one file of this range fails, while
    // splitting it gives one part per file.
    const RANGE across{1, 2};
    EXPECT_EQ(bt_range_switch_file_of_range(&sw_, &across, &file, &sub), BT_ERR_OUT_OF_BOUNDS);
    LIST parts;
    list_init(&parts);
    ASSERT_EQ(bt_range_switch_split_by_file(&sw_, &across, &parts), 0);
    ASSERT_EQ(list_size(&parts), 2u);
    auto* p0 = static_cast<BT_RANGE_PART*>(parts.sentinel.next->data);
    auto* p1 = static_cast<BT_RANGE_PART*>(parts.sentinel.next->next->data);
    EXPECT_EQ(p0->file_index, 0u);
    EXPECT_EQ(p0->first_unit, 1u);
    EXPECT_EQ(p1->file_index, 1u);
    EXPECT_EQ(p1->first_unit, 2u);
    // The list is used again below without another list_init, so freeing must leave it empty and
    // ready. The refused split of an empty range must add nothing either, as the next split
    // expects exactly two parts.
    bt_range_switch_free_split(&parts);
    const RANGE none{0, 0};
    EXPECT_EQ(bt_range_switch_split_by_file(&sw_, &none, &parts), BT_ERR_OUT_OF_BOUNDS);
    // Stream bytes 10000-21999 cross the file limit at 20000: 10000 bytes fall in file 0 from
    // offset 10000, and 2000 in file 1 from offset 0. unit_bytes counts the whole units touched,
    // so it is 20000 and 5000. Only file 1 was selected, hence the unselected flag on the first
    // part.
    ASSERT_EQ(bt_range_switch_split_bytes(&sw_, 10000, 12000, &parts), 0);
    ASSERT_EQ(list_size(&parts), 2u);
    auto* b0 = static_cast<BT_BYTE_PART*>(parts.sentinel.next->data);
    auto* b1 = static_cast<BT_BYTE_PART*>(parts.sentinel.next->next->data);
    EXPECT_EQ(b0->offset, 10000u);
    EXPECT_EQ(b0->length, 10000u);
    EXPECT_EQ(b0->first_unit, 0u);
    EXPECT_EQ(b0->unit_count, 2u);
    EXPECT_EQ(b0->unit_bytes, 20000u);
    EXPECT_EQ(b0->unselected, 1u);
    EXPECT_EQ(b1->offset, 0u);
    EXPECT_EQ(b1->length, 2000u);
    EXPECT_EQ(b1->unit_bytes, 5000u);
    EXPECT_EQ(b1->unselected, 0u);
    bt_range_switch_free_split(&parts);
    EXPECT_EQ(bt_range_switch_split_bytes(&sw_, 20000, 5001, &parts), BT_ERR_POS_OUT_OF_BOUNDS);
    uint32_t unit = 0;
    EXPECT_EQ(bt_range_switch_file_first_unit(&sw_, 2, &unit), BT_ERR_NO_SUB_FILE);
    uint64_t stream = 0;
    ASSERT_EQ(bt_range_switch_file_to_stream_pos(&sw_, 1, 7, &stream), 0);
    EXPECT_EQ(stream, 20007u);
}

TEST_F(BtRangeSwitch, EmptyFilesTakeNoUnit) {
    build({{"a", 20000}, {"empty", 0}, {"b", 5000}, {"tail", 0}}, 16384);
    EXPECT_EQ(sw_.entries[1].unit_count, 0u);
    // An empty file shares its first unit number with the next file that has data, here unit 2.
    // Looking up the file of unit 2 must therefore pass over file 1 and answer file 2.
    EXPECT_EQ(sw_.entries[1].first_unit, sw_.entries[2].first_unit);
    EXPECT_EQ(sw_.unit_total, 3u);
    RANGE r{2, 1};
    BT_BYTE_POS pos{};
    ASSERT_EQ(bt_range_switch_range_to_pos(&sw_, &r, &pos), 0);
    EXPECT_EQ(pos.pos, 20000u);
    EXPECT_EQ(pos.length, 5000u);
    uint32_t file = 9;
    RANGE sub{};
    ASSERT_EQ(bt_range_switch_file_of_range(&sw_, &r, &file, &sub), 0);
    EXPECT_EQ(file, 2u);
    uint32_t first = 0, last = 0;
    EXPECT_EQ(bt_range_switch_file_pieces(&sw_, 1, &first, &last), BT_ERR_NO_WHOLE_PIECE);
    EXPECT_EQ(bt_range_switch_file_whole_pieces(&sw_, 3, &first, &last), BT_ERR_NO_WHOLE_PIECE);
}

TEST_F(BtRangeSwitch, TorrentsThatCannotBeSwitched) {
    BT_RANGE_SWITCH sw{};
    // All three failing inits use the same zeroed switch, and the conversion at the end still has
    // to refuse it.
    EXPECT_EQ(bt_range_switch_init(&sw, nullptr, nullptr, 0), ERR_INVALID_ARGUMENT);
    const std::string path = dir_.file("zero.torrent");
    ASSERT_TRUE(test_util::write_file(
        path, "d4:infod6:lengthi0e4:name1:z12:piece lengthi0e6:pieces0:ee"));  // no pieces, piece length 0
    TORRENT* t = bttest::load_torrent(path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bt_range_switch_init(&sw, t, nullptr, 0), BT_ERR_OUT_OF_BOUNDS);
    torrent_destroy(t);
    // Here the piece length is valid but the list of files is empty, which has an error code of
    // its own.
    ASSERT_TRUE(test_util::write_file(path, "d4:infod5:filesle4:name1:z12:piece lengthi16384e6:pieces0:ee"));
    t = bttest::load_torrent(path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bt_range_switch_init(&sw, t, nullptr, 0), BT_ERR_NO_FILES);
    torrent_destroy(t);
    // A switch that was never built answers out of bounds.
    RANGE r{0, 1}, out{};
    BT_BYTE_POS pos{};
    EXPECT_EQ(bt_range_switch_range_to_pos(&sw, &r, &pos), BT_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(bt_range_switch_pos_to_range(nullptr, &pos, &out), BT_ERR_OUT_OF_BOUNDS);
}

// Random layouts against a model that lays every file's bytes out unit by
// unit: conversions, pieces and splits agree with it.
TEST_F(BtRangeSwitch, ConversionsAgreeWithAByteModel) {
    // The fixed seed gives the same layouts on every run, so a failing round can be repeated;
    // SCOPED_TRACE names the round.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<bttest::FileSpec> files;
        const int n = 1 + static_cast<int>(rng() % 7);
        for (int i = 0; i < n; ++i) {
            uint64_t size;
            // One size in five is empty and one is an exact multiple of the unit, which leaves no
            // gap. The others range from 1 to 81920 bytes and mostly end in a short unit.
            switch (rng() % 5) {
                case 0:
                    size = 0;
                    break;
                case 1:
                    size = kUnit * (1 + rng() % 4);
                    break;
                default:
                    size = 1 + rng() % (5 * kUnit);
            }
            files.push_back({"f" + std::to_string(i), size});
        }
        uint64_t total = 0;
        for (const auto& f : files) total += f.size;
        // With no bytes at all there would be no units, and the remainders by units and total
        // below would divide by zero.
        if (total == 0) files[0].size = total = 1;
        // 20000 is no multiple of the unit, so piece limits fall inside units. 1000000 exceeds the
        // largest possible total, 7 * 81920 = 573440, so the torrent is a single piece.
        const uint32_t piece_lengths[] = {16384, 32768, 20000, 1000000};
        const uint32_t pl = piece_lengths[rng() % 4];
        ASSERT_NO_FATAL_FAILURE(build(files, pl));

        // The model: for each unit its first byte in the stream and its length.
        std::vector<uint64_t> unit_pos, unit_len;
        std::vector<uint32_t> unit_file;
        uint64_t offset = 0;
        for (uint32_t i = 0; i < files.size(); ++i) {
            // Starting b at 0 for each file restarts the units there; an empty file adds none.
            for (uint64_t b = 0; b < files[i].size; b += kUnit) {
                unit_pos.push_back(offset + b);
                unit_len.push_back(std::min<uint64_t>(kUnit, files[i].size - b));
                unit_file.push_back(i);
            }
            offset += files[i].size;
        }
        const uint32_t units = static_cast<uint32_t>(unit_pos.size());
        ASSERT_EQ(sw_.unit_total, units);
        // Finds the first unit that starts after the byte and steps back one. With units starting
        // at 0, 16384 and 20000, byte 19999 gives index 2 - 1 = 1.
        auto unit_of = [&](uint64_t byte) {
            return static_cast<uint32_t>(std::upper_bound(unit_pos.begin(), unit_pos.end(), byte) - unit_pos.begin() -
                                         1);
        };
        for (int k = 0; k < 40; ++k) {
            const uint32_t start = rng() % units;
            // Keeps the range non-empty and within the torrent, so every conversion below must
            // succeed.
            const uint32_t num = 1 + rng() % (units - start);
            const RANGE r{start, num};
            BT_BYTE_POS pos{};
            ASSERT_EQ(bt_range_switch_range_to_pos(&sw_, &r, &pos), 0);
            uint64_t len = 0;
            for (uint32_t u = start; u < start + num; ++u) len += unit_len[u];
            EXPECT_EQ(pos.pos, unit_pos[start]);
            EXPECT_EQ(pos.length, len);
            RANGE back{};
            ASSERT_EQ(bt_range_switch_pos_to_range(&sw_, &pos, &back), 0);
            EXPECT_EQ(back.index, r.index);
            EXPECT_EQ(back.num, r.num);
            uint32_t first = 0, last = 0;
            ASSERT_EQ(bt_range_switch_range_to_pieces(&sw_, &r, &first, &last), 0);
            EXPECT_EQ(first, pos.pos / pl);
            // The last piece is inclusive, so it is taken from the last byte: 16384 bytes from 0
            // end at byte 16383, still in piece 0 when pieces are 16384 long.
            EXPECT_EQ(last, (pos.pos + len - 1) / pl);
            LIST parts;
            list_init(&parts);
            ASSERT_EQ(bt_range_switch_split_by_file(&sw_, &r, &parts), 0);
            // Empty files never occur in unit_file, so a part made for one would make the list
            // longer than this set.
            std::set<uint32_t> touched;
            for (uint32_t u = start; u < start + num; ++u) touched.insert(unit_file[u]);
            EXPECT_EQ(list_size(&parts), touched.size());
            uint32_t covered = 0;
            for (LIST_NODE* p = parts.sentinel.next; p != &parts.sentinel; p = p->next)
                covered += static_cast<BT_RANGE_PART*>(p->data)->unit_count;
            EXPECT_EQ(covered, num);
            bt_range_switch_free_split(&parts);
            // A byte span anywhere: its parts add up and name the right files.
            const uint64_t bpos = rng() % total;
            const uint64_t blen = 1 + rng() % (total - bpos);
            ASSERT_EQ(bt_range_switch_split_bytes(&sw_, bpos, blen, &parts), 0);
            uint64_t bytes = 0;
            for (LIST_NODE* p = parts.sentinel.next; p != &parts.sentinel; p = p->next) {
                auto* part = static_cast<BT_BYTE_PART*>(p->data);
                bytes += part->length;
                EXPECT_LE(part->offset + part->length, files[part->file_index].size);
                EXPECT_GE(part->unit_bytes, part->length);
            }
            EXPECT_EQ(bytes, blen);
            bt_range_switch_free_split(&parts);
        }
        for (uint32_t piece = 0; piece < sw_.piece_count; ++piece) {
            RANGE r{};
            ASSERT_EQ(bt_range_switch_piece_to_range(&sw_, piece, &r), 0);
            // Widened before multiplying so that the product is computed in 64 bits. The end is
            // cut to the total because the last piece may be short.
            const uint64_t b0 = uint64_t(piece) * pl;
            const uint64_t b1 = std::min<uint64_t>(b0 + pl, total) - 1;
            EXPECT_EQ(r.index, unit_of(b0));
            // Neighbouring pieces may share a unit: in a single 40000-byte file with 20000-byte
            // pieces, piece 0 covers units 0-1 and piece 1 units 1-2.
            EXPECT_EQ(r.index + r.num - 1, unit_of(b1));
        }
        for (uint32_t i = 0; i < files.size(); ++i) {
            RANGE fr{};
            ASSERT_EQ(bt_range_switch_file_units(&sw_, i, &fr), 0);
            if (fr.num == 0) continue;
            BT_BYTE_POS pos{};
            ASSERT_EQ(bt_range_switch_range_to_pos(&sw_, &fr, &pos), 0);
            EXPECT_EQ(pos.length, files[i].size);
        }
    }
}

TEST_F(BtRangeSwitch, RangeListsOfTheDataManager) {
    BT_RANGE_LISTS lists;
    ASSERT_EQ(bt_range_lists_init(&lists), 0);
    // As index and count, these are units 0-9 wanted, 5-14 received and 6-7 inside both. Keeping
    // only the wanted units drops 10-14 from the received list.
    const RANGE wanted{0, 10}, got{5, 10}, inner{6, 2};
    bt_range_lists_add_wanted(&lists, &wanted);
    bt_range_lists_add_received(&lists, &got);
    EXPECT_EQ(bt_range_lists_is_received(&lists, &inner), 1);
    ASSERT_EQ(bt_range_lists_keep_wanted(&lists), 0);
    EXPECT_EQ(range_list_total(&lists.received), 5u);  // units 5-9
    bt_range_lists_delete_received(&lists, &inner);
    EXPECT_EQ(bt_range_lists_is_received(&lists, &inner), 0);
    // Each list is changed separately: units 6-7 have already left the received list, and removing
    // them here leaves 0-5 and 8-9 wanted, 8 units.
    bt_range_lists_delete_wanted(&lists, &inner);
    EXPECT_EQ(range_list_total(bt_range_lists_get_wanted(&lists)), 8u);
    bt_range_lists_uninit(&lists);
}

}  // namespace
