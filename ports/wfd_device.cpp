// The Wi-Fi Direct device port: its record, allocation with the engine's device object and vap, stop, reset,
// suspend and resume (with the advertised identity saved across the engine object's deletion), the engine's
// device-event callback, the unsafe channel list and the port's vap event tables.
#include "ports/wfd_device.h"

#include <cstdarg>
#include <utility>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/channel.h"
#include "umac/core/osdev.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"

namespace {

#define WFD_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

// Both values are the frame kind handed to the engine's wlan_p2p_prot_get_app_ie and
// wlan_p2p_prot_set_app_ie. Suspend and resume must use the same kind for the same saved buffer,
// or a probe request IE would come back in probe responses.
constexpr ULONG kAppIeProbeRequest = 0;
constexpr ULONG kAppIeProbeResponse = 2;
constexpr ULONG kNoVapId = 255;

// Used for log lines, so they can print a port whose vap was not made or is already deleted: such
// a port shows 255 instead of reading through a null vap.
ULONG VapId(PMP_PORT Port) { return Port->Vap != nullptr ? Port->Vap->iv_unit : kNoVapId; }

// ----- Vap event tables ------------------------------------------------------------------------------------------
void OsReceivePacket(void* arg, ...) {
  // The arguments are untyped here, so they must be pulled in the order and with the widths the
  // engine pushes them: a pointer, then two ULONGs. A changed type or order would misread all that
  // follow it.
  va_list ap;
  va_start(ap, arg);
  auto* frame = va_arg(ap, mgmt_buf*);
  ULONG type = va_arg(ap, ULONG);
  ULONG subtype = va_arg(ap, ULONG);
  va_end(ap);
  WFD_LOG(2, "%s: Rx packet type=0x%x, subtype=0x%x, status=%d, do nothing.\n", "P2pWfdReceivePacket", type, subtype,
          0);
  // The handler is the frame's last holder. The device port passes no received frames up, so
  // without this free each one would leak.
  if (frame != nullptr) mgmt_buf_free(frame);
}

void OsCompleteFrameWithError(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  PVOID frame = va_arg(ap, PVOID);
  va_end(ap);
  Port11OsCompleteFrameWithError((PMP_PORT)arg, frame);
}

void MiscCountryChanged(void* arg, const char*) {
  auto* dev = P2pWfdDevice((PMP_PORT)arg);
  // The engine object is absent between suspend and resume and after a failed creation, so a
  // country change that arrives then is dropped.
  if (dev->P2pProtHandle != nullptr) wlan_p2p_prot_country_changed(dev->P2pProtHandle);
}

void WfdScanEntryUpdate(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  PVOID entry = va_arg(ap, PVOID);
  ULONG is_new = va_arg(ap, ULONG);
  va_end(ap);
  P2pWfdNotifyScanEntryUpdate((PMP_PORT)arg, entry, is_new);
}

void MiscUnsafeChannels(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  const UCHAR* channels = va_arg(ap, const UCHAR*);
  ULONG count = va_arg(ap, ULONG);
  // A UCHAR cannot travel through variable arguments as itself, so the best channel is read as a
  // ULONG and narrowed at the call. FALSE marks the list as a new one, which makes
  // P2pWfdSetUnsafeChannels store it for a later resume as well as pass it to the engine.
  ULONG best = va_arg(ap, ULONG);
  va_end(ap);
  if (arg != nullptr) P2pWfdSetUnsafeChannels((PMP_PORT)arg, channels, count, (UCHAR)best, FALSE);
}

// ----- Creation ---------------------------------------------------------------------------------------------------
bool AllZero(const UCHAR* p, ULONG n) {
  for (ULONG i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// Makes the engine's device object and sets up its vap for this port; the vap, or null.
// Every group-owner port's object, its group running or not, looks up the services the device advertises in the
// device's object: it follows the object as the device port creates it, and is unlinked before the object is freed.
VOID LinkGroupOwners(PMP_PORT Port, ieee80211_p2p* Device) {
  // With a device object this links the group-owner ports to it; with null it unlinks them. A
  // group-owner port therefore holds a pointer into an object it does not own, and
  // P2pWfdDeleteProtocolObject has to make the null call before deleting that object.
  PADAPTER a = Port->Adapter;
  if (a == nullptr || a->PortListLock == nullptr) return;
  LOCK_STATE_EX state;
  // The read lock keeps ports from entering or leaving the list during the walk. It also raises
  // the processor to DISPATCH_LEVEL, so whatever Ap11GoLinkDevice does must not wait or touch
  // pageable memory.
  NdisAcquireRWLockRead(a->PortListLock, &state, 0);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    auto p = (PMP_PORT)a->PortList[i];
    // Slots of the list can be empty, and the device port itself may already be in it.
    if (p != nullptr && p != Port && p->PortType == WFDGO_PORT) Ap11GoLinkDevice(p, Device);
  }
  NdisReleaseRWLock(a->PortListLock, &state);
}

// Runs both at allocation and at each resume, and returns the new vap without storing it: the
// callers set Port->Vap. Scn, Adapter and AllocatedMacAddress must be filled in first. A null
// return can still leave P2pProtHandle set, when the engine made its object but no vap;
// P2pWfd11FreePort cleans that case up.
ieee80211_vap* P2pCreateWlanInterface(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  wlan_p2p_create_params params{};
  const wlan_p2p_create_params* with = nullptr;
  // An all-zero address means none was asked for. The engine then gets a null parameter block
  // rather than a block with a zero address in it.
  if (!AllZero(Port->AllocatedMacAddress, 6)) {
    RtlCopyMemory(params.mac, Port->AllocatedMacAddress, 6);
    with = &params;
  }
  // The lock and queue come before anything that can fail or call back. P2pWfdDevEventHandler is
  // registered by the create call below and its completion path works on action frames, and
  // P2pWfd11FreePort frees this lock even when the creation failed.
  NdisAllocateSpinLock(&dev->ActionFrameLock);
  dev->ActionFrameQueue.First = nullptr;
  // An empty queue has Last pointing at First itself, so an append can write through Last without
  // a special case for the first frame.
  dev->ActionFrameQueue.Last = &dev->ActionFrameQueue.First;
  dev->ActiveActionFrame = nullptr;

  if (Port->Scn == nullptr) return nullptr;
  dev->P2pProtHandle = wlan_p2p_prot_create(Port->Scn, with, Port, P2pWfdDevEventHandler);
  if (dev->P2pProtHandle == nullptr) return nullptr;
  // The link is made before the vap is checked, so after a null vap the group owners already point
  // at this object. They are unlinked when P2pWfdDeleteProtocolObject removes it.
  LinkGroupOwners(Port, wlan_p2p_prot_get_p2p_device(dev->P2pProtHandle));
  ieee80211_vap* vap = wlan_p2p_get_vap(wlan_p2p_prot_get_p2p_device(dev->P2pProtHandle));
  if (vap == nullptr) return nullptr;

  // The vap keeps the debug mask the engine gave it: the engine's machine prints with it on its own thread from
  // the creation on, and the mask is no field that thread may see change.
  wlan_vap_set_os_handle(vap, Port);
  wlan_vap_register_event_handlers(vap, &P2pWfdVapOsEvents);
  wlan_vap_register_misc_event_handlers(vap, Port, &P2pWfdVapMiscEvents);
  wlan_set_desired_phymode(vap, P2P_WFD_VAP_PHYMODE);
  // The vap's data-path state (MpInitializeVapTxrx) waits until the port record carries the data path's view
  // of it: the device port moves no data frames.
  return vap;
}

// Must run while the vap still exists, with the same port and table that P2pCreateWlanInterface
// registered. A failure is logged and the teardown goes on.
VOID UnregisterMiscEvents(PMP_PORT Port) {
  if (Port->Vap == nullptr) return;
  int rc = wlan_vap_unregister_misc_event_handlers(Port->Vap, Port, &P2pWfdVapMiscEvents);
  if (rc != 0)
    WFD_LOG(0, "%s: Port=%d wlan_vap_unregister_misc_event_handlers() failed handler=%p,%p rc=%08X\n",
            "P2pWfdUnregisterMiscEvents", Port->PortNumber, (PVOID)P2pWfdVapMiscEvents.misc_vap_pause_resume,
            (PVOID)P2pWfdVapMiscEvents.misc_country_changed, (ULONG)rc);
}

// Saves the engine's application IEs of one frame kind.
VOID SaveAppIe(PMP_PORT Port, ULONG Kind, PUCHAR* Saved, ULONG* SavedLength) {
  auto* prot = P2pWfdDevice(Port)->P2pProtHandle;
  uint32_t size = 0;
  // The first call has no buffer and asks for the size: the engine answers with
  // NDIS_STATUS_BUFFER_OVERFLOW and the length needed. An IE of 37 bytes gives size 37, a 37-byte
  // buffer, and a second call that fills it. Another status, or size 0, means there is nothing to
  // read, and the earlier saved copy stays as it was.
  if (wlan_p2p_prot_get_app_ie(prot, Kind, nullptr, &size, 0) != (NTSTATUS)NDIS_STATUS_BUFFER_OVERFLOW || size == 0)
    return;
  auto* buf = (PUCHAR)MpAllocateMemory(Port->MiniportAdapterHandle, size, P2P_WFD_DEVICE_TAG, 16, "P2pWfdPreSuspend",
                                       __LINE__, 0);
  if (buf == nullptr) return;
  uint32_t len = size;
  if (wlan_p2p_prot_get_app_ie(prot, Kind, buf, &len, size) == 0) {
    // The older copy is given up after the new one has been read in full, so a failed second read
    // leaves the previous pointer and length still matching each other.
    MpFreeMemory(*Saved);
    *Saved = buf;
    *SavedLength = len;
  } else {
    MpFreeMemory(buf);
  }
}

// The caller must have checked that the engine object exists. The saved copy is used up whether or
// not the engine accepts it, and clearing pointer and length keeps FreeSaved from freeing the same
// buffer again.
VOID RestoreAppIe(PMP_PORT Port, ULONG Kind, PUCHAR* Saved, ULONG* SavedLength) {
  if (*Saved == nullptr || *SavedLength == 0) return;
  wlan_p2p_prot_set_app_ie(P2pWfdDevice(Port)->P2pProtHandle, Kind, *Saved, *SavedLength);
  MpFreeMemory(*Saved);
  *Saved = nullptr;
  *SavedLength = 0;
}

// Two allocators are in play: the secondary device types and the background request go back to the
// engine's osdev allocator, the IE copies to MpFreeMemory. Each pointer is nulled after its free,
// so a second call finds nothing left.
VOID FreeSaved(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  ieee80211_osdev_free(P2pWfdOsDev(Port), dev->SavedSecondaryDeviceTypes);
  dev->SavedSecondaryDeviceTypes = nullptr;
  dev->SavedSecondaryDeviceTypeCount = 0;
  ieee80211_osdev_free(P2pWfdOsDev(Port), dev->BackgroundDiscoverRequest);
  dev->BackgroundDiscoverRequest = nullptr;
  // The pairs hold the addresses of the record's fields, so writing through ie and len clears the
  // record and not a copy.
  for (auto [ie, len] : {std::pair{&dev->SavedProbeRequestIe, &dev->SavedProbeRequestIeLength},
                         std::pair{&dev->SavedProbeResponseIe, &dev->SavedProbeResponseIeLength}}) {
    MpFreeMemory(*ie);
    *ie = nullptr;
    *len = 0;
  }
}

}  // namespace

// The value-initialised table leaves the entries not set here null. The device port answers just
// receive and failed completion, as it moves no data frames.
const ieee80211_os_event_table P2pWfdVapOsEvents = [] {
  ieee80211_os_event_table t{};
  t.os_receive_data = OsReceivePacket;
  t.os_complete_frame_with_error = OsCompleteFrameWithError;
  return t;
}();

const ieee80211_misc_event_table P2pWfdVapMiscEvents = [] {
  ieee80211_misc_event_table t{};
  t.misc_country_changed = MiscCountryChanged;
  t.misc_scan_entry_update = WfdScanEntryUpdate;
  t.misc_unsafe_channels = MiscUnsafeChannels;
  return t;
}();

// Null when the port has no radio, which happens when the adapter had no NIC object at allocation.
NIC_DEV* P2pWfdOsDev(PMP_PORT Port) { return Port->Scn != nullptr ? Port->Scn->ic_osdev : nullptr; }

// ----- Allocation and the port base's entry points -----------------------------------------------------------------
NDIS_STATUS P2pWfd11AllocatePort(PADAPTER Adapter, const UCHAR* MacAddress, PMP_PORT* Port) {
  static const char kFn[] = "P2pWfd11AllocatePort";
  *Port = nullptr;
  auto* dev = (PP2P_WFD_DEVICE)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(P2P_WFD_DEVICE),
                                                P2P_WFD_DEVICE_TAG, 16, kFn, __LINE__, 0);
  if (dev == nullptr) {
    WFD_LOG(0, "%s: Failed to allocate memory for MP_PORT\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  // Later code relies on the zeros: a null P2pProtHandle and Vap mean not created, null saved
  // pointers mean nothing to restore or free, and a zero address means none was asked for.
  RtlZeroMemory(dev, sizeof(*dev));
  // Handed out even when the interface is not made: the port base frees what it was given.
  PMP_PORT port = &dev->Port;
  *Port = port;
  // These fields are set before P2pCreateWlanInterface because it reads the radio, the adapter's
  // port list and the requested address from the port.
  port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
  port->Adapter = Adapter;
  PNIC nic = (PNIC)Adapter->pNic;
  port->Scn = nic != nullptr ? (ieee80211_radio*)Hw11GetScn(nic) : nullptr;
  if (MacAddress != nullptr) RtlCopyMemory(port->AllocatedMacAddress, MacAddress, 6);
  ieee80211_vap* vap = P2pCreateWlanInterface(port);
  if (vap == nullptr) {
    WFD_LOG(0, "%s: P2pCreateWlanInterface failed\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  port->Vap = vap;
  // The address is taken from the vap and not from MacAddress, since that may be null and the
  // engine then decides.
  RtlCopyMemory(port->HardwareMacAddress, vap->iv_hwaddr, 6);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pWfd11InitializePort(PMP_PORT Port) {
  WFD_LOG(1, "%s: Port=%d vap=%d \n", "P2pWfd11InitializePort", Port->PortNumber, VapId(Port));
  // The LTE coexistence client waits for this before it reads its first report: the unsafe channels it learns are
  // also given to this port.
  InterlockedExchange(&Port->Adapter->bWfdDeviceInitialized, 1);
  return NDIS_STATUS_SUCCESS;
}

// The order matters. Misc events are unregistered while the vap is there to unregister from, and
// action frames are flushed before the engine object goes. The saved copies, the lock and finally
// the record follow, because the earlier steps still read them. Port is a part of the record, so
// it is invalid after the last line.
VOID P2pWfd11FreePort(PMP_PORT Port) {
  WFD_LOG(1, "%s: Port=%d vap=%d \n", "P2pWfd11FreePort", Port->PortNumber, VapId(Port));
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  UnregisterMiscEvents(Port);
  wlan_p2p_prot_flush_act_frame(Port);
  if (Port->Vap != nullptr) {
    Port11DeleteVap(Port);
  } else if (dev->P2pProtHandle != nullptr) {
    // The engine object came without a vap: it still goes with the port.
    P2pWfdDeleteProtocolObject(Port);
  }
  FreeSaved(Port);
  NdisFreeSpinLock(&dev->ActionFrameLock);
  MpFreeMemory(dev);
}

VOID P2pWfdDeleteProtocolObject(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // Clearing the handle at the end makes a second call do nothing, and it is what the null checks
  // in the other methods test.
  if (dev->P2pProtHandle == nullptr) return;
  LinkGroupOwners(Port, nullptr);
  wlan_p2p_prot_delete(dev->P2pProtHandle);
  dev->P2pProtHandle = nullptr;
}

// Stops the engine but keeps its object, vap and handle, so P2pWfdSetPower or the reset pair can
// start it again. Reset notification and power-down both come through here.
NDIS_STATUS P2pWfd11StopPort(PMP_PORT Port) {
  WFD_LOG(1, "%s: Port=%d vap=%d \n", "P2pWfd11StopPort", Port->PortNumber, VapId(Port));
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  wlan_p2p_prot_flush_act_frame(Port);
  if (dev->P2pProtHandle != nullptr) wlan_p2p_prot_stop(dev->P2pProtHandle, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pWfdNotifyResetStart(PMP_PORT Port) { return P2pWfd11StopPort(Port); }

// PowerEvent 1 is the way back up; any other value stops the port. StoppedForSleep ties the two
// together. A stop with a live engine object sets it to 1, and the next event 1 clears it and
// restarts the object. If a suspend came between, it has set the flag to 0, so event 1 does
// nothing to the object the resume made.
NDIS_STATUS P2pWfdSetPower(PMP_PORT Port, ULONG PowerEvent, PVOID) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (PowerEvent != 1) {
    // With the firmware's power kept the engine object lives through the sleep, stopped; with the power cut the
    // suspend that follows deletes it and the resume makes a running one.
    if (dev->P2pProtHandle != nullptr) dev->StoppedForSleep = 1;
    return P2pWfd11StopPort(Port);
  }
  if (dev->StoppedForSleep == 0) return NDIS_STATUS_SUCCESS;
  dev->StoppedForSleep = 0;
  // The object was there at the stop but is gone now, so a background discovery still held for it
  // cannot be carried on and is dropped.
  if (dev->P2pProtHandle == nullptr) {
    P2pWfdDropBackgroundDiscovery(Port);
    return NDIS_STATUS_SUCCESS;
  }
  // Started again as at the end of a reset, which also re-arms a background discovery the stop kept; the listen
  // setting the stop switched off comes back from the port's copy.
  wlan_p2p_prot_reset_start(dev->P2pProtHandle);
  // A result of 1 says the engine kept a background discovery through the stop; any other value is
  // passed on as not kept.
  const BOOLEAN backgroundKept = wlan_p2p_prot_reset_end(dev->P2pProtHandle) == 1;
  P2pWfdRestoreListenAndBackgroundDiscovery(Port, backgroundKept);
  return NDIS_STATUS_SUCCESS;
}

// Pairs with P2pWfdResetEnd. Without an engine object both report success, so a port whose
// interface is missing does not hold up the adapter's reset.
NDIS_STATUS P2pWfdResetStart(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (dev->P2pProtHandle != nullptr) wlan_p2p_prot_reset_start(dev->P2pProtHandle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pWfdResetEnd(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (dev->P2pProtHandle == nullptr) return NDIS_STATUS_SUCCESS;
  // The engine's result is handed on unchanged, so it can be the 1 that P2pWfdSetPower reads as a
  // kept background discovery, and not just zero or an error.
  return (NDIS_STATUS)wlan_p2p_prot_reset_end(dev->P2pProtHandle);
}

VOID P2pWfdPreMpResetRequest(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (dev->P2pProtHandle == nullptr) return;
  NTSTATUS rc = wlan_p2p_prot_set_param(dev->P2pProtHandle, WLAN_P2P_PROT_LISTEN_ST_DISC, 0);
  // The port's copy of the listen state follows the engine: it is cleared when the engine took the
  // change and left alone when it refused.
  if (rc == 0) dev->ListenState = 0;
  if (rc != 0)
    WFD_LOG(0, "%s: Port(%u): wlan_p2p_prot_set_param(WLAN_P2P_PROT_LISTEN_ST_DISC) returns err=0x%x\n",
            "P2pWfdPreMpResetRequest", Port->PortNumber, (ULONG)rc);
}

// ----- Suspend and resume ------------------------------------------------------------------------------------------
VOID P2pWfdSuspendPort(PMP_PORT Port) {
  WFD_LOG(1, "%s: Port=%d vap=%p \n", "P2pWfdSuspendPort", Port->PortNumber, (PVOID)Port->Vap);
  UnregisterMiscEvents(Port);
  wlan_p2p_prot_flush_act_frame(Port);
  P2pWfdPreSuspend(Port);
  P2pWfdDevice(Port)->StoppedForSleep = 0;  // the engine object goes with the vap; the resume makes a running one
  if (Port->Vap != nullptr) {
    Port11DeleteVap(Port);
    // Until the resume sets a new vap, the null makes VapId, UnregisterMiscEvents and
    // P2pWfd11FreePort treat the port as having none.
    Port->Vap = nullptr;
  }
}

// Expects a port that P2pWfdSuspendPort has taken down. On failure the vap stays null and the port
// can still be freed, since P2pCreateWlanInterface sets up the lock again before its first way
// out.
NDIS_STATUS P2pWfdResumePort(PMP_PORT Port) {
  static const char kFn[] = "P2pWfdResumePort";
  WFD_LOG(1, "%s: Port=%d vap %p \n", kFn, Port->PortNumber, (PVOID)Port->Vap);
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // The lock of the previous engine object is made anew with the new one.
  NdisFreeSpinLock(&dev->ActionFrameLock);
  ieee80211_vap* vap = P2pCreateWlanInterface(Port);
  if (vap == nullptr) {
    WFD_LOG(0, "%s: P2pCreateWlanInterface failed\n", kFn);
    P2pWfdDropBackgroundDiscovery(Port);
    return NDIS_STATUS_RESOURCES;
  }
  Port->Vap = vap;
  P2pWfdPostResume(Port);
  // The new engine object has not seen the channel list, so it is sent again from the port's copy.
  // TRUE says the list is already the stored one, which avoids copying the buffer onto itself.
  if (dev->UnsafeChannelCount > 0)
    P2pWfdSetUnsafeChannels(Port, dev->UnsafeChannelList, dev->UnsafeChannelCount, dev->BestChannel, TRUE);
  return NDIS_STATUS_SUCCESS;
}

// Copies the advertised identity out of the engine object into the port record. Each value is
// replaced when its read succeeds; after a failed read the record keeps what an earlier suspend
// saved, or the zero from allocation. With no engine object nothing is touched.
VOID P2pWfdPreSuspend(PMP_PORT Port) {
  static const char kFn[] = "P2pWfdPreSuspend";
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  ieee80211_p2p_prot* prot = dev->P2pProtHandle;
  WFD_LOG(0, "%s, save p2p parameters\n", kFn);
  if (prot == nullptr) return;
  uint32_t v = 0;
  if (wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY, &v) == 0) dev->SavedDeviceCapability = (UCHAR)v;
  if (wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, &v) == 0)
    dev->SavedDeviceCapabilityValue = (UCHAR)v;
  if (wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, &v) == 0) dev->SavedGroupCapability = (UCHAR)v;
  if (wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_MAX_GROUP_LIMIT, &v) == 0) dev->SavedMaximumGroupLimit = (UCHAR)v;
  if (wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_CONFIG_METHODS, &v) == 0) dev->SavedConfigMethods = (USHORT)v;
  WFD_LOG(0, "%s, cap: %d, grpcap : %d, config : %d\n", kFn, dev->SavedDeviceCapability, dev->SavedGroupCapability,
          dev->SavedConfigMethods);

  // The length works both ways: it goes in as the room in the buffer and comes back as the length
  // used. That is why it is set again before the next array is read.
  uint32_t len = P2P_WFD_DEVICE_NAME_ROOM;
  if (wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, dev->SavedDeviceName, &len) == 0) {
    dev->SavedDeviceNameLength = len;
    WFD_LOG(0, "%s, dev_name_len :%d, name:%s\n", kFn, (ULONG)len, (PCSTR)dev->SavedDeviceName);
  }
  len = P2P_WFD_DEVICE_TYPE_LEN;
  if (wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, dev->SavedPrimaryDeviceType, &len) == 0)
    WFD_LOG(0, "%s, primarytype : %d\n", kFn, (ULONG)dev->SavedPrimaryDeviceType[1]);

  uint32_t count = 0;
  // Here the length is a number of device types, not bytes. The call without a buffer yields the
  // count; for 3 types the buffer is 3 * P2P_WFD_DEVICE_TYPE_LEN bytes and the second call again
  // passes 3. P2pWfdPostResume passes the byte length when it writes the list back.
  if (wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, nullptr, &count) == 0 && count != 0) {
    // The list comes from the osdev allocator because the engine takes it over at resume, unlike
    // the IE buffers, which the port frees itself.
    auto* list = (PUCHAR)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), count * P2P_WFD_DEVICE_TYPE_LEN);
    if (list != nullptr) {
      if (wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, list, &count) == 0) {
        ieee80211_osdev_free(P2pWfdOsDev(Port), dev->SavedSecondaryDeviceTypes);
        dev->SavedSecondaryDeviceTypes = list;
        dev->SavedSecondaryDeviceTypeCount = (UCHAR)count;
        WFD_LOG(0, "%s, numsectypes:%d\n", kFn, (ULONG)count);
      } else {
        ieee80211_osdev_free(P2pWfdOsDev(Port), list);
      }
    }
  }
  SaveAppIe(Port, kAppIeProbeRequest, &dev->SavedProbeRequestIe, &dev->SavedProbeRequestIeLength);
  SaveAppIe(Port, kAppIeProbeResponse, &dev->SavedProbeResponseIe, &dev->SavedProbeResponseIeLength);
}

