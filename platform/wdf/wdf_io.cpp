// Framework devices, queues, requests, file objects, query interfaces, I/O targets, memory and registry keys.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/wdf/sim_wdf_io.h"

// Runs framework devices and I/O targets on the host, with driver callbacks called directly on the
// thread that causes them. An incoming request goes from Submit to the default queue's callback,
// may be parked in a manual queue, and ends in CompleteIncoming, which wakes the waiter or runs
// the submitter's routine. An outgoing one is formatted, sent by WdfRequestSend to the SimDevice
// behind an opened target, and ends in CompleteSimIo. The name tables and the cancel and queue
// state of requests are guarded by g_io_lock, which is released before I/O, cancel and completion
// callbacks run.
struct WDFDEVICE_INIT {
  std::u16string name;
  std::u16string sddl;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  BOOLEAN exclusive = FALSE;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
};

namespace vk::wdf {
void ResetInterfaces();

namespace {

// Object kinds that As checks before it casts. They run from 20 (kDevice) to 26 (kKey), clear of
// the driver object's 1; 0 must stay unused because FromHandle takes it to mean any kind.
enum : uint32_t { kDevice = 20, kQueue, kRequest, kFile, kTarget, kMemory, kKey };

// Orders GUIDs by their raw bytes. The order has no meaning beyond being consistent, which is all
// a map key needs.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct Queue;
struct FileObj;

struct Device : ObjectBase {
  // A copy of what the driver set up, since the original is deleted in WdfDeviceCreate; the file
  // and power callbacks are read from here for the device's whole life.
  WDFDEVICE_INIT init;
  // Where Submit sends requests. While it is null they complete at once with
  // STATUS_INVALID_DEVICE_REQUEST.
  Queue* defaultQueue = nullptr;
  // Kept in lower case, the same spelling as the keys in g_devices.
  std::set<std::u16string> links;
  std::vector<std::pair<GUID, std::u16string>> interfaces;
  // The bytes of each exported interface record, keyed by its type, ready to be copied out by
  // QueryInterface.
  std::map<GUID, std::vector<uint8_t>, GuidLess> queryInterfaces;
};

struct Request;
struct Queue : ObjectBase {
  Device* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  // Requests parked by WdfRequestForwardToIoQueue, oldest first. A request put here has its queue
  // field pointing back at this queue, which is how Cancel finds it.
  std::deque<Request*> pending;
};

struct FileObj : ObjectBase {
  Device* device = nullptr;
  // Requests submitted on this file and not yet completed: NewIncoming adds them, CompleteIncoming
  // takes them out, and CloseFile cancels what is left. The create request is not among them.
  std::set<Request*> outstanding;
};

struct IoTarget : ObjectBase {
  SimDevice* sim = nullptr;
  void* file = nullptr;
  // Set once sim and file are valid. WdfIoTargetClose swaps it to false atomically, so one caller
  // does the closing and the destructor does not repeat it.
  bool open = false;
  // Sends that have been counted but have not finished; WdfIoTargetClose waits for it to reach
  // zero before it releases the file.
  LONG outstanding = 0;
  // A target deleted without WdfIoTargetClose still ends its open at the device, so the per-open
  // context gets its Release.
  ~IoTarget() override {
    // No request is in flight here: each holds a reference on the target.
    if (open && sim) {
      sim->Close(file);
      sim->Release(file);
    }
  }
};

struct Memory : ObjectBase {
  PVOID buffer = nullptr;
  size_t size = 0;
  // The pool tag of the allocation, kept because the buffer is freed with the same tag.
  ULONG tag = 0;
  ~Memory() override {
    if (buffer) ExFreePoolWithTag(buffer, tag);
  }
};

// Owns the registry handle: deleting the object, directly or with its parent, closes it.
struct Key : ObjectBase {
  HANDLE handle = nullptr;
  ~Key() override {
    if (handle) ZwClose(handle);
  }
};

// One record type serves both directions. A request made by WdfRequestCreate starts with completed
// set, so CompleteIncoming and Cancel leave it alone; one made by NewIncoming starts with it
// clear.
struct Request : ObjectBase {
  // Incoming (to a framework device).
  SimMajor major = SimMajor::Read;
  ULONG code = 0;
  // The submitter's own buffers, not copies: they must stay valid until the request completes.
  PVOID in = nullptr;
  size_t inLen = 0;
  PVOID out = nullptr;
  size_t outLen = 0;
  FileObj* file = nullptr;
  // Set while the request is parked in a manual queue, null while the driver holds it.
  Queue* queue = nullptr;
  EVT_WDF_REQUEST_CANCEL* cancelRoutine = nullptr;
  // Stays set once Cancel has seen the request uncompleted, so a driver that marks it cancelable
  // afterwards is refused.
  bool cancelRequested = false;
  // Cancel has claimed the cancel routine and will run it or has run it.
  // WdfRequestUnmarkCancelable reads this to tell the driver that it lost the race.
  bool cancelRan = false;
  bool completed = false;
  bool create = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR info = 0;
  // A notification event, so it stays signalled: WaitFor can see it and then call Wait, which
  // passes at once.
  KEVENT done;
  // Set at submission when the submitter is told of the completion instead of waiting for it.
  std::function<void(SimRequest*, IoResult)> onComplete;
  // Outgoing (through an I/O target).
  IoTarget* target = nullptr;
  // The memory objects chosen by Format. No reference is taken on them, so they must outlive the
  // send.
  Memory* inMem = nullptr;
  Memory* outMem = nullptr;
  EVT_WDF_REQUEST_COMPLETION_ROUTINE* completion = nullptr;
  PVOID completionContext = nullptr;
  bool sync = false;
  // A synchronous send: 0 while the target has it, 1 once the sender waits for it, 2 once it completed. A request
  // the target completes before the sender looks needs no event.
  std::atomic<int> syncState{0};
  KEVENT sendDone;
  // WdfRequestWdmGetIrp hands this out. An MDL chain the driver puts in it goes to the device with
  // the next send, and the completion status is written back to it.
  IRP irp{};
  // What the device sees of a send. It lives inside the request and is overwritten by each send,
  // so a request can be in flight once at a time.
  SimIo io{};
};

// Guards the tables below and the queue, cancel and completion state of requests. WdfDeviceCreate
// takes the object lock of InitObject while it holds this one.
std::recursive_mutex g_io_lock;
std::map<std::u16string, Device*> g_devices;  // by name and by link, lower case
// Keyed by lower-case name. The devices are not owned here.
std::map<std::u16string, SimDevice*> g_sims;
// Inits still in the driver's hands. Whoever erases an entry also frees it: WdfDeviceCreate when
// it succeeds, otherwise AddDevice.
std::set<WDFDEVICE_INIT*> g_inits;
Device* g_addedDevice = nullptr;  // the device created by the device-add callback running now
// ResetIo restores this same default; the two literals must be kept equal.
std::u16string g_paramsPath = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";

// Folds A to Z and leaves other characters as they are. Names are folded both when stored and when
// looked up, so \Device\Abc and \DEVICE\ABC meet.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
  return s;
}
// Length counts bytes, so 10 bytes give 5 characters. A null string or buffer gives an empty one.
std::u16string FromUs(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}
// Checked cast from a handle: null for a null handle, for an object that is no longer live and for
// one of another kind. The callers' null tests rest on this.
template <typename T>
T* As(void* h, uint32_t kind) {
  return static_cast<T*>(FromHandle(reinterpret_cast<WDFOBJECT>(h), kind));
}
// The inverse of As. The parameter converts to the ObjectBase pointer first, the address that
// FromHandle looks up.
template <typename H>
H Handle(ObjectBase* o) {
  return reinterpret_cast<H>(o);
}

// Ends an incoming request. The first completion wins, so a cancel racing with the driver's own
// completion changes nothing. The result is stored under the lock, and the event and the routine
// come after it, because the routine may call back into this code.
void CompleteIncoming(Request* r, NTSTATUS status, ULONG_PTR info) {
  std::function<void(SimRequest*, IoResult)> onComplete;
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    if (r->completed) return;
    r->completed = true;
    r->status = status;
    r->info = info;
    r->queue = nullptr;
    if (r->file) r->file->outstanding.erase(r);
    // Moved into a local because a waiter may delete the record as soon as the event is set.
    onComplete = std::move(r->onComplete);
  }
  KeSetEvent(&r->done, 0, FALSE);
  // The routine owns the record from here (it frees it with Free): nothing below reads it.
  if (onComplete) onComplete(reinterpret_cast<SimRequest*>(r), IoResult{status, info});
}

