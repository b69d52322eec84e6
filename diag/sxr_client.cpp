// The restart and dump service client: one instance per driver (nothing here is per adapter).
//
// Locks: the busy bit (an atomic bit that SxrInit and SxrDeinit hold for their whole run and the target-device work
// item briefly), then the list lock (a synchronization event used as a mutex: every client operation, both
// plug-and-play callbacks' work, the open step and the replay). The service's functions are called with the list
// lock held.
#include "diag/sxr_client.h"

#include <cstring>

#include "platform/etw/etw.h"

// Keeps a list of clients and passes their registrations, state reports and dump calls to a
// separate service driver, through a function table obtained with a query-interface request.
// SxrInit must succeed first; it opens the service at once or waits for its interface to arrive,
// when a work item opens it. Registrations, deregistrations and the latest state made while the
// service is absent stay in the list entries, and OpenService ends by replaying them.
// Plug-and-play events drop the table when the device goes. The whole state is in g_sxr, and
// SxrDeinit takes it down.
const GUID GUID_SXR_NOTIFIER_INTERFACE = {0x59752ED7, 0xB9D5, 0x4121, {0x81, 0x8D, 0xC6, 0x9F, 0x1E, 0x66, 0x70, 0x15}};
const GUID SXR_TRACE_PROVIDER = {0x57E95397, 0xC84E, 0x4F53, {0x94, 0x73, 0x56, 0x20, 0x7A, 0xAA, 0x59, 0x38}};

namespace {

// Memory must be freed with the tag it was allocated with; each kind of allocation has its own.
constexpr ULONG kClientTag = VK_TAG('z', 'r', 'h', 'a');
constexpr ULONG kSegmentTag = VK_TAG('z', 'r', 'h', 'b');
constexpr ULONG kInterfaceTag = VK_TAG('z', 'r', 'h', 'e');
constexpr ULONG kWorkTag = VK_TAG('z', 'r', 'h', 'w');
// First value of LastStateStatus. It differs from SXR_STATUS_NOT_CONNECTED, so the replay sends no
// state for a client that has reported none.
constexpr ULONG kStatePending = 0x00000103;

// One registered or waiting client. Active with Registered 0 waits to be announced; Active with
// Registered 1 is known to the service; Active 0 was deregistered while the service was absent and
// is kept only until the next replay.
typedef struct _SXR_CLIENT {
  LIST_ENTRY Link;
  GUID Guid;
  // The latest valid state given to SxrSendState; earlier ones are overwritten, so only this one
  // is replayed.
  ULONG State;
  CHAR Name[SXR_CLIENT_NAME_SIZE];
  CHAR Description[SXR_CLIENT_DESCRIPTION_SIZE];
  SXR_CLIENT_CALLBACKS Callbacks;
  // The entry's own copy of the caller's array, or null. It is freed after a replayed registration
  // succeeds, otherwise together with the entry.
  PSXR_DUMP_SEGMENT Segments;
  // Can be non-zero while Segments is null, for clients with a GetMemoryRegionCallback.
  UCHAR SegmentCount;
  PVOID Context;
  UCHAR Registered;
  // Result of the latest state report; SXR_STATUS_NOT_CONNECTED marks the state as still to be
  // sent.
  NTSTATUS LastStateStatus;
  UCHAR Active;
} SXR_CLIENT, *PSXR_CLIENT;

// ----- Global state ------------------------------------------------------------------------------------------------
struct SxrGlobals {
  // Read by the client operations before they touch the list lock, since that lock is not set up
  // until SxrInit has run.
  volatile LONG Initialized;
  volatile LONG Busy;
  // Set from SxrInit's set-up to SxrDeinit (under the list lock): an arrival queued before the tear-down that runs
  // after it opens nothing.
  BOOLEAN Live;
  // TRUE only while Service, ServiceFile and ServiceDevice are set. Code that finds it TRUE under
  // the list lock calls through Service without a null check.
  BOOLEAN Connected;
  KEVENT ListLock;
  PDEVICE_OBJECT DriverDevice;
  PFILE_OBJECT ServiceFile;
  PDEVICE_OBJECT ServiceDevice;
  PVOID TargetNotification;
  PSXR_NOTIFIER_INTERFACE Service;
  PVOID InterfaceNotification;
  BOOLEAN InterfaceNotificationRegistered;
  LIST_ENTRY Clients;
  REGHANDLE Trace;
  BOOLEAN TraceRegistered;
  volatile LONG TraceMask;  // bit 0 level 2 ... bit 3 level 5
};
SxrGlobals g_sxr;

// ----- Event tracing -----------------------------------------------------------------------------------------------
enum : UCHAR { kError = 2, kWarning = 3, kInformation = 4, kVerbose = 5 };

// Turns the session's level into one bit per level: level 4 passes the tests for 2, 3 and 4 and
// gives mask 7, so verbose events are left out. Disabling the provider gives 0.
VOID TraceEnable(LPCGUID, ULONG ControlCode, UCHAR Level, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
  LONG mask = 0;
  if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
    for (UCHAR level = kError; level <= kVerbose; level++) {
      if (Level >= level) mask |= 1 << (level - kError);
    }
  }
  InterlockedExchange(&g_sxr.TraceMask, mask);
}

