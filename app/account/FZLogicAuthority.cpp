/*
 * Answers permission questions from the shared user and offline-space data, and restores the
 * speed-up choice once responseCaddraLogin has a member online.
 */
#include "account/FZLogicAuthority.h"

#include <string>

#include "account/FZAccountSupport.h"
#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZUserData.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

bool FZLogicAuthority::ostrelRenewalAndCreatLimit() {
    if (qe_globalClassObject<FZUserData>()->bVip) return true;
    // The limit itself still passes: 8589934592 bytes used gives true, one byte more gives false.
    return qe_globalClassObject<FZOstrelData>()->ullOstrelUsedSpace <= FZOstrelFreeSpaceLimit;
}

bool FZLogicAuthority::ostrelAuthority() {
    auto user = qe_globalClassObject<FZUserData>();
    return user->bVip || user->ullUserId != 0;
}

bool FZLogicAuthority::ostrelVodPlayLimit() { return false; }

bool FZLogicAuthority::ostrelSpeedUpLimit() { return false; }

void FZLogicAuthority::setLoginResponseOstrelSpeedUpAuthority() {
    const std::string userKey = std::to_string(qe_globalClassObject<FZUserData>()->ullUserId);
    const ValueDictionary choices = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZOstrelSpeedUpKey);
    auto entry = choices.find(userKey);
    // A stored nil counts like a missing entry, so both switch the speed-up on.
    const bool speedUp = entry == choices.end() || entry->second.isNil() ? true : entry->second.boolValue();
    qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = speedUp;

    auto report = qe_globalClassObject<FZReportData>();
    // The choice is inverted here: 0 reports on, 1 reports off.
    report->iUserChoice = speedUp ? 0 : 1;
    report->lResult = -1;
    fz_account_report(37);
}
