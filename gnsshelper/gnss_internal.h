// Internals of the GNSS helper service shared by its source files.
#pragma once

#include "gnsshelper/gnss_records.h"
#include "gnsshelper/gnss_service.h"

namespace gnss {

// One request the driver holds pending for the service.
struct RequestSlot {
  DWORD code;
  UCHAR* buffer;
  DWORD size;
  OVERLAPPED overlapped;
  HANDLE event;
  PTP_WAIT wait;
  PTP_WAIT_CALLBACK callback;
  bool inFlight;  // an I/O control on this overlapped structure has not completed yet
};

enum { SLOT_DATA = 0, SLOT_MBB = 1, SLOT_EMERGENCY = 2, SLOT_COUNT = 3 };

// A cellular data connection the service activated and has not deactivated yet.
struct CellularConnectionRecord {
  ULONG64 handle;
  DWORD kind;  // the connection manager's
  WCHAR description[kConnectionNameChars + 1];
};
// Connections kept at once; an activation beyond them is refused rather than forgotten.
constexpr DWORD kMaxCellularConnections = 16;

struct GNSS_CONTEXT {
  HANDLE driver;
  RequestSlot slots[SLOT_COUNT];
  PTP_WAIT cellWait;
  HANDLE stopEvent;
  HANDLE radioResultEvent;
  HANDLE emergencyResultEvent;
  HANDLE cellUpdateEvent;
  HANDLE cellResultEvent;
  // Every connection activated for the driver, the latest last: each can be deactivated by its handle.
  CellularConnectionRecord connections[kMaxCellularConnections];
  DWORD connectionCount;
  ULONG64 mbbHandle;
  UCHAR dataRequest[kRequestSize];
  UCHAR mbbRequest[kRequestSize];
  UCHAR emergencyRequest[kEmergencySize];
  DWORD driverOpened;
  DWORD radioCapability;
  DWORD radioClientStarted;
  HCMNOTIFICATION notification;
  HANDLE wlanClient;
  bool stopping;  // set when stop begins: no wait is armed and no request issued from then on
};

// Process-wide state; every field is guarded by `lock`.
struct GnssProcess {
  CRITICAL_SECTION lock;
  GNSS_CONTEXT* ctx;  // the running service's context, null outside a run
  SERVICE_STATUS_HANDLE statusHandle;
  DWORD checkPoint;
  TRACEHANDLE traceRegistration[2];
  TRACEHANDLE logger;
  HANDLE radioClient;
  HMODULE radioModule;
  LONG volatile tokenCounter;
  ULONG configToken, capsToken, capRecordToken, registrationToken, cellToken, emergencyToken;
  UCHAR config[kConfigSize];
  UCHAR caps[kCapsSize];
  UCHAR capRecord[kCapRecordSize];
  UCHAR registration[kRegistrationRecordSize];
  UCHAR cellInfo[kCellInfoSize];
  bool cellInfoValid;
  UCHAR emergencyAnswer;
  UCHAR emergencyRecord[kEmergencyRecordSize];
  CellValues lastCell;
  DWORD registrationState;
  DWORD emergencyFlag;
};
GnssProcess& G();

// Debug lines: "GNSSHELPER-SERVICE::L<message>\n" (message at most 511 characters).
void DebugLine(const char* format, ...);
void Trace(USHORT number);

// Driver requests.
void ArmRequest(GNSS_CONTEXT* ctx, int slot);  // under the lock
bool SendToDriver(GNSS_CONTEXT* ctx, DWORD code, const void* data, DWORD size);  // under the lock
void CloseDriverHandle(GNSS_CONTEXT* ctx);  // under the lock

// Radio-interface client.
void StartRadioClient(GNSS_CONTEXT* ctx);
bool IsDeviceInEmergency(GNSS_CONTEXT* ctx);
void SendNoCellRecord(GNSS_CONTEXT* ctx);  // under the lock
VOID CALLBACK CellUpdateCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT);

// Wi-Fi scan reports.
void StartWlanClient(GNSS_CONTEXT* ctx);
void StopWlanClient(GNSS_CONTEXT* ctx);

constexpr DWORD kResultWaitMs = 3000;

}  // namespace gnss
