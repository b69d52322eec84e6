// vkhost: loads the Wi-Fi driver on the stand-in platform and runs a named scenario, printing what the platform
// did and what the driver answered. The default scenario loads the driver, allocates and opens its adapter,
// pauses and restarts it, closes and frees it, and unloads.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "core/driver_entry.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_demo.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;

void Say(const char* who, const std::string& what) { std::printf("%-9s %s\n", who, what.c_str()); }

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
  return b;
}

// Prints the driver's new trace lines; the one line per registry value that takes its default is summed up.
void PrintNewTrace(PlatformPeer& peer, size_t* seen) {
  auto lines = peer.TraceLines();
  size_t defaults = 0;
  for (; *seen < lines.size(); (*seen)++) {
    std::string l = lines[*seen];
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    if (l.find("Registry: can't read") != std::string::npos || l.find("Unable to read entry") != std::string::npos) {
      defaults++;
      continue;
    }
    if (defaults > 0) {
      Say("driver", "trace: (" + std::to_string(defaults) + " registry values absent: defaults used)");
      defaults = 0;
    }
    Say("driver", "trace: " + l);
  }
  if (defaults > 0) Say("driver", "trace: (" + std::to_string(defaults) + " registry values absent: defaults used)");
}

// With surpriseRemoval the device disappears while open: the platform reports it, then closes and frees.
int ScenarioLoad(ULONG ndisVersion, bool surpriseRemoval = false) {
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

  int failures = 0;
  auto step = [&](const std::string& what, NDIS_STATUS status) {
    PrintNewTrace(peer, &seen);
    Say("driver", what + " returned " + Hex((uint32_t)status));
    failures += status != NDIS_STATUS_SUCCESS;
    return status == NDIS_STATUS_SUCCESS;
  };
  Say("platform", "allocate adapter (one interrupt, one register range)");
  if (step("allocate", peer.AllocateAdapter())) {
    const auto& a = peer.Attributes();
    Say("platform", "registration attributes: type " + Hex(a.Header.Type) + ", revision " +
                        std::to_string(a.Header.Revision) + ", size " + std::to_string(a.Header.Size) + ", flags " +
                        Hex(a.AttributeFlags) + ", hang check " + std::to_string(a.CheckForHangTimeInSeconds) +
                        " s, interface " + std::to_string(a.InterfaceType));
    Say("platform", "open adapter");
    if (step("open", peer.OpenAdapter())) {
      Say("platform", "open completed with " + Hex((uint32_t)peer.OpenCompletions().back()));
      step("start operation", peer.StartOperation());
      Say("platform", "pause");
      peer.Pause();
      PrintNewTrace(peer, &seen);
      Say("platform", "restart");
      step("restart", peer.Restart());
      if (!surpriseRemoval) {
        Say("platform", "WDI and OID exchange");
        vk::host::RunWdiOidExchange(peer.AdapterContext(), [](const char* w, const std::string& t) { Say(w, t); });
        PrintNewTrace(peer, &seen);
      }
      if (surpriseRemoval) {
        Say("platform", "PnP event: surprise removed");
        peer.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
        PrintNewTrace(peer, &seen);
      }
      Say("platform", "close adapter");
      step("close", peer.CloseAdapter());
      if (!peer.CloseCompletions().empty()) {
        Say("platform", "close completed with " + Hex((uint32_t)peer.CloseCompletions().back()));
      }
    }
    Say("platform", "free adapter");
    peer.FreeAdapter();
    PrintNewTrace(peer, &seen);
  }

  Say("platform", "unload");
  peer.Unload();
  PrintNewTrace(peer, &seen);
  bool leaks = false;
  for (const auto& l : peer.TraceLines()) leaks |= l.find("LEAK") != std::string::npos;
  for (const auto& l : peer.DebuggerLines()) leaks |= l.text.find("LEAK") != std::string::npos;
  auto checks = peer.BugChecks();
  if (!checks.empty()) {
    Say("platform", "bug check " + Hex(checks[0].code) + " (" + Hex(checks[0].p1) + ")");
  } else {
    Say("platform", leaks ? "unloaded; the leak report lists blocks" : "unloaded; leak report empty, no bug check");
  }
  return checks.empty() && !leaks && failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "load";
  std::map<std::string, std::function<int()>> scenarios = {
      {"load", [] { return ScenarioLoad(0x60032); }},
      {"load-old-ndis", [] { return ScenarioLoad(0x6001E); }},
      {"surprise-removal", [] { return ScenarioLoad(0x60032, true); }},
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
