// Statistics of the driver core (core/fw_statistics.h).
#include "core/fw_statistics.h"

#include <cstring>

#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "core/port_view.h"
#include "ports/port.h"
#include "platform/wdi/wdi_messages.h"
#include "umac/core/vap.h"
#include "wdi/adapter_indications.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

// Answers the platform's statistics request from counters the 802.11 stack already holds, asks the
// firmware for fresh ones, and drains the firmware event recorder for a tool. Queries only start a
// request: they return pending, and the pending property is completed separately by
// MpCompleteDot11Statistics. The periodic check decides per port whether a refresh is due and runs
// the same two queries. Per-port times live in the port's statistics state, while the recorder's
// indexes and slots belong to the adapter and are used under its spin lock.
constexpr NDIS_STATUS kPending = 0x103;
constexpr NDIS_STATUS kNotSupported = (NDIS_STATUS)0xC00000BBu;
constexpr NDIS_STATUS kNoOperation = (NDIS_STATUS)0xC0000184u;
constexpr NDIS_STATUS kFailure = (NDIS_STATUS)0xC0000001u;

// The counters of an `iv_rx_stats` block that a MAC statistics entry carries, in its order.
constexpr ULONG kMacCounterPositions[WDI_MAC_STATISTICS_COUNTERS] = {0, 1, 10, 17, 15, 18, 20, 19, 21, 11, 14, 12, 13};

// Gives UTC calendar fields, good for reading as a time stamp; intervals are measured from
// LastRefresh in milliseconds instead.
VOID TimeNow(TIME_FIELDS* out) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  RtlTimeToTimeFields(&now, out);
}

// The peer a query names; FALSE for a port type without statistics.
BOOLEAN QueryPeer(const MP_PORT_VIEW& v, const char* fn, const char* what, const UCHAR** peer) {
  *peer = nullptr;
  if (v.PortType != MP_PORT_TYPE_STA && v.PortType != MP_PORT_TYPE_P2P_CLIENT && v.PortType != MP_PORT_TYPE_P2P_GO) {
    MP_LOG(MP_DBG_FW_STATS, 0, "%s: PortType %d does not support fw %s query\n", fn, v.PortType, what);
    return FALSE;
  }
  // TRUE with a null peer means a supported port that is not associated. The callers differ on it:
  // the statistics query goes on, the link-speed query stops.
  if (v.HasPeer) *peer = v.PeerAddress;
  return TRUE;
}

// The index counts 64-bit words within the mode's block, so index 4 reads bytes 32 to 39. Neither
// argument is checked here: the caller must have validated the mode.
ULONGLONG PhyCounter(const ieee80211_radio* ic, ULONG mode, ULONG index) {
  ULONGLONG v;
  std::memcpy(&v, (const UCHAR*)&ic->ic_phy_stats[mode] + 8 * index, 8);
  return v;
}

VOID FillPhyEntry(PADAPTER adapter, ieee80211_vap* vap, WDI_PHY_STATISTICS* phy) {
  const ULONG mode = vap->iv_cur_mode;
  // An unknown mode leaves the entry as the caller zeroed it, and the answer is still sent.
  if (mode >= IEEE80211_MODE_MAX) return;
  const ULONG id = Mp11PhyModeToPhyId(adapter, mode);
  phy->PhyType = id < MP_MAX_PHY_TYPES ? adapter->PhyType[id] : 0;
  const ieee80211_radio* ic = vap->iv_ic;
  const ULONG* v = ieee80211_vap_stats_block(vap);
  // Both ends are included: sum(0, 3) adds v[0] to v[3]. The total is 64 bits wide, so adding
  // 32-bit counters cannot overflow it.
  auto sum = [v](ULONG from, ULONG to) {
    ULONGLONG s = 0;
    for (ULONG k = from; k <= to; k++) s += v[k];
    return s;
  };
  // The order here is the order of the counters in the message. Values from v belong to the vap,
  // while those from PhyCounter are kept by the radio for the whole PHY mode.
  const ULONGLONG counters[WDI_PHY_STATISTICS_COUNTERS] = {
      sum(0, 3),  PhyCounter(ic, mode, 1),  sum(9, 12),              PhyCounter(ic, mode, 4),
      sum(5, 8),  PhyCounter(ic, mode, 6),  PhyCounter(ic, mode, 2), v[14],
      v[13],      v[17],                    v[4],                    PhyCounter(ic, mode, 8),
      PhyCounter(ic, mode, 13), PhyCounter(ic, mode, 10), PhyCounter(ic, mode, 11), PhyCounter(ic, mode, 9),
      PhyCounter(ic, mode, 14), v[16]};
  std::memcpy(phy->Counters, counters, sizeof(counters));
}

}  // namespace

