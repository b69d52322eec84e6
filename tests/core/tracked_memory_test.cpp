/*
 * Exercises the tracked pool allocator and the allocator instances layered on it, running against
 * a simulated kernel. A tracked block is a header, the caller's bytes and a trailing guard; tests
 * allocate, damage or leak such blocks, then compare the debug text, pool counts and bug checks
 * that result. The instance tests install callback tables, either the driver's own or a counting
 * one, and follow which table supplied and released each record. Debug settings, the leak flag,
 * the default instance and the counters are globals, so the fixtures put them in a known state
 * before each test.
 */
#include "core/tracked_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"

namespace {

// An arbitrary non-null value that the tests pass along and never dereference.
NDIS_HANDLE const kHandle = (NDIS_HANDLE)0x1000;

class TrackedMemoryTest : public ::testing::Test {
 protected:
  // Runs before each test. The leak flag must be cleared here because some tests set it to TRUE
  // and leave it so, which would turn a later test's leak report into a bug check. Clearing the
  // debug output comes last, so tests that expect an empty log start from one.
  void SetUp() override {
    vk::kernel::Reset();
    bugcheckInMemLeak = FALSE;
    // Allocator messages go to the debugger, where the test reads them.
    MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT | MP_MEM_DEBUG_COMPONENT);
    MpSetDebugLevel(MP_DEBUG_LEVEL_DEFAULT);
    MpSetDebugBypassEtw(1);
    vk::kernel::ClearDebugOutput();
  }
  // Pool failures are injected into shared simulator state, so one left unused by a test must not
  // reach the next.
  void TearDown() override { vk::kernel::ClearPoolFailures(); }

  // The header sits directly before the caller's bytes, so stepping back one whole MP_MEM_HEADER
  // from the user pointer reaches it.
  static PMP_MEM_HEADER HeaderOf(PVOID p) { return (PMP_MEM_HEADER)p - 1; }
  static uint64_t Outstanding() { return vk::kernel::GetPoolStats().outstanding; }

  // As a fixture member it is constructed before SetUp changes the debug settings and destroyed
  // after TearDown, so its lifetime spans the changes a test makes.
  DebugSettingsGuard settings_;
};

TEST_F(TrackedMemoryTest, BlockCarriesHeaderAndGuardAndIsReturnedToThePool) {
  // Size 0 must still give a real block, with the guard right at p. Sizes 1 and 13 put the guard
  // at an odd offset, which shows it follows the requested size exactly, with no rounding.
  for (ULONG size : {0u, 1u, 13u, 4096u}) {
    SCOPED_TRACE(size);
    const uint64_t before = Outstanding();
    PUCHAR p = (PUCHAR)MpAllocateMemory(kHandle, size, VK_TAG('T', 'e', 's', 't'), 16, "AllocFn", 42, 0);
    ASSERT_NE(p, nullptr);
    PMP_MEM_HEADER h = HeaderOf(p);
    EXPECT_STREQ(h->Function, "AllocFn");
    EXPECT_EQ(h->Line, 42u);
    EXPECT_EQ(h->Size, size);
    EXPECT_EQ(h->Flags, 0u);
    EXPECT_EQ(h->State, MP_MEM_STATE_LIVE);
    ULONG guard;
    // Copied out byte by byte because p + size need not be aligned for a ULONG.
    std::memcpy(&guard, p + size, sizeof(guard));
    EXPECT_EQ(guard, MP_MEM_GUARD);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 1u);

    MpFreeMemory(p);
    EXPECT_EQ(Outstanding(), before);
  }
  // Freeing null is accepted silently. The empty log checked next also covers the four rounds
  // above, so healthy blocks produce no messages either.
  MpFreeMemory(nullptr);
  EXPECT_EQ(AllDebugText(), "");
}

