// The adapter's lifecycle: allocation with its configuration overrides and release, open and close of the control
// path, the restart/dump service registration, pause and restart, PnP events, surprise removal and shutdown.
// The platform enters through the WDI handlers of core/miniport_handlers.h; the routines here are what the
// driver's own subsystems call.
#pragma once

#include "core/adapter.h"
#include "core/os_services.h"
#include "platform/ndis/ndis_device.h"

// ----- Allocation and release -------------------------------------------------------------------------------------
#define MP_ADAPTER_TAG VK_TAG('C', 'v', 'n', 'M')
#define MP_ADAPTER_ALLOCATION_SIZE 78200u
#define MP_PCI_REAL_BUFFER_MIN 10240u
#define MP_FW_EVENT_RECORD_COUNT 256u
#define MP_FW_EVENT_RECORD_SIZE 1500u
#define MP_FW_EVENT_DESCRIPTOR_SIZE 16u
#define MP_CHECK_FOR_HANG_SECONDS 2u
#define MP_NDIS_VERSION_630 0x6001Eu
#define MP_NLO_MODE_DEFAULT 3u
#define MP_STA_SCAN_SETTING 2u
#define MP_STATUS_RESOURCE_NOT_USED ((NDIS_STATUS)0x00010003L)
// Error-log values of a missing or conflicting hardware resource.
#define MP_RESOURCE_ERROR_PORT 103u
#define MP_RESOURCE_ERROR_NO_INTERRUPT 107u
#define MP_RESOURCE_ERROR_NO_MEMORY 108u

// A firmware event recorder descriptor: where its buffer is and how much it holds.
typedef struct _MP_FW_EVENT_DESCRIPTOR {
  PUCHAR Buffer;
  ULONG Length;
  ULONG Reserved;
} MP_FW_EVENT_DESCRIPTOR, *PMP_FW_EVENT_DESCRIPTOR;
static_assert(sizeof(MP_FW_EVENT_DESCRIPTOR) == MP_FW_EVENT_DESCRIPTOR_SIZE, "recorder descriptors are 16 bytes");

PADAPTER WdiAllocateAdapter(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                            PNDIS_MINIPORT_INIT_PARAMETERS InitParameters);
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE MiniportAdapterHandle, PADAPTER* Adapter);
NDIS_STATUS MpReadStaticOverrides(PADAPTER Adapter, ULONG ConfigGroup);
NDIS_STATUS MpReadMiniportDriverDWORDValueKey(PADAPTER Adapter, PCWSTR ValueName, PULONG Value);
NDIS_STATUS MpCreateWdfDevice(PADAPTER Adapter);
VOID MpDeleteWdfDevice(PADAPTER Adapter);
NDIS_STATUS MpAddAdapterResources(PADAPTER Adapter, PNDIS_RESOURCE_LIST Resources, PULONG ErrorCode,
                                  PULONG ErrorValue);
VOID MpFreeAdapter(PADAPTER Adapter);

// ----- Open and close ---------------------------------------------------------------------------------------------
NDIS_STATUS WdiInitializeCntl(PADAPTER Adapter);
NDIS_STATUS WdiDeinitializeCntl(PADAPTER Adapter);
NDIS_STATUS MpInitializeAdapter(PADAPTER Adapter);
// Takes from the started radio its bands and, when it has no P2P support, turns the adapter's P2P ports off.
VOID MpAdoptRadioCapabilities(PADAPTER Adapter);
// Copies the configuration's Wi-Fi Direct settings into the radio.
VOID MpApplyWfdSettings(PADAPTER Adapter);
NDIS_STATUS MpInitializePhyTypes(PADAPTER Adapter);
VOID MpTerminateNic(PADAPTER Adapter);
struct ieee80211_radio;
typedef struct ieee80211_radio ieee80211_radio;
// The handler of the adapter's radio-level vap event table; the OS handle is the vap's port.
void Mp11VapEvent(PVOID Context, ieee80211_radio* Radio, PVOID Port, ULONG VapEvent);
VOID MpRadioStateChangeCallback(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2, PVOID SystemArgument3);
struct _MP_PORT;
struct ieee80211_vap;
// Registers a port whose vap was just created with the vap's data-path vdev and keeps the vdev's transmit entry
// points in the port; 0, or 0xC0000001 when the vap has no vdev. The port layer calls it.
NDIS_STATUS MpInitializeVapTxrx(struct _MP_PORT* Port, struct ieee80211_vap* Vap);

