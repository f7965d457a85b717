/*
 * Stores a description in an error's user information and reads it back under the same key.
 */
#include "core/NSError_FZ.h"

std::shared_ptr<NSError> NSError_FZ::errorWithDomain(const std::string& domain, int32_t code,
                                                     const std::string& description) {
    return NSError::errorWithDomain(domain, code, ValueDictionary{{NSLocalizedDescriptionKey, Value(description)}});
}

std::optional<std::string> fzDescription(const std::shared_ptr<NSError>& error) {
    if (!error) return std::nullopt;
    auto it = error->userInfo().find(NSLocalizedDescriptionKey);
    // The entry may hold another type in errors built elsewhere, so the type is checked before the
    // string is dereferenced.
    if (it == error->userInfo().end() || !it->second.isString()) return std::nullopt;
    return *it->second.string();
}
