// Scatter-gather DMA, the DMA adapter and lookaside lists over the bus address space. A list describes the bytes
// by their bus addresses: memory the bus space already maps (contiguous memory, shared memory, buffers a peer
// mapped) is used where it is; other memory is mapped page by page for as long as the list lives.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_dma.h"

namespace {

constexpr ULONG kSgDmaTag = VK_TAG('N', 'S', 'g', 'D');
constexpr ULONG kSgListTag = VK_TAG('N', 'S', 'g', 'L');
constexpr ULONG kDmaAdapterTag = VK_TAG('N', 'D', 'm', 'a');
constexpr ULONG kSgMagic = 0x41444753;  // "SGDA"

struct SgDma {
  ULONG magic;
  PROCESS_SG_LIST handler;
  ULONG list_size;
};

// Reserved word of a list: bit 0 the platform allocated the list, the rest the address of its temporary mappings
// (null when every element lies in memory the bus space maps by itself).
struct TempMappings {
  ULONG count;
  uint32_t bus[1];
};

std::mutex g_dma_lock;
vk::ndis::SgDmaSettings g_settings;
uint64_t g_requests = 0, g_refused = 0, g_other_thread = 0;
std::atomic<int64_t> g_outstanding{0};

// Decides whether the next request is refused.
bool Refuse() {
  std::lock_guard<std::mutex> lk(g_dma_lock);
  g_requests++;
  bool refuse = g_settings.refuse_all;
  if (g_settings.refuse_at != 0 && --g_settings.refuse_at == 0) refuse = true;
  if (refuse) g_refused++;
  return refuse;
}

vk::ndis::SgDmaSettings Settings() {
  std::lock_guard<std::mutex> lk(g_dma_lock);
  return g_settings;
}

// The platform thread that runs callbacks in the other-thread mode; the caller waits for each. A system thread of
// the kernel stand-in, started on first use and never stopped (it waits for the next call), so that simulated time
// counts it from its start and sees the caller's wait and each hand-over.
class CallbackThread {
 public:
  void Run(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> lk(m_);
    if (!started_) {
      HANDLE h = nullptr;
      if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Main, this))) ZwClose(h);
      started_ = true;
    }
    // One caller at a time: the job slot holds one call.
    cv_.Wait(lk, [&] { return job_ == nullptr; });
    job_ = &fn;
    done_ = false;
    cv_.NotifyAll();
    cv_.Wait(lk, [&] { return done_; });
    job_ = nullptr;
    cv_.NotifyAll();
  }

 private:
  static VOID Main(PVOID context) {
    auto* self = static_cast<CallbackThread*>(context);
    std::unique_lock<std::mutex> lk(self->m_);
    for (;;) {
      self->cv_.Wait(lk, [&] { return self->job_ != nullptr && !self->done_; });
      const std::function<void()>* fn = self->job_;
      lk.unlock();
      KIRQL old = KeRaiseIrqlToDpcLevel();
      (*fn)();
      KeLowerIrql(old);
      lk.lock();
      self->done_ = true;
      self->cv_.NotifyAll();
    }
  }
  std::mutex m_;
  vk::kernel::Condition cv_;
  bool started_ = false;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

CallbackThread& Callbacks() {
  static CallbackThread& thread = *new CallbackThread;  // never destroyed: its thread waits for ever
  return thread;
}

VOID Complete(PROCESS_SG_LIST handler, PDEVICE_OBJECT device, PSCATTER_GATHER_LIST list, PVOID context) {
  if (Settings().mode == vk::ndis::SgCallbackMode::OtherThread) {
    {
      std::lock_guard<std::mutex> lk(g_dma_lock);
      g_other_thread++;
    }
    Callbacks().Run([&] { handler(device, nullptr, list, context); });
    return;
  }
  KIRQL old = KeRaiseIrqlToDpcLevel();
  handler(device, nullptr, list, context);
  KeLowerIrql(old);
}

VOID ReleaseTemp(PSCATTER_GATHER_LIST list) {
  auto* temp = (TempMappings*)(list->Reserved & ~(ULONG_PTR)1);
  if (temp == nullptr) return;
  for (ULONG i = 0; i < temp->count; i++) vk::dma::Unmap(temp->bus[i]);
  ExFreePoolWithTag(temp, kSgListTag);
}

