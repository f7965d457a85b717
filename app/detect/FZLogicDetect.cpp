/*
 * Asks the engine which resources a page offers, keeps the findings in shared data objects and
 * turns chosen resources or file lists into offline tasks. The engine answers through a callback
 * whose result is copied, passed to the main thread, used to fetch resource ids and then announced
 * by notification. Building the resource list from those ids is a separate step: it belongs after
 * that announcement and before any call that takes a list index. Page-load decisions and the
 * matching of resources to existing offline tasks work on the same shared data.
 */
#include "detect/FZLogicDetect.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <new>

#include "account/FZLogicAuthority.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZNotBuilt.h"
#include "core/FZOstrelData.h"
#include "core/FZOzr.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/OTPomreyXMLParser.h"
#include "core/QECommonKits_FZ.h"
#include "offline/FZLogicOstrel.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

// The name is both posted and observed below, so failures raised here reach listeners the same way
// as replies to a creation request.
constexpr const char* kCreatOstrelTask = "rspCreatOstrelTask:";
constexpr int64_t kEventWebDetect = 26;

constexpr const char* kRequestFailed = "请求嗅探失败!";
constexpr const char* kDetectFailed = "嗅探失败!";
constexpr const char* kResourcesFailed = "获取嗅探资源失败";
constexpr const char* kNoMemory = "内存分配失败";
constexpr const char* kOstrelFull = "离线空间已满";

// Link kinds of the engine's records.
constexpr int kLinkKelvash = 2;
constexpr int kLinkEd2k = 3;
constexpr int kLinkMagnet = 4;
constexpr int kLinkTorrent = 5;

// The engine reports this when the same page is being detected already.
constexpr int32_t kOzrBusy = 102403;

// Guards g_portal. The getter returns a copy, so the text stays valid after the lock is released
// even if another thread sets a new address.
std::mutex g_settingsMutex;
std::string g_portal = "http://download.nimbera.invalid";

// The module that asked for the last detection: the engine's callback
// reaches it through the main queue.
std::mutex g_ownerMutex;
// Weak, so a pending detection does not keep the module alive. A later request replaces the owner,
// and callbacks that arrive after that go to the newer module.
std::weak_ptr<FZLogicDetect> g_owner;

// Strict check that walks one sequence at a time: the lead byte gives the number of continuation
// bytes and the first bits of the code point, and each continuation byte adds six bits. E4 BD A0
// gives 4, then 0x13D, then 0x4F60, which is accepted. Empty text counts as UTF-8.
bool isUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is rejected, and this test also keeps the
            // read below inside the view.
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// GB18030 to UTF-8; nothing when the bytes are not GB18030.
std::optional<std::string> fromGb18030(std::string_view s) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in(s);
    // Four output bytes per input byte is more than GB18030 text can need in UTF-8, so the
    // conversion cannot run out of room. The extra four keep the buffer non-empty for empty input.
    std::string out(in.size() * 4 + 4, '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    const size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    // Input left over, such as half a character at the end, fails the whole conversion instead of
    // returning a shortened text.
    if (rc == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    // outLeft is the unused room, so the difference is the number of bytes written.
    out.resize(out.size() - outLeft);
    return out;
}

// Reads a fixed-width engine field that may fill its whole width without a terminating zero:
// strnlen stops at the capacity. A null field gives an empty string.
std::string fixedText(const char* field, size_t capacity) {
    return field != nullptr ? std::string(field, strnlen(field, capacity)) : std::string();
}

std::shared_ptr<FZDetectData> detectData() { return qe_globalClassObject<FZDetectData>(); }

}  // namespace

// ---------------------------------------------------------------- settings and collaborators

void FZLogicDetect::setDownloadPortalAddress(std::string address) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_portal = std::move(address);
}

std::string FZLogicDetect::downloadPortalAddress() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_portal;
}

FZLogicDetect::~FZLogicDetect() {
    // The observer registered for a creation reply captures a raw this, so it has to be gone
    // before the object is.
    if (observingCreate_) NSNotificationCenter::defaultCenter().removeObserver(this, kCreatOstrelTask);
}

// A collaborator set on the module wins; otherwise the one in the logic centre is looked up on
// each call. The result is null while the centre or its logic layer does not exist, so callers
// have to check it.
std::shared_ptr<FZLogicAuthority> FZLogicDetect::authorityLogic() const {
    if (authority_) return authority_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->authorityLogic : nullptr;
}

