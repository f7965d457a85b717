// NSError: an error object with a domain, an integer code and user
// information (a dictionary whose NSLocalizedDescriptionKey entry is the
// description text). Passed as std::shared_ptr<NSError>; null means success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"

// Key of the description text in an error's user information.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";

class NSError : public NSObject {
  public:
    NSError(std::string domain, int64_t code, ValueDictionary userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    static std::shared_ptr<NSError> errorWithDomain(std::string domain, int64_t code, ValueDictionary userInfo = {}) {
        return std::make_shared<NSError>(std::move(domain), code, std::move(userInfo));
    }

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const ValueDictionary& userInfo() const { return userInfo_; }
    // The description text of the user information; when there is none, a
    // text made of the domain and the code.
    std::string localizedDescription() const {
        auto it = userInfo_.find(NSLocalizedDescriptionKey);
        if (it != userInfo_.end() && it->second.isString()) return *it->second.string();
        return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
    }

  private:
    std::string domain_;
    int64_t code_;
    ValueDictionary userInfo_;
};
