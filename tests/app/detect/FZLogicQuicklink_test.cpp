// The quick links and the history: additions, removals and moves as one
// table, the 21-entry history, the stored archives over a simulated restart
// (the user defaults read again from their file), an archive that does not
// read, the days of the history around New Year, the seeding from the
// recommended sites and the page-picture lookup.
#include "detect/FZLogicQuicklink.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/FZAppData.h"
#include "core/FZArchive.h"
#include "core/FZDetectData.h"
#include "core/FZReportData.h"
#include "platform/app_environment.h"
#include "platform/kvo.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIImage.h"

namespace {

// Records each event with the quick link it reads (the link at the index).
class ReportDouble : public FZLogicReport {
  public:
    // The list is read during the call, so the order of the caller's steps becomes visible.
    // Reporting after the removal would note the following link, or "?" once the index lies past
    // the end.
    void report(int64_t event) override {
        const int index = qe_globalClassObject<FZReportData>()->iActionFileIndex;
        const auto& list = qe_globalClassObject<FZDetectData>()->marDetectQuicklinkList;
        const std::string url =
            index >= 0 && static_cast<size_t>(index) < list.size() ? list[index]->strQuicklinkURL : "?";
        events.push_back(std::to_string(event) + " " + std::to_string(index) + " " + url);
    }
    std::vector<std::string> events;
};

// Noon keeps the moment well inside the intended local day. The year counts from 1900 and the
// month from 0, and the -1 lets mktime decide about daylight saving time, so the hour is not
// shifted in summer.
std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Holds the shared lists and the module, and can simulate the end and the start of the process.
// Comparing the lists before and after that shows what was really stored and what lived only in
// memory.
class Quicklinks : public ::testing::Test {
  protected:
    void SetUp() override {
        data = qe_globalClassObject<FZDetectData>();
        start();
    }
    // A new module over fresh in-memory lists, as after a start.
    void start() {
        // The data object outlives the module. Without emptying its lists here, entries left in
        // memory could pass for entries read from the store.
        data->marDetectQuicklinkList.clear();
        data->marDetectHistoryList.clear();
        module = std::make_shared<FZLogicQuicklink>();
        report = std::make_shared<ReportDouble>();
        module->setReportLogic(report);
        // The clock reads the fixture's time on each call, so a test changes the day by assigning
        // a new value and needs no new module.
        module->setClock([this] { return now; });
        module->getQuicklinkListDataToCache();
        module->getHistoryListToCache();
    }
    // The process ends: the defaults are read again from their file.
    void restart() {
        // The old module goes first, then the defaults are dropped, and only then does the new
        // module read. Loading before the reset would not prove that the data reached the file.
        module.reset();
        NSUserDefaults::resetStandardUserDefaults();
        start();
    }
    // Each link becomes "name=address", so one comparison covers the order, the names and the
    // stored form of the addresses.
    std::vector<std::string> links() const {
        std::vector<std::string> out;
        for (const auto& l : data->marDetectQuicklinkList)
            out.push_back(l->strQuicklinkName + "=" + l->strQuicklinkURL);
        return out;
    }
    std::vector<std::string> history() const {
        std::vector<std::string> out;
        for (const auto& h : data->marDetectHistoryList) out.push_back(h->strHistoryURL);
        return out;
    }

