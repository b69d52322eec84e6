// The station's small settings and answers: operation mode, power-save level, unreachable-detection threshold, the
// global and vendor association elements and their reset, the PMKID list, link information, rates and link
// quality, the branded throughput feature (not offered), the management-frame hook and the cipher conversions.
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/node.h"
#include "umac/core/power_save.h"
#include "umac/core/radio.h"
#include "umac/core/rsn.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"

// Many handlers here check a request, keep the accepted value in the station and pass a converted
// form to the VAP; the queries read station fields or ask the NIC and the VAP. The vendor element
// and its flag word form a pair that the setter fills and the reset clears together. The TSPEC
// senders meet in one routine that checks the length, decodes one of two byte layouts, finds the
// current BSSID and sends. The cipher and authentication conversions are plain tables without
// state.
#define SET_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kStationMode = 1;
constexpr NDIS_STATUS kInvalidOperationMode = (NDIS_STATUS)0x00010003L;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015L;
constexpr ULONG kMlmeTimeoutMin = 5000, kMlmeTimeoutMax = 30000;
constexpr ULONG kSecondCopyFrom = 6000, kSecondCopyLess = 2000;
constexpr ULONG kPmkidMax = 3, kPmkidRecord = 22;
constexpr ULONG kVendorIeOwned = 0x1;
constexpr ULONG kVendorHeader = 12;  // flags, element offset and element length

}  // namespace

// A VAP already in station mode is left alone. Otherwise scanning is cancelled before the mode
// changes, and a missing VAP takes that path too.
NDIS_STATUS Sta11SetOperationMode(PMP_PORT Port, ULONG OperationMode) {
  if (OperationMode != kStationMode) return kInvalidOperationMode;
  if (Port->Vap != nullptr && wlan_vap_get_opmode(Port->Vap) == IEEE80211_M_STA) return NDIS_STATUS_SUCCESS;
  Port11CancelScan(Port, 1, 0);
  return StaSetWlanOperationMode(StaFromPort(Port), IEEE80211_M_STA);
}

