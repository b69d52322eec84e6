// A port's power management while the device is in D0: the platform's connection-quality hint, the automatic
// power-management switch, and the vap power-save mode that follows from them. The radio's power-save policy decides
// who owns the switch: 0 keeps it off, 2 keeps it on, 1 lets the platform's requests set it.
#include "core/device_power.h"

#include "platform/wdi/wdi_messages.h"

#include "core/config.h"
#include "core/log.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "umac/core/power_save.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"

namespace {

#define PM_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)
constexpr ULONG kPolicyPlatform = 1, kPolicyOff = 0, kPolicyOn = 2;
constexpr ULONG kPowerMgmtLevelAuto = 24;
constexpr ULONG kQualityAuto = 1, kQualityLowLatency = 2, kQualityHighAvailability = 3, kQualityNoPowerSave = 4;
constexpr ULONG kAutoEnabledLength = 6;
constexpr NDIS_STATUS kBufferShort = (NDIS_STATUS)0xC0010014L;

// With no NIC or no radio the answer is 1, which leaves the switch to the platform's requests.
ULONG PowerSavePolicy(PMP_PORT Port) {
  auto* radio = Port->Adapter->pNic != nullptr ? (ieee80211_radio*)Hw11GetScn((PNIC)Port->Adapter->pNic) : nullptr;
  return radio != nullptr ? radio->ic_pwrsave_policy : kPolicyPlatform;
}

PCSTR QualityName(ULONG Quality) {
  switch (Quality) {
    case kQualityAuto: return "auto power save";
    case kQualityLowLatency: return "low latency";
    case kQualityHighAvailability: return "high channel availability";
    case kQualityNoPowerSave: return "no power save";
    default: return "unknown";
  }
}

const MpConfigGroup0* Global(PMP_PORT Port) {
  return (const MpConfigGroup0*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_GLOBAL);
}

}  // namespace

// Does nothing while the switch is off or the port has no vap. The caller gets no status; a
// failure shows in the log alone.
VOID MpSetPowerSaveMode(PMP_PORT Port, ULONG Mode) {
  if (!Port->AutoPowerMgmt || Port->Vap == nullptr) return;
  if (wlan_set_powersave(Port->Vap, Mode) != 0) {
    MP_LOG(0x800u, 1, "%s: wlan_set_powersave failed on port %d, mode = %d\n", "MpSetPowerSaveMode",
           Port->PortNumber, (int)Mode);
  } else {
    MP_LOG(0x800u, 2, "%s: wlan_set_powersave successful on port %d, mode = %d\n", "MpSetPowerSaveMode",
           Port->PortNumber, (int)Mode);
  }
}

// A short buffer reports 6 bytes through Needed and changes nothing on the port; success reports 6
// through Read. One count is written per path, so the caller has to go by the status.
NDIS_STATUS MpSetPowerMgmtModeAutoEnabled(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Needed, PULONG Read) {
  if (Buffer == nullptr || Length < kAutoEnabledLength) {
    *Needed = kAutoEnabledLength;
    return kBufferShort;
  }
  // The flag is the byte at offset 4; the four bytes before it are not looked at, and a nonzero
  // value means on.
  const UCHAR enabled = ((const UCHAR*)Buffer)[4];
  PM_LOG(2, "%s: Port = %d Auto Power Mgmt Mode Enabled = %d\n", "MpSetPowerMgmtModeAutoEnabled", Port->PortNumber,
         (int)enabled);
  switch (PowerSavePolicy(Port)) {
    case kPolicyPlatform: Port->AutoPowerMgmt = enabled != 0; break;
    case kPolicyOff: Port->AutoPowerMgmt = 0; break;
    case kPolicyOn: Port->AutoPowerMgmt = 1; break;
    default: break;
  }
  Port11SetPowerMgmtRequest(Port, enabled != 0 ? kPowerMgmtLevelAuto : 0);
  *Read = kAutoEnabledLength;
  return NDIS_STATUS_SUCCESS;
}

