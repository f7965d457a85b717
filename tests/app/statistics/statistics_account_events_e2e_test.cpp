// The events of the start, the account and the settings, as the loopback
// receiver sees them through the real engine.
#include "account/FZLogicLogin.h"
#include "account/FZLogicPrivPassword.h"
#include "core/FZDetectData.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics_table_support.h"
#include "ui/UIApplication.h"

namespace {

using stattest::kCommon;
using stattest::Row;

// The start, setup, login, registration and update records share only u1 to u4, so the prefix
// stops there. From u5 on each event has its own layout: setup writes u5=0 and the time in u6,
// registration puts the user name in u5, and the start record puts the promoter in u6.
const std::string kBefore = "&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1";

// Adds the two life-cycle notifications to the shared fixture. A start record is opened by
// report() and leaves on the next background notification, whereas the login and registration
// records leave on a named reply and the settings records leave from report() itself. A row
// therefore has to trigger the right one of these three, or its expected list stays unmet.
class AccountEventsE2E : public stattest::StatisticsTableTest {
  protected:
    void background() {
        NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationDidEnterBackgroundNotification,
                                                                   nullptr);
    }
    void foreground() {
        NSNotificationCenter::defaultCenter().postNotificationName(UIApplicationWillEnterForegroundNotification,
                                                                   nullptr);
    }
};

