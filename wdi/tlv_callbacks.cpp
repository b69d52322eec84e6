// Allocation callbacks of the WDI message library, and the chained allocator whose blocks live as long as a WDI
// command: every block comes from the tracked allocator under one tag, function name and line so that leak
// reports name them.
#include "core/tracked_memory.h"
#include "wdi/wdi_control.h"

namespace {
constexpr ULONG kTlvAllocLine = 139;

struct ChainedBlock {
  ChainedBlock* Next;  // the block allocated before this one on the same chain
};
}  // namespace

PVOID tlv_alloc(ULONG Size, ULONG PoolTag) {
  PADAPTER adapter = MpGlobalAdapter;
  if (adapter == nullptr) return nullptr;
  return MpAllocateMemory(adapter->MiniportAdapterHandle, Size, PoolTag, 16, "tlv_alloc", kTlvAllocLine, 0);
}

PVOID tlv_alloc_zero(ULONG Size, PVOID) {
  ULONG size = Size == 0 ? 1 : Size;
  PVOID p = tlv_alloc(size, WDI_TLV_POOL_TAG);
  if (p != nullptr) RtlZeroMemory(p, size);
  return p;
}

VOID tlv_free(PVOID Block) {
  if (Block != nullptr) MpFreeMemory(Block);
}

PVOID tlv_alloc_chained(ULONG Size, PVOID* ChainHead) {
  if (ChainHead == nullptr || Size > 0xFFFFFFFFu - sizeof(ChainedBlock)) return nullptr;
  auto* block = static_cast<ChainedBlock*>(tlv_alloc_zero((ULONG)(Size + sizeof(ChainedBlock)), nullptr));
  if (block == nullptr) return nullptr;
  block->Next = static_cast<ChainedBlock*>(*ChainHead);
  *ChainHead = block;
  return block + 1;
}

VOID tlv_free_chain(PVOID* ChainHead) {
  if (ChainHead == nullptr) return;
  auto* block = static_cast<ChainedBlock*>(*ChainHead);
  while (block != nullptr) {
    ChainedBlock* next = block->Next;  // read before the block goes
    tlv_free(block);
    block = next;
  }
  *ChainHead = nullptr;
}

const WDI_ALLOCATOR WdiDriverAllocator = {tlv_alloc_zero, tlv_free, nullptr};
