// The station's periodic work and reports: the 500-ms WDI periodic timer (link reports and the end of the
// firmware's DHCP offload once the platform plumbed an address), the platform's unicast IP address notifications
// (the keep-alive's address and a concurrent access point following the station's channel), WMM power save, the
// BSSID queries, the native 802.11 status records (logged only) and the small logging routines.
#include <cstring>

#include "core/config.h"
#include "core/fw_statistics.h"
#include "core/log.h"
#include "platform/iphlp/iphlp.h"
#include "ports/nic_power.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/node.h"
#include "umac/core/power_save.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"

// Runs a timer that sets itself again after each tick to report the link, check for roaming and
// end DHCP offloads, and handles address, power and status events beside it. The address
// notification and the timer meet in two station fields: the notification stores IpAddressTime and
// then HasIpAddress, and the timer reads both. PeriodicStopped and the adapter's callback counter
// let a stop wait for a tick in progress. Decisions on the connection state are made under
// ConnectContext.Lock, and the port list is read under a use or the port mutex. WMM power save has
// to be started before it is stopped, since the stop restores the level saved by the start.
#define PER_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kPeriodMs = 500;
// A stop makes up to 101 waits of 10 ms each. Where it cannot sleep, each wait is made of 400
// stalls of 25 us.
constexpr ULONG kStopWaits = 101, kStopWaitMs = 10, kStallStepUs = 25;
constexpr ULONGLONG kLinkReportEveryMs = 15000, kRateUpdateEveryMs = 5000;
// Both are ages in milliseconds of uptime and are compared strictly, so an age of exactly 200 ms
// does not yet count as settled.
constexpr ULONGLONG kIpSettleMs = 200, kNoAddressAfterAssocMs = 10000;
constexpr ULONG kKeepAliveMethodIp = 2;
constexpr ULONG kWmmPowerSaveLevel = 24;
constexpr ULONG kVapParamWmmPowerSave = 32;
constexpr ULONG kIfRowTag = VK_TAG('C', 'v', 'n', '1');

// Used for log text only; the cases follow the values of MIB_NOTIFICATION_TYPE.
PCSTR NotificationName(ULONG Type) {
  switch (Type) {
    case 0: return "ParameterNotification";
    case 1: return "AddInstance";
    case 2: return "DeleteInstance";
    case 3: return "InitialNotification";
    default: return "Unknown";
  }
}

// Expects the interface type that sits in the top 16 bits of an interface LUID. A LUID beginning
// with 0x0047 gives 71 after the shift by 48, which is IEEE80211.
PCSTR InterfaceTypeName(ULONG Type) {
  switch (Type) {
    case 1: return "OTHER";
    case 6: return "ETHERNET";
    case 9: return "ISO88025";
    case 23: return "PPP";
    case 24: return "Loopback";
    case 37: return "Atm";
    case 71: return "IEEE80211";
    case 131: return "TUNNEL";
    case 144: return "IEEE1394";
    default: return "Unknown";
  }
}

PCSTR Dot11StatusName(NDIS_STATUS Code) {
  // NDIS_STATUS is signed; the cast lets the codes be written as unsigned constants.
  switch ((ULONG)Code) {
    case 0x40030000u: return "NDIS_STATUS_DOT11_SCAN_CONFIRM";
    case 0x40030002u: return "NDIS_STATUS_DOT11_ASSOCIATION_START";
    case 0x40030003u: return "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION";
    case 0x40030004u: return "NDIS_STATUS_DOT11_CONNECTION_START";
    case 0x40030005u: return "NDIS_STATUS_DOT11_CONNECTION_COMPLETION";
    case 0x40030006u: return "NDIS_STATUS_DOT11_ROAMING_START";
    case 0x40030007u: return "NDIS_STATUS_DOT11_ROAMING_COMPLETION";
    case 0x40030008u: return "NDIS_STATUS_DOT11_DISASSOCIATION";
    case 0x4003000Au: return "NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST";
    case 0x40010012u: return "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION";
    default: return "UNKNOWN";
  }
}

// Uptime does not jump when the clock is set, so the ages and intervals here are computed from it.
ULONGLONG PeriodicUptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// Wall-clock time in 100-ns units, used here for the PeriodicStamps trail. It must not be mixed
// with the millisecond uptime.
ULONGLONG CalendarTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return (ULONGLONG)t.QuadPart;
}