// The rows form one sequence, not independent cases. The bag, the user and the application data
// keep what a row leaves in them, so the failing registration still sends u5=newbie from the row
// before it, and the password checks need the password saved earlier. Reordering or removing a row
// can change what later rows send.
TEST_F(AccountEventsE2E, Table) {
    auto app = qe_globalClassObject<FZAppData>();
    auto user = qe_globalClassObject<FZUserData>();
    const std::string start = "u=fz_iphone_start" + kBefore;
    const std::string login = "u=fz_iphone_login" + kBefore;
    const std::vector<Row> rows = {
        {"first launch: setup before anybody signed in",
         [&] { logic->report(FZReportEventSetup); },
         {"u=fz_iphone_setup" + kBefore + "&u5=0&u6=1700000000"}},
        {"first launch: the start record waits for the background",
         [&] {
             // A promoter of 0 is a real value and comes out as u6=0. The row expects no record
             // because report() only opens it; the background row that follows gets it, with u7
             // and u8 equal since the clock has not moved in between.
             bag()->bJustStart = true;
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventStart);
         },
         {}},
        {"going to the background sends it with u8",
         [&] { background(); },
         {start + "&u5=0&u6=0&u7=1700000000&u8=1700000000&u9=0&u10=iPad4,1&u11=0&u12=0"}},
        {"a second background sends nothing", [&] { background(); }, {}},
        {"return to the foreground, then a remote-notification tap replaces the record",
         [&] {
             // Coming back and reporting again leaves exactly one record to send, not two.
             // Promoter 1 gives u6=1, and u12 is now 1 where the first start had 0.
             foreground();
             bag()->iActionPromoter = 1;
             logic->report(FZReportEventStart);
             background();
         },
         {start + "&u5=0&u6=1&u7=1700000000&u8=1700000000&u9=0&u10=iPad4,1&u11=0&u12=1"}},
        {"privacy password set",
         [&] { centre->privPasswordLogic->savePassWord("1234"); },
         {"u=fz_iphone_privacy_password" + kCommon + "&u7=1&u8=0"}},
        {"privacy password wrong",
         [&] { centre->privPasswordLogic->checkPassWord("9999"); },
         {"u=fz_iphone_privacy_password" + kCommon + "&u7=0&u8=1"}},
        {"privacy password right",
         [&] { centre->privPasswordLogic->checkPassWord("1234"); },
         {"u=fz_iphone_privacy_password" + kCommon + "&u7=0&u8=0"}},
        {"downloads from 3 to 1",
         [&] {
             // The values 1, 3 and 1 come out as u7=3, u8=1 and u9=1. Only iActionParam2 holds 3,
             // so the first number in the record is taken from the second parameter; mind this
             // when filling the bag for this event.
             bag()->iActionParam1 = 1;
             bag()->iActionParam2 = 3;
             bag()->iActionParam3 = 1;
             logic->report(FZReportEventSettingDownloadTaskNum);
         },
         {"u=fz_iphone_set_download_task_num" + kCommon + "&u7=3&u8=1&u9=1"}},
        {"a user name with a space; sign-in succeeds after two seconds",
         [&] {
             // The name holds a space, an ampersand and an equals sign on purpose. Unescaped, the
             // last two would split the value into a further query field; the record must carry
             // mo%20ra%26x%3D1 as one u7.
             user->strUsername = "mo ra&x=1";
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventLogin);
             // report() takes the promoter and puts -1 back, so a later event that sets none
             // cannot inherit this one. The taken value still reaches the record as u15=0.
             EXPECT_EQ(bag()->iActionPromoter, -1);
             clock += 2;
             // The member's data is filled in between the report and the reply, as a real answer
             // would do it. The record shows u5=77 and u9=3, so these fields are read when the
             // reply arrives and not when the event is reported. The clock step of two seconds
             // appears only in u14=2.0000, while u6 stays at 1700000000.
             user->ullUserId = 77;
             user->usVipRank = 3;
             user->bPlatinumVip = true;
             user->bYearVip = false;
             user->bVip = true;
             reply("rspLogin:");
         },
         {login + "&u5=77&u6=1700000000&u7=mo%20ra%26x%3D1&u8=0&u9=3&u10=1&u11=0&u12=1&u13=0&u14=2.0000&u15=0"}},
        {"sign-in failing with code 3 through a partner site",
         [&] {
             user->strUsername = "mora";
             bag()->iActionPromoter = 2;
             logic->report(FZReportEventLogin);
             // A failed sign-in writes u5=0, rank -1 and 0 for the member flags, although nothing
             // in this row clears what the successful sign-in stored. The error code goes to u8,
             // and promoter 2 to u15.
             reply("rspLogin:", error(3));
         },
         {login + "&u5=0&u6=1700000000&u7=mora&u8=3&u9=-1&u10=0&u11=0&u12=0&u13=0&u14=0.0000&u15=2"}},
        {"registration",
         [&] {
             user->strUsername = "newbie";
             user->strUserNewNo = "4242";
             logic->report(FZReportEventRegister);
             reply("rspRegister:");
         },
         {"u=fz_iphone_register" + kBefore + "&u5=newbie&u6=1700000000&u7=0&u8=4242"}},
        {"registration failing",
         [&] {
             // The number 4242 is still stored from the successful registration, yet the failure
             // record writes u8=0 next to the error in u7. That reply uses up the record, which is
             // why the further reply in the next row sends nothing.
             logic->report(FZReportEventRegister);
             reply("rspRegister:", error(-7));
         },
         {"u=fz_iphone_register" + kBefore + "&u5=newbie&u6=1700000000&u7=-7&u8=0"}},
        {"a second reply only stops observing", [&] { reply("rspRegister:"); }, {}},
        {"update check failing",
         [&] {
             // A failing check still writes the full record, with 0 in u8 to u11 and the unset
             // user choice as u12=-1. Compare the next row, where success without a version stops
             // the record at u7.
             bag()->lResult = -5;
             logic->report(FZReportEventCheckUpdate);
         },
         {"u=fz_iphone_check_update" + kBefore + "&u5=0&u6=1700000000&u7=-5&u8=0&u9=0&u10=0&u11=0&u12=-1"}},
        {"update check without an announced version ends after u7",
         [&] {
             app->strUpdateVersion.clear();
             bag()->lResult = 0;
             logic->report(FZReportEventCheckUpdate);
         },
         {"u=fz_iphone_check_update" + kBefore + "&u5=0&u6=1700000000&u7=0"}},
        {"update prompt answered with update now",
         [&] {
             // With a version present the record goes on past u7: the version is u8, bAppUpdate
             // gives u9=1 and the user's choice of 1 gives u12=1. The result is not set here and
             // stays 0 from the row before.
             app->strUpdateVersion = "2.0.1";
             app->bAppUpdate = true;
             app->bMandatoryUpdate = false;
             bag()->iUserChoice = 1;
             logic->report(FZReportEventCheckUpdate);
         },
         {"u=fz_iphone_check_update" + kBefore + "&u5=0&u6=1700000000&u7=0&u8=2.0.1&u9=1&u10=0&u11=0&u12=1"}},
        {"settings switches changed by the user",
         [&] {
             // Three events are reported in one step, and each sends its own record without
             // waiting for a reply. The bag is filled again before each report, since values such
             // as the promoter are taken by the event that uses them.
             bag()->iUserChoice = 1;
             logic->report(FZReportEventSettingDownloadAccelerate);
             bag()->iActionPromoter = 1;
             logic->report(FZReportEventSetting3GProtection);
             bag()->iActionPromoter = 0;
             bag()->iActionParam1 = 1;
             logic->report(FZReportEventSettingFileNameFilterSwitch);
         },
         {"u=fz_iphone_download_accelerate_switch" + kCommon + "&u7=1&u8=1&u9=0",
          "u=fz_iphone_3G_protection_switch" + kCommon + "&u7=1&u8=0",
          "u=fz_iphone_filename_filter_switch" + kCommon + "&u7=0&u8=1"}},
    };
    runTable(rows);
    // After the whole table the bag must be back at its idle values, 0 for the result and -1 for
    // the choice and the parameter. A value left behind would turn up in the next event that does
    // not set it.
    EXPECT_EQ(bag()->lResult, 0);
    EXPECT_EQ(bag()->iUserChoice, -1);
    EXPECT_EQ(bag()->iActionParam1, -1);
}

