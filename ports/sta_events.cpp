// The station's handlers of the vap's miscellaneous events: beacon miss, low beacon RSSI and better-AP reports that
// end the connection or ask the platform for a roam, the station's channel switch that a concurrent access point
// follows, the Michael MIC failure, the device error's internal reset, country change, firmware statistics, link
// speed and the BSS pause and resume. The handler argument is always the STATION record.
#include <cstdarg>

#include "core/config.h"
#include "core/hang_check.h"
#include "core/log.h"
#include "core/os_services.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "ports/wfd_device.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"

// Reacts to events raised for the station's vap by changing its connection state, reporting to the
// platform, or passing a channel on to a concurrent access point. The roam handlers share flags in
// ConnectContext, read and written under the connect lock: a beacon miss in progress turns away
// low-signal and better-AP reports, and an outstanding request turns away further low-signal ones.
// Roam indications go out after that lock is released. The channel switch works on the access
// point's vap and its radio instead, where the target and mode stay recorded while a switch is
// pending.
#define EVT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// An RSSI of this value means that no measurement exists, so it neither updates an average nor
// causes a link-quality report.
constexpr LONG kNoRssi = 255;
constexpr ULONG kRoamReasonLowRssi = 15;
constexpr ULONG kEventsRoamReasonBetterAp = 10;
constexpr ULONG kDot11ReasonUnreachable = 2;
constexpr ULONG kDot11ReasonAuthLeave = 1;
constexpr ULONG kEventsStopFlagsRoam = 4;
// With this ConnectionQualityHint on the port, the vap's link-quality threshold can hold a
// low-signal report back from the platform.
constexpr ULONG kQualityHintRoamThreshold = 2;
// Two minutes, the time a channel switch is put off while the access point's vap has
// iv_sta_roaming set.
constexpr ULONG kEcsaDelayMs = 120000;

using Locked = StaConnectLock;

STA_CONNECT_CONTEXT& EventsCtx(PSTATION Station) { return Station->ConnectContext; }
const MpConfigGroup0* EventsGlobal(PSTATION Station) {
  return (const MpConfigGroup0*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_GLOBAL);
}
const MpConfigGroup3* EventsProtocol(PSTATION Station) {
  return (const MpConfigGroup3*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_PROTOCOL);
}

// The vap's last reported beacon RSSI becomes the active AP's average (nothing when none was reported).
void TakeReportedRssi(PSTATION Station) {
  ieee80211_vap* vap = Station->Port.Vap;
  if (vap == nullptr || vap->iv_roam_rssi == kNoRssi) return;
  Locked lock(Station);
  ieee80211_scan_entry* entry = EventsCtx(Station).ActiveAP;
  if (entry == nullptr) return;
  // Taken inside the connect lock, the same nesting as in StaReportLinkQuality; the opposite order
  // could deadlock against it. The outer lock keeps a beacon miss from detaching ActiveAP during
  // the update.
  NdisAcquireSpinLock(&entry->se_lock);
  ieee80211_scan_entry_set_avg_rssi(entry, vap->iv_roam_rssi);
  NdisReleaseSpinLock(&entry->se_lock);
}

// Whether the active AP's node sits in the radio's node table without having authenticated yet.
bool ActiveApNotAuthenticated(PSTATION Station) {
  ieee80211_radio* ic = Station->Port.Scn;
  UCHAR bssid[6];
  {
    // The address is copied out under the lock, so the node lookup below needs neither the lock
    // nor the scan entry.
    Locked lock(Station);
    if (EventsCtx(Station).ActiveAP == nullptr || ic == nullptr) return false;
    wlan_scan_entry_copy_bssid(EventsCtx(Station).ActiveAP, bssid);
  }
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, bssid);
  // An access point without a node answers false: the low-signal report is dropped for a node that
  // is present and lacks the AUTH flag, not for a missing one.
  if (ni == nullptr) return false;
  const bool unauthenticated = (ni->ni_flags & IEEE80211_NODE_AUTH) == 0;
  ieee80211_free_node(ni);
  return unauthenticated;
}

// Waiting for the station's scans here keeps that wait out of the event handler that queued the
// item. The routine frees its own work item, so Sta11NotifyBetterAp must free one just when
// queueing failed.
VOID BetterApRoamingWorkItemRoutine(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* station = (PSTATION)Context;
  EVT_LOG(1, "%s\n", "BetterApRoamingWorkItemRoutine");
  StaWaitForStationScans(station);
  MpWdiIndicateRoamingNeeded(&station->Port, kEventsRoamReasonBetterAp, TRUE);
  MpWorkItemFree(WorkItem);
}

