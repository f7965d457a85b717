/*
 * Asks a share host for folder lists and probes single files, then reports to the wireless share
 * module. Each request carries a tag and its context in userInfo; its callbacks lead to
 * requestFinished or requestFailed, which sort by tag. A folder reply is parsed on a separate
 * thread, and its entries are stored in the shared FZWirelessShareData back on the main thread
 * before the module is told. Probe replies go to the module directly. The cancellation flag
 * silences folder answers but not probes, and nothing here clears it, so the caller must do so
 * before a new listing.
 */
#include "detect/FZWirelessShareInterface.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/FZAppData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "detect/FZLogicWirelessShare.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"

namespace {

// Counts from before the thread starts until its result is posted; the main-thread part may still
// be waiting at zero.
std::atomic<int> g_parsing{0};

// A missing attribute and an empty one both give "". xmlGetProp returns an allocated copy, which
// must be released with xmlFree after the text is taken.
std::string attribute(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return std::string();
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// A decimal number as the platform reads one: leading blanks, a sign, digits.
int64_t decimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
// strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so a negative
// size is read as 0. Text without digits also gives 0, and "12x" gives 12.
uint64_t unsignedDecimal(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-') return 0;
    return std::strtoull(p, nullptr, 10);
}

// Keeps 1 to 3 and turns the rest into 0: "2" gives 2, while "7" and a missing attribute give 0.
int64_t property(const std::string& text) {
    const int64_t p = decimal(text);
    return p >= 1 && p <= 3 ? p : 0;
}

// Names that differ only in case count as equal, so the stable sorts leave them in document order.
bool lessCaseInsensitive(const std::shared_ptr<FZWirelessShareFileCellData>& a,
                         const std::shared_ptr<FZWirelessShareFileCellData>& b) {
    return strcasecmp(a->strTaskName.c_str(), b->strTaskName.c_str()) < 0;
}

// Works byte by byte and keeps the length, so a position found in the lowered copy also fits the
// original; convertToVodUrl relies on this. The cast is needed because tolower is undefined for
// negative char values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether an address is "http://host[:port]/..." on the host and port given.
bool onHost(const std::string& url, const std::string& host, uint32_t port) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.data(), scheme.size()) != 0) return false;
    const size_t begin = scheme.size();
    size_t end = url.find_first_of("/?#", begin);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(begin, end - begin);
    if (authority.find('@') != std::string::npos) return false;
    std::string h = authority;
    uint32_t p = 80;
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        h = authority.substr(0, colon);
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        p = static_cast<uint32_t>(std::atoi(digits.c_str()));
    }
    return lower(h) == lower(host) && p == port;
}

}  // namespace

// Both kinds of slash separate components: "a/b\c.txt" gives "c.txt", and "dir/" leaves nothing
// and gets the substitute name.
std::string FZWirelessShareSafeFileName(const std::string& name) {
    std::string last = name;
    const size_t slash = last.find_last_of("/\\");
    if (slash != std::string::npos) last = last.substr(slash + 1);
    std::string out;
    for (char c : last)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    // The limit is in bytes, not characters; 255 is the usual longest file name.
    if (out.size() > 255) out.resize(255);
    // Tested after the filter, because removing a control character between two dots can itself
    // produce "..".
    if (out.empty() || out == "." || out == "..") return "未命名文件";
    return out;
}

// Gives nothing if the folder is empty or does not exist, as realpath must resolve it, links
// included. The file itself need not exist.
std::optional<std::string> FZWirelessSharePathInFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return std::nullopt;
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
    const std::string safe = FZWirelessShareSafeFileName(name);
    std::string base(resolved);
    // The root folder already ends in a slash, so it is left out to avoid "//name". Folder
    // "/tmp/d" with name "x/y.bin" gives "/tmp/d/y.bin".
    const std::string path = (base == "/" ? std::string() : base) + "/" + safe;
    // One component below the resolved folder.
    if (path.compare(0, base.size(), base) != 0 ||
        path.find('/', base.size() + (base == "/" ? 0 : 1)) != std::string::npos)
        return std::nullopt;
    return path;
}

FZWirelessShareInterface::FZWirelessShareInterface() {
    static std::once_flag once;
    // libxml2 should be initialised once before several threads parse, and parseXmlData runs on
    // threads of its own.
    std::call_once(once, [] { xmlInitParser(); });
}

