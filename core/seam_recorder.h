// The recorder behind the named seams that stand in for subsystems not built yet (port layer and NIC, offload,
// data path, diagnostics and platform clients, WDI control, parts of the driver core). Each seam records its call
// here and takes the result a test programmed for it, so that a test can see the order in which the driver called
// its neighbours and make any of them fail. The real subsystems replace the seams; nothing else uses this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

// Records a call of the named seam; returns the result programmed for it, else Default.
LONG MpSeamCall(PCSTR Name, LONG Default);
// Queries that are not recorded as calls (a seam that only answers): the programmed result or pointer, else Default
// (null).
LONG MpSeamAnswer(PCSTR Name, LONG Default);
PVOID MpSeamPointer(PCSTR Name);

namespace vk::seams {

// Forgets every call and programmed result.
void Reset();
// Programs the result of every later call of the seam (until Reset or Clear).
void SetResult(const std::string& name, LONG result);
void ClearResult(const std::string& name);
// Programs the pointer a pointer-returning seam answers (until Reset; null clears it).
void SetPointer(const std::string& name, void* pointer);
// Calls in the order they were made (names only), and how often one seam was called.
std::vector<std::string> Calls();
uint32_t Count(const std::string& name);
// Position of the first call of `name` at or after `from` in Calls(), or -1.
int IndexOf(const std::string& name, size_t from = 0);

}  // namespace vk::seams
