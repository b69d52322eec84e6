// The station's link quality and roam thresholds: the roam policy tables and the row a BSS channel selects, the
// link-quality test the roaming code and the scan completion ask, the firmware statistics that refresh the link
// quality and speed, and the link-state and link-speed indications to the platform.
#include "core/config.h"
#include "core/log.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/radio_ops.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"

// Turns signal strength into a quality from 0 to 100 and into the decision whether the station
// should scan for another access point. A roam policy and the BSS channel pick a threshold, which
// is compared with the RSSI; when the radio state is nonzero, the trigger set by
// Sta11NotifyBeaconRssi decides instead. Statistics events and reports compare fresh values with
// those stored in the station, so that small changes are not indicated. Where both locks are
// needed, ConnectContext.Lock is taken before the scan entry's se_lock.
#define LQ_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// Rows of a roam policy by BSS channel: 0 to 2 for the legacy bands, 3 to 6 for HT, 7 to 12 for VHT.
constexpr STA_ROAM_THRESHOLDS kPolicies[5][STA_ROAM_TABLE_ROWS] = {
    {{7, 30, 6000, 0}, {7, 30, 1000, 0}, {8, 30, 1000, 0}, {8, 30, 1000, 0}, {8, 30, 1000, 0},
     {4, 30, 6000, 0}, {4, 30, 6000, 0}, {8, 30, 1000, 0}, {8, 5, 1000, 0}, {8, 5, 1000, 0},
     {4, 30, 6000, 0}, {4, 30, 6000, 0}, {4, 30, 6000, 0}},
    {{16, 30, 12000, 0}, {12, 30, 5000, 0}, {14, 30, 12000, 0}, {16, 30, 12000, 0}, {16, 30, 12000, 0},
     {16, 30, 6000, 0}, {16, 30, 6000, 0}, {16, 30, 12000, 0}, {16, 30, 12000, 0}, {16, 30, 12000, 0},
     {16, 30, 6000, 0}, {16, 30, 6000, 0}, {16, 30, 6000, 0}},
    {{24, 30, 24000, 0}, {24, 30, 5000, 0}, {24, 30, 24000, 0}, {24, 30, 24000, 0}, {24, 30, 54000, 0},
     {24, 30, 12000, 0}, {24, 30, 68000, 0}, {24, 30, 24000, 0}, {24, 30, 54000, 0}, {24, 30, 54000, 0},
     {24, 30, 12000, 0}, {24, 30, 68000, 0}, {24, 30, 68000, 0}},
    {{27, 30, 36000, 1}, {29, 30, 5000, 1}, {30, 30, 36000, 1}, {29, 30, 67000, 1}, {31, 30, 70000, 1},
     {29, 30, 45000, 1}, {31, 30, 90000, 1}, {29, 30, 67000, 1}, {31, 30, 70000, 1}, {31, 30, 70000, 1},
     {29, 30, 45000, 1}, {31, 30, 90000, 1}, {31, 30, 90000, 1}},
    {{35, 30, 36000, 1}, {35, 30, 5000, 1}, {35, 30, 36000, 1}, {37, 30, 75000, 1}, {37, 30, 90000, 1},
     {34, 30, 68000, 1}, {34, 30, 93000, 1}, {37, 30, 75000, 1}, {37, 30, 90000, 1}, {37, 30, 90000, 1},
     {34, 30, 68000, 1}, {34, 30, 93000, 1}, {34, 30, 93000, 1}},
};
// Policies count from 1, so this one selects kPolicies[2].
constexpr ULONG kDefaultPolicy = 3;
// Statistics that arrive sooner than this after the association are not used for link quality or
// speed.
constexpr ULONG kStatsSettleMs = 1100;
// A change threshold set to this value switches its comparison off.
constexpr ULONG kHysteresisOff = 100;
constexpr ULONG kNodeRateTx = 2;

PMP_PORT LinkQualityPortOf(PSTATION Station) { return &Station->Port; }
const MpConfigGroup0* Global(PMP_PORT Port) {
  return (const MpConfigGroup0*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_GLOBAL);
}
const MpConfigGroup2* Roaming(PMP_PORT Port) {
  return (const MpConfigGroup2*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_ROAMING);
}

