/*
 * Sends the push token as a single GET whose query is built from the shared device, user and
 * application data at the moment of the call, so those values must be filled in beforehand.
 */
#include "core/FZAPNSInterface.h"

#include <cinttypes>

#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/FZUpdateInterface.h"
#include "core/FZUserData.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QEHttpManager.h"

std::shared_ptr<FZAPNSInterface> FZAPNSInterface::sharedInterface() {
    static const std::shared_ptr<FZAPNSInterface> shared = std::make_shared<FZAPNSInterface>();
    return shared;
}

std::string FZAPNSInterface::uploadAddress() {
    auto device = qe_globalClassObject<FZDeviceData>();
    // The id is written as a signed number: values up to 2^63 - 1 appear unchanged, larger ones
    // with a minus sign.
    const int64_t uid = static_cast<int64_t>(qe_globalClassObject<FZUserData>()->ullUserId);
    return FZConfigServer::serverAddress() + "/reportToken" + "?uid=" + std::to_string(uid) +
           "&pid=" + qe_urlEncodedString(device->strPeerId) + "&dt=" + qe_urlEncodedString(device->strDeviceToken) +
           "&iv=" + qe_urlEncodedString(device->strSystemVersion) +
           "&av=" + qe_urlEncodedString(qe_globalClassObject<FZAppData>()->strAppVersion) + "&type=1";
}

void FZAPNSInterface::requestDeviceTokenUpload() {
    // Tested before the address is built, so an early call costs nothing; a later call is needed
    // once a token exists.
    if (qe_globalClassObject<FZDeviceData>()->strDeviceToken.empty()) return;
    auto request = QEHttpRequest::requestWithURL(uploadAddress(), std::string());
    QEHttpManager::sharedManager()->sendHttpRequest(
        request,
        [](const std::shared_ptr<QEHttpResponse>&, const std::vector<uint8_t>*, const std::shared_ptr<NSError>&) {});
}
