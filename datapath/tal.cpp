// TAL control: the data path's face toward the platform. The data handler table and the kept callback block, the
// start and stop order of the whole data path, the per-port peer identities announced to the platform, suspend and
// resume, and the one-second timer behind hang checks and the max-performance mode. The TAL context the platform
// holds is the data-path device itself.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "datapath/tal_rx.h"
#include "offload/ol_softc.h"
#include "transport/hif.h"
#include "transport/pcie.h"
#include "umac/core/vap.h"

namespace {

#define TAL_TRACE(...) MpLogPrint(2, "MP", nullptr, __VA_ARGS__)

constexpr ULONG kDriverModeLite = 4;
constexpr ULONG kMiniportStateNoHangCheck = 4;
// How long a stop waits for the platform to return the received frames it holds.
constexpr ULONG kRxReturnWaitMs = 2000;

// Gives null as soon as a link of the chain from adapter to transport is absent, so callers must
// test the result. In driver mode 4 the global adapter, when there is one, stands in for the
// adapter passed in, and the transport found is the global adapter's.
hif_sc* TransportOf(PADAPTER a) {
  if (a != nullptr && a->DriverMode == kDriverModeLite && MpGlobalAdapter != nullptr) a = MpGlobalAdapter;
  if (a == nullptr || a->pNic == nullptr || a->pNic->sc_osdev == nullptr) return nullptr;
  return a->pNic->sc_osdev->offload_hif;
}

// Clearing the table first leaves a null pointer in any handler slot not assigned below. The
// header's type, revision and size tell NDIS which layout the table follows, so they have to agree
// with the structure used here.
VOID FillHandlerTable(PNDIS_WDI_DATA_HANDLERS t) {
  std::memset(t, 0, sizeof(*t));
  t->Header.Type = NDIS_OBJECT_TYPE_WDI_DATA_HANDLERS;
  t->Header.Revision = NDIS_WDI_DATA_HANDLERS_REVISION_1;
  t->Header.Size = NDIS_SIZEOF_WDI_DATA_HANDLERS_REVISION_1;
  t->TxAbortHandler = TalHandler_TxAbort;
  t->TxTargetDescInitHandler = TalHandler_TxTargetDescInit;
  t->TxTargetDescDeInitHandler = TalHandler_TxTargetDescDeInit;
  t->TxDataSendHandler = TalHandler_TxDataSend;
  t->TxTalSendHandler = TalHandler_TxTalSend;
  t->TxTalSendCompleteHandler = TalHandler_TxTalSendComplete;
  t->TxTalQueueInOrderHandler = TalHandler_TxTalQueueInOrder;
  t->TxPeerBacklogHandler = TalHandler_TxPeerBacklog;
  t->RxStopHandler = TalHandler_RxStop;
  t->RxFlushHandler = TalHandler_RxFlush;
  t->RxRestartHandler = TalHandler_RxRestart;
  t->RxGetMpdusHandler = TalHandler_RxGetMpdus;
  t->RxReturnFramesHandler = TalHandler_RxReturnFrames;
  t->RxResumeHandler = TalHandler_RxResume;
  t->RxThrottleHandler = TalHandler_RxThrottle;
  t->RxPpduRssiHandler = TalHandler_RxPpduRssi;
  t->TalTxRxStartHandler = TalHandler_TalTxRxStart;
  t->TalTxRxStopHandler = TalHandler_TalTxRxStop;
  t->TalTxRxAddPortHandler = TalHandler_TalTxRxAddPort;
  t->TalTxRxDeletePortHandler = TalHandler_TalTxRxDeletePort;
  t->TalTxRxSetPortOpModeHandler = TalHandler_TalTxRxSetPortOpMode;
  t->TalTxRxResetPortHandler = TalHandler_TalTxRxResetPort;
  t->TalTxRxPeerConfigHandler = TalHandler_TalTxRxPeerConfig;
  t->TalTxRxPeerDeleteConfirmHandler = TalHandler_TalTxRxPeerDeleteConfirm;
}

// Packs the six address bytes into the start of a zeroed 64-bit word, so the last two bytes stay
// 0. On a little-endian machine 00:11:22:33:44:55 becomes 0x0000554433221100, and the broadcast
// address becomes 0x0000FFFFFFFFFFFF.
ULONGLONG MacWord(const UCHAR* mac) {
  ULONGLONG w = 0;
  std::memcpy(&w, mac, 6);
  return w;
}

// The table owns its entries, so they are freed before the array that points to them. Clearing the
// pointer makes a second call harmless, as when a start fails before it has a table. port_slots
// keeps its old value, so a reader has to test port_table as well as the count.
VOID FreePortTable(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  if (tal.port_table == nullptr) return;
  for (ULONG i = 0; i < tal.port_slots; i++) {
    if (tal.port_table[i] != nullptr) MpFreeMemory(tal.port_table[i]);
  }
  MpFreeMemory(tal.port_table);
  tal.port_table = nullptr;
}

// Copies the packet log setting from configuration group 4 into the HTT device. Start and resume
// both call it before the engines come up; if the group or the HTT device is absent, the former
// setting stays.
VOID RefreshPktLog(ol_txrx_pdev* pdev) {
  auto* g4 = (MpConfigGroup4*)MpGetConfigGroup(pdev->tal.adapter, 4);
  if (pdev->htt_pdev != nullptr && g4 != nullptr) pdev->htt_pdev->pktlog_enable = g4->PktLogEnable;
}

// The start sequence, step by step; `undo` receives how far it got. 0 on success.
enum StartStep { kStartTx, kStartRx, kStartHtt2, kStartPdev2, kStartTarget, kStartDone };
// Brings the layers up from the bottom: transmit, receive, HTT, transmit descriptors, then the
// target. With log_only false, the first failure ends the sequence and its step is returned for
// UndoStart. With log_only true, as on resume, a failure is logged, the later steps still run, and
// the result is kStartDone whatever happened.
StartStep StartEngines(ol_txrx_pdev* pdev, USHORT count, bool log_only) {
  NDIS_STATUS s = TalTxInitialize(pdev, pdev->tal.adapter->TransmitBuffers);
  if (s != NDIS_STATUS_SUCCESS) {
    if (log_only) {
      MpLogPrint(0, "OL", nullptr, "Failed to initialize TxEng\n");
    } else {
      MpLogPrint(0, "OL", nullptr, "Failed to initialize TxEng, ndisStatus=%d\n", s);
      return kStartTx;
    }
  }
  s = TalRxInitialize(pdev);
  if (s != NDIS_STATUS_SUCCESS) {
    if (log_only) {
      MpLogPrint(0, "OL", nullptr, "Failed to initialize RxEng\n");
    } else {
      MpLogPrint(0, "OL", nullptr, "Failed to initialize RxEng, ndisStatus=%d\n", s);
      return kStartRx;
    }
  }
  // A missing HTT device counts as a failure of this step, and the short-circuit keeps
  // htt_attach_part2 from being called with null.
  if (pdev->htt_pdev == nullptr || htt_attach_part2(pdev->htt_pdev, count) != 0) {
    MpLogPrint(0, "OL", nullptr, log_only ? "Failed to htt_attach_part2\n" : "Failed to attach htt part2.\n");
    if (!log_only) return kStartHtt2;
  }
  if (ol_txrx_pdev_attach_part2(pdev, count) != 0) {
    MpLogPrint(0, "OL", nullptr,
               log_only ? "Failed to ol_txrx_pdev_attach_part2\n" : "Failed to attach txrx pdev part2.\n");
    if (!log_only) return kStartPdev2;
  }
  // The receive side goes live before the target hears of its ring. A start after a stop first lets what the target
  // indicated into the old ring reach HTT while it drops it (the stop's hold left it on the receive engine); a
  // resume comes with a new transport, with nothing left over.
  if (!log_only) {
    hif_sc* sc = TransportOf(pdev->tal.adapter);
    if (sc != nullptr) ol_cvn_pci_drain_data_receive_engine(sc);
  }
  if (pdev->htt_pdev != nullptr) InterlockedExchange(&pdev->htt_pdev->rx_live, 1);
  if (pdev->htt_pdev == nullptr || htt_target_setup(pdev->htt_pdev) != 0) {
    MpLogPrint(0, "OL", nullptr, log_only ? "Failed to htt_attach_target\n" : "Failed to attach htt target.\n");
    if (!log_only) return kStartTarget;
  }
  return kStartDone;
}

// Undoes the start sequence up to (not including) the failed step, in reverse.
VOID UndoStart(ol_txrx_pdev* pdev, StartStep failed) {
  // The comparisons depend on the order of the StartStep values. If HTT's second part failed, for
  // example, failed is kStartHtt2: the first two tests are false, and the receive and transmit
  // engines are taken down. If kStartTx failed, nothing is undone.
  if (failed > kStartPdev2) ol_txrx_pdev_free_tx_descs(pdev);
  if (failed > kStartHtt2) htt_pdev_free(pdev->htt_pdev);
  if (failed > kStartRx) TalRxDeinitialize(pdev);
  if (failed > kStartTx) TalTxDeinitialize(pdev);
}

}  // namespace

