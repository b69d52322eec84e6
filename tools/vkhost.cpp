// vkhost: loads the Wi-Fi driver on the stand-in platform and runs a named scenario, printing what the platform did and
// what the driver answered. The default scenario loads the driver, allocates and opens its adapter (the whole bring-up
// of the firmware, with what the simulated firmware saw of it), pauses and restarts it, closes and frees it, and
// unloads; "bringup" shows the road from the open to the firmware start step by step; "scan-offload" shows a scan
// through the offload scanner over an air of access points, a cancelled scan and a management frame; "ports" shows the
// platform's create-port and delete-port tasks after the bring-up; "scan" the platform's scan task and the networks it
// finds; "crash" shows a firmware assertion, the dump files and the target's recovery; "p2p" shows a Wi-Fi Direct
// discovery finding the devices around it, then provision discovery (for a service session, with its session
// information), GO negotiation and invitations with one of
// them; "rx" the receive road from an access point's protected frames to the platform's receive indication, with
// replays of a unicast frame and of a group frame of the old key after a group rekey, fragments joined, reorder and a
// forgery; "rx-offload" the same replays under full reorder offload, dropped by the target; "connect" the WPA2 road
// through the real station port: scan, connect task, join,
// authentication and association, a first attempt whose message 3 carries a forged RSNE (the supplicant refuses it
// and the platform leaves), then the platform's supplicant's 4-way handshake over the data path and the keys it
// plumbs, data exchanged protected both ways, the access point's channel switch followed with data after it, and the
// platform's disconnect; "softap" the platform's start-AP task, two
// WPA2 stations joining through its association decision and authenticator, data both ways, a dozing station's frames
// fetched by PS-Poll and the stop-AP task; "softap-dfs" the start-AP task on radar channel 52 in the US: completed once
// its vdev runs, the minute's channel-availability check before the first beacon, a station joining, radar from the
// air, the channel switch counted down in the beacons, the BSS checking its new radar channel for a minute before it
// beacons there and admitting a new station; "softap-ht40" the access point configured 11NGHT40PLUS on channel 6
// beaconing HT40 with its secondary channel above and admitting a station; "softap-coex" the access point on channel 6
// moved by an LTE coexistence report to a safe 2.4-GHz channel, then by the firmware's frequency-avoidance report to
// a 5-GHz channel that needs no radar detection; "sleep" a
// connected WPA2 station's D3 with wake on wireless, the group-key rekey the firmware answers and its ARP answer for
// the sleeping host, a pattern wake and D0, a second sleep during which the access point deauthenticates the
// station (the firmware wakes the host, which hears the lost association and the disassociation after D0),
// then the unassociated station's network-list offload: a listed network appearing while the host sleeps wakes it and
// is indicated as an NLO discovery; "roam" a station roaming by fast transition between two WPA2-PSK access points
// of one mobility domain when the first fades; "p2p-client" a client port joining a simulated group owner's group
// through the P2P engine; "p2p-go" the group our device owns, which a Wi-Fi Direct device of the air joins as its
// client.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "umac/mgmt/scan_table.h"
#include "core/driver_entry.h"
#include "datapath/ol_txrx.h"
#include "sim/air/wpa_crypto.h"
#include "offload/ol_scanner.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"
#include "offload/wmi_ids.h"
#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "platform/kernel/status_names.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/nic_power.h"
#include "ports/station.h"
#include "sim/air/access_point.h"
#include "sim/air/replayer.h"
#include "sim/air/ft_keys.h"
#include "ports/wfd_device.h"
#include "sim/air/p2p_peer.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_authenticator.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/station_road.h"
#include "sim/air/station.h"
#include "ports/ap.h"
#include "ports/port.h"
#include "ports/p2p_client.h"
#include "ports/port_security.h"
#include "umac/mgmt/connection_sm.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_demo.h"
#include "sim/host/wdi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/peers/oxbr_peer.h"
#include "transport/htc.h"
#include "umac/core/vap.h"
#include "dfs/dfs.h"
#include "sim/air/radar_pulse_source.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_ie.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;

void Say(const char* who, const std::string& what) { std::printf("%-9s %s\n", who, what.c_str()); }

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
  return b;
}

// Lets the simulated world's chip and the kernel's deferred work run until nothing is left to do, `rounds` times.
bool SawTrace(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return vk::kernel::DebugOutputContains(fragment);
}

void SettleWorld(PlatformPeer& peer, int rounds) {
  for (int i = 0; i < rounds; i++) {
    peer.world().chip().Flush();
    vk::kernel::Settle();
  }
}

// Prints whether the driver's leak report (written at unload) listed blocks; true when it was empty.
bool ReportLeaks(PlatformPeer& peer) {
  bool leaks = false;
  for (const auto& l : peer.TraceLines()) leaks |= l.find("LEAK") != std::string::npos;
  Say("platform", leaks ? "unloaded; the leak report lists blocks" : "unloaded; leak report empty");
  return !leaks;
}

// Lines of the driver's trace that repeat per item; the demonstration counts them instead of printing each.
struct Repeated {
  const char* fragment;
  const char* summary;
};
const Repeated kRepeated[] = {
    {"Registry: can't read", "optional registry values absent: defaults used, as expected"},
    {"Unable to read entry", "optional registry values absent: defaults used, as expected"},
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

// Trace lines a successful run shows on purpose, with what they mean: the stand-in platform holds only what the
// demonstration needs (optional registry values and keys, the provisioning record and the MAC address file are
// absent, so their defaults apply), and the WDI and OID exchange sends requests the driver must refuse.
struct ExpectedTrace {
  const char* fragment;
  const char* meaning;
};
const ExpectedTrace kExpectedTraces[] = {
    {"Driver mode override fail", "expected: the optional DriverMode value is absent, the default mode stays"},
    {"Unable to read subkey parameters", "expected: the optional Parameters subkey is absent, defaults apply"},
    {"no MSI support", "expected: the adapter is given no PCI configuration space, so line interrupts are used"},
    {"[WARNING] recv ndis oid", "expected: this step sends a plain NDIS OID on purpose"},
    {"Bus master is not enabled by BIOS", "expected: the stand-in's PCI configuration leaves bus mastering off"},
    {"GetDPPItemSize_KMDF Failed", "expected: the stand-in platform holds no provisioning record"},
    {"Reading Mac Addr from DPP fails", "expected: no provisioning record, the next MAC address source is tried"},
    {"ol_read_Mac_file:ZwCreateFile failed", "expected: the stand-in platform holds no MAC address file"},
};

// Appends what a line a successful run shows on purpose means.
void MarkExpected(std::string* line) {
  for (const ExpectedTrace& e : kExpectedTraces) {
    if (line->find(e.fragment) != std::string::npos) {
      *line += "   [" + std::string(e.meaning) + "]";
      return;
    }
  }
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
    MarkExpected(&l);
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
      PrintFirmwareSide(peer);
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
      Say("firmware", "stopped by the close's cold reset (" + std::to_string(peer.world().chip().cold_resets()) +
                          " cold resets in all)");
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

// ----- The bring-up road ----------------------------------------------------------------------------------------------
// The open runs the whole bring-up in one call. While it runs, every line the driver traces notes how far the chip
// had got (its transfers and cold resets); afterwards the lines are cut into steps at the driver's own line that
// begins each step, and every step is printed as one line of what crossed to the chip, with the driver's lines
// under it.

struct Noted {
  std::string text;
  size_t transfers;  // chip transfers recorded when the line was written
  uint32_t resets;   // cold resets the chip had completed
};

enum class Step { Nic, Probe, Reset, Attach, TargetInfo, File, Done, Channel, Up, RoundFailed };

struct Landmark {
  const char* fragment;
  Step step;
};
const Landmark kLandmarks[] = {
    {"Hw11InitializeNic: TotalTxMMPDUs", Step::Nic},
    {"ol_cvn_pci_initialize: VR", Step::Probe},
    {"ol_cvn_pci_target_configure:Use registry settings", Step::Reset},
    {"ol_yvs_yvf_attach:", Step::Attach},
    {"BMI inited.", Step::TargetInfo},
    {"ol_transfer_bin_file: Configured", Step::File},
    {"BMI Done.", Step::Done},
    {"WMI is ready", Step::Channel},
    {"ol_cvn_pci_initialize_done", Step::Up},
    {"Fail to attach to Adapter during initialization", Step::RoundFailed},
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
                                  (uint32_t)b[at + 3] << 24
                            : 0;
}

// A write into target memory: through the diagnostic engine (its engine address: bit 20 selects DRAM at 0x400000)
// or a bootloader write-memory request.
struct TargetWrite {
  uint32_t address;
  size_t length;
  uint32_t value;  // the word written, for a 4-byte write
};
std::optional<TargetWrite> WriteOf(const vk::chip::ChipTransfer& t) {
  if (t.meaning == "diag write") {
    uint32_t a = t.transfer_id & 0x100000u ? 0x400000u + (t.transfer_id & 0xFFFFFu) : t.transfer_id & 0xFFFFFu;
    return TargetWrite{a, t.bytes.size(), Le32(t.bytes, 0)};
  }
  if (t.meaning == "bmi" && Le32(t.bytes, 0) == 3) return TargetWrite{Le32(t.bytes, 4), Le32(t.bytes, 8), Le32(t.bytes, 12)};
  return std::nullopt;
}

// Contiguous writes merged ("4128 bytes -> 0x00410000"); a word of the host-interest area by its item
// ("item 0x58 = 1").
std::string DescribeWrites(const std::vector<TargetWrite>& writes) {
  std::vector<TargetWrite> runs;
  for (const auto& w : writes) {
    if (!runs.empty() && runs.back().length != 4 && w.length != 4 &&
        runs.back().address + runs.back().length == w.address) {
      runs.back().length += w.length;
    } else {
      runs.push_back(w);
    }
  }
  std::string out;
  for (const auto& r : runs) {
    char b[80];
    const uint32_t hi = vk::chip::TargetChip::kHostInterest;
    if (r.length == 4 && r.address >= hi && r.address < hi + 0x100) {
      std::snprintf(b, sizeof b, "%shost-interest item 0x%X = 0x%X", out.empty() ? "" : ", ", r.address - hi, r.value);
    } else {
      std::snprintf(b, sizeof b, "%s%zu bytes -> 0x%08X", out.empty() ? "" : ", ", r.length, r.address);
    }
    out += b;
  }
  return out.empty() ? "nothing written" : out;
}

std::string After(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  std::string rest = text.substr(at + marker.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  return rest;
}

std::string BaseName(const std::string& path) {
  size_t at = path.find_last_of('\\');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// One line for a step, from the chip's transfers during it and the driver's lines of it.
std::string DescribeStep(Step step, const std::vector<Noted>& lines, const std::vector<vk::chip::ChipTransfer>& chip,
                         PlatformPeer& peer, int round, int rounds) {
  const auto& c = peer.world().chip();
  char b[256];
  switch (step) {
    case Step::Nic:
      return "NIC layer: 400 management-frame records of 2500 bytes, then the PCIe device";
    case Step::Probe:
      std::snprintf(b, sizeof b, "PCIe probe: device 0x%X revision 0x%X -> host register table %u, target table %u",
                    c.config().device_id, c.config().revision, c.host_table(), c.target_table());
      return b;
    case Step::Reset:
      std::snprintf(b, sizeof b, "attach round %d of %d: target woken, SoC cold reset (cold resets so far: %u)", round,
                    rounds, lines.empty() ? 0u : lines.back().resets);
      return b;
    case Step::Attach: {
      size_t config = 0, services = 0;
      for (const auto& t : chip) {
        auto w = WriteOf(t);
        if (w && w->address == vk::chip::TargetChip::kPipeConfigArea) config = w->length;
        if (w && w->address == vk::chip::TargetChip::kServiceMapArea) services = w->length;
      }
      std::snprintf(b, sizeof b, "HIF probe: engine configuration (%zu bytes) and service map (%zu bytes) written", config,
                    services);
      return b;
    }
    case Step::TargetInfo: {
      uint32_t version = 0, type = 0, writes = 0, reads = 0;
      for (size_t i = 0; i < chip.size(); i++) {
        if (chip[i].meaning != "bmi") continue;
        uint32_t command = Le32(chip[i].bytes, 0);
        writes += command == 3;
        reads += command == 2;
        if (command == 8 && i + 1 < chip.size() && chip[i + 1].meaning == "to host") {
          version = Le32(chip[i + 1].bytes, 4);
          type = Le32(chip[i + 1].bytes, 8);
        }
      }
      std::snprintf(b, sizeof b,
                    "bootloader: target info type %u version 0x%X; target set-up: %u host-interest words written, "
                    "%u read",
                    type, version, writes, reads);
      return b;
    }
    case Step::File: {
      std::string path = After(lines.front().text, " file ");
      std::string size;
      std::vector<TargetWrite> writes;
      std::string start;
      for (const auto& l : lines) {
        if (size.empty()) size = After(l.text, "fileSize is (");
      }
      if (!size.empty() && size.back() == ')') size.pop_back();
      for (const auto& t : chip) {
        if (auto w = WriteOf(t)) writes.push_back(*w);
        if (t.meaning == "bmi" && Le32(t.bytes, 0) == 5) {
          std::snprintf(b, sizeof b, ", start address 0x%08X", Le32(t.bytes, 4));
          start = b;
        }
      }
      return "file " + BaseName(path) + " (" + (size.empty() ? "?" : size) + " bytes): " + DescribeWrites(writes) +
             start;
    }
    case Step::Done: {
      auto image = peer.world().LastBooted();
      return "BMI Done: the chip starts the firmware it was given" +
             (image ? " ('" + image->name + "', build " + Hex(image->build_version) + ")" : std::string());
    }
    case Step::Channel:
      return "firmware channel: HTC services connected, service-ready answered with init, WMI is ready";
    case Step::Up:
      return "PCIe initialisation done, the adapter comes up";
    case Step::RoundFailed:
      return "attach round failed; " + After(lines.front().text, "initialization(").substr(0, 1) + " round(s) left";
  }
  return "";
}

// The driver's lines of a step, one per line under it; the registry values that took their defaults summed up.
void PrintLines(const std::vector<Noted>& lines) {
  size_t defaults = 0;
  auto flush = [&] {
    if (defaults > 0) {
      std::printf("            (%zu optional registry values absent: defaults used, as expected)\n", defaults);
    }
    defaults = 0;
  };
  for (const auto& n : lines) {
    std::string l = n.text;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ' || l.back() == '\r')) l.pop_back();
    while (!l.empty() && (l.front() == '\n' || l.front() == '\r')) l.erase(0, 1);
    if (l.find("Registry: can't read") != std::string::npos || l.find("Unable to read entry") != std::string::npos) {
      defaults++;
      continue;
    }
    flush();
    MarkExpected(&l);
    for (size_t at = 0; at <= l.size();) {  // a line with embedded line ends prints as several
      size_t end = l.find('\n', at);
      if (end == std::string::npos) end = l.size();
      std::printf("            %s\n", l.substr(at, end - at).c_str());
      at = end + 1;
    }
  }
  flush();
}

// Prints the lines noted since `*seen` as steps (found by their landmarks) or, outside the bring-up, under `title`.
void PrintSteps(PlatformPeer& peer, const std::vector<Noted>& noted, size_t* seen, size_t* chipSeen, int* round,
                int rounds) {
  auto chip = peer.world().chip().Transfers();
  size_t i = *seen;
  while (i < noted.size()) {
    std::optional<Step> step;
    for (const auto& m : kLandmarks) {
      if (noted[i].text.find(m.fragment) != std::string::npos) step = m.step;
    }
    size_t j = i + 1;
    while (j < noted.size()) {
      bool landmark = false;
      for (const auto& m : kLandmarks) landmark |= noted[j].text.find(m.fragment) != std::string::npos;
      if (landmark) break;
      j++;
    }
    std::vector<Noted> lines(noted.begin() + (ptrdiff_t)i, noted.begin() + (ptrdiff_t)j);
    size_t chipEnd = j < noted.size() ? noted[j].transfers : chip.size();
    std::vector<vk::chip::ChipTransfer> during(chip.begin() + (ptrdiff_t)std::min(*chipSeen, chip.size()),
                                               chip.begin() + (ptrdiff_t)std::min(chipEnd, chip.size()));
    if (step) {
      if (*step == Step::Reset) (*round)++;
      Say("step", DescribeStep(*step, lines, during, peer, *round, rounds));
    }
    PrintLines(lines);
    *chipSeen = std::max(*chipSeen, chipEnd);
    i = j;
  }
  *seen = noted.size();
}

// The road from load to unload: the open brings the firmware up step by step, the close takes it down again.
int ScenarioBringUp() {
  PeerOptions o;
  o.clock = vk::kernel::ClockMode::Real;
  PlatformPeer peer(o);
  std::vector<Noted> noted;
  std::mutex notedLock;
  auto& chip = peer.world().chip();
  vk::etw::SetWriteObserver([&](size_t index) {
    size_t transfers = chip.TransferCount();
    uint32_t resets = chip.cold_resets();
    std::string text = vk::etw::Events()[index].Text();
    std::lock_guard<std::mutex> lk(notedLock);
    noted.push_back({text, transfers, resets});
  });
  size_t seen = 0, chipSeen = 0;
  int round = 0;
  const int rounds = 3;
  auto show = [&] {
    std::lock_guard<std::mutex> lk(notedLock);
    PrintSteps(peer, noted, &seen, &chipSeen, &round, rounds);
  };
  const auto& files = peer.world().options().files;
  Say("world", "chip: PCI " + Hex(chip.config().vendor_id) + ":" + Hex(chip.config().device_id) + " revision " +
                   Hex(chip.config().revision) + ", bootloader answers type " +
                   std::to_string(chip.config().target_type) + " version " + Hex(chip.config().target_version));
  Say("world", "files: " + files.firmware_name + " (" + std::to_string(files.Container().size()) +
                   " bytes: normal and test images), " + BaseName(files.board_data_path) + " (" +
                   std::to_string(files.board_data_size) + " bytes)");
  Say("platform", "DriverEntry(\\Driver\\vkwlan7731)");
  NTSTATUS loaded = peer.Load();
  show();
  Say("driver", "DriverEntry returned " + vk::StatusText(loaded));
  if (!NT_SUCCESS(loaded)) return 1;
  Say("platform", "allocate adapter (one interrupt, one register range)");
  NDIS_STATUS allocated = peer.AllocateAdapter();
  show();
  Say("driver", "allocate returned " + vk::StatusText(allocated, true));
  bool opened = false;
  if (allocated == NDIS_STATUS_SUCCESS) {
    Say("platform", "open adapter");
    NDIS_STATUS status = peer.OpenAdapter();
    show();
    opened = status == NDIS_STATUS_SUCCESS;
    Say("driver", "open returned " + vk::StatusText(status, true) + "; the chip started its firmware " +
                      std::to_string(peer.world().boots()) + " time(s)");
    if (opened) {
      Say("platform", "close adapter");
      status = peer.CloseAdapter();
      show();
      Say("driver", "close returned " + vk::StatusText(status, true));
    }
    Say("platform", "free adapter");
    peer.FreeAdapter();
    show();
  }
  Say("platform", "unload");
  peer.Unload();
  show();
  vk::etw::SetWriteObserver(nullptr);
  const bool leaks = !ReportLeaks(peer);
  return !leaks && peer.BugChecks().empty() && opened ? 0 : 1;
}

// ----- The scan-offload road --------------------------------------------------------------------------------------
// What the 802.11 receive path is handed during the scan (the scan table that takes it is another part's; this
// scenario stands in for it with a recorder) and what the scanner's registered handler is told.
struct HeardFrame {
  vk::air::Mac bssid;
  ULONG subtype;
  USHORT channel;
  LONG dbm;
};
std::mutex g_road_lock;
std::vector<HeardFrame> g_heard;
std::vector<ieee80211_scan_event> g_scan_events;

void RoadFrame(ieee80211_node*, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  HeardFrame h;
  std::memcpy(h.bssid.data(), buf->data + 16, 6);
  h.subtype = subtype;
  h.channel = rs->rs_channum;
  h.dbm = rs->rs_signal_dbm;
  std::lock_guard<std::mutex> lk(g_road_lock);
  g_heard.push_back(h);
}
void RoadStored(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs, ieee80211_scan_entry*) {
  RoadFrame(ni, buf, subtype, rs);
}
void RoadScanEvent(ieee80211_vap*, ieee80211_scan_event* ev, void*) {
  std::lock_guard<std::mutex> lk(g_road_lock);
  g_scan_events.push_back(*ev);
}
struct RoadCompletion {
  std::mutex lock;
  std::optional<ULONG> status;
};
void RoadActionDone(ieee80211_vap*, mgmt_buf*, void* arg, const UCHAR*, const UCHAR*, const UCHAR*, ULONG status) {
  auto* c = (RoadCompletion*)arg;
  std::lock_guard<std::mutex> lk(c->lock);
  c->status = status;
}

std::string MacText(const vk::air::Mac& m) {
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

const char* ScanEventName(ULONG type) {
  switch (type) {
    case IEEE80211_SCAN_STARTED: return "STARTED";
    case IEEE80211_SCAN_COMPLETED: return "COMPLETED";
    case IEEE80211_SCAN_HOME_CHANNEL: return "HOME_CHANNEL";
    case IEEE80211_SCAN_FOREIGN_CHANNEL: return "FOREIGN_CHANNEL";
    default: return "other";
  }
}
const char* ScanReasonName(ULONG reason) {
  switch (reason) {
    case IEEE80211_REASON_COMPLETED: return "completed";
    case IEEE80211_REASON_CANCELLED: return "cancelled";
    default: return "none";
  }
}

// Prints the scan events the handler received since `*seen`; true once one was a completion.
bool PrintScanEvents(size_t* seen) {
  std::lock_guard<std::mutex> lk(g_road_lock);
  bool completed = false;
  for (; *seen < g_scan_events.size(); (*seen)++) {
    const ieee80211_scan_event& e = g_scan_events[*seen];
    std::string line = "scan event " + std::string(ScanEventName(e.type)) + " for scan " + Hex(e.scan_id);
    if (e.type == IEEE80211_SCAN_FOREIGN_CHANNEL && e.chan != nullptr) {
      line += " on channel " + std::to_string(e.chan->ic_ieee) + " (" + std::to_string(e.chan->ic_freq) + " MHz)";
    }
    if (e.type == IEEE80211_SCAN_COMPLETED) {
      line += ", reason " + std::string(ScanReasonName(e.reason));
      completed = true;
    }
    Say("driver", line + " -> the registered handler");
  }
  return completed;
}

// The capture of the air the demo script asks for (VK_CAPTURE names its file); null when none was asked for.
const char* OpenRequestedCapture(vk::air::Medium& air) {
  const char* capture = std::getenv("VK_CAPTURE");
  if (capture == nullptr || !air.OpenCapture(capture)) return nullptr;
  Say("air", std::string("capturing every frame to ") + capture);
  return capture;
}
void CloseRequestedCapture(vk::air::Medium& air, const char* capture) {
  if (capture == nullptr) return;
  air.CloseCapture();
  Say("air", std::to_string(air.History().size()) + " frames written to " + capture);
}

// Closes, frees and unloads; true when the driver's leak report listed blocks.
bool CloseFreeUnload(PlatformPeer& peer) {
  Say("platform", "close, free and unload");
  peer.CloseAdapter();
  peer.FreeAdapter();
  peer.Unload();
  return !ReportLeaks(peer);
}

// The WDI wake reason an indication's body carries; nullopt when it does not parse.
std::optional<ULONG> WakeReasonOf(const std::vector<uint8_t>& body) {
  WDI_WAKE_REASON_PARAMETERS reason{};
  if (WdiParseMessage(WDI_MSG_INDICATION_WAKE_REASON, (ULONG)body.size(), body.data(), &vk::host::WdiPeerAllocator,
                      &reason) != NDIS_STATUS_SUCCESS)
    return std::nullopt;
  const ULONG r = reason.Reason;
  WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);
  return r;
}

// The platform's OID_WDI_SET_POWER_STATE to D0 and its restart, told as one step; the set's status.
NDIS_STATUS ReturnToD0AndRestart(PlatformPeer& peer, vk::host::WdiPeer& wdi) {
  WDI_SET_POWER_STATE_PARAMETERS power{};
  power.PowerState = MP_DEVICE_POWER_D0;
  const NDIS_STATUS s = wdi.SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
  SettleWorld(peer, 3);
  const NDIS_STATUS restarted = peer.Restart();
  Say("platform", "OID_WDI_SET_POWER_STATE D0: " + vk::StatusText(s, true) + ", then restart: " +
                      vk::StatusText(restarted, true));
  return s;
}

int ScenarioScanOffload() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  auto settle = [&] { SettleWorld(peer, 3); };
  Say("platform", "load, allocate and open the adapter (the firmware comes up to WMI ready)");
  if (!NT_SUCCESS(peer.Load()) || peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
      peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  ol_cvn_softc* scn = ol_cvn_softc_of((PADAPTER)peer.AdapterContext());
  ieee80211_radio* ic = &scn->radio;
  auto& air = peer.world().air();
  auto& wmi = peer.world().wmi();
  const char* capture = OpenRequestedCapture(air);

  struct ApSpec {
    const char* ssid;
    uint8_t last, channel;
    int loss;
  };
  const ApSpec specs[] = {{"net-a", 1, 1, 40}, {"net-b", 2, 1, 55}, {"net-c", 3, 6, 50}, {"net-d", 4, 36, 45},
                          {"net-e", 5, 36, 60}};
  std::vector<std::unique_ptr<vk::air::AccessPoint>> aps;
  std::map<vk::air::Mac, std::string> names;
  for (const ApSpec& a : specs) {
    vk::air::ApConfig c;
    c.ssid = a.ssid;
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0A, a.last};
    c.channel = vk::air::Channel::Of(a.channel);
    aps.push_back(std::make_unique<vk::air::AccessPoint>(air, c));
    air.SetPathLoss(aps.back().get(), wmi.radio(), a.loss);
    names[c.bssid] = a.ssid;
    Say("air", std::string("access point ") + a.ssid + " (" + MacText(c.bssid) + ") beacons on channel " +
                   std::to_string(a.channel) + ", heard by the radio at " + std::to_string(c.tx_power_dbm - a.loss) +
                   " dBm");
  }

  ieee80211_recv_beacon_sta_hook = RoadStored;
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_MACADDR, nullptr, nullptr);
  ieee80211_scanner* ss = ic->ic_scanner;
  USHORT requestor = 0;
  if (vap == nullptr || ss == nullptr || ss->ops->get_requestor_id(ss, "vkhost", &requestor) != 0 ||
      ss->ops->register_event_handler(ss, RoadScanEvent, nullptr) != 0) {
    Say("driver", "no station vap or no scanner");
    return 1;
  }
  Say("driver", "station vap up as vdev " + std::to_string(ol_cvn_vap(vap)->vdev_id) + "; the scanner gave requestor " +
                    Hex(requestor) + " and took a scan event handler");
  // The platform's data path, with a port for the vap: the vap's management frames go to the firmware through it.
  vk::host::DataPathPlatform dp;
  if (dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS || dp.Start() != NDIS_STATUS_SUCCESS ||
      dp.AddPort(0, vap) == nullptr) {
    Say("driver", "the data path did not start");
    return 1;
  }
  Say("platform", "data path started; the vap is its port 0");

  auto start = [&](std::vector<USHORT>& channels, ULONG dwell) {
    ieee80211_scan_params p;
    ss->ops->fill_default_params(ss, vap, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
    p.chan_list = channels.data();
    p.num_channels = (UCHAR)channels.size();
    p.max_dwell_time_active = p.max_dwell_time_passive = dwell;
    p.repeat_probe_time = 0;
    ULONG scan_id = 0;
    const size_t before = wmi.Commands().size();
    const int status = ss->ops->scan_start(ss, vap, &p, requestor, 0, &scan_id);
    settle();
    auto commands = wmi.Commands();
    for (size_t i = before; i < commands.size(); i++) {
      if (commands[i].id != WMI_START_SCAN_CMDID) continue;
      std::string freqs;
      for (size_t k = 0; k < channels.size(); k++) {
        uint32_t f = 0;
        std::memcpy(&f, commands[i].tlvs.data() + 92 + 4 * k, 4);
        freqs += (k ? ", " : "") + std::to_string(f);
      }
      Say("firmware", "start-scan command of " + std::to_string(commands[i].tlvs.size()) + " bytes: scan " +
                          Hex(scan_id) + ", channels " + freqs + " MHz, dwell " + std::to_string(dwell) + " ms");
    }
    return status == 0 ? scan_id : 0u;
  };

  // 1. A scan over channels 1, 6 and 36.
  std::vector<USHORT> channels = {1, 6, 36};
  Say("platform", "scan channels 1, 6 and 36 through the offload scanner");
  const ULONG scan_id = start(channels, 300);
  size_t seen_events = 0, seen_frames = 0;
  std::set<std::pair<vk::air::Mac, ULONG>> shown;
  bool completed = false;
  for (int t = 0; t < 150 && !completed; t++) {
    kernel::AdvanceMs(20);
    settle();
    completed = PrintScanEvents(&seen_events);
    std::lock_guard<std::mutex> lk(g_road_lock);
    for (; seen_frames < g_heard.size(); seen_frames++) {
      const HeardFrame& h = g_heard[seen_frames];
      if (!shown.insert({h.bssid, h.subtype}).second) continue;
      Say("driver", std::string(h.subtype == 0x80 ? "beacon" : "probe response") + " of " + names[h.bssid] +
                        " reaches the receive path: channel " + std::to_string(h.channel) + ", " +
                        std::to_string(h.dbm) + " dBm");
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_road_lock);
    std::map<std::string, std::pair<int, int>> per_ap;
    for (const HeardFrame& h : g_heard) (h.subtype == 0x80 ? per_ap[names[h.bssid]].first : per_ap[names[h.bssid]].second)++;
    for (const auto& [name, counts] : per_ap) {
      Say("driver", name + ": " + std::to_string(counts.first) + " beacons and " + std::to_string(counts.second) +
                        " probe responses handed on");
    }
  }
  Say("driver", completed ? "scan " + Hex(scan_id) + " completed" : "the scan did not complete");

  // 2. A cancelled scan: the radio stops hopping at once.
  std::vector<USHORT> many = {1, 6, 11, 36, 40};
  Say("platform", "scan channels 1, 6, 11, 36 and 40, cancelled on the first channel");
  const size_t steps_before = wmi.ScanSteps().size();
  const ULONG second = start(many, 400);
  for (int i = 0; i < 50; i++) {
    kernel::AdvanceMs(10);
    settle();
    auto steps = wmi.ScanSteps();
    if (std::count_if(steps.begin() + (ptrdiff_t)steps_before, steps.end(),
                      [](const auto& s) { return s.kind == vk::firmware::WmiScanStep::kHop; }) > 0)
      break;
  }
  PrintScanEvents(&seen_events);
  const int cancelled = ss->ops->scan_cancel(ss, vap, requestor, second, OL_SCAN_CANCEL_SYNC);
  Say("driver", "cancel (synchronous) returned " + Hex((ULONG)cancelled));
  PrintScanEvents(&seen_events);
  kernel::AdvanceMs(2000);
  settle();
  PrintScanEvents(&seen_events);  // the firmware's own report of the stop follows the host's completion
  size_t hops = 0;
  auto steps = wmi.ScanSteps();
  for (size_t i = steps_before; i < steps.size(); i++) hops += steps[i].kind == vk::firmware::WmiScanStep::kHop;
  Say("firmware", "stop-scan received; the radio visited " + std::to_string(hops) + " of " +
                      std::to_string(many.size()) + " channels and hops no more");

  // 3. A management frame from the 802.11 core crosses the air and its completion comes back.
  vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_CONNECTED;  // the connection itself is another road's
  const vk::air::Mac& bssid = aps[0]->address();
  const UCHAR body[] = {127, 0x02, 0x11, 0x22, 0x01};
  RoadCompletion done;
  Say("platform", "the 802.11 core sends a vendor action frame to net-a");
  const size_t air_before = air.History().size();
  ieee80211_vap_send_action_frame(vap, bssid.data(), vap->iv_myaddr, bssid.data(), body, sizeof(body), RoadActionDone,
                                  &done);
  for (int i = 0; i < 100; i++) {
    kernel::AdvanceMs(1);
    settle();
    std::lock_guard<std::mutex> lk(done.lock);
    if (done.status) break;
  }
  auto history = air.History();
  for (size_t i = air_before; i < history.size(); i++) {
    const auto& r = history[i];
    if (r.mpdu.size() >= 24 && r.mpdu[0] == 0xD0) {
      Say("air", "action frame to " + MacText(bssid) + " on channel " +
                     std::to_string(r.channel.number) + (r.acked ? ", acknowledged" : ", not acknowledged"));
    }
  }
  {
    std::lock_guard<std::mutex> lk(done.lock);
    Say("driver", done.status ? "completion reached the sender with status " + std::to_string(*done.status)
                              : "no completion came back");
  }

  CloseRequestedCapture(air, capture);
  ss->ops->unregister_event_handler(ss, RoadScanEvent, nullptr);
  ss->ops->clear_requestor_id(ss, requestor);
  dp.DeletePort(0);
  settle();
  dp.Stop();
  dp.Deinitialize();
  wlan_vap_delete(vap);
  ieee80211_vap_detach(vap);
  ieee80211_recv_beacon_sta_hook = nullptr;
  aps.clear();
  const bool leaks = CloseFreeUnload(peer);
  return completed && cancelled == 0 && !leaks ? 0 : 1;
}

// Port creation and deletion after the bring-up: the platform's CREATE_PORT task makes the station port, its vap
// and the firmware's vdev and answers with the address and port number; DELETE_PORT undoes all three.
int ScenarioPorts() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  size_t seen = 0;
  auto vdevs = [&] {
    peer.world().chip().Flush();
    kernel::Settle();
    auto book = peer.world().wmi().Vdevs();
    if (book.empty()) Say("firmware", "no vdev");
    for (const auto& [id, v] : book) {
      vk::air::Mac mac{};
      std::memcpy(mac.data(), v.mac, 6);
      Say("firmware", "vdev " + std::to_string(id) + ": type " + std::to_string(v.type) +
                          (v.type == 2 ? " (station)" : "") + ", address " + MacText(mac));
    }
    return book.size();
  };
  Say("platform", "load, allocate and open the adapter (the firmware comes up to WMI ready)");
  if (!NT_SUCCESS(peer.Load()) || peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
      peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  seen = peer.TraceLines().size();
  auto* adapter = (PADAPTER)peer.AdapterContext();
  // What the capability builders leave for the first port: the default station address, pre-allocated in the radio.
  if (Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress) != NDIS_STATUS_SUCCESS) {
    Say("driver", "no station address");
    return 1;
  }
  vk::air::Mac station{};
  std::memcpy(station.data(), adapter->DefaultStationMacAddress, 6);
  Say("driver", "default station address " + MacText(station) + " pre-allocated in the radio");
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                        reg->miniport.DirectOidRequestHandler);
  int failures = 0;

  Say("platform", "OID_WDI_TASK_CREATE_PORT: a station port (operation-mode mask 0x1)");
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  vk::host::WdiAnswer created = wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create);
  PrintNewTrace(peer, &seen);
  Say("driver", "CREATE_PORT returned " + vk::StatusText(created.status, true));
  USHORT number = 0xFFFF;
  if (!wdi.Indications().empty() &&
      wdi.Indications().back().code == NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) {
    const auto seenIndication = wdi.Indications().back();
    WDI_CREATE_PORT_COMPLETE_PARAMETERS c{};
    if (WdiParseMessage(WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, (ULONG)seenIndication.body.size(),
                        seenIndication.body.data(), &vk::host::WdiPeerAllocator, &c) == NDIS_STATUS_SUCCESS) {
      vk::air::Mac mac{};
      std::memcpy(mac.data(), c.MacAddress, 6);
      number = c.PortNumber;
      Say("driver", "CREATE_PORT_COMPLETE: port " + std::to_string(c.PortNumber) + ", address " + MacText(mac) +
                        ", transaction " + std::to_string(seenIndication.header.TransactionId));
    }
  }
  failures += created.status != NDIS_STATUS_SUCCESS || number == 0xFFFF;
  failures += vdevs() != 1;

  Say("platform", "OID_WDI_TASK_DELETE_PORT: port " + std::to_string(number));
  WDI_DELETE_PORT_PARAMETERS del{0, number};
  vk::host::WdiAnswer deleted = wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
  PrintNewTrace(peer, &seen);
  Say("driver", "DELETE_PORT returned " + vk::StatusText(deleted.status, true));
  const bool completed = !wdi.Indications().empty() &&
                         wdi.Indications().back().code == NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE;
  Say("driver", completed ? "DELETE_PORT_COMPLETE indicated" : "no DELETE_PORT_COMPLETE");
  failures += deleted.status != NDIS_STATUS_SUCCESS || !completed;
  failures += vdevs() != 0;
  for (const std::string& p : wdi.Problems()) {
    Say("platform", "protocol fault: " + p);
    failures++;
  }

  const bool leaks = CloseFreeUnload(peer);
  return failures == 0 && !leaks ? 0 : 1;
}

