// Named device objects registered beside the miniport, and the tool-side handles and requests that reach them.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/ndis_nbl.h"
#include "platform/ndis/sim_ndis_device.h"

namespace vk::ndis {

// Keeps the registry of named devices and turns opens, closes and control requests into IRPs for
// their dispatch routines. Registration puts a shared NamedDevice in g_named; OpenDevice finds it
// by name and gives the handle its own reference, through which later requests travel.
// Deregistration hides the device from lookups, but the record lasts until its last handle closes.
// g_device_object_lock guards the list and is not held while a dispatch routine runs.
struct NamedDevice {
  DEVICE_OBJECT object = {};
  // object.DeviceExtension points into this storage, so it must not be resized after registration.
  std::vector<UCHAR> extension;
  std::u16string name, link, sddl;
  PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  bool registered = true;
};

struct DeviceFile {
  std::shared_ptr<NamedDevice> device;
};

namespace {

std::mutex g_device_object_lock;
std::vector<std::shared_ptr<NamedDevice>> g_named;  // registered, plus those kept alive by open handles

std::u16string Text(PCUNICODE_STRING s) {
  // Length counts bytes, not characters: a Length of 8 yields 4 characters. A null string or
  // buffer yields empty text.
  return s != nullptr && s->Buffer != nullptr ? std::u16string((const char16_t*)s->Buffer, s->Length / 2)
                                              : std::u16string();
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
  }
  return s;
}

// The device link as a user-mode caller names it ("\\.\X" for "\DosDevices\X").
bool Matches(const NamedDevice& d, const std::u16string& wanted) {
  std::u16string w = Lower(wanted);
  if (w == Lower(d.name) || w == Lower(d.link)) return true;
  const std::u16string dos = u"\\dosdevices\\";
  std::u16string l = Lower(d.link);
  // The rfind from position 0 is a prefix test. For the link "\DosDevices\Tool" the remainder is
  // "tool", so a wanted name of "\\.\TOOL", lowered above, matches.
  return l.rfind(dos, 0) == 0 && w == u"\\\\.\\" + l.substr(dos.size());
}

// The caller must hold g_device_object_lock. The returned reference keeps the device alive after
// the lock is dropped. Deregistered entries are skipped, so their names can be registered again
// while old handles remain open.
std::shared_ptr<NamedDevice> Find(const std::u16string& nameOrLink) {
  for (auto& d : g_named) {
    if (d->registered && Matches(*d, nameOrLink)) return d;
  }
  return nullptr;
}

// Whether the descriptor grants the caller (a two-letter account) anything.
bool Grants(const std::u16string& sddl, const std::string& caller) {
  if (sddl.empty()) return true;
  // For the caller "BA" this searches for ";;;BA)", the tail of an entry that names that account.
  std::u16string ace = u";;;" + std::u16string(caller.begin(), caller.end()) + u")";
  return sddl.find(ace) != std::u16string::npos;
}

DeviceIoResult Send(DeviceFile* file, UCHAR major, ULONG code, PVOID system, ULONG inLen, ULONG outLen, PMDL mdl,
                    PVOID type3, PVOID user) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0, true};
  irp->MdlAddress = mdl;
  irp->AssociatedIrp.SystemBuffer = system;
  irp->RequestorMode = UserMode;
  irp->UserBuffer = user;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inLen;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outLen;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = type3;
  vk::kernel::CallDispatchRoutine(file->device->dispatch[major], &file->device->object, irp);
  // Copies the outcome out first, because the IRP is gone after IoFreeIrp.
  DeviceIoResult result{irp->IoStatus.Status, irp->IoStatus.Information, irp->Completed != 0};
  IoFreeIrp(irp);
  return result;
}

}  // namespace

NTSTATUS OpenDevice(const std::u16string& nameOrLink, const std::string& caller, DeviceFile** file) {
  std::shared_ptr<NamedDevice> d;
  {
    // Only the lookup is locked. The create routine runs later without the mutex, so it can itself
    // register or deregister devices.
    std::lock_guard<std::mutex> lk(g_device_object_lock);
    d = Find(nameOrLink);
  }
  if (d == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!Grants(d->sddl, caller)) return STATUS_ACCESS_DENIED;
  auto* f = new DeviceFile{d};
  DeviceIoResult r = Send(f, IRP_MJ_CREATE, 0, nullptr, 0, 0, nullptr, nullptr, nullptr);
  if (!NT_SUCCESS(r.status)) {
    // A refused create drops the handle without sending cleanup or close, and *file stays
    // unwritten.
    delete f;
    return r.status;
  }
  *file = f;
  return STATUS_SUCCESS;
}

void CloseDevice(DeviceFile* file) {
  if (file == nullptr) return;
  Send(file, IRP_MJ_CLEANUP, 0, nullptr, 0, 0, nullptr, nullptr, nullptr);
  Send(file, IRP_MJ_CLOSE, 0, nullptr, 0, 0, nullptr, nullptr, nullptr);
  // This reference keeps the device valid after the handle is deleted, so its registered flag can
  // still be read.
  std::shared_ptr<NamedDevice> d = file->device;
  delete file;
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  // Two references are the list's and the local d. With another handle open the count is at least
  // 3 and the entry stays for that handle's close to remove.
  if (!d->registered && d.use_count() <= 2) g_named.erase(std::remove(g_named.begin(), g_named.end(), d), g_named.end());
}

