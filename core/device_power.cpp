// Device power transitions: the platform's moves between D0 and the low-power states, with the firmware either
// kept in wake-on-wireless or torn down with the power; the wake events the platform selects and the wake reason
// reported after a wake.
#include "core/device_power.h"

#include <cstring>

#include "core/adapter_lifecycle.h"
#include "core/driver_entry.h"
#include "core/internal_reset.h"
#include "core/log.h"
#include "core/os_services.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_radio.h"
#include "offload/target_failure.h"
#include "platform/etw/etw.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/nic_power.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "ports/resume_order.h"
#include "ports/station.h"
#include "umac/core/country.h"
#include "umac/core/radio_ops.h"
#include "umac/core/vap_accessors.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

// The top two bits are clear, so an NT_SUCCESS test would accept this value. Compare with
// NDIS_STATUS_SUCCESS, as the code below does.
constexpr NDIS_STATUS kResumeFailed = (NDIS_STATUS)0x00010003L;
// MpWakeReasonStatusIndications returns this when wake on wireless was in use but no reason could
// be read; ReturnToD0 tests for exactly this value.
constexpr NDIS_STATUS kNoWakeReason = (NDIS_STATUS)0xC0000001L;
constexpr ULONG kWakeReasonIndication = 0x40050039u;
constexpr ULONG kPayloadDot11 = 3;
constexpr ULONG kPortSlots = 5;

#define PWR_LOG(level, ...) MP_LOG(MP_DBG_POWER, level, __VA_ARGS__)

PNIC NicOf(PADAPTER a) { return (PNIC)a->pNic; }

// Visits the slots in ascending order and skips empty ones. The callback gets the slot index,
// which GoDown uses as a bit number. Resuming ports goes through Port11ForEachInResumeOrder
// instead, because order matters there.
template <class F>
void ForEachPort(PADAPTER a, F f) {
  for (ULONG i = 0; i < kPortSlots; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) f(i, port);
  }
}

// Null without a NIC, so callers test the result before using the radio.
ieee80211_radio* RadioOf(PADAPTER a) { return a->pNic != nullptr ? (ieee80211_radio*)Hw11GetScn(NicOf(a)) : nullptr; }

// State values are one above their D number, so both are lowered by one and the event shows 0 for
// D0 and 3 for D3.
void WritePowerEvent(ULONG from, ULONG to) {
  if (!MpEtwEventIsEnabled(MpEtwEventPowerTransition.Id)) return;
  ULONG data[2] = {from - 1, to - 1};
  EVENT_DATA_DESCRIPTOR d[2];
  EventDataDescCreate(&d[0], &data[0], 4);
  EventDataDescCreate(&d[1], &data[1], 4);
  EtwWrite(MpEtwRegHandle, &MpEtwEventPowerTransition, nullptr, 2, d);
}

void WriteWakeReasonEvent(ULONG reason) {
  if (!MpEtwEventIsEnabled(MpEtwEventWakeReason.Id)) return;
  EVENT_DATA_DESCRIPTOR d;
  EventDataDescCreate(&d, &reason, 4);
  EtwWrite(MpEtwRegHandle, &MpEtwEventWakeReason, nullptr, 1, &d);
}

// The two D3 state flags change only under PowerRecoveryMutex, so a thread holding it sees them
// stay put. The wait has no timeout, so the caller must run at an IRQL where blocking is allowed.
void SetD3Flag(PADAPTER a, ULONG flag, bool set) {
  KeWaitForSingleObject(&a->PowerRecoveryMutex, Executive, KernelMode, FALSE, nullptr);
  if (set) {
    MpAdapterSetPowerFlags(a, flag);
  } else {
    MpAdapterClearPowerFlags(a, flag);
  }
  KeReleaseMutex(&a->PowerRecoveryMutex, FALSE);
}

