// Interrupt stand-in: registrations per adapter, the platform's interrupt thread that runs service routines and
// DPCs for the assertions devices make, interrupt activity reports, and register ranges mapped from the windows
// simulated devices registered.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/ndis_interrupt_internal.h"
#include "platform/ndis/sim_ndis_interrupt.h"

namespace vk::ndis {
namespace {

// Service routines run at this level, and message tables report it as UnifiedIrql and as each
// message's Irql.
constexpr KIRQL kDeviceLevel = 5;

// One adapter's registration. Its own address serves as the interrupt handle, so it must stay at
// one place until ForgetInterrupt erases it.
struct IrqRegistration {
  NDIS_HANDLE adapter = nullptr;
  NDIS_HANDLE context = nullptr;
  NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ch{};
  NDIS_INTERRUPT_TYPE type = NDIS_CONNECT_LINE_BASED;
  // Empty for line-based registrations. The driver holds a pointer into these bytes, so they must
  // not be resized after registration.
  std::vector<uint8_t> table;  // the message table handed to the driver
  InterruptCounts counts;
};

struct State {
  std::mutex lock;
  vk::kernel::Condition idle;  // the interrupt thread finished something
  std::map<NDIS_HANDLE, ULONG> messages;                      // adapter -> messages offered
  std::map<NDIS_HANDLE, std::unique_ptr<IrqRegistration>> regs;  // interrupt handle -> registration
  std::map<NDIS_HANDLE, InterruptCounts> counts;              // adapter -> counts (kept after deregistration)
  std::deque<std::pair<NDIS_HANDLE, ULONG>> queue;            // adapter, message id
  // Set while Handle works without the lock; ForgetInterrupt waits on it before freeing a
  // registration.
  IrqRegistration* running = nullptr;
  // Every assertion counted in asserted must end up in handled, even if it is dropped, or
  // FlushInterrupts would never return.
  uint64_t asserted = 0, handled = 0;
  std::vector<bool> reports;
  // Physical start address -> register base and length in bytes.
  std::map<uint64_t, std::pair<volatile ULONG*, size_t>> windows;
  size_t mapped = 0;
  KEVENT wake;
  PKTHREAD thread = nullptr;
  volatile LONG stop = 0;
};

// Built on first use and never deleted, so the lock and the wake event stay valid for the
// interrupt thread.
State& S() {
  static State* s = [] {
    auto* st = new State();
    KeInitializeEvent(&st->wake, SynchronizationEvent, FALSE);
    return st;
  }();
  return *s;
}

// The caller holds the lock. The map is keyed by interrupt handle, hence the scan; registration
// refuses a second entry per adapter, so the first match is the only one.
IrqRegistration* FindByAdapter(State& s, NDIS_HANDLE adapter) {
  for (auto& [h, r] : s.regs) {
    if (r->adapter == adapter) return r.get();
  }
  return nullptr;
}

// Runs one assertion on the interrupt thread without holding the state lock, so service routines
// and DPCs can themselves assert interrupts or report activity, which take that lock.
void Handle(IrqRegistration* r, ULONG id) {
  BOOLEAN queueDpc = FALSE;
  ULONG targets = 0;
  KIRQL old;
  // The line lock is shared by all adapters. It is taken before raising to device level and
  // released after lowering, so the levels unwind in reverse order.
  KeAcquireSpinLock(&detail::InterruptLine(), &old);
  KIRQL dispatch;
  KfRaiseIrql(kDeviceLevel, &dispatch);
  BOOLEAN claimed = FALSE;
  if (r->type == NDIS_CONNECT_MESSAGE_BASED) {
    if (r->ch.MessageInterruptHandler) claimed = r->ch.MessageInterruptHandler(r->context, id, &queueDpc, &targets);
  } else if (r->ch.InterruptHandler) {
    claimed = r->ch.InterruptHandler(r->context, &queueDpc, &targets);
  }
  KeLowerIrql(dispatch);
  KeReleaseSpinLock(&detail::InterruptLine(), old);
  // A DPC runs only if the routine both claimed the interrupt and asked for it; a request from a
  // routine that did not claim is ignored. It runs after the line lock is released.
  if (claimed && queueDpc) {
    KIRQL o;
    KfRaiseIrql(DISPATCH_LEVEL, &o);
    if (r->type == NDIS_CONNECT_MESSAGE_BASED) {
      if (r->ch.MessageInterruptDpcHandler) r->ch.MessageInterruptDpcHandler(r->context, id, nullptr, nullptr, nullptr);
    } else if (r->ch.InterruptDpcHandler) {
      r->ch.InterruptDpcHandler(r->context, nullptr, nullptr, nullptr);
    }
    KeLowerIrql(o);
  }
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  InterruptCounts& c = s.counts[r->adapter];
  c.serviced++;
  c.claimed += claimed ? 1 : 0;
  c.dpcs += claimed && queueDpc ? 1 : 0;
}

void ThreadMain(PVOID) {
  State& s = S();
  for (;;) {
    KeWaitForSingleObject(&s.wake, Executive, KernelMode, FALSE, nullptr);
    if (ReadAcquire(&s.stop) != 0) return;
    // The wake event resets itself and several sets can merge into one wake-up, so each wake-up
    // drains the whole queue.
    for (;;) {
      IrqRegistration* r = nullptr;
      ULONG id = 0;
      {
        std::unique_lock<std::mutex> lk(s.lock);
        if (s.queue.empty()) break;
        auto [adapter, msg] = s.queue.front();
        s.queue.pop_front();
        r = FindByAdapter(s, adapter);
        id = msg;
        // No registration is left for the adapter: the assertion still counts as handled so that a
        // flush can finish.
        if (r == nullptr) {
          s.handled++;
          s.idle.NotifyAll();
          continue;
        }
        // Set under the same lock hold as the lookup, leaving no gap in which ForgetInterrupt
        // could free the registration.
        s.running = r;
      }
      Handle(r, id);
      std::lock_guard<std::mutex> lk(s.lock);
      s.running = nullptr;
      s.handled++;
      s.idle.NotifyAll();
    }
  }
}

// The interrupt thread runs while any interrupt is registered.
void EnsureThread(State& s) {
  if (s.thread != nullptr) return;
  // A previous StopThread left the flag at 1; without this reset the new thread would exit at its
  // first wake-up.
  InterlockedExchange(&s.stop, 0);
  HANDLE h = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, nullptr))) {
    return;
  }
  PVOID object = nullptr;
  // The object reference outlives the handle closed below; StopThread waits on it and then drops
  // it.
  if (NT_SUCCESS(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr))) {
    s.thread = (PKTHREAD)object;
  }
  ZwClose(h);
}

