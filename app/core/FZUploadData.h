// FZUploadData: the file-box upload in progress; its fields come with the
// upload bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZUploadData : public NSObject {};
