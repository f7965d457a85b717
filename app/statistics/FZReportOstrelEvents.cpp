// The events of the offline space: the task list (15), opening (16),
// removing (17), downloading to the phone (18), renewing (19), creating (20,
// one record per engine action id), re-creating (21), cloud play (22, sent
// by the play completion that it shares with event 12) and the downloadable
// definitions of a video (44).
#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/QECommonKits_FZ.h"
#include "core/UIDevice_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

namespace {

using Text = std::optional<std::string>;
using Error = std::shared_ptr<NSError>;
using Row = std::shared_ptr<FZOstrelCellData>;

// The guards, sources and completions below take their parameters from this one shared object and
// put many of them back to a neutral value (-1, 0 or empty) after use, so that one action's values
// do not turn up in the record of the next.
std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }
std::shared_ptr<FZOstrelData> ostrel() { return qe_globalClassObject<FZOstrelData>(); }
std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }

Text number(int64_t v) { return std::to_string(v); }
Text unsignedNumber(uint64_t v) { return std::to_string(v); }

// The first rows set for an event win; later ones are dropped whole and never merged.
void put(int64_t event, FZReportEventRows rows) {
    if (!FZLogicReport::hasEventRows(event)) FZLogicReport::setEventRows(event, std::move(rows));
}

// The row at an index: none for -1, for an index past the end or for an
// empty list.
Row rowAt(const std::vector<Row>& list, int64_t index) {
    // The sign is tested before the cast, so the size comparison works on unsigned values. An
    // entry of the list can itself be null, which is why the guards test the returned row and not
    // the index.
    if (index < 0 || static_cast<uint64_t>(index) >= list.size()) return nullptr;
    return list[static_cast<size_t>(index)];
}

// Dereferences the row without a test. The events call it only after their guard has found a row,
// and btCount tests each entry itself.
bool isBt(const Row& row) { return row->uTaskType == 5; }
std::string btMark(const Row& row) { return flag(isBt(row)); }
std::string contentId(const Row& row) { return row->strCidHex.empty() ? std::string("0") : row->strCidHex; }
// The extension of the row's name, "0" for a BitTorrent task.
std::string extensionOrBt(const Row& row) { return isBt(row) ? std::string("0") : extension(row->strTaskName); }

int btCount(const std::vector<Row>& list) {
    int n = 0;
    for (const Row& r : list)
        if (r && isBt(r)) ++n;
    return n;
}

// A row chosen by a guard, kept for the rows of the same build.
using Chosen = std::shared_ptr<Row>;

