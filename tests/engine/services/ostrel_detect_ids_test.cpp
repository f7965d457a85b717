// The application's form of the detection calls: which form each argument
// list picks (checked by the compiler), and the identifiers and resource
// records of a kept result over the running download manager.
#include <sys/stat.h>

#include <concepts>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/manager/link_parser.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/services/ostrel_client.h"
#include "engine/services/ostrel_detect.h"
#include "engine/services/ostrel_xml_command.h"
#include "ozr_api.h"

namespace {

void ignore_result(const void*) {}

// ---- the form each argument list picks ----
// The job-id form is a template over a uint32_t* only: `f<>(...)` asks for
// it alone, so these say which arguments can reach it at all.
template <typename A>
concept ReachesJobForm = requires(A a) {
    ozr_detect_resource<>("http://page.invalid/", 0u, ignore_result, a);
};
static_assert(ReachesJobForm<uint32_t*>);
static_assert(!ReachesJobForm<uint32_t>);
static_assert(!ReachesJobForm<int>);
static_assert(!ReachesJobForm<std::nullptr_t>);
static_assert(!ReachesJobForm<int32_t*>);
// A literal 0 cannot be deduced as a pointer: it reaches only the user-data form.
template <typename Url>
concept LiteralZeroReachesJobForm = requires(Url url) {
    ozr_detect_resource<>(url, 0u, ignore_result, 0);
};
static_assert(!LiteralZeroReachesJobForm<const char*>);
static_assert(requires { ozr_detect_resource("http://page.invalid/", 0u, ignore_result, 0); });
// And the user-data form takes no pointer.
static_assert(!std::is_invocable_v<int32_t (*)(const char*, uint32_t, OZR_DETECT_CALLBACK, uint32_t), const char*,
                                   uint32_t, OZR_DETECT_CALLBACK, uint32_t*>);

// The identifier form: a uint32_t* count as third argument; a null there
// (or a list pointer) keeps the list form.
template <typename Ids, typename Count>
concept ReachesIdsForm = requires(Ids ids, Count count) {
    ozr_get_detect_result<>("http://page.invalid/", ids, count);
};
static_assert(ReachesIdsForm<uint32_t*, uint32_t*>);
static_assert(ReachesIdsForm<std::nullptr_t, uint32_t*>);
static_assert(!ReachesIdsForm<uint32_t*, std::nullptr_t>);
static_assert(!ReachesIdsForm<uint32_t*, OZR_DETECT_RESOURCE_INFO**>);
static_assert(requires(uint32_t * count) { ozr_get_detect_result("http://page.invalid/", count, nullptr); });
static_assert(requires(uint32_t * count) { ozr_get_detect_result("http://page.invalid/", nullptr, count); });

std::mutex g_mu;
std::vector<OZR_DETECT_RESULT> g_results;

void on_detect(const void* r) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_results.push_back(*static_cast<const OZR_DETECT_RESULT*>(r));
}

class OstrelDetectIds : public ::testing::Test {
  protected:
    test_util::TempDir tmp_{"ostrel_detect_ids_test"};
    std::string data_;

    void SetUp() override {
        link_select_extension_table(1);
        data_ = tmp_.path() + "/data";
        ::mkdir(data_.c_str(), 0755);
        std::lock_guard<std::mutex> lock(g_mu);
        g_results.clear();
    }
    void TearDown() override {
        ozr_uninit();
        ostrel_detect_uninit();
    }
    void start() { ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size()))); }

    // A page detection that finished with this page as its reply, handed to
    // the reply handler on the download manager's thread.
    void detected(const std::string& page, const std::string& content) {
        ASSERT_EQ(0, ozr_run_sync([&]() -> int32_t {
                      OSTREL_REQUEST* r = ostrel_request_alloc(OSTREL_REQ_PAGE_DETECT);
                      if (r == nullptr) return -1;
                      test_util::write_file(r->reply_path, content);
                      r->state = OSTREL_REQ_DONE;
                      r->http_status = 200;
                      r->http_id = 321;
                      r->cmd.callback = reinterpret_cast<void*>(&on_detect);
                      std::snprintf(r->cmd.url, sizeof r->cmd.url, "%s", page.c_str());
                      return ostrel_xml_on_reply(r) == 1 ? 0 : -2;
                  }));
    }
};

