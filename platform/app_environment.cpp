/*
 * Keeps a locked list of named reset steps and brings the process-wide state back to a known
 * start. resetAppEnvironment runs the steps before it clears the run loop, the observers and the
 * defaults, so a step still finds those in place. An AppEnvironment calls it at both ends of its
 * life and in between points the device facts at its root folder. That state belongs to the whole
 * process, so environments with overlapping lives would undo each other's setup.
 */
#include "platform/app_environment.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/device_facts.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"

namespace {

struct Step {
    std::string name;
    std::function<void()> run;
};

std::mutex g_steps_mutex;
std::vector<Step>& steps() {
    // Made on first use, so a static initialiser elsewhere can register a step, and never deleted,
    // so the list outlives static destruction.
    static std::vector<Step>* s = new std::vector<Step>();
    return *s;
}

std::string make_temporary_root() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "nimbera-env-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        LOG_ERROR("environment", "cannot make a temporary folder under %s", base.c_str());
        return std::string();
    }
    return pattern;
}

}  // namespace

void addAppEnvironmentResetStep(const std::string& name, std::function<void()> step) {
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    for (Step& s : steps()) {
        if (s.name == name) {
            // A replaced step keeps its old place in the list, and so its turn in the reset.
            s.run = std::move(step);
            return;
        }
    }
    steps().push_back(Step{name, std::move(step)});
}

void resetAppEnvironment() {
    // The steps run from a copy with the lock released: a step that registers another would
    // otherwise lock the same mutex twice.
    std::vector<Step> copy;
    {
        std::lock_guard<std::mutex> lock(g_steps_mutex);
        copy = steps();
    }
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
        if (it->run) it->run();
    RunLoop::main().reset();
    NSNotificationCenter::defaultCenter().removeAllObservers();
    NSUserDefaults::resetStandardUserDefaults();
}

AppEnvironment::AppEnvironment() : AppEnvironment(Options()) {}

AppEnvironment::AppEnvironment(Options options) {
    RunLoop& loop = RunLoop::main();
    loop.setMainThread();
    resetAppEnvironment();
    loop.useVirtualClock(options.virtualClock);
    root_ = std::move(options.root);
    if (root_.empty()) {
        root_ = make_temporary_root();
        // Stays false when no folder could be made; the destructor deletes only a root made here.
        ownsRoot_ = !root_.empty();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
    }
    device_facts_set_home_path(root_.c_str());
    device_facts_set_documents_path("");
    device_facts_set_caches_path("");
    std::error_code ec;
    std::filesystem::create_directories(device_facts_documents_path(), ec);
    std::filesystem::create_directories(device_facts_caches_path(), ec);
}

AppEnvironment::~AppEnvironment() {
    // Comes first so that the steps run while the root folder and its paths still stand.
    resetAppEnvironment();
    RunLoop::main().useVirtualClock(false);
    device_facts_set_home_path("");
    device_facts_set_documents_path("");
    device_facts_set_caches_path("");
    if (ownsRoot_) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

RunLoop& AppEnvironment::runLoop() const { return RunLoop::main(); }
NSNotificationCenter& AppEnvironment::center() const { return NSNotificationCenter::defaultCenter(); }
size_t AppEnvironment::runUntilIdle() const { return RunLoop::main().runUntilIdle(); }
bool AppEnvironment::advance(double seconds) const { return RunLoop::main().advance(seconds); }