// Describes Length bytes from Offset of the MDL chain as bus-address elements into `list` (room for `room`
// elements). False when the chain is shorter, an element cannot be mapped or the list has no room.
bool Describe(PMDL mdl, ULONG offset, ULONG length, PSCATTER_GATHER_LIST list, ULONG room) {
  list->NumberOfElements = 0;
  list->Reserved = 0;
  std::vector<uint32_t> temp;
  ULONG left = length;
  for (; mdl != nullptr && left > 0; mdl = mdl->Next) {
    if (offset >= mdl->ByteCount) {
      offset -= mdl->ByteCount;
      continue;
    }
    PUCHAR va = (PUCHAR)MmGetMdlVirtualAddress(mdl) + offset;
    ULONG n = mdl->ByteCount - offset;
    if (n > left) n = left;
    offset = 0;
    while (n > 0) {
      ULONG bus = (ULONG)MmGetPhysicalAddress(va).QuadPart;
      ULONG piece = n;
      if (bus == 0) {
        // Page by page, as the platform's map registers would.
        ULONG in_page = vk::dma::kPageSize - BYTE_OFFSET(va);
        if (piece > in_page) piece = in_page;
        bus = vk::dma::Map(va, piece);
        if (bus == 0) break;
        temp.push_back(bus);
      } else if (vk::dma::Resolve(bus, piece) == nullptr) {
        // The mapped range ends inside the piece: take what it holds.
        ULONG lo = 1, hi = piece;
        while (lo < hi) {
          ULONG mid = (lo + hi + 1) / 2;
          if (vk::dma::Resolve(bus, mid) != nullptr) lo = mid; else hi = mid - 1;
        }
        piece = lo;
      }
      PSCATTER_GATHER_ELEMENT last =
          list->NumberOfElements > 0 ? &list->Elements[list->NumberOfElements - 1] : nullptr;
      if (last != nullptr && (ULONG)last->Address.QuadPart + last->Length == bus) {
        last->Length += piece;
      } else {
        if (list->NumberOfElements >= room) break;
        list->Elements[list->NumberOfElements].Address.QuadPart = bus;
        list->Elements[list->NumberOfElements].Length = piece;
        list->Elements[list->NumberOfElements].Reserved = 0;
        list->NumberOfElements++;
      }
      va += piece;
      n -= piece;
      left -= piece;
    }
    if (n > 0) break;
  }
  if (!temp.empty()) {
    auto* t = (TempMappings*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TempMappings) + temp.size() * 4, kSgListTag);
    if (t == nullptr) {
      for (uint32_t b : temp) vk::dma::Unmap(b);
      return false;
    }
    t->count = (ULONG)temp.size();
    std::memcpy(t->bus, temp.data(), temp.size() * 4);
    list->Reserved = (ULONG_PTR)t;
  }
  if (left != 0) {
    ReleaseTemp(list);
    list->Reserved = 0;
    return false;
  }
  return true;
}

ULONG Room(ULONG bytes) {
  if (bytes < sizeof(SCATTER_GATHER_LIST)) return 0;
  return 1 + (ULONG)((bytes - sizeof(SCATTER_GATHER_LIST)) / sizeof(SCATTER_GATHER_ELEMENT));
}

