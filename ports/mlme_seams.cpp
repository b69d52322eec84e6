// seam: filled by the offload layer (SM power save). A weak, recording stand-in; see ports/mlme_seams.h.
#include "ports/mlme_seams.h"

#include "core/seam_recorder.h"

__attribute__((weak)) int wlan_set_smps_state(ieee80211_vap*, ULONG) { return MpSeamCall("wlan_set_smps_state", 0); }
