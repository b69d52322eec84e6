// Controls of the kernel stand-in for tests, tools and the simulated world. Driver code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/kernel.h"

namespace vk::kernel {

// ----- The clock ---------------------------------------------------------------------------------------------
// Simulated: time stands still while any kernel thread runs; when every kernel thread is blocked in a wait, the
// clock jumps to the earliest deadline (timer expiry or wait time-out). Real: time follows the host's steady clock.
enum class ClockMode { Simulated, Real };

// Resets the whole stand-in (clock, pool accounting, captured output, bug checks, registry, files) and selects the
// clock. Call with no kernel thread running (start of a test or a tool run). Simulated time starts at interrupt
// time 0 and system time 2026-01-01 00:00:00 UTC.
void Reset(ClockMode mode = ClockMode::Simulated);
ClockMode GetClockMode();

// Interrupt time in 100-ns units since boot.
uint64_t Now100ns();
// Simulated clock only: advance by this much, expiring timers on the way (runs their DPCs before returning).
void Advance(uint64_t delta100ns);
inline void AdvanceMs(uint64_t ms) { Advance(ms * 10000ULL); }
// Local-time offset from UTC used by ExSystemTimeToLocalTime, in minutes.
void SetTimeZoneBiasMinutes(int32_t minutesEastOfUtc);

// Blocks the calling thread (a test thread, say) until every DPC, timer routine and work item that is queued or
// due now has run and every kernel thread is blocked: the system is quiescent at the current time. A thread that
// stalls (KeStallExecutionProcessor) is busy, not blocked: the simulated clock moves through its stall (running what
// falls due on the way) until it ends.
void Settle();
// Simulated clock only: settles, then moves the clock back to `to100ns` (interrupt time; system time follows), every
// armed timer keeping the time it has left. A world kept across many runs (a fuzz target's inputs) starts each at
// the same time this way, so that nothing read from the clock depends on how many runs came before. False, and the
// clock untouched, when `to100ns` is ahead of the clock or a thread other than a DPC thread waits with a time-out
// (its deadline is held where the stand-in cannot move it).
bool RewindClock(uint64_t to100ns);

// Processors that run DPCs (timer routines included). One by default, so DPCs run one at a time; with more, a
// DPC queued again while it runs (a timer armed again from its own routine, say) may run on a second processor
// at the same time, as on the platform. Reset() returns to one.
void SetDpcProcessors(unsigned count);
// Simulated clock, one processor: DPCs (timer routines included) run on the thread that settles or advances the
// clock (Settle, Advance), or that sleeps (KeDelayExecutionThread) at PASSIVE_LEVEL while every other thread waits,
// at DISPATCH_LEVEL, in place of the DPC thread: a world that settles after every step of its own (a fuzz target's)
// saves a hand-off to the DPC thread and back for each DPC. What is queued while every thread waits on an object
// still runs on the DPC thread. Order and time of the DPCs are those of the DPC thread; only the thread
// differs, as it may on the platform. System work items (IoQueueWorkItem) still run on the workers (an item may
// wait, which the settling thread must not). A thread that settles in this mode sleeps while other threads run,
// until every one of them waits or a DPC is queued for it to run. Off with more processors (SetDpcProcessors) and
// after Reset().
void SetDpcsOnSettlingThread(bool on);
// DPC routines (timer routines included) that have returned since the last Reset().
uint64_t DpcsRun();
// Times the calling thread has gone to sleep in the stand-in's waits (each sleep of a wait that had to block, and
// each sleep again after a wake-up with nothing to see): a wait that spins instead of sleeping shows here.
uint64_t SleepsOfThisThread();
// Threads that spin, waiting for the spin lock at `lock` that another thread holds (for tests of who waits for a
// lock a test holds).
size_t ThreadsSpinningOn(const volatile void* lock);
// For the stand-ins of objects that own a DPC (an NDIS timer object, say), before they free it: waits, spinning,
// until no other DPC thread has the DPC taken off the queue or running (its routine may still read the owner).
// The DPC thread running it from inside its own routine does not wait for itself. True when it waited.
bool WaitForDpcInFlight(PKDPC dpc);

// For tests of the DPC threads' own wake-ups: `hook` runs on a DPC thread each time it wakes, before it looks at
// the DPC queue, with nothing locked and the thread counted as running (simulated time stands still until it
// returns). An empty hook removes it; Reset() does too. Setting or removing a hook returns once a call of the one
// it replaces has returned, so a hook may use its setter's locals; never call it from inside a hook.
void SetDpcWakeHook(std::function<void()> hook);
// Setters of a wake hook waiting for a call of the one they replace to return.
size_t DpcWakeHookSetters();
// Threads blocked until some DPC routine ends (KeFlushQueuedDpcs, WaitForDpcInFlight).
size_t DpcEndWaiters();

// A thread that blocks on something other than the kernel's objects (a std::thread join in a test, say) must say
// so, or the simulated clock would wait for it for ever.
class ExternalWaitScope {
 public:
  ExternalWaitScope();
  ~ExternalWaitScope();
  ExternalWaitScope(const ExternalWaitScope&) = delete;
  ExternalWaitScope& operator=(const ExternalWaitScope&) = delete;
};

// Threads outside the stand-in (the simulated chip's thread, a peer's thread) that take part in simulated time.
void AttachCurrentThread();
void DetachCurrentThread();

// A thread of a test or of the simulated world that takes part in simulated time from its first step to its last:
// its creator registers it before it runs, so time cannot move on between its creation and its first call into the
// stand-in (as it could for a plain std::thread, which the stand-in learns of only at that call). The interface is
// std::thread's. A join waits outside the stand-in: join inside ExternalWaitScope a thread that needs simulated time
// to end.
// On the simulated clock, a thread other than the process's first that reaches the stand-in without having been
// started so (or by PsCreateSystemThread, or attached with AttachCurrentThread) stops the process with a message
// naming the thread and the call.
class Thread {
 public:
  Thread() noexcept = default;
  template <class F, class... Args>
  explicit Thread(F&& f, Args&&... args)
      : thread_(
            [record = RegisterNew()](auto&& fn, auto&&... a) {
              Adopt(record);
              std::invoke(std::forward<decltype(fn)>(fn), std::forward<decltype(a)>(a)...);
            },
            std::forward<F>(f), std::forward<Args>(args)...) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

