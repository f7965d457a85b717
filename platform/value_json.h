// The JSON form of values, shared by the user defaults, the keyed archives and
// the secure store.
//
// Nil, booleans, numbers, texts, arrays and dictionaries map onto JSON as
// they are (unsigned numbers that fit come back as signed ones). Byte data is
// {"$data": "<base64>"}; an archived object is {"$class": name, "$fields":
// {...}}. Dictionary keys that begin with "$" are written with one more "$",
// so a dictionary never looks like data or an object.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "json_text.h"
#include "platform/value.h"

struct ValueJsonObjects {
    // Writes an object (at the given depth) as its JSON form; false when it
    // cannot be written.
    std::function<bool(const std::shared_ptr<NSObject>&, nlohmann::json*, int)> encode;
    // Reads the JSON form of an object; false when it cannot be read.
    std::function<bool(const nlohmann::json&, Value*, int)> decode;
};

// Without object hooks, objects (and non-retained object values) cannot be
// written and "$class" forms are refused.
bool value_to_json(const Value& value, nlohmann::json* out, const ValueJsonObjects* objects = nullptr, int depth = 0);
bool value_from_json(const nlohmann::json& json, Value* out, const ValueJsonObjects* objects = nullptr, int depth = 0);
