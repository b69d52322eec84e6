// Monitor-mode receive indication (offload/ol_rx_monitor.cpp).
#pragma once

#include "datapath/dp_neighbours.h"
#include "datapath/htt_rx.h"

// The receive metadata of a monitor frame from its receive status (`ic` answers the secondary-channel offset).
VOID ol_rx_monitor_metadata(struct ieee80211_radio* ic, const htt_rx_mon_status* status, MP_RX_METADATA* md);
