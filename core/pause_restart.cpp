// Pause and restart of the adapter, the WDI start/stop-operation and post-pause/post-restart handlers, device PnP
// events with their history, surprise removal and the shutdown handler.
#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "datapath/ol_txrx.h"
#include "ports/port_services.h"
#include "wdi/wdi_services.h"

namespace {

// All three conditions must hold together. MPWdiPostPause then skips its wait for pending
// transmits, and MPAdapterShutdown skips the port notices and the NIC shutdown.
BOOLEAN PowerCutDuringPlatformReset(PADAPTER Adapter) {
  return MpAdapterTestStatus(Adapter, MP_ADAPTER_RADIO_OFF) && MpAdapterTestStatus(Adapter, MP_ADAPTER_PLR_PENDING) &&
         MpAdapterTestPowerFlags(Adapter, MP_ADAPTER_PS_D3_POWEROFF_STATE);
}

// Drops one base reference of a drain count; the last one out sets the event.
VOID DropDrainReference(volatile LONG* Count, PKEVENT Event) {
  // The base reference keeps the count above zero while the adapter runs. With two users in flight
  // the count is 3 and this leaves 2; the event is then left to whoever takes it to zero.
  if (InterlockedDecrement(Count) == 0) KeSetEvent(Event, 0, FALSE);
}

// The drain of the first pause (and of surprise removal): send completions, scatter-gather mappings in flight,
// receive indications in progress.
VOID DrainActivity(PADAPTER Adapter, BOOLEAN SettleFirst) {
  // The settling sleep happens at most once and is skipped while D3 is being entered with
  // D3TimingOpEnable set. It only gives activity time to end; the waits below do the actual
  // draining.
  if (SettleFirst && !(Adapter->D3Entering && Adapter->D3TimingOpEnable)) {
    if (ReadAcquire(&Adapter->PauseDrainCount) != 0 || ReadAcquire(&Adapter->SgDmaPendingCount) != 0) {
      MpSleepMs(MP_PAUSE_DRAIN_SLEEP_MS);
    }
  }
  // The base reference has to go before the wait, or the count could not reach zero. Only the
  // holder that raises PauseCount from 0 to 1 may come here: a second drop without
  // MpPauseCountLeave in between would push the counts below zero.
  DropDrainReference(&Adapter->PauseDrainCount, &Adapter->PauseDrainEvent);
  KeWaitForSingleObject(&Adapter->PauseDrainEvent, Executive, KernelMode, FALSE, nullptr);
  DropDrainReference(&Adapter->SgDmaPendingCount, &Adapter->SgDmaDrainEvent);
  KeWaitForSingleObject(&Adapter->SgDmaDrainEvent, Executive, KernelMode, FALSE, nullptr);
  // Receive indications have no event, so after the base unit is taken off the count is polled
  // until it reads zero.
  InterlockedDecrement(&Adapter->RxIndicationCount);
  while (ReadAcquire(&Adapter->RxIndicationCount) != 0) MpSleepMs(MP_PAUSE_DRAIN_SLEEP_MS);
}

// Empty slots are skipped. Fn receives the port and nothing else: the lambdas passed in capture
// nothing, which is what lets them convert to a plain function pointer.
VOID ForEachPort(PADAPTER Adapter, VOID (*Fn)(struct _MP_PORT*)) {
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    struct _MP_PORT* port = MpAdapterPort(Adapter, i);
    if (port != nullptr) Fn(port);
  }
}

// A snapshot: the answer can change as soon as the lock is dropped. It covers items still waiting
// on the queue, not those already handed to the system.
BOOLEAN WorkItemQueueEmpty(PADAPTER Adapter) {
  NdisAcquireSpinLock(&Adapter->WorkItemLock);
  BOOLEAN empty = IsListEmpty(&Adapter->WorkItemQueue);
  NdisReleaseSpinLock(&Adapter->WorkItemLock);
  return empty;
}

}  // namespace

