// What an operation of a module that is not built yet answers.
#pragma once

inline constexpr const char* kFZNotBuilt = "not built";
