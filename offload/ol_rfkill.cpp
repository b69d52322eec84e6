// The hardware RF-kill switch and the system LED, which the firmware watches and drives: their configuration through
// pdev parameters and the firmware's report of a switch change.
#include <cstring>

#include "offload/ol_log.h"
#include "offload/ol_rfkill.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"
#include "wdi/wdi_services.h"

namespace {

constexpr ULONG kRadioStateOn = 2;
constexpr ULONG kWaitPolls = 1000;
constexpr ULONG kWaitPollUs = 50;

PADAPTER AdapterOf(ol_cvn_softc* scn) { return scn != nullptr && scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr; }

cvn_dev* DeviceOf(PADAPTER a) {
  auto* nic = a != nullptr ? (PNIC)a->pNic : nullptr;
  return nic != nullptr ? nic->cvn_dev : nullptr;
}

// Stores the hardware radio bit; answers whether it was set before.
bool SetHwRadioBit(cvn_dev* dev, bool on) {
  const ULONG old = on ? __atomic_fetch_or(&dev->radio_flags, CVN_DEV_RADIO_FLAG_HW_ON, __ATOMIC_ACQ_REL)
                       : __atomic_fetch_and(&dev->radio_flags, ~CVN_DEV_RADIO_FLAG_HW_ON, __ATOMIC_ACQ_REL);
  return (old & CVN_DEV_RADIO_FLAG_HW_ON) != 0;
}

bool WaitPending(PADAPTER a) { return __atomic_load_n(&a->rfkill_wait_pending, __ATOMIC_ACQUIRE) != 0; }
void SetWaitPending(PADAPTER a, UCHAR v) { __atomic_store_n(&a->rfkill_wait_pending, v, __ATOMIC_RELEASE); }

}  // namespace

ULONG ol_cvn_wait_rfkill_state(ol_cvn_softc* scn, ULONG first, ULONG second, ULONG flag) {
  PADAPTER a = AdapterOf(scn);
  if (a == nullptr) return 0xFFFFFFFFu;
  const ULONG config = (first & 0x3Fu) | ((flag & 1u) << 6) | ((second & 0xFu) << 7);
  SetWaitPending(a, 1);
  wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_HW_RFKILL_CONFIG, config);
  for (ULONG poll = 0; poll < kWaitPolls && WaitPending(a); poll++) NdisMSleep(kWaitPollUs);
  // The event handler clears the flag; whoever clears it first decides whether the event was awaited.
  if (__atomic_exchange_n(&a->rfkill_wait_pending, (UCHAR)0, __ATOMIC_ACQ_REL) != 0) {
    OL_LOG("wait for WMI_RFKILL_STATE_CHANGE_EVENTID time out");
    return 0xFFFFFFFFu;
  }
  return 0;
}

int wmi_hw_rfkill_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  // The fixed parameters' radio state is their fourth word (the TLV check guarantees 16 bytes).
  ULONG radio_state = 0;
  if (params != nullptr && params[0].data != nullptr) std::memcpy(&radio_state, (const UCHAR*)params[0].data + 12, 4);
  const bool on = radio_state == kRadioStateOn;
  OL_LOG("wmi_hw_rfkill_event_handler, radio:%d, ev->radio_state:%d", on ? 1 : 0, radio_state);
  PADAPTER a = AdapterOf(scn);
  cvn_dev* dev = DeviceOf(a);
  if (a == nullptr || dev == nullptr) return 0;
  if (__atomic_exchange_n(&a->rfkill_wait_pending, (UCHAR)0, __ATOMIC_ACQ_REL) != 0) {
    // The configuration waits for this answer: the switch's state is taken in silently.
    SetHwRadioBit(dev, on);
  } else if (SetHwRadioBit(dev, on) != on) {
    Mp11HandlePhyStateChange(a, on ? TRUE : FALSE);
  }
  return 0;
}

ULONG ol_cvn_set_led_state(ol_cvn_softc* scn, ULONG on) {
  const ULONG param = on == 1 ? 6u : 0u;
  OL_LOG("set led state, isStateOn :%d, para :%d", on, param);
  return wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_LED_SYS_STATE, param);
}

ULONG ol_cvn_set_rf_state(ol_cvn_softc* scn, ULONG on) {
  const ULONG param = on == 0 ? 1u : 0u;
  OL_LOG("set rf state, param:%d", param);
  return wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_RFKILL_ENABLE, param);
}
