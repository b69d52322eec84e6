// Table-driven registry reader and writer of the Wi-Fi driver's configuration.
#include "core/config.h"

#include "core/adapter.h"
#include "core/driver_entry.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/ndis/ndis_bus.h"

namespace {

// Offset of the 16-bit word in PCI configuration space whose bit 0 says whether the device supports MSI.
constexpr ULONG kMsiConfigOffset = 0x52;
// Size of the scratch buffer of GetRegistryDWord: the partial-information header and four data bytes.
constexpr ULONG kDwordScratchSize = 16;

// The do/while wrapper makes the macro one statement, so it can follow an unbraced if. Arguments
// are evaluated only when the debug bit is set, so they must not carry side effects the caller
// needs.
#define MP_CONFIG_LOG(...)                                                   \
  do {                                                                       \
    if (MpDebugComponents() & MP_DBG_GENERAL) MpLogPrint(1, "MP", nullptr, __VA_ARGS__); \
  } while (0)

// Name of a descriptor as the NDIS calls take it (they do not change it).
UNICODE_STRING NameOf(const MpRegEntry& Entry) { return Entry.Name; }

// Writes the low Size bytes of Value in host order: 0x12345 with Size 2 stores 0x2345. The wider
// cases go through RtlCopyMemory because a row's offset need not be aligned. A width other than 1,
// 2 or 4 leaves the field untouched.
VOID StoreInteger(PUCHAR Field, ULONG Size, ULONG Value) {
  switch (Size) {
    case 1: *Field = (UCHAR)Value; break;
    case 2: { USHORT v = (USHORT)Value; RtlCopyMemory(Field, &v, 2); break; }
    case 4: RtlCopyMemory(Field, &Value, 4); break;
    default: break;
  }
}

// Counterpart of StoreInteger. Narrow fields are zero-extended, so a stored byte 0xFF reads back
// as 255, not -1. An unsupported width returns false and leaves *Value as it was.
bool ReadInteger(const UCHAR* Field, ULONG Size, PULONG Value) {
  switch (Size) {
    case 1: *Value = *Field; return true;
    case 2: { USHORT v; RtlCopyMemory(&v, Field, 2); *Value = v; return true; }
    case 4: RtlCopyMemory(Value, Field, 4); return true;
    default: return false;
  }
}

// Largest value a field of this width holds.
ULONG FieldLimit(ULONG Size) { return Size == 1 ? 0xFFu : Size == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

// UTF-16 text to 8-bit text of at most Capacity - 1 characters, always terminated; characters outside 8 bits
// become '?'. Stops at an embedded terminator.
VOID NarrowText(PCUNICODE_STRING Text, PCHAR Out, ULONG Capacity) {
  ULONG n = 0;
  ULONG chars = (Text->Buffer == nullptr) ? 0 : Text->Length / sizeof(WCHAR);
  // Testing n + 1 keeps one slot free for the terminator, which is written after the loop whatever
  // happened in it; Capacity must therefore be at least 1.
  for (ULONG i = 0; i < chars && n + 1 < Capacity; ++i) {
    WCHAR c = Text->Buffer[i];
    if (c == 0) break;
    Out[n++] = (c < 0x100) ? (CHAR)c : '?';
  }
  Out[n] = '\0';
}

// Returns Max when no terminator is found before it, and never reads Text[Max], so a full buffer
// without a terminator can be measured too.
size_t BoundedLength(PCSTR Text, size_t Max) {
  size_t n = 0;
  while (n < Max && Text[n] != '\0') ++n;
  return n;
}

// A UNICODE_STRING over a terminated text of at most 32767 characters.
bool InitBoundedUnicode(PUNICODE_STRING Out, PCWSTR Text) {
  if (Text == nullptr) return false;
  size_t bytes = 0;
  if (!NT_SUCCESS(RtlStringCbLengthW(Text, NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR), &bytes))) return false;
  // Out borrows the caller's text instead of copying it, so Text has to outlive every use of Out.
  // Length leaves the terminator out and MaximumLength counts it: L"Abc" gives 6 and 8.
  Out->Buffer = const_cast<PWSTR>(Text);
  Out->Length = (USHORT)bytes;
  Out->MaximumLength = (USHORT)(bytes + sizeof(WCHAR) <= 0xFFFF ? bytes + sizeof(WCHAR) : bytes);
  return true;
}

}  // namespace

