// Error objects of the application: a domain (FZErrorDomains.h), a signed
// 32-bit code and a description text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ns_error.h"

// A new error whose user information holds only the description (which may be
// empty) under the localized-description key.
namespace NSError_FZ {
std::shared_ptr<NSError> errorWithDomain(const std::string& domain, int32_t code, const std::string& description);
}  // namespace NSError_FZ

// The description text under the localized-description key; nothing for a
// null error or one without a description text.
std::optional<std::string> fzDescription(const std::shared_ptr<NSError>& error);