// ----- Initialisation ---------------------------------------------------------------------------------------------------

ol_txrx_pdev* TalPdevOf(PADAPTER adapter) {
  // Walks from the adapter through its NIC to the softc and gives null when one of them is
  // missing, which lets the initialise handler refuse an adapter whose data path is not attached.
  if (adapter == nullptr || adapter->pNic == nullptr) return nullptr;
  auto* scn = (ol_cvn_softc*)Hw11GetScn(adapter->pNic);
  return scn != nullptr ? (ol_txrx_pdev*)scn->txrx_pdev : nullptr;
}

// Fills the platform's handler table, keeps a copy of its callbacks and starts the periodic timer.
// The engines and the port table wait for TalHandler_TalTxRxStart.
NDIS_STATUS TalHandler_TalTxRxInitialize(NDIS_HANDLE adapter_context, PVOID platform_handle, NDIS_WDI_DATA_API* api,
                                         PVOID* context, NDIS_WDI_DATA_HANDLERS* handlers, PULONG status_word) {
  TAL_TRACE("==> %s \n", "TalHandler_TalTxRxInitialize");
  auto* adapter = (PADAPTER)adapter_context;
  ol_txrx_pdev* pdev = TalPdevOf(adapter);
  // The check comes before the first write, so a refused call leaves the caller's table, context
  // and status word as they were.
  if (pdev == nullptr || api == nullptr || handlers == nullptr) return NDIS_STATUS_FAILURE;
  FillHandlerTable(handlers);
  // The platform gets the device itself as its context, and the handlers cast that pointer
  // straight back to ol_txrx_pdev.
  if (context != nullptr) *context = pdev;
  if (status_word != nullptr) *status_word = 0;
  tal_pdev& tal = pdev->tal;
  tal.adapter = adapter;
  tal.platform_handle = platform_handle;
  tal.adapter_word = adapter->DriverMode;
  // The callback block is copied by value, so later indications use this copy and do not depend on
  // the platform keeping its own block alive.
  std::memcpy(&tal.callbacks, api, sizeof(tal.callbacks));
  // This has to be set before TalStartPeriodicTimer below, which reaches the device, and through
  // it the timer, by this field and returns quietly if it is null.
  adapter->pTxRxPdev = pdev;
  tal.max_perf = 0;
  tal.short_res = 0;
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(adapter, 0);
  // Without configuration group 0, switching of the timer resolution is on.
  tal.dynamic_timer_res = g0 != nullptr ? g0->DynamicTimerResolution : 1;
  NdisAllocateSpinLock(&tal.tal_lock);
  // A timer left from an earlier initialise is used again instead of being replaced, which would
  // lose the old one.
  if (tal.timer == nullptr) MpTimerAlloc(adapter->MiniportAdapterHandle, &tal.timer, TalMaxPerformanceModeCallback, pdev);
  TalStartPeriodicTimer(adapter);
  TAL_TRACE("<== %s \n", "TalHandler_TalTxRxInitialize");
  return NDIS_STATUS_SUCCESS;
}

