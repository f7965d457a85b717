/*
 * Turns an event number into a record of keyed fields and hands it to the report interface, either
 * straight away or once a later notification supplies the outcome. report checks the number and
 * brings the work to the main thread, buildEvent fills the record from the rows installed for the
 * event, and completeWithParameter fetches a waiting record, lets the rows add their results,
 * sends it and frees its place. Rows, clock and feedback address are shared by the whole process,
 * while waiting records and observed names belong to the instance. start must be called once the
 * object exists, since it alone registers for the return to the foreground. User feedback takes a
 * separate path and reports back through a notification.
 */
#include "statistics/FZLogicReport.h"

#include <chrono>
#include <cstdio>

#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZErrorDomains.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZFeedbackInterface.h"
#include "statistics/FZReportEventTables.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics/FZReportInterface.h"
#include "ui/UIApplication.h"

namespace {

// The fixed traits of an event. slotted says whether its record may wait for a completion; keyed,
// which the table sets only together with slotted, lets several records wait at once, one for each
// request key.
struct EventInfo {
    const char* name = nullptr;
    bool slotted = false;
    bool keyed = false;
};

// Expands the same .def list that gives the header its enum and accessors, so numbers, names and
// slots stay in step. The first call builds the table and it does not change afterwards.
const std::map<int64_t, EventInfo>& eventTable() {
    static const std::map<int64_t, EventInfo> table = {
#define FZ_REPORT_EVENT(n, member, builder, name, slot, Slot) {n, {name, true, false}},
#define FZ_REPORT_KEYED_EVENT(n, member, builder, name, slot, Slot) {n, {name, true, true}},
#define FZ_REPORT_UNSLOTTED_EVENT(n, member, builder, name) {n, {name, false, false}},
#include "statistics/FZReportEvents.def"
#undef FZ_REPORT_EVENT
#undef FZ_REPORT_KEYED_EVENT
#undef FZ_REPORT_UNSLOTTED_EVENT
    };
    return table;
}

// Shared by all instances and changeable at run time through setEventRows and clearEventRows. The
// build and the completion therefore look the rows up afresh instead of holding a reference.
std::map<int64_t, FZReportEventRows>& rowTable() {
    static std::map<int64_t, FZReportEventRows> rows;
    return rows;
}

// An empty function means the system clock is used.
std::function<double()>& clockFn() {
    static std::function<double()> fn;
    return fn;
}

std::string& feedbackAddress() {
    static std::string address = "http://feedback.nimbera.invalid/accordServer";
    return address;
}

// Observer identities: one per event, so that each pending record follows
// its own notification.
const void* eventObserver(const FZLogicReport* self, int64_t event) {
    // The pointer serves only as an identity for the notification centre and is not read through
    // here. The added 1 keeps event 0 apart from this, which is itself the observer of the
    // application notifications; event 15 gets the object's address plus 16.
    return reinterpret_cast<const char*>(self) + 1 + event;
}

// Makes an empty text count as absent, which ends the record at that field in buildEvent.
std::optional<std::string> nonEmpty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Gives 0 when there is no support core or no assist layer.
int64_t currentNetworkStatus() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
}

}  // namespace

FZLogicReport::FZLogicReport() {
    FZReportEventTables::install();
    // Both keyed slots exist from the start because the header's getters read them with at, which
    // throws for a key that is not in the map.
    keyedSlots_[FZReportEventOstrelCreate] = ValueDictionary();
    keyedSlots_[FZReportEventWebDetect] = ValueDictionary();
}

FZLogicReport::~FZLogicReport() {
    // The registered handlers capture a raw this, so each identity they were registered under has
    // to be removed before the object goes.
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    centre.removeObserver(this);
    for (const auto& e : eventTable()) centre.removeObserver(eventObserver(this, e.first));
    // The same offset as playObserver further down; the two must change together. Event numbers
    // end at 49, so their identities reach offset 50 at most and do not meet this one at 65.
    centre.removeObserver(reinterpret_cast<const char*>(this) + 1 + 64);
}

// Builds no start record by itself; the handler does that at each return to the foreground.
void FZLogicReport::start() {
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { applicationWillEnterForegroundNotification(n); },
        UIApplicationWillEnterForegroundNotification);
}

