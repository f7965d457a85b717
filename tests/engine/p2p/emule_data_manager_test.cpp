// eMule data manager on the kernel's file record: data delivered unit by unit
// like pipes deliver it, parts verified by MD4 against part hashes computed
// independently (OpenSSL's MD4 in ed2k_hash_oracle.py), bad parts fetched
// again with their senders blamed, the dispatcher's window, restarts.
#include "engine/p2p/emule_data_manager.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/p2p_errcode.h"

namespace {

using namespace kerneltest;

// A part is 9728000 bytes, which is 593.75 units of 16384. Part borders therefore fall inside
// units, and the tests below depend on neighbouring parts sharing one.
constexpr uint64_t PART = EMULE_PART_SIZE;

// Two digits make one byte, so "0aff" gives 0x0a and 0xff. A single digit left at the end is
// dropped, and text that is not hexadecimal makes stoi throw.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
// Copies the list into pairs of first unit and unit count, which can be compared and printed after
// the list itself has been cleared.
Runs runs_of(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

TEST(EmulePart, Arithmetic) {
    // The number of parts rounds up, while the bitmap has size / PART + 1 bits. The two differ
    // when the size is an exact multiple: 9728000 bytes are 1 part but 2 bits, and one byte more
    // gives 2 of each.
    struct Case {
        uint64_t size;
        uint32_t parts;
        uint64_t last_bytes;
        RANGE last_units;
        uint32_t bitmap_bits;
    } cases[] = {
        {1, 1, 1, {0, 1}, 1},
        {9727999, 1, 9727999, {0, 594}, 1},
        {9728000, 1, 9728000, {0, 594}, 2},
        {9728001, 2, 1, {593, 1}, 2},                // the second part is the file's last unit only
        {2 * PART + 16384, 3, 16384, {1187, 2}, 3},  // the last part straddles units 1187 and 1188
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.parts, emule_part_count(c.size));
        EXPECT_EQ(c.last_bytes, emule_part_bytes(c.size, c.parts - 1));
        // The index just past the last part is answered with zero bytes.
        EXPECT_EQ(0u, emule_part_bytes(c.size, c.parts));
        const RANGE r = emule_part_units(c.size, c.parts - 1);
        EXPECT_EQ(c.last_units.index, r.index);
        EXPECT_EQ(c.last_units.num, r.num);
        EXPECT_EQ(c.bitmap_bits, static_cast<uint32_t>(c.size / PART + 1));
    }
    // Parts share their boundary units: part 1 of a 3-part file starts in unit 593.
    const RANGE p1 = emule_part_units(3 * PART, 1);
    EXPECT_EQ(593u, p1.index);
    // Part 1 ends at byte 19456000, halfway into unit 1187, so that unit counts as well and the
    // part touches 595 units.
    EXPECT_EQ(1187u - 593u + 1u, p1.num);
}

class EmuleDataManager : public KernelFileTest {
  protected:
    // The buffer limits, 64 MiB to allocate and 4 MiB to cache, are set before
    // data_manager_module_init so that they are in place when the module comes up. after_stop
    // undoes the steps in reverse.
    void before_start() override {
        KernelFileTest::before_start();
        settings_set_int("data_buffer.max_alloc_buffer_size", 64 << 20);
        settings_set_int("data_buffer.max_cache_buffer_size", 4 << 20);
        ASSERT_EQ(0, data_manager_module_init());
    }
    void after_stop() override {
        data_manager_module_uninit();
        KernelFileTest::after_stop();
    }

