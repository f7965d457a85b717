// The statistics dispatcher: which numbers build, pending records and their
// completions, the elapsed time, the start record across background and
// foreground, the peer-id repair, the resource key and the feedback form.
// The engine is the fake behind the seam; records are read from its calls.
#include "statistics/FZLogicReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/FZErrorDomains.h"
#include "core/FZReportData.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/QECommonKits_FZ_test_hooks.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZFeedbackInterface.h"
#include "statistics/FZReportInterface.h"
#include "ui/UIApplication.h"

namespace {

// Feeds event numbers to the dispatcher and compares the exact texts that reach the fake engine. A
// test first installs the rows for a number, then reports it: the text starts with the event name
// and the shared fields u1 to u6, and the event's own values follow from u7. An immediate event is
// sent at once, while a pending one waits in its slot until a named notification completes it. The
// rows and both clocks are static and outlive a test, so they are reset after each one. Sending
// happens on other threads, so reads wait for the senders first.
class FZLogicReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two separate clocks: this one gives the whole seconds stamped into records, such as u6,
        // and the next one gives the fractional seconds from which elapsed times are taken.
        QECommonKits_FZ_setClock([] { return int64_t{1700000000}; });
        FZLogicReport::setClock([this] { return clock; });
        auto device = qe_globalClassObject<FZDeviceData>();
        // Sixteen characters, which is sent unchanged. These device, app and user values are the
        // ones spelled out again in the expected common text.
        device->strPeerId = "0123456789ABCDEF";
        device->strSystemVersion = "12.1";
        device->strModel = "iPad4,1";
        auto app = qe_globalClassObject<FZAppData>();
        app->strAppVersion = "1.2.3";
        app->strChannelId = "0x10800000";
        qe_globalClassObject<FZUserData>()->ullUserId = 77;
        logic = std::make_shared<FZLogicReport>();
        logic->start();
    }
    void TearDown() override {
        // Records and feedback are posted on the senders' own threads: let
        // them reach the fake engine before it goes.
        EXPECT_TRUE(FZReportInterface::defaultReportInterface()->waitUntilSent(30));
        EXPECT_TRUE(FZFeedbackInterface::defaultFeedbackInterface()->waitUntilSent(30));
        // Rows belong to the class, not to the logic object, so without this the next test would
        // start with this one's events.
        FZLogicReport::clearEventRows();
        // The installed function reads the fixture's clock member, so it has to go before the
        // fixture does.
        FZLogicReport::setClock(nullptr);
        QECommonKits_FZ_setClock(nullptr);
    }

    // The texts handed to the engine so far.
    std::vector<std::string> posts() {
        EXPECT_TRUE(FZReportInterface::defaultReportInterface()->waitUntilSent(30));
        // The prefix "ozr_report_post(" is 16 characters long; taking 17 off the length also drops
        // the closing parenthesis, which leaves just the record text.
        std::vector<std::string> out;
        for (const std::string& c : fake.calls())
            if (c.rfind("ozr_report_post(", 0) == 0) out.push_back(c.substr(16, c.size() - 17));
        return out;
    }

    // Plays the part of the answer that completes a pending record. With the default parameter
    // there is no error, which the completion below writes as code 0.
    static void reply(const std::string& name, const Value& parameter = Value()) {
        NSNotificationCenter_FZ::postNotificationName(name, parameter, nullptr);
    }

    // An event completed by "rspTest:": one own field, the result and the time.
    static FZReportEventRows pendingRows(bool timed, std::string own = "x") {
        FZReportEventRows rows;
        // The value is captured by copy, because the rows are kept in the dispatcher's table long
        // after this function has returned.
        rows.fields = {[own] { return std::optional<std::string>(own); }};
        // When set, the time of the report is remembered and u9 becomes the time until the answer;
        // when not set, u9 is a plain "0".
        rows.timed = timed;
        rows.completion = "rspTest:";
        // Runs when the answer arrives and adds the last two fields to the waiting record: the
        // error's code, or 0 without an error, and the elapsed time as already formatted text.
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string& elapsed) {
            r["u8"] = Value(std::to_string(e ? e->code() : 0));
            r["u9"] = Value(elapsed);
            return true;
        };
        return rows;
    }

    // Holds for records built under SetUp's values. Tests that change the stamp clock, the peer id
    // or the channel spell out their own text.
    const std::string common = "&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000";
    AppEnvironment env;
    FakeOzr fake;
    // Moved by assignment in the tests; the function installed in SetUp reads the current value at
    // each call.
    double clock = 1000;
    std::shared_ptr<FZLogicReport> logic;
};

