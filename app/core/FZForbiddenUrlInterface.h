// FZForbiddenUrlInterface: the client of the forbidden-address list of the
// configuration server ("/forbidden_url.xml"), read into detectData's
// marDetectForbidenUrlList: the text of every "forbidden_url" element. When
// the server's list cannot be had, the application's resource copy
// "forbidden_url.xml" is read instead. Each fetch ends with one
// "responseGetBlacklistUrl:" to the application logic. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "qe_framework/QEHttpConnDelegate.h"

class FZForbiddenUrlInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static std::shared_ptr<FZForbiddenUrlInterface> defaultForbiddenUrlInterface();

    // Sends the fetch; 0.
    int requestForbiddenUrl();
    // Replaces the list with the document's entries; whether it parsed.
    bool parseWithData(const std::vector<uint8_t>& data);
    // Reads the resource copy (an empty list when there is none).
    bool parseDefaultXML();

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // Text since the last element start.
    std::optional<std::string> currentString;
};
