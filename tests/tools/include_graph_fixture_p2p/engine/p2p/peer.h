#pragma once
#include "engine/kernel/pipe.h"