// Close gives up waiting for a target recovery after this many 100-ms sleeps, and for the last adapter reference
// after this many 2-s waits, logging that it goes on.
#define MP_CLOSE_RECOVERY_WAIT_STEP_MS 100u
#define MP_CLOSE_RECOVERY_WAIT_STEPS 300u
#define MP_CLOSE_REFCOUNT_WAIT_MS 2000u
#define MP_CLOSE_REFCOUNT_WAITS 15u

// ----- Restart/dump service registration --------------------------------------------------------------------------
#define MP_DUMP_AREA_PHYSICAL 0xEF00000ull
#define MP_DUMP_AREA_LENGTH 0x280000u
#define MP_DUMP_AREA_PAGES 0x280u
#define MP_SXR_CLIENT_NAME "KNXS_WLAN"
#define MP_SXR_CLIENT_TEXT "1"
#define MP_SXR_STATE_REGISTERED 6u
#define MP_SXR_STATE_SHUTDOWN_A 2u
#define MP_SXR_STATE_SHUTDOWN_B 3u
#define MP_SXR_STATE_COLLECT_MMIO 8u
extern const GUID MpSxrClientGuid;  // {E5BDC46A-7C8C-441D-BDC7-0093BEC8DA70}

NDIS_STATUS PrepareSXRInterface(PADAPTER Adapter);
ULONG MpRegisterSXR(PADAPTER Adapter);
VOID MpUnRegisterSXR();
VOID MpReleaseCrashDumpArea(PADAPTER Adapter);
VOID WlanMemoryReleaseCallback(PVOID Context);
ULONG WlanSxrAppStateNotificationCallback(PVOID Context, ULONG StateId, PVOID StateRecord);
VOID CollectSSRDumpFile();

// ----- Pause, restart, surprise removal ------------------------------------------------------------------------------
NDIS_STATUS MPPauseRoutine(PADAPTER Adapter, BOOLEAN Wait);
NDIS_STATUS MPRestartRoutine(PADAPTER Adapter);
NDIS_STATUS MPPauseInternal(PADAPTER Adapter);
NDIS_STATUS MPRestartInternal(PADAPTER Adapter);
VOID MpOnSurpriseRemoval(PADAPTER Adapter);
// The pause count without the pause's state changes: the first holder drains the send completions, mappings and
// receive indications in flight (without the pause's first settling sleep); the last one out restores their base
// references and re-arms the drain events (TRUE then).
VOID MpPauseCountEnter(PADAPTER Adapter);
BOOLEAN MpPauseCountLeave(PADAPTER Adapter);

#define MP_PAUSE_DRAIN_SLEEP_MS 10u
#define MP_REMOVAL_WORKITEM_SLEEP_US 100u
#define MP_REMOVAL_WORKITEM_SLEEPS 1000u
#define MP_REMOVAL_DUMP_SLEEP_MS 100u
#define MP_REMOVAL_DUMP_SLEEPS 20u

// ----- Adapter status indications (wdi/adapter_indications.cpp) ---------------------------------------------------
NDIS_STATUS MpWdiIndicateRadioStatus(PADAPTER Adapter);
VOID MpIndicatePHYState(PADAPTER Adapter, ULONG PortNumber);

// ----- Hang diagnosis (core/hang_diagnose.cpp) ---------------------------------------------------------------------
VOID MPWdiCompleteHangingCommand(PADAPTER Adapter);

// Sleeps the calling thread (passive level) for this many milliseconds.
VOID MpSleepMs(ULONG Milliseconds);