// On success the caller owns the handle and must release it with NdisCloseConfiguration. On every
// failure *ConfigurationHandle is null, so callers can test either the status or the handle.
NDIS_STATUS MpOpenConfiguration(NDIS_HANDLE Handle, PNDIS_HANDLE ConfigurationHandle) {
  *ConfigurationHandle = nullptr;
  if (Handle == nullptr) return NDIS_STATUS_FAILURE;
  NDIS_CONFIGURATION_OBJECT object = {};
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
  object.NdisHandle = Handle;
  object.Flags = 0;
  NDIS_STATUS status = NdisOpenConfigurationEx(&object, ConfigurationHandle);
  if (status != NDIS_STATUS_SUCCESS) *ConfigurationHandle = nullptr;
  return status;
}

// ----- Reader --------------------------------------------------------------------------------------------------

VOID MpReadRegistryTable(NDIS_HANDLE ConfigurationHandle, PVOID Base, const MpRegEntry* Table, ULONG Count) {
  for (ULONG i = 0; i < Count; ++i) {
    const MpRegEntry& e = Table[i];
    PUCHAR field = (PUCHAR)Base + e.FieldOffset;
    // Every type other than the two integer ones is asked for as a string, including addresses and
    // converter rows, whose text is interpreted further down.
    NDIS_PARAMETER_TYPE wanted = e.Type == MP_REG_INTEGER       ? NdisParameterInteger
                                 : e.Type == MP_REG_HEX_INTEGER ? NdisParameterHexInteger
                                                                : NdisParameterString;
    // Starting from failure is what makes a null configuration handle work: the read is skipped,
    // the status stays failed, and the row takes its default path.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER param = nullptr;
    UNICODE_STRING name = NameOf(e);
    if (ConfigurationHandle != nullptr) NdisReadConfiguration(&status, &param, ConfigurationHandle, &name, wanted);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_CONFIG_LOG("Registry: can't read %.*S. Use default: %d\n", (int)(e.Name.Length / sizeof(WCHAR)),
                    e.Name.Buffer, e.Default);
    }
    // The type is compared as well because the code below picks a member of the ParameterData
    // union by the row's type; a mismatched value would be read through the wrong member.
    bool usable = status == NDIS_STATUS_SUCCESS && param != nullptr && param->ParameterType == wanted;

    switch (e.Type) {
      case MP_REG_INTEGER:
      case MP_REG_HEX_INTEGER: {
        ULONG value = e.Default;
        // A value the field cannot hold is refused like one outside the range: keeping its low bytes would
        // turn it into a different setting.
        if (usable) {
          ULONG v = param->ParameterData.IntegerData;
          // Example: a one-byte field with Max 1000 and a registry value of 300 passes the range
          // but exceeds 0xFF, so the default is kept; truncation would have stored 44.
          if (v >= e.Min && v <= e.Max && v <= FieldLimit(e.Size)) value = v;
        }
        StoreInteger(field, e.Size, value);
        break;
      }
      case MP_REG_NETWORK_ADDRESS: {
        // Cleared first, so a missing or unreadable address leaves zeros in the field. DefaultText
        // and Default play no part for this type.
        RtlZeroMemory(field, e.Size < MP_REG_ADDRESS_LENGTH ? e.Size : MP_REG_ADDRESS_LENGTH);
        if (usable) {
          NDIS_STATUS addrStatus = NDIS_STATUS_FAILURE;
          PVOID address = nullptr;
          UINT length = 0;
          // The string read above only shows that the value exists; the binary address comes from
          // this call, which does its own lookup on the same handle. The copy is cut to the
          // field's size.
          NdisReadNetworkAddress(&addrStatus, &address, &length, ConfigurationHandle);
          if (addrStatus == NDIS_STATUS_SUCCESS && address != nullptr) {
            RtlCopyMemory(field, address, e.Size < length ? e.Size : length);
          }
        }
        break;
      }
      default: {
        CHAR text[MP_REG_TEXT_BUFFER] = {};
        // Text that reaches the wire limit is refused rather than shortened, and the row falls
        // back to DefaultText. With neither available, text stays empty.
        if (usable && param->ParameterData.StringData.Length < MP_REG_TEXT_MAX_WIRE_BYTES) {
          NarrowText(&param->ParameterData.StringData, text, MP_REG_TEXT_BUFFER);
        } else if (e.DefaultText != nullptr) {
          size_t n = BoundedLength(e.DefaultText, MP_REG_TEXT_BUFFER - 1);
          RtlCopyMemory(text, e.DefaultText, n);
          text[n] = '\0';
        }
        if (e.Type == MP_REG_STRING) {
          // Without this check Size - 1 would wrap to 0xFFFFFFFF and the terminator would land
          // outside the field. For a four-byte field, "abcdef" is stored as "abc" plus the
          // terminator.
          if (e.Size == 0) break;
          size_t n = BoundedLength(text, e.Size - 1);
          RtlCopyMemory(field, text, n);
          field[n] = '\0';
        } else if (e.Type == MP_REG_MAC_TEXT) {
          UCHAR mac[MP_REG_ADDRESS_LENGTH] = {};
          // The parser stores bytes as it goes, so a malformed address can leave a partial result
          // in mac. Clearing it gives the field an all-zero address instead of a half-parsed one.
          if (!MpParseMacAddress(text, (ULONG)BoundedLength(text, MP_REG_TEXT_BUFFER), mac)) RtlZeroMemory(mac, sizeof(mac));
          RtlCopyMemory(field, mac, e.Size < sizeof(mac) ? e.Size : sizeof(mac));
        } else if (e.Type == MP_REG_CONVERTER) {
          bool converted = false;
          if (usable && e.Converter != nullptr) {
            // The converter gets the original UTF-16 string, not the narrowed copy, and writes
            // straight into the field. Its result is therefore range-checked after it has been
            // stored.
            converted = e.Converter(&param->ParameterData.StringData, field, e.Size) != 0;
            // Converted values are held to the row's range too (compared as signed numbers, since converters
            // produce signed values such as an RSSI adjustment of -5).
            if (converted && e.Size == 4) {
              LONG v;
              RtlCopyMemory(&v, field, 4);
              // Min and Max are unsigned in the table, so a lower bound of -10 is held as
              // 0xFFFFFFF6 and regains its sign through the cast. With Max 10, a converted -5
              // passes.
              if (v < (LONG)e.Min || v > (LONG)e.Max) converted = false;
            }
          }
          // Also overwrites whatever a refused or failed conversion left in the field. The
          // fallback here is the numeric Default, not DefaultText.
          if (!converted) StoreInteger(field, e.Size, e.Default);
        }
        break;
      }
    }
  }
}

