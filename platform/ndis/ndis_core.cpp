// NDIS stand-in: version, miniport registration, memory, time, spin locks, events, configuration, timer objects
// and I/O work items.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

namespace {

// Carries out the NDIS calls of a miniport on top of the host's kernel layer. Memory, time, locks,
// timers and work items are thin wrappers over the Ex, Ke and Io calls, while configuration
// handles lead to keys of the simulated registry. Registration stores a copy of the driver's
// handlers, which the functions in vk::ndis hand to a test along with control over version, keys
// and failures. This lock guards the registration, the counters, the key names and the set of open
// configuration handles; it is not recursive, so code that holds it must not call LookupConfig.
std::mutex g_core_lock;
ULONG g_version = 0x60032;
// Empty until a registration succeeds and again after the matching deregistration.
std::optional<vk::ndis::Registration> g_registration;
uint32_t g_registerCalls = 0;
uint32_t g_deregisterCalls = 0;
// NDIS_STATUS_SUCCESS means that no failure is armed; another value is returned by the next
// registration and then cleared.
NDIS_STATUS g_failNextRegistration = NDIS_STATUS_SUCCESS;
std::u16string g_driverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
// Adapters with a key of their own. A handle that is not in here gets kDefaultAdapterKey, so a
// test with one adapter need not set anything.
std::map<NDIS_HANDLE, std::u16string> g_adapterKeys;
const std::u16string kDefaultAdapterKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001";
// Only its address is used, as a driver handle that is never null. Successive registrations
// therefore get the same handle value.
int g_driverHandleToken = 0;

}  // namespace

ULONG NdisGetVersion() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  return g_version;
}

// ----- Memory --------------------------------------------------------------------------------------------------

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT Length, ULONG Tag, EX_POOL_PRIORITY) {
  // Non-paged memory, so the driver may touch it at raised IRQL.
  return ExAllocatePoolWithTag(NonPagedPoolNx, Length, Tag);
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT, UINT) { ExFreePool(VirtualAddress); }

VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE, PVOID VirtualAddress, ULONG Tag) {
  ExFreePoolWithTag(VirtualAddress, Tag);
}

// ----- Time ----------------------------------------------------------------------------------------------------

VOID NdisMSleep(ULONG MicrosecondsToSleep) {
  LARGE_INTEGER t;
  // A negative time is relative, in 100-ns units: 1500 microseconds become -15000. The cast comes
  // first so that the multiplication runs in 64 bits; in 32 bits it would wrap for long sleeps.
  t.QuadPart = -(LONGLONG)MicrosecondsToSleep * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

VOID NdisStallExecution(ULONG MicrosecondsToStall) { KeStallExecutionProcessor(MicrosecondsToStall); }

VOID NdisGetSystemUpTimeEx(PLARGE_INTEGER pSystemUpTime) {
  // Interrupt time counts 100-ns units, 10000 to the millisecond: 25000000 gives 2500.
  pSystemUpTime->QuadPart = (LONGLONG)(KeQueryInterruptTime() / 10000);
}

VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime) { KeQuerySystemTime(pSystemTime); }

// ----- Spin locks and events -----------------------------------------------------------------------------------

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
  KeInitializeSpinLock(&SpinLock->SpinLock);
  SpinLock->OldIrql = PASSIVE_LEVEL;
}
// The lock owns no resource, so there is nothing to give back.
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK) {}
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
  // The old IRQL goes into a local first. While this thread still spins, the holder needs its own
  // value in SpinLock->OldIrql for the release, so the field may be written only once the lock is
  // ours.
  KIRQL old;
  KeAcquireSpinLock(&SpinLock->SpinLock, &old);
  SpinLock->OldIrql = old;
}
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { KeReleaseSpinLock(&SpinLock->SpinLock, SpinLock->OldIrql); }
// Leaves OldIrql untouched, as the caller's IRQL does not change.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { KeAcquireSpinLockAtDpcLevel(&SpinLock->SpinLock); }
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { KeReleaseSpinLockFromDpcLevel(&SpinLock->SpinLock); }

