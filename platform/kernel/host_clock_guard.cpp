// Sleeps, timed waits and clock reads on the host's clock, watched on the simulated clock. Test suites are linked so
// that their own code's calls reach the wrappers here first (the linker's --wrap; see cmake/vk.cmake); each passes
// the call on, unless the caller takes part in simulated time while the clock is simulated: a sleep there makes the
// verdict depend on the machine's load, and a time-out on the host's clock fires at a simulated time nobody can
// tell. The run stops with a message naming the call and the thread instead.
// Reads of the host's clock are stopped on every participant but the process's first thread: the test framework
// reads it there, around each test, to time it.
// A suite linked so also requires every thread but its first to be known to the stand-in before it calls in
// (RequireKnownThreads).
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/kernel/scheduler.h"

using namespace vk::kernel::detail;

namespace {

// The thread's record first: a thread with none (the sanitizers' own, or any before the stand-in's start) is never
// one.
bool Participant() {
  ThreadCtx* t = t_selfRecord;
  return t != nullptr && t->registered && Simulated();
}

[[noreturn]] void Stop(const char* call) {
  char what[200];
  std::snprintf(what, sizeof(what),
                "called %s on the host's clock while it takes part in simulated time; wait on the stand-in's objects "
                "or clock instead",
                call);
  StopTheRun(what);
}

void Sleeping(const char* call) {
  if (Participant()) Stop(call);
}

void Reading(const char* call) {
  if (Participant() && gettid() != getpid()) Stop(call);
}

// Linked only into the suites that are checked (the wrappers below are what pulls this file in).
[[maybe_unused]] const bool g_knownThreadsRequired = (RequireKnownThreads(), true);

}  // namespace

extern "C" {

int __real_nanosleep(const struct timespec* req, struct timespec* rem);
int __wrap_nanosleep(const struct timespec* req, struct timespec* rem) {
  Sleeping("nanosleep (std::this_thread::sleep_for)");
  return __real_nanosleep(req, rem);
}

int __real_clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem);
int __wrap_clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem) {
  Sleeping("clock_nanosleep");
  return __real_clock_nanosleep(id, flags, req, rem);
}

int __real_usleep(useconds_t usec);
int __wrap_usleep(useconds_t usec) {
  Sleeping("usleep");
  return __real_usleep(usec);
}

unsigned int __real_sleep(unsigned int seconds);
unsigned int __wrap_sleep(unsigned int seconds) {
  Sleeping("sleep");
  return __real_sleep(seconds);
}

int __real_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime);
int __wrap_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime) {
  Sleeping("a timed wait on a condition variable (std::condition_variable::wait_for)");
  return __real_pthread_cond_timedwait(cond, mutex, abstime);
}

int __real_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                                  const struct timespec* abstime);
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                                  const struct timespec* abstime) {
  Sleeping("a timed wait on a condition variable (std::condition_variable::wait_for)");
  return __real_pthread_cond_clockwait(cond, mutex, id, abstime);
}

// std::chrono::steady_clock::now() and system_clock::now(): a time point is one 64-bit count, returned as one.
int64_t __real__ZNSt6chrono3_V212steady_clock3nowEv();
int64_t __wrap__ZNSt6chrono3_V212steady_clock3nowEv() {
  Reading("std::chrono::steady_clock::now");
  return __real__ZNSt6chrono3_V212steady_clock3nowEv();
}

int64_t __real__ZNSt6chrono3_V212system_clock3nowEv();
int64_t __wrap__ZNSt6chrono3_V212system_clock3nowEv() {
  Reading("std::chrono::system_clock::now");
  return __real__ZNSt6chrono3_V212system_clock3nowEv();
}

}  // extern "C"
