// The object register: objects kept under ids drawn from the process-wide
// counter (qe_getUniqueNumber), so that a plain number can stand for an object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/ns_object.h"

class QEObjRegister : public NSObject {
  public:
    // Keeps the object under a new id and answers the id; 0 (no id drawn)
    // for a null object.
    uint64_t registerObject(const std::shared_ptr<NSObject>& object);
    // Lets go of the object under the id; an unknown id is ignored.
    void unregisterObject(uint64_t regId);
    std::shared_ptr<NSObject> getObjectByRegID(uint64_t regId) const;
    // The object under the id, which is then let go of; null when unknown.
    std::shared_ptr<NSObject> popObjectByRegID(uint64_t regId);

  private:
    std::map<uint64_t, std::shared_ptr<NSObject>> _dictObjs;
};
