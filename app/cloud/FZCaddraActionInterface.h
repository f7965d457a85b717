// FZCaddraActionInterface: the file-box platform's list client. Lists a
// folder of the member's file box (the command "list", token 0, 30 s) and
// stores what the reply holds in FZCaddraData: the used space, the entries
// (newest first) and the failed entries; then calls the file-box logic's
// responseGetUserFileList with nil or the error and the request's user data.
//
// Reply errors (FZInterfaceErrorDomain): a failure status with its text,
// -2 for a missing member; a body that is not JSON gives the reading error
// (NSCocoaErrorDomain 3840); a transport failure the HTTP manager's error.
// A node without one of its nine fields ends the parse: the entries read
// before it stay (unsorted) and no success follows. Main thread.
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

class FZCaddraActionInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static std::shared_ptr<FZCaddraActionInterface> defaultCaddraActionInterface();

    // The module that receives the replies (by default the logic centre's).
    void setCaddraLogic(std::shared_ptr<FZLogicCaddra> logic) { logic_ = std::move(logic); }

    // [user id (not sent), folder path, user data]: 0 when handed to the
    // HTTP manager, -1 when refused (wrong count, a path that is not UTF-8).
    int32_t requestGetUserFileList(const Value& args);

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // The list parser; calls the module's list reply.
    void rspGetCaddraFileList(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);

    // The thumbnail address of a picture entry (values in order: user id,
    // gcid, node id, section, revision, storage type, extension).
    static std::string thumbnailAddress(uint64_t userId, const std::string& gcid, const std::string& nodeId,
                                        const std::string& section, const std::string& revision,
                                        const std::string& storageType, const std::string& ext);

  private:
    std::shared_ptr<FZLogicCaddra> caddraLogic() const;
    std::shared_ptr<NSError> parseList(const std::vector<uint8_t>& data);
    std::shared_ptr<FZLogicCaddra> logic_;
};
