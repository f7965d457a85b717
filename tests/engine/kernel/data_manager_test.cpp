/*
 * Drives the data manager the way a task would: fake sources deliver chosen bytes through a real
 * pipe interface, and the file that ends up on disk is compared with the source bytes by hashers
 * outside the engine. A test builds a Download, runs init and add_source inside on_engine,
 * delivers ranges, and polls the status, because writing, checking and renaming go on after a
 * delivery returns. Data flows from content_ into a pool buffer, through the pipe interface into
 * the data manager, and from there to the ".vx" file and its ".vx.cfg" state file. The Downloads
 * of a test share one 2 MiB buffer pool, so a buffer that is not given back shrinks what later
 * deliveries can get. A Download has to be stopped while the engine thread still runs.
 */
#include "engine/kernel/data_manager.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "engine/kernel/data_buffer_test_hooks.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/settings.h"

namespace {

using namespace kerneltest;

constexpr uint32_t kBlockUnits = 16;  // 256 KiB blocks below 128 MiB
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Copies the list into (index, num) pairs in list order, so that one EXPECT_EQ compares the
// complete list and prints it on failure. {{0, 1}, {2, 1}} means that units 0 and 2 are present
// and unit 1 is missing.
Runs runs_of(const RANGE_LIST* list) {
    Runs v;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) v.emplace_back(n->range.index, n->range.num);
    return v;
}

// Reading through standard input keeps the file's name out of the output, and the cut leaves the
// 40 hex digits. The path stands in single quotes, so a name holding a single quote would break
// the command.
std::string sha1_of(const std::string& file) { return run_output("sha1sum < '" + file + "' | cut -c1-40"); }

// Turns two hex digits at a time into a byte; a lone character at the end, such as a trailing
// newline, is ignored. A pair that does not start with a hex digit makes std::stoi throw. The
// hashes of eight blocks are 320 digits and give 160 bytes.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// One source with its pipe, bound to a data manager through the P2SP table.
// The record has the room of an HTTP resource, whose type readers look past
// the common head; only the head is filled.
struct Source {
    HTTP_RESOURCE whole{};
    // A reference into the same object: a copied Source would still refer to the res of the one it
    // was copied from, and the pipe keeps working with that address. Sources are therefore built
    // in place and handed around by pointer.
    RESOURCE& res = whole.base;
    DATA_PIPE pipe{};
};

// One download: a data manager, its pipe interface, its sources and the
// bytes the file must end up with. Everything but the constructor runs on
// the engine thread.
class Download {
  public:
    Download(uint64_t size, std::string folder, std::string name)
        : size_(size), folder_(std::move(folder)), name_(std::move(name)), content_(pattern(size)) {}
    // A failed ASSERT leaves the test body before its own stop(), so the destructor makes up for
    // it. Stopping needs the engine thread; when that is not running, only the pipes are
    // uninitialised. After a regular stop() both steps do nothing.
    ~Download() {
        if (!released_ && asyn_is_running() == 1) stop();
        release();
    }

    // Call it on the engine thread before add_source, which needs both the manager and the
    // interface. An empty name is passed as null, so that the name has to come from the URL. A
    // failing ASSERT returns from init alone; the caller's closure carries on.
    void init(const std::string& url = "http://127.0.0.1:1/file") {
        ASSERT_EQ(0, data_manager_init(dm_.get(), nullptr));
        ASSERT_EQ(0, pipe_interface_init(&iface_, PIPE_KIND_P2SP, -1, nullptr, pipe_interface_get_p2sp_ops()));
        ASSERT_EQ(0, data_manager_set_file_and_urls(dm_.get(), name_.empty() ? nullptr : name_.c_str(), folder_.c_str(),
                                                    url.c_str(), nullptr));
    }
    // FTP sources get an HTTP pipe too; only a peer gets a peer pipe. The returned pointer stays
    // good while more sources are added, because a deque does not move its elements when it grows
    // at the end.
    Source* add_source(uint32_t type, bool origin = false) {
        Source& s = sources_.emplace_back();
        resource_init(&s.res, type);
        data_pipe_init(&s.pipe, type == RESOURCE_TYPE_PEER ? PIPE_TYPE_PEER : PIPE_TYPE_HTTP, &s.res, dm_.get());
        data_pipe_set_interface(&s.pipe, &iface_);
        if (origin) data_manager_set_origin_res(dm_.get(), &s.res);
        return &s;
    }
    // Units [index, index + num) from s (num <= 5): data_len bytes (all the
    // file holds there when 0); corrupt flips the first byte. The buffer is
    // taken through the pipe interface like a pipe does; a refused buffer
    // gives the refusal and delivers nothing.
    int32_t deliver(Source* s, uint32_t index, uint32_t num, uint32_t data_len = 0, bool corrupt = false) {
        const uint64_t start = uint64_t(index) * kUnit;
        // A length of 0 becomes what the file really holds in the range. With 699512 bytes, units
        // 40 to 42 start at 655360 and give 44152 bytes instead of 49152. The range must start
        // inside the file in this case, since size_ - start is unsigned and would wrap; callers
        // that go past the end pass a length of their own.
        if (data_len == 0) data_len = static_cast<uint32_t>(std::min<uint64_t>(num * kUnit, size_ - start));
        char* buf = nullptr;
        // Asks for enough room even when the data is longer than the range: one unit with 3 *
        // kUnit bytes takes a buffer of three units. The pool may raise len to whole units, and
        // that value must go back with the buffer in the put.
        uint32_t len = std::max(data_len, num * kUnit);
        const int32_t ret = pipe_interface_get_data_buffer(&s->pipe, &buf, &len);
        // The buffer decides here, not the return value, because the pool can give a buffer
        // together with the advice to flush. The -1 keeps a missing buffer with a return of 0 from
        // passing for a delivery.
        if (buf == nullptr) return ret != 0 ? ret : -1;
        // Positions past the end of the file get a filler byte, so a test can deliver too much
        // without reading beyond content_. The bound also covers a buffer that came back shorter
        // than the data.
        for (uint32_t i = 0; i < std::min(data_len, len); ++i) {
            buf[i] = static_cast<char>(start + i < size_ ? content_[start + i] : 0x5A);
        }
        // Inverting the bits changes the byte whatever its value was, whereas writing a fixed
        // value could happen to match the content.
        if (corrupt) buf[0] = static_cast<char>(~buf[0]);
        const RANGE r{index, num};
        // The put takes the buffer over and sets the pointer to null, also when it drops the data.
        // A return of 0 therefore does not prove that the bytes were kept; tests look at the
        // received ranges or the dropped counter for that.
        const int32_t put = pipe_interface_put_data(&s->pipe, &r, &buf, data_len, len, &s->res);
        EXPECT_EQ(nullptr, buf);
        return put;
    }
    // Delivers from s everything the data side still wants, in pieces of 5
    // units; stops at a refused buffer (the pipe waits for the next round).
    void fetch_missing(Source* s) {
        // The wanted ranges are collected in a list of this function's own, so the deliveries
        // below can change the manager's lists while the loop walks this one. It has to be cleared
        // at the end to give its nodes back.
        RANGE_LIST want;
        range_list_init(&want);
        data_manager_get_priority_ranges(dm_.get(), &want);
        bool refused = false;
        for (RANGE_LIST_NODE* n = want.head; n != nullptr && !refused; n = n->next) {
            for (uint32_t i = n->range.index; i < n->range.index + n->range.num && !refused; i += 5) {
                // Five units is the largest buffer of the small pool. A run of 16 units goes out
                // as 5, 5, 5 and 1.
                const uint32_t num = std::min<uint32_t>(5, n->range.index + n->range.num - i);
                // Only the cap ends the round, since further requests would meet the same full
                // pool. Other errors do not stop the loop; they show up later in the status.
                refused = deliver(s, i, num) == DATA_ERR_BUFFER_CAP;
            }
        }
        range_list_clear(&want);
    }
    // Stops the data side and waits (from the test thread) until it closed.
    void stop() {
        if (released_) return;
        // Closing goes on in the engine after data_manager_uninit returns, so the test thread
        // polls until the field stopped reads 0. The wait must be outside on_engine, or it would
        // hold up the very thread that has to do the closing. The pipes are uninitialised after
        // that.
        on_engine([&] { data_manager_uninit(dm_.get()); });
        EXPECT_TRUE(wait_engine([&] { return dm_->stopped == 0; }));
        release();
    }

