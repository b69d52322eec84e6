// MDLs for pool buffers, named devices, device-interface registry and plug-and-play notifications.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"

// Keeps a registry of device interfaces, named devices and notification registrations, and
// allocates simple MDLs and file objects. One mutex guards the three containers and the active and
// running fields of the entries. Interface changes and target-device events follow the same path:
// matching entries are picked and their running count raised under the lock, the callbacks run
// with it released, and EndDelivery drops the count. Unregistering clears active so that no later
// event picks the entry, and the running count then decides whether the unregistering call or the
// last delivery frees it.
const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {0xCB3A4006, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {0xCB3A4007, 0x46F0, 0x11D0,
                                                  {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {0xCB3A4008, 0x46F0, 0x11D0,
                                                 {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

namespace {

constexpr ULONG kMdlTag = VK_TAG('W', 'M', 'd', 'l');

// Map keys need only a consistent order, so raw bytes are compared; the result is not the order of
// the printed GUIDs.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

constexpr ULONG kFileTag = VK_TAG('W', 'F', 'i', 'l');

struct NotifyEntry {
  GUID cls;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
  PVOID context;
  bool active;
  // Deliveries picked but not yet finished. While it is above zero, unregistering does not free
  // the entry.
  LONG running;
  PFILE_OBJECT file;  // target-device-change entries: the file object whose device is watched
};

std::mutex g_wdm_lock;
std::map<GUID, std::set<std::u16string>, GuidLess> g_interfaces;
std::vector<NotifyEntry*> g_entries;
std::map<std::u16string, PDEVICE_OBJECT> g_namedDevices;

void DeleteEntry(NotifyEntry* e) {
  if (e->file) ObDereferenceObject(e->file);
  delete e;
}

// Ends one delivery to the entry (lock held by the caller through `lk`); an entry unregistered meanwhile without
// waiting goes with its last delivery.
void EndDelivery(std::unique_lock<std::mutex>& lk, NotifyEntry* e) {
  // With two deliveries under way on an unregistered entry, the first takes the count from 2 to 1
  // and returns here; the second reaches 0 and goes on.
  if (--e->running != 0 || e->active) return;
  bool listed = false;
  for (NotifyEntry* x : g_entries) listed |= x == e;
  if (listed) return;  // the waiting unregistration deletes it
  // Released before the delete because dropping the file reference can run the object's cleanup.
  // The caller's unique_lock then has nothing left to unlock.
  lk.unlock();
  DeleteEntry(e);
}

// The callback gets a private copy of the link, so it cannot alter the registry's string. Lengths
// are in bytes without a terminator: a 5-character link gives 10. The structure and name live on
// this stack frame, so a callback that needs them later must copy them.
void Deliver(NotifyEntry* e, const GUID& event, const GUID& cls, const std::u16string& link) {
  std::u16string copy = link;
  UNICODE_STRING name;
  name.Buffer = copy.data();
  name.Length = (USHORT)(copy.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  DEVICE_INTERFACE_CHANGE_NOTIFICATION n = {1, sizeof(n), event, cls, &name};
  e->callback(&n, e->context);
}

// Callbacks run outside the lock because they may register or unregister, which takes the same
// non-recursive mutex. An entry unregistered after being picked can therefore still get this
// event.
void Notify(const GUID& event, const GUID& cls, const std::u16string& link) {
  std::vector<NotifyEntry*> targets;
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    for (NotifyEntry* e : g_entries)
      if (e->active && e->file == nullptr && IsEqualGUID(e->cls, cls)) {
        e->running++;
        targets.push_back(e);
      }
  }
  for (NotifyEntry* e : targets) {
    Deliver(e, event, cls, link);
    std::unique_lock<std::mutex> lk(g_wdm_lock);
    EndDelivery(lk, e);
  }
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  auto* m = (PMDL)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag);
  if (!m) return nullptr;
  std::memset(m, 0, sizeof(*m));
  m->Size = sizeof(MDL);
  // Splits the address into page and offset: with 4 KiB pages, 0x12345 gives StartVa 0x12000 and
  // ByteOffset 0x345.
  m->StartVa = PAGE_ALIGN(VirtualAddress);
  m->ByteOffset = BYTE_OFFSET(VirtualAddress);
  m->ByteCount = Length;
  if (Irp) {
    // A secondary buffer on an IRP that has no MDL yet becomes the first one, so the walk below
    // always starts from a real MDL.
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
  // Nonpaged pool is already mapped in system space, so the buffer's own address serves as the
  // mapping.
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
}

VOID IoFreeMdl(PMDL Mdl) {
  // Frees this one MDL only; others chained through Next, and an IRP's pointer to it, are the
  // caller's to handle.
  if (Mdl) ExFreePoolWithTag(Mdl, kMdlTag);
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
  if (!EventCategoryData || !CallbackRoutine || !NotificationEntry) return STATUS_INVALID_PARAMETER;
  if (EventCategory == EventCategoryTargetDeviceChange) {
    // The registration holds the file object: its events can still arrive after its opener let it go.
    auto* e = new NotifyEntry{GUID{}, CallbackRoutine, Context, true, 0, static_cast<PFILE_OBJECT>(EventCategoryData)};
    ObReferenceObject(e->file);
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    g_entries.push_back(e);
    *NotificationEntry = e;
    return STATUS_SUCCESS;
  }
  if (EventCategory != EventCategoryDeviceInterfaceChange) return STATUS_INVALID_PARAMETER;
  auto* e = new NotifyEntry{*static_cast<const GUID*>(EventCategoryData), CallbackRoutine, Context, true, 0, nullptr};
  std::vector<std::u16string> existing;
  {
    // Listing the entry and copying the present links under one lock leaves no gap: an interface
    // added earlier is in the copy, one added later finds the entry in Notify. The raised count
    // keeps the entry alive through the initial callbacks.
    std::lock_guard<std::mutex> lk(g_wdm_lock);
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
    // Balances the count raised above, and frees the entry if a callback unregistered it without
    // waiting.
    std::unique_lock<std::mutex> lk(g_wdm_lock);
    EndDelivery(lk, e);
  }
  return STATUS_SUCCESS;
}

// Polls until the running count is zero. The entry stays listed meanwhile, which tells EndDelivery
// to leave the freeing to this call. It must not be called from the entry's own callback, whose
// delivery would keep the count above zero.
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
  auto* e = static_cast<NotifyEntry*>(NotificationEntry);
  if (!e) return STATUS_INVALID_PARAMETER;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(g_wdm_lock);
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
    // Negative means relative, in 100 ns units: 10000 of them make 1 ms between polls.
    ms.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
  }
  DeleteEntry(e);
  return STATUS_SUCCESS;
}

// Without the Ex guarantee: a callback of the entry may still be running when this returns; the entry goes when the
// last one returns.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
  auto* e = static_cast<NotifyEntry*>(NotificationEntry);
  if (!e) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    e->active = false;
    for (auto it = g_entries.begin(); it != g_entries.end(); ++it)
      if (*it == e) {
        g_entries.erase(it);
        break;
      }
    // Already off the list, so the last EndDelivery will free the entry. Not waiting lets a
    // callback unregister its own entry.
    if (e->running != 0) return STATUS_SUCCESS;
  }
  DeleteEntry(e);
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  if (!ObjectName || !ObjectName->Buffer || !FileObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
  // Length counts bytes, so 20 bytes are 10 characters; the buffer needs no terminator.
  std::u16string name((const char16_t*)ObjectName->Buffer, ObjectName->Length / sizeof(WCHAR));
  PDEVICE_OBJECT device;
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    auto it = g_namedDevices.find(name);
    if (it == g_namedDevices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    device = it->second;
  }
  auto* file = (PFILE_OBJECT)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FILE_OBJECT), kFileTag);
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(file, 0, sizeof(*file));
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  // The cleanup passed here must free with the tag used for the allocation.
  vk::kernel::CountObject(file, [](PVOID f) { ExFreePoolWithTag(f, kFileTag); });
  *FileObject = file;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

namespace vk::wdf {

void RegisterNamedDevice(const std::u16string& name, PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lk(g_wdm_lock);
  // An existing name is rebound to the new device; a null device removes the name. File objects
  // opened earlier keep the device they were opened on.
  if (device) g_namedDevices[name] = device;
  else g_namedDevices.erase(name);
}

std::vector<NTSTATUS> TargetDeviceEvent(PDEVICE_OBJECT device, const GUID& event) {
  std::vector<NotifyEntry*> targets;
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    for (NotifyEntry* e : g_entries)
      if (e->active && e->file != nullptr && e->file->DeviceObject == device) {
        e->running++;
        targets.push_back(e);
      }
  }
  std::vector<NTSTATUS> answers;
  // Each picked entry is asked, even after another has answered with a failure; the answers come
  // back in registration order for the caller to judge.
  for (NotifyEntry* e : targets) {
    TARGET_DEVICE_REMOVAL_NOTIFICATION n = {1, sizeof(n), event, e->file};
    answers.push_back(e->callback(&n, e->context));
    std::unique_lock<std::mutex> lk(g_wdm_lock);
    EndDelivery(lk, e);
  }
  return answers;
}

size_t TargetDeviceNotifications(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lk(g_wdm_lock);
  size_t n = 0;
  // Each match adds 1. An entry whose unregistration is still waiting is inactive and not counted.
  for (NotifyEntry* e : g_entries) n += e->active && e->file != nullptr && e->file->DeviceObject == device;
  return n;
}

void InterfaceArrival(const GUID& cls, const std::u16string& link) {
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    // A link already present for the class raises no second arrival. The lock ends with this block
    // because Notify takes it again.
    if (!g_interfaces[cls].insert(link).second) return;
  }
  Notify(GUID_DEVICE_INTERFACE_ARRIVAL, cls, link);
}

void InterfaceRemoval(const GUID& cls, const std::u16string& link) {
  {
    std::lock_guard<std::mutex> lk(g_wdm_lock);
    // Removing an unknown link notifies nobody, though the lookup can leave an empty set behind
    // for the class.
    if (!g_interfaces[cls].erase(link)) return;
  }
  Notify(GUID_DEVICE_INTERFACE_REMOVAL, cls, link);
}

bool InterfaceRegistered(const GUID& cls) {
  std::lock_guard<std::mutex> lk(g_wdm_lock);
  auto it = g_interfaces.find(cls);
  // A class whose links are all gone keeps its empty set, so finding the key is not enough.
  return it != g_interfaces.end() && !it->second.empty();
}

void ResetInterfaces() {
  std::lock_guard<std::mutex> lk(g_wdm_lock);
  // Clears interfaces and registrations but leaves named devices in place. Handles from earlier
  // registrations are dead afterwards and must not be unregistered.
  g_interfaces.clear();
  for (NotifyEntry* e : g_entries) {
    if (e->file) ObDereferenceObject(e->file);
    delete e;
  }
  g_entries.clear();
}

}  // namespace vk::wdf
