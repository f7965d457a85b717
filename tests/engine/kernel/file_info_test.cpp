#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager_test_hooks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <random>
#include <set>

#include "engine/kernel/file_test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/sha1.h"
#include "engine/runtime/url_secret.h"

namespace {

using namespace kerneltest;

// What the owner callbacks reported (engine thread only).
struct Owner {
    std::vector<int32_t> opens, closes, states;
    std::vector<std::pair<uint32_t, int32_t>> blocks;  // (first unit, good)

    static void on_open(void* o, FILE_INFO*, int32_t s) { static_cast<Owner*>(o)->opens.push_back(s); }
    static void on_closed(void* o, FILE_INFO*, int32_t r) { static_cast<Owner*>(o)->closes.push_back(r); }
    static void on_block(void* o, FILE_INFO*, const RANGE* b, int32_t good) {
        static_cast<Owner*>(o)->blocks.emplace_back(b->index, good);
    }
    static void on_state(void* o, FILE_INFO*, int32_t s) { static_cast<Owner*>(o)->states.push_back(s); }
    static int32_t get_data(void*, const RANGE*, LIST*) { return -1; }
};

constexpr FILE_INFO_CALLBACKS kCallbacks{Owner::on_open, Owner::on_closed, Owner::on_block, Owner::on_state,
                                         Owner::get_data};

void init_record(FILE_INFO* fi, Owner* owner, const std::string& dir, const char* name) {
    ASSERT_EQ(0, file_info_init(fi, owner));
    ASSERT_EQ(0, file_info_set_callbacks(fi, &kCallbacks));
    ASSERT_EQ(0, file_info_set_user_name_and_path(fi, nullptr, dir.c_str()));
    if (name != nullptr) {
        ASSERT_EQ(0, file_info_set_file_name(fi, name));
        file_info_set_vx_suffix_flag(fi);
    }
}

// Hands unit i (pattern data) to the record.
int32_t put_unit(FILE_INFO* fi, uint32_t i, uint64_t size) {
    void* mem = nullptr;
    EXPECT_EQ(0, pw_malloc(kUnit, &mem));
    const uint64_t start = uint64_t(i) * kUnit;
    const uint64_t len = std::min<uint64_t>(kUnit, size - start);
    for (uint64_t k = 0; k < len; ++k) static_cast<uint8_t*>(mem)[k] = pattern_byte(start + k);
    char* buf = static_cast<char*>(mem);
    const RANGE r{i, 1};
    int32_t ret = file_info_put_data(fi, &r, &buf, static_cast<uint32_t>(len), kUnit);
    if (buf != nullptr) pw_free(buf);
    return ret;
}

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

Runs runs_of(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

class FileInfo : public KernelFileTest {
  protected:
    // Writes the state file cfg with the independent writer.
    void write_state(const std::string& cfg, const std::string& json) {
        ASSERT_EQ(0, pwtest::run(tool() + " write '" + cfg + "' '" + json + "'"));
    }
    // Writes cfg, loads it into a new record fi and waits for the record's file to open.
    void load_written_state(FILE_INFO* fi, Owner* owner, const std::string& cfg, const std::string& json) {
        ASSERT_NO_FATAL_FAILURE(write_state(cfg, json));
        int32_t loaded = -1;
        on_engine([&] {
            init_record(fi, owner, path(), nullptr);
            loaded = file_info_load_cfg(fi, cfg.c_str());
        });
        ASSERT_EQ(1, loaded);
        ASSERT_TRUE(wait_engine([&] { return !owner->opens.empty(); }));
    }
    void close_and_uninit(FILE_INFO* fi, Owner* owner) {
        const size_t before = owner->closes.size();
        on_engine([&] { EXPECT_EQ(0, file_info_close_file(fi)); });
        EXPECT_TRUE(wait_engine([&] { return owner->closes.size() > before; }));
        on_engine([&] { file_info_uninit(fi); });
    }
};

// The block size is the smallest of 256 KiB, 512 KiB, 1 MiB and 2 MiB whose
// 512 blocks cover the file (2 MiB beyond), as the independent tool says.
TEST_F(FileInfo, BlockSizeIsTheSmallestOfFourThatCoversTheFileIn512Blocks) {
    for (uint64_t size : {uint64_t(1), uint64_t(134217728), uint64_t(134217729), uint64_t(268435456),
                          uint64_t(268435457), uint64_t(300000000), uint64_t(536870913), uint64_t(1073741825)}) {
        EXPECT_EQ(run_output(tool() + " blocksize " + std::to_string(size)),
                  std::to_string(file_info_calc_block_size(size)))
            << size;
    }
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "big.bin.vx");
    ASSERT_EQ(0, file_info_set_file_size(&fi, 300000000));
    EXPECT_EQ(1048576u, fi.block_size);
    EXPECT_EQ(64u, fi.units_per_block);
    EXPECT_EQ(287u, fi.block_count);
    file_info_uninit(&fi);
}

TEST_F(FileInfo, StateFileIsReadByAnIndependentReader) {
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "movie.mp4.vx");
    ASSERT_EQ(0, file_info_set_urls(&fi, "http://127.0.0.1:1/movie.mp4", "http://127.0.0.1:1/"));
    ASSERT_EQ(0, file_info_set_file_size(&fi, 9 * 262144 + 1));  // 10 blocks: a 2-byte bitmap
    uint8_t cid[20];
    for (int i = 0; i < 20; ++i) cid[i] = static_cast<uint8_t>(i * 11);
    file_info_set_cid(&fi, cid);
    RANGE a{0, 5}, b{10, 3};
    range_list_add(&fi.written_ranges, &a, nullptr, nullptr);
    range_list_add(&fi.written_ranges, &b, nullptr, nullptr);
    file_info_set_check_enabled(&fi, 0);  // the bitmap is written
    fi.check_bits[0] = 0x05;
    fi.check_bits[1] = 0x01;  // block 8
    ASSERT_EQ(1, file_info_save_cfg(&fi));
    const std::string got = run_output(tool() + " read '" + path() + "movie.mp4.vx.cfg'");
    const std::string want =
        "{\"bitmap\": \"0501\", \"block_size\": 262144, \"cid\": \"" + hex(cid, 20) +
        "\", \"kind\": 0, \"name\": \"movie.mp4.vx\", \"origin\": \"http://127.0.0.1:1/movie.mp4\", "
        "\"referrer\": \"http://127.0.0.1:1/\", \"runs\": [[0, 5], [10, 3]], \"size\": 2359297, "
        "\"unit\": 16384, \"version\": 5, \"vx\": 1}";
    EXPECT_EQ(want, got);
    // A shorter record later leaves old bytes behind; readers stop before them.
    range_list_clear(&fi.written_ranges);
    ASSERT_EQ(1, file_info_save_cfg(&fi));
    EXPECT_NE(std::string::npos, run_output(tool() + " read '" + path() + "movie.mp4.vx.cfg'").find("\"runs\": []"));
    file_info_uninit(&fi);
}

TEST_F(FileInfo, StateFileWrittenByAnIndependentWriterIsLoaded) {
    const std::string cfg = path() + "clip.flv.vx.cfg";
    // Runs in 65536-byte units: [1, 2) is [4, 12) in ours; [70, 80) passes the end and is cut.
    const std::string json =
        "{\"version\": 5, \"unit\": 65536, \"size\": 5000000, \"vx\": 1, \"name\": \"clip.flv.vx\", "
        "\"origin\": \"http://127.0.0.1:9/clip.flv\", \"referrer\": \"\", \"block_size\": 262144, "
        "\"cid\": \"00112233445566778899aabbccddeeff00112233\", \"runs\": [[1, 2], [70, 10]], "
        "\"bitmap\": \"ffffff\"}";
    FILE_INFO fi;
    Owner owner;
    ASSERT_NO_FATAL_FAILURE(load_written_state(&fi, &owner, cfg, json));
    on_engine([&] {
        EXPECT_EQ(0, owner.opens[0]);
        EXPECT_STREQ("clip.flv.vx", fi.file_name);
        EXPECT_STREQ("http://127.0.0.1:9/clip.flv", fi.origin_url);
        EXPECT_EQ(1u, fi.vx_suffix);
        EXPECT_EQ(5000000u, fi.file_size);
        EXPECT_EQ(1u, fi.cid_known);
        EXPECT_EQ("00112233445566778899aabbccddeeff00112233", hex(fi.cid, 20));
        EXPECT_EQ((Runs{{4, 8}, {280, 26}}), runs_of(&fi.written_ranges));
        EXPECT_EQ((Runs{{4, 8}, {280, 26}}), runs_of(&fi.receiver.received));
        // Only blocks wholly written take their stored bit: 18 = [288, 304) and 19 = [304, 306).
        EXPECT_EQ((Runs{{288, 18}}), runs_of(&fi.checked_ranges));
        EXPECT_EQ(1u, fi.bitmap_loaded);
        EXPECT_EQ(uint64_t(34) * kUnit, fi.pipe_stat[0]);
    });
    // The open completion saved the record again, in our unit.
    const std::string back = run_output(tool() + " read '" + cfg + "'");
    EXPECT_NE(std::string::npos, back.find("\"runs\": [[4, 8], [280, 26]]")) << back;
    EXPECT_NE(std::string::npos, back.find("\"unit\": 16384")) << back;
    close_and_uninit(&fi, &owner);
}