// ----- The scan road ---------------------------------------------------------------------------------------------------
// The platform asks the station port for a scan; the driver's scanner sends the firmware across the channels of an
// air with four access points, and the networks come back as BSS-entry lists, printed as a user reads them.

// What a BSS entry's frame body says about the network's name and security.
std::string BodySsid(const std::vector<uint8_t>& body) {
  for (size_t at = 12; at + 2 <= body.size() && at + 2 + body[at + 1] <= body.size(); at += 2u + body[at + 1]) {
    if (body[at] != 0) continue;
    std::string ssid(body.begin() + (long)at + 2, body.begin() + (long)at + 2 + body[at + 1]);
    bool hidden = true;
    for (char c : ssid) hidden &= c == 0;
    return hidden ? "(hidden)" : ssid;
  }
  return "(hidden)";
}
std::string BodySecurity(const std::vector<uint8_t>& body) {
  bool rsn = false, wpa = false;
  for (size_t at = 12; at + 2 <= body.size() && at + 2 + body[at + 1] <= body.size(); at += 2u + body[at + 1]) {
    rsn |= body[at] == 48;
    wpa |= body[at] == 221 && body[at + 1] >= 4 && body[at + 2] == 0x00 && body[at + 3] == 0x50 &&
           body[at + 4] == 0xF2 && body[at + 5] == 1;
  }
  const bool privacy = body.size() >= 12 && (body[10] & 0x10) != 0;
  return rsn ? "WPA2" : wpa ? "WPA" : privacy ? "WEP" : "open";
}

int ScenarioScan() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  Say("platform", "load, allocate and open the adapter (the firmware comes up to WMI ready)");
  if (!NT_SUCCESS(peer.Load()) || peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
      peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  auto* adapter = (PADAPTER)peer.AdapterContext();
  if (Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress) != NDIS_STATUS_SUCCESS) {
    Say("driver", "no station address");
    return 1;
  }
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                        reg->miniport.DirectOidRequestHandler);
  int failures = 0;
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  vk::host::WdiAnswer created = wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create);
  Say("platform", "OID_WDI_TASK_CREATE_PORT: the station port, " + vk::StatusText(created.status, true));
  failures += created.status != NDIS_STATUS_SUCCESS;

  struct Ap {
    const char* ssid;
    uint8_t last, channel;
    vk::air::Security security;
    bool hidden;
    int loss;
  };
  const Ap list[] = {{"CoffeeShop", 1, 1, vk::air::Security::Open, false, 45},
                     {"HomeNet", 2, 6, vk::air::Security::Wpa2Psk, false, 35},
                     {"Backstage", 3, 11, vk::air::Security::Open, true, 55},
                     {"Office5G", 4, 52, vk::air::Security::Wpa2Psk, false, 60}};
  std::vector<std::unique_ptr<vk::air::AccessPoint>> aps;
  for (const Ap& a : list) {
    vk::air::ApConfig c;
    c.ssid = a.ssid;
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0F, a.last};
    c.channel = vk::air::Channel::Of(a.channel);
    c.security = a.security;
    c.hidden = a.hidden;
    if (a.security != vk::air::Security::Open) c.passphrase = "demo passphrase";
    aps.push_back(std::make_unique<vk::air::AccessPoint>(peer.world().air(), c));
    peer.world().air().SetPathLoss(aps.back().get(), peer.world().wmi().radio(), a.loss);
    Say("air", std::string("access point ") + (a.hidden ? "with a hidden SSID" : a.ssid) + " (" + MacText(c.bssid) +
                   ") on channel " + std::to_string(a.channel) + (a.channel >= 52 ? " (radar channel)" : ""));
  }
  std::vector<ULONG> channels = {1, 6, 11, 36, 52};
  WDI_SCAN_PARAMETERS scan{};
  scan.Present = 0x1 | 0x8 | 0x20 | 0x40;
  scan.DwellTime = scan.PassiveDwellTime = 150;
  scan.MaximumScanTime = 5000;
  scan.ScanTrigger = 1;
  scan.Channels = channels.data();
  scan.ChannelCount = (ULONG)channels.size();
  vk::host::WdiAnswer task = wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &scan);
  Say("platform", "OID_WDI_TASK_SCAN on port 0, channels 1, 6, 11, 36 and 52, transaction " +
                      std::to_string(task.header.TransactionId) + ": " + vk::StatusText(task.status, true));
  failures += task.status != NDIS_STATUS_SUCCESS;
  auto completions = [&] {
    size_t n = 0;
    for (const auto& i : wdi.Indications()) n += i.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
    return n;
  };
  for (int t = 0; t < 300 && completions() == 0; t++) {
    kernel::AdvanceMs(20);
    peer.world().chip().Flush();
    kernel::Settle();
  }
  struct Network {
    std::string ssid, security;
    ULONG channel = 0;
    LONG rssi = 0;
  };
  std::map<vk::air::Mac, Network> networks;
  size_t lists = 0;
  for (const auto& i : wdi.Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
    lists++;
    WDI_BSS_LIST_PARAMETERS l{};
    if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                        &vk::host::WdiPeerAllocator, &l) != NDIS_STATUS_SUCCESS) {
      failures++;
      continue;
    }
    for (ULONG k = 0; k < l.EntryCount; k++) {
      const WDI_BSS_ENTRY& e = l.Entries[k];
      vk::air::Mac mac{};
      std::memcpy(mac.data(), e.Bssid, 6);
      const PUCHAR frame = e.ProbeResponse != nullptr ? e.ProbeResponse : e.Beacon;
      const ULONG length = e.ProbeResponse != nullptr ? e.ProbeResponseLength : e.BeaconLength;
      std::vector<uint8_t> body(frame, frame + length);
      Network& n = networks[mac];
      std::string ssid = BodySsid(body);
      if (n.ssid.empty() || n.ssid == "(hidden)") n.ssid = ssid;
      n.security = BodySecurity(body);
      n.channel = e.Channel.ChannelNumber;
      n.rssi = (LONG)e.Rssi;
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &l);
  }
  Say("driver", std::to_string(lists) + " BSS_ENTRY_LIST indications, " + std::to_string(completions()) +
                    " SCAN_COMPLETE");
  for (const auto& i : wdi.Indications()) {
    if (i.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE)
      Say("driver", "SCAN_COMPLETE: transaction " + std::to_string(i.header.TransactionId) + ", status " +
                        vk::StatusText((NDIS_STATUS)i.header.Status, true));
  }
  failures += completions() != 1 || networks.size() != std::size(list);
  std::printf("\n  %-12s %-17s %7s %8s  %s\n", "SSID", "BSSID", "CHANNEL", "SIGNAL", "SECURITY");
  std::vector<std::pair<vk::air::Mac, Network>> sorted(networks.begin(), networks.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rssi > b.second.rssi; });
  for (const auto& [mac, n] : sorted) {
    std::printf("  %-12s %-17s %7lu %4ld dBm  %s\n", n.ssid.c_str(), MacText(mac).c_str(), (unsigned long)n.channel,
                (long)n.rssi, n.security.c_str());
  }
  std::printf("\n");
  aps.clear();
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  vk::host::WdiAnswer deleted = wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
  failures += deleted.status != NDIS_STATUS_SUCCESS;
  for (const std::string& p : wdi.Problems()) {
    Say("platform", "protocol fault: " + p);
    failures++;
  }
  const bool leaks = CloseFreeUnload(peer);
  return failures == 0 && !leaks ? 0 : 1;
}

// ----- The crash road ------------------------------------------------------------------------------------------------
// The firmware asserts while the adapter runs with target recovery on: the driver notices, writes its dump files,
// resets the target, downloads the firmware again and the new firmware answers. Then two more crashes: one whose
// recovery's first attach round fails (the new firmware leaves HTT's connect unanswered) and whose second round
// succeeds, and one while the host sleeps with wake on wireless, recovered once the device is back in D0. Then the
// adapter closes cleanly.

// Trace lines that mark the crash road's steps; the rest (the re-attach repeats the open's bring-up) is counted.
const char* const kCrashSteps[] = {
    "Firmware Target Failure", "targetFailureWorkItem queued", "Target Register Dump Location",
    "start recovery",          "Suspending PCI",              "reset target device start",
    "reset target device end", "BMI Done",                    "check wmi ready end",
    "UMAC attach",             "Can't recover",               "Failed to resume NIC",
    "htc connect service fail", "Fail to attach to Adapter during resume", "recovery deferred until D0",
    "deferred by the power transition starts",
};

