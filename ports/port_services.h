// What the driver core and the transport use of the port layer and the NIC layer. The NIC layer's records and
// lifecycle are ports/nic.cpp and ports/nic_pci_config.cpp; the operations still marked as seams stand in
// (ports/nic_seams.cpp, ports/port_seams.cpp) until their owners land.
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_device.h"
#include "ports/nic.h"
typedef struct _MP_PORT MP_PORT, *PMP_PORT;

// ----- NIC ------------------------------------------------------------------------------------------------------
NDIS_STATUS Hw11AllocateNic(NDIS_HANDLE MiniportAdapterHandle, PNIC* Nic, PADAPTER Adapter);
VOID Hw11FreeNic(PNIC Nic);
// 0, or a status with an error-log code and value for the caller.
NDIS_STATUS Hw11ReadNicPciConfig(PNIC Nic, PULONG ErrorCode, PULONG ErrorValue);
// 0 when the descriptor was used, 0x00010003 when it is not needed, another status on failure.
NDIS_STATUS Hw11ParseResource(PNIC Nic, PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor);
// The last argument is handed to the offload attach (the 802.11 configuration group).
NDIS_STATUS Hw11InitializeNic(PNIC Nic, PVOID NicGroup, PVOID BoardGroup, PVOID InitArgument);
NDIS_STATUS Hw11WakeTarget(PNIC Nic);
VOID Hw11HaltNic(PNIC Nic, BOOLEAN EnableWow);
VOID Hw11SuspendNic(PNIC Nic);
NDIS_STATUS Hw11ResumeNic(PNIC Nic);
VOID Hw11SetSwRadioState(PNIC Nic, BOOLEAN On);
BOOLEAN Hw11GetHwRadioState(PNIC Nic);
BOOLEAN Hw11GetSwRadioState(PNIC Nic);
// PCIe removal (firmware-layer teardown), management-frame pool and DMA resources.
VOID Hw11ReleaseTxMmpdus(PNIC Nic);
ULONG Hw11ReleaseTxResources(PNIC Nic);
VOID Hw11ConfigureFwDebugLog(PADAPTER Adapter, PVOID DebugLogConfig);
VOID Hw11Pause(PNIC Nic);
VOID Hw11OnSurpriseRemoval(PNIC Nic, ULONG Flags);
VOID Hw11ShutdownNic(PNIC Nic);
// The NIC's offload device record, which begins with the radio record (null before the PCIe device exists).
PVOID Hw11GetScn(PNIC Nic);
// Wake-on-wireless flags of the NIC (0: no wake-on-wireless feature).
ULONG Hw11GetWowFlags(PNIC Nic);

// ----- PCI configuration space ---------------------------------------------------------------------------------
// 1 for a supported device whose configuration space reads whole; 0 otherwise (and while surprise-removed).
BOOLEAN Hw11CheckPciConfigSpace(PNIC Nic);
NDIS_STATUS HwParsePciConfiguration(PNIC Nic, const UCHAR* Configuration, ULONG Length);
ULONG pciBusDetect(PNIC Nic);
// The card-bus bridge workarounds pciBusDetect applies (1 when applied); `address` is the bridge's legacy
// configuration address.
ULONG ricohCompatibility(PNIC Nic, USHORT DeviceId, ULONG Address);
ULONG o2microCompatibility(PNIC Nic, USHORT DeviceId, ULONG Address);
ULONG eneCompatibility(PNIC Nic, USHORT DeviceId, ULONG Address);
VOID Hw11WriteVersionValues(PADAPTER Adapter);

// ----- NAN relay ------------------------------------------------------------------------------------------------
NDIS_STATUS MpNanInit(PADAPTER Adapter);
VOID MpNanDeInit(PADAPTER Adapter);

// ----- Ports ----------------------------------------------------------------------------------------------------
VOID Port11CancelScan(PMP_PORT Port, ULONG Option, ULONG Flag);
NDIS_STATUS Port11NotifyResetStart(PMP_PORT Port, ULONG Flags);
VOID Port11OnSurpriseRemoval(PMP_PORT Port);
VOID Port11NotifyShutdown(PMP_PORT Port);
VOID Port11TerminatePort(PMP_PORT Port);
VOID Port11FreePortByType(PMP_PORT Port);
// Gives the port its four band states (802.11b, a, g, n; non-zero when the band is enabled).
VOID Port11SetBandStates(PMP_PORT Port, BOOLEAN B, BOOLEAN A, BOOLEAN G, BOOLEAN N);
// When the port waits for this vap event, signals the port's wait event.
VOID Port11SignalVapEvent(PMP_PORT Port, ULONG VapEvent);

// Target recovery: the port hears that the target asserted, is suspended by its type, hears the power state of the
// resumed NIC, and hears that the recovery ended (the port re-creates what it ran).
VOID Port11OnTargetAssertStart(PMP_PORT Port);
VOID Port11SuspendPortByType(PMP_PORT Port);
VOID Port11NotifyPowerState(PMP_PORT Port);
VOID Port11OnTargetAssertEnd(PMP_PORT Port);
// Reset of the port's 802.11 state (the adapter's internal reset): waits for deferred operations and the vdev-start
// response, the reset notifications, the vap the port runs (null: none) and vap events.
VOID Port11WaitForDeferredOperations(PMP_PORT Port, ULONG Kind);
VOID Port11WaitVdevStartResponse(PMP_PORT Port);
VOID Port11ResetStart(PMP_PORT Port);
VOID Port11ResetEnd(PMP_PORT Port);
VOID Port11NotifyVapEvent(PMP_PORT Port, ULONG VapEvent);
struct ieee80211_vap* Port11GetVap(PMP_PORT Port);
ULONG Port11GetPortType(PMP_PORT Port);
// Whether the port waits for this vap event (the hang check leaves a port alone while it waits for its vap's stop).
BOOLEAN Port11WaitsForVapEvent(PMP_PORT Port, ULONG VapEvent);
// The station finishes an association left pending by the recovery.
VOID Sta11WaitForAssocFinish(PADAPTER Adapter);
// Target recovery of the NIC: suspend, resume with a fresh download and re-attach, then restore the ports.
NDIS_STATUS Hw11ResetNic(PNIC Nic, BOOLEAN WaitForOids);

// Reset-start flag of a radio-off notification after restart.
#define MP_PORT_RESET_START_RADIO_ON 0x2000u
