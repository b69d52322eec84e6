// The IP helper stand-in: registrations kept in a table; address changes are delivered when a test calls for them;
// the address and interface queries answer from what a test set.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/iphlp/sim_iphlp.h"

namespace {

// Keeps address-change registrations, interface rows and address rows in process-wide tables, all
// guarded by g_lock. The Set functions fill the rows and the queries copy matching ones out, while
// NotifyAddressChange calls the registered callbacks that fit the row's family. Callbacks run with
// the lock released, so they may call back into these functions. Two programmed statuses make
// calls fail: one is used up by a single registration, the other holds for queries until changed
// or reset.
struct Registration {
  ADDRESS_FAMILY Family;
  PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback;
  PVOID Context;
};

std::mutex g_lock;
std::map<uintptr_t, Registration> g_registrations;
// Raised by 8 before each use, so the first handle is 0x1008 and none is null. Reset leaves it
// alone, so a handle from before a reset does not match a later registration.
uintptr_t g_next = 0x1000;
NTSTATUS g_fail_next = STATUS_SUCCESS;
NTSTATUS g_fail_queries = STATUS_SUCCESS;
std::vector<MIB_IF_ROW2> g_interfaces;
std::vector<MIB_UNICASTIPADDRESS_ROW> g_addresses;

size_t AddressLength(ADDRESS_FAMILY Family) { return Family == AF_INET ? 4 : 16; }

bool SameAddress(const MIB_UNICASTIPADDRESS_ROW& A, const MIB_UNICASTIPADDRESS_ROW& B) {
  // The family is compared first, so one length fits both rows. For IPv4 only the first 4 bytes
  // count, whatever the other 12 hold.
  return A.Family == B.Family && std::memcmp(A.Address, B.Address, AddressLength(A.Family)) == 0;
}

}  // namespace

NTSTATUS GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row) {
  if (Row == nullptr || (Row->Family != AF_INET && Row->Family != AF_INET6)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_fail_queries != STATUS_SUCCESS) return g_fail_queries;
  for (const MIB_UNICASTIPADDRESS_ROW& a : g_addresses) {
    // A nonzero LUID decides alone, even if the index disagrees; the index is used only when the
    // LUID is 0.
    const bool same_interface = Row->InterfaceLuid.Value != 0 ? a.InterfaceLuid.Value == Row->InterfaceLuid.Value
                                                              : a.InterfaceIndex == Row->InterfaceIndex;
    if (SameAddress(a, *Row) && same_interface) {
      *Row = a;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table) {
  if (Table == nullptr) return STATUS_INVALID_PARAMETER;
  *Table = nullptr;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_fail_queries != STATUS_SUCCESS) return g_fail_queries;
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (const MIB_UNICASTIPADDRESS_ROW& a : g_addresses)
    if (Family == AF_UNSPEC || a.Family == Family) rows.push_back(a);
  // The table type already holds one row, so this leaves room for one more than needed, and an
  // empty result is still a valid table with NumEntries 0.
  const size_t bytes = sizeof(MIB_UNICASTIPADDRESS_TABLE) + rows.size() * sizeof(MIB_UNICASTIPADDRESS_ROW);
  auto* t = static_cast<PMIB_UNICASTIPADDRESS_TABLE>(::operator new(bytes));
  std::memset(t, 0, bytes);
  t->NumEntries = (ULONG)rows.size();
  for (size_t i = 0; i < rows.size(); i++) t->Table[i] = rows[i];
  *Table = t;
  return STATUS_SUCCESS;
}

// Must match the ::operator new in GetUnicastIpAddressTable; a null table is accepted.
VOID FreeMibTable(PVOID Table) { ::operator delete(Table); }

NTSTATUS GetIfEntry2(PMIB_IF_ROW2 Row) {
  if (Row == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_fail_queries != STATUS_SUCCESS) return g_fail_queries;
  for (const MIB_IF_ROW2& i : g_interfaces) {
    if (Row->InterfaceLuid.Value != 0 ? i.InterfaceLuid.Value == Row->InterfaceLuid.Value
                                      : i.InterfaceIndex == Row->InterfaceIndex) {
      *Row = i;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                      PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if (Callback == nullptr || NotificationHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *NotificationHandle = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_fail_next != STATUS_SUCCESS) {
      NTSTATUS status = g_fail_next;
      // Cleared as it is reported, so only one registration fails, and the handle stays null.
      g_fail_next = STATUS_SUCCESS;
      return status;
    }
    const uintptr_t handle = g_next += 8;
    g_registrations[handle] = Registration{Family, Callback, CallerContext};
    *NotificationHandle = (HANDLE)handle;
  }
  // Runs after the lock is released and before the function returns, with a null row; the handle
  // is already stored.
  if (InitialNotification) Callback(CallerContext, nullptr, MibInitialNotification);
  return STATUS_SUCCESS;
}

NTSTATUS CancelMibChangeNotify2(HANDLE NotificationHandle) {
  std::lock_guard<std::mutex> lk(g_lock);
  // Erase returns 0 for an unknown handle, so cancelling the same one twice gives
  // STATUS_INVALID_PARAMETER the second time.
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
  // Copied under the lock and called after it: std::mutex is not recursive, so a callback that
  // cancels or queries would otherwise deadlock.
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    for (const auto& [handle, r] : g_registrations)
      if (r.Family == AF_UNSPEC || r.Family == Row.Family) targets.push_back(r);
  }
  // Callbacks take a non-const row, so they share this copy and the caller's stays unchanged.
  MIB_UNICASTIPADDRESS_ROW row = Row;
  for (const Registration& r : targets) r.Callback(r.Context, &row, Type);
  return (ULONG)targets.size();
}

void SetInterface(const MIB_IF_ROW2& Row) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (MIB_IF_ROW2& i : g_interfaces) {
    // Only the LUID identifies an interface here; a row with a new index replaces the old one.
    if (i.InterfaceLuid.Value == Row.InterfaceLuid.Value) {
      i = Row;
      return;
    }
  }
  g_interfaces.push_back(Row);
}

void SetAddress(const MIB_UNICASTIPADDRESS_ROW& Row) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (MIB_UNICASTIPADDRESS_ROW& a : g_addresses) {
    if (SameAddress(a, Row) && a.InterfaceLuid.Value == Row.InterfaceLuid.Value) {
      a = Row;
      return;
    }
  }
  g_addresses.push_back(Row);
}

void FailQueries(NTSTATUS Status) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_fail_queries = Status;
}

void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_registrations.clear();
  g_fail_next = STATUS_SUCCESS;
  g_fail_queries = STATUS_SUCCESS;
  g_interfaces.clear();
  g_addresses.clear();
}

}  // namespace vk::iphlp
