/*
 * Supplies do-nothing defaults for the HTTP and download callbacks: each ignores its arguments and
 * returns false. QEHttpManager does not look at the value returned.
 */
#include "qe_framework/QEHttpConnDelegate.h"

bool QEHttpConnDelegate::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>&, const std::vector<uint8_t>&) {
    return false;
}

bool QEHttpConnDelegate::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>&, const std::shared_ptr<NSError>&) {
    return false;
}

bool QEHttpConnDelegate::fileDidDownload(const std::shared_ptr<QEHttpResponse>&, const std::string&) { return false; }

bool QEHttpConnDelegate::fileDownloadDidFail(const std::shared_ptr<QEHttpRequest>&, const std::shared_ptr<NSError>&) {
    return false;
}
