// A bundle: a folder of resources read by name and type. The main bundle
// stands for the application's bundle: a resources folder installed beside
// the program ("Resources" in the program's folder), or the folder in
// $NIMBERA_RESOURCES_DIR, or the one a test sets. Its information
// dictionary is the JSON object in "Info.json" of the folder (the version
// text under "CFBundleVersion").
//
// Interface files (nibs) are code builders registered by name: loading one
// runs its builder with the owner and answers the top-level objects it made.
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class NSBundle : public NSObject {
  public:
    using NibBuilder = std::function<std::vector<std::shared_ptr<NSObject>>(const std::shared_ptr<NSObject>& owner)>;

    explicit NSBundle(std::string path);

    static std::shared_ptr<NSBundle> mainBundle();
    // Sets the main bundle's folder ("" goes back to the default); the next
    // mainBundle() is a new bundle of that folder.
    static void setMainBundlePath(const std::string& path);
    // The bundle of the folder; null when it is not a folder.
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

    const std::string& bundlePath() const { return path_; }

    // The path of the file "name.type" in the folder (the name alone when the
    // type is empty); with an empty name, the first file of the type in name
    // order. nil when there is no such file.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
    // The same as a file URL ("file://" and the path).
    std::optional<std::string> URLForResource(std::string_view name, std::string_view extension) const;

    // A value of the information dictionary; nil when absent or unreadable.
    Value objectForInfoDictionaryKey(std::string_view key) const;
    // The whole dictionary (empty when there is no readable Info.json).
    ValueDictionary infoDictionary() const;

    // Registers (or, with an empty builder, removes) the builder of an interface file.
    static void registerNib(const std::string& name, NibBuilder builder);
    // The top-level objects that the builder of the name makes for the
    // owner; empty when none is registered.
    std::vector<std::shared_ptr<NSObject>> loadNibNamed(const std::string& name,
                                                        const std::shared_ptr<NSObject>& owner) const;

  private:
    std::string path_;
};