// The WDI wake reason of a firmware wake reason, or 0 when the reason is not reported.
ULONG MapWakeReason(ULONG reason, ULONG wakeEvents, ULONG wowFlags) {
  // Reasons 6, 9 and 10 are gated by the wake-on-wireless flags, the others by the wake events the
  // platform selected. The results do not follow numeric order: 7 gives 0x1003 and 6 gives 0x1004.
  // Reasons 9 and 10 share result 1, the only one that may carry a packet later.
  switch (reason) {
    case 0: return (wakeEvents & MP_PM_WAKE_NLO_DISCOVERY) ? 0x1000u : 0;
    case 1:
    case 3:
    case 4: return (wakeEvents & MP_PM_WAKE_AP_ASSOC_LOST) ? 0x1001u : 0;
    case 5: return (wakeEvents & MP_PM_WAKE_GTK_HS_ERROR) ? 0x1002u : 0;
    case 7: return (wakeEvents & MP_PM_WAKE_4WAY_REQUEST) ? 0x1003u : 0;
    case 6: return (wowFlags & MP_WOW_FLAG_EAPOL) ? 0x1004u : 0;
    case 9: return (wowFlags & MP_WOW_FLAG_PATTERNS) ? 1u : 0;
    case 10: return (wowFlags & MP_WOW_FLAG_MAGIC) ? 1u : 0;
    default: return 0;
  }
}

// Looks only at slot 0 and gives null when it is empty or holds a port that is not a station, so
// StaFromPort is applied only to station ports.
PSTATION StationPort(PADAPTER a) {
  PMP_PORT port = MpAdapterPort(a, 0);
  if (port == nullptr || (port->PortType != EXTSTA_PORT && port->PortType != EXTSTA2_PORT)) {
    return nullptr;
  }
  return StaFromPort(port);
}

// ----- Return to D0 ----------------------------------------------------------------------------------------------------

// Notifies (power cut) or resumes (wake on wireless) every port, port 0 too unless `skipPort0`.
void ResumeOtherPorts(PADAPTER a, bool wow, bool skipPort0, bool* portFailed) {
  // The return inside the callback skips one port and does not end the walk. portFailed is only
  // ever set here, so the caller must start it at false.
  Port11ForEachInResumeOrder(a, [&](ULONG i, PMP_PORT port) {
    if (skipPort0 && i == 0) return;
    NDIS_STATUS r = wow ? Port11NotifyPowerResume(port) : (NDIS_STATUS)Port11NotifyPowerState(port);
    if (r != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr,
                 wow ? "%s: Failed to WoW Wake port%d (0x%8x).\n" : "%s: Failed to resume port%d (0x%8x).\n",
                 "MpWdiSetPower", i, r);
      *portFailed = true;
    }
  });
}

// Every port is resumed even when one fails, so that the others run; a failure sets `portFailed`.
NDIS_STATUS ResumePortsRadioOff(PADAPTER a, bool wow, bool* portFailed) {
  PNIC nic = NicOf(a);
  if (!wow) {
    // The NIC must be back before any port is touched. On failure the mark stays set, and
    // MpWdiSetPower then skips GoDown at the next sleep.
    NDIS_STATUS s = Hw11ResumeNic(nic);
    if (s != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "%s: Failed to resume NIC (0x%8x).\n", "MpWdiSetPower", s);
      MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
      return kResumeFailed;
    }
    MpAdapterClearPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
    ResumeOtherPorts(a, false, false, portFailed);
    if (Hw11IsRfKillEnabled(a) && a->DriverMode == 0) Hw11RFKillCfg(nic);
    return NDIS_STATUS_SUCCESS;
  }
  Hw11WakeTarget(nic);
  ResumeOtherPorts(a, true, false, portFailed);
  return NDIS_STATUS_SUCCESS;
}

