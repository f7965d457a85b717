// Page detection, the XML commands and the rule-file fetches of the offline
// space over the running download manager: reply handlers fed with reply
// files (gzip made by python's zlib), the kept results and resource states
// through the public operations, and the requests as the python fake on
// 127.0.0.1 received them (inflated and read by python).
#include "engine/services/ostrel_detect.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "engine/kernel/http_errcode.h"
#include "engine/manager/link_parser.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/services/ostrel_xml_fake.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/detect_rules.h"
#include "engine/services/ostrel_xml_command.h"
#include "ozr_api.h"

namespace {

using ostreltest::FakeHttp;

using namespace std::chrono_literals;
using json = nlohmann::json;

// The script is found through the source folder that the build passes in, so the tests don't
// depend on the directory they are run from. gz() starts it directly with the word gzip and two
// file names.
const std::string kFake = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_xml_fake.py";

// Polls every 20 ms on the calling thread until the condition holds or the limit runs out. The
// condition runs many times, so it must lock shared results itself and must bear being asked
// again.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// Hashes just the characters of the text, without a terminator. The scan gives a resource its
// first identifier this way, which lets the tests work out an expected id from a link. A resource
// that has been indexed carries a different hash, over the whole buffer.
uint32_t hash_of(const std::string& s) {
    uint32_t h = 0;
    pw_string_hash(s.data(), static_cast<uint32_t>(s.size()), &h);
    return h;
}

// ---------------------------------------------------------------- without the engine

OSTREL_TASK_ENTRY* add_task(OSTREL_TASK_STORE* store, uint64_t id, uint32_t type, uint32_t state,
                            const std::string& origin) {
    // The entry is handed to the store, so callers don't free it. For the client's own store the
    // call has to be made on the download manager's thread, which is why the tests wrap it in
    // ozr_run_sync.
    OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
    e->info.task_id = id;
    e->info.type = type;
    e->info.state = state;
    // The copy is cut to the field's size, while the length and the hash below are taken from the
    // full text. Origins passed in must therefore fit the field, or the three values would
    // disagree.
    std::snprintf(e->info.origin_url, sizeof e->info.origin_url, "%s", origin.c_str());
    e->info.origin_url_len = static_cast<uint32_t>(origin.size());
    e->info.origin_url_hash = hash_of(origin);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(ostrel_task_append(store, e), 0);
    return e;
}

// The empty braces zero the whole record, and snprintf writes just the text and its terminator.
// The zero bytes behind the link matter: the identifier given at indexing covers them too.
DETECT_RESOURCE resource(uint32_t kind, const std::string& url) {
    DETECT_RESOURCE r{};
    r.link_class = kind;
    std::snprintf(r.url, sizeof r.url, "%s", url.c_str());
    return r;
}

// Works on a store of its own, without a running manager. Link kind 0 is looked up as it stands,
// kind 2 is unwrapped first, kind 4 is matched by its info hash, and kind 5 is not looked up by
// its address.
TEST(OstrelDetectUnits, CheckAddedByLinkKind) {
    OSTREL_TASK_STORE store;
    const std::string hex = "0123456789ABCDEF0123456789ABCDEF01234567";
    add_task(&store, 1, OSTREL_TYPE_HTTP, OSTREL_STATE_FINISHED, "http://h.invalid/a.mp4");
    // An expired task still sits in the store under its link, yet the link must be reported as not
    // added.
    add_task(&store, 2, OSTREL_TYPE_HTTP, OSTREL_STATE_EXPIRED, "http://h.invalid/expired.mp4");
    add_task(&store, 3, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt://" + hex);
    add_task(&store, 4, OSTREL_TYPE_HTTP, OSTREL_STATE_WAITING, "http://h.invalid/wrapped.zip");
    // "kelvash://" wraps "AA<link>ZZ" in base64.
    const std::string kelvash = "kelvash://QUFodHRwOi8vaC5pbnZhbGlkL3dyYXBwZWQuemlwWlo=/";
    // The record isn't const, because the check writes the resource's state into it. The label is
    // printed when a row fails.
    struct Case {
        const char* what;
        DETECT_RESOURCE r;
        int32_t rc;
    };
    // Three answers are told apart: 0 for a link the store holds, -1 for a readable link it
    // doesn't hold, and 102439 for one that can't be checked. The last row reuses the address of
    // held task 1, so its 102439 can come just from its kind. The other magnet differs from the
    // held one in its first digit alone.
    Case cases[] = {
        {"held link", resource(0, "http://h.invalid/a.mp4"), 0},
        {"other link", resource(0, "http://h.invalid/b.mp4"), -1},
        {"expired task", resource(0, "http://h.invalid/expired.mp4"), -1},
        {"magnet of a held torrent", resource(4, "magnet:?xt=urn:btih:" + hex + "&dn=x"), 0},
        {"magnet of another torrent", resource(4, "magnet:?xt=urn:btih:1123456789ABCDEF0123456789ABCDEF01234567"), -1},
        {"bad magnet", resource(4, "magnet:?dn=x"), 102439},
        {"kelvash", resource(2, kelvash), 0},
        {"bad kelvash", resource(2, "kelvash://!!!"), 102439},
        {"torrent file", resource(5, "http://h.invalid/a.mp4"), 102439},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ostrel_resource_check_added(&store, &c.r), c.rc) << c.what;
        // State 2 means the offline space has the resource. With either failure the state stays at
        // the 0 that resource() gave it.
        EXPECT_EQ(c.r.state, c.rc == 0 ? 2u : 0u) << c.what;
    }
    // The store is a local object, but its entries came from ostrel_task_alloc, so they are given
    // back here by hand.
    ostrel_task_clear(&store);
}

// The index and the kept results belong to the module and not to a local object, so the steps
// build on each other: what is indexed or kept early decides the later answers, until
// ostrel_detect_uninit at the end.
TEST(OstrelDetectUnits, IndexAndMarkAdded) {
    // A kept list of three resources; the ed2k link's escaped bars come back.
    void* mem = nullptr;
    // The list comes from the engine's allocator and not from a local array, because the module
    // takes it over once it is put under a page below.
    ASSERT_EQ(pw_malloc(3 * sizeof(DETECT_RESOURCE), &mem), 0);
    auto* list = static_cast<DETECT_RESOURCE*>(mem);
    list[0] = resource(0, "http://h.invalid/plain.mp4");
    // 11, 12 and 13 stand for the identifiers a scan would have given. Each record is indexed
    // under the identifier it brings, and indexing then writes a new one into the record.
    list[0].resource_id = 11;
    // The space is rewritten to %20 inside the record itself, so the link read back from it
    // differs from the one put in.
    list[1] = resource(0, "http://h.invalid/with space.mp4");
    list[1].resource_id = 12;
    list[2] = resource(3, "ed2k://|file|x.avi|10|0123456789ABCDEF0123456789ABCDEF|/");
    list[2].resource_id = 13;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ostrel_resource_index(&list[i]), 0);
    EXPECT_STREQ(list[0].url, "http://h.invalid/plain.mp4");
    EXPECT_STREQ(list[1].url, "http://h.invalid/with%20space.mp4");
    EXPECT_STREQ(list[2].url, "ed2k://|file|x.avi|10|0123456789ABCDEF0123456789ABCDEF|/");
    // The new identifier covers the whole zero-filled 1,024 bytes.
    char buf[1024] = {};
    // The link has 26 characters, and the other 998 bytes stay zero from the initialiser. Hashing
    // sizeof buf takes in those zeros, so the value differs in its input from hash_of() on the
    // same link.
    std::strcpy(buf, "http://h.invalid/plain.mp4");
    uint32_t h = 0;
    pw_string_hash(buf, sizeof buf, &h);
    EXPECT_EQ(list[0].resource_id, h);
    // Indexed again under an identifier already there: refused, the first stays.
    DETECT_RESOURCE dup = resource(0, "http://h.invalid/dup.mp4");
    // By now list[0] carries its new identifier, yet 11 is still taken: the entry stays under the
    // identifier the record was indexed with, not under the one it shows afterwards.
    dup.resource_id = 11;
    EXPECT_EQ(ostrel_resource_index(&dup), ERR_CONTAINER_DUPLICATE);