VOID TalHandler_TalTxRxDeinitialize(PVOID context) {
  auto* pdev = (ol_txrx_pdev*)context;
  if (pdev == nullptr) return;
  if (pdev->tal.timer != nullptr) {
    // The timer is cancelled before it is freed, because its callback works on the device and sets
    // the timer again at its end.
    MpTimerCancel(&pdev->tal.timer);
    MpTimerFree(&pdev->tal.timer);
  }
  // Nothing calls into a platform that has let go of the data path.
  std::memset(&pdev->tal.callbacks, 0, sizeof(pdev->tal.callbacks));
}

USHORT TalTxDescriptorCount(ol_txrx_pdev* pdev) { return ol_cvn_cfg_target_tx_credit(pdev->ctrl_pdev); }

// Takes over the start parameters, allocates the port table and starts the engines. If the table
// or an engine step fails, whatever was built is taken down, the table is freed and desc_count is
// left unwritten.
NDIS_STATUS TalHandler_TalTxRxStart(PVOID context, PVOID start_params, PUSHORT desc_count) {
  auto* pdev = (ol_txrx_pdev*)context;
  if (pdev == nullptr || pdev->tal.adapter == nullptr) return NDIS_STATUS_FAILURE;
  RefreshPktLog(pdev);
  TAL_TRACE("==> %s \n", "TalHandler_TalTxRxStart");
  tal_pdev& tal = pdev->tal;
  // Null parameters leave the ones from the previous start in force, including the slot count read
  // below.
  if (start_params != nullptr) std::memcpy(&tal.start_params, start_params, sizeof(tal.start_params));
  USHORT count = TalTxDescriptorCount(pdev);
  // Only the low byte of the slot count is used, so 0x0104 gives 4 slots. A count of 0 is
  // accepted: no table is allocated, the engines still start, and each later port add finds no
  // slot.
  tal.port_slots = (UCHAR)(tal.start_params.PortSlots & 0xFF);
  bool ok = true;
  if (tal.port_slots != 0) {
    tal.port_table = (tal_port_entry**)ol_txrx_zalloc(pdev->osdev, tal.port_slots * sizeof(tal_port_entry*), OL_TXRX_TAG);
    ok = tal.port_table != nullptr;
  }
  if (ok) {
    // When the table could not be allocated this is skipped, so UndoStart runs only for engines
    // that were actually attempted.
    StartStep reached = StartEngines(pdev, count, false);
    if (reached != kStartDone) {
      UndoStart(pdev, reached);
      ok = false;
    }
  }
  if (!ok) {
    FreePortTable(pdev);
    MpLogPrint(0, "OL", nullptr, "TalTxRxStartHandler failed\n");
    return NDIS_STATUS_FAILURE;
  }
  if (desc_count != nullptr) *desc_count = count;
  // Interrupts are switched on last, when the engines they serve are all up.
  TalTxRxConfigCEInterrupt(pdev, 1);
  TAL_TRACE("<== %s \n", "TalHandler_TalTxRxStart");
  return NDIS_STATUS_SUCCESS;
}