TEST_F(FZLogicReportTest, NumbersOutsideTheTableDoNothing) {
    // Gives each number from 0 to 49 a row with its own value, so silence later on cannot come
    // from missing rows.
    for (int64_t n = 0; n < 50; ++n) {
        FZReportEventRows rows;
        rows.fields = {[n] { return std::optional<std::string>(std::to_string(n)); }};
        FZLogicReport::setEventRows(n, rows);
    }
    // 14 lies inside the range but has no event name, and the other three lie outside it. None of
    // them may send anything.
    for (int64_t n : {int64_t{14}, int64_t{50}, int64_t{1000}, int64_t{-1}}) logic->report(n);
    EXPECT_TRUE(posts().empty());
    logic->report(FZReportEventScreenLockUse);
    logic->report(FZReportEventSetup);
    const std::vector<std::string> sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // The row returned its own number, so u7 also proves which entry was used: 49 and 0 are the
    // two ends of the table.
    EXPECT_EQ(sent[0], "u=fz_iphone_screen_lock_use" + common + "&u7=49");
    EXPECT_EQ(sent[1], "u=fz_iphone_setup" + common + "&u7=0");
    EXPECT_FALSE(logic->mdicSetupReport().has_value());  // an immediate event leaves its slot empty
    EXPECT_EQ(FZLogicReport::eventName(14), "");
    EXPECT_EQ(FZLogicReport::eventName(30), "fz_iphone_vod_report_play_pos");
}

TEST_F(FZLogicReportTest, AbsentValueEndsTheRecord) {
    // An empty channel id counts as an absent value for u3.
    qe_globalClassObject<FZAppData>()->strChannelId.clear();
    FZReportEventRows rows;
    rows.fields = {[] { return std::optional<std::string>("seven"); }};
    FZLogicReport::setEventRows(FZReportEventCaddraOpen, rows);
    logic->report(FZReportEventCaddraOpen);
    // The text stops before the missing u3. Later fields are dropped too, even though u4 to u6 and
    // the row's own value exist.
    EXPECT_EQ(posts(), std::vector<std::string>{"u=fz_iphone_caddra_open&u1=0123456789ABCDEF&u2=1.2.3"});
}

TEST_F(FZLogicReportTest, SecondPendingRecordReplacesTheFirst) {
    FZLogicReport::setEventRows(FZReportEventCaddraGetList, pendingRows(true, "first"));
    logic->report(FZReportEventCaddraGetList);
    FZLogicReport::setEventRows(FZReportEventCaddraGetList, pendingRows(true, "second"));
    // The second report begins at 1010 and the answer comes at 1012. The expected 2.0000 shows
    // that the begin time was replaced along with the record; measured from the first report it
    // would be 12.
    clock = 1010;
    logic->report(FZReportEventCaddraGetList);
    EXPECT_TRUE(logic->isObserving("rspTest:"));
    // Neither the first nor the second report has sent anything: replacing a pending record
    // discards it silently.
    EXPECT_TRUE(posts().empty());
    clock = 1012;
    // The error travels as the notification's parameter, and its code turns up as u8.
    reply("rspTest:", Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 1624, "")));
    EXPECT_EQ(posts(),
              std::vector<std::string>{"u=fz_iphone_caddra_get_list" + common + "&u7=second&u8=1624&u9=2.0000"});
    EXPECT_FALSE(logic->mdicCaddraGetListReport().has_value());
    EXPECT_FALSE(logic->isObserving("rspTest:"));
    // a second notification finds the slot empty: nothing more is sent
    reply("rspTest:");
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(FZLogicReportTest, ElapsedTimeIsZeroWithoutBeginTime) {
    FZLogicReport::setEventRows(FZReportEventLocalOpen, pendingRows(false));
    logic->report(FZReportEventLocalOpen);
    reply("rspTest:");
    // Without a begin time the elapsed text is "0", not "0.0000", so the two cases can be told
    // apart in a record.
    EXPECT_EQ(posts(), std::vector<std::string>{"u=fz_iphone_local_open" + common + "&u7=x&u8=0&u9=0"});

    // Calls the helper directly: 1001.25 minus 1000 gives "1.2500", with four decimals. The begin
    // time is also taken out of the dictionary, so it cannot end up as a field of the record.
    ValueDictionary r{{"actionBeginTime", Value(1000.0)}};
    clock = 1001.25;
    EXPECT_EQ(FZLogicReport::elapsedTime(r), "1.2500");
    EXPECT_TRUE(r.empty());
}