VOID MpCompleteDot11Statistics(struct _MP_PORT* Port) {
  PADAPTER adapter = MpWdiPortAdapter(Port);
  PWDI_ADAPTER_STATE state = adapter != nullptr ? MpWdiState(adapter) : nullptr;
  // Without adapter state there is no pending command to complete.
  if (state == nullptr) return;
  PWDI_PENDING_CMD cmd = &state->PendingPropertyCmd;
  MP_PORT_VIEW v;
  MpPortView(Port, &v);
  WDI_MAC_STATISTICS mac[2] = {};
  WDI_PHY_STATISTICS phy[1] = {};
  // Without a vap the zeroed entries are sent as they are, so the platform still gets a
  // well-formed answer.
  if (v.Vap != nullptr) {
    ieee80211_vap* vap = v.Vap;
    std::memcpy(mac[0].MacAddress, vap->iv_myaddr, 6);
    // The second entry carries the broadcast address and goes with iv_rx_stats[1]; the first has
    // the vap's own address and iv_rx_stats[0].
    std::memset(mac[1].MacAddress, 0xFF, 6);
    for (ULONG e = 0; e < 2; e++) {
      // The table reorders the counters: Counters[3], for instance, comes from position 17 of the
      // block.
      for (ULONG k = 0; k < WDI_MAC_STATISTICS_COUNTERS; k++) mac[e].Counters[k] = vap->iv_rx_stats[e][kMacCounterPositions[k]];
    }
    FillPhyEntry(adapter, vap, &phy[0]);
  }
  MP_LOG(MP_DBG_OID, 1, "Port(%u): Completing NdisOid 0x%p OID_DOT11_STATISTICS \n", v.PortNumber, (PVOID)cmd->Request);
  WDI_STATISTICS_PARAMETERS params = {mac, 2, phy, 1};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  NDIS_STATUS status = WdiGenerateMessage(WDI_MSG_GET_STATISTICS, &params, 0, &WdiDriverAllocator, &length, &buffer);
  if (status == NDIS_STATUS_SUCCESS) {
    status = WdiCmdFillResponse(cmd, cmd->Request, buffer, length);
    // The generated buffer is ours and is freed whether or not the response could be filled.
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  } else {
    MP_LOG(MP_DBG_OID, 0, "[ERROR] WDI %s:%d \n", "MpCompleteDot11Statistics", 8072);
    status = kFailure;
  }
  PNDIS_OID_REQUEST request = cmd->Request;
  if (request != nullptr) {
    // The status goes into the message header only if the output buffer can hold a whole header.
    auto* header = (PWDI_MESSAGE_HEADER)request->DATA.METHOD_INFORMATION.InformationBuffer;
    if (header != nullptr && request->DATA.METHOD_INFORMATION.OutputBufferLength >= WDI_MESSAGE_HEADER_SIZE)
      header->Status = status;
  }
  // Must stay last: completion gives the request back to its owner, so its buffer may not be
  // touched afterwards.
  WdiCmdCompletePendingCmd(adapter, cmd, status);
}

NDIS_STATUS MpQueryFwStatistics(struct _MP_PORT* Port, ULONG StatsId) {
  const char* fn = "MpQueryFwStatistics";
  MP_PORT_VIEW v;
  MpPortView(Port, &v);
  const UCHAR* peer;
  if (!QueryPeer(v, fn, "stats", &peer)) return kNotSupported;
  // Not an error: the request still goes out, with a null peer.
  if (peer == nullptr) MP_LOG(MP_DBG_FW_STATS, 1, "%s: Port=%d not ASSOCIATED yet\n", fn, v.PortNumber);
  ieee80211_radio* ic = v.Vap != nullptr ? v.Vap->iv_ic : nullptr;
  if (ic == nullptr || ic->ic_request_stats == nullptr) {
    MP_LOG(MP_DBG_FW_STATS, 0, "%s: Port=%d failed to query fw for statistics, ic = %p\n", fn, v.PortNumber, (PVOID)ic);
    return kNoOperation;
  }
  PMP_PORT_FW_STATS_STATE s = MpPortFwStatsState(Port);
  TimeNow(&s->QueryStart);
  // The id is passed as the address of this call's own parameter, which is gone once the function
  // returns.
  const LONG_PTR rc = ic->ic_request_stats(ic, &StatsId, v.Vap, peer);
  TimeNow(&s->QueryEnd);
  // Pending means the request was accepted. QueryEnd therefore marks the end of the asking, not
  // the arrival of the counters.
  return rc == 0 ? kPending : kFailure;
}