// Builds a list into the caller's buffer (or a platform one) and completes it through the handler.
NTSTATUS Build(PROCESS_SG_LIST handler, PDEVICE_OBJECT device, PMDL mdl, ULONG offset, ULONG length, PVOID context,
               PVOID buffer, ULONG buffer_size) {
  if (handler == nullptr || mdl == nullptr || Refuse()) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG max_elements = Settings().max_elements;
  bool own = false;
  if (buffer == nullptr || Room(buffer_size) == 0) {
    buffer_size = (ULONG)SCATTER_GATHER_LIST_BYTES(max_elements);
    buffer = ExAllocatePoolWithTag(NonPagedPoolNx, buffer_size, kSgListTag);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    own = true;
  }
  auto* list = (PSCATTER_GATHER_LIST)buffer;
  ULONG room = Room(buffer_size);
  if (room > max_elements) room = max_elements;
  if (!Describe(mdl, offset, length, list, room)) {
    if (own) ExFreePoolWithTag(buffer, kSgListTag);
    std::lock_guard<std::mutex> lk(g_dma_lock);
    g_refused++;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (own) list->Reserved |= 1;
  g_outstanding++;
  Complete(handler, device, list, context);
  return STATUS_SUCCESS;
}

VOID Put(PSCATTER_GATHER_LIST list) {
  if (list == nullptr) return;
  bool own = (list->Reserved & 1) != 0;
  ReleaseTemp(list);
  list->Reserved = 0;
  g_outstanding--;
  if (own) ExFreePoolWithTag(list, kSgListTag);
}

// ----- DMA adapter -------------------------------------------------------------------------------------------------
struct OwnAdapter {
  DMA_ADAPTER adapter;
  ULONG map_registers;
};

VOID PutDmaAdapter(PDMA_ADAPTER a) {
  if (a != nullptr) ExFreePoolWithTag(a, kDmaAdapterTag);
}
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFFll;
  PVOID va = Length != 0 ? MmAllocateContiguousMemory(Length, highest) : nullptr;
  LogicalAddress->QuadPart = va != nullptr ? MmGetPhysicalAddress(va).QuadPart : 0;
  return va;
}
VOID FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID VirtualAddress, BOOLEAN) {
  if (VirtualAddress != nullptr) MmFreeContiguousMemory(VirtualAddress);
}
NTSTATUS InitializeDmaTransferContext(PDMA_ADAPTER, PVOID Context) {
  if (Context == nullptr) return STATUS_INVALID_PARAMETER;
  std::memset(Context, 0, DMA_TRANSFER_CONTEXT_SIZE_V1);
  return STATUS_SUCCESS;
}
NTSTATUS BuildScatterGatherListEx(PDMA_ADAPTER a, PDEVICE_OBJECT DeviceObject, PVOID, PMDL Mdl, ULONG Offset,
                                  ULONG Length, PROCESS_SG_LIST ExecutionRoutine, PVOID Context, BOOLEAN,
                                  PVOID ScatterGatherBuffer, ULONG ScatterGatherLength) {
  auto* own = (OwnAdapter*)a;
  // A transfer needs one map register per page it touches.
  if (own == nullptr) return STATUS_INVALID_PARAMETER;
  if (Length > own->map_registers * vk::dma::kPageSize) return STATUS_INSUFFICIENT_RESOURCES;
  return Build(ExecutionRoutine, DeviceObject, Mdl, Offset, Length, Context, ScatterGatherBuffer, ScatterGatherLength);
}
VOID PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST ScatterGather, BOOLEAN) { Put(ScatterGather); }

DMA_OPERATIONS g_ops = {sizeof(DMA_OPERATIONS),         PutDmaAdapter, AllocateCommonBuffer, FreeCommonBuffer,
                        InitializeDmaTransferContext, BuildScatterGatherListEx, PutScatterGatherList};

}  // namespace

