// JSON text in and out for the stores that keep JSON documents (the secure
// store here, the user defaults and keyed archives through value_json.h):
// parsing that throws nothing and bounds the nesting, writing that replaces
// bad UTF-8 instead of throwing, and the base64 form of bytes in JSON texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Nesting deeper than this is refused both ways by the value forms.
constexpr int kValueJsonMaxDepth = 200;

// Parses JSON text (no exceptions; nesting bounded); false when it is not JSON.
bool json_parse_text(std::string_view text, nlohmann::json* out);
// Writes JSON text; indent < 0 gives the compact form.
std::string json_dump_text(const nlohmann::json& json, int indent = -1);

// Standard base64 with padding; decoding refuses any other character or a
// length that is not a multiple of 4.
std::string base64_encode(const std::vector<uint8_t>& data);
bool base64_decode(std::string_view text, std::vector<uint8_t>* out);