    DATA_MANAGER* dm() { return dm_.get(); }
    const std::vector<uint8_t>& content() const { return content_; }
    uint64_t size() const { return size_; }

  private:
    void release() {
        if (released_) return;
        // Set before the loop, and checked by stop() and the destructor, so that the pipes are
        // uninitialised once however often the two are called.
        released_ = true;
        for (Source& s : sources_) data_pipe_uninit(&s.pipe);
    }
    uint64_t size_;
    std::string folder_, name_;
    std::vector<uint8_t> content_;
    // Declared before iface_ and sources_, which makes it outlive them: members are destroyed in
    // reverse order, and the pipes hold a pointer to this manager.
    std::unique_ptr<DATA_MANAGER> dm_ = std::make_unique<DATA_MANAGER>();
    PIPE_INTERFACE iface_{};
    std::deque<Source> sources_;
    bool released_ = false;
};

class DataManager : public KernelFileTest {
  protected:
    void before_start() override {
        KernelFileTest::before_start();
        // The memory rules are shown on a small pool: 2 MiB with buffers of
        // at most five units.
        settings_set_int("data_buffer.max_block", 5);
        // 2097152 bytes are 128 units, which is room for 25 buffers of five units. The limits are
        // set ahead of data_manager_module_init; the burst and cap tests below depend on this
        // small cap being in force.
        settings_set_int("data_buffer.max_alloc_buffer_size", 2097152);
        settings_set_int("data_buffer.max_cache_buffer_size", 524288);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, pipe_interface_tables_fill());
    }
    // Undoes before_start in reverse: the pipe interface tables first, then the data manager
    // module, then the base class.
    void after_stop() override {
        pipe_interface_tables_clear();
        data_manager_module_uninit();
        KernelFileTest::after_stop();
    }
    uint32_t status(Download& d) {
        uint32_t s = 0;
        on_engine([&] { s = data_manager_get_status(d.dm()); });
        return s;
    }
    // Rounds of "fetch what is missing from s" until the data side reaches a
    // final status; that status.
    uint32_t complete_from(Download& d, Source* s) {
        // Fetching and reading the status happen in one closure, while the sleep is outside it and
        // leaves the engine thread free to write and check. After 2000 rounds the result is still
        // DM_STATUS_RUNNING, so a download that hangs fails the caller's comparison instead of
        // blocking the run. Whatever status is not running ends the loop, including
        // DM_STATUS_PLAY_WAIT.
        uint32_t st = DM_STATUS_RUNNING;
        for (int round = 0; round < 2000 && st == DM_STATUS_RUNNING; ++round) {
            on_engine([&] {
                d.fetch_missing(s);
                st = data_manager_get_status(d.dm());
            });
            if (st == DM_STATUS_RUNNING) std::this_thread::sleep_for(2ms);
        }
        return st;
    }
    // The same file is overwritten by each call, so its hash has to be taken before the next
    // download writes its own content there.
    std::string source_file(const Download& d) {
        const std::string file = dir_.path() + "/source.oracle";
        pwtest::write_file(file, d.content());
        return file;
    }
    // The block hashes of the source, by an independent hasher.
    std::vector<uint8_t> block_hashes(const Download& d) {
        // Hashing with Python keeps an error in the engine's own hashing from cancelling itself
        // out. The script cuts the file into 262144-byte blocks, the last one possibly shorter,
        // and prints the digests as one string. It fits only files whose blocks have that size.
        const std::string file = source_file(d);
        return unhex(
            run_output("/usr/bin/python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                       "print(''.join(hashlib.sha1(d[i:i+262144]).hexdigest() for i in "
                       "range(0,len(d),262144)))\" '" +
                       file + "'"));
    }
};

// ---- data through the pipe interface ----

TEST_F(DataManager, PiecesInAnyOrderGiveTheSourceBytesOnDisk) {
    const uint64_t size = 43 * kUnit - 5000;  // three blocks, a short last unit
    struct Step {
        uint32_t index, num, len;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // from the second source, before the origin completes the rest
        uint64_t dropped;         // bytes the data side had to drop
        uint64_t again;           // bytes kept twice (a range only partly received before)
    };
    // 699512 bytes in total less 42 units (688128 bytes) leave 11384 bytes in unit 42, the last
    // one.
    const uint32_t last_len = static_cast<uint32_t>(size - 42ull * kUnit);
    // In "overlaps", {2, 4} is kept whole although units 2 and 3 were there, which gives the two
    // units kept again; {12, 2} lies entirely inside {10, 5} and is the two units dropped. In
    // "short writes", the 100 bytes beyond two whole units are cut without being counted, and the
    // lone 1000 bytes are counted as dropped. In the last step of "the end of the file", units 39
    // to 42 carry one byte more than the file holds, so the complete piece goes.
    const Case cases[] = {
        {"backwards", {{40, 3, 0}, {35, 5, 0}, {30, 5, 0}, {20, 5, 0}, {0, 5, 0}}, 0, 0},
        {"overlaps", {{0, 4, 0}, {2, 4, 0}, {10, 5, 0}, {12, 2, 0}}, 2 * kUnit, 2 * kUnit},
        {"duplicates", {{7, 3, 0}, {7, 3, 0}, {7, 1, 0}}, 4 * kUnit, 0},
        // Short: the whole units are kept, a piece of less than one is dropped.
        {"short writes keep whole units", {{0, 3, 2 * kUnit + 100}, {20, 2, 1000}}, 1000, 0},
        {"longer than the range", {{5, 1, 3 * kUnit}}, 0, 0},
        // At the end only the last unit may be short; data past the end is dropped whole.
        {"the end of the file",
         {{42, 1, last_len}, {41, 2, 0}, {39, 4, 3 * kUnit + last_len + 1}},
         3 * kUnit + last_len + 1,
         last_len},
        {"past the end", {{43, 1, 100}, {42, 2, 2 * kUnit}}, 100 + 2 * kUnit, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(n++) + ".bin";
        Download d(size, path(), name);
        Source *origin = nullptr, *other = nullptr;
        on_engine([&] {
            d.init();
            origin = d.add_source(RESOURCE_TYPE_HTTP, true);
            other = d.add_source(RESOURCE_TYPE_FTP);
            EXPECT_EQ(0, pipe_interface_set_file_size(&other->pipe, size));
            for (const Step& s : c.steps) EXPECT_EQ(0, d.deliver(other, s.index, s.num, s.len));
            // Checked in the closure that made the deliveries, before the origin's fetches could
            // add to the counter.
            EXPECT_EQ(c.dropped, data_manager_get_pipe_type_stat(d.dm())[FI_STAT_DROPPED]) << c.what;
        });
        EXPECT_EQ(DM_STATUS_FINISHED, complete_from(d, origin));
        EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + name));
        EXPECT_FALSE(pwtest::file_exists(path() + name + ".vx"));
        EXPECT_FALSE(pwtest::file_exists(path() + name + ".vx.cfg"));
        uint8_t cid[20];
        on_engine([&] {
            EXPECT_STREQ(name.c_str(), d.dm()->file.file_name);
            ASSERT_EQ(1, data_manager_get_cid(d.dm(), cid));
            uint64_t server = 0, peer = 1;
            data_manager_get_dispatch_stat(d.dm(), &server, &peer, nullptr, nullptr);
            // Each byte of the file counts once for the source that brought it, and bytes accepted
            // a second time count again. For "overlaps" that is 699512 + 32768. FTP counts as a
            // server here, so the peer figure stays 0.
            EXPECT_EQ(size + c.again, server) << c.what;  // HTTP and FTP bytes that were kept
            EXPECT_EQ(0u, peer);
        });
        EXPECT_EQ(run_output(tool() + " cid '" + path() + name + "'"), hex(cid, 20));
        d.stop();
    }
}

