// Hook of the connect manager's settings for tests only: a function that
// changes the block after each load, after the values forced by the network
// type (a test build of a program uses it to give up on dead sources sooner).
#pragma once

#include "engine/kernel/connect_manager_settings.h"

// Null removes it.
void connect_manager_settings_test_set_adjust(void (*adjust)(CONNECT_MANAGER_SETTINGS* settings));
