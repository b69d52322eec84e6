// Registry values are outside input: any bytes under any value name of the catalogue, of any registry type, must
// read into the configuration record without over-reading or overrunning a field.
// Input: byte 0 picks the registry type, bytes 1-2 the row (over all 544), the rest is the value's data.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int token;
  static const std::u16string key = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Class\\Fuzz\\0001";
  static bool ready = false;
  if (!ready) {
    vk::kernel::Reset();
    vk::ndis::Reset();
    MpSetDebugLevel(0);
    ready = true;
  }
  vkfuzz::Input input;
  if (size < 3) return 0;
  vk::ndis::SetAdapterConfigurationKey(&token, key);
  const uint32_t types[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD, REG_NONE};
  uint32_t type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
  ULONG row = (ULONG)(data[1] | (data[2] << 8)) % 544;
  ULONG group = 0;
  while (row >= MpRegGroups[group].Count) row -= MpRegGroups[group++].Count;
  const MpRegEntry& e = MpRegGroups[group].Table[row];
  std::u16string name(e.Name.Buffer, e.Name.Length / sizeof(WCHAR));
  vk::kernel::RegistrySetRaw(key, name, type, std::vector<uint8_t>(data + 3, data + size));
  vk::kernel::RegistrySetRaw(key, u"NetworkAddress", type, std::vector<uint8_t>(data + 3, data + size));

  // The whole record is read; the sanitizers catch any access outside it.
  auto* config = new MpStaticConfiguration;
  MpReadStaticConfiguration(&token, config);
  delete config;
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