// Builds an incoming request with no parent, so it lives until Wait or Free deletes it. With a
// file, it is also entered among the file's outstanding requests, before any callback can complete
// it.
Request* NewIncoming(FileObj* file, SimMajor major, ULONG code, const void* in, size_t inLen, void* out,
                     size_t outLen) {
  auto* r = new Request();
  InitObject(r, kRequest, nullptr, nullptr);
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  r->major = major;
  r->code = code;
  r->in = const_cast<void*>(in);
  r->inLen = inLen;
  r->out = out;
  r->outLen = outLen;
  r->file = file;
  if (file) {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    file->outstanding.insert(r);
  }
  return r;
}

}  // namespace

// ----- Controls ----------------------------------------------------------------------------------------------------
void RegisterSimDevice(const std::u16string& name, SimDevice* device) {
  // Affects later opens. A target already open keeps its own pointer to the device, which must
  // therefore outlive that open.
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  if (device) g_sims[Lower(name)] = device;
  else g_sims.erase(Lower(name));
}

void SetParametersKeyPath(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  g_paramsPath = path;
}

WDFDEVICE FindDevice(const std::u16string& nameOrLink) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto it = g_devices.find(Lower(nameOrLink));
  return it == g_devices.end() ? nullptr : Handle<WDFDEVICE>(it->second);
}

std::u16string DeviceSddl(WDFDEVICE device) {
  auto* d = As<Device>(device, kDevice);
  return d ? d->init.sddl : std::u16string();
}
WDF_DEVICE_IO_TYPE DeviceIoType(WDFDEVICE device) {
  auto* d = As<Device>(device, kDevice);
  return d ? d->init.ioType : WdfDeviceIoUndefined;
}
bool DeviceHasInterface(WDFDEVICE device, const GUID& cls) {
  auto* d = As<Device>(device, kDevice);
  if (!d) return false;
  for (auto& i : d->interfaces)
    if (IsEqualGUID(i.first, cls)) return true;
  return false;
}
bool DeviceHasLink(WDFDEVICE device, const std::u16string& link) {
  auto* d = As<Device>(device, kDevice);
  return d && d->links.count(Lower(link)) != 0;
}

