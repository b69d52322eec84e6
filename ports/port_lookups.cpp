// Port lookups over the adapter's five slots, the per-type forwarding of small requests, per-port controls and the
// default frame handlers of the roles' OS event tables.
#include "core/log.h"
#include "datapath/tal_rx.h"  // a received frame the port refuses
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/mgmt_base.h"
#include "ports/p2p_client.h"
#include "ports/port_neighbours.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "ports/sta_scan.h"
#include "umac/core/channel.h"
#include "umac/core/vap_accessors.h"

namespace {

// Lookups, counts and the scan check share one locked walk of the adapter's port array and differ
// only in the test they hand it. Requests aimed at a single port are routed by a switch on its
// type to the station, client, device or access-point code, and a type without a handler gets a
// fixed answer instead. The controls write through to the port's Vap, and the streaming flag set
// there is what the scan check later reads. The frame handlers at the end branch on the port's
// not-ready flags, which decide whether a buffer is disposed of here or left to others.
#define PORT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

// Accepts null so that it can serve as a test on a slot's content. A port in another state than
// MP_PORT_STATE_OP still exists and is still found by the lookups that don't call this.
bool Active(const MP_PORT* p) { return p != nullptr && Port11GetState(p) == MP_PORT_STATE_OP; }

// Zero means that no channel is known, either because there is no Vap or because it has no BSS
// channel yet. Callers compare the number as it is, so two such ports count as being on the same
// channel.
ULONG BssChannelNumber(const MP_PORT* p) {
  if (p->Vap == nullptr || p->Vap->iv_bsschan == nullptr) return 0;
  return wlan_channel_ieee(p->Vap->iv_bsschan);
}

// Reads the adapter's list under its lock: a port created anew replaces the record in its slot meanwhile.
template <class Fn>
PMP_PORT FirstPort(PADAPTER Adapter, Fn match) {
  // match runs with the list lock held and, as the lock call raises the IRQL, at DISPATCH_LEVEL.
  // It must therefore not wait, touch pageable memory or try to change the port list.
  if (Adapter == nullptr) return nullptr;
  LOCK_STATE_EX state;
  NdisAcquireRWLockRead(Adapter->PortListLock, &state, 0);
  PMP_PORT found = nullptr;
  // The walk ends at the first match, so the lowest slot wins when several ports qualify. A match
  // that returns false throughout turns the walk into a visit of the occupied slots, which the
  // counting functions below rely on.
  for (ULONG i = 0; i < MP_MAX_PORTS && found == nullptr; i++) {
    PMP_PORT p = (PMP_PORT)Adapter->PortList[i];
    if (p != nullptr && match(p)) found = p;
  }
  NdisReleaseRWLock(Adapter->PortListLock, &state);
  return found;
}

// A rate in kbit/s as reported: Mbit/s from 1000 up, otherwise the kbit/s value with bit 31 set.
ULONG ReportRate(ULONG kbps) { return kbps >= 1000 ? kbps / 1000 : (kbps | 0x80000000u); }

// Drops a frame: the buffer goes back to its pool.
VOID DropFrame(PVOID Frame) {
  if (Frame != nullptr) mgmt_buf_free((mgmt_buf*)Frame);
}

}  // namespace

// ----- Lookups ---------------------------------------------------------------------------------------------------

PMP_PORT Port11FindPortByPortType(PMP_PORT Port, ULONG PortType) {
  // Port only supplies the adapter. It isn't excluded from the search, so the result may be Port
  // itself, and the state of the port found isn't checked.
  return FirstPort(Port->Adapter, [&](PMP_PORT p) { return p->PortType == PortType; });
}

PMP_PORT Port11FindWfdDevPort(PADAPTER Adapter) {
  return FirstPort(Adapter, [](PMP_PORT p) { return p->PortType == WFDDEV_PORT; });
}

PMP_PORT Port11FindActivePortByPortType(PADAPTER Adapter, ULONG PortType) {
  // Unlike the lookup by type alone, this passes over a matching port that isn't operating and
  // goes on to later slots.
  return FirstPort(Adapter, [&](PMP_PORT p) { return p->PortType == PortType && Active(p); });
}

