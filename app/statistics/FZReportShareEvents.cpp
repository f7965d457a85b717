// The events of the Wi-Fi share (39 to 43), the external screen (48) and the
// player's screen lock (49). The play completion that events 12 and 22
// share is FZLogicReport::playerStatisticsFinished.
#include "core/FZReportData.h"
#include "core/FZWirelessShareData.h"
#include "core/UIDevice_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

namespace {

using Text = std::optional<std::string>;

// Fetched anew on each call instead of being kept in the closures, so a row reads the report data
// as it stands when the row is evaluated.
std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }
std::shared_ptr<FZWirelessShareData> share() { return qe_globalClassObject<FZWirelessShareData>(); }

Text number(int64_t v) { return std::to_string(v); }

// The first registration of an event wins: rows for an event that already has some are dropped, so
// installing twice changes nothing.
void put(int64_t event, FZReportEventRows rows) {
    if (!FZLogicReport::hasEventRows(event)) FZLogicReport::setEventRows(event, std::move(rows));
}

// The share entry at the report data's row of the entry list in user_data:
// none for an empty or missing list, the first entry for a row outside it.
// The list is let go either way.
std::shared_ptr<FZWirelessShareFileCellData> takeEntry() {
    auto b = bag();
    // Taken into a local before user_data is cleared, because entries points into list and is read
    // until the return. With three entries, row 2 gives the third, while row 3 or -1 gives the
    // first. The row itself is left as it is; resetParameters of 42 and 43 puts it back to -1.
    const Value list = b->user_data;
    b->user_data = Value();
    const ValueArray* entries = list.array();
    if (entries == nullptr || entries->empty()) return nullptr;
    const int row = b->iActionFileIndex;
    const size_t at = row >= 0 && static_cast<size_t>(row) < entries->size() ? static_cast<size_t>(row) : 0;
    return (*entries)[at].objectAs<FZWirelessShareFileCellData>();
}

std::string cidOf(const std::shared_ptr<FZWirelessShareFileCellData>& entry) {
    return entry && !entry->strCid.empty() ? entry->strCid : std::string("0");
}

// 48 and 49: immediate, "u7" the report data's lResult, which goes back to 0.
FZReportEventRows screenEvent() {
    FZReportEventRows rows;
    // commonUpTo(6) brings the moment of recording as u6, which suits an event that is complete at
    // once. The pending events in this file stop at 5 and write u6 when they end.
    rows.table = commonUpTo(6);
    rows.table.push_back({"u7", [] { return number(bag()->lResult); }});
    rows.resetParameters = [] { bag()->lResult = 0; };
    return rows;
}

}  // namespace

