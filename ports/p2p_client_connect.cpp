// The Wi-Fi Direct client's connect, disconnect, abort and stop: the engine's protocol client finds the group owner
// first (connect-to); its success starts the connection state machine from a work item, where waiting is allowed.
#include "core/log.h"
#include "ports/p2p_client.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "ports/wfd_device.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_prot_client.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_handlers.h"

// Carries a connect from the engine's owner search to the running connection state machine, and
// takes it back on disconnect, abort or stop. P2pWfdClient11Connect stops the old machine, clears
// the withdrawn mark and calls the engine. The engine's event handler then queues the work item
// whose attempts start the machine. The three ways out begin with ResetEngineClient, which sets
// the mark before it resets the engine. ConnectToPending, ConnectToWithdrawn and ConnectToRunning
// are shared between these threads through interlocked operations, without a lock.
#define CLIENT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// The one start result ConnectToAttempts tries again; other errors end the attempts at once.
constexpr NDIS_STATUS kAlreadyRunning = (NDIS_STATUS)0xC001001DL;
constexpr NTSTATUS kResetPending = (NTSTATUS)0xC0232001L;
constexpr ULONG kSmStopWaits = 10;
constexpr ULONG kSmStopWaitMs = 10;
// 2 * 200 = 400 ms, counted in 1 ms sleeps: room for the one 200 ms retry sleep a running routine
// may still have to finish.
constexpr ULONG kWithdrawWaitMs = 2 * P2P_CLIENT_SM_START_RETRY_MS;

ULONGLONG UpTimeMs() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return (ULONGLONG)up.QuadPart;
}

// Brings the engine's protocol client back to idle, waiting about 400 ms at most for a reset that completes later.
void ResetEngineClient(PMP_PORT Port) {
  PP2P_CLIENT c = P2pClientOf(Port);
  // A connect-to the engine reported before the reset no longer asks for a connection.
  P2pWfdClientWithdrawConnectTo(Port, FALSE);
  // Only a pending reset is waited for; with another result there is nothing to poll.
  if (c->P2pClientHandle == nullptr || wlan_p2p_prot_client_reset(c->P2pClientHandle) != kResetPending) return;
  const ULONGLONG start = UpTimeMs();
  NdisMSleep(2000);
  // Polls after 2 ms and then every 4 ms. Once 401 ms have passed the wait is given up without an
  // error, so callers go on whether or not the reset finished.
  while (wlan_p2p_prot_client_is_reset_complete(c->P2pClientHandle) != STATUS_SUCCESS) {
    const ULONGLONG elapsed = UpTimeMs() - start;
    if (elapsed >= P2P_CLIENT_RESET_WAIT_MS) break;
    CLIENT_LOG(1, "%s : waiting reset complete ... %llu\n", "P2pWfdClientResetWait", elapsed);
    NdisMSleep(4000);
  }
}

}  // namespace

