// Registry values outside the value catalogue are outside input too: the nine test values, LeHangDetectionRR, the
// global debug settings, the print-control "categories" and "verbosity" of a module, and the driver's own DWORD
// values. Any bytes of any registry type under those names must read without over-reading or overrunning, and
// every test value must end inside its range.
// Input: records of [value (byte), registry type (byte), length (byte), data (length bytes)].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "tests/core/debug_settings_guard.h"

namespace registry_readers_fuzz {

const std::u16string kDriverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\fuzzdrv";
const std::u16string kParametersKey = kDriverKey + u"\\Parameters";
const std::u16string kModuleKey = kParametersKey + u"\\YvsPrintCtrl\\fuzzmod";

struct Place {
  std::u16string key;
  std::u16string value;
};

std::vector<Place> Places() {
  std::vector<Place> places;
  for (const MpRegEntry& e : MpTestRegTable) {
    places.push_back({MP_TEST_CONFIGURATION_KEY, std::u16string(e.Name.Buffer, e.Name.Length / sizeof(WCHAR))});
  }
  places.push_back({kParametersKey, u"LeHangDetectionRR"});
  for (const char16_t* name : {u"MPGlobalDebugLevel", u"MPGlobalDebugComponents", u"DebugBypassETW",
                               u"MPGlobalDebugPrint", u"DriverMode", u"bugcheckInMemLeak",
                               u"wlanCrashDumpToUefiArea"}) {
    places.push_back({kDriverKey, name});
  }
  places.push_back({kModuleKey, u"categories"});
  places.push_back({kModuleKey, u"verbosity"});
  return places;
}

}  // namespace registry_readers_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace registry_readers_fuzz;
  static const std::vector<Place> places = Places();
  static bool ready = false;
  if (!ready) {
    vk::kernel::Reset();
    vk::ndis::Reset();
    vkfuzz::DriverGlobalsOnce();
    ready = true;
  }
  vkfuzz::Input input;
  DebugSettingsGuard settings;  // the debug settings read here must not outlive the input
  MpSetDebugLevel(0);
  ScopedDriverConfiguration driver(kDriverKey);
  vk::kernel::RegistryCreateKey(kModuleKey);

  const uint32_t types[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD, REG_NONE};
  std::vector<const Place*> written;
  for (size_t at = 0; at + 3 <= size;) {
    const Place& place = places[data[at] % places.size()];
    uint32_t type = types[data[at + 1] % (sizeof(types) / sizeof(types[0]))];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    vk::kernel::RegistrySetRaw(place.key, place.value, type, std::vector<uint8_t>(data + at, data + at + length));
    written.push_back(&place);
    at += length;
  }

  auto* adapter = new ADAPTER();
  auto* test = new MpTestConfiguration();
  adapter->pTestConfig = test;
  MpReadTestRegConfiguration(adapter);
  for (const MpRegEntry& e : MpTestRegTable) {
    ULONG value;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(test) + e.FieldOffset, sizeof(value));
    if (value < e.Min || value > e.Max) __builtin_trap();
  }
  MpReadLeHangDetection(adapter);
  MpReadGlobalDebugSettings(MpMiniportDriverHandle);
  MpSetDebugLevel(0);
  for (const char16_t* name : {u"DriverMode", u"bugcheckInMemLeak", u"wlanCrashDumpToUefiArea"}) {
    ULONG value = 0;
    MpReadMiniportDriverDWORDValueKey(adapter, reinterpret_cast<PCWSTR>(name), &value);
  }
  UCHAR categories[MP_YVS_PRINT_CTRL_CATEGORY_BYTES + 1] = {};
  MP_YVS_PRINT_CTRL_SETTINGS print = {};
  print.Categories = categories;
  print.CategoriesCapacity = MP_YVS_PRINT_CTRL_CATEGORY_BYTES;
  MpReadYvsPrintCtrl("fuzzmod", &print);
  if (print.CategoryBytes > MP_YVS_PRINT_CTRL_CATEGORY_BYTES || categories[MP_YVS_PRINT_CTRL_CATEGORY_BYTES] != 0) {
    __builtin_trap();
  }
  delete test;
  delete adapter;

  for (const Place* place : written) vk::kernel::RegistryDeleteValue(place->key, place->value);
  return 0;
}