TEST_F(TrackedMemoryTest, OverrunIsReportedAndTheBlockStillFreed) {
  PUCHAR p = (PUCHAR)MpAllocateMemory(kHandle, 10, VK_TAG('T', 'e', 's', 't'), 16, "OverrunFn", 77, 0);
  ASSERT_NE(p, nullptr);
  p[10] = 0xAB;  // one byte past the requested size
  MpFreeMemory(p);

  const std::string text = AllDebugText();
  EXPECT_NE(text.find(Formatted("Memory corruption due to overflow detected at %p\n", p)), std::string::npos) << text;
  EXPECT_NE(text.find("Memory was allocated from OverrunFn at line 77\n"), std::string::npos) << text;
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 0u);
}

// A header whose state is not live makes the free refuse the block: it reports and leaves the
// memory in the pool. Any unknown state reads as underflow, while the freed state reads as a
// possible double free. Each round repairs and frees its block, so the next one starts again from
// a count of zero.
TEST_F(TrackedMemoryTest, CorruptHeaderIsReportedAndTheBlockKept) {
  struct Case {
    ULONG state;
    const char* message;
  } cases[] = {
      {0x12345678u, "Memory corruption due to underflow detected at memory block %p\n"},
      {MP_MEM_STATE_FREED, "Possible double free of memory block at %p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    vk::kernel::ClearDebugOutput();
    PUCHAR p = (PUCHAR)MpAllocateMemory(kHandle, 8, VK_TAG('T', 'e', 's', 't'), 16, "KeptFn", 9, 0);
    ASSERT_NE(p, nullptr);
    PMP_MEM_HEADER h = HeaderOf(p);
    h->State = c.state;
    MpFreeMemory(p);

    const std::string text = AllDebugText();
    // These messages carry the header address h, unlike the overflow message, which carries the
    // user pointer p.
    EXPECT_NE(text.find(Formatted(c.message, h)), std::string::npos) << text;
    EXPECT_NE(text.find("Memory was allocated from KeptFn at line 9\n"), std::string::npos) << text;
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 1u);

    h->State = MP_MEM_STATE_LIVE;  // mend it so the block can go
    MpFreeMemory(p);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 0u);
  }
}

TEST_F(TrackedMemoryTest, ReportsOnlyUnderTheMemoryComponentBit) {
  // Turns off the one bit that SetUp added, leaving the other default components on.
  MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT & ~MP_MEM_DEBUG_COMPONENT);
  PUCHAR p = (PUCHAR)MpAllocateMemory(kHandle, 4, VK_TAG('T', 'e', 's', 't'), 16, "QuietFn", 1, 0);
  ASSERT_NE(p, nullptr);
  // Byte 4 is the first guard byte of a 4-byte block. Muting the component affects the messages
  // and not the release, so the block must still go back to the pool.
  p[4] = 0;
  MpFreeMemory(p);
  EXPECT_EQ(AllDebugText(), "");
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 0u);
}

TEST_F(TrackedMemoryTest, FailedAllocationIsLoggedAndReturnsNull) {
  vk::kernel::FailPoolAllocations(1);
  EXPECT_EQ(MpAllocateMemory(kHandle, 40, VK_TAG('T', 'e', 's', 't'), 16, "FailFn", 12, 0), nullptr);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Failed mem alloc in FailFn:12 of size 40\n"));

  // A size whose header and guard would wrap the pool request is refused the same way.
  vk::kernel::ClearDebugOutput();
  // Only 15 more bytes fit above 0xFFFFFFF0 in a ULONG, fewer than the header and guard need. The
  // unchanged allocation count shows the size is rejected before the pool hands anything out.
  const uint64_t allocations = vk::kernel::GetPoolStats().allocations;
  EXPECT_EQ(MpAllocateMemory(kHandle, 0xFFFFFFF0u, VK_TAG('T', 'e', 's', 't'), 16, "HugeFn", 3, 0), nullptr);
  EXPECT_EQ(vk::kernel::GetPoolStats().allocations, allocations);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Failed mem alloc in HugeFn:3 of size"));
}

