// The events of the file box (5 to 9), of the local downloads (10, 47, 11),
// of playing a file of the phone (12, sent by the play completion that it
// shares with event 22) and of clearing the cache folder (13).
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZLocalData.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularUpload.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZUploadData.h"
#include "core/QECommonKits_FZ.h"
#include "core/UIDevice_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

namespace {

using Text = std::optional<std::string>;
using Error = std::shared_ptr<NSError>;
using Entry = std::shared_ptr<FZCaddraCellData>;
using Task = std::shared_ptr<FZLocalCellData>;

// These accessors look the shared object up again at every call, so the rows see its state at the
// time they are read.
std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }
std::shared_ptr<FZCaddraData> caddra() { return qe_globalClassObject<FZCaddraData>(); }
std::shared_ptr<FZLocalData> local() { return qe_globalClassObject<FZLocalData>(); }
std::shared_ptr<FZUploadData> upload() { return qe_globalClassObject<FZUploadData>(); }
std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }

Text number(int64_t v) { return std::to_string(v); }
// Sizes keep their full unsigned range here; number() takes a signed value and would show anything
// from 2^63 up as negative.
Text unsignedNumber(uint64_t v) { return std::to_string(v); }
std::string orZero(const std::string& text) { return text.empty() ? std::string("0") : text; }
int fileType(const std::string& name) { return QECommonKits_FZ::getFileTypeFromName(name); }

// Rows already registered for the event win, so repeated installation has no effect.
void put(int64_t event, FZReportEventRows rows) {
    if (!FZLogicReport::hasEventRows(event)) FZLogicReport::setEventRows(event, std::move(rows));
}

// The entry at an index: none for -1, for an index past the end or for an
// empty list.
template <class T>
std::shared_ptr<T> rowAt(const std::vector<std::shared_ptr<T>>& list, int64_t index) {
    // The sign is tested before the cast, which would turn -1 into a huge index. With three
    // entries, 0 to 2 find a row and 3 finds none.
    if (index < 0 || static_cast<uint64_t>(index) >= list.size()) return nullptr;
    // Returns a share in the ownership, so the entry stays valid even if the list drops it while
    // the report is being built.
    return list[static_cast<size_t>(index)];
}

// Used as the completion of event 8 and compared with the incoming name there, so both places must
// use this one text.
const char* const kAddFile = "rspAddCaddraFile:";