// 40000 bytes are two whole units and 7232 bytes in unit 2. That length is right for unit 2, but
// as data for unit 1 it is less than a unit and is dropped. From 20000 bytes for units 0 and 1,
// unit 0 is kept and the remaining 3616 bytes are cut without counting, which is why the counter
// stays at 7232.
TEST_F(DataManager, EdgesOfWhatAPutKeeps) {
    Download d(40000, path(), "small.bin");
    Source* s = nullptr;
    on_engine([&] {
        d.init();
        s = d.add_source(RESOURCE_TYPE_HTTP, true);
        ASSERT_EQ(0, data_manager_set_file_size(d.dm(), 40000));
        RANGE_LIST* got = data_manager_get_received_ranges(d.dm());
        EXPECT_EQ(0, d.deliver(s, 2, 1, 7232));   // the short last unit
        EXPECT_EQ(0, d.deliver(s, 1, 1, 7232));   // cut to nothing
        EXPECT_EQ(0, d.deliver(s, 0, 2, 20000));  // one whole unit kept
        // The extra parentheses are needed: without them the macro would take the commas inside
        // the braces as separators between its arguments.
        EXPECT_EQ((Runs{{0, 1}, {2, 1}}), runs_of(got));
        EXPECT_EQ(7232u, data_manager_get_pipe_type_stat(d.dm())[FI_STAT_DROPPED]);
        // A buffer shorter than its data and an index that names no unit are dropped whole.
        char* buf = nullptr;
        uint32_t len = kUnit;
        ASSERT_EQ(0, data_manager_get_data_buffer(d.dm(), &buf, &len));
        const RANGE r{1, 1};
        // Claims two units of data in a buffer of one. It must be refused before the data is read,
        // and the buffer must still be taken back.
        EXPECT_EQ(0, data_manager_put_data(d.dm(), &r, &buf, 2 * kUnit, kUnit, &s->res));
        EXPECT_EQ(nullptr, buf);
        ASSERT_EQ(0, data_manager_get_data_buffer(d.dm(), &buf, &len));
        const RANGE none{0xFFFFFFFFu, 1};
        EXPECT_EQ(0, data_manager_put_data(d.dm(), &none, &buf, kUnit, kUnit, &s->res));
        EXPECT_EQ((Runs{{0, 1}, {2, 1}}), runs_of(got));
    });
    d.stop();
    // Before the size is known, a range claims the units its data covers.
    Download open_end(10 * kUnit, path(), "open_end.bin");
    on_engine([&] {
        open_end.init();
        Source* src = open_end.add_source(RESOURCE_TYPE_HTTP, true);
        // kUnit + 10 bytes claim units 0 and 1, rounded up, and not the three units the range
        // names. With the size known the ten extra bytes would be cut, but here they could be the
        // end of the file. The next delivery names one unit, and its data covers 6 and 7.
        EXPECT_EQ(0, open_end.deliver(src, 0, 3, kUnit + 10));
        EXPECT_EQ(0, open_end.deliver(src, 6, 1, 2 * kUnit));
        EXPECT_EQ((Runs{{0, 2}, {6, 2}}), runs_of(data_manager_get_received_ranges(open_end.dm())));
    });
    open_end.stop();
    // After the stop everything is dropped.
    DATA_BUFFER_COUNTERS c{};
    on_engine([&] { data_buffer_get_counters(&c); });
    // Buffers waiting in the cache count as allocated, so equal figures mean that none is still in
    // use after both downloads stopped.
    EXPECT_EQ(c.allocated, c.cached);  // every buffer came back
}

TEST_F(DataManager, SizesFromPipesAndTheHub) {
    Download d(0, path(), "sizes.bin");
    on_engine([&] {
        d.init();
        Source* origin = d.add_source(RESOURCE_TYPE_HTTP, true);
        Source* other = d.add_source(RESOURCE_TYPE_HTTP);
        DATA_MANAGER* dm = d.dm();
        EXPECT_EQ(DM_ERR_SIZE, data_manager_set_file_size(dm, 0));
        // A small size from a pipe is refused while file information could still come, and the
        // known size stays 0. After data_manager_set_no_file_info the same call succeeds.
        EXPECT_EQ(DM_ERR_SMALL_SIZE_EARLY, pipe_interface_set_file_size(&other->pipe, 1000));
        EXPECT_EQ(0u, data_manager_get_file_size(dm));
        EXPECT_EQ(0, data_manager_set_no_file_info(dm));
        EXPECT_EQ(0, pipe_interface_set_file_size(&other->pipe, 1000));
        EXPECT_EQ(1000u, pipe_interface_get_file_size(&other->pipe));
        EXPECT_EQ(0, data_manager_set_file_size(dm, 1000));  // the same size
        // The content-id sample of a small file is all of it, and is needed first.
        RANGE_LIST need;
        range_list_init(&need);
        EXPECT_EQ(0, data_manager_get_need_ranges(dm, &need));
        EXPECT_EQ((Runs{{0, 1}}), runs_of(&need));
        range_list_clear(&need);
        (void)origin;
    });
    d.stop();

    Download big(2000000, path(), "big.bin");
    on_engine([&] {
        big.init();
        Source* origin = big.add_source(RESOURCE_TYPE_HTTP, true);
        Source* other = big.add_source(RESOURCE_TYPE_PEER);
        DATA_MANAGER* dm = big.dm();
        ASSERT_EQ(0, data_manager_set_file_size(dm, 2000000));
        EXPECT_EQ(0, big.deliver(other, 0, 5));
        EXPECT_EQ(0, big.deliver(origin, 5, 5));
        // Once a size is known, a small one that differs is refused and changes nothing. A larger
        // one, as below, replaces it and throws away the ten units received so far.
        EXPECT_EQ(DM_ERR_SMALL_SIZE_CONFLICT, pipe_interface_set_file_size(&other->pipe, 5000));
        EXPECT_EQ(0u, data_manager_size_changed(dm));
        // A larger size: the download starts over, from the origin only.
        EXPECT_EQ(0, pipe_interface_set_file_size(&origin->pipe, 3000000));
        EXPECT_EQ(3000000u, data_manager_get_file_size(dm));
        EXPECT_EQ(1u, data_manager_size_changed(dm));
        EXPECT_EQ(0u, range_list_size(data_manager_get_received_ranges(dm)));
        // The delivery returns 0 although its data is ignored; only the received ranges show that
        // nothing but the origin's units 10 to 14 counts after the restart.
        EXPECT_EQ(0, big.deliver(other, 0, 5));
        EXPECT_EQ(0, big.deliver(origin, 10, 5));
        EXPECT_EQ((Runs{{10, 5}}), runs_of(data_manager_get_received_ranges(dm)));
        // The hub disagrees with the known size.
        uint8_t hashes[20 * 12] = {};
        // 3000000 bytes in blocks of 262144 make 12 hashes, so this table would fit the known
        // size; it is the stated 2000000 that gets it refused. The two calls below state the right
        // size and fail on the number of hashes and on the block size.
        EXPECT_EQ(DM_ERR_SIZE, data_manager_set_origin_file_info(dm, 7, hashes, 12, 262144, 2000000));
        EXPECT_EQ(0, dm->file.bcid_from_hub);
        // A table that does not describe the file is refused.
        EXPECT_EQ(ERR_INVALID_ARGUMENT, data_manager_set_origin_file_info(dm, 7, hashes, 3, 262144, 3000000));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, data_manager_set_origin_file_info(dm, 7, hashes, 12, 262145, 3000000));
    });
    big.stop();
}

// ---- checks, blame and abandonment ----

