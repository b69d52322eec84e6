// Internals of the kernel stand-in shared by its source files: the per-thread record, the dispatcher lock and the
// clock. Not for driver code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace vk::kernel::detail {

constexpr uint64_t kNoDeadline = UINT64_MAX;

struct ThreadCtx {
  // The thread's own wake word (see BlockLocked): a waker changes it only after it has unblocked the thread under the
  // dispatcher lock, so waking one thread costs one futex call on this word and none on the dispatcher lock.
  std::atomic<uint32_t> wake{0};
  bool registered = false;     // counts as a participant of simulated time
  bool blocked = false;        // waiting, not yet woken
  uint64_t deadline = kNoDeadline;
  PVOID* waitObjects = nullptr;  // what it waits on (for targeted wake-ups)
  ULONG waitCount = 0;
  KIRQL irql = PASSIVE_LEVEL;
  struct _KTHREAD* kthread = nullptr;  // set for system threads, or made on demand for other threads
  bool ownsKthread = false;            // a thread the stand-in did not create: its record dies with it
  int externalWaits = 0;
  uint32_t id = 0;
  std::atomic<int> pendingWakes{0};  // wake-ups decided under the lock and not delivered yet (see DeferredWakes)
  const volatile void* spinningOn = nullptr;  // the spin lock it spins for (see SpinWaitMark)
  bool stalling = false;                      // blocked in KeStallExecutionProcessor: busy, not waiting
  bool settleWaiting = false;                 // blocked in Settle until the other threads wait
  uint64_t sleeps = 0;                        // read and written by the thread itself only
};

// The per-thread record of the calling thread; created and registered on first use (SelfSlow). Once the thread has
// it, a plain thread-local read, inline: every fast mutex asks for it twice.
extern __thread ThreadCtx* t_selfRecord;
ThreadCtx* SelfSlow();
// Stops the process with a message naming the calling thread and what it did, and the calls that led there.
[[noreturn]] void StopTheRun(const char* what);
// From now on, on the simulated clock, a thread other than the process's first that calls into the stand-in must
// have been registered before (a system thread, vk::kernel::Thread, AttachCurrentThread); any other stops the process.
void RequireKnownThreads();
// A new thread id: every thread, whoever made it, gets its own (waits that skip the calling thread compare them).
uint32_t NextThreadId();
inline ThreadCtx* Self() {
  ThreadCtx* t = t_selfRecord;
  return t ? t : SelfSlow();
}

// The dispatcher lock: guards every dispatcher object's state, the clock and the timer queue.
std::mutex& DispatcherLock();

// A mutex that spins a little before it sleeps: the stand-in's own locks are held for a few hundred nanoseconds, and
// a thread put to sleep for one costs two context switches. Never destroyed (detached threads may still use it).
std::mutex& NewSpinningMutex();

// Clock, under the dispatcher lock.
uint64_t NowLocked();
// Clock, without the dispatcher lock held.
uint64_t Now();
bool Simulated();

// Blocks the calling thread (dispatcher lock held through `lk`) until woken or its deadline passes.
// Returns false on time-out.
// While blocked, the thread counts as a waiter of each of its objects (their WaiterCount).
bool BlockLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self, uint64_t deadline, PVOID* objects, ULONG count);
// Wakes every blocked thread waiting on this object. With `counted`, an object without waiters is left at once;
// without, the object is not read at all (only compared with the waiters' objects).
void WakeWaitersLocked(PVOID object, bool counted = true);

// Wake-ups decided under the dispatcher lock and delivered once it is released, so that a woken thread does not
// run straight into the lock its waker still holds. The thread records stay alive until delivery.
class DeferredWakes {
 public:
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes() { Deliver(); }
  // Under the lock: every blocked thread waiting on the object counts as woken from now on (`counted` as above).
  void WakeWaitersLocked(PVOID object, bool counted = true);
  // With the lock released.
  void Deliver();

 private:
  static constexpr int kMax = 8;
  ThreadCtx* threads_[kMax];
  int count_ = 0;
};
// Wakes one specific thread (e.g. the DPC executor).
void WakeThreadLocked(ThreadCtx* t);

// A thread that spins for a spin lock another thread holds counts as blocked while the lock is held: the holder
// may stall (a busy wait that lasts simulated time), and that time can pass only when every other thread waits.
// Called between tries; marks the caller blocked when the lock is still held (and not marked already).
void SpinWaitMark(ThreadCtx* self, const volatile void* lock);
// The caller has the lock, or gives up: it runs again.
void SpinWaitEnd(ThreadCtx* self);
// The holder let the lock go: its spinners run again at once, before the holder can wait on anything.
void SpinLockReleased(const volatile void* lock);

// A new system thread adopts the record its creator prepared and registered.
void AdoptSelf(ThreadCtx* ctx);
void FreeForeignThreadObject(ThreadCtx* ctx);

// Participation bookkeeping.
void RegisterLocked(ThreadCtx* t);
void UnregisterLocked(ThreadCtx* t);

// Timer queue hooks (clock.cpp): earliest due time, and expiry of due timers under the lock.
uint64_t EarliestTimerDueLocked();
void OnClockAdvancedLocked();
// For a move of the simulated clock back by `back`: every armed timer keeps the time it has left, and the DPC threads
// that sleep until the earliest due time are woken to look again.
void ShiftTimersBackLocked(uint64_t back);
// DPCs on the settling thread (SetDpcsOnSettlingThread): whether the mode is on, whether a DPC is queued that may
// start now (none of the processor's is in flight), running the queue's head on the calling thread when it may (false
// when it may not or none is queued), and waking the DPC threads to run what no settling thread will.
bool DpcsOnSettlingThreadLocked();
bool DpcRunnableLocked();
bool RunDpcOnSettlingThreadLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self);
void WakeDpcThreadsLocked();
// True for a DPC thread of the stand-in.
bool IsDpcThreadLocked(const ThreadCtx* t);
// Wakes the threads waiting in Settle to look again (a DPC is queued for them).
void WakeSettlersLocked();
// Whether every participant other than `self` waits.
bool OthersQuiescentLocked(ThreadCtx* self);

// Converts a kernel time-out (null: none; negative: relative; positive: absolute system time) to a deadline in
// interrupt time.
uint64_t DeadlineFromTimeoutLocked(const LARGE_INTEGER* timeout);
uint64_t SystemTimeBase();  // system time at interrupt time 0

// Starts a system thread of the stand-in itself (the DPC executor, work-item workers).
void StartServiceThread(PKSTART_ROUTINE routine, PVOID context);

// Resets for kernel/sim_control Reset().
void ResetClockLocked(bool simulated);
void ResetTimersLocked();
// Sets the DPC wake hook (none for nullptr) and returns once no call of the one it replaced is under way; the lock
// is let go while it waits.
void ReplaceDpcWakeHookLocked(std::unique_lock<std::mutex>& lk, std::function<void()> hook);
void ResetWorkQueue();
void ResetPool();
void ResetDebug();
void ResetRegistryAndFiles();
void ResetPortIo();

// Runs a routine with the bug-check exception contained (executor threads).
void RunContained(void (*fn)(PVOID), PVOID ctx);

}  // namespace vk::kernel::detail
