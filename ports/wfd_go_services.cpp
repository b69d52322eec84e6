// Small services of the Wi-Fi Direct ports: the group owner's power-save settings (CT window, opportunistic power
// save, notice-of-absence schedules) from the private OIDs, the transmit-rate monitor of the client and group-owner
// ports, and the association-request elements of a client port.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mlme_api.h"
#include "wdi/adapter_indications.h"

namespace {

#define GO_LOG(Level, ...) MP_LOG(MP_DBG_P2P_GO, (Level), __VA_ARGS__)

constexpr ULONG kGoParamCtWindow = 1;
constexpr ULONG kGoParamOppPs = 2;
constexpr ULONG kNoaInputSize = 16;  // iterations, start offset, duration, an unused word
// Packed form handed to Ap11P2pGoSetNoa: byte 0 holds the iterations, byte 1 stays zero, bytes 2-3
// hold the start offset and bytes 4-5 the duration, both low byte first.
constexpr ULONG kNoaScheduleSize = 6;
// Also sizes the local array in MpCvnP2PSetNoa, so the count must be checked against it before the
// packing loop runs.
constexpr ULONG kMaxNoaSchedules = 2;
// As a threshold this value turns the speed indication off; it is not taken as 100 Mbps.
constexpr ULONG kRateMonitorOff = 100;
constexpr ULONG kNodeTxRate = 6;  // the node-rate kind of the transmit rate
constexpr ULONG kAssocRequestAppIe = 3;

// Reads byte by byte, so the input needs no alignment: bytes 10 27 00 00 give 0x2710, which is
// 10000. The caller must have checked that four bytes are there.
ULONG Le32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

// The group-owner port a power-save command acts on: the port itself, or the adapter's group owner.
PMP_PORT GoTarget(PMP_PORT Port, PCSTR Function) {
  // A port of either type is used as it stands. For other ports the WFDGO_PORT lookup decides, and
  // callers turn a null result into NDIS_STATUS_INVALID_DATA.
  if (Port->PortType == WFDGO_PORT || Port->PortType == EXTAP2_PORT) return Port;
  PMP_PORT go = Port11FindPortByPortType(Port, WFDGO_PORT);
  if (go == nullptr) GO_LOG(0, "%s: Error: cmd only on GO port.\n", Function);
  return go;
}

// Common body of the CT window and opportunistic power-save setters, which differ in the parameter
// selector and the log texts. The value is the first four bytes of Buffer; a longer buffer is
// accepted and the rest ignored.
NDIS_STATUS SetGoParam(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Needed, ULONG Parameter, PCSTR Function,
                       PCSTR ValueName, PCSTR SetName) {
  if (Length < sizeof(ULONG)) {
    // Needed is optional, and it is written just on this path so that the caller can retry with a
    // large enough buffer.
    if (Needed != nullptr) *Needed = sizeof(ULONG);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  const ULONG value = Le32((const UCHAR*)Buffer);
  GO_LOG(1, "%s: %s = %d, InputBufferLength=%d\n", Function, ValueName, value, Length);
  PMP_PORT go = GoTarget(Port, Function);
  if (go == nullptr) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS st = Ap11P2pGoSetParam(go, Parameter, value);
  if (st != NDIS_STATUS_SUCCESS)
    GO_LOG(0, "%s: Error: wlan_p2p_go_set_param returns err=0x%x.\n", Function, st);
  else
    GO_LOG(1, "%s: %s is set to %d\n", Function, SetName, value);
  return st;
}

}  // namespace

NDIS_STATUS MpCvnP2PSetCtWindow(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG, PULONG Needed) {
  return SetGoParam(Port, Buffer, Length, Needed, kGoParamCtWindow, "MpCvnP2PSetCtWindow", "ctWin", "CT Window");
}

NDIS_STATUS MpCvnP2PSetOppPs(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG, PULONG Needed) {
  return SetGoParam(Port, Buffer, Length, Needed, kGoParamOppPs, "MpCvnP2PSetOppPs", "oppps_enable", "Opp PS");
}

// Checks the whole buffer and repacks its 16-byte records into 6-byte schedules before it looks
// for the group owner, so malformed input is refused whatever the port.
NDIS_STATUS MpCvnP2PSetNoa(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG, PULONG Needed) {
  static const char kFn[] = "MpCvnP2PSetNoa";
  // An empty buffer ends here too, so the count worked out below is at least 1.
  if (Length < kNoaInputSize) {
    GO_LOG(0, "%s: Error: schedules length too short=%d. Exp=%d\n", kFn, Length, kNoaInputSize);
    if (Needed != nullptr) *Needed = kNoaInputSize;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // Only whole records pass: 32 bytes are two schedules, while 40 bytes leave 8 over and are
  // refused.
  if (Length % kNoaInputSize != 0) {
    GO_LOG(0, "%s: Error: schedules length inconsistent=%d ,%d\n", kFn, Length, kNoaInputSize);
    return NDIS_STATUS_INVALID_DATA;
  }
  // Counted in full: a long buffer is too many schedules, not a count that wrapped to none.
  const ULONG count = Length / kNoaInputSize;
  // Keeps the loop inside the local array: 48 bytes would make three schedules where two fit.
  if (count > kMaxNoaSchedules) {
    GO_LOG(0, "%s: Error: too many schedules=%d\n", kFn, count);
    return NDIS_STATUS_INVALID_DATA;
  }
  GO_LOG(1, "%s: set %d NOA\n", kFn, count);
  UCHAR schedules[kMaxNoaSchedules * kNoaScheduleSize] = {};
  const auto* in = (const UCHAR*)Buffer;
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* s = in + i * kNoaInputSize;
    const ULONG iterations = Le32(s), offset = Le32(s + 4), duration = Le32(s + 8);
    GO_LOG(1, "%s: NOA#2: num_iterations=%d, Offset=%d, Dur=%d\n", kFn, iterations, offset, duration);
    // Input records are 16 bytes apart and output records 6, so the second schedule is read from
    // byte 16 and written at byte 6. An offset of 0x1234 is stored as 0x34, then 0x12.
    UCHAR* out = schedules + i * kNoaScheduleSize;
    out[0] = (UCHAR)iterations;
    out[2] = (UCHAR)offset;
    out[3] = (UCHAR)(offset >> 8);
    out[4] = (UCHAR)duration;
    out[5] = (UCHAR)(duration >> 8);
  }
  PMP_PORT go = GoTarget(Port, kFn);
  if (go == nullptr) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS st = Ap11P2pGoSetNoa(go, count, schedules);
  if (st == NDIS_STATUS_SUCCESS)
    GO_LOG(1, "%s: NOA schedule is set\n", kFn);
  else
    GO_LOG(0, "%s: Error: SetNoaSchedule returns err=0x%x.\n", kFn, st);
  return st;
}

// Reads the current transmit rate towards the peer and indicates a new link speed once it has
// moved far enough from the speed held in the port's WDI state.
VOID P2pHandleFwStatisticsEvent(PMP_PORT Port) {
  const auto* g0 = (const MpConfigGroup0*)MpGetConfigGroup(Port->Adapter, 0);
  // Without configuration group 0, media streaming on the port is the one thing that enables the
  // monitor.
  if (Port->MediaStreamingEnabled == 0 && (g0 == nullptr || g0->testMediaStreamEnableWfd == 0)) return;
  if (Port11GetState(Port) != MP_PORT_STATE_OP) return;
  // Signalled before the rate is looked up, so a waiter is released even if no rate is found or
  // the change is too small to indicate.
  KeSetEvent(&Port->hStatisticsEvent, 0, FALSE);
  ieee80211_vap* vap = Port->Vap;
  ieee80211_radio* ic = vap != nullptr ? vap->iv_ic : nullptr;
  // Stays zero when no node is found or the port has another role; the last test then holds the
  // indication back.
  ULONG kbps = 0;
  if (ic != nullptr && ic->ic_node_getrate != nullptr) {
    if (Port->PortType == WFDCLIENT_PORT) {
      if (vap->iv_bss != nullptr) kbps = (ULONG)ic->ic_node_getrate(vap->iv_bss, kNodeTxRate);
    } else if (Port->PortType == WFDGO_PORT) {
      UCHAR peer[6];
      if (PortGetConnectedPeerAddress(Port, peer)) {
        // The node found by address is released once its rate has been read; leaving out the
        // release would leak a reference. The client branch reads iv_bss directly and releases
        // nothing.
        if (ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, peer)) {
          kbps = (ULONG)ic->ic_node_getrate(ni, kNodeTxRate);
          ieee80211_free_node(ni);
        }
      }
    }
  }
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  if (s == nullptr) return;
  const ULONG rate = kbps * 1000;  // bits per second
  ULONG rx, tx;
  MpWdiGetLinkSpeeds(s, &rx, &tx);
  MP_LOG(MP_DBG_OID, 2, "[INFO] WDI %s: tx %d Mbps (%d Mbps)\n", "P2pHandleFwStatisticsEvent", rate / 1000000,
         tx / 1000000);
  // The threshold is in Mbps, and 2 applies when there is no configuration group.
  const ULONG step = g0 != nullptr ? g0->txRateChangeThreshWfd : 2;
  // Both speeds are unsigned, so the smaller is taken from the larger; a plain subtraction would
  // wrap when the rate falls.
  const ULONG moved = rate > tx ? rate - tx : tx - rate;
  // The product is formed in 64 bits because a large step would wrap in 32. With step 2, a move
  // from 65000000 to 72200000 is 7200000, above 2000000, and is indicated; the receive speed is
  // passed on as it was.
  if (step != kRateMonitorOff && kbps != 0 && (ULONGLONG)moved >= (ULONGLONG)step * 1000000)
    Mp11IndicateLinkSpeed(Port, rx, rate);
}

NDIS_STATUS P2p11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length) {
  // The null test comes first, so the element call is not made without a vap. Both failures give
  // the same status.
  if (Port->Vap == nullptr ||
      wlan_mlme_set_appie(Port->Vap, kAssocRequestAppIe, (const UCHAR*)Params, Length) != 0) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: Port=%u wlan_mlme_set_appie(assoc) failed\n", "P2p11SetGlobalAssocParams",
           Port->PortNumber);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}
