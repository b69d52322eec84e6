// The station port's record and lifecycle: allocation and release of the STATION record, the station's vap with its
// event tables, the operation-mode switch, the configuration from the registry, and the answers to the port base's
// lifecycle notifications (stop, reset, suspend and resume, surprise removal, firmware assert, restart).
#include "ports/station.h"

#include <cstdio>

#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "platform/iphlp/iphlp.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_nlo.h"
#include "ports/sta_scan.h"
#include "umac/mgmt/mlme_api.h"
#include "wdi/oid_handlers.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_table.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"

#define STA_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kStationAdhocJoined = 4;
constexpr ULONG kVapParamBmissFirst = 5;
constexpr ULONG kVapParamBmissFinal = 6;

// The shared empty handler of the tables' no-op slots.
void StaEventNoop(void*, ...) {}
// The replay-failure slot has its own parameter list, so the variadic StaEventNoop cannot fill it.
// Both empty handlers keep their slots non-null without doing anything when the event arrives.
void StaReplayFailureNoop(void*, const UCHAR*, USHORT, ULONGLONG) {}

// The station's MLME and miscellaneous event tables; their argument is the STATION record.
const ieee80211_mlme_event_table kStaMlmeEvents = [] {
  ieee80211_mlme_event_table t{};
  t.mlme_join_complete_infra = Sta11JoinCompleteInfra;
  t.mlme_auth_request = Sta11AuthRequest;
  t.mlme_auth_complete = Sta11AuthComplete;
  t.mlme_assoc_request = Sta11AssocRequest;
  t.mlme_assoc_complete = Sta11AssocComplete;
  // Reassociation completes through the same handler as a first association, so a change to
  // Sta11AssocComplete affects both paths.
  t.mlme_reassoc_complete = Sta11AssocComplete;
  t.mlme_deauth_indication = Sta11DeauthIndication;
  t.mlme_assoc_indication = StaEventNoop;
  t.mlme_disassoc_indication = Sta11DisassocIndication;
  t.mlme_csa_received = Sta11NotifyCsaReceived;
  return t;
}();

// The slot is variadic, so the arguments are unpacked by hand: first the scan entry, then the
// new-entry flag. The order and types read here must match what the sender of the event pushes,
// because the compiler cannot check them.
void StationScanEntryUpdate(void* Station, ...) {
  va_list ap;
  va_start(ap, Station);
  auto* entry = va_arg(ap, ieee80211_scan_entry*);
  ULONG is_new = va_arg(ap, ULONG);
  va_end(ap);
  Sta11NotifyScanentryUpdate((PMP_PORT)Station, entry, is_new);
}

// Both tables are constants whose addresses are passed at registration and again at
// unregistration, together with the STATION record. Sta11SuspendStation and Sta11FreeStation
// therefore have to name the same table and record that StaCreateWlanInterface registered.
const ieee80211_misc_event_table kStaMiscEvents = [] {
  ieee80211_misc_event_table t{};
  t.misc_vap_pause_resume = Sta11NotifyBssPauseResume;
  t.misc_country_changed = Sta11NotifyCountryChanged;
  t.misc_link_speed = Sta11NotifyLinkSpeed;
  t.misc_michael_failure = Sta11NotifyMichaelFailure;
  t.misc_replay_failure = StaReplayFailureNoop;
  t.misc_beacon_miss = Sta11NotifyBeaconMiss;
  t.misc_better_ap = Sta11NotifyBetterAp;
  t.misc_beacon_rssi = Sta11NotifyBeaconRssi;
  t.misc_device_error = Sta11NotifyDeviceError;
  t.misc_scan_entry_update = StationScanEntryUpdate;
  t.misc_fw_stats = Sta11NotifyFwStats;
  t.misc_channel_switch = Sta11NotifyChannelSwitch;
  return t;
}();

MpConfigGroup0* StationGlobal(PSTATION Station) {
  return (MpConfigGroup0*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_GLOBAL);
}
MpConfigGroup2* StationRoaming(PSTATION Station) {
  return (MpConfigGroup2*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_ROAMING);
}

// Yields null while the adapter has no NIC object. StaCreateWlanInterface turns that into a failed
// creation, and the channel index helpers turn it into index 0.
ieee80211_radio* RadioOf(PSTATION Station) {
  PNIC nic = (PNIC)Station->Port.Adapter->pNic;
  return (ieee80211_radio*)(nic != nullptr ? Hw11GetScn(nic) : nullptr);
}

PCSTR OpModeName(ULONG OpMode) {
  switch (OpMode) {
    case IEEE80211_M_STA: return "IEEE80211_M_STA";
    case IEEE80211_M_IBSS: return "IEEE80211_M_IBSS";
    case 3: return "IEEE80211_M_AHDEMO";
    case IEEE80211_M_HOSTAP: return "IEEE80211_M_HOSTAP";
    case IEEE80211_M_MONITOR: return "IEEE80211_M_MONITOR";
    case 2: return "IEEE80211_M_WDS";
    default: return "unknown";
  }
}

// A state's name, or its decimal form in the caller's own buffer (room for every 32-bit value).
PCSTR StateName(ULONG State, const PCSTR* Names, ULONG Count, char (&Buffer)[11]) {
  if (State < Count) return Names[State];
  // The largest value, 4294967295, has ten digits, which with the terminator fills the 11 bytes
  // exactly.
  std::snprintf(Buffer, sizeof(Buffer), "%u", State);
  return Buffer;
}

// Beamformee: the requested value falls back to what the radio supports, then the radio's two bits follow it.
void ApplyBeamformee(PSTATION Station, ieee80211_vap* Vap, ieee80211_radio* Ic) {
  PADAPTER a = Station->Port.Adapter;
  Vap->iv_txbfee_enable = a->TxBfeeEnable;
  Vap->iv_txbfee = a->TxBfee;
  Vap->iv_txbf_war = StationGlobal(Station)->TXBF_WAR;
  // Without a radio there is nothing to check against, so the vap keeps the adapter's requested
  // values as they are.
  if (Ic == nullptr) return;
  if (Vap->iv_txbfee_enable) {
    // The order of the two tests matters, because a request can fall twice. MU on a radio with
    // neither bit first becomes SU here, and the next line then turns the beamformee off. On a
    // radio with the SU bit alone, MU ends as SU and stays enabled.
    if (Vap->iv_txbfee == STA_TXBFEE_MU && (Ic->ic_vhtcap & STA_RADIO_CAP_MU_BFEE) == 0) Vap->iv_txbfee = STA_TXBFEE_SU;
    if (Vap->iv_txbfee == STA_TXBFEE_SU && (Ic->ic_vhtcap & STA_RADIO_CAP_SU_BFEE) == 0) Vap->iv_txbfee_enable = 0;
  }
  // Both bits are cleared after the support tests above have read them, then set again from the
  // final choice. A disabled beamformee leaves both clear, SU sets one bit, and MU sets both.
  Ic->ic_vhtcap &= ~(STA_RADIO_CAP_SU_BFEE | STA_RADIO_CAP_MU_BFEE);
  if (!Vap->iv_txbfee_enable) return;
  if (Vap->iv_txbfee == STA_TXBFEE_SU) Ic->ic_vhtcap |= STA_RADIO_CAP_SU_BFEE;
  if (Vap->iv_txbfee == STA_TXBFEE_MU) Ic->ic_vhtcap |= STA_RADIO_CAP_SU_BFEE | STA_RADIO_CAP_MU_BFEE;
}

void UnregisterScanHandler(PSTATION Station, PCSTR Function) {
  // Handler and argument are the same pair that StaCreateWlanInterface registered. A failure is
  // logged and the caller goes on with its teardown.
  int rc = wlan_scan_unregister_event_handler(Station->Port.Vap, StaHandleTaskScanEvent, Station);
  if (rc != 0)
    STA_LOG(1, "%s: Port=%d wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n", Function,
            Station->Port.PortNumber, (void*)StaHandleTaskScanEvent, (void*)Station, rc);
}

