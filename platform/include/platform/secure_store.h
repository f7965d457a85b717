// The secure store: secrets (passwords) kept as items by account name, in a
// file that only the user can read (mode 0600, in a folder of mode 0700),
// never in the user defaults. Each change is written at once through a
// temporary file and a rename. A store file that cannot be read as one is set
// aside as "<file>.bad" (keeping its mode) and the store starts empty. Item
// contents are never logged. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class SecureStore {
  public:
    // The application's store: "Library/Keychains/secure_store.json" under the
    // home folder (device_facts_home_path) as it was at the first call after
    // start or after resetDefaultStore.
    static std::shared_ptr<SecureStore> defaultStore();
    static void resetDefaultStore();

    explicit SecureStore(std::string path);
    SecureStore(const SecureStore&) = delete;
    SecureStore& operator=(const SecureStore&) = delete;

    const std::string& path() const { return path_; }

    // Adds or replaces the item; whether the file now holds it (the item is
    // kept in memory either way).
    bool setItem(const std::string& account, const std::vector<uint8_t>& secret);
    // The item's bytes, or nothing when there is no such item.
    std::optional<std::vector<uint8_t>> copyItem(const std::string& account) const;
    bool hasItem(const std::string& account) const;
    // Removes the item; whether the file no longer holds it.
    bool deleteItem(const std::string& account);

  private:
    void load();
    bool saveLocked();

    const std::string path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> items_;
};
