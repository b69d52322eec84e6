// Test controls of the diagnostics' port-layer seam (diag/port_layer_seam.cpp). Results of single calls are programmed through
// core/seam_recorder.h by the seam's name.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag_neighbours.h"
#include "diag/diag_services.h"

namespace vk::seams::diag {

// ----- Port layer and 802.11 core --------------------------------------------------------------------------------
// What the diagnostics did to a port.
struct PortRecord {
  ULONG starts = 0;
  ULONG stops = 0;
  ULONG disconnects = 0;
  ULONG disallowed_calls = 0;
  std::vector<UCHAR> disallowed;
  UCHAR preferred = 0;
  std::vector<UCHAR> disassociated;
  ULONG stop_reason = 0;
  ULONG channel = 0;
};
// A port record (kept until ResetPortLayer) for the adapter's port slots.
PMP_PORT NewPort(ULONG type, ULONG state, const UCHAR mac[6], ieee80211_vap* vap);
void SetApState(PMP_PORT port, ULONG state);
// After a start the access point reports these states, one per read (the last one stays).
void ScriptApStart(PMP_PORT port, const std::vector<ULONG>& states);
void SetP2pChannels(PMP_PORT port, const std::vector<UCHAR>& channels);
void SetPortVdev(PMP_PORT port, PVOID vdev);
PortRecord Record(PMP_PORT port);
void SetScanCount(UCHAR channel, UCHAR count);
void SetBssRssi(ULONG beacon, ULONG data);
void SetCountry(const char iso[3]);
std::string CountrySet();
// Vap and device parameters by their owner (vap or radio) and id.
ULONG Param(PVOID owner, ULONG id);
void SetParam(PVOID owner, ULONG id, ULONG value);
void ResetPortLayer();

}  // namespace vk::seams::diag
