// Readies a soft access point or a group owner before it starts: refuses a combination of ports the radio cannot
// serve, prefers a channel a running port already uses, and leaves the vap with its channel and PHY mode.
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/vap_state.h"
#include "umac/p2p/p2p_chan_list.h"
#include "wdi/ap_channel.h"
#include "core/device_power.h"
#include "wdi/oid_handlers.h"

volatile LONG MpApChannelSelectBypass = 0;

namespace {

#define AP_LOG(Level, ...) MP_LOG(MP_DBG_SOFTAP, (Level), __VA_ARGS__)

const MpConfigGroup1* ApConfig(PMP_PORT Port) { return (const MpConfigGroup1*)MpGetConfigGroup(Port->Adapter, 1); }

// The channel a port runs its BSS on, or null.
ieee80211_channel* PortChannel(PMP_PORT Port) {
  return Port != nullptr && Port->Vap != nullptr ? (ieee80211_channel*)Port->Vap->iv_bsschan : nullptr;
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
  // Under the port mutex, as every stop of the access point, so that a step of a coexistence move cannot run in it.
  KeWaitForSingleObject(&Port->PortMutex, Executive, KernelMode, FALSE, nullptr);
  const LONG state = InterlockedCompareExchange(&ap->ApState, 0, 0);
  if (state == AP_STATE_STARTING || state == AP_STATE_STARTED) Ap11StopAp(Port);
  Ap11TakeBackCoexMove(Port);
  KeReleaseMutex(&Port->PortMutex, FALSE);
  // The vap's node-freed event takes it into INIT and brings its vdev down. It may still wait on its work item from
  // the last stop, and the vdev's deletion can release the vap's last node and queue one: both must have run before
  // a new vdev exists, or the down would reach the new vdev (which may even carry the old id).
  // Held from before the first settle: a work item that starts after that settle's wait leaves its event to the
  // second settle instead of bringing the vdev down while the deletion below is still taking it apart.
  ieee80211_vap_hold_node_freed(vap);
  ieee80211_vap_settle_node_freed(vap);
  DeleteVdev(vap);
  ieee80211_vap_settle_node_freed(vap);
  ieee80211_vap_unhold_node_freed(vap);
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

// A group-owner channel is configured in either band.
bool GoChannelConfigured(PMP_PORT Port) {
  const ieee80211_radio* ic = Port->Vap->iv_ic;
  return ic->WfdPreferred2GOpChan != 0 || ic->WfdPreferred5GOpChan != 0;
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
  } else if (Stations == 2 && !GoChannelConfigured(Port) && Port11FindActivePortOnChannel(Port, channel) == nullptr) {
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

// ----- Group owner -------------------------------------------------------------------------------------------------

constexpr char kGoFn[] = "MpPrepareWfdGo";

PMP_PORT ActiveGroupOwner(PADAPTER Adapter) {
  PMP_PORT go = Port11FindActivePortByPortType(Adapter, WFDGO_PORT);
  return go != nullptr ? go : Port11FindActivePortByPortType(Adapter, EXTAP2_PORT);
}

// The operating channel the P2P engine preferred last, when it is recent enough for this group owner to follow;
// 0 otherwise. Elapsed receives the milliseconds since the engine chose it.
ULONG PreferredChannel(PMP_PORT Port, ULONG* Elapsed) {
  PADAPTER a = Port->Adapter;
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  NdisAcquireSpinLock(&a->PreferredGoLock);
  const UCHAR channel = a->PreferredGoOpChannel, regClass = a->PreferredGoOpClass;
  const ULONGLONG elapsed = (ULONGLONG)now.QuadPart - a->PreferredGoChoiceTimeMs;
  NdisReleaseSpinLock(&a->PreferredGoLock);
  *Elapsed = (ULONG)elapsed;
  AP_LOG(1, "%s: time elapsed from last update time : %d\n", kGoFn, *Elapsed);
  const ULONGLONG validMs = (ULONGLONG)Port->Vap->iv_ic->ic_prefer_op_chan_valid_secs * 1000u;
  if (channel == 0 || regClass == 0 || elapsed > validMs || Port->Vap->iv_ignore_prefer_op_chan != 0) return 0;
  AP_LOG(1, "%s:(%d ms) Try prefer_op_chan: num=%d, reg=%d.\n", kGoFn, *Elapsed, channel, regClass);
  return channel;
}

// No group-owner channel configured: follow a running access point or group owner (which must be a P2P channel),
// else a client's or the connected station's channel when the device may form a group there. 0: none to follow.
NDIS_STATUS FollowRunningPorts(PMP_PORT Port, ULONG AccessPoints, ULONG GroupOwners, ULONG Clients, ULONG* Channel) {
  *Channel = 0;
  if (AccessPoints != 0 || GroupOwners != 0) {
    const bool sap = AccessPoints != 0;
    AP_LOG(1, sap ? "%s: use SAP's channel\n" : "%s: use 1st GO's channel\n", kGoFn);
    const ULONG n =
        ChannelNumber(PortChannel(sap ? Port11FindActivePortByPortType(Port->Adapter, EXTAP_PORT)
                                      : ActiveGroupOwner(Port->Adapter)));
    if (!wlan_p2p_prot_supported_chan(n)) {
      AP_LOG(0, sap ? "%s: Sap's channel(%d) is not supported\n" : "%s: 1st GO's channel(%d) is not supported\n",
             kGoFn, n);
      return NDIS_STATUS_FAILURE;
    }
    *Channel = n;
    return NDIS_STATUS_SUCCESS;
  }
  ULONG n = 0;
  if (Clients != 0) {
    AP_LOG(1, "%s: Use wfd client's channel\n", kGoFn);
    PMP_PORT client = Port11FindActivePortByPortType(Port->Adapter, WFDCLIENT_PORT);
    if (client == nullptr) client = Port11FindActivePortByPortType(Port->Adapter, EXTSTA2_PORT);
    n = ChannelNumber(PortChannel(client));
  } else {
    n = ChannelNumber(Port11FindConnectedStaPort(Port));
  }
  if (n == 0) return NDIS_STATUS_SUCCESS;
  if (P2pWfdChannelIsSupported(Port11FindWfdDevPort(Port->Adapter), n) == 0) {
    AP_LOG(0, "%s: GC/STA's channel(%d) is unsafe\n", kGoFn, n);
    return NDIS_STATUS_SUCCESS;
  }
  AP_LOG(1, "%s: use GC/STA's channel\n", kGoFn);
  *Channel = n;
  return NDIS_STATUS_SUCCESS;
}

// A group-owner channel is configured: every running access point and group owner must already be on it, and the
// radio must not need a third channel for it.
NDIS_STATUS PrepareConfiguredGoChannel(PMP_PORT Port, ULONG AccessPoints, ULONG GroupOwners, ULONG Stations) {
  const ULONG channel = MpGetGoChannel(Port);
  if (AccessPoints != 0) {
    const ULONG sap = ChannelNumber(PortChannel(Port11FindActivePortByPortType(Port->Adapter, EXTAP_PORT)));
    if (sap != channel) {
      AP_LOG(0, "%s: Sap already up on channel :%d, can't start Go on channel :%d\n", kGoFn, sap, channel);
      return NDIS_STATUS_FAILURE;
    }
  }
  if (GroupOwners != 0) {
    const ULONG go = ChannelNumber(PortChannel(ActiveGroupOwner(Port->Adapter)));
    if (go != channel) {
      AP_LOG(0, "%s: 1st GO already up on channel :%d, can't start another Go on channel :%d\n", kGoFn, go, channel);
      return NDIS_STATUS_FAILURE;
    }
  }
  if (Stations > 2) {
    AP_LOG(0, "%s: already %d ports(STA+GC) exists. Fail this GO!\n", kGoFn, Stations);
    return NDIS_STATUS_FAILURE;
  }
  if (Stations == 2 && Port11FindActivePortOnChannel(Port, channel) == nullptr) {
    AP_LOG(0, "%s: already MCC on channels other than channel :%d\n", kGoFn, channel);
    return NDIS_STATUS_FAILURE;
  }
  return MpApSetChannelPhymode(Port) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The group owner's PHY mode on its vap, the channel it asked for checked against it, and the channel width that
// follows from the mode.
NDIS_STATUS ApplyGoPhymode(PMP_PORT Port, ULONG Mode) {
  ieee80211_vap* vap = Port->Vap;
  wlan_set_desired_phymode(vap, Mode);
  const NDIS_STATUS status = MpApAdjustPhymode(Port);
  if (status != NDIS_STATUS_SUCCESS) return status;
  vap->iv_chwidth = MpPhymodeWidthClass(wlan_get_desired_phymode(vap));
  return NDIS_STATUS_SUCCESS;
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

NDIS_STATUS MpPrepareWfdGo(PMP_PORT Port) {
  if ((Port->Adapter->ocsEnable & 0xFFu) == 0) return NDIS_STATUS_SUCCESS;
  if (MP_GET_AP(Port)->GoOwnPhymodeOnly != 0) return ApplyGoPhymode(Port, MpGetGoPhymode(Port));

  ULONG elapsed = 0;
  ULONG channel = PreferredChannel(Port, &elapsed);
  if (channel == 0) {
    ULONG stations = 0, aps = 0, clients = 0, groupOwners = 0;
    Port11GetActivePortCount(Port, &stations, nullptr, &aps, nullptr, nullptr, &clients, &groupOwners);
    if (aps + groupOwners >= 2) {
      AP_LOG(0, "%s: already too many AP/GOs. Softap:%d GO:%d  Failed this GO start request!\n", kGoFn, aps,
             groupOwners);
      return NDIS_STATUS_FAILURE;
    }
    if (GoChannelConfigured(Port))
      return PrepareConfiguredGoChannel(Port, aps, groupOwners, stations + clients);
    const NDIS_STATUS status = FollowRunningPorts(Port, aps, groupOwners, clients, &channel);
    if (status != NDIS_STATUS_SUCCESS) return status;
    AP_LOG(1, "%s: (%d ms) channel : num = %d\n", kGoFn, elapsed, channel);
  }

  const ULONG mode = MpGetGoPhymode(Port);
  if (channel == 0) {
    // The channel the group start asked for, when the radio has it in this PHY mode.
    ieee80211_channel* c = ieee80211_find_dot11_channel(Port->Vap->iv_ic, MP_GET_AP(Port)->DesiredChannel, mode);
    channel = ChannelNumber(c);
    if (channel != 0)
      AP_LOG(1, "%s: use default channel : num = %d\n", kGoFn, channel);
    else
      AP_LOG(0, "%s: Can't get op chan\n", kGoFn);
  }
  if (channel != 0) {
    Ap11SetDesiredChan(Port, (UCHAR)channel, channel < 14 ? 1 : 0);
    AP_LOG(1, "%s: SAP get op chan: %d\n", kGoFn, channel);
  }
  return ApplyGoPhymode(Port, mode);
}