    AppEnvironment env;
    std::shared_ptr<FZDetectData> data;
    std::shared_ptr<FZLogicQuicklink> module;
    std::shared_ptr<ReportDouble> report;
    // Tests that do not set the time run on this day, which is why the entries of the history test
    // are found under "20260601".
    std::chrono::system_clock::time_point now = localNoon(2026, 6, 1);
};

TEST_F(Quicklinks, QuickLinkOperations) {
    std::vector<uint32_t> counts;
    // The observer collects the number of links after each notification. The subscription is
    // declared after the vector it fills and so ends before it.
    KVOSubscription sub = KVO::observe(data.get(), "uQuicklinkCount", [&](const Value&, const Value& v) {
        counts.push_back(v.unsignedLongLongValue());
    });
    // The steps run one after another on the same list. Each expected list builds on the steps
    // before it, so a step cannot be moved or removed alone.
    struct Step {
        const char* what;
        std::function<int()> run;  // the operation's answer, or 0
        int answer;
        std::vector<std::string> after;
    };
    const std::vector<Step> steps = {
        {"add",
         [&] {
             return module->addQuicklinkWithParam({Value("A"), Value("http://a.invalid")});
         },
         0,
         {"A=http://a.invalid/"}},
        {"same with the slash",
         [&] {
             // The first address was stored with a "/" added, so this one is equal to it. The
             // addition is refused with -17, and the stored name stays "A".
             return module->addQuicklinkWithParam({Value("A2"), Value("http://a.invalid/")});
         },
         -17,
         {"A=http://a.invalid/"}},
        {"www. is another link",
         [&] {
             return module->addQuicklinkWithParam({Value("W"), Value("http://www.a.invalid")});
         },
         0,
         {"A=http://a.invalid/", "W=http://www.a.invalid/"}},
        {"capital scheme is another link",
         [&] {
             return module->addQuicklinkWithParam({Value("C"), Value("HTTP://a.invalid/")});
         },
         0,
         {"A=http://a.invalid/", "W=http://www.a.invalid/", "C=HTTP://a.invalid/"}},
        {"one element is name and address",
         [&] { return module->addQuicklinkWithParam({Value("http://one.invalid")}); },
         0,
         {"A=http://a.invalid/", "W=http://www.a.invalid/", "C=HTTP://a.invalid/",
          "http://one.invalid=http://one.invalid/"}},
        {"swap",
         [&] {
             // The first and the last link trade places and the two between them stay put. It is
             // an exchange, not a move that shifts the others.
             module->exchangeQuicklinkAtIndex(0, 3);
             return 0;
         },
         0,
         {"http://one.invalid=http://one.invalid/", "W=http://www.a.invalid/", "C=HTTP://a.invalid/",
          "A=http://a.invalid/"}},
        {"remove by address without the slash",
         [&] {
             // The stored link ends in "/". The address therefore has to get its slash before the
             // search, or nothing would be found.
             module->removeFavoredLink("http://www.a.invalid");
             return 0;
         },
         0,
         {"http://one.invalid=http://one.invalid/", "C=HTTP://a.invalid/", "A=http://a.invalid/"}},
        {"remove by address with the slash",
         [&] {
             module->removeFavoredLink("http://a.invalid/");
             return 0;
         },
         0,
         {"http://one.invalid=http://one.invalid/", "C=HTTP://a.invalid/"}},
        {"remove by index",
         [&] {
             // After the two removals above, index 0 is the link that the exchange brought to the
             // front.
             module->removeQuicklinkByIndex(0);
             return 0;
         },
         0,
         {"C=HTTP://a.invalid/"}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.run(), s.answer) << s.what;
        EXPECT_EQ(links(), s.after) << s.what;
        // The published count is kept apart from the list itself, so it is checked after each
        // step, the refused addition included.
        EXPECT_EQ(data->uQuicklinkCount(), s.after.size()) << s.what;
    }
    // Every save told the observers, a refused addition none.
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 4, 4, 3, 2, 1}));
    // Each removal recorded event 25 with the link it removed, before removing it.
    EXPECT_EQ(report->events, (std::vector<std::string>{"25 1 http://www.a.invalid/", "25 2 http://a.invalid/",
                                                        "25 0 http://one.invalid/"}));
    // The question adds the final slash too, but respects the case: the link with the small scheme
    // was removed above and no longer counts.
    EXPECT_TRUE(module->linkAlreadyFavored("HTTP://a.invalid"));
    EXPECT_FALSE(module->linkAlreadyFavored("http://a.invalid"));

    // The stored list comes back after a restart.
    restart();
    EXPECT_EQ(links(), (std::vector<std::string>{"C=HTTP://a.invalid/"}));
}