// The password of a stored URL is obscured with the task store's key; a
// state file written before, with the password in the clear, still loads
// and is written back obscured; without the key the URL stays obscured.
TEST_F(FileInfo, StateFilesKeepNoUrlPasswordInTheClearAndOldOnesStillLoad) {
    const std::string key_file = path() + "ozr_task_store.key";
    url_secret_set_key_file(key_file.c_str());
    const std::string cfg = path() + "clip.bin.vx.cfg";
    const std::string origin = "ftp://bob:Wh1sper%2Fx@127.0.0.1:9/clip.bin";
    const std::string ref = "http://ann:Qu13t-pw@127.0.0.1:9/";
    const std::string json =
        "{\"version\": 5, \"unit\": 16384, \"size\": 500000, \"vx\": 1, \"name\": \"clip.bin.vx\", \"origin\": \"" +
        origin + "\", \"referrer\": \"" + ref + "\", \"block_size\": 262144, \"runs\": [[0, 2]], \"bitmap\": \"00\"}";
    FILE_INFO fi;
    Owner owner;
    ASSERT_NO_FATAL_FAILURE(load_written_state(&fi, &owner, cfg, json));
    on_engine([&] {
        EXPECT_EQ(origin, fi.origin_url);
        EXPECT_EQ(ref, fi.ref_url);
    });
    // The open completion wrote the record back: no password is left in it.
    const std::string bytes = test_util::read_text(cfg);
    EXPECT_EQ(std::string::npos, bytes.find("Wh1sper")) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("Qu13t")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("ftp://bob")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("@127.0.0.1:9/clip.bin")) << bytes;
    struct stat st {};
    ASSERT_EQ(0, ::stat(key_file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    close_and_uninit(&fi, &owner);

    // Loaded again, the URLs come back whole (a resume matches the task's link).
    FILE_INFO again;
    Owner owner2;
    int32_t loaded = -1;
    on_engine([&] {
        init_record(&again, &owner2, path(), nullptr);
        loaded = file_info_load_cfg(&again, cfg.c_str());
    });
    ASSERT_EQ(1, loaded);
    ASSERT_TRUE(wait_engine([&] { return !owner2.opens.empty(); }));
    on_engine([&] {
        EXPECT_EQ(origin, again.origin_url);
        EXPECT_EQ(ref, again.ref_url);
    });
    close_and_uninit(&again, &owner2);

    // Without its key the password is not revealed, and nothing breaks.
    url_secret_set_key_file((path() + "missing.key").c_str());
    FILE_INFO lost;
    Owner owner3;
    on_engine([&] {
        init_record(&lost, &owner3, path(), nullptr);
        loaded = file_info_load_cfg(&lost, cfg.c_str());
    });
    EXPECT_EQ(1, loaded);
    ASSERT_TRUE(wait_engine([&] { return !owner3.opens.empty(); }));
    on_engine([&] {
        EXPECT_NE(origin, lost.origin_url);
        EXPECT_EQ(std::string::npos, std::string(lost.origin_url).find("Wh1sper"));
    });
    close_and_uninit(&lost, &owner3);
    url_secret_set_key_file(nullptr);
}

TEST_F(FileInfo, BadStateFilesAreRefusedAndDeleted) {
    const std::string base =
        "\"unit\": 16384, \"size\": 100000, \"vx\": 1, \"origin\": \"\", \"referrer\": \"\", "
        "\"block_size\": 262144, \"runs\": [[0, 2]]";
    const std::vector<std::string> cases = {
        "{\"version\": 4, \"name\": \"a.vx\", " + base + "}",
        "{\"version\": 7, \"name\": \"a.vx\", " + base + "}",
        "{\"version\": 5, \"name\": \"a.vx\", \"cid_length\": 19, " + base + "}",
        "{\"version\": 5, \"name\": \"../evil.vx\", " + base + "}",
        "{\"version\": 5, \"name\": \"sub/evil.vx\", " + base + "}",
        "{\"version\": 5, \"name\": \"..\", " + base + "}",
        "{\"version\": 5, \"name\": \"a.vx\", \"name_length\": 505, " + base + "}",
        "{\"version\": 5, \"name\": \"a.vx\", \"truncate\": 60, " + base + "}",
        "{\"version\": 5, \"name\": \"a.vx\", \"unit\": 0, \"size\": 1, \"vx\": 1, \"origin\": \"\", "
        "\"referrer\": \"\", \"block_size\": 262144, \"runs\": []}",
    };
    for (const std::string& json : cases) {
        const std::string cfg = path() + "bad.cfg";
        ASSERT_NO_FATAL_FAILURE(write_state(cfg, json));
        FILE_INFO fi;
        Owner owner;
        int32_t loaded = -1;
        on_engine([&] {
            init_record(&fi, &owner, path(), nullptr);
            loaded = file_info_load_cfg(&fi, cfg.c_str());
            EXPECT_EQ(nullptr, fi.fm_file);
            file_info_uninit(&fi);
        });
        EXPECT_EQ(0, loaded) << json;
        EXPECT_FALSE(pwtest::file_exists(cfg)) << json;
    }
    EXPECT_FALSE(pwtest::file_exists(dir_.path() + "/../evil.vx"));
    // The size reader takes version 4 (65536-byte units) without changing anything.
    const std::string v4 = path() + "v4.cfg";
    ASSERT_NO_FATAL_FAILURE(write_state(v4, "{\"version\": 4, \"name\": \"a.vx\", " + base + "}"));
    EXPECT_EQ(100000u, file_info_read_cfg_size(v4.c_str()));  // 2 x 65536 capped at the size
    EXPECT_TRUE(pwtest::file_exists(v4));
    const std::string v5 = path() + "v5.cfg";
    ASSERT_NO_FATAL_FAILURE(write_state(v5, "{\"version\": 5, \"name\": \"a.vx\", " + base + "}"));
    EXPECT_EQ(2u * kUnit, file_info_read_cfg_size(v5.c_str()));
    EXPECT_EQ(0u, file_info_read_cfg_size((path() + "missing.cfg").c_str()));
}

// Sizes no file of this engine can have (their unit count passes 32 bits),
// and a block map whose slot table is not in the file, are refused from a
// few bytes without anything being allocated for them.
TEST_F(FileInfo, ImpossibleSizesAreRefusedBeforeAllocating) {
    const std::string head =
        "\"vx\": 1, \"name\": \"big.vx\", \"origin\": \"\", \"referrer\": \"\", \"runs\": [[0, 1]]";
    const std::vector<std::string> cases = {
        "{\"version\": 5, \"unit\": 16384, \"size\": 4611686018427387904, \"block_size\": 2097152, " + head + "}",
        "{\"version\": 5, \"unit\": 16384, \"size\": 70368744177664, \"block_size\": 2097152, " + head + "}",
        "{\"version\": 6, \"unit\": 16384, \"size\": 1099511627776, \"block_size\": 16384, \"kind\": 3, "
        "\"block_map\": [67108864, 0, 4294967295, 4294967295, []], " +
            head + "}",
    };
    for (const std::string& json : cases) {
        const std::string cfg = path() + "big.vx.cfg";
        ASSERT_NO_FATAL_FAILURE(write_state(cfg, json));
        EXPECT_LT(pwtest::read_file(cfg).size(), 200u);
        FILE_INFO fi;
        Owner owner;
        int32_t loaded = -1;
        on_engine([&] {
            init_record(&fi, &owner, path(), nullptr);
            loaded = file_info_load_cfg(&fi, cfg.c_str());
            EXPECT_EQ(0u, fi.block_count);
            EXPECT_EQ(nullptr, fi.block_hashes);
            EXPECT_EQ(nullptr, fi.fm_file);
            file_info_uninit(&fi);
        });
        EXPECT_EQ(0, loaded) << json;
        EXPECT_FALSE(pwtest::file_exists(cfg)) << json;
    }
    // The largest size whose units still fit is taken; one byte more is not.
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "edge.vx");
    EXPECT_EQ(ERR_INVALID_ARGUMENT, file_info_set_file_size(&fi, 0xFFFFFFFFull * kUnit + 1));
    EXPECT_EQ(0u, fi.block_count);
    file_info_uninit(&fi);
}

// Descriptors of this process that name the file.
int open_count(const std::string& file) {
    int n = 0;
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr) return -1;
    const std::string want = resolved;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len > 0 && std::string(target, size_t(len)) == want) ++n;
    }
    closedir(d);
    return n;
}