// Writes what P2pWfdPreSuspend saved into the new engine object, so the device advertises itself
// as before the sleep. The IE copies and the secondary type list are used up by this; the plain
// values, name and primary type stay in the record and are overwritten by the next suspend.
VOID P2pWfdPostResume(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  ieee80211_p2p_prot* prot = dev->P2pProtHandle;
  WFD_LOG(0, "%s, Restore p2p parameters\n", "P2pWfdPostResume");
  if (prot == nullptr) {
    P2pWfdDropBackgroundDiscovery(Port);
    return;
  }
  RestoreAppIe(Port, kAppIeProbeRequest, &dev->SavedProbeRequestIe, &dev->SavedProbeRequestIeLength);
  RestoreAppIe(Port, kAppIeProbeResponse, &dev->SavedProbeResponseIe, &dev->SavedProbeResponseIeLength);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY, dev->SavedDeviceCapability);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, dev->SavedDeviceCapabilityValue);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, dev->SavedGroupCapability);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_MAX_GROUP_LIMIT, dev->SavedMaximumGroupLimit);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_CONFIG_METHODS, dev->SavedConfigMethods);
  wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, dev->SavedDeviceName,
                                (uint32_t)dev->SavedDeviceNameLength);
  wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, dev->SavedPrimaryDeviceType,
                                P2P_WFD_DEVICE_TYPE_LEN);
  if (dev->SavedSecondaryDeviceTypes != nullptr && dev->SavedSecondaryDeviceTypeCount != 0) {
    // The engine takes the list over; a list it refuses stays ours to free.
    if (wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, dev->SavedSecondaryDeviceTypes,
                                      dev->SavedSecondaryDeviceTypeCount * P2P_WFD_DEVICE_TYPE_LEN) != 0)
      ieee80211_osdev_free(P2pWfdOsDev(Port), dev->SavedSecondaryDeviceTypes);
    // In both outcomes the port no longer owns the list: the engine has it or it was just freed. A
    // pointer left here would be freed again by FreeSaved.
    dev->SavedSecondaryDeviceTypes = nullptr;
    dev->SavedSecondaryDeviceTypeCount = 0;
  }
  // FALSE because a newly made engine object cannot have kept a background discovery from before
  // the suspend.
  P2pWfdRestoreListenAndBackgroundDiscovery(Port, FALSE);
}

