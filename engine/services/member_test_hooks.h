// Test hooks of the member client: where the account cache and the portrait
// go in place of the download manager's folder.
#pragma once

#include "engine/services/member_proto.h"

// Null restores the download manager's folder (ozr_get_system_path).
void member_test_set_path_source(MEMBER_SYSTEM_PATH_FN fn);
