/*
 * Keeps one password, as text, in the secure store and answers whether a given text equals it.
 * Each operation on the store first moves an old user default across, so that the store is the one
 * place read afterwards. Saving, clearing and checking then report their outcome as a promoter
 * number, set on the shared report data just before the event is sent.
 */
#include "account/FZLogicPrivPassword.h"

#include "account/FZAccountSupport.h"
#include "core/FZReportData.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

namespace {

void reportPromoter(int promoter) {
    qe_globalClassObject<FZReportData>()->iActionPromoter = promoter;
    fz_account_report(36);
}

}  // namespace

std::string FZLogicPrivPassword::textFormOfDigits(const std::vector<int>& digits) {
    if (digits.empty()) return "(\n)";
    std::string text = "(\n";
    for (size_t i = 0; i < digits.size(); ++i) {
        text += "    " + std::to_string(digits[i]);
        text += i + 1 < digits.size() ? ",\n" : "\n";
    }
    return text + ")";
}

void FZLogicPrivPassword::migrateLegacyDefault() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    const Value legacy = defaults->objectForKey(FZPrivatePassWordKey);
    if (legacy.isNil()) return;
    // An item already in the store wins over the default, and a default that is empty or not a
    // string is not copied. In these cases the default is still removed below.
    if (!fz_secure_item(FZPrivatePassWordKey) && legacy.isString() && !legacy.string()->empty()) {
        // keep the clear copy until the store holds the password
        if (!fz_set_secure_item(FZPrivatePassWordKey, *legacy.string())) return;
    }
    defaults->removeObjectForKey(FZPrivatePassWordKey);
    defaults->synchronize();
}

bool FZLogicPrivPassword::existPassWord() {
    migrateLegacyDefault();
    return fz_secure_item(FZPrivatePassWordKey).has_value();
}

void FZLogicPrivPassword::savePassWord(const std::string& textForm) {
    migrateLegacyDefault();
    fz_set_secure_item(FZPrivatePassWordKey, textForm);
    reportPromoter(1);
}

bool FZLogicPrivPassword::checkPassWord(const std::string& textForm) {
    migrateLegacyDefault();
    const std::optional<std::string> stored = fz_secure_item(FZPrivatePassWordKey);
    // With no stored item the answer is false, even for an empty text form.
    const bool match = stored.has_value() && *stored == textForm;
    reportPromoter(match ? 3 : 4);
    return match;
}

void FZLogicPrivPassword::clearPassWord() {
    migrateLegacyDefault();
    fz_remove_secure_item(FZPrivatePassWordKey);
    reportPromoter(2);
}