// The whole 64-bit uptime: the association time it is compared with is one too, and a 32-bit uptime would make
// every statistics event after 49.7 days count as settled.
ULONGLONG LinkQualityUptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// Both states must hold, so a connection still being made or already ending does not count. No
// lock is taken here; callers that need the states to agree with ActiveAP hold
// ConnectContext.Lock.
bool LinkQualityAssociated(PSTATION Station) {
  return Station->ConnectContext.ConnectState == STA_CONN_STATE_READY_TO_ROAM &&
         Station->ConnectContext.AssocState == STA_ASSOCIATED;
}

// The row of a policy table for the BSS channel's flag word; the first test that holds decides.
ULONG RowForChannel(PMP_PORT Port, ULONG Flags) {
  const ULONG width = Hw11GetChannelWidthClass(Port->Scn);
  // The first three tests need both bits of their mask. A word with 0x100 but not 0x40 therefore
  // goes on to the HT and VHT tests.
  if ((Flags & 0x140u) == 0x140u) return 0;
  if ((Flags & 0xA0u) == 0xA0u) return 1;
  if ((Flags & 0xC0u) == 0xC0u) return 2;
  if ((Flags & 0x100u) != 0 && (Flags & 0x70000u) != 0) return width == 1 ? 6 : 5;
  // For example, flags 0x10080 give row 4 with width class 1 and row 3 with any other class.
  if ((Flags & 0x80u) != 0 && (Flags & 0x70000u) != 0) return width == 1 ? 4 : 3;
  if ((Flags & 0x180u) != 0 && (Flags & 0xF00000u) != 0) {
    const ULONG base = (Flags & 0x80u) != 0 ? 7 : 10;
    // Classes 0 and 1 have rows of their own and the rest share the third: flags 0x800100 with
    // class 2 give 10 + 2 = 12, the last row of the table.
    return base + (width == 0 ? 0 : width == 1 ? 1 : 2);
  }
  LQ_LOG(1, "%s: Port=%u No roam mode. chan flag==0x%x. Skip check.\n", "StaGetRoamThresholds", Port->PortNumber,
         Flags);
  // An unmatched word still gets a valid row, so callers can index the table without a check.
  return 2;
}

// The quality of an RSSI above the noise floor by the map the adapter's setting selects.
ULONG QualityOf(PMP_PORT Port, LONG Rssi) {
  return Global(Port)->AdjustRSSI != 0 ? StaRssiToLinkQualityAlt(Rssi) : StaRssiToLinkQuality(Rssi);
}

}  // namespace

// ----- RSSI to link quality --------------------------------------------------------------------------------------------
ULONG StaRssiToLinkQuality(LONG Rssi) {
  // The map is linear in two pieces with a jump between 7 and 8: -1 gives 2, 7 gives 18, 8 gives
  // 26 and 44 gives 98. From 45 up it is 100, and below -1 it is 0.
  if (Rssi >= 45) return 100;
  if (Rssi < -1) return 0;
  return (ULONG)(UCHAR)(Rssi < 8 ? 2 * (Rssi + 2) : 2 * (Rssi + 5));
}

// Rises faster than StaRssiToLinkQuality above 7 and reaches 100 earlier: 7 gives 18 in both, but
// here 8 gives 32, 12 gives 40, 13 gives 46 and 39 gives 98.
ULONG StaRssiToLinkQualityAlt(LONG Rssi) {
  if (Rssi >= 40) return 100;
  if (Rssi < -1) return 0;
  if (Rssi <= 7) return (ULONG)(UCHAR)(2 * (Rssi + 2));
  if (Rssi <= 12) return (ULONG)(UCHAR)(2 * (Rssi + 8));
  return (ULONG)(UCHAR)(2 * (Rssi + 10));
}

ULONG StaPortRssiToLinkQuality(PMP_PORT Port, LONG Rssi) { return QualityOf(Port, Rssi); }

// ----- Roam thresholds -------------------------------------------------------------------------------------------------
const STA_ROAM_THRESHOLDS* StaGetRoamThresholds(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  // Null means that no BSS channel is known to choose a row by. Callers must check for it;
  // StaIsLinkQualityGood then reports a good link. A non-null result points into a table and is
  // not to be freed.
  if (vap == nullptr || !ieee80211_chan_is_real(vap->iv_bsschan)) return nullptr;
  const ULONG row = RowForChannel(Port, vap->iv_bsschan->ic_flags);
  ULONG policy = station->RoamPolicy;
  if (policy == STA_ROAM_POLICY_USER_DEFINED) return &station->CustomRoamTable[row];
  // Policy 0 or 6, for example, falls back to 3. Without this check the subtraction below would
  // index outside kPolicies.
  if (policy < 1 || policy > 5) {
    LQ_LOG(1, "%s: Port=%u roam policy is invalid==%d. Use default.\n", "StaGetRoamThresholds", Port->PortNumber,
           policy);
    policy = kDefaultPolicy;
  }
  return &kPolicies[policy - 1][row];
}

