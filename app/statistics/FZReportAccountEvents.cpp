// The events of the start, the account and the settings: setup (0), update
// check (1), start (2), registration (3), login (4), privacy password (36),
// offline speed-up switch (37), mobile-data protection switch (38),
// file-name filter switch (45) and number of simultaneous downloads (46).
#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/FZReportData.h"
#include "core/FZUserData.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

namespace {

using Text = std::optional<std::string>;

// The callers' parameters travel in this one shared object, and several events reuse the same
// fields. That is why the resetParameters functions below put them back to neutral values.
std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }

Text number(int64_t v) { return std::to_string(v); }

// Registers rows only for an event that has none, so a second installation changes nothing and
// rows set earlier stay.
void put(int64_t event, FZReportEventRows rows) {
    if (!FZLogicReport::hasEventRows(event)) FZLogicReport::setEventRows(event, std::move(rows));
}

// "u1" to "u4" common, "u5" the last user id, "u6" the time stamp: the
// events recorded before anybody may have signed in.
std::vector<FZReportField> beforeSignIn() {
    std::vector<FZReportField> rows = commonUpTo(4);
    rows.push_back({"u5", [] { return Text(lastUserId()); }});
    rows.push_back({"u6", [] { return Text(timeStamp()); }});
    return rows;
}

// An immediate settings event: the common fields, then its own rows.
FZReportEventRows settings(std::vector<FZReportField> own, std::function<void()> reset) {
    // No completion is named, so nothing is left for a later answer. The own rows follow the six
    // common ones and therefore begin at u7.
    FZReportEventRows rows;
    rows.table = commonUpTo(6);
    for (auto& r : own) rows.table.push_back(std::move(r));
    rows.resetParameters = std::move(reset);
    return rows;
}

}  // namespace

