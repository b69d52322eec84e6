// seam: filled by the port roles: the station's connection, power and U11 glue (its record and lifecycle are
// ports/station.cpp), what is left of the access point and group owner (peer disassociation, the group owner's
// object and the channel restore; the role itself is ports/ap_port.cpp) and the Wi-Fi Direct client (the Wi-Fi
// Direct device is ports/wfd_device.cpp). Until each role lands, these stand-ins give the port base what it needs of
// a role: a port record (the MP_PORT header alone; the little role state they keep sits beside it), a vap made
// through the 802.11 core (the radio's vap-create slot) for the client, and the vap given back through the port base
// on free and suspend. Every call is recorded (core/seam_recorder.h) and returns the result a test programmed for
// it; a programmed failure of an allocator leaves no record behind.
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/seam_recorder.h"
#include "core/tracked_memory.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"

namespace {

// What the stand-ins keep of a role, beside the port record (so that a bare MP_PORT of a test has one too).
struct SeamRole {
  bool KeysPending = false;
  bool FtEnabled = false;
  ULONG FtKeyNotices = 0;
  MP_PORT_ASSOC_ATTEMPT Attempt = {};
};
std::mutex g_rolesLock;
std::map<PMP_PORT, SeamRole> g_roles;

// The role state of the port; the reference stays valid until the port's record is freed.
SeamRole* RoleOf(PMP_PORT Port) {
  std::lock_guard<std::mutex> lock(g_rolesLock);
  return &g_roles[Port];
}
void ForgetRole(PMP_PORT Port) {
  std::lock_guard<std::mutex> lock(g_rolesLock);
  g_roles.erase(Port);
}

LONG Call(PCSTR Name, LONG Default = 0) { return MpSeamCall(Name, Default); }

// The vap of a role: created in the port's radio with the port's allocated address; its OS handle is the port.
NDIS_STATUS CreateVap(PMP_PORT Port, ULONG Opmode, ULONG Flags) {
  PNIC nic = (PNIC)Port->Adapter->pNic;
  auto* ic = (ieee80211_radio*)(nic != nullptr ? Hw11GetScn(nic) : nullptr);
  Port->Scn = ic;
  if (ic == nullptr) return NDIS_STATUS_RESOURCES;
  ieee80211_vap* vap = wlan_vap_create(ic, Opmode, 0, Flags, Port->AllocatedMacAddress, nullptr);
  if (vap == nullptr) return NDIS_STATUS_RESOURCES;
  wlan_vap_set_os_handle(vap, Port);
  Port->Vap = vap;
  RtlCopyMemory(Port->HardwareMacAddress, vap->iv_hwaddr, 6);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Allocate(PCSTR Name, PADAPTER Adapter, const UCHAR* MacAddress, PMP_PORT* Port, ULONG Opmode,
                     ULONG VapFlags, bool WithVap) {
  *Port = nullptr;
  NDIS_STATUS status = Call(Name, NDIS_STATUS_SUCCESS);
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* port = (PMP_PORT)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(MP_PORT), MP_PORT_TAG, 16, Name,
                                          __LINE__, 0);
  if (port == nullptr) return NDIS_STATUS_RESOURCES;
  RtlZeroMemory(port, sizeof(*port));
  port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
  port->Adapter = Adapter;
  if (MacAddress != nullptr) RtlCopyMemory(port->AllocatedMacAddress, MacAddress, 6);
  if (WithVap && CreateVap(port, Opmode, VapFlags) != NDIS_STATUS_SUCCESS) {
    MpFreeMemory(port);
    return NDIS_STATUS_RESOURCES;
  }
  *Port = port;
  return NDIS_STATUS_SUCCESS;
}

// Gives the vap back through the port base (it waits for the vap's end) and frees the record.
VOID Free(PCSTR Name, PMP_PORT Port) {
  Call(Name);
  if (Port->Vap != nullptr) Port11DeleteVap(Port);
  if (Port->Vap != nullptr) wlan_vap_set_os_handle(Port->Vap, nullptr);
  ForgetRole(Port);
  MpFreeMemory(Port);
}

VOID Suspend(PCSTR Name, PMP_PORT Port) {
  Call(Name);
  if (Port->Vap != nullptr) Port11DeleteVap(Port);
}

NDIS_STATUS Resume(PCSTR Name, PMP_PORT Port, ULONG Opmode, ULONG Flags) {
  NDIS_STATUS status = Call(Name, NDIS_STATUS_SUCCESS);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return Port->Vap == nullptr ? CreateVap(Port, Opmode, Flags) : NDIS_STATUS_SUCCESS;
}

}  // namespace