// Copies the configured thresholds and scan periods into rows 0 to 6 of the custom table; later
// rows and the other fields keep their values. StaGetRoamThresholds reads that table under the
// user-defined policy alone, so the settings have no effect on the built-in ones.
VOID StaApplyRoamTimingConfig(PSTATION Station) {
  const MpConfigGroup2* g2 = Roaming(LinkQualityPortOf(Station));
  auto set = [Station](std::initializer_list<ULONG> rows, ULONG rssi, ULONG period) {
    for (ULONG r : rows) {
      Station->CustomRoamTable[r].RoamThreshold = (LONG)rssi;
      Station->CustomRoamTable[r].RoamScanPeriod = (LONG)period;
    }
  };
  set({0, 5, 6}, g2->roamRssiA, g2->roamRateA);
  set({1}, g2->roamRssiBOnly, g2->roamRateBOnly);
  set({2, 3, 4}, g2->roamRssiB, g2->roamRateB);
}

VOID StaProgramRoamRssiThreshold(PSTATION Station) {
  PMP_PORT port = LinkQualityPortOf(Station);
  ieee80211_vap* vap = port->Vap;
  if (vap == nullptr || wlan_query_radio_state(vap) != 0) return;
  const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port);
  if (t == nullptr) return;
  ieee80211_radio* ic = vap->iv_ic;
  // The hook is optional. The value fits the BSS channel and policy at the time of the call, so a
  // change of either needs another call to take effect in the radio.
  if (ic->ic_set_vap_rssi_threshold != nullptr) ic->ic_set_vap_rssi_threshold(ic, vap, (ULONG)t->RoamThreshold);
  const MpConfigGroup2* g2 = Roaming(port);
  LQ_LOG(1, "%s: Port=%d roamThresh=%d rssiChangeThresh=%d roamScanPeriod=%d\n", "StaProgramRoamRssiThreshold",
         port->PortNumber, t->RoamThreshold, g2->rssiChangeThresh, g2->roamScanPeriod);
}

// Answers in one of two ways: with radio state 0 it compares the RSSI with the threshold,
// otherwise it asks whether the firmware reported a weak signal. ScanMode is left unwritten when
// no thresholds are found or no report stands, so the caller should set it beforehand.
BOOLEAN StaIsLinkQualityGood(PMP_PORT Port, PULONG ScanMode) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  if (vap != nullptr && wlan_query_radio_state(vap) == 0) {
    const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(Port);
    if (t == nullptr) return TRUE;
    *ScanMode = (ULONG)t->ScanMode;
    const LONG rssi = Hw11GetBssRssi(vap);
    LQ_LOG(2, "Curr RSSI:%d\n", rssi);
    // A missing measurement counts as good, so it does not start a scan. The threshold itself is
    // still good: at 24, an RSSI of 24 passes and 23 does not.
    if (rssi == HW11_RSSI_NONE || rssi >= t->RoamThreshold) return TRUE;
    LQ_LOG(1, "%s: Port=%u roam policy hit. RSSI: avg=%d, roam=%d scan mode=%d.\n", "StaIsLinkQualityGood",
           Port->PortNumber, rssi, t->RoamThreshold, t->ScanMode);
    return FALSE;
  }
  // The firmware's low-signal report sets these on its event thread.
  if (__atomic_load_n(&station->FwRoamTrigger, __ATOMIC_ACQUIRE) != 1 &&
      __atomic_load_n(&station->FwRoamTriggerCount, __ATOMIC_ACQUIRE) == 0)
    return TRUE;
  // The flag is cleared but the count is not. After one report the first call finds flag 1 and
  // count 1; the next finds flag 0 and count 1 and still asks for a scan.
  __atomic_store_n(&station->FwRoamTrigger, (UCHAR)0, __ATOMIC_RELEASE);
  *ScanMode = 1;
  return FALSE;
}

