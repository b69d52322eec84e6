// NET_BUFFER_LIST, NET_BUFFER and MDL stand-ins over the kernel stand-in's pool.
#include <atomic>
#include <cstring>

#include "platform/ndis/sim_ndis_nbl.h"

namespace {

// Builds packet descriptors from zeroed nonpaged pool, with one counter tracking how many records
// are still allocated. A pool handle points to a record holding the tag and context size that
// later list and buffer allocations use, so a pool must outlive what was allocated from it: the
// free routines read the tag back through the stored handle. Each NET_BUFFER caches the MDL and
// offset of its data start. Creating a buffer or moving its start recomputes that cache from
// DataOffset, and NdisGetDataBuffer starts reading there.
constexpr ULONG kPoolRecordTag = VK_TAG('N', 'P', 'o', 'l');

// isListPool tells the two pool kinds apart, since both share this record and the same magic.
struct NblPool {
  ULONG magic;
  BOOLEAN allocateNetBuffer;
  USHORT contextSize;
  ULONG tag;
  bool isListPool;
};
constexpr ULONG kPoolMagic = 0x4C424E50;  // "PNBL"

std::atomic<uint64_t> g_toDevice{0};
std::atomic<uint64_t> g_fromDevice{0};
// Counts pool, list, buffer and MDL records together, so it returns to its earlier value only when
// each of them has been freed.
std::atomic<int64_t> g_records{0};

// Zeroing matters to the callers: they set only some fields and rely on links such as Next and
// FirstNetBuffer starting as null. A failed allocation is not counted.
PVOID Alloc(SIZE_T size, ULONG tag) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
  if (p != nullptr) {
    std::memset(p, 0, size);
    ++g_records;
  }
  return p;
}

VOID Free(PVOID p, ULONG tag) {
  if (p == nullptr) return;
  ExFreePoolWithTag(p, tag);
  --g_records;
}

// Turns a handle into its record only when the magic and the pool kind both match. A list pool
// handle passed to a buffer routine therefore gives null, as a null handle does.
NblPool* PoolOf(NDIS_HANDLE handle, bool listPool) {
  auto* pool = (NblPool*)handle;
  return (pool != nullptr && pool->magic == kPoolMagic && pool->isListPool == listPool) ? pool : nullptr;
}

// Finds the MDL and offset inside it of byte `Offset` of the chain; false when the chain is shorter.
bool Locate(PMDL Chain, ULONG Offset, PMDL* Mdl, PULONG MdlOffset) {
  // Offset shrinks by each MDL passed. With MDLs of 100 and 50 bytes, byte 120 is found in the
  // second at offset 20, byte 100 in the second at offset 0, and byte 150 is past the end. MDLs of
  // zero length are stepped over.
  for (PMDL m = Chain; m != nullptr; m = m->Next) {
    if (Offset < m->ByteCount) {
      *Mdl = m;
      *MdlOffset = Offset;
      return true;
    }
    Offset -= m->ByteCount;
  }
  return false;
}

// Places CurrentMdl and CurrentMdlOffset at DataOffset (at the end of the chain when the data is empty there).
VOID Recompute(PNET_BUFFER nb) {
  // Must run after each change of DataOffset or MdlChain, because readers use the cached position
  // and do not walk from the start of the chain.
  PMDL mdl = nullptr;
  ULONG offset = 0;
  if (Locate(nb->MdlChain, nb->DataOffset, &mdl, &offset)) {
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = offset;
    return;
  }
  // With no byte at DataOffset, the position becomes the end of the last MDL, so zero bytes remain
  // there. An empty chain gives a null MDL and offset 0.
  PMDL last = nb->MdlChain;
  while (last != nullptr && last->Next != nullptr) last = last->Next;
  nb->CurrentMdl = last;
  nb->CurrentMdlOffset = last != nullptr ? last->ByteCount : 0;
}

// Takes the chain by pointer without copying it; the MDLs must stay valid as long as the buffer is
// used.
PNET_BUFFER NewNetBuffer(NDIS_HANDLE pool, ULONG tag, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength) {
  auto* nb = (PNET_BUFFER)Alloc(sizeof(NET_BUFFER), tag);
  if (nb == nullptr) return nullptr;
  nb->MdlChain = MdlChain;
  nb->DataOffset = DataOffset;
  nb->DataLength = (ULONG)DataLength;
  nb->NdisPoolHandle = pool;
  Recompute(nb);
  return nb;
}

}  // namespace

