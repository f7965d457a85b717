// The application environment: the process-wide objects that the
// application's code reaches through accessors (the main run loop, the
// default notification centre, the standard user defaults, the application's
// folders, and what higher layers register: the framework object with the
// shared data objects, the UI state). A test starts from a clean one with
//
//     AppEnvironment env;   // virtual clock, empty folders under a temporary root
//
// which resets everything when it is made and again when it goes away.
//
// Higher layers register a reset step once (by name, so registering again
// replaces it), typically when their process-wide object is first made;
// resetAppEnvironment runs the steps last registered first (so the UI drops
// its windows before the framework drops its objects), then clears the run
// loop's work, the notification centre's observers and the defaults object.
// Main thread, with no pass of the run loop under way.
#pragma once

#include <functional>
#include <string>

class RunLoop;
class NSNotificationCenter;

void addAppEnvironmentResetStep(const std::string& name, std::function<void()> step);
// Runs every reset step and clears the platform's own state. The clock and
// the folders stay as they are.
void resetAppEnvironment();

class AppEnvironment {
  public:
    struct Options {
        // The run loop's clock is the virtual one (advance, runUntilIdle).
        bool virtualClock = true;
        // The application's home folder; empty: a fresh temporary folder that
        // is removed with the environment.
        std::string root;
    };

    AppEnvironment();
    explicit AppEnvironment(Options options);
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;
    // Resets again, restores the default folders and the monotonic clock and
    // removes the temporary root.
    ~AppEnvironment();

    // The home folder (documents in "Documents", caches in "Library/Caches").
    const std::string& root() const { return root_; }
    RunLoop& runLoop() const;
    NSNotificationCenter& center() const;

    // Runs the run loop until nothing due is left; moves the virtual clock.
    size_t runUntilIdle() const;
    bool advance(double seconds) const;

  private:
    std::string root_;
    bool ownsRoot_ = false;
};
