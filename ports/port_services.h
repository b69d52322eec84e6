// What the driver core and the transport use of the port layer and the NIC layer: the NIC layer's records and
// lifecycle (ports/nic.cpp, ports/nic_pci_config.cpp), its accessors (ports/nic_accessors.cpp) and the port entry
// points (ports/port.h).
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_device.h"
#include "ports/nic.h"
#include "ports/port.h"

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

// ----- NAN relay (ports/nan.cpp) --------------------------------------------------------------------------------------
NDIS_STATUS MpNanInit(PADAPTER Adapter);
VOID MpNanDeInit(PADAPTER Adapter);
// A request holding a copy of the platform's message (null when it cannot be carried or allocated); queued at the
// tail; the queue pushed to the firmware up to the outstanding limit.
PVOID MpNanAllocMsg(PADAPTER Adapter, const VOID* Data, ULONG Length);
VOID MpNanQueueRequest(PADAPTER Adapter, PVOID Request);
VOID MpNanPushQueue(PADAPTER Adapter);
// A message of the firmware to the platform as a media-specific status indication.
NDIS_STATUS MpNanIndicateRawMsg(PADAPTER Adapter, const UCHAR* Message, ULONG Length);

// ----- Ports (ports/port.h) ------------------------------------------------------------------------------------------
// The port scan control (ports/sta_scan.cpp): cancels the port's scans by port type.
NDIS_STATUS Port11CancelScan(PMP_PORT Port, ULONG Option, ULONG Flag);

// Waits, on the kernel clock and at passive level, up to 400 ms for port 0's running association to reach its result.
VOID Sta11WaitForAssocFinish(PADAPTER Adapter);
// Target recovery of the NIC: suspend, resume with a fresh download and re-attach, then restore the ports.
NDIS_STATUS Hw11ResetNic(PNIC Nic, BOOLEAN WaitForOids);

// Reset-start flag of a radio-off notification after restart.
#define MP_PORT_RESET_START_RADIO_ON 0x2000u