    // The commit of a link marks the resource indexed under the link's hash.
    DETECT_RESOURCE by_hash = resource(0, "http://h.invalid/c.mp4");
    // The index holds the address of this record and not a copy, as the state change seen through
    // by_hash shows. A record must stay alive as long as it is indexed.
    by_hash.resource_id = hash_of("http://h.invalid/c.mp4");
    ASSERT_EQ(ostrel_resource_index(&by_hash), 0);
    EXPECT_EQ(ostrel_resource_mark_added("http://h.invalid/c.mp4"), 0);
    EXPECT_EQ(by_hash.state, 2u);
    // An empty link is an argument error. A link that nobody indexed and a wrapper that can't be
    // unpacked both give 102439, the code for something not found or not readable.
    EXPECT_EQ(ostrel_resource_mark_added(""), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ostrel_resource_mark_added("http://h.invalid/none.mp4"), 102439);
    EXPECT_EQ(ostrel_resource_mark_added("kelvash://%%%"), 102439);

    // Kept results: a second list for the same page is refused.
    EXPECT_EQ(ostrel_detect_result_put("http://p.invalid/", 3, list), 0);
    // Refused although it brings no list at all: the page address alone is the key. The lookup
    // below still gives three resources, so a refused put leaves the first list untouched.
    EXPECT_EQ(ostrel_detect_result_put("http://p.invalid/", 0, nullptr), ERR_CONTAINER_DUPLICATE);
    uint32_t count = 0;
    DETECT_RESOURCE* found = nullptr;
    EXPECT_EQ(ostrel_detect_result_find("http://p.invalid/", &count, &found), 0);
    EXPECT_EQ(count, 3u);
    // The lookup gives out the kept list itself, not a copy, so the caller must not free it. The
    // public ozr_get_detect_result differs: its list has to be released.
    EXPECT_EQ(found, list);
    EXPECT_EQ(ostrel_detect_result_find("http://q.invalid/", &count, &found), 102439);
    // The kept list belongs to the module now.
    ostrel_detect_uninit();
}

// ---------------------------------------------------------------- over the download manager

std::mutex g_mu;
// The callbacks append to these vectors and the tests read them, possibly on different threads, so
// both sides hold g_mu. SetUp empties them, so an index counts from the start of the running test.
std::vector<OZR_DETECT_RESULT> g_detects;
std::vector<OZR_OSTREL_BT_LIST_RESULT> g_lists;
// Runs in step with g_lists: entry i holds the files of result i. The arrays are copied while the
// callback runs, and the tests read these copies instead of following the pointer in the saved
// result. g_segments does the same for g_plays.
std::vector<std::vector<OZR_OSTREL_BT_FILE_INFO>> g_list_files;
std::vector<OZR_OSTREL_PLAY_URL_RESULT> g_plays;
std::vector<std::vector<OZR_OSTREL_SEGMENT_FILE>> g_segments;

// Takes g_mu, which is not recursive. A detection of a kept page calls back inside
// ozr_detect_resource, on the caller's path, so a test must let go of the lock before it makes
// such a call. That is why the checks stand in small blocks of their own.
void on_detect(const void* r) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_detects.push_back(*static_cast<const OZR_DETECT_RESULT*>(r));
}
void on_bt_list(const OZR_OSTREL_BT_LIST_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lists.push_back(*r);
    // Without a file array the count is taken as 0, whatever the result says. A failed reply so
    // adds an empty entry, and the two vectors stay in step.
    g_list_files.emplace_back(r->files, r->files + (r->files != nullptr ? r->listed_count : 0));
}
void on_play(const OZR_OSTREL_PLAY_URL_RESULT* r) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_plays.push_back(*r);
    // There is no null check here: a result without segments has to come with a count of 0, which
    // makes the range empty.
    g_segments.emplace_back(r->segments, r->segments + r->segment_count);
}

// Gives a test its own data folder but doesn't start the manager, so fakes and files can be
// prepared first. start() has to come before everything that runs on the manager's thread,
// including sign_in(), reply() and the settings. sign_in() and open_network() may follow in either
// order.
class OstrelDetect : public ::testing::Test {
  protected:
    test_util::TempDir tmp_{"ostrel_detect_test"};
    std::string data_;

    void SetUp() override {
        link_select_extension_table(1);
        data_ = tmp_.path() + "/data";
        ::mkdir(data_.c_str(), 0755);
        // The vectors are globals and outlive a test. Without the clearing, checks such as
        // g_detects[0] would read results of the test before.
        std::lock_guard<std::mutex> lock(g_mu);
        g_detects.clear();
        g_lists.clear();
        g_list_files.clear();
        g_plays.clear();
        g_segments.clear();
    }
    // The manager stops first, so its thread is no longer handling replies when the module's kept
    // results are dropped.
    void TearDown() override {
        ozr_uninit();
        // What the module keeps lives until the client stops it.
        ostrel_detect_uninit();
        // The installed rule sites are shared by the whole process. Taking them out keeps the
        // rules of one test from changing the names that a later test's scan finds.
        ozr_detect_install_regex_sites(nullptr);
        ozr_detect_install_string_sites(nullptr);
    }

