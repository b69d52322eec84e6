// Transmit pause and the thermal throttle. The platform owns each port's transmit queues; the driver pauses and
// restarts a port through the platform, once per reason. The thermal throttle alternates every port between paused
// and running with the duty cycle of its level. A second, credit-holding duty-cycle record is kept configurable;
// no transmit path consults it.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"

ULONG ol_tx_duty_cycle_table[OL_TX_DUTY_CYCLE_LEVELS][OL_TX_DUTY_CYCLE_SLOTS] = {
    {1},
    {1, 0, 0, 0, 0, 1},
    {1, 0, 1, 0, 1, 0, 1, 0, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0},
};

namespace {

constexpr ULONG kThrottleShift[THROTTLE_LEVEL_MAX] = {0, 1, 2, 4};
constexpr ULONG kPauseBitFw = 0x1u;
constexpr ULONG kPauseBitThermal = 0x2u;
constexpr ULONG kDutyCycleWindowMs = 20;
constexpr ULONG kDutyCycleSlots = 20;
constexpr ULONG kMaxVdevs = 16;
constexpr LONGLONG kStopWait100ns = 50 * 10000;

// A port's pause or restart for one reason, as far as the port's own state goes: the reason's bit set or cleared.
// Answers the platform's reason code when the bit changed (0 otherwise) and the port's number; the platform is told
// by the caller, with no lock held.
ULONG SwitchPauseReason(ol_txrx_vdev* vdev, bool pause, ULONG reason, ULONG* port_number) {
  vdev->paused = pause ? 1 : 0;
  *port_number = 0;
  ULONG code = 0;
  NdisAcquireSpinLock(&vdev->pause.mutex);
  PMP_PORT_DATAPATH port = vdev->osif_vdev != nullptr ? MpPortDataPath(vdev->osif_vdev) : nullptr;
  if (port == nullptr || (pause && port->PortState != MP_PORT_STATE_OPERATIONAL)) {
    NdisReleaseSpinLock(&vdev->pause.mutex);
    if (pause) {
      TXRX_PRINT(1, "TXRX: can't pause this vdev, osif_vdev is:0x%x \n", (ULONG)(ULONG_PTR)vdev->osif_vdev);
    } else {
      TXRX_PRINT(1, "TXRX: can't unpaused this vdev, osif_vdev is NULL \n");
    }
    return 0;
  }
  ULONG bit = 0;
  if (reason == OL_TXQ_PAUSE_REASON_FW || (!pause && reason == OL_TXQ_PAUSE_REASON_FW_ALT)) {
    bit = kPauseBitFw;
    code = WDI_TX_PAUSE_REASON_FIRMWARE;
  } else if (reason == OL_TXQ_PAUSE_REASON_THERMAL) {
    bit = kPauseBitThermal;
    code = WDI_TX_PAUSE_REASON_THERMAL;
  } else {
    TXRX_PRINT(1, pause ? "TXRX: invalid pause reason %d\n" : "TXRX: invalid unpause reason %d\n", reason);
  }
  if (bit != 0 && ((vdev->pause.paused_reason & bit) != 0) != pause) {
    vdev->pause.paused_reason ^= bit;
    TXRX_PRINT(2, pause ? "TXRX: paused, pause status: 0x%08x\n" : "TXRX: unpaused, pause status: 0x%08x\n",
               vdev->pause.paused_reason);
  } else {
    code = 0;
  }
  *port_number = port->PortNumber;
  NdisReleaseSpinLock(&vdev->pause.mutex);
  return code;
}

// Tells the platform that a port's transmit queues stop or go again for the reason.
VOID IndicatePause(ol_txrx_pdev* pdev, bool pause, ULONG port_number, ULONG code) {
  if (code == 0) return;
  tal_pdev& tal = pdev->tal;
  if (pause) {
    TXRX_PRINT(2, "TXRX: %s: TAL TxSendPauseIndication: portId = %d, TxPauseReason = %X\n",
               "ol_txrx_vdev_pause_base", port_number, code);
    if (tal.callbacks.TxSendPauseIndication != nullptr) {
      tal.callbacks.TxSendPauseIndication(tal.platform_handle, (WDI_PORT_ID)port_number, 0xFFFF, 0xFFFFFFFFu, code);
    }
  } else {
    TXRX_PRINT(2, "TXRX: %s: TAL TxSendRestartIndication: portId = %d, TxRestartReason = %X\n",
               "ol_txrx_vdev_unpause_base", port_number, code);
    if (tal.callbacks.TxSendRestartIndication != nullptr) {
      tal.callbacks.TxSendRestartIndication(tal.platform_handle, (WDI_PORT_ID)port_number, 0xFFFF, 0xFFFFFFFFu,
                                            code);
    }
  }
}

// Every port of the device switched for the reason. The ports' states change under the peer lock, which a port's
// delete takes to leave the list: no port is reached after its free. The platform hears of each afterwards, by port
// number only, so that it may delete a port (or pause one) from within.
VOID ForEachVdev(ol_txrx_pdev* pdev, bool pause, ULONG reason) {
  // The list's head links change under the lock with every port's creation and deletion: only whether the list and
  // its lock exist yet is asked before taking it.
  if (!pdev->locks_ready) return;
  struct Told {
    ULONG port;
    ULONG code;
  } told[kMaxVdevs];
  ULONG n = 0;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  for (PLIST_ENTRY e = pdev->vdev_list.Flink; e != &pdev->vdev_list && n < kMaxVdevs; e = e->Flink) {
    auto* vdev = CONTAINING_RECORD(e, ol_txrx_vdev, vdev_list_elem);
    told[n].code = SwitchPauseReason(vdev, pause, reason, &told[n].port);
    n++;
  }
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  for (ULONG i = 0; i < n; i++) IndicatePause(pdev, pause, told[i].port, told[i].code);
}

VOID ArmPhase(ol_txrx_pdev* pdev, ULONG ms) {
  TXRX_PRINT(2, "TXRX: start timer %d ms\n", ms);
  MpTimerSet(&pdev->tx_throttle.phase_timer, ms);
}

VOID ol_tx_throttle_phase_toggle(PVOID, PVOID context, PVOID, PVOID) {
  auto* pdev = (ol_txrx_pdev*)context;
  auto& t = pdev->tx_throttle;
  t.current_throttle_phase = (t.current_throttle_phase + 1) % 2;
  ULONG level = t.current_throttle_level;
  ULONG duration;
  if (t.current_throttle_phase == 0) {
    TXRX_PRINT(2, "TXRX: throttle phase --> OFF\n");
    duration = t.throttle_time_ms[level].off_ms;
    if (level == 0) return;
    ForEachVdev(pdev, true, OL_TXQ_PAUSE_REASON_THERMAL);
  } else {
    TXRX_PRINT(2, "TXRX: throttle phase --> ON\n");
    duration = t.throttle_time_ms[level].on_ms;
    if (level == 0) return;
    ForEachVdev(pdev, false, OL_TXQ_PAUSE_REASON_THERMAL);
  }
  // A level set while the ports were being switched has the last word: it starts in the off phase (every port
  // paused, level 0 running) and arms the timer itself.
  ULONG now = t.current_throttle_level;
  if (now != level) {
    ForEachVdev(pdev, now != 0, OL_TXQ_PAUSE_REASON_THERMAL);
    return;
  }
  ArmPhase(pdev, duration);
}

VOID DutyCycleNoop(ol_tx_duty_cycle*) {}
VOID DutyCycleCredits(ol_tx_duty_cycle*, LONG) {}

}  // namespace

