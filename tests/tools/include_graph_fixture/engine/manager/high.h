#pragma once
#include "engine/kernel/low.h"
