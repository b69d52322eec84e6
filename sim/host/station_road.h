// The platform's side of a station road, shared by the road tests and the benchmarks: running the simulated world,
// the scan and connect tasks' parameters, counting indications, scanning a channel for the candidates a connect
// task hands over, and the supplicant's configuration taken from an association result.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/access_point.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"

namespace vk::host {

// The WDI association-result indication (its code has no name in the message library's status list).
constexpr ULONG kAssociationResultIndication = 0x4005004Cu;

// Runs the simulated world for `ms` in steps of `step` ms: the clock, the chip's pending work, the kernel's threads,
// then `each` (a platform component that polls, such as a supplicant).
inline void RunWorld(PlatformPeer& peer, ULONG ms, ULONG step, const std::function<void()>& each = nullptr) {
  for (ULONG t = 0; t < ms; t += step) {
    kernel::AdvanceMs(step);
    peer.world().chip().Flush();
    kernel::Settle();
    if (each) each();
  }
}

// How many indications with the code the platform saw.
inline size_t CountIndications(const WdiPeer& wdi, ULONG code) {
  size_t n = 0;
  for (const auto& i : wdi.Indications()) n += i.code == code;
  return n;
}

// Runs the simulated world in steps of `step` ms until `count` indications with the code came (or `limit_ms`
// passed), `each` after every step.
inline void RunUntilIndication(PlatformPeer& peer, const WdiPeer& wdi, ULONG code, ULONG limit_ms, size_t count = 1,
                               ULONG step = 20, const std::function<void()>& each = nullptr) {
  for (ULONG t = 0; t < limit_ms && CountIndications(wdi, code) < count; t += step) RunWorld(peer, step, step, each);
}

// A scan task's parameters over `channels` (kept by the caller for the task's life): the dwell times, a maximum scan
// time of 5 s and the trigger.
inline WDI_SCAN_PARAMETERS ScanParameters(std::vector<ULONG>& channels, ULONG dwell = 150, ULONG trigger = 1) {
  WDI_SCAN_PARAMETERS p{};
  p.Present = 0x1 | 0x8 | 0x20 | 0x40;
  p.DwellTime = dwell;
  p.PassiveDwellTime = dwell;
  p.MaximumScanTime = 5000;
  p.Channels = channels.data();
  p.ChannelCount = (ULONG)channels.size();
  p.ScanTrigger = trigger;
  return p;
}

// The connect task's parameters for one SSID, one authentication algorithm, one cipher both ways and the candidates;
// every pointer refers to the caller's objects.
inline WDI_CONNECT_PARAMETERS ConnectParameters(WDI_SSID_ENTRY* ssid, ULONG* auth, ULONG* cipher,
                                                WDI_BSS_ENTRY* candidates, ULONG count = 1) {
  WDI_CONNECT_PARAMETERS params{};
  params.Ssids = ssid;
  params.SsidCount = 1;
  params.AuthAlgorithms = auth;
  params.AuthAlgorithmCount = 1;
  params.UnicastCiphers = cipher;
  params.UnicastCipherCount = 1;
  params.MulticastCiphers = cipher;
  params.MulticastCipherCount = 1;
  params.Candidates = candidates;
  params.CandidateCount = count;
  return params;
}

// The platform's scan task over one channel of port 0: every access point it reported, once each, in the order
// first reported (nothing when the task was refused).
inline std::vector<ScannedBss> ScanChannel(PlatformPeer& peer, WdiPeer& wdi, ULONG channel) {
  std::vector<ULONG> channels = {channel};
  WDI_SCAN_PARAMETERS p = ScanParameters(channels);
  const size_t before = wdi.Indications().size();
  const size_t completions = CountIndications(wdi, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
  if (wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &p).status != NDIS_STATUS_SUCCESS) return {};
  RunUntilIndication(peer, wdi, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000, completions + 1);
  return ScannedCandidates(wdi, before);
}

// The platform supplicant's configuration for the access point, started on the (last) association result the
// platform saw: it repeats the RSNE of the request the result carries. False when no result carries one.
inline bool SupplicantForAssociation(const WdiPeer& wdi, const air::Mac& own, const air::AccessPoint& ap,
                                     const std::string& passphrase, bool mfp, SupplicantConfig* out) {
  SupplicantConfig sc;
  sc.own = own;
  sc.bssid = ap.config().bssid;
  sc.ssid = ap.config().ssid;
  sc.passphrase = passphrase;
  if (mfp) sc.akm = air::kAkmPskSha256;
  // Both RSNEs come from what the driver reported: the request's, and the one the access point advertised.
  for (const auto& i : wdi.Indications()) {
    if (i.code != kAssociationResultIndication) continue;
    sc.sta_rsne = AssociationRequestRsne(i.body);
    sc.ap_rsne = AssociationBeaconRsne(i.body);
  }
  if (sc.sta_rsne.empty() || sc.ap_rsne.empty()) return false;
  *out = sc;
  return true;
}

}  // namespace vk::host
