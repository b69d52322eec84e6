// seam: filled by the port roles: the station's connection, power and U11 glue (its record and lifecycle are
// ports/station.cpp), what is left of the access point and group owner (peer disassociation, the group owner's
// object and the channel restore; the role itself is ports/ap_port.cpp) and the Wi-Fi Direct client's link
// quality (the client is ports/p2p_client*.cpp). Until each role lands, these stand-ins give the port base what it
// needs of a role; the little role state they keep sits beside the port record. Every call is recorded
// (core/seam_recorder.h) and returns the result a test programmed for it.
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

}  // namespace

#define SEAM_STATUS(name, ...) \
  NDIS_STATUS name(__VA_ARGS__) { return Call(#name, NDIS_STATUS_SUCCESS); }
#define SEAM_VOID(name, ...) \
  VOID name(__VA_ARGS__) { Call(#name); }

// ----- Station (what its record and lifecycle, ports/station.cpp, do not cover yet) --------------------------------
SEAM_STATUS(Sta11SetOperationMode, PMP_PORT, ULONG)
SEAM_VOID(Sta11PausePeriodicTimers, PMP_PORT)
SEAM_VOID(Sta11ResumePeriodicTimers, PMP_PORT)
SEAM_VOID(Sta11ClearDeferredScanOperations, PMP_PORT)
SEAM_STATUS(Sta11StartWmmPowerSave, PMP_PORT)
SEAM_STATUS(Sta11StopWmmPowerSave, PMP_PORT)
SEAM_STATUS(Sta11SetPowerSaveLevel, PMP_PORT, ULONG)
SEAM_STATUS(Sta11SetGlobalAssocParams, PMP_PORT, PVOID, ULONG)
SEAM_STATUS(Sta11SetPMKIDList, PMP_PORT, const WDI_ASSOCIATION_PARAMETERS*)
SEAM_STATUS(Sta11SetUnreachableDetectionThreshold, PMP_PORT, ULONG)
VOID StaFillLinkInfo(PMP_PORT, PUCHAR, ULONG) { Call("StaFillLinkInfo"); }
NDIS_STATUS Sta11GetTelluxStatus(PMP_PORT, PULONG Supported, PULONG Enabled) {
  *Supported = 0;
  *Enabled = 0;
  return Call("Sta11GetTelluxStatus", NDIS_STATUS_SUCCESS);
}
SEAM_STATUS(Sta11SetTelluxStatus, PMP_PORT, ULONG)
SEAM_STATUS(Sta11SetCvnAssocReqIe, PMP_PORT, PVOID, ULONG)
ULONG Sta11GetLastRcvRate(PMP_PORT) { return (ULONG)Call("Sta11GetLastRcvRate"); }
ULONG Sta11GetLastXmitRate(PMP_PORT) { return (ULONG)Call("Sta11GetLastXmitRate"); }
UCHAR Sta11GetLinkQuality(PMP_PORT) { return (UCHAR)Call("Sta11GetLinkQuality"); }
NDIS_STATUS StaGetCurrentBssid(PMP_PORT Port, UCHAR Bssid[6]) {
  Call("StaGetCurrentBssid");
  // A vap that joined a BSS names it; an associated station without one stands in with 10:11:...:15.
  if (Port->Vap != nullptr && wlan_vap_get_bssid(Port->Vap, Bssid) == 0) return NDIS_STATUS_SUCCESS;
  if (!Sta11IsConnected(Port)) return NDIS_STATUS_FAILURE;
  for (int i = 0; i < 6; i++) Bssid[i] = (UCHAR)(0x10 + i);
  return NDIS_STATUS_SUCCESS;
}
SEAM_STATUS(Sta11ReceiveMgmt, PMP_PORT, PVOID, PVOID)
VOID Sta11SetKeysPending(PMP_PORT Port, BOOLEAN Pending) { RoleOf(Port)->KeysPending = Pending; }
VOID Sta11FtNotifyKeyInstalled(PMP_PORT Port, BOOLEAN, BOOLEAN) { RoleOf(Port)->FtKeyNotices++; }
BOOLEAN Sta11IsFtEnabled(PMP_PORT Port) { return RoleOf(Port)->FtEnabled; }
ULONG Sta11CoreCipherToDot11(PMP_PORT, ULONG CipherIndex, ULONG McastKeyLength) {
  switch (CipherIndex) {
    case 0: return McastKeyLength == 13 ? 5u : McastKeyLength == 5 ? 1u : 0x101u;
    case 1: return 2;
    case 3: return 4;
    case 4: return 0x80000003u;
    case 6: return 6;
    default: return 0;
  }
}
PMP_PORT_ASSOC_ATTEMPT Port11RoleAssocAttempt(PMP_PORT Port) { return &RoleOf(Port)->Attempt; }
VOID Port11RoleForget(PMP_PORT Port) { ForgetRole(Port); }

// ----- Group owner: filled by the group owner's engine object -----------------------------------------------------
NDIS_STATUS Ap11GetConnectedPeer(PMP_PORT, UCHAR[6]) { return Call("Ap11GetConnectedPeer", NDIS_STATUS_FAILURE); }
SEAM_VOID(Ap11GoDeviceGone, PMP_PORT)
VOID Ap11DeleteGoObject(PMP_PORT Port) {
  Call("Ap11DeleteGoObject");
  if (Port->Vap != nullptr) wlan_vap_delete(Port->Vap);
}

// ----- Wi-Fi Direct client: its link quality (the rest of the role is ports/p2p_client*.cpp) ----------------------------
ULONG P2pClientGetLinkQuality(PMP_PORT) { return (ULONG)Call("P2pClientGetLinkQuality"); }

#undef SEAM_STATUS
#undef SEAM_VOID

namespace vk::seams::roles {
// The stand-in station's state that later roles keep in their own records.
void SetFtEnabled(struct _MP_PORT* Port, bool Enabled) { RoleOf(Port)->FtEnabled = Enabled; }
bool KeysPending(struct _MP_PORT* Port) { return RoleOf(Port)->KeysPending; }
ULONG FtKeyNotices(struct _MP_PORT* Port) { return RoleOf(Port)->FtKeyNotices; }
}  // namespace vk::seams::roles