// Copies out the stored record when it fits the caller's size and is at least the version asked
// for. With 40 bytes of version 2 stored, a caller asking for version 1 with 48 bytes gets 40
// bytes; one with room for 32, or asking for version 3, gets false.
bool QueryInterface(WDFDEVICE device, const GUID& type, USHORT size, USHORT version, PINTERFACE out) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto* d = As<Device>(device, kDevice);
  if (!d || !out) return false;
  auto it = d->queryInterfaces.find(type);
  if (it == d->queryInterfaces.end() || it->second.size() > size) return false;
  const auto* stored = reinterpret_cast<const INTERFACE*>(it->second.data());
  if (stored->Version < version) return false;
  std::memcpy(out, it->second.data(), it->second.size());
  // Taken on the caller's behalf, who gives it back through the interface's dereference routine.
  if (out->InterfaceReference) out->InterfaceReference(out->Context);
  return true;
}

// Opens a file on a device. Without a file-create callback the open succeeds at once; with one,
// the status is what the driver completes the create request with, now or later. The file pointer
// stays null on failure.
NTSTATUS OpenFile(const std::u16string& nameOrLink, SimFile** file) {
  *file = nullptr;
  auto* d = As<Device>(FindDevice(nameOrLink), kDevice);
  if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* fo = new FileObj();
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
  if (d->init.hasFileAttributes) attrs = d->init.fileAttributes;
  // Drops any parent from the driver's attributes, so InitObject falls back to the device and the
  // file is deleted with it.
  attrs.ParentObject = nullptr;
  InitObject(fo, kFile, &attrs, d);
  fo->device = d;
  NTSTATUS status = STATUS_SUCCESS;
  if (d->init.fileConfig.EvtDeviceFileCreate) {
    // Made without a file so that it never enters the outstanding set; the file is attached
    // afterwards for WdfRequestGetFileObject.
    Request* r = NewIncoming(nullptr, SimMajor::DeviceControl, 0, nullptr, 0, nullptr, 0);
    r->create = true;
    r->file = fo;
    d->init.fileConfig.EvtDeviceFileCreate(Handle<WDFDEVICE>(d), Handle<WDFREQUEST>(r), Handle<WDFFILEOBJECT>(fo));
    status = Wait(reinterpret_cast<SimRequest*>(r)).status;
  }
  // A refused open deletes the file object without running the file cleanup and close callbacks.
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(Handle<WDFOBJECT>(fo));
    return status;
  }
  *file = reinterpret_cast<SimFile*>(fo);
  return status;
}

void CloseFile(SimFile* file) {
  auto* fo = reinterpret_cast<FileObj*>(file);
  std::vector<Request*> pending;
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    // A snapshot, since cancelling completes requests and so erases them from the set being read.
    // It also lets Cancel run the driver's callbacks without the lock.
    pending.assign(fo->outstanding.begin(), fo->outstanding.end());
  }
  for (Request* r : pending) Cancel(reinterpret_cast<SimRequest*>(r));
  Device* d = fo->device;
  if (d->init.fileConfig.EvtFileCleanup) d->init.fileConfig.EvtFileCleanup(Handle<WDFFILEOBJECT>(fo));
  if (d->init.fileConfig.EvtFileClose) d->init.fileConfig.EvtFileClose(Handle<WDFFILEOBJECT>(fo));
  WdfObjectDelete(Handle<WDFOBJECT>(fo));
}

SimRequest* Submit(SimFile* file, SimMajor major, ULONG code, const void* input, size_t inputLength, void* output,
                   size_t outputLength) {
  // With no routine, completion just signals the event, and the record stays until Wait or Free.
  return Submit(file, major, code, input, inputLength, output, outputLength, nullptr);
}

// Hands a request to the default queue's callback for its type, on the calling thread and without
// the lock. The driver may complete it inside the callback, keep it, or forward it to a manual
// queue. A type with no callback completes with STATUS_INVALID_DEVICE_REQUEST.
SimRequest* Submit(SimFile* file, SimMajor major, ULONG code, const void* input, size_t inputLength, void* output,
                   size_t outputLength, std::function<void(SimRequest*, IoResult)> onComplete) {
  auto* fo = reinterpret_cast<FileObj*>(file);
  Device* d = fo ? fo->device : nullptr;
  // A request without a file goes to the device whose name or link sorts first, so the target is
  // unambiguous just when a single device is registered.
  if (!d) {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    if (!g_devices.empty()) d = g_devices.begin()->second;
  }
  Request* r = NewIncoming(fo, major, code, input, inputLength, output, outputLength);
  // Must be in place before the callback, which may complete the request before it returns.
  r->onComplete = std::move(onComplete);
  Queue* q = d ? d->defaultQueue : nullptr;
  if (!q) {
    CompleteIncoming(r, STATUS_INVALID_DEVICE_REQUEST, 0);
    return reinterpret_cast<SimRequest*>(r);
  }
  auto* qh = Handle<WDFQUEUE>(q);
  auto* rh = Handle<WDFREQUEST>(r);
  const WDF_IO_QUEUE_CONFIG& c = q->config;
  // A read passes the output length and a write the input length, each being the one buffer it
  // has; controls pass both.
  if (major == SimMajor::Read && c.EvtIoRead) c.EvtIoRead(qh, rh, outputLength);
  else if (major == SimMajor::Write && c.EvtIoWrite) c.EvtIoWrite(qh, rh, inputLength);
  else if (major == SimMajor::DeviceControl && c.EvtIoDeviceControl)
    c.EvtIoDeviceControl(qh, rh, outputLength, inputLength, code);
  else if (major == SimMajor::InternalDeviceControl && c.EvtIoInternalDeviceControl)
    c.EvtIoInternalDeviceControl(qh, rh, outputLength, inputLength, code);
  else CompleteIncoming(r, STATUS_INVALID_DEVICE_REQUEST, 0);
  // When a routine was given it may have freed the record already, so the caller must not read
  // through this pointer then.
  return reinterpret_cast<SimRequest*>(r);
}

