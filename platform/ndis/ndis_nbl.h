// Network data as NDIS hands it to a miniport: memory descriptor lists (MDLs), NET_BUFFERs and
// NET_BUFFER_LISTs with their pools, and the MDL services (system mapping, cache flush) that DMA code uses.
// Only the fields drivers name are modelled; layouts are our own.
#pragma once

#include "platform/ndis/ndis.h"

// ----- MDLs --------------------------------------------------------------------------------------------------
typedef struct _MDL {
  struct _MDL* Next;
  SHORT Size;
  SHORT MdlFlags;
  PVOID MappedSystemVa;  // valid when MDL_MAPPED_TO_SYSTEM_VA is set
  PVOID StartVa;         // page-aligned start of the described memory
  ULONG ByteCount;
  ULONG ByteOffset;      // offset of the first byte from StartVa
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_BY_NDIS 0x0008

#define PAGE_SIZE 0x1000u
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))

#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)
#define NdisGetNextMdl(cur, next) ((next) = (cur)->Next)

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
#define MdlMappingNoExecute 0x40000000u
#define MdlMappingNoWrite 0x80000000u

// Pool tag of the stand-in's MDL records (fail them with vk::kernel::FailPoolAllocations).
#define VK_NDIS_MDL_TAG VK_TAG('N', 'M', 'd', 'l')

// An MDL describing [VirtualAddress, VirtualAddress + Length), or null.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
VOID NdisFreeMdl(PMDL Mdl);
// Maps the MDL's memory into system space (host memory is always mapped: the address is recorded).
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
VOID NdisQueryMdl(PMDL Mdl, PVOID* VirtualAddress, PUINT Length, ULONG Priority);
VOID NdisAdjustMdlLength(PMDL Mdl, UINT Length);
// Keeps processor caches and DMA coherent for the MDL's memory (ReadOperation: data comes from the device).
VOID KeFlushIoBuffers(PMDL Mdl, BOOLEAN ReadOperation, BOOLEAN DmaOperation);

// ----- NET_BUFFER and NET_BUFFER_LIST ------------------------------------------------------------------------
typedef struct _NET_BUFFER {
  struct _NET_BUFFER* Next;
  PMDL CurrentMdl;
  ULONG CurrentMdlOffset;
  ULONG DataLength;
  PMDL MdlChain;
  ULONG DataOffset;  // from the start of the first MDL to the first data byte
  PVOID MiniportReserved[4];
  PVOID ProtocolReserved[6];
  NDIS_HANDLE NdisPoolHandle;
} NET_BUFFER, *PNET_BUFFER;

typedef enum _NDIS_NET_BUFFER_LIST_INFO {
  TcpIpChecksumNetBufferListInfo = 0,
  TcpOffloadBytesTransferred,
  IPsecOffloadV1NetBufferListInfo,
  TcpLargeSendNetBufferListInfo,
  ClassificationHandleNetBufferListInfo,
  Ieee8021QNetBufferListInfo,
  NetBufferListCancelId,
  MediaSpecificInformation,
  NetBufferListFrameType,
  NetBufferListProtocolId,
  NetBufferListHashValue,
  NetBufferListHashInfo,
  WfpNetBufferListInfo,
  MediaSpecificInformationEx,
  MaxNetBufferListInfo
} NDIS_NET_BUFFER_LIST_INFO;

typedef struct _NET_BUFFER_LIST {
  struct _NET_BUFFER_LIST* Next;
  PNET_BUFFER FirstNetBuffer;
  PVOID Context;  // context area of ContextSize bytes, or null
  struct _NET_BUFFER_LIST* ParentNetBufferList;
  NDIS_HANDLE NdisPoolHandle;
  PVOID ProtocolReserved[4];
  PVOID MiniportReserved[2];
  PVOID Scratch;
  NDIS_HANDLE SourceHandle;
  ULONG NblFlags;
  LONG ChildRefCount;
  ULONG Flags;
  NDIS_STATUS Status;
  PVOID NetBufferListInfo[MaxNetBufferListInfo];
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_MINIPORT_RESERVED(nb) ((nb)->MiniportReserved)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NET_BUFFER_LIST_CONTEXT_DATA_START(nbl) ((PUCHAR)(nbl)->Context)

// ----- Pools -------------------------------------------------------------------------------------------------
typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;  // {NDIS_OBJECT_TYPE_DEFAULT, 1, size}
  UCHAR ProtocolId;
  BOOLEAN fAllocateNetBuffer;  // each list comes with one NET_BUFFER
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;  // bytes of data allocated with each list (0: none)
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 sizeof(NET_BUFFER_LIST_POOL_PARAMETERS)
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

typedef struct _NET_BUFFER_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG PoolTag;
  ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 sizeof(NET_BUFFER_POOL_PARAMETERS)

// Pools are records of the stand-in; lists and buffers are pool memory with the pool's tag.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters);
VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle);

// A list with one NET_BUFFER over MdlChain (data at DataOffset, DataLength bytes), or null. The pool must have
// been created with fAllocateNetBuffer.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength);
// A list without NET_BUFFERs, or null.
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
// Frees the list and the NET_BUFFER allocated with it (MDLs stay with their owner).
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer);

// ----- Moving the data start ---------------------------------------------------------------------------------
typedef PMDL (*NET_BUFFER_ALLOCATE_MDL_HANDLER)(PULONG BufferSize);
typedef VOID (*NET_BUFFER_FREE_MDL_HANDLER)(PMDL Mdl);

// Moves the data start back by DataOffsetDelta bytes into the unused space in front of it. When there is not
// that much space the stand-in refuses with NDIS_STATUS_RESOURCES (it does not chain a new MDL in front).
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler);
// Moves the data start forward (at most DataLength bytes).
VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler);
// A pointer to BytesNeeded contiguous data bytes at the data start: inside the MDL when they are contiguous there,
// else copied into Storage (when given); null when the NET_BUFFER holds fewer bytes or Storage is null.
PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset);
