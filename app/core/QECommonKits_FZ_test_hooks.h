// Test hook of the application's kits: the clock that getTimeStamp and
// dateStringFromUnixTime read (Unix seconds). An empty function restores the
// system clock.
#pragma once

#include <cstdint>
#include <functional>

void QECommonKits_FZ_setClock(std::function<int64_t()> clock);