std::shared_ptr<FZLogicReport> FZLogicDetect::reportLogic() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

std::shared_ptr<FZDetectOstrelService> FZLogicDetect::ostrelService() const {
    if (ostrel_) return ostrel_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    if (!core || !core->logicLayer || !core->logicLayer->ostrelLogic) return nullptr;
    // A new adapter is made on each call. It locks the offline logic anew for each request, so it
    // copes with that logic having gone away in the meantime.
    return std::make_shared<FZDetectOstrelLogicService>(core->logicLayer->ostrelLogic);
}

void FZDetectOstrelLogicService::reqCreateOstrelTaskByParam(const ValueArray& param) {
    if (std::shared_ptr<FZLogicOstrel> logic = logic_.lock()) {
        logic->reqCreateOstrelTaskByParam(Value(param));
        return;
    }
    // With the offline logic gone, the failure is posted under the reply's name, so whoever waits
    // for the creation reply still gets an answer. It is posted before this call returns, so an
    // observer has to be registered before the request is made.
    NSNotificationCenter_FZ::postNotificationName(
        kCreatOstrelTask,
        Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorCreateOstrelTask, kFZNotBuilt)), nullptr);
}

void FZDetectOstrelLogicService::reqCreateMutiOstrelTaskByParam(const ValueArray& items) {
    std::shared_ptr<FZLogicOstrel> logic = logic_.lock();
    // Unlike the single request above, a batch without the offline logic ends silently: no
    // notification is posted.
    if (!logic) return;
    // A file list's items are [name, link, size]; the offline logic's batch
    // takes an array element as its [name, link] creation parameter, so the
    // fields after the link are left behind. Other elements go as they are.
    ValueArray batch;
    batch.reserve(items.size());
    for (const Value& item : items) {
        const ValueArray* fields = item.array();
        if (fields != nullptr && fields->size() > 2 && (*fields)[0].isString() && (*fields)[1].isString()) {
            batch.push_back(Value(ValueArray{(*fields)[0], (*fields)[1]}));
        } else {
            batch.push_back(item);
        }
    }
    logic->reqCreateMutiOstrelTaskByParam(Value(std::move(batch)));
}

bool FZDetectOstrelLogicService::isBtTorrentUrlInOstrel(const std::string& link) {
    std::shared_ptr<FZLogicOstrel> logic = logic_.lock();
    return logic && logic->isBtTorrentUrlInOstrel(link);
}

void FZLogicDetect::report(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(event);
}

// ---------------------------------------------------------------- detection

void detect_resource_callback(const void* result) {
    if (result == nullptr) return;
    // The owner is locked inside a short scope so that the mutex is free again before the work is
    // queued.
    std::shared_ptr<FZLogicDetect> owner;
    {
        std::lock_guard<std::mutex> lock(g_ownerMutex);
        owner = g_owner.lock();
    }
    if (!owner) return;
    const auto* bytes = static_cast<const uint8_t*>(result);
    // The bytes are copied here because the queued block runs later, when the engine's result
    // buffer may no longer be valid.
    std::vector<uint8_t> copy(bytes, bytes + sizeof(OZR_DETECT_RESULT));
    std::weak_ptr<FZLogicDetect> weak = owner;
    // Never waits for the main thread: it may be waiting inside the engine.
    RunLoop::main().performOnMain([weak, copy = std::move(copy)] {
        // The block holds the module weakly, so an answer for a module destroyed in the meantime
        // is dropped.
        if (std::shared_ptr<FZLogicDetect> module = weak.lock()) module->responseDetectResource(copy);
    });
}

// Listeners tell the outcome by the length of the parameter: [url] means success, including a page
// with no resources, and [url, error] means failure.
void FZLogicDetect::postDetect(const std::string& url, const std::shared_ptr<NSError>& error) {
    ValueArray parameter{Value(url)};
    if (error) parameter.push_back(Value(error));
    NSNotificationCenter_FZ::postNotificationName(FZDetectNotificationDetectResource, Value(std::move(parameter)),
                                                  this);
}