void PrintCrashTrace(PlatformPeer& peer, size_t* seen) {
  auto lines = peer.TraceLines();
  size_t others = 0;
  for (; *seen < lines.size(); (*seen)++) {
    std::string l = lines[*seen];
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    bool step = false;
    for (const char* f : kCrashSteps) step |= l.find(f) != std::string::npos;
    if (!step) {
      others++;
      continue;
    }
    if (others != 0) Say("driver", "trace: (" + std::to_string(others) + " more lines)");
    others = 0;
    Say("driver", "trace: " + l);
  }
  if (others != 0) Say("driver", "trace: (" + std::to_string(others) + " more lines)");
}

int ScenarioCrash() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  auto settle = [&] { SettleWorld(peer, 4); };
  auto& world = peer.world();
  Say("platform", "load; configuration: TargetRecoveryEnabled 1, LeHangDetectionRR 0 (recover, do not bug-check), "
                  "wowEnable 1");
  if (!NT_SUCCESS(peer.Load())) return 1;
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"wowEnable", 1);
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"TargetRecoveryEnabled", 1);
  kernel::RegistrySetDword(PlatformPeer::kServiceKey + u"\\Parameters", u"LeHangDetectionRR", 0);
  Say("platform", "allocate and open the adapter");
  if (peer.AllocateAdapter() != NDIS_STATUS_SUCCESS || peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  settle();
  auto* adapter = (PADAPTER)peer.AdapterContext();
  const size_t commands = world.wmi().CommandIds().size();
  Say("firmware", "started " + std::to_string(world.boots()) + " time(s); " + std::to_string(commands) +
                      " WMI commands received, ready sent " + std::to_string(world.wmi().ready_sent()) + " time(s)");
  size_t seen = peer.TraceLines().size();
  const std::vector<std::u16string> before = kernel::FileList();

  std::vector<uint32_t> context(60);
  for (uint32_t i = 0; i < 60; i++) context[i] = 0xC0DE0000u + i;
  context[2] = 0x1234;
  Say("firmware", "asserts: CPU context of 60 registers (word 2, the assertion, 0x1234) in its dump area, then halts");
  world.AssertFirmware(context);
  settle();
  PrintCrashTrace(peer, &seen);

  for (const std::u16string& path : kernel::FileList()) {
    if (std::find(before.begin(), before.end(), path) != before.end()) continue;
    std::vector<uint8_t> content;
    kernel::FileGet(path, &content);
    Say("platform", "file written: " + std::string(path.begin(), path.end()) + " (" + std::to_string(content.size()) +
                        " bytes)");
  }
  std::vector<uint8_t> log;
  kernel::FileGet(u"\\SystemRoot\\System32\\drivers\\firmware_assert.log", &log);
  std::string text(log.begin(), log.end());
  size_t shown = 0;
  for (size_t at = 0; at < text.size() && shown < 6;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      Say("platform", "  firmware_assert.log: " + text.substr(at, end - at));
      shown++;
    }
    at = end + 1;
  }

  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  const bool up = scn != nullptr && (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_UP;
  const bool cleared = !MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY | MP_ADAPTER_RESET_IN_PROGRESS |
                                                         MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED);
  const size_t after = world.wmi().CommandIds().size();
  Say("firmware", "started " + std::to_string(world.boots()) + " time(s); " + std::to_string(after - commands) +
                      " WMI commands since the assertion, ready sent " + std::to_string(world.wmi().ready_sent()) +
                      " time(s)");
  Say("driver", std::string("target ") + (up ? "up" : "not up") + ", recovery " + (cleared ? "ended" : "still marked") +
                    ", assertions counted " + std::to_string(adapter->AssertCounter));
  bool recovered = up && cleared && world.boots() == 2 && world.wmi().ready_sent() == 2;

  // The target's state after a recovery: up and no recovery marks left.
  auto recovered_now = [&](uint32_t boots) {
    const bool target_up = (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_UP;
    const bool marks_clear = !MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY | MP_ADAPTER_RESET_IN_PROGRESS |
                                                               MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED);
    Say("firmware", "started " + std::to_string(world.boots()) + " time(s), ready sent " +
                        std::to_string(world.wmi().ready_sent()) + " time(s)");
    Say("driver", std::string("target ") + (target_up ? "up" : "not up") + ", recovery " +
                      (marks_clear ? "ended" : "still marked") + ", assertions counted " +
                      std::to_string(adapter->AssertCounter) + ", attach rounds left " +
                      std::to_string(adapter->AttachRoundsLeft));
    return target_up && marks_clear && world.boots() == boots;
  };
  auto run_seconds = [&](int seconds) {
    for (int i = 0; i < seconds; i++) {
      kernel::AdvanceMs(1000);
      settle();
    }
  };

  // A recovery whose first attach round fails: the next round registers the interrupt again and recovers.
  run_seconds(5);  // not a quick repeat of the first assertion
  context[2] = 0x2345;
  Say("firmware", "asserts again (word 2 0x2345); the firmware the recovery boots next leaves HTT's connect "
                  "unanswered once");
  world.htc().WithholdConnectResponse(HTT_DATA_MSG_SVC, true);
  world.AssertFirmware(context);
  run_seconds(10);
  PrintCrashTrace(peer, &seen);
  recovered = recovered_now(4) && recovered;

  // A crash while the host sleeps with wake on wireless: the failure stays a failure through the wake and is
  // recovered once the device is back in D0.
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
  peer.Pause();
  WDI_SET_POWER_STATE_PARAMETERS power{};
  power.PowerState = MP_DEVICE_POWER_D3;
  power.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
  power.WakeMasks[0] = 0x1;  // bitmap patterns
  NDIS_STATUS s = wdi.SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
  settle();
  const bool wow = MpAdapterTestPowerFlags(adapter, MP_ADAPTER_PS_D3_WOW_STATE);
  Say("platform", "pause, then OID_WDI_SET_POWER_STATE D3 with wake patterns: " + vk::StatusText(s, true) +
                      (wow ? " (D3 with wake on wireless)" : " (not D3 with wake on wireless)"));
  run_seconds(5);
  context[2] = 0x3456;
  Say("firmware", "asserts while the host sleeps (word 2 0x3456)");
  world.AssertFirmware(context);
  settle();
  const ULONG asleep = (ULONG)ReadAcquire(&scn->target_status);
  Say("driver", std::string("target status while the host sleeps: ") +
                    (asleep == OL_TARGET_STATUS_FAILED      ? "failed"
                     : asleep == OL_TARGET_STATUS_SUSPENDED ? "suspended (the failure is heard with the wake)"
                                                            : std::to_string(asleep)));
  ReturnToD0AndRestart(peer, wdi);
  run_seconds(10);
  PrintCrashTrace(peer, &seen);
  recovered = wow && recovered_now(5) && recovered;
  Say("platform", "bug checks: " + std::to_string(peer.BugChecks().size()));

  const bool leaks = CloseFreeUnload(peer);
  return recovered && !leaks && peer.BugChecks().empty() ? 0 : 1;
}

// ----- The P2P discovery road ---------------------------------------------------------------------------------------
// The Wi-Fi Direct device's discovery over an air with three devices that listen on the social channels and search
// in turn: the discovery's scans go through the offload scanner to the firmware's radio, and the devices' probe
// responses come back through the receive path and the device's filter to the scan table (a recorder here: the
// scan table is another part's).
struct P2pFound {
  std::string name;
  vk::air::Mac address{};
  uint8_t listen_chan = 0;
  uint8_t device_type[8] = {};
  uint8_t dev_capab = 0, group_capab = 0;
  ULONG heard_ms = 0;
};
std::mutex g_p2p_lock;
std::map<std::string, P2pFound> g_p2p_found;  // by device name
std::vector<ULONG> g_p2p_completions;

// A probe response in the scan table that carries a Wi-Fi Direct device's information (the table is walked while
// the discovery runs; the first walk that sees a device records when its frame arrived).
int P2pScanTableEntry(PVOID arg, ieee80211_scan_entry* se) {
  UCHAR body[2048];
  USHORT len = sizeof(body);
  if (ieee80211_scan_specific_frame_copy_ie_data(se, 0x50, body, &len) != 0 || len == 0) return 0;
  ieee80211_p2p_parsed_ie ies{};
  const bool p2p = ieee80211_p2p_parse_ies(nullptr, (ieee80211_vap*)arg, body, len, &ies) == 0 &&
                   ies.p2p_device_info != nullptr && ies.p2p_device_addr != nullptr && ies.pri_dev_type != nullptr;
  if (p2p) {
    P2pFound f;
    f.name = ies.device_name;
    std::memcpy(f.address.data(), ies.p2p_device_addr, 6);
    std::memcpy(f.device_type, ies.pri_dev_type, 8);
    if (ies.listen_channel != nullptr) f.listen_chan = ies.listen_channel[4];
    if (ies.capability != nullptr) ieee80211_p2p_parse_capability(ies.capability, &f.dev_capab, &f.group_capab);
    f.heard_ms = (ULONG)(vk::kernel::Now100ns() / 10000) - ieee80211_scan_entry_specific_frame_age(se, 0x50);
    std::lock_guard<std::mutex> lk(g_p2p_lock);
    g_p2p_found.emplace(f.name, f);  // the first time it was heard
  }
  ieee80211_p2p_parse_free(&ies);
  return 0;
}

// Action frames as the port layer hears of them: transmit completions (type, status) and received frames (type,
// the marshalled request context of a GO Negotiation Response).
std::vector<std::pair<uint32_t, uint32_t>> g_p2p_tx;
std::vector<uint32_t> g_p2p_rx;
std::vector<uint8_t> g_p2p_neg_context;
std::vector<uint8_t> g_p2p_invite_status;  // the Status attribute of each Invitation Response, 0xFF without one

void P2pEngineEvent(void* arg, const void* event) {
  uint32_t kind = 0;
  std::memcpy(&kind, event, sizeof(kind));
  std::lock_guard<std::mutex> lk(g_p2p_lock);
  if (kind == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
    const auto* t = static_cast<const tx_event_info*>(event);
    const bool req = t->frame_type == P2P_ACT_FRAME_PROV_DISC_REQ || t->frame_type == P2P_ACT_FRAME_INVITE_REQ;
    g_p2p_tx.push_back({t->frame_type, req ? t->u.req.status : t->u.frame.status});
  } else if (kind == IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) {
    const auto* ind = static_cast<const p2p_rx_frame_indication*>(event);
    g_p2p_rx.push_back(ind->frame_type);
    if (ind->frame_type == P2P_ACT_FRAME_GO_NEG_RESP && ind->u.frame.context != nullptr) {
      auto* prot = *static_cast<ieee80211_p2p_prot**>(arg);
      uint32_t len = 0;
      uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, ind->u.frame.context, &len);
      if (image != nullptr) {
        g_p2p_neg_context.assign(image, image + len);
        ieee80211_osdev_free(prot->osdev, image);
      }
    }
    if (ind->frame_type == P2P_ACT_FRAME_INVITE_RESP) {
      auto* prot = *static_cast<ieee80211_p2p_prot**>(arg);
      ieee80211_p2p_parsed_ie ies{};
      uint8_t status = 0xFF;
      if (ieee80211_p2p_parse_ies(nullptr, prot->vap, ind->u.req.ie, ind->u.req.ie_len, &ies) == 0 &&
          ies.status != nullptr) {
        status = ies.status[0];
      }
      ieee80211_p2p_parse_free(&ies);
      g_p2p_invite_status.push_back(status);
    }
  } else if (kind == IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) {
    g_p2p_completions.push_back(static_cast<const p2p_prot_event_disc*>(event)->status);
  }
}

bool P2pTxDone(uint32_t type) {
  std::lock_guard<std::mutex> lk(g_p2p_lock);
  for (const auto& t : g_p2p_tx)
    if (t.first == type) return true;
  return false;
}
bool P2pRxSeen(uint32_t type) {
  std::lock_guard<std::mutex> lk(g_p2p_lock);
  for (uint32_t r : g_p2p_rx)
    if (r == type) return true;
  return false;
}

// A primary device type as category-OUI-subcategory, with the category's name.
std::string DeviceTypeText(const uint8_t* t) {
  static const std::map<int, const char*> kCategories = {
      {1, "computer"}, {2, "input device"}, {3, "printer"}, {4, "camera"},  {5, "storage"},
      {6, "network"},  {7, "display"},      {8, "media"},   {9, "gaming"},  {10, "telephone"}, {11, "audio"}};
  const int category = t[0] << 8 | t[1];
  char b[64];
  std::snprintf(b, sizeof b, "%d-%02X%02X%02X%02X-%d", category, t[2], t[3], t[4], t[5], t[6] << 8 | t[7]);
  auto it = kCategories.find(category);
  return std::string(it != kCategories.end() ? it->second : "other") + " (" + b + ")";
}

int ScenarioP2p() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  auto settle = [&] { SettleWorld(peer, 3); };
  Say("platform", "load, allocate and open the adapter (country US; the firmware comes up to WMI ready)");
  if (!NT_SUCCESS(peer.Load())) return 1;
  kernel::RegistrySetString(PlatformPeer::kAdapterKey, u"CountryName", u"US");
  if (peer.AllocateAdapter() != NDIS_STATUS_SUCCESS || peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  ieee80211_radio* ic = &ol_cvn_softc_of((PADAPTER)peer.AdapterContext())->radio;
  auto& air = peer.world().air();
  const char* capture = OpenRequestedCapture(air);

  struct PeerSpec {
    const char* name;
    uint8_t last, listen;
    uint32_t listen_ms;
    uint8_t group_capab;
    std::array<uint8_t, 8> type;
  };
  const PeerSpec specs[] = {
      {"office-printer", 1, 1, 300, 0x00, {0x00, 0x03, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}},
      {"living-room-tv", 2, 6, 400, 0x08, {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}},
      {"kitchen-tablet", 3, 11, 500, 0x01, {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x09}},
  };
  std::vector<std::unique_ptr<vk::air::P2pPeer>> peers;
  for (const PeerSpec& p : specs) {
    vk::air::P2pPeerConfig c;
    c.name = c.device_name = p.name;
    c.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, p.last};
    c.listen_channel = p.listen;
    c.listen_ms = p.listen_ms;
    c.group_capability = p.group_capab;
    c.primary_type = p.type;
    // The television was a client of our persistent group before: the invitation leg re-invokes it.
    if (p.last == 2) c.persistent_ssid = "DIRECT-vkPhone";
    peers.push_back(std::make_unique<vk::air::P2pPeer>(air, c));
    air.SetPathLoss(peers.back().get(), peer.world().wmi().radio(), 50);
    Say("air", std::string("Wi-Fi Direct device ") + p.name + " (" + MacText(c.device_address) + ") listens on channel " +
                   std::to_string(p.listen) + " and searches the social channels 1, 6 and 11");
  }

  static ieee80211_p2p_prot* prot = nullptr;  // the event callback's argument points here
  prot = wlan_p2p_prot_create(ic, nullptr, &prot, P2pEngineEvent);
  if (prot == nullptr) {
    Say("driver", "the P2P device could not be created");
    return 1;
  }
  settle();
  ieee80211_vap* vap = wlan_p2p_get_vap(wlan_p2p_prot_get_p2p_device(prot));
  char name[] = "vk-phone";
  wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, sizeof(name) - 1);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY, 0x25);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1);
  // The Wi-Fi Direct device port starts the device's vap and gives it a data-path port, through which its own probe
  // responses go to the firmware.
  vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  vk::host::DataPathPlatform dp;
  if (dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS || dp.Start() != NDIS_STATUS_SUCCESS ||
      dp.AddPort(0, vap) == nullptr) {
    Say("driver", "the data path did not start");
    return 1;
  }
  Say("driver", "P2P device \"vk-phone\" (" + MacText(*(const vk::air::Mac*)vap->iv_myaddr) +
                    ") created; its listen channel is " + std::to_string(prot->listen_chan));

  Say("platform", "discover Wi-Fi Direct devices: automatic discovery, time limit 8 s");
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_auto;
  req.scan_flags = 1;          // full dwell: a device listens at least a third of its cycle
  req.max_active_dwell = 120;
  req.repeat_count = 3;
  req.timeout_ms = 8000;
  const ULONG start_ms = (ULONG)(kernel::Now100ns() / 10000);
  const NTSTATUS rc = wlan_p2p_prot_disc_scan_request(prot, &req);
  if (rc != STATUS_SUCCESS) {
    Say("driver", "the discovery request was refused: " + Hex((ULONG)rc));
    return 1;
  }
  std::set<std::string> announced;
  bool completed = false;
  for (int t = 0; t < 1000 && !completed; t++) {
    kernel::AdvanceMs(10);
    settle();
    wlan_scan_table_iterate(vap, P2pScanTableEntry, vap);
    std::lock_guard<std::mutex> lk(g_p2p_lock);
    for (const auto& [found_name, f] : g_p2p_found) {
      if (!announced.insert(found_name).second) continue;
      Say("driver", "probe response of " + found_name + " on channel " + std::to_string(f.listen_chan) +
                        " reaches the scan table, " + std::to_string(f.heard_ms - start_ms) +
                        " ms into the discovery");
    }
    completed = !g_p2p_completions.empty();
  }
  std::map<std::string, P2pFound> found;
  {
    std::lock_guard<std::mutex> lk(g_p2p_lock);
    found = g_p2p_found;
    if (completed) {
      Say("driver", "discovery complete after " + std::to_string((ULONG)(kernel::Now100ns() / 10000) - start_ms) +
                        " ms, status " + vk::StatusText((NTSTATUS)g_p2p_completions.front()));
    }
  }
  if (!completed) Say("driver", "the discovery did not complete");
  std::printf("\npeers found: %zu\n", found.size());
  std::printf("  %-16s %-17s %-7s %-26s %s\n", "device name", "device address", "listen", "device type",
              "group owner");
  for (const auto& [found_name, f] : found) {
    std::printf("  %-16s %-17s %-7s %-26s %s\n", found_name.c_str(), MacText(f.address).c_str(),
                ("ch " + std::to_string(f.listen_chan)).c_str(), DeviceTypeText(f.device_type).c_str(),
                (f.group_capab & 0x01) != 0 ? "yes" : "no");
  }
  std::printf("\n");
  // The devices searched too: which of them heard our probe response while we listened.
  for (const auto& p : peers) {
    std::set<int> channels;
    for (const vk::air::P2pHeard& h : p->Heard()) {
      if (std::memcmp(h.from.data(), vap->iv_myaddr, 6) == 0) channels.insert(h.channel);
    }
    std::string where;
    for (int c : channels) where += (where.empty() ? "" : ", ") + std::to_string(c);
    Say("air", p->name() + (channels.empty() ? " heard no probe response of vk-phone"
                                              : " heard vk-phone's probe response on channel " + where));
  }

  // Group formation with the television: provision discovery, then GO negotiation on its listen channel.
  const vk::air::P2pPeer& tv = *peers[1];
  auto run_until = [&](auto done) {
    for (int t = 0; t < 400 && !done(); t++) {
      kernel::AdvanceMs(10);
      settle();
    }
    return done();
  };
  auto request = [&](uint32_t type, uint8_t token) {
    p2p_act_frame_req r{};
    r.frame_type = type;
    r.prot = prot;
    r.target.listen_chan = tv.config().listen_channel;
    uint8_t* peer_field = type == P2P_ACT_FRAME_GO_NEG_REQ ? r.u.go_neg_req.peer_addr : r.u.prov_disc_req.peer_addr;
    std::memcpy(peer_field, tv.config().device_address.data(), 6);
    if (type == P2P_ACT_FRAME_GO_NEG_REQ) {
      r.u.go_neg_req.dialog_token = token;
      r.u.go_neg_req.send_timeout = 3000;
      r.u.go_neg_req.intent = 10 << 1 | 1;
      r.u.go_neg_req.go_config_timeout = r.u.go_neg_req.client_config_timeout = 10;
      std::memcpy(r.u.go_neg_req.intended_if_addr, vap->iv_myaddr, 6);
    } else {
      r.u.prov_disc_req.dialog_token = token;
      r.u.prov_disc_req.send_timeout = 3000;
    }
    return r;
  };
  // The provision discovery asks for a service session: the session information is the last octets of the
  // request's extra elements, sent as the Session Information attribute.
  static const uint8_t kSession[] = {'v', 'k', '-', 'p', 'h', 'o', 't', 'o', '-', 's', 'h', 'a', 'r', 'e'};
  Say("platform", "provision discovery with living-room-tv on its listen channel 6, for service session 7 "
                  "(advertisement 0x1234) with the session information \"vk-photo-share\"");
  const size_t pd_from = air.History().size();
  p2p_act_frame_req pd = request(P2P_ACT_FRAME_PROV_DISC_REQ, 1);
  pd.u.prov_disc_req.service_attrs_present = 1;
  pd.u.prov_disc_req.service.conn_capab = 1;  // new group
  pd.u.prov_disc_req.service.adv_id = 0x1234;
  pd.u.prov_disc_req.service.session_id = 7;
  std::memcpy(pd.u.prov_disc_req.service.session_mac, vap->iv_myaddr, 6);
  std::memcpy(pd.u.prov_disc_req.service.service_mac, tv.config().device_address.data(), 6);
  pd.u.prov_disc_req.ie = kSession;
  pd.u.prov_disc_req.ie_len = sizeof(kSession);
  pd.u.prov_disc_req.session_info = kSession;
  pd.u.prov_disc_req.session_info_len = sizeof(kSession);
  bool formed = wlan_p2p_prot_tx_action_request_fr(prot, &pd) == STATUS_SUCCESS &&
                run_until([] { return P2pTxDone(P2P_ACT_FRAME_PROV_DISC_REQ) && P2pRxSeen(P2P_ACT_FRAME_PROV_DISC_RESP); });
  // The request as it crossed the air: P2P public action subtype 7, with the session information attribute (22).
  bool session_sent = false;
  {
    const auto history = air.History();
    for (size_t i = pd_from; i < history.size() && !session_sent; i++) {
      auto f = vk::air::ParseFrame(history[i].mpdu);
      if (!f || f->type != vk::air::kMgmt || f->subtype != vk::air::kAction || f->body_len < 8 || f->body[0] != 4 ||
          f->body[1] != 9 || f->body[5] != 9 || f->body[6] != 7 || std::memcmp(f->a2.data(), vap->iv_myaddr, 6) != 0)
        continue;
      const auto attr = vk::air::FindP2pAttribute(f->body + 8, f->body_len - 8, 22);
      session_sent = attr && attr->size() == sizeof(kSession) &&
                     std::memcmp(attr->data(), kSession, sizeof(kSession)) == 0;
    }
  }
  Say("air", session_sent ? "the provision discovery request carried the session information attribute "
                            "\"vk-photo-share\""
                          : "no provision discovery request with the session information crossed the air");
  formed = formed && session_sent;
  Say("driver", formed ? "provision discovery request acknowledged; living-room-tv answered"
                       : "provision discovery failed");
  p2p_act_frame_req neg = request(P2P_ACT_FRAME_GO_NEG_REQ, 2);
  if (formed) {
    Say("platform", "GO negotiation with living-room-tv: our intent 10 (tie breaker 1), its intent " +
                        std::to_string(tv.config().go_intent));
    formed = wlan_p2p_prot_tx_action_request_fr(prot, &neg) == STATUS_SUCCESS &&
             run_until([] { return P2pTxDone(P2P_ACT_FRAME_GO_NEG_REQ) && P2pRxSeen(P2P_ACT_FRAME_GO_NEG_RESP); });
  }
  rx_context* ctx = nullptr;
  if (formed) {
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> lk(g_p2p_lock);
      image = g_p2p_neg_context;
    }
    ctx = wlan_p2p_prot_unmarshal_req_context(prot, image.data(), (uint32_t)image.size());
    formed = ctx != nullptr;
    Say("driver", formed ? "GO Negotiation Response received (status " +
                               std::to_string(ctx->parsed.status != nullptr ? ctx->parsed.status[0] : 255) +
                               ", its intent " + std::to_string(ctx->peer_go_intent >> 1) + ")"
                         : "no GO Negotiation Response");
  }
  p2p_act_frame_req conf{};
  if (formed) {
    conf.frame_type = P2P_ACT_FRAME_GO_NEG_CONF;
    conf.prot = prot;
    std::memcpy(conf.u.go_neg_conf.peer_addr, tv.config().device_address.data(), 6);
    conf.u.go_neg_conf.dialog_token = 2;
    conf.u.go_neg_conf.req_context = ctx;
    conf.u.go_neg_conf.send_timeout = 1000;
    conf.u.go_neg_conf.group_id_present = 1;
    std::memcpy(conf.u.go_neg_conf.group_id.dev_addr, vap->iv_myaddr, 6);
    conf.u.go_neg_conf.group_id.ssid_len = 14;
    std::memcpy(conf.u.go_neg_conf.group_id.ssid, "DIRECT-vkPhone", 14);
    formed = wlan_p2p_prot_tx_action_reply_fr(prot, &conf) == STATUS_SUCCESS &&
             run_until([] { return P2pTxDone(P2P_ACT_FRAME_GO_NEG_CONF); });
    wlan_p2p_prot_free_req_context(prot, &conf);
  }
  const vk::air::P2pNegotiation n = tv.Negotiation();
  formed = formed && n.done && !n.peer_is_go;
  Say("air", formed ? "living-room-tv confirmed: vk-phone owns the group \"DIRECT-vkPhone\", living-room-tv joins "
                      "as its client"
                    : "the negotiation did not complete");

  // Invitation: the platform re-invokes the persistent group with the television, which remembers it; then a group
  // the television never belonged to, which it refuses (8: unknown P2P group).
  bool invited = formed;
  const struct {
    const char* ssid;
    uint8_t token;
    uint8_t expect;
  } invitations[] = {{"DIRECT-vkPhone", 3, 0}, {"DIRECT-vkOther", 4, 8}};
  for (const auto& inv_spec : invitations) {
    if (!invited) break;
    Say("platform", std::string("invite living-room-tv to re-invoke the persistent group \"") + inv_spec.ssid +
                        "\" we own, on channel 6");
    p2p_act_frame_req inv{};
    inv.frame_type = P2P_ACT_FRAME_INVITE_REQ;
    inv.prot = prot;
    inv.target.listen_chan = tv.config().listen_channel;
    p2p_act_invite_req& v = inv.u.invite_req;
    std::memcpy(v.peer_addr, tv.config().device_address.data(), 6);
    v.dialog_token = inv_spec.token;
    v.send_timeout = 3000;
    v.invitation_flags = 1;  // re-invoke a persistent group
    v.op_chan_present = 1;
    v.op_reg_class = 81;
    v.op_chan = 6;
    v.group_bssid_present = 1;
    std::memcpy(v.group_bssid, vap->iv_myaddr, 6);
    std::memcpy(v.group_id.dev_addr, vap->iv_myaddr, 6);
    v.group_id.ssid_len = (uint8_t)std::strlen(inv_spec.ssid);
    std::memcpy(v.group_id.ssid, inv_spec.ssid, v.group_id.ssid_len);
    const size_t answers = [] {
      std::lock_guard<std::mutex> lk(g_p2p_lock);
      return g_p2p_invite_status.size();
    }();
    auto answered = [answers] {
      std::lock_guard<std::mutex> lk(g_p2p_lock);
      return g_p2p_invite_status.size() > answers;
    };
    invited = wlan_p2p_prot_tx_action_request_fr(prot, &inv) == STATUS_SUCCESS && run_until(answered);
    uint8_t status = 0xFF;
    if (invited) {
      std::lock_guard<std::mutex> lk(g_p2p_lock);
      status = g_p2p_invite_status.back();
    }
    invited = invited && status == inv_spec.expect;
    Say("driver", status == 0xFF ? "no Invitation Response"
                  : "Invitation Response from living-room-tv: status " + std::to_string(status) +
                        (status == 0 ? " (accepted: it goes to channel 6 to join the group)"
                                     : status == 8 ? " (unknown P2P group)" : ""));
  }

  CloseRequestedCapture(air, capture);
  dp.DeletePort(0);
  settle();
  dp.Stop();
  dp.Deinitialize();
  wlan_p2p_prot_delete(prot);
  ieee80211_vap_detach(vap);
  settle();
  peers.clear();
  const bool leaks = CloseFreeUnload(peer);
  return completed && found.size() == std::size(specs) && formed && invited && !leaks ? 0 : 1;
}

