// Test controls of the diagnostics and platform-client seams (diag/diag_seams.cpp). Results are programmed through
// core/seam_recorder.h by the seam's name.
#pragma once

#include <optional>
#include <string>

#include "diag/diag_services.h"

namespace vk::seams::diag {

struct ClientRegistration {
  GUID guid;
  std::string name;
  std::string text;
  SXR_CLIENT_CALLBACKS callbacks;
  ULONG physicalAddress;
  ULONG pages;
  PVOID context;
};

void Reset();
std::optional<ClientRegistration> LastClientInit();
std::optional<SXR_STATE_REPORT> LastState();
PDEVICE_OBJECT LastInitEntryDevice();
// The restart/dump service calls its client back, as it does on its own threads.
void ServiceReportsState(ULONG stateId, PVOID stateRecord);
void ServiceReleasesMemory();

}  // namespace vk::seams::diag
