// seam: what the access-point role calls of neighbours not built yet. Each stand-in records its call
// (core/seam_recorder.h) and answers what a test programmed, else the default given here:
// - the P2P protocol engine's group-owner object (wlan_p2p_GO_*, wlan_p2p_prot_go_attach, wlan_p2p_go_set_param):
//   no group owner is made (null), so a group-owner port gets no vap; filled by the P2P engine's group owner;
// - the group owner's Wi-Fi Direct glue (P2pWfdGetDeviceObject: null; P2pNotifyFwStats): nothing; filled by the
//   Wi-Fi Direct ports.
#pragma once

#include "ports/ap.h"

struct ieee80211_vap;
struct ieee80211_node;
struct wlan_p2p_go;
struct wlan_p2p_prot_device;
typedef struct wlan_p2p_go* wlan_p2p_go_t;

// The Wi-Fi Direct device port's P2P device object, on which a group owner is made.
struct wlan_p2p_prot_device* P2pWfdGetDeviceObject(PMP_PORT DevicePort);
wlan_p2p_go_t wlan_p2p_GO_create(struct wlan_p2p_prot_device* Device, const UCHAR* MacAddress);
VOID wlan_p2p_GO_delete(wlan_p2p_go_t Go);
// The group owner's vap.
struct ieee80211_vap* wlan_vap_get_devhandle(wlan_p2p_go_t Go);
int wlan_p2p_prot_go_attach(wlan_p2p_go_t Go);
ULONG wlan_p2p_GO_get_p2p_ie_len(wlan_p2p_go_t Go);
const UCHAR* wlan_p2p_GO_get_p2p_ie(wlan_p2p_go_t Go);
int wlan_p2p_go_set_param(wlan_p2p_go_t Go, ULONG Param, ULONG Value);
int wlan_p2p_GO_set_noa_schedule(wlan_p2p_go_t Go, ULONG Count, const UCHAR* Schedule);
int wlan_p2p_GO_prepare_sap_switch(wlan_p2p_go_t Go);
int wlan_p2p_GO_register_event_handlers(wlan_p2p_go_t Go, PVOID Context, PVOID Handlers);

VOID P2pNotifyFwStats(void* Port, ...);
// The group owner's extra P2P element is dropped when it starts as a soft access point.
int wlan_p2p_go_clear_p2p_ie(wlan_p2p_go_t Go);