// A state file refused after its temporary file was opened (the block map
// does not fit what is on disk) closes that file again.
TEST_F(FileInfo, RefusedStateFileLeavesNoFileOpen) {
    const std::string data = path() + "leak.bin.vx";
    pwtest::write_file(data, std::string(1000, 'x'));  // far shorter than the two blocks the map holds
    const std::string cfg = data + ".cfg";
    const std::string json =
        "{\"version\": 6, \"unit\": 16384, \"size\": 524288, \"vx\": 1, \"name\": \"leak.bin.vx\", "
        "\"origin\": \"\", \"referrer\": \"\", \"block_size\": 262144, \"runs\": [[0, 32]], \"kind\": 3, "
        "\"block_map\": [2, 2, 4294967295, 4294967295, [[0, 1], [1, 1]]]}";
    ASSERT_NO_FATAL_FAILURE(write_state(cfg, json));
    FILE_INFO fi;
    Owner owner;
    int32_t loaded = -1;
    on_engine([&] {
        init_record(&fi, &owner, path(), nullptr);
        loaded = file_info_load_cfg(&fi, cfg.c_str());
        EXPECT_EQ(nullptr, fi.fm_file);
    });
    EXPECT_EQ(0, loaded);
    EXPECT_FALSE(pwtest::file_exists(cfg));
    // The descriptor is closed, and the record of the file is freed too
    // (its close completes on the engine thread after the descriptor's).
    EXPECT_TRUE(wait_engine([&] { return open_count(data) == 0 && file_manager_live_files() == 0; }));
    EXPECT_TRUE(owner.opens.empty());
    on_engine([&] { file_info_uninit(&fi); });
}

// A block-mapped record saved again and again, alternating between two states
// whose lengths and maps differ, by a process killed at random moments: the
// state file is always one of the two states, byte for byte.
TEST(FileInfoStateFile, KilledSaverLeavesTheOldOrTheNewStateWhole) {
    pwtest::TempDir dir;
    const std::string folder = dir.path() + "/";
    const std::string cfg = folder + "loop.bin.vx.cfg";
    const uint64_t size = 4 * 262144;
    static FM_SLOT slots[4];
    static FM_FILE fm;
    static FILE_INFO fi;
    static Owner owner;
    // State 0: one run, one block in slot 0. State 1: three runs, three blocks placed out of order.
    auto set_state = [&](int which) {
        range_list_clear(&fi.written_ranges);
        const RANGE a{0, 16}, b{20, 12}, c{48, 3};
        range_list_add(&fi.written_ranges, &a, nullptr, nullptr);
        slots[0] = FM_SLOT{0, 1};
        slots[1] = slots[2] = slots[3] = FM_SLOT{0, 0};
        fm.block_map = FM_BLOCK_MAP{4, 1, FM_NONE, FM_NONE, slots};
        if (which == 1) {
            range_list_add(&fi.written_ranges, &b, nullptr, nullptr);
            range_list_add(&fi.written_ranges, &c, nullptr, nullptr);
            slots[1] = FM_SLOT{3, 1};
            slots[2] = FM_SLOT{1, 1};
            fm.block_map = FM_BLOCK_MAP{4, 3, 2, FM_NONE, slots};
        }
    };
    auto make_record = [&] {
        init_record(&fi, &owner, folder, "loop.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        fm.kind = FM_KIND_BLOCK_MAPPED;
        fi.kind = FM_KIND_BLOCK_MAPPED;
        fi.fm_file = &fm;
    };
    start_modules(dir.path());
    make_record();
    std::vector<uint8_t> want[2];
    for (int which : {0, 1}) {
        set_state(which);
        ASSERT_EQ(1, file_info_save_cfg(&fi));
        want[which] = pwtest::read_file(cfg);
    }
    ASSERT_NE(want[0].size(), want[1].size());
    fi.fm_file = nullptr;
    file_info_uninit(&fi);
    stop_modules();

    std::mt19937 rng(7);
    int seen[2] = {0, 0};
    for (int round = 0; round < 150; ++round) {
        pw_delete_file(cfg.c_str());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start_modules(dir.path());
            make_record();
            for (int i = 0;; ++i) {
                set_state(i & 1);
                file_info_save_cfg(&fi);
            }
        }
        for (int i = 0; i < 2000 && !pwtest::file_exists(cfg); ++i) usleep(500);
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto got = pwtest::read_file(cfg);
        const int which = got == want[0] ? 0 : got == want[1] ? 1 : -1;
        ASSERT_NE(-1, which) << "round " << round << ": " << got.size() << " bytes";
        ++seen[which];
    }
    EXPECT_GT(seen[0] + seen[1], 0);
}

// The content id is the SHA-1 of the whole file up to 61,440 bytes, else of
// three 20,480-byte samples (start, a third in, the end); the global content
// id is the SHA-1 of the blocks' SHA-1s. Checked against the independent tool.
// A state file cut inside its bitmap parses up to its runs (the size reader
// takes those); nothing of the cut tail is handed on.
TEST_F(FileInfo, StateFileCutInItsTailKeepsNothingOfTheTail) {
    const std::string cfg = path() + "cut.cfg";
    ASSERT_NO_FATAL_FAILURE(write_state(cfg,
                                        "{\"version\": 6, \"unit\": 16384, \"size\": 100000, \"vx\": 1, \"name\": "
                                        "\"a.vx\", \"origin\": \"\", \"referrer\": \"\", \"block_size\": 262144, "
                                        "\"runs\": [[0, 2]], \"bitmap\": \"ffffffff\", \"kind\": 3}"));
    auto bytes = pwtest::read_file(cfg);
    bytes.resize(bytes.size() - 6);  // inside the bitmap
    FI_CFG_DATA parsed;
    ASSERT_EQ(1, file_info_parse_cfg(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed));
    EXPECT_EQ(1u, parsed.run_count);
    EXPECT_EQ(0u, parsed.tail_read);
    EXPECT_EQ(0u, parsed.bitmap_present);
    EXPECT_EQ(0u, parsed.bitmap_length);
    EXPECT_EQ(nullptr, parsed.bitmap);
    EXPECT_EQ(0u, parsed.kind);
    EXPECT_EQ(nullptr, parsed.block_map);
}

TEST_F(FileInfo, ContentIdsHashThreeSamplesAndTheBlockHashes) {
    for (uint64_t size :
         {uint64_t(40000), uint64_t(61440), uint64_t(61441), uint64_t(262144), uint64_t(262145), uint64_t(600000)}) {
        const std::string name = "f" + std::to_string(size) + ".bin.vx";
        FILE_INFO fi;
        Owner owner;
        const uint32_t units = static_cast<uint32_t>((size + kUnit - 1) / kUnit);
        on_engine([&] {
            init_record(&fi, &owner, path(), name.c_str());
            ASSERT_EQ(0, file_info_set_file_size(&fi, size));
            for (uint32_t i = units; i-- > 0;) EXPECT_EQ(0, put_unit(&fi, i, size));  // from the end
            EXPECT_EQ(FI_ERR_ALREADY_RECEIVED, put_unit(&fi, 0, size));
        });
        ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); })) << size;
        uint8_t cid[20], gcid[20];
        int32_t err = -1;
        on_engine([&] {
            EXPECT_EQ(0, owner.states.back());
            EXPECT_EQ(100u, file_info_get_progress(&fi));
            EXPECT_EQ(1, file_info_calc_cid(&fi, cid, &err));
            EXPECT_EQ(1, file_info_calc_gcid(&fi, gcid));
            file_info_set_gcid(&fi, gcid);
            EXPECT_EQ(1, file_info_verify_gcid(&fi));
        });
        const std::string file = path() + name;
        EXPECT_EQ(pattern(size), pwtest::read_file(file)) << size;
        EXPECT_EQ(run_output(tool() + " cid '" + file + "'"), hex(cid, 20)) << size;
        EXPECT_EQ(run_output(tool() + " gcid '" + file + "'"), hex(gcid, 20)) << size;
        close_and_uninit(&fi, &owner);
    }
}

TEST_F(FileInfo, SampleRangesOfTheContentId) {
    RANGE_LIST l;
    range_list_init(&l);
    file_info_calc_cid_ranges(61440, &l);
    EXPECT_EQ((Runs{{0, 4}}), runs_of(&l));
    range_list_clear(&l);
    file_info_calc_cid_ranges(10 * 1048576, &l);  // samples at 0, 3495253 and 10465280
    EXPECT_EQ((Runs{{0, 2}, {213, 2}, {638, 2}}), runs_of(&l));
    range_list_clear(&l);
}

TEST_F(FileInfo, NamesFromOutsideNeverBecomePathComponents) {
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), nullptr);
    for (const char* bad : {"../x.vx", "a/b.vx", "..", ".", "", "a\\b", "x:y"}) {
        EXPECT_EQ(ERR_INVALID_ARGUMENT, file_info_set_file_name(&fi, bad)) << bad;
    }
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_file_name(&fi, std::string(508, 'a').c_str()));
    EXPECT_EQ(0, file_info_set_file_name(&fi, std::string(507, 'a').c_str()));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_user_name_and_path(&fi, nullptr, std::string(512, 'p').c_str()));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_urls(&fi, std::string(1024, 'u').c_str(), nullptr));
    // path (511) + name (507) passes what the file operations hold: a status, no cut path.
    std::string long_path = "/" + std::string(509, 'p') + "/";
    ASSERT_EQ(0, file_info_set_user_name_and_path(&fi, nullptr, long_path.c_str()));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_finish_file(&fi));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_delete_cfg_file(&fi));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_delete_data_file(&fi));
    EXPECT_EQ(0, file_info_save_cfg(&fi));
    EXPECT_EQ(FI_ERR_TOO_LONG, file_info_open_file(&fi));
    file_info_uninit(&fi);
}