void FZLogicDetect::reqDetectResource(const std::string& url) {
    qe_globalClassObject<FZReportData>()->strURL = url;
    report(kEventWebDetect);
    // The old ids are dropped before the engine is asked, so a failed request cannot leave the
    // previous page's ids behind.
    detectData()->marDetectResourceIDList.clear();
    {
        std::lock_guard<std::mutex> lock(g_ownerMutex);
        // The owner is set before the engine call because the callback may come before that call
        // returns. shared_from_this requires the module to be held by a shared_ptr.
        g_owner = std::static_pointer_cast<FZLogicDetect>(shared_from_this());
    }
    uint32_t jobId = 0;
    const int32_t rc = FZOzr().ozr_detect_resource(url.c_str(), 0, detect_resource_callback, &jobId);
    // A busy engine is not reported as an error: the detection already running for the page is
    // left to deliver the result. The other non-zero codes are posted at once, since no callback
    // is expected for them.
    if (rc == 0 || rc == kOzrBusy) return;
    postDetect(url, NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kRequestFailed));
}

void FZLogicDetect::responseDetectResource(const std::vector<uint8_t>& data) {
    // A block shorter than the engine's structure is ignored, which keeps the memcpy below inside
    // the data. Copying into a local structure also avoids reading it through a possibly
    // misaligned byte pointer.
    if (data.size() < sizeof(OZR_DETECT_RESULT)) return;
    OZR_DETECT_RESULT result{};
    std::memcpy(&result, data.data(), sizeof result);
    const std::string url = fixedText(result.page_url, sizeof result.page_url);
    if (result.result != 0) {
        postDetect(url, NSError_FZ::errorWithDomain(FZLogicErrorDomain, result.result, kDetectFailed));
        return;
    }
    uint32_t count = 0;
    // The ids are fetched in two calls: with a null buffer the engine only reports the count, and
    // the second call fills a buffer of that size.
    int32_t rc = FZOzr().ozr_get_detect_result(url.c_str(), nullptr, &count);
    if (rc != 0) {
        postDetect(url, NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kResourcesFailed));
        return;
    }
    auto data_ = detectData();
    // Finding nothing is a success: listeners get the address without an error, and the id list is
    // empty.
    if (count == 0) {
        data_->marDetectResourceIDList.clear();
        postDetect(url, nullptr);
        return;
    }
    std::vector<uint32_t> ids;
    try {
        // The size comes from the engine, so a failed allocation is turned into an error
        // notification instead of escaping as an exception.
        ids.assign(count, 0);
    } catch (const std::bad_alloc&) {
        postDetect(url, NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNoMemory, kNoMemory));
        return;
    }
    rc = FZOzr().ozr_get_detect_result(url.c_str(), ids.data(), &count);
    if (rc != 0) {
        postDetect(url, NSError_FZ::errorWithDomain(FZOzrErrorDomain, rc, kResourcesFailed));
        return;
    }
    // The second call may change the count. If 5 ids were announced and 3 delivered, the two
    // unused zeros are cut off; if 8 are now reported, the list stays at the 5 that had room.
    ids.resize(std::min<size_t>(count, ids.size()));
    data_->marDetectResourceIDList = std::move(ids);
    postDetect(url, nullptr);
}

// UTF-8 is tried first because many UTF-8 byte sequences also decode as GB18030, into wrong
// characters. An empty field passes as UTF-8 and comes back empty; the unknown-name text is used
// only when neither encoding fits.
std::string FZLogicDetect::resourceName(const char* field, size_t capacity) {
    const std::string raw = fixedText(field, capacity);
    if (isUtf8(raw)) return raw;
    std::optional<std::string> gb = fromGb18030(raw);
    if (gb && !gb->empty()) return *gb;
    return FZDetectUnknownFileName;
}

std::string FZLogicDetect::resourceLink(const char* field, size_t capacity) {
    // The platform's C-string encoding is UTF-8 as well: a link that is not
    // UTF-8 text, or an empty one, cannot be shown.
    const std::string raw = fixedText(field, capacity);
    if (!raw.empty() && isUtf8(raw)) return raw;
    return FZDetectBadUrl;
}