BOOLEAN StaIsRoamingScanNeeded(PMP_PORT Port, PULONG ScanMode) {
  PSTATION station = StaFromPort(Port);
  // These tests come before the quality question because asking it can clear FwRoamTrigger; a
  // station that may not scan now leaves the trigger in place.
  if (!LinkQualityAssociated(station) || station->RoamingEnabled == 0 || station->BeaconMissScan != 0) return FALSE;
  return !StaIsLinkQualityGood(Port, ScanMode);
}

// ----- Link values and indications -------------------------------------------------------------------------------------
VOID StaGetLinkValues(PMP_PORT Port, PULONG Quality, PULONG Rate, PLONG Rssi) {
  // Without an active AP the quality is 0 and the RSSI is just the adjustment; without a BSS node
  // or rate hook the rate is 0. ActiveAP is read without taking ConnectContext.Lock, which the
  // statistics handler already holds, and se_lock must not be held on entry.
  PSTATION station = StaFromPort(Port);
  *Quality = 0;
  *Rate = 0;
  *Rssi = (LONG)station->rssiAdjust;
  ieee80211_scan_entry* entry = station->ConnectContext.ActiveAP;
  if (entry != nullptr) {
    NdisAcquireSpinLock(&entry->se_lock);
    // An average of 0 yields quality 0, although StaRssiToLinkQuality would give 4 for it; the
    // statistics handler then leaves the stored quality alone.
    const LONG avg = wlan_scan_entry_rssi(entry);
    NdisReleaseSpinLock(&entry->se_lock);
    *Rssi = (LONG)station->rssiAdjust + avg;
    *Quality = avg == 0 ? 0 : QualityOf(Port, *Rssi);
  }
  ieee80211_vap* vap = Port->Vap;
  // This takes a reference on the node, which must be given back once the rate is read.
  ieee80211_node* bss = vap != nullptr ? ieee80211_ref_bss_node(vap) : nullptr;
  if (bss != nullptr) {
    ieee80211_radio* ic = vap->iv_ic;
    *Rate = ic->ic_node_getrate != nullptr ? (ULONG)ic->ic_node_getrate(bss, kNodeRateTx) : 0;
    ieee80211_free_node(bss);
  }
}

VOID StaHandleFwStatisticsEvent(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  if (Port11GetState(Port) != MP_PORT_STATE_OP) {
    LQ_LOG(1, "%s port is not ready - CurrentOpState: %d\n", "StaHandleFwStatisticsEvent", Port11GetState(Port));
    return;
  }
  // Signalled before the remaining checks, so a waiter wakes even when the statistics change
  // nothing. A port that is not operational returns earlier and does not signal.
  KeSetEvent(&Port->hStatisticsEvent, 0, FALSE);
  bool changed = false;
  ULONG quality = 0, rate = 0;
  LONG rssi = 0;
  {
    NdisAcquireSpinLock(&station->ConnectContext.Lock);
    const bool reporting = station->LinkReportEnabled != 0 || Global(Port)->EnableUpdateRSSI != 0;
    ieee80211_scan_entry* entry = station->ConnectContext.ActiveAP;
    if (!reporting || !LinkQualityAssociated(station) || entry == nullptr) {
      NdisReleaseSpinLock(&station->ConnectContext.Lock);
      return;
    }
    StaGetLinkValues(Port, &quality, &rate, &rssi);
    // An association at 10000 ms makes an event at 11000 too early, while one at 11100 is used.
    if (LinkQualityUptimeMs() - scan_entry_locked_read(entry, &ieee80211_scan_entry::se_last_assoc_time) <
        kStatsSettleMs) {
      NdisReleaseSpinLock(&station->ConnectContext.Lock);
      LQ_LOG(2, "Not enough samples to change the Link quality/State\n");
      return;
    }
    NdisAcquireSpinLock(&entry->se_lock);
    ieee80211_scan_entry_reset_rssi(entry, rssi);
    NdisReleaseSpinLock(&entry->se_lock);
    const MpConfigGroup2* g2 = Roaming(Port);
    const ULONG lq_hyst = g2->linkQualityChangeThresh, rate_hyst = g2->txRateChangeThresh;
    if (lq_hyst != kHysteresisOff && quality != 0) {
      // The comparison is with the last accepted quality, so a slow drift adds up until it counts.
      // With 60 stored and a threshold of 10, a value of 55 is ignored and 50 is taken.
      const ULONG diff = quality > station->LinkQuality ? quality - station->LinkQuality : station->LinkQuality - quality;
      if (diff >= lq_hyst) {
        station->LinkQuality = quality;
        changed = true;
      }
    }
    if (rate_hyst != kHysteresisOff && rate != 0) {
      // The rate is in kbit/s, the stored speed in bit/s and the threshold in Mbit/s. A rate of
      // 54000 becomes 54000000; against a stored 48000000 the difference is 6000000, which passes
      // a threshold of 5.
      const ULONGLONG now_bps = (ULONGLONG)rate * 1000u, last = station->TxLinkSpeed;
      const ULONGLONG diff = now_bps > last ? now_bps - last : last - now_bps;
      if (diff >= (ULONGLONG)rate_hyst * 1000000u) {
        station->TxLinkSpeed = (ULONG)now_bps;
        changed = true;
      }
    }
    NdisReleaseSpinLock(&station->ConnectContext.Lock);
  }
  LQ_LOG(1, "[INFO] WDI %s: tx %d Mbps quality %d (%d Mbps, %d), avgRssi %d\n", "StaHandleFwStatisticsEvent",
         station->TxLinkSpeed / 1000000u, station->LinkQuality, rate / 1000u, quality, rssi);
  // Sent after the lock is released. A change in quality alone also leads here, with the speeds as
  // they stand.
  if (changed) Mp11IndicateLinkSpeed(Port, station->RxLinkSpeed, station->TxLinkSpeed);
}

