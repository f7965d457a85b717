// Records that the download manager's public operations hand out and take in.
#pragma once

#include <cstdint>

#include "ozr_api.h"
