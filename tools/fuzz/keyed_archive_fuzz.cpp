// libFuzzer harness: the keyed archive reader and the JSON value reader that
// the user defaults load through, fed straight from memory.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/value_json.h"

namespace {

// A record with a nested list of its own kind, as history lists keep them.
class Entry : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "Entry";
    std::string name;
    int32_t seconds = 0;
    std::vector<std::shared_ptr<Entry>> pages;

    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeObject(Value(name), "_strName");
        coder.encodeInt(seconds, "_iSeconds");
        ValueArray list;
        for (const auto& p : pages) list.push_back(Value(p));
        coder.encodeObject(Value(list), "_marPages");
    }
    bool initWithCoder(const NSCoder& coder) override {
        name = coder.decodeObjectForKey("_strName").stringValue();
        seconds = coder.decodeIntForKey("_iSeconds");
        const Value list = coder.decodeObjectForKey("_marPages");
        if (list.array() != nullptr) {
            for (const Value& v : *list.array()) {
                if (auto e = v.objectAs<Entry>()) pages.push_back(e);
            }
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::vector<uint8_t> bytes(data, data + size);
    const Value root = NSKeyedUnarchiver::unarchiveObjectWithData(bytes, {codingClass<Entry>()});
    // Whatever was read writes back.
    (void)NSKeyedArchiver::archivedDataWithRootObject(root);

    nlohmann::json json;
    if (json_parse_text(std::string_view(reinterpret_cast<const char*>(data), size), &json)) {
        Value value;
        if (value_from_json(json, &value)) {
            nlohmann::json again;
            (void)value_to_json(value, &again);
        }
    }
    return 0;
}
