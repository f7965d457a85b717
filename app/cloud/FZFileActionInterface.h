// FZFileActionInterface: the file-box platform's command client. Commits
// file operations ("commit" with the actions "addfile" and "rm"), asks for
// an upload's progress ("query"), cancels an upload ("cancel") and sends
// the bytes of the upload record (FZUploadData) to the upload address the
// addfile commit handed out.
//
//   token  command          time-out  reply goes to
//   0      commit addfile   5 s       FZLogicCaddra::responseAddFile
//   1      query (repeated) 128 s     FZModularUpload::responseQuery
//   2      cancel           5 s       FZModularUpload::responseCancelFileUpload
//   3      commit rm        5 s       FZLogicCaddra::responseDeleteFile
//
// A request method answers 0 when the request went to the HTTP manager and
// -1 when it was refused (wrong argument count, a text that is not UTF-8, an
// empty transaction id for a cancel); a refused request reaches no reply
// method. Reply errors are in FZInterfaceErrorDomain: a failure status or
// an action's non-zero status with its text, -2 for a missing member; a body
// that is not JSON gives the reading error (NSCocoaErrorDomain 3840).
//
// The transfer (uploadFile) is one POST of the whole record's bytes to
// "<url>/file/" with the session line as its Cookie. It is refused (-1,
// nothing sent) when the address is not http(s) on a host within the
// configured cookie domain, or when a value of the session line would break
// the header (CR, LF, other control characters or ";"). Its outcome is not
// reported: the query tells how the upload went. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"
#include "qe_framework/QEHttpRequest.h"
#include "qe_framework/QEHttpResponse.h"

class FZLogicCaddra;
class FZModularUpload;

// What a request answers when it was refused before sending.
inline constexpr int32_t FZFileActionNotBuilt = -1;

// Tokens of the command client's requests.
enum FZFileActionToken : int {
    FZFileActionTokenAddFile = 0,
    FZFileActionTokenQuery = 1,
    FZFileActionTokenCancel = 2,
    FZFileActionTokenRemove = 3,
};

class FZFileActionInterface : public NSObject, public QEHttpConnDelegate {
  public:
    FZFileActionInterface();
    ~FZFileActionInterface() override;

    // The shared client of the process.
    static std::shared_ptr<FZFileActionInterface> defaultFileActionInterface();
    // Another shared client (a test double); null puts the built-in one back.
    static void setDefaultFileActionInterface(std::shared_ptr<FZFileActionInterface> client);

    // The receivers of the replies (by default the logic centre's file-box
    // logic and the bridge manager's upload bridge).
    void setCaddraLogic(std::shared_ptr<FZLogicCaddra> logic) { logic_ = std::move(logic); }
    void setUploadModular(std::shared_ptr<FZModularUpload> upload) { upload_ = std::move(upload); }

    // [user id (not sent), file size, file path].
    virtual int32_t requestAddFile(const Value& args);
    // [file path, transaction id].
    virtual int32_t requestQuery(const Value& args);
    // [transaction id]; the node id is the upload record's.
    virtual int32_t requestCancelFileUpload(const Value& args);
    // [file path, user data].
    virtual int32_t requestDeleteFile(const Value& args);
    // Starts the transfer of the upload record (stopping one still running);
    // 0, or -1 when refused.
    virtual int32_t uploadFile();
    // Stops the transfer in flight, if any, and forgets it; 0.
    virtual int32_t cancelUpload();
    // Whether a transfer was started and not cancelled (it may have ended).
    bool hasConnection() const { return conn != nullptr; }

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // The reply parsers.
    void rspAddFile(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void rspQuery(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void rspCancelFileUpload(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void rspCommit(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);

    // The transfer in flight (or ended by itself), null when none.
    class Connection;
    std::shared_ptr<Connection> conn;

  private:
    std::shared_ptr<FZLogicCaddra> caddraLogic() const;
    std::shared_ptr<FZModularUpload> uploadModular() const;
    int32_t send(const std::shared_ptr<QEHttpRequest>& request);
    std::shared_ptr<FZLogicCaddra> logic_;
    std::shared_ptr<FZModularUpload> upload_;
};
