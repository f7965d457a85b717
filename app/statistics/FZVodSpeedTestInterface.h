// FZVodSpeedTestInterface: the client of the cloud-play service's CDN speed
// test: registration, the CDN info query, the test-host query and the
// report, each an HTTP GET on the service's web server. The replies go to
// the speed-test logic set as the delegate; failed requests are ignored. One
// shared instance. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ns_object.h"

class FZLogicVodSpeedTest;

using FZCdnTable = std::map<std::string, std::string>;

class FZVodSpeedTestInterface : public NSObject {
  public:
    static std::shared_ptr<FZVodSpeedTestInterface> defaultFZVodSpeedTestInterface();

    void requestRegist();
    void requestQueryCdnInfo();
    void requestQueryCdnTestHosts();
    void requestReportCdnInfo(const std::map<std::string, int64_t>& hostSpeeds);

    std::weak_ptr<FZLogicVodSpeedTest> delegate;

    // The web server's address, ending in "/" (a setting).
    static void setServerAddress(std::string address);
    static std::string serverAddress();

    // The reply parsers: the "ret" of a CDN info reply; the CDN table of a
    // test-host reply (nullopt: the reply is dropped).
    static std::optional<int64_t> parseCdnInfo(const std::string& body);
    static std::optional<FZCdnTable> parseTestHosts(const std::string& body);
};
