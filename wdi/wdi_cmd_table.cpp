// The WDI command table and the WDI OID sets.
#include "wdi/oid_handlers.h"
#include "wdi/wdi_handlers.h"

// Ties WDI OIDs to the functions that serve them, and tells by number whether an OID is a WDI task
// or a WDI property. WdiCmdTable holds a row per command with its kind, its handler and, for some
// tasks, an abort handler. The functions after it do not read the table: they compare the OID's
// low byte with fixed ranges. A command therefore stands in two places, and adding or moving one
// means changing both so that they agree on its kind.
#define P WDI_CMD_KIND_PROPERTY
// Both short names live just for the table and are undefined after it, so they cannot replace a
// parameter or variable of the same name in later code.
#define T WDI_CMD_KIND_TASK

// Row 0 is all zero and has no handler. The rows are not in OID order (0xE440000D is followed by
// 0xE4400006), so a lookup cannot rely on sorting. The last column is filled for connect, roam,
// scan, discovery and the action frame sends, and those sends share one abort handler. The array
// size is fixed, so a row beyond WDI_CMD_TABLE_ROWS does not compile.
const WDI_CMD_ENTRY WdiCmdTable[WDI_CMD_TABLE_ROWS] = {
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0xE4400001, T, 1, 0, WdiTaskOpenHdlr, nullptr, nullptr},
    {0xE4400002, T, 1, 0, WdiTaskCloseHdlr, nullptr, nullptr},
    {0xE440000C, T, 1, 0, WdiTaskCreatePortHdlr, nullptr, nullptr},
    {0xE440000D, T, 1, 0, WdiTaskDeletePortHdlr, nullptr, nullptr},
    {0xE4400006, T, 1, 1, WdiTaskConnectHdlr, nullptr, WdiAbortTaskConnHdlr},
    {0xE4400064, T, 1, 1, WdiTaskRoamHdlr, nullptr, WdiAbortTaskRoamHdlr},
    {0xE4400008, T, 1, 1, WdiTaskDisconnectHdlr, nullptr, nullptr},
    {0xE4400007, T, 1, 1, WdiTaskDot11ResetHdlr, nullptr, nullptr},
    {0xE440000B, T, 1, 0, WdiTaskSetRadioHdlr, nullptr, nullptr},
    {0xE4400066, T, 1, 1, WdiTaskSendRequestActionHdlr, nullptr, WdiAbortTaskSendActionHdlr},
    {0xE4400069, T, 1, 1, WdiTaskSendResponseActionHdlr, nullptr, WdiAbortTaskSendActionHdlr},
    {0xE440000E, T, 1, 1, WdiTaskStartApHdlr, nullptr, nullptr},
    {0xE440000F, T, 1, 1, WdiTaskStopApHdlr, nullptr, nullptr},
    {0xE4400013, P, 1, 0, WdiPropertySetPowerHdlr, nullptr, nullptr},
    {0xE4400025, P, 1, 0, WdiPropertyGetAdapterCapsHdlr, nullptr, nullptr},
    {0xE4400055, P, 1, 0, WdiPropertySetAdapterConfigHdlr, nullptr, nullptr},
    {0xE440001C, P, 1, 1, WdiPropertySetPrivacyExemptionList, nullptr, nullptr},
    {0xE4400004, T, 1, 1, WdiTaskScanHdlr, nullptr, WdiAbortTaskScanHdlr},
    {0xE440004B, P, 1, 1, WdiAbortTaskHdlr, nullptr, nullptr},
    {0xE4400051, P, 1, 1, WdiPropertySetMulticastList, nullptr, nullptr},
    {0xE440001D, P, 1, 1, WdiPropertySetAddCipherKeys, nullptr, nullptr},
    {0xE440001E, P, 1, 1, WdiPropertySetDeleteCipherKeys, nullptr, nullptr},
    {0xE440001F, P, 1, 1, WdiPropertySetDefaultKeyId, nullptr, nullptr},
    {0xE4400024, P, 1, 1, WdiPropertySetReceivePacketFilter, nullptr, nullptr},
    {0xE440005D, P, 1, 1, WdiPropertyIhvRequestHdlr, nullptr, nullptr},
    {0xE440002E, P, 1, 1, WdiPropertySetReceiveCoalescing, nullptr, nullptr},
    {0xE4400057, P, 1, 1, WdiPropertySetClearReceiveCoalescing, nullptr, nullptr},
    {0xE4400056, P, 1, 1, WdiPropertyGetReceiveCoalescingMatchCount, nullptr, nullptr},
    {0xE4400052, P, 1, 1, WdiPropertySetAddPmProtocolOffload, nullptr, nullptr},
    {0xE4400053, P, 1, 1, WdiPropertySetRemovePmProtocolOffload, nullptr, nullptr},
    {0xE4400058, P, 1, 1, WdiPropertyGetPmProtocolOffload, nullptr, nullptr},
    {0xE4400029, P, 1, 1, WdiPropertySetNloHdlr, nullptr, nullptr},
    {0xE440004F, P, 1, 1, WdiPropertySetAddWolPattern, nullptr, nullptr},
    {0xE4400050, P, 1, 1, WdiPropertySetRemoveWolPattern, nullptr, nullptr},
    {0xE4400020, P, 1, 1, WdiPropertySetConnectionQuality, nullptr, nullptr},
    {0xE4400022, P, 1, 1, WdiPropertyGetStatistics, nullptr, nullptr},
    {0xE440004E, P, 1, 1, WdiPropertyGetAutoPowerSave, nullptr, nullptr},
    {0xE4400059, P, 1, 1, WdiPropertySetAdvertisementInformation, nullptr, nullptr},
    {0xE4400075, P, 1, 1, WdiPropertySetTcpOffloadParam, nullptr, nullptr},
    {0xE440007C, P, 1, 1, WdiPropertySetEncapOffload, nullptr, nullptr},
    {0xE4400063, P, 1, 1, WdiPropertySetAssocParameters, nullptr, nullptr},
    {0xE440005A, T, 1, 1, WdiTaskChangeOperationMode, nullptr, nullptr},
    {0xE4400005, T, 1, 1, WdiTaskP2pDiscoverHdlr, nullptr, WdiAbortTaskP2pDiscoverHdlr},
    {0xE4400009, T, 1, 1, WdiTaskP2pSendRequestActionHdlr, nullptr, WdiAbortTaskSendActionHdlr},
    {0xE440001A, P, 1, 1, WdiPropertySetP2pListenStateHdlr, nullptr, nullptr},
    {0xE440006C, P, 1, 1, WdiPropertyGetNextActionDiaglogTokenHdrl, nullptr, nullptr},
    {0xE440007B, P, 1, 1, WdiPropertySetWpsEnabled, nullptr, nullptr},
    {0xE440007D, P, 1, 1, WdiPropertySetEndDwellTime, nullptr, nullptr},
    {0xE4400077, P, 1, 1, WdiPropertyP2pStartBackgroundDiscovery, nullptr, nullptr},
    {0xE4400078, P, 1, 1, WdiPropertyP2pStopBackgroundDiscovery, nullptr, nullptr},
    {0xE4400080, P, 1, 1, WdiPropertySetNeighborReportEntries, nullptr, nullptr},
    {0xE4400011, T, 1, 1, WdiTaskSendAssocRespHdlr, nullptr, nullptr},
    {0xE440000A, T, 1, 1, WdiTaskP2pSendResponseActionHdlr, nullptr, WdiAbortTaskSendActionHdlr},
    {0xE440007F, P, 1, 1, WdiPropertySetFTParams, nullptr, nullptr},
};