bool IsComplete(SimRequest* sr) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  return reinterpret_cast<Request*>(sr)->completed;
}

IoResult Wait(SimRequest* sr) {
  auto* r = reinterpret_cast<Request*>(sr);
  KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, nullptr);
  // The result is copied out first, because the deletion that follows frees the record.
  IoResult res{r->status, r->info};
  WdfObjectDelete(Handle<WDFOBJECT>(r));
  return res;
}

void Free(SimRequest* sr) { WdfObjectDelete(Handle<WDFOBJECT>(reinterpret_cast<Request*>(sr))); }

bool WaitFor(SimRequest* sr, uint64_t ms, IoResult* result) {
  auto* r = reinterpret_cast<Request*>(sr);
  LARGE_INTEGER t;
  // Negative means relative, in units of 100 ns: 5 ms becomes -50000.
  t.QuadPart = -(LONGLONG)(ms * 10000);
  if (KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) return false;
  *result = Wait(sr);
  return true;
}

// Cancels in one of three ways, decided under the lock and carried out after it. A parked request
// leaves its queue and is completed, or handed to the queue's canceled callback, which then has to
// complete it. One marked cancelable has its routine run. One the driver holds unmarked is just
// flagged, and completes when the driver completes it.
void Cancel(SimRequest* sr) {
  auto* r = reinterpret_cast<Request*>(sr);
  Queue* q = nullptr;
  EVT_WDF_REQUEST_CANCEL* routine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    if (r->completed) return;
    r->cancelRequested = true;
    if (r->queue) {
      q = r->queue;
      for (auto it = q->pending.begin(); it != q->pending.end(); ++it)
        if (*it == r) {
          q->pending.erase(it);
          break;
        }
      r->queue = nullptr;
    } else if (r->cancelRoutine) {
      // Claimed under the lock, so either WdfRequestUnmarkCancelable clears the routine first and
      // it does not run, or that call finds cancelRan set.
      routine = r->cancelRoutine;
      r->cancelRoutine = nullptr;
      r->cancelRan = true;
    }
  }
  if (q) {
    if (q->config.EvtIoCanceledOnQueue) q->config.EvtIoCanceledOnQueue(Handle<WDFQUEUE>(q), Handle<WDFREQUEST>(r));
    else CompleteIncoming(r, STATUS_CANCELLED, 0);
  } else if (routine) {
    routine(Handle<WDFREQUEST>(r));
  }
}

// Just tells the driver. The device keeps its names and objects until RemoveDevice.
void SurpriseRemove(WDFDEVICE device) {
  auto* d = As<Device>(device, kDevice);
  if (d && d->init.pnp.EvtDeviceSurpriseRemoval) d->init.pnp.EvtDeviceSurpriseRemoval(device);
}

// Removal in order: power down while the device is still whole, drop its names so that no new open
// finds it, announce that its interfaces are gone, and delete it with its children last, since the
// steps before still read it.
void RemoveDevice(WDFDEVICE device) {
  auto* d = As<Device>(device, kDevice);
  if (!d) return;
  if (d->init.pnp.EvtDeviceD0Exit) d->init.pnp.EvtDeviceD0Exit(device, WdfPowerDeviceD3Final);
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    // The name and each symbolic link are separate entries for the same device, so the whole map
    // is walked.
    for (auto it = g_devices.begin(); it != g_devices.end();)
      it = it->second == d ? g_devices.erase(it) : std::next(it);
  }
  for (auto& i : d->interfaces) InterfaceRemoval(i.first, i.second);
  WdfObjectDelete(Handle<WDFOBJECT>(d));
}

NTSTATUS AddDevice(WDFDRIVER driver, EVT_WDF_DRIVER_DEVICE_ADD* deviceAdd) {
  auto* init = new WDFDEVICE_INIT();
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    g_inits.insert(init);
  }
  g_addedDevice = nullptr;
  NTSTATUS status = deviceAdd(driver, init);
  Device* created = nullptr;
  {
    // WdfDeviceCreate takes the init; when the driver never got that far it is the framework's to free.
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    // Erasing succeeds if WdfDeviceCreate did not take the init; otherwise it has been deleted
    // there already, and a second delete would corrupt the heap.
    if (g_inits.erase(init)) delete init;
    created = g_addedDevice;
    g_addedDevice = nullptr;
  }
  // A failed device add loses the device it created.
  if (!NT_SUCCESS(status) && created) RemoveDevice(Handle<WDFDEVICE>(created));
  return status;
}

// Forgets names and restores the default path. Device objects are not deleted here; they belong to
// the object tree.
void ResetIo() {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  g_devices.clear();
  g_sims.clear();
  g_paramsPath = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";
  ResetInterfaces();
}