#define SEAM_STATUS(name, ...) \
  NDIS_STATUS name(__VA_ARGS__) { return Call(#name, NDIS_STATUS_SUCCESS); }
#define SEAM_VOID(name, ...) \
  VOID name(__VA_ARGS__) { Call(#name); }

// ----- Station (what its record and lifecycle, ports/station.cpp, do not cover yet) --------------------------------
SEAM_STATUS(Sta11PowerWakeup, PMP_PORT, PVOID)
SEAM_STATUS(Sta11PowerSleep, PMP_PORT, ULONG, PVOID)
SEAM_VOID(Sta11ClearDeferredScanOperations, PMP_PORT)
SEAM_STATUS(StaU11AbortSendActionFrame, PMP_PORT)
SEAM_STATUS(StaU11EndDwellTime, PMP_PORT)
SEAM_STATUS(StaU11SendActionFrame, PMP_PORT, ULONG, ULONG, const UCHAR*, ULONG, ULONG, const UCHAR*, ULONG, BOOLEAN)
VOID Sta11SetKeysPending(PMP_PORT Port, BOOLEAN Pending) { RoleOf(Port)->KeysPending = Pending; }
VOID Sta11FtNotifyKeyInstalled(PMP_PORT Port, BOOLEAN, BOOLEAN) { RoleOf(Port)->FtKeyNotices++; }
BOOLEAN Sta11IsFtEnabled(PMP_PORT Port) { return RoleOf(Port)->FtEnabled; }
PMP_PORT_ASSOC_ATTEMPT Port11RoleAssocAttempt(PMP_PORT Port) { return &RoleOf(Port)->Attempt; }
VOID Port11RoleForget(PMP_PORT Port) { ForgetRole(Port); }

// ----- Access point and group owner: filled by the AP peer disassociation and the group owner's engine object ------
SEAM_STATUS(Ap11WdiDisassocPeerRequest, PMP_PORT, const UCHAR*)
SEAM_STATUS(Ap11RestoreChannel, PMP_PORT)
// seam: filled by the access point's scans (its request record defaults).
SEAM_STATUS(Ap11SetScanParameters, PMP_PORT, ieee80211_scan_params*, const UCHAR*, PVOID, ULONG, UCHAR, PVOID, ULONG)
NDIS_STATUS Ap11GetConnectedPeer(PMP_PORT, UCHAR[6]) { return Call("Ap11GetConnectedPeer", NDIS_STATUS_FAILURE); }
SEAM_VOID(Ap11GoDeviceGone, PMP_PORT)
VOID Ap11DeleteGoObject(PMP_PORT Port) {
  Call("Ap11DeleteGoObject");
  if (Port->Vap != nullptr) wlan_vap_delete(Port->Vap);
}

// ----- Wi-Fi Direct client -----------------------------------------------------------------------------------------
NDIS_STATUS P2pClient11AllocatePort(PADAPTER Adapter, ULONG, const UCHAR* MacAddress, PMP_PORT* Port) {
  return Allocate("P2pClient11AllocatePort", Adapter, MacAddress, Port, IEEE80211_M_STA, IEEE80211_P2PCLI_VAP, true);
}
SEAM_STATUS(P2pClient11InitializePort, PMP_PORT)
VOID P2pClient11FreePort(PMP_PORT Port) { Free("P2pClient11FreePort", Port); }
SEAM_STATUS(P2pClient11ResetStart, PMP_PORT, ULONG)
SEAM_STATUS(P2pClient11OnSurpriseRemoval, PMP_PORT)
SEAM_STATUS(P2pClient11StopPort, PMP_PORT)
SEAM_STATUS(P2pClientCancelAllScans, PMP_PORT)
// seam: filled by the Wi-Fi Direct client's scans (its request record defaults).
SEAM_STATUS(P2pClientSetScanParameters, PMP_PORT, ieee80211_scan_params*, const UCHAR*, PVOID, ULONG, UCHAR, PVOID,
            ULONG)
SEAM_STATUS(P2pClientSetPower, PMP_PORT, ULONG, PVOID)
VOID P2pClient11SuspendPort(PMP_PORT Port) { Suspend("P2pClient11SuspendPort", Port); }
NDIS_STATUS P2pClient11ResumePort(PMP_PORT Port) {
  return Resume("P2pClient11ResumePort", Port, IEEE80211_M_STA, IEEE80211_P2PCLI_VAP);
}
VOID P2pClientDeleteClientObject(PMP_PORT Port, BOOLEAN) {
  Call("P2pClientDeleteClientObject");
  if (Port->Vap != nullptr) wlan_vap_delete(Port->Vap);
}
SEAM_STATUS(P2pClient11StartWmmPowerSave, PMP_PORT)
SEAM_STATUS(P2pClient11StopWmmPowerSave, PMP_PORT)
SEAM_STATUS(P2pClient11SetPowerMgmtRequest, PMP_PORT, ULONG)
ULONG P2pClient11GetLastRcvRate(PMP_PORT) { return (ULONG)Call("P2pClient11GetLastRcvRate"); }
ULONG P2pClient11GetLastXmitRate(PMP_PORT) { return (ULONG)Call("P2pClient11GetLastXmitRate"); }
ULONG P2pClientGetLinkQuality(PMP_PORT) { return (ULONG)Call("P2pClientGetLinkQuality"); }
NDIS_STATUS P2pClientGetBssid(PMP_PORT, UCHAR[6]) { return Call("P2pClientGetBssid", NDIS_STATUS_FAILURE); }
SEAM_STATUS(P2pWfdClient11Connect, PMP_PORT)
SEAM_STATUS(P2pWfdClient11DisConnect, PMP_PORT)
SEAM_STATUS(P2pClientDisconnect, PMP_PORT)
SEAM_STATUS(P2PWfdClientConnectAbort, PMP_PORT)
SEAM_VOID(P2pUpdateGroupJoinParameters, PMP_PORT, ULONG)

#undef SEAM_STATUS
#undef SEAM_VOID

namespace vk::seams::roles {
// The stand-in station's state that later roles keep in their own records.
void SetFtEnabled(struct _MP_PORT* Port, bool Enabled) { RoleOf(Port)->FtEnabled = Enabled; }
bool KeysPending(struct _MP_PORT* Port) { return RoleOf(Port)->KeysPending; }
ULONG FtKeyNotices(struct _MP_PORT* Port) { return RoleOf(Port)->FtKeyNotices; }
}  // namespace vk::seams::roles