// The work item must exist before the handler is registered, because the handler queues it. If the
// engine's attach fails, the item stays in the record and P2pWfdClientDetach frees it.
NDIS_STATUS P2pWfdClientAttach(PMP_PORT Port) {
  PP2P_CLIENT c = P2pClientOf(Port);
  c->ConnectToWorkItem = MpWorkItemAlloc(Port->MiniportAdapterHandle);
  if (c->ConnectToWorkItem == nullptr) return NDIS_STATUS_RESOURCES;
  InterlockedExchange(&c->ConnectToPending, 0);
  const NTSTATUS rc = wlan_p2p_prot_client_attach(c->P2pClientHandle, P2pProtClientHandleEventHandler, Port);
  return rc == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID P2pWfdClientWithdrawConnectTo(PMP_PORT Port, BOOLEAN Wait) {
  PP2P_CLIENT c = P2pClientOf(Port);
  InterlockedExchange(&c->ConnectToWithdrawn, 1);
  // A routine that starts from now on finds the mark before it touches the machine; one that runs now ends at its
  // next attempt, after at most one retry sleep.
  for (ULONG waited = 0; Wait && ReadAcquire(&c->ConnectToRunning) != 0 && waited < kWithdrawWaitMs; waited++)
    NdisMSleep(1000);
}

// Copes with a partly attached port: the item and the engine's protocol client are each checked,
// and the cleared pointer keeps a second call from freeing the item again.
VOID P2pWfdClientDetach(PMP_PORT Port) {
  PP2P_CLIENT c = P2pClientOf(Port);
  if (c->ConnectToWorkItem != nullptr) MpWorkItemFree(c->ConnectToWorkItem);
  c->ConnectToWorkItem = nullptr;
  InterlockedExchange(&c->ConnectToPending, 0);
  if (c->P2pClientHandle != nullptr && c->P2pClientHandle->prot_client != nullptr)
    wlan_p2p_prot_client_detach(c->P2pClientHandle);
}

// Needs a desired SSID or at least one desired BSSID, plus the machine and the engine client;
// otherwise it fails before touching a running connection.
NDIS_STATUS P2pWfdClient11Connect(PMP_PORT Port) {
  static const char kFn[] = "P2pWfdClient11Connect";
  PP2P_CLIENT c = P2pClientOf(Port);
  CLIENT_LOG(1, "%s: Port=%u \n", kFn, Port->PortNumber);
  MpSetPowerSaveMode(Port, 0);
  ieee80211_vap* vap = Port->Vap;
  ieee80211_ssid_entry* ssid = nullptr;
  const ULONG ssid_len = vap != nullptr && wlan_get_desired_ssid(vap, 0, &ssid) == 0 && ssid != nullptr ? ssid->len : 0;
  const ULONG bssids = vap != nullptr ? wlan_aplist_get_desired_bssid_count(vap) : 0;
  if ((ssid_len == 0 && bssids == 0) || c->ConnectionSm == nullptr || c->P2pClientHandle == nullptr) {
    CLIENT_LOG(1, "Error: Did not start connection SM : num desired_bssid %u ssid len %d \n", bssids, (int)ssid_len);
    return NDIS_STATUS_FAILURE;
  }
  // An earlier connection gets at most 10 * 10 = 100 ms to end. If it is still active then, the
  // connect goes on, and the work item's retries on kAlreadyRunning give it more time.
  if (wlan_connection_sm_stop(c->ConnectionSm, 0) == STATUS_SUCCESS) {
    ULONG waits = 0;
    while (ReadAcquire(&c->ConnectionSmActive) != 0 && waits++ < kSmStopWaits) NdisMSleep(kSmStopWaitMs * 1000);
    if (ReadAcquire(&c->ConnectionSmActive) == 0)
      CLIENT_LOG(1, "%s : wakeup from wait for connection SM to stop \n", kFn);
    else
      CLIENT_LOG(1, "%s : wait for connection SM stop failed \n", kFn);
  }
  wlan_candidate_list_change_scan_table(vap, 1);
  // Must be cleared before the engine is called: its success event may queue the work item at
  // once, and that item would give up on a mark left by an earlier disconnect.
  InterlockedExchange(&c->ConnectToWithdrawn, 0);
  const NTSTATUS rc = wlan_p2p_prot_client_connect_to(c->P2pClientHandle);
  if (rc != STATUS_SUCCESS) CLIENT_LOG(1, "Error %s : wlan_p2p_prot_client_connect_to ret=0x%x\n", kFn, (ULONG)rc);
  return (NDIS_STATUS)rc;
}

VOID P2pProtClientHandleEventHandler(ieee80211_p2p_client*, uint32_t Type, void* Context, NTSTATUS Status) {
  static const char kFn[] = "P2pProtClientHandleEventHandler";
  auto port = (PMP_PORT)Context;
  PP2P_CLIENT c = P2pClientOf(port);
  if (Type != 0) {
    CLIENT_LOG(1, "%s : warning: unsupported event=%d\n", kFn, (int)Type);
    return;
  }
  // A failed search ends the connect here: the platform gets its association result and the
  // machine is never started. ClientLock is taken because the indication expects it held.
  if (Status != STATUS_SUCCESS) {
    CLIENT_LOG(1, "%s: CONNECT_TO failed indicated. status=0x%x\n", kFn, (ULONG)Status);
    NdisAcquireSpinLock(&c->ClientLock);
    BOOLEAN four_way = FALSE;
    P2PWdiIndicateAssociationCompletion(port, Dot11ToWdiAssociationStatus(1), FALSE, &four_way);
    NdisReleaseSpinLock(&c->ClientLock);
    return;
  }
  CLIENT_LOG(1, "%s: start workitem to continue CONNECT_TO\n", kFn);
  // The change from 0 to 1 lets one event queue the item; a second event before the routine starts
  // is dropped. If queuing fails the flag goes back to 0, or later connects would be blocked.
  if (InterlockedCompareExchange(&c->ConnectToPending, 1, 0) != 0) return;
  if (!MpWorkItemQueue(c->ConnectToWorkItem, P2pWfdClient11ConnectToWorkItem, port, 0, 0, 0))
    InterlockedExchange(&c->ConnectToPending, 0);
}

namespace {

// Runs on the work item, where sleeping is allowed. Four attempts with 200 ms after each give an
// old machine up to 800 ms to stop.
void ConnectToAttempts(PMP_PORT port, PCSTR kFn) {
  PP2P_CLIENT c = P2pClientOf(port);
  for (ULONG attempt = 0; attempt < P2P_CLIENT_SM_START_ATTEMPTS; attempt++) {
    if (ReadAcquire(&c->ConnectToWithdrawn) != 0) return;  // disconnected, aborted or going away meanwhile
    CLIENT_LOG(1, "%s : sm start to connect to GO\n", kFn);
    // The device engine is held only around the call and must be released after it. Without one
    // the machine is started all the same.
    if (ieee80211_p2p_prot* prot = P2pWfdTryDeviceEngine(port->Adapter); prot != nullptr) {
      wlan_p2p_prot_start_client(prot);
      P2pWfdReleaseDeviceEngine(port->Adapter);
    } else {
      CLIENT_LOG(1, "%s : no device engine to tell, or the device port is being changed\n", kFn);
    }
    const NDIS_STATUS status = (NDIS_STATUS)wlan_connection_sm_start(c->ConnectionSm);
    if (status == NDIS_STATUS_SUCCESS) return;
    if (status != kAlreadyRunning) {
      CLIENT_LOG(1, "Error %s : sm start failed\n", kFn);
      return;
    }
    NdisMSleep(P2P_CLIENT_SM_START_RETRY_MS * 1000);
  }
  CLIENT_LOG(1, "Error %s : all sm start attempt failed\n", kFn);
}

}  // namespace

VOID P2pWfdClient11ConnectToWorkItem(PVOID Context, PMP_WORK_ITEM) {
  static const char kFn[] = "P2pWfdClient11ConnectToWorkItem";
  auto port = (PMP_PORT)Context;
  if (port == nullptr) {
    CLIENT_LOG(1, "Error %s : NULL point!\n", kFn);
    return;
  }
  PP2P_CLIENT c = P2pClientOf(port);
  // Cleared before the attempts, so that an event arriving while they run can queue a further
  // pass.
  InterlockedExchange(&c->ConnectToPending, 0);  // a full barrier
  // Raised before the withdrawn mark is read, while the withdrawal sets its mark before it reads
  // this count. So either the routine sees the mark or the withdrawal sees it running.
  InterlockedIncrement(&c->ConnectToRunning);
  ConnectToAttempts(port, kFn);
  InterlockedDecrement(&c->ConnectToRunning);
}

// The completion goes out only when the disconnect succeeded; on failure the caller has just the
// status.
NDIS_STATUS P2pWfdClient11DisConnect(PMP_PORT Port) {
  ResetEngineClient(Port);
  const NDIS_STATUS status = P2pClientDisconnect(Port);
  if (status == NDIS_STATUS_SUCCESS) MpWdiSendDisconnectComplete(Port);
  return status;
}

// The engine is reset first, so that a late success event cannot start the machine again after it
// was cancelled.
NDIS_STATUS P2PWfdClientConnectAbort(PMP_PORT Port) {
  ResetEngineClient(Port);
  PP2P_CLIENT c = P2pClientOf(Port);
  if (c->ConnectionSm == nullptr) return NDIS_STATUS_FAILURE;
  return wlan_connection_sm_cancel(c->ConnectionSm, 0) == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The scan cancellation also flushes the BSS list and resets the connection, so its status is that
// of the connection reset.
NDIS_STATUS P2pWfdClient11StopPort(PMP_PORT Port) {
  ResetEngineClient(Port);
  return P2pClientCancelAllScans(Port);
}

NDIS_STATUS P2pClient11StopPort(PMP_PORT Port) { return P2pWfdClient11StopPort(Port); }