VOID NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }
VOID NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, 0, FALSE); }
VOID NdisResetEvent(PNDIS_EVENT Event) { KeResetEvent(&Event->Event); }
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
  LARGE_INTEGER t;
  // Milliseconds to relative 100-ns units: 250 becomes -2500000.
  t.QuadPart = -(LONGLONG)MsToWait * 10000;
  // Zero has to become a null pointer, because a timeout of 0 would return at once instead of
  // waiting for ever. The result is compared with STATUS_SUCCESS since STATUS_TIMEOUT is not
  // negative and would pass a sign test.
  return KeWaitForSingleObject(&Event->Event, Executive, KernelMode, FALSE, MsToWait ? &t : nullptr) == STATUS_SUCCESS;
}

// ----- Configuration -------------------------------------------------------------------------------------------

namespace {

// An open registry key and the owner of whatever was read through it. Reads only add to params and
// storage, so earlier results stay valid until the handle is freed.
struct ConfigHandle {
  std::u16string key;
  // Held by pointer so that the records handed to the driver keep their address when the vector
  // grows.
  std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> params;
  // Bytes behind the strings, binary values and network addresses, held by pointer for the same
  // reason.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> storage;
  // Subkey handles opened through this one; they are freed along with it.
  std::vector<ConfigHandle*> children;
  // Null for a handle from NdisOpenConfigurationEx.
  ConfigHandle* parent = nullptr;
};
// The handles now open. Membership is what makes a handle valid.
std::set<ConfigHandle*> g_configs;

// Compares the address with the open handles before anything reads through it, so an unknown or
// null handle gives null. The lock is released on return: the caller has to keep the handle open
// while it uses the pointer.
ConfigHandle* LookupConfig(NDIS_HANDLE h) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  auto* c = static_cast<ConfigHandle*>(h);
  return g_configs.count(c) ? c : nullptr;
}

