/*
 * Holds a dictionary of settings in memory and writes it out as one JSON document. The constructor
 * loads the document; typed getters fetch a copy through objectForKey and convert it, and typed
 * setters go through setObject. A change saves the whole dictionary under mutex_, and dirty_
 * remembers a failed save so that synchronize or a later change can try again.
 */
#include "platform/user_defaults.h"

#include "file_store.h"
#include "platform/device_facts.h"
#include "platform/log.h"
#include "value_json.h"

namespace {

constexpr size_t kMaxDocumentBytes = 64u << 20;

std::mutex g_standard_mutex;
std::shared_ptr<NSUserDefaults> g_standard;

}  // namespace

std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
    // Held across the check and the creation, so two threads that ask at once get the same
    // instance.
    std::lock_guard<std::mutex> lock(g_standard_mutex);
    if (!g_standard) {
        g_standard = std::make_shared<NSUserDefaults>(device_facts_home_path() + "/Library/Preferences/nimbera.json");
    }
    return g_standard;
}

void NSUserDefaults::resetStandardUserDefaults() {
    // Outlives the lock, as locals are destroyed in reverse order, so the last reference is
    // dropped with g_standard_mutex already free.
    std::shared_ptr<NSUserDefaults> old;
    std::lock_guard<std::mutex> lock(g_standard_mutex);
    old.swap(g_standard);
}

NSUserDefaults::NSUserDefaults(std::string path) : path_(std::move(path)) { load(); }

// Runs from the constructor without mutex_, since no other thread can have the object yet.
void NSUserDefaults::load() {
    fs_remove_stale_temporaries(path_);
    std::string text;
    const FsRead r = fs_read_file(path_, kMaxDocumentBytes, &text);
    // No document yet is the normal first start: the values stay empty and nothing is logged.
    if (r == FsRead::Missing) return;
    nlohmann::json doc;
    Value parsed;
    // The dictionary check is needed even for a JSON object, because {"$data": "..."} parses as
    // byte data. No object hooks are passed, so a "$class" form anywhere inside makes the whole
    // document unreadable.
    if (r == FsRead::Ok && json_parse_text(text, &doc) && doc.is_object() && value_from_json(doc, &parsed) &&
        parsed.dictionary() != nullptr) {
        values_ = *parsed.dictionary();
        return;
    }
    LOG_ERROR("defaults", "the defaults in %s cannot be read; starting with none", path_.c_str());
    fs_set_aside(path_);
}

// The caller must hold mutex_. Both ways of failing leave dirty_ set, and only a completed write
// clears it.
bool NSUserDefaults::saveLocked() {
    nlohmann::json doc;
    if (!value_to_json(Value(values_), &doc)) {
        LOG_ERROR("defaults", "the defaults cannot be written as a document");
        dirty_ = true;
        return false;
    }
    dirty_ = !fs_write_atomically(path_, json_dump_text(doc, 1), 0600);
    return !dirty_;
}

Value NSUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // A missing key gives a nil value, which the typed getters turn into 0, false or an empty
    // result.
    return it != values_.end() ? it->second : Value();
}

std::string NSUserDefaults::stringForKey(const std::string& key) const { return objectForKey(key).stringValue(); }

int64_t NSUserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }

bool NSUserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }

double NSUserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }

ValueArray NSUserDefaults::arrayForKey(const std::string& key) const {
    // The local copy must outlive the pointer from array(), which points into storage that the
    // value keeps alive. The dictionary and data getters follow the same pattern.
    const Value v = objectForKey(key);
    return v.array() != nullptr ? *v.array() : ValueArray();
}

ValueDictionary NSUserDefaults::dictionaryForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    return v.dictionary() != nullptr ? *v.dictionary() : ValueDictionary();
}

std::vector<uint8_t> NSUserDefaults::dataForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    return v.data() != nullptr ? *v.data() : std::vector<uint8_t>();
}

bool NSUserDefaults::setObject(const Value& value, const std::string& key) {
    // Must come before the lock below: removeObjectForKey takes mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    if (value.isNil()) return removeObjectForKey(key);
    // A trial conversion, thrown away afterwards. The dictionary is saved as a whole, so a refused
    // value, such as an infinite double, must not enter values_ and block the saving of the other
    // keys.
    nlohmann::json probe;
    if (!value_to_json(value, &probe)) {
        LOG_ERROR("defaults", "the value for \"%s\" cannot be stored (objects must be archived first)", key.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    return saveLocked();
}

bool NSUserDefaults::setInteger(int64_t value, const std::string& key) { return setObject(Value(value), key); }

bool NSUserDefaults::setBool(bool value, const std::string& key) { return setObject(Value(value), key); }

bool NSUserDefaults::setDouble(double value, const std::string& key) { return setObject(Value(value), key); }

bool NSUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing removed and nothing pending there is no need to write; if an earlier save
    // failed, the call goes on and retries it.
    if (values_.erase(key) == 0 && !dirty_) return true;
    return saveLocked();
}

bool NSUserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirty_ ? saveLocked() : true;
}

ValueDictionary NSUserDefaults::dictionaryRepresentation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}