// Called by the simulated device when a sent request is done, on any thread. The result is stored
// first, so that the sender or the completion routine finds it. Afterwards a synchronous send
// wakes its sender, while an asynchronous one runs the completion routine and drops the target
// reference taken by WdfRequestSend.
void CompleteSimIo(SimIo* io, NTSTATUS status, ULONG_PTR information) {
  auto* r = static_cast<Request*>(io->impl);
  r->status = status;
  r->info = information;
  r->irp.IoStatus.Status = status;
  r->irp.IoStatus.Information = information;
  // Read now because the completion routine may delete the request or send it again.
  IoTarget* t = r->target;
  if (r->sync) {
    // Before the exchange below: once the sender sees state 2 it may drop its reference on the
    // target and free the request.
    InterlockedDecrement(&t->outstanding);
    // An old value of 1 means the sender is about to wait or waiting and needs the event. An old
    // value of 0 means it has not looked yet and will find the 2 itself.
    if (r->syncState.exchange(2) == 1) KeSetEvent(&r->sendDone, 0, FALSE);
    return;
  }
  if (r->completion) {
    WDF_REQUEST_COMPLETION_PARAMS params = {sizeof(params), r->irp.IoStatus};
    r->completion(Handle<WDFREQUEST>(r), Handle<WDFIOTARGET>(t), &params, r->completionContext);
  }
  // Counted down after the routine, so a closing target also waits for completion routines still
  // running.
  InterlockedDecrement(&t->outstanding);
  WdfObjectDereference(Handle<WDFOBJECT>(t));
}

}  // namespace vk::wdf

using namespace vk::wdf;

// ----- Device init and devices -----------------------------------------------------------------------------------
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
  DeviceInit->pnp = *Callbacks;
}
VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) { DeviceInit->ioType = IoType; }
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) { DeviceInit->exclusive = IsExclusive; }
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
  // Copied, so the driver's string may go after this call.
  DeviceInit->sddl = FromUs(SDDLString);
  return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
  DeviceInit->name = FromUs(DeviceName);
  return STATUS_SUCCESS;
}
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
  DeviceInit->fileConfig = *FileObjectConfig;
  if (FileObjectAttributes) {
    DeviceInit->fileAttributes = *FileObjectAttributes;
    // Without this flag OpenFile uses default attributes, as a zeroed record is not an initialised
    // one.
    DeviceInit->hasFileAttributes = true;
  }
}

// Turns the init into a device and takes ownership of it, setting the caller's pointer to null. On
// failure the init is left as it was and remains the caller's, so the driver can choose another
// name and try again.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
  if (!DeviceInit || !*DeviceInit || !Device) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  if (!(*DeviceInit)->name.empty() && g_devices.count(Lower((*DeviceInit)->name))) return STATUS_OBJECT_NAME_COLLISION;
  auto* d = new vk::wdf::Device();
  d->init = **DeviceInit;
  // The driver object is the default parent, so deleting the driver deletes its devices.
  InitObject(d, kDevice, DeviceAttributes, reinterpret_cast<ObjectBase*>(WdfGetDriver()));
  if (!d->init.name.empty()) g_devices[Lower(d->init.name)] = d;
  g_inits.erase(*DeviceInit);
  // Lets AddDevice remove this device if the callback fails after creating it.
  g_addedDevice = d;
  delete *DeviceInit;
  *DeviceInit = nullptr;
  *Device = Handle<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID, PCUNICODE_STRING ReferenceString) {
  auto* d = As<vk::wdf::Device>(Device, kDevice);
  if (!d || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
  char buf[80];
  const GUID& g = *InterfaceClassGUID;
  VkSnprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::u16string link = u"\\??\\" + d->init.name.substr(d->init.name.rfind(u'\\') + 1) + u"#";
  for (const char* p = buf; *p; p++) link.push_back((char16_t)*p);
  if (ReferenceString) link += u"\\" + FromUs(ReferenceString);
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    d->interfaces.emplace_back(g, link);
  }
  // Called after the lock is released, because notifications run on this thread and may call back
  // in.
  InterfaceArrival(g, link);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
  auto* d = As<vk::wdf::Device>(Device, kDevice);
  if (!d) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  std::u16string link = Lower(FromUs(SymbolicLinkName));
  // Links and device names share one table, so a link collides with either.
  if (g_devices.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  d->links.insert(link);
  g_devices[link] = d;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig) {
  auto* d = As<vk::wdf::Device>(Device, kDevice);
  if (!d || !InterfaceConfig || !InterfaceConfig->Interface || !InterfaceConfig->InterfaceType)
    return STATUS_INVALID_PARAMETER;
  auto* bytes = reinterpret_cast<const uint8_t*>(InterfaceConfig->Interface);
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  // Copies as many bytes as the record's own Size says, so Size must cover the whole derived
  // interface, not just the common header. Adding the same type again replaces the earlier record.
  d->queryInterfaces[*InterfaceConfig->InterfaceType].assign(bytes, bytes + InterfaceConfig->Interface->Size);
  return STATUS_SUCCESS;
}

// ----- Queues and requests ---------------------------------------------------------------------------------------
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue) {
  auto* d = As<vk::wdf::Device>(Device, kDevice);
  if (!d || !Config) return STATUS_INVALID_PARAMETER;
  auto* q = new vk::wdf::Queue();
  q->device = d;
  q->config = *Config;
  InitObject(q, kQueue, QueueAttributes, d);
  // The last queue created as default wins.
  if (Config->DefaultQueue) d->defaultQueue = q;
  if (Queue) *Queue = Handle<WDFQUEUE>(q);
  return STATUS_SUCCESS;
}

