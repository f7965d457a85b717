/*
 * Converts values to JSON and back by walking both trees recursively. Byte data and objects travel
 * as JSON objects with reserved "$" keys, and dictionary keys are escaped on the way out and
 * unescaped on the way in to keep the two apart. Objects themselves are left to optional hooks,
 * which receive the current depth. A failure at any level fails the whole conversion, so callers
 * must check the result before they use the output.
 */
#include "value_json.h"

#include <cmath>
#include <limits>

using nlohmann::json;

bool value_to_json(const Value& value, json* out, const ValueJsonObjects* objects, int depth) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost value
    // has depth 0 by default, and a value exactly at the limit is still accepted.
    if (depth > kValueJsonMaxDepth) return false;
    using T = Value::Type;
    switch (value.type()) {
        case T::Nil:
            *out = nullptr;
            return true;
        case T::Bool:
            *out = value.boolValue();
            return true;
        case T::Int:
            *out = value.integerValue();
            return true;
        case T::UInt:
            *out = value.unsignedLongLongValue();
            return true;
        case T::Double: {
            const double d = value.doubleValue();
            // JSON has no form for NaN or infinity, so such a number is refused instead of being
            // changed silently.
            if (!std::isfinite(d)) return false;
            *out = d;
            return true;
        }
        case T::String:
            *out = *value.string();
            return true;
        case T::Data:
            *out = json::object({{"$data", base64_encode(*value.data())}});
            return true;
        case T::Array: {
            json a = json::array();
            for (const Value& v : *value.array()) {
                // Children are built aside and *out is assigned only at the end, so a failing
                // element leaves no half-filled array behind.
                json e;
                if (!value_to_json(v, &e, objects, depth + 1)) return false;
                a.push_back(std::move(e));
            }
            *out = std::move(a);
            return true;
        }
        case T::Dictionary: {
            json o = json::object();
            for (const auto& [key, v] : *value.dictionary()) {
                json e;
                if (!value_to_json(v, &e, objects, depth + 1)) return false;
                // The key "$data" is written as "$$data", and the key "$" as "$$". Without the
                // extra sign, a dictionary holding such a key would be read back as byte data or
                // refused.
                o[!key.empty() && key[0] == '$' ? "$" + key : key] = std::move(e);
            }
            *out = std::move(o);
            return true;
        }
        case T::Object:
            if (objects == nullptr || !objects->encode) return false;
            // The depth is passed on so that a hook that converts nested fields can continue the
            // count instead of starting again at 0.
            return objects->encode(value.object(), out, depth);
        case T::WeakObject:
            return false;
    }
    return false;
}

bool value_from_json(const json& j, Value* out, const ValueJsonObjects* objects, int depth) {
    if (depth > kValueJsonMaxDepth) return false;
    switch (j.type()) {
        case json::value_t::null:
            *out = Value();
            return true;
        case json::value_t::boolean:
            *out = Value(j.get<bool>());
            return true;
        case json::value_t::number_integer:
            *out = Value(j.get<int64_t>());
            return true;
        case json::value_t::number_unsigned: {
            // The JSON parser reports non-negative integers as unsigned, so 5 would come back with
            // another type than it was stored with. Whatever fits becomes signed again;
            // 9223372036854775808 and above stay unsigned.
            const uint64_t u = j.get<uint64_t>();
            *out = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? Value(static_cast<int64_t>(u))
                                                                                   : Value(u);
            return true;
        }
        case json::value_t::number_float:
            *out = Value(j.get<double>());
            return true;
        case json::value_t::string:
            *out = Value(j.get<std::string>());
            return true;
        case json::value_t::array: {
            ValueArray a;
            a.reserve(j.size());
            for (const json& e : j) {
                Value v;
                if (!value_from_json(e, &v, objects, depth + 1)) return false;
                a.push_back(std::move(v));
            }
            *out = Value(std::move(a));
            return true;
        }
        case json::value_t::object: {
            if (j.contains("$data")) {
                const json& d = j.at("$data");
                std::vector<uint8_t> bytes;
                // The data form must be exactly one member holding valid base64 text. Extra
                // members are refused instead of being dropped.
                if (j.size() != 1 || !d.is_string() || !base64_decode(d.get_ref<const std::string&>(), &bytes))
                    return false;
                *out = Value(std::move(bytes));
                return true;
            }
            if (j.contains("$class")) {
                // Refused without a decode hook; reading it as a plain dictionary would lose the
                // fact that it was an object.
                if (objects == nullptr || !objects->decode) return false;
                return objects->decode(j, out, depth);
            }
            ValueDictionary d;
            for (auto it = j.begin(); it != j.end(); ++it) {
                std::string key = it.key();
                if (!key.empty() && key[0] == '$') {
                    // Every "$" key written from a dictionary has a second "$", so a single one is
                    // an unknown reserved form and is refused. For "$$data" one sign is removed,
                    // which gives back "$data".
                    if (key.size() < 2 || key[1] != '$') return false;
                    key.erase(0, 1);
                }
                Value v;
                if (!value_from_json(it.value(), &v, objects, depth + 1)) return false;
                d.emplace(std::move(key), std::move(v));
            }
            *out = Value(std::move(d));
            return true;
        }
        default:
            return false;  // binary and discarded values
    }
}