DeviceIoResult DeviceIoControl(DeviceFile* file, ULONG code, const void* input, size_t inputLength, void* output,
                               size_t outputLength) {
  const ULONG inLen = (ULONG)inputLength, outLen = (ULONG)outputLength;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // Input and output share one buffer, so it takes the larger size: 4 bytes in and 16 out give
      // 16 bytes, zero after the input.
      std::vector<UCHAR> system(std::max(inputLength, outputLength));
      if (inputLength != 0) std::memcpy(system.data(), input, inputLength);
      DeviceIoResult r = Send(file, IRP_MJ_DEVICE_CONTROL, code, system.empty() ? nullptr : system.data(), inLen,
                              outLen, nullptr, nullptr, nullptr);
      // Limits the copy to the caller's buffer: if the driver reports 20 bytes for a 16-byte
      // output, 16 are copied.
      size_t back = std::min((size_t)r.information, outputLength);
      if (NT_SUCCESS(r.status) && back != 0) std::memcpy(output, system.data(), back);
      return r;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
      std::vector<UCHAR> system(input != nullptr ? inputLength : 0);
      if (!system.empty()) std::memcpy(system.data(), input, inputLength);
      MDL mdl = {};
      PMDL m = nullptr;
      // The MDL describes the caller's own output memory, so nothing is copied back afterwards.
      // Without output the driver gets a null MDL.
      if (output != nullptr && outputLength != 0) {
        mdl.Size = sizeof(MDL);
        // Start and offset together give the output address: with 4 KB pages, 0x12345 splits into
        // 0x12000 and 0x345.
        mdl.StartVa = PAGE_ALIGN(output);
        mdl.ByteOffset = BYTE_OFFSET(output);
        mdl.ByteCount = outLen;
        m = &mdl;
      }
      return Send(file, IRP_MJ_DEVICE_CONTROL, code, system.empty() ? nullptr : system.data(), inLen, outLen, m,
                  nullptr, nullptr);
    }
    default: {
      // Here the driver receives the caller's raw pointers. The scope must outlive Send, which it
      // does because it ends only after the return value is made.
      vk::kernel::UserBufferScope scope(input, inputLength, output, outputLength);
      return Send(file, IRP_MJ_DEVICE_CONTROL, code, nullptr, inLen, outLen, nullptr, (PVOID)input, output);
    }
  }
}

std::u16string DeviceSddl(const std::u16string& nameOrLink) {
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  auto d = Find(nameOrLink);
  // Empty text means either an unknown name or a device registered without a descriptor.
  return d != nullptr ? d->sddl : std::u16string();
}

bool DeviceRegistered(const std::u16string& nameOrLink) {
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  return Find(nameOrLink) != nullptr;
}

size_t RegisteredDevices() {
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  // Entries kept only for open handles are still in the list, so its size would count too many.
  return (size_t)std::count_if(g_named.begin(), g_named.end(), [](const auto& d) { return d->registered; });
}

void ResetNamedDevices() {
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  // Drops only the list's references; devices with open handles live until those are closed.
  g_named.clear();
}

}  // namespace vk::ndis

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE, PNDIS_DEVICE_OBJECT_ATTRIBUTES attrs, PDEVICE_OBJECT* pDeviceObject,
                                 PNDIS_HANDLE NdisDeviceHandle) {
  using namespace vk::ndis;
  if (attrs == nullptr || attrs->Header.Type != NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES ||
      attrs->Header.Size < NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 || attrs->DeviceName == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Held from the collision check to the insertion, so two threads cannot both register the same
  // name.
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  std::u16string name = Text(attrs->DeviceName), link = Text(attrs->SymbolicName);
  // Without the empty check, a device with no link would collide with any other registered device
  // that has none, since empty text equals empty text.
  if (Find(name) != nullptr || (!link.empty() && Find(link) != nullptr)) return STATUS_OBJECT_NAME_COLLISION;
  auto d = std::make_shared<NamedDevice>();
  d->name = name;
  d->link = link;
  d->sddl = Text(attrs->DefaultSDDLString);
  // Zero-filled and sized before its address is taken below. A size of 0 leaves DeviceExtension
  // null.
  d->extension.assign(attrs->ExtensionSize, 0);
  d->object.Size = sizeof(DEVICE_OBJECT);
  d->object.DeviceExtension = d->extension.empty() ? nullptr : d->extension.data();
  if (attrs->MajorFunctions != nullptr) {
    // The table is copied, so the caller's array need not outlive this call.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) d->dispatch[i] = attrs->MajorFunctions[i];
  }
  g_named.push_back(d);
  *pDeviceObject = &d->object;
  *NdisDeviceHandle = d.get();
  return NDIS_STATUS_SUCCESS;
}

VOID NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle) {
  using namespace vk::ndis;
  std::lock_guard<std::mutex> lk(g_device_object_lock);
  for (auto it = g_named.begin(); it != g_named.end(); ++it) {
    // The handle is the record's address and is only compared, so a null or unknown one changes
    // nothing.
    if (it->get() != NdisDeviceHandle) continue;
    (*it)->registered = false;
    // Open handles keep the object; without any it goes now.
    if (it->use_count() == 1) g_named.erase(it);
    // The loop must end here, because erase has invalidated the iterator.
    return;
  }
}

PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT DeviceObject) {
  return DeviceObject != nullptr ? DeviceObject->DeviceExtension : nullptr;
}