// The fields of one event: text fields with their terminator ("NULL" for none), a GUID, a 32- or 64-bit number.
class TraceEvent {
 public:
  // An event is built by chaining calls on a temporary and written by its destructor at the end of
  // the statement. The data descriptors hold addresses, not copies, so texts and GUIDs must live
  // until then.
  TraceEvent(USHORT id, UCHAR level) : level_(level) {
    std::memset(&descriptor_, 0, sizeof(descriptor_));
    descriptor_.Id = id;
    descriptor_.Level = level;
  }
  TraceEvent& Text(PCSTR text) {
    if (text == nullptr) text = "NULL";
    return Add(text, (ULONG)strlen(text) + 1);
  }
  TraceEvent& Guid(const GUID* guid) { return Add(guid, sizeof(GUID)); }
  TraceEvent& Status(NTSTATUS status) {
    // Each number gets its own slot, because the descriptor refers to it by address and a shared
    // one would be overwritten by the next Status.
    numbers_[count_] = (ULONG)status;
    return Add(&numbers_[count_], sizeof(ULONG));
  }
  // For one pointer per event, as there is a single wide_ for the descriptor to refer to.
  TraceEvent& Pointer(PVOID pointer) {
    wide_ = (ULONGLONG)(ULONG_PTR)pointer;
    return Add(&wide_, sizeof(wide_));
  }
  ~TraceEvent() {
    // The level picks the mask bit that TraceEnable set: a warning, level 3, tests bit 1.
    if (g_sxr.TraceRegistered && (ReadAcquire(&g_sxr.TraceMask) & (1 << (level_ - kError)))) {
      EtwWrite(g_sxr.Trace, &descriptor_, nullptr, count_, data_);
    }
  }

 private:
  TraceEvent& Add(const void* p, ULONG size) {
    // A field beyond the fifth is dropped and the event is still written.
    if (count_ < kFields) EventDataDescCreate(&data_[count_++], p, size);
    return *this;
  }
  static constexpr ULONG kFields = 5;
  UCHAR level_;
  EVENT_DESCRIPTOR descriptor_;
  EVENT_DATA_DESCRIPTOR data_[kFields];
  ULONG numbers_[kFields] = {};
  ULONGLONG wide_ = 0;
  ULONG count_ = 0;
};

VOID TraceEntry(PCSTR name) { TraceEvent(61, kVerbose).Text(name); }
VOID TraceKernelCall(PCSTR name, PCSTR call, NTSTATUS status) { TraceEvent(1, kError).Text(name).Text(call).Status(status); }
VOID TraceBadCall(PCSTR name, PCSTR message, NTSTATUS status) {
  TraceEvent(2, kError).Text(name).Text(message).Status(status);
}
VOID TraceServiceFailure(PCSTR name, PCSTR message, const GUID* guid, NTSTATUS status) {
  TraceEvent(3, kError).Text(name).Text(message).Guid(guid).Status(status);
}
VOID TraceNoDevice(PCSTR name) { TraceEvent(8, kError).Text(name); }
VOID TraceNotConnected(PCSTR name, PCSTR message, const GUID* guid) {
  TraceEvent(21, kWarning).Text(name).Text(message).Guid(guid);
}
VOID TraceInformation(PCSTR name, PCSTR message) { TraceEvent(41, kInformation).Text(name).Text(message); }
VOID TraceHandedOver(PCSTR name, PCSTR message, const GUID* guid) {
  TraceEvent(62, kVerbose).Text(name).Text(message).Guid(guid);
}

// ----- Locks ---------------------------------------------------------------------------------------------------------
VOID TakeBusyBit() {
  while (InterlockedOr(&g_sxr.Busy, 1) & 1) KeStallExecutionProcessor(1);
}
// Clears bit 0. TakeBusyBit spins on InterlockedOr, which returns the old value, so exactly one
// waiter sees the bit clear and owns it.
VOID DropBusyBit() { InterlockedAnd(&g_sxr.Busy, ~1); }

// Waits without a timeout, so the caller must run at an IRQL that allows waiting. The event knows
// no owner: a thread that takes the lock twice waits for itself for ever.
NTSTATUS AcquireList(PCSTR name) {
  NTSTATUS status = KeWaitForSingleObject(&g_sxr.ListLock, Executive, KernelMode, FALSE, nullptr);
  if (status != STATUS_SUCCESS) TraceKernelCall(name, "KeWaitForSingleObject", status);
  return status;
}
// A synchronization event resets itself when a wait is satisfied, so one set lets exactly one
// waiter in.
VOID ReleaseList() { KeSetEvent(&g_sxr.ListLock, IO_NO_INCREMENT, FALSE); }

// ----- Clients -------------------------------------------------------------------------------------------------------
PSXR_CLIENT FindClient(const GUID* guid) {
  // Needs the list lock. New entries go to the tail, so if two share a GUID the older one is
  // found.
  for (PLIST_ENTRY e = g_sxr.Clients.Flink; e != &g_sxr.Clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, SXR_CLIENT, Link);
    if (IsEqualGUID(client->Guid, *guid)) return client;
  }
  return nullptr;
}

// Nulling the pointer makes a second call harmless. SegmentCount is left alone.
VOID FreeSegments(PSXR_CLIENT client) {
  if (client->Segments != nullptr) ExFreePoolWithTag(client->Segments, kSegmentTag);
  client->Segments = nullptr;
}

// Needs the list lock. The entry and its links are gone afterwards, so a loop must have read the
// next link before calling this.
VOID UnlinkAndFree(PSXR_CLIENT client) {
  RemoveEntryList(&client->Link);
  FreeSegments(client);
  ExFreePoolWithTag(client, kClientTag);
}