VOID ol_txrx_vdev_pause(ol_txrx_vdev* vdev, ULONG reason) {
  ULONG port_number = 0;
  const ULONG code = SwitchPauseReason(vdev, true, reason, &port_number);
  IndicatePause(vdev->pdev, true, port_number, code);
}

VOID ol_txrx_vdev_unpause(ol_txrx_vdev* vdev, ULONG reason) {
  ULONG port_number = 0;
  const ULONG code = SwitchPauseReason(vdev, false, reason, &port_number);
  IndicatePause(vdev->pdev, false, port_number, code);
}

UCHAR ol_txrx_vdev_get_pause_flag(ol_txrx_vdev* vdev) { return vdev->paused; }

VOID ol_txrx_pdev_unpause_vdevs(ol_txrx_pdev* pdev) {
  if (pdev != nullptr) ForEachVdev(pdev, false, OL_TXQ_PAUSE_REASON_FW);
}

VOID ol_tx_thermal_throttle_setup(ol_txrx_pdev* pdev) {
  auto& t = pdev->tx_throttle;
  t.current_throttle_level = 0;
  t.current_throttle_phase = 0;
  t.is_mitigation_stopped = 0;
  t.throttle_period_ms = ol_cvn_cfg_thermal_period(pdev->ctrl_pdev);
  TXRX_PRINT(2, "TXRX: level  OFF  ON\n");
  for (ULONG level = 0; level < THROTTLE_LEVEL_MAX; level++) {
    t.throttle_time_ms[level].on_ms = t.throttle_period_ms >> kThrottleShift[level];
    t.throttle_time_ms[level].off_ms = t.throttle_period_ms - t.throttle_time_ms[level].on_ms;
    TXRX_PRINT(2, "TXRX: %d      %d    %d\n", level, t.throttle_time_ms[level].off_ms, t.throttle_time_ms[level].on_ms);
  }
  if (t.phase_timer == nullptr) {
    MpTimerAlloc(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr, &t.phase_timer,
                 ol_tx_throttle_phase_toggle, pdev);
  }
}