// Hands the driver the oldest parked request. Cancelled ones do not turn up here, because Cancel
// takes them out of the queue under the same lock.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto* q = As<vk::wdf::Queue>(Queue, kQueue);
  *OutRequest = nullptr;
  if (!q) return STATUS_INVALID_DEVICE_STATE;
  if (q->pending.empty()) return STATUS_NO_MORE_ENTRIES;
  Request* r = q->pending.front();
  q->pending.pop_front();
  // The driver holds it from here on, so a later Cancel looks for a cancel routine instead of the
  // queue.
  r->queue = nullptr;
  *OutRequest = Handle<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
  auto* q = As<vk::wdf::Queue>(Queue, kQueue);
  return q ? Handle<WDFDEVICE>(q->device) : nullptr;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  auto* q = As<vk::wdf::Queue>(DestinationQueue, kQueue);
  if (!r || !q) return STATUS_INVALID_PARAMETER;
  // Just manual queues can take a forwarded request, since callbacks are run by Submit and nothing
  // would dispatch it from another kind of queue.
  if (q->config.DispatchType != WdfIoQueueDispatchManual) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->completed) return STATUS_INVALID_DEVICE_STATE;
  r->queue = q;
  q->pending.push_back(r);
  return STATUS_SUCCESS;
}

namespace {
// Shared by both retrieve calls. A write has just input, a read just output, and controls have
// both; asking for the wrong side is an invalid request. The outputs are cleared first, so they
// are null and 0 on each failure. On success Length is the full buffer size: a minimum of 16
// against 64 bytes gives 64.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, size_t Minimum, PVOID* Buffer, size_t* Length, bool input) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (Buffer) *Buffer = nullptr;
  if (Length) *Length = 0;
  if (!r) return STATUS_INVALID_PARAMETER;
  bool ok = input ? (r->major == SimMajor::Write || r->major == SimMajor::DeviceControl ||
                     r->major == SimMajor::InternalDeviceControl)
                  : (r->major == SimMajor::Read || r->major == SimMajor::DeviceControl ||
                     r->major == SimMajor::InternalDeviceControl);
  if (!ok) return STATUS_INVALID_DEVICE_REQUEST;
  PVOID b = input ? r->in : r->out;
  size_t n = input ? r->inLen : r->outLen;
  // An empty buffer is too small even when the minimum is 0.
  if (!b || n == 0 || n < Minimum) return STATUS_BUFFER_TOO_SMALL;
  if (Buffer) *Buffer = b;
  if (Length) *Length = n;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length) {
  return RetrieveBuffer(Request, MinimumRequiredLength, Buffer, Length, true);
}
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length) {
  return RetrieveBuffer(Request, MinimumRequiredSize, Buffer, Length, false);
}

VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  // Passes on the count set earlier by WdfRequestSetInformation, or 0 if none was set.
  if (r) CompleteIncoming(r, Status, r->info);
}
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (r) CompleteIncoming(r, Status, Information);
}
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (r) r->info = Information;
}
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  return r ? Handle<WDFFILEOBJECT>(r->file) : nullptr;
}
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, EVT_WDF_REQUEST_CANCEL* EvtRequestCancel) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (!r) return STATUS_INVALID_PARAMETER;
  // The cancel came first: the routine is not stored and will not run, so the driver has to
  // complete the request itself.
  if (r->cancelRequested) return STATUS_CANCELLED;
  r->cancelRoutine = EvtRequestCancel;
  return STATUS_SUCCESS;
}
// On STATUS_CANCELLED the cancel routine has been claimed and completing the request is its job.
// On success the routine will not run, and the driver may complete it.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
  std::lock_guard<std::recursive_mutex> lk(g_io_lock);
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (!r) return STATUS_INVALID_PARAMETER;
  if (r->cancelRan) return STATUS_CANCELLED;
  r->cancelRoutine = nullptr;
  return STATUS_SUCCESS;
}
VOID WdfRequestStopAcknowledge(WDFREQUEST, BOOLEAN) {}
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  return r ? r->status : STATUS_INVALID_PARAMETER;
}
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  return r ? r->info : 0;
}
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  return r ? &r->irp : nullptr;
}
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
  auto* f = As<FileObj>(FileObject, kFile);
  return f ? Handle<WDFDEVICE>(f->device) : nullptr;
}

// ----- Memory ----------------------------------------------------------------------------------------------------
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer) {
  if (!Memory || BufferSize == 0) return STATUS_INVALID_PARAMETER;
  // Allocated before the object is made, so a failure leaves nothing to undo.
  PVOID b = ExAllocatePoolWithTag(PoolType, BufferSize, PoolTag);
  if (!b) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(b, 0, BufferSize);
  auto* m = new vk::wdf::Memory();
  m->buffer = b;
  m->size = BufferSize;
  m->tag = PoolTag;
  InitObject(m, kMemory, Attributes, nullptr);
  *Memory = Handle<WDFMEMORY>(m);
  if (Buffer) *Buffer = b;
  return STATUS_SUCCESS;
}
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer, size_t NumBytes) {
  auto* m = As<vk::wdf::Memory>(DestinationMemory, kMemory);
  if (!m || !Buffer) return STATUS_INVALID_PARAMETER;
  // Written as a subtraction because offset plus length could wrap. With a size of 100 and an
  // offset of 60, up to 40 bytes fit.
  if (DestinationOffset > m->size || NumBytes > m->size - DestinationOffset) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy((PUCHAR)m->buffer + DestinationOffset, Buffer, NumBytes);
  return STATUS_SUCCESS;
}
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
  auto* m = As<vk::wdf::Memory>(Memory, kMemory);
  if (BufferSize) *BufferSize = m ? m->size : 0;
  return m ? m->buffer : nullptr;
}

