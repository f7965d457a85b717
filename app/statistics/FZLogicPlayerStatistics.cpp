/*
 * Turns a stream of playback events into interval totals by pairing start stamps with end calls. A
 * stamp of 0 marks a closed interval, so an end without a start adds nothing. The kind of a stall
 * is a mark set by seeks, level switches and the return to the foreground, and it is read only
 * when the stall closes. start() clears the records and begins observing; end() closes whatever is
 * still open, stops observing, and hands the totals to the shared report data before posting the
 * notification.
 */
#include "statistics/FZLogicPlayerStatistics.h"

#include "core/FZAssistLayer.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZLogicVodReport.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "ui/UIApplication.h"

FZLogicPlayerStatistics::FZLogicPlayerStatistics() { resetAllRecords(); }

FZLogicPlayerStatistics::~FZLogicPlayerStatistics() { stopObserving(); }

// Puts back the last load time after clearing, so a load measured before start() still reaches the
// report. The play result is cleared too, so a failure code set before start() is lost. Kind 1
// makes the next stall count as the first buffering.
void FZLogicPlayerStatistics::resetAllRecords() {
    const double load = _totalLoadTime;
    _playStartTime = _playEndTime = _totalPlayTime = 0;
    _loadStartTime = _loadEndTime = 0;
    _totalLoadTime = load;
    _bufferStartTime = _bufferEndTime = 0;
    _eBufferType = 1;
    _interruptBufferCount = _dragBufferCount = _enterForegroundBufferCount = _switchMovieLevelBufferCount = 0;
    _totalInterruptBufferTime = _totalDragBufferTime = _totalEnterForegroundBufferTime =
        _totalSwitchMovieLevelBufferTime = 0;
    _firstBufferTime = 0;
    _ullTotalDownloadSpeedRecord = 0;
    _iDownloadSpeedRecordCount = 0;
    _currentNetwork = 0;
    _wifiNetworkStartTime = _wifiNetworkEndTime = _totalWifiNetworkTime = 0;
    _3GNetworkStartTime = _3GNetworkEndTime = _total3GNetworkTime = 0;
    _lPlayResult = 0;
    _llMovieTotalTime = 0;
}

// Falls back to 0 while the core or its assist layer is missing; 0 opens neither network clock.
int64_t FZLogicPlayerStatistics::currentNetworkStatus() const {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
}

// A report object set by the setter wins over the logic centre's. The result can be null, so
// callers test it.
std::shared_ptr<FZLogicVodReport> FZLogicPlayerStatistics::vodReport() const {
    if (vodReport_) return vodReport_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodReportLogic : nullptr;
}

std::shared_ptr<FZLogicVodSpeedTest> FZLogicPlayerStatistics::speedTest() const {
    if (speedTest_) return speedTest_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodSpeedTestLogic : nullptr;
}

// Status 1 runs the Wi-Fi clock and 2 the cellular one; other values leave both untouched.
void FZLogicPlayerStatistics::openNetworkInterval(int status, double now) {
    if (status == 1) _wifiNetworkStartTime = now;
    if (status == 2) _3GNetworkStartTime = now;
}

// Clearing the start stamp makes a repeated close harmless: opened at 100 and closed at 130 adds
// 30, and a second close at 130 adds nothing. end() relies on this.
void FZLogicPlayerStatistics::closeNetworkInterval(int status, double now) {
    if (status == 1 && _wifiNetworkStartTime != 0) {
        _wifiNetworkEndTime = now;
        _totalWifiNetworkTime += now - _wifiNetworkStartTime;
        _wifiNetworkStartTime = 0;
    }
    if (status == 2 && _3GNetworkStartTime != 0) {
        _3GNetworkEndTime = now;
        _total3GNetworkTime += now - _3GNetworkStartTime;
        _3GNetworkStartTime = 0;
    }
}

// The registered handlers capture a raw this, so the destructor must also come through here before
// the object goes.
void FZLogicPlayerStatistics::stopObserving() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    observing_ = false;
}

