// Detection records: the history tree and the favourites through their
// archives and user defaults, the day text of a history entry, the lists that
// init makes, and the observed favourites count.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/temp_home_test.h"
#include "common/test_util.h"
#include "core/FZArchive.h"
#include "core/FZDetectData.h"
#include "platform/device_facts.h"
#include "platform/kvo.h"
#include "platform/user_defaults.h"

namespace {

// Builds small history and favourite records and checks them at two levels: which keys and value
// types one record writes, and what comes back after a list is archived and read again. The
// favourites also pass through the user defaults, while the day text and the observed count are
// tested directly on their own classes. The key check pins the stored format, which a round trip
// alone would not, since a renamed key could still be written and read consistently.
std::shared_ptr<FZDetectHistoryData> page(const std::string& name, const std::string& url) {
    auto p = std::make_shared<FZDetectHistoryData>();
    p->strHistoryName = name;
    p->strHistoryURL = url;
    p->strHistoryDate = "20240611";
    return p;
}

std::shared_ptr<FZDetectQuicklinkData> link(const std::string& name, const std::string& url) {
    auto q = std::make_shared<FZDetectQuicklinkData>();
    q->strQuicklinkName = name;
    q->strQuicklinkURL = url;
    return q;
}

// Encodes into a fresh coder and keeps only each field's type, so comparing the whole map fails on
// a missing, extra or retyped key. Pages nested in a day entry show up only as one Array.
std::map<std::string, Value::Type> writtenKeys(const NSCoding& record) {
    NSCoder coder;
    record.encodeWithCoder(coder);
    std::map<std::string, Value::Type> written;
    for (const auto& [key, value] : coder.fields()) written[key] = value.type();
    return written;
}

TEST(FZDetectHistoryDataTest, ADayEntryArchivesItsPagesAndTheTreeComesBack) {
    // A day entry is the same record type as a page; the folder flag and the sub-list are what set
    // it apart.
    auto day = page("", "");
    day->bHistoryFolder = true;
    day->marHistorySubList = {page("一", "http://a.invalid/1"), page("two", "http://a.invalid/2"),
                              page("three", "http://a.invalid/3")};
    auto lone = page("lone", "http://b.invalid/");

    EXPECT_EQ(writtenKeys(*day), (std::map<std::string, Value::Type>{{"_strHistoryDate", Value::Type::String},
                                                                     {"_strHistoryName", Value::Type::String},
                                                                     {"_strHistoryURL", Value::Type::String},
                                                                     {"_bHistoryFolder", Value::Type::Bool},
                                                                     {"_marHistorySubList", Value::Type::Array}}));

    const auto back =
        FZArchive::listWithData<FZDetectHistoryData>(FZArchive::dataWithList<FZDetectHistoryData>({day, lone}));
    // The count must stop the test on failure, because the lines below index into the list.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0]->bHistoryFolder);
    EXPECT_EQ(back[0]->strHistoryDate, "20240611");
    ASSERT_EQ(back[0]->marHistorySubList.size(), 3u);
    const char* names[] = {"一", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& p = back[0]->marHistorySubList[i];
        EXPECT_EQ(p->strHistoryName, names[i]);
        // The URLs are numbered from 1, so index 0 must give ".../1"; a page out of order fails
        // here as well as on its name.
        EXPECT_EQ(p->strHistoryURL, "http://a.invalid/" + std::to_string(i + 1));
        EXPECT_FALSE(p->bHistoryFolder);
        EXPECT_TRUE(p->marHistorySubList.empty());
    }
    EXPECT_FALSE(back[1]->bHistoryFolder);
    EXPECT_EQ(back[1]->strHistoryName, "lone");
}

// The day text of a moment at local noon of a date.
std::string dayTextOf(int year, int month, int day) {
    // std::tm counts years from 1900 and months from 0, so 2021-01-03 is stored as 121, 0, 3.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // Noon leaves hours on both sides, so a one-hour clock change cannot move the moment to
    // another day.
    t.tm_hour = 12;
    // A negative value makes mktime work out whether daylight saving applies on that date.
    t.tm_isdst = -1;
    return FZDetectHistoryData::historyDateWithDate(std::chrono::system_clock::from_time_t(std::mktime(&t)));
}

TEST(FZDetectHistoryDataTest, TheDayTextUsesTheCalendarYearAroundNewYear) {
    // Around New Year the week-based year is not the calendar year: ISO weeks
    // put 2021-01-01 and 2021-01-03 in 2020 and 2024-12-30 in 2025, weeks
    // starting on Sunday put 2020-12-31 in 2021.
    EXPECT_EQ(dayTextOf(2020, 12, 31), "20201231");
    EXPECT_EQ(dayTextOf(2021, 1, 1), "20210101");
    EXPECT_EQ(dayTextOf(2021, 1, 3), "20210103");
    EXPECT_EQ(dayTextOf(2024, 12, 30), "20241230");
    // Single-digit months and days must be padded with a zero, which keeps the text at eight
    // characters.
    EXPECT_EQ(dayTextOf(2024, 6, 9), "20240609");
}

class FZDetectQuicklinkDataTest : public TempHomeTest {
  protected:
};

TEST_F(FZDetectQuicklinkDataTest, TheFavouritesKeepTheirOrderThroughTheUserDefaults) {
    EXPECT_EQ(writtenKeys(*link("a", "b")),
              (std::map<std::string, Value::Type>{{"_strQuicklinkName", Value::Type::String},
                                                  {"_strQuicklinkURL", Value::Type::String}}));
    std::vector<std::shared_ptr<FZDetectQuicklinkData>> favourites;
    // Twelve entries reach two-digit numbers: sorted as text, "站点 10" would come before "站点 2", so
    // a store that sorted by name would fail the order check.
    for (int i = 0; i < 12; ++i)
        favourites.push_back(link("站点 " + std::to_string(i), "http://site" + std::to_string(i) + ".invalid/"));
    ASSERT_TRUE(NSUserDefaults::standardUserDefaults()->setObject(Value(FZArchive::dataWithList(favourites)),
                                                                  FZDetectQuicklinkDataKey));

    NSUserDefaults::resetStandardUserDefaults();  // read from the file, as the next start does
    // The key is spelled out here although the write used the constant. Changing the constant's
    // text therefore fails this test, as favourites saved under the old key would no longer be
    // found.
    const auto back = FZArchive::listWithData<FZDetectQuicklinkData>(
        NSUserDefaults::standardUserDefaults()->dataForKey("FZ_DetectQuicklinkData_Key"));
    ASSERT_EQ(back.size(), favourites.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i]->strQuicklinkName, favourites[i]->strQuicklinkName);
        EXPECT_EQ(back[i]->strQuicklinkURL, favourites[i]->strQuicklinkURL);
    }
    // This test stores nothing under the history key, so the lookup also covers unarchiving when
    // there is no data.
    EXPECT_TRUE(FZArchive::listWithData<FZDetectQuicklinkData>(
                    NSUserDefaults::standardUserDefaults()->dataForKey(FZDetectHistoryDataKey))
                    .empty())
        << "nothing stored: an empty list";
}

TEST(FZDetectDataTest, InitMakesTheRecommendedAndForbiddenListsAndTheCountIsObserved) {
    auto detect = std::make_shared<FZDetectData>();
    EXPECT_TRUE(detect->marDetectRecommendedUrlList.empty());
    EXPECT_TRUE(detect->marDetectForbidenUrlList.empty());
    EXPECT_EQ(detect->uQuicklinkCount(), 0u);

    std::vector<std::pair<uint64_t, uint64_t>> seen;
    KVOSubscription sub = KVO::observe(detect, "uQuicklinkCount", [&](const Value& oldValue, const Value& newValue) {
        seen.emplace_back(oldValue.unsignedLongLongValue(), newValue.unsignedLongLongValue());
    });
    detect->setUQuicklinkCount(4);
    // Setting the same value again still notifies, which gives the {4, 4} pair below.
    detect->setUQuicklinkCount(4);
    sub.cancel();
    // After cancel the setter still stores 5, but no third pair is recorded.
    detect->setUQuicklinkCount(5);
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {4, 4}}));
    EXPECT_EQ(detect->uQuicklinkCount(), 5u);
}

}  // namespace
