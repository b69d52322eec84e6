// Wi-Fi Direct discovery and listen state: the discover task (through the device port's engine, or as a plain scan
// on a client port), its abort and completion, the listen-state and background-discovery properties, and the BSS
// entries the device port reports while either discovery runs.
#include <cstring>

#include "core/log.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/osdev.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

// Turns parsed WDI messages into engine requests and turns what the engine reports back into WDI
// indications. Each request is flattened into one record whose lists lie behind its fixed part; a
// discover record lives until the engine call returns, while an accepted background record stays
// in the port for a later restore. DiscoverActive and BackgroundDiscoverActive are the shared
// state: the start paths raise them before calling the engine, and scan entries are passed on
// while either is set. Listen settings are remembered as the engine takes them, so that
// P2pWfdRestoreListenAndBackgroundDiscovery can replay them after a sleep.
#define DISC_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr ULONG kMaxListCount = 255;  // the records count their lists in 8 bits
// The result of a background request that does not get as far as the engine: wrong port type, no
// engine object, a message that does not parse, or no memory. As a signed value it is positive, so
// compare the result with NDIS_STATUS_SUCCESS and do not test its sign.
constexpr NDIS_STATUS kBgRefused = (NDIS_STATUS)0x3FFFFFF3;

// Discovery types 1 to 4 become the engine's 1, 2, 3, 5; anything else 0.
ULONG MapDiscoveryType(ULONG Type, PCSTR Function) {
  // Slot 0 only fills the table so that the WDI value can index it directly; WDI type 4, for
  // example, picks disc_type_scan_social_channels.
  static const ULONG kMap[] = {0, disc_type_scan_only, disc_type_find_only, disc_type_auto,
                               disc_type_scan_social_channels};
  if (Type >= 1 && Type <= 4) return kMap[Type];
  // An unknown type is logged and not refused: the 0 returned here goes into the record and on to
  // the engine.
  DISC_LOG(1, "[Warning] WDI %s:%d DiscoveryType == %d unknown\n", Function, __LINE__, Type);
  return 0;
}

// Scan and service-discovery types 1, 2, 3 become 0, 1, 2; anything else 0.
ULONG MapOneBased(ULONG Value) { return Value >= 1 && Value <= 3 ? Value - 1 : 0; }

// The result sizes the allocation and is then passed to FlattenChannels as Room, so the two must
// walk the same groups. Sub-lists of 200 and 100 channels sum to 300 and give 255, and the last 45
// channels are dropped.
ULONG CountChannels(const WDI_P2P_CHANNEL_GROUP* Groups, ULONG GroupCount) {
  ULONG n = 0;
  for (ULONG g = 0; g < GroupCount; g++)
    for (ULONG s = 0; s < Groups[g].SubListCount; s++) n += Groups[g].SubLists[s].ChannelCount;
  return n > kMaxListCount ? kMaxListCount : n;
}

// Every channel of every sub-list of every group, in order, as 16-bit numbers (at most Room).
VOID FlattenChannels(const WDI_P2P_CHANNEL_GROUP* Groups, ULONG GroupCount, PUSHORT Out, ULONG Room,
                     PCSTR LogFunction) {
  // n runs on across sub-lists and groups, so Room limits the whole output and not one sub-list.
  ULONG n = 0;
  for (ULONG g = 0; g < GroupCount; g++) {
    for (ULONG s = 0; s < Groups[g].SubListCount; s++) {
      const WDI_P2P_CHANNEL_SUBLIST& sub = Groups[g].SubLists[s];
      for (ULONG c = 0; c < sub.ChannelCount && n < Room; c++) {
        // The narrowing to 16 bits matches the two bytes per channel that the callers allocate.
        Out[n++] = (USHORT)sub.Channels[c];
        if (LogFunction != nullptr)
          DISC_LOG(2, " WDI %s:%d channel number = %d\n", LogFunction, __LINE__, sub.Channels[c]);
      }
    }
  }
}

// Surplus entries are dropped without an error. A plain cast to UCHAR would instead turn 300 into
// 44, and the stored count would no longer match the bytes laid out.
ULONG Capped(ULONG Count) { return Count > kMaxListCount ? kMaxListCount : Count; }

// A header that names only the port.
WDI_MESSAGE_HEADER PortHeader(PMP_PORT Port) {
  // The fields not set here stay zero, among them Status, which therefore reads as success.
  WDI_MESSAGE_HEADER h{};
  h.PortId = (USHORT)Port->PortNumber;
  return h;
}

}  // namespace