NDIS_STATUS MPPauseRoutine(PADAPTER Adapter, BOOLEAN Wait) {
  NdisAcquireSpinLock(&Adapter->StatusLock);
  Adapter->MiniportState = MP_MINIPORT_STATE_PAUSING;
  MpAdapterSetStatus(Adapter, MP_ADAPTER_PAUSED);
  NdisReleaseSpinLock(&Adapter->StatusLock);

  ForEachPort(Adapter, [](struct _MP_PORT* port) { Port11CancelScan(port, 0, 1); });

  // Pauses nest through PauseCount. The first holder gets 1 and drains; a second gets 2 and must
  // not drain again, since the base references are already gone.
  if (InterlockedIncrement(&Adapter->PauseCount) == 1) DrainActivity(Adapter, TRUE);

  // Takes back the unit that a restart adds to PauseWaiters. The pause that brings it to zero
  // opens the event that the restart had closed.
  if (InterlockedDecrement(&Adapter->PauseWaiters) == 0) KeSetEvent(&Adapter->PauseCompleteEvent, 0, FALSE);
  // Wait set to FALSE skips only this wait. The drain above still blocks the first pauser, so the
  // routine must be called where waiting is allowed in either case.
  if (Wait) KeWaitForSingleObject(&Adapter->PauseCompleteEvent, Executive, KernelMode, FALSE, nullptr);

  if (!MpAdapterTestStatus(Adapter, MP_ADAPTER_RADIO_OFF)) Hw11Pause((PNIC)Adapter->pNic);
  Adapter->MiniportState = MP_MINIPORT_STATE_PAUSED;
  return NDIS_STATUS_SUCCESS;
}

// Takes part in the same nesting as MPPauseRoutine, but without the settling sleep and without
// touching the miniport state, the paused flag or PauseCompleteEvent.
VOID MpPauseCountEnter(PADAPTER Adapter) {
  if (InterlockedIncrement(&Adapter->PauseCount) == 1) DrainActivity(Adapter, FALSE);
}

// Returns TRUE only to the last holder. With two holders the first call goes from 2 to 1 and
// leaves the counts drained; the second reaches 0, puts the three base references back and closes
// the events. An event left set would let the next drain through while activity is still running.
BOOLEAN MpPauseCountLeave(PADAPTER Adapter) {
  if (InterlockedDecrement(&Adapter->PauseCount) != 0) return FALSE;
  InterlockedIncrement(&Adapter->RxIndicationCount);
  InterlockedIncrement(&Adapter->PauseDrainCount);
  KeResetEvent(&Adapter->PauseDrainEvent);
  if (InterlockedIncrement(&Adapter->SgDmaPendingCount) == 1) KeResetEvent(&Adapter->SgDmaDrainEvent);
  return TRUE;
}

NDIS_STATUS MPRestartRoutine(PADAPTER Adapter) {
  NdisAcquireSpinLock(&Adapter->StatusLock);
  // May run under the spin lock because it only does interlocked steps and event resets. Its
  // counterpart MpPauseCountEnter can sleep and must not be called here.
  const BOOLEAN lastRestart = MpPauseCountLeave(Adapter);
  InterlockedIncrement(&Adapter->PauseWaiters);
  KeResetEvent(&Adapter->PauseCompleteEvent);
  // A pause still held by someone else keeps the adapter paused: it runs again with the last restart.
  if (lastRestart) {
    MpAdapterClearStatus(Adapter, MP_ADAPTER_PAUSED);
    Adapter->MiniportState = MP_MINIPORT_STATE_RUNNING;
  }
  NdisReleaseSpinLock(&Adapter->StatusLock);

  // Done after the lock is released, and also when another holder keeps the adapter paused.
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_RADIO_OFF) && Adapter->MonitorMode == 0) {
    ForEachPort(Adapter, [](struct _MP_PORT* port) { Port11NotifyResetStart(port, MP_PORT_RESET_START_RADIO_ON); });
    MpWdiIndicateRadioStatus(Adapter);
  }
  return NDIS_STATUS_SUCCESS;
}

// The flag records that this pause owes a restart. If the adapter was not running, nothing is
// counted and the flag is not set here, so callers can pair this with MPRestartInternal without
// checking the state themselves.
NDIS_STATUS MPPauseInternal(PADAPTER Adapter) {
  if (Adapter->MiniportState != MP_MINIPORT_STATE_RUNNING) return NDIS_STATUS_SUCCESS;
  MpAdapterSetStatus(Adapter, MP_ADAPTER_INTERNAL_PAUSE);
  return MPPauseRoutine(Adapter, TRUE);
}