TEST_F(TrackedMemoryTest, LeakReportListsNewestFirstAndFreesWithoutTheFlag) {
  PVOID a = MpAllocateMemory(kHandle, 16, VK_TAG('T', 'e', 's', 't'), 16, "FirstFn", 100, 0);
  PVOID b = MpAllocateMemory(kHandle, 16, VK_TAG('T', 'e', 's', 't'), 16, "SecondFn", 200, 0);
  ASSERT_TRUE(a && b);
  // With the flag clear, the report also frees what it lists, so no hand cleanup follows and the
  // tagged count must end at zero.
  MpReportMemoryLeaks();

  const std::string text = AllDebugText();
  const std::string lineA = Formatted("* LEAK memory address[0x%p] in function[FirstFn] on line[100]\n", a);
  const std::string lineB = Formatted("* LEAK memory address[0x%p] in function[SecondFn] on line[200]\n", b);
  const size_t head = text.find("===== Memory leak report =====\n");
  // These presence checks must come before the order checks. A missing string gives npos, the
  // largest size_t, so a lost lineA would otherwise satisfy the less-than comparison.
  ASSERT_NE(head, std::string::npos) << text;
  ASSERT_NE(text.find(lineB), std::string::npos) << text;
  ASSERT_NE(text.find(lineA), std::string::npos) << text;
  EXPECT_LT(head, text.find(lineB));
  EXPECT_LT(text.find(lineB), text.find(lineA));
  EXPECT_EQ(text.find("bugcheck"), std::string::npos);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 0u);
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
}

TEST_F(TrackedMemoryTest, NoLeaksMeansNoReportAndNoBugCheckEvenWithTheFlag) {
  // Set on purpose: the flag alone must not cause a bug check when the list of live blocks is
  // empty.
  bugcheckInMemLeak = TRUE;
  MpFreeMemory(MpAllocateMemory(kHandle, 16, VK_TAG('T', 'e', 's', 't'), 16, "Fn", 1, 0));
  MpReportMemoryLeaks();
  MpReportMemoryLeaks();  // tracking already ended: nothing at all
  EXPECT_EQ(AllDebugText(), "");
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
}

// With the flag set, the report prints, keeps the blocks and then bug checks, which the simulator
// raises as a C++ exception, so the test can go on and inspect the state left behind. The pool
// allocation begins at the header, so the manual release at the end passes the header address and
// the full length: 16 bytes plus header plus guard.
TEST_F(TrackedMemoryTest, LeakWithTheFlagKeepsTheBlocksAndBugChecks7E) {
  bugcheckInMemLeak = TRUE;
  PVOID a = MpAllocateMemory(kHandle, 16, VK_TAG('T', 'e', 's', 't'), 16, "LeakFn", 5, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_THROW(MpReportMemoryLeaks(), vk::kernel::KeBugCheckException);

  const auto checks = vk::kernel::BugChecks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].code, 0x7Eu);
  EXPECT_EQ(checks[0].p1, 0x80000003u);
  // The OR is zero only if all three parameters are zero.
  EXPECT_EQ(checks[0].p2 | checks[0].p3 | checks[0].p4, 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains(Formatted("* LEAK memory address[0x%p] in function[LeakFn]", a)));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("===== done. 7E bugcheck will follow =====\n"));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('T', 'e', 's', 't')), 1u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the report let its lock go

  // The block left the list but not the pool; give it back by hand.
  NdisFreeMemory(HeaderOf(a), 16 + sizeof(MP_MEM_HEADER) + MP_MEM_GUARD_SIZE, 0);
}

// ----- Allocator instances -----------------------------------------------------------------------------------

// A record shaped like the NIC's device record: the NDIS handle first.
struct FakeDevice {
  // Driver callbacks receive the address of this record as an untyped context, so the handle has
  // to stay the first member.
  NDIS_HANDLE handle;
};

