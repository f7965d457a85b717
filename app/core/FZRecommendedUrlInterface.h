// The recommended-sites client, under its class's own spelling.
#pragma once

#include "core/FZRecomendedUrlInterface.h"
