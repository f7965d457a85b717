// FZLogicLocal: the local downloads' logic. It keeps no list of its own: it
// rebuilds localData's marTaskList from the engine's tasks (the engine's
// order reversed), removes, pauses and resumes single tasks with the engine
// call on a background thread, pauses and resumes all tasks at once, sets
// the number of tasks the engine runs at once, throttles all downloads while
// the offline space fetches a torrent file, learns each task's GCID through
// the thumbnail bridge (stored in the user default "localGcidToTaskid"), and
// asks for thumbnails of finished pictures. Rows are positions in
// marTaskList. Reply notifications (object the module, parameter nil or the
// error object):
//
//   "rspRemoveLocalFile:"   after a removal, once the list is rebuilt
//   "rspPauseLocalFile:"    an error of the pause, or the engine's report
//                           that the task paused
//   "rspResumeLocalFile:"   an error of the resume, or the engine's report
//                           that the task waits or runs
//   "rspVodGetScreenShot:"  a screenshot asked for a row that is not there
//
// Main thread, except setDownloadEngineTaskNum, which any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicReport;
class NSNotification;

inline constexpr const char* kFZNotificationRspRemoveLocalFile = "rspRemoveLocalFile:";
inline constexpr const char* kFZNotificationRspPauseLocalFile = "rspPauseLocalFile:";
inline constexpr const char* kFZNotificationRspResumeLocalFile = "rspResumeLocalFile:";

// The holder name of the throttle in the engine's shared download limit, and
// its value in KB/s.
inline constexpr const char* FZLogicLocalLimitOwner = "localLogic";
inline constexpr int32_t FZLogicLocalLimitKbps = 1;

// The failure code of a task whose disk filled up, and the reason shown.
inline constexpr uint32_t FZLocalTaskNoSpaceCode = 112;
inline constexpr const char* FZLocalTaskNoSpaceReason = "空间不足";

class FZLogicLocal : public NSObject {
  public:
    FZLogicLocal();
    ~FZLogicLocal() override;

    // The tasks that were running and waiting when pasueAllRunningTask last ran.
    std::vector<uint32_t> runningTaskIds;
    uint32_t runningTaskNum = 0;
    std::vector<uint32_t> waittingTaskIds;
    uint32_t waittingTaskNum = 0;

    // The statistics module (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> report) { report_ = std::move(report); }

    // Rebuilds marTaskList; nil or the error (the records read before a
    // failure stay). Posts nothing.
    std::shared_ptr<NSError> getLocalFileList(const Value& unused = Value());
    // [row]: removes the task with its file; "rspRemoveLocalFile:".
    void reqRemoveLocalFile(const Value& args);
    // [row]: pauses or resumes the task; an error posts at once, success
    // waits for the engine's report.
    void reqPauseLocalFile(const Value& args);
    void reqResumeLocalFile(const Value& args);
    // [task id]: the engine reports the task paused, or waiting or running.
    void pauseFinished(const Value& args);
    void resumeFinished(const Value& args);
    // Pauses every waiting and running task and remembers them; resumes the
    // remembered ones. nil or the error.
    std::shared_ptr<NSError> pasueAllRunningTask();
    std::shared_ptr<NSError> resumeAllRunningTask();
    // Holds the engine's download limit at 1 KB/s, and lets go of it.
    void stopLocalDownload();
    void resumeLocalDownload();
    // The number of tasks the engine runs at once; setting the current one
    // makes no engine call. Any thread.
    uint32_t getDownloadEngineTaskNum();
    void setDownloadEngineTaskNum(uint32_t count);
    // Sets ullDownloadedTaskSize from the engine's totals; nil.
    std::shared_ptr<NSError> getLocalDownloadSize(const Value& unused = Value());
    // Asks the hub for the task's GCID through the thumbnail bridge; the
    // answer is stored under the task id in "localGcidToTaskid" on the main
    // thread (a failed answer stores nothing). Nothing for an empty CID, a
    // size of 0 or a task id of 0.
    void getGcidByCid(const std::string& cid, uint64_t fileSize, uint32_t taskId);
    // Appends the row of a task the engine has just started (a retrieval or a
    // file-box download) to marTaskList and counts it unfinished; nothing when
    // the engine does not know the task.
    static void appendNewTask(uint32_t taskId);
    // Asks the thumbnail bridge for the cloud screenshot of a video row.
    void reqGetScreenShot(uint32_t row);
    // Observer of "downloadFinishedNotification:" (parameter: the row).
    void downloadFinishedNotification(const NSNotification& notification);
    Value reqGetLocalRemainSize(const Value&) { return Value(); }
    Value rspGetLocalRemainSize(const Value&) { return Value(); }

    const SelectorTable& selectorTable() const override;

  private:
    enum class Single { Remove, Pause, Resume };
    void startSingle(Single kind, const Value& args);
    void post(const char* name, const Value& parameter);
    static void startQueryTimer();

    std::shared_ptr<FZLogicReport> report_;
};
