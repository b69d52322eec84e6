// seam: stand-ins for the services of neighbouring subsystems that the radio, channel and vap code calls (802.11
// management services, P2P engine). Each is replaced by the real routine when its subsystem lands; until then they
// do the least the callers rely on.
#include "umac/core/core_seams.h"


#include "core/seam_recorder.h"
#include "umac/core/vap.h"

// ----- 802.11 management services --------------------------------------------------------------------------------
void ieee80211_proto_detach(ieee80211_radio*) {}
ieee80211_channel* ieee80211_random_usable_channel(ieee80211_vap*) { return nullptr; }

// ----- 802.11 management services of the node table and join code -------------------------------------------------
__attribute__((weak)) int ieee80211_send_probereq(ieee80211_node*, const UCHAR*, const UCHAR*, const UCHAR*,
                                                const UCHAR*, ULONG, const UCHAR*, ULONG) {
  return 0;
}
__attribute__((weak)) void ieee80211_beacon_template_update(ieee80211_node*) {}
__attribute__((weak)) void ieee80211_prb_rsp_template_update(ieee80211_node*) {}
__attribute__((weak)) UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap*) {
  return ic->ic_chain_config >= 2 ? 2 : 1;
}

// ----- The maker's advanced-capability parser (seam: filled by 802.11 management's element parsers) --------------
__attribute__((weak)) void ieee80211_parse_advcap(ieee80211_node*, const UCHAR*) {}