// The answer is a snapshot: the lock is dropped before the caller acts on it, so a beacon miss can
// still begin right afterwards.
bool BeaconMissRunning(PSTATION Station) {
  Locked lock(Station);
  return EventsCtx(Station).BeaconMissInProgress != 0;
}

// RoamingState is read under RoamLock, not under the connect lock that covers the other flags
// here.
bool EventsRoaming(PSTATION Station) {
  NdisAcquireSpinLock(&EventsCtx(Station).RoamLock);
  const bool active = Station->RoamingState == STA_ROAM_STATE_ACTIVE;
  NdisReleaseSpinLock(&EventsCtx(Station).RoamLock);
  return active;
}

// The first listed port whose type passes `matches`, with a use taken (given back by the caller), or null. The
// platform's port tasks fill and empty the list on other threads and free the records they take out: each slot is
// read under a use, which the port's end waits for.
template <typename Match>
PMP_PORT ReferenceFirstPort(PADAPTER Adapter, Match matches) {
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT p = Port11ReferencePort(Adapter, i);
    // A slot that yields no port is passed over and does not end the search, so a port behind a
    // gap in the list is still found.
    if (p == nullptr) continue;
    if (matches(p->PortType)) return p;
    Port11DereferencePort(Adapter, p);
  }
  return nullptr;
}

// The first access-point or group-owner port (types 2, 5 and 9), with a use taken.
PMP_PORT ReferenceFirstApPort(PADAPTER Adapter) {
  return ReferenceFirstPort(Adapter, [](ULONG type) { return type == 2 || type == 5 || type == 9; });
}

}  // namespace

void Sta11NotifyBssPauseResume(void*, ...) {
  // Nothing to do: the station keeps its state while the firmware pauses and resumes the BSS.
}

// A country change is handled as if a disassociation with reason 1 had been received; the new
// country string itself is not used.
void Sta11NotifyCountryChanged(void* Arg, const char*) { StaReceiveDisassociation((PSTATION)Arg, kDot11ReasonAuthLeave); }

// Takes the connection down in two locked sections with the BSS stop between them. The first
// raises BeaconMissInProgress, the second sets the disconnected states, detaches the active AP and
// lowers the flag, so roam reports that arrive during the stop return early.
void Sta11NotifyBeaconMiss(void* Arg, ...) {
  auto* station = (PSTATION)Arg;
  PMP_PORT port = &station->Port;
  EVT_LOG(1, "%s: Port=%d STA_SET_BEACON_MISS\n", "Sta11NotifyBeaconMiss", port->PortNumber);
  {
    Locked lock(station);
    EventsCtx(station).BeaconMissInProgress = 1;
    if (EventsCtx(station).ActiveAP != nullptr) wlan_scan_entry_reset_timestamp(EventsCtx(station).ActiveAP);
  }
  // Runs with the lock dropped, so that other handlers can take it meanwhile and see the flag.
  Port11StopResetBss(port, kEventsStopFlagsRoam, FALSE);
  StaClearLastConnectionContext(station);
  ieee80211_scan_entry* entry;
  {
    Locked lock(station);
    EventsCtx(station).ConnectState = STA_CONN_STATE_DISCONNECTED;
    EventsCtx(station).AssocState = STA_NOT_ASSOCIATED;
    // The context's reference moves to the local pointer together with the entry. That keeps the
    // entry alive for the address copy and the completion below, and it is released at the very
    // end.
    entry = EventsCtx(station).ActiveAP;
    EventsCtx(station).ActiveAP = nullptr;
    EventsCtx(station).BeaconMissInProgress = 0;
  }
  // Without an active AP there is no peer to report as lost, but the states above have been reset
  // all the same.
  if (entry == nullptr) return;
  UCHAR bssid[6];
  wlan_scan_entry_copy_bssid(entry, bssid);
  StaCompleteDisassociationProcess(station, bssid, kDot11ReasonUnreachable, 62);
  wlan_scan_entry_remove_reference(entry);
}

