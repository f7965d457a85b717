// The framework's colour helper.
#pragma once

#include <memory>

#include "ui/UIColor.h"

// A colour from 0-255 components: each is taken modulo 256 (a negative one
// counted up into 0-255) and divided by 255; alpha is passed through.
std::shared_ptr<UIColor> qe_colorByR(int r, int g, int b, float alpha);