PMP_PORT Port11FindPortById(PADAPTER Adapter, ULONG PortNumber) {
  return FirstPort(Adapter, [&](PMP_PORT p) { return p->PortNumber == PortNumber; });
}

// The asking port takes part in the search too. Asking for channel 0 would match an active port
// that has no BSS channel, because BssChannelNumber reports 0 for it.
PMP_PORT Port11FindActivePortOnChannel(PMP_PORT Port, ULONG IeeeChannel) {
  return FirstPort(Port->Adapter, [&](PMP_PORT p) { return Active(p) && BssChannelNumber(p) == IeeeChannel; });
}

// Yields the BSS channel of the connected station, not the port. BSS type 1 is the infrastructure
// case, as in Port11GetActivePortCount, so an ad hoc station (type 2) doesn't count. Null means
// that no station qualified or that the first one that did has no Vap.
ieee80211_channel* Port11FindConnectedStaPort(PMP_PORT Port) {
  PMP_PORT sta = FirstPort(Port->Adapter, [](PMP_PORT p) {
    return p->PortType == EXTSTA_PORT && Active(p) && Sta11GetBssType(p) == 1 && Sta11IsReadyToRoamAndAssociated(p);
  });
  return sta != nullptr && sta->Vap != nullptr ? (ieee80211_channel*)sta->Vap->iv_bsschan : nullptr;
}

ULONG Port11ActivePortsShareChannel(PMP_PORT Port) {
  ULONG taken[3];
  ULONG n = 0;
  FirstPort(Port->Adapter, [&](PMP_PORT p) {
    // The bound keeps the writes inside taken, so the comparison covers the first three active
    // ports in slot order.
    if (Active(p) && n < 3) taken[n++] = BssChannelNumber(p);
    return false;
  });
  // With no active port or just one there is nothing to disagree with, so the answer is 1.
  // Otherwise the first channel is the reference: 36, 36, 149 gives 0. An active port without a
  // channel adds a 0 and so differs from one on channel 36.
  if (n < 2) return 1;
  for (ULONG i = 1; i < n; i++)
    if (taken[i] != taken[0]) return 0;
  return 1;
}

VOID Port11GetActivePortCount(PMP_PORT Port, PULONG InfraStations, PULONG AdhocStations, PULONG AccessPoints,
                              PULONG Type6Ports, PULONG DevicePorts, PULONG ClientPorts, PULONG GroupOwners) {
  // A caller passes null for the counts it doesn't need. The rest are cleared before the walk, so
  // they hold zero even when the adapter is null and nothing is visited.
  PULONG outs[] = {InfraStations, AdhocStations, AccessPoints, Type6Ports, DevicePorts, ClientPorts, GroupOwners};
  for (PULONG o : outs)
    if (o != nullptr) *o = 0;
  auto bump = [](PULONG o) {
    if (o != nullptr) (*o)++;
  };
  FirstPort(Port->Adapter, [&](PMP_PORT p) {
    // The asking port is left out, so the counts describe its neighbours only.
    if (p == Port) return false;
    switch (p->PortType) {
      case EXTSTA_PORT:
        // Ad hoc stations are counted whatever their state, whereas the infrastructure case and
        // the other roles must be active. A station of another BSS type is counted nowhere.
        if (Sta11GetBssType(p) == 2)
          bump(AdhocStations);
        else if (Sta11GetBssType(p) == 1 && Active(p))
          bump(InfraStations);
        break;
      case EXTAP_PORT:
        if (Active(p)) bump(AccessPoints);
        break;
      case RESERVED6_PORT:
        if (Active(p)) bump(Type6Ports);
        break;
      case WFDDEV_PORT:
      case RESERVED7_PORT:
        if (Active(p)) bump(DevicePorts);
        break;
      case WFDCLIENT_PORT:
      case EXTSTA2_PORT:
        if (Active(p)) bump(ClientPorts);
        break;
      case WFDGO_PORT:
      case EXTAP2_PORT:
        if (Active(p)) bump(GroupOwners);
        break;
      default: PORT_LOG(0, "%s: unrecognized port type %d\n", "Port11GetActivePortCount", p->PortType); break;
    }
    return false;
  });
}

