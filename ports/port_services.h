// What the driver core uses of the port layer and the NIC layer. The real port and NIC layers implement these;
// until they land, ports/nic_seams.cpp and ports/port_seams.cpp stand in for them.
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_device.h"

struct _NIC;
typedef struct _NIC NIC, *PNIC;
typedef struct _MP_PORT MP_PORT, *PMP_PORT;

// ----- NIC ------------------------------------------------------------------------------------------------------
NDIS_STATUS Hw11AllocateNic(NDIS_HANDLE MiniportAdapterHandle, PNIC* Nic, PADAPTER Adapter);
VOID Hw11FreeNic(PNIC Nic);
// 0, or a status with an error-log code and value for the caller.
NDIS_STATUS Hw11ReadNicPciConfig(PNIC Nic, PULONG ErrorCode, PULONG ErrorValue);
// 0 when the descriptor was used, 0x00010003 when it is not needed, another status on failure.
NDIS_STATUS Hw11ParseResource(PNIC Nic, PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor);
NDIS_STATUS Hw11InitializeNic(PNIC Nic, PVOID NicGroup, PVOID BoardGroup, PVOID ProtocolGroup);
NDIS_STATUS Hw11WakeTarget(PNIC Nic);
VOID Hw11SetSwRadioState(PNIC Nic, BOOLEAN On);
BOOLEAN Hw11GetHwRadioState(PNIC Nic);
BOOLEAN Hw11GetSwRadioState(PNIC Nic);
// PCIe removal (firmware-layer teardown), management-frame pool and DMA resources.
VOID Hw11ReleaseTxMmpdus(PNIC Nic);
VOID Hw11Pause(PNIC Nic);
VOID Hw11OnSurpriseRemoval(PNIC Nic, ULONG Flags);
VOID Hw11ShutdownNic(PNIC Nic);
// The NIC's offload device record, which begins with the radio record.
PVOID Hw11GetScn(PNIC Nic);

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

// Reset-start flag of a radio-off notification after restart.
#define MP_PORT_RESET_START_RADIO_ON 0x2000u