NDIS_STATUS MpQueryFwEstimatedLinkSpeed(struct _MP_PORT* Port, ULONG) {
  const char* fn = "MpQueryFwEstimatedLinkSpeed";
  MP_PORT_VIEW v;
  MpPortView(Port, &v);
  const UCHAR* peer;
  if (!QueryPeer(v, fn, "estimated linkspeed", &peer)) return kNotSupported;
  // Success rather than pending: nothing was asked, so no answer will follow.
  if (peer == nullptr) {
    MP_LOG(MP_DBG_FW_STATS, 1, "%s: Port=%d not ASSOCIATED yet, returning 0 stats\n", fn, v.PortNumber);
    return NDIS_STATUS_SUCCESS;
  }
  ieee80211_radio* ic = v.Vap != nullptr ? v.Vap->iv_ic : nullptr;
  if (ic == nullptr || ic->ic_request_estimated_linkspeed == nullptr) {
    MP_LOG(MP_DBG_FW_STATS, 0, "%s: Port=%d failed to query fw for estimated linkspeed, ic = %p\n", fn, v.PortNumber,
           (PVOID)ic);
    return kNoOperation;
  }
  PMP_PORT_FW_STATS_STATE s = MpPortFwStatsState(Port);
  TimeNow(&s->QueryStart);
  const LONG_PTR rc = ic->ic_request_estimated_linkspeed(ic, peer);
  TimeNow(&s->QueryEnd);
  return rc == 0 ? kPending : kFailure;
}

VOID MpCheckPeriodicFwStats(PADAPTER Adapter, ULONGLONG NowMs, PULONG NextIntervalMs) {
  const auto* g0 = (const MpConfigGroup0*)MpGetConfigGroup(Adapter, 0);
  const auto* g2 = (const MpConfigGroup2*)MpGetConfigGroup(Adapter, 2);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    // The platform's port tasks fill and empty the list on other threads, and a mode change frees the record in a
    // slot: each port is read under a use of it, which its end waits for.
    MpPortUse use(Adapter, Port11ReferencePort(Adapter, i));
    struct _MP_PORT* port = use.get();
    MP_PORT_VIEW v;
    if (port == nullptr || !MpPortView(port, &v) || v.PortState != MP_PORT_STATE_OP || v.Vap == nullptr) continue;
    PMP_PORT_FW_STATS_STATE s = MpPortFwStatsState(port);
    TimeNow(&s->PeriodicCheck);
    ULONG factor;
    bool due;
    if (v.PortType == MP_PORT_TYPE_STA) {
      // A station that is not streaming is refreshed only while RSSI updates are enabled.
      if (!s->MediaStreaming && !Adapter->EnableUpdateRSSI) continue;
      factor = g2 != nullptr ? g2->linkMonitorFreq : 1;
      // The factor counts steps of 500 ms, so an idle station asks for a 3000 ms timer whatever
      // the configuration says.
      if (!s->MediaStreaming) factor = 6;
    } else if (v.PortType == MP_PORT_TYPE_P2P_CLIENT || v.PortType == MP_PORT_TYPE_P2P_GO) {
      if (!s->MediaStreaming && (g0 == nullptr || !g0->testMediaStreamEnableWfd)) continue;
      factor = g0 != nullptr ? g0->linkMonitorFreqWfd : 1;
    } else {
      continue;
    }
    // The subtraction is unsigned: a LastRefresh later than NowMs wraps to a huge value and counts
    // as due.
    const ULONGLONG since = NowMs - s->LastRefresh;
    if (v.PortType == MP_PORT_TYPE_STA && !s->MediaStreaming) {
      // Strictly more than 3000, so an idle station checked at exactly 3000 ms waits for the next
      // check. The other ports are due on the exact multiple: factor 2 at 1000 ms.
      due = since > 3000;
    } else {
      due = since >= (ULONGLONG)factor * 500;
    }
    // Done before the due test, so a port that is still waiting also shortens the timer: 5000
    // becomes 1000 for factor 2. A factor of 0 is left out, as it would ask for an interval of 0.
    if (NextIntervalMs != nullptr && factor != 0 && *NextIntervalMs > factor * 500) *NextIntervalMs = factor * 500;
    if (!due) continue;
    if (v.PortType == MP_PORT_TYPE_STA) {
      MpQueryFwStatistics(port, MP_STATS_FW_ID_PERIODIC);
      TimeNow(&s->PeriodicCheck);
    }
    MpQueryFwEstimatedLinkSpeed(port, v.PortType == MP_PORT_TYPE_P2P_GO ? 2 : 1);
    TimeNow(&s->PeriodicCheck);
    // Moves on even if a query failed, so the next attempt waits a full interval.
    s->LastRefresh = NowMs;
  }
}

