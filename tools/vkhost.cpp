// vkhost: loads the Wi-Fi driver on the stand-in platform and runs a named scenario, printing what the platform
// did and what the driver answered. The default scenario loads the driver, allocates and opens its adapter,
// pauses and restarts it, closes and frees it, and unloads.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "core/driver_entry.h"
#include "platform/kernel/status_names.h"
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

// Trace lines a successful run shows on purpose, with what they mean: the stand-in platform holds only what the
// demonstration needs (optional registry values and keys are absent, so their defaults apply), and the WDI and OID
// exchange sends requests the driver must refuse.
struct ExpectedTrace {
  const char* fragment;
  const char* meaning;
};
const ExpectedTrace kExpectedTraces[] = {
    {"Driver mode override fail", "expected: the optional DriverMode value is absent, the default mode stays"},
    {"Unable to read subkey parameters", "expected: the optional Parameters subkey is absent, defaults apply"},
    {"no MSI support", "expected: the adapter is given no PCI configuration space, so line interrupts are used"},
    {"[WARNING] recv ndis oid", "expected: this step sends a plain NDIS OID on purpose"},
};

// Prints the driver's new trace lines; the one line per registry value that takes its default is summed up.
void PrintNewTrace(PlatformPeer& peer, size_t* seen) {
  auto lines = peer.TraceLines();
  size_t defaults = 0;
  auto flushDefaults = [&] {
    if (defaults == 0) return;
    Say("driver",
        "trace: (" + std::to_string(defaults) + " optional registry values absent: defaults used, as expected)");
    defaults = 0;
  };
  for (; *seen < lines.size(); (*seen)++) {
    std::string l = lines[*seen];
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    if (l.find("Registry: can't read") != std::string::npos || l.find("Unable to read entry") != std::string::npos) {
      defaults++;
      continue;
    }
    flushDefaults();
    for (const ExpectedTrace& e : kExpectedTraces) {
      if (l.find(e.fragment) != std::string::npos) {
        l += "   [" + std::string(e.meaning) + "]";
        break;
      }
    }
    Say("driver", "trace: " + l);
  }
  flushDefaults();
}

// With surpriseRemoval the device disappears while open: the platform reports it, then closes and frees.
int ScenarioLoad(ULONG ndisVersion, bool surpriseRemoval = false) {
  PeerOptions o;
  o.clock = vk::kernel::ClockMode::Real;
  o.ndisVersion = ndisVersion;
  PlatformPeer peer(o);
  size_t seen = 0;
  // Every step: the platform says what it does, the driver's trace for it follows, then the driver's answer.
  int failures = 0;
  auto answer = [&](const std::string& what, NDIS_STATUS status) {
    PrintNewTrace(peer, &seen);
    Say("driver", what + " returned " + vk::StatusText(status, true));
    failures += status != NDIS_STATUS_SUCCESS;
    return status == NDIS_STATUS_SUCCESS;
  };
  auto platform = [&](const std::string& what) { Say("platform", what); };

  platform("NDIS " + std::to_string(ndisVersion >> 16) + "." + std::to_string(ndisVersion & 0xFFFF) +
           "; a trace session listens to the driver's provider");
  platform("DriverEntry(\\Driver\\vkwlan7731)");
  NTSTATUS status = peer.Load();
  PrintNewTrace(peer, &seen);
  Say("driver", "DriverEntry returned " + vk::StatusText(status));
  auto reg = peer.Registration();
  if (!reg) {
    platform("nothing is registered; the image is unloaded");
    return NT_SUCCESS(status) ? 1 : 0;
  }
  const auto& m = reg->miniport;
  const auto& w = reg->wdi;
  platform("miniport record: type " + Hex(m.Header.Type) + ", revision " + std::to_string(m.Header.Revision) +
           ", size " + std::to_string(m.Header.Size) + ", NDIS " + std::to_string(m.MajorNdisVersion) + "." +
           std::to_string(m.MinorNdisVersion) + ", driver " + std::to_string(m.MajorDriverVersion) + "." +
           std::to_string(m.MinorDriverVersion));
  platform("WDI record: type " + Hex(w.Header.Type) + ", revision " + std::to_string(w.Header.Revision) + ", size " +
           std::to_string(w.Header.Size) + ", WDI version " + Hex(w.WdiVersion));
  int handlers = 0;
  for (PVOID h : {(PVOID)w.AllocateAdapterHandler, (PVOID)w.FreeAdapterHandler, (PVOID)w.OpenAdapterHandler,
                  (PVOID)w.CloseAdapterHandler, (PVOID)w.StartOperationHandler, (PVOID)w.StopOperationHandler,
                  (PVOID)w.PostMiniportPauseHandler, (PVOID)w.PostMiniportRestartHandler,
                  (PVOID)w.AdapterHangDiagnoseHandler, (PVOID)w.TalTxRxInitializeHandler,
                  (PVOID)w.TalTxRxDeinitializeHandler}) {
    handlers += h != nullptr;
  }
  platform(std::to_string(handlers) + " WDI handlers registered");
  platform("set options");
  answer("SetOptions", m.SetOptionsHandler(reg->driverHandle, nullptr));

  platform("allocate adapter (one interrupt, one register range)");
  if (answer("allocate", peer.AllocateAdapter())) {
    const auto& a = peer.Attributes();
    platform("registration attributes: type " + Hex(a.Header.Type) + ", revision " + std::to_string(a.Header.Revision) +
             ", size " + std::to_string(a.Header.Size) + ", flags " + Hex(a.AttributeFlags) + ", hang check " +
             std::to_string(a.CheckForHangTimeInSeconds) + " s, interface " + std::to_string(a.InterfaceType));
    platform("open adapter");
    if (answer("open", peer.OpenAdapter())) {
      platform("open completed with " + vk::StatusText(peer.OpenCompletions().back(), true));
      platform("start operation");
      answer("start operation", peer.StartOperation());
      platform("pause");
      peer.Pause();
      PrintNewTrace(peer, &seen);
      platform("restart");
      answer("restart", peer.Restart());
      if (!surpriseRemoval) {
        platform("WDI and OID exchange");
        failures += vk::host::RunWdiOidExchange(
            peer.AdapterContext(), [](const char* who, const std::string& what) { Say(who, what); },
            [&] { PrintNewTrace(peer, &seen); });
      }
      if (surpriseRemoval) {
        platform("PnP event: surprise removed");
        peer.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
        PrintNewTrace(peer, &seen);
      }
      platform("close adapter");
      answer("close", peer.CloseAdapter());
      if (!peer.CloseCompletions().empty()) {
        platform("close completed with " + vk::StatusText(peer.CloseCompletions().back(), true));
      }
    }
    platform("free adapter");
    peer.FreeAdapter();
    PrintNewTrace(peer, &seen);
  }

  platform("unload");
  peer.Unload();
  PrintNewTrace(peer, &seen);
  bool leaks = false;
  for (const auto& l : peer.TraceLines()) leaks |= l.find("LEAK") != std::string::npos;
  for (const auto& l : peer.DebuggerLines()) leaks |= l.text.find("LEAK") != std::string::npos;
  auto checks = peer.BugChecks();
  if (!checks.empty()) {
    platform("bug check " + Hex(checks[0].code) + " (" + Hex(checks[0].p1) + ")");
  } else {
    platform(leaks ? "unloaded; the leak report lists blocks" : "unloaded; leak report empty, no bug check");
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
