/*
 * Converts the time to local calendar parts with localtime_r and prints them without zero padding,
 * so March gives "3".
 */
#include "core/NSDate_FZ.h"

#include <cmath>
#include <ctime>

namespace {

struct tm localParts(double t) {
    // Rounds down before 1970 too: -0.5 becomes -1, where a plain cast would give 0.
    const time_t seconds = static_cast<time_t>(std::floor(t));
    struct tm parts {};
    localtime_r(&seconds, &parts);
    return parts;
}

}  // namespace

namespace NSDate_FZ {

std::string year(double t) { return std::to_string(localParts(t).tm_year + 1900); }
std::string month(double t) { return std::to_string(localParts(t).tm_mon + 1); }
std::string day(double t) { return std::to_string(localParts(t).tm_mday); }

}  // namespace NSDate_FZ
