// The detection module with the fake engine: the detection's replies and
// errors, the resource records (names, links, offline marks), the page-load
// policy, the offline task of a resource and the batch helpers. The offline
// logic is a small double that records what it is asked and answers as the
// offline logic does.
#include "detect/FZLogicDetect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "account/FZLogicAuthority.h"
#include "app/core/notification_recorder.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

using apptest::NotificationRecorder;

// This address is both the key under which the fake engine keeps a page's records and the text
// expected back in the posted reply, so the tests compare it unchanged.
constexpr const char* kPage = "http://pages.invalid/list.html";

// The offline logic as the detection sees it: creations are recorded;
// torrent links listed in heldTorrents have a task.
class OstrelDouble : public FZDetectOstrelService {
  public:
    // The whole parameter array is kept, so a test can compare the order of its elements, name
    // before link, and not only that a creation was asked for.
    void reqCreateOstrelTaskByParam(const ValueArray& param) override { created.push_back(param); }
    void reqCreateMutiOstrelTaskByParam(const ValueArray& items) override { batches.push_back(items); }
    // The link is noted before the lookup, so the list of questions also holds links that have no
    // task. The decoding test relies on this to prove which records lead to a question at all.
    bool isBtTorrentUrlInOstrel(const std::string& link) override {
        asked.push_back(link);
        return heldTorrents.count(link) != 0;
    }
    std::vector<ValueArray> created, batches;
    std::vector<std::string> asked;
    std::set<std::string> heldTorrents;
};

// A plain switch for the creation right. It starts as granted, so only a test that clears it meets
// the refusal.
class AuthorityDouble : public FZLogicAuthority {
  public:
    bool ostrelRenewalAndCreatLimit() override { return allowed; }
    bool allowed = true;
};

class ReportDouble : public FZLogicReport {
  public:
    // The address is read from the shared report data at the moment of the call. A caller that
    // sets strURL after reporting would therefore leave an old or empty address in this list and
    // fail the comparison.
    void report(int64_t event) override {
        events.push_back(event);
        urls.push_back(qe_globalClassObject<FZReportData>()->strURL);
    }
    std::vector<int64_t> events;
    std::vector<std::string> urls;
};

class FileListBrowser : public FZLogicDetectFileListDelegate {
  public:
    void detectLogicDidReceiveFileList(const ValueArray& items) override { lists.push_back(items); }
    std::vector<ValueArray> lists;
};

// Builds an engine record from raw bytes. Name and link are copied without any conversion, so a
// test can pass UTF-8, GB18030 or bytes that are no text at all and see what the module makes of
// them.
OZR_DETECT_RESOURCE_INFO record(uint32_t id, uint32_t kind, const std::string& name, const std::string& url,
                                uint64_t size = 0, uint32_t state = 0) {
    OZR_DETECT_RESOURCE_INFO r{};
    r.resource_id = id;
    r.link_kind = kind;
    r.state = state;
    r.file_size = size;
    // The record starts zeroed and at most size minus one bytes are copied, so the last byte stays
    // zero and the text is terminated even when a longer name is cut.
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
    std::memcpy(r.url, url.data(), std::min(url.size(), sizeof r.url - 1));
    return r;
}