// A successful sign-in records the four settings events with the member's
// settings (the number of simultaneous downloads is the engine's, 3 by
// default), then the login record; a short peer id is mended in the login
// record only.
TEST_F(AccountEventsE2E, SignInRecordsTheSettingsThenTheLogin) {
    auto device = qe_globalClassObject<FZDeviceData>();
    auto user = qe_globalClassObject<FZUserData>();
    auto app = qe_globalClassObject<FZAppData>();
    // One character short of the 16 in the other tests. The login record then writes the user
    // number 88001 as u1, while the four settings records keep the short id. The check after the
    // table makes sure that the stored id itself was not changed.
    device->strPeerId = "0123456789ABCDE";  // 15 characters
    user->strUsername = "mora";
    user->strUserNewNo = "88001";
    user->ullUserId = 77;
    // With protection on, the 3G record has u7=0; the scripted session below leaves the switch
    // alone and gets u7=1.
    app->b3GProtected = true;
    app->bWebStringFilterEnable = false;
    const std::string head = "&u1=0123456789ABCDE&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000";
    const std::vector<Row> rows = {
        {"sign-in",
         [&] {
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventLogin);
             // The row calls the login logic itself instead of posting the reply. In the first
             // table a bare rspLogin: reply gives the login record alone, so the four settings
             // records come from this call.
             centre->loginLogic->responseCaddraLogin(nullptr, Value());
         },
         {"u=fz_iphone_download_accelerate_switch" + head + "&u7=0&u8=0&u9=-1",
          "u=fz_iphone_3G_protection_switch" + head + "&u7=0&u8=0",
          "u=fz_iphone_set_download_task_num" + head + "&u7=3&u8=3&u9=0",
          "u=fz_iphone_filename_filter_switch" + head + "&u7=1&u8=0",
          "u=fz_iphone_login&u1=88001&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000&u7=mora&u8=0&u9=0&u10=0"
          "&u11=0&u12=0&u13=0&u14=0.0000&u15=0"}},
    };
    runTable(rows);
    EXPECT_EQ(device->strPeerId, "0123456789ABCDE");
    // Sign-in stores the member's id under this key as text. The setup record sent next carries
    // u5=77, where a first launch sends u5=0.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->stringForKey("lastUserIdForReport"), "77");
    // the setup record after a sign-in names the last member
    runTable({{"setup",
               [&] { logic->report(FZReportEventSetup); },
               {"u=fz_iphone_setup&u1=0123456789ABCDE&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000"}}});
}

}  // namespace

