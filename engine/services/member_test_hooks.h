// Test hooks of the member client: where the account cache and the portrait
// go in place of the download manager's folder, and what starts the engine
// in place of the download manager.
#pragma once

#include "engine/services/member_proto.h"

// Null restores the download manager's folder (ozr_get_system_path).
void member_test_set_path_source(MEMBER_SYSTEM_PATH_FN fn);

// 1 when the engine runs (the download manager's dm_engine_ready).
typedef int32_t (*MEMBER_ENGINE_FN)(void);
// Null restores the download manager's.
void member_test_set_engine_starter(MEMBER_ENGINE_FN fn);