// Joins the module to the fake engine and the three doubles. Tests write their input straight into
// the shared detection data, call the module, and read the results from the same data, the doubles
// and the recorded notifications.
class DetectLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_shared<FZLogicDetect>();
        ostrel = std::make_shared<OstrelDouble>();
        authority = std::make_shared<AuthorityDouble>();
        report = std::make_shared<ReportDouble>();
        module->setOstrelService(ostrel);
        module->setAuthorityLogic(authority);
        module->setReportLogic(report);
        data = qe_globalClassObject<FZDetectData>();
        // Both notifications land in one list in the order they are posted. Tests that care about
        // only one of them select by name, while the creation test reads the list directly.
        recorder.observe({FZDetectNotificationDetectResource, "rspCreatOstrelTask:"});
    }
    // Observation ends before the fixture's members are destroyed, so no notification posted
    // during the teardown of the module or the environment reaches the recorder.
    void TearDown() override { recorder.stopObserving(); }

    // Turns each detection reply into one line, so that order, address and error are checked in a
    // single comparison. A reply with the address alone gives just the address; one with an error
    // adds domain, code and description, as in "<address> FZLogicErrorDomain 4 嗅探失败!". A missing
    // or empty array shows as "?".
    std::vector<std::string> detectPosts() const {
        std::vector<std::string> out;
        for (const auto& s : recorder.named(FZDetectNotificationDetectResource)) {
            const ValueArray* a = s.parameter.array();
            std::string line = a != nullptr && !a->empty() ? (*a)[0].stringValue() : "?";
            if (a != nullptr && a->size() > 1) {
                // A second element that is not an error is written as " ?" and not skipped, so an
                // unexpected reply shape fails the comparison.
                auto e = (*a)[1].objectAs<NSError>();
                line += e ? " " + e->domain() + " " + std::to_string(e->code()) + " " + fzDescription(e).value_or("")
                          : " ?";
            }
            out.push_back(line);
        }
        return out;
    }
    // Appends to the shared list, so the order of the calls in a test fixes the index later passed
    // to the module. The returned pointer is the listed object itself, and changing it afterwards
    // changes what the module sees. Resources count as downloaded by default because the row
    // lookup answers -3 for an unmarked one.
    std::shared_ptr<FZDetectResourceData> resource(int kind, const std::string& url, bool downloaded = true) {
        auto r = std::make_shared<FZDetectResourceData>();
        r->enumFZURLType = kind;
        r->strResourceURL = url;
        r->strResourceName = "n";
        r->bResourceDownloaded = downloaded;
        data->marDetectResourceList.push_back(r);
        return r;
    }
    // The row number the module should return is the position in this list, so the order of these
    // calls matters as much as the task ids.
    void offlineTask(uint64_t id, const std::string& origin) {
        auto cell = std::make_shared<FZOstrelCellData>();
        cell->ullTaskId = id;
        cell->strOriginURL = origin;
        qe_globalClassObject<FZOstrelData>()->marOstrelList.push_back(cell);
    }

    // Members are destroyed in reverse order. Declared first, the environment is there before the
    // engine, the recorder and the module, and outlives them all.
    AppEnvironment env;
    FakeOzr ozr;
    NotificationRecorder recorder;
    std::shared_ptr<FZLogicDetect> module;
    std::shared_ptr<OstrelDouble> ostrel;
    std::shared_ptr<AuthorityDouble> authority;
    std::shared_ptr<ReportDouble> report;
    std::shared_ptr<FZDetectData> data;
};

TEST_F(DetectLogic, KeptPageAnswersThroughTheMainQueueWithItsIds) {
    ozr.detectPages[kPage] = {record(11, 0, "a.mp4", "http://h.invalid/a.mp4"),
                              record(12, 4, "m", "magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567")};
    // A leftover id from an earlier page. It has to vanish during the request, before the reply,
    // or a reader could build a list from the previous page's resources.
    data->marDetectResourceIDList = {99};
    module->reqDetectResource(kPage);
    // Statistics first, the old ids gone, nothing posted inside the call.
    EXPECT_EQ(report->events, (std::vector<int64_t>{26}));
    EXPECT_EQ(report->urls, (std::vector<std::string>{kPage}));
    EXPECT_TRUE(data->marDetectResourceIDList.empty());
    EXPECT_TRUE(detectPosts().empty());
    // The fake has records for this page, so the detection ends without being fired by hand. Its
    // result still waits in the main queue, and only running the queue posts the reply and stores
    // the ids 11 and 12.
    env.runUntilIdle();
    EXPECT_EQ(detectPosts(), (std::vector<std::string>{kPage}));
    EXPECT_EQ(data->marDetectResourceIDList, (std::vector<uint32_t>{11, 12}));
    // The caller value is 0; the job id is not used further.
    ASSERT_EQ(ozr.calls().front(), std::string("ozr_detect_resource(") + kPage + ")");
}

