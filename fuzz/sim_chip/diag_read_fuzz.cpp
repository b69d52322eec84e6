// Fuzz target: target memory read through the diagnostic engine of the simulated chip, with the completions the
// engine reports corrupted: the input is a list of 9-byte steps {op, u32 a, u32 b}. Steps set the byte count the
// engine reports for its next receive completions, make its source read index read a chosen value for some reads,
// and read target memory (any address; a length of up to 4100 bytes into an exact-size buffer) or write a little.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/adapter.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "sim/chip/pcie_host_harness.h"
#include "transport/pcie.h"

namespace diag_read_fuzz {

struct World {
  ADAPTER adapter = {};
  vk::chip::TargetChip chip;
  vk::chip::PcieHostHarness host{chip, 8, 2048};
  volatile ULONG sink = 0;
};

World* Setup() {
  static World* world = [] {
    vkfuzz::DriverGlobalsOnce();
    auto* w = new World();
    // The bug-check policy the engines report to takes the dump mutex and, with LE hang detection, indicates a
    // stall instead of a bug check.
    KeInitializeMutex(&w->adapter.DumpMutex, 0);
    w->adapter.LeHangDetectionRR = 1;
    MpGlobalAdapter = &w->adapter;
    if (w->host.Probe() != 0) abort();
    return w;
  }();
  return world;
}

}  // namespace diag_read_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace diag_read_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  hif_device* hif = w->host.hif();
  for (size_t i = 0; i + 9 <= size; i += 9) {
    ULONG a, b;
    std::memcpy(&a, data + i + 1, 4);
    std::memcpy(&b, data + i + 5, 4);
    switch (data[i] % 5) {
      case 0:
        w->chip.ReportByteCount(HIF_DIAG_PIPE, a, 1 + b % 4);
        break;
      case 1:
        w->chip.CorruptSourceReadIndex(HIF_DIAG_PIPE, a, 1 + b % 8);
        break;
      case 2: {
        ULONG length = b % 4101;
        auto out = std::make_unique<UCHAR[]>(length != 0 ? length : 1);
        if (HIFDiagReadMemEss(hif, a, out.get(), length) == 0) {
          ULONG sum = 0;
          for (ULONG k = 0; k < length; k++) sum += out[k];
          w->sink = sum;
        }
        break;
      }
      case 3: {
        ULONG value = 0;
        if (HIFDiagRead32(hif, a, &value) == 0) w->sink = value;
        break;
      }
      default: {
        UCHAR bytes[16];
        std::memcpy(bytes, &b, 4);
        std::memcpy(bytes + 4, &a, 4);
        std::memcpy(bytes + 8, &b, 4);
        std::memcpy(bytes + 12, &a, 4);
        HIFDiagWriteMem(hif, 0x400000 | (a & 0x3FFF0), bytes, 1 + b % 16);
        break;
      }
    }
  }
  w->chip.ClearCorruption();
  w->chip.Flush();
  w->chip.ClearTransfers();
  w->adapter.PowerFlags = 0;
  MpBugCheckRecordsSinceLoad = 0;
  return 0;
}