VOID CopyText(PCHAR to, size_t size, PCSTR from) {
  // Truncates to fit: with size 8 and ten characters, seven are copied and to[7] is the
  // terminator. size must be at least 1, or size - 1 would wrap.
  size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// ----- The connection ------------------------------------------------------------------------------------------------
VOID UnregisterTargetNotification(PCSTR name, PCSTR call) {
  // Can run with the list lock held: the target-device callback takes no lock and only queues
  // work, so waiting for a running callback does not block on this thread.
  if (g_sxr.TargetNotification == nullptr) return;
  NTSTATUS status = IoUnregisterPlugPlayNotification(g_sxr.TargetNotification);
  if (!NT_SUCCESS(status)) TraceKernelCall(name, call, status);
  // Forgotten even when the call fails, so the same handle is not unregistered twice.
  g_sxr.TargetNotification = nullptr;
}

// Forgets the service's table and file object (list lock held).
VOID DropService() {
  // The target-device registration is deliberately not ended here, because a cancelled removal is
  // reported through it. Each pointer is nulled, so the second call, when a completed removal
  // follows a query-remove, does nothing.
  g_sxr.Connected = FALSE;
  if (g_sxr.Service != nullptr) ExFreePoolWithTag(g_sxr.Service, kInterfaceTag);
  g_sxr.Service = nullptr;
  // This reference is what keeps the service's device open; ServiceDevice holds none of its own
  // and is valid only as long as the file is.
  if (g_sxr.ServiceFile != nullptr) ObDereferenceObject(g_sxr.ServiceFile);
  g_sxr.ServiceFile = nullptr;
  g_sxr.ServiceDevice = nullptr;
}

NTSTATUS QueryInterfaceDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
  if (Context == nullptr) return STATUS_INVALID_PARAMETER;
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from finishing the request, so OpenService still owns the IRP, can read
  // its status and frees it itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID SendSXRClientStatusToNotifier();
NTSTATUS SXRHelperEvtNotifyTargetDeviceChangeRoutine(PVOID NotificationStructure, PVOID Context);

// Opens the service, asks for its table and replays what waited for it. Under the list lock, except in the immediate
// mode of SxrInit.
VOID OpenService() {
  static const char kName[] = "_openSxrnIoTarget";
  // The device supplies the driver object that the notification below is registered for.
  if (g_sxr.DriverDevice == nullptr) {
    TraceNoDevice(kName);
    return;
  }
  UNICODE_STRING device_name;
  RtlInitUnicodeString(&device_name, (PCWSTR)SXR_DEVICE_NAME);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  // On success file carries a reference. Each failure path below must drop it, until ServiceFile
  // takes it over at the end.
  NTSTATUS status = IoGetDeviceObjectPointer(&device_name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device);
  if (!NT_SUCCESS(status)) {
    TraceKernelCall(kName, "IoGetDeviceObjectPointer", status);
    return;
  }
  // A registration left from an earlier connection (removal cancelled after a query-remove) is replaced.
  UnregisterTargetNotification(kName, "IoUnregisterPlugPlayNotification for target device notification");
  // Registered before the table is fetched, so a removal that starts in the meantime is already
  // reported. From here on, failure paths have to unregister as well.
  status = IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file,
                                          g_sxr.DriverDevice->DriverObject,
                                          SXRHelperEvtNotifyTargetDeviceChangeRoutine, nullptr,
                                          &g_sxr.TargetNotification);
  if (!NT_SUCCESS(status)) {
    TraceKernelCall(kName, "IoRegisterPlugPlayNotification for target device change ", status);
    g_sxr.TargetNotification = nullptr;
    ObDereferenceObject(file);
    return;
  }
  // One stack location more than the device asks for: a StackSize of 3 gives 4. A size of 0 or
  // less is taken as 1.
  PIRP irp = IoAllocateIrp((CCHAR)((device->StackSize > 0 ? device->StackSize : 1) + 1), FALSE);
  if (irp == nullptr) {
    TraceKernelCall(kName, "IoAllocateIrp", STATUS_INSUFFICIENT_RESOURCES);
    UnregisterTargetNotification(kName, "IoUnregisterPlugPlayNotification for target device notification");
    ObDereferenceObject(file);
    return;
  }
  auto* table = (PSXR_NOTIFIER_INTERFACE)ExAllocatePoolWithTag(PagedPool, sizeof(SXR_NOTIFIER_INTERFACE),
                                                                kInterfaceTag);
  if (table == nullptr) {
    TraceBadCall(kName, "ExAllocatePoolWithTag failed!", STATUS_INSUFFICIENT_RESOURCES);
    IoFreeIrp(irp);
    UnregisterTargetNotification(kName, "IoUnregisterPlugPlayNotification for target device notification");
    ObDereferenceObject(file);
    return;
  }
  // Entries that the service does not fill in stay null.
  std::memset(table, 0, sizeof(*table));
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Plug-and-play requests start with this status; if no driver in the stack handles the query, it
  // comes back unchanged and counts as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &GUID_SXR_NOTIFIER_INTERFACE;
  next->Parameters.QueryInterface.Size = sizeof(SXR_NOTIFIER_INTERFACE);
  next->Parameters.QueryInterface.Version = SXR_NOTIFIER_INTERFACE_VERSION;
  // The service writes its function pointers straight into the pool block, which must therefore
  // outlive the request.
  next->Parameters.QueryInterface.Interface = &table->Header;
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  // The three TRUE values ask for the routine on success, error and cancellation, so the wait
  // below ends in each case.
  IoSetCompletionRoutine(irp, QueryInterfaceDone, &done, TRUE, TRUE, TRUE);
  status = IoCallDriver(device, irp);
  // done lives on this stack, so a pending request must be waited for before returning. The final
  // status is then in the IRP; otherwise the return value already holds it.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(table, kInterfaceTag);
    UnregisterTargetNotification(kName, "IoUnregisterPlugPlayNotification for target device notification");
    ObDereferenceObject(file);
    return;
  }
  // Ownership of the file reference and the table passes to g_sxr, and DropService releases them
  // from now on. Connected is set last, when all that it stands for is in place.
  g_sxr.ServiceFile = file;
  g_sxr.ServiceDevice = device;
  g_sxr.Service = table;
  g_sxr.Connected = TRUE;
  // Runs before the list lock is released, so no client call can reach the service ahead of what
  // was waiting.
  SendSXRClientStatusToNotifier();
}

