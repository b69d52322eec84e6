// seam: a service the join calls that no subsystem provides yet; core_seams.cpp holds its stand-in body.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_node;

// The chip maker's advanced-capability element (maker type 1) of the BSS read into the node at the join. Left a
// stand-in: what the element sets in the node is not defined (the type-4 element is ieee80211_parse_oui_advcap's).
void ieee80211_parse_advcap(ieee80211_node* ni, const UCHAR* ie);