void FZLogicReport::setEventRows(int64_t event, FZReportEventRows rows) { rowTable()[event] = std::move(rows); }
void FZLogicReport::clearEventRows() { rowTable().clear(); }
bool FZLogicReport::hasEventRows(int64_t event) { return rowTable().count(event) != 0; }
std::optional<FZReportEventRows> FZLogicReport::eventRows(int64_t event) {
    const auto it = rowTable().find(event);
    if (it == rowTable().end()) return std::nullopt;
    return it->second;
}

std::string FZLogicReport::eventName(int64_t event) {
    const auto it = eventTable().find(event);
    return it == eventTable().end() ? std::string() : it->second.name;
}

void FZLogicReport::setClock(std::function<double()> clock) { clockFn() = std::move(clock); }

double FZLogicReport::now() {
    if (clockFn()) return clockFn()();
    // seconds on the wall clock since 2001-01-01 (the platform's reference date)
    using namespace std::chrono;
    // system_clock counts from 1970-01-01, and 11323 days of 86400 seconds lie between that day
    // and the reference date, which makes 978307200.
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// A stored begin time of 0 counts as none. With a begin of 100 and a clock at 102.5 the answer is
// "2.5000". Because the begin time is erased, a caller that still needs it has to pass a copy.
std::string FZLogicReport::elapsedTime(ValueDictionary& record) {
    const auto it = record.find(FZReportActionBeginTimeKey);
    const double begin = it == record.end() ? 0 : it->second.doubleValue();
    if (begin == 0) return "0";
    record.erase(it);
    char text[64];
    std::snprintf(text, sizeof(text), "%.4lf", now() - begin);
    return text;
}

std::optional<ValueDictionary> FZLogicReport::slotOf(int64_t event) const {
    const auto it = slots_.find(event);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
}

// An absent value empties the slot but leaves the event's observers registered; the next
// completion then finds nothing waiting.
void FZLogicReport::setSlot(int64_t event, std::optional<ValueDictionary> v) {
    if (v)
        slots_[event] = std::move(*v);
    else
        slots_.erase(event);
}

void FZLogicReport::report(int64_t event) {
    // The unsigned cast rejects negative numbers with the same comparison, since -1 becomes the
    // largest 64-bit value.
    if (static_cast<uint64_t>(event) > 49) return;
    if (!RunLoop::main().isMainThread()) {
        // records belong to the main thread: a call from elsewhere is built there
        std::weak_ptr<NSObject> weak = weak_from_this();
        // The weak pointer keeps the queued call from prolonging the object's life: if it has gone
        // by then, the event is dropped. The rows read their parameters when the call runs on the
        // main thread, not when report was called.
        RunLoop::main().performOnMain([weak, event] {
            if (auto self = std::static_pointer_cast<FZLogicReport>(weak.lock())) self->report(event);
        });
        return;
    }
    if (eventTable().count(event) == 0) return;  // 14
    buildEvent(event);
}

void FZLogicReport::sendReportNow(int64_t event) {
    if (event != FZReportEventOstrelGetList && event != FZReportEventOstrelCreate) return;
    // No notification is involved, so the parameter is nil and the name empty. An empty name makes
    // stopObserving drop all of the event's own observers, and the keyed creation event gets its
    // key from completionKey.
    completeWithParameter(event, Value());
}

void FZLogicReport::buildEvent(int64_t event) {
    const auto info = eventTable().find(event);
    const auto rowsIt = rowTable().find(event);
    if (info == eventTable().end() || rowsIt == rowTable().end()) return;
    const FZReportEventRows rows = rowsIt->second;  // a row may change the table
    if (rows.guard && !rows.guard()) return;
    // Taken before any row runs, so the time spent collecting the fields counts towards the
    // elapsed time.
    const double begin = rows.timed ? now() : 0;

    ValueDictionary record;
    record["u"] = Value(info->second.name);
    bool ended = false;
    if (!rows.table.empty()) {
        // each row under its own key; a row the completion fills leaves a gap
        for (const FZReportField& field : rows.table) {
            if (!field.start || (field.when && !field.when())) continue;
            const std::optional<std::string> v = field.start();
            // An absent value ends the record even if later rows have values: with rows u7, u8 and
            // u9 and nothing for u8, only u7 is stored beside "u". A row skipped above does not
            // end it.
            if (!v) {
                ended = true;
                break;
            }
            record[field.key] = Value(*v);
        }
    } else {
        std::vector<std::string> values;
        // Keys are given by position further down, so the first absent value must close the list;
        // skipping it would shift the later fields to wrong keys. An empty strChannelId, the third
        // value, leaves just u1 and u2.
        auto add = [&](const std::optional<std::string>& v) {
            if (ended) return;
            if (!v) {
                ended = true;
                return;
            }
            values.push_back(*v);
        };
        if (rows.commonFields) {
            auto app = qe_globalClassObject<FZAppData>();
            auto device = qe_globalClassObject<FZDeviceData>();
            auto user = qe_globalClassObject<FZUserData>();
            // The order fixes the keys: the peer id has to stay first because repairPeerId mends
            // u1, and the time stamp sixth because playerStatisticsFinished rewrites u6.
            add(nonEmpty(device->strPeerId));
            add(nonEmpty(app->strAppVersion));
            add(nonEmpty(app->strChannelId));
            add(nonEmpty(device->strSystemVersion));
            add(std::to_string(user->ullUserId));
            add(QECommonKits_FZ::getTimeStamp());
        }
        for (const auto& field : rows.fields) {
            if (ended) break;
            // A row without a function counts as an absent value and ends the record.
            add(field ? field() : std::nullopt);
        }
        // The value at index 0 becomes u1, and values past the 28th are dropped.
        for (size_t i = 0; i < values.size() && i < 28; ++i) record["u" + std::to_string(i + 1)] = Value(values[i]);
    }
    // Chosen before resetParameters runs, because the choice may depend on report data that the
    // reset puts back.
    const std::string completion = rows.completionAtStart ? rows.completionAtStart() : rows.completion;
    if (rows.resetParameters) rows.resetParameters();
    // a record ended by an absent value keeps no begin time either
    if (rows.timed && !ended) record[FZReportActionBeginTimeKey] = Value(begin);

    if (event == FZReportEventStart) {
        // spans the time the application is in use: sent on the way to the background
        slots_[event] = std::move(record);
        NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
        // Each return to the foreground builds a new start record, so the earlier registrations
        // are removed first to keep one handler for each notification.
        centre.removeObserver(this, UIApplicationDidEnterBackgroundNotification);
        centre.removeObserver(this, UIApplicationWillTerminateNotification);
        centre.addObserver(
            this, [this](const NSNotification& n) { applicationDidEnterBackground(n); },
            UIApplicationDidEnterBackgroundNotification);
        centre.addObserver(
            this, [this](const NSNotification& n) { applicationWillTerminate(n); },
            UIApplicationWillTerminateNotification);
        return;
    }
    // A record waits only if its event has a slot and something can end the wait: a notification,
    // or a later completion without one.
    if ((completion.empty() && !rows.waitsForSendNow) || !info->second.slotted) {
        // an immediate record passes through its slot: one still waiting there is dropped
        record.erase(FZReportActionBeginTimeKey);
        FZReportInterface::defaultReportInterface()->requestReport(record);
        // Clears the single slot only; records waiting under request keys are not touched.
        slots_.erase(event);
        return;
    }
    std::string key;
    if (info->second.keyed) {
        // Runs after resetParameters, so the key can depend only on data the reset leaves alone.
        // Records under "7" and "9" wait side by side, while a second one under "7" replaces the
        // first.
        key = rows.requestKey ? rows.requestKey() : std::string();
        ValueDictionary pending = keyedSlots_[event];
        pending[key] = Value(std::move(record));
        keyedSlots_[event] = std::move(pending);
    } else {
        // replaces a record of the same event still pending: that one is never sent
        slots_[event] = std::move(record);
    }
    // Events 12 and 22 share one observer, so a single notification serves both records with the
    // same figures.
    if (completion == kFZNotificationPlayerStatisticsFinished) {
        observePlayFinished();
    } else if (!completion.empty()) {
        observe(event, completion);
        for (const std::string& more : rows.moreCompletions) observe(event, more);
    }
    if (rows.completeAtOnce && rows.completeAtOnce()) {
        // the record just stored, under its own key
        if (info->second.keyed) completingKey_ = key;
        completeWithParameter(event, Value());
        completingKey_.reset();
    }
}

namespace {
// The observer identity of the play completion that events 12 and 22 share
// (past every event's own identity).
const void* playObserver(const FZLogicReport* self) { return reinterpret_cast<const char*>(self) + 1 + 64; }
}  // namespace

void FZLogicReport::observe(int64_t event, const std::string& name) {
    const void* id = eventObserver(this, event);
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    // Building the event again while it waits would otherwise register a second handler for the
    // same notification.
    centre.removeObserver(id, name);
    centre.addObserver(
        id,
        [this, event, name](const NSNotification& n) {
            // The name is passed along so that completeOn and stopAfter can tell which of several
            // observed notifications has arrived.
            completeWithParameter(event, NSNotification_FZ::parameter(n), name);
        },
        name);
    observed_.insert({event, name});
}

void FZLogicReport::observePlayFinished() {
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    centre.removeObserver(playObserver(this), kFZNotificationPlayerStatisticsFinished);
    centre.addObserver(
        playObserver(this), [this](const NSNotification& n) { playerStatisticsFinished(n); },
        kFZNotificationPlayerStatisticsFinished);
    // One registration is entered for both events. observed_ is bookkeeping for isObserving; the
    // notification centre does the actual delivery.
    observed_.insert({FZReportEventLocalPlay, kFZNotificationPlayerStatisticsFinished});
    observed_.insert({FZReportEventOstrelPlay, kFZNotificationPlayerStatisticsFinished});
}

void FZLogicReport::stopObserving(int64_t event) {
    NSNotificationCenter::defaultCenter().removeObserver(eventObserver(this, event));
    for (auto it = observed_.begin(); it != observed_.end();)
        it = it->first == event ? observed_.erase(it) : std::next(it);
}

void FZLogicReport::stopObserving(int64_t event, const std::string& name) {
    // An empty name comes from a completion run without a notification, so there is no single name
    // to drop and all the event's own observers go.
    if (name.empty()) {
        stopObserving(event);
        return;
    }
    NSNotificationCenter::defaultCenter().removeObserver(eventObserver(this, event), name);
    observed_.erase({event, name});
}

bool FZLogicReport::isObserving(const std::string& name) const {
    for (const auto& o : observed_)
        if (o.second == name) return true;
    return false;
}

void FZLogicReport::completeEvent(int64_t event, const NSNotification& n) {
    completeWithParameter(event, NSNotification_FZ::parameter(n), n.name());
}

// Handles a reply, or with an empty name a completion the module runs itself. The callbacks work
// on a copy of the waiting record; the slot changes only after that copy has been sent, so a
// callback answering false leaves the record intact for the next notification.
void FZLogicReport::completeWithParameter(int64_t event, const Value& parameter, const std::string& name) {
    const auto rowsIt = rowTable().find(event);
    const auto info = eventTable().find(event);
    // The rows can be cleared while a record waits. The observer is then dropped, and the record
    // stays in its slot unsent.
    if (rowsIt == rowTable().end() || info == eventTable().end()) {
        stopObserving(event, name);
        return;
    }
    const FZReportEventRows rows = rowsIt->second;
    auto stopAfter = [&](bool sent) {
        if (!rows.stopAfter) {
            if (sent) stopObserving(event, name);
            return;
        }
        // Empty names are skipped because stopObserving would take one as an order to drop all
        // observers of the event.
        for (const std::string& n : rows.stopAfter(name, sent))
            if (!n.empty()) stopObserving(event, n);
    };
    // Without errorOf, a parameter that is not an error gives null and so counts as success.
    const std::shared_ptr<NSError> error = rows.errorOf ? rows.errorOf(parameter) : parameter.objectAs<NSError>();

    ValueDictionary record;
    std::string key;
    if (info->second.keyed) {
        // A key set by the module itself wins over the one read from the parameter; with neither,
        // the empty key is looked up, matching what buildEvent uses without a requestKey.
        key = completingKey_ ? *completingKey_ : rows.completionKey ? rows.completionKey(parameter) : std::string();
        const ValueDictionary& pending = keyedSlots_[event];
        const auto it = pending.find(key);
        if (it == pending.end() || it->second.dictionary() == nullptr) {
            // an answer for a request nobody waits for: the others still wait
            if (pending.empty()) stopObserving(event, name);
            return;
        }
        record = *it->second.dictionary();
    } else {
        const auto it = slots_.find(event);
        if (it == slots_.end()) {
            stopAfter(true);
            return;
        }
        record = it->second;
    }

    // Removes the begin time from the copy alone, so a record that stays pending can still be
    // timed by a later notification.
    const std::string elapsed = rows.timed ? elapsedTime(record) : std::string("0");
    if (rows.completeOn) {
        if (!rows.completeOn(record, error, elapsed, name)) {  // stays pending as it was
            stopAfter(false);
            return;
        }
    } else if (rows.complete && !rows.complete(record, error, elapsed)) {
        stopAfter(false);
        return;
    }
    // The begin time is internal and must not be sent. elapsedTime leaves a value of 0 in place
    // and is not called for untimed events, so the field is erased here in any case.
    record.erase(FZReportActionBeginTimeKey);
    if (rows.repairPeerId) repairPeerId(record);
    FZReportInterface::defaultReportInterface()->requestReport(record);

    if (info->second.keyed) {
        // observing goes on while another request's record still waits
        ValueDictionary pending = keyedSlots_[event];
        pending.erase(key);
        const bool empty = pending.empty();
        keyedSlots_[event] = std::move(pending);
        // A keyed event does not consult rows.stopAfter once its record has been sent; whether
        // other requests still wait decides instead.
        if (empty) stopObserving(event, name);
    } else {
        slots_.erase(event);
        stopAfter(true);
    }
}

void FZLogicReport::playerStatisticsFinished(const NSNotification& n) {
    // Removes the shared registration together with both bookkeeping entries, so it may run only
    // when neither record needs the notification any more.
    auto stop = [this] {
        NSNotificationCenter::defaultCenter().removeObserver(playObserver(this),
                                                             kFZNotificationPlayerStatisticsFinished);
        observed_.erase({FZReportEventLocalPlay, kFZNotificationPlayerStatisticsFinished});
        observed_.erase({FZReportEventOstrelPlay, kFZNotificationPlayerStatisticsFinished});
    };
    const bool local = slots_.count(FZReportEventLocalPlay) != 0;
    const bool offline = slots_.count(FZReportEventOstrelPlay) != 0;
    if (!local && !offline) {
        stop();
        return;
    }
    // The error and the figures are read once, before either record is sent, so both records
    // report the same values and the same time stamp.
    const std::shared_ptr<NSError> error = NSNotification_FZ::parameter(n).objectAs<NSError>();
    const auto bag = qe_globalClassObject<FZReportData>();
    // Writes a fixed number of decimals: 3.14159 with 4 places gives "3.1416", and 0.5 with 2
    // places gives "0.50".
    auto decimals = [](double v, int places) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.*f", places, v);
        return std::string(text);
    };
    const std::string result = std::to_string(error ? error->code() : 0);
    const std::string movie = std::to_string(static_cast<long long>(bag->llTotalMovieTime));
    const std::string play = decimals(static_cast<double>(bag->fTotalPlayTime), 4);
    const std::string load = decimals(static_cast<double>(bag->fTotalLoadTime), 4);
    const std::string stamp = QECommonKits_FZ::getTimeStamp();

    if (local) {
        // Taken out of the slot before sending, so a further notification cannot send the same
        // record twice.
        ValueDictionary record = std::move(slots_[FZReportEventLocalPlay]);
        slots_.erase(FZReportEventLocalPlay);
        record.erase(FZReportActionBeginTimeKey);
        // Replaces the build time that the common fields put in u6 with the time of completion.
        record["u6"] = Value(stamp);
        record["u11"] = Value(result);
        record["u12"] = Value(movie);
        record["u13"] = Value(play);
        record["u14"] = Value(load);
        FZReportInterface::defaultReportInterface()->requestReport(record);
    }
    if (offline) {
        ValueDictionary record = std::move(slots_[FZReportEventOstrelPlay]);
        slots_.erase(FZReportEventOstrelPlay);
        record.erase(FZReportActionBeginTimeKey);
        record["u6"] = Value(stamp);
        // The result, movie, play and load figures sit one key lower than in the local record, so
        // the two blocks cannot share their key numbers.
        record["u10"] = Value(result);
        record["u11"] = Value(movie);
        record["u12"] = Value(play);
        record["u13"] = Value(load);
        record["u14"] = Value(decimals(bag->fFirstBufferTime, 4));
        record["u15"] = Value(std::to_string(bag->iInterruptBufferCount));
        record["u16"] = Value(decimals(bag->fTotalInterruptBufferTime, 4));
        record["u17"] = Value(std::to_string(bag->iDragBufferCount));
        record["u18"] = Value(decimals(bag->fTotalDragBufferTime, 4));
        record["u19"] = Value(std::to_string(bag->iForegroundBufferCount));
        record["u20"] = Value(decimals(bag->fTotalForegroundBufferTime, 4));
        record["u21"] = Value(std::to_string(bag->iLevelSwitchBufferCount));
        record["u22"] = Value(decimals(bag->fTotalLevelSwitchBufferTime, 4));
        // u23 is passed over on purpose of the key order: whatever the builder stored there is
        // sent unchanged.
        record["u24"] = Value(decimals(bag->fTotalWifiTime, 4));
        record["u25"] = Value(decimals(bag->fTotalWWANTime, 4));
        record["u26"] = Value(decimals(bag->fDownloadSpeedAtBuffering, 2));
        FZReportInterface::defaultReportInterface()->requestReport(record);
    }
    stop();
}

