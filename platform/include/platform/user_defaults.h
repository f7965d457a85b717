// User defaults: the application's small settings by key, kept as one JSON
// document. Every change is written at once, through a temporary file and a
// rename, so the file always holds either the previous or the new whole
// document. A document that cannot be read as one is set aside as
// "<file>.bad" and the store starts empty. Thread-safe.
//
// Values are nil, booleans, numbers, texts, data, arrays and dictionaries;
// objects cannot be stored (archive them to data first). A key is present or
// absent: objectForKey answers nil for an absent key, while the typed getters
// answer 0, NO or "" for an absent key as for a value of another kind.
//
// Secrets never belong here: they go to the secure store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/value.h"

class NSUserDefaults {
  public:
    // The application's defaults: "Library/Preferences/nimbera.json" under
    // the home folder (device_facts_home_path) as it was at the first call
    // after start or after resetStandardUserDefaults.
    static std::shared_ptr<NSUserDefaults> standardUserDefaults();
    // Forgets the application's defaults object; the next standardUserDefaults
    // reads the file again from the home folder of that time (tests).
    static void resetStandardUserDefaults();

    // A store kept in the file at path (read now when it exists).
    explicit NSUserDefaults(std::string path);
    NSUserDefaults(const NSUserDefaults&) = delete;
    NSUserDefaults& operator=(const NSUserDefaults&) = delete;

    const std::string& path() const { return path_; }

    Value objectForKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const;  // a text, or a number in decimal
    int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    ValueArray arrayForKey(const std::string& key) const;
    ValueDictionary dictionaryForKey(const std::string& key) const;
    std::vector<uint8_t> dataForKey(const std::string& key) const;

    // Each setter changes the store and writes the file; it answers whether
    // the file now holds the change (the change stays in the store either
    // way and is written with the next change or synchronize). A nil value
    // removes the key; an object refuses the change (false).
    bool setObject(const Value& value, const std::string& key);
    bool setInteger(int64_t value, const std::string& key);
    bool setBool(bool value, const std::string& key);
    bool setDouble(double value, const std::string& key);
    bool removeObjectForKey(const std::string& key);
    // Writes what the file does not hold yet; whether the file holds every
    // change.
    bool synchronize();

    ValueDictionary dictionaryRepresentation() const;

  private:
    void load();
    bool saveLocked();

    const std::string path_;
    mutable std::mutex mutex_;
    ValueDictionary values_;
    bool dirty_ = false;
};
