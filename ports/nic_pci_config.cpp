// PCI configuration space of the Wi-Fi device: the identity check, bus mastering, latency timer and cache-line
// size, the card-bus bridge workarounds, and the version values written after the firmware is up.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "platform/ndis/ndis_bus.h"
#include "platform/ndis/ndis_device.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"

namespace {

// Takes the level from the caller, so the quiet identity probe and the start-up path can log
// differently.
#define NIC_PCI_LOG(level, ...) MpLogPrint((level), "MP", nullptr, __VA_ARGS__)

// Covers the standard header fields read here, the highest being the subsystem id at bytes 46 and
// 47.
constexpr ULONG kConfigBytes = 64;
constexpr ULONG kUnusableDevice = 0xC0010006u;
// These values accompany an error code to tell which step failed, because the returned status is
// the same for each of them.
constexpr ULONG kReadFailure = 101, kWriteFailure = 102, kIdentityMismatch = 103, kBusMasterFailure = 104;
constexpr ULONG kConfigErrorCode = 0xC000138Bu;
constexpr ULONG kBusMasterErrorCode = 0x80001396u;
constexpr USHORT kCommandSet = 0x344;  // bus master, parity-error response, system-error enable, fast back-to-back
constexpr USHORT kCommandMwi = 0x10;
constexpr USHORT kBusMaster = 0x4;
constexpr UCHAR kLatencyTimer = 128;

// The chip vendor's PCI vendor id and the 28 devices of the family this driver serves.
constexpr USHORT kVendorId = 0x7731;
constexpr USHORT kDeviceIds[28] = {0x0003, 0x0006, 0x0007, 0x0008, 0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0016,
                                   0x0018, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020, 0x0023, 0x0024,
                                   0x0030, 0x0032, 0x0034, 0x003C, 0x003E, 0x0041, 0x0042, 0xABCD};

// PCI configuration fields are little-endian: bytes 0x31, 0x77 give 0x7731.
USHORT Get16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }

BOOLEAN Supported(USHORT vendor, USHORT device) {
  if (vendor != kVendorId) return FALSE;
  for (USHORT d : kDeviceIds) {
    if (d == device) return TRUE;
  }
  return FALSE;
}

// Reads the first 64 bytes; the bytes read (0 while surprise-removed).
ULONG ReadConfig(PNIC nic, UCHAR* config) {
  PADAPTER a = nic->sc_osdev->Adapter;
  // A missing adapter counts as present hardware, so the read also works before the adapter is
  // attached.
  if (a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) return 0;
  return NdisReadPciSlotInformation(nic->sc_osdev->NdisHandle, 0, 0, config, kConfigBytes);
}

// Returns the number of bytes written, and 0 once the device is surprise-removed, so callers
// detect failure by comparing with the length they asked for.
ULONG WriteConfig(PNIC nic, ULONG offset, PVOID data, ULONG length, BOOLEAN print) {
  PADAPTER a = nic->sc_osdev->Adapter;
  if (a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) return 0;
  if (print)
    NIC_PCI_LOG(0, "[configspace] %s: offset=%x, ucPciCommand=0x%x\n", "HwParsePciConfiguration", offset,
                *(PUCHAR)data);
  return NdisWritePciSlotInformation(nic->sc_osdev->NdisHandle, 0, offset, data, length);
}

// Records the specific cause in the system event log and hands back the one general status, so a
// caller can return its result directly.
NDIS_STATUS Fail(PNIC nic, ULONG code, ULONG value) {
  NdisWriteErrorLogEntry(nic->sc_osdev->NdisHandle, code, 1, value);
  return (NDIS_STATUS)kUnusableDevice;
}

}  // namespace

