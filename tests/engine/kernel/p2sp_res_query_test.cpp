// The P2SP resource query of real P2SP tasks against the fake hub on
// 127.0.0.1: what a task asks, what it takes from the answers (and what it
// refuses to take), re-encodings of an unknown URL, the retry timer and
// cancelling.
#include "engine/kernel/p2sp_res_query.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/hub_test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/res_query.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using namespace hubtest;
using enginetest::on_engine;
using json = nlohmann::json;

constexpr uint64_t kMiB = 1024 * 1024;

// A deleted task goes back to its pool once its data side has closed; the
// pool's memory is then released, which the address sanitizer shows.
bool task_freed(P2SP_TASK* t) {
#if defined(__SANITIZE_ADDRESS__)
    return kerneltest::wait_engine([&] { return __asan_address_is_poisoned(t) != 0; }, 20s);
#else
    (void)t;
    // Without the sanitizer a freed task can't be observed, so this branch gives the engine half a
    // second and reports success. A task that never goes back to its pool shows up only in a
    // sanitizer build.
    std::this_thread::sleep_for(500ms);
    return true;
#endif
}
// Middle part of the settings keys: before_start turns "shub" into "res_query_setting.shub_addr"
// and "res_query_setting.shub_port". The names share one fake hub and one port, so a test tells
// the queries apart by the "kind" in the fake's log.
const char* kHubNames[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};
// Both ids are 40 hex digits, which from_hex turns into the 20 bytes the task API works with. The
// same strings go into the replies and into the expected requests, so they must keep that length.
const std::string kCid = std::string(40, '1'), kGcid = "00112233445566778899aabbccddeeff00112233";

// One 20-byte hash, written as 40 hex digits, for each started block: 5 MiB in 262144-byte blocks
// gives 20 hashes (800 digits), and a file one byte longer gives 21.
std::string hashes_hex(uint64_t size, uint32_t block = 262144) {
    return std::string((size + block - 1) / block * 40, 'a');
}

// The source hub's reply for a file it knows. "value_a" is the block size and must match the
// default block of hashes_hex, or the block hashes no longer fit the file size. The second mirror
// ends in percent-escaped "../" steps on purpose: the file name check in the first test needs a
// URL that would lead out of the folder once it is unescaped. UntrustedAnswerPartsAreDropped
// starts from this reply and changes one key at a time.
json shub_found(uint64_t size) {
    return {{"result", 1},
            {"file_size", size},
            {"cid", kCid},
            {"gcid", kGcid},
            {"resources",
             {{{"url", "http://127.0.0.1:1/mirror1/movie.bin"}, {"kind", 1}},
              {{"url", "http://127.0.0.1:1/..%2F..%2F..%2Fescape"}, {"kind", 1}}}},
            {"value_a", 262144},
            {"value_b", 77},
            {"value_c", 88},
            {"block_hashes", hashes_hex(size)},
            {"ext", "mkv"}};
}