namespace {

// A scripted session: start, sign in, browse a page, save and remove a quick
// link, play a clip that the user leaves, lock the screen, go to the
// background. The local-play record's own rows stand in for its builder.
TEST_F(AccountEventsE2E, ScriptedSession) {
    auto user = qe_globalClassObject<FZUserData>();
    auto detect = qe_globalClassObject<FZDetectData>();
    FZReportEventRows localPlay;
    // The replacement rows keep the common fields and add one constant u7. They must be in place
    // before the session reports its local play, and the completion names the notification that
    // sends the record.
    localPlay.table = FZReportEventTables::commonUpTo(5);
    localPlay.table.push_back({"u7", [] { return std::optional<std::string>("clip.mp4"); }});
    localPlay.completion = kFZNotificationPlayerStatisticsFinished;
    FZLogicReport::setEventRows(FZReportEventLocalPlay, localPlay);
    // The row functions capture locals by reference, so this object has to live until runTable has
    // finished.
    FZLogicPlayerStatistics playStatistics;
    const std::string c6 = "&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000";
    const std::vector<Row> rows = {
        {"start",
         [&] {
             // This record stays open through the whole session and leaves in the last row. By
             // then the member is signed in, but it still has u5=0, the state at the time of the
             // start.
             bag()->bJustStart = true;
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventStart);
         },
         {}},
        {"sign in",
         [&] {
             user->strUsername = "mora";
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventLogin);
             centre->loginLogic->responseCaddraLogin(nullptr, Value());
         },
         {"u=fz_iphone_download_accelerate_switch" + c6 + "&u7=0&u8=0&u9=-1",
          "u=fz_iphone_3G_protection_switch" + c6 + "&u7=1&u8=0",
          "u=fz_iphone_set_download_task_num" + c6 + "&u7=3&u8=3&u9=0",
          "u=fz_iphone_filename_filter_switch" + c6 + "&u7=1&u8=0",
          "u=fz_iphone_login" + kBefore +
              "&u5=77&u6=1700000000&u7=mora&u8=0&u9=0&u10=0&u11=0&u12=0&u13=0"
              "&u14=0.0000&u15=0"}},
        {"browse a local page, save it as a quick link and remove it",
         [&] {
             // In the records only the equals sign of this address is escaped, giving a%3D1; the
             // colon, slashes and question mark stay as they are.
             bag()->strURL = "http://127.0.0.1:8080/index.html?a=1";
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventWebOpen);
             auto link = std::make_shared<FZDetectQuicklinkData>();
             link->strQuicklinkName = "Local";
             link->strQuicklinkURL = "http://127.0.0.1:8080/index.html?a=1";
             detect->marDetectQuicklinkList = {link};
             bag()->strURL = link->strQuicklinkURL;
             bag()->strName = link->strQuicklinkName;
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventWebSave);
             // The removal names the link by its index alone, and the record takes the address and
             // the name Local from that row. The link must therefore still be in the list when the
             // event is reported.
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventWebRemove);
         },
         {"u=fz_iphone_web_open" + c6 + "&u7=http://127.0.0.1:8080/index.html?a%3D1&u8=0&u9=&u10=-1&u11=0&u12=0&u13=0",
          "u=fz_iphone_web_save" + c6 + "&u7=http://127.0.0.1:8080/index.html?a%3D1&u8=0&u9=Local&u10=1&u11=0",
          "u=fz_iphone_web_remove" + c6 + "&u7=http://127.0.0.1:8080/index.html?a%3D1&u8=Local&u9=0"}},
        {"play a clip and leave the player",
         [&] {
             logic->report(FZReportEventLocalPlay);
             playStatistics.start();
             playStatistics.loadStart();
             playStatistics.loadEnd();
             // The result has to be set before end(). No step of this row posts the completion
             // notification by hand, so the record arriving shows that end() leads to it. The -11
             // does not appear because the replaced rows hold only u7.
             playStatistics.setLPlayResult(-11);
             playStatistics.end();
         },
         {"u=fz_iphone_local_play&u1=0123456789ABCDEF&u2=1.2.3&u3=0x10800000&u4=12.1&u5=77&u6=1700000000"
          "&u7=clip.mp4"}},
        {"lock and unlock the screen, then go to the background",
         [&] {
             bag()->lResult = 0;
             logic->report(FZReportEventScreenLockUse);
             bag()->lResult = 1;
             logic->report(FZReportEventScreenLockUse);
             // The two lock records have already left by themselves; the background is needed only
             // for the start record opened in the first row.
             background();
         },
         {"u=fz_iphone_screen_lock_use" + c6 + "&u7=0", "u=fz_iphone_screen_lock_use" + c6 + "&u7=1",
          "u=fz_iphone_start" + kBefore + "&u5=0&u6=0&u7=1700000000&u8=1700000000&u9=0&u10=iPad4,1&u11=0&u12=0"}},
    };
    runTable(rows);
    ASSERT_FALSE(logic->mdicLocalPlayReport().has_value());
}

}  // namespace
