// The platform's side of the Wi-Fi driver for tests and tools: loads the driver image as the system loader and
// NDIS would, keeps what it registered, and lets callers read what it logged, traced and bug-checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

namespace vk::host {

struct PeerOptions {
  kernel::ClockMode clock = kernel::ClockMode::Simulated;
  ULONG ndisVersion = 0x60032;  // NDIS 6.50
  bool traceSession = true;     // a trace session enables the driver's provider at load
  UCHAR traceLevel = 5;         // verbose
  bool echoDebugger = false;    // print debugger output as it is written
};

class PlatformPeer {
 public:
  explicit PlatformPeer(PeerOptions options = PeerOptions());
  ~PlatformPeer();
  PlatformPeer(const PlatformPeer&) = delete;
  PlatformPeer& operator=(const PlatformPeer&) = delete;

  // The driver's service key in the registry (its own configuration).
  static const std::u16string kServiceKey;

  // Calls DriverEntry as the system loader does; returns its status.
  NTSTATUS Load();
  // Calls the unload handler the driver registered (the driver must be loaded and registered).
  void Unload();
  bool Loaded() const { return loaded_; }

  std::optional<ndis::Registration> Registration() const { return ndis::CurrentRegistration(); }

  // What the driver wrote to its event-tracing provider (as text lines of the log-line events).
  std::vector<std::string> TraceLines() const;
  std::vector<kernel::DebugLine> DebuggerLines() const { return kernel::DebugOutput(); }
  std::vector<kernel::BugCheck> BugChecks() const { return kernel::BugChecks(); }

 private:
  PeerOptions options_;
  DRIVER_OBJECT driverObject_{};
  UNICODE_STRING registryPath_{};
  bool loaded_ = false;
};

}  // namespace vk::host