// The fake logs texts as Latin-1 characters: back to their bytes.
std::string latin1(const json& j) {
    const std::string utf8 = j.get<std::string>();
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // ASCII, and a last byte with nothing after it, are copied as they are.
        if (c < 0x80 || i + 1 >= utf8.size()) {
            out += static_cast<char>(c);
        } else {
            // Joins a two-byte UTF-8 sequence into the one byte it stands for. Byte 0xD6 is logged
            // as C3 96: (0xC3 & 0x03) << 6 is 0xC0, 0x96 & 0x3F is 0x16, together 0xD6. This holds
            // for characters up to U+00FF, which is as far as Latin-1 goes.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return out;
}

// json::array is spelled out so that the result is surely a list with one peer object in it; with
// bare braces, the JSON library has to guess between a list and an object.
json one_peer() {
    return json::array({{{"peer_id", "AAAAAAAAAAAA003V"}, {"ip", "10.0.0.5"}, {"tcp_port", 1080}, {"capability", 0}}});
}

// Runs real tasks on a real engine, with the hub addresses pointing at the fake. Task and module
// state belongs to the engine, so tests touch it inside on_engine or wait_engine, while the fake's
// log is read straight from the test thread. Tasks made through by_url, by_cid and by_ids are
// remembered and deleted in TearDown, so a test must not delete them itself.
class P2spQuery : public enginetest::EngineTest {
  protected:
    // The hooks are set in the constructor so that they are in place before SetUp brings the
    // engine up.
    P2spQuery() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    void SetUp() override {
        // The fake has to exist before the base SetUp, because before_start writes its port into
        // the settings.
        hub_ = std::make_unique<FakeHub>();
        ASSERT_NE(0, hub_->port());
        enginetest::EngineTest::SetUp();
        // An ASSERT inside an on_engine lambda leaves that lambda and not the function around it,
        // so the code after the call still runs when one fails. This holds for the lambdas in the
        // tests too.
        on_engine([&] {
            ASSERT_EQ(0, res_query_module_init());
            ASSERT_EQ(0, p2sp_task_module_init());
        });
    }
    void TearDown() override {
        // Queries are cancelled before the delete so that no answer comes back to a task that is
        // going away. The wait for the release stays outside on_engine, since the engine has to
        // keep running to close the task's data side.
        for (P2SP_TASK* t : tasks_) {
            on_engine([&] {
                p2sp_task_cancel_queries(t);
                p2sp_task_delete(t);
            });
            EXPECT_TRUE(task_freed(t));
        }
        // The modules go down after the last task is gone, since the tasks use them.
        on_engine([&] {
            res_query_module_uninit();
            p2sp_task_module_uninit();
        });
        // Cancelled socket operations drop their commands when they end.
        EXPECT_TRUE(kerneltest::wait_engine([&] {
            for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
                const RES_QUERY_CHANNEL* ch = res_query_get_channel(type);
                // A channel is at rest when it has no current command and its socket is closed
                // (negative). A cancelled command may still sit there for a while, as
                // CancelStopsWhatIsAsking shows.
                if (ch->current != nullptr || ch->sock >= 0) return false;
            }
            return true;
        }));
        // Comes last because the wait above needs a running engine.
        enginetest::EngineTest::TearDown();
    }
    void before_start() override {
        kerneltest::start_file_modules();
        // Gives the engine a network to work with; after_stop sets it back so that the next test
        // starts from no network.
        pw_set_network_type(PW_NET_TYPE_WIFI);
        for (const char* name : kHubNames) {
            // The addresses are written before the engine starts, so they are in place when SetUp
            // initialises the query module.
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), hub_->port());
        }
        // No repeats of a single command: the tests count requests and failures exactly, and a
        // repeat below the task's own retry timer would upset those counts.
        settings_set_int("res_query_setting.cmd_retry_times", 0);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
    }
    // Takes the modules down in the reverse order of before_start.
    void after_stop() override {
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }

    // The trailing slash is part of the path the tasks are given. Tasks of one test share this
    // folder; creating it again does no harm.
    std::string folder() {
        const std::string f = dir_.file("download") + "/";
        std::filesystem::create_directories(f);
        return f;
    }

    // A new task by URL (no name: the data side chooses one).
    P2SP_TASK* by_url(const std::string& url) {
        const std::string path = folder();
        P2SP_TASK_CREATE_PARAM p{};
        p.path = path.c_str();
        p.path_len = static_cast<uint32_t>(path.size());
        p.url = url.c_str();
        p.url_len = static_cast<uint32_t>(url.size());
        P2SP_TASK* t = nullptr;
        // A value the create call is not expected to return, so a call that never ran can't pass
        // for success.
        int32_t ret = -100;
        // The parameter block holds bare pointers into path and url, which works because on_engine
        // returns only after the lambda has run, while both strings are still alive.
        on_engine([&] { ret = p2sp_task_create_new_by_url(&p, &t); });
        EXPECT_EQ(0, ret);
        // Remembered even when the call reports an error, so that TearDown deletes whatever was
        // handed out.
        if (t != nullptr) tasks_.push_back(t);
        return ret == 0 ? t : nullptr;
    }

    P2SP_TASK* by_cid(const Bytes& cid, uint64_t size) {
        const std::string path = folder();
        P2SP_TASK_CREATE_PARAM p{};
        p.path = path.c_str();
        p.path_len = static_cast<uint32_t>(path.size());
        p.name = "bycid.bin";
        p.name_len = 9;
        // Passed without a length, so the caller must supply the full 20 bytes.
        p.cid = cid.data();
        p.size = size;
        P2SP_TASK* t = nullptr;
        int32_t ret = -100;
        on_engine([&] { ret = p2sp_task_create_new_by_cid(&p, &t); });
        EXPECT_EQ(0, ret);
        if (t != nullptr) tasks_.push_back(t);
        return ret == 0 ? t : nullptr;
    }

    // Created with both content ids: such a task also asks the CDN manager.
    P2SP_TASK* by_ids(const Bytes& cid, const Bytes& gcid, uint64_t size) {
        const std::string path = folder();
        P2SP_TASK_CREATE_PARAM p{};
        p.path = path.c_str();
        p.path_len = static_cast<uint32_t>(path.size());
        p.name = "byids.bin";
        p.name_len = 9;
        p.cid = cid.data();
        p.gcid = gcid.data();
        p.size = size;
        P2SP_TASK* t = nullptr;
        int32_t ret = -100;
        on_engine([&] { ret = p2sp_task_create_by_cid_gcid(&p, &t); });
        EXPECT_EQ(0, ret);
        if (t != nullptr) tasks_.push_back(t);
        return ret == 0 ? t : nullptr;
    }

    // Must come before the query it is meant for, since the fake answers from its current
    // configuration.
    void config(const json& j) { hub_->set_config(j.dump()); }

    // Polls for up to about ten seconds (1000 rounds of 10 ms) and returns as soon as at least n
    // requests of whatever kind have been logged.
    bool wait_requests(size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (hub_->log().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Parses the log afresh on each call and keeps its order, so index 0 is the earliest request
    // of that kind.
    std::vector<json> requests(const std::string& kind) {
        std::vector<json> out;
        for (const auto& line : hub_->log()) {
            json j = json::parse(line);
            if (j.value("kind", "") == kind) out.push_back(j);
        }
        return out;
    }

    uint32_t state(P2SP_TASK* t, uint32_t P2SP_TASK::*field) {
        uint32_t v = 0;
        on_engine([&] { v = t->*field; });
        return v;
    }
    bool wait_state(P2SP_TASK* t, uint32_t P2SP_TASK::*field, uint32_t want) {
        // Returns at once if the field already holds the wanted value. After a repeated query this
        // works because starting a query sets the state to asking before on_engine returns;
        // otherwise the previous answer would satisfy the wait.
        return kerneltest::wait_engine([&] { return t->*field == want; }, 15s);
    }

    std::unique_ptr<FakeHub> hub_;
    std::vector<P2SP_TASK*> tasks_;
};

// Walks the whole chain for a task that knows only its URL: the source hub's answer supplies the
// size and both ids, and the peer hub and the tracker are asked after that. The 20 MiB size is
// chosen to lie above the limit for leaving origin-only mode.
TEST_F(P2spQuery, NewTaskByUrlTakesTheSourceHubsAnswer) {
    config({{"replies",
             {{"shub", shub_found(20 * kMiB)},
              {"phub", {{"cid", kCid}, {"gcid", kGcid}, {"file_size", 20 * kMiB}, {"peers", one_peer()}}},
              {"tracker", {{"peers", one_peer()}, {"value_e", 4242}}}}}});
    const std::string origin = "http://127.0.0.1:1/dir/movie.bin";
    P2SP_TASK* t = by_url(origin);
    ASSERT_NE(nullptr, t);
    on_engine([&] {
        EXPECT_EQ(1u, connect_manager_is_origin_only(&t->head.connect_manager));
        ASSERT_EQ(0, p2sp_task_query_res(t));
        EXPECT_EQ(P2SP_QUERY_ASKING, t->shub_state);
        // A second start while asking changes nothing.
        EXPECT_EQ(0, p2sp_task_query_res(t));
    });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_ANSWERED));
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::phub_state, P2SP_QUERY_ANSWERED));
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::tracker_state, P2SP_QUERY_ANSWERED));
    on_engine([&] {
        EXPECT_EQ(TASK_STATUS_IDLE, t->head.status);
        EXPECT_EQ(1u, t->shub_found);
        EXPECT_EQ(20 * kMiB, t->head.file_size);
        EXPECT_EQ(1u, t->cid_known);
        EXPECT_EQ(1u, t->gcid_known);
        EXPECT_EQ(77u, t->shub_value_b);
        EXPECT_EQ(88u, t->head.report_word_a);
        EXPECT_EQ(0x08000000u | 0x02000000u | 0x01000000u | 0x00400000u, t->no_data_detail);
        EXPECT_STREQ("mkv", data_manager_get_file_suffix(&t->data_manager));
        EXPECT_EQ(1, file_info_get_bcid_valid(&t->data_manager.file));
        uint8_t gcid[20];
        ASSERT_EQ(1, data_manager_get_gcid(&t->data_manager, gcid));
        EXPECT_EQ(from_hex(kGcid), Bytes(gcid, gcid + 20));
        // Above 10 MiB: the task leaves origin-only mode.
        EXPECT_EQ(0u, connect_manager_is_origin_only(&t->head.connect_manager));
        // The hub's two mirrors became sources beside the origin.
        EXPECT_EQ(3u, t->head.connect_manager.stats[CM_STAT_SERVER_ADDED]);
        EXPECT_EQ(1u, t->phub_answered);
        // The tracker's "value_e" comes back in a pointer-typed field, so it goes through
        // uintptr_t before it is narrowed to 32 bits.
        EXPECT_EQ(4242u, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->tracker_peer_ref)));
        EXPECT_NE(0u, t->shub_retry_timer);
        EXPECT_NE(0u, t->peer_query_timer);
        // The timings are one flat array with a run of slots per hub, hence hub * slots per hub +
        // slot. One answer is counted although the query was started twice.
        EXPECT_EQ(1u, t->head.report_stat.timing[TASK_HUB_SHUB * TASK_TIMING_PER_HUB + TASK_TIMING_ANSWERS]);
        EXPECT_EQ(1u, t->head.report_stat.timing[TASK_HUB_PHUB * TASK_TIMING_PER_HUB + TASK_TIMING_ANSWERS]);
        // No name a hub's answer suggests leads out of the folder.
        const char* name = nullptr;
        data_manager_get_or_make_file_name(&t->data_manager, &name);
        ASSERT_NE(nullptr, name);
        EXPECT_EQ(nullptr, std::strchr(name, '/')) << name;
    });
    // What the task sent, read by the fake's own decoder.
    const auto shub = requests("shub");
    // One request, although p2sp_task_query_res was called twice: the second call found the query
    // already asking.
    ASSERT_EQ(1u, shub.size());
    EXPECT_EQ(0, shub[0]["flags"]);
    EXPECT_EQ(origin, shub[0]["url"]);
    EXPECT_EQ(origin, shub[0]["second_url"]);
    EXPECT_EQ(20, shub[0]["wanted"]);
    EXPECT_EQ(20, shub[0]["bonus"]);
    EXPECT_EQ(0, shub[0]["query_count"]);
    const auto phub = requests("phub");
    ASSERT_EQ(1u, phub.size());
    EXPECT_EQ(kCid, phub[0]["cid"]);
    EXPECT_EQ(kGcid, phub[0]["gcid"]);
    EXPECT_EQ(4, phub[0]["value"]);
    const auto tracker = requests("tracker");
    ASSERT_EQ(1u, tracker.size());
    EXPECT_EQ(0, tracker[0]["context"]);
    EXPECT_EQ(20, tracker[0]["value"]);
    // A task created without its ids never asks the CDN manager.
    EXPECT_TRUE(requests("cdn").empty());
}