// A yes-or-no presence probe: it changes nothing on the device and leaves the fields of the device
// record alone.
BOOLEAN Hw11CheckPciConfigSpace(PNIC Nic) {
  if (Nic == nullptr || Nic->sc_osdev == nullptr) return FALSE;
  UCHAR config[kConfigBytes] = {};
  ULONG got = ReadConfig(Nic, config);
  // ReadConfig returns 0 for a removed device, which would look like a failed read; testing here
  // first leaves without that log message.
  if (Nic->sc_osdev->Adapter != nullptr && MpAdapterTestStatus(Nic->sc_osdev->Adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    return FALSE;
  }
  if (got < kConfigBytes) {
    NIC_PCI_LOG(0, "NdisReadPciSlotInformation failed. Number of bytes of Config info returned is %d\n", got);
    return FALSE;
  }
  if (!Supported(Get16(config), Get16(config + 2))) {
    NIC_PCI_LOG(0, "VendorID/DeviceID don't match - %x/%x\n", Get16(config), Get16(config + 2));
    return FALSE;
  }
  return TRUE;
}

// ErrorCode and ErrorValue are filled only for a short read or an identity mismatch. Failures
// inside HwParsePciConfiguration are written to the event log there, and the two outputs stay as
// the caller left them.
NDIS_STATUS Hw11ReadNicPciConfig(PNIC Nic, PULONG ErrorCode, PULONG ErrorValue) {
  UCHAR config[kConfigBytes] = {};
  ULONG got = ReadConfig(Nic, config);
  if (got < kConfigBytes) {
    NIC_PCI_LOG(1, "NdisReadPciSlotInformation failed. Number of bytes of Config info returned is %d\n", got);
    *ErrorCode = kConfigErrorCode;
    *ErrorValue = kReadFailure;
    return (NDIS_STATUS)kUnusableDevice;
  }
  // The identity must be settled before parsing, because HwParsePciConfiguration writes to the
  // device without checking what it is.
  if (!Supported(Get16(config), Get16(config + 2))) {
    NIC_PCI_LOG(1, "VendorID/DeviceID don't match - %x/%x\n", Get16(config), Get16(config + 2));
    *ErrorCode = kConfigErrorCode;
    *ErrorValue = kIdentityMismatch;
    return (NDIS_STATUS)kUnusableDevice;
  }
  NDIS_STATUS status = HwParsePciConfiguration(Nic, config, kConfigBytes);
  if (status != NDIS_STATUS_SUCCESS) NIC_PCI_LOG(1, "Failed Hw11ParsePciConfiguration. Status = 0x%08x\n", status);
  return status;
}

// The length is ignored, so the caller must supply at least 48 bytes. Both configuration groups
// must already be loaded, as they are used without a test.
NDIS_STATUS HwParsePciConfiguration(PNIC Nic, const UCHAR* config, ULONG) {
  PNIC_DEV dev = Nic->sc_osdev;
  PADAPTER a = dev->Adapter;
  dev->VendorId = Get16(config);
  dev->DeviceId = Get16(config + 2);
  dev->RevisionId = config[8];
  dev->SubsystemVendorId = Get16(config + 44);
  dev->SubsystemId = Get16(config + 46);
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  auto* g4 = (MpConfigGroup4*)MpGetConfigGroup(a, MP_REG_GROUP_NIC);
  BOOLEAN print = (g0->EnableRegisterAccessPrint & 1u) != 0;
  USHORT old = Get16(config + 4);
  // With an old value of 0x0017, clearing 0x10 gives 0x0007 and adding 0x344 gives 0x0347. The
  // configured cmdRegister bits are added last, so they can set the cleared bit again.
  USHORT command = (USHORT)(((old & ~kCommandMwi) | kCommandSet) | g4->cmdRegister);
  // When the firmware already enabled bus mastering the write is not verified; otherwise the new
  // value is written, read back and checked below.
  if (old & kBusMaster) {
    WriteConfig(Nic, 4, &command, 2, print);
  } else {
    NIC_PCI_LOG(1, "Bus master is not enabled by BIOS! usPciCommand=%x\n", old);
    ULONG n = WriteConfig(Nic, 4, &command, 2, print);
    if (n != 2) {
      NIC_PCI_LOG(1, "Writing to PCI bus failed! uResult=%d\n", n);
      return Fail(Nic, kConfigErrorCode, kWriteFailure);
    }
    // A write that reports two bytes does not prove the device kept the bit, so the register is
    // read again and bus mastering is tested in that value.
    USHORT back = 0;
    n = a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)
            ? 0
            : NdisReadPciSlotInformation(dev->NdisHandle, 0, 4, &back, 2);
    if (n != 2) {
      NIC_PCI_LOG(1, "Reading from PCI bus failed! ulResult=%d\n", n);
      return Fail(Nic, kConfigErrorCode, kReadFailure);
    }
    if (!(back & kBusMaster)) {
      NIC_PCI_LOG(1, "Failed to enable bus master! usPciCommand=%x\n", back);
      return Fail(Nic, kBusMasterErrorCode, kBusMasterFailure);
    }
  }
  NIC_PCI_LOG(1, "Bus master is enabled. usPciCommand=%x\n", command);
  UCHAR latency = kLatencyTimer;
  if (WriteConfig(Nic, 13, &latency, 1, print) != 1) {
    NIC_PCI_LOG(1, "Failed to program latency timer! ucPciCommand=%x\n", latency);
    return Fail(Nic, kBusMasterErrorCode, kBusMasterFailure);
  }
  // Optional, because the scan goes through legacy I/O ports and covers devices other than this
  // one.
  if (g4->pciDetectEnable) pciBusDetect(Nic);
  // This tests the copy read before pciBusDetect ran. A line size that ricohCompatibility has just
  // cleared was nonzero in that copy, so it is not filled in again here.
  if (config[12] == 0) {
    // A configured size of zero falls back to 1, so that the register is not left at zero for want
    // of a setting.
    UCHAR line = g4->pciCacheLineSize != 0 ? (UCHAR)g4->pciCacheLineSize : 1;
    WriteConfig(Nic, 12, &line, 1, print);
    dev->CacheLineSize = line;
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- Card-bus bridge workarounds ---------------------------------------------------------------------------------

namespace {
constexpr uintptr_t kConfigAddressPort = 0xCF8, kConfigDataPort = 0xCFC;
// Bit 31 enables the configuration cycle, and each step of 256 selects the next function. Index
// 256 gives 0x80010000, the start of bus 1.
constexpr ULONG kFirstAddress = 0x80000000u, kAddresses = 768, kAddressStep = 256;  // buses 0 to 2

ULONG ReadLegacy(ULONG address) {
  // The address port selects the register that the data port then exposes, so the order of these
  // two accesses is fixed.
  WRITE_PORT_ULONG((PULONG)kConfigAddressPort, address);
  return READ_PORT_ULONG((PULONG)kConfigDataPort);
}
}  // namespace

// Walks the functions of three buses and lets the matching vendor routine apply its workaround.
// The result is 1 if at least one routine reported success, however many did.
ULONG pciBusDetect(PNIC Nic) {
  NIC_PCI_LOG(1, "> %s\n", "pciBusDetect");
  ULONG applied = 0;
  for (ULONG i = 0; i < kAddresses; i++) {
    ULONG address = kFirstAddress + i * kAddressStep;
    ULONG id = ReadLegacy(address);
    // The first register holds the vendor in its low half: 0x04781180 means vendor 0x1180, device
    // 0x0478. An absent function reads as all ones and matches no vendor below.
    USHORT vendor = (USHORT)id, device = (USHORT)(id >> 16);
    if (vendor == 0x1180) applied |= ricohCompatibility(Nic, device, address);
    if (vendor == 0x1217) applied |= o2microCompatibility(Nic, device, address);
    if (vendor == 0x1524) applied |= eneCompatibility(Nic, device, address);
  }
  NIC_PCI_LOG(1, "< %s\n", "pciBusDetect");
  return applied != 0 ? 1 : 0;
}

// The bridge only triggers the workaround; the register changed is the cache-line size of the
// Wi-Fi device itself, hence the unused address. The result is 1 for this controller even if the
// size was already zero.
ULONG ricohCompatibility(PNIC Nic, USHORT DeviceId, ULONG) {
  if (DeviceId != 0x0478) return 0;
  NIC_PCI_LOG(1, "%s: Enabling Ricoh 5L478 Controller workaround\n", "ricohCompatibility");
  UCHAR line = 0;
  PADAPTER a = Nic->sc_osdev->Adapter;
  BOOLEAN removed = a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED);
  if (!removed && NdisReadPciSlotInformation(Nic->sc_osdev->NdisHandle, 0, 12, &line, 1) == 1 && line != 0) {
    UCHAR zero = 0;
    NdisWritePciSlotInformation(Nic->sc_osdev->NdisHandle, 0, 12, &zero, 1);
  }
  return 1;
}

// Four models have bit 3 of a bridge register cleared through the legacy ports, while 0x7114 only
// changes a setting of this driver.
ULONG o2microCompatibility(PNIC Nic, USHORT DeviceId, ULONG Address) {
  if (DeviceId == 0x6832 || DeviceId == 0x6872 || DeviceId == 0x6933 || DeviceId == 0x6972) {
    // For a function at 0x80000800, device 0x6872 uses 0x800008D4 and the other three use
    // 0x80000894.
    ULONG reg = Address + (DeviceId == 0x6872 ? 0xD4 : 0x94);
    ULONG value = ReadLegacy(reg);
    WRITE_PORT_ULONG((PULONG)kConfigAddressPort, reg);
    // Writing back the value just read keeps the other bits: 0x0F becomes 0x07.
    WRITE_PORT_ULONG((PULONG)kConfigDataPort, value & ~0x8u);
    return 1;
  }
  if (DeviceId == 0x7114) {
    PADAPTER a = Nic->sc_osdev->Adapter;
    if (a != nullptr) ((MpConfigGroup4*)MpGetConfigGroup(a, MP_REG_GROUP_NIC))->singleWriteKC = 1;
    return 1;
  }
  NIC_PCI_LOG(1, "Unrecognizable O2 Micro continue on!\n");
  return 0;
}

// Writes zero to the two bytes at offset 0x40 of the Wi-Fi device, not of the bridge. Only a
// complete two-byte write counts as applied.
ULONG eneCompatibility(PNIC Nic, USHORT DeviceId, ULONG) {
  if (DeviceId != 0x1410 && DeviceId != 0x1421) {
    NIC_PCI_LOG(1, "Unrecognized ENE device: 0x%04x\n", DeviceId);
    return 0;
  }
  PADAPTER a = Nic->sc_osdev->Adapter;
  auto* g0 = a != nullptr ? (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL) : nullptr;
  USHORT zero = 0;
  if (g0 != nullptr && (g0->EnableRegisterAccessPrint & 1u)) {
    NIC_PCI_LOG(0, "[configspace] %s: offset=0x40, val=0x%x\n", "eneCompatibility", zero);
  }
  BOOLEAN removed = a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED);
  if (removed || NdisWritePciSlotInformation(Nic->sc_osdev->NdisHandle, 0, 0x40, &zero, 2) != 2) {
    NIC_PCI_LOG(1, "Unable to write to PCI config space!\n");
    return 0;
  }
  NIC_PCI_LOG(1, "Updated busconfig value for ENE device.\n");
  return 1;
}

// The revision comes from the device record, so HwParsePciConfiguration must have run before. Both
// strings are written on each call.
VOID Hw11WriteVersionValues(PADAPTER Adapter) {
  auto* nic = (PNIC)Adapter->pNic;
  char hw[48], fw[48];
  ULONG version = 0;
  // Without an offload context the version stays 0 and is written as "0".
  if (ol_cvn_softc* scn = ol_cvn_softc_of(Adapter)) ol_cvn_get_config_param(scn, 79, &version);
  std::snprintf(hw, sizeof(hw), "%lu", (unsigned long)version);
  // The high and low halves of the byte become major and minor: 0x21 gives "2.1".
  UCHAR rev = nic->sc_osdev->RevisionId;
  // Revision 0x30 is reported as 3.1.
  std::snprintf(fw, sizeof(fw), "%x.%x", rev >> 4, rev == 0x30 ? 1 : rev & 0xF);
  MpWriteRegistryString(Adapter->MiniportAdapterHandle, u"VkHwVersion", hw);
  MpWriteRegistryString(Adapter->MiniportAdapterHandle, u"VkFwVersion", fw);
}