// Registers events 5 to 9. Fields made with atEnd stay open until a named completion notification
// arrives; the completion function fills them and returns true when the event is finished. The
// other fields are functions read with the table, so they show the state before the answer.
void installCaddraEvents() {
    {  // 5, the list
        FZReportEventRows rows;
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [] { return number(bag()->iActionPromoter); }});
        for (int k = 8; k <= 14; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        rows.resetParameters = [] { bag()->iActionPromoter = -1; };
        rows.timed = true;
        rows.completion = "rspGetCaddraFileList:";
        // The list sizes and the space figures are read when the answer arrives. A failed request
        // sends "0" for all four, not the figures of an earlier list.
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            auto data = caddra();
            r["u8"] = Value(resultCode(e));
            r["u9"] = Value(e ? "0" : std::to_string(static_cast<int>(data->marCaddraList.size())));
            r["u10"] = Value(e ? "0" : std::to_string(static_cast<int>(data->marFailedList.size())));
            r["u11"] = Value(e ? "0" : std::to_string(data->ullCloudTotalSpace));
            r["u12"] = Value(e ? "0" : std::to_string(data->ullCloudUsedSpace));
            r["u13"] = Value(networkState());
            r["u14"] = Value(elapsed);
            return true;
        };
        put(FZReportEventCaddraGetList, rows);
    }
    {  // 6, opening a file
        // The guard picks the entry and the row functions use it. A shared cell links them,
        // because std::function objects are copied with the rows and each copy must see the same
        // choice.
        auto entry = std::make_shared<Entry>();
        FZReportEventRows rows;
        rows.guard = [entry] {
            *entry = rowAt(caddra()->marCaddraList, bag()->iActionFileIndex);
            // The index is used up even when no entry is found, unlike in events 7 and 9.
            bag()->iActionFileIndex = -1;
            // The row functions dereference the entry without a test, so the table may be built
            // only after the guard has returned true.
            return *entry != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [entry] { return Text(orZero((*entry)->strCid)); }});
        rows.table.push_back({"u8", [entry] { return unsignedNumber((*entry)->ullFileSize); }});
        rows.table.push_back({"u9", [entry] { return number(fileType((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u10"));
        rows.table.push_back({"u11", [entry] { return Text(extension((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u12"));
        rows.table.push_back(atEnd("u13"));
        // Must come after the table is built, since the rows read the entry. The completion works
        // from the answer alone and needs no entry.
        rows.resetParameters = [entry] { entry->reset(); };
        rows.timed = true;
        rows.completion = "rspOpenCaddraFile:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u10"] = Value(resultCode(e));
            r["u12"] = Value(networkState());
            r["u13"] = Value(elapsed);
            return true;
        };
        put(FZReportEventCaddraOpen, rows);
    }
    {  // 7, removing a file: the rows of the file box, then those of the failed list
        auto entry = std::make_shared<Entry>();
        auto failed = std::make_shared<bool>(false);
        FZReportEventRows rows;
        rows.guard = [entry, failed] {
            auto data = caddra();
            // One index runs over both lists, first the file box and then the failed list. With 4
            // files and 2 failed ones, index 3 is the last file, 5 is failed entry 1 (5 - 4), and
            // 6 finds nothing. -1 counts as a file index and finds nothing either.
            const int64_t index = bag()->iActionFileIndex;
            const int64_t normal = static_cast<int64_t>(data->marCaddraList.size());
            *failed = index >= normal;
            *entry = *failed ? rowAt(data->marFailedList, index - normal) : rowAt(data->marCaddraList, index);
            // Only a hit uses up the index.
            if (*entry) bag()->iActionFileIndex = -1;
            return *entry != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [entry] { return Text(orZero((*entry)->strCid)); }});
        rows.table.push_back({"u8", [entry] { return unsignedNumber((*entry)->ullFileSize); }});
        rows.table.push_back({"u9", [entry] { return number(fileType((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u10"));
        rows.table.push_back({"u11", [] { return unsignedNumber(caddra()->ullCloudTotalSpace); }});
        // Total and free space are ordinary rows, so they date from the request and not from the
        // answer to the removal.
        rows.table.push_back(
            {"u12", [] { return unsignedNumber(freeOf(caddra()->ullCloudTotalSpace, caddra()->ullCloudUsedSpace)); }});
        rows.table.push_back({"u13", [failed] { return Text(flag(*failed)); }});
        rows.table.push_back({"u14", [entry] { return Text(extension((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u15"));
        rows.table.push_back(atEnd("u16"));
        rows.resetParameters = [entry] { entry->reset(); };
        rows.timed = true;
        rows.completion = "rspRemoveCaddraFile:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u10"] = Value(resultCode(e));
            r["u15"] = Value(networkState());
            r["u16"] = Value(elapsed);
            return true;
        };
        put(FZReportEventCaddraRemove, rows);
    }
    {  // 8, uploading: the start's answer, then the progress until status 4
        FZReportEventRows rows;
        rows.table = commonUpTo(6);
        // The cid is sent only for a finished upload, so it is left open, while size and name come
        // from the upload data with the table.
        rows.table.push_back(atEnd("u7"));
        rows.table.push_back({"u8", [] { return unsignedNumber(upload()->ullFileSize); }});
        rows.table.push_back({"u9", [] { return number(fileType(upload()->strPicName)); }});
        rows.table.push_back(atEnd("u10"));
        rows.table.push_back({"u11", [] { return unsignedNumber(caddra()->ullCloudTotalSpace); }});
        rows.table.push_back(
            {"u12", [] { return unsignedNumber(freeOf(caddra()->ullCloudTotalSpace, caddra()->ullCloudUsedSpace)); }});
        rows.table.push_back({"u13", [] { return Text(extension(upload()->strPicName)); }});
        rows.table.push_back(atEnd("u14"));
        rows.table.push_back(atEnd("u15"));
        rows.timed = true;
        rows.completion = kAddFile;
        // Two notifications can end this event: the answer to the start and the later status
        // queries. completeOn gets the name to tell them apart.
        rows.moreCompletions = {kFZNotificationRspQueryUploadStatus};
        rows.completeOn = [](ValueDictionary& r, const Error& e, const std::string& elapsed, const std::string& name) {
            // An error ends the event from either notification, with "0" for the cid and the
            // error's code. Without one, only a status query that finds status 4 ends it.
            if (e) {
                r["u7"] = Value("0");
                r["u10"] = Value(resultCode(e));
            } else if (name == kAddFile || upload()->iStatus != 4) {
                return false;  // started, or still running: waits for the next query
            } else {
                r["u7"] = Value(orZero(upload()->strCid));
                r["u10"] = Value("0");
            }
            // Reached by a failure and by a finished upload, but not while waiting, so an
            // unfinished upload leaves r unchanged.
            r["u14"] = Value(networkState());
            r["u15"] = Value(elapsed);
            return true;
        };
        // Lists the notifications that are finished with. For a good upload the start's answer
        // gives only kAddFile, a query with the upload still running gives nothing, so the next
        // one is heard, and the query with status 4 gives both.
        rows.stopAfter = [](const std::string& name, bool sent) -> std::vector<std::string> {
            if (sent) return {kAddFile, kFZNotificationRspQueryUploadStatus};
            if (name == kAddFile) return {kAddFile};
            return {};
        };
        put(FZReportEventCaddraUpload, rows);
    }
    {  // 9, downloading a file to the phone: not timed
        auto entry = std::make_shared<Entry>();
        FZReportEventRows rows;
        rows.guard = [entry] {
            *entry = rowAt(caddra()->marCaddraList, bag()->iActionFileIndex);
            if (*entry) bag()->iActionFileIndex = -1;
            return *entry != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [entry] { return Text(orZero((*entry)->strCid)); }});
        rows.table.push_back({"u8", [entry] { return unsignedNumber((*entry)->ullFileSize); }});
        rows.table.push_back({"u9", [entry] { return number(fileType((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u10"));
        // Disk figures of the phone, taken with the table and not at the answer.
        rows.table.push_back({"u11", [] { return unsignedNumber(UIDevice_FZ::getTotalDiskSpace()); }});
        rows.table.push_back({"u12", [] { return unsignedNumber(UIDevice_FZ::getFreeDiskSpace()); }});
        rows.table.push_back({"u13", [entry] { return Text(extension((*entry)->strFileName)); }});
        rows.table.push_back(atEnd("u14"));
        rows.resetParameters = [entry] { entry->reset(); };
        rows.completion = "rspDownloadCaddraFile:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string&) {
            r["u10"] = Value(resultCode(e));
            r["u14"] = Value(networkState());
            return true;
        };
        put(FZReportEventCaddraDownload, rows);
    }
}

// 10 and 47: sent at once; lResult is the caller's outcome and stays.
FZReportEventRows localOpen(bool openWith) {
    // Each call makes its own cell, so events 10 and 47 never overwrite each other's chosen task.
    // No completion is set: every field has its source when the table is built.
    auto task = std::make_shared<Task>();
    FZReportEventRows rows;
    rows.guard = [task] {
        *task = rowAt(local()->marTaskList, bag()->iActionFileIndex);
        bag()->iActionFileIndex = -1;
        return *task != nullptr;
    };
    rows.table = commonUpTo(6);
    rows.table.push_back({"u7", [task] { return Text(orZero((*task)->strCID)); }});
    rows.table.push_back({"u8", [task] { return unsignedNumber((*task)->ullTaskFileSize); }});
    rows.table.push_back({"u9", [task] { return number(fileType((*task)->strTaskName)); }});
    const auto outcome = [] { return number(bag()->lResult); };
    const auto ext = [task] { return Text(extension((*task)->strTaskName)); };
    // The two events send the same outcome and extension in opposite order: event 10 has the
    // outcome in u10 and the extension in u11, event 47 the reverse plus a fixed u12.
    if (openWith) {
        rows.table.push_back({"u10", ext});
        rows.table.push_back({"u11", outcome});
        rows.table.push_back({"u12", [] { return Text("0"); }});
    } else {
        rows.table.push_back({"u10", outcome});
        rows.table.push_back({"u11", ext});
    }
    rows.resetParameters = [task] { task->reset(); };
    return rows;
}

void installLocalEvents() {
    put(FZReportEventLocalOpen, localOpen(false));
    put(FZReportEventLocalOpenWith, localOpen(true));
    {  // 11, removing a local task: the disk figures before the removal
        auto task = std::make_shared<Task>();
        FZReportEventRows rows;
        rows.guard = [task] {
            *task = rowAt(local()->marTaskList, bag()->iActionFileIndex);
            // Only a found task uses up the index, unlike in localOpen().
            if (*task) bag()->iActionFileIndex = -1;
            return *task != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [task] { return Text(orZero((*task)->strCID)); }});
        rows.table.push_back({"u8", [task] { return unsignedNumber((*task)->ullTaskFileSize); }});
        rows.table.push_back({"u9", [task] { return number(fileType((*task)->strTaskName)); }});
        rows.table.push_back(atEnd("u10"));
        rows.table.push_back({"u11", [] { return unsignedNumber(UIDevice_FZ::getTotalDiskSpace()); }});
        rows.table.push_back({"u12", [] { return unsignedNumber(UIDevice_FZ::getFreeDiskSpace()); }});
        rows.table.push_back({"u13", [task] { return Text(extension((*task)->strTaskName)); }});
        // The state must be read with the table, while the guard's task is still held;
        // resetParameters empties the cell.
        rows.table.push_back({"u14", [task] { return number((*task)->uTaskState); }});
        rows.resetParameters = [task] { task->reset(); };
        rows.completion = "rspRemoveLocalFile:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string&) {
            r["u10"] = Value(resultCode(e));
            return true;
        };
        put(FZReportEventLocalRemove, rows);
    }
    {  // 12, playing a file of the phone: completed with event 22
        FZReportEventRows rows;
        // Only five common fields are taken, because u6 is left for the end here.
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [] { return Text(orZero(play()->strCid)); }});
        rows.table.push_back({"u8", [] { return unsignedNumber(play()->ullFileSize); }});
        rows.table.push_back({"u9", [] { return number(fileType(play()->strVideoName)); }});
        rows.table.push_back({"u10", [] { return Text(extension(play()->strVideoName)); }});
        // These four and u6 stay open: the event sets no complete function of its own and relies
        // on the shared play completion.
        for (int k = 11; k <= 14; ++k) rows.table.push_back(atEnd("u" + std::to_string(k)));
        rows.completion = kFZNotificationPlayerStatisticsFinished;
        put(FZReportEventLocalPlay, rows);
    }
    {  // 13, clearing the cache folder: the size measured before
        FZReportEventRows rows;
        rows.table = commonUpTo(6);
        rows.table.push_back(atEnd("u7"));
        // Read with the table, so it is the size before the clearing is answered; reading it in
        // the completion could give the size afterwards.
        rows.table.push_back(
            {"u8", [] { return unsignedNumber(qe_globalClassObject<FZBufferData>()->ullUsedBufferSize); }});
        rows.completion = kFZNotificationRspClearBuffer;
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string&) {
            r["u7"] = Value(resultCode(e));
            return true;
        };
        put(FZReportEventClearBuffer, rows);
    }
}

}  // namespace

void installCaddraLocalEvents() {
    // The two groups register different event numbers, so their order doesn't matter.
    installCaddraEvents();
    installLocalEvents();
}

}  // namespace FZReportEventTables