TEST_F(FZLogicReportTest, CompletionWithEmptySlotStopsObserving) {
    FZLogicReport::setEventRows(FZReportEventWebOpen, pendingRows(false));
    logic->report(FZReportEventWebOpen);
    ASSERT_TRUE(logic->isObserving("rspTest:"));
    // Empties the slot behind the dispatcher's back while it is still listening. The answer must
    // then end the listening without sending a record.
    logic->setMdicWebOpenReport(std::nullopt);
    reply("rspTest:");
    EXPECT_FALSE(logic->isObserving("rspTest:"));
    EXPECT_TRUE(posts().empty());
}

TEST_F(FZLogicReportTest, PeerIdRepairOnlyInTheRecord) {
    // One character short of SetUp's id, which makes it a candidate for the repair.
    qe_globalClassObject<FZDeviceData>()->strPeerId = "0123456789ABCDE";  // 15 characters
    qe_globalClassObject<FZUserData>()->strUserNewNo = "123456789";
    FZReportEventRows login = pendingRows(false);
    // The repair is switched on per event. The login event has it, while the remove event below
    // uses the same rows without it.
    login.repairPeerId = true;
    FZLogicReport::setEventRows(FZReportEventLogin, login);
    FZLogicReport::setEventRows(FZReportEventCaddraRemove, pendingRows(false));
    logic->report(FZReportEventLogin);
    // Both events wait for the same notification name, so the first is completed before the second
    // is reported, and each answer meets one pending record.
    reply("rspTest:");
    logic->report(FZReportEventCaddraRemove);
    reply("rspTest:");
    const std::vector<std::string> sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // The login record carries the user number in place of the short id; the other record keeps
    // the 15 characters.
    EXPECT_EQ(sent[0].substr(0, sent[0].find("&u2=")), "u=fz_iphone_login&u1=123456789");
    EXPECT_EQ(sent[1].substr(0, sent[1].find("&u2=")), "u=fz_iphone_caddra_remove&u1=0123456789ABCDE");
    // The repair changes the text of that one record, not the shared device data that later
    // records read.
    EXPECT_EQ(qe_globalClassObject<FZDeviceData>()->strPeerId, "0123456789ABCDE");
}

