// Test helper: keeps the driver's global debug settings as a test found them and puts them back afterwards.
#pragma once

#include <string>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/kernel/sim_control.h"

class DebugSettingsGuard {
 public:
  DebugSettingsGuard()
      : level_(MPGlobalDebugLevel),
        components_(MPGlobalDebugComponents),
        print_(MPGlobalDebugPrint),
        bypass_(DebugBypassETW),
        bugcheck_(bugcheckInMemLeak) {}
  ~DebugSettingsGuard() {
    MPGlobalDebugLevel = level_;
    MPGlobalDebugComponents = components_;
    MPGlobalDebugPrint = print_;
    DebugBypassETW = bypass_;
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

// Every debugger line captured so far, joined.
inline std::string AllDebugText() {
  std::string all;
  for (const auto& line : vk::kernel::DebugOutput()) all += line.text;
  return all;
}
