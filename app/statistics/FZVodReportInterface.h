// FZVodReportInterface: the sender of the cloud-play quality reports. Each
// report is one GET of the video statistics server's image address
// ("http://<host>/stat/s.gif?...") sent through the engine's feedback entry
// (ozr_feedback_post) on one background queue; the answer is not read. One
// shared instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "statistics/FZSerialQueue.h"

class FZVodReportInterface : public NSObject {
  public:
    static std::shared_ptr<FZVodReportInterface> defaultFZVodReportInterface();

    // Each forms its address from the data objects now, queues it and answers 0.
    int requestFirstBufferReport(uint32_t seconds);
    int requestBufferReport(float position, const std::string& playUrl, int buffType);
    int requestPlaySpeedReport(uint64_t speed, const std::string& playUrl);
    // Passes the address to ozr_feedback_post (background queue).
    void reportPost(const std::string& url);

    // The image address; a setting so that a local receiver can stand in.
    static void setImageAddress(std::string address);
    static std::string imageAddress();

    // The addresses the requests form (tests read them too).
    static std::string firstBufferAddress(uint32_t seconds);
    static std::string bufferAddress(float position, const std::string& playUrl, int buffType);
    static std::string playSpeedAddress(uint64_t speed, const std::string& playUrl);

    bool waitUntilSent(double seconds) { return queue_.waitUntilIdle(seconds); }

  private:
    int send(std::string url);
    FZSerialQueue queue_;
};