    // Must return void, because a failing ASSERT leaves a function by a plain return. The same
    // holds for the other helpers here that use one.
    void start() { ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size()))); }
    // Opening goes on in the background, so the order counts: wait for state 2, then set the
    // network type, then wait until the type can be read back. Tests send requests only after
    // this.
    void open_network() {
        ozr_open_network(0);  // may be opening already
        ASSERT_TRUE(wait_for([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(wait_for([] { return pw_get_network_type() != 0; }));
    }
    void sign_in() {
        // The user id, the name and the session text come back in RequestsReachOnlyTheirHosts,
        // which looks for 4242, alice and Sessionid=SESSION in what the fake received. Change them
        // in both places.
        ASSERT_EQ(0, ozr_run_sync([] { return ostrel_set_user(4242, "N1", "alice", 3, "SESSION"); }));
    }

    // A finished request of a type with its reply file, handed to the reply
    // handler on the download manager's thread as the dispatcher would.
    void reply(uint32_t type, const std::string& content, const std::function<void(OSTREL_REQUEST*)>& fill,
               int32_t end_code = 0, uint32_t status = 200) {
        // ozr_run_sync returns when the lambda is done, so capturing by reference is fine, and the
        // callback has already run when reply() returns. Tests that use it read the results
        // without waiting. A -1 tells that no request could be allocated, a -2 that the handler
        // didn't return 1.
        ASSERT_EQ(0, ozr_run_sync([&]() -> int32_t {
                      OSTREL_REQUEST* r = ostrel_request_alloc(type);
                      if (r == nullptr) return -1;
                      // The request brings the path of its reply file with it. The file has to be
                      // filled before the handler runs, because the handler reads the reply from
                      // there.
                      test_util::write_file(r->reply_path, content);
                      // The end code and the HTTP status are set apart from each other. End code 0
                      // with status 500 is a transfer that finished and brought an error page,
                      // while a non-zero end code is one that failed.
                      r->state = end_code == 0 ? OSTREL_REQ_DONE : OSTREL_REQ_FAILED;
                      r->result = end_code;
                      r->http_status = status;
                      // The request's http_id is what the callbacks report as action_id, so the
                      // tests expect 777 there.
                      r->http_id = 777;
                      // Runs after the defaults and before the handler, so a test can set the
                      // command's fields, mark the reply as compressed or overrule a default.
                      fill(r);
                      return ostrel_xml_on_reply(r) == 1 ? 0 : -2;
                  }));
    }

    // Has python do the packing, so the engine's inflating is checked against an independent gzip
    // writer. Both file names are reused, so each call overwrites the files of the one before. The
    // status starts at -1, so a command that never ran counts as a failure.
    std::string gz(const std::string& text) {
        const std::string src = tmp_.file("plain.txt");
        const std::string dst = tmp_.file("plain.gz");
        test_util::write_file(src, text);
        int st = -1;
        test_util::capture("/usr/bin/python3 " + kFake + " gzip " + src + " " + dst, &st);
        EXPECT_EQ(st, 0);
        return test_util::read_text(dst);
    }
};

// The real-time suites (they wait for timers or a slow server).
using OstrelDetectE2E = OstrelDetect;

// Holds three resources: two links in anchors and a magnet link that stands as bare text outside
// them. The count of 3 expected across these tests comes from here.
const std::string kPage =
    "<html><a href=\"http://h.invalid/one.mp4\">one</a> <a href=\"http://h.invalid/two.zip\">two</a>"
    " magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=movie</html>";

// Follows one page through its whole life: the reply is scanned and kept, a second detection is
// answered from the kept list, handing the list out makes its resources known by id, and a later
// request shows a changed offline state.
TEST_F(OstrelDetect, KeptPagesAnswerAtOnceAndGiveTheirResources) {
    start();
    const std::string page = "http://pages.invalid/list.html";
    reply(OSTREL_REQ_PAGE_DETECT, kPage, [&](OSTREL_REQUEST* r) {
        // User data travels as a pointer-sized value and comes back as a number, so 55 here must
        // read 55 in the result.
        r->cmd.user_data = reinterpret_cast<void*>(uintptr_t{55});
        r->cmd.callback = reinterpret_cast<void*>(&on_detect);
        std::snprintf(r->cmd.url, sizeof r->cmd.url, "%s", page.c_str());
    });
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_detects.size(), 1u);
        EXPECT_EQ(g_detects[0].action_id, 777u);
        EXPECT_EQ(g_detects[0].user_data, 55u);
        EXPECT_STREQ(g_detects[0].page_url, page.c_str());
        EXPECT_EQ(g_detects[0].result, 0);
        EXPECT_EQ(g_detects[0].resource_count, 3u);
    }
    // The same page again: answered inside the call, without a network.
    ASSERT_EQ(0, ozr_detect_resource(page.c_str(), 0, on_detect, 9));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_detects.size(), 2u);
        // An action id of -1 marks an answer that needed no request. The user data is the 9 of the
        // second call, not the 55 stored with the first.
        EXPECT_EQ(g_detects[1].action_id, static_cast<uint32_t>(-1));
        EXPECT_EQ(g_detects[1].user_data, 9u);
        EXPECT_EQ(g_detects[1].resource_count, 3u);
    }
    // Another page needs the network; an https page is refused.
    EXPECT_EQ(1726, ozr_detect_resource("http://pages.invalid/other.html", 0, on_detect, 0));
    // With the network still closed, this gives 102439 and not 1726: the scheme is checked before
    // the network. The argument errors below come before it in the same way.
    EXPECT_EQ(102439, ozr_detect_resource("https://pages.invalid/list.html", 0, on_detect, 0));
    EXPECT_EQ(1624, ozr_detect_resource("http://x", 0, on_detect, 0));  // 8 characters
    EXPECT_EQ(1624, ozr_detect_resource(nullptr, 0, on_detect, 0));
    EXPECT_EQ(1624, ozr_detect_resource(page.c_str(), 0, nullptr, 0));

    // A resource is unknown until its page's result was handed out.
    const uint32_t one_id = hash_of("http://h.invalid/one.mp4");
    // The lookup touches the module's index, so it runs on the manager's thread and fills a copy
    // that the test may read afterwards.
    auto copy_of = [](uint32_t id, DETECT_RESOURCE* out) {
        return ozr_run_sync([&] { return ostrel_detect_get_resource(id, out); });
    };
    DETECT_RESOURCE copy{};
    // The page is already kept at this point, but its resources enter the index only when
    // ozr_get_detect_result hands them out.
    EXPECT_EQ(102439, copy_of(one_id, &copy));

    uint32_t count = 7;
    // Any address that isn't null will do, and it is not read. Together with the 7 above it shows
    // that a failed call resets both outputs, to 0 and null.
    OZR_DETECT_RESOURCE_INFO* list = reinterpret_cast<OZR_DETECT_RESOURCE_INFO*>(&copy);
    EXPECT_EQ(102439, ozr_get_detect_result("http://pages.invalid/none.html", &count, &list));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(1624, ozr_get_detect_result("http://x", &count, &list));
    EXPECT_EQ(1624, ozr_get_detect_result(page.c_str(), nullptr, &list));
    EXPECT_EQ(1624, ozr_get_detect_result(page.c_str(), &count, nullptr));

    // The whole list, in the scan's order, each with its offline state.
    auto urls_and_states = [&](std::vector<std::string>* urls, std::vector<uint32_t>* states) {
        // Appends to the vectors passed in, so they must be empty at the start. A failing ASSERT
        // leaves just the lambda.
        uint32_t n = 0;
        OZR_DETECT_RESOURCE_INFO* got = nullptr;
        ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), &n, &got));
        ASSERT_EQ(n, 3u);
        ASSERT_NE(got, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            urls->push_back(got[i].url);
            states->push_back(got[i].state);
            // Compares two truths, so it fails both for a magnet link with another kind and for
            // another link with kind 4.
            EXPECT_EQ(got[i].link_kind == 4, std::strncmp(got[i].url, "magnet:?", 8) == 0) << got[i].url;
        }
        // The caller owns this list and has to release it. The links were copied into strings
        // before, so the vectors stay valid.
        EXPECT_EQ(0, ozr_release_detect_result(got, nullptr));
    };
    std::vector<std::string> urls;
    std::vector<uint32_t> states;
    urls_and_states(&urls, &states);
    // The place is looked up, so the test doesn't fix the order of the scan. A missing link would
    // give 3, the size of the list, and fail the check below.
    const auto one = std::find(urls.begin(), urls.end(), "http://h.invalid/one.mp4") - urls.begin();
    ASSERT_LT(one, 3);
    EXPECT_EQ(states, (std::vector<uint32_t>{0, 0, 0}));
    // Handed out, the resource is indexed under the identifier the scan gave it.
    ASSERT_EQ(0, copy_of(one_id, &copy));
    EXPECT_STREQ(copy.url, "http://h.invalid/one.mp4");

    // Once the offline space holds the link, the copy says so; asked again,
    // the list is the same.
    ASSERT_EQ(0, ozr_run_sync([] {
                  OSTREL_CLIENT* c = ostrel_client();
                  // Same address as the page's first link. The kept list isn't touched here, so
                  // the state 2 seen afterwards must have been worked out when the list was asked
                  // for again.
                  add_task(&c->store, 9, OSTREL_TYPE_HTTP, OSTREL_STATE_FINISHED, "http://h.invalid/one.mp4");
                  return 0;
              }));
    std::vector<std::string> urls_again;
    std::vector<uint32_t> states_again;
    urls_and_states(&urls_again, &states_again);
    EXPECT_EQ(urls_again, urls);
    for (size_t i = 0; i < states_again.size(); ++i) {
        // Just the resource whose link the store now holds changes to 2. The other two must stay
        // at 0.
        EXPECT_EQ(states_again[i], static_cast<std::ptrdiff_t>(i) == one ? 2u : 0u) << urls[i];
    }
    EXPECT_EQ(1624, ozr_release_detect_result(nullptr, nullptr));
}

