// A kernel module that calls up into the manager by name.
#include "engine/kernel/low.h"
#include "engine/manager/high.h"