// Passes a weak-signal report through a row of filters before asking for a roam: the setting, a
// beacon miss, an unauthenticated node, a request already standing and finally the quality
// threshold. The firmware trigger is set before the last filter, so a report held back there still
// makes the station scan.
void Sta11NotifyBeaconRssi(void* Arg, ...) {
  auto* station = (PSTATION)Arg;
  PMP_PORT port = &station->Port;
  if (EventsGlobal(station)->enableRssiRoaming == 0) return;
  EVT_LOG(1, "%s: Port=%d STA_NOTIFY_BEACON_RSSI\n", "Sta11NotifyBeaconRssi", port->PortNumber);
  if (BeaconMissRunning(station)) {
    EVT_LOG(1, "BMIS handling is in progress don't process low rssi indication\n");
    return;
  }
  if (ActiveApNotAuthenticated(station)) {
    EVT_LOG(1, "%s: node is not authenticated yet dropping WMI_ROAM_REASON_LOW_RSSI\n", "Sta11NotifyBeaconRssi");
    return;
  }
  // Done before the check for a standing request, so repeated reports still refresh the average
  // even though they are not indicated again.
  TakeReportedRssi(station);
  {
    Locked lock(station);
    if (EventsCtx(station).RoamRequested != 0) {
      EVT_LOG(1, "Low Rssi Event handling is in progress\n");
      return;
    }
    EventsCtx(station).LowRssiRoam = 1;
  }
  // With the beacons offloaded the host hears of a weak link only from the firmware: its report stands for the rest
  // of this association and makes the station's own roaming scans look for a better access point.
  __atomic_store_n(&station->FwRoamTrigger, (UCHAR)1, __ATOMIC_RELEASE);
  __atomic_fetch_add(&station->FwRoamTriggerCount, 1u, __ATOMIC_ACQ_REL);
  ieee80211_vap* vap = port->Vap;
  const LONG rssi = vap != nullptr ? vap->iv_roam_rssi : kNoRssi;
  const UCHAR threshold = vap != nullptr ? vap->iv_roam_lq_threshold : 0;
  if (port->ConnectionQualityHint == kQualityHintRoamThreshold && threshold != 0) {
    const ULONG quality = StaPortRssiToLinkQuality(port, (LONG)(UCHAR)(rssi + (LONG)station->rssiAdjust));
    EVT_LOG(1, "%s: link quality %d roam threshold %d rssi %d\n", "Sta11NotifyBeaconRssi", quality, threshold, rssi);
    // The platform is asked when quality lies strictly below the threshold. With no adjustment and
    // the map of StaRssiToLinkQuality, an RSSI of 20 gives quality 50: a threshold of 40 or 50
    // returns here, while 60 lets the request go out.
    if (threshold <= quality) {
      EVT_LOG(1, "Do not indicate Roaming Needed since not reach the UE Threshold\n");
      return;
    }
  }
  if (rssi != kNoRssi) StaReportLinkQuality(station, TRUE);
  // The request stands until the platform's roam task answers it (or the connection ends): further low-signal
  // reports meanwhile are not indicated again, and the scans that follow repeat the request (StaRoamStart).
  {
    Locked lock(station);
    EventsCtx(station).RoamRequested = 1;
  }
  MpWdiIndicateRoamingNeeded(port, kRoamReasonLowRssi, FALSE);
}