// Order matters throughout: pending sends are waited for, interrupts go off, the platform's
// received frames are waited for, and then the memory behind them is freed. Moving a free ahead of
// one of these waits would pull buffers or descriptors from under a user that is still running.
VOID TalHandler_TalTxRxStop(PVOID context) {
  auto* pdev = (ol_txrx_pdev*)context;
  if (pdev == nullptr) return;
  PADAPTER a = MpGlobalAdapter != nullptr ? MpGlobalAdapter : pdev->tal.adapter;
  // All three conditions must hold to leave here. The return comes before the waits and the frees,
  // so engines, interrupts and port table stay as they are.
  if (a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF) && MpAdapterTestStatus(a, MP_ADAPTER_PLR_PENDING) &&
      MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE)) {
    MpLogPrint(0, "OL", nullptr, "%s, PLDR during radio off D3\n", "TalHandler_TalTxRxStop");
    return;
  }
  TalTxWaitForPending(pdev);
  TalTxRxConfigCEInterrupt(pdev, 0);
  // Frames the platform still holds come back through the receive side, which goes below; a frame returned after
  // it would leave its buffer and metadata lost for good.
  TalRxWaitForReturns(pdev, kRxReturnWaitMs);
  // Descriptors and HTT go before the transmit and receive engines, since the start built them on
  // top of those engines.
  ol_txrx_pdev_free_tx_descs(pdev);
  htt_pdev_free(pdev->htt_pdev);
  TalTxDeinitialize(pdev);
  TalRxDeinitialize(pdev);
  FreePortTable(pdev);
}