// The vap's index in the radio's channel table of the entry's channel (255 or more counts as 0).
USHORT ChannelIndexOf(PSTATION Station, ieee80211_scan_entry* Entry) {
  ieee80211_radio* ic = RadioOf(Station);
  ieee80211_channel* chan = Entry != nullptr ? ieee80211_scan_entry_channel(Entry) : nullptr;
  if (ic == nullptr || chan == nullptr) return 0;
  // Subtracting the table's start from the channel pointer gives an element index, not a byte
  // offset: a pointer to the twelfth element gives 11. The range check runs on the signed wide
  // value before the cast, so a pointer below the table cannot turn into a large USHORT. A result
  // of 0 can mean either the first channel or no usable channel.
  const LONG_PTR index = chan - ic->ic_channels;
  return index >= 0 && index < (LONG_PTR)STA_LAST_CHANNEL_NONE ? (USHORT)index : (USHORT)0;
}

// With an active association (READY_TO_ROAM and ASSOCIATED): the active AP is taken away and the station leaves it.
// Returns whether it did. Called with AsyncFuncCount raised.
bool LeaveActiveConnection(PSTATION Station, PCSTR Note) {
  STA_CONNECT_CONTEXT& c = Station->ConnectContext;
  NdisAcquireSpinLock(&c.Lock);
  ieee80211_scan_entry* entry = nullptr;
  if (c.ConnectState == STA_CONN_STATE_READY_TO_ROAM && c.AssocState == STA_ASSOCIATED) {
    entry = c.ActiveAP;
    // Taking the pointer out under the lock makes this caller the one that owns the entry's
    // reference. A second caller arriving later finds a null ActiveAP and a changed AssocState, so
    // the AP is not left or released twice.
    c.ActiveAP = nullptr;
    c.AssocState = STA_NOT_ASSOCIATED;
  }
  // If the state said associated but ActiveAP was already null, AssocState has still dropped to
  // STA_NOT_ASSOCIATED, yet the result is false and no disconnect is sent.
  const bool leaving = entry != nullptr;
  NdisReleaseSpinLock(&c.Lock);
  if (!leaving) return false;
  if (Note != nullptr) STA_LOG(1, "%s", Note);
  // Runs without the lock, on the local pointer. The state passed is the one that held before the
  // change above, since AssocState no longer shows it. The reference taken over from ActiveAP is
  // given back only after this call has finished with the entry.
  StaDisconnect(Station, entry, STA_ASSOCIATED);
  wlan_scan_entry_remove_reference(entry);
  return true;
}

// Copies the default keys and the settings around them out of the vap into the STATION record,
// which outlives it. It has to run before the vap is deleted; RestoreKeyInfo writes the copy into
// the vap created on resume.
void SaveKeyInfo(PSTATION Station) {
  ieee80211_vap* vap = Station->Port.Vap;
  ieee80211_radio* ic = vap->iv_ic;
  STA_SAVED_KEYS& s = Station->SavedKeys;
  for (ULONG i = 0; i < STA_SAVED_KEY_COUNT; i++) {
    s.Keys[i] = vap->iv_default_keys[i];
    s.Keys[i].wk_private = nullptr;  // the cipher state goes with the vap
    // The cipher is remembered as its slot in the radio's cipher table, so that RestoreKeyInfo can
    // look the pointer up again. A key whose cipher matches no slot keeps index 0.
    s.CipherIndex[i] = 0;
    for (ULONG c = 0; c < IEEE80211_CIPHER_MAX; c++)
      if (ic->ic_ciphers[c] != nullptr && ic->ic_ciphers[c] == vap->iv_default_keys[i].wk_cipher) s.CipherIndex[i] = c;
  }
  s.KeyManagement = vap->iv_rsn;
  s.DefaultTxKey = vap->iv_def_txkey;
  // The size comes from the saved array both here and in RestoreKeyInfo, so the vap's exemption
  // array must be at least that large.
  RtlCopyMemory(s.Exemptions, vap->iv_exemptions, sizeof(s.Exemptions));
  s.ExemptionCount = vap->iv_exemption_count;
}

// Counterpart of SaveKeyInfo, run once the new vap exists. For each key it releases the cipher
// state the new vap may already hold, puts the saved key in place, and then attaches fresh cipher
// state.
void RestoreKeyInfo(PSTATION Station) {
  ieee80211_vap* vap = Station->Port.Vap;
  ieee80211_radio* ic = vap->iv_ic;
  STA_SAVED_KEYS& s = Station->SavedKeys;
  for (ULONG i = 0; i < STA_SAVED_KEY_COUNT; i++) {
    ieee80211_key& key = vap->iv_default_keys[i];
    // This must come before the assignment below, which overwrites wk_private; after that the old
    // cipher state could no longer be reached for its detach.
    if (key.wk_cipher != nullptr && key.wk_cipher->cip_detach != nullptr && key.wk_private != nullptr)
      key.wk_cipher->cip_detach(&key);
    key = s.Keys[i];
    key.wk_cipher = s.CipherIndex[i] < IEEE80211_CIPHER_MAX ? ic->ic_ciphers[s.CipherIndex[i]] : nullptr;
    key.wk_private = nullptr;
    // The new vap's vdev never had it: a later install of the same key must reach the target.
    key.wk_installed = 0;
    // Attaching comes last because the cipher gets a pointer to the key and should find the saved
    // contents there. A null cipher, or one without an attach routine, leaves wk_private null.
    if (key.wk_cipher != nullptr && key.wk_cipher->cip_attach != nullptr)
      key.wk_private = key.wk_cipher->cip_attach(vap, &key);
  }
  vap->iv_rsn = s.KeyManagement;
  vap->iv_def_txkey = (USHORT)s.DefaultTxKey;
  RtlCopyMemory(vap->iv_exemptions, s.Exemptions, sizeof(s.Exemptions));
  vap->iv_exemption_count = s.ExemptionCount;
}

// What surprise removal and a firmware-assert start share: connection down, the scan flags' low half cleared and
// the scan timers cancelled, the periodic timer stopped.
void QuiesceConnection(PSTATION Station, PCSTR Function) {
  // Logs the state and takes the connection down; the scan flags and timers are handled by
  // StopScanTimers. The two are separate so that Sta11OnTargetAssertStart can cancel a running
  // scan between them.
  PMP_PORT port = &Station->Port;
  NDIS_SPIN_LOCK* scan_lock = StaScanLock(port);
  ULONG scan_flags = 0;
  // A null lock means there is no scan context to read, and the log line then shows the flags as
  // 0.
  if (scan_lock != nullptr) {
    NdisAcquireSpinLock(scan_lock);
    scan_flags = *StaScanFlags(port, nullptr);
    NdisReleaseSpinLock(scan_lock);
  }
  MP_LOG(MP_DBG_GENERAL, 2, "%s: Port=%d Status=%08X Flags=%02X ScanFlags=%08X AdapterStatus=%08X\n", Function,
         port->PortNumber, Port11GetState(port), (ULONG)port->Flags, scan_flags, (ULONG)port->Adapter->AdapterStatus);
  if (port->Vap != nullptr) wlan_mlme_connection_down(port->Vap);
}

// Clears the low 16 scan flags under the scan lock and keeps the high 16, so 0x00030005 becomes
// 0x00030000. The lock is released before the timers are cancelled, and the periodic timer is
// stopped even when there is no scan lock.
void StopScanTimers(PSTATION Station) {
  PMP_PORT port = &Station->Port;
  NDIS_SPIN_LOCK* scan_lock = StaScanLock(port);
  if (scan_lock != nullptr) {
    NdisAcquireSpinLock(scan_lock);
    *StaScanFlags(port, nullptr) &= 0xFFFF0000u;
    NdisReleaseSpinLock(scan_lock);
  }
  StaCancelScanTimers(port);
  StaStopWdiPeriodic(Station);
}

}  // namespace

