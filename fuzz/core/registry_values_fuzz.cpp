// Registry values are outside input: any bytes under any value name of the catalogue, of any registry type, must
// read into the configuration record without over-reading or writing outside the row's field.
// Input: byte 0 picks the registry type, bytes 1-2 the row (over all of the catalogue's), the rest is the value's
// data, written under the row's name and under NetworkAddress.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

namespace registry_values_fuzz {

struct Row {
  const MpRegGroup* group;
  const MpRegEntry* entry;
};

Row RowAt(ULONG index) {
  ULONG group = 0;
  while (index >= MpRegGroups[group].Count) index -= MpRegGroups[group++].Count;
  return {&MpRegGroups[group], &MpRegGroups[group].Table[index]};
}

ULONG RowCount() {
  ULONG n = 0;
  for (const MpRegGroup& g : MpRegGroups) n += g.Count;
  return n;
}

// The row of the network address, which reads the value through its own routine.
Row NetworkAddressRow() {
  for (ULONG i = 0, n = RowCount(); i < n; i++) {
    Row r = RowAt(i);
    if (r.entry->Type == MP_REG_NETWORK_ADDRESS) return r;
  }
  __builtin_trap();
}

constexpr UCHAR kUntouched = 0xA5;

// Reads one row into a record whose every byte holds kUntouched: the row may write its own field and nothing else.
// Only the row whose value the input wrote (and the network address) depend on the input; every other row of a full
// read would take the same default every time, so a full read of the 543 rows would only make each input slower.
void ReadRow(NDIS_HANDLE configuration, const Row& row, MpStaticConfiguration* config) {
  static UCHAR untouched[sizeof(MpStaticConfiguration)];
  static const bool filled = (std::memset(untouched, kUntouched, sizeof(untouched)), true);
  (void)filled;
  auto* bytes = reinterpret_cast<UCHAR*>(config);
  std::memcpy(bytes, untouched, sizeof(*config));
  MpReadRegistryTable(configuration, bytes + row.group->Offset, row.entry, 1);
  const size_t from = row.group->Offset + row.entry->FieldOffset;
  const size_t to = from + row.entry->Size;
  if (to > sizeof(*config) || std::memcmp(bytes, untouched, from) != 0 ||
      std::memcmp(bytes + to, untouched, sizeof(*config) - to) != 0)
    __builtin_trap();
}

}  // namespace registry_values_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace registry_values_fuzz;
  static int token;
  // A short path: the registry stand-in creates every level of it each time a value is written.
  static const std::u16string key = u"\\REGISTRY\\Machine\\Fuzz";
  static const ULONG rows = RowCount();
  static const Row address = NetworkAddressRow();
  static MpStaticConfiguration* config = nullptr;
  if (config == nullptr) {
    vk::kernel::Reset();
    vk::ndis::Reset();
    MpSetDebugLevel(0);
    vk::ndis::SetAdapterConfigurationKey(&token, key);
    config = new MpStaticConfiguration;
  }
  vkfuzz::Input input;
  if (size < 3) return 0;
  const uint32_t types[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD, REG_NONE};
  uint32_t type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
  const Row row = RowAt((ULONG)(data[1] | (data[2] << 8)) % rows);
  std::u16string name(row.entry->Name.Buffer, row.entry->Name.Length / sizeof(WCHAR));
  vk::kernel::RegistrySetRaw(key, name, type, std::vector<uint8_t>(data + 3, data + size));
  vk::kernel::RegistrySetRaw(key, u"NetworkAddress", type, std::vector<uint8_t>(data + 3, data + size));

  NDIS_HANDLE configuration = nullptr;
  if (MpOpenConfiguration(&token, &configuration) != NDIS_STATUS_SUCCESS) __builtin_trap();
  ReadRow(configuration, row, config);
  if (row.entry != address.entry) ReadRow(configuration, address, config);
  NdisCloseConfiguration(configuration);
  vk::kernel::RegistryDeleteValue(key, name);
  vk::kernel::RegistryDeleteValue(key, u"NetworkAddress");

  std::vector<char> text(data + 3, data + size);
  UCHAR mac[6];
  MpParseMacAddress(text.data(), (ULONG)text.size(), mac);
  std::vector<WCHAR> wide((size - 3) / 2);
  if (!wide.empty()) std::memcpy(wide.data(), data + 3, wide.size() * sizeof(WCHAR));
  UNICODE_STRING s = {(USHORT)(wide.size() * sizeof(WCHAR)), (USHORT)(wide.size() * sizeof(WCHAR)), wide.data()};
  LONG value;
  MpRegDecimalToInteger(&s, &value, sizeof(value));
  return 0;
}