void FZLogicPlayerStatistics::start() {
    resetAllRecords();
    // Must follow the reset, which would otherwise wipe the start stamp of the interval opened
    // here.
    _currentNetwork = static_cast<int>(currentNetworkStatus());
    openNetworkInterval(_currentNetwork, FZLogicReport::now());
    // once per playback: a second start does not add a second registration
    stopObserving();
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { networkStatusChanged(n); }, kFZNotificationNetworkStatusChanged);
    centre.addObserver(
        this, [this](const NSNotification& n) { applicationWillEnterForeground(n); },
        UIApplicationWillEnterForegroundNotification);
    centre.addObserver(
        this, [this](const NSNotification& n) { applicationDidEnterBackground(n); },
        UIApplicationDidEnterBackgroundNotification);
    observing_ = true;
}

void FZLogicPlayerStatistics::loadStart() { _loadStartTime = FZLogicReport::now(); }

// A failed open has to store its code with setLPlayResult before this call, because the code
// decides between finishing at once and playing on. Does nothing when no load is running.
void FZLogicPlayerStatistics::loadEnd() {
    if (_loadStartTime == 0) return;
    const double now = FZLogicReport::now();
    _loadEndTime = now;
    _totalLoadTime = now - _loadStartTime;
    // Play time counts from the end of the load. It is set before the failure branch, so a failed
    // open reports a play time close to 0.
    _playStartTime = now;
    // Cleared before end() can run, which would otherwise take the load as unfinished and measure
    // it again.
    _loadStartTime = 0;
    _loadEndTime = 0;
    if (_lPlayResult != 0) {
        end();
        return;
    }
    // Read once here, so the play data must already hold the duration; the fraction is dropped.
    _llMovieTotalTime = static_cast<int64_t>(qe_globalClassObject<FZPlayData>()->fVideoTotalTime);
}

// Calling this during an open stall restarts its clock, and the time before is not counted.
void FZLogicPlayerStatistics::bufferStart() { _bufferStartTime = FZLogicReport::now(); }

// Files the stall under the kind in force now, not the one at its start. With no stall open it
// returns early and keeps the kind for the next one.
void FZLogicPlayerStatistics::bufferEnd() {
    const double now = FZLogicReport::now();
    _bufferEndTime = now;
    if (_bufferStartTime == 0) return;
    const double d = now - _bufferStartTime;
    _bufferStartTime = 0;
    _bufferEndTime = 0;
    auto play = qe_globalClassObject<FZPlayData>();
    const float position = play->fVideoCurrentTime;
    const std::string url = play->strCurrentUrl;
    std::shared_ptr<FZLogicVodReport> quality = vodReport();
    switch (_eBufferType) {
        case 1:
            _firstBufferTime = d;
            if (quality) {
                // The fraction is cut off here: a first buffering of 2.5 seconds is reported as 2,
                // while the total keeps 2.5.
                quality->reqFirstBufferReport(static_cast<uint32_t>(d));
                quality->reqBufferReport(position, url, 0);
            }
            break;
        case 2:
            ++_dragBufferCount;
            _totalDragBufferTime += d;
            if (quality) quality->reqBufferReport(position, url, 2);
            break;
        case 3:
            ++_enterForegroundBufferCount;
            _totalEnterForegroundBufferTime += d;
            if (quality) quality->reqBufferReport(position, url, 1);
            break;
        // Level switches are only totalled; no quality report is sent for them.
        case 4:
            ++_switchMovieLevelBufferCount;
            _totalSwitchMovieLevelBufferTime += d;
            break;
        // Kind 0, a stall nobody announced, counts as an interruption and is the only one that
        // also asks for a speed test.
        default:
            ++_interruptBufferCount;
            _totalInterruptBufferTime += d;
            if (quality) quality->reqBufferReport(position, url, 1);
            if (std::shared_ptr<FZLogicVodSpeedTest> test = speedTest()) test->reqVodSpeedTestRegist();
            break;
    }
    // Each mark serves one stall; unless a new one is set, the next stall is an interruption.
    _eBufferType = 0;
}

// Only marks the kind, so it may come before the stall or during it; the last mark before
// bufferEnd() wins.
void FZLogicPlayerStatistics::seekRecord() { _eBufferType = 2; }
void FZLogicPlayerStatistics::playerSwitchMovieDefinition(int) { _eBufferType = 4; }