// Builds the rows of each event and registers them by event number. The rows hold functions, not
// values: they read the shared objects when they are called, not when this runs, so installing
// needs no signed-in user.
void installAccountEvents() {
    {  // 0, setup: immediate
        FZReportEventRows rows;
        rows.table = beforeSignIn();
        put(FZReportEventSetup, rows);
    }
    {  // 1, update check: immediate
        FZReportEventRows rows;
        rows.table = beforeSignIn();
        // A nonzero result means the check failed. u8 to u10 then send "0" in place of the
        // application data, which may still hold an earlier answer.
        const auto failed = [] { return bag()->lResult != 0; };
        rows.table.push_back({"u7", [] { return number(bag()->lResult); }});
        rows.table.push_back({"u8", [failed] {
                                  return failed() ? Text("0")
                                                  : present(qe_globalClassObject<FZAppData>()->strUpdateVersion);
                              }});
        rows.table.push_back(
            {"u9", [failed] { return failed() ? Text("0") : number(qe_globalClassObject<FZAppData>()->bAppUpdate); }});
        rows.table.push_back({"u10", [failed] {
                                  return failed() ? Text("0")
                                                  : number(qe_globalClassObject<FZAppData>()->bMandatoryUpdate);
                              }});
        rows.table.push_back({"u11", [] { return Text(networkState()); }});
        rows.table.push_back({"u12", [] { return number(bag()->iUserChoice); }});
        // Must run after the rows are read, since u7 to u10 depend on the result and u12 on the
        // choice. Neutral is 0 for the result but -1 for the choice.
        rows.resetParameters = [] {
            bag()->lResult = 0;
            bag()->iUserChoice = -1;
        };
        put(FZReportEventCheckUpdate, rows);
    }
    {  // 2, start: pending until the application leaves the foreground
        FZReportEventRows rows;
        rows.table = beforeSignIn();
        // Index 5 is u6, because u1 sits at index 0. The time stamp placed there by beforeSignIn()
        // gives way to a flag, "0" for a fresh start and "1" otherwise, and moves to u7.
        rows.table[5] = {"u6", [] { return Text(bag()->bJustStart ? "0" : "1"); }};
        rows.table.push_back({"u7", [] { return Text(timeStamp()); }});
        rows.table.push_back(atEnd("u8"));
        rows.table.push_back({"u9", [] { return number(qe_globalClassObject<FZAppData>()->existPrivPassword()); }});
        rows.table.push_back({"u10", [] { return present(qe_globalClassObject<FZDeviceData>()->strModel); }});
        rows.table.push_back({"u11", [] { return Text(networkState()); }});
        rows.table.push_back({"u12", [] { return number(bag()->iActionPromoter); }});
        rows.resetParameters = [] {
            // With the flag cleared, later start events send "1" in u6 unless it is set again.
            bag()->bJustStart = false;
            bag()->iActionPromoter = -1;
        };
        put(FZReportEventStart, rows);
    }
    {  // 3, registration: pending on "rspRegister:"
        FZReportEventRows rows;
        // Takes the four common fields and not beforeSignIn(), because u5 here is the user name
        // instead of the last user id.
        rows.table = commonUpTo(4);
        rows.table.push_back({"u5", [] { return present(qe_globalClassObject<FZUserData>()->strUsername); }});
        rows.table.push_back({"u6", [] { return Text(timeStamp()); }});
        rows.table.push_back(atEnd("u7"));
        rows.table.push_back(atEnd("u8"));
        rows.completion = "rspRegister:";
        rows.repairPeerId = true;
        // Fills the two fields kept open by atEnd. A failure sends "0" as the new number; after a
        // success with no number to present, u8 is left as it was.
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string&) {
            r["u7"] = Value(resultCode(e));
            const Text number = e ? Text("0") : present(qe_globalClassObject<FZUserData>()->strUserNewNo);
            if (number) r["u8"] = Value(*number);
            return true;
        };
        put(FZReportEventRegister, rows);
    }
    {  // 4, login: timed, pending on "rspLogin:"
        FZReportEventRows rows;
        rows.table = commonUpTo(4);
        rows.table.push_back(atEnd("u5"));
        rows.table.push_back({"u6", [] { return Text(timeStamp()); }});
        rows.table.push_back({"u7", [] {
                                  const std::string& name = qe_globalClassObject<FZUserData>()->strUsername;
                                  // An empty name gives a field without a value, not an empty
                                  // text.
                                  return name.empty() ? Text() : Text(escaped(name));
                              }});
        // u8 to u14 are seven open fields; the completion below must fill each of them, and u5
        // too.
        for (int k = 8; k <= 14; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        rows.table.push_back({"u15", [] { return number(bag()->iActionPromoter); }});
        rows.resetParameters = [] { bag()->iActionPromoter = -1; };
        rows.timed = true;
        rows.completion = "rspLogin:";
        rows.repairPeerId = true;
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string& elapsed) {
            auto user = qe_globalClassObject<FZUserData>();
            // On success the account fields are read at the time of the answer. On failure fixed
            // texts replace them, so data left from an earlier login isn't sent.
            r["u5"] = Value(e ? std::string("0") : std::to_string(user->ullUserId));
            r["u8"] = Value(e ? resultCode(e) : std::string("0"));
            // The rank uses -1 for a failure, so that a real rank of 0 stays distinct.
            r["u9"] = Value(e ? std::string("-1") : std::to_string(static_cast<int16_t>(user->usVipRank)));
            r["u10"] = Value(e ? std::string("0") : std::to_string(user->bPlatinumVip ? 1 : 0));
            r["u11"] = Value(e ? std::string("0") : std::to_string(user->bYearVip ? 1 : 0));
            r["u12"] = Value(e ? std::string("0") : std::to_string(user->bVip ? 1 : 0));
            r["u13"] = Value(networkState());
            r["u14"] = Value(elapsed);
            return true;
        };
        put(FZReportEventLogin, rows);
    }
    // 36, privacy password: set (1), removed (2), entered (3 right, 4 wrong)
    put(FZReportEventSettingPrivacyPassword,
        settings({{"u7",
                   [] {
                       // One action code is split over two fields. 1 gives u7 1 and u8 0, 2 gives
                       // 2 and 0, 3 gives 0 and 0, 4 gives 0 and 1, so only u8 tells a wrong entry
                       // from a right one.
                       const int p = bag()->iActionPromoter;
                       return Text(p == 3 || p == 4 ? std::string("0") : std::to_string(p));
                   }},
                  {"u8", [] { return Text(bag()->iActionPromoter == 4 ? "1" : "0"); }}},
                 [] { bag()->iActionPromoter = -1; }));
    // 37, offline speed-up switch
    put(FZReportEventSettingDownloadAccelerate,
        settings({{"u7", [] { return number(bag()->iUserChoice); }},
                  {"u8", [] { return number(qe_globalClassObject<FZUserData>()->bPlatinumVip); }},
                  {"u9", [] { return number(bag()->lResult); }}},
                 [] {
                     // The update check reads these same two fields, so a leftover choice or
                     // result would appear in its report.
                     bag()->iUserChoice = -1;
                     bag()->lResult = 0;
                 }));
    // 38, mobile-data protection switch
    put(FZReportEventSetting3GProtection,
        settings({{"u7", [] { return number(bag()->iActionPromoter); }}, {"u8", [] { return Text(networkState()); }}},
                 [] { bag()->iActionPromoter = -1; }));
    // 45, file-name filter switch
    put(FZReportEventSettingFileNameFilterSwitch, settings({{"u7", [] { return number(bag()->iActionPromoter); }},
                                                            {"u8", [] { return number(bag()->iActionParam1); }}},
                                                           [] {
                                                               // Both fields are shared: iActionPromoter with
                                                               // events 36 and 38 among others, iActionParam1 with
                                                               // event 46.
                                                               bag()->iActionPromoter = -1;
                                                               bag()->iActionParam1 = -1;
                                                           }));
    // 46, number of simultaneous downloads
    put(FZReportEventSettingDownloadTaskNum, settings({{"u7", [] { return number(bag()->iActionParam2); }},
                                                       {"u8", [] { return number(bag()->iActionParam3); }},
                                                       {"u9", [] { return number(bag()->iActionParam1); }}},
                                                      [] {
                                                          // The rows take the parameters in the order 2, 3, 1.
                                                          // With 5, 2 and 3 in iActionParam1 to iActionParam3,
                                                          // u7 is 2, u8 is 3 and u9 is 5.
                                                          bag()->iActionParam1 = -1;
                                                          bag()->iActionParam2 = -1;
                                                          bag()->iActionParam3 = -1;
                                                      }));
}

}  // namespace FZReportEventTables