// ----- Names ---------------------------------------------------------------------------------------------------------
PCSTR StaAssocStateToString(ULONG State) {
  // The position in the array is the state's numeric value, so the order has to follow the state
  // constants: 0 gives NOT_ASSOCIATED and 11 gives ASSOCIATED. A new state needs its name at the
  // matching place and a higher count in the StateName call.
  static const PCSTR kNames[] = {"NOT_ASSOCIATED",        "READY_TO_ASSOCIATE",       "STARTED_ASSOCIATION",
                                 "WAITING_FOR_JOIN",      "ASSOC_STATE_JOINED",       "REMOTELY_DEAUTHENTICATED",
                                 "WAITING_FOR_AUTHENTICATE", "RECEIVED_AUTHENTICATE", "REMOTELY_DISASSOCIATED",
                                 "WAITING_FOR_ASSOCIATE", "RECEIVED_ASSOCIATE",       "ASSOCIATED"};
  // Static, so the returned text outlives the call, but the next unknown state overwrites it. Each
  // of the three name functions has its own buffer, which lets one log line print a connection
  // state and an association state side by side.
  static char buffer[11];
  return StateName(State, kNames, 12, buffer);
}

PCSTR StaConnStateToString(ULONG State) {
  static const PCSTR kNames[] = {"DISCONNECTED", "CONN_STATE_IN_RESET", "READY_TO_CONNECT", "READY_TO_ROAM"};
  static char buffer[11];
  return StateName(State, kNames, 4, buffer);
}

PCSTR StaRoamStateToString(ULONG State) {
  static const PCSTR kNames[] = {"INVALID", "IDLE", "ACTIVE"};
  static char buffer[11];
  return StateName(State, kNames, 3, buffer);
}

// ----- Configuration -------------------------------------------------------------------------------------------------
VOID StaInitializeStationConfig(PSTATION Station) {
  STA_CONFIG& c = Station->Config;
  // This also erases the desired SSID and the BSS type. After a reset or stop the station is
  // therefore back to infrastructure with SSID length 0, and StaSetWlanOperationMode has no SSID
  // list to apply until a new one is set.
  RtlZeroMemory(&c, sizeof(c));
  c.BssType = STA_BSS_TYPE_INFRASTRUCTURE;
  c.UnreachableDetectionThreshold = 2000;
  c.CurrentUnreachableDetectionThreshold = 2000;
  c.UnreachableDefaultByte = 1;
  c.UnreachableDefaultLong = 3;
  c.UnreachableDefaultShort = 3;
  c.AssociationId = 0;

  const MpConfigGroup2* g2 = StationRoaming(Station);
  c.bkScanEnable = g2->bkScanEnable != 0;
  c.LowPriorityScanEnable = g2->LowPriorityScanEnable != 0;
  c.periodicScanEnable = g2->periodicScanEnable != 0;
  // Periodic scans are the station's roaming scans: with them off it never scans on its own to roam.
  Station->RoamingEnabled = c.periodicScanEnable;
  Station->scanDataIdleTime = g2->scanDataIdleTime;
  c.instanceConnectWalkaround = (UCHAR)g2->instanceConnectWalkaround;
  Station->scanTimeValid = g2->scanTimeValid;
  Station->scanResultTimeAge = g2->scanResultTimeAge;
  // Stored at a thousand times the registry value: a setting of 60 becomes 60000.
  Station->maxScanInterval = g2->maxScanInterval * 1000u;
  Station->RoamPolicy = g2->roamPolicy;
  Station->rssiAdjust = g2->rssiAdjust;
  // Runs after the registry values are loaded, because it replaces some of them: the roam policy
  // read just above gives way to the user-defined one.
  if (MpIsDefaultTimingConfig(Station->Port.Adapter)) {
    StaApplyRoamTimingConfig(Station);
    Station->RoamPolicy = STA_ROAM_POLICY_USER_DEFINED;
  }
  c.maxBssListIdicateSize = g2->maxBssListIdicateSize;
  const MpTestConfiguration* t = MpGetTestConfiguration(Station->Port.Adapter);
  // These fields lie in the STATION record outside Config, so the zeroing at the top does not
  // touch them. Without a test configuration they keep what they held before, which is 0 on a
  // newly allocated record.
  if (t != nullptr) {
    Station->fixedRate = t->fixedRate;
    Station->nss = t->nss;
    Station->chBandWidth = t->chBandWidth;
    Station->mcs = t->mcs;
    Station->cwmEnable = (UCHAR)t->cwmEnable;
    Station->sgiEnable = (UCHAR)t->sgiEnable;
    Station->txSTBCEnable = (UCHAR)t->txSTBCEnable;
    Station->rxSTBCEnable = (UCHAR)t->rxSTBCEnable;
    Station->ldpcEnable = (UCHAR)t->ldpcEnable;
  }
  // A periodic expiry that fired as the stop ran may still be reading the mark: written like every other access.
  InterlockedExchange((volatile LONG*)&Station->PeriodicStopped, 1);
}

VOID StaResetStationConfig(PSTATION Station) {
  StaInitializeStationConfig(Station);
  if (Station->Config.WmmPowerSaveActive) Station->Config.SavedPowerSaveLevel = Station->Config.PowerSaveLevel;
}

// ----- Vap -----------------------------------------------------------------------------------------------------------
ieee80211_vap* StaCreateWlanInterface(PSTATION Station, ULONG, ULONG OpMode) {
  PMP_PORT port = &Station->Port;
  ieee80211_radio* ic = RadioOf(Station);
  port->Scn = ic;
  ieee80211_vap* vap = ic != nullptr ? wlan_vap_create(ic, OpMode, 0, 0, port->AllocatedMacAddress, nullptr) : nullptr;
  if (vap == nullptr) {
    STA_LOG(0, "%s: Port=%d wlan_vap_create() failed\n", "StaCreateWlanInterface", port->PortNumber);
    return nullptr;
  }
  port->Vap = vap;
  // AllocatedMacAddress is what was asked for at creation; this records the address the vap
  // reports as its own.
  RtlCopyMemory(port->HardwareMacAddress, vap->iv_hwaddr, 6);
  StaU11Attach(vap, port);

  PADAPTER a = port->Adapter;
  const MpConfigGroup2* g2 = StationRoaming(Station);
  vap->iv_bvt_war = a->bvtWAR;
  vap->iv_secondary_sta = 0;
  vap->iv_lfr20 = g2->LFR2_0Enabled != 0;

  wlan_vap_set_os_handle(vap, Station);
  StaClearNloState(Station);
  wlan_vap_register_mlme_event_handlers(vap, Station, &kStaMlmeEvents);
  wlan_vap_register_misc_event_handlers(vap, Station, &kStaMiscEvents);
  int rc = wlan_scan_register_event_handler(vap, StaHandleTaskScanEvent, Station);
  // A failed scan registration is logged and creation continues, so a non-null return does not
  // prove that scan events will arrive.
  if (rc != 0)
    STA_LOG(1, "%s: Port=%d wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n",
            "StaCreateWlanInterface", port->PortNumber, (void*)StaHandleTaskScanEvent, (void*)Station, rc);

  wlan_set_param(vap, IEEE80211_SEND_80211, 1);
  wlan_set_param(vap, IEEE80211_RECEIVE_80211, 1);
  ApplyBeamformee(Station, vap, ic);
  wlan_set_param(vap, kVapParamBmissFirst, g2->bmissFirstBcnt);
  wlan_set_param(vap, kVapParamBmissFinal, g2->bmissFinalBcnt);

  if (OpMode == IEEE80211_M_STA) {
    vap->iv_roam_prefer_5ghz = g2->roamPrefer5GHz;
    vap->iv_connect_rssi_thresh = g2->connectRssiThresh;
    STA_LOG(1, "%s: iv_rssi_cat_gap:%d iv_roam_prefer_5ghz:%d iv_connect_rssi_thresh:%d\n", "StaCreateWlanInterface",
            0, vap->iv_roam_prefer_5ghz, vap->iv_connect_rssi_thresh);
    // The 5 GHz ranking is installed when both the preference and the RSSI threshold are non-zero.
    // With either at 0 the candidate list keeps the compare function it already has.
    if (vap->iv_roam_prefer_5ghz != 0 && vap->iv_connect_rssi_thresh != 0)
      wlan_candidate_list_set_compare_function(vap, ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only,
                                               vap->iv_candidate_list);
  } else {
    vap->iv_roam_prefer_5ghz = 0;
    vap->iv_connect_rssi_thresh = 0;
  }

  // A station without a data-path vdev is only logged: its frames are refused later, where the caller sees it.
  Port11AttachVapTxrx(port, vap);
  if (Station->Config.instanceConnectWalkaround) NdisInitializeEvent(&Station->WalkaroundEvent);
  StaClearProbeReqIe(Station);
  // A beacon-miss mark left from the previous vap must not carry over: Sta11PowerSleep reads a
  // value of 1 as a reason to drop the connection instead of keeping it through sleep.
  NdisAcquireSpinLock(&Station->ConnectContext.Lock);
  Station->ConnectContext.BeaconMissInProgress = 0;
  NdisReleaseSpinLock(&Station->ConnectContext.Lock);
  return vap;
}