// Walks through the ways a detection can fail. The domain tells where the failure arose: the
// engine's own status codes, 1726 and 102439, keep the engine's domain, while a job that started
// and then ended badly is reported in the logic domain.
TEST_F(DetectLogic, DetectionErrorsCarryTheAddress) {
    const std::string other = "http://pages.invalid/other.html";
    // The engine refuses: posted at once.
    ozr.setStatus("ozr_detect_resource", 1726);
    module->reqDetectResource(other);
    // The same page in flight: nothing.
    ozr.setStatus("ozr_detect_resource", 102403);
    // This status is swallowed: the check below still finds only the one post of the refused
    // request, so a repeated request for a page being detected gives the user no error.
    module->reqDetectResource(other);
    EXPECT_EQ(detectPosts(), (std::vector<std::string>{other + " FZOzrErrorDomain 1726 请求嗅探失败!"}));
    // The refusal has been checked. Starting from an empty record lets the final comparison hold
    // just the three replies that follow, in order.
    recorder.seen.clear();

    // A detection that ended with an error.
    ozr.setStatus("ozr_detect_resource", 0);
    module->reqDetectResource(other);
    // The page has no records in the fake yet, so its detection stays pending until fired here.
    // The job code 4 comes back as the error code in the reply.
    ASSERT_TRUE(ozr.fireDetect(other, 4));
    env.runUntilIdle();
    // A page whose ids cannot be read.
    ozr.detectPages[other] = {record(1, 0, "a", "http://h.invalid/a.zip")};
    module->reqDetectResource("http://pages.invalid/third.html");
    ozr.setStatus("ozr_get_detect_result", 102439);
    // The job itself ends well with 0, but reading its ids then fails. The reply has to carry the
    // status of that second step, 102439, and not the success of the first.
    ASSERT_TRUE(ozr.fireDetect("http://pages.invalid/third.html", 0));
    env.runUntilIdle();
    // A page without resources: the address alone, no ids.
    ozr.setStatus("ozr_get_detect_result", 0);
    ozr.detectPages["http://pages.invalid/empty.html"] = {};
    // Another leftover id. A page that is detected but has no resources must leave the id list
    // empty, which is checked at the end, and its reply carries no error.
    data->marDetectResourceIDList = {5};
    module->reqDetectResource("http://pages.invalid/empty.html");
    env.runUntilIdle();
    EXPECT_EQ(detectPosts(), (std::vector<std::string>{
                                 other + " FZLogicErrorDomain 4 嗅探失败!",
                                 "http://pages.invalid/third.html FZOzrErrorDomain 102439 获取嗅探资源失败",
                                 "http://pages.invalid/empty.html",
                             }));
    EXPECT_TRUE(data->marDetectResourceIDList.empty());
}

TEST_F(DetectLogic, ResultForAGoneModuleIsDropped) {
    module->reqDetectResource(kPage);
    // The fixture gives up its module while the detection is still pending. The engine's callback
    // must then find the module gone and post nothing instead of using a destroyed object.
    module.reset();
    ASSERT_TRUE(ozr.fireDetect(kPage, 0));
    env.runUntilIdle();
    EXPECT_TRUE(detectPosts().empty());
}

