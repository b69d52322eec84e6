// NDIS device services: device objects per adapter handle, the recorded error log, interrupt deregistration and a
// read-write lock over the kernel stand-in's spin lock.
#include "platform/ndis/ndis_device.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/ndis/ndis_interrupt_internal.h"
#include "platform/ndis/sim_ndis_device.h"
#include "platform/kernel/sim_control.h"

// Keeps the NDIS records and locks the miniport calls need. NDIS entry points append to or look up
// tables in global state, and the functions in vk::ndis hand out copies of those tables or counts,
// or pointers to the per-adapter objects. g_device_lock guards the tables and is released before a
// synchronised routine or ForgetInterrupt runs. The read-write lock is one spin lock, whose
// LOCK_STATE_EX must travel from acquire to the matching release.
struct _NDIS_RW_LOCK_EX {
  KSPIN_LOCK Lock;
};

namespace vk::ndis {
namespace {

struct AdapterDevices {
  DEVICE_OBJECT pdo{};
  DEVICE_OBJECT fdo{};
  DEVICE_OBJECT next{};
};

std::mutex g_device_lock;
std::map<NDIS_HANDLE, std::unique_ptr<AdapterDevices>> g_devices;
std::vector<ErrorLogEntry> g_errorLog;
std::vector<NDIS_HANDLE> g_interrupts;
size_t g_rwLocks = 0;
std::vector<std::pair<NDIS_HANDLE, ULONG>> g_synchronized;

// The caller must hold g_device_lock. The first request for a handle creates its objects; later
// ones return the same addresses, which stay valid until ResetDevice.
AdapterDevices* DevicesOf(NDIS_HANDLE handle) {
  auto& d = g_devices[handle];
  if (!d) {
    d = std::make_unique<AdapterDevices>();
    d->pdo.Type = d->fdo.Type = d->next.Type = 3;
    d->pdo.Size = d->fdo.Size = d->next.Size = sizeof(DEVICE_OBJECT);
  }
  return d.get();
}

}  // namespace

void ResetNamedDevices();

void ResetDevice() {
  // Runs before g_device_lock is taken, so this lock and the one inside ResetNamedDevices are not
  // nested. g_rwLocks is left alone because locks still allocated will decrement it when freed.
  ResetNamedDevices();
  std::lock_guard<std::mutex> lk(g_device_lock);
  g_devices.clear();
  g_errorLog.clear();
  g_interrupts.clear();
  g_synchronized.clear();
}

DeviceObjects AdapterDeviceObjects(NDIS_HANDLE adapterHandle) {
  std::lock_guard<std::mutex> lk(g_device_lock);
  AdapterDevices* d = DevicesOf(adapterHandle);
  return DeviceObjects{&d->pdo, &d->fdo, &d->next};
}

std::vector<ErrorLogEntry> ErrorLog() {
  std::lock_guard<std::mutex> lk(g_device_lock);
  return g_errorLog;
}

std::vector<NDIS_HANDLE> DeregisteredInterrupts() {
  std::lock_guard<std::mutex> lk(g_device_lock);
  return g_interrupts;
}

std::vector<std::pair<NDIS_HANDLE, ULONG>> SynchronizedCalls() {
  std::lock_guard<std::mutex> lk(g_device_lock);
  return g_synchronized;
}

size_t LiveRWLocks() {
  std::lock_guard<std::mutex> lk(g_device_lock);
  return g_rwLocks;
}

size_t RWLockWaiters(PNDIS_RW_LOCK_EX lock) { return vk::kernel::ThreadsSpinningOn(&lock->Lock); }

}  // namespace vk::ndis

using namespace vk::ndis;

VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject, PVOID,
                            PVOID) {
  DeviceObjects d = AdapterDeviceObjects(MiniportAdapterHandle);
  if (PhysicalDeviceObject) *PhysicalDeviceObject = d.pdo;
  if (FunctionalDeviceObject) *FunctionalDeviceObject = d.fdo;
  if (NextDeviceObject) *NextDeviceObject = d.next;
}

VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...) {
  ErrorLogEntry e{NdisAdapterHandle, ErrorCode, {}};
  va_list ap;
  va_start(ap, NumberOfErrorValues);
  // Each extra argument must be ULONG-sized and there must be at least NumberOfErrorValues of
  // them, as va_arg cannot check. A count of 2 followed by 5 and 7 records {5, 7}.
  for (ULONG i = 0; i < NumberOfErrorValues; i++) e.values.push_back(va_arg(ap, ULONG));
  va_end(ap);
  std::lock_guard<std::mutex> lk(g_device_lock);
  g_errorLog.push_back(std::move(e));
}

VOID NdisMDeregisterInterruptEx(NDIS_HANDLE NdisInterruptHandle) {
  {
    std::lock_guard<std::mutex> lk(g_device_lock);
    g_interrupts.push_back(NdisInterruptHandle);
  }
  detail::ForgetInterrupt(NdisInterruptHandle);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER SynchronizeFunction,
                                        PVOID SynchronizeContext) {
  {
    // The inner scope drops the mutex before the routine runs; otherwise a routine that writes an
    // error log entry would block on it forever.
    std::lock_guard<std::mutex> lk(g_device_lock);
    g_synchronized.emplace_back(NdisInterruptHandle, MessageId);
  }
  KIRQL old;
  // The routine runs with this spin lock held, so it must not call this function again: it would
  // spin on its own lock.
  KeAcquireSpinLock(&detail::InterruptLine(), &old);
  BOOLEAN result = SynchronizeFunction(SynchronizeContext);
  KeReleaseSpinLock(&detail::InterruptLine(), old);
  return result;
}

PNDIS_RW_LOCK_EX NdisAllocateRWLock(NDIS_HANDLE) {
  auto* l = (PNDIS_RW_LOCK_EX)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NDIS_RW_LOCK_EX), VK_TAG('N', 'r', 'w', 'l'));
  // A failed allocation returns before the count rises, so LiveRWLocks counts only locks that
  // exist.
  if (l == nullptr) return nullptr;
  KeInitializeSpinLock(&l->Lock);
  std::lock_guard<std::mutex> lk(g_device_lock);
  g_rwLocks++;
  return l;
}

VOID NdisFreeRWLock(PNDIS_RW_LOCK_EX Lock) {
  if (Lock == nullptr) return;
  ExFreePool(Lock);
  std::lock_guard<std::mutex> lk(g_device_lock);
  g_rwLocks--;
}

// Readers are serialised like writers: simpler, and still correct for every caller.
VOID NdisAcquireRWLockRead(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags) {
  // Since a read excludes other reads, a thread that already holds the lock must not acquire it
  // again, even for reading.
  NdisAcquireRWLockWrite(Lock, LockState, Flags);
}

VOID NdisAcquireRWLockWrite(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags) {
  // With the flag set the caller must already be at DISPATCH_LEVEL; OldIrql is not written. The
  // value 2 or 1 tells NdisReleaseRWLock which release matches.
  if (Flags & NDIS_RWL_AT_DISPATCH_LEVEL) {
    KeAcquireSpinLockAtDpcLevel(&Lock->Lock);
    LockState->LockState = 2;
  } else {
    KeAcquireSpinLock(&Lock->Lock, &LockState->OldIrql);
    LockState->LockState = 1;
  }
}

VOID NdisReleaseRWLock(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState) {
  if (LockState->LockState == 2) {
    KeReleaseSpinLockFromDpcLevel(&Lock->Lock);
  } else {
    // Restores the level saved by this acquisition, so each holder needs its own LockState.
    KeReleaseSpinLock(&Lock->Lock, LockState->OldIrql);
  }
  LockState->LockState = 0;
}
