// The GNSS helper service: exports for the service host, and the routines the platform calls back.
#pragma once

#include "platform/user/radio_proxy.h"
#include "platform/user/winsvc.h"
#include "platform/user/wlanapi.h"

extern "C" {
VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
VOID WINAPI SvcCtrlHandler(DWORD control);
}

namespace gnss {

// The GNSS device interface class and the service's trace providers.
extern const GUID GUID_GNSS_DEVICE_INTERFACE;   // {3336E5E4-018A-4669-84C5-BD05F3BD368B}
extern const GUID GUID_GNSS_TRACE_CONTROL;      // {30EB435F-C9DA-4BA7-A1C2-E3049C1058FF}
extern const GUID GUID_GNSS_TRACE_CONTROL_2;    // {6C620503-7EB5-48D9-BD73-ACC000E67DC0}
extern const GUID GUID_GNSS_TRACE_MESSAGES;     // {161F9813-05F5-23B6-9A63-D0C80AC33490}

// The proxy's routines (called on the proxy's threads).
VOID CALLBACK RadioResultRoutine(HANDLE client, LONG resultCode, ULONG token, const void* data, DWORD length,
                                 PVOID context);
VOID CALLBACK RadioNotifyRoutine(HANDLE client, DWORD code, const void* data, DWORD length, PVOID context);
// The WLAN API's notification routine.
VOID WINAPI WlanNotification(PWLAN_NOTIFICATION_DATA data, PVOID context);

// Process-wide state of the service (registration state, emergency flag, last cell record sent, proxy client),
// back to its load-time values; for a host that runs the service more than once in one process (tests).
void ResetProcessState();
DWORD RegistrationStateForTest();
DWORD EmergencyFlagForTest();

}  // namespace gnss