// Fills every group of Config even when the configuration cannot be opened: the tables are still
// walked with a null handle, which gives each row its fallback value. Config must already be
// allocated.
VOID MpReadStaticConfiguration(NDIS_HANDLE MiniportAdapterHandle, MpStaticConfiguration* Config) {
  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(MiniportAdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Unable to Open Configuration. Will revert to defaults for all values\n");
    configuration = nullptr;
  }
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
    MpReadRegistryTable(configuration, (PUCHAR)Config + MpRegGroups[g].Offset, MpRegGroups[g].Table,
                        MpRegGroups[g].Count);
  }
  if (configuration != nullptr) NdisCloseConfiguration(configuration);

  USHORT msiWord = 0;
  // NdisMGetBusData returns the number of bytes read, so anything but a full two-byte read counts
  // as no MSI support.
  if (NdisMGetBusData(MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, kMsiConfigOffset, &msiWord, sizeof(msiWord)) ==
      sizeof(msiWord)) {
    Config->Group5.MSISupported = msiWord & 1u;
  } else {
    Config->Group5.MSISupported = 0;
    MP_CONFIG_LOG("%s - no MSI support.\n", "MpReadRegistryConfiguration");
  }
  // These copies must follow the table loop: Group4 has to be loaded first, and any value the loop
  // put in the two Group3 fields is deliberately replaced here.
  Config->Group3.SKUReductionDevCap = Config->Group4.wModeSelect;
  Config->Group3.ChannelBandSelection = Config->Group4.NetBand;
}