// Sends what waited for the service (list lock held, connected): registrations, pending state reports and
// deregistrations made while it was absent.
VOID SendSXRClientStatusToNotifier() {
  static const char kName[] = "SendSXRClientStatusToNotifier";
  PSXR_NOTIFIER_INTERFACE service = g_sxr.Service;
  for (PLIST_ENTRY e = g_sxr.Clients.Flink; e != &g_sxr.Clients;) {
    auto* client = CONTAINING_RECORD(e, SXR_CLIENT, Link);
    // Steps on first, because the body may free the entry.
    e = e->Flink;
    if (!client->Active) {
      // A client that came and went while the service was absent was never announced, so it is
      // removed without a call.
      if (client->Registered) {
        TraceHandedOver(kName, "Client deinit information", &client->Guid);
        NTSTATUS status = service->ClientDeinit(&client->Guid);
        if (!NT_SUCCESS(status)) TraceServiceFailure(kName, "client deinit information", &client->Guid, status);
      }
      UnlinkAndFree(client);
      continue;
    }
    if (!client->Registered) {
      TraceHandedOver(kName, "Client init information", &client->Guid);
      // Passes the entry's copies, since the name, description and callback table given to
      // SxrClientInitMultiSegment may be gone by now.
      NTSTATUS status = service->ClientInit(&client->Guid, client->Name, client->Description, &client->Callbacks,
                                            client->Segments, client->SegmentCount, client->Context);
      if (!NT_SUCCESS(status)) {
        TraceServiceFailure(kName, "client init information", &client->Guid, status);
        // A refused client leaves the list; its later calls get SXR_STATUS_CLIENT_NOT_FOUND.
        UnlinkAndFree(client);
        continue;
      }
      client->Registered = 1;
      FreeSegments(client);
    }
    // Only a report that met an absent service waits. If states 1 and 2 were both reported
    // meanwhile, only 2 is sent.
    if (client->LastStateStatus == SXR_STATUS_NOT_CONNECTED) {
      SXR_CLIENT_STATE state = {sizeof(SXR_CLIENT_STATE), client->Guid, client->State, 0};
      TraceHandedOver(kName, "Client state information", &client->Guid);
      // Overwrites the mark, so the state is not repeated at the next connection.
      client->LastStateStatus = service->SendState(&state);
      if (!NT_SUCCESS(client->LastStateStatus)) {
        TraceServiceFailure(kName, "client state information", &client->Guid, client->LastStateStatus);
      }
    }
  }
}

// ----- Plug-and-play work items ----------------------------------------------------------------------------------------
struct TargetWork {
  // Carried along because the routine must free its own work item.
  PIO_WORKITEM item;
  // A copy, as the notification structure is not ours to use after the callback returns.
  GUID event;
};

VOID SXRHelperPublisherNotifyInterfaceChangeWorkItem(PDEVICE_OBJECT, PVOID Context) {
  // The work item is its own context, so nothing else has to be allocated or freed.
  auto item = (PIO_WORKITEM)Context;
  if (NT_SUCCESS(AcquireList("SXRHelperPublisherNotifyInterfaceChangeWorkItem"))) {
    // Tested again under the lock: several arrivals can queue several items, and those after the
    // first successful one find the service connected.
    if (g_sxr.Live && !g_sxr.Connected) OpenService();
    ReleaseList();
  }
  IoFreeWorkItem(item);
}