// Copies by the counted length, in bytes, so the source needs no terminator: Length 6 gives 3
// characters. A null string or buffer gives an empty one.
std::u16string Str(PUNICODE_STRING s) {
  if (!s || !s->Buffer) return std::u16string();
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Takes bare digits only: a sign, a blank or a prefix fails, as "0x1F" does at its x. On failure
// *out is left as it was.
bool ParseUnsigned(const std::u16string& s, unsigned base, ULONG* out) {
  if (s.empty()) return false;
  ULONG v = 0;
  for (char16_t c : s) {
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    // The digit step above accepts hex letters for either base; this turns them away in decimal.
    if (d >= base) return false;
    // "1F" in base 16: 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Turns registry bytes into text without the trailing nulls, however many were stored; nulls
// between the parts of a multi-string stay. An odd last byte is dropped.
std::u16string StringFromRegistry(const std::vector<uint8_t>& data) {
  std::u16string s(data.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// Frees a handle with its whole subtree of subkeys. The caller holds g_core_lock and has already
// unlinked the handle from a parent that lives on.
void FreeConfig(ConfigHandle* c) {
  for (ConfigHandle* child : c->children) {
    child->parent = nullptr;
    FreeConfig(child);
  }
  // Out of the set before the memory goes, so that LookupConfig cannot return a freed handle.
  g_configs.erase(c);
  delete c;
}

}  // namespace

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle) {
  if (!ConfigObject || !ConfigurationHandle) return NDIS_STATUS_INVALID_PARAMETER;
  // The size check guarantees that the record reaches past NdisHandle, which is read next.
  if (ConfigObject->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
      ConfigObject->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
      ConfigObject->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 || !ConfigObject->NdisHandle) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lk(g_core_lock);
  auto* c = new ConfigHandle();
  // Without a registration no handle counts as the driver's, and the adapter branch decides.
  if (g_registration && ConfigObject->NdisHandle == g_registration->driverHandle) {
    c->key = g_driverKey;
  } else {
    auto it = g_adapterKeys.find(ConfigObject->NdisHandle);
    c->key = it != g_adapterKeys.end() ? it->second : kDefaultAdapterKey;
  }
  // Makes sure the key is there, so an open succeeds even when a test has stored no values under
  // it.
  vk::kernel::RegistryCreateKey(c->key);
  g_configs.insert(c);
  *ConfigurationHandle = c;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisOpenConfigurationKeyByName(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING SubKeyName,
                                    PNDIS_HANDLE SubKeyHandle) {
  // Has to come before the lock below, because LookupConfig takes the same mutex.
  ConfigHandle* parent = LookupConfig(ConfigurationHandle);
  std::u16string name = Str(SubKeyName);
  if (!parent || name.empty() || !vk::kernel::RegistryKeyExists(parent->key + u"\\" + name)) {
    *Status = NDIS_STATUS_FAILURE;
    return;
  }
  std::lock_guard<std::mutex> lk(g_core_lock);
  auto* c = new ConfigHandle();
  c->key = parent->key + u"\\" + name;
  c->parent = parent;
  // Links both ways: the parent frees the child on close, and a child closed first can remove
  // itself here.
  parent->children.push_back(c);
  g_configs.insert(c);
  *SubKeyHandle = c;
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType) {
  *Status = NDIS_STATUS_FAILURE;
  ConfigHandle* c = LookupConfig(ConfigurationHandle);
  if (!c || !ParameterValue) return;
  uint32_t type;
  std::vector<uint8_t> data;
  // A value that does not exist leaves through the failure status set at the top, as do the other
  // early returns.
  if (!vk::kernel::RegistryGet(c->key, Str(Keyword), &type, &data)) return;
  auto p = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
  // Clears the unused part of the union as well, so that no stray bytes reach the driver.
  std::memset(p.get(), 0, sizeof(*p));
  switch (type) {
    case REG_DWORD:
      if (data.size() < 4) return;
      // An integer value is reported as an integer whatever was asked for.
      p->ParameterType = ParameterType == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
      std::memcpy(&p->ParameterData.IntegerData, data.data(), 4);
      break;
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      std::u16string s = StringFromRegistry(data);
      // A number kept as text is converted when the caller asks for one: "12" gives 12 as an
      // integer and 18 as a hex integer. Text that does not parse fails the read instead of being
      // returned as a string. Multi-strings are never converted.
      if (type != REG_MULTI_SZ &&
          (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger)) {
        ULONG v;
        if (!ParseUnsigned(s, ParameterType == NdisParameterHexInteger ? 16 : 10, &v)) return;
        p->ParameterType = ParameterType;
        p->ParameterData.IntegerData = v;
        break;
      }
      // A counted string holds at most 0xFFFF bytes with its terminator: a longer value cannot be handed out, and
      // cutting its length to 16 bits would hand out a different, shorter value instead.
      if (s.size() * 2 + 2 > 0xFFFF) return;
      // The resize fits the buffer to the text plus one terminator: "abc" takes 8 bytes whether it
      // was stored with its null or without.
      auto store = std::make_unique<std::vector<uint8_t>>(data);
      store->resize(s.size() * 2 + 2, 0);
      p->ParameterType = type == REG_MULTI_SZ ? NdisParameterMultiString : NdisParameterString;
      p->ParameterData.StringData.Buffer = reinterpret_cast<PWSTR>(store->data());
      p->ParameterData.StringData.Length = (USHORT)(s.size() * 2);
      p->ParameterData.StringData.MaximumLength = (USHORT)(s.size() * 2 + 2);
      // Moving the owner does not move the bytes, so the Buffer pointer set above stays good.
      c->storage.push_back(std::move(store));
      break;
    }
    case REG_BINARY: {
      // Length has 16 bits, so a longer value is refused, not cut.
      if (data.size() > 0xFFFF) return;
      auto store = std::make_unique<std::vector<uint8_t>>(data);
      p->ParameterType = NdisParameterBinary;
      p->ParameterData.BinaryData.Length = (USHORT)data.size();
      p->ParameterData.BinaryData.Buffer = store->data();
      c->storage.push_back(std::move(store));
      break;
    }
    default:
      return;
  }
  *ParameterValue = p.get();
  std::lock_guard<std::mutex> lk(g_core_lock);
  // The caller's pointer was taken before this move, which leaves p empty; the record itself stays
  // where it is.
  c->params.push_back(std::move(p));
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue) {
  ConfigHandle* c = LookupConfig(ConfigurationHandle);
  if (!c || !ParameterValue) {
    *Status = NDIS_STATUS_FAILURE;
    return;
  }
  std::u16string name = Str(Keyword);
  // The type in the caller's record decides how the value is stored, whatever was under that name
  // before.
  switch (ParameterValue->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      vk::kernel::RegistrySetDword(c->key, name, ParameterValue->ParameterData.IntegerData);
      break;
    case NdisParameterString:
    case NdisParameterMultiString:
      vk::kernel::RegistrySetString(c->key, name, Str(&ParameterValue->ParameterData.StringData));
      break;
    case NdisParameterBinary: {
      auto* b = static_cast<const uint8_t*>(ParameterValue->ParameterData.BinaryData.Buffer);
      // Copies the bytes, so the caller's buffer is free again on return. A length of 0 stores an
      // empty value.
      vk::kernel::RegistrySetBinary(c->key, name,
                                    std::vector<uint8_t>(b, b + ParameterValue->ParameterData.BinaryData.Length));
      break;
    }
    default:
      *Status = NDIS_STATUS_INVALID_PARAMETER;
      return;
  }
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  auto* c = static_cast<ConfigHandle*>(ConfigurationHandle);
  // Ignores a handle that is not open, such as a subkey that went when its parent was closed.
  if (!g_configs.count(c)) return;
  // The parent has to forget this child first; otherwise closing the parent later would free it a
  // second time.
  if (c->parent) {
    auto& siblings = c->parent->children;
    for (size_t i = 0; i < siblings.size(); i++) {
      if (siblings[i] == c) {
        siblings.erase(siblings.begin() + (long)i);
        break;
      }
    }
  }
  FreeConfig(c);
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
  *Status = NDIS_STATUS_FAILURE;
  ConfigHandle* c = LookupConfig(ConfigurationHandle);
  if (!c) return;
  uint32_t type;
  std::vector<uint8_t> data;
  // Only a plain string counts; other value types are treated as no address.
  if (!vk::kernel::RegistryGet(c->key, u"NetworkAddress", &type, &data) || type != REG_SZ) return;
  std::u16string s = StringFromRegistry(data);
  std::u16string hex;
  for (char16_t ch : s) {
    // "00-11-22-33-44-55" becomes "001122334455". Separators are dropped wherever they stand.
    if (ch != u'-' && ch != u':') hex.push_back(ch);
  }
  // Six bytes of two digits each.
  if (hex.size() != 12) return;
  auto store = std::make_unique<std::vector<uint8_t>>(6);
  for (int i = 0; i < 6; i++) {
    ULONG v;
    // Pair by pair: for i = 1 the characters at 2 and 3, "11" in the example, give 17. One bad
    // digit fails the whole address, and the output pointers are still untouched then.
    if (!ParseUnsigned(hex.substr((size_t)i * 2, 2), 16, &v)) return;
    (*store)[(size_t)i] = (uint8_t)v;
  }
  *NetworkAddress = store->data();
  *NetworkAddressLength = 6;
  std::lock_guard<std::mutex> lk(g_core_lock);
  // Hands the bytes to the configuration handle, which keeps them until it is closed.
  c->storage.push_back(std::move(store));
  *Status = NDIS_STATUS_SUCCESS;
}

// ----- Timer objects -------------------------------------------------------------------------------------------

namespace {

// Lives in pool memory and is never constructed, so its members have to stay plain data. The
// pointer to it is the driver's timer handle.
struct NdisTimer {
  KTIMER Timer;
  KDPC Dpc;
  PNDIS_TIMER_FUNCTION Function;
  PVOID Context;
  // Context the next fire passes on: that of the last NdisSetTimerObject, or the default when that
  // was null.
  PVOID FireContext;
  ULONG Tag;
};

// Bridges the kernel's DPC signature to the driver's: the timer comes in as the DPC context, and
// the three system arguments are passed as null.
VOID NdisTimerDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* t = static_cast<NdisTimer*>(ctx);
  t->Function(nullptr, t->FireContext, nullptr, nullptr);
}

}  // namespace

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject) {
  if (!TimerCharacteristics || !pTimerObject || !TimerCharacteristics->TimerFunction ||
      TimerCharacteristics->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  ULONG tag = TimerCharacteristics->AllocationTag;
  auto* t = static_cast<NdisTimer*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NdisTimer), tag));
  if (!t) return NDIS_STATUS_RESOURCES;
  KeInitializeTimer(&t->Timer);
  // The DPC carries the timer object, which is how NdisTimerDpc finds the function to call.
  KeInitializeDpc(&t->Dpc, NdisTimerDpc, t);
  t->Function = TimerCharacteristics->TimerFunction;
  t->Context = TimerCharacteristics->FunctionContext;
  t->FireContext = t->Context;
  t->Tag = tag;
  *pTimerObject = t;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext) {
  auto* t = static_cast<NdisTimer*>(TimerObject);
  // Stored before the timer is armed, as it may fire at once. A null context brings back the
  // default, not the one of an earlier call.
  t->FireContext = FunctionContext ? FunctionContext : t->Context;
  // Setting a timer that is already queued moves it to the new due time.
  return KeSetTimerEx(&t->Timer, DueTime, MillisecondsPeriod, &t->Dpc);
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject) {
  auto* t = static_cast<NdisTimer*>(TimerObject);
  BOOLEAN was = KeCancelTimer(&t->Timer);
  // A fire already handed to the DPC queue is withdrawn too, as the platform does.
  if (KeRemoveQueueDpc(&t->Dpc)) was = TRUE;
  return was;
}

VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject) {
  auto* t = static_cast<NdisTimer*>(TimerObject);
  // A DPC already taken off the queue still reads the object, as does its routine: the free waits until it is
  // done, and withdraws again whatever that routine armed meanwhile.
  do {
    // Timer first, then DPC: the other way round the timer could expire in between and queue the
    // DPC again.
    KeCancelTimer(&t->Timer);
    KeRemoveQueueDpc(&t->Dpc);
  } while (vk::kernel::WaitForDpcInFlight(&t->Dpc));
  ExFreePoolWithTag(t, t->Tag);
}

// ----- I/O work items ------------------------------------------------------------------------------------------

namespace {

const ULONG kWorkItemTag = VK_TAG('N', 'd', 'W', 'I');

// Joins a kernel work item with the driver's routine and context, since the two kinds of routine
// have different signatures.
struct NdisWorkItem {
  PIO_WORKITEM Io;
  PNDIS_IO_WORKITEM_FUNCTION Routine;
  PVOID Context;
};

// Runs on a worker thread. The call is the last use of w, so the routine may free or requeue the
// item through the handle it is given.
VOID NdisWorkTrampoline(PDEVICE_OBJECT, PVOID ctx) {
  auto* w = static_cast<NdisWorkItem*>(ctx);
  w->Routine(w->Context, w);
}

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE) {
  auto* w = static_cast<NdisWorkItem*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NdisWorkItem), kWorkItemTag));
  if (!w) return nullptr;
  // No device is needed: the trampoline ignores that argument.
  w->Io = IoAllocateWorkItem(nullptr);
  if (!w->Io) {
    // Gives back the wrapper, so a failure halfway leaves nothing allocated.
    ExFreePoolWithTag(w, kWorkItemTag);
    return nullptr;
  }
  return w;
}

VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, PNDIS_IO_WORKITEM_FUNCTION Routine, PVOID WorkItemContext) {
  auto* w = static_cast<NdisWorkItem*>(NdisIoWorkItemHandle);
  // Both fields must be set before the item is queued, because a worker may run it before this
  // function returns.
  w->Routine = Routine;
  w->Context = WorkItemContext;
  IoQueueWorkItem(w->Io, NdisWorkTrampoline, DelayedWorkQueue, w);
}

VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle) {
  auto* w = static_cast<NdisWorkItem*>(NdisIoWorkItemHandle);
  // Comes first because it bug checks on an item that is still queued, at a point where the
  // wrapper is still whole.
  IoFreeWorkItem(w->Io);
  ExFreePoolWithTag(w, kWorkItemTag);
}

// ----- Registration --------------------------------------------------------------------------------------------

NDIS_STATUS NdisMRegisterWdiMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING,
                                           NDIS_HANDLE MiniportDriverContext,
                                           PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                           PNDIS_MINIPORT_WDI_CHARACTERISTICS MiniportWdiCharacteristics,
                                           PNDIS_HANDLE NdisMiniportDriverHandle) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  // Counted before any check, so refused attempts count as well.
  g_registerCalls++;
  if (g_failNextRegistration != NDIS_STATUS_SUCCESS) {
    NDIS_STATUS s = g_failNextRegistration;
    // Disarmed at once, so the failure hits one call and a retry goes through.
    g_failNextRegistration = NDIS_STATUS_SUCCESS;
    return s;
  }
  if (!MiniportDriverCharacteristics || !MiniportWdiCharacteristics || !NdisMiniportDriverHandle ||
      MiniportDriverCharacteristics->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS ||
      MiniportWdiCharacteristics->Header.Type != NDIS_OBJECT_TYPE_WDI_CHARACTERISTICS) {
    return NDIS_STATUS_BAD_VERSION;
  }
  vk::ndis::Registration r;
  r.driverObject = DriverObject;
  r.driverContext = MiniportDriverContext;
  // Copies by value, so the driver's records may go away after the call.
  r.miniport = *MiniportDriverCharacteristics;
  r.wdi = *MiniportWdiCharacteristics;
  r.driverHandle = &g_driverHandleToken;
  g_registration = r;
  *NdisMiniportDriverHandle = r.driverHandle;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterWdiMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  // Also counts calls whose handle does not match the registration.
  g_deregisterCalls++;
  if (g_registration && g_registration->driverHandle == NdisMiniportDriverHandle) g_registration.reset();
}

