/*
 * Keeps settings in two ways: the service choice and the player's first-start flag go to the user
 * defaults on each call, while versions and switches are copied into fields by readStoredSettings.
 * That call must run before the fields are used, and it also re-arms the first-use flags for a new
 * version.
 */
#include "core/FZAppData.h"

#include "account/FZLogicPrivPassword.h"
#include "platform/user_defaults.h"

namespace {

// A switch that reads YES when absent, and then stores YES.
bool switch_on_when_absent(NSUserDefaults& defaults, const char* key) {
    const Value stored = defaults.objectForKey(key);
    if (!stored.isNil()) return stored.boolValue();
    defaults.setBool(true, key);
    return true;
}

}  // namespace

bool FZAppData::existPrivPassword() {
    FZLogicPrivPassword privPasswordLogic;
    bExistPrivPassword = privPasswordLogic.existPassWord();
    return bExistPrivPassword;
}

int FZAppData::enumAppServeSelect() const {
    const Value stored = NSUserDefaults::standardUserDefaults()->objectForKey(FZServeSelectKey);
    return stored.isNil() ? 1 : static_cast<int>(stored.integerValue());
}

void FZAppData::setEnumAppServeSelect(int value) {
    NSUserDefaults::standardUserDefaults()->setInteger(value, FZServeSelectKey);
}

bool FZAppData::bPlayerFirstStart() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    const Value stored = defaults->objectForKey(FZPlayerFirstStartKey);
    // Only a stored NO answers false; absent or YES stores NO and answers true, so a second call
    // in a row gives false.
    if (!stored.isNil() && !stored.boolValue()) return false;
    defaults->setBool(false, FZPlayerFirstStartKey);
    return true;
}

void FZAppData::setBPlayerFirstStart(bool value) {
    NSUserDefaults::standardUserDefaults()->setBool(value, FZPlayerFirstStartKey);
}

void FZAppData::readStoredSettings(const std::string& runningVersion) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    strAppVersion = runningVersion;
    defaultAppSearchEngine = static_cast<int>(defaults->integerForKey(FZSaveAppSearchEngineKey));

    const Value last = defaults->objectForKey(FZAppVersionKey);
    // The old version is kept before the branch below overwrites it in the defaults.
    strLastAppVersion = last.stringValue();
    if (!last.isNil() && last.isString() && *last.string() == strAppVersion) {
        bUpgradeInstall = false;
        bFirstUsed = false;
    } else {
        // Stored "1.0" with "1.1" running sets both flags; nothing stored sets only bFirstUsed. A
        // stored value that is not a text counts as an upgrade.
        bUpgradeInstall = !last.isNil();
        bFirstUsed = true;
        defaults->setObject(Value(strAppVersion), FZAppVersionKey);
        defaults->synchronize();
    }
    if (bFirstUsed) {
        setBPlayerFirstStart(true);
        // An upgrade also brings back the guides already seen, whereas the two switches below keep
        // the user's stored choice.
        for (const char* key : FZGuideKeys) defaults->setBool(true, key);
    }
    b3GProtected = switch_on_when_absent(*defaults, FZ3GProtectKey);
    bWebStringFilterEnable = switch_on_when_absent(*defaults, FZWebStringFilterKey);
}