 private:
  // A new participant's record, registered; taken over by the new thread as its first step.
  static void* RegisterNew();
  static void Adopt(void* record);
  std::thread thread_;
};

// A condition variable for state the stand-ins, the simulated world and tests keep under their own mutex, when the
// threads that change that state take part in simulated time. A waiter counts as blocked (time may move on while
// the whole world waits), and a notification makes it runnable at once, under the dispatcher's lock: time cannot
// move between a notification and the waiter running again, as it could for a std::condition_variable waited on
// inside ExternalWaitScope (the waiter would still count as blocked until the host scheduled it).
class Condition {
 public:
  Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  // Waits, `lock` released meanwhile, until `ready()` holds.
  template <class Ready>
  void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) WaitUntil(lock, kForever);
  }
  // The same for at most `timeout100ns` on the stand-in's clock; false when the time ran out first.
  template <class Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, uint64_t timeout100ns, Ready ready) {
    const uint64_t deadline = Now100ns() + timeout100ns;
    while (!ready()) {
      if (!WaitUntil(lock, deadline)) return ready();
    }
    return true;
  }
  // Wakes every waiter. The caller may hold the waiters' mutex or not.
  void NotifyAll();

 private:
  static constexpr uint64_t kForever = UINT64_MAX;
  // One wait, until notified or the deadline (interrupt time) passed; false on time-out.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadline);
  DISPATCHER_HEADER header_{};
};

// ----- Counted objects ---------------------------------------------------------------------------------------
// An object a stand-in hands out with one reference (a file object, say): ObReferenceObject and
// ObDereferenceObject count it, and the last dereference calls `deleter` (outside the stand-in's lock).
void CountObject(PVOID object, std::function<void(PVOID)> deleter);
// Counted objects not yet released (a leak check).
size_t CountedObjects();

// ----- Bug checks --------------------------------------------------------------------------------------------
struct BugCheck {
  uint32_t code;
  uintptr_t p1, p2, p3, p4;
};
// Thrown through the scenario that raised a bug check (never caught by driver code).
struct KeBugCheckException : std::runtime_error {
  BugCheck bugcheck;
  explicit KeBugCheckException(const BugCheck& b);
};
std::vector<BugCheck> BugChecks();
void ClearBugChecks();

// ----- Debugger output ---------------------------------------------------------------------------------------
// The capture is a ring: it keeps the newest lines up to its limit and counts the older lines it dropped, so a long
// run (a fuzz campaign, a soak test) stays in bounded memory.
struct DebugLine {
  uint32_t component;
  uint32_t level;
  std::string text;
};
constexpr size_t kDefaultDebugCaptureLines = 8192;
// The lines kept, oldest first.
std::vector<DebugLine> DebugOutput();
// Lines dropped from the front of the ring since the last clear.
uint64_t DebugLinesDropped();
// Empties the ring and the dropped count.
void ClearDebugOutput();
// Lines the ring keeps (at least 1); Reset restores kDefaultDebugCaptureLines. Shrinking drops the oldest lines.
void SetDebugCaptureLimit(size_t lines);
// Echo debugger output to stderr as it is written (the demonstration tool turns it on).
void SetDebugEcho(bool on);
// True when some captured debugger text contains the fragment.
bool DebugOutputContains(const std::string& fragment);