// Takes down the same four layers as a stop but keeps the port table, so ports stay registered
// with their peer ids across a suspend. It does no waiting of its own and leaves the interrupts
// alone, so the caller must have quieted traffic beforehand.
VOID TalTxRxSuspend(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr) return;
  ol_txrx_pdev_free_tx_descs(pdev);
  htt_pdev_free(pdev->htt_pdev);
  TalTxDeinitialize(pdev);
  TalRxDeinitialize(pdev);
}

// Rebuilds the engines that TalTxRxSuspend freed, with the descriptor count worked out afresh.
// There is no result: a failed step shows up only in the log.
VOID TalTxRxResume(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr || pdev->tal.adapter == nullptr) return;
  RefreshPktLog(pdev);
  StartEngines(pdev, TalTxDescriptorCount(pdev), true);
}

VOID TalTxRxConfigCEInterrupt(ol_txrx_pdev* pdev, ULONG enable) {
  // With no transport there is nothing to switch, and the call just logs.
  hif_sc* sc = TransportOf(pdev->tal.adapter);
  MpLogPrint(0, "OL", nullptr, "==> %s, sc = %p. Toggle INT to %d\n", "TalTxRxConfigCEInterrupt", sc, enable);
  if (sc != nullptr) {
    ol_config_ce_interrupt(sc, enable ? TRUE : FALSE);
    // The stop frees the receive side and the transmit descriptors next: a pass that was serving HTT's engines when
    // the interrupts were held off is out of them first.
    if (!enable) ol_cvn_pci_wait_data_engines_idle(sc);
  }
  MpLogPrint(0, "OL", nullptr, "<== %s.\n", "TalTxRxConfigCEInterrupt");
}

// ----- Ports and peers ----------------------------------------------------------------------------------------------------

tal_port_entry* TalFindPortEntry(ol_txrx_pdev* pdev, USHORT port_id) {
  tal_pdev& tal = pdev->tal;
  if (tal.port_slots == 0 || tal.port_table == nullptr) return nullptr;
  // The whole table is scanned, because deleting a port leaves a hole: an empty slot does not mean
  // that the later ones are empty too.
  for (ULONG i = 0; i < tal.port_slots; i++) {
    tal_port_entry* e = tal.port_table[i];
    if (e != nullptr && e->port_id == port_id) return e;
  }
  return nullptr;
}

