/*
 * Thin helpers that reach the statistics module through the logic centre and convert between the
 * secure store's bytes and text.
 */
#include "account/FZAccountSupport.h"

#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "platform/secure_store.h"

void fz_account_report(int64_t event) {
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    if (centre && centre->reportLogic) centre->reportLogic->report(event);
}

std::optional<std::string> fz_secure_item(const std::string& account) {
    // An item that exists but is empty comes back as an empty string, distinct from nullopt.
    std::optional<std::vector<uint8_t>> bytes = SecureStore::defaultStore()->copyItem(account);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool fz_set_secure_item(const std::string& account, const std::string& text) {
    return SecureStore::defaultStore()->setItem(account, std::vector<uint8_t>(text.begin(), text.end()));
}

bool fz_remove_secure_item(const std::string& account) {
    auto store = SecureStore::defaultStore();
    // Removing an absent item counts as success; false means an existing item could not be
    // deleted.
    return !store->hasItem(account) || store->deleteItem(account);
}