// ----- I/O targets -----------------------------------------------------------------------------------------------
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget) {
  if (!IoTarget) return STATUS_INVALID_PARAMETER;
  auto* t = new vk::wdf::IoTarget();
  InitObject(t, kTarget, IoTargetAttributes, reinterpret_cast<ObjectBase*>(As<vk::wdf::Device>(Device, kDevice)));
  *IoTarget = Handle<WDFIOTARGET>(t);
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
  auto* t = As<vk::wdf::IoTarget>(IoTarget, kTarget);
  if (!t || !OpenParams || OpenParams->Type != WdfIoTargetOpenByName) return STATUS_INVALID_PARAMETER;
  SimDevice* sim = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    auto it = g_sims.find(Lower(FromUs(&OpenParams->TargetDeviceName)));
    if (it != g_sims.end()) sim = it->second;
  }
  if (!sim) return STATUS_OBJECT_NAME_NOT_FOUND;
  void* file = nullptr;
  // Called without the lock, as it is the device's own code. A failure leaves the target closed.
  NTSTATUS st = sim->Open(*OpenParams, &file);
  if (!NT_SUCCESS(st)) return st;
  t->sim = sim;
  t->file = file;
  // Published last: a sender that sees the target open also sees its device and file.
  __atomic_store_n(&t->open, true, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

VOID WdfIoTargetClose(WDFIOTARGET IoTarget) {
  auto* t = As<vk::wdf::IoTarget>(IoTarget, kTarget);
  if (!t || !__atomic_exchange_n(&t->open, false, __ATOMIC_SEQ_CST)) return;
  // The device completes what it holds; requests already sent (another thread may still be inside the device's
  // routine with this file) finish before the file is let go.
  t->sim->Close(t->file);
  // Polls until the sends already counted have finished. An asynchronous send is counted until its
  // completion routine returns, so closing the target from inside such a routine would wait for
  // itself.
  while (InterlockedCompareExchange(&t->outstanding, 0, 0) != 0) {
    LARGE_INTEGER ms;
    // A relative wait of 10000 units of 100 ns, 1 ms.
    ms.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
  }
  t->sim->Release(t->file);
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request) {
  if (!Request) return STATUS_INVALID_PARAMETER;
  auto* r = new vk::wdf::Request();
  InitObject(r, kRequest, RequestAttributes, nullptr);
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  r->target = As<vk::wdf::IoTarget>(IoTarget, kTarget);
  r->completed = true;  // never completed through the device path
  *Request = Handle<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

namespace {
// Records where a request goes and with which buffers; nothing is sent yet. Both memories are
// replaced each time, so a request can be formatted again after it completes, and a null memory
// means no buffer on that side.
NTSTATUS Format(WDFIOTARGET IoTarget, WDFREQUEST Request, SimMajor major, ULONG code, WDFMEMORY in, WDFMEMORY out) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  auto* t = As<vk::wdf::IoTarget>(IoTarget, kTarget);
  if (!r || !t) return STATUS_INVALID_PARAMETER;
  r->target = t;
  r->major = major;
  r->code = code;
  r->inMem = As<vk::wdf::Memory>(in, kMemory);
  r->outMem = As<vk::wdf::Memory>(out, kMemory);
  return STATUS_SUCCESS;
}
}  // namespace

// The device fills the memory, so it goes in as output. The whole memory object is used; the
// offsets play no part.
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer, PVOID,
                                         PLONGLONG) {
  return Format(IoTarget, Request, SimMajor::Read, 0, nullptr, OutputBuffer);
}
NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer, PVOID,
                                          PLONGLONG) {
  return Format(IoTarget, Request, SimMajor::Write, 0, InputBuffer, nullptr);
}
NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PVOID, WDFMEMORY OutputBuffer, PVOID) {
  return Format(IoTarget, Request, SimMajor::DeviceControl, IoctlCode, InputBuffer, OutputBuffer);
}
NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PVOID, WDFMEMORY OutputBuffer, PVOID) {
  return Format(IoTarget, Request, SimMajor::InternalDeviceControl, IoctlCode, InputBuffer, OutputBuffer);
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, EVT_WDF_REQUEST_COMPLETION_ROUTINE* CompletionRoutine,
                                    PVOID CompletionContext) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  if (!r) return;
  r->completion = CompletionRoutine;
  r->completionContext = CompletionContext;
}

// FALSE means the request never reached the device: no completion routine runs, and
// WdfRequestGetStatus gives the reason. TRUE means it was sent, not that it succeeded; after a
// synchronous send the outcome is in the request's status.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
  auto* r = As<vk::wdf::Request>(Request, kRequest);
  auto* t = As<vk::wdf::IoTarget>(Target, kTarget);
  if (!r) return FALSE;
  if (!t) {
    r->status = STATUS_INVALID_DEVICE_STATE;
    return FALSE;
  }
  // Counted before the target is found open: a close that then finds nothing outstanding has shut this request out,
  // and one that finds it counted waits for it before it lets the file go.
  InterlockedIncrement(&t->outstanding);
  if (!__atomic_load_n(&t->open, __ATOMIC_SEQ_CST)) {
    InterlockedDecrement(&t->outstanding);
    r->status = STATUS_INVALID_DEVICE_STATE;
    return FALSE;
  }
  r->target = t;
  r->sync = Options && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
  r->status = STATUS_PENDING;
  r->info = 0;
  SimIo& io = r->io;
  // Clears what an earlier send left, so a side without memory shows a null buffer of length 0.
  io = {};
  io.major = r->major;
  io.code = r->code;
  if (r->inMem) {
    io.input = r->inMem->buffer;
    io.inputLength = r->inMem->size;
  }
  if (r->outMem) {
    io.output = r->outMem->buffer;
    io.outputLength = r->outMem->size;
  }
  io.mdl = r->irp.MdlAddress;
  io.file = t->file;
  io.impl = r;
  // Dropped by CompleteSimIo for an asynchronous send, and at the end of this function for a
  // synchronous one.
  InterlockedIncrement(&t->refs);  // the target outlives requests in flight
  const bool sync = r->sync;  // an asynchronous request may be gone once the target has it
  if (sync) {
    KeInitializeEvent(&r->sendDone, NotificationEvent, FALSE);
    r->syncState.store(0, std::memory_order_relaxed);  // nobody else has the request yet
  }
  t->sim->Io(&io);
  if (sync) {
    // The sender moves syncState from 0 to 1 before it waits. If the completion set 2 first, the
    // exchange fails and there is no wait; if the sender came first, the completion sees the 1 and
    // signals the event.
    int state = 0;
    // Completed already (on this thread, most often): no exchange with the completion is needed.
    if (r->syncState.load(std::memory_order_acquire) != 2 && r->syncState.compare_exchange_strong(state, 1))
      KeWaitForSingleObject(&r->sendDone, Executive, KernelMode, FALSE, nullptr);
    WdfObjectDereference(Handle<WDFOBJECT>(t));
  }
  return TRUE;
}