// Registers a port in the first free slot and announces two peers for it: a self peer with the
// port's own address and a group peer with the broadcast address. If the port is not listed or no
// slot is free, the entry is freed and nothing is announced.
VOID TalHandler_TalTxRxAddPort(PVOID context, WDI_PORT_ID port_id) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_pdev& tal = pdev->tal;
  auto* entry = (tal_port_entry*)ol_txrx_zalloc(pdev->osdev, sizeof(tal_port_entry), OL_TXRX_TAG);
  if (entry == nullptr) return;
  entry->port_id = port_id;
  // The port's own address, read from the listed record (a port task may free it meanwhile on another thread).
  UCHAR self[6];
  bool from_vap = false;
  // The callback copies the address into self, so nothing below touches the port record. self is
  // filled only when the callback returns true, and it is read only past the listed check.
  const bool listed = TalWithListedPort(tal.adapter, port_id, [&](PMP_PORT port) {
    if (port == nullptr) return false;
    PMP_PORT_DATAPATH view = MpPortDataPath(port);
    // Driver modes 1 and 4, and a port without a Vap, take the address from the port's own record;
    // otherwise the Vap's address is used.
    from_vap = tal.adapter->DriverMode != 1 && tal.adapter->DriverMode != kDriverModeLite && view->Vap != nullptr;
    std::memcpy(self, from_vap ? view->Vap->iv_myaddr : view->MacAddress, 6);
    return true;
  });
  // Starting at port_slots stands for "no slot found", so a missing table ends in the same refusal
  // as a full one. With 4 slots and 0 and 1 taken, the loop stops at 2; with all taken it stops at
  // 4 and the port is refused.
  ULONG slot = tal.port_slots;
  if (listed && tal.port_table != nullptr) {
    for (slot = 0; slot < tal.port_slots && tal.port_table[slot] != nullptr; slot++) {
    }
  }
  if (!listed || slot >= tal.port_slots) {
    MpFreeMemory(entry);
    return;
  }
  // From here the table owns the entry, until the port is deleted or FreePortTable runs.
  tal.port_table[slot] = entry;
  entry->slot = slot;
  // Both ids follow from the slot, in steps of two: slot 0 gets the base itself and slot 3 the
  // base minus 6. A slot that is reused therefore announces the same two ids as its former port.
  entry->self_peer_id = (USHORT)(TAL_PEER_ID_SELF_BASE - 2 * slot);
  entry->group_peer_id = (USHORT)(TAL_PEER_ID_GROUP_BASE - 2 * slot);
  if (from_vap) {
    MpLogPrint(0, "OL", nullptr, "MAC addr: %02x:%02x:%02x:%02x:%02x:%02x\n", self[0], self[1], self[2], self[3],
               self[4], self[5]);
  }
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  MpLogPrint(0, "OL", nullptr, "TAL PeerCreateIndication (self peer): portId = %d, peer_id = %d, ", port_id,
             entry->self_peer_id);
  // The callbacks are null once deinitialise has cleared the block, so each is tested before its
  // call.
  if (tal.callbacks.PeerCreateIndication != nullptr) {
    tal.callbacks.PeerCreateIndication(tal.platform_handle, port_id, entry->self_peer_id, MacWord(self));
  }
  MpLogPrint(0, "OL", nullptr, "TAL PeerCreateIndication (group peer): portId = %d, peer_id = %d, ", port_id,
             entry->group_peer_id);
  if (tal.callbacks.PeerCreateIndication != nullptr) {
    tal.callbacks.PeerCreateIndication(tal.platform_handle, port_id, entry->group_peer_id, MacWord(kBroadcast));
  }
}

VOID TalHandler_TalTxRxDeletePort(PVOID context, WDI_PORT_ID port_id) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_pdev& tal = pdev->tal;
  tal_port_entry* entry = TalFindPortEntry(pdev, port_id);
  if (entry == nullptr) return;
  // The slot is emptied before the platform is told, so a lookup made during the indications no
  // longer finds the port. The entry itself has to live until the end, as both peer ids are read
  // from it.
  tal.port_table[entry->slot] = nullptr;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  MpLogPrint(0, "OL", nullptr, "TAL PeerDeleteIndication (self peer): portId = %d, peer_id = %d\n", port_id,
             entry->self_peer_id);
  if (tal.callbacks.PeerDeleteIndication != nullptr) {
    tal.callbacks.PeerDeleteIndication(tal.platform_handle, port_id, entry->self_peer_id, &status);
  }
  MpLogPrint(0, "OL", nullptr, "TAL PeerDeleteIndication (group peer): portId = %d, peer_id = %d\n", port_id,
             entry->group_peer_id);
  if (tal.callbacks.PeerDeleteIndication != nullptr) {
    tal.callbacks.PeerDeleteIndication(tal.platform_handle, port_id, entry->group_peer_id, &status);
  }
  MpFreeMemory(entry);
}

