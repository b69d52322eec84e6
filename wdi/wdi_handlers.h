// The handlers of the WDI command table. Each takes the command's record and returns an NDIS status.
#pragma once

#include "wdi/wdi_control.h"

// The open, close, port, disconnect, reset, scan, radio-state and operation-mode tasks and the connect and roam
// entries (wdi/wdi_port_tasks.cpp).
#define WDI_HANDLER_PORT_TASK_LIST(X) \
  X(WdiTaskOpenHdlr)                  \
  X(WdiTaskChangeOperationMode)       \
  X(WdiTaskCloseHdlr)                 \
  X(WdiTaskCreatePortHdlr)            \
  X(WdiTaskDeletePortHdlr)            \
  X(WdiTaskConnectHdlr)               \
  X(WdiTaskRoamHdlr)                  \
  X(WdiTaskDisconnectHdlr)            \
  X(WdiTaskDot11ResetHdlr)            \
  X(WdiTaskScanHdlr)                  \
  X(WdiTaskSetRadioHdlr)

// The task-abort property (wdi/wdi_abort.cpp); the abort handlers of the task rows are in wdi/oid_handlers.h.
#define WDI_HANDLER_ABORT_LIST(X) X(WdiAbortTaskHdlr)

// The IHV request property (wdi/oid_forward.cpp) and the adapter capabilities (wdi/adapter_caps.cpp).
#define WDI_HANDLER_IHV_LIST(X) X(WdiPropertyIhvRequestHdlr) X(WdiPropertyGetAdapterCapsHdlr)

// The connection-quality, statistics, offload, association-parameter and automatic power-save properties
// (wdi/wdi_properties.cpp).
#define WDI_HANDLER_PROPERTY_LIST(X)   \
  X(WdiPropertySetConnectionQuality) \
  X(WdiPropertyGetStatistics)        \
  X(WdiPropertySetTcpOffloadParam)   \
  X(WdiPropertySetEncapOffload)      \
  X(WdiPropertySetAssocParameters)   \
  X(WdiPropertyGetAutoPowerSave)

// The Wi-Fi Direct and action-frame tasks and properties (wdi/wdi_p2p.cpp).
#define WDI_HANDLER_P2P_LIST(X)                 \
  X(WdiTaskP2pDiscoverHdlr)                     \
  X(WdiTaskP2pSendRequestActionHdlr)            \
  X(WdiTaskP2pSendResponseActionHdlr)           \
  X(WdiTaskSendRequestActionHdlr)               \
  X(WdiTaskSendResponseActionHdlr)              \
  X(WdiPropertySetAdvertisementInformation)     \
  X(WdiPropertySetP2pListenStateHdlr)           \
  X(WdiPropertyGetNextActionDiaglogTokenHdrl)   \
  X(WdiPropertySetWpsEnabled)                   \
  X(WdiPropertyP2pStartBackgroundDiscovery)     \
  X(WdiPropertyP2pStopBackgroundDiscovery)

// The access point's start, stop and association-response tasks (wdi/wdi_ap_tasks.cpp).
#define WDI_HANDLER_AP_LIST(X) X(WdiTaskStartApHdlr) X(WdiTaskStopApHdlr) X(WdiTaskSendAssocRespHdlr)

// The fast-transition parameters, the neighbour report and the end of the port's dwell time
// (wdi/wdi_roam_properties.cpp).
#define WDI_HANDLER_DWELL_LIST(X) \
  X(WdiPropertySetFTParams) X(WdiPropertySetNeighborReportEntries) X(WdiPropertySetEndDwellTime)

// The key, exemption, multicast and filter properties (wdi/key_properties.cpp).
#define WDI_HANDLER_KEY_LIST(X)              \
  X(WdiPropertySetPrivacyExemptionList)      \
  X(WdiPropertySetMulticastList)             \
  X(WdiPropertySetAddCipherKeys)             \
  X(WdiPropertySetDeleteCipherKeys)          \
  X(WdiPropertySetDefaultKeyId)              \
  X(WdiPropertySetReceivePacketFilter)

// The power and adapter-configuration properties (wdi/power_properties.cpp).
#define WDI_HANDLER_POWER_LIST(X) X(WdiPropertySetPowerHdlr) X(WdiPropertySetAdapterConfigHdlr)
// The receive-coalescing, protocol-offload, wake-pattern and network-list-offload properties
// (wdi/wake_properties.cpp).
#define WDI_HANDLER_WAKE_LIST(X)                                                                            \
  X(WdiPropertySetAddPmProtocolOffload) X(WdiPropertySetRemovePmProtocolOffload) X(WdiPropertyGetPmProtocolOffload) \
  X(WdiPropertySetAddWolPattern) X(WdiPropertySetRemoveWolPattern) X(WdiPropertySetNloHdlr)                          \
  X(WdiPropertySetReceiveCoalescing) X(WdiPropertySetClearReceiveCoalescing)                                         \
  X(WdiPropertyGetReceiveCoalescingMatchCount)

#define WDI_HANDLER_LIST(X) WDI_HANDLER_POWER_LIST(X) WDI_HANDLER_WAKE_LIST(X) WDI_HANDLER_PORT_TASK_LIST(X) WDI_HANDLER_ABORT_LIST(X) WDI_HANDLER_IHV_LIST(X) WDI_HANDLER_PROPERTY_LIST(X) \
  WDI_HANDLER_P2P_LIST(X) WDI_HANDLER_AP_LIST(X) WDI_HANDLER_KEY_LIST(X) WDI_HANDLER_DWELL_LIST(X)

#define WDI_DECLARE_HANDLER(name) NDIS_STATUS name(PWDI_PENDING_CMD Cmd);
WDI_HANDLER_LIST(WDI_DECLARE_HANDLER)
#undef WDI_DECLARE_HANDLER
