// The events of the detecting browser (23 to 26) and of cloud play (27 to 35).
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZVodData.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

namespace {

using Text = std::optional<std::string>;
using Error = std::shared_ptr<NSError>;

std::shared_ptr<FZReportData> bag() { return qe_globalClassObject<FZReportData>(); }
std::shared_ptr<FZPlayData> play() { return qe_globalClassObject<FZPlayData>(); }
std::shared_ptr<FZVodData> vod() { return qe_globalClassObject<FZVodData>(); }
std::shared_ptr<FZDetectData> detect() { return qe_globalClassObject<FZDetectData>(); }

Text number(int64_t v) { return std::to_string(v); }
Text unsignedNumber(uint64_t v) { return std::to_string(v); }

// Rows already set for an event stay, so a second installWebVodEvents replaces nothing that is in
// use.
void put(int64_t event, FZReportEventRows rows) {
    if (!FZLogicReport::hasEventRows(event)) FZLogicReport::setEventRows(event, std::move(rows));
}

// Escaped, then shortened; absent when the text is.
Text escapedShort(const std::string& text) { return text.empty() ? Text() : Text(shortened(escaped(text))); }
// Absent when the text is, else escaped.
Text escapedText(const std::string& text) { return text.empty() ? Text() : Text(escaped(text)); }
// The text, "0" when it is absent.
std::string orZero(const std::string& text) { return text.empty() ? std::string("0") : text; }

// The entry at a row: none for an empty list, the first entry for a row
// outside the list (-1 included).
template <class T>
std::shared_ptr<T> rowLookup(const std::vector<std::shared_ptr<T>>& list, int64_t row) {
    if (list.empty()) return nullptr;
    // With three entries, row 1 gives the second, and rows 3 and -1 give the first. The entry
    // found may itself be null, so callers still have to test the result.
    return row >= 0 && static_cast<uint64_t>(row) < list.size() ? list[static_cast<size_t>(row)] : list.front();
}

// A pending cloud-play event: the common fields "u1" to "u6" (the moment of
// recording), its start rows, and its end rows filled on the notification.
FZReportEventRows cloudPlay(std::vector<FZReportField> rows, const char* completion,
                            std::function<void(ValueDictionary&, const Error&, const std::string&)> end) {
    FZReportEventRows r;
    // u6 stays the start moment for the events built here. Events 26 and 31 to 34 take
    // commonUpTo(5) instead and write u6 when the notification arrives.
    r.table = commonUpTo(6);
    for (auto& row : rows) r.table.push_back(std::move(row));
    r.timed = true;
    r.completion = completion;
    // Wraps end, which returns nothing, in a function that returns true, so the callers below only
    // have to fill fields. No resetParameters is set, because events 27 to 30 read the play data
    // and leave the report data alone.
    r.complete = [end](ValueDictionary& record, const Error& e, const std::string& elapsed) {
        end(record, e, elapsed);
        return true;
    };
    return r;
}

void installBrowserEvents() {
    {  // 23, page opened: immediate
        FZReportEventRows rows;
        rows.guard = [] { return !bag()->strURL.empty(); };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [] { return Text(shortened(bag()->strURL)); }});
        rows.table.push_back({"u8", [] { return number(bag()->iActionPromoter); }});
        // The search key is escaped but not shortened, while the address in u7 is shortened but
        // not escaped. The treatment is chosen per field, so check it before moving a row to
        // another event.
        rows.table.push_back({"u9", [] { return Text(escaped(bag()->strKey)); }});
        rows.table.push_back({"u10", [] { return number(bag()->iSearhEngine); }});
        rows.table.push_back({"u11", [] { return Text(networkState()); }});
        rows.table.push_back({"u12", [] { return number(bag()->lResult); }});
        rows.table.push_back({"u13", [] { return Text("0"); }});
        // Puts back every report field the guard and the table read. Otherwise a later page
        // opening that sets only its address would report this one's promoter, key, engine and
        // result again. The cleared address also makes the guard refuse a repeat.
        rows.resetParameters = [] {
            auto b = bag();
            b->strURL.clear();
            b->iActionPromoter = -1;
            b->strKey.clear();
            b->iSearhEngine = -1;
            b->lResult = 0;
        };
        put(FZReportEventWebOpen, rows);
    }
    {  // 24, quick link saved: immediate
        FZReportEventRows rows;
        rows.guard = [] { return !bag()->strURL.empty(); };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [] { return Text(shortened(bag()->strURL)); }});
        rows.table.push_back({"u8", [] { return number(bag()->iActionPromoter); }});
        // Escaping comes first, so the shortening works on the longer, escaped form of the name.
        rows.table.push_back({"u9", [] { return Text(shortened(escaped(bag()->strName))); }});
        // The size of the list when the row is evaluated. Whether the new link is counted
        // therefore depends on recording the event before or after the link is added.
        rows.table.push_back({"u10", [] { return unsignedNumber(detect()->marDetectQuicklinkList.size()); }});
        rows.table.push_back({"u11", [] { return number(bag()->lResult); }});
        rows.resetParameters = [] {
            auto b = bag();
            b->strURL.clear();
            b->iActionPromoter = -1;
            b->lResult = 0;
        };
        put(FZReportEventWebSave, rows);
    }
    {  // 25, quick link removed: immediate
        // The slot carries the link from guard to the rows. It shares ownership, so the link stays
        // valid for u7 and u8 even if the list drops it in the meantime.
        auto link = std::make_shared<std::shared_ptr<FZDetectQuicklinkData>>();
        FZReportEventRows rows;
        rows.guard = [link] {
            auto b = bag();
            const auto& list = detect()->marDetectQuicklinkList;
            // Stricter than rowLookup: a row outside the list refuses the event instead of falling
            // back to the first link, which would report the wrong one as removed. The cast turns
            // other negative rows into huge numbers, so -2 becomes 4294967294 and fails the size
            // test.
            if (b->iActionFileIndex == -1 || static_cast<uint32_t>(b->iActionFileIndex) >= list.size()) return false;
            *link = rowLookup(list, b->iActionFileIndex);
            b->iActionFileIndex = -1;
            return *link != nullptr;
        };
        rows.table = commonUpTo(6);
        rows.table.push_back({"u7", [link] { return present(shortened((*link)->strQuicklinkURL)); }});
        rows.table.push_back({"u8", [link] { return Text(shortened(escaped((*link)->strQuicklinkName))); }});
        // The number of links left after the removal, worked out while the link is still in the
        // list: four links give "3". The event thus has to be recorded before the list shrinks.
        // The guard has found a row inside the list, so the size is at least 1 there and the
        // subtraction does not wrap.
        rows.table.push_back(
            {"u9", [] { return unsignedNumber(static_cast<uint32_t>(detect()->marDetectQuicklinkList.size() - 1)); }});
        rows.resetParameters = [link] { link->reset(); };
        put(FZReportEventWebRemove, rows);
    }
    {  // 26, page detection: pending, one record per page address
        // Keeps the page address apart from the report data, whose strURL resetParameters clears.
        // requestKey returns this copy in full, not the shortened form that goes into u7.
        auto page = std::make_shared<std::string>();
        FZReportEventRows rows;
        rows.guard = [page] {
            *page = bag()->strURL;
            return !page->empty();
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [] { return Text(shortened(bag()->strURL)); }});
        for (const char* k : {"u8", "u9", "u10", "u11", "u12"}) rows.table.push_back(atEnd(k));
        rows.resetParameters = [] { bag()->strURL.clear(); };
        rows.timed = true;
        rows.completion = "rspDetectResource:";
        rows.requestKey = [page] { return *page; };
        // The other half of requestKey: the notification names its page as the first element of an
        // array, and the two addresses must be equal for a result to find its record. A parameter
        // that is no array, or whose first element is no string, gives an empty key, which no
        // request has, since guard refuses an empty address.
        rows.completionKey = [](const Value& parameter) {
            const Value first = parameter.array() ? parameter.objectAtIndex(0) : Value();
            return first.isString() ? *first.string() : std::string();
        };
        // The error is the second element of a pair. A parameter of another shape, or a nil second
        // element, counts as success. A second element that is not an NSError still means failure
        // and becomes error -1 of the logic domain, so that u8 does not show a success.
        rows.errorOf = [](const Value& parameter) -> Error {
            if (parameter.array() == nullptr || parameter.count() != 2) return nullptr;
            const Value second = parameter.objectAtIndex(1);
            if (second.isNil()) return nullptr;
            if (Error e = second.objectAs<NSError>()) return e;
            return NSError::errorWithDomain(FZLogicErrorDomain, -1);
        };
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u8"] = Value(resultCode(e));
            // On failure both counts are "0" without a look at the detect data, which may still
            // hold the resources of another page.
            if (e) {
                r["u9"] = Value("0");
                r["u10"] = Value("0");
            } else {
                // the detected resources that already have an offline task
                auto d = detect();
                // Counts IDs, not resources: the break ends the inner search at the first
                // downloaded match, so a resource listed twice counts once. With IDs 1, 2 and 3,
                // of which 1 and 3 are downloaded, u9 is "3" and u10 is "2". The work grows with
                // the product of the two list lengths.
                int held = 0;
                for (uint32_t id : d->marDetectResourceIDList)
                    for (const auto& res : d->marDetectResourceList)
                        if (res && res->numResourceID == id && res->bResourceDownloaded) {
                            ++held;
                            break;
                        }
                r["u9"] = Value(std::to_string(static_cast<int>(d->marDetectResourceIDList.size())));
                r["u10"] = Value(std::to_string(held));
            }
            r["u11"] = Value(networkState());
            r["u12"] = Value(elapsed);
            return true;
        };
        put(FZReportEventWebDetect, rows);
    }
}

