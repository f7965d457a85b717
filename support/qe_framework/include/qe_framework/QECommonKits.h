// QECommonKits: the framework's kit of class methods. Here, the object
// register's calls, forwarded to the framework object's register; with the
// register switched off they do nothing and answer 0 or null.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ns_object.h"
#include "qe_framework/QECommonKits_MessageBox.h"

class QECommonKits : public QECommonKits_MessageBox {
  public:
    static uint64_t registerObject(const std::shared_ptr<NSObject>& object);
    static void unregisterObject(uint64_t regId);
    static std::shared_ptr<NSObject> getObjectByRegID(uint64_t regId);
    static std::shared_ptr<NSObject> popObjectByRegID(uint64_t regId);
};
