/*
 * Turns raw bytes into a Value tree or into checked UTF-8 text. JSON goes through two passes:
 * nlohmann parses the bytes under a depth guard, then convert copies the parsed tree into Values
 * recursively. A malformed or too deep text gives an empty Value rather than a partial tree.
 */
#include "qe_framework/NSData_json.h"

#include <nlohmann/json.hpp>

#include "QE/utf8_check.h"

namespace {

constexpr int kMaxDepth = 200;

bool convert(const nlohmann::json& j, Value* out, int depth) {
    // The root has depth 0, so a scalar inside 200 nested arrays is at depth 200 and still passes;
    // one more level fails.
    if (depth > kMaxDepth) return false;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            *out = Value();
            return true;
        case nlohmann::json::value_t::boolean:
            *out = Value(j.get<bool>());
            return true;
        case nlohmann::json::value_t::number_integer:
            *out = Value(j.get<int64_t>());
            return true;
        case nlohmann::json::value_t::number_unsigned:
            *out = Value(j.get<uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float:
            *out = Value(j.get<double>());
            return true;
        case nlohmann::json::value_t::string:
            *out = Value(j.get<std::string>());
            return true;
        case nlohmann::json::value_t::array: {
            ValueArray a;
            a.reserve(j.size());
            for (const auto& e : j) {
                Value v;
                // One failed element fails the whole tree; out is written only on success.
                if (!convert(e, &v, depth + 1)) return false;
                a.push_back(std::move(v));
            }
            *out = Value(std::move(a));
            return true;
        }
        case nlohmann::json::value_t::object: {
            ValueDictionary d;
            for (const auto& [k, e] : j.items()) {
                Value v;
                if (!convert(e, &v, depth + 1)) return false;
                d.insert_or_assign(k, std::move(v));
            }
            *out = Value(std::move(d));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

namespace NSData_json {

// The text null also converts to an empty Value, so a caller cannot tell it from a failure.
Value jsonFormat(const std::vector<uint8_t>& data) {
    // Depth is counted while parsing, so a deep text is refused before it is built.
    int depth = 0;
    bool too_deep = false;
    nlohmann::json::parser_callback_t guard = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
            // d is 0 for the outermost container, so depth counts containers: the 201st nested one
            // sets too_deep.
            depth = d + 1;
            if (depth > kMaxDepth) too_deep = true;
        }
        // Once the limit is passed, false makes the parser discard later values too, so the tree
        // stops growing.
        return !too_deep;
    };
    nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), guard, false);
    if (too_deep || j.is_discarded()) return Value();
    Value out;
    if (!convert(j, &out, 0)) return Value();
    return out;
}

std::optional<std::string> string(const std::vector<uint8_t>& data) {
    std::string text(data.begin(), data.end());
    // Empty data is valid and gives an empty string, not nullopt.
    if (!qe_detail::validUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace NSData_json