TEST_F(OstrelDetect, FailedAndSupersededDetections) {
    start();
    // A download that failed calls back with its end code and keeps nothing.
    reply(
        OSTREL_REQ_PAGE_DETECT, "",
        [](OSTREL_REQUEST* r) {
            r->cmd.callback = reinterpret_cast<void*>(&on_detect);
            std::snprintf(r->cmd.url, sizeof r->cmd.url, "http://pages.invalid/a");
        },
        250);
    // An empty page: the scan's error.
    reply(OSTREL_REQ_PAGE_DETECT, "", [](OSTREL_REQUEST* r) {
        r->cmd.callback = reinterpret_cast<void*>(&on_detect);
        std::snprintf(r->cmd.url, sizeof r->cmd.url, "http://pages.invalid/b");
    });
    // A superseded detection calls nobody but keeps its list.
    reply(OSTREL_REQ_PAGE_DETECT, kPage, [](OSTREL_REQUEST* r) {
        r->cmd.callback = reinterpret_cast<void*>(&on_detect);
        // Apart from its page, this value is all that sets the request apart from a normal
        // detection. The callback is still filled in, so the silence comes from the kind and not
        // from a missing callback.
        r->cmd.kind = 1;
        std::snprintf(r->cmd.url, sizeof r->cmd.url, "http://pages.invalid/c");
    });
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Three replies went in and two results came out: the superseded one is the one without a
        // call.
        ASSERT_EQ(g_detects.size(), 2u);
        EXPECT_EQ(g_detects[0].result, 250);
        EXPECT_EQ(g_detects[0].resource_count, 0u);
        // The transfer itself was fine, with end code 0 and status 200, so this code comes from
        // the scan. The 250 above is passed through unchanged.
        EXPECT_EQ(g_detects[1].result, 102441);
    }
    uint32_t count = 0;
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    // Failed detections keep nothing, so both pages are unknown. The third page gives its three
    // resources although nobody was told about it.
    EXPECT_EQ(102439, ozr_get_detect_result("http://pages.invalid/a", &count, &list));
    EXPECT_EQ(102439, ozr_get_detect_result("http://pages.invalid/b", &count, &list));
    EXPECT_EQ(0, ozr_get_detect_result("http://pages.invalid/c", &count, &list));
    EXPECT_EQ(count, 3u);
    ozr_release_detect_result(list, nullptr);
}

TEST_F(OstrelDetect, SubFileListReplies) {
    start();
    sign_in();
    ASSERT_EQ(0, ozr_run_sync([] {
                  OSTREL_CLIENT* c = ostrel_client();
                  // The reply below names task 50 as its parent, so that task has to be in the
                  // client's store first.
                  add_task(&c->store, 50, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt://x");
                  return 0;
              }));
    // The sub-files are listed with 502 before 501, so the order checked below can't come from the
    // reply itself. The total of 7 differs from the 2 listed to keep the two counts apart, and
    // just one of the tasks carries a cookie.
    const std::string xml =
        "<?xml version=\"1.0\"?><OstrelProtocol><Command id=\"getbtlist_resp\" result=\"0\">"
        "<tasklist list_num=\"2\" total_num=\"7\">"
        "<task id=\"502\" taskname=\"b.mkv\" filesize=\"2\" filetype=\"13\" download_status=\"2\" progress=\"10000\" "
        "vod=\"1\" cookie=\"k=v\"/>"
        "<task id=\"501\" taskname=\"a.mkv\" filesize=\"1\" filetype=\"13\" download_status=\"1\" progress=\"50\" "
        "vod=\"0\"/>"
        "</tasklist></Command></OstrelProtocol>";
    reply(OSTREL_REQ_BT_LIST, gz(xml), [](OSTREL_REQUEST* r) {
        // Tells the handler to inflate the reply file before parsing. The plain replies further
        // down leave it unset.
        r->compressed = 1;
        r->cmd.task_id = 50;
        r->cmd.user_data = reinterpret_cast<void*>(uintptr_t{3});
        r->cmd.callback = reinterpret_cast<void*>(&on_bt_list);
    });
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_lists.size(), 1u);
        EXPECT_EQ(g_lists[0].result, 0);
        EXPECT_EQ(g_lists[0].action_id, 777u);
        EXPECT_EQ(g_lists[0].task_id, 50u);
        EXPECT_EQ(g_lists[0].total_count, 7u);
        EXPECT_EQ(g_lists[0].listed_count, 2u);
        ASSERT_EQ(g_list_files[0].size(), 2u);
        EXPECT_EQ(g_list_files[0][0].file_id, 501u);  // in sub-file id order
        EXPECT_STREQ(g_list_files[0][1].name, "b.mkv");
    }
    EXPECT_STREQ(ostrel_xml_bt_cookie(), "k=v");
    // A server result and an HTTP failure reach the callback.
    reply(OSTREL_REQ_BT_LIST, "<OstrelProtocol><Command id=\"getbtlist_resp\" result=\"28\"/></OstrelProtocol>",
          [](OSTREL_REQUEST* r) {
              r->cmd.task_id = 50;
              r->cmd.callback = reinterpret_cast<void*>(&on_bt_list);
          });
    reply(
        OSTREL_REQ_BT_LIST, "",
        [](OSTREL_REQUEST* r) {
            r->cmd.task_id = 50;
            r->cmd.callback = reinterpret_cast<void*>(&on_bt_list);
        },
        -1, 0);
    reply(
        OSTREL_REQ_BT_LIST, "<html>error</html>",
        [](OSTREL_REQUEST* r) {
            r->cmd.task_id = 50;
            r->cmd.callback = reinterpret_cast<void*>(&on_bt_list);
        },
        0, 500);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_lists.size(), 4u);
        EXPECT_EQ(g_lists[1].result, 28);
        EXPECT_EQ(g_lists[2].result, -1);
        EXPECT_EQ(g_lists[3].result, 500);
    }

    // With the sub-files fetched, a request with a callback is answered at once.
    OZR_OSTREL_BT_LIST_PARAM p{50, 0, 0, 0, 100, reinterpret_cast<void*>(uintptr_t{4}), on_bt_list};
    uint32_t action = 0;
    EXPECT_EQ(1726, ozr_ostrel_request_bt_file_list(&p, &action));  // the network comes first
    open_network();
    ASSERT_EQ(0, ozr_ostrel_request_bt_file_list(&p, &action));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_lists.size(), 5u);
        // The largest signed 32-bit number marks a list answered from what the store already
        // holds. Kept page detections use -1 for the same purpose.
        EXPECT_EQ(g_lists[4].action_id, 2147483647u);
        EXPECT_EQ(g_lists[4].listed_count, 2u);
        EXPECT_EQ(g_list_files[4].size(), 2u);
    }
    // Task 51 was not added to the store, so the request is refused with its own code before
    // anything is sent.
    p.task_id = 51;
    EXPECT_EQ(102434, ozr_ostrel_request_bt_file_list(&p, &action));
}

