// FZLogicReport: the usage statistics' logic. A caller sets the parameters
// of an action on the report data (FZReportData) and calls report: with the
// action's event number; that event's builder forms a record ("u" and the
// fields "u1".. in order) and sends it at once or keeps it pending in the
// event's slot until the reply notification of the action arrives, whose
// completion adds the outcome and the elapsed time and sends it.
//
// The builders share one ordered field-table: each event's own rows
// (FZReportEventRows) say which fields follow the common ones, whether the
// event is timed and which notification completes it. The module installs
// the built-in tables (FZReportEventTables) when it is created; an event
// without rows builds nothing. Each pending event observes its completion
// under an identity of its own, so records of different events waiting on
// the same notification are each completed by it.
//
// Also carries the user's feedback (feedback:, "sendFeedbackResult:"). Main
// thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

enum FZReportEventType : int64_t {
#define FZ_REPORT_EVENT(n, member, builder, name, slot, Slot) member = n,
#define FZ_REPORT_KEYED_EVENT FZ_REPORT_EVENT
#define FZ_REPORT_UNSLOTTED_EVENT(n, member, builder, name) member = n,
#include "statistics/FZReportEvents.def"
#undef FZ_REPORT_EVENT
#undef FZ_REPORT_KEYED_EVENT
#undef FZ_REPORT_UNSLOTTED_EVENT
};

inline constexpr const char* kFZNotificationSendFeedbackResult = "sendFeedbackResult:";

class FZLogicReport;

// One row of an event's table: the key and its value when the builder runs.
// A row without a value is filled by the completion (its place in the table
// only); a value answering nullopt ends the record there. A row with a
// condition is the builder's only when the condition holds, the
// completion's otherwise.
struct FZReportField {
    std::string key;
    std::function<std::optional<std::string>()> start;
    std::function<bool()> when;
};

// One event's part of the field table.
struct FZReportEventRows {
    // Writes the common fields "u1" to "u6" before the rows.
    bool commonFields = true;
    // The event's own fields in key order after the common ones ("u7", ...,
    // or "u1", ... without them). A row answering nullopt ends the record.
    std::vector<std::function<std::optional<std::string>()>> fields;
    // Puts back the report data's fields the rows read.
    std::function<void()> resetParameters;
    // The record keeps "actionBeginTime" (a timed event).
    bool timed = false;
    // The reply notification that completes the pending record; empty: the
    // record is sent at once.
    std::string completion;
    // Keyed slots: the key the record is kept under, and the key a
    // notification's parameter completes.
    std::function<std::string()> requestKey;
    std::function<std::string(const Value& parameter)> completionKey;
    // Completes the record: the error of the reply (null on success) and the
    // elapsed time text ("0" for an event that is not timed); false leaves the
    // record pending.
    std::function<bool(ValueDictionary& record, const std::shared_ptr<NSError>& error, const std::string& elapsed)>
        complete;
    // The registration and login records mend a short peer id in "u1".
    bool repairPeerId = false;

    // The keyed form of the table: when set it replaces commonFields and
    // fields, and each row is stored under its own key, so a key filled by
    // the completion leaves a gap.
    std::vector<FZReportField> table;
    // Answers false when nothing is to be recorded (nothing is reset then,
    // unless the guard itself says so).
    std::function<bool()> guard;
    // The notification chosen when the builder runs ("" sends the record at
    // once); replaces completion when set.
    std::function<std::string()> completionAtStart;
    // The error a completion's parameter carries (by default the parameter
    // itself when it is an error).
    std::function<std::shared_ptr<NSError>(const Value& parameter)> errorOf;
    // A completion that also needs the notification's name and parameter;
    // replaces complete when set.
    std::function<bool(ValueDictionary& record, const std::shared_ptr<NSError>& error, const std::string& elapsed,
                       const std::string& notification)>
        completeOn;
    // The record waits without a notification until sendReportNow: (or a
    // completion the module runs itself).
    bool waitsForSendNow = false;
    // Further notifications the pending record observes besides its
    // completion.
    std::vector<std::string> moreCompletions;
    // The names to stop observing after a notification: sent says whether the
    // record went (or the slot was empty). By default the notification's own
    // name, and only when the record went.
    std::function<std::vector<std::string>(const std::string& notification, bool sent)> stopAfter;
    // Answers true when the record just stored is to be completed at once.
    std::function<bool()> completeAtOnce;
};

class FZLogicReport : public NSObject {
  public:
    FZLogicReport();
    ~FZLogicReport() override;

    // Starts observing the return to the foreground (after make_shared).
    void start();

    // Runs the builder of the event (0 to 49 except 14) on this thread; other
    // numbers do nothing.
    virtual void report(int64_t event);
    // Completes the pending offline-list (15) or offline-create (20) record
    // now; other numbers do nothing.
    void sendReportNow(int64_t event);
    // The resource key of a torrent path or a link ("" when it cannot be
    // computed); a plain text of 255 UTF-8 bytes or more gives its first 84
    // characters, never cut inside a "%XX" escape.
    std::string getCharacteristicByUrlOrPath(const std::string& urlOrPath);