TEST_F(DataManager, ASourceOfBadBlocksIsAbandonedWhileAGoodOneCompletes) {
    // The limit is counted in failed blocks: a peer is still in its first state after three and
    // abandoned with the fourth, an FTP source with the fifth.
    struct Case {
        uint32_t type;
        uint32_t limit;  // bad blocks after which the source is abandoned
        uint32_t stat;   // its bad-bytes counter
    };
    for (const Case& c :
         {Case{RESOURCE_TYPE_PEER, 4, FI_STAT_BAD_OTHER}, Case{RESOURCE_TYPE_FTP, 5, FI_STAT_BAD_SERVER}}) {
        SCOPED_TRACE(c.type);
        const uint64_t size = 8 * 262144 - 12345;
        const std::string name = "blamed" + std::to_string(c.type) + ".bin";
        Download d(size, path(), name);
        const std::vector<uint8_t> hashes = block_hashes(d);
        ASSERT_EQ(8u * 20, hashes.size());
        Source *good = nullptr, *bad = nullptr;
        on_engine([&] {
            d.init();
            good = d.add_source(RESOURCE_TYPE_HTTP, true);
            bad = d.add_source(c.type);
            ASSERT_EQ(0, data_manager_set_origin_file_info(d.dm(), 1, hashes.data(), 8, 262144, size));
            // The bad source delivers whole blocks, each with one wrong byte.
            for (uint32_t b = 0; b < c.limit; ++b) {
                // Four pieces of four units fill block b, and the third one, starting at its unit
                // 8, has its first byte flipped. The checks right after this loop run in the same
                // closure, so they rely on the block being hashed and blamed before the last
                // delivery returns.
                for (uint32_t u = 0; u < kBlockUnits; u += 4)
                    EXPECT_EQ(0, d.deliver(bad, b * kBlockUnits + u, 4, 0, u == 8));
                EXPECT_EQ(b + 1, bad->res.bad_data_count);
                EXPECT_EQ(b + 1 < c.limit ? RESOURCE_STATE_NEW : RESOURCE_STATE_ABANDONED, bad->res.state);
                // The block is wanted again and is to avoid the suspect.
                const RANGE block{b * kBlockUnits, kBlockUnits};
                EXPECT_EQ(0, data_manager_range_is_received(d.dm(), &block));
                DISPATCHER_DATA_OPS ops{};
                data_manager_get_dispatcher_ops(d.dm(), &ops);
                CORRECT_MANAGER* cm = nullptr;
                ops.get_error_blocks(ops.user_data, &cm);
                ASSERT_NE(nullptr, cm);
                EXPECT_EQ(b + 1, list_size(&cm->error_blocks));
            }
            // The complete block counts as bad, not just the wrong byte: four blocks for the peer
            // are 1048576 bytes.
            EXPECT_EQ(uint64_t(c.limit) * 262144, data_manager_get_pipe_type_stat(d.dm())[c.stat]);
        });
        EXPECT_EQ(DM_STATUS_FINISHED, complete_from(d, good));
        EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + name));
        on_engine([&] {
            EXPECT_EQ(0u, list_size(&d.dm()->correct_manager.error_blocks));  // good checks forget them
            // The good source replaced the blocks in which the bad one was the suspect, and must
            // not inherit any of that blame.
            EXPECT_EQ(0u, good->res.bad_data_count);
            uint8_t gcid[20];
            ASSERT_EQ(1, data_manager_get_gcid(d.dm(), gcid));
            EXPECT_EQ(run_output(tool() + " gcid '" + path() + name + "'"), hex(gcid, 20));
        });
        d.stop();
    }
}

TEST_F(DataManager, ABadBlockFromTheOriginStartsOverFromWhatTheOriginSent) {
    const uint64_t size = 4 * 262144;
    Download d(size, path(), "origin.bin");
    const std::vector<uint8_t> hashes = block_hashes(d);
    Source *origin = nullptr, *peer = nullptr;
    on_engine([&] {
        d.init();
        origin = d.add_source(RESOURCE_TYPE_HTTP, true);
        peer = d.add_source(RESOURCE_TYPE_PEER);
        ASSERT_EQ(0, data_manager_set_origin_file_info(d.dm(), 1, hashes.data(), 4, 262144, size));
        // Put in by hand so that there is something to empty: the start over has to clear the need
        // list too.
        const RANGE need{60, 2};
        correct_manager_add_need_range(&d.dm()->correct_manager, &need);
        // Block 1 comes from the peer alone; block 2 is mixed, with units 32 to 35 from the origin
        // and 36 to 47 from the peer. When block 0 fails, the peer's units are dropped although
        // they were good, and the origin's four units of block 2 are what remains.
        for (uint32_t u = 16; u < 32; u += 4) EXPECT_EQ(0, d.deliver(peer, u, 4));  // block 1, good
        for (uint32_t u = 32; u < 36; u += 4) EXPECT_EQ(0, d.deliver(origin, u, 4));
        for (uint32_t u = 36; u < 48; u += 4) EXPECT_EQ(0, d.deliver(peer, u, 4));
        // Block 0 entirely from the origin, and wrong: only the origin can be trusted now.
        for (uint32_t u = 0; u < 16; u += 4) EXPECT_EQ(0, d.deliver(origin, u, 4, 0, u == 0));
        DATA_MANAGER* dm = d.dm();
        // With the origin as the sole sender of the bad block, the hub's hashes are given up
        // rather than the origin: bcid_from_hub returns to 0 and the origin's bad count stays 0.
        // From here on only the origin's data is taken.
        EXPECT_EQ(1u, dm->origin_only);
        EXPECT_EQ(0u, dm->file.bcid_from_hub);
        EXPECT_EQ(0u, dm->file.cid_known);
        EXPECT_EQ(0u, list_size(&dm->correct_manager.error_blocks));
        EXPECT_EQ(0u, range_list_size(&dm->correct_manager.need));
        EXPECT_EQ(0u, origin->res.bad_data_count);
        // Only the origin's units stay received; nothing claims to be written that is not on disk.
        EXPECT_EQ((Runs{{32, 4}}), runs_of(data_manager_get_received_ranges(dm)));
        EXPECT_EQ(1, range_list_includes(&dm->file.receiver.received, &dm->file.written_ranges));
        EXPECT_EQ(0, d.deliver(peer, 0, 4));  // other sources are not heard any more
        EXPECT_EQ((Runs{{32, 4}}), runs_of(data_manager_get_received_ranges(dm)));
    });
    // The origin now sends block 0 without the flipped byte, so the finished file can match the
    // source.
    EXPECT_EQ(DM_STATUS_FINISHED, complete_from(d, origin));
    EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + "origin.bin"));
    d.stop();
}

// Feeds d from s with what it still wants until it stops running (a bounded
// number of rounds); its status then.
uint32_t fetch_to_the_end(Download* d, Source* s) {
    uint32_t st = DM_STATUS_RUNNING;
    for (int round = 0; round < 2000 && st == DM_STATUS_RUNNING; ++round) {
        on_engine([&] {
            d->fetch_missing(s);
            st = data_manager_get_status(d->dm());
        });
        if (st == DM_STATUS_RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return st;
}

// ---- memory ----

TEST_F(DataManager, ABurstOfSixtyFourPipesStaysWithinTheCap) {
    // The pipes bring 1024 units through a pool of 128. In the first round they ask for 320 units
    // at once, so some have to be refused.
    const uint32_t pipes = 64;
    const uint64_t size = uint64_t(pipes) * kBlockUnits * kUnit;  // 16 MiB, one block per pipe
    Download d(size, path(), "burst.bin");
    std::vector<Source*> src;
    std::vector<uint32_t> next(pipes, 0);
    on_engine([&] {
        d.init();
        for (uint32_t i = 0; i < pipes; ++i) src.push_back(d.add_source(RESOURCE_TYPE_HTTP, i == 0));
        ASSERT_EQ(0, data_manager_set_file_size(d.dm(), size));
    });
    uint32_t waits = 0, rounds = 0;
    bool done = false;
    for (; rounds < 5000 && !done; ++rounds) {
        on_engine([&] {
            // Stays true only in a round that finds no pipe with units left. The round that
            // delivers the last piece therefore still clears it, and one more round ends the loop.
            done = true;
            for (uint32_t i = 0; i < pipes; ++i) {
                if (next[i] >= kBlockUnits) continue;
                done = false;
                const uint32_t num = std::min<uint32_t>(5, kBlockUnits - next[i]);
                const int32_t ret = d.deliver(src[i], i * kBlockUnits + next[i], num);
                if (ret == DATA_ERR_BUFFER_CAP) {
                    // next[i] is left alone on a refusal, so the pipe asks for the same units
                    // again in the next round.
                    data_pipe_set_wait_buffer(&src[i]->pipe, 1);  // waits for the next round
                    ++waits;
                    continue;
                }
                EXPECT_EQ(0, ret);
                data_pipe_set_wait_buffer(&src[i]->pipe, 0);
                next[i] += num;
            }
        });
        // Sleeping outside the closure gives the engine thread time to write data out and free
        // buffers; without that the refused pipes would find the pool just as full.
        if (!done) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done);
    EXPECT_GT(waits, 0u);  // the burst did hit the cap
    // The last delivery only hands over the data. Writing, checking and renaming follow, so the
    // final status has to be waited for.
    ASSERT_TRUE(wait_engine([&] { return data_manager_get_status(d.dm()) != DM_STATUS_RUNNING; }, 60s));
    DATA_BUFFER_COUNTERS c{};
    on_engine([&] {
        data_buffer_get_counters(&c);
        EXPECT_EQ(DM_STATUS_FINISHED, data_manager_get_status(d.dm()));
        EXPECT_EQ(0u, data_manager_get_pipe_type_stat(d.dm())[FI_STAT_DROPPED]);  // nothing was dropped
    });
    EXPECT_LE(c.peak, c.hard_cap);
    EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + "burst.bin"));
    d.stop();
}

