/*
 * Fetches the recommended-sites XML and turns it into records in the shared detect data. An answer
 * clears the list and the parse state, then the parser's start, text and end handlers fill one
 * record at a time. fXmlVersion steers them: it is set by the root element and decides whether
 * later elements are read. A failed fetch or parse falls back to the built-in sites, and both
 * outcomes are reported to the application logic.
 */
#include "core/FZRecomendedUrlInterface.h"

#include <cstdlib>

#include "core/FZAppData.h"
#include "core/FZConfigXmlParser.h"
#include "core/FZErrorDomains.h"
#include "core/FZUpdateInterface.h"
#include "core/NSError_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"

namespace {

// Compares with a tolerance of 0.01 instead of exact float equality, so 1.0 and 1.1 stay distinct
// and 1.05 matches neither.
bool near(float value, float target) { return value > target - 0.01f && value < target + 0.01f; }

std::string attribute(const std::map<std::string, std::string>& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
}

}  // namespace

std::shared_ptr<FZRecomendedUrlInterface> FZRecomendedUrlInterface::defaultRecomendedUrlInterface() {
    return qe_globalClassObject<FZRecomendedUrlInterface>();
}

// The 0 only says that the request was handed over; the outcome arrives in httpResponseDidReceive
// or httpRequestDidFail.
int FZRecomendedUrlInterface::requestRecomendedUrl() {
    auto request = QEHttpRequest::requestWithURL(FZConfigServer::serverAddress() + "/nimbera_recommended_url.xml",
                                                 ValueDictionary());
    request->timeoutInterval = FZConfigServer::timeoutInterval();
    auto self = std::static_pointer_cast<FZRecomendedUrlInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
    return 0;
}

void FZRecomendedUrlInterface::recomendedRequestFailAddUrl() {
    auto& list = qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList;
    // Keeps whatever is already there: after a failed fetch the sites of an earlier one remain,
    // and repeated calls add no duplicates.
    if (!list.empty()) return;
    const std::pair<const char*, const char*> sites[] = {{"百度", "https://m.baidu.com"},
                                                         {"必应", "https://cn.bing.com"}};
    for (const auto& [name, url] : sites) {
        auto site = std::make_shared<FZDetectRecommendedUrlData>();
        site->bSelected = true;
        site->iWebsiteType = 0;
        site->strWebsiteName = name;
        site->strWebsiteUrl = url;
        list.push_back(site);
    }
}

void FZRecomendedUrlInterface::didStartElement(const std::string& name,
                                               const std::map<std::string, std::string>& attributes) {
    if (name == "NimberaRecommendedUrlConfig") {
        const std::string version = attribute(attributes, "version");
        // strtof gives 0 for text that is not a number, which matches no known version, so the
        // elements that follow are ignored.
        fXmlVersion = version.empty() ? 0.0f : std::strtof(version.c_str(), nullptr);
        return;
    }
    if (near(fXmlVersion, 1.0f)) {
        if (name == "site") {
            recommendedUrlData = std::make_shared<FZDetectRecommendedUrlData>();
            recommendedUrlData->iWebsiteType = static_cast<int>(Value(attribute(attributes, "type")).integerValue());
            recommendedUrlData->bSelected = Value(attribute(attributes, "selected")).boolValue();
        } else if (name == "name" || name == "url" || name == "small_icon" || name == "big_icon") {
            // Opens the text buffer. Character data is collected only while it holds a value, so
            // the blanks between elements are dropped.
            stringInfo = std::string();
        }
    } else if (near(fXmlVersion, 1.1f) && name == "recommended_websites") {
        const int available = QECommonKits_FZ::versionNumberWithString(attribute(attributes, "available_version"));
        const int mine = QECommonKits_FZ::versionNumberWithString(qe_globalClassObject<FZAppData>()->strAppVersion);
        // A group is taken when its number is at least the application's: with the application at
        // 20, a group at 30 passes and one at 10 does not. Passing rewrites the version to 1.0,
        // which sends the site elements that follow through the branch above. Otherwise the
        // built-in sites go in, if the list is still empty.
        if (available >= mine)
            fXmlVersion = 1.0f;
        else
            recomendedRequestFailAddUrl();
    }
}

void FZRecomendedUrlInterface::didEndElement(const std::string& name) {
    // Null outside a site element, so a name or url found elsewhere changes nothing.
    if (recommendedUrlData) {
        const std::string text = stringInfo.value_or(std::string());
        if (name == "name")
            recommendedUrlData->strWebsiteName = text;
        else if (name == "url")
            recommendedUrlData->strWebsiteUrl = text;
        else if (name == "small_icon")
            recommendedUrlData->strSmallIconUrl = text;
        else if (name == "big_icon")
            recommendedUrlData->strBigIconUrl = text;
        else if (name == "site") {
            // The record joins the list only at its closing tag; a site cut off by a parse error
            // is never added.
            qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList.push_back(recommendedUrlData);
            recommendedUrlData.reset();
        }
    }
    // Closes the buffer at every end tag, so text after it cannot leak into the next field.
    stringInfo.reset();
}

bool FZRecomendedUrlInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>&,
                                                      const std::vector<uint8_t>& data) {
    // Everything left by the previous document goes first; an old fXmlVersion would otherwise let
    // elements through before the root is seen.
    qe_globalClassObject<FZDetectData>()->marDetectRecommendedUrlList.clear();
    fXmlVersion = 0;
    recommendedUrlData.reset();
    stringInfo.reset();
    FZConfigXmlHandlers handlers;
    handlers.start = [this](const std::string& n, const std::map<std::string, std::string>& a) {
        didStartElement(n, a);
    };
    handlers.characters = [this](const std::string& text) {
        // Appends, because a parser may deliver one element's text in several pieces.
        if (stringInfo) stringInfo->append(text);
    };
    handlers.end = [this](const std::string& n) { didEndElement(n); };
    const bool ok = FZConfigXmlParse(data, handlers);
    recommendedUrlData.reset();
    stringInfo.reset();
    if (!ok) {
        // Sites completed before the error stay in the list, and in that case the built-in ones
        // are not added.
        recomendedRequestFailAddUrl();
        FZConfigServer::answerAppLogic("responseGetRecommendedUrl:",
                                       NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "XML解析出现错误！"));
        return true;
    }
    FZConfigServer::answerAppLogic("responseGetRecommendedUrl:", nullptr);
    return true;
}

bool FZRecomendedUrlInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>&,
                                                  const std::shared_ptr<NSError>&) {
    // The list is not cleared on this path, so the built-in sites appear only if nothing was
    // loaded before.
    recomendedRequestFailAddUrl();
    FZConfigServer::answerAppLogic("responseGetRecommendedUrl:",
                                   NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "网络拉取XML失败！"));
    return true;
}