PMP_TIMER* PeriodicTimer(PSTATION Station) { return (PMP_TIMER*)&Station->WdiPeriodicTimer; }

bool PeriodicAssociated(PSTATION Station) {
  // Both states are read in one hold of the lock, so they belong to the same moment. The answer
  // can be out of date once the lock is released.
  NdisAcquireSpinLock(&Station->ConnectContext.Lock);
  const bool yes = Station->ConnectContext.ConnectState == STA_CONN_STATE_READY_TO_ROAM &&
                   Station->ConnectContext.AssocState == STA_ASSOCIATED;
  NdisReleaseSpinLock(&Station->ConnectContext.Lock);
  return yes;
}

// Stops the firmware's DHCP offload for the port's peer.
void StopDhcp(PMP_PORT Port) {
  PER_LOG(1, "%s: start to stop port %d DHCP in FW\n", "StaWdiPeriodicCallback", Port->PortNumber);
  // The mark is cleared before the stop is sent, so an address notification that arrives after the
  // clearing leaves its new mark for a later tick. The caller has already checked that the vap
  // exists.
  if (Port->PortType == EXTSTA_PORT) InterlockedExchange((volatile LONG*)&StaFromPort(Port)->HasIpAddress, 0);
  wlan_node_stop_dhcp(Port->Vap);
}

// The DHCP offload of each port whose vap has a peer ends once the platform plumbed an address (or, for a station,
// when it never did 10 s after the association). Only station ports carry the address mark: the address
// notification marks station ports alone, and a Wi-Fi Direct client's record has no mark to read, so a client's
// offload is not ended here.
// The platform's port tasks fill and empty the list on other threads and free the records they take out: each port
// is read under a use, which its end waits for.
void StopDhcpOffloads(PADAPTER Adapter, ULONGLONG Now) {
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    MpPortUse use(Adapter, Port11ReferencePort(Adapter, i));
    PMP_PORT p = use.get();
    if (p == nullptr || p->Vap == nullptr || p->Vap->iv_node_count == 0) continue;
    if (p->PortType == EXTSTA_PORT) {
      PSTATION s = StaFromPort(p);
      // The acquire read goes with the notification's interlocked write: once the mark is seen
      // set, the address time stored before it can be relied on.
      const bool has = ReadAcquire((volatile LONG*)&s->HasIpAddress) != 0;
      // A fresh address does not end the offload by itself. With the address stamped at 10000 and
      // the tick at 10150 the age is 150, so only the association test below can stop it; at 10500
      // the age is 500 and the other branch stops it.
      if (!has || Now - s->IpAddressTime <= kIpSettleMs) {
        ULONGLONG assoc_time = 0;
        NdisAcquireSpinLock(&s->ConnectContext.Lock);
        // The entry is read only while the lock is held. After the release the pointer is just
        // compared with null, and the copied time is used instead.
        ieee80211_scan_entry* active = s->ConnectContext.ActiveAP;
        if (active != nullptr) assoc_time = scan_entry_locked_read(active, &ieee80211_scan_entry::se_last_assoc_time);
        NdisReleaseSpinLock(&s->ConnectContext.Lock);
        // Without an active entry there is no association to measure from, so the offload is left
        // running.
        if (active != nullptr && Now - assoc_time > kNoAddressAfterAssocMs) {
          PER_LOG(1, "%s: OS does not plumb Ip address on station\n", "StaWdiPeriodicCallback");
          StopDhcp(p);
        }
      } else {
        StopDhcp(p);
      }
    }
  }
}

}  // namespace

// ----- The periodic timer ------------------------------------------------------------------------------------------------
VOID StaStartWdiPeriodic(PSTATION Station) {
  // With the radio off nothing is armed and the stop mark keeps its value.
  if (MpAdapterTestStatus(Station->Port.Adapter, MP_ADAPTER_RADIO_OFF)) return;
  // The old timer is cancelled, the mark cleared and only then the timer set: a tick that found
  // the mark still set would return without setting the timer again, and the periodic work would
  // end there.
  MpTimerCancel(PeriodicTimer(Station));
  InterlockedExchange((volatile LONG*)&Station->PeriodicStopped, 0);
  StaResumePeriodicScans(&Station->Port);
  MpTimerSet(PeriodicTimer(Station), kPeriodMs);
}