// Deletes the data path's port 0, stops the data path, then closes, frees and unloads; true without a leak.
bool EndDataPath(PlatformPeer& peer, vk::host::DataPathPlatform& dp) {
  dp.DeletePort(0);
  SettleWorld(peer, 3);
  dp.Stop();
  dp.Deinitialize();
  SettleWorld(peer, 3);
  return !CloseFreeUnload(peer);
}

// The receive road: a WPA2 access point on the air sends protected frames to the station port; the firmware
// decrypts them with the key the host installed and the data path indicates them to the platform; an eavesdropper
// re-sends sniffed frames, before and after a group rekey, and the host drops them; a long frame goes in
// fragments, which the host joins. Then frames the
// air cannot make are handed to the firmware directly: out of order after a block-ack agreement, a replay and a
// forgery.
// `full_offload`: the target reorders and checks packet numbers itself (the registry's default); otherwise the host
// does, and the road goes on with fragments and a block-ack agreement.
int ScenarioRx(bool full_offload) {
  namespace kernel = vk::kernel;
  PeerOptions options;
  options.world.htt_capture_air = true;  // the station's own frames are not needed here
  PlatformPeer peer(options);
  auto settle = [&] { SettleWorld(peer, 3); };
  const vk::air::Mac bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const vk::air::Bytes tk = vk::air::RandomBytes(16);
  Say("platform", "load, allocate and open the adapter; start the data path with a station port");
  vk::host::DataPathPlatform dp;
  if (!NT_SUCCESS(peer.Load())) return 1;
  // Under partial reorder offload the host reorders, so that the block-ack steps below show its reorder queue.
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"RxFullOffloadEnable", full_offload ? 1 : 0);
  if (peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
      peer.OpenAdapter() != NDIS_STATUS_SUCCESS || dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS ||
      dp.Start() != NDIS_STATUS_SUCCESS || dp.CreateStationPort(0, bssid.data()) == nullptr) {
    Say("driver", "the data path did not start");
    return 1;
  }
  peer.world().htt().SetRxFullOffload(full_offload);  // the firmware is set up for the host's choice
  settle();
  Say("driver", full_offload ? "full reorder offload: the target reorders and checks packet numbers"
                             : "partial reorder offload: the host reorders and checks packet numbers");
  ol_txrx_peer* ap = ol_txrx_peer_lookup_addr(dp.pdev(), bssid.data());
  vk::host::StationPort* port = dp.port(0);
  if (ap == nullptr || port == nullptr) {
    Say("driver", "no peer for the access point");
    return 1;
  }
  vk::air::Mac sta{};
  std::memcpy(sta.data(), port->view().MacAddress, 6);
  const uint16_t peer_id = ap->peer_ids[0];
  Say("driver", "station " + MacText(sta) + " associated with " + MacText(bssid) + ", firmware peer id " +
                    std::to_string(peer_id));
  ol_txrx_peer_keyinstalled_state_update(ap, 1);
  ol_txrx_peer_state_update(ap, OL_TXRX_PEER_STATE_AUTH);
  ol_txrx_set_drop_unenc(port->vdev, 1);
  dp.InstallPairwiseKey(0, bssid.data(), tk.data());
  settle();
  Say("driver", "pairwise CCMP key installed in the firmware, which announces it to the data path (security "
                "indication); the port is authorised and drops clear frames");

  int failures = 0;
  size_t shown = 0;
  // Prints the frames the platform was given since the last call; each carries its mark in its first payload byte.
  auto received = [&](const std::vector<int>& expected) {
    settle();
    std::vector<int> marks;
    auto frames = dp.Received();
    for (; shown < frames.size(); shown++) {
      const auto& f = frames[shown];
      const int mark = f.bytes.size() > 32 ? f.bytes[32] : -1;
      marks.push_back(mark);
      Say("platform", "receive indication on port " + std::to_string(f.port) + ", TID " + std::to_string(f.tid) +
                          ": frame " + std::to_string(mark) + ", " + std::to_string(f.bytes.size()) + " bytes");
    }
    if (marks != expected) {
      Say("demo", "unexpected frames");
      failures++;
    }
  };
  auto payload = [](uint8_t mark) {
    vk::air::Bytes p(40, 0);
    p[0] = mark;
    return p;
  };

  vk::air::ApConfig config;
  config.bssid = bssid;
  config.channel = vk::air::Channel::Of(1);
  config.security = vk::air::Security::Wpa2Psk;  // group frames go out protected under its group key
  config.passphrase = "receive road passphrase";
  vk::air::AccessPoint ap_air(peer.world().air(), config);
  ap_air.AdmitStation(sta, true, tk);
  vk::air::Replayer eavesdropper(peer.world().air(), bssid, config.channel);
  Say("air", "access point " + MacText(bssid) + " sends frames 1, 2 and 3 to the station, protected with CCMP; an "
             "eavesdropper on the channel keeps them");
  for (uint8_t m = 1; m <= 3; m++) ap_air.SendData(sta, 0x0800, payload(m));
  kernel::AdvanceMs(20);
  received({1, 2, 3});
  const std::vector<vk::air::Bytes> sniffed = eavesdropper.Heard();
  // The group key as the station's supplicant would plumb it: its index and its receive counter.
  auto install_group_key = [&](const vk::air::GroupKey& gtk) {
    dp.InstallKey(0, bssid.data(), gtk.key.data(), true, gtk.key_id, false, gtk.rsc);
    settle();
  };
  const vk::air::GroupKey gtk1 = ap_air.DataGroupKey();
  install_group_key(gtk1);
  Say("driver", "group key " + std::to_string(gtk1.key_id) + " installed; the target announces it with its index");
  Say("air", "access point sends group frames 5 and 6 to everyone under group key " + std::to_string(gtk1.key_id));
  for (uint8_t m = 5; m <= 6; m++) ap_air.SendData(vk::air::kBroadcast, 0x0800, payload(m));
  kernel::AdvanceMs(20);
  received({5, 6});
  std::vector<vk::air::Bytes> sniffed_group = eavesdropper.Heard();
  ap_air.RekeyGroup();
  const vk::air::GroupKey gtk2 = ap_air.DataGroupKey();
  install_group_key(gtk2);
  Say("driver", "a group rekey: group key " + std::to_string(gtk2.key_id) + " installed beside key " +
                    std::to_string(gtk1.key_id) + "; only the new key's packet numbers start");
  Say("air", "access point sends group frame 7 under group key " + std::to_string(gtk2.key_id) +
                 ", whose packet numbers start again from 1");
  ap_air.SendData(vk::air::kBroadcast, 0x0800, payload(7));
  kernel::AdvanceMs(20);
  received({7});

  // The target checks packet numbers in both modes and counts a replay; under host reorder it names the replay to
  // the host, whose trace shows the drop on the frame's TID.
  uint64_t target_replays = peer.world().htt().rx_replays();
  auto replay_reported = [&](const std::string& host_line) {
    const uint64_t now = peer.world().htt().rx_replays();
    const bool more = now > target_replays;
    target_replays = now;
    return more && (full_offload || SawTrace(peer, host_line));
  };
  // The eavesdropper sends sniffed frame `frame` again under a new sequence number: it must be dropped and reported.
  auto replay = [&](const std::vector<vk::air::Bytes>& heard, size_t index, int frame, uint16_t seq,
                    const std::string& host_line) {
    if (index >= heard.size()) {
      Say("demo", "the eavesdropper heard nothing to replay");
      failures++;
      return;
    }
    Say("air", "eavesdropper re-sends frame " + std::to_string(frame) + " under sequence number " +
                   std::to_string(seq) + " (the sequence number is not protected; its packet number is old)");
    eavesdropper.Replay(heard[index], seq);
    kernel::AdvanceMs(20);
    received({});
    const bool reported = replay_reported(host_line);
    Say(full_offload ? "firmware" : "driver",
        reported ? (full_offload ? "the replay was dropped by the target's packet-number check"
                                 : "the target found the replay and the host dropped it: \"Tgt PN check failed\"")
                 : "the replay was not reported");
    failures += !reported;
  };
  replay(sniffed, 1, 2, 100, "Tgt PN check failed - TID 0,");
  // Frame 6 is the fifth protected frame the eavesdropper heard (after 1, 2 and 3, and 5), on the non-QoS TID.
  replay(sniffed_group, 4, 6, 101, "Tgt PN check failed - TID 16,");
  if (full_offload) return EndDataPath(peer, dp) && failures == 0 ? 0 : 1;

  Say("air", "access point sends frame 4, 300 bytes of payload, in fragments of at most 128 bytes, each protected "
             "on its own");
  const uint64_t indicated = peer.world().htt().rx_indicated();
  vk::air::Bytes long_payload(300, 0x44);
  long_payload[0] = 4;
  ap_air.SetFragmentationThreshold(128);
  ap_air.SendData(sta, 0x0800, long_payload);
  ap_air.SetFragmentationThreshold(0);
  kernel::AdvanceMs(20);
  settle();
  Say("firmware", "decrypted " + std::to_string(peer.world().htt().rx_indicated() - indicated) +
                      " fragments and handed each up in its own fragment indication; the host joins them");
  received({4});

  // A QoS data frame of the access point on TID 5, protected with packet number `pn`.
  auto frame = [&](uint16_t seq, uint8_t mark, uint64_t pn) {
    vk::air::Bytes f(26 + 8 + 40, 0);
    f[0] = 0x88;
    f[1] = 0x02;
    std::memcpy(&f[4], sta.data(), 6);
    std::memcpy(&f[10], bssid.data(), 6);
    std::memcpy(&f[16], bssid.data(), 6);
    f[22] = (uint8_t)(seq << 4);
    f[23] = (uint8_t)(seq >> 4);
    f[24] = 5;
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(&f[26], snap, 8);
    f[34] = mark;
    return vk::air::CcmpEncrypt(tk, f.data(), f.size(), pn, 0);
  };
  auto hear = [&](const vk::air::Bytes& f) { return peer.world().htt().HearData({f, peer_id}); };
  Say("firmware", "block-ack agreement on TID 5: window 8 from sequence 100");
  peer.world().htt().AddBa(peer_id, 5, 8, 100);
  settle();
  Say("firmware", "hears sequence 101, 100, 103, 102 (frames 11, 10, 13, 12) out of order");
  const vk::air::Bytes f101 = frame(101, 11, 0x201), f100 = frame(100, 10, 0x200);
  hear(f101);
  hear(f100);
  hear(frame(103, 13, 0x203));
  hear(frame(102, 12, 0x202));
  received({10, 11, 12, 13});

  Say("firmware", "hears frame 14 at sequence 104 carrying packet number 0x201 again (a replay)");
  hear(frame(104, 14, 0x201));
  received({});
  const bool replay_seen = SawTrace(peer, "PN check failed");
  Say("driver", replay_seen ? "the replay was dropped: \"PN check failed\"" : "the replay was not reported");
  failures += !replay_seen;
  vk::air::Bytes forged = frame(105, 15, 0x300);
  forged[40] ^= 1;
  Say("firmware", "hears frame 15 with a body changed on the way: its MIC fails");
  const bool taken = hear(forged);
  Say("firmware", std::string(taken ? "indicated it" : "dropped it") + "; decryption failures so far: " +
                      std::to_string(peer.world().htt().rx_decrypt_failed()));
  failures += taken;
  Say("firmware", "hears frame 16 at sequence 105 with the next packet number");
  hear(frame(105, 16, 0x204));
  received({16});

  return EndDataPath(peer, dp) && failures == 0 ? 0 : 1;
}

// One line for a frame of the connection on the air: who sent it to whom and what it is (management frames by
// kind and status or reason, EAPOL-Key messages by their key information, protected frames by their CCMP header).
std::string DescribeAirFrame(const vk::air::AirRecord& r, const vk::air::Mac& sta) {
  auto f = vk::air::ParseFrame(r.mpdu);
  if (!f) return "";
  const std::string who = f->a2 == sta ? "station -> access point" : "access point -> station";
  if (f->type == 2 && (f->subtype & 0x4) != 0) return "";
  if (f->type != 2) {
    if (f->type != 0 || (f->a1 != sta && f->a2 != sta)) return "";
    auto le16 = [&](size_t at) { return f->body_len >= at + 2 ? (unsigned)(f->body[at] | f->body[at + 1] << 8) : 0u; };
    switch (f->subtype) {
      case vk::air::kProbeReq: return who + ": probe request";
      case vk::air::kProbeResp: return who + ": probe response";
      case vk::air::kAuth:
        return who + (le16(0) == vk::air::kAuthAlgorithmFt ? ": FT authentication (RSNE, MDE, FTE), sequence "
                                                            : ": authentication, sequence ") +
               std::to_string(le16(2)) + ", status " + std::to_string(le16(4));
      case vk::air::kAssocReq: return who + ": association request";
      case vk::air::kReassocReq: return who + ": reassociation request";
      case vk::air::kAssocResp:
      case vk::air::kReassocResp:
        return who + (f->subtype == vk::air::kReassocResp ? ": reassociation response, status "
                                                          : ": association response, status ") +
               std::to_string(le16(2)) + ", AID " + std::to_string(le16(4) & 0x3FFF);
      case vk::air::kDisassoc: return who + ": disassociation, reason " + std::to_string(le16(0));
      case vk::air::kDeauth: return who + ": deauthentication, reason " + std::to_string(le16(0));
      default: return "";
    }
  }
  if (f->a1 == vk::air::kBroadcast) return "access point -> everyone: protected group data, " +
                                             std::to_string(r.mpdu.size()) + " bytes";
  if (f->is_protected()) {
    auto key_id = vk::air::CcmpKeyId(r.mpdu.data(), r.mpdu.size());
    return who + ": protected data (CCMP, key " + std::to_string(key_id.value_or(0)) + "), " +
           std::to_string(r.mpdu.size()) + " bytes";
  }
  uint16_t ethertype = 0;
  size_t off = 0;
  if (!vk::air::ReadLlcSnap(f->body, f->body_len, &ethertype, &off) || ethertype != vk::air::kEthertypeEapol)
    return who + ": data in the clear";
  auto k = vk::air::ParseEapolKey(f->body + off, f->body_len - off);
  if (!k) return who + ": EAPOL";
  const bool pairwise = (k->key_info & vk::air::kKeyInfoPairwise) != 0, ack = (k->key_info & vk::air::kKeyInfoAck) != 0;
  const bool mic = (k->key_info & vk::air::kKeyInfoMic) != 0, install = (k->key_info & vk::air::kKeyInfoInstall) != 0;
  std::string step = !pairwise ? (ack ? "group message 1" : "group message 2")
                     : ack     ? (install ? "message 3 (GTK wrapped)" : "message 1 (ANonce)")
                     : (k->key_data.empty() && mic) ? "message 4"
                                                    : "message 2 (SNonce, MIC)";
  return who + ": EAPOL-Key " + step + ", replay counter " + std::to_string(k->replay_counter);
}

// The WPA2 road through the real station port: the platform's scan task finds the access point, its connect task
// has the station join, authenticate and associate, the platform's supplicant runs the 4-way handshake over the
// data path and plumbs the keys through the WDI key property, data crosses the air protected both ways, and the
// platform's disconnect task ends the association.
// Loads the driver, allocates and opens the adapter and gives the station its default address: the start of
// every road that makes a station port. False (with the driver's line) when the adapter did not open.
bool OpenStationAdapter(PlatformPeer& peer) {
  if (!NT_SUCCESS(peer.Load()) || peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
      peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return false;
  }
  auto* adapter = (PADAPTER)peer.AdapterContext();
  return Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress) == NDIS_STATUS_SUCCESS;
}