#undef P
#undef T

// Splits the OID into a base and a one-byte id and looks the id up in the task set. Id 0x5C is
// accepted without having a row in the table, so TRUE does not promise a handler.
BOOLEAN MpOidIsWdiTask(ULONG Oid) {
  // The upper 24 bits must match as well: 0xE4400111 has the low byte of a task, 0x11, but masks
  // to 0xE4400100 and not to the 0xE4400000 of the table's OIDs.
  if ((Oid & 0xFFFFFF00u) != OID_WDI_BASE) return FALSE;
  ULONG id = Oid & 0xFFu;
  // Ids 0x03 and 0x10 lie in the gaps beside the ranges and are not tasks.
  return (id >= 0x01 && id <= 0x02) || (id >= 0x04 && id <= 0x0F) || id == 0x11 || id == 0x5A || id == 0x5C ||
         id == 0x64 || id == 0x66 || id == 0x69;
}

BOOLEAN MpOidIsWdiProperty(ULONG Oid) {
  if ((Oid & 0xFFFFFF00u) != OID_WDI_BASE) return FALSE;
  ULONG id = Oid & 0xFFu;
  // This set shares no id with the task set: the range 0x55 to 0x59 stops just before task 0x5A,
  // for example. Widening a range can break that and make one OID both kinds. Ids 0x18, 0x2F and
  // 0x61 are accepted here without a row in the table.
  return id == 0x13 || (id >= 0x18 && id <= 0x1A) || (id >= 0x1C && id <= 0x20) || id == 0x22 || id == 0x24 ||
         id == 0x25 || id == 0x29 || id == 0x2E || id == 0x2F || id == 0x4B || (id >= 0x4D && id <= 0x53) ||
         (id >= 0x55 && id <= 0x59) || id == 0x5D || id == 0x61 || id == 0x63 || id == 0x6C || id == 0x75 ||
         id == 0x77 || id == 0x78 || (id >= 0x7B && id <= 0x7D) || id == 0x7F || id == 0x80;
}

ULONG MpOidIsWdiOid(PADAPTER, ULONG Oid) { return (MpOidIsWdiTask(Oid) || MpOidIsWdiProperty(Oid)) ? 1u : 0u; }
