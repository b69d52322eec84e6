// The platform's side of the Wi-Fi driver for tests and tools: loads the driver image as the system loader and
// NDIS would, keeps what it registered, drives the adapter through the WDI handlers in the platform's orders
// (allocate, open, pause, restart, PnP events, shutdown, close, free), and lets callers read what it logged,
// traced and bug-checked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/sim_ndis.h"
#include "sim/world.h"

namespace vk::host {

struct PeerOptions {
  kernel::ClockMode clock = kernel::ClockMode::Simulated;
  ULONG ndisVersion = 0x60032;  // NDIS 6.50
  bool traceSession = true;     // a trace session enables the driver's provider at load
  UCHAR traceLevel = 5;         // verbose
  bool echoDebugger = false;    // print debugger output as it is written
  ULONG wdiVersion = 0x10001;   // the platform's WDI version handed to the allocate handler
  // The chip in the adapter's slot, its firmware files and their registry values, and the firmware it runs.
  sim::WorldOptions world;
};

// One hardware resource the platform hands the adapter.
struct Resource {
  UCHAR type;  // CmResourceType*
  uint64_t start;
  ULONG length;
};

class PlatformPeer {
 public:
  explicit PlatformPeer(PeerOptions options = PeerOptions());
  ~PlatformPeer();
  PlatformPeer(const PlatformPeer&) = delete;
  PlatformPeer& operator=(const PlatformPeer&) = delete;

  // The driver's service key in the registry (its own configuration) and the adapter's parameters key.
  static const std::u16string kServiceKey;
  static const std::u16string kAdapterKey;
  // The crash-dump area the firmware reserves for the Wi-Fi driver.
  static constexpr uint64_t kDumpAreaAddress = 0xEF00000;
  static constexpr uint64_t kDumpAreaLength = 0x280000;

  // Calls DriverEntry as the system loader does; returns its status.
  NTSTATUS Load();
  // Calls the unload handler the driver registered (the driver must be loaded and registered).
  void Unload();
  bool Loaded() const { return loaded_; }

  std::optional<ndis::Registration> Registration() const { return ndis::CurrentRegistration(); }

  // ----- The adapter (the driver must be loaded) ---------------------------------------------------------------
  // The resources the next allocation hands over (by default one interrupt and one register range).
  void SetResources(std::vector<Resource> resources) { resources_ = std::move(resources); }
  NDIS_STATUS AllocateAdapter();
  NDIS_STATUS OpenAdapter();
  NDIS_STATUS StartOperation();
  void StopOperation();
  // The platform's pause and restart of the data path: the WDI post-pause and post-restart handlers.
  void Pause();
  NDIS_STATUS Restart();
  // A device PnP event, optionally with a 32-bit payload (the power profile).
  void PnPEvent(ULONG event, std::optional<ULONG> payload = std::nullopt);
  void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
  NDIS_STATUS CloseAdapter();
  void FreeAdapter();
  // The platform's reset of a device whose firmware stalled, as the platform answers the driver's firmware-stall
  // indication: a system work item (never the indicating thread) asks the driver's hang diagnosis for its dump,
  // sends the surprise-removal notice (the driver completes the commands the diagnosis moved aside), closes and
  // frees the adapter and brings up a fresh one. Off unless asked for: most tests look only at the driver's side of
  // the indication. A stall indicated while a reset is queued or running is covered by that reset.
  void AnswerFirmwareStalls(bool on);
  size_t PlatformResets() const { return resets_.load(); }
  // What the last reset's diagnosis handed back (its header and minidump, as long as it said).
  std::vector<uint8_t> LastDiagnosis() const {
    std::lock_guard<std::mutex> lk(diagnosisLock_);
    return diagnosis_;
  }

  NDIS_HANDLE AdapterHandle() { return &adapterHandleTag_; }
  // The driver's adapter context (null unless allocated).
  PVOID AdapterContext() const { return adapterContext_; }
  const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& Attributes() const { return attributes_; }
  // Statuses the driver reported through the open- and close-complete callbacks, in order.
  const std::vector<NDIS_STATUS>& OpenCompletions() const { return openCompletions_; }
  const std::vector<NDIS_STATUS>& CloseCompletions() const { return closeCompletions_; }
  bool AdapterOpen() const { return open_; }

  // What the driver wrote to its event-tracing provider (as text lines of the log-line events).
  std::vector<std::string> TraceLines() const;
  std::vector<kernel::DebugLine> DebuggerLines() const { return kernel::DebugOutput(); }
  std::vector<kernel::BugCheck> BugChecks() const { return kernel::BugChecks(); }
  sim::World& world() { return *world_; }

 private:
  static VOID OpenComplete(NDIS_HANDLE adapterHandle, NDIS_STATUS status);
  static VOID CloseComplete(NDIS_HANDLE adapterHandle, NDIS_STATUS status);
  static VOID ResetWorker(PDEVICE_OBJECT device, PVOID context);
  void PlatformReset();
  void FinishQueuedReset();

  PeerOptions options_;
  DRIVER_OBJECT driverObject_{};
  UNICODE_STRING registryPath_{};
  bool loaded_ = false;
  UCHAR adapterHandleTag_ = 0;
  std::vector<Resource> resources_;
  PVOID adapterContext_ = nullptr;
  bool open_ = false;
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes_{};
  std::vector<NDIS_STATUS> openCompletions_;
  std::vector<NDIS_STATUS> closeCompletions_;
  std::unique_ptr<sim::World> world_;
  PIO_WORKITEM resetItem_ = nullptr;
  std::atomic<bool> resetQueued_{false};
  std::atomic<size_t> resets_{0};
  mutable std::mutex diagnosisLock_;
  std::vector<uint8_t> diagnosis_;
};

}  // namespace vk::host