// Reads one value by full registry path, independent of NDIS configuration handles. *Result is
// written only when STATUS_SUCCESS is returned. The Zw registry calls require PASSIVE_LEVEL.
NTSTATUS GetRegistryDWord(PCWSTR KeyPath, PCWSTR ValueName, PULONG Result) {
  UNICODE_STRING path;
  if (!InitBoundedUnicode(&path, KeyPath)) {
    MP_CONFIG_LOG(" %s fail (0x%X) to init string\n", "GetRegistryDWord", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  UNICODE_STRING value;
  if (!InitBoundedUnicode(&value, ValueName) || Result == nullptr) return STATUS_INVALID_PARAMETER;

  OBJECT_ATTRIBUTES attributes;
  // OBJ_KERNEL_HANDLE puts the handle in the kernel's table, out of reach of the user-mode process
  // whose context the thread may be running in.
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;

  auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, kDwordScratchSize,
                                                                       MP_REGISTRY_SCRATCH_TAG);
  if (info == nullptr) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG resultLength = 0;
  // The buffer holds a 12-byte header and four data bytes. A longer value makes the query end with
  // a buffer-overflow warning, which NT_SUCCESS rejects, so it is returned as a failure instead of
  // being cut to four bytes.
  status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, kDwordScratchSize, &resultLength);
  if (status == STATUS_SUCCESS) {
    // A value shorter than four bytes would leave part of the result unwritten.
    if (info->DataLength >= sizeof(ULONG)) {
      RtlCopyMemory(Result, info->Data, sizeof(ULONG));
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
  } else if (NT_SUCCESS(status)) {
    // Any other success code would pass the caller's NT_SUCCESS test although *Result was never
    // written, so it is turned into a failure.
    status = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(info, MP_REGISTRY_SCRATCH_TAG);
  ZwClose(key);
  return status;
}

// Loads the test settings row by row through GetRegistryDWord instead of an NDIS handle.
// Mp11AllocatTestConfiguration must have succeeded first, since the values go straight into that
// record.
VOID MpReadTestRegConfiguration(PADAPTER Adapter) {
  MpTestConfiguration* Config = MpGetTestConfiguration(Adapter);
  MP_CONFIG_LOG("/*** MpReadTestRegConfiguration start ***/ \n");
  // Stays 1 only if no row could be read. One value found in the registry clears it, even if that
  // value is then refused as out of range.
  Adapter->TestValuesAbsent = 1;
  for (const MpRegEntry& e : MpTestRegTable) {
    // Only integers can come from GetRegistryDWord. Rows of other types are skipped, and their
    // fields keep what the record already held.
    if (e.Type != MP_REG_INTEGER && e.Type != MP_REG_HEX_INTEGER) continue;
    ULONG value = 0;
    // Name.Buffer is passed as terminated text and the counted Length is not used, so names in
    // this table need a terminator.
    if (!NT_SUCCESS(GetRegistryDWord(MP_TEST_CONFIGURATION_KEY, e.Name.Buffer, &value))) {
      MP_CONFIG_LOG("MpReadTestRegConfiguration: Unable to read entry %ls from registry. Reverting to default "
                    "value: %d \n", e.Name.Buffer, e.Default);
      value = e.Default;
    } else {
      Adapter->TestValuesAbsent = 0;
      MP_CONFIG_LOG("MpReadTestRegConfiguration: Read entry %ls from registry with %d \n", e.Name.Buffer, value);
      if (value < e.Min || value > e.Max) {
        MP_CONFIG_LOG("MpReadTestRegConfiguration: Invalid registry key %ls value. Reverting to default value: "
                      "%d \n", e.Name.Buffer, e.Default);
        value = e.Default;
      }
    }
    StoreInteger((PUCHAR)Config + e.FieldOffset, e.Size, value);
  }
  MP_CONFIG_LOG("/*** MpReadTestRegConfiguration end ***/ \n");
}

// Parses an optionally signed decimal string into a LONG. It returns 1 after writing exactly four
// bytes, or 0 with Destination untouched. The text "-5" stores -5; "5 dBm" is refused at the
// space.
ULONG MpRegDecimalToInteger(PCUNICODE_STRING Text, PVOID Destination, ULONG Size) {
  if (Text == nullptr || Text->Buffer == nullptr || Destination == nullptr || Size < sizeof(LONG)) return 0;
  ULONG chars = Text->Length / sizeof(WCHAR);
  // Registry strings may carry their terminator in the counted length.
  while (chars > 0 && Text->Buffer[chars - 1] == 0) --chars;
  ULONG i = 0;
  bool negative = false;
  if (i < chars && (Text->Buffer[i] == u'-' || Text->Buffer[i] == u'+')) {
    negative = Text->Buffer[i] == u'-';
    ++i;
  }
  // Refuses an empty string and a lone sign, which would otherwise be accepted as zero.
  if (i == chars) return 0;
  LONGLONG value = 0;
  for (; i < chars; ++i) {
    WCHAR c = Text->Buffer[i];
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
    // Checking after every digit keeps the 64-bit accumulator from overflowing on long input. The
    // bound is one above the largest LONG so that -2147483648 can get through.
    if (value > 0x80000000LL) return 0;
  }
  if (negative) value = -value;
  // Refuses 2147483648 without a minus sign, the one value the loop's bound lets through that a
  // LONG cannot hold.
  if (value > 0x7FFFFFFFLL) return 0;
  LONG result = (LONG)value;
  RtlCopyMemory(Destination, &result, sizeof(result));
  return 1;
}

// Accepts six bytes in hex, with or without separators: "001122334455", "00-11-22-33-44-55" and
// "0:1:2:3:4:5" all work. Returns 1 only for six complete bytes; on 0, Destination may already be
// partly written. Parsing stops at the sixth byte, so text after it is not examined.
ULONG MpParseMacAddress(PCSTR Text, ULONG Length, PUCHAR Destination) {
  if (Text == nullptr || Destination == nullptr) return 0;
  ULONG bytes = 0;
  ULONG digits = 0;
  UCHAR current = 0;
  for (ULONG i = 0; i < Length && bytes < MP_REG_ADDRESS_LENGTH; ++i) {
    CHAR c = Text[i];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v >= 0) {
      current = (UCHAR)((current << 4) | v);
      ++digits;
      // A byte is complete after two digits, or after one if the text ends there. Length must
      // therefore be the real text length; otherwise a final single digit is never stored.
      if (digits == 2 || i + 1 == Length) {
        Destination[bytes++] = current;
        current = 0;
        digits = 0;
      }
    } else if (c == ':' || c == '-' || c == '.') {
      // A separator closes a single-digit byte: in "0:1A" the colon stores 0x00, and "1A" then
      // stores 0x1A. With no digit pending it is skipped, so repeated separators do no harm.
      if (digits == 1) {
        Destination[bytes++] = current;
        current = 0;
        digits = 0;
      }
    } else {
      break;
    }
  }
  return bytes == MP_REG_ADDRESS_LENGTH ? 1 : 0;
}

// ----- Writer --------------------------------------------------------------------------------------------------

VOID MpWriteRegistryEntry(NDIS_HANDLE ConfigurationHandle, PVOID Base, const MpRegEntry* Entries, ULONG Count) {
  for (ULONG i = 0; i < Count; ++i) {
    const MpRegEntry& e = Entries[i];
    PUCHAR field = (PUCHAR)Base + e.FieldOffset;
    NDIS_CONFIGURATION_PARAMETER param = {};
    // Declared outside the switch because param points into it and it must still exist when
    // NdisWriteConfiguration runs after the switch.
    WCHAR text[MP_REG_TEXT_BUFFER] = {};
    switch (e.Type) {
      case MP_REG_INTEGER:
      case MP_REG_HEX_INTEGER: {
        ULONG value = 0;
        if (!ReadInteger(field, e.Size, &value)) {
          MP_CONFIG_LOG("Bogus field size %d\n", e.Size);
          // Inside the switch, continue moves on to the next row, so a row that cannot be encoded
          // is skipped and the rest are still written.
          continue;
        }
        param.ParameterType = e.Type == MP_REG_INTEGER ? NdisParameterInteger : NdisParameterHexInteger;
        param.ParameterData.IntegerData = value;
        break;
      }
      case MP_REG_ANSI_STRING:
      case MP_REG_STRING: {
        // A counted string points at its text; a string field (as the reader fills it and the catalogue lays it
        // out) is the text itself, of which at most Size - 1 characters are taken, as the reader stores them.
        PCSTR source = (PCSTR)field;
        ULONG limit = e.Size != 0 ? e.Size - 1 : 0;
        if (e.Type == MP_REG_ANSI_STRING) {
          ANSI_STRING counted;
          // The field holds an ANSI_STRING structure here, not characters. It is copied out so
          // that its members are read from an aligned local.
          RtlCopyMemory(&counted, field, sizeof(counted));
          source = counted.Buffer;
          // A counted string need not be terminated, so its length bounds the loop; the smaller of
          // the two counts wins if they disagree.
          limit = counted.Length < counted.MaximumLength ? counted.Length : counted.MaximumLength;
        }
        ULONG n = 0;
        if (source != nullptr) {
          // Casting through UCHAR prevents sign extension: byte 0xE9 becomes 0x00E9 rather than
          // 0xFFE9. This reverses NarrowText for characters below 0x100.
          for (; n < limit && n < MP_REG_TEXT_BUFFER - 1 && source[n] != '\0'; ++n) text[n] = (WCHAR)(UCHAR)source[n];
        }
        param.ParameterType = NdisParameterString;
        param.ParameterData.StringData.Buffer = text;
        param.ParameterData.StringData.Length = (USHORT)(n * sizeof(WCHAR));
        param.ParameterData.StringData.MaximumLength = (USHORT)sizeof(text);
        break;
      }
      case MP_REG_MAC_TEXT:
      case MP_REG_NETWORK_ADDRESS: {
        // All six bytes are read below, so a narrower field is skipped; the reader, by contrast,
        // fills such a field with a shortened address.
        if (e.Size < MP_REG_ADDRESS_LENGTH) continue;
        // Three characters per byte is exact: twelve digits, five dashes and the terminator make
        // 18. MpParseMacAddress can read this form back.
        CHAR narrow[3 * MP_REG_ADDRESS_LENGTH] = {};
        VkSnprintf(narrow, sizeof(narrow), "%02X-%02X-%02X-%02X-%02X-%02X", field[0], field[1], field[2], field[3],
                   field[4], field[5]);
        ULONG n = 0;
        for (; narrow[n] != '\0'; ++n) text[n] = (WCHAR)narrow[n];
        param.ParameterType = NdisParameterString;
        param.ParameterData.StringData.Buffer = text;
        param.ParameterData.StringData.Length = (USHORT)(n * sizeof(WCHAR));
        param.ParameterData.StringData.MaximumLength = (USHORT)sizeof(text);
        break;
      }
      default:
        continue;  // converter values are never written back
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UNICODE_STRING name = NameOf(e);
    NdisWriteConfiguration(&status, ConfigurationHandle, &name, &param);
    // A failed write is only logged, and the remaining rows are still attempted. The caller gets
    // no status.
    if (status != NDIS_STATUS_SUCCESS) {
      MP_CONFIG_LOG("Failed to write entry %.*S to registry. Status = 0x%08x\n",
                    (int)(e.Name.Length / sizeof(WCHAR)), e.Name.Buffer, status);
    }
  }
}

// Opens the configuration once for the whole batch and closes it afterwards. If the open fails,
// nothing is written and the caller learns of it only through the log.
VOID MpSaveRegistryValue(NDIS_HANDLE MiniportAdapterHandle, PVOID Base, const MpRegEntry* Entries, ULONG Count) {
  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(MiniportAdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Unable to Open Configuration. Will not save values\n");
    return;
  }
  MpWriteRegistryEntry(configuration, Base, Entries, Count);
  NdisCloseConfiguration(configuration);
}

// Writes a single integer without a table row, so no range or width is checked here.
VOID MpWriteRegistryDWord(NDIS_HANDLE MiniportAdapterHandle, PCWSTR ValueName, ULONG Value) {
  UNICODE_STRING name;
  if (!InitBoundedUnicode(&name, ValueName)) {
    MP_CONFIG_LOG("Unable to init unicode string - path\n");
    return;
  }
  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(MiniportAdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Unable to Open Configuration. Will not save values\n");
    return;
  }
  NDIS_CONFIGURATION_PARAMETER param = {};
  param.ParameterType = NdisParameterInteger;
  param.ParameterData.IntegerData = Value;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWriteConfiguration(&status, configuration, &name, &param);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Failed to write entry %.*S to registry. Status = 0x%08x\n", (int)(name.Length / sizeof(WCHAR)),
                  name.Buffer, status);
  }
  NdisCloseConfiguration(configuration);
}

