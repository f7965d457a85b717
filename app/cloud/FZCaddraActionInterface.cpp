/*
 * Fetches the user's cloud file list and turns the JSON reply into the entries of the shared
 * FZCaddraData. requestGetUserFileList builds a "list" command and attaches the caller's value to
 * it as user data. The connection callbacks pick out list traffic by its token. A received body
 * goes through parseList, which rewrites the shared lists, and then the file-box logic is told the
 * outcome; a failed connection goes to the logic directly with its error. In both cases the user
 * data travels back with the answer, and a null error means success.
 */
#include "cloud/FZCaddraActionInterface.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloud/FZCaddraProtocol.h"
#include "cloud/FZCaddraSettings.h"
#include "cloud/FZLogicCaddra.h"
#include "core/FZCaddraData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QEHttpManager.h"

using json = nlohmann::json;
using namespace FZCaddraProtocol;

namespace {

// Marks list requests so that both connection callbacks can recognise them; traffic with another
// token is ignored there.
constexpr int kListToken = 0;
constexpr double kListTimeout = 30.0;

// Trailing slashes are dropped first, so "/a/b/" gives "b". The size check keeps a lone "/" from
// being trimmed, and it then gives an empty string.
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Looks for the dot in the last component alone, so "a.b/c" has no extension. The result has no
// dot: "x/photo.jpg" gives "jpg", and a name ending in a dot gives an empty string.
std::string extensionOf(const std::string& name) {
    const std::string last = lastPathComponent(name);
    const size_t dot = last.find_last_of('.');
    return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

}  // namespace

std::shared_ptr<FZCaddraActionInterface> FZCaddraActionInterface::defaultCaddraActionInterface() {
    return qe_globalClassObject<FZCaddraActionInterface>();
}

// A logic set on this object takes precedence over the logic centre's. The result is null when
// neither is available, so callers must test it.
std::shared_ptr<FZLogicCaddra> FZCaddraActionInterface::caddraLogic() const {
    if (logic_) return logic_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->caddraLogic : nullptr;
}

// Each text value is URL-encoded on its own, so that a "&" or "=" inside a name or id cannot split
// the query.
std::string FZCaddraActionInterface::thumbnailAddress(uint64_t userId, const std::string& gcid,
                                                      const std::string& nodeId, const std::string& section,
                                                      const std::string& revision, const std::string& storageType,
                                                      const std::string& ext) {
    return "http://" + FZCaddraSettings::thumbnailHost() + "/img?ui=" + std::to_string(userId) +
           "&g=" + qe_urlEncodedString(gcid) + "&n=" + qe_urlEncodedString(nodeId) +
           "&scn=" + qe_urlEncodedString(section) + "&r=" + qe_urlEncodedString(revision) +
           "&st=" + qe_urlEncodedString(storageType) + "&si=" + qe_urlEncodedString(ext) + "&t=6&s=X160";
}

// Expects an array of exactly three values: the second is the path and the third is handed back
// with the answer, while the first is not read. On -1 nothing was sent and the logic gets no
// answer; 0 means the request was passed on, with the result still to come.
int32_t FZCaddraActionInterface::requestGetUserFileList(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() != 3) return -1;
    const std::string path = (*items)[1].stringValue();
    auto request = commandRequest("list", json{{"node", {{"path", path}, {"ordeby", "last_modified"}, {"desc", 1}}}},
                                  true, kListToken, kListTimeout);
    if (!request) return -1;
    request->setUserData((*items)[2]);
    // shared_from_this needs this object to be owned by a shared_ptr already.
    auto self = std::dynamic_pointer_cast<FZCaddraActionInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
    return 0;
}

bool FZCaddraActionInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                                     const std::vector<uint8_t>& data) {
    if (response && response->token == kListToken) rspGetCaddraFileList(response, data);
    return true;
}

bool FZCaddraActionInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                                 const std::shared_ptr<NSError>& error) {
    // A connection failure skips parseList, so the lists already held stay as they were.
    if (!request || request->token() != kListToken) return true;
    if (std::shared_ptr<FZLogicCaddra> logic = caddraLogic())
        logic->responseGetUserFileList(error, request->userData());
    return true;
}

