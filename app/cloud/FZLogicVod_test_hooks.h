// Test hook of the cloud-play module: the clock (Unix seconds) that the date
// sections read. An empty function restores the system clock.
#pragma once

#include <functional>

void FZLogicVod_setClock(std::function<double()> clock);