TEST_F(OstrelDetectIds, EachFormAnswersItsOwnArguments) {
    const char* page = "http://pages.invalid/list.html";
    uint32_t* no_job = nullptr;
    // Not started: the user-data form meets the stopped manager, the job
    // form its missing out-pointer first.
    EXPECT_EQ(-1, ozr_detect_resource(page, 0, on_detect, 0));
    EXPECT_EQ(1624, ozr_detect_resource(page, 0, on_detect, no_job));
    uint32_t job = 5;
    EXPECT_EQ(1624, ozr_detect_resource("http://x", 0, on_detect, &job));
    EXPECT_EQ(1624, ozr_detect_resource(page, 0, nullptr, &job));
    uint32_t count = 3;
    EXPECT_EQ(1624, ozr_get_detect_result("http://x", nullptr, &count));
    uint32_t* no_count = nullptr;
    EXPECT_EQ(1624, ozr_get_detect_result(page, nullptr, no_count));
    EXPECT_EQ(1624, ozr_get_detect_resource_info(1, nullptr));
}

TEST_F(OstrelDetectIds, KeptResultGivesIdsAndRecords) {
    start();
    const std::string page = "http://pages.invalid/list.html";
    detected(page,
             "<html><a href=\"http://h.invalid/one.mp4\">one</a> <a href=\"http://h.invalid/two.torrent\">t</a>"
             " magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=movie</html>");
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_results.size(), 1u);
        EXPECT_EQ(g_results[0].resource_count, 3u);
    }
    // Answered inside the call: job id -1, the value as user data.
    uint32_t job = 0;
    ASSERT_EQ(0, ozr_detect_resource(page.c_str(), 77, on_detect, &job));
    EXPECT_EQ(job, static_cast<uint32_t>(-1));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_results.size(), 2u);
        EXPECT_EQ(g_results[1].action_id, static_cast<uint32_t>(-1));
        EXPECT_EQ(g_results[1].user_data, 77u);
        EXPECT_EQ(g_results[1].result, 0);
    }

    // Count only, then a short array, then the whole list.
    uint32_t count = 0;
    ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), nullptr, &count));
    EXPECT_EQ(count, 3u);
    uint32_t ids[8] = {};
    count = 2;
    ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), ids, &count));
    EXPECT_EQ(count, 2u);
    count = 8;
    ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), ids, &count));
    ASSERT_EQ(count, 3u);
    std::vector<std::string> urls;
    std::vector<uint32_t> kinds;
    for (uint32_t i = 0; i < count; ++i) {
        OZR_DETECT_RESOURCE_INFO info{};
        ASSERT_EQ(0, ozr_get_detect_resource_info(ids[i], &info)) << i;
        EXPECT_EQ(info.state, 0u);
        urls.push_back(info.url);
        kinds.push_back(info.link_kind);
    }
    for (size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(kinds[i] == 4, urls[i].rfind("magnet:?", 0) == 0) << urls[i];
        EXPECT_EQ(kinds[i] == 5, urls[i].find(".torrent") != std::string::npos) << urls[i];
    }
    OZR_DETECT_RESOURCE_INFO info{};
    EXPECT_EQ(102439, ozr_get_detect_resource_info(12345, &info));
    count = 4;
    EXPECT_EQ(102439, ozr_get_detect_result("http://pages.invalid/none.html", ids, &count));
    EXPECT_EQ(count, 0u);
    // The list form still answers as before.
    OZR_DETECT_RESOURCE_INFO* list = nullptr;
    ASSERT_EQ(0, ozr_get_detect_result(page.c_str(), &count, &list));
    EXPECT_EQ(count, 3u);
    ozr_release_detect_result(list, nullptr);
}

}  // namespace