int ScenarioConnect() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  Say("platform", "load, allocate and open the adapter (the firmware comes up to WMI ready)");
  if (!OpenStationAdapter(peer)) return 1;
  auto* adapter = (PADAPTER)peer.AdapterContext();
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
  int failures = 0;
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  vk::host::WdiAnswer created = wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create);
  Say("platform", "OID_WDI_TASK_CREATE_PORT: the station port, " + vk::StatusText(created.status, true));
  if (created.status != NDIS_STATUS_SUCCESS) return 1;
  vk::host::DataPathPlatform dp;
  if (dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS || dp.Start() != NDIS_STATUS_SUCCESS) return 1;
  dp.handlers().TalTxRxAddPortHandler(dp.context(), 0);
  dp.ResumeReceive();
  Say("platform", "the data path runs beside the control path; port 0 is added to it");
  auto* port = (PMP_PORT)adapter->PortList[0];
  vk::air::Mac sta{};
  std::memcpy(sta.data(), port->CurrentMacAddress, 6);
  const char* capture = OpenRequestedCapture(peer.world().air());

  vk::air::ApConfig config;
  config.ssid = "vk-wpa2";
  config.security = vk::air::Security::Wpa2Psk;
  config.passphrase = "correct horse battery";
  config.bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  config.channel = vk::air::Channel::Of(1);
  auto ap = std::make_unique<vk::air::AccessPoint>(peer.world().air(), config);
  peer.world().air().SetPathLoss(ap.get(), peer.world().wmi().radio(), 40);
  Say("air", "access point \"vk-wpa2\" (" + MacText(config.bssid) + ") on channel 1, WPA2-PSK with CCMP");

  auto seen = [&](ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi.Indications()) n += i.code == code;
    return n;
  };
  size_t shown = 0, indicated = 0;
  std::unique_ptr<vk::host::OsSupplicant> supplicant;
  size_t events = 0;
  auto show = [&] {
    auto history = peer.world().air().History();
    for (; shown < history.size(); shown++) {
      if (history[shown].attempt != 1) continue;
      std::string line = DescribeAirFrame(history[shown], sta);
      if (!line.empty()) Say("air", line);
    }
    const auto all = wdi.Indications();
    for (; indicated < all.size(); indicated++) {
      const auto& i = all[indicated];
      if (i.code == NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      Say("driver", i.name + ": transaction " + std::to_string(i.header.TransactionId) + ", status " +
                        vk::StatusText((NDIS_STATUS)i.header.Status, true));
    }
    if (supplicant)
      for (; events < supplicant->events().size(); events++) Say("supplicant", supplicant->events()[events]);
  };
  auto run_until = [&](const std::function<bool()>& done, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && !done(); t += 10) {
      kernel::AdvanceMs(10);
      peer.world().chip().Flush();
      kernel::Settle();
      show();
      if (supplicant) supplicant->Poll();
      show();
    }
  };

  show();
  // Scan.
  std::vector<ULONG> channels = {1};
  WDI_SCAN_PARAMETERS scan{};
  scan.Present = 0x1 | 0x8 | 0x20 | 0x40;
  scan.DwellTime = scan.PassiveDwellTime = 150;
  scan.MaximumScanTime = 5000;
  scan.ScanTrigger = 1;
  scan.Channels = channels.data();
  scan.ChannelCount = 1;
  vk::host::WdiAnswer scanned = wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &scan);
  Say("platform", "OID_WDI_TASK_SCAN on port 0, channel 1: " + vk::StatusText(scanned.status, true));
  run_until([&] { return seen(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0; }, 4000);
  std::vector<vk::host::ScannedBss> found = vk::host::ScannedCandidates(wdi);
  if (found.empty() || std::memcmp(found[0].entry.Bssid, config.bssid.data(), 6) != 0) {
    Say("demo", "the scan did not find the access point");
    return 1;
  }
  WDI_BSS_ENTRY candidate = found[0].entry;
  Say("platform", "the scan found \"vk-wpa2\" (" + MacText(config.bssid) + ") on channel " +
                      std::to_string(candidate.Channel.ChannelNumber) + " at " + std::to_string((LONG)candidate.Rssi) +
                      " dBm, " + BodySecurity(found[0].frame));

  // Connect: join, authentication and association on the air; the supplicant starts on the association result.
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-wpa2", 7};
  ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
  WDI_CONNECT_PARAMETERS params{};
  params.Ssids = &ssid;
  params.SsidCount = 1;
  params.AuthAlgorithms = &auth;
  params.AuthAlgorithmCount = 1;
  params.UnicastCiphers = params.MulticastCiphers = &ccmp;
  params.UnicastCipherCount = params.MulticastCipherCount = 1;
  params.Candidates = &candidate;
  params.CandidateCount = 1;
  auto plumb = vk::host::WdiKeyPlumbing(wdi, 0);
  // The platform's connect task, then its supplicant on the association result; false (said why) when no result
  // with both RSNEs came.
  auto connect_with_supplicant = [&] {
    supplicant.reset();
    events = 0;
    dp.ClearReceived();
    const size_t results = seen(0x4005004Cu);
    vk::host::WdiAnswer connect = wdi.SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
    Say("platform", "OID_WDI_TASK_CONNECT on port 0: \"vk-wpa2\", RSNA-PSK, CCMP both ways, one candidate: " +
                        vk::StatusText(connect.status, true));
    run_until([&] { return seen(0x4005004Cu) > results; }, 3000);
    vk::host::SupplicantConfig sc;
    if (!vk::host::SupplicantForAssociation(wdi, sta, *ap, config.passphrase, false, &sc)) {
      Say("demo", "no association result with the request's RSNE and the access point's beacon RSNE");
      return false;
    }
    Say("platform", "association result: the supplicant repeats the request's RSNE (" +
                        std::to_string(sc.sta_rsne.size()) + " bytes) in message 2 and holds message 3 to the RSNE "
                        "of the access point's beacon in the result (" + std::to_string(sc.ap_rsne.size()) + " bytes)");
    supplicant = std::make_unique<vk::host::OsSupplicant>(dp, sc, [&](const WDI_CIPHER_KEYS_PARAMETERS& keys) {
      show();  // what left before the keys
      for (ULONG k = 0; k < keys.KeyCount; k++) {
        const bool pairwise = (keys.Keys[k].Present & WDI_CIPHER_KEY_PRESENT_PEER) != 0;
        Say("platform", std::string("OID_WDI_SET_ADD_CIPHER_KEYS: ") +
                            (pairwise ? "pairwise CCMP key for the access point"
                                      : "group CCMP key " + std::to_string(keys.Keys[k].KeyId) + ", receive only"));
      }
      const NDIS_STATUS status = plumb(keys);
      Say("driver", "the keys are in the firmware's peer for the access point: " + vk::StatusText(status, true));
      return status;
    });
    Say("platform", "the supplicant starts with the RSNE of the association request the result carries");
    return true;
  };
  auto disconnect = [&] {
    const size_t done = seen(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    WDI_DISCONNECT_PARAMETERS disconnect{};
    vk::host::WdiAnswer d = wdi.SendMessage(OID_WDI_TASK_DISCONNECT, 0, &disconnect);
    Say("platform", "OID_WDI_TASK_DISCONNECT on port 0: " + vk::StatusText(d.status, true));
    run_until([&] { return seen(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) > done; }, 1000);
    show();
    return seen(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) == done + 1;
  };
  auto associated_at_ap = [&] {
    auto info = ap->StationInfoOf(sta);
    return info.has_value() && info->associated;
  };

  // The forged leg: message 3 carries an RSNE other than the beacon's (TKIP offered as the pairwise cipher, a
  // downgrade); the platform's supplicant refuses it, plumbs no key, and the platform leaves the network.
  vk::air::Bytes forged = ap->Rsne();
  forged[13] = 2;  // the first pairwise suite: TKIP
  ap->ForgeMessage3Rsne(forged);
  Say("air", "a forger speaks for the access point: message 3 of the 4-way handshake will carry an RSNE offering "
             "TKIP, not the beacon's CCMP");
  if (!connect_with_supplicant()) return 1;
  auto refused = [&] {
    for (const auto& e : supplicant->events())
      if (e.find("RSNE differs") != std::string::npos) return true;
    return false;
  };
  run_until(refused, 3000);
  const bool was_refused = refused() && !supplicant->connected();
  Say("platform", std::string("the supplicant refused message 3 and plumbed no key: ") + (was_refused ? "yes" : "no") +
                      "; the platform leaves the network");
  failures += !was_refused;
  failures += !disconnect();
  Say("air", std::string("the access point still counts the station as associated: ") +
                 (associated_at_ap() ? "yes" : "no"));
  failures += associated_at_ap();
  ap->ForgeMessage3Rsne(std::nullopt);

  Say("air", "the forger is gone: the access point's own message 3 again");
  if (!connect_with_supplicant()) return 1;
  run_until([&] { return supplicant->connected() && seen(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) >= 2; }, 3000);
  if (!supplicant->connected()) {
    Say("demo", "the handshake did not complete");
    failures++;
  }

  // Data both ways.
  dp.ClearReceived();
  const vk::air::Bytes hello = {'h', 'e', 'l', 'l', 'o', ' ', 's', 't', 'a', 't', 'i', 'o', 'n'};
  Say("air", "the access point sends \"hello station\" to the station and a greeting to everyone");
  ap->SendData(sta, 0x88B5, hello);
  ap->SendData(vk::air::kBroadcast, 0x88B5, vk::air::Bytes{'h', 'i', ' ', 'a', 'l', 'l'});
  // The platform queues `text` to the access point, the world runs, and the receive indications meanwhile show.
  auto platform_sends = [&](const std::string& text) {
    vk::air::Bytes up = vk::air::DataHeader(false, 0, config.bssid, sta, config.bssid, 0, vk::air::kFcToDs);
    const vk::air::Bytes body = vk::air::LlcSnap(0x88B5, vk::air::Bytes(text.begin(), text.end()));
    up.insert(up.end(), body.begin(), body.end());
    Say("platform", "queues \"" + text + "\" on port 0");
    dp.Queue(0, up.data(), up.size());
    dp.Send();
    dp.WaitReleased();
    run_until([] { return false; }, 50);
    for (const auto& f : dp.Received()) {
      const std::string got(f.bytes.begin() + std::min<size_t>(32, f.bytes.size()), f.bytes.end());
      Say("platform", "receive indication on port " + std::to_string(f.port) + ": \"" + got + "\"");
    }
  };
  platform_sends("hello ap");
  failures += dp.Received().size() != 2;
  for (const auto& packet : ap->Received()) {
    Say("air", "the access point got \"" + std::string(packet.payload.begin(), packet.payload.end()) + "\"" +
                   (packet.was_protected ? ", protected" : ", in the clear"));
    failures += !packet.was_protected;
  }
  failures += ap->Received().size() != 1;

  // The channel switch: the access point announces a move to channel 6 in its next five beacons and moves; the
  // station follows at the end of the countdown, keeps its association and its keys, and data crosses there.
  const size_t disassociations = seen(0x40050033u);
  Say("air", "the access point announces a channel switch to channel 6 in its next five beacons, then moves");
  ap->SwitchChannel(vk::air::Channel::Of(6), 5);
  run_until([] { return false; }, 2000);
  auto* vap = port->Vap;
  const ULONG now_on = vap != nullptr && vap->iv_bsschan != nullptr ? vap->iv_bsschan->ic_ieee : 0;
  const bool kept = associated_at_ap() && ((PSTATION)port)->ConnectContext.AssocState == STA_ASSOCIATED &&
                    seen(0x40050033u) == disassociations;
  Say("driver", "the station's BSS is now on channel " + std::to_string(now_on) + "; still associated, no "
                "disassociation: " + (kept ? "yes" : "no"));
  failures += now_on != 6 || !kept;
  dp.ClearReceived();
  Say("air", "the access point sends \"moved\" to the station on channel 6");
  ap->SendData(sta, 0x88B5, vk::air::Bytes{'m', 'o', 'v', 'e', 'd'});
  platform_sends("with you");
  failures += dp.Received().size() != 1;
  const auto heard = ap->Received();
  if (heard.size() == 2) {
    Say("air", "the access point got \"" + std::string(heard[1].payload.begin(), heard[1].payload.end()) + "\"" +
                   (heard[1].was_protected ? ", protected" : ", in the clear") + " on channel 6");
  }
  failures += heard.size() != 2 || !heard.back().was_protected;

  // Disconnect.
  supplicant.reset();
  failures += !disconnect();

  if (capture != nullptr) peer.world().air().CloseCapture();
  ap.reset();
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  failures += wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status != NDIS_STATUS_SUCCESS;
  for (const std::string& p : wdi.Problems()) {
    Say("platform", "protocol fault: " + p);
    failures++;
  }
  dp.Stop();
  dp.Deinitialize();
  SettleWorld(peer, 3);
  const bool leaks = CloseFreeUnload(peer);
  return failures == 0 && !leaks ? 0 : 1;
}

// How many indications of the code the platform saw.
size_t SeenCount(vk::host::WdiPeer& wdi, ULONG code) {
  size_t n = 0;
  for (const auto& i : wdi.Indications()) n += i.code == code;
  return n;
}
// The platform's start-AP task: beacon period 100 TU, one authentication algorithm and one cipher both ways; a
// network with a cipher excludes unencrypted frames.
vk::host::WdiAnswer StartApTask(vk::host::WdiPeer& wdi, USHORT port, const char* ssid, ULONG auth, ULONG cipher) {
  WDI_START_AP_PARAMETERS start{};
  start.Present = WDI_START_AP_PRESENT_BEACON_PERIOD;
  start.Ssid = (PUCHAR)ssid;
  start.SsidLength = (ULONG)std::strlen(ssid);
  start.BeaconPeriod = 100;
  if (cipher != DOT11_CIPHER_ALGO_NONE) {
    start.Present |= WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED;
    start.ExcludeUnencrypted = 1;
  }
  start.AuthAlgorithms = &auth;
  start.AuthAlgorithmCount = 1;
  start.MulticastCiphers = start.UnicastCiphers = &cipher;
  start.MulticastCipherCount = start.UnicastCipherCount = 1;
  return wdi.SendMessage(OID_WDI_TASK_START_AP, port, &start);
}
// The platform around a soft-AP port: the adapter opened with its data path and the platform's WDI side, the station
// port of the platform's create-port task, and a soft-AP port the port base makes (no task of the platform makes
// one) as port `kPort` with an address of its own, its transmit and receive added to the data path.
struct SoftApBench {
  static constexpr USHORT kPort = 1;
  PlatformPeer peer;  // on the simulated clock
  vk::host::DataPathPlatform dp;
  std::unique_ptr<vk::host::WdiPeer> wdi;
  PADAPTER adapter = nullptr;
  PMP_PORT ap = nullptr;
  UCHAR mac[6] = {};
  vk::air::Mac bssid{};
  ULONG port_type = EXTAP_PORT;  // WFDGO_PORT: the group-owner port of a group the device owns
  PMP_PORT device = nullptr;     // a group owner's Wi-Fi Direct device port (port 2), whose engine makes its object
  bool with_device = false;      // a soft AP's adapter with the Wi-Fi Direct device port too
  const char* capture = nullptr;  // the capture file asked for, opened once the adapter is up (null: none)
  std::function<void()> after_step;  // what a scenario shows after each step of Run (may be empty)

  // Moves the simulated clock on by `ms` in 10-ms steps, letting the world settle after each.
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      vk::kernel::AdvanceMs(10);
      SettleWorld(peer, 3);
      if (after_step) after_step();
    }
  }

  // Loads the driver, lets `configure` set the registry, then brings the rest up; false (said why) when a piece did
  // not come up.
  bool Open(const std::function<void()>& configure) {
    if (!NT_SUCCESS(peer.Load())) return false;
    configure();
    if (peer.AllocateAdapter() != NDIS_STATUS_SUCCESS || peer.OpenAdapter() != NDIS_STATUS_SUCCESS ||
        dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS || dp.Start() != NDIS_STATUS_SUCCESS) {
      Say("driver", "the adapter or its data path did not start");
      return false;
    }
    adapter = (PADAPTER)peer.AdapterContext();
    auto reg = vk::ndis::CurrentRegistration();
    wdi = std::make_unique<vk::host::WdiPeer>(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                                              reg->miniport.DirectOidRequestHandler);
    Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress);
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = 0x1;
    vk::host::WdiAnswer created = wdi->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create);
    Say("platform", "OID_WDI_TASK_CREATE_PORT: the station port 0, " + vk::StatusText(created.status, true));
    if (port_type == WFDGO_PORT || with_device) {
      if (Port11AllocatePort(adapter, WFDDEV_PORT, adapter->DeviceMacAddress, &device) != NDIS_STATUS_SUCCESS ||
          device == nullptr || Port11InitializePort(device) != NDIS_STATUS_SUCCESS) {
        Say("driver", "no Wi-Fi Direct device port");
        return false;
      }
      Place(device, kPort + 1);
      Say("platform", "the Wi-Fi Direct device port (type 3) as port 2, on the device address");
    }
    if (Hw11AllocateMacAddr((PNIC)adapter->pNic, mac) != NDIS_STATUS_SUCCESS ||
        Port11AllocatePort(adapter, port_type, mac, &ap) != NDIS_STATUS_SUCCESS || ap == nullptr ||
        Port11InitializePort(ap) != NDIS_STATUS_SUCCESS) {
      Say("driver", "no soft-AP port");
      return false;
    }
    Place(ap, kPort);
    std::memcpy(bssid.data(), mac, 6);
    Say("platform",
        std::string(port_type == WFDGO_PORT
                        ? "the platform's group: the port base makes a group-owner port (type 5)"
                        : "no task of the platform makes a soft-AP port: the port base makes one (type 2)") +
            " as port 1, " + MacText(bssid));
    dp.handlers().TalTxRxAddPortHandler(dp.context(), kPort);
    dp.ResumeReceive();
    capture = OpenRequestedCapture(peer.world().air());
    return true;
  }
  // Puts a port the port base made into the adapter's list at `slot`, with the receive packet filter the platform
  // sets on a port it brought up.
  void Place(PMP_PORT p, USHORT slot) {
    Port11SetPortNumber(p, slot);
    p->PortIndex = slot;
    adapter->PortList[slot] = p;
    adapter->NumberOfPorts++;
    WDI_U32_PARAMETER filter{1, vk::host::WdiPeer::kPortPacketFilter};
    if (wdi->SendMessage(OID_WDI_BASE | WDI_MSG_SET_RECEIVE_PACKET_FILTER, slot, &filter).status != NDIS_STATUS_SUCCESS)
      Say("driver", "the port's receive packet filter was refused");
  }
  // Takes it all down; 0 when the scenario had no failure, the platform saw no malformed message and nothing leaked.
  int Close(int failures) {
    Port11TerminatePort(ap);
    Port11TakeOutOfList(adapter, ap);
    Port11FreePortByType(ap);
    Hw11FreeMacAddr((PNIC)adapter->pNic, mac);
    if (device != nullptr) {
      Port11TerminatePort(device);
      Port11TakeOutOfList(adapter, device);
      Port11FreePortByType(device);
    }
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    wdi->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    SettleWorld(peer, 3);
    dp.Stop();
    dp.Deinitialize();
    SettleWorld(peer, 3);
    failures += !wdi->Problems().empty();
    wdi.reset();
    return !CloseFreeUnload(peer) && failures == 0 ? 0 : 1;
  }
};
// The platform accepts the association request it was told of for the station, handing the device context back;
// `on_request` sees the request's elements. False when no request of the station was indicated.
bool AcceptAssociation(vk::host::WdiPeer& wdi, USHORT port, const vk::air::Mac& station,
                       const std::function<void(const UCHAR*, ULONG)>& on_request) {
  bool found = false;
  for (const auto& ind : wdi.Indications()) {
    if (ind.code != 0x40050037) continue;
    WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
    if (WdiParseMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, (ULONG)ind.body.size(), ind.body.data(),
                        &vk::host::WdiPeerAllocator, &req) != NDIS_STATUS_SUCCESS)
      continue;
    if (std::memcmp(req.PeerMacAddress, station.data(), 6) == 0) {
      found = true;
      WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
      std::memcpy(answer.PeerMacAddress, station.data(), 6);
      answer.AcceptRequest = 1;
      answer.Present = 0x10;
      answer.DeviceContext = req.DeviceContext;
      answer.DeviceContextLength = req.DeviceContextLength;
      vk::host::WdiAnswer a = wdi.SendMessage(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, port, &answer);
      Say("platform", "OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE: accept " + MacText(station) + ", " +
                          vk::StatusText(a.status, true));
      const ULONG fixed = req.Reassociation ? 10 : 4;
      const ULONG n = req.RequestFrameLength > fixed ? req.RequestFrameLength - fixed : 0;
      if (on_request) on_request(req.RequestFrame + fixed, n);
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &vk::host::WdiPeerAllocator, &req);
  }
  return found;
}

