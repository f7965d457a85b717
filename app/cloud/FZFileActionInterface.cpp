/*
 * Drives an upload and its companion commands. The reply to requestAddFile fills the shared
 * FZUploadData record with address, node and transaction; uploadFile builds its address and cookie
 * from that record, and the replies to requestQuery write progress, speed and state back into it.
 * Commands go through the HTTP manager, and their token later selects the parser, while the file's
 * bytes travel over a separate curl connection that reports no outcome. Parsed replies end in a
 * call to the logic module or the upload module, with nil or the error.
 */
#include "cloud/FZFileActionInterface.h"

#include <curl/curl.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cloud/FZCaddraProtocol.h"
#include "cloud/FZCaddraSettings.h"
#include "cloud/FZLogicCaddra.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZModularManager.h"
#include "core/FZModularUpload.h"
#include "core/FZSupportCore.h"
#include "core/FZUploadData.h"
#include "core/FZUserData.h"
#include "core/QEHttpRequest_FZ.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"

using json = nlohmann::json;
using namespace FZCaddraProtocol;

namespace {

constexpr double kCommandTimeout = 5.0;
constexpr double kQueryTimeout = 128.0;

// The slot has no lock of its own, so everything that reads or replaces the client must run on one
// thread.
std::shared_ptr<FZFileActionInterface>& shared() {
    static std::shared_ptr<FZFileActionInterface> client;
    return client;
}

std::shared_ptr<FZUploadData> uploadData() { return qe_globalClassObject<FZUploadData>(); }

// The first action of a commit reply; null when "actions" is missing, not an
// array or empty.
const json* firstAction(const json& root) {
    // Element 0 is enough because each commit built here carries a single action. The result
    // points into root and is valid only as long as root is.
    const json* actions = arrayMember(&root, "actions");
    return actions == nullptr || actions->empty() ? nullptr : &(*actions)[0];
}

}  // namespace

// One transfer: a POST of the bytes on a thread of its own, stopped at the
// next progress callback once cancelled. The thread is joined when the
// connection goes.
class FZFileActionInterface::Connection {
  public:
    // The connection owns its address, headers and bytes, so later changes to the upload record
    // cannot reach a transfer under way.
    Connection(std::string url, std::vector<std::string> headers, std::vector<uint8_t> body)
        : url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)) {
        // Started in the body and not in the initialiser list, so that both flags exist before
        // run() reads them.
        thread_ = std::thread([this] { run(); });
    }
    // Blocks the caller until run() has returned, which after a cancel takes until curl next calls
    // onProgress. Without the join, destroying a joinable std::thread would terminate the program.
    ~Connection() {
        cancel();
        if (thread_.joinable()) thread_.join();
    }
    void cancel() { cancelled_.store(true); }
    // True once the thread's work is over, whatever the outcome: a completed, failed or cancelled
    // transfer, or no curl handle at all.
    bool finished() const { return finished_.load(); }

  private:
    // Runs on the transfer thread while cancel() comes from another, hence the atomic flag. A
    // non-zero result makes curl abort the transfer.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Connection*>(self)->cancelled_.load() ? 1 : 0;
    }
    // Discards the reply body but reports it as consumed: a smaller count would make curl fail the
    // transfer, and with no callback curl would write the body to standard output.
    static size_t onBody(char*, size_t size, size_t count, void*) { return size * count; }

    void run() {
        CURL* curl = curl_easy_init();
        if (curl != nullptr) {
            struct curl_slist* list = nullptr;
            for (const std::string& h : headers_) list = curl_slist_append(list, h.c_str());
            // An empty "Expect:" removes the header curl may add to larger POSTs by itself, which
            // would hold the body back while waiting for a "100 Continue".
            list = curl_slist_append(list, "Expect:");
            curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
            // The address comes from a reply, so curl is held to the two web schemes and refuses
            // others, such as file.
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            // Keeps curl from using signals for its timeouts, which do not work reliably in a
            // program with several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // Loopback hosts bypass a proxy set in the environment; this list takes the place of
            // the no_proxy variable.
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // curl keeps only this pointer and makes no copy, so body_ must stay unchanged until
            // curl_easy_perform returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
            // The explicit size is needed because file bytes may contain zeros; without it curl
            // would measure the body as a C string.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 24L);
            // Together with the next option this gives up after 24 s below 1 byte per second.
            // There is no limit on the total time, so a large file may take as long as it needs
            // while bytes keep moving.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 24L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
            // Progress callbacks are off by default; without this 0, onProgress would not run and
            // cancel() would have no effect.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            // The result code is not kept. How the upload fares is learned from the replies to
            // requestQuery.
            curl_easy_perform(curl);
            // curl does not copy the header list, so it can be freed only after the transfer has
            // ended.
            curl_slist_free_all(list);
            curl_easy_cleanup(curl);
        }
        finished_.store(true);
    }

    std::string url_;
    std::vector<std::string> headers_;
    std::vector<uint8_t> body_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