// Registry overrides come first, then the vap's limits, then the switch by policy and by quality,
// and last the two Port11 requests. The requests pass on what the earlier steps settled, so they
// have to stay at the end.
NDIS_STATUS MpWdiSetConnectionQuality(PMP_PORT Port, ULONG Quality, UCHAR MaxOffChannelTime, UCHAR RoamThreshold) {
  static const char kFn[] = "MpWdiSetConnectionQuality";
  const MpConfigGroup0* g0 = Global(Port);
  const ULONG given = Quality;
  if (g0 != nullptr) {
    // The station override replaces all three values: quality 1 with time 50 becomes quality 2,
    // time 20 and threshold 40. The two overrides after it replace the quality and keep the
    // caller's time and threshold.
    if (Port->PortType == EXTSTA_PORT && g0->testMediaStreamEnable) {
      Quality = kQualityLowLatency;
      MaxOffChannelTime = 20;
      RoamThreshold = 40;
      PM_LOG(1, "%s Port %d registry override to enable MediaStream from %d \n", kFn, Port->PortNumber, (int)given);
    } else if ((Port->PortType == WFDCLIENT_PORT || Port->PortType == WFDGO_PORT) && g0->testMediaStreamEnableWfd) {
      Quality = kQualityLowLatency;
      PM_LOG(1, "%s Port %d registry override to enable MediaStream from %d \n", kFn, Port->PortNumber, (int)given);
    } else if (Port->PortType == EXTSTA_PORT && Port->PortNumber != 0 && g0->testMediaStreamEnableWfd) {
      Quality = kQualityLowLatency;
      PM_LOG(1, "%s Port %d with default Port type, registry override to enable MediaStream from %d \n", kFn,
             Port->PortNumber, (int)given);
    }
  }
  Port->ConnectionQualityHint = Quality;
  if (Port->Vap != nullptr) {
    // Held to 15 through 90: 10 becomes 15, 120 becomes 90, the override's 20 stays. The log below
    // prints the value before this limit.
    Port->Vap->iv_max_offchan_time = MaxOffChannelTime < 15 ? 15 : MaxOffChannelTime > 90 ? 90 : MaxOffChannelTime;
    Port->Vap->iv_roam_lq_threshold = RoamThreshold;
  }
  const ULONG policy = PowerSavePolicy(Port);
  // Policies 0 and 2 fix the switch here; the quality cases below change it under policy 1 alone.
  if (policy == kPolicyOff) Port->AutoPowerMgmt = 0;
  if (policy == kPolicyOn) Port->AutoPowerMgmt = 1;
  PM_LOG(2,
         "%s Setting connection quality of port %d to %d (%s), psType = %d, maxOffChannelOperTime %d, roamThreshold "
         "%d\n",
         kFn, Port->PortNumber, (int)Quality, QualityName(Quality), (int)policy, (int)MaxOffChannelTime,
         (int)RoamThreshold);
  switch (Quality) {
    case kQualityAuto:
      PM_LOG(2, "%s: PortType = %d Auto Power Mgmt Mode Enabled \n", kFn, (int)Port->PortType);
      if (policy == kPolicyPlatform) Port->AutoPowerMgmt = 1;
      break;
    // AutoPowerMgmt is left alone here, so under policy 1 its earlier value goes into the
    // power-management request.
    case kQualityLowLatency:
      PM_LOG(2, "%s: PortType = %d Power Mgmt media streaming mode enabled! \n", kFn, (int)Port->PortType);
      break;
    case kQualityHighAvailability:
    case kQualityNoPowerSave:
      PM_LOG(2, "%s: PortType = %d Power Mgmt disabled! \n", kFn, (int)Port->PortType);
      if (policy == kPolicyPlatform) Port->AutoPowerMgmt = 0;
      break;
    default:
      PM_LOG(1, "%s: PortType = %d Invalid connection quality set! \n", kFn, (int)Port->PortType);
      // An unknown quality still answers success but skips both Port11 requests. The hint, the
      // vap's limits and a switch forced by policy are already stored by then.
      return NDIS_STATUS_SUCCESS;
  }
  Port11SetMediaStreamingEnabled(Port, Quality == kQualityLowLatency);
  Port11SetPowerMgmtRequest(Port, Port->AutoPowerMgmt ? kPowerMgmtLevelAuto : 0);
  return NDIS_STATUS_SUCCESS;
}