VOID StaReportLinkQuality(PSTATION Station, BOOLEAN Force) {
  PMP_PORT port = LinkQualityPortOf(Station);
  ieee80211_vap* vap = port->Vap;
  if (vap == nullptr || vap->iv_opmode != IEEE80211_M_STA) return;
  ULONG quality;
  {
    NdisAcquireSpinLock(&Station->ConnectContext.Lock);
    ieee80211_scan_entry* entry = Station->ConnectContext.ActiveAP;
    if (!LinkQualityAssociated(Station) || entry == nullptr) {
      NdisReleaseSpinLock(&Station->ConnectContext.Lock);
      return;
    }
    NdisAcquireSpinLock(&entry->se_lock);
    const LONG rssi = (LONG)Station->rssiAdjust + wlan_scan_entry_rssi(entry);
    NdisReleaseSpinLock(&entry->se_lock);
    quality = QualityOf(port, rssi);
    NdisReleaseSpinLock(&Station->ConnectContext.Lock);
  }
  ULONG rx, tx;
  MpWdiGetLinkSpeeds(&port->WdiState, &rx, &tx);
  // Quality is compared in steps of 20, so 41 and 59 count as equal while 59 and 61 differ. Force
  // skips the comparison and reports regardless.
  if (!Force && quality / 20 == Station->LinkQuality / 20 && tx == Station->LastTxRate && rx == Station->LastRxRate)
    return;
  // The reported values become the basis for the next comparison, so they are stored just when a
  // report goes out.
  Station->LinkQuality = quality;
  Station->LastTxRate = tx;
  Station->LastRxRate = rx;
  MpWdiIndicateLinkStateChange(port);
}

VOID StaUpdateLinkSpeed(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr || vap->iv_opmode != IEEE80211_M_STA || !LinkQualityAssociated(station)) return;
  const ULONG rx = station->RxLinkSpeed;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  bool has_rate = false;
  if (bss != nullptr) {
    ieee80211_radio* ic = vap->iv_ic;
    has_rate = ic->ic_node_getrate != nullptr && ic->ic_node_getrate(bss, kNodeRateTx) != 0;
    ieee80211_free_node(bss);
  }
  // When the BSS node has no transmit rate yet, the receive speed stands in for it, so that 0 is
  // not indicated for want of a sample.
  const ULONG tx = has_rate ? Hw11GetCurrentTxRate(vap) * 1000u : rx;
  station->PrevTxLinkSpeed = station->TxLinkSpeed;
  ULONG indicated_rx, indicated_tx;
  MpWdiGetLinkSpeeds(&Port->WdiState, &indicated_rx, &indicated_tx);
  // The comparison is with the speeds held in the port's WDI state, not with the station's own
  // fields, which the statistics handler may have changed.
  if (tx == indicated_tx && rx == indicated_rx) return;
  station->TxLinkSpeed = tx;
  Mp11IndicateLinkSpeed(Port, rx, tx);
}
