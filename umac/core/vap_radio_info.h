// Resource-manager notifications of a vap and its radio-info record: every vap registers one notification handler
// with the radio's resource manager at setup; the handler completes a pending vap start or channel switch, and a
// per-vap timer turns a start that never completes into a failure.
#pragma once

#include "umac/core/vap.h"

// The vap's start time-out, armed by offload control when it starts an access-point vap.
#define IEEE80211_VAP_START_TIMEOUT_MS 2000u
// Size of the radio-info record.
#define IEEE80211_CVN_INFO_SIZE 200u

typedef struct ieee80211_cvn_info {
  ieee80211_vap* vap;
  ULONG callbacks;
  NDIS_SPIN_LOCK lock;
} ieee80211_cvn_info;

void ieee80211_vap_resmgr_attach(ieee80211_radio* ic, ieee80211_vap* vap);
void ieee80211_vap_resmgr_detach(ieee80211_radio* ic, ieee80211_vap* vap);
void ieee80211_vap_resmgr_notification_handler(ieee80211_resmgr* rm, ieee80211_resmgr_notification* n, void* arg);
void resmgr_vap_start_timeout_callback(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
void ieee80211_vap_clear_pending_csa(ieee80211_vap* vap);
// A new radio-info record for the vap (the caller stores it in iv_cvn_info), or null.
ieee80211_cvn_info* ieee80211_vap_cvn_info_attach(ieee80211_vap* vap);
void ieee80211_vap_cvn_info_detach(ieee80211_cvn_info* info);
