// seam: the management-buffer stand-in (see mgmt_seams.h).
#include "umac/mgmt/mgmt_seams.h"

#include <cstring>

#include "platform/dma/dma.h"

namespace {
constexpr ULONG kPoolTag = 0x746D674Du;  // "Mgmt"
// Counts buffers of both kinds. It rises only once the structure and its bytes both exist, so the
// failure paths have nothing to undo.
volatile LONG g_bufs_out = 0;
volatile LONG g_buf_exhausted = 0;
}  // namespace

LONG mgmt_buf_outstanding() { return ReadAcquire(&g_bufs_out); }
void mgmt_buf_set_exhausted(ULONG fail) { InterlockedExchange(&g_buf_exhausted, fail != 0 ? 1 : 0); }

mgmt_buf* mgmt_buf_alloc(ieee80211_radio* ic, ULONG headroom, ULONG room) {
  if (ReadAcquire(&g_buf_exhausted) != 0) return nullptr;
  // Bounding each part first keeps the sum from wrapping: at most 2 * 160000 = 320000 bytes.
  if (headroom > MGMT_BUF_SIZE * 64 || room > MGMT_BUF_SIZE * 64) return nullptr;
  auto* b = (mgmt_buf*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(mgmt_buf), kPoolTag);
  if (b == nullptr) return nullptr;
  // Zeroing matters to the other functions: dma 0 selects the pool free, next null ends the chain,
  // and len 0 makes mgmt_buf_pull refuse any non-zero n until len is set.
  std::memset(b, 0, sizeof(*b));
  b->size = headroom + room;
  b->head = (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, b->size, kPoolTag);
  if (b->head == nullptr) {
    ExFreePoolWithTag(b, kPoolTag);
    return nullptr;
  }
  std::memset(b->head, 0, b->size);
  b->data = b->head + headroom;
  b->ic = ic;
  InterlockedIncrement(&g_bufs_out);
  return b;
}

// Beacon buffers: contiguous memory with its bus address.
mgmt_buf* mgmt_buf_alloc_dma(ieee80211_radio* ic, ULONG headroom, ULONG room) {
  if (ReadAcquire(&g_buf_exhausted) != 0) return nullptr;
  if (headroom > MGMT_BUF_SIZE || room > MGMT_BUF_SIZE) return nullptr;
  auto* b = (mgmt_buf*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(mgmt_buf), kPoolTag);
  if (b == nullptr) return nullptr;
  std::memset(b, 0, sizeof(*b));
  b->size = headroom + room;
  PHYSICAL_ADDRESS highest;
  // Keeps the whole block below 4 GB, so the cast to ULONG in mgmt_buf_dma_address drops no
  // address bits.
  highest.QuadPart = 0xFFFFFFFEll;
  b->head = (UCHAR*)MmAllocateContiguousMemory(b->size, highest);
  if (b->head == nullptr) {
    ExFreePoolWithTag(b, kPoolTag);
    return nullptr;
  }
  b->dma = 1;
  b->data = b->head + headroom;
  b->ic = ic;
  InterlockedIncrement(&g_bufs_out);
  return b;
}

ULONG mgmt_buf_dma_address(const mgmt_buf* buf) {
  if (buf == nullptr || !buf->dma) return 0;
  // Translates data, not head, so the result lies past the headroom and moves on after a pull.
  return (ULONG)MmGetPhysicalAddress(buf->data).QuadPart;
}

void mgmt_buf_free(mgmt_buf* buf) {
  while (buf != nullptr) {
    // Read before the structure is freed below.
    mgmt_buf* next = buf->next;
    InterlockedDecrement(&g_bufs_out);
    if (buf->dma) {
      MmFreeContiguousMemory(buf->head);
    } else {
      ExFreePoolWithTag(buf->head, kPoolTag);
    }
    ExFreePoolWithTag(buf, kPoolTag);
    buf = next;
  }
}

UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n) {
  if (buf == nullptr || buf->len < n) return nullptr;
  // head stays put, since mgmt_buf_free must release the address the allocator returned.
  buf->data += n;
  buf->len -= n;
  return buf->data;
}
