// What tests of the page scanner read beyond its interface.
#pragma once

#include <cstdint>

// Message of the last regular expression that failed to compile ("" when
// none has), and the library's status for it.
const char* detect_regex_last_error(int32_t* status);