// A symbolic link at the name of a temporary file, a state file or the state
// file's temporary copy is never written through, nor read.
TEST_F(FileInfo, LinksInTheDownloadFolderAreNeverFollowed) {
    pwtest::TempDir outside;
    const std::string victim = outside.path() + "/victim";
    pwtest::write_file(victim, std::string("precious"));
    const std::string elsewhere = outside.path() + "/state.cfg";
    ASSERT_EQ(0, symlink(victim.c_str(), (path() + "temp.bin.vx").c_str()));
    ASSERT_EQ(0, symlink((outside.path() + "/made").c_str(), (path() + "dangling.bin.vx").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (path() + "state.bin.vx.cfg").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (path() + "copy.bin.vx.cfg.tmp").c_str()));
    ASSERT_NO_FATAL_FAILURE(write_state(elsewhere,
                                        "{\"version\": 5, \"unit\": 16384, \"size\": 100, \"vx\": 1, \"name\": "
                                        "\"read.bin.vx\", \"origin\": \"\", \"referrer\": \"\", \"block_size\": "
                                        "262144, \"runs\": [[0, 1]]}"));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (path() + "read.bin.vx.cfg").c_str()));

    // Temporary files: the open fails, nothing is made or written outside.
    for (const char* name : {"temp.bin.vx", "dangling.bin.vx"}) {
        FILE_INFO fi;
        Owner owner;
        on_engine([&] {
            init_record(&fi, &owner, path(), name);
            ASSERT_EQ(0, file_info_set_file_size(&fi, 20000));
            EXPECT_EQ(0, put_unit(&fi, 0, 20000));
        });
        ASSERT_TRUE(wait_engine([&] { return !owner.opens.empty(); })) << name;
        EXPECT_EQ(FI_STATE_OPEN_FAILED, owner.opens[0]) << name;
        close_and_uninit(&fi, &owner);
    }
    EXPECT_FALSE(pwtest::file_exists(outside.path() + "/made"));
    // State files and their temporary copies: the link is replaced, not followed.
    for (const char* name : {"state.bin.vx", "copy.bin.vx"}) {
        FILE_INFO fi;
        Owner owner;
        init_record(&fi, &owner, path(), name);
        ASSERT_EQ(0, file_info_set_file_size(&fi, 100));
        EXPECT_EQ(1, file_info_save_cfg(&fi)) << name;
        file_info_uninit(&fi);
        struct stat st {};
        ASSERT_EQ(0, lstat((path() + name + ".cfg").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    // A state file behind a link is not read (nor deleted).
    FILE_INFO fi;
    Owner owner;
    int32_t loaded = -1;
    on_engine([&] {
        init_record(&fi, &owner, path(), nullptr);
        loaded = file_info_load_cfg(&fi, (path() + "read.bin.vx.cfg").c_str());
        file_info_uninit(&fi);
    });
    EXPECT_EQ(0, loaded);
    EXPECT_EQ(0u, file_info_read_cfg_size((path() + "read.bin.vx.cfg").c_str()));
    EXPECT_TRUE(pwtest::file_exists(elsewhere));
    EXPECT_EQ("precious", run_output("cat '" + victim + "'"));
}

TEST_F(FileInfo, FinishKeepsAFileItDidNotMake) {
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "song.mp3.vx");
    EXPECT_EQ(FI_ERR_NO_SOURCE_FILE, file_info_finish_file(&fi));
    pwtest::write_file(path() + "song.mp3.vx", std::string("downloaded"));
    pwtest::write_file(path() + "song.mp3.vx.cfg", std::string("state"));
    pwtest::write_file(path() + "song.mp3", std::string("the user's own"));
    pwtest::write_file(path() + "song(1).mp3", std::string("another of the user's"));
    ASSERT_EQ(0, file_info_finish_file(&fi));
    EXPECT_EQ("the user's own", run_output("cat '" + path() + "song.mp3'"));
    EXPECT_EQ("another of the user's", run_output("cat '" + path() + "song(1).mp3'"));
    EXPECT_EQ("downloaded", run_output("cat '" + path() + "song(2).mp3'"));
    EXPECT_STREQ("song(2).mp3.vx", fi.file_name);
    pwtest::write_file(path() + "song(2).mp3.vx.cfg.tmp", std::string("left by a cut save"));
    EXPECT_EQ(0, file_info_delete_cfg_file(&fi));  // the state file followed the name
    EXPECT_FALSE(pwtest::file_exists(path() + "song(2).mp3.vx.cfg.tmp"));
    EXPECT_FALSE(pwtest::file_exists(path() + "song.mp3.vx.cfg"));
    file_info_remove_vx_suffix(&fi);
    EXPECT_STREQ("song(2).mp3", fi.file_name);
    // Without a clash the target name is taken as it is.
    init_record(&fi, &owner, path(), "doc.vx");
    pwtest::write_file(path() + "doc.vx", std::string("d"));
    ASSERT_EQ(0, file_info_finish_file(&fi));
    EXPECT_TRUE(pwtest::file_exists(path() + "doc"));
    file_info_uninit(&fi);
}

TEST_F(FileInfo, MediaFilesMayKeepThreeBadBlocks) {
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "film.MKV.vx");
    ASSERT_EQ(0, file_info_set_file_size(&fi, 300000000));  // 64 units per block
    const RANGE two{0, 128}, third{640, 64}, fourth{1280, 1};
    EXPECT_EQ(1, file_info_tolerate_bad_range(&fi, &two));
    EXPECT_EQ(1, file_info_tolerate_bad_range(&fi, &third));  // 192 units
    EXPECT_EQ(0, file_info_tolerate_bad_range(&fi, &fourth));
    file_info_uninit(&fi);
    init_record(&fi, &owner, path(), "report.pdf.vx");
    ASSERT_EQ(0, file_info_set_file_size(&fi, 300000000));
    EXPECT_EQ(0, file_info_tolerate_bad_range(&fi, &fourth));
    EXPECT_EQ(3u, fi.media_state);
    file_info_uninit(&fi);
}

TEST_F(FileInfo, HubHashesJudgeBlocksInMemoryAndReadBack) {
    const uint64_t size = 600000;  // blocks [0,16) [16,32) [32,37)
    const auto data = pattern(size);
    std::vector<uint8_t> good(60), bad;
    for (uint32_t b = 0; b < 3; ++b) {
        SHA1_CTX ctx;
        sha1_init(&ctx);
        const uint64_t start = uint64_t(b) * 262144;
        sha1_update(&ctx, data.data() + start, std::min<uint64_t>(262144, size - start));
        sha1_final(&ctx, good.data() + 20 * b);
    }
    bad = good;
    bad[25] ^= 1;  // block 1
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "hub.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, bad.data(), 3, 262144));
        for (uint32_t i = 0; i < 37; ++i) EXPECT_EQ(0, put_unit(&fi, i, size));
        // Each block was judged from memory when its last unit came.
        EXPECT_EQ((std::vector<std::pair<uint32_t, int32_t>>{{0, 1}, {16, 0}, {32, 1}}), owner.blocks);
        const RANGE b1{16, 16};
        EXPECT_EQ(0, file_info_range_is_received(&fi, &b1));
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, good.data(), 3, 262144));
        for (uint32_t i = 16; i < 32; ++i) EXPECT_EQ(0, put_unit(&fi, i, size));
    });
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); }));
    EXPECT_EQ(0, owner.states.back());
    EXPECT_EQ(data, pwtest::read_file(path() + "hub.bin.vx"));
    // Checked again from the file against a hash that does not fit block 1.
    on_engine([&] {
        owner.blocks.clear();
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, bad.data(), 3, 262144));
        EXPECT_EQ(0, file_info_recheck_all_blocks(&fi));
    });
    ASSERT_TRUE(wait_engine([&] { return owner.blocks.size() == 3; }));
    on_engine([&] {
        EXPECT_EQ((std::vector<std::pair<uint32_t, int32_t>>{{0, 1}, {16, 0}, {32, 1}}), owner.blocks);
        EXPECT_EQ((Runs{{0, 16}, {32, 5}}), runs_of(&fi.written_ranges));
        EXPECT_EQ(0, file_info_bcid_complete(&fi));
        uint8_t gcid[20];
        EXPECT_EQ(0, file_info_calc_gcid(&fi, gcid));
    });
    close_and_uninit(&fi, &owner);
}