TEST_F(Quicklinks, HistoryKeepsTwentyOneNewestFirst) {
    // Each new entry goes to the front, so after the loop the entry with number 0 is the last one.
    for (int i = 0; i < 20; ++i) {
        module->addHistoryWithParam({Value("t" + std::to_string(i)), Value("http://h.invalid/" + std::to_string(i))});
    }
    ASSERT_EQ(data->marDetectHistoryList.size(), 20u);
    module->addHistoryWithParam({Value("t20"), Value("http://h.invalid/20")});
    // The twenty-first entry still fits and number 0 is kept. The next one pushes it out, which
    // leaves number 1 as the oldest and the size at 21.
    ASSERT_EQ(data->marDetectHistoryList.size(), 21u);
    EXPECT_EQ(history().back(), "http://h.invalid/0");
    module->addHistoryWithParam({Value("t21"), Value("http://h.invalid/21")});
    ASSERT_EQ(data->marDetectHistoryList.size(), 21u);
    EXPECT_EQ(history().front(), "http://h.invalid/21");
    EXPECT_EQ(history().back(), "http://h.invalid/1");
    // One or three elements change nothing.
    const auto before = history();
    // An entry is exactly a title and an address. A single element is not used for both here,
    // unlike with the quick links.
    module->addHistoryWithParam({Value("http://h.invalid/x")});
    module->addHistoryWithParam({Value("a"), Value("http://h.invalid/y"), Value("c")});
    EXPECT_EQ(history(), before);
    EXPECT_EQ(module->countOfHistoryData(), 0u);
    // All entries were made on the same day. The lookup gives the first match, which is the newest
    // entry, and null for a day without any.
    EXPECT_EQ(module->historyDataFolderContainDate("20260601"), data->marDetectHistoryList.front());
    EXPECT_EQ(module->historyDataFolderContainDate("20260602"), nullptr);
}

TEST_F(Quicklinks, VisitedAgainMovesToTheFrontUnsaved) {
    now = localNoon(2026, 6, 1);
    module->addHistoryWithParam({Value("A"), Value("http://h.invalid/a")});
    module->addHistoryWithParam({Value("B"), Value("http://h.invalid/b")});
    now = localNoon(2026, 6, 2);
    // The address is already known, so its entry moves to the front as it is. The new title and
    // the new day are not taken over: it keeps "A" and "20260601".
    module->addHistoryWithParam({Value("A again"), Value("http://h.invalid/a")});
    EXPECT_EQ(history(), (std::vector<std::string>{"http://h.invalid/a", "http://h.invalid/b"}));
    auto a = module->existInHistoryListWithStrUrl("http://h.invalid/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->strHistoryName, "A");
    EXPECT_EQ(a->strHistoryDate, "20260601");
    // History addresses are compared exactly. No slash is added, so the same page written with one
    // is a different entry.
    EXPECT_EQ(module->existInHistoryListWithStrUrl("http://h.invalid/a/"), nullptr);
    // Not saved by the move: the stored order comes back.
    restart();
    EXPECT_EQ(history(), (std::vector<std::string>{"http://h.invalid/b", "http://h.invalid/a"}));
    // Cleared: an empty list is stored, and the next start shows none.
    module->removeAllHistory();
    EXPECT_TRUE(history().empty());
    restart();
    EXPECT_TRUE(history().empty());
    // Clearing writes an archive of an empty list and does not delete the key, so there are still
    // bytes stored under it.
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey(FZDetectHistoryDataKey).data() != nullptr);
}