void FZCaddraActionInterface::rspGetCaddraFileList(const std::shared_ptr<QEHttpResponse>& response,
                                                   const std::vector<uint8_t>& data) {
    // Parsing comes before the notice, so the logic finds the shared lists already updated when it
    // is called.
    std::shared_ptr<NSError> error = parseList(data);
    if (std::shared_ptr<FZLogicCaddra> logic = caddraLogic())
        logic->responseGetUserFileList(error, response ? response->userData : Value());
}

// Returns null on success, otherwise the error to report.
std::shared_ptr<NSError> FZCaddraActionInterface::parseList(const std::vector<uint8_t>& data) {
    json root;
    int64_t status = 0;
    if (std::shared_ptr<NSError> error = readReply(data, &root, &status)) return error;
    // Status 304 counts as success and returns before the shared data is touched, so the earlier
    // lists remain valid.
    if (status == 304) return nullptr;
    const json* self = member(&root, "self_info");
    if (self == nullptr) return interfaceError(FZInterfaceErrorMissingField, kMissingSelfInfo);
    std::shared_ptr<FZCaddraData> caddra = qe_globalClassObject<FZCaddraData>();
    caddra->ullCloudUsedSpace = unsigned64(member(self, "size")).value_or(0);
    const json* nodes = arrayMember(&root, "child_nodes");
    if (nodes == nullptr) return interfaceError(FZInterfaceErrorMissingField, kMissingChildNodes);
    // The old entries are dropped only once child_nodes has been found; a reply rejected before
    // this point leaves them in place.
    caddra->marCaddraList.clear();
    caddra->marFailedList.clear();
    const uint64_t userId = qe_globalClassObject<FZUserData>()->ullUserId;
    for (const json& node : *nodes) {
        const std::optional<int64_t> type = integer(member(&node, "type"));
        // Nodes of type 2 are passed over before the field check, so they may lack the other
        // fields. A node without a type is not skipped and fails that check.
        if (type && *type == 2) continue;
        const std::optional<std::string> name = text(member(&node, "name"));
        const std::optional<uint64_t> size = unsigned64(member(&node, "size"));
        const std::optional<std::string> url = text(member(&node, "url"));
        const std::optional<std::string> nodeId = text(member(&node, "nodeid"));
        const std::optional<uint64_t> modified = unsigned64(member(&node, "last_modified"));
        const std::optional<int64_t> nodeStatus = integer(member(&node, "status"));
        const std::optional<std::string> cid = text(member(&node, "cid"));
        const std::optional<std::string> gcid = text(member(&node, "gcid"));
        // One listed node lacking any of these fields turns the whole reply into an error.
        if (!type || !name || !size || !url || !nodeId || !modified || !nodeStatus || !cid || !gcid)
            return interfaceError(FZInterfaceErrorMissingField, kMissingNodeField);
        auto entry = std::make_shared<FZCaddraCellData>();
        entry->strFileName = lastPathComponent(*name);
        entry->ullFileSize = *size;
        entry->strURL = *url;
        entry->strNodeId = *nodeId;
        entry->ullLastModifiedTime = *modified;
        entry->iStatus = static_cast<int>(*nodeStatus);
        entry->strCid = *cid;
        entry->strGcid = *gcid;
        entry->iType = QECommonKits_FZ::getFileTypeFromName(*name);
        // Pictures alone get a thumbnail address. The section, revision and storage type it uses
        // are not among the required fields above.
        if (entry->iType == QECommonKits_FZ::FZFileTypePicture)
            entry->strThumURL = thumbnailAddress(userId, *gcid, *nodeId, valueText(member(&node, "section")),
                                                 valueText(member(&node, "xbase_revision")),
                                                 valueText(member(&node, "storage_type")), extensionOf(*name));
        (entry->iStatus != 0 ? caddra->marFailedList : caddra->marCaddraList).push_back(std::move(entry));
    }
    // Newest first; entries of equal time keep the platform's order.
    const auto newer = [](const std::shared_ptr<FZCaddraCellData>& a, const std::shared_ptr<FZCaddraCellData>& b) {
        // Must stay a strict comparison, as std::stable_sort requires. Times 5, 9, 5 become 9, 5,
        // 5, with the two fives in reply order.
        return a->ullLastModifiedTime > b->ullLastModifiedTime;
    };
    std::stable_sort(caddra->marCaddraList.begin(), caddra->marCaddraList.end(), newer);
    std::stable_sort(caddra->marFailedList.begin(), caddra->marFailedList.end(), newer);
    return nullptr;
}