namespace {

std::atomic<uint32_t> g_preads{0};

int32_t counting_pread(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n) {
    ++g_preads;
    const ssize_t rc = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

}  // namespace

// Blocks whose units go to the disk in order are judged from the hashes of
// those buffers, without reading the file back, good or bad as the hub's
// hashes say; a block written out of order is read back and judged the same.
TEST_F(FileInfo, BlocksWrittenInOrderAreJudgedWithoutReadingThemBack) {
    const uint64_t size = 600000;  // blocks [0,16) [16,32) [32,37)
    const auto data = pattern(size);
    std::vector<uint8_t> hashes(60);
    for (uint32_t b = 0; b < 3; ++b) {
        SHA1_CTX ctx;
        sha1_init(&ctx);
        const uint64_t start = uint64_t(b) * 262144;
        sha1_update(&ctx, data.data() + start, std::min<uint64_t>(262144, size - start));
        sha1_final(&ctx, hashes.data() + 20 * b);
    }
    hashes[25] ^= 1;  // block 1 does not fit
    g_preads = 0;
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PREAD, reinterpret_cast<PW_OVERRIDE_FUNC>(&counting_pread)));
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "stream.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, hashes.data(), 3, 262144));
    });
    // One unit at a time, each written before the next comes: no block is
    // ever whole in memory.
    const auto deliver = [&](uint32_t i) {
        const size_t before = owner.blocks.size();
        uint64_t written = 0;
        on_engine([&] {
            written = range_list_total(&fi.written_ranges);
            ASSERT_EQ(0, put_unit(&fi, i, size));
            file_info_flush(&fi, 1);
        });
        ASSERT_TRUE(wait_engine(
            [&] { return range_list_total(&fi.written_ranges) > written || owner.blocks.size() > before; }));
    };
    for (uint32_t i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(deliver(i));
    ASSERT_TRUE(wait_engine([&] { return owner.blocks.size() == 2; }));
    on_engine([&] {
        EXPECT_EQ((std::vector<std::pair<uint32_t, int32_t>>{{0, 1}, {16, 0}}), owner.blocks);
        EXPECT_EQ((Runs{{0, 16}}), runs_of(&fi.written_ranges));
    });
    EXPECT_EQ(0u, g_preads.load());
    for (uint32_t i = 37; i-- > 32;) ASSERT_NO_FATAL_FAILURE(deliver(i));
    ASSERT_TRUE(wait_engine([&] { return owner.blocks.size() == 3; }));
    on_engine([&] { EXPECT_EQ(1, owner.blocks.back().second); });
    EXPECT_GT(g_preads.load(), 0u);
    close_and_uninit(&fi, &owner);
}

// Without the hub's hashes and with no player waiting for checked data,
// blocks waiting whole in memory are hashed by the file thread on their way
// to the disk, not on the engine thread as they come, and not read back: the
// content ids still equal the file's.
TEST_F(FileInfo, BlocksWithoutHubHashesAreHashedOnTheirWayToTheDisk) {
    const uint64_t size = 600000;  // blocks [0,16) [16,32) [32,37)
    g_preads = 0;
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PREAD, reinterpret_cast<PW_OVERRIDE_FUNC>(&counting_pread)));
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "own.bin.vx");
        fi.hash_on_write = 1;  // as the data manager sets it while no player reads
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        for (uint32_t i = 0; i < 37; ++i) EXPECT_EQ(0, put_unit(&fi, i, size));
        uint8_t gcid[20];
        EXPECT_EQ(0, file_info_calc_gcid(&fi, gcid));  // nothing hashed here yet
    });
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); }));
    uint8_t gcid[20];
    on_engine([&] {
        EXPECT_EQ(0, owner.states.back());
        EXPECT_EQ(1, file_info_calc_gcid(&fi, gcid));
    });
    EXPECT_EQ(0u, g_preads.load());
    const std::string file = path() + "own.bin.vx";
    EXPECT_EQ(pattern(size), pwtest::read_file(file));
    EXPECT_EQ(run_output(tool() + " gcid '" + file + "'"), hex(gcid, 20));
    close_and_uninit(&fi, &owner);
}

TEST_F(FileInfo, BlockMappedStateFileLoadsAndIsRearranged) {
    const uint64_t size = 2 * 262144 + 100;  // blocks 0, 1 and a 100-byte block 2
    const auto want = pattern(size);
    // Slot 0 holds block 1, slot 1 holds block 0; block 2 is nowhere.
    std::vector<uint8_t> slots(want.begin() + 262144, want.begin() + 2 * 262144);
    slots.insert(slots.end(), want.begin(), want.begin() + 262144);
    pwtest::write_file(path() + "map.bin.vx", slots);
    const std::string cfg = path() + "map.bin.vx.cfg";
    const std::string json =
        "{\"version\": 6, \"unit\": 16384, \"size\": 524388, \"vx\": 1, \"name\": \"map.bin.vx\", "
        "\"origin\": \"\", \"referrer\": \"\", \"block_size\": 262144, \"runs\": [[0, 33]], \"bitmap\": \"03\", "
        "\"kind\": 3, \"block_map\": [3, 2, 4294967295, 4294967295, [[1, 1], [0, 1], [0, 0]]]}";
    FILE_INFO fi;
    Owner owner;
    ASSERT_NO_FATAL_FAILURE(load_written_state(&fi, &owner, cfg, json));
    on_engine([&] {
        EXPECT_EQ(3u, fi.kind);
        EXPECT_EQ((Runs{{0, 32}}), runs_of(&fi.written_ranges));  // block 2's unit was not kept
        EXPECT_EQ(0u, fi.kept);
        EXPECT_EQ(0, put_unit(&fi, 32, size));
        EXPECT_EQ(0, file_info_flush(&fi, 1));
    });
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); }));
    EXPECT_EQ(0, owner.states.back());
    std::vector<int32_t> done;
    static std::vector<int32_t>* g_done;
    g_done = &done;
    on_engine([&] {
        EXPECT_EQ(0, file_info_rearrange_blocks(&fi, [](void*, FILE_INFO*, int32_t r) { g_done->push_back(r); }));
    });
    ASSERT_TRUE(wait_engine([&] { return !done.empty(); }));
    EXPECT_EQ(0, done[0]);
    EXPECT_EQ(want, pwtest::read_file(path() + "map.bin.vx"));
    const std::string back = run_output(tool() + " read '" + cfg + "'");
    EXPECT_NE(std::string::npos, back.find("\"block_map\": [3, 3, 4294967295, 4294967295, [[0, 1], [1, 1], [2, 1]]]"))
        << back;
    close_and_uninit(&fi, &owner);
}

TEST_F(FileInfo, ProgressCountsWholeUnitsAndCapsBelowCompletion) {
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "tiny.bin.vx");
    EXPECT_EQ(0u, file_info_get_progress(&fi));  // size unknown
    ASSERT_EQ(0, file_info_set_file_size(&fi, 16385));
    const RANGE both{0, 2};
    range_list_add(&fi.written_ranges, &both, nullptr, nullptr);
    range_list_add(&fi.receiver.received, &both, nullptr, nullptr);
    EXPECT_EQ(99u, file_info_get_progress(&fi));  // 32768 bytes of 16385: 199 % reads 99
    EXPECT_EQ(16385u, file_info_get_written_size(&fi));
    range_list_add(&fi.checked_ranges, &both, nullptr, nullptr);
    EXPECT_EQ(100u, file_info_get_progress(&fi));
    file_info_uninit(&fi);
}

TEST_F(FileInfo, UploadReadsComeFromMemoryOrTheFile) {
    const uint64_t size = 16385;
    FILE_INFO fi;
    Owner owner;
    std::vector<char> buf(kUnit);
    RANGE_DATA_BUFFER first{{0, 1}, kUnit, kUnit, buf.data()};
    RANGE_DATA_BUFFER last{{1, 1}, 1, 1, buf.data()};
    static std::vector<std::pair<int32_t, uint32_t>> reads;
    reads.clear();
    FM_READ_CALLBACK cb = [](FM_FILE*, void*, RANGE_DATA_BUFFER*, int32_t r, uint32_t n) { reads.emplace_back(r, n); };
    on_engine([&] {
        init_record(&fi, &owner, path(), "up.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        ASSERT_EQ(0, put_unit(&fi, 0, size));  // waits in memory: half the file
        EXPECT_EQ(0, file_info_read_for_upload(&fi, &first, cb, &owner));
        EXPECT_EQ(-1, file_info_read_for_upload(&fi, &last, cb, &owner));  // not received
        EXPECT_EQ(-1, file_info_read_for_upload(&fi, &first, nullptr, &owner));
    });
    const auto want = pattern(size);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), reinterpret_cast<const char*>(want.data())));
    on_engine([&] { ASSERT_EQ(0, put_unit(&fi, 1, size)); });
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); }));
    buf.assign(kUnit, 0);
    on_engine([&] { EXPECT_EQ(FI_UPLOAD_READ_STARTED, file_info_read_for_upload(&fi, &last, cb, &owner)); });
    ASSERT_TRUE(wait_engine([&] { return reads.size() == 1; }));
    EXPECT_EQ((std::pair<int32_t, uint32_t>{0, 1}), reads[0]);
    EXPECT_EQ(static_cast<char>(want[16384]), buf[0]);
    close_and_uninit(&fi, &owner);
}