VOID StaStopWdiPeriodic(PSTATION Station) {
  // The wait is bounded, so a very slow callback can outlast it. The counter belongs to the
  // adapter, which means that ticks of its other stations are waited for as well.
  PADAPTER adapter = Station->Port.Adapter;
  // The mark is raised before the cancel, so a tick that starts from now on leaves early and one
  // that is about to set the timer again can see it.
  InterlockedExchange((volatile LONG*)&Station->PeriodicStopped, 1);
  MpTimerCancel(PeriodicTimer(Station));
  // A callback already running finishes on its own; wait about a second for it.
  for (ULONG i = 0; i < kStopWaits && ReadAcquire(&adapter->WdiPeriodicCallbacks) != 0; i++) {
    // Sleeping is allowed only below DISPATCH_LEVEL; at that level the processor has to be stalled
    // instead. Both calls take microseconds, hence the factor of 1000.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
      NdisMSleep(kStopWaitMs * 1000);
    } else {
      for (ULONG us = 0; us < kStopWaitMs * 1000; us += kStallStepUs) NdisStallExecution(kStallStepUs);
    }
  }
  // A callback that looked at the mark just before it was set re-arms the timer after the cancel above; it has
  // finished now, so cancel what it armed (unless a start meanwhile made the timer its own again).
  if (ReadAcquire((volatile LONG*)&Station->PeriodicStopped) != 0) MpTimerCancel(PeriodicTimer(Station));
}

VOID StaWdiPeriodicCallback(PVOID, PVOID Context, PVOID, PVOID) {
  auto* station = (PSTATION)Context;
  PMP_PORT port = &station->Port;
  PADAPTER adapter = port->Adapter;
  // Counted before the mark is read. The other way round, a stop could find the counter at 0 while
  // a tick had already passed the check. Each way out must take the count down again, or later
  // stops would wait their full second.
  InterlockedIncrement(&adapter->WdiPeriodicCallbacks);
  if (ReadAcquire((volatile LONG*)&station->PeriodicStopped) != 0) {
    InterlockedDecrement(&adapter->WdiPeriodicCallbacks);
    return;
  }
  PER_LOG(2, "[INFO] WDI %s:%d,Conn(%s)/Assoc(%s). \n", "StaWdiPeriodicCallback", __LINE__,
          StaConnStateToString(station->ConnectContext.ConnectState),
          StaAssocStateToString(station->ConnectContext.AssocState));
  // The stamps record when each stage of the tick was passed, which shows how far it got. Slots 2
  // and 3 keep their older values when the link reports are skipped.
  station->PeriodicStamps[0] = CalendarTime();
  ULONG period = kPeriodMs;
  const ULONGLONG now = PeriodicUptimeMs();
  // The period is passed by address, so this call can change the delay until the next tick.
  MpCheckPeriodicFwStats(adapter, now, &period);
  station->PeriodicStamps[1] = CalendarTime();
  const auto* g0 = (const MpConfigGroup0*)MpGetConfigGroup(adapter, MP_REG_GROUP_GLOBAL);
  if (port->MediaStreamingEnabled == 0 && g0->EnableUpdateRSSI == 0) {
    // The comparison is strict: with ticks at 15000 and 15500 ms after the last report, the second
    // one sends it. The rate update below keeps its own time, so the two intervals run
    // independently.
    if (now - station->LinkReportTime > kLinkReportEveryMs) {
      station->LinkReportTime = now;
      StaReportLinkQuality(station, FALSE);
    }
    station->PeriodicStamps[2] = CalendarTime();
    if (port->Vap != nullptr && port->Vap->iv_rate_snap != 0 && now - station->RateUpdateTime > kRateUpdateEveryMs) {
      station->RateUpdateTime = now;
      StaUpdateLinkSpeed(port);
    }
    station->PeriodicStamps[3] = CalendarTime();
  }
  // A weak link makes the station look for a better access point of its network on its own.
  StaCheckRoamingScan(port);
  // The mark is read again because a stop may have come during the work above. The DHCP pass runs
  // after the timer is set but before the counter goes down, so a stop waits for it too.
  if (ReadAcquire((volatile LONG*)&station->PeriodicStopped) == 0) MpTimerSet(PeriodicTimer(station), period);
  station->PeriodicStamps[4] = CalendarTime();
  StopDhcpOffloads(adapter, now);
  station->PeriodicStamps[5] = CalendarTime();
  InterlockedDecrement(&adapter->WdiPeriodicCallbacks);
}