TEST_F(Quicklinks, DaysUseTheCalendarYear) {
    // Dates whose week-numbering year is another year than their calendar year.
    struct Day {
        int y, m, d;
        const char* text;
    };
    // By the ISO week rule, 30 December 2024 lies in week 1 of 2025 and 1 January 2027 in week 53
    // of 2026. A format with the week-numbering year would give "20251230" and "20260101". The
    // June day is the ordinary case.
    const std::vector<Day> days = {{2024, 12, 30, "20241230"}, {2027, 1, 1, "20270101"}, {2026, 6, 15, "20260615"}};
    for (const Day& d : days) {
        now = localNoon(d.y, d.m, d.d);
        // The day is part of the address, so each pass makes a new entry. With one address for
        // all, the entry would only move and keep its first day.
        module->addHistoryWithParam({Value("t"), Value(std::string("http://h.invalid/") + d.text)});
        EXPECT_EQ(data->marDetectHistoryList.front()->strHistoryDate, d.text);
    }
    // Stored days read back unchanged.
    restart();
    // The order is that of the visits, not of the dates: the June day was added last and stands in
    // front, before the later date in 2027.
    EXPECT_EQ(data->marDetectHistoryList.front()->strHistoryDate, "20260615");
    EXPECT_EQ(data->marDetectHistoryList.back()->strHistoryDate, "20241230");
}

TEST_F(Quicklinks, UnreadableArchiveGivesAnEmptyListAndIsSetAside) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The bytes are no archive at all. The other two cases have a valid archive holding the wrong
    // record class, and a value that is not bytes, so each stops the reading at a different check.
    const std::vector<uint8_t> junk = {'{', 'n', 'o', 't'};
    struct Stored {
        const char* what;
        Value value;
    };
    const std::vector<Stored> cases = {
        {"bytes that are not an archive", Value(junk)},
        {"an archive of another record class",
         Value(FZArchive::dataWithList(
             std::vector<std::shared_ptr<FZDetectHistoryData>>{std::make_shared<FZDetectHistoryData>()}))},
        {"a text", Value("text")},
    };
    for (const Stored& c : cases) {
        // Each pass puts a new value under the same key and loads again. The value has to move to
        // the key with ".bad" added, and the original key has to be empty afterwards, or the next
        // start would meet the same value again.
        defaults->setObject(c.value, FZDetectQuicklinkDataKey);
        data->marDetectQuicklinkList.clear();
        module->getQuicklinkListDataToCache();
        EXPECT_TRUE(data->marDetectQuicklinkList.empty()) << c.what;
        EXPECT_EQ(defaults->objectForKey(std::string(FZDetectQuicklinkDataKey) + ".bad"), c.value) << c.what;
        EXPECT_TRUE(defaults->objectForKey(FZDetectQuicklinkDataKey).isNil()) << c.what;
    }
    // The list goes on from empty; the set-aside copy stays.
    EXPECT_EQ(module->addQuicklinkWithParam({Value("A"), Value("http://a.invalid")}), 0);
    // After the loop the set-aside key holds the last case, the text, since each pass replaced the
    // one before. Saving a new list must not touch it, even over a restart.
    restart();
    EXPECT_EQ(links(), (std::vector<std::string>{"A=http://a.invalid/"}));
    EXPECT_EQ(defaults->objectForKey(std::string(FZDetectQuicklinkDataKey) + ".bad"), Value("text"));
    // A history archive holding quick links reads as empty as well.
    defaults = NSUserDefaults::standardUserDefaults();
    // The bytes are a valid archive, but of quick links. The history therefore has to check the
    // record class and not just whether the archive can be read.
    defaults->setObject(defaults->objectForKey(FZDetectQuicklinkDataKey), FZDetectHistoryDataKey);
    restart();
    EXPECT_TRUE(history().empty());
}