TEST_F(DataManager, AtTheCapTheDataSideFlushesAndThePipeWaits) {
    Download d(200ull * kUnit, path(), "cap.bin");
    on_engine([&] {
        d.init();
        Source* s = d.add_source(RESOURCE_TYPE_HTTP, true);
        ASSERT_EQ(0, data_manager_set_file_size(d.dm(), 200ull * kUnit));
        // Hold buffers outside the data side until the cap refuses one.
        std::vector<std::pair<char*, uint32_t>> held;
        // At 25 buffers of five units, 125 of the 128 units are taken and the 26th request is
        // refused. The bound of 200 only keeps the loop finite should the cap not work.
        for (int i = 0; i < 200; ++i) {
            char* buf = nullptr;
            uint32_t len = 5 * kUnit;
            const int32_t ret = data_buffer_alloc(&len, &buf);
            if (buf == nullptr) {
                EXPECT_EQ(DATA_ERR_BUFFER_CAP, ret);
                break;
            }
            held.emplace_back(buf, len);
        }
        // Waiting data in the receiver is pushed out when a pipe is refused.
        for (auto& [buf, len] : held) data_buffer_free(len, &buf);
        held.clear();
        for (uint32_t u = 0; u < 20; u += 5) EXPECT_EQ(0, d.deliver(s, u, 5));
        // The four deliveries sit in the receiver, not yet written. This is the data that the
        // refused request further down has to push out.
        EXPECT_EQ(20u, range_list_total(&d.dm()->file.receiver.waiting));
        for (int i = 0; i < 200; ++i) {
            char* buf = nullptr;
            uint32_t len = 5 * kUnit;
            // Past the soft limit the pool returns a nonzero code along with a buffer, so only a
            // missing buffer ends the loop.
            if (data_buffer_alloc(&len, &buf) != 0 && buf == nullptr) break;
            held.emplace_back(buf, len);
        }
        char* buf = nullptr;
        uint32_t len = 5 * kUnit;
        EXPECT_EQ(DATA_ERR_BUFFER_CAP, pipe_interface_get_data_buffer(&s->pipe, &buf, &len));
        EXPECT_EQ(nullptr, buf);
        // The test still occupies the engine thread at this point, so nothing but the refused
        // request itself can have emptied the waiting list. The request is refused all the same;
        // the memory becomes available for a later round.
        EXPECT_EQ(0u, range_list_total(&d.dm()->file.receiver.waiting));  // forced out
        for (auto& [b, l] : held) data_buffer_free(l, &b);
    });
    d.stop();
}

// ---- names ----

TEST_F(DataManager, FileNamesAreChosenAndNeverLeaveTheFolder) {
    pwtest::write_file(path() + "film.avi", std::string("mine"));
    pwtest::write_file(path() + "taken_1.avi.vx", std::string("x"));
    pwtest::write_file(path() + "taken.avi", std::string("x"));
    pwtest::write_file(path() + "plain", std::string("x"));
    ASSERT_EQ(0, symlink("/nonexistent/target", (path() + "link.mp4").c_str()));  // dangling: still taken
    // 510 characters with the extension. The name is cut to its first 500, which loses ".mp4",
    // before ".vx" is added.
    const std::string long_known = std::string(506, 'n') + ".mp4";
    struct Case {
        const char* user;
        const char* suffix;
        const char* url;
        int32_t ret;
        std::string name;  // with ".vx"
    };
    // A suffix set from outside replaces an extension such as ".abc" but not a media one such as
    // ".MP4". A number is added when either the final name or its ".vx" form exists: "taken.avi"
    // is there and "taken_1.avi.vx" too, so the result is "taken_2.avi.vx". An empty name with a
    // return of 0 means that only the general checks below apply.
    const Case cases[] = {
        {"film.abc", "avi", nullptr, 0, "film_1.avi.vx"},
        {"clip.abc", "avi", nullptr, 0, "clip.avi.vx"},
        {"movie.MP4", "avi", nullptr, 0, "movie.MP4.vx"},
        {"taken.avi", nullptr, nullptr, 0, "taken_2.avi.vx"},
        {"plain", nullptr, nullptr, 0, "plain_1.vx"},
        {"link.mp4", nullptr, nullptr, 0, "link_1.mp4.vx"},
        {long_known.c_str(), nullptr, nullptr, 0, std::string(500, 'n') + ".vx"},
        {nullptr, nullptr, "http://127.0.0.1:8/dir/clip.flv?x=1", 0, "clip.flv.vx"},
        {nullptr, "mkv", "http://127.0.0.1:8/dir/show", 0, "show.mkv.vx"},
        {nullptr, nullptr, "http://127.0.0.1:8/a/..%2F..%2Fevil.mp4", 0, ""},
        {nullptr, nullptr, "http://127.0.0.1:8/%2E%2E", DM_ERR_NO_NAME, ""},  // the URL names ".."
        {nullptr, nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"../escape.mp4", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"a/b.mp4", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"..", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {".", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"bell\x07.mp4", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"tab\there.mp4", nullptr, nullptr, DM_ERR_NO_NAME, ""},
        {"new\nline", nullptr, nullptr, DM_ERR_NO_NAME, ""},
    };
    for (const Case& c : cases) {
        const std::string what = c.user != nullptr ? c.user : (c.url != nullptr ? c.url : "(none)");
        Download d(0, path(), c.user != nullptr ? c.user : "");
        on_engine([&] {
            d.init(c.url != nullptr ? c.url : "");
            if (c.suffix != nullptr) {
                ASSERT_EQ(0, data_manager_set_file_suffix(d.dm(), c.suffix));
            }
            EXPECT_EQ(c.ret, data_manager_make_file_name(d.dm())) << what;
            const char* name = nullptr;
            const int32_t have = data_manager_get_file_name(d.dm(), &name);
            if (c.ret != 0) {
                EXPECT_EQ(0, have) << what;
                // Leaves the closure only; d.stop() after it still runs for the names that were
                // refused.
                return;
            }
            ASSERT_EQ(1, have) << what;
            const std::string got(name);
            if (!c.name.empty()) {
                EXPECT_EQ(c.name, got) << what;
            }
            // Whatever the input, one entry of this folder.
            EXPECT_EQ(std::string::npos, got.find('/')) << what;
            EXPECT_NE("..", got.substr(0, got.size() - 3)) << what;
            EXPECT_EQ(".vx", got.substr(got.size() - 3)) << what;
            EXPECT_LE(got.size(), DM_MAX_NAME + 3u) << what;
            EXPECT_EQ(1u, d.dm()->file.vx_suffix) << what;
        });
        d.stop();
    }
    // The file that was there before keeps its content, since the download was given "film_1.avi"
    // instead.
    EXPECT_EQ("mine", run_output("cat '" + path() + "film.avi'"));
}

TEST_F(DataManager, SuffixesFromOutsideAreCheckedBeforeUse) {
    Download d(0, path(), "film.abc");
    on_engine([&] {
        d.init();
        DATA_MANAGER* dm = d.dm();
        // Separators, a colon and control characters are refused, and a refused suffix leaves the
        // stored one as it was, here still empty.
        for (const char* bad : {"/etc", "a/b", "x\\y", "\x01", "a:b", "tab\t"}) {
            EXPECT_EQ(ERR_INVALID_ARGUMENT, data_manager_set_file_suffix(dm, bad)) << bad;
        }
        EXPECT_STREQ("", data_manager_get_file_suffix(dm));
        EXPECT_EQ(0, data_manager_check_file_type(dm));
        EXPECT_EQ(0, data_manager_set_file_suffix(dm, "mp4"));
        EXPECT_EQ(1, data_manager_check_file_type(dm));
        EXPECT_EQ(0, data_manager_set_file_suffix(dm, "abcdefghijklmnopqrstuvwxyz"));  // kept to 15
        EXPECT_STREQ("abcdefghijklmno", data_manager_get_file_suffix(dm));
        // data_manager_check_file_type answers 0 without a suffix, 1 for "mp4" and 2 for the cut
        // suffix, so an unfamiliar suffix is told apart from none.
        EXPECT_EQ(2, data_manager_check_file_type(dm));
        EXPECT_EQ(0, data_manager_set_file_suffix(dm, ""));
        EXPECT_EQ(0, data_manager_check_file_type(dm));
    });
    d.stop();
}

TEST_F(DataManager, APathAndNameThatDoNotFitGiveAStatusNotACutPath) {
    // A folder of 510 characters: with ".vx.cfg" a name may have 498 of them.
    std::string folder = path();
    while (folder.size() < 510) {
        // Adds folders of at most 200 characters, keeping one character for the slash, so that no
        // single path component gets too long for the file system.
        const size_t room = 510 - folder.size();
        folder += std::string(std::min<size_t>(200, room > 1 ? room - 1 : 1), 'd') + "/";
    }
    ASSERT_EQ(510u, folder.size());
    ASSERT_EQ(0, pwtest::run("mkdir -p '" + folder + "'"));
    // Folder, name and ".vx.cfg" come to 510 + 499 + 7 = 1016 characters; the 498 of the second
    // half give 1015, the longest that is accepted.
    const std::string name(499, 'f');  // one character too many
    Download d(100000, folder, name);
    Source* s = nullptr;
    on_engine([&] {
        d.init();
        s = d.add_source(RESOURCE_TYPE_HTTP, true);
        EXPECT_EQ(DM_ERR_NO_NAME, data_manager_make_file_name(d.dm()));
        ASSERT_EQ(0, data_manager_set_file_size(d.dm(), 100000));
        // The first data makes the manager open its file, which is where the missing name turns
        // into DM_STATUS_OPEN_FAILED. The listing below shows that no file under a shortened name
        // was created.
        EXPECT_EQ(DM_ERR_NO_NAME, d.deliver(s, 0, 1));
        EXPECT_EQ(DM_STATUS_OPEN_FAILED, data_manager_get_status(d.dm()));
    });
    d.stop();
    EXPECT_EQ("", run_output("ls '" + folder + "'"));

    // One character less fits.
    Download fits(100000, folder, name.substr(1));
    on_engine([&] {
        fits.init();
        EXPECT_EQ(0, data_manager_make_file_name(fits.dm()));
        EXPECT_STREQ((name.substr(1) + ".vx").c_str(), fits.dm()->file.file_name);
        EXPECT_EQ(1, data_manager_cfg_missing(fits.dm()));
    });
    fits.stop();
}

// ---- finishing ----

int32_t refuse_rename(const char*, const char*) { return EIO; }

TEST_F(DataManager, AFileIsFinishedOnlyWhenItTookItsFinalName) {
    const uint64_t size = 3 * kUnit + 10;
    {
        Download d(size, path(), "refused.bin");
        Source* s = nullptr;
        on_engine([&] {
            d.init();
            s = d.add_source(RESOURCE_TYPE_HTTP, true);
            ASSERT_EQ(0, data_manager_set_file_size(d.dm(), size));
        });
        // The override applies to the whole process, so it is cleared as soon as the final status
        // is in; otherwise the second half of this test could not rename its file either.
        ASSERT_EQ(0, pw_set_override(PW_SLOT_RENAME, reinterpret_cast<PW_OVERRIDE_FUNC>(refuse_rename)));
        EXPECT_EQ(DM_STATUS_FINISH_FAILED, complete_from(d, s));
        pw_clear_overrides();
        // Nothing is lost: the data and the state file stay for another try.
        EXPECT_FALSE(pwtest::file_exists(path() + "refused.bin"));
        EXPECT_TRUE(pwtest::file_exists(path() + "refused.bin.vx"));
        EXPECT_TRUE(pwtest::file_exists(path() + "refused.bin.vx.cfg"));
        d.stop();
    }
    {
        // A link put at the final name while the file downloads is neither
        // followed nor replaced.
        pwtest::write_file(path() + "outside", std::string("keep"));
        Download d(size, path(), "linked.bin");
        Source* s = nullptr;
        on_engine([&] {
            d.init();
            s = d.add_source(RESOURCE_TYPE_HTTP, true);
            ASSERT_EQ(0, data_manager_set_file_size(d.dm(), size));
            // One unit arrives before the link is made, so the taken name is met at the finish and
            // not when the name is chosen. The results differ: choosing would give "linked_1.bin",
            // finishing gives "linked(1).bin".
            EXPECT_EQ(0, d.deliver(s, 0, 1));
        });
        ASSERT_EQ(0, symlink((path() + "outside").c_str(), (path() + "linked.bin").c_str()));
        EXPECT_EQ(DM_STATUS_FINISHED, complete_from(d, s));
        EXPECT_EQ("keep", run_output("cat '" + path() + "outside'"));
        EXPECT_EQ(path() + "outside", run_output("readlink '" + path() + "linked.bin'"));
        EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + "linked(1).bin"));
        d.stop();
    }
}