// Rebuilds the resource list from the ids of the last detection and returns 0, or -1 when there
// are no ids or the engine cannot describe one of them. In the latter case the entries built
// before the failing id stay in the list, so callers should go by the return value.
int FZLogicDetect::getDetectResourceListInfoFromOZR() {
    auto data = detectData();
    data->marDetectResourceList.clear();
    if (data->marDetectResourceIDList.empty()) return -1;
    const std::vector<uint32_t> ids = data->marDetectResourceIDList;
    for (uint32_t id : ids) {
        OZR_DETECT_RESOURCE_INFO info{};
        if (FZOzr().ozr_get_detect_resource_info(id, &info) != 0) return -1;
        auto r = std::make_shared<FZDetectResourceData>();
        r->numResourceID = id;
        r->strResourceName = resourceName(info.name, sizeof info.name);
        r->strResourceURL = resourceLink(info.url, sizeof info.url);
        r->ullResourceSize = info.file_size;
        r->enumResourceType = QECommonKits_FZ::getFileTypeFromName(r->strResourceName);
        r->enumFZURLType = static_cast<int>(info.link_kind);
        // For a torrent the offline logic is asked whether it has the link already; for the other
        // kinds the engine's own state decides. Without an offline service a torrent counts as not
        // downloaded.
        if (r->enumFZURLType == kLinkTorrent) {
            std::shared_ptr<FZDetectOstrelService> ostrel = ostrelService();
            r->bResourceDownloaded = ostrel && ostrel->isBtTorrentUrlInOstrel(r->strResourceURL);
        } else {
            r->bResourceDownloaded = info.state == 2;
        }
        data->marDetectResourceList.push_back(std::move(r));
    }
    return 0;
}

void FZLogicDetect::clearDetectResourceList() {
    auto data = detectData();
    data->marDetectResourceList.clear();
    data->marDetectResourceIDList.clear();
}

bool FZLogicDetect::urlDownloadable(const std::string& url) {
    // Only a return of exactly 1 means yes, so any other code from the engine reads as not
    // downloadable.
    return FZOzr().ozr_is_url_downloadable(url.c_str()) == 1;
}

// ---------------------------------------------------------------- page-load policy

bool FZLogicDetect::logicDetect_webViewShouldStartLoadWithURL(const std::string& url) {
    if (url == sentinelPageUrl()) return false;
    // A file-list address carries data rather than a page: its content is handed on as a side
    // effect, and the load is refused whether or not the content could be used.
    if (url.rfind(FZDetectFileListPrefix, 0) == 0) {
        handleFileList(url);
        return false;
    }
    return !isInBlackList(url);
}

void FZLogicDetect::handleFileList(const std::string& url) {
    // "http://filelist", one separator character, the escaped document.
    const std::optional<std::string> text = qe_urlDecodedString(url);
    // The prefix has 15 characters and the separator is the 16th, so the document starts at offset
    // 16. Text of 16 bytes or less holds no document.
    if (!text || text->size() <= 16) return;
    const std::string document = text->substr(16);
    // Page content controls this text, so its size is limited before parsing and the number of
    // items after it. A list over either limit is dropped whole, not shortened.
    if (document.size() > kFileListMaxBytes) return;
    OTPomreyXMLParser parser;
    parser.createXMLParserWithString(document);
    const std::optional<std::vector<OTPomreyXMLParser::Item>> items = parser.parse();
    if (!items || items->empty() || items->size() > kFileListMaxItems) return;
    ValueArray batch;
    batch.reserve(items->size());
    for (const OTPomreyXMLParser::Item& item : *items) {
        ValueArray fields;
        for (const std::string& f : item) fields.push_back(Value(f));
        batch.push_back(Value(std::move(fields)));
    }
    // The items are only offered to the delegate here; no task is created by this method. Without
    // a live delegate the list is dropped.
    if (std::shared_ptr<FZLogicDetectFileListDelegate> browser = fileListDelegate_.lock()) {
        browser->detectLogicDidReceiveFileList(batch);
    }
}

bool FZLogicDetect::isInBlackList(const std::string* url) {
    if (url == nullptr) return false;
    for (const std::string& entry : detectData()->marDetectForbidenUrlList) {
        // An entry matches anywhere in the address, not just in the host. Entries must not be
        // empty, since an empty string is found in every address.
        if (url->find(entry) != std::string::npos) return true;
    }
    return false;
}

// ---------------------------------------------------------------- offline tasks