std::shared_ptr<FZWirelessShareInterface> FZWirelessShareInterface::defaultWirelessShareInterface() {
    return qe_globalClassObject<FZWirelessShareInterface>();
}

int FZWirelessShareInterface::parsingCount() { return g_parsing.load(); }

// The module is held weakly. When none was set or it is gone, the logic centre's module is used;
// the result may be null, so callers test it.
std::shared_ptr<FZLogicWirelessShare> FZWirelessShareInterface::delegate() const {
    if (std::shared_ptr<FZLogicWirelessShare> d = delegate_.lock()) return d;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->wirelessShareLogic : nullptr;
}

// Returning 0 means that the request was started, not that the host answered. The interface must
// be owned by a shared_ptr, because shared_from_this is used.
int32_t FZWirelessShareInterface::requestRefreshWirelessShareFileList(const std::string& address, uint32_t port,
                                                                      const std::string& requestPath,
                                                                      const std::optional<std::string>& password) {
    if (address.empty() || requestPath.empty() || port == 0 || port > 65535) return -1;
    const std::string url = "http://" + address + ":" + std::to_string(port) +
                            "/filelist/?node=" + qe_urlEncodedString(requestPath) + "&needcid=1";
    auto request = FZWirelessShareHttpRequest::requestWithURL(url);
    request->tag = kTagFolderList;
    request->timeOutSeconds = kFolderListTimeOut;
    request->maxBodyBytes = kFolderListMaxBytes;
    // The host and port asked travel with the request, so that the reply's file addresses are
    // compared with the server that sent them.
    request->userInfo = ValueDictionary{{"host", Value(address)}, {"port", Value(port)}};
    // No password means no authentication, while an empty one still sends the user name.
    if (password) request->setUsernameAndPassword(FZWirelessShareUserName, *password);
    // A weak reference, since the interface holds the request and the request holds these
    // callbacks; a strong one would tie them in a cycle. If the interface is gone, the answer is
    // dropped.
    std::weak_ptr<FZWirelessShareInterface> weak =
        std::static_pointer_cast<FZWirelessShareInterface>(shared_from_this());
    request->didFinish = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->requestFinished(r);
    };
    request->didFail = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->requestFailed(r);
    };
    // Replacing an earlier request does not cancel it; it runs on and still answers.
    openFolderRequest = request;
    request->startAsynchronous();
    return 0;
}

// Chooses by the stated size: 10241 bytes asks for two bytes to test the address, while 10240 or
// less, 0 included, downloads the file at once.
int32_t FZWirelessShareInterface::requestTryCreateWirelessShareTask(const std::string& url, uint64_t filesize,
                                                                    const std::string& filename,
                                                                    const std::string& cid) {
    if (url.empty()) return -1;
    const std::string name = FZWirelessShareSafeFileName(filename);
    auto request = FZWirelessShareHttpRequest::requestWithURL(url);
    request->tag = kTagProbe;
    request->timeOutSeconds = kProbeTimeOut;
    if (filesize > FZWirelessShareLittleFileSize) {
        request->addRequestHeader("Range", "bytes=0-1");
        // A host that ignores Range sends the whole file; the transfer then stops after two bytes
        // and truncateBody makes that a success.
        request->maxBodyBytes = 2;
        request->truncateBody = true;
    } else {
        const std::optional<std::string> path =
            FZWirelessSharePathInFolder(qe_globalClassObject<FZAppData>()->strOzrDownloadPath, name);
        // An unresolved download folder ends here, before the start, so no response follows the
        // -1.
        if (!path) return -1;
        request->downloadDestinationPath = *path;
        // The bound is the fixed limit, not the stated size: a file given as 100 bytes may bring
        // 10240, and one byte more fails the request.
        request->maxBodyBytes = FZWirelessShareLittleFileSize;
    }
    // The size is kept as decimal text, and dealTryCreateTask reads it back to pick its branch.
    // The name is already the safe one.
    request->userInfo = ValueDictionary{
        {"url", Value(url)}, {"name", Value(name)}, {"size", Value(std::to_string(filesize))}, {"cid", Value(cid)}};
    std::weak_ptr<FZWirelessShareInterface> weak =
        std::static_pointer_cast<FZWirelessShareInterface>(shared_from_this());
    request->didFinish = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->requestFinished(r);
    };
    request->didFail = [weak](const std::shared_ptr<FZWirelessShareHttpRequest>& r) {
        if (auto self = weak.lock()) self->requestFailed(r);
    };
    // The request is not stored in the interface; its own thread keeps it alive, and
    // cancelOpenFolder does not reach it.
    request->startAsynchronous();
    return 0;
}