TEST_F(FileInfo, InvalidatingABlockUnderReadBackVoidsItsResult) {
    const uint64_t size = 600000;
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "inv.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        for (uint32_t i = 0; i < 37; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
    });
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty(); }));
    bool voided = false;
    on_engine([&] {
        EXPECT_EQ(0, file_info_recheck_all_blocks(&fi));  // block 0 is read back now
        voided = fi.check_block == 0;
        const RANGE r{0, 4};
        EXPECT_EQ(0, file_info_invalidate_range(&fi, &r));
        EXPECT_EQ(FI_NO_BLOCK, fi.check_block);
        EXPECT_EQ(0u, list_size(&fi.check_queue));
    });
    EXPECT_TRUE(voided);
    // The voided read completes; checking goes on with what is still written.
    ASSERT_TRUE(wait_engine([&] {
        return fi.check_buffer == nullptr && fi.check_block == FI_NO_BLOCK && (fi.check_bits[0] & 0x06) == 0x06;
    }));
    on_engine([&] {
        EXPECT_EQ(0, fi.check_bits[0] & 1);  // block 0 lost units: not checked
        EXPECT_EQ((Runs{{4, 33}}), runs_of(&fi.written_ranges));
    });
    close_and_uninit(&fi, &owner);
}

// Peer bytes land in the entry of the local address, the peer's NAT bits and
// its kind, read from the peer resource record.
TEST_F(FileInfo, PipeBytesAreCountedByTheSourcesClass) {
    const uint32_t lan = inet_addr("192.168.1.5"), wan = inet_addr("203.0.113.9");
    P2P_RESOURCE p2p{};
    RESOURCE http, ftp, bt;
    ASSERT_EQ(0, resource_init(&p2p.base, RESOURCE_TYPE_PEER));
    RESOURCE& peer = p2p.base;
    ASSERT_EQ(0, resource_init(&http, RESOURCE_TYPE_HTTP));
    ASSERT_EQ(0, resource_init(&ftp, RESOURCE_TYPE_FTP));
    ASSERT_EQ(0, resource_init(&bt, RESOURCE_TYPE_BT));
    struct Case {
        bool bad;  // file_info_count_bad_bytes, else file_info_count_pipe_bytes
        uint32_t local_ip;
        RESOURCE* res;
        uint32_t kind;
        uint8_t capability;
        int slot;  // -1: nothing counted
    };
    const Case cases[] = {
        {false, lan, &peer, 1, 0x00, 2},  {false, lan, &peer, 0, 0x00, 3},  {false, lan, &peer, 1, 0x01, 4},
        {false, lan, &peer, 0, 0x01, 5},  {false, lan, &peer, 1, 0x05, 6},  {false, lan, &peer, 0, 0x05, 7},
        {false, lan, &peer, 1, 0x04, 2},  // bit 2 alone: not behind NAT
        {false, wan, &peer, 1, 0x00, 8},  {false, wan, &peer, 0, 0x04, 9},  {false, wan, &peer, 1, 0x01, 10},
        {false, wan, &peer, 0, 0x05, 11}, {false, lan, &peer, 3, 0x01, 12}, {false, wan, &peer, 3, 0x00, 12},
        {false, lan, &peer, 2, 0x00, -1}, {false, wan, &peer, 7, 0x01, -1}, {false, lan, &http, 1, 0x00, -1},
        {false, lan, &bt, 1, 0x00, -1},   {true, lan, &peer, 2, 0x01, 13},  {true, wan, &peer, 3, 0x00, 14},
        {true, lan, &peer, 0, 0x00, 15},  {true, wan, &peer, 7, 0x00, 15},  {true, lan, &http, 2, 0x00, 16},
        {true, wan, &ftp, 3, 0x00, 16},   {true, lan, &bt, 2, 0x00, -1},
    };
    FILE_INFO fi;
    Owner owner;
    init_record(&fi, &owner, path(), "stat.bin.vx");
    uint64_t bytes = 1000;
    for (const Case& c : cases) {
        pw_set_local_ip(c.local_ip);
        p2p.kind = static_cast<uint8_t>(c.kind);
        p2p.capability = c.capability;
        uint64_t want[FI_PIPE_STAT_COUNT];
        std::memcpy(want, file_info_get_pipe_type_stat(&fi), sizeof(want));
        if (c.slot >= 0) want[c.slot] += bytes;
        const int32_t ret =
            c.bad ? file_info_count_bad_bytes(&fi, c.res, bytes) : file_info_count_pipe_bytes(&fi, c.res, bytes);
        EXPECT_EQ(0, ret);
        EXPECT_EQ(0, std::memcmp(want, file_info_get_pipe_type_stat(&fi), sizeof(want)))
            << "kind " << c.kind << " capability " << int(c.capability) << " slot " << c.slot;
        bytes += 1000;
    }
    EXPECT_EQ(0u, fi.pipe_stat[FI_STAT_WRITTEN]);
    EXPECT_EQ(0u, fi.pipe_stat[FI_STAT_DROPPED]);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, file_info_count_pipe_bytes(&fi, nullptr, 1));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, file_info_count_bad_bytes(nullptr, &peer, 1));
    EXPECT_EQ(5u, p2p_resource_get_kind(&http));
    EXPECT_EQ(0u, p2p_resource_get_capability(&http));
    pw_set_local_ip(0);
    file_info_uninit(&fi);
}

// The owner of a play-only task: the player's memory, filled by handing the
// receiver's buffers on, and what it was asked for.
struct PlayOwner : Owner {
    std::map<uint32_t, std::vector<uint8_t>> memory;  // unit -> bytes
    Runs asked;

    static int32_t get_data(void* o, const RANGE* r, LIST* out) {
        auto* self = static_cast<PlayOwner*>(o);
        self->asked.emplace_back(r->index, r->num);
        int32_t found = 0;
        for (uint32_t u = r->index; u < r->index + r->num; ++u) {
            auto it = self->memory.find(u);
            if (it == self->memory.end()) continue;
            void* mem = nullptr;
            EXPECT_EQ(0, pw_malloc(kUnit, &mem));
            std::memcpy(mem, it->second.data(), it->second.size());
            const RANGE one{u, 1};
            EXPECT_EQ(0, data_receiver_buffer_list_add(out, &one, static_cast<char*>(mem),
                                                       static_cast<uint32_t>(it->second.size()), kUnit));
            ++found;
        }
        return found > 0 ? 0 : 18533;  // nothing of the range held
    }

    // Takes every buffer waiting in the receiver, as the play-only data side does.
    void take_from(FILE_INFO* fi) {
        LIST taken;
        list_init(&taken);
        data_receiver_take_all(&fi->receiver, &taken);
        for (LIST_NODE* n = taken.sentinel.next; n != &taken.sentinel; n = n->next) {
            auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
            for (uint32_t k = 0; k < node->range.num; ++k) {
                const uint32_t off = k * kUnit;
                const uint32_t len = std::min(kUnit, node->data_length - off);
                memory[node->range.index + k].assign(node->buffer + off, node->buffer + off + len);
            }
        }
        data_receiver_buffer_list_free_all(&taken);
    }
};

constexpr FILE_INFO_CALLBACKS kPlayCallbacks{Owner::on_open, Owner::on_closed, Owner::on_block, Owner::on_state,
                                             PlayOwner::get_data};