TEST_F(DetectLogic, RecordsDecodeNamesAndLinksAndMarkOfflineTasks) {
    const std::string gb = "\xD6\xD0\xCE\xC4.mp4";  // "中文.mp4" in GB18030
    const std::string torrent = "http://h.invalid/seed.torrent";
    // No detection is requested here: the ids are written by hand below and the module reads each
    // record by its id. The six records cover a UTF-8 name, a GB18030 name, a name and a link that
    // are no valid text, and two torrent files whose engine state and offline task disagree.
    ozr.detectPages[kPage] = {
        record(1, 0, "电影.mkv", "http://h.invalid/a.mkv", 1000, 2),
        record(2, 3, gb, "ed2k://|file|x.avi|12345|0123456789ABCDEF0123456789ABCDEF|/", 12345),
        record(3, 0, "\xFF\xFE\xFD", "http://h.invalid/b.zip"),
        record(4, 5, "seed.torrent", torrent, 0, 2),
        record(5, 0, "", "\xFF\xFEhttp"),
        record(6, 5, "other.torrent", "http://h.invalid/other.torrent"),
    };
    ostrel->heldTorrents = {"http://h.invalid/other.torrent"};
    EXPECT_EQ(-1, module->getDetectResourceListInfoFromOZR());  // no ids yet
    data->marDetectResourceIDList = {1, 2, 3, 4, 5, 6};
    // With the ids in place the same call succeeds. The build depends on the id list alone, so the
    // ids have to be stored before it is called.
    ASSERT_EQ(0, module->getDetectResourceListInfoFromOZR());
    ASSERT_EQ(data->marDetectResourceList.size(), 6u);
    struct Row {
        std::string name, url;
        uint64_t size;
        int kind;
        bool downloaded;
    };
    // One row per id. An undecodable name or link gets a placeholder and the record stays in the
    // list, whereas an empty name is kept empty. State 2 marks the first record as downloaded, but
    // not the fourth, which is of kind 5.
    const std::vector<Row> want = {
        {"电影.mkv", "http://h.invalid/a.mkv", 1000, 0, true},
        {"中文.mp4", "ed2k://|file|x.avi|12345|0123456789ABCDEF0123456789ABCDEF|/", 12345, 3, false},
        {"未知文件", "http://h.invalid/b.zip", 0, 0, false},
        // A torrent file's mark comes from the offline logic, not the engine's state.
        {"seed.torrent", torrent, 0, 5, false},
        {"", "bad url", 0, 0, false},
        {"other.torrent", "http://h.invalid/other.torrent", 0, 5, true},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& r = data->marDetectResourceList[i];
        EXPECT_EQ(r->numResourceID, i + 1);
        EXPECT_EQ(r->strResourceName, want[i].name) << i;
        EXPECT_EQ(r->strResourceURL, want[i].url) << i;
        EXPECT_EQ(r->ullResourceSize, want[i].size) << i;
        EXPECT_EQ(r->enumFZURLType, want[i].kind) << i;
        EXPECT_EQ(r->bResourceDownloaded, want[i].downloaded) << i;
        // Building the list sets only the mark. The task id stays 0 even for marked resources and
        // is filled in later, when the offline row is looked up.
        EXPECT_EQ(r->ullOstrelTaskId, 0u);
    }
    EXPECT_EQ(data->marDetectResourceList[0]->enumResourceType, 7);  // video
    // Only the two records of kind 5 lead to a question, in list order. The other four take their
    // mark from the engine's state.
    EXPECT_EQ(ostrel->asked, (std::vector<std::string>{torrent, "http://h.invalid/other.torrent"}));

    // A record that cannot be read ends the build; those before it stay.
    data->marDetectResourceIDList = {1, 77, 2};
    // Record 1 is read, 77 is unknown and stops the loop, and 2 is never reached, which leaves one
    // entry. The six entries of the earlier build are gone as well, so a failed build does not
    // keep the previous list.
    EXPECT_EQ(-1, module->getDetectResourceListInfoFromOZR());
    EXPECT_EQ(data->marDetectResourceList.size(), 1u);
    module->clearDetectResourceList();
    EXPECT_TRUE(data->marDetectResourceList.empty());
    EXPECT_TRUE(data->marDetectResourceIDList.empty());
}

