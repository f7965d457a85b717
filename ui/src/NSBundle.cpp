/*
 * Finds resource files in a folder, reads its Info.json into Value dictionaries, and keeps a
 * registry of builder functions that loadNibNamed calls by name. The main bundle is created on
 * first request, from the override path or else a default one, and dropped whenever the path is
 * set. Override, main bundle and registry are function statics shared by the process, with no
 * lock. Resource lookups go to the file system each time.
 */
#include "ui/NSBundle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string& main_path_override() {
    static std::string path;
    return path;
}

std::shared_ptr<NSBundle>& main_bundle_slot() {
    static std::shared_ptr<NSBundle> bundle;
    return bundle;
}

// Built on first use, so registerNib also works when called from the initialisers of other static
// objects.
std::map<std::string, NSBundle::NibBuilder, std::less<>>& nibs() {
    static std::map<std::string, NSBundle::NibBuilder, std::less<>> registry;
    return registry;
}

// A non-empty environment variable wins, then the Resources folder beside the executable, found
// through the Linux /proc link. If the link can't be read, the path is relative to the working
// directory.
std::string default_main_path() {
    if (const char* env = std::getenv("NIMBERA_RESOURCES_DIR"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "Resources";
    return (exe.parent_path() / "Resources").string();
}

Value from_json(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            return Value(j.get<bool>());
        // The parser stores non-negative integers as unsigned, so 5 takes the unsigned case and -5
        // this one.
        case nlohmann::json::value_t::number_integer:
            return Value(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return Value(j.get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return Value(j.get<double>());
        case nlohmann::json::value_t::string:
            return Value(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            ValueArray a;
            for (const auto& e : j) a.push_back(from_json(e));
            return Value(std::move(a));
        }
        case nlohmann::json::value_t::object: {
            ValueDictionary d;
            for (const auto& [k, v] : j.items()) d.emplace(k, from_json(v));
            return Value(std::move(d));
        }
        // JSON null ends up here and becomes a default Value.
        default:
            return Value();
    }
}

}  // namespace

NSBundle::NSBundle(std::string path) : path_(std::move(path)) {}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
    auto& slot = main_bundle_slot();
    if (!slot)
        slot = std::make_shared<NSBundle>(main_path_override().empty() ? default_main_path() : main_path_override());
    return slot;
}

void NSBundle::setMainBundlePath(const std::string& path) {
    main_path_override() = path;
    // The next mainBundle call builds a bundle for the new path, while pointers handed out earlier
    // keep the old one. An empty path brings back the default.
    main_bundle_slot().reset();
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
    std::error_code ec;
    // With the error code, a failed check counts as "not a folder" and doesn't throw.
    if (path.empty() || !fs::is_directory(path, ec)) return nullptr;
    return std::make_shared<NSBundle>(path);
}

// With a name, looks for that one entry; with only a type, picks a file by its extension. Gives
// nullopt when both are empty or nothing matches.
std::optional<std::string> NSBundle::pathForResource(std::string_view name, std::string_view type) const {
    std::error_code ec;
    if (name.empty()) {
        if (type.empty()) return std::nullopt;
        const std::string suffix = "." + std::string(type);
        std::vector<std::string> found;
        for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            // The strict size test leaves out a file named exactly like the suffix: for "png",
            // "a.png" is taken and ".png" is not.
            if (file.size() > suffix.size() && file.ends_with(suffix) && it->is_regular_file(ec)) found.push_back(file);
        }
        if (found.empty()) return std::nullopt;
        // Directory order is unspecified, so taking the smallest name gives the same answer on
        // each run.
        return (fs::path(path_) / *std::min_element(found.begin(), found.end())).string();
    }
    // A name that climbs out of the folder is no resource of it.
    if (name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    std::string file(name);
    if (!type.empty()) file += "." + std::string(type);
    const fs::path path = fs::path(path_) / file;
    // A folder of that name is accepted too, whereas the search by type takes regular files only.
    if (!fs::exists(path, ec)) return std::nullopt;
    return path.string();
}

std::optional<std::string> NSBundle::URLForResource(std::string_view name, std::string_view extension) const {
    std::optional<std::string> path = pathForResource(name, extension);
    if (!path) return std::nullopt;
    return "file://" + *path;
}

ValueDictionary NSBundle::infoDictionary() const {
    std::ifstream in(fs::path(path_) / "Info.json");
    if (!in) return {};
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // fails the object test below.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return {};
    Value v = from_json(j);
    return v.dictionary() ? *v.dictionary() : ValueDictionary{};
}

// Reads and parses the file on every call. A missing key gives a default Value, just as a JSON
// null does.
Value NSBundle::objectForInfoDictionaryKey(std::string_view key) const {
    ValueDictionary info = infoDictionary();
    auto it = info.find(key);
    return it == info.end() ? Value() : it->second;
}

// Registering a name again replaces its builder, and an empty builder removes the name.
void NSBundle::registerNib(const std::string& name, NibBuilder builder) {
    if (builder)
        nibs()[name] = std::move(builder);
    else
        nibs().erase(name);
}

std::vector<std::shared_ptr<NSObject>> NSBundle::loadNibNamed(const std::string& name,
                                                              const std::shared_ptr<NSObject>& owner) const {
    auto it = nibs().find(name);
    if (it == nibs().end()) return {};
    // A copy: a builder may register further interface files.
    NibBuilder builder = it->second;
    return builder(owner);
}
