// vkhost: loads the Wi-Fi driver on the stand-in platform and runs a named scenario, printing what the platform
// did and what the driver answered.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "core/driver_entry.h"
#include "sim/host/platform_peer.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;

void Say(const char* who, const std::string& what) { std::printf("%-9s %s\n", who, what.c_str()); }

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
  return b;
}

void PrintNewTrace(PlatformPeer& peer, size_t* seen) {
  auto lines = peer.TraceLines();
  for (; *seen < lines.size(); (*seen)++) {
    std::string l = lines[*seen];
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    Say("driver", "trace: " + l);
  }
}

int ScenarioLoad(ULONG ndisVersion) {
  PeerOptions o;
  o.clock = vk::kernel::ClockMode::Real;
  o.ndisVersion = ndisVersion;
  PlatformPeer peer(o);
  size_t seen = 0;
  Say("platform", "NDIS " + std::to_string(ndisVersion >> 16) + "." + std::to_string(ndisVersion & 0xFFFF) +
                      "; a trace session listens to the driver's provider");
  Say("platform", "DriverEntry(\\Driver\\vkwlan7731)");
  NTSTATUS status = peer.Load();
  PrintNewTrace(peer, &seen);
  Say("driver", "DriverEntry returned " + Hex((uint32_t)status));
  auto reg = peer.Registration();
  if (!reg) {
    Say("platform", "nothing is registered; the image is unloaded");
    return NT_SUCCESS(status) ? 1 : 0;
  }
  const auto& m = reg->miniport;
  const auto& w = reg->wdi;
  Say("platform", "miniport record: type " + Hex(m.Header.Type) + ", revision " + std::to_string(m.Header.Revision) +
                      ", size " + std::to_string(m.Header.Size) + ", NDIS " + std::to_string(m.MajorNdisVersion) + "." +
                      std::to_string(m.MinorNdisVersion) + ", driver " + std::to_string(m.MajorDriverVersion) + "." +
                      std::to_string(m.MinorDriverVersion));
  Say("platform", "WDI record: type " + Hex(w.Header.Type) + ", revision " + std::to_string(w.Header.Revision) +
                      ", size " + std::to_string(w.Header.Size) + ", WDI version " + Hex(w.WdiVersion));
  int handlers = 0;
  for (PVOID h : {(PVOID)w.AllocateAdapterHandler, (PVOID)w.FreeAdapterHandler, (PVOID)w.OpenAdapterHandler,
                  (PVOID)w.CloseAdapterHandler, (PVOID)w.StartOperationHandler, (PVOID)w.StopOperationHandler,
                  (PVOID)w.PostMiniportPauseHandler, (PVOID)w.PostMiniportRestartHandler,
                  (PVOID)w.AdapterHangDiagnoseHandler, (PVOID)w.TalTxRxInitializeHandler,
                  (PVOID)w.TalTxRxDeinitializeHandler}) {
    handlers += h != nullptr;
  }
  Say("platform", std::to_string(handlers) + " WDI handlers registered");
  Say("platform", "SetOptions -> " + Hex((uint32_t)m.SetOptionsHandler(reg->driverHandle, nullptr)));
  PrintNewTrace(peer, &seen);
  Say("platform", "unload");
  peer.Unload();
  PrintNewTrace(peer, &seen);
  auto checks = peer.BugChecks();
  Say("platform", checks.empty() ? "unloaded; leak report empty, no bug check"
                                 : "bug check " + Hex(checks[0].code) + " (" + Hex(checks[0].p1) + ")");
  return checks.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "load";
  std::map<std::string, std::function<int()>> scenarios = {
      {"load", [] { return ScenarioLoad(0x60032); }},
      {"load-old-ndis", [] { return ScenarioLoad(0x6001E); }},
  };
  auto it = scenarios.find(scenario);
  if (it == scenarios.end()) {
    std::fprintf(stderr, "usage: vkhost [scenario]\nscenarios:");
    for (auto& kv : scenarios) std::fprintf(stderr, " %s", kv.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  Say("vkhost", "scenario '" + scenario + "'");
  return it->second();
}