// Port 0 comes back first and alone: if it fails, the remaining ports are not resumed. With the
// radio off, port 0 is treated like the others and its failure only sets portFailed. An empty slot
// 0 counts as success.
NDIS_STATUS ResumePortsRadioOn(PADAPTER a, bool wow, bool* portFailed) {
  PNIC nic = NicOf(a);
  PMP_PORT port0 = MpAdapterPort(a, 0);
  NDIS_STATUS s = NDIS_STATUS_SUCCESS;
  if (!wow) {
    s = Hw11ResumeNic(nic);
    if (s != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "%s: Failed to resume NIC (0x%8x).\n", "MpWdiSetPower", s);
      // As with the radio off: a NIC that did not come back is left alone by the next sleep and by the close.
      MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
      return kResumeFailed;
    }
    MpAdapterClearPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
    if (port0 != nullptr) s = Port11NotifyPowerState(port0);
  } else {
    Hw11WakeTarget(nic);
    if (port0 != nullptr) s = Port11NotifyPowerResume(port0);
  }
  if (s != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "MP", nullptr, "%s: Failed to resume port0 (0x%8x).\n", "MpWdiSetPower", s);
    return kResumeFailed;
  }
  // The reset runs between port 0 and the other ports, so they resume after it and not before.
  const MP_RESET_REQUEST reset = {MP_RESET_TYPE_DOT11, 1};
  MpResetInternalRoutine(a, &reset, port0);
  ResumeOtherPorts(a, wow, true, portFailed);
  // Runs after all resume attempts and includes ports whose resume failed. The null argument means
  // no keep-awake answer is wanted, unlike in GoDown.
  ForEachPort(a, [&](ULONG, PMP_PORT port) { Port11SetPower(port, MP_DEVICE_POWER_D0, nullptr); });
  if (!wow && Hw11IsRfKillEnabled(a) && a->DriverMode == 0) Hw11RFKillCfg(nic);
  return NDIS_STATUS_SUCCESS;
}