// A non-null result comes with PortConfigMutex held, and the caller must end with
// P2pWfdReleaseDeviceEngine on the same thread. Null means the mutex is not held for this call,
// either because it was busy or because there is no device port or engine object, so no release
// may follow.
ieee80211_p2p_prot* P2pWfdTryDeviceEngine(PADAPTER Adapter) {
  LARGE_INTEGER noWait{};
  // A zero timeout makes the wait return at once with STATUS_TIMEOUT if another thread owns the
  // mutex. A thread that already owns it gets it again and owes one release more.
  if (KeWaitForSingleObject(&Adapter->PortConfigMutex, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS)
    return nullptr;
  PMP_PORT device = Port11FindWfdDevPort(Adapter);
  ieee80211_p2p_prot* prot = device != nullptr ? P2pWfdDevice(device)->P2pProtHandle : nullptr;
  if (prot == nullptr) KeReleaseMutex(&Adapter->PortConfigMutex, FALSE);
  return prot;
}

VOID P2pWfdReleaseDeviceEngine(PADAPTER Adapter) { KeReleaseMutex(&Adapter->PortConfigMutex, FALSE); }

// ----- Unsafe channels
// -------------------------------------------------------------------------------------------------
VOID P2pWfdKeepUnsafeChannels(PMP_PORT Port, const UCHAR* Channels, ULONG Count, UCHAR BestChannel) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (Count > P2P_WFD_MAX_UNSAFE_CHANNELS) Count = P2P_WFD_MAX_UNSAFE_CHANNELS;
  if (Channels == nullptr) Count = 0;
  if (Count != 0) RtlCopyMemory(dev->UnsafeChannelList, Channels, Count);
  dev->UnsafeChannelCount = Count;
  dev->BestChannel = BestChannel;
}

