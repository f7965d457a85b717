// Two readings of raw data: as JSON (into a Value) and as UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace NSData_json {
// The value the JSON text makes (objects as dictionaries, arrays, texts,
// numbers, booleans; null as nil); nil when the data is not JSON, is not
// UTF-8 or nests deeper than 200 levels.
Value jsonFormat(const std::vector<uint8_t>& data);
// The data read as UTF-8; nil when it is not UTF-8.
std::optional<std::string> string(const std::vector<uint8_t>& data);
}  // namespace NSData_json
