// MDLs for pool buffers, device-interface registry and interface-change notifications.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/wdf/sim_wdf_io.h"

const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

namespace {

constexpr ULONG kMdlTag = VK_TAG('W', 'M', 'd', 'l');

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct NotifyEntry {
  GUID cls;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
  PVOID context;
  bool active;
  LONG running;
};

std::mutex g_lock;
std::map<GUID, std::set<std::u16string>, GuidLess> g_interfaces;
std::vector<NotifyEntry*> g_entries;

void Deliver(NotifyEntry* e, const GUID& event, const GUID& cls, const std::u16string& link) {
  std::u16string copy = link;
  UNICODE_STRING name;
  name.Buffer = copy.data();
  name.Length = (USHORT)(copy.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  DEVICE_INTERFACE_CHANGE_NOTIFICATION n = {1, sizeof(n), event, cls, &name};
  e->callback(&n, e->context);
}

void Notify(const GUID& event, const GUID& cls, const std::u16string& link) {
  std::vector<NotifyEntry*> targets;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    for (NotifyEntry* e : g_entries)
      if (e->active && IsEqualGUID(e->cls, cls)) {
        e->running++;
        targets.push_back(e);
      }
  }
  for (NotifyEntry* e : targets) {
    Deliver(e, event, cls, link);
    std::lock_guard<std::mutex> lk(g_lock);
    e->running--;
  }
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  auto* m = (PMDL)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag);
  if (!m) return nullptr;
  std::memset(m, 0, sizeof(*m));
  m->Size = sizeof(MDL);
  m->StartVa = PAGE_ALIGN(VirtualAddress);
  m->ByteOffset = BYTE_OFFSET(VirtualAddress);
  m->ByteCount = Length;
  if (Irp) {
    if (!SecondaryBuffer || !Irp->MdlAddress) {
      Irp->MdlAddress = m;
    } else {
      PMDL last = Irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = m;
    }
  }
  return m;
}

VOID MmBuildMdlForNonPagedPool(PMDL Mdl) {
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
}

VOID IoFreeMdl(PMDL Mdl) {
  if (Mdl) ExFreePoolWithTag(Mdl, kMdlTag);
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
  if (EventCategory != EventCategoryDeviceInterfaceChange || !EventCategoryData || !CallbackRoutine ||
      !NotificationEntry)
    return STATUS_INVALID_PARAMETER;
  auto* e = new NotifyEntry{*static_cast<const GUID*>(EventCategoryData), CallbackRoutine, Context, true, 0};
  std::vector<std::u16string> existing;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_entries.push_back(e);
    if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
      auto it = g_interfaces.find(e->cls);
      if (it != g_interfaces.end()) existing.assign(it->second.begin(), it->second.end());
      e->running++;
    }
  }
  *NotificationEntry = e;
  if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
    for (auto& link : existing) Deliver(e, GUID_DEVICE_INTERFACE_ARRIVAL, e->cls, link);
    std::lock_guard<std::mutex> lk(g_lock);
    e->running--;
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
  auto* e = static_cast<NotifyEntry*>(NotificationEntry);
  if (!e) return STATUS_INVALID_PARAMETER;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(g_lock);
      e->active = false;
      if (e->running == 0) {
        for (auto it = g_entries.begin(); it != g_entries.end(); ++it)
          if (*it == e) {
            g_entries.erase(it);
            break;
          }
        break;
      }
    }
    LARGE_INTEGER ms = {};
    ms.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
  }
  delete e;
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
  return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

namespace vk::wdf {

void InterfaceArrival(const GUID& cls, const std::u16string& link) {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_interfaces[cls].insert(link).second) return;
  }
  Notify(GUID_DEVICE_INTERFACE_ARRIVAL, cls, link);
}

void InterfaceRemoval(const GUID& cls, const std::u16string& link) {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_interfaces[cls].erase(link)) return;
  }
  Notify(GUID_DEVICE_INTERFACE_REMOVAL, cls, link);
}

bool InterfaceRegistered(const GUID& cls) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = g_interfaces.find(cls);
  return it != g_interfaces.end() && !it->second.empty();
}

void ResetInterfaces() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_interfaces.clear();
  for (NotifyEntry* e : g_entries) delete e;
  g_entries.clear();
}

}  // namespace vk::wdf