VOID Sta11PausePeriodicTimers(PMP_PORT Port) {
  // The periodic work is stopped first, which can take about a second if a tick is running; the
  // OBSS timer is tied to the vap and is paused only if there is one.
  StaStopWdiPeriodic(StaFromPort(Port));
  if (Port->Vap != nullptr) ieee80211_obss_scan_timer_pause(Port->Vap);
}

VOID Sta11ResumePeriodicTimers(PMP_PORT Port) {
  // The periodic start declines when the radio is off, yet the OBSS timer is still resumed. The
  // second log message also covers a port without a vap.
  StaStartWdiPeriodic(StaFromPort(Port));
  if (Port->Vap != nullptr && ieee80211_obss_scan_timer_resume(Port->Vap) != 0)
    PER_LOG(1, "STA OBSS scan timer should be running after AOAC, so start it!\n");
  else
    PER_LOG(1, "STA OBSS scan timer should not be running after AOAC, so do nothing!\n");
}

// ----- IP address notifications ------------------------------------------------------------------------------------------
BOOLEAN MpAllAddressesConfigured(const VOID* RowArg) {
  // Answers whether each address of the row's interface has finished duplicate address detection;
  // other interfaces are only logged. A preferred IPv6 address beside a tentative IPv4 address
  // gives FALSE. A table that cannot be read also gives FALSE, so the caller holds back rather
  // than acting too early.
  const auto* row = (const MIB_UNICASTIPADDRESS_ROW*)RowArg;
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  // AF_UNSPEC returns IPv4 and IPv6 rows together, so both families count.
  const NTSTATUS status = GetUnicastIpAddressTable(AF_UNSPEC, &table);
  if (status != STATUS_SUCCESS || table == nullptr) {
    PER_LOG(1, "%s: GetUnicastIpAddressTable  returned error %d\n", "MpAllAddressesConfigured", status);
    return FALSE;
  }
  BOOLEAN all = TRUE;
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_UNICASTIPADDRESS_ROW& e = table->Table[i];
    PER_LOG(2, "DadState = %d Family = %d LUID value = %lld Interface index = %d, type %s\n", e.DadState, e.Family,
            (long long)e.InterfaceLuid.Value, e.InterfaceIndex, InterfaceTypeName((ULONG)(e.InterfaceLuid.Value >> 48)));
    if (e.Family == AF_INET && e.DadState == IpDadStatePreferred)
      PER_LOG(2, "Preferred IPv4 addr is: %d.%d.%d.%d\n", e.Address[0], e.Address[1], e.Address[2], e.Address[3]);
    if (e.InterfaceLuid.Value == row->InterfaceLuid.Value && e.DadState != IpDadStatePreferred) {
      PER_LOG(1, "DAD ongoing DadState = %d LUID value = %lld\n", e.DadState, (long long)e.InterfaceLuid.Value);
      all = FALSE;
      // Leaves the loop instead of returning, so the table is still released below.
      break;
    }
  }
  // The IP helper allocated the table, and it must go back through FreeMibTable.
  FreeMibTable(table);
  return all;
}

