// The radio-interface proxy's notifications and results, as the service reads them: byte 0 chooses the routine
// (and for results the query the token belongs to and the result code), the rest is the record.
#include "fuzz/fuzz_support.h"
#include "gnsshelper/gnss_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    gnss::ResetProcessState();
    return true;
  }();
  (void)once;
  vkfuzz::Input input;
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const void* body = size > 1 ? data + 1 : nullptr;
  DWORD len = (DWORD)(size - 1);
  static const DWORD codes[] = {0x1000010D, 0x1000010E, 0x10000118, 0x10000100};
  if (sel < 0x80) {
    gnss::RadioNotifyRoutine(nullptr, codes[sel & 3], body, len, nullptr);
    return 0;
  }
  gnss::GnssProcess& g = gnss::G();
  EnterCriticalSection(&g.lock);
  g.cellToken = 1;
  g.registrationToken = 2;
  g.configToken = 3;
  g.capsToken = 4;
  g.capRecordToken = 5;
  g.emergencyToken = 6;
  LeaveCriticalSection(&g.lock);
  gnss::RadioResultRoutine(nullptr, (sel & 0x40) ? 2 : 0, (ULONG)(sel & 7), body, len, nullptr);
  return 0;
}
