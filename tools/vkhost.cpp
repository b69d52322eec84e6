// vkhost: loads the Wi-Fi driver on the stand-in platform and runs a named scenario, printing what the platform
// did and what the driver answered. The default scenario loads the driver, allocates and opens its adapter (the
// whole bring-up of the firmware, with what the simulated firmware saw of it), pauses and restarts it, closes and
// frees it, and unloads.
#include <cctype>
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

// Lines of the driver's trace that repeat per item; the demonstration counts them instead of printing each.
struct Repeated {
  const char* fragment;
  const char* summary;
};
const Repeated kRepeated[] = {
    {"Registry: can't read", "registry values absent: defaults used"},
    {"Unable to read entry", "registry values absent: defaults used"},
    {"wmi_htc_tx_complete", "WMI command buffers completed"},
    {"wmi_unified_cmd_send: WMI buf", "WMI commands handed to HTC"},
    {"skip mode", "channel modes not selected"},
    {"!avail mode", "channel modes not available"},
    {"Skipping", "channels the domain leaves out"},
    {" out of range [", "channels out of the hardware's range"},
};

// A row of the regulatory channel printout: frequency, then the flag word in hex.
bool ChannelRow(const std::string& l) {
  size_t at = l.find("OL: ");
  if (at == std::string::npos || l.size() < at + 13) return false;
  const std::string row = l.substr(at + 4);
  return row.size() > 13 && std::isdigit((unsigned char)row[0]) && row[4] == ' ' && std::isxdigit((unsigned char)row[5]);
}

// Prints the driver's new trace lines; lines that repeat per item are summed up.
void PrintNewTrace(PlatformPeer& peer, size_t* seen) {
  auto lines = peer.TraceLines();
  std::map<std::string, size_t> counted;
  auto flush = [&] {
    for (auto& kv : counted) Say("driver", "trace: (" + std::to_string(kv.second) + " " + kv.first + ")");
    counted.clear();
  };
  for (; *seen < lines.size(); (*seen)++) {
    std::string l = lines[*seen];
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    const char* summary = ChannelRow(l) ? "channel table rows" : nullptr;
    for (const Repeated& r : kRepeated) {
      if (summary == nullptr && l.find(r.fragment) != std::string::npos) summary = r.summary;
    }
    if (summary != nullptr) {
      counted[summary]++;
      continue;
    }
    flush();
    Say("driver", "trace: " + l);
  }
  flush();
}

// What the simulated firmware saw of the bring-up, one line per exchange.
void PrintFirmwareSide(PlatformPeer& peer) {
  vk::kernel::Settle();  // the last commands of the open may still be on their way
  auto& world = peer.world();
  auto& wmi = world.wmi();
  Say("firmware", "started " + std::to_string(world.boots()) + " time(s) after the bootloader's Done");
  for (auto& kv : world.htc().Assigned()) {
    Say("firmware", "HTC service " + Hex(kv.first) + " connected on endpoint " + std::to_string(kv.second));
  }
  Say("firmware", "setup complete received; service-ready sent " + std::to_string(wmi.service_ready_sent()) +
                      " time(s)");
  if (auto init = wmi.Init()) {
    std::string chunks;
    for (const auto& c : init->chunks) chunks += " " + std::to_string(c.length) + "@" + Hex(c.address);
    Say("firmware", "init command of " + std::to_string(init->length) + " bytes: " +
                        std::to_string(init->resource_config[1]) + " vdevs, " +
                        std::to_string(init->resource_config[2]) + " peers, " + std::to_string(init->num_chunks) +
                        " host memory chunks:" + chunks + (init->layout_errors.empty() ? "; layout as expected" : ""));
  }
  Say("firmware", "ready sent " + std::to_string(wmi.ready_sent()) + " time(s)");
  for (auto& p : wmi.PdevParams()) {
    Say("firmware", "radio parameter " + std::to_string(p.first) + " = " + Hex(p.second));
  }
  if (auto rd = wmi.RegDomain()) {
    Say("firmware", "regulatory domain " + Hex(rd->rd_in_use) + " (2 GHz " + Hex(rd->rd_2g) + ", 5 GHz " +
                        Hex(rd->rd_5g) + ", limits " + Hex(rd->ctl_2g) + "/" + Hex(rd->ctl_5g) + ")");
  }
  for (auto& b : wmi.ScanBatches()) {
    Say("firmware", "scan channel list batch of " + std::to_string(b.count) + (b.flags ? " (appended)" : " (new list)"));
  }
  Say("firmware", std::to_string(wmi.Commands().size()) + " WMI commands received in all");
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
      PrintFirmwareSide(peer);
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
      Say("firmware", "stopped by the close's cold reset (" + std::to_string(peer.world().chip().cold_resets()) +
                          " cold resets in all)");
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