namespace {
ieee80211_radio* GoRadio(PMP_PORT Port) { return Port != nullptr ? (ieee80211_radio*)Port->Scn : nullptr; }
}  // namespace

// A nonzero WfdPreferredBand selects the 5 GHz channel, 0 the 2.4 GHz one. A null port or a port
// without a radio gives 0.
ULONG MpGetGoChannel(PMP_PORT Port) {
  const ieee80211_radio* ic = GoRadio(Port);
  if (ic == nullptr) return 0;
  return ic->WfdPreferredBand != 0 ? ic->WfdPreferred5GOpChan : ic->WfdPreferred2GOpChan;
}

// Turns the radio's configured index into a mode number through the table of the preferred band.
// In the 2 GHz table index 1 gives 3, while 4 is past the end and gives 8; 5 GHz indexes past the
// end give 19.
ULONG MpGetGoPhymode(PMP_PORT Port) {
  static const ULONG k2GModes[] = {2, 3, 8, 13};
  static const ULONG k5GModes[] = {1, 7, 14, 15, 18, 19};
  const ieee80211_radio* ic = GoRadio(Port);
  if (ic == nullptr) return 0;
  if (ic->WfdPreferredBand != 0)
    return ic->WfdPreferred5GPhyMode < ARRAYSIZE(k5GModes) ? k5GModes[ic->WfdPreferred5GPhyMode] : 19;
  return ic->WfdPreferred2GPhyMode < ARRAYSIZE(k2GModes) ? k2GModes[ic->WfdPreferred2GPhyMode] : 8;
}

NDIS_STATUS MpQueryAutoPowerSaveState(PMP_PORT Port, WDI_AUTO_POWER_SAVE_PARAMETERS* State) {
  constexpr ULONG kVapPowerSaveAuto = 2;
  constexpr ULONG kModeP2p = 4, kModeOther = 3, kModeNotInPowerSave = 5, kModeOff = 0;
  static const ULONG kSleepOfState[4] = {0, 8, 16, 24};
  PADAPTER adapter = Port->Adapter;
  ieee80211_vap* vap = Port->Vap;
  const ULONG vapMode = vap != nullptr ? (ULONG)wlan_get_powersave(vap) : 0;
  const ULONG vapState = vap != nullptr ? (ULONG)wlan_pwrsave_get_state(vap) : 0;
  const bool p2p = Port->PortType == WFDDEV_PORT || Port->PortType == WFDCLIENT_PORT || Port->PortType == WFDGO_PORT;
  WDI_AUTO_POWER_SAVE_STATE& s = State->State;
  // Clears what some paths below leave unset, such as StationState, which stays zero unless the
  // port is a station.
  s = WDI_AUTO_POWER_SAVE_STATE{};
  State->Enabled = Port->AutoPowerMgmt && vapMode == kVapPowerSaveAuto;
  if (!Port->AutoPowerMgmt) {
    s.Mode = kModeOff;
  } else {
    // With the switch on, vap mode 2 gives 4 on a P2P port and 3 on others; another vap mode, or
    // no vap (read as 0), gives 5.
    s.Mode = vapMode == kVapPowerSaveAuto ? (p2p ? kModeP2p : kModeOther) : kModeNotInPowerSave;
  }
  // State 2 gives 16 in both values; a state of 4 or more lies outside the table and gives 0.
  s.SleepValue[0] = s.SleepValue[1] = vapState < 4 ? kSleepOfState[vapState] : 0;
  s.BeaconInterval = adapter->BeaconInterval;
  if (Port->PortType == EXTSTA_PORT) {
    // The station's power-save level (0, 8, 16 or 24) fits its first byte.
    const UCHAR level = (UCHAR)StaFromPort(Port)->Config.PowerSaveLevel;
    s.StationState[0] = s.StationState[1] = level;
  }
  LARGE_INTEGER uptime;
  NdisGetSystemUpTimeEx(&uptime);
  // The up time is in milliseconds, so AllocationUptime has to be kept in the same unit and on the
  // same clock.
  s.MsSinceAllocation = (ULONGLONG)uptime.QuadPart - adapter->AllocationUptime;
  s.LastLowPowerMs = (ULONG)adapter->LastLowPowerDuration;
  return NDIS_STATUS_SUCCESS;
}
