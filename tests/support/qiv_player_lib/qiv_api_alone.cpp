// The player's public header on its own: this translation unit includes
// nothing else and is built with the library's public include path only, so
// it fails to compile when qiv_api.h leans on another header. It also links
// and runs a few calls that need no instance.
#include "qiv_api.h"

static_assert(sizeof(tagPlayEffect) == 4 * sizeof(float), "four floats");
static_assert(QIV_RDR_NOTIFY < QIV_RENDER_SLOTS, "the notice slot is a render slot");
static_assert(QIV_CLOSE_OFF_RESULT + 4 <= QIV_CLOSE_RECORD_SIZE, "the close record holds its fields");

namespace {

int32_t g_events = 0;
void on_event(void* user, int32_t, int32_t) { *static_cast<int32_t*>(user) += 1; }

}  // namespace

int main() {
    int failures = 0;
    if (qiv_set_option(0) != 1) ++failures;
    if (qiv_set_event_callback(0, QIV_EVT_OPEN, on_event, &g_events) != QIV_ERR_BAD) ++failures;
    int64_t seconds = -1;
    if (qiv_get_current_pos(0, &seconds) != QIV_ERR_NOT_READY || seconds != 0) ++failures;
    qiv_free(nullptr);
    return failures == 0 ? 0 : 1;
}