VOID MpWriteRegistryString(NDIS_HANDLE MiniportAdapterHandle, PCWSTR ValueName, PCSTR Text) {
  UNICODE_STRING name;
  if (!InitBoundedUnicode(&name, ValueName)) return;
  WCHAR wide[64] = {};
  USHORT n = 0;
  // Stores at most 63 characters, leaving the last element of wide as the zero it was initialised
  // to; longer text is cut. Text must be a non-null terminated string.
  for (; Text[n] != 0 && n + 1 < 64; n++) wide[n] = (WCHAR)(UCHAR)Text[n];
  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(MiniportAdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Unable to Open Configuration. Will not save values\n");
    return;
  }
  NDIS_CONFIGURATION_PARAMETER param = {};
  param.ParameterType = NdisParameterString;
  param.ParameterData.StringData.Buffer = wide;
  param.ParameterData.StringData.Length = (USHORT)(n * sizeof(WCHAR));
  param.ParameterData.StringData.MaximumLength = (USHORT)sizeof(wide);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWriteConfiguration(&status, configuration, &name, &param);
  NdisCloseConfiguration(configuration);
}

// Reads the setting from the driver's Parameters subkey rather than the adapter's own
// configuration. Returns 0 if that subkey could not be reached, and 1 once it was opened, even if
// the value was missing. In each of those cases the adapter field keeps the default of 1.
ULONG MpReadLeHangDetection(PADAPTER Adapter) {
  PULONG Value = &Adapter->LeHangDetectionRR;
  *Value = 1;
  if (MpMiniportDriverHandle == nullptr) return 0;
  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(MpMiniportDriverHandle, &configuration) != NDIS_STATUS_SUCCESS) {
    MP_CONFIG_LOG("Unable to Open Configuration.\n");
    return 0;
  }
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE parameters = nullptr;
  // The literal's sizeof includes its terminator: ten letters give a MaximumLength of 22 bytes and
  // a Length of 20.
  UNICODE_STRING subkey = {sizeof(u"Parameters") - sizeof(WCHAR), sizeof(u"Parameters"),
                           const_cast<PWSTR>(u"Parameters")};
  NdisOpenConfigurationKeyByName(&status, configuration, &subkey, &parameters);
  if (status != NDIS_STATUS_SUCCESS || parameters == nullptr) {
    MP_CONFIG_LOG("Unable to read subkey parameters. \n");
    NdisCloseConfiguration(configuration);
    return 0;
  }
  UNICODE_STRING name = {sizeof(u"LeHangDetectionRR") - sizeof(WCHAR), sizeof(u"LeHangDetectionRR"),
                         const_cast<PWSTR>(u"LeHangDetectionRR")};
  PNDIS_CONFIGURATION_PARAMETER param = nullptr;
  status = NDIS_STATUS_FAILURE;
  NdisReadConfiguration(&status, &param, parameters, &name, NdisParameterInteger);
  if (status == NDIS_STATUS_SUCCESS && param != nullptr && param->ParameterType == NdisParameterInteger) {
    *Value = param->ParameterData.IntegerData;
    MP_CONFIG_LOG("read LeHangDetectionRR from registry: %d\n", *Value);
  } else {
    MP_CONFIG_LOG("Use default value, LeHangDetectionRR = %d\n", *Value);
  }
  // The value is copied out before this point because param belongs to NDIS and is valid only
  // while its handle is open. Both handles need their own close.
  NdisCloseConfiguration(parameters);
  NdisCloseConfiguration(configuration);
  return 1;
}

