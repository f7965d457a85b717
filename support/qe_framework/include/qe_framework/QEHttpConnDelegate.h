// QEHttpConnDelegate: the optional callbacks of QEHttpManager, all on the main
// thread. Each returns whether the delegate implements it; the defaults say
// "not implemented" and do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "qe_framework/QEHttpRequest.h"
#include "qe_framework/QEHttpResponse.h"

class QEHttpConnDelegate {
  public:
    virtual ~QEHttpConnDelegate() = default;

    // A sent request completed without a transport error, with any HTTP
    // status (the delegate judges statusCode).
    virtual bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                        const std::vector<uint8_t>& data);
    // A sent request failed in transport (no answer, time-out, refused).
    virtual bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                    const std::shared_ptr<NSError>& error);
    // A file download finished and its file is at the destination (response
    // null when none came).
    virtual bool fileDidDownload(const std::shared_ptr<QEHttpResponse>& response, const std::string& filePath);
    // A file download failed, in transport or when its file could not be put
    // at the destination.
    virtual bool fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                     const std::shared_ptr<NSError>& error);
};