void FZLogicDetect::reqCreateOstrelTaskByResource(uint32_t index) {
    auto data = detectData();
    if (index >= data->marDetectResourceList.size()) return;
    // Remembered for the reply, which carries no index: rspCreatOstrelTask uses it to find the
    // resource to mark.
    selectedIndex = index;
    std::shared_ptr<FZLogicAuthority> authority = authorityLogic();
    // A missing authority logic is treated like a refusal, so no task is created without a
    // positive answer. This happens before the observer is added, so the failure posted here
    // registers nothing.
    if (!authority || !authority->ostrelRenewalAndCreatLimit()) {
        NSNotificationCenter_FZ::postNotificationName(
            kCreatOstrelTask,
            Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorOstrelSpaceFull, kOstrelFull)), this);
        return;
    }
    const std::shared_ptr<FZDetectResourceData>& resource = data->marDetectResourceList[index];
    // Names can be empty, because an empty engine field is kept as it is, so the task gets a
    // substitute name.
    const std::string name = resource->strResourceName.empty() ? FZDetectUnnamedTaskName : resource->strResourceName;
    const ValueArray param{Value(name), Value(resource->strResourceURL)};
    // The observer has to be in place before the request, since the reply may be posted during the
    // call. The flag prevents a second registration while an earlier reply is still pending.
    if (!observingCreate_) {
        observingCreate_ = true;
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { rspCreatOstrelTask(n); }, kCreatOstrelTask);
    }
    qe_globalClassObject<FZReportData>()->iActionPromoter = 1;
    std::shared_ptr<FZDetectOstrelService> ostrel = ostrelService();
    if (!ostrel) {
        // Without the offline logic nothing can be created.
        NSNotificationCenter_FZ::postNotificationName(
            kCreatOstrelTask,
            Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorCreateOstrelTask, kFZNotBuilt)), this);
        return;
    }
    ostrel->reqCreateOstrelTaskByParam(param);
}

void FZLogicDetect::rspCreatOstrelTask(const NSNotification& notification) {
    // The observer serves one reply only. It is removed on failure as well, so replies to
    // creations started elsewhere do not mark a resource here afterwards.
    if (observingCreate_) {
        observingCreate_ = false;
        NSNotificationCenter::defaultCenter().removeObserver(this, kCreatOstrelTask);
    }
    // A nil parameter means success; anything else is an error, and the resource stays unmarked.
    if (!NSNotification_FZ::parameter(notification).isNil()) return;
    auto data = detectData();
    // The list may have been cleared or rebuilt while the request was running, so the index is
    // checked again.
    if (selectedIndex >= data->marDetectResourceList.size()) return;
    const std::shared_ptr<FZDetectResourceData>& resource = data->marDetectResourceList[selectedIndex];
    resource->bResourceDownloaded = true;
    // The new task's id is not in the notification but in the shared data, so it has to be stored
    // there before the reply is posted.
    resource->ullOstrelTaskId = data->ullOstrelTaskIdCreated;
}

std::string FZLogicDetect::kelvashOriginUrl(const std::string& link) {
    static constexpr size_t kScheme = 10;  // "kelvash://"
    if (link.size() <= kScheme) return std::string();
    std::string payload = link.substr(kScheme);
    // A trailing "/" is no part of the Base64 text (the engine drops it too).
    if (!payload.empty() && payload.back() == '/') payload.pop_back();
    const std::string decoded = QECommonKits_FZ::base64DecodeFixed(payload);
    if (decoded.size() < 4) return std::string();
    return decoded.substr(2, decoded.size() - 4);
}

