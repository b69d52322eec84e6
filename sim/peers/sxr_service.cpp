// The simulated restart and dump service.
#include "sim/peers/sxr_service.h"

#include <cstring>

#include "platform/wdf/sim_wdf_io.h"

namespace vk::sim {
namespace {

// The service's own identity (what its clients look for).
const GUID kInterfaceClass = {0x59752ED7, 0xB9D5, 0x4121, {0x81, 0x8D, 0xC6, 0x9F, 0x1E, 0x66, 0x70, 0x15}};
const char16_t kDeviceName[] = u"\\Device\\SXRN";
const char16_t kLink[] = u"\\??\\SXRN#{59752ed7-b9d5-4121-818d-c69f1e667015}";
constexpr NTSTATUS kNoClient = (NTSTATUS)0xE00A8101L;

// The table's functions are static and receive no service pointer, so they find their instance
// through this global. Constructing a second service redirects them to it.
std::mutex g_currentLock;
SxrService* g_current = nullptr;  // the service the function table reaches (one at a time)

SxrService* Current() {
  std::lock_guard<std::mutex> lk(g_currentLock);
  return g_current;
}

// Carries a pended request to the worker. Dispatch allocates it and CompleteLater frees it.
struct LaterCompletion {
  PIO_WORKITEM item;
  PIRP irp;
};

}  // namespace

// The driver and device objects are filled in by hand, with a handler for PnP requests alone.
// g_current is set before the name is registered, so a query sent as soon as the device can be
// found already meets a service.
SxrService::SxrService() {
  driver_.Size = sizeof(DRIVER_OBJECT);
  driver_.MajorFunction[IRP_MJ_PNP] = Dispatch;
  device_.Size = sizeof(DEVICE_OBJECT);
  device_.DriverObject = &driver_;
  device_.StackSize = 1;
  {
    std::lock_guard<std::mutex> lk(g_currentLock);
    g_current = this;
  }
  wdf::RegisterNamedDevice(kDeviceName, &device_);
}

SxrService::~SxrService() {
  wdf::InterfaceRemoval(kInterfaceClass, kLink);
  wdf::RegisterNamedDevice(kDeviceName, nullptr);
  std::lock_guard<std::mutex> lk(g_currentLock);
  // A service constructed later may have replaced this one; the test keeps that newer registration
  // in place.
  if (g_current == this) g_current = nullptr;
}

void SxrService::Arrive() { wdf::InterfaceArrival(kInterfaceClass, kLink); }
void SxrService::Depart() { wdf::InterfaceRemoval(kInterfaceClass, kLink); }
void SxrService::QueryRemove() { wdf::TargetDeviceEvent(&device_, GUID_TARGET_DEVICE_QUERY_REMOVE); }
void SxrService::RemoveCancelled() { wdf::TargetDeviceEvent(&device_, GUID_TARGET_DEVICE_REMOVE_CANCELLED); }
void SxrService::RemoveComplete() { wdf::TargetDeviceEvent(&device_, GUID_TARGET_DEVICE_REMOVE_COMPLETE); }

// One status is kept per function name. A second call before the first status is used replaces it.
void SxrService::FailNext(const std::string& op, NTSTATUS status) {
  std::lock_guard<std::mutex> lk(lock_);
  fail_next_[op] = status;
}

void SxrService::SetQueryInterfaceStatus(NTSTATUS status) {
  std::lock_guard<std::mutex> lk(lock_);
  query_status_ = status;
}

void SxrService::PendQueryInterface(bool pend) {
  std::lock_guard<std::mutex> lk(lock_);
  pend_ = pend;
}

std::vector<SxrService::Call> SxrService::Calls() {
  std::lock_guard<std::mutex> lk(lock_);
  return calls_;
}

void SxrService::ClearCalls() {
  std::lock_guard<std::mutex> lk(lock_);
  calls_.clear();
}

uint32_t SxrService::queries() {
  std::lock_guard<std::mutex> lk(lock_);
  return queries_;
}

size_t SxrService::watchers() { return wdf::TargetDeviceNotifications(&device_); }

size_t SxrService::clients() {
  std::lock_guard<std::mutex> lk(lock_);
  return registered_.size();
}

bool SxrService::ReportState(uint32_t state_id, void* state_record) {
  std::vector<Call> clients;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The callbacks run on a copy, without lock_, so a client may call back into the table, for
    // instance to ClientDeinit, without deadlock. Clients that register during the round are first
    // called in the next one, and a GUID registered twice is called twice.
    clients = registered_;
  }
  bool called = false;
  for (const Call& c : clients) {
    if (c.callbacks.AppsStateNotificationCallback == nullptr) continue;
    c.callbacks.AppsStateNotificationCallback(c.context, state_id, state_record);
    called = true;
  }
  return called;
}

