// Date parts of a time (seconds since 1970) in the local calendar, as
// decimal text; the cloud-play logic groups its lists by month and day.
#pragma once

#include <string>

namespace NSDate_FZ {
std::string year(double timeIntervalSince1970);
std::string month(double timeIntervalSince1970);
std::string day(double timeIntervalSince1970);
}  // namespace NSDate_FZ