void installListEvent() {
    // 15: waits for sendReportNow: 15; "u17" is the first page's time
    FZReportEventRows rows;
    rows.table = commonUpTo(5);
    rows.table.push_back(atEnd("u6"));
    rows.table.push_back({"u7", [] { return number(bag()->iActionPromoter); }});
    for (int k = 8; k <= 17; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
    // Runs after the source of "u7" has read the promoter; in the other order the record would
    // carry -1.
    rows.resetParameters = [] { bag()->iActionPromoter = -1; };
    rows.timed = true;
    rows.waitsForSendNow = true;
    rows.complete = [](ValueDictionary& r, const Error&, const std::string& elapsed) {
        // A time already stored for the first page is kept. Without one, the whole elapsed time
        // stands in, so "u17" then equals "u16".
        if (r.count("u17") == 0) r["u17"] = Value(elapsed);
        auto b = bag();
        auto data = ostrel();
        // The outcome is saved before lResult is cleared below, because the six list and space
        // fields still depend on it. After a failure they are all "0", so figures left over from
        // an earlier list are not reported as this one's.
        const bool failed = b->lResult != 0;
        r["u8"] = Value(std::to_string(static_cast<long>(b->lResult)));
        b->lResult = 0;
        r["u9"] = Value(failed ? "0" : std::to_string(static_cast<int>(data->marNormalOstrelList.size())));
        r["u10"] = Value(failed ? "0" : std::to_string(btCount(data->marNormalOstrelList)));
        r["u11"] = Value(failed ? "0" : std::to_string(static_cast<int>(data->marOverdueOstrelList.size())));
        r["u12"] = Value(failed ? "0" : std::to_string(btCount(data->marOverdueOstrelList)));
        r["u13"] = Value(failed ? "0" : std::to_string(data->ullOstrelTotalSpace));
        r["u14"] = Value(failed ? "0" : std::to_string(data->ullOstrelUsedSpace));
        r["u15"] = Value(networkState());
        r["u16"] = Value(elapsed);
        r["u6"] = Value(timeStamp());
        return true;
    };
    put(FZReportEventOstrelGetList, rows);
}

void installOpenEvent() {
    // 16: a BitTorrent task waits for its sub-files, a video for its play
    // addresses, any other file for the cache
    auto row = std::make_shared<Row>();
    // The lambdas of this event share one row slot. The guard fills it, the sources and
    // completionAtStart dereference it, and resetParameters empties it, so they must run in that
    // order and only after the guard has returned true. The other events with a row slot follow
    // the same pattern.
    FZReportEventRows rows;
    rows.guard = [row] {
        auto b = bag();
        *row = rowAt(b->bInBT == 1 ? ostrel()->marSubFileList : ostrel()->marOstrelList, b->iActionFileIndex);
        // The index is used up even when no row was found, unlike events 17, 18, 19 and 21, which
        // clear it only after a successful lookup.
        b->iActionFileIndex = -1;
        return *row != nullptr;
    };
    rows.table = commonUpTo(6);
    rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
    rows.table.push_back({"u8", [row] { return Text(btMark(*row)); }});
    rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
    rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
    // The kind is worked out from the name here, whereas events 17, 18, 19 and 21 take the row's
    // iFileType. For a BitTorrent task the completion replaces it with the kind of the largest
    // sub-file.
    rows.table.push_back({"u11", [row] { return number(QECommonKits_FZ::getFileTypeFromName((*row)->strTaskName)); }});
    rows.table.push_back(atEnd("u12"));
    rows.table.push_back({"u13", [row] { return Text(extension((*row)->strTaskName)); }});
    rows.table.push_back(atEnd("u14"));
    rows.table.push_back(atEnd("u15"));
    rows.completionAtStart = [row]() -> std::string {
        // The task type is tested before the file kind, so a BitTorrent task waits for its
        // sub-files even if its iFileType is 7 or 8.
        if (isBt(*row)) return "rspOpenBt:";
        if ((*row)->iFileType == 7 || (*row)->iFileType == 8) return "rspVodOpenVideo:";
        return "rspOpenOstrelTask:";
    };
    rows.resetParameters = [row] { row->reset(); };
    rows.timed = true;
    // One completion serves the three names chosen at the start, so the name tells which of them
    // arrived.
    rows.completeOn = [](ValueDictionary& r, const Error& e, const std::string& elapsed, const std::string& name) {
        const auto mark = r.find("u8");
        // The row slot is already empty by now, so the task's type is read back from the record's
        // own "u8".
        const bool btRecord = mark != r.end() && mark->second.stringValue() == "1";
        if (name == "rspOpenBt:" && !e && btRecord) {
            // the largest sub-file names the task's kind; the first of equal sizes wins
            Row largest;
            uint64_t size = 0;
            for (const Row& sub : ostrel()->marSubFileList) {
                // Sizes of 10, 30 and 30 select the second entry, since an equal size does not
                // replace it. As the search starts from 0, a sub-file of size 0 is never chosen.
                if (sub && sub->ullTaskSize > size) {
                    largest = sub;
                    size = sub->ullTaskSize;
                }
            }
            if (largest) {
                r["u11"] = Value(std::to_string(largest->iFileType));
                r["u13"] = Value(extension(largest->strTaskName));
            } else {
                r["u11"] = Value("0");
                // Without a sizeable sub-file the extension is removed, not left empty. A text
                // formed by reportStringByDictionary then ends at "u12", because it stops at the
                // first missing key.
                r.erase("u13");
            }
        }
        // a video that cannot be played names no task in the play record
        if (name == "rspVodOpenVideo:" && e) bag()->ullOstrelTaskId = 0;
        r["u12"] = Value(resultCode(e));
        r["u14"] = Value(networkState());
        r["u15"] = Value(elapsed);
        return true;
    };
    put(FZReportEventOstrelOpen, rows);
}

void installRemoveRenewEvents() {
    {  // 17
        auto row = std::make_shared<Row>();
        FZReportEventRows rows;
        rows.guard = [row] {
            *row = rowAt(ostrel()->marOstrelList, bag()->iActionFileIndex);
            // The index is cleared only when a row was found; a failed lookup leaves it in place.
            if (*row) bag()->iActionFileIndex = -1;
            return *row != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
        rows.table.push_back({"u8", [row] { return Text(btMark(*row)); }});
        rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
        rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
        rows.table.push_back({"u11", [row] { return number((*row)->iFileType); }});
        rows.table.push_back(atEnd("u12"));
        rows.table.push_back({"u13", [] { return unsignedNumber(ostrel()->ullOstrelTotalSpace); }});
        rows.table.push_back(
            {"u14",
             [] { return unsignedNumber(freeOf(ostrel()->ullOstrelTotalSpace, ostrel()->ullOstrelUsedSpace)); }});
        rows.table.push_back({"u15", [row] { return number((*row)->uTaskState); }});
        // A BitTorrent task reports "0" here, while a plain file whose name has no extension
        // reports an empty text.
        rows.table.push_back({"u16", [row] { return Text(extensionOrBt(*row)); }});
        rows.table.push_back(atEnd("u17"));
        rows.table.push_back(atEnd("u18"));
        rows.resetParameters = [row] { row->reset(); };
        rows.timed = true;
        rows.completion = "rspDeleteOstrelTask:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u12"] = Value(resultCode(e));
            r["u17"] = Value(networkState());
            r["u18"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelRemove, rows);
    }
    {  // 19
        // A separate slot from that of event 17, so a removal and a renewal being built do not
        // overwrite each other's row.
        auto row = std::make_shared<Row>();
        FZReportEventRows rows;
        rows.guard = [row] {
            *row = rowAt(ostrel()->marOstrelList, bag()->iActionFileIndex);
            if (*row) bag()->iActionFileIndex = -1;
            return *row != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
        rows.table.push_back({"u8", [row] { return Text(btMark(*row)); }});
        rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
        rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
        rows.table.push_back({"u11", [row] { return number((*row)->iFileType); }});
        rows.table.push_back(atEnd("u12"));
        // The days left are copied while the record is built, so a renewal that changes the row
        // later does not alter them.
        rows.table.push_back({"u13", [row] { return unsignedNumber((*row)->uLeftDays); }});
        rows.table.push_back({"u14", [row] { return Text(extensionOrBt(*row)); }});
        rows.table.push_back(atEnd("u15"));
        rows.table.push_back(atEnd("u16"));
        rows.resetParameters = [row] { row->reset(); };
        rows.timed = true;
        rows.completion = "rspDelayOstrelTask:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u12"] = Value(resultCode(e));
            r["u15"] = Value(networkState());
            r["u16"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelRenew, rows);
    }
}

void installDownloadEvents() {
    {  // 18
        auto row = std::make_shared<Row>();
        FZReportEventRows rows;
        rows.guard = [row] {
            auto b = bag();
            *row = rowAt(b->bInBT == 1 ? ostrel()->marSubFileList : ostrel()->marOstrelList, b->iActionFileIndex);
            if (*row) b->iActionFileIndex = -1;
            return *row != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
        // This tells whether the row came from the sub-file list, not whether the row is itself a
        // BitTorrent task as "u8" does in events 16, 17 and 19. The flag is read again here, so it
        // must not change between the guard and this source.
        rows.table.push_back({"u8", [] { return number(bag()->bInBT); }});
        rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
        rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
        rows.table.push_back({"u11", [row] { return number((*row)->iFileType); }});
        rows.table.push_back(atEnd("u12"));
        rows.table.push_back({"u13", [] { return unsignedNumber(UIDevice_FZ::getTotalDiskSpace()); }});
        rows.table.push_back({"u14", [] { return unsignedNumber(UIDevice_FZ::getFreeDiskSpace()); }});
        rows.table.push_back(atEnd("u15"));
        rows.table.push_back({"u16", [row] { return Text(extension((*row)->strTaskName)); }});
        rows.table.push_back(atEnd("u17"));
        rows.table.push_back(atEnd("u18"));
        rows.table.push_back({"u19", [] { return number(qe_globalClassObject<FZAppData>()->bOstrelSpeedUp ? 1 : 0); }});
        rows.resetParameters = [row] { row->reset(); };
        rows.timed = true;
        rows.completion = "rspDownloadTask:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u12"] = Value(resultCode(e));
            // The level is read only at completion and then set to -1, so a download that finishes
            // without a new level reports "-1" and not the level of the previous one.
            r["u15"] = Value(std::to_string(bag()->iUrlLevel));
            bag()->iUrlLevel = -1;
            r["u17"] = Value(networkState());
            r["u18"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelDownload, rows);
    }
    {  // 44: the row is looked up again when the addresses are known
        struct Asked {
            int64_t index = 0;
            bool inBt = false;
        };
        auto row = std::make_shared<Row>();
        // Two copies of the lookup are kept: chosen belongs to the build in progress, asked to the
        // record that is waiting. A later build whose guard finds no row overwrites chosen but
        // leaves asked alone.
        auto asked = std::make_shared<std::optional<Asked>>();
        auto chosen = std::make_shared<Asked>();
        FZReportEventRows rows;
        rows.guard = [row, chosen] {
            auto b = bag();
            chosen->index = b->iActionFileIndex;
            // For this event the promoter selects the list: 0 means the task list, and any other
            // value, -1 included, the sub-file list.
            chosen->inBt = b->iActionPromoter != 0;
            b->iActionFileIndex = -1;
            b->iActionPromoter = -1;
            *row = rowAt(chosen->inBt ? ostrel()->marSubFileList : ostrel()->marOstrelList, chosen->index);
            return *row != nullptr;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
        rows.table.push_back({"u8", [chosen] { return Text(flag(chosen->inBt)); }});
        rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
        rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
        rows.table.push_back({"u11", [row] { return Text(extension((*row)->strTaskName)); }});
        for (int k = 12; k <= 16; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        // the private entries (row and list) live beside the record: never sent
        rows.resetParameters = [row, chosen, asked] {
            *asked = *chosen;
            row->reset();
        };
        rows.timed = true;
        rows.completion = "rspGetVodUrlForDownload:";
        rows.complete = [asked](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            // The stored lookup is taken once and cleared. Without one, the default of index 0 in
            // the task list applies.
            const Asked where = asked->value_or(Asked{});
            asked->reset();
            // The row is fetched afresh because the download addresses are read from the list as
            // it stands now, not from the row seen when the record was built.
            const Row now = rowAt(where.inBt ? ostrel()->marSubFileList : ostrel()->marOstrelList, where.index);
            if (!now) return false;  // waits without them: row 0 of the task list next time
            const int offered =
                (now->strNormalURLForDownload.empty() ? 0 : 1) + (now->strHighURLForDownload.empty() ? 0 : 1);
            // The count and the best definition are separate figures: with only the high address
            // set, "u13" is "1" and "u14" is "2"; with both set, each is "2"; with neither, each
            // is "0".
            const int best = !now->strHighURLForDownload.empty() ? 2 : !now->strNormalURLForDownload.empty() ? 1 : 0;
            r["u6"] = Value(timeStamp());
            r["u12"] = Value(resultCode(e));
            r["u13"] = Value(std::to_string(offered));
            r["u14"] = Value(std::to_string(best));
            r["u15"] = Value(networkState());
            r["u16"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelQueryDownloadTrans, rows);
    }
}

void installCreateEvents() {
    {  // 20: one record per engine action id; torrents wait under "0"
        auto key = std::make_shared<std::string>();
        auto kind = std::make_shared<int>(-1);
        FZReportEventRows rows;
        rows.guard = [key, kind] {
            auto b = bag();
            // Both a promoter and an address are required. Since resetParameters clears them, the
            // same action cannot be recorded twice without being set again.
            if (b->iActionPromoter == -1 || b->strURL.empty()) return false;
            *key = std::to_string(b->uActionId);
            *kind = FZOzr().ozr_get_url_site_type(b->strURL.c_str());
            return true;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back(atEnd("u7"));
        rows.table.push_back({"u8", [] { return number(bag()->iActionPromoter); }});
        rows.table.push_back({"u9", [kind] { return number(*kind); }});
        rows.table.push_back({"u10", [kind] {
                                  // For site type 5 the field starts as an empty text. The
                                  // completion can still fill it from strPath.
                                  if (*kind == 5) return Text(std::string());
                                  return Text(
                                      shortened(escaped(QECommonKits_FZ::getEigenvalueByUrlOrPath(bag()->strURL))));
                              }});
        rows.table.push_back({"u11", [] { return Text(escaped(bag()->strName)); }});
        rows.table.push_back({"u12", [] { return number(QECommonKits_FZ::getFileTypeFromName(bag()->strName)); }});
        rows.table.push_back({"u13", [] { return Text(extension(bag()->strName)); }});
        for (int k = 14; k <= 18; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        // These values are still read by the sources above, so the reset may run only after the
        // table has been filled. strPath is not cleared here because the completion uses it.
        rows.resetParameters = [] {
            auto b = bag();
            b->iActionPromoter = -1;
            b->strURL.clear();
            b->strName.clear();
            b->uActionId = 0;
        };
        rows.timed = true;
        rows.waitsForSendNow = true;
        // Returns the guard's copy, which stays valid after resetParameters has set uActionId to
        // 0.
        rows.requestKey = [key] { return *key; };
        // The passed value is ignored. The id of the finished action is taken from the report data
        // and must match the text the guard formed: id 42 is "42" on both sides. Clearing it makes
        // a completion without a new id look under "0".
        rows.completionKey = [](const Value&) {
            auto b = bag();
            const std::string k = std::to_string(b->uActionId);
            b->uActionId = 0;
            return k;
        };
        // A result that is already nonzero leaves nothing to wait for, and the completion then
        // takes its failure branch.
        rows.completeAtOnce = [] { return bag()->lResult != 0; };
        rows.complete = [](ValueDictionary& r, const Error&, const std::string& elapsed) {
            auto b = bag();
            // Success and failure use up different values. A failure clears only lResult and
            // writes zeros, while a success takes the task id, size and state and clears them, so
            // that they are not read again for another task.
            if (b->lResult != 0) {
                r["u14"] = Value(std::to_string(static_cast<long>(b->lResult)));
                b->lResult = 0;
                r["u7"] = Value("0");
                r["u15"] = Value("0");
                r["u16"] = Value("0");
            } else {
                r["u14"] = Value("0");
                r["u7"] = Value(std::to_string(b->ullOstrelTaskId));
                b->ullOstrelTaskId = 0;
                r["u16"] = Value(std::to_string(b->ullFileSize));
                b->ullFileSize = 0;
                // Only state 3 gives "1"; the unset value -1 and other states give "0".
                r["u15"] = Value(flag(b->iTaskState == 3));
                b->iTaskState = -1;
            }
            if (!b->strPath.empty()) {
                // the torrent file names the resource (its info hash, "" when unreadable)
                r["u10"] = Value(QECommonKits_FZ::getEigenvalueByUrlOrPath(b->strPath));
                b->strPath.clear();
            }
            r["u17"] = Value(networkState());
            r["u18"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelCreate, rows);
    }
    {  // 21
        auto row = std::make_shared<Row>();
        FZReportEventRows rows;
        rows.guard = [row] {
            auto b = bag();
            *row = rowAt(ostrel()->marOstrelList, b->iActionFileIndex);
            if (!*row) return false;
            b->iActionFileIndex = -1;
            // The outcome fields are cleared before the re-creation is answered, so that its
            // completion does not pick up a task id, size or state left by another event. This
            // happens only once a row is found, so a refused start disturbs nothing.
            b->ullOstrelTaskId = 0;
            b->ullFileSize = 0;
            b->iTaskState = -1;
            return true;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [row] { return unsignedNumber((*row)->ullTaskId); }});
        rows.table.push_back({"u8", [row] { return Text(shortened(escaped((*row)->strTaskName))); }});
        rows.table.push_back({"u9", [row] { return Text(contentId(*row)); }});
        // The old size is only provisional: the completion overwrites "u10" with the reported
        // size, or with "0" after an error.
        rows.table.push_back({"u10", [row] { return unsignedNumber((*row)->ullTaskSize); }});
        rows.table.push_back({"u11", [row] { return number((*row)->iFileType); }});
        rows.table.push_back({"u12", [row] { return Text(extensionOrBt(*row)); }});
        for (int k = 13; k <= 17; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        rows.resetParameters = [row] { row->reset(); };
        rows.timed = true;
        rows.completion = "rspReCreateOstrelTask:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            auto b = bag();
            r["u6"] = Value(timeStamp());
            if (e) {
                r["u10"] = Value("0");
                r["u14"] = Value("0");
                r["u15"] = Value("0");
            } else {
                r["u10"] = Value(std::to_string(b->ullFileSize));
                // "u7" keeps the id of the row that was re-created, and this field carries the id
                // found in the report data at completion.
                r["u14"] = Value(std::to_string(b->ullOstrelTaskId));
                // Here state 8 gives "1", whereas event 20 tests for state 3.
                r["u15"] = Value(flag(b->iTaskState == 8));
                b->ullOstrelTaskId = 0;
                b->ullFileSize = 0;
                b->iTaskState = -1;
            }
            r["u13"] = Value(resultCode(e));
            r["u16"] = Value(networkState());
            r["u17"] = Value(elapsed);
            return true;
        };
        put(FZReportEventOstrelRecreate, rows);
    }
}

void installPlayEvent() {
    // 22: completed with event 12 by FZLogicReport::playerStatisticsFinished
    auto task = std::make_shared<uint64_t>(0);
    FZReportEventRows rows;
    rows.guard = [task] {
        *task = bag()->ullOstrelTaskId;
        bag()->ullOstrelTaskId = 0;
        return true;
    };
    rows.table = commonUpTo(5);
    rows.table.push_back(atEnd("u6"));
    rows.table.push_back({"u7", [task] { return unsignedNumber(*task); }});
    rows.table.push_back({"u8", [] { return Text(play()->strCid.empty() ? std::string("0") : play()->strCid); }});
    rows.table.push_back({"u9", [] { return unsignedNumber(play()->ullFileSize); }});
    for (int k = 10; k <= 22; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
    rows.table.push_back({"u23", [] {
                              // The normal address is tested first, so with both present the value
                              // is "1". Event 44 ranks them the other way and reports "2" in that
                              // case.
                              if (!play()->strNormalUrl.empty()) return Text("1");
                              return Text(play()->strHighUrl.empty() ? "0" : "2");
                          }});
    for (int k = 24; k <= 26; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
    rows.table.push_back({"u27", [task] { return Text(flag(*task == 0)); }});
    rows.completion = kFZNotificationPlayerStatisticsFinished;
    put(FZReportEventOstrelPlay, rows);
}

}  // namespace

// The order of these calls does not matter, since each installer sets its own event numbers. A
// second call changes nothing, because put leaves events that already have rows alone.
void installOstrelEvents() {
    installListEvent();
    installOpenEvent();
    installRemoveRenewEvents();
    installDownloadEvents();
    installCreateEvents();
    installPlayEvent();
}

}  // namespace FZReportEventTables