void FZLogicReport::recordFirstResponseTimeForOstrelGetList() {
    const auto it = slots_.find(FZReportEventOstrelGetList);
    // A u17 already present is kept, so only the first call for a record sets it.
    if (it == slots_.end() || it->second.count("u17") != 0) return;
    // the elapsed time so far; the begin time stays for the completion
    ValueDictionary copy = it->second;
    // With a begin of 100 and a first page at 101.25, u17 becomes "1.2500", and a completion at
    // 103 still measures "3.0000".
    it->second["u17"] = Value(elapsedTime(copy));
}

void FZLogicReport::changeReportKeyForOstrelCreate() {
    ValueDictionary pending = keyedSlots_[FZReportEventOstrelCreate];
    const auto waiting = pending.find("0");
    // Without a record under "0" nothing happens, and uActionId keeps its value.
    if (waiting == pending.end()) return;
    auto bag = qe_globalClassObject<FZReportData>();
    const std::string key = std::to_string(bag->uActionId);
    const Value record = waiting->second;
    pending.erase(waiting);
    // With uActionId 57 the record moves from "0" to "57", replacing a record already kept there.
    pending[key] = record;
    // Must be written back before the completion below, which looks the record up in keyedSlots_
    // under the new key.
    keyedSlots_[FZReportEventOstrelCreate] = std::move(pending);
    bag->uActionId = 0;
    if (bag->lResult == 0) return;
    // a refused creation is sent now, from the key it was just moved to
    completingKey_ = key;
    completeWithParameter(FZReportEventOstrelCreate, Value());
    completingKey_.reset();
}