FZFileActionInterface::FZFileActionInterface() = default;

// Releases conn, and with its last reference goes through the Connection destructor, so this can
// wait for a running transfer to stop.
FZFileActionInterface::~FZFileActionInterface() = default;

std::shared_ptr<FZFileActionInterface> FZFileActionInterface::defaultFileActionInterface() {
    if (shared() == nullptr) {
        shared() = std::make_shared<FZFileActionInterface>();
        addAppEnvironmentResetStep("FZFileActionInterface", [] { shared() = nullptr; });
    }
    return shared();
}

void FZFileActionInterface::setDefaultFileActionInterface(std::shared_ptr<FZFileActionInterface> client) {
    // Null only empties the slot; the next call of defaultFileActionInterface builds a new client.
    if (client == nullptr) {
        shared() = nullptr;
        return;
    }
    addAppEnvironmentResetStep("FZFileActionInterface", [] { shared() = nullptr; });
    shared() = std::move(client);
}

// A module set on this client wins over the logic centre's. The result is nullptr while the
// support core or its logic layer does not exist, and the reply methods then drop the reply.
std::shared_ptr<FZLogicCaddra> FZFileActionInterface::caddraLogic() const {
    if (logic_) return logic_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->caddraLogic : nullptr;
}

// Chooses like caddraLogic(): the client's own module first, then the one from the module manager,
// else nullptr.
std::shared_ptr<FZModularUpload> FZFileActionInterface::uploadModular() const {
    if (upload_) return upload_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->modularManager ? core->modularManager->uploadModular : nullptr;
}

int32_t FZFileActionInterface::send(const std::shared_ptr<QEHttpRequest>& request) {
    // This is where a command that could not be written as JSON is refused: commandRequest
    // returned nullptr, and the caller gets -1.
    if (!request) return -1;
    // The client must be owned by a shared_ptr, or shared_from_this throws. The 0 below means
    // handed over, not answered.
    auto self = std::dynamic_pointer_cast<FZFileActionInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
    return 0;
}

// ---- requests ----

int32_t FZFileActionInterface::requestAddFile(const Value& args) {
    // Item 1 is the size and item 2 the path. Item 0 is not read but must be present, since any
    // count other than three is refused.
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() != 3) return -1;
    const json action = {{"type", "addfile"},
                         {"path", (*items)[2].stringValue()},
                         {"size", (*items)[1].unsignedLongLongValue()},
                         {"overwrite", 1}};
    return send(commandRequest("commit", json{{"actions", json::array({action})}}, true, FZFileActionTokenAddFile,
                               kCommandTimeout));
}

int32_t FZFileActionInterface::requestQuery(const Value& args) {
    // Item 0 is the path and item 1 the transaction id from the add reply.
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() != 2) return -1;
    auto request = commandRequest("query",
                                  json{{"nodes", json::array({json{{"path", (*items)[0].stringValue()}}})},
                                       {"transaction_id", (*items)[1].stringValue()}},
                                  false, FZFileActionTokenQuery, kQueryTimeout);
    // The check is needed because commandRequest may have returned nullptr; send() then turns that
    // into -1.
    if (request) request->setRepeated(true);
    return send(request);
}

int32_t FZFileActionInterface::requestCancelFileUpload(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() != 1) return -1;
    // No transaction yet (the commit has not answered): there is nothing on
    // the platform to cancel, and an earlier upload's must not be named.
    const std::string transaction = (*items)[0].stringValue();
    if (transaction.empty()) return -1;
    // The transaction comes from the caller but the node id from the shared record, so this must
    // be sent while the record still describes the same upload.
    return send(commandRequest("cancel", json{{"transaction_id", transaction}, {"nodeid", uploadData()->strNodeId}},
                               false, FZFileActionTokenCancel, kCommandTimeout));
}

int32_t FZFileActionInterface::requestDeleteFile(const Value& args) {
    const ValueArray* items = args.array();
    if (items == nullptr || items->size() != 2) return -1;
    const json action = {{"type", "rm"}, {"path", (*items)[0].stringValue()}, {"node_type", 1}};
    auto request = commandRequest("commit", json{{"actions", json::array({action})}}, false, FZFileActionTokenRemove,
                                  kCommandTimeout);
    // The user data travels with the request and comes back through responseDeleteFile, on a reply
    // as on a transport failure, so the logic can match the answer to its delete.
    if (request) request->setUserData((*items)[1]);
    return send(request);
}