// The platform's confirmation releases the peer's local id and then one reference. The id goes
// first because dropping the last reference frees the peer, after which it may not be touched.
VOID TalHandler_TalTxRxPeerDeleteConfirm(PVOID context, WDI_PORT_ID, WDI_PEER_ID peer_id) {
  auto* pdev = (ol_txrx_pdev*)context;
  ol_txrx_peer* peer = ol_txrx_peer_find_by_local_id(pdev, peer_id);
  if (peer == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: ERROR. peer = NULL\n", "TalHandler_TalTxRxPeerDeleteConfirm");
    return;
  }
  OL_TXRX_LOCAL_PEER_ID_FREE(pdev, peer);
  // The atomic exchange lets a single confirmation through: the first reads 0 and goes on to drop
  // the reference, while a repeat reads 1 and leaves, so one reference is not dropped twice.
  if (InterlockedExchange(&peer->delete_confirmed, 1) == 1) {
    MpLogPrint(0, "OL", nullptr, "%s: error race happened, peer = 0x%p\n", "TalHandler_TalTxRxPeerDeleteConfirm", peer);
    return;
  }
  MpLogPrint(0, "OL", nullptr, "%s: unref. peer = 0x%p\n", "TalHandler_TalTxRxPeerDeleteConfirm", peer);
  ol_txrx_peer_unref_delete(peer);
}

// This and the two handlers below only trace the call; they fill their slots in the handler table
// and change no state.
VOID TalHandler_TalTxRxSetPortOpMode(PVOID, WDI_PORT_ID, ULONG) {
  TAL_TRACE("==> %s \n", "TalHandler_TalTxRxSetPortOpMode");
  TAL_TRACE("<== %s \n", "TalHandler_TalTxRxSetPortOpMode");
}
VOID TalHandler_TalTxRxResetPort(PVOID, WDI_PORT_ID) {
  TAL_TRACE("==> %s \n", "TalHandler_TalTxRxResetPort");
  TAL_TRACE("<== %s \n", "TalHandler_TalTxRxResetPort");
}
VOID TalHandler_TalTxRxPeerConfig(PVOID, WDI_PORT_ID, WDI_PEER_ID) {
  TAL_TRACE("==> %s \n", "TalHandler_TalTxRxPeerConfig");
  TAL_TRACE("<== %s \n", "TalHandler_TalTxRxPeerConfig");
}

// ----- Capabilities and the channel count --------------------------------------------------------------------------------

VOID TalGetDatapathCapabilities(ol_txrx_pdev* pdev, PWDI_DATA_PATH_CAPABILITIES caps) {
  // Without a device or its control device the peer count is taken as 0, and the platform is then
  // told 5.
  ULONG peers = pdev != nullptr && pdev->ctrl_pdev != nullptr ? pdev->ctrl_pdev->wlan_resource_config.num_peers : 0;
  // The bit is added to the flags the caller passes in, so others already set there survive; the
  // fields below are overwritten.
  caps->Flags |= 1;
  caps->Word4 = 0;
  caps->PeerCount = (UCHAR)(peers + 5);
  caps->Byte9 = 1;
  caps->Short10 = 10;
  caps->Byte12 = 0;
  caps->Short14 = 0;
  caps->Short16 = 4;
  caps->Byte18 = 0;
  caps->Mtu = 1500;
}

void TalGetChanInfo(PVOID context, ULONG, ULONG, ULONG, ULONG channels_in_use) {
  MpLogPrint(0, "OL", nullptr, "%s chan %d\n", "TalGetChanInfo", channels_in_use);
  ((ol_txrx_pdev*)context)->tal.chan_in_use = (UCHAR)channels_in_use;
}

// ----- The one-second timer ------------------------------------------------------------------------------------------

VOID TalStartPeriodicTimer(PADAPTER adapter) {
  auto* pdev = adapter != nullptr ? (ol_txrx_pdev*)adapter->pTxRxPdev : nullptr;
  // While the radio is off the timer is not started, and a timer already running is left as it is.
  if (pdev == nullptr || pdev->tal.timer == nullptr || MpAdapterTestStatus(adapter, MP_ADAPTER_RADIO_OFF)) return;
  // Cancelling first makes a repeated start begin a full new period.
  MpTimerCancel(&pdev->tal.timer);
  MpTimerSet(&pdev->tal.timer, TAL_TIMER_PERIOD_MS);
}

