// Offload control's log line: level 0 under the "OL" module tag.
#pragma once

#include "core/log.h"

#define OL_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)
