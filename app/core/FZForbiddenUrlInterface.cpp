/*
 * Fetches the forbidden-address document and fills the shared list in FZDetectData from it.
 * requestForbiddenUrl sends the request with this object as the delegate, and the outcome arrives
 * in one of the two delegate methods. A usable reply goes through parseWithData; a bad reply or a
 * failed request goes through parseDefaultXML, which feeds the bundled copy to the same parser.
 * The application logic is answered last, with nil or an error, so it finds the list already
 * replaced.
 */
#include "core/FZForbiddenUrlInterface.h"

#include "core/FZConfigXmlParser.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZUpdateInterface.h"
#include "core/NSError_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "ui/NSBundle.h"

std::shared_ptr<FZForbiddenUrlInterface> FZForbiddenUrlInterface::defaultForbiddenUrlInterface() {
    return qe_globalClassObject<FZForbiddenUrlInterface>();
}

int FZForbiddenUrlInterface::requestForbiddenUrl() {
    auto request =
        QEHttpRequest::requestWithURL(FZConfigServer::serverAddress() + "/forbidden_url.xml", ValueDictionary());
    request->timeoutInterval = FZConfigServer::timeoutInterval();
    auto self = std::static_pointer_cast<FZForbiddenUrlInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
    // The 0 says only that the request was handed over; success or failure comes through the
    // delegate methods.
    return 0;
}

bool FZForbiddenUrlInterface::parseWithData(const std::vector<uint8_t>& data) {
    auto& list = qe_globalClassObject<FZDetectData>()->marDetectForbidenUrlList;
    // Cleared before parsing, so a document that fails midway leaves the entries read up to there;
    // httpResponseDidReceive then calls parseDefaultXML, which clears them again.
    list.clear();
    currentString.reset();
    FZConfigXmlHandlers handlers;
    handlers.start = [this](const std::string&, const std::map<std::string, std::string>&) {
        currentString = std::string();
    };
    handlers.characters = [this](const std::string& text) {
        // Appending joins a text that arrives in pieces. Text between a closed forbidden_url and
        // the next element start is dropped, because currentString is unset there.
        if (currentString) currentString->append(text);
    };
    handlers.end = [this, &list](const std::string& name) {
        // A forbidden_url element with the text a.com adds a.com; an empty one adds nothing.
        if (name == "forbidden_url" && currentString && !currentString->empty()) list.push_back(*currentString);
        if (name == "forbidden_url") currentString.reset();
    };
    const bool ok = FZConfigXmlParse(data, handlers);
    currentString.reset();
    return ok;
}

bool FZForbiddenUrlInterface::parseDefaultXML() {
    std::optional<std::string> path;
    if (auto bundle = NSBundle::mainBundle()) path = bundle->pathForResource("forbidden_url", "xml");
    std::vector<uint8_t> data;
    if (path) {
        if (std::FILE* f = std::fopen(path->c_str(), "rb")) {
            uint8_t buf[8192];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
            std::fclose(f);
        }
    }
    if (data.empty()) {
        qe_globalClassObject<FZDetectData>()->marDetectForbidenUrlList.clear();
        return false;
    }
    return parseWithData(data);
}

bool FZForbiddenUrlInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                                     const std::vector<uint8_t>& data) {
    // The status is tested first, so the body of an error reply never touches the list.
    if (response && response->statusCode == 200 && parseWithData(data)) {
        FZConfigServer::answerAppLogic("responseGetBlacklistUrl:", nullptr);
        return true;
    }
    parseDefaultXML();
    FZConfigServer::answerAppLogic("responseGetBlacklistUrl:",
                                   NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "未得到最新的黑名单！"));
    return true;
}

bool FZForbiddenUrlInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>&,
                                                 const std::shared_ptr<NSError>& error) {
    parseDefaultXML();
    FZConfigServer::answerAppLogic("responseGetBlacklistUrl:", error);
    return true;
}
