/*
 * Fills the shared tag list in FZAppData from an XML document, taken from a configuration server
 * or, when that request fails, from the application's bundle. requestFilterStrings starts the
 * request; the HTTP callbacks hand a good body to parseFilterWebNameXml or turn to
 * userDefaultXmlParse, which feeds the same parser. During a parse the expat callbacks gather text
 * in mstrCurrentString and finished tags in a ParseState. The parser reports its own outcome, so
 * the HTTP callbacks report one only when there was no bundled copy to parse.
 */
#include "detect/FZWebStringsFilterInterface.h"

#include <expat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicApp.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "ui/NSBundle.h"

namespace {

const char* const kServerError = "服务器响应错误";
const char* const kParseError = "XML解析出现错误！";

std::string& serverOverride() {
    static std::string address;
    return address;
}
// Kept apart from the address so that an empty address can be set too: it hides the environment
// variable and means no server.
bool& serverOverridden() {
    static bool set = false;
    return set;
}

struct ParseState {
    FZWebStringsFilterInterface* self;
    std::vector<std::string> list;
};

// Any start tag drops the text so far. In a string element holding "ab", a child with "c", then
// "d", the child's start drops "ab" and the resulting tag is "cd".
void XMLCALL onStart(void* user, const XML_Char*, const XML_Char**) {
    static_cast<ParseState*>(user)->self->mstrCurrentString.reset();
}

// Expat may deliver one run of text in several pieces, none zero-terminated, hence the append with
// an explicit length.
void XMLCALL onText(void* user, const XML_Char* text, int length) {
    auto& gathered = static_cast<ParseState*>(user)->self->mstrCurrentString;
    if (!gathered) gathered.emplace();
    gathered->append(text, static_cast<size_t>(length));
}

void XMLCALL onEnd(void* user, const XML_Char* name) {
    auto* state = static_cast<ParseState*>(user);
    if (std::string(name) != "string") return;
    // An element without text leaves the optional empty and adds no tag.
    if (state->self->mstrCurrentString) state->list.push_back(*state->self->mstrCurrentString);
    // Without this reset, an outer string element closing right after an inner one would add the
    // inner text a second time.
    state->self->mstrCurrentString.reset();
}

}  // namespace

std::shared_ptr<FZWebStringsFilterInterface> FZWebStringsFilterInterface::defaultWebStringsFilterInterface() {
    return qe_globalClassObject<FZWebStringsFilterInterface>();
}

const std::vector<std::string>& FZWebStringsFilterInterface::builtInStrings() {
    static const std::vector<std::string> tags = {
        "[影视港www.yingshigang.com]", "[影视港 www.yingshigang.com]", "[影视港-www.yingshigang.com]",
        "[片源网www.pianyuan.net]",    "[片源网 www.pianyuan.net]",    "[片源网-www.pianyuan.net]",
        "[高清坊www.gaoqingfang.org]", "[高清坊 www.gaoqingfang.org]", "[下载岛www.xiazaidao.cn].",
        "[下载岛 www.xiazaidao.cn].",  "[下载岛-www.xiazaidao.cn].",   "影视港"};
    return tags;
}

void FZWebStringsFilterInterface::setConfigServerAddress(const std::string& address) {
    serverOverride() = address;
    serverOverridden() = true;
}

std::string FZWebStringsFilterInterface::configServerAddress() {
    if (serverOverridden()) return serverOverride();
    const char* env = std::getenv("NIMBERA_CONFIG_SERVER");
    return env != nullptr ? env : "";
}

// A module given to setAppLogic wins. The result is null while the support core or its logic layer
// is absent, and reportOutcome then drops the outcome.
std::shared_ptr<FZLogicApp> FZWebStringsFilterInterface::appLogic() const {
    if (appLogic_) return appLogic_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->appLogic : nullptr;
}

void FZWebStringsFilterInterface::reportOutcome(const std::shared_ptr<NSError>& error) {
    if (std::shared_ptr<FZLogicApp> app = appLogic()) app->responseGetFilterStrings(error);
}

void FZWebStringsFilterInterface::requestFilterStrings() {
    auto data = qe_globalClassObject<FZAppData>();
    if (data->marWebStringToFilter.empty()) data->marWebStringToFilter = builtInStrings();
    const std::string server = configServerAddress();
    auto self = std::static_pointer_cast<FZWebStringsFilterInterface>(shared_from_this());
    if (server.empty()) {
        // No server: a failed request, answered in a later pass.
        RunLoop::main().performOnMain([self] {
            self->httpRequestDidFail(
                nullptr, NSError_FZ::errorWithDomain(QEHttpErrorDomain, QEHttpErrorBadURL, "no configuration server"));
        });
        return;
    }
    auto request = QEHttpRequest::requestWithURL(server + "/" + kFileName, std::string());
    request->setRepeated(true);  // a second call sends a second request
    // The aliasing pointer shares ownership with self but points at the delegate base of this
    // object.
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::shared_ptr<QEHttpConnDelegate>(self, this));
}

bool FZWebStringsFilterInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                                         const std::vector<uint8_t>& data) {
    // A missing response counts as status 0 and so takes the fallback path.
    const int status = response ? response->statusCode : 0;
    if (status == 200 && data.size() <= kMaxBytes) {
        parseFilterWebNameXml(data);
    } else if (userDefaultXmlParse() == -1) {
        reportOutcome(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, status, kServerError));
    }
    return true;
}

bool FZWebStringsFilterInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>&,
                                                     const std::shared_ptr<NSError>& error) {
    if (userDefaultXmlParse() == -1) reportOutcome(error);
    return true;
}

void FZWebStringsFilterInterface::parseFilterWebNameXml(const std::vector<uint8_t>& data) {
    ParseState state{this, {}};
    mstrCurrentString.reset();
    bool ok = data.size() <= kMaxBytes;
    if (ok) {
        // The explicit encoding overrides whatever the document declares.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        ok = parser != nullptr;
        if (ok) {
            XML_SetUserData(parser, &state);
            XML_SetElementHandler(parser, onStart, onEnd);
            XML_SetCharacterDataHandler(parser, onText);
            // The final flag is 1 because the whole document is passed at once, so a truncated or
            // empty one is an error. The size cap checked above keeps the length within an int.
            ok = XML_Parse(parser, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 1) ==
                 XML_STATUS_OK;
            XML_ParserFree(parser);
        }
    }
    mstrCurrentString.reset();
    if (!ok) {
        reportOutcome(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, kParseError));
        return;
    }
    // A well-formed document without tags installs an empty list; the next requestFilterStrings
    // then puts the built-in one back.
    qe_globalClassObject<FZAppData>()->marWebStringToFilter = std::move(state.list);
    reportOutcome(nullptr);
}

int32_t FZWebStringsFilterInterface::userDefaultXmlParse() {
    std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
    const std::optional<std::string> path =
        bundle ? bundle->pathForResource("web_strings_to_filter", "xml") : std::nullopt;
    if (!path) return -1;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return -1;
    std::vector<uint8_t> data;
    char buf[65536];
    // Stops at the first chunk that passes the cap, so an oversized file is not read whole, yet
    // enough is kept for the parser to reject it by size.
    while (in && data.size() <= kMaxBytes) {
        in.read(buf, sizeof buf);
        data.insert(data.end(), buf, buf + in.gcount());
    }
    parseFilterWebNameXml(data);
    // Also 0 when the parse failed, since that error has been reported already and a caller acting
    // on -1 would report twice.
    return 0;
}