// Samples count only while a stall is open, and negative ones are dropped. Samples of 100 and 300
// give an average of 200 in the report.
void FZLogicPlayerStatistics::downloadSpeedRecord(int kilobytesPerSecond) {
    if (_bufferStartTime == 0 || kilobytesPerSecond < 0) return;
    _ullTotalDownloadSpeedRecord += static_cast<uint64_t>(kilobytesPerSecond);
    ++_iDownloadSpeedRecordCount;
}

void FZLogicPlayerStatistics::end() {
    // a stall still open ends with the playback
    if (_bufferStartTime != 0) bufferEnd();
    const double now = FZLogicReport::now();
    _playEndTime = now;
    // Wall-clock span since the load ended, stalls included; 0 when playback never began.
    _totalPlayTime = _playStartTime != 0 ? now - _playStartTime : 0;
    // A load still running at the end counts up to now.
    if (_loadStartTime != 0) _totalLoadTime = now - _loadStartTime;
    // Closes the clock of the live status and then that of the last recorded one, as the two can
    // differ if a change has not been delivered yet. When they agree, the second call adds
    // nothing.
    closeNetworkInterval(static_cast<int>(currentNetworkStatus()), now);
    closeNetworkInterval(_currentNetwork, now);
    stopObserving();
    reportStatistics();
}

// Fills the shared report data first, so that observers of the notification find the totals in
// place. Without speed samples the average is 0, which avoids a division by zero.
void FZLogicPlayerStatistics::reportStatistics() {
    const float average = _iDownloadSpeedRecordCount > 0
                              ? static_cast<float>(_ullTotalDownloadSpeedRecord) / _iDownloadSpeedRecordCount
                              : 0.0f;
    if (qe_globalClassObject<FZPlayData>()->iPlayType == 0)
        if (std::shared_ptr<FZLogicVodReport> quality = vodReport()) quality->reqPlaySpeedReport(average);
    auto bag = qe_globalClassObject<FZReportData>();
    bag->fTotalLoadTime = static_cast<float>(_totalLoadTime);
    bag->llTotalMovieTime = _llMovieTotalTime;
    bag->fTotalPlayTime = static_cast<float>(_totalPlayTime);
    bag->fFirstBufferTime = static_cast<float>(_firstBufferTime);
    bag->iInterruptBufferCount = _interruptBufferCount;
    bag->fTotalInterruptBufferTime = static_cast<float>(_totalInterruptBufferTime);
    bag->iDragBufferCount = _dragBufferCount;
    bag->fTotalDragBufferTime = static_cast<float>(_totalDragBufferTime);
    bag->iForegroundBufferCount = _enterForegroundBufferCount;
    bag->fTotalForegroundBufferTime = static_cast<float>(_totalEnterForegroundBufferTime);
    bag->iLevelSwitchBufferCount = _switchMovieLevelBufferCount;
    bag->fTotalLevelSwitchBufferTime = static_cast<float>(_totalSwitchMovieLevelBufferTime);
    bag->fTotalWifiTime = static_cast<float>(_totalWifiNetworkTime);
    bag->fTotalWWANTime = static_cast<float>(_total3GNetworkTime);
    bag->fDownloadSpeedAtBuffering = average;
    Value parameter;
    if (_lPlayResult != 0)
        parameter =
            Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, static_cast<int32_t>(_lPlayResult), "播放器错误"));
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerStatisticsFinished, parameter, this);
}

void FZLogicPlayerStatistics::networkStatusChanged(const NSNotification& n) {
    const int status = static_cast<int>(NSNotification_FZ::parameter(n).integerValue());
    // A repeated status must not restart the running interval. On a real change both calls below
    // share one time stamp, so the two networks neither overlap nor leave a gap.
    if (status == _currentNetwork) return;
    const double now = FZLogicReport::now();
    closeNetworkInterval(_currentNetwork, now);
    _currentNetwork = status;
    openNetworkInterval(status, now);
}

// Treats the return as the start of a stall of kind 3, which runs until the next bufferEnd().
void FZLogicPlayerStatistics::applicationWillEnterForeground(const NSNotification&) {
    _eBufferType = 3;
    bufferStart();
}

// Closes an open stall here so that the time spent in the background is not added to it.
void FZLogicPlayerStatistics::applicationDidEnterBackground(const NSNotification&) { bufferEnd(); }