NDIS_STATUS MPRestartInternal(PADAPTER Adapter) {
  // Without this test, a restart that has no internal pause behind it would take away a PauseCount
  // unit that belongs to another holder.
  if (!MpAdapterTestStatus(Adapter, MP_ADAPTER_INTERNAL_PAUSE)) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = MPRestartRoutine(Adapter);
  MpAdapterClearStatus(Adapter, MP_ADAPTER_INTERNAL_PAUSE);
  return status;
}

NDIS_STATUS MPWdiStartOperation(NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

VOID MPWdiStopOperation(NDIS_HANDLE MiniportAdapterContext) {
  if (MiniportAdapterContext != nullptr) MpAdapterSetStatus((PADAPTER)MiniportAdapterContext, MP_ADAPTER_HALT_IN_PROGRESS);
}

VOID MPWdiPostPause(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_MINIPORT_PAUSE_PARAMETERS*) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  if (adapter == nullptr) return;
  if (PowerCutDuringPlatformReset(adapter)) {
    MpLogPrint(0, "MP", nullptr, "%s, PLDR during radio off D3\n", "MPWdiPostPause");
    return;
  }
  TalTxWaitForPending(adapter->pTxRxPdev);
}

NDIS_STATUS MPWdiPostRestart(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_MINIPORT_RESTART_PARAMETERS*) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  if (adapter != nullptr) MpWdiIndicateRadioStatus(adapter);
  return NDIS_STATUS_SUCCESS;
}

VOID MPDevicePnPEvent(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  if (adapter == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: NULL MiniportAdapterContext.\n", "MPDevicePnPEvent");
    return;
  }
  if (NetDevicePnPEvent == nullptr) return;
  const ULONG event = NetDevicePnPEvent->DevicePnPEvent;
  LARGE_INTEGER uptime;
  NdisGetSystemUpTimeEx(&uptime);
  // PnP events of one device arrive one at a time.
  MP_PNP_HISTORY_ENTRY& slot = adapter->PnpHistory[adapter->PnpHistoryCursor % MP_PNP_HISTORY_COUNT];
  // Recorded before the event is handled, so unknown events and a surprise removal still in
  // progress show up in the history too.
  slot.Uptime = (ULONGLONG)uptime.QuadPart;
  slot.Event = event;
  // The cursor names the slot to write next; once the ring has wrapped, that is also the oldest
  // entry. The cast keeps the value intact as long as MP_PNP_HISTORY_COUNT is at most 256.
  adapter->PnpHistoryCursor = (UCHAR)((adapter->PnpHistoryCursor + 1) % MP_PNP_HISTORY_COUNT);

  // Only surprise removal leads to any action; the other events are just logged.
  switch (event) {
    case NdisDevicePnPEventQueryRemoved:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: NdisDevicePnPEventQueryRemoved\n");
      break;
    case NdisDevicePnPEventRemoved:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: NdisDevicePnPEventRemoved\n");
      break;
    case NdisDevicePnPEventSurpriseRemoved:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: NdisDevicePnPEventSurpriseRemoved\n");
      MpOnSurpriseRemoval(adapter);
      break;
    case NdisDevicePnPEventQueryStopped:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: NdisDevicePnPEventQueryStopped\n");
      break;
    case NdisDevicePnPEventStopped:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: NdisDevicePnPEventStopped\n");
      break;
    case NdisDevicePnPEventPowerProfileChanged:
      // The profile is a 32-bit value the platform sends; a shorter buffer carries none.
      if (NetDevicePnPEvent->InformationBuffer != nullptr && NetDevicePnPEvent->InformationBufferLength >= sizeof(ULONG)) {
        ULONG profile;
        // Copying works whatever the alignment of the buffer.
        NdisMoveMemory(&profile, NetDevicePnPEvent->InformationBuffer, sizeof(profile));
        if (profile == NdisPowerProfileBattery) {
          MP_LOG(MP_DBG_GENERAL, 1,
                 "MPDevicePnPEventNotify: NdisDevicePnPEventPowerProfileChanged to NdisPowerProfileBattery\n");
        } else if (profile == NdisPowerProfileAcOnLine) {
          MP_LOG(MP_DBG_GENERAL, 1,
                 "MPDevicePnPEventNotify: NdisDevicePnPEventPowerProfileChanged to NdisPowerProfileAcOnLine\n");
        } else {
          MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: Invalid Power Profile Type\n");
        }
      } else {
        MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: Invalid NdisDevicePnPEventPowerProfileChanged Parameter\n");
      }
      break;
    default:
      MP_LOG(MP_DBG_GENERAL, 1, "MPDevicePnPEventNotify: unknown PnP event %x \n", event);
      break;
  }
}