TEST_F(OstrelDetect, PlayUrlReplies) {
    start();
    sign_in();
    // The addresses with "normal" and "high" in their names land in quality[0] and quality[1]. The
    // entries of the file list become the segments.
    const std::string xml =
        "<OstrelProtocol><Command id=\"getplayurl_resp\" result=\"0\">"
        "<ts_url normal_bit_rate=\"900\" normal_filesize=\"10\" normal_url=\"http://t.invalid/n\" "
        "high_url=\"http://t.invalid/h\" video_time=\"61\"/>"
        "<fpfilelist list_num=\"1\"><file filesize=\"5\" cid=\"00112233445566778899AABBCCDDEEFF00112233\" "
        "gcid=\"00112233445566778899AABBCCDDEEFF00112233\" video_time=\"6\" bit_rate=\"7\" url=\"http://s/0\"/>"
        "</fpfilelist></Command></OstrelProtocol>";
    reply(OSTREL_REQ_PLAY_URL, gz(xml), [](OSTREL_REQUEST* r) {
        r->compressed = 1;
        r->cmd.kind = 2;
        // The result's cid and gcid are taken from the command, not from the reply: the reply's
        // segment carries other bytes, and the test still expects 0xAB and 0xCD. Each is 20 bytes
        // long, and the checks look at the first byte of one and the last of the other.
        std::memset(r->cmd.commit.cid, 0xAB, 20);
        std::memset(r->cmd.commit.gcid, 0xCD, 20);
        r->cmd.callback = reinterpret_cast<void*>(&on_play);
    });
    // Held to the end of the test, which is possible because no call follows that could call back.
    // It is released before TearDown stops the manager.
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_plays.size(), 1u);
    const OZR_OSTREL_PLAY_URL_RESULT& r = g_plays[0];
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.video_time, 61u);
    EXPECT_EQ(r.quality[0].bit_rate, 900u);
    EXPECT_STREQ(r.quality[1].url, "http://t.invalid/h");
    EXPECT_EQ(r.cid[0], 0xAB);
    EXPECT_EQ(r.gcid[19], 0xCD);
    ASSERT_EQ(g_segments[0].size(), 1u);
    EXPECT_EQ(g_segments[0][0].bit_rate, 7u);
    EXPECT_STREQ(g_segments[0][0].url, "http://s/0");
}

TEST_F(OstrelDetectE2E, RequestsReachOnlyTheirHosts) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    fake.put("page.html", kPage);
    start();
    ASSERT_EQ(0, ozr_run_sync([&] {
                  // The settings are changed on the manager's thread after start(), but before the
                  // network opens. The rule timers run from the start on, so a timed fetch also
                  // finds the fake as its host. Only the result of the last setting is checked.
                  ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                  ozr_settings_set_int("ostrel.play_port", fake.port());
                  ozr_settings_set_str("detect.config_host", "127.0.0.1");
                  return ozr_settings_set_int("detect.config_port", fake.port());
              }));
    open_network();
    sign_in();

    // The page of a detection, and the rule file of the configuration host.
    const std::string page = "http://127.0.0.1:" + std::to_string(fake.port()) + "/page.html";
    ASSERT_EQ(0, ozr_detect_resource(page.c_str(), 0, on_detect, 0));
    ASSERT_EQ(0, ozr_run_sync([] { return detect_rules_fetch_string(); }));

    // The XML commands: gzip bodies that python inflates and reads.
    OZR_OSTREL_PLAY_URL_PARAM pp{};
    pp.dev_width = 640;
    pp.dev_height = 480;
    pp.video_type = 3;  // sent as 1
    pp.file_size = 123;
    pp.max_segment_files = 4;
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_get_play_url(&pp, &action));
    ASSERT_EQ(0, ozr_run_sync([] {
                  add_task(&ostrel_client()->store, 60, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt://y");
                  return 0;
              }));
    // The fake's view tells which field is which: 60 is sent as the task's id, the 1 as its
    // fileattribute and the 50 as its num. Without a callback, the request is judged just by what
    // the fake received.
    OZR_OSTREL_BT_LIST_PARAM bp{60, 1, 0, 0, 50, nullptr, nullptr};
    ASSERT_EQ(0, ozr_ostrel_request_bt_file_list(&bp, &action));

    // Page, string rules, play address and sub-file list make four. More may arrive, since the
    // rule timers aren't stopped here.
    ASSERT_TRUE(wait_for([&] { return fake.requests().size() >= 4; }));
    // The flags are needed because the checks inside the loop would pass unnoticed if a request
    // never came.
    bool saw_page = false, saw_rules = false, saw_play = false, saw_list = false;
    for (const json& r : fake.requests()) {
        if (r["method"] == "GET" && r["path"] == "/page.html") saw_page = true;
        if (r["method"] == "GET" && r["path"] == "/detect_string_config.xml") saw_rules = true;
        // The page and the rule file are plain GETs. Skipping them keeps the next line from
        // reading a "request" entry where there may be none, which a const json object doesn't
        // allow.
        if (r["method"] != "POST") continue;
        const json& q = r["request"];
        if (q["command"] == "getplayurl_req") {
            saw_play = true;
            EXPECT_EQ(q["user"]["id"], "4242");
            EXPECT_EQ(q["user"]["name"], "alice");
            EXPECT_EQ(q["user"]["from"], "2");
            EXPECT_EQ(q["content"]["video_type"], "1");
            EXPECT_EQ(q["content"]["dev_width"], "640");
            EXPECT_EQ(q["content"]["max_fpfile_num"], "4");
            // A missing Cookie header reads as an empty text, so it fails the check instead of
            // throwing.
            EXPECT_NE(r["headers"].value("Cookie", "").find("Sessionid=SESSION"), std::string::npos);
        }
        if (q["command"] == "getbtlist_req") {
            saw_list = true;
            EXPECT_EQ(q["maintask"]["id"], "60");
            EXPECT_EQ(q["maintask"]["num"], "50");
            EXPECT_EQ(q["maintask"]["fileattribute"], "1");
        }
    }
    EXPECT_TRUE(saw_page);
    EXPECT_TRUE(saw_rules);
    EXPECT_TRUE(saw_play);
    EXPECT_TRUE(saw_list);
}