TEST_F(DetectLogic, LoadPolicy) {
    auto browser = std::make_shared<FileListBrowser>();
    module->setFileListDelegate(browser);
    data->marDetectForbidenUrlList = {"badsite.invalid", "/ads/"};
    const std::string twoFiles =
        "<filelist><total>2</total><file><name>a.mkv</name><url>http://h.invalid/a.mkv</url><size>10</size></file>"
        "<file><name>b.avi</name><url>ed2k://|file|b.avi|5|0123456789ABCDEF0123456789ABCDEF|/</url><size>5</size>"
        "</file></filelist>";
    std::string many = "<filelist>";
    // The loop includes its upper bound and so writes one entry more than the module accepts.
    for (size_t i = 0; i <= FZLogicDetect::kFileListMaxItems; ++i) {
        many += "<file><name>f</name><url>http://h.invalid/f</url><size>1</size></file>";
    }
    many += "</filelist>";
    // The number of lists is a running total over all cases, so the order of the table matters: a
    // list handed over by mistake shows in its own row and in those after it.
    struct Case {
        std::string url;
        bool load;
        size_t lists;  // file lists handed to the browser so far
    };
    // A file list address is never loaded as a page, whatever its content. Only the well-formed
    // list of two files reaches the browser and raises the total to 1; broken XML, too many
    // entries and an empty list hand over nothing. The oversized list is dropped whole, not
    // shortened.
    const std::vector<Case> cases = {
        {FZLogicDetect::sentinelPageUrl(), false, 0},
        {FZLogicDetect::downloadPortalAddress() + "/stophere2", true, 0},
        {"http://filelist/" + qe_urlEncodedString(twoFiles), false, 1},
        {"http://filelist?" + qe_urlEncodedString("<filelist><file><name>x</name>"), false, 1},
        {"http://filelist/" + qe_urlEncodedString(many), false, 1},
        {"http://filelist/" + qe_urlEncodedString("<filelist><total>0</total></filelist>"), false, 1},
        {"http://www.badsite.invalid.example/page", false, 1},
        {"http://BadSite.invalid/page", true, 1},
        {"http://h.invalid/ads/x.html", false, 1},
        {"http://h.invalid/Ads/x.html", true, 1},
        {"http://h.invalid/page.html", true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module->logicDetect_webViewShouldStartLoadWithURL(c.url), c.load) << c.url;
        EXPECT_EQ(browser->lists.size(), c.lists) << c.url;
    }
    // Nothing is created by the page itself: the browser asks first.
    EXPECT_TRUE(ostrel->batches.empty());
    ASSERT_EQ(browser->lists.size(), 1u);
    const ValueArray& items = browser->lists[0];
    ASSERT_EQ(items.size(), 2u);
    // Each item is name, link and size, with the size as text: "10" and not a number. The browser
    // passes these items back unchanged when it creates the tasks.
    EXPECT_EQ(items[0], Value(ValueArray{Value("a.mkv"), Value("http://h.invalid/a.mkv"), Value("10")}));
    EXPECT_EQ(items[1].objectAtIndex(0).stringValue(), "b.avi");
    // On consent the browser creates them, marked as a page's list.
    module->createPomreyTask(items);
    ASSERT_EQ(ostrel->batches.size(), 1u);
    EXPECT_EQ(ostrel->batches[0], items);
    // A page's list is reported with promoter 2, while the creation from a single resource in the
    // next test sets 1.
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 2);

    // A missing address is never on the list, and once the list is emptied an address it stopped
    // before passes too.
    EXPECT_FALSE(module->isInBlackList(nullptr));
    data->marDetectForbidenUrlList.clear();
    EXPECT_FALSE(module->isInBlackList(std::string("http://badsite.invalid/")));
}

TEST_F(DetectLogic, CreationFromAResource) {
    resource(0, "http://h.invalid/a.mp4", false)->strResourceName = "";
    resource(0, "http://h.invalid/b.mp4", false)->strResourceName = "b.mp4";
    // The double creates no task, so the id a real creation would leave behind is planted here.
    // The module is expected to copy it when the success notification arrives.
    data->ullOstrelTaskIdCreated = 4242;

    // Past the end: nothing.
    module->reqCreateOstrelTaskByResource(2);
    // The list has the indexes 0 and 1, so 2 is the first one past its end. The call returns
    // without a creation and without an error notification.
    EXPECT_TRUE(ostrel->created.empty());
    EXPECT_TRUE(recorder.seen.empty());

    // Without the right: -19 at once, nothing asked or observed.
    authority->allowed = false;
    module->reqCreateOstrelTaskByResource(1);
    // The refusal uses the notification of a creation reply, so a listener handles it like any
    // failed creation. It is posted inside the call, without running the queue.
    ASSERT_EQ(recorder.seen.size(), 1u);
    ASSERT_TRUE(recorder.seen[0].error());
    EXPECT_EQ(recorder.seen[0].error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(recorder.seen[0].error()->code(), -19);
    EXPECT_EQ(fzDescription(recorder.seen[0].error()), "离线空间已满");
    EXPECT_TRUE(ostrel->created.empty());
    EXPECT_FALSE(data->marDetectResourceList[1]->bResourceDownloaded);

    // A failed creation leaves the resource unmarked.
    authority->allowed = true;
    module->reqCreateOstrelTaskByResource(1);
    ASSERT_EQ(ostrel->created.size(), 1u);
    EXPECT_EQ(ostrel->created[0], (ValueArray{Value("b.mp4"), Value("http://h.invalid/b.mp4")}));
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
    // The reply is posted by hand in place of the offline logic. An error as parameter leaves the
    // mark alone and also ends the wait for resource 1: the later success marks only resource 0.
    NSNotificationCenter_FZ::postNotificationName(
        "rspCreatOstrelTask:", Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 102409, "")), nullptr);
    EXPECT_FALSE(data->marDetectResourceList[1]->bResourceDownloaded);

    // A success marks the resource with the new task; the observation ended.
    module->reqCreateOstrelTaskByResource(0);
    // The resource has an empty name, and the creation gets a placeholder instead. The placeholder
    // goes into the request only, as the second element is still the resource's own link.
    EXPECT_EQ(ostrel->created[1], (ValueArray{Value("未知文件名"), Value("http://h.invalid/a.mp4")}));
    NSNotificationCenter_FZ::postNotificationName("rspCreatOstrelTask:", Value(), nullptr);
    EXPECT_TRUE(data->marDetectResourceList[0]->bResourceDownloaded);
    EXPECT_EQ(data->marDetectResourceList[0]->ullOstrelTaskId, 4242u);
    // Checks that the module stopped listening after the first success. Were it still observing,
    // this second post would overwrite 4242 with 7.
    data->ullOstrelTaskIdCreated = 7;
    NSNotificationCenter_FZ::postNotificationName("rspCreatOstrelTask:", Value(), nullptr);
    EXPECT_EQ(data->marDetectResourceList[0]->ullOstrelTaskId, 4242u);
    EXPECT_FALSE(data->marDetectResourceList[1]->bResourceDownloaded);
}