// Undoes GoDown: work items, NIC and ports first, then the restart of a paused adapter, the D3
// flag, thermal control, the wake reason and finally the requests left pending. reportedOld is
// written only near the end, so after an early failure the caller keeps its own value.
NDIS_STATUS ReturnToD0(PADAPTER a, bool wow, ULONG* reportedOld, bool* portFailed) {
  PNIC nic = NicOf(a);
  const ULONG old = MpDevicePowerState(a);
  // MpWdiSetPower clears this status on its way out, so the early return below does not have to.
  MpAdapterSetStatus(a, MP_ADAPTER_POWER_TRANSITION);
  // Releases the hold GoDown placed on work items.
  MpWorkItemResume(a);
  ULONG code = 0, value = 0;
  Hw11ReadNicPciConfig(nic, &code, &value);
  // A copy, so that the LED and radio step below follows the path the ports were resumed on, even
  // if the hardware switch check changes RadioOn.
  const bool radioOn = a->RadioOn != 0;
  NDIS_STATUS s = radioOn ? ResumePortsRadioOn(a, wow, portFailed) : ResumePortsRadioOff(a, wow, portFailed);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const BOOLEAN hw = Hw11GetHwRadioState(nic);
  // Catches a radio switch moved during sleep. Both sides are reduced to true or false first, so
  // different non-zero values count as equal.
  if ((a->RadioOn != 0) != (hw != 0)) Mp11HandlePhyStateChange(a, hw);
  // Needed only after a power cut: with wake on wireless armed, GoDown leaves the LED as it is.
  if (!wow) {
    if (!radioOn) {
      Hw11RadioOff(nic);
    } else {
      Hw11LedOn(nic);
    }
  }
  if (old == MP_DEVICE_POWER_D2 || old == MP_DEVICE_POWER_D3) {
    KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
    // Both conditions are needed. An adapter paused by NDIS lacks MP_ADAPTER_POWER_PAUSED and must
    // stay paused until NDIS restarts it; only a pause made by GoDown is undone here.
    if (a->MiniportState == MP_MINIPORT_STATE_PAUSED && MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED)) {
      PWR_LOG(0, "Device paused internally, restart on our own\n");
      MPRestartRoutine(a);
      MpAdapterClearStatus(a, MP_ADAPTER_POWER_PAUSED);
    }
    KeReleaseMutex(&a->AdapterMutex, FALSE);
  }
  SetD3Flag(a, wow ? MP_ADAPTER_PS_D3_WOW_STATE : MP_ADAPTER_PS_D3_POWEROFF_STATE, false);
  ieee80211_radio* radio = RadioOf(a);
  if (radio != nullptr) {
    // Restarts what GoDown stopped and begins with throttle level 0, so throttling from before the
    // sleep does not carry over.
    wlan_thermal_start(radio);
    wlan_thermal_set_throttle_level(radio, 0);
  }
  Sta11WaitForAssocFinish(a);
  if (old == MP_DEVICE_POWER_D3) ForEachPort(a, [](ULONG, PMP_PORT port) { Port11NotifyPowerDown(port); });
  MpSetDevicePowerState(a, MP_DEVICE_POWER_D0);
  // The wake reason is read and indicated only when the first two tests pass, because the call
  // comes last in the condition.
  if (a->DriverMode == 0 && a->RadioOn && MpWakeReasonStatusIndications(a) == kNoWakeReason) {
    if (MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN)) {
      PWR_LOG(0, "WOW: Do not do SSR for bug check 1d5 in shut down");
    } else {
      PWR_LOG(0, "WOW: No Wake Event Received from firmware");
      PWR_LOG(0, "Assuming FWR in bad state so resetting the NIC");
      // The old state lasts only until MpWdiSetPower stores NewState. In between, it is what
      // reportedOld, and through it the power event, carries.
      MpSetDevicePowerState(a, old);
    }
  }
  *reportedOld = MpDevicePowerState(a);
  // GoDown reset this event near its end. The result is not checked, so the transition goes on
  // either way.
  if (a->RadioOn) TalTxRxWaitEvent(a, 1000);
  if (a->FreqAvoidPending) {
    start_freq_avoid_workitem(a);
    a->FreqAvoidPending = 0;
  }
  // The request is dropped after one attempt, even when setting the country fails or there is no
  // radio, so the next wake does not repeat it.
  if (a->PendingCountryCode) {
    if (radio != nullptr) {
      const NTSTATUS r = wlan_set_11d_country(radio, a->PendingCountryText, 0, 0);
      PWR_LOG(0, "%s: IOCTL_SET_COUNTRY_CODE set country code = %s, ret:%d.\n", "MpWdiSetPower",
              a->PendingCountryText, r);
    } else {
      PWR_LOG(0, "%s: IOCTL_SET_COUNTRY_CODE = %s, IC null!\n", "MpWdiSetPower", a->PendingCountryText);
    }
    a->PendingCountryCode = 0;
  }
  PWR_LOG(0, "Setting device to power state D%d finished\n", 0);
  return NDIS_STATUS_SUCCESS;
}

// ----- Going down ------------------------------------------------------------------------------------------------------

