// FZLogicPlayerStatistics: measures one playback at a time: the open, the
// play time, the stalls by kind, the download rate while stalled and the
// time on Wi-Fi and on the cellular network. Each stall of a cloud video is
// reported to the cloud-play quality reports at once; at the end the totals
// go into the report data and "playerStatisticsFinished:" is posted (nil, or
// an FZLogicErrorDomain error with the failed open's code).
//
// Times are seconds on the statistics' wall clock (FZLogicReport::now); 0
// means the interval is not running. The module observes the network and
// the application's foreground and background once per playback, from start
// to end. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/notification_center.h"
#include "platform/ns_object.h"

class FZLogicVodReport;
class FZLogicVodSpeedTest;

inline constexpr const char* kFZNotificationPlayerStatisticsFinished = "playerStatisticsFinished:";

class FZLogicPlayerStatistics : public NSObject {
  public:
    FZLogicPlayerStatistics();
    ~FZLogicPlayerStatistics() override;

    void start();
    void loadStart();
    void loadEnd();
    void bufferStart();
    void bufferEnd();
    void seekRecord();
    void playerSwitchMovieDefinition(int level);
    void downloadSpeedRecord(int kilobytesPerSecond);
    void setLPlayResult(long result) { _lPlayResult = result; }
    void end();

    void networkStatusChanged(const NSNotification& n);
    void applicationWillEnterForeground(const NSNotification& n);
    void applicationDidEnterBackground(const NSNotification& n);

    // The quality reports and the speed test it tells (by default those of
    // the logic centre).
    void setVodReportLogic(std::shared_ptr<FZLogicVodReport> v) { vodReport_ = std::move(v); }
    void setVodSpeedTestLogic(std::shared_ptr<FZLogicVodSpeedTest> v) { speedTest_ = std::move(v); }

    void resetAllRecords();
    bool isObserving() const { return observing_; }

  private:
    void reportStatistics();
    void closeNetworkInterval(int status, double now);
    void openNetworkInterval(int status, double now);
    int64_t currentNetworkStatus() const;
    std::shared_ptr<FZLogicVodReport> vodReport() const;
    std::shared_ptr<FZLogicVodSpeedTest> speedTest() const;
    void stopObserving();

    double _playStartTime = 0, _playEndTime = 0, _totalPlayTime = 0;
    double _loadStartTime = 0, _loadEndTime = 0, _totalLoadTime = 0;
    double _bufferStartTime = 0, _bufferEndTime = 0;
    int _eBufferType = 1;
    int _interruptBufferCount = 0, _dragBufferCount = 0, _enterForegroundBufferCount = 0,
        _switchMovieLevelBufferCount = 0;
    double _totalInterruptBufferTime = 0, _totalDragBufferTime = 0, _totalEnterForegroundBufferTime = 0,
           _totalSwitchMovieLevelBufferTime = 0;
    double _firstBufferTime = 0;
    uint64_t _ullTotalDownloadSpeedRecord = 0;
    int _iDownloadSpeedRecordCount = 0;
    int _currentNetwork = 0;
    double _wifiNetworkStartTime = 0, _wifiNetworkEndTime = 0, _totalWifiNetworkTime = 0;
    double _3GNetworkStartTime = 0, _3GNetworkEndTime = 0, _total3GNetworkTime = 0;
    long _lPlayResult = 0;
    int64_t _llMovieTotalTime = 0;

    bool observing_ = false;
    std::shared_ptr<FZLogicVodReport> vodReport_;
    std::shared_ptr<FZLogicVodSpeedTest> speedTest_;
};