// The counterpart of the first test: 5 MiB lies below the 10 MiB limit, so the task takes the size
// from the answer but stays in origin-only mode.
TEST_F(P2spQuery, SmallFileStaysWithItsOrigin) {
    config({{"replies", {{"shub", shub_found(5 * kMiB)}}}});
    P2SP_TASK* t = by_url("http://127.0.0.1:1/small.bin");
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_ANSWERED));
    on_engine([&] {
        EXPECT_EQ(5 * kMiB, t->head.file_size);
        EXPECT_EQ(1u, connect_manager_is_origin_only(&t->head.connect_manager));
    });
}

// Answers that must not be taken as they stand; the task goes on.
TEST_F(P2spQuery, UntrustedAnswerPartsAreDropped) {
    // The suffix and the block hashes are judged apart, so a bad one must not cost the other. Only
    // a reply that fails to parse loses both, and then the query itself counts as failed.
    struct Case {
        const char* what;
        json change;
        uint32_t state;  // the whole reply is dropped when it does not parse
        bool suffix_taken;
        bool hashes_taken;
    };
    // A 5 MiB file in 262144-byte blocks needs 20 hashes, so the cases offer 3 and 21. The last
    // case offers 50 bytes, which is no multiple of 20, and that breaks the parsing of the whole
    // reply.
    const Case cases[] = {
        {"extension with a separator", {{"ext", "../../x"}}, P2SP_QUERY_ANSWERED, false, true},
        {"extension with a slash", {{"ext", "a/b"}}, P2SP_QUERY_ANSWERED, false, true},
        {"too few block hashes", {{"block_hashes", std::string(3 * 40, 'a')}}, P2SP_QUERY_ANSWERED, true, false},
        {"too many block hashes",
         {{"block_hashes", hashes_hex(5 * kMiB) + std::string(40, 'a')}},
         P2SP_QUERY_ANSWERED,
         true,
         false},
        {"no block size", {{"value_a", 0}}, P2SP_QUERY_ANSWERED, true, false},
        {"hash list not whole hashes", {{"block_hashes", std::string(50 * 2, 'a')}}, P2SP_QUERY_FAILED, false, false},
    };
    for (const Case& c : cases) {
        json reply = shub_found(5 * kMiB);
        // Replaces just the changed top-level key, so the rest of the reply stays valid and the
        // outcome can be put down to that one part.
        reply.update(c.change);
        config({{"replies", {{"shub", reply}}}});
        // The number of tasks made so far goes into the path, giving 0, 1, 2 and so on. The
        // earlier tasks live until TearDown, so the URLs have to differ.
        P2SP_TASK* t = by_url("http://127.0.0.1:1/" + std::to_string(tasks_.size()) + "/f.bin");
        ASSERT_NE(nullptr, t);
        on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
        ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, c.state)) << c.what;
        on_engine([&] {
            EXPECT_NE(TASK_STATUS_FAILED, t->head.status) << c.what;
            EXPECT_EQ(c.state == P2SP_QUERY_ANSWERED ? 1u : 0u, t->shub_found) << c.what;
            EXPECT_EQ(c.suffix_taken, data_manager_get_file_suffix(&t->data_manager)[0] != '\0') << c.what;
            EXPECT_EQ(c.hashes_taken, file_info_get_bcid_valid(&t->data_manager.file) == 1) << c.what;
        });
    }
}

