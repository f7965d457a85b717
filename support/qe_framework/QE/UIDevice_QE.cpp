/*
 * Gives the machine name of the device and maps it to a model number.
 */
#include "qe_framework/UIDevice_QE.h"

#include "platform/device_facts.h"

namespace UIDevice_QE {

std::string deviceModelName() {
    std::string name = device_facts_machine_name();
    return name.empty() ? std::string("DEVICE_UNKNOWN") : name;
}

int deviceModel() {
    static const struct {
        const char* name;
        int model;
    } table[] = {
        {"iPod1", 0},     {"iPod2", 1},    {"iPod3", 2},   {"iPod4", 3},   {"iPhone1,1", 4}, {"iPhone1,2", 5},
        {"iPhone2,1", 6}, {"iPhone3", 7},  {"iPhone4", 8}, {"iPad1", 9},   {"iPad2", 10},    {"iPad3", 11},
        {"iPad4", 12},    {"iPad2,5", 13}, {"i386", 14},   {"x86_64", 14},
    };
    const std::string name = deviceModelName();
    // Whole names are compared, so iPad2 and iPad2,5 stay apart; an unlisted name, DEVICE_UNKNOWN
    // included, falls through to 15.
    for (const auto& row : table)
        if (name == row.name) return row.model;
    return 15;
}

}  // namespace UIDevice_QE
