/*
 * Runs a chain in which one step leads to the next: login, ten-second timer, query, host table,
 * downloads, report. The requests go through the shared speed-test interface, whose delegate this
 * object becomes in start(), and the downloads through a queue made on first use. Start times pair
 * up the queue's callbacks, and the speed table collects the results.
 */
#include "statistics/FZLogicVodSpeedTest.h"

#include "core/NSNotification_FZ.h"
#include "platform/run_loop.h"
#include "statistics/FZTestDownloadQueue.h"

FZLogicVodSpeedTest::FZLogicVodSpeedTest() = default;

FZLogicVodSpeedTest::~FZLogicVodSpeedTest() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // The timer is created only after a successful login, so it may be null here.
    if (timer_) timer_->invalidate();
}

void FZLogicVodSpeedTest::start() {
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { rspLogin(n); }, "rspLogin:");
    // shared_from_this() needs an existing shared_ptr owner, so this can't be done in the
    // constructor.
    FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface()->delegate =
        std::static_pointer_cast<FZLogicVodSpeedTest>(shared_from_this());
}

void FZLogicVodSpeedTest::rspLogin(const NSNotification& n) {
    if (!NSNotification_FZ::parameter(n).isNil()) return;  // the login failed
    std::weak_ptr<NSObject> weak = weak_from_this();
    // Fires once; the weak pointer lets the module be destroyed while the timer waits.
    timer_ = NSTimer::scheduledTimerWithTimeInterval(10, false, [weak](NSTimer&) {
        if (weak.lock()) FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface()->requestQueryCdnInfo();
    });
}

void FZLogicVodSpeedTest::reqVodSpeedTestRegist() {
    FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface()->requestRegist();
}

void FZLogicVodSpeedTest::responseQueryCdnInfo(int64_t ret) {
    if (ret == 2) FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface()->requestQueryCdnTestHosts();
}

void FZLogicVodSpeedTest::setDownloadCap(uint64_t bytes) {
    cap_ = bytes;
    if (queue_) queue_->setCap(bytes);
}

void FZLogicVodSpeedTest::responseQueryCdnHosts(const FZCdnTable& table) {
    if (table.empty()) return;
    if (!queue_) {
        queue_ = std::make_unique<FZTestDownloadQueue>();
        // A cap set before the queue existed is applied now; 0 leaves the queue's own setting.
        if (cap_ != 0) queue_->setCap(cap_);
    }
    for (const auto& [host, url] : table) queue_->addRequest(url, host);
    std::weak_ptr<NSObject> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<FZLogicVodSpeedTest>(weak.lock()); };
    FZTestDownloadQueue::Callbacks callbacks;
    // The callbacks hold the module weakly, so a late one finds nothing to call.
    callbacks.started = [self](const std::string& host, double time) {
        if (auto s = self()) s->downloadTestFileStart(host, time);
    };
    callbacks.finished = [self](const std::string& host, double time, bool ok, uint64_t) {
        if (auto s = self()) s->downladTestFileRequestFinished(host, time, ok);
    };
    callbacks.queueFinished = [self] {
        if (auto s = self()) s->downloadTestFileQueueFinished();
    };
    queue_->go(std::move(callbacks));
}

void FZLogicVodSpeedTest::downloadTestFileStart(const std::string& host, double time) { startTimes_[host] = time; }

void FZLogicVodSpeedTest::downladTestFileRequestFinished(const std::string& host, double time, bool ok) {
    const auto it = startTimes_.find(host);
    // 0 stands for a missing start, which yields no result.
    const double begin = it == startTimes_.end() ? 0 : it->second;
    if (it != startTimes_.end()) startTimes_.erase(it);
    if (!ok || begin == 0) return;
    // Seconds become milliseconds: 10.5 to 12.25 gives 1750.
    const auto elapsed = static_cast<int64_t>((time - begin) * 1000);
    // A failed or zero-time download leaves the host's earlier figure in place.
    if (!host.empty() && elapsed != 0) _mdicDicHostSpeed[host] = elapsed;
}

void FZLogicVodSpeedTest::downloadTestFileQueueFinished() {
    startTimes_.clear();
    FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface()->requestReportCdnInfo(_mdicDicHostSpeed);
}