// Looks for the resource's task in three places, cheapest first: the id stored on the resource,
// the engine, then the offline list by address. A found id is stored on the resource, so the next
// call returns at once. 0 means no task.
uint64_t FZLogicDetect::ostrelTaskIdByResourceData(const std::shared_ptr<FZDetectResourceData>& resource) {
    if (!resource) return 0;
    if (resource->ullOstrelTaskId != 0) return resource->ullOstrelTaskId;
    OZR_OSTREL_URL_QUERY query{};
    std::string hash;
    const std::string& link = resource->strResourceURL;
    if (resource->enumFZURLType == kLinkMagnet || resource->enumFZURLType == kLinkTorrent) {
        std::string key;
        if (resource->enumFZURLType == kLinkMagnet) {
            key = QECommonKits_FZ::getEigenvalueByUrlOrPath(link);
        } else {
            const size_t slash = link.rfind('/');
            const std::string file = slash == std::string::npos ? link : link.substr(slash + 1);
            key = QECommonKits_FZ::getEigenvalueByUrlOrPath(qe_globalClassObject<FZAppData>()->strBufferPath + "/" +
                                                            file);
        }
        // Without a key there is nothing to ask the engine for, and the search ends here without
        // trying the offline list.
        if (key.empty()) return 0;
        hash = key.substr(0, 40);
        query.kind = 1;
        std::snprintf(query.hash_text, sizeof query.hash_text, "%s", hash.c_str());
    } else {
        query.kind = resource->enumFZURLType == kLinkEd2k ? 4 : 0;
        // The query only points into the resource's link, so that string must stay unchanged until
        // the engine call below returns.
        query.url = link.c_str();
        query.url_len = static_cast<uint32_t>(link.size());
    }
    uint64_t taskId = 0;
    if (FZOzr().ozr_ostrel_get_task_id_by_url(&query, &taskId) == 0 && taskId != 0) {
        resource->ullOstrelTaskId = taskId;
        return taskId;
    }
    std::string origin = link;
    if (resource->enumFZURLType == kLinkKelvash) {
        const std::string wrapped = kelvashOriginUrl(link);
        // The offline list is compared by unpacked address, so a wrapped link would not match as
        // it stands. If unpacking fails, the link itself is compared.
        if (!wrapped.empty()) origin = wrapped;
    }
    for (const auto& cell : qe_globalClassObject<FZOstrelData>()->marOstrelList) {
        if (cell && cell->strOriginURL == origin) {
            resource->ullOstrelTaskId = cell->ullTaskId;
            return cell->ullTaskId;
        }
    }
    return 0;
}

// Gives the position of the resource's task in the offline list. FZLogicErrorNotFound stands for a
// bad index, a resource not marked as downloaded, or a task that is not in the list, so callers
// have to test for it before using the result as an index.
int FZLogicDetect::ostrelIndexByCreatedTask(uint32_t index) {
    auto data = detectData();
    if (index >= data->marDetectResourceList.size()) return FZLogicErrorNotFound;
    std::shared_ptr<FZDetectResourceData> resource = data->marDetectResourceList[index];
    if (!resource->bResourceDownloaded) return FZLogicErrorNotFound;
    if (resource->ullOstrelTaskId == 0) resource->ullOstrelTaskId = ostrelTaskIdByResourceData(resource);
    return ostrelIndexByOstrelTaskId(resource->ullOstrelTaskId);
}

int FZLogicDetect::ostrelIndexByOstrelTaskId(uint64_t taskId) {
    // 0 stands for no task, so it is refused before the search and cannot match a list entry whose
    // id is still 0.
    if (taskId == 0) return FZLogicErrorNotFound;
    const auto& list = qe_globalClassObject<FZOstrelData>()->marOstrelList;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] && list[i]->ullTaskId == taskId) return static_cast<int>(i);
    }
    return FZLogicErrorNotFound;
}

void FZLogicDetect::createPomreyTask(const ValueArray& items) {
    // Set before the batch is handed over, so the report data already tells this path from a
    // single resource's creation, which sets 1.
    qe_globalClassObject<FZReportData>()->iActionPromoter = 2;
    if (std::shared_ptr<FZDetectOstrelService> ostrel = ostrelService()) ostrel->reqCreateMutiOstrelTaskByParam(items);
}

void FZLogicDetect::createMutliOstrelTask(const ValueArray& items) {
    if (std::shared_ptr<FZDetectOstrelService> ostrel = ostrelService()) ostrel->reqCreateMutiOstrelTaskByParam(items);
}

// Splits the text at each "|" and drops the first part: "a|x|y" becomes the batch [x, y]. Text
// without a bar gives a single part and creates nothing. Empty parts are kept, so "a||y" passes an
// empty string and y.
void FZLogicDetect::createMutliTask(const std::string& links) {
    ValueArray parts;
    size_t start = 0;
    while (true) {
        const size_t bar = links.find('|', start);
        parts.push_back(Value(links.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (parts.size() < 2) return;
    createMutliOstrelTask(ValueArray(parts.begin() + 1, parts.end()));
}
