// The platform's disassociation of one peer, or of every peer, of an access-point or group-owner port. A group
// owner makes sure the frame left before the peer goes: it retries every 20 ms, at most 20 times, while the access
// point runs.
#include "core/log.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mlme_api.h"

namespace {

constexpr USHORT kReasonLeaving = 7;
constexpr LONG kRetryMax = 20;
constexpr ULONG kRetryPeriodMs = 20;
constexpr ULONG kDisassocSent = 0x1;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define DISASSOC_LOG(...) MP_LOG(MP_DBG_GENERAL, 1, __VA_ARGS__)

bool IsBroadcast(const UCHAR* Mac) { return RtlCompareMemory(Mac, kBroadcast, 6) == 6; }

// Transmit completion of the disassociation frame: a frame that left marks the peer's state.
void Ap11DisassocReqCompletion(ieee80211_vap* Vap, mgmt_buf*, void*, const UCHAR* Peer, const UCHAR*, const UCHAR*,
                               ULONG Status) {
  if (Peer == nullptr) return;
  DISASSOC_LOG("%s Tx disassoc to %02x:%02x:%02x:%02x:%02x:%02x, status=%x\n", "Ap11DisassocReqCompletion", Peer[0],
               Peer[1], Peer[2], Peer[3], Peer[4], Peer[5], (unsigned)Status);
  if (Status == 0) wlan_node_set_disassoc_done(Vap, Peer, kDisassocSent);
}

// The group owner's bounded send of one disassociation.
void GroupOwnerSend(PMP_PORT Port, ieee80211_vap* Vap, const UCHAR* Peer, const char* Fn) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  wlan_node_set_disassoc_pending(Vap, Peer, kDisassocSent);
  for (LONG retry = kRetryMax;;) {
    const LONG state = InterlockedCompareExchange(&ap->ApState, 0, 0);
    if (state != AP_STATE_STARTED) {
      DISASSOC_LOG("%s ap disassoc ,retryCount %d, ApState %d\n", Fn, (int)retry, (int)state);
      return;
    }
    DISASSOC_LOG("%s ap disassoc ,retryCount %d\n", Fn, (int)retry);
    if (wlan_mlme_ap_disassoc_request_start(Vap, Peer, kReasonLeaving, Ap11DisassocReqCompletion, Port) != 0) {
      DISASSOC_LOG("%s ap disassoc ,retryCount %d, ret != EOK disassoc start\n", Fn, (int)retry);
      return;
    }
    NdisMSleep(kRetryPeriodMs * 1000);
    ULONG sent = 0;
    if (wlan_node_get_disassoc_state(Vap, Peer, &sent) != 0) {
      DISASSOC_LOG("%s ap disassoc ,retryCount %d, ret != EOK get user flag\n", Fn, (int)retry);
      return;
    }
    if (sent & kDisassocSent) {
      DISASSOC_LOG("%s ap disassoc ,retryCount %d, succ\n", Fn, (int)retry);
      return;
    }
    DISASSOC_LOG("%s ap disassoc ,retryCount %d, fail\n", Fn, (int)retry);
    if (--retry == 0) {
      DISASSOC_LOG("%s ap disassoc ,retryCount %d, indicate to OS\n", Fn, (int)retry);
      return;
    }
  }
}

}  // namespace

NDIS_STATUS Ap11WdiDisassocPeerRequest(PMP_PORT Port, const UCHAR* PeerAddress) {
  static const char kFn[] = "Ap11WdiDisassocPeerRequest";
  // The group owner's loop sleeps.
  ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  DISASSOC_LOG("==> %s \n", kFn);
  DISASSOC_LOG("%s ap disassoc ,retryMax %d, period %d ms\n", kFn, (int)kRetryMax, (int)kRetryPeriodMs);
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr || PeerAddress == nullptr) {
    DISASSOC_LOG("<== %s \n", kFn);
    return NDIS_STATUS_SUCCESS;
  }
  if (Port->PortType != WFDGO_PORT || IsBroadcast(PeerAddress)) {
    wlan_mlme_disassoc_request(vap, PeerAddress, kReasonLeaving);
    DISASSOC_LOG("<== %s \n", kFn);
    return NDIS_STATUS_SUCCESS;
  }
  GroupOwnerSend(Port, vap, PeerAddress, kFn);
  // Every way out of the loop removes the peer and reports it.
  wlan_mlme_ap_disassoc_request_complete(vap, PeerAddress, kReasonLeaving);
  DISASSOC_LOG("<== %s \n", kFn);
  return NDIS_STATUS_SUCCESS;
}