TEST_F(DetectLogic, OfflineRowOfAResource) {
    // "kelvash://" wraps "AA<link>ZZ" in Base64.
    const std::string wrapped = "http://h.invalid/wrapped.zip";
    // Unpadded: a trailing "/" read as Base64 would add a byte.
    const std::string kelvash = "kelvash://QUFodHRwOi8vaC5pbnZhbGlkL3dyYXBwZWQuemlwWlo";
    // All spellings of the tail lead to the same link, so a trailing "/" and the padding have to
    // be removed before decoding. A prefix with nothing after it gives an empty link and not an
    // error.
    EXPECT_EQ(FZLogicDetect::kelvashOriginUrl(kelvash), wrapped);
    EXPECT_EQ(FZLogicDetect::kelvashOriginUrl(kelvash + "/"), wrapped);
    EXPECT_EQ(FZLogicDetect::kelvashOriginUrl(kelvash + "=/"), wrapped);
    EXPECT_EQ(FZLogicDetect::kelvashOriginUrl("kelvash://"), "");

    // The rows follow the order of these calls: task 500 is row 0, 501 is row 1 and 502 is row 2.
    offlineTask(500, "http://h.invalid/other.zip");
    offlineTask(501, wrapped);
    offlineTask(502, "http://h.invalid/plain.mp4");
    // The engine knows only the plain link. For the wrapped ones it has no answer, so the module
    // has to compare the unwrapped link with the origin addresses of the offline rows.
    ozr.ostrelTaskIds["http://h.invalid/plain.mp4"] = 502;
    resource(0, "http://h.invalid/plain.mp4");                               // 0: the engine finds it
    resource(2, kelvash);                                                    // 1: the fallback, Base64 as it is
    resource(2, kelvash + "/");                                              // 2: the fallback, trailing "/"
    resource(0, "http://h.invalid/plain.mp4", false);                        // 3: not marked
    resource(0, "http://h.invalid/none.mp4");                                // 4: no task anywhere
    resource(3, "ed2k://|file|x.avi|5|0123456789ABCDEF0123456789ABCDEF|/");  // 5: queried as kind 4

    // The engine answers 502, which stands in row 2. The id is also written into the resource, and
    // later lookups use it.
    EXPECT_EQ(module->ostrelIndexByCreatedTask(0), 2);
    EXPECT_EQ(data->marDetectResourceList[0]->ullOstrelTaskId, 502u);
    EXPECT_EQ(module->ostrelIndexByCreatedTask(1), 1);
    EXPECT_EQ(module->ostrelIndexByCreatedTask(2), 1);
    EXPECT_EQ(data->marDetectResourceList[2]->ullOstrelTaskId, 501u);
    // Resource 3 has the same link as resource 0, yet it is not marked as downloaded and so gets
    // no row. The same -3 covers a link without a task, and index 6, which lies just past the six
    // resources.
    EXPECT_EQ(module->ostrelIndexByCreatedTask(3), -3);
    EXPECT_EQ(module->ostrelIndexByCreatedTask(4), -3);
    EXPECT_EQ(module->ostrelIndexByCreatedTask(6), -3);
    EXPECT_EQ(module->ostrelIndexByCreatedTask(5), -3);
    const auto calls = ozr.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "ozr_ostrel_get_task_id_by_url(4,ed2k://|file|x.avi|5|0123456789ABCDEF0123456789ABCDEF|/)"),
              calls.end());
    // A known id is the answer without asking again.
    const size_t asked = ozr.callCount("ozr_ostrel_get_task_id_by_url");
    // Resource 0 got its id from the row lookup above. The unchanged call count proves that the
    // stored id is returned without a new query.
    EXPECT_EQ(module->ostrelTaskIdByResourceData(data->marDetectResourceList[0]), 502u);
    EXPECT_EQ(ozr.callCount("ozr_ostrel_get_task_id_by_url"), asked);
    // Id 0 means no task and finds no row, as does the unknown id 9. Only an id in the list gives
    // its position.
    EXPECT_EQ(module->ostrelIndexByOstrelTaskId(0), -3);
    EXPECT_EQ(module->ostrelIndexByOstrelTaskId(500), 0);
    EXPECT_EQ(module->ostrelIndexByOstrelTaskId(9), -3);
}

