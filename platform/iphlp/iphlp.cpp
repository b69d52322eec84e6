// The IP helper stand-in: registrations kept in a table; address changes are delivered when a test calls for them.
#include <map>
#include <mutex>
#include <vector>

#include "platform/iphlp/sim_iphlp.h"

namespace {

struct Registration {
  ADDRESS_FAMILY Family;
  PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback;
  PVOID Context;
};

std::mutex g_lock;
std::map<uintptr_t, Registration> g_registrations;
uintptr_t g_next = 0x1000;
NTSTATUS g_fail_next = STATUS_SUCCESS;

}  // namespace

NTSTATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                      PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if (Callback == nullptr || NotificationHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *NotificationHandle = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_fail_next != STATUS_SUCCESS) {
      NTSTATUS status = g_fail_next;
      g_fail_next = STATUS_SUCCESS;
      return status;
    }
    const uintptr_t handle = g_next += 8;
    g_registrations[handle] = Registration{Family, Callback, CallerContext};
    *NotificationHandle = (HANDLE)handle;
  }
  if (InitialNotification) Callback(CallerContext, nullptr, MibInitialNotification);
  return STATUS_SUCCESS;
}

NTSTATUS CancelMibChangeNotify2(HANDLE NotificationHandle) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_registrations.erase((uintptr_t)NotificationHandle) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

namespace vk::iphlp {

ULONG OpenRegistrations() {
  std::lock_guard<std::mutex> lk(g_lock);
  return (ULONG)g_registrations.size();
}

void FailNextRegistration(NTSTATUS Status) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_fail_next = Status;
}

ULONG NotifyAddressChange(const MIB_UNICASTIPADDRESS_ROW& Row, MIB_NOTIFICATION_TYPE Type) {
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    for (const auto& [handle, r] : g_registrations)
      if (r.Family == AF_UNSPEC || r.Family == Row.Family) targets.push_back(r);
  }
  MIB_UNICASTIPADDRESS_ROW row = Row;
  for (const Registration& r : targets) r.Callback(r.Context, &row, Type);
  return (ULONG)targets.size();
}

void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_registrations.clear();
  g_fail_next = STATUS_SUCCESS;
}

}  // namespace vk::iphlp
