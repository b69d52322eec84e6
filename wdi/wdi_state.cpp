// The adapter's WDI state: pending and hanging command slots, the command history and the OID log.
#include "core/tracked_memory.h"
#include "wdi/wdi_control.h"

#define WDI_STATE_TAG VK_TAG('C', 'v', 'n', 'W')

NDIS_STATUS MpWdiAllocateAdapterState(PADAPTER Adapter) {
  if (Adapter == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  if (MpWdiState(Adapter) != nullptr) return NDIS_STATUS_SUCCESS;
  auto* state = static_cast<PWDI_ADAPTER_STATE>(MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(WDI_ADAPTER_STATE),
                                                                 WDI_STATE_TAG, 16, __func__, __LINE__, 0));
  if (state == nullptr) return NDIS_STATUS_RESOURCES;
  RtlZeroMemory(state, sizeof(*state));
  NdisAllocateSpinLock(&state->PendingPropertyLock);
  NdisAllocateSpinLock(&state->PendingTaskLock);
  NdisAllocateSpinLock(&state->WdiCmdHistoryLock);
  state->PendingPropertyCmd.HistoryIndex = WDI_CMD_HISTORY_COUNT;
  state->PendingTaskCmd.HistoryIndex = WDI_CMD_HISTORY_COUNT;
  state->DirectPropertyCmd.HistoryIndex = WDI_CMD_HISTORY_COUNT;
  state->DirectTaskCmd.HistoryIndex = WDI_CMD_HISTORY_COUNT;
  Adapter->pWdiState = state;
  return NDIS_STATUS_SUCCESS;
}

VOID MpWdiFreeAdapterState(PADAPTER Adapter) {
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr) return;
  Adapter->pWdiState = nullptr;
  // Allocation chains still hanging on a slot go with it; a slot moved to hanging shares its chain with the
  // hanging copy, which owns it.
  if (!state->PendingPropertyCmd.MovedToHanging) tlv_free_chain(&state->PendingPropertyCmd.AllocationChain);
  if (!state->PendingTaskCmd.MovedToHanging) tlv_free_chain(&state->PendingTaskCmd.AllocationChain);
  tlv_free_chain(&state->HangingPropertyCmd.AllocationChain);
  tlv_free_chain(&state->HangingTaskCmd.AllocationChain);
  tlv_free_chain(&state->DirectPropertyCmd.AllocationChain);
  tlv_free_chain(&state->DirectTaskCmd.AllocationChain);
  NdisFreeSpinLock(&state->PendingPropertyLock);
  NdisFreeSpinLock(&state->PendingTaskLock);
  NdisFreeSpinLock(&state->WdiCmdHistoryLock);
  MpFreeMemory(state);
}

PWDI_ADAPTER_STATE MpWdiState(const ADAPTER* Adapter) { return Adapter != nullptr ? Adapter->pWdiState : nullptr; }