ULONG Port11IsScanBlockedByPort(PADAPTER Adapter) {
  // One active port with streaming on is enough to block scanning. The flag is set by
  // Port11SetMediaStreamingEnabled and has no effect here while its port isn't operating.
  return FirstPort(Adapter, [](PMP_PORT p) { return Active(p) && p->MediaStreamingEnabled != 0; }) != nullptr ? 1 : 0;
}

UCHAR Port11GetNextDialogToken(PMP_PORT Port) {
  // The counter is wider than the token and only its low byte is used. The interlocked step gives
  // concurrent callers different counter values.
  UCHAR token = (UCHAR)InterlockedIncrement(&Port->DialogToken);
  // Zero is never handed out: after 255 the counter reaches 256, whose low byte is 0, so a second
  // increment yields 257 and token 1.
  if (token == 0) token = (UCHAR)InterlockedIncrement(&Port->DialogToken);
  return token;
}

// ----- Forwarding by type ---------------------------------------------------------------------------------------

NDIS_STATUS Port11AbortSendActionFrame(PMP_PORT Port) {
  switch (Port->PortType) {
    case EXTSTA_PORT:
    case WFDCLIENT_PORT:
    case WFDGO_PORT: return StaU11AbortSendActionFrame(Port);
    case WFDDEV_PORT: return P2pWfdAbortActionFrame(Port);
    default:
      MP_LOG(MP_DBG_INDICATIONS, 1, "%s:Not support for port type %d\n", "Port11AbortSendActionFrame", Port->PortType);
      return NDIS_STATUS_FAILURE;
  }
}

NDIS_STATUS Port11EndDwellTime(PMP_PORT Port) {
  switch (Port->PortType) {
    case EXTSTA_PORT:
    case WFDCLIENT_PORT:
    case WFDGO_PORT: return StaU11EndDwellTime(Port);
    // A device port ends its dwell with the same call that aborts its action frame; it has no
    // separate operation here.
    case WFDDEV_PORT: return P2pWfdAbortActionFrame(Port);
    default:
      MP_LOG(MP_DBG_INDICATIONS, 1, "%s:Not support for port type %d\n", "Port11EndDwellTime", Port->PortType);
      return NDIS_STATUS_FAILURE;
  }
}

NDIS_STATUS Port11SendActionFrame(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                  ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength,
                                  BOOLEAN IsRequest) {
  switch (Port->PortType) {
    case EXTSTA_PORT:
    case WFDCLIENT_PORT:
    case WFDGO_PORT:
      return StaU11SendActionFrame(Port, BandId, Channel, PeerAddress, SendTimeout, PostAckDwellTime, Body,
                                   BodyLength, IsRequest);
    case WFDDEV_PORT:
      // Only the device port has separate calls for requests and responses. The station-style
      // handler above receives IsRequest as an argument and makes the distinction itself.
      return IsRequest ? WdiP2pSendGenActionReq(Port, BandId, Channel, PeerAddress, SendTimeout, PostAckDwellTime,
                                                Body, BodyLength)
                       : WdiP2pSendGenActionResp(Port, BandId, Channel, PeerAddress, SendTimeout, PostAckDwellTime,
                                                 Body, BodyLength);
    default:
      MP_LOG(MP_DBG_INDICATIONS, 1, "%s:Not support for port type %d\n", "Port11SendActionFrame", Port->PortType);
      return NDIS_STATUS_FAILURE;
  }
}

