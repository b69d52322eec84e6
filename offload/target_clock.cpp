// The target's low-frequency timer, read through the host interface's diagnostic register access. Kept apart from
// the failure handling so that a program that drives the WMI channel over a scripted host interface can give its
// own clock.
#include "core/log.h"
#include "offload/ol_softc.h"
#include "offload/wmi_history.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"

namespace {
constexpr ULONG kLfTimerOffset = 0x4C;  // from the RTC SoC base
}  // namespace

ULONG OlGetLFTimer(wmi_handle* wmi) {
  if (wmi == nullptr) {
    MpLogPrint(0, "OL", nullptr, "OlGetLFTimer failed! wmi handle is null\n");
    return 0;
  }
  hif_device* hif = wmi->scn != nullptr ? wmi->scn->hif_device : nullptr;
  ULONG value = 0;
  if (hif == nullptr || HIFDiagRead32(hif, TGT_REG(TGT_RTC_SOC_BASE_ADDRESS) + kLfTimerOffset, &value) != 0) {
    MpLogPrint(0, "OL", nullptr, "OlGetLFTimer failed!\n");
    return 0;
  }
  return value;
}
