// Radar detection glue of the offload device: the radio's radar slots, the radar module's life, its pulse tables
// per regulatory DFS domain, the firmware's phy-error filter switch, and the two firmware events that carry radar
// pulses into the module.
#pragma once

#include "offload/wmi_tlv.h"
#include "platform/kernel/kernel.h"

struct ol_cvn_softc;
struct ieee80211_radio;
struct dfs_radar_info;

// Fills `info` (zeroed first) with the pulse tables of a DFS domain: 1 FCC (6 pulse types, one long-pulse type),
// 2 ETSI (9), 3 MKK4 (9: three of its own, then the FCC types, one long-pulse type); any other value gives domain 0
// and no tables.
VOID ol_if_dfs_build_radar_info(ULONG domain, dfs_radar_info* info);

VOID ol_if_dfs_setup(ol_cvn_softc* scn);
VOID ol_if_dfs_teardown(ol_cvn_softc* scn);
VOID ol_if_dfs_configure(ol_cvn_softc* scn);
VOID ol_cvn_phyerr_attach(ol_cvn_softc* scn);
VOID ol_cvn_phyerr_detach(ol_cvn_softc* scn);

// Radar slots.
LONG_PTR ol_if_dfs_attach(void* ic, ...);      // (radio, capability record, radar info)
LONG_PTR ol_if_dfs_detach(void* ic, ...);
LONG_PTR ol_if_dfs_enable(void* ic, ...);      // (radio, output word, parameters)
LONG_PTR ol_if_dfs_disable(void* ic, ...);
LONG_PTR ol_if_dfs_get_caps(void* ic, ...);    // (radio, 44-byte capability record)
LONG_PTR ol_if_dfs_clist_update(void* ic, ...);  // (radio, command, NOL entries, count)
ULONG ol_if_dfs_get_dfsdomain(ieee80211_radio* ic);
int ol_if_dfs_usenol(ieee80211_radio* ic);
int ol_if_dfs_ensure_attached(ieee80211_radio* ic);
VOID ol_if_dfs_clist_update_of(ieee80211_radio* ic, ULONG cmd, const void* entries, ULONG count);

// Firmware events: 0, 0xFFFFFFFF (dropped) or, for a phy-error event shorter than its fixed part, 1.
int wmi_unified_dfs_radar_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_phyerr_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);

// The phy-error event: fixed part of 20 bytes (tag 0x27), then a byte array of records, each a 40-byte header
// followed by its data; the next record starts 44 bytes plus the data length after the record's start.
#define WMI_PHYERR_FIXED_BYTES 20u
#define WMI_PHYERR_HDR_BYTES 40u
#define WMI_PHYERR_RECORD_PAD 4u
#define WMI_PHYERR_CODE_RADAR 5u
#define WMI_PHYERR_CODE_FALSE_RADAR_EXT 36u
