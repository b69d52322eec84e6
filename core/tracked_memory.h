// Tracked memory: every record of the Wi-Fi driver is allocated through MpAllocateMemory, which wraps the pool
// with a header and a trailing guard word, keeps every live block on one list, checks the block when it is freed
// and lists whatever is still alive at unload. Allocator instances (yvs_amem_instance) are the table of
// callbacks through which the 802.11 stack and the P2P engine allocate; the driver's own callbacks for them end
// in the tracked allocator.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

// ----- Tracked allocator -------------------------------------------------------------------------------------

// Header in front of every tracked block: header, caller's bytes, guard word.
typedef struct _MP_MEM_HEADER {
  LIST_ENTRY List;  // forward and backward links on the live-block list
  PCSTR Function;   // allocating function (static text of the caller)
  ULONG Line;       // source line of the allocation
  ULONG Size;       // requested size; the guard sits right behind this many bytes
  ULONG Flags;      // caller-supplied flags (every caller passes 0)
  ULONG State;      // MP_MEM_STATE_LIVE or MP_MEM_STATE_FREED
} MP_MEM_HEADER, *PMP_MEM_HEADER;

#define MP_MEM_STATE_LIVE 0x76028412u
#define MP_MEM_STATE_FREED 0x82962503u
#define MP_MEM_GUARD 0x83395627u
#define MP_MEM_GUARD_SIZE 4u

// Pool tags of the core's own services.
#define MP_MEM_TAG_INSTANCE VK_TAG('C', 'v', 'n', 'H')  // allocations made through an allocator instance
#define MP_MEM_TAG_MEMLOG VK_TAG('C', 'v', 'n', 'E')    // the memory log
#define MP_MEM_TAG_CONFIG VK_TAG('C', 'v', 'n', 'M')    // configuration records

// Component bit of MPGlobalDebugComponents under which the allocator reports.
#define MP_MEM_DEBUG_COMPONENT 0x200u

// Set by the adapter allocation from the registry value of the same name: a leak at unload ends in bug check
// 0x7E (0x80000003) instead of freeing the leaked blocks.
extern BOOLEAN bugcheckInMemLeak;

// Returns the caller's pointer (not zeroed) or null. Priority is the pool priority (every caller passes 16).
PVOID MpAllocateMemory(NDIS_HANDLE NdisHandle, ULONG Size, ULONG Tag, ULONG Priority, PCSTR Function, ULONG Line,
                       ULONG Flags);
// Checked free: an overrun is reported and the block still freed; a double free or an underrun is reported and
// the block kept. Null does nothing.
VOID MpFreeMemory(PVOID Memory);
// Lists (and frees, or bug-checks over) every block still alive. Called once by the unload handler.
VOID MpReportMemoryLeaks();

// ----- Allocator instances -----------------------------------------------------------------------------------

typedef PVOID (*yvs_amem_alloc_fn)(PVOID context, ULONG size);
typedef VOID (*yvs_amem_free_fn)(PVOID block);
typedef VOID (*yvs_amem_lock_fn)(PVOID lock_object);
typedef VOID (*yvs_amem_unlock_fn)(PVOID lock_object);
typedef VOID (*yvs_amem_init_fn)(PVOID block, ULONG size);

typedef struct yvs_amem_instance {
  yvs_amem_alloc_fn alloc;
  yvs_amem_free_fn free;
  PVOID context;  // first argument of alloc
  yvs_amem_lock_fn lock;
  yvs_amem_unlock_fn unlock;
  PVOID lock_object;  // handed to lock and unlock
  struct yvs_amem_instance* next;
} yvs_amem_instance;

// The default instance; its `next` is the head of the list of created instances.
extern yvs_amem_instance yvs_amem_default_instance;

// A new instance, pushed on the instance list, or null. The record comes from the parent when one is given,
// else from `alloc` with `context`.
yvs_amem_instance* yvs_amem_create(yvs_amem_alloc_fn alloc, yvs_amem_free_fn free, PVOID context,
                                   yvs_amem_lock_fn lock, yvs_amem_unlock_fn unlock, PVOID lock_object,
                                   yvs_amem_instance* parent);
// 1 for a null instance; otherwise unlinks it, frees its record (through the parent when given) and returns 0.
int yvs_amem_destroy(yvs_amem_instance* instance, yvs_amem_instance* parent);
// A block from the instance's (or, for null, the default instance's) allocate callback, or null.
PVOID yvs_amem_alloc(yvs_amem_instance* instance, ULONG size, yvs_amem_init_fn init);
VOID yvs_amem_free(yvs_amem_instance* instance, PVOID block);
// Installs the default instance; the first installation wins until a call with both callbacks null clears it.
VOID yvs_amem_setup(yvs_amem_alloc_fn alloc, yvs_amem_free_fn free, PVOID context, yvs_amem_lock_fn lock,
                    yvs_amem_unlock_fn unlock, PVOID lock_object);

// The driver's own instance callbacks. The allocation context is a record whose first field is the NDIS handle
// to allocate with (the NIC's device record); the lock object is an NDIS_SPIN_LOCK (a spin lock followed by the
// byte that keeps the interrupt level saved by the lock callback).
PVOID __yvf_os_mem_alloc(PVOID context, ULONG size);
VOID __yvf_os_mem_free(PVOID block);
VOID __yvf_os_spin_lock_cb(PVOID lock_object);
VOID __yvf_os_spin_unlock_cb(PVOID lock_object);