// The soft-AP road: the platform's start-AP task starts a WPA2-PSK access point on a soft-AP port, it beacons, two
// stations of the air associate (the platform decides through its association-response task), the platform's
// authenticator runs the 4-way handshake with each over the data path, data crosses the air protected both ways, a
// station leaves and the platform's stop-AP task ends it.
int ScenarioSoftAp() {
  namespace kernel = vk::kernel;
  namespace air = vk::air;
  const char kSsid[] = "vk-softap";
  const char kPassphrase[] = "hotspot passphrase";
  const USHORT kApPort = SoftApBench::kPort;
  SoftApBench bench;
  Say("platform", "load, allocate and open the adapter; the soft AP's configured channel is 6");
  if (!bench.Open([] {
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableApConf", 1);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
      }))
    return 1;
  PlatformPeer& peer = bench.peer;
  vk::host::DataPathPlatform& dp = bench.dp;
  vk::host::WdiPeer& wdi = *bench.wdi;
  const air::Mac bssid = bench.bssid;
  auto settle = [&] { SettleWorld(peer, 3); };
  int failures = 0;

  vk::host::WdiAnswer started = StartApTask(wdi, kApPort, kSsid, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
  Say("platform", "OID_WDI_TASK_START_AP: \"vk-softap\", WPA2-PSK, CCMP both ways, beacon period 100 TU, " +
                      vk::StatusText(started.status, true));
  size_t seen = 0;
  auto show_indications = [&] {
    for (; seen < wdi.Indications().size(); seen++) {
      const auto i = wdi.Indications()[seen];
      if (i.code == 0x40050037 || i.code == 0x40050046 || i.code == 0x40050047 || i.code == 0x40050049 ||
          i.code == 0x40050033)
        Say("driver", "indication " + i.name + " on port " + std::to_string(i.header.PortId) + ", status " +
                          vk::StatusText(i.header.Status, true));
    }
  };
  std::unique_ptr<vk::host::OsAuthenticator> authenticator;
  size_t events = 0;
  auto run = [&](uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      settle();
      if (authenticator) authenticator->Poll();
      show_indications();
      for (; authenticator && events < authenticator->events().size(); events++)
        Say("authenticator", authenticator->events()[events]);
    }
  };
  run(300);
  size_t beacons = 0;
  air::Bytes rsne;
  for (const auto& r : peer.world().air().History()) {
    auto f = air::ParseFrame(r.mpdu);
    if (!f || f->type != 0 || f->subtype != 8 || f->a2 != bssid || f->body_len < 12) continue;
    beacons++;
    auto elements = air::ParseElements(f->body + 12, f->body_len - 12);
    const air::Element* e = elements ? air::FindElement(*elements, 48) : nullptr;
    if (e != nullptr && rsne.empty()) rsne.assign(e->data - 2, e->data + e->len);
  }
  Say("air", std::to_string(beacons) + " beacons of \"vk-softap\" in 300 ms, RSNE " +
                 (rsne.empty() ? std::string("missing") : "CCMP/CCMP/PSK"));
  failures += beacons < 2 || rsne.empty();
  authenticator = std::make_unique<vk::host::OsAuthenticator>(
      dp, vk::host::AuthenticatorConfig{kApPort, bssid, kSsid, kPassphrase, air::kAkmPsk, rsne},
      [&](const WDI_CIPHER_KEYS_PARAMETERS& keys) {
        const bool pairwise = keys.KeyCount != 0 && (keys.Keys[0].Present & WDI_CIPHER_KEY_PRESENT_PEER) != 0;
        vk::host::WdiAnswer a = wdi.SendMessage(0xE440001D, kApPort, &keys);
        Say("platform", std::string("OID_WDI_SET_ADD_CIPHER_KEYS: ") +
                            (pairwise ? "the station's pairwise CCMP key" : "the group CCMP key, transmit") + ", " +
                            vk::StatusText(a.status, true));
        return a.status;
      },
      [] { return kernel::Now100ns() / 10000; });

  std::vector<std::unique_ptr<air::Station>> stations;
  for (uint8_t last : {0x01, 0x02}) {
    air::StationConfig sc;
    sc.address = {0x02, 0x00, 0x00, 0x00, 0x5A, last};
    sc.passphrase = kPassphrase;
    sc.channel = air::Channel::Of(6);
    sc.mfp_capable = false;
    stations.push_back(std::make_unique<air::Station>(peer.world().air(), sc));
    air::Station& s = *stations.back();
    Say("air", "station " + MacText(sc.address) + " probes for \"vk-softap\" and asks to join");
    s.Probe(kSsid);
    run(50);
    s.Connect(bssid);
    const size_t before = seen;
    for (int i = 0; i < 50 && seen == before; i++) run(10);
    // The platform accepts the request it was told of, handing the device context back.
    AcceptAssociation(wdi, kApPort, sc.address, [&](const UCHAR* ies, ULONG n) {
      run(30);
      failures += !authenticator->StationAccepted(sc.address, ies, n);
    });
    for (int i = 0; i < 50 && !authenticator->Authorized(sc.address); i++) run(10);
    const bool ok = s.state() == air::Station::State::Connected && authenticator->Authorized(sc.address);
    Say("air", "station " + MacText(sc.address) + (ok ? " connected, aid " + std::to_string(s.Aid())
                                                         : " not connected: " + s.Failure()));
    failures += !ok;
  }

  const air::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  for (auto& s : stations) {
    dp.ClearReceived();
    s->SendData(0x88B5, hello);
    air::Bytes down = air::DataHeader(false, 0, s->address(), bssid, bssid, 0, air::kFcFromDs);
    air::Bytes body = air::LlcSnap(0x88B5, air::Bytes{'w', 'e', 'l', 'c', 'o', 'm', 'e'});
    down.insert(down.end(), body.begin(), body.end());
    dp.Queue(kApPort, down.data(), down.size());
    dp.Send();
    dp.WaitReleased();
    run(50);
    size_t up = 0;
    for (const auto& f : dp.Received()) up += f.port == kApPort;
    auto got = s->Received();
    const bool ok = up == 1 && got.size() == 1 && got[0].was_protected;
    Say("platform", "\"hello\" from " + MacText(s->address()) + " indicated on port 1 (" + std::to_string(up) +
                        "); \"welcome\" reached it" + (got.size() == 1 && got[0].was_protected ? ", protected" : " NOT"));
    failures += !ok;
  }

  // The second station dozes; the access point holds the platform's frames for it and its PS-Polls fetch them.
  {
    air::Station& s = *stations[1];
    s.EnterPowerSave();
    Say("air", "station " + MacText(s.address()) + " dozes (null frame with the power-management bit)");
    run(20);
    const size_t from = peer.world().air().History().size(), before = s.Received().size();
    for (uint8_t i = 0; i < 3; i++) {
      air::Bytes down = air::DataHeader(false, 0, s.address(), bssid, bssid, 0, air::kFcFromDs);
      air::Bytes body = air::LlcSnap(0x88B5, air::Bytes{'p', 's', (uint8_t)('1' + i)});
      down.insert(down.end(), body.begin(), body.end());
      dp.Queue(kApPort, down.data(), down.size());
    }
    dp.Send();
    Say("platform", "three frames for the dozing station");
    run(300);
    dp.WaitReleased();
    bool marked = false;
    auto history = peer.world().air().History();
    for (size_t i = from; i < history.size(); i++) {
      auto f = air::ParseFrame(history[i].mpdu);
      if (!f) continue;
      if (f->type == air::kMgmt && f->subtype == air::kBeacon && f->a2 == bssid && f->body_len > 12 && !marked) {
        auto elements = air::ParseElements(f->body + 12, f->body_len - 12);
        const air::Element* tim = elements ? air::FindElement(*elements, air::kEidTim) : nullptr;
        if (tim != nullptr && air::TimHasAid(*tim, s.Aid())) {
          marked = true;
          Say("air", "beacon: the TIM marks aid " + std::to_string(s.Aid()));
        }
      } else if (f->type == air::kCtrl && f->subtype == air::kPsPoll && f->a2 == s.address()) {
        Say("air", "station " + MacText(s.address()) + ": PS-Poll");
      } else if (f->type == air::kData && f->a1 == s.address()) {
        Say("air", std::string("access point: one held frame") + (f->more_data() ? ", More Data" : ", the last"));
      }
    }
    const size_t got = s.Received().size() - before;
    Say("air", "station " + MacText(s.address()) + " received " + std::to_string(got) + " of the 3 frames");
    failures += !marked || got != 3;
  }

  Say("air", "station " + MacText(stations[0]->address()) + " leaves (deauthentication, reason 3)");
  stations[0]->Disconnect(3);
  authenticator->StationLeft(stations[0]->address());
  run(50);
  vk::host::WdiAnswer stopped = wdi.Send(OID_WDI_TASK_STOP_AP, kApPort);
  Say("platform", "OID_WDI_TASK_STOP_AP: " + vk::StatusText(stopped.status, true));
  run(50);
  failures += stopped.status != NDIS_STATUS_SUCCESS;
  CloseRequestedCapture(peer.world().air(), bench.capture);

  authenticator.reset();
  stations.clear();
  return bench.Close(failures);
}

// The platform's stop-AP task ends a soft-AP leg (the bench's steps let the world go on after it); the bench's
// capture is closed and the adapter goes; the leg's failures, with the stop's, decide its exit code.
int StopApAndClose(SoftApBench& bench, int failures) {
  vk::host::WdiAnswer stopped = bench.wdi->Send(OID_WDI_TASK_STOP_AP, SoftApBench::kPort);
  Say("platform", "OID_WDI_TASK_STOP_AP: " + vk::StatusText(stopped.status, true));
  bench.Run(50);
  failures += stopped.status != NDIS_STATUS_SUCCESS;
  CloseRequestedCapture(bench.peer.world().air(), bench.capture);
  return bench.Close(failures);
}

// The DFS road: the platform's start-AP task on channel 52 in the US, completed once the firmware's vdev runs there,
// the channel-availability check that keeps the access point silent for a minute, beacons after it, a station that
// joins and exchanges data; then a radar pulse train from the air, the radar found and the channel put on the
// non-occupancy list, the channel-switch announcement counted down in the beacons, the BSS on its new radar channel,
// silent through the check there, then beaconing and admitting a new station that exchanges data; the stop-AP task
// ends it.
int ScenarioSoftApDfs() {
  namespace kernel = vk::kernel;
  namespace air = vk::air;
  const char kSsid[] = "vk-dfs";
  const USHORT kApPort = SoftApBench::kPort;
  SoftApBench bench;
  Say("platform", "load, allocate and open the adapter in the US; the soft AP's configured channel is 52 (radar)");
  if (!bench.Open([] {
        kernel::RegistrySetString(PlatformPeer::kAdapterKey, u"CountryName", u"US");
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableApConf", 1);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"defaultApChannel", 52);
      }))
    return 1;
  PlatformPeer& peer = bench.peer;
  vk::host::DataPathPlatform& dp = bench.dp;
  vk::host::WdiPeer& wdi = *bench.wdi;
  const air::Mac bssid = bench.bssid;
  PMP_PORT ap = bench.ap;
  int failures = 0;

  size_t seen = 0;
  uint64_t t0 = kernel::Now100ns();
  auto since = [&] {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", (double)(kernel::Now100ns() - t0) / 1e7);
    return std::string(b);
  };
  auto show_indications = [&] {
    for (; seen < wdi.Indications().size(); seen++) {
      const auto i = wdi.Indications()[seen];
      if (i.code == 0x40050037 || i.code == 0x40050046 || i.code == 0x40050047 || i.code == 0x40050049)
        Say("driver", "indication " + i.name + " on port " + std::to_string(i.header.PortId) + ", status " +
                          vk::StatusText(i.header.Status, true) + ", at " + since());
    }
  };
  auto run = [&](uint32_t ms, uint32_t step = 10) {
    for (uint32_t t = 0; t < ms; t += step) {
      kernel::AdvanceMs(step);
      SettleWorld(peer, 3);
      show_indications();
    }
  };
  // Beacons of the BSS from the air's history entry `from` on: (channel, announced channel, count; -1 without one).
  struct Beacon {
    int channel, to, count;
  };
  auto beacons_since = [&](size_t from) {
    std::vector<Beacon> out;
    auto history = peer.world().air().History();
    for (size_t i = from; i < history.size(); i++) {
      auto f = air::ParseFrame(history[i].mpdu);
      if (!f || f->type != 0 || f->subtype != 8 || f->a2 != bssid || f->body_len < 12) continue;
      auto elements = air::ParseElements(f->body + 12, f->body_len - 12);
      const air::Element* e = elements ? air::FindElement(*elements, air::kEidCsa) : nullptr;
      const bool csa = e != nullptr && e->len == 3;
      out.push_back({history[i].channel.number, csa ? e->data[1] : -1, csa ? e->data[2] : -1});
    }
    return out;
  };
  ieee80211_vap* vap = ap->Vap;
  auto state_name = [&] {
    const ULONG st = vap->iv_state_info.iv_state;
    return st == IEEE80211_VAP_STATE_DFS_WAIT ? std::string("DFS_WAIT")
           : st == IEEE80211_VAP_STATE_RUN    ? std::string("RUN")
                                              : "state " + std::to_string(st);
  };

  t0 = kernel::Now100ns();
  vk::host::WdiAnswer started = StartApTask(wdi, kApPort, kSsid, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  Say("platform", "OID_WDI_TASK_START_AP: \"vk-dfs\", open, beacon period 100 TU, " +
                      vk::StatusText(started.status, true));
  failures += started.status != NDIS_STATUS_SUCCESS;
  run(100);
  ieee80211_channel* first = vap->iv_bsschan;
  const bool on52 = ieee80211_chan_is_real(first) && first->ic_ieee == 52;
  Say("driver", "vap " + state_name() + " on channel " + (on52 ? "52 (5260 MHz)" : "other than 52") +
                    ": radar detection required, the channel-availability check listens for 60 s before any beacon");
  failures += !on52 || vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_DFS_WAIT;
  for (int quarter = 1; quarter <= 3; quarter++) {
    run(quarter == 1 ? 14900 : 15000, 500);
    const size_t beacons = beacons_since(0).size();
    Say("clock", since() + ": vap " + state_name() + ", " + std::to_string(beacons) + " beacons on the air");
    failures += beacons != 0;
  }
  for (int i = 0; i < 160 && vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_RUN; i++) run(100);
  Say("driver", since() + ": the check is over without radar, vap " + state_name());
  run(300);
  Say("air", std::to_string(beacons_since(0).size()) + " beacons of \"vk-dfs\" on channel 52 in the 300 ms after it");
  failures += SeenCount(wdi, 0x40050046) != 1 || beacons_since(0).empty();

  // A station of the air joins the BSS where it is and is accepted by the platform.
  std::vector<std::unique_ptr<air::Station>> stations;
  auto join = [&](uint8_t last, int channel) -> air::Station& {
    air::StationConfig sc;
    sc.address = {0x02, 0x00, 0x00, 0x00, 0x5A, last};
    sc.channel = air::Channel::Of((uint8_t)channel);
    sc.mfp_capable = false;
    stations.push_back(std::make_unique<air::Station>(peer.world().air(), sc));
    air::Station& s = *stations.back();
    const size_t asked = SeenCount(wdi, 0x40050037);
    Say("air", "station " + MacText(sc.address) + " probes for \"vk-dfs\" on channel " + std::to_string(channel) +
                   " and asks to join");
    s.Probe(kSsid);
    run(50);
    s.Connect(bssid);
    for (int i = 0; i < 50 && SeenCount(wdi, 0x40050037) == asked; i++) run(10);
    AcceptAssociation(wdi, kApPort, sc.address, nullptr);
    for (int i = 0; i < 50 && s.state() != air::Station::State::Connected; i++) run(10);
    Say("air", "station " + MacText(sc.address) +
                   (s.state() == air::Station::State::Connected ? " connected, aid " + std::to_string(s.Aid())
                                                                 : " not connected: " + s.Failure()));
    failures += s.state() != air::Station::State::Connected;
    return s;
  };
  auto exchange = [&](air::Station& s, const std::string& where) {
    dp.ClearReceived();
    const size_t before = s.Received().size();
    s.SendData(0x88B5, air::Bytes{'h', 'e', 'l', 'l', 'o'});
    air::Bytes down = air::DataHeader(false, 0, s.address(), bssid, bssid, 0, air::kFcFromDs);
    air::Bytes body = air::LlcSnap(0x88B5, air::Bytes{'w', 'e', 'l', 'c', 'o', 'm', 'e'});
    down.insert(down.end(), body.begin(), body.end());
    dp.Queue(kApPort, down.data(), down.size());
    dp.Send();
    dp.WaitReleased();
    run(50);
    size_t up = 0;
    for (const auto& f : dp.Received()) up += f.port == kApPort;
    const bool down_ok = s.Received().size() == before + 1;
    Say("platform", "on " + where + ": \"hello\" from " + MacText(s.address()) + " indicated on port 1 (" +
                        std::to_string(up) + "); \"welcome\" " + (down_ok ? "reached it" : "did NOT reach it"));
    failures += up != 1 || !down_ok;
  };
  air::Station& sta = join(0x01, 52);
  exchange(sta, "channel 52");

  // Radar on the running BSS. The move goes to a channel drawn at random among those without radar; for the demo the
  // channels that need no check are kept out of the draw (the channel flag the draw skips), so that the BSS lands
  // on a radar channel and has to check it before it beacons there.
  ieee80211_radio* ic = vap->iv_ic;
  constexpr ULONG kKeptOutOfTheDraw = 0x2000;
  for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if ((c->ic_flags & IEEE80211_CHAN_5GHZ) && !(c->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE))
      c->ic_flags |= kKeptOutOfTheDraw;
  }
  Say("demo", "the 5-GHz channels that need no check are kept out of the move's random draw");
  auto& wmi = peer.world().wmi();
  const uint32_t phyerrs = wmi.phyerr_events();
  const size_t history = peer.world().air().History().size();
  Say("air", "radar: an FCC type-1 pulse train, 18 pulses of 1 us every 1428 us, on 5260 MHz");
  air::RadarPulseSource radar([&](const air::RadarReport& r) { wmi.ReportRadar(r); });
  radar.Play(air::FixedPriTrain(1000000, 1428, 18, 1, 30), air::RadarReportOptions{});
  for (int i = 0; i < 200 && !(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) && vap->iv_bsschan == first; i++) run(5);
  bool nol = false;
  for (const nol_entry* e = ic->ic_dfs != nullptr ? ic->ic_dfs->dfs_nol : nullptr; e != nullptr; e = e->nol_next)
    nol = nol || e->nol_freq == 5260;
  Say("firmware", std::to_string(wmi.phyerr_events() - phyerrs) + " radar phy-error events to the host");
  Say("driver", std::string("radar found on 5260 MHz: ") + (nol ? "on the non-occupancy list" : "NOT on the list") +
                    ", channel switch announced to channel " + std::to_string(ic->ic_chanswitch_chan) + ", count " +
                    std::to_string(ic->ic_chanswitch_count));
  failures += !nol;
  run(1500);
  std::vector<Beacon> after = beacons_since(history);
  for (const Beacon& b : after)
    if (b.count >= 0)
      Say("air", "beacon on channel " + std::to_string(b.channel) + ": switch to channel " + std::to_string(b.to) +
                     " in " + std::to_string(b.count));
  ieee80211_channel* now = vap->iv_bsschan;
  const int moved = ieee80211_chan_is_real(now) ? now->ic_ieee : 0;
  const bool checked = ieee80211_chan_is_real(now) && (now->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) != 0;
  Say("driver", "the BSS moved to channel " + std::to_string(moved) + " (" +
                    std::to_string(ieee80211_chan_is_real(now) ? now->ic_freq : 0) + " MHz)" +
                    (checked ? ", a radar channel: " : ": ") + "vap " + state_name() +
                    "; channel 52 stays out for 30 minutes");
  failures += moved == 0 || moved == 52 || !checked || vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_DFS_WAIT;
  for (const std::string& e : sta.Events())
    if (e.rfind("followed the channel switch", 0) == 0) Say("air", "station " + MacText(sta.address()) + " " + e);
  auto beacons_on = [&](int channel) {
    size_t n = 0;
    for (const Beacon& b : beacons_since(history)) n += b.channel == channel;
    return n;
  };
  const uint64_t check_start = kernel::Now100ns();
  for (int quarter = 1; quarter <= 3; quarter++) {
    run(quarter == 1 ? 14000 : 15000, 500);
    Say("clock", since() + ": vap " + state_name() + ", " + std::to_string(beacons_on(moved)) + " beacons on channel " +
                     std::to_string(moved));
    failures += beacons_on(moved) != 0;
  }
  for (int i = 0; i < 200 && vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_RUN; i++) run(100);
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", (double)(kernel::Now100ns() - check_start) / 1e7);
  Say("driver", since() + ": the check on channel " + std::to_string(moved) + " is over after " + took +
                    " without radar, vap " + state_name());
  run(300);
  Say("air", std::to_string(beacons_on(moved)) + " beacons of \"vk-dfs\" on channel " + std::to_string(moved) +
                 " in the 300 ms after it");
  failures += beacons_on(moved) == 0 || SeenCount(wdi, 0x40050046) != 1;
  air::Station& next = join(0x02, moved);
  exchange(next, "channel " + std::to_string(moved));

  bench.after_step = show_indications;  // the stop's indications as the leg's own
  return StopApAndClose(bench, failures);
}

// The soft AP's 40-MHz leg: the access point configured 11NGHT40PLUS on channel 6 starts (after its scan for
// overlapping networks), beacons HT40 with its secondary channel above, and a station of the air associates.
int ScenarioSoftApHt40() {
  namespace kernel = vk::kernel;
  namespace air = vk::air;
  const char kSsid[] = "vk-ht40";
  const USHORT kApPort = SoftApBench::kPort;
  SoftApBench bench;
  Say("platform", "load, allocate and open the adapter; the soft AP is configured 11NGHT40PLUS on channel 6, 40 MHz "
                  "allowed on 2.4 GHz");
  if (!bench.Open([] {
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableApConf", 1);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"defaultApPhyMode", 11);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enable2GHzHt40Cap", 1);
      }))
    return 1;
  PlatformPeer& peer = bench.peer;
  vk::host::WdiPeer& wdi = *bench.wdi;
  const air::Mac bssid = bench.bssid;
  int failures = 0;
  auto run = [&bench](uint32_t ms) { bench.Run(ms); };
  vk::host::WdiAnswer started = StartApTask(wdi, kApPort, kSsid, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  Say("platform", "OID_WDI_TASK_START_AP: \"vk-ht40\", open, " + vk::StatusText(started.status, true));
  failures += started.status != NDIS_STATUS_SUCCESS;
  for (int i = 0; i < 600 && SeenCount(wdi, 0x40050046) == 0; i++) run(10);
  Say("driver", "START_AP_COMPLETE " + std::string(SeenCount(wdi, 0x40050046) == 1 ? "indicated" : "NOT indicated") +
                    " after the scan for overlapping networks");
  failures += SeenCount(wdi, 0x40050046) != 1;
  const size_t history = peer.world().air().History().size();
  run(300);
  // The HT operation element of the BSS's last beacon: primary channel, secondary offset (1 above), width bit.
  int beacons = 0, primary = 0, offset = -1, any_width = 0, on = 0;
  auto all = peer.world().air().History();
  for (size_t i = history; i < all.size(); i++) {
    auto f = air::ParseFrame(all[i].mpdu);
    if (!f || f->type != 0 || f->subtype != 8 || f->a2 != bssid || f->body_len < 12) continue;
    beacons++;
    on = all[i].channel.number;
    auto elements = air::ParseElements(f->body + 12, f->body_len - 12);
    const air::Element* op = elements ? air::FindElement(*elements, 61) : nullptr;
    if (op == nullptr || op->len < 2) continue;
    primary = op->data[0];
    offset = op->data[1] & 3;
    any_width = (op->data[1] & 4) != 0;
  }
  Say("air", std::to_string(beacons) + " beacons of \"vk-ht40\" on channel " + std::to_string(on) +
                 " in 300 ms; HT operation: primary " + std::to_string(primary) + ", secondary channel " +
                 (offset == 1 ? "above (channel " + std::to_string(primary + 4) + ")" : "NOT above") +
                 ", 40 MHz " + (any_width ? "in use" : "NOT in use"));
  failures += beacons == 0 || primary != 6 || offset != 1 || !any_width;

  air::StationConfig sc;
  sc.address = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x40};
  sc.channel = air::Channel::Of(6);
  sc.mfp_capable = false;
  air::Station sta(peer.world().air(), sc);
  Say("air", "station " + MacText(sc.address) + " probes for \"vk-ht40\" and asks to join");
  sta.Probe(kSsid);
  run(50);
  sta.Connect(bssid);
  for (int i = 0; i < 50 && SeenCount(wdi, 0x40050037) == 0; i++) run(10);
  AcceptAssociation(wdi, kApPort, sc.address, nullptr);
  for (int i = 0; i < 50 && sta.state() != air::Station::State::Connected; i++) run(10);
  const bool connected = sta.state() == air::Station::State::Connected;
  Say("air", "station " + MacText(sc.address) +
                 (connected ? " connected to the 40-MHz BSS, aid " + std::to_string(sta.Aid())
                            : " not connected: " + sta.Failure()));
  failures += !connected;

  return StopApAndClose(bench, failures);
}