void installShareEvents() {
    {  // 39, share help: immediate
        FZReportEventRows rows;
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [] { return number(bag()->iActionPromoter); }});
        rows.resetParameters = [] { bag()->iActionPromoter = -1; };
        put(FZReportEventWirelessHowToUse, rows);
    }
    {  // 40, host search: timed, pending on the search's end
        FZReportEventRows rows;
        rows.table = commonUpTo(5);
        // The keys given to atEnd here and below, u6 and u8 to u10, are exactly those that
        // complete writes. The two lists have to change together.
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [] { return number(bag()->iActionPromoter); }});
        for (const char* k : {"u8", "u9", "u10"}) rows.table.push_back(atEnd(k));
        rows.resetParameters = [] { bag()->iActionPromoter = -1; };
        rows.timed = true;
        rows.completion = "rspRefreshWirelessShareHostFinish:";
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u8"] = Value(resultCode(e));
            // Counted when the notification comes, not at the start of the search. A failed search
            // reports whatever the list then holds, with the failure in u8.
            r["u9"] = Value(std::to_string(share()->marWirelessShareHostList.size()));
            r["u10"] = Value(elapsed);
            return true;
        };
        put(FZReportEventWirelessSearchHost, rows);
    }
    {  // 41, host connected: timed, pending on the top folder's list
        FZReportEventRows rows;
        rows.table = commonUpTo(5);
        for (const char* k : {"u6", "u7", "u8", "u9", "u10"}) rows.table.push_back(atEnd(k));
        rows.timed = true;
        rows.completion = "rspRefreshWirelessShareTask:";
        // Reads the share data and the notification but nothing from bag(), which is why this
        // event has no resetParameters. u8 tells whether a password is set, not what it is.
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u7"] = Value(std::to_string(share()->marWirelessShareFileList.size()));
            r["u8"] = Value(flag(!share()->strPassWord.empty()));
            r["u9"] = Value(resultCode(e));
            r["u10"] = Value(elapsed);
            return true;
        };
        put(FZReportEventWirelessConnectHost, rows);
    }
    {  // 42, entry opened: a video at once, a folder or another file pending
        // A shared slot that holds the entry. The lambdas capture the slot, not the entry, so what
        // guard stores on one event is seen by the rows, even though the rows are copied when they
        // are registered.
        auto entry = std::make_shared<std::shared_ptr<FZWirelessShareFileCellData>>();
        // This test and the next read the slot without a null check, so they may run only after
        // guard has returned true and before resetParameters empties the slot.
        const auto folder = [entry] { return (*entry)->uFileProperty == 2 || (*entry)->uFileProperty == 3; };
        const auto video = [entry] { return (*entry)->iFileType == 7; };
        FZReportEventRows rows;
        rows.guard = [entry] {
            *entry = takeEntry();
            return *entry != nullptr;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back({"u6", [] { return Text(timeStamp()); }, video});
        rows.table.push_back({"u7", [entry] { return Text(cidOf(*entry)); }});
        // A plain file of type 3 and 1000 bytes gives u8 "1000" and u10 "3". A folder gives "0"
        // and "999" instead, whatever size and type its entry holds.
        rows.table.push_back(
            {"u8", [entry, folder] { return folder() ? Text("0") : Text(std::to_string((*entry)->ullTaskSize)); }});
        rows.table.push_back({"u9", [folder] { return Text(flag(folder())); }});
        rows.table.push_back({"u10", [entry, folder] { return folder() ? Text("999") : number((*entry)->iFileType); }});
        rows.table.push_back({"u11", [] { return Text("0"); }, video});
        rows.table.push_back({"u12", [] { return Text("0"); }, video});
        // The video test comes first, so an entry that passes both tests waits for nothing. A
        // folder waits for the same notification as event 41, another file for its own.
        rows.completionAtStart = [entry, folder, video]() -> std::string {
            if (video()) return "";
            return folder() ? "rspRefreshWirelessShareTask:" : "rspOpenWirelessShareTask:";
        };
        rows.resetParameters = [entry] {
            bag()->iActionFileIndex = -1;
            entry->reset();
        };
        rows.timed = true;
        // Uses only its arguments, never entry, since resetParameters empties the slot. It writes
        // the three keys that the table ties to the video test.
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u11"] = Value(resultCode(e));
            r["u12"] = Value(elapsed);
            return true;
        };
        put(FZReportEventWirelessOpenFile, rows);
    }
    {  // 43, file downloaded: pending on the task's creation
        auto entry = std::make_shared<std::shared_ptr<FZWirelessShareFileCellData>>();
        FZReportEventRows rows;
        rows.guard = [entry] {
            *entry = takeEntry();
            return *entry != nullptr;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [entry] { return Text(cidOf(*entry)); }});
        rows.table.push_back({"u8", [entry] { return Text(std::to_string((*entry)->ullTaskSize)); }});
        rows.table.push_back({"u9", [entry] { return number((*entry)->iFileType); }});
        rows.table.push_back(atEnd("u10"));
        rows.table.push_back({"u11", [] { return Text(std::to_string(UIDevice_FZ::getTotalDiskSpace())); }});
        rows.table.push_back({"u12", [] { return Text(std::to_string(UIDevice_FZ::getFreeDiskSpace())); }});
        rows.resetParameters = [entry] {
            bag()->iActionFileIndex = -1;
            entry->reset();
        };
        // The event is pending but not timed, so complete leaves its elapsed argument unnamed and
        // the record has no duration. It tells how the creation of the task went, not the
        // transfer.
        rows.completion = "rspCreateWirelessShareTask:";
        rows.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string&) {
            r["u6"] = Value(timeStamp());
            r["u10"] = Value(resultCode(e));
            return true;
        };
        put(FZReportEventWirelessDownloadFile, rows);
    }
    put(FZReportEventAirPlayUse, screenEvent());
    put(FZReportEventScreenLockUse, screenEvent());
}

}  // namespace FZReportEventTables