// Reading consumes: each record copied out frees its slot, and records that do not fit stay for
// the next call.
NDIS_STATUS MpGetFwDbgLogRecords(PADAPTER Adapter, PUCHAR Buffer, ULONG BufferSize, PULONG BytesCopied,
                                 PULONG BytesNeeded) {
  *BytesCopied = 0;
  auto* slots = (PMP_FW_EVENT_DESCRIPTOR)Adapter->FwEventRecordDescriptors;
  if (slots == nullptr) return NDIS_STATUS_SUCCESS;
  // Too small for even one record: the caller learns the size for all slots, 256 * 1505 = 385280
  // bytes, with success and 0 bytes copied.
  if (BufferSize < MP_FW_RECORD_OUT_SIZE) {
    *BytesNeeded = MP_FW_RECORDS_ALL_SIZE;
    return NDIS_STATUS_SUCCESS;
  }
  // The lock covers the read index, the write index and the slot lengths together.
  NdisAcquireSpinLock(&Adapter->FwEventRecordLock);
  Adapter->FwEventRecordQueries++;
  ULONG copied = 0;
  // At most one lap round the ring, and whole records only: a 4000-byte buffer takes two (3010
  // bytes).
  for (ULONG n = 0; n < MP_FW_EVENT_RECORD_COUNT && copied + MP_FW_RECORD_OUT_SIZE <= BufferSize; n++) {
    const UCHAR index = Adapter->FwEventRecordReadIndex;
    MP_FW_EVENT_DESCRIPTOR& slot = slots[index];
    // Equal indexes alone do not mean an empty ring, since a full one looks the same; the zero
    // length decides.
    if (slot.Length == 0) {
      // A free slot short of the writer's is one whose record the recorder refused: the records after it are read.
      if (index == Adapter->FwEventRecordWriteIndex) break;
      // The cast wraps 255 to 0, which closes the ring.
      Adapter->FwEventRecordReadIndex = (UCHAR)(index + 1);
      continue;
    }
    const ULONG length = slot.Length <= MP_FW_EVENT_RECORD_SIZE ? slot.Length : MP_FW_EVENT_RECORD_SIZE;
    PUCHAR out = Buffer + copied;
    // The unused rest of a record is cleared: nothing of an older record leaves the driver with it.
    std::memcpy(out, slot.Buffer, length);
    std::memset(out + length, 0, MP_FW_EVENT_RECORD_SIZE - length);
    // After the data come the 4-byte length, already capped, and the 1-byte slot index, so
    // MP_FW_RECORD_OUT_SIZE must be MP_FW_EVENT_RECORD_SIZE plus 5. The second record starts at
    // the odd offset 1505, hence a byte copy.
    std::memcpy(out + MP_FW_EVENT_RECORD_SIZE, &length, 4);
    out[MP_FW_EVENT_RECORD_SIZE + 4] = index;
    // Length 0 marks the slot free, so it is set only after the data has been copied.
    slot.Length = 0;
    Adapter->FwEventRecordReadIndex = (UCHAR)(index + 1);
    copied += MP_FW_RECORD_OUT_SIZE;
  }
  if (copied != 0) {
    MP_LOG(MP_DBG_GENERAL, 1, "[DBGLOG]: ToolQuery Get Size=%d QueryNum=%d Drv Max buf num:%d\n", copied,
           Adapter->FwEventRecordQueries, MP_FW_EVENT_RECORD_COUNT);
  }
  NdisReleaseSpinLock(&Adapter->FwEventRecordLock);
  *BytesCopied = copied;
  return NDIS_STATUS_SUCCESS;
}