    // The event's rows in the field table (the event modules fill them).
    static void setEventRows(int64_t event, FZReportEventRows rows);
    static void clearEventRows();
    static bool hasEventRows(int64_t event);
    static std::optional<FZReportEventRows> eventRows(int64_t event);
    // The record name of an event ("" for none).
    static std::string eventName(int64_t event);

    // Builders, one per event.
#define FZ_REPORT_EVENT(n, member, builder, name, slot, Slot) \
    void builder() { buildEvent(n); }
#define FZ_REPORT_KEYED_EVENT FZ_REPORT_EVENT
#define FZ_REPORT_UNSLOTTED_EVENT(n, member, builder, name) \
    void builder() { buildEvent(n); }
#include "statistics/FZReportEvents.def"
#undef FZ_REPORT_EVENT
#undef FZ_REPORT_KEYED_EVENT
#undef FZ_REPORT_UNSLOTTED_EVENT

    // The slots: a record or nothing; the two keyed slots a dictionary of
    // records by request.
#define FZ_REPORT_EVENT(n, member, builder, name, slot, Slot)         \
    std::optional<ValueDictionary> slot() const { return slotOf(n); } \
    void set##Slot(std::optional<ValueDictionary> v) { setSlot(n, std::move(v)); }
#define FZ_REPORT_KEYED_EVENT(n, member, builder, name, slot, Slot) \
    ValueDictionary slot() const { return keyedSlots_.at(n); }      \
    void set##Slot(ValueDictionary v) { keyedSlots_[n] = std::move(v); }
#define FZ_REPORT_UNSLOTTED_EVENT(n, member, builder, name)
#include "statistics/FZReportEvents.def"
#undef FZ_REPORT_EVENT
#undef FZ_REPORT_KEYED_EVENT
#undef FZ_REPORT_UNSLOTTED_EVENT

    std::string strFeedback;
    const std::string& getStrFeedback() const { return strFeedback; }
    void setStrFeedback(std::string v) { strFeedback = std::move(v); }
    double actionBeginTime = 0;
    double actionFinishTime = 0;

    // Feedback: the text, or the text and a contact. Answers the refusal
    // (also posted as "sendFeedbackResult:") or null when handed on.
    std::shared_ptr<NSError> feedback(const ValueArray& textAndContact);
    // Posts "sendFeedbackResult:" with the error (null: sent).
    void responseSendFeedback(const std::shared_ptr<NSError>& error);
    // The feedback server's address ("http://<host>/accordServer"); a
    // setting so that a local receiver can stand in.
    static void setFeedbackServerAddress(std::string address);
    static std::string feedbackServerAddress();

    // The application state handlers.
    void applicationWillEnterForegroundNotification(const NSNotification& n);
    void applicationDidEnterBackground(const NSNotification& n);
    void applicationWillTerminate(const NSNotification& n);

    // A completion of a pending record (the handler of its notification).
    void completeEvent(int64_t event, const NSNotification& n);
    // The completion that the local-play (12) and offline-play (22) records
    // share: the playback figures of the report data, the local-play record
    // first.
    void playerStatisticsFinished(const NSNotification& n);

    // The offline list's first page has arrived: a pending list record
    // without "u17" takes the elapsed time until now.
    void recordFirstResponseTimeForOstrelGetList();
    // The torrent of a creation has arrived and its task was asked for: the
    // record waiting under "0" moves to the key of uActionId (completed at once
    // when lResult is not 0).
    void changeReportKeyForOstrelCreate();
    const SelectorTable& selectorTable() const override;

    // The wall clock, seconds (a test may set another; only differences count).
    static void setClock(std::function<double()> clock);
    static double now();
    // The elapsed time of a record: "0" without a begin time, else the
    // seconds since it with four decimals; the begin time is removed.
    static std::string elapsedTime(ValueDictionary& record);
    // The notifications observed now (tests).
    bool isObserving(const std::string& name) const;

  private:
    std::optional<ValueDictionary> slotOf(int64_t event) const;
    void setSlot(int64_t event, std::optional<ValueDictionary> v);
    void buildEvent(int64_t event);
    void completeWithParameter(int64_t event, const Value& parameter, const std::string& name = std::string());
    void observe(int64_t event, const std::string& name);
    void stopObserving(int64_t event);
    void stopObserving(int64_t event, const std::string& name);
    void observePlayFinished();
    void sendStartRecord();
    void repairPeerId(ValueDictionary& record);

    std::map<int64_t, ValueDictionary> slots_;
    std::map<int64_t, ValueDictionary> keyedSlots_;
    std::set<std::pair<int64_t, std::string>> observed_;
    // The key a keyed completion run by the module itself completes.
    std::optional<std::string> completingKey_;
};