// Watches the rule timers from outside, through the name the scanner gives one torrent:
// "Alpha.torrent" while the string rules are in place, "a.torrent" from the link once they are
// gone. It takes real seconds, as the fetches wait 5 s each.
TEST_F(OstrelDetectE2E, RuleFetchCycle) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    start();
    ASSERT_EQ(0, ozr_run_sync([&] {
                  ozr_settings_set_str("detect.config_host", "127.0.0.1");
                  return ozr_settings_set_int("detect.config_port", fake.port());
              }));
    const std::string bt_page =
        "<tr><td class=\"ltext ttitle\"><a href=\"http://h.invalid/a.torrent\" target=\"_blank\">Alpha</a></td>"
        "<td>1 KB</td></tr>";
    const std::string page_file = tmp_.file("bt.html");
    test_util::write_file(page_file, bt_page);
    // The name the scanner gives the index page's torrent (the built-in site's rule names it "Alpha").
    auto scanned_name = [&]() {
        std::string name;
        // The scan runs on the manager's thread, where the rules are also applied, so it can't
        // meet a set that is being exchanged. The name stays empty if the scan fails or finds
        // nothing.
        ozr_run_sync([&] {
            uint32_t count = 0;
            DETECT_RESOURCE* list = nullptr;
            if (ozr_detect_resources_in_file(page_file.c_str(), "http://www.btindex.invalid/", &count, &list) == 0 &&
                count > 0) {
                name = list[0].name;
            }
            // The scanned list belongs to the caller and goes back to the engine's allocator. The
            // name was copied out before.
            pw_free(list);
            return 0;
        });
        return name;
    };
    const std::string folder_copy = tmp_.file("copy.xml");
    test_util::write_file(folder_copy, "<C/>");
    ASSERT_EQ(0, ozr_run_sync([&] { return detect_rules_apply_string(0, "", folder_copy.c_str()); }));
    // Fixes the starting point. Without it, an "a.torrent" seen later might just mean that the
    // rules had never been in place.
    ASSERT_EQ(scanned_name(), "Alpha.torrent");

    // Without a network the first fetch cannot start: the string set goes.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ozr_run_sync([] { return detect_rules_start_timers(); }));
    ASSERT_TRUE(wait_for([&] { return scanned_name() == "a.torrent"; }, 9000ms));
    // The bound is 3 s and not the full 5, which leaves 2 s of slack in the measurement. It still
    // tells a fetch by the timer from one made at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);  // the first fetch comes 5 s after the start
    EXPECT_TRUE(fake.requests().empty());

    // With the network, the retry 5 seconds later reaches the configuration host.
    open_network();
    ASSERT_TRUE(wait_for([&] { return fake.requests().size() >= 2; }, 12000ms));
    std::vector<std::string> paths;
    for (const json& r : fake.requests()) paths.push_back(r["path"]);
    // Two separate requests may arrive in either order, so the paths are sorted before they are
    // compared. The comparison also fails on a third request.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/detect_regex_config.xml", "/detect_string_config.xml"}));
    // Keeps a further timed fetch from starting while the test shuts down.
    ozr_run_sync([] {
        detect_rules_stop_timers();
        return 0;
    });
}

// Through the client's dispatcher: a page detection, a superseded one and
// the same page twice; the XML commands answered by the fake.
TEST_F(OstrelDetectE2E, DetectionsAndXmlCommandsEndToEnd) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    fake.put("page.html", kPage);
    fake.put("slow.html", kPage);
    // A name with an added ending steers the fake. The delay holds the slow page back long enough
    // for page.html to overtake it; the same way, ".redirect" and ".cut" are used in the tests
    // below.
    fake.put("slow.html.delay", "1500");
    start();
    ASSERT_EQ(0, ozr_run_sync([&] {
                  ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                  return ozr_settings_set_int("ostrel.play_port", fake.port());
              }));
    open_network();
    sign_in();
    const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());
    const std::string page = base + "/page.html";
    const std::string slow = base + "/slow.html";
    // Returns a copy made under the lock, so the checks can index it freely while further
    // callbacks arrive.
    auto detects = [] {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_detects;
    };

    ASSERT_EQ(0, ozr_detect_resource(slow.c_str(), 0, on_detect, 1));
    // The same page is already on its way, so a second detection is refused rather than queued or
    // sent twice.
    EXPECT_EQ(102403, ozr_detect_resource(slow.c_str(), 0, on_detect, 1));
    // A detection of another page supersedes the slow one, which stays in flight.
    ASSERT_EQ(0, ozr_detect_resource(page.c_str(), 0, on_detect, 2));
    ASSERT_TRUE(wait_for([&] { return detects().size() >= 1; }));
    auto d = detects();
    EXPECT_NE(d[0].action_id, 0u);
    // A detection that went over the network has a real id, neither 0 nor the -1 of an answer from
    // a kept page.
    EXPECT_NE(d[0].action_id, static_cast<uint32_t>(-1));
    // The user data 2 shows that the first callback belongs to the page asked for second, not to
    // the slow one.
    EXPECT_EQ(d[0].user_data, 2u);
    EXPECT_EQ(d[0].result, 0);
    EXPECT_EQ(d[0].resource_count, 3u);
    // The slow page's reply calls nobody but its resources are kept.
    uint32_t count = 0;
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    // A failed try sets the list to null, and the waiting ends with the first success, so there is
    // exactly one list to release.
    ASSERT_TRUE(wait_for([&] { return ozr_get_detect_result(slow.c_str(), &count, &list) == 0; }));
    EXPECT_EQ(count, 3u);
    ozr_release_detect_result(list, nullptr);
    // Has its worth only at this place: the slow page's list is there, so its reply has been
    // handled, and there is still just one callback.
    EXPECT_EQ(detects().size(), 1u);
    // A page that is not there: the scan of the error page finds nothing.
    ASSERT_EQ(0, ozr_detect_resource((base + "/missing.html").c_str(), 0, on_detect, 3));
    ASSERT_TRUE(wait_for([&] { return detects().size() >= 2; }));
    EXPECT_EQ(detects()[1].user_data, 3u);

    // The sub-file list and the play addresses, answered by the fake.
    fake.put("getbtlist_req.xml",
             "<OstrelProtocol><Command id=\"getbtlist_resp\" result=\"0\"><tasklist list_num=\"1\" "
             "total_num=\"1\"><task id=\"71\" taskname=\"%E4%B8%AD.mkv\" filesize=\"9\" filetype=\"13\" "
             "download_status=\"1\" progress=\"1\" vod=\"1\"/></tasklist></Command></OstrelProtocol>");
    // The fake answers a command with the file named after it plus ".xml". The address stands in a
    // play_url element here and in a ts_url element in PlayUrlReplies; both fill quality[0].
    fake.put("getplayurl_req.xml",
             "<OstrelProtocol><Command id=\"getplayurl_resp\" result=\"0\"><play_url normal_bit_rate=\"5\" "
             "normal_url=\"http://p.invalid/n\" video_time=\"9\"/></Command></OstrelProtocol>");
    ASSERT_EQ(0, ozr_run_sync([] {
                  add_task(&ostrel_client()->store, 70, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt://z");
                  return 0;
              }));
    OZR_OSTREL_BT_LIST_PARAM bp{70, 0, 0, 0, 50, nullptr, on_bt_list};
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_request_bt_file_list(&bp, &action));
    OZR_OSTREL_PLAY_URL_PARAM pp{};
    pp.video_type = 1;
    // The fake's answer holds no cid, so finding 0x11 in the result shows that it was carried over
    // from the request.
    pp.cid[0] = 0x11;
    pp.callback = on_play;
    ASSERT_EQ(0, ozr_ostrel_get_play_url(&pp, &action));
    // The two answers can come in either order, so the wait asks for both.
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lock(g_mu);
        return !g_lists.empty() && !g_plays.empty();
    }));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_lists[0].result, 0);
    ASSERT_EQ(g_list_files[0].size(), 1u);
    // The name is percent-encoded in the reply: "%E4%B8%AD" has to arrive as the three UTF-8 bytes
    // E4 B8 AD.
    EXPECT_STREQ(g_list_files[0][0].name, "\xE4\xB8\xAD.mkv");
    EXPECT_EQ(g_plays[0].result, 0);
    EXPECT_EQ(g_plays[0].quality[0].bit_rate, 5u);
    EXPECT_STREQ(g_plays[0].quality[0].url, "http://p.invalid/n");
    EXPECT_EQ(g_plays[0].cid[0], 0x11);
}

