/*
 * Forwards the token upload to the shared client; the nil answer carries no outcome.
 */
#include "core/FZLogicAPNS.h"

#include "core/FZAPNSInterface.h"

Value FZLogicAPNS::reqDeviceTokenUpload() {
    FZAPNSInterface::sharedInterface()->requestDeviceTokenUpload();
    return Value();
}