VOID MpOnSurpriseRemoval(PADAPTER Adapter) {
  // Held until the end, through every sleep and drain below, so anyone else who needs AdapterMutex
  // waits that long.
  KeWaitForSingleObject(&Adapter->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  NdisAcquireSpinLock(&Adapter->StatusLock);
  MpAdapterSetStatus(Adapter, MP_ADAPTER_SURPRISE_REMOVED);
  NdisReleaseSpinLock(&Adapter->StatusLock);

  MP_LOG(MP_DBG_GENERAL, 1, "%s: pending on workitem completion.\n", "MpOnSurpriseRemoval");
  ULONG sleeps = 0;
  // Without a dispatcher thread nobody would empty the queue, so there is no point in waiting. The
  // loop also ends at its sleep limit, so the steps below must not rely on an empty queue.
  while (Adapter->WorkItemThread != nullptr && !WorkItemQueueEmpty(Adapter) && sleeps < MP_REMOVAL_WORKITEM_SLEEPS) {
    NdisMSleep(MP_REMOVAL_WORKITEM_SLEEP_US);
    sleeps++;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "%s: all workitems are completed. Count:%d\n", "MpOnSurpriseRemoval", sleeps);

  MPWdiCompleteHangingCommand(Adapter);
  // A task that returned and waits for its completion would wait for ever now: it ends failed.
  WdiCmdCompleteWaitingTasks(Adapter, NDIS_STATUS_FAILURE);
  // Bounded as well: once the sleeps are used up, the removal goes on even if the dump flag is
  // still set.
  for (ULONG i = 0; i < MP_REMOVAL_DUMP_SLEEPS && MpAdapterTestStatus(Adapter, MP_ADAPTER_DUMP_RUNNING); i++) {
    MP_LOG(MP_DBG_GENERAL, 1, "%s: pending on FW Dump, count = %d\n", "MpOnSurpriseRemoval", i);
    MpSleepMs(MP_REMOVAL_DUMP_SLEEP_MS);
  }
  // The target is marked halted with the device: the stopped event of a vdev stop cannot come any more, and what it
  // would release (a vap's last beacon, and the vap with it) is released by the stop's own time limit.
  Hw11OnSurpriseRemoval((PNIC)Adapter->pNic, 1);
  // This function never gives the hold back. If a pause is already in force the count goes from 1
  // to 2 without a second drain, and the matching restart brings it back to 1, so the adapter
  // stays paused.
  MpPauseCountEnter(Adapter);
  ForEachPort(Adapter, [](struct _MP_PORT* port) { Port11OnSurpriseRemoval(port); });
  // Unlike in MPPauseRoutine, the radio-off status is not consulted here.
  Hw11Pause((PNIC)Adapter->pNic);
  KeReleaseMutex(&Adapter->AdapterMutex, FALSE);
}

VOID MPAdapterShutdown(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  if (adapter == nullptr) return;
  if (PowerCutDuringPlatformReset(adapter)) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s, PLDR during radio off D3\n", "MPAdapterShutdown");
    return;
  }
  // The flag goes up at the start of MpOnSurpriseRemoval, which deals with the ports and the NIC
  // itself.
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED)) return;
  // Slots are not compacted when a port goes: every slot is looked at, in slot order.
  ForEachPort(adapter, [](struct _MP_PORT* port) { Port11NotifyShutdown(port); });
  // The two flags bracket the NIC call: SHUTDOWN without NIC_SHUTDOWN means that Hw11ShutdownNic
  // has not returned yet. The early returns above set neither.
  MpAdapterSetStatus(adapter, MP_ADAPTER_SHUTDOWN);
  Hw11ShutdownNic((PNIC)adapter->pNic);
  MpAdapterSetStatus(adapter, MP_ADAPTER_NIC_SHUTDOWN);
}
