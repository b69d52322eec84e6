// seam: the stand-in for the service of core_seams.h; it does the least its caller relies on.
#include "umac/core/core_seams.h"

// The node keeps no capability from the element.
void ieee80211_parse_advcap(ieee80211_node*, const UCHAR*) {}