// Extends the base class's table with two methods that can be called by name. The strings are what
// callers use, so they have to stay as they are even if a method is renamed.
const SelectorTable& FZLogicReport::selectorTable() const {
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable())
            .method("recordFirstResponseTimeForOstrelGetList", &FZLogicReport::recordFirstResponseTimeForOstrelGetList)
            .method("changeReportKeyForOstrelCreate", &FZLogicReport::changeReportKeyForOstrelCreate);
    return table;
}

void FZLogicReport::repairPeerId(ValueDictionary& record) {
    // a short peer id in the record is mended with the new account number;
    // the device's own peer id stays as the engine gave it
    const auto it = record.find("u1");
    // Only a text of exactly 16 bytes is left alone. A missing, non-text or differently sized u1
    // is replaced by the account number, or kept as it is when that number is empty.
    if (it != record.end() && it->second.isString() && it->second.string()->size() == 16) return;
    const std::string number = qe_globalClassObject<FZUserData>()->strUserNewNo;
    if (!number.empty()) record["u1"] = Value(number);
}

// Shared by the background and terminate handlers. Both observers go first and the slot is
// emptied, so an application that enters the background and is then terminated sends one record,
// not two.
void FZLogicReport::sendStartRecord() {
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    centre.removeObserver(this, UIApplicationDidEnterBackgroundNotification);
    centre.removeObserver(this, UIApplicationWillTerminateNotification);
    const auto it = slots_.find(FZReportEventStart);
    if (it == slots_.end()) return;
    ValueDictionary record = std::move(it->second);
    slots_.erase(it);
    record["u8"] = Value(QECommonKits_FZ::getTimeStamp());
    record.erase(FZReportActionBeginTimeKey);
    repairPeerId(record);
    FZReportInterface::defaultReportInterface()->requestReport(record);
}