VOID TalResumePeriodicTimer(PADAPTER adapter) { TalStartPeriodicTimer(adapter); }

// Cancels the timer but keeps the object, so TalStartPeriodicTimer can set it again.
VOID TalStopPeriodicTimer(PADAPTER adapter) {
  auto* pdev = adapter != nullptr ? (ol_txrx_pdev*)adapter->pTxRxPdev : nullptr;
  if (pdev != nullptr && pdev->tal.timer != nullptr) MpTimerCancel(&pdev->tal.timer);
}

// A reset stops the timer, and with it the hang checks; TalTxRxWaitEvent starts it again.
VOID TalTxRxResetEvent(PVOID adapter) { TalStopPeriodicTimer((PADAPTER)adapter); }
VOID TalTxRxWaitEvent(PVOID adapter, ULONG) { TalStartPeriodicTimer((PADAPTER)adapter); }

// Takes the device where TalStopPeriodicTimer takes the adapter, but cancels the same timer, so
// hang checks and the max-performance switching pause as well.
VOID TalTxCancelThrottleTimer(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev != nullptr && pdev->tal.timer != nullptr) MpTimerCancel(&pdev->tal.timer);
}

// Runs once per timer period: checks for a hang, compares the bytes counted since the last pass
// with the thresholds, clears the count and sets the timer again.
VOID TalMaxPerformanceModeCallback(PVOID, PVOID context, PVOID, PVOID) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_pdev& tal = pdev->tal;
  PADAPTER a = tal.adapter;
  if (a->MiniportState != kMiniportStateNoHangCheck) MPProcessCheckForHang(a, 0);
  NdisAcquireSpinLock(&tal.tal_lock);
  // One copy is read under the lock and used for every comparison below, so both decisions rest on
  // the same count.
  ULONG bytes = tal.bytes_this_second;
  NdisReleaseSpinLock(&tal.tal_lock);
  hif_sc* sc = TransportOf(a);
  // max_perf remembers the current mode, so the transport is called only when the mode changes. A
  // count of exactly TAL_MAX_PERF_BYTES belongs to the low side and turns the mode off.
  if (bytes > TAL_MAX_PERF_BYTES && !tal.max_perf) {
    MpLogPrint(0, "OL", nullptr, "Max performance mode is turned on.\n");
    if (sc != nullptr) HIFTargetSleepStateAdjust(sc, FALSE, TRUE);
    tal.max_perf = 1;
  } else if (bytes <= TAL_MAX_PERF_BYTES && tal.max_perf) {
    MpLogPrint(0, "OL", nullptr, "Max performance mode is turned off.\n");
    if (sc != nullptr) HIFTargetSleepStateAdjust(sc, TRUE, FALSE);
    tal.max_perf = 0;
  }
  if (tal.dynamic_timer_res) {
    // Two thresholds keep the resolution from flipping back and forth: it is shortened above
    // TAL_MAX_PERF_BYTES and restored below TAL_DEFAULT_RES_BYTES, and a count that meets neither
    // test leaves it alone.
    if (bytes > TAL_MAX_PERF_BYTES && !tal.short_res) {
      MpLogPrint(0, "OL", nullptr, "set short timer resolution.\n");
      // The request affects the whole system and has to be paired with the release below;
      // short_res keeps the two calls alternating.
      ExSetTimerResolution(TAL_SHORT_TIMER_RESOLUTION, TRUE);
      tal.short_res = 1;
    } else if (bytes < TAL_DEFAULT_RES_BYTES && tal.short_res) {
      MpLogPrint(0, "OL", nullptr, "set default timer resolution\n");
      ExSetTimerResolution(0, FALSE);
      tal.short_res = 0;
    }
  }
  NdisAcquireSpinLock(&tal.tal_lock);
  tal.bytes_this_second = 0;
  NdisReleaseSpinLock(&tal.tal_lock);
  // The timer is set anew at the end of the pass, so the next period counts from here and the time
  // spent above adds to the interval.
  MpTimerSet(&tal.timer, TAL_TIMER_PERIOD_MS);
}
