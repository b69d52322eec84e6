/*
 * Allocates pool blocks with a header in front and a guard word behind, and links each live block
 * on one global list under a spin lock. Freeing uses the header's state word and the guard to tell
 * a normal free from a double free, an overrun or an underrun; the leak report empties whatever is
 * left on the list. A second layer offers allocator instances, tables of callbacks chained from a
 * default instance that also serves callers passing null. The driver's own callbacks at the end
 * lead from that layer back into the tracked allocator. The default instance returns null for
 * every allocation until yvs_amem_setup has given it an allocate callback.
 */
#include "core/tracked_memory.h"

#include "core/log.h"

BOOLEAN bugcheckInMemLeak = FALSE;

namespace {

// Global tracking state. The spin lock is a zero word, free from the start, so the first allocations of the
// driver's life may race: whichever takes the lock first sets up the list under it.
struct MP_MEM_TRACKING {
  KSPIN_LOCK Lock;
  LIST_ENTRY List;
  KIRQL OldIrql;  // saved by the lock holder
  BOOLEAN Initialized;
};
MP_MEM_TRACKING MpMemTracking = {};

#define MP_MEM_LOG(...) MP_LOG(MP_MEM_DEBUG_COMPONENT, 1, __VA_ARGS__)

// The old interrupt level goes into a local first and is stored only once the lock is owned, so a
// waiting thread cannot overwrite the holder's value.
VOID MpMemLock() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&MpMemTracking.Lock, &oldIrql);
  MpMemTracking.OldIrql = oldIrql;
}

// The saved level is read as an argument, before the release lets another holder replace it.
VOID MpMemUnlock() { KeReleaseSpinLock(&MpMemTracking.Lock, MpMemTracking.OldIrql); }

// The guard sits directly behind the caller's bytes, so it is found through the header's Size and
// can fall on any address.
PUCHAR MpMemGuardOf(PMP_MEM_HEADER header) { return (PUCHAR)(header + 1) + header->Size; }

ULONG MpMemReadGuard(PMP_MEM_HEADER header) {
  ULONG guard;
  std::memcpy(&guard, MpMemGuardOf(header), sizeof(guard));  // the guard need not be aligned
  return guard;
}

VOID MpMemDumpBlockInfo(PMP_MEM_HEADER header) {
  MP_MEM_LOG("Dumping information about memory block. This information may itself have been corrupted and could "
             "cause machine to bugcheck.\n");
  MP_MEM_LOG("Memory was allocated from %s at line %d\n", header->Function, header->Line);
}

}  // namespace

// Example for 64-bit, where the header takes 40 bytes: a request for 100 bytes takes 144 from the
// pool, the caller's pointer is at offset 40 and the guard at offset 140.
PVOID MpAllocateMemory(NDIS_HANDLE NdisHandle, ULONG Size, ULONG Tag, ULONG Priority, PCSTR Function, ULONG Line,
                       ULONG Flags) {
  PMP_MEM_HEADER header = nullptr;
  // A size near 4 GiB would wrap the pool request and put the guard outside the block.
  if (Size <= 0xFFFFFFFFu - sizeof(MP_MEM_HEADER) - MP_MEM_GUARD_SIZE) {
    header = (PMP_MEM_HEADER)NdisAllocateMemoryWithTagPriority(
        NdisHandle, (UINT)(Size + sizeof(MP_MEM_HEADER) + MP_MEM_GUARD_SIZE), Tag, (EX_POOL_PRIORITY)Priority);
  }
  if (header == nullptr) {
    MP_MEM_LOG("Failed mem alloc in %s:%d of size %d\n", Function, Line, Size);
    return nullptr;
  }

  // The header and guard are complete before the block is linked, so the leak report never meets a
  // half-filled header.
  header->Function = Function;
  header->Line = Line;
  header->Size = Size;
  header->Flags = Flags;
  header->State = MP_MEM_STATE_LIVE;
  const ULONG guard = MP_MEM_GUARD;
  std::memcpy(MpMemGuardOf(header), &guard, sizeof(guard));

  MpMemLock();
  if (!MpMemTracking.Initialized) {
    InitializeListHead(&MpMemTracking.List);
    MpMemTracking.Initialized = TRUE;
  }
  InsertHeadList(&MpMemTracking.List, &header->List);
  MpMemUnlock();
  return header + 1;
}

