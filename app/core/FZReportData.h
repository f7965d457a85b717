// FZReportData: the parameters of the next statistics event. A reporter sets
// the fields the event needs and then reports it; the event's builder reads
// them and puts the ones it used back to their initial values, so that a
// field left unset reads as "none" (-1 for the "none" fields below). Main
// thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZReportData : public NSObject {
  public:
    // The start event belongs to a fresh launch.
    bool bJustStart = false;
    // Index of the item acted on in its list.
    int iActionFileIndex = -1;
    // 1 when the action concerns a sub-file of a BitTorrent task.
    int bInBT = 0;
    // Where or how the action was started (per event).
    int iActionPromoter = -1;
    // Event-specific values.
    int iActionParam1 = 0;
    int iActionParam2 = 0;
    int iActionParam3 = 0;
    // A context object that the Wi-Fi share events pass to their completion.
    Value user_data;
    // Which address was chosen for downloading an offline video.
    int iUrlLevel = -1;
    // The address, path and name concerned.
    std::string strURL;
    std::string strPath;
    std::string strName;
    uint64_t ullOstrelTaskId = 0;
    uint64_t ullFileSize = 0;
    // The state of a created or re-created offline task.
    int iTaskState = -1;
    // The keyword of a browser search and its search engine.
    std::string strKey;
    int iSearhEngine = -1;
    // The engine's action id of an offline-task creation.
    uint32_t uActionId = 0;
    // The result of the action: 0 success, else the error's code.
    int64_t lResult = 0;
    // The user's answer to a prompt or the new state of a switch.
    int iUserChoice = -1;
    // A count (records asked for per page of the cloud-play list).
    int iNumber = -1;
    // Playback figures, copied in by the player statistics.
    int64_t llTotalMovieTime = 0;
    float fTotalPlayTime = 0;
    float fTotalLoadTime = 0;
    float fFirstBufferTime = 0;
    int iInterruptBufferCount = 0;
    float fTotalInterruptBufferTime = 0;
    int iDragBufferCount = 0;
    float fTotalDragBufferTime = 0;
    int iForegroundBufferCount = 0;
    float fTotalForegroundBufferTime = 0;
    int iLevelSwitchBufferCount = 0;
    float fTotalLevelSwitchBufferTime = 0;
    float fTotalWifiTime = 0;
    float fTotalWWANTime = 0;
    float fDownloadSpeedAtBuffering = 0;
};