// The mode is given to wlan_vap_create, so changing it means deleting the vap and building
// another. Asking for the current mode returns at once and leaves the vap and its connection
// alone.
NDIS_STATUS StaSetWlanOperationMode(PSTATION Station, ULONG OpMode) {
  PMP_PORT port = &Station->Port;
  if (port->Vap != nullptr) {
    if (wlan_vap_get_opmode(port->Vap) == OpMode) return NDIS_STATUS_SUCCESS;
    // The mode has to be read while the old vap still exists. Leaving monitor mode clears the
    // adapter's flag here, and entering it sets the flag further down, after the new vap has been
    // created.
    if (wlan_vap_get_opmode(port->Vap) == IEEE80211_M_MONITOR) port->Adapter->MonitorMode = 0;
    Port11DeleteVap(port);
    // If the creation below fails, the port is left with a null vap, which the other methods test
    // for, and not with a pointer to the deleted one.
    port->Vap = nullptr;
  }
  STA_LOG(1, "%s: Port=%d Setting opmode to %s\n", "StaSetWlanOperationMode", port->PortNumber, OpModeName(OpMode));
  if (StaCreateWlanInterface(Station, port->PortType, OpMode) == nullptr) {
    STA_LOG(0, "    Failed to create Wlan Interface\n");
    return NDIS_STATUS_RESOURCES;
  }
  if (OpMode == IEEE80211_M_MONITOR) {
    port->Adapter->MonitorMode = 1;
  } else if (Station->Config.Ssid.uSSIDLength != 0) {
    // The new vap starts without the desired SSID, so the one kept in Config is applied again.
    // Length 0 means none was set, and a monitor vap is not given one.
    Port11SetDesiredSSIDList(port, &Station->Config.Ssid, 1);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaSetOperationModeForBssType(PSTATION Station, ULONG BssType) {
  ieee80211_vap* vap = Station->Port.Vap;
  // With no vap the current mode is a value that matches neither comparison below, so both known
  // cases go on to create one.
  const ULONG current = vap != nullptr ? wlan_vap_get_opmode(vap) : 0xFFFFFFFFu;
  switch (BssType) {
    case STA_BSS_TYPE_INDEPENDENT:
      return current == IEEE80211_M_IBSS ? NDIS_STATUS_SUCCESS : StaSetWlanOperationMode(Station, IEEE80211_M_IBSS);
    case STA_BSS_TYPE_INFRASTRUCTURE:
    case STA_BSS_TYPE_ANY:
      return current == IEEE80211_M_STA ? NDIS_STATUS_SUCCESS : StaSetWlanOperationMode(Station, IEEE80211_M_STA);
    // An unknown BSS type changes nothing and still counts as success.
    default: return NDIS_STATUS_SUCCESS;
  }
}

// ----- Allocation, initialisation, release ---------------------------------------------------------------------------
NDIS_STATUS Sta11AllocateStation(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port) {
  *Port = nullptr;
  auto* station = (PSTATION)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(STATION), MP_PORT_TAG, 16,
                                             "Sta11AllocateStation", __LINE__, 0);
  if (station == nullptr) {
    STA_LOG(0, "%s: Failed to allocate memory for Station\n", "Sta11AllocateStation");
    return NDIS_STATUS_RESOURCES;
  }
  // The zeroed record is what allows Sta11FreeStation to run on a half-built station: the pointers
  // and handles it tests are null until the matching step has succeeded.
  RtlZeroMemory(station, sizeof(*station));
  PMP_PORT port = &station->Port;
  port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
  port->Adapter = Adapter;
  // RadioOf reads Port.Adapter, so the adapter has to be stored first.
  port->Scn = RadioOf(station);
  if (MacAddress != nullptr) RtlCopyMemory(port->AllocatedMacAddress, MacAddress, 6);
  // The locks the vap's events and the release take exist before anything can call them.
  NdisAllocateSpinLock(&station->AdhocLock);
  NdisAllocateSpinLock(&station->ConnectContext.Lock);
  NdisAllocateSpinLock(&station->ConnectContext.RoamLock);
  KeInitializeMutex(&station->ConnectContext.ConnectMutex, 0xFFFF);
  station->RoamingState = STA_ROAM_STATE_IDLE;
  InterlockedExchange((volatile LONG*)&station->PeriodicStopped, 1);

  // From here on a failure is undone through Sta11FreeStation, which accepts a null vap and frees
  // the record itself. The station must not be touched after that call, and the caller's pointer
  // stays null.
  if (StaCreateWlanInterface(station, PortType, IEEE80211_M_STA) == nullptr) {
    STA_LOG(0, "%s: Port=%d Sta11SetCurrentBSSType failed\n", "Sta11AllocateStation", port->PortNumber);
    Sta11FreeStation(port);
    return NDIS_STATUS_RESOURCES;
  }

  HANDLE handle = nullptr;
  // AF_UNSPEC asks for changes of both IPv4 and IPv6 addresses, and FALSE means no initial
  // callback at registration. The return value is not kept; a handle that is still null afterwards
  // is treated as not registered, and the station works on without notifications.
  NotifyUnicastIpAddressChange(AF_UNSPEC, Mp_NotifyUnicastIpAddressChange,
                               Adapter, FALSE, &handle);
  station->UnicastNotifyHandle = handle;
  STA_LOG(1, "%s: register with the OS for IpAddress changes at NW layer\n", "Sta11AllocateStation");
  if (handle != nullptr) {
    // Allocated now so that Sta11FreeStation can hand the deregistration to a work item without
    // needing memory at that point. If it cannot be had, the release finds the handle without a
    // work item and cancels the notification directly.
    station->UnicastNotifyWorkItem = NdisAllocateIoWorkItem(Adapter->MiniportAdapterHandle);
    if (station->UnicastNotifyWorkItem == nullptr) {
      STA_LOG(0, "Failed to allocate UnicastNotifyHandle Workitem \n");
      Sta11FreeStation(port);
      return NDIS_STATUS_RESOURCES;
    }
  }
  *Port = port;
  return NDIS_STATUS_SUCCESS;
}

VOID StaCcxInitialize(PMP_PORT) {}

// Second stage after Sta11AllocateStation: loads the configuration, then creates the periodic
// timer, the backup buffer and the scan, NLO and connection contexts. On failure it releases its
// own resources but not the station, which still needs Sta11FreeStation.
NDIS_STATUS Sta11InitializeStation(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  StaInitializeStationConfig(station);
  if (Port->PortNumber != 0 && Port->Vap != nullptr) Port->Vap->iv_secondary_sta = 1;
  NDIS_STATUS status = MpTimerAlloc(Port->MiniportAdapterHandle, (PMP_TIMER*)&station->WdiPeriodicTimer,
                                    StaWdiPeriodicCallback, station);
  // The timer is the first resource, so there is nothing to undo yet and the function can return
  // directly. Later failures go through the shared cleanup below.
  if (status != NDIS_STATUS_SUCCESS) return status;
  station->BackupCompletionBuffer = MpAllocateMemory(Port->MiniportAdapterHandle, STA_BACKUP_COMPLETION_SIZE,
                                                     MP_PORT_TAG, 16, "Sta11InitializeStation", __LINE__, 0);
  if (station->BackupCompletionBuffer == nullptr) status = NDIS_STATUS_RESOURCES;
  // Each step runs only while status is still success, so the first failure skips the rest and its
  // code is the one returned.
  if (status == NDIS_STATUS_SUCCESS) status = StaInitializeScanContext(Port);
  if (status == NDIS_STATUS_SUCCESS) status = StaInitializeNloScanContext(station);
  if (status == NDIS_STATUS_SUCCESS) status = StaInitializeConnectionContext(station);
  if (status != NDIS_STATUS_SUCCESS) {
    MpTimerFree((PMP_TIMER*)&station->WdiPeriodicTimer);
    StaFreeScanContext(Port);
    StaFreeNloScanContext(station);
    if (station->BackupCompletionBuffer != nullptr) MpFreeMemory(station->BackupCompletionBuffer);
    // Cleared because Sta11FreeStation frees the buffer when the pointer is non-null; a pointer
    // left here would be freed twice.
    station->BackupCompletionBuffer = nullptr;
    return status;
  }
  NdisAcquireSpinLock(&station->ConnectContext.Lock);
  station->ConnectContext.ConnectState = STA_CONN_STATE_DISCONNECTED;
  station->ConnectContext.AssocState = STA_NOT_ASSOCIATED;
  NdisReleaseSpinLock(&station->ConnectContext.Lock);
  return NDIS_STATUS_SUCCESS;
}

VOID Sta11FreeStation(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  static const char kFn[] = "Sta11FreeStation";
  if (Port->Vap != nullptr) {
    // The handlers are removed first, before the contexts they work on are freed and before the
    // vap goes. A failure to unregister is logged and the release continues.
    UnregisterScanHandler(station, kFn);
    int rc = wlan_vap_unregister_misc_event_handlers(Port->Vap, station, &kStaMiscEvents);
    if (rc != 0)
      STA_LOG(1, "%s: Port=%d wlan_vap_unregister_misc_event_handlers() failed handler=%08p,%08p rc=%08X\n", kFn,
              Port->PortNumber, (const void*)&kStaMiscEvents, (void*)station, rc);
    rc = wlan_vap_unregister_mlme_event_handlers(Port->Vap, station, &kStaMlmeEvents);
    if (rc != 0)
      STA_LOG(1, "%s: Port=%d wlan_vap_unregister_mlme_event_handlers() failed handler=%08p,%08p rc=%08X\n", kFn,
              Port->PortNumber, (const void*)&kStaMlmeEvents, (void*)station, rc);
  } else {
    STA_LOG(1, "%s: Port=%d wlan_scan_unregister_event_handler not called pStation->vap == NULL.\n", kFn,
            Port->PortNumber);
  }
  StaFreeScanContext(Port);
  StaFreeNloScanContext(station);
  StaFreeConnectionContext(station);
  if (Port->Vap != nullptr) Port11DeleteVap(Port);

  if (station->UnicastNotifyHandle != nullptr) {
    if (station->UnicastNotifyWorkItem != nullptr) {
      STA_LOG(1, "%s: Port=%d, use workitem to deregister callback of IP address notification.\n", kFn,
              Port->PortNumber);
      // The queued work gets the notification handle as its context and not the STATION record,
      // because the record is freed at the end of this function and may be gone by the time the
      // work runs.
      NdisQueueIoWorkItem(station->UnicastNotifyWorkItem, MpDeregisterUnicastNotifyWorkItem,
                          station->UnicastNotifyHandle);
    } else {
      STA_LOG(1, "%s: Port=%d, deregister callback of IP address notification.\n", kFn, Port->PortNumber);
      CancelMibChangeNotify2(station->UnicastNotifyHandle);
    }
    station->UnicastNotifyHandle = nullptr;
  }
  MpTimerFree((PMP_TIMER*)&station->WdiPeriodicTimer);
  if (station->BackupCompletionBuffer != nullptr) MpFreeMemory(station->BackupCompletionBuffer);
  // The locks go near the end because the vap deletion and context releases above may still take
  // them. The record that contains them is freed last.
  NdisFreeSpinLock(&station->AdhocLock);
  NdisFreeSpinLock(&station->ConnectContext.Lock);
  NdisFreeSpinLock(&station->ConnectContext.RoamLock);
  MpFreeMemory(station);
}

// ----- Lifecycle -------------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11NotifyResetEnd(PMP_PORT Port, ULONG) {
  PSTATION station = StaFromPort(Port);
  // Finishes what Sta11ResetPort began. That call has set Config back to infrastructure, so a
  // station that was in IBSS mode gets a new vap in station mode here, while one already in
  // station mode keeps its vap. The periodic timer starts again even if the mode switch failed,
  // and the caller gets the switch's status.
  NDIS_STATUS status = StaSetOperationModeForBssType(station, station->Config.BssType);
  StaStartWdiPeriodic(station);
  return status;
}