VOID P2pWfdSetUnsafeChannels(PMP_PORT Port, const UCHAR* Channels, ULONG Count, UCHAR BestChannel, BOOLEAN Restoring) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  // The same limits are applied again here because Count also goes to the engine, not just to
  // P2pWfdKeepUnsafeChannels.
  if (Count > P2P_WFD_MAX_UNSAFE_CHANNELS) Count = P2P_WFD_MAX_UNSAFE_CHANNELS;
  if (Channels == nullptr) Count = 0;
  if (!Restoring) P2pWfdKeepUnsafeChannels(Port, Channels, Count, BestChannel);
  if (dev->P2pProtHandle != nullptr)
    wlan_p2p_prot_set_disallowed_channels(dev->P2pProtHandle, Channels, Count, BestChannel);
}

// Returns 0 if the engine's disallowed list holds the channel and 1 otherwise: with 1 and 6
// disallowed, channel 6 gives 0 and channel 11 gives 1. The engine's list is read, not the port's
// copy, so with no port or no engine object the answer is 1.
ULONG P2pWfdNotifyChannelSwitch(PMP_PORT Port, ULONG Channel) {
  if (Port == nullptr) return 1;
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  if (prot == nullptr) return 1;
  // The second bound keeps the loop inside the array whatever count the engine object carries.
  for (int32_t i = 0; i < prot->num_disallowed_chans && i < (int32_t)P2P_MAX_DISALLOWED_CHANNELS; i++)
    if (prot->disallowed_chans[i] == Channel) return 0;
  return 1;
}