VOID GoDown(PADAPTER a, ULONG state, bool wow) {
  PNIC nic = NicOf(a);
  // Set only when D3TimingOpEnable is on, but cleared unconditionally at the end.
  if (a->D3TimingOpEnable) a->D3Entering = 1;
  SetD3Flag(a, wow ? MP_ADAPTER_PS_D3_WOW_STATE : MP_ADAPTER_PS_D3_POWEROFF_STATE, true);
  MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_D3_ENTERING);
  // Only a move out of D0 needs the pause. Going from D2 to D3, for example, finds that step
  // already done.
  if (MpDevicePowerState(a) == MP_DEVICE_POWER_D0) {
    KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
    // The check and the pause happen under AdapterMutex, so another holder cannot change the state
    // in between. The status set here tells ReturnToD0 that the pause is the driver's own.
    if (a->MiniportState != MP_MINIPORT_STATE_PAUSED) {
      PWR_LOG(0, "NDIS didn't do the pause operation, pause on our own\n");
      MpAdapterSetStatus(a, MP_ADAPTER_POWER_PAUSED);
      MPPauseRoutine(a, FALSE);
    }
    KeReleaseMutex(&a->AdapterMutex, FALSE);
  }
  bool armed = false;
  if (a->RadioOn) {
    if (ieee80211_radio* radio = RadioOf(a)) wlan_thermal_stop(radio);
    ULONG mask = 0;
    // Each port that asks to stay awake sets the bit of its slot: slots 0 and 2 give mask 5.
    // keepAwake starts at 0 for every port, so one port's answer cannot leak into the next.
    ForEachPort(a, [&](ULONG i, PMP_PORT port) {
      ULONG keepAwake = 0;
      Port11SetPower(port, state, &keepAwake);
      if (keepAwake) mask |= 1u << i;
      if (wow) {
        Port11NotifyShutdown(port);
      } else {
        Port11SuspendPortByType(port);
      }
    });
    if (wow) {
      // Has to follow the loop, because the mask is complete only after every port has answered.
      Hw11ConfigureWowForPorts(a, mask, 0, 0, 0, 0, 0, 0);
      armed = true;
    }
  } else {
    // With the radio off the ports are not asked for a keep-awake answer and no wake-up is armed,
    // so the LED is switched off below.
    ForEachPort(a, [&](ULONG, PMP_PORT port) {
      if (wow) {
        Port11NotifyShutdown(port);
      } else {
        Port11SuspendPortByType(port);
      }
    });
  }
  if (!armed) Hw11LedOff(nic);
  // Hold before waiting: in the other order, an item started between the two calls could still be
  // running when the NIC goes down.
  MpWorkItemHold(a);
  MpWaitWorkitemComplete(a);
  if (!wow) {
    PWR_LOG(0, "%s System will cut off the power supply for WLAN.\n", "MpWdiSetPower");
    if (ieee80211_radio* radio = RadioOf(a)) wlan_pdev_resume(radio);
    // The two ways down have their own ways back: Hw11SuspendNic is answered by Hw11ResumeNic,
    // Hw11HaltNic by Hw11WakeTarget.
    Hw11SuspendNic(nic);
  } else {
    PWR_LOG(0, "%s System will retain power supply for WLAN.\n", "MpWdiSetPower");
    Hw11HaltNic(nic, TRUE);
  }
  a->D3Entering = 0;
  // Makes the wait in ReturnToD0 depend on a signal given after this point, not on one left from
  // before the sleep.
  TalTxRxResetEvent(a);
  MpAdapterClearPowerFlags(a, MP_ADAPTER_PS_D3_ENTERING);
  PWR_LOG(0, "Setting device to power state D%d finished\n", state - 1);
}

}  // namespace

// Chooses between ReturnToD0 and GoDown, then does the common closing steps: power event, stored
// state and transition status. A request for the current state skips the work but still passes
// through those steps.
NDIS_STATUS MpWdiSetPower(PADAPTER Adapter, ULONG NewState) {
  PADAPTER a = Adapter;
  const ULONG stored = MpDevicePowerState(a);
  ULONG reportedOld = stored;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool portFailed = false;
  if (NewState == stored) {
    PWR_LOG(0, "new state : %d, current state :%d\n", NewState, stored);
  } else if (NewState < MP_DEVICE_POWER_D0 || NewState > MP_DEVICE_POWER_D3) {
    PWR_LOG(0, "invalid device state : %d\n", NewState);
    // An out-of-range state leaves the stored state untouched, writes no event and still returns
    // success.
    MpAdapterClearStatus(a, MP_ADAPTER_POWER_TRANSITION);
    return NDIS_STATUS_SUCCESS;
  } else {
    // Decided once for the whole transition.
    const bool wow = MpGetNicPowerState(a) != 0 && a->RadioOn == 1;
    PWR_LOG(0, "New device power state : %d\n", NewState - 1);
    if (NewState == MP_DEVICE_POWER_D0) {
      status = ReturnToD0(a, wow, &reportedOld, &portFailed);
    } else if (MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED)) {
      // The NIC never came back, so there is nothing to suspend. The low state is still stored
      // below, so the next D0 request counts as a change and tries the resume again.
      PWR_LOG(0, "%s,resumed failed and need not do anything when trying to enter D3\n", "MpWdiSetPower");
    } else {
      GoDown(a, NewState, wow);
    }
  }
  WritePowerEvent(reportedOld, NewState);
  // Stored even after a failed resume, so the state follows the platform's request and not the
  // outcome.
  MpSetDevicePowerState(a, NewState);
  MpAdapterClearStatus(a, MP_ADAPTER_POWER_TRANSITION);
  // Sending resumes only if the NIC and port 0 came back. A failure that only set portFailed does
  // not block it, because status is still success then.
  if (status == NDIS_STATUS_SUCCESS && NewState == MP_DEVICE_POWER_D0) {
    if (ieee80211_radio* radio = RadioOf(a)) wlan_pdev_tx_unpause(radio);
  }
  // Unlike the step above, this runs whatever the status, but not for a repeated D0 request.
  if (NewState == MP_DEVICE_POWER_D0 && NewState != stored) ol_target_failure_power_up(a);
  // A NIC that did not come back is kept in the resume-failed mark for the next transitions; a port that did not
  // come back (no vap, no role object) is told to the platform, which would otherwise drive a dead port.
  return portFailed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

