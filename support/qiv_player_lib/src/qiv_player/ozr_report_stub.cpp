// Stand-in for the download manager's user-action entry (see the header).
#include "qiv_player/ozr_report_stub.h"

#include <cstring>
#include <mutex>

namespace {
// Guards the count, the flag and the record together, so a reader never gets half of a report.
std::mutex g_lock;
int32_t g_count = 0;
bool g_have = false;
ozr_report_stub_record g_last{};
}  // namespace

int32_t ozr_report_user_action(int32_t source, int32_t action, const void* data, int32_t length) {
    if (length > 0 && !data) return 1624;
    if (length < 0) return 1624;
    std::lock_guard<std::mutex> g(g_lock);
    // Clearing first keeps bytes of a longer earlier report from showing behind a shorter one.
    g_last = ozr_report_stub_record{};
    g_last.source = source;
    g_last.action = action;
    g_last.length = length;
    if (length > 0) {
        // Data is cut to the record's 256 bytes while length keeps the caller's value: a 300-byte
        // report stores 256 bytes and length 300.
        const size_t n =
            static_cast<size_t>(length) < sizeof g_last.data ? static_cast<size_t>(length) : sizeof g_last.data;
        std::memcpy(g_last.data, data, n);
    }
    g_have = true;
    ++g_count;
    return 0;
}

int32_t ozr_report_stub_count() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_count;
}

int32_t ozr_report_stub_last(ozr_report_stub_record* out) {
    std::lock_guard<std::mutex> g(g_lock);
    // A null output is answered like an empty record, with nothing written.
    if (!g_have || !out) return -1;
    *out = g_last;
    return 0;
}

void ozr_report_stub_reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_count = 0;
    g_have = false;
    g_last = ozr_report_stub_record{};
}