VOID Mp_NotifyUnicastIpAddressChange(PVOID AdapterArg, PMIB_UNICASTIPADDRESS_ROW given, MIB_NOTIFICATION_TYPE Type) {
  static const char kFn[] = "Mp_NotifyUnicastIpAddressChange";
  // A series of checks comes before any port is touched: the row must be readable, the address
  // preferred, the interface native 802.11 and its other addresses finished too. Failing one ends
  // the call with the ports unchanged.
  auto* adapter = (PADAPTER)AdapterArg;
  if (given == nullptr) return;
  const UCHAR* a = given->Address;
  if (given->Family == AF_INET) {
    PER_LOG(1, "Entered %s ,IPV4 Addr is %d :%d :%d :%d,notitype is %s.\n", kFn, a[0], a[1], a[2], a[3],
            NotificationName(Type));
  } else {
    // Byte pairs are joined into the 16-bit groups of an IPv6 address: 0xFE and 0x80 print as
    // fe80.
    PER_LOG(1, "Entered %s, IPV6 Addr is %x :%x :%x :%x :%x :%x :%x :%x,notitype is %s.\n", kFn, a[0] << 8 | a[1],
            a[2] << 8 | a[3], a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
            a[12] << 8 | a[13], a[14] << 8 | a[15], NotificationName(Type));
  }
  if (adapter == nullptr) {
    PER_LOG(1, "CallerContext is NULL %s\n", kFn);
    return;
  }
  MIB_UNICASTIPADDRESS_ROW row;
  // The notification identifies the address but does not carry its full state, so a row with just
  // the keys is built and the rest, DadState included, is looked up.
  RtlZeroMemory(&row, sizeof(row));
  row.Family = given->Family;
  // IPv4 fills the first 4 bytes and IPv6 all 16; the remainder stays zero from the clearing
  // above.
  RtlCopyMemory(row.Address, given->Address, given->Family == AF_INET ? 4 : 16);
  row.InterfaceLuid = given->InterfaceLuid;
  row.InterfaceIndex = given->InterfaceIndex;
  NTSTATUS status = GetUnicastIpAddressEntry(&row);
  if (status != STATUS_SUCCESS) {
    PER_LOG(1, "%s: GetUnicastIpAddressEntry  returned error %d\n", kFn, status);
    return;
  }
  if (row.DadState != IpDadStatePreferred) {
    PER_LOG(1, "%s: IP address not yet configured - skip, DadState = %d Family = %d, InterfaceLUID = %lld\n", kFn,
            row.DadState, row.Family, (long long)row.InterfaceLuid.Value);
    return;
  }
  // The interface row takes more than 1 KB, too much to put lightly on a kernel stack. Each exit
  // from here on has to free it.
  auto* ifrow = (PMIB_IF_ROW2)MpAllocateMemory(adapter->MiniportAdapterHandle, sizeof(MIB_IF_ROW2), kIfRowTag, 16, kFn,
                                               __LINE__, 0);
  if (ifrow == nullptr) {
    PER_LOG(1, "%s: PMIB_IF_ROW2 structure allocation failure!\n", kFn);
    return;
  }
  RtlZeroMemory(ifrow, sizeof(*ifrow));
  ifrow->InterfaceLuid = row.InterfaceLuid;
  status = GetIfEntry2(ifrow);
  if (status != STATUS_SUCCESS) {
    PER_LOG(1, "%s: GetIfEntry2 returned error %d\n", kFn, status);
    MpFreeMemory(ifrow);
    return;
  }
  // An address on Ethernet, a tunnel or another medium is no concern of the station ports.
  if (ifrow->PhysicalMediumType != NdisPhysicalMediumNative802_11) {
    MpFreeMemory(ifrow);
    return;
  }
  const UCHAR* m = ifrow->PhysicalAddress;
  PER_LOG(1, "%s ,this 80211 InterfaceIndex %d , Physical address is %02x:%02x:%02x:%02x:%02x:%02x., notify type %s\n",
          kFn, ifrow->InterfaceIndex, m[0], m[1], m[2], m[3], m[4], m[5], NotificationName(Type));
  if (!MpAllAddressesConfigured(&row)) {
    PER_LOG(1, "%s: DAD yet to complete on other addresses, skip \n", kFn);
    MpFreeMemory(ifrow);
    return;
  }

  bool given_address = false;
  ieee80211_channel* channel = nullptr;
  ULONG phymode = 0;
  PMP_PORT first_station = nullptr;
  // The wait has no timeout, so this function must not run at DISPATCH_LEVEL. The mutex is held
  // until the channel-switch handlers have returned.
  KeWaitForSingleObject(&adapter->PortMutex, Executive, KernelMode, FALSE, nullptr);
  // The hardware test is part of the loop condition: for a software interface no port is visited,
  // and the channel switch below is skipped as well.
  for (ULONG i = 0; i < MP_MAX_PORTS && ifrow->InterfaceAndOperStatusFlags.HardwareInterface; i++) {
    PMP_PORT p = adapter->PortList[i];
    if (p == nullptr || p->PortType != EXTSTA_PORT) continue;
    PSTATION s = StaFromPort(p);
    if (first_station == nullptr) first_station = p;
    PER_LOG(1, "%s,PortNum = %d\n", kFn, p->PortNumber);
    if (s->Config.BssType != STA_BSS_TYPE_INFRASTRUCTURE) {
      PER_LOG(1, "%s: BSS type is not Infra mode\n", kFn);
      break;
    }
    if (!PeriodicAssociated(s) || p->Vap == nullptr) {
      PER_LOG(1, "%s: Station is not connected yet so no need to enable the BMPS\n", kFn);
      break;
    }
    // The time must be stored before the mark. In the other order the timer could pair a new mark
    // with an old time and end the DHCP offload without the 200-ms settling time.
    s->IpAddressTime = PeriodicUptimeMs();
    InterlockedExchange((volatile LONG*)&s->HasIpAddress, 1);
    given_address = true;
    PER_LOG(1, "%s: Port %d have an IP address\n", kFn, p->PortNumber);
    channel = p->Vap->iv_bsschan;
    phymode = p->Vap->iv_cur_mode;
    PER_LOG(1, "%s: channel = %d, phymode = %d\n", kFn, ieee80211_chan_is_real(channel) ? channel->ic_ieee : 0,
            phymode);
    const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(adapter, MP_REG_GROUP_PROTOCOL);
    // From here on only the keep-alive is concerned; the address mark is already set. Parameter,
    // add and delete notifications have values 0 to 2 and pass, while the initial notification has
    // 3 and is left out.
    if (g3->keepAliveMethod != kKeepAliveMethodIp || row.Family != AF_INET || Type > MibDeleteInstance) continue;
    UCHAR address[4] = {};
    if (Type != MibDeleteInstance) RtlCopyMemory(address, row.Address, 4);
    // Repeated notifications for the same address do not configure the firmware again.
    if (RtlEqualMemory(address, p->CurrentIpv4Address, 4)) continue;
    RtlCopyMemory(p->CurrentIpv4Address, address, 4);
    if (wlan_config_keep_alive(p->Vap, 1, kKeepAliveMethodIp, g3->keepAliveInterval, address, address,
                               p->CurrentMacAddress) == 0)
      PER_LOG(1, "%s: wlan_config_keep_alive successfully mode = %d\n", kFn, kKeepAliveMethodIp);
    else
      PER_LOG(1, "%s: wlan_config_keep_alive faild mode = %d\n", kFn, kKeepAliveMethodIp);
  }
  // A concurrent access point follows the station's channel. The station's port (and the access point's, which
  // the station's handler looks up) stay in the list while the mutex is held: ports leave the list under it.
  if (given_address && first_station != nullptr && first_station->Vap != nullptr) {
    ieee80211_vap* vap = first_station->Vap;
    for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; i++) {
      const ieee80211_misc_event_table* t = vap->iv_misc_evtable[i];
      // A slot may be empty and a table may lack this handler, so both are tested. The argument
      // comes from the slot with the same index as the table.
      if (t != nullptr && t->misc_channel_switch != nullptr) t->misc_channel_switch(vap->iv_misc_arg[i], channel, phymode);
    }
  }
  KeReleaseMutex(&adapter->PortMutex, FALSE);
  MpFreeMemory(ifrow);
}