// After a "not found" the task asks again by itself with the next spelling of the URL, without
// waiting for the retry timer. The query ends as failed once the spellings run out, and the task
// itself goes on.
TEST_F(P2spQuery, UnknownFileIsAskedAgainInOtherEncodings) {
    config({{"replies", {{"shub", {{"result", 0}}}}}});
    // GBK for two Chinese characters, percent-escaped.
    const std::string origin = "http://127.0.0.1:1/%D6%D0%CE%C4.bin";
    P2SP_TASK* t = by_url(origin);
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_FAILED));
    const auto shub = requests("shub");
    ASSERT_GE(shub.size(), 3u);
    ASSERT_LE(shub.size(), 5u);  // the URL and at most four re-encodings
    EXPECT_EQ(origin, shub[0]["url"]);
    EXPECT_EQ("http://127.0.0.1:1/\xD6\xD0\xCE\xC4.bin", latin1(shub[1]["url"]));
    // The same two characters in UTF-8; the request before carried the raw GBK bytes.
    EXPECT_EQ("http://127.0.0.1:1/\xE4\xB8\xAD\xE6\x96\x87.bin", latin1(shub[2]["url"]));
    on_engine([&] {
        EXPECT_EQ(P2SP_URL_VARIANT_NONE, t->url_variant);
        EXPECT_EQ(0u, t->shub_found);
        EXPECT_EQ(0u, t->no_data_detail & 0x08000000u);
        EXPECT_NE(TASK_STATUS_FAILED, t->head.status);
        // The task's sequence number moves on with each request, re-encodings included.
        EXPECT_EQ(shub.size(), t->query_seq);
    });
}

