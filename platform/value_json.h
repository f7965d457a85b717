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

#include "platform/value.h"

// Nesting deeper than this is refused both ways.
constexpr int kValueJsonMaxDepth = 200;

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

// Parses JSON text (no exceptions; nesting bounded); false when it is not JSON.
bool json_parse_text(std::string_view text, nlohmann::json* out);
// Writes JSON text; indent < 0 gives the compact form.
std::string json_dump_text(const nlohmann::json& json, int indent = -1);

std::string base64_encode(const std::vector<uint8_t>& data);
bool base64_decode(std::string_view text, std::vector<uint8_t>* out);
