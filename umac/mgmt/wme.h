// WMM channel-access parameters of the radio: defaults by phy mode, the effective copies pushed to the firmware,
// and the parameter-set count of the access point's element.
#pragma once

#include "umac/mgmt/mgmt_base.h"

#define WME_AC_BE 0
#define WME_AC_BK 1
#define WME_AC_VI 2
#define WME_AC_VO 3

void ieee80211_wme_init_params(ieee80211_vap* vap);
int ieee80211_wme_updateparams(ieee80211_vap* vap);
int ieee80211_wme_updateinfo(ieee80211_vap* vap);
