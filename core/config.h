// Registry configuration of the Wi-Fi driver: the configuration record filled from the adapter's parameters key
// by a table-driven reader (defaults for missing, wrong-typed or out-of-range values), the accessor that maps a
// group index to its part of the record, the test values of the fixed service key, and the small table-driven
// writer that stores single values back.
#pragma once

#include <cstddef>

#include "core/config_values.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

struct _ADAPTER;

// ----- Value descriptors ---------------------------------------------------------------------------------------

// Descriptor types.
#define MP_REG_INTEGER 0u
#define MP_REG_HEX_INTEGER 1u
#define MP_REG_ANSI_STRING 2u  // writer only: the field holds a counted 8-bit string (ANSI_STRING)
#define MP_REG_STRING 3u
#define MP_REG_MAC_TEXT 4u
#define MP_REG_NETWORK_ADDRESS 5u
#define MP_REG_CONVERTER 6u

// Text values are converted through a buffer of this many 8-bit characters (terminator included); UTF-16 text of
// MP_REG_TEXT_MAX_WIRE_BYTES bytes or more is not used.
#define MP_REG_TEXT_BUFFER 133u
#define MP_REG_TEXT_MAX_WIRE_BYTES 266u
#define MP_REG_ADDRESS_LENGTH 6u

// Converter of a type-6 value: non-zero when the text was converted into the field.
typedef ULONG (*MP_REG_CONVERTER_FN)(PCUNICODE_STRING Text, PVOID Destination, ULONG Size);

typedef struct _MpRegEntry {
  UNICODE_STRING Name;
  ULONG Type;
  ULONG FieldOffset;  // inside the group's part of the record
  ULONG Size;         // field width in bytes (capacity, terminator included, for strings)
  ULONG Default;
  ULONG Min;
  ULONG Max;
  PCSTR DefaultText;  // default of a string value, or null
  MP_REG_CONVERTER_FN Converter;
} MpRegEntry, *PMpRegEntry;

typedef struct _MpRegGroup {
  ULONG Offset;  // position of the group's part inside MpStaticConfiguration
  const MpRegEntry* Table;
  ULONG Count;
} MpRegGroup;

#define MP_REG_GROUP_COUNT 8u
#define MP_REG_GROUP_GLOBAL 0u
#define MP_REG_GROUP_SOFT_AP 1u
#define MP_REG_GROUP_ROAMING 2u
#define MP_REG_GROUP_PROTOCOL 3u
#define MP_REG_GROUP_NIC 4u
#define MP_REG_GROUP_HAL 5u
#define MP_REG_GROUP_OID_DEBUG 6u
#define MP_REG_GROUP_FW_LOG 7u

extern const MpRegGroup MpRegGroups[MP_REG_GROUP_COUNT];

// ----- The configuration record --------------------------------------------------------------------------------

// Field type of a row: integers at their width, strings as characters, addresses as bytes.
template <ULONG Type, ULONG Width>
struct MpRegField {
  using T = UCHAR[Width];
};
template <ULONG Width>
struct MpRegField<MP_REG_STRING, Width> {
  using T = CHAR[Width];
};
#define MP_REG_INTEGER_FIELDS(type)                \
  template <>                                      \
  struct MpRegField<type, 1> {                     \
    using T = UCHAR;                               \
  };                                               \
  template <>                                      \
  struct MpRegField<type, 2> {                     \
    using T = USHORT;                              \
  };                                               \
  template <>                                      \
  struct MpRegField<type, 4> {                     \
    using T = ULONG;                               \
  };
MP_REG_INTEGER_FIELDS(MP_REG_INTEGER)
MP_REG_INTEGER_FIELDS(MP_REG_HEX_INTEGER)
MP_REG_INTEGER_FIELDS(MP_REG_CONVERTER)
#undef MP_REG_INTEGER_FIELDS

#define MP_REG_FIELD(field, name, type, width, def, min, max, text, conv) typename MpRegField<type, width>::T field;
#define MP_REG_NO_FIELD(field, name, type, width, def, min, max, text, conv)

