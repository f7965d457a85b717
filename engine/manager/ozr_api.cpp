// Public task API. The download manager's start-up is not built yet, so it
// never runs: every operation that needs it answers "not running".
#include "ozr_api.h"

int32_t ozr_report_user_action(int32_t /*source*/, int32_t /*action*/, const void* data, int32_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return 1624;
    return -1;
}