void FZLogicReport::applicationDidEnterBackground(const NSNotification&) { sendStartRecord(); }
void FZLogicReport::applicationWillTerminate(const NSNotification&) { sendStartRecord(); }

void FZLogicReport::applicationWillEnterForegroundNotification(const NSNotification&) {
    auto bag = qe_globalClassObject<FZReportData>();
    // Both fields are set before report, so rows of the start event that read them see the new
    // values.
    bag->bJustStart = false;
    bag->iActionPromoter = 0;
    report(FZReportEventStart);
}

std::string FZLogicReport::getCharacteristicByUrlOrPath(const std::string& urlOrPath) {
    if (urlOrPath.empty()) return std::string();
    const std::string key = QECommonKits_FZ::getEigenvalueByUrlOrPath(urlOrPath);
    // the kit answers a plain text as itself: only such a text is cut
    if (key != urlOrPath) return key;
    return FZReportEventTables::shortened(key);
}

// ---- feedback ----

void FZLogicReport::setFeedbackServerAddress(std::string address) { feedbackAddress() = std::move(address); }
std::string FZLogicReport::feedbackServerAddress() { return feedbackAddress(); }

// A refusal is both posted and returned. A null answer means only that the request was handed on,
// not that it arrived.
std::shared_ptr<NSError> FZLogicReport::feedback(const ValueArray& textAndContact) {
    if (textAndContact.empty()) {
        auto error = NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorBadArgument, "参数不正确!");
        responseSendFeedback(error);
        return error;
    }
    const std::string text = textAndContact[0].stringValue();
    std::optional<std::string> contact;
    // The contact is taken only when there are exactly two elements; with three or more it is
    // ignored.
    if (textAndContact.size() == 2) contact = textAndContact[1].stringValue();
    // Compares with the last accepted text. strFeedback begins empty, so an empty text is refused
    // here even as the first message.
    if (text == strFeedback) {
        auto error = NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorSameFeedback, "请勿发送相同的信息！");
        responseSendFeedback(error);
        return error;
    }
    // Stored before the request is made, so repeating the text is refused until strFeedback
    // changes.
    strFeedback = text;

    auto app = qe_globalClassObject<FZAppData>();
    auto device = qe_globalClassObject<FZDeviceData>();
    auto defaults = NSUserDefaults::standardUserDefaults();
    const Value lastUser = defaults ? defaults->objectForKey("lastUserIdForReport") : Value();
    std::string form = "request=userreport";
    form += "&product_id=42";
    form += "&vizzelversion=" + app->strAppVersion;
    form += "&peer_id=" + device->strPeerId;
    form += "&device=" + device->strModel;
    form += "&osversion=" + device->strSystemVersion;
    // Without a stored user the literal text "(null)" is sent. Missing defaults also leave
    // lastUser nil, so defaults is not dereferenced in that case.
    form += "&userid=" + (lastUser.isNil() ? std::string("(null)") : defaults->stringForKey("lastUserIdForReport"));
    form += "&netstatus=" + std::to_string(currentNetworkStatus());
    // A contact containing an at sign is sent as mail, anything else, such as 12345, as qq;
    // without a contact neither field appears.
    if (contact) form += (contact->find('@') != std::string::npos ? "&mail=" : "&qq=") + *contact;
    form += "&desc=" + text;

    // The whole form is encoded into the single parameter c, so its own ampersands do not split
    // the outer query.
    const std::string url =
        feedbackAddress() + "?c=" + QECommonKits_FZ::base64Encode(std::vector<uint8_t>(form.begin(), form.end()));
    // shared_from_this throws unless a shared pointer owns the object, so feedback must not be
    // called on an instance created any other way.
    FZFeedbackInterface::defaultFeedbackInterface()->requestFeedback(
        url, std::static_pointer_cast<FZLogicReport>(shared_from_this()));
    return nullptr;
}

void FZLogicReport::responseSendFeedback(const std::shared_ptr<NSError>& error) {
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationSendFeedbackResult, error ? Value(error) : Value(),
                                                  this);
}
