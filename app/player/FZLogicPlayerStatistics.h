// FZLogicPlayerStatistics: the player's play statistics (statistics/).
#pragma once

#include "statistics/FZLogicPlayerStatistics.h"
