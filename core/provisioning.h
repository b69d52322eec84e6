// Reader of the device provisioning partition: the size and the whole content of an item file
// "\DosDevices\C:\DPP\<folder>\<file>" (board calibration data, MAC addresses).
#pragma once

#include "platform/kernel/kernel.h"

#define DPP_PATH_CHARS 260u
#define DPP_PATH_TAG VK_TAG('Z', 'P', 'D', '0')

// Result codes.
#define DPP_SUCCESS 0u
#define DPP_PATH_TOO_LONG 2u
#define DPP_OPEN_FAILED 3u
#define DPP_READ_FAILED 4u
#define DPP_SIZE_FAILED 7u
#define DPP_INVALID_ARGUMENT 9u
#define DPP_NO_MEMORY 10u

// Builds "\DosDevices\C:\DPP\" [folder "\"] file into Destination (DPP_PATH_CHARS characters, always terminated);
// DPP_PATH_TOO_LONG leaves the cut path.
ULONG DppBuildItemPath(PWCHAR Destination, PCWSTR Folder, PCWSTR File);
// The low 32 bits of the item's size.
ULONG GetDPPItemSize_KMDF(PVOID Device, PULONG Size, PCWSTR Folder, PCWSTR File);
// Reads the item from offset 0 into Buffer: exactly Length bytes, or DPP_READ_FAILED when the file holds fewer.
ULONG GetDPP_KMDF(PVOID Device, PVOID Buffer, ULONG Length, PCWSTR Folder, PCWSTR File);