namespace {
// Function is the public entry's name, so that the log shows which of the two wrappers was called.
// Types listed without a handler answer NOT_SUPPORTED, while a type missing from the switch is
// logged and answers INVALID_PARAMETER.
NDIS_STATUS WmmPowerSave(PMP_PORT Port, bool Start, PCSTR Function) {
  switch (Port->PortType) {
    case EXTSTA_PORT: return Start ? Sta11StartWmmPowerSave(Port) : Sta11StopWmmPowerSave(Port);
    case EXTSTA2_PORT: return Start ? P2pClient11StartWmmPowerSave(Port) : P2pClient11StopWmmPowerSave(Port);
    case EXTAP_PORT:
    case RESERVED6_PORT:
    case RESERVED7_PORT:
    case EXTAP2_PORT: return NDIS_STATUS_NOT_SUPPORTED;
    default:
      PORT_LOG(0, "%s: unrecognized port type %d\n", Function, Port->PortType);
      return NDIS_STATUS_INVALID_PARAMETER;
  }
}
}  // namespace

NDIS_STATUS Port11StartWmmPowerSave(PMP_PORT Port) { return WmmPowerSave(Port, true, "Port11StartWmmPowerSave"); }
NDIS_STATUS Port11StopWmmPowerSave(PMP_PORT Port) { return WmmPowerSave(Port, false, "Port11StopWmmPowerSave"); }

NDIS_STATUS Port11SetPowerMgmtRequest(PMP_PORT Port, ULONG Level) {
  switch (Port->PortType) {
    case EXTSTA_PORT: return Sta11SetPowerSaveLevel(Port, Level);
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: return P2pClient11SetPowerMgmtRequest(Port, Level);
    case EXTAP_PORT:
    case WFDDEV_PORT:
    case WFDGO_PORT:
    case RESERVED6_PORT:
    case RESERVED7_PORT:
    // These roles accept the request without acting on it, so success doesn't prove that a power
    // level was applied.
    case EXTAP2_PORT: return NDIS_STATUS_SUCCESS;
    default:
      PORT_LOG(0, "%s: unrecognized port type %d\n", "Port11SetPowerMgmtRequest", Port->PortType);
      return NDIS_STATUS_INVALID_PARAMETER;
  }
}

// Only station and client ports take the parameters. For the others the call succeeds and Params
// isn't read.
NDIS_STATUS Port11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length) {
  if (Port->PortType == EXTSTA_PORT) return Sta11SetGlobalAssocParams(Port, Params, Length);
  if (Port->PortType == WFDCLIENT_PORT) return P2p11SetGlobalAssocParams(Port, Params, Length);
  return NDIS_STATUS_SUCCESS;
}

namespace {
ULONG LastRate(PMP_PORT Port, bool Receive) {
  switch (Port->PortType) {
    case EXTSTA_PORT: return ReportRate(Receive ? Sta11GetLastRcvRate(Port) : Sta11GetLastXmitRate(Port));
    case EXTAP_PORT:
    case WFDGO_PORT:
    case EXTAP2_PORT: return ReportRate(Receive ? Ap11GetLastRcvRate(Port) : Ap11GetLastXmitRate(Port));
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT:
      return ReportRate(Receive ? P2pClient11GetLastRcvRate(Port) : P2pClient11GetLastXmitRate(Port));
    case WFDDEV_PORT:
    case RESERVED6_PORT:
    // These types keep no rate to ask for; the answer is the kbit/s form of zero, so callers see a
    // well-formed value.
    case RESERVED7_PORT: return 0x80000000u;
    default:
      PORT_LOG(0,
               Receive ? "%s: Port=%u Attempting to request Rcv rate on unrecognized port type %d\n"
                       : "%s: Port=%u Attempting to request Xmit rate on unrecognized port type %d\n",
               Receive ? "Port11GetLastRcvRate" : "Port11GetLastXmitRate", Port->PortNumber, Port->PortType);
      return 0x80000000u;
  }
}
}  // namespace

ULONG Port11GetLastRcvRate(PMP_PORT Port) { return LastRate(Port, true); }
ULONG Port11GetLastXmitRate(PMP_PORT Port) { return LastRate(Port, false); }

