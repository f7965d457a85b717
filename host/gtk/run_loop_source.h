// The application's run loop as a GLib source of the desktop window's main
// context: ready when work is queued (the loop's wake handler wakes the
// context from any thread) or a fire time is due; no polling timer.
#pragma once

#include <glib.h>

class RunLoop;

class RunLoopSource {
  public:
    // Attaches to the default main context; the loop's wake handler is ours
    // until the source goes.
    explicit RunLoopSource(RunLoop& loop);
    ~RunLoopSource();
    RunLoopSource(const RunLoopSource&) = delete;
    RunLoopSource& operator=(const RunLoopSource&) = delete;

    // Passes run so far (for tests and the idle figure).
    unsigned long passes() const;

    // The GLib record (defined in the source file).
    struct Source;

  private:
    Source* source_ = nullptr;
};