TEST_F(DataManager, APlayedFileWaitsCheckedAndIsFinishedWhenPlayEnds) {
    const uint64_t size = 20 * kUnit;
    Download d(size, path(), "played.mp4");
    Source* s = nullptr;
    on_engine([&] {
        d.init();
        s = d.add_source(RESOURCE_TYPE_HTTP, true);
        ASSERT_EQ(0, data_manager_set_file_size(d.dm(), size));
        ASSERT_EQ(0, data_manager_set_vod_mode(d.dm(), 1));
    });
    EXPECT_EQ(DM_STATUS_PLAY_WAIT, complete_from(d, s));
    EXPECT_TRUE(pwtest::file_exists(path() + "played.mp4.vx"));
    on_engine([&] {
        // The check returns 0 both times, whether it waits or starts to finish, so the status is
        // what tells them apart. Once play mode is off the finish still takes a while, hence the
        // wait below.
        EXPECT_EQ(0, data_manager_periodic_check(d.dm()));  // still played: it waits
        EXPECT_EQ(DM_STATUS_PLAY_WAIT, data_manager_get_status(d.dm()));
        data_manager_set_vod_mode(d.dm(), 0);
        EXPECT_EQ(0, data_manager_periodic_check(d.dm()));
    });
    ASSERT_TRUE(wait_engine([&] { return data_manager_get_status(d.dm()) == DM_STATUS_FINISHED; }));
    EXPECT_EQ(sha1_of(source_file(d)), sha1_of(path() + "played.mp4"));
    d.stop();
}

TEST_F(DataManager, PlayWindowsMoveAheadOfThePlayPosition) {
    const uint64_t size = 1000ull * kUnit;
    Download d(size, path(), "window.mp4");
    on_engine([&] {
        d.init();
        DATA_MANAGER* dm = d.dm();
        ASSERT_EQ(0, data_manager_set_file_size(dm, size));
        RANGE_LIST ranges, out;
        range_list_init(&ranges);
        range_list_init(&out);
        const RANGE head{0, 300};
        range_list_add(&ranges, &head, nullptr, nullptr);
        ASSERT_EQ(0, data_manager_set_priority_ranges(dm, &ranges));
        // The play position is the end of the range given, and the first window is the 128 units
        // from there. When these have arrived the next window starts at 428 and is twice as long.
        EXPECT_EQ(300u, dm->play_pos);
        EXPECT_EQ(0, data_manager_get_priority_ranges(dm, &out));
        EXPECT_EQ((Runs{{300, 128}}), runs_of(&out));
        const RANGE got{300, 128};
        // Received units are entered directly into the list, without data, to move the window
        // without delivering 1000 units.
        range_list_add(&dm->file.receiver.received, &got, nullptr, nullptr);
        EXPECT_EQ(1, data_manager_get_priority_ranges(dm, &out));  // the window moved
        EXPECT_EQ((Runs{{428, 256}}), runs_of(&out));
        const RANGE rest{428, 572};
        range_list_add(&dm->file.receiver.received, &rest, nullptr, nullptr);
        // Units 300 to 999 are present now, so no window is left ahead. The query falls back to
        // what the whole file still lacks, units 0 to 299, and forgets the play position.
        EXPECT_EQ(0, data_manager_get_priority_ranges(dm, &out));  // the end: the whole file
        EXPECT_EQ((Runs{{0, 300}}), runs_of(&out));
        EXPECT_EQ(DM_NO_PLAY_POS, dm->play_pos);
        // The need list is served first, minus what arrived.
        EXPECT_EQ(0, data_manager_get_need_ranges(dm, &out));
        EXPECT_EQ((Runs{{0, 300}}), runs_of(&out));
        range_list_add(&dm->file.receiver.received, &head, nullptr, nullptr);
        EXPECT_EQ(1, data_manager_get_need_ranges(dm, &out));
        EXPECT_EQ(0u, range_list_size(&dm->correct_manager.need));
        // Nothing left: the idle count grows.
        EXPECT_EQ(0, data_manager_get_priority_ranges(dm, &out));
        EXPECT_EQ(0u, range_list_size(&out));
        EXPECT_EQ(1u, dm->idle_queries);
        range_list_clear(&ranges);
        range_list_clear(&out);
        // These units have no bytes behind them, so the list is emptied before the manager closes.
        range_list_clear(&dm->file.receiver.received);
    });
    d.stop();
}