// Calls the generator directly. The variant number starts at 0 and carries the position from call
// to call, and a nonzero return ends the series. A spelling equal to the given URL is left out:
// the raw UTF-8 URL yields only the GBK form, and a plain ASCII URL yields nothing.
TEST_F(P2spQuery, UrlVariants) {
    struct Case {
        const char* url;
        std::vector<std::string> variants;
    };
    const Case cases[] = {
        {"http://a.invalid/plain.bin", {}},
        {"http://a.invalid/%E4%B8%AD%E6%96%87.bin",
         {"http://a.invalid/\xE4\xB8\xAD\xE6\x96\x87.bin", "http://a.invalid/\xD6\xD0\xCE\xC4.bin"}},
        {"http://a.invalid/\xE4\xB8\xAD\xE6\x96\x87.bin", {"http://a.invalid/\xD6\xD0\xCE\xC4.bin"}},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        std::vector<std::string> got;
        char out[1024];
        // The limit of six calls makes a generator that never ends fail the comparison instead of
        // hanging the test.
        for (int i = 0; i < 6 && p2sp_task_next_url_variant(&v, c.url, out) == 0; ++i) got.push_back(out);
        EXPECT_EQ(c.variants, got) << c.url;
        EXPECT_EQ(P2SP_URL_VARIANT_NONE, v) << c.url;
    }
    uint32_t v = 0;
    char out[1024];
    // A text that can't be parsed as a URL has its own error code, distinct from simply running
    // out of variants.
    EXPECT_EQ(TASK_ERR_URL_NORMALIZE, p2sp_task_next_url_variant(&v, "not a url", out));
}