// A table of callbacks that counts what goes through it.
struct CountingAllocator {
  // Static because plain callbacks have no object to count in; the totals therefore carry over
  // between tests until Reset.
  static inline int allocs = 0, frees = 0;
  static inline PVOID lastContext = nullptr;
  // Notes the context but does not use it to allocate, since the tests pass the address of a plain
  // int. Its own tag keeps these blocks out of the MP_MEM_TAG_INSTANCE counts.
  static PVOID Alloc(PVOID context, ULONG size) {
    ++allocs;
    lastContext = context;
    return MpAllocateMemory(kHandle, size, VK_TAG('C', 'n', 't', 'A'), 16, "CountingAllocator", 1, 0);
  }
  static VOID Free(PVOID block) {
    ++frees;
    MpFreeMemory(block);
  }
  static void Reset() { allocs = frees = 0, lastContext = nullptr; }
};

// Adds a clean default instance and zeroed counters to the base fixture. Tests must destroy each
// instance and free each block they create, because TearDown demands an empty pool.
class AllocatorInstanceTest : public TrackedMemoryTest {
 protected:
  void SetUp() override {
    TrackedMemoryTest::SetUp();
    // Six nulls clear the default instance. Without this, callbacks left by an earlier test would
    // stay, since a setup does not replace callbacks that are already installed.
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    CountingAllocator::Reset();
  }
  void TearDown() override {
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Checked before the base TearDown, and across all tags, so a record leaked through either
    // callback table is caught.
    EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, 0u);
    TrackedMemoryTest::TearDown();
  }
};

TEST_F(AllocatorInstanceTest, DriverCallbacksAllocateTrackedAndLockAtDispatch) {
  FakeDevice device = {kHandle};
  NDIS_SPIN_LOCK lock;
  NdisAllocateSpinLock(&lock);
  yvs_amem_instance* instance = yvs_amem_create(__yvf_os_mem_alloc, __yvf_os_mem_free, &device,
                                                __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb, &lock, nullptr);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.next, instance);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 1u);  // the instance record itself

  // Static locals can be used by a lambda without capturing them, so the lambda still converts to
  // a plain function pointer.
  static PVOID initBlock;
  static ULONG initSize;
  initBlock = nullptr;
  PVOID block = yvs_amem_alloc(instance, 24, [](PVOID b, ULONG s) { initBlock = b, initSize = s; });
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(initBlock, block);
  EXPECT_EQ(initSize, 24u);
  PMP_MEM_HEADER h = (PMP_MEM_HEADER)block - 1;
  // The header names the callback as the allocation site, not the code that called yvs_amem_alloc.
  EXPECT_STREQ(h->Function, "__yvf_os_mem_alloc");
  EXPECT_EQ(h->Line, 128u);
  // Two blocks carry the tag now: the instance record and the 24-byte block.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 2u);

  instance->lock(instance->lock_object);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The lock keeps the level it was taken from, which is what the unlock returns to.
  EXPECT_EQ(lock.OldIrql, PASSIVE_LEVEL);
  instance->unlock(instance->lock_object);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // The lock callbacks keep the caller's level when taken at dispatch level.
  vk::kernel::RunAtDispatch([&] {
    instance->lock(instance->lock_object);
    instance->unlock(instance->lock_object);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  });

  // The block goes back through its instance, so this has to happen before the instance is
  // destroyed.
  yvs_amem_free(instance, block);
  EXPECT_EQ(yvs_amem_destroy(instance, nullptr), 0);
  EXPECT_EQ(yvs_amem_default_instance.next, nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
}

