// Test hook of the file-box screen: the JPEG encoder of picked pictures (it
// runs on the encoding thread). An empty function restores the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ui/CGGeometry.h"

class UIImage;

void CaddraViewController_setJpegEncoder(std::function<std::vector<uint8_t>(const UIImage*, CGFloat)> encoder);