TEST_F(FZLogicReportTest, StartRecordAcrossBackgroundAndForeground) {
    FZReportEventRows start;
    start.fields = {[] {
        // The flag is read when the record is built, not when the rows are installed, so the first
        // record can say 0 and the one after the foreground 1.
        auto bag = qe_globalClassObject<FZReportData>();
        return std::optional<std::string>(bag->bJustStart ? "0" : "1");
    }};
    FZLogicReport::setEventRows(FZReportEventStart, start);
    qe_globalClassObject<FZReportData>()->bJustStart = true;
    logic->report(FZReportEventStart);
    // The start record stays in its slot until the app leaves the foreground or terminates.
    EXPECT_TRUE(posts().empty());
    // Five minutes later on the stamp clock, so the time of building (u6) and the time of sending
    // (u8) differ in the first record.
    QECommonKits_FZ_setClock([] { return int64_t{1700000300}; });
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationDidEnterBackgroundNotification, nullptr);
    // Sending on entering the background has emptied the slot, so termination straight after it
    // must not send the same start again.
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationWillTerminateNotification, nullptr);
    EXPECT_EQ(posts(), std::vector<std::string>{"u=fz_iphone_start" + common + "&u7=0&u8=1700000300"});
    // Opens a new start record, which is left pending until the termination below sends it.
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationWillEnterForegroundNotification, nullptr);
    EXPECT_TRUE(logic->mdicStartReport().has_value());
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 0);
    NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationWillTerminateNotification, nullptr);
    const std::vector<std::string> sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // The common text does not fit here: this record was built after the clock moved, so u6 is
    // 1700000300, the same as u8.
    EXPECT_EQ(sent[1],
              "u=fz_iphone_start&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000300"
              "&u7=1&u8=1700000300");
}

TEST_F(FZLogicReportTest, CallFromAnotherThreadIsBuiltOnTheMainThread) {
    // Empty rows add no fields of their own, so the expected text ends with the common part.
    FZLogicReport::setEventRows(FZReportEventClearBuffer, FZReportEventRows());
    // Joined before the check, so the call has certainly returned. It has only queued the work,
    // and the record appears once the main loop runs.
    std::thread([this] { logic->report(FZReportEventClearBuffer); }).join();
    EXPECT_TRUE(posts().empty());
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(posts(), std::vector<std::string>{"u=fz_iphone_clear_buffer" + common});
}

TEST_F(FZLogicReportTest, ResourceKeyCut) {
    // The address part is 17 characters, so 237 more make 254, which is kept whole, while the next
    // one reaches 300 and is cut to its first 84.
    const std::string l254 = "http://127.0.0.1/" + std::string(237, 'a');
    const std::string l300 = "http://127.0.0.1/" + std::string(283, 'b');
    ASSERT_EQ(l254.size(), 254u);
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(l254), l254);
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(l300), l300.substr(0, 84));
    // an escape across the cut is left out whole
    const std::string esc = "http://127.0.0.1/" + std::string(65, 'c') + "%20" + std::string(250, 'd');
    // The escape starts at index 82, so a cut after 84 characters would leave "%2" at the end. The
    // key stops at 82 instead.
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(esc), esc.substr(0, 82));
    const std::string esc2 = "http://127.0.0.1/" + std::string(66, 'c') + "%20" + std::string(250, 'd');
    // Shifted by one, the cut would leave a lone "%"; here 83 characters remain.
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(esc2), esc2.substr(0, 83));
    // characters, not bytes
    std::string wide = "http://127.0.0.1/";
    for (int i = 0; i < 100; ++i) wide += "播";
    // 84 characters are kept: the 17 of the address and 67 wide ones of three bytes each, 17 + 201
    // = 218 bytes. The text is cut although it has just 117 characters, fewer than the 254 kept
    // whole above.
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(wide), wide.substr(0, 17 + 67 * 3));
    // An ed2k link does not keep its own text: its key starts with zeros. The scheme is written in
    // capitals here.
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath("ED2K://|file|a|1|x|/").substr(0, 6), "000000");
    EXPECT_EQ(logic->getCharacteristicByUrlOrPath(""), "");
}

// One row of the form table: a label for failure messages, the array given to feedback with the
// text first and an optional contact second, and the expected end of the form.
struct FeedbackCase {
    const char* what;
    ValueArray args;
    const char* tail;  // the form after "&netstatus=0"
};