NDIS_STATUS Sta11ResetPort(PMP_PORT Port, ULONG ResetType) {
  PSTATION station = StaFromPort(Port);
  Sta11RevokeNloSetting(Port);
  // The connection and the roaming context are reset while Config still holds the old settings;
  // StaResetStationConfig then puts the defaults back.
  StaResetConnection(station, TRUE, TRUE, TRUE, ResetType);
  StaResetRoamingContext(station);
  StaResetStationConfig(station);
  StaStopWdiPeriodic(station);
  station->PmkidCheckTime = 0;
  station->PmkidCheckCount = 0;
  station->HasIpAddress = 0;
  station->IpAddressTime = 0;
  return NDIS_STATUS_SUCCESS;
}

VOID Sta11StopStation(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  Sta11RevokeNloSetting(Port);
  StaStopWdiPeriodic(station);
  if (Port->Vap != nullptr) {
    USHORT requestor = 0;
    PULONG scan_id = nullptr;
    // The cancel needs the requestor id under which the station scans. Without one the cancel is
    // skipped, and the BSS list is flushed either way.
    if (Sta11GetScanIdentifiers(Port, &requestor, &scan_id) == NDIS_STATUS_SUCCESS)
      wlan_scan_cancel(Port->Vap, requestor, 0x1000000u, 2);
    Sta11FlushBSSList(Port);
  }
  StaResetConnection(station, FALSE, TRUE, FALSE, STA_RESET_TYPE_STOP);
  StaInitializeStationConfig(station);
}

// Saves what the next vap needs (keys, operation mode, unit number) in the STATION record and then
// deletes the vap. Sta11ResumeStation reads these fields back, so a value added here needs its
// counterpart there. Without a vap nothing is saved or changed.
VOID Sta11SuspendStation(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  static const char kFn[] = "Sta11SuspendStation";
  if (Port->Vap == nullptr) return;
  UnregisterScanHandler(station, kFn);
  StaFreeScanContext(Port);
  if (StationRoaming(station)->SaveKeyForSuspend) {
    STA_LOG(1, "%s: Sta save key info\n", kFn);
    SaveKeyInfo(station);
  }
  station->SavedOpMode = wlan_vap_get_opmode(Port->Vap);
  StaStopWdiPeriodic(station);
  // Stored one higher than the unit number, so that 0, the value in a fresh record, can stand for
  // no saved vap.
  station->SavedVapId = Port->Vap->iv_unit + 1;
  // The kept AP is an entry of this vap's scan table, which goes with the vap: its reference is given back now,
  // and the recovery after the power-up finds the AP again with a fast scan.
  StaSetFastScanRequired(station);
  wlan_vap_unregister_misc_event_handlers(Port->Vap, station, &kStaMiscEvents);
  wlan_vap_unregister_mlme_event_handlers(Port->Vap, station, &kStaMlmeEvents);
  Port11DeleteVap(Port);
}

