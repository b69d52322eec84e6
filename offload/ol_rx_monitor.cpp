// Monitor-mode receive indication: every frame the data path rebuilds for the monitor port goes to the port's
// receive interface with receive metadata made from its receive status (signal, rate and PHY mode, channel,
// timestamp). Indications of a port are serialised: one caller drains the port's list while others only append.
#include "offload/ol_rx_monitor.h"

#include "core/log.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_softc.h"

namespace {

// Held as a positive number and subtracted: an rssi of 40 becomes -56 dBm.
constexpr LONG kNoiseFloorDbm = 96;
constexpr ULONG kKindOfdm = 0, kKindCck = 1, kKindHt = 2, kKindFixed = 3;
constexpr ULONG kPhy11a = 1, kPhy11b = 2, kPhy11g = 3, kPhy11naHt20 = 7, kPhy11ngHt20 = 8;
constexpr ULONG kPhy11naHt40Plus = 9, kPhy11naHt40Minus = 10, kPhy11ngHt40Plus = 11, kPhy11ngHt40Minus = 12;
constexpr ULONG kHtRows = 12;

// The legacy OFDM rate codes 8..15.
constexpr ULONG kOfdmRates[8] = {48000, 24000, 12000, 6000, 54000, 36000, 18000, 9000};

// 802.11n data rates (kbit/s): rows by (streams - 1) x 4 + 40 MHz x 2 + short GI, columns MCS mod 8.
constexpr ULONG kHtRates[kHtRows][8] = {
    {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000},
    {7200, 14400, 21700, 28900, 43300, 57800, 65000, 72200},
    {13500, 27000, 40500, 54000, 81000, 108000, 121500, 135000},
    {15000, 30000, 45000, 60000, 90000, 120000, 135000, 150000},
    {13000, 26000, 39000, 52000, 78000, 104000, 117000, 130000},
    {14400, 28900, 43300, 57800, 86700, 115600, 130000, 144400},
    {27000, 54000, 81000, 108000, 162000, 216000, 243000, 270000},
    {30000, 60000, 90000, 120000, 180000, 240000, 270000, 300000},
    {19500, 39000, 58500, 78000, 117000, 156000, 175500, 195000},
    {21700, 43300, 65000, 86700, 130000, 173300, 195000, 216700},
    {40500, 81000, 121500, 162000, 243000, 324000, 364500, 405000},
    {45000, 90000, 135000, 180000, 270000, 360000, 405000, 450000},
};

// Codes 9 and 13 share a rate, as do 10 and 14. Every code not listed, not only a valid one, falls
// back to 11000.
ULONG CckRate(ULONG code) {
  switch (code) {
    case 9:
    case 13:
      return 5500;
    case 10:
    case 14:
      return 2000;
    case 11:
      return 1000;
    default:
      return 11000;
  }
}

}  // namespace

