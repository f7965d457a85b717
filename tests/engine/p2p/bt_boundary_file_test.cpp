/*
 * Tests a file that keeps units of boundary pieces in numbered slots, with a companion state file
 * recording which unit lies in which slot. The fixture passes calls to the engine thread and turns
 * its callback-driven writes and reads into blocking helpers, so a test reads as a plain sequence.
 * One object is shared by a test's steps: init, then boundary ranges, then writes or reads, then a
 * close that is waited for. Calling init again after that close plays a restart from disk, and
 * several tests check or alter the bytes on disk in between.
 */
#include "engine/p2p/bt_boundary_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel/data_buffer.h"
#include "engine/p2p/bt_boundary_file_test_hooks.h"
#include "engine/p2p/bt_test_util.h"

namespace {

using kerneltest::on_engine;
using kerneltest::wait_engine;

constexpr uint32_t kUnit = 16384;
const char kName[] = "0123456789ABCDEF0123456789ABCDEF01234567.tmp";

// Byte i of a unit is (unit * 31 + i * 7) mod 256, so unit 12 starts 116, 123. As 31 is odd, two
// units give equal bytes only when their numbers differ by a multiple of 256, and a mixed-up slot
// shows in a comparison.
std::string unit_bytes(uint32_t unit, uint32_t length = kUnit) {
    std::string s(length, '\0');
    for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>((unit * 31 + i * 7) & 0xFF);
    return s;
}

// The state file as an independent reader sees it (python struct).
std::string state_json(const std::string& path) {
    // The file is read as little-endian 32-bit words. Each range list is a count n followed by n
    // pairs, so i moves on by 1 + 2n. With two runs in both lists, they start at words 2 and 7,
    // the slot count is word 12, the record count word 13 and the triples start at word 14.
    return test_util::capture(
        "/usr/bin/python3 -c \"import struct,sys,json\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "v=list(struct.unpack('<%dI'%(len(d)//4),d))\n"
        "out={'version':v[0],'unit':v[1]}\n"
        "i=2\n"
        "for k in ('boundary','stored'):\n"
        "  n=v[i];out[k]=[v[i+1+2*j:i+3+2*j] for j in range(n)];i+=1+2*n\n"
        "out['slots']=v[i];n=v[i+1];out['records']=[v[i+2+3*j:i+5+3*j] for j in range(n)]\n"
        "print(json.dumps(out))\" " +
        path);
}

class BtBoundaryFile : public bttest::BtEngineTest {
  protected:
    std::string folder() { return dir_.path() + "/T/"; }
    std::string data_file() { return folder() + kName; }
    std::string state_file() { return data_file() + ".cfg"; }

    void init() {
        on_engine([&] { ASSERT_EQ(0, bt_boundary_file_init(&bf_, folder().c_str(), kName)); });
    }
    void add_boundary(uint32_t index, uint32_t num) {
        on_engine([&] {
            RANGE r{index, num};
            range_list_add(&bf_.boundary, &r, nullptr, nullptr);
        });
    }
    // Writes one unit and waits for its callback; the code.
    int32_t write_unit(uint32_t unit, uint32_t length = kUnit) {
        // The callback writes here through a raw pointer, so write_unit stays in this frame until
        // the callback has run.
        struct Done {
            int32_t code = 99;
            bool called = false;
        } done;
        const std::string data = unit_bytes(unit, length);
        int32_t ret = -5;
        on_engine([&] {
            RANGE r{unit, 1};
            ret = bt_boundary_file_write(
                &bf_, &r, data.data(), length,
                [](int32_t code, void* user, const RANGE*) {
                    auto* d = static_cast<Done*>(user);
                    d->code = code;
                    d->called = true;
                },
                &done);
        });
        // A write refused at once is not waited for; its return code stands in for the callback's
        // code.
        if (ret != 0) return ret;
        EXPECT_TRUE(wait_engine([&] { return done.called; }));
        return done.code;
    }
    // Reads one unit; its bytes, or "" with the code.
    std::string read_unit(uint32_t unit, int32_t* code) {
        struct Done {
            int32_t code = 99;
            uint32_t length = 0;
            bool called = false;
            std::string bytes;
        } done;
        // A failed ASSERT inside the lambda leaves only the lambda. ret then still holds -5, and
        // read_unit returns instead of waiting for a read that never started.
        int32_t ret = -5;
        on_engine([&] {
            RANGE_DATA_BUFFER* node = nullptr;
            ASSERT_EQ(0, data_receiver_alloc_buffer_node(&node));
            uint32_t size = kUnit;
            char* buffer = nullptr;
            // size goes in by pointer and is then stored as the node's buffer length, apart from
            // the kUnit bytes asked for, because the matching free needs the allocated size.
            data_buffer_alloc(&size, &buffer);
            *node = RANGE_DATA_BUFFER{RANGE{unit, 1}, kUnit, size, buffer};
            RANGE r{unit, 1};
            ret = bt_boundary_file_read(
                &bf_, &r, node,
                [](BT_BOUNDARY_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t code, uint32_t length) {
                    auto* d = static_cast<Done*>(user);
                    d->code = code;
                    d->length = length;
                    // The bytes are copied out before the buffer is released below.
                    d->bytes.assign(request->buffer, length);
                    d->called = true;
                    data_buffer_free(request->buffer_length, &request->buffer);
                    data_receiver_free_buffer_node(request);
                },
                &done);
            if (ret != 0) {
                // An accepted read leaves the buffer and node to the callback to free; a refused
                // one leaves them here, so they are freed once either way.
                data_buffer_free(node->buffer_length, &node->buffer);
                data_receiver_free_buffer_node(node);
            }
        });
        *code = ret;
        if (ret != 0) return "";
        EXPECT_TRUE(wait_engine([&] { return done.called; }));
        *code = done.code;
        return done.bytes;
    }
    // Must finish before the same object is initialised again or its files are altered on disk.
    void close_and_wait() {
        on_engine([&] { bt_boundary_file_close(&bf_); });
        // The close of the data file completes on the engine thread.
        EXPECT_TRUE(wait_engine([] { return bt_boundary_file_live_ios() == 0; }));
    }

    BT_BOUNDARY_FILE bf_{};
};

// Units stored in the order 40, 12, 41 take slots 0, 1, 2; the state file
// lists the records by unit; a unit written again keeps its slot.
TEST_F(BtBoundaryFile, SlotsFollowTheOrderOfWritesAndSurviveARestart) {
    init();
    add_boundary(10, 4);
    add_boundary(40, 2);
    for (uint32_t unit : {40u, 12u, 41u}) ASSERT_EQ(0, write_unit(unit));
    EXPECT_EQ(bf_.slot_count, 3u);
    ASSERT_EQ(0, write_unit(12));  // again: slot 1 reused
    EXPECT_EQ(bf_.slot_count, 3u);
    const std::string json = state_json(state_file());
    EXPECT_NE(json.find("\"version\": 2, \"unit\": 16384"), std::string::npos) << json;
    EXPECT_NE(json.find("\"boundary\": [[10, 4], [40, 2]]"), std::string::npos) << json;
    // Units 40 and 41 merge into one run here, while the records below stay apart as unit, count,
    // slot, since their slots 0 and 2 are not adjacent.
    EXPECT_NE(json.find("\"stored\": [[12, 1], [40, 2]]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"slots\": 3, \"records\": [[12, 1, 1], [40, 1, 0], [41, 1, 2]]"), std::string::npos) << json;
    const std::vector<uint8_t> data = test_util::read_file(data_file());
    // Three slots, not four: the second write of unit 12 added nothing. Slot s starts at s *
    // kUnit, so unit 12 fills bytes 16384 to 32767.
    ASSERT_EQ(data.size(), 3u * kUnit);
    EXPECT_EQ(std::string(data.begin() + kUnit, data.begin() + 2 * kUnit), unit_bytes(12));
    EXPECT_EQ(std::string(data.begin() + 2 * kUnit, data.end()), unit_bytes(41));

    RANGE_LIST missing;
    range_list_init(&missing);
    on_engine([&] { bt_boundary_file_missing(&bf_, &missing); });
    EXPECT_EQ(range_list_total(&missing), 3u);  // 10, 11, 13
    range_list_clear(&missing);
    close_and_wait();

    // A task created again finds its units.
    init();
    EXPECT_EQ(bf_.slot_count, 3u);
    int32_t code = -1;
    EXPECT_EQ(read_unit(40, &code), unit_bytes(40));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_unit(12, &code), unit_bytes(12));
    EXPECT_EQ(read_unit(13, &code), "");
    EXPECT_EQ(code, -1);  // not stored
    on_engine([&] {
        // No boundary was added after the second init, so this answer comes from the state file.
        RANGE r{13, 1};
        EXPECT_EQ(1, bt_boundary_file_is_boundary(&bf_, &r));
        EXPECT_EQ(0, bt_boundary_file_is_stored(&bf_, &r));
        RANGE outside{20, 1};
        EXPECT_EQ(-1, bt_boundary_file_write(&bf_, &outside, "x", 1, nullptr, nullptr));
    });
    close_and_wait();
}

// A short last unit is padded to its slot and read back whole.
TEST_F(BtBoundaryFile, ShortUnitsArePadded) {
    init();
    add_boundary(5, 1);
    ASSERT_EQ(0, write_unit(5, 3616));
    int32_t code = -1;
    const std::string back = read_unit(5, &code);
    ASSERT_EQ(code, 0);
    // Fatal on purpose: substr(3616) throws if the string is shorter than that.
    ASSERT_EQ(back.size(), kUnit);
    EXPECT_EQ(back.substr(0, 3616), unit_bytes(5, 3616));
    EXPECT_EQ(back.substr(3616), std::string(kUnit - 3616, '\0'));
    close_and_wait();
}

// The delete flag has to be set before the close. Removal of the data file is polled for, while
// the state file must be gone by then.
TEST_F(BtBoundaryFile, DeleteOnCloseRemovesBothFiles) {
    init();
    add_boundary(1, 1);
    ASSERT_EQ(0, write_unit(1));
    ASSERT_TRUE(test_util::file_exists(data_file()));
    ASSERT_TRUE(test_util::file_exists(state_file()));
    on_engine([&] { bt_boundary_file_set_delete_on_close(&bf_); });
    close_and_wait();
    EXPECT_TRUE(wait_engine([&] { return !test_util::file_exists(data_file()); }));
    EXPECT_FALSE(test_util::file_exists(state_file()));
}

// State files that cannot be trusted are ignored: the units are fetched again.
TEST_F(BtBoundaryFile, UntrustedStateIsIgnored) {
    init();
    add_boundary(7, 2);
    ASSERT_EQ(0, write_unit(7));
    ASSERT_EQ(0, write_unit(8));
    close_and_wait();
    const std::vector<uint8_t> good = test_util::read_file(state_file());
    ASSERT_FALSE(good.empty());
    // Returns a copy of the good state with the four bytes at offset `at` replaced, so each case
    // differs in one word.
    auto with = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> bad = good;
        std::memcpy(bad.data() + at, &value, 4);
        return bad;
    };
    // Layout: version, unit, boundary (1 run), stored (1 run), slots, records.
    const size_t slots_at = 4 + 4 + 4 + 8 + 4 + 8;
    // slots_at is 32, so the record count lies at byte 36 and the first record's slot at byte 48.
    // Slot 9 is out of range with two slots, and a one-unit data file ends before slot 1.
    struct Case {
        const char* name;
        std::vector<uint8_t> state;
        uint64_t data_size;
    } cases[] = {
        {"good", good, 2 * kUnit},
        {"version 1", with(0, 1), 2 * kUnit},
        {"other unit", with(4, 65536), 2 * kUnit},
        {"records differ from slots", with(slots_at + 4, 1), 2 * kUnit},
        {"slot beyond the count", with(slots_at + 8 + 8, 9), 2 * kUnit},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 5), 2 * kUnit},
        {"data file too short", good, kUnit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_util::write_file(state_file(), c.state));
        ASSERT_EQ(0, truncate(data_file().c_str(), static_cast<off_t>(c.data_size)));
        init();
        // The expectation hangs on the case's name; renaming "good" would turn it round.
        const bool kept = std::string(c.name) == "good";
        EXPECT_EQ(bf_.slot_count, kept ? 2u : 0u);
        EXPECT_EQ(range_list_total(&bf_.stored), kept ? 2u : 0u);
        close_and_wait();
        // Back to two slots for the next case. Regrown bytes are zeros, which is enough because
        // only counts are compared.
        ASSERT_EQ(0, truncate(data_file().c_str(), static_cast<off_t>(2 * kUnit)));
    }
    // Without its data file a state file means nothing.
    ASSERT_TRUE(test_util::write_file(state_file(), good));
    ASSERT_EQ(0, unlink(data_file().c_str()));
    init();
    EXPECT_EQ(bf_.slot_count, 0u);
    close_and_wait();
    EXPECT_FALSE(test_util::file_exists(state_file()));
}