// The state word in front of the block selects the path. Only a live block is unlinked, wiped and
// returned to the pool; the other two cases just report.
VOID MpFreeMemory(PVOID Memory) {
  if (Memory == nullptr) return;
  PMP_MEM_HEADER header = (PMP_MEM_HEADER)Memory - 1;

  switch (header->State) {
    case MP_MEM_STATE_LIVE: {
      // Marked before the memory goes back, so that a second free of the same pointer lands in the
      // FREED case for as long as the header survives.
      header->State = MP_MEM_STATE_FREED;
      if (MpMemReadGuard(header) != MP_MEM_GUARD) {
        MP_MEM_LOG("Memory corruption due to overflow detected at %p\n", Memory);
        MpMemDumpBlockInfo(header);
      }
      MpMemLock();
      RemoveEntryList(&header->List);
      MpMemUnlock();
      const ULONG size = header->Size;
      // Wipes the caller's bytes and the guard but not the header, which keeps its FREED mark. The
      // size was copied out because the pool call needs the full length: header, bytes and guard.
      RtlZeroMemory(Memory, (SIZE_T)size + MP_MEM_GUARD_SIZE);
      NdisFreeMemory(header, (UINT)(size + sizeof(MP_MEM_HEADER) + MP_MEM_GUARD_SIZE), 0);
      break;
    }
    case MP_MEM_STATE_FREED:
      // Seen only while the pool has not reused the block; the lists and the pool are left alone.
      MP_MEM_LOG("Possible double free of memory block at %p\n", header);
      MpMemDumpBlockInfo(header);
      break;
    default:
      // The header in front of the block was overwritten: handing it back could corrupt the pool.
      MP_MEM_LOG("Memory corruption due to underflow detected at memory block %p\n", header);
      MpMemDumpBlockInfo(header);
      break;
  }
}

VOID MpReportMemoryLeaks() {
  MpMemLock();
  // Without a first allocation the list head is still all zero, which is not a valid empty list,
  // so it must not be walked.
  if (!MpMemTracking.Initialized) {
    MpMemUnlock();
    return;
  }

  // Any of the low 16 component bits turns the listing on. Leaks are counted and handled the same
  // way without it.
  const BOOLEAN verbose = (MpDebugComponents() & 0xFFFF) != 0;
  if (verbose && !IsListEmpty(&MpMemTracking.List)) MpLogPrint(1, "MP", nullptr, "===== Memory leak report =====\n");

  ULONG leaks = 0;
  while (!IsListEmpty(&MpMemTracking.List)) {
    PMP_MEM_HEADER header = CONTAINING_RECORD(RemoveHeadList(&MpMemTracking.List), MP_MEM_HEADER, List);
    ++leaks;
    if (verbose) {
      MpLogPrint(1, "MP", nullptr, "* LEAK memory address[0x%p] in function[%s] on line[%u]\n", header + 1,
                 header->Function, header->Line);
    }
    // In bug check mode the blocks are unlinked but stay allocated, since the system is about to
    // stop.
    if (!bugcheckInMemLeak) {
      NdisFreeMemory(header, (UINT)(header->Size + sizeof(MP_MEM_HEADER) + MP_MEM_GUARD_SIZE), 0);
    }
  }

  // The lock is let go before the bug check so that the stopped scenario leaves no lock held behind it.
  MpMemTracking.Initialized = FALSE;
  MpMemUnlock();

  if (leaks != 0 && bugcheckInMemLeak) {
    if (verbose) MpLogPrint(1, "MP", nullptr, "===== done. 7E bugcheck will follow =====\n");
    KeBugCheckEx(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, 0x80000003, 0, 0, 0);
  }
}

// ----- Allocator instances -----------------------------------------------------------------------------------

yvs_amem_instance yvs_amem_default_instance = {};