// ---- disk full ----

class DataManagerDiskFull : public DataManager {
  protected:
    void SetUp() override {
        DataManager::SetUp();
        mount_ = dir_.path() + "/small";
        ASSERT_EQ(0, pwtest::run("mkdir -p '" + mount_ + "'"));
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            // The error text is saved first, because building the skip message could change errno.
            // Mounting needs privileges that a test machine may not give.
            const std::string why = std::strerror(errno);
            GTEST_SKIP() << "a 1 MiB tmpfs cannot be mounted here (" << why << ")";
        }
        mounted_ = true;
    }
    void TearDown() override {
        // Detaching works even when a file on the disk is still open; the engine is shut down only
        // afterwards by the base class. Without a mount of its own, the test leaves the folder
        // alone.
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
        DataManager::TearDown();
    }
    std::string folder() const { return mount_ + "/"; }
    std::string mount_;
    bool mounted_ = false;
};

TEST_F(DataManagerDiskFull, AFullDiskFailsTheTaskAndLosesNothingFinished) {
    pwtest::write_file(folder() + "done.bin", pattern(200000));
    const std::string done_sha = sha1_of(folder() + "done.bin");
    {
        // Known size: the pre-sized open finds no room.
        Download d(4ull << 20, folder(), "large.bin");
        on_engine([&] {
            d.init();
            Source* s = d.add_source(RESOURCE_TYPE_HTTP, true);
            ASSERT_EQ(0, data_manager_set_file_size(d.dm(), 4ull << 20));
            // Accepted although the file cannot be made: the open fails later, in the engine, and
            // shows up in the status.
            EXPECT_EQ(0, d.deliver(s, 0, 5));
        });
        ASSERT_TRUE(wait_engine([&] { return data_manager_get_status(d.dm()) != DM_STATUS_RUNNING; }));
        EXPECT_EQ(DM_STATUS_DISK_FULL, status(d));
        d.stop();
    }
    {
        // Unknown size: the writes run out of room.
        Download d(3ull << 20, folder(), "grows.bin");
        Source* s = nullptr;
        on_engine([&] {
            d.init();
            s = d.add_source(RESOURCE_TYPE_HTTP, true);
        });
        // "done.bin" leaves about 51 of the disk's 64 units free, so the writes fail long before
        // unit 180. The result of a delivery is ignored, since it may come after the failure.
        for (uint32_t u = 0; u < 180 && status(d) == DM_STATUS_RUNNING; u += 5) {
            on_engine([&] { d.deliver(s, u, 5); });
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(wait_engine([&] { return data_manager_get_status(d.dm()) != DM_STATUS_RUNNING; }));
        EXPECT_EQ(DM_STATUS_WRITE_FAILED, status(d));
        d.stop();
        EXPECT_FALSE(pwtest::file_exists(folder() + "grows.bin"));
        // What the state file says is written is on disk, byte for byte.
        const std::string cfg = folder() + "grows.bin.vx.cfg";
        if (pwtest::file_exists(cfg)) {
            const std::string json = run_output(tool() + " read '" + cfg + "'");
            const auto disk = pwtest::read_file(folder() + "grows.bin.vx");
            const auto want = d.content();
            const size_t runs = json.find("\"runs\": [");
            ASSERT_NE(std::string::npos, runs) << json;
            uint32_t a = 0, n = 0;
            // Walks the text of the runs, skipping the 9 characters of the key and its bracket.
            // From "[0, 5], [10, 5]]" it reads the units 0 to 4 and 10 to 14, then stops at the
            // closing bracket, where sscanf finds no pair.
            const char* p = json.c_str() + runs + 9;
            while (std::sscanf(p, "[%u, %u]", &a, &n) == 2) {
                const uint64_t from = uint64_t(a) * kUnit, to = uint64_t(a + n) * kUnit;
                // Has to end the closure-free test body here on failure, because the comparison
                // below would read past the end of the file's bytes.
                ASSERT_LE(to, disk.size());
                EXPECT_TRUE(std::equal(disk.begin() + from, disk.begin() + to, want.begin() + from)) << a;
                p = std::strchr(p, ']') + 1;
                while (*p == ',' || *p == ' ') ++p;
            }
        }
    }
    EXPECT_EQ(done_sha, sha1_of(folder() + "done.bin"));
}

// A download of unknown size runs out of room mid-way: the state file lists
// only what is on disk; once the folder has room again the task continues
// from it and finishes with the source's bytes.
TEST_F(DataManagerDiskFull, WhatWasCheckpointedStaysAndTheTaskResumesWhenSpaceReturns) {
    const uint64_t size = 3ull << 20;
    const uint32_t units = static_cast<uint32_t>(size / kUnit);
    const std::string cfg = folder() + "room.bin.vx.cfg";
    uint32_t listed = 0;
    {
        Download d(size, folder(), "room.bin");
        Source* s = nullptr;
        on_engine([&] {
            d.init();
            s = d.add_source(RESOURCE_TYPE_HTTP, true);
        });
        // 80 KiB every 150 ms: the 1 MiB disk fills after a checkpoint or two.
        for (uint32_t u = 0; u < units && status(d) == DM_STATUS_RUNNING; u += 5) {
            on_engine([&] { d.deliver(s, u, std::min<uint32_t>(5, units - u)); });
            std::this_thread::sleep_for(150ms);
        }
        ASSERT_TRUE(wait_engine([&] { return data_manager_get_status(d.dm()) != DM_STATUS_RUNNING; }));
        EXPECT_EQ(DM_STATUS_WRITE_FAILED, status(d));
        d.stop();
        // Read after the stop, when the state file is no longer being written. The size it returns
        // counts the bytes listed as written, here turned into units.
        listed = static_cast<uint32_t>(file_info_read_cfg_size(cfg.c_str()) / kUnit);
    }
    // Both bounds are needed for the second half to mean anything: with nothing listed there is
    // nothing to continue, and with everything listed nothing is left to fetch.
    ASSERT_GT(listed, 0u) << "nothing was checkpointed before the disk filled";
    ASSERT_LT(listed, units);
    // The disk has room again.
    ASSERT_EQ(0, ::mount("tmpfs", mount_.c_str(), "tmpfs", MS_REMOUNT, "size=8m"));
    Download d(size, folder(), "room.bin");
    Source* s = nullptr;
    int32_t opened = -1;
    uint32_t continued = 0;
    on_engine([&] {
        d.init();
        s = d.add_source(RESOURCE_TYPE_HTTP, true);
        opened = data_manager_open_cfg(d.dm(), cfg.c_str());
        // Taken in the closure that opens the state file, before a delivery can add units, so it
        // counts exactly what the file brought back.
        continued = range_list_total(data_manager_get_received_ranges(d.dm()));
        data_manager_set_file_size(d.dm(), size);
    });
    ASSERT_EQ(0, opened);
    EXPECT_EQ(listed, continued);
    EXPECT_EQ(DM_STATUS_FINISHED, fetch_to_the_end(&d, s));
    // Written outside the small disk, so the comparison file does not use up the space the
    // download needs.
    pwtest::write_file(path() + "source.oracle", d.content());
    EXPECT_EQ(sha1_of(path() + "source.oracle"), sha1_of(folder() + "room.bin"));
    d.stop();
}

// ---- continuing ----

TEST_F(DataManager, ContinuingNeedsBothFilesAndAUsableStateFile) {
    struct Case {
        const char* what;
        bool cfg, data;
        const char* cfg_text;
        bool data_left;
    };
    const Case cases[] = {
        {"no state file", false, true, nullptr, false},
        {"no data file", true, false, "x", true},
        {"a bad state file", true, true, "not a state file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = path() + "cont.bin.vx";
        if (c.cfg) pwtest::write_file(base + ".cfg", std::string(c.cfg_text));
        if (c.data) pwtest::write_file(base, std::string("data"));
        Download d(0, path(), "cont.bin");
        on_engine([&] {
            d.init();
            EXPECT_EQ(DM_ERR_CANNOT_CONTINUE, data_manager_open_cfg(d.dm(), (base + ".cfg").c_str()));
        });
        d.stop();
        EXPECT_FALSE(pwtest::file_exists(base));
        // The state file survives in one case only, when its data file is missing. A data file
        // without a usable state file is removed, and an unusable state file goes with it.
        EXPECT_EQ(c.cfg && !c.data, pwtest::file_exists(base + ".cfg"));
        pwtest::run("rm -f '" + base + "' '" + base + ".cfg'");
    }
    // A path that is not a state file of ours names nothing to delete.
    pwtest::write_file(path() + "keep.txt", std::string("k"));
    pwtest::write_file(path() + "keep.t", std::string("k"));
    Download d(0, path(), "x.bin");
    on_engine([&] {
        d.init();
        EXPECT_EQ(DM_ERR_CANNOT_CONTINUE, data_manager_open_cfg(d.dm(), (path() + "keep.txt").c_str()));
        EXPECT_EQ(DM_ERR_CANNOT_CONTINUE, data_manager_open_cfg(d.dm(), std::string(1017, 'p').c_str()));
    });
    d.stop();
    EXPECT_TRUE(pwtest::file_exists(path() + "keep.t"));
}

TEST(DataManagerResume, AKilledDownloadContinuesFromItsStateFile) {
    const uint32_t units = 96;
    const uint64_t size = uint64_t(units) * kUnit - 777;
    for (uint32_t kill_at : {16u, 48u}) {
        SCOPED_TRACE(kill_at);
        pwtest::TempDir dir;
        const std::string folder = dir.path() + "/";
        const std::string cfg = folder + "resume.bin.vx.cfg";
        // The fork comes before the parent starts its engine thread, and the previous round has
        // stopped its own: a child gets only the thread that called fork, so a running engine
        // would be missing there.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start_modules(dir.path());
            // _exit ends the child without running the test framework's or the parent's exit
            // handlers a second time.
            if (data_manager_module_init() != 0 || pipe_interface_tables_fill() != 0) _exit(2);
            if (asyn_start_thread(nullptr, nullptr, nullptr, nullptr) != 0) _exit(3);
            static Download d(size, folder, "resume.bin");
            static Source* s = nullptr;
            on_engine([&] {
                d.init();
                s = d.add_source(RESOURCE_TYPE_HTTP, true);
                data_manager_set_file_size(d.dm(), size);
            });
            for (uint32_t k = 0; k < units; ++k) {
                // 37 and 96 have no common factor, so the 96 steps reach each unit once, in the
                // order 0, 37, 74, 15, 52 and so on. This leaves many separate runs in the state
                // file.
                const uint32_t i = (k * 37) % units;
                on_engine([&] {
                    d.deliver(s, i, 1);
                    file_info_flush(&d.dm()->file, 1);
                });
                // With 15 ms per unit the child needs about 1.4 seconds, while the parent looks
                // every 5 ms. That lets the parent kill it part of the way through.
                usleep(15000);
            }
            for (;;) pause();
        }
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = file_info_read_cfg_size(cfg.c_str()) >= uint64_t(kill_at) * kUnit;
            if (!seen) usleep(5000);
        }
        // The child is killed and collected before the first ASSERT, so a failed test leaves no
        // process behind that waits forever in pause().
        kill(pid, SIGKILL);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        ASSERT_TRUE(seen);
        ASSERT_TRUE(WIFSIGNALED(wstatus));

        start_modules(dir.path());
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, pipe_interface_tables_fill());
        ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
        {
            Download d(size, folder, "resume.bin");
            Source* s = nullptr;
            int32_t opened = -1;
            uint32_t committed = 0;
            on_engine([&] {
                d.init();
                s = d.add_source(RESOURCE_TYPE_HTTP, true);
                opened = data_manager_open_cfg(d.dm(), cfg.c_str());
                committed = range_list_total(data_manager_get_received_ranges(d.dm()));
            });
            ASSERT_EQ(0, opened);
            // At least what the parent had seen in the state file must come back. The count can be
            // higher, since the child went on until the signal reached it.
            EXPECT_GE(committed, kill_at);
            EXPECT_LT(committed, units);
            EXPECT_EQ(DM_STATUS_FINISHED, fetch_to_the_end(&d, s));
            pwtest::write_file(folder + "source.oracle", d.content());
            EXPECT_EQ(sha1_of(folder + "source.oracle"), sha1_of(folder + "resume.bin"));
            d.stop();
        }
        // The Download is already gone with its block, as its stop needs the engine thread. The
        // rest is taken down in the reverse order of the start, ready for the fork of the next
        // round.
        EXPECT_EQ(0, asyn_stop_thread());
        pipe_interface_tables_clear();
        data_manager_module_uninit();
        stop_modules();
    }
}

