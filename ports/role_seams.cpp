// seam: filled by the port roles: the station's connection, power and U11 glue (its record and lifecycle are
// ports/station.cpp), what is left of the access point and group owner (peer disassociation, the group owner's
// object and the channel restore; the role itself is ports/ap_port.cpp). Until each role lands, these stand-ins give
// the port base what it needs of a role; the little role state they keep sits beside the port record. Every call is
// recorded (core/seam_recorder.h) and returns the result a test programmed for it.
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
SEAM_VOID(Sta11ClearDeferredScanOperations, PMP_PORT)
VOID Sta11SetKeysPending(PMP_PORT Port, BOOLEAN Pending) { RoleOf(Port)->KeysPending = Pending; }
VOID Port11RoleForget(PMP_PORT Port) { ForgetRole(Port); }

#undef SEAM_STATUS
#undef SEAM_VOID

namespace vk::seams::roles {
// The stand-in station's state that later roles keep in their own records.
bool KeysPending(struct _MP_PORT* Port) { return RoleOf(Port)->KeysPending; }
}  // namespace vk::seams::roles