VOID SXRHelperPublisherNotifyTargetDeviceWorkItem(PDEVICE_OBJECT, PVOID Context) {
  static const char kName[] = "SXRHelperPublisherNotifyTargetDeviceWorkItem";
  auto* work = (TargetWork*)Context;
  TraceInformation(kName, "DeviceEvent");
  // Waits out a running SxrInit or SxrDeinit, which hold the bit for their whole run. Busy bit
  // first, list lock second: the reverse order could deadlock with SxrDeinit.
  TakeBusyBit();
  NTSTATUS wait = AcquireList(kName);
  DropBusyBit();
  if (NT_SUCCESS(wait)) {
    if (g_sxr.DriverDevice == nullptr) TraceNoDevice(kName);
    // A query-remove is treated like a finished removal, because the open file would hold the
    // device back.
    BOOLEAN removal = IsEqualGUID(work->event, GUID_TARGET_DEVICE_QUERY_REMOVE) ||
                      IsEqualGUID(work->event, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    if (removal) {
      DropService();
    } else if (IsEqualGUID(work->event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
      // The removal was called off, so the service is opened again; OpenService replaces the
      // registration that the query-remove left.
      if (g_sxr.Live && !g_sxr.Connected) OpenService();
    } else {
      TraceEvent(63, kVerbose).Text(kName).Text("Invalid event received").Guid(&work->event);
    }
    // After a mere query-remove the registration stays, as the cancelled or completed event still
    // has to come through it.
    if (IsEqualGUID(work->event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
      UnregisterTargetNotification(kName, "IoUnregisterPlugPlayNotification for target device notification");
    }
    ReleaseList();
  }
  // Freed also when the wait failed and the event was not handled.
  IoFreeWorkItem(work->item);
  ExFreePoolWithTag(work, kWorkTag);
}

NTSTATUS SXRHelperEvtNotifyTargetDeviceChangeRoutine(PVOID NotificationStructure, PVOID Context) {
  return SXRHelperEvtNotifyTargetDeviceChange(NotificationStructure, Context);
}

// ----- The common frame of the client operations ------------------------------------------------------------------------
// Checks and lock: the status to return, or STATUS_SUCCESS with the list lock held.
NTSTATUS Enter(PCSTR name, PCSTR not_initialized, BOOLEAN null_argument, PCSTR null_message) {
  TraceEntry(name);
  if (ReadAcquire(&g_sxr.Initialized) == 0) {
    TraceBadCall(name, not_initialized, SXR_STATUS_NOT_INITIALIZED);
    return SXR_STATUS_NOT_INITIALIZED;
  }
  if (null_argument) {
    TraceBadCall(name, null_message, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // The lock is held for STATUS_SUCCESS exactly, which is why callers compare with that value
  // instead of using NT_SUCCESS.
  return AcquireList(name);
}

// Looks the client up (list lock held); releases the lock and reports when it is missing.
PSXR_CLIENT FindOrRelease(PCSTR name, const GUID* guid, PCSTR not_found) {
  PSXR_CLIENT client = FindClient(guid);
  if (client == nullptr) {
    TraceBadCall(name, not_found, SXR_STATUS_CLIENT_NOT_FOUND);
    // After a null result the lock is already free, so the caller must return without calling
    // ReleaseList.
    ReleaseList();
  }
  return client;
}

const char kNotInitialized[] = "SXR not initialized! Call SxrInit() first!";
const char kNotFound[] = "Client not found! Did you call SxrClientInit()?";

// The three dump calls: forwarded while connected, never recorded.
template <typename Call>
NTSTATUS ForwardDump(PCSTR name, PCSTR message, const GUID* guid, Call call) {
  NTSTATUS status = Enter(name, "SXR not initialized. Must call SxrInit() first.", guid == nullptr,
                          "Client state information is NULL.");
  if (status != STATUS_SUCCESS) return status;
  PSXR_CLIENT client = FindOrRelease(name, guid, "Client not found. Did you call SxrClientInit()?");
  if (client == nullptr) return SXR_STATUS_CLIENT_NOT_FOUND;
  if (g_sxr.Connected) {
    TraceHandedOver(name, message, guid);
    // Runs with the list lock held; the entry handed to the call must not be kept beyond it.
    status = call(client);
    if (!NT_SUCCESS(status)) TraceServiceFailure(name, message, guid, status);
  } else {
    TraceNotConnected(name, message, guid);
    status = SXR_STATUS_NOT_CONNECTED;
  }
  ReleaseList();
  return status;
}

}  // namespace

// ----- Plug-and-play callbacks -------------------------------------------------------------------------------------------
NTSTATUS SXRHelperEvtNotifyInterfaceChange(PVOID NotificationStructure, PVOID) {
  static const char kName[] = "SXRHelperEvtNotifyInterfaceChange";
  TraceEntry(kName);
  auto* n = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
  if (n == nullptr || !NT_SUCCESS(AcquireList(kName))) return STATUS_SUCCESS;
  if (!IsEqualGUID(n->InterfaceClassGuid, GUID_SXR_NOTIFIER_INTERFACE)) TraceEvent(4, kError).Text(kName);
  if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
    TraceInformation(kName, "Arrival");
    // Opening waits for an IRP and replays the clients, so it is left to a work item instead of
    // being done in the callback. If none can be allocated, this arrival is passed over.
    PIO_WORKITEM item = g_sxr.DriverDevice != nullptr ? IoAllocateWorkItem(g_sxr.DriverDevice) : nullptr;
    if (item != nullptr) {
      IoQueueWorkItem(item, SXRHelperPublisherNotifyInterfaceChangeWorkItem, DelayedWorkQueue, item);
    }
  } else {
    TraceInformation(kName, "Removal");
    if (g_sxr.Connected) DropService();
  }
  ReleaseList();
  return STATUS_SUCCESS;
}

NTSTATUS SXRHelperEvtNotifyTargetDeviceChange(PVOID NotificationStructure, PVOID) {
  static const char kName[] = "SXRHelperEvtNotifyTargetDeviceChange";
  TraceEntry(kName);
  auto* n = (PTARGET_DEVICE_REMOVAL_NOTIFICATION)NotificationStructure;
  BOOLEAN valid = n != nullptr && (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_QUERY_REMOVE) ||
                                   IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED) ||
                                   IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE));
  if (!valid) {
    TraceInformation(kName, "Invalid target device event");
    return STATUS_INVALID_PARAMETER;
  }
  TraceInformation(kName, "Valid target device event");
  // The registration ends before the device object is let go (SxrDeinit), so the callback may read it.
  PDEVICE_OBJECT device = g_sxr.DriverDevice;
  auto* work = device != nullptr ? (TargetWork*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TargetWork), kWorkTag)
                                 : nullptr;
  // Reports success even though nothing was queued: an error returned for a query-remove would
  // veto the removal.
  if (work == nullptr) return STATUS_SUCCESS;
  work->event = n->Event;
  work->item = IoAllocateWorkItem(device);
  if (work->item == nullptr) {
    ExFreePoolWithTag(work, kWorkTag);
    return STATUS_SUCCESS;
  }
  IoQueueWorkItem(work->item, SXRHelperPublisherNotifyTargetDeviceWorkItem, DelayedWorkQueue, work);
  return STATUS_SUCCESS;
}

