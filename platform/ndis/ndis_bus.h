// Bus data of the miniport's device (PCI configuration space), as NDIS gives it to the driver.
#pragma once

#include "platform/ndis/ndis.h"

#define PCI_WHICHSPACE_CONFIG 0x0u
#define PCI_CONFIGURATION_SPACE_SIZE 256u

// Copies up to Length bytes of the adapter's configuration space from Offset; returns the bytes copied (0 for an
// adapter without a configuration space or an offset beyond it).
ULONG NdisMGetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length);
// Writes into the configuration space; returns the bytes written.
ULONG NdisMSetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length);

// Slot information: the same configuration space, for drivers that read it through the slot calls (the slot
// number is not used: a miniport has one device).
ULONG NdisReadPciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset, PVOID Buffer,
                                 ULONG Length);
ULONG NdisWritePciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG SlotNumber, ULONG Offset, PVOID Buffer,
                                  ULONG Length);