bool SxrService::ReleaseMemory() {
  std::vector<Call> clients;
  {
    std::lock_guard<std::mutex> lk(lock_);
    clients = registered_;
  }
  bool called = false;
  for (const Call& c : clients) {
    // A client without this callback is skipped. The result is true once at least one client was
    // called, so false covers both an empty list and a list with no such callback.
    if (c.callbacks.MemoryReleaseCallback == nullptr) continue;
    c.callbacks.MemoryReleaseCallback(c.context);
    called = true;
  }
  return called;
}

// The return value says whether a status was programmed, not whether it is a failure. After
// FailNext("ClientInit", STATUS_SUCCESS), the next ClientInit gets true here and returns success
// without registering the client. Erasing the entry makes it good for one call.
bool SxrService::Programmed(const std::string& op, NTSTATUS* status) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = fail_next_.find(op);
  if (it == fail_next_.end()) {
    *status = STATUS_SUCCESS;
    return false;
  }
  *status = it->second;
  fail_next_.erase(it);
  return true;
}

void SxrService::Record(Call call) {
  std::lock_guard<std::mutex> lk(lock_);
  calls_.push_back(std::move(call));
}

// ----- The device ------------------------------------------------------------------------------------------------------
NTSTATUS SxrService::Dispatch(PDEVICE_OBJECT, PIRP irp) {
  SxrService* self = Current();
  PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
  const auto& q = here->Parameters.QueryInterface;
  // The size and version are minimums: a caller with a larger buffer or a higher version is
  // served, and the table then states the size and version actually supplied. The null tests come
  // before the pointers are used.
  bool ours = self != nullptr && here->MinorFunction == IRP_MN_QUERY_INTERFACE && q.InterfaceType != nullptr &&
              IsEqualGUID(*q.InterfaceType, kInterfaceClass) && q.Size >= sizeof(SXR_NOTIFIER_INTERFACE) &&
              q.Version >= SXR_NOTIFIER_INTERFACE_VERSION && q.Interface != nullptr;
  if (!ours) {
    // Not the service's interface: the request goes back with the status it came with.
    NTSTATUS status = irp->IoStatus.Status;
    // The status was copied beforehand because the IRP may be gone once it has been completed.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  NTSTATUS answer;
  bool pend;
  {
    // Both settings are read together and the lock is dropped before completion, which can run the
    // requester's own code.
    std::lock_guard<std::mutex> lk(self->lock_);
    self->queries_++;
    answer = self->query_status_;
    pend = self->pend_;
  }
  // With a failure status the caller's table is left untouched, though the query has still been
  // counted.
  if (NT_SUCCESS(answer)) {
    auto* table = (PSXR_NOTIFIER_INTERFACE)q.Interface;
    table->Header.Size = sizeof(SXR_NOTIFIER_INTERFACE);
    table->Header.Version = SXR_NOTIFIER_INTERFACE_VERSION;
    table->Header.Context = self;
    table->ClientInit = ClientInit;
    table->ClientDeinit = ClientDeinit;
    table->SendState = SendState;
    table->DumpStart = DumpStart;
    table->DumpStop = DumpStop;
    table->DumpAddData = DumpAddData;
  }
  // The final status is stored now even for a pended request, because CompleteLater completes the
  // IRP without setting one.
  irp->IoStatus.Status = answer;
  if (!pend) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer;
  }
  auto* later = (LaterCompletion*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LaterCompletion), VK_TAG('S', 'x', 'r', 'S'));
  later->item = IoAllocateWorkItem(&self->device_);
  later->irp = irp;
  // The IRP must be marked pending before the work item is queued, since the worker may complete
  // it at once. From the queueing on, neither irp nor later may be touched here, and a marked IRP
  // requires the STATUS_PENDING return.
  IoMarkIrpPending(irp);
  IoQueueWorkItem(later->item, CompleteLater, DelayedWorkQueue, later);
  return STATUS_PENDING;
}

