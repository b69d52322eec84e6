// Readies a soft access point or a group owner before it starts: refuses a combination of ports the radio cannot
// serve, prefers a channel a running port already uses, and leaves the vap with its channel and PHY mode.
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "ports/port_roles.h"
#include "umac/core/channel.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "wdi/ap_channel.h"
#include "wdi/ap_seams.h"
#include "wdi/oid_handlers.h"

volatile LONG MpApChannelSelectBypass = 0;

namespace {

#define AP_LOG(Level, ...) MP_LOG(MP_DBG_SOFTAP, (Level), __VA_ARGS__)

const MpConfigGroup1* ApConfig(PMP_PORT Port) { return (const MpConfigGroup1*)MpGetConfigGroup(Port->Adapter, 1); }

// The channel a port runs its BSS on, or null.
ieee80211_channel* PortChannel(PMP_PORT Port) {
  return Port != nullptr && Port->Vap != nullptr ? Port->Vap->iv_bsschan : nullptr;
}

ULONG ChannelNumber(const ieee80211_channel* Chan) { return ieee80211_chan_is_real(Chan) ? Chan->ic_ieee : 0; }

// The stack's vdev delete only lets the vap's own node go; the radio's slot takes the firmware vdev and its data-path
// part away, so that a new one does not sit beside an old one.
void DeleteVdev(ieee80211_vap* Vap) {
  if (Vap->iv_vdev == nullptr) return;
  wlan_vap_delete_vdev(Vap);
  if (Vap->iv_ic->ic_vap_delete_vdev != nullptr) Vap->iv_ic->ic_vap_delete_vdev(Vap);
}

// The deferred soft AP gets its firmware vdev now: the access point's vdev replaces whatever the vap had.
NDIS_STATUS CreateDeferredVdev(PMP_PORT Port) {
  static const char kFn[] = "MpPrepareSap";
  PACCESS_POINT ap = MP_GET_AP(Port);
  ieee80211_vap* vap = Port->Vap;
  const LONG state = InterlockedCompareExchange(&ap->ApState, 0, 0);
  if (state == AP_STATE_STARTING || state == AP_STATE_STARTED) Ap11StopAp(Port);
  DeleteVdev(vap);
  AP_LOG(1, "%s: Create VDEV for deferred SoftAP\n", kFn);
  if (wlan_vap_create_vdev(vap, IEEE80211_M_HOSTAP) != 0) {
    AP_LOG(0, "%s: Failed to create VDEV for deferred SoftAP\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  wlan_vap_reset_params(vap);
  const NDIS_STATUS status = Port11AttachVapTxrx(Port, vap);
  if (status != NDIS_STATUS_SUCCESS) {
    AP_LOG(0, "%s: Failed to initialize TXRX for VAP\n", kFn);
    // A vdev the data path never took would stay with the firmware until the next start or radio-off.
    DeleteVdev(vap);
    return status;
  }
  const MpConfigGroup1* g1 = ApConfig(Port);
  wlan_set_param(vap, IEEE80211_FEATURE_APBRIDGE, g1->enableApBridge);
  wlan_set_param(vap, IEEE80211_RUN_INACT_TIMEOUT, g1->ApKeepAliveTimeout);
  return NDIS_STATUS_SUCCESS;
}

// A soft AP on the configured channel: refused when a group owner runs elsewhere or the radio already serves two
// other channels.
NDIS_STATUS PrepareFixedChannel(PMP_PORT Port, ULONG Stations, ULONG GroupOwners) {
  static const char kFn[] = "MpPrepareSap";
  const ULONG channel = ApConfig(Port)->defaultApChannel;
  if (GroupOwners >= 2) {
    AP_LOG(0, "%s: Already 2 GO started, can't start SAP!\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  if (GroupOwners == 1) {
    PMP_PORT go = Port11FindActivePortByPortType(Port->Adapter, WFDGO_PORT);
    if (go == nullptr) go = Port11FindActivePortByPortType(Port->Adapter, EXTAP2_PORT);
    if (go == nullptr) {
      AP_LOG(0, "%s: NULL pointer.\n", kFn);
      return NDIS_STATUS_FAILURE;
    }
    const ULONG goChannel = ChannelNumber(PortChannel(go));
    if (goChannel != channel) {
      AP_LOG(0, "%s: Go already up on channel : %d, can't start SAP on channel :%d\n", kFn, goChannel, channel);
      return NDIS_STATUS_FAILURE;
    }
  } else if (Stations > 2) {
    AP_LOG(0, "%s: already %d ports(STA+GC) exists. Fail this SAP!\n", kFn, Stations);
    return NDIS_STATUS_FAILURE;
  } else if (Stations == 2 && MpGetGoChannel(Port) == 0 && Port11FindActivePortOnChannel(Port, channel) == nullptr) {
    AP_LOG(0, "%s: Already MCC on channels other than channel :%d\n", kFn, channel);
    return NDIS_STATUS_FAILURE;
  }
  return MpApSetChannelPhymode(Port) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The automatic channel selection picks the channel for the PHY mode; it reports through the vap's done flag.
void SelectChannelAutomatically(ieee80211_vap* Vap, ULONG Mode) {
  Vap->iv_des_mode = Mode;
  __atomic_store_n(&Vap->iv_acs_done, 0, __ATOMIC_RELEASE);
  wlan_set_channel(Vap, IEEE80211_CHAN_ANY_IEEE);
  for (ULONG i = 0; i < MP_AP_ACS_POLLS; i++) {
    NdisMSleep(MP_AP_ACS_POLL_MS * 1000u);
    if (__atomic_load_n(&Vap->iv_acs_done, __ATOMIC_ACQUIRE) != 0) return;
  }
  AP_LOG(0, "Auto Channel Select timeout \n");
}

// A soft AP that follows the running ports: a group owner's channel, else a client's or the connected station's.
NDIS_STATUS PrepareAutomaticChannel(PMP_PORT Port, ULONG Clients, ULONG GroupOwners) {
  static const char kFn[] = "MpPrepareSap";
  if (GroupOwners >= 2) {
    AP_LOG(0, "%s: Already 2 GO started. Failed this SAP start request!\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  // The channel follows the ports that run now: one an earlier start followed may have gone.
  MP_GET_AP(Port)->DesiredChannel = 0;
  MP_GET_AP(Port)->DesiredBand = 0;
  ieee80211_channel* chan = nullptr;
  if (GroupOwners == 1) {
    AP_LOG(1, "%s: use GO's channel\n", kFn);
    PMP_PORT go = Port11FindActivePortByPortType(Port->Adapter, WFDGO_PORT);
    if (go == nullptr) go = Port11FindActivePortByPortType(Port->Adapter, EXTAP2_PORT);
    if (go == nullptr)
      AP_LOG(0, "%s: NULL pointer.\n", kFn);
    else
      chan = PortChannel(go);
  } else if (Clients != 0) {
    PMP_PORT client = Port11FindActivePortByPortType(Port->Adapter, WFDCLIENT_PORT);
    if (client == nullptr) client = Port11FindActivePortByPortType(Port->Adapter, EXTSTA2_PORT);
    chan = PortChannel(client);
  } else {
    chan = Port11FindConnectedStaPort(Port);
  }
  // An access point cannot beacon on a channel where it may not transmit first.
  if (!ieee80211_chan_is_real(chan) || wlan_channel_is_passive(chan, 1)) chan = nullptr;
  if (chan != nullptr) {
    const ULONG n = chan->ic_ieee;
    Ap11SetDesiredChan(Port, (UCHAR)n, n < 14 ? 1 : 0);
    AP_LOG(1, "%s: channel : num = %d\n", kFn, n);
  }

  const MpConfigGroup1* g1 = ApConfig(Port);
  const ULONG mode = g1->PreferredSapBand == 1 ? Reg5GMappingToPhyMode(g1->PreferredSap5GPhyMode)
                                                : Reg2GMappingToPhyMode(g1->PreferredSap2GPhyMode);
  ieee80211_vap* vap = Port->Vap;
  if (InterlockedCompareExchange(&MpApChannelSelectBypass, 0, 0) == 0) {
    if (vap->iv_ic->ic_acs != nullptr)
      SelectChannelAutomatically(vap, mode);
    else
      wlan_set_desired_phymode(vap, mode);
  }
  return MpApAdjustPhymode(Port);
}

}  // namespace

ULONG Reg2GMappingToPhyMode(ULONG RegPhyMode) {
  static const ULONG kModes[4] = {2, 3, 8, 13};
  if (RegPhyMode < 4) return kModes[RegPhyMode];
  AP_LOG(0, "Reg2GMappingToPhyMode: invalid regPhyMode %d\n", RegPhyMode);
  return 8;
}

NDIS_STATUS MpPrepareSap(PMP_PORT Port) {
  if (MP_GET_AP(Port)->DeferredVdev != 0) {
    const NDIS_STATUS status = CreateDeferredVdev(Port);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  ULONG stations = 0;
  ULONG aps = 0;
  ULONG clients = 0;
  ULONG groupOwners = 0;
  Port11GetActivePortCount(Port, &stations, nullptr, &aps, nullptr, nullptr, &clients, &groupOwners);
  if (ApConfig(Port)->enableApConf != 0) return PrepareFixedChannel(Port, stations + clients, groupOwners);
  return PrepareAutomaticChannel(Port, clients, groupOwners);
}