// Stops the transfer, after which no callback comes. A reply already being parsed is stopped by
// the cancellation flag instead.
void FZWirelessShareInterface::cancelOpenFolder() {
    if (openFolderRequest) openFolderRequest->cancel();
    openFolderRequest.reset();
}

void FZWirelessShareInterface::requestFinished(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    if (request->tag == kTagFolderList) {
        // An older request may finish after a newer one took its place; the comparison keeps the
        // newer one registered.
        if (openFolderRequest == request) openFolderRequest.reset();
        dealRequestFileList(request);
    } else if (request->tag == kTagProbe) {
        dealTryCreateTask(request);
    }
}

// Transport codes are passed on under the interface's error domain, where HTTP statuses are
// reported too: 2 is a time-out, 404 a host's answer. Without a cause the code is -1.
void FZWirelessShareInterface::requestFailed(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    const std::shared_ptr<NSError>& cause = request->error();
    auto error = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, cause ? static_cast<int32_t>(cause->code()) : -1,
                                             cause ? cause->localizedDescription() : std::string());
    std::shared_ptr<FZLogicWirelessShare> module = delegate();
    if (request->tag == kTagProbe) {
        if (module) module->responseCreateWirelessShareTask(error, Value(request->userInfo));
    } else if (request->tag == kTagFolderList) {
        // Released before the flag is tested, so that a cancelled folder request does not stay
        // registered.
        if (openFolderRequest == request) openFolderRequest.reset();
        if (bUICanceled()) return;
        if (module) module->responseRefreshWirelessShareTask(error, Value());
    }
}

// Any status but 200 is an error and leaves the stored list as it was.
void FZWirelessShareInterface::dealRequestFileList(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    if (request->responseStatusCode() != 200) {
        if (bUICanceled()) return;
        auto error =
            NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, request->responseStatusCode(), "服务器响应错误");
        if (std::shared_ptr<FZLogicWirelessShare> module = delegate())
            module->responseRefreshWirelessShareTask(error, Value());
        return;
    }
    // Emptied before the flag is tested, so a cancelled reply also leaves the old folder's entries
    // removed.
    qe_globalClassObject<FZWirelessShareData>()->marWirelessShareFileList.clear();
    if (bUICanceled()) return;
    // A strong reference this time: the interface must outlive the parsing thread and the step
    // posted after it.
    auto self = std::static_pointer_cast<FZWirelessShareInterface>(shared_from_this());
    const std::string host = request->userInfo["host"].stringValue();
    const uint32_t port = static_cast<uint32_t>(request->userInfo["port"].unsignedLongLongValue());
    // The thread gets its own copy of the body and so does not depend on the request.
    auto body = std::make_shared<std::vector<uint8_t>>(request->responseData());
    ++g_parsing;
    std::thread([self, body, host, port] {
        auto list = std::make_shared<std::optional<FZWirelessShareFileList>>(self->parseXmlData(*body, host, port));
        RunLoop::main().performOnMain([self, list] {
            // The flag may have been set after parsing ended, so it is tested once more before the
            // shared data changes.
            if (self->bUICanceled()) return;
            auto data = qe_globalClassObject<FZWirelessShareData>();
            // A reply without a usable entry leaves the stored list untouched, and the module is
            // still answered without an error.
            if (*list) data->marWirelessShareFileList = std::move(**list);
            data->uWirelessShareTotalNum = static_cast<uint32_t>(data->marWirelessShareFileList.size());
            if (std::shared_ptr<FZLogicWirelessShare> module = self->delegate())
                module->responseRefreshWirelessShareTask(nullptr, Value());
        });
        --g_parsing;
    }).detach();
}

