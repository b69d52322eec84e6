// seam: two services the join and the rate setup call that no subsystem provides yet; core_seams.cpp holds their
// stand-in bodies.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;

// Transmit spatial streams of the radio, limited by the vap's own stream setting when the vap enables that limit.
// Left a stand-in: the setting's enable bits name no field the vap or its security settings keep.
UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap* vap);
// The chip maker's advanced-capability element (maker type 1) of the BSS read into the node at the join. Left a
// stand-in: what the element sets in the node is not defined (the type-4 element is ieee80211_parse_oui_advcap's).
void ieee80211_parse_advcap(ieee80211_node* ni, const UCHAR* ie);
