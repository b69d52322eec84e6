// What the driver core uses of the platform clients and diagnostics: the diagnostic control device
// (diag/mp_dev.h), the LTE coexistence client (diag/lte_coex.h), the packet-log tables (diag/pktlog.h) and the
// restart/dump service client (diag/sxr_client.h).
#pragma once

#include "core/adapter.h"
#include "diag/lte_coex.h"
#include "diag/mp_dev.h"
#include "diag/pktlog.h"
#include "platform/wdf/wdf.h"

// ----- Restart/dump service client ------------------------------------------------------------------------------
#include "diag/sxr_client.h"