TEST_F(Quicklinks, ChangeAfterTheListWasDroppedKeepsTheStoredLinks) {
    module->addQuicklinkWithParam({Value("A"), Value("http://a.invalid")});
    // This empties the memory only. The next addition has to read the stored list before it
    // appends and saves, otherwise A would be overwritten by a list holding just B.
    module->clearQuicklinkListDataFromCache();
    module->addQuicklinkWithParam({Value("B"), Value("http://b.invalid")});
    EXPECT_EQ(links(), (std::vector<std::string>{"A=http://a.invalid/", "B=http://b.invalid/"}));
    module->clearHistoryListFromCache();
    EXPECT_TRUE(history().empty());
}

TEST_F(Quicklinks, SeedingOnTheFirstRunOfAVersion) {
    auto site = [](const char* name, const char* url, bool selected) {
        auto s = std::make_shared<FZDetectRecommendedUrlData>();
        s->strWebsiteName = name;
        s->strWebsiteUrl = url;
        s->bSelected = selected;
        return s;
    };
    // The first and the last site have the same address once the slash is added, so they give one
    // link, under the first name. The second is not selected and is left out of the seeding.
    data->marDetectRecommendedUrlList = {
        site("One", "http://one.invalid", true), site("Two", "http://two.invalid/", false),
        site("Three", "http://three.invalid/", true), site("One again", "http://one.invalid/", true)};
    // Stands in for the arrival of the recommended sites. The module reacts to the notification by
    // itself and reads the sites from the shared data, so they have to be in place before it is
    // posted.
    auto post = [] { NSNotificationCenter::defaultCenter().postNotificationName("rspGetRecommendUrl:", nullptr); };
    // Not the first run: nothing.
    qe_globalClassObject<FZAppData>()->bFirstUsed = false;
    post();
    EXPECT_TRUE(links().empty());
    // The first run: the selected sites, in the list's order.
    qe_globalClassObject<FZAppData>()->bFirstUsed = true;
    post();
    EXPECT_EQ(links(), (std::vector<std::string>{"One=http://one.invalid/", "Three=http://three.invalid/"}));
    // The question covers the whole recommended list and ignores the selection: the second site
    // counts although it was not seeded. A missing final slash makes no difference.
    EXPECT_TRUE(module->linkIsRecommended("http://two.invalid"));
    EXPECT_FALSE(module->linkIsRecommended("http://four.invalid/"));
    // With links stored nothing more is added.
    module->removeQuicklinkByIndex(0);
    restart();
    // Both conditions for seeding are tested apart. It is a first run again, but one link is
    // stored, so the site removed above does not come back.
    qe_globalClassObject<FZAppData>()->bFirstUsed = true;
    post();
    EXPECT_EQ(links(), (std::vector<std::string>{"Three=http://three.invalid/"}));
}

TEST_F(Quicklinks, PagePictureWithTheWwwRetry) {
    auto picture = std::make_shared<UIImage>(nullptr, 1);
    std::map<std::string, std::shared_ptr<UIImage>> cache = {{"http://www.b.invalid/", picture},
                                                             {"http://www.c.invalid/", picture}};
    std::vector<std::string> asked;
    // The lookup notes each key before it answers, so the test sees how many attempts were made
    // and in what order, not just the result.
    module->setImageLookup([&](const std::string& key) -> std::shared_ptr<UIImage> {
        asked.push_back(key);
        auto it = cache.find(key);
        return it != cache.end() ? it->second : nullptr;
    });
    struct Case {
        std::string url;
        bool found;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"http://b.invalid", true, {"http://b.invalid/", "http://www.b.invalid/"}},
        {"http://www.c.invalid", true, {"http://www.c.invalid/"}},
        {"http://www.d.invalid/", false, {"http://www.d.invalid/"}},
        {"https://e.invalid/x", false, {"https://e.invalid/x/", "https://www.e.invalid/x/"}},
        {"no scheme", false, {"no scheme/"}},
    };
    for (const Case& c : cases) {
        asked.clear();
        EXPECT_EQ(module->screenshotFromWebsite(c.url) != nullptr, c.found) << c.url;
        EXPECT_EQ(asked, c.keys) << c.url;
    }
}

}  // namespace
