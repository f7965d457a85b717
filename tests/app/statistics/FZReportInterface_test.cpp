// The record text and its sending: the fields "u1".. up to the first missing
// key, the escaping of values, refusals, and the one background queue that
// hands the texts to the engine in order (the fake engine behind the seam).
#include "statistics/FZReportInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "platform/app_environment.h"

namespace {

// Builds a record from key and value pairs. A key given twice keeps the later value, because each
// pair is assigned by key.
ValueDictionary rec(std::initializer_list<std::pair<const char*, Value>> fields) {
    ValueDictionary d;
    for (const auto& f : fields) d[f.first] = f.second;
    return d;
}

// Each row pairs a record with its text. No value means the record is refused, which is what a
// missing "u" leads to; a missing later key just ends the text early.
TEST(FZReportInterfaceTest, RecordTextTable) {
    const std::string link300 = "http://127.0.0.1/" + std::string(283, 'a');
    struct Case {
        const char* what;
        ValueDictionary record;
        std::optional<std::string> text;
    };
    // In "a%20b%2x%" the %20 is a complete escape and stays. "x" is not a hex digit, so that "%"
    // becomes %25 and gives %252x, and the last "%" has no digits after it and becomes %25 too.
    const std::vector<Case> cases = {
        {"gap after u7 ends the text",
         rec({{"u", "fz_iphone_start"},
              {"u1", "A"},
              {"u2", "B"},
              {"u3", "C"},
              {"u4", "D"},
              {"u5", "E"},
              {"u6", "F"},
              {"u7", "G"},
              {"u9", "I"}}),
         "u=fz_iphone_start&u1=A&u2=B&u3=C&u4=D&u5=E&u6=F&u7=G"},
        {"u2 missing", rec({{"u", "fz_iphone_setup"}, {"u1", "A"}, {"u4", "D"}}), "u=fz_iphone_setup&u1=A"},
        {"no u", rec({{"u1", "A"}, {"u2", "B"}}), std::nullopt},
        {"numbers as decimal text", rec({{"u", "n"}, {"u1", Value(int64_t{-12})}, {"u2", Value(uint64_t{7})}}),
         "u=n&u1=-12&u2=7"},
        {"begin time is not sent", rec({{"u", "n"}, {"u1", "1"}, {"actionBeginTime", Value(3.5)}}), "u=n&u1=1"},
        {"separators escaped", rec({{"u", "n"}, {"u1", "a&b=c#d+e f"}}), "u=n&u1=a%26b%3Dc%23d%2Be%20f"},
        {"line break escaped", rec({{"u", "n"}, {"u1", "x\r\nGET /"}}), "u=n&u1=x%0D%0AGET%20/"},
        {"escapes kept, lone percent escaped", rec({{"u", "n"}, {"u1", "a%20b%2x%"}}), "u=n&u1=a%20b%252x%25"},
        {"non-ASCII bytes escaped", rec({{"u", "n"}, {"u1", "播"}}), "u=n&u1=%E6%92%AD"},
    };
    for (const Case& c : cases) EXPECT_EQ(FZReportInterface::reportStringByDictionary(c.record), c.text) << c.what;
}

TEST(FZReportInterfaceTest, EscapeLeavesPlainTextAlone) {
    EXPECT_EQ(reportEscapedValue("0123456789ABCDEF"), "0123456789ABCDEF");
    EXPECT_EQ(reportEscapedValue("http://h.invalid/a.mp4"), "http://h.invalid/a.mp4");
    // Complete escapes pass unchanged in either letter case, so text that was escaped earlier is
    // not escaped twice.
    EXPECT_EQ(reportEscapedValue("%e6%92%AD"), "%e6%92%AD");
    // The delete character and the tab lie on either side of the printable ASCII range, and both
    // must be escaped.
    EXPECT_EQ(reportEscapedValue(std::string("a\x7f\tb", 4)), "a%7F%09b");
}

// A result of -1 means the record was refused, and 0 that it was accepted for sending, which
// happens later on the background queue.
TEST(FZReportInterfaceTest, RefusalsAndOrderedPosts) {
    AppEnvironment env;
    FakeOzr fake;
    auto sender = FZReportInterface::defaultReportInterface();
    // A name alone is not enough: without u1 the record is refused, just as one without "u" or an
    // empty one is.
    EXPECT_EQ(sender->requestReport(rec({{"u", "only"}})), -1);
    EXPECT_EQ(sender->requestReport(rec({{"u1", "A"}, {"u2", "B"}})), -1);
    EXPECT_EQ(sender->requestReport(ValueDictionary()), -1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(sender->requestReport(rec({{"u", "fz_iphone_test"}, {"u1", std::to_string(i)}})), 0);
    // The calls may be read only after this wait, since posting returns before the engine has
    // received the texts.
    ASSERT_TRUE(sender->waitUntilSent(30));
    const std::vector<std::string> calls = fake.calls();
    // Exactly 20 calls also shows that none of the three refused records reached the engine, and
    // it guards the indexing below.
    ASSERT_EQ(calls.size(), 20u);
    // The numbers in u1 must come back as 0 to 19 in sequence, which a queue that sent texts side
    // by side could not guarantee.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(calls[i], "ozr_report_post(u=fz_iphone_test&u1=" + std::to_string(i) + ")");
}

}  // namespace
