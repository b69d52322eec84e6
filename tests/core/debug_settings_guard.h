// Test helpers of the logging and memory tests: the global debug settings kept and restored, captured text, and
// the driver's own configuration.
#pragma once

#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

class DebugSettingsGuard {
 public:
  DebugSettingsGuard()
      : level_(MPGlobalDebugLevel),
        components_(MPGlobalDebugComponents),
        print_(MPGlobalDebugPrint),
        bypass_(DebugBypassETW),
        bugcheck_(bugcheckInMemLeak) {}
  ~DebugSettingsGuard() {
    MpSetDebugLevel(level_);
    MpSetDebugComponents(components_);
    MPGlobalDebugPrint = print_;
    MpSetDebugBypassEtw(bypass_);
    bugcheckInMemLeak = bugcheck_;
  }
  DebugSettingsGuard(const DebugSettingsGuard&) = delete;
  DebugSettingsGuard& operator=(const DebugSettingsGuard&) = delete;

 private:
  ULONG level_, components_, print_, bypass_;
  BOOLEAN bugcheck_;
};

// Text as the platform's formatter writes it (for pointers in expected messages).
inline std::string Formatted(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  VkVsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The debugger lines captured so far.
inline std::vector<std::string> DebugLines() {
  std::vector<std::string> lines;
  for (const auto& line : vk::kernel::DebugOutput()) lines.push_back(line.text);
  return lines;
}

// Captured debugger lines holding the fragment.
inline int DebugLinesWith(const std::string& fragment) {
  int n = 0;
  for (const auto& line : vk::kernel::DebugOutput())
    if (line.text.find(fragment) != std::string::npos) ++n;
  return n;
}

// Every debugger line captured so far, joined.
inline std::string AllDebugText() {
  std::string all;
  for (const auto& line : vk::kernel::DebugOutput()) all += line.text;
  return all;
}

// A miniport registered with the NDIS stand-in for the scope of a test, so that MpMiniportDriverHandle opens the
// driver's own configuration at the given registry key.
class ScopedDriverConfiguration {
 public:
  explicit ScopedDriverConfiguration(const std::u16string& key) : saved_(MpMiniportDriverHandle) {
    vk::ndis::SetDriverConfigurationKey(key);
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS miniport = {};
    miniport.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    NDIS_MINIPORT_WDI_CHARACTERISTICS wdi = {};
    wdi.Header.Type = NDIS_OBJECT_TYPE_WDI_CHARACTERISTICS;
    NDIS_HANDLE handle = nullptr;
    if (NdisMRegisterWdiMiniportDriver(nullptr, nullptr, nullptr, &miniport, &wdi, &handle) == NDIS_STATUS_SUCCESS) {
      handle_ = handle;
    }
    MpMiniportDriverHandle = handle_;
  }
  ~ScopedDriverConfiguration() {
    if (handle_ != nullptr) NdisMDeregisterWdiMiniportDriver(handle_);
    MpMiniportDriverHandle = saved_;
  }
  ScopedDriverConfiguration(const ScopedDriverConfiguration&) = delete;
  ScopedDriverConfiguration& operator=(const ScopedDriverConfiguration&) = delete;

  NDIS_HANDLE handle() const { return handle_; }

 private:
  NDIS_HANDLE saved_;
  NDIS_HANDLE handle_ = nullptr;
};