// ----- NDIS scatter-gather DMA -------------------------------------------------------------------------------------

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE, PNDIS_SG_DMA_DESCRIPTION d, PNDIS_HANDLE handle) {
  if (d == nullptr || handle == nullptr || d->Header.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION ||
      d->ProcessSGListHandler == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  auto* dma = (SgDma*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SgDma), kSgDmaTag);
  if (dma == nullptr) return NDIS_STATUS_RESOURCES;
  dma->magic = kSgMagic;
  dma->handler = d->ProcessSGListHandler;
  dma->list_size = (ULONG)SCATTER_GATHER_LIST_BYTES(Settings().max_elements);
  d->ScatterGatherListSize = dma->list_size;
  *handle = dma;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE handle) {
  auto* dma = (SgDma*)handle;
  if (dma == nullptr || dma->magic != kSgMagic) return;
  dma->magic = 0;
  ExFreePoolWithTag(dma, kSgDmaTag);
}

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE handle, PNET_BUFFER nb, PVOID Context, ULONG,
                                         PVOID ScatterGatherListBuffer, ULONG ScatterGatherListBufferSize) {
  auto* dma = (SgDma*)handle;
  if (dma == nullptr || dma->magic != kSgMagic || nb == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  // The list starts at the current MDL's first byte: the CurrentMdlOffset bytes in front of the data come first.
  NTSTATUS s = Build(dma->handler, nullptr, nb->MdlChain, nb->DataOffset - nb->CurrentMdlOffset,
                     nb->DataLength + nb->CurrentMdlOffset, Context, ScatterGatherListBuffer,
                     ScatterGatherListBufferSize);
  return NT_SUCCESS(s) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID NdisMFreeNetBufferSGList(NDIS_HANDLE, PSCATTER_GATHER_LIST ScatterGatherList, PNET_BUFFER) {
  Put(ScatterGatherList);
}

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION d, PULONG NumberOfMapRegisters) {
  if (d == nullptr || NumberOfMapRegisters == nullptr || d->Version != DEVICE_DESCRIPTION_VERSION3 || !d->Master ||
      !d->ScatterGather) {
    return nullptr;
  }
  auto* a = (OwnAdapter*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(OwnAdapter), kDmaAdapterTag);
  if (a == nullptr) return nullptr;
  std::memset(a, 0, sizeof(*a));
  a->adapter.Version = 3;
  a->adapter.Size = sizeof(DMA_ADAPTER);
  a->adapter.DmaOperations = &g_ops;
  ULONG granted = *NumberOfMapRegisters;
  ULONG limit = Settings().max_map_registers;
  if (limit != 0 && granted > limit) granted = limit;
  a->map_registers = granted;
  *NumberOfMapRegisters = granted;
  return &a->adapter;
}

// ----- Lookaside lists -----------------------------------------------------------------------------------------------

VOID NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                       ULONG, ULONG Size, ULONG Tag, USHORT Depth) {
  std::memset(l, 0, sizeof(*l));
  InitializeSListHead(&l->ListHead);
  l->Depth = Depth != 0 ? Depth : (USHORT)NDIS_LOOKASIDE_DEFAULT_DEPTH;
  l->Size = Size < sizeof(SLIST_ENTRY) ? (ULONG)sizeof(SLIST_ENTRY) : Size;
  l->Tag = Tag;
  l->Allocate = Allocate;
  l->Free = Free;
}

PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l) {
  InterlockedIncrement((volatile LONG*)&l->TotalAllocates);
  PSLIST_ENTRY e = InterlockedPopEntrySList(&l->ListHead);
  if (e != nullptr) return e;
  InterlockedIncrement((volatile LONG*)&l->AllocateMisses);
  return l->Allocate != nullptr ? l->Allocate(NonPagedPoolNx, l->Size, l->Tag)
                                : ExAllocatePoolWithTag(NonPagedPoolNx, l->Size, l->Tag);
}

VOID NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l, PVOID entry) {
  if (entry == nullptr) return;
  InterlockedIncrement((volatile LONG*)&l->TotalFrees);
  if (QueryDepthSList(&l->ListHead) < l->Depth) {
    InterlockedPushEntrySList(&l->ListHead, (PSLIST_ENTRY)entry);
    return;
  }
  InterlockedIncrement((volatile LONG*)&l->FreeMisses);
  if (l->Free != nullptr) {
    l->Free(entry);
  } else {
    ExFreePoolWithTag(entry, l->Tag);
  }
}

VOID NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST l) {
  while (PSLIST_ENTRY e = InterlockedPopEntrySList(&l->ListHead)) {
    if (l->Free != nullptr) {
      l->Free(e);
    } else {
      ExFreePoolWithTag(e, l->Tag);
    }
  }
}

// ----- Controls ------------------------------------------------------------------------------------------------------

namespace vk::ndis {

void SetSgDmaSettings(const SgDmaSettings& settings) {
  std::lock_guard<std::mutex> lk(g_dma_lock);
  g_settings = settings;
}
SgDmaSettings GetSgDmaSettings() { return Settings(); }
SgDmaCounts GetSgDmaCounts() {
  std::lock_guard<std::mutex> lk(g_dma_lock);
  return {g_requests, g_refused, (uint64_t)g_outstanding.load(), g_other_thread};
}
void ResetSgDma() {
  std::lock_guard<std::mutex> lk(g_dma_lock);
  g_settings = SgDmaSettings{};
  g_requests = g_refused = g_other_thread = 0;
}

}  // namespace vk::ndis
