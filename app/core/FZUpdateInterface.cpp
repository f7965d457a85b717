/*
 * Fetches the main configuration XML over HTTP, turns its version element into update facts in the
 * shared FZAppData, and tells the application logic how the fetch went. requestUpdateInfo sends
 * the request with this object as delegate; the reply callback parses the body and hands the
 * element's attributes to storeLatestVersion. Failures in transport, parsing or completeness go
 * out as errors through answerAppLogic. The server address and time-out are file-level variables
 * guarded by one mutex, and a request takes their values when it is built.
 */
#include "core/FZUpdateInterface.h"

#include <atomic>
#include <mutex>

#include "core/FZAppData.h"
#include "core/FZConfigXmlParser.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicApp.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"

namespace {

std::mutex gServerMutex;
std::string gServerAddress = "http://config.nimbera.invalid";
double gTimeout = 10.0;

std::shared_ptr<NSError> interfaceError(const char* description) {
    return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, description);
}

}  // namespace

namespace FZConfigServer {

void setServerAddress(std::string address) {
    std::lock_guard<std::mutex> lock(gServerMutex);
    gServerAddress = std::move(address);
}

std::string serverAddress() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    // The copy is made while the lock is held, so the caller can use the text after another thread
    // has set a new address.
    return gServerAddress;
}

void setTimeoutInterval(double seconds) {
    std::lock_guard<std::mutex> lock(gServerMutex);
    gTimeout = seconds > 0 ? seconds : 10.0;
}

double timeoutInterval() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    return gTimeout;
}

void answerAppLogic(const char* selector, const std::shared_ptr<NSError>& error) {
    // The local shared_ptr keeps the logic centre alive while the selector runs.
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    if (!centre || !centre->appLogic) return;
    centre->appLogic->performSelector(selector, Value(error));
}

}  // namespace FZConfigServer

std::shared_ptr<FZUpdateInterface> FZUpdateInterface::defaultUpdateInterface() {
    return qe_globalClassObject<FZUpdateInterface>();
}

int FZUpdateInterface::requestUpdateInfo() {
    auto request =
        QEHttpRequest::requestWithURL(FZConfigServer::serverAddress() + "/nimbera_main_config.xml", ValueDictionary());
    request->timeoutInterval = FZConfigServer::timeoutInterval();
    // shared_from_this needs this object to be owned by a shared_ptr already, so requests must not
    // start from one on the stack.
    auto self = std::static_pointer_cast<FZUpdateInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
    return 0;
}

bool FZUpdateInterface::storeLatestVersion(const std::map<std::string, std::string>& a) {
    // All five attributes are checked before anything is stored, so an incomplete element leaves
    // the earlier facts untouched. The others read below are optional and become empty text when
    // absent.
    for (const char* needed : {"ver_str", "app_store_url", "release_time", "what_is_new", "mandatory_update"})
        if (a.find(needed) == a.end()) return false;
    auto text = [&](const char* key) {
        auto it = a.find(key);
        return it == a.end() ? std::string() : it->second;
    };
    auto app = qe_globalClassObject<FZAppData>();
    app->strUpdateVersion = text("ver_str");
    app->strReleaseTime = text("release_time");
    app->strOfficialURL = text("official_url");
    // The file comes over plain HTTP: only a secure store address is taken,
    // so that a tampered file cannot have another scheme opened.
    const std::string store = text("app_store_url");
    // For any other address the previous strAppstoreURL stays. A text shorter than eight
    // characters simply compares unequal.
    if (store.compare(0, 8, "https://") == 0) app->strAppstoreURL = store;
    app->strWhatIsNew = text("what_is_new");
    app->bMandatoryUpdate = Value(text("mandatory_update")).boolValue();
    app->bDisableDolby = Value(text("disable_dolby")).boolValue();
    FZConfigServer::answerAppLogic("responseGetDisableDolby:", nullptr);
    const int64_t latest = Value(text("ver_num")).integerValue();
    // Equal version numbers do not count as an update. This is set before returning, so it is
    // current when the caller then sends "responseCheckUpdate:".
    app->bAppUpdate = QECommonKits_FZ::versionNumberWithString(app->strAppVersion) < latest;
    return true;
}

bool FZUpdateInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>&,
                                               const std::vector<uint8_t>& data) {
    bool answered = false;
    FZConfigXmlHandlers handlers;
    handlers.start = [&](const std::string& name, const std::map<std::string, std::string>& attributes) {
        // Only the first version element counts; the flag keeps a second one from sending another
        // answer.
        if (name != "lastest_version" || answered) return;
        answered = true;
        if (storeLatestVersion(attributes))
            FZConfigServer::answerAppLogic("responseCheckUpdate:", nullptr);
        else
            FZConfigServer::answerAppLogic("responseCheckUpdate:", interfaceError("获取到的数据有误！"));
    };
    const bool ok = FZConfigXmlParse(data, handlers);
    // An answer given during parsing stands, even if the document turns out to be malformed
    // further on.
    if (answered) return true;
    // A document without the version facts is an answer too, so that the
    // caller's retry runs.
    FZConfigServer::answerAppLogic("responseCheckUpdate:",
                                   interfaceError(ok ? "获取到的数据有误！" : "XML解析出现错误！"));
    return true;
}

bool FZUpdateInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>&, const std::shared_ptr<NSError>&) {
    FZConfigServer::answerAppLogic("responseCheckUpdate:", interfaceError("网络拉取XML失败！"));
    return true;
}
