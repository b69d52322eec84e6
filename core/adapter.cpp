// Driver-wide adapter pointer and the adapter record's small accessors.
#include "core/adapter.h"

#include "core/log.h"
#include "platform/ndis/ndis_nbl.h"

// Keeps driver-wide state beside helpers that work on the adapter record the caller passes in.
// None takes a lock: the OID bar and the UAPSD port count change through interlocked operations,
// and the phymode lookup is a plain table read. The adapter pointer is not tested, so callers must
// pass a valid one.
PADAPTER MpGlobalAdapter = nullptr;

namespace {
volatile LONG g_oidSetBar = 0;
}  // namespace
// Any non-zero On is stored as 1.
VOID MpSetOidSetBar(ULONG On) { InterlockedExchange(&g_oidSetBar, On != 0 ? 1 : 0); }
BOOLEAN MpOidSetBarred() { return ReadAcquire(&g_oidSetBar) != 0; }
volatile LONG MpBugCheckRecordsSinceLoad = 0;

// Phymodes 5 and 6 share the PHY of modes 1 and 3.
#define MP_PHYMODE_11B_VARIANT 5u
#define MP_PHYMODE_11G_VARIANT 6u
// Data shorter than this is not mapped for the data path.
#define MP_MAP_NET_BUFFER_MIN_LENGTH 10u

NDIS_HANDLE MpGetInterruptHandle(PADAPTER Adapter) { return Adapter->InterruptHandle; }

ULONG Mp11IsHaltInProgress(PADAPTER Adapter) {
  return MpAdapterTestStatus(Adapter, MP_ADAPTER_HALT_IN_PROGRESS) ? 1u : 0u;
}

// Mode 0 gives id 0 without consulting the table. Mode 24 reads the last entry; 25 and above give
// MP_PHY_ID_NONE, so the index stays in range.
ULONG Mp11PhyModeToPhyId(PADAPTER Adapter, ULONG PhyMode) {
  if (PhyMode == 0) return 0;
  if (PhyMode == MP_PHYMODE_11B_VARIANT) return Adapter->PhyIdOfMode[1];
  if (PhyMode == MP_PHYMODE_11G_VARIANT) return Adapter->PhyIdOfMode[3];
  return PhyMode < MP_PHYMODE_COUNT ? Adapter->PhyIdOfMode[PhyMode] : MP_PHY_ID_NONE;
}

NDIS_STATUS Mp11IncrementUapsdEnabledPortCount(PADAPTER Adapter) {
  LONG count = InterlockedIncrement(&Adapter->UapsdPortCount);
  MP_LOG(MP_DBG_OID, 1, "%s: %d Ports\n", "Mp11IncrementUapsdEnabledPortCount", count);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Mp11DecrementUapsdEnabledPortCount(PADAPTER Adapter) {
  // The decrement is not undone on failure: from 0 the count stays at -1, and the next increment
  // brings it to 0.
  LONG count = InterlockedDecrement(&Adapter->UapsdPortCount);
  if (count < 0) {
    if (MpDebugComponents() != 0) {
      MpLogPrint(1, "MP", nullptr, "%s: Negative UAPSD-Enabled Port Count %d\n", "Mp11DecrementUapsdEnabledPortCount",
                 count);
    }
    return NDIS_STATUS_INVALID_DATA;
  }
  MP_LOG(MP_DBG_OID, 1, "%s: %d Ports\n", "Mp11DecrementUapsdEnabledPortCount", count);
  return NDIS_STATUS_SUCCESS;
}

PVOID MpMapNetBufferData(struct _NET_BUFFER* NetBuffer) {
  if (NetBuffer == nullptr || NET_BUFFER_DATA_LENGTH(NetBuffer) < MP_MAP_NET_BUFFER_MIN_LENGTH) return nullptr;
  PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
  if (mdl == nullptr) return nullptr;
  PUCHAR base = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority | MdlMappingNoExecute);
  if (base == nullptr) return nullptr;
  // The address covers only the current MDL's bytes; longer data can continue in chained MDLs.
  return base + NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
}
