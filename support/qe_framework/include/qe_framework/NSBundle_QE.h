// The framework's resource bundle.
#pragma once

#include <memory>

#include "ui/NSBundle.h"

// The bundle "QEResources.bundle" of the main bundle, looked up once per
// process (the first call, once even when several threads ask) and the same
// object afterwards; null when the main bundle has none.
std::shared_ptr<NSBundle> qe_getResBundle();