typedef struct _MpConfigGroup0 { MP_REG_GROUP0_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup0;  // global
typedef struct _MpConfigGroup1 { MP_REG_GROUP1_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup1;  // soft AP
typedef struct _MpConfigGroup2 { MP_REG_GROUP2_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup2;  // roaming
typedef struct _MpConfigGroup3 { MP_REG_GROUP3_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup3;  // 802.11
typedef struct _MpConfigGroup4 { MP_REG_GROUP4_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup4;  // NIC
typedef struct _MpConfigGroup5 { MP_REG_GROUP5_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup5;  // HAL, PCIe
typedef struct _MpConfigGroup6 { MP_REG_GROUP6_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup6;  // OID debug
typedef struct _MpConfigGroup7 { MP_REG_GROUP7_ROWS(MP_REG_FIELD, MP_REG_NO_FIELD) } MpConfigGroup7;  // FW log

#undef MP_REG_FIELD
#undef MP_REG_NO_FIELD

typedef struct _MpStaticConfiguration {
  MpConfigGroup0 Group0;
  MpConfigGroup1 Group1;
  MpConfigGroup2 Group2;
  MpConfigGroup3 Group3;
  MpConfigGroup4 Group4;
  MpConfigGroup5 Group5;
  MpConfigGroup6 Group6;
  MpConfigGroup7 Group7;
} MpStaticConfiguration, *PMpStaticConfiguration;

// The nine test values of the fixed service key.
#define MP_TEST_CONFIGURATION_KEY u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\cvnr\\Parameters"

typedef struct _MpTestConfiguration {
  ULONG fixedRate;
  ULONG nss;
  ULONG chBandWidth;
  ULONG mcs;
  ULONG cwmEnable;
  ULONG sgiEnable;
  ULONG txSTBCEnable;
  ULONG rxSTBCEnable;
  ULONG ldpcEnable;
} MpTestConfiguration, *PMpTestConfiguration;

extern const MpRegEntry MpTestRegTable[9];

#define MP_CONFIG_TAG VK_TAG('C', 'v', 'n', 'M')
#define MP_REGISTRY_SCRATCH_TAG VK_TAG('C', 'v', 'n', 'F')

// Opens the configuration of a miniport adapter handle or a miniport driver handle; NDIS_STATUS_FAILURE for a
// null handle. The handle is null unless the result is NDIS_STATUS_SUCCESS.
NDIS_STATUS MpOpenConfiguration(NDIS_HANDLE Handle, PNDIS_HANDLE ConfigurationHandle);

// ----- Reader ------------------------------------------------------------------------------------------------

// Fills one group's part of the record from the descriptor table. Without a configuration handle every value
// takes its default.
VOID MpReadRegistryTable(NDIS_HANDLE ConfigurationHandle, PVOID Base, const MpRegEntry* Table, ULONG Count);

// The reader behind MpReadRegistryConfiguration: opens the configuration of the given miniport adapter handle,
// reads the eight groups, and applies the three adjustments (MSISupported from PCI configuration space,
// SKUReductionDevCap from wModeSelect, ChannelBandSelection from NetBand).
VOID MpReadStaticConfiguration(NDIS_HANDLE MiniportAdapterHandle, MpStaticConfiguration* Config);

// Reads one integer from an absolute key ("\REGISTRY\..."): the value's first four bytes.
NTSTATUS GetRegistryDWord(PCWSTR KeyPath, PCWSTR ValueName, PULONG Result);

// Converts decimal text with an optional sign into a 32-bit integer at Destination (always four bytes).
ULONG MpRegDecimalToInteger(PCUNICODE_STRING Text, PVOID Destination, ULONG Size);

// 1 when exactly six bytes were parsed from the text: two hexadecimal digits per byte, or one digit ended by
// ':', '-' or '.', or by the end of the text.
ULONG MpParseMacAddress(PCSTR Text, ULONG Length, PUCHAR Destination);

// ----- Writer ------------------------------------------------------------------------------------------------

// Writes the listed entries of the record (Base is the start of the descriptors' group part).
VOID MpWriteRegistryEntry(NDIS_HANDLE ConfigurationHandle, PVOID Base, const MpRegEntry* Entries, ULONG Count);
// Opens the adapter's configuration, writes the listed entries and closes it.
VOID MpSaveRegistryValue(NDIS_HANDLE MiniportAdapterHandle, PVOID Base, const MpRegEntry* Entries, ULONG Count);
// Writes one integer value under the adapter's configuration.
VOID MpWriteRegistryDWord(NDIS_HANDLE MiniportAdapterHandle, PCWSTR ValueName, ULONG Value);
// Writes a string value (ASCII text) to the adapter's configuration.
VOID MpWriteRegistryString(NDIS_HANDLE MiniportAdapterHandle, PCWSTR ValueName, PCSTR Text);

// ----- Adapter-level entry points ----------------------------------------------------------------------------

// Allocate the adapter's configuration record and test configuration, zeroed ("CvnM"); 0xC000009A on failure.
NDIS_STATUS Mp11AllocatStaticConfiguration(struct _ADAPTER* Adapter);
NDIS_STATUS Mp11AllocatTestConfiguration(struct _ADAPTER* Adapter);
// Fills the adapter's configuration record from its parameters key (MpReadStaticConfiguration).
VOID MpReadRegistryConfiguration(struct _ADAPTER* Adapter);

// Reads the nine test values of the fixed key into the adapter's test configuration (defaults for missing or
// out-of-range values). The adapter's TestValuesAbsent is set first and cleared as soon as one value is found.
VOID MpReadTestRegConfiguration(struct _ADAPTER* Adapter);
// The adapter's LE hang-detection setting: LeHangDetectionRR becomes 1, then the value of that name in the
// "Parameters" subkey of the driver's own configuration when it can be read. Returns 1 when that subkey was
// opened, else 0 (also at once without a miniport driver handle).
ULONG MpReadLeHangDetection(struct _ADAPTER* Adapter);

// The address of one group's part of the adapter's configuration record (group 0 to 7, not range-checked).
PVOID MpGetConfigGroup(struct _ADAPTER* Adapter, ULONG GroupIndex);
MpTestConfiguration* MpGetTestConfiguration(struct _ADAPTER* Adapter);

// 1 when any of the six roaming timing values differs from its default (the station then installs its own
// roaming thresholds), 0 when all six hold their defaults.
ULONG MpIsDefaultTimingConfig(struct _ADAPTER* Adapter);
