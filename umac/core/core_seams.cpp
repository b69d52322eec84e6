// seam: stand-ins for the two services of core_seams.h; each does the least its caller relies on.
#include "umac/core/core_seams.h"

#include "umac/core/radio.h"

// Two streams once the chain configuration has two chains, else one.
UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap*) { return ic->ic_chain_config >= 2 ? 2 : 1; }

// The node keeps no capability from the element.
void ieee80211_parse_advcap(ieee80211_node*, const UCHAR*) {}