int32_t FZFileActionInterface::uploadFile() {
    // The add reply must have filled the record, and the file's bytes and size must be in it. An
    // empty strURL has no scheme, so the host check below refuses it with -1.
    std::shared_ptr<FZUploadData> upload = uploadData();
    std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
    const std::string address = upload->strURL + "/file/";
    // The session line goes only to the platform's own hosts, and only when
    // none of its values can end the header or add a cookie.
    if (!FZCaddraSettings::addressWithinCookieDomain(upload->strURL) ||
        !FZCaddraSettings::isCookieSafe(user->strSessionid) ||
        !FZCaddraSettings::isCookieSafe(upload->strTransactionId) || !FZCaddraSettings::isCookieSafe(upload->strNodeId))
        return -1;
    // The same number serves as file size and chunk size, which sends the file as one chunk: 1000
    // bytes give "filesize=1000; chunksize=1000; chunkseq=0".
    const std::string size = std::to_string(upload->ullFileSize);
    const std::string cookie = " sessionid=" + user->strSessionid + "; userid=" + std::to_string(user->ullUserId) +
                               "; peerid=; transactionid=" + upload->strTransactionId +
                               "; nodeid=" + upload->strNodeId + "; encrypttype=0; iscompress=0; filesize=" + size +
                               "; chunksize=" + size + "; chunkseq=0;";
    // Content-Length counts the bytes held in dData while the cookie's sizes come from
    // ullFileSize, so the two must agree before the call.
    std::vector<std::string> headers = {"Content-Length: " + std::to_string(upload->dData.size()),
                                        "Connection: Keep-alive", "Cookie:" + cookie};
    // One transfer at a time: the record now names this upload, so one
    // still running from before is stopped.
    conn = nullptr;
    // Copies the bytes out of the record and starts the thread at once. The 0 returned means
    // started, not uploaded.
    conn = std::make_shared<Connection>(address, std::move(headers), upload->dData);
    return 0;
}

int32_t FZFileActionInterface::cancelUpload() {
    // The flag is set before the reference is dropped, so the transfer stops even if someone else
    // still holds the connection. This ends only the local transfer; the platform is told by
    // requestCancelFileUpload.
    if (conn) conn->cancel();
    conn = nullptr;
    return 0;
}

// ---- replies ----

bool FZFileActionInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                                   const std::vector<uint8_t>& data) {
    if (!response) return true;
    // The token set by the request method is what ties a reply to its command. A token not listed
    // is ignored, and the result is still true.
    switch (response->token) {
        case FZFileActionTokenAddFile:
            rspAddFile(response, data);
            break;
        case FZFileActionTokenQuery:
            rspQuery(response, data);
            break;
        case FZFileActionTokenCancel:
            rspCancelFileUpload(response, data);
            break;
        case FZFileActionTokenRemove:
            rspCommit(response, data);
            break;
        default:
            break;
    }
    return true;
}

bool FZFileActionInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                               const std::shared_ptr<NSError>& error) {
    if (!request) return true;
    // Transport failures go to the same receivers as parsed replies, so a receiver handles both in
    // one place. With no response at hand, the delete's user data is taken from the request.
    switch (request->token()) {
        case FZFileActionTokenAddFile:
            if (auto logic = caddraLogic()) logic->responseAddFile(error, Value());
            break;
        case FZFileActionTokenQuery:
            if (auto upload = uploadModular()) upload->responseQuery(error, Value());
            break;
        case FZFileActionTokenRemove:
            if (auto logic = caddraLogic()) logic->responseDeleteFile(error, request->userData());
            break;
        default:
            break;  // a failed cancel is dropped
    }
    return true;
}