NDIS_STATUS Sta11ResumeStation(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  static const char kFn[] = "Sta11ResumeStation";
  PADAPTER a = Port->Adapter;
  // Only the first port, with randomization enabled and an address that differs from the default,
  // changes the radio's address. This happens before the vap is created, so the new vap starts on
  // a radio that already has it.
  if (StationGlobal(station)->enableMacRandom && Port->PortNumber == 0 &&
      !RtlEqualMemory(a->DefaultStationMacAddress, Port->AllocatedMacAddress, 6)) {
    STA_LOG(1, "%s: UE apply Mac Randomization on Station vap %d\n", kFn, station->SavedVapId);
    // Undoes the offset of one and checks the range in one unsigned comparison. Unit 0 was saved
    // as 1 and passes as 0; a saved 5 passes as unit 4; a saved 0 wraps to 0xFFFFFFFF and is
    // refused. A refusal is logged and the resume goes on.
    if (station->SavedVapId - 1u < 5u && RadioOf(station) != nullptr)
      wlan_set_radio_macaddr_by_id(RadioOf(station), Port->AllocatedMacAddress, station->SavedVapId - 1u);
    else
      STA_LOG(0, "%s: Mac Randomization error happen\n", kFn);
  }
  if (StaCreateWlanInterface(station, 0, station->SavedOpMode) == nullptr) {
    STA_LOG(0, "%s: Fail to create sta vap\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  NDIS_STATUS status = StaInitializeScanContext(Port);  // the requestor id under "ExtSta"
  // The vap already exists at this point and stays. Its keys are not restored and the periodic
  // timer is not started.
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (StationRoaming(station)->SaveKeyForSuspend) {
    STA_LOG(1, "%s: Sta restore key info\n", kFn);
    RestoreKeyInfo(station);
  }
  StaStartWdiPeriodic(station);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11RestartPort(PMP_PORT Port) {
  // With the radio off the periodic timer stays stopped, and the call still reports success.
  if ((Port->Adapter->AdapterStatus & MP_ADAPTER_RADIO_OFF) == 0) StaStartWdiPeriodic(StaFromPort(Port));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11OnDeviceRemoval(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  QuiesceConnection(station, "Sta11OnDeviceRemoval");
  StopScanTimers(station);
  return Port11StopResetBss(Port, STA_STOP_FLAGS_RESET, FALSE);
}

NDIS_STATUS Sta11OnTargetAssertStart(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  STA_CONNECT_CONTEXT& c = station->ConnectContext;
  QuiesceConnection(station, "Sta11OnTargetAssertStart");
  if (Port->Vap != nullptr) {
    USHORT requestor = 0;
    PULONG scan_id = nullptr;
    if (Sta11GetScanIdentifiers(Port, &requestor, &scan_id) == NDIS_STATUS_SUCCESS)
      wlan_scan_cancel(Port->Vap, requestor, 0x1000000u, 0);
  }
  StopScanTimers(station);
  // Pending MLME work is cancelled before the connection is taken apart below.
  if (Port->Vap != nullptr) wlan_mlme_cancel(Port->Vap);

  const ULONG bss_type = station->Config.BssType;
  if (bss_type == STA_BSS_TYPE_INFRASTRUCTURE || bss_type == STA_BSS_TYPE_ANY) {
    // Marks this work as in flight while it handles the active AP, as LeaveActiveConnection
    // requires. The matching decrement must be reached on every way out of this block.
    InterlockedIncrement(&c.AsyncFuncCount);
    NdisAcquireSpinLock(&c.Lock);
    if (c.ConnectState >= STA_CONN_STATE_READY_TO_ROAM && c.ActiveAP != nullptr) {
      ieee80211_scan_entry* entry = c.ActiveAP;
      NdisReleaseSpinLock(&c.Lock);
      StaSetLastConnectionContext(station, entry);
      // The index is worked out without the lock and stored once it is held again, after
      // StaSetLastConnectionContext has filled the rest of the context.
      const USHORT index = ChannelIndexOf(station, entry);
      NdisAcquireSpinLock(&c.Lock);
      c.LastConnectionChannelIndex = index;
    } else {
      NdisReleaseSpinLock(&c.Lock);
      StaClearLastConnectionContext(station);
      // Both branches come out holding the lock, so the code after them can clear RoamStartTime
      // and release it once.
      NdisAcquireSpinLock(&c.Lock);
    }
    station->RoamStartTime = 0;
    NdisReleaseSpinLock(&c.Lock);
    // LeaveActiveConnection stands first in the condition so that it runs whatever the adapter
    // status is. The BSS stop follows only when a connection was really left and target recovery
    // is under way.
    if (LeaveActiveConnection(station, "    Low power with Active connection\n") &&
        (Port->Adapter->AdapterStatus & MP_ADAPTER_TARGET_RECOVERY) != 0)
      Port11StopResetBss(Port, STA_STOP_FLAGS_RESET, FALSE);
    InterlockedDecrement(&c.AsyncFuncCount);
    return NDIS_STATUS_SUCCESS;
  }
  // Reached for BSS types other than infrastructure and any. A joined ad hoc network has its
  // channel index recorded and its entry given an extra reference, both under AdhocLock, before
  // the port base handles the assert.
  NdisAcquireSpinLock(&station->AdhocLock);
  if (station->AdhocState == kStationAdhocJoined && station->AdhocBssEntry != nullptr) {
    station->AdhocChannelIndex = ChannelIndexOf(station, station->AdhocBssEntry);
    wlan_scan_entry_add_reference(station->AdhocBssEntry);
  }
  NdisReleaseSpinLock(&station->AdhocLock);
  return Port11OnTargetAssert(Port);
}

// ----- Device power transitions ----------------------------------------------------------------------------------

namespace {

constexpr ULONG kPowerAsyncWaitMs = 50000;
constexpr ULONG kVapParamModulatedDtim = 178;
constexpr ULONG kModulatedDtimSleep = 2, kModulatedDtimAwake = 3;

// The index of the vap's BSS channel in the radio's channel table (255 or more counts as 0).
USHORT BssChannelIndex(PSTATION Station) {
  // Takes the channel from the vap itself, where ChannelIndexOf takes it from a scan entry, so it
  // also works when an ad hoc network has no entry.
  ieee80211_radio* ic = RadioOf(Station);
  ieee80211_vap* vap = Station->Port.Vap;
  if (ic == nullptr || vap == nullptr || vap->iv_bsschan == nullptr) return 0;
  const LONG_PTR index = vap->iv_bsschan - ic->ic_channels;
  return index >= 0 && index < (LONG_PTR)STA_LAST_CHANNEL_NONE ? (USHORT)index : (USHORT)0;
}

// A D3 sleep with modulated DTIM: the listen interval spans up to gEnableModulatedDTIM DTIM periods and at most
// gMaxLIModulatedDTIM beacon intervals.
void ApplyModulatedDtim(PSTATION Station) {
  const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_PROTOCOL);
  ieee80211_vap* vap = Station->Port.Vap;
  if (g3 == nullptr || vap == nullptr) return;
  // Only the low byte of the setting counts, and 0 turns the feature off.
  const ULONG n = (UCHAR)g3->gEnableModulatedDTIM;
  if (n == 0) return;
  const ULONG d = vap->iv_dtim_period;
  ULONG k = 1;
  if (d != 0) {
    // Whole DTIM periods that fit into the maximum, capped by the enable value. With a maximum of
    // 10 and a period of 3 the division gives 3; an enable value of 5 keeps that and the listen
    // interval is 9, while an enable value of 2 cuts it to 6. A period of 12 gives 0, which is
    // raised to 1, so the interval is 12 and exceeds the maximum. The test on d avoids a division
    // by zero.
    k = (UCHAR)g3->gMaxLIModulatedDTIM / d;
    if (k == 0) k = 1;
  }
  if (k > n) k = n;
  wlan_set_param(vap, kVapParamModulatedDtim, kModulatedDtimSleep);
  wlan_set_param(vap, IEEE80211_LISTEN_INTVAL, d * k);
}

}  // namespace

// Stops scans, the periodic timer and pending MLME work, then decides what happens to the link.
// With wake flags set and no beacon miss running, the BSS is paused and kept; otherwise it is
// dropped and the AP remembered for recovery. Sta11PowerWakeup makes the matching choice from the
// same wake flags.
NDIS_STATUS Sta11PowerSleep(PMP_PORT Port, ULONG NewDeviceState, PVOID KeepAwake) {
  PSTATION station = StaFromPort(Port);
  STA_CONNECT_CONTEXT& c = station->ConnectContext;
  auto* keep_awake = static_cast<PULONG>(KeepAwake);
  NDIS_SPIN_LOCK* scan_lock = StaScanLock(Port);
  ULONG scan_flags = 0;
  if (scan_lock != nullptr) {
    NdisAcquireSpinLock(scan_lock);
    scan_flags = *StaScanFlags(Port, nullptr);
    NdisReleaseSpinLock(scan_lock);
  }
  STA_LOG(1, "%s: Port=%d State=(%s,%s) ActiveAP=%08X BSSType=%d Status=%08X Flags=%02X ScanFlags=%08X AdapterStatus=%08X\n",
          "Sta11PowerSleep", Port->PortNumber, StaConnStateToString(c.ConnectState), StaAssocStateToString(c.AssocState),
          (ULONG)(ULONG_PTR)c.ActiveAP, station->Config.BssType, Port11GetState(Port), (ULONG)Port->Flags, scan_flags,
          (ULONG)Port->Adapter->AdapterStatus);
  PNIC nic = (PNIC)Port->Adapter->pNic;
  const bool wow = Hw11GetWowFlags(nic) != 0;
  NdisAcquireSpinLock(&c.Lock);
  const bool associated = c.ConnectState == STA_CONN_STATE_READY_TO_ROAM && c.AssocState == STA_ASSOCIATED;
  NdisReleaseSpinLock(&c.Lock);
  // The output is optional and is written here only as 1, so the caller has to set it to its own
  // default first. It reflects the association as it was before the cancels and the wait below.
  if (associated && wow && keep_awake != nullptr) *keep_awake = 1;
  Sta11CancelScan(Port, 0, 1);
  STA_LOG(1, "%s: Port=%d stop WdiPeriodic.\n", "Sta11PowerSleep", Port->PortNumber);
  StaStopWdiPeriodic(station);
  STA_LOG(1, "%s: Port=%d Reset the NLO discovery sent flag.\n", "Sta11PowerSleep", Port->PortNumber);
  __atomic_store_n(&station->NloIndicated, (UCHAR)0, __ATOMIC_RELEASE);
  if (Port->Vap != nullptr) wlan_mlme_cancel(Port->Vap);
  // Waits up to 50 seconds for running asynchronous work to finish after the cancel. This function
  // raises AsyncFuncCount for itself further down; raised before this call, the wait would be
  // waiting on its own count.
  StaWaitForAsyncFuncComplete(station, kPowerAsyncWaitMs);
  STA_LOG(1, "    After wlan_mlme_cancel, State=(%s,%s) ActiveAP=%p\n", StaConnStateToString(c.ConnectState),
          StaAssocStateToString(c.AssocState), (void*)c.ActiveAP);

  if (station->Config.BssType == STA_BSS_TYPE_INDEPENDENT) {
    NdisAcquireSpinLock(&station->AdhocLock);
    if (station->AdhocState == kStationAdhocJoined) {
      // The channel is recorded while the vap still has its BSS. The ad hoc path ends a few lines
      // below and skips all of the infrastructure handling.
      station->AdhocChannelIndex = BssChannelIndex(station);
      if (station->AdhocBssEntry != nullptr) wlan_scan_entry_add_reference(station->AdhocBssEntry);
    }
    NdisReleaseSpinLock(&station->AdhocLock);
    Port11OnTargetAssert(Port);
    return NDIS_STATUS_SUCCESS;
  }

  InterlockedIncrement(&c.AsyncFuncCount);
  NdisAcquireSpinLock(&c.Lock);
  if (c.ConnectState >= STA_CONN_STATE_READY_TO_ROAM) {
    ieee80211_scan_entry* entry = c.ActiveAP;
    // Another thread may clear ActiveAP once the lock is released, so an extra reference keeps the
    // entry alive while its details are copied. It is dropped as soon as the channel index has
    // been read.
    if (entry != nullptr) wlan_scan_entry_add_reference(entry);
    NdisReleaseSpinLock(&c.Lock);
    StaSetLastConnectionContext(station, entry);
    if (entry != nullptr) {
      const USHORT index = ChannelIndexOf(station, entry);
      wlan_scan_entry_remove_reference(entry);
      NdisAcquireSpinLock(&c.Lock);
      c.LastConnectionChannelIndex = index;
      NdisReleaseSpinLock(&c.Lock);
    }
  } else {
    NdisReleaseSpinLock(&c.Lock);
    StaClearLastConnectionContext(station);
  }
  StaResetRoamingContext(station);
  NdisAcquireSpinLock(&c.Lock);
  // The state is tested again because the lock was released in between and the connection may have
  // ended. Without an association there is no link to keep or drop, and the DTIM setting is
  // skipped too.
  if (c.ConnectState != STA_CONN_STATE_READY_TO_ROAM || c.AssocState != STA_ASSOCIATED) {
    NdisReleaseSpinLock(&c.Lock);
    InterlockedDecrement(&c.AsyncFuncCount);
    return NDIS_STATUS_SUCCESS;
  }
  // A beacon miss already being handled means the AP may be gone, so the link is dropped even
  // though wake flags are set. The mark is cleared along with the connection.
  if (!wow || c.BeaconMissInProgress == 1) {
    // The connection cannot be kept through the low-power period: it is dropped, and the last-connection context
    // keeps the AP for the recovery after the wake.
    ieee80211_scan_entry* entry = c.ActiveAP;
    c.ActiveAP = nullptr;
    c.BeaconMissInProgress = 0;
    c.AssocState = STA_NOT_ASSOCIATED;
    NdisReleaseSpinLock(&c.Lock);
    STA_LOG(1, "    Low power with Active connection\n");
    if (entry != nullptr) {
      StaDisconnect(station, entry, STA_ASSOCIATED);
      wlan_scan_entry_remove_reference(entry);
    }
    Port11StopResetBss(Port, STA_STOP_FLAGS_STOPPED, TRUE);
  } else {
    // The firmware holds the link while the host sleeps.
    if (Port->Vap != nullptr) {
      // Pausing and flushing happen with the connection lock still held, so the association tested
      // above cannot be taken away by another holder of that lock before the BSS is paused.
      wlan_mlme_pause_bss(Port->Vap);
      wlan_vap_flush_tid_queue(Port->Vap);
    }
    NdisReleaseSpinLock(&c.Lock);
    // The link survives the sleep, so the AP stored earlier in this function is not needed for a
    // reconnect and is forgotten again.
    StaClearLastConnectionContext(station);
  }
  // Reached from both branches above, but applied for D3 alone; other device states leave the
  // listen interval as it is.
  if (NewDeviceState == MP_DEVICE_POWER_D3) ApplyModulatedDtim(station);
  InterlockedDecrement(&c.AsyncFuncCount);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11PowerWakeup(PMP_PORT Port, PVOID) {
  PSTATION station = StaFromPort(Port);
  STA_CONNECT_CONTEXT& c = station->ConnectContext;
  // Interrupt time counts in units of 100 ns, so dividing by 10000 gives milliseconds. A count of
  // 123456789 becomes 12345 and is logged as 12.345.
  const ULONGLONG ms = KeQueryInterruptTime() / 10000u;
  STA_LOG(1, "%d.%03d | %s: Port=%d BSSType=%d State=(%s,%s) RecoveryState=%d PauseInProgress=%d\n",
          (ULONG)(ms / 1000u), (ULONG)(ms % 1000u), "Sta11PowerWakeup", Port->PortNumber, station->Config.BssType,
          StaConnStateToString(c.ConnectState), StaAssocStateToString(c.AssocState), c.RecoveryState,
          MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_PAUSED) ? 1 : 0);
  PNIC nic = (PNIC)Port->Adapter->pNic;
  const bool wow = Hw11GetWowFlags(nic) != 0;
  InterlockedIncrement(&c.AsyncFuncCount);
  NdisAcquireSpinLock(&c.Lock);
  if (c.ConnectState == STA_CONN_STATE_READY_TO_ROAM && c.AssocState == STA_ASSOCIATED) {
    NdisReleaseSpinLock(&c.Lock);
    if (wow) {
      // Counterpart of the pause in Sta11PowerSleep. If the wake flags are no longer set, the
      // connection is taken down instead and the BSS is stopped.
      if (Port->Vap != nullptr) wlan_mlme_resume_bss(Port->Vap);
    } else if (LeaveActiveConnection(station, "    Low power with Active connection\n")) {
      Port11StopResetBss(Port, STA_STOP_FLAGS_STOPPED, TRUE);
    }
    const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_PROTOCOL);
    // Switches modulated DTIM back to its awake value under the same settings that turned it on.
    // It relies on the adapter's power state still reading D3 here, so that state must not be
    // updated before this call.
    if (MpDevicePowerState(Port->Adapter) == MP_DEVICE_POWER_D3 && g3 != nullptr && (UCHAR)g3->gEnableModulatedDTIM != 0 &&
        Port->Vap != nullptr)
      wlan_set_param(Port->Vap, kVapParamModulatedDtim, kModulatedDtimAwake);
  } else {
    NdisReleaseSpinLock(&c.Lock);
  }
  InterlockedDecrement(&c.AsyncFuncCount);
  // Entries gathered before the sleep may no longer be true, so the table starts empty. An ad hoc
  // station keeps its table.
  if (station->Config.BssType != STA_BSS_TYPE_INDEPENDENT) {
    STA_LOG(1, "%s: Port=%d flushing scan table.\n", "Sta11PowerWakeup", Port->PortNumber);
    Sta11FlushBSSList(Port);
  }
  STA_LOG(1, "%s: Port=%d start WdiPeriodic.\n", "Sta11PowerWakeup", Port->PortNumber);
  StaStartWdiPeriodic(station);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11OnTargetAssertEnd(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  STA_CONNECT_CONTEXT& c = station->ConnectContext;
  const ULONGLONG ms = KeQueryInterruptTime() / 10000u;
  STA_LOG(1, "%d.%03d | %s: Port=%d BSSType=%d State=(%s,%s) RecoveryState=%d PauseInProgress=%d\n",
          (ULONG)(ms / 1000u), (ULONG)(ms % 1000u), "Sta11OnTargetAssertEnd", Port->PortNumber,
          station->Config.BssType, StaConnStateToString(c.ConnectState), StaAssocStateToString(c.AssocState),
          c.RecoveryState, Port->PauseCount);
  InterlockedIncrement(&c.AsyncFuncCount);
  // Sta11OnTargetAssertStart has normally taken the AP away for an infrastructure station, and
  // this then does nothing. A connection that is still active is left here and its BSS stopped.
  if (LeaveActiveConnection(station, nullptr)) Port11StopResetBss(Port, STA_STOP_FLAGS_STOPPED, TRUE);
  InterlockedDecrement(&c.AsyncFuncCount);
  c.FirmwareRecovered = 1;
  if (station->Config.BssType != STA_BSS_TYPE_INDEPENDENT) {
    STA_LOG(1, "%s: Port=%d flushing scan table.\n", "Sta11OnTargetAssertEnd", Port->PortNumber);
    if (Port->Vap != nullptr) Sta11FlushBSSList(Port);
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- Roam policy -------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11SetRoamPolicy(PMP_PORT Port, ULONG Policy) {
  if (!StaIsStationPort(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  PSTATION station = StaFromPort(Port);
  static const char kFn[] = "Sta11SetRoamPolicy";
  if (Policy >= 1 && Policy <= 5) {
    station->RoamPolicy = Policy;
    STA_LOG(1, "%s: Port=%d new roam policy set to %d.\n", kFn, Port->PortNumber, Policy);
  } else if (Policy == 0) {
    // Policy 0 means back to the registry's value. That value is read again, so it also replaces
    // the user-defined policy that StaInitializeStationConfig sets with the default timing
    // configuration.
    station->RoamPolicy = StationRoaming(station)->roamPolicy;
    STA_LOG(1, "%s: Port=%d new roam policy set to default, %d.\n", kFn, Port->PortNumber, station->RoamPolicy);
  } else if (Policy == STA_ROAM_POLICY_USER_DEFINED) {
    station->RoamPolicy = Policy;
    STA_LOG(1, "%s: Port=%d new roam policy set to user defined, %d.\n", kFn, Port->PortNumber, Policy);
  } else {
    STA_LOG(1, "%s: Port=%d new roam policy is invalid==%d. No change.\n", kFn, Port->PortNumber, Policy);
    // An unknown number leaves RoamPolicy untouched and returns its own status code, so the caller
    // can tell it from a port that is not a station.
    return NDIS_STATUS_STA_ROAM_POLICY_INVALID;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11GetRoamingPolicy(PMP_PORT Port, PULONG Policy) {
  if (!StaIsStationPort(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  *Policy = StaFromPort(Port)->RoamPolicy;
  return NDIS_STATUS_SUCCESS;
}

// ----- CCX hooks ---------------------------------------------------------------------------------------------------
// The station intercepts no OID: every request goes on to the next layer.
NDIS_STATUS StaCcxDispatchOid(struct _MP_PORT*, ULONG, PVOID, ULONG, ULONG, ULONG, PULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
ULONG StaCcxGetIhvAuthAlgo() { return STA_CCX_IHV_AUTH_ALGO; }
ULONG StaCcxGetIhvCipherAlgo() { return STA_CCX_IHV_CIPHER_ALGO; }
BOOLEAN StaCcxIsMFP(PSTATION) {
  STA_LOG(2, "Enter %s !!!\n", "StaCcxIsMFP");
  return FALSE;
}
// The transmit completion of a driver-built frame goes on to a CCX completion callback of the adapter only when one
// is registered; nothing in the driver registers one, so the completion ends here.
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST, ULONG, ULONG, UCHAR) {}

// ----- Station state the port base and WDI control read --------------------------------------------------------------
VOID Sta11SetDisconnectReason(PMP_PORT Port, USHORT Reason) { StaFromPort(Port)->DisconnectReason = Reason; }

VOID Sta11SetDesiredSsid(PMP_PORT Port, const UCHAR* Ssid, ULONG Length) {
  MP_DOT11_SSID& s = StaFromPort(Port)->Config.Ssid;
  // A name longer than the array is cut to its size and not refused. The stored length is the cut
  // one, so the copy below and later readers stay within the array. Length 0 clears the desired
  // SSID.
  s.uSSIDLength = Length <= sizeof(s.ucSSID) ? Length : (ULONG)sizeof(s.ucSSID);
  RtlCopyMemory(s.ucSSID, Ssid, s.uSSIDLength);
}

BOOLEAN Sta11IsConnected(PMP_PORT Port) {
  STA_CONNECT_CONTEXT& c = StaFromPort(Port)->ConnectContext;
  NdisAcquireSpinLock(&c.Lock);
  // Looks at the association alone; Sta11IsReadyToRoamAndAssociated also requires the connection
  // state. Both answers are snapshots that may be out of date once the lock is released, so a
  // caller must not act on them as if the state were held.
  const BOOLEAN connected = c.AssocState == STA_ASSOCIATED;
  NdisReleaseSpinLock(&c.Lock);
  return connected;
}

ULONG Sta11GetBssType(PMP_PORT Port) { return StaFromPort(Port)->Config.BssType; }

BOOLEAN Sta11IsReadyToRoamAndAssociated(PMP_PORT Port) {
  STA_CONNECT_CONTEXT& c = StaFromPort(Port)->ConnectContext;
  NdisAcquireSpinLock(&c.Lock);
  const BOOLEAN ready = c.ConnectState == STA_CONN_STATE_READY_TO_ROAM && c.AssocState == STA_ASSOCIATED;
  NdisReleaseSpinLock(&c.Lock);
  return ready;
}