// The record comes from the parent, or from alloc when there is none, but the new instance always
// keeps its own callbacks. Whoever destroys it has to name the same parent, so that the record
// returns to where it came from.
yvs_amem_instance* yvs_amem_create(yvs_amem_alloc_fn alloc, yvs_amem_free_fn free, PVOID context,
                                   yvs_amem_lock_fn lock, yvs_amem_unlock_fn unlock, PVOID lock_object,
                                   yvs_amem_instance* parent) {
  yvs_amem_instance* instance;
  if (parent != nullptr) {
    instance = (yvs_amem_instance*)yvs_amem_alloc(parent, sizeof(yvs_amem_instance), nullptr);
  } else {
    instance = alloc != nullptr ? (yvs_amem_instance*)alloc(context, sizeof(yvs_amem_instance)) : nullptr;
  }
  if (instance == nullptr) return nullptr;

  instance->alloc = alloc;
  instance->free = free;
  instance->context = context;
  instance->lock = lock;
  instance->unlock = unlock;
  instance->lock_object = lock_object;
  instance->next = yvs_amem_default_instance.next;
  yvs_amem_default_instance.next = instance;
  return instance;
}

int yvs_amem_destroy(yvs_amem_instance* instance, yvs_amem_instance* parent) {
  if (instance == nullptr) return 1;

  // Walks the links rather than the records, so unlinking the first instance needs no special
  // case: its link is the default instance's next field.
  for (yvs_amem_instance** link = &yvs_amem_default_instance.next; *link != nullptr; link = &(*link)->next) {
    if (*link == instance) {
      *link = instance->next;
      break;
    }
  }
  if (parent != nullptr) {
    yvs_amem_free(parent, instance);
  } else if (instance->free != nullptr) {
    // Without a parent, the record is released by the free callback it holds itself, matching the
    // way yvs_amem_create got it.
    instance->free(instance);
  }
  return 0;
}

// The init callback runs only on a block that was really obtained, and receives the requested
// size.
PVOID yvs_amem_alloc(yvs_amem_instance* instance, ULONG size, yvs_amem_init_fn init) {
  if (instance == nullptr) instance = &yvs_amem_default_instance;
  if (instance->alloc == nullptr) return nullptr;
  PVOID block = instance->alloc(instance->context, size);
  if (block != nullptr && init != nullptr) init(block, size);
  return block;
}

VOID yvs_amem_free(yvs_amem_instance* instance, PVOID block) {
  if (instance == nullptr) instance = &yvs_amem_default_instance;
  if (instance->free != nullptr) instance->free(block);
}

// An installation counts only when both callbacks are set. After a call with alloc alone, a later
// call can still replace everything; after a call with both, further ones are ignored until a
// clear. Clearing leaves the next field alone, so created instances stay on the list.
VOID yvs_amem_setup(yvs_amem_alloc_fn alloc, yvs_amem_free_fn free, PVOID context, yvs_amem_lock_fn lock,
                    yvs_amem_unlock_fn unlock, PVOID lock_object) {
  yvs_amem_instance& d = yvs_amem_default_instance;
  const bool installed = d.alloc != nullptr && d.free != nullptr;
  if (alloc == nullptr && free == nullptr) {
    d.alloc = nullptr;
    d.free = nullptr;
    d.context = nullptr;
    d.lock = nullptr;
    d.unlock = nullptr;
    d.lock_object = nullptr;
    return;
  }
  if (installed) return;  // the first installation wins
  d.alloc = alloc;
  d.free = free;
  d.context = context;
  d.lock = lock;
  d.unlock = unlock;
  d.lock_object = lock_object;
}

// ----- The driver's instance callbacks -----------------------------------------------------------------------

PVOID __yvf_os_mem_alloc(PVOID context, ULONG size) {
  NDIS_HANDLE handle = context != nullptr ? *(NDIS_HANDLE*)context : nullptr;
  // The function name and line are fixed, so all blocks allocated through instances look alike in
  // the leak report, whoever asked for them.
  return MpAllocateMemory(handle, size, MP_MEM_TAG_INSTANCE, NormalPoolPriority, "__yvf_os_mem_alloc", 128, 0);
}

VOID __yvf_os_mem_free(PVOID block) { MpFreeMemory(block); }

// Saves the interrupt level the same way as MpMemLock: through a local, and into the shared record
// only after the lock is owned.
VOID __yvf_os_spin_lock_cb(PVOID lock_object) {
  PNDIS_SPIN_LOCK lock = (PNDIS_SPIN_LOCK)lock_object;
  KIRQL oldIrql;
  KeAcquireSpinLock(&lock->SpinLock, &oldIrql);
  lock->OldIrql = oldIrql;
}

VOID __yvf_os_spin_unlock_cb(PVOID lock_object) {
  PNDIS_SPIN_LOCK lock = (PNDIS_SPIN_LOCK)lock_object;
  KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql);
}