// ----- Engine events
// ---------------------------------------------------------------------------------------------------
void P2pWfdDevEventHandler(void* Arg, const void* Event) {
  auto port = (PMP_PORT)Arg;
  ULONG type = *(const ULONG*)Event;
  switch (type) {
    case P2P_WFD_EVENT_TX_COMPLETE: {
      auto* tx = (const WFD_TX_EVENT*)Event;
      if (tx->Request == nullptr) break;
      // The completion is reported first because it still reads the request, which the next call
      // frees. The queue is then run with a null frame, as there is no new one to add, so that
      // frames waiting behind the finished one get their turn.
      EventHandlerTxComplete(port, tx);
      wlan_p2p_prot_free_act_frame(port, tx->Request);
      wlan_p2p_prot_queue_and_send_act_frame(port, nullptr);
      break;
    }
    case P2P_WFD_EVENT_RX_ACTION_FRAME:
      EventHandlerRxActionFrInd(port, Event);
      break;
    case P2P_WFD_EVENT_DISC_SCAN_COMPLETE:
      P2pWfdIndicateDiscoveryComplete(port, Event);
      break;
    case P2P_WFD_EVENT_GO_OP_CHANNEL: {
      auto* op = (const p2p_prot_event_op_chan*)Event;
      PADAPTER a = port->Adapter;
      LARGE_INTEGER now;
      NdisGetSystemUpTimeEx(&now);
      // Channel, class and time change together under the lock, so a reader that takes it never
      // pairs a new channel with an old class. The old values are copied out to let the log line
      // run after the release.
      NdisAcquireSpinLock(&a->PreferredGoLock);
      const UCHAR was = a->PreferredGoOpChannel, wasClass = a->PreferredGoOpClass;
      a->PreferredGoOpChannel = op->channel;
      a->PreferredGoOpClass = op->reg_class;
      a->PreferredGoChoiceTimeMs = (ULONGLONG)now.QuadPart;
      NdisReleaseSpinLock(&a->PreferredGoLock);
      WFD_LOG(1, "%s: update Go  Prefer op chan %d,reg %d => %d , %d\n", "P2pWfdDevEventHandler", was, wasClass,
              op->channel, op->reg_class);
      break;
    }
    // A finished background cycle is indicated the same way as an ordinary discovery scan; just
    // the log line tells them apart here.
    case P2P_WFD_EVENT_BG_DISC_SCAN_COMPLETE:
      WFD_LOG(1, "WDI %s:%d - BG_DISCOVER scan cycle complete\n", "EventHandlerBgDiscScanComplete", __LINE__);
      P2pWfdIndicateDiscoveryComplete(port, Event);
      break;
    case P2P_WFD_EVENT_CHAN_ATTRIBUTES: {
      auto* attr = (const p2p_prot_event_chan_attr*)Event;
      UCHAR country[3] = {attr->country[0], attr->country[1], attr->country[2]};
      P2PWdiIndicateOpchanAttributes(port, country, attr->op_chan, attr->op_reg_class, attr->listen_chan,
                                     attr->listen_reg_class, &attr->chan_list);
      break;
    }
    default:
      WFD_LOG(0, "%s: Error: unhandled indication from P2P Prot Device, type=%d\n", "P2pWfdDevEventHandler", type);
      break;
  }
}