// A symbolic link where the data file belongs is never written through.
TEST_F(BtBoundaryFile, LinkAtTheDataFileIsRefused) {
    // init has not run yet, so the folder for the link must be made here.
    ASSERT_EQ(0, test_util::run_status("mkdir -p " + folder()));
    const std::string target = dir_.file("victim");
    ASSERT_TRUE(test_util::write_file(target, std::string("keep")));
    ASSERT_EQ(0, symlink(target.c_str(), data_file().c_str()));
    init();
    add_boundary(3, 1);
    // init accepts the folder with the link in it; the refusal comes with the write, as a return
    // value or a callback code.
    EXPECT_NE(0, write_unit(3));
    EXPECT_EQ(test_util::read_text(target), "keep");
    close_and_wait();
}

TEST_F(BtBoundaryFile, BoundaryPiecesOfSelectedFiles) {
    // 20000 + 5000 + 40000 bytes, 16384-byte pieces: units 0-1 | 2 | 3-5.
    TORRENT* t = bttest::write_and_load(dir_, "S", {{"f0", 20000}, {"f1", 5000}, {"f2", 40000}}, 16384);
    ASSERT_NE(t, nullptr);
    BT_RANGE_SWITCH sw{};
    ASSERT_EQ(0, bt_range_switch_init(&sw, t, nullptr, 0));
    init();
    on_engine([&] {
        ASSERT_EQ(0, bt_boundary_file_add_boundary(&bf_, 0, &sw));  // piece 1 (bytes 16384-32767): units 1-3
        EXPECT_EQ(range_list_total(&bf_.boundary), 3u);
        EXPECT_EQ(bf_.boundary.head->range.index, 1u);
        // File 2 starts at byte 25000, inside piece 1, which file 0 already added. Adding it again
        // leaves three units, so duplicates do not pile up.
        ASSERT_EQ(0, bt_boundary_file_add_boundary(&bf_, 2, &sw));  // the same piece 1
        EXPECT_EQ(range_list_total(&bf_.boundary), 3u);
        bt_boundary_file_close(&bf_);
    });
    // The switch was built from the torrent, so it is released first.
    bt_range_switch_uninit(&sw);
    torrent_destroy(t);
}

}  // namespace
