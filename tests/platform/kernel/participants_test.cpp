// Who takes part in simulated time: threads the stand-in knows from their start, waits on the stand-in's condition
// variable that stop time at their notification, and the checks that stop a suite whose threads sleep, time a wait
// or read the time on the host's clock, or call in without being known.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"

namespace {

using vk::kernel::ClockMode;

LARGE_INTEGER Rel(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

class Participants : public ::testing::Test {
 protected:
  void SetUp() override { vk::kernel::Reset(ClockMode::Simulated); }
};

// A thread started with vk::kernel::Thread counts from before its first step: the creator's sleep cannot end (time
// cannot move) until the new thread has run and finished, however late the host runs it.
TEST_F(Participants, AThreadOfTheStandInHoldsTimeFromItsStart) {
  std::atomic<uint64_t> seenAt{~0ull};
  vk::kernel::Thread late([&] {
    for (int i = 0; i < 1000; i++) std::this_thread::yield();  // the creator is asleep by now
    seenAt = vk::kernel::Now100ns();
  });
  LARGE_INTEGER t = Rel(10);
  KeDelayExecutionThread(KernelMode, FALSE, &t);
  late.join();
  EXPECT_EQ(seenAt.load(), 0u);
  EXPECT_EQ(vk::kernel::Now100ns(), 10ull * 10000);
}

// A waiter on the stand-in's condition variable lets time move while everybody waits and stops it at the
// notification: the notifier's next sleep (a second) cannot pass before the waiter runs again.
TEST_F(Participants, AConditionsNotificationStopsTimeAtItsWaiter) {
  std::mutex lock;
  vk::kernel::Condition changed;
  bool ready = false;
  vk::kernel::Thread notifier([&] {
    LARGE_INTEGER t = Rel(50);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    {
      std::lock_guard<std::mutex> lk(lock);
      ready = true;
    }
    changed.NotifyAll();
    t = Rel(1000);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  });
  {
    std::unique_lock<std::mutex> lk(lock);
    changed.Wait(lk, [&] { return ready; });
    EXPECT_EQ(vk::kernel::Now100ns(), 50ull * 10000);
    // Nobody notifies again: a limited wait ends at its limit on the simulated clock.
    EXPECT_FALSE(changed.WaitFor(lk, 20ull * 10000, [] { return false; }));
    EXPECT_EQ(vk::kernel::Now100ns(), 70ull * 10000);
  }
  {
    vk::kernel::ExternalWaitScope joining;  // the notifier's last sleep needs time to pass
    notifier.join();
  }
  EXPECT_EQ(vk::kernel::Now100ns(), 1050ull * 10000);
}

// A stall is a busy wait: its time passes on the simulated clock only while every other thread waits too. While the
// test's thread runs, a thousand stalls of another thread move nothing; once it waits, they last exactly their sum.
TEST_F(Participants, AStallLastsItsTimeOnlyWhileEveryOtherThreadWaits) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  vk::kernel::Thread staller([&] {
    for (int i = 0; i < 1000; i++) KeStallExecutionProcessor(10);
    KeSetEvent(&done, 0, FALSE);
  });
  for (int i = 0; i < 2000; i++) std::this_thread::yield();  // the staller gets the processor meanwhile
  EXPECT_EQ(vk::kernel::Now100ns(), 0u) << "time moved while the test's thread ran";
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(vk::kernel::Now100ns(), 10ull * 10000);
  vk::kernel::ExternalWaitScope joining;
  staller.join();
}

// What waits for a thread that stalls counts as waiting, so that the stall's time can pass: a contender for a spin
// lock whose holder stalls, a flush of the DPC queue while a routine stalls, and the free of a timer whose routine
// stalls. Each gets past only once the stall is over, at the stall's end on the clock.
TEST_F(Participants, WhatWaitsForAStallingThreadLetsTheStallsTimePass) {
  struct Ctx {
    KSPIN_LOCK lock;
    KEVENT held;  // the spin lock is held, or the DPC's routine runs
    volatile LONG stalled;
  } ctx{};
  KeInitializeSpinLock(&ctx.lock);
  KeInitializeEvent(&ctx.held, NotificationEvent, FALSE);
  vk::kernel::Thread holder([&] {
    KIRQL old;
    KeAcquireSpinLock(&ctx.lock, &old);
    KeSetEvent(&ctx.held, 0, FALSE);
    KeStallExecutionProcessor(1000);
    InterlockedExchange(&ctx.stalled, 1);
    KeReleaseSpinLock(&ctx.lock, old);
  });
  KeWaitForSingleObject(&ctx.held, Executive, KernelMode, FALSE, nullptr);
  KIRQL old;
  KeAcquireSpinLock(&ctx.lock, &old);
  EXPECT_EQ(ctx.stalled, 1);
  KeReleaseSpinLock(&ctx.lock, old);
  EXPECT_EQ(vk::kernel::Now100ns(), 1ull * 10000) << "the contender for the spin lock";
  {
    vk::kernel::ExternalWaitScope joining;
    holder.join();
  }

  ctx.stalled = 0;
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        KeSetEvent(&static_cast<Ctx*>(c)->held, 0, FALSE);
        KeStallExecutionProcessor(2000);
        InterlockedExchange(&static_cast<Ctx*>(c)->stalled, 1);
      },
      &ctx);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(ctx.stalled, 1);
  EXPECT_EQ(vk::kernel::Now100ns(), 3ull * 10000) << "the flush of the DPC queue";

  ctx.stalled = 0;
  KeClearEvent(&ctx.held);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeWaitForSingleObject(&ctx.held, Executive, KernelMode, FALSE, nullptr);
  EXPECT_TRUE(vk::kernel::WaitForDpcInFlight(&dpc));
  EXPECT_EQ(ctx.stalled, 1);
  EXPECT_EQ(vk::kernel::Now100ns(), 5ull * 10000) << "the wait for a DPC in flight";
}

// What stops a suite on the simulated clock, each with the message that names it; the same calls on the host's
// clock (a tool, the demonstration) go on.
TEST(ParticipantChecks, HostClockUseAndUnknownThreadsStopTheRunOnTheSimulatedClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"a plain thread calls in",
       [] {
         std::thread stray([] {
           pthread_setname_np(pthread_self(), "vk-stray");
           KSPIN_LOCK lock;
           KeInitializeSpinLock(&lock);
           KIRQL old;
           KeAcquireSpinLock(&lock, &old);
           KeReleaseSpinLock(&lock, old);
         });
         stray.join();
       },
       "\\(vk-stray\\) called into the stand-in .* without taking part in simulated time"},
      {"a participant sleeps",
       [] {
         vk::kernel::AttachCurrentThread();
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       "called nanosleep .* on the host's clock"},
      {"a participant times a wait",
       [] {
         vk::kernel::AttachCurrentThread();
         std::mutex m;
         std::condition_variable cv;
         std::unique_lock<std::mutex> lk(m);
         cv.wait_for(lk, std::chrono::milliseconds(1));
       },
       "called a timed wait on a condition variable"},
      {"a participant other than the first reads the host's clock",
       [] {
         vk::kernel::Thread reader([] {
           pthread_setname_np(pthread_self(), "vk-reader");
           (void)std::chrono::steady_clock::now();
         });
         reader.join();
       },
       "\\(vk-reader\\) called std::chrono::steady_clock::now on the host's clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          vk::kernel::Reset(ClockMode::Simulated);
          c.run();
        },
        c.message);
    vk::kernel::Reset(ClockMode::Real);
    c.run();  // no check on the host's clock
  }
  vk::kernel::Reset(ClockMode::Simulated);
}

}  // namespace
