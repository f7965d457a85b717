// Tests that need a display: GTK started once per process, and waits that run
// the GLib context until a condition holds or a deadline passes.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

namespace hosttest {

// Whether GTK could open the display.
inline bool have_display() {
    static const bool ok = [] {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

// Where the test command promises a display (it starts one and sets
// NIMBERA_REQUIRE_DISPLAY), its absence is a failure, not a skip.
inline bool display_required() { return std::getenv("NIMBERA_REQUIRE_DISPLAY") != nullptr; }

// Runs the GLib context until done() or ms milliseconds have passed.
inline bool spin_until(const std::function<bool()>& done, int ms = 20000) {
    const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace hosttest

// At the top of a display test (body or SetUp): without a display the test
// fails where the test command promised one, and is skipped elsewhere.
#define NIMBERA_NEED_DISPLAY()                                                                                 \
    do {                                                                                                       \
        if (!hosttest::have_display()) {                                                                       \
            if (hosttest::display_required()) FAIL() << "the display promised by the test command is missing"; \
            GTEST_SKIP() << "no display (set DISPLAY or run under Xvfb)";                                      \
        }                                                                                                      \
    } while (0)
