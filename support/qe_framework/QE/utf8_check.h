// Whether bytes are well-formed UTF-8 (no surrogates, no overlong forms),
// shared by the text categories.
#pragma once

#include <string_view>

namespace qe_detail {
bool validUtf8(std::string_view s);
}  // namespace qe_detail