VOID SxrService::CompleteLater(PDEVICE_OBJECT, PVOID context) {
  auto* later = (LaterCompletion*)context;
  // The IRP is completed first, while the record that points to it still exists; the record goes
  // last because it also holds the work item pointer.
  IoCompleteRequest(later->irp, IO_NO_INCREMENT);
  IoFreeWorkItem(later->item);
  ExFreePoolWithTag(later, VK_TAG('S', 'x', 'r', 'S'));
}

// ----- The function table ----------------------------------------------------------------------------------------------
NTSTATUS SxrService::ClientInit(const GUID* guid, PCSTR name, PCSTR description, const SXR_CLIENT_CALLBACKS* callbacks,
                                const SXR_DUMP_SEGMENT* segments, UCHAR count, PVOID context) {
  // The GUID, strings, callbacks and segments are all copied, so the service does not depend on
  // the caller's records after the call. guid, name, description and callbacks must not be null.
  SxrService* self = Current();
  if (self == nullptr) return STATUS_NO_SUCH_DEVICE;
  Call c;
  c.op = "ClientInit";
  c.guid = *guid;
  c.name = name;
  c.description = description;
  c.callbacks = *callbacks;
  // With a null array the list stays empty, while segment_count below still keeps the count that
  // was passed.
  if (segments != nullptr) c.segments.assign(segments, segments + count);
  c.segment_count = count;
  c.context = context;
  // Recording comes before the programmed status is looked up, so a refused call also appears in
  // Calls(). Record and Programmed each take lock_, which is why it is locked here only after both
  // have returned.
  self->Record(c);
  NTSTATUS status;
  if (self->Programmed(c.op, &status)) return status;
  std::lock_guard<std::mutex> lk(self->lock_);
  self->registered_.push_back(c);
  return STATUS_SUCCESS;
}

NTSTATUS SxrService::ClientDeinit(const GUID* guid) {
  SxrService* self = Current();
  if (self == nullptr) return STATUS_NO_SUCH_DEVICE;
  Call c;
  c.op = "ClientDeinit";
  c.guid = *guid;
  self->Record(c);
  NTSTATUS status;
  if (self->Programmed(c.op, &status)) return status;
  std::lock_guard<std::mutex> lk(self->lock_);
  for (auto it = self->registered_.begin(); it != self->registered_.end(); ++it) {
    if (IsEqualGUID(it->guid, *guid)) {
      // Only the first match goes: with the GUID registered twice, clients() drops from 2 to 1 and
      // a second call removes the other. Returning at once also avoids using the iterator that
      // erase has invalidated.
      self->registered_.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return kNoClient;
}

NTSTATUS SxrService::Answer(Call call) {
  SxrService* self = Current();
  if (self == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status;
  // The name is copied out because the call is moved away on the next line and the lookup still
  // needs it.
  std::string op = call.op;
  self->Record(std::move(call));
  // The result can be ignored: Programmed sets status in both cases, to STATUS_SUCCESS when
  // nothing was programmed.
  self->Programmed(op, &status);
  return status;
}

NTSTATUS SxrService::SendState(const SXR_CLIENT_STATE* state) {
  Call c;
  c.op = "SendState";
  c.guid = state->ClientGuid;
  c.state_size = state->Size;
  c.state = state->State;
  return Answer(std::move(c));
}

NTSTATUS SxrService::DumpStart(const GUID* guid, PVOID, PVOID record) {
  Call c;
  c.op = "DumpStart";
  c.guid = *guid;
  if (record != nullptr) {
    const char* name = (const char*)record + SXR_DUMP_START_NAME_OFFSET;
    // The length is bounded by the field size, so a name that fills the field without a terminator
    // is taken whole and nothing beyond it is read.
    c.dump_start_name.assign(name, strnlen(name, SXR_CLIENT_NAME_SIZE));
  }
  return Answer(std::move(c));
}

// The argument besides the GUID is not kept; the remaining fields of the Call stay at their
// defaults.
NTSTATUS SxrService::DumpStop(const GUID* guid, ULONG_PTR) { return Answer(Call{"DumpStop", *guid}); }

NTSTATUS SxrService::DumpAddData(const GUID* guid, PVOID, PVOID, ULONG, ULONG) {
  return Answer(Call{"DumpAddData", *guid});
}

}  // namespace vk::sim