// ----- The discover task ---------------------------------------------------------------------------------------------
PP2P_DISCOVER_SCAN_PARAM P2PWdiParseDiscoverParams(PMP_PORT Port, const WDI_P2P_DISCOVER_PARAMETERS* Msg) {
  static const char kFn[] = "P2PWdiParseDiscoverParams";
  // The capped counts are taken once, before the allocation, because the size, the copy loops and
  // the 8-bit counts in the record must all agree.
  const ULONG channels = CountChannels(Msg->ChannelGroups, Msg->ChannelGroupCount);
  const ULONG ssids = Capped(Msg->SsidCount);
  const ULONG hashes = Capped(Msg->ServiceNameHashCount);
  // With 3 channels, 2 SSIDs, 1 hash and 10 bytes of vendor IEs, the lists take 6 + 72 + 6 + 10 =
  // 94 bytes behind the fixed part.
  const ULONG size = (ULONG)sizeof(P2P_DISCOVER_SCAN_PARAM) + channels * 2 + ssids * P2P_DISC_SSID_ENTRY_LEN +
                     hashes * WDI_P2P_SERVICE_NAME_HASH_LENGTH + Msg->VendorIesLength;
  // The zeroed allocation is what gives an absent list its null pointer and zero count: the
  // branches below fill in only the lists that are there.
  auto* p = (PP2P_DISCOVER_SCAN_PARAM)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), size);
  if (p == nullptr) {
    DISC_LOG(1, "[Warning] WDI %s:%d discover_scan_param == NULL \n", kFn, __LINE__);
    DISC_LOG(2, "<== %s \n", kFn);
    return nullptr;
  }
  p->DiscoveryType = MapDiscoveryType(Msg->DiscoverType, kFn);
  DISC_LOG(2, "WDI %s:%d DiscoveryType == %d \n", kFn, __LINE__, Msg->DiscoverType);
  // An unknown value ends up as 0, the same as type 1, so the warning that follows is the one sign
  // of the difference.
  p->ScanType = MapOneBased(Msg->ScanType);
  if (Msg->ScanType < 1 || Msg->ScanType > 3)
    DISC_LOG(1, "[Warning] WDI %s:%d ScanType == %d unknown\n", kFn, __LINE__, Msg->ScanType);
  DISC_LOG(2, "WDI %s:%d ScanType == %d\n", kFn, __LINE__, Msg->ScanType);
  p->ServiceDiscoveryType = MapOneBased(Msg->ServiceDiscoveryType);
  if (Msg->ServiceDiscoveryType == 3)
    DISC_LOG(1, "[Warning] WDI %s:%d ServiceDiscoveryType == %d not supported,ignored \n", kFn, __LINE__, 3);
  else if (Msg->ServiceDiscoveryType < 1 || Msg->ServiceDiscoveryType > 3)
    DISC_LOG(1, "[Warning] WDI %s:%d ServiceDiscoveryType == %d unknown\n", kFn, __LINE__, Msg->ServiceDiscoveryType);
  p->ActiveDwellTime = Msg->ActiveDwellTime;
  p->PassiveDwellTime = Msg->PassiveDwellTime;
  p->Timeout = Msg->TimeLimit;
  p->ForceScan = Msg->ForceScan != 0 ? 1 : 0;
  p->ScanRepeatCount = Msg->ScanRepeatCount;
  p->TimeBetweenScans = Msg->TimeBetweenScans;
  DISC_LOG(1,
           "[Info] WDI %s:%d, activeDwelltime :%d, passiveDwellTime :%d, forcescan :%d, scan_repeat :%d, "
           "timebetweenscan :%d, timeout :%llu\n",
           kFn, __LINE__, p->ActiveDwellTime, p->PassiveDwellTime, p->ForceScan, p->ScanRepeatCount,
           p->TimeBetweenScans, p->Timeout);

  // The write cursor. The order of the blocks below is the layout of the record, and each block
  // must advance the cursor by exactly the bytes counted for it in size. Channels come first
  // because they are stored as 16-bit values, and the end of the structure is suitably aligned for
  // them.
  PUCHAR next = (PUCHAR)(p + 1);
  if (channels == 0) {
    DISC_LOG(1, "[INFO] WDI %s:%d, no channel list\n", kFn, __LINE__);
  } else {
    p->Channels = (PUSHORT)next;
    p->ChannelCount = (UCHAR)channels;
    FlattenChannels(Msg->ChannelGroups, Msg->ChannelGroupCount, p->Channels, channels, nullptr);
    // A non-zero channel count proves that there is at least one group, so index 0 exists. The
    // first group's timing is taken even if its own sub-lists are empty and the channels come from
    // a later group.
    p->GroupWords[0] = Msg->ChannelGroups[0].ListenCycleDuration;
    p->GroupWords[1] = Msg->ChannelGroups[0].ListenActiveDuration;
    next += channels * 2;
  }
  if (ssids == 0) {
    DISC_LOG(1, "[Warning] WDI %s:%d pSsid == NULL\n", kFn, __LINE__);
  } else {
    p->Ssids = next;
    p->SsidCount = (UCHAR)ssids;
    for (ULONG i = 0; i < ssids; i++) {
      // The message library holds SSIDs to 32 bytes.
      const WDI_SSID_ENTRY& s = Msg->Ssids[i];
      const ULONG len = s.SsidLength;
      // The length is written with memcpy because the entry may be unaligned: three channels put
      // the first SSID 6 bytes behind the fixed part.
      std::memcpy(next, &len, 4);
      if (len != 0) std::memcpy(next + 4, s.Ssid, len);
      // The precision limits the print to the SSID's length, since a 32-byte SSID fills its entry
      // and leaves no terminator.
      DISC_LOG(2, "\tssid=%.*s\n", (int)len, (const char*)(next + 4));
      // Entries have a fixed stride whatever the SSID's length; an empty SSID still takes a whole
      // entry and counts as one.
      next += P2P_DISC_SSID_ENTRY_LEN;
    }
  }
  if (hashes != 0) {
    p->ServiceNameHashes = next;
    p->ServiceNameHashCount = (UCHAR)hashes;
    std::memcpy(next, Msg->ServiceNameHashes, hashes * WDI_P2P_SERVICE_NAME_HASH_LENGTH);
    // This loop does more than log: it moves the cursor past the hashes, and the vendor IEs are
    // written where it stops.
    for (ULONG i = 0; i < hashes; i++, next += WDI_P2P_SERVICE_NAME_HASH_LENGTH)
      DISC_LOG(2, "WDI %s:NameHash %02x%02x%02x%02x%02x%02x\n", kFn, next[0], next[1], next[2], next[3], next[4],
               next[5]);
  }
  DISC_LOG(2, "WDI %s: srv hash num %d\n", kFn, hashes);
  // The vendor IEs are the last block, so the cursor is not advanced after them. Their length is
  // kept in 32 bits and is not capped like the counts.
  if (Msg->VendorIesLength != 0) {
    p->VendorIes = next;
    p->VendorIesLength = Msg->VendorIesLength;
    std::memcpy(next, Msg->VendorIes, Msg->VendorIesLength);
  }
  DISC_LOG(2, "<== %s \n", kFn);
  // Every list has been copied, so the record no longer depends on the message, which the caller
  // may clean up first.
  return p;
}