ULONG Port11GetLinkQuality(PMP_PORT Port) {
  if (Port->PortType == EXTSTA_PORT) return Sta11GetLinkQuality(Port);
  if (Port->PortType == WFDCLIENT_PORT) return P2pClientGetLinkQuality(Port);
  MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI to be implemented,%s:%d \n", "Port11GetLinkQuality", __LINE__);
  // Zero stands for a type without a link quality source, and callers can't tell it from a handler
  // that reports 0.
  return 0;
}

// TRUE only when the role's own query succeeds. For other types this function writes nothing to
// PeerAddress, so the buffer should be read only after TRUE.
BOOLEAN PortGetConnectedPeerAddress(PMP_PORT Port, UCHAR PeerAddress[6]) {
  switch (Port->PortType) {
    case EXTSTA_PORT: return StaGetCurrentBssid(Port, PeerAddress) == NDIS_STATUS_SUCCESS;
    case WFDCLIENT_PORT: return P2pClientGetBssid(Port, PeerAddress) == NDIS_STATUS_SUCCESS;
    case WFDGO_PORT: return Ap11GetConnectedPeer(Port, PeerAddress) == NDIS_STATUS_SUCCESS;
    default:
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI to be implemented,%s:%d \n", "PortGetConnectedPeerAddress", __LINE__);
      return FALSE;
  }
}

// ----- BSS list ---------------------------------------------------------------------------------------------------------