// An origin at a private network address is not reported to the hubs. The call still returns 0,
// and the states go straight to stopped.
TEST_F(P2spQuery, LanOriginAsksNobody) {
    P2SP_TASK* t = by_url("http://192.168.7.7/share/file.bin");
    ASSERT_NE(nullptr, t);
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_query_res(t));
        for (uint32_t s : {t->shub_state, t->phub_state, t->tracker_state, t->cdn_manager_state, t->partner_cdn_state})
            EXPECT_EQ(P2SP_QUERY_STOPPED, s);
    });
    // Nothing signals that a request was not sent, so the test leaves time for a stray one to
    // arrive before it looks at the log.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(hub_->log().empty());
}

TEST_F(P2spQuery, HubThatClosesFailsTheQueryNotTheTask) {
    config({{"default", {{"action", "close"}}}});
    P2SP_TASK* t = by_url("http://127.0.0.1:1/f.bin");
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_FAILED));
    on_engine([&] {
        EXPECT_NE(TASK_STATUS_FAILED, t->head.status);
        EXPECT_EQ(1u, t->head.report_stat.timing[TASK_HUB_SHUB * TASK_TIMING_PER_HUB + TASK_TIMING_FAILURES]);
        // The timer is still set after a failure, so the task will ask again later.
        EXPECT_NE(0u, t->shub_retry_timer);
    });
}