// ----- Pool --------------------------------------------------------------------------------------------------
struct PoolStats {
  uint64_t allocations;
  uint64_t frees;
  uint64_t outstanding;
  uint64_t outstandingBytes;
};
PoolStats GetPoolStats();
// Outstanding blocks with this tag.
uint64_t PoolOutstandingWithTag(ULONG tag);
// Outstanding blocks by tag (tags with none left out).
std::map<ULONG, uint64_t> PoolOutstandingByTag();
// The same into `out` (its room kept), in the order of the tags: no allocation once it has room, for callers that
// read it around every run of something short (a fuzz target's input).
void PoolOutstandingByTag(std::vector<std::pair<ULONG, uint64_t>>* out);
// Failure injection: the next `count` allocations (optionally only of one tag; 0 = any) after skipping `skip`
// matching allocations fail.
void FailPoolAllocations(uint32_t count, ULONG tag = 0, uint32_t skip = 0);
void ClearPoolFailures();

// ----- IRQL and locks ----------------------------------------------------------------------------------------
// Runs fn at DISPATCH_LEVEL on the calling thread, as a DPC would.
void RunAtDispatch(const std::function<void()>& fn);

// ----- Registry ----------------------------------------------------------------------------------------------
// Keys are full paths ("\\REGISTRY\\Machine\\System\\...") compared without regard to case.
void RegistrySetDword(const std::u16string& key, const std::u16string& value, uint32_t data);
void RegistrySetString(const std::u16string& key, const std::u16string& value, const std::u16string& data);
void RegistrySetBinary(const std::u16string& key, const std::u16string& value, const std::vector<uint8_t>& data);
void RegistrySetRaw(const std::u16string& key, const std::u16string& value, uint32_t type,
                    const std::vector<uint8_t>& data);
void RegistryCreateKey(const std::u16string& key);
bool RegistryKeyExists(const std::u16string& key);
// Returns false when absent.
bool RegistryGet(const std::u16string& key, const std::u16string& value, uint32_t* type, std::vector<uint8_t>* data);
void RegistryDeleteValue(const std::u16string& key, const std::u16string& value);

// ----- Legacy PCI configuration ports ------------------------------------------------------------------------
// The functions the configuration mechanism behind ports 0xCF8/0xCFC reaches (256 bytes each; a function not
// placed reads all ones). Address: 0x80000000 | bus << 16 | device << 11 | function << 8.
void SetLegacyPciFunction(uint32_t address, const std::vector<uint8_t>& config);
std::vector<uint8_t> LegacyPciFunction(uint32_t address);
// Port reads and writes made so far.
uint64_t PortAccesses();

// ----- Files -------------------------------------------------------------------------------------------------
// Paths as the driver names them ("\\DosDevices\\C:\\DPP\\..." or "\\SystemRoot\\..."), compared without case.
void FileSet(const std::u16string& path, const std::vector<uint8_t>& content);
bool FileGet(const std::u16string& path, std::vector<uint8_t>* content);
void FileRemove(const std::u16string& path);
std::vector<std::u16string> FileList();

// ----- User-mode callers ------------------------------------------------------------------------------------
// While a scope lives, the calling thread's request made these ranges accessible to the driver's probes (a caller's
// input may be read, its output read and written); anything else raises STATUS_ACCESS_VIOLATION in ProbeForRead /
// ProbeForWrite.
class UserBufferScope {
 public:
  UserBufferScope(const void* input, size_t inputLength, void* output, size_t outputLength);
  ~UserBufferScope();
  UserBufferScope(const UserBufferScope&) = delete;
  UserBufferScope& operator=(const UserBufferScope&) = delete;
};
// What IoCallDriver does once it found the device's routine: moves the IRP to its next stack location and calls
// `routine` (none completes the IRP with STATUS_INVALID_DEVICE_REQUEST). For stand-ins that keep a device's dispatch
// table themselves and for tests that call a dispatch routine directly.
NTSTATUS CallDispatchRoutine(PDRIVER_DISPATCH routine, PDEVICE_OBJECT device, PIRP irp);
// A user-mode handle of an event (owned by the caller, who keeps it alive) with the access it grants.
HANDLE InsertEventHandle(PKEVENT event, ACCESS_MASK granted);
void CloseEventHandle(HANDLE handle);

// Conversions for tests.
std::u16string U16(const std::string& ascii);
std::string Narrow(const std::u16string& s);

}  // namespace vk::kernel
