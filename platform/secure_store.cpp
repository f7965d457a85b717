/*
 * Keeps named secrets in memory and mirrors them to one JSON file, where "items" maps each account
 * to its bytes as base64 text. The constructor loads the file, reads are answered from items_, and
 * a change rewrites the whole file before the call returns. mutex_ guards items_ from the public
 * methods, while a separate global mutex guards the shared default store.
 */
#include "platform/secure_store.h"

#include <sys/stat.h>

#include "file_store.h"
#include "platform/device_facts.h"
#include "platform/log.h"
#include "json_text.h"

namespace {

constexpr size_t kMaxStoreBytes = 4u << 20;

std::mutex g_default_mutex;
std::shared_ptr<SecureStore> g_default;

}  // namespace

std::shared_ptr<SecureStore> SecureStore::defaultStore() {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    // The home path is read only when the store is created, so a later change of it shows only
    // after resetDefaultStore.
    if (!g_default) {
        g_default = std::make_shared<SecureStore>(device_facts_home_path() + "/Library/Keychains/secure_store.json");
    }
    return g_default;
}

void SecureStore::resetDefaultStore() {
    // Declared before the lock so that it is destroyed after the lock is released; the old store
    // is then never torn down under g_default_mutex. Callers that still hold the pointer keep the
    // old store alive.
    std::shared_ptr<SecureStore> old;
    std::lock_guard<std::mutex> lock(g_default_mutex);
    old.swap(g_default);
}

SecureStore::SecureStore(std::string path) : path_(std::move(path)) { load(); }

void SecureStore::load() {
    fs_remove_stale_temporaries(path_);
    std::string text;
    const FsRead r = fs_read_file(path_, kMaxStoreBytes, &text);
    if (r == FsRead::Missing) return;
    // Only the user may read the store: tighten a file that others could read.
    struct stat st {};
    // The mask covers the group and other bits: 0644 & 077 is 044 and gets tightened, 0600 & 077
    // is 0 and is left alone.
    if (::stat(path_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        LOG_WARN("securestore", "%s was readable by others; now only by the user", path_.c_str());
        ::chmod(path_.c_str(), 0600);
    }
    nlohmann::json doc;
    bool ok = r == FsRead::Ok && json_parse_text(text, &doc) && doc.is_object() && doc.contains("items") &&
              doc.at("items").is_object();
    std::map<std::string, std::vector<uint8_t>> items;
    if (ok) {
        // Loading is all or nothing: the first item that is not valid base64 text ends the loop,
        // and items_ stays as it was.
        for (auto it = doc.at("items").begin(); ok && it != doc.at("items").end(); ++it) {
            std::vector<uint8_t> bytes;
            ok = it.value().is_string() && base64_decode(it.value().get_ref<const std::string&>(), &bytes);
            if (ok) items.emplace(it.key(), std::move(bytes));
        }
    }
    if (ok) {
        items_ = std::move(items);
        return;
    }
    LOG_ERROR("securestore", "the store %s cannot be read; starting with no items", path_.c_str());
    // The next save writes to the same path, so an unreadable file left there would be replaced.
    fs_set_aside(path_);
}

// The caller must hold mutex_, because items_ is walked here.
bool SecureStore::saveLocked() {
    nlohmann::json items = nlohmann::json::object();
    for (const auto& [account, secret] : items_) items[account] = base64_encode(secret);
    const std::string folder = fs_parent(path_);
    if (!folder.empty() && !fs_make_folders(folder, 0700)) return false;
    return fs_write_atomically(path_, json_dump_text(nlohmann::json::object({{"items", std::move(items)}}), 1), 0600);
}

bool SecureStore::setItem(const std::string& account, const std::vector<uint8_t>& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[account] = secret;
    return saveLocked();
}

std::optional<std::vector<uint8_t>> SecureStore::copyItem(const std::string& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(account);
    // An empty result means no such account; a stored secret of zero bytes comes back as an empty
    // vector instead.
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool SecureStore::hasItem(const std::string& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.count(account) != 0;
}

bool SecureStore::deleteItem(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing account counts as deleted, and the file is not written.
    if (items_.erase(account) == 0) return true;
    return saveLocked();
}