    // The file's bytes, its independent part hashes and ed2k hash.
    struct Oracle {
        std::vector<uint8_t> content;
        // The 16-byte hashes of the parts one after another in file order, the layout
        // emule_data_manager_set_part_hashes takes.
        std::vector<uint8_t> part_hashes;
        std::vector<uint8_t> ed2k;
    };
    // Writes the pattern to a scratch file and lets the script hash it. Each output line is one
    // part hash in hex, except the line starting with "ed2k ", which carries the hash of the whole
    // file.
    Oracle oracle(uint64_t size) {
        Oracle o;
        o.content = pattern(size);
        const std::string file = dir_.path() + "/oracle.bin";
        test_util::write_file(file, o.content);
        std::istringstream lines(
            run_output("/usr/bin/python3 " NIMBERA_SOURCE_DIR "/tests/engine/p2p/ed2k_hash_oracle.py '" + file + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            // rfind with position 0 matches at the start of the line only, which makes it a prefix
            // test; the prefix is five characters long.
            if (line.rfind("ed2k ", 0) == 0) {
                o.ed2k = unhex(line.substr(5));
            } else {
                const std::vector<uint8_t> h = unhex(line);
                o.part_hashes.insert(o.part_hashes.end(), h.begin(), h.end());
            }
        }
        // link() copies 16 bytes out of this vector, so a script that printed nothing usable is
        // reported here.
        EXPECT_EQ(16u, o.ed2k.size());
        std::remove(file.c_str());
        return o;
    }

    // Builds the link's data by hand. The memset leaves part_hashes null, so a data manager made
    // from it gets no hash set from the link; tests that need one set it themselves.
    ED2K_LINK_INFO link(const std::string& name, const Oracle& o) {
        ED2K_LINK_INFO info;
        std::memset(&info, 0, sizeof(info));
        list_init(&info.sources);
        std::snprintf(info.name, sizeof(info.name), "%s", name.c_str());
        info.size = o.content.size();
        std::memcpy(info.hash, o.ed2k.data(), 16);
        return info;
    }

    // With status given, the caller judges the result; without it, anything but 0 fails the test.
    // The data manager is tied to task_, whose status the tests watch for the end of the download.
    EMULE_DATA_MANAGER* create(const ED2K_LINK_INFO& info, int32_t* status = nullptr) {
        EMULE_DATA_MANAGER* dm = nullptr;
        int32_t rc = -100;
        on_engine([&] { rc = emule_data_manager_create(&dm, &info, dir_.path().c_str(), &task_); });
        if (status != nullptr) {
            *status = rc;
        } else {
            EXPECT_EQ(0, rc);
        }
        return dm;
    }

    // Closes the data manager and waits until it is freed.
    void close(EMULE_DATA_MANAGER* dm) {
        // A close may finish at once with 0 or still have work under way. In the pending case the
        // engine clears task_.data_manager later, and waiting for that keeps the next create from
        // meeting the old one. The pointer must not be used after this.
        int32_t rc = -100;
        on_engine([&] { rc = emule_data_manager_close(dm); });
        if (rc == OZ_ERR_RELEASE_PENDING) {
            EXPECT_TRUE(wait_engine([&] { return task_.data_manager == nullptr; }));
        } else {
            EXPECT_EQ(0, rc);
        }
    }

    // Delivers units [first, first + count) of content from res, one unit a
    // buffer, as pipes do; the bytes [bad_from, bad_to) arrive flipped.
    void deliver(EMULE_DATA_MANAGER* dm, const Oracle& o, RESOURCE* res, uint32_t first, uint32_t count,
                 uint64_t bad_from = 0, uint64_t bad_to = 0) {
        const uint64_t size = o.content.size();
        uint32_t u = first;
        // Each round hands over at most 64 units and then leaves the engine thread, so the engine
        // gets to write data and free buffers. The limit of 2000 rounds turns a stalled writer
        // into a failure instead of an endless loop.
        for (int round = 0; u < first + count && round < 2000; ++round) {
            on_engine([&] {
                for (int n = 0; n < 64 && u < first + count; ++n) {
                    uint32_t len = kUnit;
                    char* buf = nullptr;
                    // len goes in as the wanted size and is passed on to put_data as the buffer's
                    // size, separately from data_len, the number of bytes that are valid.
                    const int32_t rc = data_buffer_alloc(&len, &buf);
                    if (buf == nullptr) {
                        // Running out of buffers is expected under the limits set in before_start.
                        // The flush gets data written out, and u is left alone so that the same
                        // unit is tried again in the next round.
                        ASSERT_TRUE(rc == DATA_ERR_BUFFER_CAP || rc == ERR_OUT_OF_MEMORY) << rc;
                        file_info_flush(&dm->file, 1);
                        return;  // the writes free buffers: the next round goes on
                    }
                    const uint64_t start = uint64_t(u) * kUnit;
                    // The last unit may be short. A file of 2 * PART + 12345 bytes has 1189 units,
                    // and its last one, starting at byte 19464192, holds 4153 bytes.
                    const uint32_t data_len = static_cast<uint32_t>(std::min<uint64_t>(kUnit, size - start));
                    for (uint32_t i = 0; i < data_len; ++i) {
                        const uint64_t pos = start + i;
                        // Inverting all bits guarantees a byte that differs from the original.
                        // With the default bounds 0 and 0 the range is empty and everything
                        // arrives intact.
                        buf[i] = static_cast<char>(pos >= bad_from && pos < bad_to ? ~o.content[pos] : o.content[pos]);
                    }
                    const RANGE r{u, 1};
                    EXPECT_EQ(0, emule_data_manager_put_data(dm, &r, &buf, data_len, len, res));
                    // A null pointer afterwards shows that put_data has taken the buffer over, so
                    // this loop must not free or reuse it.
                    EXPECT_EQ(nullptr, buf);
                    ++u;
                }
            });
            if (u < first + count) std::this_thread::sleep_for(2ms);
        }
        // Catches both ways of stopping early: the rounds ran out, or an assertion left the
        // lambda, which does not end this function.
        ASSERT_EQ(first + count, u);
    }

    // Rounds up, so 100000 bytes make 7 units, the last of them partly filled.
    uint32_t units(uint64_t size) { return static_cast<uint32_t>((size + kUnit - 1) / kUnit); }
    // Reads the bit on the engine thread, where the bitmap is changed; a part's bit is set once
    // its hash has matched.
    bool verified(EMULE_DATA_MANAGER* dm, uint32_t part) {
        bool v = false;
        on_engine([&] { v = bitmap_get_lsb(&dm->part_bitmap, part) == 1; });
        return v;
    }
    // The dispatcher's priority ranges (on the engine thread).
    static Runs window_now(EMULE_DATA_MANAGER* dm) {
        // Goes through the operations table as the dispatcher would. The list belongs to this
        // function, so it is copied to Runs and then cleared.
        DISPATCHER_DATA_OPS ops{};
        EXPECT_EQ(0, emule_data_manager_get_dispatcher_ops(dm, &ops));
        RANGE_LIST l;
        range_list_init(&l);
        ops.get_priority_ranges(ops.user_data, &l);
        Runs out = runs_of(&l);
        range_list_clear(&l);
        return out;
    }
    // For calls from the test thread; code already inside on_engine uses window_now directly.
    Runs window(EMULE_DATA_MANAGER* dm) {
        Runs out;
        on_engine([&] { out = window_now(dm); });
        return out;
    }

    // The task is running from the start because data arriving for a stopped one is dropped, as a
    // later test checks by changing the status before create.
    EMULE_TASK task_ = [] {
        EMULE_TASK t{};
        t.head.type = 2;
        t.head.status = EMULE_TASK_RUNNING;
        return t;
    }();
};

TEST_F(EmuleDataManager, DownloadsAndVerifiesEveryPart) {
    const uint64_t size = 2 * PART + 12345;
    const Oracle o = oracle(size);
    ASSERT_EQ(3u * 16, o.part_hashes.size());
    ED2K_LINK_INFO info = link("movie.avi", o);
    EMULE_DATA_MANAGER* dm = create(info);
    ASSERT_NE(nullptr, dm);
    EXPECT_EQ(0, dm->already_complete);
    EXPECT_EQ(3u, dm->part_bitmap.bit_count);
    // The link's hash set is the file's: our MD4 over it gives the oracle's ed2k hash.
    on_engine([&] {
        EXPECT_EQ(0, emule_data_manager_set_part_hashes(dm, o.part_hashes.data(), uint32_t(o.part_hashes.size())));
    });
    // Nothing has arrived yet and the file is smaller than the window, so all its units are wanted
    // in one run.
    EXPECT_EQ(Runs({{0, units(size)}}), window(dm));

    RESOURCE peer{};
    resource_init(&peer, RESOURCE_TYPE_EMULE);
    deliver(dm, o, &peer, 0, units(size));
    // Success is reached only after the writes and the check of all three parts, so the bitmap and
    // the file can be compared right after.
    ASSERT_TRUE(wait_engine([&] { return task_.head.status == EMULE_TASK_SUCCESS; }, 60s));
    for (uint32_t p = 0; p < 3; ++p) EXPECT_TRUE(verified(dm, p)) << p;
    EXPECT_EQ(o.content, test_util::read_file(dir_.path() + "/movie.avi"));
    EXPECT_FALSE(test_util::file_exists(dir_.path() + "/movie.avi.vx"));
    EXPECT_FALSE(test_util::file_exists(dir_.path() + "/movie.avi.vx.cfg"));
    // servers starts at 1 so that the 0 expected below proves it was written. The whole size
    // counts as emule because of the type given to peer.
    uint64_t emule = 0, servers = 1;
    on_engine([&] {
        emule_data_manager_get_download_stat(dm, &servers, nullptr, &emule, nullptr, nullptr);
        EXPECT_EQ(100u, file_info_get_progress(&dm->file));
    });
    EXPECT_EQ(size, emule);
    EXPECT_EQ(0u, servers);
    close(dm);
}

TEST_F(EmuleDataManager, BadPartIsFetchedAgainAndItsSenderBlamed) {
    const uint64_t size = PART + 50000;
    const Oracle o = oracle(size);
    ED2K_LINK_INFO info = link("bad.bin", o);
    EMULE_DATA_MANAGER* dm = create(info);
    on_engine([&] { emule_data_manager_set_part_hashes(dm, o.part_hashes.data(), uint32_t(o.part_hashes.size())); });
    RESOURCE good{}, bad{};
    resource_init(&good, RESOURCE_TYPE_EMULE);
    resource_init(&bad, RESOURCE_TYPE_EMULE);
    const RANGE p1 = emule_part_units(size, 1);  // units 593..596; 593 is shared with part 0
    // The good sender stops before unit 593. Part 0 also needs the first three quarters of that
    // unit, so it cannot be checked until the bad sender has delivered it.
    deliver(dm, o, &good, 0, p1.index);
    // Part 1 wholly from the bad sender, one byte in it flipped.
    deliver(dm, o, &bad, p1.index, p1.num, PART + 20000, PART + 20001);
    ASSERT_TRUE(wait_engine([&] { return bitmap_get_lsb(&dm->part_bitmap, 0) == 1; }));
    // The two parts are checked one after the other: wait for part 1's verdict too.
    ASSERT_TRUE(wait_engine([&] { return list_size(&dm->correct_manager.error_blocks) == 1; }));
    EXPECT_FALSE(verified(dm, 1));
    on_engine([&] {
        // Thrown away: not received, back in the window; the sender is blamed.
        EXPECT_EQ(0, file_info_range_is_received(&dm->file, &p1));
        ASSERT_EQ(1u, list_size(&dm->correct_manager.error_blocks));
        auto* block = static_cast<CM_ERROR_BLOCK*>(dm->correct_manager.error_blocks.sentinel.next->data);
        EXPECT_EQ(p1.index, block->block.index);
        EXPECT_EQ(p1.num, block->block.num);
        ASSERT_EQ(1u, list_size(&block->resources));
        // Only the bad sender is listed: the good one delivered none of units 593 to 596.
        EXPECT_EQ(&bad, block->resources.sentinel.next->data);
    });
    EXPECT_EQ(Runs({{p1.index, p1.num}}), window(dm));
    EXPECT_NE(EMULE_TASK_SUCCESS, task_.head.status);

    // Unit 593 is sent again too, although part 0, which shares it, has already been verified.
    deliver(dm, o, &good, p1.index, p1.num);
    ASSERT_TRUE(wait_engine([&] { return task_.head.status == EMULE_TASK_SUCCESS; }, 60s));
    // Once the part verifies, its error block is gone.
    on_engine([&] { EXPECT_EQ(0u, list_size(&dm->correct_manager.error_blocks)); });
    EXPECT_EQ(o.content, test_util::read_file(dir_.path() + "/bad.bin"));
    close(dm);
}

// Parts wait for their hashes: judged without them, good data would be
// thrown away and its senders blamed.
TEST_F(EmuleDataManager, PartsWaitForTheirHashes) {
    const uint64_t size = PART + 1000;
    const Oracle o = oracle(size);
    ED2K_LINK_INFO info = link("later.bin", o);
    EMULE_DATA_MANAGER* dm = create(info);
    on_engine([&] { EXPECT_EQ(0, emule_data_manager_has_part_hashes(dm)); });
    EXPECT_EQ(Runs({{0, units(size)}}), window(dm));
    RESOURCE peer{};
    resource_init(&peer, RESOURCE_TYPE_EMULE);
    deliver(dm, o, &peer, 0, units(size));
    // There is no event for a part that is not judged, so the test allows time for a wrong verdict
    // to appear before it looks.
    std::this_thread::sleep_for(200ms);
    on_engine([&] {
        EXPECT_EQ(units(size), range_list_total(file_info_get_received_ranges(&dm->file)));
        // The window is empty although no part is verified: units already received are not asked
        // for again while they wait.
        EXPECT_EQ(Runs(), window_now(dm));
        EXPECT_EQ(0u, list_size(&dm->correct_manager.error_blocks));
        // Both parts sit in the checker's queue. Part 1 is only 1000 bytes, all inside unit 593,
        // yet it is queued as a part of its own.
        EXPECT_EQ(2u, list_size(&dm->checker.queue));
    });
    EXPECT_FALSE(verified(dm, 0));
    EXPECT_FALSE(verified(dm, 1));

    // Hash sets that are not the file's are refused; the file's is taken once.
    std::vector<uint8_t> wrong = o.part_hashes;
    // Byte 20 lies in the second hash, so the set has the right length and a correct first hash
    // and can be refused only by checking it against the file's ed2k hash.
    wrong[20] ^= 1;
    on_engine([&] {
        // One hash is too short a set for a file of two parts.
        EXPECT_EQ(ERR_INVALID_ARGUMENT, emule_data_manager_set_part_hashes(dm, o.part_hashes.data(), 16));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, emule_data_manager_set_part_hashes(dm, wrong.data(), uint32_t(wrong.size())));
        EXPECT_EQ(0, emule_data_manager_has_part_hashes(dm));
        EXPECT_EQ(0, emule_data_manager_set_part_hashes(dm, o.part_hashes.data(), uint32_t(o.part_hashes.size())));
        EXPECT_EQ(1, emule_data_manager_has_part_hashes(dm));
        // Returns 0 without taking the wrong set; the comparison below shows that the first one is
        // still in place.
        EXPECT_EQ(0, emule_data_manager_set_part_hashes(dm, wrong.data(), uint32_t(wrong.size())));  // ignored
        const uint8_t* h = nullptr;
        uint32_t n = 0;
        emule_data_manager_get_part_hashes(dm, &h, &n);
        EXPECT_EQ(0, std::memcmp(h, o.part_hashes.data(), n));
    });
    // Checked now, with nothing fetched again.
    ASSERT_TRUE(wait_engine([&] { return task_.head.status == EMULE_TASK_SUCCESS; }, 60s));
    EXPECT_EQ(o.content, test_util::read_file(dir_.path() + "/later.bin"));
    close(dm);
}

TEST_F(EmuleDataManager, SmallFileTakesItsEd2kHashAsPartHash) {
    const uint64_t size = 100000;
    const Oracle o = oracle(size);
    // For a file smaller than one part the ed2k hash is the MD4 of its only part, so the link
    // alone is enough to verify it and no hash set has to be given.
    ASSERT_EQ(o.ed2k, o.part_hashes);
    ED2K_LINK_INFO info = link("small.txt", o);
    EMULE_DATA_MANAGER* dm = create(info);
    on_engine([&] { EXPECT_EQ(1, emule_data_manager_has_part_hashes(dm)); });
    RESOURCE peer{};
    resource_init(&peer, RESOURCE_TYPE_EMULE);
    deliver(dm, o, &peer, 0, units(size));
    ASSERT_TRUE(wait_engine([&] { return task_.head.status == EMULE_TASK_SUCCESS; }, 30s));
    EXPECT_EQ(o.content, test_util::read_file(dir_.path() + "/small.txt"));
    close(dm);
}

TEST_F(EmuleDataManager, WindowAndIdsOfAFileWithoutData) {
    // 1 GiB: the dispatcher sees the first 300 MiB.
    ED2K_LINK_INFO big{};
    list_init(&big.sources);
    std::snprintf(big.name, sizeof(big.name), "big.iso");
    big.size = 1ull << 30;
    EMULE_DATA_MANAGER* dm = create(big);
    // 300 MiB are 19200 units of 16384 bytes, out of the 65536 the file has.
    EXPECT_EQ(Runs({{0, uint32_t(EMULE_WINDOW_BYTES / kUnit)}}), window(dm));
    EXPECT_EQ(Runs({{0, uint32_t(EMULE_WINDOW_BYTES / kUnit)}}), window(dm));  // not refilled while not empty
    on_engine([&] {
        uint8_t id[20];
        EXPECT_EQ(EMULE_ERR_NULL_ARGUMENT, emule_data_manager_get_hub_cid(dm, nullptr));
        EXPECT_EQ(0, emule_data_manager_get_hub_cid(dm, id));
        EXPECT_EQ(0, emule_data_manager_get_gcid(dm, id));
        uint8_t aich[20] = {1, 2, 3};
        EXPECT_EQ(0, emule_data_manager_set_aich_hash(dm, aich, 20));
        EXPECT_EQ(1, emule_data_manager_has_aich_hash(dm));
        // An AICH hash does not stand in for the part hashes; the two are tracked separately.
        EXPECT_EQ(0, emule_data_manager_has_part_hashes(dm));
    });
    close(dm);

    // Exactly one part: two bitmap bits, and the part waits for its hash.
    ED2K_LINK_INFO one{};
    list_init(&one.sources);
    std::snprintf(one.name, sizeof(one.name), "one.bin");
    one.size = PART;
    dm = create(one);
    EXPECT_EQ(2u, dm->part_bitmap.bit_count);
    // Unlike in the small file test, the ed2k hash is not taken as the part hash here: that holds
    // below one full part, not at exactly one.
    on_engine([&] { EXPECT_EQ(0, emule_data_manager_has_part_hashes(dm)); });
    close(dm);
}

TEST_F(EmuleDataManager, DataOfATaskThatDoesNotRunIsDropped) {
    const Oracle o = oracle(40000);
    ED2K_LINK_INFO info = link("idle.bin", o);
    // Set before create, so the data manager meets a stopped task from the start.
    task_.head.status = EMULE_TASK_STOPPED;
    EMULE_DATA_MANAGER* dm = create(info);
    RESOURCE peer{};
    resource_init(&peer, RESOURCE_TYPE_EMULE);
    deliver(dm, o, &peer, 0, 1);
    on_engine([&] {
        // deliver still sees put_data return 0 and take the buffer. The loss shows only in the
        // statistics, as one full unit dropped, and in the received ranges, which stay empty.
        EXPECT_EQ(kUnit, file_info_get_pipe_type_stat(&dm->file)[FI_STAT_DROPPED]);
        EXPECT_EQ(0u, range_list_size(file_info_get_received_ranges(&dm->file)));
    });
    close(dm);
}

TEST_F(EmuleDataManager, FinishedFileOnDiskIsSeen) {
    const Oracle o = oracle(5000);
    test_util::write_file(dir_.path() + "/done.bin", o.content);
    ED2K_LINK_INFO info = link("done.bin", o);
    EMULE_DATA_MANAGER* dm = create(info);
    EXPECT_EQ(1u, dm->already_complete);
    close(dm);
    // Name and hash stay the same, so the size alone must keep the file on disk from counting as
    // finished.
    info.size = 5001;  // another size: not that file
    dm = create(info);
    EXPECT_EQ(0u, dm->already_complete);
    close(dm);
}

// A restarted download verifies every part again: the state file's block
// bits say only that blocks were written, and a part that was never
// verified (or was damaged on disk) must not count as good.
TEST_F(EmuleDataManager, RestartVerifiesPartsAgain) {
    const uint64_t size = PART + 30000;
    const Oracle o = oracle(size);
    ED2K_LINK_INFO info = link("resume.bin", o);
    std::vector<uint8_t> hashes = o.part_hashes;
    info.part_hashes = hashes.data();
    info.part_hashes_len = uint32_t(hashes.size());
    RESOURCE peer{};
    resource_init(&peer, RESOURCE_TYPE_EMULE);
    const RANGE p0 = emule_part_units(size, 0);
    const std::string vx = dir_.path() + "/resume.bin.vx";

    // The passes build on each other: the first leaves a partly downloaded file and its state file
    // on disk, and the second opens those, damages a byte and restarts.
    for (bool damage : {false, true}) {
        SCOPED_TRACE(damage);
        EMULE_DATA_MANAGER* dm = create(info);
        if (!damage) {
            on_engine([&] { emule_data_manager_set_part_hashes(dm, info.part_hashes, info.part_hashes_len); });
            deliver(dm, o, &peer, 0, p0.num - 1);  // part 0 but its shared last unit
            deliver(dm, o, &peer, p0.num - 1, 1);
            // The blocks have to be on disk before the close, so the test flushes and then waits
            // for part 0 to be both written and verified.
            on_engine([&] { file_info_flush(&dm->file, 1); });
            ASSERT_TRUE(wait_engine([&] { return file_info_range_is_written(&dm->file, &p0) == 1; }));
            ASSERT_TRUE(wait_engine([&] { return bitmap_get_lsb(&dm->part_bitmap, 0) == 1; }));
        }
        close(dm);
        // The download is unfinished, so closing keeps its state file.
        ASSERT_TRUE(test_util::file_exists(vx + ".cfg"));
        if (!damage) {
            // The state file calls the blocks of part 0 checked.
            const std::string state = run_output(tool() + " read '" + vx + ".cfg'");
            EXPECT_NE(std::string::npos, state.find("\"bitmap\": \"ffffffff")) << state;
        } else {
            // Opening for both reading and writing keeps the existing contents; for output alone
            // the file would be cut to nothing. No data manager has the file open at this point.
            std::fstream f(vx, std::ios::in | std::ios::out | std::ios::binary);
            // Byte 123456 lies in unit 7, well inside part 0, so one inverted byte must fail that
            // part.
            f.seekp(123456);
            f.put(static_cast<char>(~o.content[123456]));
        }
        dm = create(info);
        // The hashes are given to the new data manager as well, as parts cannot be judged without
        // them.
        on_engine([&] { emule_data_manager_set_part_hashes(dm, info.part_hashes, info.part_hashes_len); });
        if (damage) {
            // Read again, found bad, thrown away and asked for again.
            ASSERT_TRUE(wait_engine([&] { return file_info_range_is_received(&dm->file, &p0) == 0; }));
            EXPECT_FALSE(verified(dm, 0));
            // The window covers the whole file again: part 0 was thrown away and the units after
            // it had not been downloaded.
            EXPECT_EQ(Runs({{0, units(size)}}), window(dm));
        } else {
            // Nothing is delivered after the restart, so the part can be verified only by reading
            // it back from disk.
            ASSERT_TRUE(wait_engine([&] { return bitmap_get_lsb(&dm->part_bitmap, 0) == 1; }));
            // Of part 1 only the shared unit 593 has arrived; units 594 and 595 are still missing.
            EXPECT_FALSE(verified(dm, 1));
        }
        close(dm);
    }
}

}  // namespace