// The soft AP's coexistence leg: the access point on channel 6 in the US; the LTE coexistence driver reports an LTE
// carrier at 2350 MHz, which makes channels 1 to 9 unsafe, and the client moves the access point to a safe channel;
// then the firmware reports that the cellular modem disturbs all of 2.4 GHz and 5180-5240 MHz, and the access point
// moves by an announced switch to a channel it may use without radar detection. Each move prints the old and the new
// channel and checks where the BSS beacons.
int ScenarioSoftApCoex() {
  namespace kernel = vk::kernel;
  namespace air = vk::air;
  const char kSsid[] = "vk-coex";
  const USHORT kApPort = SoftApBench::kPort;
  SoftApBench bench;
  bench.with_device = true;
  Say("platform", "load, allocate and open the adapter in the US; the soft AP's configured channel is 6");
  if (!bench.Open([] {
        kernel::RegistrySetString(PlatformPeer::kAdapterKey, u"CountryName", u"US");
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableApConf", 1);
        kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
      }))
    return 1;
  PlatformPeer& peer = bench.peer;
  vk::host::WdiPeer& wdi = *bench.wdi;
  const air::Mac bssid = bench.bssid;
  int failures = 0;
  auto run = [&bench](uint32_t ms) { bench.Run(ms); };
  // The channel of the BSS's last beacon since `from` in the air's history (0: none).
  auto beacon_channel = [&](size_t from) {
    int on = 0;
    auto all = peer.world().air().History();
    for (size_t i = from; i < all.size(); i++) {
      auto f = air::ParseFrame(all[i].mpdu);
      if (f && f->type == 0 && f->subtype == 8 && f->a2 == bssid) on = all[i].channel.number;
    }
    return on;
  };
  vk::host::WdiAnswer started = StartApTask(wdi, kApPort, kSsid, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  Say("platform", "OID_WDI_TASK_START_AP: \"vk-coex\", open, " + vk::StatusText(started.status, true));
  failures += started.status != NDIS_STATUS_SUCCESS;
  for (int i = 0; i < 300 && SeenCount(wdi, 0x40050046) == 0; i++) run(10);
  size_t mark = peer.world().air().History().size();
  run(300);
  const int first = beacon_channel(mark);
  Say("air", "the BSS beacons on channel " + std::to_string(first));
  failures += first != 6;

  // The coexistence driver goes before the adapter does.
  auto oxbr_peer = std::make_unique<vk::sim::OxbrPeer>();
  vk::sim::OxbrPeer& oxbr = *oxbr_peer;
  oxbr.Arrive();
  for (int i = 0; i < 150 && oxbr.held_reads() == 0; i++) run(100);
  Say("coex", std::string("the LTE coexistence driver arrives; the client ") +
                  (oxbr.held_reads() == 1 ? "holds one read" : "holds NO read"));
  failures += oxbr.held_reads() != 1;
  vk::sim::OxbrReport report;
  report.lte_count = 1;
  report.lte[0] = {2350, 20, 1};
  const bool delivered = oxbr.DeliverReport(report.Bytes());
  Say("coex", std::string("report: one LTE carrier at 2350 MHz, 20 MHz wide (band 40, channels 1 to 9 unsafe)") +
                  (delivered ? "" : " NOT delivered"));
  failures += !delivered;
  mark = peer.world().air().History().size();
  run(3000);
  size_t recent = peer.world().air().History().size();
  run(300);
  const int after_lte = beacon_channel(recent);
  const bool lte_ok = after_lte >= 10 && after_lte <= 11;
  Say("air", "LTE move: channel " + std::to_string(first) + " -> " + std::to_string(after_lte) +
                 (lte_ok ? " (a safe channel)" : " (NOT a safe channel)"));
  failures += !lte_ok;

  std::vector<std::pair<uint32_t, uint32_t>> ranges = {{2412, 2472}, {5180, 5240}};
  const bool sent = peer.world().wmi().SendEvent(WMI_WLAN_FREQ_AVOID_EVENTID,
                                                 vk::firmware::WmiFirmware::FreqAvoidTlvs(ranges));
  Say("firmware", std::string("WMI_WLAN_FREQ_AVOID_EVENTID: 2412-2472 MHz and 5180-5240 MHz disturbed") +
                      (sent ? "" : " NOT sent"));
  failures += !sent;
  mark = peer.world().air().History().size();
  run(2000);
  recent = peer.world().air().History().size();
  run(300);
  const int after_avoid = beacon_channel(recent);
  // Any beacon on a channel that needs radar detection (52-144) during the move is wrong.
  bool radar_channel = false;
  {
    auto all = peer.world().air().History();
    for (size_t i = mark; i < all.size(); i++) {
      auto f = air::ParseFrame(all[i].mpdu);
      const int c = all[i].channel.number;
      if (f && f->type == 0 && f->subtype == 8 && f->a2 == bssid && c >= 52 && c <= 144) radar_channel = true;
    }
  }
  const bool avoid_ok = after_avoid >= 149 && after_avoid <= 165 && !radar_channel;
  Say("air", "frequency-avoidance move: channel " + std::to_string(after_lte) + " -> " + std::to_string(after_avoid) +
                 (avoid_ok ? " (no radar detection needed there)" : " (NOT an allowed channel)"));
  failures += !avoid_ok;
  oxbr_peer.reset();
  run(50);
  return StopApAndClose(bench, failures);
}

// The sleep road: a station connected to a WPA2 access point goes to D3 with wake on wireless, the access point
// renews its group key and the firmware answers the handshake with the offloaded keys, the firmware answers ARP for
// the sleeping host, a datagram that matches the wake pattern wakes it, and after D0 the platform hears why and
// reads the rekey's replay counter back; the station kept its association, broadcast data under the new group key
// comes up and the station sends again.
int ScenarioSleep() {
  namespace kernel = vk::kernel;
  PlatformPeer peer;  // on the simulated clock
  auto settle = [&] { SettleWorld(peer, 3); };
  std::unique_ptr<vk::host::OsSupplicant> supplicant;
  auto run = [&](uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      settle();
      if (supplicant) supplicant->Poll();
    }
  };
  Say("platform", "load, allocate and open the adapter with wake on wireless enabled (wowEnable 1)");
  if (!NT_SUCCESS(peer.Load())) return 1;
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"wowEnable", 1);
  if (peer.AllocateAdapter() != NDIS_STATUS_SUCCESS || peer.OpenAdapter() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the adapter did not open");
    return 1;
  }
  auto* adapter = (PADAPTER)peer.AdapterContext();
  if (Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress) != NDIS_STATUS_SUCCESS) return 1;
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
  vk::host::DataPathPlatform dp;
  if (dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS || dp.Start() != NDIS_STATUS_SUCCESS) return 1;
  int failures = 0;
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  failures += wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status != NDIS_STATUS_SUCCESS;
  dp.handlers().TalTxRxAddPortHandler(dp.context(), 0);
  auto* port = (PMP_PORT)adapter->PortList[0];
  if (port == nullptr) return 1;
  vk::air::Mac sta{};
  std::memcpy(sta.data(), port->CurrentMacAddress, 6);

  vk::air::ApConfig c;
  c.ssid = "vk-wpa2";
  c.security = vk::air::Security::Wpa2Psk;
  c.passphrase = "correct horse battery";
  c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
  c.channel = vk::air::Channel::Of(1);
  vk::air::AccessPoint ap(peer.world().air(), c);
  peer.world().air().SetPathLoss(&ap, peer.world().wmi().radio(), 40);
  auto count = [&](ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi.Indications()) n += i.code == code;
    return n;
  };
  auto until = [&](ULONG code, uint32_t limit) {
    for (uint32_t t = 0; t < limit && count(code) == 0; t += 20) run(20);
  };
  // Scan channel 1 and connect to the access point found there.
  std::vector<ULONG> channels = {1};
  WDI_SCAN_PARAMETERS scan{};
  scan.Present = 0x1 | 0x8 | 0x20 | 0x40;
  scan.DwellTime = scan.PassiveDwellTime = 150;
  scan.MaximumScanTime = 5000;
  scan.ScanTrigger = 1;
  scan.Channels = channels.data();
  scan.ChannelCount = 1;
  failures += wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status != NDIS_STATUS_SUCCESS;
  until(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> frame;
  for (const auto& i : wdi.Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST || !frame.empty()) continue;
    WDI_BSS_LIST_PARAMETERS list{};
    if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                        &vk::host::WdiPeerAllocator, &list) != NDIS_STATUS_SUCCESS)
      continue;
    for (ULONG k = 0; k < list.EntryCount && frame.empty(); k++) {
      const WDI_BSS_ENTRY& e = list.Entries[k];
      const bool probe = e.ProbeResponse != nullptr;
      if (!probe && e.Beacon == nullptr) continue;
      candidate = e;
      candidate.Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL |
                          (probe ? WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE : WDI_BSS_ENTRY_PRESENT_BEACON);
      frame.assign(probe ? e.ProbeResponse : e.Beacon, (probe ? e.ProbeResponse : e.Beacon) +
                                                           (probe ? e.ProbeResponseLength : e.BeaconLength));
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
  }
  if (frame.empty()) {
    Say("platform", "the scan found no access point");
    return 1;
  }
  const bool probe = (candidate.Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) != 0;
  candidate.ProbeResponse = probe ? frame.data() : nullptr;
  candidate.ProbeResponseLength = probe ? (ULONG)frame.size() : 0;
  candidate.Beacon = probe ? nullptr : frame.data();
  candidate.BeaconLength = probe ? 0 : (ULONG)frame.size();
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-wpa2", 7};
  ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
  WDI_CONNECT_PARAMETERS connect{};
  connect.Ssids = &ssid;
  connect.SsidCount = 1;
  connect.AuthAlgorithms = &auth;
  connect.AuthAlgorithmCount = 1;
  connect.UnicastCiphers = connect.MulticastCiphers = &ccmp;
  connect.UnicastCipherCount = connect.MulticastCipherCount = 1;
  connect.Candidates = &candidate;
  connect.CandidateCount = 1;
  dp.ResumeReceive();
  failures += wdi.SendMessage(OID_WDI_TASK_CONNECT, 0, &connect).status != NDIS_STATUS_SUCCESS;
  until(0x4005004Cu, 3000);  // the association result: the supplicant starts with its request's RSNE
  vk::host::SupplicantConfig sc;
  failures += !vk::host::SupplicantForAssociation(wdi, sta, ap, c.passphrase, false, &sc);
  supplicant = std::make_unique<vk::host::OsSupplicant>(dp, sc, vk::host::WdiKeyPlumbing(wdi, 0));
  until(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
  run(200);
  Say("platform", "station " + MacText(sta) + " connected to \"vk-wpa2\" (" + MacText(c.bssid) +
                      ") on channel 1; the supplicant's 4-way handshake " +
                      (supplicant->connected() ? "completed, keys plumbed" : "did not complete"));
  failures += !supplicant->connected();

  // The wake settings: an IPv4/UDP pattern for the station, the magic packet, and the ARP answer for 192.168.1.20.
  const uint8_t host_ip[4] = {192, 168, 1, 20}, ap_ip[4] = {192, 168, 1, 1};
  std::vector<uint8_t> pattern(24, 0), mask = {0x3F, 0x70, 0x80};
  std::memcpy(pattern.data(), sta.data(), 6);
  pattern[12] = 0x08;
  pattern[14] = 0x45;
  pattern[23] = 17;
  WDI_WOL_PATTERN bitmap{};
  bitmap.PatternId = 7;
  bitmap.Mask = mask.data();
  bitmap.MaskLength = (ULONG)mask.size();
  bitmap.Pattern = pattern.data();
  bitmap.PatternLength = (ULONG)pattern.size();
  WDI_WOL_PATTERN_PARAMETERS wol{};
  wol.Present = WDI_WOL_BITMAP_PRESENT | WDI_WOL_MAGIC_PRESENT;
  wol.Patterns = &bitmap;
  wol.PatternCount = 1;
  wol.MagicPatternId = 8;
  NDIS_STATUS s = wdi.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status;
  Say("platform", "OID_WDI_SET_ADD_WOL_PATTERN: pattern 7 (this station, IPv4, UDP) and the magic packet (8): " +
                      vk::StatusText(s, true));
  failures += s != NDIS_STATUS_SUCCESS;
  // One protocol-offload message with two parts: the ARP answer for 192.168.1.20 and the group-key rekey (the
  // pairwise keys' KCK and KEK and the last replay counter the supplicant took).
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS offloads{};
  offloads.Present = WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT;
  offloads.Arp.OffloadId = 0x21;
  std::memcpy(offloads.Arp.HostIpv4Address, host_ip, 4);
  std::memcpy(offloads.Arp.MacAddress, sta.data(), 6);
  offloads.Rekey.OffloadId = 0x23;
  std::memcpy(offloads.Rekey.Kck, supplicant->ptk().kck.data(), 16);
  std::memcpy(offloads.Rekey.Kek, supplicant->ptk().kek.data(), 16);
  const uint64_t replay_before = supplicant->replay_counter();
  offloads.Rekey.KeyReplayCounter = replay_before;
  s = wdi.SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, 0, &offloads).status;
  Say("platform", "OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD: ARP for 192.168.1.20 and the group-key rekey (KCK, KEK, "
                  "replay counter " + std::to_string(replay_before) + "): " + vk::StatusText(s, true));
  failures += s != NDIS_STATUS_SUCCESS;
  auto& wmi = peer.world().wmi();
  Say("firmware", std::to_string(wmi.wow_patterns()) + " wake pattern(s) stored");

  peer.Pause();
  WDI_SET_POWER_STATE_PARAMETERS power{};
  power.PowerState = MP_DEVICE_POWER_D3;
  power.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
  power.WakeMasks[0] = 0x3;  // bitmap patterns and magic packets
  power.WakeMasks[1] = MP_PM_OFFLOAD_ARP | MP_PM_OFFLOAD_REKEY;
  s = wdi.SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
  settle();
  Say("platform", "pause, then OID_WDI_SET_POWER_STATE D3 with patterns, magic packet, ARP and the rekey: " +
                      vk::StatusText(s, true));
  const bool wow_state = MpAdapterTestPowerFlags(adapter, MP_ADAPTER_PS_D3_WOW_STATE);
  Say("driver", std::string("power flags ") + (wow_state ? "D3 with wake on wireless" : "D3, power cut") +
                    "; the station kept its association: " +
                    (((PSTATION)port)->ConnectContext.AssocState == STA_ASSOCIATED ? "yes" : "no"));
  Say("firmware", std::string("wake on wireless ") + (wmi.wow_enabled() ? "enabled, host asleep" : "not enabled"));
  failures += !wow_state || !wmi.wow_enabled();

  Say("air", "the access point renews its group key: group message 1 to the station");
  ap.RekeyGroup();
  run(100);
  Say("firmware", "answers the group-key handshake with the offloaded KCK and KEK: " +
                      std::to_string(wmi.gtk_rekeys()) + " rekey, the new group key in its key table; host still "
                      "asleep: " + (wmi.host_woken() ? "no" : "yes"));
  failures += wmi.gtk_rekeys() != 1 || wmi.host_woken();

  vk::air::Bytes arp = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  arp.insert(arp.end(), c.bssid.begin(), c.bssid.end());
  arp.insert(arp.end(), ap_ip, ap_ip + 4);
  arp.insert(arp.end(), 6, 0);
  arp.insert(arp.end(), host_ip, host_ip + 4);
  Say("air", "the access point asks who has 192.168.1.20 (ARP request to everyone, under the new group key)");
  ap.SendData(vk::air::kBroadcast, 0x0806, arp);
  run(50);
  for (const auto& p : ap.Received()) {
    if (p.ethertype != 0x0806 || p.payload.size() < 28) continue;
    vk::air::Mac who;
    std::memcpy(who.data(), p.payload.data() + 8, 6);
    Say("air", "the firmware answers for the sleeping host: 192.168.1.20 is at " + MacText(who) +
                   (p.was_protected ? ", protected" : ", in the clear"));
  }
  failures += wmi.arp_answers() != 1;
  Say("firmware", std::string("host still asleep: ") + (wmi.host_woken() ? "no" : "yes"));

  vk::air::Bytes ip(28, 0);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip.data() + 12, ap_ip, 4);
  std::memcpy(ip.data() + 16, host_ip, 4);
  Say("air", "the access point sends a UDP datagram to the station");
  ap.SendData(sta, 0x0800, ip);
  run(50);
  Say("firmware", std::string("the datagram matches pattern 7: ") + (wmi.host_woken() ? "wakes the host" : "no wake"));
  failures += !wmi.host_woken();

  s = ReturnToD0AndRestart(peer, wdi);
  for (const auto& i : wdi.Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_WAKE_REASON) continue;
    WDI_WAKE_REASON_PARAMETERS reason{};
    if (WdiParseMessage(WDI_MSG_INDICATION_WAKE_REASON, (ULONG)i.body.size(), i.body.data(),
                        &vk::host::WdiPeerAllocator, &reason) != NDIS_STATUS_SUCCESS)
      continue;
    Say("driver", "NDIS_STATUS_WDI_INDICATION_WAKE_REASON: reason " + std::to_string(reason.Reason) +
                      " (pattern match), pattern " + std::to_string(reason.PatternId) + ", wake packet of " +
                      std::to_string(reason.PayloadLength) + " bytes");
    failures += reason.Reason != 1 || reason.PatternId != 7;
    WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);
  }
  failures += count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON) != 1;
  auto info = ap.StationInfoOf(sta);
  const bool associated = info && info->associated && ((PSTATION)port)->ConnectContext.AssocState == STA_ASSOCIATED;
  Say("driver", std::string("power flags clear: ") + (((ULONG)adapter->PowerFlags & 0x7u) == 0 ? "yes" : "no") +
                    "; still associated: " + (associated ? "yes" : "no"));
  failures += !associated;
  // The platform reads the rekey offload back: the replay counter the firmware reached while the host slept.
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS asked{};
  vk::host::WdiAnswer back_offloads = wdi.SendMessage(OID_WDI_GET_PM_PROTOCOL_OFFLOAD, 0, &asked);
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS stored{};
  uint64_t replay_after = 0;
  if (back_offloads.status == NDIS_STATUS_SUCCESS &&
      WdiParseMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, (ULONG)back_offloads.body.size(), back_offloads.body.data(),
                      &vk::host::WdiPeerAllocator, &stored) == NDIS_STATUS_SUCCESS) {
    if ((stored.Present & WDI_PM_OFFLOAD_REKEY_PRESENT) && stored.Rekey.OffloadId == 0x23)
      replay_after = stored.Rekey.KeyReplayCounter;
    WdiCleanupMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, &vk::host::WdiPeerAllocator, &stored);
  }
  Say("platform", "OID_WDI_GET_PM_PROTOCOL_OFFLOAD: the rekey's replay counter is now " +
                      std::to_string(replay_after) + " (was " + std::to_string(replay_before) +
                      "); the supplicant takes it");
  failures += replay_after != replay_before + 1;
  supplicant->TakeReplayCounter(replay_after);
  dp.ClearReceived();
  Say("air", "the access point greets everyone under the new group key");
  ap.SendData(vk::air::kBroadcast, 0x88B5, vk::air::Bytes{'h', 'i', ' ', 'a', 'l', 'l'});
  run(50);
  for (const auto& f : dp.Received()) {
    const std::string text(f.bytes.begin() + std::min<size_t>(32, f.bytes.size()), f.bytes.end());
    Say("platform", "receive indication on port " + std::to_string(f.port) + ": \"" + text + "\"");
  }
  failures += dp.Received().size() != 1;

  vk::air::Bytes up = vk::air::DataHeader(false, 0, c.bssid, sta, c.bssid, 0, vk::air::kFcToDs);
  vk::air::Bytes body = vk::air::LlcSnap(0x88B5, vk::air::Bytes{'b', 'a', 'c', 'k'});
  up.insert(up.end(), body.begin(), body.end());
  dp.Queue(0, up.data(), up.size());
  dp.Send();
  dp.WaitReleased();
  run(50);
  const auto got = ap.Received();
  const bool back = !got.empty() && got.back().ethertype == 0x88B5;
  Say("air", std::string("the access point got the station's \"back\": ") + (back ? "yes" : "no"));
  failures += !back;

  // The access point leaves while the host sleeps: the device sleeps again with a lost association among the wake
  // events, the access point deauthenticates the station, the firmware wakes the host, and after D0 the platform
  // hears the wake reason and the disassociation, and the station is free to connect again.
  peer.Pause();
  power = WDI_SET_POWER_STATE_PARAMETERS{};
  power.PowerState = MP_DEVICE_POWER_D3;
  power.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
  power.WakeMasks[0] = 0x3;                       // bitmap patterns and magic packets
  power.WakeMasks[3] = MP_PM_WAKE_AP_ASSOC_LOST;  // the association lost
  s = wdi.SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
  run(20);
  Say("platform", "pause, then OID_WDI_SET_POWER_STATE D3 with patterns, magic packet and the lost-association wake "
                  "event: " + vk::StatusText(s, true) + "; firmware " +
                      (wmi.wow_enabled() ? "keeps watch, host asleep" : "not in wake on wireless"));
  failures += !wmi.wow_enabled();
  const size_t before_leave = wdi.Indications().size();
  Say("air", "the access point deauthenticates the sleeping station (reason 3, it is leaving)");
  ap.Deauthenticate(sta, 3);
  run(50);
  Say("firmware", std::string("the deauthentication from the station's access point: ") +
                      (wmi.host_woken() ? "wakes the host" : "no wake") + "; indications meanwhile: " +
                      std::to_string(wdi.Indications().size() - before_leave));
  failures += !wmi.host_woken() || wdi.Indications().size() != before_leave;
  s = ReturnToD0AndRestart(peer, wdi);
  run(100);
  size_t lost_wakes = 0, disassociations = 0;
  for (size_t k = before_leave; k < wdi.Indications().size(); k++) {
    const auto i = wdi.Indications()[k];
    if (i.code == NDIS_STATUS_WDI_INDICATION_WAKE_REASON) {
      const std::optional<ULONG> reason = WakeReasonOf(i.body);
      if (!reason) continue;
      Say("driver", "NDIS_STATUS_WDI_INDICATION_WAKE_REASON: reason " + Hex(*reason) + " (association lost)");
      lost_wakes += *reason == 0x1001;
    } else if (i.code == 0x40050033u) {
      WDI_DISASSOCIATION_PARAMETERS d{};
      if (WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &d) != NDIS_STATUS_SUCCESS)
        continue;
      vk::air::Mac from;
      std::memcpy(from.data(), d.PeerMacAddress, 6);
      Say("driver", "NDIS_STATUS_WDI_INDICATION_DISASSOCIATION: " + MacText(from) + ", reason " + Hex(d.Reason));
      disassociations += from == c.bssid;
      WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &d);
    }
  }
  const auto* ctx = &((PSTATION)port)->ConnectContext;
  const bool left = ctx->AssocState != STA_ASSOCIATED && ctx->ConnectState == STA_CONN_STATE_DISCONNECTED;
  Say("driver", std::string("the station is disconnected and free to connect: ") + (left ? "yes" : "no"));
  failures += s != NDIS_STATUS_SUCCESS || lost_wakes != 1 || disassociations != 1 || !left;
  supplicant.reset();

  // The unassociated leg: the platform offloads its preferred network "vk-home" and the device sleeps again; the
  // network appears on the air while the host sleeps, the firmware wakes the host, and after D0 the platform hears
  // an NLO discovery of it.
  static UCHAR home_ssid[] = "vk-home";
  WDI_AUTH_CIPHER_PAIR home_pair{1, 0};
  ULONG home_hint = 1;
  WDI_NLO_NETWORK home{};
  home.Ssid = home_ssid;
  home.SsidLength = 7;
  home.Pairs = &home_pair;
  home.PairCount = 1;
  home.ChannelHints = &home_hint;
  home.ChannelHintCount = 1;
  WDI_NLO_PARAMETERS nlo{};
  nlo.Present = WDI_NLO_SCAN_SETTINGS_PRESENT;
  nlo.Flags = WDI_NLO_FLAG_ENABLE;
  nlo.Networks = &home;
  nlo.NetworkCount = 1;
  nlo.FastScanPeriod = 10;
  nlo.FastScanIterations = 3;
  nlo.SlowScanPeriod = 60;
  s = wdi.SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &nlo).status;
  Say("platform", "OID_WDI_SET_NETWORK_LIST_OFFLOAD: \"vk-home\" (open, last seen on channel 1): " +
                      vk::StatusText(s, true));
  failures += s != NDIS_STATUS_SUCCESS;
  for (const auto& [vdev, offload] : wmi.NetworkListOffloads()) {
    Say("firmware", "vdev " + std::to_string(vdev) + " looks for " + std::to_string(offload.ssids.size()) +
                        " network(s) over " + std::to_string(offload.channels.size()) + " channels, first " +
                        std::to_string(offload.channels.empty() ? 0 : offload.channels.front()) + " MHz");
  }
  peer.Pause();
  power = WDI_SET_POWER_STATE_PARAMETERS{};
  power.PowerState = MP_DEVICE_POWER_D3;
  power.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
  power.WakeMasks[0] = 0x2;                       // magic packets
  power.WakeMasks[3] = MP_PM_WAKE_NLO_DISCOVERY;  // a preferred network found
  s = wdi.SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
  run(20);
  Say("platform", "pause, then OID_WDI_SET_POWER_STATE D3 with the NLO wake event: " + vk::StatusText(s, true) +
                      "; firmware " + (wmi.wow_enabled() ? "keeps watch, host asleep" : "not in wake on wireless"));
  failures += !wmi.wow_enabled();
  const size_t before_wake = wdi.Indications().size();
  vk::air::ApConfig hc;
  hc.ssid = "vk-home";
  hc.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x07};
  hc.channel = vk::air::Channel::Of(1);
  vk::air::AccessPoint home_ap(peer.world().air(), hc);
  peer.world().air().SetPathLoss(&home_ap, wmi.radio(), 40);
  Say("air", "\"vk-home\" (" + MacText(hc.bssid) + ") starts beaconing on channel 1");
  run(300);
  Say("firmware", std::string("a listed network: ") + (wmi.host_woken() ? "wakes the host" : "no wake") +
                      "; indications meanwhile: " + std::to_string(wdi.Indications().size() - before_wake));
  failures += !wmi.host_woken();
  ReturnToD0AndRestart(peer, wdi);
  run(100);
  size_t nlo_wakes = 0, discoveries = 0;
  for (size_t k = before_wake; k < wdi.Indications().size(); k++) {
    const auto i = wdi.Indications()[k];
    if (i.code == NDIS_STATUS_WDI_INDICATION_WAKE_REASON) {
      const std::optional<ULONG> reason = WakeReasonOf(i.body);
      if (!reason) continue;
      Say("driver", "NDIS_STATUS_WDI_INDICATION_WAKE_REASON: reason " + Hex(*reason) + " (NLO discovery)");
      nlo_wakes += *reason == 0x1000;
    } else if (i.code == NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY) {
      WDI_BSS_LIST_PARAMETERS list{};
      if (WdiParseMessage(WDI_MSG_INDICATION_NLO_DISCOVERY, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &list) != NDIS_STATUS_SUCCESS)
        continue;
      for (ULONG k2 = 0; k2 < list.EntryCount; k2++) {
        vk::air::Mac b;
        std::memcpy(b.data(), list.Entries[k2].Bssid, 6);
        Say("driver", "NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY: " + MacText(b) + " on channel " +
                          std::to_string(list.Entries[k2].Channel.ChannelNumber));
      }
      discoveries++;
      WdiCleanupMessage(WDI_MSG_INDICATION_NLO_DISCOVERY, &vk::host::WdiPeerAllocator, &list);
    }
  }
  failures += nlo_wakes != 1 || discoveries != 1;

  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
  dp.Stop();
  dp.Deinitialize();
  const bool leaks = CloseFreeUnload(peer);
  return failures == 0 && !leaks ? 0 : 1;
}
// ----- The roam road -------------------------------------------------------------------------------------------------
// Two WPA2-PSK access points of one network and one mobility domain on channels 1 and 6. The station connects to
// the first (the FT initial mobility domain association: the platform's supplicant runs the 4-way handshake keyed
// from PMK-R1); the firmware does not roam for it. The first fades: the firmware reports the low signal (the
// platform hears that a roam is needed), the station scans every channel on its own, finds the second and asks for
// a roam to a better access point; the platform answers with a roam task whose candidate carries the FT
// authentication elements, and the station moves to the
// second by fast transition over the air: FT authentication, the platform's FT parameters, the reassociation with
// its MIC, the keys plumbed from the reassociation response, no 4-way handshake. Data crosses before and after.
int ScenarioRoam() {
  namespace kernel = vk::kernel;
  namespace air = vk::air;
  PlatformPeer peer;  // on the simulated clock
  Say("platform", "load, allocate and open the adapter; create the station port; start the data path");
  if (!OpenStationAdapter(peer)) return 1;
  auto* adapter = (PADAPTER)peer.AdapterContext();
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                        reg->miniport.DirectOidRequestHandler);
  int failures = 0;
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  failures += wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status != NDIS_STATUS_SUCCESS;
  auto* port = (PMP_PORT)adapter->PortList[0];
  vk::host::DataPathPlatform dp;
  if (port == nullptr || dp.Initialize(peer.AdapterContext()) != NDIS_STATUS_SUCCESS ||
      dp.Start() != NDIS_STATUS_SUCCESS) {
    Say("driver", "the station port or the data path did not start");
    return 1;
  }
  dp.handlers().TalTxRxAddPortHandler(dp.context(), 0);
  dp.ResumeReceive();
  const char* capture = OpenRequestedCapture(peer.world().air());
  air::Mac sta{};
  std::memcpy(sta.data(), port->CurrentMacAddress, 6);

  const std::string passphrase = "correct horse battery";
  const uint16_t mobility_domain = 0x5A4D;
  std::unique_ptr<air::AccessPoint> aps[2];
  const uint8_t channel_of[2] = {1, 6};
  const int loss_of[2] = {40, 50};
  for (int i = 0; i < 2; i++) {
    air::ApConfig c;
    c.ssid = "vk-roam";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0C, (uint8_t)(i + 1)};
    c.channel = air::Channel::Of(channel_of[i]);
    c.security = air::Security::Wpa2Psk;
    c.passphrase = passphrase;
    c.mobility_domain = mobility_domain;
    aps[i] = std::make_unique<air::AccessPoint>(peer.world().air(), c);
    peer.world().air().SetPathLoss(aps[i].get(), peer.world().wmi().radio(), loss_of[i]);
    Say("air", "access point " + std::to_string(i + 1) + " of \"vk-roam\" (" + MacText(c.bssid) + ") on channel " +
                   std::to_string(channel_of[i]) + ", heard at " + std::to_string(20 - loss_of[i]) +
                   " dBm, WPA2-PSK with fast transition in mobility domain 0x5A4D");
  }
  std::unique_ptr<vk::host::OsSupplicant> supplicant;
  size_t seen = 0, shown_air = 0, shown_events = 0, answered = 0;
  bool ft_given = false, ft_done = false;
  bool show_air = false;
  // The driver's WDI indications since the last call, one line each.
  auto show = [&] {
    if (show_air) {
      auto history = peer.world().air().History();
      for (; shown_air < history.size(); shown_air++) {
        if (history[shown_air].attempt != 1) continue;
        std::string line = DescribeAirFrame(history[shown_air], sta);
        if (!line.empty()) Say("air", line);
      }
    }
    for (; seen < wdi.Indications().size(); seen++) {
      const auto i = wdi.Indications()[seen];
      std::string line;
      switch (i.code) {
        case 0x40050034u: {
          WDI_ROAMING_NEEDED_PARAMETERS r{};
          WdiParseMessage(WDI_MSG_INDICATION_ROAMING_NEEDED, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &r);
          line = "ROAMING_NEEDED, reason " + std::to_string(r.Reason) +
                 (r.Reason == 15 ? " (low signal)" : r.Reason == 10 ? " (a better access point: the station's own scan)" : "");
          break;
        }
        case 0x40050033u: {
          WDI_DISASSOCIATION_PARAMETERS d{};
          WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &d);
          line = "DISASSOCIATION from " + MacText(air::Mac{d.PeerMacAddress[0], d.PeerMacAddress[1],
                                                            d.PeerMacAddress[2], d.PeerMacAddress[3],
                                                            d.PeerMacAddress[4], d.PeerMacAddress[5]}) +
                 ", WDI reason " + std::to_string(d.Reason) + (d.Reason == 10 ? " (roaming to a better AP)" : "");
          WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &d);
          break;
        }
        case NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED:
          line = "FT_ASSOC_PARAMS_NEEDED, with the FT authentication request and response (association paused)";
          break;
        case 0x4005004Cu: line = "ASSOCIATION_RESULT, status " + vk::StatusText((NDIS_STATUS)i.header.Status, true); break;
        case NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE:
          line = "CONNECT_COMPLETE, status " + vk::StatusText((NDIS_STATUS)i.header.Status, true);
          break;
        case NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE:
          line = "ROAM_COMPLETE, status " + vk::StatusText((NDIS_STATUS)i.header.Status, true);
          break;
        default: break;
      }
      if (!line.empty()) Say("driver", line);
    }
    if (supplicant)
      for (; shown_events < supplicant->events().size(); shown_events++)
        Say("supplicant", supplicant->events()[shown_events]);
  };
  // The platform between world steps: the supplicant takes EAPOL frames; an FT-parameters request is answered
  // through the FT-parameters property, and the reassociation's result completes the fast transition.
  auto platform = [&] {
    if (!supplicant) return;
    supplicant->Poll();
    for (; answered < wdi.Indications().size(); answered++) {
      const auto i = wdi.Indications()[answered];
      if (i.code == NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED) {
        show();
        WDI_FT_PARAMETERS ft{};
        supplicant->AnswerFtParamsNeeded(i.body, &ft);
        show();
        const NDIS_STATUS status = wdi.SendMessage(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, 0, &ft).status;
        Say("platform", "OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS: MDE, FTE (ANonce, SNonce, MIC) and RSNE "
                        "(PMKR1Name): " + vk::StatusText(status, true));
        failures += status != NDIS_STATUS_SUCCESS;
        ft_given = true;
      } else if (i.code == 0x4005004Cu && ft_given && !ft_done) {
        show();
        ft_done = supplicant->CompleteFastTransition(i.body);
      }
    }
  };
  auto run = [&](ULONG ms) {
    for (ULONG t = 0; t < ms; t += 20) {
      kernel::AdvanceMs(20);
      peer.world().chip().Flush();
      kernel::Settle();
      platform();
      show();
    }
  };
  auto since = [&](size_t from, ULONG code) {
    for (size_t i = from; i < wdi.Indications().size(); i++)
      if (wdi.Indications()[i].code == code) return true;
    return false;
  };
  auto run_until = [&](size_t from, ULONG code, ULONG limit) {
    for (ULONG t = 0; t < limit && !since(from, code); t += 20) run(20);
  };
  auto uplink = [&](int which) {
    const air::Mac bssid = aps[which]->config().bssid;
    const size_t before = aps[which]->Received().size();
    air::Bytes frame = air::DataHeader(false, 0, bssid, sta, bssid, 0, air::kFcToDs);
    air::Bytes body = air::LlcSnap(0x88B5, air::Bytes{'h', 'e', 'l', 'l', 'o'});
    frame.insert(frame.end(), body.begin(), body.end());
    dp.Queue(0, frame.data(), frame.size());
    dp.Send();
    dp.WaitReleased();
    run(60);
    const auto got = aps[which]->Received();
    const bool ok = got.size() == before + 1 && got.back().was_protected;
    Say("air", std::string("access point ") + std::to_string(which + 1) +
                   (ok ? " received the station's \"hello\", protected" : " received nothing protected"));
    failures += !ok;
  };

  // The platform's scan of both channels: the candidates it hands the connect and roam tasks.
  std::vector<ULONG> channels = {1, 6};
  WDI_SCAN_PARAMETERS scan{};
  scan.Present = 0x1 | 0x8 | 0x20 | 0x40;
  scan.DwellTime = scan.PassiveDwellTime = 150;
  scan.MaximumScanTime = 5000;
  scan.ScanTrigger = 1;
  scan.Channels = channels.data();
  scan.ChannelCount = 2;
  Say("platform", "OID_WDI_TASK_SCAN on channels 1 and 6");
  failures += wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status != NDIS_STATUS_SUCCESS;
  run_until(0, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
  WDI_BSS_ENTRY entries[2] = {};
  std::vector<uint8_t> frames[2];
  for (const auto& i : wdi.Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
    WDI_BSS_LIST_PARAMETERS l{};
    if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                        &vk::host::WdiPeerAllocator, &l) != NDIS_STATUS_SUCCESS)
      continue;
    for (ULONG k = 0; k < l.EntryCount; k++) {
      const WDI_BSS_ENTRY& e = l.Entries[k];
      const int w = e.Bssid[5] - 1;
      const PUCHAR f = e.ProbeResponse != nullptr ? e.ProbeResponse : e.Beacon;
      if (w < 0 || w > 1 || f == nullptr || !frames[w].empty()) continue;
      const bool probe = e.ProbeResponse != nullptr;
      frames[w].assign(f, f + (probe ? e.ProbeResponseLength : e.BeaconLength));
      entries[w] = e;
      entries[w].Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL |
                           (probe ? WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE : WDI_BSS_ENTRY_PRESENT_BEACON);
      entries[w].ProbeResponse = probe ? frames[w].data() : nullptr;
      entries[w].ProbeResponseLength = probe ? (ULONG)frames[w].size() : 0;
      entries[w].Beacon = probe ? nullptr : frames[w].data();
      entries[w].BeaconLength = probe ? 0 : (ULONG)frames[w].size();
      Say("driver", "BSS entry " + MacText(air::Mac{e.Bssid[0], e.Bssid[1], e.Bssid[2], e.Bssid[3], e.Bssid[4],
                                                     e.Bssid[5]}) +
                        " on channel " + std::to_string(e.Channel.ChannelNumber) + ", " +
                        std::to_string((LONG)e.Rssi) + " dBm");
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &l);
  }
  seen = answered = wdi.Indications().size();
  if (frames[0].empty() || frames[1].empty()) {
    Say("demo", "the scan did not find both access points");
    return 1;
  }
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-roam", 7};
  ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
  auto task = [&](ULONG oid, std::vector<WDI_BSS_ENTRY> candidates) {
    WDI_CONNECT_PARAMETERS p{};
    p.Ssids = &ssid;
    p.SsidCount = 1;
    p.AuthAlgorithms = &auth;
    p.AuthAlgorithmCount = 1;
    p.UnicastCiphers = p.MulticastCiphers = &ccmp;
    p.UnicastCipherCount = p.MulticastCipherCount = 1;
    p.Candidates = candidates.data();
    p.CandidateCount = (ULONG)candidates.size();
    return wdi.SendMessage(oid, 0, &p).status;
  };
  // The connect candidate names the mobility domain: the association is the domain's initial one.
  air::Bytes mde = air::MdeElement(mobility_domain);
  WDI_BSS_ENTRY first = entries[0];
  first.Present |= WDI_BSS_ENTRY_PRESENT_MOBILITY_DOMAIN;
  first.MobilityDomainIe = mde.data();
  first.MobilityDomainIeLength = (ULONG)mde.size();
  Say("platform", "OID_WDI_TASK_CONNECT to \"vk-roam\" with access point 1 and its mobility domain element, "
                  "RSNA-PSK, CCMP");
  size_t mark = wdi.Indications().size();
  failures += task(OID_WDI_TASK_CONNECT, {first}) != NDIS_STATUS_SUCCESS;
  run_until(mark, 0x4005004Cu, 3000);
  vk::host::SupplicantConfig sc;
  sc.own = sta;
  sc.bssid = aps[0]->config().bssid;
  sc.ssid = "vk-roam";
  sc.passphrase = passphrase;
  sc.akm = air::kAkmFtPsk;
  for (size_t i = mark; i < wdi.Indications().size(); i++) {
    if (wdi.Indications()[i].code != 0x4005004Cu) continue;
    sc.sta_rsne = vk::host::AssociationRequestRsne(wdi.Indications()[i].body);
    sc.ap_rsne = vk::host::AssociationBeaconRsne(wdi.Indications()[i].body);
    sc.assoc_response_ies = vk::host::AssociationResponseElements(wdi.Indications()[i].body);
  }
  if (sc.sta_rsne.empty()) {
    Say("demo", "no association result with the request's RSNE");
    return 1;
  }
  Say("platform", "the supplicant starts: FT-PSK, the key holders named by the association response's FTE");
  answered = wdi.Indications().size();
  supplicant = std::make_unique<vk::host::OsSupplicant>(dp, sc, vk::host::WdiKeyPlumbing(wdi, 0));
  for (ULONG t = 0; t < 3000 && !supplicant->connected(); t += 20) run(20);
  run(100);
  failures += !supplicant->connected();
  uplink(0);

  // The firmware does not roam for the station here: the station looks for a better access point itself.
  ((MpConfigGroup2*)MpGetConfigGroup(adapter, MP_REG_GROUP_ROAMING))->LFR2_0Enabled = 0;
  Say("platform", "LFR2_0Enabled 0: the firmware does not roam for the station, the station scans on its own");
  Say("air", "access point 1 fades to -80 dBm over two seconds");
  mark = wdi.Indications().size();
  auto scans_now = [&] {
    size_t n = 0;
    for (const auto& c : peer.world().wmi().Commands()) n += c.id == WMI_START_SCAN_CMDID;
    return n;
  };
  const size_t scans_before = scans_now();
  aps[0]->RampSignal(peer.world().wmi().radio(), 100, 20'000'000, 10);
  // The platform hears the low signal first, then, once the station's own scan found access point 2, a roam to a
  // better access point.
  auto better_ap_asked = [&] {
    const auto indications = wdi.Indications();
    for (size_t i = mark; i < indications.size(); i++) {
      const auto& ind = indications[i];
      if (ind.code != 0x40050034u) continue;
      WDI_ROAMING_NEEDED_PARAMETERS r{};
      if (WdiParseMessage(WDI_MSG_INDICATION_ROAMING_NEEDED, (ULONG)ind.body.size(), ind.body.data(),
                          &vk::host::WdiPeerAllocator, &r) == NDIS_STATUS_SUCCESS &&
          r.Reason == 10)
        return true;
    }
    return false;
  };
  for (ULONG t = 0; t < 10000 && !better_ap_asked(); t += 20) run(20);
  Say("firmware", std::to_string(peer.world().wmi().roam_events()) + " roam event(s) raised from the beacons heard; " +
                      std::to_string(scans_now() - scans_before) + " scan(s) the station started on its own");
  failures += !better_ap_asked() || scans_now() == scans_before;

  const air::Bytes auth_ies = supplicant->FtAuthElements(aps[1]->config().bssid);
  WDI_BSS_ENTRY target = entries[1];
  target.Present |= WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS;
  target.FtElements.AuthIes = const_cast<PUCHAR>(auth_ies.data());
  target.FtElements.AuthIesLength = (ULONG)auth_ies.size();
  Say("platform", "OID_WDI_TASK_ROAM with access points 2 and 1 as candidates; access point 2 carries the FT "
                  "authentication elements (RSNE with PMKR0Name, MDE, FTE with SNonce and R0KH-ID)");
  peer.world().air().ClearHistory();
  shown_air = 0;
  show_air = true;
  mark = wdi.Indications().size();
  failures += task(OID_WDI_TASK_ROAM, {target, entries[0]}) != NDIS_STATUS_SUCCESS;
  run_until(mark, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, 5000);
  run(100);
  show_air = false;
  auto info = aps[1]->StationInfoOf(sta);
  const bool roamed = info.has_value() && info->authorized && ft_done;
  Say("air", roamed ? "access point 2 has the station associated by fast transition, keys in place without a 4-way "
                      "handshake"
                    : "access point 2 does not have the station by fast transition");
  failures += !roamed || !since(mark, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
  uplink(1);

  if (capture != nullptr) peer.world().air().CloseCapture();
  supplicant.reset();
  aps[0].reset();
  aps[1].reset();
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  failures += wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status != NDIS_STATUS_SUCCESS;
  for (const std::string& p : wdi.Problems()) {
    Say("platform", "protocol fault: " + p);
    failures++;
  }
  dp.Stop();
  dp.Deinitialize();
  const bool leaks = CloseFreeUnload(peer);
  return failures == 0 && !leaks ? 0 : 1;
}
#include "tools/vkhost_p2p_client.inc"
#include "tools/vkhost_p2p_go.inc"
}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "load";
  std::map<std::string, std::function<int()>> scenarios = {
      {"load", [] { return ScenarioLoad(0x60032); }},
      {"load-old-ndis", [] { return ScenarioLoad(0x6001E); }},
      {"surprise-removal", [] { return ScenarioLoad(0x60032, true); }},
      {"bringup", [] { return ScenarioBringUp(); }},
      {"scan-offload", [] { return ScenarioScanOffload(); }},
      {"ports", [] { return ScenarioPorts(); }},
      {"scan", [] { return ScenarioScan(); }},
      {"crash", [] { return ScenarioCrash(); }},
      {"p2p", [] { return ScenarioP2p(); }},
      {"rx", [] { return ScenarioRx(false); }},
      {"rx-offload", [] { return ScenarioRx(true); }},
      {"connect", [] { return ScenarioConnect(); }},
      {"softap", [] { return ScenarioSoftAp(); }},
      {"softap-dfs", [] { return ScenarioSoftApDfs(); }},
      {"softap-ht40", [] { return ScenarioSoftApHt40(); }},
      {"softap-coex", [] { return ScenarioSoftApCoex(); }},
      {"sleep", [] { return ScenarioSleep(); }},
      {"roam", [] { return ScenarioRoam(); }},
      {"p2p-client", [] { return ScenarioP2pClient(); }},
      {"p2p-go", [] { return ScenarioP2pGo(); }},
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