// The rule files fetched five seconds after the start and installed.
TEST_F(OstrelDetectE2E, RuleFilesFetchedAndInstalled) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    fake.put("detect_string_config.xml",
             test_util::read_text(std::string(NIMBERA_SOURCE_DIR) +
                                  "/tests/engine/services/fixtures/detect_rules/string_rules.xml"));
    fake.put("detect_regex_config.xml",
             test_util::read_text(std::string(NIMBERA_SOURCE_DIR) +
                                  "/tests/engine/services/fixtures/detect_rules/regex_rules.xml"));
    // The files were put on the fake before the start, so the first timed fetch finds them. Host
    // and port are set right after it, well within the five seconds.
    start();
    ASSERT_EQ(0, ozr_run_sync([&] {
                  ozr_settings_set_str("detect.config_host", "127.0.0.1");
                  return ozr_settings_set_int("detect.config_port", fake.port());
              }));
    open_network();
    const std::string item = "<div class=\"item\"><a data-link=\"http://h.invalid/s.zip\"><span>Ess</span></a></div>";
    const std::string page_file = tmp_.file("item.html");
    test_util::write_file(page_file, item);
    auto scanned = [&](const std::string& url) {
        std::string name;
        ozr_run_sync([&] {
            uint32_t n = 0;
            DETECT_RESOURCE* list = nullptr;
            if (ozr_detect_resources_in_file(page_file.c_str(), url.c_str(), &n, &list) == 0 && n > 0) {
                name = list[0].name;
            }
            pw_free(list);
            return 0;
        });
        return name;
    };
    // The rules apply to the site of the page address, and they take the name from the span: "Ess"
    // plus the link's ending gives "Ess.zip". Seeing that name proves that the rules were both
    // fetched and installed.
    ASSERT_TRUE(wait_for([&] { return scanned("http://www.strings.invalid/p") == "Ess.zip"; }, 15000ms));
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Tells whether the client has requests in flight, read on the manager's thread where the list is
// used. With no client the answer is false. The tests need it for rule fetches, which have no
// callback to wait for.
bool nothing_pending() {
    bool empty = false;
    ozr_run_sync([&] {
        OSTREL_CLIENT* c = ostrel_client();
        empty = c != nullptr && c->pending.empty();
        return 0;
    });
    return empty;
}