VOID MpDeregisterUnicastNotifyWorkItem(PVOID Context, NDIS_HANDLE WorkItem) {
  // Cancelling waits for notification callbacks in progress, so calling it from within such a
  // callback would deadlock; a work item runs it on a thread of its own. The context is the
  // notification handle itself.
  if (Context != nullptr) CancelMibChangeNotify2((HANDLE)Context);
  PER_LOG(1, "Workitem DeregisterUnicastNotifyHandle has been executed. \n");
  // The work item is freed by its own routine as the last step, so whoever queued it must not free
  // it too.
  NdisFreeIoWorkItem(WorkItem);
}

// ----- Device power mode -------------------------------------------------------------------------------------------
// An associated infrastructure station that neither saves power itself nor lets the platform manage its power
// keeps the device at full power; any other state lets the device's own power management run.
VOID StaUpdateDevicePowerMode(PSTATION Station) {
  PMP_PORT port = (PMP_PORT)Station;
  if (Station->Config.BssType != STA_BSS_TYPE_INFRASTRUCTURE) return;
  STA_CONNECT_CONTEXT& c = Station->ConnectContext;
  // The two states are read together under the lock, which is released before the hardware call.
  NdisAcquireSpinLock(&c.Lock);
  const bool associated = c.ConnectState == STA_CONN_STATE_READY_TO_ROAM && c.AssocState == STA_ASSOCIATED;
  NdisReleaseSpinLock(&c.Lock);
  // All three conditions must hold: an associated station with AutoPowerMgmt 0 and level 0 gets
  // full power, while the same station at level 24 does not.
  const bool full_power = associated && !port->AutoPowerMgmt && Station->Config.PowerSaveLevel == 0;
  Hw11SetDevicePowerMode((PNIC)port->Adapter->pNic, 0, full_power);
}

