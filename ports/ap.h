// The access-point role part: `ACCESS_POINT`, the record behind the `MP_PORT` header of the soft access point
// (EXTAP_PORT, EXTAP2_PORT) and the Wi-Fi Direct group owner (WFDGO_PORT). The role code that runs it is the
// `Ap11` family of ports/port_roles.h; WDI control reads the desired channel and band it asked for here.
#pragma once

#include "ports/port.h"

struct _MP_WORK_ITEM;

// Pool tag of the access-point record.
#define AP_RECORD_TAG VK_TAG('C', 'v', 'n', '8')

// ApState (read and written with interlocked operations only).
#define AP_STATE_ALLOCATED (-1)  // after allocation, and after the vap is made again on resume
#define AP_STATE_STOPPED 0
#define AP_STATE_STARTING 1
#define AP_STATE_STARTED 2
#define AP_STATE_STOPPING 3

typedef struct _ACCESS_POINT {
  MP_PORT Port;
  volatile LONG ApState;
  USHORT ApChannel;  // IEEE number kept across target-assert recovery and power transitions
  // Bookkeeping of the access point's own scans.
  volatile LONG ApScanInProgress;
  ULONGLONG ApScanRequestId;
  NDIS_SPIN_LOCK ApScanLock;
  ULONG ApScanFlags;
  USHORT ApScanRequestorId;
  ULONG ApScanId;
  struct _MP_WORK_ITEM* StopApWorkItem;
  volatile LONG StopApEventPending;  // 1 from an accepted AP-stopped event until its work item finished
  PVOID P2pGoHandle;                 // group owners only
  UCHAR DesiredChannel;              // 0: none asked for
  ULONG DesiredBand;                 // 1 when DesiredChannel is a 2.4-GHz channel
  ULONG GroupStartParams;
  ULONG DeferredVdev;  // soft AP: the vap is made without a firmware vdev until the AP starts
} ACCESS_POINT, *PACCESS_POINT;

inline PACCESS_POINT MP_GET_AP(PMP_PORT Port) { return reinterpret_cast<PACCESS_POINT>(Port); }

// The port types that carry the access-point record.
inline bool MpPortIsAccessPoint(const MP_PORT* Port) {
  return Port != nullptr &&
         (Port->PortType == EXTAP_PORT || Port->PortType == WFDGO_PORT || Port->PortType == EXTAP2_PORT);
}

// The channel WDI control asks the access point to start on, and whether it is a 2.4-GHz channel.
VOID Ap11SetDesiredChan(PMP_PORT Port, UCHAR Channel, ULONG Band);