TEST_F(FileInfo, PlayOnlyBlocksAreHashedWithTheOwnersData) {
    const uint64_t size = 600000;  // blocks [0,16) [16,32) [32,37), the last 75712 bytes
    const std::string data_file = path() + "play.bin";
    pwtest::write_file(data_file, pattern(size));
    // Block hashes from an independent SHA-1.
    const std::string hexes = run_output(
        "/usr/bin/python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
        "print(''.join(hashlib.sha1(d[i:i+262144]).hexdigest() for i in range(0,len(d),262144)))\" '" +
        data_file + "'");
    ASSERT_EQ(120u, hexes.size());
    std::vector<uint8_t> good(60);
    for (size_t i = 0; i < 60; ++i) good[i] = static_cast<uint8_t>(std::stoi(hexes.substr(2 * i, 2), nullptr, 16));
    std::vector<uint8_t> bad = good;
    bad[20 + 7] ^= 0x40;  // block 1
    FILE_INFO fi;
    PlayOwner owner;
    using Blocks = std::vector<std::pair<uint32_t, int32_t>>;
    on_engine([&] {
        init_record(&fi, &owner, path(), "play.bin.vx");
        ASSERT_EQ(0, file_info_set_callbacks(&fi, &kPlayCallbacks));
        fi.no_disk = 1;
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, bad.data(), 3, 262144));
        // Block 0: ten units handed on to the player before the block is whole.
        for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        owner.take_from(&fi);
        for (uint32_t i = 10; i < 15; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        EXPECT_TRUE(owner.asked.empty());  // not whole yet
        ASSERT_EQ(0, put_unit(&fi, 15, size));
        EXPECT_EQ((Runs{{0, 10}}), owner.asked);
        EXPECT_EQ((Blocks{{0, 1}}), owner.blocks);
        EXPECT_EQ((Runs{{0, 16}}), runs_of(&fi.checked_ranges));
        // Block 1 does not fit its hub hash: all its units are fetched again.
        for (uint32_t i = 16; i < 28; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        owner.take_from(&fi);
        for (uint32_t i = 28; i < 32; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        EXPECT_EQ((Runs{{0, 10}, {16, 12}}), owner.asked);
        EXPECT_EQ((Blocks{{0, 1}, {16, 0}}), owner.blocks);
        EXPECT_EQ((Runs{{0, 16}}), runs_of(&fi.receiver.received));
        EXPECT_TRUE(runs_of(&fi.receiver.waiting).empty());
        EXPECT_EQ(0u, list_size(&fi.receiver.buffers));
        // The last, short block: the player no longer holds unit 33, so it
        // cannot be hashed and stays unchecked.
        for (uint32_t i = 32; i < 35; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        owner.take_from(&fi);
        owner.memory.erase(33);
        for (uint32_t i = 35; i < 37; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        EXPECT_EQ((Runs{{0, 10}, {16, 12}, {32, 3}}), owner.asked);
        EXPECT_EQ((Blocks{{0, 1}, {16, 0}}), owner.blocks);
        const RANGE last{32, 5};
        EXPECT_EQ(1, file_info_range_is_received(&fi, &last));
        EXPECT_EQ(0, file_info_range_is_checked(&fi, &last));
        // Block 1 fetched again, against the right hashes, partly handed on.
        ASSERT_EQ(0, file_info_set_bcid(&fi, size, 7, good.data(), 3, 262144));
        owner.asked.clear();
        for (uint32_t i = 16; i < 20; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        owner.take_from(&fi);
        for (uint32_t i = 20; i < 32; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        EXPECT_EQ((Runs{{16, 4}}), owner.asked);
        EXPECT_EQ((Blocks{{0, 1}, {16, 0}, {16, 1}}), owner.blocks);
        EXPECT_EQ((Runs{{0, 32}}), runs_of(&fi.checked_ranges));
        EXPECT_EQ(nullptr, fi.fm_file);  // never opened a file
        file_info_uninit(&fi);
    });
    EXPECT_FALSE(pwtest::file_exists(path() + "play.bin.vx"));
}

// The child downloads slowly until it is killed; the state file it leaves
// lets a new process continue with only what was not committed.
TEST(FileInfoResume, KilledMidDownloadResumesFromTheStateFile) {
    pwtest::TempDir dir;
    const std::string folder = dir.path() + "/";
    const uint32_t units = 64;
    const uint64_t size = uint64_t(units) * kUnit - 1000;
    const std::string cfg = folder + "kill.bin.vx.cfg";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        start_modules(dir.path());
        if (asyn_start_thread(nullptr, nullptr, nullptr, nullptr) != 0) _exit(3);
        static FILE_INFO fi;
        static Owner owner;
        on_engine([&] {
            init_record(&fi, &owner, folder, "kill.bin.vx");
            file_info_set_file_size(&fi, size);
        });
        for (uint32_t k = 0; k < units; ++k) {
            const uint32_t i = (k * 37) % units;
            on_engine([&] {
                put_unit(&fi, i, size);
                file_info_flush(&fi, 1);
            });
            usleep(20000);
        }
        for (;;) pause();
    }
    // Kill it once a quarter of the file is committed.
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = file_info_read_cfg_size(cfg.c_str()) >= 16 * kUnit;
        if (!seen) usleep(10000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(WIFSIGNALED(status));

    start_modules(dir.path());
    ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
    FILE_INFO fi;
    Owner owner;
    int32_t loaded = -1;
    uint32_t committed = 0, fetched = 0;
    on_engine([&] {
        init_record(&fi, &owner, folder, nullptr);
        loaded = file_info_load_cfg(&fi, cfg.c_str());
        committed = range_list_total(&fi.written_ranges);
    });
    ASSERT_EQ(1, loaded);
    EXPECT_GE(committed, 16u);
    EXPECT_LT(committed, units);
    // Every committed unit holds its data on disk.
    const auto want = pattern(size);
    const auto disk = pwtest::read_file(folder + "kill.bin.vx");
    on_engine([&] {
        for (RANGE_LIST_NODE* n = fi.written_ranges.head; n != nullptr; n = n->next) {
            const uint64_t a = uint64_t(n->range.index) * kUnit;
            const uint64_t b = std::min<uint64_t>(size, uint64_t(n->range.index + n->range.num) * kUnit);
            ASSERT_LE(b, disk.size());
            EXPECT_TRUE(std::equal(disk.begin() + a, disk.begin() + b, want.begin() + a)) << n->range.index;
        }
        for (uint32_t i = 0; i < units; ++i) {
            const RANGE r{i, 1};
            if (file_info_range_is_written(&fi, &r)) {
                EXPECT_EQ(FI_ERR_ALREADY_RECEIVED, put_unit(&fi, i, size));
                continue;
            }
            EXPECT_EQ(0, put_unit(&fi, i, size));
            ++fetched;
        }
    });
    EXPECT_EQ(units - committed, fetched);
    ASSERT_TRUE(wait_engine([&] { return !owner.states.empty() && owner.states.back() == 0; }));
    on_engine([&] { EXPECT_EQ(100u, file_info_get_progress(&fi)); });
    const size_t closes = owner.closes.size();
    on_engine([&] { EXPECT_EQ(0, file_info_close_file(&fi)); });
    ASSERT_TRUE(wait_engine([&] { return owner.closes.size() > closes; }));
    on_engine([&] {
        EXPECT_EQ(0, file_info_finish_file(&fi));
        EXPECT_EQ(0, file_info_delete_cfg_file(&fi));
        file_info_uninit(&fi);
    });
    EXPECT_EQ(want, pwtest::read_file(folder + "kill.bin"));
    EXPECT_FALSE(pwtest::file_exists(cfg));
    EXPECT_EQ(0, asyn_stop_thread());
    stop_modules();
}

}  // namespace

namespace {

// Units listed in the state file at cfg (0 when there is none).
uint32_t listed_units(const std::string& cfg) {
    return static_cast<uint32_t>(file_info_read_cfg_size(cfg.c_str()) / kUnit);
}

}  // namespace

// Writes completing in quick succession share one state-file save: the file
// lists them within the save interval, and never lists more than is written.
TEST_F(FileInfo, QuickWritesReachTheStateFileTogetherWithinTheInterval) {
    const uint32_t units = 24;
    const uint64_t size = uint64_t(units) * kUnit;
    const std::string cfg = path() + "batch.bin.vx.cfg";
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "batch.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
    });
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < units; ++i) {
        on_engine([&] {
            ASSERT_EQ(0, put_unit(&fi, i, size));
            file_info_flush(&fi, 1);
        });
        ASSERT_TRUE(wait_engine([&] { return range_list_total(&fi.written_ranges) == i + 1; }));
        EXPECT_LE(listed_units(cfg), i + 1);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (took < std::chrono::milliseconds(FI_CFG_SAVE_INTERVAL_MS / 2)) {
        EXPECT_LT(listed_units(cfg), units);  // the last writes wait for the deferred save
    }
    ASSERT_TRUE(wait_engine([&] { return listed_units(cfg) == units; },
                            std::chrono::milliseconds(FI_CFG_SAVE_INTERVAL_MS * 3)));
    close_and_uninit(&fi, &owner);
}

// A process writing fast is killed at random moments, often while a save is
// deferred: the state file it leaves lists only units whose data is on disk,
// and a new record continues from it.
TEST(FileInfoResume, KilledWhileASaveIsDeferredListsOnlyWrittenData) {
    pwtest::TempDir dir;
    const std::string folder = dir.path() + "/";
    const uint32_t units = 96;
    const uint64_t size = uint64_t(units) * kUnit;
    const std::string cfg = folder + "fast.bin.vx.cfg";
    const std::string data = folder + "fast.bin.vx";
    const auto want = pattern(size);
    std::mt19937 rng(11);
    int listed_rounds = 0;
    for (int round = 0; round < 8; ++round) {
        pw_delete_file(cfg.c_str());
        pw_delete_file(data.c_str());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start_modules(dir.path());
            if (asyn_start_thread(nullptr, nullptr, nullptr, nullptr) != 0) _exit(3);
            static FILE_INFO fi;
            static Owner owner;
            on_engine([&] {
                init_record(&fi, &owner, folder, "fast.bin.vx");
                file_info_set_file_size(&fi, size);
            });
            for (uint32_t k = 0; k < units; ++k) {
                const uint32_t i = (k * 37) % units;
                on_engine([&] {
                    put_unit(&fi, i, size);
                    file_info_flush(&fi, 1);
                });
                usleep(15000);
            }
            for (;;) pause();
        }
        for (int i = 0; i < 2000 && !pwtest::file_exists(cfg); ++i) usleep(500);
        usleep(300000 + rng() % 1700000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (!pwtest::file_exists(cfg)) continue;
        start_modules(dir.path());
        ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
        FILE_INFO fi;
        Owner owner;
        int32_t loaded = -1;
        on_engine([&] {
            init_record(&fi, &owner, folder, nullptr);
            loaded = file_info_load_cfg(&fi, cfg.c_str());
        });
        ASSERT_EQ(1, loaded) << "round " << round;
        const auto disk = pwtest::read_file(data);
        on_engine([&] {
            if (range_list_total(&fi.written_ranges) > 0) ++listed_rounds;
            for (RANGE_LIST_NODE* n = fi.written_ranges.head; n != nullptr; n = n->next) {
                const uint64_t a = uint64_t(n->range.index) * kUnit;
                const uint64_t b = uint64_t(n->range.index + n->range.num) * kUnit;
                ASSERT_LE(b, disk.size()) << "round " << round;
                EXPECT_TRUE(std::equal(disk.begin() + a, disk.begin() + b, want.begin() + a))
                    << "round " << round << " unit " << n->range.index;
            }
        });
        ASSERT_TRUE(wait_engine([&] { return !owner.opens.empty(); }));
        const size_t closes = owner.closes.size();
        on_engine([&] { EXPECT_EQ(0, file_info_close_file(&fi)); });
        ASSERT_TRUE(wait_engine([&] { return owner.closes.size() > closes; }));
        on_engine([&] { file_info_uninit(&fi); });
        EXPECT_EQ(0, asyn_stop_thread());
        stop_modules();
    }
    EXPECT_GT(listed_rounds, 0);
}

namespace {

// A disk that forgets what was not synced: units written by pwrite become
// durable only when a sync of the file follows.
struct ForgetfulDisk {
    static inline std::mutex mutex;
    static inline std::vector<uint8_t> written, durable;  // per unit
    static inline uint32_t syncs = 0;

    static int32_t pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
        const ssize_t rc = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (rc < 0) return errno;
        *n = static_cast<uint32_t>(rc);
        std::lock_guard<std::mutex> lock(mutex);
        for (uint64_t u = (offset + kUnit - 1) / kUnit; (u + 1) * kUnit <= offset + uint64_t(rc); ++u) {
            if (u < written.size()) written[u] = 1;
        }
        return 0;
    }
    static int32_t sync(int32_t fd) {
        std::vector<uint8_t> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = written;
        }
        if (::fdatasync(fd) != 0) return errno;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t u = 0; u < now.size(); ++u) durable[u] |= now[u];
        ++syncs;
        return 0;
    }
};