// Without masks in the request, four zero masks are passed on. A NIC without wake on wireless
// gives success in any case; the log line appears only if masks were given.
NDIS_STATUS MpWdiEnableWakeEvents(PADAPTER Adapter, const WDI_SET_POWER_STATE_PARAMETERS* Parameters) {
  const bool given = (Parameters->Present & WDI_SET_POWER_WAKE_MASKS_PRESENT) != 0;
  ULONG masks[4] = {};
  if (given) {
    std::memcpy(masks, Parameters->WakeMasks, sizeof(masks));
    MP_LOG(MP_DBG_OID, 0, "[Info] WDI %s: Wake events configured by UE\n", "MpWdiEnableWakeEvents");
  }
  PNIC nic = NicOf(Adapter);
  if (Hw11IsWowSupported(nic)) return (NDIS_STATUS)Hw11SetPmParameters(nic, masks[0], masks[1], masks[2], masks[3]);
  if (given) MP_LOG(MP_DBG_OID, 0, "[Error] WDI %s: Wow disabled - failed to configure wake events\n", "MpWdiEnableWakeEvents");
  return NDIS_STATUS_SUCCESS;
}

// PatternId is written only when the result is TRUE. Each reason has its own source: 9 indexes the
// pattern array, 6 uses the EAPOL pattern and 10 the magic-packet pattern.
BOOLEAN MpGetWowPatternId(PADAPTER Adapter, const MP_WOW_WAKE_SUMMARY* Wake, PULONG PatternId) {
  PSTATION sta = StationPort(Adapter);
  switch (Wake->Reason) {
    case 9:
      // The index comes from the wake summary, so it is checked before the array is read; an index
      // equal to STA_WOL_PATTERN_COUNT is already refused.
      if (sta != nullptr && Wake->PatternIndex < STA_WOL_PATTERN_COUNT && sta->WolPatterns[Wake->PatternIndex].InUse) {
        *PatternId = sta->WolPatterns[Wake->PatternIndex].PatternId;
        return TRUE;
      }
      return FALSE;
    case 6:
      if (sta != nullptr && sta->WolEapolPattern.InUse) {
        *PatternId = sta->WolEapolPattern.PatternId;
        return TRUE;
      }
      return FALSE;
    case 10:
      if (sta != nullptr && sta->WolMagicPattern.InUse) {
        *PatternId = sta->WolMagicPattern.PatternId;
        return TRUE;
      }
      return FALSE;
    default:
      PWR_LOG(0, "MpGetWowPatternId : wake reason = %d.\n", Wake->Reason);
      return FALSE;
  }
}

