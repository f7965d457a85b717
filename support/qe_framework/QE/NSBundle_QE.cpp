/*
 * Looks up the QEResources bundle once, under call_once; when it is absent, later calls return
 * null too.
 */
#include "qe_framework/NSBundle_QE.h"

#include <mutex>

std::shared_ptr<NSBundle> qe_getResBundle() {
    static std::once_flag once;
    static std::shared_ptr<NSBundle> bundle;
    std::call_once(once, [] {
        if (std::optional<std::string> path = NSBundle::mainBundle()->pathForResource("QEResources", "bundle"))
            bundle = NSBundle::bundleWithPath(*path);
    });
    return bundle;
}