// ----- WMM power save ----------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11StartWmmPowerSave(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  station->Config.bkScanEnable = 0;
  station->Config.WmmPowerSaveActive = 1;
  StaWaitForStationScans(station);
  // The old level has to be saved before the next call replaces it. Start and stop should
  // alternate, because a second start would save whatever level is in force by then.
  station->Config.SavedPowerSaveLevel = station->Config.PowerSaveLevel;
  Sta11SetPowerSaveLevel(Port, kWmmPowerSaveLevel);
  // Without a vap only the station's settings change, and the call still succeeds.
  if (Port->Vap != nullptr) {
    wlan_pwrsave_force_sleep(Port->Vap, 1);
    wlan_set_param(Port->Vap, kVapParamWmmPowerSave, 1);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11StopWmmPowerSave(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  station->Config.WmmPowerSaveActive = 0;
  const auto* g2 = (const MpConfigGroup2*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_ROAMING);
  // The scan setting is taken from the configuration, not from a saved copy, so it returns to the
  // configured value whatever it was before the start.
  station->Config.bkScanEnable = g2->bkScanEnable != 0;
  Sta11SetPowerSaveLevel(Port, station->Config.SavedPowerSaveLevel);
  if (Port->Vap != nullptr) {
    // The reference keeps the node alive while the frame is sent and must be given back
    // afterwards.
    ieee80211_node* bss = ieee80211_ref_bss_node(Port->Vap);
    if (bss != nullptr) {
      ieee80211_send_nulldata(bss, 0);
      ieee80211_free_node(bss);
    }
    wlan_set_param(Port->Vap, kVapParamWmmPowerSave, 0);
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- BSSID queries -----------------------------------------------------------------------------------------------------
NDIS_STATUS StaGetCurrentBssid(PMP_PORT Port, UCHAR Bssid[6]) {
  // This is the answer for a port that is not a station, one that is not associated and one
  // without an active entry. Bssid is not written in these cases, so callers must look at the
  // status first.
  NDIS_STATUS status = NDIS_STATUS_INVALID_DEVICE_STATE;
  if (!StaIsStationPort(Port)) return status;
  PSTATION station = StaFromPort(Port);
  NdisAcquireSpinLock(&station->ConnectContext.Lock);
  ieee80211_scan_entry* entry = station->ConnectContext.ActiveAP;
  if (station->ConnectContext.AssocState == STA_ASSOCIATED && entry != nullptr) {
    // Copied while the lock is held, so the address comes from the entry that was just checked.
    wlan_scan_entry_copy_bssid(entry, Bssid);
    status = NDIS_STATUS_SUCCESS;
  }
  NdisReleaseSpinLock(&station->ConnectContext.Lock);
  return status;
}

BOOLEAN StaGetCurrentBssidForPort(PSTATION Station, UCHAR* Bssid) {
  ieee80211_vap* vap = Station->Port.Vap;
  if (vap == nullptr) return FALSE;
  // The source depends on the vap's mode: a station takes the BSSID of its active access point, an
  // ad hoc vap that of its own BSS node, and other modes have none to give. On FALSE the caller's
  // buffer is unchanged.
  if (vap->iv_opmode == IEEE80211_M_STA) return StaGetCurrentBssid(&Station->Port, Bssid) == NDIS_STATUS_SUCCESS;
  if (vap->iv_opmode != IEEE80211_M_IBSS) return FALSE;
  BOOLEAN copied = FALSE;
  NdisAcquireSpinLock(&Station->AdhocLock);
  if (Station->AdhocState == 4) {
    // The node is referenced, copied from and released within the lock, so the state tested above
    // still holds for the copy.
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    if (bss != nullptr) {
      RtlCopyMemory(Bssid, bss->ni_bssid, 6);
      ieee80211_free_node(bss);
      copied = TRUE;
    }
  }
  NdisReleaseSpinLock(&Station->AdhocLock);
  return copied;
}

// ----- Status records and logs -------------------------------------------------------------------------------------------
VOID StaIndicateDot11Status(PSTATION Station, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length) {
  PMP_PORT port = &Station->Port;
  // The record lives on the stack and is good only for the duration of the call below. Ports
  // marked as secondary are logged but not passed on.
  NDIS_STATUS_INDICATION ind;
  RtlZeroMemory(&ind, sizeof(ind));
  ind.Header.Type = 0x98;
  ind.Header.Revision = 1;
  ind.Header.Size = (USHORT)sizeof(ind);
  ind.SourceHandle = port->MiniportAdapterHandle;
  ind.PortNumber = port->PortNumber;
  ind.StatusCode = StatusCode;
  ind.RequestId = RequestId;
  ind.StatusBuffer = Buffer;
  ind.StatusBufferSize = Length;
  const ULONGLONG now = PeriodicUptimeMs();
  // Uptime is split into seconds and milliseconds: 61234 prints as 61.234.
  PER_LOG(1, "%d.%03d | %s: Port=%d StatusCode=%08X (%s)\n", (int)(now / 1000), (int)(now % 1000),
          "StaIndicateDot11Status", port->PortNumber, StatusCode, Dot11StatusName(StatusCode));
  if ((ULONG)StatusCode == 0x40030002u) ind.StatusBufferSize = 56;
  if (port->SecondaryPort == 0) Mp11IndicateIhvEvent(port, &ind);
  // The reason is a ULONG at offset 8, so the buffer must hold at least 12 bytes before it is
  // read.
  if ((ULONG)StatusCode == 0x40030008u && Buffer != nullptr && Length >= 12)
    PER_LOG(1, "%s: indication disassoc reason %d\n", "StaIndicateDot11Status", *(const ULONG*)((PUCHAR)Buffer + 8));
}

VOID StaLogConnectionFailure(PSTATION Station, ULONG FailureType) {
  static const PCSTR kNames[] = {"STA Connection Failure: Join Timeout", "STA Connection Failure: Auth Timeout",
                                 "STA Connection Failure: Assoc Timeout"};
  // The type is used as an index into the three names, so larger values are turned away before the
  // table is touched.
  if (FailureType > 2) {
    PER_LOG(1, "Failure type is not in the range %d -- %d\n", 0, 2);
    return;
  }
  NdisAcquireSpinLock(&Station->ConnectContext.Lock);
  ieee80211_scan_entry* entry = Station->ConnectContext.ActiveAP;
  // The signal strength is copied under the lock; afterwards the entry is only compared with null
  // to choose the message.
  const LONG rssi = entry != nullptr ? scan_entry_locked_read(entry, &ieee80211_scan_entry::se_rssi) : 0;
  NdisReleaseSpinLock(&Station->ConnectContext.Lock);
  if (entry != nullptr)
    PER_LOG(1, "%s, RSSI = %d\n", kNames[FailureType], rssi);
  else
    PER_LOG(1, "%s , Active AP is Null\n", kNames[FailureType]);
}

PCSTR StaPhyTypeToString(ULONG PhyMode) {
  // The mode is the index, so the order of the names is fixed and gaps must stay filled with
  // "unknown": 7 gives 11na_ht20 and 19 gives 11ac_ht80. Values from 25 up fall outside and are
  // unknown too.
  static const PCSTR kNames[] = {"unknown",        "11a",           "11b",           "11g",
                                 "unknown",        "108a",          "unknown",       "11na_ht20",
                                 "11ng_ht20",      "11na_ht40plus", "11na_ht40minus", "11ng_ht40plus",
                                 "11ng_ht40minus", "11ng_ht40",     "11na_ht40",     "11ac_ht20",
                                 "11ac_ht40plus",  "11ac_ht40minus", "11ac_ht40",    "11ac_ht80",
                                 "11ac_ht20_2g",   "11ac_ht40plus_2g", "11ac_ht40minus_2g", "11ac_ht40_2g",
                                 "11ac_ht80_2g"};
  return PhyMode < sizeof(kNames) / sizeof(kNames[0]) ? kNames[PhyMode] : "unknown";
}

PCSTR Sta11SsidToString(const UCHAR* Ssid, ULONG Length) {
  // One buffer per thread: valid until the thread's next call.
  thread_local char buffer[33];
  // At most 32 bytes are taken, which leaves index 32 of the 33-byte buffer for the terminator. A
  // null SSID or a length of 0 gives an empty string, and a zero byte within the SSID ends the
  // text early.
  const ULONG n = Ssid == nullptr ? 0 : Length > 32 ? 32 : Length;
  if (n != 0) std::memcpy(buffer, Ssid, n);
  buffer[n] = '\0';
  // Two calls within one log statement return the same pointer, so both places would show the
  // later SSID.
  return buffer;
}