// ----- Registry --------------------------------------------------------------------------------------------------
namespace {
NTSTATUS OpenKeyObject(HANDLE root, const std::u16string& path, PWDF_OBJECT_ATTRIBUTES attrs, WDFKEY* Key) {
  // A writable copy, because the Buffer of a UNICODE_STRING is not const.
  std::u16string copy = path;
  UNICODE_STRING name;
  name.Buffer = copy.data();
  // In bytes: a path of 10 characters has length 20.
  name.Length = (USHORT)(copy.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  HANDLE h = nullptr;
  NTSTATUS st = ZwOpenKey(&h, KEY_READ, &oa);
  if (!NT_SUCCESS(st)) return st;
  auto* k = new vk::wdf::Key();
  k->handle = h;
  InitObject(k, kKey, attrs, nullptr);
  *Key = Handle<WDFKEY>(k);
  return STATUS_SUCCESS;
}
}  // namespace

// Opens the path set by SetParametersKeyPath or the default one, for reading whatever access is
// asked. The path is copied so that the lock is not held during the registry call.
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
  std::u16string path;
  {
    std::lock_guard<std::recursive_mutex> lk(g_io_lock);
    path = g_paramsPath;
  }
  return OpenKeyObject(nullptr, path, KeyAttributes, Key);
}

NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                            WDFKEY* Key) {
  auto* parent = As<vk::wdf::Key>(ParentKey, kKey);
  // Without a valid parent the name is taken as a full registry path.
  return OpenKeyObject(parent ? parent->handle : nullptr, FromUs(KeyName), KeyAttributes, Key);
}

namespace {
// Reads a value's type and bytes. 512 bytes are tried first and must also hold the 12-byte header,
// so a 600-byte value reports 612 needed and is read again into a buffer of that size.
NTSTATUS QueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG* type, std::vector<uint8_t>* data) {
  auto* k = As<vk::wdf::Key>(Key, kKey);
  if (!k) return STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> buf(512);
  ULONG needed = 0;
  NTSTATUS st = ZwQueryValueKey(k->handle, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation,
                                buf.data(), (ULONG)buf.size(), &needed);
  if (st == STATUS_BUFFER_OVERFLOW || st == STATUS_BUFFER_TOO_SMALL) {
    buf.resize(needed);
    st = ZwQueryValueKey(k->handle, const_cast<PUNICODE_STRING>(ValueName), KeyValuePartialInformation, buf.data(),
                         (ULONG)buf.size(), &needed);
  }
  if (!NT_SUCCESS(st)) return st;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf.data());
  *type = info->Type;
  // Copied out because info points into the local buffer.
  data->assign(info->Data, info->Data + info->DataLength);
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value) {
  ULONG type = 0;
  std::vector<uint8_t> data;
  NTSTATUS st = QueryValue(Key, ValueName, &type, &data);
  if (!NT_SUCCESS(st)) return st;
  // Strict on both type and size; Value is left untouched on a mismatch.
  if (type != REG_DWORD || data.size() != 4) return STATUS_OBJECT_TYPE_MISMATCH;
  std::memcpy(Value, data.data(), 4);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value) {
  ULONG type = 0;
  std::vector<uint8_t> data;
  NTSTATUS st = QueryValue(Key, ValueName, &type, &data);
  if (!NT_SUCCESS(st)) return st;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
  // Without the terminator.
  size_t n = data.size() & ~(size_t)1;
  while (n >= 2 && data[n - 1] == 0 && data[n - 2] == 0) n -= 2;
  // The length must fit a USHORT and be even, so 0xFFFE is the largest. By now an odd last byte
  // and trailing null characters are gone: the 6 bytes of "ab" with its terminator have become 4.
  if (n > 0xFFFE) return STATUS_BUFFER_OVERFLOW;
  // Reported before the destination is checked, so a caller can pass no string, or one that is too
  // short, to learn the size it needs.
  if (ValueByteLength) *ValueByteLength = (USHORT)n;
  if (!Value) return STATUS_SUCCESS;
  if (n > Value->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(Value->Buffer, data.data(), n);
  // The copied string has no terminator; readers must go by Length.
  Value->Length = (USHORT)n;
  return STATUS_SUCCESS;
}

// Deleting the object closes the handle, in the destructor of Key.
VOID WdfRegistryClose(WDFKEY Key) { WdfObjectDelete(reinterpret_cast<WDFOBJECT>(Key)); }