namespace vk::ndis {
FlushCounts GetFlushCounts() { return FlushCounts{g_toDevice.load(), g_fromDevice.load()}; }
void ResetFlushCounts() {
  g_toDevice = 0;
  g_fromDevice = 0;
}
uint64_t OutstandingNblRecords() { return (uint64_t)g_records.load(); }
}  // namespace vk::ndis

// ----- MDLs --------------------------------------------------------------------------------------------------

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length) {
  auto* mdl = (PMDL)Alloc(sizeof(MDL), VK_NDIS_MDL_TAG);
  if (mdl == nullptr) return nullptr;
  mdl->Size = (SHORT)sizeof(MDL);
  mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL | MDL_ALLOCATED_BY_NDIS;
  // The address is split into page and offset, which MmGetMdlVirtualAddress adds up again:
  // 0x12345678 gives StartVa 0x12345000 and ByteOffset 0x678.
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  return mdl;
}

VOID NdisFreeMdl(PMDL Mdl) { Free(Mdl, VK_NDIS_MDL_TAG); }

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  if (Mdl == nullptr) return nullptr;
  // The flag makes the mapping a one-time step: later calls return the recorded address without
  // working it out again.
  if (!(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return Mdl->MappedSystemVa;
}

VOID NdisQueryMdl(PMDL Mdl, PVOID* VirtualAddress, PUINT Length, ULONG Priority) {
  *VirtualAddress = MmGetSystemAddressForMdlSafe(Mdl, Priority);
  *Length = Mdl != nullptr ? Mdl->ByteCount : 0;
}

VOID NdisAdjustMdlLength(PMDL Mdl, UINT Length) { Mdl->ByteCount = Length; }

// Does no cache work; it only counts the call by direction, for GetFlushCounts to report.
VOID KeFlushIoBuffers(PMDL Mdl, BOOLEAN ReadOperation, BOOLEAN DmaOperation) {
  if (ReadOperation) {
    ++g_fromDevice;
  } else {
    ++g_toDevice;
  }
}

// ----- Pools -------------------------------------------------------------------------------------------------

namespace {
NDIS_HANDLE NewPool(bool isListPool, BOOLEAN allocateNetBuffer, USHORT contextSize, ULONG tag) {
  auto* pool = (NblPool*)Alloc(sizeof(NblPool), kPoolRecordTag);
  if (pool == nullptr) return nullptr;
  pool->magic = kPoolMagic;
  pool->allocateNetBuffer = allocateNetBuffer;
  pool->contextSize = contextSize;
  pool->tag = tag;
  pool->isListPool = isListPool;
  return pool;
}

VOID DeletePool(NDIS_HANDLE handle, bool isListPool) {
  if (NblPool* pool = PoolOf(handle, isListPool)) {
    pool->magic = 0;
    Free(pool, kPoolRecordTag);
  }
}
}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters) {
  if (Parameters == nullptr) return nullptr;
  return NewPool(true, Parameters->fAllocateNetBuffer, Parameters->ContextSize, Parameters->PoolTag);
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) { DeletePool(PoolHandle, true); }

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters) {
  if (Parameters == nullptr) return nullptr;
  // Buffer pools carry no context area and no automatic NET_BUFFER, hence the fixed FALSE and 0.
  return NewPool(false, FALSE, 0, Parameters->PoolTag);
}

VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle) { DeletePool(PoolHandle, false); }

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill) {
  NblPool* pool = PoolOf(PoolHandle, true);
  if (pool == nullptr) return nullptr;
  // The pool's context size is added to the caller's. A pool with 32 and a call with 16 give 48
  // bytes, placed directly behind the list header in the same allocation, so freeing the list
  // frees them too. The sum is done in ULONG so that two USHORT values cannot overflow it.
  ULONG context = (ULONG)ContextSize + pool->contextSize;
  auto* nbl = (PNET_BUFFER_LIST)Alloc(sizeof(NET_BUFFER_LIST) + context, pool->tag);
  if (nbl == nullptr) return nullptr;
  nbl->NdisPoolHandle = PoolHandle;
  nbl->Context = context != 0 ? (PVOID)(nbl + 1) : nullptr;
  return nbl;
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength) {
  NblPool* pool = PoolOf(PoolHandle, true);
  // Checked before anything is allocated, so a refusal here leaves nothing to undo.
  if (pool == nullptr || !pool->allocateNetBuffer) return nullptr;
  PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(PoolHandle, ContextSize, ContextBackFill);
  if (nbl == nullptr) return nullptr;
  PNET_BUFFER nb = NewNetBuffer(PoolHandle, pool->tag, MdlChain, DataOffset, DataLength);
  if (nb == nullptr) {
    // FirstNetBuffer is still null at this point, so this releases the list alone.
    NdisFreeNetBufferList(nbl);
    return nullptr;
  }
  nbl->FirstNetBuffer = nb;
  return nbl;
}

VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList) {
  if (NetBufferList == nullptr) return;
  NblPool* pool = PoolOf(NetBufferList->NdisPoolHandle, true);
  ULONG tag = pool != nullptr ? pool->tag : 0;
  // Only the NET_BUFFER allocated with the list belongs to it.
  PNET_BUFFER nb = NetBufferList->FirstNetBuffer;
  // Ownership is decided by comparing pool handles: a NET_BUFFER attached from another pool is
  // left for its owner to free.
  if (nb != nullptr && nb->NdisPoolHandle == NetBufferList->NdisPoolHandle) Free(nb, tag);
  Free(NetBufferList, tag);
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength) {
  NblPool* pool = PoolOf(PoolHandle, false);
  if (pool == nullptr) return nullptr;
  return NewNetBuffer(PoolHandle, pool->tag, MdlChain, DataOffset, DataLength);
}

VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer) {
  if (NetBuffer == nullptr) return;
  NblPool* pool = PoolOf(NetBuffer->NdisPoolHandle, false);
  Free(NetBuffer, pool != nullptr ? pool->tag : 0);
}

// ----- Data start --------------------------------------------------------------------------------------------

NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler) {
  // The comparison comes before the unsigned subtraction, which would otherwise wrap. With
  // DataOffset 40, a delta of 14 gives offset 26 and 14 more data bytes, while a delta of 41 is
  // refused and changes nothing.
  if (NetBuffer == nullptr || NetBuffer->DataOffset < DataOffsetDelta) return NDIS_STATUS_RESOURCES;
  NetBuffer->DataOffset -= DataOffsetDelta;
  NetBuffer->DataLength += DataOffsetDelta;
  Recompute(NetBuffer);
  return NDIS_STATUS_SUCCESS;
}

VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler) {
  if (NetBuffer == nullptr) return;
  // Clamping keeps DataLength from wrapping below zero. Offset and length then move by the same
  // amount, so the end of the data stays where it was.
  if (DataOffsetDelta > NetBuffer->DataLength) DataOffsetDelta = NetBuffer->DataLength;
  NetBuffer->DataOffset += DataOffsetDelta;
  NetBuffer->DataLength -= DataOffsetDelta;
  Recompute(NetBuffer);
}

PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset) {
  if (NetBuffer == nullptr || BytesNeeded == 0 || BytesNeeded > NetBuffer->DataLength) return nullptr;
  PMDL mdl = NetBuffer->CurrentMdl;
  ULONG offset = NetBuffer->CurrentMdlOffset;
  if (mdl == nullptr) return nullptr;
  auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  // The quick path returns a pointer into the MDL itself, so writes through it change the packet;
  // writes to a copy in Storage do not.
  if (va != nullptr && mdl->ByteCount - offset >= BytesNeeded) return va + offset;
  if (Storage == nullptr) return nullptr;
  ULONG copied = 0;
  // Only the first MDL starts at an offset; the following ones are read from 0. For 20 bytes with
  // 10 left in the current MDL, it copies 10 there and 10 from the next.
  for (; mdl != nullptr && copied < BytesNeeded; mdl = mdl->Next, offset = 0) {
    va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    ULONG n = mdl->ByteCount - offset;
    if (n > BytesNeeded - copied) n = BytesNeeded - copied;
    std::memcpy((PUCHAR)Storage + copied, va + offset, n);
    copied += n;
  }
  // The chain can end before DataLength says it should; a partial copy is then reported as null.
  return copied == BytesNeeded ? Storage : nullptr;
}