// Call without the state lock: the thread may need it to finish draining. The flag is set before
// the event because the thread reads it only after waking.
void StopThread(PKTHREAD thread) {
  InterlockedExchange(&S().stop, 1);
  KeSetEvent(&S().wake, 0, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}

}  // namespace

namespace detail {
KSPIN_LOCK& InterruptLine() {
  static KSPIN_LOCK line = [] {
    KSPIN_LOCK l;
    KeInitializeSpinLock(&l);
    return l;
  }();
  return line;
}

void ForgetInterrupt(NDIS_HANDLE interruptHandle) {
  State& s = S();
  std::unique_lock<std::mutex> lk(s.lock);
  auto it = s.regs.find(interruptHandle);
  if (it == s.regs.end()) return;
  IrqRegistration* r = it->second.get();
  // The wait releases the lock while the adapter's handler finishes. Calling this from that
  // handler would therefore wait for itself.
  s.idle.Wait(lk, [&] { return s.running != r; });
  for (auto q = s.queue.begin(); q != s.queue.end();) {
    if (q->first == r->adapter) {
      q = s.queue.erase(q);
      // Purged assertions count as handled: with 4 asserted, 2 handled and 2 purged here, a flush
      // waiting for 4 can return.
      s.handled++;
    } else {
      ++q;
    }
  }
  s.regs.erase(it);
  s.idle.NotifyAll();
  PKTHREAD last = nullptr;
  // Taking the pointer out under the lock makes the next registration start a new thread.
  if (s.regs.empty()) std::swap(last, s.thread);
  lk.unlock();
  if (last != nullptr) StopThread(last);
}
}  // namespace detail

// Read only at registration, so it must be set before; 0 leaves the adapter line-based.
void SetInterruptMessages(NDIS_HANDLE adapterHandle, ULONG messages) {
  std::lock_guard<std::mutex> lk(S().lock);
  S().messages[adapterHandle] = messages;
}

void AssertInterrupt(NDIS_HANDLE adapterHandle, ULONG messageId) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    // Assertions without a registration are dropped before they are counted, so no flush waits for
    // them.
    if (FindByAdapter(s, adapterHandle) == nullptr) return;
    s.queue.emplace_back(adapterHandle, messageId);
    s.asserted++;
  }
  KeSetEvent(&s.wake, 0, FALSE);
}

void FlushInterrupts() {
  State& s = S();
  std::unique_lock<std::mutex> lk(s.lock);
  // Later assertions do not raise the target, but the wait also needs a moment when no handler is
  // running.
  uint64_t target = s.asserted;
  auto done = [&] { return s.handled >= target && s.running == nullptr; };
  s.idle.Wait(lk, done);
}

InterruptRegistration RegisteredInterrupt(NDIS_HANDLE adapterHandle) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  InterruptRegistration out;
  IrqRegistration* r = FindByAdapter(s, adapterHandle);
  if (r == nullptr) return out;
  out.registered = true;
  out.type = r->type;
  // Only message-based registrations have a table to read.
  out.messages = r->type == NDIS_CONNECT_MESSAGE_BASED ? ((PIO_INTERRUPT_MESSAGE_INFO)r->table.data())->MessageCount : 0;
  out.msiSupported = r->ch.MsiSupported != FALSE;
  out.header = r->ch.Header;
  return out;
}