// The port's BSS list behind the caller's 12-byte array header (its bytes written and needed include the header);
// station, client and access-point ports keep one.
NDIS_STATUS Port11EnumerateBSSList(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  auto* array = static_cast<PUCHAR>(Buffer);
  NDIS_STATUS status;
  switch (Port->PortType) {
    case EXTSTA_PORT: status = Sta11EnumerateBSSList(Port, array, Length); break;
    case WFDDEV_PORT: status = P2pWfdEnumerateDeviceList(Port, array, Length); break;
    case WFDCLIENT_PORT:
      MP_LOG(0x100u, 2, "%s: Port=%u: Temp. workaround code for WFDCLIENT. Support Enum BSS List OID for now.\n",
             "Port11EnumerateBSSList", Port->PortNumber);
      status = P2pClient11EnumerateBSSList(Port, array, Length);
      break;
    case EXTSTA2_PORT: status = P2pClient11EnumerateBSSList(Port, array, Length); break;
    case EXTAP_PORT:
    case WFDGO_PORT:
    case EXTAP2_PORT: status = Ap11EnumerateBSSList(Port, array, Length); break;
    // This leaves before the header is touched, so Written and Needed keep whatever the caller had
    // in them.
    default: return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Without room for the 12-byte header there are no counts to read back. The role's status is
  // returned alone, and Written and Needed stay unset.
  if (array == nullptr || Length < 12) return status;
  ULONG bytes, total;
  // The role's code leaves its two byte counts at offsets 4 and 8, without the header; adding 12
  // turns 300 into 312. Copying them avoids assuming that the caller's buffer is aligned. This
  // step doesn't depend on status, so a failing call, such as one with too small a buffer, still
  // reports the size needed.
  RtlCopyMemory(&bytes, array + 4, 4);
  RtlCopyMemory(&total, array + 8, 4);
  array[0] = 0x80;
  array[1] = 1;
  array[2] = 16;
  *Written = bytes + 12;
  *Needed = total + 12;
  return status;
}

// ----- What the driver core reads of a port ----------------------------------------------------------------------------

BOOLEAN MpPortView(struct _MP_PORT* Port, MP_PORT_VIEW* View) {
  // On FALSE the view is left untouched. Otherwise it is cleared first, so HasPeer and the address
  // are zero for roles that aren't asked for a peer.
  if (Port == nullptr || View == nullptr) return FALSE;
  *View = MP_PORT_VIEW{};
  View->PortType = Port->PortType;
  View->PortNumber = Port->PortNumber;
  View->PortState = Port11GetState(Port);
  View->Vap = Port->Vap;
  // Only the roles that connect to a peer have one to name.
  if (Port->PortType == EXTSTA_PORT || Port->PortType == WFDCLIENT_PORT || Port->PortType == WFDGO_PORT)
    View->HasPeer = PortGetConnectedPeerAddress(Port, View->PeerAddress);
  return TRUE;
}

// The pointer leads into the port record itself, so it is good only as long as that port exists.
PMP_PORT_FW_STATS_STATE MpPortFwStatsState(struct _MP_PORT* Port) { return Port != nullptr ? &Port->FwStats : nullptr; }

// ----- Per-port controls -------------------------------------------------------------------------------------------

NDIS_STATUS Port11SetMediaStreamingEnabled(PMP_PORT Port, ULONG Enable) {
  static const char kFn[] = "Port11SetMediaStreamingEnabled";
  if (Port->PortType != EXTSTA_PORT && Port->PortType != WFDCLIENT_PORT && Port->PortType != WFDGO_PORT) {
    PORT_LOG(1, "%s: unsupported port type %d\n", kFn, Port->PortType);
    // Other types report success although nothing is stored, so the request never blocks scanning
    // on their behalf.
    return NDIS_STATUS_SUCCESS;
  }
  // Stored before the Vap is checked, so the scan check sees the setting even on a port that has
  // no Vap yet.
  Port->MediaStreamingEnabled = Enable;
  PORT_LOG(1, "%s:Port %d %s\n", kFn, Port->PortNumber, Enable ? "enable" : "disable");
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return NDIS_STATUS_SUCCESS;
  // The Vap is told only when the value changes, but the quota below is worked out again on each
  // call that gets this far.
  if (vap->iv_streaming_on != Enable) {
    vap->iv_streaming_on = Enable;
    wlan_set_media_streaming(vap, Enable, 0);
  }
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_mcc_quota quota{};
  wlan_compute_mcc_quota(ic, &quota);
  // A valid quota means fixed shares for two frequencies, so the adaptive mode is switched off
  // before they are set. Without one, the adaptive mode is switched back on, provided the
  // configuration allows it and it isn't running already.
  if (quota.valid) {
    if (ic->ic_adaptive_ocs) {
      PORT_LOG(1, "%s: go to disable wmi_unified_pdev_enable_disable_adaptive_ocs\n", kFn);
      // ic_adaptive_ocs changes only when the callback returns 0. After a failure it still shows
      // the old mode, so the next call tries again.
      if (ic->ic_set_adaptive_ocs != nullptr && ic->ic_set_adaptive_ocs(ic, 0) == 0) ic->ic_adaptive_ocs = 0;
    }
    wlan_set_adaptive_ocs(ic, quota.freq1, quota.quota1, quota.freq2, quota.quota2);
  } else if (ic->ic_adaptive_ocs_config && !ic->ic_adaptive_ocs) {
    PORT_LOG(1, "%s: go to enable wmi_unified_pdev_enable_disable_adaptive_ocs\n", kFn);
    if (ic->ic_set_adaptive_ocs != nullptr && ic->ic_set_adaptive_ocs(ic, 1) == 0) ic->ic_adaptive_ocs = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetChannel(PMP_PORT Port, ULONG Channel) {
  // Checked before the type, so a port without a Vap gets INVALID_PARAMETER whatever its role.
  if (Channel >= 255 || Port->Vap == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  switch (Port->PortType) {
    case EXTSTA_PORT:
      if (wlan_set_channel(Port->Vap, Channel) != 0) return NDIS_STATUS_INVALID_PARAMETER;
      // A station in monitor mode must also have its monitor started after the channel is set. If
      // that fails the call fails, although the new channel was already accepted.
      if (Port->Vap->iv_opmode == IEEE80211_M_MONITOR && wlan_mlme_start_monitor(Port->Vap) != 0)
        return NDIS_STATUS_INVALID_PARAMETER;
      return NDIS_STATUS_SUCCESS;
    case EXTAP_PORT:
    case WFDGO_PORT:
    case EXTAP2_PORT:
      return wlan_set_channel(Port->Vap, Channel) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PARAMETER;
    default:
      PORT_LOG(0, "Attempting to set channel with unrecognized port type %d\n", Port->PortType);
      return NDIS_STATUS_INVALID_PARAMETER;
  }
}

NDIS_STATUS Port11SetDesiredSSIDList(PMP_PORT Port, const MP_DOT11_SSID* Ssids, ULONG Count) {
  if (Count > 1) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Port11SetDesiredSSIDList", __LINE__);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // An access point needs a name to announce, so an empty SSID is refused for these two types. A
  // station may pass one, and a Count of 0 is let through for both.
  if ((Port->PortType == EXTAP_PORT || Port->PortType == EXTAP2_PORT) && Count == 1 && Ssids[0].uSSIDLength == 0)
    return NDIS_STATUS_INVALID_DATA;
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DATA;
  // Zeroed so that a Count of 0 passes an empty entry along with the count, and the log and the
  // station update below then work with length 0.
  ieee80211_ssid_entry entry{};
  if (Count == 1) {
    // Longer names are cut to the 32 bytes an SSID can have rather than refused, which also keeps
    // the copy inside the entry.
    entry.len = Ssids[0].uSSIDLength <= 32 ? Ssids[0].uSSIDLength : 32;
    RtlCopyMemory(entry.ssid, Ssids[0].ucSSID, entry.len);
  }
  NTSTATUS rc = wlan_set_desired_ssidlist(Port->Vap, Count, &entry);
  if (rc != STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Port11SetDesiredSSIDList", __LINE__);
    return rc;
  }
  // One byte more than the longest SSID, all zero, so the text is terminated even at 32 bytes. An
  // SSID isn't a C string and may itself contain a zero, which would end the logged text early.
  char text[33] = {};
  RtlCopyMemory(text, entry.ssid, entry.len);
  PORT_LOG(1, "Desired SSID = %s\n", text);
  // The station's own copy follows only after the Vap has accepted the list, so a refused SSID
  // doesn't replace the previous one there.
  if (Port->PortType == EXTSTA_PORT) Sta11SetDesiredSsid(Port, entry.ssid, entry.len);
  if (Port->PortType == EXTSTA2_PORT) PORT_LOG(1, "Desired SSID = %s\n", text);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetDesiredHESSIDList(PMP_PORT Port, const UCHAR* Hessid, ULONG Count) {
  if (Count > 1) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Port11SetDesiredHESSIDList", __LINE__);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Only station ports take a HESSID. A Count of 0 is passed on like any other, and Hessid is read
  // here only when Count is 1.
  if (Port->PortType != EXTSTA_PORT || Port->Vap == nullptr) return NDIS_STATUS_INVALID_DATA;
  NTSTATUS rc = wlan_set_desired_hessid(Port->Vap, Count, Hessid);
  if (rc != STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Port11SetDesiredHESSIDList", __LINE__);
    return rc;
  }
  if (Count == 1)
    PORT_LOG(1, "Desired HESSID =  %02x:%02x:%02x:%02x:%02x:%02x\n", Hessid[0], Hessid[1], Hessid[2], Hessid[3],
             Hessid[4], Hessid[5]);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetDesiredBssidList(PMP_PORT Port, const UCHAR* Bssids, ULONG Count) {
  // Bssids is a packed run of 6-byte addresses, so entry 2 starts at byte 12. A missing Vap and a
  // refused list both return BUFFER_OVERFLOW and can't be told apart by the caller.
  if (Port->Vap == nullptr || wlan_aplist_set_desired_bssidlist(Port->Vap, Count, (const UCHAR(*)[6])Bssids) != 0)
    return NDIS_STATUS_BUFFER_OVERFLOW;
  for (ULONG i = 0; i < Count; i++) {
    const UCHAR* b = Bssids + i * 6;
    PORT_LOG(1, "    BSSID[%u]=%02X:%02X:%02X:%02X:%02X:%02X\n", i, b[0], b[1], b[2], b[3], b[4], b[5]);
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {
void PortCollectPeerAddress(void* arg, ieee80211_node* ni) {
  auto* vap = (ieee80211_vap*)arg;
  // Addresses already stored are skipped, so collecting again doesn't add the same peer twice.
  for (UCHAR i = 0; i < vap->iv_peer_count; i++)
    if (RtlEqualMemory(vap->iv_peers[i], ni->ni_macaddr, 6)) return;
  // The table takes eight peers. The callback has no way to stop the iteration, so the message
  // appears once for each further new peer.
  if (vap->iv_peer_count >= 8) {
    PORT_LOG(1, "Too many node to report\n");
    return;
  }
  RtlCopyMemory(vap->iv_peers[vap->iv_peer_count++], ni->ni_macaddr, 6);
}
}  // namespace

VOID Port11CollectPeerAddresses(PMP_PORT Port) {
  // The Vap is both the list to walk and the callback's argument, as the results go into its own
  // iv_peers. The count isn't reset here, so new addresses are added to those already collected.
  if (Port->Vap != nullptr) wlan_iterate_station_list(Port->Vap, PortCollectPeerAddress, Port->Vap);
}

// ----- Default frame handlers -----------------------------------------------------------------------------------------

namespace {
// Any single bit of the mask makes the port not ready. The acquire read keeps later reads of the
// port from being moved ahead of the flag check.
bool NotReady(const MP_PORT* Port) { return (ReadAcquire(&Port->Flags) & MP_PORT_NOT_READY_MASK) != 0; }
}  // namespace

NDIS_STATUS Port11OsReceiveData(PMP_PORT Port, PVOID Frame, PVOID) {
  // A port that isn't ready takes the frame and returns its buffer to the pool, hence the success.
  // Otherwise the frame is passed on to be completed as failed, and this function no longer
  // touches it.
  if (NotReady(Port)) {
    DropFrame(Frame);
    return NDIS_STATUS_SUCCESS;
  }
  return TalCompleteFrameFailed(Port, Frame);
}

NDIS_STATUS Port11OsDeliverMgmt(PMP_PORT Port, PVOID Frame, PVOID Argument) {
  // Only a ready station handles management frames here. In the other cases the frame is neither
  // read nor freed, so it still belongs to whoever held it.
  if (!NotReady(Port) && Port->PortType == EXTSTA_PORT) return Sta11ReceiveMgmt(Port, Frame, Argument);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11OsReleaseFrame(PMP_PORT Port, PVOID Frame, PVOID) {
  // Frees only while the port isn't ready. On a ready port success is returned with the frame
  // untouched, so success alone doesn't mean that the buffer is gone.
  if (NotReady(Port)) DropFrame(Frame);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11OsCompleteFrameWithError(PMP_PORT Port, PVOID Frame) {
  // A ready port leaves the frame as it is and returns success. FAILURE is the result on a port
  // that isn't ready, also when the frame was completed and freed below, so the caller must not
  // use it again after that.
  if (!NotReady(Port)) return NDIS_STATUS_SUCCESS;
  auto* buf = (mgmt_buf*)Frame;
  if (buf == nullptr) return NDIS_STATUS_FAILURE;
  buf->failed = 1;
  // The node is moved from the buffer to a local, so the completion callback can't reach it
  // through the buffer. It is released last because the Vap passed to the callback was read from
  // it. A buffer without a node falls back to the port's Vap.
  ieee80211_node* ni = buf->ni;
  buf->ni = nullptr;
  ieee80211_vap* vap = ni != nullptr ? ni->ni_vap : Port->Vap;
  // The sender hears of the failure before the buffer goes back to its pool.
  if (buf->complete != nullptr) buf->complete(vap, buf, buf->complete_arg, nullptr, nullptr, nullptr, 1);
  mgmt_buf_free(buf);
  if (ni != nullptr) ieee80211_free_node(ni);
  return NDIS_STATUS_FAILURE;
}