// ----- Initialisation ----------------------------------------------------------------------------------------------------
NTSTATUS SxrInit(PDEVICE_OBJECT DeviceObject, ULONG Wait) {
  static const char kName[] = "SxrInit";
  TakeBusyBit();
  // Comes before the other checks so that they can be traced; the test keeps a second SxrInit from
  // registering again. If registration fails, only tracing is lost and initialisation goes on.
  if (!g_sxr.TraceRegistered) {
    g_sxr.TraceRegistered = NT_SUCCESS(EtwRegister(&SXR_TRACE_PROVIDER, TraceEnable, nullptr, &g_sxr.Trace));
  }
  TraceEntry(kName);
  if (ReadAcquire(&g_sxr.Initialized) != 0) {
    TraceBadCall(kName, "SXR already initialized", SXR_STATUS_ALREADY_INITIALIZED);
    DropBusyBit();
    return SXR_STATUS_ALREADY_INITIALIZED;
  }
  g_sxr.DriverDevice = DeviceObject;
  // Held until SxrDeinit; the failure paths below give it back.
  if (DeviceObject != nullptr) ObReferenceObject(DeviceObject);
  // Starts signalled, which means free. It must be ready before the notification is registered,
  // since the callback takes it.
  KeInitializeEvent(&g_sxr.ListLock, SynchronizationEvent, TRUE);
  InitializeListHead(&g_sxr.Clients);
  g_sxr.Connected = FALSE;
  // Set before the registration below, because an arrival may be reported during that call and its
  // work item tests Live.
  g_sxr.Live = TRUE;
  if (Wait == 0) {
    // No list lock is needed: Initialized is still 0, which keeps client operations out, and a
    // target-device work item waits for the busy bit.
    OpenService();
    // OpenService returns nothing, so Connected tells whether it worked. In this mode a missing
    // service is an error and everything is undone, with no later arrival awaited.
    if (!g_sxr.Connected) {
      g_sxr.Live = FALSE;
      if (DeviceObject != nullptr) ObDereferenceObject(DeviceObject);
      g_sxr.DriverDevice = nullptr;
      DropBusyBit();
      return SXR_STATUS_NOT_CONNECTED;
    }
  } else {
    PDRIVER_OBJECT driver = DeviceObject != nullptr ? DeviceObject->DriverObject : nullptr;
    // Existing interfaces are included, so a service that started earlier is reported as an
    // arrival too. SxrInit then returns success although there may be no connection yet.
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        (PVOID)&GUID_SXR_NOTIFIER_INTERFACE, driver, SXRHelperEvtNotifyInterfaceChange, nullptr,
        &g_sxr.InterfaceNotification);
    if (!NT_SUCCESS(status)) {
      TraceKernelCall(kName, "IoRegisterPlugPlayNotification", status);
      g_sxr.Live = FALSE;
      if (DeviceObject != nullptr) ObDereferenceObject(DeviceObject);
      g_sxr.DriverDevice = nullptr;
      DropBusyBit();
      return status;
    }
    g_sxr.InterfaceNotificationRegistered = TRUE;
  }
  // Last step: from here on client operations get past their first check and rely on the lock and
  // the list.
  InterlockedExchange(&g_sxr.Initialized, 1);
  TraceEvent(43, kInformation).Text(kName).Text("SXR Init").Pointer(DeviceObject);
  DropBusyBit();
  return STATUS_SUCCESS;
}

NTSTATUS SxrDeinit() {
  static const char kName[] = "SxrDeinit";
  TakeBusyBit();
  TraceEntry(kName);
  if (ReadAcquire(&g_sxr.Initialized) == 0) {
    TraceBadCall(kName, "SXR not initialized! Call SxrInit() first", SXR_STATUS_NOT_INITIALIZED);
    DropBusyBit();
    return SXR_STATUS_NOT_INITIALIZED;
  }
  // Waits for a client operation in progress; those that come later find an empty list.
  NTSTATUS result = AcquireList(kName);
  if (!NT_SUCCESS(result)) {
    DropBusyBit();
    return result;
  }
  // Work items already queued may still run after this, and this keeps them from opening the
  // service again.
  g_sxr.Live = FALSE;
  while (!IsListEmpty(&g_sxr.Clients)) {
    auto* client = CONTAINING_RECORD(g_sxr.Clients.Flink, SXR_CLIENT, Link);
    // A client that was never announced is unknown to the service and is only freed. The loop
    // takes the head each time and ends because UnlinkAndFree removes it.
    if (client->Registered && g_sxr.Connected) {
      TraceHandedOver(kName, "Deinit information", &client->Guid);
      g_sxr.Service->ClientDeinit(&client->Guid);
    }
    UnlinkAndFree(client);
  }
  // The target-device registration goes whether or not the service is still connected (a query-remove keeps it).
  if (g_sxr.TargetNotification != nullptr) {
    result = IoUnregisterPlugPlayNotification(g_sxr.TargetNotification);
    if (!NT_SUCCESS(result)) TraceKernelCall(kName, "IoUnregisterPlugPlayNotification", result);
    g_sxr.TargetNotification = nullptr;
  }
  // Must follow the loop above, which calls through the table released here.
  DropService();
  if (g_sxr.DriverDevice != nullptr) ObDereferenceObject(g_sxr.DriverDevice);
  g_sxr.DriverDevice = nullptr;
  ReleaseList();
  // Outside the list lock: the unregistration waits for a callback that may be waiting for the lock. A callback
  // that gets the lock now finds no device object and queues nothing.
  if (g_sxr.InterfaceNotificationRegistered) {
    result = IoUnregisterPlugPlayNotification(g_sxr.InterfaceNotification);
    if (NT_SUCCESS(result)) {
      g_sxr.InterfaceNotificationRegistered = FALSE;
      g_sxr.InterfaceNotification = nullptr;
    } else {
      TraceKernelCall(kName, "IoUnregisterPlugPlayNotification", result);
    }
  }
  InterlockedExchange(&g_sxr.Initialized, 0);
  TraceEvent(43, kInformation).Text(kName).Text("SXR Deinit").Pointer(nullptr);
  // Tracing ends last, so the steps above can still report.
  if (g_sxr.TraceRegistered) {
    EtwUnregister(g_sxr.Trace);
    g_sxr.TraceRegistered = FALSE;
    InterlockedExchange(&g_sxr.TraceMask, 0);
  }
  DropBusyBit();
  // Holds the status of the last unregistration that was tried. A failure here does not mean that
  // the tear-down stopped half way: Initialized is already 0.
  return result;
}

