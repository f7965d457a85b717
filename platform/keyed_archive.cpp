/*
 * Turns a value, with the objects inside it, into the bytes of a JSON document and back. For
 * archiving, value_to_json gets a hook to encode_object, which lets an object write its fields
 * into a fresh NSCoder and converts those in turn. Unarchiving checks the outer document, then
 * value_from_json and decode_object rebuild the objects the same way, creating only classes on the
 * caller's list. Failure comes back as an empty byte vector or a nil value.
 */
#include "platform/keyed_archive.h"

#include <cmath>
#include <limits>

#include "platform/log.h"
#include "value_json.h"

using nlohmann::json;

namespace {

// The reader compares both constants for equality, so changing either one makes existing archives
// unreadable.
constexpr const char* kArchiver = "nimbera.keyedarchive";
constexpr int kVersion = 1;

// Converts a number to I, clamping instead of wrapping: 3000000000 read as int32_t gives
// 2147483647, and 2.9 gives 2. Anything that is not a number gives 0, even a text of digits.
template <class I>
I saturate(const Value& v) {
    if (!v.isNumber()) return 0;
    if (v.type() == Value::Type::Double) {
        const double d = v.doubleValue();
        if (std::isnan(d)) return 0;
        if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
        // The int64_t maximum becomes 2^63 as a double, so >= also catches that value, whose cast
        // would be undefined.
        if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
        return static_cast<I>(d);
    }
    if (v.type() == Value::Type::UInt) {
        const uint64_t u = v.unsignedLongLongValue();
        return u > static_cast<uint64_t>(std::numeric_limits<I>::max()) ? std::numeric_limits<I>::max()
                                                                        : static_cast<I>(u);
    }
    const int64_t n = v.integerValue();
    if (n < static_cast<int64_t>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (n > static_cast<int64_t>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(n);
}

// False when the object does not implement NSCoding or one of its fields cannot be written; *out
// is then untouched. The hooks are passed on so that objects held in fields can be encoded too,
// one level deeper.
bool encode_object(const std::shared_ptr<NSObject>& object, json* out, int depth, const ValueJsonObjects& hooks) {
    auto coding = std::dynamic_pointer_cast<NSCoding>(object);
    if (!coding) return false;
    NSCoder coder;
    coding->encodeWithCoder(coder);
    json fields = json::object();
    for (const auto& [key, value] : coder.fields()) {
        json e;
        if (!value_to_json(value, &e, &hooks, depth + 1)) return false;
        fields[key] = std::move(e);
    }
    *out = json::object({{"$class", coding->codingClassName()}, {"$fields", std::move(fields)}});
    return true;
}

// Rebuilds one object from a record of exactly the two entries that encode_object writes. All
// fields are decoded before the object is made, because initWithCoder reads them from the coder.
bool decode_object(const json& j, Value* out, int depth, const ValueJsonObjects& hooks,
                   const std::vector<NSCodingClass>& classes) {
    auto class_it = j.find("$class");
    auto fields_it = j.find("$fields");
    if (j.size() != 2 || class_it == j.end() || !class_it->is_string() || fields_it == j.end() ||
        !fields_it->is_object())
        return false;
    const std::string& name = class_it->get_ref<const std::string&>();
    const NSCodingClass* cls = nullptr;
    // The name in the archive only selects from the caller's list; if a name is listed twice, the
    // last entry wins.
    for (const NSCodingClass& c : classes) {
        if (c.name == name) cls = &c;
    }
    if (cls == nullptr || !cls->make) {
        LOG_WARN("archive", "an archive holds a record of class \"%s\", which this read does not take", name.c_str());
        return false;
    }
    NSCoder coder;
    const json& fields = *fields_it;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        Value v;
        if (!value_from_json(it.value(), &v, &hooks, depth + 1)) return false;
        coder.fields()[it.key()] = std::move(v);
    }
    std::shared_ptr<NSObject> object = cls->make();
    // An object whose initWithCoder answers false becomes nil, yet the record counts as read; a
    // false result here is for records that cannot be decoded.
    auto coding = std::dynamic_pointer_cast<NSCoding>(object);
    if (!coding) return false;
    *out = coding->initWithCoder(coder) ? Value(object) : Value();
    return true;
}

}  // namespace

// An absent key and a stored nil look the same to the caller.
Value NSCoder::decodeObjectForKey(const std::string& key) const {
    auto it = fields_.find(key);
    return it != fields_.end() ? it->second : Value();
}

int32_t NSCoder::decodeIntForKey(const std::string& key) const { return saturate<int32_t>(decodeObjectForKey(key)); }

int64_t NSCoder::decodeInt64ForKey(const std::string& key) const { return saturate<int64_t>(decodeObjectForKey(key)); }

// The number check comes first because boolValue would also read a leading number from a text.
bool NSCoder::decodeBoolForKey(const std::string& key) const {
    const Value v = decodeObjectForKey(key);
    return v.isNumber() && v.boolValue();
}

double NSCoder::decodeDoubleForKey(const std::string& key) const {
    const Value v = decodeObjectForKey(key);
    return v.isNumber() ? v.doubleValue() : 0.0;
}

float NSCoder::decodeFloatForKey(const std::string& key) const { return static_cast<float>(decodeDoubleForKey(key)); }

std::vector<uint8_t> NSKeyedArchiver::archivedDataWithRootObject(const Value& root) {
    ValueJsonObjects hooks;
    // The lambda refers to the hooks object that holds it, so hooks must stay in place until
    // value_to_json returns.
    hooks.encode = [&hooks](const std::shared_ptr<NSObject>& object, json* out, int depth) {
        return encode_object(object, out, depth, hooks);
    };
    json top;
    if (!value_to_json(root, &top, &hooks)) {
        LOG_ERROR("archive", "the value cannot be archived");
        return {};
    }
    const json doc = json::object({{"$archiver", kArchiver}, {"$version", kVersion}, {"$top", std::move(top)}});
    const std::string text = json_dump_text(doc);
    return std::vector<uint8_t>(text.begin(), text.end());
}

Value NSKeyedUnarchiver::unarchiveObjectWithData(const std::vector<uint8_t>& data,
                                                 const std::vector<NSCodingClass>& classes) {
    if (data.empty()) return Value();
    json parsed;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const json& doc = parsed;
    // The order matters: parsing fills the document that the later tests look at, and the version
    // is known to be an integer before get reads it.
    const bool is_archive = json_parse_text(text, &parsed) && doc.is_object() && doc.size() == 3 &&
                            doc.contains("$archiver") && doc.at("$archiver") == kArchiver && doc.contains("$version") &&
                            doc.at("$version").is_number_integer() && doc.at("$version").get<int64_t>() == kVersion &&
                            doc.contains("$top");
    if (!is_archive) {
        LOG_WARN("archive", "%zu bytes are not an archive", data.size());
        return Value();
    }
    ValueJsonObjects hooks;
    hooks.decode = [&hooks, &classes](const json& j, Value* out, int depth) {
        return decode_object(j, out, depth, hooks, classes);
    };
    Value root;
    if (!value_from_json(doc.at("$top"), &root, &hooks)) {
        LOG_WARN("archive", "an archive of %zu bytes cannot be read", data.size());
        return Value();
    }
    return root;
}
