// FZRecomendedUrlInterface: the client of the recommended-sites file of the
// configuration server ("/nimbera_recommended_url.xml"), read into
// detectData's marDetectRecommendedUrlList. Versions 1.0 (a list of "site"
// elements) and 1.1 (groups of sites by the oldest application version they
// are for) are read; any other version reads nothing. The two built-in sites
// stand in when the list would otherwise stay empty after a failure. Each
// fetch ends with one "responseGetRecommendedUrl:" to the application logic.
// Main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FZDetectData.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "qe_framework/QEHttpConnDelegate.h"

class FZRecomendedUrlInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static std::shared_ptr<FZRecomendedUrlInterface> defaultRecomendedUrlInterface();

    // Sends the fetch; 0.
    int requestRecomendedUrl();
    // Puts the two built-in sites in the list when it is empty.
    void recomendedRequestFailAddUrl();

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // The document's version, the record being read and its open text.
    float fXmlVersion = 0;
    std::shared_ptr<FZDetectRecommendedUrlData> recommendedUrlData;
    std::optional<std::string> stringInfo;

  private:
    void didStartElement(const std::string& name, const std::map<std::string, std::string>& attributes);
    void didEndElement(const std::string& name);
};