// Reports the current access point's frame and signal to the platform and then queues the roam
// request. The request is queued even when there is no active AP or its frame could not be copied.
void Sta11NotifyBetterAp(void* Arg, ...) {
  auto* station = (PSTATION)Arg;
  PMP_PORT port = &station->Port;
  if (EventsGlobal(station)->enableRssiRoaming == 0) return;
  EVT_LOG(1, "%s: Port=%d STA_NOTIFY_BETTER_AP\n", "Sta11NotifyBetterAp", port->PortNumber);
  if (BeaconMissRunning(station)) {
    EVT_LOG(1, "BMIS handling is in progress don't process better ap indication\n");
    return;
  }
  if (EventsRoaming(station)) {
    EVT_LOG(1, "roaming is in progress\n");
    return;
  }
  TakeReportedRssi(station);
  ieee80211_scan_entry* entry;
  {
    Locked lock(station);
    entry = EventsCtx(station).ActiveAP;
    // The extra reference is taken under the lock, so the entry outlives a beacon miss that
    // detaches and releases it in the meantime.
    if (entry != nullptr) wlan_scan_entry_add_reference(entry);
  }
  if (entry != nullptr) {
    NdisAcquireSpinLock(&entry->se_lock);
    // The frame, RSSI, channel and address are read in one hold of se_lock so that they belong
    // together. They are copied to local storage because the indication runs after the lock is
    // released.
    const scan_entry_frame frame(entry);
    const ULONG len = frame.len();
    PUCHAR copy = len != 0 && frame.data() != nullptr
                      ? (PUCHAR)MpAllocateMemory(port->MiniportAdapterHandle, len, MP_PORT_TAG, 16,
                                                 "Sta11NotifyBetterAp", __LINE__, 0)
                      : nullptr;
    if (copy != nullptr) RtlCopyMemory(copy, frame.data(), len);
    const LONG rssi = wlan_scan_entry_rssi(entry);
    ieee80211_channel* chan = ieee80211_scan_entry_channel(entry);
    const ULONG channel = chan != nullptr ? chan->ic_ieee : 0;
    const ULONG subtype = frame.subtype();
    UCHAR bssid[6];
    RtlCopyMemory(bssid, frame.bssid(), 6);
    NdisReleaseSpinLock(&entry->se_lock);
    if (copy != nullptr) {
      StaWdiScanBssEntryListIndication(port, rssi, channel, bssid, subtype, copy, len);
      MpFreeMemory(copy);
      if (rssi != kNoRssi) StaReportLinkQuality(station, TRUE);
      UCHAR ssid_buf[32];
      ULONG ssid_len = wlan_scan_entry_copy_ssid(entry, ssid_buf);
      const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
      // The precision argument limits the print to ssid_len bytes: a 32-byte SSID fills ssid_buf
      // and leaves no room for a terminator.
      EVT_LOG(2,
              "%s: Port=%u ActiveAP chan=%d, ssid=%32.*s, scan_entry=%p, rssi=%d, "
              "bssid=%02X:%02X:%02X:%02X:%02X:%02X.\n",
              "Sta11NotifyBetterAp", port->PortNumber, channel, (int)ssid_len, ssid != nullptr ? (PCSTR)ssid : "",
              (PVOID)entry, rssi, bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
    }
    wlan_scan_entry_remove_reference(entry);
  }
  PMP_WORK_ITEM item = MpWorkItemAlloc(port->MiniportAdapterHandle);
  if (item == nullptr) return;
  // Once queued, the item belongs to the work routine and must not be touched here again.
  if (!MpWorkItemQueue(item, BetterApRoamingWorkItemRoutine, station, 0, 0, 0)) MpWorkItemFree(item);
}

void Sta11NotifyDeviceError(void* Arg, ...) {
  auto* station = (PSTATION)Arg;
  EVT_LOG(1, "%s: Port=%d Start Internal Reset\n", "Sta11NotifyDeviceError", station->Port.PortNumber);
  Mp11InternalReset(station->Port.Adapter);
}

void Sta11NotifyFwStats(void* Arg, ...) { StaHandleFwStatisticsEvent(&((PSTATION)Arg)->Port); }

void Sta11NotifyMichaelFailure(void* Arg, const UCHAR* FrameHeader, USHORT) {
  auto* station = (PSTATION)Arg;
  PMP_PORT port = &station->Port;
  if (FrameHeader == nullptr) return;
  // Address 1 follows the two-byte frame control and two-byte duration fields. The lowest bit of
  // its first byte marks a group address: 01 and 33 have it set, 02 does not.
  const UCHAR* receiver = FrameHeader + 4;
  const bool group = (receiver[0] & 0x01) != 0;
  ULONG key_index = 0;
  if (group) {
    // For a group frame the index is the lowest default-key slot that has both a cipher and a
    // length, so keys in slots 1 and 2 give 1. With no such slot, or no vap, it stays at
    // IEEE80211_WEP_NKID, one past the last slot. A pairwise failure reports 0.
    key_index = IEEE80211_WEP_NKID;
    for (ULONG i = 0; port->Vap != nullptr && i < IEEE80211_WEP_NKID; i++) {
      if (port->Vap->iv_default_keys[i].wk_cipher != nullptr && port->Vap->iv_default_keys[i].wk_keylen != 0) {
        key_index = i;
        break;
      }
    }
  }
  Port11WdiIndicateMicFail(port, FrameHeader, key_index, group ? TRUE : FALSE);
  EVT_LOG(1, "%s: Port=%d MIC failure detected!\n", "Sta11NotifyMichaelFailure", port->PortNumber);
}

void Sta11NotifyLinkSpeed(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  // The caller must pass the receive speed first and the transmit speed second, both as ULONG,
  // since variadic arguments carry no types to check.
  const ULONG rx = va_arg(ap, ULONG);
  const ULONG tx = va_arg(ap, ULONG);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  station->PrevRxLinkSpeed = station->RxLinkSpeed;
  station->PrevTxLinkSpeed = station->TxLinkSpeed;
  // Unchanged speeds are not indicated, yet the previous values have already moved up, so after a
  // repeated report they equal the current ones.
  if (rx == station->RxLinkSpeed && tx == station->TxLinkSpeed) return;
  station->RxLinkSpeed = rx;
  station->TxLinkSpeed = tx;
  Mp11IndicateLinkSpeed(&station->Port, rx, tx);
}

// Decides whether the access point may follow the station to its new channel. Acceptance either
// announces the switch at once or arms a timer for later; refusal clears the recorded switch
// unless one is already running.
void Sta11NotifyChannelSwitch(void* Arg, ...) {
  static const char kFn[] = "Sta11NotifyChannelSwitch";
  va_list ap;
  va_start(ap, Arg);
  auto* chan = va_arg(ap, ieee80211_channel*);
  const ULONG mode = va_arg(ap, ULONG);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  PADAPTER adapter = station->Port.Adapter;
  // The access point's port (and its vap) stay while the event uses them: a delete waits for the use.
  MpPortUse ap_use(adapter, ReferenceFirstApPort(adapter));
  PMP_PORT ap_port = ap_use.get();
  if (ap_port == nullptr || ap_port->Vap == nullptr) return;
  ieee80211_vap* ap_vap = ap_port->Vap;
  ieee80211_radio* ic = ap_vap->iv_ic;
  const bool ecsa_running = (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0;
  const bool usable = ieee80211_chan_is_real(chan);
  // The test for a real channel must stay first: the later ones read chan, and the short circuit
  // keeps them from touching an unusable pointer. An access point already on the channel number
  // also counts as refused, as there is nothing to follow.
  const bool refused = !usable || Port11GetState(ap_port) != MP_PORT_STATE_OP || ecsa_running ||
                       (ieee80211_chan_is_real(ap_vap->iv_bsschan) && ap_vap->iv_bsschan->ic_ieee == chan->ic_ieee) ||
                       EventsProtocol(station)->disableECSA != 0 || !ieee80211_find_node_all_support_ecsa(ap_vap) ||
                       wlan_channel_is_passive(chan, 1) || wlan_channel_is_dfs(chan);
  bool accepted = false;
  if (refused) {
    EVT_LOG(1, "%s: eCSA isn't sent out, please check the disablECSA and switch channel settings.\n", kFn);
  } else {
    // Target and mode are recorded before the last two checks. If either check fails, control
    // reaches the clearing at the end, because ecsa_running was false on the way in here.
    NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
    ic->ic_chanswitch_target = chan;
    ic->ic_chanswitch_mode = mode;
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    MpPortUse wfd_use(adapter, ReferenceFirstPort(adapter, [](ULONG type) { return type == 3; }));
    PMP_PORT wfd = wfd_use.get();
    // A return of 0 from the type 3 port vetoes the channel; without such a port there is no veto.
    if (wfd != nullptr && P2pWfdNotifyChannelSwitch(wfd, chan->ic_ieee) == 0) {
      EVT_LOG(1, "%s: STA's channel(%d) is unsafe for lte\n", kFn, chan->ic_ieee);
    } else if (!ieee80211_is_channel_in_radio_list(ap_vap, chan->ic_ieee)) {
      EVT_LOG(1, "%s: STA's channel(%d) is not supported by clients\n", kFn, chan->ic_ieee);
    } else {
      accepted = true;
    }
  }
  if (accepted) {
    if (ap_vap->iv_sta_roaming == 0) {
      EVT_LOG(1, "%s: send out channel switch event from %d to %d\n", kFn,
              ieee80211_chan_is_real(ap_vap->iv_bsschan) ? ap_vap->iv_bsschan->ic_ieee : 0, chan->ic_ieee);
      // Handlers are found by slot, and each one gets the argument stored under its own index, so
      // the two arrays must stay aligned. Slots without a table or without this callback are
      // passed over.
      for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; i++) {
        const ieee80211_misc_event_table* t = ap_vap->iv_misc_evtable[i];
        if (t != nullptr && t->misc_channel_switch != nullptr) t->misc_channel_switch(ap_vap->iv_misc_arg[i], chan, mode);
      }
    } else {
      // Target and mode stay recorded in the radio while the timer runs.
      MpTimerSet(&ap_vap->iv_chanswitch_done_timer, kEcsaDelayMs);
      EVT_LOG(1, "%s: delay eCSA due for 2 mins to station is roaming now\n", kFn);
    }
    return;
  }
  // While a switch runs, the recorded target and the timer belong to it and must be left alone.
  // Otherwise a refusal also drops a switch that an earlier event had put off, by cancelling its
  // timer.
  if (!ecsa_running) {
    NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
    ic->ic_chanswitch_target = nullptr;
    ic->ic_chanswitch_mode = 0;
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    MpTimerCancel(&ap_vap->iv_chanswitch_done_timer);
    EVT_LOG(1, "%s: eCSA isn't in process, clear ecsa settings.\n", kFn);
  }
}