NDIS_STATUS MpWakeReasonStatusIndications(PADAPTER Adapter) {
  PNIC nic = NicOf(Adapter);
  const ULONG wowFlags = Hw11GetWowFlags(nic);
  // With no flags set, no wake reason is expected. Success keeps ReturnToD0 from treating this as
  // a missing wake event.
  if (wowFlags == 0) return NDIS_STATUS_SUCCESS;
  MP_WOW_WAKE_SUMMARY wake = {};
  UCHAR packet[MP_WOW_PACKET_MAX] = {};
  const NDIS_STATUS read = Hw11ReadWowWakeupReason(nic, &wake, packet) != 0 ? NDIS_STATUS_SUCCESS : kNoWakeReason;
  MP_WAKE_EVENTS_RECORD events;
  Hw11InitWakeEventsRecord(&events, 2);
  Hw11QueryWlanWakeEvents(nic, &events);
  PWR_LOG(0, "MpWakeReasonStatusIndications : Got wake reason = %d.\n", wake.Reason);
  // Nothing read leaves the summary zeroed, and reason 0 would pass for a network-list wake: there is no reason to
  // report, only the missing event for the caller's recovery.
  if (read != NDIS_STATUS_SUCCESS) return read;
  const ULONG reason = MapWakeReason(wake.Reason, events.Flags[2], wowFlags);
  WDI_WAKE_REASON_PARAMETERS ind = {};
  UCHAR copy[MP_WOW_PACKET_MAX];
  // The length test bounds the copy, since both buffers hold MP_WOW_PACKET_MAX bytes. A longer
  // packet loses its pattern id and payload, but its reason is still indicated.
  if ((wake.Reason == 6 || wake.Reason == 9 || wake.Reason == 10) && wake.PacketLength <= MP_WOW_PACKET_MAX) {
    ULONG id = 0;
    if (!MpGetWowPatternId(Adapter, &wake, &id)) {
      PWR_LOG(0, "Wake UP Pattern Id doesn't match with cached patterns");
    } else {
      ind.PatternId = id;
      ind.Present |= WDI_WAKE_PATTERN_ID_PRESENT;
      std::memcpy(copy, packet, wake.PacketLength);
    }
  }
  // Logs the firmware's own reason, even when it maps to 0 and nothing is indicated.
  WriteWakeReasonEvent(wake.Reason);
  if (reason != 0) {
    ind.Reason = reason;
    // copy is filled only when a pattern id was found, so that bit must be tested before using it.
    // An EAPOL wake (6, mapped to 0x1004) can carry a pattern id but never a payload.
    if (reason == 1 && (ind.Present & WDI_WAKE_PATTERN_ID_PRESENT) && wake.PacketLength != 0) {
      ind.Payload = copy;
      ind.PayloadLength = wake.PacketLength;
      ind.PayloadType = kPayloadDot11;
      ind.Present |= WDI_WAKE_PAYLOAD_PRESENT | WDI_WAKE_PAYLOAD_TYPE_PRESENT;
    }
    ULONG length = 0;
    UCHAR* buffer = nullptr;
    // Room for the header is reserved at the front of the buffer, and its fields are filled in
    // below once the message exists.
    if (WdiGenerateMessage(WDI_MSG_INDICATION_WAKE_REASON, &ind, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length,
                           &buffer) != NDIS_STATUS_SUCCESS) {
      PWR_LOG(0, "%s: failed to generate indication header\n", "MpWakeReasonStatusIndications");
    } else {
      auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
      header->PortId = 0;
      header->Status = NDIS_STATUS_SUCCESS;
      WdiIndicateStatus(Adapter, (NDIS_STATUS)kWakeReasonIndication, nullptr, buffer, length);
      // The buffer belongs to this function and goes back to the allocator that supplied it, after
      // the indication has been made.
      WdiFreeGenerated(&WdiDriverAllocator, buffer);
    }
  }
  // This is success here: an unmapped reason or a message that could not be built does not count
  // as a missing wake event.
  return read;
}