namespace vk::ndis {

// Returns version, registration, counters and keys to their starting values. Configuration handles
// still open are not touched, and their owners have to close them.
void Reset() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  g_version = 0x60032;
  g_registration.reset();
  g_registerCalls = g_deregisterCalls = 0;
  g_failNextRegistration = NDIS_STATUS_SUCCESS;
  g_driverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
  g_adapterKeys.clear();
}

void SetVersion(ULONG version) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  g_version = version;
}

// Returns a copy, so the caller can use the handlers without the lock and even after a
// deregistration.
std::optional<Registration> CurrentRegistration() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  return g_registration;
}

uint32_t RegisterCalls() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  return g_registerCalls;
}

uint32_t DeregisterCalls() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  return g_deregisterCalls;
}

// Arms a failure for one registration; NDIS_STATUS_SUCCESS takes it back.
void FailNextRegistration(NDIS_STATUS status) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  g_failNextRegistration = status;
}

// Applies to later opens: a handle already open keeps the key it copied.
void SetDriverConfigurationKey(const std::u16string& key) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  g_driverKey = key;
}

std::u16string DriverConfigurationKey() {
  std::lock_guard<std::mutex> lk(g_core_lock);
  return g_driverKey;
}

// Replaces an earlier key for the same handle. The driver handle is matched first on open, so an
// entry for it has no effect while it is registered.
void SetAdapterConfigurationKey(NDIS_HANDLE adapterHandle, const std::u16string& key) {
  std::lock_guard<std::mutex> lk(g_core_lock);
  g_adapterKeys[adapterHandle] = key;
}

}  // namespace vk::ndis
