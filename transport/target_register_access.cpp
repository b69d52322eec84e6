// Guarded register access over the mapped register window.
#include "transport/target_register_access.h"

#include "core/adapter.h"
#include "platform/dma/register_window.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"

// Gates register access on a mapped window and on the adapter not being marked surprise-removed. A
// refused write is dropped silently and a refused read yields 0xFFFFFFFF, so callers have to treat
// that value as no answer, as the awake check does.
BOOLEAN hif_target_surprise_removed() {
  PADAPTER adapter = MpGlobalAdapter;
  return adapter != nullptr && (ReadAcquire(&adapter->AdapterStatus) & MP_ADAPTER_SURPRISE_REMOVED) != 0;
}

ULONG A_TARGET_READ(hif_sc* sc, ULONG offset) {
  if (sc == nullptr || sc->mem == nullptr || hif_target_surprise_removed()) return 0xFFFFFFFFu;
  KeMemoryBarrier();
  return READ_REGISTER_ULONG((volatile ULONG*)((volatile UCHAR*)sc->mem + offset));
}

VOID A_TARGET_WRITE(hif_sc* sc, ULONG offset, ULONG value) {
  if (sc == nullptr || sc->mem == nullptr || hif_target_surprise_removed()) return;
  KeMemoryBarrier();
  WRITE_REGISTER_ULONG((volatile ULONG*)((volatile UCHAR*)sc->mem + offset), value);
}

VOID A_TARGET_WRITE_FLUSH(hif_sc* sc, ULONG offset, ULONG value) {
  A_TARGET_WRITE(sc, offset, value);
  (void)A_TARGET_READ(sc, offset);
}

BOOLEAN cvn_pci_target_awake_check(hif_sc* sc) {
  ULONG state = A_TARGET_READ(sc, HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_RTC_STATE_ADDRESS));
  // Without this test, all ones would fill the masked state field and could pass for the "on"
  // value.
  if (state == 0xFFFFFFFFu) return FALSE;
  return ((state & HST_REG(HST_RTC_STATE_V_MASK)) >> HST_REG(HST_RTC_STATE_V_LSB)) == HST_REG(HST_RTC_STATE_V_ON);
}