VOID ol_tx_throttle_set_level(ol_txrx_pdev* pdev, LONG level) {
  if (level < 0 || level >= (LONG)THROTTLE_LEVEL_MAX) {
    TXRX_PRINT(1, "TXRX: %s invalid throttle level set %d, ignoring\n", "ol_tx_throttle_set_level", level);
    return;
  }
  TXRX_PRINT(1, "TXRX: Setting throttle level %d\n", level);
  auto& t = pdev->tx_throttle;
  t.current_throttle_level = (ULONG)level;
  t.current_throttle_phase = 0;
  MpTimerCancel(&t.phase_timer);
  if (level == 0) {
    ForEachVdev(pdev, false, OL_TXQ_PAUSE_REASON_THERMAL);
    return;
  }
  ForEachVdev(pdev, true, OL_TXQ_PAUSE_REASON_THERMAL);
  ArmPhase(pdev, t.throttle_time_ms[level].off_ms);
}

VOID ol_tx_throttle_thermal_start(ol_txrx_pdev* pdev) {
  if (pdev == nullptr) return;
  TXRX_PRINT(1, "TXRX: Start thermal mitigation!\n");
  pdev->tx_throttle.is_mitigation_stopped = 0;
}

VOID ol_tx_throttle_thermal_stop(ol_txrx_pdev* pdev) {
  if (pdev == nullptr) return;
  TXRX_PRINT(1, "TXRX: Stop thermal mitigation!\n");
  pdev->tx_throttle.is_mitigation_stopped = 1;
  if (pdev->tx_throttle.phase_timer != nullptr && MpTimerCancel(&pdev->tx_throttle.phase_timer) == 0 &&
      KeGetCurrentIrql() < DISPATCH_LEVEL) {
    LARGE_INTEGER wait;
    wait.QuadPart = -kStopWait100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    TXRX_PRINT(1, "TXRX: wait timer!\n");
  }
  ForEachVdev(pdev, false, OL_TXQ_PAUSE_REASON_THERMAL);
}

VOID ol_tx_throttle_timer_free(ol_txrx_pdev* pdev) {
  if (pdev->tx_throttle.phase_timer != nullptr) MpTimerFree(&pdev->tx_throttle.phase_timer);
}

ULONG ol_tx_throttle_attach(ol_txrx_pdev* pdev, ol_tx_duty_cycle** out) {
  auto* dc = (ol_tx_duty_cycle*)MpAllocateMemory(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr,
                                                  sizeof(ol_tx_duty_cycle), OL_TXRX_TAG, 16, __func__, __LINE__, 0);
  if (dc == nullptr) return 2;
  std::memset(dc, 0, sizeof(*dc));
  dc->state = (ol_tx_duty_cycle_state*)MpAllocateMemory(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr,
                                                         sizeof(ol_tx_duty_cycle_state), OL_TXRX_TAG, 16, __func__,
                                                         __LINE__, 0);
  if (dc->state == nullptr) {
    MpFreeMemory(dc);
    return 2;
  }
  std::memset(dc->state, 0, sizeof(*dc->state));
  dc->start = dc->stop = dc->send = DutyCycleNoop;
  dc->credit_update = DutyCycleCredits;
  dc->window_ms = kDutyCycleWindowMs;
  dc->num_slots = kDutyCycleSlots;
  *out = dc;
  return 0;
}

VOID ol_tx_duty_cycle_detach(ol_tx_duty_cycle* dc) {
  if (dc == nullptr) return;
  if (dc->state != nullptr) {
    if (dc->enabled) {
      dc->enabled = 0;
      dc->stop(dc);
    }
    MpFreeMemory(dc->state);
  }
  MpFreeMemory(dc);
}

VOID ol_tx_throttle_set_duty_cycle_param(ol_txrx_pdev* pdev, ULONG which, ULONG value, ULONG level) {
  ol_tx_duty_cycle* dc = pdev->duty_cycle;
  if (dc == nullptr) return;
  if (which == 0) {
    dc->window_ms = value;
    MpLogPrint(0, "OL", nullptr, "SIMPLE_DUTY_CYCLE_WINDOW_MS(%d)\n", value);
  } else if (which == 1) {
    dc->num_slots = value;
    MpLogPrint(0, "OL", nullptr, "SIMPLE_DUTY_CYCLE_TOTAL_WINDOW(%d)\n", value);
  } else if (which == 2 && level < OL_TX_DUTY_CYCLE_LEVELS) {
    for (ULONG slot = 0; slot < OL_TX_DUTY_CYCLE_SLOTS; slot++) {
      ol_tx_duty_cycle_table[level][slot] = (value >> slot) & 1;
      MpLogPrint(0, "OL", nullptr, "SIMPLE_DUTY_CYCLE_LEVEL[%d][%d]=%d\n", level, slot, (value >> slot) & 1);
    }
  }
}
