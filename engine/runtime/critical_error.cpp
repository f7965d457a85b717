// The engine's critical error store and start hook.
#include "critical_error.h"

#include <atomic>

#include "urgent_file.h"

namespace {

// Holds one process-wide code that threads can set and read at once; the release store pairs with
// the acquire load, and a later store replaces an earlier one.
std::atomic<uint32_t> g_critical_error{0};

}  // namespace

int32_t oz_set_critical_error(int32_t code) {
    g_critical_error.store(static_cast<uint32_t>(code), std::memory_order_release);
    if (code != 0) print_strace();
    return 0;
}

int32_t oz_get_critical_error(void) { return static_cast<int32_t>(g_critical_error.load(std::memory_order_acquire)); }

int32_t engine_start_hook(int32_t value) { return value; }
