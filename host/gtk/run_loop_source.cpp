#include "host/gtk/run_loop_source.h"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "host/gtk/webkit_backend.h"
#include "platform/run_loop.h"

struct RunLoopSource::Source {
    GSource base;
    RunLoop* loop;
    std::atomic<bool>* woken;
    unsigned long passes;
};

namespace {

using Src = RunLoopSource::Source;

// Milliseconds until the loop has work; -1 for none, 0 for now.
gint wait_ms(Src* s) {
    // A script or snapshot that waits on the context runs no pass: passes
    // never nest.
    if (WebKitBackend::waitingDepth() > 0) return -1;
    if (s->woken->exchange(false, std::memory_order_acq_rel)) return 0;
    const std::optional<double> fire = s->loop->nextFireTime();
    if (!fire) return -1;
    const double left = *fire - s->loop->now();
    if (left <= 0) return 0;
    // round up, so that the pass does not run a moment early and find nothing due
    return static_cast<gint>(std::min(std::ceil(left * 1000.0), 24.0 * 3600 * 1000));
}

gboolean prepare(GSource* g, gint* timeout) {
    auto* s = reinterpret_cast<Src*>(g);
    const gint ms = wait_ms(s);
    if (ms == 0) {
        *timeout = 0;
        // the flag was consumed: keep it for check and dispatch
        s->woken->store(true, std::memory_order_release);
        return TRUE;
    }
    *timeout = ms;
    return FALSE;
}

gboolean check(GSource* g) {
    auto* s = reinterpret_cast<Src*>(g);
    if (WebKitBackend::waitingDepth() > 0) return FALSE;
    if (s->woken->load(std::memory_order_acquire)) return TRUE;
    const std::optional<double> fire = s->loop->nextFireTime();
    return fire && *fire <= s->loop->now();
}

gboolean dispatch(GSource* g, GSourceFunc, gpointer) {
    auto* s = reinterpret_cast<Src*>(g);
    s->woken->store(false, std::memory_order_release);
    s->loop->runPass();
    ++s->passes;
    return G_SOURCE_CONTINUE;
}

void finalize(GSource* g) {
    auto* s = reinterpret_cast<Src*>(g);
    delete s->woken;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

RunLoopSource::RunLoopSource(RunLoop& loop) {
    GSource* g = g_source_new(&kFuncs, sizeof(Source));
    source_ = reinterpret_cast<Source*>(g);
    source_->loop = &loop;
    source_->woken = new std::atomic<bool>(true);  // a first pass at start
    source_->passes = 0;
    g_source_set_name(g, "RunLoop");
    g_source_set_priority(g, G_PRIORITY_DEFAULT);
    g_source_attach(g, nullptr);
    std::atomic<bool>* woken = source_->woken;
    GMainContext* context = g_main_context_default();
    // The handler may run on any thread, after the source has gone too: it
    // holds its own reference on the source.
    std::shared_ptr<GSource> ref(g_source_ref(g), g_source_unref);
    loop.setWakeHandler([ref, woken, context] {
        if (g_source_is_destroyed(ref.get())) return;
        woken->store(true, std::memory_order_release);
        g_main_context_wakeup(context);
    });
}

RunLoopSource::~RunLoopSource() {
    source_->loop->setWakeHandler(nullptr);
    GSource* g = &source_->base;
    g_source_destroy(g);
    g_source_unref(g);
}

unsigned long RunLoopSource::passes() const { return source_->passes; }
