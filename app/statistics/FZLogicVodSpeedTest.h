// FZLogicVodSpeedTest: the cloud-play CDN speed test. Ten seconds after each
// successful "rspLogin:" it asks the service whether to test (ret 2), takes
// the test hosts, downloads one test file of each CDN (at most 5 at once; a
// failure cancels the rest), keeps each CDN's time in milliseconds for the
// life of the module and reports the whole table. The play statistics
// register the user for the test after an interrupted playback. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/notification_center.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "statistics/FZVodSpeedTestInterface.h"

class FZTestDownloadQueue;
class NSTimer;

class FZLogicVodSpeedTest : public NSObject {
  public:
    FZLogicVodSpeedTest();
    ~FZLogicVodSpeedTest() override;

    // Observes "rspLogin:" and becomes the client's delegate (after make_shared).
    void start();

    void rspLogin(const NSNotification& n);
    virtual void reqVodSpeedTestRegist();
    void responseQueryCdnInfo(int64_t ret);
    void responseQueryCdnHosts(const FZCdnTable& table);

    // Queue callbacks.
    void downloadTestFileStart(const std::string& host, double time);
    void downladTestFileRequestFinished(const std::string& host, double time, bool ok);
    void downloadTestFileQueueFinished();

    const std::map<std::string, int64_t>& hostSpeeds() const { return _mdicDicHostSpeed; }
    // The per-file cap of the test downloads (bytes).
    void setDownloadCap(uint64_t bytes);

  private:
    std::map<std::string, int64_t> _mdicDicHostSpeed;
    std::map<std::string, double> startTimes_;
    std::unique_ptr<FZTestDownloadQueue> queue_;
    uint64_t cap_ = 0;
    std::shared_ptr<NSTimer> timer_;
};