// Four levels are accepted and mapped to the VAP's modes 0 to 3. The level is recorded after the
// VAP took the mode, so a failure leaves the old one in place.
NDIS_STATUS StaApplyPowerSaveLevel(PMP_PORT Port, ULONG Level) {
  ULONG mode;
  switch (Level) {
    case 0: mode = 0; break;
    case 8: mode = 1; break;
    case 16: mode = 2; break;
    case 24: mode = 3; break;
    default: return kInvalidData;
  }
  if (Port->Vap == nullptr || wlan_set_powersave(Port->Vap, mode) == -1) return NDIS_STATUS_FAILURE;
  StaFromPort(Port)->Config.PowerSaveLevel = Level;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPowerSaveLevel(PMP_PORT Port, ULONG Level) {
  PSTATION station = StaFromPort(Port);
  // The saved level skips the check in StaApplyPowerSaveLevel, so a bad value has to be turned
  // away here.
  if (Level != 0 && Level != 8 && Level != 16 && Level != 24) return kInvalidData;
  // While WMM power save runs, the level applies when it stops.
  if (station->Config.WmmPowerSaveActive != 0) {
    station->Config.SavedPowerSaveLevel = Level;
    return NDIS_STATUS_SUCCESS;
  }
  return StaApplyPowerSaveLevel(Port, Level);
}

// Two values are kept: the threshold as given, for the query, and a working copy that is 2000
// lower from 6000 up. So 5999 stays 5999 while 6000 becomes 4000.
NDIS_STATUS Sta11SetUnreachableDetectionThreshold(PMP_PORT Port, ULONG Threshold) {
  if (!StaIsStationPort(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  PSTATION station = StaFromPort(Port);
  station->Config.UnreachableDetectionThreshold = Threshold;
  station->Config.CurrentUnreachableDetectionThreshold =
      Threshold >= kSecondCopyFrom ? Threshold - kSecondCopyLess : Threshold;
  // The MLME timeout is the given threshold, not the lowered copy, held between 5000 and 30000:
  // 3000 gives 5000 and 45000 gives 30000. Without a VAP only the station's values change.
  const ULONG timeout = Threshold < kMlmeTimeoutMin ? kMlmeTimeoutMin : Threshold > kMlmeTimeoutMax ? kMlmeTimeoutMax
                                                                                                      : Threshold;
  if (Port->Vap != nullptr) wlan_mlme_set_timeout_param(Port->Vap, timeout);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(PMP_PORT Port, PULONG Threshold) {
  if (!StaIsStationPort(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  *Threshold = StaFromPort(Port)->Config.UnreachableDetectionThreshold;
  return NDIS_STATUS_SUCCESS;
}

// ----- Association elements --------------------------------------------------------------------------------------------
NDIS_STATUS Sta11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length) {
  PSTATION station = StaFromPort(Port);
  StaKeepFrame(station, &station->GlobalAssocIes, (const UCHAR*)Params, Length);
  // A null or empty request is not an error. Only a non-empty one that left no data behind counts
  // as an allocation failure.
  if (Params != nullptr && Length != 0 && station->GlobalAssocIes.Data == nullptr) {
    SET_LOG(1, "[ERROR] WDI %s:%d, cannot allocate pAssocParamIEs \n", "Sta11SetGlobalAssocParams", __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

VOID Sta11ResetAssocParams(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  StaFreePerBssAssocParams(station);
  StaFreeGlobalAssocParams(station);
  if ((station->VendorAssocIeFlags & kVendorIeOwned) != 0) {
    SET_LOG(1, "%s: Port=%d Clear Cvn Assoc Req IE\n", "Sta11ResetAssocParams", Port->PortNumber);
    StaKeepFrame(station, &station->VendorAssocIes, nullptr, 0);
    station->VendorAssocIeFlags = 0;
  }
}

NDIS_STATUS Sta11SetCvnAssocReqIe(PMP_PORT Port, PVOID Buffer, ULONG Length) {
  PSTATION station = StaFromPort(Port);
  // The old element goes first, so a request refused further down leaves the station with no
  // vendor element rather than the previous one.
  StaKeepFrame(station, &station->VendorAssocIes, nullptr, 0);
  station->VendorAssocIeFlags = 0;
  if (Buffer == nullptr || Length < kVendorHeader) return NDIS_STATUS_RESOURCES;
  const auto* request = (const UCHAR*)Buffer;
  // The offset counts from the start of the request, header included. With Length 40 and offset 30
  // ten bytes remain, so an element of 12 is refused.
  ULONG flags, offset, ie_length;
  RtlCopyMemory(&flags, request, 4);
  RtlCopyMemory(&offset, request + 4, 4);
  RtlCopyMemory(&ie_length, request + 8, 4);
  // Zero length is a way to remove the element: the old one is already gone, so this is a success.
  if (ie_length == 0) return NDIS_STATUS_SUCCESS;
  // The element must lie inside the request: offset and length are checked without overflow.
  if (offset > Length || ie_length > Length - offset) return NDIS_STATUS_RESOURCES;
  StaKeepFrame(station, &station->VendorAssocIes, request + offset, ie_length);
  if (station->VendorAssocIes.Data == nullptr) return NDIS_STATUS_RESOURCES;
  // The owned bit is added whatever flags the caller sent, since Sta11ResetAssocParams looks at
  // that bit alone.
  station->VendorAssocIeFlags = flags | kVendorIeOwned;
  SET_LOG(1, "%s: Port=%d. Add Cvn Assoc Req IE. Flags=0x%x, IE len=%d.\n", "Sta11SetCvnAssocReqIe",
          Port->PortNumber, flags, ie_length);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPMKIDList(PMP_PORT Port, const WDI_ASSOCIATION_PARAMETERS* Params) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  UCHAR list[kPmkidMax * kPmkidRecord] = {};
  ULONG n = 0;
  // Entries past the third are dropped without an error, and null parameters send an empty list.
  // Entry 1 lands at offset 22 and its PMKID at 28.
  for (ULONG i = 0; Params != nullptr && i < Params->EntryCount && n < kPmkidMax; i++) {
    const WDI_PMKID_ENTRY& e = Params->Entries[i];
    RtlCopyMemory(list + n * kPmkidRecord, e.Bssid, 6);
    RtlCopyMemory(list + n * kPmkidRecord + 6, e.Pmkid, 16);
    const UCHAR* b = e.Bssid;
    SET_LOG(2, "[INFO] FT PMKR0 Set = %d \n bssid : %02X:%02X:%02X:%02X:%02X:%02X:\n", 0, b[0], b[1], b[2], b[3], b[4],
            b[5]);
    n++;
  }
  return (NDIS_STATUS)wlan_set_pmkid_list(Port->Vap, list, n);
}

// ----- Link answers --------------------------------------------------------------------------------------------------
VOID StaCopyLinkCounters(PMP_PORT Port, ULONGLONG Counters[4]) {
  PSTATION station = StaFromPort(Port);
  for (ULONG i = 0; i < 4; i++) Counters[i] = station->LinkCounters[i];
}

// A null or short buffer is left untouched. Without a current BSSID only byte 33 is written, so
// the caller finds its own bytes in the other places.
VOID StaFillLinkInfo(PMP_PORT Port, PUCHAR Summary, ULONG Length) {
  PSTATION station = StaFromPort(Port);
  // In the link summary's free bytes: the BSSID at 0, the BSS node's flag 2 at 27, the radio's flag bit 18 at 28,
  // the time since the association (ms) at 29 and the MFP byte at 33.
  constexpr ULONG kNeeded = 34;
  if (Summary == nullptr || Length < kNeeded) return;
  UCHAR bssid[6] = {};
  ULONG since = 0;
  UCHAR node_flag = 0, radio_flag = 0;
  if (StaGetCurrentBssid(Port, bssid) == NDIS_STATUS_SUCCESS) {
    RtlCopyMemory(Summary, bssid, 6);
    // The node comes with a reference that has to be given back, which is why the flag is copied
    // out before ieee80211_free_node.
    ieee80211_node* bss = Port->Vap != nullptr ? ieee80211_ref_bss_node(Port->Vap) : nullptr;
    if (bss != nullptr) {
      node_flag = (bss->ni_flags & 0x2u) != 0;
      ieee80211_free_node(bss);
    }
    radio_flag = Port->Scn != nullptr && (Port->Scn->ic_radio_flags & (1u << 18)) != 0;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    // ActiveAP is tested and its association time read under one hold of the lock; with no active
    // entry the time stays 0.
    NdisAcquireSpinLock(&station->ConnectContext.Lock);
    if (station->ConnectContext.ActiveAP != nullptr)
      since = (ULONG)((ULONGLONG)now.QuadPart - scan_entry_locked_read(station->ConnectContext.ActiveAP,
                                                                             &ieee80211_scan_entry::se_last_assoc_time));
    NdisReleaseSpinLock(&station->ConnectContext.Lock);
    Summary[27] = node_flag;
    Summary[28] = radio_flag;
    RtlCopyMemory(Summary + 29, &since, 4);
  }
  Summary[33] = StaCcxIsMFP(station);
}

// The NIC's own rate wins when it is not zero. Only a connected station falls back to the VAP's
// link rate, divided by 1000 with the remainder dropped: 6500 gives 6.
ULONG Sta11GetLastRcvRate(PMP_PORT Port) {
  const ULONG nic = Hw11GetLastRxRate(Port->Vap);
  if (nic != 0 || Port->Vap == nullptr || !Sta11IsConnected(Port)) return nic;
  ULONG rx = 0, tx = 0;
  wlan_get_linkrate(Port->Vap, &rx, &tx);
  return rx / 1000;
}

ULONG Sta11GetLastXmitRate(PMP_PORT Port) {
  const ULONG nic = Hw11GetLastTxRate(Port->Vap);
  if (nic != 0 || Port->Vap == nullptr || !Sta11IsConnected(Port)) return nic;
  ULONG rx = 0, tx = 0;
  wlan_get_linkrate(Port->Vap, &rx, &tx);
  return tx / 1000;
}

UCHAR Sta11GetLinkQuality(PMP_PORT Port) { return (UCHAR)StaFromPort(Port)->LinkQuality; }

NDIS_STATUS Sta11GetTelluxStatus(PMP_PORT, PULONG Supported, PULONG Enabled) {
  *Supported = 0;
  *Enabled = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetTelluxStatus(PMP_PORT Port, ULONG) {
  SET_LOG(1, "%s: Port=%d Tellux not supported.\n", "Sta11SetTelluxStatus", Port->PortNumber);
  return kInvalidData;
}

NDIS_STATUS Sta11ReceiveMgmt(PMP_PORT, PVOID, PVOID) { return NDIS_STATUS_SUCCESS; }

// Only cipher 0 looks at the key length: 5 gives 1, 13 gives 5 and any other length gives 0x101.
// Values outside the list, 2 and 5 among them, give 0.
ULONG Sta11ConvertStaCipherToDot11Cipher(ULONG Cipher, ULONG KeyLength) {
  switch (Cipher) {
    case 0: return KeyLength == 5 ? 1u : KeyLength == 13 ? 5u : 0x101u;
    case 1: return 2;
    case 3: return 4;
    case 4: return 0x80000003u;
    case 6: return 6;
    default: return 0;
  }
}

ULONG Sta11CoreCipherToDot11(PMP_PORT, ULONG CipherIndex, ULONG KeyLength) {
  return Sta11ConvertStaCipherToDot11Cipher(CipherIndex, KeyLength);
}

// An algorithm outside 1 to 7 is logged and the output stays as it was, so the caller has to set
// it beforehand.
VOID Sta11ConvertDot11AuthToStaAuth(const ULONG* Dot11Auth, PULONG StaAuth) {
  if (*Dot11Auth >= 1 && *Dot11Auth <= 7) {
    *StaAuth = *Dot11Auth;
  } else {
    SET_LOG(1, "%s: Invalid Dot11 Auth Algo = %d\n", "Sta11ConvertDot11AuthToStaAuth", (int)*Dot11Auth);
  }
}

// This is not the inverse of Sta11ConvertStaCipherToDot11Cipher: 4 stays 4 here, while that
// function turns 3 into 4. An unknown value leaves the output unwritten.
VOID Sta11ConvertDot11CipherToStaCipher(const ULONG* Dot11Cipher, PULONG StaCipher) {
  switch (*Dot11Cipher) {
    case 0: *StaCipher = 0; break;
    case 1:
    case 0x101: *StaCipher = 1; break;
    case 2:
    case 4:
    case 5:
    case 6:
    case 0x100: *StaCipher = *Dot11Cipher; break;
    default:
      SET_LOG(1, "%s: Invalid Dot11 Cipher Algo = %d\n", "Sta11ConvertDot11CipherToStaCipher", (int)*Dot11Cipher);
  }
}

// ----- WMM admission control ---------------------------------------------------------------------------------------------
namespace {

// Eight bytes, two 16-bit fields up to offset 12, eleven words up to 56 and a last 16-bit field
// make 58. The packed form starts these fields at 9, so its words run from 13 to 57 and the total
// is 59.
constexpr ULONG kTspecLength = 58;        // the plain request: eight bytes, then naturally aligned fields
constexpr ULONG kWmmacTspecLength = 59;   // the WMMAC request: every field packed
constexpr UCHAR kPlainTid = 6;
constexpr NDIS_STATUS kBufferShort = (NDIS_STATUS)0xC0010014L;

template <class T>
T At(const UCHAR* Buffer, ULONG Offset) {
  T v;
  RtlCopyMemory(&v, Buffer + Offset, sizeof(T));
  return v;
}

// The two u16, eleven u32 and final u16 fields from `Offset` on (packed: one after the other; plain: the u32 fields
// start on their natural alignment).
void CopyTspecFields(const UCHAR* b, ULONG Offset, bool Packed, ieee80211_wme_tspec* ts) {
  ts->ts_nom_msdu = At<USHORT>(b, Offset);
  ts->ts_max_msdu = At<USHORT>(b, Offset + 2);
  ULONG at = Offset + 4;
  // In the plain layout the position is already 12 here and the rounding keeps it; in the packed
  // one it is 13 and has to stay so.
  if (!Packed) at = (at + 3) & ~3u;
  ULONG* words[] = {&ts->ts_min_svc,   &ts->ts_max_svc,  &ts->ts_inactv_intv, &ts->ts_susp_intv,
                    &ts->ts_start_svc, &ts->ts_min_rate, &ts->ts_mean_rate,   &ts->ts_max_rate,
                    &ts->ts_max_burst, &ts->ts_delay,    &ts->ts_min_phy};
  for (ULONG* w : words) {
    *w = At<ULONG>(b, at);
    at += 4;
  }
  ts->ts_surplus_bw = At<USHORT>(b, at);
}

}  // namespace

// No length is checked here: the caller must supply 59 bytes for the WMMAC layout and 58 for the
// plain one, as SendTspec does.
VOID StaConvertTspec(const UCHAR* b, BOOLEAN Wmmac, ieee80211_wme_tspec* ts) {
  RtlZeroMemory(ts, sizeof(*ts));
  ts->ts_traffic_type = b[0];
  ts->ts_direction = b[1];
  ts->ts_up = b[2];
  if (Wmmac) {
    ts->ts_tid = b[3];
    ts->ts_acc_policy_edca = b[4];
    ts->ts_acc_policy_hcca = b[5];
    ts->ts_aggregation = b[6];
    ts->ts_psb = b[7];
    ts->ts_ack_policy = b[8];
    CopyTspecFields(b, 9, true, ts);
  } else {
    // The plain layout carries no TID byte, so a fixed one is used and each later single byte sits
    // one place earlier than in the WMMAC layout.
    ts->ts_tid = kPlainTid;
    ts->ts_acc_policy_edca = b[3];
    ts->ts_acc_policy_hcca = b[4];
    ts->ts_aggregation = b[5];
    ts->ts_psb = b[6];
    ts->ts_ack_policy = b[7];
    CopyTspecFields(b, 8, false, ts);
  }
}

namespace {

void LogWmmacTspec(PCSTR First, PCSTR Second, const ieee80211_wme_tspec& t) {
  SET_LOG(1, "%s", First);
  SET_LOG(1,
          "pTinfo->trafficType=%d pTinfo->direction=%d pTinfo->dot1Dtag=%d pTinfo->tid=%d pTinfo->accPolicyEDCA=%d "
          "pTinfo->accPolicyHCCA=%d pTinfo->aggregation=%d pTinfo->psb=%d pTinfo->tsAckPolicy=%d\n",
          t.ts_traffic_type, t.ts_direction, t.ts_up, t.ts_tid, t.ts_acc_policy_edca, t.ts_acc_policy_hcca,
          t.ts_aggregation, t.ts_psb, t.ts_ack_policy);
  SET_LOG(1, "%s", Second);
  SET_LOG(1,
          "pTinfo->nominalMsduSize=%d pTinfo->maxMsduSize=%d pTinfo->minSrvInterval=%d pTinfo->maxSrvInterval=%d "
          "pTinfo->inactivityInterval=%d pTinfo->suspensionInterval=%d pTinfo->srvStartTime=%d pTinfo->minDataRate=%d "
          "pTinfo->meanDataRate=%d pTinfo->peakDataRate=%d pTinfo->maxBurstSize=%d pTinfo->delayBound=%d "
          "pTinfo->minPhyRate=%d pTinfo->surplusBw=%d\n",
          t.ts_nom_msdu, t.ts_max_msdu, t.ts_min_svc, t.ts_max_svc, t.ts_inactv_intv, t.ts_susp_intv, t.ts_start_svc,
          t.ts_min_rate, t.ts_mean_rate, t.ts_max_rate, t.ts_max_burst, t.ts_delay, t.ts_min_phy, t.ts_surplus_bw);
}

// Checks the request's length (a shorter one names the length it needs), converts it and sends the ADDTS or DELTS
// to the associated BSS.
NDIS_STATUS SendTspec(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed, bool Wmmac, bool Add) {
  const ULONG required = Wmmac ? kWmmacTspecLength : kTspecLength;
  // Both counters are cleared before the first return. Needed becomes 58 or 59 only when the
  // buffer is missing or short, so a caller can retry with that size; Read stays 0 even on
  // success.
  if (Read != nullptr) *Read = 0;
  if (Needed != nullptr) *Needed = 0;
  if (!StaIsStationPort(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (Buffer == nullptr || Length < required) {
    SET_LOG(1, "%s Port=%d Bad Buf Len. Given=%d, Reqd=%d.\n", Add ? "Sta11SendADDTS" : "Sta11SendDELTS",
            Port->PortNumber, Length, required);
    if (Needed != nullptr) *Needed = required;
    return kBufferShort;
  }
  ieee80211_wme_tspec ts;
  StaConvertTspec((const UCHAR*)Buffer, Wmmac, &ts);
  if (Wmmac) {
    if (Add)
      LogWmmacTspec("WMMAC: tspec param--addts 1 \n", "WMMAC: tspec param--addts 2 \n", ts);
    else
      LogWmmacTspec("WMMAC: tspec param-- delts 1 \n", "WMMAC: tspec param--delts 2 \n", ts);
  }
  UCHAR bssid[6];
  // The request goes to the current BSS, so without a VAP or a current BSSID it ends here and
  // nothing is sent.
  if (Port->Vap == nullptr || StaGetCurrentBssid(Port, bssid) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_INVALID_DEVICE_STATE;
  const NTSTATUS sent = Add ? wlan_send_addts(Port->Vap, bssid, &ts) : wlan_send_delts(Port->Vap, bssid, &ts);
  return (NDIS_STATUS)sent;
}

}  // namespace

// This function and the three after it differ only in the last two arguments to SendTspec: the
// layout (plain or WMMAC) and the action (add or delete).
NDIS_STATUS Sta11SendADDTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  return SendTspec(Port, Buffer, Length, Read, Needed, false, true);
}
NDIS_STATUS Sta11SendDELTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  return SendTspec(Port, Buffer, Length, Read, Needed, false, false);
}
NDIS_STATUS Sta11WmmacSendADDTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  return SendTspec(Port, Buffer, Length, Read, Needed, true, true);
}
NDIS_STATUS Sta11WmmacSendDELTS(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  return SendTspec(Port, Buffer, Length, Read, Needed, true, false);
}
