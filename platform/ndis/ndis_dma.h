// DMA of network data as a miniport uses it: scatter-gather lists of NET_BUFFERs through NDIS, a DMA adapter of
// the miniport's own (version-3 device description) with its transfer contexts and scatter-gather lists, the
// device objects NDIS hands out for it, and non-paged lookaside lists. Layouts are our own; only the fields
// drivers name are modelled.
//
// Both list builders complete through the caller's callback before they return: on the calling thread, or (a
// platform setting, sim_ndis_dma.h) on a platform thread at DISPATCH_LEVEL while the caller waits.
#pragma once

#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_nbl.h"

// ----- Scatter-gather lists --------------------------------------------------------------------------------------
typedef struct _SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;
  ULONG Length;
  ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

typedef struct _SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

// Bytes a list of n elements takes.
#define SCATTER_GATHER_LIST_BYTES(n) \
  (sizeof(SCATTER_GATHER_LIST) + ((n) > 0 ? (n) - 1 : 0) * sizeof(SCATTER_GATHER_ELEMENT))

// The completion callback of both builders: (device object, reserved, list, context), at DISPATCH_LEVEL.
typedef VOID (*PROCESS_SG_LIST)(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGather,
                                PVOID Context);

// ----- NDIS scatter-gather DMA -----------------------------------------------------------------------------------
#define NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION 0x83
#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 40

typedef struct _NDIS_SG_DMA_DESCRIPTION {
  NDIS_OBJECT_HEADER Header;  // {131, 1, 40}
  ULONG Flags;
  ULONG MaximumPhysicalMapping;
  PROCESS_SG_LIST ProcessSGListHandler;
  PVOID SharedMemAllocateCompleteHandler;
  ULONG ScatterGatherListSize;  // out: bytes a caller-supplied list buffer needs
} NDIS_SG_DMA_DESCRIPTION, *PNDIS_SG_DMA_DESCRIPTION;
static_assert(sizeof(NDIS_SG_DMA_DESCRIPTION) == NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1, "SG DMA description");

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle, PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                          PNDIS_HANDLE NdisMiniportDmaHandle);
VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle);
// Maps the NET_BUFFER from the first byte of its current MDL (the CurrentMdlOffset bytes in front of the data
// included) to the end of its data: the list goes into the caller's buffer when it is given and large enough, else
// the platform allocates it. The handler registered with the DMA handle gets (null, null, list, Context).
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                         ULONG Flags, PVOID ScatterGatherListBuffer,
                                         ULONG ScatterGatherListBufferSize);
VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                              PNET_BUFFER NetBuffer);

// ----- A DMA adapter of the miniport's own (its device object from NdisMGetDeviceProperty) -------------------------

#define DEVICE_DESCRIPTION_VERSION3 3
typedef enum _INTERFACE_TYPE { Internal = 0, Isa = 1, PCIBus = 5 } INTERFACE_TYPE;

typedef struct _DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN Dma64BitAddresses;
  INTERFACE_TYPE InterfaceType;
  ULONG MaximumLength;
  ULONG DmaAddressWidth;  // version 3: bits of the device's DMA addresses
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

struct _DMA_ADAPTER;
#define DMA_TRANSFER_CONTEXT_SIZE_V1 128
#define DMA_TRANSFER_CONTEXT_VERSION1 1

typedef struct _DMA_OPERATIONS {
  ULONG Size;
  VOID (*PutDmaAdapter)(struct _DMA_ADAPTER* DmaAdapter);
  PVOID (*AllocateCommonBuffer)(struct _DMA_ADAPTER* DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                BOOLEAN CacheEnabled);
  VOID (*FreeCommonBuffer)(struct _DMA_ADAPTER* DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                           PVOID VirtualAddress, BOOLEAN CacheEnabled);
  NTSTATUS (*InitializeDmaTransferContext)(struct _DMA_ADAPTER* DmaAdapter, PVOID DmaTransferContext);
  // Maps Length bytes from Offset of the MDL chain into the list buffer and calls ExecutionRoutine with
  // (DeviceObject, null, list, Context); STATUS_INSUFFICIENT_RESOURCES without map registers or list room.
  NTSTATUS (*BuildScatterGatherListEx)(struct _DMA_ADAPTER* DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                       PVOID DmaTransferContext, PMDL Mdl, ULONG Offset, ULONG Length,
                                       PROCESS_SG_LIST ExecutionRoutine, PVOID Context, BOOLEAN WriteToDevice,
                                       PVOID ScatterGatherBuffer, ULONG ScatterGatherLength);
  VOID (*PutScatterGatherList)(struct _DMA_ADAPTER* DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                               BOOLEAN WriteToDevice);
} DMA_OPERATIONS, *PDMA_OPERATIONS;

typedef struct _DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER, *PDMA_ADAPTER;

// A DMA adapter for the device, or null; *NumberOfMapRegisters is the count asked for on entry and the count
// granted on return.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);

// ----- Non-paged lookaside lists ---------------------------------------------------------------------------------
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID (*PFREE_FUNCTION)(PVOID Buffer);

#define NDIS_LOOKASIDE_DEFAULT_DEPTH 256u

typedef struct _NPAGED_LOOKASIDE_LIST {
  SLIST_HEADER ListHead;
  USHORT Depth;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  ULONG Tag;
  ULONG Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

// Depth 0 takes the default depth; null routines allocate and free pool with the list's tag.
VOID NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                       PFREE_FUNCTION Free, ULONG Flags, ULONG Size, ULONG Tag, USHORT Depth);
VOID NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// An entry from the list, or (a miss) a new one from the list's allocate routine; null when that fails.
PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Keeps the entry up to the list's depth, beyond it hands it to the free routine.
VOID NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
