#include "core/FZLogicPrivPassword.h"

// Not built yet: nothing can store a privacy password, so none exists.
bool FZLogicPrivPassword::existPassWord() { return false; }
