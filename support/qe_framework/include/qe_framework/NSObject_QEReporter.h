// Reporting from any object: each call reaches the framework object's
// reporter (QEReporter.h) with the object itself and does nothing while the
// reporter is off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

void qe_regQEReporterObj(const NSObject* self, const std::string& title, const NSObject* parentObj);
void qe_unregQEReporterObj(const NSObject* self);
// NO also while the reporter is off.
bool qe_setQEReporterParentObj(const NSObject* self, const NSObject* parentObj);
void qe_setQEReporterObjTitle(const NSObject* self, const std::string& title);
void qe_reportQEAction(const NSObject* self, int64_t action, const std::vector<std::string>& paramInfo);
// As above with the one text.
void qe_reportQEAction(const NSObject* self, int64_t action, const std::string& param);
void qe_reportQEActionDirect(const NSObject* self, int64_t action, const Value& directParamInfo);
void qe_reportQEActionAds(const NSObject* self, int64_t action, const Value& ads);