InterruptCounts InterruptStatistics(NDIS_HANDLE adapterHandle) {
  std::lock_guard<std::mutex> lk(S().lock);
  // An adapter not seen before gets a zeroed entry.
  return S().counts[adapterHandle];
}

std::vector<bool> InterruptActivityReports() {
  std::lock_guard<std::mutex> lk(S().lock);
  return S().reports;
}

void SetDeviceRegisters(uint64_t physical, volatile ULONG* base, size_t length) {
  std::lock_guard<std::mutex> lk(S().lock);
  if (base == nullptr) {
    S().windows.erase(physical);
  } else {
    S().windows[physical] = {base, length};
  }
}

size_t MappedIoSpaces() {
  std::lock_guard<std::mutex> lk(S().lock);
  return S().mapped;
}

// Registrations, the queue and the asserted and handled totals stay, so pending work still
// balances for FlushInterrupts.
void ResetInterrupts() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.messages.clear();
  s.counts.clear();
  s.reports.clear();
  s.windows.clear();
  s.mapped = 0;
}

}  // namespace vk::ndis

using namespace vk::ndis;

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportInterruptContext,
                                     PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ch, PNDIS_HANDLE NdisInterruptHandle) {
  if (ch == nullptr || NdisInterruptHandle == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  // The line-based handlers are required even when the registration ends up message-based.
  if (ch->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT ||
      ch->Header.Revision < NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
      ch->Header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 || ch->InterruptHandler == nullptr ||
      ch->InterruptDpcHandler == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (FindByAdapter(s, MiniportAdapterHandle) != nullptr) return NDIS_STATUS_FAILURE;
  auto r = std::make_unique<IrqRegistration>();
  r->adapter = MiniportAdapterHandle;
  r->context = MiniportInterruptContext;
  r->ch = *ch;
  ULONG messages = s.messages.count(MiniportAdapterHandle) ? s.messages[MiniportAdapterHandle] : 0;
  // Message mode needs offered messages, MsiSupported and both message handlers; if one is
  // lacking, the registration falls back to line-based.
  if (messages != 0 && ch->MsiSupported && ch->MessageInterruptHandler != nullptr &&
      ch->MessageInterruptDpcHandler != nullptr) {
    r->type = NDIS_CONNECT_MESSAGE_BASED;
    // The info structure already holds one entry, so 4 messages add 3. Their vectors become 0x60
    // to 0x63.
    r->table.resize(sizeof(IO_INTERRUPT_MESSAGE_INFO) + (messages - 1) * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY));
    auto* t = (PIO_INTERRUPT_MESSAGE_INFO)r->table.data();
    t->UnifiedIrql = kDeviceLevel;
    t->MessageCount = messages;
    for (ULONG i = 0; i < messages; i++) {
      t->MessageInfo[i].MessageData = i;
      t->MessageInfo[i].Vector = 0x60 + i;
      t->MessageInfo[i].Irql = kDeviceLevel;
      t->MessageInfo[i].Mode = 1;  // latched
    }
    // Points into the registration's own table, so the driver may use it only until
    // deregistration.
    ch->MessageInfoTable = t;
  } else {
    r->type = NDIS_CONNECT_LINE_BASED;
    ch->MessageInfoTable = nullptr;
  }
  ch->InterruptType = r->type;
  EnsureThread(s);
  NDIS_HANDLE handle = r.get();
  s.regs[handle] = std::move(r);
  *NdisInterruptHandle = handle;
  return NDIS_STATUS_SUCCESS;
}

VOID IoReportInterruptActive(PIO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS) {
  std::lock_guard<std::mutex> lk(S().lock);
  S().reports.push_back(true);
}

VOID IoReportInterruptInactive(PIO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS) {
  std::lock_guard<std::mutex> lk(S().lock);
  S().reports.push_back(false);
}

NDIS_STATUS NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE, NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length) {
  if (VirtualAddress == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  *VirtualAddress = nullptr;
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.windows.find((uint64_t)PhysicalAddress.QuadPart);
  // The address must be a window's exact start, while the length may be shorter: a window of 0x100
  // bytes accepts 0x80 and refuses 0x101.
  if (it == s.windows.end() || Length > it->second.second) return NDIS_STATUS_RESOURCES;
  *VirtualAddress = (PVOID)it->second.first;
  s.mapped++;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMUnmapIoSpace(NDIS_HANDLE, PVOID VirtualAddress, UINT) {
  if (VirtualAddress == nullptr) return;
  std::lock_guard<std::mutex> lk(S().lock);
  // Only the count changes; the window stays. The check keeps the count from wrapping when
  // ResetInterrupts zeroed it while a mapping was still held.
  if (S().mapped > 0) S().mapped--;
}
