// The desktop window at rest: CPU used by an idle window of the gallery (no
// input, nothing queued), and how soon work posted from another thread runs.
// Needs a display (DISPLAY; e.g. under xvfb-run).
//   bench_host_idle [seconds]      (default 10)
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/gtk_host.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_gallery.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the GLib context for the seconds given.
void run_for(double seconds) {
    bool done = false;
    g_timeout_add(
        static_cast<guint>(seconds * 1000),
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("bench_host_idle: needs a display (DISPLAY)\n", stderr);
        return 1;
    }
    auto host = GtkHost::openMainWindow("Nimbera");
    std::vector<std::string> log;
    auto window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    window->setRootViewController(ui_gallery::makeGallery(&log));
    window->makeKeyAndVisible();
    run_for(2);  // shown and settled

    const unsigned long presents = host->presents();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    run_for(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("idle window: %.2f %% of a core over %.1f s (%.3f CPU s), %lu frames drawn (aim: under 1 %%)\n",
                100.0 * cpu / wall, wall, cpu, host->presents() - presents);

    // work posted from another thread: time until it runs on the main thread
    std::vector<double> waits;
    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> ran{false};
        std::chrono::steady_clock::time_point posted;
        std::thread([&] {
            posted = std::chrono::steady_clock::now();
            RunLoop::main().performOnMain([&] {
                waits.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
                ran = true;
            });
        }).join();
        while (!ran) g_main_context_iteration(nullptr, TRUE);
    }
    std::sort(waits.begin(), waits.end());
    std::printf("work posted from another thread ran after %.3f ms median (min %.3f, max %.3f) over %zu posts\n",
                waits[waits.size() / 2], waits.front(), waits.back(), waits.size());
    window.reset();
    resetAppEnvironment();
    UIHost::setCurrent(nullptr);
    return 0;
}