// ----- Adapter-level entry points ------------------------------------------------------------------------------

namespace {
// Returns a zeroed record or null. The allocation is labelled with the caller's name in Function,
// while __LINE__ is the line in this helper for every caller.
PVOID AllocateRecord(PADAPTER Adapter, ULONG Size, PCSTR Function) {
  PVOID record = MpAllocateMemory(Adapter->MiniportAdapterHandle, Size, MP_CONFIG_TAG, NormalPoolPriority,
                                  Function, __LINE__, 0);
  if (record == nullptr) {
    MP_CONFIG_LOG("%s: Failed to allocate %d bytes.\n", Function, Size);
    return nullptr;
  }
  RtlZeroMemory(record, Size);
  return record;
}
}  // namespace

// Must succeed before MpReadRegistryConfiguration or MpGetConfigGroup is used, as neither checks
// pStaticConfig for null.
NDIS_STATUS Mp11AllocatStaticConfiguration(PADAPTER Adapter) {
  Adapter->pStaticConfig = AllocateRecord(Adapter, sizeof(MpStaticConfiguration), "Mp11AllocatStaticConfiguration");
  return Adapter->pStaticConfig != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

NDIS_STATUS Mp11AllocatTestConfiguration(PADAPTER Adapter) {
  Adapter->pTestConfig = AllocateRecord(Adapter, sizeof(MpTestConfiguration), "Mp11AllocatTestConfiguration");
  return Adapter->pTestConfig != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID MpReadRegistryConfiguration(PADAPTER Adapter) {
  MpReadStaticConfiguration(Adapter->MiniportAdapterHandle, (MpStaticConfiguration*)Adapter->pStaticConfig);
}

// Uses the same offsets as the loop in MpReadStaticConfiguration, so it returns the memory that
// group's table filled. GroupIndex is not checked and must be below MP_REG_GROUP_COUNT.
PVOID MpGetConfigGroup(PADAPTER Adapter, ULONG GroupIndex) {
  return (PUCHAR)Adapter->pStaticConfig + MpRegGroups[GroupIndex].Offset;
}

MpTestConfiguration* MpGetTestConfiguration(PADAPTER Adapter) { return (MpTestConfiguration*)Adapter->pTestConfig; }

// Returns 1 as soon as one of the six roaming values differs from the constants below, and 0 when
// all six match. The static configuration must have been read first; a record that is still zeroed
// also gives 1.
ULONG MpIsDefaultTimingConfig(PADAPTER Adapter) {
  const MpConfigGroup2* roaming = (const MpConfigGroup2*)MpGetConfigGroup(Adapter, MP_REG_GROUP_ROAMING);
  return (roaming->roamRateA != 24000 || roaming->roamRateB != 9000 || roaming->roamRateBOnly != 5000 ||
          roaming->roamRssiA != 24 || roaming->roamRssiB != 24 || roaming->roamRssiBOnly != 24)
             ? 1
             : 0;
}