void FZFileActionInterface::rspAddFile(const std::shared_ptr<QEHttpResponse>&, const std::vector<uint8_t>& data) {
    // The lambda lets each check leave early with its error while the receiver is still called
    // from one place below.
    const auto parse = [&data]() -> std::shared_ptr<NSError> {
        json root;
        int64_t status = 0;
        if (std::shared_ptr<NSError> error = readReply(data, &root, &status)) return error;
        // A 304 is reported as success and leaves the record as it was.
        if (status == 304) return nullptr;
        const json* action = firstAction(root);
        if (action == nullptr) return interfaceError(FZInterfaceErrorMissingField, kMissingActions);
        // The reply's status covers the command, this one the single action, and here 0 means
        // done. A reply with status 200 whose action has status 5 gives an error with code 5.
        const std::optional<int64_t> actionStatus = integer(member(action, "status"));
        if (!actionStatus) return interfaceError(FZInterfaceErrorMissingField, kMissingStatus);
        if (*actionStatus != 0) {
            const auto code = static_cast<int32_t>(*actionStatus);
            return interfaceError(code, fz_caddra_command_status_text(code));
        }
        // All four texts are read before any is stored, so a reply lacking one leaves the record
        // unchanged. The transaction id stands beside "actions", the other three inside the
        // action.
        const std::optional<std::string> url = text(member(action, "url"));
        const std::optional<std::string> path = text(member(action, "path"));
        const std::optional<std::string> nodeId = text(member(action, "nodeid"));
        const std::optional<std::string> transaction = text(member(&root, "transaction_id"));
        if (!url || !path || !nodeId || !transaction)
            return interfaceError(FZInterfaceErrorMissingField, kMissingInnerField);
        std::shared_ptr<FZUploadData> upload = uploadData();
        upload->strURL = *url;
        upload->strPath = *path;
        upload->strNodeId = *nodeId;
        upload->strTransactionId = *transaction;
        return nullptr;
    };
    std::shared_ptr<NSError> error = parse();
    if (auto logic = caddraLogic()) logic->responseAddFile(error, Value());
}

void FZFileActionInterface::rspQuery(const std::shared_ptr<QEHttpResponse>&, const std::vector<uint8_t>& data) {
    const auto parse = [&data]() -> std::shared_ptr<NSError> {
        json root;
        int64_t status = 0;
        if (std::shared_ptr<NSError> error = readReply(data, &root, &status)) return error;
        if (status == 304) return nullptr;
        const json* nodes = arrayMember(&root, "nodes");
        if (nodes == nullptr || nodes->empty()) return interfaceError(FZInterfaceErrorMissingField, kMissingNodes);
        // The query names one path, so only the first node is read.
        const json* node = &(*nodes)[0];
        const std::optional<int64_t> progress = integer(member(node, "progress"));
        const std::optional<int64_t> speed = integer(member(node, "speed"));
        const std::optional<int64_t> state = integer(member(node, "status"));
        // As in rspAddFile, nothing is stored unless all three numbers are there, so the record
        // never mixes two replies' figures.
        if (!progress || !speed || !state) return interfaceError(FZInterfaceErrorMissingField, kMissingInnerField);
        std::shared_ptr<FZUploadData> upload = uploadData();
        upload->iStatus = static_cast<int>(*state);
        upload->iProgress = static_cast<int>(*progress);
        upload->iSpeed = static_cast<int>(*speed);
        // The content id is read only in state 4, where a missing one becomes an empty text
        // instead of an error. In other states the earlier value stays.
        if (upload->iStatus == 4) upload->strCid = text(member(node, "cid")).value_or(std::string());
        return nullptr;
    };
    std::shared_ptr<NSError> error = parse();
    if (auto upload = uploadModular()) upload->responseQuery(error, Value());
}

void FZFileActionInterface::rspCancelFileUpload(const std::shared_ptr<QEHttpResponse>&,
                                                const std::vector<uint8_t>& data) {
    json root;
    int64_t status = 0;
    // Only the reply's own status decides; the rest of the tree is not looked at. 200 and 304 both
    // reach the upload module as nil.
    std::shared_ptr<NSError> error = readReply(data, &root, &status);
    if (auto upload = uploadModular()) upload->responseCancelFileUpload(error, Value());
}

void FZFileActionInterface::rspCommit(const std::shared_ptr<QEHttpResponse>& response,
                                      const std::vector<uint8_t>& data) {
    const auto parse = [&data]() -> std::shared_ptr<NSError> {
        json root;
        int64_t status = 0;
        if (std::shared_ptr<NSError> error = readReply(data, &root, &status)) return error;
        if (status == 304) return nullptr;
        const json* action = firstAction(root);
        if (action == nullptr) return interfaceError(FZInterfaceErrorMissingField, kMissingActions);
        // Unlike in rspAddFile, the status may be absent here, because a delete needs nothing
        // further from the action.
        const std::optional<int64_t> actionStatus = integer(member(action, "status"));
        // The action's own status, with its text (an action without one
        // counts as done).
        if (actionStatus && *actionStatus != 0) {
            const auto code = static_cast<int32_t>(*actionStatus);
            return interfaceError(code, fz_caddra_command_status_text(code));
        }
        return nullptr;
    };
    std::shared_ptr<NSError> error = parse();
    // The user data is passed on with an error as well, so the logic can tell which delete failed.
    if (auto logic = caddraLogic()) logic->responseDeleteFile(error, response ? response->userData : Value());
}