// Without a module the answer is dropped.
void FZWirelessShareInterface::dealTryCreateTask(const std::shared_ptr<FZWirelessShareHttpRequest>& request) {
    std::shared_ptr<FZLogicWirelessShare> module = delegate();
    if (module == nullptr) return;
    const int status = request->responseStatusCode();
    const uint64_t size = request->userInfo["size"].unsignedLongLongValue();
    // A host may answer the two bytes asked with 206.
    const bool ok = status == 200 || (status == 206 && size > FZWirelessShareLittleFileSize);
    // A small file was asked for without a range, so 206 is accepted just for the larger ones.
    // Redirects end here as errors too, since the request does not follow them.
    if (!ok) {
        module->responseCreateWirelessShareTask(
            NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, status, "服务器响应错误"), Value());
        return;
    }
    // The same threshold as at the request, so the branch matches what was fetched: a small file
    // is already in the download folder, a larger one has yet to be downloaded.
    if (size > FZWirelessShareLittleFileSize)
        module->responseCreateWirelessShareTask(nullptr, Value(request->userInfo));
    else
        module->responseCreateWirelessShareLittleTask(nullptr, Value(request->userInfo));
}

std::optional<FZWirelessShareFileList> FZWirelessShareInterface::parseXmlData(const std::vector<uint8_t>& data,
                                                                              const std::string& host, uint32_t port) {
    // The upper bound also keeps the size within int for the cast below.
    if (data.empty() || data.size() > kFolderListMaxBytes) return std::nullopt;
    // NONET keeps the parser off the network, and the given encoding overrides the one declared in
    // the document.
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                                  "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc);
    auto cells = std::make_shared<FZWirelessShareFileCellList>();
    FZWirelessShareFileList shared, dirs, files;
    bool any = false;
    bool canceled = false;
    // Looks at direct children of the root only; a "file" nested deeper is not found. An absent
    // root skips the loop.
    for (xmlNode* n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string element(reinterpret_cast<const char*>(n->name));
        const bool isDir = element == "dir";
        if (!isDir && element != "file") continue;
        // Read for each entry, so a long list stops soon after a cancellation. It breaks instead
        // of returning so that the document is still freed.
        if (bUICanceled()) {
            canceled = true;
            break;
        }
        any = true;
        auto cell = std::make_shared<FZWirelessShareFileCellData>();
        cells->fileCellData = cell;
        cell->strTaskName = attribute(n, "name");
        cell->uFileProperty = property(attribute(n, "prop"));
        if (isDir) {
            cell->marParentFilelist = cells->marFileList;
            (cell->uFileProperty == 3 ? shared : dirs).push_back(cell);
        } else {
            cell->iFileType = QECommonKits_FZ::getFileTypeFromName(cell->strTaskName);
            cell->strCid = attribute(n, "cid");
            cell->ullTaskSize = unsignedDecimal(attribute(n, "size"));
            // An address on another host or port leaves both the download and streaming addresses
            // empty, but the file stays in the list. An empty host switches the comparison off.
            const std::string url = attribute(n, "url");
            if (host.empty() || onHost(url, host, port)) {
                cell->strDownloadURL = url;
                cell->strVodURL = convertToVodUrl(url, cell->ullTaskSize);
            }
            cell->strThumbnailURL = attribute(n, "pic");
            files.push_back(cell);
        }
    }
    // The entries hold copies of the text, so nothing points into the document any more.
    xmlFreeDoc(doc);
    if (canceled || !any) return std::nullopt;
    // Folders with property 3 are not sorted and keep the host's order. They come first in the
    // result, then the other folders, then the files.
    std::stable_sort(dirs.begin(), dirs.end(), lessCaseInsensitive);
    std::stable_sort(files.begin(), files.end(), lessCaseInsensitive);
    FZWirelessShareFileList out;
    out.reserve(shared.size() + dirs.size() + files.size());
    out.insert(out.end(), shared.begin(), shared.end());
    out.insert(out.end(), dirs.begin(), dirs.end());
    out.insert(out.end(), files.begin(), files.end());
    return out;
}

std::string FZWirelessShareInterface::convertToVodUrl(const std::string& url, uint64_t fileSize) {
    constexpr std::string_view scheme = "http://";
    constexpr std::string_view marker = ":5162/";
    if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.data(), scheme.size()) != 0) return std::string();
    const std::string low = lower(url);
    const size_t at = low.find(marker, scheme.size());
    if (at == std::string::npos) return std::string();
    const std::string hostPart = url.substr(scheme.size(), at + marker.size() - scheme.size());
    const std::string path = url.substr(at + marker.size());
    return "http://" + std::string(FZWirelessShareUserName) + ":@" + hostPart + std::to_string(fileSize) + "/" + path;
}