// Success means only that the engine accepted the request; the end of the discovery is reported
// later through P2pWfdIndicateDiscoveryComplete. Params is borrowed: P2pWdiDiscover frees it as
// soon as this returns, so nothing may keep the list pointers placed in the request.
NDIS_STATUS P2pDevStartWdiTaskDiscover(PMP_PORT Port, const WDI_MESSAGE_HEADER* TaskHeader,
                                       PP2P_DISCOVER_SCAN_PARAM Params) {
  static const char kFn[] = "P2pDevStartWdiTaskDiscover";
  if (Port->PortType != WFDDEV_PORT) {
    DISC_LOG(1, "[ERROR] WDI %s:%d PortType %d \n", kFn, __LINE__, Port->PortType);
    return NDIS_STATUS_FAILURE;
  }
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // Kept for the completion indication, which must carry this task's header. It is read there only
  // while DiscoverActive is 1.
  dev->DiscoverTaskHeader = *TaskHeader;
  if (dev->P2pProtHandle == nullptr) {
    DISC_LOG(1, "[ERROR] WDI %s:%d, P2pProtHandle is NULL\n", kFn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  p2p_disc_scan_request req{};
  req.disc_type = Params->DiscoveryType;
  req.scan_flags = Params->ScanType;
  req.repeat_count = Params->ScanRepeatCount;
  req.disc_interval_ms = Params->TimeBetweenScans;
  req.max_active_dwell = Params->ActiveDwellTime;
  req.max_passive_dwell = Params->PassiveDwellTime;
  req.chans = Params->Channels;
  req.num_chans = Params->ChannelCount;
  req.ssids = Params->Ssids;
  req.num_ssids = Params->SsidCount;
  req.service_hashes = Params->ServiceNameHashes;
  req.num_service_hashes = Params->ServiceNameHashCount;
  req.timeout_ms = Params->Timeout;
  req.ie = Params->VendorIes;
  req.ie_len = Params->VendorIesLength;
  // Raised before the engine is called, so that what the engine reports during the call already
  // counts as this task's: with the flag at 0, scan entries could be dropped and a completion
  // would go out without the task's header. A refused request lowers it again.
  dev->DiscoverActive = 1;
  if (wlan_p2p_prot_disc_scan_request(dev->P2pProtHandle, &req) != 0) {
    DISC_LOG(1, "[Error] WDI %s:%d p2p_prot_start_disc_scan return failed! \n", kFn, __LINE__);
    dev->DiscoverActive = 0;
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// Past a successful parse every path reaches the two release calls at the end, whichever port type
// handled the task and whether or not it started. Keep it so when adding a port type: set status
// and fall through, do not return.
NDIS_STATUS P2pWdiDiscover(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd) {
  static const char kFn[] = "P2pWdiDiscover";
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  WDI_P2P_DISCOVER_PARAMETERS msg;
  if (WdiParseMessage(WDI_MSG_TASK_P2P_DISCOVER, length, body, &WdiDriverAllocator, &msg) != NDIS_STATUS_SUCCESS) {
    DISC_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  NDIS_STATUS status;
  PP2P_DISCOVER_SCAN_PARAM params = P2PWdiParseDiscoverParams(Port, &msg);
  if (params == nullptr) {
    DISC_LOG(1, "[Error] WDI %s:%d\n", kFn, __LINE__);
    status = NDIS_STATUS_RESOURCES;
  } else if (Port->PortType == WFDDEV_PORT) {
    status = P2pDevStartWdiTaskDiscover(Port, &Cmd->Header, params);
  } else if (Port->PortType == WFDCLIENT_PORT) {
    status = P2pClientStartWdiTaskDiscover(Port, &Cmd->Header, params);
  } else {
    DISC_LOG(1, "[Error] WDI %s:%d Invalid Port type\n", kFn, __LINE__);
    status = NDIS_STATUS_INVALID_PORT;
  }
  // Possible here because P2PWdiParseDiscoverParams copied what the record needs out of the
  // message.
  WdiCleanupMessage(WDI_MSG_TASK_P2P_DISCOVER, &WdiDriverAllocator, &msg);
  // Also reached with a null record, after a failed allocation.
  ieee80211_osdev_free(P2pWfdOsDev(Port), params);
  return status;
}

// Only asks the engine to stop. DiscoverActive and the saved task header are left alone, so that a
// completion event that follows still finds them and finishes the task. With another port type or
// no engine object there is nothing to stop, and the result is success all the same.
NDIS_STATUS P2pWfdAbortDiscover(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS*) {
  if (Port->PortType != WFDDEV_PORT) return NDIS_STATUS_SUCCESS;
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (dev->P2pProtHandle != nullptr) wlan_p2p_prot_disc_scan_abort(dev->P2pProtHandle);
  return NDIS_STATUS_SUCCESS;
}

VOID P2pWfdIndicateDiscoveryComplete(PMP_PORT Port, const void* Event) {
  DISC_LOG(1, "P2p discovery completed\n");
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // The header used when no discover task is active: it names the port and carries no task's
  // identity.
  WDI_MESSAGE_HEADER header = PortHeader(Port);
  if (dev->DiscoverActive == 1) {
    // The task's own header goes back with the engine's status in it, which ties the completion to
    // the request that began it. The event is read only in this branch.
    header = dev->DiscoverTaskHeader;
    header.Status = (NDIS_STATUS) static_cast<const p2p_prot_event_disc*>(Event)->status;
    // Cleared before the indication is sent, so that a new discover task started in answer to it
    // does not have its flag wiped.
    dev->DiscoverActive = 0;
  }
  // The message consists of the header alone.
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, nullptr, &header,
                    sizeof(header));
}

// ----- Listen state
// ----------------------------------------------------------------------------------------------------
NDIS_STATUS P2pWfdSetListenState(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd) {
  static const char kFn[] = "P2pWfdSetListenState";
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  WDI_LISTEN_STATE_PARAMETERS msg;
  if (WdiParseMessage(WDI_MSG_SET_P2P_LISTEN_STATE, length, body, &WdiDriverAllocator, &msg) != NDIS_STATUS_SUCCESS) {
    DISC_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  ULONG state;
  // The engine numbers the states in another order than WDI: 8 becomes 3, 16 becomes 1 and 24
  // becomes 2. The engine's value is the one kept in the port, where 0 also tells the restore that
  // there is nothing to switch on.
  switch (msg.ListenState) {
    case 0:
      state = 0;
      break;
    case 8:
      state = 3;
      break;  // passive
    case 16:
      state = 1;
      break;
    case 24:
      state = 2;
      break;
    default:
      // An unknown state is refused before the channel or the timing is touched, so the earlier
      // listen setting stays in force.
      WdiCleanupMessage(WDI_MSG_SET_P2P_LISTEN_STATE, &WdiDriverAllocator, &msg);
      DISC_LOG(1, "[ERROR] WDI  %s:%d ,unknown listen state\n", kFn, __LINE__);
      return NDIS_STATUS_INVALID_DATA;
  }
  // P2pWfdDevice is a plain cast and the port type is not checked here, so Port must be the device
  // port.
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  if (prot == nullptr) {
    // Between a suspend and its resume the port has no engine object to take the state.
    WdiCleanupMessage(WDI_MSG_SET_P2P_LISTEN_STATE, &WdiDriverAllocator, &msg);
    DISC_LOG(1, "[ERROR] WDI %s:%d, P2pProtHandle is NULL\n", kFn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  DISC_LOG(1, "[Info] WDI , new listen state %d\n", state);
  // Bit 1 of Present says that the message carries a channel; without it the earlier channel
  // stays.
  const bool hasChannel = (msg.Present & (1u << 1)) != 0;
  if (hasChannel) {
    // The channel is remembered only once the engine has taken it, so a refused one is not
    // replayed after a sleep. A refusal does not end the request: timing and state are still
    // applied, and the returned status is that of the state alone.
    if (wlan_p2p_prot_set_listen_channel(prot, (uint8_t)msg.Channel.ChannelNumber) == STATUS_SUCCESS)
      P2pWfdDevice(Port)->ListenChannel = (UCHAR)msg.Channel.ChannelNumber;
    DISC_LOG(1, "[Info] WDI , listen channel :  %d\n", msg.Channel.ChannelNumber);
  }
  // Timing is taken only when the active time is non-zero and fits in the cycle. Active 100 in a
  // cycle of 300 is applied; active 300 in a cycle of 100 is passed over and the earlier timing
  // stays. A non-zero active time is also how the restore knows that a timing was given.
  if (msg.ListenActiveTime != 0 && msg.ListenActiveTime <= msg.ListenCycleTime) {
    wlan_p2p_prot_set_listen_state(prot, (uint16_t)msg.ListenCycleTime, (uint16_t)msg.ListenActiveTime);
    P2pWfdDevice(Port)->ListenCycleTime = (USHORT)msg.ListenCycleTime;
    P2pWfdDevice(Port)->ListenActiveTime = (USHORT)msg.ListenActiveTime;
    DISC_LOG(1, "[Info] WDI , listen cycle time %d, active time: %d\n", msg.ListenCycleTime, msg.ListenActiveTime);
  } else if (state == 3) {
    // This only logs: passive listening is still requested below, with whatever timing the engine
    // already has.
    DISC_LOG(1, "[ERROR] WDI  %s:%d ,passive listen state, but listen cycle %d, avtive time: %d\n", kFn, __LINE__,
             msg.ListenCycleTime, msg.ListenActiveTime);
  }
  WdiCleanupMessage(WDI_MSG_SET_P2P_LISTEN_STATE, &WdiDriverAllocator, &msg);
  // The state goes last, so that the engine has the new channel and timing before it is told to
  // listen.
  const NDIS_STATUS status = (NDIS_STATUS)wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, state);
  // Stored only on success, so the restore replays a state that the engine has accepted before.
  if (status == NDIS_STATUS_SUCCESS) P2pWfdDevice(Port)->ListenState = state;
  return status;
}

// ----- Background discovery
// --------------------------------------------------------------------------------------------
namespace {
// The engine copies the request into its own record.
NDIS_STATUS StartBackgroundPasses(PP2P_WFD_DEVICE Dev, const P2P_BG_DISCOVER_PARAM* P) {
  // The caller must have checked that the engine object exists. Both the first start and the
  // restart after a sleep build their request here, so a field added to the record has to be
  // carried over here to reach either.
  p2p_bg_disc_request req{};
  req.disc_type = P->DiscoveryType;
  req.scan_flags = P->ScanType;
  // The platform's device visibility timeout serves as the engine's interval.
  req.interval_ms = P->DeviceVisibilityTimeout;
  req.chans = P->Channels;
  req.num_chans = P->ChannelCount;
  req.dev_addrs = P->DeviceFilters;
  req.num_dev_addrs = P->DeviceFilterCount;
  req.service_hashes = P->ServiceNameHashes;
  req.num_service_hashes = P->ServiceNameHashCount;
  req.ie = P->VendorIes;
  req.ie_len = P->VendorIesLength;
  return (NDIS_STATUS)p2p_prot_start_bg_disc_scan(Dev->P2pProtHandle, &req);
}

// The port's background discovery ends: nothing runs it again, its kept request goes.
VOID ForgetBackgroundDiscovery(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  dev->BackgroundDiscoverActive = 0;
  ieee80211_osdev_free(P2pWfdOsDev(Port), dev->BackgroundDiscoverRequest);
  // The pointer must be cleared with the free, because the next start frees whatever it finds here
  // and a stop may follow a drop.
  dev->BackgroundDiscoverRequest = nullptr;
}
}  // namespace

NDIS_STATUS p2pWfdStartBackgroundDiscovery(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd) {
  static const char kFn[] = "p2pWfdStartBackgroundDiscovery";
  DISC_LOG(2, "==> %s \n", kFn);
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // Stands until the engine itself is asked, so every earlier way out returns it.
  NDIS_STATUS status = kBgRefused;
  WDI_BACKGROUND_DISCOVERY_PARAMETERS msg{};
  // Tells the release code below whether there is a message to clean up; it stays false when the
  // port type or the engine check fails.
  bool parsed = false;
  PP2P_BG_DISCOVER_PARAM p = nullptr;
  if (Port->PortType != WFDDEV_PORT) {
    DISC_LOG(1, "[ERROR] WDI %s:%d PortType %d \n", kFn, __LINE__, Port->PortType);
  } else if (dev->P2pProtHandle == nullptr) {
    DISC_LOG(1, "[ERROR] WDI %s:%d P2pProtHandle NULL \n", kFn, __LINE__);
  } else {
    ULONG length = 0;
    const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
    parsed = WdiParseMessage(WDI_MSG_SET_P2P_START_BACKGROUND_DISCOVERY, length, body, &WdiDriverAllocator, &msg) ==
             NDIS_STATUS_SUCCESS;
    if (!parsed) DISC_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
  }
  if (parsed) {
    // Each optional list has its bit in Present: channels 0x1, device filters 0x2, hashes 0x4,
    // vendor IEs 0x8. A list whose bit is clear counts as empty whatever its count field holds, so
    // it takes no room and keeps its null pointer.
    const ULONG channels = (msg.Present & 0x1) ? CountChannels(msg.ChannelGroups, msg.ChannelGroupCount) : 0;
    const ULONG filters = (msg.Present & 0x2) ? Capped(msg.DeviceFilterCount) : 0;
    const ULONG hashes = (msg.Present & 0x4) ? Capped(msg.ServiceNameHashCount) : 0;
    const ULONG ies = (msg.Present & 0x8) ? msg.VendorIesLength : 0;
    // The same single-allocation scheme as the discover record, with 6-byte device addresses in
    // place of the SSIDs: 2 channels and 3 filters, for example, add 4 + 18 = 22 bytes.
    const ULONG size = (ULONG)sizeof(P2P_BG_DISCOVER_PARAM) + channels * 2 + filters * 6 +
                       hashes * WDI_P2P_SERVICE_NAME_HASH_LENGTH + ies;
    p = (PP2P_BG_DISCOVER_PARAM)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), size);
    if (p == nullptr) DISC_LOG(1, "[Warning] WDI %s:%d disc_scan_param == NULL \n", kFn, __LINE__);
    if (p != nullptr) {
      p->DiscoveryType = MapDiscoveryType(msg.DiscoverType, kFn);
      // The service discovery type is only checked for the log; the record has no field for it.
      if (msg.ServiceDiscoveryType == 3)
        DISC_LOG(1, "[Error] WDI %s:%d ServiceDiscoveryType == %d not supported,ignored \n", kFn, __LINE__, 3);
      else if (msg.ServiceDiscoveryType < 1 || msg.ServiceDiscoveryType > 3)
        DISC_LOG(1, "[Warning] WDI %s:%d ServiceDiscoveryType == %d unknown\n", kFn, __LINE__,
                 msg.ServiceDiscoveryType);
      p->DeviceVisibilityTimeout = msg.DeviceVisibilityTimeout;
      // The cursor follows the order channels, filters, hashes, vendor IEs, again with the 16-bit
      // channels first for their alignment.
      PUCHAR next = (PUCHAR)(p + 1);
      if (channels != 0) {
        p->Channels = (PUSHORT)next;
        p->ChannelCount = (UCHAR)channels;
        FlattenChannels(msg.ChannelGroups, msg.ChannelGroupCount, p->Channels, channels, kFn);
        // Channels were counted, so the first group exists; its timing stands for all groups.
        p->ListenCycleDuration = msg.ChannelGroups[0].ListenCycleDuration;
        p->ListenActiveDuration = msg.ChannelGroups[0].ListenActiveDuration;
        next += channels * 2;
      }
      if (filters != 0) {
        p->DeviceFilters = next;
        p->DeviceFilterCount = (UCHAR)filters;
        std::memcpy(next, msg.DeviceFilters, filters * 6);
        next += filters * 6;
      }
      if (hashes != 0) {
        p->ServiceNameHashes = next;
        p->ServiceNameHashCount = (UCHAR)hashes;
        std::memcpy(next, msg.ServiceNameHashes, hashes * WDI_P2P_SERVICE_NAME_HASH_LENGTH);
        next += hashes * WDI_P2P_SERVICE_NAME_HASH_LENGTH;
      }
      if (ies != 0) {
        p->VendorIes = next;
        p->VendorIesLength = ies;
        std::memcpy(next, msg.VendorIes, ies);
      }
      DISC_LOG(1,
               "[Info] WDI %s:%d, listen_active_duration :%d, listen_cycle_duration :%d, dev_visibility_timeout :%d, "
               "scan_repeat :%d, num_in_chan_list :%d, num_in_device_filter_list :%d, num_in_hash_list :%d, "
               "scan_type :%d\n",
               kFn, __LINE__, p->ListenActiveDuration, p->ListenCycleDuration, (ULONG)p->DeviceVisibilityTimeout, 0,
               channels, filters, hashes, p->ScanType);
      // Raised before the engine starts, as with the discover task, so that scan entries heard
      // during the call are not dropped.
      dev->BackgroundDiscoverActive = 1;
      status = StartBackgroundPasses(dev, p);
      if (status != NDIS_STATUS_SUCCESS) {
        DISC_LOG(1, "[Error] WDI %s:%d p2p_prot_start_bg_disc_scan return failed! \n", kFn, __LINE__);
        dev->BackgroundDiscoverActive = 0;
      } else {
        // Kept for the engine object a resume makes; the one it replaces goes.
        ieee80211_osdev_free(P2pWfdOsDev(Port), dev->BackgroundDiscoverRequest);
        // The record now belongs to the port. Clearing p below keeps the common free at the end
        // from releasing it; after a failed start p is still set and is released there.
        dev->BackgroundDiscoverRequest = p;
        p = nullptr;
      }
    }
    WdiCleanupMessage(WDI_MSG_SET_P2P_START_BACKGROUND_DISCOVERY, &WdiDriverAllocator, &msg);
    ieee80211_osdev_free(P2pWfdOsDev(Port), p);
  }
  DISC_LOG(2, "<== %s \n", kFn);
  return status;
}

// The stop message has no parameters to read, so only the port is needed.
NDIS_STATUS p2pWfdStopBackgroundDiscovery(PMP_PORT Port) {
  static const char kFn[] = "p2pWfdStopBackgroundDiscovery";
  if (Port->PortType != WFDDEV_PORT) {
    DISC_LOG(1, "[ERROR] WDI %s:%d PortType %d \n", kFn, __LINE__, Port->PortType);
    return kBgRefused;
  }
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (dev->P2pProtHandle == nullptr) {
    DISC_LOG(1, "[ERROR] WDI %s:%d P2pProtHandle NULL \n", kFn, __LINE__);
    return kBgRefused;
  }
  // The port gives up its record and flag before the engine is asked. The engine works from its
  // own copy, so it does not need this record to stop, and even if its stop fails the restore will
  // not start this discovery again.
  ForgetBackgroundDiscovery(Port);
  NDIS_STATUS status = p2p_prot_stop_bg_disc_scan(dev->P2pProtHandle);
  if (status != NDIS_STATUS_SUCCESS)
    DISC_LOG(1, "[Error] WDI %s:%d p2p_prot_start_bg_disc_scan return failed! \n", kFn, __LINE__);
  return status;
}

VOID P2pWfdDropBackgroundDiscovery(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // Logged only if a discovery was really running; the cleanup below is done either way, so the
  // call can be repeated.
  if (dev->BackgroundDiscoverActive != 0)
    DISC_LOG(1, "[Error] WDI %s: Port(%u): background discovery ended, the engine cannot run it again\n",
             "P2pWfdDropBackgroundDiscovery", Port->PortNumber);
  ForgetBackgroundDiscovery(Port);
}

// Replays the remembered settings in the order P2pWfdSetListenState uses: channel, timing, then
// state. Background discovery follows, once the listen setting is in place.
VOID P2pWfdRestoreListenAndBackgroundDiscovery(PMP_PORT Port, BOOLEAN BackgroundKept) {
  static const char kFn[] = "P2pWfdRestoreListenAndBackgroundDiscovery";
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  ieee80211_p2p_prot* prot = dev->P2pProtHandle;
  // Without an engine object the background discovery is given up, but the listen settings stay in
  // the port for a later restore.
  if (prot == nullptr) {
    P2pWfdDropBackgroundDiscovery(Port);
    return;
  }
  // Zero means that no channel was ever accepted, and the engine's own choice is left alone.
  if (dev->ListenChannel != 0) wlan_p2p_prot_set_listen_channel(prot, dev->ListenChannel);
  if (dev->ListenActiveTime != 0) wlan_p2p_prot_set_listen_state(prot, dev->ListenCycleTime, dev->ListenActiveTime);
  if (dev->ListenState != 0) {
    const NTSTATUS rc = wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, dev->ListenState);
    DISC_LOG(1, "[Info] WDI %s: listen state %u again: 0x%x\n", kFn, dev->ListenState, (ULONG)rc);
    // A state that the engine refuses is forgotten, so the port does not go on claiming to listen
    // and a later restore does not try it again.
    if (rc != STATUS_SUCCESS) dev->ListenState = 0;
  }
  // When the engine kept its request it resumes by itself, and a start here would ask for the same
  // discovery twice. The flag stays set, so scan entries are still reported.
  if (dev->BackgroundDiscoverActive == 0 || BackgroundKept) return;
  // A missing request counts as a failed start; the order of the two tests keeps a null record out
  // of StartBackgroundPasses.
  if (dev->BackgroundDiscoverRequest == nullptr ||
      StartBackgroundPasses(dev, dev->BackgroundDiscoverRequest) != NDIS_STATUS_SUCCESS) {
    P2pWfdDropBackgroundDiscovery(Port);
    return;
  }
  DISC_LOG(1, "[Info] WDI %s: background discovery runs again\n", kFn);
}

// ----- BSS entries while discovery runs ----------------------------------------------------------------------------
VOID P2pWfdNotifyScanEntryUpdate(PMP_PORT Port, PVOID ScanEntry, ULONG) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  auto* entry = (ieee80211_scan_entry*)ScanEntry;
  // Entries heard while neither discovery runs are dropped before the lock and the copy cost
  // anything.
  if (entry == nullptr || (dev->DiscoverActive == 0 && dev->BackgroundDiscoverActive == 0)) return;
  // The intake may replace the entry's frame at any time: its length, bytes, subtype and BSSID are read from the one
  // frame the view holds.
  wlan_scan_entry_lock(entry);
  // The frame is copied under the entry's lock into a buffer from the radio's allocator; the
  // length comes from the copy routine, which asks for the memory it needs.
  const scan_entry_frame_copy heard =
      scan_entry_copy_frame(entry, [&](ULONG n) { return ieee80211_osdev_zalloc(P2pWfdOsDev(Port), n); });
  const bool copied = heard.data != nullptr;
  // Signal strength and channel are read under the same lock as the frame, so that they belong
  // together.
  const LONG rssi = wlan_scan_entry_rssi(entry);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(entry);
  // The lock is given up before the indication is built and sent, which needs only the copy and
  // the values read above.
  wlan_scan_entry_unlock(entry);
  // Without a copy there is no indication for this update. An entry with no channel is reported as
  // channel 0.
  if (copied)
    P2pWfdWdiScanBssEntryListIndication(Port, rssi, chan != nullptr ? chan->ic_ieee : 0, heard.bssid, heard.subtype,
                                        heard.data, heard.len);
  // Freed only after the indication, which reads the copied frame.
  ieee80211_osdev_free(P2pWfdOsDev(Port), heard.data);
}

VOID P2pWfdWdiScanBssEntryListIndication(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid, ULONG Subtype,
                                         const UCHAR* Frame, ULONG FrameLength) {
  static const char kFn[] = "P2pWfdWdiScanBssEntryListIndication";
  PPORT_BSS_ENTRY e = PortConstructBssEntry(Port, Rssi, Channel, Bssid, Subtype, Frame, FrameLength);
  if (e == nullptr) {
    DISC_LOG(1, " %s fail to construct the BssEntry\n", kFn);
    return;
  }
  // The parameters point into the constructed entry, so it must live until the message has been
  // generated.
  WDI_BSS_LIST_PARAMETERS params{&e->Entry, 1};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The generator is told to leave room for a message header in front of the generated data; the
  // header is written there afterwards, and buffer and length then cover the whole message.
  if (WdiGenerateMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator,
                         &length, &buffer) != NDIS_STATUS_SUCCESS) {
    DISC_LOG(1, " %s fail to generate indication buffer\n", kFn);
  } else {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    *header = PortHeader(Port);
    WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, nullptr, buffer, length);
    // The buffer is released as soon as the indication call returns, so the receiver must be done
    // with it by then.
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  // Reached whether or not the message could be generated, so the entry is released on both paths.
  PortFreeBssEntry(e);
}