// The fake takes the request and never answers, which holds the query in the asking state for as
// long as the test needs.
TEST_F(P2spQuery, CancelStopsWhatIsAsking) {
    config({{"default", {{"action", "silence"}}}});
    P2SP_TASK* t = by_url("http://127.0.0.1:1/f.bin");
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    // Makes sure the request has reached the hub, so that the cancel hits a command in flight and
    // not one still waiting to be sent.
    ASSERT_TRUE(wait_requests(1));
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_cancel_queries(t));
        EXPECT_EQ(P2SP_QUERY_STOPPED, t->shub_state);
        // The peer hub was not asked yet, because a task made by URL has no content ids until the
        // source hub answers. Cancelling leaves such a state as it was.
        EXPECT_EQ(P2SP_QUERY_NOT_ASKED, t->phub_state);
        EXPECT_EQ(0u, t->shub_retry_timer);
        // The command itself stays on the channel until its socket operation ends, but it no
        // longer points to the task, so a late end can't reach it. TearDown waits for the channel
        // to empty.
        EXPECT_EQ(nullptr, res_query_get_channel(RES_QUERY_HUB_SHUB)->current->user);
    });
}

TEST_F(P2spQuery, RetryTimerAsksAtMostTwiceMoreByContentId) {
    config({{"replies", {{"shub", shub_found(5 * kMiB)}}}});
    P2SP_TASK* t = by_cid(from_hex(kCid), 5 * kMiB);
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_ANSWERED));
    on_engine([&] { t->head.status = TASK_STATUS_RUNNING; });  // the tick asks only for a running task
    for (int tick = 1; tick <= 3; ++tick) {
        // Calls the timer's handler by hand with the task's query sink as user data, so the test
        // doesn't wait for real intervals.
        on_engine([&] {
            MSG_INFO info{};
            info.user_data = &t->query_sink;
            p2sp_task_on_shub_timer(&info, -1, -1, 0, t->shub_retry_timer);
        });
        // The third tick sends nothing and clears the timer, so there is no new answer to wait
        // for.
        if (tick <= 2) {
            ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_ANSWERED)) << tick;
        }
    }
    on_engine([&] {
        EXPECT_EQ(2u, t->shub_retries);
        EXPECT_EQ(0u, t->shub_retry_timer);
        // Undoes the status set by hand, so that TearDown deletes the task in its real state.
        t->head.status = TASK_STATUS_IDLE;
    });
    // Leaves time for an unwanted fourth request to show up; the expected three are the first
    // query and two retries.
    std::this_thread::sleep_for(100ms);
    const auto shub = requests("shub");
    ASSERT_EQ(3u, shub.size());
    for (size_t i = 0; i < shub.size(); ++i) {
        // By content id; after the first answer the GCID is known and sent.
        EXPECT_EQ(i == 0 ? 1 : 1 | 4, shub[i]["flags"]) << i;
        EXPECT_EQ(kCid, shub[i]["cid"]);
        EXPECT_EQ(i, shub[i]["query_count"]);
    }
}

