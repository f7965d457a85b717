// The device's hardware model from its machine name (the device fact that
// stands for the system value "hw.machine").
#pragma once

#include <string>

namespace UIDevice_QE {
// The machine name; "DEVICE_UNKNOWN" when it is empty.
std::string deviceModelName();
// By exact comparison of the machine name: "iPod1".."iPod4" 0-3,
// "iPhone1,1" 4, "iPhone1,2" 5, "iPhone2,1" 6, "iPhone3" 7, "iPhone4" 8,
// "iPad1".."iPad4" 9-12, "iPad2,5" 13, "i386" or "x86_64" 14, else 15.
int deviceModel();
}  // namespace UIDevice_QE
