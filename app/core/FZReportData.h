// FZReportData: the parameters of the statistics events; its fields come
// with the statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZReportData : public NSObject {};