// Rule files and the XML commands follow a redirect only on the host and
// port of their setting; a page detection follows one anywhere, as before.
TEST_F(OstrelDetectE2E, RuleFilesAndXmlCommandsStayOnTheirHost) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    // Shares the port of the first fake and differs just in the address, while the next one shares
    // the address and differs just in the port. Each half of the host-and-port rule can so fail on
    // its own.
    FakeHttp other_host(tmp_.path(), "other_host", "127.0.0.2", fake.port());
    FakeHttp other_port(tmp_.path(), "other_port");
    ASSERT_EQ(other_host.port(), fake.port());
    ASSERT_NE(0, other_port.port());
    const std::string rules = test_util::read_text(std::string(NIMBERA_SOURCE_DIR) +
                                                   "/tests/engine/services/fixtures/detect_rules/string_rules.xml");
    const std::string play = "<OstrelProtocol><Command id=\"getplayurl_resp\" result=\"0\"/></OstrelProtocol>";
    // The other two servers hold usable answers, so a redirect that was wrongly followed would
    // succeed and show up, instead of failing for another reason.
    for (FakeHttp* f : {&other_host, &other_port}) {
        f->put("detect_string_config.xml", rules);
        f->put("detect_regex_config.xml", rules);
        f->put("getplayurl_req.xml", play);
    }
    // The first fake gets no page.html of its own. Three resources at the end can therefore come
    // just from a redirect that was followed.
    other_port.put("page.html", kPage);
    start();
    // Only the fetches of the test reach the configuration host.
    ASSERT_EQ(0, ozr_run_sync([] {
                  // A timed fetch would add to the request counts, and the checks below expect
                  // exactly one more request per case.
                  detect_rules_stop_timers();
                  return 0;
              }));
    ASSERT_EQ(0, ozr_run_sync([&] {
                  ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                  ozr_settings_set_int("ostrel.play_port", fake.port());
                  ozr_settings_set_str("detect.config_host", "127.0.0.1");
                  return ozr_settings_set_int("detect.config_port", fake.port());
              }));
    open_network();
    sign_in();
    const std::string here = "http://127.0.0.1:" + std::to_string(fake.port());
    const std::string there_host = "http://127.0.0.2:" + std::to_string(fake.port());
    const std::string there_port = "http://127.0.0.1:" + std::to_string(other_port.port());

    // On its own host a rule file follows the redirect and is installed.
    fake.put("detect_string_config.xml.redirect", here + "/rules_v2.xml");
    fake.put("rules_v2.xml", rules);
    const std::string item = "<div class=\"item\"><a data-link=\"http://h.invalid/s.zip\"><span>Ess</span></a></div>";
    const std::string page_file = tmp_.file("item.html");
    test_util::write_file(page_file, item);
    auto scanned = [&] {
        std::string name;
        ozr_run_sync([&] {
            uint32_t n = 0;
            DETECT_RESOURCE* list = nullptr;
            if (ozr_detect_resources_in_file(page_file.c_str(), "http://www.strings.invalid/p", &n, &list) == 0 &&
                n > 0) {
                name = list[0].name;
            }
            pw_free(list);
            return 0;
        });
        return name;
    };
    ASSERT_EQ(0, ozr_run_sync([] { return detect_rules_fetch_string(); }));
    // Shows that a redirect as such is followed, so the refusals below must come from the changed
    // host or port.
    ASSERT_TRUE(wait_for([&] { return scanned() == "Ess.zip"; }));

    // Off its host: refused, the other side hears nothing.
    struct Case {
        const char* what;
        const char* file;  // the name the redirect is put on
        std::string location;
    };
    const std::vector<Case> cases = {
        {"string rules to another host", "detect_string_config.xml", there_host + "/detect_string_config.xml"},
        {"regex rules to another port", "detect_regex_config.xml", there_port + "/detect_regex_config.xml"},
        {"play addresses to another host", "getplayurl_req", there_host + "/"},
        {"play addresses to another port", "getplayurl_req", there_port + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The redirect is put on the path of a fetched file, but on the bare command name for an
        // XML command.
        fake.put(std::string(c.file) + ".redirect", c.location);
        // The fake keeps counting across the cases, so each one measures from the number it starts
        // with.
        const size_t asked = fake.requests().size();
        const std::string file = c.file;
        if (file == "getplayurl_req") {
            {
                std::lock_guard<std::mutex> lock(g_mu);
                // Two of the cases ask for play addresses. Without the clearing, the wait in the
                // second would end at once on the result of the first.
                g_plays.clear();
            }
            OZR_OSTREL_PLAY_URL_PARAM pp{};
            pp.video_type = 1;
            pp.callback = on_play;
            uint32_t action = 0;
            ASSERT_EQ(0, ozr_ostrel_get_play_url(&pp, &action));
            ASSERT_TRUE(wait_for([] {
                std::lock_guard<std::mutex> lock(g_mu);
                return !g_plays.empty();
            }));
            std::lock_guard<std::mutex> lock(g_mu);
            EXPECT_EQ(g_plays[0].result, HTTP_ERR_OFF_HOST_REDIRECT);
        } else {
            ASSERT_EQ(0, ozr_run_sync([&] {
                          return file == "detect_string_config.xml" ? detect_rules_fetch_string()
                                                                    : detect_rules_fetch_regex();
                      }));
            // The first half waits until the fake was asked, the second until the engine has dealt
            // with the redirect it got back. Only then does the count below say something.
            ASSERT_TRUE(wait_for([&] { return fake.requests().size() > asked && nothing_pending(); }));
        }
        // Exactly one request, so the refused fetch isn't repeated on its own host either.
        EXPECT_EQ(fake.requests().size(), asked + 1);
    }

    // A page detection goes where the page's server sends it.
    fake.put("page.html.redirect", there_port + "/page.html");
    ASSERT_EQ(0, ozr_detect_resource((here + "/page.html").c_str(), 0, on_detect, 4));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lock(g_mu);
        return !g_detects.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_detects[0].result, 0);
        EXPECT_EQ(g_detects[0].resource_count, 3u);
    }
    EXPECT_TRUE(other_host.requests().empty());
    // The one request is the page's. It also settles the two cases above that pointed at this
    // port, since a followed redirect would have added to the count.
    ASSERT_EQ(other_port.requests().size(), 1u);
    EXPECT_EQ(other_port.requests()[0]["path"], "/page.html");
}

// A page or an XML reply whose server closes the connection half-way fails,
// and nothing of it stays in the reply folder.
TEST_F(OstrelDetectE2E, CutRepliesFailAndLeaveNoReplyFile) {
    FakeHttp fake(tmp_.path());
    ASSERT_NE(0, fake.port());
    // The links stand at the front and 40,000 blanks follow, so the part that arrives before the
    // cut already holds all three. The failure must then come from the cut and not from a scan
    // that found nothing.
    fake.put("cut.html", kPage + std::string(40000, ' '));
    fake.put("cut.html.cut", "");
    fake.put("getbtlist_req.xml",
             "<OstrelProtocol><Command id=\"getbtlist_resp\" result=\"0\"><tasklist list_num=\"0\" total_num=\"0\"/>"
             "</Command></OstrelProtocol>" +
                 std::string(40000, ' '));
    // The file is empty because its name alone switches the cut on. As with redirects, it goes by
    // the command name without ".xml".
    fake.put("getbtlist_req.cut", "");
    start();
    ASSERT_EQ(0, ozr_run_sync([] {
                  // This test leaves the configuration host at its default, so the timers are
                  // stopped before the network opens to keep a rule fetch from going there.
                  detect_rules_stop_timers();
                  return 0;
              }));
    ASSERT_EQ(0, ozr_run_sync([&] {
                  ozr_settings_set_str("ostrel.play_host", "127.0.0.1");
                  return ozr_settings_set_int("ostrel.play_port", fake.port());
              }));
    open_network();
    sign_in();
    const std::string page = "http://127.0.0.1:" + std::to_string(fake.port()) + "/cut.html";
    ASSERT_EQ(0, ozr_detect_resource(page.c_str(), 0, on_detect, 5));
    ASSERT_EQ(0, ozr_run_sync([] {
                  add_task(&ostrel_client()->store, 80, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt://c");
                  return 0;
              }));
    OZR_OSTREL_BT_LIST_PARAM bp{80, 0, 0, 0, 50, nullptr, on_bt_list};
    uint32_t action = 0;
    ASSERT_EQ(0, ozr_ostrel_request_bt_file_list(&bp, &action));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lock(g_mu);
        return !g_detects.empty() && !g_lists.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The exact code is left open. What counts is that the result isn't 0 and that no resource
        // of the part received is reported.
        EXPECT_NE(g_detects[0].result, 0);
        EXPECT_EQ(g_detects[0].resource_count, 0u);
        EXPECT_NE(g_lists[0].result, 0);
    }
    uint32_t count = 0;
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    // The part that arrived was not kept as a result either, so a later detection of the page
    // would not be answered from half a page.
    EXPECT_EQ(102439, ozr_get_detect_result(page.c_str(), &count, &list));
    const std::string folder = data_ + "/ostrel_list_xml_file";
    // The files may go a moment after the callbacks, hence the wait of up to 2 s. The listing
    // includes hidden files, and on failure the message names what was left behind.
    ASSERT_TRUE(wait_for([&] { return test_util::capture("ls -A " + folder).empty(); }, 2000ms))
        << test_util::capture("ls -A " + folder);
}

}  // namespace