// ---- the rest of the interface ----

TEST_F(DataManager, DispatcherTableStatisticsAndResourcesGoingAway) {
    Download d(64ull * kUnit, path(), "misc.bin");
    on_engine([&] {
        d.init();
        Source* origin = d.add_source(RESOURCE_TYPE_HTTP, true);
        Source* peer = d.add_source(RESOURCE_TYPE_PEER);
        DATA_MANAGER* dm = d.dm();
        ASSERT_EQ(0, data_manager_set_file_size(dm, 64ull * kUnit));
        DISPATCHER_DATA_OPS ops{};
        ASSERT_EQ(0, data_manager_get_dispatcher_ops(dm, &ops));
        EXPECT_EQ(dm, ops.user_data);
        EXPECT_EQ(64ull * kUnit, ops.get_file_size(ops.user_data));
        EXPECT_EQ(0u, ops.get_dispatch_state(ops.user_data));
        EXPECT_EQ(1, ops.is_origin_resource(ops.user_data, &origin->res));
        EXPECT_EQ(0, ops.is_origin_resource(ops.user_data, &peer->res));
        // Starts with a value that is not null, so that the check below proves the call itself
        // wrote the null pointer.
        CORRECT_MANAGER* cm = reinterpret_cast<CORRECT_MANAGER*>(1);
        EXPECT_EQ(0, ops.get_error_blocks(ops.user_data, &cm));
        EXPECT_EQ(nullptr, cm);
        EXPECT_EQ(0u, ops.is_vod_mode(ops.user_data));

        EXPECT_EQ(0, d.deliver(peer, 0, 5));
        EXPECT_EQ(0, d.deliver(origin, 5, 2));
        uint64_t server = 0, peers = 0, cdn = 0, fast = 0;
        data_manager_get_dispatch_stat(dm, &server, &peers, &cdn, &fast);
        // The origin's two units count as server bytes and the peer's five as peer bytes; nothing
        // is credited to the other two figures.
        EXPECT_EQ(2ull * kUnit, server);
        EXPECT_EQ(5ull * kUnit, peers);
        EXPECT_EQ(0u, cdn);
        EXPECT_EQ(0u, fast);

        // A resource that goes away leaves the range map; the origin's pointer goes with it.
        const RANGE some{0, 1};
        EXPECT_EQ(1, range_map_key_has_range(&dm->range_map, &peer->res, &some));
        // Must run while the resource still exists, since the manager keeps its address in the
        // range map and, for the origin, in origin_res and in the correct manager. Afterwards the
        // same address is no longer taken for the origin.
        EXPECT_EQ(1, data_manager_on_resource_freed(dm, &peer->res));
        EXPECT_EQ(0, range_map_key_has_range(&dm->range_map, &peer->res, &some));
        EXPECT_EQ(1, data_manager_on_resource_freed(dm, &origin->res));
        EXPECT_EQ(nullptr, dm->origin_res);
        EXPECT_EQ(nullptr, dm->correct_manager.origin);
        EXPECT_EQ(0, ops.is_origin_resource(ops.user_data, &origin->res));

        // A pipe of the data manager finds its task through it.
        EXPECT_EQ(nullptr, data_pipe_get_task(&peer->pipe));
        EXPECT_EQ(0, pipe_interface_check_file_type(&peer->pipe));
        // Compares addresses: the pipe gets the manager's own list of checked ranges, not a copy
        // of it.
        EXPECT_EQ(data_manager_get_checked_ranges(dm), peer->pipe.iface->ops->get_checked_ranges(&peer->pipe));
    });
    d.stop();
}

}  // namespace
