// The NIC layer's records: `NIC`, the hardware side of the adapter, and `NIC_DEV`, the device's OS record that the
// 802.11 stack, offload control and the transport reach the platform through; the management-frame transmit
// records (`TX_MMPDU`) of the adapter's pool (its fields are in `ADAPTER`). The lifecycle operations are declared in ports/port_services.h.
#pragma once

#include "core/adapter.h"
#include "core/tracked_memory.h"
#include "core/wbuf.h"
#include "platform/ndis/ndis.h"

struct hif_sc;
struct cvn_dev;

#define NIC_TAG VK_TAG('C', 'v', 'n', 'H')
#define NIC_MMPDU_TAG VK_TAG('C', 'v', 'n', 'M')
#define NIC_FW_VERSION_TEXT 64u

// The device's OS record. The NDIS handle comes first and the adapter second: the driver core's services and the
// firmware layers read an OS-device handle that way.
typedef struct _NIC_DEV {
  NDIS_HANDLE NdisHandle;           // the miniport adapter handle
  PADAPTER Adapter;                 // pAdapter
  volatile ULONG* RegisterBase;     // mapped register base (memory resource)
  ULONG RegisterLength;
  USHORT VendorId;
  USHORT DeviceId;
  UCHAR RevisionId;
  USHORT SubsystemVendorId;
  USHORT SubsystemId;
  ULONG InterruptLevel;
  PHYSICAL_ADDRESS MemPhysAddress;
  UCHAR CacheLineSize;              // written to configuration space when it read 0
  ULONG FirmwareVersion;            // filled by offload control
  CHAR FirmwareVersionText[2][NIC_FW_VERSION_TEXT];
  yvs_amem_instance* AmemInstance;  // the NIC's allocator instance; null selects the default instance
  struct hif_sc* offload_hif;       // PCIe host-interface state; its offload device is the softc
  NDIS_EVENT wmi_ready_event;       // set by the firmware's ready event; offload attach waits for it
  ULONG wmi_ready_word;             // cleared by each attach
  struct yvf_nbuf_pool* NbufPool;   // the device's network-buffer pool (the offload device record's), or null
} NIC_DEV, *PNIC_DEV;

// What the driver core's message queues and state machines, the transport and the firmware channel use of an
// OS-device handle: its NDIS handle and its allocator instance (null selects the default instance).
inline NDIS_HANDLE MpOsDevNdisHandle(PVOID OsDev) { return OsDev != nullptr ? ((PNIC_DEV)OsDev)->NdisHandle : nullptr; }
yvs_amem_instance* MpOsDevAllocator(PVOID OsDev);

// One management-frame record of the adapter's pools: a type-1 wbuf over its buffer. Transmit records hold a DMA
// buffer with room for the 48-byte head room and the 2500 bytes every sender asks for; the records kept for
// received frames hold plain memory of 2500 bytes, in a pool of their own so that frames arriving from the air
// never take the buffers the stack and the WMI layer send with.
#define NIC_TX_MMPDU_COUNT 400u
#define NIC_RX_MMPDU_COUNT 128u
#define NIC_TX_MMPDU_BUFFER_SIZE 2500u
#define NIC_RX_MMPDU_BUFFER_SIZE 2500u
typedef struct _TX_MMPDU {
  LIST_ENTRY Link;        // on its pool's free list
  wbuf Wbuf;              // the frame's buffer handle
  PADAPTER Adapter;
  PUCHAR Buffer;          // DMA buffer (transmit) or pool memory (receive)
  ULONG BufferSize;
  ULONG BusAddress;       // low 32 bits; 0 for a receive record
  PVOID DmaRecord;        // the data path's bookkeeping of the buffer (pool block or direct buffer)
  BOOLEAN Received;       // a record of the receive pool
} TX_MMPDU, *PTX_MMPDU;

// Takes a record from the adapter's transmit pool (null when empty) and gives one back (to the pool it came from).
PTX_MMPDU MpGetTxDmaBuf(struct _NIC* nic);
VOID MpReturnTxDmaBuf(struct _NIC* nic, PTX_MMPDU record);
// Installs (or removes) the pools as the owner of the management wbuf types.
VOID Hw11InstallMgmtBufferServices(BOOLEAN install);
// Allocates both pools (`tx_count` transmit and `rx_count` receive records) with their buffers and installs them;
// FALSE when something cannot be had (what was taken stays for Hw11FreeMgmtBufferPool).
BOOLEAN Hw11AllocMgmtBufferPool(struct _NIC* nic, PADAPTER adapter, ULONG tx_count, ULONG rx_count);
// Gives every record a buffer again and puts it on its free list (at resume); FALSE when a buffer cannot be had
// (logged as `fn`).
BOOLEAN Hw11FillMgmtBufferPool(struct _NIC* nic, PADAPTER adapter, const char* fn);
// Removes the services and frees every record's buffer, the DMA pool and the record arrays.
VOID Hw11FreeMgmtBufferPool(struct _NIC* nic, PADAPTER adapter);

// The NIC.
struct _NIC {
  struct cvn_dev* cvn_dev;   // offload control's device handle, the first argument of the operation table
  const PVOID* osif_ops;     // the static operation table, stored by the offload attach
  PNIC_DEV sc_osdev;
  ULONG WowArmed;            // 1 after Hw11HaltNic armed wake-on-wireless
  ULONG WowResumed;          // 1 when the target left wake-on-wireless
  yvs_amem_instance* AmemInstance;
  NDIS_SPIN_LOCK AmemLock;   // taken by the instance's lock and unlock callbacks
  PVOID TxDmaPool;           // the data path's transmit DMA pool of the management-frame records
  USHORT IdentityRevision;   // the last word of the hardware identity record
  // Factory self test: a started flag per test type (1 and 2), and the one-shot timer of a start.
  USHORT SelfTestStarted[2];
  struct _MP_TIMER* SelfTestTimer;
};
typedef struct _NIC NIC, *PNIC;