void installCloudPlayEvents() {
    // 27, transcoding state
    put(FZReportEventVodTransWait,
        cloudPlay({{"u7", [] { return escapedShort(play()->strOrignUrl); }},
                   {"u8", [] { return escapedShort(play()->strVideoName); }},
                   {"u9", [] { return Text(flag(play()->bIsBt)); }}},
                  "rspGetVodTransWait:", [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
                      // These keys follow directly on the table's last one, u9. The wait time in
                      // u13 is read from the play data now, on the notification, and not when the
                      // request starts.
                      r["u10"] = Value(resultCode(e));
                      r["u11"] = Value(networkState());
                      r["u12"] = Value(elapsed);
                      r["u13"] = Value(std::to_string(play()->iTransWaitTime));
                  }));
    // 28, cloud-play record added
    put(FZReportEventVodAddRecord,
        cloudPlay({{"u7", [] { return escapedShort(play()->strOrignUrl); }},
                   {"u8", [] { return escapedShort(play()->strVideoName); }}},
                  "rspAddVodFile:", [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
                      // One key lower than in event 27, because this event has no BitTorrent flag
                      // and its start rows end at u8.
                      r["u9"] = Value(resultCode(e));
                      r["u10"] = Value(networkState());
                      r["u11"] = Value(elapsed);
                  }));
    // 29 and 30, last play position queried and play position stored
    for (const bool query : {true, false}) {
        // Both events have the same layout and differ in event number, notification and the source
        // of u12. The end function captures query by value, since it runs long after the loop
        // variable is gone.
        put(query ? FZReportEventVodQueryLastPos : FZReportEventVodRecordLastPos,
            cloudPlay({{"u7", [] { return unsignedNumber(play()->ullUrlHash); }},
                       {"u8", [] { return Text(flag(play()->bIsBt)); }},
                       atEnd("u9"),
                       atEnd("u10"),
                       atEnd("u11"),
                       atEnd("u12"),
                       {"u13", [] { return play()->bIsBt ? unsignedNumber(play()->uBtIndex) : Text("-1"); }}},
                      query ? "rspQueryPlayPos:" : "rspRecordePlayPos:",
                      [query](ValueDictionary& r, const Error& e, const std::string& elapsed) {
                          r["u9"] = Value(resultCode(e));
                          r["u10"] = Value(networkState());
                          r["u11"] = Value(elapsed);
                          // The query reports the position playback starts from, the store the
                          // position where it ended. Both are read on the notification, so a
                          // queried position must be in the play data by then.
                          r["u12"] = Value(std::to_string(query ? play()->iVideoStartTime : play()->iVideoEndTime));
                      }));
    }
    {  // 31, cloud-play list page
        FZReportEventRows rows;
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [] { return number(bag()->iActionPromoter); }});
        rows.table.push_back({"u8", [] { return number(bag()->iActionFileIndex); }});
        rows.table.push_back({"u9", [] { return number(bag()->iNumber); }});
        for (const char* k : {"u10", "u11", "u12", "u13"}) rows.table.push_back(atEnd(k));
        // Clears the offset that the end of this event still needs, so complete reads it back from
        // the record's u8 and not from the report data.
        rows.resetParameters = [] {
            auto b = bag();
            b->iActionPromoter = -1;
            b->iActionFileIndex = -1;
            b->iNumber = -1;
        };
        rows.timed = true;
        rows.completion = "rspVodPlayList:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            // The offset the page was asked for. u10 is what the list has gained beyond it: offset
            // 20 and 50 records now give "30". A record without u8 counts from 0. The size is made
            // signed before the subtraction, so a list that has become shorter gives a negative
            // number and not a huge one.
            const auto offset = r.find("u8");
            const int64_t listed = offset == r.end() ? 0 : offset->second.integerValue();
            r["u6"] = Value(timeStamp());
            r["u10"] = Value(std::to_string(static_cast<int>(static_cast<int64_t>(vod()->marVodList.size()) - listed)));
            r["u11"] = Value(resultCode(e));
            r["u12"] = Value(networkState());
            r["u13"] = Value(elapsed);
            return true;
        };
        put(FZReportEventVodGetList, rows);
    }
    {  // 32, cloud-play record removed
        // Holds the record from guard until resetParameters. Shared ownership keeps its hashes and
        // times readable even when the removal takes it out of marVodList.
        auto record = std::make_shared<std::shared_ptr<FZVodCellData>>();
        FZReportEventRows rows;
        // A row outside the list falls back to the first record here, unlike event 25, so the
        // event is refused only for an empty list or a null record. The row goes back to -1 in
        // both cases, before any field is read, so the rows below must use the slot.
        rows.guard = [record] {
            *record = rowLookup(vod()->marVodList, bag()->iActionFileIndex);
            bag()->iActionFileIndex = -1;
            return *record != nullptr;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        rows.table.push_back({"u7", [record] { return unsignedNumber((*record)->ullUrlHash); }});
        // Only a BitTorrent record has its info hash reported. Other records give "0", which keeps
        // the field present.
        rows.table.push_back(
            {"u8", [record] { return (*record)->bIsBt ? present((*record)->strInfoHash) : Text("0"); }});
        rows.table.push_back({"u9", [record] { return number((*record)->bIsBt); }});
        rows.table.push_back({"u10", [record] { return escapedText((*record)->strCreateTime); }});
        rows.table.push_back({"u11", [record] { return escapedText((*record)->strPlayTime); }});
        for (const char* k : {"u12", "u13", "u14"}) rows.table.push_back(atEnd(k));
        rows.resetParameters = [record] { record->reset(); };
        rows.timed = true;
        rows.completion = "rspVodDeleteTask:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u12"] = Value(resultCode(e));
            r["u13"] = Value(networkState());
            r["u14"] = Value(elapsed);
            return true;
        };
        put(FZReportEventVodRemove, rows);
    }
    {  // 33, cloud-play open: a BitTorrent record's file list or a video for play
        auto entry = std::make_shared<std::shared_ptr<FZVodCellData>>();
        // Reads bInBT afresh at every call. The flag has to stay the same from guard until the
        // last start row, or the entry would come from one list and be described as if from the
        // other.
        const auto inBt = [] { return bag()->bInBT != 0; };
        FZReportEventRows rows;
        // Inside a BitTorrent record the row counts in its file list, otherwise in the main list.
        // The same row 2 can thus mean two different entries, and the choice must be made before
        // the row is set back to -1.
        rows.guard = [entry, inBt] {
            *entry = rowLookup(inBt() ? vod()->marSubFileList : vod()->marVodList, bag()->iActionFileIndex);
            bag()->iActionFileIndex = -1;
            return *entry != nullptr;
        };
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        // A file inside a BitTorrent record is reported under the hash of the record it belongs
        // to; its own place there goes into u11. At the top level u7 is the entry's own hash and
        // u11 is "-1".
        rows.table.push_back(
            {"u7", [entry, inBt] { return unsignedNumber(inBt() ? (*entry)->ullMainUrlHash : (*entry)->ullUrlHash); }});
        rows.table.push_back({"u8", [entry] { return number((*entry)->bIsBt); }});
        rows.table.push_back({"u9", [inBt] { return Text(flag(inBt())); }});
        rows.table.push_back(
            {"u10", [entry, inBt] { return (*entry)->bIsBt || inBt() ? present((*entry)->strInfoHash) : Text("0"); }});
        rows.table.push_back(
            {"u11", [entry, inBt] { return inBt() ? unsignedNumber((*entry)->uBtIndex) : Text("-1"); }});
        rows.table.push_back({"u12", [entry] { return escapedText((*entry)->strCreateTime); }});
        rows.table.push_back({"u13", [entry] { return escapedText((*entry)->strPlayTime); }});
        for (const char* k : {"u14", "u15", "u16", "u17", "u18", "u19"}) rows.table.push_back(atEnd(k));
        // The kind of entry decides which notification ends the event. This reads the slot, so it
        // has to run before resetParameters empties it.
        rows.completionAtStart = [entry] {
            return std::string((*entry)->bIsBt ? "rspVodOpenBT:" : "rspVodOpenVideo:");
        };
        rows.resetParameters = [entry] { entry->reset(); };
        rows.timed = true;
        // Two notifications can end this event, and the entry is no longer in the slot by then, so
        // the kind is told from the notification's name. The name compared here must match the one
        // completionAtStart returns.
        rows.completeOn = [](ValueDictionary& r, const Error& e, const std::string& elapsed, const std::string& name) {
            const bool video = name == "rspVodOpenVideo:";
            r["u6"] = Value(timeStamp());
            // u14 to u16 depend on kind and result. An opened video gives its cid, its size and
            // "-1"; an opened BitTorrent record with four files gives "0", "0" and "4"; a failure
            // of either kind gives "0", "0" and "-1".
            r["u14"] = Value(video && !e ? orZero(play()->strCid) : std::string("0"));
            r["u15"] = Value(video && !e ? std::to_string(play()->ullFileSize) : std::string("0"));
            r["u16"] = Value(!video && !e ? std::to_string(static_cast<uint32_t>(vod()->marSubFileList.size()))
                                          : std::string("-1"));
            r["u17"] = Value(resultCode(e));
            r["u18"] = Value(networkState());
            r["u19"] = Value(elapsed);
            return true;
        };
        put(FZReportEventVodOpen, rows);
    }
    {  // 34, subtitle list
        FZReportEventRows rows;
        rows.table = commonUpTo(5);
        rows.table.push_back(atEnd("u6"));
        // The two ids are taken at the start, so they name the video the list was asked for even
        // if another one is playing when the answer comes.
        rows.table.push_back({"u7", [] { return Text(orZero(play()->strGcid)); }});
        rows.table.push_back({"u8", [] { return Text(orZero(play()->strCid)); }});
        for (const char* k : {"u9", "u10", "u11", "u12", "u13"}) rows.table.push_back(atEnd(k));
        rows.timed = true;
        rows.completion = "rspVodGetSubTitle:";
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            const auto& subtitles = play()->marSubTitles;
            r["u6"] = Value(timeStamp());
            r["u9"] = Value(resultCode(e));
            // An error gives "0" even when the play data still holds subtitles, so a failed
            // request does not report an old list as its result.
            r["u10"] = Value(e ? std::string("0") : std::to_string(static_cast<uint32_t>(subtitles.size())));
            // The order of the tests matters: the list must be known to have an entry before
            // front() is called, and that entry must be non-null before its strScid is read. Only
            // the first subtitle is named, however many there are.
            r["u11"] = Value(e || subtitles.empty() || !subtitles.front() ? std::string("0")
                                                                          : orZero(subtitles.front()->strScid));
            r["u12"] = Value(networkState());
            r["u13"] = Value(elapsed);
            return true;
        };
        put(FZReportEventVodGetSubTitles, rows);
    }
    {  // 35, subtitle chosen (pending on its file) or closed (immediate)
        // Promoter 0 means a subtitle was chosen; other values, -1 included, mean closed. As
        // resetParameters sets -1, each use of this test has to come before it, or a choice would
        // be taken for a closing and not wait for its file.
        const auto closed = [] { return bag()->iActionPromoter != 0; };
        FZReportEventRows rows;
        rows.table = commonUpTo(5);
        // u6, u9, u13 and u14 carry the closed test, because a closing is finished at once and has
        // its values now, with "0" for result and time. For a choice, complete writes these same
        // four keys.
        rows.table.push_back({"u6", [] { return Text(timeStamp()); }, closed});
        rows.table.push_back({"u7", [] { return Text(orZero(play()->strGcid)); }});
        rows.table.push_back({"u8", [] { return Text(orZero(play()->strCid)); }});
        rows.table.push_back({"u9", [] { return Text("0"); }, closed});
        rows.table.push_back(
            {"u10", [] { return unsignedNumber(static_cast<uint32_t>(play()->marSubTitles.size())); }});
        rows.table.push_back({"u11", [] { return number(bag()->iActionPromoter); }});
        // An index outside the list names the first subtitle, through rowLookup. An empty list or
        // a null entry gives "0".
        rows.table.push_back({"u12", [] {
                                  auto chosen = rowLookup(play()->marSubTitles, play()->uSelectedSubtileIndex);
                                  return Text(chosen ? orZero(chosen->strScid) : std::string("0"));
                              }});
        rows.table.push_back({"u13", [] { return Text(networkState()); }, closed});
        rows.table.push_back({"u14", [] { return Text("0"); }, closed});
        // The empty name goes with a closing, which waits for nothing; a choice waits for the
        // subtitle's download.
        rows.completionAtStart = [closed] { return closed() ? std::string() : std::string("rspDownloadSubTileFile:"); };
        rows.resetParameters = [] { bag()->iActionPromoter = -1; };
        rows.timed = true;
        rows.complete = [](ValueDictionary& r, const Error& e, const std::string& elapsed) {
            r["u6"] = Value(timeStamp());
            r["u9"] = Value(resultCode(e));
            r["u13"] = Value(networkState());
            r["u14"] = Value(elapsed);
            return true;
        };
        put(FZReportEventVodSelectOrCloseSubtitle, rows);
    }
}

}  // namespace

// The order of the two calls does not matter, since they register different event numbers and
// share no slots.
void installWebVodEvents() {
    installBrowserEvents();
    installCloudPlayEvents();
}

}  // namespace FZReportEventTables