// With no parent given, an instance's record comes from its own callbacks; with a parent, from the
// parent's. Creating both therefore raises allocs to 1 and then 2, though the child's own
// callbacks are the driver's.
TEST_F(AllocatorInstanceTest, InstancesListNewestFirstAndChildrenLiveInTheirParent) {
  int context = 0;
  yvs_amem_instance* parent = yvs_amem_create(CountingAllocator::Alloc, CountingAllocator::Free, &context, nullptr,
                                              nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(CountingAllocator::allocs, 1);
  EXPECT_EQ(CountingAllocator::lastContext, &context);

  FakeDevice device = {kHandle};
  yvs_amem_instance* child = yvs_amem_create(__yvf_os_mem_alloc, __yvf_os_mem_free, &device, nullptr, nullptr,
                                             nullptr, parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(CountingAllocator::allocs, 2);  // the child's record came from the parent
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
  EXPECT_EQ(yvs_amem_default_instance.next, child);
  EXPECT_EQ(child->next, parent);

  // Destroying the parent unlinks it from the tail of the list and leaves the child in place. The
  // child's record, obtained through CountingAllocator, is still allocated, so frees is 1 and not
  // 2.
  EXPECT_EQ(yvs_amem_destroy(parent, nullptr), 0);
  EXPECT_EQ(yvs_amem_default_instance.next, child);
  EXPECT_EQ(child->next, nullptr);
  EXPECT_EQ(CountingAllocator::frees, 1);

  // The child's record must be released by the table that supplied it. This new instance has the
  // same callbacks as the destroyed parent, so it can stand in as the parent argument.
  yvs_amem_instance* parentAgain = yvs_amem_create(CountingAllocator::Alloc, CountingAllocator::Free, &context,
                                                   nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parentAgain, nullptr);
  EXPECT_EQ(yvs_amem_destroy(child, parentAgain), 0);  // freed through the parent given
  EXPECT_EQ(CountingAllocator::frees, 2);
  EXPECT_EQ(yvs_amem_default_instance.next, parentAgain);
  EXPECT_EQ(yvs_amem_destroy(parentAgain, nullptr), 0);
  // Destroy returns 1 for a null instance and 0 on success.
  EXPECT_EQ(yvs_amem_destroy(nullptr, nullptr), 1);

  // Nothing to allocate the record with: no instance.
  EXPECT_EQ(yvs_amem_create(nullptr, CountingAllocator::Free, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// A null instance argument selects the default instance. A second setup is ignored while callbacks
// are installed, so both the first table and its context survive until a setup with nulls clears
// them.
TEST_F(AllocatorInstanceTest, DefaultInstanceFirstSetupWinsUntilCleared) {
  int first = 1, second = 2;
  EXPECT_EQ(yvs_amem_alloc(nullptr, 8, nullptr), nullptr);  // nothing installed yet
  yvs_amem_free(nullptr, nullptr);                            // and nothing to free with

  yvs_amem_setup(CountingAllocator::Alloc, CountingAllocator::Free, &first, nullptr, nullptr, nullptr);
  yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &second, nullptr, nullptr, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.alloc, CountingAllocator::Alloc);
  EXPECT_EQ(yvs_amem_default_instance.context, &first);

  PVOID block = yvs_amem_alloc(nullptr, 8, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CountingAllocator::lastContext, &first);
  yvs_amem_free(nullptr, block);
  EXPECT_EQ(CountingAllocator::frees, 1);

  // Clearing keeps the list of created instances.
  yvs_amem_instance* instance = yvs_amem_create(CountingAllocator::Alloc, CountingAllocator::Free, &first, nullptr,
                                                nullptr, nullptr, nullptr);
  yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.alloc, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.context, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.next, instance);

  FakeDevice device = {kHandle};
  yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &device, nullptr, nullptr, nullptr);
  EXPECT_EQ(yvs_amem_default_instance.alloc, __yvf_os_mem_alloc);
  block = yvs_amem_alloc(nullptr, 8, nullptr);
  // Just the 8-byte block counts here. The instance record also exists, but it came from
  // CountingAllocator under the other tag.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 1u);
  yvs_amem_free(nullptr, block);
  // The instance holds its own callbacks, so it can still be released after the default was
  // cleared and replaced.
  yvs_amem_destroy(instance, nullptr);
}

}  // namespace