TEST_F(FZLogicReportTest, FeedbackFormTable) {
    FZLogicReport::setFeedbackServerAddress("http://127.0.0.1:9/accordServer");
    // The contact decides its field name: digits or an empty string go to qq, a mail address goes
    // to mail. It is written before the text, although it comes second in the array, and it counts
    // only when the array has exactly two elements.
    const std::vector<FeedbackCase> cases = {
        {"text only", {Value("a")}, "&desc=a"},
        {"empty contact", {Value("b"), Value("")}, "&qq=&desc=b"},
        {"digits", {Value("c"), Value("12345")}, "&qq=12345&desc=c"},
        {"address", {Value("d"), Value("x@y.invalid")}, "&mail=x@y.invalid&desc=d"},
        {"three elements ignore the contact", {Value("e"), Value("1"), Value("2")}, "&desc=e"},
        {"separators unchanged", {Value("a&b=c 播")}, "&desc=a&b=c 播"},
    };
    // Collects one entry per result notification, "nil" for success. Refusals made before anything
    // is sent land here as well, which the counts at the end rely on.
    std::vector<std::string> results;
    NSNotificationCenter::defaultCenter().addObserver(
        this,
        [&](const NSNotification& n) {
            auto e = NSNotification_FZ::parameter(n).objectAs<NSError>();
            results.push_back(e ? e->domain() + " " + std::to_string(e->code()) : "nil");
        },
        kFZNotificationSendFeedbackResult);
    for (const FeedbackCase& c : cases) {
        ASSERT_EQ(logic->feedback(c.args), nullptr) << c.what;
        // Waiting inside the loop makes the engine's last call the one that belongs to this case.
        ASSERT_TRUE(FZFeedbackInterface::defaultFeedbackInterface()->waitUntilSent(30));
        const std::string call = fake.calls().back();
        const std::string prefix = "ozr_feedback_post(http://127.0.0.1:9/accordServer?c=";
        ASSERT_EQ(call.rfind(prefix, 0), 0u) << call;
        // What follows "?c=" is the whole form in base64; the extra 1 drops the closing
        // parenthesis of the recorded call.
        const auto form = QECommonKits_FZ::base64Decode(call.substr(prefix.size(), call.size() - prefix.size() - 1));
        ASSERT_TRUE(form.has_value()) << c.what;
        // The userid stays (null) although SetUp gave the user data an id of 77, so the form does
        // not take it from there.
        EXPECT_EQ(*form, std::string("request=userreport&product_id=42&vizzelversion=1.2.3&peer_id=0123456789ABCDEF"
                                     "&device=iPad4,1&osversion=12.1&userid=(null)&netstatus=0") +
                             c.tail)
            << c.what;
    }
    // Results are delivered through the main loop, so they are compared only after it has run.
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(results, std::vector<std::string>(cases.size(), "nil"));

    // a repeat is refused and sends nothing
    const size_t before = fake.callCount("ozr_feedback_post");
    // Same text as the last case of the table, which was accepted a moment ago.
    auto again = logic->feedback({Value("a&b=c 播")});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), FZLogicErrorSameFeedback);
    // An empty array has no text to send and gets a different code from a repeat.
    auto none = logic->feedback({});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->code(), FZLogicErrorBadArgument);
    // the engine's refusal reaches the screen
    fake.setStatus("ozr_feedback_post", 1624);
    NSUserDefaults::standardUserDefaults()->setObject(Value("77"), "lastUserIdForReport");
    // Returns no error, because the engine's refusal is not known yet at this point; it follows
    // later as a notification.
    EXPECT_EQ(logic->feedback({Value("z")}), nullptr);
    ASSERT_TRUE(FZFeedbackInterface::defaultFeedbackInterface()->waitUntilSent(30));
    EXPECT_NE(fake.calls().back().find("?c="), std::string::npos);
    RunLoop::main().runUntilIdle();
    // Of the three calls since the count was taken, just the last one reached the engine.
    EXPECT_EQ(fake.callCount("ozr_feedback_post"), before + 1);
    // The three extra entries come in call order: the repeat (-8), the empty array (-1) and the
    // engine's status 1624, which keeps the engine's own error domain.
    ASSERT_EQ(results.size(), cases.size() + 3);
    EXPECT_EQ(results[cases.size()], "FZLogicErrorDomain -8");
    EXPECT_EQ(results[cases.size() + 1], "FZLogicErrorDomain -1");
    EXPECT_EQ(results[cases.size() + 2], "FZOzrErrorDomain 1624");
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

}  // namespace
