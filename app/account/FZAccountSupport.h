// What the account modules share: the logic centre's statistics module and
// the secure store's items. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Runs the statistics event through the logic centre's statistics module
// (nothing when there is no logic centre yet).
void fz_account_report(int64_t event);

// The secure store's item as text; nothing when absent.
std::optional<std::string> fz_secure_item(const std::string& account);
bool fz_set_secure_item(const std::string& account, const std::string& text);
bool fz_remove_secure_item(const std::string& account);
