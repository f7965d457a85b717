// FZUpdateInterface: the client of the main configuration file of the
// service's configuration server ("/nimbera_main_config.xml"): the latest
// release's facts, stored in appData. Each fetch ends with one answer to the
// application logic (the logic centre's appLogic), by selector:
// "responseCheckUpdate:" with nil or an NSError, and before it
// "responseGetDisableDolby:" with nil once the facts were stored.
// Main thread; the reply is parsed inside the reply callback.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"

// The configuration server shared by the three configuration-file clients:
// its address ("http://host[:port]") and the fetch time-out, both settings.
namespace FZConfigServer {
void setServerAddress(std::string address);
std::string serverAddress();
// Seconds; 10 unless set (a value of 0 or less goes back to 10).
void setTimeoutInterval(double seconds);
double timeoutInterval();
// Calls a response selector of the application logic with nil or an error:
// the logic centre's appLogic answers "responseCheckUpdate:",
// "responseGetDisableDolby:", "responseGetRecommendedUrl:" and
// "responseGetBlacklistUrl:" through its selector table (a method taking
// const Value&, whose error is value.objectAs<NSError>()). Nothing happens
// without a logic centre or application logic.
void answerAppLogic(const char* selector, const std::shared_ptr<NSError>& error);
}  // namespace FZConfigServer

class FZUpdateInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static std::shared_ptr<FZUpdateInterface> defaultUpdateInterface();

    // Sends the fetch; 0.
    int requestUpdateInfo();

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

  private:
    // Reads the attributes of "lastest_version"; whether they were complete.
    bool storeLatestVersion(const std::map<std::string, std::string>& attributes);
};