// ----- Clients -----------------------------------------------------------------------------------------------------------
NTSTATUS SxrClientInitMultiSegment(const GUID* ClientGuid, PCSTR Name, PCSTR Description,
                                   const SXR_CLIENT_CALLBACKS* Callbacks, const SXR_DUMP_SEGMENT* Segments,
                                   UCHAR SegmentCount, PVOID Context) {
  static const char kName[] = "SxrClientInitMultiSegment";
  TraceEntry(kName);
  // The checks of Enter are repeated here because Enter would also take the list lock, and the
  // entry is built before that.
  if (ReadAcquire(&g_sxr.Initialized) == 0) {
    TraceBadCall(kName, kNotInitialized, SXR_STATUS_NOT_INITIALIZED);
    return SXR_STATUS_NOT_INITIALIZED;
  }
  if (ClientGuid == nullptr || Name == nullptr || Description == nullptr || Callbacks == nullptr) {
    TraceBadCall(kName, "Client information is NULL!", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const struct {
    PVOID callback;
    PCSTR text;
  } named[] = {
      {(PVOID)Callbacks->AppsStateNotificationCallback,
       "SxrClientInitMultiSegment, Client provided NULL for AppsStateNotificationCallback!"},
      {Callbacks->GetFailureRecordCallback,
       "SxrClientInitMultiSegment, Client provided NULL for GetFailureRecordCallback!"},
      {Callbacks->GetMemoryRegionCallback,
       "SxrClientInitMultiSegment, Client provided NULL for GetMemoryRegionCallback!"},
      {Callbacks->CommandCallback, "SxrClientInitMultiSegment, Client provided NULL for CommandCallback!"},
      {Callbacks->SubsystemCheckStateCallback,
       "SxrClientInitMultiSegment, Client provided NULL for SubsystemCheckStateCallback!"},
  };
  // Missing callbacks are only traced; the registration goes on without them.
  for (const auto& n : named) {
    if (n.callback == nullptr) TraceEntry(n.text);
  }
  // Built outside the list lock; nobody else can see the entry until it is inserted, so failures
  // up to there just free it.
  auto* client = (PSXR_CLIENT)ExAllocatePoolWithTag(PagedPool, sizeof(SXR_CLIENT), kClientTag);
  if (client == nullptr) {
    TraceBadCall(kName, "ExAllocatePoolWithTag failed!", STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  std::memset(client, 0, sizeof(*client));
  client->Guid = *ClientGuid;
  CopyText(client->Name, sizeof(client->Name), Name);
  CopyText(client->Description, sizeof(client->Description), Description);
  client->Callbacks = *Callbacks;
  // Counts the descriptors really stored. A SegmentCount of 3 with null Segments leaves 0 here,
  // and the entry then gets 3 if GetMemoryRegionCallback is set and 0 if it is not.
  UCHAR copied = 0;
  if (SegmentCount != 0 && Segments != nullptr) {
    client->Segments = (PSXR_DUMP_SEGMENT)ExAllocatePoolWithTag(PagedPool, SegmentCount * sizeof(SXR_DUMP_SEGMENT),
                                                                 kSegmentTag);
    if (client->Segments == nullptr) {
      ExFreePoolWithTag(client, kClientTag);
      TraceBadCall(kName, "ExAllocatePoolWithTag failed!", STATUS_NO_MEMORY);
      return STATUS_NO_MEMORY;
    }
    std::memcpy(client->Segments, Segments, SegmentCount * sizeof(SXR_DUMP_SEGMENT));
    copied = SegmentCount;
  }
  // A client that answers memory-region requests itself keeps its count even without an array.
  client->SegmentCount = Callbacks->GetMemoryRegionCallback != nullptr ? SegmentCount : copied;
  client->Context = Context;
  client->Registered = 0;
  client->State = 0;
  client->LastStateStatus = kStatePending;
  client->Active = 1;
  NTSTATUS status = AcquireList(kName);
  if (!NT_SUCCESS(status)) {
    FreeSegments(client);
    ExFreePoolWithTag(client, kClientTag);
    return status;
  }
  InsertTailList(&g_sxr.Clients, &client->Link);
  if (g_sxr.Connected) {
    TraceHandedOver(kName, "Client init information", ClientGuid);
    // The list lock is held, so a client callback run on this thread during the call must not use
    // the Sxr client operations: AcquireList would never return.
    status = g_sxr.Service->ClientInit(ClientGuid, Name, Description, Callbacks, client->Segments,
                                       client->SegmentCount, Context);
    if (NT_SUCCESS(status)) {
      client->Registered = 1;
    } else {
      TraceServiceFailure(kName, "client init information", ClientGuid, status);
      // A refusal leaves no entry behind, and the caller gets the service's status.
      UnlinkAndFree(client);
    }
  } else {
    TraceNotConnected(kName, "Client init information", ClientGuid);
    // Not a refusal: the entry stays and the next OpenService registers it, so Context and the
    // callbacks must remain valid although the status is not STATUS_SUCCESS.
    status = SXR_STATUS_NOT_CONNECTED;
  }
  ReleaseList();
  return status;
}

NTSTATUS SxrClientInit(const GUID* ClientGuid, PCSTR Name, PCSTR Description, const SXR_CLIENT_CALLBACKS* Callbacks,
                       ULONGLONG SegmentAddress, ULONGLONG SegmentLength, PVOID Context) {
  TraceEntry("SxrClientInit");
  // A local is enough, because the multi-segment function copies it into pool. With a
  // SegmentLength of 0 the address is ignored and no segment is passed.
  SXR_DUMP_SEGMENT segment = {SegmentAddress, SegmentLength};
  return SxrClientInitMultiSegment(ClientGuid, Name, Description, Callbacks, SegmentLength != 0 ? &segment : nullptr,
                                   SegmentLength != 0 ? 1 : 0, Context);
}

NTSTATUS SxrClientDeinit(const GUID* ClientGuid) {
  static const char kName[] = "SxrClientDeinit";
  NTSTATUS status = Enter(kName, kNotInitialized, ClientGuid == nullptr, "ClientGUID is NULL!");
  if (status != STATUS_SUCCESS) return status;
  PSXR_CLIENT client = FindOrRelease(kName, ClientGuid, kNotFound);
  if (client == nullptr) return SXR_STATUS_CLIENT_NOT_FOUND;
  // Matters only while the service is absent, when it tells the replay to drop the client; the
  // connected branch frees the entry at once.
  client->Active = 0;
  if (g_sxr.Connected) {
    TraceHandedOver(kName, "Client deinit information", ClientGuid);
    // A failure is traced but not returned: the entry goes and the caller still gets
    // STATUS_SUCCESS.
    NTSTATUS deinit = g_sxr.Service->ClientDeinit(ClientGuid);
    if (!NT_SUCCESS(deinit)) TraceServiceFailure(kName, "client deinit information", ClientGuid, deinit);
    UnlinkAndFree(client);
  } else {
    // Kept: the next connection completes the deregistration.
    TraceNotConnected(kName, "Client deinit information", ClientGuid);
    status = SXR_STATUS_NOT_CONNECTED;
  }
  ReleaseList();
  return status;
}

NTSTATUS SxrSendState(const SXR_CLIENT_STATE* State) {
  static const char kName[] = "SxrSendState";
  NTSTATUS status = Enter(kName, kNotInitialized, State == nullptr, "Client state information is NULL!");
  if (status != STATUS_SUCCESS) return status;
  // SXR_CLIENT_STATE_MAX itself is allowed. The lock is already held here, so it has to be
  // released before returning.
  if (State->State > SXR_CLIENT_STATE_MAX) {
    ReleaseList();
    TraceBadCall(kName, "Client state information is invalid!", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  PSXR_CLIENT client = FindOrRelease(kName, &State->ClientGuid, kNotFound);
  if (client == nullptr) return SXR_STATUS_CLIENT_NOT_FOUND;
  // Stored before the connection is looked at, so that the replay can send it if the service is
  // absent.
  client->State = State->State;
  if (g_sxr.Connected) {
    TraceHandedOver(kName, "Client state information", &State->ClientGuid);
    status = g_sxr.Service->SendState(State);
    if (!NT_SUCCESS(status)) TraceServiceFailure(kName, "client state information", &State->ClientGuid, status);
  } else {
    TraceNotConnected(kName, "Client state information", &State->ClientGuid);
    status = SXR_STATUS_NOT_CONNECTED;
  }
  // SXR_STATUS_NOT_CONNECTED makes the replay send the state later; any other failure is returned
  // to the caller and not tried again.
  client->LastStateStatus = status;
  ReleaseList();
  return status;
}

// ----- Dumps -------------------------------------------------------------------------------------------------------------
NTSTATUS SxrDumpStart(const GUID* ClientGuid, PVOID Argument, PVOID DumpStartRecord) {
  return ForwardDump("SxrDumpStart", "Dump start request", ClientGuid, [&](PSXR_CLIENT client) {
    if (DumpStartRecord != nullptr) {
      // Puts the registered name into the caller's record before the service sees it. The record
      // must have SXR_CLIENT_NAME_SIZE bytes from that offset on.
      CopyText((PCHAR)DumpStartRecord + SXR_DUMP_START_NAME_OFFSET, SXR_CLIENT_NAME_SIZE, client->Name);
    }
    return g_sxr.Service->DumpStart(ClientGuid, Argument, DumpStartRecord);
  });
}

NTSTATUS SxrDumpAddDumpData(const GUID* ClientGuid, PVOID Argument2, PVOID Argument3, ULONG Argument4,
                            ULONG Argument5) {
  return ForwardDump("SxrDumpAddDumpData", "Add dump data request", ClientGuid, [&](PSXR_CLIENT) {
    // The arguments are handed on unread; their checking is left to the service.
    return g_sxr.Service->DumpAddData(ClientGuid, Argument2, Argument3, Argument4, Argument5);
  });
}

NTSTATUS SxrDumpStop(const GUID* ClientGuid, ULONG_PTR Argument) {
  // Capturing by reference is sound here, as ForwardDump runs the call before it returns and keeps
  // no copy.
  return ForwardDump("SxrDumpStop", "Dump stop request", ClientGuid,
                     [&](PSXR_CLIENT) { return g_sxr.Service->DumpStop(ClientGuid, Argument); });
}
