// What the platform clients and diagnostics use of their neighbours: the data path's and offload control's headers,
// and the named seams of the neighbours not built yet. Each seam has a name of its own (so that the owner's real
// call never collides with it):
//
// - diag/port_layer_seam.cpp: the port layer and its neighbours (port records, the soft AP, the Wi-Fi Direct device
//   port, disconnect, BSS RSSI, port channel), the vap and device parameters and power-save wrappers of the 802.11
//   core, the country setters, the scan-table count of 802.11 management, and WDI control's driver-version read and
//   self-test indication.
//
// When the owner lands, each seam's body becomes the owner's call and the seam goes.
#pragma once

#include "core/adapter.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_beacon.h"      // beacon headers by vdev
#include "offload/ol_bringup.h"     // configuration parameters, frequency to channel
#include "offload/ol_firmware.h"    // the firmware download
#include "offload/ol_radio.h"       // the thermal level
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"         // vap records by vdev
#include "offload/wmi_pdev.h"       // OTP dump, adaptive scheduling
#include "offload/wmi_unified.h"
#include "umac/core/vap.h"

typedef struct _MP_PORT MP_PORT, *PMP_PORT;

// ----- Port layer -----------------------------------------------------------------------------------------------
#define MP_PORT_TYPE_STA 1u
#define MP_PORT_TYPE_AP 2u
#define MP_PORT_TYPE_WFD_DEVICE 3u
#define MP_PORT_TYPE_P2P_CLIENT 4u
#define MP_PORT_TYPE_P2P_GO 5u
#define MP_PORT_TYPE_STA_LIKE 8u
#define MP_PORT_TYPE_AP_LIKE 9u
#define MP_PORT_STATE_OP 2u
#define AP_STATE_STOPPED 0u
#define AP_STATE_STARTING 1u
#define AP_STATE_STARTED 2u

ULONG diag_seam_port_type(PMP_PORT port);
ULONG diag_seam_port_state(PMP_PORT port);
const UCHAR* diag_seam_port_mac(PMP_PORT port);
ieee80211_vap* diag_seam_port_vap(PMP_PORT port);
PKMUTEX diag_seam_port_mutex(PMP_PORT port);
// The port's access-point state (read atomically), its start and stop.
ULONG diag_seam_ap_state(PMP_PORT port);
NDIS_STATUS diag_seam_ap_start(PMP_PORT port);
NDIS_STATUS diag_seam_ap_stop(PMP_PORT port);
VOID diag_seam_ap_disassoc_peer(PMP_PORT port, const UCHAR* mac);
VOID diag_seam_ap_indicate_stop(PMP_PORT port, ULONG reason);
VOID diag_seam_ap_indicate_can_sustain(PADAPTER adapter);
// The Wi-Fi Direct device port: its disallowed-channel list and whether its P2P channel list holds a channel.
VOID diag_seam_wfd_set_disallowed_channels(PMP_PORT port, const UCHAR* channels, ULONG count, UCHAR preferred,
                                           ULONG flag);
BOOLEAN diag_seam_wfd_chan_in_chanlist(PMP_PORT port, UCHAR channel);
NDIS_STATUS diag_seam_disconnect_request(PMP_PORT port);
// The first operational port of a type, or null.
PMP_PORT diag_seam_find_active_port(PADAPTER adapter, ULONG type);
VOID diag_seam_port_set_channel(PMP_PORT port, ULONG channel);
// Beacon and data RSSI of the BSS node; 295 means no value.
ULONG diag_seam_bss_rssi(ieee80211_vap* vap);
ULONG diag_seam_bss_data_rssi(ieee80211_vap* vap);
// The port's data-path vdev (the data path's handle of the vap), or null.
PVOID diag_seam_port_txrx_vdev(PMP_PORT port);

// ----- 802.11 core ------------------------------------------------------------------------------------------------
ULONG diag_seam_vap_get_param(ieee80211_vap* vap, ULONG id);
NTSTATUS diag_seam_vap_set_param(ieee80211_vap* vap, ULONG id, ULONG value);
ULONG diag_seam_device_get_param(ieee80211_radio* ic, ULONG id);
NTSTATUS diag_seam_device_set_param(ieee80211_radio* ic, ULONG id, ULONG value);
NTSTATUS diag_seam_set_powersave(ieee80211_vap* vap, ULONG mode);
NTSTATUS diag_seam_force_sleep(ieee80211_vap* vap, BOOLEAN enable);
// The power-save state and the next one from the radio's slots (an empty slot answers 0 and 16).
ULONG diag_seam_powersave_state(ieee80211_vap* vap);
ULONG diag_seam_powersave_next_state(ieee80211_vap* vap);
NTSTATUS diag_seam_set_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, ULONG value);
NTSTATUS diag_seam_get_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, PULONG value);
VOID diag_seam_set_vap_print_mask(ieee80211_vap* vap, ULONGLONG mask);
VOID diag_seam_get_country_iso(ieee80211_radio* ic, UCHAR iso[3]);
NTSTATUS diag_seam_set_countrycode(ieee80211_radio* ic, const char* code);
NTSTATUS diag_seam_set_11d_country(ieee80211_radio* ic, const char* code);
// The vap's beacon and probe-response templates are rebuilt.
VOID diag_seam_update_templates(ieee80211_vap* vap);

// ----- 802.11 management ----------------------------------------------------------------------------------------
// Adds 1 to counts[c - 1] for every scan-table entry of the vap whose channel number c is below n.
VOID diag_seam_scan_table_count_per_channel(ieee80211_vap* vap, UCHAR* counts, ULONG n);