VOID ol_rx_monitor_metadata(ieee80211_radio* ic, const htt_rx_mon_status* st, MP_RX_METADATA* md) {
  // Zeroing comes first because an unknown rate kind or a bad HT index leaves the rate and PHY
  // mode unset; both then read as 0.
  RtlZeroMemory(md, sizeof(*md));
  md->RssiDbm = (LONG)st->rssi - kNoiseFloorDbm;
  md->ChannelMhz = st->chan_freq;
  md->Timestamp = st->tsf;
  ULONG rate = st->rate;
  // The low four bits of the rate word choose the kind and the next four are the legacy code. HT
  // ignores that code and reads the MCS from bits 16..22, the width from bit 23 and short GI from
  // bit 11.
  ULONG code = (rate >> 4) & 0xF;
  bool five = st->chan_freq > 5000;
  switch (rate & 0xF) {
    case kKindOfdm:
      md->PhyMode = five ? kPhy11a : kPhy11g;
      // Codes below 8 lie outside the table and get 12000; code 11 takes entry 3, 6000.
      md->RateKbps = code >= 8 ? kOfdmRates[code - 8] : 12000;
      break;
    case kKindCck:
      md->PhyMode = kPhy11b;
      md->RateKbps = CckRate(code);
      break;
    case kKindHt: {
      ULONG mcs = (rate >> 16) & 0x7F;
      ULONG wide = (rate >> 23) & 1;
      // MCS 9 at 40 MHz with short GI gives row 1 * 4 + 2 + 1 = 7 and column 1, 60000 kbit/s. MCS
      // 24 and above reach row 12 or more and are refused below.
      ULONG row = (mcs / 8) * 4 + wide * 2 + ((rate >> 11) & 1);
      if (row >= kHtRows) {
        MpLogPrint(0, "OL", nullptr, "Invalid s_ht_rate_table index %d\n", row);
        break;
      }
      md->RateKbps = kHtRates[row][mcs % 8];
      if (!wide) {
        md->PhyMode = five ? kPhy11naHt20 : kPhy11ngHt20;
      } else if (ic != nullptr && ol_cvn_get_chan_ext_offset(ic) == 1) {
        md->PhyMode = five ? kPhy11naHt40Plus : kPhy11ngHt40Plus;
      } else {
        md->PhyMode = five ? kPhy11naHt40Minus : kPhy11ngHt40Minus;
      }
      break;
    }
    case kKindFixed:
      md->PhyMode = kPhy11a;
      md->RateKbps = 54000;
      break;
    default:
      break;
  }
}

// Takes over the frame: it is freed here, or queued and later handed to the receive interface. A
// null frame returns before the gate is touched.
VOID osif_rx_monitor(PVOID osif_vdev, yvf_nbuf_t frame, PVOID rx_status) {
  PMP_PORT_DATAPATH port = osif_vdev != nullptr ? MpPortDataPath((PMP_PORT)osif_vdev) : nullptr;
  PADAPTER adapter = port != nullptr ? port->Adapter : nullptr;
  if (frame == nullptr) return;
  // The gate is raised before it is tested. A result of 1 means that nobody held it open, so the
  // step is undone and the frame dropped; 2 or more lets the call proceed.
  if (adapter == nullptr || InterlockedIncrement(&adapter->MonitorGate) < 2) {
    if (adapter != nullptr) InterlockedDecrement(&adapter->MonitorGate);
    __yvf_nbuf_free(frame);
    return;
  }
  htt_rx_mon_status status = {};
  if (rx_status != nullptr) status = *(const htt_rx_mon_status*)rx_status;
  NdisAcquireSpinLock(&port->MonitorLock);
  frame->next = nullptr;
  if (port->MonitorTail != nullptr) {
    port->MonitorTail->next = frame;
  } else {
    port->MonitorHead = frame;
  }
  port->MonitorTail = frame;
  // Another caller is draining: it takes this frame too (it looks at the list under the lock before it stops).
  if (port->MonitorDraining) {
    NdisReleaseSpinLock(&port->MonitorLock);
    InterlockedDecrement(&adapter->MonitorGate);
    return;
  }
  port->MonitorDraining = TRUE;
  while (port->MonitorHead != nullptr) {
    yvf_nbuf_t f = port->MonitorHead;
    port->MonitorHead = f->next;
    // The tail must be cleared with the last frame, or the next append would link to a frame
    // already handed on.
    if (port->MonitorHead == nullptr) port->MonitorTail = nullptr;
    f->next = nullptr;
    // The lock is dropped for the indication, so other callers can append meanwhile and the
    // receive interface does not run under it.
    NdisReleaseSpinLock(&port->MonitorLock);
    MP_RX_METADATA md;
    ol_rx_monitor_metadata((ieee80211_radio*)port->Radio, &status, &md);
    if (port->RxOps != nullptr && port->RxOps->IndicateFrame != nullptr) {
      port->RxOps->IndicateFrame(port->RxHandle, f, &md);
    } else {
      __yvf_nbuf_free(f);
    }
    NdisAcquireSpinLock(&port->MonitorLock);
  }
  // Cleared under the same lock hold that found the list empty, so no frame can be appended in
  // between and left without a drainer.
  port->MonitorDraining = FALSE;
  NdisReleaseSpinLock(&port->MonitorLock);
  InterlockedDecrement(&adapter->MonitorGate);
}