// With both ids known from the start, the peer hub and the tracker need not wait for the source
// hub: they are asking as soon as the call returns, together with the CDN manager.
TEST_F(P2spQuery, TaskWithBothIdsAsksThePeerHubsAndTheCdnManagerFirst) {
    // The inner json::array calls are needed: the JSON library reads a braced list of pairs that
    // start with a string as an object, which would turn address and port into key and value.
    config({{"replies",
             {{"shub", shub_found(5 * kMiB)},
              {"phub", {{"cid", kCid}, {"gcid", kGcid}, {"file_size", 5 * kMiB}, {"peers", one_peer()}}},
              {"cdn",
               {{"entries", json::array({json::array({"127.0.0.1", 8080}), json::array({"not-an-address", 1})})},
                {"after_script", json::array({json::array({"127.0.0.9", 9})})}}}}}});
    P2SP_TASK* t = by_ids(from_hex(kCid), from_hex(kGcid), 5 * kMiB);
    ASSERT_NE(nullptr, t);
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_query_res(t));
        EXPECT_EQ(P2SP_QUERY_ASKING, t->cdn_manager_state);
        EXPECT_EQ(P2SP_QUERY_ASKING, t->phub_state);
        EXPECT_EQ(P2SP_QUERY_ASKING, t->tracker_state);
        EXPECT_EQ(P2SP_QUERY_STOPPED, t->partner_cdn_state);
    });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::cdn_manager_state, P2SP_QUERY_ANSWERED));
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_ANSWERED));
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::phub_state, P2SP_QUERY_ANSWERED));
    on_engine([&] {
        // The one well-formed entry before the script's end became a CDN peer.
        EXPECT_EQ(1u, list_size(&t->head.connect_manager.cdn_res));
        EXPECT_NE(0u, t->peer_query_timer);
        // The peer query timer asks the peer hubs again for a running task.
        t->head.status = TASK_STATUS_RUNNING;
        MSG_INFO info{};
        info.user_data = &t->query_sink;
        p2sp_task_on_peer_query_timer(&info, -1, -1, 0, t->peer_query_timer);
        EXPECT_EQ(P2SP_QUERY_ASKING, t->phub_state);
        t->head.status = TASK_STATUS_IDLE;
    });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::phub_state, P2SP_QUERY_ANSWERED));
    const auto shub = requests("shub");
    ASSERT_EQ(1u, shub.size());
    EXPECT_EQ(1 | 4, shub[0]["flags"]);
    EXPECT_EQ(kGcid, shub[0]["gcid"]);
    // Asked first, perhaps again after the source hub's answer (when it came
    // back before it), and by the timer.
    EXPECT_GE(requests("phub").size(), 2u);
    ASSERT_EQ(1u, requests("cdn").size());
}

TEST_F(P2spQuery, TaskAskingByUrlKeepsAskingEveryTick) {
    config({{"replies", {{"shub", {{"result", 0}}}}}});
    P2SP_TASK* t = by_url("http://127.0.0.1:1/plain.bin");
    ASSERT_NE(nullptr, t);
    on_engine([&] { ASSERT_EQ(0, p2sp_task_query_res(t)); });
    ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_FAILED));
    on_engine([&] { t->head.status = TASK_STATUS_RUNNING; });
    for (int tick = 1; tick <= 3; ++tick) {
        on_engine([&] {
            MSG_INFO info{};
            info.user_data = &t->query_sink;
            ASSERT_NE(0u, t->shub_retry_timer) << tick;
            p2sp_task_on_shub_timer(&info, -1, -1, 0, t->shub_retry_timer);
            // The first tick takes the task out of origin-only mode, which
            // asks again by itself; later ticks ask as retries, which a task
            // asking by URL never runs out of.
            EXPECT_EQ(tick == 1 ? 0u : 1u, t->shub_retries) << tick;
        });
        // The URL is plain ASCII and has no other spelling, so one "not found" is enough to end
        // each round as failed.
        ASSERT_TRUE(wait_state(t, &P2SP_TASK::shub_state, P2SP_QUERY_FAILED)) << tick;
    }
    on_engine([&] {
        EXPECT_NE(0u, t->shub_retry_timer);
        t->head.status = TASK_STATUS_IDLE;
    });
    // The first query and one request for each of the three ticks. The retry count reads 1 at the
    // third tick as well, not 2, so it doesn't add up towards a limit as it does for a task asking
    // by content id.
    EXPECT_EQ(4u, requests("shub").size());
}

// A file of exactly three blocks is offered four hashes. The call must refuse them and leave the
// block count at 0, so that no table longer than the file is kept.
TEST_F(P2spQuery, BlockTableNoLargerThanTheFile) {
    const Bytes hashes(4 * 20, 0xAA);
    on_engine([&] {
        FILE_INFO fi{};
        EXPECT_EQ(ERR_INVALID_ARGUMENT, file_info_set_bcid(&fi, 3 * 262144, 0, hashes.data(), 4, 262144));
        EXPECT_EQ(0u, fi.block_count);
    });
}

}  // namespace
