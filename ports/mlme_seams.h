// What the station port calls beyond the port layer: the MLME (umac/mgmt/mlme_api.h), the candidate list
// (umac/mgmt/candidate_list.h), the beacon filter (umac/mgmt/beacon.h), keep-alive (umac/core/power_save.h) and the
// SM power-save sender of offload control (offload/ol_power.h). It only gathers those headers; the role files that
// include it may include them directly instead.
#pragma once

#include "offload/ol_power.h"
#include "umac/core/power_save.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
