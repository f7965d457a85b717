// Test hook of the engine seam: installs another table of entry points (a
// fake engine, tests/app/fakes/fake_ozr.h). The table must outlive its
// installation; null installs the engine's own table again.
#pragma once

#include "core/FZOzr.h"

void FZOzr_installTable(const FZOzrTable* table);