TEST_F(DetectLogic, MagnetIsAskedByItsHash) {
    // The hash holds the bytes 1 to 20, written as two upper-case hex digits each: 10 becomes "0A"
    // and 20 becomes "14", forty characters in all. The engine is queried with this text and kind
    // 1, not with the magnet link and the resource's kind 4.
    for (int i = 0; i < 20; ++i) ozr.magnet.info_hash[i] = static_cast<uint8_t>(i + 1);
    const std::string hex = "0102030405060708090A0B0C0D0E0F1011121314";
    auto r = resource(4, "magnet:?xt=urn:btih:" + hex + "&dn=x");
    ozr.ostrelTaskIds[hex] = 77;
    EXPECT_EQ(module->ostrelTaskIdByResourceData(r), 77u);
    EXPECT_EQ(ozr.calls().back(), "ozr_ostrel_get_task_id_by_url(1," + hex + ")");
    // A magnet link the engine cannot read asks nothing.
    ozr.setStatus("ozr_parse_magnet_link", 102439);
    const size_t asked = ozr.callCount("ozr_ostrel_get_task_id_by_url");
    // When the link cannot be parsed there is no hash to ask with. The answer is 0, the same as
    // for a resource without a task.
    EXPECT_EQ(module->ostrelTaskIdByResourceData(resource(4, "magnet:?dn=x")), 0u);
    EXPECT_EQ(ozr.callCount("ozr_ostrel_get_task_id_by_url"), asked);
}

TEST_F(DetectLogic, BatchHelpers) {
    // The text is split at "|" and its first part is dropped. "only" leaves nothing, so no batch
    // is created, while "head|a|b" would leave a and b.
    module->createMutliTask("only");
    EXPECT_TRUE(ostrel->batches.empty());
    module->createMutliTask("head|http://h.invalid/a|ed2k://x");
    // A ready array is passed on as it is. Its first element is a link and is kept, unlike the
    // first part of the text form.
    module->createMutliOstrelTask(ValueArray{Value("http://h.invalid/c")});
    ASSERT_EQ(ostrel->batches.size(), 2u);
    EXPECT_EQ(ostrel->batches[0], (ValueArray{Value("http://h.invalid/a"), Value("ed2k://x")}));
    EXPECT_EQ(ostrel->batches[1], (ValueArray{Value("http://h.invalid/c")}));
    ozr.downloadableUrls = {"http://h.invalid/a.mp4"};
    EXPECT_TRUE(module->urlDownloadable("http://h.invalid/a.mp4"));
    EXPECT_FALSE(module->urlDownloadable("http://h.invalid/"));
}

}  // namespace