// The units the state file lists (empty when there is none).
std::vector<uint32_t> listed(const std::string& cfg) {
    std::vector<uint32_t> out;
    const auto bytes = pwtest::read_file(cfg);
    FI_CFG_DATA data{};
    if (bytes.empty() || file_info_parse_cfg(bytes.data(), static_cast<uint32_t>(bytes.size()), &data) != 1) return out;
    for (uint32_t r = 0; r < data.run_count; ++r) {
        uint32_t index = 0, num = 0;
        std::memcpy(&index, data.runs + 8 * r, 4);
        std::memcpy(&num, data.runs + 8 * r + 4, 4);
        for (uint32_t k = 0; k < num; ++k) out.push_back(index + k);
    }
    return out;
}

}  // namespace

// Data is written without a flush per write; the state file, checked again
// and again while writes go on, lists only units a sync made durable, and
// in the end every unit, with a handful of syncs rather than one a write.
TEST_F(FileInfo, TheStateFileListsOnlyUnitsASyncMadeDurable) {
    const uint32_t units = 64;
    const uint64_t size = uint64_t(units) * kUnit;
    const std::string cfg = path() + "durable.bin.vx.cfg";
    {
        std::lock_guard<std::mutex> lock(ForgetfulDisk::mutex);
        ForgetfulDisk::written.assign(units, 0);
        ForgetfulDisk::durable.assign(units, 0);
        ForgetfulDisk::syncs = 0;
    }
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PWRITE, reinterpret_cast<PW_OVERRIDE_FUNC>(&ForgetfulDisk::pwrite)));
    ASSERT_EQ(0, pw_set_override(PW_SLOT_FILE_SYNC, reinterpret_cast<PW_OVERRIDE_FUNC>(&ForgetfulDisk::sync)));
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "durable.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
    });
    const auto check_listed = [&] {
        const auto units_listed = listed(cfg);  // read before the durable set, which only grows
        std::lock_guard<std::mutex> lock(ForgetfulDisk::mutex);
        for (uint32_t u : units_listed) {
            ASSERT_LT(u, units);
            EXPECT_TRUE(ForgetfulDisk::durable[u]) << "unit " << u << " listed before a sync";
        }
    };
    for (uint32_t k = 0; k < units; ++k) {
        const uint32_t i = (k * 29) % units;
        on_engine([&] {
            ASSERT_EQ(0, put_unit(&fi, i, size));
            file_info_flush(&fi, 1);
        });
        check_listed();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(wait_engine([&] { return listed(cfg).size() == units; },
                            std::chrono::milliseconds(FI_CFG_SAVE_INTERVAL_MS * 10)));
    check_listed();
    {
        std::lock_guard<std::mutex> lock(ForgetfulDisk::mutex);
        EXPECT_GE(ForgetfulDisk::syncs, 1u);
        EXPECT_LT(ForgetfulDisk::syncs, units / 2) << "a sync per write";
    }
    close_and_uninit(&fi, &owner);
    pw_clear_overrides();
}

// A checkpoint's state file is written by the file thread after its slow
// sync; a save on the engine thread meanwhile, which lists more, is neither
// held up by that sync nor replaced by the older checkpoint afterwards.
struct SlowSync {
    static inline std::atomic<int> in_sync{0};
    static inline std::atomic<bool> release{false};
    static inline std::atomic<long> engine_tid{0};
    static int32_t sync(int32_t fd) {
        // Only the file thread's syncs wait; the engine thread's own go through.
        if (::syscall(SYS_gettid) != engine_tid.load()) {
            ++in_sync;
            for (int i = 0; i < 1000 && !release.load(); ++i) pw_sleep_ms(5);
        }
        return ::fdatasync(fd) == 0 ? 0 : errno;
    }
};

TEST_F(FileInfo, ASaveDuringACheckpointIsNotReplacedByTheCheckpointsOlderList) {
    const uint32_t units = 8;
    const uint64_t size = uint64_t(units) * kUnit;
    const std::string cfg = path() + "overtaken.bin.vx.cfg";
    SlowSync::in_sync = 0;
    SlowSync::release = false;
    on_engine([] { SlowSync::engine_tid = ::syscall(SYS_gettid); });
    ASSERT_EQ(0, pw_set_override(PW_SLOT_FILE_SYNC, reinterpret_cast<PW_OVERRIDE_FUNC>(&SlowSync::sync)));
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "overtaken.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        fi.cfg_saved_ms = pw_now_ms() - FI_CFG_SAVE_INTERVAL_MS;  // the next write starts a checkpoint
        ASSERT_EQ(0, put_unit(&fi, 0, size));
        file_info_flush(&fi, 1);
    });
    ASSERT_TRUE(wait_engine([&] { return fi.checkpoint_syncing == 1; }));
    ASSERT_TRUE(wait_engine([&] { return SlowSync::in_sync.load() == 1; }));
    on_engine([&] {
        ASSERT_EQ(0, put_unit(&fi, 1, size));
        file_info_flush(&fi, 1);
    });
    ASSERT_TRUE(wait_engine([&] { return range_list_total(&fi.written_ranges) == 2; }));
    on_engine([&] { file_info_save_cfg(&fi); });
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), listed(cfg));
    SlowSync::release = true;
    ASSERT_TRUE(wait_engine([&] { return fi.checkpoint_syncing == 0; }));
    on_engine([] {});  // the checkpoint's completion has run
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), listed(cfg));
    close_and_uninit(&fi, &owner);
    pw_clear_overrides();
}

// A flush for memory writes complete blocks first and keeps a partly received
// one while that frees half of what waits; asked again while that batch is
// being written, it waits for its completion and then writes what came since.
TEST_F(FileInfo, FlushForMemoryWritesCompleteBlocksAndWaitsForTheBatchInFlight) {
    const uint64_t size = 64 * kUnit;  // 256 KiB blocks of 16 units
    FILE_INFO fi;
    Owner owner;
    on_engine([&] {
        init_record(&fi, &owner, path(), "memory.bin.vx");
        ASSERT_EQ(0, file_info_set_file_size(&fi, size));
        ASSERT_EQ(0, put_unit(&fi, 63, size));
        file_info_flush(&fi, 1);
    });
    ASSERT_TRUE(wait_engine([&] { return range_list_total(&fi.written_ranges) == 1; }));
    on_engine([&] {
        for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        ASSERT_EQ(0, file_info_flush_for_memory(&fi));
        EXPECT_EQ((Runs{{16, 4}}), runs_of(&fi.receiver.waiting));
        EXPECT_EQ(1u, fi.writes_in_flight);
        for (uint32_t i = 20; i < 24; ++i) ASSERT_EQ(0, put_unit(&fi, i, size));
        ASSERT_EQ(0, file_info_flush_for_memory(&fi));
        EXPECT_EQ((Runs{{16, 8}}), runs_of(&fi.receiver.waiting));  // deferred
    });
    ASSERT_TRUE(wait_engine([&] { return range_list_total(&fi.written_ranges) == 25; }));
    on_engine([&] {
        EXPECT_EQ((Runs{{0, 24}, {63, 1}}), runs_of(&fi.written_ranges));
        EXPECT_TRUE(runs_of(&fi.receiver.waiting).empty());
        EXPECT_EQ(0u, fi.writes_in_flight);
    });
    close_and_uninit(&fi, &owner);
}
