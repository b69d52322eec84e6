// What the PCIe device and its interrupts both read: the global adapter's configuration groups (null before the
// adapter or its configuration exists) and the addresses of the registers both touch, from the selected tables.
#pragma once

#include "core/adapter.h"
#include "core/config.h"
#include "transport/reg_tables.h"

namespace pcie {

inline PADAPTER Adapter() { return MpGlobalAdapter; }

inline MpConfigGroup0* Group0() {
  PADAPTER a = Adapter();
  return a != nullptr && a->pStaticConfig != nullptr ? (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL)
                                                     : nullptr;
}
inline MpConfigGroup4* Group4() {
  PADAPTER a = Adapter();
  return a != nullptr && a->pStaticConfig != nullptr ? (MpConfigGroup4*)MpGetConfigGroup(a, MP_REG_GROUP_NIC)
                                                     : nullptr;
}

inline ULONG RtcStateAddress() { return HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_RTC_STATE_ADDRESS); }
inline ULONG WakeAddress() { return HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_PCIE_SOC_WAKE_ADDRESS); }
inline ULONG PcieEnableAddress() {
  return TGT_REG(TGT_SOC_CORE_BASE_ADDRESS) | TGT_REG(TGT_PCIE_INTR_ENABLE_ADDRESS);
}
// The interrupts the host takes: the firmware indicator and the copy engines.
inline ULONG PcieEnableMask() { return TGT_REG(TGT_FW_IND_HELPER) | TGT_REG(TGT_CE_INTR_BITS); }

}  // namespace pcie
