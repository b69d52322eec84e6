// Controls of the framework I/O stand-in for tests and the simulated world. Driver code never includes this.
//
// - Simulated devices (a platform driver such as a shared-memory channel driver) register under a device name;
//   framework I/O targets opened by that name send them their requests.
// - Framework devices created by a driver under test are reached like user mode reaches them: open a file on the
//   device name, issue reads, writes and device controls, cancel, close.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/wdf/wdf_io.h"

namespace vk::wdf {

// ----- Simulated devices behind I/O targets -------------------------------------------------------------------
enum class SimMajor { Read, Write, DeviceControl, InternalDeviceControl };

struct SimIo {
  SimMajor major;
  ULONG code;
  PVOID input;
  size_t inputLength;
  PVOID output;
  size_t outputLength;
  PMDL mdl;      // read and write buffers described by the request's MDL chain (none when given as memory)
  void* file;    // the device's per-open context
  void* impl;    // the stand-in's request record
};

class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS& params, void** file) = 0;
  // The open ends: requests the device holds are to be completed (cancelled) now. Requests sent before the close
  // may still be on their way into Io on other threads, so the file must stay usable until Release.
  virtual void Close(void* file) = 0;
  // The file's last reference: every request sent on it has completed and none will come; its context may go.
  virtual void Release(void*) {}
  // Complete the request now or later, on any thread, with CompleteSimIo.
  virtual void Io(SimIo* io) = 0;
};

void RegisterSimDevice(const std::u16string& name, SimDevice* device);  // null removes it
void CompleteSimIo(SimIo* io, NTSTATUS status, ULONG_PTR information);

// ----- Device interfaces ---------------------------------------------------------------------------------------
// Announces (or withdraws) an interface of a class with its symbolic link; registered notifications run on the
// calling thread.
void InterfaceArrival(const GUID& cls, const std::u16string& link);
void InterfaceRemoval(const GUID& cls, const std::u16string& link);
bool InterfaceRegistered(const GUID& cls);

// ----- Named devices of other drivers ---------------------------------------------------------------------------
// A device (owned by the caller, with its driver object's dispatch table) that IoGetDeviceObjectPointer opens by
// name; null removes the name.
void RegisterNamedDevice(const std::u16string& name, PDEVICE_OBJECT device);
// Reports a target-device event (query-remove, remove-cancelled, remove-complete...) of the device to every
// target-device-change notification registered on a file object of it; the callbacks' answers in order.
std::vector<NTSTATUS> TargetDeviceEvent(PDEVICE_OBJECT device, const GUID& event);
// Target-device-change notifications registered on file objects of the device.
size_t TargetDeviceNotifications(PDEVICE_OBJECT device);

// ----- Framework devices reached from outside -------------------------------------------------------------------
// Driver parameters key opened by WdfDriverOpenParametersRegistryKey (a full registry path).
void SetParametersKeyPath(const std::u16string& path);

WDFDEVICE FindDevice(const std::u16string& nameOrLink);
std::u16string DeviceSddl(WDFDEVICE device);
WDF_DEVICE_IO_TYPE DeviceIoType(WDFDEVICE device);
bool DeviceHasInterface(WDFDEVICE device, const GUID& cls);
bool DeviceHasLink(WDFDEVICE device, const std::u16string& link);
// Fills `out` (size bytes) with the interface registered for the GUID; false when none or size too small.
bool QueryInterface(WDFDEVICE device, const GUID& type, USHORT size, USHORT version, PINTERFACE out);

struct SimFile;
// Opens a file object on a framework device by name or link; returns the create status.
NTSTATUS OpenFile(const std::u16string& nameOrLink, SimFile** file);
// Closes the file: cancels its requests still pending, then the driver's cleanup and close callbacks.
void CloseFile(SimFile* file);

struct IoResult {
  NTSTATUS status;
  ULONG_PTR information;
};
struct SimRequest;
// Issues a request on a file (null: a request without a file object). The request may complete at once or later.
SimRequest* Submit(SimFile* file, SimMajor major, ULONG code, const void* input, size_t inputLength, void* output,
                   size_t outputLength);
// The same, with a routine called once on completion, on the completing thread (which may be the submitting one,
// before Submit returns). The routine owns the record: it frees it with Free, and nobody waits for it.
SimRequest* Submit(SimFile* file, SimMajor major, ULONG code, const void* input, size_t inputLength, void* output,
                   size_t outputLength, std::function<void(SimRequest*, IoResult)> onComplete);
void Free(SimRequest* r);
bool IsComplete(SimRequest* r);
// Waits (on the simulated clock) for completion and frees the record.
IoResult Wait(SimRequest* r);
// Waits at most `ms` milliseconds; false (record kept) when still pending.
bool WaitFor(SimRequest* r, uint64_t ms, IoResult* result);
void Cancel(SimRequest* r);
inline IoResult DoIo(SimFile* f, SimMajor m, ULONG code, const void* in, size_t inLen, void* out, size_t outLen) {
  return Wait(Submit(f, m, code, in, inLen, out, outLen));
}

// Plug-and-play: surprise removal of the device (its callback runs on the calling thread), and removal (the
// device object and everything parented to it are deleted).
void SurpriseRemove(WDFDEVICE device);
void RemoveDevice(WDFDEVICE device);

// Gives the device-add callback of the framework driver a device init and calls it; returns its status.
NTSTATUS AddDevice(WDFDRIVER driver, EVT_WDF_DRIVER_DEVICE_ADD* deviceAdd);

// Forget devices, simulated devices, interfaces and notifications (with vk::wdf::Reset at the start of a test).
void ResetIo();

}  // namespace vk::wdf
